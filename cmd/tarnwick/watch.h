// File watching while serve runs: which directories the watcher follows (the
// watch plans of the agents' providers), which changed paths reach the sync
// engine (each plan root's recursion and include/exclude globs), the
// rebuild of the watcher when the agent directories change, and the
// background syncs that catch what the watcher misses: a full sync every
// 15 minutes, and every 2 minutes once some directory could not be watched.
#ifndef TARNWICK_CMD_TARNWICK_WATCH_H_
#define TARNWICK_CMD_TARNWICK_WATCH_H_

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/parser/provider.h"
#include "internal/sync/engine.h"

namespace tarnwick::cmd {

inline constexpr std::chrono::milliseconds kWatchDebounce{500};
// A file written without pause is still synced this long after its first
// change that no sync has taken yet.
inline constexpr std::chrono::seconds kWatchMaxWait{2};
inline constexpr std::chrono::minutes kPeriodicSyncInterval{15};
inline constexpr std::chrono::minutes kUnwatchedPollInterval{2};

// One accepted plan root. `dir` and `root` hold the plan's path after
// lexical cleaning; the glob lists are copies of the plan's.
struct watchRoot {
  std::string dir;   // reported when it cannot be watched
  std::string root;  // watched, and the base of the relative paths matched
  bool recursive = false;
  std::vector<std::string> include_globs;
  std::vector<std::string> exclude_globs;
};

// The de-duplication key of a plan root: cleaned path, "true"/"false",
// include globs joined by 0x00, exclude globs joined by 0x00, the four parts
// joined by 0x01. The debounce key takes no part.
std::string watchRootPlanKey(const parser::WatchRoot& root);

// `path` relative to `root` with "/" separators; none for the root itself,
// "..", or anything outside it.
std::optional<std::string> watchRelPath(std::string_view root, std::string_view path);
// Whether the glob matches the relative path ("**" spans any number of
// segments; a malformed glob matches nothing).
bool watchGlobMatch(std::string_view glob, std::string_view rel_path);
bool watchGlobsMatch(const std::vector<std::string>& globs, std::string_view rel_path);
// Whether some root allows the changed path: it lies below the root
// (directly, for a non-recursive root), no exclude glob matches, and an
// include glob matches when there are any.
bool watchPathAllowed(std::string_view path, const std::vector<watchRoot>& roots);
// The paths some root allows, each once, in their first order; all of them
// when there are no roots.
std::vector<std::string> filterWatchPlanPaths(const std::vector<std::string>& paths,
                                              const std::vector<watchRoot>& roots);

using SyncPathsFunc = std::function<void(const std::vector<std::string>& paths)>;

// A started watcher: its stop function (waits for the event loop) and the
// directories that could not be watched ("all" when no watcher could be
// made).
struct StartedWatcher {
  std::function<void()> stop;
  std::vector<std::string> unwatched;
};

// Builds and starts a watcher over the watch plans of every
// provider-authoritative agent for `dirs`; changed paths that the plans allow
// go to `sync_paths`, each once it has been quiet for kWatchDebounce or at
// the latest kWatchMaxWait after its first change. A plan root that does not
// exist yet is watched once it appears (the watcher follows the folders made
// above it), and what it holds then goes to `sync_paths` too. Prints
// "Watching <n> directories for changes (<time>)" on `out`.
StartedWatcher startFileWatcher(const sync::AgentDirs& dirs, const SyncPathsFunc& sync_paths,
                                const std::vector<std::string>& excludes, std::ostream& out);

// Runs `sync` once per `interval` (the first one interval after the start)
// until `ctx` ends, logging `log_text` before each run. A sync that outlasts
// one or more intervals is followed by exactly one more at once.
void runScheduledSyncs(const base::Context& ctx, std::chrono::nanoseconds interval, std::string_view log_text,
                       const std::function<void(const base::Context&)>& sync);
// The 15-minute full sync ("Running scheduled sync...").
void startPeriodicSync(const base::Context& ctx, sync::Engine& engine);
// The 2-minute full sync of a serve whose watcher misses some directories
// ("Polling unwatched directories...").
void startUnwatchedPoll(const base::Context& ctx, sync::Engine& engine);

// The one watcher of a serve process. Start builds it, Update rebuilds it for
// new agent directories, Stop stops it. The first time any of them meets a
// directory that cannot be watched it starts the unwatched poll, which then
// runs until Close.
//
// Thread safety: Start, Update, Stop and Close may be called from any
// thread; one lock serialises them, so two watchers never run side by side.
class FileWatchManager {
 public:
  struct Options {
    // Where allowed changed paths go; default: the engine's SyncPaths.
    SyncPathsFunc sync_paths;
    // The unwatched poll's sync; default: the engine's SyncAll.
    std::function<void(const base::Context&)> poll_sync;
    std::chrono::nanoseconds poll_interval = kUnwatchedPollInterval;
  };

  // `engine` may be null when both functions of `options` are given.
  FileWatchManager(sync::Engine* engine, std::vector<std::string> excludes, std::ostream& out,
                   Options options);
  FileWatchManager(sync::Engine* engine, std::vector<std::string> excludes, std::ostream& out);
  // Close.
  ~FileWatchManager();
  FileWatchManager(const FileWatchManager&) = delete;
  FileWatchManager& operator=(const FileWatchManager&) = delete;

  // Starts the first watcher; returns the unwatched directories.
  std::vector<std::string> Start(const sync::AgentDirs& dirs);
  // Replaces the running watcher with one for `dirs`.
  void Update(const sync::AgentDirs& dirs);
  // Stops the running watcher, if any.
  void Stop();
  // Stop, then ends the unwatched poll and waits for it. Nothing of the
  // manager runs afterwards. Idempotent.
  void Close();

  bool poll_started() const;

 private:
  // REQUIRES: mu_ held.
  void ensureUnwatchedPollLocked(const std::vector<std::string>& unwatched);

  const std::vector<std::string> excludes_;
  std::ostream& out_;
  SyncPathsFunc sync_paths_;
  std::function<void(const base::Context&)> poll_sync_;
  const std::chrono::nanoseconds poll_interval_;

  mutable std::mutex mu_;
  std::function<void()> stop_;  // guarded by mu_
  bool poll_started_ = false;   // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  const base::WithCancelResult poll_scope_;  // ends the poll at Close
  std::thread poll_thread_;                  // guarded by mu_
};

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_WATCH_H_
