// One admitted run's in-memory record: its event stream with a bounded
// replay window, the live subscribers' queues, its cancellation and its
// finished signal. The Manager creates, closes and owns it; the runner
// reaches it as its Emitter.
//
// Events are numbered from 1. The replay window keeps at most
// kMaxBufferedEvents events and kMaxBufferedBytes bytes of data (names not
// counted); an event larger than the byte bound empties the window and is
// delivered live only. Event data is immutable and shared between the
// window and every queue.
//
// Thread-safe. One lock guards the record; Emit delivers under it without
// ever waiting on a queue (a full queue drops its subscriber), and subscribe
// replays and registers under the same lock, so a subscriber receives every
// event after its resume point exactly once and in order. The context's
// cancel function is called outside the lock.
#ifndef TARNWICK_INTERNAL_RUNS_ACTIVE_RUN_H_
#define TARNWICK_INTERNAL_RUNS_ACTIVE_RUN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/runs/runs.h"

namespace tarnwick::runs {

inline constexpr size_t kMaxBufferedEvents = 4096;
inline constexpr int64_t kMaxBufferedBytes = 8 * 1024 * 1024;
// Room a new queue has beyond the events buffered when it was made.
inline constexpr size_t kQueueHeadroom = 256;

// One event of a run's stream.
struct Event {
  int64_t seq = 0;
  std::string name = {};
  std::shared_ptr<const std::string> data = {};  // already-encoded JSON
};

enum class SubscribeStatus {
  kSubscribed = 0,
  kNotActive = 1,      // no active record for the id (Manager::Subscribe)
  kReplayExpired = 2,  // the first event the subscriber lacks is no longer buffered
};

// A bounded first-in first-out queue of events with one reader. The writer
// never waits; the reader waits for an event, the end of the queue or the
// end of its own context, whichever comes first. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The next event. False when the queue has ended and every queued event
  // was read, or when `ctx` ended first (ctx.Done() tells which).
  bool Next(const base::Context& ctx, Event* out);
  // The next event without waiting; false when none is queued.
  bool TryNext(Event* out);
  // True once ended (queued events may still be readable).
  bool Ended() const;
  size_t Capacity() const { return capacity_; }

  // Writer side (the active-run record). False, and nothing queued, when
  // the queue is full or ended.
  bool TryPush(const Event& e);
  // Ends the queue: the reader sees the end after the events already queued.
  void End();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
  bool ended_ = false;        // guarded by mu_
};

struct Subscription {
  std::shared_ptr<EventQueue> queue = {};  // null unless subscribed
  // Stops delivery and ends the queue; calling it again does nothing.
  std::function<void()> unsubscribe = [] {};
  SubscribeStatus status = SubscribeStatus::kNotActive;
};

class ActiveRun final : public Emitter, public std::enable_shared_from_this<ActiveRun> {
 public:
  using Clock = std::chrono::steady_clock;

  // Made with std::make_shared (unsubscribe operations hold it weakly).
  // `cancel` ends the run's context; `store` (borrowed, may be null in
  // tests) serves SetAgentSessionRef; `log` receives the lines of dropped
  // events.
  ActiveRun(std::string run_id, std::string kind, std::string backend, base::CancelFunc cancel, Store* store,
            LogSink log);
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

  // Emitter.
  void Emit(std::string_view name, std::string data) override;
  base::Status SetAgentSessionRef(std::string_view ref) override;

  // Subscribes with the last sequence number the subscriber already has (0
  // for everything). kReplayExpired when events after `after` were dropped
  // from the window; after Close the replay is followed by the end.
  Subscription Subscribe(int64_t after);
  // Records the stop reason (the first one wins) and ends the run's context.
  void RequestCancel(std::string status, std::string message);
  // The terminal status and error text of a run whose context ended: the
  // first recorded request, else "interrupted" with "run interrupted".
  std::pair<std::string, std::string> CancellationTerminal() const;
  // Ends the stream: no further events, every queue ends, finished is raised.
  void Close();
  // Waits for Close or the end of `ctx` (its error).
  base::Status Wait(const base::Context& ctx) const;

  const std::string& id() const { return run_id_; }
  const std::string& kind() const { return kind_; }
  const std::string& backend() const { return backend_; }
  void SetStartedAt(Clock::time_point t);
  Clock::time_point StartedAt() const;

  // The window's state, for tests and health checks.
  struct Window {
    size_t events = 0;
    int64_t bytes = 0;
    int64_t first_seq = 0;
    int64_t next_seq = 0;  // the last number handed out
    size_t subscribers = 0;
  };
  Window WindowState() const;

 private:
  void DropOldest();

  const std::string run_id_;
  const std::string kind_;
  const std::string backend_;
  const base::CancelFunc cancel_;
  Store* const store_;
  const LogSink log_;

  mutable std::mutex mu_;
  mutable std::condition_variable finished_cv_;
  std::deque<Event> events_;                              // guarded by mu_
  int64_t first_seq_ = 0;                                 // guarded by mu_
  int64_t next_seq_ = 0;                                  // guarded by mu_
  int64_t bytes_ = 0;                                     // guarded by mu_
  std::unordered_set<std::shared_ptr<EventQueue>> subs_;  // guarded by mu_
  bool done_ = false;                                     // guarded by mu_
  Clock::time_point started_at_ = {};                     // guarded by mu_
  std::string cancel_status_;                             // guarded by mu_
  std::string cancel_error_;                              // guarded by mu_
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_ACTIVE_RUN_H_
