/*
 * Assembles the HTTP server: it builds the shared state, fills one route table and wraps that
 * table in a chain of middleware that each request passes before a handler runs. New constructs
 * the object and registers the routes. ListenAndServe then creates the listener, binds it, builds
 * the chain from the bound port and blocks until Shutdown or a failure ends it. Handlers run on
 * other threads, so the access settings, the live configuration, the cloud engine and the listener
 * pointer are read and replaced under mu_. Destruction drains connections first and timed-out
 * handlers second, because both still use the object.
 */
#include "internal/server/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/log_target.h"
#include "internal/base/paths.h"
#include "internal/cloudsync/engine.h"
#include "internal/config/config.h"
#include "internal/localtools/localtools.h"
#include "internal/server/analytics/analytics_routes.h"
#include "internal/server/analytics/governance_cache.h"
#include "internal/server/analytics/report_cache.h"
#include "internal/server/exports/api_export.h"
#include "internal/server/hosted/cloudsync_routes.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/hosted/hosted_state.h"
#include "internal/server/http/listener.h"
#include "internal/server/insights/insight_routes.h"
#include "internal/server/local/context_files.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/local/permissions_routes.h"
#include "internal/server/local/settings_routes.h"
#include "internal/server/runs/agent_append.h"
#include "internal/server/runs/local_tools.h"
#include "internal/server/runs/run_routes.h"
#include "internal/server/runs/task_routes.h"
#include "internal/server/sessions/list_cache.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

// ListenAndServe returns this after an orderly stop, and also when it refuses to start, so callers
// have to tell it apart from a real failure.
const base::Status kErrServerClosed = base::NewSentinel("http: Server closed");

namespace {

// The upload route, the one whose request body is streamed.
constexpr char kUploadPath[] = "/api/v1/sessions/upload";
// The chat-export imports, whose bodies are streamed too.
constexpr char kImportClaudeAIPath[] = "/api/v1/import/claude-ai";
constexpr char kImportChatGPTPath[] = "/api/v1/import/chatgpt";

// "/app//" becomes "/app", and "/" becomes the empty string, which the rest of the server reads as
// being mounted at the root.
std::string TrimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Whether a TCP listener can be opened on host:port right now.
bool CanListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE matters when node is null: it yields wildcard addresses rather than loopback ones.
  // AI_NUMERICSERV fits because the service is a number in text form, so no service name lookup is
  // needed.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  const char* node = host.empty() ? nullptr : host.c_str();
  if (getaddrinfo(node, service.c_str(), &hints, &res) != 0) return false;
  // An empty host means every interface: the IPv6 wildcard (dual stack) when
  // the machine has it, else the IPv4 one.
  addrinfo* pick = res;
  if (node == nullptr) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  bool ok = false;
  // A named host may resolve to several addresses, and one that can be bound is enough. With an
  // empty host the step expression yields null, so the picked wildcard address is the sole one
  // tried.
  for (addrinfo* ai = pick; ai != nullptr && !ok; ai = node == nullptr ? nullptr : ai->ai_next) {
    // The descriptor closes at the end of each pass, so a successful probe does not hold the port.
    // A family the machine cannot open a socket for is passed over.
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    int yes = 1;
    // Without this, a port whose old connections are still in TIME_WAIT could look taken although
    // a server could listen on it.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ok = bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd.get(), 1) == 0;
  }
  // The list is freed after the loop because pick and ai point into it.
  freeaddrinfo(res);
  return ok;
}

}  // namespace

// Probes 100 ports in ascending order: a start of 8080 tries 8080 through 8179. When none can be
// opened it returns start itself, so the result is no proof of a free port and the later bind
// reports the failure. The port is not reserved between this call and that bind.
int FindAvailablePort(const std::string& host, int start) {
  for (int port = start; port < start + 100; ++port) {
    if (CanListen(host, port)) return port;
  }
  return start;
}

// Constructs, checks the tools registry, then registers routes, so the caller receives a server
// whose route table is complete. A registry mismatch ends the process with status 1 instead of
// returning null.
std::unique_ptr<Server> Server::New(Options options, db::Store* store) {
  std::unique_ptr<Server> s(new Server(std::move(options), store));
  if (s->opts_.local_tools == nullptr) {
    s->opts_.local_tools = localtools::Registry::New(localtools::StoreQuerier(store));
  }
  if (base::Status st = s->opts_.local_tools->VerifyParity(); !st.ok()) {
    const std::string text = "local-tools manifest/registry mismatch: " + st.message();
    base::LogLine(text);
    // The process log may go to a file by now: the terminal is told too.
    if (!base::LogWritesStandardError()) std::fputs(("fatal: " + text + "\n").c_str(), stderr);
    std::exit(1);
  }
  s->routes();
  return s;
}

// The two caches built from opts_.index_version read the member, not the moved-from parameter, so
// opts_ has to stay declared ahead of them in the class.
Server::Server(Options options, db::Store* store)
    : opts_(std::move(options)),
      db_(store),
      tasks_(std::make_shared<TaskTracker>()),
      list_cache_(std::make_unique<ListCache>(opts_.index_version)),
      governance_cache_(std::make_unique<GovernanceCache>()),
      report_cache_(std::make_unique<ReportCache>(opts_.index_version)),
      hosted_(std::make_unique<HostedState>()),
      context_files_cache_(std::make_unique<ContextFilesCache>()),
      permissions_(std::make_unique<PermissionsState>()) {
  // A starting value for servers used through Handler() without a listener. ListenAndServe lowers
  // it to suit the connection limit.
  watch_bound_ = opts_.max_watch_streams;
  // Both the body-streaming test in ListenAndServe and BuildChain rely on this form. With "/app/"
  // kept as it is, removing the base from "/app/api/v1/sessions/upload" would leave
  // "api/v1/sessions/upload", which matches no route path.
  opts_.base_path = TrimTrailingSlashes(opts_.base_path);
  if (opts_.account == nullptr) {
    opts_.account = std::make_shared<config::Config>();
    opts_.account->data_dir = opts_.data_dir;
  }
  // cfg_ is the server's own copy, so changes made through it do not reach the object the caller
  // passed in. Without a passed configuration, one is put together from the separate options. The
  // access fields then exist in both opts_ and cfg_, and the setters below keep the two in step.
  if (opts_.config != nullptr) {
    cfg_ = std::make_unique<config::Config>(*opts_.config);
    opts_.config.reset();
  } else {
    cfg_ = std::make_unique<config::Config>();
    cfg_->data_dir = opts_.data_dir;
    cfg_->host = opts_.host;
    cfg_->port = opts_.port;
    cfg_->remote_access = opts_.remote_access;
    cfg_->auth_token = opts_.auth_token;
    cfg_->write_timeout = opts_.write_timeout;
  }
  tarnwick_ = std::make_unique<config::TarnwickConfig>(std::move(opts_.tarnwick));
  // Moving from the option leaves it in an unspecified state; assigning a fresh value makes it
  // well defined again. Later readers use tarnwick_.
  opts_.tarnwick = {};
  generate_ = opts_.generate ? opts_.generate : insights::GenerateStreamFunc(insights::GenerateStream);
  // The callback holds a shared_ptr to each service for the length of the call, so replacing an
  // engine meanwhile cannot destroy it under the call. cloud_sync() locks mu_, which is not
  // recursive, so this callback must not run on a thread that already holds mu_ exclusively.
  propagator_ = std::make_unique<AgentDirsPropagator>([this](const config::Config& cfg) {
    if (std::shared_ptr<SyncService> sync = sync_service()) sync->SetAgentDirs(cfg.agent_dirs);
    if (std::shared_ptr<cloudsync::Engine> cloud = cloud_sync()) {
      cloud->SetAgentDirs(cloudsync::AgentDirs(cfg.agent_dirs.begin(), cfg.agent_dirs.end()));
    }
    if (opts_.agent_dirs_changed) opts_.agent_dirs_changed(cfg);
  });
}

// The listener is moved out under the lock but destroyed after the lock is released. Requests
// still finishing call access(), which needs mu_, so waiting for their threads with the lock held
// would deadlock. The second wait covers work that a connection thread has already given up on.
Server::~Server() {
  std::unique_ptr<internal::Listener> listener;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    shut_down_ = true;
    listener = std::move(http_srv_);
  }
  listener.reset();  // waits for every connection thread
  tasks_->Wait();    // and for handlers that outlived their time limit
}

// Registers one pattern. The time limit is applied here, once per route, so a route's Limit
// argument decides whether its handler runs under write_timeout. A pattern the router rejects
// aborts the process during startup, before any request is accepted.
void Server::Handle(std::string_view pattern, Limit limit, HandlerFunc handler) {
  if (limit == Limit::kTimeout) handler = WithTimeout(std::move(handler));
  base::Status st = mux_.Handle(pattern, std::move(handler));
  if (!st.ok()) {
    // A route table that does not hold together is a programming error.
    base::Logf("registering route: {}", st.message());
    std::abort();
  }
}

// tasks_ is shared with the wrapper so that a handler still running after its reply timed out
// remains counted, which is what the destructor waits on.
HandlerFunc Server::WithTimeout(HandlerFunc inner) {
  return server::WithTimeout(std::move(inner), opts_.write_timeout, tasks_);
}

// With proxy_mode empty, forwarding headers are ignored and a loopback peer counts as local. With
// it set, the same peer counts as local only if the request carries no forwarding headers.
bool Server::IsLocalhostRequest(const Request& r) const {
  if (!IsLoopbackPeer(r.remote_addr())) return false;
  // Behind the managed proxy every forwarded request arrives from loopback;
  // only requests that did not come through it are local callers.
  if (!opts_.proxy_mode.empty() && HasForwardingHeaders(r)) return false;
  return true;
}

// Token and flag are copied under one lock, so a request cannot see the new flag with the old
// token. The chain calls this through a callback per check, which lets a change take effect
// without rebuilding the chain.
AccessState Server::access() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return AccessState{opts_.auth_token, opts_.remote_access};
}

void Server::SetRemoteAccess(bool on, std::string token) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  opts_.remote_access = on;
  // token is moved from here, so the configuration copy below has to be taken from
  // opts_.auth_token and not from the parameter.
  opts_.auth_token = std::move(token);
  cfg_->remote_access = on;
  cfg_->auth_token = opts_.auth_token;
}

// Takes no lock itself: the caller must already hold mu_ exclusively. It carries edits made to
// cfg_ over to opts_, the copy that access() reads.
void Server::SetAccessLocked() {
  opts_.remote_access = cfg_->remote_access;
  opts_.auth_token = cfg_->auth_token;
}

// Returns a copy, so the caller can walk the patterns after the lock is gone while settings
// change.
std::vector<std::string> Server::ContextFilePatterns() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return cfg_->context_file_patterns;
}

void Server::AttachCloudSync(std::shared_ptr<cloudsync::Engine> cloud) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  cloud_sync_ = std::move(cloud);
}

// The returned shared_ptr keeps the engine alive for the caller even if AttachCloudSync swaps in
// another. It is null when no engine is attached.
std::shared_ptr<cloudsync::Engine> Server::cloud_sync() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return cloud_sync_;
}

// Gives the chain without opening a socket, using the configured port as it stands. Each call
// builds a new chain and also replaces the origin check stored in hosted_.
HandlerFunc Server::Handler() { return BuildChain(opts_.port); }

// Each middleware wraps what was built before it, so the last one added runs first. A request
// meets the counter, then base path, CSP, authentication, host check, fetch metadata, CORS and
// logging, and then the router. Moving a line therefore changes which checks come before which. A
// request that an outer layer answers itself does not reach the inner ones, logging included.
HandlerFunc Server::BuildChain(int port) {
  const std::string& host = opts_.host;
  bool bind_all = host == "0.0.0.0" || host == "::";
  std::set<std::string> local_ips;
  // The addresses are gathered when the chain is built and kept as a snapshot; the origin check
  // does not look them up again per request.
  if (bind_all) local_ips = LocalInterfaceIPs();
  HandlerFunc h = [this](ResponseWriter& w, const Request& r) { mux_.ServeHTTP(w, r); };
  h = LogMiddleware(std::move(h));
  std::set<std::string> allowed_origins = BuildAllowedOrigins(host, port, opts_.public_origins);
  // The origins CORS allows: trusted by the proxies' check of the page's
  // origin and by the fetch-metadata check.
  auto origin_allowed = [allowed_origins, bind_all, port, local_ips](std::string_view origin) {
    if (allowed_origins.count(std::string(origin)) > 0) return true;
    return bind_all && IsAllowedBindAllOrigin(origin, port, local_ips);
  };
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    hosted_->origin_allowed = origin_allowed;
  }
  h = CORSMiddleware(std::move(h), std::move(allowed_origins), bind_all, port, local_ips);
  h = FetchMetadataMiddleware(std::move(h), origin_allowed);
  h = HostCheckMiddleware(std::move(h), BuildAllowedHosts(host, port, opts_.public_url, opts_.public_origins),
                          bind_all, port, local_ips);
  h = AuthMiddleware([this] { return access(); }, [this](const Request& r) { return IsLocalhostRequest(r); },
                     std::move(h));
  h = CSPMiddleware(host, port, opts_.public_origins, bind_all ? &local_ips : nullptr, std::move(h));
  if (!opts_.base_path.empty()) h = BasePathMiddleware(opts_.base_path, std::move(h));
  return [this, h = std::move(h)](ResponseWriter& w, const Request& r) {
    // Counted ahead of every check, so refused requests are included. Relaxed order is enough
    // because the count does not publish any other data.
    requests_begun_.fetch_add(1, std::memory_order_relaxed);
    h(w, r);
  };
}

// Blocks while serving. The raw listener pointer stays usable after the lock is released because
// only the destructor takes the listener out of http_srv_, so the server must not be destroyed
// while this call or Shutdown is running.
base::Status Server::ListenAndServe() {
  internal::Listener* listener;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // A server listens once. The listener stays in http_srv_ after a failed Bind or a finished
    // Serve, so a second call ends here, as does a call made after Shutdown.
    if (shut_down_ || http_srv_ != nullptr) return kErrServerClosed;
    internal::ListenerSettings settings;
    settings.host = opts_.host;
    settings.port = opts_.port;
    settings.base_context = opts_.base_context;
    settings.max_connections = opts_.max_connections;
    settings.memory_budget = opts_.memory_budget;
    settings.memory_stall = opts_.memory_stall;
    if (!opts_.data_dir.empty()) settings.spool_dir = base::JoinPath(opts_.data_dir, "tmp");
    settings.clock = opts_.clock;
    // The chain is installed once the port is known (it names the port in
    // the allowed hosts and origins) and before the first request.
    settings.handler = [this](ResponseWriter& w, const Request& r) { chain_(w, r); };
    // Uploads can be large: their handler streams the body to disk rather
    // than have it read into memory first.
    if (db_ != nullptr) {
      // The comparison is exact once the base is removed: with base "/app", a POST to
      // "/app/api/v1/sessions/upload" leaves "/api/v1/sessions/upload" and is streamed. The prefix
      // test has to come first, since remove_prefix on a shorter path is undefined. Without a
      // store these routes are not registered, so no test is installed.
      settings.stream_body = [base = opts_.base_path](std::string_view method, std::string_view path) {
        if (method != "POST" || !path.starts_with(base)) return false;
        path.remove_prefix(base.size());
        return path == kUploadPath || path == kImportClaudeAIPath || path == kImportChatGPTPath;
      };
    }
    http_srv_ = std::make_unique<internal::Listener>(std::move(settings));
    listener = http_srv_.get();
  }
  std::string address = JoinHostPort(opts_.host, opts_.port);
  base::Logf("Starting server at http://{}", address);
  // Watch streams hold connections open, so they may take at most half of them and leave room for
  // other requests. With 100 connections and a setting of 80 the bound is 50; with a single
  // connection the half rounds down to 0 and is raised to 1. A setting of 0 stays 0 and allows no
  // streams.
  watch_bound_ = std::min(opts_.max_watch_streams, std::max<size_t>(listener->max_connections() / 2, 1));
  TW_RETURN_IF_ERROR(listener->Bind());
  // Has to sit between Bind and Serve. With port 0 the system picks the number during Bind, and
  // the allowed hosts and origins need the real one; after Serve has begun, a request could call a
  // chain that is not set.
  chain_ = BuildChain(opts_.port == 0 ? listener->port() : opts_.port);
  TW_RETURN_IF_ERROR(listener->Serve());
  return kErrServerClosed;
}

// Setting shut_down_ first means a ListenAndServe that has not yet taken the lock will refuse to
// start, and in that case there is nothing to drain. Otherwise new work is stopped, then open
// connections get until ctx ends. The wait happens without mu_, which the handlers being waited
// for may need.
base::Status Server::Shutdown(const base::Context& ctx) {
  internal::Listener* listener;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    shut_down_ = true;
    listener = http_srv_.get();
  }
  if (listener == nullptr) return base::Status::OK();
  listener->BeginShutdown();
  base::Status st = listener->WaitIdle(ctx);
  if (st.ok()) return st;
  // Out of time: what is still open is cut off now, not left to run on
  // while the process takes the rest of itself down.
  const size_t busy = listener->AbortConnections();
  // The status keeps its original text, while the number of connections cut off travels with it as
  // a ConnectionsClosed detail.
  return base::Status::WrapWithText(st, st.message(), std::make_shared<ConnectionsClosed>(busy));
}

std::vector<config::SkillDef> Server::SkillDefs() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return tarnwick_->skills;
}

// Claims a slot without a lock. When another thread changes the count first, compare_exchange_weak
// reloads open and the bound is tested again, so two callers cannot both take the last slot. A
// true result must be paired with one ReleaseWatchStream.
bool Server::AcquireWatchStream() {
  size_t open = watch_streams_.load();
  do {
    if (open >= watch_bound_.load()) return false;
  } while (!watch_streams_.compare_exchange_weak(open, open + 1));
  return true;
}

// Call once per successful acquire. The count is unsigned, so a release too many would wrap from 0
// to a huge value and refuse later streams.
void Server::ReleaseWatchStream() { watch_streams_.fetch_sub(1); }

// Returns 0 until ListenAndServe has created the listener.
int Server::port() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return http_srv_ != nullptr ? http_srv_->port() : 0;
}

size_t Server::memory_in_flight() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return http_srv_ != nullptr ? http_srv_->memory_held() : 0;
}

// ---- Routes ----

void Server::routes() {
  // Registered outside the store check, so it answers without an index, and without a limit, so it
  // needs no handler thread.
  Handle("GET /healthz", Limit::kNone, [this](ResponseWriter& w, const Request& r) { handleHealth(w, r); });
  registerPprofRoutes();
  Handle("GET /api/v1/version", Limit::kTimeout,
         [this](ResponseWriter& w, const Request& r) { handleGetVersion(w, r); });
  // Session routes (session_routes.h), in table order; they need an index.
  auto api = [this](void (*fn)(Server&, ResponseWriter&, const Request&)) {
    // Adapts a free function taking the server into a handler. The function pointer is copied and
    // the server is held by plain pointer, which is sound because the destructor waits for running
    // handlers.
    return [this, fn](ResponseWriter& w, const Request& r) { fn(*this, w, r); };
  };
  // Without a store the routes in this block do not exist at all, and requests for them fall
  // through to the "/api/" handler, which answers 404.
  if (db_ != nullptr) {
    // A first page kept from an earlier request is answered on the
    // request's own thread: handing it to a handler thread under the time
    // limit and waiting for it costs two thread wake-ups, more than the kept
    // reply takes to copy. Any other list request runs under the limit.
    Handle("GET /api/v1/sessions", Limit::kNone,
           [this, timed = WithTimeout(api(handleListSessions))](ResponseWriter& w, const Request& r) {
             // A false result must leave w untouched, since the timed handler then writes the
             // whole reply. That handler is wrapped once at registration, not per request.
             if (!serveKeptSessionPage(*this, w, r)) timed(w, r);
           });
    Handle("GET /api/v1/sessions/{id}", Limit::kTimeout, api(handleGetSession));
    Handle("GET /api/v1/sessions/{id}/messages", Limit::kTimeout, api(handleGetMessages));
    Handle("GET /api/v1/sessions/{id}/tool-calls", Limit::kTimeout, api(handleGetToolCalls));
    Handle("GET /api/v1/sessions/{id}/timing", Limit::kTimeout, api(handleGetTiming));
    Handle("GET /api/v1/sessions/{id}/usage", Limit::kTimeout, api(handleGetSessionUsage));
    Handle("GET /api/v1/sessions/{id}/children", Limit::kTimeout, api(handleGetChildSessions));
    Handle("GET /api/v1/sessions/{id}/activity", Limit::kTimeout, api(handleGetSessionActivity));
    Handle("GET /api/v1/sessions/{id}/watch", Limit::kNone, api(handleWatchSession));
    Handle("GET /api/v1/sessions/{id}/search", Limit::kTimeout, api(handleSearchSession));
    Handle(std::string("POST ") + kUploadPath, Limit::kTimeout, api(handleUploadSession));
    // Imports outlast the write time-out.
    Handle(std::string("POST ") + kImportClaudeAIPath, Limit::kNone, api(handleImportClaudeAI));
    Handle(std::string("POST ") + kImportChatGPTPath, Limit::kNone, api(handleImportChatGPT));
    // Files are sent as they are read, straight to the connection.
    Handle("GET /api/v1/assets/{filename}", Limit::kNone, api(handleGetAsset));
    Handle("GET /api/v1/sessions/{id}/export", Limit::kNone, api(handleExportSession));
    Handle("GET /api/v1/sessions/{id}/md", Limit::kNone, api(handleMarkdownSession));
    Handle("POST /api/v1/sessions/{id}/publish", Limit::kTimeout, api(handlePublishSession));
    Handle("GET /api/v1/search", Limit::kTimeout, api(handleSearch));
    Handle("GET /api/v1/projects", Limit::kTimeout, api(handleListProjects));
    Handle("GET /api/v1/machines", Limit::kTimeout, api(handleListMachines));
    Handle("GET /api/v1/agents", Limit::kTimeout, api(handleListAgents));
    Handle("GET /api/v1/stats", Limit::kTimeout, api(handleGetStats));
    // A sync or resync pass may run longer than write_timeout, so neither is placed under it.
    Handle("POST /api/v1/sync", Limit::kNone, api(handleTriggerSync));
    Handle("POST /api/v1/resync", Limit::kNone, api(handleTriggerResync));
    Handle("GET /api/v1/sync/status", Limit::kTimeout, api(handleSyncStatus));
    Handle("GET /api/v1/starred", Limit::kTimeout, api(handleListStarred));
    Handle("PUT /api/v1/sessions/{id}/star", Limit::kTimeout, api(handleStarSession));
    Handle("DELETE /api/v1/sessions/{id}/star", Limit::kTimeout, api(handleUnstarSession));
    Handle("POST /api/v1/starred/bulk", Limit::kTimeout, api(handleBulkStar));
    Handle("PATCH /api/v1/sessions/{id}/rename", Limit::kTimeout, api(handleRenameSession));
    Handle("DELETE /api/v1/sessions/{id}", Limit::kTimeout, api(handleDeleteSession));
    Handle("POST /api/v1/sessions/{id}/restore", Limit::kTimeout, api(handleRestoreSession));
    Handle("DELETE /api/v1/sessions/{id}/permanent", Limit::kTimeout, api(handlePermanentDeleteSession));
    Handle("GET /api/v1/trash", Limit::kTimeout, api(handleListTrash));
    Handle("DELETE /api/v1/trash", Limit::kTimeout, api(handleEmptyTrash));
    Handle("GET /api/v1/pins", Limit::kTimeout, api(handleListPins));
    Handle("GET /api/v1/sessions/{id}/pins", Limit::kTimeout, api(handleListSessionPins));
    Handle("POST /api/v1/sessions/{id}/messages/{messageId}/pin", Limit::kTimeout, api(handlePinMessage));
    Handle("DELETE /api/v1/sessions/{id}/messages/{messageId}/pin", Limit::kTimeout, api(handleUnpinMessage));
    Handle("POST /api/v1/sessions/{id}/resume", Limit::kTimeout, api(handleResumeSession));
    Handle("GET /api/v1/sessions/{id}/directory", Limit::kTimeout, api(handleGetSessionDir));
    Handle("POST /api/v1/sessions/{id}/open", Limit::kTimeout, api(handleOpenSession));
    // Analytics and usage reports (analytics_routes.h).
    for (const ReportRoute& route : AnalyticsReportRoutes()) {
      if (!route.cached) {
        Handle(std::string("GET ") + route.path, Limit::kTimeout, api(route.handler));
        continue;
      }
      // The route is captured by value because the loop variable is a reference that ends with the
      // loop. The limit surrounds the cache as well, so a report computed on a miss is also bound
      // by it.
      Handle(std::string("GET ") + route.path, Limit::kTimeout,
             [this, route](ResponseWriter& w, const Request& r) {
               // The inner function uses the writer and request the cache hands it, not w and r,
               // so the cache is free to pass its own.
               report_cache_->Serve(route.path, w, r, [this, route](ResponseWriter& rw, const Request& rr) {
                 route.handler(*this, rw, rr);
               });
             });
    }
    // Context files and project directories (context_files.h).
    Handle("GET /api/v1/context-files", Limit::kTimeout, api(handleListContextFiles));
    Handle("GET /api/v1/context-files/content", Limit::kTimeout, api(handleGetContextFileContent));
    Handle("GET /api/v1/project-dirs", Limit::kTimeout, api(handleListProjectDirs));
    // The permission audit (permissions_routes.h).
    Handle("POST /api/v1/permissions/scan", Limit::kTimeout, api(handleScanPermissions));
    Handle("GET /api/v1/permissions/scan/latest", Limit::kTimeout, api(handleLatestPermissionsScan));
    Handle("POST /api/v1/permissions/remediate", Limit::kTimeout, api(handleRemediatePermissions));
    // Settings, the update check and the desktop file (settings_routes.h).
    Handle("GET /api/v1/insights", Limit::kTimeout, api(handleListInsights));
    Handle("GET /api/v1/insights/session-count", Limit::kTimeout, api(handleInsightSessionCount));
    Handle("GET /api/v1/insights/sessions", Limit::kTimeout, api(handleInsightSessions));
    Handle("GET /api/v1/insights/{id}", Limit::kTimeout, api(handleGetInsight));
    Handle("DELETE /api/v1/insights/{id}", Limit::kTimeout, api(handleDeleteInsight));
    Handle("POST /api/v1/insights/generate", Limit::kNone, api(handleGenerateInsight));
    Handle("GET /api/v1/skills", Limit::kTimeout, api(handleListSkills));
    Handle("GET /api/v1/skills/{slug}", Limit::kTimeout, api(handleGetSkill));
    Handle("PUT /api/v1/skills/{slug}", Limit::kTimeout, api(handleSaveSkill));
    Handle("DELETE /api/v1/skills/{slug}", Limit::kTimeout, api(handleDeleteSkill));
    Handle("POST /api/v1/skills/preview", Limit::kTimeout, api(handlePreviewSkill));
    Handle("POST /api/v1/skills/reset-defaults", Limit::kTimeout, api(handleResetSkillDefaults));
    Handle("GET /api/v1/settings", Limit::kTimeout, api(handleGetSettings));
    Handle("PUT /api/v1/settings", Limit::kTimeout, api(handleUpdateSettings));
    Handle("PUT /api/v1/desktop/icon-variant", Limit::kTimeout, api(handleSetIconVariant));
    Handle("PUT /api/v1/desktop/loading-theme", Limit::kTimeout, api(handleSetLoadingTheme));
    // The task history (task_routes.h).
    Handle("GET /api/v1/tasks", Limit::kTimeout, api(handleListTasks));
    Handle("GET /api/v1/tasks/{id}", Limit::kTimeout, api(handleGetTask));
    Handle("DELETE /api/v1/tasks/{id}", Limit::kTimeout, api(handleDeleteTask));
    Handle("POST /api/v1/tasks/context-analysis", Limit::kTimeout, api(handleRecordContextAnalysisTask));
    Handle("POST /api/v1/tasks/agent-session", Limit::kTimeout, api(handleRecordAgentSessionTask));
  }
  // Local tools for the browser-driven agent road (local_tools.h); they
  // touch no index data.
  Handle("POST /api/v1/local-tools/{call_id}/execute", Limit::kTimeout, api(handleLocalToolExecute));
  // Finished turns of that road, appended to their transcripts
  // (agent_append.h); the task history records them when there is a store.
  Handle("POST /api/v1/agent-sessions/append", Limit::kTimeout, api(handleAgentAppend));
  // Runs (run_routes.h); without a runtime they answer 503.
  Handle("POST /api/v1/runs", Limit::kNone, api(handleCreateRun));
  Handle("GET /api/v1/runs", Limit::kTimeout, api(handleListRuns));
  Handle("GET /api/v1/runs/{id}", Limit::kTimeout, api(handleGetRun));
  Handle("GET /api/v1/runs/{id}/events", Limit::kNone, api(handleRunEvents));
  Handle("POST /api/v1/runs/{id}/abort", Limit::kTimeout, api(handleAbortRun));
  Handle("GET /api/v1/runs/{id}/archive", Limit::kTimeout, api(handleGetRunArchive));
  Handle("POST /api/v1/runs/{id}/archive/retry", Limit::kTimeout, api(handleRetryRunArchive));
  // The hosted account (hosted.h).
  Handle("GET /api/v1/account/status", Limit::kTimeout, api(handleAccountStatus));
  Handle("GET /api/v1/account/info", Limit::kTimeout, api(handleAccountInfo));
  Handle("POST /api/v1/account/login", Limit::kNone, api(handleAccountLogin));
  Handle("POST /api/v1/account/logout", Limit::kTimeout, api(handleAccountLogout));
  Handle("GET /api/v1/account/gateway/status", Limit::kTimeout, api(handleGatewayStatus));
  Handle("POST /api/v1/account/gateway/connect", Limit::kTimeout, api(handleGatewayConnect));
  Handle("POST /api/v1/account/gateway/disconnect", Limit::kTimeout, api(handleGatewayDisconnect));
  // The prompt stream passes events through as they arrive.
  Handle("POST /api/v1/agent/prompt/stream", Limit::kNone, api(handleAgentProxy));
  Handle("/api/v1/agent/", Limit::kTimeout, api(handleAgentProxy));
  Handle("/api/v1/codestorage/", Limit::kTimeout, api(handleCorvaneProxy));
  // The bare path and the paths below it are separate patterns, so both are registered.
  Handle("/api/v1/review-settings", Limit::kTimeout, api(handleCorvaneProxy));
  Handle("/api/v1/review-settings/", Limit::kTimeout, api(handleCorvaneProxy));
  // Cloud sync (cloudsync_routes.h); every route answers 501 without an
  // engine.
  Handle("GET /api/v1/cloudsync/status", Limit::kTimeout, api(handleCloudSyncStatus));
  Handle("POST /api/v1/cloudsync/enable", Limit::kTimeout, api(handleCloudSyncEnable));
  Handle("POST /api/v1/cloudsync/disable", Limit::kTimeout, api(handleCloudSyncDisable));
  Handle("GET /api/v1/cloudsync/log", Limit::kTimeout, api(handleCloudSyncLog));
  Handle("POST /api/v1/cloudsync/retry-failed", Limit::kTimeout, api(handleCloudSyncRetryFailed));
  Handle("GET /api/v1/cloudsync/explain", Limit::kTimeout, api(handleCloudSyncExplain));
  Handle("POST /api/v1/cloudsync/explain/dismiss", Limit::kTimeout, api(handleCloudSyncExplainDismiss));
  // Programs started for the user (local_launch.h). The terminal settings
  // and opening a local path touch no index data.
  Handle("GET /api/v1/config/terminal", Limit::kTimeout, api(handleGetTerminalConfig));
  Handle("POST /api/v1/config/terminal", Limit::kTimeout, api(handleSetTerminalConfig));
  Handle("GET /api/v1/openers", Limit::kTimeout, api(handleListOpeners));
  Handle("POST /api/v1/local/open-path", Limit::kTimeout, api(handleOpenLocalPath));
  Handle("GET /api/v1/update/check", Limit::kTimeout, api(handleCheckUpdate));
  Handle("GET /api/v1/config/github", Limit::kTimeout, api(handleGetGithubConfig));
  Handle("POST /api/v1/config/github", Limit::kTimeout, api(handleSetGithubConfig));
  // An API path that no route above takes, for any method, is no page of
  // the web application: its clients read JSON. A path that routes take
  // under other methods names them, as the router does.
  Handle("/api/", Limit::kNone, [this](ResponseWriter& w, const Request& r) {
    // No methods means the path is unknown and gives 404. A known path under the wrong method
    // gives 405: DELETE on "/api/v1/version" finds the GET route, so the path exists but the
    // method is refused.
    const std::vector<std::string> allowed = mux_.MethodsOf(r.raw_path());
    if (allowed.empty()) {
      WriteError(w, 404, "not found");
      return;
    }
    std::string allow;
    // Joins the names with a comma and a space, so GET and PUT become "GET, PUT".
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    // Set before WriteError, which sends the status and headers.
    w.header().Set("Allow", allow);
    WriteError(w, 405, "method not allowed");
  });
  // The web application takes every other request that no other route
  // takes, for any method; a program built without its files stops here.
  if (opts_.web != nullptr) {
    std::shared_ptr<const WebApp> app = NewWebAppOrExit(*opts_.web, opts_.base_path);
    // The handler's shared_ptr keeps the application alive for as long as the route table holds
    // it.
    Handle("/", Limit::kNone, [app](ResponseWriter& w, const Request& r) { app->handleSPA(w, r); });
  }
}

// Consults neither the store nor any service, so a 200 means that the server is answering requests
// and nothing more.
void Server::handleHealth(ResponseWriter& w, const Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("ok\n");
}

void Server::handleGetVersion(ResponseWriter& w, const Request&) {
  const VersionInfo& v = opts_.version;
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("version", v.version).KV("commit", v.commit).KV("build_date", v.build_date);
    // Written only when true, so clients must read a missing read_only as false. The capability
    // below is written in either case.
    if (v.read_only) j.KV("read_only", true);
    j.Key("capabilities").BeginObject().KV("run_runtime_v1", v.capabilities.run_runtime_v1).EndObject();
    j.EndObject();
  });
}

}  // namespace tarnwick::server
