// End-to-end sync of the file-based agents' parser fixtures and the real
// Factory Droid session: each tree is laid out under a temporary home in its
// agent's default directory, `tarnwick sync` indexes every session without a
// failure, and a second sync finds nothing to parse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/parser/registry.h"
#include "internal/testutil/paths.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::RunBinary;
using testing::RunResult;
using testing::TempHome;

// The parser fixture trees, each the content of its agent's root.
constexpr std::string_view kFixtureAgents[] = {
    "cortex", "cowork", "factory", "openclaw", "pi",
};

// id, agent, project, message count, user message count, total output and
// peak context tokens of every stored session.
std::vector<std::string> StoredSessions(const std::string& db_path) {
  std::vector<std::string> out;
  auto opened = db::DB::Open(db_path);
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  if (!opened.ok()) return out;
  auto lease = (*opened)->Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return out;
  auto stmt = lease->conn().Prepare(
      "SELECT id, agent, project, message_count, user_message_count, total_output_tokens, "
      "peak_context_tokens "
      "FROM sessions ORDER BY id");
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  if (!stmt.ok()) return out;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok() || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->ColumnCount(); ++i) line += (i ? " " : "") + stmt->Text(i);
    out.push_back(std::move(line));
  }
  return out;
}

TEST(AgentFixturesE2E, SyncIndexesEverySessionThenParsesNothing) {
  TempHome home;
  for (std::string_view agent : kFixtureAgents) {
    const auto [def, found] = parser::AgentByType(agent);
    ASSERT_TRUE(found) << agent;
    const std::string root = home.File(def.default_dirs.at(0));
    fs::create_directories(root);
    fs::copy(testutil::SourceDir() + "/internal/parser/testdata/" + std::string(agent), root,
             fs::copy_options::recursive);
  }
  const std::string corpus = testutil::CorpusDir() + "/droid/git-ai/";
  ASSERT_TRUE(fs::exists(corpus + "droid-session.jsonl")) << "corpus not found at " << corpus;
  const std::string droid = home.File(".factory/sessions/-Users-testuser-projects-testing-git");
  fs::create_directories(droid);
  fs::copy_file(corpus + "droid-session.jsonl", droid + "/droid-session.jsonl");
  fs::copy_file(corpus + "droid-session.settings.json", droid + "/droid-session.settings.json");

  RunResult first = RunBinary(testing::TarnwickBinary(), {"sync"}, home.path());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\nSync complete: 10 sessions synced in "), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("failed"), std::string::npos) << first.out;
  // The archive copy of oc-live and the history files are no sessions of
  // their own. The index counts what it stores: a user message that only
  // carries tool results is paired with the calls, not stored, and every
  // stored user message counts.
  const std::vector<std::string> want = {
      "cortex:cx-inline cortex uploader 4 2 0 0",
      "cortex:cx-split cortex data_pipeline 3 1 0 0",
      "cowork:cw-chunks cowork helper_lib 5 2 59 1500",
      "factory:052cb8d0-4616-488a-99fe-bfbbbe9429b3 factory testing_git 6 1 2538 49239",
      "factory:f-bare factory shop 2 1 0 0",
      "factory:f-reminders factory shop 5 3 30 1000",
      "openclaw:main:oc-gone openclaw openclaw 2 1 0 0",
      "openclaw:main:oc-live openclaw bot_farm 3 1 48 12803",
      "pi:pi-branch pi  3 2 0 0",
      "pi:pi-main pi pi_app 6 2 30 240",
  };
  const std::string db_path = home.DataDir() + "/sessions.db";
  EXPECT_EQ(StoredSessions(db_path), want);

  RunResult second = RunBinary(testing::TarnwickBinary(), {"sync"}, home.path());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("\nSync complete: 0 sessions synced in "), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("failed"), std::string::npos) << second.out;
  EXPECT_EQ(StoredSessions(db_path), want);
}

}  // namespace
}  // namespace tarnwick::cmd
