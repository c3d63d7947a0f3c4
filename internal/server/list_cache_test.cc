/*
 * Tests the cache through the sessions route over a real database, then alone with a version the
 * test sets itself. The fixture takes the server's index version from the database, so the hit
 * count shows when a reply was kept and the session ids show whether it is current. Steps build on
 * one another: counts and lists follow from earlier requests and writes.
 */
#include "internal/server/list_cache.h"

#include <string>

#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

std::vector<std::string> Ids(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& s : r.json()["sessions"]) out.push_back(s["id"].get<std::string>());
  return out;
}

class ListCacheTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    opts_.index_version = [this] { return db_->IndexVersion(); };
  }
};

TEST_F(ListCacheTest, KeptFirstPagesFollowEveryChangeOfTheIndex) {
  AddSession("a", 2);
  AddSession("b", 2);
  Reply first = Get("/api/v1/sessions?include_one_shot=true");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Ids(first), (std::vector<std::string>{"b", "a"}));
  Reply again = Get("/api/v1/sessions?include_one_shot=true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.content_type, "application/json");
  // The first request missed and stored its body; the second found it, hence one hit.
  EXPECT_EQ(server().list_cache().hits(), 1u);

  // Another filter is another reply; a cursor's page is never kept.
  Reply one = Get("/api/v1/sessions?include_one_shot=true&limit=1");
  EXPECT_EQ(Ids(one), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(one.json().contains("next_cursor"));
  std::string cursor = QueryEscape(one.json()["next_cursor"].get<std::string>());
  // Asked twice, since a kept page would show as a hit only on the second request.
  for (int i = 0; i < 2; ++i) {
    Reply next = Get("/api/v1/sessions?include_one_shot=true&limit=1&cursor=" + cursor);
    EXPECT_EQ(Ids(next), (std::vector<std::string>{"a"}));
  }
  EXPECT_EQ(server().list_cache().hits(), 1u);

  // A write through this handle.
  AddSession("c", 2);
  EXPECT_EQ(Ids(Get("/api/v1/sessions?include_one_shot=true")), (std::vector<std::string>{"c", "b", "a"}));
  // A write by another program on the same file.
  {
    // The list was kept by the request just above, so an unchanged version here would bring back
    // the old name.
    auto other = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(other.ok()) << other.status().message();
    ASSERT_TRUE((*other)->RenameSession("a", std::string("renamed elsewhere")).ok());
    ASSERT_TRUE((*other)->Close().ok());
  }
  Reply renamed = Get("/api/v1/sessions?include_one_shot=true");
  bool seen = false;
  for (const auto& s : renamed.json()["sessions"]) {
    if (s["id"] == "a") seen = s.value("display_name", "") == "renamed elsewhere";
  }
  EXPECT_TRUE(seen) << renamed.body;
  // The trash.
  ASSERT_TRUE(db_->SoftDeleteSession("b").ok());
  EXPECT_EQ(Ids(Get("/api/v1/sessions?include_one_shot=true")), (std::vector<std::string>{"c", "a"}));
  // Bad parameters are refused whatever is kept.
  EXPECT_EQ(Get("/api/v1/sessions?include_one_shot=true&limit=ten").status, 400);
}

TEST(ListCacheUnitTest, KeepsOnlyWhatTheCurrentVersionMade) {
  uint64_t version = 1;
  ListCache cache([&]() -> base::Result<uint64_t> { return version; });
  cache.Store("k", 1, "one");
  ASSERT_NE(cache.Find("k", 1), nullptr);
  EXPECT_EQ(*cache.Find("k", 1), "one");
  // Find compares 2 with the version held, 1, and does not ask the callback.
  EXPECT_EQ(cache.Find("k", 2), nullptr);
  // Made at version 1 but stored once the index is at 2: dropped.
  version = 2;
  cache.Store("k", 1, "stale");
  EXPECT_EQ(cache.Find("k", 1), nullptr);
  EXPECT_EQ(cache.Find("k", 2), nullptr);
  // The callback gives 2 as well while the cache is at 1, so the old entry is cleared before this
  // one goes in.
  cache.Store("k", 2, "two");
  EXPECT_EQ(*cache.Find("k", 2), "two");

  // Without a version nothing is kept.
  ListCache none(nullptr);
  EXPECT_FALSE(none.Version().has_value());
  ListCache failing([]() -> base::Result<uint64_t> { return base::Status::Error("closed"); });
  EXPECT_FALSE(failing.Version().has_value());
  // Version() is empty when the callback fails, so Store returns before it keeps anything,
  // whatever number it is given.
  failing.Store("k", 0, "x");
  EXPECT_EQ(failing.Find("k", 0), nullptr);
}

}  // namespace
}  // namespace tarnwick::server::testing
