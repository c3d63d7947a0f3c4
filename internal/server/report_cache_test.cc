/*
 * Checks when a report's reply may be served again and when it must be computed anew. The
 * fixture's tests go through the server with a real database, whose index version is handed to the
 * cache, and write sessions between requests. The unit tests drive the cache directly with a
 * clock, version and handler of their own. The hit counter adds up over a whole test, so the order
 * of the requests matters to the expected numbers.
 */
#include "internal/server/report_cache.h"

#include <chrono>
#include <string>

#include "internal/server/api_test_fixture.h"
#include "internal/server/recorder.h"

namespace tarnwick::server::testing {
namespace {

constexpr char kSummary[] = "/api/v1/analytics/summary?from=2026-01-01&to=2026-01-31&include_one_shot=true";

class ReportCacheTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Set before a test's first request. The lambda asks db_ at each call, so a later write shows
    // up as a new version.
    opts_.index_version = [this] { return db_->IndexVersion(); };
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  int64_t TotalSessions(const std::string& target) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["total_sessions"].get<int64_t>();
  }
};

TEST_F(ReportCacheTest, KeptRepliesFollowEveryChangeOfTheIndex) {
  AddSession("a", 2);
  AddSession("b", 4);
  Reply first = Get(kSummary);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["total_sessions"], 2);
  Reply again = Get(kSummary);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.content_type, "application/json");
  // The first request was computed and the second came from the cache, hence one hit.
  EXPECT_EQ(server().report_cache().hits(), 1u);

  // Another query, or another report, is another reply.
  EXPECT_EQ(TotalSessions(std::string(kSummary) + "&project=none"), 0);
  EXPECT_EQ(Get("/api/v1/analytics/projects?from=2026-01-01&to=2026-01-31&include_one_shot=true").status,
            200);
  EXPECT_EQ(server().report_cache().hits(), 1u);

  // A write through this handle.
  AddSession("c", 2);
  EXPECT_EQ(TotalSessions(kSummary), 3);
  // A write by another program on the same file.
  {
    // A second handle on the same file: the version has to reflect what the file holds, not just
    // writes made through db_.
    auto other = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(other.ok()) << other.status().message();
    ASSERT_TRUE((*other)->SoftDeleteSession("a").ok());
    ASSERT_TRUE((*other)->Close().ok());
  }
  EXPECT_EQ(TotalSessions(kSummary), 2);
  // The total is 2 again, as in the first reply, so the unchanged hit count is what shows that it
  // was computed anew.
  EXPECT_EQ(server().report_cache().hits(), 1u);

  // A refused request is answered anew every time.
  for (int i = 0; i < 2; ++i) {
    Reply bad = Get("/api/v1/analytics/summary?from=2026-02-01&to=2026-01-01");
    EXPECT_EQ(bad.status, 400) << bad.body;
  }
  EXPECT_EQ(server().report_cache().hits(), 1u);
}

TEST_F(ReportCacheTest, GovernanceFollowsTheIndexToo) {
  AddSession("a", 2);
  const std::string target =
      "/api/v1/analytics/governance?from=2026-01-01&to=2026-01-31&include_one_shot=true";
  Reply before = Get(target);
  ASSERT_EQ(before.status, 200) << before.body;
  AddSession("b", 2);
  Reply after = Get(target);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body, before.body);
}

TEST(ReportCacheUnitTest, KeepsRepliesOf200ForTheirTimeAndVersion) {
  using Clock = std::chrono::steady_clock;
  // The cache reads this variable as its clock, so time moves only when the test moves it.
  Clock::time_point now = Clock::now();
  uint64_t version = 1;
  ReportCache cache([&]() -> base::Result<uint64_t> { return version; }, std::chrono::seconds(30),
                    [&] { return now; });
  int computed = 0;
  int status = 200;
  // The handler puts its run count in the body, so a repeated number means a kept reply and a new
  // one means the handler ran.
  auto serve = [&](const std::string& target) {
    auto req = Request::New("GET", target);
    EXPECT_TRUE(req.ok());
    ResponseRecorder w;
    cache.Serve("/r", w, *req, [&](ResponseWriter& out, const Request&) {
      ++computed;
      out.header().Set("Content-Type", "application/json");
      out.WriteHeader(status);
      out.Write("{\"n\":" + std::to_string(computed) + "}");
    });
    return w.body();
  };
  EXPECT_EQ(serve("/r?a=1"), "{\"n\":1}");
  EXPECT_EQ(serve("/r?a=1"), "{\"n\":1}");
  EXPECT_EQ(serve("/r?a=2"), "{\"n\":2}");
  // Expired.
  now += std::chrono::seconds(31);
  EXPECT_EQ(serve("/r?a=1"), "{\"n\":3}");
  // The index moved.
  version = 2;
  // The clock has not moved since the last reply, so only the version can have retired it.
  EXPECT_EQ(serve("/r?a=1"), "{\"n\":4}");
  // A reply other than 200 is not kept.
  status = 500;
  EXPECT_EQ(serve("/r?b=1"), "{\"n\":5}");
  EXPECT_EQ(serve("/r?b=1"), "{\"n\":6}");
  // The single hit is the second request for a=1.
  EXPECT_EQ(cache.hits(), 1u);
  // Without a version nothing is kept.
  ReportCache none(nullptr);
  int plain = 0;
  for (int i = 0; i < 2; ++i) {
    auto req = Request::New("GET", "/r?a=1");
    ResponseRecorder w;
    none.Serve("/r", w, *req,
               [&](ResponseWriter& out, const Request&) { out.Write(std::to_string(++plain)); });
  }
  EXPECT_EQ(plain, 2);
}

TEST(ReportCacheUnitTest, KeysTellRoutesDatesAndQueriesApart) {
  const QueryParams q = {{"a", "1"}, {"b", "2"}};
  EXPECT_NE(ReportCacheKey("/x", "2026-01-01", q), ReportCacheKey("/y", "2026-01-01", q));
  EXPECT_NE(ReportCacheKey("/x", "2026-01-01", q), ReportCacheKey("/x", "2026-01-02", q));
  // Name and value both join to "a12" here, so the key has to mark where the name ends.
  EXPECT_NE(ReportCacheKey("/x", "2026-01-01", {{"a", "12"}}),
            ReportCacheKey("/x", "2026-01-01", {{"a1", "2"}}));
  EXPECT_EQ(ReportCacheKey("/x", "2026-01-01", q),
            ReportCacheKey("/x", "2026-01-01", {{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace tarnwick::server::testing
