// The session routes over the real sync engine: an appended session file
// reaches an open watch stream, and the sync routes report the engine's
// outcome.
#include "internal/server/sessions/engine_sync_service.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kSession[] = "7acd37a8-2745-4b58-a8a9-46164b22ad9e";

// One more user turn, answering the file's last record.
std::string AppendedTurn() {
  return std::string(R"({"parentUuid":"c88dd0e8-8798-48dc-9993-1fdaac394f73","isSidechain":false,)") +
         R"("userType":"external","cwd":"/Users/dain/workspace/JSSoundRecorder","sessionId":")" + kSession +
         R"(","version":"2.0.42","gitBranch":"gh-pages","type":"user","message":{"role":"user",)" +
         R"("content":"One more thing: add a stop button"},"uuid":"5b0f7a7e-0000-4000-8000-000000000001",)" +
         R"("timestamp":"2025-11-18T00:20:00.000Z"})" + "\n";
}

class EngineServiceTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    opts_.watch_check_interval = 50ms;
    opts_.watch_resync_window = 250ms;
    opts_.watch_heartbeat_interval = 1h;
  }
  // Listens on a free port; requests then go through RawClient.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Listen());
  }
  std::string SourceCopy() const {
    return claude_root() + "/" + base::BaseName(CorpusProjectDir()) + "/" + kSession + ".jsonl";
  }

};

TEST_F(EngineServiceTest, NullEngineGivesNoService) { EXPECT_EQ(NewEngineSyncService(nullptr), nullptr); }

TEST_F(EngineServiceTest, AppendedSessionFileReachesTheWatchStream) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_NE(std::find(ids.begin(), ids.end(), kSession), ids.end());
  std::shared_ptr<SyncService> service = NewEngineSyncService(engine());
  ASSERT_EQ(service->FindSourceFile(kSession), SourceCopy());
  opts_.host = "127.0.0.1";
  opts_.port = 0;
  server().SetSyncService(service);
  auto ctx = base::Context::Background();
  int64_t before = db_->GetSession(ctx, kSession).value()->message_count;
  Start();

  RawClient c(server().port());
  ASSERT_TRUE(c.Get(std::string("/api/v1/sessions/") + kSession + "/watch"));
  ASSERT_TRUE(c.WaitFor("\r\n\r\n", 2s));
  std::this_thread::sleep_for(150ms);  // the monitor has looked up the source
  {
    std::ofstream out(SourceCopy(), std::ios::app);
    out << AppendedTurn();
  }
  // No file watcher runs here: the stream's own re-sync must bring the new
  // turn into the index.
  const std::string updated = std::string("event: session_updated\ndata: ") + kSession + "\n\n";
  ASSERT_TRUE(c.WaitFor(updated, 5s)) << c.buffer();
  EXPECT_EQ(db_->GetSession(ctx, kSession).value()->message_count, before + 1);
  auto all = db_->GetAllMessages(ctx, kSession).value();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().content, "One more thing: add a stop button");
}

TEST_F(EngineServiceTest, SyncRoutesReportTheEngine) {
  FillFromCorpus();  // the engine's first pass
  server().SetSyncService(NewEngineSyncService(engine()));
  json status = Get("/api/v1/sync/status").json();
  ASSERT_TRUE(status["stats"].is_object()) << status;
  EXPECT_GT(status["stats"]["synced"].get<int64_t>(), 0);
  std::string last = status["last_sync"];
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(last.find('.'), std::string::npos) << "whole seconds: " << last;

  // A second pass over unchanged files skips them; through a recorder the
  // answer is the event stream with progress reports and the outcome.
  Reply r = Call("POST", "/api/v1/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("event: progress\ndata: {\"phase\":"), std::string::npos) << r.body;
  size_t done = r.body.find("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos) << r.body;
  std::string data = r.body.substr(done + 18, r.body.find('\n', done + 18) - done - 18);
  json outcome = json::parse(data, nullptr, false);
  EXPECT_EQ(outcome["synced"], 0) << data;
  EXPECT_GT(outcome["skipped"].get<int64_t>(), 0) << data;
  EXPECT_EQ(outcome["failed"], 0) << data;
}

}  // namespace
}  // namespace tarnwick::server::testing
