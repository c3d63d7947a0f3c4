#ifndef TARNWICK_INTERNAL_SYNC_DISPOSER_H_
#define TARNWICK_INTERNAL_SYNC_DISPOSER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::sync {

// Frees what the syncing thread is done with on a thread of its own. A
// written batch holds hundreds of thousands of strings, and freeing them
// took a share of the one thread every index write waits on. At most
// `max_waiting` hand-offs wait at a time (Dispose then waits), so memory
// stays bounded; the destructor frees whatever is left and joins. The thread
// starts with the first hand-off: a pass that writes no batch starts none.
class Disposer {
 public:
  explicit Disposer(size_t max_waiting = 4) : max_waiting_(max_waiting) {}
  ~Disposer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;

  // Takes `value` and destroys it later, on the disposer's thread.
  template <typename T>
  void Dispose(T&& value) {
    auto item = std::make_unique<Holder<std::decay_t<T>>>(std::forward<T>(value));
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    room_cv_.wait(lock, [&] { return items_.size() < max_waiting_; });
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_one();
  }

 private:
  struct Item {
    virtual ~Item() = default;
  };
  template <typename T>
  struct Holder : Item {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return;
      std::unique_ptr<Item> item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      item.reset();
      lock.lock();
      room_cv_.notify_all();
    }
  }

  const size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::deque<std::unique_ptr<Item>> items_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::thread thread_;                       // started under mu_ by the first Dispose
};

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_DISPOSER_H_
