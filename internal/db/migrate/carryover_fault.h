// The fault seam of the carry-over from an old index file (carryover.cc):
// part of the program, since its steps ask it, but only tests install a
// fault.
//
// Tests of the full rebuild must show what happens when one copy step fails
// halfway; real files rarely make a single statement fail on demand. When a
// fault is installed, each step asks it first and, when it answers an error,
// fails with that error as if its statement had. Steps: "excluded_sessions",
// "insights", "tasks", "runs", "run_archives", "orphaned_sessions",
// "orphaned_messages", "deleted_at", "display_name", "starred_sessions",
// "pinned_messages", the name of each table CopyRemainingTablesFrom carries
// (such as "model_pricing"), and "sqlite_sequence".
//
// Thread-safety: installing is guarded, but tests install a fault only while
// no copy runs.
#ifndef TARNWICK_INTERNAL_DB_MIGRATE_CARRYOVER_FAULT_H_
#define TARNWICK_INTERNAL_DB_MIGRATE_CARRYOVER_FAULT_H_

#include <functional>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::db {

using CarryOverFault = std::function<base::Status(std::string_view step)>;

// Installs `fault` (an empty function removes it).
void SetCarryOverFaultForTesting(CarryOverFault fault);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_MIGRATE_CARRYOVER_FAULT_H_
