#include "cmd/tarnwick/cmds_shared.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "internal/base/crypto.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/db/db.h"

namespace tarnwick::cmd::oneshot {

namespace {
constexpr off_t kLogSizeLimit = 10 * 1024 * 1024;
}  // namespace

void SetupLogFile(const std::string& data_dir) {
  std::string path = base::JoinPath(data_dir, "debug.log");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_size > kLogSizeLimit) {
    (void)::truncate(path.c_str(), 0);
  }
  if (base::Status s = base::SetLogOutputFile(path); !s.ok()) {
    base::Logf("warning: cannot open log file: {}", s.message());
  }
}

base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Errorf("mkdir : no such file or directory");
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    cur = dir.substr(0, i);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir {}: {}", cur, std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  return base::Status();
}

base::Status InstallCursorSecret(db::DB* db, const config::Config& cfg) {
  if (cfg.cursor_secret.empty()) return base::Status();
  std::optional<std::string> key = base::Base64Decode(cfg.cursor_secret);
  if (!key) return base::Errorf("invalid cursor secret: illegal base64 data");
  db->SetCursorSecret(*key);
  return base::Status();
}

base::Result<std::unique_ptr<db::DB>> OpenIndex(const config::Config& cfg) {
  auto db = db::DB::Open(cfg.db_path);
  if (!db.ok()) return base::Wrapf(db.status(), "opening database");
  if (base::Status st = InstallCursorSecret(db->get(), cfg); !st.ok()) {
    (void)(*db)->Close();
    return st;
  }
  return std::move(*db);
}

void PrintSyncProgress(const sync::Progress& p, std::ostream& out) {
  if (p.sessions_total <= 0) return;
  double pct = static_cast<double>(p.sessions_done) / static_cast<double>(p.sessions_total) * 100;
  out << fmt::format("\r  {}/{} sessions ({:.0f}%) \u00b7 {} messages", p.sessions_done, p.sessions_total, pct,
                     p.messages_indexed)
      << std::flush;
}

void PrintSyncSummary(std::chrono::steady_clock::time_point start, const sync::SyncStats& stats,
                      std::ostream& out, std::ostream& err) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  std::string line = fmt::format("\nSync complete: {} sessions synced", stats.synced);
  if (stats.orphaned_copied > 0) line += fmt::format(", {} archived sessions preserved", stats.orphaned_copied);
  if (stats.failed > 0) line += fmt::format(", {} failed", stats.failed);
  line += fmt::format(" in {}\n", base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms)));
  out << line << std::flush;
  for (const std::string& w : stats.warnings) err << "warning: " << w << "\n";
}

void RunForegroundSync(const base::Context& ctx, sync::Engine* engine, std::ostream& out, std::ostream& err) {
  out << "Running initial sync...\n" << std::flush;
  auto start = std::chrono::steady_clock::now();
  sync::SyncStats stats = engine->SyncAll(ctx, [&](sync::Progress p) { PrintSyncProgress(p, out); });
  PrintSyncSummary(start, stats, out, err);
}

void RunForegroundResync(const base::Context& ctx, sync::Engine* engine, std::ostream& out, std::ostream& err) {
  out << "Data version changed, running full resync...\n" << std::flush;
  auto start = std::chrono::steady_clock::now();
  auto progress = [&](sync::Progress p) { PrintSyncProgress(p, out); };
  sync::SyncStats stats = engine->ResyncAll(ctx, progress);
  PrintSyncSummary(start, stats, out, err);
  if (stats.aborted && !ctx.Done()) {
    out << "Resync incomplete, running incremental sync...\n" << std::flush;
    start = std::chrono::steady_clock::now();
    stats = engine->SyncAll(ctx, progress);
    PrintSyncSummary(start, stats, out, err);
  }
}

}  // namespace tarnwick::cmd::oneshot
