/*
 * Runs an MCP server over one session store, and decides where it may listen and whether callers
 * must present a token. RunMCP reads flags and configuration, opens the store through
 * resolveMCPStore, starts the stop signals, then serves until the transport ends or a signal
 * cancels the context. For HTTP, the flag text first passes normalizeMCPHTTPAddr, and its result,
 * not the raw text, goes to mcpListenerAuth and the listener, since the token rule needs a full
 * host:port. Fatal errors end the process, so later steps use earlier results without testing them
 * again.
 */
#include "cmd/tarnwick/mcp_cmd.h"

#include <signal.h>

#include <memory>
#include <ostream>

#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/serve.h"
#include "cmd/tarnwick/serve_config.h"
#include "cmd/tarnwick/signals.h"
#include "internal/base/gotext.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/mcp/mcp.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/store.h"

namespace tarnwick::cmd {

namespace {

// net.SplitHostPort's checks, with its error texts.
base::Status SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) { return base::Errorf("address {}: {}", text, why); };
  // The last colon separates the port. "a:b:c" therefore gives the host "a:b", whose remaining
  // colon is refused below; an IPv6 host needs brackets to keep its colons.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. In "[::1]:9000" the bracket is at 4 and
    // the colon at 5, leaving the host "::1". In "[::1]:80:90" the last colon is at 8 while 5 also
    // holds one, hence "too many colons".
    if (end + 1 != colon)
      return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    h = text.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (text.find(']', end + 1) != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    h = text.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) {
      return fail(h.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                        : "unexpected ']' in address");
    }
  }
  // Brackets may not appear in the port part either. Beyond that the port is handed back as
  // written: it may be empty or a word.
  if (text.find('[', colon) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', colon) != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(text.substr(colon + 1));
  return base::Status::OK();
}

bool IsDecimalInteger(std::string_view s) {
  // One leading sign is accepted, but a sign with no digits after it is not an integer. The size
  // of the number is not limited here.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Owns the opened store, local or PostgreSQL; resolveMCPStore fills exactly one of the two
// pointers. store() lends a pointer that is valid only while this object lives and before Close().
struct OpenedStore {
  std::unique_ptr<db::DB> local;
  std::unique_ptr<postgres::Store> pg;
  db::Store* store() const { return local ? static_cast<db::Store*>(local.get()) : pg.get(); }
  void Close() {
    if (local) (void)local->Close();
    pg.reset();
  }
};

// Builds the store for the chosen source. With use_pg, the URL is checked for presence and then
// validated before a store is created, so a bad setting is reported as a configuration error; the
// local database is not opened at all.
base::Result<OpenedStore> resolveMCPStore(bool use_pg, const config::Config& cfg) {
  OpenedStore out;
  if (use_pg) {
    base::Result<config::PGConfig> pg = cfg.ResolvePG();
    if (!pg.ok()) return pg.status();
    if (pg->url.empty()) return base::Errorf("--pg: url not configured");
    if (base::Status st = postgres::ValidateConfig(pg->url, pg->allow_insecure); !st.ok()) return st;
    base::Result<std::unique_ptr<postgres::Store>> store =
        postgres::Store::New(pg->url, pg->schema, pg->allow_insecure);
    if (!store.ok()) return store.status();
    out.pg = std::move(store).value();
    return out;
  }
  // The MCP tools only read: a server's full resync need not wait for an
  // agent's MCP session to end, and a full disk leaves the index readable.
  base::Result<std::unique_ptr<db::DB>> local =
      db::DB::Open(cfg.db_path, {.hold_index_lock = false, .read_only_when_full = true});
  if (!local.ok()) return base::Status::Wrap(local.status(), "opening database");
  out.local = std::move(local).value();
  return out;
}

}  // namespace

base::Result<std::string> normalizeMCPHTTPAddr(std::string_view text, bool allow_insecure) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Errorf("--http requires an address");
  if (trimmed.find(':') == std::string_view::npos) {
    if (IsDecimalInteger(trimmed)) return "127.0.0.1:" + std::string(trimmed);
    return base::Errorf("--http {}: not a port and not host:port", base::Quote(trimmed));
  }
  if (trimmed[0] == ':') return "127.0.0.1" + std::string(trimmed);
  std::string host;
  std::string port;
  if (base::Status st = SplitHostPort(trimmed, &host, &port); !st.ok()) {
    return base::Errorf("--http {}: {}", base::Quote(trimmed), st.message());
  }
  if (isLoopbackHost(host) || allow_insecure) return std::string(trimmed);
  return base::Errorf(
      "--http {}: refusing to bind a non-loopback address without --http-allow-insecure (only opt in on "
      "trusted "
      "networks or behind an authenticating reverse proxy)",
      base::Quote(trimmed));
}

base::Result<std::string> mcpListenerAuth(std::string_view addr, config::Config* cfg) {
  std::string host;
  std::string port;
  if (base::Status st = SplitHostPort(addr, &host, &port); !st.ok()) {
    return base::Errorf("parsing --http address {}: {}", base::Quote(addr), st.message());
  }
  if (isLoopbackHost(host) && !cfg->remote_access) return std::string();
  if (!cfg->auth_token.empty()) return cfg->auth_token;
  // Must come after the configured-token test: a non-loopback address is served with remote_access
  // off as long as auth_token is set.
  if (!cfg->remote_access) {
    return base::Errorf(
        "--http {} requires an auth token but none is configured; set auth_token in config.toml (or enable "
        "remote_access) so the MCP server enforces Authorization: Bearer, or bind a loopback address without "
        "remote_access",
        base::Quote(addr));
  }
  // Reached only with remote_access on and no token yet. EnsureAuthToken puts the new token in
  // cfg, which is why cfg is passed as a mutable pointer.
  if (base::Status st = cfg->EnsureAuthToken(); !st.ok())
    return base::Status::Wrap(st, "provisioning auth token");
  return cfg->auth_token;
}

int RunMCP(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("mcp", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(
      CommandUsage("tarnwick mcp [flags]", "Run an MCP server exposing read-only session retrieval tools."));
  std::string* http = fs.String(
      "http", "",
      "Serve over StreamableHTTP on this address (e.g. 127.0.0.1:8085) instead of stdio. Bare port forms "
      "(':8085', '8085') bind to loopback only; non-loopback hosts require --http-allow-insecure.");
  bool* allow_insecure = fs.Bool("http-allow-insecure", false,
                                 "Allow --http to bind a non-loopback address. Requires an auth token "
                                 "(auth_token in config.toml, or enable "
                                 "remote_access) and then enforces Authorization: Bearer on every request.");
  bool* use_pg =
      fs.Bool("pg", false, "Read session data from configured PostgreSQL instead of local SQLite.");
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);

  base::Result<config::Config> loaded = config::LoadMinimal();
  if (!loaded.ok()) fatal(err, "loading config: " + loaded.status().message());
  config::Config cfg = std::move(loaded).value();
  // The data directory is made before either kind of store is opened, so this step runs with --pg
  // as well.
  if (base::Status st = oneshot::MakeDirs(cfg.data_dir); !st.ok())
    fatal(err, "mcp: creating data dir: " + st.message());
  // No debug log: log lines go to standard error, standard output carries
  // the protocol alone.
  base::Result<OpenedStore> opened = resolveMCPStore(*use_pg, cfg);
  if (!opened.ok()) fatal(err, "mcp: " + opened.status().message());

  // A client that goes away while a reply is written must end the session,
  // not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Started before serving, so that an interrupt cancels the context given to the server and the
  // cleanup below still runs.
  StopSignals signals;
  if (base::Status st = signals.Start(); !st.ok()) fatal(err, "mcp: " + st.message());
  base::Status served;
  if (!http->empty()) {
    base::Result<std::string> addr = normalizeMCPHTTPAddr(*http, *allow_insecure);
    if (!addr.ok()) fatal(err, "mcp: " + addr.status().message());
    base::Result<std::string> token = mcpListenerAuth(*addr, &cfg);
    if (!token.ok()) fatal(err, "mcp: " + token.status().message());
    mcp::HTTPOptions options;
    options.addr = *addr;
    // An empty token stands for a listener that asks for none.
    options.token = *token;
    served = mcp::ServeHTTP(signals.ctx(), opened->store(), std::string(kVersion), nullptr, options);
  } else {
    served = mcp::ServeStdio(signals.ctx(), opened->store(), std::string(kVersion), nullptr);
  }
  // Cancellation is how a stop signal ends serving, so it counts as a normal end with status 0;
  // other errors are fatal.
  if (!served.ok() && !served.IsCancelled()) fatal(err, "mcp: " + served.message());
  signals.Release();
  opened->Close();
  return 0;
}

}  // namespace tarnwick::cmd
