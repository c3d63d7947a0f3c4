// Warp, Mastra Code and Devin sessions synced from a fixture home that holds
// the three agents' databases: what is indexed, that a second sync parses
// nothing, that deleted sessions are no failures, that a write to the log
// re-reads the changed session, and the single-session re-read. The figures
// are counted by hand from the rows below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::OpenDB;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;
using parser::testing::DevinDBWriter;
using parser::testing::MastracodeDBWriter;
using parser::testing::SnapshotTree;
using parser::testing::WarpDBWriter;

// 2025-01-02T03:04:05Z in seconds and in milliseconds.
constexpr int64_t kSec = 1735787045;
// Derived from kSec so that d1 in seconds and d2 in milliseconds name one instant. 1735787045 *
// 1000 still fits easily in int64_t.
constexpr int64_t kMs = kSec * 1000;

// Each test gets fresh agent databases and an empty index. SetUp runs no sync, so a test decides
// itself when the engine first sees the rows.
class DBAgentsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    warp_ = home_.path() + "/warp";
    mastra_ = home_.path() + "/mastra";
    devin_ = home_.path() + "/devin/cli";
    for (const std::string* d : {&warp_, &mastra_, &devin_}) fs::create_directories(*d);
    {
      // The writer lives only inside this block, so it is destroyed before the index is opened and
      // before a test starts an engine. The other two writers are scoped the same way.
      WarpDBWriter w(warp_ + "/warp.sqlite");
      // The row expected for w1 follows from these counts: 10 + 5 = 15 output tokens, and 1 grep
      // plus 2 commands make 3 tool calls. With the two queries below that gives 5 messages, 2 of
      // them from the user.
      w.Conversation("w1",
                     R"({"conversation_usage_metadata":{"token_usage":[{"warp_tokens":10,"byok_tokens":5}],)"
                     R"("tool_usage_metadata":{"grep_stats":{"count":1},"run_command_stats":{"count":2}}}})",
                     "2025-01-02 03:10:00");
      // The microseconds must survive: started_at is expected to end in 05.000001Z. The
      // directory's last part gives the project, shop.
      w.Query("w1", "e1", "2025-01-02 03:04:05.000001", R"([{"Query":{"text":"list files"}}])", "m1",
              "/home/dev/shop");
      // The empty directory must not displace the project taken from the first exchange.
      w.Query("w1", "e2", "2025-01-02 03:05:00", R"([{"Query":{"text":"and tests"}}])", "m1", "");
      w.Conversation("w2", "{}", "2025-01-02 03:10:00");  // no exchanges: nothing to store
    }
    {
      MastracodeDBWriter w(mastra_ + "/mastra.db");
      // The project is expected as plain web, without the suffix after the dash. The 500 prompt
      // tokens become the peak context and the 40 completion tokens the output total.
      w.Thread("t1", "web-0a1b2c3d", "Thread one",
               R"({"tokenUsage":{"promptTokens":500,"completionTokens":40}})", "2025-03-01T10:00:00Z",
               "2025-03-01T10:10:00Z");
      w.Message("m1", "t1", "user", "v2", R"({"parts":[{"type":"text","text":"hello"}]})",
                "2025-03-01T10:01:00Z");
      w.Message("m2", "t1", "assistant", "v2", R"({"parts":[{"type":"text","text":"hi"}]})",
                "2025-03-01T10:02:00Z");
      // A system message is stored with the role assistant and is_system set, so it raises
      // message_count to 3 but leaves user_message_count at 1.
      w.Message("m3", "t1", "system", "v2", R"({"parts":[{"type":"text","text":"note"}]})",
                "2025-03-01T10:03:00Z");
      // The fork has a user message of its own, so its absence from the index comes from the
      // forkedSubagent flag and not from being empty.
      w.Thread("fork", "web", "Fork", R"({"forkedSubagent":true})", "2025-03-01T10:00:00Z",
               "2025-03-01T10:20:00Z");
      w.Message("f1", "fork", "user", "v2", R"({"parts":[{"type":"text","text":"sub"}]})",
                "2025-03-01T10:01:00Z");
    }
    {
      DevinDBWriter w(devin_ + "/sessions.db");
      // d1 counts seconds, d2 milliseconds: the same starting instant.
      w.Session("d1", "Devin one", "/home/dev/api", "m", kSec, kSec + 60, int64_t{0});
      // The reminder block has to be stripped, since first_message is expected to be just "fix
      // it".
      w.Node("d1", 0, R"({"role":"user","content":"<system-reminder>x</system-reminder>fix it"})", kSec);
      w.Node("d1", 1, R"({"role":"assistant","content":"done","metadata":{"metrics":{"output_tokens":3}}})",
             kSec + 60);
      w.Session("d2", "Devin two", "/home/dev/api", "m", kMs, kMs + 30000, int64_t{0});
      w.Node("d2", 0, R"({"role":"user","content":"second"})", kMs);
      // The last argument, 1 here and 0 for d1 and d2, marks the session hidden. A full sync
      // leaves it out, although it holds a question that could be indexed.
      w.Session("h1", "Hidden", "/home/dev/api", "m", kSec, kSec, int64_t{1});
      w.Node("h1", 0, R"({"role":"user","content":"hidden question"})", kSec);
    }
    dirs_ = {{"warp", {warp_}}, {"mastracode", {mastra_}}, {"devin", {home_.path() + "/devin/cli"}}};
    db_ = OpenDB(index_dir_.path() + "/sessions.db");
  }

  // The index has a directory apart from the agents' home, so writing it cannot disturb the
  // snapshot comparison of home_.
  TempDir home_, index_dir_;
  std::string warp_, mastra_, devin_;
  AgentDirs dirs_;
  // Declared after the directories and therefore destroyed first, while its file's directory still
  // exists. Engines hold only a raw pointer to it, so they must end before the fixture does.
  std::unique_ptr<db::DB> db_;
};

TEST_F(DBAgentsSyncTest, IndexesTheThreeAgents) {
  // Taken before the first sync, so that the comparison after the second one covers whatever
  // either pass might leave in the agents' directories.
  const parser::testing::FileSnapshot before = SnapshotTree(home_.path());
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  // SyncAll adds providers and roots that could not be listed to this count, so zero also means
  // that discovery went through.
  EXPECT_EQ(first.failed, 0);
  // The four are w1, t1, d1 and d2; w2, fork and h1 are left out.
  EXPECT_EQ(first.synced, 4);
  EXPECT_EQ(Rows(*db_,
                 "SELECT id, project, message_count, user_message_count, first_message, total_output_tokens, "
                 "peak_context_tokens, started_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{
                "devin:d1|api|2|1|fix it|3|0|2025-01-02T03:04:05Z",
                "devin:d2|api|1|1|second|0|0|2025-01-02T03:04:05Z",
                "mastracode:t1|web|3|1|hello|40|500|2025-03-01T10:00:00Z",
                "warp:w1|shop|5|2|list files|15|0|2025-01-02T03:04:05.000001Z",
            }));
  // Warp's counts are spread into one row per call: a count of 2 gives two run_command rows. They
  // come before grep, although the fixture's JSON names grep first.
  EXPECT_EQ(Rows(*db_, "SELECT tool_name, category FROM tool_calls WHERE session_id = 'warp:w1' ORDER BY id"),
            (std::vector<std::string>{"run_command|Bash", "run_command|Bash", "grep|Grep"}));
  EXPECT_EQ(
      Rows(*db_, "SELECT role, is_system FROM messages WHERE session_id = 'mastracode:t1' ORDER BY ordinal"),
      (std::vector<std::string>{"user|0", "assistant|0", "assistant|1"}));

  const SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 0);
  // Stronger than synced being 0: a source parsed and then found unchanged would still count here.
  // SyncAll resets the metrics, so the figure belongs to the second pass alone.
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
  EXPECT_EQ(SnapshotTree(home_.path()), before);

  // The hidden Devin session is read by id on request.
  base::Status st = engine->SyncSingleSession("devin:h1");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Rows(*db_, "SELECT first_message FROM sessions WHERE id = 'devin:h1'"),
            (std::vector<std::string>{"hidden question"}));
}

TEST_F(DBAgentsSyncTest, ChangesDeletionsAndSingleSessions) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  // An ASSERT, because the later steps change and delete sessions that must already be stored.
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, 4);
  {
    // Devin is running: its writes sit in the log.
    DevinDBWriter w(devin_ + "/sessions.db");
    // Dated 40 s after d2's start, past its earlier last activity at 30 s; the next statement
    // moves the session's own time along with it.
    w.Node("d2", 1, R"({"role":"assistant","content":"answer"})", kMs + 40000);
    w.Exec("UPDATE sessions SET last_activity_at = ? WHERE id = 'd2'", {kMs + 40000});
    // The path given is the log's, not the database's, so the engine has to trace it back to
    // sessions.db. The writer is still open here, which the case depends on.
    engine->SyncPaths({devin_ + "/sessions.db-wal"});
    EXPECT_EQ(engine->LastSyncStats().failed, 0);
    // Only d2 is written again, though d1 lies in the same database.
    EXPECT_EQ(engine->LastSyncStats().synced, 1);
    EXPECT_EQ(QueryInt(*db_, "SELECT message_count FROM sessions WHERE id = 'devin:d2'"), 2);
  }
  {
    WarpDBWriter w(warp_ + "/warp.sqlite");
    // No path sync follows this write, so the single-session call below must read the new exchange
    // itself, taking w1 from 2 user messages to 3.
    w.Query("w1", "e3", "2025-01-02 03:06:00", R"([{"Query":{"text":"third"}}])", "m1", "");
  }
  // t1 and d1 have not changed since the full sync; asking for them again must still succeed.
  for (const std::string id : {"warp:w1", "mastracode:t1", "devin:d1"}) {
    SCOPED_TRACE(id);
    base::Status st = engine->SyncSingleSession(id);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(QueryInt(*db_, "SELECT user_message_count FROM sessions WHERE id = 'warp:w1'"), 3);

  // Sessions deleted by their agents are gone, not failures.
  {
    WarpDBWriter w(warp_ + "/warp.sqlite");
    w.Exec("DELETE FROM agent_conversations WHERE conversation_id = 'w1'");
  }
  {
    MastracodeDBWriter w(mastra_ + "/mastra.db");
    w.Exec("DELETE FROM mastra_threads WHERE id = 't1'");
  }
  {
    DevinDBWriter w(devin_ + "/sessions.db");
    w.Exec("DELETE FROM sessions WHERE id = 'd1'");
  }
  // Each database is synced alone, so that LastSyncStats speaks for that one path and a failure
  // names it.
  for (const std::string& path : {warp_ + "/warp.sqlite", mastra_ + "/mastra.db", devin_ + "/sessions.db"}) {
    engine->SyncPaths({path});
    EXPECT_EQ(engine->LastSyncStats().failed, 0) << path;
  }
  const SyncStats after = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(after.failed, 0);
  // The same ids that succeeded above must now return an error. The quiet passes before this and
  // the error here belong together: a missing session fails only when it is asked for by id.
  for (const std::string id : {"warp:w1", "mastracode:t1", "devin:d1"}) {
    SCOPED_TRACE(id);
    base::Status st = engine->SyncSingleSession(id);
    // The provider no longer finds them; the readers' own answers remain.
    EXPECT_FALSE(st.ok());
  }
}

}  // namespace
}  // namespace tarnwick::sync
