// The memory budget on its own: what is granted, who is evicted first, and
// that everything charged comes back.
#include "internal/server/http/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;

constexpr size_t kKiB = 1024;

// A budget of 1 MiB for 4 accounts: a share of 256 KiB each. An account
// may be evicted once its client has stalled it for 1 s; a charge that
// finds no room waits 100 ms for some.
class BudgetTest : public ::testing::Test {
 protected:
  struct Account {
    std::shared_ptr<MemoryAccount> a;
    // How long its client has stalled it, as its connection would say.
    std::shared_ptr<std::atomic<int64_t>> stalled_ms;
    MemoryAccount* operator->() const { return a.get(); }
    void Stall(int64_t ms) const { stalled_ms->store(ms); }
  };

  // An account that counts its evictions and, unless `keep` is set, gives
  // back what it holds when it is evicted (as an aborted request does).
  Account Open(std::string name, bool keep = false, MemoryBudget* budget = nullptr) {
    auto slot = std::make_shared<std::weak_ptr<MemoryAccount>>();
    auto stalled = std::make_shared<std::atomic<int64_t>>(0);
    auto account = (budget != nullptr ? *budget : budget_)
                       .Open(
                           [this, name, slot, keep] {
                             evicted_.push_back(name);
                             if (auto a = slot->lock(); a && !keep) a->Close();
                           },
                           [stalled] { return std::chrono::milliseconds(stalled->load()); });
    *slot = account;
    return Account{account, stalled};
  }

  MemoryBudget budget_{1024 * kKiB, 4, std::chrono::seconds(1), milliseconds(100)};
  std::vector<std::string> evicted_;
};

TEST_F(BudgetTest, GrantsWithinTheShareOrTheRoom) {
  ASSERT_EQ(budget_.share(), 256 * kKiB);
  struct {
    const char* name;
    size_t others;  // held by another account first (forced), stalled
    size_t ask;
    bool want_try;
    bool want_other_evicted;  // only a grant within the share makes room
  } cases[] = {
      {"within the share, budget empty", 0, 256 * kKiB, true, false},
      {"within the share, budget full", 1024 * kKiB, 256 * kKiB, true, true},
      {"past the share, room left", 512 * kKiB, 512 * kKiB, true, false},
      {"past the share, one byte too many", 512 * kKiB, 512 * kKiB + 1, false, false},
      {"past the share, budget full", 1024 * kKiB, 300 * kKiB, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account other = Open("other", /*keep=*/true);
    other->Force(c.others);
    other.Stall(5000);
    Account a = Open("a");
    const bool got = a->TryCharge(c.ask);
    EXPECT_EQ(got, c.want_try);
    EXPECT_EQ(a->held(), got ? c.ask : 0);
    EXPECT_EQ(budget_.held(), c.others + (got ? c.ask : 0));
    EXPECT_EQ(evicted_,
              c.want_other_evicted ? std::vector<std::string>{"other"} : std::vector<std::string>{});
    a->Close();
    other->Close();
    EXPECT_EQ(budget_.held(), 0u);
    evicted_.clear();
  }
}

// When the budget is used up, the accounts over their share that their
// clients have stalled go, the one stalled longest first, until the others
// fit. An account within its share, or one that is working (not waiting
// on its client), or stalled for less than the stall time, is never
// evicted: a charge then waits, and is refused when no room comes.
TEST_F(BudgetTest, EvictsTheLongestStalledFirstAndNeverTheWorking) {
  Account small = Open("small");
  Account longest = Open("longest");
  Account shorter = Open("shorter");
  Account briefly = Open("briefly");
  Account working = Open("working");
  small->Force(24 * kKiB);
  longest->Force(300 * kKiB);
  shorter->Force(300 * kKiB);
  briefly->Force(300 * kKiB);
  working->Force(300 * kKiB);
  ASSERT_TRUE(evicted_.empty());  // nobody stalled yet: nothing to evict
  small.Stall(60000);
  longest.Stall(10000);
  shorter.Stall(5000);
  briefly.Stall(999);
  Account asker = Open("asker");
  ASSERT_TRUE(asker->Charge(300 * kKiB));
  EXPECT_EQ(evicted_, std::vector<std::string>({"longest", "shorter"}));
  EXPECT_TRUE(longest->evicted());
  EXPECT_EQ(budget_.held(), 924 * kKiB);
  // The rest over their share is working or stalled too briefly.
  Account second = Open("second");
  EXPECT_FALSE(second->Charge(300 * kKiB));
  EXPECT_EQ(evicted_, std::vector<std::string>({"longest", "shorter"}));
  EXPECT_EQ(second->held(), 0u);
  // An evicted account is refused anything more.
  EXPECT_FALSE(longest->TryCharge(1));
  EXPECT_FALSE(longest->Charge(1));
}

// An account alone over its share gets what it asks, the whole budget and
// more: one reply larger than the budget still goes out.
TEST_F(BudgetTest, AnAccountAloneOverItsShareIsGranted) {
  Account a = Open("a");
  Account b = Open("b");
  b->Force(200 * kKiB);
  b.Stall(5000);
  ASSERT_TRUE(a->Charge(3 * 1024 * kKiB));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(budget_.held(), 3 * 1024 * kKiB + 200 * kKiB);
  // Within its share, b is still granted.
  EXPECT_TRUE(b->TryCharge(56 * kKiB));
}

// A charge waits for room: for what it evicted to be let go, or for a
// working request to finish; it is refused when neither comes in time.
TEST_F(BudgetTest, AChargeWaitsForRoom) {
  {
    Account holder = Open("holder", /*keep=*/true);
    holder->Force(900 * kKiB);
    holder.Stall(5000);
    Account asker = Open("asker");
    EXPECT_FALSE(asker->Charge(400 * kKiB));
    EXPECT_EQ(evicted_, std::vector<std::string>({"holder"}));
    EXPECT_EQ(asker->held(), 0u);
    EXPECT_EQ(budget_.held(), 900 * kKiB);
  }
  evicted_.clear();
  // With all the time it needs, the charge gets its room when it comes.
  MemoryBudget patient(1024 * kKiB, 4, std::chrono::seconds(1), std::chrono::hours(1));
  for (bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "the evicted lets go" : "the working one finishes");
    Account holder = Open("holder", /*keep=*/true, &patient);
    holder->Force(900 * kKiB);
    if (stalled) holder.Stall(5000);
    Account asker = Open("asker", false, &patient);
    std::atomic<bool> granted{false};
    std::thread ask([&] { granted = asker->Charge(400 * kKiB); });
    // Let go only once the charge waits (it counts nothing meanwhile).
    ASSERT_EQ(patient.held(), 900 * kKiB);
    while (stalled && !holder->evicted()) std::this_thread::yield();
    holder->Release(900 * kKiB);
    ask.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(patient.held(), 400 * kKiB);
    EXPECT_EQ(evicted_, stalled ? std::vector<std::string>{"holder"} : std::vector<std::string>{});
    evicted_.clear();
  }
}

// Forced charges (memory held already) always stand; when they take the
// budget past its limit, the stalled others over their share are evicted.
TEST_F(BudgetTest, AForcedChargeStandsAndMakesRoom) {
  Account big = Open("big");
  ASSERT_TRUE(big->Charge(800 * kKiB));
  big.Stall(2000);
  Account a = Open("a");
  a->Force(600 * kKiB);
  EXPECT_EQ(a->held(), 600 * kKiB);
  EXPECT_EQ(evicted_, std::vector<std::string>({"big"}));
  EXPECT_EQ(budget_.held(), 600 * kKiB);  // big let go when evicted
}

// Everything comes back: releases beyond what is held, closing with bytes
// still held, a closed account's charges and releases.
TEST_F(BudgetTest, WhatIsChargedComesBack) {
  Account a = Open("a");
  Account b = Open("b");
  a->Force(700 * kKiB);
  ASSERT_TRUE(b->TryCharge(100 * kKiB));
  a->Release(300 * kKiB);
  EXPECT_EQ(budget_.held(), 500 * kKiB);
  b->Release(200 * kKiB);  // more than b holds
  EXPECT_EQ(b->held(), 0u);
  EXPECT_EQ(budget_.held(), 400 * kKiB);
  a->Close();
  EXPECT_EQ(budget_.held(), 0u);
  EXPECT_FALSE(a->TryCharge(1));
  a->Force(10 * kKiB);
  a->Release(10 * kKiB);
  EXPECT_EQ(budget_.held(), 0u);
  // A closed account is never evicted, and one dropped closes.
  a.Stall(5000);
  Account c = Open("c");
  c->Force(2 * 1024 * kKiB);
  EXPECT_TRUE(evicted_.empty());
  c.a.reset();
  EXPECT_EQ(budget_.held(), 0u);
}

// Once a trim step's worth of bytes has been given back (released or
// closed; charges count for nothing), free memory is handed back to the
// system, and the count starts again. A step passed while a trim goes on
// starts no second one; it counts toward the next.
TEST(BudgetTrimTest, TrimsOnceAStepHasBeenGivenBack) {
  constexpr size_t kMiB = 1024 * kKiB;
  std::atomic<int> trims{0};
  std::atomic<bool> hold_trim{false};
  std::atomic<bool> in_trim{false};
  MemoryBudget budget(1 * kMiB, 4, std::chrono::seconds(1), milliseconds(100), [&] {
    ++trims;
    in_trim = true;
    while (hold_trim.load()) std::this_thread::yield();
    in_trim = false;
  });
  // An eighth of a 1 MiB budget is less than the least step.
  ASSERT_EQ(budget.trim_step(), 4 * kMiB);
  auto a = budget.Open([] {}, nullptr);
  a->Force(3 * kMiB);
  a->Release(3 * kMiB);
  EXPECT_EQ(trims.load(), 0);
  a->Force(2 * kMiB);
  a->Force(5 * kMiB);  // charges count for nothing
  EXPECT_EQ(trims.load(), 0);
  a->Close();  // 7 MiB more: 10 MiB given back
  EXPECT_EQ(trims.load(), 1);
  // The count began again at the trim: 3.9 MiB is short of the next.
  auto b = budget.Open([] {}, nullptr);
  b->Force(4 * kMiB);
  b->Release(4 * kMiB - 100 * kKiB);
  EXPECT_EQ(trims.load(), 1);
  b->Release(100 * kKiB);
  EXPECT_EQ(trims.load(), 2);

  // A step passed on another thread while a trim goes on.
  hold_trim = true;
  b->Force(8 * kMiB);
  std::thread first([&] { b->Release(4 * kMiB); });
  while (!in_trim.load()) std::this_thread::yield();
  auto c = budget.Open([] {}, nullptr);
  c->Force(4 * kMiB);
  c->Close();  // returns at once
  EXPECT_EQ(trims.load(), 3);
  hold_trim = false;
  first.join();
  EXPECT_EQ(trims.load(), 3);
  // What was given back during it counts toward the next.
  b->Close();
  EXPECT_EQ(trims.load(), 4);
  EXPECT_EQ(budget.held(), 0u);
}

// Many threads charging, releasing and evicting one another: the count
// ends at zero and every thread gets through.
TEST(BudgetConcurrencyTest, ChargesFromManyThreadsBalance) {
  MemoryBudget budget(4 * 1024 * kKiB, 16, std::chrono::seconds(1), milliseconds(100));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // An evicted account lets go at once, from the evicting thread;
        // every other one counts as stalled.
        auto self = std::make_shared<std::weak_ptr<MemoryAccount>>();
        auto account = budget.Open(
            [self] {
              if (std::shared_ptr<MemoryAccount> a = self->lock()) a->Close();
            },
            [odd = round % 2 == 1] { return std::chrono::milliseconds(odd ? 5000 : 0); });
        *self = account;
        const size_t n = static_cast<size_t>((t * 37 + round * 11) % 700 + 1) * kKiB;
        (void)account->Charge(n);
        account->Force(kKiB);
        account->Release(n / 2);
        account->Close();
      }
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace tarnwick::server
