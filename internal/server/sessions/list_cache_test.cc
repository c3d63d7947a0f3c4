/*
 * Checks the session list's reply cache at two levels. The fixture tests go through the HTTP route
 * with the real index version and use the hit counter to tell a kept reply from a fresh one. The
 * unit tests drive ListCache with a version they set by hand, including from several threads, and
 * compare the keys of differing filters.
 */
#include "internal/server/sessions/list_cache.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// The session ids in reply order, so a comparison checks the sorting too. The parsed body has its
// own variable because the loop walks a reference into it.
std::vector<std::string> Ids(const Reply& r) {
  std::vector<std::string> out;
  const json body = r.json();
  for (const auto& s : body["sessions"]) out.push_back(s["id"].get<std::string>());
  return out;
}

class ListCacheTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Asks the database anew on each call, so changes made during a test are seen; set before the
    // first request.
    opts_.index_version = [this] { return db_->IndexVersion(); };
  }
};

TEST_F(ListCacheTest, KeptFirstPagesFollowEveryChangeOfTheIndex) {
  AddSession("a", 2);
  AddSession("b", 2);
  // Nothing is kept yet, so this request fills the cache and the identical one after it is the
  // single hit.
  Reply first = Get("/api/v1/sessions?include_one_shot=true");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Ids(first), (std::vector<std::string>{"b", "a"}));
  Reply again = Get("/api/v1/sessions?include_one_shot=true");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.content_type, "application/json");
  EXPECT_EQ(server().list_cache().hits(), 1u);

  // Another filter is another reply; a cursor's page is never kept.
  Reply one = Get("/api/v1/sessions?include_one_shot=true&limit=1");
  EXPECT_EQ(Ids(one), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(one.json().contains("next_cursor"));
  std::string cursor = QueryEscape(one.json()["next_cursor"].get<std::string>());
  // Asked twice, since a wrongly kept page would show as a hit only the second time.
  for (int i = 0; i < 2; ++i) {
    Reply next = Get("/api/v1/sessions?include_one_shot=true&limit=1&cursor=" + cursor);
    EXPECT_EQ(Ids(next), (std::vector<std::string>{"a"}));
  }
  // Still 1: the limit=1 request had a key of its own, and the cursor pages added no hit.
  EXPECT_EQ(server().list_cache().hits(), 1u);

  // A write through this handle.
  AddSession("c", 2);
  EXPECT_EQ(Ids(Get("/api/v1/sessions?include_one_shot=true")), (std::vector<std::string>{"c", "b", "a"}));
  // A write by another program on the same file.
  {
    // A second handle on the same file, so the version must also reflect commits that db_ did not
    // make.
    auto other = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(other.ok()) << other.status().message();
    ASSERT_TRUE((*other)->RenameSession("a", std::string("renamed elsewhere")).ok());
    ASSERT_TRUE((*other)->Close().ok());
  }
  Reply renamed = Get("/api/v1/sessions?include_one_shot=true");
  // Starts as false, so the check also fails if the session is missing from the list.
  bool seen = false;
  const json renamed_body = renamed.json();
  for (const auto& s : renamed_body["sessions"]) {
    if (s["id"] == "a") seen = s.value("display_name", "") == "renamed elsewhere";
  }
  EXPECT_TRUE(seen) << renamed.body;
  // The trash.
  ASSERT_TRUE(db_->SoftDeleteSession("b").ok());
  EXPECT_EQ(Ids(Get("/api/v1/sessions?include_one_shot=true")), (std::vector<std::string>{"c", "a"}));
  // Bad parameters are refused whatever is kept, with the handler's own
  // words: the kept reply of the filter they would otherwise default to is
  // not given.
  ASSERT_EQ(Get("/api/v1/sessions?include_one_shot=true").status, 200);
  struct {
    const char* query;
    const char* error;
  } bad[] = {
      {"limit=ten", "invalid limit parameter"},
      {"min_messages=2x", "invalid min_messages parameter"},
      {"max_messages=%2B", "invalid max_messages parameter"},
      {"min_user_messages=1.5", "invalid min_user_messages parameter"},
      {"date=2026-13-01", "invalid date format: use YYYY-MM-DD"},
      {"date_from=2026-02-02&date_to=2026-02-01", "date_from must not be after date_to"},
      {"active_since=yesterday", "invalid active_since: use RFC3339 timestamp"},
  };
  // Each query adds its bad parameters to the filter whose reply was just kept, so serving that
  // reply would give 200 and not 400.
  for (const auto& c : bad) {
    Reply refused = Get(std::string("/api/v1/sessions?include_one_shot=true&") + c.query);
    EXPECT_EQ(refused.status, 400) << c.query;
    EXPECT_EQ(refused.json().value("error", ""), c.error) << c.query;
  }
}

TEST(ListCacheUnitTest, KeepsOnlyWhatTheCurrentVersionMade) {
  uint64_t version = 1;
  // Reads the local variable at each call, so assigning to `version` moves the index on.
  ListCache cache([&]() -> base::Result<uint64_t> { return version; });
  cache.Store("k", 1, "one");
  ASSERT_NE(cache.Find("k", 1), nullptr);
  EXPECT_EQ(*cache.Find("k", 1), "one");
  // The entries belong to version 1, so asking for version 2 finds nothing even though the key is
  // there.
  EXPECT_EQ(cache.Find("k", 2), nullptr);
  // Made at version 1 but stored once the index is at 2: dropped.
  version = 2;
  // Store reads version 2, clears the entries of version 1 and moves on to 2, then drops this body
  // because it was made at 1. Both lookups below therefore miss.
  cache.Store("k", 1, "stale");
  EXPECT_EQ(cache.Find("k", 1), nullptr);
  EXPECT_EQ(cache.Find("k", 2), nullptr);
  cache.Store("k", 2, "two");
  EXPECT_EQ(*cache.Find("k", 2), "two");

  // Without a version nothing is kept.
  ListCache none(nullptr);
  EXPECT_FALSE(none.Version().has_value());
  ListCache failing([]() -> base::Result<uint64_t> { return base::Status::Error("closed"); });
  EXPECT_FALSE(failing.Version().has_value());
  // Version 0 is also what a new cache starts at, so the lookup below gets past the version check
  // and shows that nothing was stored.
  failing.Store("k", 0, "x");
  EXPECT_EQ(failing.Find("k", 0), nullptr);
}

// Each body names its key and the version it was made at, so a reader can tell a reply of another
// version from the text alone.
TEST(ListCacheUnitTest, ConcurrentReadersNeverSeeAReplyOfAnotherVersion) {
  std::atomic<uint64_t> version{1};
  ListCache cache([&]() -> base::Result<uint64_t> { return version.load(); });
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Six threads on three keys: each key has two threads that may store and find each other's
      // replies.
      const std::string key = "k" + std::to_string(t % 3);
      while (!stop.load()) {
        // Read before the lookup and used for the store as well, as a request would; if the
        // version moves on in between, Store must drop the body.
        std::optional<uint64_t> v = cache.Version();
        if (!v) continue;
        if (std::shared_ptr<const std::string> body = cache.Find(key, *v)) {
          served.fetch_add(1);
          if (*body != key + "@" + std::to_string(*v)) wrong.fetch_add(1);
        } else {
          // The reply is made from what the index held at *v.
          cache.Store(key, *v, key + "@" + std::to_string(*v));
        }
      }
    });
  }
  // Makes 200 version changes over at least 40 ms while the readers run, so that lookups and
  // stores meet changes at many points.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    version.fetch_add(1);
  }
  // Set after the last change; the threads must be joined before the locals they refer to go out
  // of scope.
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without a single hit the check above would pass without having compared anything.
  EXPECT_GT(served.load(), 0);
}

TEST(ListCacheUnitTest, FiltersThatDifferHaveDifferentKeys) {
  // Builds a default filter with one change applied, so each entry below shows just what sets it
  // apart.
  auto with = [](auto set) {
    db::SessionFilter f;
    set(f);
    return f;
  };
  const std::vector<db::SessionFilter> filters = {
      with([](db::SessionFilter&) {}),
      // Text moved from one field to the next, or holding what a separator might be.
      with([](db::SessionFilter& f) { f.project = "a:1:b"; }),
      with([](db::SessionFilter& f) {
        // The key's text part begins ":1:a:1:b", while the project "a:1:b" above gives ":5:a:1:b";
        // the length in front tells them apart.
        f.project = "a";
        f.exclude_project = "b";
      }),
      with([](db::SessionFilter& f) {
        // Gives ":2:a::1:b", so a colon at the end of a value is not mistaken for a separator.
        f.project = "a:";
        f.exclude_project = "b";
      }),
      with([](db::SessionFilter& f) { f.project = "a\x1f"; }),
      with([](db::SessionFilter& f) { f.exclude_project = "a"; }),
      with([](db::SessionFilter& f) { f.machine = "m"; }),
      with([](db::SessionFilter& f) { f.agent = "m"; }),
      with([](db::SessionFilter& f) { f.date = "2026-01-01"; }),
      with([](db::SessionFilter& f) { f.date_from = "2026-01-01"; }),
      with([](db::SessionFilter& f) { f.date_to = "2026-01-01"; }),
      with([](db::SessionFilter& f) { f.active_since = "2026-01-01T00:00:00Z"; }),
      with([](db::SessionFilter& f) { f.min_messages = 1; }),
      with([](db::SessionFilter& f) { f.max_messages = 1; }),
      with([](db::SessionFilter& f) { f.min_user_messages = 1; }),
      with([](db::SessionFilter& f) { f.min_messages = 11; }),
      with([](db::SessionFilter& f) { f.limit = 1; }),
      with([](db::SessionFilter& f) { f.limit = 11; }),
      with([](db::SessionFilter& f) { f.exclude_one_shot = true; }),
      with([](db::SessionFilter& f) { f.exclude_automated = true; }),
      with([](db::SessionFilter& f) { f.include_children = true; }),
      with([](db::SessionFilter& f) { f.include_archived = true; }),
  };
  // A set drops duplicates, so two filters sharing a key would make it smaller than the list.
  std::set<std::string> keys;
  for (const db::SessionFilter& f : filters) keys.insert(ListCacheKey(f));
  EXPECT_EQ(keys.size(), filters.size());
  // The cursor is no part of the key: a page after one is never kept.
  EXPECT_EQ(ListCacheKey(with([](db::SessionFilter& f) { f.cursor = "c"; })), ListCacheKey({}));
}

}  // namespace
}  // namespace tarnwick::server::testing
