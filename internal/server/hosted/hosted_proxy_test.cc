// The reverse proxies to the hosted services, over the loopback fake: what
// reaches the service, what comes back to the page, who may use them, and
// the streamed prompt answer.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/server/hosted/hosted_test_util.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Tests set the addresses in account_ and the options in opts_ before they call Listen or Restart,
// because a running server builds each proxy target once and keeps it.
class ProxyTest : public HostedTest {
 protected:
  void SetUp() override {
    ::unsetenv("TARNWICK_AGENT_SERVICE_URL");
    ::unsetenv("TARNWICK_CORVANE_URL");
    // The environment takes precedence over account_, so variables left in the developer's shell
    // would send these requests somewhere other than the fake.
    HostedTest::SetUp();
  }
  // A new address in account_ needs a new server, as the old one would go on using the target, or
  // the error, it has stored.
  void Restart() {
    StopServer();
    Listen();
  }
  // A raw request from the page: exact header lines ("Name: value\r\n").
  std::optional<RawResponse> Raw(const std::string& method, const std::string& target, std::string extra,
                                 const std::string& body = "") {
    RawClient c(server_->port());
    // The length is added only for a body that isn't empty, so callers must not put a
    // Content-Length in extra as well. Each line in extra needs its own "\r\n", since the blank
    // line that ends the headers follows directly.
    if (!body.empty()) extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" + extra +
                      "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    // The reader has to know about HEAD, whose answer has no body even if its headers state a
    // length.
    std::optional<RawResponse> r = c.ReadResponse(std::chrono::milliseconds(10000), method == "HEAD");
    if (r.has_value()) {
      // Body and headers are both remembered, since a token could come back in either.
      Remember(r->body);
      for (const auto& [k, v] : r->headers) Remember(k + ": " + v);
    }
    return r;
  }
  std::string PageOrigin() { return "Origin: " + Origin() + "\r\n"; }
};

// Sends the same set of awkward headers with every case and compares what the fake received with
// what the page got back. The cases differ in address, method, target and body, and together they
// cover the joining of paths and queries and the dropping of "/api/v1".
TEST_F(ProxyTest, RequestsAreRewrittenForTheService) {
  struct Case {
    std::string name;
    std::string agent_url;
    std::string corvane_suffix;  // appended to the fake's address
    std::string method;
    std::string target;
    std::string body;
    // The path and query the fake must see. With "/svc?k=v" as the address, "/api/v1" stays,
    // because it no longer stands at the start of the joined path, and the address's own query
    // comes first.
    std::string upstream_target;
  };
  const std::string base = fake_.Url();
  const Case cases[] = {
      {"agent service without path", base, "", "GET", "/api/v1/agent/sessions/abc?x=1", "",
       "/agent/sessions/abc?x=1"},
      {"agent service with a path and query of its own", base + "/svc?k=v", "", "GET",
       "/api/v1/agent/sessions/abc?x=1", "", "/svc/api/v1/agent/sessions/abc?k=v&x=1"},
      {"escaped bytes stay escaped", base, "", "GET", "/api/v1/agent/files/a%20b%3Fc?q=%26", "",
       "/agent/files/a%20b%3Fc?q=%26"},
      {"review settings", base, "", "GET", "/api/v1/review-settings", "", "/api/v1/review-settings"},
      {"trailing slashes of the Corvane address", base, "///", "GET", "/api/v1/review-settings/team?x=2", "",
       "/api/v1/review-settings/team?x=2"},
      {"code storage with a body", base, "", "PUT", "/api/v1/codestorage/repo/file.txt", "{\"text\":\"hi\"}",
       "/api/v1/codestorage/repo/file.txt"},
      {"agent delete", base, "", "DELETE", "/api/v1/agent/sessions/abc", "", "/agent/sessions/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_->agent_service_url = c.agent_url;
    account_->corvane_url = base + c.corvane_suffix;
    // Both addresses are changed by now; restarting any earlier would let the new server start
    // with the last case's values.
    Restart();
    config::AuthCredentials creds = SignIn(3600);
    // The fake keeps its record from case to case, so each case checks for growth by one instead
    // of a total.
    const size_t before = fake_.Proxied().size();
    std::optional<RawResponse> r =
        Raw(c.method, c.target,
            PageOrigin() +
                "Authorization: Bearer local-api-token\r\nCookie: tarnwick=1; other=2\r\n"
                "Connection: X-Hop-Secret\r\nX-Hop-Secret: 1\r\nKeep-Alive: 5\r\n"
                "Proxy-Authorization: Basic eHg=\r\nX-Page: kept\r\nX-Forwarded-For: 10.0.0.7\r\n",
            c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    // The service's answer comes back, less its cookies and CORS grants.
    EXPECT_EQ(r->Header("X-Upstream"), "fake");
    // Header() yields "" for a field that is absent, so this asserts that the service's cookie was
    // removed.
    EXPECT_EQ(r->Header("Set-Cookie"), "");
    // Only the server's own CORS answer, never the service's "*".
    for (const auto& [name, value] : r->headers) {
      if (EqualsIgnoringCase(name, "Access-Control-Allow-Origin")) {
        EXPECT_EQ(value, Origin());
      }
    }
    EXPECT_EQ(json::parse(r->body, nullptr, false)["ok"], true);

    std::vector<testutil::FakeCorvane::Received> got = fake_.Proxied();
    // This must be an ASSERT: got.back() on an empty vector would be undefined. It also shows that
    // one page request caused one upstream request.
    ASSERT_EQ(got.size(), before + 1);
    const testutil::FakeCorvane::Received& up = got.back();
    EXPECT_EQ(up.method, c.method);
    EXPECT_EQ(up.target, c.upstream_target);
    EXPECT_EQ(up.body, c.body);
    EXPECT_EQ(up.Header("Authorization"), "Bearer " + creds.access_token);
    // A count of one shows that the local bearer was replaced and not merely joined by the user's.
    EXPECT_EQ(up.headers.count("Authorization"), 1u);
    EXPECT_EQ(up.Header("Host"), "127.0.0.1:" + std::to_string(fake_.port()));
    EXPECT_EQ(up.Header("X-Forwarded-For"), "10.0.0.7, 127.0.0.1");
    EXPECT_EQ(up.Header("X-Page"), "kept");
    // X-Hop-Secret is in no fixed list; it goes only because the request's Connection header names
    // it. The other four are dropped by name.
    for (const char* gone : {"Origin", "Cookie", "X-Hop-Secret", "Keep-Alive", "Proxy-Authorization"})
      EXPECT_FALSE(up.Has(gone)) << gone;
    ExpectNeverShown(creds.access_token);
  }
}

// Remote access is not turned on here, so the admitted cases have to pass by Sec-Fetch-Site or
// Origin.
TEST_F(ProxyTest, OnlyTheServersOwnPageOrTheAPITokenMayUseTheToken) {
  account_->agent_service_url = fake_.Url();
  Listen();
  SignIn(3600);
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // The table is built after Listen so that Origin() can describe the running server. In the
  // same-site row neither mark is enough: the value isn't "same-origin", and the origin has a
  // different port.
  const Case cases[] = {
      {"no origin, no marks", "", 403},
      {"another site's page", "Origin: https://evil.example\r\n", 403},
      {"a cross-site fetch", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"same-site but another port", "Sec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"the browser marks it same-origin", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"the server's own origin", "Origin: " + Origin() + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.Proxied().size();
    std::optional<RawResponse> r = Raw("GET", "/api/v1/agent/sessions", c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    // A refusal must also leave the fake untouched; a 403 sent after forwarding would still have
    // used the token.
    EXPECT_EQ(fake_.Proxied().size(), before + (c.status == 200 ? 1 : 0));
  }
}

TEST_F(ProxyTest, WithRemoteAccessTheAPITokenAdmitsCallers) {
  account_->agent_service_url = fake_.Url();
  // Both options are set before Listen so that the server starts with them.
  opts_.remote_access = true;
  opts_.auth_token = "local-api-token";
  Listen();
  config::AuthCredentials creds = SignIn(3600);
  // No Origin and no Sec-Fetch-Site is sent, so the request can be admitted only by the API token.
  std::optional<RawResponse> r = Raw("GET", "/api/v1/agent/x", "Authorization: Bearer local-api-token\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_FALSE(fake_.Proxied().empty());
  // The local API token never travels on: the user's bearer replaces it.
  EXPECT_EQ(fake_.Proxied().back().Header("Authorization"), "Bearer " + creds.access_token);
}

// Covers each ground for refusal: "%2e%2e" decodes to "..", "%2E" to ".", "%2F" to a slash inside
// a segment and "%5c" to a backslash. PageOrigin() gets the requests past the caller check, so the
// 400 does come from the path check.
TEST_F(ProxyTest, PathsThatWouldLeaveThePrefixAreRefused) {
  account_->agent_service_url = fake_.Url();
  Listen();
  SignIn(3600);
  for (const char* target :
       {"/api/v1/agent/%2e%2e/admin", "/api/v1/agent/a/%2E/b", "/api/v1/agent/a%2Fb",
        "/api/v1/codestorage/x/%2e%2e%2f%2e%2e/auth/cli/revoke", "/api/v1/agent/a%5c..%5cb"}) {
    SCOPED_TRACE(target);
    std::optional<RawResponse> r = Raw("GET", target, PageOrigin());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false), json({{"error", "invalid path"}}));
  }
  // Checked once after the loop, as none of the targets may have reached the service.
  EXPECT_TRUE(fake_.Proxied().empty());
}

// Goes through the failures that come before Forward: unusable addresses give 503 and missing
// credentials 401. The signed-out rows use a working address, because an address error would be
// answered first.
TEST_F(ProxyTest, ErrorAnswersBeforeAnythingIsForwarded) {
  struct Case {
    std::string name;
    std::string agent_url;
    std::string corvane_url;
    bool signed_in;
    std::string target;
    int status;
    // A row gives either the whole body or just the code; the row without a host expects no code,
    // as that error is reported by text alone.
    json body;  // compared whole when not null
    std::string code;
  };
  const Case cases[] = {
      {"no agent service address", "", "", true, "/api/v1/agent/x", 503, nullptr,
       "agent_service_url_unavailable"},
      {"agent service address without host", "https:///nohost", "", true, "/api/v1/agent/x", 503,
       json({{"error", "agent service URL invalid: agent service URL must include scheme and host"}}), ""},
      {"agent service over plain http elsewhere", "http://agent.example", "", true, "/api/v1/agent/x", 503,
       nullptr, "agent_service_url_unavailable"},
      {"Corvane address without scheme", "", "127.0.0.1:9", true, "/api/v1/review-settings", 503, nullptr,
       "corvane_url_unavailable"},
      {"Corvane over plain http elsewhere", "", "http://corvane.example", true, "/api/v1/codestorage/a", 503,
       nullptr, "corvane_url_unavailable"},
      {"signed out", "SELF", "SELF", false, "/api/v1/agent/x", 401, nullptr, "not_authenticated"},
      {"signed out, Corvane", "SELF", "SELF", false, "/api/v1/codestorage/a", 401, nullptr,
       "not_authenticated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "SELF" stands for the fake's address, filled in here for the rows that need a working
    // service.
    account_->agent_service_url = c.agent_url == "SELF" ? fake_.Url() : c.agent_url;
    account_->corvane_url = c.corvane_url == "SELF" ? fake_.Url() : c.corvane_url;
    Restart();
    if (c.signed_in) {
      SignIn(3600);
    } else {
      // Credentials from an earlier row's SignIn would otherwise still be in account_.
      ASSERT_TRUE(config::ClearCredentials(account_.get()).ok());
    }
    // The second request gets the stored result of the first, which must lead to the same answer.
    for (int attempt = 0; attempt < 2; ++attempt) {  // a build error stays
      std::optional<RawResponse> r = Raw("GET", c.target, PageOrigin());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status) << r->body;
      json got = json::parse(r->body, nullptr, false);
      if (!c.body.is_null()) {
        EXPECT_EQ(got, c.body);
      }
      if (!c.code.empty()) {
        EXPECT_EQ(got["code"], c.code) << r->body;
      }
    }
    EXPECT_TRUE(fake_.Proxied().empty());
  }
  // The texts users see for the two address problems.
  account_->agent_service_url = "";
  // Without "//" this is no address with a scheme and a host, though it may look like one to a
  // user.
  account_->corvane_url = "localhost:8080";
  Restart();
  SignIn(3600);
  json agent = json::parse(Raw("GET", "/api/v1/agent/x", PageOrigin())->body);
  // rfind with position 0 can match only at the start, so 0 means the text begins this way;
  // whatever follows is left open.
  EXPECT_EQ(agent["error"].get<std::string>().rfind(
                "agent service URL not configured: set TARNWICK_AGENT_SERVICE_URL, add agent_service_url to "
                "~/.tarnwick/config.toml",
                0),
            0u);
  json corvane = json::parse(Raw("GET", "/api/v1/review-settings", PageOrigin())->body);
  EXPECT_EQ(corvane["error"].get<std::string>().rfind(
                "corvane service URL is invalid: must include scheme and host (set TARNWICK_CORVANE_URL or "
                "corvane_url in ~/.tarnwick/config.toml)",
                0),
            0u);
}

// Nothing is expected to listen on port 1, so the connection fails before any status arrives. That
// is the case in which Forward still can, and does, answer 502 itself.
TEST_F(ProxyTest, UnreachableServiceIsAnEmpty502) {
  account_->agent_service_url = "http://127.0.0.1:1";
  Listen();
  config::AuthCredentials creds = SignIn(3600);
  std::optional<RawResponse> r = Raw("GET", "/api/v1/agent/x", PageOrigin());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "");
  // The cause goes to the log and not to the page, which sees only the status.
  EXPECT_NE(log_.Find("http: proxy error: "), "");
  ExpectNeverShown(creds.access_token);
}

TEST_F(ProxyTest, PromptStreamEventsReachThePageOneByOne) {
  account_->agent_service_url = fake_.Url();
  // Shorter than the 700 ms pause before event 1, so a stream bound by this limit would break off
  // and that event would never arrive.
  opts_.write_timeout = std::chrono::milliseconds(500);  // the stream is not held to it
  Listen();
  config::AuthCredentials creds = SignIn(3600);
  // A RawClient is used directly instead of Raw(), which returns only after reading a response and
  // couldn't look at the stream between events.
  RawClient c(server_->port());
  const std::string body = "{\"prompt\":\"hi\"}";
  ASSERT_TRUE(c.Send("POST /api/v1/agent/prompt/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(server_->port()) + "\r\n" + PageOrigin() +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Event i is sent by the service only now, and the page has it before
    // the service sends anything more.
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? 700 : 50));
    fake_.ReleaseEvents(i + 1);
    // The buffer keeps everything received so far, so finding event i and not event i + 1 shows
    // that events are passed on as they are released and not collected first.
    ASSERT_TRUE(c.WaitFor("data: {\"i\":" + std::to_string(i) + "}", std::chrono::milliseconds(5000)));
    EXPECT_EQ(c.buffer().find("data: {\"i\":" + std::to_string(i + 1) + "}"), std::string::npos);
  }
  EXPECT_NE(c.buffer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(c.buffer().find("X-Upstream: fake"), std::string::npos);
  ASSERT_FALSE(fake_.Proxied().empty());
  // The streamed route is rewritten like the others: "/api/v1" is gone and the body arrives
  // unchanged.
  EXPECT_EQ(fake_.Proxied().back().target, "/agent/prompt/stream");
  EXPECT_EQ(fake_.Proxied().back().body, body);
  // Raw() isn't used here, so the token is searched for in the received bytes directly.
  EXPECT_EQ(c.buffer().find(creds.access_token), std::string::npos);
}

TEST_F(ProxyTest, PageLeavingAbortsTheUpstreamRequest) {
  account_->agent_service_url = fake_.Url();
  // Five events are planned and one is released, which leaves the service with more to send when
  // the page closes its connection.
  fake_.stream_events = 5;
  Listen();
  SignIn(3600);
  {
    RawClient c(server_->port());
    const std::string body = "{}";
    ASSERT_TRUE(c.Send(
        "POST /api/v1/agent/prompt/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\n" + PageOrigin() + "Content-Length: 2\r\n\r\n" + body));
    fake_.ReleaseEvents(1);
    // Waiting for the first event makes sure the stream is running before the close; closing
    // sooner could end the request before it was ever forwarded.
    ASSERT_TRUE(c.WaitFor("data: {\"i\":0}", std::chrono::milliseconds(5000)));
    c.Close();
  }
  // The service finds its client gone while it still has events to send.
  for (int i = 0; i < 5000 && !fake_.StreamAborted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above polls for up to 5000 times 2 ms, about ten seconds, because the abort reaches
  // the fake on another thread.
  EXPECT_TRUE(fake_.StreamAborted());
}

// Each step adds a source that outranks the last, so the order of the assignments matters. It
// calls the two functions directly and needs no server.
TEST(ServiceURLTest, EnvironmentThenConfigurationThenBuiltIn) {
  ::unsetenv("TARNWICK_AGENT_SERVICE_URL");
  ::unsetenv("TARNWICK_CORVANE_URL");
  config::Config cfg;
  // Holds only in a build that has no agent address compiled in, as that would be returned before
  // the error.
  EXPECT_TRUE(AgentServiceURL(cfg).status().Is(kErrAgentServiceURLNotConfigured));
  EXPECT_EQ(CorvaneServiceURL(cfg), std::string(config::kDefaultCorvaneURL));
  cfg.agent_service_url = "https://agent.example/v/";
  cfg.corvane_url = "https://corvane.example//";
  EXPECT_EQ(AgentServiceURL(cfg).value(), "https://agent.example/v/");  // as written
  // Both trailing slashes go from the Corvane address, while the agent address above keeps its
  // own.
  EXPECT_EQ(CorvaneServiceURL(cfg), "https://corvane.example");
  ::setenv("TARNWICK_AGENT_SERVICE_URL", "https://env-agent.example/", 1);
  ::setenv("TARNWICK_CORVANE_URL", "https://env-corvane.example/", 1);
  EXPECT_EQ(AgentServiceURL(cfg).value(), "https://env-agent.example/");
  // Slashes are trimmed from an environment value just as from a configured one.
  EXPECT_EQ(CorvaneServiceURL(cfg), "https://env-corvane.example");
  ::unsetenv("TARNWICK_AGENT_SERVICE_URL");
  ::unsetenv("TARNWICK_CORVANE_URL");
}

// One walk through sign-in, status, details, the proxies and sign-out: no
// reply and no log line ever carries the access token, the refresh token or
// the gateway key.
TEST_F(ProxyTest, TheTokenNeverReachesThePageOrTheLog) {
  account_->agent_service_url = fake_.Url();
  // The first poll finds the sign-in still pending and the second gets the token, so the login has
  // to wait and poll again.
  fake_.poll_script = {"authorization_pending", "token"};
  // Replaces the pause between polls, so the test needn't sit through real seconds; it still
  // reports false once the context is done.
  opts_.login_wait = [](const base::Context& ctx, std::chrono::seconds) { return !ctx.Done(); };
  Listen();
  HostedReply login = Call("POST", "/api/v1/account/login");
  ASSERT_EQ(login.status, 200);
  ASSERT_NE(login.body.find("event: done"), std::string::npos) << login.body;
  // Copied before the logout below, since the values are still needed for the checks at the end.
  const config::AuthCredentials creds = config::SnapshotAuth(*account_);
  // An empty token would make the search for it meaningless.
  ASSERT_FALSE(creds.access_token.empty());
  EXPECT_EQ(Call("GET", "/api/v1/account/status").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/account/info").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/account/gateway/status").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/agent/sessions?x=1").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/review-settings").status, 200);
  // A refused refresh and an unreachable service log their failures.
  fake_.account_info_status = 500;
  // The service's 500 reaches the page as a 502, and this failing path is part of what the token
  // checks cover.
  EXPECT_EQ(Call("GET", "/api/v1/account/info").status, 502);
  EXPECT_EQ(Call("POST", "/api/v1/account/logout").status, 200);
  ExpectNeverShown(creds.access_token);
  ExpectNeverShown(creds.refresh_token);
  ExpectNeverShown(creds.gateway_key);
  ASSERT_FALSE(fake_.Proxied().empty());
  // The first proxied request was the agent one, and it carried the token. This proves the token
  // was really in use during the walk, so the checks above looked for a live value.
  EXPECT_EQ(fake_.Proxied().front().Header("Authorization"), "Bearer " + creds.access_token);
}

}  // namespace
}  // namespace tarnwick::server::testing
