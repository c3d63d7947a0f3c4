// Sign-in to the hosted service Corvane through the identity provider WorkOS
// (the OAuth 2.0 device authorization grant and the refresh grant), the
// hosted service's five command-line endpoints under /auth/cli/, and the
// credential store that several processes share.
//
// Wire calls hold no state and may run on any thread at once. Each is one
// request bounded by the caller's context and by kAuthRequestLimit (a refresh
// holds the credentials lock across its request: an unbounded one would stall
// every other user of the account). Tokens travel only in request bodies,
// never in error texts or the log; redirects are never followed.
//
// The credential store: every read and change of a Config's `auth` goes
// through one process-wide reader-writer lock; refreshes, sign-in saves and
// sign-out clears also take an exclusive lock on config.toml.lock in the data
// directory (waited for at most 10 s, polled every 25 ms), always after the
// process-wide lock. A process about to refresh first reloads config.toml and
// takes up a token another process refreshed.
#ifndef TARNWICK_INTERNAL_CONFIG_AUTH_H_
#define TARNWICK_INTERNAL_CONFIG_AUTH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::config {

// Built-in addresses; TARNWICK_CORVANE_URL and TARNWICK_WORKOS_URL replace them.
inline constexpr std::string_view kDefaultCorvaneURL = "https://app.corvane.com";
inline constexpr std::string_view kDefaultWorkOSURL = "https://api.workos.com";
inline constexpr std::string_view kDeviceAuthorizationPath = "/user_management/authorize/device";
inline constexpr std::string_view kAuthenticatePath = "/user_management/authenticate";
inline constexpr std::chrono::seconds kAuthRequestLimit{10};
inline constexpr size_t kAuthBodyLimit = 1u << 20;

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t interval = 0;
  int64_t expires_in = 0;
};

struct DeviceError {
  std::string error;
  std::string description;
};

struct TokenUser {
  std::string id;
  std::string email;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  TokenUser user;
  std::string org_id;
};

struct JWTClaims {
  std::string role;
  std::vector<std::string> permissions;
  int64_t exp = 0;
  std::string client_id;
};

struct CLIConfig {
  std::string client_id;
  std::string gateway_url;
};

struct ExchangeResponse {
  std::string gateway_key;
  std::string email;
  std::string gateway_url;
};

struct AccountInfoResponse {
  std::string org_name;
  std::string plan_name;
  std::string billing_portal_url;
  int64_t seat_count = 0;
  int64_t seat_limit = 0;
};

// A refresh the token endpoint answered with a status other than 200; found
// through any wrapping with Status::As<RefreshError>().
class RefreshError : public base::ErrorDetail {
 public:
  int64_t status_code = 0;
  std::string body;
  std::string oauth_error;
  std::string description;

  std::string Message() const;
  // Whether signing in again is the only way out.
  bool IsTerminal() const;
};

// The hosted service's base URL (configured or built in) without trailing
// "/"; the identity provider's likewise. Both must be https, or http on a
// loopback host.
base::Result<std::string> HostedServiceURL(const Config& cfg);
base::Result<std::string> IdentityProviderURL(const Config& cfg);
// OK when `url` may carry credentials (https, or http on a loopback host).
base::Status CheckServiceURL(std::string_view what, std::string_view url);

// ---- identity provider ----

// An empty endpoint means the built-in one of kDefaultWorkOSURL.
base::Result<DeviceCodeResponse> RequestDeviceCode(const base::Context& ctx, std::string_view client_id,
                                                   std::string_view device_endpoint);

// One poll: exactly one of a token, a device error, or a failure.
struct DevicePoll {
  bool has_token = false;
  TokenResponse token;
  DeviceError error;
};
base::Result<DevicePoll> exchangeDeviceCode(const base::Context& ctx, std::string_view client_id,
                                            std::string_view device_code, std::string_view token_endpoint);

// Polls until a token arrives. The waits go through `sleep` (tests count
// them); it returns false when the context ended first.
using PollSleep = std::function<bool(const base::Context&, std::chrono::seconds)>;
base::Result<TokenResponse> PollForToken(const base::Context& ctx, std::string_view client_id,
                                         const DeviceCodeResponse& device, std::string_view token_endpoint,
                                         const PollSleep& sleep = nullptr);

base::Result<TokenResponse> RefreshAccessToken(const base::Context& ctx, std::string_view token_endpoint,
                                               std::string_view client_id, std::string_view refresh_token,
                                               std::string_view org_id);

// The payload of a JWT, read without checking its signature: for display and
// for choosing a client ID only, never for an access decision.
base::Result<JWTClaims> DecodeJWTClaims(std::string_view token);

// The configured client ID, else the client_id claim of the stored token.
std::string ResolveClientID(const Config& cfg);
// True when ExpiresAt is empty, unreadable or less than 30 s away.
bool IsExpired(const AuthCredentials& creds);

// ---- hosted service ----

base::Result<CLIConfig> FetchCLIConfig(const base::Context& ctx, std::string_view base_url);
base::Result<ExchangeResponse> ExchangeToken(const base::Context& ctx, std::string_view base_url,
                                             std::string_view access_token);
base::Status RevokeKey(const base::Context& ctx, std::string_view base_url, std::string_view gateway_key,
                       std::string_view email);
base::Status RevokeSession(const base::Context& ctx, std::string_view base_url,
                           std::string_view access_token);
base::Result<AccountInfoResponse> FetchAccountInfo(const base::Context& ctx, std::string_view base_url,
                                                   std::string_view access_token);

// ---- credential store ----

extern const base::Status kErrNotAuthenticated;  // "not authenticated"
extern const base::Status kErrSessionExpired;    // "session expired"

// A usable access token, refreshed when it is within 30 s of its end. An
// empty `refresh_endpoint` means the identity provider's of `cfg`.
base::Result<AuthCredentials> EnsureValidToken(const base::Context& ctx, Config* cfg,
                                               std::string_view client_id, std::string_view refresh_endpoint);
AuthCredentials SnapshotAuth(const Config& cfg);
// SaveAuthCredentials / ClearAuthCredentials under both locks.
base::Status SaveCredentials(Config* cfg, const AuthCredentials& creds);
base::Status ClearCredentials(Config* cfg);
// Holds both locks until the returned function is called (exactly once).
std::function<void()> RefreshLock(Config* cfg);
// After the hosted service rejected the token: marks it expired so that the
// next EnsureValidToken refreshes, unless it was issued less than `max_age`
// ago. True when the rejected token is no longer the one in use.
base::Result<bool> InvalidateAccessTokenIfOlderThan(Config* cfg, std::chrono::nanoseconds max_age);
void SetAuthInMemoryForTest(Config* cfg, const AuthCredentials& creds);
AuthCredentials CredentialsFromToken(const TokenResponse& resp);

// The exclusive lock on config.toml.lock, taken by flock (which, unlike a
// fcntl lock, stays held until this descriptor closes).
class FileLock {
 public:
  // Opens (creating, 0600) the lock file; its directory is made 0700 first.
  static base::Result<FileLock> Open(const std::string& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Tries every 25 ms until taken or the context ends ("acquiring flock: %w").
  base::Status Lock(const base::Context& ctx);
  // Releases and closes; nothing to do when not open.
  base::Status Unlock();

 private:
  FileLock(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// data_dir/config.toml.lock.
std::string LockFilePath(const Config& cfg);

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_AUTH_H_
