/*
 * Runs the watch stream and the sync routes against a fake sync engine, mostly over real sockets.
 * The fixture shortens the stream's timers and writes a backdated source file; a test then adjusts
 * options, calls Start, which installs the fake and listens, and opens a RawClient. From there it
 * changes either the index directly or the source file, and waits for the event in the client's
 * buffer. The fake's atomic counter and failure switch are shared between the test and the server,
 * and show whether a re-sync was tried.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A sync engine stand-in: a re-sync of one session adds a message to it in
// the index, and the full syncs report two progress steps.
class FakeSync : public SyncService {
 public:
  // The database is borrowed, so it must outlive the fake; `source` is the one path FindSourceFile
  // gives for any session.
  FakeSync(db::DB* db, std::string source) : db_(db), source_(std::move(source)) {}

  base::JsonWriter SyncAll(const base::Context&, const ProgressFunc& progress) override {
    return Run("syncing", progress);
  }
  base::JsonWriter ResyncAll(const base::Context&, const ProgressFunc& progress) override {
    return Run("resyncing", progress);
  }
  base::Status SyncSingleSession(const std::string& id) override {
    // Counted before the failure check, so a failed attempt shows in the counter too.
    single_syncs.fetch_add(1);
    if (fail_single.load()) return base::Errorf("source not found for {}", id);
    GrowSession(db_, id);
    return base::Status::OK();
  }
  std::string FindSourceFile(const std::string&) override { return source_; }
  int64_t LastSyncUnixNanos() override { return last_.load(); }
  // Derived from last_, which a full sync alone sets: the counts are 0 before the first one and 3
  // after it. Re-syncing a single session leaves them as they were.
  base::JsonWriter LastSyncStats() override { return Stats(last_.load() != 0 ? 3 : 0); }
  void SetAgentDirs(const std::map<std::string, std::vector<std::string>>&) override {}

  // Adds one message to a session and counts it in the session row.
  static void GrowSession(db::DB* db, const std::string& id) {
    auto ctx = base::Context::Background();
    auto msgs = db->GetAllMessages(ctx, id).value();
    db::Message m;
    m.session_id = id;
    // The current size serves as the next ordinal: a session with two messages gets ordinal 2, and
    // its count becomes 3 below.
    m.ordinal = static_cast<int64_t>(msgs.size());
    m.role = "assistant";
    m.content = "more";
    m.timestamp = "2026-01-05T10:30:00Z";
    msgs.push_back(m);
    // The whole list is written back, so the row ids and tool calls that were read are dropped
    // from it first.
    for (auto& x : msgs) {
      x.id = 0;
      x.tool_calls.clear();
    }
    // ASSERT_TRUE needs a void function and leaves only this one: SyncSingleSession would still
    // return OK, though the test is marked as failed.
    ASSERT_TRUE(db->ReplaceSessionMessages(id, msgs).ok());
    db::Session s = *db->GetSessionFull(ctx, id).value();
    // The count lives in the session row, which is written separately from the messages.
    s.message_count = static_cast<int64_t>(msgs.size());
    ASSERT_TRUE(db->UpsertSession(s).ok());
  }

  std::atomic<int> single_syncs{0};
  std::atomic<bool> fail_single{false};

 private:
  static base::JsonWriter Stats(int64_t synced) {
    base::JsonWriter j;
    j.BeginObject()
        .KV("total_sessions", synced)
        .KV("synced", synced)
        .KV("skipped", int64_t{0})
        .KV("failed", int64_t{0})
        .EndObject();
    return j;
  }
  base::JsonWriter Run(const std::string& phase, const ProgressFunc& progress) {
    // Without a callback the loop body never runs, but the sync still sets its time and returns
    // its counts.
    for (int done = 1; done <= 2 && progress; ++done) {
      base::JsonWriter p;
      p.BeginObject().KV("phase", phase).KV("sessions_done", int64_t{done}).EndObject();
      progress(p);
    }
    // A fixed whole second in nanoseconds; being nonzero, it also marks that a full sync has run.
    last_.store(1767607200LL * 1000000000LL);
    return Stats(3);
  }

  db::DB* db_;
  std::string source_;
  std::atomic<int64_t> last_{0};
};

// A writer that cannot stream.
class PlainWriter : public ResponseWriter {
 public:
  // The recorder is a member and not a base class, so a handler given this writer sees just these
  // three calls and nothing else the recorder can do.
  Headers& header() override { return rec.header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  bool Write(std::string_view data) override { return rec.Write(data); }
  ResponseRecorder rec;
};

// Fixture for the stream tests. Listening is left to Start, so that a test can still change opts_
// after SetUp.
class WatchTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Port 0 lets the system pick a free port; the tests read it back from server().port().
    opts_.port = 0;
    opts_.host = "127.0.0.1";
    opts_.watch_check_interval = 40ms;
    opts_.watch_resync_window = 200ms;
    // Long enough that no heartbeat falls into tests that count events; the heartbeat test sets
    // its own interval.
    opts_.watch_heartbeat_interval = 1h;
    source_ = dir_.File("w.jsonl");
    // Written before its time is set back, since writing would make the file new again.
    db::testing::WriteFile(source_, "{}\n");
    // An hour old, so that the tests' appends always give it a new time,
    // however soon after the stream opens they come.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  }
  // The service is installed before the server listens, so the first request already finds it.
  // Without it sync_ stays null and a test must not use it.
  void Start(bool with_sync) {
    if (with_sync) {
      sync_ = std::make_shared<FakeSync>(db_.get(), source_);
      server().SetSyncService(sync_);
    }
    ASSERT_NO_FATAL_FAILURE(Listen());
  }
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  std::string source_;
  std::shared_ptr<FakeSync> sync_;
};

// A whole event, with the blank line that ends it, so waiting for this text never stops at a
// half-received one.
constexpr char kUpdated[] = "event: session_updated\ndata: w\n\n";

TEST_F(WatchTest, IndexChangeIsSignalledAtTheNextCheck) {
  AddSession("w", 2);
  Start(/*with_sync=*/true);
  RawClient c(server().port());
  ASSERT_TRUE(c.Get("/api/v1/sessions/w/watch"));
  // The blank line ends the response headers; once it is here, the stream is open.
  ASSERT_TRUE(c.WaitFor("\r\n\r\n", 2s));
  EXPECT_NE(c.buffer().find("text/event-stream"), std::string::npos);
  // Longer than two checks of 40 ms, so an event sent without any change would have arrived.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count(c.buffer(), "event:"), 0) << "nothing is sent when the stream opens";
  // Writes to the database past the sync service, which is why the counter must stay at 0.
  FakeSync::GrowSession(db_.get(), "w");
  ASSERT_TRUE(c.WaitFor(kUpdated, 2s)) << c.buffer();
  EXPECT_EQ(sync_->single_syncs.load(), 0) << "the index changed by itself; no re-sync needed";
}

TEST_F(WatchTest, ChangedSourceIsResyncedAfterTheWindow) {
  AddSession("w", 2);
  Start(/*with_sync=*/true);
  RawClient c(server().port());
  ASSERT_TRUE(c.Get("/api/v1/sessions/w/watch"));
  ASSERT_TRUE(c.WaitFor("\r\n\r\n", 2s));
  // A change right after the stream opens is one the stream follows.
  auto start = std::chrono::steady_clock::now();
  {
    std::ofstream out(source_, std::ios::app);
    out << "{\"more\":true}\n";
  }
  ASSERT_TRUE(c.WaitFor(kUpdated, 3s)) << c.buffer();
  // The clock was started before the append, so the time measured includes the full 200 ms window.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the re-sync waits for its window";
  EXPECT_EQ(sync_->single_syncs.load(), 1);
}

TEST_F(WatchTest, FailedResyncSendsNothing) {
  AddSession("w", 2);
  Start(/*with_sync=*/true);
  sync_->fail_single.store(true);
  // Set up before the request, so that it is in place when the re-sync fails.
  LogCapture logs;
  RawClient c(server().port());
  ASSERT_TRUE(c.Get("/api/v1/sessions/w/watch"));
  ASSERT_TRUE(c.WaitFor("\r\n\r\n", 2s));
  {
    std::ofstream out(source_, std::ios::app);
    out << "{}\n";
  }
  // Waits up to about 3 s (300 steps of 10 ms) for the attempt, as a failure sends no event to
  // wait for.
  for (int i = 0; i < 300 && sync_->single_syncs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sync_->single_syncs.load(), 1);
  // Longer than the 200 ms window plus a 40 ms check, so a retry of the same change would show in
  // the counter.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sync_->single_syncs.load(), 1) << "only a further change starts another attempt";
  EXPECT_EQ(Count(c.buffer(), "session_updated"), 0);
  EXPECT_NE(logs.Find("watch sync error: source not found for w"), "");
}

// The session does not exist when the stream opens: heartbeats must flow all the same, and its
// later appearance counts as a change.
TEST_F(WatchTest, WithoutEngineItPollsTheIndexAndSendsHeartbeats) {
  opts_.watch_heartbeat_interval = 150ms;
  Start(/*with_sync=*/false);
  RawClient c(server().port());
  ASSERT_TRUE(c.Get("/api/v1/sessions/w/watch"));
  ASSERT_TRUE(c.WaitFor("event: heartbeat\ndata: ", 2s)) << c.buffer();
  AddSession("w", 2);  // an unknown session appears
  ASSERT_TRUE(c.WaitFor(kUpdated, 2s)) << c.buffer();
}

TEST_F(WatchTest, WatchStreamsPastTheBoundAreToldToComeBack) {
  opts_.max_watch_streams = 2;
  // Room beyond the two watches for the refused client and one fresh client at a time, so that the
  // refusal comes from the stream bound and not from the connection bound.
  opts_.max_connections = 8;
  AddSession("w", 2);
  Start(/*with_sync=*/true);
  std::vector<std::unique_ptr<RawClient>> watches;
  for (int i = 0; i < 2; ++i) {
    watches.push_back(std::make_unique<RawClient>(server().port()));
    ASSERT_TRUE(watches.back()->Get("/api/v1/sessions/w/watch"));
    ASSERT_TRUE(watches.back()->WaitFor("\r\n\r\n", 2s));
    EXPECT_NE(watches.back()->buffer().find("200 OK"), std::string::npos) << watches.back()->buffer();
  }

  RawClient over(server().port());
  ASSERT_TRUE(over.Get("/api/v1/sessions/w/watch"));
  std::optional<RawResponse> refused = over.ReadResponse();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->body, "{\"error\":\"too many watch streams open\"}\n");

  // Every watch place is taken; the browsing routes answer as ever, on the
  // refused stream's connection as on new ones.
  for (const char* target : {"/api/v1/sessions", "/api/v1/sessions/w", "/api/v1/search?q=message"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(over.Get(target));
    std::optional<RawResponse> r = over.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    RawClient fresh(server().port());
    ASSERT_TRUE(fresh.Get(target));
    r = fresh.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
  }

  // A stream that ends gives its place back once its handler has returned.
  watches.pop_back();
  bool opened = false;
  // Tries again for at least 5 s, because the server notices the closed connection in its own
  // time.
  for (int attempt = 0; attempt < 500 && !opened; ++attempt) {
    RawClient again(server().port());
    ASSERT_TRUE(again.Get("/api/v1/sessions/w/watch"));
    ASSERT_TRUE(again.WaitFor("\r\n\r\n", 2s));
    // A refusal ends its headers with a blank line too, so the content type has to tell the two
    // apart.
    opened = again.buffer().find("text/event-stream") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(WatchTest, SyncStreamsProgressThenDone) {
  Start(/*with_sync=*/true);
  RawClient c(server().port());
  // The origin is the server's own address with the port it was given, and the zero length says
  // that no body follows.
  ASSERT_TRUE(c.Get(
      "/api/v1/sync",
      "Origin: http://127.0.0.1:" + std::to_string(server().port()) + "\r\nContent-Length: 0\r\n", "POST"));
  ASSERT_TRUE(c.WaitFor("event: done\n", 2s)) << c.buffer();
  // The text stops after the phase, so it matches both steps whatever their sessions_done.
  EXPECT_EQ(Count(c.buffer(), "event: progress\ndata: {\"phase\":\"syncing\""), 2);
  EXPECT_NE(
      c.buffer().find("event: done\ndata: {\"total_sessions\":3,\"synced\":3,\"skipped\":0,\"failed\":0}\n"),
      std::string::npos);
}

TEST_F(ApiTest, SyncRoutesWithAndWithoutEngine) {
  EXPECT_EQ(Call("POST", "/api/v1/sync").status, 501);
  EXPECT_EQ(Call("POST", "/api/v1/resync").json()["error"], "not available in remote mode");
  // With no service the stats are null, whereas a service that has not synced yet gives an object
  // of zeros, as checked below.
  EXPECT_EQ(Get("/api/v1/sync/status").body, "{\"last_sync\":\"\",\"stats\":null}\n");

  auto sync = std::make_shared<FakeSync>(db_.get(), "");
  server().SetSyncService(sync);
  json before = Get("/api/v1/sync/status").json();
  EXPECT_EQ(before["last_sync"], "");
  EXPECT_EQ(before["stats"]["synced"], 0);

  // A writer that cannot stream gets one JSON object.
  auto req = Request::New("POST", "/api/v1/resync");
  PlainWriter w;
  // Called directly, past the routing, because the test has to supply the writer itself.
  handleTriggerResync(server(), w, *req);
  EXPECT_EQ(w.rec.status(), 200);
  EXPECT_EQ(w.rec.body(), "{\"total_sessions\":3,\"synced\":3,\"skipped\":0,\"failed\":0}\n");

  json after = Get("/api/v1/sync/status").json();
  EXPECT_EQ(after["stats"]["synced"], 3);
  std::string last = after["last_sync"];
  // Compares just the first digit of the day, so the neighbouring days pass as well.
  EXPECT_TRUE(last.starts_with("2026-01-0")) << last;
  EXPECT_EQ(last.find('.'), std::string::npos) << "whole seconds";
}

}  // namespace
}  // namespace tarnwick::server::testing
