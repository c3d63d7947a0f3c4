#include "internal/base/check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/checked_mutex.h"

namespace tarnwick::base {
namespace {

#if TW_DCHECK_IS_ON

// A failed check names its place and its condition (and its message, when
// it has one) on standard error, then aborts.
TEST(CheckDeathTest, FailedCheckAbortsWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int answer = 41;
  EXPECT_DEATH(TW_DCHECK(answer == 42), "check_test\\.cc:[0-9]+: check failed: answer == 42\n");
  EXPECT_DEATH(TW_DCHECK_MSG(answer > 50, "the answer is too small"),
               "check_test\\.cc:[0-9]+: check failed: answer > 50: the answer is too small\n");
}

TEST(CheckTest, PassingCheckEvaluatesItsConditionOnce) {
  int evaluated = 0;
  TW_DCHECK(++evaluated == 1);
  TW_DCHECK_MSG(++evaluated == 2, "second");
  EXPECT_EQ(evaluated, 2);
}

TEST(CheckedMutexTest, KnowsItsHolder) {
  CheckedMutex mu;
  EXPECT_FALSE(mu.HeldByCurrentThread());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(mu.HeldByCurrentThread());
    mu.AssertHeld();
    bool held_elsewhere = true;
    std::thread([&] { held_elsewhere = mu.HeldByCurrentThread(); }).join();
    EXPECT_FALSE(held_elsewhere);
  }
  EXPECT_FALSE(mu.HeldByCurrentThread());
  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.HeldByCurrentThread());
  mu.unlock();
}

TEST(CheckedMutexDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CheckedMutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "check failed: .*: the mutex is not held by this thread\n");
  // Taken again by its holder: a check, where the mutex would wait for ever.
  EXPECT_DEATH(
      {
        std::lock_guard lock(mu);
        mu.lock();
      },
      "a thread takes a mutex it already holds\n");
  EXPECT_DEATH(mu.unlock(), "unlock of a mutex this thread does not hold\n");
  // Held, but by another thread.
  std::lock_guard lock(mu);
  EXPECT_DEATH(std::thread([&] { mu.AssertHeld(); }).join(), "the mutex is not held by this thread\n");
}

#else

// Compiled out: the condition is not evaluated, so a check costs nothing
// and a failing one does nothing.
TEST(CheckTest, ConditionIsNotEvaluated) {
  int evaluated = 0;
  TW_DCHECK(++evaluated == 100);
  TW_DCHECK_MSG(++evaluated == 100, "never");
  EXPECT_EQ(evaluated, 0);
  CheckedMutex mu;
  mu.AssertHeld();
}

#endif

}  // namespace
}  // namespace tarnwick::base
