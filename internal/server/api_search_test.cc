// The search route answers what people type: file names, flags, quotes,
// operators and punctuation, and Chinese, Japanese or Korean words inside
// longer runs, each against an index whose sessions hold exactly those
// texts (testutil/typed_queries.h).
#include <string>

#include "internal/db/search.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/http.h"
#include "internal/testutil/forwarding_store.h"
#include "internal/testutil/typed_queries.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

class TypedSearchTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    base::Status st = testutil::AddQuerySessions(*db_);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  Reply Search(std::string_view q) { return Get("/api/v1/search?q=" + QueryEscape(q)); }

  // The hit of `session` in an answer, or null.
  static json HitOf(const json& answer, std::string_view session) {
    for (const json& r : answer["results"]) {
      if (r["session_id"] == session) return r;
    }
    return json();
  }
};

TEST_F(TypedSearchTest, TypedQueriesFindTheMessageThatHoldsThem) {
  for (const testutil::TypedQuery& c : testutil::kTypedQueries) {
    SCOPED_TRACE(std::string(c.query));
    Reply r = Search(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json hit = HitOf(r.json(), c.session);
    ASSERT_FALSE(hit.is_null()) << r.body;
    // Found in the message itself (ordinal 0), not only by its session's name.
    EXPECT_EQ(hit["ordinal"], 0) << r.body;
    EXPECT_NE(hit["snippet"].get<std::string>().find("<mark>"), std::string::npos) << r.body;
    EXPECT_FALSE(r.json().contains("notice")) << r.body;
  }
}

TEST_F(TypedSearchTest, LoneOperatorsSayHowTheyWereRead) {
  for (std::string_view q : testutil::kLoneOperators) {
    SCOPED_TRACE(std::string(q));
    Reply r = Search(q);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.json();
    EXPECT_EQ(j["query"], q);
    const std::string notice = j.value("notice", "");
    if (q == "AND" || q == "OR" || q == "NOT") {
      EXPECT_EQ(notice, std::string(q) + " was searched as a word: AND, OR and NOT join two terms");
    } else {
      // Nothing to search for: no message and no name is read.
      EXPECT_TRUE(notice.starts_with("nothing to search for: ")) << r.body;
      EXPECT_EQ(j["results"], json::array());
    }
  }
}

TEST_F(TypedSearchTest, CJKWordsInsideLongerRunsAreFound) {
  for (const testutil::TypedQuery& c : testutil::kCJKQueries) {
    SCOPED_TRACE(std::string(c.query));
    for (const char* sort : {"", "&sort=recency"}) {
      Reply r = Get("/api/v1/search?q=" + QueryEscape(c.query) + sort);
      ASSERT_EQ(r.status, 200) << r.body;
      json hit = HitOf(r.json(), c.session);
      ASSERT_FALSE(hit.is_null()) << r.body;
      EXPECT_EQ(hit["ordinal"], 0) << r.body;
      EXPECT_NE(hit["snippet"].get<std::string>().find("<mark>" + std::string(c.query) + "</mark>"),
                std::string::npos)
          << r.body;
      // A message hit ranks like one (below 0), ahead of any name hit.
      EXPECT_LT(hit["rank"].get<double>(), 0.0) << r.body;
    }
  }
}

TEST_F(ApiTest, SearchTheStoreCannotRunIsTheRequestsFault) {
  struct {
    base::Status error;
    int status;
  } cases[] = {
      {db::NewSearchInputError("invalid search query: syntax error near \".\""), 400},
      {base::Status::Wrap(base::Status::Error("disk I/O error"), "searching"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    testutil::FailingSearchStore failing(db_.get(), c.error);
    store_ = &failing;
    server_.reset();
    Reply r = Get("/api/v1/search?q=x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error.message());
    server_.reset();
  }
}

}  // namespace
}  // namespace tarnwick::server::testing
