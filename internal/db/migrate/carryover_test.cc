/*
 * Tests the functions that carry a user's data from an old index file into a freshly rebuilt one,
 * using two real SQLite files on disk. SetUp fills both through raw side connections, with
 * overlaps and gaps chosen so that each carry-over rule has a row that shows it. A test then calls
 * copy functions with the open handle `db_` and the old file's path, and reads the result back
 * through another side connection. The calls build on each other: exclusions decide which orphans
 * may be copied, and stars and pins need their session or message to be present already.
 */
#include "internal/db/carryover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::Exec;
using testing::QueryInt;
using testing::QueryText;
using testing::SideConn;

void AddSession(sql::Conn& c, std::string_view id) {
  Exec(c, "INSERT INTO sessions (id, project, agent) VALUES (?, 'p', 'claude')", {id});
}

// The row id is left to the database, so one message may have different ids in the two files.
// Across files, a message is identified by its session and ordinal, which is why ordinals are
// passed explicitly here.
void AddMessage(sql::Conn& c, std::string_view session, int ordinal) {
  Exec(c, "INSERT INTO messages (session_id, ordinal, role, content) VALUES (?, ?, 'user', 'text')",
       {session, ordinal});
}

// The old file is a fully opened index of its own; the fixture's index is
// the rebuilt one that receives the copies.
class CarryOverTest : public testing::DBTest {
 protected:
  // The base SetUp runs first because `dir_`, used on the next line, comes from it.
  void SetUp() override {
    testing::DBTest::SetUp();
    old_path_ = dir_.File("old.db");
    // Opening and closing through DB gives the old file the full current schema, so the raw
    // inserts below find their tables.
    auto old = DB::Open(old_path_);
    ASSERT_TRUE(old.ok()) << old.status().message();
    ASSERT_TRUE((*old)->Close().ok());
    sql::Conn o = SideConn(old_path_);
    // Only "kept" will also exist in the rebuilt index; the other four are candidates for the
    // orphan copy. "excluded" is barred by a row in the new index and "listed" by the caller's
    // list, which leaves "orphan" and "trashed-orphan".
    for (const char* id : {"kept", "orphan", "trashed-orphan", "excluded", "listed"}) AddSession(o, id);
    Exec(
        o,
        "UPDATE sessions SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id IN ('trashed-orphan', 'kept')");
    Exec(o, "UPDATE sessions SET display_name = 'Mine', local_modified_at = '2026-01-01' WHERE id = 'kept'");
    AddMessage(o, "orphan", 0);
    AddMessage(o, "orphan", 1);
    AddMessage(o, "kept", 0);
    AddMessage(o, "kept", 3);
    // The tool call stores a message row id, which is meaningful only within its own file. A copy
    // therefore has to end up pointing at the new row for ordinal 1.
    Exec(
        o,
        "INSERT INTO tool_calls (message_id, session_id, tool_name, category) SELECT id, session_id, 'Read', "
        "'Read' FROM messages WHERE session_id = 'orphan' AND ordinal = 1");
    Exec(o, "INSERT INTO excluded_sessions (id) VALUES ('gone-for-good')");
    Exec(o, "INSERT INTO starred_sessions (session_id) VALUES ('kept'), ('listed')");
    // Pins both messages of "kept", with the notes "note 0" and "note 3", so a surviving pin can
    // be told apart by its text.
    Exec(o,
         "INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at) SELECT session_id, "
         "id, "
         "ordinal, 'note ' || ordinal, '2025-05-05' FROM messages WHERE session_id = 'kept'");
    // The fixed id 7 lets the tests detect whether repeating the copy adds the insight twice.
    Exec(o,
         "INSERT INTO insights (id, type, date_from, date_to, agent, content) VALUES (7, 'daily', 'a', 'b', "
         "'claude', 'c')");

    sql::Conn n = Side();
    AddSession(n, "kept");
    AddMessage(n, "kept", 0);  // ordinal 3 no longer exists
    // Gives "kept" a parsed title on the rebuilt side, to compete with the user's name "Mine" from
    // the old file.
    Exec(n, "INSERT INTO parser_display_names (session_id, display_name) VALUES ('kept', 'Parsed title')");
    Exec(n, "INSERT INTO excluded_sessions (id) VALUES ('excluded')");
  }
  std::string old_path_;
};

// Runs the steps in dependency order: exclusions before orphans, and metadata last, when the
// sessions it refers to are in place. Insights are copied twice to show that a repeat succeeds
// without adding a row.
TEST_F(CarryOverTest, FullSequenceKeepsUserData) {
  ASSERT_TRUE(CopyExcludedSessionsFrom(*db_, old_path_).ok());
  ASSERT_TRUE(CopyInsightsFrom(*db_, old_path_).ok());
  ASSERT_TRUE(CopyInsightsFrom(*db_, old_path_).ok());
  auto copied = CopyOrphanedDataFromExcluding(*db_, old_path_, {"listed", ""});
  ASSERT_TRUE(copied.ok()) << copied.status().message();
  // Five old sessions, less "kept" (already present), "excluded" and "listed", leave 2.
  EXPECT_EQ(*copied, 2);
  ASSERT_TRUE(CopySessionMetadataFrom(*db_, old_path_).ok());

  sql::Conn n = Side();
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM excluded_sessions WHERE id = 'gone-for-good'"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM insights WHERE id = 7"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM sessions WHERE id IN ('excluded', 'listed')"), 0);
  EXPECT_EQ(QueryText(n, "SELECT deleted_at FROM sessions WHERE id = 'trashed-orphan'"),
            "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM messages WHERE session_id = 'orphan'"), 2);
  // Joining through messages proves that the copied tool call refers to the new row of ordinal 1,
  // not merely that a tool call arrived.
  EXPECT_EQ(QueryInt(n,
                     "SELECT COUNT(*) FROM tool_calls tc JOIN messages m ON m.id = tc.message_id "
                     "WHERE m.session_id = 'orphan' AND m.ordinal = 1"),
            1);
  // Metadata: trash state, the user's rename (marker dropped), stars and pins.
  EXPECT_EQ(QueryText(n, "SELECT deleted_at FROM sessions WHERE id = 'kept'"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(QueryText(n, "SELECT display_name FROM sessions WHERE id = 'kept'"), "Mine");
  // Once the user's name has won, the row recording the parsed title must be gone too.
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM parser_display_names WHERE session_id = 'kept'"), 0);
  // The old file stars "kept" and "listed", but "listed" was not carried over, so its star is
  // dropped.
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM starred_sessions"), 1);
  // Of the pins at ordinals 0 and 3, only the first still has a message in the rebuilt index. Its
  // note and creation time come across unchanged.
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM pinned_messages"), 1);
  EXPECT_EQ(QueryText(n, "SELECT note FROM pinned_messages"), "note 0");
  EXPECT_EQ(QueryText(n, "SELECT created_at FROM pinned_messages"), "2025-05-05");
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM pragma_database_list WHERE name = 'old_db'"), 0);
}

// The carry-over from a file moved aside as unreadable: everything, and a
// second run adds nothing twice.
TEST_F(CarryOverTest, SalvageCarriesWhatTheResyncCarries) {
  ASSERT_TRUE(SalvageFrom(*db_, old_path_).ok());
  ASSERT_TRUE(SalvageFrom(*db_, old_path_).ok());
  sql::Conn n = Side();
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM excluded_sessions WHERE id = 'gone-for-good'"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM insights WHERE id = 7"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM messages WHERE session_id = 'orphan'"), 2);
  EXPECT_EQ(QueryText(n, "SELECT display_name FROM sessions WHERE id = 'kept'"), "Mine");
  EXPECT_EQ(QueryText(n, "SELECT deleted_at FROM sessions WHERE id = 'kept'"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = 'kept'"), 1);
  // As in the step-by-step copy, the pin at ordinal 3 has no message to attach to, so one remains
  // even after two runs.
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM pinned_messages"), 1);
}

// From a file whose messages table cannot be read, what does not depend on
// it is still carried over (exclusions, insights, trash state, names and
// stars); the pins and the sessions whose sources are gone are named as
// not copied.
TEST_F(CarryOverTest, SalvageFromADamagedFileKeepsWhatCanBeRead) {
  // Both values are read in a scope of their own, so the connection is closed before the file is
  // overwritten beneath it.
  int64_t root = 0, page_size = 0;
  {
    sql::Conn o = SideConn(old_path_);
    root = QueryInt(o, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
    page_size = QueryInt(o, "PRAGMA page_size");
  }
  // Page 1 holds the file header and the schema table. Overwriting it would make the whole file
  // unreadable instead of just one table.
  ASSERT_GT(root, 1);
  {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // truncate the file.
    std::fstream f(old_path_, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so with 4096-byte pages a root of 5 starts at byte 16384.
    f.seekp((root - 1) * page_size);
    const std::string junk(static_cast<size_t>(page_size), '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  // Salvage reports failure yet keeps what it managed to copy, so a caller must not read an error
  // as "nothing was carried over".
  base::Status st = SalvageFrom(*db_, old_path_);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("pinned messages"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("sessions whose sources are gone"), std::string::npos) << st.message();
  sql::Conn n = Side();
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM excluded_sessions WHERE id = 'gone-for-good'"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM insights WHERE id = 7"), 1);
  EXPECT_EQ(QueryText(n, "SELECT display_name FROM sessions WHERE id = 'kept'"), "Mine");
  EXPECT_EQ(QueryText(n, "SELECT deleted_at FROM sessions WHERE id = 'kept'"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = 'kept'"), 1);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM pinned_messages"), 0);
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM sessions WHERE id = 'orphan'"), 0);
}

// Repeating the orphan copy finds the sessions already present and reports 0. The second half
// shows which tables an old file may lack: exclusions and the metadata tables are optional, while
// a missing insights table is an error.
TEST_F(CarryOverTest, NoOrphansAndMissingTables) {
  auto first = CopyOrphanedDataFrom(*db_, old_path_);
  ASSERT_TRUE(first.ok());
  auto again = CopyOrphanedDataFrom(*db_, old_path_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, 0);

  const std::string bare = dir_.File("bare.db");
  {
    sql::Conn b = SideConn(bare);
    Exec(b, "CREATE TABLE sessions (id TEXT)");
  }
  EXPECT_TRUE(CopyExcludedSessionsFrom(*db_, bare).ok());
  base::Status st = CopyInsightsFrom(*db_, bare);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(std::string(st.message()).starts_with("copying insights: ")) << st.message();
  EXPECT_TRUE(CopySessionMetadataFrom(*db_, bare).ok());
}

// Sessions and their messages are copied as one unit: when the messages fail, the session row must
// not remain without its content.
TEST_F(CarryOverTest, FailedMessageCopyLeavesNothing) {
  {
    sql::Conn o = SideConn(old_path_);
    // An old file whose messages lack a column the copy always names.
    ASSERT_TRUE(o.ExecScript("ALTER TABLE messages DROP COLUMN content_length").ok());
  }
  auto copied = CopyOrphanedDataFrom(*db_, old_path_);
  ASSERT_FALSE(copied.ok());
  EXPECT_TRUE(std::string(copied.status().message()).starts_with("copying orphaned messages: "))
      << copied.status().message();
  sql::Conn n = Side();
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM sessions WHERE id = 'orphan'"), 0);
  // The handle is usable afterwards: token, connection and attachment released.
  EXPECT_TRUE(CopyExcludedSessionsFrom(*db_, old_path_).ok());
}

// For tasks and runs the rebuilt index wins when ids collide, and only missing ids are added.
// Archives go the other way here: the old file's completed archive of r1 replaces the pending one,
// with its payload and 3 attempts.
TEST_F(CarryOverTest, TasksAndRunsKeepTheirIdsAndArchiveState) {
  {
    sql::Conn o = SideConn(old_path_);
    Exec(o,
         "INSERT INTO tasks (id, kind, status, title) VALUES (1, 'insight', 'done', 'old one'), (2, "
         "'insight', "
         "'done', 'old two')");
    Exec(o,
         "INSERT INTO runs (id, kind, backend, status) VALUES ('r1', 'skill', 'local', 'done'), ('r2', "
         "'skill', "
         "'local', 'failed')");
    Exec(o,
         "INSERT INTO run_archives (run_id, payload_json, status, attempts) VALUES ('r1', '{\"old\":1}', "
         "'completed', 3), ('r2', '{}', 'failed', 1)");
  }
  {
    sql::Conn n = Side();
    Exec(n, "INSERT INTO tasks (id, kind, status, title) VALUES (1, 'insight', 'done', 'new one')");
    Exec(n, "INSERT INTO runs (id, kind, backend, status) VALUES ('r1', 'skill', 'local', 'running')");
    Exec(n, "INSERT INTO run_archives (run_id, payload_json, status) VALUES ('r1', '{}', 'pending')");
  }
  ASSERT_TRUE(CopyTasksFrom(*db_, old_path_).ok());
  base::Status st = CopyRunsFrom(*db_, old_path_);
  ASSERT_TRUE(st.ok()) << st.message();

  sql::Conn n = Side();
  // The ordered subquery fixes the order of the joined text, so a single comparison checks both
  // which rows exist and whose version was kept.
  EXPECT_EQ(QueryText(n, "SELECT group_concat(title, ',') FROM (SELECT title FROM tasks ORDER BY id)"),
            "new one,old two");
  EXPECT_EQ(
      QueryText(n, "SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM runs ORDER BY id)"),
      "r1:running,r2:failed");
  EXPECT_EQ(
      QueryText(n,
                "SELECT payload_json || ' ' || status || ' ' || attempts FROM run_archives WHERE run_id = "
                "'r1'"),
      "{\"old\":1} completed 3");
  // r1's archive was replaced in place and r2's was added, giving two rows rather than three.
  EXPECT_EQ(QueryInt(n, "SELECT COUNT(*) FROM run_archives"), 2);

  const std::string bare = dir_.File("bare-runs.db");
  {
    sql::Conn b = SideConn(bare);
    Exec(b,
         "CREATE TABLE runs (id TEXT PRIMARY KEY, kind TEXT, backend TEXT, skill_slug TEXT, status TEXT, "
         "title "
         "TEXT, project TEXT, params_json TEXT, request_fingerprint TEXT, result_json TEXT, error TEXT, "
         "agent_session_ref TEXT, created_at TEXT, started_at TEXT, completed_at TEXT)");
  }
  EXPECT_TRUE(CopyRunsFrom(*db_, bare).ok());  // no archive table: runs only
  st = CopyTasksFrom(*db_, bare);
  EXPECT_TRUE(std::string(st.message()).starts_with("copying tasks: ")) << st.message();
}

}  // namespace
}  // namespace tarnwick::db
