#include "internal/sync/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kShortDebounce = milliseconds(40);
// How long a delivery may take before it counts as missing. Every wait ends
// as soon as its event arrives; the bound is generous because the suite runs
// under the sanitizers on two loaded cores, where the overflow rescan alone
// took over two seconds.
constexpr auto kDeliveryLimit = milliseconds(10000);

void Append(const std::string& path, const std::string& text = "line\n") {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Collects the batches a watcher hands over.
class Recorder {
 public:
  Watcher::ChangeFunc Func() {
    return [this](const std::vector<std::string>& paths) {
      std::lock_guard lock(mu_);
      batches_.push_back(paths);
      cv_.notify_all();
    };
  }
  // Waits until `path` has been delivered; false after `limit`.
  bool WaitFor(const std::string& path, milliseconds limit = kDeliveryLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(path) > 0; });
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return CountLocked(path);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    std::vector<std::string> all;
    for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  size_t Batches() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

 private:
  int CountLocked(const std::string& path) {
    int n = 0;
    for (const auto& b : batches_) n += static_cast<int>(std::count(b.begin(), b.end(), path));
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> batches_;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    std::string tmpl = (fs::temp_directory_path() / "tw-watcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    base::SetLogOutputStderr();
  }

  Watcher& Make(std::vector<std::string> excludes = {}, WatcherOptions options = {},
                WatchClock::duration debounce = kShortDebounce) {
    auto w = NewWatcher(debounce, rec_.Func(), excludes, std::move(options));
    EXPECT_TRUE(w.ok()) << w.status().message();
    watcher_ = std::move(*w);
    return *watcher_;
  }

  std::string dir_;   // scratch space outside the watched tree
  std::string root_;  // the watched tree
  Recorder rec_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, AppendIsDeliveredOnceAfterQuietTime) {
  std::atomic<WatchClock::rep> fake{0};
  WatcherOptions opts;
  opts.now = [&] { return WatchClock::time_point(WatchClock::duration(fake.load())); };
  const std::string file = root_ + "/s.jsonl";
  Append(file);
  Watcher& w = Make({}, opts);
  WatchCounts c = w.WatchRecursive(root_);
  EXPECT_EQ(c.watched, 1);
  EXPECT_EQ(c.failed, 0);
  // Ten writes before the loop starts: their events wait in the queue, which
  // the loop reads to its end before any tick hands a path over.
  for (int i = 0; i < 10; ++i) Append(file);
  w.Start();
  // Nothing is handed over while the watcher's clock stands still. Then the
  // clock moves on a debounce interval at a time until the path is handed
  // over (an event read after a move starts the quiet time again).
  std::this_thread::sleep_for(kShortDebounce * 4);
  EXPECT_EQ(rec_.Batches(), 0u);
  bool delivered = false;
  for (int k = 1; k <= 200 && !delivered; ++k) {
    fake.store(WatchClock::duration(kShortDebounce * k).count());
    delivered = rec_.WaitFor(file, kShortDebounce * 5);
  }
  ASSERT_TRUE(delivered);
  // Ten writes within a moment are one entry; nothing follows it.
  fake.store(WatchClock::duration(std::chrono::hours(1)).count());
  std::this_thread::sleep_for(kShortDebounce * 4);
  EXPECT_EQ(rec_.Count(file), 1);
  EXPECT_EQ(rec_.Batches(), 1u);
}

TEST_F(WatcherTest, PathWaitsForFullDebounceOnInjectedClock) {
  std::atomic<WatchClock::rep> fake{0};
  WatcherOptions opts;
  opts.now = [&] { return WatchClock::time_point(WatchClock::duration(fake.load())); };
  const auto debounce = milliseconds(20);
  Watcher& w = Make({}, opts, debounce);
  ASSERT_EQ(w.Watch(root_).watched, 1);
  w.Start();
  const std::string file = root_ + "/a.jsonl";
  Append(file);
  for (int i = 0; i < 200 && w.PendingCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(w.PendingCount(), 1u);
  // Let every event of the append arrive while the watcher's clock stands
  // still: one read late on a busy machine would restart the quiet period
  // after the clock has moved below.
  std::this_thread::sleep_for(debounce * 10);

  // Several ticks pass in real time, but the path has been quiet for just
  // under the debounce on the watcher's clock.
  fake.store(WatchClock::duration(debounce - std::chrono::nanoseconds(1)).count());
  std::this_thread::sleep_for(debounce * 5);
  EXPECT_EQ(rec_.Count(file), 0);
  EXPECT_EQ(w.PendingCount(), 1u);

  // Exactly the debounce counts as quiet.
  fake.store(WatchClock::duration(debounce).count());
  EXPECT_TRUE(rec_.WaitFor(file));
  EXPECT_EQ(w.PendingCount(), 0u);
}

TEST_F(WatcherTest, BusyPathIsHandedOverAtTheLongestWait) {
  std::atomic<WatchClock::rep> fake{0};
  auto at = [&](milliseconds t) { fake.store(WatchClock::duration(t).count()); };
  WatcherOptions opts;
  opts.now = [&] { return WatchClock::time_point(WatchClock::duration(fake.load())); };
  opts.max_wait = milliseconds(100);
  // Longer than the 90 ms between two writes: the clock moves on before
  // the write's own events arrive, and a tick in between must not find the
  // file quiet since the write before.
  const auto debounce = milliseconds(95);
  Watcher& w = Make({}, opts, debounce);
  ASSERT_EQ(w.Watch(root_).watched, 1);
  w.Start();
  const std::string file = root_ + "/busy.jsonl";
  // Lets the events of a write arrive, and a tick pass, while the watcher's
  // clock stands still.
  auto write_at = [&](milliseconds t) {
    at(t);
    Append(file);
    for (int i = 0; i < 200 && w.PendingCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(debounce * 2);
  };
  write_at(milliseconds(0));
  ASSERT_EQ(w.PendingCount(), 1u);
  // Written again 90 ms after its first change: at 99 ms it has been quiet
  // for 9 ms only, and the longest wait has not passed.
  write_at(milliseconds(90));
  at(milliseconds(99));
  std::this_thread::sleep_for(debounce * 2);
  EXPECT_EQ(rec_.Count(file), 0);
  // At 100 ms the longest wait has passed, though it is not quiet yet.
  at(milliseconds(100));
  ASSERT_TRUE(rec_.WaitFor(file));
  EXPECT_EQ(w.PendingCount(), 0u);

  // The next change starts a new wait from itself: written at 150 ms and
  // again at 240 ms, it is neither quiet nor past its longest wait at 249.
  write_at(milliseconds(150));
  write_at(milliseconds(240));
  at(milliseconds(249));
  std::this_thread::sleep_for(debounce * 2);
  EXPECT_EQ(rec_.Count(file), 1);
  at(milliseconds(250));
  for (int i = 0; i < 2000 && rec_.Count(file) < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(rec_.Count(file), 2);
}

TEST_F(WatcherTest, FileWrittenWithoutPauseIsHandedOverWhileWritten) {
  // Real time: a write every 10 ms never leaves 200 ms of quiet, yet the
  // file comes out while the writes go on. The writer stops at the first
  // hand-over, or after a bound far beyond the longest wait.
  WatcherOptions opts;
  opts.max_wait = milliseconds(300);
  Watcher& w = Make({}, opts, milliseconds(200));
  ASSERT_EQ(w.Watch(root_).watched, 1);
  w.Start();
  const std::string file = root_ + "/stream.jsonl";
  // The writer notes whether it stopped at its bound rather than at the
  // hand-over (it may see the hand-over before this thread wakes from it).
  std::atomic<bool> writer_ran_out{false};
  std::thread writer([&] {
    const auto until = WatchClock::now() + kDeliveryLimit;
    while (rec_.Count(file) == 0) {
      if (WatchClock::now() >= until) {
        writer_ran_out = true;
        break;
      }
      Append(file);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const bool delivered = rec_.WaitFor(file, kDeliveryLimit + milliseconds(1000));
  writer.join();
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(writer_ran_out) << "the file was handed over only once the writes stopped";
}

TEST_F(WatcherTest, RootMadeAfterTheStartIsWatched) {
  // A home without the agent's folder: the root appears later, by one of the
  // ways an installer or a user makes folders.
  struct Case {
    const char* name;
    std::function<void(const std::string& home, const std::string& scratch)> make;
  };
  const Case cases[] = {
      {"mkdir -p and a file at once",
       [](const std::string& home, const std::string&) {
         fs::create_directories(home + "/.agent/projects/p");
         Append(home + "/.agent/projects/p/s.jsonl");
       }},
      {"one folder at a time",
       [](const std::string& home, const std::string&) {
         for (const char* d : {"/.agent", "/.agent/projects", "/.agent/projects/p"}) {
           fs::create_directory(home + d);
           std::this_thread::sleep_for(milliseconds(30));
         }
         Append(home + "/.agent/projects/p/s.jsonl");
       }},
      {"a tree moved in",
       [](const std::string& home, const std::string& scratch) {
         fs::create_directories(scratch + "/tree/projects/p");
         Append(scratch + "/tree/projects/p/s.jsonl");
         fs::rename(scratch + "/tree", home + "/.agent");
       }},
      {"a folder made, removed and made again",
       [](const std::string& home, const std::string&) {
         fs::create_directory(home + "/.agent");
         std::this_thread::sleep_for(milliseconds(100));
         fs::remove(home + "/.agent");
         std::this_thread::sleep_for(milliseconds(100));
         fs::create_directories(home + "/.agent/projects/p");
         Append(home + "/.agent/projects/p/s.jsonl");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home-" + std::to_string(&c - cases);
    const std::string scratch = dir_ + "/scratch-" + std::to_string(&c - cases);
    fs::create_directories(home);
    fs::create_directories(scratch);
    Recorder rec;
    auto made = NewWatcher(kShortDebounce, rec.Func(), {});
    ASSERT_TRUE(made.ok());
    Watcher& w = **made;
    const std::string root = home + "/.agent/projects";
    WatchCounts counts = w.WatchWhenCreated(root, /*recursive=*/true);
    EXPECT_EQ(counts.watched, 0);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_EQ(w.AwaitedCount(), 1u);
    EXPECT_EQ(w.Roots(), std::vector<std::string>{root});
    w.Start();
    // What happens beside the way to the root is not reported.
    Append(home + "/unrelated.txt");
    c.make(home, scratch);
    const std::string session = root + "/p/s.jsonl";
    ASSERT_TRUE(rec.WaitFor(session));
    EXPECT_EQ(w.AwaitedCount(), 0u);
    // And the root is watched from now on: an append comes too.
    const int seen = rec.Count(session);
    Append(session);
    for (int i = 0; i < 2000 && rec.Count(session) == seen; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GT(rec.Count(session), seen);
    w.Stop();
    for (const std::string& p : rec.All()) EXPECT_TRUE(p.starts_with(root)) << p;
  }
}

TEST_F(WatcherTest, RootThatExistsIsWatchedAsItIs) {
  Watcher& w = Make();
  WatchCounts counts = w.WatchWhenCreated(root_, /*recursive=*/false);
  EXPECT_EQ(counts.watched, 1);
  EXPECT_EQ(w.AwaitedCount(), 0u);
  w.Start();
  Append(root_ + "/a.jsonl");
  EXPECT_TRUE(rec_.WaitFor(root_ + "/a.jsonl"));
}

TEST_F(WatcherTest, NestedNewDirectoriesAreWatched) {
  Watcher& w = Make();
  w.WatchRecursive(root_);
  w.Start();
  // mkdir -p makes b and c before any watch on a exists; they must still be
  // watched and reported.
  fs::create_directories(root_ + "/a/b/c");
  const std::string early = root_ + "/a/b/c/early.jsonl";
  Append(early);
  ASSERT_TRUE(rec_.WaitFor(early));
  EXPECT_TRUE(rec_.WaitFor(root_ + "/a"));

  const std::string late = root_ + "/a/b/c/late.jsonl";
  Append(late);
  EXPECT_TRUE(rec_.WaitFor(late));
}

TEST_F(WatcherTest, RenameIntoTreeCountsAsCreate) {
  Watcher& w = Make();
  w.WatchRecursive(root_);
  w.Start();
  const std::string outside = dir_ + "/tmp.jsonl";
  Append(outside);
  const std::string inside = root_ + "/moved.jsonl";
  ASSERT_EQ(rename(outside.c_str(), inside.c_str()), 0);
  EXPECT_TRUE(rec_.WaitFor(inside));

  // A directory renamed in brings its files, which had no events here.
  fs::create_directories(dir_ + "/proj");
  Append(dir_ + "/proj/s.jsonl");
  ASSERT_EQ(rename((dir_ + "/proj").c_str(), (root_ + "/proj").c_str()), 0);
  EXPECT_TRUE(rec_.WaitFor(root_ + "/proj/s.jsonl"));
  Append(root_ + "/proj/t.jsonl");
  EXPECT_TRUE(rec_.WaitFor(root_ + "/proj/t.jsonl"));
}

TEST_F(WatcherTest, RemoveAndRenameAwayTriggerNothing) {
  Append(root_ + "/gone.jsonl");
  Append(root_ + "/away.jsonl");
  Watcher& w = Make();
  w.WatchRecursive(root_);
  w.Start();
  fs::remove(root_ + "/gone.jsonl");
  fs::rename(root_ + "/away.jsonl", dir_ + "/away.jsonl");
  const std::string marker = root_ + "/marker";
  Append(marker);
  ASSERT_TRUE(rec_.WaitFor(marker));
  std::this_thread::sleep_for(kShortDebounce * 3);
  EXPECT_EQ(rec_.All(), std::vector<std::string>{marker});
}

TEST_F(WatcherTest, ExcludedDirectoriesAreNotWatchedOrReported) {
  fs::create_directories(root_ + "/vendor/pkg");
  fs::create_directories(root_ + "/keep");
  Watcher& w = Make({" vendor ", "node_modules", "x/skip"});
  WatchCounts c = w.WatchRecursive(root_);
  EXPECT_EQ(c.watched, 2);  // root and keep
  w.Start();
  Append(root_ + "/vendor/pkg/a.jsonl");
  fs::create_directories(root_ + "/keep/node_modules/deep");
  Append(root_ + "/keep/node_modules/deep/b.jsonl");
  fs::create_directories(root_ + "/x/skip");
  Append(root_ + "/x/skip/c.jsonl");
  const std::string marker = root_ + "/keep/marker.jsonl";
  Append(marker);
  ASSERT_TRUE(rec_.WaitFor(marker));
  std::this_thread::sleep_for(kShortDebounce * 3);
  for (const std::string& p : rec_.All()) {
    SCOPED_TRACE(p);
    EXPECT_EQ(p.find("vendor"), std::string::npos);
    EXPECT_EQ(p.find("node_modules"), std::string::npos);
    EXPECT_EQ(p.find("skip"), std::string::npos);
  }
  EXPECT_EQ(rec_.Count(root_ + "/x"), 1);  // "x/skip" excludes x/skip only
}

TEST_F(WatcherTest, QueueOverflowIsReported) {
  long max_events = 0;
  {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    in >> max_events;
  }
  TW_REQUIRE_PREREQ(max_events > 0 && max_events <= 200000,
                    "fs.inotify.max_queued_events is " << max_events << ": too large to overflow in a test");
  std::promise<void> overflowed;
  std::atomic<int> calls{0};
  WatcherOptions opts;
  opts.on_overflow = [&] {
    if (calls.fetch_add(1) == 0) overflowed.set_value();
  };
  Watcher& w = Make({}, opts);
  w.WatchRecursive(root_);
  // Nothing reads the queue before Start, so alternating writes (identical
  // consecutive events would be merged) fill it past its limit.
  {
    std::ofstream a(root_ + "/a"), b(root_ + "/b");
    for (long i = 0; i <= max_events + 10; ++i) {
      std::ofstream& out = (i % 2 == 0) ? a : b;
      out << 'x' << std::flush;
    }
  }
  // A directory made while events are lost is picked up by the rescan.
  fs::create_directories(root_ + "/late");
  w.Start();
  ASSERT_EQ(overflowed.get_future().wait_for(kDeliveryLimit), std::future_status::ready);
  EXPECT_GE(w.overflows(), 1u);
  Append(root_ + "/late/s.jsonl");
  EXPECT_TRUE(rec_.WaitFor(root_ + "/late/s.jsonl"));
}

TEST_F(WatcherTest, StopIsPromptDropsPendingAndRunsOnce) {
  std::atomic<WatchClock::rep> fake{0};
  WatcherOptions opts;
  opts.now = [&] { return WatchClock::time_point(WatchClock::duration(fake.load())); };
  // The loop's next tick is a day away in real time: a Stop that waited for
  // it would not return within the test.
  Watcher& w = Make({}, opts, std::chrono::hours(24));
  w.WatchRecursive(root_);
  w.Start();
  Append(root_ + "/p.jsonl");
  for (int i = 0; i < 200 && w.PendingCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(w.PendingCount(), 1u);
  // Due on the watcher's clock; Stop drops it all the same.
  fake.store(WatchClock::duration(std::chrono::hours(48)).count());
  auto stopper = std::async(std::launch::async, [&] { w.Stop(); });
  ASSERT_EQ(stopper.wait_for(kDeliveryLimit), std::future_status::ready);
  w.Stop();
  EXPECT_EQ(rec_.Batches(), 0u);
}

TEST_F(WatcherTest, StopWaitsForRunningCallback) {
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> returned{false};
  auto w = NewWatcher(kShortDebounce,
                      [&](const std::vector<std::string>&) {
                        entered.set_value();
                        release_f.wait();
                        returned = true;
                      },
                      {});
  ASSERT_TRUE(w.ok());
  (*w)->Watch(root_);
  (*w)->Start();
  Append(root_ + "/f");
  ASSERT_EQ(entered.get_future().wait_for(kDeliveryLimit), std::future_status::ready);
  auto stopper = std::async(std::launch::async, [&] { (*w)->Stop(); });
  EXPECT_EQ(stopper.wait_for(milliseconds(100)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopper.wait_for(kDeliveryLimit), std::future_status::ready);
  EXPECT_TRUE(returned);
}

TEST_F(WatcherTest, RootsAndCountsForMissingLinkedAndFailingDirs) {
  Watcher& w = Make({"sub"});
  fs::create_directory_symlink(root_, dir_ + "/link");
  struct {
    std::string dir;
    bool recursive;
    int watched, failed;
    bool error;
  } cases[] = {
      {dir_ + "/missing", true, 0, 0, false}, {dir_ + "/link", true, 0, 0, false},  // links are not followed
      {dir_ + "/missing", false, 0, 1, true}, {root_ + "//", false, 1, 0, false},  {root_, true, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    WatchCounts got = c.recursive ? w.WatchRecursive(c.dir) : w.Watch(c.dir);
    EXPECT_EQ(got.watched, c.watched);
    EXPECT_EQ(got.failed, c.failed);
    EXPECT_EQ(!got.error.ok(), c.error) << got.error.message();
  }
  EXPECT_TRUE(base::IsNotExist(w.Watch(dir_ + "/missing").error));
  EXPECT_EQ(w.Roots(), (std::vector<std::string>{dir_ + "/missing", dir_ + "/link", root_}));
}

TEST_F(WatcherTest, MostSpecificRootJudgesExclusion) {
  Watcher& w = Make({"sub"});
  fs::create_directories(root_ + "/sub/x");
  // Walking root_ skips sub (judged relative to root_).
  EXPECT_EQ(w.WatchRecursive(root_).watched, 1);
  EXPECT_TRUE(w.ShouldExclude(root_ + "/sub/x"));
  // Once root/sub is a root of its own, paths below it are judged from there.
  EXPECT_EQ(w.WatchRecursive(root_ + "/sub").watched, 2);
  EXPECT_FALSE(w.ShouldExclude(root_ + "/sub/x"));
  EXPECT_FALSE(w.ShouldExclude(root_ + "/sub"));
  EXPECT_FALSE(w.ShouldExclude(dir_ + "/elsewhere/sub"));
}

TEST(NewWatcherTest, RejectsBadArguments) {
  auto no_cb = NewWatcher(milliseconds(500), nullptr, {});
  ASSERT_FALSE(no_cb.ok());
  EXPECT_EQ(no_cb.status().message(), "onChange callback is nil: invalid argument");
  EXPECT_EQ(base::ErrnoOf(no_cb.status()), EINVAL);
  auto no_debounce = NewWatcher(milliseconds(0), [](const std::vector<std::string>&) {}, {});
  ASSERT_FALSE(no_debounce.ok());
  EXPECT_EQ(base::ErrnoOf(no_debounce.status()), EINVAL);
}

TEST(ExcludePatternsTest, Normalize) {
  EXPECT_EQ(NormalizeExcludePatterns({}), std::vector<std::string>{});
  EXPECT_EQ(NormalizeExcludePatterns(
                {"", "   ", ".", "./", " node_modules ", "node_modules", "a//b/", "vendor", "a/b"}),
            (std::vector<std::string>{"node_modules", "a/b", "vendor"}));
}

TEST(ExcludePatternsTest, BelowRoot) {
  const std::string r = "/home/u/.claude";
  struct {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  } cases[] = {
      {{"vendor"}, r + "/a/vendor", true},
      {{"vendor"}, r + "/vendor/b", true},
      {{"vendor"}, r + "/vendored", false},
      {{"vend*"}, r + "/x/vendored", true},
      {{"a/b"}, r + "/a/b", true},
      {{"a/b"}, r + "/x/a/b", false},
      {{"a/*"}, r + "/a/zz", true},
      {{".claude"}, r, false},  // the root itself is never excluded
      {{"*"}, r, false},
      {{"*"}, "/elsewhere/x", false},
      {{"*"}, "relative/x", false},
      {{"[vendor"}, r + "/[vendor", false},  // malformed: matches nothing
      {{}, r + "/vendor", false},
      {{"x", "vendor"}, r + "/p/vendor/q", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExcludedBelowRoot(c.patterns, c.path, r), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::sync
