/*
 * Runs the engine's sync passes and turns their progress reports and final statistics into console
 * text. Each pass prints a heading, takes a start time, hands the engine a callback that writes
 * progress lines, and ends with the summary and any warnings. Formatting is kept in functions that
 * return strings, apart from those that write, so the texts can be checked without a console.
 * Carrying data over from a recovered index is a separate step that reports on the error stream.
 */
#include "cmd/tarnwick/initial_sync.h"

#include <fmt/core.h>

#include <chrono>
#include <ostream>

#include "cmd/tarnwick/console.h"
#include "internal/base/gotext.h"
#include "internal/base/terminal_text.h"
#include "internal/db/carryover.h"

namespace tarnwick::cmd {

std::string elapsedText(std::chrono::nanoseconds elapsed) {
  // Round half away from zero to whole milliseconds.
  int64_t ns = elapsed.count();
  constexpr int64_t kMs = 1000000;
  // Integer division drops the remainder, so half a millisecond is added first: 1234567890 ns
  // becomes 1235067890, then 1235 ms, shown as "1.235s". Negative values are negated, rounded and
  // negated back, so that halves move away from zero on both sides.
  int64_t rounded = ns >= 0 ? (ns + kMs / 2) / kMs * kMs : -((-ns + kMs / 2) / kMs * kMs);
  return base::FormatDuration(rounded);
}

std::string syncProgressLine(const sync::Progress& p) {
  // Also keeps the division below from dividing by zero.
  if (p.sessions_total <= 0) return "";
  double pct = static_cast<double>(p.sessions_done) / static_cast<double>(p.sessions_total) * 100.0;
  // The carriage return makes each line overwrite the last, and no line feed is written. An exact
  // half rounds to even: 1 of 8 is 12.5 and shows as 12%.
  return fmt::format("\r  {}/{} sessions ({:.0f}%) \u00b7 {} messages", p.sessions_done, p.sessions_total, pct,
                     p.messages_indexed);
}

std::string syncSummaryText(const sync::SyncStats& stats, std::chrono::nanoseconds elapsed) {
  // The leading line feed ends the progress line, which has none of its own.
  std::string s = fmt::format("\nSync complete: {} sessions synced", stats.synced);
  if (stats.orphaned_copied > 0) s += fmt::format(", {} archived sessions preserved", stats.orphaned_copied);
  if (stats.failed > 0) s += fmt::format(", {} failed", stats.failed);
  s += " in " + elapsedText(elapsed) + "\n";
  return s;
}

void printSyncProgress(const sync::Progress& p, std::ostream& out) {
  std::string line = syncProgressLine(p);
  if (line.empty()) return;
  // Every report is written, but flushed at most every 50 ms (and the last
  // one at once): a pass over thousands of unchanged sources reports each
  // within microseconds, and a write per report was a tenth of its time.
  // The summary flushes whatever is still buffered.
  constexpr auto kFlushEvery = std::chrono::milliseconds(50);
  // Kept per thread, so no lock is needed, and carried over from one pass to the next.
  static thread_local std::chrono::steady_clock::time_point last_flush;
  const auto now = std::chrono::steady_clock::now();
  const bool flush = p.sessions_done >= p.sessions_total || now - last_flush >= kFlushEvery;
  ConsoleWrite(out, line, flush);
  // Moved only when a flush happens. If every report moved it, reports arriving less than 50 ms
  // apart would hold back flushing until the last one.
  if (flush) last_flush = now;
}

void printSyncSummary(std::chrono::steady_clock::time_point start, const sync::SyncStats& stats,
                      std::ostream& out, std::ostream& err) {
  ConsoleWrite(out, syncSummaryText(stats, std::chrono::steady_clock::now() - start));
  // The warnings name sources (file paths, object keys) as they are on disk.
  for (const std::string& w : stats.warnings) ConsoleWrite(err, "warning: " + base::TerminalText(w) + "\n");
}

sync::SyncStats runInitialSync(const base::Context& ctx, sync::Engine& engine, std::ostream& out,
                               std::ostream& err) {
  ConsoleWrite(out, "Running initial sync...\n");
  auto start = std::chrono::steady_clock::now();
  // The callback holds `out` by reference, which is valid because it is used during this call.
  sync::SyncStats stats = engine.SyncAll(ctx, [&out](sync::Progress p) { printSyncProgress(p, out); });
  printSyncSummary(start, stats, out, err);
  return stats;
}

InitialResyncOutcome runInitialResync(const base::Context& ctx, sync::Engine& engine, std::ostream& out,
                                      std::ostream& err) {
  ConsoleWrite(out, "Data version changed, running full resync...\n");
  auto progress = [&out](sync::Progress p) { printSyncProgress(p, out); };
  auto start = std::chrono::steady_clock::now();
  InitialResyncOutcome outcome;
  outcome.resync = engine.ResyncAll(ctx, progress);
  printSyncSummary(start, outcome.resync, out, err);
  // A resync that stopped because the context was cancelled gets no second pass, as that would run
  // against the same cancelled context.
  if (outcome.resync.aborted && !ctx.Done()) {
    ConsoleWrite(out, "Resync incomplete, running incremental sync...\n");
    // Restarted so that the second summary gives the time of the incremental pass alone.
    start = std::chrono::steady_clock::now();
    outcome.fallback = engine.SyncAll(ctx, progress);
    printSyncSummary(start, *outcome.fallback, out, err);
  }
  return outcome;
}

// A failed salvage is only a warning: the function returns normally and the caller goes on with
// the new index.
void carryOverRecovered(db::DB& db, std::ostream& err) {
  const std::string aside = db.RecoveredFrom();
  if (aside.empty()) return;
  base::Status st = db::SalvageFrom(db, aside);
  if (st.ok()) {
    ConsoleWrite(err,
                 fmt::format("The stars, names, trash and other data of {} were carried over.\n", aside));
  } else {
    ConsoleWrite(err, "warning: " + st.message() + "\n");
  }
}

}  // namespace tarnwick::cmd
