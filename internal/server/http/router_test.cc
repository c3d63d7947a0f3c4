/*
 * Sends in-memory requests through a Router and checks which pattern answers, what redirects, 404
 * and 405 replies look like, and which registrations are refused. The handlers echo their own
 * pattern and path values, so a table case can compare the reply body with the route expected to
 * win. The fixture registers one set of API and debug routes before each test, and one test adds a
 * catch-all on top. Refusals are checked on a fresh Router per case, since an earlier registration
 * could change the outcome.
 */
#include "internal/server/http/router.h"

#include <gtest/gtest.h>

#include "internal/server/http/recorder.h"

namespace tarnwick::server {
namespace {

// Registers each pattern with a handler that answers its own pattern and
// wildcard values, so a reply tells which route ran.
void AddAll(Router* router, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns) {
    // The handler captures this copy, so the text it answers with does not depend on the caller's
    // pointer.
    std::string pattern = p;
    base::Status st = router->Handle(pattern, [pattern](ResponseWriter& w, const Request& r) {
      std::string body = pattern;
      // The order of this list fixes the order of the values in the body. A wildcard name that is
      // not listed here would not show up in a reply.
      for (const char* name : {"id", "messageId", "name"}) {
        std::string v = r.PathValue(name);
        if (!v.empty()) body += " " + std::string(name) + "=" + v;
      }
      w.Write(body);
    });
    // ASSERT_TRUE needs a function that returns void, and it leaves only AddAll: the first refused
    // pattern ends the loop while the calling test runs on.
    ASSERT_TRUE(st.ok()) << st.message();
  }
}

void Serve(const Router& router, const std::string& method, const std::string& target, ResponseRecorder* w) {
  auto req = Request::New(method, target);
  ASSERT_TRUE(req.ok()) << target;
  router.ServeHTTP(*w, *req);
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* want;  // the body (route and values), or the Location of a redirect, or Allow of a 405
};

void RunCases(const Router& router, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All cases share the same EXPECT lines, so the trace is what tells which one failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ResponseRecorder w;
    Serve(router, c.method, c.target, &w);
    EXPECT_EQ(w.status(), c.status);
    // The status decides what `want` is compared with. For a 404 it is not read at all, which is
    // why those cases leave it empty.
    if (c.status == 301) {
      EXPECT_EQ(w.Header("Location"), c.want);
    } else if (c.status == 405) {
      EXPECT_EQ(w.Header("Allow"), c.want);
      EXPECT_EQ(w.body(), "Method Not Allowed\n");
    } else if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(w.body(), c.want);
    }
  }
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These routes overlap: GET /debug/pprof/cmdline fits the literal, the {name} wildcard and the
    // subtree, and a POST to /api/v1/agent/prompt/stream fits both its own pattern and the agent
    // subtree.
    AddAll(&router_, {
                         "GET /healthz",
                         "GET /debug/pprof/",
                         "GET /debug/pprof/cmdline",
                         "GET /debug/pprof/{name}",
                         "GET /api/v1/sessions",
                         "GET /api/v1/sessions/{id}",
                         "POST /api/v1/sessions/{id}/messages/{messageId}/pin",
                         "GET /api/v1/insights/session-count",
                         "GET /api/v1/insights/{id}",
                         "DELETE /api/v1/insights/{id}",
                         "POST /api/v1/agent/prompt/stream",
                         "/api/v1/agent/",
                         "/api/v1/review-settings",
                         "/api/v1/review-settings/",
                         "GET /api/v1/version",
                     });
  }
  // GoogleTest builds a new fixture for each test, so a route added inside one test is not seen by
  // the others.
  Router router_;
};

// Under /debug/pprof/, "heap" fits {name} and the subtree, and the wildcard wins; "a/b" has two
// segments, so only the subtree is left. A GET of /api/v1/agent/prompt/stream falls to
// "/api/v1/agent/" because the longer pattern is registered for POST alone.
TEST_F(RouterTest, MostSpecificPatternWins) {
  RunCases(router_, {
                        {"GET", "/api/v1/insights/session-count", 200, "GET /api/v1/insights/session-count"},
                        {"GET", "/api/v1/insights/abc", 200, "GET /api/v1/insights/{id} id=abc"},
                        {"DELETE", "/api/v1/insights/abc", 200, "DELETE /api/v1/insights/{id} id=abc"},
                        {"GET", "/debug/pprof/cmdline", 200, "GET /debug/pprof/cmdline"},
                        {"GET", "/debug/pprof/heap", 200, "GET /debug/pprof/{name} name=heap"},
                        {"GET", "/debug/pprof/", 200, "GET /debug/pprof/"},
                        {"GET", "/debug/pprof/a/b", 200, "GET /debug/pprof/"},
                        {"POST", "/api/v1/agent/prompt/stream", 200, "POST /api/v1/agent/prompt/stream"},
                        {"GET", "/api/v1/agent/prompt/stream", 200, "/api/v1/agent/"},
                        {"PATCH", "/api/v1/agent/anything/deeper", 200, "/api/v1/agent/"},
                        {"PUT", "/api/v1/review-settings", 200, "/api/v1/review-settings"},
                        {"PUT", "/api/v1/review-settings/x", 200, "/api/v1/review-settings/"},
                        {"POST", "/api/v1/sessions/s1/messages/42/pin", 200,
                         "POST /api/v1/sessions/{id}/messages/{messageId}/pin id=s1 messageId=42"},
                        // A wildcard matches one segment, unescaped; never the trailing slash.
                        {"GET", "/api/v1/sessions/a%2Fb", 200, "GET /api/v1/sessions/{id} id=a/b"},
                        {"GET", "/api/v1/sessions/", 404, ""},
                        // GET also answers HEAD.
                        {"HEAD", "/healthz", 200, "GET /healthz"},
                    });
}

// /api/v1/agent is registered only with its trailing slash, so the bare path is redirected there
// and keeps its query. /api/v1/review-settings is registered in both forms and therefore answers
// directly in the test above.
TEST_F(RouterTest, RedirectsUncleanPathsAndSubtreeRoots) {
  RunCases(router_, {
                        {"GET", "/api/v1/agent", 301, "/api/v1/agent/"},
                        {"POST", "/api/v1/agent?x=1", 301, "/api/v1/agent/?x=1"},
                        {"GET", "/debug/pprof", 301, "/debug/pprof/"},
                        {"GET", "//api/v1/version", 301, "/api/v1/version"},
                        {"GET", "/api/v1/./version?a=b", 301, "/api/v1/version?a=b"},
                        {"GET", "/api/v1/x/../version", 301, "/api/v1/version"},
                        {"GET", "/api//v1/agent/", 301, "/api/v1/agent/"},
                    });
  // The redirect reply of a GET names its target in a small page.
  ResponseRecorder w;
  // RunCases looks only at the Location of a 301, so the page itself is checked here.
  Serve(router_, "GET", "/api/v1/agent", &w);
  EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(), "<a href=\"/api/v1/agent/\">Moved Permanently</a>.\n\n");
}

// A 405 needs a path that some other method would match. PUT on /api/v1/insights/abc fits the GET
// and DELETE patterns, and GET brings HEAD along, hence "DELETE, GET, HEAD" in sorted order.
TEST_F(RouterTest, MethodMismatchIs405AndUnknownPathIs404) {
  RunCases(router_, {
                        {"PUT", "/api/v1/version", 405, "GET, HEAD"},
                        {"PUT", "/api/v1/insights/abc", 405, "DELETE, GET, HEAD"},
                        // Only GET registers the pprof subtree: no redirect for POST.
                        {"POST", "/debug/pprof", 405, "GET, HEAD"},
                        {"GET", "/api/v1/nothing", 404, ""},
                    });
}

// "/" names no method, so a DELETE of /api/v1/version, which without it would be a 405, now gets
// an answer. The redirect from a subtree's bare root still comes before the catch-all.
TEST_F(RouterTest, CatchAllTakesEveryOtherRequest) {
  AddAll(&router_, {"/"});
  RunCases(router_, {
                        {"DELETE", "/api/v1/version", 200, "/"},
                        {"GET", "/api/v1/nothing", 200, "/"},
                        {"GET", "/", 200, "/"},
                        {"GET", "/api/v1/version", 200, "GET /api/v1/version"},
                        {"GET", "/api/v1/agent", 301, "/api/v1/agent/"},
                    });
}

TEST_F(RouterTest, RecordsTheMatchedPatternForOuterWrappers) {
  auto req = Request::New("GET", "/api/v1/insights/x");
  ASSERT_TRUE(req.ok());
  Request outer = *req;
  ResponseRecorder w;
  router_.ServeHTTP(w, outer);
  // The pattern is read from the caller's own request after the call returns. LogMiddleware
  // depends on this when it writes route= for a very slow request.
  EXPECT_EQ(outer.pattern(), "GET /api/v1/insights/{id}");
}

// Two patterns conflict when some request fits both and neither is the narrower one. "GET /a/{x}"
// and "/a/b" both take GET /a/b, but the first also takes GET /a/c and the second POST /a/b, so
// the later one is refused. "GET /a/b" lies wholly inside "GET /a/{x}" and is accepted. The cases
// with an empty `before` test the syntax alone.
TEST(RouterRegistrationTest, RefusesMalformedAndConflictingPatterns) {
  struct {
    std::vector<const char*> before;
    const char* pattern;
    bool ok;
  } cases[] = {
      {{"GET /a/{x}"}, "GET /a/{y}", false},  // the same requests
      {{"GET /a/{x}"}, "/a/b", false},        // each more specific in one way
      {{"GET /"}, "/api/", false},            // likewise
      {{"GET /x"}, "GET /x", false},
      {{"GET /a/{x}"}, "GET /a/b", true},  // a literal beats a wildcard
      {{"GET /a/"}, "/a/b", false},        // method vs path again
      {{"/a/"}, "GET /a/b", true},
      {{"/"}, "GET /healthz", true},
      {{"GET /a/{x}"}, "POST /a/{x}", true},
      {{"GET /a"}, "HEAD /a", true},  // HEAD is more specific than GET
      {{}, "GET a", false},
      {{}, "GET /{bad", false},
      {{}, "GET /a/{x}/{x}", false},
      {{}, "GET /a//b", false},
      {{}, "GET /{1x}", false},
      {{}, "GET /a{x}", false},
      {{}, "G@T /a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router r;
    // The earlier patterns have to register, or the case would not test a conflict. The handlers
    // are empty because no request is sent.
    for (const char* p : c.before) ASSERT_TRUE(r.Handle(p, [](ResponseWriter&, const Request&) {}).ok());
    EXPECT_EQ(r.Handle(c.pattern, [](ResponseWriter&, const Request&) {}).ok(), c.ok);
  }
}

}  // namespace
}  // namespace tarnwick::server
