// Keeping a ledger entry for a long job without ever failing the job over
// it: the recording calls log their failures (except the read-only store's
// refusal) and answer nothing the caller must act on.
#ifndef TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_
#define TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_

#include <cstdint>

#include "internal/db/tasks.h"

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::server {

// The new task's id, or 0 when it could not be inserted ("tasks: record
// failed: %v" is logged).
int64_t RecordTask(db::Store& store, const db::Task& task);
// Applies `patch`; nothing for an id below 1. Failures are logged "tasks:
// patch %d failed: %v".
void PatchTask(db::Store& store, int64_t id, const db::TaskPatch& patch);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_
