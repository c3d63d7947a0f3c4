/*
 * Exercises the automation flag, token rollup and Factory usage backfills, mostly through a real
 * DB::Open rather than by direct call. SeedAndReopen carries the flow: a test hands it a lambda
 * that writes rows, the reopen runs the backfills over them, and the test then reads the outcome
 * through another side connection. The static helpers need only a connection, so they serve both
 * inside the lambda and in a test that does not reopen. batchUpdateAutomated and the settings
 * reader are called directly, the latter without a database.
 */
#include "internal/db/migrate/backfills.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::WriteFile;

// Seeds rows through a side connection while the handle is closed, clears
// the markers, and reopens so the backfills run as part of the open.
class BackfillsTest : public testing::DBTest {
 protected:
  // The seed must leave no transaction open, because its connection goes away before the reopen
  // and uncommitted rows would go with it.
  template <typename F>
  void SeedAndReopen(F seed) {
    ASSERT_TRUE(db_->Close().ok());
    db_.reset();
    {
      // The inner block ends the side connection before DB::Open runs, so the migrations do not
      // compete with it for the file.
      sql::Conn side = Side();
      // A marker left from the earlier open would make its backfill return at once and leave the
      // seeded rows untouched. The patterns match keys such as is_automated_backfill_v2 and
      // session_token_rollup_repair_v1.
      ASSERT_TRUE(side.ExecScript("DELETE FROM stats WHERE key LIKE '%backfill%' OR key LIKE '%repair%'").ok());
      seed(side);
    }
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
  }
  // Returns void because ASSERT_TRUE needs that; the failing SQL is put into the message.
  static void Exec(sql::Conn& c, std::string_view q, std::initializer_list<sql::Value> args = {}) {
    base::Status st = c.Exec(q, args);
    ASSERT_TRUE(st.ok()) << q << ": " << st.message();
  }
  // A nullopt first message is stored as NULL, and an empty file path goes through NullIfEmpty.
  static void AddSession(sql::Conn& c, const std::string& id, std::string_view agent,
                         std::optional<std::string> first, int users, int automated,
                         std::string_view file = "") {
    Exec(c,
         "INSERT INTO sessions (id, project, machine, agent, first_message, user_message_count, is_automated, "
         "file_path) VALUES (?, 'p', 'local', ?, ?, ?, ?, ?)",
         {id, agent, first, users, automated, sql::NullIfEmpty(file)});
  }
  // The known flags are separate from the figures, so a row can hold a number that must not be
  // counted. The Claude ids are left to the column defaults.
  static void AddMessage(sql::Conn& c, const std::string& session, int ordinal, std::string_view role,
                         int64_t out, int out_known, int64_t ctx, int ctx_known) {
    Exec(c,
         "INSERT INTO messages (session_id, ordinal, role, content, output_tokens, has_output_tokens, "
         "context_tokens, has_context_tokens) VALUES (?, ?, ?, 'x', ?, ?, ?, ?)",
         {session, ordinal, role, out, out_known, ctx, ctx_known});
  }
};

// Warmup with one user message gains the flag; the same text with two user messages loses it, as
// does ordinary text. A session without a first message gives nothing to classify by and keeps its
// stored 1.
TEST_F(BackfillsTest, IsAutomatedSetsAndClearsByUserCount) {
  SeedAndReopen([](sql::Conn& c) {
    AddSession(c, "set", "claude", "Warmup", 1, 0);
    AddSession(c, "clear", "claude", "Warmup", 2, 1);
    AddSession(c, "human", "claude", "fix the bug", 1, 1);
    AddSession(c, "null-first", "claude", std::nullopt, 0, 1);
  });
  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT is_automated FROM sessions WHERE id = 'set'"), 1);
  EXPECT_EQ(QueryInt(side, "SELECT is_automated FROM sessions WHERE id = 'clear'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT is_automated FROM sessions WHERE id = 'human'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT is_automated FROM sessions WHERE id = 'null-first'"), 1);
  for (const char* key : {"is_automated_backfill_v2", "session_token_rollup_repair_v1", "risk_score_backfill_v1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(QueryInt(side, "SELECT value FROM stats WHERE key = ?", {key}), 1);
  }
  // Risk scores are written by the last backfill of the open.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sessions WHERE risk_score IS NULL"), 0);
}

TEST_F(BackfillsTest, BatchUpdateAutomatedCrossesBatchBoundaries) {
  sql::Conn side = Side();
  std::vector<std::string> ids;
  // One transaction around the inserts spares a commit for each of the 1234 rows.
  ASSERT_TRUE(side.ExecScript("BEGIN").ok());
  for (int i = 0; i < 1234; ++i) {
    ids.push_back("s" + std::to_string(i));
    AddSession(side, ids.back(), "claude", "hi", 1, 0);
  }
  ASSERT_TRUE(side.ExecScript("COMMIT").ok());
  ASSERT_TRUE(batchUpdateAutomated(side, ids, 1).ok());
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sessions WHERE is_automated = 1"), 1234);
  // An empty id list must succeed without building a statement that has no ids.
  EXPECT_TRUE(batchUpdateAutomated(side, {}, 0).ok());
}

// For "known" the total is 10 + 15 = 25 and the peak is the larger of 300 and 200. In "unknown"
// both flags are 0, so the 99s are ignored and the stored 7 and 9 survive.
TEST_F(BackfillsTest, TokenRollupRepair) {
  SeedAndReopen([](sql::Conn& c) {
    AddSession(c, "known", "claude", "a", 2, 0);
    AddMessage(c, "known", 0, "assistant", 10, 1, 300, 1);
    AddMessage(c, "known", 1, "assistant", 15, 1, 200, 1);
    AddSession(c, "unknown", "claude", "a", 2, 0);
    Exec(c, "UPDATE sessions SET total_output_tokens = 7, peak_context_tokens = 9 WHERE id = 'unknown'");
    AddMessage(c, "unknown", 0, "assistant", 99, 0, 99, 0);
    // One reply written as several lines (parallel tool calls) repeats its
    // usage; an early chunk carries partial figures: each reply counts once,
    // by its largest record.
    AddSession(c, "split", "claude", "a", 1, 0);
    const struct {
      int ordinal;
      const char* message_id;
      const char* request_id;
      int64_t out;
    } lines[] = {{0, "m1", "r1", 9}, {1, "m1", "r1", 258}, {2, "m1", "r1", 258}, {3, "m2", "", 12},
                 {4, "m2", "", 12},  {5, "", "", 4},       {6, "", "", 4}};
    for (const auto& l : lines) {
      AddMessage(c, "split", l.ordinal, "assistant", l.out, 1, 100, 1);
      Exec(c,
           "UPDATE messages SET claude_message_id = ?, claude_request_id = ? WHERE session_id = 'split' AND "
           "ordinal = ?",
           {l.message_id, l.request_id, l.ordinal});
    }
  });
  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = 'split'"), 258 + 12 + 4 + 4);
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = 'known'"), 25);
  EXPECT_EQ(QueryInt(side, "SELECT has_total_output_tokens FROM sessions WHERE id = 'known'"), 1);
  EXPECT_EQ(QueryInt(side, "SELECT peak_context_tokens FROM sessions WHERE id = 'known'"), 300);
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = 'unknown'"), 7);
  EXPECT_EQ(QueryInt(side, "SELECT has_total_output_tokens FROM sessions WHERE id = 'unknown'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT peak_context_tokens FROM sessions WHERE id = 'unknown'"), 9);
}

// Session a has usable settings, b has usage but no assistant message to hold it, and c has
// settings that do not parse. The open must succeed despite b and c, and leave their messages
// without usage.
TEST_F(BackfillsTest, FactoryUsageFromSettingsFile) {
  const std::string with_usage = dir_.File("a.jsonl");
  const std::string no_assistant = dir_.File("b.jsonl");
  const std::string broken = dir_.File("c.jsonl");
  WriteFile(dir_.File("a.settings.json"), R"({"model":"glm","tokenUsage":{"outputTokens":100,"thinkingTokens":20}})");
  WriteFile(dir_.File("b.settings.json"), R"({"tokenUsage":{"inputTokens":5}})");
  WriteFile(dir_.File("c.settings.json"), "{not json");
  SeedAndReopen([&](sql::Conn& c) {
    AddSession(c, "factory:a", "factory", "x", 2, 0, with_usage);
    AddMessage(c, "factory:a", 0, "user", 0, 0, 0, 0);
    AddMessage(c, "factory:a", 1, "assistant", 0, 0, 0, 0);
    AddMessage(c, "factory:a", 2, "assistant", 0, 0, 0, 0);
    AddSession(c, "factory:b", "factory", "x", 1, 0, no_assistant);
    AddMessage(c, "factory:b", 0, "user", 0, 0, 0, 0);
    AddSession(c, "factory:c", "factory", "x", 1, 0, broken);
    AddMessage(c, "factory:c", 0, "assistant", 0, 0, 0, 0);
  });
  sql::Conn side = Side();
  // Output is 100 + 20 thinking tokens = 120, and figures absent from the settings are written as
  // 0. Only the last assistant message, ordinal 2, receives the usage; ordinal 1 stays empty so
  // the total is not counted twice.
  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = 'factory:a' AND ordinal = 2"),
            R"({"input_tokens":0,"output_tokens":120,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})");
  EXPECT_EQ(QueryText(side, "SELECT model FROM messages WHERE session_id = 'factory:a' AND ordinal = 2"), "glm");
  EXPECT_EQ(QueryInt(side, "SELECT has_output_tokens FROM messages WHERE session_id = 'factory:a' AND ordinal = 2"),
            1);
  EXPECT_EQ(QueryInt(side, "SELECT has_context_tokens FROM messages WHERE session_id = 'factory:a' AND ordinal = 2"),
            0);
  EXPECT_EQ(QueryText(side, "SELECT token_usage FROM messages WHERE session_id = 'factory:a' AND ordinal = 1"), "");
  // The session total has to follow the message written by the backfill, while the peak stays
  // unknown because no context figure was recorded.
  EXPECT_EQ(QueryInt(side, "SELECT total_output_tokens FROM sessions WHERE id = 'factory:a'"), 120);
  EXPECT_EQ(QueryInt(side, "SELECT has_peak_context_tokens FROM sessions WHERE id = 'factory:a'"), 0);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages WHERE session_id IN ('factory:b', 'factory:c') "
                           "AND token_usage != ''"),
            0);
}

// A path without the .jsonl ending simply gets .settings.json appended. Settings without
// tokenUsage give a nullopt usage, distinct from zeros, and a missing file is an OK result holding
// nullopt.
TEST(FactorySettingsTest, SettingsPathAndMissingFile) {
  testing::TempDir dir;
  WriteFile(dir.File("plain.settings.json"), R"({"model":"m"})");
  auto plain = readFactoryUsageBackfillSettings(dir.File("plain"));
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->model, "m");
  EXPECT_FALSE((*plain)->token_usage.has_value());
  auto missing = readFactoryUsageBackfillSettings(dir.File("none.jsonl"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace tarnwick::db
