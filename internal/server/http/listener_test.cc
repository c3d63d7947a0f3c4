// The connection loop with short limits: request read limit, idle limit,
// clients that go away, and the framing of streamed replies.
#include "internal/server/http/listener.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/server/http/test_client.h"
#include "internal/testutil/manual_clock.h"

namespace tarnwick::server::internal {
namespace {

using server::testing::RawClient;
using std::chrono::milliseconds;
using namespace std::string_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void Start(HandlerFunc handler, size_t max_body = size_t{64} << 20, size_t max_connections = 1024,
             base::MonotonicClock* clock = nullptr) {
    ListenerSettings s;
    s.clock = clock;
    s.max_body_bytes = max_body;
    s.max_connections = max_connections;
    s.host = "127.0.0.1";
    s.port = 0;
    s.read_timeout = milliseconds(300);
    s.idle_timeout = milliseconds(600);
    s.handler = std::move(handler);
    Launch(std::move(s));
  }
  void Launch(ListenerSettings s) {
    listener_ = std::make_unique<Listener>(std::move(s));
    ASSERT_TRUE(listener_->Bind().ok());
    serve_ = std::thread([this] { (void)listener_->Serve(); });
  }
  void TearDown() override {
    if (listener_) listener_->BeginShutdown();
    if (serve_.joinable()) serve_.join();
    listener_.reset();
  }
  int port() const { return listener_->port(); }

  // A clock for the tests that drive the listener's time: a member, so that
  // it outlives the connections' threads, which TearDown ends.
  testutil::ManualClock clock_;
  std::unique_ptr<Listener> listener_;
  std::thread serve_;
};

TEST_F(ListenerTest, ARequestMustArriveWithinTheReadLimit) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, const Request&) {
    ++calls;
    w.Write("ok");
  });
  struct {
    const char* name;
    const char* partial;
  } cases[] = {
      {"nothing sent", ""},
      {"headers cut short", "GET /x HTTP/1.1\r\nHost: a\r\n"},
      {"body cut short", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.Send(c.partial));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.WaitClosed(milliseconds(3000)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(2000));
  }
  EXPECT_EQ(calls.load(), 0);
}

// On the listener's own clock: a request may follow the one before after
// more than the read limit (300 ms) as long as it comes within the idle
// limit (600 ms); the connection stays open up to that limit and closes
// when it passes.
TEST_F(ListenerTest, KeptAliveConnectionsCloseAfterTheIdleLimit) {
  testutil::ManualClock& clock = clock_;
  Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, size_t{64} << 20, 1024, &clock);
  RawClient client(port());
  ASSERT_TRUE(client.Get("/a"));
  ASSERT_TRUE(client.ReadResponse());
  // The connection waits for its next request until the idle limit.
  ASSERT_TRUE(clock.AwaitWaiter(clock.Now() + milliseconds(600)));
  clock.Advance(milliseconds(350));  // past the read limit, within the idle limit
  ASSERT_TRUE(client.Get("/b"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  const auto idle_until = clock.Now() + milliseconds(600);
  ASSERT_TRUE(clock.AwaitWaiter(idle_until));
  clock.Advance(milliseconds(599));
  // Still waiting, one millisecond before the limit.
  EXPECT_TRUE(clock.AwaitWaiter(idle_until));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(client.WaitClosed(milliseconds(3000)));
}

TEST_F(ListenerTest, AClientThatGoesAwayCancelsItsRequest) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  Start([&](ResponseWriter& w, const Request& r) {
    w.Flush();
    started = true;
    cancelled = r.context().WaitFor(std::chrono::seconds(5));
  });
  {
    RawClient client(port());
    ASSERT_TRUE(client.Get("/wait"));
    ASSERT_TRUE(client.WaitFor("\r\n\r\n", milliseconds(2000)));
  }
  for (int i = 0; i < 2000 && !cancelled; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(started);
  EXPECT_TRUE(cancelled);
}

// The watch on a request's client starts a little after its handler does,
// and ends without waking the watcher: a client leaving after many short
// requests is still seen, and a departed client's descriptor, taken by a
// new connection, cancels nothing of the new one's.
TEST_F(ListenerTest, ARequestIsCancelledByItsOwnClientOnly) {
  std::atomic<int> quick_cancelled{0};
  std::atomic<bool> waited_cancelled{false};
  std::atomic<bool> waited_started{false};
  std::atomic<int> kept{-1};  // 1: the kept request saw no cancellation
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/quick") {
      if (r.context().Done()) ++quick_cancelled;
      w.Write("ok");
    } else if (r.path() == "/slow") {
      std::this_thread::sleep_for(milliseconds(30));  // past the watch's start
      w.Write("slow");
    } else if (r.path() == "/wait") {
      w.Flush();
      waited_started = true;
      waited_cancelled = r.context().WaitFor(std::chrono::seconds(5));
    } else {
      kept = r.context().WaitFor(milliseconds(300)) ? 0 : 1;
      w.Write("kept");
    }
  });
  {
    RawClient client(port());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(client.Get("/quick"));
      auto r = client.ReadResponse();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, "ok");
    }
    ASSERT_TRUE(client.Get("/wait"));
    ASSERT_TRUE(client.WaitFor("\r\n\r\n", milliseconds(2000)));
  }
  for (int i = 0; i < 2000 && !waited_cancelled; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(waited_started);
  EXPECT_TRUE(waited_cancelled);
  EXPECT_EQ(quick_cancelled, 0);

  for (int round = 0; round < 3; ++round) {
    {
      RawClient gone(port());
      ASSERT_TRUE(gone.Get("/slow"));
      auto r = gone.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "slow");
    }
    RawClient next(port());
    ASSERT_TRUE(next.Get("/kept"));
    auto r = next.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "kept");
    EXPECT_EQ(kept, 1) << "round " << round;
  }
}

TEST_F(ListenerTest, LargeAndHttp10RepliesAreFramedCorrectly) {
  const std::string big(600 * 1024, 'b');
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/big") {
      w.Write(big.substr(0, 300 * 1024));  // passes the buffering limit: streamed from here
      w.Write(big.substr(300 * 1024));
    } else {
      w.Write("part1 ");
      w.Flush();
      w.Write("part2");
    }
  });
  RawClient client(port());
  ASSERT_TRUE(client.Get("/big"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);

  RawClient old(port());
  ASSERT_TRUE(old.Send("GET /stream HTTP/1.0\r\nHost: a\r\n\r\n"));
  auto r10 = old.ReadResponse();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->Header("Transfer-Encoding"), "");
  EXPECT_EQ(r10->Header("Connection"), "close");
  EXPECT_EQ(r10->body, "part1 part2");  // read up to the close
}

// A reply that declares its length sends no byte past it, and one that
// its handler leaves short of it is cut: the client never takes fewer
// bytes for the whole reply, nor the next reply for the missing bytes.
// Buffered (short) and streamed (past the buffering limit) replies alike.
TEST_F(ListenerTest, TheDeclaredLengthHoldsWhateverTheHandlerWrites) {
  const std::string bytes(700 * 1024, 'L');
  // /<declared>/<written>, written in pieces of 64 KiB.
  Start([&](ResponseWriter& w, const Request& r) {
    const size_t slash = r.path().rfind('/');
    const size_t declared = std::stoul(r.path().substr(1, slash - 1));
    const size_t written = std::stoul(r.path().substr(slash + 1));
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(declared));
    for (size_t at = 0; at < written; at += 64 * 1024) {
      w.Write(std::string_view(bytes).substr(at, std::min<size_t>(64 * 1024, written - at)));
    }
  });
  struct {
    const char* name;
    size_t declared;
    size_t written;
    bool want_whole;  // the reply arrives whole and the connection serves on
  } cases[] = {
      {"buffered, as declared", 1000, 1000, true},
      {"buffered, past its length", 1000, 5000, true},
      {"buffered, short of its length", 5000, 1000, false},
      {"streamed, as declared", 600 * 1024, 600 * 1024, true},
      {"streamed, past its length", 300 * 1024, 600 * 1024, true},
      {"streamed, short of its length", 600 * 1024, 300 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.Get("/" + std::to_string(c.declared) + "/" + std::to_string(c.written)));
    if (!c.want_whole) {
      // A second request right behind it: its reply must not come to
      // stand for the first one's missing bytes.
      ASSERT_TRUE(client.Get("/10/10"));
      EXPECT_NE(client.ReadToEnd(milliseconds(10000)), RawClient::End::kOpen);
      const std::string& got = client.buffer();
      EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "a second reply came";
      EXPECT_LT(got.size(), c.declared);
      continue;
    }
    auto r = client.ReadResponse(milliseconds(10000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.declared));
    EXPECT_TRUE(r->body == bytes.substr(0, c.declared)) << r->body.size();
    ASSERT_TRUE(client.Get("/10/10"));
    auto next = client.ReadResponse(milliseconds(10000));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, bytes.substr(0, 10));
  }
}

TEST_F(ListenerTest, BodiesOverTheLimitAreRefusedUnread) {
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        ++calls;
        w.Write(std::to_string(r.body().size()));
      },
      1024);
  const std::string big(4096, 'x');
  struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + big},
      {"declared length, body never sent", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n"},
      {"chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big +
                      "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_EQ(calls.load(), 0);

  // A body within the limit still reaches the handler, and the server serves on.
  RawClient ok(port());
  ASSERT_TRUE(ok.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'y')));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "1000");
  RawClient chunked(port());
  ASSERT_TRUE(chunked.Send("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  r = chunked.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "11");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ListenerTest, ChunkLinesEndOnlyAtCRLF) {
  std::atomic<int> hidden{0};
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/hidden") ++hidden;
    w.Write(r.body());
  });
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  struct {
    const char* name;
    std::string body;
  } refused[] = {
      {"size line ended by a bare LF", "5\nhello\r\n0\r\n\r\n"},
      {"data ended by a bare LF", "5\r\nhello\n0\r\n\r\n"},
      {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n"},
      {"size line ended by a bare CR", "5\rhello\r\n0\r\n\r\n"},
      {"NUL in an extension", "5;a\0b\r\nhello\r\n0\r\n\r\n"s},
      {"last chunk ended by a bare LF", "5\r\nhello\r\n0\n\r\n"},
      {"trailer ended by a bare LF", "5\r\nhello\r\n0\r\nX-T: 1\n\r\n"},
      // A trailer line that is no field: a reader that skipped it would
      // take the request after it for part of the body, or the other way.
      {"trailer line without a colon", "5\r\nhello\r\n0\r\nX-No-Colon\r\n\r\n"},
      {"folded trailer line", "5\r\nhello\r\n0\r\nX-T: 1\r\n folded\r\n\r\n"},
      {"trailer name with a space", "5\r\nhello\r\n0\r\nX T: 1\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.Send(head + c.body + next));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.WaitClosed(milliseconds(5000)));
    EXPECT_EQ(client.buffer(), "");
  }
  EXPECT_EQ(hidden.load(), 0);

  // Extensions, tabs before them and trailers framed with CRLF are read.
  RawClient ok(port());
  ASSERT_TRUE(ok.Send(head + "5;name=\"v\"\r\nhello\r\n6\t;x\r\n world\r\n0\r\nX-T: 1\r\n\r\n" + next));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  ASSERT_TRUE(ok.ReadResponse());
  EXPECT_EQ(hidden.load(), 1);
}

TEST_F(ListenerTest, HeaderValuesReachTheHandlerAsSent) {
  Start([](ResponseWriter& w, const Request& r) {
    w.Write(r.headers().Get("X-Echo") + "|" + r.headers().Get("Host") + "|" +
            std::to_string(r.headers().Values("X-Echo").size()));
  });
  RawClient c(port());
  // Percent escapes are bytes of the value like any other: never a line
  // break, a NUL or another host.
  ASSERT_TRUE(
      c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1%3A1\r\nX-Echo:  a%41%0D%0Ab%00 \r\nX-Echo: 2\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "a%41%0D%0Ab%00|127.0.0.1%3A1|2");
}

TEST_F(ListenerTest, ConnectionsPastTheBoundAreAnswered503AndClosed) {
  constexpr size_t kBound = 3;
  Start(
      [](ResponseWriter& w, const Request& r) {
        if (r.path() == "/hold") {
          w.Flush();
          r.context().WaitFor(std::chrono::seconds(30));  // until the client goes away
          return;
        }
        w.Write("ok");
      },
      size_t{64} << 20, kBound);
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < kBound; ++i) {
    held.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(held.back()->Get("/hold"));
    ASSERT_TRUE(held.back()->WaitFor("\r\n\r\n", milliseconds(5000)));
  }

  // Past the bound: a reply the client can read, and the connection ends.
  RawClient over(port());
  ASSERT_TRUE(over.ok());
  ASSERT_TRUE(over.Get("/"));
  auto r = over.ReadResponse(milliseconds(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Retry-After"), "1");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"error\":\"too many connections\"}\n");
  EXPECT_TRUE(over.WaitClosed(milliseconds(5000)));

  // A burst past the bound, more than are kept to be answered: each client
  // is answered or closed, none is left waiting.
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 100; ++i) {
    burst.push_back(std::make_unique<RawClient>(port()));
    (void)burst.back()->Get("/");
  }
  for (auto& c : burst) {
    auto br = c->ReadResponse(milliseconds(5000));
    if (br) {
      EXPECT_EQ(br->status, 503);
    } else {
      EXPECT_TRUE(c->WaitClosed(milliseconds(5000)));
    }
  }
  burst.clear();

  // A held stream that ends gives its place back: a new connection is
  // served once its thread has ended.
  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    RawClient c(port());
    ASSERT_TRUE(c.Get("/"));
    auto again = c.ReadResponse(milliseconds(5000));
    ASSERT_TRUE(again);
    served = again->status == 200;
    if (!served) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// At the bound a new connection takes the place of one that holds a thread
// for nothing: the kept-alive connection idle longest, then the one whose
// request head has been coming in longest. Connections busy with a request
// keep theirs, and once every one is busy a new one is refused.
TEST_F(ListenerTest, AtTheBoundIdleAndUnfinishedConnectionsMakeRoom) {
  ListenerSettings s;
  s.host = "127.0.0.1";
  s.max_connections = 4;
  // Limits far beyond the test's length: no connection closes by time.
  s.read_timeout = std::chrono::minutes(10);
  s.idle_timeout = std::chrono::minutes(10);
  std::atomic<int> heads_handled{0};
  s.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/unfinished") ++heads_handled;
    if (r.path() == "/hold") {
      w.Flush();
      r.context().WaitFor(std::chrono::minutes(10));  // until the client goes away
      return;
    }
    w.Write("ok");
  };
  Launch(std::move(s));

  RawClient idle(port());
  ASSERT_TRUE(idle.Get("/a"));
  auto first = idle.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ok");
  // No request in hand: the connection is kept alive, idle.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(listener_->WaitIdle(ctx).ok());
  RawClient stream(port());
  ASSERT_TRUE(stream.Get("/hold"));
  ASSERT_TRUE(stream.WaitFor("\r\n\r\n", milliseconds(5000)));
  RawClient partial(port());
  ASSERT_TRUE(partial.Send("GET /unfinished HTTP/1.1\r\nHost: a\r\n"));
  RawClient silent(port());  // sends nothing at all
  ASSERT_TRUE(silent.ok());

  // The bound's worth is held. Each newcomer is answered, and then holds
  // its place with a stream of its own, so that the next one must take
  // another's: the idle connection's (although it is the oldest), then the
  // older unfinished head's, then the younger's.
  struct {
    const char* name;
    RawClient* gives_way;
  } turns[] = {{"the idle connection", &idle}, {"the partial head", &partial}, {"the silent one", &silent}};
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.name);
    newcomers.push_back(std::make_unique<RawClient>(port()));
    RawClient& c = *newcomers.back();
    ASSERT_TRUE(c.Get("/hold"));
    ASSERT_TRUE(c.WaitFor("\r\n\r\n", milliseconds(10000))) << c.buffer();
    EXPECT_EQ(c.buffer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.buffer();
    EXPECT_TRUE(turn.gives_way->WaitClosed(milliseconds(10000)));
    EXPECT_EQ(turn.gives_way->buffer(), "");
  }
  EXPECT_EQ(heads_handled.load(), 0);
  // The first stream was never closed.
  pollfd p{stream.fd(), POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // Every place is busy now: a newcomer is refused.
  RawClient over(port());
  ASSERT_TRUE(over.Get("/"));
  auto refused = over.ReadResponse(milliseconds(10000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

// At the bound, a connection whose client has left a long reply unread
// (for the stall time) gives its place to a newcomer, as an idle one does;
// a stream that is waiting for its next event, its client reading, keeps
// its own.
TEST_F(ListenerTest, AtTheBoundAClientThatLeavesItsReplyUnreadMakesRoom) {
  ListenerSettings s;
  s.host = "127.0.0.1";
  s.max_connections = 2;
  s.memory_stall = milliseconds(100);
  const std::string big(8 << 20, 'u');
  s.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/hold") {
      w.Flush();
      r.context().WaitFor(std::chrono::minutes(10));  // until the client goes away
      return;
    }
    w.Write(r.path() == "/big" ? std::string_view(big) : std::string_view("ok"));
  };
  Launch(std::move(s));
  RawClient stream(port());
  ASSERT_TRUE(stream.Get("/hold"));
  ASSERT_TRUE(stream.WaitFor("\r\n\r\n", milliseconds(10000)));
  RawClient unread(port(), /*rcvbuf=*/4096);
  ASSERT_TRUE(unread.Get("/big"));
  ASSERT_TRUE(unread.WaitFor("\r\n\r\n", milliseconds(10000)));
  // Refused while the unread reply has not waited the stall time yet;
  // served once it has.
  std::optional<server::testing::RawResponse> r;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    RawClient c(port());
    ASSERT_TRUE(c.Get("/small"));
    r = c.ReadResponse(milliseconds(10000));
    ASSERT_TRUE(r);
    if (r->status != 503) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(unread.WaitClosed(milliseconds(10000)));
  pollfd p{stream.fd(), POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// A body that dribbles in holds its connection only so long: from the end
// of its head it must come at the floor rate once the grace has passed,
// and at the bound its connection gives way to a newcomer as one still
// sending its head does. A body that keeps above the floor, and a client
// with its request in hand, are served throughout. On the listener's own
// clock, each slow connection awaited where it waits for its next byte.
TEST_F(ListenerTest, SlowBodiesAreCutOffAndMakeRoom) {
  testutil::ManualClock& clock = clock_;
  ListenerSettings s;
  s.host = "127.0.0.1";
  s.clock = &clock;
  s.max_connections = 5;
  // Limits far beyond the test's length: only the floor cuts a body off.
  s.read_timeout = std::chrono::minutes(10);
  s.idle_timeout = std::chrono::minutes(10);
  s.min_body_rate = 100;  // bytes a second: a byte is worth 10 ms
  s.body_rate_grace = std::chrono::seconds(1);
  s.stream_body = [](std::string_view, std::string_view path) { return path == "/upload"; };
  s.handler = [](ResponseWriter& w, const Request& r) {
    if (!r.body_streamed()) {
      w.Write("read " + std::to_string(r.body().size()));
      return;
    }
    // Reads the body itself, as the upload routes do.
    std::shared_ptr<BodyReader> body = r.Body();
    size_t total = 0;
    char buf[4096];
    while (true) {
      base::Result<size_t> n = body->Read(buf, sizeof buf);
      if (!n.ok()) {
        w.WriteHeader(400);
        w.Write(n.status().message());
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    w.Write("streamed " + std::to_string(total));
  };
  Launch(std::move(s));
  const auto t0 = clock.Now();
  const auto grace_end = t0 + std::chrono::seconds(1);
  const std::string length = "Content-Length: 100000\r\n\r\n";
  struct Slow {
    const char* name;
    std::string sent;   // the head and the first bytes of the body
    size_t body_bytes;  // of `sent`, framing included
  } slow[] = {
      {"read whole, the oldest", "PUT /star HTTP/1.1\r\nHost: a\r\n" + length + "x", 1},
      {"read whole", "PUT /star HTTP/1.1\r\nHost: a\r\n" + length + "xx", 2},
      {"read by its handler", "POST /upload HTTP/1.1\r\nHost: a\r\n" + length + "xxx", 3},
      {"chunked", "PUT /star HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\nx", 8},
  };
  std::vector<std::unique_ptr<RawClient>> slow_clients;
  for (const Slow& c : slow) {
    SCOPED_TRACE(c.name);
    slow_clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(slow_clients.back()->Send(c.sent));
    // Waiting for the next byte until the floor passes it by.
    ASSERT_TRUE(clock.AwaitWaiter(grace_end + milliseconds(10) * c.body_bytes));
  }
  // Keeps above the floor: half of its body now, the rest later.
  RawClient keeper(port());
  ASSERT_TRUE(
      keeper.Send("PUT /star HTTP/1.1\r\nHost: a\r\nContent-Length: 300\r\n\r\n" + std::string(150, 'k')));
  ASSERT_TRUE(clock.AwaitWaiter(grace_end + milliseconds(1500)));

  // The bound is held. A newcomer with its request in hand is served in
  // the place of the oldest slow body, which gets no reply.
  RawClient normal(port());
  ASSERT_TRUE(normal.Get("/list"));
  auto listed = normal.ReadResponse(milliseconds(10000));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body, "read 0");
  EXPECT_TRUE(slow_clients[0]->WaitClosed(milliseconds(10000)));
  EXPECT_EQ(slow_clients[0]->buffer(), "");

  // Past the grace, every slow body has fallen below the floor: each is
  // refused and its connection closed. The keeper, 150 bytes in, has until
  // 1.5 s past the grace.
  clock.Advance(milliseconds(1200));
  for (size_t i = 1; i < std::size(slow); ++i) {
    SCOPED_TRACE(slow[i].name);
    auto r = slow_clients[i]->ReadResponse(milliseconds(10000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("request body too slow: under 100 bytes a second"), std::string::npos) << r->body;
    EXPECT_TRUE(slow_clients[i]->WaitClosed(milliseconds(10000)));
  }
  ASSERT_TRUE(keeper.Send(std::string(150, 'k')));
  auto kept = keeper.ReadResponse(milliseconds(10000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, "read 300");
  // The newcomer's connection serves on.
  ASSERT_TRUE(normal.Get("/list"));
  listed = normal.ReadResponse(milliseconds(10000));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "read 0");
}

}  // namespace

}  // namespace tarnwick::server::internal
