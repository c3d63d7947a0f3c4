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

// A budget of 1 MiB for 4 accounts: a share of 256 KiB each.
class BudgetTest : public ::testing::Test {
 protected:
  // An account that counts its evictions and, unless `keep` is set, gives
  // back what it holds when it is evicted (as an aborted request does).
  std::shared_ptr<MemoryAccount> Open(std::string name, bool keep = false) {
    auto slot = std::make_shared<std::shared_ptr<MemoryAccount>>();
    auto account = budget_.Open([this, name, slot, keep] {
      evicted_.push_back(name);
      if (!keep && *slot) (*slot)->Close();
    });
    *slot = account;
    slots_.push_back(slot);
    return account;
  }
  void TearDown() override {
    for (auto& slot : slots_) slot->reset();
  }

  MemoryBudget budget_{1024 * kKiB, 4};
  std::vector<std::string> evicted_;
  std::vector<std::shared_ptr<std::shared_ptr<MemoryAccount>>> slots_;
};

TEST_F(BudgetTest, GrantsWithinTheShareOrTheRoom) {
  ASSERT_EQ(budget_.share(), 256 * kKiB);
  struct {
    const char* name;
    size_t others;  // held by another account first (forced)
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
    auto other = Open("other", /*keep=*/true);
    other->Force(c.others);
    auto a = Open("a");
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

// When the budget is used up, the accounts over their share go, the one
// that moved on least recently first, until the others fit; an account
// within its share is never evicted.
TEST_F(BudgetTest, EvictsTheStalestAccountsOverTheirShareFirst) {
  auto small = Open("small");
  auto stalled = Open("stalled");
  auto reading = Open("reading");
  small->Force(200 * kKiB);
  stalled->Force(400 * kKiB);
  reading->Force(400 * kKiB);
  reading->NoteProgress();  // moved on after `stalled` did
  auto asker = Open("asker");
  ASSERT_TRUE(asker->Charge(400 * kKiB, milliseconds(5000)));
  EXPECT_EQ(evicted_, std::vector<std::string>({"stalled"}));
  EXPECT_TRUE(stalled->evicted());
  EXPECT_EQ(budget_.held(), 1000 * kKiB);
  // A second ask takes the next one; the small account stays.
  auto second = Open("second");
  ASSERT_TRUE(second->Charge(400 * kKiB, milliseconds(5000)));
  EXPECT_EQ(evicted_, std::vector<std::string>({"stalled", "reading"}));
  EXPECT_FALSE(small->evicted());
  // An evicted account is refused anything more.
  EXPECT_FALSE(stalled->TryCharge(1));
  EXPECT_FALSE(stalled->Charge(1, milliseconds(0)));
}

// An account alone over its share gets what it asks, the whole budget and
// more: one reply larger than the budget still goes out.
TEST_F(BudgetTest, AnAccountAloneOverItsShareIsGranted) {
  auto a = Open("a");
  auto b = Open("b");
  b->Force(200 * kKiB);
  ASSERT_TRUE(a->Charge(3 * 1024 * kKiB, milliseconds(0)));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(budget_.held(), 3 * 1024 * kKiB + 200 * kKiB);
  // Within its share, b is still granted.
  EXPECT_TRUE(b->TryCharge(56 * kKiB));
}

// A charge waits for the accounts it evicted to let go, and is refused
// when they do not within its wait.
TEST_F(BudgetTest, AChargeWaitsForTheEvictedToLetGo) {
  auto holder = Open("holder", /*keep=*/true);
  holder->Force(900 * kKiB);
  auto asker = Open("asker");
  EXPECT_FALSE(asker->Charge(400 * kKiB, milliseconds(50)));
  EXPECT_EQ(evicted_, std::vector<std::string>({"holder"}));
  EXPECT_EQ(asker->held(), 0u);
  EXPECT_EQ(budget_.held(), 900 * kKiB);

  // Let go while the next charge waits: the charge is granted.
  std::atomic<bool> granted{false};
  std::thread ask([&] { granted = asker->Charge(400 * kKiB, milliseconds(60000)); });
  holder->Release(900 * kKiB);
  ask.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget_.held(), 400 * kKiB);
}

// Forced charges (memory held already) always stand; when they take the
// budget past its limit, the others over their share are evicted.
TEST_F(BudgetTest, AForcedChargeStandsAndMakesRoom) {
  auto big = Open("big");
  ASSERT_TRUE(big->Charge(800 * kKiB, milliseconds(0)));
  auto a = Open("a");
  a->Force(600 * kKiB);
  EXPECT_EQ(a->held(), 600 * kKiB);
  EXPECT_EQ(evicted_, std::vector<std::string>({"big"}));
  EXPECT_EQ(budget_.held(), 600 * kKiB);  // big let go when evicted
}

// Everything comes back: releases beyond what is held, closing with bytes
// still held, a closed account's charges and releases.
TEST_F(BudgetTest, WhatIsChargedComesBack) {
  auto a = Open("a");
  auto b = Open("b");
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
  // A closed account is never evicted.
  auto c = Open("c");
  c->Force(2 * 1024 * kKiB);
  EXPECT_TRUE(evicted_.empty());
  c->Close();
  EXPECT_EQ(budget_.held(), 0u);
}

// Many threads charging, releasing and evicting one another: the count
// ends at zero and every thread gets through.
TEST(BudgetConcurrencyTest, ChargesFromManyThreadsBalance) {
  MemoryBudget budget(4 * 1024 * kKiB, 16);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // An evicted account lets go at once, from the evicting thread.
        auto self = std::make_shared<std::weak_ptr<MemoryAccount>>();
        auto account = budget.Open([self] {
          if (std::shared_ptr<MemoryAccount> a = self->lock()) a->Close();
        });
        *self = account;
        const size_t n = static_cast<size_t>((t * 37 + round * 11) % 700 + 1) * kKiB;
        if (account->Charge(n, milliseconds(100))) account->NoteProgress();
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
