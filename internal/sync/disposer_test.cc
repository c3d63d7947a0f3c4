#include "internal/sync/disposer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::sync {
namespace {

// Records the thread that destroys it.
struct Tracked {
  std::atomic<int>* destroyed;
  std::atomic<int>* on_caller;
  std::thread::id caller;
  explicit Tracked(std::atomic<int>* d, std::atomic<int>* c)
      : destroyed(d), on_caller(c), caller(std::this_thread::get_id()) {}
  Tracked(Tracked&& other) noexcept : destroyed(other.destroyed), on_caller(other.on_caller), caller(other.caller) {
    other.destroyed = nullptr;
  }
  ~Tracked() {
    if (destroyed == nullptr) return;
    ++*destroyed;
    if (std::this_thread::get_id() == caller) ++*on_caller;
  }
};

// What is handed over is destroyed off the caller's thread, every piece of
// it by the time the disposer is gone, however many hand-offs queued up.
TEST(DisposerTest, FreesOffTheCallersThreadAndEverythingBeforeItEnds) {
  std::atomic<int> destroyed{0};
  std::atomic<int> on_caller{0};
  {
    Disposer disposer(2);
    for (int i = 0; i < 50; ++i) {
      std::vector<Tracked> batch;
      for (int j = 0; j < 10; ++j) batch.emplace_back(&destroyed, &on_caller);
      disposer.Dispose(std::move(batch));
    }
    disposer.Dispose(std::make_unique<Tracked>(&destroyed, &on_caller));
  }
  EXPECT_EQ(destroyed.load(), 501);
  EXPECT_EQ(on_caller.load(), 0);
}

}  // namespace
}  // namespace tarnwick::sync
