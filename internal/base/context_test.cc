#include "internal/base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_EQ(bg.Deadline(), Clock::time_point::max());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  bg.RemoveCallback(bg.AddCallback([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(kErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(parent.Err().Is(kErrCanceled));

  // A child of a cancelled parent starts out done.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Err().Is(kErrCanceled));
  CancelFunc unset;
  unset();  // a default CancelFunc is harmless
}

TEST(ContextTest, DeadlinesAndTimeouts) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_GE(Clock::now(), ctx.Deadline());
  EXPECT_LT(Clock::now(), ctx.Deadline() + 5s);
  EXPECT_TRUE(ctx.Err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline the error stays the deadline's
  EXPECT_TRUE(ctx.Err().Is(kErrDeadlineExceeded));

  // A child never outlives its parent's deadline; a nearer one of its own wins.
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1h);
  auto [later, cancel_later] = WithTimeout(outer, 2h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(outer, 1ms);
  EXPECT_LT(sooner.Deadline(), outer.Deadline());
  sooner.Wait();
  EXPECT_TRUE(sooner.Err().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(outer.Done());

  // A deadline in the past is done at once; a zero timeout too.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(kErrDeadlineExceeded));
  auto [zero, cancel_zero] = WithTimeout(Context::Background(), Clock::duration::zero());
  EXPECT_TRUE(zero.Err().Is(kErrDeadlineExceeded));
  // A huge timeout does not overflow.
  auto [forever, cancel_forever] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_FALSE(forever.WaitFor(1ms));
}

TEST(ContextTest, CancelWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        // True only when the context ended: a waiter that ran out its time
        // instead is not counted.
        if (ctx.WaitFor(30s)) ++woke;
      } else {
        ctx.Wait();
        ++woke;
      }
    });
  }
  std::this_thread::sleep_for(10ms);  // most likely all are waiting by now; either way each must wake
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(ContextTest, Callbacks) {
  // Already done: runs at once, on this thread.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  bool ran = false;
  done.AddCallback([&] { ran = true; });
  EXPECT_TRUE(ran);

  // Removed before cancel: never runs. Others run once each.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  uint64_t id_a = ctx.AddCallback([&] { ++a; });
  ctx.AddCallback([&] { ++b; });
  ctx.RemoveCallback(id_a);
  cancel();
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  // Parent cancellation runs the child's callbacks; a callback may remove itself.
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  uint64_t self_id = 0;
  bool child_ran = false;
  self_id = child.AddCallback([&, c = child] {
    child_ran = true;
    c.RemoveCallback(self_id);
  });
  cancel_parent();
  EXPECT_TRUE(child_ran);
}

TEST(ContextTest, DeadlineFiresCallbacksFromTimer) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  std::thread::id where;
  auto [signal, set_signal] = WithCancel(Context::Background());
  ctx.AddCallback([&, set = set_signal] {
    where = std::this_thread::get_id();
    fired = true;
    set();
  });
  EXPECT_TRUE(signal.WaitFor(10s));
  EXPECT_TRUE(fired.load());
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ContextTest, RemoveCallbackWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  uint64_t id = ctx.AddCallback([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  ctx.RemoveCallback(id);
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, ManyTimeoutsShareOneTimerThread) {
  // Warm up: the timer thread starts on first use.
  { auto [c, cancel] = WithTimeout(Context::Background(), 1h); }
  const int before = ThreadCount();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, p = parent] {
      for (int i = 0; i < 500; ++i) {
        auto [c, cancel] = WithTimeout(p, i % 2 ? 1h : 1ms);
        if (i % 3 == 0) cancel();
        if (i % 5 == 0) c.WaitFor(1ms);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ThreadCount(), before);
  // Children that were dropped without cancel are not cancelled late either.
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace tarnwick::base
