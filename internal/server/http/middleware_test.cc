// The middleware chain as a request meets it: every refusal of the access,
// host, fetch-metadata and origin checks, the base path, the content
// security policy and the profiler's loopback rule.
#include "internal/server/http/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "internal/server/http/recorder.h"
#include "internal/server/http/test_client.h"
#include "internal/server/server.h"

namespace tarnwick::server {
namespace {

// Tests send this token both as a Bearer credential and pasted unescaped into a query string, so a
// replacement must hold only characters that need no URL escaping.
constexpr char kToken[] = "s3cret-token-0123456789";
// Peer addresses carry a port because they are handed to the request as the remote end of a
// connection, not as a bare IP. This one is loopback and the next is not, which is what the peer
// check turns on.
constexpr char kLocal[] = "127.0.0.1:5000";
constexpr char kLan[] = "192.168.1.5:5000";

// The defaults describe a request that passes when remote access is off: a registered GET route, a
// Host on the port Build sets, and a loopback peer. An empty `{}` is therefore the baseline, and a
// case overrides only what it is about. Designated initializers must follow the declaration order
// of these fields, so reordering them breaks the tables below.
struct MiddlewareCall {
  std::string method = "GET";
  std::string target = "/api/v1/sessions/abc";
  std::string host = "127.0.0.1:3815";
  std::string remote = kLocal;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Drives requests straight through the handler chain, with no socket. A test calls Build first,
// then Serve or Check; until Build has run, chain_ is empty and cannot be called. The server
// outlives single requests, so a change such as SetRemoteAccess carries over to the cases that
// follow it.
class ChainTest : public ::testing::Test {
 public:
  // May be called again within a test: the second call replaces both the server and the chain, so
  // no request may be in progress across it. It takes the options by value, which leaves the
  // caller's copy free to be altered and reused.
  void Build(Options opts) {
    opts.host = opts.host.empty() ? "127.0.0.1" : opts.host;
    // The port is fixed here whatever the caller set, because the default Host in MiddlewareCall
    // and the expected origins in the tables spell out 3815.
    opts.port = 3815;
    server_ = Server::New(std::move(opts));
    // The stub handler answers "ok" and does nothing else, so that body in an expectation shows
    // that the request got through the checks to a handler. /healthz and the version endpoint are
    // not registered here; the server brings them itself.
    auto ok = [](ResponseWriter& w, const Request&) { w.Write("ok"); };
    server_->Handle("POST /api/v1/thing", Server::Limit::kNone, ok);
    server_->Handle("GET /api/v1/sessions/{id}/watch", Server::Limit::kNone, ok);
    server_->Handle("GET /api/v1/sessions/{id}", Server::Limit::kNone, ok);
    // The chain is fetched once per Build. Tests that later call SetRemoteAccess keep using this
    // same chain, which is how they show that the new setting reaches a handler already handed
    // out.
    chain_ = server_->Handler();
  }

  // Sends one request with an empty body and leaves the answer in w. The assertion on a malformed
  // request returns from this function only: the caller carries on with a recorder nothing was
  // written to, so look at the first failure reported.
  void Serve(const MiddlewareCall& c, ResponseRecorder* w) {
    Headers h;
    // An empty host sends no Host header at all, rather than a blank one.
    if (!c.host.empty()) h.Add("Host", c.host);
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    auto req = Request::New(c.method, c.target, h, "", c.remote);
    ASSERT_TRUE(req.ok());
    chain_(*w, *req);
  }

  // Declared before chain_, so that it is destroyed after it: members go in reverse order, and the
  // handler does not outlive the server it came from.
  std::unique_ptr<Server> server_;
  HandlerFunc chain_;
};

// One row of a table. The two optional checks are switched off differently: an empty body means
// "do not compare", so a row cannot demand an empty body, while for allow_origin the null pointer
// skips the check and "" demands that the header be empty or absent.
struct Expect {
  const char* name;
  MiddlewareCall call;
  int status;
  const char* body;                    // "" skips the check
  const char* allow_origin = nullptr;  // expected Access-Control-Allow-Origin ("" = none)
};

// Runs the rows in order against the one server of the fixture, with a fresh recorder for each, so
// headers of one answer cannot leak into the next. The row's name is put in the trace, since the
// failing line is the same for all rows.
void Check(ChainTest* t, std::initializer_list<Expect> cases) {
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.name);
    ResponseRecorder w;
    t->Serve(e.call, &w);
    EXPECT_EQ(w.status(), e.status);
    if (*e.body) {
      EXPECT_EQ(w.body(), e.body);
    }
    // Refusals are held to plain text and nosniff without the row asking for it, so a new refusing
    // row gets this check for free.
    if (w.status() == 401 || w.status() == 403) {
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    }
    if (e.allow_origin != nullptr) {
      EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), e.allow_origin);
    }
  }
}

// With remote access off, an API request has to satisfy the peer, Host and origin checks together.
// The refusing rows mostly change one thing from the passing baseline, so that a refusal points at
// one check.
TEST_F(ChainTest, SameMachineOnlyWithoutRemoteAccess) {
  Build({});
  const std::string evil = "http://evil.example";
  Check(
      this,
      {
          {"local caller", {}, 200, "ok"},
          {"IPv6 loopback", {.remote = "[::1]:5000"}, 200, "ok"},
          {"IPv4-mapped loopback", {.remote = "[::ffff:127.0.0.1]:5000"}, 200, "ok"},
          {"other machine", {.remote = kLan}, 403, "Forbidden\n", ""},
          {"other machine with a forwarding header",
           {.remote = kLan, .headers = {{"X-Forwarded-For", "127.0.0.1"}}},
           403,
           "Forbidden\n"},
          {"DNS rebinding host", {.host = "evil.example:3815"}, 403, "Forbidden\n"},
          {"IPv6 loopback host not configured", {.host = "[::1]:3815"}, 403, "Forbidden\n"},
          {"host without port", {.host = "127.0.0.1"}, 403, "Forbidden\n"},
          {"loopback alias host", {.host = "localhost:3815"}, 200, "ok"},
          {"foreign origin POST",
           {.method = "POST", .target = "/api/v1/thing", .headers = {{"Origin", evil}}},
           403,
           "Forbidden\n"},
          {"POST without origin", {.method = "POST", .target = "/api/v1/thing"}, 403, "Forbidden\n"},
          {"allowed origin POST",
           {.method = "POST", .target = "/api/v1/thing", .headers = {{"Origin", "http://localhost:3815"}}},
           200,
           "ok",
           "http://localhost:3815"},
          {"origin differing by a slash",
           {.method = "POST", .target = "/api/v1/thing", .headers = {{"Origin", "http://localhost:3815/"}}},
           403,
           ""},
          {"foreign origin GET", {.headers = {{"Origin", evil}}}, 403, "Forbidden\n", ""},
          {"foreign preflight",
           {.method = "OPTIONS", .target = "/api/v1/thing", .headers = {{"Origin", evil}}},
           403,
           "Forbidden\n"},
          {"allowed preflight",
           {.method = "OPTIONS", .target = "/api/v1/thing", .headers = {{"Origin", "http://127.0.0.1:3815"}}},
           204,
           ""},
          {"preflight without origin", {.method = "OPTIONS", .target = "/api/v1/thing"}, 204, ""},
          {"outside the API anything passes",
           {.target = "/healthz", .host = "evil.example", .remote = kLan},
           200,
           "ok\n"},
      });
}

// In token mode the credential takes the place of the peer, Host and origin checks: a local caller
// without it gets 401, and another machine with it passes under any Host or Origin. The query
// token counts only on the watch stream, and a wrong Authorization header is final even when the
// query token is right.
TEST_F(ChainTest, TokenModeWantsTheTokenOnEveryApiRequest) {
  Options opts;
  opts.remote_access = true;
  opts.auth_token = kToken;
  Build(opts);
  const std::string bearer = std::string("Bearer ") + kToken;
  std::string wrong = kToken;
  // Changes only the last byte and keeps the length, so a comparison of lengths or of a prefix
  // would wrongly accept it. The condition guarantees a difference whatever the token ends in:
  // here '9' becomes 'x', and a token ending in 'x' would get 'y'.
  wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
  const std::string watch = "/api/v1/sessions/abc/watch";
  Check(
      this,
      {
          {"local caller without credential", {}, 401, "Unauthorized\n", ""},
          {"bearer token", {.headers = {{"Authorization", bearer}}}, 200, "ok"},
          {"bearer token from another machine",
           {.remote = kLan, .headers = {{"Authorization", bearer}}},
           200,
           "ok"},
          {"scheme in lower case",
           {.headers = {{"Authorization", std::string("bearer ") + kToken}}},
           401,
           ""},
          {"one wrong byte", {.headers = {{"Authorization", "Bearer " + wrong}}}, 401, ""},
          {"empty bearer", {.headers = {{"Authorization", "Bearer "}}}, 401, ""},
          {"query token on the watch stream", {.target = watch + "?token=" + kToken}, 200, "ok"},
          {"query token elsewhere", {.target = std::string("/api/v1/sessions/abc?token=") + kToken}, 401, ""},
          {"empty query token", {.target = watch + "?token="}, 401, ""},
          {"wrong header beats right query",
           {.target = watch + "?token=" + kToken, .headers = {{"Authorization", "Bearer " + wrong}}},
           401,
           ""},
          {"401 readable by any page",
           {.remote = kLan, .headers = {{"Origin", "http://192.168.1.9:8000"}}},
           401,
           "",
           "http://192.168.1.9:8000"},
          {"preflight needs no credential",
           {.method = "OPTIONS",
            .target = "/api/v1/thing",
            .remote = kLan,
            .headers = {{"Origin", "http://elsewhere"}}},
           204,
           "",
           "http://elsewhere"},
          {"authenticated POST from any origin",
           {.method = "POST",
            .target = "/api/v1/thing",
            .remote = kLan,
            .headers = {{"Authorization", bearer}, {"Origin", "http://elsewhere"}}},
           200,
           "ok",
           "http://elsewhere"},
          {"authenticated request skips the host check",
           {.host = "tarnwick.lan:3815", .remote = kLan, .headers = {{"Authorization", bearer}}},
           200,
           "ok"},
      });
  // The 401 names Origin in Vary.
  ResponseRecorder w;
  // The 401 echoes the caller's Origin in Access-Control-Allow-Origin, so the answer differs by
  // origin. Without Vary a shared cache could hand one origin's answer to another.
  Serve({.headers = {{"Origin", "http://x"}}}, &w);
  EXPECT_EQ(w.Header("Vary"), "Origin");

  // Turning remote access off takes effect from the next request.
  server_->SetRemoteAccess(false, kToken);
  // The token is still passed when the switch goes off, so the flag alone must decide. The local
  // caller passes again without a credential, and the other machine gets 403 from the peer check
  // rather than 401.
  Check(this,
        {{"local again", {}, 200, "ok"}, {"remote refused again", {.remote = kLan}, 403, "Forbidden\n"}});
}

// What a page of another site makes the browser send, refused on the API
// and the profiler whatever it asks for; what the server's own pages, typed
// addresses and the trusted origins of remote and proxied access send,
// passed; the web application's pages open from anywhere.
TEST_F(ChainTest, CrossSiteRequestsAreRefusedOnTheApiAndTheProfiler) {
  Options opts;
  // Both settings are needed: the allowed origins are built from the origin list alone, while the
  // allowed hosts draw on the URL as well.
  opts.public_url = "https://tarnwick.example";
  opts.public_origins = {"https://tarnwick.example"};
  Build(opts);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Only the site is given and no Origin, so there is nothing by which the request could be
  // recognised as coming from a trusted page.
  const Fields cross = {{"Sec-Fetch-Site", "cross-site"}};
  // Takes the fields by value and returns the extended copy, so the shared lists stay as they are
  // and calls can be nested to add several headers.
  auto with = [](Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  // A link followed from another site.
  const Fields link = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const std::string public_origin = "https://tarnwick.example";
  const std::string post = "/api/v1/thing";
  const std::string profiler = "/debug/pprof/cmdline";
  // The metadata check lets through an absent header and the values same-origin, same-site and
  // none; anything else, even a value no browser sends, is refused unless Origin exactly matches
  // an allowed one. That exception lets the public origin and the localhost name through despite
  // "cross-site", but not the public origin with a slash added. Pages outside the API and the
  // profiler are not subject to it.
  Check(
      this,
      {
          {"no fetch metadata (curl, an older browser)", {}, 200, "ok"},
          {"the server's own page", {.headers = {{"Sec-Fetch-Site", "same-origin"}}}, 200, "ok"},
          {"a page of the same site", {.headers = {{"Sec-Fetch-Site", "same-site"}}}, 200, "ok"},
          {"an address typed in", {.headers = {{"Sec-Fetch-Site", "none"}}}, 200, "ok"},
          {"an image on another site", {.headers = cross}, 403, "Forbidden\n"},
          {"a link from another site", {.headers = link}, 403, "Forbidden\n"},
          {"a fetch from another site",
           {.headers = with(cross, "Origin", "http://evil.example")},
           403,
           "Forbidden\n"},
          {"a fetch from an opaque origin", {.headers = with(cross, "Origin", "null")}, 403, "Forbidden\n"},
          {"a value no browser sends", {.headers = {{"Sec-Fetch-Site", "cross-origin"}}}, 403, "Forbidden\n"},
          {"the trusted public origin", {.headers = with(cross, "Origin", public_origin)}, 200, "ok"},
          {"the public origin with a slash",
           {.headers = with(cross, "Origin", public_origin + "/")},
           403,
           "Forbidden\n"},
          {"the server's other loopback name",
           {.headers = with(cross, "Origin", "http://localhost:3815")},
           200,
           "ok"},
          {"a write from the trusted public origin",
           {.method = "POST", .target = post, .headers = with(cross, "Origin", public_origin)},
           200,
           "ok",
           "https://tarnwick.example"},
          {"a write from the server's own page",
           {.method = "POST",
            .target = post,
            .headers = {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:3815"}}},
           200,
           "ok"},
          {"a preflight from the trusted public origin",
           {.method = "OPTIONS", .target = post, .headers = with(cross, "Origin", public_origin)},
           204,
           ""},
          {"the profiler from another site", {.target = profiler, .headers = cross}, 403, "Forbidden\n"},
          {"the profiler from a link", {.target = profiler, .headers = link}, 403, "Forbidden\n"},
          {"the profiler typed in", {.target = profiler, .headers = {{"Sec-Fetch-Site", "none"}}}, 200, ""},
          {"a page from a link", {.target = "/healthz", .headers = link}, 200, "ok\n"},
          {"a page embedded on another site", {.target = "/healthz", .headers = cross}, 200, "ok\n"},
      });
  // With the token, a page of any site may call the API (the web
  // application of another machine connected to this one).
  server_->SetRemoteAccess(true, kToken);
  const std::string bearer = std::string("Bearer ") + kToken;
  // The credential decides here: with it a cross-site request passes, and without it the answer is
  // 401, not the 403 that the same metadata earned before the switch.
  Check(this,
        {
            {"remote access with the token",
             {.remote = kLan,
              .headers = with(with(cross, "Origin", "http://192.168.1.9:3815"), "Authorization", bearer)},
             200,
             "ok",
             "http://192.168.1.9:3815"},
            {"remote access without the token", {.remote = kLan, .headers = cross}, 401, "Unauthorized\n"},
        });
}

// A page names itself in Origin, but not always in the fetch metadata (a
// WebSocket handshake carries none): an origin that is neither the
// server's own nor a public one is refused on the API and the profiler
// whatever it asks and however it asks, and a WebSocket handshake is
// refused from anyone. Requests that name no origin keep their rules.
TEST_F(ChainTest, ForeignOriginsAreRefusedWhateverTheyAsk) {
  Options opts;
  opts.public_url = "https://tarnwick.example";
  opts.public_origins = {"https://tarnwick.example"};
  Build(opts);
  struct Origin {
    const char* origin;  // nullptr: no Origin header
    bool allowed;
  } origins[] = {
      {"http://evil.example", false},
      {"null", false},
      {"http://127.0.0.1:3816", false},    // another port
      {"https://127.0.0.1:3815", false},   // https where the server speaks http
      {"http://tarnwick.example", false},  // http where the public origin is https
      {"http://[::1]:3815", false},        // a loopback name the server does not answer to
      {"http://127.0.0.1:3815.evil.example", false},
      {"http://127.0.0.1:3815", true},
      {"http://localhost:3815", true},
      {"https://tarnwick.example", true},
      {nullptr, true},
  };
  // The expected status without an Origin belongs to the route, because the API and the profiler
  // differ here: a POST to the API needs an Origin, a POST to the profiler does not.
  struct Route {
    const char* method;
    const char* target;
    int without_origin;  // the status when no Origin is named
  } routes[] = {
      {"GET", "/api/v1/sessions/abc", 200},
      {"POST", "/api/v1/thing", 403},  // a write to the API names its page
      {"GET", "/debug/pprof/cmdline", 200},
      {"POST", "/debug/pprof/symbol", 200},  // pprof's own client names none
  };
  // The null entry sends no Sec-Fetch-Site header, as an older browser or a command-line tool
  // would.
  const char* sites[] = {nullptr, "same-origin", "none", "cross-site"};
  const std::pair<std::string, std::string> websocket[] = {
      {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}};
  // Tries the full product: 4 routes, 11 origins, 4 fetch-site values, each with and without the
  // upgrade, 352 requests in all. A row added to any table multiplies through the others, so it
  // must fit the rule that computes the expected status.
  for (const Route& route : routes) {
    for (const Origin& o : origins) {
      for (const char* site : sites) {
        for (bool upgrade : {false, true}) {
          MiddlewareCall call{.method = route.method, .target = route.target};
          if (o.origin != nullptr) call.headers.emplace_back("Origin", o.origin);
          if (site != nullptr) call.headers.emplace_back("Sec-Fetch-Site", site);
          if (upgrade) call.headers.insert(call.headers.end(), std::begin(websocket), std::end(websocket));
          // The order of these branches is the rule under test. An upgrade or a foreign origin is
          // refused first, whatever else is sent. An allowed origin then passes even when the site
          // is "cross-site". Only when no origin is named do the fetch metadata and the route
          // decide.
          int want = 200;
          if (upgrade || !o.allowed) {
            want = 403;
          } else if (o.origin == nullptr) {
            // Cross-site comes before the route's own status: GET /debug/pprof/cmdline without an
            // Origin is 200 with "none" but 403 with "cross-site". POST /api/v1/thing without an
            // Origin is 403 either way.
            want = site != nullptr && std::strcmp(site, "cross-site") == 0 ? 403 : route.without_origin;
          }
          SCOPED_TRACE(std::string(route.method) + " " + route.target + " Origin: " +
                       (o.origin ? o.origin : "(none)") + " Sec-Fetch-Site: " + (site ? site : "(none)") +
                       (upgrade ? " Upgrade: websocket" : ""));
          ResponseRecorder w;
          Serve(call, &w);
          EXPECT_EQ(w.status(), want) << w.body();
          if (want == 403) {
            EXPECT_EQ(w.body(), "Forbidden\n");
            // A refusal must not grant cross-origin reading, even when the named origin is an
            // allowed one and only the upgrade was refused.
            EXPECT_EQ(w.Header("Access-Control-Allow-Origin"), "");
          }
        }
      }
    }
  }
  // The upgrade is found in any spelling and within a list of protocols;
  // another protocol's upgrade (h2c, which a server may ignore) passes.
  Check(this, {
                  {"upper-case upgrade", {.headers = {{"Upgrade", "WebSocket"}}}, 403, "Forbidden\n"},
                  {"upgrade in a list", {.headers = {{"Upgrade", "h2c, websocket"}}}, 403, "Forbidden\n"},
                  {"upgrade with a version", {.headers = {{"Upgrade", "websocket/13"}}}, 403, "Forbidden\n"},
                  {"upgrade on a second line",
                   {.headers = {{"Upgrade", "h2c"}, {"Upgrade", " websocket "}}},
                   403,
                   "Forbidden\n"},
                  {"another protocol", {.headers = {{"Upgrade", "h2c"}}}, 200, "ok"},
                  {"a page is no API", {.target = "/healthz", .headers = {{"Origin", "null"}}}, 200, "ok\n"},
              });
  // With the token a page of any origin may call the API, as before, but
  // never as a WebSocket.
  server_->SetRemoteAccess(true, kToken);
  const std::string bearer = std::string("Bearer ") + kToken;
  // The WebSocket row carries the right token on the one route that takes it from the query, and
  // the server's own origin. Nothing but the upgrade is left to refuse, and the answer is 403
  // rather than 401.
  Check(this, {
                  {"authenticated, another origin",
                   {.remote = kLan, .headers = {{"Authorization", bearer}, {"Origin", "http://elsewhere"}}},
                   200,
                   "ok",
                   "http://elsewhere"},
                  {"authenticated WebSocket",
                   {.target = "/api/v1/sessions/abc/watch?token=" + std::string(kToken),
                    .headers = {{"Upgrade", "websocket"}, {"Origin", "http://127.0.0.1:3815"}}},
                   403,
                   "Forbidden\n"},
              });
}

// Remote access asked for without a token must not open the API: the local caller needs no
// credential, and the other machine gets 403 as if the option were off, not 401.
TEST_F(ChainTest, RemoteAccessWithoutTokenIsLikeRemoteAccessOff) {
  Options opts;
  opts.remote_access = true;
  Build(opts);
  Check(this, {{"local", {}, 200, "ok"}, {"remote", {.remote = kLan}, 403, "Forbidden\n"}});
}

// Behind a proxy on the same machine, the connection comes from loopback although the caller may
// be anywhere. In proxy mode a forwarding header therefore takes away the standing of a local
// caller, while a request without one keeps it.
TEST_F(ChainTest, ProxiedCallersAreNeverLocal) {
  Options opts;
  opts.proxy_mode = "caddy";
  opts.public_url = "https://tarnwick.example";
  opts.public_origins = {"https://tarnwick.example"};
  Build(opts);
  const std::pair<std::string, std::string> forwarded{"X-Forwarded-For", "203.0.113.7"};
  // In the refused rows everything else is in order: the public name is an allowed Host, and the
  // profiler row uses the default Host. The forwarding header alone causes the refusal, and the
  // profiler's message shows that its loopback rule gave the answer.
  Check(this, {
                  {"direct local caller", {}, 200, "ok"},
                  {"proxied caller without token mode",
                   {.host = "tarnwick.example", .headers = {forwarded}},
                   403,
                   "Forbidden\n"},
                  {"proxied profiler request",
                   {.target = "/debug/pprof/cmdline", .headers = {forwarded}},
                   403,
                   "pprof is only available from loopback clients\n"},
              });
  // With the token, the same forwarded request passes; without it the answer turns from 403 to
  // 401.
  server_->SetRemoteAccess(true, kToken);
  Check(this,
        {
            {"proxied caller with the token",
             {.host = "tarnwick.example",
              .headers = {forwarded, {"Authorization", std::string("Bearer ") + kToken}}},
             200,
             "ok"},
            {"proxied caller without it", {.host = "tarnwick.example", .headers = {forwarded}}, 401, ""},
        });
}

TEST_F(ChainTest, BasePath) {
  Options opts;
  // Trailing slashes are given on purpose: the server must reduce this to "/team", or the prefix
  // would not match the requests below.
  opts.base_path = "/team//";
  Build(opts);
  EXPECT_EQ(server_->base_path(), "/team");
  // The access checks apply to the path behind the prefix, so an API request under /team is
  // refused to another machine just as at the root. The prefix must end at a segment boundary,
  // hence "/teamwork" is not found, and the bare API path is not served beside the prefixed one.
  Check(this, {
                  {"API under the base path", {.target = "/team/api/v1/sessions/abc"}, 200, "ok"},
                  {"API under the base path keeps its checks",
                   {.target = "/team/api/v1/version", .remote = kLan},
                   403,
                   ""},
                  {"a longer first segment", {.target = "/teamwork"}, 404, "404 page not found\n"},
                  {"outside the base path", {.target = "/api/v1/version"}, 404, "404 page not found\n"},
                  // The server itself, under any prefix.
                  {"the server itself", {.method = "OPTIONS", .target = "*"}, 204, ""},
              });
  // Served apart from the table because the rows cannot check Location. The bare prefix redirects
  // to the form with a slash; without it a browser would resolve a page's relative links against
  // the root instead of /team/.
  ResponseRecorder w;
  Serve({.target = "/team"}, &w);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.Header("Location"), "/team/");
}

TEST_F(ChainTest, PolicyHeadersOnlyOutsideTheApi) {
  Build({});
  ResponseRecorder page;
  Serve({.target = "/healthz"}, &page);
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  // Only one directive is looked for here, to show that the policy is attached; its full text is
  // compared in the policy test further down.
  EXPECT_NE(page.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  ResponseRecorder api;
  // The recorder gives an empty string for a header that was not set, so comparing with "" shows
  // that API answers go out without these two.
  Serve({}, &api);
  EXPECT_EQ(api.Header("Content-Security-Policy"), "");
  EXPECT_EQ(api.Header("X-Frame-Options"), "");
}

TEST_F(ChainTest, ProfilerIsForLoopbackCallersOnly) {
  Build({});
  // A profile that is known but not offered answers 501, and an unknown name answers 404, so a
  // tool can tell the two apart. The rows without a remote use the loopback default and so pass
  // the caller rule.
  Check(this,
        {
            {"from another machine",
             {.target = "/debug/pprof/cmdline", .remote = kLan},
             403,
             "pprof is only available from loopback clients\n"},
            {"trace has no counterpart", {.target = "/debug/pprof/trace", .remote = "[::1]:7000"}, 501, ""},
            {"goroutine has no counterpart", {.target = "/debug/pprof/goroutine"}, 501, ""},
            {"unknown profile", {.target = "/debug/pprof/nope"}, 404, "Unknown profile\n"},
            {"the index", {.target = "/debug/pprof/"}, 200, ""},
            {"the subtree root redirects", {.target = "/debug/pprof"}, 301, ""},
        });
  ResponseRecorder w;
  Serve({.target = "/debug/pprof/cmdline", .remote = "[::1]:7000"}, &w);
  EXPECT_EQ(w.status(), 200);
  // The answer holds the command line of the running process, which here is the test binary.
  // Renaming that binary breaks this expectation.
  EXPECT_NE(w.body().find("tarnwick_server_test"), std::string::npos);
  ResponseRecorder sym;
  Serve({.method = "POST", .target = "/debug/pprof/symbol"}, &sym);
  EXPECT_EQ(sym.body(), "num_symbols: 1\n");
}

// The profiler's answers (the command line, memory maps, symbols) are for
// this machine's own tools: a page reached through a rebinding name, or a
// page of another origin posting to it, is refused as on the API.
TEST_F(ChainTest, ProfilerHasTheHostAndOriginChecksOfTheApi) {
  Build({});
  // The peer stays on loopback in these rows, so the profiler's caller rule would pass every one
  // of them; the refusals come from the Host and Origin checks. The accepted rows show that the
  // server's own names still get through.
  Check(
      this,
      {
          {"rebinding name", {.target = "/debug/pprof/cmdline", .host = "evil.example"}, 403, "Forbidden\n"},
          {"rebinding name with the port",
           {.target = "/debug/pprof/profile?seconds=1", .host = "evil.example:3815"},
           403,
           "Forbidden\n"},
          {"rebinding name on the index", {.target = "/debug/pprof/", .host = "evil.example:3815"}, 403, ""},
          {"foreign origin posting symbols",
           {.method = "POST",
            .target = "/debug/pprof/symbol",
            .headers = {{"Origin", "http://evil.example"}}},
           403,
           "Forbidden\n"},
          {"own page posting symbols",
           {.method = "POST",
            .target = "/debug/pprof/symbol",
            .headers = {{"Origin", "http://127.0.0.1:3815"}}},
           200,
           "num_symbols: 1\n"},
          {"the server's own name", {.target = "/debug/pprof/cmdline", .host = "localhost:3815"}, 200, ""},
      });
}

// One CPU profile at a time, and none longer than a minute: a second
// request is refused at once rather than queued behind the first.
TEST_F(ChainTest, CpuProfilesAreCappedAndOneAtATime) {
  Build({});
  // A profile whose client is already gone ends as soon as it has begun.
  auto profile = [&](const std::string& target, const base::Context& ctx, std::string* body) {
    // Builds the request by hand because Serve has no way to pass a context, and the context is
    // how this test plays a client that leaves.
    Headers h;
    h.Add("Host", "127.0.0.1:3815");
    auto req = Request::New("GET", target, h, "", kLocal, ctx);
    // A non-fatal check, since the fatal kind returns without a value and so cannot stand in a
    // lambda that returns the status.
    EXPECT_TRUE(req.ok());
    ResponseRecorder w;
    chain_(w, *req);
    if (body != nullptr) *body = w.body();
    return w.status();
  };
  // Two clients: the first stays until end_long is called and keeps the profiler busy, while the
  // second is cancelled before its first request.
  auto [long_ctx, end_long] = base::WithCancel(base::Context::Background());
  auto [gone, cancel_gone] = base::WithCancel(base::Context::Background());
  cancel_gone();
  // Far more than the cap: it ends only when its client goes away.
  int long_status = 0;
  // Takes the profiler on a second thread and retries while a probe happens to hold it. Only this
  // thread writes long_status, and the test reads it after the join, so no lock is needed.
  std::thread holder([&] {
    do {
      long_status = profile("/debug/pprof/profile?seconds=100000", long_ctx, nullptr);
    } while (long_status == 409);  // lost the race to a probe below: again
  });
  int probe = 0;
  std::string refusal;
  // Probes until one is refused, which proves that the long profile is running; there is no other
  // signal for that. A probe that wins the profiler ends at once because its client is gone, and
  // the sleep gives the holder a chance to get in. The limit of 5000 tries, a millisecond or more
  // apart, turns a refusal that never comes into a failure instead of a hang.
  for (int i = 0; i < 5000 && probe != 409; ++i) {
    probe = profile("/debug/pprof/profile?seconds=1", gone, &refusal);
    if (probe != 409) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(probe, 409);
  EXPECT_EQ(refusal, "Could not enable CPU profiling: cpu profiling already in use\n");
  // Must come before the join: the long profile ends early only through this cancellation, and the
  // join would otherwise wait until the cap runs out.
  end_long();
  holder.join();
  // A profile cut short by its client still counts as a success, not as an error.
  EXPECT_EQ(long_status, 200);
}

TEST_F(ChainTest, CpuProfileIsInTheProfilerFormat) {
  Build({});
  ResponseRecorder w;
  Serve({.target = "/debug/pprof/profile?seconds=1"}, &w);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"profile\"");
  // The binary profile starts with its header words: 0, 3 (header size), 0
  // (version), the sampling period.
  ASSERT_GE(w.body().size(), 5 * sizeof(uintptr_t));
  std::vector<uintptr_t> words(5);
  // Copied rather than read in place, since the bytes of a string need not be aligned for a
  // machine word. The words have the size and byte order of the machine that made the profile,
  // here the same process.
  std::memcpy(words.data(), w.body().data(), 5 * sizeof(uintptr_t));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  // Only known to be positive, as the period depends on the sampling rate in force.
  EXPECT_GT(words[3], 0u);
}

TEST_F(ChainTest, VersionAnswer) {
  Options opts;
  opts.version = {"1.2.3", "abc1234", "2024-05-01T10:00:00Z", false, {true}};
  Build(opts);
  // The body is compared as one string, so the order of the keys and the final newline are part of
  // the expectation. The read_only key is left out when false, while a capability is written even
  // when false, as the second half shows.
  Check(this, {{"serve",
                {.target = "/api/v1/version"},
                200,
                "{\"version\":\"1.2.3\",\"commit\":\"abc1234\",\"build_date\":\"2024-05-01T10:00:00Z\","
                "\"capabilities\":{\"run_runtime_v1\":true}}\n"}});
  // Overwrites the options and builds a second server from them, this time read-only and with the
  // capability off.
  opts.version = {"1.2.3", "abc1234", "2024-05-01T10:00:00Z", true, {false}};
  Build(opts);
  Check(this, {{"read-only",
                {.target = "/api/v1/version"},
                200,
                "{\"version\":\"1.2.3\",\"commit\":\"abc1234\",\"build_date\":\"2024-05-01T10:00:00Z\","
                "\"read_only\":true,\"capabilities\":{\"run_runtime_v1\":false}}\n"}});
}

// ---- The builders behind the checks ----

TEST(AllowedSetsTest, OriginsAndHosts) {
  using Set = std::set<std::string>;
  struct {
    std::string host;
    int port;
    std::string public_url;
    std::vector<std::string> origins;
    Set want_origins;
    Set want_hosts;
  } cases[] = {
      {"127.0.0.1",
       3815,
       "",
       {},
       {"http://127.0.0.1:3815", "http://localhost:3815"},
       {"127.0.0.1:3815", "localhost:3815"}},
      {"localhost",
       3815,
       "",
       {},
       {"http://localhost:3815", "http://127.0.0.1:3815"},
       {"127.0.0.1:3815", "localhost:3815"}},
      {"::1",
       3815,
       "",
       {},
       {"http://[::1]:3815", "http://127.0.0.1:3815", "http://localhost:3815"},
       {"[::1]:3815", "127.0.0.1:3815", "localhost:3815"}},
      {"127.0.0.1",
       80,
       "",
       {},
       {"http://127.0.0.1:80", "http://127.0.0.1", "http://localhost:80", "http://localhost"},
       {"127.0.0.1:80", "127.0.0.1", "localhost:80", "localhost"}},
      {"127.0.0.1",
       3815,
       "https://tarnwick.example",
       {"https://tarnwick.example"},
       {"http://127.0.0.1:3815", "http://localhost:3815", "https://tarnwick.example"},
       {"127.0.0.1:3815", "localhost:3815", "tarnwick.example", "tarnwick.example:443"}},
      {"10.0.0.5",
       3815,
       "",
       {"http://box:8080", "not a url"},
       {"http://10.0.0.5:3815", "http://box:8080", "not a url"},
       {"10.0.0.5:3815", "box:8080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(BuildAllowedOrigins(c.host, c.port, c.origins), c.want_origins);
    EXPECT_EQ(BuildAllowedHosts(c.host, c.port, c.public_url, c.origins), c.want_hosts);
  }
}

TEST(AllowedSetsTest, BindAllAcceptsTheMachinesOwnAddressesOnly) {
  // Bare addresses, without brackets or ports, while the hosts and origins tested below come in
  // the bracketed form with a port. The checks must take those apart before looking here.
  const std::set<std::string> ips{"127.0.0.1", "::1", "192.168.1.20", "fe80::1"};
  struct {
    const char* value;
    bool host_ok;
  } hosts[] = {
      {"192.168.1.20:3815", true},
      {"192.168.1.20", false},
      {"lan-name:3815", false},
      {"[::ffff:192.168.1.20]:3815", true},
      {"[fe80::1]:3815", true},
      {"192.168.1.21:3815", false},
      {"", false},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.value);
    EXPECT_EQ(IsAllowedBindAllHost(h.value, 3815, ips), h.host_ok);
  }
  struct {
    const char* origin;
    int port;
    bool ok;
  } origins[] = {
      {"http://192.168.1.20:3815", 3815, true},   {"HTTP://192.168.1.20:3815", 3815, true},
      {"https://192.168.1.20:3815", 3815, false}, {"http://192.168.1.20:3815/", 3815, false},
      {"http://192.168.1.20", 3815, false},       {"http://192.168.1.20", 80, true},
      {"http://192.168.1.20:80", 80, true},       {"http://192.168.1.20:3815?x", 3815, false},
      {"http://lan-name:3815", 3815, false},      {"null", 3815, false},
  };
  for (const auto& o : origins) {
    SCOPED_TRACE(o.origin);
    EXPECT_EQ(IsAllowedBindAllOrigin(o.origin, o.port, ips), o.ok);
  }
}

TEST(ContentSecurityPolicyTest, ConnectSources) {
  // Cuts out the sources of one directive: 12 is the length of "connect-src " with its space, and
  // the search for the semicolon begins at the directive, since earlier directives end in
  // semicolons too. It relies on the directive being present with another one after it.
  auto connect_src = [](const std::string& policy) {
    size_t start = policy.find("connect-src ");
    size_t end = policy.find(';', start);
    return policy.substr(start + 12, end - start - 12);
  };
  struct {
    std::string host;
    int port;
    std::vector<std::string> origins;
    std::string want;
  } cases[] = {
      {"127.0.0.1",
       3815,
       {},
       "'self' http://127.0.0.1:3815 ws://127.0.0.1:3815 http://localhost:3815 ws://localhost:3815"},
      {"::1",
       3815,
       {},
       "'self' http://[::1]:3815 ws://[::1]:3815 http://127.0.0.1:3815 http://localhost:3815 "
       "ws://127.0.0.1:3815 "
       "ws://localhost:3815"},
      {"127.0.0.1",
       80,
       {},
       "'self' http://127.0.0.1:80 ws://127.0.0.1:80 http://localhost:80 http://localhost ws://localhost:80 "
       "ws://localhost"},
      {"127.0.0.1",
       3815,
       {"https://a.example", "https://b.example"},
       "'self' http://127.0.0.1:3815 ws://127.0.0.1:3815 http://localhost:3815 https://a.example "
       "https://b.example "
       "ws://localhost:3815 wss://a.example wss://b.example"},
      {"box.lan",
       3815,
       {"http://box.lan:8080"},
       "'self' http://box.lan:3815 ws://box.lan:3815 http://box.lan:8080 ws://box.lan:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(connect_src(BuildCSPPolicy(c.host, c.port, c.origins, nullptr)), c.want);
  }
  // Compares the whole policy, so a change to any directive or to their order has to be made here
  // too. The null last argument means that no machine addresses are added.
  EXPECT_EQ(
      BuildCSPPolicy("127.0.0.1", 3815, {}, nullptr),
      "default-src 'self' http://127.0.0.1:3815; script-src 'self' http://127.0.0.1:3815; connect-src "
      "'self' http://127.0.0.1:3815 ws://127.0.0.1:3815 http://localhost:3815 ws://localhost:3815; img-src "
      "'self' http://127.0.0.1:3815 data:; style-src 'self' http://127.0.0.1:3815 'unsafe-inline' "
      "https://fonts.googleapis.com; font-src 'self' http://127.0.0.1:3815 data: https://fonts.gstatic.com; "
      "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  std::set<std::string> ips{"127.0.0.1", "::1", "192.168.1.20"};
  std::string bind_all = connect_src(BuildCSPPolicy("0.0.0.0", 3815, {}, &ips));
  EXPECT_EQ(
      bind_all,
      "'self' http://0.0.0.0:3815 ws://0.0.0.0:3815 http://127.0.0.1:3815 http://localhost:3815 "
      "http://[::1]:3815 http://192.168.1.20:3815 ws://127.0.0.1:3815 ws://localhost:3815 ws://[::1]:3815 "
      "ws://192.168.1.20:3815");
}

TEST(VaryHeaderTest, MergesLinesWithoutRepeats) {
  // Existing lines are joined into one and the name is added only if not yet there. Names are
  // compared without regard to case and the first spelling stays: "Accept-Encoding" and
  // "accept-encoding, origin" become "Accept-Encoding, origin", with no second Origin. Blank list
  // elements are dropped.
  struct {
    std::vector<const char*> lines;
    const char* want;
  } cases[] = {
      {{}, "Origin"},
      {{"Accept-Encoding", "accept-encoding, origin"}, "Accept-Encoding, origin"},
      {{"Accept-Encoding, , Cookie"}, "Accept-Encoding, Cookie, Origin"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const char* l : c.lines) h.Add("Vary", l);
    EnsureVaryHeader(h, "Origin");
    // Compares the list of values rather than a single one, which also proves that the separate
    // lines were merged and none was left behind.
    EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace tarnwick::server
