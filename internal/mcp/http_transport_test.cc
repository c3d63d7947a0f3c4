/*
 * Tests the HTTP transport at two levels. The TransportTest cases that call Do pass requests
 * straight to HTTPTransport::Serve and read the answer from a recorder, which needs no socket and
 * lets a test replace the clock. The others run ServeHTTP on a free loopback port through
 * StartHTTP and talk to it with a real client, to cover binding, routing and shutdown. SlowStore
 * holds a tool call open so that a test can stop the server while the call is running.
 */
#include "internal/mcp/http_transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/db/db.h"
#include "internal/mcp/mcp.h"
#include "internal/server/http/recorder.h"
#include "internal/testutil/forwarding_store.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr char kPing[] = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
constexpr char kInitialized[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class TransportTest : public ::testing::Test {
 protected:
  // The store is a fresh database in the fixture's temporary directory. The Protocol keeps using
  // it through a plain pointer, so db_ is declared before protocol_ and is destroyed after it.
  void SetUp() override {
    auto db = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    protocol_ = std::make_unique<Protocol>(db_.get(), "t", nullptr);
  }

  std::unique_ptr<HTTPTransport> NewTransport(std::string host, std::string token = "") {
    // Nothing is bound here: 8085 is just the port that the Host and Origin values in these tests
    // have to match.
    return std::make_unique<HTTPTransport>(protocol_.get(), std::move(host), 8085, std::move(token));
  }

  struct Reply {
    int code = 0;
    std::string text;
    server::Headers headers;
    int status() const { return code; }
    const std::string& body() const { return text; }
    std::string Header(std::string_view name) const { return headers.Get(name); }
  };

  static Reply Do(HTTPTransport& t, const std::string& method, const std::string& body,
                  server::Headers headers) {
    // Fills in a host that passes the check, so that a test sets Host only when the host is its
    // subject. A Host set to the empty string counts as present and is sent as it is.
    if (!headers.Has("Host")) headers.Set("Host", "127.0.0.1:8085");
    auto r = server::Request::New(method, "/mcp", headers, body);
    EXPECT_TRUE(r.ok());
    server::ResponseRecorder w;
    t.Serve(w, *r);
    // Copies the headers as they were sent, so a header set after WriteHeader would not satisfy a
    // test.
    return {w.status(), w.body(), w.sent_headers()};
  }

  // Opens a session; its id.
  static std::string Open(HTTPTransport& t) {
    // initialize needs no session header, which makes it the one request that can start from
    // nothing.
    Reply w = Do(t, "POST", kInitialize, {});
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.Header("Mcp-Session-Id");
  }

  static server::Headers WithSession(const std::string& id) {
    server::Headers h;
    h.Set("Mcp-Session-Id", id);
    return h;
  }

  testutil::TempDir dir_{"mcp-http"};
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Protocol> protocol_;
};

TEST_F(TransportTest, HostAndOriginChecks) {
  auto loopback = NewTransport("127.0.0.1");
  auto all = NewTransport("0.0.0.0");
  struct {
    HTTPTransport* t;
    const char* host;
    const char* origin;  // nullptr: none sent
    int want;
  } cases[] = {
      {loopback.get(), "127.0.0.1:8085", nullptr, 200},
      {loopback.get(), "localhost:8085", "http://localhost:8085", 200},
      {loopback.get(), "127.0.0.1:8085", "http://127.0.0.1:8085", 200},
      {loopback.get(), "evil.example:8085", nullptr, 403},  // a rebinding name
      {loopback.get(), "127.0.0.1:9999", nullptr, 403},
      // The listener's own host, written without its port.
      {loopback.get(), "127.0.0.1", nullptr, 200},
      {loopback.get(), "localhost", nullptr, 200},
      {loopback.get(), "evil.example", nullptr, 403},
      {all.get(), "127.0.0.1", nullptr, 200},
      {all.get(), "evil.example", nullptr, 403},
      {loopback.get(), "", nullptr, 403},
      {loopback.get(), "127.0.0.1:8085", "http://evil.example", 403},
      {loopback.get(), "127.0.0.1:8085", "http://127.0.0.1:9999", 403},
      {loopback.get(), "127.0.0.1:8085", "null", 403},
      {loopback.get(), "127.0.0.1:8085", "", 403},
      {all.get(), "127.0.0.1:8085", nullptr, 200},
      {all.get(), "evil.example:8085", nullptr, 403},
      {all.get(), "127.0.0.1:8085", "http://evil.example:8085", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.origin ? c.origin : "-"));
    server::Headers h;
    h.Set("Host", c.host);
    if (c.origin != nullptr) h.Set("Origin", c.origin);
    Reply w = Do(*c.t, "POST", kInitialize, h);
    EXPECT_EQ(w.status(), c.want) << w.body();
    if (c.want == 403) {
      EXPECT_EQ(w.body(), "Forbidden\n");
    }
  }
}

TEST_F(TransportTest, BearerTokenMustMatchExactly) {
  auto t = NewTransport("127.0.0.1", "s3cret");
  // The refused values are near misses: a lower-case scheme, a trailing space, a doubled space, a
  // token one character short and another scheme. They would pass if the header were trimmed,
  // split or compared without regard to case.
  struct {
    const char* authorization;  // nullptr: none
    int want;
  } cases[] = {
      {"Bearer s3cret", 200}, {"bearer s3cret", 401}, {"Bearer s3cret ", 401}, {"Bearer  s3cret", 401},
      {"Bearer s3cre", 401},  {"Basic s3cret", 401},  {nullptr, 401},          {"", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "-");
    server::Headers h;
    if (c.authorization != nullptr) h.Set("Authorization", c.authorization);
    Reply w = Do(*t, "POST", kInitialize, h);
    EXPECT_EQ(w.status(), c.want);
    if (c.want == 401) {
      EXPECT_EQ(w.body(), "Unauthorized\n");
      EXPECT_EQ(w.Header("WWW-Authenticate"), "Bearer");
    }
  }
  // The host check comes first: a foreign host learns nothing about the token.
  server::Headers h;
  h.Set("Host", "evil.example:8085");
  EXPECT_EQ(Do(*t, "POST", kInitialize, h).status(), 403);
}

TEST_F(TransportTest, SessionsAndMethods) {
  auto t = NewTransport("127.0.0.1");
  const std::string id = Open(*t);
  // 128 random bits written in hex take 32 characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(Open(*t), id);

  Reply w = Do(*t, "POST", kPing, {});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "Bad Request: missing Mcp-Session-Id header\n");
  // A well-formed id that was never issued gives 404, whereas leaving the header out gives 400
  // above.
  w = Do(*t, "POST", kPing, WithSession("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(w.status(), 404);

  w = Do(*t, "POST", kPing, WithSession(id));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(w.body()), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));

  w = Do(*t, "POST", kInitialized, WithSession(id));
  EXPECT_EQ(w.status(), 202);
  EXPECT_EQ(w.body(), "");
  // A result without a method is a response from the client, so it is accepted with 202 like a
  // notification.
  w = Do(*t, "POST", R"({"jsonrpc":"2.0","id":7,"result":{}})", WithSession(id));
  EXPECT_EQ(w.status(), 202);

  server::Headers versioned = WithSession(id);
  versioned.Set("MCP-Protocol-Version", "2025-06-18");
  EXPECT_EQ(Do(*t, "POST", kPing, versioned).status(), 200);
  // The session is valid, so the 400 comes from the version alone, which Post checks before it
  // looks at the body or the session.
  versioned.Set("MCP-Protocol-Version", "2024-11-05");
  w = Do(*t, "POST", kPing, versioned);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "Bad Request: unsupported protocol version \"2024-11-05\"\n");

  // The HTTP status is 400, and the body still carries a JSON-RPC error, whose code -32700 is the
  // standard one for a parse error.
  w = Do(*t, "POST", "{oops", WithSession(id));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(json::parse(w.body())["error"]["code"], -32700);

  for (const char* method : {"GET", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    w = Do(*t, method, "", WithSession(id));
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.Header("Allow"), "POST, DELETE");
  }

  EXPECT_EQ(Do(*t, "DELETE", "", {}).status(), 400);
  // The first DELETE removes the session, so the same id is unknown to a second DELETE and to a
  // later POST.
  EXPECT_EQ(Do(*t, "DELETE", "", WithSession(id)).status(), 204);
  EXPECT_EQ(Do(*t, "DELETE", "", WithSession(id)).status(), 404);
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(id)).status(), 404);
}

TEST_F(TransportTest, SessionsAreCappedAndExpire) {
  auto t = NewTransport("127.0.0.1");
  auto now = std::chrono::steady_clock::now();
  // Captures now by reference, so each later change to it moves the transport's clock without any
  // waiting.
  t->set_now_for_testing([&] { return now; });
  std::vector<std::string> ids;
  // Fills the table with one session per second: ids[0] is last used at second 0, ids[63] at
  // second 63, and the clock then stands at 64.
  for (size_t i = 0; i < kMaxSessions; ++i) {
    ids.push_back(Open(*t));
    now += std::chrono::seconds(1);
  }
  // The first one is used again, so the second is now idle longest.
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(ids[0])).status(), 200);
  now += std::chrono::seconds(1);
  // At second 65 the table is full and ids[0] was used at 64, so ids[1], last used at second 1,
  // makes room and the count stays at 64.
  std::string extra = Open(*t);
  EXPECT_EQ(t->session_count(), kMaxSessions);
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(ids[1])).status(), 404);
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(ids[0])).status(), 200);
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(extra)).status(), 200);

  // An hour without use ends a session; a use within the hour keeps it.
  now += kSessionIdle - std::chrono::seconds(1);
  // The clock is at 65 + 3599 = 3664. ids[2] to ids[63] were last used at second 63 or earlier, so
  // this request sweeps them out. ids[0] and extra have been idle for 3599 seconds, one short of
  // the limit, and this use renews extra.
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(extra)).status(), 200);
  now += std::chrono::seconds(2);
  // At 3666 ids[0] has been idle for 3601 seconds and is dropped, while extra was used 2 seconds
  // ago. That leaves one session.
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(ids[0])).status(), 404);
  EXPECT_EQ(Do(*t, "POST", kPing, WithSession(extra)).status(), 200);
  EXPECT_EQ(t->session_count(), 1u);
}

// get_messages that ignores its context for `hold`, or (hold zero) waits
// for its context to end.
class SlowStore : public testutil::ForwardingStore {
 public:
  SlowStore(db::Store* inner, std::chrono::milliseconds hold) : ForwardingStore(inner), hold_(hold) {}
  base::Result<std::vector<db::Message>> GetMessages(const base::Context& ctx, std::string_view id,
                                                     int64_t from, int64_t limit, bool asc) override {
    // Tells the test that the call has reached the store. A promise can be set only once, so one
    // SlowStore serves a single get_messages call.
    entered.set_value();
    if (hold_.count() > 0) {
      std::this_thread::sleep_for(hold_);
    } else {
      // Returns only when the request's context ends, which lets a test see whether the server
      // cancels it.
      ctx.Wait();
      return ctx.Err();
    }
    return inner_->GetMessages(ctx, id, from, limit, asc);
  }
  std::promise<void> entered;

 private:
  std::chrono::milliseconds hold_;
};

struct Served {
  std::future<base::Status> done;
  int port = 0;
};

Served StartHTTP(const base::Context& ctx, db::Store* store, std::chrono::milliseconds grace) {
  // Shared because the callback is stored in a std::function, which must be copyable, and a
  // promise is not.
  auto port = std::make_shared<std::promise<int>>();
  HTTPOptions options;
  options.addr = "127.0.0.1:0";
  options.shutdown_grace = grace;
  options.on_listening = [port](int p) { port->set_value(p); };
  Served s;
  std::future<int> bound = port->get_future();
  // The lambda works on its own copies of ctx and options, since StartHTTP returns while the
  // server is still running. A future from std::async waits in its destructor, so done also holds
  // its owner until ServeHTTP has returned.
  s.done = std::async(std::launch::async, [=] { return ServeHTTP(ctx, store, "t", nullptr, options); });
  // Blocks until on_listening has reported the port that the system picked for port 0.
  s.port = bound.get();
  return s;
}

// A session on a live listener and a get_messages call in it, on a thread.
std::future<httplib::Result> StartSlowCall(int port) {
  return std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    // Longer than the 1.5 second hold and the 20 second wait in the tests below, so the client
    // does not give up first.
    c.set_read_timeout(std::chrono::seconds(30));
    auto init = c.Post("/", kInitialize, "application/json");
    std::string id = init ? init->get_header_value("Mcp-Session-Id") : "";
    return c.Post(
        "/", {{"Mcp-Session-Id", id}},
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_messages","arguments":{"session_id":"x"}}})",
        "application/json");
  });
}

TEST_F(TransportTest, StopLetsARunningCallFinish) {
  db::Session x;
  x.id = "x";
  x.agent = "claude";
  ASSERT_TRUE(db_->UpsertSession(x).ok());
  // The call holds for 1.5 seconds against a grace period of 10, so it can finish after the stop.
  // SlowStore ignores its context during the hold, and then the read through inner_ uses that
  // context, which must still be live for the reply to carry a result.
  SlowStore store(db_.get(), std::chrono::milliseconds(1500));
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  Served served = StartHTTP(scope.ctx, &store, std::chrono::seconds(10));
  std::future<httplib::Result> call = StartSlowCall(served.port);
  // Cancelling before the call is in the store would test a stop with nothing running.
  store.entered.get_future().wait();
  scope.cancel();
  httplib::Result res = call.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["result"]["structuredContent"], json({{"messages", json::array()}}));
  base::Status st = served.done.get();
  // A clean stop reports the error of the context that ended it, not OK.
  EXPECT_TRUE(st.Is(base::kErrCanceled)) << st.message();
}

TEST_F(TransportTest, StopCancelsWhatOutlivesTheGracePeriod) {
  // A hold of zero makes the call wait for its context, so it outlasts the 300 millisecond grace
  // period for certain.
  SlowStore store(db_.get(), std::chrono::milliseconds(0));
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  Served served = StartHTTP(scope.ctx, &store, std::chrono::milliseconds(300));
  std::future<httplib::Result> call = StartSlowCall(served.port);
  store.entered.get_future().wait();
  scope.cancel();
  // Without the cancellation after the grace period this would never end.
  ASSERT_EQ(served.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(served.done.get().Is(base::kErrCanceled));
  // Only the end of the call matters here; what the client received is not checked.
  call.wait();
}

TEST_F(TransportTest, RawRequestsOverTheListener) {
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  Served served = StartHTTP(scope.ctx, db_.get(), std::chrono::seconds(10));
  httplib::Client c("127.0.0.1", served.port);
  // The port is right and the name is foreign, so the name alone causes the 403 over a real
  // connection.
  auto res = c.Post("/", {{"Host", "attacker.test:" + std::to_string(served.port)}}, kInitialize,
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The path plays no part in the transport, so an arbitrary one opens a session just as "/" does.
  res = c.Post("/any/path", kInitialize, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string id = res->get_header_value("Mcp-Session-Id");
  EXPECT_EQ(id.size(), 32u);
  res = c.Get("/", {{"Mcp-Session-Id", id}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  res = c.Post("/", kPing, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  scope.cancel();
  EXPECT_TRUE(served.done.get().Is(base::kErrCanceled));
}

TEST_F(TransportTest, BindFailureIsReturnedAtOnce) {
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  Served served = StartHTTP(scope.ctx, db_.get(), std::chrono::seconds(10));
  HTTPOptions options;
  options.addr = "127.0.0.1:" + std::to_string(served.port);
  // Runs on the test's own thread with a context that never ends, so it returns only because the
  // first server still holds the port and binding fails.
  base::Status st = ServeHTTP(base::Context::Background(), db_.get(), "t", nullptr, options);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("address already in use"), std::string::npos) << st.message();
  scope.cancel();
  (void)served.done.get();
}

}  // namespace
}  // namespace tarnwick::mcp
