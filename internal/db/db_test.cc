/*
 * Runs the index database handle against files it has to create, keep, migrate or replace, and
 * checks both what it answers and what it leaves on disk. Many tests prepare a file, change it
 * over a plain side connection to resemble another state, open it through `DB::Open`, and then
 * read the schema, counters and rows back over a side connection, so the handle's own view is not
 * the only evidence. The log is process-wide, so tests that check its text redirect it for one
 * scope and put it back afterwards. Later tests turn to the running handle: rollback, the write
 * token, cancellation, closing and reopening, change versions, snapshot readers and statistics.
 */
#include "internal/db/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/carryover.h"
#include "internal/db/db_test_util.h"
#include "internal/db/ledger/insights.h"
#include "internal/db/pricing.h"
#include "internal/db/sessions/pushfeed.h"
#include "internal/db/sessions/sync_reads.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/index_lock.h"
#include "internal/db/sql/snapshot_readers.h"
#include "internal/db/tasks.h"
#include "internal/testutil/faults/fault_env.h"

namespace tarnwick::db {
namespace {

using testing::Ctx;
using testing::DBTest;
using ::testing::HasSubstr;
using testing::QueryInt;
using testing::QueryText;
using testing::ReadFile;
using testing::SideConn;
using testing::TempDir;
using testing::WriteFile;

// Captures the process log into a file for one scope.
class LogCapture {
 public:
  // The redirect applies to the whole process, so two captures must not overlap: the end of either
  // one sends the log back to stderr for both.
  LogCapture() : path_(dir_.File("log.txt")) {
    base::Status st = base::SetLogOutputFile(path_);
    EXPECT_TRUE(st.ok()) << st.message();
  }
  // The destructor body runs before the members are destroyed, so the log has left the file by the
  // time `dir_` goes away.
  ~LogCapture() { base::SetLogOutputStderr(); }
  std::string Text() const { return ReadFile(path_); }

 private:
  // Must stay declared above `path_`: members are initialised in declaration order, and `path_` is
  // built from `dir_`.
  TempDir dir_;
  std::string path_;
};

// Opens the index at `path`, with what the open logged.
void OpenLogged(const std::string& path, std::unique_ptr<DB>* db, std::string* log) {
  // Has to exist before the open and still be alive when the text is read, since the file belongs
  // to its temporary directory. Messages logged after this function returns are not in `log`.
  LogCapture capture;
  auto opened = DB::Open(path);
  // A failed assertion returns from this helper only and leaves `*db` and `*log` as they were.
  // Callers therefore wrap the call in `ASSERT_NO_FATAL_FAILURE` or check the pointer before using
  // it.
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  *db = std::move(opened).value();
  *log = capture.Text();
}

// Asks over a connection of its own, so the answer is what the file holds and not what an open
// handle remembers.
int64_t UserVersion(const std::string& path) {
  sql::Conn c = SideConn(path);
  return QueryInt(c, "PRAGMA user_version");
}

// Lets `DB::Open` build the file, so the starting point has the present schema and data version,
// and stores one session, "kept", whose survival later shows whether a file was kept or rebuilt.
// `tweak` then ages or damages the file; an empty function leaves it current.
void MakeCurrentFile(const std::string& path, const std::function<void(sql::Conn&)>& tweak) {
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Session s;
  s.id = "kept";
  s.project = "p";
  ASSERT_TRUE((*db)->UpsertSession(s).ok());
  // Closed before `tweak` runs, so the schema changes and version stamps are made while this
  // handle has no connections to the file.
  ASSERT_TRUE((*db)->Close().ok());
  if (tweak) {
    sql::Conn c = SideConn(path);
    tweak(c);
  }
}

// Each case prepares a file, opens it once and checks four outcomes together: whether the old row
// survived, whether a resync is due, which version the file carries, and what was logged. Keeping
// a file and marking it stale are separate decisions, hence the separate columns.
TEST(OpenTest, DecidesBetweenNewKeptRebuiltAndStale) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setup;
    bool want_kept_row;  // the "kept" session survives
    bool want_stale;
    // The version found in the file after the open. An outdated file that is kept still shows its
    // old number, for example 11, because the open does not stamp it as current; a rebuilt one
    // shows `kDataVersion`.
    int64_t want_version;
    const char* want_log;  // "" for none
  };
  const Case cases[] = {
      {"new file", [](const std::string&) {}, false, false, kDataVersion, ""},
      {"current file", [](const std::string& p) { MakeCurrentFile(p, nullptr); }, true, false, kDataVersion,
       ""},
      {"old data version is kept and marked stale",
       [](const std::string& p) {
         MakeCurrentFile(p, [](sql::Conn& c) { ASSERT_TRUE(c.ExecScript("PRAGMA user_version = 11").ok()); });
       },
       true, true, 11, "data version outdated; full resync required"},
      // Parsing has changed since the first release wrote its indexes.
      {"the first release's data version is stale",
       [](const std::string& p) {
         MakeCurrentFile(p, [](sql::Conn& c) { ASSERT_TRUE(c.ExecScript("PRAGMA user_version = 12").ok()); });
       },
       true, true, 12, "data version outdated; full resync required"},
      {"newer data version is used as it is",
       [](const std::string& p) {
         // One above the present version stands for a file written by a newer program. It must
         // neither be rebuilt nor marked stale, and its number must not be lowered.
         MakeCurrentFile(p, [](sql::Conn& c) {
           ASSERT_TRUE(c.ExecScript(fmt::format("PRAGMA user_version = {}", kDataVersion + 1)).ok());
         });
       },
       true, false, kDataVersion + 1, ""},
      {"zero-length file is rebuilt", [](const std::string& p) { WriteFile(p, ""); }, false, false,
       kDataVersion, ""},
      {"file lacking a core column is rebuilt",
       [](const std::string& p) {
         {
           // The hand-made `sessions` table has four columns only. Its row has the id "kept" like
           // the other cases, so finding no such session afterwards proves that the table was
           // replaced and not extended.
           sql::Conn c = SideConn(p);
           ASSERT_TRUE(c.ExecScript("CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT,"
                                    " parent_session_id TEXT, user_message_count INTEGER);"
                                    "INSERT INTO sessions (id, project) VALUES ('kept', 'p');"
                                    "PRAGMA user_version = 3;")
                           .ok());
         }
         // Written after the inner scope has closed the side connection, so that the empty file
         // beside the index is in place when the open under test begins.
         WriteFile(p + "-wal", "");
       },
       false, false, kDataVersion, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The nested directory is made here because the setups write into it directly, before any open
    // could create it. Creation by the open itself has its own test below.
    std::string path = dir.File("nested/dir/sessions.db");
    std::filesystem::create_directories(dir.File("nested/dir"));
    c.setup(path);
    std::string log;
    std::unique_ptr<DB> db;
    ASSERT_NO_FATAL_FAILURE(OpenLogged(path, &db, &log));
    EXPECT_EQ(db->NeedsResync(), c.want_stale);
    EXPECT_EQ(UserVersion(path), c.want_version);
    EXPECT_EQ(db->GetSessionVersion("kept").found, c.want_kept_row);
    // A case without an expected message only rules out the stale warning; other log lines, such
    // as those of a rebuild, are allowed.
    if (*c.want_log) {
      EXPECT_THAT(log, HasSubstr(c.want_log));
    } else {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("data version outdated")));
    }
    sql::Conn side = SideConn(path);
    // Holds for every case, kept or rebuilt: whatever the open decided, the `sessions` table ends
    // up with this column exactly once.
    EXPECT_EQ(
        QueryInt(side, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'relationship_type'"),
        1);
  }
}

// None of a, b and c exists beforehand. The new file must carry the current data version at once,
// with no resync due.
TEST(OpenTest, CreatesMissingDirectories) {
  TempDir dir;
  std::string path = dir.File("a/b/c/sessions.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_FALSE((*db)->NeedsResync());
  EXPECT_EQ(UserVersion(path), kDataVersion);
}

// A file SQLite cannot read stops no start: a handle that holds the index
// lock moves it aside unchanged (with its log), names it in the log, notes it
// for the carry-over and makes the index afresh. A handle without the lock
// (a resync's own file), or any open while another handle has the index,
// fails and leaves the file alone.
TEST(OpenTest, UnreadableFileIsMovedAsideAndTheIndexMadeAfresh) {
  // 8192 bytes without the SQLite header, which SQLite reports as `SQLITE_NOTADB` once it reads
  // the file.
  const std::string garbage(8192, 'x');
  // SQLite reads a file of one byte as an empty database: it is no index
  // either, and no older one to build afresh in its place.
  const std::string one_byte = "\x5d";
  for (const std::string& bytes : {garbage, one_byte}) {
    SCOPED_TRACE(bytes.size());
    TempDir dir;
    std::string path = dir.File("sessions.db");
    WriteFile(path, bytes);
    // Without the index lock the handle may not replace the file, so the error of the schema probe
    // reaches the caller unchanged, with its native code, and the bytes stay as they were.
    auto db = DB::Open(path, {.hold_index_lock = false});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().message(),
              "checking schema: probing schema (sessions.parent_session_id): file is not a database");
    EXPECT_TRUE(db.status().IsCorruption());
    EXPECT_EQ(db.status().native_code(), SQLITE_NOTADB);
    EXPECT_EQ(ReadFile(path), bytes);
  }
  {
    TempDir dir;
    std::string path = dir.File("sessions.db");
    WriteFile(path, garbage);
    // Another holder of the lock, even a shared one, keeps the open from moving the file. It fails
    // as it would without the lock, although it was asked with the default options.
    auto other = IndexLock::Shared(path);
    ASSERT_TRUE(other.ok()) << other.status().message();
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.status().message(), HasSubstr("file is not a database"));
    EXPECT_EQ(ReadFile(path), garbage);
  }

  // These three are opened with the default options and nobody else holding the lock, so each must
  // end in a fresh index with the old bytes moved aside.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"not a database", [&](const std::string& path) { WriteFile(path, garbage); }},
      {"one byte", [&](const std::string& path) { WriteFile(path, one_byte); }},
      {"malformed",
       [&](const std::string& path) {
         MakeCurrentFile(path, nullptr);
         // Page 1 past the file header holds the schema's b-tree.
         std::string bytes = ReadFile(path);
         // The loop below writes up to byte 4095, so the file must be longer than that.
         ASSERT_GT(bytes.size(), 4096u);
         // The first 100 bytes are the file header and stay intact. SQLite thus still takes the
         // file for a database and fails only on the page content, a different error from the one
         // the garbage bytes give.
         for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xff);
         WriteFile(path, bytes);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.File("sessions.db");
    tc.make(path);
    // An assertion that fails inside `make` returns from that lambda only; this stops the test
    // before it goes on with a half-prepared file.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string before = ReadFile(path);
    std::unique_ptr<DB> db;
    std::string log;
    OpenLogged(path, &db, &log);
    // `OpenLogged` leaves `db` null when the open fails, and the lines below dereference it.
    ASSERT_NE(db, nullptr);
    const std::string aside = db->RecoveredFrom();
    EXPECT_THAT(aside, ::testing::StartsWith(path + ".unreadable-"));
    // Moved, not converted: the file under its new name must equal the bytes read before the open,
    // so that a later carry-over has everything the old file had.
    EXPECT_EQ(ReadFile(aside), before);
    EXPECT_THAT(log, HasSubstr("cannot be read"));
    EXPECT_THAT(log, HasSubstr(aside));
    // The note is a file beside the index holding the path of the moved file and a newline. It is
    // what lets a later open, in another process too, report the same path through
    // `RecoveredFrom`.
    EXPECT_EQ(ReadFile(path + "-carryover"), aside + "\n");
    // The index is new and whole.
    {
      sql::Conn c = SideConn(path);
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions"), 0);
      EXPECT_EQ(QueryInt(c, "PRAGMA user_version"), kDataVersion);
    }
    // The carry-over stays due across opens until it has run; a file it
    // cannot read at all gives nothing, and it is not tried again.
    db.reset();
    auto again = DB::Open(path);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ((*again)->RecoveredFrom(), aside);
    // The salvage fails since the moved file is unreadable, yet the attempt counts as done: the
    // third open below reports an empty path. Otherwise each start would try the same hopeless
    // file again.
    EXPECT_FALSE(db::SalvageFrom(**again, aside).ok());
    // Destroys the handle inside the result and not the result itself, so no earlier handle is
    // left when the third open runs.
    again->reset();
    auto third = DB::Open(path);
    ASSERT_TRUE(third.ok()) << third.status().message();
    EXPECT_EQ((*third)->RecoveredFrom(), "");
    // Neither the failed salvage nor the two further opens may touch the moved file.
    EXPECT_EQ(ReadFile(aside), before);
  }
}

// An unreadable file whose move aside is refused (no room for the new
// name's entry, say) is left as it was, under its own name, and nothing is
// noted for a carry-over: the open fails with why the file cannot be read,
// and the log says why it was not moved. With the disk mended the next open
// moves it aside and makes the index afresh.
TEST(OpenTest, AnUnreadableFileThatCannotBeMovedAsideIsLeftAsItWas) {
  const std::string garbage(8192, 'x');
  TempDir dir;
  const std::string path = dir.File("sessions.db");
  WriteFile(path, garbage);
  testutil::FaultEnv env;
  // Only the rename of the index is made to fail. The probe that finds the file unreadable runs as
  // usual, so the test reaches the step between noticing the damage and making a new index.
  env.FailOn(testutil::FaultEnv::Op::kRename, "/sessions.db", ENOSPC);
  std::string log;
  base::SetLogOutputCallback([&](std::string_view line) { log += line; });
  auto opened = DB::Open(path, {.env = &env});
  // Restored before the first assertion: an assertion that returned earlier would leave the
  // process log calling a lambda that refers to the dead local `log`.
  base::SetLogOutputStderr();
  ASSERT_FALSE(opened.ok());
  // The caller gets the reason the file cannot be read, not the failed rename. The rename's own
  // error appears only in the log, checked below.
  EXPECT_EQ(opened.status().message(),
            "checking schema: probing schema (sessions.parent_session_id): file is not a database");
  // Exactly one injected failure: the refused rename was not tried a second time during this open.
  EXPECT_EQ(env.injected(), 1);
  EXPECT_THAT(log, HasSubstr("the index " + path + " cannot be read and was not moved aside: moving " + path +
                             " to " + path + ".unreadable-"));
  EXPECT_THAT(log, HasSubstr(": no space left on device\n"));
  EXPECT_EQ(ReadFile(path), garbage);
  // Only the index and its lock file may be left. A carry-over note here would send a later open
  // to a moved file that does not exist.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "sessions.db" || name == "sessions.db.lock") << name;
  }

  // Opened without the fault environment, so the rename goes through. This also shows that the
  // failed open left nothing behind that blocks the next one.
  auto mended = DB::Open(path);
  ASSERT_TRUE(mended.ok()) << mended.status().message();
  const std::string aside = (*mended)->RecoveredFrom();
  EXPECT_THAT(aside, ::testing::StartsWith(path + ".unreadable-"));
  EXPECT_EQ(ReadFile(aside), garbage);
  EXPECT_EQ(ReadFile(path + "-carryover"), aside + "\n");
}

// The exact totals are deliberate: a table, index or trigger added to or lost from the schema
// fails here even when no single name below covers it. A schema change has to adjust both the
// number and its breakdown.
TEST_F(DBTest, NewFileHasTheWholeSchema) {
  sql::Conn c = Side();
  // Tables named `sqlite_` are SQLite's own, such as the one behind AUTOINCREMENT, and those
  // starting with `messages_fts` are the full-text table and its shadow tables. Both are left out,
  // so the count covers ordinary tables only: 17 and the 5 later ones make 22.
  EXPECT_EQ(QueryInt(c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "AND name NOT LIKE 'messages_fts%'"),
            22);  // the search keys, the Chinese, Japanese and Korean runs, the symbol joins, the analytics
                  // figures and the sessions' tool call counts beside the 17
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'session_facts'"),
            1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts'"),
            1);
  const char* indexes[] = {
      "idx_sessions_ended",
      "idx_sessions_project",
      "idx_sessions_machine",
      "idx_sessions_parent",
      "idx_sessions_file_path",
      "idx_sessions_started",
      "idx_sessions_message_count",
      "idx_sessions_user_message_count",
      "idx_sessions_agent",
      "idx_tool_calls_session",
      "idx_tool_calls_category",
      "idx_tool_calls_skill",
      "idx_tool_calls_subagent",
      "idx_tool_result_events_session",
      "idx_tool_result_events_call",
      "idx_insights_lookup",
      "idx_insights_created",
      "idx_tasks_created",
      "idx_tasks_kind_created",
      "idx_tasks_status_created",
      "idx_tasks_project_created",
      "idx_tasks_kind_dedupe",
      "idx_pinned_session",
      "idx_pinned_created",
      "idx_runs_created",
      "idx_runs_kind_created",
      "idx_runs_status",
      "idx_runs_session_status",
      "idx_run_archives_pending",
      "idx_sessions_termination_status",
      "idx_tool_calls_file_path",
  };
  // Guards the list itself, as a name dropped from it by accident would otherwise just go
  // unchecked. These 31 and the five named further down give the 36 counted there.
  ASSERT_EQ(std::size(indexes), 31u);
  for (const char* name : indexes) {
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name}), 1)
        << name;
  }
  // A session's messages are found through the table's unique key alone.
  for (const char* name : {"idx_messages_session_ordinal", "idx_messages_session_role"}) {
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name}), 0) << name;
  }
  // Plus the index that keeps message deletes from scanning every tool call,
  // the one that finds the usage rows of a date window, the one that says
  // which sessions have current analytics figures, the narrow copy of the
  // sessions a sync and the stats read, and the one that finds the symbol
  // joins' lists that hold a message id above another.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 36);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_message_joins_last'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tool_calls_message'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_usage_time'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_session_facts_version'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sessions_scan'"), 1);
  // The script's seven, the nine that drop a session's analytics figures
  // when its messages, calls or events change, the three that keep the
  // sessions' tool call counts, and the one that follows deleted messages
  // for the symbol joins.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 20);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_joins_gone'"), 1);
  EXPECT_EQ(
      QueryInt(c,
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'session_facts_%'"),
      9);
  // The counter rows exist from the start with the value zero. The triggers' effect on them is
  // tested separately.
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'session_count'"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'tasks_insights_backfill_v1'"), 1);
  // Write-ahead logging is recorded in the file, so a connection that did not set it still sees
  // it.
  EXPECT_EQ(QueryText(c, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(db_->HasFTS());
}

// Opening runs the schema and migration steps again, so each must be repeatable. The test compares
// the text of the whole schema and checks that the counters did not count existing rows a second
// time.
TEST_F(DBTest, ReopeningChangesNothing) {
  Upsert(MakeSession("s1"));
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s1", 0, "a"), MakeMessage("s1", 1, "b")}).ok());
  std::string schema_before;
  {
    sql::Conn c = Side();
    // Sorted by name because the rows of `sqlite_master` have no promised order. Entries without
    // SQL text, such as automatic indexes, are skipped by `group_concat`.
    schema_before =
        *QueryText(c, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  }
  ASSERT_TRUE(db_->Close().ok());
  auto again = DB::Open(path_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  sql::Conn c = Side();
  EXPECT_EQ(*QueryText(c, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)"),
            schema_before);
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'session_count'"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 2);
}

// The changes go in as plain SQL and not through the handle's message methods, so only triggers
// can have kept the counter and the full-text table in step. Three inserts less one delete leave a
// count of 2.
TEST_F(DBTest, CountersAndFullTextFollowTheRows) {
  Upsert(MakeSession("s1"));
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s1", 0, "alpha"), MakeMessage("s1", 1, "bravo"),
                                   MakeMessage("s1", 2, "x")})
                  .ok());
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   TW_RETURN_IF_ERROR(tx.Exec("DELETE FROM messages WHERE ordinal = 2"));
                   return tx.Exec("UPDATE messages SET content = 'charlie' WHERE ordinal = 1");
                 })
                  .ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 2);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'charlie'"), 1);
  // An update has to remove the old words as well as add the new ones; a leftover entry would make
  // searches find text the message no longer has.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'bravo'"), 0);
  // Porter stemming over unicode61.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'alphas'"), 1);
}

// Puts one row into each table that hangs on a session, then purges it by way of the exclusion
// list. Rows that describe the session must go, while the list and the deletion queue must outlast
// it, since they concern ids of sessions that are gone.
TEST_F(DBTest, DeletingASessionCascades) {
  Upsert(MakeSession("s1"));
  Message m = MakeMessage("s1", 0, "hi");
  ToolCall call;
  call.tool_name = "Bash";
  call.category = "Bash";
  call.result_events.push_back(ToolResultEvent{.source = "wait_output", .status = "completed"});
  m.tool_calls.push_back(call);
  ASSERT_TRUE(db_->InsertMessages({m}).ok());
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   // The message id is assigned by the database, so it is selected from
                   // `messages`, which holds just the one row.
                   TW_RETURN_IF_ERROR(
                       tx.Exec("INSERT INTO pinned_messages (session_id, message_id, ordinal) SELECT 's1', "
                               "id, 0 FROM messages"));
                   TW_RETURN_IF_ERROR(tx.Exec("INSERT INTO starred_sessions (session_id) VALUES ('s1')"));
                   TW_RETURN_IF_ERROR(tx.Exec(
                       "INSERT INTO parser_display_names (session_id, display_name) VALUES ('s1', 'x')"));
                   TW_RETURN_IF_ERROR(tx.Exec("INSERT INTO excluded_sessions (id) VALUES ('s1')"));
                   return tx.Exec("INSERT INTO pg_deletion_queue (session_id) VALUES ('s1')");
                 })
                  .ok());
  ASSERT_TRUE(db_->PurgeExcludedSessions().ok());
  sql::Conn c = Side();
  for (const char* table : {"messages", "tool_calls", "tool_result_events", "pinned_messages",
                            "starred_sessions", "parser_display_names"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(QueryInt(c, fmt::format("SELECT COUNT(*) FROM {}", table)), 0);
  }
  // The counters must follow rows removed by a cascade too, not only those deleted directly.
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'session_count'"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 0);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM excluded_sessions"), 1);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM pg_deletion_queue"), 1);
}

// In each script the first statement is valid and the second breaks a rule. `Update` rolls back
// the whole script, so no case leaves rows that could disturb the next one.
TEST_F(DBTest, ConstraintsRefuseBadRows) {
  const struct {
    const char* script;
    // SQLite's extended result code. The general constraint code would not tell a failed CHECK
    // from a duplicate key.
    int extended_code;
  } refused[] = {
      {"INSERT INTO runs (id, kind, backend, status) VALUES ('r1', 'k', 'b', 's');"
       "INSERT INTO run_archives (run_id, payload_json, status) VALUES ('r1', '{}', 'bogus')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO runs (id, kind, backend, status) VALUES ('r2', 'k', 'b', 's');"
       "INSERT INTO run_archives (run_id, payload_json, attempts) VALUES ('r2', '{}', -1)",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO tasks (kind, status, title, dedupe_key) VALUES ('insight', 'running', 't', 'k');"
       "INSERT INTO tasks (kind, status, title, dedupe_key) VALUES ('insight', 'running', 't', 'k')",
       SQLITE_CONSTRAINT_UNIQUE},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.script);
    base::Status st = db_->Update([&](sql::Tx& tx) { return tx.conn().ExecScript(c.script); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.origin(), base::Status::Origin::kSqlite) << st.message();
    EXPECT_EQ(st.native_code(), c.extended_code) << st.message();
    // The helper must say yes to the duplicate key alone; a CHECK failure is a constraint error as
    // well but no uniqueness violation.
    EXPECT_EQ(sql::IsUniqueViolation(st), c.extended_code == SQLITE_CONSTRAINT_UNIQUE);
  }
  // The allowed neighbours of the refused duplicate: tasks without a key may repeat, and one key
  // may be used under two kinds. The last insert uses the same pair, 'insight' and 'k', as the
  // refused script, so it passes only because that script left nothing behind.
  base::Status st = db_->Update([](sql::Tx& tx) {
    return tx.conn().ExecScript(
        "INSERT INTO tasks (kind, status, title) VALUES ('insight', 'running', 't');"
        "INSERT INTO tasks (kind, status, title) VALUES ('insight', 'running', 't');"
        "INSERT INTO tasks (kind, status, title, dedupe_key) VALUES ('agent_session', 'running', 't', 'k');"
        "INSERT INTO tasks (kind, status, title, dedupe_key) VALUES ('insight', 'running', 't', 'k')");
  });
  EXPECT_TRUE(st.ok()) << st.message();
}

TEST_F(DBTest, DroppedFullTextTableComesBackFilled) {
  Upsert(MakeSession("s1"));
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s1", 0, "needle in hay")}).ok());
  ASSERT_TRUE(db_->DropFTS().ok());
  EXPECT_FALSE(db_->HasFTS());
  // Stored while there is no full-text table. The insert must still succeed, and the message can
  // be found later only if the rebuild reads the messages themselves.
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s1", 1, "another needle")}).ok());
  ASSERT_TRUE(db_->Close().ok());

  auto again = DB::Open(path_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE((*again)->HasFTS());
  sql::Conn c = Side();
  // Two hits: one message from before the drop and one from after it.
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'needle'"), 2);
  EXPECT_EQ(
      QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'messages_a%'"),
      3);

  // The same drop and refill without a reopen, to show that `RebuildFTS` does on a running handle
  // what the open did above.
  ASSERT_TRUE((*again)->DropFTS().ok());
  ASSERT_TRUE((*again)->RebuildFTS().ok());
  EXPECT_TRUE((*again)->HasFTS());
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'needle'"), 2);
}

// A file of an older edition has no tool call counts, or lost a trigger of
// theirs: the open counts every session's calls again, in the same step
// that makes the table and its triggers.
TEST_F(DBTest, ToolCallCountsAreMadeForAFileWithoutThem) {
  Upsert(MakeSession("s1"));
  Upsert(MakeSession("s2"));
  Upsert(MakeSession("s3"));
  // Takes the message by value and returns the copy with `n` calls added, so it can be used inside
  // the initialiser list below.
  auto calls = [](Message m, int n) {
    for (int i = 0; i < n; ++i) m.tool_calls.push_back(ToolCall{.tool_name = "Bash", .category = "Bash"});
    return m;
  };
  ASSERT_TRUE(db_->InsertMessages({calls(MakeMessage("s1", 0, "a"), 2), calls(MakeMessage("s1", 1, "b"), 1),
                                   calls(MakeMessage("s2", 0, "c"), 1), MakeMessage("s3", 0, "d")})
                  .ok());
  ASSERT_TRUE(db_->Close().ok());
  // The first script removes the table and all its triggers. The second keeps the table but drops
  // one trigger and sets every count to 9, so putting back the missing trigger alone would leave
  // wrong numbers; only a full recount gives the right ones.
  const char* older[] = {
      "DROP TRIGGER tool_call_counts_insert; DROP TRIGGER tool_call_counts_delete; "
      "DROP TRIGGER tool_call_counts_update; DROP TABLE session_tool_call_counts",
      "DROP TRIGGER tool_call_counts_delete; UPDATE session_tool_call_counts SET tool_call_count = 9",
  };
  for (const char* change : older) {
    SCOPED_TRACE(change);
    {
      sql::Conn c = Side();
      ASSERT_TRUE(c.ExecScript(change).ok());
    }
    auto again = DB::Open(path_);
    ASSERT_TRUE(again.ok()) << again.status().message();
    sql::Conn c = Side();
    // s1 has 2 + 1 = 3 calls and s2 has one. s3 has a message but no calls, and gets no row at all
    // rather than a zero.
    EXPECT_EQ(QueryText(c,
                        "SELECT group_concat(session_id || ':' || tool_call_count, ' ') FROM (SELECT * FROM "
                        "session_tool_call_counts ORDER BY session_id)"),
              "s1:3 s2:1");
    EXPECT_EQ(
        QueryInt(
            c,
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'tool_call_counts_%'"),
        3);
    // Counted on from there by the triggers.
    ASSERT_TRUE((*again)->InsertMessages({calls(MakeMessage("s3", 1, "e"), 2)}).ok());
    EXPECT_EQ(QueryInt(c, "SELECT tool_call_count FROM session_tool_call_counts WHERE session_id = 's3'"), 2);
    // Takes the two calls of s3 away again, so the second round starts from the same rows and can
    // expect the same "s1:3 s2:1".
    ASSERT_TRUE((*again)->ReplaceSessionMessages("s3", {MakeMessage("s3", 0, "d")}).ok());
    ASSERT_TRUE((*again)->Close().ok());
  }
}

// An earlier edition kept two more indexes on the messages, (session_id,
// ordinal) and (session_id, role); the open drops them, and every read of a
// session's messages they served gives the same rows through the table's
// unique key.
TEST_F(DBTest, AnEarlierEditionsMessageIndexesAreDroppedAndTheirReadsStay) {
  Upsert(MakeSession("a"));
  Upsert(MakeSession("b"));
  auto with_call = [](Message m, const char* tool_use_id) {
    m.tool_calls.push_back(ToolCall{.tool_name = "Bash", .category = "Bash", .tool_use_id = tool_use_id});
    return m;
  };
  // Inserted out of ordinal order, so that the row ids do not follow it;
  // even ordinals are the user's, odd ones the assistant's.
  ASSERT_TRUE(db_->InsertMessages({with_call(MakeMessage("a", 3, "third reply"), "early"),
                                   MakeMessage("a", 0, "first ask"), MakeMessage("a", 4, "last ask"),
                                   with_call(MakeMessage("a", 1, "first reply"), "first"),
                                   MakeMessage("a", 2, "second ask"), MakeMessage("b", 0, "other ask"),
                                   with_call(MakeMessage("b", 1, "other reply"), "other")})
                  .ok());
  // Closed so that the two old indexes are added behind the handle's back and the following open
  // finds them as part of the file.
  ASSERT_TRUE(db_->Close().ok());
  {
    sql::Conn c = Side();
    ASSERT_TRUE(c.ExecScript("CREATE INDEX idx_messages_session_ordinal ON messages(session_id, ordinal);"
                             "CREATE INDEX idx_messages_session_role ON messages(session_id, role)")
                    .ok());
  }

  std::string log;
  ASSERT_NO_FATAL_FAILURE(OpenLogged(path_, &db_, &log));
  EXPECT_THAT(log, HasSubstr("dropped idx_messages_session_ordinal"));
  EXPECT_THAT(log, HasSubstr("dropped idx_messages_session_role"));
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_messages_session_ordinal', "
                     "'idx_messages_session_role')"),
            0);

  auto ordinals = [](const std::vector<Message>& ms) {
    std::string out;
    for (const Message& m : ms) out += fmt::format("{}:{} ", m.ordinal, m.content);
    return out;
  };
  auto all = db_->GetAllMessages(Ctx(), "a");
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(ordinals(*all), "0:first ask 1:first reply 2:second ask 3:third reply 4:last ask ");
  // Starts at ordinal 3, goes down and takes two messages, so it gives 3 and 2; the starting
  // ordinal is included.
  auto down = db_->GetMessages(Ctx(), "a", 3, 2, /*ascending=*/false);
  ASSERT_TRUE(down.ok()) << down.status().message();
  EXPECT_EQ(ordinals(*down), "3:third reply 2:second ask ");
  // The session's last reply by ordinal, not by row id.
  auto last = StoredLastReplyCalls(*db_, "a");
  ASSERT_TRUE(last.ok()) << last.status().message();
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].tool_use_id, "early");

  // Each read finds the session's rows through the unique key, not by a
  // walk of the whole table.
  const char* reads[] = {
      "SELECT id FROM messages WHERE session_id = 'a' AND role = 'assistant' ORDER BY ordinal DESC LIMIT 1",
      "SELECT COUNT(*) FROM messages m WHERE m.session_id = 'a' AND m.role = 'user' AND m.is_system = 0",
      "SELECT id FROM messages WHERE session_id = 'a' AND ordinal >= 2 ORDER BY ordinal",
  };
  for (const char* read : reads) {
    auto plan = c.Prepare(fmt::format("EXPLAIN QUERY PLAN {}", read));
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    std::string details;
    for (;;) {
      auto row = plan->Step();
      ASSERT_TRUE(row.ok()) << row.status().message();
      if (!*row) break;
      // Column 3 of an `EXPLAIN QUERY PLAN` row is the readable description. A plan can have
      // several rows, so they are joined before the check.
      details += plan->Text(3) + "; ";
    }
    // `sqlite_autoindex_messages_1` is the name SQLite gives the index behind the table's unique
    // constraint. The parenthesis is left open because some of the plans may also constrain the
    // ordinal after `session_id=?`.
    EXPECT_THAT(details, HasSubstr("INDEX sqlite_autoindex_messages_1 (session_id=?")) << read;
  }

  // Reopened, nothing is dropped again.
  ASSERT_TRUE(db_->Close().ok());
  ASSERT_NO_FATAL_FAILURE(OpenLogged(path_, &db_, &log));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("dropped")));
}

// Makes an older file by taking away two columns and two indexes. The open must put all four back,
// with `messages` handled before `sessions`.
TEST(MigrationTest, AddsMissingColumnsInOrderAndBothLateIndexes) {
  TempDir dir;
  std::string path = dir.File("sessions.db");
  MakeCurrentFile(path, [](sql::Conn& c) {
    ASSERT_TRUE(c.ExecScript("DROP INDEX idx_sessions_termination_status;"
                             "DROP INDEX idx_tool_calls_file_path;"
                             "ALTER TABLE sessions DROP COLUMN risk_score;"
                             "ALTER TABLE messages DROP COLUMN stop_reason;")
                    .ok());
  });
  std::string log;
  {
    // The inner scope ends this capture, and closes the handle, before the second capture below
    // begins; the two would otherwise undo each other's redirect.
    LogCapture capture;
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    log = capture.Text();
  }
  size_t msg = log.find("migration: added column messages.stop_reason");
  size_t ses = log.find("migration: added column sessions.risk_score");
  ASSERT_NE(msg, std::string::npos) << log;
  ASSERT_NE(ses, std::string::npos) << log;
  EXPECT_LT(msg, ses);
  // Two lines for the two columns and nothing else: the indexes are made again without a message,
  // so a third line means the open did something unexpected.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  sql::Conn c = SideConn(path);
  EXPECT_EQ(QueryInt(c,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_sessions_termination_status', "
                     "'idx_tool_calls_file_path')"),
            2);

  // An up-to-date file adds nothing.
  LogCapture capture;
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("added column")));
}

// A price table written before one-hour cache writes had a rate of their
// own gets the column at the open; its rows keep their prices, and an
// Anthropic model's one-hour rate is twice its input rate until the price
// list gives one.
TEST(MigrationTest, PriceTableGainsTheOneHourRate) {
  TempDir dir;
  std::string path = dir.File("sessions.db");
  MakeCurrentFile(path, [](sql::Conn& c) {
    // The column goes first and the rows are inserted afterwards, so they are written as a program
    // without that column would have written them.
    ASSERT_TRUE(c.ExecScript("ALTER TABLE model_pricing DROP COLUMN cache_creation_1h_per_mtok;"
                             "INSERT INTO model_pricing (model_pattern, input_per_mtok, output_per_mtok, "
                             "cache_creation_per_mtok, cache_read_per_mtok) VALUES "
                             "('claude-opus-4-6', 5, 25, 6.25, 0.5), ('gpt-5', 1.25, 10, 0, 0.125)")
                    .ok());
  });
  LogCapture capture;
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_THAT(capture.Text(), HasSubstr("migration: added column model_pricing.cache_creation_1h_per_mtok"));
  auto map = LoadPricingMap(**db);
  ASSERT_TRUE(map.ok()) << map.status().message();
  // Mind the order: `ModelRates` takes the cache read rate before the cache write rate, while the
  // SQL above and `ModelPricing` below take the write rate first. The last figure is the derived
  // one, 2 × 5 = 10.
  EXPECT_EQ((*map)->at("claude-opus-4-6"), (ModelRates{5, 25, 0.5, 6.25, 10}));
  // The derived rate is for Anthropic models only, so this one stays at 0 and does not become 2.5.
  EXPECT_EQ((*map)->at("gpt-5"), (ModelRates{1.25, 10, 0.125, 0, 0}));
  // Same figures, but now the one-hour rate is given outright. The check reads it back from the
  // stored row and not from the derived map.
  ModelPricing fetched{"claude-opus-4-6", 5, 25, 6.25, 0.5, ""};
  fetched.cache_creation_1h_per_mtok = 10;
  ASSERT_TRUE(db::UpsertModelPricing(**db, {fetched}).ok());
  EXPECT_EQ((*db::GetModelPricing(**db, "claude-opus-4-6"))->cache_creation_1h_per_mtok, 10);
}

// Ids of deleted insights and tasks are never handed out again. A file
// whose two tables were made without AUTOINCREMENT is rebuilt once at open,
// every row, id and index kept, and the insight counter starts above every
// id the task history still names (insight 3 is gone, its task stays).
TEST(MigrationTest, InsightAndTaskIdsOfDeletedRowsAreNotUsedAgain) {
  TempDir dir;
  std::string path = dir.File("sessions.db");
  // Both tables are made again with a plain `INTEGER PRIMARY KEY`, for which SQLite gives the
  // highest id still present plus one. The rows are chosen so that this rule and AUTOINCREMENT
  // give different next ids.
  MakeCurrentFile(path, [](sql::Conn& c) {
    ASSERT_TRUE(c.ExecScript(R"sql(
DROP TABLE insights;
DROP TABLE tasks;
CREATE TABLE insights (
  id INTEGER PRIMARY KEY,
  type TEXT NOT NULL,
  date_from TEXT NOT NULL,
  date_to TEXT NOT NULL,
  project TEXT,
  agent TEXT NOT NULL,
  model TEXT,
  prompt TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX idx_insights_lookup ON insights(type, date_from, project);
CREATE INDEX idx_insights_created ON insights(created_at DESC);
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  title TEXT NOT NULL,
  project TEXT,
  agent TEXT,
  model TEXT,
  params_json TEXT,
  summary_json TEXT,
  result_json TEXT,
  ref_id TEXT,
  dedupe_key TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  started_at TEXT,
  completed_at TEXT
);
CREATE INDEX idx_tasks_created ON tasks(created_at DESC, id DESC);
CREATE INDEX idx_tasks_kind_created ON tasks(kind, created_at DESC, id DESC);
CREATE INDEX idx_tasks_status_created ON tasks(status, created_at DESC, id DESC);
CREATE INDEX idx_tasks_project_created ON tasks(project, created_at DESC, id DESC) WHERE project IS NOT NULL;
CREATE UNIQUE INDEX idx_tasks_kind_dedupe ON tasks(kind, dedupe_key) WHERE dedupe_key IS NOT NULL;
INSERT INTO insights (id, type, date_from, date_to, project, agent, model, prompt, content, created_at) VALUES
  (1, 'daily', '2026-01-01', '2026-01-01', NULL, 'claude', 'm', NULL, 'one', '2026-01-01T00:00:00.000Z'),
  (2, 'daily', '2026-01-02', '2026-01-02', 'p', 'codex', NULL, 'why', 'two', '2026-01-02T00:00:00.000Z');
INSERT INTO tasks (id, kind, status, title, ref_id, dedupe_key, project, created_at) VALUES
  (1, 'insight', 'succeeded', 'Activity insight 2026-01-01', '1', 'insight:1', NULL, '2026-01-01T00:00:00.000Z'),
  (2, 'insight', 'succeeded', 'Activity insight 2026-01-02', '2', 'insight:2', 'p', '2026-01-02T00:00:00.000Z'),
  (3, 'insight', 'succeeded', 'Activity insight 2026-01-03', '3', 'insight:3', NULL, '2026-01-03T00:00:00.000Z'),
  (7, 'context_analysis', 'succeeded', 'Context analysis', NULL, NULL, 'p', '2026-01-04T00:00:00.000Z');
)sql")
                    .ok());
  });
  // In SQL, joining text with NULL gives NULL, and `group_concat` skips NULLs, so without `ifnull`
  // a row with one empty column would vanish from the comparison and its loss would go unnoticed.
  const std::string insight_rows =
      "SELECT group_concat(id || '|' || type || '|' || date_from || '|' || "
      "ifnull(project, '-') || '|' || agent || '|' || ifnull(model, '-') || '|' || "
      "ifnull(prompt, '-') || '|' || content || '|' || created_at, ';') FROM "
      "(SELECT * FROM insights ORDER BY id)";
  const std::string task_rows =
      "SELECT group_concat(id || '|' || kind || '|' || title || '|' || "
      "ifnull(ref_id, '-') || '|' || ifnull(dedupe_key, '-') || '|' || "
      "ifnull(project, '-') || '|' || created_at, ';') FROM (SELECT * FROM tasks "
      "ORDER BY id)";
  std::optional<std::string> insights_before, tasks_before;
  {
    // Read before the open under test, over a connection that is closed again at the end of this
    // scope.
    sql::Conn c = SideConn(path);
    insights_before = QueryText(c, insight_rows);
    tasks_before = QueryText(c, task_rows);
  }
  std::string log;
  std::unique_ptr<DB> db;
  ASSERT_NO_FATAL_FAILURE(OpenLogged(path, &db, &log));
  EXPECT_THAT(log,
              HasSubstr("migration: rebuilt insights so that the ids of deleted rows are not used again"));
  EXPECT_THAT(log, HasSubstr("migration: rebuilt tasks so that the ids of deleted rows are not used again"));
  {
    sql::Conn c = SideConn(path);
    EXPECT_EQ(QueryText(c, insight_rows), insights_before);
    EXPECT_EQ(QueryText(c, task_rows), tasks_before);
    for (const char* table : {"insights", "tasks"}) {
      EXPECT_THAT(QueryText(c, "SELECT sql FROM sqlite_master WHERE name = ?", {table}).value_or(""),
                  HasSubstr("AUTOINCREMENT"))
          << table;
    }
    // Two indexes on insights and five on tasks. Rebuilding a table drops its indexes with it, so
    // all seven must have been made again.
    EXPECT_EQ(QueryInt(c,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name IN "
                       "('insights', 'tasks')"),
              7);
    // No table or index of the rebuild's intermediate step may remain under its temporary name.
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%before_autoincrement%'"), 0);
  }

  Insight in;
  in.type = "daily";
  in.date_from = in.date_to = "2026-01-05";
  in.agent = "claude";
  in.content = "new";
  base::Result<int64_t> id = db::InsertInsight(*db, in);
  ASSERT_TRUE(id.ok()) << id.status().message();
  // The highest insight left is 2, so counting on from the table alone would give 3. Task 3 still
  // refers to insight 3, and a new insight with that id would be taken for the old one.
  EXPECT_EQ(*id, 4) << "insight 3 is gone, but its task still names it";
  ASSERT_TRUE(db::DeleteInsight(*db, *id).ok());
  id = db::InsertInsight(*db, in);
  ASSERT_TRUE(id.ok());
  // Insight 4 has just been deleted. Without AUTOINCREMENT the highest remaining id would again be
  // 2 and the next one 3.
  EXPECT_EQ(*id, 5);

  Task t;
  t.kind = "permissions_scan";
  t.status = "succeeded";
  t.title = "scan";
  base::Result<int64_t> task = db::InsertTask(*db, t);
  ASSERT_TRUE(task.ok()) << task.status().message();
  // The highest task is 7, so the counter goes on at 8 and does not fill the gap from 4 to 6.
  // After 8 is deleted the next is 9, not 8 again.
  EXPECT_EQ(*task, 8);
  ASSERT_TRUE(db::DeleteTask(*db, *task).ok());
  task = db::InsertTask(*db, t);
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(*task, 9);
  // Closed before the second open, so that the check for a repeated rebuild concerns a fresh open
  // of the finished file.
  ASSERT_TRUE(db->Close().ok());

  // Done once: the next open rebuilds nothing.
  LogCapture capture;
  auto again = DB::Open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("rebuilt")));
}

// The insert succeeds before the callback returns its error, so the row must be gone afterwards,
// and the caller must get that very error back. The second insert of the same key shows that the
// failed transaction left neither the row nor a transaction open.
TEST_F(DBTest, UpdateRollsBackOnError) {
  const base::Status boom = base::NewSentinel("boom");
  base::Status st = db_->Update([&](sql::Tx& tx) {
    TW_RETURN_IF_ERROR(tx.Exec("INSERT INTO pg_sync_state (key, value) VALUES ('k', 'v')"));
    return boom;
  });
  EXPECT_TRUE(st.Is(boom));
  EXPECT_EQ(*db::GetSyncState(*db_, "k"), "");
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   return tx.Exec("INSERT INTO pg_sync_state (key, value) VALUES ('k', 'v')");
                 })
                  .ok());
  EXPECT_EQ(*db::GetSyncState(*db_, "k"), "v");
}

TEST_F(DBTest, SyncStateRoundTrips) {
  // A key that was never set reads as an empty string and not as an error, so a caller cannot tell
  // it from a key stored empty.
  EXPECT_EQ(*db::GetSyncState(*db_, "last_push_at"), "");
  ASSERT_TRUE(db::SetSyncState(*db_, "last_push_at", "2026-01-01T00:00:00Z").ok());
  // Setting an existing key replaces its value; the second call must not fail on the duplicate.
  ASSERT_TRUE(db::SetSyncState(*db_, "last_push_at", "2026-02-01T00:00:00Z").ok());
  EXPECT_EQ(*db::GetSyncState(*db_, "last_push_at"), "2026-02-01T00:00:00Z");
}

TEST_F(DBTest, LockContextGivesUpWhenCancelled) {
  // The test thread already holds the token when it asks again below, so that second request can
  // end only through the cancellation.
  db_->WriteToken().Lock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Status st = db_->WriteToken().LockContext(ctx);
  canceller.join();
  EXPECT_TRUE(st.Is(base::kErrCanceled)) << st.message();
  db_->WriteToken().Unlock();  // the token stayed with its holder
  // Succeeds only if the cancelled request neither kept the token nor left it marked as taken.
  EXPECT_TRUE(db_->WriteToken().LockContext(base::Context::Background()).ok());
  db_->WriteToken().Unlock();
}

TEST_F(DBTest, ReopenClosesWhatThePreviousReopenReplaced) {
  // The shared pointer keeps the pool object alive after the handle has let go of it, so its
  // closed state can still be asked.
  std::shared_ptr<Pool> first = db_->Reader();
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_FALSE(first->closed());  // a reader that loaded it may still finish
  std::shared_ptr<Pool> second = db_->Reader();
  // Pools are closed one reopen late: the first reopen retires `first`, and the second closes it
  // and retires `second`. A reader therefore has until the next reopen to finish on a pool it has
  // loaded.
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  Upsert(MakeSession("after-reopen"));
  EXPECT_TRUE(db_->GetSessionVersion("after-reopen").found);
}

// Tells two ways of closing apart. After `CloseConnections` calls fail but `Reopen` brings the
// handle back; after `Close` the state is final, and `Reopen` fails as well.
TEST_F(DBTest, ClosedHandleAnswersEveryCallWithAnError) {
  Upsert(MakeSession("s1"));
  ASSERT_TRUE(db_->CloseConnections().ok());
  EXPECT_TRUE(db_->UpsertSession(MakeSession("s2")).Is(sql::kErrDatabaseClosed));
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_TRUE(db_->GetSessionVersion("s1").found);

  ASSERT_TRUE(db_->CloseConnections().ok());
  ASSERT_TRUE(db_->Close().ok());
  ASSERT_TRUE(db_->Close().ok());  // twice is harmless
  EXPECT_TRUE(db_->UpsertSession(MakeSession("s2")).Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(db_->InsertMessages({MakeMessage("s1", 5, "x")}).Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(db_->ReplaceSessionMessages("s1", {}).Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(
      db_->GetMessages(base::Context::Background(), "s1", 0, 10, true).status().Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(db::GetSyncState(*db_, "k").status().Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(db_->Update([](sql::Tx&) { return base::Status::OK(); }).Is(sql::kErrDatabaseClosed));
  EXPECT_TRUE(db::SessionCost(*db_, base::Context::Background(), "s1").status().Is(sql::kErrDatabaseClosed));
  // These three have no status to return, so a closed handle answers with the values that mean
  // nothing there: no full-text search, ordinal -1 and session not found.
  EXPECT_FALSE(db_->HasFTS());
  EXPECT_EQ(db_->MaxOrdinal("s1"), -1);
  EXPECT_FALSE(db_->GetSessionVersion("s1").found);
  EXPECT_FALSE(db_->Reopen().ok());
}

TEST_F(DBTest, CancelledContextStopsALongStatement) {
  auto lease = db_->Reader()->Acquire();
  ASSERT_TRUE(lease.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ties the context to this connection while in scope. Declared after the lease, it is undone
  // first, so the connection goes back without it.
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // Never ends on its own.
  auto r = lease->conn().QueryInt(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  // Joined before the assertions, since returning from the test with a thread still joinable would
  // end the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::kErrCanceled)) << r.status().message();

  // A context that is already done fails before any statement.
  auto msgs = db_->GetMessages(ctx, "s1", 0, 10, true);
  ASSERT_FALSE(msgs.ok());
  EXPECT_TRUE(msgs.status().Is(base::kErrCanceled));
}

// Writes have to go through `Update` and its single writer. A pooled reader must be refused by
// SQLite itself, whatever the calling code intends.
TEST_F(DBTest, ReaderConnectionsRefuseWrites) {
  auto lease = db_->Reader()->Acquire();
  ASSERT_TRUE(lease.ok());
  base::Status st = lease->conn().Exec("INSERT INTO pg_sync_state (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.origin(), base::Status::Origin::kSqlite) << st.message();
  EXPECT_EQ(st.native_code(), SQLITE_READONLY) << st.message();
}

TEST_F(DBTest, IndexVersionMovesWithEveryCommittedChangeAndNothingElse) {
  // Gives 0 when the version cannot be read, after recording the failure, so the test goes on and
  // reports every step that went wrong.
  auto version = [&] {
    auto v = db_->IndexVersion();
    EXPECT_TRUE(v.ok()) << v.status().message();
    return v.ok() ? *v : 0;
  };
  const uint64_t start = version();
  EXPECT_EQ(version(), start);
  // Reads change nothing.
  ASSERT_TRUE(db_->ListSessions(base::Context::Background(), {}).ok());
  EXPECT_EQ(version(), start);
  // A write of this handle.
  Upsert(MakeSession("a"));
  const uint64_t after_write = version();
  EXPECT_NE(after_write, start);
  EXPECT_EQ(version(), after_write);
  // A write of another connection to the file (another program).
  {
    // The handle has no part in this write, so the version cannot be a mere count of its own
    // commits; it has to notice changes to the file.
    sql::Conn c = Side();
    ASSERT_TRUE(c.Exec("UPDATE sessions SET project = 'other' WHERE id = 'a'").ok());
  }
  const uint64_t after_other = version();
  EXPECT_NE(after_other, after_write);
  // A new cursor key, and a reopen.
  db_->SetCursorSecret("k");
  const uint64_t after_key = version();
  EXPECT_NE(after_key, after_other);
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_NE(version(), after_key);
  // Closed: no version at all.
  ASSERT_TRUE(db_->Close().ok());
  // An error rather than some last known number, so a caller cannot take a closed index for an
  // unchanged one.
  EXPECT_FALSE(db_->IndexVersion().ok());
}

TEST_F(DBTest, SnapshotReadersSideBySideReadOneStateOrTheFirstReadsAlone) {
  Upsert(MakeSession("a"));
  // Matches no session but does read the table. In SQLite a deferred transaction fixes its
  // snapshot at the first read, so a cheap real statement is needed to pin each reader to a state.
  const char* touch = "SELECT COUNT(*) FROM sessions WHERE rowid = 0";
  const base::Context& ctx = base::Context::Background();
  auto version = [&] { return db_->IndexVersion(); };
  // Waits for one reader as any caller would and takes up to `extra` more only if they are idle,
  // so the number of readers is a wish and not a promise. The first one is always at the front,
  // which is where the fallback looks for it.
  auto readers_of = [&](size_t extra) {
    std::vector<std::unique_ptr<SnapshotReader>> readers;
    auto first = db_->Reader()->Acquire();
    EXPECT_TRUE(first.ok());
    readers.push_back(std::make_unique<SnapshotReader>(std::move(first).value(), ctx));
    for (Lease& l : IdleReaders(*db_->Reader(), extra)) {
      readers.push_back(std::make_unique<SnapshotReader>(std::move(l), ctx));
    }
    return readers;
  };
  auto count = [](SnapshotReader& r) {
    auto n = r.lease.conn().QueryInt("SELECT COUNT(*) FROM sessions");
    EXPECT_TRUE(n.ok()) << n.status().message();
    return n.ok() ? n->value_or(-1) : -1;
  };
  {
    // Nothing committed in between: every reader is kept, and a commit
    // after they began is seen by none of them.
    auto readers = readers_of(2);
    ASSERT_EQ(readers.size(), 3u);
    // Compares the version read beforehand with the one read through the callback once the readers
    // have begun. If they are equal, no commit fell in between and the snapshots all show one
    // state.
    auto same = BeginSnapshots(version, db_->IndexVersion(), touch, &readers);
    ASSERT_TRUE(same.ok()) << same.status().message();
    EXPECT_TRUE(*same);
    ASSERT_EQ(readers.size(), 3u);
    Upsert(MakeSession("b"));
    // Session b was committed after the snapshots were taken, so each reader still counts only a.
    for (auto& r : readers) EXPECT_EQ(count(*r), 1);
  }
  {
    // A commit after the version was read: the first reader reads on alone.
    base::Result<uint64_t> before = db_->IndexVersion();
    // Falls between reading the version and starting the readers. Their snapshots can no longer be
    // shown to agree, so the extra readers are dropped and the call still succeeds, with false.
    Upsert(MakeSession("c"));
    auto readers = readers_of(2);
    auto same = BeginSnapshots(version, before, touch, &readers);
    ASSERT_TRUE(same.ok()) << same.status().message();
    EXPECT_FALSE(*same);
    ASSERT_EQ(readers.size(), 1u);
    // The remaining reader began after the commit and sees a, b and c.
    EXPECT_EQ(count(*readers.front()), 3);
  }
  {
    // No version to compare with: the first reader reads alone.
    auto readers = readers_of(1);
    // An unknown earlier version is treated like a changed one and its error is not passed on: two
    // readers go in and one comes out.
    auto same =
        BeginSnapshots(version, base::Result<uint64_t>(base::Status::Error("no version")), touch, &readers);
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(*same);
    EXPECT_EQ(readers.size(), 1u);
  }
}

TEST_F(DBTest, StatsCountTheListedRootSessionsOnly) {
  auto stats = [&] {
    auto st = db_->GetStats(base::Context::Background(), false, false);
    EXPECT_TRUE(st.ok()) << st.status().message();
    return st.ok() ? *st : Stats{};
  };
  Stats empty = stats();
  EXPECT_EQ(empty.session_count, 0);
  EXPECT_EQ(empty.message_count, 0);
  EXPECT_EQ(empty.project_count, 0);
  EXPECT_EQ(empty.machine_count, 0);
  // With no sessions there is no earliest one; the field is empty rather than an empty string.
  EXPECT_FALSE(empty.earliest_session.has_value());

  struct Row {
    const char* id;
    const char* project;
    const char* machine;
    int64_t messages;
    const char* started_at;
    const char* relationship;
  };
  // Every row that must not count has a project and machine of its own and an earlier start than
  // a, b and c, so letting one in would change the projects, the machines or the earliest date
  // even if the totals happened to fit.
  const Row rows[] = {
      {"a", "p1", "m1", 3, "2026-01-05T00:00:00Z", ""},
      {"b", "p1", "m2", 5, "2026-01-03T00:00:00Z", ""},
      {"c", "p2", "m1", 1, "2026-01-04T00:00:00Z", ""},
      // Not counted: a subagent, a fork, a session without messages, one in the trash.
      {"d", "p3", "m3", 7, "2026-01-01T00:00:00Z", "subagent"},
      {"e", "p4", "m4", 4, "2026-01-01T00:00:00Z", "fork"},
      {"f", "p5", "m5", 0, "2026-01-01T00:00:00Z", ""},
      {"g", "p6", "m6", 9, "2026-01-01T00:00:00Z", ""},
  };
  for (const Row& r : rows) {
    Session s = MakeSession(r.id);
    s.project = r.project;
    s.machine = r.machine;
    s.message_count = r.messages;
    s.started_at = r.started_at;
    s.relationship_type = r.relationship;
    Upsert(s);
  }
  // Moves g to the trash after it was stored like the others, so being deleted is its only reason
  // not to count.
  ASSERT_TRUE(db_->SoftDeleteSession("g").ok());
  Stats got = stats();
  // Only a, b and c count: 3 + 5 + 1 = 9 messages, projects p1 and p2, machines m1 and m2. The
  // earliest start is that of b, which is neither the first row inserted nor the excluded 1
  // January.
  EXPECT_EQ(got.session_count, 3);
  EXPECT_EQ(got.message_count, 9);
  EXPECT_EQ(got.project_count, 2);
  EXPECT_EQ(got.machine_count, 2);
  EXPECT_EQ(got.earliest_session, std::optional<std::string>("2026-01-03T00:00:00Z"));
}

}  // namespace
}  // namespace tarnwick::db
