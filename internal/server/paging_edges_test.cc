// Numbers at the edges of what a request can carry, on every route that
// pages or takes a number: the ends of the int64 range and one past them, a
// number written as 1e308, -1, 0 and words. Each must answer a page or a 400
// with its reason, never a crash (a search cursor of 2^63-1 once overflowed
// the search's page sums and ended the process).
#include <string>
#include <vector>

#include "internal/server/api_test_fixture.h"
#include "internal/server/runs/run_routes.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Kept as text because the numbers past int64 must reach the routes unparsed.
constexpr char kMax[] = "9223372036854775807";         // 2^63 - 1
constexpr char kMaxLess51[] = "9223372036854775757";   // 2^63 - 51
constexpr char kMin[] = "-9223372036854775808";        // -2^63
// Fits a uint64 but not an int64: read as unsigned and cast, it would become -1, which several
// routes accept, so the tables expect a 400.
constexpr char kUintMax[] = "18446744073709551615";    // 2^64 - 1
constexpr char kBeyondMin[] = "-9223372036854775809";  // -2^63 - 1
// A parser that stopped at the first non-digit would read this as 1, a cursor the search accepts,
// so the whole text has to be checked.
constexpr char kHuge[] = "1e308";

// Rows fill the fields in order, so a 400 row or a status-only row leaves count at its default,
// which is then not compared.
struct Case {
  std::string target;
  int status;
  // 400: the error text. 200: the key whose array (or number) is counted,
  // or "" when only the status is checked.
  std::string what;
  size_t count = 0;
};

// Each test gets its own two sessions, and the counts in the tables rest on them: max_messages=3
// finds none because both have four messages.
class PagingEdgesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Two sessions of four messages each ("message <i> of <id>"), started
    // 2026-01-05, two user messages each.
    AddSession("edge-a", 4, "alpha");
    AddSession("edge-b", 4, "beta");
  }

  // Runs the rows in order. A wrong status or a body that is not JSON ends the call with the later
  // rows untried; a wrong count or error text is reported and the loop goes on. The assertions
  // return from Expect alone, so a test's own lines after the call still run.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Reply r = Get(c.target);
      ASSERT_EQ(r.status, c.status) << r.body;
      json j = r.json();
      ASSERT_FALSE(j.is_discarded()) << r.body;
      if (c.status != 200) {
        // The whole object is compared, so a reply with another field beside the error fails too.
        EXPECT_EQ(j, json({{"error", c.what}}));
        continue;
      }
      if (c.what.empty()) continue;
      const json& v = j[c.what];
      // An array counts by its length and a number by its value: two entries in "sessions" and a
      // "total_sessions" of 2 both give 2.
      EXPECT_EQ(v.is_array() ? v.size() : v.is_number() ? v.get<size_t>() : 0, c.count) << r.body;
    }
  }
};

// `path` with one more query parameter.
std::string P(const std::string& path, const std::string& name, const std::string& value) {
  // Calls nest, as a path that already has a '?' gets an '&': "/x" given limit 1 and then cursor 0
  // becomes "/x?limit=1&cursor=0". Nothing is escaped, so values must already be fit for a URL.
  return path + (path.find('?') == std::string::npos ? "?" : "&") + name + "=" + value;
}

// The cursor is the number of results to skip, with one result per session: 0 gives 2 results and
// 1 gives 1. Cursor plus limit may reach 2^63 - 1 but not pass it, so a limit of 500 allows
// 9223372036854775807 - 500 = 9223372036854775307. A limit of 0 or less still returns both
// sessions, so it is not raised to 1.
TEST_F(PagingEdgesTest, FullTextSearch) {
  const std::string s = "/api/v1/search?q=message";
  // The rows that expect this text send no limit, so its 50 is the search's default, and the bound
  // in it would move with that default.
  const std::string limit50 = "cursor out of range: at most 9223372036854775757 with limit 50";
  Expect({
      // The page of 50 at 2^63 - 51 ends at 2^63 - 1: the last page there is.
      {P(s, "cursor", kMax), 400, limit50},
      {P(s, "cursor", "9223372036854775758"), 400, limit50},
      {P(s, "cursor", kMaxLess51), 200, "results", 0},
      {P(P(s, "sort", "recency"), "cursor", kMaxLess51), 200, "results", 0},
      {P(s, "cursor", kMin), 200, "results", 2},  // a negative cursor reads from the start
      {P(s, "cursor", kBeyondMin), 400, "invalid cursor parameter"},
      {P(s, "cursor", kUintMax), 400, "invalid cursor parameter"},
      {P(s, "cursor", kHuge), 400, "invalid cursor parameter"},
      {P(s, "cursor", "-1"), 200, "results", 2},
      {P(s, "cursor", "0"), 200, "results", 2},
      {P(s, "cursor", "1"), 200, "results", 1},
      {P(s, "cursor", "2.5"), 400, "invalid cursor parameter"},
      {P(s, "cursor", "ten"), 400, "invalid cursor parameter"},
      // Limits outside 1 to 500 are clamped, as before; the cursor's bound
      // follows the clamped limit.
      {P(s, "limit", kMax), 200, "results", 2},
      {P(s, "limit", kMin), 200, "results", 2},
      {P(s, "limit", "-1"), 200, "results", 2},
      {P(s, "limit", "0"), 200, "results", 2},
      {P(s, "limit", kUintMax), 400, "invalid limit parameter"},
      {P(s, "limit", kHuge), 400, "invalid limit parameter"},
      {P(P(s, "limit", "500"), "cursor", "9223372036854775307"), 200, "results", 0},
      {P(P(s, "limit", kMax), "cursor", "9223372036854775307"), 200, "results", 0},
      {P(P(s, "limit", "500"), "cursor", "9223372036854775308"), 400,
       "cursor out of range: at most 9223372036854775307 with limit 500"},
      {P(P(s, "limit", "1"), "cursor", "9223372036854775806"), 200, "results", 0},
      {P(P(s, "limit", "1"), "cursor", kMax), 400,
       "cursor out of range: at most 9223372036854775806 with limit 1"},
  });
  // The server is still there.
  Reply after = Get(s);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.json()["count"], 2);
}

// A negative max_messages sets no bound, just as a negative minimum does. "-001-01-01" has the ten
// characters of a valid date and 2026-02-30 has the right shape, so neither the length nor the
// pattern alone is enough to accept a date.
TEST_F(PagingEdgesTest, SessionList) {
  const std::string s = "/api/v1/sessions";
  Expect({
      {P(s, "limit", kMax), 200, "sessions", 2},
      {P(s, "limit", kMin), 200, "sessions", 2},
      {P(s, "limit", "-1"), 200, "sessions", 2},
      {P(s, "limit", "0"), 200, "sessions", 2},
      {P(s, "limit", kUintMax), 400, "invalid limit parameter"},
      {P(s, "limit", kHuge), 400, "invalid limit parameter"},
      {P(s, "min_messages", kMax), 200, "sessions", 0},
      {P(s, "min_messages", kMin), 200, "sessions", 2},  // 0 or less: no bound
      {P(s, "min_messages", kBeyondMin), 400, "invalid min_messages parameter"},
      {P(s, "max_messages", kMax), 200, "sessions", 2},
      {P(s, "max_messages", kMin), 200, "sessions", 2},
      {P(s, "max_messages", "3"), 200, "sessions", 0},
      {P(s, "max_messages", kUintMax), 400, "invalid max_messages parameter"},
      {P(s, "min_user_messages", kMax), 200, "sessions", 0},
      {P(s, "min_user_messages", "-1"), 200, "sessions", 2},
      {P(s, "min_user_messages", kHuge), 400, "invalid min_user_messages parameter"},
      // The list's cursor is a signed text: numbers are not cursors.
      {P(s, "cursor", kMax), 400, "invalid cursor"},
      {P(s, "cursor", kMin), 400, "invalid cursor"},
      {P(s, "cursor", kHuge), 400, "invalid cursor"},
      {P(s, "cursor", "-1"), 400, "invalid cursor"},
      {P(s, "cursor", "0"), 400, "invalid cursor"},
      // Dates: any four-digit year.
      {P(s, "date", "9999-12-31"), 200, "sessions", 0},
      {P(P(s, "date_from", "0000-01-01"), "date_to", "9999-12-31"), 200, "sessions", 2},
      {P(s, "date", "10000-01-01"), 400, "invalid date format: use YYYY-MM-DD"},
      {P(s, "date_from", "-001-01-01"), 400, "invalid date format: use YYYY-MM-DD"},
      {P(s, "date_to", "2026-02-30"), 400, "invalid date format: use YYYY-MM-DD"},
      {P(P(s, "date_from", "9999-12-31"), "date_to", "0000-01-01"), 400,
       "date_from must not be after date_to"},
  });
}

// The ordinals run from 0 to 3 and from is inclusive: descending from 0 returns message 0 alone.
// Each end of the int64 range therefore gives all four messages in one direction and none in the
// other.
TEST_F(PagingEdgesTest, MessagePages) {
  const std::string s = "/api/v1/sessions/edge-a/messages";
  const std::string desc = s + "?direction=desc";
  Expect({
      {P(s, "limit", kMax), 200, "count", 4},
      {P(s, "limit", kMin), 200, "count", 4},
      {P(s, "limit", "-1"), 200, "count", 4},
      {P(s, "limit", "0"), 200, "count", 4},
      {P(s, "limit", kUintMax), 400, "invalid limit parameter"},
      {P(s, "limit", kHuge), 400, "invalid limit parameter"},
      // Any ordinal is a place to start from.
      {P(s, "from", kMax), 200, "count", 0},
      {P(desc, "from", kMax), 200, "count", 4},
      {P(s, "from", kMin), 200, "count", 4},
      {P(desc, "from", kMin), 200, "count", 0},
      {P(s, "from", "-1"), 200, "count", 4},
      {P(desc, "from", "0"), 200, "count", 1},
      {P(s, "from", kUintMax), 400, "invalid from parameter"},
      {P(desc, "from", kBeyondMin), 400, "invalid from parameter"},
      {P(s, "from", kHuge), 400, "invalid from parameter"},
      {P(s, "from", "first"), 400, "invalid from parameter"},
  });
}

TEST_F(PagingEdgesTest, AnalyticsAndUsageReports) {
  // Every report over the widest range of dates a request can name.
  std::vector<Case> cases;
  // The range spans 10000 years, or 3652425 days, and a report that walks it day by day must still
  // answer.
  for (const char* report :
       {"summary", "activity", "heatmap", "projects", "hour-of-week", "sessions", "velocity", "tools",
        "skills", "signals", "top-sessions", "investigation-ratio", "bash-patterns", "token-economics",
        "file-hotspots", "security", "trust-governance", "governance"}) {
    // The reports differ in shape, so the empty key leaves the check at the status and a body that
    // parses.
    cases.push_back({std::string("/api/v1/analytics/") + report + "?from=0000-01-01&to=9999-12-31", 200, ""});
  }
  for (const char* granularity : {"week", "month"}) {
    cases.push_back(
        {std::string("/api/v1/analytics/activity?from=0000-01-01&to=9999-12-31&granularity=") + granularity,
         200, ""});
  }
  // January 2026 holds the start of both sessions, so a row that filters nothing out counts 2.
  const std::string s = "/api/v1/analytics/summary?from=2026-01-01&to=2026-01-31";
  // For dow and hour a number past int64 gets the same range text as -1, where other parameters
  // answer "invalid ... parameter".
  const std::string dow = "dow must be 0-6 (Mon=0, Sun=6)";
  const std::string hour = "hour must be 0-23";
  std::vector<Case> more = {
      {s, 200, "total_sessions", 2},
      {P(s, "min_user_messages", kMax), 200, "total_sessions", 0},
      {P(s, "min_user_messages", kMin), 200, "total_sessions", 2},
      {P(s, "min_user_messages", kUintMax), 400, "invalid min_user_messages parameter"},
      {P(s, "min_user_messages", kHuge), 400, "invalid min_user_messages parameter"},
      {P(s, "dow", kMax), 400, dow},
      {P(s, "dow", kMin), 400, dow},
      {P(s, "dow", kUintMax), 400, dow},
      {P(s, "dow", kHuge), 400, dow},
      {P(s, "dow", "-1"), 400, dow},
      {P(s, "hour", kMax), 400, hour},
      {P(s, "hour", kUintMax), 400, hour},
      {P(s, "hour", "-1"), 400, hour},
      {"/api/v1/analytics/summary?from=10000-01-01", 400, "invalid date format: use YYYY-MM-DD"},
      {"/api/v1/analytics/summary?from=9999-12-31&to=0000-01-01", 400, "from must not be after to"},
      {"/api/v1/usage/summary?from=0000-01-01&to=9999-12-31", 200, ""},
      {"/api/v1/usage/summary?from=0000-01-01&to=0000-01-01", 200, ""},
      {"/api/v1/usage/top-sessions?limit=" + std::string(kMax), 200, ""},
      {"/api/v1/usage/top-sessions?limit=" + std::string(kMin), 200, ""},
      {"/api/v1/usage/top-sessions?limit=0", 200, ""},
      {"/api/v1/usage/top-sessions?limit=" + std::string(kUintMax), 400, "invalid limit parameter"},
      {"/api/v1/usage/top-sessions?limit=" + std::string(kHuge), 400, "invalid limit parameter"},
  };
  // Both lists go through one Expect call, so a wrong status in an early report also leaves the
  // rows of more untried.
  cases.insert(cases.end(), more.begin(), more.end());
  Expect(cases);
}

TEST_F(PagingEdgesTest, RunList) {
  // The ledger is built on the fixture's own database, where this test records no run, so each
  // accepted limit gives an empty list.
  server().AttachRunRuntime(nullptr, NewDBRunLedger(db_.get()));
  const std::string s = "/api/v1/runs";
  Expect({
      {P(s, "limit", kMax), 200, "runs", 0},
      {P(s, "limit", kMin), 200, "runs", 0},
      {P(s, "limit", "0"), 200, "runs", 0},
      {P(s, "limit", kUintMax), 400, "invalid limit parameter"},
      {P(s, "limit", kHuge), 400, "invalid limit parameter"},
      {P(s, "cursor", kMax), 400, "invalid cursor"},
      {P(s, "cursor", kMin), 400, "invalid cursor"},
      {P(s, "cursor", "0"), 400, "invalid cursor"},
  });
}

}  // namespace
}  // namespace tarnwick::server::testing
