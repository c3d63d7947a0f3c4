/*
 * Drives session listing through a real store: tests upsert sessions, call ListSessions with a
 * filter and compare the ids that come back, in order. Most expectations rest on the activity
 * instant, newest first with ties broken by descending id, so the timestamps in the fixtures
 * decide the wanted lists. Paging tests feed each next_cursor into the following call and check
 * that order and total survive the hand-over. The cursor tests build payloads and signatures by
 * hand to cover what the decoder accepts and which error it gives otherwise.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/db/db_test_util.h"
#include "internal/db/list.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class ListTest : public DBTest {
 protected:
  // An empty `ended` is allowed and makes the session's activity fall back to its start, or to its
  // creation if that is missing too.
  Session Make(const std::string& id, const std::string& ended) {
    Session s = MakeSession(id);
    s.ended_at = ended;
    return s;
  }
  // Keeps the page's order, so comparing the result checks sorting as well as membership. A failed
  // listing is recorded as a test failure and yields an empty list, so a case that wants no rows
  // cannot pass by error.
  std::vector<std::string> Ids(const SessionFilter& f) {
    auto page = db_->ListSessions(base::Context::Background(), f);
    EXPECT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> out;
    if (page.ok()) {
      for (const Session& s : page->sessions) out.push_back(s.id);
    }
    return out;
  }
};

TEST_F(ListTest, FiltersSelectSessions) {
  Session a = Make("a", "2026-01-05T00:00:00Z");
  a.project = "p1";
  a.machine = "m1";
  Session b = Make("b", "2026-01-04T00:00:00Z");
  b.project = "p2";
  // The leading blank is deliberate. Filter lists are split at commas without trimming, so "m1,
  // m2" yields " m2" and matches this row, while "m1,m2" does not.
  b.machine = " m2";
  b.agent = "codex";
  // The date case for 2026-01-03 wants b alone although c ended on that day, which pins the date
  // filter to the start of a session rather than its end.
  b.started_at = "2026-01-03T10:00:00Z";
  Session c = Make("c", "2026-01-03T00:00:00Z");
  c.user_message_count = 1;
  c.first_message = "hi";
  Session d = Make("d", "2026-01-02T00:00:00Z");
  d.user_message_count = 1;
  d.first_message = "Warmup";  // one of the fixed automated texts
  Session child = Make("child", "2026-01-06T00:00:00Z");
  child.project = "other";
  child.parent_session_id = "a";
  child.relationship_type = "subagent";
  child.user_message_count = 1;
  // Newest of all by activity, yet absent from every wanted list, because the base condition
  // demands message_count > 0.
  Session empty = Make("empty", "2026-01-07T00:00:00Z");
  empty.message_count = 0;
  for (const Session& s : {a, b, c, d, child, empty}) Upsert(s);
  // Whether d counts as automated is read back from the store, since the one-shot expectations
  // below depend on the stored flag.
  bool d_automated = db_->GetSessionFull(base::Context::Background(), "d").value()->is_automated;

  // `want` is in list order. A child is matched through its parent: its own project is "other",
  // but under project p1 it is listed because a matches, and it comes before a because it ended a
  // day later.
  struct Case {
    std::string name;
    SessionFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"default", {}, {"a", "b", "c", "d"}},
      {"project", {.project = "p1"}, {"a"}},
      {"exclude project", {.exclude_project = "proj"}, {"a", "b"}},
      {"machine list keeps blanks", {.machine = "m1, m2"}, {"a", "b"}},
      {"machine list exact", {.machine = "m1,m2"}, {"a"}},
      {"agent", {.agent = "codex"}, {"b"}},
      {"date", {.date = "2026-01-03"}, {"b"}},
      {"date range", {.date_from = "2026-01-02", .date_to = "2026-01-02"}, {"a", "c", "d"}},
      {"active since", {.active_since = "2026-01-04T00:00:00Z"}, {"a", "b"}},
      {"min user messages", {.min_user_messages = 2}, {"a", "b"}},
      {"max messages", {.max_messages = 1}, {}},
      {"include children", {.include_children = true}, {"child", "a", "b", "c", "d"}},
      {"children by parent project", {.project = "p1", .include_children = true}, {"child", "a"}},
      {"children by parent one-shot",
       {.exclude_one_shot = true, .exclude_automated = true, .include_children = true},
       {"child", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(c.filter), c.want);
  }
  SCOPED_TRACE("one-shot rules");
  // c and d both have a single user message. Excluding one-shot sessions drops c but spares d when
  // it is flagged automated; excluding automated ones as well removes d either way.
  std::vector<std::string> one_shot = {"a", "b"};
  if (d_automated) one_shot.push_back("d");
  EXPECT_EQ(Ids({.exclude_one_shot = true}), one_shot);
  EXPECT_EQ(Ids({.exclude_one_shot = true, .exclude_automated = true}), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(db_->SoftDeleteSession("a").ok());
  EXPECT_EQ(Ids({}), (std::vector<std::string>{"b", "c", "d"}));
  // Archived rows return to their usual place in the order, not to the end.
  EXPECT_EQ(Ids({.include_archived = true}), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The parent is in the trash: the child no longer rides on it.
  EXPECT_EQ(Ids({.project = "p1", .include_children = true, .include_archived = true}),
            (std::vector<std::string>{"a"}));
}

TEST_F(ListTest, BuildSessionFilterDuplicatesArgsForChildren) {
  // The trailing comma in "x," gives two machine items, "x" and "". Placeholders bind by position,
  // so the subquery for parents needs its own copy of the three arguments: p, x, "" and again p,
  // x, "", six in all.
  SqlCondition c = BuildSessionFilter({.project = "p", .machine = "x,", .include_children = true});
  EXPECT_EQ(c.where,
            "message_count > 0 AND deleted_at IS NULL AND (project = ? AND machine IN (?,?) OR parent_session_id "
            "IN (SELECT id FROM sessions WHERE message_count > 0 AND deleted_at IS NULL AND project = ? AND "
            "machine IN (?,?)))");
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_EQ(std::get<std::string>(c.args[2]), "");
  EXPECT_EQ(std::get<std::string>(c.args[3]), "p");
}

TEST_F(ListTest, KeysetPagingCarriesTotal) {
  // Equal activity instants tie-break by id; empty ended_at falls back.
  for (int i = 0; i < 5; ++i) Upsert(Make("s" + std::to_string(i), "2026-01-05T00:00:00Z"));
  Session e = Make("e", "");
  e.started_at = "2026-01-06T00:00:00Z";
  Upsert(e);
  std::vector<std::string> seen;
  SessionFilter f{.limit = 2};
  int pages = 0;
  for (;;) {
    auto page = db_->ListSessions(base::Context::Background(), f);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->total, 6);
    for (const Session& s : page->sessions) seen.push_back(s.id);
    ++pages;
    if (page->next_cursor.empty()) break;
    f.cursor = page->next_cursor;
  }
  // Six rows at two per page give e s4, s3 s2 and s1 s0. The last page is exactly full and still
  // carries no cursor, so there is no empty fourth page.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"e", "s4", "s3", "s2", "s1", "s0"}));

  // A signed cursor keeps the first page's total even when rows are added.
  auto first = db_->ListSessions(base::Context::Background(), {.limit = 5});
  ASSERT_TRUE(first.ok());
  // Older than every other row, so it falls behind the cursor. The second page then holds s0 and
  // zz, while the total stays at 6 although seven rows now match.
  Upsert(Make("zz", "2020-01-01T00:00:00Z"));
  auto second = db_->ListSessions(base::Context::Background(), {.cursor = first->next_cursor, .limit = 5});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->total, 6);
  EXPECT_EQ(second->sessions.size(), 2u);
}

TEST_F(ListTest, FirstPageMatchesCursorPath) {
  // The first page is chosen in one pass over the matching rows; a one-part
  // cursor above every row takes the paging query. Both must agree, with
  // prefixes, bytes above 0x7f and ties among the keys, and when a key is
  // not text (a blob sorts after all text in SQLite).
  const char* ended[] = {"2026-01-05", "2026-01-05T00:00:00Z", "2026-01-05T00:00:00.5Z", "2026-01-0\xc3\xa9",
                         "", "2026-01-05T00:00:00Z", "2026-01-04T23:59:59Z"};
  int n = 0;
  for (const char* e : ended) {
    Session s = Make(fmt::format("s{}", n), e);
    // Gives the row without an end the same instant as several others, adding a tie reached
    // through the fallback.
    if (*e == '\0') s.started_at = "2026-01-05T00:00:00Z";
    Upsert(s);
    Upsert(Make(fmt::format("t{}", n++), "2026-01-05T00:00:00Z"));
  }
  // The escape decodes to bytes starting with 0xc3, above the leading digit of every stored text
  // key, so this cursor excludes no text row.
  const std::string everything = base::Base64UrlEncode(R"({"e":"\u00ff","i":""})");
  // The cursor's keys sort below a blob, so with one the blob's row is
  // expected first and the cursor path gives the rest.
  auto compare = [&](const std::vector<std::string>& blob_first) {
    for (int64_t limit : {1, 3, 14, 20}) {
      // With the blob row added in front, a smaller limit would give the cursor side one row too
      // many; at 20 both sides hold all 14 rows, 1 + 13.
      if (!blob_first.empty() && limit < 20) continue;
      SCOPED_TRACE(limit);
      auto first = db_->ListSessions(base::Context::Background(), {.limit = limit});
      auto general = db_->ListSessions(base::Context::Background(), {.cursor = everything, .limit = limit});
      ASSERT_TRUE(first.ok() && general.ok());
      EXPECT_EQ(first->total, 14);
      std::vector<std::string> a, b;
      for (const Session& s : first->sessions) a.push_back(s.id);
      b = blob_first;
      for (const Session& s : general->sessions) b.push_back(s.id);
      EXPECT_EQ(a, b);
      if (blob_first.empty()) {
        EXPECT_EQ(first->next_cursor.empty(), general->next_cursor.empty());
      }
    }
  };
  compare({});
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                  // As text, '2020' would put s6 last. Stored as a blob it sorts above all text
                  // and so leads the descending list.
                  return tx.Exec("UPDATE sessions SET ended_at = CAST('2020' AS BLOB) WHERE id = 's6'");
                }).ok());
  compare({"s6"});
}

TEST_F(ListTest, LimitsClamp) {
  for (int i = 0; i < 3; ++i) Upsert(Make("s" + std::to_string(i), "2026-01-05T00:00:00Z"));
  // Zero, negative and above-maximum limits must still return all three rows. A limit of 3 is an
  // exact fit and offers no further page.
  struct {
    int64_t limit;
    size_t want;
    bool more;
  } cases[] = {{0, 3, false}, {-5, 3, false}, {501, 3, false}, {1, 1, true}, {3, 3, false}, {2, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto page = db_->ListSessions(base::Context::Background(), {.limit = c.limit});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->sessions.size(), c.want);
    EXPECT_EQ(!page->next_cursor.empty(), c.more);
  }
  auto empty = db_->ListSessions(base::Context::Background(), {.project = "none"});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_EQ(empty->total, 0);
}

TEST_F(ListTest, CursorDecoding) {
  std::string good = db_->EncodeCursor("2026-01-01T00:00:00Z", "abc", 7);
  auto decoded = db_->DecodeCursor(good);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_EQ(decoded->ended_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(decoded->id, "abc");
  EXPECT_EQ(decoded->total, 7);

  std::string payload = good.substr(0, good.find('.'));
  std::string sig = good.substr(good.find('.') + 1);
  // Well-formed, with the same keys but a total of 1. Joined to the old signature it must be
  // rejected; on its own it is accepted, and its total is reported as 0.
  std::string forged_payload = base::Base64UrlEncode(R"({"e":"2026-01-01T00:00:00Z","i":"abc","t":1})");
  // The signature covers the decoded JSON bytes, not their base64 text, hence the decode before
  // hashing.
  std::string other_key = base::Base64UrlEncode(base::HmacSha256("other", *base::Base64UrlDecode(payload)));

  struct Case {
    std::string name;
    std::string cursor;
    std::string error;  // "" = accepted
    int64_t total = 0;
  } cases[] = {
      {"tampered payload", forged_payload + "." + sig, "invalid cursor: signature mismatch"},
      {"foreign key", payload + "." + other_key, "invalid cursor: signature mismatch"},
      {"unsigned is accepted without total", forged_payload, "", 0},
      {"three parts", "a.b.c", "invalid cursor: invalid format"},
      {"bad payload base64", "!!." + sig, "invalid cursor: invalid payload: "},
      {"bad signature base64", payload + ".!!", "invalid cursor: invalid signature encoding: "},
      {"unsigned not json", base::Base64UrlEncode("nope"), "invalid cursor: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->DecodeCursor(c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->total, c.total);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(kErrInvalidCursor));
    // Compared as a prefix because some messages end with the detail of the underlying decoding
    // error.
    EXPECT_TRUE(r.status().message().starts_with(c.error)) << r.status().message();
  }

  // A secret change invalidates earlier cursors; ListSessions returns the
  // decoding error as it is.
  db_->SetCursorSecret("configured");
  auto page = db_->ListSessions(base::Context::Background(), {.cursor = good});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.status().message(), "invalid cursor: signature mismatch");
  EXPECT_TRUE(page.status().Is(kErrInvalidCursor));
}

TEST_F(ListTest, CursorWithoutKeysGivesEmptyPage) {
  Upsert(Make("a", "2026-01-05T00:00:00Z"));
  std::string payload = "{}";
  std::string cursor =
      base::Base64UrlEncode(payload) + "." + base::Base64UrlEncode(base::HmacSha256(db_->CursorSecret(), payload));
  auto page = db_->ListSessions(base::Context::Background(), {.cursor = cursor});
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_TRUE(page->sessions.empty());
  // The payload carries no total, yet the page reports the number of matching rows.
  EXPECT_EQ(page->total, 1);
}

}  // namespace
}  // namespace tarnwick::db
