// Test fixture of the session routes: an index in a temporary directory,
// filled from real Claude Code records of the shared corpus, a server over
// it, and a caller that sends one request through the full handler chain.
#ifndef TARNWICK_INTERNAL_SERVER_API_TEST_FIXTURE_H_
#define TARNWICK_INTERNAL_SERVER_API_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/parser/claude/claude.h"
#include "internal/server/http/recorder.h"
#include "internal/server/server.h"
#include "internal/server/sessions/upload.h"
#include "internal/sync/engine.h"
#include "internal/testutil/paths.h"

namespace tarnwick::server::testing {

inline std::string CorpusProjectDir() {
  return testutil::CorpusDir() +
         "/claude-code/claude-code-log/real_projects/-Users-dain-workspace-JSSoundRecorder";
}

// A multipart/form-data body of one file part.
inline std::string MultipartForm(const std::string& boundary, const std::string& field,
                                 const std::string& filename, const std::string& content) {
  std::string b = "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename + "\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  b += content;
  b += "\r\n--" + boundary + "--\r\n";
  return b;
}

// HOME points at a directory of the test for the scope's life.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    auto db = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    opts_.data_dir = dir_.File("data");
    claude_root_ = dir_.File("claude-projects");
    opts_.port = 3815;
  }
  void TearDown() override {
    if (server_ && serve_.joinable()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
    engine_.reset();
    base::SetLogOutputStderr();
  }

  Server& server() {
    if (!server_) server_ = Server::New(opts_, store_ != nullptr ? store_ : db_.get());
    return *server_;
  }

  // Serves from a thread of its own (set opts_.port to 0 for a free port);
  // requests then go through RawClient. TearDown shuts it down.
  void Listen() {
    Server* srv = &server();  // built here, before another thread can ask for it
    serve_ = std::thread([srv] { (void)srv->ListenAndServe(); });
    for (int i = 0; i < 2000 && server().port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(server().port(), 0);
  }

  // Syncs a copy of the corpus project through the sync engine, as the
  // server's own syncs fill the index (tool calls and results included);
  // returns the ids of the main sessions, sorted. The copy lives in
  // claude_root(), so tests may change its files; engine() is kept.
  std::vector<std::string> FillFromCorpus() {
    std::string project = claude_root_ + "/" + base::BaseName(CorpusProjectDir());
    std::filesystem::create_directories(project);
    for (const auto& e : std::filesystem::directory_iterator(CorpusProjectDir())) {
      if (e.is_regular_file()) {
        std::filesystem::copy_file(e.path(), project + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    if (!engine_)
      engine_ = sync::NewEngine(db_.get(), sync::AgentDirs{{"claude", {claude_root_}}}, "laptop", {});
    sync::SyncStats stats = engine_->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(stats.failed, 0);
    EXPECT_GT(stats.synced, 0);
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(project)) {
      if (e.path().extension() != ".jsonl") continue;
      auto results = parser::ParseClaudeSession(e.path().string(), "p", "laptop");
      if (!results.ok()) continue;
      for (const auto& res : *results) {
        if (res.messages.empty() || !res.session.parent_session_id.empty() ||
            !res.session.relationship_type.empty()) {
          continue;
        }
        auto got = db_->GetSession(base::Context::Background(), res.session.id);
        if (got.ok() && got->has_value()) ids.push_back(res.session.id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  const std::string& claude_root() const { return claude_root_; }
  sync::Engine* engine() { return engine_.get(); }

  // A session of `n` messages with fixed times, for exact paging checks.
  void AddSession(const std::string& id, int n, const std::string& project = "fixed") {
    db::Session s;
    s.id = id;
    s.project = project;
    s.machine = "local";
    s.agent = "claude";
    s.first_message = "first of " + id;
    s.started_at = "2026-01-05T10:00:00Z";
    s.ended_at = "2026-01-05T11:00:00Z";
    s.message_count = n;
    s.user_message_count = (n + 1) / 2;
    s.file_path = dir_.File(id + ".jsonl");
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    std::vector<db::Message> msgs;
    for (int i = 0; i < n; ++i) {
      db::Message m;
      m.session_id = id;
      m.ordinal = i;
      m.role = i % 2 == 0 ? "user" : "assistant";
      m.content = "message " + std::to_string(i) + " of " + id;
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = "2026-01-05T10:00:00Z";
      msgs.push_back(std::move(m));
    }
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, msgs).ok());
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = {},
             Headers headers = {}) {
    if (!headers.Has("Host")) headers.Set("Host", "127.0.0.1:3815");
    // Changing requests must come from the web application's own origin.
    if (method != "GET" && !headers.Has("Origin")) headers.Set("Origin", "http://127.0.0.1:3815");
    auto req = Request::New(method, target, std::move(headers), std::move(body));
    EXPECT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    return Reply{rec.status(), rec.body(), rec.Header("Content-Type")};
  }
  Reply Get(const std::string& target) { return Call("GET", target); }

  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  // The store the server is built over when set (default: db_).
  db::Store* store_ = nullptr;
  Options opts_;
  std::unique_ptr<Server> server_;
  std::thread serve_;  // set by Listen
  std::string claude_root_;
  std::unique_ptr<sync::Engine> engine_;
};

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_API_TEST_FIXTURE_H_
