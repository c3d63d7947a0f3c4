#include "internal/mcp/protocol.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json_writer.h"

namespace tarnwick::mcp {

namespace {

using nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Parses without exceptions; a discarded value when the text is not JSON.
json ParseJson(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

bool ValidId(const json& id) { return id.is_string() || id.is_number_integer(); }

void WriteId(base::JsonWriter& w, const json* id) {
  if (id == nullptr) {
    w.Null();
  } else if (id->is_string()) {
    w.String(id->get<std::string>());
  } else {
    w.Raw(id->dump());
  }
}

std::string ErrorReply(const json* id, int code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().KV("jsonrpc", "2.0").Key("id");
  WriteId(w, id);
  w.Key("error").BeginObject().KV("code", code).KV("message", message).EndObject();
  w.EndObject();
  return w.Take();
}

std::string ResultReply(const json& id, std::string_view result_json) {
  base::JsonWriter w;
  w.BeginObject().KV("jsonrpc", "2.0").Key("id");
  WriteId(w, &id);
  w.Key("result").Raw(result_json);
  w.EndObject();
  return w.Take();
}

// The tool-call result: the output as structured content and as text.
std::string CallResult(const ToolResult& r) {
  base::JsonWriter w;
  w.BeginObject().Key("content").BeginArray();
  w.BeginObject().KV("type", "text").KV("text", r.text).EndObject();
  w.EndArray();
  if (r.is_error) {
    w.KV("isError", true);
  } else {
    w.Key("structuredContent").Raw(r.text);
  }
  w.EndObject();
  return w.Take();
}

std::string ToolsList() {
  base::JsonWriter w;
  w.BeginObject().Key("tools").BeginArray();
  for (const ToolSpec& spec : ToolSpecs()) {
    w.BeginObject();
    w.KV("name", spec.name);
    w.KV("description", spec.description);
    w.Key("inputSchema").Raw(SchemaJson(*spec.input));
    w.Key("outputSchema").Raw(SchemaJson(*spec.output));
    w.Key("annotations").BeginObject().KV("readOnlyHint", true).EndObject();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// A JSON object that says it is JSON-RPC 2.0.
bool IsEnvelope(const json& m) {
  if (!m.is_object()) return false;
  auto v = m.find("jsonrpc");
  return v != m.end() && v->is_string() && v->get<std::string>() == "2.0";
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

MessageInfo Classify(std::string_view message) {
  json m = ParseJson(message);
  if (!IsEnvelope(m)) return {};
  auto method = m.find("method");
  if (method != m.end()) {
    if (!method->is_string()) return {};
    auto id = m.find("id");
    if (id == m.end()) return {MessageKind::kNotification, method->get<std::string>()};
    if (!ValidId(*id)) return {};
    return {MessageKind::kRequest, method->get<std::string>()};
  }
  if (m.contains("id") && (m.contains("result") || m.contains("error"))) return {MessageKind::kResponse, ""};
  return {};
}

std::string Connection::protocol_version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocol_version_;
}

void Connection::CancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, call] : calls_) call.cancel();
}

Protocol::Protocol(db::Store* store, std::string version, Clock clock)
    : tools_(store, std::move(clock)),
      version_(version.empty() ? "dev" : std::move(version)),
      tools_list_(ToolsList()) {}

std::optional<std::string> Protocol::Handle(const base::Context& ctx, std::string_view message,
                                            Connection& conn) const {
  json m = ParseJson(message);
  if (m.is_discarded()) return ErrorReply(nullptr, kParseError, "Parse error");
  if (m.is_array()) return ErrorReply(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  const json* id = nullptr;
  if (m.is_object()) {
    auto it = m.find("id");
    if (it != m.end() && ValidId(*it)) id = &*it;
  }
  if (!IsEnvelope(m)) return ErrorReply(id, kInvalidRequest, "Invalid Request");
  auto method_it = m.find("method");
  if (method_it == m.end()) {
    // The client's response to a request of ours: we send none, so drop it.
    if (m.contains("id") && (m.contains("result") || m.contains("error"))) return std::nullopt;
    return ErrorReply(id, kInvalidRequest, "Invalid Request");
  }
  if (!method_it->is_string() || (m.contains("id") && id == nullptr)) {
    return ErrorReply(id, kInvalidRequest, "Invalid Request");
  }
  const std::string method = method_it->get<std::string>();
  static const json kNoParams = json::object();
  auto params_it = m.find("params");
  const json& params = params_it == m.end() || params_it->is_null() ? kNoParams : *params_it;

  if (id == nullptr) {
    // Notifications: only cancellation does anything; others are dropped.
    if (method == "notifications/cancelled" && params.is_object()) {
      auto rid = params.find("requestId");
      if (rid != params.end() && ValidId(*rid)) {
        std::lock_guard<std::mutex> lock(conn.mu_);
        auto call = conn.calls_.find(rid->dump());
        if (call != conn.calls_.end()) {
          call->second.cancelled_by_client = true;
          call->second.cancel();
        }
      }
    }
    return std::nullopt;
  }

  if (!params.is_object()) return ErrorReply(id, kInvalidParams, "Invalid params: params must be an object");
  if (method == "initialize") {
    std::string asked;
    auto pv = params.find("protocolVersion");
    if (pv != params.end()) {
      if (!pv->is_string())
        return ErrorReply(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
      asked = pv->get<std::string>();
    }
    const std::string agreed = IsSupportedProtocolVersion(asked) ? asked : std::string(kProtocolVersions[0]);
    {
      std::lock_guard<std::mutex> lock(conn.mu_);
      conn.protocol_version_ = agreed;
    }
    base::JsonWriter w;
    w.BeginObject().KV("protocolVersion", agreed);
    w.Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
    w.Key("serverInfo").BeginObject();
    w.KV("name", "tarnwick").KV("title", "tarnwick session history").KV("version", version_);
    w.EndObject().EndObject();
    return ResultReply(*id, w.str());
  }
  if (method == "ping") return ResultReply(*id, "{}");
  if (method == "tools/list") return ResultReply(*id, tools_list_);
  if (method != "tools/call") return ErrorReply(id, kMethodNotFound, "Method not found: " + method);

  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return ErrorReply(id, kInvalidParams, "Invalid params: name must be a string");
  }
  const std::string name = name_it->get<std::string>();
  if (FindTool(name) == nullptr)
    return ErrorReply(id, kInvalidParams, "Invalid params: unknown tool \"" + name + "\"");
  static const json kNoArguments = json::object();
  auto args_it = params.find("arguments");
  const json& args = args_it == params.end() || args_it->is_null() ? kNoArguments : *args_it;

  const std::string key = id->dump();
  base::WithCancelResult call = base::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(conn.mu_);
    if (conn.calls_.count(key) != 0) {
      return ErrorReply(id, kInvalidRequest, "Invalid Request: a call with this id is already running");
    }
    conn.calls_.emplace(key, Connection::Call{call.cancel});
  }
  ToolResult result = tools_.Call(call.ctx, name, args);
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(conn.mu_);
    auto it = conn.calls_.find(key);
    cancelled = it->second.cancelled_by_client;
    conn.calls_.erase(it);
  }
  call.cancel();
  if (cancelled) return std::nullopt;
  return ResultReply(*id, CallResult(result));
}

}  // namespace tarnwick::mcp
