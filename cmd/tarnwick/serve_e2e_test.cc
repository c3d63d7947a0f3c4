// The built program end to end: `tarnwick` on a home directory of its own
// that holds real Claude Code and Codex trees, started, read through its
// API, and stopped with an interrupt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/serve_process_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/fake_posthog.h"
#include "internal/testutil/paths.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/prereq.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

using testing::ServeProcess;
using testutil::FreePort;

// Copies the tree `from` to `to` with the files' and folders' modification
// times, so that an index made over `from` finds `to` unchanged.
void CopyTreeWithTimes(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  std::vector<fs::path> dirs = {""};
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path rel = fs::relative(e.path(), from);
    if (e.is_directory()) {
      dirs.push_back(rel);
    } else {
      fs::last_write_time(to / rel, fs::last_write_time(e.path()));
    }
  }
  // Deepest first: setting a folder's time after its entries are done.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    fs::last_write_time(to / *it, fs::last_write_time(from / *it));
}

class ServeE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarnwick-serve-e2e-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) suite_dir_ = tmpl;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!suite_dir_.empty()) fs::remove_all(suite_dir_, ec);
    suite_dir_.clear();
  }

  void SetUp() override {
    ASSERT_FALSE(suite_dir_.empty()) << "mkdtemp failed";
    // Every case gets a fresh home at the same path: the synced index of
    // UseSyncedHome() names its files by path.
    home_ = suite_dir_ + "/home";
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    const fs::path corpus = testutil::CorpusDir();
    fs::create_directories(fs::path(home_) / ".claude");
    fs::create_directories(fs::path(home_) / ".codex");
    fs::copy(corpus / "claude-code/claude-code-log/real_projects", fs::path(home_) / ".claude/projects",
             fs::copy_options::recursive);
    fs::copy(corpus / "codex/codemie/sessions", fs::path(home_) / ".codex/sessions",
             fs::copy_options::recursive);
    data_dir_ = home_ + "/.tarnwick";
    port_ = FreePort();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Replaces the fresh home with one whose index `tarnwick sync` has filled
  // already (as a user's is when serve starts), for the cases that are not
  // about the first sync. The first call syncs and keeps a copy; later calls
  // start from that copy, so no case sees another's changes.
  void UseSyncedHome() {
    const fs::path synced = suite_dir_ + "/synced";
    if (!fs::exists(synced)) {
      testing::RunResult r = testing::RunBinary(testing::TarnwickBinary(), {"sync"}, home_);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      ASSERT_TRUE(RE2::PartialMatch(r.out, R"(\nSync complete: [1-9]\d* sessions synced in \S+\n)")) << r.out;
      const fs::path part = suite_dir_ + "/synced.part";
      CopyTreeWithTimes(home_, part);
      fs::rename(part, synced);
      return;
    }
    fs::remove_all(home_);
    CopyTreeWithTimes(synced, home_);
  }

  // Starts the program and waits for its ready line.
  std::unique_ptr<ServeProcess> Start() {
    auto p = std::make_unique<ServeProcess>(home_, std::vector<std::string>{"-port", std::to_string(port_)});
    std::string url;
    static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
    EXPECT_TRUE(p->WaitForLine(kReady, &url, std::chrono::seconds(60))) << p->output();
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_));
    return p;
  }

  nlohmann::json GetJSON(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    httplib::Result res = client.Get(path);
    if (!res) {
      ADD_FAILURE() << "GET " << path << ": " << httplib::to_string(res.error());
      return nullptr;
    }
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Stars the first listed session through the running server, as the
  // page does (a mutating request from its own origin).
  void StarFirstSession(std::string* id) {
    nlohmann::json list = GetJSON("/api/v1/sessions?limit=1");
    ASSERT_FALSE(list["sessions"].empty()) << list;
    *id = list["sessions"][0].value("id", "");
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    httplib::Result starred = client.Put("/api/v1/sessions/" + *id + "/star", origin, "", "application/json");
    ASSERT_TRUE(starred);
    ASSERT_LT(starred->status, 300) << starred->body;
  }

  void ExpectOrderlyStop(ServeProcess& p) {
    EXPECT_EQ(p.SignalAndWait(SIGINT, std::chrono::seconds(30)), 0) << p.output();
    EXPECT_FALSE(fs::exists(data_dir_ + "/server." + std::to_string(port_) + ".json"));
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
      EXPECT_THAT(entry.path().filename().string(),
                  ::testing::Not(::testing::StartsWith("server.starting.")));
    }
  }

  static inline std::string suite_dir_;
  std::string home_;
  std::string data_dir_;
  int port_ = 0;
};

TEST_F(ServeE2ETest, SyncsServesAndStopsInOrder) {
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(p->output(), ::testing::StartsWith("Running initial sync...\n\r  "));
  EXPECT_TRUE(RE2::PartialMatch(p->output(), R"(\nSync complete: [1-9]\d* sessions synced in \S+\n)"))
      << p->output();
  EXPECT_TRUE(fs::exists(data_dir_ + "/server." + std::to_string(port_) + ".json"));

  nlohmann::json version = GetJSON("/api/v1/version");
  EXPECT_EQ(version.value("version", ""), kVersion);
  EXPECT_EQ(version.value("commit", ""), kCommit);

  nlohmann::json list = GetJSON("/api/v1/sessions?limit=500&include_one_shot=true");
  ASSERT_TRUE(list.is_object()) << list;
  std::set<std::string> agents;
  for (const auto& s : list["sessions"]) agents.insert(s.value("agent", ""));
  EXPECT_THAT(agents, ::testing::IsSupersetOf({"claude", "codex"}));
  EXPECT_GT(list.value("total", 0), 10);

  // The web application is served at the root.
  httplib::Client client("127.0.0.1", port_);
  httplib::Result page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, ::testing::HasSubstr("<html"));

  ExpectOrderlyStop(*p);
  EXPECT_THAT(p->output(), ::testing::HasSubstr("Watching "));
}

TEST_F(ServeE2ETest, HangingTelemetryEndpointDoesNotHoldShutdown) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  testutil::FakePosthog posthog;
  ASSERT_TRUE(posthog.Start());
  posthog.SetHang(true);
  fs::create_directories(data_dir_);
  std::ofstream(data_dir_ + "/config.toml")
      << "telemetry_enabled = true\ntelemetry_installation_id = \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n";
  auto p = std::make_unique<ServeProcess>(
      home_, std::vector<std::string>{"-port", std::to_string(port_)}, testing::TarnwickBinary(),
      std::vector<std::pair<std::string, std::string>>{{"POSTHOG_API_KEY", "phc_test_project"},
                                                       {"POSTHOG_HOST", posthog.Url()}});
  std::string url;
  static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
  ASSERT_TRUE(p->WaitForLine(kReady, &url, std::chrono::seconds(60))) << p->output();
  const auto start = steady_clock::now();
  ExpectOrderlyStop(*p);
  // Telemetry has at most 3 s of the shutdown; the rest is the server's
  // grace and the index, with room for a loaded machine.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_THAT(p->errors(), ::testing::Not(::testing::HasSubstr("telemetry unavailable")));
}

TEST_F(ServeE2ETest, AppendedMessageReachesTheAPI) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  // The Claude session with the most lines that is not a sub-agent file.
  fs::path chosen;
  size_t best = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_ + "/.claude/projects")) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() != ".jsonl" || name.rfind("agent-", 0) == 0 ||
        e.path().parent_path().filename() == "subagents") {
      continue;
    }
    size_t size = fs::file_size(e.path());
    if (size > best) {
      best = size;
      chosen = e.path();
    }
  }
  ASSERT_FALSE(chosen.empty());
  std::string id = chosen.stem().string();

  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  nlohmann::json before = GetJSON("/api/v1/sessions/" + id);
  ASSERT_TRUE(before.is_object()) << before;
  int64_t count_before = before.value("message_count", int64_t{0});

  // A user record like the file's own, as the agent would append it.
  nlohmann::json last;
  {
    std::ifstream in(chosen);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("type", "") == "user" && rec.contains("uuid")) last = rec;
    }
  }
  ASSERT_TRUE(last.is_object());
  nlohmann::json added = last;
  added["parentUuid"] = last["uuid"];
  added["uuid"] = "e2e00000-0000-4000-8000-000000000001";
  added["timestamp"] = "2030-01-01T00:00:00.000Z";
  added["message"] = {{"role", "user"}, {"content", "quokkazebra appended while serving"}};
  added.erase("toolUseResult");
  {
    std::ofstream out(chosen, std::ios::app);
    out << added.dump() << "\n";
  }

  // The appended record forks the conversation, so the session is written
  // anew: its row first, then its messages in a transaction of their own.
  // Between the two the count has risen while the search cannot find the
  // message yet, so both are awaited.
  bool seen = false;
  nlohmann::json hits;
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    nlohmann::json now = GetJSON("/api/v1/sessions/" + id);
    seen = now.is_object() && now.value("message_count", int64_t{0}) > count_before;
    if (!seen) continue;
    hits = GetJSON("/api/v1/search?q=quokkazebra");
    if (hits.is_object() && !hits["results"].empty()) break;
  }
  EXPECT_TRUE(seen) << "the appended message never reached the index";
  ASSERT_TRUE(hits.is_object()) << hits;
  ASSERT_FALSE(hits["results"].empty()) << "the appended message never became searchable: " << hits;
  EXPECT_EQ(hits["results"][0].value("session_id", ""), id);

  ExpectOrderlyStop(*p);
}

// The lines of the process log that say a watched change started a sync.
std::vector<std::string> WatchTriggeredSyncs(const std::string& data_dir) {
  std::vector<std::string> out;
  std::ifstream in(data_dir + "/debug.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find("triggering sync") != std::string::npos) out.push_back(line);
  }
  return out;
}

// OpenCode's database is read while serve watches it: its own reads must not
// look like changes (a read-only open of a WAL database can leave companion
// files behind, which match the watch globs). A synced, untouched fixture
// starts no changed-path sync; a real write does.
TEST_F(ServeE2ETest, WatchedOpenCodeFixtureStaysQuietUntilItChanges) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  const std::string root = home_ + "/.local/share/opencode";
  fs::create_directories(root + "/storage/session/proj");
  fs::create_directories(root + "/storage/message/st1");
  fs::create_directories(root + "/storage/part/x1");
  {
    parser::testing::OpenCodeDBWriter w(root + "/opencode.db");
    w.Project("p1", "/home/dev/shop");
    w.Session("d1", "p1", nullptr, "Database only", int64_t{1700000000000}, int64_t{1700000100000});
    w.Message("d1m1", "d1", R"({"role":"user"})", 1700000000001);
    w.Part("d1p1", "d1m1", "d1", R"({"type":"text","text":"list the files"})", 1700000000001);
  }  // closed: the log is checkpointed and the companion files are gone
  std::ofstream(root + "/storage/session/proj/st1.json") << R"({"id":"st1","title":"Storage only"})";
  std::ofstream(root + "/storage/message/st1/x1.json") << R"({"id":"x1","role":"user"})";
  std::ofstream(root + "/storage/part/x1/y1.json") << R"({"id":"y1","type":"text","text":"just storage"})";
  ASSERT_FALSE(fs::exists(root + "/opencode.db-wal"));
  const parser::testing::FileSnapshot before = parser::testing::SnapshotTree(root);

  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  nlohmann::json d1 = GetJSON("/api/v1/sessions/opencode:d1");
  ASSERT_TRUE(d1.is_object()) << d1;
  EXPECT_EQ(d1.value("message_count", int64_t{0}), 1);
  EXPECT_EQ(GetJSON("/api/v1/sessions/opencode:st1").value("message_count", int64_t{0}), 1);

  // Longer than the watcher's debounce, several times over.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_THAT(WatchTriggeredSyncs(data_dir_), ::testing::IsEmpty());
  EXPECT_EQ(parser::testing::SnapshotTree(root), before) << "serve's reads changed the agent's files";

  // OpenCode writes (its frames stay in the log): that is a change.
  parser::testing::OpenCodeDBWriter w(root + "/opencode.db");
  w.Message("d1m2", "d1", R"({"role":"assistant"})", 1700000000002);
  w.Part("d1p2", "d1m2", "d1", R"({"type":"text","text":"an answer"})", 1700000000002);
  w.Exec("UPDATE session SET time_updated = 1700000200000 WHERE id = 'd1'");
  int64_t count = 0;
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (steady_clock::now() < deadline && count != 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    count = GetJSON("/api/v1/sessions/opencode:d1").value("message_count", int64_t{0});
  }
  EXPECT_EQ(count, 2) << "the write never reached the index";
  EXPECT_THAT(WatchTriggeredSyncs(data_dir_), ::testing::Not(::testing::IsEmpty()));
  w.Close();
  ExpectOrderlyStop(*p);
}

// Warp, Mastra Code and Devin keep their sessions in databases that serve
// reads while it watches them. In both states an agent leaves its database in
// (closed: the log checkpointed away; open: the agent still connected, its
// frames in the log) serve's own reads are not changes and leave every file as
// it was; the agent's next write reaches the API.
TEST_F(ServeE2ETest, WatchedAgentDatabasesStayQuietUntilTheyChange) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  using parser::testing::DevinDBWriter;
  using parser::testing::MastracodeDBWriter;
  using parser::testing::WarpDBWriter;
  const std::string warp_dir =
      home_ +
      "/Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support/dev.warp.Warp-Stable";
  const std::string mastra_dir = home_ + "/Library/Application Support/mastracode";
  const std::string devin_dir = home_ + "/.local/share/devin/cli";
  for (const std::string& d : {warp_dir, mastra_dir, devin_dir + "/transcripts"}) fs::create_directories(d);
  const std::string warp_db = warp_dir + "/warp.sqlite";
  const std::string mastra_db = mastra_dir + "/mastra.db";
  const std::string devin_db = devin_dir + "/sessions.db";
  constexpr int64_t kSec = 1735787045;
  {
    WarpDBWriter w(warp_db);
    w.Conversation("w1", "{}", "2025-01-02 03:00:00");
    w.Query("w1", "e1", "2025-01-02 03:00:00", R"([{"Query":{"text":"first question"}}])", "m", "/p");
  }
  {
    MastracodeDBWriter w(mastra_db);
    w.Thread("t1", "r", "Thread one", "{}", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z");
    w.Message("t1m1", "t1", "user", "v2", R"({"parts":[{"type":"text","text":"hello"}]})",
              "2025-03-01T10:00:00Z");
  }
  {
    DevinDBWriter w(devin_db);
    w.Session("d1", "One", "/p", "m", kSec, kSec + 10, int64_t{0});
    w.Node("d1", 0, R"({"role":"user","content":"one"})", kSec);
  }
  const std::vector<std::string> ids = {"warp:w1", "mastracode:t1", "devin:d1"};
  auto snapshot = [&] {
    parser::testing::FileSnapshot all;
    for (const std::string& d : {warp_dir, mastra_dir, devin_dir})
      all.merge(parser::testing::SnapshotTree(d));
    return all;
  };
  auto message_counts = [&] {
    std::vector<int64_t> out;
    for (const std::string& id : ids)
      out.push_back(GetJSON("/api/v1/sessions/" + id).value("message_count", int64_t{-1}));
    return out;
  };
  auto expect_quiet = [&](const parser::testing::FileSnapshot& before, size_t triggers_before) {
    // Longer than the watcher's debounce, several times over.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(WatchTriggeredSyncs(data_dir_).size(), triggers_before) << "an idle database started a sync";
    EXPECT_EQ(snapshot(), before) << "serve's reads changed an agent's files";
  };

  // Closed: no log, no shared-memory file.
  for (const std::string& db : {warp_db, mastra_db, devin_db}) ASSERT_FALSE(fs::exists(db + "-wal")) << db;
  {
    const parser::testing::FileSnapshot before = snapshot();
    std::unique_ptr<ServeProcess> p = Start();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(message_counts(), (std::vector<int64_t>{1, 1, 1}));
    expect_quiet(before, 0);
    ExpectOrderlyStop(*p);
  }

  // Open: each agent is connected and has written a second message that is
  // still in its log when serve starts.
  WarpDBWriter warp(warp_db);
  MastracodeDBWriter mastra(mastra_db);
  DevinDBWriter devin(devin_db);
  warp.Query("w1", "e2", "2025-01-02 03:05:00", R"([{"Query":{"text":"second question"}}])", "m", "/p");
  warp.Exec(
      "UPDATE agent_conversations SET last_modified_at = '2025-01-02 03:05:00' WHERE conversation_id = 'w1'");
  mastra.Message("t1m2", "t1", "user", "v2", R"({"parts":[{"type":"text","text":"again"}]})",
                 "2025-03-01T10:05:00Z");
  mastra.Exec("UPDATE mastra_threads SET updatedAt = '2025-03-01T10:05:00Z' WHERE id = 't1'");
  devin.Node("d1", 1, R"({"role":"user","content":"two"})", kSec + 20);
  devin.Exec("UPDATE sessions SET last_activity_at = " + std::to_string(kSec + 20) + " WHERE id = 'd1'");
  for (const std::string& db : {warp_db, mastra_db, devin_db})
    ASSERT_GT(fs::file_size(db + "-wal"), 32u) << db;
  const size_t triggers = WatchTriggeredSyncs(data_dir_).size();
  const parser::testing::FileSnapshot before = snapshot();
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(message_counts(), (std::vector<int64_t>{2, 2, 2}));
  expect_quiet(before, triggers);

  // A third message from each agent is a change.
  warp.Query("w1", "e3", "2025-01-02 03:10:00", R"([{"Query":{"text":"third question"}}])", "m", "/p");
  warp.Exec(
      "UPDATE agent_conversations SET last_modified_at = '2025-01-02 03:10:00' WHERE conversation_id = 'w1'");
  mastra.Message("t1m3", "t1", "user", "v2", R"({"parts":[{"type":"text","text":"once more"}]})",
                 "2025-03-01T10:10:00Z");
  mastra.Exec("UPDATE mastra_threads SET updatedAt = '2025-03-01T10:10:00Z' WHERE id = 't1'");
  devin.Node("d1", 2, R"({"role":"user","content":"three"})", kSec + 30);
  devin.Exec("UPDATE sessions SET last_activity_at = " + std::to_string(kSec + 30) + " WHERE id = 'd1'");
  std::vector<int64_t> counts;
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (steady_clock::now() < deadline && counts != std::vector<int64_t>{3, 3, 3}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    counts = message_counts();
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 3, 3})) << "a write never reached the index";
  EXPECT_GT(WatchTriggeredSyncs(data_dir_).size(), triggers);
  warp.Close();
  mastra.Close();
  devin.Close();
  ExpectOrderlyStop(*p);
}

TEST_F(ServeE2ETest, RemoteAccessWidensTheHostAndMakesAToken) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  fs::create_directories(data_dir_);
  std::ofstream(data_dir_ + "/config.toml") << "remote_access = true\n";
  ServeProcess p(home_, {"-port", std::to_string(port_)});
  std::string pub;
  static const RE2 kReady(
      R"(^tarnwick \S+ backend at http://0\.0\.0\.0:\d+, public at (http://127\.0\.0\.1:\d+) )");
  ASSERT_TRUE(p.WaitForLine(kReady, &pub, std::chrono::seconds(60))) << p.output();
  EXPECT_EQ(pub, "http://127.0.0.1:" + std::to_string(port_));
  std::ifstream in(data_dir_ + "/config.toml");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(saved, R"re(auth_token = "([A-Za-z0-9_-]{43})")re", &token)) << saved;
  EXPECT_THAT(p.output(), ::testing::HasSubstr(
                              "Remote access enabled: listening on every interface at 0.0.0.0:" +
                              std::to_string(port_) + "; every API request must present the access token"));
  EXPECT_THAT(p.output(), ::testing::Not(::testing::HasSubstr(token)));

  // The API now wants the token, also from this machine.
  httplib::Client client("127.0.0.1", port_);
  httplib::Result denied = client.Get("/api/v1/version");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  httplib::Result allowed = client.Get("/api/v1/version", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  ExpectOrderlyStop(p);
}

TEST_F(ServeE2ETest, OutdatedDataVersionRunsAFullResyncKeepingStars) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  std::string id;
  {
    std::unique_ptr<ServeProcess> p = Start();
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(StarFirstSession(&id));
    ExpectOrderlyStop(*p);
  }
  // The index as an older release left it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir_ + "/sessions.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(p->output(), ::testing::StartsWith("Data version changed, running full resync...\n"));
  EXPECT_THAT(p->output(), ::testing::Not(::testing::HasSubstr("Resync incomplete")));
  nlohmann::json starred = GetJSON("/api/v1/starred");
  EXPECT_THAT(starred.dump(), ::testing::HasSubstr(id));
  ExpectOrderlyStop(*p);
  // The next start finds the index current.
  std::unique_ptr<ServeProcess> again = Start();
  ASSERT_FALSE(HasFailure());
  EXPECT_THAT(again->output(), ::testing::StartsWith("Running initial sync...\n"));
  ExpectOrderlyStop(*again);
}

// Two processes on one data directory. A full resync renames a new index
// over sessions.db; a server that still had the old file open would go on
// writing into it and lose every star and rename it acknowledged from then
// on. So a resync beside a running server (the command's, or a second
// server's) refuses, naming the server (the command at once, without
// announcing a resync, and with a failure status); what the server writes
// reaches the file and is there after a restart; and once it has stopped
// the same command rebuilds the index, keeping the star.
TEST_F(ServeE2ETest, AFullResyncBesideARunningServerRefusesAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  const std::string holder = "the index is open in another process (pid " + std::to_string(p->pid()) +
                             ": tarnwick -port " + std::to_string(port_) + ")";

  testing::RunResult full = testing::RunBinary(testing::TarnwickBinary(), {"sync", "-full"}, home_);
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_THAT(full.err, ::testing::HasSubstr("error: full resync refused: " + holder +
                                             "; run the full resync from that process, or again once it has "
                                             "ended\n"));
  EXPECT_THAT(full.out, ::testing::Not(::testing::HasSubstr("Data version changed"))) << full.out;
  EXPECT_THAT(full.out, ::testing::Not(::testing::HasSubstr("Resync incomplete"))) << full.out;

  const int second_port = FreePort();
  {
    ServeProcess second(home_, {"-port", std::to_string(second_port)});
    std::string url;
    static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
    ASSERT_TRUE(second.WaitForLine(kReady, &url, std::chrono::seconds(60))) << second.output();
    httplib::Client client("127.0.0.1", second_port);
    client.set_read_timeout(60, 0);
    httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(second_port)}};
    httplib::Result resync = client.Post("/api/v1/resync", origin, "", "application/json");
    ASSERT_TRUE(resync);
    EXPECT_EQ(resync->status, 200);
    EXPECT_THAT(resync->body, ::testing::HasSubstr("resync refused: " + holder)) << resync->body;
    EXPECT_THAT(resync->body, ::testing::HasSubstr(R"("aborted":true)")) << resync->body;
    EXPECT_EQ(second.SignalAndWait(SIGINT, std::chrono::seconds(30)), 0) << second.output();
  }

  std::string id;
  ASSERT_NO_FATAL_FAILURE(StarFirstSession(&id));
  ExpectOrderlyStop(*p);

  auto starred_on_disk = [&] {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2((data_dir_ + "/sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = ?", -1, &stmt,
                         nullptr);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
  };
  EXPECT_EQ(starred_on_disk(), 1);
  {
    std::unique_ptr<ServeProcess> again = Start();
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(GetJSON("/api/v1/starred").dump(), ::testing::HasSubstr(id));
    ExpectOrderlyStop(*again);
  }

  full = testing::RunBinary(testing::TarnwickBinary(), {"sync", "-full"}, home_);
  EXPECT_EQ(full.status, 0) << full.out << full.err;
  EXPECT_THAT(full.err, ::testing::Not(::testing::HasSubstr("resync refused"))) << full.err;
  EXPECT_THAT(full.out, ::testing::Not(::testing::HasSubstr("Resync incomplete"))) << full.out;
  EXPECT_EQ(starred_on_disk(), 1);
}

// A tarnwick.toml with one value of the wrong type is moved aside whole,
// named on the terminal and in the log, and the default skills are saved in
// its place; nothing the file held is lost.
TEST_F(ServeE2ETest, AMistypedSettingsFileIsMovedAsideNotReplaced) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  const std::string mistyped =
      "agent = \"claude\"\nmodel = \"opus\"\n\n[[skills]]\n  slug = \"my_release_notes\"\n  name = 7\n"
      "  instruction = \"Write the release notes.\"\n";
  { std::ofstream(data_dir_ + "/tarnwick.toml", std::ios::trunc) << mistyped; }
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(data_dir_)) {
    if (e.path().filename().string().starts_with("tarnwick.toml.invalid-"))
      aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), mistyped);

  const std::string note = "warning: tarnwick.toml could not be loaded; it was moved to " + aside[0] +
                           " and the default skills are used\n";
  EXPECT_THAT(p->errors(), ::testing::HasSubstr("warning: loading tarnwick.toml: parsing " + data_dir_ +
                                                "/tarnwick.toml: "));
  EXPECT_THAT(p->errors(), ::testing::HasSubstr(note));
  std::ifstream log_in(data_dir_ + "/debug.log");
  std::stringstream log;
  log << log_in.rdbuf();
  EXPECT_THAT(log.str(), ::testing::HasSubstr(note));

  nlohmann::json skills = GetJSON("/api/v1/skills");
  EXPECT_EQ(skills["skills"].size(), 13u) << skills;
  std::ifstream now_in(data_dir_ + "/tarnwick.toml");
  std::stringstream now;
  now << now_in.rdbuf();
  EXPECT_THAT(now.str(), ::testing::HasSubstr("slug = \"daily_activity\""));
  ExpectOrderlyStop(*p);
}

// What a resync and an import that were killed left is removed at the next
// start; an import's spool that a live process holds stays.
TEST_F(ServeE2ETest, AStartRemovesWhatAKilledResyncOrImportLeft) {
  ASSERT_NO_FATAL_FAILURE(UseSyncedHome());
  const std::string tmp = home_ + "/tmp";
  fs::create_directories(tmp);
  std::vector<std::string> left = {data_dir_ + "/sessions.db-resync", data_dir_ + "/sessions.db-resync-wal",
                                   data_dir_ + "/sessions.db-resync-bulkload"};
  for (int lane = 0; lane < 8; ++lane)
    left.push_back(data_dir_ + "/sessions.db-resync-bulkfts-" + std::to_string(lane));
  left.push_back(tmp + "/claude-import-Ab3dE9.zip");
  left.push_back(tmp + "/chatgpt-import-x0Y1z2.zip");
  for (const std::string& path : left) {
    std::ofstream(path) << "left by a killed process";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string folder = tmp + "/tarnwick-import-Q1w2E3";
  fs::create_directories(folder + "/export");
  std::ofstream(folder + "/export/conversations.json") << "[]";
  fs::permissions(folder, fs::perms::owner_all);
  left.push_back(folder);
  // An import running in another process right now: its spool is locked.
  const std::string live = tmp + "/claude-import-L1ve00.zip";
  std::ofstream(live) << "being imported";
  fs::permissions(live, fs::perms::owner_read | fs::perms::owner_write);
  const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  ServeProcess p(home_, {"-port", std::to_string(port_)}, testing::TarnwickBinary(), {{"TMPDIR", tmp}});
  std::string url;
  static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
  ASSERT_TRUE(p.WaitForLine(kReady, &url, std::chrono::seconds(60))) << p.output();
  for (const std::string& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(live));
  ::close(holder);
  EXPECT_GT(GetJSON("/api/v1/sessions?limit=1").value("total", 0), 0);
  ExpectOrderlyStop(p);
}

// A one-shot command opens the index of a live server and leaves that
// server's running tasks alone; the next start of serve closes them.
TEST_F(ServeE2ETest, OneShotCommandsLeaveLiveTasksAndARestartCancelsThem) {
  std::unique_ptr<ServeProcess> p = Start();
  ASSERT_FALSE(HasFailure());
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10, 0);
  httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  httplib::Result made =
      client.Post("/api/v1/tasks/agent-session", origin,
                  R"({"status":"running","session_id":"e2e-chat","title":"Chat"})", "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  const int64_t id = nlohmann::json::parse(made->body)["task"]["id"].get<int64_t>();
  const std::string detail = "/api/v1/tasks/" + std::to_string(id);

  testing::RunResult projects = testing::RunBinary(testing::TarnwickBinary(), {"projects"}, home_);
  EXPECT_EQ(projects.status, 0) << projects.err;
  nlohmann::json task = GetJSON(detail)["task"];
  EXPECT_EQ(task.value("status", ""), "running") << task;
  EXPECT_FALSE(task.contains("error")) << task;
  ExpectOrderlyStop(*p);

  std::unique_ptr<ServeProcess> again = Start();
  ASSERT_FALSE(HasFailure());
  task = GetJSON(detail)["task"];
  EXPECT_EQ(task.value("status", ""), "canceled") << task;
  EXPECT_EQ(task.value("error", ""), "Interrupted when Tarnwick restarted") << task;
  EXPECT_TRUE(task.contains("completed_at")) << task;
  ExpectOrderlyStop(*again);
}

TEST_F(ServeE2ETest, BadServeConfigIsFatal) {
  ServeProcess p(home_, {"-proxy", "caddy", "-port", std::to_string(port_)});
  EXPECT_EQ(p.SignalAndWait(0, std::chrono::seconds(30)), 1);
  EXPECT_TRUE(fs::exists(data_dir_ + "/debug.log"));
  EXPECT_FALSE(fs::exists(data_dir_ + "/sessions.db"));
}

// Every start-up failure ends serve with status 1, says why on standard
// error once, as "fatal: <text>", and leaves no start-up lock behind. A
// failure before the process log moves to debug.log is that one line and
// no timestamped log line besides; later ones are in debug.log too.
TEST_F(ServeE2ETest, StartupFailuresSayWhyOnTheTerminalAndLeaveNoLock) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string fatal;     // the start of the "fatal: " line
    std::string log_line;  // what debug.log must hold too; empty: nothing
    const char* binary = testing::TarnwickBinary();
    bool log_on_stderr = false;  // the failure comes while the log writes standard error
  };
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const std::string port = std::to_string(port_);
  const fs::path data = data_dir_;
  const std::vector<Case> cases = {
      {"unreadable config",
       [&] { write(data / "config.toml", "port = [\n"); },
       {"-port", port},
       "fatal: loading config: loading config file: parsing config: " + (data / "config.toml").string() + ": line ",
       "",
       testing::TarnwickBinary(),
       true},
      {"data folder that is a plain file",
       [&] { write(data, "x"); },
       {"-port", port},
       "fatal: loading config: loading config file: open " + data.string() + "/config.toml: not a directory",
       "",
       testing::TarnwickBinary(),
       true},
      {"proxy mode that does not exist",
       [] {},
       {"-proxy", "nginx", "-port", port},
       "fatal: loading config: invalid proxy mode \"nginx\"",
       "",
       testing::TarnwickBinary(),
       true},
      {"public URL that is not one",
       [] {},
       {"-public-url", "ftp://x", "-port", port},
       "fatal: loading config: ",
       "",
       testing::TarnwickBinary(),
       true},
      {"allowed subnet that is not one",
       [] {},
       {"-allowed-subnet", "10.0.0.0/99", "-port", port},
       "fatal: loading config: ",
       "",
       testing::TarnwickBinary(),
       true},
      {"proxy without a public address",
       [] {},
       {"-proxy", "caddy", "-port", port},
       "fatal: invalid serve config: "},
      {"index that cannot be opened",
       [&] { fs::create_directories(data / "sessions.db"); },
       {"-port", port},
       "fatal: opening database: "},
      {"cursor secret that is not Base64",
       [&] { write(data / "config.toml", "cursor_secret = \"***\"\n"); },
       {"-port", port},
       "fatal: invalid cursor secret: illegal base64 data"},
      {"program without its web application",
       [] {},
       {"-port", port},
       "fatal: embedded frontend not found: open dist: file does not exist",
       "embedded frontend not found: open dist: file does not exist",
       testing::NowebBinary()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data, ec);
    c.prepare();
    ServeProcess p(home_, c.args, c.binary);
    ASSERT_EQ(p.SignalAndWait(0, std::chrono::seconds(120)), 1) << p.output() << p.errors();
    if (c.log_on_stderr) {
      // One line, the "fatal: " one: no timestamped log line beside it.
      const std::string errors = p.errors();
      EXPECT_THAT(errors, ::testing::StartsWith(c.fatal)) << errors;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    } else {
      EXPECT_THAT("\n" + p.errors(), ::testing::HasSubstr("\n" + c.fatal));
    }
    if (!c.log_line.empty()) {
      std::ifstream log(data / "debug.log");
      std::stringstream text;
      text << log.rdbuf();
      EXPECT_THAT(text.str(), ::testing::HasSubstr(c.log_line));
    }
    if (fs::is_directory(data)) {
      for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_THAT(entry.path().filename().string(),
                    ::testing::Not(::testing::StartsWith("server.starting.")));
      }
    }
  }
}

// The run runtime end to end: chat runs against the scripted hosted agent
// service (in this process), their turns archived to the transcripts, a kill
// in the middle of a run, and a restart that loses no ledger entry.
class RunRuntimeE2ETest : public ServeE2ETest {
 protected:
  void SetUp() override {
    ServeE2ETest::SetUp();
    ASSERT_TRUE(fake_.Start());
    fs::create_directories(data_dir_);
    // A signed-in account whose token is good for years.
    std::ofstream(data_dir_ + "/config.toml")
        << "[auth]\naccess_token = \""
        << testutil::FakeCorvane::MakeJWT(R"({"client_id":"client_fake","exp":4102444800})")
        << "\"\nexpires_at = \"2100-01-01T00:00:00Z\"\nuser_email = \"ada@example.com\"\n";
    tw_home_ = home_ + "/tw-home";
    sessions_ = tw_home_ + "/agent/sessions";
  }
  std::unique_ptr<ServeProcess> StartRuntime() {
    auto p = std::make_unique<ServeProcess>(
        home_, std::vector<std::string>{"-port", std::to_string(port_)}, testing::TarnwickBinary(),
        std::vector<std::pair<std::string, std::string>>{{"TARNWICK_HOME", tw_home_},
                                                         {"TARNWICK_AGENT_SERVICE_URL", fake_.Url()},
                                                         {"TARNWICK_CORVANE_URL", fake_.Url()}});
    std::string url;
    static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
    EXPECT_TRUE(p->WaitForLine(kReady, &url, std::chrono::seconds(60))) << p->output() << p->errors();
    return p;
  }
  void Script(std::vector<testutil::FakeCorvane::AgentStep> steps) {
    testutil::FakeCorvane::AgentScript s;
    s.steps = std::move(steps);
    fake_.SetAgentScript(std::move(s));
  }
  static testutil::FakeCorvane::AgentStep Finish(const std::string& session) {
    return testutil::FakeCorvane::Frame("finish", R"({"session_id":")" + session + R"(","message_id":"m-)" +
                                                      session + R"(","aborted":false})");
  }
  // POST /api/v1/runs for a chat turn of `session`; the answer's status.
  int StartChat(const std::string& key, const std::string& session) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    httplib::Headers h{{"Idempotency-Key", key}, {"Origin", origin}};
    const std::string body = R"({"kind":"chat","backend":"cloud","title":"T","params":{"session_id":")" +
                             session + R"(","user_message":"question for )" + session + R"("}})";
    httplib::Result res = client.Post("/api/v1/runs", h, body, "application/json");
    if (!res) return -1;
    EXPECT_EQ(res->status, 202) << res->body;
    return res->status;
  }
  nlohmann::json Run(const std::string& id) { return GetJSON("/api/v1/runs/" + id); }
  nlohmann::json WaitRun(const std::string& id, const std::string& status) {
    nlohmann::json run;
    for (auto deadline = steady_clock::now() + std::chrono::seconds(20); steady_clock::now() < deadline;) {
      run = Run(id);
      if (run.is_object() && run.value("status", "") == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return run;
  }
  // The run's archive row once its status is `status` (or as it is after
  // the wait): a turn's transcript is written before its row is marked.
  nlohmann::json WaitArchive(const std::string& id, const std::string& status) {
    nlohmann::json archive;
    for (auto deadline = steady_clock::now() + std::chrono::seconds(20); steady_clock::now() < deadline;) {
      archive = GetJSON("/api/v1/runs/" + id + "/archive");
      if (archive.value("status", "") == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return archive;
  }
  // The transcript's lines once it has `want` of them (or what it has after
  // the wait).
  std::vector<nlohmann::json> WaitTranscript(const std::string& session, size_t want) {
    std::vector<nlohmann::json> lines;
    for (auto deadline = steady_clock::now() + std::chrono::seconds(20); steady_clock::now() < deadline;) {
      lines.clear();
      std::ifstream in(sessions_ + "/" + session + ".jsonl");
      for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
      if (lines.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
  }

  testutil::FakeCorvane fake_;
  std::string tw_home_;
  std::string sessions_;
};

TEST_F(RunRuntimeE2ETest, ChatTurnsReachTheTranscriptAcrossAKill) {
  const std::string k1 = "11111111111111111111111111111111";
  const std::string k2 = "22222222222222222222222222222222";
  const std::string k3 = "33333333333333333333333333333333";
  std::unique_ptr<ServeProcess> p = StartRuntime();
  ASSERT_FALSE(HasFailure());

  // 1. A chat run completes and its turn reaches the transcript.
  Script({testutil::FakeCorvane::Frame("text.delta", R"({"text":"answer one"})"), Finish("chat-1")});
  ASSERT_EQ(StartChat(k1, "chat-1"), 202);
  EXPECT_EQ(WaitRun(k1, "completed").value("status", ""), "completed");
  std::vector<nlohmann::json> lines = WaitTranscript("chat-1", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].value("version", ""), "1");
  EXPECT_EQ(lines[0].value("sessionId", ""), "chat-1");
  EXPECT_EQ(lines[1].value("role", ""), "user");
  EXPECT_EQ(lines[1].value("content", ""), "question for chat-1");
  EXPECT_EQ(lines[2].value("role", ""), "assistant");
  EXPECT_EQ(lines[2].value("content", ""), "answer one");
  for (size_t i : {1u, 2u}) EXPECT_EQ(lines[i].value("runId", ""), k1);
  EXPECT_EQ(WaitArchive(k1, "completed").value("status", ""), "completed");

  // 2. The transcripts directory becomes a regular file: the next finished
  // turn stays pending in the outbox. A third run is held open and serve is
  // killed.
  fs::rename(sessions_, sessions_ + ".kept");
  std::ofstream(sessions_) << "not a directory";
  Script({testutil::FakeCorvane::Frame("text.delta", R"({"text":"answer two"})"), Finish("chat-2")});
  ASSERT_EQ(StartChat(k2, "chat-2"), 202);
  EXPECT_EQ(WaitRun(k2, "completed").value("status", ""), "completed");
  nlohmann::json pending;
  for (auto deadline = steady_clock::now() + std::chrono::seconds(20); steady_clock::now() < deadline;) {
    pending = GetJSON("/api/v1/runs/" + k2 + "/archive");
    if (pending.value("attempts", 0) >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pending.value("status", ""), "pending") << pending;
  EXPECT_GE(pending.value("attempts", 0), 1) << pending;

  Script({testutil::FakeCorvane::Frame("text.delta", R"({"text":"half"})"), testutil::FakeCorvane::Hold()});
  const int prompts = fake_.PromptCount();
  ASSERT_EQ(StartChat(k3, "chat-3"), 202);
  for (int i = 0; i < 200 && fake_.PromptCount() == prompts; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(WaitRun(k3, "running").value("status", ""), "running");
  EXPECT_EQ(p->SignalAndWait(SIGKILL, std::chrono::seconds(10)), 128 + SIGKILL);
  p.reset();

  // The directory comes back; the restart ends the open run and delivers
  // the pending turn, and every run row and outbox row is still there.
  fs::remove(sessions_);
  fs::rename(sessions_ + ".kept", sessions_);
  p = StartRuntime();
  ASSERT_FALSE(HasFailure());
  nlohmann::json third = Run(k3);
  EXPECT_EQ(third.value("status", ""), "interrupted") << third;
  EXPECT_EQ(third.value("error", ""), "run interrupted by process restart") << third;
  lines = WaitTranscript("chat-2", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].value("content", ""), "answer two");
  EXPECT_EQ(lines[2].value("runId", ""), k2);
  EXPECT_EQ(WaitTranscript("chat-1", 3).size(), 3u) << "the delivered turn is not written again";
  for (const std::string& k : {k1, k2}) {
    nlohmann::json archive = WaitArchive(k, "completed");
    EXPECT_EQ(archive.value("status", ""), "completed") << k << ": " << archive;
  }
  nlohmann::json listed = GetJSON("/api/v1/runs");
  ASSERT_TRUE(listed.is_object()) << listed;
  EXPECT_EQ(listed["runs"].size(), 3u) << listed;

  // 3. An orderly stop within the budget.
  ExpectOrderlyStop(*p);
}

TEST_F(ServeE2ETest, PlainHttpAgentServiceToAnotherHostStopsServe) {
  auto p = std::make_unique<ServeProcess>(
      home_, std::vector<std::string>{"-port", std::to_string(port_)}, testing::TarnwickBinary(),
      std::vector<std::pair<std::string, std::string>>{{"TARNWICK_AGENT_SERVICE_URL", "http://example.com"}});
  EXPECT_EQ(p->SignalAndWait(0, std::chrono::seconds(60)), 1) << p->output();
  EXPECT_NE(
      p->errors().find("configuring run runtime: invalid agent service URL \"http://example.com\": http is "
                       "allowed only for loopback hosts"),
      std::string::npos)
      << p->errors();
}

// The PostgreSQL commands against a real server: push the synced corpus,
// push again (nothing to write), report, and serve the shared copy
// read-only.
class PGE2ETest : public ServeE2ETest {
 protected:
  void SetUp() override {
    ServeE2ETest::SetUp();
    TW_REQUIRE_PREREQ(testutil::PostgresAvailable(), "PostgreSQL 15 server binaries are not installed");
    std::string error;
    cluster_ = testutil::SharedPostgres(&error);
    ASSERT_NE(cluster_, nullptr) << error;
    auto db = cluster_->CreateDatabase();
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    fs::create_directories(data_dir_);
    std::ofstream(data_dir_ + "/config.toml")
        << "[pg]\nurl = \"" << cluster_->URL(db_) << "\"\nmachine_name = \"ci-box\"\n";
  }
  testing::RunResult Run(const std::vector<std::string>& args) {
    return testing::RunBinary(testing::TarnwickBinary(), args, home_);
  }
  std::string Q(const std::string& sql) {
    auto v = cluster_->Exec(db_, "SET search_path TO tarnwick; " + sql);
    EXPECT_TRUE(v.ok()) << v.status().message();
    return v.ok() ? *v : "";
  }

  testutil::PostgresCluster* cluster_ = nullptr;
  std::string db_;
};

TEST_F(PGE2ETest, PushStatusAndServe) {
  testing::RunResult status = Run({"pg", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Machine:     ci-box\nLast push:   never\nPG sessions: 0\nPG messages: 0\n");

  testing::RunResult push = Run({"pg", "push"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  std::string sessions, messages;
  ASSERT_TRUE(RE2::PartialMatch(push.out, R"(\nPushed (\d+) sessions, (\d+) messages in \S+\n)", &sessions,
                                &messages))
      << push.out;
  EXPECT_NE(sessions, "0");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions WHERE machine = 'ci-box'"), sessions);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages"), messages);
  // Every local session that has messages arrived with all of them.
  sqlite3* local = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_dir_ + "/sessions.db").c_str(), &local, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(local, "SELECT COUNT(*), (SELECT COUNT(*) FROM messages) FROM sessions", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::to_string(sqlite3_column_int64(stmt, 0)), sessions);
  EXPECT_EQ(std::to_string(sqlite3_column_int64(stmt, 1)), messages);
  sqlite3_finalize(stmt);
  sqlite3_close(local);

  testing::RunResult again = Run({"pg", "push"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(RE2::PartialMatch(again.out, R"(\nPushed 0 sessions, 0 messages in \S+\n)")) << again.out;

  status = Run({"pg", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(
      RE2::FullMatch(status.out,
                     "Machine:     ci-box\nLast push:   \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\n"
                     "PG sessions: " +
                         sessions + "\nPG messages: " + messages + "\n"))
      << status.out;

  auto p = std::make_unique<ServeProcess>(
      home_, std::vector<std::string>{"pg", "serve", "-port", std::to_string(port_)});
  std::string url;
  static const RE2 kReady(R"(^tarnwick \S+ \(pg read-only\) at (http://127\.0\.0\.1:\d+)$)");
  ASSERT_TRUE(p->WaitForLine(kReady, &url, std::chrono::seconds(30))) << p->output() << p->errors();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port_));
  nlohmann::json version = GetJSON("/api/v1/version");
  EXPECT_EQ(version.value("read_only", false), true);
  httplib::Client client("127.0.0.1", port_);
  // A mutating request from the page itself (the server checks its origin).
  httplib::Result star =
      client.Put("/api/v1/sessions/s1/star", httplib::Headers{{"Origin", url}}, "", "application/json");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->status, 501);
  EXPECT_EQ(star->body, "{\"error\":\"not available in remote mode\"}\n");
  // The routes about one session answer one the shared copy does not hold
  // as its own route does.
  const std::string known = Q("SELECT id FROM sessions ORDER BY id LIMIT 1");
  ASSERT_FALSE(known.empty());
  for (const char* route : {"", "/tool-calls", "/children", "/timing", "/activity", "/pins"}) {
    SCOPED_TRACE(route);
    httplib::Result missing = client.Get(std::string("/api/v1/sessions/no-such-session") + route);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{\"error\":\"session not found\"}\n");
    httplib::Result found = client.Get("/api/v1/sessions/" + known + route);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, 200) << known << ": " << found->body;
  }
  EXPECT_EQ(p->SignalAndWait(SIGINT, std::chrono::seconds(30)), 0) << p->errors();
}

TEST_F(PGE2ETest, IncompatibleSchemaStopsServe) {
  Q("CREATE SCHEMA tarnwick; CREATE TABLE tarnwick.sessions (id TEXT PRIMARY KEY); "
    "CREATE TABLE tarnwick.sync_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
    "INSERT INTO tarnwick.sync_metadata VALUES ('schema_version', '9'); SELECT 1");
  testing::RunResult r = Run({"pg", "serve", "-port", std::to_string(port_)});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              ::testing::HasSubstr("fatal: pg serve: schema incompatible: sessions table missing required "
                                   "columns: "));
  EXPECT_THAT(r.err,
              ::testing::HasSubstr("\nDrop and recreate the PG schema, then run 'tarnwick pg push --full' to "
                                   "repopulate.\n"));
}

TEST_F(PGE2ETest, PushRefusals) {
  struct {
    std::vector<std::string> args;
    std::string config;  // replaces config.toml when not empty
    const char* want;
  } cases[] = {
      {{"pg", "push", "-projects", "a", "-exclude-projects", "b"},
       "",
       "fatal: pg push: --projects and --exclude-projects are mutually exclusive\n"},
      {{"pg", "push", "-all-projects", "-projects", "a"},
       "",
       "fatal: pg push: --all-projects cannot be combined with --projects or --exclude-projects\n"},
      {{"pg", "push"}, "[pg]\nmachine_name = \"x\"\n", "fatal: pg push: url not configured\n"},
      {{"pg", "status"},
       "[pg]\nurl = \"postgres://10.0.0.5/db?sslmode=disable\"\n",
       "fatal: pg status: remote host 10.0.0.5 requires TLS; add ?sslmode=require to your URL, or set "
       "TARNWICK_PG_ALLOW_INSECURE=true to override\n"},
      {{"pg", "push"},
       "[pg]\nurl = \"postgres://127.0.0.1/db\"\nprojects = [\"a\"]\nexclude_projects = [\"b\"]\n",
       "fatal: pg push: projects and exclude_projects are mutually exclusive\n"},
      {{"pg", "push"},
       "workos_client_id = \"client_1\"\n[pg]\nurl = \"postgres://127.0.0.1/db\"\n",
       "fatal: authentication required: not authenticated: run 'tarnwick auth login'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (!c.config.empty()) std::ofstream(data_dir_ + "/config.toml") << c.config;
    testing::RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith(c.want));
  }
}

}  // namespace
}  // namespace tarnwick::cmd
