// The built program's watcher end to end, as a user meets it: the agent's
// folder made after `tarnwick` started, a session written without pause, a
// session replayed line by line with its tool results coming after their
// calls, and FIFOs and device links among the session files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/serve_process_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/paths.h"
#include "internal/testutil/ports.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ServeProcess;

// Every wait of these tests ends as soon as what it waits for is there; the
// bounds are for a loaded machine under the sanitizers, not targets.
constexpr seconds kLiveLimit{60};

class LiveWatchE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-live-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_dir_ = home_ + "/.tarnwick";
    port_ = testutil::FreePort();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Writes (or appends) `text` to <home>/<rel>.
  std::string Write(const std::string& rel, const std::string& text, bool append = false) {
    const fs::path p = fs::path(home_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    return p.string();
  }

  std::unique_ptr<ServeProcess> Start() {
    auto p = std::make_unique<ServeProcess>(home_, std::vector<std::string>{"-port", std::to_string(port_)});
    std::string url;
    static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
    EXPECT_TRUE(p->WaitForLine(kReady, &url, kLiveLimit)) << p->output() << p->errors();
    // The watcher is set up beside the server; the tests' writes come after.
    static const RE2 kWatching(R"(^(Watching) \d+ directories for changes)");
    std::string watching;
    EXPECT_TRUE(p->WaitForLine(kWatching, &watching, kLiveLimit)) << p->output() << p->errors();
    return p;
  }

  // GET `path`; none unless it answers 200 with JSON.
  std::optional<nlohmann::json> TryGet(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    httplib::Result res = client.Get(path);
    if (!res || res->status != 200) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // Polls the session until `done` holds for it; false after kLiveLimit.
  bool WaitForSession(const std::string& id, const std::function<bool(const nlohmann::json&)>& done) {
    const auto deadline = steady_clock::now() + kLiveLimit;
    while (steady_clock::now() < deadline) {
      std::optional<nlohmann::json> s = TryGet("/api/v1/sessions/" + id);
      if (s && done(*s)) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // The last lines of the program's log, for a failure's message.
  std::string DebugLogTail() const {
    std::ifstream in(data_dir_ + "/debug.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  void ExpectStopsOn(ServeProcess& p, int sig) {
    EXPECT_EQ(p.SignalAndWait(sig, seconds(30)), 0) << p.output() << p.errors();
  }

  std::string home_;
  std::string data_dir_;
  int port_ = 0;
};

// The file size the index stored for the session (how far its file has
// been read); -1 when there is no such session yet.
int64_t StoredFileSize(const std::string& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  int64_t size = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT file_size FROM sessions WHERE id = ?", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) size = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return size;
}

// A user who installs Tarnwick first: no ~/.claude when serve starts.
TEST_F(LiveWatchE2ETest, AgentFolderMadeAfterTheStartIsWatched) {
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  const std::string id = "e2e0c1a0-0000-4000-8000-000000000001";
  const std::string rel = ".claude/projects/-work-app/" + id + ".jsonl";
  const std::string first = sync::opstest::ClaudeLines(0, 2);
  Write(rel, first);
  EXPECT_TRUE(WaitForSession(id, [](const nlohmann::json& s) { return s.value("message_count", 0) == 2; }))
      << "the session in the new folder never reached the index";

  // Later lines of the same session come too.
  Write(rel, sync::opstest::ClaudeLines(2, 4), /*append=*/true);
  EXPECT_TRUE(WaitForSession(id, [](const nlohmann::json& s) { return s.value("message_count", 0) == 4; }))
      << "the appended lines never reached the index";
  ExpectStopsOn(*p, SIGINT);
}

// An agent that writes a line every 200 ms never leaves the debounce's quiet
// time: the session still appears in the list and grows there while it is
// being written.
TEST_F(LiveWatchE2ETest, SessionWrittenWithoutPauseGrowsInTheList) {
  fs::create_directories(home_ + "/.claude/projects/-work-app");
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  const std::string id = "e2e0c1a0-0000-4000-8000-000000000002";
  const std::string rel = ".claude/projects/-work-app/" + id + ".jsonl";
  // Far more lines than the test needs: the writer stops as soon as the
  // list has shown the session grow, and running out of lines fails.
  constexpr int kLines = 600;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines && !stop.load(); ++i) {
      Write(rel, sync::opstest::ClaudeLines(i, i + 1), /*append=*/i > 0);
      written = i + 1;
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  // The session list, as the browser's sidebar asks for it.
  auto listed_count = [&]() -> int64_t {
    std::optional<nlohmann::json> list = TryGet("/api/v1/sessions?limit=50&include_one_shot=true");
    if (!list) return -1;
    for (const nlohmann::json& s : (*list)["sessions"]) {
      if (s.value("id", "") == id) return s.value("message_count", int64_t{0});
    }
    return -1;
  };
  std::vector<int64_t> seen;
  while (written.load() < kLines && seen.size() < 3) {
    const int64_t n = listed_count();
    if (n > 0 && (seen.empty() || n > seen.back())) seen.push_back(n);
    std::this_thread::sleep_for(milliseconds(100));
  }
  const bool still_writing = written.load() < kLines;
  stop = true;
  writer.join();
  EXPECT_TRUE(still_writing) << "the list showed the session growing only " << seen.size() << " times while "
                             << kLines << " lines were written";
  EXPECT_GE(seen.size(), 3u);
  ExpectStopsOn(*p, SIGINT);
}

// The ids of the tool calls and results of one JSON record (Claude Code's
// tool_use ids and tool_result tool_use_ids, at any depth).
void CollectLiveToolIds(const nlohmann::json& v, std::vector<std::string>* calls,
                        std::vector<std::string>* results) {
  if (v.is_array()) {
    for (const nlohmann::json& e : v) CollectLiveToolIds(e, calls, results);
    return;
  }
  if (!v.is_object()) return;
  if (v.value("type", "") == "tool_use" && v.contains("id") && v["id"].is_string()) calls->push_back(v["id"]);
  if (v.contains("tool_use_id") && v["tool_use_id"].is_string()) results->push_back(v["tool_use_id"]);
  for (const auto& [key, child] : v.items()) {
    if (child.is_structured()) CollectLiveToolIds(child, calls, results);
  }
}

// How many sessions the index holds.
int64_t StoredSessionCount(const std::string& db_path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// Every tool call of the session as stored: ordinal, name, id, result
// length and result text ("∅" for NULL).
std::vector<std::string> StoredToolCalls(const std::string& db_path, const std::string& id) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << db_path;
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT m.ordinal, t.tool_name, t.tool_use_id, t.result_content_length, t.result_content FROM "
      "tool_calls t "
      "JOIN messages m ON m.id = t.message_id WHERE t.session_id = ? ORDER BY m.ordinal, t.id";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row += (i ? "|" : "") +
             (text == nullptr ? std::string("∅") : std::string(reinterpret_cast<const char*>(text)));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// A real session written into a running serve's folder one line at a time,
// each call's line synced before its result's line is written: every tool
// result is in the index, as a fresh sync of the whole file stores it, with
// no full resync.
TEST_F(LiveWatchE2ETest, SessionReplayedLineByLineKeepsEveryToolResult) {
  const std::string rel_in_corpus =
      "claude-code/claude-code-log/real_projects/-Users-dain-workspace-danieldemmel-me-next/"
      "b25638d7-b104-4f06-a797-70ac33d069ed.jsonl";
  const fs::path source = fs::path(testutil::CorpusDir()) / rel_in_corpus;
  ASSERT_TRUE(fs::exists(source)) << "corpus not found at " << source;
  std::ifstream in(source, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string data = text.str();
  std::vector<std::string> lines;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    lines.push_back(data.substr(start, end - start));
    start = end;
  }
  // Which lines make a call whose result comes on a later line.
  std::vector<bool> wait_after(lines.size(), false);
  std::map<std::string, size_t> call_line;
  size_t split = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> calls, results;
    nlohmann::json record = nlohmann::json::parse(lines[i], nullptr, false);
    if (!record.is_discarded()) CollectLiveToolIds(record, &calls, &results);
    for (const std::string& c : calls) call_line.emplace(c, i);
    for (const std::string& r : results) {
      auto it = call_line.find(r);
      if (it != call_line.end() && it->second < i) {
        wait_after[it->second] = true;
        ++split;
      }
    }
  }
  ASSERT_GE(split, 10u) << "the session should bring results lines after their calls";

  const std::string id = source.stem().string();
  const std::string rel = ".claude/projects/-Users-dain-workspace-danieldemmel-me-next/" + id + ".jsonl";
  fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
  // `tarnwick sync`, the fresh sync below, stores every result's text; the
  // server is set to store them all too, so that the two compare.
  Write(".tarnwick/config.toml", "result_content_blocked_categories = []\n");
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  int64_t written = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    Write(rel, lines[i], /*append=*/i > 0);
    written += static_cast<int64_t>(lines[i].size());
    if (!wait_after[i] && i + 1 < lines.size()) continue;
    // The index has taken the line once it stored the file as far as here.
    const auto deadline = steady_clock::now() + kLiveLimit;
    int64_t stored = -1;
    while ((stored = StoredFileSize(data_dir_ + "/sessions.db", id)) != written &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_EQ(stored, written) << "line " << i + 1 << " never reached the index\n" << DebugLogTail();
  }
  ExpectStopsOn(*p, SIGINT);

  // The same file synced once, whole, in a home of its own.
  const std::string fresh_home = home_ + "/fresh";
  fs::create_directories(fs::path(fresh_home + "/" + rel).parent_path());
  fs::copy_file(source, fresh_home + "/" + rel);
  testing::RunResult fresh = testing::RunBinary(testing::TarnwickBinary(), {"sync"}, fresh_home);
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  const std::vector<std::string> want = StoredToolCalls(fresh_home + "/.tarnwick/sessions.db", id);
  ASSERT_GE(want.size(), split);
  const std::vector<std::string> got = StoredToolCalls(data_dir_ + "/sessions.db", id);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto clip = [](const std::string& t) { return t.size() > 300 ? t.substr(0, 300) + "..." : t; };
    EXPECT_EQ(got[i], want[i]) << "call " << i << "\n  live:  " << clip(got[i])
                               << "\n  fresh: " << clip(want[i]);
  }
}

// FIFOs and links to /dev/zero named like sessions in every file-based
// agent's folder, beside real sessions: `tarnwick sync` ends and indexes
// the real ones; serve starts, listens, syncs on request and stops on
// SIGTERM.
TEST_F(LiveWatchE2ETest, NonRegularSessionFilesHangNothing) {
  const fs::path corpus = testutil::CorpusDir();
  ASSERT_TRUE(fs::exists(corpus / "claude-code")) << "corpus not found at " << corpus;
  fs::create_directories(fs::path(home_) / ".claude/projects");
  fs::create_directories(fs::path(home_) / ".codex");
  fs::copy(corpus / "claude-code/claude-code-log/real_projects/-src-experiments-claude_p",
           fs::path(home_) / ".claude/projects/-src-experiments-claude_p", fs::copy_options::recursive);
  fs::copy(corpus / "codex/codemie/sessions", fs::path(home_) / ".codex/sessions",
           fs::copy_options::recursive);
  fs::create_directories(fs::path(home_) / ".gemini/tmp/my-app/chats");
  fs::copy_file(corpus / "gemini-cli/codemie/session-2025-12-01T21-45-5b959dae.json",
                fs::path(home_) / ".gemini/tmp/my-app/chats/session-2025-12-01T21-45-5b959dae.json");
  fs::create_directories(fs::path(home_) / ".copilot/session-state/301561f1-558a-43e9-a144-82d3ca12ab62");
  fs::copy_file(corpus / "copilot-cli/git-ai/copilot_cli_session_events.jsonl",
                fs::path(home_) / ".copilot/session-state/301561f1-558a-43e9-a144-82d3ca12ab62/events.jsonl");
  fs::create_directories(fs::path(home_) / ".local/share/amp/threads");
  fs::copy_file(corpus / "amp/git-ai/T-019ca1ce-3ae2-7686-a41e-ccc078837f8a.json",
                fs::path(home_) / ".local/share/amp/threads/T-019ca1ce-3ae2-7686-a41e-ccc078837f8a.json");

  // The real sessions alone, synced once for the count to hold the others
  // to.
  auto synced_count = [&](const char* what) -> int {
    ServeProcess sync(home_, {"sync"});
    std::string n;
    static const RE2 kDone(R"(^Sync complete: (\d+) sessions synced in \S+$)");
    EXPECT_TRUE(sync.WaitForLine(kDone, &n, kLiveLimit)) << what << ": " << sync.output() << sync.errors();
    EXPECT_EQ(sync.SignalAndWait(0, kLiveLimit), 0) << what << ": " << sync.output();
    return n.empty() ? -1 : std::stoi(n);
  };
  const int plain = synced_count("the real sessions");
  ASSERT_GT(plain, 4);
  fs::remove_all(data_dir_);

  enum Kind { kFifo, kZeroLink };
  const struct {
    const char* rel;
    Kind kind;
  } hostile[] = {
      {".claude/projects/-src-experiments-claude_p/aaaaaaaa-0000-4000-8000-000000000001.jsonl", kFifo},
      {".claude/projects/-src-experiments-claude_p/aaaaaaaa-0000-4000-8000-000000000002.jsonl", kZeroLink},
      {".claude/projects/-src-experiments-claude_p/aaaaaaaa-0000-4000-8000-000000000001/subagents/"
       "agent-a1.jsonl",
       kFifo},
      {".codex/sessions/2026/01/02/rollout-2026-01-02T19-00-00-aaaaaaaa-0000-4000-8000-000000000003.jsonl",
       kFifo},
      {".codex/sessions/2026/01/02/rollout-2026-01-02T19-00-01-aaaaaaaa-0000-4000-8000-000000000004.jsonl",
       kZeroLink},
      {".gemini/tmp/my-app/chats/session-2026-05-01T00-00-aaaaaaaa.json", kFifo},
      {".copilot/session-state/aaaaaaaa-0000-4000-8000-000000000005.jsonl", kZeroLink},
      {".copilot/session-state/aaaaaaaa-0000-4000-8000-000000000006/events.jsonl", kFifo},
      {".local/share/amp/threads/T-aaaaaaaa-0000-4000-8000-000000000007.json", kFifo},
      {".local/share/amp/threads/T-aaaaaaaa-0000-4000-8000-000000000008.json", kZeroLink},
  };
  for (const auto& h : hostile) {
    const fs::path path = fs::path(home_) / h.rel;
    fs::create_directories(path.parent_path());
    if (h.kind == kFifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    } else {
      fs::create_symlink("/dev/zero", path);
    }
  }
  EXPECT_EQ(synced_count("with the non-regular files"), plain);

  fs::remove_all(data_dir_);
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(StoredSessionCount(data_dir_ + "/sessions.db"), plain);
  // A sync on request answers, and the watcher's syncs of the folders'
  // changes never wedge on them.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kLiveLimit.count(), 0);
  const httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  httplib::Result res = client.Post("/api/v1/sync", origin, "", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  Write(".claude/projects/-src-experiments-claude_p/e2e0c1a0-0000-4000-8000-000000000009.jsonl",
        sync::opstest::ClaudeLines(0, 2));
  EXPECT_TRUE(WaitForSession("e2e0c1a0-0000-4000-8000-000000000009",
                             [](const nlohmann::json& s) { return s.value("message_count", 0) == 2; }));
  ExpectStopsOn(*p, SIGTERM);
}

}  // namespace
}  // namespace tarnwick::cmd
