/*
 * Drives the Manager end to end against a real database file, with a store wrapper that injects
 * ledger failures and a scripted runner in place of a real backend. A typical test scripts the
 * runner, builds a Manager through the fixture, starts a run, acts on it while the runner waits,
 * and then lets it finish. The verdict comes from what is left behind: the ledger row, the
 * recorded telemetry, the log lines and the subscriber's events. Runs execute on their own
 * threads, so a test waits for the runner to have started before acting on it and for the active
 * set to drain before reading the final row.
 */
#include "internal/runs/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/runs.h"
#include "internal/runs/runs_test_util.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::runs {
namespace {

using testing::FaultStore;
using testing::RecordingRecorder;
using testing::ScriptedRunner;

// Has to agree with the kind and backend that Chat() fills in; otherwise Start is refused for lack
// of a runner.
const RunnerKey kChat{"chat", "cloud"};

// Owns one database file per test and at most one Manager at a time. The Manager borrows the
// store, which in turn is built over the database, so teardown runs in the reverse order of
// construction.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("sessions.db");
    auto db = db::DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    store_ = std::make_unique<FaultStore>(db_.get());
  }
  void TearDown() override {
    // The Manager goes first because its destructor joins the run tasks, which may still be
    // writing through store_ into db_.
    manager_.reset();
    // db_ is null when SetUp could not open the file, as TearDown still runs after a fatal failure
    // there.
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }

  // Builds the Manager under test, replacing a previous one, and registers the runner under kChat
  // if one is given. The recorder and log sink are overwritten whatever the caller passed;
  // retry_delay, now and reconcile_stale_runs are left to the caller.
  Manager& Make(std::shared_ptr<Runner> runner = nullptr, ManagerOptions opts = {}) {
    opts.recorder = &recorder_;
    opts.log = [this](std::string_view line) {
      // The sink can be called from run tasks as well as from the test thread, hence the lock.
      std::lock_guard lock(log_mu_);
      logged_.emplace_back(line);
    };
    // The default notes the attempt number and waits 0 ms, so retry tests do not sleep through the
    // real backoff.
    if (!opts.retry_delay) {
      opts.retry_delay = [this](int attempt) {
        std::lock_guard lock(log_mu_);
        retry_attempts_.push_back(attempt);
        return std::chrono::milliseconds(0);
      };
    }
    // The old Manager must be gone before the new one is constructed. Assigning directly would
    // build the new one first, and its reconciliation would mark the old one's live runs
    // interrupted.
    manager_.reset();
    manager_ = std::make_unique<Manager>(base_.ctx, store_.get(), std::move(opts));
    if (runner != nullptr) {
      EXPECT_TRUE(manager_->Register(kChat, runner).ok());
    }
    return *manager_;
  }

  // Input that matches kChat. Tests that need two runs active together pass different sessions,
  // because a session admits one active run.
  static Params Chat(std::string session = "S", std::string payload = R"({"message":"hi"})") {
    return Params{.kind = "chat",
                  .backend = "cloud",
                  .agent_session_ref = std::move(session),
                  .payload = std::move(payload)};
  }

  // Starts a run that is expected to be admitted. A refusal is reported as a test failure and
  // yields an empty StartResult rather than ending the test.
  StartResult Start(std::string_view id, const Params& p = Chat()) {
    base::Context ctx = base::Context::Background();
    auto got = manager_->Start(&ctx, id, p);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : StartResult{};
  }

  // The names and data of every event until the stream ends.
  std::vector<std::pair<std::string, std::string>> Follow(Subscription& s) {
    // A null queue gives an empty list. Otherwise the loop ends only when the stream does, so a
    // waiting runner has to be released before this is called.
    std::vector<std::pair<std::string, std::string>> out;
    Event e;
    while (s.queue && s.queue->Next(base::Context::Background(), &e)) out.emplace_back(e.name, *e.data);
    return out;
  }

  // Waits until the run has left the active set (its ledger row is final
  // by then).
  void WaitClosed() {
    // 2000 polls of 5 ms bound the wait at about 10 seconds, so a stuck run fails the test instead
    // of hanging it.
    for (int i = 0; i < 2000 && manager_->ActiveCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion leaves only this helper; the calling test goes on to its own checks.
    ASSERT_EQ(manager_->ActiveCount(), 0u);
  }

  // Reads through a ledger on db_ itself and not through store_, so the row is seen past the
  // fault-injecting wrapper.
  db::Run Stored(std::string_view id) {
    auto r = db::RunLedger(*db_).GetRun(id);
    EXPECT_TRUE(r.ok()) << id << ": " << r.status().message();
    return r.ok() ? *r : db::Run{};
  }

  std::vector<std::string> Logged() {
    // Copies under the lock, since a run task may be appending at the same moment.
    std::lock_guard lock(log_mu_);
    return logged_;
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<FaultStore> store_;
  RecordingRecorder recorder_;
  // Parent of every run context the fixture's Managers create; cancelling it stands for the
  // process going down.
  base::WithCancelResult base_ = base::WithCancel(base::Context::Background());
  std::mutex log_mu_;
  std::vector<std::string> logged_;
  // Written under log_mu_, and left empty when a test brings its own retry_delay.
  std::vector<int> retry_attempts_;
  // Declared last so that it is destroyed first, before the store, recorder and mutex that its
  // tasks and callbacks use.
  std::unique_ptr<Manager> manager_;
};

// Table of how a run's end maps to its stored status, error and result. The same ledger serves all
// cases, with a fresh Manager for each.
TEST_F(ManagerTest, StatusRules) {
  struct Case {
    const char* name;
    std::function<void(ScriptedRunner&)> script;
    // What happens while the runner waits (nullptr: it does not wait).
    std::function<void(Manager&, const std::string& id)> action;
    std::string want_status;
    // nullopt means no error is stored. An empty string is a marker: an error must be stored, but
    // only its prefix is compared.
    std::optional<std::string> want_error;
    std::optional<std::string> want_result;
  };
  const std::string ok_result = R"({"answer":42})";
  const std::vector<Case> cases = {
      {"success", [&](ScriptedRunner& r) { r.result.json = ok_result; }, nullptr, "completed", std::nullopt,
       ok_result},
      {"runner error", [](ScriptedRunner& r) { r.error = base::Status::Error("upstream 500"); }, nullptr,
       "failed", "upstream 500", std::nullopt},
      {"remote abort", [](ScriptedRunner& r) { r.error = base::Status::Wrap(kErrRunAborted, "stream"); },
       nullptr, "aborted", std::nullopt, std::nullopt},
      {"bad result alone", [](ScriptedRunner& r) { r.result.json = "{oops"; }, nullptr, "failed",
       "runner result is not valid JSON", std::nullopt},
      {"bad result with an error",
       [](ScriptedRunner& r) {
         // With two problems at once the runner's own error leads and the JSON problem is appended
         // in parentheses, so neither is lost.
         r.result.json = "{oops";
         r.error = base::Status::Error("upstream 500");
       },
       nullptr, "failed", "upstream 500 (additionally, runner result is not valid JSON)", std::nullopt},
      {"archive that cannot be encoded",
       [](ScriptedRunner& r) { r.result.archive = ArchiveRequest{.session_id = "S", .trajectory = "[1,"}; },
       nullptr, "failed", "", std::nullopt},
      {"aborted while the runner succeeds",
       [&](ScriptedRunner& r) {
         // The abort arrives while the runner waits, yet the runner still returns a result: the
         // status is "aborted" and the result is stored all the same.
         r.wait = true;
         r.result.json = ok_result;
       },
       [](Manager& m, const std::string& id) { m.Abort(id); }, "aborted", std::nullopt, ok_result},
      {"quiesced", [](ScriptedRunner& r) { r.wait = true; },
       [](Manager& m, const std::string&) {
         // Returns only after the run has closed, although the latch is still shut at this point:
         // the runner has to leave its wait through the cancelled context.
         auto release = m.Quiesce(base::Context::Background());
         ASSERT_TRUE(release.ok()) << release.status().message();
         (*release)();
       },
       "interrupted", "run interrupted for database maintenance", std::nullopt},
      {"shut down", [](ScriptedRunner& r) { r.wait = true; },
       [](Manager& m, const std::string&) { EXPECT_TRUE(m.Shutdown(base::Context::Background()).ok()); },
       "interrupted", "run interrupted by server shutdown", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    c.script(*runner);
    Manager& m = Make(runner);
    // The ledger outlives each case, so ids and sessions must differ (run-1 with S1, run-2 with
    // S2); a repeated id would be treated as a replay or a conflict.
    const std::string id = "run-" + std::to_string(++n);
    Start(id, Chat("S" + std::to_string(n)));
    if (c.action) {
      // Without this wait the action could hit the run before its runner was called, and the check
      // for exactly one call would be a race.
      runner->started.Wait(base::Context::Background());
      c.action(m, id);
      // Opened only after the action, so the runner cannot complete normally before the abort or
      // interruption has been recorded.
      runner->latch.Open();
    }
    WaitClosed();
    db::Run run = Stored(id);
    EXPECT_EQ(run.status, c.want_status);
    if (c.want_error && c.want_error->empty()) {
      ASSERT_TRUE(run.error.has_value());
      // rfind with position 0 is a prefix test; the encoder's own wording after the prefix is left
      // open.
      EXPECT_EQ(run.error->rfind("encoding run archive: ", 0), 0u) << *run.error;
    } else {
      EXPECT_EQ(run.error, c.want_error);
    }
    EXPECT_EQ(run.result_json, c.want_result);
    EXPECT_EQ(runner->calls.load(), 1);
  }
}

TEST_F(ManagerTest, BaseContextEndIsAShutdown) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->wait = true;
  Make(runner);
  Start("r");
  runner->started.Wait(base::Context::Background());
  // No Manager method is involved here: the cancellation reaches the runner because its context
  // descends from the base context, and the outcome reads like a Shutdown.
  base_.cancel();
  WaitClosed();
  db::Run run = Stored("r");
  EXPECT_EQ(run.status, "interrupted");
  EXPECT_EQ(run.error, "run interrupted by server shutdown");
  EXPECT_TRUE(runner->saw_cancel.load());
}

TEST_F(ManagerTest, ArchiveIsStoredWithTheTerminalState) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->result.json = R"({"ok":true})";
  runner->result.archive = ArchiveRequest{.session_id = "S",
                                          .user_text = "q <1>",
                                          .assistant_text = "a",
                                          .model = "m",
                                          .suggested_actions = {"next"},
                                          .trajectory = "[ {\"t\": 1} ]"};
  Make(runner);
  Start("r");
  WaitClosed();
  auto archive = db::RunLedger(*db_).GetRunArchive("r");
  ASSERT_TRUE(archive.ok()) << archive.status().message();
  EXPECT_EQ(archive->status, "pending");
  // The payload is compact JSON with angle brackets escaped, and the trajectory is embedded as
  // JSON rather than as a string: "[ {"t": 1} ]" becomes [{"t":1}].
  EXPECT_EQ(archive->payload_json,
            R"({"session_id":"S","user_text":"q \u003c1\u003e","assistant_text":"a","model":"m",)"
            R"("suggested_actions":["next"],"trajectory":[{"t":1}]})");
}

// Covers the refusals of Start, their precedence, and the moves between open, paused and stopped
// admission.
TEST_F(ManagerTest, StartChecks) {
  auto runner = std::make_shared<ScriptedRunner>();
  Manager& m = Make(runner);
  base::Context bg = base::Context::Background();
  struct Case {
    const char* name;
    const base::Context* ctx;
    std::string id;
    Params params;
    std::string want;
  };
  Params other_key = Chat();
  other_key.backend = "local_cli";
  const std::vector<Case> cases = {
      {"no context", nullptr, "a", Chat(), "run: admission context is required"},
      {"no id", &bg, "", Chat(), "run: id is required"},
      {"payload not JSON", &bg, "a", Chat("S", "{"), "run: params payload is not valid JSON"},
      {"no runner", &bg, "a", other_key, "run: no runner for kind \"chat\" backend \"local_cli\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reusing the id "a" is fine because a refused Start leaves no ledger row behind.
    EXPECT_EQ(m.Start(c.ctx, c.id, c.params).status().message(), c.want);
  }
  auto release = m.Quiesce(bg);
  ASSERT_TRUE(release.ok());
  // The input checks come before the pause.
  EXPECT_EQ(m.Start(&bg, "a", Chat("S", "{")).status().message(), "run: params payload is not valid JSON");
  EXPECT_TRUE(m.Start(&bg, "a", Chat()).status().Is(kErrAdmissionPaused));
  // A pause has one holder: a second Quiesce is refused instead of nesting.
  EXPECT_TRUE(m.Quiesce(bg).status().Is(kErrAdmissionPaused));
  (*release)();
  (*release)();
  // The release was called twice above; the second call does nothing. The id "a" is still new to
  // the ledger after all the refusals, so this run really starts.
  EXPECT_TRUE(m.Start(&bg, "a", Chat()).ok());
  WaitClosed();
  // This release is kept unused across the Shutdown below, to be called once the Manager is
  // stopped.
  auto unreleased = m.Quiesce(bg);
  ASSERT_TRUE(unreleased.ok());
  ASSERT_TRUE(m.Shutdown(bg).ok());
  EXPECT_TRUE(m.Start(&bg, "b", Chat()).status().Is(kErrManagerStopped));
  EXPECT_TRUE(m.Quiesce(bg).status().Is(kErrManagerStopped));
  // A release never reopens a stopped manager.
  (*unreleased)();
  EXPECT_TRUE(m.Start(&bg, "b", Chat()).status().Is(kErrManagerStopped));
  EXPECT_EQ(runner->calls.load(), 1);
  auto no_runs = db::RunLedger(*db_).ListRuns(db::RunFilter{});
  ASSERT_TRUE(no_runs.ok());
  // Of all the attempts above only the one after the first release was admitted, hence one row and
  // one runner call.
  EXPECT_EQ(no_runs->runs.size(), 1u);
}

// One run is held open by the waiting runner while other admissions are tried against its id and
// its session.
TEST_F(ManagerTest, ReplaysConflictsAndBusySessions) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->wait = true;
  Manager& m = Make(runner);
  StartResult first = Start("r1");
  EXPECT_TRUE(first.created);
  // The returned row is the one from admission, so it says "pending" even if the task has already
  // moved the run on.
  EXPECT_EQ(first.run.status, "pending");
  EXPECT_EQ(first.run.params_json, R"({"message":"hi"})");
  EXPECT_EQ(first.run.title, std::nullopt);
  runner->started.Wait(base::Context::Background());

  // Same id, same input (written differently): the stored, running run.
  StartResult replay = Start("r1", Chat("S", R"({ "message" : "h\u0069" })"));
  EXPECT_FALSE(replay.created);
  EXPECT_EQ(replay.run.status, "running");

  base::Context bg = base::Context::Background();
  Params retitled = Chat();
  retitled.title = "other";
  // The title is part of the compared input, so changing it alone turns the replay into a
  // conflict.
  EXPECT_TRUE(m.Start(&bg, "r1", retitled).status().Is(db::kErrRunIdempotencyConflict));
  EXPECT_TRUE(m.Start(&bg, "r2", Chat()).status().Is(db::kErrAgentSessionActiveRun));
  // An already ended admission context. The new id and session "T" rule out a conflict or a busy
  // session as the cause of the refusal.
  auto [done, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_TRUE(m.Start(&done, "r3", Chat("T")).status().Is(base::kErrCanceled));
  runner->latch.Open();
  WaitClosed();
  EXPECT_EQ(runner->calls.load(), 1);
  // Only the busy session counts as a failed insert.
  int inserts = 0;
  for (const std::string& line : recorder_.Lines()) {
    if (line == "app_run_persistence_failed{category=insert}") ++inserts;
  }
  EXPECT_EQ(inserts, 1);
  // Replay after the end: the finished run, no new task.
  StartResult later = Start("r1");
  EXPECT_FALSE(later.created);
  EXPECT_EQ(later.run.status, "completed");
  EXPECT_EQ(runner->calls.load(), 1);
}

// If the start cannot be recorded the run fails without reaching the runner, and started_at stays
// empty.
TEST_F(ManagerTest, MarkStartedFailureNeverCallsTheRunner) {
  auto runner = std::make_shared<ScriptedRunner>();
  store_->fail_mark_started = true;
  Make(runner);
  Start("r");
  WaitClosed();
  EXPECT_EQ(runner->calls.load(), 0);
  db::Run run = Stored("r");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "recording run start: injected start failure");
  EXPECT_EQ(run.started_at, std::nullopt);
  const std::vector<std::string> lines = recorder_.Lines();
  // Three lines: the reconciliation at construction, the failed write and the finish. There is no
  // app_run_started, since the run never started.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "app_run_persistence_failed{category=mark_started}");
  // The real clock is in use, so the line is checked in two pieces around the unpredictable
  // duration.
  EXPECT_EQ(lines[2].rfind("app_run_finished{archive_enqueued=false,backend=cloud,duration_ms=int:", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find(",error_category=runner_failure,kind=chat,status=failed}"), std::string::npos)
      << lines[2];
  EXPECT_EQ(Logged().front(), "run r: mark started: injected start failure");
}

TEST_F(ManagerTest, TransientCompletionFailuresAreRetried) {
  auto runner = std::make_shared<ScriptedRunner>();
  // Holding the runner keeps the run active until the subscription exists; a closed run would
  // answer kNotActive.
  runner->wait = true;
  runner->events = {{"delta", R"({"text":"hi"})"}};
  runner->result.json = "{}";
  // Three failures and then success, so the fourth write is the one that lands and the delay is
  // asked for attempts 1, 2 and 3.
  store_->complete_failures = 3;
  Manager& m = Make(runner);
  Start("r");
  Subscription sub = m.Subscribe("r", 0);
  ASSERT_EQ(sub.status, SubscribeStatus::kSubscribed);
  runner->latch.Open();
  auto events = Follow(sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "delta");
  // The finish event comes once, after the write has succeeded; the failed attempts are not
  // visible to the subscriber.
  EXPECT_EQ(events[1].first, "run.finish");
  EXPECT_EQ(events[1].second, R"({"runId":"r","status":"completed","error":""})");
  WaitClosed();
  EXPECT_EQ(retry_attempts_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(store_->complete_calls.load(), 4);
  EXPECT_EQ(Stored("r").status, "completed");
  const std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2], "run r: persist terminal state (attempt 3): database is locked");
  EXPECT_EQ(m.Subscribe("r", 0).status, SubscribeStatus::kNotActive);
}

// The delay is 100 ms times 2^(attempt - 1). Attempt 6 gives 3200; attempt 7 would give 6400 and
// is capped at 5000. Attempt 40 checks that a large exponent cannot overflow past the cap.
TEST_F(ManagerTest, DefaultRetryDelay) {
  struct Case {
    int attempt;
    int64_t ms;
  };
  for (const Case& c : std::vector<Case>{{-1, 100},
                                         {0, 100},
                                         {1, 100},
                                         {2, 200},
                                         {3, 400},
                                         {4, 800},
                                         {5, 1600},
                                         {6, 3200},
                                         {7, 5000},
                                         {40, 5000}}) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(DefaultRetryDelay(c.attempt).count(), c.ms);
  }
}

// A conflict or a missing row will not improve with time, so the write is given up and subscribers
// get run.persistence_error in place of run.finish.
TEST_F(ManagerTest, FinalCompletionErrorsAreNotRetried) {
  struct Case {
    const base::Status* error;
    std::string category;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{&db::kErrRunCompletionConflict, "completion_conflict"},
                                         {&db::kErrRunNotFound, "not_found"}}) {
    SCOPED_TRACE(c.category);
    auto runner = std::make_shared<ScriptedRunner>();
    runner->wait = true;
    // Only one failure is armed: a retry would succeed, so a single call proves that none was
    // made.
    store_->complete_failures = 1;
    // Wrapped, so the Manager has to recognize the error through its chain and not by comparing
    // messages.
    store_->complete_error = base::Status::Wrap(*c.error, "wrapped");
    // The store is shared by both cases, so the count starts again for each.
    store_->complete_calls = 0;
    Manager& m = Make(runner);
    const std::string id = "r" + std::to_string(++n);
    Start(id, Chat(id));
    Subscription sub = m.Subscribe(id, 0);
    runner->latch.Open();
    auto events = Follow(sub);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "run.persistence_error");
    EXPECT_EQ(events[0].second,
              R"({"runId":")" + id + R"(","error":"wrapped: )" + c.error->message() + "\"}");
    WaitClosed();
    EXPECT_EQ(store_->complete_calls.load(), 1);
    EXPECT_EQ(recorder_.Lines().back(), "app_run_persistence_failed{category=" + c.category + "}");
  }
}

TEST_F(ManagerTest, BaseContextEndingDuringRetriesEndsTheStreamWithoutFinish) {
  auto runner = std::make_shared<ScriptedRunner>();
  // A negative count makes the writes fail without end; only the base context can stop the
  // retries.
  store_->complete_failures = -1;
  ManagerOptions opts;
  std::atomic<int> attempts{0};
  opts.retry_delay = [&](int) {
    // Ends the base context while the third delay is being chosen. The wait that follows is cut
    // short and no fourth attempt is made, so the count stays at 3.
    if (++attempts == 3) base_.cancel();
    return std::chrono::milliseconds(1);
  };
  runner->wait = true;
  Manager& m = Make(runner, std::move(opts));
  Start("r");
  Subscription sub = m.Subscribe("r", 0);
  runner->latch.Open();
  EXPECT_TRUE(Follow(sub).empty());
  WaitClosed();
  EXPECT_EQ(attempts.load(), 3);
  // No terminal state was written, so the row is left as it was while running, ready for the next
  // start's reconciliation.
  EXPECT_EQ(Stored("r").status, "running");
}

TEST_F(ManagerTest, QuiesceWaitsAndGivesUpWithItsContext) {
  ManagerOptions opts;
  opts.retry_delay = [](int) { return std::chrono::milliseconds(2); };
  Manager& m = Make(std::make_shared<ScriptedRunner>(), std::move(opts));
  // Nothing active: at once.
  auto release = m.Quiesce(base::Context::Background());
  ASSERT_TRUE(release.ok());
  (*release)();

  // A run whose terminal write keeps failing keeps Quiesce waiting.
  store_->complete_failures = -1;
  Start("r");
  // Its status is decided (completed) once the first write was tried.
  for (int i = 0; i < 2000 && store_->complete_calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // From here on the outcome is settled as completed; the interruption by Quiesce below can no
  // longer change it, as the final check of the row shows.
  ASSERT_GT(store_->complete_calls.load(), 0);
  // Bounds the wait, since the run cannot close while its writes fail.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto waited = m.Quiesce(ctx);
  EXPECT_TRUE(waited.status().Is(base::kErrDeadlineExceeded));
  // Admission is open again.
  base::Context bg = base::Context::Background();
  // Session "T" is needed because "r" is still active and holds session "S".
  auto second = m.Start(&bg, "r2", Chat("T"));
  EXPECT_TRUE(second.ok()) << second.status().message();
  // Lets the next attempt of each pending write succeed, which frees both runs to close.
  store_->complete_failures = 0;
  WaitClosed();
  EXPECT_EQ(Stored("r").status, "completed");
  EXPECT_TRUE(m.Shutdown(bg).ok());
}

TEST_F(ManagerTest, AbortAndWait) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->wait = true;
  Manager& m = Make(runner);
  m.Abort("unknown");
  // Nothing to wait for counts as success, so callers need not check first whether the run is
  // active.
  EXPECT_TRUE(m.AbortAndWait(base::Context::Background(), "unknown").ok());
  Start("r");
  runner->started.Wait(base::Context::Background());
  // The latch is never opened: the runner ends through its cancelled context, and the row is final
  // when the call returns.
  EXPECT_TRUE(m.AbortAndWait(base::Context::Background(), "r").ok());
  EXPECT_EQ(Stored("r").status, "aborted");
  // An abort is a requested end, so no error text goes with it.
  EXPECT_EQ(Stored("r").error, std::nullopt);
  EXPECT_EQ(m.Subscribe("unknown", 0).status, SubscribeStatus::kNotActive);
}

TEST_F(ManagerTest, Register) {
  Manager& m = Make();
  auto first = std::make_shared<ScriptedRunner>();
  EXPECT_EQ(m.Register({"", "cloud"}, first).message(), "run: runner kind and backend are required");
  EXPECT_EQ(m.Register({"chat", ""}, first).message(), "run: runner kind and backend are required");
  EXPECT_EQ(m.Register(kChat, nullptr).message(), "run: runner is required");
  // The refused registrations above must leave no entry behind.
  EXPECT_FALSE(m.Supports(kChat));
  EXPECT_TRUE(m.Register(kChat, first).ok());
  auto second = std::make_shared<ScriptedRunner>();
  // A duplicate key is refused and the first runner stays in place, which the call counts below
  // confirm.
  EXPECT_EQ(m.Register(kChat, second).message(),
            "run: runner already registered for kind \"chat\" backend \"cloud\"");
  EXPECT_TRUE(m.Supports(kChat));
  Start("r");
  WaitClosed();
  EXPECT_EQ(first->calls.load(), 1);
  EXPECT_EQ(second->calls.load(), 0);
}

TEST_F(ManagerTest, TelemetryNamesAndKeys) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->result.archive = ArchiveRequest{.session_id = "S", .user_text = "u", .assistant_text = "a"};
  ManagerOptions opts;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Counts clock readings: the first returns t0 and later ones t0 + 1234 ms, so the duration is
  // exact as long as the run's start is the first reading.
  std::atomic<int> ticks{0};
  // The run's start, then its end 1234 ms later.
  opts.now = [&] { return t0 + std::chrono::milliseconds(ticks++ == 0 ? 0 : 1234); };
  Make(runner, std::move(opts));
  Start("r");
  WaitClosed();
  // Compares whole lines, so an extra or missing key fails the test; a completed run carries no
  // error_category.
  EXPECT_EQ(recorder_.Lines(),
            (std::vector<std::string>{
                "app_restart_reconciled{count=int:0,outcome=success}",
                "app_run_started{backend=cloud,kind=chat}",
                "app_run_finished{archive_enqueued=true,backend=cloud,duration_ms=int:1234,"
                "kind=chat,status=completed}",
            }));
}

// The state a crash leaves: one run still running, one finished with an
// archive whose delivery is pending. A new handle and Manager over the file
// interrupt the first and leave the second and its outbox row alone.
TEST_F(ManagerTest, RestartAfterACrash) {
  db::Run running;
  running.id = "left-running";
  running.kind = "chat";
  running.backend = "cloud";
  running.status = "pending";
  running.request_fingerprint = "fp";
  // Rows are written straight to the ledger because a Manager would finish its runs on destruction
  // and could not leave one running.
  ASSERT_TRUE(db::RunLedger(*db_).AdmitRun(base::Context::Background(), running).ok());
  ASSERT_TRUE(db::RunLedger(*db_).MarkRunStarted("left-running").ok());
  // The local struct still says "pending", as MarkRunStarted received only the id, so the copy can
  // be admitted like a new run.
  db::Run finished = running;
  finished.id = "finished";
  ASSERT_TRUE(db::RunLedger(*db_).AdmitRun(base::Context::Background(), finished).ok());
  // The values are status, result, error and archive payload; the empty error reads back as no
  // error at all.
  ASSERT_TRUE(db::RunLedger(*db_)
                  .CompleteRun("finished", {"completed", R"({"answer":1})", "", R"({"session_id":"S"})"})
                  .ok());
  store_.reset();
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();

  // First without reconciling (another live process may own the runs).
  for (bool reconcile : {false, true}) {
    // The order of the two passes matters: reconciling first would leave no running row for the
    // other pass to find untouched.
    SCOPED_TRACE(reconcile);
    auto reopened = db::DB::Open(path_);
    ASSERT_TRUE(reopened.ok()) << reopened.status().message();
    db_ = std::move(reopened).value();
    store_ = std::make_unique<FaultStore>(db_.get());
    ManagerOptions opts;
    opts.reconcile_stale_runs = reconcile;
    Make(nullptr, std::move(opts));
    db::Run left = Stored("left-running");
    db::Run done = Stored("finished");
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.result_json, R"({"answer":1})");
    EXPECT_EQ(done.error, std::nullopt);
    auto archive = db::RunLedger(*db_).GetRunArchive("finished");
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive->status, "pending");
    EXPECT_EQ(archive->payload_json, R"({"session_id":"S"})");
    if (!reconcile) {
      EXPECT_EQ(left.status, "running");
      EXPECT_TRUE(recorder_.Lines().empty());
      // Same order as TearDown, so the next pass can reopen the file; the last pass leaves this to
      // TearDown itself.
      manager_.reset();
      store_.reset();
      ASSERT_TRUE(db_->Close().ok());
      continue;
    }
    EXPECT_EQ(left.status, "interrupted");
    EXPECT_EQ(left.error, "run interrupted by process restart");
    EXPECT_TRUE(left.completed_at.has_value());
    EXPECT_EQ(recorder_.Lines(),
              std::vector<std::string>{"app_restart_reconciled{count=int:1,outcome=success}"});
    EXPECT_EQ(Logged(), std::vector<std::string>{"run: marked 1 stale run(s) interrupted"});
  }
}

TEST_F(ManagerTest, DestroyingTheManagerJoinsItsRuns) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->wait = true;
  Make(runner);
  Start("r");
  runner->started.Wait(base::Context::Background());
  // The latch stays shut, so the destructor has to interrupt the runner to be able to join it. The
  // row is read right afterwards without WaitClosed, because the join already guarantees the final
  // write was done.
  manager_.reset();
  db::Run run = Stored("r");
  EXPECT_EQ(run.status, "interrupted");
  EXPECT_EQ(run.error, "run interrupted by server shutdown");
}

}  // namespace
}  // namespace tarnwick::runs
