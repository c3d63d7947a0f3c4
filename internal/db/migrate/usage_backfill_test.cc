/*
 * Tests two ways of filling in usage on stored Claude assistant messages: copying it from an older
 * SQLite file, and reading it again from the session's JSONL file. The backfill tests insert
 * sessions and messages without usage through a side connection, run one backfill on that
 * connection, and read the rows, session totals and `stats` marker back with SQL. The marker
 * matters as much as the data, since it records whether a pass is finished. The last two tests
 * cover the read-only URI used to attach a database file.
 */
#include "internal/db/migrate/usage_backfill.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/db/db_test_util.h"
#include "internal/parser/claude/claude.h"
#include "internal/testutil/paths.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
namespace {

using testing::Exec;
using testing::QueryInt;
using testing::QueryText;
using testing::SideConn;
using testing::WriteFile;

class UsageBackfillTest : public testing::DBTest {
 protected:
  // The agent is fixed to 'claude', so a session can be Claude here while the older file lists the
  // same id under another agent, as "s2" does below.
  void AddClaudeSession(sql::Conn& c, const std::string& id, std::string_view file = "") {
    Exec(c, "INSERT INTO sessions (id, project, agent, file_path) VALUES (?, 'p', 'claude', ?)",
         {id, sql::NullIfEmpty(file)});
  }
  // The insert leaves out usage, counters and flags, so they take their column defaults ('' and
  // 0). Whatever a test later finds in them was put there by the backfill.
  void AddAssistant(sql::Conn& c, const std::string& session, int ordinal, std::optional<std::string> ts,
                    std::string_view model = "") {
    Exec(c,
         "INSERT INTO messages (session_id, ordinal, role, content, timestamp, model) "
         "VALUES (?, ?, 'assistant', 'x', ?, ?)",
         {session, ordinal, ts, model});
  }
};

TEST_F(UsageBackfillTest, VantorelCopiesMatchingUsageFromReadOnlyFile) {
  const std::string old_path = dir_.File("old.db");
  {
    // The inner scope closes this connection before the backfill opens the same file.
    sql::Conn old = SideConn(old_path);
    Exec(old, "CREATE TABLE sessions (id TEXT, agent TEXT)");
    Exec(old,
         "CREATE TABLE messages (session_id TEXT, ordinal INTEGER, role TEXT, token_usage TEXT, model TEXT, "
         "timestamp TEXT, output_tokens INTEGER, has_output_tokens INTEGER)");
    Exec(old, "INSERT INTO sessions VALUES ('s1', 'claude'), ('s2', 'codex')");
    Exec(old,
         "INSERT INTO messages VALUES "
         "('s1', 0, 'assistant', '{\"output_tokens\":7}', 'old-model', '2026-01-01T00:00:00.500Z', 7, NULL),"
         "('s1', 1, 'assistant', '{\"output_tokens\":9}', 'm', '2026-01-01T00:00:09Z', 9, 1),"
         "('s1', 2, 'assistant', '{\"output_tokens\":5}', 'm', '2026-01-01T00:00:20Z', 5, 1),"
         "('s2', 0, 'assistant', '{\"output_tokens\":3}', 'm', '', 3, 1)");
  }
  sql::Conn side = Side();
  AddClaudeSession(side, "s1");
  AddClaudeSession(side, "s2");
  AddAssistant(side, "s1", 0, "2026-01-01T00:00:00Z", "kept-model");  // same second
  AddAssistant(side, "s1", 1, "");                                    // empty time matches
  AddAssistant(side, "s1", 2, "2026-01-01T00:00:21Z");                // another second
  AddAssistant(side, "s2", 0, "");                                    // old session is not Claude
  ASSERT_TRUE(backfillClaudeUsageFromVantorelPathLocked(side, old_path, "test_marker").ok());

  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = 's1' AND ordinal = 0"),
            "{\"output_tokens\":7}");
  // A model already stored wins over the older file's 'old-model'. Ordinal 1 was stored with an
  // empty model, so it takes 'm' from the older file.
  EXPECT_EQ(QueryText(side, "SELECT model FROM messages WHERE session_id = 's1' AND ordinal = 0"),
            "kept-model");
  // NULL flag: presence inferred from the usage and counters.
  EXPECT_EQ(QueryInt(side, "SELECT has_output_tokens FROM messages WHERE session_id = 's1' AND ordinal = 0"),
            1);
  EXPECT_EQ(QueryText(side, "SELECT model FROM messages WHERE session_id = 's1' AND ordinal = 1"), "m");
  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = 's1' AND ordinal = 2"), "");
  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = 's2'"), "");
  // 7 + 9 = 16: the 5 of ordinal 2 is left out because its times, :20 and :21, differ by a second
  // and nothing was copied.
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = 's1'"), 16);
  EXPECT_EQ(QueryInt(side, "SELECT has_total_output_tokens FROM sessions WHERE id = 's1'"), 1);
  // The marker is set although two of the four stored messages found no match; unmatched rows do
  // not keep the pass open.
  EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = 'test_marker'"), 1);
  // The attached database must be gone afterwards: the connection lives on, and SQLite refuses a
  // second attach under a name still in use.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM pragma_database_list WHERE name = 'vantorel_backfill'"), 0);
}

TEST_F(UsageBackfillTest, VantorelMissingFileOrColumns) {
  sql::Conn side = Side();
  // Missing file and empty path: nothing, marker unset.
  ASSERT_TRUE(backfillClaudeUsageFromVantorelPathLocked(side, dir_.File("absent.db"), "m1").ok());
  ASSERT_TRUE(backfillClaudeUsageFromVantorelPathLocked(side, "", "m1").ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'm1'"), 0);
  // SQLite creates a missing file when it opens one with its default flags, so this checks that
  // looking for the older database leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent.db")));

  // Each schema lacks one thing the copy needs: the role column, the messages table, or the id of
  // sessions.
  struct {
    const char* name;
    const char* schema;
  } cases[] = {
      {"no-role",
       "CREATE TABLE messages (session_id TEXT, ordinal INTEGER, token_usage TEXT); "
       "CREATE TABLE sessions (id TEXT)"},
      {"no-messages", "CREATE TABLE sessions (id TEXT)"},
      {"no-session-id",
       "CREATE TABLE messages (session_id TEXT, ordinal INTEGER, role TEXT, token_usage TEXT); "
       "CREATE TABLE sessions (name TEXT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string(c.name) + ".db");
    {
      sql::Conn old = SideConn(path);
      ASSERT_TRUE(old.ExecScript(c.schema).ok());
    }
    ASSERT_TRUE(backfillClaudeUsageFromVantorelPathLocked(side, path, c.name).ok());
    // Unlike an absent file, a file that is there but lacks the needed columns counts as done.
    // Each case uses its own name as marker key, because all of them share one connection and one
    // marker would otherwise answer for the next case.
    EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = ?", {c.name}), 1);
  }
}

TEST_F(UsageBackfillTest, FileBackfillCopiesParsedUsage) {
  const std::string file = dir_.File("claude.jsonl");
  WriteFile(
      file,
      R"({"type":"user","uuid":"u1","sessionId":"abc","timestamp":"2026-01-01T00:00:00Z","cwd":"/p","message":{"role":"user","content":"hello"}})"
      "\n"
      R"({"type":"assistant","uuid":"u2","parentUuid":"u1","sessionId":"abc","timestamp":"2026-01-01T00:00:05.250Z","requestId":"req1","message":{"id":"msg1","role":"assistant","model":"claude-x","stop_reason":"end_turn","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":7}}})"
      "\n");
  // Parsed here first because the stored rows must carry the session id and ordinal the parser
  // gives, or the backfill would have nothing to match.
  auto parsed = parser::ParseClaudeSession(file, "p", "local");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_FALSE(parsed->empty());
  const parser::ParseResult& r = parsed->front();
  // Points into `parsed`, which must stay alive and unchanged until the last check.
  const parser::ParsedMessage* assistant = nullptr;
  for (const auto& m : r.messages) {
    if (m.role == parser::kRoleAssistant) assistant = &m;
  }
  ASSERT_NE(assistant, nullptr);

  sql::Conn side = Side();
  // The check for a count of 0 after the first pass means something only if the marker is absent
  // beforehand.
  Exec(side, "DELETE FROM stats WHERE key = 'claude_usage_backfill_v2'");
  AddClaudeSession(side, r.session.id, file);
  // Stored as :05 while the file says :05.250, so the match has to ignore the fraction of a
  // second.
  AddAssistant(side, r.session.id, static_cast<int>(assistant->ordinal), "2026-01-01T00:00:05Z");
  // This path is never written, which gives the pass one session it cannot read beside one it can.
  AddClaudeSession(side, "gone", dir_.File("deleted.jsonl"));
  AddAssistant(side, "gone", 0, "");

  ASSERT_TRUE(backfillClaudeMessageUsageLocked(side).ok());
  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = ?", {r.session.id}),
            assistant->token_usage);
  EXPECT_EQ(QueryText(side, "SELECT claude_request_id FROM messages WHERE session_id = ?", {r.session.id}),
            "req1");
  EXPECT_EQ(QueryText(side, "SELECT stop_reason FROM messages WHERE session_id = ?", {r.session.id}),
            "end_turn");
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = ?", {r.session.id}), 7);
  // The missing file was skipped, so the pass runs again at the next open.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM stats WHERE key = 'claude_usage_backfill_v2'"), 0);

  // With the only unreadable session removed, the second pass has nothing to skip and sets the
  // marker.
  Exec(side, "DELETE FROM sessions WHERE id = 'gone'");
  ASSERT_TRUE(backfillClaudeMessageUsageLocked(side).ok());
  EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = 'claude_usage_backfill_v2'"), 1);
}

// The session total the backfill recomputes counts each reply once: the
// fixture's replies ran tools in parallel, so their lines repeat one usage.
TEST_F(UsageBackfillTest, FileBackfillCountsEachResponseOnce) {
  const std::string file =
      testutil::SourceDir() +
      "/internal/parser/testdata/claude/usage/6d1f0c2e-6f1a-4c8e-9a51-2b7d3e4f5a61.jsonl";
  auto parsed = parser::ParseClaudeSession(file, "p", "local");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_EQ(parsed->size(), 1u);
  const parser::ParseResult& r = parsed->front();
  sql::Conn side = Side();
  Exec(side, "DELETE FROM stats WHERE key = 'claude_usage_backfill_v2'");
  AddClaudeSession(side, r.session.id, file);
  for (const auto& m : r.messages) {
    // Only assistant rows are stored, each with the parser's own ordinal and time, so gaps in the
    // ordinals are expected.
    if (m.role == parser::kRoleAssistant)
      AddAssistant(side, r.session.id, static_cast<int>(m.ordinal), timeutil::Format(m.timestamp));
  }
  ASSERT_TRUE(backfillClaudeMessageUsageLocked(side).ok());
  // Six messages end with a known output count, yet the total below has only four terms, 258 + 40
  // + 12 + 7 = 317. Adding a repeated usage again would exceed it.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages WHERE session_id = ? AND has_output_tokens != 0",
                     {r.session.id}),
            6);
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = ?", {r.session.id}),
            258 + 40 + 12 + 7);
}

TEST(ReadOnlyFileURITest, EscapesQueryAndFragment) {
  EXPECT_EQ(sql::ReadOnlyFileURI("/a b/x?y#z%.db"), "file:///a b/x%3Fy%23z%25.db?mode=ro");
  EXPECT_EQ(sql::ReadOnlyFileURI("rel.db"), "file:rel.db?mode=ro");
}

TEST(ReadOnlyFileURITest, AttachedFileRefusesWrites) {
  testing::TempDir dir;
  // Left unescaped, the '?' would end the path at "odd" and the attach would miss this file.
  const std::string path = dir.File("odd?name#1.db");
  {
    sql::Conn old = SideConn(path);
    Exec(old, "CREATE TABLE t (x INTEGER)");
  }
  sql::Conn main = SideConn(dir.File("main.db"));
  Exec(main, "ATTACH DATABASE ? AS other", {sql::ReadOnlyFileURI(path)});
  EXPECT_EQ(QueryInt(main, "SELECT COUNT(*) FROM other.t"), 0);
  // The main database is writable, so the refusal comes from `mode=ro` on the attached file alone.
  // The count above has already shown that the right file was attached, since only it holds table
  // t.
  EXPECT_FALSE(main.Exec("INSERT INTO other.t VALUES (1)").ok());
  Exec(main, "DETACH DATABASE other");
}

}  // namespace
}  // namespace tarnwick::db
