#include "internal/db/sql/context_mutex.h"

namespace tarnwick::db {

void ContextMutex::Lock() {
  TW_DCHECK_MSG(!HeldByCurrentThread(), "the write token is taken again by its holder");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void ContextMutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    TW_DCHECK_MSG(held_, "unlock of a write token that is not held");
    held_ = false;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
  }
  cv_.notify_one();
}

base::Status ContextMutex::LockContext(const base::Context& ctx) {
  // No check of re-entry here: a holder waiting under a context that ends
  // gets the context's error, as any other waiter does.
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return base::Status::OK();
    }
  }
  if (ctx.Done()) return ctx.Err();
  // The callback takes the lock so that its notification cannot fall between
  // the waiter's test and its wait.
  uint64_t cb = ctx.AddCallback([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (!held_) {
      held_ = true;
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      taken = true;
    }
  }
  ctx.RemoveCallback(cb);
  if (taken) return base::Status::OK();
  return ctx.Err();
}

}  // namespace tarnwick::db
