// The token provider, the coded error writers and the account routes.
#include <cctype>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/config/auth.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/hosted/hosted_state.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/server.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::server {

namespace {

using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

// Bounds the fetch of the client id, which runs on a context of its own and has no request
// deadline to end it.
constexpr std::chrono::seconds kClientIDLookupLimit{10};
// A token younger than this survives Invalidate: it may have been refreshed after the refused
// request was sent.
constexpr std::chrono::seconds kInvalidateAge{30};
// Keeps the status route from hanging on a slow refresh; running out of time is then handled like
// other transient failures.
constexpr std::chrono::seconds kStatusRefreshLimit{8};

// The name in who goes to the log only. Status and header are sent before the encoding result is
// looked at, so an encoding failure leaves the status with an empty body.
void WriteCodedBody(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                    std::string_view who) {
  base::JsonWriter j;
  j.BeginObject().KV("error", message).KV("code", code).EndObject();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!j.status().ok()) {
    base::Logf("{}: encoding response: {}", who, j.status().message());
    return;
  }
  w.Write(j.str());
  w.Write("\n");
}

// Both the stale window and the sign-in deadline take their time from here, so a clock supplied in
// the options moves them together.
Clock::time_point Now(const Server& s) {
  return s.options().steady_now ? s.options().steady_now() : Clock::now();
}

// The hosted service's base address, as the account routes use it.
Result<std::string> BaseURL(Server& s) {
  // Held while the account's settings are read; the result is a copy, so callers make their
  // network calls without the lock.
  std::shared_lock lock(s.mu());
  return config::HostedServiceURL(s.account());
}

// The time since `since`, rounded to whole seconds, as Go prints a duration.
std::string WholeSeconds(Clock::duration d) {
  const int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Adding 500 ms rounds to the nearest second: 3,599,600 ms becomes 3600 s and prints as
  // "1h0m0s", while 400 ms prints as "0s". Minutes are printed after hours even when they are
  // zero.
  int64_t secs = (total + 500) / 1000;
  if (secs == 0) return "0s";
  std::string out;
  const int64_t h = secs / 3600, m = (secs % 3600) / 60, sec = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

// The result of counting a failure: whether the window has run out, and when it began, which the
// log line needs.
struct StaleVerdict {
  bool tripped = false;
  Clock::time_point since;
};

// One more transient failure of the status route.
StaleVerdict recordStale(Server& s) {
  // Exclusive, because the window is read, judged and written in one step and status requests may
  // run at once.
  std::unique_lock lock(s.mu());
  HostedState& h = s.hosted();
  const Clock::time_point now = Now(s);
  if (!h.stale_since.has_value()) {
    h.stale_since = now;
  } else if (h.last_stale_at.has_value() && s.options().stale_gap_reset.count() > 0 &&
             now - *h.last_stale_at > s.options().stale_gap_reset) {
    // After a long enough silence the earlier failures no longer count, and the window begins
    // again with this one. A gap setting of zero turns this off.
    h.stale_since = now;
  }
  // Must follow the gap test above, which needs the time of the previous failure; set earlier, the
  // gap would come out as zero.
  h.last_stale_at = now;
  StaleVerdict v;
  v.since = *h.stale_since;
  // With a gap reset of 5 minutes and an expiry of 15, failures at minutes 0, 4, 8, 12 and 16 trip
  // at 16. Failures at 0 and 6 do not add up, as the second restarts the window. An expiry of zero
  // means it never trips.
  v.tripped =
      s.options().stale_expiry_after.count() > 0 && now - *h.stale_since > s.options().stale_expiry_after;
  return v;
}

// Called once the session's state is settled, by a good token, a definite refusal or a tripped
// window, so that later failures are measured from a new start.
void resetStaleSince(Server& s) {
  std::unique_lock lock(s.mu());
  s.hosted().stale_since.reset();
  s.hosted().last_stale_at.reset();
}

// A null c stands for no usable sign-in and drops the personal fields. Empty fields are left out
// too, but logged_in, gateway_active and session_status are written in each case.
void WriteStatus(ResponseWriter& w, bool logged_in, const config::AuthCredentials* c,
                 std::string_view state) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("logged_in", logged_in);
    if (c != nullptr) {
      if (!c->user_email.empty()) j.KV("email", c->user_email);
      if (!c->user_id.empty()) j.KV("user_id", c->user_id);
      if (!c->org_id.empty()) j.KV("org_id", c->org_id);
    }
    j.KV("gateway_active", c != nullptr && !c->gateway_key.empty());
    if (c != nullptr && !c->gateway_url.empty()) j.KV("gateway_url", c->gateway_url);
    j.KV("session_status", state);
    if (c != nullptr) {
      if (!c->role.empty()) j.KV("role", c->role);
      if (!c->permissions.empty()) {
        j.Key("permissions").BeginArray();
        for (const std::string& p : c->permissions) j.String(p);
        j.EndArray();
      }
    }
    j.EndObject();
  });
}

// Whether the address may be shown to the user as where to sign in.
bool IsHTTPS(std::string_view uri) {
  if (uri.size() < 8) return false;
  std::string scheme(uri.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://" && uri.size() > 8;
}

}  // namespace

// ---- error writers ----

void WriteErrorCode(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteCodedBody(w, status, code, message, "writeErrorCode");
}

void WriteAuthError(ResponseWriter& w, const Status& err) {
  if (err.Is(config::kErrNotAuthenticated)) {
    WriteCodedBody(w, 401, "not_authenticated", err.message(), "writeAuthError");
  } else if (err.Is(config::kErrSessionExpired)) {
    WriteCodedBody(w, 401, "session_expired", err.message(), "writeAuthError");
  } else {
    WriteCodedBody(w, 503, "auth_unavailable", err.message(), "writeAuthError");
  }
}

// ---- tokens ----

void CaptureAuthFailure(Server& s, std::string_view phase, const Status& err) {
  telemetry::Recorder* rec = s.telemetry();
  if (rec == nullptr) return;
  // Telemetry gets one of four fixed words and never the error text, which stays in the logs and
  // replies. Timeouts and cancellations count as transient.
  std::string category = "unknown";
  if (err.Is(config::kErrNotAuthenticated)) {
    category = "not_authenticated";
  } else if (err.Is(config::kErrSessionExpired)) {
    category = "session_expired";
  } else if (err.IsDeadlineExceeded() || err.IsCancelled()) {
    category = "transient";
  }
  telemetry::Event e;
  e.name = "app_auth_token_failed";
  e.properties["phase"] = std::string(phase);
  e.properties["category"] = category;
  (void)rec->Capture(e);
}

Result<config::AuthCredentials> Server::EnsureValidAuthWithClientID(const base::Context& ctx,
                                                                    std::string_view client_id) {
  std::chrono::nanoseconds limit;
  std::string refresh_url;
  {
    // The settings are copied and the lock released before the token is checked, since a refresh
    // can take as long as the network does.
    std::shared_lock lock(mu_);
    limit = opts_.write_timeout;
    refresh_url = opts_.refresh_token_url;
  }
  // A deadline of max means the caller set none, so the write timeout is applied. A caller's own
  // deadline is kept as it is, even a longer one, and a write timeout of zero adds no limit.
  if (ctx.Deadline() == base::Context::Clock::time_point::max() && limit.count() > 0) {
    base::WithCancelResult bounded = base::WithTimeout(ctx, limit);
    Result<config::AuthCredentials> creds =
        config::EnsureValidToken(bounded.ctx, opts_.account.get(), client_id, refresh_url);
    bounded.cancel();
    return creds;
  }
  return config::EnsureValidToken(ctx, opts_.account.get(), client_id, refresh_url);
}

// Takes the client id from the settings, else from the stored token's claims, and passes an empty
// one on if neither has it. Unlike AuthTokenProvider it never asks the hosted service for it.
Result<config::AuthCredentials> Server::EnsureValidAuth(const base::Context& ctx) {
  std::string client_id;
  {
    std::shared_lock lock(mu_);
    client_id = opts_.account->workos_client_id;
  }
  if (client_id.empty()) {
    Result<config::JWTClaims> claims = config::DecodeJWTClaims(config::SnapshotAuth(account()).access_token);
    if (claims.ok()) client_id = claims->client_id;
  }
  return EnsureValidAuthWithClientID(ctx, client_id);
}

// The provider keeps a plain pointer to the server, so it must not be used after the server is
// gone.
std::shared_ptr<AuthTokenProvider> Server::NewAuthTokenProvider() {
  return std::make_shared<AuthTokenProvider>(this);
}

void AuthTokenProvider::resolveClientID() {
  std::string configured;
  // A placeholder, replaced under the lock below. The address is needed only if neither the
  // settings nor the stored token name a client id.
  Result<std::string> base_url = base::Errorf("unset");
  {
    std::shared_lock lock(server_->mu());
    configured = server_->account().workos_client_id;
    base_url = config::HostedServiceURL(server_->account());
  }
  if (!configured.empty()) {
    client_id_ = configured;
    return;
  }
  Result<config::JWTClaims> claims =
      config::DecodeJWTClaims(config::SnapshotAuth(server_->account()).access_token);
  if (claims.ok() && !claims->client_id.empty()) {
    client_id_ = claims->client_id;
    return;
  }
  Status failure;
  if (base_url.ok()) {
    // Built on the background context, not on that of the Token call that happened to come first.
    // The lookup runs once, so one cancelled request would otherwise turn refresh off for all
    // later callers.
    base::WithCancelResult limit = base::WithTimeout(base::Context::Background(), kClientIDLookupLimit);
    Result<config::CLIConfig> cli = config::FetchCLIConfig(limit.ctx, *base_url);
    limit.cancel();
    if (cli.ok()) {
      client_id_ = cli->client_id;
      return;
    }
    failure = cli.status();
  } else {
    failure = base_url.status();
  }
  CaptureAuthFailure(*server_, "client_id", failure);
  base::Logf("auth token provider: client ID lookup failed: {} (token refresh disabled)", failure.message());
}

Result<std::string> AuthTokenProvider::Token(const base::Context& ctx) {
  if (server_ == nullptr) return base::Errorf("auth token provider: server required");
  // Callers that arrive during the first lookup wait here until it ends, and then all see the same
  // client id.
  std::call_once(client_id_once_, [this] { resolveClientID(); });
  // No refresh can be made without a client id. The stored token is returned with no check of its
  // age, and it is an empty string, not an error, when nobody is signed in.
  if (client_id_.empty()) return config::SnapshotAuth(server_->account()).access_token;
  Result<config::AuthCredentials> creds = server_->EnsureValidAuthWithClientID(ctx, client_id_);
  if (!creds.ok()) {
    CaptureAuthFailure(*server_, "token", creds.status());
    return creds.status();
  }
  return creds->access_token;
}

void AuthTokenProvider::Invalidate(const base::Context&) {
  if (server_ == nullptr) return;
  // The age limit matters when several requests fail together: one may already have brought a new
  // token, which a late refusal of the old one must not expire. Whether anything changed makes no
  // difference here.
  Result<bool> changed = config::InvalidateAccessTokenIfOlderThan(&server_->account(), kInvalidateAge);
  if (!changed.ok()) {
    CaptureAuthFailure(*server_, "invalidate", changed.status());
    base::Logf("auth token provider: invalidate token: {}", changed.status().message());
  }
}

// ---- account routes ----

void handleAccountStatus(Server& s, ResponseWriter& w, const Request& r) {
  // This copy answers the signed-out case without any network call, and serves again at the end as
  // the account shown while the session is stale.
  const config::AuthCredentials snap = config::SnapshotAuth(s.account());
  if (snap.access_token.empty()) {
    WriteStatus(w, false, nullptr, "none");
    return;
  }
  // As this context has a deadline, the write timeout used for callers without one does not come
  // into play.
  base::WithCancelResult bounded = base::WithTimeout(r.context(), kStatusRefreshLimit);
  Result<config::AuthCredentials> creds = s.EnsureValidAuth(bounded.ctx);
  bounded.cancel();
  if (creds.ok()) {
    resetStaleSince(s);
    WriteStatus(w, true, &*creds, "active");
    return;
  }
  const Status& err = creds.status();
  // These two errors are definite, so the session is reported as expired at once. Anything else
  // might pass, and goes through the stale window below.
  if (err.Is(config::kErrSessionExpired) || err.Is(config::kErrNotAuthenticated)) {
    resetStaleSince(s);
    WriteStatus(w, false, nullptr, "expired");
    return;
  }
  StaleVerdict v = recordStale(s);
  if (v.tripped) {
    base::Logf("account status: stale-bound exceeded ({} since first stale), reporting expired: {}",
               WholeSeconds(Now(s) - v.since), err.message());
    // A failure to clear is only logged; the page is told the session expired either way.
    if (Status cleared = config::ClearCredentials(&s.account()); !cleared.ok()) {
      base::Logf("account status: clearing creds on stale-bound trip: {}", cleared.message());
    }
    // The next sign-in must not inherit the old window, or its first transient failure could trip
    // at once.
    resetStaleSince(s);
    WriteStatus(w, false, nullptr, "expired");
    return;
  }
  base::Logf("account status: transient refresh error, reporting stale: {}", err.message());
  // Still reported as logged in, with the details stored before the failed refresh, so a short
  // outage does not sign the user out on the page.
  WriteStatus(w, true, &snap, "stale");
}

void handleAccountInfo(Server& s, ResponseWriter& w, const Request& r) {
  Result<config::AuthCredentials> creds = s.EnsureValidAuth(r.context());
  if (!creds.ok()) {
    WriteAuthError(w, creds.status());
    return;
  }
  Result<std::string> base_url = BaseURL(s);
  if (!base_url.ok()) {
    WriteErrorCode(w, 503, "corvane_url_unavailable", base_url.status().message());
    return;
  }
  Result<config::AccountInfoResponse> info =
      config::FetchAccountInfo(r.context(), *base_url, creds->access_token);
  if (!info.ok()) {
    // The cause goes to the log; the page gets a fixed message.
    base::Logf("account info: {}", info.status().message());
    WriteError(w, 502, "could not fetch account info from corvane");
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject()
        .KV("org_name", info->org_name)
        .KV("plan_name", info->plan_name)
        .KV("billing_portal_url", info->billing_portal_url)
        .KV("seat_count", info->seat_count)
        .KV("seat_limit", info->seat_limit)
        .EndObject();
  });
}

namespace {

// The device-code sign-in once its event stream is open. Every way out
// returns; the caller clears the sign-in flag.
void RunLogin(Server& s, SSEStream& stream, const Request& r) {
  // Once the stream is open, failures are reported as an "error" event instead of an HTTP status.
  // The description is sent only when a pointer to one is given.
  auto fail = [&](std::string_view message, const std::string* description = nullptr) {
    stream.SendJSON("error", [&](base::JsonWriter& j) {
      j.BeginObject().KV("message", message);
      if (description != nullptr) j.KV("description", *description);
      j.EndObject();
    });
  };
  std::string client_id;
  Result<std::string> base_url = base::Errorf("unset");
  std::string device_url, token_url;
  {
    // Everything needed from the settings is copied here, so the lock is not held through the
    // minutes a user may take to approve.
    std::shared_lock lock(s.mu());
    client_id = config::ResolveClientID(s.account());
    base_url = config::HostedServiceURL(s.account());
    device_url = s.options().device_auth_url;
    token_url = s.options().token_exchange_url;
  }
  if (!base_url.ok()) return fail(base_url.status().message());
  // Each address set in the options is kept, and only a missing one is filled in. The identity
  // provider is looked up only in that case, so its failure cannot stop a sign-in that has both.
  if (device_url.empty() || token_url.empty()) {
    // The configured identity provider's standard endpoints.
    Result<std::string> idp = base::Errorf("unset");
    {
      std::shared_lock lock(s.mu());
      idp = config::IdentityProviderURL(s.account());
    }
    if (!idp.ok()) return fail(idp.status().message());
    if (device_url.empty()) device_url = *idp + std::string(config::kDeviceAuthorizationPath);
    if (token_url.empty()) token_url = *idp + std::string(config::kAuthenticatePath);
  }
  if (client_id.empty()) {
    Result<config::CLIConfig> cli = config::FetchCLIConfig(r.context(), *base_url);
    if (!cli.ok()) return fail("could not fetch auth config from corvane");
    client_id = cli->client_id;
  }
  // Also catches a hosted service that answered without a client id.
  if (client_id.empty()) return fail("WorkOS client ID not available");

  Result<config::DeviceCodeResponse> device = config::RequestDeviceCode(r.context(), client_id, device_url);
  if (!device.ok()) return fail("failed to request device code: " + device.status().message());
  // The page opens this address for the user: only over TLS.
  if (!IsHTTPS(device->verification_uri_complete)) {
    return fail("identity provider sent a verification address without https");
  }
  stream.SendJSON("device_code", [&](base::JsonWriter& j) {
    j.BeginObject()
        .KV("verification_uri_complete", device->verification_uri_complete)
        .KV("user_code", device->user_code)
        .KV("expires_in", device->expires_in)
        .EndObject();
  });

  // The deadline is tested before each wait, not after it. With expires_in 12 and an interval of
  // 5, polls fall at about 5, 10 and 15 seconds, and the test after the third ends the loop.
  const Clock::time_point deadline = Now(s) + std::chrono::seconds(device->expires_in);
  std::chrono::seconds interval(device->interval);
  for (;;) {
    if (Now(s) > deadline) return fail("device code expired");
    // WaitFor returns true when the context ended, hence the negation; login_wait returns true
    // when the wait ran its course.
    const bool waited = s.options().login_wait ? s.options().login_wait(r.context(), interval)
                                               : !r.context().WaitFor(interval);
    if (!waited || r.context().Done()) return;  // the page went away
    Result<config::DevicePoll> poll =
        config::exchangeDeviceCode(r.context(), client_id, device->device_code, token_url);
    if (!poll.ok()) {
      // A request that was cut off by the page leaving is not reported, as nobody is listening.
      if (r.context().Done()) return;
      return fail("token exchange failed: " + poll.status().message());
    }
    if (!poll->has_token) {
      const std::string& code = poll->error.error;
      if (code == "authorization_pending") {
        stream.SendJSON("polling",
                        [](base::JsonWriter& j) { j.BeginObject().KV("status", "waiting").EndObject(); });
        continue;
      }
      if (code == "slow_down") {
        // The longer interval holds for the rest of the sign-in and grows with each such answer:
        // 5, 10, 15 seconds.
        interval += std::chrono::seconds(5);
        continue;
      }
      if (code == "access_denied") return fail("access denied by user", &poll->error.description);
      if (code == "expired_token") return fail("device code expired");
      // Any other code is final and is passed to the page as it came.
      return fail(code, &poll->error.description);
    }
    config::AuthCredentials creds = config::CredentialsFromToken(poll->token);
    // The gateway key is an extra. Without it the sign-in still succeeds, and "done" reports
    // gateway_active as false.
    Result<config::ExchangeResponse> exchange =
        config::ExchangeToken(r.context(), *base_url, creds.access_token);
    if (!exchange.ok()) {
      base::Logf("account login: gateway key provisioning failed: {}", exchange.status().message());
    } else {
      creds.gateway_key = exchange->gateway_key;
      creds.gateway_url = exchange->gateway_url;
      // The exchange's address replaces the one from the token only when it is given.
      if (!exchange->email.empty()) creds.user_email = exchange->email;
    }
    // Saved before "done" is sent, so a page that asks for the account status on that event finds
    // the credentials in place.
    if (Status saved = config::SaveCredentials(&s.account(), creds); !saved.ok()) {
      return fail("failed to save credentials: " + saved.message());
    }
    stream.SendJSON("done", [&](base::JsonWriter& j) {
      j.BeginObject()
          .KV("email", creds.user_email)
          .KV("user_id", creds.user_id)
          .KV("org_id", creds.org_id)
          .KV("gateway_active", !creds.gateway_key.empty())
          .KV("role", creds.role)
          .Key("permissions");
      // An empty list is sent as null here, while the status route leaves the key out.
      if (creds.permissions.empty()) {
        j.Null();
      } else {
        j.BeginArray();
        for (const std::string& p : creds.permissions) j.String(p);
        j.EndArray();
      }
      j.EndObject();
    });
    return;
  }
}

}  // namespace

void handleAccountLogin(Server& s, ResponseWriter& w, const Request& r) {
  bool expected = false;
  // Test and set in one atomic step, so of two simultaneous requests just one goes on and the
  // other gets 409.
  if (!s.hosted().login_in_progress.compare_exchange_strong(expected, true)) {
    WriteError(w, 409, "login already in progress");
    return;
  }
  // Clears the flag on each way out from here, the early return included. It is declared before
  // the stream and so destroyed after it, which means a new sign-in cannot begin while the old
  // stream still exists.
  struct Clear {
    std::atomic<bool>* flag;
    ~Clear() { flag->store(false); }
  } clear{&s.hosted().login_in_progress};
  Result<SSEStream> stream = SSEStream::New(w);
  if (!stream.ok()) {
    WriteError(w, 500, "streaming not supported");
    return;
  }
  RunLogin(s, *stream, r);
}

void handleAccountLogout(Server& s, ResponseWriter& w, const Request& r) {
  // Taken before anything is cleared, because revoking needs the gateway key and the email.
  const config::AuthCredentials snap = config::SnapshotAuth(s.account());
  Result<std::string> base_url = BaseURL(s);
  if (snap.access_token.empty()) {
    WriteJSON(w, 200,
              [](base::JsonWriter& j) { j.BeginObject().KV("already_logged_out", true).EndObject(); });
    return;
  }
  if (!snap.gateway_key.empty()) {
    // Revoking is best effort: a failure, or a missing base address, is logged and the local
    // sign-out goes on. Otherwise an unreachable service would keep the user signed in.
    Status revoked = base_url.ok()
                         ? config::RevokeKey(r.context(), *base_url, snap.gateway_key, snap.user_email)
                         : base_url.status();
    if (!revoked.ok()) base::Logf("account logout: could not revoke gateway key: {}", revoked.message());
  }
  // Of the steps here, only this one can turn the reply into an error, since the credentials would
  // still be stored.
  if (Status cleared = config::ClearCredentials(&s.account()); !cleared.ok()) {
    WriteError(w, 500, "failed to clear credentials: " + cleared.message());
    return;
  }
  WriteJSON(w, 200, [](base::JsonWriter& j) { j.BeginObject().KV("success", true).EndObject(); });
}

}  // namespace tarnwick::server
