// The server over real sockets on 127.0.0.1: framing, keep-alive, streams
// that must not starve other requests, slow clients, listening and shutdown.
#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/server/http/sse.h"
#include "internal/server/http/test_client.h"
#include "internal/testutil/manual_clock.h"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;

// How long a test waits for a reply before it counts as missing: a bound
// against a hang, never a measure of speed.
constexpr milliseconds kReplyLimit{30000};

// A listening socket that holds a port for the length of a test.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 1) == 0;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetLogOutputDiscard(); }

  // Builds the server; add routes with server()->Handle before Start.
  void Build(Options opts = {}, std::string host = "127.0.0.1") {
    opts.host = std::move(host);
    opts.port = 0;
    server_ = Server::New(std::move(opts));
  }

  void Start() {
    if (!server_) Build();
    serve_ = std::thread([this] { serve_result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 2000 && server_->port() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_NE(server_->port(), 0);
    port_ = server_->port();
  }

  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
    base::SetLogOutputStderr();
  }

  // Registers GET <path> as an event stream that sends "ready" and then
  // waits for its request to end, counting open streams in `open`.
  void AddWaitingStream(const std::string& path, std::atomic<int>* open) {
    server_->Handle("GET " + path, Server::Limit::kNone, [open](ResponseWriter& w, const Request& r) {
      auto stream = SSEStream::New(w);
      if (!stream.ok()) return;
      open->fetch_add(1);
      stream->Send("ready", "1");
      r.context().Wait();
      open->fetch_sub(1);
    });
  }

  // For servers built with it; outlives them.
  testutil::ManualClock clock_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Status serve_result_;
  int port_ = 0;
};

TEST_F(ServerTest, HealthAnswersGetAndHeadOnOneConnection) {
  Start();
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Get("/healthz"));
  auto get = c.ReadResponse();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "ok\n");
  EXPECT_EQ(get->Header("Content-Type"), "text/plain; charset=utf-8");
  // HEAD on the same connection: headers only, so the next reply parses.
  ASSERT_TRUE(c.Get("/healthz", "", "HEAD"));
  auto head = c.ReadResponse(milliseconds(5000), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(c.Get("/healthz"));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok\n");
  // Each of the three reached the handler once (the idle memory return
  // tells requests from quiet by this).
  EXPECT_EQ(server_->requests_begun(), 3u);
}

TEST_F(ServerTest, WildcardHostsListenOnEveryInterface) {
  for (const char* host : {"::", ""}) {
    SCOPED_TRACE(host);
    Build({}, host);
    Start();
    for (bool ipv6 : {false, true}) {
      RawClient c(port_, 0, ipv6);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Get("/healthz"));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok\n");
    }
    TearDown();
  }
}

TEST_F(ServerTest, StreamedReplyIsChunkedAndConnectionStaysUsable) {
  Build();
  server_->Handle("GET /stream", Server::Limit::kNone, [](ResponseWriter& w, const Request&) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("first ");
    w.Flush();
    w.Write("second");
  });
  Start();
  RawClient c(port_);
  ASSERT_TRUE(c.Get("/stream"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "first second");
  ASSERT_TRUE(c.Get("/healthz"));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok\n");
}

TEST_F(ServerTest, BodylessDeleteIsAnsweredAtOnce) {
  // A DELETE with neither Content-Length nor chunking has an empty body; the
  // server must not wait for one. Its read deadline is on a clock that never
  // moves, so a server that waited would answer only when the client gives up.
  Options opts;
  opts.clock = &clock_;
  Build(opts);
  server_->Handle("DELETE /thing", Server::Limit::kNone,
                  [](ResponseWriter& w, const Request& r) { w.WriteHeader(r.body().empty() ? 204 : 400); });
  Start();
  RawClient c(port_);
  ASSERT_TRUE(c.Get("/thing", "", "DELETE"));
  auto r = c.ReadResponse(kReplyLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST_F(ServerTest, FiftyOpenStreamsDoNotStarveOtherRequests) {
  Build();
  std::atomic<int> open{0};
  AddWaitingStream("/api/v1/events", &open);
  Start();
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(streams.back()->Get("/api/v1/events"));
  }
  for (auto& s : streams) ASSERT_TRUE(s->WaitFor("event: ready\ndata: 1\n\n", milliseconds(5000)));
  EXPECT_EQ(open.load(), 50);

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawClient c(port_);
    ASSERT_TRUE(c.Get(i % 2 == 0 ? "/healthz" : "/api/v1/version"));
    auto r = c.ReadResponse(kReplyLimit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Answered while every stream still holds its request: a server that
    // served the streams from a bounded pool could answer only once one ended.
    EXPECT_EQ(open.load(), 50);
  }

  // Clients that go away end their streams' requests.
  streams.clear();
  for (int i = 0; i < 3000 && open.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(open.load(), 0);
}

// A handler that floods its event stream until a send fails, timing each
// send on the server's clock. The client below never reads, so the sends
// block once the socket buffers are full; the clock holds still until the
// test moves it, so every send's deadline is the same point.
class FloodTest : public ServerTest {
 protected:
  void StartFlood() {
    Options opts;
    opts.clock = &clock_;
    Build(opts);
    deadline_ = clock_.Now() + SSEStream::kEventWriteLimit;
    server_->Handle("GET /api/v1/flood", Server::Limit::kNone, [this](ResponseWriter& w, const Request&) {
      auto stream = SSEStream::New(w);
      if (!stream.ok()) return;
      current_ = &*stream;
      std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 10000; ++i) {
        const auto start = clock_.Now();
        if (!stream->Send("fill", chunk)) {
          blocked_ = clock_.Now() - start;
          later_send_failed_ = !stream->Send("more", "1");
          break;
        }
      }
      finished_ = true;
      // The stream stays alive until the test is done with it (a forced
      // deadline may still be on its way from the test's thread).
      (void)release_.get_future().wait_for(testutil::ManualClock::kHangGuard);
      current_ = nullptr;
    });
    Start();
    client_ = std::make_unique<RawClient>(port_, /*rcvbuf=*/4096);
    ASSERT_TRUE(client_->Get("/api/v1/flood"));
  }
  void TearDown() override {
    release_.set_value();
    ServerTest::TearDown();
  }

  // Waits for the handler to end its sends; false after the hang guard.
  bool AwaitFinished() {
    for (int i = 0; i < 60000 && !finished_; ++i) std::this_thread::sleep_for(milliseconds(1));
    return finished_;
  }

  base::MonotonicClock::TimePoint deadline_;  // every send's deadline
  std::unique_ptr<RawClient> client_;
  std::promise<void> release_;
  std::atomic<SSEStream*> current_{nullptr};
  std::atomic<bool> finished_{false};
  std::atomic<bool> later_send_failed_{false};
  // How long the failed send took on the server's clock.
  base::MonotonicClock::Duration blocked_ = base::MonotonicClock::Duration::min();
};

TEST_F(FloodTest, SlowClientFailsTheSendAfterTheEventLimit) {
  StartFlood();
  ASSERT_TRUE(clock_.AwaitWaiter(deadline_)) << "no send blocked";
  // One nanosecond before the limit the send still waits, having read the
  // clock since it moved.
  clock_.Advance(SSEStream::kEventWriteLimit - std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock_.AwaitWaiter(deadline_));
  EXPECT_FALSE(finished_);
  clock_.Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(AwaitFinished());
  EXPECT_EQ(blocked_, SSEStream::kEventWriteLimit);
  // The connection is broken: the next send fails without waiting for a
  // deadline of its own, which this clock would never reach.
  EXPECT_TRUE(later_send_failed_);
}

TEST_F(FloodTest, ForcedDeadlineEndsABlockedSendAtOnce) {
  StartFlood();
  // A deadline forced between two sends is replaced by the next send's own;
  // then that send blocks on the regular deadline again and the force is
  // repeated.
  for (int attempt = 0; !finished_; ++attempt) {
    ASSERT_LT(attempt, 1000);
    ASSERT_TRUE(clock_.AwaitWaiter(deadline_)) << "no send blocked";
    SSEStream* stream = current_.load();
    ASSERT_NE(stream, nullptr);
    clock_.ForgetWaiters();
    stream->ForceWriteDeadlineNow();
    for (int i = 0; i < 60000 && !finished_ && !clock_.SawWaiter(deadline_); ++i)
      std::this_thread::sleep_for(milliseconds(1));
  }
  // The send ended with no time passing on the server's clock.
  EXPECT_EQ(blocked_, base::MonotonicClock::Duration::zero());
}

TEST_F(ServerTest, ShutdownWaitsForStreamsUntilItsContextEnds) {
  auto [base_ctx, cancel_base] = base::WithCancel(base::Context::Background());
  Options opts;
  opts.base_context = base_ctx;
  Build(opts);
  std::atomic<int> open{0};
  AddWaitingStream("/api/v1/events", &open);
  Start();
  RawClient stream(port_);
  ASSERT_TRUE(stream.Get("/api/v1/events"));
  ASSERT_TRUE(stream.WaitFor("event: ready", milliseconds(3000)));
  RawClient idle(port_);
  ASSERT_TRUE(idle.Get("/healthz"));
  ASSERT_TRUE(idle.ReadResponse());

  auto [short_ctx, cancel_short] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  base::Status st = server_->Shutdown(short_ctx);
  cancel_short();
  EXPECT_TRUE(st.Is(base::kErrDeadlineExceeded)) << st.message();
  // The stream outlasted the limit: it was closed, and counted.
  const auto* closed = st.As<ConnectionsClosed>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->busy, 1u);
  EXPECT_TRUE(stream.WaitClosed(milliseconds(2000)));
  // The idle keep-alive connection was closed; new connections are refused.
  EXPECT_TRUE(idle.WaitClosed(milliseconds(2000)));
  serve_.join();
  EXPECT_TRUE(serve_result_.Is(kErrServerClosed)) << serve_result_.message();
  RawClient late(port_);
  EXPECT_FALSE(late.ok() && late.Get("/healthz") && late.ReadResponse(milliseconds(500)));

  // Cancelling the base context ends the stream; then shutdown completes.
  cancel_base();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  EXPECT_TRUE(server_->Shutdown(ctx).ok());
  cancel();
  EXPECT_EQ(open.load(), 0);
}

TEST_F(ServerTest, ShutdownOfAServerThatNeverListenedSucceeds) {
  Build();
  EXPECT_TRUE(server_->Shutdown(base::Context::Background()).ok());
  // And it does not start listening afterwards.
  EXPECT_TRUE(server_->ListenAndServe().Is(kErrServerClosed));
}

TEST_F(ServerTest, ListenFailsWhenThePortIsTaken) {
  PortHolder holder(0);
  ASSERT_TRUE(holder.ok());
  Options opts;
  opts.host = "127.0.0.1";
  opts.port = holder.port();
  auto s = Server::New(opts);
  base::Status st = s->ListenAndServe();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.Is(kErrServerClosed));
  EXPECT_NE(st.message().find("address already in use"), std::string::npos) << st.message();
}

TEST(FindAvailablePortTest, SkipsTakenPortsAndFallsBackToTheStart) {
  // Find a run of free ports to work in, below the ephemeral range so that
  // other processes' outgoing connections do not take them meanwhile.
  int start = 0;
  for (int candidate = 20000; candidate < 32000 && start == 0; candidate += 137) {
    bool all_free = true;
    for (int p = candidate; p < candidate + 101 && all_free; ++p) {
      PortHolder probe(p);
      all_free = probe.ok();
    }
    if (all_free) start = candidate;
  }
  ASSERT_NE(start, 0);
  {
    PortHolder a(start), b(start + 1);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(FindAvailablePort("127.0.0.1", start), start + 2);
  }
  std::vector<std::unique_ptr<PortHolder>> all;
  for (int p = start; p < start + 100; ++p) all.push_back(std::make_unique<PortHolder>(p));
  EXPECT_EQ(FindAvailablePort("127.0.0.1", start), start);
  all.pop_back();  // frees start + 99
  EXPECT_EQ(FindAvailablePort("127.0.0.1", start), start + 99);
}

}  // namespace
}  // namespace tarnwick::server
