// The file watcher: turns inotify notifications under the agents' directories
// into batches of changed paths, each path handed over once it has been quiet
// for the debounce interval.
//
// The watcher knows nothing of agents or the index. The owner builds it with
// NewWatcher, adds directories with Watch (one directory) and WatchRecursive
// (a whole tree, skipping excluded directories and never following symbolic
// links), calls Start, and finally Stop. While running:
//   * a create, a write, or a rename into a watched directory (which counts as
//     a create) marks the path as changed; removals, renames away and
//     attribute changes are ignored;
//   * a directory that appears is watched at once, together with any
//     directories and files that were made inside it before its watch took
//     effect (those are reported as changed too), unless an exclude pattern
//     rejects it;
//   * at every tick (one per debounce interval) the paths quiet for at least
//     the debounce interval are passed to the change callback in one batch, so
//     a path arrives between one and two intervals after its last change;
//   * with a longest wait (WatcherOptions::max_wait), a path that keeps
//     changing is passed on no later than that long after its first change
//     not yet passed on, so a file written without pause is still seen;
//   * a root given to WatchWhenCreated that does not exist yet is awaited: the
//     nearest directory above it that exists is watched for the next folder
//     on the way to it, and once the root appears it is watched as Watch or
//     WatchRecursive would, and what it holds by then is reported as changed;
//   * when the kernel's event queue overflows, changes have been lost: the
//     watcher re-walks its recursive roots to pick up new directories, counts
//     the overflow and calls the overflow callback so the owner can resync.
// Directories that cannot be watched are counted as failed in the result of
// Watch / WatchRecursive; the owner polls those instead.
//
// Thread-safety: Watch, WatchRecursive, Start and Stop are called by the owner
// (any one thread at a time for Watch/WatchRecursive; never concurrently with
// Stop). Stop may be called from any number of threads: the first call ends the
// loop, waits for it (including a callback still running) and closes the
// notifier; the others wait for the first and then return. The callbacks run on
// the watcher's own thread, one at a time, and the loop serves nothing else
// while a callback runs. A callback may call Stop (it then only signals the
// loop, which ends when the callback returns); it must not destroy the
// watcher. The const accessors may be called from any thread.
#ifndef TARNWICK_INTERNAL_SYNC_WATCHER_H_
#define TARNWICK_INTERNAL_SYNC_WATCHER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::sync {

using WatchClock = std::chrono::steady_clock;

// The outcome of Watch / WatchRecursive: directories added to the notifier,
// directories that could not be added, and an error (Watch: the notifier's
// error for its one directory; WatchRecursive: OK).
struct WatchCounts {
  int watched = 0;
  int failed = 0;
  base::Status error;
};

// Optional seams and hooks of a watcher.
struct WatcherOptions {
  // The clock behind every quiet-time decision (when a path last changed, what
  // a flush compares against). Ticks themselves keep real time, so a frozen
  // test clock delays hand-overs without stalling the loop. Default: the
  // steady clock.
  std::function<WatchClock::time_point()> now;
  // Called on the watcher's thread after the kernel reported a queue
  // overflow: some changes were not seen. May be empty.
  std::function<void()> on_overflow;
  // The longest a changed path waits: it is handed over once it has been
  // quiet for the debounce interval, or once this long has passed since its
  // first change not yet handed over, whichever comes first. Zero: no longest
  // wait.
  WatchClock::duration max_wait = WatchClock::duration::zero();
};

class Watcher {
 public:
  using ChangeFunc = std::function<void(const std::vector<std::string>& paths)>;

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops the watcher (see Stop). REQUIRES: not called from a callback.
  ~Watcher();

  // Cleans `dir`, records it as a root and adds that one directory (not its
  // subdirectories; exclusions are not consulted; a symbolic link is
  // followed). Result: {1, 0, OK} or {0, 1, error}.
  WatchCounts Watch(std::string_view dir);

  // Cleans `root`, records it as a root, then walks the tree below it without
  // following symbolic links, adding every directory that the exclude
  // patterns do not reject (judged relative to `root`; an excluded directory
  // is not descended into; the root itself is never excluded). A root that is
  // missing or is a symbolic link adds nothing and gives {0, 0, OK}.
  // Unreadable entries are passed over.
  WatchCounts WatchRecursive(std::string_view root);

  // Cleans `root` and records it as a root. When it is a directory now, this
  // is Watch or WatchRecursive (by `recursive`). Otherwise the root is
  // awaited: the nearest directory above it that exists is watched (for the
  // folders made in it, not reported itself), following the way down as
  // folders appear, and once the root is a directory it is watched and every
  // entry in it reported as changed. Result: the counts of Watch /
  // WatchRecursive for an existing root; {0, 0, OK} for an awaited one, or
  // {0, 1, error} when no directory above it can be watched.
  WatchCounts WatchWhenCreated(std::string_view root, bool recursive);

  // Starts the event loop on a thread of its own. Only the first call counts.
  void Start();

  // Ends the loop, waits for it and closes the notifier. Paths still pending
  // are dropped. Only the first call does anything.
  void Stop();

  // True when `path`, or a directory it lies in, is rejected by the exclude
  // patterns, judged below the most specific (longest) recorded root that
  // contains it. False when no recorded root contains it.
  bool ShouldExclude(std::string_view path) const;

  // The exclude patterns after normalisation.
  const std::vector<std::string>& excludes() const { return excludes_; }
  // The recorded roots, cleaned, in order of first addition.
  std::vector<std::string> Roots() const;
  // How many queue overflows the kernel has reported.
  uint64_t overflows() const { return overflows_.load(); }
  // How many paths wait for their quiet time to pass.
  size_t PendingCount() const;
  // How many roots given to WatchWhenCreated do not exist yet.
  size_t AwaitedCount() const;

 private:
  friend base::Result<std::unique_ptr<Watcher>> NewWatcher(WatchClock::duration, ChangeFunc,
                                                           const std::vector<std::string>&, WatcherOptions);
  Watcher(WatchClock::duration debounce, ChangeFunc on_change, std::vector<std::string> excludes,
          WatcherOptions options, int inotify_fd, int wake_fd);

  // A root awaited by WatchWhenCreated, and the directory above it that is
  // watched meanwhile.
  struct AwaitedRoot {
    std::string root;
    bool recursive = false;
    std::string ancestor;
  };
  // A changed path's first change not yet handed over, and its latest.
  struct PendingChange {
    WatchClock::time_point first;
    WatchClock::time_point last;
  };
  // A watched directory; `ancestor_only` when it is watched only for the way
  // down to an awaited root (its own changes are not reported).
  struct WatchedDir {
    std::string dir;
    bool ancestor_only = false;
  };

  void AddRoot(const std::string& dir, bool recursive);
  base::Status AddWatch(const std::string& dir, bool follow_links, bool ancestor_only = false);
  // Watches the root of an existing directory, as Watch / WatchRecursive;
  // entries found in it are appended to `found` when it is given.
  WatchCounts WatchExisting(const std::string& root, bool recursive, std::vector<std::string>* found);
  // Moves an awaited root down towards itself: watches the nearest existing
  // directory above it, or the root once it exists (then true, with what it
  // holds in `found`). False with the error when nothing above can be
  // watched.
  bool AdvanceAwaited(AwaitedRoot& awaited, std::vector<std::string>* found, base::Status* error);
  // Advances the awaited roots whose watched directory is `dir` (and whose
  // way down goes through `name`, unless `name` is empty) and records what
  // the roots that appeared hold as changed.
  void AdvanceAwaitedUnder(const std::string& dir, std::string_view name);
  // When the next hand-over by the longest wait falls due, on the now_
  // clock; none when nothing waits for it. REQUIRES: mu_ held.
  std::optional<WatchClock::time_point> EarliestDeadlineLocked() const;
  // Walks the tree at `top` (a real directory), adding watches. `skip` says
  // whether a directory below `top` is excluded. Entries found below `top`
  // are appended to `found` when it is given.
  void Walk(const std::string& top, const std::function<bool(const std::string&)>& skip, WatchCounts* counts,
            std::vector<std::string>* found);
  std::string MostSpecificContainingRoot(const std::string& cleaned) const;

  void Loop();
  // Reads what the notifier has; false when its stream has ended.
  bool ReadEvents();
  void HandleEvent(int wd, uint32_t mask, std::string_view name);
  void HandleOverflow();
  void Flush();
  void CloseFds();

  // Constant after construction.
  const WatchClock::duration debounce_;
  const ChangeFunc on_change_;
  const std::vector<std::string> excludes_;
  const std::function<WatchClock::time_point()> now_;
  const std::function<void()> on_overflow_;
  const WatchClock::duration max_wait_;

  // Open from construction until Stop (or the destructor) closes them.
  base::UniqueFd inotify_fd_;
  base::UniqueFd wake_fd_;

  // Guarded by roots_mu_.
  mutable std::shared_mutex roots_mu_;
  std::vector<std::string> roots_;
  std::vector<std::string> recursive_roots_;

  // Guarded by watches_mu_: the directory each watch descriptor stands for.
  mutable std::mutex watches_mu_;
  std::unordered_map<int, WatchedDir> watch_dirs_;

  // Guarded by awaited_mu_: the roots that do not exist yet. Never held
  // together with another of the watcher's mutexes.
  mutable std::mutex awaited_mu_;
  std::vector<AwaitedRoot> awaited_;

  // Guarded by mu_: path -> its first and last events not handed over. Never
  // held together with roots_mu_ or watches_mu_, and released before
  // callbacks run.
  mutable std::mutex mu_;
  std::unordered_map<std::string, PendingChange> pending_;

  std::once_flag stop_once_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> overflows_{0};
  std::thread loop_;
};

// Builds a watcher with the given debounce (both the quiet time a path needs
// and the tick interval), change callback and exclude patterns. Patterns are
// cleaned as paths, trimmed of white space, and dropped when empty, "." or a
// repeat. A pattern without "/" is matched against each directory name below
// the root, one with "/" against the whole relative path (MatchPattern rules;
// a malformed pattern matches nothing). Errors: an empty callback gives
// "onChange callback is nil: invalid argument" (the cause carries EINVAL, see
// base::ErrnoOf), a debounce that is not positive "debounce must be positive:
// invalid argument"; a notifier that cannot be created gives the system's
// error (the owner then polls). Nothing runs until Start.
base::Result<std::unique_ptr<Watcher>> NewWatcher(WatchClock::duration debounce,
                                                  Watcher::ChangeFunc on_change,
                                                  const std::vector<std::string>& exclude_patterns,
                                                  WatcherOptions options = {});

// The exclude-pattern normalisation NewWatcher applies.
std::vector<std::string> NormalizeExcludePatterns(const std::vector<std::string>& patterns);

// True when `path` lies strictly below `root` in a directory that one of
// `patterns` (already normalised) rejects. The root itself never is.
bool ExcludedBelowRoot(const std::vector<std::string>& patterns, std::string_view path,
                       std::string_view root);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_WATCHER_H_
