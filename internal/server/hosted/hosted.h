// The hosted account: the bearer-token source for the hosted services, the
// account routes (status, details, device-code sign-in streamed as events,
// sign-out), the gateway routes and the reverse proxies that carry the web
// page's calls to the hosted agent service and to Corvane with the user's
// access token added. The page itself never sees the token.
//
// Thread safety: every function may be called from any request thread.
// Credentials are read and written only through the credential store of
// internal/config (its process-wide lock and lock file); the account
// status's stale window lives under the server's lock; each proxy is built
// once per server; one sign-in runs at a time per server.
#ifndef TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_H_
#define TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/server/http/http.h"
#include "internal/server/http/respond.h"

namespace tarnwick::server {

class Server;

// ---- addresses of the hosted services ----

// "agent service URL not configured: ..." (no address anywhere).
extern const base::Status kErrAgentServiceURLNotConfigured;
// "corvane service URL is invalid: must include scheme and host (...)".
extern const base::Status kErrCorvaneServiceURLInvalid;

// TARNWICK_AGENT_SERVICE_URL, else the configured agent_service_url, else
// the address built in; kErrAgentServiceURLNotConfigured when all are empty.
// Taken as written (no trailing "/" removed).
base::Result<std::string> AgentServiceURL(const config::Config& cfg);
// TARNWICK_CORVANE_URL, else the configured corvane_url, with trailing "/"
// removed; else the hosted service's built-in address. Never fails.
std::string CorvaneServiceURL(const config::Config& cfg);

// ---- coded errors ----

// WriteErrorCode is in respond.h.
// 401 not_authenticated or session_expired for a missing or ended sign-in,
// else 503 auth_unavailable; the message is the error's whole text.
void WriteAuthError(ResponseWriter& w, const base::Status& err);

// ---- tokens ----

// The access token for requests to the hosted services, for background work
// (the run runtime's cloud runner, cloud sync). The OAuth client id it
// refreshes with is found once per provider: the configured one, else the
// stored token's client_id claim, else the hosted service's /auth/cli/config
// (10 s of its own); when that lookup fails refresh stays off for the
// provider's life and the stored token is handed out as it is.
class AuthTokenProvider {
 public:
  explicit AuthTokenProvider(Server* server) : server_(server) {}

  // The current access token, refreshed when it is within 30 s of its end.
  // Errors of the credential store come back unchanged (is-tests for
  // not-authenticated and session-expired work on them).
  base::Result<std::string> Token(const base::Context& ctx);
  // After the hosted service refused the token: marks it expired unless it
  // was issued less than 30 s ago. Failures are logged, never returned.
  void Invalidate(const base::Context& ctx);

 private:
  void resolveClientID();

  Server* server_;
  std::once_flag client_id_once_;
  std::string client_id_;  // written once under client_id_once_
};

// "app_auth_token_failed" {phase, category} through the server's telemetry
// recorder, when it has one.
void CaptureAuthFailure(Server& s, std::string_view phase, const base::Status& err);

// ---- routes (registered by Server::routes) ----

void handleAccountStatus(Server& s, ResponseWriter& w, const Request& r);
void handleAccountInfo(Server& s, ResponseWriter& w, const Request& r);
void handleAccountLogin(Server& s, ResponseWriter& w, const Request& r);
void handleAccountLogout(Server& s, ResponseWriter& w, const Request& r);
void handleGatewayStatus(Server& s, ResponseWriter& w, const Request& r);
void handleGatewayConnect(Server& s, ResponseWriter& w, const Request& r);
void handleGatewayDisconnect(Server& s, ResponseWriter& w, const Request& r);
void handleAgentProxy(Server& s, ResponseWriter& w, const Request& r);
void handleCorvaneProxy(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_H_
