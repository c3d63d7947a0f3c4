// Server: the local HTTP server of tarnwick: the route table, the middleware
// chain in front of it, listening and graceful shutdown.
//
// Life cycle: New (routes registered) -> ListenAndServe on a thread of its
// own (blocks while serving) -> Shutdown from another thread -> destruction,
// which waits for every connection thread and for handlers that outlived
// their time limit. A server is never restarted.
//
// Thread safety: every public method may be called from any thread. The
// options are fixed at construction except the remote-access switch and
// token, which change under the server's lock (SetRemoteAccess) and are read
// under it on every API request. Route registration happens in New, before
// any request.
#ifndef TARNWICK_INTERNAL_SERVER_SERVER_H_
#define TARNWICK_INTERNAL_SERVER_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/config/gateway.h"
#include "internal/config/tarnwick_toml.h"
#include "internal/insights/generate.h"
#include "internal/server/http/http.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/router.h"
#include "internal/server/webapp.h"

namespace tarnwick::config {
class Config;
struct AuthCredentials;
}  // namespace tarnwick::config

namespace tarnwick::cloudsync {
class Engine;
}

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::telemetry {
class Recorder;
}  // namespace tarnwick::telemetry

namespace tarnwick::localtools {
class Registry;
}  // namespace tarnwick::localtools

namespace tarnwick::update {
struct UpdateInfo;
}  // namespace tarnwick::update

namespace tarnwick::server {

namespace internal {
class Listener;
}  // namespace internal

class ListCache;            // list_cache.h
class SyncService;          // session_routes.h
class AuthTokenProvider;    // hosted.h
class GithubSettings;       // gist.h
class GovernanceCache;      // governance_cache.h
class ReportCache;          // report_cache.h
struct HostedState;         // hosted_state.h
class TerminalSettings;     // local_launch.h
class ContextFilesCache;    // context_files.h
class RunRuntime;           // run_routes.h
class RunLedger;            // run_routes.h
struct RunAPI;              // run_routes.cc
struct PermissionsState;    // permissions_routes.h
class TelemetrySettings;    // settings_routes.h
class AgentDirsPropagator;  // settings_routes.h

// The release check: (version, force, data directory), bounded by `ctx`.
// nullopt when nothing newer exists.
using UpdateCheckFunc = std::function<base::Result<std::optional<update::UpdateInfo>>(
    const base::Context& ctx, const std::string& version, bool force, const std::string& data_dir)>;

// Called with a copy of the configuration after the agent directories
// changed (serve: rebuilds the file watcher).
using AgentDirsChangedFunc = std::function<void(const config::Config&)>;

struct Capabilities {
  bool run_runtime_v1 = false;
};

// What GET /api/v1/version answers; the texts are stamped in at build time.
struct VersionInfo {
  std::string version;
  std::string commit;
  std::string build_date;  // RFC 3339, UTC
  bool read_only = false;  // written only when true
  Capabilities capabilities;
};

// Everything the server takes from the configuration and the command.
struct Options {
  std::string host = "127.0.0.1";  // listen host; "" listens on every interface
  int port = 3815;
  std::string data_dir;
  // Trusted public address and browser origins, normalised (scheme, "://",
  // lower-case host, port only when not the scheme's default).
  std::string public_url;
  std::vector<std::string> public_origins;
  // Remote access: with both set, every API request must present the token.
  bool remote_access = false;
  std::string auth_token;
  // The managed reverse proxy mode ("" when none). Requests it forwards come
  // from loopback but are never treated as local callers.
  std::string proxy_mode;
  // URL prefix when the server sits under a sub-path; trailing slashes are
  // dropped ("/team/" and "/team//" give "/team", "/" gives none).
  std::string base_path;
  VersionInfo version;
  // The time limit of the time-limited routes.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Parent of every request's context; cancelling it ends every request.
  base::Context base_context = base::Context::Background();
  // The web application's files, served at the root; the program passes
  // EmbeddedWebApp() (webapp_embedded.h). None: the server answers only its
  // API routes (tests). A tree without files ends the process at New.
  const EmbeddedTree* web = nullptr;
  // The session watch stream's schedule: index and file checks, the wait
  // before a changed source is re-synced, and heartbeats.
  std::chrono::nanoseconds watch_check_interval = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds watch_resync_window = std::chrono::seconds(5);
  std::chrono::nanoseconds watch_heartbeat_interval = std::chrono::seconds(30);
  // Most session watch streams open at once (each holds a connection and a
  // monitor thread); past it the watch route answers 503 with Retry-After.
  // Once listening, at most half the connection bound in force, so that the
  // other routes still answer while every watch place is taken.
  size_t max_watch_streams = 256;
  // Most connections open at once, streams and idle ones included; past it
  // a new connection is answered 503 and closed (see ListenerSettings).
  size_t max_connections = 1024;
  // The memory that replies and request bodies in flight may hold, over
  // every connection (ListenerSettings::memory_budget). Long request bodies
  // wait for their handler in unnamed files under "<data_dir>/tmp".
  size_t memory_budget = size_t{256} << 20;
  // How long a client may stall its reply or body before its connection
  // may be closed to make room (ListenerSettings::memory_stall).
  std::chrono::nanoseconds memory_stall = std::chrono::seconds(1);
  // The clock of the connections' deadlines (request and idle time limits,
  // event sends); none: the real clock. Must outlive the server.
  base::MonotonicClock* clock = nullptr;
  // The user's GitHub token for gist publishing and how a new one is stored;
  // none: publishing answers "not configured" and storing fails.
  std::shared_ptr<GithubSettings> github;
  // The terminal the resume route starts, and how a change is stored;
  // none: the settings read as the defaults and saving them fails.
  std::shared_ptr<TerminalSettings> terminal;
  // A number that changes whenever the store's content changes (the local
  // index's IndexVersion); with it the first pages of the session list are
  // answered from kept replies while it stays the same. None: never.
  std::function<base::Result<uint64_t>()> index_version;

  // ---- hosted account (hosted.h) ----
  // The configuration whose sign-in the account routes, the gateway routes
  // and the proxies use: its stored credentials, client id, hosted-service
  // addresses and data directory. Shared with whatever else of the process
  // reads the same credentials. None: an empty one over data_dir.
  std::shared_ptr<config::Config> account;
  // Where "app_auth_token_failed" goes; none: nowhere. Must outlive the server.
  telemetry::Recorder* telemetry = nullptr;
  // Overrides of the identity provider's endpoints (refresh, device
  // authorization, token); empty: the configured provider's standard ones.
  std::string refresh_token_url;
  std::string device_auth_url;
  std::string token_exchange_url;
  // The account status's stale window: transient refresh failures for
  // longer than `stale_expiry_after` with no gap over `stale_gap_reset`
  // drop the sign-in. Zero or less disables each.
  std::chrono::nanoseconds stale_expiry_after = std::chrono::minutes(10);
  std::chrono::nanoseconds stale_gap_reset = std::chrono::minutes(2);
  // The monotonic clock of the stale window and of a sign-in's device-code
  // lifetime; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // A sign-in's wait between two polls: false when `ctx` ended first. None:
  // a plain wait on the context.
  std::function<bool(const base::Context& ctx, std::chrono::seconds wait)> login_wait;
  // The gateway configurators; none: config::ApplyFor, ClearFor, Statuses.
  std::function<base::Status(std::string_view agent, std::string_view url, std::string_view key)>
      gateway_apply;
  std::function<base::Status(std::string_view agent)> gateway_clear;
  std::function<std::vector<config::AgentStatus>()> gateway_statuses;
  // The configuration the settings routes show and change; the server keeps
  // its own copy. None: a configuration of the data directory and the
  // remote-access options above, not read from any file.
  std::shared_ptr<const config::Config> config;
  // The telemetry switch the settings routes show and change; none: the
  // settings show telemetry unavailable.
  std::shared_ptr<TelemetrySettings> telemetry_settings;
  // The release check; none: update::CheckForUpdate.
  UpdateCheckFunc update_check;
  // Called after the agent directories changed; may be empty.
  AgentDirsChangedFunc agent_dirs_changed;

  // ---- insights ----
  // The product settings (tarnwick.toml) as loaded; the server keeps its own
  // copy, which the skill routes change and save under mu().
  config::TarnwickConfig tarnwick;
  // Writes an insight report with an agent's command-line tool; none:
  // insights::GenerateStream.
  insights::GenerateStreamFunc generate;
  // The time limit of one insight generation.
  std::chrono::nanoseconds insight_timeout = std::chrono::minutes(10);
  // The comment interval of a live run event stream (run_routes.h).
  std::chrono::nanoseconds run_stream_keepalive = std::chrono::seconds(30);
  // The local read-only tools the hosted agent's runs may call; none: New
  // builds the three over the store. New checks them against the tool
  // manifest and ends the process on a mismatch.
  std::shared_ptr<const localtools::Registry> local_tools;
};

// The options the configuration decides: listen address, data directory,
// public address and origins, remote access and token, proxy mode and the
// time limit. Version, base path and base context are the command's to add.
Options OptionsFromConfig(const config::Config& cfg);

// Returned by ListenAndServe after Shutdown ("http: Server closed").
extern const base::Status kErrServerClosed;

// The detail of Shutdown's error when its context ended first: how many
// connections were still busy with a request then (and were closed).
struct ConnectionsClosed : base::ErrorDetail {
  explicit ConnectionsClosed(size_t n) : busy(n) {}
  size_t busy;
};

// The first port from `start` to `start` + 99 on which `host` can listen, or
// `start` itself when none can.
int FindAvailablePort(const std::string& host, int start);

class Server {
 public:
  // Whether a route's handler runs under the time limit (its reply buffered
  // and replaced by 503 after the limit) or writes straight to the client.
  enum class Limit { kNone, kTimeout };

  // Builds the server and registers its routes. `store` may be null until
  // the routes that read the index are registered.
  static std::unique_ptr<Server> New(Options options, db::Store* store = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The middleware chain around the router, for the configured port.
  HandlerFunc Handler();
  // Listens and serves until Shutdown; then returns kErrServerClosed.
  // Returns the listen error (say, the port is taken) at once.
  base::Status ListenAndServe();
  // Stops accepting, closes idle connections and waits for the requests in
  // flight. When `ctx` ends first, the connections still open are closed
  // (their clients see them reset) and its error is returned, with a
  // ConnectionsClosed detail that counts the busy ones. Does nothing when
  // the server never listened.
  base::Status Shutdown(const base::Context& ctx);
  // The port being listened on, 0 before ListenAndServe has bound it.
  int port() const;
  // The memory that replies and request bodies in flight hold now (see
  // Options::memory_budget); 0 when not listening.
  size_t memory_in_flight() const;

  // Registers a route; a malformed or conflicting pattern ends the process.
  void Handle(std::string_view pattern, Limit limit, HandlerFunc handler);
  // The time-limit wrapper with the server's limit.
  HandlerFunc WithTimeout(HandlerFunc inner);

  // A caller on this machine: the peer is a loopback address and, in proxy
  // mode, the request was not forwarded by the proxy.
  bool IsLocalhostRequest(const Request& r) const;
  // The remote-access token and switch, read under the lock.
  AccessState access() const;
  // Changes them under the lock; effective from the next request.
  void SetRemoteAccess(bool on, std::string token);

  const Options& options() const { return opts_; }
  const VersionInfo& version() const { return opts_.version; }
  const std::string& data_dir() const { return opts_.data_dir; }
  const std::string& base_path() const { return opts_.base_path; }
  db::Store* store() const { return db_; }
  // The kept first pages of the session list.
  ListCache& list_cache() const { return *list_cache_; }
  // The governance report cache (30 s), cleared by the routes that change
  // the index as a whole and whenever the index version moves.
  GovernanceCache& governance_cache() const { return *governance_cache_; }
  // The replies of the other report routes, kept until the index changes.
  ReportCache& report_cache() const { return *report_cache_; }
  // The sync engine of the session routes; null when there is none (the
  // read-only server). Set before serving or at any time after.
  void SetSyncService(std::shared_ptr<SyncService> sync);
  std::shared_ptr<SyncService> sync_service() const;
  // The server's reader/writer lock for route groups that change shared
  // fields after construction.
  std::shared_mutex& mu() const { return mu_; }
  // The hosted account's configuration (Options::account), never null.
  config::Config& account() const { return *opts_.account; }
  telemetry::Recorder* telemetry() const { return opts_.telemetry; }
  HostedState& hosted() const { return *hosted_; }
  // Whether a request to a proxied path may be sent on with the user's
  // token: it carried the API token, or its Origin is one of the server's
  // own, or the browser marked it same-origin.
  bool MayForwardWithToken(const Request& r) const;
  // A new token provider bound to this server (which must outlive it).
  std::shared_ptr<AuthTokenProvider> NewAuthTokenProvider();
  // The current credentials, refreshed when within 30 s of their end: with
  // the configured client id or the stored token's client_id claim, or with
  // the given one. Without a deadline of its own, `ctx` gets the server's
  // time limit.
  base::Result<config::AuthCredentials> EnsureValidAuth(const base::Context& ctx);
  base::Result<config::AuthCredentials> EnsureValidAuthWithClientID(const base::Context& ctx,
                                                                    std::string_view client_id);
  // The server's configuration. REQUIRES: mu() held (shared to read, unique
  // to change); the remote-access fields are changed only together with the
  // access state (SetAccessLocked).
  config::Config& config_locked() const { return *cfg_; }
  // The access state from the configuration. REQUIRES: mu() held uniquely.
  void SetAccessLocked();
  // The configured context-file patterns, copied under the read lock.
  std::vector<std::string> ContextFilePatterns() const;
  // The context-files cache (30 s), cleared when sessions or settings change.
  ContextFilesCache* context_files_cache() const { return context_files_cache_.get(); }
  // The cloud sync engine of the cloud sync routes; it also gets every
  // agent-directory change. Null until attached (then the routes answer
  // 501).
  void AttachCloudSync(std::shared_ptr<cloudsync::Engine> cloud);
  std::shared_ptr<cloudsync::Engine> cloud_sync() const;
  TelemetrySettings* telemetry_settings() const { return opts_.telemetry_settings.get(); }
  // The one worker that applies agent-directory changes.
  AgentDirsPropagator& agent_dirs_propagator() const { return *propagator_; }
  // The product settings. REQUIRES: mu() held (shared to read, unique to
  // change).
  config::TarnwickConfig& tarnwick_locked() const { return *tarnwick_; }
  // A copy of the skill definitions, taken under the read lock.
  std::vector<config::SkillDef> SkillDefs() const;
  // The insight generator (Options::generate or the agent tools).
  const insights::GenerateStreamFunc& generator() const { return generate_; }
  // Gives the run routes their runtime and ledger (either may be null);
  // a second call replaces the first. Under the write lock.
  void AttachRunRuntime(std::shared_ptr<RunRuntime> runtime, std::shared_ptr<RunLedger> ledger);
  // The run routes' record, read under the read lock; null until attached.
  std::shared_ptr<const RunAPI> currentRunAPI() const;
  // The local read-only tools (never null after New).
  const std::shared_ptr<const localtools::Registry>& local_tools() const { return opts_.local_tools; }
  // The permission audit's latest scan and secret scanner.
  PermissionsState& permissions() const { return *permissions_; }
  // Takes one of the watch streams' places (Options::max_watch_streams):
  // false when all are taken. Each true is matched by ReleaseWatchStream.
  bool AcquireWatchStream();
  void ReleaseWatchStream();
  // How many requests have reached the server's handler so far.
  uint64_t requests_begun() const { return requests_begun_.load(std::memory_order_relaxed); }

 private:
  Server(Options options, db::Store* store);

  void routes();
  void registerPprofRoutes();
  HandlerFunc BuildChain(int port);

  void handleHealth(ResponseWriter& w, const Request& r);
  void handleGetVersion(ResponseWriter& w, const Request& r);

  mutable std::shared_mutex mu_;
  Options opts_;  // remote_access and auth_token guarded by mu_
  db::Store* db_;
  std::shared_ptr<SyncService> sync_;  // guarded by mu_
  Router mux_;
  std::shared_ptr<TaskTracker> tasks_;
  std::unique_ptr<ListCache> list_cache_;
  std::unique_ptr<GovernanceCache> governance_cache_;
  std::unique_ptr<ReportCache> report_cache_;
  std::unique_ptr<HostedState> hosted_;
  std::unique_ptr<ContextFilesCache> context_files_cache_;
  std::unique_ptr<PermissionsState> permissions_;
  std::unique_ptr<config::Config> cfg_;               // guarded by mu_
  std::unique_ptr<config::TarnwickConfig> tarnwick_;  // guarded by mu_
  insights::GenerateStreamFunc generate_;
  std::shared_ptr<cloudsync::Engine> cloud_sync_;  // guarded by mu_
  std::shared_ptr<const RunAPI> runs_;             // guarded by mu_
  std::unique_ptr<internal::Listener> http_srv_;   // guarded by mu_
  bool shut_down_ = false;                         // guarded by mu_
  HandlerFunc chain_;                              // set before the listener serves, then read-only
  std::atomic<size_t> watch_streams_{0};           // watch streams open
  std::atomic<size_t> watch_bound_;                // the watch streams' bound in force
  std::atomic<uint64_t> requests_begun_{0};
  // Last, so that it stops first: its thread uses the fields above.
  std::unique_ptr<AgentDirsPropagator> propagator_;
};

// Whether the agent routes can reach the agent service: false when they
// answer 503 agent_service_url_unavailable (no address, or one without
// https). The settings answer carries it, so that the web application does
// not ask what it knows to be off. Defined beside the agent routes.
bool AgentServiceReachable(Server& s);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SERVER_H_
