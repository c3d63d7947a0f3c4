// The foreground sync before serving (and of the sync command): one pass with
// a progress line and a summary on the console. The desktop wrapper shows
// these lines on its loading page, so their texts are fixed:
//
//   "Running initial sync..."
//   "\r  <done>/<total> sessions (<pct>%) · <messages> messages"
//   "\nSync complete: <n> sessions synced[, <n> archived sessions preserved]
//    [, <n> failed] in <elapsed>\n"
//
// and "warning: <text>" on standard error for each warning of the pass.
// Everything runs on the caller's thread (the progress callback inside the
// engine's pass); writes go through ConsoleWrite.
#ifndef TARNWICK_CMD_TARNWICK_INITIAL_SYNC_H_
#define TARNWICK_CMD_TARNWICK_INITIAL_SYNC_H_

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"

namespace tarnwick::cmd {

// One incremental sync of every source, with progress and summary; returns
// its statistics.
sync::SyncStats runInitialSync(const base::Context& ctx, sync::Engine& engine, std::ostream& out,
                               std::ostream& err);

// What runInitialResync did: the resync's statistics, and those of the
// incremental sync that followed an abandoned one (nullopt when none ran).
struct InitialResyncOutcome {
  sync::SyncStats resync;
  std::optional<sync::SyncStats> fallback;
};

// A full rebuild of the index with progress and summary; when the rebuild was
// abandoned while `ctx` is still live, one incremental sync after it.
InitialResyncOutcome runInitialResync(const base::Context& ctx, sync::Engine& engine, std::ostream& out,
                                      std::ostream& err);

// After the first sync into an index made afresh because the old file could
// not be read (db::DB::RecoveredFrom): carries over what that file still
// holds of the user's (SalvageFrom) and says so on `err`. Nothing otherwise.
void carryOverRecovered(db::DB& db, std::ostream& err);

// The progress line for `p`; "" when the total is not above zero.
std::string syncProgressLine(const sync::Progress& p);
// The summary text (leading line feed included) for a pass that took
// `elapsed` (rounded to whole milliseconds).
std::string syncSummaryText(const sync::SyncStats& stats, std::chrono::nanoseconds elapsed);

// Writes the progress line to `out` (nothing when the total is 0).
void printSyncProgress(const sync::Progress& p, std::ostream& out);
// Writes the summary to `out` and each warning to `err`.
void printSyncSummary(std::chrono::steady_clock::time_point start, const sync::SyncStats& stats,
                      std::ostream& out, std::ostream& err);

// A duration rounded to whole milliseconds, in the console's form ("1.234s").
std::string elapsedText(std::chrono::nanoseconds elapsed);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_INITIAL_SYNC_H_
