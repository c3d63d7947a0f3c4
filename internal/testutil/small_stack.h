// Running a piece of a test on a thread with a small stack, so that code
// that must not recurse over deeply nested input fails loudly (a crash)
// instead of passing on the test runner's large main stack.
#ifndef TARNWICK_INTERNAL_TESTUTIL_SMALL_STACK_H_
#define TARNWICK_INTERNAL_TESTUTIL_SMALL_STACK_H_

#include <cstddef>
#include <functional>

namespace tarnwick::testutil {

// A stack a worker thread can count on.
inline constexpr size_t kSmallStackBytes = 256 * 1024;

// Runs `fn` on a new thread whose stack is `bytes` long and waits for it.
// False when the thread cannot be started (then `fn` did not run).
bool RunOnSmallStack(const std::function<void()>& fn, size_t bytes = kSmallStackBytes);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_SMALL_STACK_H_
