/*
 * Turns the agents' watch plans into a list of roots, has one watcher follow them, and passes on
 * the changed paths that at least one root accepts. startFileWatcher collects the roots and gives
 * the watcher a callback that filters each batch through filterWatchPlanPaths before the sync
 * function sees it. FileWatchManager holds the running watcher through its stop function and swaps
 * it under mu_. Directories that could not be watched come back as a list; a non-empty one makes
 * the manager start a polling thread, whose loop, runScheduledSyncs, keeps to a fixed grid of
 * ticks until its context ends.
 */
#include "cmd/tarnwick/watch.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "cmd/tarnwick/console.h"
#include "cmd/tarnwick/initial_sync.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/parser/discovery.h"
#include "internal/parser/registry.h"
#include "internal/sync/glob.h"
#include "internal/sync/watcher.h"

namespace tarnwick::cmd {

namespace {

// With sep 0x00 the result holds zero bytes inside, so it must stay a std::string and never pass
// through a C string.
std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// stat follows symbolic links, so a link to a directory counts. Any stat error gives false, which
// sends startFileWatcher down the WatchWhenCreated branch.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PollIntervalText() {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kUnwatchedPollInterval));
}

}  // namespace

// "/r/./x", recursive, with the one include glob "*.json" gives "/r/x", "true", "*.json" and an
// empty last part. Differing separators keep the globs {"a", "b"} apart from the single glob
// "a\x01b".
std::string watchRootPlanKey(const parser::WatchRoot& root) {
  std::string key = base::CleanPath(root.path);
  key += '\x01';
  key += root.recursive ? "true" : "false";
  key += '\x01';
  key += Join(root.include_globs, '\0');
  key += '\x01';
  key += Join(root.exclude_globs, '\0');
  return key;
}

// Containment is decided by path segments, not by string prefix: "/treehouse/a" against "/tree"
// comes out as "../treehouse/a" and is refused. The test for "../" includes the slash, so a file
// below the root named "..x" still passes.
std::optional<std::string> watchRelPath(std::string_view root, std::string_view path) {
  std::optional<std::string> rel = base::RelPath(base::CleanPath(root), base::CleanPath(path));
  if (!rel.has_value()) return std::nullopt;
  if (*rel == "." || *rel == ".." || rel->rfind("../", 0) == 0) return std::nullopt;
  return rel;  // the separator is already "/"
}

bool watchGlobMatch(std::string_view glob, std::string_view rel_path) { return sync::GlobMatch(glob, rel_path); }

bool watchGlobsMatch(const std::vector<std::string>& globs, std::string_view rel_path) {
  for (const std::string& g : globs) {
    if (watchGlobMatch(g, rel_path)) return true;
  }
  return false;
}

// Each root judges the path alone: an exclude glob of one root does not stop a later root from
// allowing it.
bool watchPathAllowed(std::string_view path, const std::vector<watchRoot>& roots) {
  for (const watchRoot& r : roots) {
    std::optional<std::string> rel = watchRelPath(r.root, path);
    if (!rel.has_value()) continue;
    // The parent is cleaned but r.root is compared as it stands, so roots must hold cleaned paths,
    // as startFileWatcher stores them. For "/flat/sub/a.jsonl" the parent "/flat/sub" differs from
    // "/flat", and the root is passed over.
    if (!r.recursive && base::DirName(base::CleanPath(path)) != r.root) continue;
    if (watchGlobsMatch(r.exclude_globs, *rel)) continue;
    if (!r.include_globs.empty() && !watchGlobsMatch(r.include_globs, *rel)) continue;
    return true;
  }
  return false;
}

std::vector<std::string> filterWatchPlanPaths(const std::vector<std::string>& paths,
                                              const std::vector<watchRoot>& roots) {
  // Without roots there is no filter at all, and repeated paths stay repeated.
  if (roots.empty()) return paths;
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const std::string& p : paths) {
    if (seen.count(p) != 0 || !watchPathAllowed(p, roots)) continue;
    seen.insert(p);
    kept.push_back(p);
  }
  return kept;
}

StartedWatcher startFileWatcher(const sync::AgentDirs& dirs, const SyncPathsFunc& sync_paths,
                                const std::vector<std::string>& excludes, std::ostream& out) {
  auto start = std::chrono::steady_clock::now();
  // Filled before the watcher starts and never changed afterwards; the
  // change callback reads it on the watcher's thread.
  auto roots = std::make_shared<std::vector<watchRoot>>();
  sync::WatcherOptions options;
  options.max_wait = kWatchMaxWait;
  // The callback owns a share of the roots and a copy of sync_paths, since it goes on running
  // after this function has returned.
  base::Result<std::unique_ptr<sync::Watcher>> made = sync::NewWatcher(
      kWatchDebounce,
      [roots, sync_paths](const std::vector<std::string>& paths) {
        std::vector<std::string> kept = filterWatchPlanPaths(paths, *roots);
        if (!kept.empty()) sync_paths(kept);
      },
      excludes, std::move(options));
  if (!made.ok()) {
    base::Logf("warning: file watcher unavailable: {}; will poll every {}", made.status().message(),
               PollIntervalText());
    // The stop function does nothing but is not empty, so callers can call it as usual; the entry
    // "all" is what makes the manager start its poll.
    return StartedWatcher{[] {}, {"all"}};
  }
  // Shared rather than unique, because the stop function returned below captures it and a
  // std::function needs a copyable callable.
  std::shared_ptr<sync::Watcher> watcher = std::move(made).value();

  std::map<parser::AgentType, parser::ProviderMigrationMode> modes = parser::ProviderMigrationModes();
  std::set<std::string> seen_keys;
  for (const std::unique_ptr<parser::ProviderFactory>& factory : parser::ProviderFactories()) {
    parser::AgentDef def = factory->Definition();
    auto mode = modes.find(def.type);
    if (mode == modes.end() || mode->second != parser::ProviderMigrationMode::kProviderAuthoritative)
      continue;
    parser::ProviderConfig pc;
    if (auto it = dirs.find(def.type); it != dirs.end()) pc.roots = it->second;
    std::shared_ptr<parser::Provider> provider = factory->NewProvider(pc);
    base::Result<parser::WatchPlan> plan = provider->WatchPlan(base::Context::Background());
    // A failed plan costs only this agent its roots; the loop goes on with the others.
    if (!plan.ok()) {
      base::Logf("warning: watch plan for {}: {}", def.type, plan.status().message());
      continue;
    }
    for (const parser::WatchRoot& pr : plan->roots) {
      if (pr.path.empty() || parser::IsS3URI(pr.path)) continue;
      std::string cleaned = base::CleanPath(pr.path);
      std::string key = watchRootPlanKey(pr);
      // Only roots equal in path, recursion and globs are merged. Two agents with different globs
      // on one directory keep both entries, as watchPathAllowed has to try each.
      if (seen_keys.count(key) != 0) continue;
      // A root that does not exist yet (an agent installed after Tarnwick)
      // is watched once it appears.
      roots->push_back(watchRoot{cleaned, cleaned, pr.recursive, pr.include_globs, pr.exclude_globs});
      seen_keys.insert(std::move(key));
    }
  }

  // One watch per directory: recursive when any root on it is.
  std::map<std::string, bool> recursive;
  // operator[] starts a new entry at false, so the flags of all roots on a directory are or-ed. A
  // flat root sharing its directory with a recursive one gets deeper events too, which
  // watchPathAllowed then refuses for it.
  for (const watchRoot& r : *roots) recursive[r.root] = recursive[r.root] || r.recursive;
  std::set<std::string> handled;
  std::vector<std::string> unwatched;
  int total = 0;
  for (const watchRoot& r : *roots) {
    if (!handled.insert(r.root).second) continue;
    sync::WatchCounts counts;
    if (!IsDirectory(r.root)) {
      counts = watcher->WatchWhenCreated(r.root, recursive[r.root]);
    } else {
      counts = recursive[r.root] ? watcher->WatchRecursive(r.root) : watcher->Watch(r.root);
    }
    total += counts.watched;
    // One failed directory is enough to report the whole root, even if the others under it are
    // watched.
    if (counts.failed > 0) {
      unwatched.push_back(r.dir);
      base::Logf("Couldn't watch {} directories under {}, will poll every {}", counts.failed, r.dir,
                 PollIntervalText());
    }
  }
  ConsoleWrite(out, fmt::format("Watching {} directories for changes ({})\n", total,
                                elapsedText(std::chrono::steady_clock::now() - start)));
  // Must come after the loops above: the callback reads the roots without a lock.
  watcher->Start();
  return StartedWatcher{[watcher] { watcher->Stop(); }, std::move(unwatched)};
}

void runScheduledSyncs(const base::Context& ctx, std::chrono::nanoseconds interval, std::string_view log_text,
                       const std::function<void(const base::Context&)>& sync) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point tick = Clock::now() + interval;
  for (;;) {
    auto now = Clock::now();
    // The check before the wait skips it when the tick is already due.
    if (now < tick && ctx.WaitFor(tick - now)) return;
    if (ctx.Done()) return;
    if (Clock::now() < tick) continue;  // woke early
    for (;;) {
      base::LogLine(log_text);
      sync(ctx);
      if (ctx.Done()) return;
      now = Clock::now();
      Clock::time_point next = tick + interval;
      // With a 20 ms interval and a sync lasting from 20 to 120, next is 40 and has passed, so
      // tick moves by 20 * (100 / 20) to 120 and the sync runs again. The integer division keeps
      // tick on the grid, at the latest one due.
      if (now < next) {
        tick = next;
        break;
      }
      // Ticks fell due while syncing: one of them is kept and runs at once,
      // the rest are dropped.
      tick += interval * ((now - tick) / interval);
    }
  }
}

// Blocks until ctx ends, so it needs a thread of its own, and the engine must outlive the call.
void startPeriodicSync(const base::Context& ctx, sync::Engine& engine) {
  runScheduledSyncs(ctx, kPeriodicSyncInterval, "Running scheduled sync...",
                    [&engine](const base::Context& c) { engine.SyncAll(c, {}); });
}

void startUnwatchedPoll(const base::Context& ctx, sync::Engine& engine) {
  runScheduledSyncs(ctx, kUnwatchedPollInterval, "Polling unwatched directories...",
                    [&engine](const base::Context& c) { engine.SyncAll(c, {}); });
}

// ---- FileWatchManager ----

FileWatchManager::FileWatchManager(sync::Engine* engine, std::vector<std::string> excludes, std::ostream& out,
                                   Options options)
    : excludes_(std::move(excludes)),
      out_(out),
      sync_paths_(std::move(options.sync_paths)),
      poll_sync_(std::move(options.poll_sync)),
      poll_interval_(options.poll_interval),
      poll_scope_(base::WithCancel(base::Context::Background())) {
  // Both defaults keep the raw engine pointer, so the engine must outlive the manager.
  if (!sync_paths_) sync_paths_ = [engine](const std::vector<std::string>& paths) { engine->SyncPaths(paths); };
  if (!poll_sync_) poll_sync_ = [engine](const base::Context& ctx) { engine->SyncAll(ctx, {}); };
}

FileWatchManager::FileWatchManager(sync::Engine* engine, std::vector<std::string> excludes, std::ostream& out)
    : FileWatchManager(engine, std::move(excludes), out, Options{}) {}

FileWatchManager::~FileWatchManager() { Close(); }

std::vector<std::string> FileWatchManager::Start(const sync::AgentDirs& dirs) {
  sync::AgentDirs copy = dirs;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  StartedWatcher started = startFileWatcher(copy, sync_paths_, excludes_, out_);
  stop_ = std::move(started.stop);
  ensureUnwatchedPollLocked(started.unwatched);
  return started.unwatched;
}

// The lock is held while stop_ waits for the watcher's event loop. A sync_paths callback that
// called back into the manager would wait for mu_ on that very loop, and neither side could go on.
void FileWatchManager::Update(const sync::AgentDirs& dirs) {
  sync::AgentDirs copy = dirs;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  StartedWatcher started = startFileWatcher(copy, sync_paths_, excludes_, out_);
  stop_ = std::move(started.stop);
  ensureUnwatchedPollLocked(started.unwatched);
  base::Logf("file watcher reloaded after agent dir change ({} unwatched roots)", started.unwatched.size());
}

// Leaves closed_ and the poll alone: a later Update builds a watcher again, and a poll once
// started keeps running.
void FileWatchManager::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
}

void FileWatchManager::Close() {
  std::thread poll;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (stop_) {
      stop_();
      stop_ = nullptr;
    }
    // Moving the thread out under the lock lets one caller alone join it; a second Close finds
    // nothing joinable. The join itself happens without mu_, so a long sync does not block the
    // other methods.
    poll = std::move(poll_thread_);
  }
  // Wakes a poll that waits for its tick. A sync already running gets the same context, and the
  // join waits until it returns.
  poll_scope_.cancel();
  if (poll.joinable()) poll.join();
}

bool FileWatchManager::poll_started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return poll_started_;
}

// poll_started_ is never reset, so at most one poll thread is made, and it goes on even when a
// later Update can watch everything.
void FileWatchManager::ensureUnwatchedPollLocked(const std::vector<std::string>& unwatched) {
  if (unwatched.empty() || poll_started_) return;
  poll_started_ = true;
  // The thread works on copies of the context, interval and function, so it touches no member and
  // needs no lock.
  poll_thread_ = std::thread([ctx = poll_scope_.ctx, interval = poll_interval_, sync = poll_sync_] {
    runScheduledSyncs(ctx, interval, "Polling unwatched directories...", sync);
  });
}

}  // namespace tarnwick::cmd
