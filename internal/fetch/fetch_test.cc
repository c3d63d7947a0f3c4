/*
 * Runs Get, Stream and Send against a FakeServer whose handlers mostly echo what they received, so
 * a reply's body proves what was sent. The fixtures register their routes before starting the
 * server, and gtest builds a fresh fixture, and so a fresh server, for each test that uses one.
 * Handlers run on server threads, which is why counters and flags shared with them are atomic. The
 * context tests rely on delays: the slow route takes far longer than the cancellation or the
 * deadline.
 */
#include "internal/fetch/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/testutil/fake_server.h"

namespace tarnwick::fetch {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/ok", [](const httplib::Request& r, httplib::Response& w) {
      // The Accept value in the answer shows that the request's header lines reached the server.
      w.set_content("hello " + r.get_header_value("Accept"), "text/plain");
    });
    fake_.server().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("nope", "text/plain");
    });
    fake_.server().Get("/moved",
                       [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/ok"); });
    fake_.server().Get("/big", [](const httplib::Request&, httplib::Response& w) {
      // Larger than three pieces of 32 KiB (98304 bytes), so the body needs at least four and the
      // streaming test sees more than one.
      w.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    // Echoes what a POST brought: method, two headers and the body.
    fake_.server().Post("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.status = 201;
      // An absent header and an empty one both read as "", so has_header is printed too: "0" means
      // that the header was not sent.
      w.set_content(r.method + "|" + r.get_header_value("Content-Type") + "|" + r.get_header_value("Expect") +
                        "|" + std::to_string(r.has_header("Expect")) + "|" + r.body,
                    "text/plain");
    });
    fake_.server().Post("/moved",
                        [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/ok"); });
    // Answers after a while, for cancellation.
    fake_.server().Post("/slow", [](const httplib::Request&, httplib::Response& w) {
      // Ten times the 200 ms after which the context tests give up, so their transfer is still
      // waiting when it is ended.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      w.set_content("late", "text/plain");
    });
    ASSERT_TRUE(fake_.Start());
  }
  testutil::FakeServer fake_;
};

TEST_F(FetchTest, StatusBodyHeadersAndRedirects) {
  struct {
    std::string path;
    long status;
    std::string status_text;
    std::string body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello application/json"},
      {"/missing", 404, "404 Not Found", "nope"},
      {"/moved", 200, "200 OK", "hello application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The braces fill Request in declaration order: url, headers, timeout. The method stays GET
    // and redirects are followed, so "/moved" reports the 200 of its target; the 404 is an answer,
    // not an error.
    auto a = Get({fake_.Url(c.path), {"Accept: application/json"}, std::chrono::seconds(5)});
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->response.status, c.status);
    EXPECT_EQ(a->response.status_text, c.status_text);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST_F(FetchTest, StreamDeliversChunksAfterStartAndCallbacksCanAbort) {
  size_t total = 0, biggest = 0;
  bool started_first = false;
  auto r = Stream(
      {fake_.Url("/big"), {}, std::chrono::seconds(5)},
      [&](const Response& resp) {
        // Records whether no body byte had been counted when the status arrived; this would turn
        // false if a piece were delivered first.
        started_first = total == 0;
        return resp.status == 200 ? base::Status() : base::Errorf("bad");
      },
      [&](std::string_view chunk) {
        total += chunk.size();
        biggest = std::max(biggest, chunk.size());
        return base::Status();
      });
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(started_first);
  EXPECT_EQ(total, 100000u);
  EXPECT_LE(biggest, 32768u);

  // The start callback's error has to come back without the method and address in front. The null
  // body callback is allowed.
  auto refused = Stream(
      {fake_.Url("/missing"), {}, std::chrono::seconds(5)},
      [](const Response& resp) { return base::Errorf("status {}", resp.status_text); }, nullptr);
  EXPECT_EQ(refused.status().message(), "status 404 Not Found");

  // The same body that streamed whole above now exceeds a cap of 1000 bytes, which Get turns into
  // an error instead of a shortened body.
  auto capped = Get({fake_.Url("/big"), {}, std::chrono::seconds(5)}, 1000);
  EXPECT_EQ(capped.status().message(), "response body larger than 1000 bytes");
}

TEST_F(FetchTest, PostSendsTheBodyAndCanStayOffRedirects) {
  Request post;
  post.method = "POST";
  post.url = fake_.Url("/echo");
  post.headers = {"Content-Type: application/json", "Expect:"};
  // Large enough that curl would ask for 100-continue unless told not to.
  post.body = "{\"k\":\"" + std::string(2 << 20, 'v') + "\"}";
  post.timeout = std::chrono::seconds(10);
  auto a = Get(post);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->response.status, 201);
  // The empty third field and the 0 after it show that the bare "Expect:" line removed the header
  // instead of sending it empty.
  EXPECT_EQ(a->body, "POST|application/json||0|" + post.body);

  // A redirect is answered as it is when the request does not follow it.
  Request moved = post;
  moved.url = fake_.Url("/moved");
  moved.body = "{}";
  // With following left on, the answer would be the target's and not the 302.
  moved.follow_redirects = false;
  a = Get(moved);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->response.status, 302);
}

TEST_F(FetchTest, ContextEndsTheTransferWithItsError) {
  // Cancelled while the server takes its time; the error is the context's,
  // wrapped with the method and address.
  base::WithCancelResult cancel = base::WithCancel(base::Context::Background());
  // Cancels from another thread while Get blocks on this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  Request req;
  req.method = "POST";
  req.url = fake_.Url("/slow");
  req.context = &cancel.ctx;
  auto r = Get(req);
  // Joined ahead of the assertions: an ASSERT that returns while the thread is still joinable
  // would end the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::kErrCanceled)) << r.status().message();
  EXPECT_EQ(r.status().message(), "Post \"" + req.url + "\": " + base::kErrCanceled.message());

  // A context that is done already sends nothing.
  const int before = fake_.requests();
  r = Get(req);
  EXPECT_TRUE(r.status().Is(base::kErrCanceled)) << r.status().message();
  EXPECT_EQ(fake_.requests(), before);

  // Its deadline bounds the transfer like a time-out.
  base::WithCancelResult soon = base::WithDeadline(
      base::Context::Background(), base::Context::Clock::now() + std::chrono::milliseconds(200));
  req.context = &soon.ctx;
  r = Get(req);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. Just the method and address are compared, not the
  // wording of the deadline error.
  EXPECT_EQ(r.status().message().rfind("Post \"" + req.url + "\": ", 0), 0u) << r.status().message();
}

// Send: any method, headers both ways, a capped body and no redirects.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler serves all five methods. It answers 202 so that a default 200 cannot pass for
    // it, and returns the Authorization value in a header to check both directions.
    auto echo = [](const httplib::Request& r, httplib::Response& w) {
      w.status = 202;
      w.set_header("X-Echo-Auth", r.get_header_value("Authorization"));
      w.set_header("Set-Cookie", "a=1");
      w.set_content(r.method + "|" + r.body, "text/plain");
    };
    fake_.server().Put("/echo", echo);
    fake_.server().Delete("/echo", echo);
    fake_.server().Patch("/echo", echo);
    fake_.server().Post("/echo", echo);
    fake_.server().Get("/echo", echo);
    // A 307 keeps method and body, so a client that followed it would post the body to "/target"
    // and raise target_hits_.
    fake_.server().Post(
        "/elsewhere", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/target", 307); });
    fake_.server().Post("/target", [this](const httplib::Request&, httplib::Response& w) {
      ++target_hits_;
      w.set_content("reached", "text/plain");
    });
    fake_.server().Get("/huge", [](const httplib::Request&, httplib::Response& w) {
      // Twice the default cap of 1 MiB, so a default call has to cut it.
      w.set_content(std::string(2u << 20, 'h'), "text/html");
    });
    ASSERT_TRUE(fake_.Start());
  }
  testutil::FakeServer fake_;
  std::atomic<int> target_hits_{0};
};

TEST_F(SendTest, MethodsHeadersAndBodyTravel) {
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    Call call;
    call.method = method;
    call.url = fake_.Url("/echo");
    call.headers = {"Authorization: Bearer tok-1", "Content-Type: application/json"};
    // Perform sends no body with GET, so the expected echo is "GET|" with nothing after it.
    call.body = method == "GET" ? "" : "{\"a\":\"b\"}";
    call.timeout = std::chrono::seconds(5);
    auto r = Send(call);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->status_text, "202 Accepted");
    EXPECT_EQ(r->body, method + "|" + call.body);
    // The lookups differ in case from the names the server set, and an absent name must give an
    // empty text.
    EXPECT_EQ(r->Header("x-echo-auth"), "Bearer tok-1");
    EXPECT_EQ(r->Header("SET-COOKIE"), "a=1");
    EXPECT_EQ(r->Header("X-Absent"), "");
    EXPECT_FALSE(r->truncated);
  }
  Call bad;
  bad.method = "BREW COFFEE";
  bad.url = fake_.Url("/echo");
  // The space makes the method invalid before anything is sent. The error keeps the first letter
  // and lowers the others, hence "Brew coffee".
  EXPECT_EQ(Send(bad).status().message(), "Brew coffee \"" + bad.url + "\": unsupported method");
}

// A body read piece by piece arrives whole with its length, and an error of
// the source stops the transfer with that error.
TEST_F(SendTest, BodyFromASourceTravelsInPieces) {
  std::string data;
  // The letters repeat every 26 bytes and 1000 is no multiple of 26, so a full piece that is lost,
  // repeated or out of place changes the text.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  // PUT is what libcurl's upload mode sends by itself; POST checks that the requested name
  // replaces it.
  for (std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    size_t off = 0;
    Call call;
    call.method = method;
    call.url = fake_.Url("/echo");
    call.headers = {"Expect:"};
    call.body_size = static_cast<int64_t>(data.size());
    call.body_source = [&](char* buf, size_t len) -> base::Result<size_t> {
      // Takes the smallest of the buffer, 1000 bytes and what is left. At the end that is 0, which
      // signals the end of the body.
      const size_t n = std::min({len, size_t{1000}, data.size() - off});
      std::copy_n(data.data() + off, n, buf);
      off += n;
      return n;
    };
    call.timeout = std::chrono::seconds(5);
    auto r = Send(call);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, method + "|" + data);
  }
  Call failing;
  failing.method = "PUT";
  failing.url = fake_.Url("/echo");
  // Promises ten bytes that the source does not deliver, so the transfer is ended by the source's
  // error, which comes back without a prefix.
  failing.body_size = 10;
  failing.body_source = [](char*, size_t) -> base::Result<size_t> { return base::Errorf("source broke"); };
  failing.timeout = std::chrono::seconds(5);
  EXPECT_EQ(Send(failing).status().message(), "source broke");
}

TEST_F(SendTest, RedirectIsAnsweredNotFollowed) {
  Call call;
  call.method = "POST";
  call.url = fake_.Url("/elsewhere");
  call.body = "{\"access_token\":\"secret\"}";
  call.timeout = std::chrono::seconds(5);
  auto r = Send(call);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 307);
  // The redirect's target remains readable by the caller, who can decide whether to go there.
  EXPECT_EQ(r->Header("Location"), "/target");
  EXPECT_EQ(target_hits_.load(), 0);
}

TEST_F(SendTest, BodyIsCutAtTheCap) {
  Call call;
  call.url = fake_.Url("/huge");
  call.timeout = std::chrono::seconds(5);
  auto r = Send(call);  // the default cap: 1 MiB
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  // Comparing the whole text shows that the piece crossing the cap was cut at exactly 1 MiB and
  // not dropped.
  EXPECT_EQ(r->body, std::string(1u << 20, 'h'));
  EXPECT_TRUE(r->truncated);
  // With no room at all the first piece already ends the transfer; the status still arrives and
  // the truncation is still reported.
  call.max_body = 0;
  r = Send(call);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->truncated);
}

// A streamed call hands over status and headers first, then each piece as
// the server sends it (the second piece is sent only after the first one
// reached the caller), and ending its context cuts the upstream off.
TEST(SendStreamTest, PiecesArriveAsSentAndTheContextAbortsTheTransfer) {
  testutil::FakeServer fake;
  // The number of complete events the caller has seen. The server waits on it before sending the
  // next, so a client that held pieces back would stall the exchange.
  std::atomic<int> delivered{0};
  std::atomic<bool> upstream_saw_close{false};
  fake.server().Get("/events", [&](const httplib::Request&, httplib::Response& w) {
    w.set_header("X-Stream", "yes");
    w.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 3; ++i) {
        const std::string piece = "data: " + std::to_string(i) + "\n\n";
        if (!sink.write(piece.data(), piece.size())) {
          upstream_saw_close = true;
          return false;
        }
        // The next piece only once the caller has this one.
        for (int spin = 0; spin < 5000 && delivered.load() <= i; ++spin)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Then it never ends by itself: only the caller's abort stops it.
      for (int spin = 0; spin < 10000; ++spin) {
        // The repeated small writes let the server notice a closed connection; without them it
        // could sit idle and miss that the client has gone.
        if (!sink.is_writable() || !sink.write(":\n", 2)) {
          upstream_saw_close = true;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(fake.Start());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Call call;
  call.url = fake.Url("/events");
  call.context = &ctx;
  std::vector<std::string> pieces;
  long started_status = 0;
  std::string started_header;
  call.on_start = [&](const Reply& r) {
    started_status = r.status;
    // Reads a header inside the callback, which works only if the fields were filled before it
    // ran.
    started_header = r.Header("X-Stream");
    return base::Status();
  };
  std::string seen;
  call.on_body = [&](std::string_view chunk) {
    seen.append(chunk);
    int complete = 0;
    // Events are counted over all the text so far because a piece may end inside one: "data:
    // 0\n\nda" counts as one complete event. Continuing at `at + 2` steps past the separator just
    // found.
    for (size_t at = seen.find("\n\n"); at != std::string::npos; at = seen.find("\n\n", at + 2)) ++complete;
    delivered = complete;
    // The callback cancels but still returns success, so the error Send reports has to come from
    // the context and not from the callback.
    if (complete >= 3) cancel();
    return base::Status();
  };
  auto r = Send(call);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::kErrCanceled)) << r.status().message();
  EXPECT_EQ(started_status, 200);
  EXPECT_EQ(started_header, "yes");
  // Three events of 9 bytes make 27. Filler lines may follow before the transfer stops, so the
  // rest is not compared.
  EXPECT_EQ(seen.substr(0, 27), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // The server may notice the closed connection some time after Send has returned, so the flag is
  // polled for a few seconds.
  for (int spin = 0; spin < 5000 && !upstream_saw_close.load(); ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(upstream_saw_close.load());
}

// A body callback's error stops the transfer and is what Send returns.
TEST_F(SendTest, StreamedBodyCallbackErrorIsReturned) {
  Call call;
  call.url = fake_.Url("/huge");
  size_t got = 0;
  call.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return base::Errorf("client went away");
  };
  auto r = Send(call);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "client went away");
  EXPECT_GT(got, 0u);
  // Less than the full 2 MiB shows that the transfer stopped early and did not run on after the
  // error.
  EXPECT_LT(got, 2u << 20);
}

TEST(FetchTransportTest, ConnectionRefusedNamesTheAddress) {
  // Relies on nothing listening on port 1 of the local machine, so the connection fails at once.
  auto r = Get({"http://127.0.0.1:1/x", {}, std::chrono::seconds(2)});
  ASSERT_FALSE(r.ok());
  // The reason after the prefix is libcurl's own wording, so it is left unchecked.
  EXPECT_EQ(r.status().message().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << r.status().message();
}

}  // namespace
}  // namespace tarnwick::fetch
