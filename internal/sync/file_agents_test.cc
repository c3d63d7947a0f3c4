// Amp, Copilot CLI, Cursor and Gemini CLI sessions synced from a home laid
// out the way the agents write them: the real-record corpus plus the parser
// fixtures (Cursor's plain-text transcripts and Gemini's chat logs, of which
// the corpus has none).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::LogCapture;
using opstest::OpenDB;
using opstest::QueryInt;
using opstest::Rows;
using opstest::TempDir;

const std::string kFileAgentsCorpus = testutil::CorpusDir();
const std::string kFileAgentsTestdata = testutil::SourceDir() + "/internal/parser/testdata";

// Copies `from` to <home>/<rel>.
void PlantFile(const std::string& home, const std::string& from, const std::string& rel) {
  const fs::path to = fs::path(home) / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class FileAgentsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    const std::string& h = home_.path();
    for (const char* thread :
         {"T-019ca1ce-3ae2-7686-a41e-ccc078837f8a.json", "T-019ca1f6-7f21-77b5-a308-65416ebbdf48.json"}) {
      PlantFile(h, kFileAgentsCorpus + "/amp/git-ai/" + thread, std::string("amp/threads/") + thread);
    }
    PlantFile(h, kFileAgentsCorpus + "/copilot-cli/git-ai/copilot_cli_session_events.jsonl",
              "copilot/session-state/301561f1-558a-43e9-a144-82d3ca12ab62/events.jsonl");
    PlantFile(h, kFileAgentsCorpus + "/vscode-copilot/git-ai/copilot_vscode_event_stream.jsonl",
              "copilot/session-state/5fcddc54-3ba1-4fc4-88ac-86bd2ce74c19.jsonl");
    PlantFile(h, kFileAgentsCorpus + "/cursor/git-ai/cursor-session-simple.jsonl",
              "cursor/Users-u-Code-my-app/agent-transcripts/cursor-session-simple.jsonl");
    PlantFile(h, kFileAgentsTestdata + "/cursor/plain-transcript.txt",
              "cursor/Users-u-Code-my-app/agent-transcripts/plain-transcript/plain-transcript.txt");
    for (const char* chat :
         {"session-2025-12-01T21-45-5b959dae.json", "session-2026-01-16T11-01-file-ops-37b7abef.json"}) {
      PlantFile(h, kFileAgentsCorpus + "/gemini-cli/codemie/" + chat,
                std::string("gemini/tmp/my-app/chats/") + chat);
    }
    for (const char* chat :
         {"session-2026-04-10T09-00-7c1e0a52.jsonl", "session-2026-04-11T14-20-5d2f9b10.jsonl",
          "session-2026-04-09T10-00-9a8b7c6d.json", "session-2026-04-09T10-00-9a8b7c6d.jsonl"}) {
      PlantFile(h, kFileAgentsTestdata + "/gemini/" + chat, std::string("gemini/tmp/my-app/chats/") + chat);
    }
    dirs_ = {{"amp", {h + "/amp/threads"}},
             {"copilot", {h + "/copilot"}},
             {"cursor", {h + "/cursor"}},
             {"gemini", {h + "/gemini"}}};
    db_ = OpenDB(db_dir_.path() + "/sessions.db");
  }

  int64_t Int(const std::string& sql) { return QueryInt(*db_, sql); }

  TempDir home_, db_dir_;
  AgentDirs dirs_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(FileAgentsSyncTest, EverySessionIndexesOnceAndResyncsNothing) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  const SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 0);
  // 7 corpus sessions, the plain-text transcript and three chat logs (the
  // migrated document and its log are one session).
  EXPECT_EQ(first.synced, 11);
  EXPECT_EQ(Rows(*db_, "SELECT agent, COUNT(*) FROM sessions GROUP BY agent ORDER BY agent"),
            (std::vector<std::string>{"amp|2", "copilot|2", "cursor|2", "gemini|5"}));

  const SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 0);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);

  // Copilot CLI: a user message and the model's reply; the third parsed
  // message, the tool's result, is stored with the call it answers.
  const std::string copilot = "copilot:301561f1-558a-43e9-a144-82d3ca12ab62";
  EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = '" + copilot + "'"), 2);
  EXPECT_EQ(Rows(*db_, "SELECT ordinal, role, model FROM messages WHERE session_id = '" + copilot +
                           "' ORDER BY ordinal"),
            (std::vector<std::string>{"0|user|", "1|assistant|gpt-4.1"}));
  EXPECT_EQ(
      Rows(*db_, "SELECT tool_name, tool_use_id, result_content_length FROM tool_calls WHERE session_id = '" +
                     copilot + "'"),
      (std::vector<std::string>{"create|tool-1|91"}));
  // Cursor: the one user prompt counts, so one-shot filters see it.
  EXPECT_EQ(Int("SELECT user_message_count FROM sessions WHERE id = 'cursor:cursor-session-simple'"), 1);
  EXPECT_EQ(Int("SELECT user_message_count FROM sessions WHERE id = 'cursor:plain-transcript'"), 2);
  // Gemini: the migrated chat is read from its log alone.
  const std::string migrated = "gemini:9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  EXPECT_EQ(Rows(*db_, "SELECT message_count, file_path FROM sessions WHERE id = '" + migrated + "'"),
            (std::vector<std::string>{"4|" + home_.path() +
                                      "/gemini/tmp/my-app/chats/session-2026-04-09T10-00-9a8b7c6d.jsonl"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions WHERE file_path LIKE '%9a8b7c6d.json'"), 0);
}

// A chat resumed after the last sync moves into a log beside its document:
// the next sync reads the log, and the session keeps its id.
TEST_F(FileAgentsSyncTest, MigratedChatMovesToItsLog) {
  const std::string chats = home_.path() + "/gemini/tmp/my-app/chats/";
  const std::string log = chats + "session-2026-04-09T10-00-9a8b7c6d.jsonl";
  fs::rename(log, home_.path() + "/later.jsonl");
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  EXPECT_EQ(engine->SyncAll(base::Context::Background(), nullptr).failed, 0);
  const std::string migrated = "gemini:9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  EXPECT_EQ(Int("SELECT message_count FROM sessions WHERE id = '" + migrated + "'"), 2);

  fs::rename(home_.path() + "/later.jsonl", log);
  const SyncStats after = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(after.failed, 0);
  EXPECT_EQ(after.synced, 1);
  EXPECT_EQ(Rows(*db_, "SELECT message_count, file_path FROM sessions WHERE id = '" + migrated + "'"),
            (std::vector<std::string>{"4|" + log}));
}

// The usage the Amp threads and the Gemini chats record reaches the session
// usage and the usage summary (counted from the records: the replies'
// "usage" of Amp, the "tokens" of Gemini, whose "input" holds its "cached"
// part).
TEST_F(FileAgentsSyncTest, RecordedUsageReachesTheUsageReports) {
  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).failed, 0);
  const struct {
    std::string id;
    int64_t input, output, cache_creation, cache_read;
    std::vector<std::string> models;
  } cases[] = {
      {"amp:T-019ca1ce-3ae2-7686-a41e-ccc078837f8a",
       3 + 1 + 1,
       239 + 71 + 245,
       1619 + 2648 + 2959,
       3 * 13248,
       {"claude-opus-4-6"}},
      {"amp:T-019ca1f6-7f21-77b5-a308-65416ebbdf48",
       3 + 1 + 1,
       70 + 170 + 30,
       1601 + 427 + 15683,
       13248 + 14849,
       {"claude-opus-4-6"}},
      {"gemini:5b959dae-8655-4cd1-b10f-720b8c336ea2",
       101630 - 56538,
       2734,
       0,
       56538,
       {"gemini-3-pro-image-preview"}},
      {"gemini:37b7abef-713d-4522-85f0-8ff15a4e6d17", 87418 - 62117, 1441, 0, 62117, {"gemini-3-pro"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto u = GetSessionUsage(*db_, base::Context::Background(), c.id);
    ASSERT_TRUE(u.ok()) << u.status().message();
    ASSERT_TRUE(u->has_value());
    EXPECT_EQ((*u)->input_tokens, c.input);
    EXPECT_EQ((*u)->output_tokens, c.output);
    EXPECT_EQ((*u)->total_output_tokens, c.output);  // the session's own total says the same
    EXPECT_EQ((*u)->cache_creation_input_tokens, c.cache_creation);
    EXPECT_EQ((*u)->cache_read_input_tokens, c.cache_read);
    EXPECT_EQ((*u)->models, c.models);
  }

  // The usage summary's Gemini days are those of the two chats.
  auto daily =
      GetDailyUsage(*db_, base::Context::Background(),
                    {.from = "2025-12-01", .to = "2026-01-31", .agent = "gemini", .timezone = "UTC"});
  ASSERT_TRUE(daily.ok()) << daily.status().message();
  ASSERT_EQ(daily->daily.size(), 2u);
  EXPECT_EQ(daily->daily[0].date, "2025-12-01");
  EXPECT_EQ(daily->daily[0].output_tokens, 2734);
  EXPECT_EQ(daily->daily[1].date, "2026-01-16");
  EXPECT_EQ(daily->daily[1].output_tokens, 1441);
  EXPECT_EQ(daily->daily[1].cache_read_tokens, 62117);
}

// Runs `fn`, which must end well within `limit`: a read that waits on a
// FIFO for ever cannot be cancelled, so the test program ends with a
// message instead of hanging the suite.
void EndsWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not end within %llds: a read is stuck\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// FIFOs, links to /dev/zero and links to FIFOs, named like sessions in each
// agent's folder (and in a Claude session's subagents folder), beside real
// sessions: the syncs end, every real session is indexed, and a hostile
// path handed over by the watcher fails alone, as not a regular file.
TEST_F(FileAgentsSyncTest, NonRegularFilesAmongTheSessionsHangNothing) {
  const std::string& h = home_.path();
  home_.Write("claude/-work-app/11111111-2222-4333-8444-555555555555.jsonl", opstest::ClaudeLines(0, 4));
  PlantFile(h,
            kFileAgentsCorpus +
                "/codex/codemie/sessions/2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-"
                "ba12b5b73b52.jsonl",
            "codex/2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl");
  dirs_["claude"] = {h + "/claude"};
  dirs_["codex"] = {h + "/codex"};
  enum Kind { kFifo, kZeroLink, kFifoLink };
  constexpr const char* kNotRegular = "not a regular file";
  const struct {
    const char* rel;
    Kind kind;
    const char* refusal = kNotRegular;  // why the watcher's sync of it fails
  } cases[] = {
      {"claude/-work-app/aaaaaaaa-0000-4000-8000-000000000001.jsonl", kFifo},
      {"claude/-work-app/aaaaaaaa-0000-4000-8000-000000000002.jsonl", kZeroLink},
      {"claude/-work-app/11111111-2222-4333-8444-555555555555/subagents/agent-a1.jsonl", kFifo},
      {"claude/-work-app/11111111-2222-4333-8444-555555555555/subagents/agent-a2.jsonl", kZeroLink},
      {"codex/2026/01/02/rollout-2026-01-02T19-00-00-aaaaaaaa-0000-4000-8000-000000000003.jsonl", kFifo},
      {"codex/2026/01/02/rollout-2026-01-02T19-00-01-aaaaaaaa-0000-4000-8000-000000000004.jsonl", kZeroLink},
      {"amp/threads/T-aaaaaaaa-0000-4000-8000-000000000005.json", kFifo},
      {"amp/threads/T-aaaaaaaa-0000-4000-8000-000000000006.json", kFifoLink},
      {"copilot/session-state/aaaaaaaa-0000-4000-8000-000000000007.jsonl", kFifo},
      {"copilot/session-state/aaaaaaaa-0000-4000-8000-000000000008/events.jsonl", kZeroLink},
      {"cursor/Users-u-Code-my-app/agent-transcripts/hostile-fifo.jsonl", kFifo},
      // Cursor's reader follows no link at all.
      {"cursor/Users-u-Code-my-app/agent-transcripts/hostile-link.jsonl", kFifoLink,
       "too many levels of symbolic links"},
      {"gemini/tmp/my-app/chats/session-2026-05-01T00-00-aaaaaaaa.json", kFifo},
      {"gemini/tmp/my-app/chats/session-2026-05-01T00-01-bbbbbbbb.jsonl", kZeroLink},
  };
  std::vector<std::string> hostile;
  std::vector<std::string> refusals;
  for (const auto& c : cases) {
    const fs::path p = fs::path(h) / c.rel;
    fs::create_directories(p.parent_path());
    switch (c.kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        break;
      case kZeroLink:
        fs::create_symlink("/dev/zero", p);
        break;
      case kFifoLink:
        // A link to a FIFO beside it, under a name no agent reads.
        ASSERT_EQ(::mkfifo((p.string() + ".pipe").c_str(), 0600), 0) << p;
        fs::create_symlink(p.filename().string() + ".pipe", p);
        break;
    }
    hostile.push_back(p.string());
    refusals.push_back(c.refusal);
  }

  auto engine = NewEngine(db_.get(), dirs_, "local", {});
  SyncStats first;
  EndsWithin(std::chrono::seconds(60), "the full sync",
             [&] { first = engine->SyncAll(base::Context::Background(), nullptr); });
  // The files are not sessions at all: discovery leaves them out.
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.synced, 13);
  EXPECT_EQ(Rows(*db_, "SELECT agent, COUNT(*) FROM sessions GROUP BY agent ORDER BY agent"),
            (std::vector<std::string>{"amp|2", "claude|1", "codex|1", "copilot|2", "cursor|2", "gemini|5"}));

  // The watcher reports them by name; each fails on its own.
  LogCapture logs;
  EndsWithin(std::chrono::seconds(60), "the changed-path sync", [&] { engine->SyncPaths(hostile); });
  const std::vector<std::string> errors = logs.Matching("sync error: ");
  std::string all_errors;
  for (const std::string& line : errors) all_errors += line + "\n";
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    bool refused = false;
    for (const std::string& line : errors) {
      refused = refused ||
                (line.find(hostile[i]) != std::string::npos && line.find(refusals[i]) != std::string::npos);
    }
    EXPECT_TRUE(refused) << all_errors;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sessions"), 13);
}

}  // namespace
}  // namespace tarnwick::sync
