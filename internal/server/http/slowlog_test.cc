/*
 * Checks how the slow-route thresholds are read from the environment, how a query is rewritten for
 * the log, and which requests LogMiddleware logs with which fields. The environment is shared by
 * the whole process, so the tests change it through EnvScope, which puts the old values back. The
 * middleware tests start with the variables cleared, set their own thresholds, run a handler
 * through the wrapper and search the captured log for its line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/server/http/middleware.h"
#include "internal/server/http/recorder.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;

// Sets environment variables for one test and restores them after.
class EnvScope {
 public:
  // A null value removes the variable.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // Saved as a copy before the change, since setenv may invalidate the pointer from getenv.
    // nullopt marks a variable that was not set, which is different from an empty one.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    // Undone newest first, because one variable may be set twice: the fixture clears it, then the
    // test sets it. The entry restored last is then the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables SlowAPILogThresholds reads. One missing here would let a value from the
// developer's shell change the results.
constexpr const char* kVars[] = {"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "TARNWICK_SLOW_ROUTE_DEBUG_THRESHOLD_MS",
                                 "TARNWICK_VERY_SLOW_ROUTE_THRESHOLD_MS", "TARNWICK_DIAGNOSTICS",
                                 "TARNWICK_SLOW_ROUTE_DEBUG"};

// Either debug switch is enough, so "no" for one and "1" for the other gives the debug default of
// 100. "0" is a valid setting and yields a threshold of zero, not the default.
TEST(SlowRouteThresholdsTest, FromTheEnvironment) {
  struct {
    std::vector<std::pair<const char*, const char*>> env;
    int64_t slow_ms;
    int64_t very_slow_ms;
  } cases[] = {
      {{}, 250, 1000},
      {{{"TARNWICK_DIAGNOSTICS", "yes"}, {"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "50"}}, 100, 1000},
      {{{"TARNWICK_SLOW_ROUTE_DEBUG", " TRUE "}, {"TARNWICK_SLOW_ROUTE_DEBUG_THRESHOLD_MS", "20"}}, 20, 1000},
      {{{"TARNWICK_DIAGNOSTICS", "no"}, {"TARNWICK_SLOW_ROUTE_DEBUG", "1"}}, 100, 1000},
      {{{"TARNWICK_VERY_SLOW_ROUTE_THRESHOLD_MS", "10"}}, 250, 250},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", " 40 "}}, 40, 1000},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "abc"}}, 250, 1000},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "250ms"}}, 250, 1000},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "-5"}}, 250, 1000},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "1.5"}}, 250, 1000},
      {{{"TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "0"}}, 0, 1000},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so a case does not inherit the settings of the one before.
    EnvScope env;
    for (const char* v : kVars) env.Set(v, nullptr);
    std::string trace;
    for (const auto& [k, v] : c.env) {
      env.Set(k, v);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    auto [slow, very_slow] = SlowAPILogThresholds();
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(slow).count(), c.slow_ms);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(very_slow).count(), c.very_slow_ms);
  }
}

// The query is decoded and encoded again, so the output can be spelled differently from the input:
// %20 comes back as '+', and a bare "flag" gains its '='. A bad escape or a semicolon makes the
// whole query "<invalid>".
TEST(SanitizeQueryTest, SortsKeysAndHidesSensitiveValues) {
  struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", ""},
      {"b=2&a=1&a=0&api_key=x&token=y&token=z", "a=1&a=0&api_key=REDACTED&b=2&token=REDACTED"},
      {"author=me&keyword=x&q=a+b", "author=REDACTED&keyword=REDACTED&q=a+b"},
      {"Password=1&SECRET=2&code=3&authz=4",
       "Password=REDACTED&SECRET=REDACTED&authz=REDACTED&code=REDACTED"},
      {"q=%2F%20x~", "q=%2F+x~"},
      {"flag", "flag="},
      {"q=%zz", "<invalid>"},
      {"a=1;b=2", "<invalid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(SanitizeQuery(c.raw), c.want);
  }
}

class LogMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) env_.Set(v, nullptr);
  }
  // Runs `handler` behind the log wrapper for GET `target` (as routed by a
  // router that matched `pattern`).
  void Run(const std::string& target, const std::string& pattern, HandlerFunc handler) {
    // Stands in for the router: it notes the pattern inside the wrapped call, before the handler
    // runs. Capturing by reference works because h is called before Run returns.
    auto h = LogMiddleware([&](ResponseWriter& w, const Request& r) {
      r.NoteMatchedPattern(pattern);
      handler(w, r);
    });
    auto req = Request::New("GET", target);
    ASSERT_TRUE(req.ok());
    h(w_, *req);
  }
  // Destroyed with the fixture after each test, which restores the environment.
  EnvScope env_;
  testing::LogCapture log_;
  ResponseRecorder w_;
};

// The 30 ms sleep passes the 20 ms threshold but is meant to stay well below the default very-slow
// limit of 1000 ms, so the route and query are left out. The handler sets no status; the 200 comes
// from its first Write.
TEST_F(LogMiddlewareTest, SlowRequestsAreLoggedWithStatusDurationAndSize) {
  env_.Set("TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "20");
  Run("/api/v1/sessions?limit=5", "GET /api/v1/sessions", [](ResponseWriter& w, const Request&) {
    std::this_thread::sleep_for(milliseconds(30));
    w.Write("12345");
  });
  std::string line = log_.Find("slow api route");
  ASSERT_NE(line, "");
  EXPECT_NE(line.find("slow api route method=GET path=/api/v1/sessions status=200 duration="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("ms bytes=5"), std::string::npos) << line;
  EXPECT_EQ(line.find("route="), std::string::npos) << line;  // below the very-slow threshold
  EXPECT_EQ(line.find("query="), std::string::npos) << line;
}

// With both thresholds at 0 no elapsed time is too short, so the handler needs no sleep to get the
// long form of the line.
TEST_F(LogMiddlewareTest, VerySlowRequestsNameTheRouteAndTheSanitisedQuery) {
  env_.Set("TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "0");
  env_.Set("TARNWICK_VERY_SLOW_ROUTE_THRESHOLD_MS", "0");
  Run("/api/v1/sessions/abc?token=secret&q=x", "GET /api/v1/sessions/{id}",
      [](ResponseWriter& w, const Request&) {
        w.WriteHeader(404);
        w.WriteHeader(500);  // ignored: the first status counts
        w.Write("{}");
      });
  // The recorder sits behind the metrics wrapper, so this shows that the second status was not
  // passed on either.
  EXPECT_EQ(w_.status(), 404);
  std::string line = log_.Find("slow api route");
  EXPECT_NE(line.find("status=404"), std::string::npos) << line;
  EXPECT_NE(line.find("route=\"GET /api/v1/sessions/{id}\" query=\"q=x&token=REDACTED\""), std::string::npos)
      << line;
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The sleep comes after the only write, so the request passes the threshold just because the time
// runs until the handler returns. The 26 bytes are 17 for the event line, 8 for the data line and
// 1 for the blank line.
TEST_F(LogMiddlewareTest, AnEventStreamIsLoggedOnceWhenItEndsButNotAsASlowRoute) {
  env_.Set("TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "20");
  Run("/api/v1/sessions/abc/watch", "GET /api/v1/sessions/{id}/watch", [](ResponseWriter& w, const Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("event: heartbeat\ndata: x\n\n");
    std::this_thread::sleep_for(milliseconds(30));
  });
  EXPECT_EQ(log_.Find("slow api route"), "");
  std::string line = log_.Find("api stream ended");
  EXPECT_NE(line.find("api stream ended method=GET path=/api/v1/sessions/abc/watch status=200 duration="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("ms bytes=26"), std::string::npos) << line;
}

// A threshold of 0 rules out speed as the reason for silence, leaving the path check.
TEST_F(LogMiddlewareTest, PathsOutsideTheApiAreNeverLogged) {
  env_.Set("TARNWICK_SLOW_ROUTE_THRESHOLD_MS", "0");
  Run("/assets/app.js", "/", [](ResponseWriter& w, const Request&) { w.Write("x"); });
  EXPECT_EQ(log_.Find("slow api route"), "");
}

}  // namespace
}  // namespace tarnwick::server
