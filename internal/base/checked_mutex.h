// A mutex that knows which thread holds it, so that code which must run
// under it can say so: mu.AssertHeld() (a debug check, see check.h).
//
// Meets the Lockable requirements, so std::lock_guard, std::unique_lock and
// std::scoped_lock take it as they take a std::mutex. Not re-entrant: a
// thread that takes it again fails the check in debug builds (instead of
// waiting for itself for ever). Thread-safe.
#ifndef TARNWICK_INTERNAL_BASE_CHECKED_MUTEX_H_
#define TARNWICK_INTERNAL_BASE_CHECKED_MUTEX_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/check.h"

namespace tarnwick::base {

class CheckedMutex {
 public:
  CheckedMutex() = default;
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    TW_DCHECK_MSG(!HeldByCurrentThread(), "a thread takes a mutex it already holds");
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    TW_DCHECK_MSG(HeldByCurrentThread(), "unlock of a mutex this thread does not hold");
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // Whether the calling thread holds it. Only the holder can find its own
  // id in owner_, so the relaxed load is exact for the question it answers.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // REQUIRES (checked in debug builds): the calling thread holds it.
  void AssertHeld() const { TW_DCHECK_MSG(HeldByCurrentThread(), "the mutex is not held by this thread"); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CHECKED_MUTEX_H_
