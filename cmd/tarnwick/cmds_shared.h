// Steps shared by the one-shot commands (sync, prune, projects, token-use):
// the process log in the data directory, opening the index with its cursor
// secret, and the console output of a foreground sync.
//
// Thread safety: call from the command's one thread.
#ifndef TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_
#define TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/sync/engine.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::cmd::oneshot {

// Sends the process log to <data dir>/debug.log (emptied first when larger
// than 10 MiB and not a symbolic link). When it cannot be opened the log
// stays on standard error and says "warning: cannot open log file: <err>".
void SetupLogFile(const std::string& data_dir);

// Opens the index at the configuration's path and installs the cursor
// secret. Errors "opening database: <err>" and "invalid cursor secret: <err>"
// (the latter after the index was opened; it is closed again).
base::Result<std::unique_ptr<db::DB>> OpenIndex(const config::Config& cfg);

// Installs the configuration's cursor secret (standard Base64) on `db`;
// "invalid cursor secret: illegal base64 data" when it does not decode.
base::Status InstallCursorSecret(db::DB* db, const config::Config& cfg);

// Creates the directory and its parents with mode 0755.
base::Status MakeDirs(const std::string& dir);

// The progress line of a foreground sync ("\r  d/t sessions (p%) · m
// messages"); nothing while the total is 0.
void PrintSyncProgress(const sync::Progress& p, std::ostream& out);
// The summary line after a pass, then one "warning: " line per warning.
void PrintSyncSummary(std::chrono::steady_clock::time_point start, const sync::SyncStats& stats,
                      std::ostream& out, std::ostream& err);
// An incremental sync of every source with its heading, progress and summary.
void RunForegroundSync(const base::Context& ctx, sync::Engine* engine, std::ostream& out, std::ostream& err);
// A full resync with its heading, progress and summary, followed by an
// incremental sync when the resync was abandoned and `ctx` is still live.
void RunForegroundResync(const base::Context& ctx, sync::Engine* engine, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd::oneshot

#endif  // TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_
