// OpenCode sessions synced from a home that holds both an opencode.db and a
// storage tree: what is indexed, what a change to the database re-reads, and
// the single-session re-read. The database and the tree are made here; the
// figures are counted by hand from the rows and files below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::LogCapture;
using opstest::OpenDB;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;
using parser::testing::OpenCodeDBWriter;

class OpenCodeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    root_ = home_.path() + "/opencode";
    db_path_ = root_ + "/opencode.db";
    fs::create_directories(root_);
    {
      OpenCodeDBWriter w(db_path_);
      w.Project("p1", "/home/dev/shop");
      // d1: two kept messages, one tool call, tokens in the assistant data.
      w.Session("d1", "p1", nullptr, "Database only", int64_t{1700000000000}, int64_t{1700000100000});
      w.Message("d1m1", "d1", R"({"role":"user"})", 1700000000001);
      w.Part("d1p1", "d1m1", "d1", R"({"type":"text","text":"list the files"})", 1700000000001);
      w.Message(
          "d1m2", "d1",
          R"({"role":"assistant","modelID":"m1","tokens":{"input":50,"output":9,"cache":{"read":3,"write":1}}})",
          1700000000002);
      w.Part("d1p2", "d1m2", "d1",
             R"({"type":"tool","tool":"bash","callID":"t1","state":{"input":{"command":"ls"}}})",
             1700000000002);
      w.Part("d1p3", "d1m2", "d1", R"({"type":"text","text":"done"})", 1700000000003);
      // d2: one message.
      w.Session("d2", "p1", nullptr, "New session - 2025-01-02T03:04:05.678Z", int64_t{1700000000000},
                int64_t{1700000200000});
      w.Message("d2m1", "d2", R"({"role":"user"})", 1700000000005);
      w.Part("d2p1", "d2m1", "d2", R"({"type":"text","text":"second question"})", 1700000000005);
      // both: in the database and in the tree; the tree wins.
      w.Session("both", "p1", nullptr, "Database copy", int64_t{1700000000000}, int64_t{1700000300000});
      w.Message("bm1", "both", R"({"role":"user"})", 1700000000006);
      w.Part("bp1", "bm1", "both", R"({"type":"text","text":"from the database"})", 1700000000006);
    }
    home_.Write("opencode/storage/session/proj/both.json",
                R"({"id":"both","title":"Storage copy","directory":"/home/dev/app"})");
    home_.Write("opencode/storage/message/both/sm1.json",
                R"({"id":"sm1","role":"user","time":{"created":1}})");
    home_.Write("opencode/storage/message/both/sm2.json",
                R"({"id":"sm2","role":"assistant","time":{"created":2},"tokens":{"output":4}})");
    home_.Write("opencode/storage/part/sm1/sp1.json", R"({"id":"sp1","type":"text","text":"from storage"})");
    home_.Write("opencode/storage/part/sm2/sp2.json", R"({"id":"sp2","type":"text","text":"reply"})");
    home_.Write(
        "opencode/storage/part/sm2/sp3.json",
        R"({"id":"sp3","type":"tool","tool":"read","callID":"r1","state":{"input":{"filePath":"/a"}}})");
    home_.Write("opencode/storage/part/sm2/sp4.json",
                R"({"id":"sp4","type":"tool","tool":"edit","callID":"e1"})");
    home_.Write("opencode/storage/session/proj/st1.json", R"({"id":"st1","title":"Storage only"})");
    home_.Write("opencode/storage/message/st1/x1.json", R"({"id":"x1","role":"user"})");
    home_.Write("opencode/storage/part/x1/y1.json", R"({"id":"y1","type":"text","text":"just storage"})");

    dirs_ = {{"opencode", {root_}}};
    db_ = OpenDB(index_dir_.path() + "/sessions.db");
  }

  int64_t Int(const std::string& sql) { return QueryInt(*db_, sql); }

  TempDir home_, index_dir_;
  std::string root_, db_path_;
  AgentDirs dirs_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(OpenCodeSyncTest, IndexesDatabaseAndStorageSessions) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.synced, 4);
  EXPECT_EQ(
      Rows(*db_,
           "SELECT id, message_count, user_message_count, display_name, total_output_tokens, "
           "peak_context_tokens FROM sessions ORDER BY id"),
      (std::vector<std::string>{"opencode:both|2|1|Storage copy|4|0", "opencode:d1|2|1|Database only|9|54",
                                "opencode:d2|1|1|second question|0|0", "opencode:st1|1|1|Storage only|0|0"}));
  EXPECT_EQ(Rows(*db_, "SELECT session_id, tool_name FROM tool_calls ORDER BY session_id, tool_name"),
            (std::vector<std::string>{"opencode:both|edit", "opencode:both|read", "opencode:d1|bash"}));
  EXPECT_EQ(Rows(*db_,
                 "SELECT id, file_path, project FROM sessions WHERE id IN ('opencode:both', 'opencode:d1') "
                 "ORDER BY id"),
            (std::vector<std::string>{"opencode:both|" + root_ + "/storage/session/proj/both.json|app",
                                      "opencode:d1|" + db_path_ + "#d1|shop"}));

  const SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 0);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
}

TEST_F(OpenCodeSyncTest, ADatabaseChangeRereadsOnlyTheChangedSession) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, 4);
  {
    // OpenCode is running: its writes sit in the log.
    OpenCodeDBWriter w(db_path_);
    w.Message("d2m2", "d2", R"({"role":"assistant"})", 1700000000007);
    w.Part("d2p2", "d2m2", "d2", R"({"type":"text","text":"an answer"})", 1700000000007);
    w.Exec("UPDATE session SET time_updated = 1700000400000 WHERE id = 'd2'");
    engine->SyncPaths({db_path_ + "-wal"});
    const SyncStats changed = engine->LastSyncStats();
    EXPECT_EQ(changed.failed, 0);
    EXPECT_EQ(changed.synced, 1);
    EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = 'opencode:d2'"), 2);
  }
  // A changed part file maps to its storage session alone.
  home_.Write("opencode/storage/part/x1/y2.json", R"({"id":"y2","type":"text","text":"more"})");
  engine->SyncPaths({root_ + "/storage/part/x1/y2.json"});
  EXPECT_EQ(engine->LastSyncStats().synced, 1);
  EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = 'opencode:st1'"), 1);
  EXPECT_EQ(Rows(*db_, "SELECT content FROM messages WHERE session_id = 'opencode:st1'"),
            (std::vector<std::string>{"just storage\nmore"}));

  // A storage session whose file was removed parses to nothing, without a
  // failure, and so does a sync after a session left the database.
  fs::remove(root_ + "/storage/session/proj/st1.json");
  engine->SyncPaths({root_ + "/storage/session/proj/st1.json"});
  EXPECT_EQ(engine->LastSyncStats().failed, 0);
  EXPECT_EQ(engine->LastSyncStats().synced, 0);
  {
    OpenCodeDBWriter w(db_path_);
    w.Exec("DELETE FROM session WHERE id = 'd1'");
  }
  const SyncStats after = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(after.failed, 0);
  EXPECT_EQ(after.synced, 0);
}

TEST_F(OpenCodeSyncTest, SingleSessionRereadsTheDatabase) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, 4);
  {
    OpenCodeDBWriter w(db_path_);
    w.Message("d1m3", "d1", R"({"role":"user"})", 1700000000009);
    w.Part("d1p4", "d1m3", "d1", R"({"type":"text","text":"and again"})", 1700000000009);
    w.Exec("UPDATE session SET time_updated = 1700000500000 WHERE id = 'd1'");
  }
  base::Status st = engine->SyncSingleSession("opencode:d1");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = 'opencode:d1'"), 3);
  EXPECT_EQ(Int("SELECT user_message_count FROM sessions WHERE id = 'opencode:d1'"), 2);
  // Not in the database: the reader's answer.
  EXPECT_EQ(engine->SyncSingleSession("opencode:zz").message(),
            "opencode session opencode:zz: loading opencode session zz: sql: no rows in result set");
}

// A full pass over many sources tests them against the stored facts read
// once at its start: a storage session whose part changed is read again, a
// database session whose row moved too, and the rest are left alone.
TEST_F(OpenCodeSyncTest, AFullPassOverManySourcesRereadsOnlyTheChangedOnes) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    home_.Write("opencode/storage/session/proj/many" + n + ".json",
                R"({"id":"many)" + n + R"(","title":"Storage )" + n + R"("})");
    home_.Write("opencode/storage/message/many" + n + "/mm" + n + ".json",
                R"({"id":"mm)" + n + R"(","role":"user"})");
    home_.Write("opencode/storage/part/mm" + n + "/mp" + n + ".json",
                R"({"id":"mp)" + n + R"(","type":"text","text":"question )" + n + R"("})");
  }
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  ASSERT_EQ(first.failed, 0);
  ASSERT_EQ(first.synced, 44);

  home_.Write("opencode/storage/part/mm7/mp7b.json", R"({"id":"mp7b","type":"text","text":"follow-up"})");
  {
    OpenCodeDBWriter w(db_path_);
    w.Message("d2m2", "d2", R"({"role":"assistant"})", 1700000000007);
    w.Part("d2p2", "d2m2", "d2", R"({"type":"text","text":"an answer"})", 1700000000007);
    w.Exec("UPDATE session SET time_updated = 1700000400000 WHERE id = 'd2'");
  }
  const SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 2);
  EXPECT_EQ(Rows(*db_, "SELECT content FROM messages WHERE session_id = 'opencode:many7'"),
            (std::vector<std::string>{"question 7\nfollow-up"}));
  EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = 'opencode:d2'"), 2);

  const SyncStats third = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(third.failed, 0);
  EXPECT_EQ(third.synced, 0);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
}

// A session file whose id climbs out of the storage tree fails alone, and
// what lies outside is never indexed.
TEST_F(OpenCodeSyncTest, AnIDThatClimbsOutFailsAlone) {
  home_.Write("opencode/storage/session/proj/evil.json", R"({"id":"../../../outside"})");
  home_.Write("outside/m1.json", R"({"id":"m1","role":"user"})");
  home_.Write("opencode/storage/part/m1/p1.json", R"({"id":"p1","type":"text","text":"planted"})");
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.synced, 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages WHERE content LIKE '%planted%'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE id LIKE '%outside%'"), 0);
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A FIFO in place of the database: every sync fails that source at once,
// naming the reason, and keeps what the index holds; no thread is left
// waiting on the FIFO, however many syncs run.
TEST_F(OpenCodeSyncTest, AFifoInPlaceOfTheDatabaseFailsAtOnce) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).synced, 4);
  const std::vector<std::string> stored = Rows(*db_, "SELECT id, message_count FROM sessions ORDER BY id");
  fs::remove(db_path_);
  ASSERT_EQ(::mkfifo(db_path_.c_str(), 0600), 0);
  std::vector<int> threads;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    LogCapture logs;
    auto done =
        std::async(std::launch::async, [&] { return engine->SyncAll(base::Context::Background(), nullptr); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the sync did not end: a read of the FIFO is stuck\n");
      std::_Exit(1);
    }
    const SyncStats stats = done.get();
    done = {};  // joins the sync's thread
    EXPECT_EQ(stats.failed, 1);
    EXPECT_EQ(Rows(*db_, "SELECT id, message_count FROM sessions ORDER BY id"), stored);
    std::string all;
    for (const std::string& line : logs.Matching(db_path_)) all += line + "\n";
    EXPECT_THAT(all, ::testing::HasSubstr("open " + db_path_ + ": not a regular file"));
    threads.push_back(ThreadCount());
  }
  // A joined thread can still be listed for a moment after its exit; one left
  // waiting on the FIFO stays listed for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCount() > threads[0] && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ThreadCount(), threads[0]);
}

}  // namespace
}  // namespace tarnwick::sync
