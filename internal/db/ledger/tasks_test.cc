/*
 * Checks what becomes of stored tasks and insights when an index file is opened and when the data
 * directory's owner starts. Each test opens a database once so that its tables exist, closes it,
 * seeds rows by SQL script, and opens it again, so the second open meets data as an earlier run
 * would have left it. The results are read on a separate connection, apart from the DB object
 * under test.
 */
#include "internal/db/tasks.h"

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::SideConn;
using testing::TempDir;

class TasksAtOpenTest : public ::testing::Test {
 protected:
  // Opens, seeds through a side connection, and opens again.
  std::unique_ptr<DB> ReopenAfter(const std::string& script) {
    {
      // The handle goes away at the end of this block, so the seeding connection below doesn't
      // write beside an open DB. The same holds for that connection and the second open.
      auto db = DB::Open(path_);
      EXPECT_TRUE(db.ok()) << db.status().message();
    }
    {
      sql::Conn c = SideConn(path_);
      base::Status st = c.ExecScript(script);
      EXPECT_TRUE(st.ok()) << st.message();
    }
    auto db = DB::Open(path_);
    EXPECT_TRUE(db.ok()) << db.status().message();
    // Null after a failed open, which is why the tests assert on the pointer before they use it.
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Must stay declared before `path_`: members are initialized in the order of declaration, and
  // the initializer of `path_` calls dir_.File().
  TempDir dir_;
  std::string path_ = dir_.File("sessions.db");
};

// Open leaves running tasks alone (a one-shot command opens the index of a
// live server); the owner of the data directory cancels them at its start.
TEST_F(TasksAtOpenTest, RunningTasksAreCanceledByTheOwnerNotByOpen) {
  // Row 1 has an error text of its own, row 2 an empty one, and row 3 an end time but no error.
  // Rows 4 and 5 are finished and must stay as they are.
  auto db = ReopenAfter(
      "INSERT INTO tasks (id, kind, status, title, error) VALUES (1, 'insight', 'running', 't', 'own text');"
      "INSERT INTO tasks (id, kind, status, title, error) VALUES (2, 'insight', 'running', 't', '');"
      "INSERT INTO tasks (id, kind, status, title, completed_at) VALUES (3, 'insight', 'running', 't', 'C');"
      "INSERT INTO tasks (id, kind, status, title) VALUES (4, 'insight', 'succeeded', 't');"
      "INSERT INTO tasks (id, kind, status, title) VALUES (5, 'insight', 'failed', 't');");
  ASSERT_NE(db, nullptr);
  sql::Conn c = SideConn(path_);
  // The inner SELECT puts the statuses in id order, so the joined text lists rows 1 to 5 from left
  // to right.
  EXPECT_EQ(QueryText(c, "SELECT group_concat(status, ',') FROM (SELECT status FROM tasks ORDER BY id)"),
            "running,running,running,succeeded,failed");
  EXPECT_EQ(QueryText(c, "SELECT error FROM tasks WHERE id = 2"), "");

  base::Status st = CancelStaleRunningTasks(*db);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(QueryText(c, "SELECT group_concat(status, ',') FROM (SELECT status FROM tasks ORDER BY id)"),
            "canceled,canceled,canceled,succeeded,failed");
  EXPECT_EQ(QueryText(c, "SELECT error FROM tasks WHERE id = 1"), "own text");
  // The empty text of row 2 and the NULL of row 3 are both replaced, whereas row 1 above keeps its
  // own.
  EXPECT_EQ(QueryText(c, "SELECT error FROM tasks WHERE id = 2"), "Interrupted when Tarnwick restarted");
  EXPECT_EQ(QueryText(c, "SELECT error FROM tasks WHERE id = 3"), "Interrupted when Tarnwick restarted");
  EXPECT_EQ(QueryText(c, "SELECT completed_at FROM tasks WHERE id = 3"), "C");
  // Row 1 had no end time. 24 is the length of a stamp with milliseconds such as
  // 2026-01-02T03:04:05.123Z, so it was given one.
  EXPECT_EQ(QueryText(c, "SELECT length(completed_at) FROM tasks WHERE id = 1"), "24");
  EXPECT_EQ(QueryText(c, "SELECT error FROM tasks WHERE id = 4"), std::nullopt);
}

TEST_F(TasksAtOpenTest, InsightsBecomeFinishedTasksOnce) {
  // The first open has already set the marker on the still empty index, so the script puts it back
  // to 0; otherwise the second open would skip the insights. The four insights cover a date range,
  // a single day, no dates and an agent analysis.
  auto db = ReopenAfter(
      "UPDATE stats SET value = 0 WHERE key = 'tasks_insights_backfill_v1';"
      "INSERT INTO insights (id, type, date_from, date_to, project, agent, model, prompt, content, "
      "created_at) VALUES"
      " (1, 'daily', '2026-01-01', '2026-01-07', 'proj', 'claude', NULL, '', 'é<', "
      "'2026-01-08T00:00:00.000Z'),"
      " (2, 'daily', '2026-01-01', '2026-01-01', NULL, 'codex', 'gpt', 'more', 'x', "
      "'2026-01-09T00:00:00.000Z'),"
      " (3, 'daily', '', '', NULL, 'codex', NULL, NULL, 'x', '2026-01-10T00:00:00.000Z'),"
      " (4, 'agent_analysis', '2026-01-01', '2026-01-02', NULL, 'codex', NULL, NULL, 'x', "
      "'2026-01-11T00:00:00.000Z');"
      // Insight 4 already has its task from an interrupted earlier run.
      "INSERT INTO tasks (kind, status, title, dedupe_key) VALUES ('insight', 'succeeded', 'old', "
      "'insight:4');");
  ASSERT_NE(db, nullptr);
  sql::Conn c = SideConn(path_);
  // Four and not five: insights 1 to 3 are copied, and insight 4 is passed over because a task
  // with its dedupe key exists. That task keeps its title "old", as checked below.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM tasks WHERE kind = 'insight'"), 4);
  EXPECT_EQ(QueryText(c, "SELECT title FROM tasks WHERE ref_id = '1'"),
            "Activity insight 2026-01-01 \u2013 2026-01-07");
  EXPECT_EQ(QueryText(c, "SELECT title FROM tasks WHERE ref_id = '2'"), "Activity insight 2026-01-01");
  EXPECT_EQ(QueryText(c, "SELECT title FROM tasks WHERE ref_id = '3'"), "Insight");
  EXPECT_EQ(QueryText(c, "SELECT title FROM tasks WHERE dedupe_key = 'insight:4'"), "old");
  // The prompt of insight 1 is empty text, not NULL, and still gives has_prompt false.
  EXPECT_EQ(QueryText(c, "SELECT params_json FROM tasks WHERE ref_id = '1'"),
            R"({"agent":"claude","date_from":"2026-01-01","date_to":"2026-01-07","has_prompt":false,)"
            R"("project":"proj","type":"daily"})");
  // The content "é<" is two characters but three bytes in UTF-8, hence the length of 3.
  EXPECT_EQ(QueryText(c, "SELECT summary_json FROM tasks WHERE ref_id = '1'"),
            R"({"agent":"claude","content_length":3,"date_from":"2026-01-01","date_to":"2026-01-07",)"
            R"("model":null,"type":"daily"})");
  EXPECT_EQ(QueryText(c, "SELECT params_json FROM tasks WHERE ref_id = '2'"),
            R"({"agent":"codex","date_from":"2026-01-01","date_to":"2026-01-01","has_prompt":true,)"
            R"("project":null,"type":"daily"})");
  // The insight's one time fills all three time columns, and result_json stays NULL because the
  // copy doesn't set it.
  EXPECT_EQ(
      QueryText(c,
                "SELECT status || '|' || dedupe_key || '|' || created_at || '|' || started_at || '|' || "
                "completed_at || '|' || IFNULL(result_json, 'null') FROM tasks WHERE ref_id = '2'"),
      "succeeded|insight:2|2026-01-09T00:00:00.000Z|2026-01-09T00:00:00.000Z|2026-01-09T00:00:00.000Z|null");
  EXPECT_EQ(QueryText(c, "SELECT model FROM tasks WHERE ref_id = '2'"), "gpt");
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'tasks_insights_backfill_v1'"), 1);

  // A further open with the marker set adds nothing.
  db.reset();
  {
    sql::Conn side = SideConn(path_);
    // A fifth insight that has no task: if the copy ran again, the count below would be 5.
    ASSERT_TRUE(side.ExecScript("INSERT INTO insights (type, date_from, date_to, agent, content)"
                                " VALUES ('daily', 'a', 'b', 'c', 'd')")
                    .ok());
  }
  auto again = DB::Open(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM tasks WHERE kind = 'insight'"), 4);
}

}  // namespace
}  // namespace tarnwick::db
