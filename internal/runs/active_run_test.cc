/*
 * Pins down the numbering, replay window, subscriber queues and stop behaviour of a run's record,
 * mostly on one thread with exact counts. The tests drive the record through Emit, Subscribe and
 * Close, then compare the drained sequence numbers and the WindowState snapshot with the expected
 * ones. Two tests add threads: one for wake-ups of a blocked reader, one for subscribing while
 * events are being emitted.
 */
#include "internal/runs/active_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::runs {
namespace {

// Member order matters: ctx is initialized before run, which copies its cancel function, and
// logged outlives the run that writes to it. The log callback captures this, so a fixture has to
// stay where it was made.
struct Fixture {
  base::WithCancelResult ctx = base::WithCancel(base::Context::Background());
  std::vector<std::string> logged;
  std::shared_ptr<ActiveRun> run = std::make_shared<ActiveRun>(
      "run-1", "chat", "cloud", ctx.cancel, nullptr, [this](std::string_view l) { logged.emplace_back(l); });
};

// Drains what is queued now (without waiting).
std::vector<int64_t> Drain(EventQueue& q) {
  std::vector<int64_t> seqs;
  Event e;
  while (q.TryNext(&e)) seqs.push_back(e.seq);
  return seqs;
}

// Both ends are included; the result is empty when from is above to.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// A JSON string value whose encoded length is exactly n bytes.
std::string JsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST(ActiveRunTest, NumbersFromOneAndReplaysAfterTheResumePoint) {
  Fixture f;
  Subscription early = f.run->Subscribe(0);
  ASSERT_EQ(early.status, SubscribeStatus::kSubscribed);
  // Nothing was buffered at this point, so the capacity is the headroom alone: 0 + 256.
  EXPECT_EQ(early.queue->Capacity(), kQueueHeadroom);
  for (int i = 0; i < 3; ++i) f.run->Emit("delta", R"({"text":"x"})");
  EXPECT_EQ(Drain(*early.queue), Range(1, 3));

  struct Case {
    int64_t after;
    std::vector<int64_t> want_replay;
  };
  // The last two cases have nothing to replay: 3 is the newest number and 99 lies beyond it.
  // Neither counts as expired, since only a resume point below first_seq - 1 does.
  for (const Case& c : std::vector<Case>{{0, {1, 2, 3}}, {2, {3}}, {3, {}}, {99, {}}}) {
    SCOPED_TRACE(c.after);
    Subscription s = f.run->Subscribe(c.after);
    ASSERT_EQ(s.status, SubscribeStatus::kSubscribed);
    // Capacity follows the size of the window, 3 + 256 = 259, however few events the resume point
    // selects.
    EXPECT_EQ(s.queue->Capacity(), 3 + kQueueHeadroom);
    EXPECT_EQ(Drain(*s.queue), c.want_replay);
    // The second call finds the queue already unregistered and does nothing.
    s.unsubscribe();
    s.unsubscribe();
    EXPECT_TRUE(s.queue->Ended());
  }
  // A resume point above the last number still gets the live events.
  Subscription ahead = f.run->Subscribe(99);
  f.run->Emit("delta", "{}");
  EXPECT_EQ(Drain(*ahead.queue), std::vector<int64_t>{4});

  // Event data is shared, not copied per subscriber.
  Subscription a = f.run->Subscribe(3);
  // Event 4 is in the window by now, so both queues get it by replay and not by live delivery.
  Subscription b = f.run->Subscribe(3);
  Event ea, eb;
  ASSERT_TRUE(a.queue->TryNext(&ea));
  ASSERT_TRUE(b.queue->TryNext(&eb));
  EXPECT_EQ(ea.data.get(), eb.data.get());
  EXPECT_EQ(*ea.data, "{}");
  EXPECT_EQ(ea.name, "delta");
}

TEST(ActiveRunTest, WindowKeepsTheLast4096Events) {
  Fixture f;
  // One event above the count bound. Each holds one byte of data, so the byte bound plays no part,
  // and the 4096 bytes expected below show that names are not counted.
  for (int i = 0; i < 4097; ++i) f.run->Emit("e", "1");
  ActiveRun::Window w = f.run->WindowState();
  EXPECT_EQ(w.events, 4096u);
  EXPECT_EQ(w.first_seq, 2);
  EXPECT_EQ(w.next_seq, 4097);
  EXPECT_EQ(w.bytes, 4096);
  EXPECT_EQ(f.run->Subscribe(0).status, SubscribeStatus::kReplayExpired);
  EXPECT_EQ(f.run->Subscribe(0).queue, nullptr);
  // Resuming after 1 needs event 2, the oldest one left, so this is the lowest resume point still
  // accepted.
  Subscription s = f.run->Subscribe(1);
  ASSERT_EQ(s.status, SubscribeStatus::kSubscribed);
  EXPECT_EQ(s.queue->Capacity(), 4096 + kQueueHeadroom);
  EXPECT_EQ(Drain(*s.queue), Range(2, 4097));
}

TEST(ActiveRunTest, ByteBoundOfTheWindow) {
  Fixture f;
  f.run->Emit("small", "[1]");
  f.run->Emit("small", "[2]");
  // Exactly the bound: buffered, alone.
  f.run->Emit("big", JsonOfSize(8388608));
  // The third event brings the window to 3 + 3 + 8388608 bytes. Dropping event 1 still leaves 3
  // bytes too many, so event 2 goes as well and only event 3 remains.
  ActiveRun::Window w = f.run->WindowState();
  EXPECT_EQ(w.events, 1u);
  EXPECT_EQ(w.bytes, 8388608);
  EXPECT_EQ(w.first_seq, 3);
  EXPECT_EQ(f.run->Subscribe(1).status, SubscribeStatus::kReplayExpired);
  Subscription replay = f.run->Subscribe(2);
  EXPECT_EQ(Drain(*replay.queue), std::vector<int64_t>{3});

  // One byte more: delivered live only, and the window is emptied.
  Subscription live = f.run->Subscribe(3);
  f.run->Emit("bigger", JsonOfSize(8388609));
  w = f.run->WindowState();
  EXPECT_EQ(w.events, 0u);
  EXPECT_EQ(w.bytes, 0);
  // An empty window points at the next event to come, which is why first_seq is one above next_seq
  // here.
  EXPECT_EQ(w.first_seq, 5);
  EXPECT_EQ(w.next_seq, 4);
  Event got;
  ASSERT_TRUE(live.queue->TryNext(&got));
  EXPECT_EQ(got.seq, 4);
  EXPECT_EQ(got.data->size(), 8388609u);
  // Event 4 was never buffered, so a reader that has only 3 cannot be caught up, while one that
  // has 4 lacks nothing.
  EXPECT_EQ(f.run->Subscribe(3).status, SubscribeStatus::kReplayExpired);
  Subscription after = f.run->Subscribe(4);
  ASSERT_EQ(after.status, SubscribeStatus::kSubscribed);
  EXPECT_EQ(Drain(*after.queue), std::vector<int64_t>{});
  f.run->Emit("next", "{}");
  EXPECT_EQ(Drain(*after.queue), std::vector<int64_t>{5});
  // Event 5 starts the window again, and first_seq already had that value.
  EXPECT_EQ(f.run->WindowState().first_seq, 5);
}

TEST(ActiveRunTest, ASubscriberThatReadsNothingIsDroppedAtThe257thEvent) {
  Fixture f;
  Subscription idle = f.run->Subscribe(0);
  // Fills the queue exactly: it was made on an empty window, so it holds 256 events. The next push
  // fails and ends it.
  for (int i = 0; i < 256; ++i) f.run->Emit("e", "{}");
  EXPECT_FALSE(idle.queue->Ended());
  EXPECT_EQ(f.run->WindowState().subscribers, 1u);
  f.run->Emit("e", "{}");
  EXPECT_TRUE(idle.queue->Ended());
  EXPECT_EQ(f.run->WindowState().subscribers, 0u);
  // It still reads what was queued, then the end.
  EXPECT_EQ(Drain(*idle.queue), Range(1, 256));
  Event e;
  // A background context sets no time limit, so this call would hang if the queue had not ended.
  EXPECT_FALSE(idle.queue->Next(base::Context::Background(), &e));
  // A reconnect with its last number replays what it missed.
  Subscription again = f.run->Subscribe(256);
  EXPECT_EQ(Drain(*again.queue), std::vector<int64_t>{257});
}

TEST(ActiveRunTest, CloseEndsQueuesAndLaterSubscriptionsReplayThenEnd) {
  Fixture f;
  f.run->Emit("e", "{}");
  Subscription s = f.run->Subscribe(0);
  f.run->Close();
  f.run->Close();
  EXPECT_TRUE(s.queue->Ended());
  f.run->Emit("late", "{}");  // dropped
  // The late event did not use up a number.
  EXPECT_EQ(f.run->WindowState().next_seq, 1);
  Subscription after = f.run->Subscribe(0);
  EXPECT_EQ(after.status, SubscribeStatus::kSubscribed);
  EXPECT_TRUE(after.queue->Ended());
  EXPECT_EQ(Drain(*after.queue), std::vector<int64_t>{1});
  // This subscription was made after Close and was never registered, so its unsubscribe is the
  // default that does nothing. The one of s finds its queue already removed by Close.
  after.unsubscribe();
  s.unsubscribe();
  EXPECT_TRUE(f.run->Wait(base::Context::Background()).ok());
}

TEST(ActiveRunTest, DataThatIsNotJsonMakesNoEvent) {
  Fixture f;
  f.run->Emit("bad", "{not json");
  f.run->Emit("empty", "");
  // Rejected data uses up no number, so the first valid event below is still number 1.
  EXPECT_EQ(f.run->WindowState().next_seq, 0);
  ASSERT_EQ(f.logged.size(), 2u);
  EXPECT_EQ(f.logged[0], "run run-1: marshal bad event: data is not valid JSON");
  f.run->Emit("good", "{}");
  EXPECT_EQ(f.run->WindowState().next_seq, 1);
}

TEST(ActiveRunTest, FirstCancellationReasonWins) {
  Fixture f;
  // The answer when the context ended without a recorded request.
  EXPECT_EQ(f.run->CancellationTerminal(),
            std::make_pair(std::string("interrupted"), std::string("run interrupted")));
  f.run->RequestCancel("aborted", "");
  EXPECT_TRUE(f.ctx.ctx.Done());
  // This request still calls cancel, but the recorded status and message stay those of the first.
  f.run->RequestCancel("interrupted", "run interrupted by server shutdown");
  EXPECT_EQ(f.run->CancellationTerminal(), std::make_pair(std::string("aborted"), std::string("")));
}

TEST(ActiveRunTest, ReaderWakesOnItsContextOrTheEnd) {
  Fixture f;
  Subscription s = f.run->Subscribe(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  Event e;
  // The queue is empty and still open, so only the cancellation from the other thread can end this
  // wait.
  EXPECT_FALSE(s.queue->Next(ctx, &e));
  EXPECT_TRUE(ctx.Done());
  t.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.run->Close();
  });
  // With a background context, only Close can wake the reader.
  EXPECT_FALSE(s.queue->Next(base::Context::Background(), &e));
  closer.join();
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  // Even if the 1 ms has run out by now, a closed run takes precedence over the ended context.
  EXPECT_TRUE(f.run->Wait(wait_ctx).ok());  // already closed
}

// Emit on the run's thread while eight threads subscribe and unsubscribe:
// every subscriber sees a gap-free rising sequence from its resume point.
TEST(ActiveRunTest, ConcurrentSubscribersSeeEveryEventOnceInOrder) {
  Fixture f;
  constexpr int kEvents = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> checked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      // Seeded with the reader's index, so each thread draws its own repeatable sequence.
      std::mt19937 rng(r);
      while (!done.load()) {
        const int64_t last = f.run->WindowState().next_seq;
        // Resumes 0 to 63 events behind the newest, clamped at 0, so replay and live delivery are
        // joined at varying places.
        const int64_t after = std::max<int64_t>(0, last - static_cast<int64_t>(rng() % 64));
        Subscription s = f.run->Subscribe(after);
        if (s.status == SubscribeStatus::kReplayExpired) {
          // Legitimate only when the window has moved past the resume
          // point meanwhile (a reader descheduled for a while); the window
          // only moves forward.
          if (after >= f.run->WindowState().first_seq - 1) ++failures;
          continue;
        }
        if (s.status != SubscribeStatus::kSubscribed) {
          ++failures;
          continue;
        }
        int64_t want = after + 1;
        const int reads = static_cast<int>(rng() % 300);
        Event e;
        for (int i = 0; i < reads; ++i) {
          // The time limit brings a reader back to the check of done when no more events come.
          // Next also returns false when Emit has dropped a reader that fell behind, and the loop
          // then subscribes afresh.
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
          if (!s.queue->Next(ctx, &e)) break;
          if (e.seq != want) ++failures;
          // Continues from the number received, so one gap counts as one failure and not as one
          // for each later event.
          want = e.seq + 1;
          ++checked;
        }
        s.unsubscribe();
      }
    });
  }
  for (int i = 0; i < kEvents; ++i) f.run->Emit("e", "{\"i\":1}");
  // Set only after the last Emit, so readers keep subscribing for as long as events are produced.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Without this the test would also pass if the readers had received nothing.
  EXPECT_GT(checked.load(), 0);
  // Each successful subscription was ended by its own reader or dropped by Emit, so none may
  // remain registered.
  EXPECT_EQ(f.run->WindowState().subscribers, 0u);
}

}  // namespace
}  // namespace tarnwick::runs
