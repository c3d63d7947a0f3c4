// End-to-end sync of the command-line agents' records: the parser fixtures
// of Kiro CLI, Hermes Agent, Kimi, Zencoder and iFlow laid out in a home
// directory the way the agents write them, indexed by the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/context.h"
#include "internal/db/db.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunBinary;
using testing::RunResult;
using testing::TempHome;

// The tests run in cmd/tarnwick; the fixtures belong to the parser package.
const char kTestdata[] = "../../internal/parser/testdata/";

struct Want {
  std::string agent, project, cwd, parent, relationship;
  // Stored messages: the parsed ones less the user messages that only carry
  // tool results (those are paired with their calls).
  int64_t messages;
};

std::map<std::string, db::Session> StoredSessions(const std::string& db_path,
                                                  const std::map<std::string, Want>& ids) {
  std::map<std::string, db::Session> out;
  auto db = db::DB::Open(db_path);
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  for (const auto& [id, want] : ids) {
    auto s = (*db)->GetSession(base::Context::Background(), id);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (s.ok() && *s) out[id] = **s;
  }
  (void)(*db)->Close();
  return out;
}

TEST(CLIAgentsE2E, SyncIndexesEveryFixtureOnceAndSkipsThemAfter) {
  TempHome home;
  const std::map<std::string, std::string> layout = {
      {"kiro", ".kiro/sessions/cli"},     {"hermes", ".hermes/sessions"}, {"kimi", ".kimi/sessions"},
      {"zencoder", ".zencoder/sessions"}, {"iflow", ".iflow/projects"},
  };
  for (const auto& [agent, dir] : layout) {
    ASSERT_TRUE(fs::is_directory(std::string(kTestdata) + agent)) << agent;
    fs::create_directories(home.File(dir));
    fs::copy(std::string(kTestdata) + agent, home.File(dir), fs::copy_options::recursive);
  }
  const std::string kA = "iflow:0b6e5a2c-4d1f-4c3e-9a7b-1f2e3d4c5b6a";
  const std::string kB = "iflow:1c7f6b3d-5e20-4d4f-8b8c-2a3f4e5d6c7b";
  const std::map<std::string, Want> want = {
      {"kiro:5b8e2f1a-kiro-cli", {"kiro", "kiro_app", "/home/dev/kiro-app", "", "", 4}},
      // The transcript hides its document twin; the lone document counts.
      {"hermes:20250304_090000_a1b2c3", {"hermes", "hermes-cli", "", "", "", 4}},
      {"hermes:20250305_100000_d4e5f6", {"hermes", "hermes-telegram", "", "", "", 2}},
      {"kimi:e3b0c44298fc1c14:4f1d2c3b-aaaa-bbbb-cccc-123456789abc",
       {"kimi", "e3b0c44298fc1c14", "", "", "", 3}},
      {"zencoder:z-7a1c", {"zencoder", "zen_app", "/home/dev/zen-app", "zencoder:z-6f00", "continuation", 7}},
      // Linked by the index to the call whose result named it.
      {"zencoder:z-sub-91", {"zencoder", "unknown", "", "zencoder:z-7a1c", "subagent", 2}},
      // Named from the recorded working directory and branch, not from the
      // project directory ("ledger_feature_x").
      {kA, {"iflow", "ledger", "/home/dev/ledger-feature-x", "", "", 3}},
      {kB,
       {"iflow", R"(it's "q" $(touch pwned); ls)", R"(/home/dev/it's "q" $(touch pwned); ls)", kA,
        "continuation", 4}},
  };

  RunResult first = RunBinary(testing::TarnwickBinary(), {"sync"}, home.path());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Sync complete: 8 sessions synced in "), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("failed"), std::string::npos) << first.out;
  // The totals leave the sub-agent's session (2 messages) out.
  EXPECT_NE(first.out.find("Database: 7 sessions, 27 messages\n"), std::string::npos) << first.out;
  EXPECT_FALSE(fs::exists(home.File("pwned")));
  EXPECT_FALSE(fs::exists(home.File(".iflow/projects/-home-dev-ledger-feature-x/pwned")));

  const std::map<std::string, db::Session> stored = StoredSessions(home.DataDir() + "/sessions.db", want);
  ASSERT_EQ(stored.size(), want.size());
  for (const auto& [id, w] : want) {
    SCOPED_TRACE(id);
    const db::Session& s = stored.at(id);
    EXPECT_EQ(s.agent, w.agent);
    EXPECT_EQ(s.project, w.project);
    EXPECT_EQ(s.cwd.value_or(""), w.cwd);
    EXPECT_EQ(s.parent_session_id.value_or(""), w.parent);
    EXPECT_EQ(s.relationship_type, w.relationship);
    EXPECT_EQ(s.message_count, w.messages);
    EXPECT_EQ(s.machine, "local");
  }

  // Every source is now replaced by blanks of the same size and given its
  // old modification time back: a sync that parsed any of them again would
  // store nothing (or fail) for it.
  for (const auto& [agent, dir] : layout) {
    for (const auto& entry : fs::recursive_directory_iterator(home.File(dir))) {
      if (!entry.is_regular_file()) continue;
      const fs::file_time_type mtime = fs::last_write_time(entry.path());
      const auto size = static_cast<size_t>(entry.file_size());
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(size, ' ');
      fs::last_write_time(entry.path(), mtime);
    }
  }
  RunResult second = RunBinary(testing::TarnwickBinary(), {"sync"}, home.path());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Sync complete: 0 sessions synced in "), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("failed"), std::string::npos) << second.out;
  const std::map<std::string, db::Session> again = StoredSessions(home.DataDir() + "/sessions.db", want);
  ASSERT_EQ(again.size(), want.size());
  for (const auto& [id, w] : want) EXPECT_EQ(again.at(id).message_count, w.messages) << id;
}

}  // namespace
}  // namespace tarnwick::cmd
