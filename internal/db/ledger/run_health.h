// The run runtime's health query over the index: four kinds of stuck or
// contradictory rows in the run ledger and the archive outbox, counted in one
// read on the reader pool. Safe from any thread.
#ifndef TARNWICK_INTERNAL_DB_LEDGER_RUN_HEALTH_H_
#define TARNWICK_INTERNAL_DB_LEDGER_RUN_HEALTH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

class DB;

// One category: "archive_delivery_failed", "archive_delivery_overdue",
// "run_state_inconsistent" or "stale_active_runs"; the number of rows in it,
// and the whole milliseconds from its oldest reference time to the sampling
// time (0 without rows or when that time is not in the past).
struct RunHealthCondition {
  std::string category = {};
  int64_t count = 0;
  int64_t oldest_age_ms = 0;
  bool operator==(const RunHealthCondition&) const = default;
};

// All four categories at `now`, sorted by name.
base::Result<std::vector<RunHealthCondition>> GetRunRuntimeHealth(DB& db, timeutil::Time now);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LEDGER_RUN_HEALTH_H_
