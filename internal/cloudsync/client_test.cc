/*
 * Runs the real client against local HTTP servers that answer from a script, then checks both the
 * returned status and the requests that arrived. Each test fills ScriptedServer's answers before a
 * call; the handler takes them in order and stores what it received. The cases cover the JSON
 * sent, token renewal, the mapping of status codes to kinds, the upload itself, and the rules on
 * addresses, redirects and the presigned query. Message texts are often compared whole, so
 * rewording an error in the client breaks tests here.
 */
#include "internal/cloudsync/client.h"

#include <gtest/gtest.h>

#include "internal/cloudsync/cloudsync_test_util.h"
#include "internal/testutil/ports.h"

namespace tarnwick::cloudsync {
namespace {

using testing::CountingTokens;

using testing::kBg;

// The defaults describe a success with an empty JSON object. {401, ""} overrides the first two
// fields and sends no extra headers.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers{};
};

// A hosted service that answers from a script and records the requests.
class ScriptedServer {
 public:
  ScriptedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's own threads, so the script and the record are touched
      // under the lock.
      std::lock_guard lock(mu);
      requests.push_back(req);
      // Once the script is used up, further requests get the default success. They are still
      // recorded, so a surplus request shows up in the count.
      Answer a = answers.empty() ? Answer{} : answers.front();
      if (!answers.empty()) answers.pop_front();
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, "application/json");
    };
    // The pattern matches every path, so a test sees a request even if it went to an unexpected
    // one. Handlers are registered before the server starts.
    server.server().Post(R"(/.*)", handler);
    server.server().Put(R"(/.*)", handler);
    EXPECT_TRUE(server.Start());
  }
  std::mutex mu;
  std::deque<Answer> answers;
  std::vector<httplib::Request> requests;
  // Declared last, so it is destroyed first, before the mutex and queues that the handler uses.
  testutil::FakeServer server;
};

PresignRequest Req() {
  return {"raw/o/u/claude/s/s.jsonl", std::string(64, 'a'), 3, "application/x-ndjson", "claude", "s"};
}

TEST(ClientTest, WireBodies) {
  // Compares the full text, which fixes the order of members as well as their names.
  EXPECT_EQ(
      PresignRequestJSON(Req()),
      R"({"key":"raw/o/u/claude/s/s.jsonl","sha256":")" + std::string(64, 'a') +
          R"(","size":3,"content_type":"application/x-ndjson","agent_type":"claude","session_id":"s"})");
  EXPECT_EQ(CommitRequestJSON({"k", "h", 0, "", "a", "s"}),
            R"({"key":"k","sha256":"h","size":0,"etag":"","agent_type":"a","session_id":"s"})");
}

TEST(ClientTest, TokenRenewalOnA401) {
  // One row scripts the replies and states how many requests and invalidations they must cause;
  // kind is the expected start of the message, empty on success.
  struct Case {
    std::string name;
    bool can_invalidate;
    std::deque<Answer> answers;
    size_t requests;
    int invalidations;
    bool ok;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"renewable: one renewal, two requests",
       true,
       {{401, ""}, {401, ""}},
       2,
       1,
       false,
       "cloudsync: unauthorized"},
      {"renewable, second token accepted",
       true,
       {{401, ""}, {200, R"({"url":"https://s.example/x"})"}},
       2,
       1,
       true,
       ""},
      {"not renewable: one request", false, {{401, ""}}, 1, 0, false, "cloudsync: unauthorized"},
      {"403 is not retried with a new token",
       true,
       {{403, "  no access \n"}},
       1,
       0,
       false,
       "cloudsync: forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    srv.answers = c.answers;
    CountingTokens tokens(c.can_invalidate);
    Client client(srv.server.Url(""), &tokens);
    auto r = client.RequestPresign(kBg, Req());
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(srv.requests.size(), c.requests);
    EXPECT_EQ(tokens.invalidations, c.invalidations);
    // One token per request, the repeated one included, shows that the client doesn't hold on to a
    // token between attempts.
    EXPECT_EQ(tokens.tokens, static_cast<int>(c.requests)) << "a token is asked for every request";
    if (!c.ok) {
      EXPECT_EQ(r.status().message().rfind(c.kind, 0), 0u) << r.status().message();
    }
    if (c.name.find("403") != std::string::npos) {
      // The scripted body is "  no access \n", so this also proves that error text is trimmed.
      EXPECT_EQ(r.status().message(), "cloudsync: forbidden: /api/v1/sync/upload-url: no access");
      EXPECT_TRUE(r.status().Is(kErrForbidden));
    }
    // Each request carried the then-current token.
    for (size_t i = 0; i < srv.requests.size(); ++i) {
      // The expected token ends in the request's index, so the second request must carry a
      // different token from the first.
      EXPECT_EQ(srv.requests[i].get_header_value("Authorization"), "Bearer tok-1-" + std::to_string(i));
      EXPECT_EQ(srv.requests[i].get_header_value("Content-Type"), "application/json");
    }
  }
}

TEST(ClientTest, StatusKindsAndBodies) {
  ScriptedServer srv;
  CountingTokens tokens;
  Client client(srv.server.Url(""), &tokens);
  // Longer than the 65536 byte limit on error text, so the message must hold exactly the first
  // 65536 characters.
  const std::string big(70000, 'e');
  srv.answers = {{400, big}};
  auto r = client.Commit(kBg, {"k", "h", 1, "e", "a", "s"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrBadRequest));
  EXPECT_EQ(r.status().message(), "cloudsync: bad request: /api/v1/sync/commit: 400 " + big.substr(0, 65536));
  srv.answers = {{503, " busy "}};
  r = client.Commit(kBg, {"k", "h", 1, "e", "a", "s"});
  EXPECT_TRUE(r.status().Is(kErrServerUnavailable));
  EXPECT_EQ(r.status().message(), "cloudsync: server unavailable: /api/v1/sync/commit: 503 busy");
  // A success must carry a JSON value.
  srv.answers = {{200, ""}};
  // The status is 200 but an empty body isn't JSON, so the failure comes from decoding and has a
  // different prefix.
  r = client.Commit(kBg, {"k", "h", 1, "e", "a", "s"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("decoding /api/v1/sync/commit response: ", 0), 0u)
      << r.status().message();
  EXPECT_FALSE(r.status().Is(kErrServerUnavailable));
  // Member names match without regard to case; a wrong type fails.
  srv.answers = {{200, R"({"URL":"https://s.example/p","Method":"POST","unknown":1})"}};
  auto p = client.RequestPresign(kBg, Req());
  ASSERT_TRUE(p.ok()) << p.status().message();
  // The reply spelled the member "URL", and the extra "unknown" member did no harm.
  EXPECT_EQ(p->url, "https://s.example/p");
  EXPECT_EQ(p->method, "POST");
  // The number is valid JSON of the wrong type, which must fail rather than be converted or
  // skipped.
  srv.answers = {{200, R"({"url":5})"}};
  EXPECT_FALSE(client.RequestPresign(kBg, Req()).ok());
}

TEST(ClientTest, PutObject) {
  ScriptedServer store;
  CountingTokens tokens;
  // This address is never contacted: PutObject sends to presign.url alone.
  Client client("https://corvane.example", &tokens);
  PresignResponse presign;
  presign.url = store.server.Url("/bucket/raw/k.jsonl?X-Amz-Signature=abc123");
  // The lower-case content-type competes with the content_type field set below, which tests both
  // the normalizing of names and which value wins.
  presign.headers = {{"content-type", "text/plain"}, {"x-amz-meta-sha", "h"}};
  presign.content_type = "application/x-ndjson";
  store.answers = {{200, "", {{"ETag", "\"etag-1\""}}}};
  auto tag = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("hello")));
  ASSERT_TRUE(tag.ok()) << tag.status().message();
  EXPECT_EQ(*tag, "etag-1");
  ASSERT_EQ(store.requests.size(), 1u);
  const httplib::Request& put = store.requests[0];
  EXPECT_EQ(put.method, "PUT") << "an empty method is PUT";
  EXPECT_EQ(put.body, "hello");
  EXPECT_EQ(put.get_header_value("Content-Type"), "text/plain") << "the presign's header wins";
  EXPECT_EQ(put.get_header_value("X-Amz-Meta-Sha"), "h");
  EXPECT_FALSE(put.has_header("Authorization")) << "the bearer never goes to the object store";
  // The query must reach the store intact, as it is cut only from messages.
  EXPECT_EQ(put.get_param_value("X-Amz-Signature"), "abc123");

  // This answer has no ETag header, unlike the one before.
  store.answers = {{200, ""}};
  tag = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("x")));
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(*tag, "") << "no ETag still counts";

  store.answers = {{403, "<Error>expired</Error>"}};
  tag = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("x")));
  ASSERT_FALSE(tag.ok());
  // Both kinds must match, since kErrAccessRefused wraps kErrBadRequest. kErrForbidden must not,
  // or a store refusal would look like one from the hosted service.
  EXPECT_TRUE(tag.status().Is(kErrBadRequest));
  EXPECT_TRUE(tag.status().Is(kErrAccessRefused));
  EXPECT_FALSE(tag.status().Is(kErrForbidden));
  EXPECT_EQ(tag.status().message(), "cloudsync: bad request: tigris returned 403: <Error>expired</Error>");
  store.answers = {{502, ""}};
  tag = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("x")));
  EXPECT_EQ(tag.status().message(), "cloudsync: server unavailable: tigris returned 502");
}

TEST(ClientTest, PresignedQueryNeverInAMessage) {
  CountingTokens tokens;
  Client client("https://corvane.example", &tokens);
  PresignResponse presign;
  // The test relies on nothing listening on this port, so the send fails in transport and the
  // message goes through redactCause.
  const int port = testutil::FreePort();
  presign.url =
      "http://127.0.0.1:" + std::to_string(port) + "/bucket/k.jsonl?X-Amz-Signature=topsecret&X-Amz-Date=1";
  auto tag = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("x")));
  ASSERT_FALSE(tag.ok());
  EXPECT_TRUE(tag.status().Is(kErrServerUnavailable));
  const std::string& m = tag.status().message();
  EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
  // Not just the signature's value but the parameter names must be gone too.
  EXPECT_EQ(m.find("X-Amz"), std::string::npos) << m;
  // The rest of the address has to survive, so that the message still tells which upload failed.
  EXPECT_NE(m.find("http://127.0.0.1:" + std::to_string(port) + "/bucket/k.jsonl"), std::string::npos) << m;
}

TEST(ClientTest, AddressesMustBeSecure) {
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://corvane.example", true},
           {"http://127.0.0.1:8080", true},
           {"http://localhost:1/x", true},
           {"http://[::1]:9/x", true},
           {"http://corvane.example", false},
           {"http://127.0.0.1.evil.example/", false},
           {"ftp://x", false},
           {"", false},
       }) {
    EXPECT_EQ(CheckSecureURL(url).ok(), ok) << url;
  }
  CountingTokens tokens;
  Client plain("http://corvane.example", &tokens);
  auto r = plain.RequestPresign(kBg, Req());
  ASSERT_FALSE(r.ok());
  // The token is fetched before the address is checked, hence 1. The error isn't of the
  // unauthorized kind, so there is no second attempt.
  EXPECT_EQ(tokens.tokens, 1);
  PresignResponse presign;
  presign.url = "http://store.example/b/k?X-Amz-Signature=s";
  Client client("https://corvane.example", &tokens);
  auto put = client.PutObject(kBg, presign, BodyFromBytes(std::make_shared<std::string>("x")));
  ASSERT_FALSE(put.ok());
  // The refusal happens before any send, so this covers the redacted address in that early
  // message.
  EXPECT_EQ(put.status().message().find("X-Amz-Signature"), std::string::npos);
}

// A redirect answer is never followed with the bearer token.
TEST(ClientTest, RedirectsAreNotFollowed) {
  ScriptedServer other;
  ScriptedServer srv;
  // A 307 asks for the same method and body at the new address, so a client that followed it would
  // repeat the POST there.
  srv.answers = {{307, "", {{"Location", other.server.Url("/api/v1/sync/upload-url")}}}};
  CountingTokens tokens;
  Client client(srv.server.Url(""), &tokens);
  (void)client.RequestPresign(kBg, Req());
  // The call's own result is ignored; what counts is that the second server saw nothing.
  EXPECT_TRUE(other.requests.empty());
}

}  // namespace
}  // namespace tarnwick::cloudsync
