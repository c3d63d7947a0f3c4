// The index's single write token.
//
// A lock held by one operation at a time, which a waiter can give up on when
// its cancellation context ends. Not re-entrant: the holder must not take it
// again (Lock checks that in debug builds, instead of waiting for ever).
// Thread-safe.
#ifndef TARNWICK_INTERNAL_DB_SQL_CONTEXT_MUTEX_H_
#define TARNWICK_INTERNAL_DB_SQL_CONTEXT_MUTEX_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/check.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::db {

class ContextMutex {
 public:
  ContextMutex() = default;
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  // Waits for the token, without a limit, and takes it.
  void Lock();
  // Puts the token back. REQUIRES: the caller holds it.
  void Unlock();
  // Waits for the token or for `ctx` to end, whichever comes first. On the
  // context's end returns its error and holds nothing.
  base::Status LockContext(const base::Context& ctx);
  // Whether the calling thread is the one that took the token (a token put
  // back by another thread than its taker's counts from its taking on).
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // REQUIRES (checked in debug builds): the calling thread took the token.
  void AssertHeld() const {
    TW_DCHECK_MSG(HeldByCurrentThread(), "the write token is not held by this thread");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  // The taker's thread while held; only that thread can find its own id here.
  std::atomic<std::thread::id> owner_{};
};

// Holds the token for one scope. Move-only.
class [[nodiscard]] TokenGuard {
 public:
  explicit TokenGuard(ContextMutex& mu) : mu_(&mu) { mu_->Lock(); }
  ~TokenGuard() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  TokenGuard(TokenGuard&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
  TokenGuard& operator=(TokenGuard&&) = delete;
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

 private:
  ContextMutex* mu_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SQL_CONTEXT_MUTEX_H_
