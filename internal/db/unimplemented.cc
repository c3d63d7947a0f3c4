// Store operations whose code lands with the task ledger. Each answers with
// an error naming itself until then.
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

base::Status NotImplemented(std::string_view operation) {
  return base::Errorf("{}: not implemented", operation);
}

}  // namespace

base::Result<int64_t> DB::InsertTask(const Task& /*task*/) { return NotImplemented("InsertTask"); }

base::Result<std::optional<Task>> DB::GetTask(const base::Context& /*ctx*/, int64_t /*id*/) {
  return NotImplemented("GetTask");
}

base::Result<std::vector<TaskListItem>> DB::ListTasks(const base::Context& /*ctx*/,
                                                      const TaskFilter& /*filter*/) {
  return NotImplemented("ListTasks");
}

base::Status DB::PatchTask(int64_t /*id*/, const TaskPatch& /*patch*/) { return NotImplemented("PatchTask"); }

base::Result<int64_t> DB::UpsertTaskByDedupeKey(const Task& /*task*/, const TaskPatch& /*patch*/) {
  return NotImplemented("UpsertTaskByDedupeKey");
}

base::Status DB::DeleteTask(int64_t /*id*/) { return NotImplemented("DeleteTask"); }

}  // namespace tarnwick::db
