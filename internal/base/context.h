// Cancellation contexts: a cancel signal, an optional deadline and a done
// signal, shared by a tree of operations (a request, a sync, a background loop).
//
// A Context is a cheap handle (one shared pointer) and may be copied and used
// from any number of threads. Cancelling a parent cancels every child; a child
// never cancels its parent. Background() is never cancelled.
#ifndef TARNWICK_INTERNAL_BASE_CONTEXT_H_
#define TARNWICK_INTERNAL_BASE_CONTEXT_H_

#include <cstdint>
#include <memory>

// libstdc++ keeps the clocks and std::function in headers of their own; this
// header, which nearly every source includes, takes only those instead of the
// whole of <chrono> (calendars, time zones, formatting) and <functional>.
#if __has_include(<bits/chrono.h>) && __has_include(<bits/std_function.h>)
#include <bits/chrono.h>
#include <bits/std_function.h>
#else
#include <chrono>
#include <functional>
#endif

#include "internal/base/status.h"

namespace tarnwick::base {

// The two errors a context reports, compared with Status::Is.
extern const Status kErrCanceled;          // "context canceled"
extern const Status kErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // OK while not done; kErrCanceled or kErrDeadlineExceeded after.
  Status Err() const;
  // The deadline, or Clock::time_point::max() when there is none.
  Clock::time_point Deadline() const;

  // Blocks until the context is done or `timeout` elapses. Returns Done().
  // Background loops use this as their interruptible sleep.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done. REQUIRES: the context can be cancelled.
  void Wait() const;

  // Registers `fn` to run once when the context becomes done (immediately, on
  // this thread, when it already is). Returns an id for RemoveCallback. The
  // callback runs on the cancelling thread and must not block for long (used
  // to call sqlite3_interrupt, close a socket, wake a condition variable).
  // Deadlines fire callbacks from a shared timer thread.
  uint64_t AddCallback(std::function<void()> fn) const;
  // Removes a callback; after it returns the callback is not running and will
  // not run.
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels the context it was made with; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child of `parent` cancelled by the returned function or with its parent.
WithCancelResult WithCancel(const Context& parent);
// A child that is also done at `deadline` (kErrDeadlineExceeded).
WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CONTEXT_H_
