// The task history: one row of `tasks` per long job the user started.
// The records are plain values (copy freely); the operations at the end are
// free functions over an open index (ledger/tasks.cc, ledger/task_ledger.cc):
// writes under its write token, reads on its reader pool. Thread-safe, like
// DB.
#ifndef TARNWICK_INTERNAL_DB_TASKS_H_
#define TARNWICK_INTERNAL_DB_TASKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::db {

// Fixed errors of the ledger, compared with Status::Is through any wrapping.
// The kind and status errors carry the value: "invalid task kind \"x\"".
extern const base::Status kErrTaskNotFound;       // "task not found"
extern const base::Status kErrInvalidTaskKind;    // "invalid task kind %q"
extern const base::Status kErrInvalidTaskStatus;  // "invalid task status %q"
extern const base::Status kErrTaskTitleRequired;  // "task title is required"
extern const base::Status kErrDedupeKeyRequired;  // "dedupe_key is required"

// The error CancelStaleRunningTasks stores on a task that had none.
inline constexpr std::string_view kTaskInterruptedByRestart = "Interrupted when Tarnwick restarted";

// Task kinds and statuses the ledger accepts.
inline constexpr std::string_view kTaskKindAgentSession = "agent_session";
inline constexpr std::string_view kTaskKindContextAnalysis = "context_analysis";
inline constexpr std::string_view kTaskKindPermissionsScan = "permissions_scan";
inline constexpr std::string_view kTaskKindInsight = "insight";
inline constexpr std::string_view kTaskStatusRunning = "running";
inline constexpr std::string_view kTaskStatusSucceeded = "succeeded";
inline constexpr std::string_view kTaskStatusFailed = "failed";
inline constexpr std::string_view kTaskStatusCanceled = "canceled";

// The list form of a task row: every column but result_json. Absent
// optionals are NULL; an empty created_at is stamped by the database on
// insert.
struct TaskListItem {
  int64_t id = 0;
  std::string kind = {};
  std::string status = {};
  std::string title = {};
  std::optional<std::string> project = {};
  std::optional<std::string> agent = {};
  std::optional<std::string> model = {};
  std::optional<std::string> params_json = {};
  std::optional<std::string> summary_json = {};
  std::optional<std::string> ref_id = {};
  std::optional<std::string> dedupe_key = {};
  std::optional<std::string> error = {};
  std::string created_at = {};
  std::optional<std::string> started_at = {};
  std::optional<std::string> completed_at = {};
};

// One full row: the list form with result_json.
struct Task : TaskListItem {
  std::optional<std::string> result_json = {};
};

// A change to one nullable column: not set leaves it; set with a value
// writes the value; set without one writes NULL.
struct TaskStringPatch {
  bool set = false;
  std::optional<std::string> value = {};
};

struct TaskPatch {
  std::optional<std::string> status = {};
  std::optional<std::string> title = {};
  TaskStringPatch project = {};
  TaskStringPatch agent = {};
  TaskStringPatch model = {};
  TaskStringPatch params_json = {};
  TaskStringPatch summary_json = {};
  TaskStringPatch result_json = {};
  TaskStringPatch ref_id = {};
  TaskStringPatch dedupe_key = {};
  TaskStringPatch error = {};
  TaskStringPatch started_at = {};
  TaskStringPatch completed_at = {};
};

// Empty texts filter nothing; a limit outside 1..500 means 500.
struct TaskFilter {
  std::string kind = {};
  std::string status = {};
  std::string project = {};
  int64_t limit = 0;
};

class DB;

// The new task's id; the task is validated first (kErrInvalidTaskKind, ...).
base::Result<int64_t> InsertTask(DB& db, const Task& task);
// kErrTaskNotFound for an unknown id.
base::Status PatchTask(DB& db, int64_t id, const TaskPatch& patch);
// Inserts `task`, or patches the task of the same kind and dedupe key with
// `patch`, under one holding of the write token; the task's id.
base::Result<int64_t> UpsertTaskByDedupeKey(DB& db, const Task& task, const TaskPatch& patch);
base::Result<std::vector<TaskListItem>> ListTasks(DB& db, const base::Context& ctx, const TaskFilter& filter);
// nullopt when no task has the id.
base::Result<std::optional<Task>> GetTask(DB& db, const base::Context& ctx, int64_t id);
base::Status DeleteTask(DB& db, int64_t id);
// Every running task becomes canceled (error kTaskInterruptedByRestart
// where it had none, completed_at kept or now). Only the process that owns
// the data directory calls it, at its start, before it serves: a one-shot
// command beside a live server must leave that server's tasks alone.
base::Status CancelStaleRunningTasks(DB& db);
// Run by Open: the one-time copy of stored insights into the history.
base::Status BackfillInsightTasks(DB& db);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_TASKS_H_
