#include "cmd/tarnwick/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

#include "cmd/tarnwick/app_telemetry.h"
#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/cli.h"
#include "cmd/tarnwick/cloud_sync.h"
#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/console.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/initial_sync.h"
#include "cmd/tarnwick/run_runtime.h"
#include "cmd/tarnwick/runtime.h"
#include "cmd/tarnwick/serve_config.h"
#include "cmd/tarnwick/signals.h"
#include "cmd/tarnwick/watch.h"
#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/log_target.h"
#include "internal/base/memory/allocator.h"
#include "internal/base/memory/idle_memory.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/config/tarnwick_toml.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/tasks.h"
#include "internal/fetch/fetch.h"
#include "internal/insights/skills.h"
#include "internal/localtools/localtools.h"
#include "internal/parser/registry.h"
#include "internal/pricing/pricing.h"
#include "internal/server/gist.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/local/settings_routes.h"
#include "internal/server/runs/run_routes.h"
#include "internal/server/server.h"
#include "internal/server/sessions/engine_sync_service.h"
#include "internal/server/sessions/import_spool.h"
#include "internal/server/statefile.h"
#include "internal/server/webapp_embedded.h"
#include "internal/sync/engine.h"
#include "internal/sync/resync.h"
#include "internal/sync/write_retry.h"

namespace tarnwick::cmd {

namespace {

// mkdir -p with mode 0755.
base::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::OK();
    return base::Status::Wrap(base::ErrnoStatus(ENOTDIR), "mkdir " + dir);
  }
  std::string parent = base::DirName(dir);
  if (parent != dir) TW_RETURN_IF_ERROR(MkdirAll(parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Status::Wrap(base::ErrnoStatus(errno), "mkdir " + dir);
  }
  return base::Status::OK();
}

// The clean-up steps registered so far; Run calls them last registered first
// and must be called on every orderly return, while the objects the steps
// refer to still exist.
class ShutdownSteps {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The start-up lock of this process while it is held. Every way out of
// serve removes it: the orderly shutdown, fatal, and std::exit or
// std::quick_exit from the libraries below (through atexit and
// at_quick_exit); only a kill leaves it for the readers
// that recognise a lock of a process that is gone.
std::atomic<bool> startup_lock_held{false};
std::string* startup_lock_dir = new std::string;

void releaseStartupLock() {
  if (startup_lock_held.exchange(false)) server::RemoveStartupLock(*startup_lock_dir);
}

void takeStartupLock(const std::string& data_dir) {
  static const bool registered =
      (std::atexit(releaseStartupLock) | std::at_quick_exit(releaseStartupLock)) == 0;
  (void)registered;
  *startup_lock_dir = data_dir;
  server::WriteStartupLock(data_dir);
  startup_lock_held = true;
}

// Ends the process with status 1 at once: the start-up lock is removed,
// nothing else is cleaned up.
[[noreturn]] void fatalExit() {
  releaseStartupLock();
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// A start-up failure that is reported as a line of the process log. The
// terminal gets it as every start-up failure: "fatal: <text>" on standard
// error, the one form the desktop application and scripts look for. The
// log line goes to debug.log once the log writes there; while the log
// still writes to standard error, the "fatal: " line stands for it, as a
// copy would say it twice.
void logFatalLine(std::ostream& err, const std::string& text) {
  if (!base::LogWritesStandardError()) base::LogLine(text);
  std::string line = "fatal: " + text + "\n";
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
  err.flush();
}

// Reads what the first session listing reads: the version probe, and on a
// reader connection every session's ordering keys, the newest sessions and
// their tool call counts. Run beside the initial sync, so that the first
// listing finds those pages in memory instead of faulting them in: a sync
// that changes nothing writes nothing, and any write makes the connections
// drop the pages (the listing then reads them as it would have anyway).
// Nothing it reads is kept as an answer.
void warmFirstListing(db::DB* db, const base::Context& ctx) {
  (void)db->IndexVersion();
  db::SessionFilter filter;
  filter.exclude_one_shot = true;
  (void)db->ListSessions(ctx, filter);
}

}  // namespace

void fatal(std::ostream& err, std::string_view message) {
  std::cout.flush();
  std::fflush(stdout);
  std::string line = "fatal: " + std::string(message) + "\n";
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
  err.flush();
  fatalExit();
}

namespace {

// Says why std::terminate was called, with what memory there is: the line is
// formed in a buffer of its own and written with one system call.
[[noreturn]] void onTerminate() {
  char line[512];
  int n = 0;
  bool out_of_resources = false;
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      n = std::snprintf(line, sizeof line, "fatal: out of memory\n");
      out_of_resources = true;
    } catch (const std::system_error& e) {
      // What std::thread throws when no thread can be had.
      out_of_resources =
          e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
      n = std::snprintf(line, sizeof line, "fatal: %s: %s\n",
                        out_of_resources ? "out of resources" : "internal error", e.what());
    } catch (const std::exception& e) {
      n = std::snprintf(line, sizeof line, "fatal: internal error: %s\n", e.what());
    } catch (...) {
      n = std::snprintf(line, sizeof line, "fatal: internal error: an exception of an unknown type\n");
    }
  } else {
    n = std::snprintf(line, sizeof line, "fatal: internal error: std::terminate called\n");
  }
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
  if (n > 0 && line[n - 1] != '\n') line[n - 1] = '\n';
  (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  if (!base::LogWritesStandardError()) {
    try {
      base::LogLine(std::string_view(line + 7, static_cast<size_t>(n) - 8));
    } catch (...) {
    }
  }
  if (out_of_resources) fatalExit();
  std::abort();
}

}  // namespace

void InstallTerminateHandler() { std::set_terminate(onTerminate); }

void truncateLogFile(const std::string& path, int64_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_size <= limit) return;
  // Opened without following a link that may have replaced the file since.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.valid()) (void)::ftruncate(file.get(), 0);
}

void setupLogFile(const std::string& data_dir) {
  std::string path = base::JoinPath(data_dir, "debug.log");
  truncateLogFile(path, kLogFileLimit);
  // Created here so that a new file gets mode 0644.
  base::UniqueFd created(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (base::Status st = base::SetLogOutputFile(path); !st.ok()) {
    base::Logf("warning: cannot open log file: {}", st.message());
  }
}

std::unique_ptr<db::DB> mustOpenDB(const config::Config& cfg, std::ostream& err, base::Env& env) {
  // On a disk with no room left the index is read as it is: the server
  // answers from it and writes once there is room, and a sync says the
  // disk is full rather than failing to open.
  db::OpenOptions options = oneshot::WriterOpenOptions(err);
  options.read_only_when_full = true;
  options.env = &env;
  base::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg.db_path, options);
  if (!opened.ok()) fatal(err, "opening database: " + opened.status().message());
  std::unique_ptr<db::DB> index = std::move(opened).value();
  if (index->ReadingOnly())
    ConsoleWrite(err, "warning: disk full: " + index->WriteRefusal().message() + "\n");
  if (const std::string aside = index->RecoveredFrom(); !aside.empty()) {
    ConsoleWrite(err,
                 fmt::format("warning: the index could not be read; it was moved to {} and is built afresh "
                             "(what it held of yours is carried over after the first sync)\n",
                             aside));
  }
  if (!cfg.cursor_secret.empty()) {
    std::optional<std::string> key = base::Base64Decode(cfg.cursor_secret);
    if (!key.has_value()) fatal(err, "invalid cursor secret: illegal base64 data");
    index->SetCursorSecret(*key);
  }
  return index;
}

std::string readyLine(std::string_view version, const std::string& local_url, const std::string& public_url,
                      const std::string& elapsed) {
  if (public_url == local_url) {
    return fmt::format("tarnwick {} listening at {} (started in {})\n", version, local_url, elapsed);
  }
  return fmt::format("tarnwick {} backend at {}, public at {} (started in {})\n", version, local_url,
                     public_url, elapsed);
}

int RunServeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("tarnwick", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetUsage([](FlagSet& set) {
    set.Output() << kServeUsageHead;
    set.PrintDefaults();
  });
  ServeFlags serve_flags(&fs);
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);
  return RunServe(serve_flags.Given(), out, err);
}

namespace {

// The product settings (tarnwick.toml) and the built-in insight skills.
config::TarnwickConfig loadProductSettings(const std::string& data_dir, std::ostream& err) {
  config::TarnwickConfig product;
  if (base::Result<config::TarnwickConfig> loaded_product = config::LoadTarnwick(data_dir);
      loaded_product.ok()) {
    product = std::move(loaded_product).value();
  } else {
    // The defaults saved next would replace what the file holds: it is moved
    // aside whole first, and the user is told where. When it cannot be
    // moved, every save refuses to replace it (SaveTarnwick).
    base::Logf("warning: loading tarnwick.toml: {}", loaded_product.status().message());
    std::string note;
    if (base::Result<std::string> aside = config::SetAsideTarnwick(data_dir); aside.ok()) {
      note = fmt::format(
          "tarnwick.toml could not be loaded; it was moved to {} and the default skills are used", *aside);
    } else {
      note = fmt::format(
          "tarnwick.toml could not be loaded and is left as it is; skill changes are not saved "
          "until it loads ({})",
          aside.status().message());
    }
    base::Logf("warning: {}", note);
    err << "warning: loading tarnwick.toml: " << loaded_product.status().message() << "\n"
        << "warning: " << note << "\n";
  }
  if (insights::EnsureResult ensured = insights::EnsureDefaults(data_dir, product); !ensured.status.ok()) {
    base::Logf("warning: ensuring default skills: {}", ensured.status.message());
  }
  return product;
}

// The host and the access token that remote access needs. True when the
// host was widened to every interface (the console then says so once the
// port is known).
bool prepareRemoteAccess(config::Config& cfg, std::ostream& out, std::ostream& err) {
  // Remote access. Behind the managed proxy the server itself stays on its
  // loopback host: widening it would open the backend on every interface.
  const bool widened =
      cfg.remote_access && !cfg.host_explicit && cfg.host == "127.0.0.1" && cfg.proxy.mode.empty();
  if (widened) cfg.host = "0.0.0.0";
  // Requests through the managed proxy are never local callers, so a proxy
  // mode needs the access token as much as remote access does.
  if (cfg.remote_access || !cfg.proxy.mode.empty()) {
    if (base::Status st = cfg.EnsureAuthToken(); !st.ok()) {
      logFatalLine(err, "Failed to generate auth token: " + st.message());
      fatalExit();
    }
  }
  if (cfg.remote_access && !widened) {
    ConsoleWrite(out, fmt::format("Remote access enabled: clients must present the access token stored as "
                                  "auth_token in {} (or given in TARNWICK_AUTH_TOKEN)\n",
                                  cfg.ConfigPath()));
  }
  return widened;
}

// The server's options: the configuration's, with the parts serve made
// (the index, the telemetry sender, the watcher, the local tools).
server::Options serveServerOptions(const config::Config& cfg, const base::Context& stop, db::DB* db,
                                   telemetry::Controller* app_telemetry,
                                   const std::shared_ptr<config::Config>& token_owner,
                                   std::unique_ptr<FileWatchManager>& watch, config::TarnwickConfig product,
                                   const std::shared_ptr<const localtools::Registry>& local_tools) {
  server::Options opts = server::OptionsFromConfig(cfg);
  opts.version.version = kVersion;
  opts.version.commit = kCommit;
  opts.version.build_date = kBuildDate;
  opts.version.read_only = false;
  opts.version.capabilities.run_runtime_v1 = cfg.run_runtime_v1;
  opts.data_dir = cfg.data_dir;
  opts.base_context = stop;
  opts.web = &server::EmbeddedWebApp();
  opts.github = std::make_shared<server::GithubSettings>(
      cfg.github_token,
      [token_owner](const std::string& token) { return token_owner->SaveGithubToken(token); });
  opts.index_version = [db] { return db->IndexVersion(); };
  // The hosted-account routes share the GitHub token's configuration copy:
  // one in-memory sign-in for the whole server.
  opts.account = token_owner;
  opts.telemetry = app_telemetry;
  // The settings routes' own copy of the configuration, the telemetry
  // switch, and the hook that rebuilds the watcher over changed agent
  // directories.
  opts.config = std::make_shared<const config::Config>(cfg);
  opts.telemetry_settings = server::TelemetrySettingsOf(app_telemetry);
  opts.agent_dirs_changed = [&watch](const config::Config& changed) { watch->Update(changed.agent_dirs); };
  opts.tarnwick = std::move(product);
  opts.local_tools = local_tools;
  return opts;
}

// Cloud sync: built whether or not someone is signed in now, since it
// reads the signed-in account at every pass (and runs none while signed
// out); stopped before the server and the index go.
void startCloudSync(db::DB* db, const config::Config& cfg, const std::shared_ptr<config::Config>& token_owner,
                    const std::shared_ptr<server::AuthTokenProvider>& hosted_tokens, server::Server& srv,
                    const base::Context& stop, ShutdownSteps& shutdown) {
  base::Result<std::unique_ptr<cloudsync::Engine>> cloud =
      newCloudSyncEngine(db, cfg, token_owner, hosted_tokens);
  if (!cloud.ok()) {
    base::Logf("cloudsync: disabled: {}", cloud.status().message());
  } else {
    std::shared_ptr<cloudsync::Engine> cloud_engine = std::move(cloud).value();
    srv.AttachCloudSync(cloud_engine);
    cloud_engine->Start(stop);
    base::Logf("cloudsync: started (enabled={})", cfg.cloud_sync.enabled);
    shutdown.Add([cloud_engine] { cloud_engine->Stop(); });
  }
}

// Flushes what the telemetry sender holds, for 3 s at most.
void closeTelemetry(telemetry::Controller& app_telemetry) {
  const base::WithCancelResult limit =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  if (base::Status st = app_telemetry.Close(&limit.ctx); !st.ok()) {
    base::Logf("telemetry shutdown: {}", st.message());
  }
  limit.cancel();
}

// The resync stops using the run runtime, the runtime stops within its
// budget, and then every run task and both workers are joined even when
// the budget ran out (they end promptly once their contexts are
// cancelled).
void stopRunRuntime(sync::Engine& engine, std::unique_ptr<RunRuntimeController>& run_runtime) {
  engine.SetResyncQuiescer(nullptr);
  const base::WithCancelResult budget =
      base::WithTimeout(base::Context::Background(), kRunRuntimeShutdownBudget);
  if (base::Status st = run_runtime->Shutdown(budget.ctx); !st.ok()) {
    base::Logf("run runtime shutdown: {}", st.message());
  }
  budget.cancel();
  run_runtime.reset();
}

// The state file that tells other processes where this server listens; once
// it is written the start-up lock goes, else the lock stays as the fallback.
void writeServeStateFile(const config::Config& cfg, ShutdownSteps& shutdown) {
  if (base::Result<std::string> state = server::WriteStateFile(cfg.data_dir, cfg.host, cfg.port, kVersion);
      !state.ok()) {
    base::Logf("warning: could not write state file: {} (keeping startup lock as fallback)",
               state.status().message());
  } else {
    shutdown.Add([dir = cfg.data_dir, port = cfg.port] { server::RemoveStateFile(dir, port); });
    releaseStartupLock();
  }
}

// How often the server looks whether it has gone idle.
constexpr auto kIdleLookInterval = std::chrono::seconds(10);

// Until `ctx` ends: whenever the server has gone quiet after a busy spell
// (a sync's writes, a run of reads), the index connections' page caches
// are emptied and the pages of the index they mapped unmapped, and the
// heap's free pages go back to the system (the top of every arena
// included), so that an idle server holds what it needs and not what the
// spell left behind.
void returnMemoryWhenIdle(const base::Context& ctx, db::DB& db, const server::Server& srv) {
  base::IdleMemory idle({
      .requests = [&srv] { return srv.requests_begun(); },
      .writes =
          [&db] {
            base::Result<uint64_t> version = db.IndexVersion();
            return version.ok() ? *version : 0;
          },
      .resident = [] { return base::ResidentBytes(); },
      .release =
          [&db] {
            const int64_t before = base::ResidentBytes();
            db.ReleaseWriterCache();
            if (std::shared_ptr<db::Pool> readers = db.Reader()) readers->ReleaseIdleMemory();
            base::ReturnFreedMemory();
            base::Logf("idle: memory returned, resident {} MB -> {} MB", before >> 20,
                       base::ResidentBytes() >> 20);
          },
  });
  while (!ctx.WaitFor(kIdleLookInterval)) idle.Look();
}

// The configuration: defaults, config.toml, environment, given flags; its
// data directory made. nullopt once the reason is written to `err`.
std::optional<config::Config> loadServeConfig(const config::GivenFlags& given, std::ostream& err) {
  base::Result<config::Config> loaded = config::Load(&given);
  if (!loaded.ok()) {
    logFatalLine(err, "loading config: " + loaded.status().message());
    return std::nullopt;
  }
  config::Config cfg = std::move(loaded).value();
  if (base::Status st = MkdirAll(cfg.data_dir); !st.ok()) {
    logFatalLine(err, "creating data dir: " + st.message());
    return std::nullopt;
  }
  return cfg;
}

// What an earlier process left, set right once the index is open, and the
// configured agent directories checked. Returns whether this process owns
// the data directory.
bool tidyAfterEarlierServe(const config::Config& cfg, db::DB& db, std::ostream& err) {
  // Tasks left running belong to an ended process only when no other server
  // holds this data directory; a second serve beside a live one leaves the
  // live one's tasks alone.
  const bool owns_data_dir = !server::OtherServerHoldsDataDir(cfg.data_dir);
  if (owns_data_dir) {
    // On a full disk (an index open for reading only among them) they stay
    // as they are: the server starts all the same.
    if (base::Status st = db::CancelStaleRunningTasks(db); !st.ok()) {
      if (!db::sql::IsDiskFull(st)) fatal(err, "opening database: " + st.message());
      base::Logf("warning: canceling stale running tasks: {}", st.message());
    }
  }

  for (const parser::AgentDef& def : parser::AgentRegistry()) {
    if (cfg.IsUserConfigured(def.type)) WarnMissingDirs(cfg.ResolveDirs(def.type), def.type, err);
  }

  // Leftovers of a full resync or a chat-export import that was cut off. The
  // index lock this handle holds keeps out any live resync's files; a live
  // import holds a lock on its own spool file.
  sync::RemoveResyncLeftovers(db);
  server::RemoveImportLeftovers();
  return owns_data_dir;
}

// Remote access: the host and the access token, then the configuration the
// server runs with (its port found from `configured_port`).
void prepareServeAccess(config::Config& cfg, int configured_port, std::ostream& out, std::ostream& err) {
  const bool widened = prepareRemoteAccess(cfg, out, err);
  base::Result<config::Config> prepared = prepareServeRuntimeConfig("serve", configured_port, cfg, out);
  if (!prepared.ok()) fatal(err, prepared.status().message());
  cfg = std::move(prepared).value();
  // Nobody asked for a host: say plainly that the server is open to the
  // network, where, and what guards it.
  if (widened) {
    ConsoleWrite(out, fmt::format("Remote access enabled: listening on every interface at {}:{}; every API "
                                  "request must present the access token stored as auth_token in {} (or "
                                  "given in TARNWICK_AUTH_TOKEN)\n",
                                  cfg.host, cfg.port, cfg.ConfigPath()));
  }
}

// The run runtime, paused by the engine's full resync. Only the process
// that owns the data directory may end the runs an earlier process left
// active: another live server's runs are its own.
std::unique_ptr<RunRuntimeController> startRunRuntime(
    const base::Context& stop, db::DB* db, server::Server& srv,
    const std::shared_ptr<server::AuthTokenProvider>& hosted_tokens, telemetry::Recorder* recorder,
    const config::Config& cfg, bool owns_data_dir, sync::Engine& engine, std::ostream& err) {
  if (!owns_data_dir)
    base::Logf("run runtime: another server holds {}; its runs are left alone", cfg.data_dir);
  base::Result<std::unique_ptr<RunRuntimeController>> configured = RunRuntimeController::Configure(
      stop, RunRuntimeDeps{.db = db,
                           .server = &srv,
                           .tokens = server::NewRunTokenProvider(hosted_tokens),
                           .tools = NewRegistryToolExecutor(srv.local_tools()),
                           .recorder = recorder,
                           .cfg = &cfg,
                           .reconcile_stale_runs = owns_data_dir});
  if (!configured.ok()) fatal(err, "configuring run runtime: " + configured.status().message());
  std::unique_ptr<RunRuntimeController> run_runtime = std::move(configured).value();
  engine.SetResyncQuiescer(
      [rt = run_runtime.get()](const base::Context& ctx) { return rt->QuiesceForResync(ctx); });
  return run_runtime;
}

}  // namespace

int RunServe(const config::GivenFlags& given, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();

  std::optional<config::Config> loaded = loadServeConfig(given, err);
  if (!loaded) return 1;
  config::Config cfg = std::move(*loaded);

  setupLogFile(cfg.data_dir);
  // The price refresh after the initial sync needs the HTTP client library.
  // Opened only then, its loading held up the threads the server starts
  // next (no thread starts while the loader works): it is opened beside the
  // index's open instead.
  fetch::OpenLibraryInBackground();
  if (base::Status st = validateServeConfig(cfg); !st.ok())
    fatal(err, "invalid serve config: " + st.message());

  ShutdownSteps shutdown;
  takeStartupLock(cfg.data_dir);
  shutdown.Add(releaseStartupLock);

  // Product settings and the built-in insight skills.
  config::TarnwickConfig product = loadProductSettings(cfg.data_dir, err);

  std::unique_ptr<db::DB> index = mustOpenDB(cfg, err);
  db::DB* db = index.get();
  shutdown.Add([&index] {
    (void)index->Close();
    index.reset();
  });
  const bool owns_data_dir = tidyAfterEarlierServe(cfg, *db, err);

  StopSignals signals;
  if (base::Status st = signals.Start(); !st.ok()) fatal(err, st.message());
  shutdown.Add([&signals] { signals.Release(); });
  const base::Context& stop = signals.ctx();

  std::thread warm_listing;
  if (!db->NeedsResync()) warm_listing = std::thread([db, &stop] { warmFirstListing(db, stop); });
  shutdown.Add([&warm_listing] {
    if (warm_listing.joinable()) warm_listing.join();
  });

  std::unique_ptr<sync::Engine> engine =
      sync::NewEngine(db, cfg.agent_dirs, "local", cfg.result_content_blocked_categories);
  shutdown.Add([&engine] { engine.reset(); });

  if (db->NeedsResync()) {
    runInitialResync(stop, *engine, out, err);
  } else {
    runInitialSync(stop, *engine, out, err);
  }
  if (!stop.Done()) carryOverRecovered(*db, err);
  if (stop.Done()) {
    shutdown.Run();
    return 0;
  }

  std::shared_ptr<pricing::PriceRefresh> price_refresh = pricing::SeedPricing(db);
  shutdown.Add([price_refresh] {
    if (price_refresh != nullptr) price_refresh->Abandon();
  });

  // File watching, and the full syncs that catch what it misses. The watcher
  // is set up on a thread of its own; serve does not wait for it. All of
  // them are stopped and joined before the index closes.
  const base::WithCancelResult loops = base::WithCancel(base::Context::Background());
  auto watch = std::make_unique<FileWatchManager>(engine.get(), cfg.watch_exclude_patterns, out);
  std::thread watch_start([&watch, &engine, dirs = cfg.agent_dirs, ctx = loops.ctx] {
    watch->Start(dirs);
    // A file written after the initial sync looked at it and before its
    // directory was watched (a session written on through a restart) would
    // wait for the next scheduled sync: one more pass, now that every later
    // change reaches the watcher, takes it in.
    if (!ctx.Done()) engine->SyncAll(ctx, {});
  });
  std::thread periodic([&engine, ctx = loops.ctx] { startPeriodicSync(ctx, *engine); });
  // Writes that failed on the index (a full disk) are tried again, with a
  // back-off, until they land: the files they came from may not change again.
  std::thread write_retries([&engine, ctx = loops.ctx] { sync::RunWriteRetries(ctx, *engine); });
  shutdown.Add([&] {
    loops.cancel();
    if (watch_start.joinable()) watch_start.join();
    watch->Close();
    if (periodic.joinable()) periodic.join();
    if (write_retries.joinable()) write_retries.join();
  });

  const int configured_port = cfg.port;
  prepareServeAccess(cfg, configured_port, out, err);

  // The telemetry sender. It is flushed (3 s at most) after the server and
  // the run runtime have stopped, before the watcher.
  std::unique_ptr<telemetry::Controller> app_telemetry = NewAppTelemetry(cfg);
  shutdown.Add([&app_telemetry] { closeTelemetry(*app_telemetry); });

  // The local read-only tools over the index; the server checks them
  // against their manifest, and the run runtime will take the same registry.
  std::shared_ptr<const localtools::Registry> local_tools =
      localtools::Registry::New(localtools::StoreQuerier(db));

  auto token_owner = std::make_shared<config::Config>(cfg);
  std::unique_ptr<server::Server> srv =
      server::Server::New(serveServerOptions(cfg, stop, db, app_telemetry.get(), token_owner, watch,
                                             std::move(product), local_tools),
                          db);
  // The one token source of the hosted services for this server; the run
  // runtime's cloud runner and cloud sync take this same provider.
  std::shared_ptr<server::AuthTokenProvider> hosted_tokens = srv->NewAuthTokenProvider();
  srv->SetSyncService(server::NewEngineSyncService(engine.get()));
  shutdown.Add([&srv] { srv.reset(); });
  const base::WithCancelResult idle_scope = base::WithCancel(base::Context::Background());
  std::thread idle_memory([db, &srv, ctx = idle_scope.ctx] { returnMemoryWhenIdle(ctx, *db, *srv); });
  shutdown.Add([&idle_scope, &idle_memory] {
    idle_scope.cancel();
    if (idle_memory.joinable()) idle_memory.join();
  });

  std::unique_ptr<RunRuntimeController> run_runtime =
      startRunRuntime(stop, db, *srv, hosted_tokens, app_telemetry.get(), cfg, owns_data_dir, *engine, err);
  // Stopped before the server and the index go.
  shutdown.Add([&run_runtime, &engine] { stopRunRuntime(*engine, run_runtime); });

  startCloudSync(db, cfg, token_owner, hosted_tokens, *srv, stop, shutdown);

  // The first listing then comes to a connection that holds its pages.
  if (warm_listing.joinable()) warm_listing.join();

  base::Result<std::unique_ptr<ServeRuntime>> runtime =
      startServerWithOptionalCaddy(stop, *srv, "serve", configured_port, cfg);
  if (!runtime.ok()) {
    if (stop.Done() && runtime.status().Is(stop.Err())) {
      shutdown.Run();
      return 0;
    }
    fatal(err, runtime.status().message());
  }
  std::unique_ptr<ServeRuntime> rt = std::move(runtime).value();

  writeServeStateFile(cfg, shutdown);

  ConsoleWrite(out, readyLine(kVersion, rt->local_url, rt->public_url,
                              elapsedText(std::chrono::steady_clock::now() - started)));

  if (base::Status st = waitForServerRuntime(stop, *srv, *rt, err); !st.ok()) fatal(err, st.message());
  rt.reset();
  shutdown.Run();
  return 0;
}

}  // namespace tarnwick::cmd
