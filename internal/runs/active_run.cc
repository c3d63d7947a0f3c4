/*
 * Fans one run's events out to its subscribers and keeps a bounded window of them for replay. Emit
 * numbers an event, stores it in the window and pushes it into the registered queues; Subscribe
 * fills a new queue from the window and registers it, and the reader then takes from that queue
 * alone. Locks nest in one order: the run's mutex first, a queue's inside it, and queue code does
 * not call back into the run. Close ends the stream for good and releases those blocked in Wait.
 */
#include "internal/runs/active_run.h"

#include <fmt/core.h>

#include "internal/base/json_writer.h"

namespace tarnwick::runs {

bool EventQueue::Next(const base::Context& ctx, Event* out) {
  // The callback wakes the reader when its context ends; it takes the lock
  // so that the wake-up cannot fall between the check and the wait.
  uint64_t cb = ctx.AddCallback([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || ended_ || ctx.Done(); });
    // An ended context wins over queued events: the read fails and the event stays in the queue.
    if (!events_.empty() && !ctx.Done()) {
      *out = std::move(events_.front());
      events_.pop_front();
      got = true;
    }
  }
  // Called with mu_ released, since the callback takes the same lock.
  ctx.RemoveCallback(cb);
  return got;
}

bool EventQueue::TryNext(Event* out) {
  std::lock_guard lock(mu_);
  if (events_.empty()) return false;
  *out = std::move(events_.front());
  events_.pop_front();
  return true;
}

bool EventQueue::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool EventQueue::TryPush(const Event& e) {
  {
    std::lock_guard lock(mu_);
    // An ended queue refuses events even with room left, so nothing can follow the end.
    if (ended_ || events_.size() >= capacity_) return false;
    events_.push_back(e);
  }
  cv_.notify_all();
  return true;
}

void EventQueue::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

ActiveRun::ActiveRun(std::string run_id, std::string kind, std::string backend, base::CancelFunc cancel,
                     Store* store, LogSink log)
    : run_id_(std::move(run_id)),
      kind_(std::move(kind)),
      backend_(std::move(backend)),
      cancel_(std::move(cancel)),
      store_(store),
      log_(std::move(log)) {}

void ActiveRun::Emit(std::string_view name, std::string data) {
  // Checked before the lock: an 8 MiB document must not stall subscribers.
  if (!base::IsValidJson(data)) {
    if (log_) log_(fmt::format("run {}: marshal {} event: {}", run_id_, name, "data is not valid JSON"));
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(data));
  const auto size = static_cast<int64_t>(shared->size());
  std::lock_guard lock(mu_);
  // A closed run drops the event before it takes a number, so next_seq_ stays at the last one
  // accepted.
  if (done_) return;
  Event ev{++next_seq_, std::string(name), std::move(shared)};
  if (size > kMaxBufferedBytes) {
    // Too large to replay: delivered live only, and nothing older can be
    // replayed across it either.
    events_.clear();
    bytes_ = 0;
    // If event 4 is too large, this becomes 5: resuming after 3 is refused, resuming after 4 is
    // accepted.
    first_seq_ = ev.seq + 1;
  } else {
    if (events_.empty()) first_seq_ = ev.seq;
    events_.push_back(ev);
    bytes_ += size;
    while (events_.size() > kMaxBufferedEvents || bytes_ > kMaxBufferedBytes) DropOldest();
    if (events_.empty()) first_seq_ = ev.seq + 1;
  }
  // Still under mu_, so queues receive events in number order.
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->TryPush(ev)) {
      ++it;
      continue;
    }
    // A reader too slow to keep up loses its stream, never the run's pace.
    (*it)->End();
    it = subs_.erase(it);
  }
}

// The caller holds mu_ and the window must not be empty. The size is subtracted before the pop
// destroys the event, which keeps bytes_ equal to the sum of the buffered data.
void ActiveRun::DropOldest() {
  bytes_ -= static_cast<int64_t>(events_.front().data->size());
  events_.pop_front();
  if (!events_.empty()) first_seq_ = events_.front().seq;
}

base::Status ActiveRun::SetAgentSessionRef(std::string_view ref) {
  if (store_ == nullptr) return base::Status::Error("run: no store");
  return store_->SetRunAgentSessionRef(run_id_, ref);
}

Subscription ActiveRun::Subscribe(int64_t after) {
  std::lock_guard lock(mu_);
  Subscription sub;
  // The subscriber needs event after + 1. With events 2 to 4097 buffered, 1 is accepted and 0 has
  // expired. A first_seq_ of 0 means that nothing was numbered yet.
  if (first_seq_ > 0 && after < first_seq_ - 1) {
    sub.status = SubscribeStatus::kReplayExpired;
    return sub;
  }
  // Room for the whole window plus the headroom, so the replay pushes below cannot fail and their
  // result is ignored.
  auto queue = std::make_shared<EventQueue>(events_.size() + kQueueHeadroom);
  for (const Event& ev : events_) {
    if (ev.seq > after) static_cast<void>(queue->TryPush(ev));
  }
  sub.queue = queue;
  sub.status = SubscribeStatus::kSubscribed;
  if (done_) {
    queue->End();
    return sub;
  }
  subs_.insert(queue);
  std::weak_ptr<ActiveRun> self = weak_from_this();
  // Both captures are weak, so a forgotten subscription keeps neither the run nor the queue alive.
  // A queue already dropped by Emit or Close is no longer in subs_, and erase then returns 0.
  sub.unsubscribe = [self, weak_queue = std::weak_ptr<EventQueue>(queue)] {
    std::shared_ptr<ActiveRun> run = self.lock();
    std::shared_ptr<EventQueue> q = weak_queue.lock();
    if (run == nullptr || q == nullptr) return;
    std::lock_guard lock(run->mu_);
    if (run->subs_.erase(q) > 0) q->End();
  };
  return sub;
}

void ActiveRun::RequestCancel(std::string status, std::string message) {
  {
    std::lock_guard lock(mu_);
    if (cancel_status_.empty()) {
      cancel_status_ = std::move(status);
      cancel_error_ = std::move(message);
    }
  }
  // Called on repeated requests too, and without mu_: cancelling may run context callbacks, and
  // the one Wait registers takes that lock.
  cancel_();
}

std::pair<std::string, std::string> ActiveRun::CancellationTerminal() const {
  std::lock_guard lock(mu_);
  if (cancel_status_.empty()) return {std::string(db::kRunStatusInterrupted), "run interrupted"};
  return {cancel_status_, cancel_error_};
}

void ActiveRun::Close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    for (const auto& q : subs_) q->End();
    subs_.clear();
  }
  finished_cv_.notify_all();
}

base::Status ActiveRun::Wait(const base::Context& ctx) const {
  uint64_t cb = ctx.AddCallback([this] {
    std::lock_guard lock(mu_);
    finished_cv_.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    finished_cv_.wait(lock, [&] { return done_ || ctx.Done(); });
    // Read under the lock. A closed run gives OK even if the context has ended as well.
    finished = done_;
  }
  ctx.RemoveCallback(cb);
  return finished ? base::Status::OK() : ctx.Err();
}

void ActiveRun::SetStartedAt(Clock::time_point t) {
  std::lock_guard lock(mu_);
  started_at_ = t;
}

ActiveRun::Clock::time_point ActiveRun::StartedAt() const {
  std::lock_guard lock(mu_);
  return started_at_;
}

ActiveRun::Window ActiveRun::WindowState() const {
  std::lock_guard lock(mu_);
  return Window{events_.size(), bytes_, first_seq_, next_seq_, subs_.size()};
}

}  // namespace tarnwick::runs
