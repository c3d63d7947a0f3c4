// NOTES ON THE DESIGN OF THE WATCHER
//
// One thread (the loop) owns the reading side of the inotify descriptor and
// serves, in a poll() over it and an eventfd, three things: notifications,
// ticks (computed deadlines every debounce interval, on the real steady clock)
// and the stop signal (a write to the eventfd, which stays readable, so a stop
// raised while a callback runs is seen as soon as it returns).
//
// Invariants:
//  1. Every watch descriptor the notifier hands out while the watcher is open
//     is in watch_dirs_ with the directory it was added for, until the kernel
//     reports IN_IGNORED for it (the directory went away).
//  2. pending_ holds at most one entry per path, with the instants (from
//     now_) of its first and latest create or write since it was last
//     flushed; an entry leaves only by being flushed, which happens once
//     now_() - latest >= debounce_, or now_() - first >= max_wait_ when there
//     is a longest wait.
//  5. Every awaited root is in awaited_ until it is a directory; its
//     `ancestor` (when not empty) is watched with ancestor_only set, unless
//     the same directory is also watched for itself.
//  3. The three mutexes are never held together, and none is held while a
//     callback runs.
//  4. After Stop returns on a thread other than the loop's, the loop has ended
//     and both descriptors are closed.
//
// The loop wakes for whichever comes first: the next tick, or the moment
// the oldest pending path reaches its longest wait.
//
// States: built (NewWatcher) -> running (Start) -> stopped (Stop, or the loop
// ending by itself when the notifier fails; Stop then only closes). A watcher
// is never restarted.
#include "internal/sync/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/sync/glob.h"

namespace tarnwick::sync {
namespace {

// What the watcher asks of inotify: creation (also by rename into the
// directory) and writes. Removals, renames away and attribute changes trigger
// nothing, so they are not even queued, which keeps overflows rarer.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ONLYDIR;
// A directory on the way to an awaited root is watched only for what is made
// in it. The mask is added to a watch the directory already has, so that it
// never narrows a watch of its own.
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;

// Whether `path` lies under `root` (both cleaned): the relative path exists
// and does not climb out. Gives the cleaned relative path.
bool RelUnder(const std::string& root, const std::string& path, std::string* rel) {
  std::optional<std::string> r = base::RelPath(root, path);
  if (!r) return false;
  if (*r == ".." || r->starts_with("../")) return false;
  *rel = base::CleanPath(*r);
  return true;
}

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool IsDirFollowingLinks(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The nearest directory above `path` (cleaned) that exists; "" when none.
std::string NearestExistingAncestor(const std::string& path) {
  std::string dir = path;
  for (;;) {
    std::string up = base::DirName(dir);
    if (up == dir) return "";
    if (IsDirFollowingLinks(up)) return up;
    dir = std::move(up);
  }
}

// The first element of the way from `dir` down to `path`; "" when `path`
// does not lie below `dir`.
std::string FirstElementBelow(const std::string& dir, const std::string& path) {
  std::string rel;
  if (!RelUnder(dir, path, &rel) || rel == ".") return "";
  return rel.substr(0, rel.find('/'));
}

}  // namespace

std::vector<std::string> NormalizeExcludePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    // Cleaning first, then trimming: " ./x " stays a (trimmed) literal.
    std::string cleaned(base::TrimSpace(base::CleanPath(p)));
    if (cleaned.empty() || cleaned == ".") continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == cleaned;
    if (!seen) out.push_back(std::move(cleaned));
  }
  return out;
}

bool ExcludedBelowRoot(const std::vector<std::string>& patterns, std::string_view path,
                       std::string_view root) {
  if (patterns.empty()) return false;
  std::string rel;
  if (!RelUnder(base::CleanPath(root), base::CleanPath(path), &rel)) return false;
  if (rel == ".") return false;  // a root is never excluded
  std::vector<std::string_view> elems;
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    elems.push_back(std::string_view(rel).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& pattern : patterns) {
    if (pattern.find('/') != std::string::npos) {
      if (MatchPattern(pattern, rel)) return true;
      continue;
    }
    for (std::string_view e : elems) {
      if (MatchPattern(pattern, e)) return true;
    }
  }
  return false;
}

base::Result<std::unique_ptr<Watcher>> NewWatcher(WatchClock::duration debounce,
                                                  Watcher::ChangeFunc on_change,
                                                  const std::vector<std::string>& exclude_patterns,
                                                  WatcherOptions options) {
  if (!on_change) return base::Status::Wrap(base::ErrnoStatus(EINVAL), "onChange callback is nil");
  if (debounce <= WatchClock::duration::zero()) {
    return base::Status::Wrap(base::ErrnoStatus(EINVAL), "debounce must be positive");
  }
  base::UniqueFd ifd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd.valid()) return base::Status::Wrap(base::ErrnoStatus(errno), "inotify_init1");
  base::UniqueFd wfd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wfd.valid()) return base::Status::Wrap(base::ErrnoStatus(errno), "eventfd");
  return std::unique_ptr<Watcher>(new Watcher(debounce, std::move(on_change),
                                              NormalizeExcludePatterns(exclude_patterns), std::move(options),
                                              ifd.release(), wfd.release()));
}

Watcher::Watcher(WatchClock::duration debounce, ChangeFunc on_change, std::vector<std::string> excludes,
                 WatcherOptions options, int inotify_fd, int wake_fd)
    : debounce_(debounce),
      on_change_(std::move(on_change)),
      excludes_(std::move(excludes)),
      now_(options.now ? std::move(options.now) : [] { return WatchClock::now(); }),
      on_overflow_(std::move(options.on_overflow)),
      max_wait_(std::max(options.max_wait, WatchClock::duration::zero())),
      inotify_fd_(inotify_fd),
      wake_fd_(wake_fd) {}

Watcher::~Watcher() {
  Stop();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  CloseFds();
}

void Watcher::CloseFds() {
  inotify_fd_.reset();
  wake_fd_.reset();
}

void Watcher::AddRoot(const std::string& dir, bool recursive) {
  std::unique_lock lock(roots_mu_);
  bool seen = false;
  for (const std::string& r : roots_) seen = seen || r == dir;
  if (!seen) roots_.push_back(dir);
  if (recursive) {
    seen = false;
    for (const std::string& r : recursive_roots_) seen = seen || r == dir;
    if (!seen) recursive_roots_.push_back(dir);
  }
}

std::vector<std::string> Watcher::Roots() const {
  std::shared_lock lock(roots_mu_);
  return roots_;
}

size_t Watcher::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t Watcher::AwaitedCount() const {
  std::lock_guard lock(awaited_mu_);
  return awaited_.size();
}

base::Status Watcher::AddWatch(const std::string& dir, bool follow_links, bool ancestor_only) {
  if (!inotify_fd_.valid()) return base::Errorf("watching {}: watcher is stopped", dir);
  const uint32_t mask = ancestor_only ? kAncestorMask : kWatchMask;
  int wd = inotify_add_watch(inotify_fd_.get(), dir.c_str(), mask | (follow_links ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return base::Wrapf(base::ErrnoStatus(errno), "watching {}", dir);
  std::lock_guard lock(watches_mu_);
  // Adding a directory that is already watched (another path to it, or the
  // same directory renamed back) gives its old descriptor: events then carry
  // the newer path. A directory watched for itself stays so when it is also
  // on the way to an awaited root.
  auto [it, added] = watch_dirs_.try_emplace(wd);
  if (added || !ancestor_only || it->second.ancestor_only) it->second = WatchedDir{dir, ancestor_only};
  return base::Status::OK();
}

WatchCounts Watcher::Watch(std::string_view dir) {
  const std::string d = base::CleanPath(dir);
  AddRoot(d, /*recursive=*/false);
  WatchCounts counts;
  base::Status s = AddWatch(d, /*follow_links=*/true);
  if (s.ok()) {
    counts.watched = 1;
  } else {
    counts.failed = 1;
    counts.error = s;
  }
  return counts;
}

WatchCounts Watcher::WatchRecursive(std::string_view root) {
  const std::string r = base::CleanPath(root);
  AddRoot(r, /*recursive=*/true);
  return WatchExisting(r, /*recursive=*/true, nullptr);
}

WatchCounts Watcher::WatchExisting(const std::string& r, bool recursive, std::vector<std::string>* found) {
  WatchCounts counts;
  if (!recursive) {
    base::Status s = AddWatch(r, /*follow_links=*/true);
    if (!s.ok()) {
      counts.failed = 1;
      counts.error = s;
      return counts;
    }
    counts.watched = 1;
    if (found == nullptr) return counts;
    // What the directory holds once its watch is in place.
    if (DIR* d = opendir(r.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") found->push_back(JoinName(r, name));
      }
      closedir(d);
    }
    return counts;
  }
  struct stat st;
  if (lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return counts;
  Walk(
      r, [&](const std::string& d) { return ExcludedBelowRoot(excludes_, d, r); }, &counts, found);
  return counts;
}

WatchCounts Watcher::WatchWhenCreated(std::string_view root, bool recursive) {
  const std::string r = base::CleanPath(root);
  AddRoot(r, recursive);
  if (IsDirFollowingLinks(r)) return WatchExisting(r, recursive, nullptr);
  AwaitedRoot awaited{r, recursive, ""};
  WatchCounts counts;
  std::vector<std::string> found;
  if (AdvanceAwaited(awaited, &found, &counts.error)) {
    // It appeared meanwhile: watched now, and what it holds is reported.
    counts.watched = 1;
    const WatchClock::time_point now = now_();
    std::lock_guard lock(mu_);
    for (const std::string& path : found) pending_.try_emplace(path, PendingChange{now, now});
    return counts;
  }
  if (!counts.error.ok()) counts.failed = 1;
  std::lock_guard lock(awaited_mu_);
  awaited_.push_back(std::move(awaited));
  return counts;
}

bool Watcher::AdvanceAwaited(AwaitedRoot& awaited, std::vector<std::string>* found, base::Status* error) {
  for (;;) {
    if (IsDirFollowingLinks(awaited.root)) {
      found->push_back(awaited.root);
      WatchExisting(awaited.root, awaited.recursive, found);
      return true;
    }
    std::string above = NearestExistingAncestor(awaited.root);
    if (above.empty()) {
      *error = base::Errorf("watching {}: no directory above it exists", awaited.root);
      return false;
    }
    if (above == awaited.ancestor) return false;
    base::Status s = AddWatch(above, /*follow_links=*/true, /*ancestor_only=*/true);
    if (!s.ok()) {
      *error = s;
      return false;
    }
    // The folder below may have been made before this watch took effect:
    // look again.
    awaited.ancestor = std::move(above);
  }
}

void Watcher::AdvanceAwaitedUnder(const std::string& dir, std::string_view name) {
  std::vector<AwaitedRoot> todo;
  {
    std::lock_guard lock(awaited_mu_);
    if (awaited_.empty()) return;
    for (auto it = awaited_.begin(); it != awaited_.end();) {
      const bool match =
          dir.empty() || (it->ancestor == dir && (name.empty() || FirstElementBelow(dir, it->root) == name));
      if (match) {
        todo.push_back(std::move(*it));
        it = awaited_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (todo.empty()) return;
  std::vector<std::string> found;
  std::vector<AwaitedRoot> still;
  for (AwaitedRoot& a : todo) {
    base::Status error;
    if (AdvanceAwaited(a, &found, &error)) {
      base::Logf("watcher: {} appeared, watching it", a.root);
      continue;
    }
    if (!error.ok()) base::Logf("watcher error: {}", error.message());
    still.push_back(std::move(a));
  }
  if (!still.empty()) {
    std::lock_guard lock(awaited_mu_);
    for (AwaitedRoot& a : still) awaited_.push_back(std::move(a));
  }
  if (found.empty()) return;
  const WatchClock::time_point now = now_();
  std::lock_guard lock(mu_);
  for (std::string& f : found) {
    auto [it, added] = pending_.try_emplace(std::move(f), PendingChange{now, now});
    if (!added) it->second.last = now;
  }
}

void Watcher::Walk(const std::string& top, const std::function<bool(const std::string&)>& skip,
                   WatchCounts* counts, std::vector<std::string>* found) {
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (dir != top && skip(dir)) continue;
    if (AddWatch(dir, /*follow_links=*/false).ok()) {
      if (counts != nullptr) ++counts->watched;
    } else {
      if (counts != nullptr) ++counts->failed;
    }
    // The watch is in place before the listing, so an entry made meanwhile is
    // either listed here or reported by the new watch.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> subdirs;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = JoinName(dir, name);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (found != nullptr && !(is_dir && skip(child))) found->push_back(child);
      if (is_dir) subdirs.push_back(std::move(child));
    }
    closedir(d);
    for (auto& s : subdirs) stack.push_back(std::move(s));
  }
}

std::string Watcher::MostSpecificContainingRoot(const std::string& cleaned) const {
  std::shared_lock lock(roots_mu_);
  std::string best;
  bool any = false;
  std::string rel;
  for (const std::string& r : roots_) {
    if (!RelUnder(r, cleaned, &rel)) continue;
    if (!any || r.size() > best.size()) {
      best = r;
      any = true;
    }
  }
  return best;
}

bool Watcher::ShouldExclude(std::string_view path) const {
  if (excludes_.empty()) return false;
  const std::string p = base::CleanPath(path);
  const std::string root = MostSpecificContainingRoot(p);
  if (root.empty()) return false;
  return ExcludedBelowRoot(excludes_, p, root);
}

void Watcher::Start() {
  if (stopping_.load() || started_.exchange(true)) return;
  loop_ = std::thread([this] { Loop(); });
}

void Watcher::Stop() {
  std::call_once(stop_once_, [this] {
    stopping_.store(true);
    if (wake_fd_.valid()) {
      uint64_t one = 1;
      // The counter only grows; a failed write (full counter) still leaves it
      // readable, which is all the loop looks at.
      [[maybe_unused]] ssize_t n = write(wake_fd_.get(), &one, sizeof one);
    }
    if (!loop_.joinable()) {
      CloseFds();
      return;
    }
    // Called from a callback: the loop ends once the callback returns; the
    // destructor joins it and closes the descriptors.
    if (loop_.get_id() == std::this_thread::get_id()) return;
    loop_.join();
    CloseFds();
  });
}

std::optional<WatchClock::time_point> Watcher::EarliestDeadlineLocked() const {
  if (max_wait_ <= WatchClock::duration::zero() || pending_.empty()) return std::nullopt;
  WatchClock::time_point first = WatchClock::time_point::max();
  for (const auto& [path, change] : pending_) first = std::min(first, change.first);
  return first + max_wait_;
}

void Watcher::Loop() {
  WatchClock::time_point next_tick = WatchClock::now() + debounce_;
  for (;;) {
    if (stopping_.load()) break;
    auto wait = next_tick - WatchClock::now();
    if (max_wait_ > WatchClock::duration::zero()) {
      std::optional<WatchClock::time_point> deadline;
      {
        std::lock_guard lock(mu_);
        deadline = EarliestDeadlineLocked();
      }
      if (deadline) wait = std::min<WatchClock::duration>(wait, *deadline - now_());
    }
    int timeout_ms = 0;
    if (wait > WatchClock::duration::zero()) {
      // Round up so that the tick is never served early.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }
    pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Logf("watcher error: {}", base::ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) != 0 && !ReadEvents()) break;
    const WatchClock::time_point now = WatchClock::now();
    if (now >= next_tick) {
      Flush();
      // Like a ticker, drop the ticks missed during a long callback.
      next_tick += debounce_;
      const WatchClock::time_point after = WatchClock::now();
      if (next_tick <= after) next_tick = after + debounce_;
    } else if (max_wait_ > WatchClock::duration::zero()) {
      bool due = false;
      {
        std::lock_guard lock(mu_);
        std::optional<WatchClock::time_point> deadline = EarliestDeadlineLocked();
        due = deadline && now_() >= *deadline;
      }
      if (due) Flush();
    }
  }
}

bool Watcher::ReadEvents() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(inotify_fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      base::Logf("watcher error: {}", base::ErrnoText(errno));
      return errno != EBADF && errno != EINVAL;
    }
    if (n == 0) return false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      std::string_view name;
      if (ev->len > 0) name = std::string_view(ev->name, strnlen(ev->name, ev->len));
      HandleEvent(ev->wd, ev->mask, name);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (stopping_.load()) return true;
  }
}

void Watcher::HandleEvent(int wd, uint32_t mask, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    HandleOverflow();
    return;
  }
  std::string dir;
  bool ancestor_only = false;
  {
    std::lock_guard lock(watches_mu_);
    auto it = watch_dirs_.find(wd);
    if (it == watch_dirs_.end()) return;
    dir = it->second.dir;
    ancestor_only = it->second.ancestor_only;
    if ((mask & IN_IGNORED) != 0) watch_dirs_.erase(it);
  }
  if ((mask & IN_IGNORED) != 0) {
    // The directory went away: roots awaited through it are awaited from
    // higher up.
    AdvanceAwaitedUnder(dir, "");
    return;
  }
  const bool created = (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  const bool written = (mask & IN_MODIFY) != 0;
  if (created) AdvanceAwaitedUnder(dir, name);
  if (ancestor_only || (!created && !written)) return;
  const std::string path = name.empty() ? dir : JoinName(dir, name);

  std::vector<std::string> found;
  if (created) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (ShouldExclude(path)) return;
      struct stat lst;
      if (lstat(path.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
        // A real directory: watch it and whatever was made inside it before
        // the watch existed (mkdir -p, a tree renamed in); those entries'
        // own notifications were never queued, so they are reported here.
        Walk(
            path, [this](const std::string& d) { return ShouldExclude(d); }, nullptr, &found);
      } else {
        // A link to a directory: that one directory, no deeper.
        (void)AddWatch(path, /*follow_links=*/true);
      }
    }
  }
  const WatchClock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto record = [&](std::string key) {
    auto [it, added] = pending_.try_emplace(std::move(key), PendingChange{now, now});
    if (!added) it->second.last = now;
  };
  record(path);
  for (std::string& f : found) record(std::move(f));
}

void Watcher::HandleOverflow() {
  const uint64_t count = overflows_.fetch_add(1) + 1;
  base::Logf("watcher error: event queue overflow ({} so far), changes were lost", count);
  // Directories made while events were being dropped would otherwise stay
  // unwatched; re-adding a watched directory is harmless.
  std::vector<std::string> roots;
  {
    std::shared_lock lock(roots_mu_);
    roots = recursive_roots_;
  }
  for (const std::string& r : roots) {
    struct stat st;
    if (lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Walk(
        r, [this](const std::string& d) { return ShouldExclude(d); }, nullptr, nullptr);
  }
  // A root awaited through a directory made while events were dropped.
  AdvanceAwaitedUnder("", "");
  if (on_overflow_) on_overflow_();
}

void Watcher::Flush() {
  std::vector<std::string> ready;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    const WatchClock::time_point now = now_();
    const bool longest = max_wait_ > WatchClock::duration::zero();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.last >= debounce_ || (longest && now - it->second.first >= max_wait_)) {
        ready.push_back(it->first);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ready.empty()) return;
  base::Logf("watcher: {} file(s) changed, triggering sync", ready.size());
  on_change_(ready);
}

}  // namespace tarnwick::sync
