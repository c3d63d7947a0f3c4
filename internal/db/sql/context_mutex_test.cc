/*
 * Checks that a ContextMutex knows which thread took it, through TokenGuard and through
 * LockContext alike, and that misuse aborts in builds with debug checks.
 */
#include "internal/db/sql/context_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/check.h"
#include "internal/base/context.h"

namespace tarnwick::db {
namespace {

TEST(ContextMutexTest, KnowsItsHolderWhicheverWayItWasTaken) {
  ContextMutex token;
  EXPECT_FALSE(token.HeldByCurrentThread());
  {
    TokenGuard guard(token);
    EXPECT_TRUE(token.HeldByCurrentThread());
    token.AssertHeld();
    bool held_elsewhere = true;
    // The join ends the thread before held_elsewhere is read, so the two threads never use it at
    // once.
    std::thread([&] { held_elsewhere = token.HeldByCurrentThread(); }).join();
    EXPECT_FALSE(held_elsewhere);
  }
  EXPECT_FALSE(token.HeldByCurrentThread());
  ASSERT_TRUE(token.LockContext(base::Context::Background()).ok());
  EXPECT_TRUE(token.HeldByCurrentThread());
  token.Unlock();
  EXPECT_FALSE(token.HeldByCurrentThread());
}

#if TW_DCHECK_IS_ON
TEST(ContextMutexDeathTest, MisuseOfTheWriteTokenAborts) {
  // This style runs the test binary afresh for each death test instead of carrying on in a bare
  // fork, which suits a body that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ContextMutex token;
  EXPECT_DEATH(token.AssertHeld(), "the write token is not held by this thread\n");
  EXPECT_DEATH(token.Unlock(), "unlock of a write token that is not held\n");
  // The token is not re-entrant: its holder taking it again would wait for
  // itself for ever.
  EXPECT_DEATH(
      {
        TokenGuard guard(token);
        token.Lock();
      },
      "the write token is taken again by its holder\n");
  // The token is still free here: the guard above lived only in the death test's child process.
  TokenGuard guard(token);
  EXPECT_DEATH(std::thread([&] { token.AssertHeld(); }).join(),
               "the write token is not held by this thread\n");
}
#endif

}  // namespace
}  // namespace tarnwick::db
