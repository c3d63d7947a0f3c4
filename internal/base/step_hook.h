// TestHook: a function that a test installs to run at a chosen point of the
// code under test, the moment between two steps at which another process
// could change what the code works on (a file swapped between its check and
// its open, a write landing between an open and the reads after it).
//
// While none is installed, calling the hook costs one atomic load and no
// lock. Set may be called from any thread, but a test installs and removes
// its hook while no other thread may be calling it; calls from any number
// of threads at once are safe.
#ifndef TARNWICK_INTERNAL_BASE_STEP_HOOK_H_
#define TARNWICK_INTERNAL_BASE_STEP_HOOK_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace tarnwick::base {

template <typename... Args>
class TestHook {
 public:
  TestHook() = default;
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

  // Installs `fn`; none removes the hook.
  void Set(std::function<void(Args...)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    set_.store(static_cast<bool>(fn), std::memory_order_release);
    fn_ = std::move(fn);
  }

  // Runs the installed function, if any, on the calling thread.
  void operator()(Args... args) const {
    if (!set_.load(std::memory_order_acquire)) return;
    std::function<void(Args...)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = fn_;
    }
    if (fn) fn(args...);
  }

 private:
  std::atomic<bool> set_{false};  // fn_ is set: spares the lock while none is
  mutable std::mutex mu_;
  std::function<void(Args...)> fn_;  // guarded by mu_
};

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_STEP_HOOK_H_
