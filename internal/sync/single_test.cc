/*
 * Checks Engine::SyncSingleSession and Engine::FindSourceFile against real files and databases in
 * a temporary directory. The fixture tests index one Claude transcript with a full sync, then
 * change the file or the stored session and sync that id alone. The table-driven tests compare
 * whole error texts, so rewording a message in the engine or in a database reader breaks them.
 */
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {
namespace {

using opstest::ClaudeLines;
using opstest::LogCapture;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;

class SingleSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/claude";
    file_ = tmp_.Write("claude/proj/s1.jsonl", ClaudeLines(0, 4));
    db_ = opstest::OpenDB(tmp_.path() + "/sessions.db");
    engine_ = NewEngine(db_.get(), AgentDirs{{"claude", {root_}}}, "local", {});
    // The full sync must store exactly one session, because its id is read back from the table and
    // used by the tests.
    ASSERT_EQ(engine_->SyncAll(base::Context::Background(), nullptr).synced, 1);
    auto ids = Rows(*db_, "SELECT id FROM sessions");
    ASSERT_EQ(ids.size(), 1u);
    id_ = ids[0];
  }

  int64_t Messages() {
    return QueryInt(*db_, "SELECT COUNT(*) FROM messages WHERE session_id = '" + id_ + "'");
  }

  // Members are destroyed in reverse order: the engine goes before the database it holds a raw
  // pointer to, and both go before the directory with their files.
  LogCapture log_;
  TempDir tmp_;
  std::string root_, file_, id_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SingleSessionTest, RereadsTheSourceAndLeavesAnUnchangedOneAlone) {
  EXPECT_EQ(engine_->FindSourceFile(id_), file_);
  const timeutil::Time last = engine_->LastSync();

  // SetUp wrote 4 messages; appending 4 more makes the 8 expected below.
  tmp_.Write("claude/proj/s1.jsonl", ClaudeLines(4, 8), /*append=*/true);
  base::Status st = engine_->SyncSingleSession(id_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Messages(), 8);

  st = engine_->SyncSingleSession(id_);  // unchanged: skipped, nothing written
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Messages(), 8);
  // A single-session sync does not move the last sync time, which still dates from the SyncAll in
  // SetUp.
  EXPECT_EQ(engine_->LastSync(), last);
}

TEST_F(SingleSessionTest, ExcludedSessionStaysDeleted) {
  // The transcript stays on disk, so only the exclusion keeps the session from coming back;
  // SyncSingleSession counts that as success.
  ASSERT_TRUE(db_->DeleteSession(id_).ok());
  base::Status st = engine_->SyncSingleSession(id_);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions"), 0);
}

// An id without a prefix, such as "never-stored", still resolves to a file-based agent, so it
// fails on the source and not on the agent.
TEST_F(SingleSessionTest, UnknownAgentAndMissingSource) {
  struct Case {
    std::string id, error;
  } cases[] = {
      {"nosuchagent:abc", "unknown agent for session nosuchagent:abc"},
      {"never-stored", "source not found for never-stored"},
      {"codex:0198a0a0-0000-7000-8000-000000000000",
       "source not found for codex:0198a0a0-0000-7000-8000-000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(engine_->SyncSingleSession(c.id).message(), c.error);
    EXPECT_EQ(engine_->FindSourceFile(c.id), "");
  }
}

// The database-backed agents: the provider cannot locate the session, so the
// agent's database files are looked at directly, and the readers' answers
// are reported.
TEST(SingleSessionFallbackTest, DatabaseAgentsReportWhatTheyFound) {
  LogCapture log;
  TempDir tmp;
  auto d = opstest::OpenDB(tmp.path() + "/sessions.db");
  tmp.Write("opencode/.keep", "");
  tmp.Write("mastra/.keep", "");
  tmp.Write("devin/cli/.keep", "");
  tmp.Write("warp/.keep", "");
  // The databases are closed with no session added, so lookups open a real file and miss.
  parser::testing::OpenCodeDBWriter(tmp.path() + "/opencode/opencode.db").Close();
  parser::testing::WarpDBWriter(tmp.path() + "/warp/warp.sqlite").Close();
  parser::testing::MastracodeDBWriter(tmp.path() + "/mastra/mastra.db").Close();
  parser::testing::DevinDBWriter(tmp.path() + "/devin/cli/sessions.db").Close();
  const std::string missing = tmp.path() + "/missing";
  // A reader's error is wrapped into the message, and the last one wins: with two opencode
  // directories, the missing file's error gives way to the second database's. Without a reader
  // error the text is the plain "not found", unless no database was tried and the agent has its
  // own text for that.
  struct Case {
    std::string name;
    AgentDirs dirs;
    std::string id, error;
  } cases[] = {
      {"warp unconfigured", {}, "warp:c1", "warp dir not configured"},
      {"warp dirs missing", {{"warp", {"", missing}}}, "warp:c1", "warp session warp:c1 not found"},
      {"warp db without the conversation",
       {{"warp", {missing, tmp.path() + "/warp"}}},
       "warp:c1",
       "warp session warp:c1: loading warp conversation c1: sql: no rows in result set"},
      {"mastracode no db",
       {{"mastracode", {missing}}},
       "mastracode:t1",
       "mastracode db not found under configured dirs"},
      {"mastracode db without the thread",
       {{"mastracode", {tmp.path() + "/mastra"}}},
       "mastracode:t1",
       "mastracode session mastracode:t1: mastracode thread t1 not found"},
      {"devin no dirs", {{"devin", {}}}, "devin:s1", "devin db not found under configured dirs"},
      {"devin one db by two dirs",
       {{"devin", {tmp.path() + "/devin", tmp.path() + "/devin/cli"}}},
       "devin:s1",
       "devin session devin:s1 not found"},
      {"opencode unconfigured", {{"warp", {missing}}}, "opencode:o1", "opencode dir not configured"},
      {"opencode db missing",
       {{"opencode", {missing}}},
       "opencode:o1",
       "opencode session opencode:o1: opencode db not found: " + missing + "/opencode.db"},
      {"opencode db without the session",
       {{"opencode", {missing, tmp.path() + "/opencode"}}},
       "opencode:o1",
       "opencode session opencode:o1: loading opencode session o1: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = NewEngine(d.get(), c.dirs, "local", {});
    EXPECT_EQ(engine->SyncSingleSession(c.id).message(), c.error);
    // FindSourceFile has no database fallback, so it stays empty even where a database was opened.
    EXPECT_EQ(engine->FindSourceFile(c.id), "");
  }
}

}  // namespace
}  // namespace tarnwick::sync
