/*
 * Runs the PostgreSQL commands: RunPG picks push, status or serve from the first argument and
 * hands the remaining arguments to that command. Each one parses its flags, loads the config and
 * checks the [pg] settings before it connects. Push brings the local database up to date and then
 * copies from it to PostgreSQL, status prints what the sync engine reports, and serve runs the web
 * server on a store backed by PostgreSQL. Failures mostly go through fatal, and the code after
 * such a call relies on it not returning. The sync engine and the server hold raw pointers to the
 * database or store they use, so teardown closes the user before what it uses.
 */
#include "cmd/tarnwick/pg_cmd.h"

#include <ostream>

#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/console.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/runtime.h"
#include "cmd/tarnwick/serve.h"
#include "cmd/tarnwick/serve_config.h"
#include "cmd/tarnwick/signals.h"
#include "cmd/tarnwick/sync_cmd.h"
#include "internal/base/crypto.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/terminal_text.h"
#include "internal/base/utf8.h"
#include "internal/config/auth.h"
#include "internal/db/db.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/schema.h"
#include "internal/postgres/store.h"
#include "internal/postgres/sync.h"
#include "internal/server/server.h"
#include "internal/server/webapp_embedded.h"
#include "internal/timeutil/time.h"

namespace tarnwick::cmd {

namespace {

// The settings of [pg], resolved and checked; `prefix` names the command.
base::Result<config::PGConfig> ResolvedPG(const config::Config& cfg, std::string_view prefix) {
  base::Result<config::PGConfig> pg = cfg.ResolvePG();
  if (!pg.ok()) return base::Errorf("{}: {}", prefix, pg.status().message());
  // Checked apart from ValidateConfig so that a missing url gets its own message, e.g. "pg push:
  // url not configured".
  if (pg->url.empty()) return base::Errorf("{}: url not configured", prefix);
  if (base::Status st = postgres::ValidateConfig(pg->url, pg->allow_insecure); !st.ok()) {
    return base::Errorf("{}: {}", prefix, st.message());
  }
  return pg;
}

// Returns only with a loaded config and an existing data directory; either failure ends the
// command through fatal. Callers can therefore use cfg.data_dir at once, as they do for the log
// file.
config::Config MustLoadMinimal(std::ostream& err) {
  base::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) fatal(err, "loading config: " + cfg.status().message());
  if (base::Status st = oneshot::MakeDirs(cfg->data_dir); !st.ok())
    fatal(err, "creating data dir: " + st.message());
  return std::move(cfg).value();
}

// Order matters here: flags and project filters are settled first, then the local sync runs, and
// only then is PostgreSQL contacted. A bad filter thus costs no sync.
int RunPGPush(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("pg push", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick pg push [flags]", "Push local session data to PostgreSQL."));
  // The flag pointers hold their defaults until Parse has run, so their values are read only below
  // it.
  bool* full = fs.Bool("full", false, "Force full local resync and PG push");
  std::string* projects = fs.String("projects", "", "Comma-separated list of projects to push (inclusive)");
  std::string* excluded =
      fs.String("exclude-projects", "", "Comma-separated list of projects to exclude from push");
  bool* all_projects = fs.Bool("all-projects", false, "Ignore configured project filters for this run");
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);
  if (!projects->empty() && !excluded->empty()) {
    fatal(err, "pg push: --projects and --exclude-projects are mutually exclusive");
  }
  // --all-projects means no filter at all, which a filter flag on the same command line would
  // contradict.
  if (*all_projects && (!projects->empty() || !excluded->empty())) {
    fatal(err, "pg push: --all-projects cannot be combined with --projects or --exclude-projects");
  }

  config::Config cfg = MustLoadMinimal(err);
  setupLogFile(cfg.data_dir);
  if (base::Status st = requireAuth(&cfg); !st.ok()) fatal(err, "authentication required: " + st.message());
  base::Result<config::PGConfig> pg = ResolvedPG(cfg, "pg push");
  if (!pg.ok()) fatal(err, pg.status().message());

  // The configured lists are the starting point; --all-projects starts from two empty lists
  // instead.
  std::vector<std::string> include = *all_projects ? std::vector<std::string>{} : pg->projects;
  std::vector<std::string> exclude = *all_projects ? std::vector<std::string>{} : pg->exclude_projects;
  // A filter flag replaces both configured lists, not just its own. With projects = a in the
  // config and --exclude-projects b, include becomes empty and exclude becomes {b}. Without the
  // clearing, the check below would reject that run.
  if (!projects->empty()) {
    include = splitProjectList(*projects);
    exclude.clear();
  }
  if (!excluded->empty()) {
    include.clear();
    exclude = splitProjectList(*excluded);
  }
  // Each flag clears the opposite list, so this can fire only when the config itself sets both and
  // no filter flag was given.
  if (!include.empty() && !exclude.empty())
    fatal(err, "pg push: projects and exclude_projects are mutually exclusive");

  std::unique_ptr<db::DB> local = mustOpenDB(cfg, err);
  std::string failure;
  // The return value says whether a resync took place, while an error comes back through
  // `failure`, so both have to be looked at.
  const bool resynced = RunLocalSync(local.get(), *full, cfg, out, err, &failure);
  // A push after a local sync that failed would send an index that is not
  // what the sources hold.
  if (!failure.empty()) fatal(err, "pg push: " + failure);

  // The user id and email are read from cfg.auth, which requireAuth may have updated above, so the
  // options must be built after that check.
  postgres::SyncOptions opts{.url = pg->url,
                             .schema = pg->schema,
                             .machine = pg->machine_name,
                             .allow_insecure = pg->allow_insecure,
                             .user_id = cfg.auth.user_id,
                             .email = cfg.auth.user_email,
                             .projects = include,
                             .exclude_projects = exclude};
  // The engine keeps using the local database through a raw pointer, so `local` must stay open
  // until the engine is closed.
  base::Result<std::unique_ptr<postgres::Sync>> engine = postgres::Sync::New(opts, local.get());
  if (!engine.ok()) fatal(err, "pg push: " + engine.status().message());

  StopSignals signals;
  if (base::Status st = signals.Start(); !st.ok()) fatal(err, st.message());
  // The schema has to be in place before Push writes to it. Both calls take the signal context, so
  // a stop request can reach them.
  if (base::Status st = (*engine)->EnsureSchema(signals.ctx()); !st.ok())
    fatal(err, "pg push schema: " + st.message());
  // Either the flag or a resync done by the local step makes this a full push.
  base::Result<postgres::PushResult> result = (*engine)->Push(signals.ctx(), *full || resynced);
  if (!result.ok()) fatal(err, "pg push: " + result.status().message());
  // Adding 500 microseconds before the truncating cast rounds to the nearest millisecond: 12.5 ms
  // becomes 13 and 12.4 ms becomes 12.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(result->duration + std::chrono::microseconds(500))
          .count();
  ConsoleWrite(out,
               fmt::format("Pushed {} sessions, {} messages in {}\n", result->sessions_pushed,
                           result->messages_pushed, base::FormatDuration(std::chrono::milliseconds(ms))));
  if (result->sessions_deleted > 0) {
    ConsoleWrite(out, fmt::format("Deleted {} sessions from remote\n", result->sessions_deleted));
  }
  // Checked after the summary is printed, so a partly failed push still shows what was sent before
  // the command ends with an error.
  if (result->errors > 0) fatal(err, fmt::format("pg push: {} session(s) failed", result->errors));
  signals.Release();
  (void)(*engine)->Close();
  (void)local->Close();
  return 0;
}

// Reads only: unlike push, it neither calls requireAuth nor syncs the local database first.
int RunPGStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("pg status", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick pg status", "Show PostgreSQL sync status."));
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);
  config::Config cfg = MustLoadMinimal(err);
  setupLogFile(cfg.data_dir);
  base::Result<std::unique_ptr<db::DB>> opened = db::DB::Open(cfg.db_path);
  if (!opened.ok()) fatal(err, "opening database: " + opened.status().message());
  std::unique_ptr<db::DB> local = std::move(opened).value();
  base::Result<config::PGConfig> pg = ResolvedPG(cfg, "pg status");
  if (!pg.ok()) fatal(err, pg.status().message());
  // User, email and project lists are left at their defaults, since this engine is used only to
  // ask for the status and never to push.
  base::Result<std::unique_ptr<postgres::Sync>> engine =
      postgres::Sync::New({.url = pg->url,
                           .schema = pg->schema,
                           .machine = pg->machine_name,
                           .allow_insecure = pg->allow_insecure},
                          local.get());
  if (!engine.ok()) fatal(err, "pg status: " + engine.status().message());
  StopSignals signals;
  if (base::Status st = signals.Start(); !st.ok()) fatal(err, st.message());
  base::Result<postgres::SyncStatus> status = (*engine)->Status(signals.ctx());
  if (!status.ok()) fatal(err, "pg status: " + status.status().message());
  // The machine name and the push time are text from outside this function, so they pass through
  // TerminalText before reaching the console. An empty push time is shown as "never".
  ConsoleWrite(out,
               fmt::format("Machine:     {}\nLast push:   {}\nPG sessions: {}\nPG messages: {}\n",
                           base::TerminalText(status->machine),
                           status->last_push_at.empty() ? "never" : base::TerminalText(status->last_push_at),
                           status->pg_sessions, status->pg_messages));
  signals.Release();
  (void)(*engine)->Close();
  (void)local->Close();
  return 0;
}

// Parse errors are returned here rather than ending the process inside Parse, which lets this
// command answer help with 0 and log other errors before it exits.
int RunPGServe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("pg serve", ErrorHandling::kContinueOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick pg serve [flags]", "Serve read-only UI from PostgreSQL."));
  std::string* base_path =
      fs.String("base-path", "", "URL prefix for reverse-proxy subpath (e.g. /tarnwick)");
  ServeFlags serve_flags(&fs);
  if (base::Status st = fs.Parse(args); !st.ok()) {
    // Help is an answer, not a failure: the usage is printed.
    if (IsHelpRequest(st)) return 0;
    base::LogLine("parsing flags: " + st.message());
    fatal(err, "parsing flags: " + st.message());
  }
  // Collected after Parse, because the loader needs the flags that were actually given.
  config::GivenFlags given = serve_flags.Given();
  base::Result<config::Config> loaded = config::LoadPGServe(&given);
  if (!loaded.ok()) fatal(err, "loading config: " + loaded.status().message());
  config::Config cfg = std::move(loaded).value();
  if (base::Status st = oneshot::MakeDirs(cfg.data_dir); !st.ok())
    fatal(err, "creating data dir: " + st.message());
  setupLogFile(cfg.data_dir);
  if (base::Status st = requireAuth(&cfg); !st.ok()) fatal(err, "authentication required: " + st.message());

  // Remote access follows the bind host alone.
  cfg.remote_access = !isLoopbackHost(cfg.host);
  // A loopback bind needs no token from here. For other hosts the token is ensured before
  // validateServeConfig, so the validation sees the final config.
  if (cfg.remote_access) {
    if (base::Status st = cfg.EnsureAuthToken(); !st.ok())
      fatal(err, "pg serve: generating auth token: " + st.message());
  }
  if (base::Status st = validateServeConfig(cfg); !st.ok())
    fatal(err, "invalid serve config: " + st.message());
  base::Result<config::PGConfig> pg = ResolvedPG(cfg, "pg serve");
  if (!pg.ok()) fatal(err, pg.status().message());
  base::Result<std::unique_ptr<postgres::Store>> opened =
      postgres::Store::New(pg->url, pg->schema, pg->allow_insecure);
  if (!opened.ok()) fatal(err, "pg serve: " + opened.status().message());
  std::unique_ptr<postgres::Store> store = std::move(opened).value();

  StopSignals signals;
  if (base::Status st = signals.Start(); !st.ok()) fatal(err, st.message());
  const base::Context& stop = signals.ctx();
  // A failure is only logged, because the role may lack the right to change a schema that is
  // already usable. The compatibility check below decides whether serving can go on.
  if (base::Status st = postgres::EnsureSchema(stop, store->DB(), pg->schema); !st.ok()) {
    base::Logf("pg serve: auto-migrate: {} (continuing)", st.message());
  }
  if (base::Status st = postgres::CheckSchemaCompat(stop, store->DB()); !st.ok()) {
    fatal(err, fmt::format(
                   "pg serve: schema incompatible: {}\nDrop and recreate the PG schema, then run 'tarnwick "
                   "pg push --full' to repopulate.",
                   st.message()));
  }

  // Saved now because cfg is replaced by the prepared config, whose port may differ, and the start
  // call below still needs the port first asked for.
  const int requested_port = cfg.port;
  base::Result<config::Config> prepared = prepareServeRuntimeConfig("pg-serve", requested_port, cfg, out);
  if (!prepared.ok()) fatal(err, "pg serve: " + prepared.status().message());
  cfg = std::move(prepared).value();

  // Built from the prepared config, so it must follow the assignment above; the fields set below
  // override what the config gave.
  server::Options opts = server::OptionsFromConfig(cfg);
  opts.version.version = kVersion;
  opts.version.commit = kCommit;
  opts.version.build_date = kBuildDate;
  opts.version.read_only = true;
  opts.version.capabilities.run_runtime_v1 = false;
  opts.data_dir = cfg.data_dir;
  opts.base_context = stop;
  opts.web = &server::EmbeddedWebApp();
  // Trailing slashes are dropped: "/tarnwick/" becomes "/tarnwick", and "/" becomes the empty
  // string. Without the flag, the value from the config options stays.
  if (!base_path->empty()) {
    std::string trimmed = *base_path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    opts.base_path = trimmed;
  }
  // This is a copy, so later changes to the local cfg do not reach the server's account settings.
  opts.account = std::make_shared<config::Config>(cfg);
  std::unique_ptr<server::Server> srv = server::Server::New(std::move(opts), store.get());

  base::Result<std::unique_ptr<ServeRuntime>> runtime =
      startServerWithOptionalCaddy(stop, *srv, "pg-serve", requested_port, cfg);
  if (!runtime.ok()) {
    // A stop request during start-up is a normal end and returns 0. Both conditions are needed: a
    // different error that merely coincides with a stop is still reported as a failure.
    if (stop.Done() && runtime.status().Is(stop.Err())) {
      signals.Release();
      srv.reset();
      (void)store->Close();
      return 0;
    }
    fatal(err, "pg serve: " + runtime.status().message());
  }
  std::unique_ptr<ServeRuntime> rt = std::move(runtime).value();
  // The message says where the token is kept and does not print the token itself.
  if (cfg.remote_access && !cfg.auth_token.empty()) {
    ConsoleWrite(out, fmt::format("Remote access enabled: clients must present the access token stored as "
                                  "auth_token in {} (or given in TARNWICK_AUTH_TOKEN)\n",
                                  cfg.ConfigPath()));
  }
  if (rt->public_url == rt->local_url) {
    ConsoleWrite(out, fmt::format("tarnwick {} (pg read-only) at {}\n", kVersion, rt->local_url));
  } else {
    ConsoleWrite(out, fmt::format("tarnwick {} (pg read-only) backend at {}, public at {}\n", kVersion,
                                  rt->local_url, rt->public_url));
  }
  if (base::Status st = waitForServerRuntime(stop, *srv, *rt, err); !st.ok())
    fatal(err, "pg serve: " + st.message());
  // The runtime goes first because it was started on *srv, then the server, and the store last
  // because the server reads from it.
  rt.reset();
  signals.Release();
  srv.reset();
  (void)store->Close();
  return 0;
}

}  // namespace

// Splits at commas, trims each item and drops empty ones, keeping order and duplicates: " a, ,b,"
// gives {"a", "b"}, and an empty text gives an empty list.
std::vector<std::string> splitProjectList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size, as after the trailing comma in "a,"; substr accepts that position
  // and yields an empty item. The last item sets start to size + 1, which ends the loop before
  // substr could throw.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = base::TrimSpace(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Returns OK when signed in or when no client id is configured, and may change cfg->auth. The
// status is passed on unchanged, so callers can still tell a missing sign-in from an expired
// session.
base::Status requireAuth(config::Config* cfg) {
  const std::string client_id = config::ResolveClientID(*cfg);
  // Without a client id there is no sign-in to check, so the commands run unauthenticated.
  if (client_id.empty()) return base::Status::OK();
  // Refreshes a token within 30 s of its end (and saves it); the refreshed
  // credentials are in cfg->auth afterwards.
  base::Result<config::AuthCredentials> creds =
      config::EnsureValidToken(base::Context::Background(), cfg, client_id, "");
  return creds.status();
}

// Requested help goes to `out` with status 0; a missing or unknown command goes to `err` with
// status 1.
int RunPG(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: tarnwick pg <push|status|serve>\n";
    return 1;
  }
  if (IsHelpArg(args[0])) {
    out << CommandUsageText("tarnwick pg <push|status|serve> [flags]",
                            "PostgreSQL sync and serving.\n\n"
                            "Commands:\n"
                            "  push    Push local session data to PostgreSQL\n"
                            "  status  Show PostgreSQL sync status\n"
                            "  serve   Serve read-only UI from PostgreSQL\n\n"
                            "Run 'tarnwick pg <command> -help' for the flags of a command.");
    return 0;
  }
  // Drops the command name so that the flag parser sees only what follows: {"push", "--full"}
  // becomes {"--full"}. The empty case has returned above, so begin() + 1 is valid.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "push") return RunPGPush(rest, out, err);
  if (args[0] == "status") return RunPGStatus(rest, out, err);
  if (args[0] == "serve") return RunPGServe(rest, out, err);
  err << "unknown pg command: " << args[0] << "\n";
  return 1;
}

}  // namespace tarnwick::cmd
