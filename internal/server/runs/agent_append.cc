/*
 * Takes a posted agent turn through agent::AppendFromRequest, then turns the outcome into an HTTP
 * answer and a row in the task history. A success leaves a succeeded task; of the errors, only one
 * with status 500 leaves a failed task, and the rest are just answered. The full row and the patch
 * for an existing row are built side by side, so a retry with the same dedupe key updates its
 * task. Recording runs before the answer is written, but its result never changes that answer.
 */
#include "internal/server/runs/agent_append.h"

#include <nlohmann/json.hpp>

#include "internal/agent/transcript.h"
#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/server/http/respond.h"
#include "internal/server/runs/task_routes.h"
#include "internal/server/server.h"
#include "internal/server/task_record.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

namespace {

constexpr std::string_view kDefaultAppendTaskTitle = "Persist agent turn";

// Marks the column as written even when the value is nullopt, so a patch can clear a column as
// well as fill it.
db::TaskStringPatch SetColumn(std::optional<std::string> v) { return {.set = true, .value = std::move(v)}; }

// A task's time: the instant in UTC, nanoseconds without trailing zeros.
std::string TaskTime(const agent::Stamp& s) { return timeutil::Format(s.time); }

// One task per appended assistant message (or per assistant time without
// an id); a repeat updates it. The ledger's own failures are only logged.
void RecordAgentAppendTask(db::Store& store, const agent::AppendRequest& req, std::string_view status,
                           const std::optional<std::string>& error) {
  const std::string user_time = TaskTime(req.user_timestamp);
  const std::string assistant_time = TaskTime(req.assistant_timestamp);
  // The length is in bytes, not characters, and the prompt text itself stays out of the task.
  auto params = MarshalTaskPayload(nlohmann::json{
      {"model", req.model}, {"session_id", req.session_id}, {"user_prompt_length", req.user_text.size()}});
  if (!params.ok()) {
    base::Logf("agent append task params: {}", params.status().message());
    return;
  }
  auto summary = MarshalTaskPayload(nlohmann::json{{"appended_messages", 2},
                                                   {"assistant_message_id", req.assistant_message_id},
                                                   {"last_activity_at", assistant_time},
                                                   {"title", req.title}});
  if (!summary.ok()) {
    base::Logf("agent append task summary: {}", summary.status().message());
    return;
  }
  // Session "web-1" with message "a1" gives "agent_append:web-1:a1". Without an id the assistant
  // time takes its place, so two posts share a task only if their times are equal.
  const std::string dedupe_key =
      "agent_append:" + req.session_id + ":" +
      (req.assistant_message_id.empty() ? assistant_time : req.assistant_message_id);
  const std::string title = req.title.empty() ? std::string(kDefaultAppendTaskTitle) : req.title;

  db::Task task;
  task.kind = std::string(db::kTaskKindAgentSession);
  task.status = std::string(status);
  task.title = title;
  task.model = NullIfEmpty(req.model);
  task.params_json = *params;
  task.summary_json = *summary;
  task.ref_id = req.session_id;
  task.dedupe_key = dedupe_key;
  task.error = error;
  task.started_at = user_time;
  task.completed_at = assistant_time;

  // A repeat keeps the first append's project, agent, result and start.
  db::TaskPatch patch;
  patch.status = task.status;
  patch.title = title;
  patch.model = SetColumn(task.model);
  patch.params_json = SetColumn(task.params_json);
  patch.summary_json = SetColumn(task.summary_json);
  patch.ref_id = SetColumn(task.ref_id);
  patch.dedupe_key = SetColumn(task.dedupe_key);
  // Set on success too: the nullopt then clears the error an earlier failed attempt left.
  patch.error = SetColumn(error);
  patch.completed_at = SetColumn(task.completed_at);
  (void)UpsertRecordedTask(store, task, patch);
}

}  // namespace

void handleAgentAppend(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseLargeBody(w, r, kMaxTaskRouteBody)) return;
  agent::AppendOutcome out = agent::AppendFromRequest(r.method(), r.body());
  if (!out.error) {
    if (s.store() != nullptr) {
      RecordAgentAppendTask(*s.store(), out.request, db::kTaskStatusSucceeded, std::nullopt);
    }
    return WriteJSONBytes(w, 200, agent::AppendResponseJSON(out.response));
  }
  const agent::AppendHTTPError& err = *out.error;
  // The request is still filled in for a 500, so the failed task gets its session and key. The
  // cause goes only to the log; the client sees the general message.
  if (err.status == 500) {
    base::Logf("agent append: {}", err.cause.message());
    if (s.store() != nullptr)
      RecordAgentAppendTask(*s.store(), out.request, db::kTaskStatusFailed, err.message);
  }
  WriteError(w, err.status, err.message);
}

}  // namespace tarnwick::server
