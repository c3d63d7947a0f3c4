// The gateway routes: which coding agents point at the hosted model gateway,
// and switching that on or off per agent.
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/config/auth.h"
#include "internal/config/gateway.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

// Reports which coding agents use the hosted gateway and switches single agents to it or away from
// it. Connect and disconnect both decode the agent, change its settings, then answer with the same
// body as the status route, read afresh after the change. Connect also needs a stored access token
// and gateway key. Each settings call goes to the hook in the server's options if one is set,
// otherwise to the config function.
std::vector<config::AgentStatus> Statuses(Server& s) {
  return s.options().gateway_statuses ? s.options().gateway_statuses() : config::Statuses();
}

// Shows whether a gateway key is stored but not the key itself. Empty optional fields are left
// out, and an agent whose settings fail to read carries its error in its own row while the reply
// stays 200.
void WriteGatewayStatus(Server& s, ResponseWriter& w) {
  const config::AuthCredentials creds = config::SnapshotAuth(s.account());
  const std::vector<config::AgentStatus> agents = Statuses(s);
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("gateway_active", !creds.gateway_key.empty());
    if (!creds.gateway_url.empty()) j.KV("gateway_url", creds.gateway_url);
    j.Key("agents").BeginArray();
    for (const config::AgentStatus& a : agents) {
      j.BeginObject().KV("id", a.id).KV("name", a.name);
      if (!a.description.empty()) j.KV("description", a.description);
      j.KV("applied", a.applied);
      if (!a.err.ok()) j.KV("error", a.err.message());
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

// The request's one key "agent"; false (and answered 400) otherwise.
bool decodeGatewayAgent(ResponseWriter& w, const Request& r, std::string* agent) {
  // Without exceptions, malformed or empty input yields a discarded value, neither object nor
  // null, and so ends in the 400 below.
  nlohmann::json doc = nlohmann::json::parse(r.body(), nullptr, /*allow_exceptions=*/false);
  // "null" decodes to a request without agent.
  bool ok = doc.is_object() || (doc.is_null() && !r.body().empty());
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Null passes here and counts as absent: {"agent":null} gets "agent is required",
      // {"agent":5} gets "invalid request body".
      if (it.key() != "agent" || !(it->is_string() || it->is_null())) ok = false;
    }
  }
  if (!ok) {
    WriteError(w, 400, "invalid request body");
    return false;
  }
  agent->clear();
  if (doc.is_object()) {
    auto it = doc.find("agent");
    if (it != doc.end() && it->is_string()) *agent = it->get<std::string>();
  }
  if (agent->empty()) {
    WriteError(w, 400, "agent is required");
    return false;
  }
  return true;
}

}  // namespace

void handleGatewayStatus(Server& s, ResponseWriter& w, const Request&) { WriteGatewayStatus(s, w); }

void handleGatewayConnect(Server& s, ResponseWriter& w, const Request& r) {
  std::string agent;
  if (!decodeGatewayAgent(w, r, &agent)) return;
  const config::AuthCredentials creds = config::SnapshotAuth(s.account());
  // Checked before the key, so a signed-out user gets 401 and not the 409 about a missing key.
  if (creds.access_token.empty()) {
    WriteError(w, 401, "not logged in");
    return;
  }
  if (creds.gateway_key.empty()) {
    WriteError(w, 409, "no gateway key provisioned \u2014 try logging in again");
    return;
  }
  base::Status st = s.options().gateway_apply
                        ? s.options().gateway_apply(agent, creds.gateway_url, creds.gateway_key)
                        : config::ApplyFor(agent, creds.gateway_url, creds.gateway_key);
  if (!st.ok()) {
    // An invalid argument, such as an unknown agent, is the caller's mistake and is not logged;
    // other failures are logged and answered 500.
    if (st.IsInvalidArgument()) {
      WriteError(w, 400, st.message());
      return;
    }
    base::Logf("gateway connect {}: {}", agent, st.message());
    WriteError(w, 500, "could not apply gateway config: " + st.message());
    return;
  }
  WriteGatewayStatus(s, w);
}

// Looks at no credentials, so an agent can still be switched back after sign-out.
void handleGatewayDisconnect(Server& s, ResponseWriter& w, const Request& r) {
  std::string agent;
  if (!decodeGatewayAgent(w, r, &agent)) return;
  base::Status st = s.options().gateway_clear ? s.options().gateway_clear(agent) : config::ClearFor(agent);
  if (!st.ok()) {
    if (st.IsInvalidArgument()) {
      WriteError(w, 400, st.message());
      return;
    }
    base::Logf("gateway disconnect {}: {}", agent, st.message());
    WriteError(w, 500, "could not clear gateway config: " + st.message());
    return;
  }
  WriteGatewayStatus(s, w);
}

}  // namespace tarnwick::server
