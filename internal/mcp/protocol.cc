#include "internal/mcp/protocol.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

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

// A number literal too large for a double, and where its value stood: the
// keys and array indexes from the message's top.
struct TooLargeNumber {
  struct Step {
    std::string key;  // in an object
    size_t index = 0;
    bool in_array = false;
  };
  std::vector<Step> path;
  std::string literal;
};

// A message as read: `value` is discarded when the text is not JSON.
struct ParsedMessage {
  json value;
  std::vector<TooLargeNumber> too_large;
};

// Whether `s` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Whether a JSON number literal lies beyond the range of a double, as the
// JSON reader judges it (strtod with the locale's decimal point: it refuses
// the whole text for such a number). A number too small for one reads as
// zero or a subnormal, and is read as such.
bool OverflowsDouble(std::string_view literal) {
  if (!IsJsonNumber(literal)) return false;
  std::string text(literal);
  const char point = *std::localeconv()->decimal_point;
  std::replace(text.begin(), text.end(), '.', point);
  return !std::isfinite(std::strtod(text.c_str(), nullptr));
}

// `text` with every number literal too large for a double (1e309, an
// integer of 400 digits) put as the largest double of its sign, and in
// `found` what each was and where it stood. A message that is no JSON
// otherwise comes back with whatever was replaced, for the reader to refuse.
std::string ReplaceTooLargeNumbers(std::string_view text, std::vector<TooLargeNumber>* found) {
  struct Frame {
    bool object = false;
    bool want_key = false;  // an object's next string is a key
    std::string key;        // an object's current key
    size_t index = 0;       // an array's current index
  };
  std::vector<Frame> frames;
  std::string out;
  size_t copied = 0;  // text before this is in `out`
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      if (!frames.empty() && frames.back().object && frames.back().want_key) {
        json key = ParseJson(text.substr(i, end - i));
        frames.back().key = key.is_string() ? key.get<std::string>() : std::string(text.substr(i, end - i));
        frames.back().want_key = false;
      }
      i = end;
    } else if (c == '{' || c == '[') {
      Frame& f = frames.emplace_back();
      f.object = c == '{';
      f.want_key = f.object;
      ++i;
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
      ++i;
    } else if (c == ',') {
      if (!frames.empty()) {
        if (frames.back().object) {
          frames.back().want_key = true;
        } else {
          ++frames.back().index;
        }
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr && text[end] != '\0') {
        ++end;
      }
      const std::string_view literal = text.substr(i, end - i);
      if (OverflowsDouble(literal)) {
        TooLargeNumber& n = found->emplace_back();
        n.literal = std::string(literal);
        for (const Frame& f : frames) n.path.push_back({f.key, f.index, !f.object});
        out.append(text.substr(copied, i - copied));
        out.append(c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
        copied = end;
      }
      i = end;
    } else {
      ++i;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// Reads a message. A number too large for a double would make the JSON
// reader refuse the whole text, and so the request's id and every other
// argument with it; it is read as the largest double of its sign instead
// and noted, so that the call it belongs to can say which argument it was.
ParsedMessage ParseMessage(std::string_view text) {
  ParsedMessage m;
  m.value = ParseJson(text);
  if (!m.value.is_discarded()) return m;
  const std::string replaced = ReplaceTooLargeNumbers(text, &m.too_large);
  if (m.too_large.empty()) return m;
  m.value = ParseJson(replaced);
  if (m.value.is_discarded()) m.too_large.clear();
  return m;
}

// The numbers too large for a double among a call's arguments, by their
// path as the argument check names it ("cursor", "filter.ids[2]").
NumberTexts TooLargeArguments(const std::vector<TooLargeNumber>& too_large) {
  NumberTexts out;
  for (const TooLargeNumber& n : too_large) {
    auto is_key = [&](size_t k, std::string_view key) { return !n.path[k].in_array && n.path[k].key == key; };
    if (n.path.size() < 3 || !is_key(0, "params") || !is_key(1, "arguments") || n.path[2].in_array) continue;
    std::string path = n.path[2].key;
    for (size_t k = 3; k < n.path.size(); ++k) {
      const TooLargeNumber::Step& step = n.path[k];
      path += step.in_array ? "[" + std::to_string(step.index) + "]" : "." + step.key;
    }
    out.emplace(std::move(path), n.literal);
  }
  return out;
}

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
  json m = ParseMessage(message).value;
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
  ParsedMessage parsed = ParseMessage(message);
  const json& m = parsed.value;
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
  const NumberTexts too_large = TooLargeArguments(parsed.too_large);
  ToolResult result = tools_.Call(call.ctx, name, args, &too_large);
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
