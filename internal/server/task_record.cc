#include "internal/server/task_record.h"

#include "internal/base/log.h"
#include "internal/db/store.h"

namespace tarnwick::server {

int64_t RecordTask(db::Store& store, const db::Task& task) {
  base::Result<int64_t> id = store.InsertTask(task);
  if (id.ok()) return *id;
  if (!id.status().Is(db::kErrReadOnly)) base::Logf("tasks: record failed: {}", id.status().message());
  return 0;
}

void PatchTask(db::Store& store, int64_t id, const db::TaskPatch& patch) {
  if (id < 1) return;
  base::Status st = store.PatchTask(id, patch);
  if (!st.ok() && !st.Is(db::kErrReadOnly)) base::Logf("tasks: patch {} failed: {}", id, st.message());
}

}  // namespace tarnwick::server
