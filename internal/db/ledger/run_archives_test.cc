/*
 * Checks the archive outbox through RunLedger against a test database. The fixture plants rows
 * with plain SQL on a side connection, so a test can start from any status, attempt count or
 * timestamp; the ledger then changes and reads them. Transitions are verified by both the returned
 * status and the stored row, which shows that a refused call altered nothing. The listing tests
 * compare ids in order or just their number, and rely on timestamps chosen so that text order and
 * time order differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/runs.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
namespace {

using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

class RunArchiveTest : public testing::DBTest {
 protected:
  // A run and its outbox row, written directly.
  void AddArchive(std::string_view id, std::string_view status = "pending", int attempts = 0,
                  std::optional<std::string> next = std::nullopt,
                  std::string created = "2026-01-01T00:00:00.000Z") {
    sql::Conn side = Side();
    // The run goes in first, because the outbox row refers to it by run_id.
    Exec(side, "INSERT INTO runs (id, kind, backend, status) VALUES (?, 'chat', 'cloud', 'completed')", {id});
    Exec(side,
         "INSERT INTO run_archives (run_id, payload_json, status, attempts, next_attempt_at, created_at) "
         "VALUES (?, '{\"session_id\":\"s\"}', ?, ?, ?, ?)",
         {id, status, attempts, next, created});
  }
  // A failed read is recorded without stopping the test and yields an empty record, so the
  // caller's comparisons still run and show what was expected.
  RunArchive Get(std::string_view id) {
    auto a = RunLedger(*db_).GetRunArchive(id);
    EXPECT_TRUE(a.ok()) << id << ": " << a.status().message();
    return a.ok() ? *a : RunArchive{};
  }
  // The default of 0 makes the ledger use its own limit of 50, more than the ordering test needs.
  std::vector<std::string> DueIDs(int64_t limit = 0) {
    auto rows = RunLedger(*db_).ListPendingRunArchives(limit);
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const RunArchive& a : *rows) ids.push_back(a.run_id);
    }
    return ids;
  }
};

// The steps run in order and build on each other. Row "a" starts with 2 attempts, has 3 after the
// transient failure and 4 once completed, and stays at 4 through the repeat and the refused calls.
// Row "b" goes from 0 to 1 on failing, and "c" keeps its 5 through both retries. Reordering the
// table would change the expected numbers.
TEST_F(RunArchiveTest, Transitions) {
  AddArchive("a", "pending", 2);
  AddArchive("b");
  AddArchive("c", "failed", 5);
  // The half second shows that the stored next_attempt_at keeps its fraction without padding:
  // "00.5Z", not "00.500Z".
  const timeutil::Time later = timeutil::Time::FromUnix(1893456000, 500000000);  // 2030-01-01T00:00:00.5Z
  struct Step {
    const char* name;
    std::function<base::Status()> op;
    const base::Status* want_err;  // nullptr: success
    const char* id;
    const char* want_status;
    int64_t want_attempts;
    std::optional<std::string> want_last_error;
    std::optional<std::string> want_next;
    bool want_completed;
  };
  // The lambdas below capture by reference, so ledger and db have to outlive the loop that calls
  // them.
  RunLedger ledger(*db_);
  RunLedger* db = &ledger;
  const std::vector<Step> steps = {
      {"transient failure", [&] { return db->RecordRunArchiveFailure("a", "timeout", later); }, nullptr, "a",
       "pending", 3, "timeout", "2030-01-01T00:00:00.5Z", false},
      {"completed", [&] { return db->MarkRunArchiveCompleted("a"); }, nullptr, "a", "completed", 4, "timeout",
       std::nullopt, true},
      {"completed again counts nothing", [&] { return db->MarkRunArchiveCompleted("a"); }, nullptr, "a",
       "completed", 4, "timeout", std::nullopt, true},
      {"failed after completed", [&] { return db->MarkRunArchiveFailed("a", "x"); },
       &kErrRunArchiveNotPending, "a", "completed", 4, "timeout", std::nullopt, true},
      {"failure on completed", [&] { return db->RecordRunArchiveFailure("a", "x", later); },
       &kErrRunArchiveNotPending, "a", "completed", 4, "timeout", std::nullopt, true},
      {"failed", [&] { return db->MarkRunArchiveFailed("b", "gone"); }, nullptr, "b", "failed", 1, "gone",
       std::nullopt, true},
      {"failed again keeps the first text", [&] { return db->MarkRunArchiveFailed("b", "other"); }, nullptr,
       "b", "failed", 1, "gone", std::nullopt, true},
      {"completed after failed", [&] { return db->MarkRunArchiveCompleted("b"); }, &kErrRunArchiveNotPending,
       "b", "failed", 1, "gone", std::nullopt, true},
      {"failure on failed", [&] { return db->RecordRunArchiveFailure("b", "x", later); },
       &kErrRunArchiveNotPending, "b", "failed", 1, "gone", std::nullopt, true},
      {"retry of failed", [&] { return db->RetryRunArchive("c").status(); }, nullptr, "c", "pending", 5,
       std::nullopt, std::nullopt, false},
      {"retry of pending", [&] { return db->RetryRunArchive("c").status(); }, nullptr, "c", "pending", 5,
       std::nullopt, std::nullopt, false},
      {"retry of completed", [&] { return db->RetryRunArchive("a").status(); }, nullptr, "a", "completed", 4,
       "timeout", std::nullopt, true},
  };
  // The row is read back after refused steps too: an error alone would not prove that status,
  // attempts and texts were left as they were.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    base::Status st = s.op();
    if (s.want_err != nullptr) {
      EXPECT_TRUE(st.Is(*s.want_err)) << st.message();
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
    RunArchive a = Get(s.id);
    EXPECT_EQ(a.status, s.want_status);
    EXPECT_EQ(a.attempts, s.want_attempts);
    EXPECT_EQ(a.last_error, s.want_last_error);
    EXPECT_EQ(a.next_attempt_at, s.want_next);
    EXPECT_EQ(a.completed_at.has_value(), s.want_completed);
  }
  // The table sees only the status of a retry. This checks the record that comes back with it: for
  // a completed row, still "completed".
  auto retried = RunLedger(*db_).RetryRunArchive("a");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->status, "completed");
}

// The outbox stays empty, so "x" is an unknown id in every case. The calls are made while the
// vector is being built; the loop only compares their results.
TEST_F(RunArchiveTest, ArgumentChecksAndUnknownIDs) {
  const timeutil::Time t = timeutil::Time::FromUnix(1893456000);
  struct Case {
    const char* name;
    base::Status got;
    std::string want_text;  // "" with want_err
    const base::Status* want_err;
  };
  // The argument checks come before any lookup, which is why "x" with a missing error reports the
  // argument and not an unknown archive. With both id and error empty, the id is reported, as it
  // is tested first.
  const std::vector<Case> cases = {
      {"failure without id", RunLedger(*db_).RecordRunArchiveFailure("", "e", t),
       "record run archive failure: run id is required", nullptr},
      {"failure without error", RunLedger(*db_).RecordRunArchiveFailure("x", "", t),
       "record run archive failure: error is required", nullptr},
      {"failure without time", RunLedger(*db_).RecordRunArchiveFailure("x", "e", timeutil::Time()),
       "record run archive failure: next attempt time is required", nullptr},
      {"completed without id", RunLedger(*db_).MarkRunArchiveCompleted(""),
       "mark run archive completed: run id is required", nullptr},
      {"failed without id or error", RunLedger(*db_).MarkRunArchiveFailed("", ""),
       "mark run archive failed: run id is required", nullptr},
      {"failed without error", RunLedger(*db_).MarkRunArchiveFailed("x", ""),
       "mark run archive failed: error is required", nullptr},
      {"failure of unknown", RunLedger(*db_).RecordRunArchiveFailure("x", "e", t), "",
       &kErrRunArchiveNotFound},
      {"completed of unknown", RunLedger(*db_).MarkRunArchiveCompleted("x"), "", &kErrRunArchiveNotFound},
      {"failed of unknown", RunLedger(*db_).MarkRunArchiveFailed("x", "e"), "", &kErrRunArchiveNotFound},
      {"get empty", RunLedger(*db_).GetRunArchive("").status(), "", &kErrRunArchiveNotFound},
      {"get unknown", RunLedger(*db_).GetRunArchive("x").status(), "", &kErrRunArchiveNotFound},
      {"retry empty", RunLedger(*db_).RetryRunArchive("").status(), "", &kErrRunArchiveNotFound},
      {"retry unknown", RunLedger(*db_).RetryRunArchive("x").status(), "", &kErrRunArchiveNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sentinels are matched by identity with Is(); argument errors have none, so their full text
    // is compared.
    if (c.want_err != nullptr) {
      EXPECT_TRUE(c.got.Is(*c.want_err)) << c.got.message();
    } else {
      EXPECT_EQ(c.got.message(), c.want_text);
    }
  }
}

TEST_F(RunArchiveTest, DueRowsInOrderOfTheirInstant) {
  // As text "...:02Z" sorts after "...:02.500Z"; as instants it is earlier.
  // The database compares instants to the millisecond.
  AddArchive("due-text-late", "pending", 1, "2026-01-01T00:00:02Z", "2026-01-01T00:00:00.000Z");
  // With no next_attempt_at its place comes from created_at, 2.5 seconds past midnight, which puts
  // it after "due-text-late" at 2 seconds.
  AddArchive("never-failed", "pending", 0, std::nullopt, "2026-01-01T00:00:02.500Z");
  // Nine fraction digits must still parse as a time: 1.123 seconds, the earliest of all.
  AddArchive("nanos", "pending", 1, "2026-01-01T00:00:01.123456789Z", "2026-01-01T00:00:00.000Z");
  // Same instant: created_at, then run_id.
  AddArchive("tie-b", "pending", 0, std::nullopt, "2026-01-01T00:00:03.000Z");
  AddArchive("tie-a", "pending", 0, std::nullopt, "2026-01-01T00:00:03.000Z");
  // Its next attempt is the same instant as the created_at of the other two ties, written without
  // a fraction. Its own created_at is a day older, so it leads them.
  AddArchive("tie-early", "pending", 1, "2026-01-01T00:00:03Z", "2025-12-31T00:00:00.000Z");
  // Left out because its time has not come. The next two have no next_attempt_at and an old
  // created_at, so only their status keeps them off the list.
  AddArchive("future", "pending", 1, "2999-01-01T00:00:00Z");
  AddArchive("done", "completed", 1);
  AddArchive("given-up", "failed", 3);
  EXPECT_EQ(DueIDs(), (std::vector<std::string>{"nanos", "due-text-late", "never-failed", "tie-early",
                                                "tie-a", "tie-b"}));
  // The limit applies after sorting, so the two earliest rows are returned, not the first two
  // inserted.
  EXPECT_EQ(DueIDs(2), (std::vector<std::string>{"nanos", "due-text-late"}));

  // A row due in a minute is not listed yet; once its time has passed it is.
  const timeutil::Time soon = timeutil::Time::Now().Add(60LL * 1000000000);
  // "tie-a" was due with five others; moving its next attempt into the future leaves five.
  ASSERT_TRUE(RunLedger(*db_).RecordRunArchiveFailure("tie-a", "slow", soon).ok());
  EXPECT_EQ(DueIDs().size(), 5u);
  const timeutil::Time past = timeutil::Time::Now().Add(-60LL * 1000000000);
  // A second failure is accepted because the first one left the row pending. With a time already
  // past, the row is due again and the count returns to six.
  ASSERT_TRUE(RunLedger(*db_).RecordRunArchiveFailure("tie-a", "slow", past).ok());
  EXPECT_EQ(DueIDs().size(), 6u);
}

// 510 rows are more than the cap of 500, so a list of 500 shows the cap at work and not a shortage
// of rows.
TEST_F(RunArchiveTest, ListLimits) {
  {
    sql::Conn side = Side();
    // One transaction around all the inserts saves a commit for each of the 1020 statements. The
    // inner block closes the side connection before the ledger reads.
    Exec(side, "BEGIN");
    for (int i = 0; i < 510; ++i) {
      std::string id = fmt::format("r{:04d}", i);
      Exec(side, "INSERT INTO runs (id, kind, backend, status) VALUES (?, 'chat', 'cloud', 'completed')",
           {id});
      // Only the id and the payload are given, so this also relies on the table's defaults making
      // a new row pending and due at once; otherwise the lists would come back empty.
      Exec(side, "INSERT INTO run_archives (run_id, payload_json) VALUES (?, '{}')", {id});
    }
    Exec(side, "COMMIT");
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Covers both sides of each bound: zero and negative give the default of 50, 1 and 500 are taken
  // as they are, and 501 and 1000 are cut to 500.
  for (const Case& c : std::vector<Case>{{0, 50}, {-3, 50}, {1, 1}, {500, 500}, {501, 500}, {1000, 500}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(DueIDs(c.limit).size(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::db
