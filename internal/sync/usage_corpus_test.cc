// Usage figures of the real Claude Code records, synced into a fresh index,
// against a count written here over the raw lines of the same files: one
// model response counts once, by its copy with the most output tokens,
// across every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/claude_replies.h"
#include "internal/testutil/corpus.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::OpenDB;
using opstest::Rows;
using opstest::TempDir;
using Tokens = testutil::TokenCounts;

class UsageCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    ASSERT_TRUE(fs::is_directory(testutil::CorpusPath("claude-code"))) << "the shared corpus is missing";
    home_.AddClaudeCodeTrees();
    const std::string projects = home_.ClaudeProjects();
    db_ = OpenDB(db_dir_.path() + "/sessions.db");
    auto engine = NewEngine(db_.get(), AgentDirs{{"claude", {projects}}}, "local", {});
    const SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
    ASSERT_EQ(stats.failed, 0);
    ASSERT_GT(stats.synced, 0);
  }

  testutil::CorpusHome home_;
  TempDir db_dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(UsageCorpusTest, UsageTotalsAgreeWithTheRawLines) {
  const std::vector<std::string> ids = Rows(*db_, "SELECT id FROM sessions ORDER BY id");
  const std::vector<std::string> paths =
      Rows(*db_, "SELECT DISTINCT file_path FROM sessions WHERE file_path != '' ORDER BY file_path");
  ASSERT_GT(paths.size(), 100u);
  std::vector<std::vector<testutil::ClaudeReply>> files;
  for (const std::string& p : paths) files.push_back(testutil::ClaudeRepliesOf(p));
  const Tokens expected = testutil::CountResponsesOnce(files);

  auto daily = GetDailyUsage(*db_, base::Context::Background(), {.timezone = "UTC"});
  ASSERT_TRUE(daily.ok()) << daily.status().message();
  const db::UsageTotals& t = daily->totals;
  EXPECT_EQ((Tokens{t.input_tokens, t.output_tokens, t.cache_creation_tokens, t.cache_read_tokens}),
            expected);

  // Per session, copies in other sessions count again.
  Tokens per_session, per_file;
  for (const std::string& id : ids) {
    auto u = GetSessionUsage(*db_, base::Context::Background(), id);
    ASSERT_TRUE(u.ok()) << u.status().message();
    ASSERT_TRUE(u->has_value()) << id;
    per_session.Add({(*u)->input_tokens, (*u)->output_tokens, (*u)->cache_creation_input_tokens,
                     (*u)->cache_read_input_tokens});
  }
  for (const auto& f : files) per_file.Add(testutil::CountResponsesOnce({f}));
  EXPECT_EQ(per_session, per_file);
  EXPECT_GE(per_session.output, expected.output);
}

}  // namespace
}  // namespace tarnwick::sync
