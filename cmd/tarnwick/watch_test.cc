/*
 * Tests the path rules on plain tables, the watcher on a real directory tree under /tmp, and the
 * sync loop against the steady clock. The file tests write files, wait until Batches has received
 * their paths, and read the watcher's printed line to see how many directories it follows. The
 * manager test runs without an engine by supplying both sync functions. The timing tests run the
 * loop on a second thread and join it before they read the results, with bounds that a slow
 * machine cannot break.
 */
#include "cmd/tarnwick/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

// The roots differ in one rule each: no recursion, include with exclude, and exclude alone. No
// path lies under two of them, so every result comes from a single root.
TEST(WatchRulesTest, RootsAllowPaths) {
  std::vector<watchRoot> roots = {
      {"/flat", "/flat", false, {}, {}},
      {"/data", "/data", true, {"storage/session/**/*.json"}, {"**/skip-*.json"}},
      {"/tree", "/tree", true, {}, {"**/*.tmp"}},
  };
  struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/flat/a.jsonl", true},
      {"/flat/sub/a.jsonl", false},  // not directly in a non-recursive root
      {"/flat", false},              // the root itself
      {"/data/storage/session/x.json", true},
      {"/data/storage/session/p/q/x.json", true},
      {"/data/storage/part/x.json", false},
      {"/data/storage/session/skip-x.json", false},  // excluded though included
      {"/data/storage/session/x.txt", false},
      {"/tree/a/b/c.jsonl", true},  // no include globs: everything not excluded
      {"/tree/a/b/c.tmp", false},
      {"/tree/../flat/a.jsonl", true},  // cleaned first
      {"/elsewhere/a.jsonl", false},
      {"/treehouse/a.jsonl", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchPathAllowed(c.path, roots), c.allowed) << c.path;
  }
}

// The first case shows that "**" also matches no segment at all. Matching is case-sensitive, and
// an empty glob does not match a file name.
TEST(WatchRulesTest, Globs) {
  struct {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"storage/session/**/*.json", "storage/session/a.json", true},
      {"storage/session/**/*.json", "storage/session/x/y/a.json", true},
      {"storage/session/**/*.json", "storage/part/a.json", false},
      {"*/*.json", "a/b.json", true},
      {"*/*.json", "a/b/c.json", false},  // as many segments as the glob
      {"**", "a/b/c", true},
      {"a\\b.json", "a/b.json", true},  // backslashes are separators
      {"[a-c]*.json", "b1.json", true},
      {"[^a-c]*.json", "b1.json", false},
      {"[a-c.json", "a.json", false},  // malformed: matches nothing
      {"A.json", "a.json", false},
      {"", "a.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchGlobMatch(c.glob, c.path), c.match) << c.glob << " ~ " << c.path;
  }
  EXPECT_FALSE(watchRelPath("/r", "/r").has_value());
  EXPECT_FALSE(watchRelPath("/r", "/other/x").has_value());
  // Both sides are cleaned before they are compared, so the trailing slash, the double slash and
  // "./" all vanish.
  EXPECT_EQ(watchRelPath("/r/", "/r//a/./b").value_or(""), "a/b");
}

TEST(WatchRulesTest, FilterKeepsFirstOrderOnce) {
  std::vector<watchRoot> roots = {{"/r", "/r", true, {}, {}}};
  // "/x/a" lies outside the root and the second "/r/b" is a repeat. "/r/b" staying ahead of "/r/a"
  // shows that the result is not sorted.
  EXPECT_EQ(filterWatchPlanPaths({"/r/b", "/x/a", "/r/a", "/r/b"}, roots), (std::vector<std::string>{"/r/b", "/r/a"}));
  // No roots: the batch as it came.
  EXPECT_EQ(filterWatchPlanPaths({"/x", "/x"}, {}), (std::vector<std::string>{"/x", "/x"}));
}

TEST(WatchRulesTest, PlanKeyIgnoresDebounceKey) {
  // a and b differ in the spelling of the path, which cleaning evens out, and in the last field,
  // which the key leaves out.
  parser::WatchRoot a{"/r/./x", true, {"*.json"}, {}, "claude:/r/x"};
  parser::WatchRoot b{"/r/x", true, {"*.json"}, {}, "codex:/r/x"};
  EXPECT_EQ(watchRootPlanKey(a), watchRootPlanKey(b));
  b.recursive = false;
  EXPECT_NE(watchRootPlanKey(a), watchRootPlanKey(b));
  parser::WatchRoot c{"/r/x", true, {"a", "b"}, {}, ""};
  // The literal is split in two because "\x01b" would be read as the single character 0x1b. The
  // globs "a", "b" join to a, 0x00, b, while this one glob holds a, 0x01, b.
  parser::WatchRoot d{"/r/x", true, {"a\x01" "b"}, {}, ""};
  EXPECT_NE(watchRootPlanKey(c), watchRootPlanKey(d));
}

// Collects the batches the watcher hands over.
class Batches {
 public:
  // Runs on the watcher's thread while the test waits on its own, hence the lock. Batches are
  // flattened, so their borders are lost.
  void Add(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : paths) seen_.push_back(p);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before the first wait, so a path that arrived before the call is
    // found as well. The result is false only if the path is still absent at the limit.
    return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), path) != seen_.end(); });
  }
  // Returns a copy, so assertions can go through it without holding the lock.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/tarnwick-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The tests count these directories: claude with its two projects makes 3, codex with 2026 and
    // 01 makes 3, claude2 makes 1. Another folder here changes the expected "Watching" lines.
    fs::create_directories(dir_ + "/claude/proj-a");
    fs::create_directories(dir_ + "/claude/proj-b");
    fs::create_directories(dir_ + "/codex/2026/01");
    fs::create_directories(dir_ + "/claude2");
  }
  void TearDown() override {
    // A test may have set a log callback that refers to its own locals, which are gone by now.
    base::SetLogOutputStderr();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing.
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(FileWatchTest, WatchesPlannedDirectoriesAndPassesChanges) {
  Batches batches;
  std::ostringstream out;
  sync::AgentDirs dirs = {{"claude", {dir_ + "/claude", dir_ + "/missing", "s3://bucket/x"}},
                          {"codex", {dir_ + "/codex"}}};
  StartedWatcher w = startFileWatcher(dirs, [&](const std::vector<std::string>& p) { batches.Add(p); }, {}, out);
  // claude, proj-a, proj-b, codex, 2026, 01; the missing root is skipped
  // silently and is not unwatched.
  EXPECT_TRUE(RE2::FullMatch(out.str(), R"(Watching 6 directories for changes \(\d+(\.\d+)?(ms|s|µs|ns)\)\n)"))
      << out.str();
  EXPECT_THAT(w.unwatched, ::testing::IsEmpty());

  std::string session = dir_ + "/claude/proj-a/s1.jsonl";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the wait begins. The 5 seconds leave room beyond the 500 ms debounce and the 2 s maximum wait.
  std::ofstream(session) << "{}\n";
  EXPECT_TRUE(batches.WaitFor(session, std::chrono::seconds(5)));
  // A directory made while watching is followed too.
  fs::create_directories(dir_ + "/codex/2026/02");
  std::string rollout = dir_ + "/codex/2026/02/rollout.jsonl";
  // Written right after its folder was made, so the path has to arrive even if the watcher reaches
  // the folder after the file.
  std::ofstream(rollout) << "{}\n";
  EXPECT_TRUE(batches.WaitFor(rollout, std::chrono::seconds(5)));
  // Waits for the event loop to end, so what Seen returns next is final.
  w.stop();
  EXPECT_THAT(batches.Seen(), ::testing::Each(::testing::StartsWith(dir_)));
}

TEST_F(FileWatchTest, ManagerRebuildsOnUpdateAndStops) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  base::SetLogOutputCallback([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    logged.emplace_back(line);
  });
  Batches batches;
  std::atomic<int> polls{0};
  std::ostringstream out;
  FileWatchManager::Options opts;
  opts.sync_paths = [&](const std::vector<std::string>& p) { batches.Add(p); };
  opts.poll_sync = [&](const base::Context&) { ++polls; };
  // Short enough that a poll started by mistake would soon raise the counter.
  opts.poll_interval = std::chrono::milliseconds(10);
  // Declared after everything its callbacks use, so it is destroyed first and its threads end
  // before the batches, the counter and the stream go.
  FileWatchManager manager(nullptr, {}, out, opts);
  EXPECT_THAT(manager.Start({{"claude", {dir_ + "/claude"}}}), ::testing::IsEmpty());
  manager.Update({{"claude", {dir_ + "/claude2"}}});
  EXPECT_FALSE(manager.poll_started());
  EXPECT_EQ(polls.load(), 0);

  std::istringstream lines(out.str());
  std::vector<std::string> watching;
  for (std::string l; std::getline(lines, l);) watching.push_back(l);
  // Each watcher built prints one line: the first for Start, the second for Update.
  ASSERT_EQ(watching.size(), 2u);
  EXPECT_THAT(watching[0], ::testing::StartsWith("Watching 3 directories for changes ("));
  EXPECT_THAT(watching[1], ::testing::StartsWith("Watching 1 directories for changes ("));
  {
    std::lock_guard<std::mutex> lock(log_mu);
    ASSERT_FALSE(logged.empty());
    EXPECT_THAT(logged.back(), ::testing::EndsWith("file watcher reloaded after agent dir change (0 unwatched roots)\n"));
  }

  // Only the new directories count now.
  std::ofstream(dir_ + "/claude/proj-a/old.jsonl") << "{}\n";
  std::string fresh = dir_ + "/claude2/new.jsonl";
  std::ofstream(fresh) << "{}\n";
  EXPECT_TRUE(batches.WaitFor(fresh, std::chrono::seconds(5)));
  EXPECT_THAT(batches.Seen(), ::testing::Not(::testing::Contains(dir_ + "/claude/proj-a/old.jsonl")));

  manager.Close();
  std::ofstream(dir_ + "/claude2/after.jsonl") << "{}\n";
  // More than twice the debounce, so a watcher still running would have delivered the change by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_THAT(batches.Seen(), ::testing::Not(::testing::Contains(dir_ + "/claude2/after.jsonl")));
}

TEST(ScheduledSyncTest, FirstRunAfterOneIntervalAndStopsOnCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::chrono::steady_clock::time_point> runs;
  std::mutex mu;
  base::SetLogOutputDiscard();
  // Taken before the thread starts, so the loop's own first tick cannot fall earlier than 80 ms
  // after it, and the lower bounds below hold on a slow machine.
  auto start = std::chrono::steady_clock::now();
  std::thread loop([&, ctx = ctx] {
    runScheduledSyncs(ctx, std::chrono::milliseconds(80), "tick", [&](const base::Context&) {
      std::lock_guard<std::mutex> lock(mu);
      runs.push_back(std::chrono::steady_clock::now());
    });
  });
  // Gives up after about 2 seconds, against the 160 ms that two runs need; the size check after
  // the join then fails the test.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (runs.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  // After the join nothing else writes to runs, so it is read without the lock.
  loop.join();
  base::SetLogOutputStderr();
  ASSERT_GE(runs.size(), 2u);
  // The ticks fall at 80 and 160 ms. A late wake-up may bring the two runs
  // close together, but neither comes before its tick.
  EXPECT_GE(runs[0] - start, std::chrono::milliseconds(80));
  EXPECT_GE(runs[1] - start, std::chrono::milliseconds(160));
}

TEST(ScheduledSyncTest, SlowSyncsDoNotPileUp) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> runs{0};
  base::SetLogOutputDiscard();
  auto start = std::chrono::steady_clock::now();
  std::thread loop([&, ctx = ctx] {
    runScheduledSyncs(ctx, std::chrono::milliseconds(20), "tick", [&](const base::Context&) {
      ++runs;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  });
  // On an idle machine the runs start at about 20, 120, 220, 320 and 420 ms, so the cancel at 450
  // falls into the fifth.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  cancel();
  // The sync ignores its context, so the join waits for the run in progress to finish.
  loop.join();
  base::SetLogOutputStderr();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Back to back, one at a time: never more runs than 100 ms slots.
  EXPECT_GE(runs.load(), 2);
  // For five runs ending at 520 ms the bound is 520 / 100 + 1 = 6. It uses the measured time
  // because the sleep may last longer than asked.
  EXPECT_LE(runs.load(), elapsed / std::chrono::milliseconds(100) + 1);
}

}  // namespace
}  // namespace tarnwick::cmd
