/*
 * Prints one session's stored token totals as JSON, after syncing that session itself when no
 * server is seen to hold the data directory. TokenUse looks for a server twice, before and after
 * opening the index; the resulting flag decides both whether the local sync runs and what
 * "server_running" reports. RunTokenUse checks the argument, loads the configuration and turns a
 * failed status into exit status 1.
 */
#include "cmd/tarnwick/token_use_cmd.h"

#include <optional>
#include <ostream>

#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "internal/base/gotext.h"
#include "internal/base/terminal_text.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/parser/registry.h"
#include "internal/server/statefile.h"
#include "internal/sync/engine.h"

namespace tarnwick::cmd {

base::Status TokenUse(const config::Config& cfg, const std::string& session_id, std::ostream& out,
                      std::ostream& err, std::chrono::nanoseconds startup_wait) {
  if (base::Status st = oneshot::MakeDirs(cfg.data_dir); !st.ok())
    return base::Wrapf(st, "creating data dir");
  const std::string& dir = cfg.data_dir;

  // First look: a server that is running, or one that is still starting.
  bool running = server::IsServerActive(dir);
  // Active but not found is ambiguous. With the startup lock held, the server is still coming up
  // and is worth waiting for; without it, the first answer may be out of date, so it is asked
  // again.
  if (running && !server::FindRunningServer(dir)) {
    if (server::IsStartupLocked(dir)) {
      err << "server is starting up, waiting...\n" << std::flush;
      if (!server::WaitForStartup(dir, startup_wait)) {
        // A failed wait has two readings. With the lock still held, running stays true, so the
        // sync below is skipped and the stored figures are printed. With the lock gone, startup
        // has ended and a fresh check has to tell whether a server came of it.
        if (server::IsStartupLocked(dir)) {
          err << "server still starting after " << base::FormatDuration(startup_wait) << ", reading DB as-is\n";
        } else {
          running = server::IsServerActive(dir);
        }
      }
    } else {
      running = server::IsServerActive(dir);
    }
  }

  // Read as it is when a full disk leaves no room to write it (the sync of
  // the session then says so).
  db::OpenOptions options = oneshot::WriterOpenOptions(err);
  options.read_only_when_full = true;
  auto db = db::DB::Open(cfg.db_path, options);
  if (!db.ok()) return base::Wrapf(db.status(), "opening database");
  if (base::Status st = oneshot::InstallCursorSecret(db->get(), cfg); !st.ok()) return st;

  // Second look, for a server that began starting while the index opened.
  if (!running) {
    running = server::IsServerActive(dir);
    if (running && !server::FindRunningServer(dir) && server::IsStartupLocked(dir)) {
      err << "server is starting up, waiting...\n" << std::flush;
      // Unlike in the first look, a lock still held after the wait gets no message; running stays
      // true and the sync is skipped all the same.
      if (!server::WaitForStartup(dir, startup_wait) && !server::IsStartupLocked(dir)) {
        running = server::IsServerActive(dir);
      }
    }
  }

  if (!running) {
    std::unique_ptr<sync::Engine> engine =
        sync::NewEngine(db->get(), cfg.agent_dirs, "local", cfg.result_content_blocked_categories);
    // A failed sync is only a warning: figures stored earlier are still printed, and a session
    // that was never stored ends as "session not found" below.
    if (base::Status st = engine->SyncSingleSession(session_id); !st.ok()) {
      err << "warning: sync failed: " << base::TerminalText(st.message()) << "\n";
    }
  }

  auto session = (*db)->GetSession(base::Context::Background(), session_id);
  // Two separate outcomes: a failed status is a query error, while an ok result without a value
  // means the index has no such session.
  if (!session.ok()) return base::Wrapf(session.status(), "querying session");
  if (!session->has_value()) return base::Errorf("session not found: {}", session_id);
  const db::Session& s = **session;
  std::string agent = s.agent;
  // A record without an agent takes the type its id prefix stands for; if no prefix matches, the
  // agent stays empty.
  if (agent.empty()) {
    auto [def, found] = parser::AgentByPrefix(s.id);
    if (found) agent = def.type;
  }
  out << "{\n"
      << "  \"session_id\": " << oneshot::ConsoleJsonText(s.id) << ",\n"
      << "  \"agent\": " << oneshot::ConsoleJsonText(agent) << ",\n"
      << "  \"project\": " << oneshot::ConsoleJsonText(s.project) << ",\n"
      << "  \"total_output_tokens\": " << s.total_output_tokens << ",\n"
      << "  \"peak_context_tokens\": " << s.peak_context_tokens << ",\n"
      << "  \"server_running\": " << (running ? "true" : "false") << "\n"
      << "}\n"
      << std::flush;
  (void)(*db)->Close();
  return base::Status();
}

int RunTokenUse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is answered before the argument count and the configuration are looked at, so it works
  // even when the configuration cannot be loaded.
  if (!args.empty() && IsHelpArg(args[0])) {
    out << CommandUsageText("tarnwick token-use <session-id>",
                            "Show token usage for a session (JSON): its output tokens and peak context,\n"
                            "after syncing that session when no server is running.");
    return 0;
  }
  if (args.size() != 1) {
    err << "usage: tarnwick token-use <session-id>\n";
    return 1;
  }
  std::optional<config::Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  if (base::Status st = TokenUse(*cfg, args[0], out, err); !st.ok()) {
    // The message may quote the session's records (its source path).
    err << "error: " << base::TerminalText(st.message()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cmd
