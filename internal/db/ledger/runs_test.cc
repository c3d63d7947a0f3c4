/*
 * Drives RunLedger against the fixture's database and checks both what its calls return and what
 * they leave in the tables. The usual path admits a run, marks it started and completes it, then
 * reads it back through GetRun, GetRunArchive or plain SQL on a side connection. Most checks build
 * a fresh RunLedger over the same database, so what carries over from call to call is the stored
 * rows. The tables of steps depend on their order, because a row left by one step decides the
 * outcome of later ones. The last part checks the exact JSON text of runs and archives without a
 * database.
 */
#include "internal/db/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sql/context_mutex.h"

namespace tarnwick::db {
namespace {

using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

// Builds a run that passes admission as it stands. The defaults matter to the callers: two
// candidates with the same id and defaults are a replay, while two ids with the default kind and
// session compete for the same session.
db::Run Candidate(std::string id, std::string kind = "chat", std::optional<std::string> session = "S",
                  std::optional<std::string> fingerprint = "fp-1") {
  db::Run r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.backend = "cloud";
  r.status = "pending";
  r.agent_session_ref = std::move(session);
  r.request_fingerprint = std::move(fingerprint);
  r.params_json = R"({"message":"hi"})";
  return r;
}

// The helpers take a new ledger for each call and keep nothing between calls. Count and the raw
// SQL go through Side(), so they look at the tables without using the ledger under test.
class RunLedgerTest : public testing::DBTest {
 protected:
  // An ASSERT in a void helper returns from the helper only. After a failure here the calling test
  // still runs on, so later failures may merely follow from this one.
  void Admit(const db::Run& r) {
    auto got = RunLedger(*db_).AdmitRun(base::Context::Background(), r);
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_TRUE(got->created);
  }
  void Complete(std::string_view id, const RunCompletion& c) {
    base::Status st = RunLedger(*db_).CompleteRun(id, c);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A table name cannot be a bound parameter, so it is formatted into the SQL text. Pass only
  // fixed names.
  int64_t Count(std::string_view table) {
    sql::Conn side = Side();
    return QueryInt(side, fmt::format("SELECT COUNT(*) FROM {}", table));
  }
};

// Steps run in order on one index; each step's outcome depends on the ones
// before it.
TEST_F(RunLedgerTest, AdmissionTable) {
  // When want_err is set, want_created and want_status are not looked at, because a refused
  // admission has no run to compare.
  struct Step {
    const char* name;
    db::Run candidate;
    const base::Status* want_err;  // nullptr: success
    bool want_created;
    const char* want_status;       // of the returned run
    // Moves stored rows into a state that admission alone would not produce, such as a run that
    // has already failed.
    const char* before = nullptr;  // SQL run on the file first
  };
  // The session rule is traced with r1 on chat and S. While r1 is pending or running, r2 is
  // refused, but r3 passes because its kind differs and r4 because its session differs. Once r1
  // has failed, r7 may take the same kind and session. The id is matched separately: r1 with fp-1
  // is a replay even after it ended, and r1 with any other fingerprint conflicts.
  const std::vector<Step> steps = {
      {"new", Candidate("r1"), nullptr, true, "pending"},
      {"replay", Candidate("r1"), nullptr, false, "pending"},
      {"different fingerprint", Candidate("r1", "chat", "S", "fp-2"), &kErrRunIdempotencyConflict, false, ""},
      {"fingerprint differing only in case", Candidate("r1", "chat", "S", "FP-1"),
       &kErrRunIdempotencyConflict, false, ""},
      {"busy session", Candidate("r2", "chat", "S", "fp-2"), &kErrAgentSessionActiveRun, false, ""},
      {"busy session while running", Candidate("r2", "chat", "S", "fp-2"), &kErrAgentSessionActiveRun, false,
       "", "UPDATE runs SET status = 'running' WHERE id = 'r1'"},
      {"other kind on the same session", Candidate("r3", "insight", "S", "fp-3"), nullptr, true, "pending"},
      {"other session", Candidate("r4", "chat", "S2", "fp-4"), nullptr, true, "pending"},
      {"no session is never busy", Candidate("r5", "chat", std::nullopt, "fp-5"), nullptr, true, "pending"},
      {"empty session is never busy", Candidate("r6", "chat", "", "fp-6"), nullptr, true, "pending"},
      {"after the first run ended", Candidate("r7", "chat", "S", "fp-7"), nullptr, true, "pending",
       "UPDATE runs SET status = 'failed', completed_at = 'x' WHERE id = 'r1'"},
      {"replay after finish returns the finished run", Candidate("r1"), nullptr, false, "failed"},
      {"finished run with another fingerprint", Candidate("r1", "chat", "S", "fp-9"),
       &kErrRunIdempotencyConflict, false, ""},
      {"stored NULL fingerprint conflicts", Candidate("r-null", "chat", "T", "fp-1"),
       &kErrRunIdempotencyConflict, false, "",
       "INSERT INTO runs (id, kind, backend, status) VALUES ('r-null', 'chat', 'cloud', 'completed')"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before != nullptr) {
      // The side connection goes out of scope before AdmitRun is called, so it is not held open
      // across the admission.
      sql::Conn side = Side();
      Exec(side, s.before);
    }
    auto got = RunLedger(*db_).AdmitRun(base::Context::Background(), s.candidate);
    if (s.want_err != nullptr) {
      // The message reads from got only when the assertion fails, which is when got does hold a
      // value.
      ASSERT_FALSE(got.ok()) << "created " << got->created << " fingerprint "
                             << got->run.request_fingerprint.value_or("(null)");
      EXPECT_TRUE(got.status().Is(*s.want_err)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->created, s.want_created);
    EXPECT_EQ(got->run.id, s.candidate.id);
    EXPECT_EQ(got->run.status, s.want_status);
    if (s.want_created) {
      // A new run comes back exactly as given: nothing is read back.
      EXPECT_EQ(got->run, s.candidate);
    } else {
      // Candidate leaves created_at empty, so a filled one shows that a replay returns the stored
      // row and not the argument.
      EXPECT_FALSE(got->run.created_at.empty());
    }
  }
  // The rows are r1, r3, r4, r5, r6 and r7 from admissions, plus r-null from raw SQL. r2 was
  // refused both times and must not appear.
  EXPECT_EQ(Count("runs"), 7);
}

// Each case spoils one field of an otherwise valid candidate, so the expected message can come
// from that field alone.
TEST_F(RunLedgerTest, InvalidCandidatesWriteNothing) {
  struct Case {
    const char* name;
    db::Run run;
    std::string want;
  };
  db::Run no_id = Candidate("");
  db::Run no_backend = Candidate("a");
  no_backend.backend = "";
  db::Run queued = Candidate("a");
  queued.status = "queued";
  // A set but empty string differs from an unset optional: it is checked as JSON and fails.
  db::Run empty_params = Candidate("a");
  empty_params.params_json = "";
  db::Run bad_params = Candidate("a");
  bad_params.params_json = "{\"a\":";
  // The text starts with a valid value, but params_json must hold exactly one, so the trailing 2
  // makes it invalid.
  db::Run two_values = Candidate("a");
  two_values.params_json = "1 2";
  const std::vector<Case> cases = {
      {"no id", no_id, "insert run: id, kind, and backend are required"},
      {"no backend", no_backend, "insert run: id, kind, and backend are required"},
      {"queued", queued, "insert run: invalid status \"queued\""},
      {"present empty params", empty_params, "insert run: params_json is not valid JSON"},
      {"truncated params", bad_params, "insert run: params_json is not valid JSON"},
      {"two values", two_values, "insert run: params_json is not valid JSON"},
      {"no fingerprint", Candidate("a", "chat", "S", std::nullopt),
       "admit run: request fingerprint is required"},
      {"empty fingerprint", Candidate("a", "chat", "S", ""), "admit run: request fingerprint is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunLedger(*db_).AdmitRun(base::Context::Background(), c.run);
    ASSERT_FALSE(got.ok());
    // The whole message is compared, prefix included. Field checks report as "insert run", while
    // the fingerprint, which only admission requires, reports as "admit run".
    EXPECT_EQ(got.status().message(), c.want);
  }
  EXPECT_EQ(Count("runs"), 0);
  // White space around one value is valid, and a terminal status may be
  // inserted directly.
  db::Run spaced = Candidate("b");
  spaced.params_json = "  [1, 2]\n";
  spaced.status = "completed";
  EXPECT_TRUE(RunLedger(*db_).InsertRun(spaced).ok());
  // InsertRun has no replay: a second insert of the same run is an error. The added prefix must
  // not hide the cause, since IsUniqueViolation still has to recognise it.
  base::Status again = RunLedger(*db_).InsertRun(spaced);
  EXPECT_NE(again.message().find("insert run: "), std::string::npos) << again.message();
  EXPECT_TRUE(sql::IsUniqueViolation(again)) << again.message();
}

TEST_F(RunLedgerTest, CompleteRunTable) {
  Admit(Candidate("r1"));
  ASSERT_TRUE(RunLedger(*db_).MarkRunStarted("r1").ok());
  // The fields are status, result, error and archive, in that order. An empty string stands for no
  // value.
  const RunCompletion first{"completed", R"({"answer":42})", "", R"({"session_id":"S","user_text":"u"})"};
  // want_text is checked before want_err. The validation steps leave want_err null and yet expect
  // a failure, so their text has to win.
  struct Step {
    const char* name;
    std::string id;
    RunCompletion completion;
    const base::Status* want_err;  // nullptr: success (unless want_text)
    std::string want_text = {};
  };
  // Each variant changes one field of the first completion, so a conflict shows that this very
  // field takes part in the comparison.
  RunCompletion other_status = first;
  other_status.status = "failed";
  RunCompletion other_result = first;
  other_result.result_json = R"({"answer":43})";
  RunCompletion other_error = first;
  other_error.error = "boom";
  RunCompletion no_archive = first;
  no_archive.archive_json = "";
  RunCompletion other_archive = first;
  other_archive.archive_json = R"({"session_id":"S","user_text":"v"})";
  // One space after the first colon is the only difference. It must conflict, because a repeat is
  // recognised by the bytes of the archive and not by its JSON meaning.
  RunCompletion spaced_archive = first;
  spaced_archive.archive_json = R"({"session_id": "S","user_text":"u"})";
  // The invalid completions come before the first valid one. Had any of them ended the run, the
  // step named "first" would meet a finished run with other values and conflict.
  const std::vector<Step> steps = {
      {"invalid terminal status",
       "r1",
       {"running", "", "", ""},
       nullptr,
       "complete run: invalid terminal status \"running\""},
      {"empty status", "r1", {"", "", "", ""}, nullptr, "complete run: invalid terminal status \"\""},
      {"result not JSON",
       "r1",
       {"completed", "{", "", ""},
       nullptr,
       "complete run: result_json is not valid JSON"},
      {"archive not JSON",
       "r1",
       {"completed", "", "", "nope"},
       nullptr,
       "complete run: archive_json is not valid JSON"},
      {"first", "r1", first, nullptr},
      {"identical repeat", "r1", first, nullptr},
      {"other status", "r1", other_status, &kErrRunCompletionConflict},
      {"other result", "r1", other_result, &kErrRunCompletionConflict},
      {"other error", "r1", other_error, &kErrRunCompletionConflict},
      {"archive absent where the first had one", "r1", no_archive, &kErrRunCompletionConflict},
      {"other archive", "r1", other_archive, &kErrRunCompletionConflict},
      {"archive equal as JSON but not as bytes", "r1", spaced_archive, &kErrRunCompletionConflict},
      {"unknown id", "nope", first, &kErrRunNotFound},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    base::Status st = RunLedger(*db_).CompleteRun(s.id, s.completion);
    if (!s.want_text.empty()) {
      EXPECT_EQ(st.message(), s.want_text);
    } else if (s.want_err != nullptr) {
      EXPECT_TRUE(st.Is(*s.want_err)) << st.message();
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
  }
  // The refused completions must have changed nothing, so the row still holds the values of the
  // first one. Its empty error reads back as absent.
  auto run = RunLedger(*db_).GetRun("r1");
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->status, "completed");
  EXPECT_EQ(run->result_json, R"({"answer":42})");
  EXPECT_EQ(run->error, std::nullopt);
  EXPECT_TRUE(run->started_at.has_value());
  EXPECT_TRUE(run->completed_at.has_value());
  auto archive = RunLedger(*db_).GetRunArchive("r1");
  ASSERT_TRUE(archive.ok()) << archive.status().message();
  EXPECT_EQ(archive->payload_json, first.archive_json);
  EXPECT_EQ(archive->status, "pending");
  EXPECT_EQ(archive->attempts, 0);
  // The identical repeat succeeds without adding a second outbox row.
  EXPECT_EQ(Count("run_archives"), 1);
}

TEST_F(RunLedgerTest, CompletionWithoutArchiveAndAfterReconcile) {
  Admit(Candidate("plain", "chat", "A", "f"));
  Complete("plain", {"failed", "", "", ""});
  sql::Conn side = Side();
  // Empty result and error are stored as NULL; no outbox row.
  EXPECT_EQ(
      QueryInt(side,
               "SELECT COUNT(*) FROM runs WHERE id = 'plain' AND result_json IS NULL AND error IS NULL"),
      1);
  EXPECT_EQ(Count("run_archives"), 0);
  // The row holds NULL where this completion has empty strings. The two count as equal, otherwise
  // a plain repeat would conflict.
  EXPECT_TRUE(RunLedger(*db_).CompleteRun("plain", {"failed", "", "", ""}).ok());
  // An archive offered late is refused too: the first completion had none, and a repeat may not
  // add one.
  EXPECT_TRUE(
      RunLedger(*db_).CompleteRun("plain", {"failed", "", "", R"({"a":1})"}).Is(kErrRunCompletionConflict));

  Admit(Candidate("stale", "chat", "B", "f"));
  auto n = RunLedger(*db_).ReconcileStaleRuns();
  ASSERT_TRUE(n.ok());
  // Only the stale run is counted, since the plain one had already failed.
  EXPECT_EQ(*n, 1);
  // Reconciling ends a run just as a completion does. A later CompleteRun must match the stored
  // status and error, so the right status with another error conflicts, and only the restart text
  // passes as a repeat.
  EXPECT_TRUE(
      RunLedger(*db_).CompleteRun("stale", {"interrupted", "", "other", ""}).Is(kErrRunCompletionConflict));
  EXPECT_TRUE(RunLedger(*db_)
                  .CompleteRun("stale", {"interrupted", "", std::string(kRunInterruptedByRestart), ""})
                  .ok());
  EXPECT_TRUE(RunLedger(*db_).CompleteRun("stale", {"completed", "", "", ""}).Is(kErrRunCompletionConflict));
}

// The status change and the outbox row must land together or not at all. Otherwise a run could be
// finished with its archive lost, and a retry would find it already ended.
TEST_F(RunLedgerTest, FailedOutboxInsertLeavesRunActive) {
  Admit(Candidate("r", "chat", "S", "f"));
  ASSERT_TRUE(RunLedger(*db_).MarkRunStarted("r").ok());
  {
    // An outbox row already there makes the insert of the new one fail.
    sql::Conn side = Side();
    Exec(side, "INSERT INTO run_archives (run_id, payload_json) VALUES ('r', '{}')");
  }
  base::Status st = RunLedger(*db_).CompleteRun("r", {"completed", "{}", "", R"({"x":1})"});
  // Finding the prefix at position 0 is a starts-with test. The rest of the message comes from the
  // database and is left open.
  EXPECT_EQ(st.message().rfind("complete run archive: ", 0), 0u) << st.message();
  auto run = RunLedger(*db_).GetRun("r");
  ASSERT_TRUE(run.ok());
  // The run is still running with no completion time, so the status update was undone along with
  // the failed insert.
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->completed_at, std::nullopt);
  {
    // With the blocking row gone, the same completion goes through, which shows that the failed
    // attempt left nothing behind to conflict with.
    sql::Conn side = Side();
    Exec(side, "DELETE FROM run_archives WHERE run_id = 'r'");
  }
  Complete("r", {"completed", "{}", "", R"({"x":1})"});
}

TEST_F(RunLedgerTest, AnnotationsAndReads) {
  Admit(Candidate("r"));
  // Titles and session references keep an empty string as it is, unlike the result and error of a
  // completion, which become NULL. The reads below tell empty from absent.
  ASSERT_TRUE(RunLedger(*db_).SetRunTitle("r", "").ok());
  ASSERT_TRUE(RunLedger(*db_).SetRunAgentSessionRef("r", "").ok());
  auto run = RunLedger(*db_).GetRun("r");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->title, std::optional<std::string>(""));
  EXPECT_EQ(run->agent_session_ref, std::optional<std::string>(""));
  EXPECT_EQ(run->skill_slug, std::nullopt);
  // The fixed millisecond form of the database's clock.
  EXPECT_EQ(run->created_at.size(), 24u) << run->created_at;
  EXPECT_EQ(run->created_at.back(), 'Z');
  EXPECT_EQ(run->created_at[19], '.');

  // An empty id gets no special error: it is simply an id that no row has.
  for (std::string_view id : {"", "missing"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(RunLedger(*db_).GetRun(id).status().Is(kErrRunNotFound));
    EXPECT_TRUE(RunLedger(*db_).MarkRunStarted(id).Is(kErrRunNotFound));
    EXPECT_TRUE(RunLedger(*db_).SetRunTitle(id, "t").Is(kErrRunNotFound));
    EXPECT_TRUE(RunLedger(*db_).SetRunAgentSessionRef(id, "s").Is(kErrRunNotFound));
  }
  // MarkRunStarted moves any status, terminal ones included.
  Complete("r", {"aborted", "", "", ""});
  ASSERT_TRUE(RunLedger(*db_).MarkRunStarted("r").ok());
  EXPECT_EQ(RunLedger(*db_).GetRun("r")->status, "running");
  // The stored run does have a fingerprint, fp-1, but it must not show up in the JSON under any
  // key that contains this word.
  EXPECT_EQ(RunJSON(*RunLedger(*db_).GetRun("r")).find("fingerprint"), std::string::npos);
}

TEST_F(RunLedgerTest, ReconcileStaleRuns) {
  auto none = RunLedger(*db_).ReconcileStaleRuns();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  sql::Conn side = Side();
  // Raw SQL sets up mixtures of status, error and start time directly, including a running row
  // that already has an error or a partial result.
  Exec(side,
       "INSERT INTO runs (id, kind, backend, status, error, started_at, result_json) VALUES "
       "('pending', 'chat', 'cloud', 'pending', NULL, NULL, NULL), "
       "('running', 'chat', 'cloud', 'running', NULL, '2026-01-01T00:00:00.000Z', '{\"partial\":1}'), "
       "('erred', 'chat', 'cloud', 'running', 'upstream said no', NULL, NULL), "
       "('done', 'chat', 'cloud', 'completed', NULL, NULL, NULL)");
  auto n = RunLedger(*db_).ReconcileStaleRuns();
  ASSERT_TRUE(n.ok()) << n.status().message();
  // Counts pending, running and erred. The completed row is not touched.
  EXPECT_EQ(*n, 3);
  struct Want {
    const char* id;
    const char* status;
    std::optional<std::string> error;
    bool completed;
  };
  // The restart text fills in only a missing error, so erred keeps its own. The done row was
  // inserted without a completion time and must stay that way. The text is spelled out here, so
  // changing the constant fails this test.
  for (const Want& w :
       std::vector<Want>{{"pending", "interrupted", "run interrupted by process restart", true},
                         {"running", "interrupted", "run interrupted by process restart", true},
                         {"erred", "interrupted", "upstream said no", true},
                         {"done", "completed", std::nullopt, false}}) {
    SCOPED_TRACE(w.id);
    auto run = RunLedger(*db_).GetRun(w.id);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->status, w.status);
    EXPECT_EQ(run->error, w.error);
    EXPECT_EQ(run->completed_at.has_value(), w.completed);
  }
  auto running = RunLedger(*db_).GetRun("running");
  // Reconciling changes how the run ended and keeps what it had recorded: the start time and the
  // partial result survive.
  EXPECT_EQ(running->started_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(running->result_json, "{\"partial\":1}");
  EXPECT_EQ(Count("run_archives"), 0);
  // The second pass finds nothing, because interrupted is itself a final status.
  EXPECT_EQ(*RunLedger(*db_).ReconcileStaleRuns(), 0);
}

TEST_F(RunLedgerTest, AdmitGivesUpWhenItsContextEndsWhileTheTokenIsHeld) {
  // The token is held by this same thread, so an AdmitRun that ignored its context would wait
  // forever.
  db_->WriteToken().Lock();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto got = RunLedger(*db_).AdmitRun(ctx, Candidate("r"));
  auto waited = std::chrono::steady_clock::now() - start;
  // Unlocked before the first ASSERT, which would otherwise leave the test with the token still
  // held.
  db_->WriteToken().Unlock();
  ASSERT_FALSE(got.ok());
  // The context's own error, unwrapped.
  EXPECT_TRUE(got.status().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(got.status().message(), "context deadline exceeded");
  // Far below the time another write could hold the token.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(Count("runs"), 0);

  // Here the token is free and the context has ended before the call. Admission must still refuse,
  // and with the cancel error this time, not the deadline one.
  auto [done_ctx, done_cancel] = base::WithCancel(base::Context::Background());
  done_cancel();
  auto ended = RunLedger(*db_).AdmitRun(done_ctx, Candidate("r"));
  EXPECT_TRUE(ended.status().Is(base::kErrCanceled));
  EXPECT_EQ(Count("runs"), 0);
}

TEST_F(RunLedgerTest, ContextCancelledDuringTheInsertStillReportsTheLandedRow) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The hook is set through this object, so one ledger is kept for the whole test instead of a new
  // one for each call.
  RunLedger ledger(*db_);
  // Cancels the caller's context and reports that as the insert's outcome, although the row is in
  // the table. The init-captures copy both values, which C++17 allows for structured bindings
  // where a plain capture is not.
  ledger.SetRunInsertHookForTesting([&, c = cancel, x = ctx] {
    c();
    return x.Err();
  });
  auto got = ledger.AdmitRun(ctx, Candidate("r"));
  ledger.SetRunInsertHookForTesting(nullptr);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->created);
  // The stored row, read back: it carries the database's created_at.
  EXPECT_FALSE(got->run.created_at.empty());
  EXPECT_EQ(got->run.request_fingerprint, "fp-1");

  // A failure that is not the context's end is returned as it is.
  ledger.SetRunInsertHookForTesting([] { return base::Status::Error("disk on fire"); });
  // Another session keeps the busy rule out of the way: the first run is still pending on S, and
  // the admission has to get as far as the insert.
  auto failed = ledger.AdmitRun(base::Context::Background(), Candidate("r2", "chat", "other", "f"));
  ledger.SetRunInsertHookForTesting(nullptr);
  EXPECT_EQ(failed.status().message(), "insert run: disk on fire");
}

}  // namespace
}  // namespace tarnwick::db

namespace tarnwick::db {
namespace {

// The full text is compared, so key order, nulls and escapes are all fixed. An empty title prints
// as an empty string and not as null, and result_json prints as a quoted string with its own
// quotes escaped, not as a nested object.
TEST(RunJSONTest, EveryKeyPresentAbsentOnesNull) {
  db::Run r;
  r.id = "r1";
  r.kind = "chat";
  r.backend = "cloud";
  r.status = "completed";
  r.title = "";
  // Set on purpose although the expected text has no key for it: printing it would break the
  // comparison.
  r.request_fingerprint = "secret-ish";
  r.result_json = R"({"a":1})";
  r.created_at = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(
      RunJSON(r),
      R"({"id":"r1","kind":"chat","backend":"cloud","skill_slug":null,"status":"completed","title":"",)"
      R"("project":null,"params_json":null,"result_json":"{\"a\":1}","error":null,"agent_session_ref":null,)"
      R"("created_at":"2026-01-01T00:00:00.000Z","started_at":null,"completed_at":null})");
  RunArchive a;
  a.run_id = "r1";
  a.payload_json = "{}";
  a.status = "failed";
  a.attempts = 3;
  // The less-than sign must come out as a unicode escape, as the expected text shows.
  a.last_error = "x<y";
  a.created_at = "c";
  a.updated_at = "u";
  EXPECT_EQ(RunArchiveJSON(a),
            R"({"run_id":"r1","payload_json":"{}","status":"failed","attempts":3,"last_error":"x\u003cy",)"
            R"("next_attempt_at":null,"created_at":"c","updated_at":"u","completed_at":null})");
}

}  // namespace
}  // namespace tarnwick::db
