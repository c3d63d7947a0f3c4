/*
 * Turns HTTP requests about agent runs into calls on an attached runtime and ledger, and turns
 * their results into JSON answers or a server-sent event stream. A request first takes its own
 * shared_ptr to the attached set, so that set stays alive and unchanged until the request ends,
 * even if another one is attached meanwhile. Creation passes the key, body, parameter and runner
 * checks in that order before anything is started. Live events come from a subscription on the
 * runtime; when the runtime has no active run under the id, the stored row decides the answer.
 * Small adapters bind the two interfaces to the manager and the database.
 */
#include "internal/server/runs/run_routes.h"

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/runs.h"
#include "internal/db/store_types.h"
#include "internal/parser/json/json_fields.h"
#include "internal/runs/manager.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/server.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::server {

// Filled completely by AttachRunRuntime and then shared as a pointer to const, so handlers read
// the fields without a lock. Either shared_ptr may be null, which is why the handlers test them
// before use.
struct RunAPI {
  std::shared_ptr<RunRuntime> runtime;
  std::shared_ptr<RunLedger> ledger;
  telemetry::Recorder* telemetry = nullptr;  // null drops every event
  // Zero or less means no deadline: a start then ends early only when the request itself is
  // cancelled.
  std::chrono::nanoseconds admission_timeout{0};
  // How long one wait for an event lasts in handleRunEvents. It must be positive, because a zero
  // wait would expire at once and turn that loop into a stream of comments.
  std::chrono::nanoseconds keepalive{0};
};

// The new set is built before the lock is taken, so the exclusive lock covers just the pointer
// swap. A later call replaces the whole set at once; no request can see the runtime of one call
// with the ledger of another.
void Server::AttachRunRuntime(std::shared_ptr<RunRuntime> runtime, std::shared_ptr<RunLedger> ledger) {
  auto api = std::make_shared<RunAPI>();
  api->runtime = std::move(runtime);
  api->ledger = std::move(ledger);
  api->telemetry = opts_.telemetry;
  api->admission_timeout = opts_.write_timeout;
  // A zero or negative option falls back to 30 seconds; a positive one, such as 100 ms, is used as
  // given.
  api->keepalive = opts_.run_stream_keepalive.count() > 0 ? opts_.run_stream_keepalive
                                                          : std::chrono::nanoseconds(kRunStreamKeepAlive);
  std::unique_lock lock(mu_);
  runs_ = std::move(api);
}

// Copies the shared_ptr under the shared lock, so the caller needs no lock afterwards. The result
// is null until something is attached.
std::shared_ptr<const RunAPI> Server::currentRunAPI() const {
  std::shared_lock lock(mu_);
  return runs_;
}

namespace {

class ManagerRuntime final : public RunRuntime {
 public:
  explicit ManagerRuntime(runs::Manager* m) : m_(m) {}
  bool Supports(const runs::RunnerKey& key) override { return m_->Supports(key); }
  base::Result<runs::StartResult> Start(const base::Context& ctx, std::string_view id,
                                        const runs::Params& params) override {
    // The context goes in by address. It belongs to the calling handler, whose frame outlives this
    // call.
    return m_->Start(&ctx, id, params);
  }
  runs::Subscription Subscribe(std::string_view id, int64_t after) override {
    return m_->Subscribe(id, after);
  }
  base::Status AbortAndWait(const base::Context& ctx, std::string_view id) override {
    return m_->AbortAndWait(ctx, id);
  }

 private:
  runs::Manager* m_;
};

// Owns a db::RunLedger built over the borrowed database. The constructor dereferences the pointer,
// so it must not be null.
class DBLedger final : public RunLedger {
 public:
  explicit DBLedger(db::DB* db) : ledger_(*db) {}
  base::Result<db::Run> GetRun(std::string_view id) override { return ledger_.GetRun(id); }
  base::Result<db::RunPage> ListRuns(const db::RunFilter& f) override { return ledger_.ListRuns(f); }
  base::Result<db::RunArchive> GetRunArchive(std::string_view id) override {
    return ledger_.GetRunArchive(id);
  }
  base::Result<db::RunArchive> RetryRunArchive(std::string_view id) override {
    return ledger_.RetryRunArchive(id);
  }

 private:
  db::RunLedger ledger_;
};

// Shares ownership of the provider, so a runner can keep using it for as long as it holds this
// object. A null provider is accepted: Token then returns an error, CanInvalidate is false and
// Invalidate does nothing.
class AccountTokens final : public runs::TokenProvider {
 public:
  explicit AccountTokens(std::shared_ptr<AuthTokenProvider> p) : p_(std::move(p)) {}
  base::Result<std::string> Token(const base::Context& ctx) override {
    if (p_ == nullptr) return base::Status::Error("auth token provider: server required");
    return p_->Token(ctx);
  }
  bool CanInvalidate() const override { return p_ != nullptr; }
  void Invalidate(const base::Context& ctx) override {
    if (p_ != nullptr) p_->Invalidate(ctx);
  }

 private:
  std::shared_ptr<AuthTokenProvider> p_;
};

// Checked for both creation and the list filter. Being listed here does not make a kind runnable:
// "insight" with "local_cli" passes this check and is still refused when no runner is registered
// for the pair.
constexpr std::string_view kKinds[] = {"chat", "insight", "dashboard", "context_analysis"};
// Used for the list filter alone. IsTerminal decides separately which statuses are final, so a new
// status has to be considered in both places.
constexpr std::string_view kStatuses[] = {"pending", "running", "completed",
                                          "failed",  "aborted", "interrupted"};

// Exact, case-sensitive comparison. This overload serves braced lists written at the call.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}
// A named array does not convert to an initializer_list, so the tables above need this overload; N
// is deduced, and a table can grow without a change here.
template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// Decides whether the stored row is already the last word on a run, which lets the event and abort
// routes answer with it. A status outside these four counts as still open.
bool IsTerminal(std::string_view status) {
  return OneOf(status, {db::kRunStatusCompleted, db::kRunStatusFailed, db::kRunStatusAborted,
                        db::kRunStatusInterrupted});
}

void Unavailable(ResponseWriter& w) {
  WriteErrorCode(w, 503, "run_runtime_unavailable", "run runtime is unavailable");
}

// Telemetry does not affect the HTTP answer: without a recorder the event is dropped, and the
// result of Capture is ignored.
void CaptureRunEvent(const RunAPI& api, std::string name, telemetry::Properties props) {
  if (api.telemetry == nullptr) return;
  telemetry::Event e;
  e.name = std::move(name);
  e.properties = std::move(props);
  static_cast<void>(api.telemetry->Capture(e));
}

// The key is passed to Start as the run's id, so this check also fixes the shape of ids created
// here. Upper-case digits are refused rather than folded, which leaves one spelling for each key.
bool ValidIdempotencyKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- the creation body ----

// Where the JSON value that starts at `s[i]` (after white space) ends, or
// npos when the text is cut off before it ends. Only the extent is found;
// the value is checked by the parser.
size_t ValueEnd(std::string_view s, size_t i) {
  // Counts open brackets outside strings. In {"a":"}"} x the brace at index 6 lies in a string and
  // is ignored; the one at index 8 brings the depth back to 0, so the result is 9.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not close the string. When the text ends
        // right after the backslash, the loop stops with in_string still set and the result is
        // npos.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket with nothing open makes the depth negative and also ends the value here;
      // the one-character extent is then refused by the parser.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':')) {
      // Ends a bare value such as 12 or null at the next separator. When the first character is
      // itself a separator, such as a comma, the extent is empty and the result equals the
      // starting index.
      return i;
    }
  }
  // A number or a literal may run to the end of the text, but an open string or bracket means the
  // value was cut off.
  return depth == 0 && !in_string ? s.size() : std::string_view::npos;
}

// Returns s.size() when nothing but white space is left; the decoder compares with that to
// recognise an empty body or a clean end.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Folds the case of `key` alone, so `want` must already be lower case: "Kind" matches "kind".
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// A text field stays empty when its key is absent or null, and the checks in RunParams then report
// the required ones. The strings are copies, so they outlive the parsed document.
struct CreateRunRequest {
  std::string kind, backend;
  std::string skill_slug, title, project;
  std::string params;  // raw JSON; "" when absent
};

enum class DecodeError { kNone, kTooLarge, kInvalid, kTwoValues };

// Finds the extent of the first value, parses just that, and looks at the rest of the body
// afterwards. A fault in the first value is therefore reported before trailing text is considered.
// Keys are handled in order of appearance, so {"kind":"a","Kind":"b"} leaves "b". On an error
// `out` may be partly filled and must not be used.
DecodeError DecodeCreateRunRequest(std::string_view body, CreateRunRequest* out) {
  // Checked before any scanning. A body of exactly 1048576 bytes still passes.
  if (body.size() > kMaxCreateRunBody) return DecodeError::kTooLarge;
  const size_t start = SkipSpace(body, 0);
  if (start == body.size()) return DecodeError::kInvalid;
  const size_t end = ValueEnd(body, start);
  if (end == std::string_view::npos) return DecodeError::kInvalid;
  parser::JsonDoc doc;
  if (!doc.Parse(body.substr(start, end - start))) return DecodeError::kInvalid;
  parser::JsonValue root = doc.Root();
  if (root.IsObject()) {
    for (parser::JsonValue m : root.Children()) {
      const std::string_view k = m.Key();
      // Null leaves the field as it was and is no error; any other type than a string refuses the
      // whole body.
      auto text = [&](std::string* field) {
        if (m.IsNull()) return true;
        if (!m.IsString()) return false;
        *field = std::string(m.Str());
        return true;
      };
      bool ok = true;
      if (KeyIs(k, "kind")) {
        ok = text(&out->kind);
      } else if (KeyIs(k, "backend")) {
        ok = text(&out->backend);
      } else if (KeyIs(k, "skill_slug")) {
        ok = text(&out->skill_slug);
      } else if (KeyIs(k, "title")) {
        ok = text(&out->title);
      } else if (KeyIs(k, "project")) {
        ok = text(&out->project);
      } else if (KeyIs(k, "params")) {
        // The raw text is kept instead of a parsed form, so a number such as 12345678901234567890
        // is stored as the client wrote it. A null value arrives as the text "null", which
        // RunParams refuses because it is not an object.
        out->params = std::string(m.Raw());
      } else {
        ok = false;  // unknown keys are refused
      }
      if (!ok) return DecodeError::kInvalid;
    }
  } else if (!root.IsNull()) {
    // A body that is just null gets past this point with every field empty and fails later as
    // "invalid kind"; arrays, strings and numbers stop here.
    return DecodeError::kInvalid;
  }
  // What follows the first value decides between two messages: "\n {}" parses as a second value,
  // while " x" does not and is simply invalid.
  const size_t next = SkipSpace(body, end);
  if (next == body.size()) return DecodeError::kNone;
  const size_t next_end = ValueEnd(body, next);
  // The second test catches a trailing separator such as a comma, for which ValueEnd gives an
  // empty extent.
  if (next_end == std::string_view::npos || next_end == next) return DecodeError::kInvalid;
  parser::JsonDoc second;
  return second.Parse(body.substr(next, next_end - next)) ? DecodeError::kTwoValues : DecodeError::kInvalid;
}

// The run's parameters, or the message of the first failed check.
std::optional<std::string> RunParams(const CreateRunRequest& req, runs::Params* p) {
  // Trimmed before the checks, so " chat " is accepted and passed on as "chat".
  p->kind = std::string(base::TrimSpace(req.kind));
  p->backend = std::string(base::TrimSpace(req.backend));
  if (!OneOf(p->kind, kKinds)) return "invalid kind";
  if (p->backend != "cloud" && p->backend != "local_cli") return "invalid backend";
  parser::JsonDoc doc;
  // The order of the tests matters: the root is looked at only after a successful parse.
  if (req.params.empty() || !doc.Parse(req.params) || !doc.Root().IsObject())
    return "params must be a JSON object";
  // Only this pair has required fields; for the others it is enough that params is an object.
  if (p->kind == "chat" && p->backend == "cloud") {
    parser::JsonValue sid = doc.Root().LastMember("session_id");
    parser::JsonValue msg = doc.Root().LastMember("user_message");
    // A missing or null member passes the type check and is left to the checks for blank text, so
    // the type message is kept for values such as 5.
    auto is_text = [](parser::JsonValue v) { return !v.Exists() || v.IsNull() || v.IsString(); };
    if (!is_text(sid) || !is_text(msg)) return "invalid cloud chat params";
    if (base::TrimSpace(sid.Str()).empty()) return "params.session_id is required";
    if (base::TrimSpace(msg.Str()).empty()) return "params.user_message is required";
    // The trimmed id makes "  chat-1 " and "chat-1" the same chat when the manager looks for an
    // active run. The payload below keeps the spelling the client sent.
    p->agent_session_ref = std::string(base::TrimSpace(sid.Str()));
  }
  p->skill_slug = req.skill_slug;
  p->title = req.title;
  p->project = req.project;
  p->payload = req.params;
  return std::nullopt;
}

// ---- run answers ----

void RunJSONField(base::JsonWriter& j, std::string_view key, const std::optional<std::string>& text,
                  const db::Run& run) {
  // The key is written in every case, so the field is present in each run, with null standing for
  // no value.
  j.Key(key);
  if (!text.has_value()) {
    j.Null();
  } else if (base::IsValidJson(*text)) {
    // Raw text goes into the answer unchanged, so it has to be checked first: one invalid fragment
    // would make the whole document unreadable.
    j.Raw(*text);
  } else {
    // One damaged row must not hide the others: the field reads as null.
    base::Logf("encoding run {}: {}: invalid persisted JSON", run.id, key);
    j.Null();
  }
}

// Compares the stored error text exactly, so a change to one of these constants also changes how
// rows already written are classified. "power cut", for example, gives "unknown". The result is
// empty for a run that is not interrupted or has no error text.
std::string_view InterruptionReason(const db::Run& run) {
  if (run.status != db::kRunStatusInterrupted || !run.error.has_value()) return "";
  if (*run.error == db::kRunInterruptedByRestart || *run.error == runs::kInterruptedByShutdown)
    return "app_restart";
  if (*run.error == runs::kInterruptedForMaintenance) return "database_maintenance";
  return "unknown";
}

// Used for single runs and for list entries, which keeps the two shapes the same.
void WriteRun(base::JsonWriter& j, const db::Run& run) {
  j.BeginObject();
  j.KV("id", run.id);
  j.KV("kind", run.kind);
  j.KV("backend", run.backend);
  j.KV("skill_slug", run.skill_slug);
  j.KV("status", run.status);
  j.KV("title", run.title);
  j.KV("project", run.project);
  RunJSONField(j, "params", run.params_json, run);
  RunJSONField(j, "result", run.result_json, run);
  j.KV("error", run.error);
  // Left out instead of written as null when there is no reason, so clients must test for its
  // presence.
  if (std::string_view reason = InterruptionReason(run); !reason.empty()) j.KV("interruption_reason", reason);
  j.KV("agent_session_ref", run.agent_session_ref);
  j.KV("created_at", run.created_at);
  j.KV("started_at", run.started_at);
  j.KV("completed_at", run.completed_at);
  j.EndObject();
}

void WriteRunRow(ResponseWriter& w, const db::Run& run) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) { WriteRun(j, run); });
}

// Reads the row anew on each call, which the abort route relies on to show the status after the
// abort. The cause of a failed read goes to the log; the client gets a general message.
void WritePersistedRun(const RunAPI& api, ResponseWriter& w, const std::string& id) {
  auto run = api.ledger->GetRun(id);
  if (!run.ok()) {
    if (run.status().IsNotFound()) return WriteError(w, 404, "run not found");
    base::Logf("getting run {}: {}", id, run.status().message());
    return WriteError(w, 500, "getting run");
  }
  WriteRunRow(w, *run);
}

// Leaves payload_json out of the answer, so the archived text itself is not returned by the
// archive routes.
void WriteArchive(ResponseWriter& w, const db::RunArchive& a) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.KV("run_id", a.run_id);
    j.KV("status", a.status);
    j.KV("attempts", a.attempts);
    j.KV("last_error", a.last_error);
    j.KV("next_attempt_at", a.next_attempt_at);
    j.KV("updated_at", a.updated_at);
    j.KV("completed_at", a.completed_at);
    j.EndObject();
  });
}

// The API when it has a ledger (and, with `runtime`, a runtime); else 503.
std::shared_ptr<const RunAPI> RequireAPI(Server& s, ResponseWriter& w, bool runtime) {
  // When this returns null the 503 has already been written, so a caller must return without
  // writing anything more.
  auto api = s.currentRunAPI();
  if (api == nullptr || api->ledger == nullptr || (runtime && api->runtime == nullptr)) {
    Unavailable(w);
    return nullptr;
  }
  return api;
}

// Answers a run that is no longer live from the ledger; the outcome word.
std::string_view HandleInactiveEvents(const RunAPI& api, ResponseWriter& w, const std::string& id) {
  if (api.ledger == nullptr) {
    Unavailable(w);
    return "unavailable";
  }
  auto run = api.ledger->GetRun(id);
  if (!run.ok()) {
    if (run.status().IsNotFound()) {
      WriteError(w, 404, "run not found");
      return "not_found";
    }
    base::Logf("getting inactive run {}: {}", id, run.status().message());
    WriteError(w, 500, "getting run");
    return "error";
  }
  // A finished run has no events left to follow, so the client gets the row as plain JSON with
  // status 200 in place of a stream.
  if (IsTerminal(run->status)) {
    WriteRunRow(w, *run);
    return "terminal";
  }
  // The row says pending or running, yet the runtime has no such run, as after a process died. The
  // answer is a conflict, since neither a stream nor a final result exists.
  WriteErrorCode(w, 409, "run_not_active", "run is not active");
  return "inactive";
}

}  // namespace

std::shared_ptr<RunRuntime> NewManagerRuntime(runs::Manager* manager) {
  return std::make_shared<ManagerRuntime>(manager);
}
std::shared_ptr<RunLedger> NewDBRunLedger(db::DB* db) { return std::make_shared<DBLedger>(db); }
std::shared_ptr<runs::TokenProvider> NewRunTokenProvider(std::shared_ptr<AuthTokenProvider> provider) {
  return std::make_shared<AccountTokens>(std::move(provider));
}

void handleCreateRun(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/true);
  if (api == nullptr) return;
  const std::string key = r.Header("Idempotency-Key");
  // Checked before the body is decoded, so a request with a bad key and a broken body gets the
  // key's error.
  if (!ValidIdempotencyKey(key)) {
    return WriteErrorCode(w, 400, "invalid_idempotency_key",
                          "Idempotency-Key must be 32 lowercase hexadecimal characters");
  }
  CreateRunRequest req;
  switch (DecodeCreateRunRequest(r.body(), &req)) {
    case DecodeError::kNone:
      break;
    case DecodeError::kTooLarge:
      return WriteTooLarge(w, "request body too large", kMaxCreateRunBody);
    case DecodeError::kInvalid:
      return WriteError(w, 400, "invalid request body");
    case DecodeError::kTwoValues:
      return WriteError(w, 400, "request body must contain one JSON object");
  }
  runs::Params params;
  if (auto bad = RunParams(req, &params)) return WriteError(w, 400, *bad);
  // Asked before Start, so an unsupported pair leaves no run behind. A missing cloud chat runner
  // is a matter of server configuration and answers 503; any other unsupported pair is a bad
  // request.
  if (!api->runtime->Supports(runs::RunnerKey{params.kind, params.backend})) {
    if (params.kind == "chat" && params.backend == "cloud") {
      return WriteErrorCode(w, 503, "agent_service_url_unavailable", "agent service URL is not configured");
    }
    return WriteErrorCode(w, 400, "run_runner_unavailable", "run kind and backend are not supported");
  }
  // Both forms derive from the request's context, so a client that leaves cancels the admission
  // whether or not there is a time limit.
  base::WithCancelResult admission = api->admission_timeout.count() > 0
                                         ? base::WithTimeout(r.context(), api->admission_timeout)
                                         : base::WithCancel(r.context());
  auto started = api->runtime->Start(admission.ctx, key, params);
  // Must be read before cancel(), which ends the context itself; read afterwards, it would make
  // every failed start look like a timeout.
  const bool ctx_ended = admission.ctx.Done();
  admission.cancel();
  if (!started.ok()) {
    const base::Status& err = started.status();
    // Tested first, so an error that arrives after the context has ended is reported as a timeout
    // whatever its own kind.
    if (ctx_ended || err.IsCancelled() || err.IsDeadlineExceeded()) {
      return WriteErrorCode(w, 503, "run_admission_timeout",
                            "run admission timed out before any work started");
    }
    // Each conflict has its own code in the body.
    if (err.Is(db::kErrRunIdempotencyConflict)) {
      return WriteErrorCode(w, 409, "run_idempotency_conflict",
                            "Idempotency-Key was already used for different run input");
    }
    if (err.Is(db::kErrAgentSessionActiveRun)) {
      return WriteErrorCode(w, 409, "run_session_busy", "this chat already has an active response");
    }
    // A busy runtime gets the same 503 as one that was never attached.
    if (err.IsBusy()) return Unavailable(w);
    base::Logf("starting run: {}", err.message());
    return WriteError(w, 500, "starting run");
  }
  // New and repeated requests both answer 202. A repeated one reports the run's present status,
  // which may already be "completed", and `idempotent_replay` tells the two apart.
  WriteJSON(w, 202, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.KV("id", started->run.id);
    j.KV("status", started->run.status);
    j.KV("idempotent_replay", !started->created);
    j.EndObject();
  });
}

// Needs just the ledger, so stored runs can be listed without a runtime. An empty filter value
// means no filtering on that field.
void handleListRuns(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/false);
  if (api == nullptr) return;
  db::RunFilter f;
  f.kind = std::string(base::TrimSpace(r.Query("kind")));
  if (!f.kind.empty() && !OneOf(f.kind, kKinds)) return WriteError(w, 400, "invalid kind parameter");
  f.status = std::string(base::TrimSpace(r.Query("status")));
  if (!f.status.empty() && !OneOf(f.status, kStatuses)) return WriteError(w, 400, "invalid status parameter");
  f.agent_session_ref = std::string(base::TrimSpace(r.Query("agent_session_ref")));
  int64_t limit = 0;
  // On false the error answer has already been written.
  if (!ParseIntParam(w, r, "limit", &limit)) return;
  // An absent, zero or negative limit becomes 50, and 1000 is cut to 500.
  f.limit = limit <= 0 ? 50 : std::min<int64_t>(limit, 500);
  f.cursor = r.Query("cursor");
  auto page = api->ledger->ListRuns(f);
  if (!page.ok()) {
    // The cursor is passed on unchecked; the ledger's invalid-argument status is what turns a
    // malformed one into a 400.
    if (page.status().IsInvalidArgument()) return WriteError(w, 400, "invalid cursor");
    base::Logf("listing runs: {}", page.status().message());
    return WriteError(w, 500, "listing runs");
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("runs").BeginArray();
    for (const db::Run& run : page->runs) WriteRun(j, run);
    j.EndArray();
    // Absent on the last page, which is how a client knows to stop.
    if (!page->next_cursor.empty()) j.KV("next_cursor", page->next_cursor);
    j.EndObject();
  });
}

void handleGetRun(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/false);
  if (api == nullptr) return;
  WritePersistedRun(*api, w, r.PathValue("id"));
}

void handleRunEvents(Server& s, ResponseWriter& w, const Request& r) {
  auto api = s.currentRunAPI();
  if (api == nullptr || api->ledger == nullptr) return Unavailable(w);
  const std::string id = r.PathValue("id");
  // The header is preferred because a browser's EventSource sends it when it reconnects to the
  // same URL, where an `after` value would still hold the older position.
  const std::string header = std::string(base::TrimSpace(r.Header("Last-Event-ID")));
  const std::string after_query = std::string(base::TrimSpace(r.Query("after")));
  std::string_view source;
  std::string_view param;
  std::string resume_text;
  if (!header.empty()) {
    source = "header";
    param = "Last-Event-ID";
    resume_text = header;
  } else if (!after_query.empty()) {
    source = "query";
    param = "after";
    resume_text = after_query;
  }
  int64_t after = 0;
  // The digit test refuses signs and fractions such as "-1" and "1.5", and a number too large for
  // int64 fails in the conversion. With no cursor at all, `after` stays 0 and asks for events from
  // the start.
  if (!resume_text.empty()) {
    bool digits = true;
    for (char c : resume_text) digits = digits && c >= '0' && c <= '9';
    std::optional<int64_t> v = digits ? ParseDecimalInt(resume_text) : std::nullopt;
    if (!v.has_value()) return WriteError(w, 400, fmt::format("invalid {} parameter", param));
    after = *v;
  }
  // Records a resume only when the client sent a cursor. An explicit after=0 counts as one,
  // although it asks for the same position as none.
  auto resumed = [&](std::string_view outcome) {
    if (!source.empty()) {
      CaptureRunEvent(*api, "app_run_stream_resumed",
                      {{"outcome", std::string(outcome)}, {"cursor_source", std::string(source)}});
    }
  };
  runs::Subscription sub;
  if (api->runtime != nullptr) sub = api->runtime->Subscribe(id, after);
  switch (sub.status) {
    case runs::SubscribeStatus::kNotActive:
      resumed(HandleInactiveEvents(*api, w, id));
      return;
    // Some events after the cursor are no longer buffered. The 409 is sent before a stream is
    // opened, so the client sees a gap as an error and not as missing events.
    case runs::SubscribeStatus::kReplayExpired:
      resumed("expired");
      if (!source.empty())
        CaptureRunEvent(*api, "app_run_replay_expired", {{"cursor_source", std::string(source)}});
      sub.unsubscribe();
      return WriteErrorCode(w, 409, "run_replay_expired", "run replay window expired");
    case runs::SubscribeStatus::kSubscribed:
      break;
    default:
      sub.unsubscribe();
      return WriteError(w, 500, "subscribing to run");
  }
  resumed("live");
  // Gives the subscription back on every return below, including a failed stream setup. The
  // destructor calls `fn` without a test, so it must not be empty.
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() { fn(); }
  } unsubscribe{sub.unsubscribe};
  // From here on no status code can report a failure: the loop ends the stream by returning, and
  // the client may reconnect with the last id it received.
  auto stream = SSEStream::New(w);
  if (!stream.ok()) return WriteError(w, 500, "streaming not supported");
  const base::Context& req_ctx = r.context();
  for (;;) {
    runs::Event ev;
    bool got;
    {
      // Each pass gets a fresh deadline under the request's context, so the quiet period is
      // counted anew after every event.
      base::WithCancelResult wait = base::WithTimeout(req_ctx, api->keepalive);
      got = sub.queue->Next(wait.ctx, &ev);
      // Read before cancel() for the same reason as in handleCreateRun. No event and no expired
      // wait means that the queue has closed.
      const bool timed_out = !got && wait.ctx.Done();
      wait.cancel();
      // Must come before the timeout branch: the end of the request also ends the derived wait and
      // would otherwise pass for a quiet period.
      if (req_ctx.Done()) return;
      if (timed_out) {
        // No event for a while: a comment tells whether the client is still there.
        if (!stream->SendComment("keep-alive")) return;
        continue;
      }
    }
    if (!got) return;  // the run finished, or this reader was dropped
    // An event without data is sent as null, so clients can parse every data line as JSON.
    std::string_view data = ev.data != nullptr && !ev.data->empty() ? std::string_view(*ev.data) : "null";
    // Invalid data ends the stream instead of being skipped, so the client's last id does not move
    // past an event it never got.
    if (!base::IsValidJson(data)) {
      base::Logf("run {} event {} has invalid JSON", id, ev.seq);
      return;
    }
    // The sequence number becomes the SSE id, which comes back as Last-Event-ID and is read as
    // `after` above.
    if (!stream->SendWithID(ev.seq, ev.name, data)) return;
  }
}

void handleAbortRun(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/false);
  if (api == nullptr) return;
  const std::string id = r.PathValue("id");
  // The ledger is read first, so unknown and finished runs are answered without a runtime; just a
  // run that is still open needs one.
  auto run = api->ledger->GetRun(id);
  if (!run.ok()) {
    if (run.status().IsNotFound()) {
      CaptureRunEvent(*api, "app_run_abort_requested", {{"outcome", "not_found"}});
      return WriteError(w, 404, "run not found");
    }
    base::Logf("getting run {} for abort: {}", id, run.status().message());
    return WriteError(w, 500, "getting run");
  }
  if (IsTerminal(run->status)) {
    // Aborting a finished run is no error: the unchanged row comes back with 200, so a repeated
    // abort does no harm.
    CaptureRunEvent(*api, "app_run_abort_requested", {{"outcome", "already_terminal"}});
    return WriteRunRow(w, *run);
  }
  if (api->runtime == nullptr) return Unavailable(w);
  // The wait is bound to the request's context, so a client that leaves also ends the waiting.
  if (base::Status st = api->runtime->AbortAndWait(r.context(), id); !st.ok()) {
    if (HandleContextError(w, st)) return;
    base::Logf("aborting run {}: {}", id, st.message());
    return WriteError(w, 500, "aborting run");
  }
  CaptureRunEvent(*api, "app_run_abort_requested", {{"outcome", "accepted"}});
  // Reads the row again, since `run` was loaded before the abort and still holds the old status.
  WritePersistedRun(*api, w, id);
}

void handleGetRunArchive(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/false);
  if (api == nullptr) return;
  auto a = api->ledger->GetRunArchive(r.PathValue("id"));
  if (!a.ok()) {
    if (a.status().IsNotFound()) {
      // A run can exist without an archive, so this 404 has a code of its own.
      return WriteErrorCode(w, 404, "run_archive_not_found", "run archive not found");
    }
    base::Logf("getting run archive: {}", a.status().message());
    return WriteError(w, 500, "getting run archive");
  }
  WriteArchive(w, *a);
}

void handleRetryRunArchive(Server& s, ResponseWriter& w, const Request& r) {
  auto api = RequireAPI(s, w, /*runtime=*/false);
  if (api == nullptr) return;
  auto a = api->ledger->RetryRunArchive(r.PathValue("id"));
  if (!a.ok()) {
    if (a.status().IsNotFound()) {
      return WriteErrorCode(w, 404, "run_archive_not_found", "run archive not found");
    }
    base::Logf("retrying run archive: {}", a.status().message());
    return WriteError(w, 500, "retrying run archive");
  }
  // The outcome is judged from the row that the retry returned: a completed delivery stays
  // completed, and any other status is reported as requeued.
  CaptureRunEvent(*api, "app_archive_retry_requested",
                  {{"outcome", a->status == db::kRunArchiveCompleted ? "already_completed" : "requeued"},
                   {"attempts", a->attempts}});
  WriteArchive(w, *a);
}

}  // namespace tarnwick::server
