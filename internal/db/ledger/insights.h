// The stored insights (generated summaries of a range of sessions): free
// functions over an open index (ledger/insights.cc), writes under its write
// token, reads on its reader pool. The records are in store_types.h.
// Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_LEDGER_INSIGHTS_H_
#define TARNWICK_INTERNAL_DB_LEDGER_INSIGHTS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {

class DB;

// The new insight's id.
base::Result<int64_t> InsertInsight(DB& db, const Insight& insight);
base::Result<std::vector<Insight>> ListInsights(DB& db, const base::Context& ctx,
                                                const InsightFilter& filter);
// nullopt when no insight has the id.
base::Result<std::optional<Insight>> GetInsight(DB& db, const base::Context& ctx, int64_t id);
base::Status DeleteInsight(DB& db, int64_t id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LEDGER_INSIGHTS_H_
