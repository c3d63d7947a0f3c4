/*
 * Drives the dispatcher against a test database, with a scripted archiver in place of the
 * transcript. Most tests insert outbox rows, run one batch and then compare the stored rows, the
 * archiver's calls and the telemetry lines. The clock is pinned an hour after the rows' creation,
 * so ages and retry times are exact. Tests of the Run loop replace its wait with a function that
 * cancels the context, which ends the loop without real sleeping. The quiesce test alone uses
 * threads, with latches that hold a batch open inside the archiver.
 */
#include "internal/runs/archive_dispatcher.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/transcript.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/runs.h"
#include "internal/runs/runs_test_util.h"

namespace tarnwick::runs {
namespace {

using std::chrono::milliseconds;
using testing::Latch;
using testing::RecordingRecorder;

// 2026-06-01T12:00:00Z: the dispatcher's clock.
const timeutil::Time kNow = timeutil::ParseRFC3339("2026-06-01T12:00:00Z");
// The dispatcher hands this text on as stored, so a test can compare it with turn_time character
// by character.
constexpr std::string_view kCreated = "2026-06-01T11:00:00.000Z";  // an hour before kNow

// Records every call; fails as scripted; may run a hook first.
class FakeArchiver {
 public:
  struct Call {
    ArchiveRequest req;
    std::string turn_time;
  };
  // The returned function captures `this`, so the fake must outlive the dispatcher that holds it.
  TurnArchiver Fn() {
    return [this](const base::Context& ctx, const ArchiveRequest& req, std::string_view turn_time) {
      {
        // The lock covers the recording only. The hook runs outside it, so a hook that blocks does
        // not also block Calls().
        std::lock_guard lock(mu_);
        calls_.push_back({req, std::string(turn_time)});
      }
      if (hook) hook(ctx, req);
      // A run id without a scripted failure succeeds.
      auto it = failures.find(req.run_id);
      return it == failures.end() ? base::Status::OK() : it->second;
    };
  }
  // Returns a copy taken under the lock, so the caller can look through it while deliveries go on.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<std::string, base::Status> failures;  // by run id; set before use
  std::function<void(const base::Context&, const ArchiveRequest&)> hook;

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The index's outbox, with a count of listings and an optional failure of
// the completion mark.
class CountingStore : public ArchiveStore {
 public:
  explicit CountingStore(db::DB* db) : inner_(NewDBArchiveStore(db)) {}
  base::Result<std::vector<db::RunArchive>> ListPendingRunArchives(int64_t limit) override {
    // Counted before the call is passed on, so a listing that fails counts too.
    ++lists;
    return inner_->ListPendingRunArchives(limit);
  }
  base::Status MarkRunArchiveCompleted(std::string_view id) override {
    // Returns before the database is touched, which leaves the row pending although the archiver
    // has already taken the turn.
    if (!complete_error.ok()) return complete_error;
    return inner_->MarkRunArchiveCompleted(id);
  }
  base::Status MarkRunArchiveFailed(std::string_view id, std::string_view m) override {
    return inner_->MarkRunArchiveFailed(id, m);
  }
  base::Status RecordRunArchiveFailure(std::string_view id, std::string_view m,
                                       timeutil::Time next) override {
    return inner_->RecordRunArchiveFailure(id, m, next);
  }
  std::atomic<int> lists{0};
  base::Status complete_error;

 private:
  std::unique_ptr<ArchiveStore> inner_;
};

class ArchiveDispatcherTest : public db::testing::DBTest {
 protected:
  // Inserts a finished run and its outbox row. `attempts` is the number of deliveries already
  // made, which lets a test start a row just below the cap.
  void Add(std::string_view id, std::string_view payload, int attempts = 0) {
    db::sql::Conn side = Side();
    db::testing::Exec(
        side, "INSERT INTO runs (id, kind, backend, status) VALUES (?, 'chat', 'cloud', 'completed')", {id});
    db::testing::Exec(
        side, "INSERT INTO run_archives (run_id, payload_json, attempts, created_at) VALUES (?, ?, ?, ?)",
        {id, payload, attempts, kCreated});
  }
  void AddValid(std::string_view id, int attempts = 0) {
    // The payload has no run_id; it passes validation because Deliver fills it in from the row.
    Add(id, R"({"session_id":"s","user_text":"q","assistant_text":"a"})", attempts);
  }
  db::RunArchive Row(std::string_view id) { return db::RunLedger(*db_).GetRunArchive(id).value(); }

  // Builds a dispatcher on the fixture's store and recorder. The clock is always replaced by kNow,
  // even if the options set one, while a log sink is added only when none is given. Logged lines
  // go to logs_ under log_mu_.
  std::unique_ptr<ArchiveDispatcher> Make(FakeArchiver& archiver, ArchiveDispatcherOptions o = {}) {
    if (!o.log)
      o.log = [this](std::string_view line) {
        std::lock_guard lock(log_mu_);
        logs_.emplace_back(line);
      };
    o.now = [] { return kNow; };
    auto d = std::make_unique<ArchiveDispatcher>(store_.get(), archiver.Fn(), std::move(o));
    d->SetRecorder(&recorder_);
    return d;
  }
  void SetUp() override {
    // The base class goes first because the store is built on its db_.
    DBTest::SetUp();
    store_ = std::make_unique<CountingStore>(db_.get());
  }

  std::unique_ptr<CountingStore> store_;
  RecordingRecorder recorder_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST(ArchiveRetryDelayTest, DoublesUpToFiveMinutes) {
  // Attempts 9 and 10 stand on either side of the cap: 256 s is still below it, while 512 s is cut
  // to 300 s. Attempt 1000 would overflow if the doubling did not stop.
  const std::pair<int64_t, int64_t> cases[] = {{-3, 1},  {0, 1},    {1, 1},    {2, 2},    {3, 4},
                                               {9, 256}, {10, 300}, {11, 300}, {20, 300}, {1000, 300}};
  for (const auto& [attempt, seconds] : cases) {
    EXPECT_EQ(ArchiveRetryDelay(attempt), std::chrono::seconds(seconds)) << attempt;
  }
}

TEST_F(ArchiveDispatcherTest, FullBatchGoesOnAtOnceOthersWaitThePoll) {
  // 50 is the default batch size and 49 is one row short of it. The total is part of the run ids,
  // so the second round's rows do not clash with the first round's, which are completed by then.
  for (int total : {50, 49}) {
    // The store is shared by both rounds, so the count starts afresh.
    store_->lists = 0;
    for (int i = 0; i < total; ++i) AddValid(fmt::format("r{}-{:02}", total, i));
    FakeArchiver archiver;
    std::vector<milliseconds> waits;
    std::vector<int> lists_at_wait;
    const base::WithCancelResult run = base::WithCancel(base::Context::Background());
    ArchiveDispatcherOptions o;
    // Stands in for the sleep: notes how many listings came before it, then cancels. Run returns
    // the error it gets here, so each round waits once.
    o.wait = [&](const base::Context&, milliseconds d) {
      waits.push_back(d);
      lists_at_wait.push_back(store_->lists.load());
      run.cancel();
      return run.ctx.Err();
    };
    std::unique_ptr<ArchiveDispatcher> d = Make(archiver, o);
    base::Status st = d->Run(run.ctx);
    EXPECT_TRUE(st.Is(base::kErrCanceled)) << st.message();
    EXPECT_EQ(archiver.Calls().size(), static_cast<size_t>(total));
    ASSERT_EQ(waits.size(), 1u) << total;
    EXPECT_EQ(waits[0], milliseconds(1000));
    // 50 rows: the next (empty) batch is listed before the first wait.
    EXPECT_EQ(lists_at_wait[0], total == 50 ? 2 : 1) << total;
    EXPECT_EQ(Row(fmt::format("r{}-00", total)).status, "completed");
    EXPECT_EQ(Row(fmt::format("r{}-{:02}", total, total - 1)).status, "completed");
  }
}

TEST_F(ArchiveDispatcherTest, UnusablePayloadsGoToTheDeadLetter) {
  struct Case {
    std::string id, payload, error;
  };
  const Case cases[] = {
      {"no-user", R"({"session_id":"s","user_text":""})", "archive payload: user_text required"},
      {"no-session", R"({"user_text":"q"})", "archive payload: session_id required"},
      {"not-json", R"({"session_id":)", "decoding archive payload: invalid JSON"},
      {"wrong-kind", R"({"session_id":7,"user_text":"q"})",
       "decoding archive payload: json: cannot unmarshal number into Go struct field "
       "ArchiveRequest.session_id of "
       "type string"},
  };
  // With two deliveries already behind them, the rows are far from the cap of 20; it is the
  // payload that sends them to the dead letter.
  for (const Case& c : cases) Add(c.id, c.payload, 2);
  // Unknown keys are ignored, the row's run id wins, an absent trajectory
  // is fine; a trajectory of any JSON kind is kept as written.
  Add("ok", R"({"run_id":"other","session_id":"s","user_text":"q","extra":{"x":1},"trajectory":[1, 2]})");
  FakeArchiver archiver;
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver);
  ArchiveDispatcher::BatchResult r = d->DispatchPending(base::Context::Background());
  // Dead-lettered rows count as handled, and the batch error is OK because each outcome was
  // stored.
  EXPECT_EQ(r.handled, 5);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  for (const Case& c : cases) {
    const db::RunArchive row = Row(c.id);
    EXPECT_EQ(row.status, "failed") << c.id;
    EXPECT_EQ(row.last_error, c.error) << c.id;
  }
  ASSERT_EQ(archiver.Calls().size(), 1u);
  EXPECT_EQ(archiver.Calls()[0].req.run_id, "ok");
  EXPECT_EQ(archiver.Calls()[0].req.trajectory, "[1, 2]");
  EXPECT_EQ(archiver.Calls()[0].turn_time, kCreated);
  const std::vector<std::string> events = recorder_.Lines();
  ASSERT_EQ(events.size(), 5u);
  // The first event belongs to "no-session", which sorts before "no-user" although it was inserted
  // after it. Its attempts value is the 2 stored plus this delivery, and the age is 12:00 less
  // 11:00 in milliseconds.
  EXPECT_EQ(events[0],
            "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:3,outcome=dead_letter}");
  // Rows go by due time, then run id: "ok" is the fourth.
  EXPECT_EQ(events[3], "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:1,outcome=completed}");
}

TEST_F(ArchiveDispatcherTest, FailuresRetryDeadLetterOrStopAtTheCap) {
  // `attempts` is the count before the delivery and `want_attempts` the count after it.
  // `want_next` stays empty for a row that ends in the dead letter, as it has no further attempt.
  struct Case {
    std::string id;
    int attempts;
    base::Status failure;
    std::string want_status;
    int64_t want_attempts;
    std::optional<std::string> want_next;
    std::string want_event;
  };
  // An ordinary error, so the attempt count alone decides. From 0, the next try is 1 s after kNow;
  // from 9, attempt 10 waits the capped 300 s, giving 12:05:00; from 18, attempt 19 is still below
  // 20; from 19, attempt 20 is the last.
  const base::Status disk = base::Status::Error("append turn: no space left on device");
  // The wrapped cause marks this failure as permanent, so the row fails on its first attempt. The
  // message is custom text, which the row must keep as its last error.
  const base::Status orphan = base::Status::WrapWithText(agent::kErrAssistantWithoutUser,
                                                         "run perm archive contains assistant without user");
  // Ids sort in table order: rows due at once go by run id.
  const Case cases[] = {
      {"a-first", 0, disk, "pending", 1, "2026-06-01T12:00:01Z",
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:1,delay_ms=int:1000,outcome=retry_"
       "scheduled}"},
      {"b-tenth", 9, disk, "pending", 10, "2026-06-01T12:05:00Z",
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:10,delay_ms=int:300000,outcome=retry_"
       "scheduled}"},
      {"c-nineteenth", 18, disk, "pending", 19, "2026-06-01T12:05:00Z",
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:19,delay_ms=int:300000,outcome=retry_"
       "scheduled}"},
      {"d-last", 19, disk, "failed", 20, std::nullopt,
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:20,outcome=dead_letter}"},
      {"e-perm", 0, orphan, "failed", 1, std::nullopt,
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:1,outcome=dead_letter}"},
      {"f-bad-id", 3, base::Status::Wrap(agent::kErrInvalidSessionID, "resolving"), "failed", 4, std::nullopt,
       "app_archive_delivery_finished{age_ms=int:3600000,attempts=int:4,outcome=dead_letter}"},
  };
  FakeArchiver archiver;
  for (const Case& c : cases) {
    AddValid(c.id, c.attempts);
    archiver.failures[c.id] = c.failure;
  }
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver);
  ArchiveDispatcher::BatchResult r = d->DispatchPending(base::Context::Background());
  EXPECT_EQ(r.handled, 6);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  const std::vector<std::string> events = recorder_.Lines();
  ASSERT_EQ(events.size(), 6u);
  // Events come in delivery order, which equals the table's order because the ids sort that way;
  // one index therefore serves both.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const db::RunArchive row = Row(c.id);
    EXPECT_EQ(row.status, c.want_status) << c.id;
    EXPECT_EQ(row.attempts, c.want_attempts) << c.id;
    EXPECT_EQ(row.next_attempt_at, c.want_next) << c.id;
    EXPECT_EQ(row.last_error, c.failure.message()) << c.id;
    EXPECT_EQ(events[i], c.want_event) << c.id;
  }
}

TEST_F(ArchiveDispatcherTest, StoreFailuresJoinIntoTheBatchError) {
  AddValid("a");
  AddValid("b");
  // The archiver succeeds for both rows, but neither can be marked completed.
  store_->complete_error = base::Status::Error("database is locked");
  FakeArchiver archiver;
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver);
  ArchiveDispatcher::BatchResult r = d->DispatchPending(base::Context::Background());
  // The failure on "a" did not keep "b" from being tried.
  EXPECT_EQ(r.handled, 2);
  EXPECT_EQ(r.error.message(),
            "marking archive completed for run a: database is locked\n"
            "marking archive completed for run b: database is locked");
  EXPECT_EQ(Row("a").status, "pending");  // delivered again later
  // Deliver returns before it reports an event when the store write fails.
  EXPECT_TRUE(recorder_.Lines().empty());
}

TEST_F(ArchiveDispatcherTest, ContextEndingMidBatch) {
  for (const char* id : {"a", "b", "c", "d"}) AddValid(id);
  const base::WithCancelResult run = base::WithCancel(base::Context::Background());
  FakeArchiver archiver;
  archiver.hook = [&](const base::Context& ctx, const ArchiveRequest& req) {
    EXPECT_FALSE(ctx.Done()) << "the archiver gets the dispatcher's context";
    // Cancels in the middle of the delivery of "b". The archiver still returns OK and the row is
    // marked; the check before "c" then ends the batch, so two rows are handled and "c" keeps its
    // 0 attempts.
    if (req.run_id == "b") run.cancel();
  };
  std::vector<std::string> waited;
  ArchiveDispatcherOptions o;
  o.wait = [&](const base::Context&, milliseconds) {
    waited.emplace_back("wait");
    return base::Status::OK();
  };
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver, o);
  ArchiveDispatcher::BatchResult r = d->DispatchPending(run.ctx);
  EXPECT_EQ(r.handled, 2);
  EXPECT_TRUE(r.error.Is(base::kErrCanceled)) << r.error.message();
  EXPECT_EQ(Row("b").status, "completed");
  EXPECT_EQ(Row("c").status, "pending");
  EXPECT_EQ(Row("c").attempts, 0);
  EXPECT_EQ(archiver.Calls().size(), 2u);
  // Run stops at once on the ended context, without a log line or a wait.
  EXPECT_TRUE(d->Run(run.ctx).Is(base::kErrCanceled));
  // Run's own batch stops before its first row, and the context check comes ahead of both the
  // logging and the wait.
  EXPECT_TRUE(waited.empty());
  std::lock_guard lock(log_mu_);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ArchiveDispatcherTest, QuiesceWaitsForTheBatchAndHoldsOffTheNext) {
  AddValid("a");
  Latch entered, proceed;
  FakeArchiver archiver;
  // Opening `entered` tells the test that the batch holds the permit; waiting on `proceed` keeps
  // it held until the test lets go.
  archiver.hook = [&](const base::Context& ctx, const ArchiveRequest&) {
    entered.Open();
    proceed.Wait(ctx);
  };
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver);
  std::thread batch([&] { EXPECT_EQ(d->DispatchPending(base::Context::Background()).handled, 1); });
  // The time limit turns a batch that never reaches the archiver into a failure instead of a hang.
  ASSERT_TRUE(entered.Wait(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).ctx));

  // A quiesce whose context ends while the batch runs fails and takes nothing.
  {
    const base::WithCancelResult short_ctx = base::WithTimeout(base::Context::Background(), milliseconds(50));
    base::Result<std::function<void()>> q = d->Quiesce(short_ctx.ctx);
    EXPECT_TRUE(q.status().Is(base::kErrDeadlineExceeded));
  }
  // Atomic because the main thread reads it while the quiesce thread may be writing. `release`
  // needs no such care: it is read only after the join.
  std::atomic<bool> quiesced{false};
  std::function<void()> release;
  std::thread quiesce([&] {
    base::Result<std::function<void()>> q = d->Quiesce(base::Context::Background());
    ASSERT_TRUE(q.ok());
    release = *q;
    quiesced = true;
  });
  // Gives the other thread time to reach the permit. A slow thread cannot make the next check fail
  // wrongly, since the batch still holds the permit.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(quiesced.load()) << "the quiesce waits for the batch";
  proceed.Open();
  batch.join();
  quiesce.join();
  EXPECT_TRUE(quiesced.load());
  EXPECT_EQ(Row("a").status, "completed");

  // While quiesced no batch runs.
  AddValid("b");
  {
    const base::WithCancelResult short_ctx = base::WithTimeout(base::Context::Background(), milliseconds(50));
    // The permit is held by the quiesce, so the batch gives up when its context ends, before it
    // has listed a row.
    ArchiveDispatcher::BatchResult r = d->DispatchPending(short_ctx.ctx);
    EXPECT_EQ(r.handled, 0);
    EXPECT_TRUE(r.error.Is(base::kErrDeadlineExceeded));
  }
  EXPECT_EQ(Row("b").status, "pending");
  // A release called twice puts back one token: one quiesce succeeds, the
  // next waits.
  release();
  release();
  // Succeeds because the permit was given back, and keeps it until it is called below; that is why
  // the quiesce after it runs into its time limit.
  base::Result<std::function<void()>> again = d->Quiesce(base::Context::Background());
  ASSERT_TRUE(again.ok());
  {
    const base::WithCancelResult short_ctx = base::WithTimeout(base::Context::Background(), milliseconds(50));
    EXPECT_FALSE(d->Quiesce(short_ctx.ctx).ok());
  }
  (*again)();
  // Delivers "b", which shows that the permit is free again after the last release.
  EXPECT_EQ(d->DispatchPending(base::Context::Background()).handled, 1);
  EXPECT_EQ(Row("b").status, "completed");
}

TEST_F(ArchiveDispatcherTest, ConfigurationChecks) {
  struct Case {
    // May be empty, for the cases that leave out the store or the archiver and keep the default
    // options.
    std::function<void(ArchiveDispatcherOptions&)> change;
    bool no_store, no_archiver;
    std::string error;
  };
  const Case cases[] = {
      {{}, true, false, "run archive dispatcher: store required"},
      {{}, false, true, "run archive dispatcher: archiver required"},
      {[](ArchiveDispatcherOptions& o) { o.batch_size = 0; }, false, false,
       "run archive dispatcher: positive batch size required"},
      {[](ArchiveDispatcherOptions& o) { o.wait = nullptr; }, false, false,
       "run archive dispatcher: retry policy required"},
      {[](ArchiveDispatcherOptions& o) { o.retry_delay = nullptr; }, false, false,
       "run archive dispatcher: retry policy required"},
  };
  FakeArchiver archiver;
  for (const Case& c : cases) {
    ArchiveDispatcherOptions o;
    if (c.change) c.change(o);
    // Built directly instead of through Make, which would always supply a store and an archiver.
    ArchiveDispatcher d(c.no_store ? nullptr : store_.get(), c.no_archiver ? TurnArchiver() : archiver.Fn(),
                        o);
    // Run, DispatchPending and Quiesce validate before anything else, so each returns the same
    // error without touching the null store or the empty archiver.
    EXPECT_EQ(d.Run(base::Context::Background()).message(), c.error);
    EXPECT_EQ(d.DispatchPending(base::Context::Background()).error.message(), c.error);
    EXPECT_EQ(d.Quiesce(base::Context::Background()).status().message(), c.error);
  }
}

TEST_F(ArchiveDispatcherTest, ListingFailureIsLoggedAndPolledAgain) {
  AddValid("a");
  db::sql::Conn side = Side();
  // Without the table every listing fails, which gives Run a batch error each time round.
  db::testing::Exec(side, "DROP TABLE run_archives");
  FakeArchiver archiver;
  const base::WithCancelResult run = base::WithCancel(base::Context::Background());
  int waits = 0;
  ArchiveDispatcherOptions o;
  o.wait = [&](const base::Context&, milliseconds) {
    // The first wait returns OK, as the context is still live, so Run polls again; the second
    // cancels and ends the loop.
    if (++waits == 2) run.cancel();
    return run.ctx.Err();
  };
  std::unique_ptr<ArchiveDispatcher> d = Make(archiver, o);
  EXPECT_TRUE(d->Run(run.ctx).Is(base::kErrCanceled));
  EXPECT_EQ(waits, 2);
  std::lock_guard lock(log_mu_);
  // One line for each failed listing, logged before the wait that follows it.
  ASSERT_EQ(logs_.size(), 2u);
  // Only the start is compared, because the rest of the line comes from the database.
  EXPECT_EQ(logs_[0].rfind("run archive dispatcher: listing pending archives: ", 0), 0u) << logs_[0];
}

}  // namespace
}  // namespace tarnwick::runs
