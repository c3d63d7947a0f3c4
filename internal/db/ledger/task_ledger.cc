// The task ledger's ordinary operations: insert, patch, upsert by dedupe
// key, list, get and delete. Every write holds the write token for its whole
// statement sequence (one statement, or the upsert's lookup and write) and
// runs without a deadline; the two reads run on the reader pool under the
// caller's context.
#include <fmt/format.h>

#include <vector>

#include "internal/base/gotext.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/ledger/task_rows.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {

// These are compared by identity with Is. The checks below wrap a sentinel when they add the
// offending value to the text, so callers should test for the sentinel and not for the message.
const base::Status kErrTaskNotFound = base::NewSentinel(base::Status::Code::kNotFound, "task not found");
const base::Status kErrInvalidTaskKind =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "invalid task kind");
const base::Status kErrInvalidTaskStatus =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "invalid task status");
const base::Status kErrTaskTitleRequired =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "task title is required");
const base::Status kErrDedupeKeyRequired =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "dedupe_key is required");

namespace {

// Serves both as the cap and as the limit used when the filter gives none in range.
constexpr int64_t kMaxTaskListLimit = 500;

// ScanTaskColumns reads by position, so this order, the one in kTaskColumns and the indexes there
// must change together. The list leaves out result_json.
constexpr std::string_view kTaskListColumns =
    "id, kind, status, title, project, agent, model, params_json, summary_json, ref_id, dedupe_key, error, "
    "created_at, started_at, completed_at";
constexpr std::string_view kTaskColumns =
    "id, kind, status, title, project, agent, model, params_json, summary_json, result_json, ref_id, "
    "dedupe_key, error, created_at, started_at, completed_at";

// The match is exact, so an empty string or a difference in case is refused.
bool IsTaskKind(std::string_view kind) {
  return kind == kTaskKindAgentSession || kind == kTaskKindContextAnalysis ||
         kind == kTaskKindPermissionsScan || kind == kTaskKindInsight;
}

bool IsTaskStatus(std::string_view status) {
  return status == kTaskStatusRunning || status == kTaskStatusSucceeded || status == kTaskStatusFailed ||
         status == kTaskStatusCanceled;
}

base::Status CheckKind(std::string_view kind) {
  if (IsTaskKind(kind)) return base::Status::OK();
  return base::Status::WrapWithText(kErrInvalidTaskKind, "invalid task kind " + base::Quote(kind));
}

base::Status CheckStatus(std::string_view status) {
  if (IsTaskStatus(status)) return base::Status::OK();
  return base::Status::WrapWithText(kErrInvalidTaskStatus, "invalid task status " + base::Quote(status));
}

// Trimming serves the check only. A title of blanks is refused, while one with blanks around it is
// stored with them.
base::Status CheckTitle(std::string_view title) {
  if (base::TrimSpace(title).empty()) return kErrTaskTitleRequired;
  return base::Status::OK();
}

// Checks kind, then status, then title, and reports the first failure only.
base::Status ValidateTask(const Task& t) {
  TW_RETURN_IF_ERROR(CheckKind(t.kind));
  TW_RETURN_IF_ERROR(CheckStatus(t.status));
  return CheckTitle(t.title);
}

// Checks just the fields that the patch sets. An absent status or title means unchanged and needs
// no check.
base::Status ValidateTaskPatch(const TaskPatch& p) {
  if (p.status) TW_RETURN_IF_ERROR(CheckStatus(*p.status));
  if (p.title) TW_RETURN_IF_ERROR(CheckTitle(*p.title));
  return base::Status::OK();
}

// The assignments of a patch in their fixed column order, and their values.
struct PatchStatement {
  // The n-th placeholder here belongs to the n-th value below. Both grow only in Add, which keeps
  // them in step.
  std::string assignments;
  std::vector<sql::Value> values;

  // The column name goes straight into the SQL text, so it must be a fixed name and never input.
  // The value is always bound.
  void Add(std::string_view column, sql::Value value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += column;
    assignments += " = ?";
    values.push_back(value);
  }
  // A string patch has three states: not set leaves the column alone, set without a value writes
  // NULL, and set with a value writes it.
  void Add(std::string_view column, const TaskStringPatch& p) {
    if (!p.set) return;
    Add(column, p.value ? sql::Value(*p.value) : sql::Value());
  }
};

// A patch with status "failed" and an error set to no value gives "status = ?, error = ?" with the
// values "failed" and NULL. The kind is not among the columns, so a patch cannot move a task to
// another kind.
PatchStatement BuildTaskPatch(const TaskPatch& p) {
  PatchStatement s;
  if (p.status) s.Add("status", sql::Value(*p.status));
  if (p.title) s.Add("title", sql::Value(*p.title));
  s.Add("project", p.project);
  s.Add("agent", p.agent);
  s.Add("model", p.model);
  s.Add("params_json", p.params_json);
  s.Add("summary_json", p.summary_json);
  s.Add("result_json", p.result_json);
  s.Add("ref_id", p.ref_id);
  s.Add("dedupe_key", p.dedupe_key);
  s.Add("error", p.error);
  s.Add("started_at", p.started_at);
  s.Add("completed_at", p.completed_at);
  return s;
}

// Runs the patch on a connection whose caller holds the write token. The
// number of changed rows is not looked at.
base::Status PatchTaskLocked(sql::Conn& conn, int64_t id, const TaskPatch& patch) {
  PatchStatement s = BuildTaskPatch(patch);
  // With no assignments the UPDATE would not be valid SQL, so an empty patch succeeds without a
  // statement, whether or not the id exists.
  if (s.values.empty()) return base::Status::OK();
  // The id goes in last, because its placeholder in the WHERE clause follows all the assignments.
  s.values.emplace_back(id);
  base::Status st = conn.Exec("UPDATE tasks SET " + s.assignments + " WHERE id = ?", s.values);
  if (!st.ok()) return base::Wrapf(st, "patching task {}", id);
  return base::Status::OK();
}

// One row of kTaskColumns (with `result_json`) or of kTaskListColumns
// (without) into the list columns of a Task or a TaskListItem.
base::Status ScanTaskColumns(const sql::Stmt& stmt, TaskListItem* t,
                             std::optional<std::string>* result_json) {
  // result_json sits at index 9 and pushes later columns up by one. With it, ref_id is at 10 and
  // completed_at at 15; without it they are at 9 and 14.
  const int r = result_json != nullptr ? 1 : 0;
  t->id = stmt.Int(0);
  TW_RETURN_IF_ERROR(stmt.RequiredText(1, &t->kind));
  TW_RETURN_IF_ERROR(stmt.RequiredText(2, &t->status));
  TW_RETURN_IF_ERROR(stmt.RequiredText(3, &t->title));
  t->project = stmt.OptText(4);
  t->agent = stmt.OptText(5);
  t->model = stmt.OptText(6);
  t->params_json = stmt.OptText(7);
  t->summary_json = stmt.OptText(8);
  if (result_json != nullptr) *result_json = stmt.OptText(9);
  t->ref_id = stmt.OptText(9 + r);
  t->dedupe_key = stmt.OptText(10 + r);
  t->error = stmt.OptText(11 + r);
  TW_RETURN_IF_ERROR(stmt.RequiredText(12 + r, &t->created_at));
  t->started_at = stmt.OptText(13 + r);
  t->completed_at = stmt.OptText(14 + r);
  return base::Status::OK();
}

}  // namespace

// The task is checked before the token is taken, so an invalid one never waits behind other
// writers.
base::Result<int64_t> InsertTask(DB& db, const Task& task) {
  TW_RETURN_IF_ERROR(ValidateTask(task));
  // The token comes before the writer connection and, being declared first, is released after it.
  // InsertTaskLocked relies on both being held.
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "inserting task");
  return InsertTaskLocked(lease->conn(), task);
}

// An id with no row still returns OK, since the update then changes nothing and raises no error.
base::Status PatchTask(DB& db, int64_t id, const TaskPatch& patch) {
  TW_RETURN_IF_ERROR(ValidateTaskPatch(patch));
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Wrapf(lease.status(), "patching task {}", id);
  return PatchTaskLocked(lease->conn(), id, patch);
}

// Returns the id of the task, new or found. Both the task and the patch are checked up front, so a
// bad patch fails the call even when it would have inserted.
base::Result<int64_t> UpsertTaskByDedupeKey(DB& db, const Task& task, const TaskPatch& patch) {
  if (!task.dedupe_key || task.dedupe_key->empty()) return kErrDedupeKeyRequired;
  TW_RETURN_IF_ERROR(ValidateTask(task));
  TW_RETURN_IF_ERROR(ValidateTaskPatch(patch));
  // The lookup and the write under one holding of the token: two reports
  // of one key can't both insert.
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "looking up task dedupe key");
  sql::Conn& conn = lease->conn();
  // The key counts within its kind: the same dedupe_key under another kind is another task.
  auto found =
      conn.QueryInt("SELECT id FROM tasks WHERE kind = ? AND dedupe_key = ?", {task.kind, *task.dedupe_key});
  if (!found.ok()) return base::Status::Wrap(found.status(), "looking up task dedupe key");
  // The result has two layers: the outer one says whether the query ran, the inner one whether a
  // row matched.
  if (!found->has_value()) return InsertTaskLocked(conn, task);
  // For an existing row only the patch is applied. The other fields of the task argument are
  // ignored.
  TW_RETURN_IF_ERROR(PatchTaskLocked(conn, **found, patch));
  return **found;
}

base::Result<std::vector<TaskListItem>> ListTasks(DB& db, const base::Context& ctx,
                                                  const TaskFilter& filter) {
  std::string where;
  std::vector<sql::Value> args;
  // Adds a condition and its argument together, so placeholders and values stay in the same order.
  // An empty filter field adds nothing and matches every task.
  auto add = [&](std::string_view cond, const std::string& value) {
    if (!where.empty()) where += " AND ";
    where += cond;
    args.emplace_back(value);
  };
  if (!filter.kind.empty()) {
    TW_RETURN_IF_ERROR(CheckKind(filter.kind));
    add("kind = ?", filter.kind);
  }
  if (!filter.status.empty()) {
    TW_RETURN_IF_ERROR(CheckStatus(filter.status));
    add("status = ?", filter.status);
  }
  if (!filter.project.empty()) add("project = ?", filter.project);
  // Keeps the WHERE clause valid when no filter is set.
  if (where.empty()) where = "1=1";
  // Out-of-range limits fall back to the maximum and are not an error: 20 stays 20, while 0, -1
  // and 501 all become 500.
  const int64_t limit =
      filter.limit >= 1 && filter.limit <= kMaxTaskListLimit ? filter.limit : kMaxTaskListLimit;
  args.emplace_back(limit);

  auto lease = db.AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "querying tasks");
  // Declared after the lease, so the context is detached from the connection before the connection
  // goes back to the pool.
  sql::ScopedContext scoped(lease->conn(), ctx);
  // The id breaks ties between tasks created at the same time, which keeps the order stable from
  // call to call.
  auto stmt = lease->conn().Prepare(fmt::format(
      "SELECT {} FROM tasks WHERE {} ORDER BY created_at DESC, id DESC LIMIT ?", kTaskListColumns, where));
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying tasks");
  std::vector<TaskListItem> tasks;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    // A fresh item for each row, so nothing carries over from the row before.
    TaskListItem t;
    st = ScanTaskColumns(*stmt, &t, nullptr);
    if (!st.ok()) return base::Status::Wrap(st, "scanning task");
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// A missing task is not an error: the result is OK and holds an empty optional.
base::Result<std::optional<Task>> GetTask(DB& db, const base::Context& ctx, int64_t id) {
  auto lease = db.AcquireReader(ctx);
  if (!lease.ok()) return base::Wrapf(lease.status(), "getting task {}", id);
  sql::ScopedContext scoped(lease->conn(), ctx);
  auto stmt = lease->conn().Prepare(fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskColumns));
  // A failure to prepare, bind or step ends up in the one row result, so a single check adds the
  // task id to any of them.
  base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return base::Wrapf(row.status(), "getting task {}", id);
  if (!*row) return std::optional<Task>();
  Task t;
  st = ScanTaskColumns(*stmt, &t, &t.result_json);
  if (!st.ok()) return base::Wrapf(st, "getting task {}", id);
  return std::optional<Task>(std::move(t));
}

// Deleting an id that has no row succeeds, so a repeated delete does no harm.
base::Status DeleteTask(DB& db, int64_t id) {
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  base::Status st = lease.ok() ? lease->conn().Exec("DELETE FROM tasks WHERE id = ?", {id}) : lease.status();
  if (!st.ok()) return base::Wrapf(st, "deleting task {}", id);
  return base::Status::OK();
}

}  // namespace tarnwick::db
