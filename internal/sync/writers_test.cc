// Several writers of one index (two servers on one data directory, a server
// beside a sync): each has its own handle and engine, as a process of its
// own would, and whatever order their parses and writes come in, the index
// ends as a fresh sync of the files leaves it, with no line stored twice.
// And a session file moved to another project folder right after it grew.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/check.h"
#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/disposer.h"
#include "internal/sync/engine.h"
#include "internal/sync/internal.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {

// Reaches the engine's steps one by one, so that a test can put another
// writer's work between a parse and its write.
struct EngineTestPeer {
  static processResult Process(Engine& e, PassState& pass, const std::string& path) {
    parser::DiscoveredFile file;
    file.path = path;
    file.agent = std::string(parser::kAgentClaude);
    file.project = std::filesystem::path(path).parent_path().filename().string();
    return e.processFile(pass, file);
  }
  // The writes run as the syncing thread's do, under the sync lock.
  static base::Status ApplyAppend(Engine& e, PassState& pass, std::shared_ptr<incrementalUpdate> u) {
    std::lock_guard lock(e.sync_mu_);
    return e.applyIncremental(pass, std::move(u), nullptr);
  }
  // Writes the full results as the collector's batch does; the sessions written.
  static int64_t WriteBatch(Engine& e, processResult& r) {
    prepareResults(e.blocked_, &r, nullptr);
    Disposer disposer;
    int64_t failed = 0;
    int64_t messages = 0;
    base::Status index_error;
    std::lock_guard lock(e.sync_mu_);
    int64_t written = e.writeBatch(r.prepared, &failed, &messages, disposer, &index_error);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(index_error.ok()) << index_error.ToString();
    return written;
  }
};

namespace {

namespace fs = std::filesystem;
using opstest::ClaudeLines;
using opstest::IndexRows;
using opstest::LogCapture;
using opstest::Rows;
using opstest::TempDir;

// One index file and one Claude Code root, written by two handles.
class TwoWriters {
 public:
  TwoWriters() {
    const std::string index = dir_.path() + "/sessions.db";
    const AgentDirs dirs{{"claude", {dir_.path() + "/claude"}}};
    db_a_ = opstest::OpenDB(index);
    db_b_ = opstest::OpenDB(index);
    a_ = NewEngine(db_a_.get(), dirs, "local", {});
    b_ = NewEngine(db_b_.get(), dirs, "local", {});
  }
  std::string Write(const std::string& rel, const std::string& text, bool append = false) {
    return dir_.Write("claude/" + rel, text, append);
  }
  const std::string& root() const { return dir_.path(); }
  Engine& a() { return *a_; }
  Engine& b() { return *b_; }
  db::DB& db() { return *db_a_; }
  SyncStats SyncA() { return a_->SyncAll(base::Context::Background(), nullptr); }

 private:
  TempDir dir_;
  std::unique_ptr<db::DB> db_a_;
  std::unique_ptr<db::DB> db_b_;
  std::unique_ptr<Engine> a_;
  std::unique_ptr<Engine> b_;
};

// The rows a fresh sync of the files under `rel` -> content makes.
std::vector<std::string> FreshRows(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir;
  for (const auto& [rel, text] : files) dir.Write("claude/" + rel, text);
  auto d = opstest::OpenDB(dir.path() + "/sessions.db");
  auto e = NewEngine(d.get(), AgentDirs{{"claude", {dir.path() + "/claude"}}}, "local", {});
  e->SyncAll(base::Context::Background(), nullptr);
  return IndexRows(*d);
}

constexpr char kRel[] = "-work-app/s1.jsonl";

// Writer B parsed an append; writer A applied lines of the same file before
// B wrote. B's write finds the stored state moved and works from it: the
// lines are stored once, and lines A had not seen yet are added.
TEST(WritersTest, AppendParsedByTwoWritersIsStoredOnce) {
  struct {
    const char* name;
    int a_syncs_to;  // the file's lines when A syncs, after B's parse
    int file_ends;   // its lines when B writes
  } cases[] = {
      {"A applied the same lines", 8, 8},
      {"A applied more lines", 10, 10},
      {"lines came after A's write", 8, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwoWriters w;
    const std::string path = w.Write(kRel, ClaudeLines(0, 4));
    w.SyncA();
    w.Write(kRel, ClaudeLines(4, 8), /*append=*/true);
    PassState pass(base::Context::Background());
    processResult parsed = EngineTestPeer::Process(w.b(), pass, path);
    ASSERT_TRUE(parsed.err.ok()) << parsed.err.message();
    ASSERT_TRUE(parsed.incremental) << "B did not parse the lines as an append";
    if (c.a_syncs_to > 8) w.Write(kRel, ClaudeLines(8, c.a_syncs_to), /*append=*/true);
    w.SyncA();
    if (c.file_ends > c.a_syncs_to) w.Write(kRel, ClaudeLines(c.a_syncs_to, c.file_ends), /*append=*/true);

    base::Status st = EngineTestPeer::ApplyAppend(w.b(), pass, std::move(parsed.incremental));
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(log.Matching("another writer moved the stored state").size(), 1u);
    EXPECT_TRUE(log.Matching("UNIQUE constraint").empty());
    EXPECT_EQ(IndexRows(w.db()), FreshRows({{kRel, ClaudeLines(0, c.file_ends)}}));
    // And the next append of either writer continues from there.
    w.Write(kRel, ClaudeLines(c.file_ends, c.file_ends + 2), /*append=*/true);
    w.SyncA();
    EXPECT_EQ(IndexRows(w.db()), FreshRows({{kRel, ClaudeLines(0, c.file_ends + 2)}}));
  }
}

// B parsed a new session file whole while it held 2 lines; A stored it with
// 6 before B wrote. B's older parse is not written over A's: the stored
// offset stays where the stored messages end, so later appends add each line
// once.
TEST(WritersTest, OlderFullParseKeepsTheLaterStoredState) {
  LogCapture log;
  TwoWriters w;
  const std::string path = w.Write(kRel, ClaudeLines(0, 2));
  PassState pass(base::Context::Background());
  processResult parsed = EngineTestPeer::Process(w.b(), pass, path);
  ASSERT_TRUE(parsed.err.ok()) << parsed.err.message();
  ASSERT_EQ(parsed.results.size(), 1u);
  w.Write(kRel, ClaudeLines(2, 6), /*append=*/true);
  w.SyncA();

  EXPECT_EQ(EngineTestPeer::WriteBatch(w.b(), parsed), 0);
  EXPECT_EQ(log.Matching("another writer stored a later state").size(), 1u);
  EXPECT_EQ(IndexRows(w.db()), FreshRows({{kRel, ClaudeLines(0, 6)}}));
  w.Write(kRel, ClaudeLines(6, 9), /*append=*/true);
  w.SyncA();
  EXPECT_EQ(IndexRows(w.db()), FreshRows({{kRel, ClaudeLines(0, 9)}}));
}

// A reply streamed in chunks of one message id: its thinking first, then its
// text, its call, and the call's result on the user's side.
std::string ReplyLines(int part) {
  static const char* kParts[] = {
      R"({"type":"user","uuid":"u0","parentUuid":null,"sessionId":"s","cwd":"/work/app","timestamp":"2024-05-01T10:00:00Z","message":{"role":"user","content":"read a.txt"}})",
      R"({"type":"assistant","uuid":"a1","parentUuid":"u0","sessionId":"s","timestamp":"2024-05-01T10:00:01Z","message":{"id":"msg_1","role":"assistant","model":"claude-test","content":[{"type":"thinking","thinking":"Let me look at the file."}],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":5}}})",
      R"({"type":"assistant","uuid":"a2","parentUuid":"a1","sessionId":"s","timestamp":"2024-05-01T10:00:02Z","message":{"id":"msg_1","role":"assistant","model":"claude-test","content":[{"type":"text","text":"Reading it now."}],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":9}}})",
      R"({"type":"assistant","uuid":"a3","parentUuid":"a2","sessionId":"s","timestamp":"2024-05-01T10:00:03Z","message":{"id":"msg_1","role":"assistant","model":"claude-test","content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/work/app/a.txt"}}],"stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":20}}})",
      R"({"type":"user","uuid":"u4","parentUuid":"a3","sessionId":"s","timestamp":"2024-05-01T10:00:04Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"14-byte result"}]}})",
  };
  return std::string(kParts[part]) + "\n";
}

// The reply's first chunk is stored; its other chunks and the call's result
// are written and the file is moved to another project folder before the
// next sync. The index then holds what the moved file holds, at its new
// path, and the offset it stores is where that content ends. A file moved
// without a change is named at its new path too.
TEST(WritersTest, FileMovedToAnotherFolderIsStoredAtItsNewPath) {
  const std::string id = "5a1e0000-0000-4000-8000-000000000001";
  const std::string from = "-home-dev-a/" + id + ".jsonl";
  const std::string to = "-home-dev-b/" + id + ".jsonl";
  std::string all;
  for (int i = 0; i < 5; ++i) all += ReplyLines(i);
  struct {
    const char* name;
    bool grown;       // the reply's later chunks written right before the move
    bool sync_paths;  // the watcher's changed-path sync, else a full sync
  } cases[] = {
      {"grown, changed paths", true, true},
      {"grown, full sync", true, false},
      {"unchanged, changed paths", false, true},
      {"unchanged, full sync", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoWriters w;
    const std::string old_path = w.Write(from, c.grown ? ReplyLines(0) + ReplyLines(1) : all);
    w.SyncA();
    if (c.grown) {
      ASSERT_EQ(Rows(w.db(), "SELECT has_thinking, has_tool_use FROM messages WHERE ordinal = 1"),
                std::vector<std::string>{"1|0"});
      w.Write(from, ReplyLines(2) + ReplyLines(3) + ReplyLines(4), /*append=*/true);
    }
    const std::string new_path = w.root() + "/claude/" + to;
    fs::create_directories(fs::path(new_path).parent_path());
    fs::rename(old_path, new_path);
    if (c.sync_paths) {
      w.a().SyncPaths({old_path, new_path});
    } else {
      w.SyncA();
    }
    EXPECT_EQ(Rows(w.db(), "SELECT file_path, file_size FROM sessions"),
              std::vector<std::string>{new_path + "|" + std::to_string(all.size())});
    EXPECT_EQ(Rows(w.db(), "SELECT tool_name, result_content_length, result_content FROM tool_calls"),
              std::vector<std::string>{"Read|14|14-byte result"});
    EXPECT_EQ(IndexRows(w.db()), FreshRows({{to, all}}));
    // A sync finds nothing left to do, and a later line is appended once.
    EXPECT_EQ(w.SyncA().synced, 0);
    w.Write(to, ClaudeLines(5, 6), /*append=*/true);
    w.SyncA();
    EXPECT_EQ(IndexRows(w.db()), FreshRows({{to, all + ClaudeLines(5, 6)}}));
  }
}

// A session without messages (only snapshot lines) is stored while its
// last line is still being written, and so taken as cut short; once the line
// is complete it has no termination status, as a fresh sync stores it.
TEST(WritersTest, SessionWithoutMessagesIsNoLongerTruncatedOnceItsLineIsComplete) {
  const std::string snapshot =
      R"({"type":"file-history-snapshot","messageId":"m1","snapshot":{"messageId":"m1","trackedFileBackups":{},"timestamp":"2026-02-16T18:47:50.736Z"},"isSnapshotUpdate":false})"
      "\n";
  const std::string second =
      R"({"type":"file-history-snapshot","messageId":"m2","snapshot":{"messageId":"m2","trackedFileBackups":{},"timestamp":"2026-02-16T18:49:50.736Z"},"isSnapshotUpdate":false})"
      "\n";
  TwoWriters w;
  w.Write(kRel, snapshot + second.substr(0, 40));
  w.SyncA();
  ASSERT_EQ(Rows(w.db(), "SELECT termination_status FROM sessions"), std::vector<std::string>{"truncated"});
  w.Write(kRel, second.substr(40), /*append=*/true);
  w.SyncA();
  EXPECT_EQ(IndexRows(w.db()), FreshRows({{kRel, snapshot + second}}));
}

#if TW_DCHECK_IS_ON
// The skip maps change only on the syncing thread, under the sync lock: a
// debug build stops a change made without it.
TEST(SyncLockDeathTest, SkipMapChangeWithoutTheSyncLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TwoWriters w;
  const std::string path = w.root() + "/claude/proj/s.jsonl";
  // Each death runs in a child that made its own directory and never runs
  // its destructors: it removes the directory before the call that aborts.
  const auto remove_own_dir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(w.root(), ec);
  };
  EXPECT_DEATH((remove_own_dir(), w.a().cacheSkip(path, 1)),
               "check failed: .*: the mutex is not held by this thread");
  EXPECT_DEATH((remove_own_dir(), w.a().clearSkip(path)), "the mutex is not held by this thread");
  EXPECT_DEATH((remove_own_dir(), w.a().persistSkipCache()), "the mutex is not held by this thread");
  // Held, the same calls go through.
  std::lock_guard lock(w.a().sync_mu());
  w.a().cacheSkip(path, 1);
  EXPECT_EQ(w.a().persistSkipCache(), 1);
}
#endif

}  // namespace
}  // namespace tarnwick::sync
