// Design of the cancellation tree.
//
// Each cancellable context has one State. A State is done once; the first
// CancelState call wins, records the error, wakes the waiters, cancels the
// children with the same error, runs the callbacks one at a time on the
// cancelling thread, and leaves its parent's child list.
//
// Invariants:
// 1. A child holds its parent (shared_ptr); a parent holds its children only
//    weakly, so an abandoned child is freed and leaves the list in ~State.
// 2. No thread holds two State mutexes at once, and the timer's mutex is only
//    taken under a State mutex (when arming), never the other way round.
// 3. A deadline is watched by the shared timer thread only where it is earlier
//    than the parent's; otherwise the parent's cancellation covers it.
// 4. Done() and Err() also compare the clock with the deadline, so a context is
//    done on time even while the timer thread is still on its way; once the
//    deadline has passed the error is always kErrDeadlineExceeded.
// 5. RemoveCallback returns only when its callback is neither pending nor
//    running on another thread (running_callback names the one in progress).
#include "internal/base/context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::base {

const Status kErrCanceled = NewSentinel(Status::Code::kCancelled, "context canceled");
const Status kErrDeadlineExceeded = NewSentinel(Status::Code::kDeadlineExceeded, "context deadline exceeded");

using Clock = Context::Clock;

struct Context::State {
  State(bool can_cancel, Clock::time_point dl, std::shared_ptr<State> p)
      : cancellable(can_cancel), deadline(dl), parent(std::move(p)) {}
  ~State();

  // Constant after construction.
  const bool cancellable;
  const Clock::time_point deadline;
  const std::shared_ptr<State> parent;  // null when the parent is never cancelled

  std::atomic<bool> done_flag{false};  // mirrors `done` for lock-free reads

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool done = false;
  Status err;
  std::map<const State*, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback_id = 1;
  uint64_t running_callback = 0;
  std::thread::id canceller;
  bool timer_armed = false;
  uint64_t timer_key = 0;
};

namespace {

// The one timer thread for all deadlines, started on first use and never
// stopped (it sleeps while there is nothing to watch).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: the thread outlives statics
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t key = next_key_++;
    auto it = entries_.emplace(Key{when, key}, std::move(s)).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (it == entries_.begin()) cv_.notify_one();
    return key;
  }

  void Remove(Clock::time_point when, uint64_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(Key{when, key});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_key_ = 1;
  bool started_ = false;
};

void CancelState(const std::shared_ptr<Context::State>& s, const Status& reason);

void DeadlineTimer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::weak_ptr<Context::State> weak = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    if (auto s = weak.lock()) {
      {
        std::lock_guard<std::mutex> state_lock(s->mu);
        s->timer_armed = false;
      }
      CancelState(s, kErrDeadlineExceeded);
    }
    lock.lock();
  }
}

void CancelState(const std::shared_ptr<Context::State>& s, const Status& reason) {
  Status err;
  std::map<const Context::State*, std::weak_ptr<Context::State>> children;
  bool disarm = false;
  uint64_t timer_key = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    err = reason.Is(kErrCanceled) && Clock::now() >= s->deadline ? kErrDeadlineExceeded : reason;
    s->done = true;
    s->done_flag.store(true, std::memory_order_release);
    s->err = err;
    children.swap(s->children);
    s->canceller = std::this_thread::get_id();
    disarm = s->timer_armed;
    s->timer_armed = false;
    timer_key = s->timer_key;
  }
  s->cv.notify_all();
  if (disarm) DeadlineTimer::Get().Remove(s->deadline, timer_key);
  for (auto& [ptr, weak] : children) {
    if (auto child = weak.lock()) CancelState(child, err);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->callbacks.empty()) {
        s->running_callback = 0;
        s->canceller = std::thread::id();
        break;
      }
      auto it = s->callbacks.begin();
      s->running_callback = it->first;
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->running_callback = 0;
    }
    s->cv.notify_all();
  }
  s->cv.notify_all();
  if (s->parent) {
    std::lock_guard<std::mutex> lock(s->parent->mu);
    s->parent->children.erase(s.get());
  }
}

// now + d without overflowing.
Clock::time_point AddSaturating(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// Waits on s->cv until done or `until`. REQUIRES: lock holds s->mu.
void WaitUntil(Context::State* s, std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  // Very distant time points overflow some condition-variable clocks; wait
  // without a limit instead (the deadline, if any, is the nearer bound).
  if (until == Clock::time_point::max() || until - Clock::now() > std::chrono::hours(24 * 365)) {
    s->cv.wait(lock, [s] { return s->done; });
  } else {
    s->cv.wait_until(lock, until, [s] { return s->done; });
  }
}

}  // namespace

Context::State::~State() {
  if (parent) {
    std::lock_guard<std::mutex> lock(parent->mu);
    parent->children.erase(this);
  }
  if (timer_armed) DeadlineTimer::Get().Remove(deadline, timer_key);
}

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static CancelFunc MakeCancel(std::shared_ptr<Context::State> s) { return CancelFunc(std::move(s)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }

  static WithCancelResult Child(const Context& parent, Clock::time_point deadline) {
    const auto& p = StateOf(parent);
    auto s = std::make_shared<Context::State>(true, deadline, p->cancellable ? p : nullptr);
    if (p->cancellable) {
      Status parent_err;
      {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->done) {
          parent_err = p->err;
        } else {
          p->children.emplace(s.get(), s);
        }
      }
      if (!parent_err.ok()) CancelState(s, parent_err);
    }
    return {Make(s), MakeCancel(s)};
  }
};

Context Context::Background() {
  static const auto* background =
      new std::shared_ptr<State>(std::make_shared<State>(false, Clock::time_point::max(), nullptr));
  return Context(*background);
}

bool Context::Done() const {
  if (!state_->cancellable) return false;
  if (state_->done_flag.load(std::memory_order_acquire)) return true;
  return state_->deadline != Clock::time_point::max() && Clock::now() >= state_->deadline;
}

Status Context::Err() const {
  if (!state_->cancellable) return Status::OK();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->done) return state_->err;
  }
  if (state_->deadline != Clock::time_point::max() && Clock::now() >= state_->deadline) {
    return kErrDeadlineExceeded;
  }
  return Status::OK();
}

Clock::time_point Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  Clock::time_point until = AddSaturating(Clock::now(), timeout);
  if (!state_->cancellable) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    WaitUntil(state_.get(), lock, std::min(until, state_->deadline));
  }
  return Done();
}

void Context::Wait() const {
  assert(state_->cancellable && "Wait on a context that is never cancelled");
  std::unique_lock<std::mutex> lock(state_->mu);
  WaitUntil(state_.get(), lock, state_->deadline);
}

uint64_t Context::AddCallback(std::function<void()> fn) const {
  if (!state_->cancellable) return 0;  // never done: the callback would never run
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_callback_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0 || !state_->cancellable) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // Running now: wait for it to finish, unless it is this very thread (a
  // callback removing itself).
  state_->cv.wait(lock, [&] {
    return state_->running_callback != id || state_->canceller == std::this_thread::get_id();
  });
}

void CancelFunc::operator()() const {
  if (state_) CancelState(state_, kErrCanceled);
}

WithCancelResult WithCancel(const Context& parent) {
  return ContextFactory::Child(parent, parent.Deadline());
}

WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (parent.Deadline() <= deadline) return WithCancel(parent);
  WithCancelResult r = ContextFactory::Child(parent, deadline);
  const auto& s = ContextFactory::StateOf(r.ctx);
  if (Clock::now() >= deadline) {
    CancelState(s, kErrDeadlineExceeded);
    return r;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->done) {
    s->timer_key = DeadlineTimer::Get().Add(deadline, s);
    s->timer_armed = true;
  }
  return r;
}

WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, AddSaturating(Clock::now(), timeout));
}

}  // namespace tarnwick::base
