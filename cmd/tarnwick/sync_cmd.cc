#include "cmd/tarnwick/sync_cmd.h"

#include <unistd.h>

#include <ostream>

#include "cmd/tarnwick/cli.h"
#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/initial_sync.h"
#include "cmd/tarnwick/serve.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/fetch/fetch.h"
#include "internal/parser/registry.h"
#include "internal/pricing/pricing.h"
#include "internal/sync/engine.h"
#include "internal/sync/resync.h"

namespace tarnwick::cmd {

namespace {
// How long the command waits for its price refresh before it lets it go.
constexpr std::chrono::seconds kPriceRefreshGrace{3};
}  // namespace

base::Result<bool> ParseSyncFlags(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
  FlagSet fs("sync", ErrorHandling::kContinueOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick sync [flags]", "Sync session data without starting the server."));
  bool* full = fs.Bool("full", false, "Force a full resync regardless of data version");
  TW_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) {
    std::string rest;
    for (const std::string& a : fs.Args()) {
      if (!rest.empty()) rest += ' ';
      rest += a;
    }
    return base::Errorf("unexpected arguments: {}", rest);
  }
  return *full;
}

namespace {

// Why a sync pass did not do its job; "" when it did.
std::string passFailure(const sync::SyncStats& stats) {
  if (!stats.index_error.ok()) {
    return db::sql::IsDiskFull(stats.index_error) ? "disk full: the index could not be written"
                                                  : "the index could not be written";
  }
  if (stats.aborted) return "the sync was cut short";
  return "";
}

}  // namespace

bool RunLocalSync(db::DB* db, bool full, const config::Config& cfg, std::ostream& out, std::ostream& err,
                  std::string* failure) {
  std::string ignored;
  if (failure == nullptr) failure = &ignored;
  failure->clear();
  for (const parser::AgentDef& def : parser::AgentRegistry()) {
    if (cfg.IsUserConfigured(def.type)) WarnMissingDirs(cfg.ResolveDirs(def.type), def.type, err);
  }
  sync::RemoveResyncLeftovers(*db);

  // A full resync asked for while another process (a running server) has
  // the index open cannot replace the file: that is said at once, rather
  // than announcing a resync that is then refused.
  const bool stale = db->NeedsResync();
  if (full && !stale) {
    if (base::Status st = db->BeginExclusiveUse(); !st.ok()) {
      *failure = "full resync refused: " + st.message() +
                 "; run the full resync from that process, or again once it has ended";
      return false;
    }
    db->EndExclusiveUse();
  }

  // This engine blocks no result categories: the one-shot sync stores the
  // result content of every tool.
  std::unique_ptr<sync::Engine> engine = sync::NewEngine(db, cfg.agent_dirs, "local", {});
  base::Context ctx = base::Context::Background();
  bool resynced = full || stale;
  if (resynced) {
    InitialResyncOutcome outcome = runInitialResync(ctx, *engine, out, err);
    // An explicit full resync that was abandoned did not do what was asked,
    // whatever the incremental sync after it did; a full disk says so.
    if (full && outcome.resync.aborted) {
      *failure = db::sql::IsDiskFull(outcome.resync.index_error) ? passFailure(outcome.resync)
                                                                 : "the full resync did not complete";
    } else {
      *failure = passFailure(outcome.fallback ? *outcome.fallback : outcome.resync);
    }
  } else {
    *failure = passFailure(runInitialSync(ctx, *engine, out, err));
  }
  if (failure->empty()) carryOverRecovered(*db, err);
  out << "\n";
  if (auto stats = db->GetStats(ctx, false, false); stats.ok()) {
    out << "Database: " << stats->session_count << " sessions, " << stats->message_count << " messages\n";
    // The two figures count different things, and a quiet sync writes none.
    out << "  (\"synced\" counts the sessions this sync wrote, sub-agent and fork sessions\n"
           "  included; \"Database\" counts the index's sessions with messages, without\n"
           "  sub-agent and fork sessions, and their messages.)\n";
  }
  out << std::flush;
  return resynced;
}

int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto full = ParseSyncFlags(args, out, err);
  if (!full.ok()) {
    if (IsHelpRequest(full.status())) return 0;
    err << "error: " << full.status().message() << "\n";
    return 1;
  }
  std::optional<config::Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  if (base::Status st = oneshot::MakeDirs(cfg->data_dir); !st.ok()) {
    base::Logf("creating data dir: {}", st.message());
    return 1;
  }
  setupLogFile(cfg->data_dir);
  // The price refresh after the sync needs the HTTP client library, whose
  // loading took a tenth of a sync with nothing to do: it is opened beside
  // the index's open and the sync.
  fetch::OpenLibraryInBackground();
  std::unique_ptr<db::DB> db = mustOpenDB(*cfg, err);
  std::string failure;
  RunLocalSync(db.get(), *full, *cfg, out, err, &failure);
  // The price refresh gets a short while to finish; then it is let go before
  // the index closes, so that it never writes to a closed handle.
  std::shared_ptr<pricing::PriceRefresh> refresh = pricing::SeedPricing(db.get());
  if (!refresh->Wait(kPriceRefreshGrace)) refresh->Abandon();
  (void)db->Close();
  if (!failure.empty()) {
    err << "error: " << failure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cmd
