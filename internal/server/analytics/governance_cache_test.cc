#include "internal/server/analytics/governance_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using Report = base::Result<db::GovernanceResponse>;

// A report that says which computation made it.
db::GovernanceResponse Tagged(const std::string& tag) {
  db::GovernanceResponse r;
  r.project_summary.push_back(db::ProjectGovernanceRow{.project = tag});
  return r;
}
std::string TagOf(const Report& r) {
  if (!r.ok()) return "error: " + r.status().message();
  return r->project_summary.empty() ? "" : r->project_summary[0].project;
}

// The fake computation: counts its calls and holds each one until the test
// releases it or the caller's context ends (then it returns that context's
// error, as the store does). `fail` makes the released calls fail.
class FakeReport {
 public:
  GovernanceCache::Compute Fn() {
    return [this](const base::Context& ctx) -> Report {
      int n;
      {
        std::unique_lock<std::mutex> lock(mu_);
        n = ++calls_;
        cv_.notify_all();
      }
      uint64_t id = ctx.AddCallback([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
      bool released;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return released_ >= n || ctx.Done(); });
        released = released_ >= n;
      }
      ctx.RemoveCallback(id);
      if (!released) return ctx.Err();
      if (!fail_.ok()) return fail_;
      return Tagged("call " + std::to_string(n));
    };
  }
  // Lets every call up to and including the n-th finish.
  void ReleaseThrough(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  void Fail(base::Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(st);
  }
  void WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int released_ = 0;
  base::Status fail_;
};

class GovernanceCacheTest : public ::testing::Test {
 protected:
  GovernanceCache::TimePoint Now() { return start_ + std::chrono::milliseconds(clock_ms_.load()); }
  void Advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }
  std::unique_ptr<GovernanceCache> Make(std::chrono::nanoseconds ttl = 30s, size_t max = 256) {
    return std::make_unique<GovernanceCache>(
        ttl, [this] { return Now(); }, max);
  }
  static void WaitForWaiters(GovernanceCache& c, size_t n) {
    while (c.waiters() < n) std::this_thread::sleep_for(1ms);
  }

  const GovernanceCache::TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> clock_ms_{0};
  FakeReport fake_;
  const base::Context bg_ = base::Context::Background();
};

TEST_F(GovernanceCacheTest, SimultaneousCallersShareOneComputation) {
  auto cache = Make();
  std::optional<Report> a, b;
  std::thread ta([&] { a.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  std::thread tb([&] { b.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  WaitForWaiters(*cache, 1);
  fake_.ReleaseThrough(1);
  ta.join();
  tb.join();
  EXPECT_EQ(fake_.calls(), 1);
  EXPECT_EQ(TagOf(*a), "call 1");
  EXPECT_EQ(TagOf(*b), "call 1");
}

TEST_F(GovernanceCacheTest, EntriesLiveThirtySecondsFromTheEndOfTheComputation) {
  auto cache = Make();
  fake_.ReleaseThrough(100);
  std::optional<Report> first;
  // The computation ends 5 s after it began.
  std::thread t([&] {
    first.emplace(cache->Get(bg_, "k", [&](const base::Context& ctx) {
      Advance(5s);
      return fake_.Fn()(ctx);
    }));
  });
  t.join();
  EXPECT_EQ(TagOf(*first), "call 1");
  Advance(29999ms);  // 29.999 s after the end
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 1");
  Advance(1ms);  // exactly 30 s: expired
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 2");
  EXPECT_EQ(fake_.calls(), 2);
}

TEST_F(GovernanceCacheTest, ClearDuringAComputationStoresNothingAndLaterCallersStartAfresh) {
  auto cache = Make();
  std::optional<Report> a, b, c;
  std::thread ta([&] { a.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  std::thread tb([&] { b.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  WaitForWaiters(*cache, 1);
  cache->Clear();
  EXPECT_EQ(cache->generation(), 1u);
  // A caller after the clear does not join the older computation.
  std::thread tc([&] { c.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(2);
  fake_.ReleaseThrough(1);
  ta.join();
  tb.join();
  EXPECT_EQ(TagOf(*a), "call 1");
  EXPECT_EQ(TagOf(*b), "call 1");
  EXPECT_EQ(cache->size(), 0u);  // the old generation stored nothing
  fake_.ReleaseThrough(2);
  tc.join();
  EXPECT_EQ(TagOf(*c), "call 2");
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 2");
  EXPECT_EQ(fake_.calls(), 2);
}

TEST_F(GovernanceCacheTest, AWaiterComputesWhenTheComputingRequestIsCancelled) {
  auto cache = Make();
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::optional<Report> a, b;
  std::thread ta([&, ctx = ctx] { a.emplace(cache->Get(ctx, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  std::thread tb([&] { b.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  WaitForWaiters(*cache, 1);
  cancel();
  ta.join();
  ASSERT_FALSE(a->ok());
  EXPECT_TRUE(a->status().Is(base::kErrCanceled));
  fake_.WaitForCalls(2);  // the waiter computes itself
  fake_.ReleaseThrough(2);
  tb.join();
  EXPECT_EQ(TagOf(*b), "call 2");
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 2");
}

TEST_F(GovernanceCacheTest, ACancelledWaiterReturnsAtOnceAndTheComputationStillStores) {
  auto cache = Make();
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::optional<Report> a, b;
  std::thread ta([&] { a.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  std::thread tb([&, ctx = ctx] { b.emplace(cache->Get(ctx, "k", fake_.Fn())); });
  WaitForWaiters(*cache, 1);
  cancel();
  tb.join();  // while the computation is still held
  ASSERT_FALSE(b->ok());
  EXPECT_TRUE(b->status().Is(base::kErrCanceled));
  fake_.ReleaseThrough(1);
  ta.join();
  EXPECT_EQ(TagOf(*a), "call 1");
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 1");
  EXPECT_EQ(fake_.calls(), 1);
}

TEST_F(GovernanceCacheTest, AWaiterPastItsDeadlineReturnsTheDeadlineError) {
  auto cache = Make();
  std::optional<Report> a;
  std::thread ta([&] { a.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  auto [ctx, cancel] = base::WithTimeout(bg_, 20ms);
  Report b = cache->Get(ctx, "k", fake_.Fn());
  cancel();
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.status().Is(base::kErrDeadlineExceeded));
  fake_.ReleaseThrough(1);
  ta.join();
  EXPECT_EQ(TagOf(*a), "call 1");
}

TEST_F(GovernanceCacheTest, AFailureIsSharedButNotStored) {
  auto cache = Make();
  fake_.Fail(base::Errorf("disk on fire"));
  std::optional<Report> a, b;
  std::thread ta([&] { a.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  fake_.WaitForCalls(1);
  std::thread tb([&] { b.emplace(cache->Get(bg_, "k", fake_.Fn())); });
  WaitForWaiters(*cache, 1);
  fake_.ReleaseThrough(1);
  ta.join();
  tb.join();
  EXPECT_EQ(TagOf(*a), "error: disk on fire");
  EXPECT_EQ(TagOf(*b), "error: disk on fire");
  EXPECT_EQ(fake_.calls(), 1);
  EXPECT_EQ(cache->size(), 0u);
  fake_.Fail(base::Status::OK());
  fake_.ReleaseThrough(2);
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 2");
}

TEST_F(GovernanceCacheTest, CallersGetCopies) {
  auto cache = Make();
  fake_.ReleaseThrough(10);
  Report first = cache->Get(bg_, "k", fake_.Fn());
  ASSERT_TRUE(first.ok());
  first->project_summary[0].project = "changed by a caller";
  first->revealed = true;
  Report again = cache->Get(bg_, "k", fake_.Fn());
  EXPECT_EQ(TagOf(again), "call 1");
  EXPECT_FALSE(again->revealed);
}

TEST_F(GovernanceCacheTest, TheTableIsBoundedAndDropsExpiredEntriesWhenStoring) {
  auto cache = Make(30s, 3);
  fake_.ReleaseThrough(100);
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(cache->Get(bg_, key, fake_.Fn()).ok());
    Advance(1s);
  }
  EXPECT_EQ(cache->size(), 3u);
  // A fourth key pushes out the one that expires first ("a").
  ASSERT_TRUE(cache->Get(bg_, "d", fake_.Fn()).ok());
  EXPECT_EQ(cache->size(), 3u);
  EXPECT_EQ(fake_.calls(), 4);
  EXPECT_EQ(TagOf(cache->Get(bg_, "b", fake_.Fn())), "call 2");
  EXPECT_EQ(TagOf(cache->Get(bg_, "a", fake_.Fn())), "call 5");  // computed again
  // Once everything has expired, storing one entry drops the rest.
  Advance(60s);
  ASSERT_TRUE(cache->Get(bg_, "e", fake_.Fn()).ok());
  EXPECT_EQ(cache->size(), 1u);
}

TEST_F(GovernanceCacheTest, ANonPositiveTimeToLiveComputesEveryTime) {
  auto cache = Make(0s);
  fake_.ReleaseThrough(10);
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 1");
  EXPECT_EQ(TagOf(cache->Get(bg_, "k", fake_.Fn())), "call 2");
  EXPECT_EQ(cache->size(), 0u);
}

TEST(GovernanceCacheKeyTest, EveryFieldInOrderJoinedByNul) {
  using namespace std::string_literals;
  db::GovernanceFilter plain;
  EXPECT_EQ(GovernanceCacheKey(plain), "v1\0\0\0\0\0\0\0\0\0000\0false\0false\0\0false\0\0false"s);

  db::GovernanceFilter f;
  f.from = "2024-03-01";
  f.to = "2024-03-31";
  f.machine = "laptop";
  f.project = "tarnwick";
  f.agent = "claude,codex";
  f.timezone = "Europe/Berlin";
  f.day_of_week = 0;
  f.hour = 23;
  f.min_user_messages = -2;
  f.exclude_one_shot = true;
  f.exclude_automated = true;
  f.active_since = "2024-03-02T00:00:00Z";
  f.only_automated = true;
  f.termination = "clean";
  f.reveal = true;
  EXPECT_EQ(GovernanceCacheKey(f),
            "v1\0002024-03-01\0002024-03-31\0laptop\0tarnwick\0claude,codex\0Europe/Berlin\0"
            "0\00023\0-2\0true\0true\0002024-03-02T00:00:00Z\0true\0clean\0true"s);

  db::GovernanceFilter revealed = plain;
  revealed.reveal = true;
  EXPECT_NE(GovernanceCacheKey(plain), GovernanceCacheKey(revealed));
  // An absent weekday differs from Monday.
  db::GovernanceFilter monday = plain;
  monday.day_of_week = 0;
  EXPECT_NE(GovernanceCacheKey(plain), GovernanceCacheKey(monday));
}

}  // namespace
}  // namespace tarnwick::server
