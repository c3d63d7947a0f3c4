// The cloud runner's turn: the payload, the prompt stream, the events and
// the result. Tool execution and result delivery are in cloud_tools.cc.
#include "internal/runs/cloud_runner.h"

#include <fmt/core.h>

#include <map>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/config/auth.h"
#include "internal/fetch/fetch.h"
#include "internal/parser/json/json_fields.h"
#include "internal/runs/cloud_turn.h"
#include "internal/runs/fingerprint.h"
#include "internal/runs/sse_scan.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {

namespace {

// Ends a body read that has all it wants.
const base::Status kErrEnoughBody = base::NewSentinel("enough of the answer");

// Gives the readers below one shared wording, such as `json: session_id is not a string`; callers
// put their own context in front.
base::Status TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: {} is not {}", key, want);
}

// A text member: absent and null give "".
base::Status ReadText(parser::JsonValue obj, std::string_view key, std::string* out) {
  parser::JsonValue v = obj.LastMember(key);
  if (!v.Exists() || v.IsNull()) return base::Status();
  if (!v.IsString()) return TypeError(key, "a string");
  *out = std::string(v.Str());
  return base::Status();
}

// Leaves `*out` untouched for an absent or null member, so a caller can tell "not given" from an
// empty string. PromptBody and OnFinish write the former as null.
base::Status ReadOptText(parser::JsonValue obj, std::string_view key, std::optional<std::string>* out) {
  parser::JsonValue v = obj.LastMember(key);
  if (!v.Exists() || v.IsNull()) return base::Status();
  if (!v.IsString()) return TypeError(key, "a string");
  *out = std::string(v.Str());
  return base::Status();
}

// Text such as "yes" is an error, not true. A missing member leaves `*out` empty, so
// `history_persisted` can be left out later, while `is_analysis` and `aborted` fall back to false.
base::Status ReadBool(parser::JsonValue obj, std::string_view key, std::optional<bool>* out) {
  parser::JsonValue v = obj.LastMember(key);
  if (!v.Exists() || v.IsNull()) return base::Status();
  if (!v.IsBool()) return TypeError(key, "a boolean");
  *out = v.Bool();
  return base::Status();
}

// A bare null passes along with an object, while `[1,2]` is refused. The document belongs to the
// caller, because the members are read from it after this returns.
base::Status ParseObject(std::string_view data, parser::JsonDoc* doc) {
  if (!doc->Parse(data)) return base::Status::Error("invalid JSON");
  parser::JsonValue root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) return base::Status::Error("json: value is not an object");
  return base::Status();
}

// Empty after trimming, or the word null.
bool OptionalJSONEmpty(std::string_view raw) {
  raw = base::TrimSpace(raw);
  return raw.empty() || raw == "null";
}

// Stops at the first member of the wrong type and leaves `p` partly filled; Run then returns
// without a result document. Members not read here are ignored.
base::Status DecodePayload(std::string_view text, ChatPayload* p) {
  parser::JsonDoc doc;
  TW_RETURN_IF_ERROR(ParseObject(text, &doc));
  parser::JsonValue root = doc.Root();
  std::string raw_session;
  TW_RETURN_IF_ERROR(ReadText(root, "session_id", &raw_session));
  // The route admits the run under the trimmed id; the turn uses the same.
  p->session_id = std::string(base::TrimSpace(raw_session));
  TW_RETURN_IF_ERROR(ReadText(root, "user_message_id", &p->user_message_id));
  TW_RETURN_IF_ERROR(ReadText(root, "user_message", &p->user_message));
  TW_RETURN_IF_ERROR(ReadText(root, "agent_context", &p->agent_context));
  TW_RETURN_IF_ERROR(ReadOptText(root, "model", &p->model));
  std::optional<bool> analysis;
  TW_RETURN_IF_ERROR(ReadBool(root, "is_analysis", &analysis));
  p->is_analysis = analysis.value_or(false);
  TW_RETURN_IF_ERROR(ReadText(root, "title", &p->title));
  return base::Status();
}

}  // namespace

std::string ChatAuthErrorCode(const base::Status& err) {
  // Cancellation and deadlines are tested first: a token fetch cut short by one also carries
  // TokenAcquisitionError and would otherwise be shown as a sign-in problem.
  if (err.ok() || err.IsCancelled() || err.IsDeadlineExceeded()) return "";
  // The two sentinels must come before the marker types. TokenError wraps such a cause and adds
  // its own marker, so the reverse order would turn "not_authenticated" into "auth_unavailable".
  if (err.Is(config::kErrNotAuthenticated)) return "not_authenticated";
  if (err.Is(config::kErrSessionExpired)) return "session_expired";
  if (err.As<TokenAcquisitionError>() != nullptr || err.As<UpstreamAuthenticationError>() != nullptr) {
    return "auth_unavailable";
  }
  return "";
}

// Keeps the cause inside the new status and attaches the marker as a detail, so ChatAuthErrorCode
// can find both. The text becomes, for example, "cloud run: acquiring token: keychain locked".
base::Status TokenError(std::string op, const base::Status& cause) {
  return base::Status::WrapWithText(cause, op + ": " + cause.message(),
                                    std::make_shared<TokenAcquisitionError>());
}

// Settles payload, outcome and category so that a payload is returned with "accepted" alone and a
// category with "rejected" alone. Without a status the payload decides: `{"a":1}` is accepted, `
// null ` is absent. A claimed "accepted" with nothing to show becomes rejected/compile, and an
// unknown status or category becomes rejected/schema.
GeneratedUI ResolveGeneratedUI(std::string_view payload, std::string_view status, std::string_view category) {
  const bool empty = OptionalJSONEmpty(payload);
  if (status.empty())
    return empty ? GeneratedUI{"", "absent", ""} : GeneratedUI{std::string(payload), "accepted", ""};
  if (status == "absent") return {"", "absent", ""};
  if (status == "accepted")
    return empty ? GeneratedUI{"", "rejected", "compile"} : GeneratedUI{std::string(payload), "accepted", ""};
  if (status == "rejected" && (category == "decode" || category == "schema" || category == "compile")) {
    return {"", "rejected", std::string(category)};
  }
  return {"", "rejected", "schema"};
}

base::Result<std::string> TraceEntry(std::string_view name, std::string_view data) {
  parser::JsonDoc doc;
  if (!doc.Parse(data) || !doc.Root().IsObject()) return base::Status::Error("not an object");
  // Keys sorted by their bytes, the last of a repeated key kept, numbers
  // exactly as written.
  std::map<std::string, std::string> members;
  for (parser::JsonValue m : doc.Root().Children()) {
    TW_ASSIGN_OR_RETURN(members[std::string(m.Key())], CanonicalJSON(m.Raw()));
  }
  std::string type;
  base::AppendJsonString(&type, name);
  // Set after the loop so that the event's name replaces a "type" member the data may have brought
  // itself.
  members["type"] = std::move(type);
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out.push_back(',');
    base::AppendJsonString(&out, k);
    out.push_back(':');
    out.append(v);
  }
  out.push_back('}');
  return out;
}

// Keeps two forms of the project: the trimmed member here, and `params.project` as given, which is
// what PromptBody sends. The `turn` context derives from the run's, so the watchdog can end the
// turn without cancelling the caller's context.
Turn::Turn(const CloudRunner& runner, const base::Context& ctx, const Params& params, Emitter& emitter)
    : opts(runner.options()),
      run_ctx(ctx),
      project(std::string(base::TrimSpace(params.project))),
      params(params),
      emitter(emitter),
      turn(base::WithCancel(ctx)),
      started(Clock::now()) {
  base_url = opts.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

// Destroying a std::thread that is still joinable terminates the process, so an early exit from
// Run must also end the watchdog here. It does nothing harmful when the thread was never started
// or was already joined.
Turn::~Turn() { StopWatchdog(); }

void Turn::Log(const std::string& line) const {
  if (opts.log) {
    opts.log(line);
  } else {
    base::LogLine(line);
  }
}

void Turn::Capture(std::string name, telemetry::Properties props) const {
  if (opts.telemetry == nullptr) return;
  telemetry::Event e;
  e.name = std::move(name);
  e.properties = std::move(props);
  // A failed capture is dropped on purpose; telemetry must not change how a turn ends.
  static_cast<void>(opts.telemetry->Capture(e));
}

// ---- limits ----

void Turn::StartWatchdog() {
  // Set before the thread starts, so that idle time is never measured from an unset clock value.
  Touch();
  watchdog = std::thread([this] {
    // Polls at an eighth of the shorter limit, held between 2 ms and 1 s. With the defaults, 5 min
    // / 8 is cut to 1 s; an idle limit of 500 ms gives 62 ms. A limit is thus noticed up to about
    // one poll late.
    const auto shortest = std::min(opts.limits.idle, opts.limits.turn);
    const auto poll = std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(2),
                                                            std::chrono::milliseconds(1000));
    std::unique_lock lock(watch_mu);
    while (!watch_stop) {
      // Spurious wake-ups do no harm, since the stop flag and both limits are checked afresh on
      // each pass.
      watch_cv.wait_for(lock, poll);
      if (watch_stop) break;
      const auto now = Clock::now();
      base::Status hit;
      // The whole-turn limit is looked at first and wins when both have passed. It counts all the
      // time since construction, tool runs included, while the idle limit counts only while
      // `reading` is set.
      if (now - started >= opts.limits.turn) {
        hit = base::Errorf("turn exceeded {}", base::FormatDuration(opts.limits.turn));
      } else if (reading.load() &&
                 now - Clock::time_point(Clock::duration(last_byte.load())) >= opts.limits.idle) {
        hit = base::Errorf("agent service stream idle for {}", base::FormatDuration(opts.limits.idle));
      }
      if (!hit.ok()) {
        limit_err = hit;  // watch_mu is held
        watch_stop = true;
        // The reason is stored before the cancel, so whoever the cancel wakes finds it through
        // LimitErr. The lock is released first because LimitErr needs the same mutex.
        lock.unlock();
        turn.cancel();
        return;
      }
    }
  });
}

// Sets the flag under the mutex so the thread cannot miss it between its check and its wait, then
// joins without the lock, which the thread needs in order to leave. May be called again. After it
// returns, `limit_err` no longer changes.
void Turn::StopWatchdog() {
  {
    std::lock_guard lock(watch_mu);
    watch_stop = true;
  }
  watch_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

// An OK status means that no time limit was hit. The lock is needed because the watchdog thread
// writes the value.
base::Status Turn::LimitErr() {
  std::lock_guard lock(watch_mu);
  return limit_err;
}

// Stores the clock's raw tick count in an atomic, which the watchdog turns back into a time point
// without the stream having to take `watch_mu`.
void Turn::Touch() { last_byte.store(Clock::now().time_since_epoch().count()); }

// Checks only; the caller adds the bytes after an OK. Reaching the limit exactly is allowed: with
// 12 bytes, "partial" (7) fits and a further "123456" (13 in total) is refused, which leaves the
// first text in place.
base::Status Turn::Grow(size_t more) {
  if (text.size() + trace_bytes + more > opts.limits.turn_bytes) {
    return base::Errorf("turn exceeded {} bytes", opts.limits.turn_bytes);
  }
  return base::Status();
}

// ---- the prompt ----

std::string Turn::PromptBody() const {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("agent_context", payload.agent_context);
  w.KV("is_analysis", payload.is_analysis);
  w.KV("model", payload.model);
  w.Key("project");
  // Sends the project untrimmed, so "  proj  " travels with its spaces; only an empty one becomes
  // null.
  if (params.project.empty()) {
    w.Null();
  } else {
    w.String(params.project);
  }
  w.KV("session_id", payload.session_id);
  w.KV("user_message", payload.user_message);
  w.EndObject();
  return w.Take();
}

// Sends the prompt, and once more after a 401 if the provider can invalidate its token. A 200
// answer is fed through the scanner to OnEvent while it arrives; any other answer is collected as
// error text. Once a 200 was seen there is no second attempt, since events may already have
// reached the emitter.
base::Status Turn::Stream(const std::string& body) {
  if (opts.token == nullptr) return base::Status::Error("cloud run: token provider required");
  const bool can_invalidate = opts.token->CanInvalidate();
  const int attempts = can_invalidate ? 2 : 1;
  SSEScanner scanner([this](std::string_view name, std::string_view data) { return OnEvent(name, data); },
                     opts.limits.event_bytes);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Fetched anew for each attempt, so the retry gets the token that follows Invalidate. The
    // turn's context puts the fetch under the whole-turn limit too.
    auto token = opts.token->Token(turn.ctx);
    if (!token.ok()) return TokenError("cloud run: acquiring token", token.status());
    const bool first_401_retry = can_invalidate && attempt == 1;
    long status = 0;
    bool opened = false;
    std::string err_body;
    fetch::Call call;
    call.method = "POST";
    call.url = base_url + "/agent/prompt/stream";
    call.headers = {"Content-Type: application/json", "Accept: text/event-stream",
                    "Authorization: Bearer " + *token};
    call.body = body;
    call.connect_timeout = opts.limits.connect;
    // Lets the watchdog's cancel break off a transfer that is waiting for bytes.
    call.context = &turn.ctx;
    call.on_start = [&](const fetch::Reply& r) {
      status = r.status;
      opened = r.status == 200;
      return base::Status();
    };
    call.on_body = [&](std::string_view chunk) -> base::Status {
      if (opened) {
        // OnEvent may run a tool for a long time inside Feed, and that is not silence of the
        // service, so the idle check is off meanwhile. Touch must come before `reading` is set
        // again, or the watchdog could see the old time and end the turn.
        reading = false;
        base::Status st = scanner.Feed(chunk);
        Touch();
        reading = true;
        return st;
      }
      // The body of a 401 that will be retried is thrown away, so 4 KiB of it is enough; other
      // bodies are quoted in the error and get 64 KiB. A chunk crossing the bound is cut, and the
      // sentinel ends the transfer.
      const size_t bound = status == 401 && first_401_retry ? kRejectedAuthBodyBytes : kPromptErrorBodyBytes;
      err_body.append(chunk.substr(0, bound - err_body.size()));
      return err_body.size() >= bound ? kErrEnoughBody : base::Status();
    };
    Touch();
    reading = true;
    auto sent = fetch::Send(call);
    reading = false;
    if (opened) {
      // Set even when the transfer failed later on: Terminal then archives what arrived, and Run
      // words the error.
      stream_opened = true;
      if (!sent.ok()) return sent.status();
      return scanner.Finish();
    }
    if (!sent.ok() && !sent.status().Is(kErrEnoughBody)) {
      // A transfer broken off by the watchdog looks like a cancellation, so the limit is reported
      // instead, unless the caller's own context has ended.
      if (base::Status hit = LimitErr(); !hit.ok() && !run_ctx.Done())
        return base::Status::Wrap(hit, "cloud run");
      return base::Status::Wrap(sent.status(), "cloud run: contacting agent service");
    }
    if (status == 401 && first_401_retry) {
      opts.token->Invalidate(turn.ctx);
      continue;
    }
    if (status == 401) {
      const bool after = can_invalidate && attempt == 2;
      return base::Status::Error(after ? "cloud run: agent service rejected refreshed credentials"
                                       : "cloud run: agent service rejected credentials",
                                 std::make_shared<UpstreamAuthenticationError>(after));
    }
    return base::Errorf("cloud run: agent service returned {}: {}", status, base::TrimSpace(err_body));
  }
  return base::Status::Error("cloud run: agent service rejected refreshed credentials",
                             std::make_shared<UpstreamAuthenticationError>(true));
}

// ---- events ----

base::Status Turn::OnEvent(std::string_view name, std::string_view data) {
  // Finish must be the last event; a second finish is refused by the same test.
  if (finish.has_value()) return base::Errorf("received {} event after finish", base::Quote(name));
  // Traced before it is handled, so a malformed tool request still reaches the archive. Text
  // deltas are kept as text instead, and OnFinish traces its own rewritten form.
  if (name != "text.delta" && name != "finish") TW_RETURN_IF_ERROR(AddTrace(name, data));
  if (name == "text.delta") {
    // Data without a string "text" adds nothing to the answer but is still emitted unchanged. Text
    // that would pass the limit ends the turn before it is stored or emitted.
    parser::JsonDoc doc;
    if (doc.Parse(data) && doc.Root().IsObject()) {
      parser::JsonValue t = doc.Root().LastMember("text");
      if (t.IsString()) {
        TW_RETURN_IF_ERROR(Grow(t.Str().size()));
        text.append(t.Str());
      }
    }
    emitter.Emit(name, std::string(data));
    return base::Status();
  }
  if (name == "local_tool.request") return OnToolRequest(data);
  if (name == "finish") return OnFinish(data);
  emitter.Emit(name, std::string(data));
  return base::Status();
}

base::Status Turn::AddTrace(std::string_view name, std::string_view data) {
  auto entry = TraceEntry(name, data);
  if (!entry.ok()) return base::Status();
  // The extra byte pays for the comma that BuildArchive puts between entries.
  TW_RETURN_IF_ERROR(Grow(entry->size() + 1));
  trace_bytes += entry->size() + 1;
  trace.push_back(std::move(entry).value());
  return base::Status();
}

// Checks the finish event against this run, settles the generated UI and writes the event anew
// from the known members, so the emitter and the trace get the rewritten form. Any failure before
// `finish` is set leaves the turn without a finish.
base::Status Turn::OnFinish(std::string_view data) {
  parser::JsonDoc doc;
  Finish f;
  std::string generated_ui;
  std::string gui_status;
  std::string gui_category;
  auto decode = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(ParseObject(data, &doc));
    parser::JsonValue root = doc.Root();
    TW_RETURN_IF_ERROR(ReadText(root, "session_id", &f.session_id));
    TW_RETURN_IF_ERROR(ReadOptText(root, "message_id", &f.message_id));
    parser::JsonValue actions = root.LastMember("suggested_actions");
    if (actions.IsArray()) {
      // Engages the optional before the loop, so an empty list stays `[]` and is not turned into
      // null.
      f.suggested_actions.emplace();
      for (parser::JsonValue a : actions.Children()) {
        if (!a.IsString()) return TypeError("suggested_actions", "a list of strings");
        f.suggested_actions->emplace_back(a.Str());
      }
    } else if (actions.Exists() && !actions.IsNull()) {
      return TypeError("suggested_actions", "a list of strings");
    }
    TW_RETURN_IF_ERROR(ReadOptText(root, "error", &f.error));
    std::optional<bool> aborted;
    TW_RETURN_IF_ERROR(ReadBool(root, "aborted", &aborted));
    f.aborted = aborted.value_or(false);
    TW_RETURN_IF_ERROR(ReadBool(root, "history_persisted", &f.history_persisted));
    generated_ui = std::string(root.LastMember("generated_ui").Raw());
    TW_RETURN_IF_ERROR(ReadText(root, "generated_ui_status", &gui_status));
    TW_RETURN_IF_ERROR(ReadText(root, "generated_ui_error_category", &gui_category));
    return base::Status();
  };
  if (base::Status st = decode(); !st.ok()) return base::Status::Wrap(st, "malformed finish payload");
  if (f.session_id.empty()) return base::Status::Error("finish payload missing session_id");
  if (f.session_id != payload.session_id) {
    return base::Errorf("finish session_id {} does not match run session_id {}", base::Quote(f.session_id),
                        base::Quote(payload.session_id));
  }
  // An empty id counts as none and is written as null.
  if (f.message_id.has_value() && f.message_id->empty()) f.message_id.reset();
  f.ui = ResolveGeneratedUI(generated_ui, gui_status, gui_category);

  base::JsonWriter w;
  w.BeginObject();
  w.KV("session_id", f.session_id);
  w.KV("message_id", f.message_id);
  w.Key("suggested_actions");
  if (f.suggested_actions.has_value()) {
    w.BeginArray();
    for (const std::string& a : *f.suggested_actions) w.String(a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.KV("error", f.error);
  w.KV("aborted", f.aborted);
  if (f.history_persisted.has_value()) w.KV("history_persisted", *f.history_persisted);
  w.Key("generated_ui");
  if (f.ui.payload.empty()) {
    w.Null();
  } else {
    w.Raw(f.ui.payload);
  }
  w.KV("generated_ui_status", f.ui.outcome);
  if (!f.ui.category.empty()) w.KV("generated_ui_error_category", f.ui.category);
  w.EndObject();
  if (!w.status().ok()) return base::Status::Wrap(w.status(), "sanitize finish payload");
  std::string rewritten = w.Take();
  // Stored before tracing: if the trace then passes the size limit, the event is not emitted, but
  // Terminal can still report its fields.
  finish = std::move(f);
  TW_RETURN_IF_ERROR(AddTrace("finish", rewritten));
  emitter.Emit("finish", std::move(rewritten));
  return base::Status();
}

// ---- the end ----

std::optional<ArchiveRequest> Turn::BuildArchive() const {
  // Nothing worth keeping arrived: no finish, no text and no traced event.
  if (!finish.has_value() && text.empty() && trace.empty()) return std::nullopt;
  ArchiveRequest a;
  a.session_id = payload.session_id;
  a.title = payload.title;
  a.user_text = payload.user_message;
  a.assistant_text = text;
  a.user_message_id = payload.user_message_id;
  a.model = payload.model.value_or("");
  if (finish.has_value()) {
    a.assistant_message_id = finish->message_id.value_or("");
    a.suggested_actions = finish->suggested_actions.value_or(std::vector<std::string>{});
    a.generated_ui = finish->ui.payload;
  }
  if (!trace.empty()) {
    a.trajectory = "[";
    // The entries are JSON text already, so joining them with commas inside brackets gives a valid
    // array without encoding them again.
    for (size_t i = 0; i < trace.size(); ++i) {
      if (i > 0) a.trajectory.push_back(',');
      a.trajectory.append(trace[i]);
    }
    a.trajectory.push_back(']');
  }
  return a;
}

// Writes the result document for success and failure alike and hands `err` back, so callers can
// return it directly. Fields of the finish event that have no value are left out, except
// `messageId` and `suggestedActions`, which are null.
base::Status Turn::Terminal(base::Status err, Result* result) const {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("sessionId", payload.session_id);
  w.KV("assistantText", text);
  const Finish* f = finish.has_value() ? &*finish : nullptr;
  w.KV("messageId", f != nullptr ? f->message_id : std::nullopt);
  w.Key("suggestedActions");
  if (f != nullptr && f->suggested_actions.has_value()) {
    w.BeginArray();
    for (const std::string& a : *f->suggested_actions) w.String(a);
    w.EndArray();
  } else {
    w.Null();
  }
  if (std::string code = ChatAuthErrorCode(err); !code.empty()) w.KV("errorCode", code);
  if (f != nullptr) {
    if (!f->ui.payload.empty()) w.Key("generatedUi").Raw(f->ui.payload);
    if (!f->ui.outcome.empty()) w.KV("generatedUIStatus", f->ui.outcome);
    if (!f->ui.category.empty()) w.KV("generatedUIErrorCategory", f->ui.category);
    if (f->history_persisted.has_value()) w.KV("historyPersisted", *f->history_persisted);
  }
  w.EndObject();
  // Without a document the turn cannot count as successful. If it had failed already, both texts
  // are joined and `err` stays the cause.
  if (!w.status().ok()) {
    result->json.clear();
    base::Status enc = base::Status::Wrap(w.status(), "encoding cloud run result");
    if (err.ok()) return enc;
    return base::Status::WrapWithText(err, fmt::format("{}\n{}", enc.message(), err.message()));
  }
  result->json = w.Take();
  // Before a 200 answer the service has produced nothing to archive.
  if (stream_opened) result->archive = BuildArchive();
  return err;
}

base::Status Turn::Run(Result* result) {
  if (base::Status st = DecodePayload(params.payload, &payload); !st.ok()) {
    return base::Status::Wrap(st, "cloud run: decoding payload");
  }
  // Checked before the session id, so a payload lacking both reports the message. A result
  // document needs a session id and is therefore skipped without one.
  if (payload.user_message.empty()) {
    base::Status err = base::Status::Error("cloud run: user_message required");
    return payload.session_id.empty() ? err : Terminal(err, result);
  }
  if (payload.session_id.empty()) return base::Status::Error("cloud run: session_id required");
  if (payload.agent_context.empty()) payload.agent_context = "{}";
  // Saved before anything is sent; if that fails, no prompt goes out.
  if (base::Status st = emitter.SetAgentSessionRef(payload.session_id); !st.ok()) {
    return Terminal(base::Status::Wrap(st, "cloud run: persisting agent session ref"), result);
  }
  const std::string body = PromptBody();
  StartWatchdog();
  base::Status read = Stream(body);
  // Joined before the limit is read below, so the verdict can no longer change.
  StopWatchdog();
  // Stream's errors from before a 200 answer already begin with "cloud run", so they are not
  // wrapped again as the later ones are.
  if (!stream_opened) return Terminal(read, result);

  if (finish.has_value()) {
    telemetry::Properties props{{"outcome", finish->ui.outcome}};
    if (!finish->ui.category.empty()) props.emplace("category", finish->ui.category);
    Capture("app_generated_ui_finished", std::move(props));
  }
  base::Status err;
  // The order decides which cause is told. The caller's cancellation comes first, then a limit,
  // because both also show up as a read error. The service's error text outranks its aborted flag:
  // "boom" with aborted true gives "boom".
  if (run_ctx.Done()) {
    err = run_ctx.Err();
  } else if (base::Status hit = LimitErr(); !hit.ok()) {
    err = base::Status::Wrap(hit, "cloud run");
  } else if (!read.ok()) {
    err = base::Status::Wrap(read, "cloud run");
  } else if (finish.has_value() && finish->error.has_value() && !finish->error->empty()) {
    err = base::Status::Error(*finish->error);
  } else if (finish.has_value() && finish->aborted) {
    err = kErrRunAborted;
  } else if (!finish.has_value()) {
    err = base::Status::Error("cloud run: stream ended before finish event");
  }
  return Terminal(err, result);
}

CloudRunner::CloudRunner(CloudRunnerOptions options) : opts_(std::move(options)) {}

// All state of a turn lives in this local object, which is why one runner can serve several
// threads at once.
base::Status CloudRunner::Run(const base::Context& ctx, const Params& params, Emitter& emitter,
                              Result* result) {
  Turn turn(*this, ctx, params, emitter);
  return turn.Run(result);
}

}  // namespace tarnwick::runs
