/*
 * Serves the task ledger over HTTP: listing tasks, reading or deleting one, and recording the
 * progress of context analyses and agent sessions. A recording request passes a size check, a JSON
 * decode, the required-field checks and payload marshalling before it reaches the ledger, and the
 * answer is the row read back from there, not an echo of the request. Both recorders build a
 * db::Task for a new row and a db::TaskPatch for an existing one side by side, so a new field has
 * to be considered in both. The store is the shared state: when WritableLocal() gives null, reads
 * find nothing, while inserts, upserts and deletes end in kErrReadOnly.
 */
#include "internal/server/runs/task_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/db/db.h"
#include "internal/db/ledger/insights.h"
#include "internal/db/store.h"
#include "internal/db/tasks.h"
#include "internal/server/http/respond.h"
#include "internal/server/insights/insight_routes.h"
#include "internal/server/server.h"
#include "internal/server/task_record.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

namespace {

using TaskJson = nlohmann::json;

// A context-analysis update of a task of another kind.
const base::Status kErrNotContextAnalysisTask =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "invalid task kind for context_analysis patch");

// Null and the empty string both leave the key out, so a client can't tell one from the other.
void KVIfNotEmpty(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.KV(key, *v);
}

// The stored column goes through DecodeTaskJSON first, and the key is left out when that gives
// nullopt.
void RawIfPresent(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& stored) {
  std::optional<std::string> decoded = DecodeTaskJSON(stored);
  if (decoded) w.Key(key).Raw(*decoded);
}

// One task as the API answers it; `result_json` only when given.
void WriteTaskItem(base::JsonWriter& w, const db::TaskListItem& t,
                   const std::optional<std::string>* result_json) {
  w.BeginObject();
  w.KV("id", t.id);
  w.KV("kind", t.kind);
  w.KV("status", t.status);
  w.KV("title", t.title);
  KVIfNotEmpty(w, "project", t.project);
  KVIfNotEmpty(w, "agent", t.agent);
  KVIfNotEmpty(w, "model", t.model);
  RawIfPresent(w, "params_json", t.params_json);
  RawIfPresent(w, "summary_json", t.summary_json);
  // Absence has two levels here. A null pointer comes from the task list, which leaves results
  // out; a pointer to nullopt is a single task without a stored result. Neither writes the key.
  if (result_json != nullptr) RawIfPresent(w, "result_json", *result_json);
  KVIfNotEmpty(w, "ref_id", t.ref_id);
  KVIfNotEmpty(w, "dedupe_key", t.dedupe_key);
  KVIfNotEmpty(w, "error", t.error);
  w.KV("created_at", t.created_at);
  KVIfNotEmpty(w, "started_at", t.started_at);
  KVIfNotEmpty(w, "completed_at", t.completed_at);
  w.EndObject();
}

// Decides whether a recorder stamps completed_at and, for context analyses, whether an oversized
// result is dropped or refused. Any other text, an unknown status included, counts as unfinished.
bool IsFinishedTaskStatus(std::string_view status) {
  return status == db::kTaskStatusSucceeded || status == db::kTaskStatusFailed ||
         status == db::kTaskStatusCanceled;
}

// The status of a failed ledger write, by the kind of its error: a missing
// task is 404, a refused field 400.
int StatusForTaskWriteError(const base::Status& err) {
  if (err.IsNotFound()) return 404;
  if (err.IsInvalidArgument()) return 400;
  return 500;
}

// A helper that returns true has dealt with the error, so nothing more may be written after it.
// The mapping by error kind comes last and covers what the two helpers leave over.
void WriteTaskWriteError(ResponseWriter& w, const base::Status& err) {
  if (HandleReadOnly(w, err)) return;
  if (HandleDiskFull(w, "task write", err)) return;
  WriteError(w, StatusForTaskWriteError(err), err.message());
}

// The path value `id` as a signed 64-bit decimal; 400 "invalid id" else.
std::optional<int64_t> ParsePathID(ResponseWriter& w, const Request& r) {
  // On nullopt the 400 has already been written, so the caller just returns.
  std::optional<int64_t> id = ParseDecimalInt(r.PathValue("id"));
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

// The task with this id; nullopt when there is none, as for every id of a
// read-only store (it keeps no task history).
base::Result<std::optional<db::Task>> GetStoredTask(Server& s, const Request& r, int64_t id) {
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return std::optional<db::Task>();
  return db::GetTask(*local, r.context(), id);
}

// Answers with the task as stored.
void WriteRecordedTask(Server& s, ResponseWriter& w, const Request& r, int64_t id) {
  // Reading the row again gives the client what the recorders don't set themselves, such as id and
  // created_at, and after a patch also the fields the patch left alone. A task deleted between the
  // write and this read is answered with 404.
  auto task = GetStoredTask(s, r, id);
  if (!task.ok()) {
    if (!HandleContextError(w, task.status())) WriteError(w, 500, task.status().message());
    return;
  }
  if (!task->has_value()) return WriteError(w, 404, db::kErrTaskNotFound.message());
  const db::Task& t = **task;
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("task");
    WriteTaskItem(j, t, &t.result_json);
    j.EndObject();
  });
}

// The request body as one JSON object; null reads as an empty one.
std::optional<TaskJson> ParseObjectBody(const std::string& body) {
  // With exceptions off, bad input, an empty body included, comes back as a discarded value, which
  // has to be tested before the type checks. A literal null becomes an empty object, so the
  // recorders refuse it for its missing status and not as invalid JSON.
  TaskJson j = TaskJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return TaskJson::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Field readers with the decoder's rules: an absent key or null gives
// nullopt; a value of another type fails the decode (*ok = false).
std::optional<std::string> TextField(const TaskJson& obj, const char* key, bool* ok) {
  // The flag is lowered on a mismatch and not raised again, so one flag can serve a whole run of
  // reads and be tested once at the end.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The library counts unsigned numbers as integers too, so the second test has to exclude them. For
// example, 7 takes the unsigned branch and -3 the signed one, while 9223372036854775808, one above
// INT64_MAX, passes neither and fails the decode instead of wrapping to a negative number. A
// fraction such as 1.5 fails as well.
std::optional<int64_t> IntField(const TaskJson& obj, const char* key, bool* ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  *ok = false;
  return std::nullopt;
}

// The set flag goes with the value even when that is nullopt, which is how a patch tells writing a
// null from not mentioning the field.
db::TaskStringPatch SetTo(std::optional<std::string> v) { return {.set = true, .value = std::move(v)}; }

// Absent and null fields end up as an empty string or 0, so after decoding the handler can't tell
// a field left out from one sent empty.
struct ContextAnalysisRequest {
  int64_t id = 0;
  std::string status, title, project, agent, model, ref_id, file_path, file_name, file_type;
  std::string original_sha256, proposed_sha256, unified_diff, proposed_content, error;
  int64_t content_length = 0;
  int64_t proposed_length = 0;
};

// All known fields are read before the flag is tested, so a single value of the wrong type rejects
// the whole body. Unknown keys are ignored.
std::optional<ContextAnalysisRequest> DecodeContextAnalysis(const std::string& body) {
  std::optional<TaskJson> obj = ParseObjectBody(body);
  if (!obj) return std::nullopt;
  bool ok = true;
  ContextAnalysisRequest req;
  auto text = [&](const char* key, std::string* out) { *out = TextField(*obj, key, &ok).value_or(""); };
  // An absent id becomes 0, which later means inserting a new task.
  req.id = IntField(*obj, "id", &ok).value_or(0);
  text("status", &req.status);
  text("title", &req.title);
  text("project", &req.project);
  text("agent", &req.agent);
  text("model", &req.model);
  text("ref_id", &req.ref_id);
  text("file_path", &req.file_path);
  text("file_name", &req.file_name);
  text("file_type", &req.file_type);
  text("original_sha256", &req.original_sha256);
  text("proposed_sha256", &req.proposed_sha256);
  text("unified_diff", &req.unified_diff);
  text("proposed_content", &req.proposed_content);
  text("error", &req.error);
  req.content_length = IntField(*obj, "content_length", &ok).value_or(0);
  req.proposed_length = IntField(*obj, "proposed_length", &ok).value_or(0);
  if (!ok) return std::nullopt;
  return req;
}

// Inserts a new task, or patches the context-analysis task the request
// names; the id either way.
base::Result<int64_t> UpsertOrPatchContextTask(Server& s, const Request& r, int64_t id, const db::Task& task,
                                               const db::TaskPatch& patch) {
  db::DB* local = s.store()->WritableLocal();
  // Ids start an update only when positive; 0 and negative values insert.
  if (id <= 0)
    return local != nullptr ? db::InsertTask(*local, task) : base::Result<int64_t>(db::kErrReadOnly);
  // This lookup also guards the dereference of local below: with a null local it finds no task, so
  // PatchTask isn't reached. An update on a read-only store is therefore answered as not found,
  // not as read-only.
  auto stored = GetStoredTask(s, r, id);
  if (!stored.ok()) return stored.status();
  if (!stored->has_value()) return db::kErrTaskNotFound;
  // Ids are shared by all kinds of tasks, so without this check a caller could overwrite an
  // insight or agent session with context-analysis fields.
  if ((*stored)->kind != db::kTaskKindContextAnalysis) {
    return base::Status::WrapWithText(
        kErrNotContextAnalysisTask,
        fmt::format("invalid task kind {} for context_analysis patch", base::Quote((*stored)->kind)));
  }
  TW_RETURN_IF_ERROR(db::PatchTask(*local, id, patch));
  return id;
}

}  // namespace

// True means the refusal has been written and the handler must return. A body of exactly the limit
// passes.
bool RefuseLargeBody(ResponseWriter& w, const Request& r, size_t limit) {
  if (r.body().size() <= limit) return false;
  WriteTooLarge(w, "request body too large", limit);
  return true;
}

void handleListTasks(Server& s, ResponseWriter& w, const Request& r) {
  db::TaskFilter filter{
      .kind = r.Query("kind"), .status = r.Query("status"), .project = r.Query("project"), .limit = 0};
  // A read-only store keeps no task history.
  db::DB* local = s.store()->WritableLocal();
  // A read-only store answers 200 with an empty list, not an error. The empty Result is spelled
  // out because both arms of the conditional need a common type.
  auto tasks = local != nullptr
                   ? db::ListTasks(*local, r.context(), filter)
                   : base::Result<std::vector<db::TaskListItem>>(std::vector<db::TaskListItem>{});
  if (!tasks.ok()) {
    // The context check goes first so that a request that was cut short isn't reported as a ledger
    // failure.
    if (HandleContextError(w, tasks.status())) return;
    const base::Status& err = tasks.status();
    return WriteError(w, err.IsInvalidArgument() ? 400 : 500, err.message());
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("tasks").BeginArray();
    for (const db::TaskListItem& t : *tasks) WriteTaskItem(j, t, nullptr);
    j.EndArray().EndObject();
  });
}

// An insight task is answered together with the insight its ref_id names. All lookups finish
// before the answer is started, so a failure can still choose its own status code.
void handleGetTask(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<int64_t> id = ParsePathID(w, r);
  if (!id) return;
  auto task = GetStoredTask(s, r, *id);
  if (!task.ok()) {
    if (!HandleContextError(w, task.status())) WriteError(w, 500, task.status().message());
    return;
  }
  if (!task->has_value()) return WriteError(w, 404, db::kErrTaskNotFound.message());
  const db::Task& t = **task;
  std::optional<db::Insight> insight;
  bool missing_ref = false;
  // An insight task without a ref_id is answered without the missing_ref mark, which is kept for a
  // reference that is there but leads nowhere.
  if (t.kind == db::kTaskKindInsight && t.ref_id && !t.ref_id->empty()) {
    std::optional<int64_t> ref = ParseDecimalInt(*t.ref_id);
    // A ref_id such as "abc" can't name an insight, so it counts as a missing reference and the
    // task itself is still answered with 200. The same goes for "42" when no insight 42 exists.
    if (!ref) {
      missing_ref = true;
    } else {
      // Only a task of a writable local index gets here.
      auto got = db::GetInsight(*s.store()->Local(), r.context(), *ref);
      if (!got.ok()) {
        if (!HandleContextError(w, got.status())) WriteError(w, 500, got.status().message());
        return;
      }
      insight = std::move(got).value();
      missing_ref = !insight.has_value();
    }
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("task");
    WriteTaskItem(j, t, &t.result_json);
    if (insight) {
      j.Key("insight");
      WriteInsight(j, *insight);
    }
    if (missing_ref) j.KV("missing_ref", true);
    j.EndObject();
  });
}

void handleDeleteTask(Server& s, ResponseWriter& w, const Request& r) {
  // The body isn't used by a delete, but it is held to the same limit as on the agent session
  // route.
  if (RefuseLargeBody(w, r, kMaxTaskRouteBody)) return;
  std::optional<int64_t> id = ParsePathID(w, r);
  if (!id) return;
  db::DB* local = s.store()->WritableLocal();
  // The read-only case is turned into a status so that it takes the same error path as a failed
  // delete.
  base::Status st = local != nullptr ? db::DeleteTask(*local, *id) : db::kErrReadOnly;
  if (!st.ok()) {
    if (!HandleReadOnly(w, st) && !HandleDiskFull(w, "delete task", st)) WriteError(w, 500, st.message());
    return;
  }
  w.WriteHeader(204);
}

void handleRecordContextAnalysisTask(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseLargeBody(w, r, kMaxContextAnalysisBody)) return;
  std::optional<ContextAnalysisRequest> parsed = DecodeContextAnalysis(r.body());
  if (!parsed) return WriteError(w, 400, "invalid JSON body");
  const ContextAnalysisRequest& req = *parsed;
  if (req.status.empty()) return WriteError(w, 400, "status is required");
  if (req.file_path.empty()) return WriteError(w, 400, "file_path is required");
  // Only the two large texts count towards the result limit, in bytes; the other fields are
  // bounded by the body limit alone.
  const size_t artifact = req.unified_diff.size() + req.proposed_content.size();
  const bool oversized = artifact > kMaxContextAnalysisResultBytes;
  const bool terminal = IsFinishedTaskStatus(req.status);
  // An unfinished task with an oversized result is refused outright. A finished one goes on,
  // because its outcome should still be recorded; its texts are replaced below by their sizes.
  if (oversized && !terminal) {
    return WriteTooLarge(w, "context analysis result is too large", kMaxContextAnalysisResultBytes);
  }
  const std::string now = timeutil::Format(timeutil::Time::Now());

  TaskJson params = {{"file_path", req.file_path},
                 {"file_name", req.file_name},
                 {"file_type", req.file_type},
                 {"original_sha256", req.original_sha256},
                 {"content_length", req.content_length}};
  // The counts come from the full diff, so the summary keeps them even when the diff itself is
  // omitted from the result.
  const DiffCounts counts = DiffLineCounts(req.unified_diff);
  TaskJson summary = {{"file_path", req.file_path},
                  {"file_name", req.file_name},
                  {"added_lines", counts.added},
                  {"removed_lines", counts.removed},
                  {"proposed_length", req.proposed_length}};
  // Stays empty when the request brings neither a diff nor proposed content, which later keeps
  // result_json out of the patch.
  std::optional<TaskJson> result;
  if (oversized) {
    result = TaskJson{{"file_path", req.file_path},
                  {"file_name", req.file_name},
                  {"original_sha256", req.original_sha256},
                  {"proposed_sha256", req.proposed_sha256},
                  {"artifact_omitted", true},
                  {"omission_reason", "context analysis result is too large"},
                  {"unified_diff_bytes", req.unified_diff.size()},
                  {"proposed_content_bytes", req.proposed_content.size()},
                  {"max_result_bytes", kMaxContextAnalysisResultBytes}};
  } else if (!req.unified_diff.empty() || !req.proposed_content.empty()) {
    result = TaskJson{{"file_path", req.file_path},
                  {"file_name", req.file_name},
                  {"original_sha256", req.original_sha256},
                  {"proposed_sha256", req.proposed_sha256},
                  {"unified_diff", req.unified_diff},
                  {"proposed_content", req.proposed_content}};
  }
  // All payloads are marshalled before the ledger is touched, so a refused one gives 400 and
  // leaves no half-recorded task.
  auto params_json = MarshalTaskPayload(params);
  if (!params_json.ok()) return WriteError(w, 400, params_json.status().message());
  auto summary_json = MarshalTaskPayload(summary);
  if (!summary_json.ok()) return WriteError(w, 400, summary_json.status().message());
  std::optional<std::string> result_json;
  if (result) {
    auto encoded = MarshalTaskPayload(*result);
    if (!encoded.ok()) return WriteError(w, 400, encoded.status().message());
    result_json = std::move(encoded).value();
  }

  const std::string title = req.title.empty() ? "Context analysis" : req.title;
  db::Task task;
  task.kind = std::string(db::kTaskKindContextAnalysis);
  task.status = req.status;
  task.title = title;
  task.project = NullIfEmpty(req.project);
  task.agent = NullIfEmpty(req.agent);
  task.model = NullIfEmpty(req.model);
  task.params_json = *params_json;
  task.summary_json = *summary_json;
  task.result_json = result_json;
  task.ref_id = NullIfEmpty(req.ref_id);
  task.error = NullIfEmpty(req.error);
  // Both times come from the same reading of the clock, so a task first recorded as finished
  // starts and completes at the same moment.
  task.started_at = now;
  if (terminal) task.completed_at = now;

  // An update restates nearly the whole row: a project, agent, model, ref_id or error left out of
  // the request is set to null, and a missing title goes back to the default. A client has to send
  // these again with each update. started_at isn't part of the patch.
  db::TaskPatch patch;
  patch.status = req.status;
  patch.title = title;
  patch.project = SetTo(task.project);
  patch.agent = SetTo(task.agent);
  patch.model = SetTo(task.model);
  patch.ref_id = SetTo(task.ref_id);
  patch.error = SetTo(task.error);
  patch.params_json = SetTo(task.params_json);
  patch.summary_json = SetTo(task.summary_json);
  // Set only when this request brought a result, so a later update of the status alone doesn't
  // replace a stored result with null.
  if (result_json) patch.result_json = SetTo(result_json);
  // Set in both cases: an unfinished status clears the completion time of a task that had been
  // finished before.
  patch.completed_at = SetTo(terminal ? std::optional<std::string>(now) : std::nullopt);

  auto id = UpsertOrPatchContextTask(s, r, req.id, task, patch);
  if (!id.ok()) return WriteTaskWriteError(w, id.status());
  WriteRecordedTask(s, w, r, *id);
}

// Reports of one session are gathered in one task, found by a key made from session_id, so the
// client needs no task id. Unlike in the context-analysis route, fields stay optional after
// decoding: one left out isn't patched, while an empty string sets null.
void handleRecordAgentSessionTask(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseLargeBody(w, r, kMaxTaskRouteBody)) return;
  std::optional<TaskJson> obj = ParseObjectBody(r.body());
  if (!obj) return WriteError(w, 400, "invalid JSON body");
  bool ok = true;
  const std::string status = TextField(*obj, "status", &ok).value_or("");
  const std::string session_id = TextField(*obj, "session_id", &ok).value_or("");
  const std::optional<std::string> title = TextField(*obj, "title", &ok);
  const std::optional<std::string> project = TextField(*obj, "project", &ok);
  const std::optional<std::string> model = TextField(*obj, "model", &ok);
  const std::optional<int64_t> prompt_length = IntField(*obj, "user_prompt_length", &ok);
  const std::optional<int64_t> message_count = IntField(*obj, "message_count", &ok);
  const std::optional<std::string> last_activity = TextField(*obj, "last_activity_at", &ok);
  const std::optional<std::string> assistant_id = TextField(*obj, "assistant_message_id", &ok);
  const std::optional<std::string> error = TextField(*obj, "error", &ok);
  // Tested before the required fields, so a status of 5 is reported as an invalid body and not as
  // a missing status.
  if (!ok) return WriteError(w, 400, "invalid JSON body");
  if (status.empty()) return WriteError(w, 400, "status is required");
  if (session_id.empty()) return WriteError(w, 400, "session_id is required");
  const std::string now = timeutil::Format(timeutil::Time::Now());

  TaskJson params = {{"session_id", session_id}};
  if (prompt_length) params["user_prompt_length"] = *prompt_length;
  if (model) params["model"] = *model;
  TaskJson summary = TaskJson::object();
  if (title) summary["title"] = *title;
  if (last_activity) summary["last_activity_at"] = *last_activity;
  if (message_count) summary["message_count"] = *message_count;
  if (assistant_id) summary["assistant_message_id"] = *assistant_id;
  auto params_json = MarshalTaskPayload(params);
  if (!params_json.ok()) return WriteError(w, 400, params_json.status().message());
  auto summary_json = MarshalTaskPayload(summary);
  if (!summary_json.ok()) return WriteError(w, 400, summary_json.status().message());

  const std::string task_title = title && !title->empty() ? *title : "Agent session";
  // Session "s1" gets the key "agent_session:s1". The prefix keeps it apart from a bare id used as
  // a key elsewhere, and changing it would stop later reports from matching tasks already stored.
  const std::string dedupe_key = "agent_session:" + session_id;
  const bool terminal = IsFinishedTaskStatus(status);
  db::Task task;
  task.kind = std::string(db::kTaskKindAgentSession);
  task.status = status;
  task.title = task_title;
  task.project = project ? NullIfEmpty(*project) : std::nullopt;
  task.model = model ? NullIfEmpty(*model) : std::nullopt;
  task.params_json = *params_json;
  task.summary_json = *summary_json;
  task.ref_id = session_id;
  task.dedupe_key = dedupe_key;
  task.error = error ? NullIfEmpty(*error) : std::nullopt;
  task.started_at = now;
  if (terminal) task.completed_at = now;

  db::TaskPatch patch;
  patch.status = status;
  // Depends on whether a title was sent, not on its text: an empty title puts "Agent session"
  // back, while a missing one leaves the stored title alone.
  if (title) patch.title = task_title;
  patch.ref_id = SetTo(session_id);
  patch.dedupe_key = SetTo(dedupe_key);
  if (project) patch.project = SetTo(NullIfEmpty(*project));
  if (model) patch.model = SetTo(NullIfEmpty(*model));
  // The payload holds what this request brought and isn't merged here with the stored one. A
  // report with just a model carries session_id and model, without user_prompt_length. A report
  // with neither leaves the params out of the patch.
  if (prompt_length || model) patch.params_json = SetTo(*params_json);
  if (title || last_activity || message_count || assistant_id) patch.summary_json = SetTo(*summary_json);
  // A given error wins, and an empty one becomes null. Without one, running or succeeded clears
  // the error of an earlier attempt, while failed, canceled or any other status leaves it out of
  // the patch.
  if (error) {
    patch.error = SetTo(NullIfEmpty(*error));
  } else if (status == db::kTaskStatusRunning || status == db::kTaskStatusSucceeded) {
    patch.error = SetTo(std::nullopt);
  }
  // Finishing stamps the completion and leaves started_at alone. Each report of running moves the
  // start to now and clears the completion, so a resumed session reads as active again. Any other
  // status touches neither time.
  if (terminal) {
    patch.completed_at = SetTo(now);
  } else if (status == db::kTaskStatusRunning) {
    patch.started_at = SetTo(now);
    patch.completed_at = SetTo(std::nullopt);
  }

  db::DB* local = s.store()->WritableLocal();
  // Both forms are handed over together because the handler doesn't know whether the session
  // already has a task; the lookup by dedupe key decides that.
  auto id = local != nullptr ? db::UpsertTaskByDedupeKey(*local, task, patch)
                             : base::Result<int64_t>(db::kErrReadOnly);
  if (!id.ok()) return WriteTaskWriteError(w, id.status());
  WriteRecordedTask(s, w, r, *id);
}

}  // namespace tarnwick::server
