// The cloud runner's local tools: checking a tool request, running the tool
// through the executor and delivering its result to the service, with its
// retries and telemetry.
#include <fmt/core.h>

#include <algorithm>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/fetch/fetch.h"
#include "internal/parser/json/json_fields.h"
#include "internal/runs/cloud_turn.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {

namespace {

// One path segment, percent-escaped (%XX) but for letters, digits and
// - _ . ~ $ & + : = @; "." and ".." are
// escaped whole so that no client or server folds them away.
std::string EscapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  // Bytes are read as unsigned so that those above 0x7F format as two hex digits, not as negative
  // numbers. UTF-8 text is escaped byte by byte: "é" becomes %C3%A9, and "a/b" becomes a%2Fb,
  // which keeps a slash inside an id from starting a new segment.
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                       c == ':' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(fmt::format("%{:02X}", c));
    }
  }
  return out;
}

// Uses the steady clock, so a change of the system time during a run doesn't distort the durations
// sent to telemetry.
int64_t ElapsedMillis(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return std::max<int64_t>(0, ms.count());
}

}  // namespace

std::string ToolResultPath(std::string_view session_id, std::string_view call_id) {
  return "/agent/sessions/" + EscapeSegment(session_id) + "/local-tool/" + EscapeSegment(call_id) + "/result";
}

// Rebuilds the arguments so that `_project_scope` comes from this runner and not from the request.
// With project "p", {"q":1,"_project_scope":"x"} becomes {"q":1,"_project_scope":"p"}; with an
// empty project the key is dropped and nothing replaces it. Empty args and a JSON null both count
// as an object without members.
base::Result<std::string> ToolArguments(std::string_view args, std::string_view project) {
  base::JsonWriter w;
  w.BeginObject();
  parser::JsonDoc doc;
  if (!args.empty()) {
    if (!doc.Parse(args)) return base::Status::Error("invalid JSON");
    parser::JsonValue root = doc.Root();
    if (!root.IsObject() && !root.IsNull()) return base::Status::Error("json: args is not an object");
    for (parser::JsonValue m : root.Children()) {
      if (m.Key() == "_project_scope") continue;
      // The value is passed on as raw text rather than decoded and written again, so this step
      // needs no knowledge of its type.
      w.Key(m.Key()).Raw(m.Raw());
    }
  }
  if (!project.empty()) w.KV("_project_scope", project);
  w.EndObject();
  TW_RETURN_IF_ERROR(w.status());
  return w.Take();
}

// Decoding, the required-field check and ToolArguments all come before the emit, so a malformed
// request reaches neither the clients nor a tool.
base::Status Turn::OnToolRequest(std::string_view data) {
  parser::JsonDoc doc;
  std::string call_id;
  std::string tool;
  std::string args;
  auto decode = [&]() -> base::Status {
    if (!doc.Parse(data)) return base::Status::Error("invalid JSON");
    parser::JsonValue root = doc.Root();
    if (!root.IsObject() && !root.IsNull()) return base::Status::Error("json: value is not an object");
    parser::JsonValue c = root.LastMember("call_id");
    parser::JsonValue t = root.LastMember("tool_name");
    parser::JsonValue a = root.LastMember("args");
    // An absent or null field passes the type checks; for call_id and tool_name the empty check
    // after decoding then applies.
    if (c.Exists() && !c.IsNull() && !c.IsString())
      return base::Status::Error("json: call_id is not a string");
    if (t.Exists() && !t.IsNull() && !t.IsString())
      return base::Status::Error("json: tool_name is not a string");
    if (a.Exists() && !a.IsNull() && !a.IsObject()) return base::Status::Error("json: args is not an object");
    call_id = std::string(c.Str());
    tool = std::string(t.Str());
    args = std::string(a.Raw());
    return base::Status();
  };
  if (base::Status st = decode(); !st.ok())
    return base::Status::Wrap(st, "malformed local_tool.request payload");
  if (call_id.empty() || tool.empty()) {
    return base::Errorf("local_tool.request missing required fields (call_id={} tool_name={})",
                        base::Quote(call_id), base::Quote(tool));
  }
  auto prepared = ToolArguments(args, project);
  if (!prepared.ok()) return base::Status::Wrap(prepared.status(), "malformed local_tool.request payload");
  // The clients see the request as the service sent it.
  emitter.Emit("local_tool.request", std::string(data));
  // The tool gets the rebuilt arguments, while the clients were sent the service's own payload, so
  // the two can differ in `_project_scope`.
  return ExecuteLocalTool(call_id, tool, *prepared);
}

// A tool that is unknown or fails doesn't fail this call: its error travels to the service inside
// the result. The returned status speaks only of the delivery.
base::Status Turn::ExecuteLocalTool(const std::string& call_id, const std::string& tool,
                                    const std::string& args) {
  const auto began = std::chrono::steady_clock::now();
  ToolResult result;
  std::string category;
  ToolHandler handler = opts.tools != nullptr ? opts.tools->Lookup(tool) : ToolHandler();
  if (opts.tools == nullptr) {
    result.error = "local tool registry unavailable";
    category = "registry_unavailable";
  } else if (!handler) {
    Log(fmt::format("cloud run: unknown local tool {} (call_id={})", base::Quote(tool), call_id));
    result.error = "unknown tool: " + tool;
    category = "unknown_tool";
  } else {
    result = handler(turn.ctx, args);
    if (!result.error.empty()) category = "tool_error";
  }
  // Sent twice per request, once for each phase, so a tool that fails but whose result arrives
  // shows as "failed" for execute and "success" for deliver.
  auto capture = [&](std::string_view phase, bool failed, int attempts, int64_t ms, const std::string& cat) {
    telemetry::Properties props{{"phase", std::string(phase)},
                                {"outcome", failed ? "failed" : "success"},
                                {"attempts", int64_t{attempts}},
                                {"duration_ms", ms}};
    if (!cat.empty()) props.emplace("error_category", cat);
    Capture("app_local_tool_finished", std::move(props));
  };
  capture("execute", !result.error.empty(), 1, ElapsedMillis(began), category);

  // The service learns the result even when the run ended while the tool ran.
  const auto delivery_began = std::chrono::steady_clock::now();
  Delivery d;
  // Delivering on a context that has already ended would be cut short, so a fresh one with its own
  // deadline is used. The choice is made once: if the run ends during the delivery, the retries
  // stop with it.
  if (turn.ctx.Done()) {
    auto late = base::WithTimeout(base::Context::Background(), kLateDeliveryDeadline);
    d = DeliverToolResult(late.ctx, call_id, result);
    late.cancel();
  } else {
    d = DeliverToolResult(turn.ctx, call_id, result);
  }
  capture("deliver", !d.err.ok(), d.attempts, ElapsedMillis(delivery_began), d.category);
  return d.err;
}

// Posts the result until it is accepted, refused for good or out of attempts. Transport errors,
// statuses from 500 up and a 401 on the first attempt are retried; other failures return at once.
// The Delivery carries the attempt count and a category for telemetry, empty on success.
Turn::Delivery Turn::DeliverToolResult(const base::Context& ctx, const std::string& call_id,
                                       const ToolResult& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("content", r.content);
  // The key is written on success too, with null as its value.
  w.Key("error");
  if (r.error.empty()) {
    w.Null();
  } else {
    w.String(r.error);
  }
  w.EndObject();
  if (!w.status().ok()) {
    return {0, "encoding", base::Wrapf(w.status(), "encoding tool result (call_id={})", call_id)};
  }
  const std::string body = w.Take();
  const std::string url = base_url + ToolResultPath(payload.session_id, call_id);
  base::Status last;
  std::string last_category;
  for (int attempt = 1; attempt <= kToolResultAttempts; ++attempt) {
    if (attempt > 1) {
      // The wait grows by 250 ms per retry: 250 ms before the second attempt, 500 ms before a
      // third.
      const std::chrono::milliseconds wait(250 * (attempt - 1));
      // The two waits report in opposite senses: the hook returns true when the wait ran its
      // course, WaitFor when the context ended first.
      const bool waited = opts.retry_wait ? opts.retry_wait(ctx, wait) : !ctx.WaitFor(wait);
      if (!waited || ctx.Done()) {
        // This attempt has posted nothing yet, hence attempt - 1. The hook may stop the wait while
        // the context still has no error, and kErrCanceled then stands in so that a failure is
        // wrapped.
        return {attempt - 1, "cancelled",
                base::Wrapf(ctx.Err().ok() ? base::kErrCanceled : ctx.Err(),
                            "tool result delivery cancelled (call_id={})", call_id)};
      }
    }
    if (opts.token == nullptr) {
      return {attempt, "auth", base::Status::Error("cloud run: token provider required")};
    }
    // Asked for anew on every attempt, since the previous one may have invalidated the token. A
    // failure here isn't retried.
    auto token = opts.token->Token(ctx);
    if (!token.ok()) {
      return {attempt, "auth",
              TokenError(fmt::format("token for tool result (call_id={})", call_id), token.status())};
    }
    fetch::Call call;
    call.method = "POST";
    call.url = url;
    // No Accept header (curl would send one of its own).
    call.headers = {"Content-Type: application/json", "Accept:", "Authorization: Bearer " + *token};
    call.body = body;
    call.max_body = kToolResultBodyBytes;
    call.connect_timeout = opts.limits.connect;
    call.context = &ctx;
    auto reply = fetch::Send(call);
    if (!reply.ok()) {
      last = base::Wrapf(reply.status(), "posting tool result (call_id={})", call_id);
      last_category = "transport";
      continue;
    }
    const long status = reply->status;
    if (status < 300) return {attempt, "", base::Status()};
    // Only a first-attempt 401 is treated as a stale token. A 503 followed by a 401 falls through
    // to "rejected" without invalidating anything.
    if (status == 401 && attempt == 1) {
      if (!opts.token->CanInvalidate()) {
        return {1, "auth",
                base::Errorf("tool result rejected 401 (call_id={}): token provider cannot invalidate cached "
                             "credentials",
                             call_id)};
      }
      opts.token->Invalidate(ctx);
      last = base::Errorf("tool result rejected 401 (call_id={})", call_id);
      last_category = "auth";
      continue;
    }
    base::Status rejected = base::Errorf("tool result rejected {} (call_id={}): {}", status, call_id,
                                         base::TrimSpace(reply->body));
    // A 404 ends here after one post, while a 503 is kept as the last error and tried again.
    if (status < 500) return {attempt, "rejected", rejected};
    last = rejected;
    last_category = "upstream";
  }
  // Reached only when the final attempt also ended in a retryable failure, so the error and
  // category are those of that attempt.
  return {kToolResultAttempts, last_category,
          base::Wrapf(last, "tool result delivery failed after {} attempts", kToolResultAttempts)};
}

}  // namespace tarnwick::runs
