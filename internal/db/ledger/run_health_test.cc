#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/ledger/run_health.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
namespace {

using testing::Exec;

using Opt = std::optional<std::string>;

// 2026-06-01T12:00:00Z, the sampling time of every case.
const timeutil::Time kNow = timeutil::ParseRFC3339("2026-06-01T12:00:00Z");

class RunHealthTest : public testing::DBTest {
 protected:
  void AddRun(std::string_view id, std::string_view status, std::string created, Opt started = std::nullopt,
              Opt completed = std::nullopt) {
    sql::Conn side = Side();
    Exec(side,
         "INSERT INTO runs (id, kind, backend, status, created_at, started_at, completed_at) "
         "VALUES (?, 'chat', 'cloud', ?, ?, ?, ?)",
         {id, status, created, started, completed});
  }
  void AddArchive(std::string_view run_id, std::string_view status, std::string created, Opt next,
                  std::string updated) {
    AddRun(run_id, "completed", "2026-06-01T00:00:00.000Z", std::nullopt, "2026-06-01T00:00:00.000Z");
    sql::Conn side = Side();
    Exec(side,
         "INSERT INTO run_archives (run_id, payload_json, status, next_attempt_at, created_at, updated_at) "
         "VALUES (?, '{}', ?, ?, ?, ?)",
         {run_id, status, next, created, updated});
  }
  std::vector<RunHealthCondition> Health() {
    auto got = GetRunRuntimeHealth(*db_, kNow);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::vector<RunHealthCondition>{};
  }
};

TEST_F(RunHealthTest, EmptyIndexGivesAllFourAtZero) {
  const std::vector<RunHealthCondition> want = {
      {"archive_delivery_failed", 0, 0},
      {"archive_delivery_overdue", 0, 0},
      {"run_state_inconsistent", 0, 0},
      {"stale_active_runs", 0, 0},
  };
  EXPECT_EQ(Health(), want);
}

TEST_F(RunHealthTest, CountsAndOldestAges) {
  // Stale: running since two hours (started_at), pending exactly one hour
  // (created_at); not stale: started 59 minutes ago, or pending just now.
  AddRun("stale-1", "running", "2026-06-01T09:00:00.000Z", "2026-06-01T10:00:00.000Z");
  AddRun("stale-2", "pending", "2026-06-01T11:00:00.000Z");
  AddRun("fresh-1", "running", "2026-06-01T10:00:00.000Z", "2026-06-01T11:01:00.000Z");
  AddRun("fresh-2", "pending", "2026-06-01T11:59:59.000Z");
  // Inconsistent: completed without completed_at (reference created_at,
  // three hours), running with a completed_at (it is also fresh).
  AddRun("odd-1", "completed", "2026-06-01T09:00:00.000Z");
  AddRun("odd-2", "running", "2026-06-01T11:58:00.000Z", "2026-06-01T11:58:00.000Z",
         "2026-06-01T11:59:00.000Z");
  // Overdue: due a little over ten minutes ago (nine-digit form), and a row
  // without a due time created 20 minutes ago; not overdue: an old row due
  // in the future, one due 9.5 minutes ago, and a failed one.
  AddArchive("due-1", "pending", "2026-06-01T01:00:00.000Z", "2026-06-01T11:49:59.123456789Z",
             "2026-06-01T01:00:00.000Z");
  AddArchive("due-2", "pending", "2026-06-01T11:40:00.000Z", std::nullopt, "2026-06-01T11:40:00.000Z");
  AddArchive("later", "pending", "2026-05-01T00:00:00.000Z", "2026-06-01T12:30:00Z",
             "2026-05-01T00:00:00.000Z");
  AddArchive("soon", "pending", "2026-06-01T11:00:00.000Z", "2026-06-01T11:50:30.123456789Z",
             "2026-06-01T11:00:00.000Z");
  AddArchive("dead", "failed", "2026-06-01T10:00:00.000Z", std::nullopt, "2026-06-01T11:00:00.000Z");

  const std::vector<RunHealthCondition> want = {
      {"archive_delivery_failed", 1, 3600000},
      {"archive_delivery_overdue", 2, 1200000},
      {"run_state_inconsistent", 2, 10800000},
      {"stale_active_runs", 2, 7200000},
  };
  EXPECT_EQ(Health(), want);

  // Alone, the nine-digit row's age is counted in whole milliseconds.
  sql::Conn side = Side();
  Exec(side, "DELETE FROM run_archives WHERE run_id = 'due-2'");
  EXPECT_EQ(Health()[1], (RunHealthCondition{"archive_delivery_overdue", 1, 600876}));
}

TEST_F(RunHealthTest, OldestIsTheEarliestInstantWhateverTheTextForm) {
  // "…11:40:00Z" is the earlier instant but sorts after "…11:40:00.500Z" as
  // text ('Z' > '.'); the age must come from the earlier instant.
  AddArchive("a", "pending", "2026-06-01T09:00:00.000Z", "2026-06-01T11:40:00Z", "2026-06-01T09:00:00.000Z");
  AddArchive("b", "pending", "2026-06-01T11:40:00.500Z", std::nullopt, "2026-06-01T11:40:00.500Z");
  // An offset form: 13:30+02:00 is 11:30Z, the oldest of all.
  AddArchive("c", "pending", "2026-06-01T09:00:00.000Z", "2026-06-01T13:30:00+02:00",
             "2026-06-01T09:00:00.000Z");
  std::vector<RunHealthCondition> got = Health();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], (RunHealthCondition{"archive_delivery_overdue", 3, 1800000}));

  sql::Conn side = Side();
  Exec(side, "DELETE FROM run_archives WHERE run_id = 'c'");
  got = Health();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], (RunHealthCondition{"archive_delivery_overdue", 2, 1200000}));
}

TEST_F(RunHealthTest, FutureReferenceGivesNoAge) {
  // A dead letter updated after the sampling time counts, with age 0.
  AddArchive("f", "failed", "2026-06-01T11:00:00.000Z", std::nullopt, "2026-06-01T12:00:05.000Z");
  EXPECT_EQ(Health()[0], (RunHealthCondition{"archive_delivery_failed", 1, 0}));
}

}  // namespace
}  // namespace tarnwick::db
