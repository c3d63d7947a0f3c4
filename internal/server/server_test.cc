// The server over real sockets on 127.0.0.1: framing, keep-alive, streams
// that must not starve other requests, slow clients, listening and shutdown.
#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/server/http/sse.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;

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
  // server must not wait for one.
  Build();
  server_->Handle("DELETE /thing", Server::Limit::kNone,
                  [](ResponseWriter& w, const Request& r) { w.WriteHeader(r.body().empty() ? 204 : 400); });
  Start();
  RawClient c(port_);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Get("/thing", "", "DELETE"));
  auto r = c.ReadResponse(milliseconds(3000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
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
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Get(i % 2 == 0 ? "/healthz" : "/api/v1/version"));
    auto r = c.ReadResponse(milliseconds(2000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Prompt even on a loaded machine; a starved server would not answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  }

  // Clients that go away end their streams' requests.
  streams.clear();
  for (int i = 0; i < 3000 && open.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(open.load(), 0);
}

TEST_F(ServerTest, SlowClientFailsTheSendAfterTheEventLimit) {
  Build();
  std::atomic<bool> finished{false};
  std::atomic<int64_t> blocked_ms{-1};
  std::atomic<bool> later_send_failed_fast{false};
  server_->Handle("GET /api/v1/flood", Server::Limit::kNone, [&](ResponseWriter& w, const Request&) {
    auto stream = SSEStream::New(w);
    if (!stream.ok()) return;
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 10000; ++i) {
      auto start = std::chrono::steady_clock::now();
      bool ok = stream->Send("fill", chunk);
      auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      if (!ok) {
        blocked_ms = took.count();
        auto again = std::chrono::steady_clock::now();
        later_send_failed_fast =
            !stream->Send("more", "1") && std::chrono::steady_clock::now() - again < milliseconds(100);
        break;
      }
    }
    finished = true;
  });
  Start();
  RawClient c(port_, /*rcvbuf=*/4096);
  ASSERT_TRUE(c.Get("/api/v1/flood"));
  // Never read: the server's sends block once the socket buffers are full.
  for (int i = 0; i < 10000 && !finished; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(finished);
  EXPECT_GE(blocked_ms.load(), 2500);
  EXPECT_LT(blocked_ms.load(), 8000);
  EXPECT_TRUE(later_send_failed_fast);
}

TEST_F(ServerTest, ForcedDeadlineEndsABlockedSendAtOnce) {
  Build();
  std::atomic<bool> finished{false};
  std::atomic<int64_t> blocked_ms{-1};
  std::atomic<SSEStream*> current{nullptr};
  // When the send in progress began; zero between sends.
  std::atomic<std::chrono::steady_clock::rep> send_began{0};
  server_->Handle("GET /api/v1/flood", Server::Limit::kNone, [&](ResponseWriter& w, const Request&) {
    auto stream = SSEStream::New(w);
    if (!stream.ok()) return;
    current = &*stream;
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 10000; ++i) {
      auto start = std::chrono::steady_clock::now();
      send_began = start.time_since_epoch().count();
      bool sent = stream->Send("fill", chunk);
      send_began = 0;
      if (!sent) {
        blocked_ms =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
        break;
      }
    }
    current = nullptr;
    finished = true;
  });
  Start();
  RawClient c(port_, 4096);
  ASSERT_TRUE(c.Get("/api/v1/flood"));
  // The buffers are full once a send has been blocked for a while. How long
  // filling them takes depends on the machine (seconds under a sanitizer on
  // a busy one); a deadline forced between two sends would be replaced by
  // the next send's own.
  auto blocked_for = [&] {
    auto began = send_began.load();
    if (began == 0) return milliseconds(0);
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration(now - began));
  };
  for (int i = 0; i < 20000 && !finished && blocked_for() < milliseconds(200); ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GE(blocked_for(), milliseconds(200)) << "no send blocked";
  ASSERT_NE(current.load(), nullptr);
  current.load()->ForceWriteDeadlineNow();
  for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(finished);
  EXPECT_GE(blocked_ms.load(), 0);
  EXPECT_LT(blocked_ms.load(), 1500);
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
