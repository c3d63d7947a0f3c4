// The task insert shared by the ledger and its housekeeping.
#ifndef TARNWICK_INTERNAL_DB_LEDGER_TASK_ROWS_H_
#define TARNWICK_INTERNAL_DB_LEDGER_TASK_ROWS_H_

#include <cstdint>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {

// One INSERT of the task's 15 columns (its id is assigned by the database,
// an empty created_at stamped now); the new id. REQUIRES: the caller holds
// the write token. Failures read "inserting task: ...".
base::Result<int64_t> InsertTaskLocked(sql::Conn& conn, const Task& t);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LEDGER_TASK_ROWS_H_
