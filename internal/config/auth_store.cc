// The credential store: the process-wide credentials lock, the cross-process
// lock on config.toml.lock, and the refresh that several processes share.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/config/auth.h"
#include "internal/config/detail.h"
#include "internal/timeutil/time.h"

namespace tarnwick::config {

// Sentinels for two different states: no access token in memory at all, and a sign-in that existed
// but can no longer be refreshed.
const base::Status kErrNotAuthenticated = base::NewSentinel("not authenticated");
const base::Status kErrSessionExpired = base::NewSentinel("session expired");

namespace {

using base::Errorf;
using base::Result;
using base::Status;

constexpr std::chrono::seconds kFileLockLimit{10};
constexpr std::chrono::milliseconds kFileLockPoll{25};

// One mutex serves every Config in the process. Being a function-local static, it is built on
// first use, safely even when several threads arrive together.
std::shared_mutex& CredentialsMutex() {
  static std::shared_mutex mu;
  return mu;
}

Status SignInAgain(const Status& sentinel) {
  return Status::WrapWithText(sentinel, sentinel.message() + ": run 'tarnwick auth login'");
}

// Going through whole Unix seconds drops the fraction, so the stored times have second precision.
std::string Rfc3339Seconds(timeutil::Time t) { return timeutil::Format(timeutil::Time::FromUnix(t.Unix())); }

// The file lock of one operation; released (when it was taken) on destruction.
class HeldFlock {
 public:
  HeldFlock() = default;
  explicit HeldFlock(FileLock lock) : lock_(std::move(lock)) {}
  HeldFlock(HeldFlock&&) = default;
  HeldFlock& operator=(HeldFlock&&) = default;
  ~HeldFlock() { Release(); }
  // The reset makes a second call do nothing, which lets RefreshLock release early and the
  // destructor run later all the same.
  void Release() {
    if (lock_.has_value()) (void)lock_->Unlock();
    lock_.reset();
  }

 private:
  std::optional<FileLock> lock_;
};

// Takes the file lock within `ctx`; on failure logs and goes on without it.
// `op` names the operation in the log ("" for the refresh itself).
HeldFlock TakeFlock(const Config& cfg, const base::Context& ctx, std::string_view op) {
  const std::string prefix = op.empty() ? std::string("auth: ") : fmt::format("auth: {}: ", op);
  Result<FileLock> lock = FileLock::Open(LockFilePath(cfg));
  if (!lock.ok()) {
    base::Logf("{}opening refresh lockfile: {}", prefix, lock.status().message());
    return HeldFlock();
  }
  // Reached when the context ends during the wait or flock fails. The empty holder returned then
  // lets the operation continue under the process-wide lock alone, so its callers cannot assume
  // that other processes are kept out.
  if (Status s = lock->Lock(ctx); !s.ok()) {
    (void)lock->Unlock();
    base::Logf("{}acquiring refresh lock: {}", prefix, s.message());
    return HeldFlock();
  }
  return HeldFlock(std::move(lock).value());
}

HeldFlock acquireRefreshFlock(const Config& cfg, std::string_view op) {
  // Built on the background context because the callers have none to pass: the wait ends after 10
  // s at the latest. Cancelling afterwards ends the timer, not the lock, which belongs to the open
  // descriptor.
  base::WithCancelResult limit = base::WithTimeout(base::Context::Background(), kFileLockLimit);
  HeldFlock held = TakeFlock(cfg, limit.ctx, op);
  limit.cancel();
  return held;
}

// as_is true means the token can be returned without a request; false means the credentials are
// the starting point for a refresh.
struct Adopted {
  AuthCredentials creds;
  bool as_is = false;
};

// Takes up what config.toml holds now. REQUIRES: the credentials lock held
// exclusively.
Result<Adopted> adoptDiskCreds(Config* cfg) {
  Result<AuthReload> reload = cfg->ReloadAuthCredentials();
  // An unreadable file does not stop the refresh; it goes on with the credentials in memory.
  if (!reload.ok()) {
    base::Logf("auth: reloading creds: {}", reload.status().message());
    return Adopted{cfg->auth, false};
  }
  // The caller has already found the token in memory expired, so an unchanged file means a refresh
  // is due. A cleared one means another process signed out, and refreshing would undo that.
  if (reload->status == AuthReloadStatus::kUnchanged) return Adopted{cfg->auth, false};
  if (reload->status == AuthReloadStatus::kCleared) return SignInAgain(kErrSessionExpired);
  const AuthCredentials& loaded = reload->auth;
  if (!loaded.access_token.empty() && !IsExpired(loaded)) return Adopted{loaded, true};
  // With a refresh token: refreshed with the one on disk. Without one the
  // caller clears what is there and asks to sign in again.
  return Adopted{loaded, false};
}

// Empties the stored credentials; the memory is emptied even when the file
// cannot be written. REQUIRES: the credentials lock held exclusively.
void ClearLogged(Config* cfg, std::string_view what) {
  if (Status s = cfg->ClearAuthCredentials(); !s.ok()) {
    base::Logf("auth: {}: {}", what, s.message());
    cfg->auth = AuthCredentials{};
  }
}

}  // namespace

std::string LockFilePath(const Config& cfg) { return base::JoinPath(cfg.data_dir, "config.toml.lock"); }

// ---- file lock ----

Result<FileLock> FileLock::Open(const std::string& path) {
  if (Status s = MkdirAll(base::DirName(path), 0700); !s.ok()) return Status::Wrap(s, "opening lockfile");
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file, so a child program
  // that inherited the descriptor could keep it held after this process let go.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Status::Wrap(PathError("open", path, errno), "opening lockfile");
  return FileLock(path, std::move(fd));
}

Status FileLock::Lock(const base::Context& ctx) {
  for (;;) {
    // Non-blocking, so that the context can end the wait; a blocking flock would not notice it.
    // The first try comes before the context is looked at, so a free lock is taken even when the
    // context has already ended.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Status::OK();
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Status::Wrap(base::ErrnoStatus(err), "acquiring flock");
    // WaitFor returns true when the context ended and false after the pause, which leads to the
    // next try. With the 10 s limit that makes about 400 tries.
    if (ctx.WaitFor(kFileLockPoll)) return Status::Wrap(ctx.Err(), "acquiring flock");
  }
}

Status FileLock::Unlock() {
  // The lock file itself stays in place. Removing it would let one process lock the old file and
  // another a newly created one, both believing they hold the lock.
  if (!fd_.valid()) return Status::OK();
  (void)::flock(fd_.get(), LOCK_UN);
  const int err = fd_.Close();
  if (err != 0) return PathError("close", path_, err);
  return Status::OK();
}

// ---- credentials ----

std::string ResolveClientID(const Config& cfg) {
  if (!cfg.workos_client_id.empty()) return cfg.workos_client_id;
  std::string token;
  {
    // Held just long enough to copy the token; decoding works on the copy. No token, or one that
    // does not decode, gives an empty ID.
    std::shared_lock lock(CredentialsMutex());
    token = cfg.auth.access_token;
  }
  if (token.empty()) return "";
  Result<JWTClaims> claims = DecodeJWTClaims(token);
  return claims.ok() ? claims->client_id : "";
}

// The gateway key and URL are not part of a token response and stay empty here; EnsureValidToken
// copies them over from the old credentials.
AuthCredentials CredentialsFromToken(const TokenResponse& resp) {
  AuthCredentials c;
  c.access_token = resp.access_token;
  c.refresh_token = resp.refresh_token;
  c.org_id = resp.org_id;
  c.user_id = resp.user.id;
  c.user_email = resp.user.email;
  const timeutil::Time now = timeutil::Time::Now();
  c.issued_at = Rfc3339Seconds(now);
  Result<JWTClaims> claims = DecodeJWTClaims(resp.access_token);
  if (claims.ok()) {
    c.role = claims->role;
    c.permissions = claims->permissions;
  }
  // The expiry comes from the exp claim if there is one, else from expires_in, else it is five
  // minutes. For a response at 12:00:00 without the claim, expires_in 3600 gives 13:00:00, and no
  // value at all gives 12:05:00, which IsExpired treats as over after 12:04:30.
  if (claims.ok() && claims->exp >= 1) {
    c.expires_at = Rfc3339Seconds(timeutil::Time::FromUnix(claims->exp));
  } else if (resp.expires_in >= 1) {
    c.expires_at = Rfc3339Seconds(now.Add(resp.expires_in * 1000000000LL));
  } else {
    c.expires_at = Rfc3339Seconds(now.Add(5LL * 60 * 1000000000LL));
  }
  return c;
}

AuthCredentials SnapshotAuth(const Config& cfg) {
  std::shared_lock lock(CredentialsMutex());
  // The copy is made before the lock is released, so the caller gets a consistent set of fields.
  return cfg.auth;
}

void SetAuthInMemoryForTest(Config* cfg, const AuthCredentials& creds) {
  std::unique_lock lock(CredentialsMutex());
  cfg->auth = creds;
}

Status SaveCredentials(Config* cfg, const AuthCredentials& creds) {
  std::unique_lock lock(CredentialsMutex());
  // Declared after the mutex lock and therefore destroyed first: the file lock is dropped while
  // the process-wide lock is still held, the reverse of the order of taking.
  HeldFlock flock = acquireRefreshFlock(*cfg, "SaveCredentials");
  return cfg->SaveAuthCredentials(creds);
}

Status ClearCredentials(Config* cfg) {
  std::unique_lock lock(CredentialsMutex());
  HeldFlock flock = acquireRefreshFlock(*cfg, "ClearCredentials");
  return cfg->ClearAuthCredentials();
}

std::function<void()> RefreshLock(Config* cfg) {
  struct Held {
    std::unique_lock<std::shared_mutex> lock;
    HeldFlock flock;
  };
  // Shared ownership because std::function needs a copyable callable and unique_lock can only be
  // moved. Until the returned function runs, the holder must not call anything that takes the
  // credentials lock, since the mutex is not recursive, and the release has to happen on the
  // thread that took it.
  auto held = std::make_shared<Held>();
  held->lock = std::unique_lock(CredentialsMutex());
  held->flock = acquireRefreshFlock(*cfg, "RefreshLock");
  return [held] {
    held->flock.Release();
    if (held->lock.owns_lock()) held->lock.unlock();
  };
}

Result<AuthCredentials> EnsureValidToken(const base::Context& ctx, Config* cfg, std::string_view client_id,
                                         std::string_view refresh_endpoint) {
  {
    // The common case needs just the shared lock, so threads with a valid token do not wait for
    // each other.
    std::shared_lock lock(CredentialsMutex());
    if (!cfg->auth.access_token.empty() && !IsExpired(cfg->auth)) return cfg->auth;
    if (cfg->auth.access_token.empty()) return SignInAgain(kErrNotAuthenticated);
  }
  std::unique_lock lock(CredentialsMutex());
  // Checked again because a shared lock cannot be turned into an exclusive one: several threads
  // may have seen the same expired token, and those that waited here find the one the first of
  // them fetched.
  if (!cfg->auth.access_token.empty() && !IsExpired(cfg->auth)) return cfg->auth;
  std::string endpoint(refresh_endpoint);
  if (endpoint.empty()) {
    Result<std::string> idp = IdentityProviderURL(*cfg);
    if (!idp.ok()) return Status::Wrap(idp.status(), "token refresh failed");
    endpoint = *idp + std::string(kAuthenticatePath);
  }

  // Whatever happens next is decided with config.toml as another process
  // may have left it: a token it refreshed, a sign-in or a sign-out.
  base::WithCancelResult limit = base::WithTimeout(ctx, kFileLockLimit);
  // Kept until the function returns, through the request and the save. Another process that waits
  // for it then finds the new token on disk instead of sending the same refresh token again.
  HeldFlock flock = TakeFlock(*cfg, limit.ctx, "");
  limit.cancel();
  TW_ASSIGN_OR_RETURN(Adopted adopted, adoptDiskCreds(cfg));
  if (adopted.as_is) return adopted.creds;
  const AuthCredentials old = adopted.creds;
  if (old.refresh_token.empty()) {
    ClearLogged(cfg, "clearing creds (no refresh token)");
    return SignInAgain(kErrSessionExpired);
  }

  base::Logf("auth: refreshing access token (current exp={})", old.expires_at);
  Result<TokenResponse> resp = RefreshAccessToken(ctx, endpoint, client_id, old.refresh_token, old.org_id);
  if (!resp.ok()) {
    const Status err = resp.status();
    base::Logf("auth: refresh failed: {}", err.message());
    const RefreshError* refusal = err.As<RefreshError>();
    // Without a final refusal, as after a network error or a 503, the credentials stay so that a
    // later call can try again.
    if (refusal == nullptr || !refusal->IsTerminal()) return Status::Wrap(err, "token refresh failed");
    // Refused for good, but only this refresh token: when another process
    // has meanwhile saved tokens of its own, they stay and are taken up.
    Result<AuthReload> now = cfg->ReloadAuthCredentials();
    // A different refresh token on disk means the refusal concerned an outdated one. Clearing here
    // would wipe out a sign-in that another process has just saved.
    if (now.ok() && now->status == AuthReloadStatus::kLoaded &&
        now->auth.refresh_token != old.refresh_token) {
      if (!now->auth.access_token.empty() && !IsExpired(now->auth)) return now->auth;
      return Status::Wrap(err, "token refresh failed");
    }
    ClearLogged(cfg, "clearing creds after terminal refresh failure");
    // The refusal is copied since the original belongs to err; with it attached, callers can still
    // read the status and error code behind the expired session.
    return Status::WrapWithText(kErrSessionExpired, "session expired: " + err.message(),
                                std::make_shared<RefreshError>(*refusal));
  }
  AuthCredentials fresh = CredentialsFromToken(*resp);
  fresh.gateway_key = old.gateway_key;
  fresh.gateway_url = old.gateway_url;
  // An answer without an organization keeps the old one, so the next refresh asks for the same
  // organization again.
  if (fresh.org_id.empty()) fresh.org_id = old.org_id;
  if (Status s = cfg->SaveAuthCredentials(fresh); !s.ok()) return Status::Wrap(s, "saving refreshed token");
  base::Logf("auth: refresh succeeded (new exp={})", fresh.expires_at);
  return fresh;
}

Result<bool> InvalidateAccessTokenIfOlderThan(Config* cfg, std::chrono::nanoseconds max_age) {
  std::unique_lock lock(CredentialsMutex());
  if (cfg->auth.access_token.empty()) return false;
  // Spares a token that was issued only just now, perhaps by a refresh in another thread: with
  // max_age 60 s, one issued 20 s ago is left alone and the result is false. A zero max_age skips
  // the test, and an unreadable issued_at counts as old.
  if (max_age.count() > 0) {
    timeutil::Time issued = timeutil::ParseRFC3339(cfg->auth.issued_at);
    if (!issued.IsZero() && timeutil::Time::Now().Sub(issued) < max_age.count()) return false;
  }
  // Marked expired on disk only when the file still holds the rejected
  // token: one another process refreshed meanwhile is taken up instead of
  // being overwritten.
  const std::string rejected = cfg->auth.access_token;
  HeldFlock flock = acquireRefreshFlock(*cfg, "InvalidateAccessToken");
  Result<AuthReload> reload = cfg->ReloadAuthCredentials();
  if (reload.ok() && reload->status != AuthReloadStatus::kUnchanged && cfg->auth.access_token != rejected) {
    return true;
  }
  AuthCredentials creds = cfg->auth;
  if (creds.access_token != rejected) creds = AuthCredentials{};
  if (creds.access_token.empty()) return true;
  // One hour back is well beyond the 30 s margin of IsExpired. The refresh token is kept, so the
  // next EnsureValidToken goes straight to a refresh, and saving the mark lets other processes see
  // it too.
  creds.expires_at = Rfc3339Seconds(timeutil::Time::Now().Add(-3600LL * 1000000000LL));
  if (Status s = cfg->SaveAuthCredentials(creds); !s.ok()) return s;
  return true;
}

}  // namespace tarnwick::config
