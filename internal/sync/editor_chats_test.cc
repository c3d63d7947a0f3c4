// VS Code Copilot, Positron Assistant and Kiro IDE chats synced from a home
// laid out the way the editors write them: the real VS Code records in
// workspace storage folders beside their manifests, the same format under a
// Positron root, and the Kiro IDE fixtures (workspace sessions with their
// execution logs, and older chat files).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::OpenDB;
using opstest::Rows;
using opstest::TempDir;

const std::string kEditorCorpus = testutil::CorpusDir() + "/vscode-copilot/git-ai/";
const std::string kTestdata = testutil::SourceDir() + "/internal/parser/testdata";

void Plant(const std::string& home, const std::string& from, const std::string& rel) {
  const fs::path to = fs::path(home) / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void WriteManifest(const std::string& home, const std::string& workspace_dir, const std::string& folder_uri) {
  fs::create_directories(fs::path(home) / workspace_dir);
  std::ofstream(fs::path(home) / workspace_dir / "workspace.json")
      << R"({"folder":")" << folder_uri << R"("})";
}

class EditorChatsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    const std::string& h = home_.path();
    const std::string ws = "Code/User/workspaceStorage/";
    WriteManifest(h, ws + "a1", "file:///home/me/projects/jokes");
    Plant(h, kEditorCorpus + "copilot_session_multiline.jsonl",
          ws + "a1/chatSessions/copilot_session_multiline.jsonl");
    Plant(h, kEditorCorpus + "copilot_vscode_event_stream.jsonl",
          ws + "a1/chatSessions/copilot_vscode_event_stream.jsonl");
    WriteManifest(h, ws + "b2", "file:///C:/Users/me/testing-git");
    Plant(h, kEditorCorpus + "copilot_session_simple.json",
          ws + "b2/chatSessions/copilot_session_simple.json");
    Plant(h, kTestdata + "/vscode_copilot/tool-calls.json",
          "Code/User/globalStorage/emptyWindowChatSessions/tool-calls.json");

    const std::string ps = "Positron/User/workspaceStorage/";
    WriteManifest(h, ps + "p1", "file:///home/me/analysis");
    Plant(h, kEditorCorpus + "copilot_session_simple.jsonl",
          ps + "p1/chatSessions/copilot_session_simple.jsonl");
    Plant(h, kEditorCorpus + "copilot_session_multiline.jsonl",
          ps + "p2/chatSessions/copilot_session_multiline.jsonl");

    fs::copy(kTestdata + "/kiro_ide", fs::path(h) / "kiro.kiroagent", fs::copy_options::recursive);

    dirs_ = {{"vscode-copilot", {h + "/Code/User"}},
             {"positron", {h + "/Positron/User"}},
             {"kiro-ide", {h + "/kiro.kiroagent"}}};
    db_ = OpenDB(db_dir_.path() + "/sessions.db");
  }

  TempDir home_, db_dir_;
  AgentDirs dirs_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(EditorChatsSyncTest, EverySessionIndexesOnceAndResyncsNothing) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 0);
  // Three VS Code sessions (the event stream holds none), the two logs under
  // the Positron root, and three Kiro IDE sessions (one document has no
  // text).
  EXPECT_EQ(first.synced, 8);
  EXPECT_EQ(
      Rows(*db_, "SELECT id, agent, project, message_count, user_message_count FROM sessions ORDER BY id"),
      (std::vector<std::string>{
          "kiro-ide:0123456789abcdef0123456789abcdef:chat-2|kiro-ide|unknown|2|1",
          "kiro-ide:f6845106c6abce221c2b14c93f681ce3:chat-1|kiro-ide|shop|3|2",
          "kiro-ide:s-login|kiro-ide|shop|5|2",
          "positron:331fed7f-cfd6-409c-8502-06a56322b636|positron|analysis|6|3",
          "positron:7de89a80-6d93-43e7-be0a-0a9afe980198|positron|unknown|4|2",
          "vscode-copilot:331fed7f-cfd6-409c-8502-06a56322b636|vscode-copilot|testing-git|6|3",
          "vscode-copilot:7de89a80-6d93-43e7-be0a-0a9afe980198|vscode-copilot|jokes|4|2",
          "vscode-copilot:9c1d2e3f-tools|vscode-copilot|empty-window|4|2",
      }));
  EXPECT_EQ(Rows(*db_, "SELECT cwd, display_name FROM sessions WHERE id = 'kiro-ide:s-login'"),
            (std::vector<std::string>{"/home/me/projects/shop|Fix the login form"}));
  // Tool calls of the Kiro IDE execution logs, of the VS Code fixture and of
  // the real chats (read by both agents): two invocations in one, three in
  // the other, as the records hold them.
  const std::vector<std::string> real_chats = {
      "331fed7f-cfd6-409c-8502-06a56322b636|copilot_replaceString|Edit",
      "331fed7f-cfd6-409c-8502-06a56322b636|copilot_findTextInFiles|Grep",
      "7de89a80-6d93-43e7-be0a-0a9afe980198|copilot_readFile|Read",
      "7de89a80-6d93-43e7-be0a-0a9afe980198|copilot_insertEdit|Edit",
      "7de89a80-6d93-43e7-be0a-0a9afe980198|vscode_editFile_internal|Edit",
  };
  std::vector<std::string> calls = {"kiro-ide:s-login|Write|Write", "kiro-ide:s-login|Edit|Edit",
                                    "kiro-ide:s-login|readCode|Read"};
  for (const std::string& c : real_chats) calls.push_back("positron:" + c);
  for (const std::string& c : real_chats) calls.push_back("vscode-copilot:" + c);
  for (const char* c : {"run_in_terminal|Bash", "copilot_readFile|Read", "mcp_github_get_issue|Other",
                        "copilot_findFiles|Glob"}) {
    calls.push_back(std::string("vscode-copilot:9c1d2e3f-tools|") + c);
  }
  EXPECT_EQ(Rows(*db_, "SELECT session_id, tool_name, category FROM tool_calls ORDER BY session_id, id"),
            calls);

  const SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 0);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
}

}  // namespace
}  // namespace tarnwick::sync
