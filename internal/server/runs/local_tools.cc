/*
 * Runs one named tool from the server's registry for the page and returns what it produced. The
 * body is decoded strictly into a name and optional arguments, the name is looked up, and the
 * handler runs under the request's context. Problems with the request itself answer 400, or are
 * refused for size before decoding. Once the name is looked up the status is 200, and a tool's
 * failure or an unknown name travels in the "error" field.
 */
#include "internal/server/runs/local_tools.h"

#include <nlohmann/json.hpp>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/localtools/localtools.h"
#include "internal/server/http/respond.h"
#include "internal/server/runs/task_routes.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

using ToolJson = nlohmann::json;

// Supplies the type word for the decoder's messages: args sent as [1] is reported as "array".
const char* JsonKindName(const ToolJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

struct ExecuteRequest {
  std::string tool_name;
  ToolJson args;  // null when absent or null
};

// The body as exactly {tool_name, args}, with the decoder's messages.
base::Result<ExecuteRequest> DecodeExecuteRequest(const std::string& body) {
  // Checked before parsing, so that a blank body gets its own message rather than the one for
  // invalid JSON.
  if (base::TrimSpace(body).empty()) return base::Status::Error("EOF");
  ToolJson j = ToolJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Status::Error("invalid character in JSON body");
  ExecuteRequest req;
  // A bare null counts as an empty request; the handler then refuses it for its missing tool_name.
  if (j.is_null()) return req;
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type server.localToolsExecuteRequest",
                        JsonKindName(j));
  }
  // The parsed object is sorted by key, so with several faults the first key in that order is
  // reported: {"tool_name":7,"extra":1} complains about "extra". A repeated key has already been
  // reduced to its last value.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const ToolJson& v = it.value();
    if (it.key() == "tool_name") {
      // A null name leaves the string empty, the same as leaving the field out.
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return base::Errorf(
            "json: cannot unmarshal {} into Go struct field localToolsExecuteRequest.tool_name of type "
            "string",
            JsonKindName(v));
      }
      req.tool_name = v.get<std::string>();
    } else if (it.key() == "args") {
      if (v.is_null()) {
        req.args = nullptr;
        continue;
      }
      if (!v.is_object()) {
        return base::Errorf(
            "json: cannot unmarshal {} into Go struct field localToolsExecuteRequest.args of type "
            "map[string]interface {{}}",
            JsonKindName(v));
      }
      req.args = v;
    } else {
      return base::Errorf("json: unknown field {}", base::Quote(it.key()));
    }
  }
  return req;
}

}  // namespace

void handleLocalToolExecute(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseLargeBody(w, r, kMaxTaskRouteBody)) return;
  const std::string call_id = r.PathValue("call_id");
  if (call_id.empty()) return WriteError(w, 400, "call_id required");
  auto req = DecodeExecuteRequest(r.body());
  if (!req.ok()) return WriteError(w, 400, "bad request: " + req.status().message());
  if (req->tool_name.empty()) return WriteError(w, 400, "tool_name required");
  const localtools::ToolHandler* handler = localtools::Lookup(s.local_tools().get(), req->tool_name);
  localtools::ToolResult result;
  if (handler != nullptr) {
    result = (*handler)(r.context(), req->args);
  } else {
    base::Logf("local-tools: unknown tool {} (call_id={}) \u2014 manifest/registry drift",
               base::Quote(req->tool_name), call_id);
    // Takes the same path as a tool's own error, so the page gets a 200 with a result it can read.
    result.error = "unknown tool: " + req->tool_name;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    // Empty fields are left out. A tool that returns neither gives {}, and one that returns
    // partial content with an error gives both.
    if (!result.content.empty()) j.KV("content", result.content);
    if (!result.error.empty()) j.KV("error", result.error);
    j.EndObject();
  });
}

}  // namespace tarnwick::server
