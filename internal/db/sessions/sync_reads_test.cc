/*
 * Checks the bulk file facts, the statistics and the session list against answers worked out by
 * hand. Each test writes its rows with plain SQL through a side connection and then reads them
 * through the database under test. The fixture's parameter decides whether the scan index is
 * dropped before the rows go in, and the instantiation at the end supplies both values. The same
 * expectations thus hold for the index and the table, and a difference between the two shows as a
 * failure of one variant.
 */
#include "internal/db/sessions/sync_reads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::Exec;

// The reads that go through every session answer the same through the index
// of the sessions' small columns and, on a file without it (one that no open
// of this build has brought up to date), through the table.
class SyncReadsTest : public DBTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp goes first because opening the database makes the index; dropping it afterwards
  // leaves the file without it for the rest of the test.
  void SetUp() override {
    DBTest::SetUp();
    if (!GetParam()) {
      sql::Conn side = Side();
      Exec(side, "DROP INDEX idx_sessions_scan");
    }
  }
};

// An unset `path` or `hash` is stored as NULL, which the facts must give back as "" and, for the
// path, keep out of the path lookup.
struct FactsRow {
  std::string id;
  std::optional<std::string> path;
  int64_t size, mtime;
  std::optional<std::string> hash;
  std::string project;
};

// Rows written straight into the table, with the answers read off them by
// hand: a path's answer is its row with the largest mtime, none when two of
// its rows share that mtime; a row without a path is found by its id alone.
TEST_P(SyncReadsTest, StoredFileFactsByIdAndByPath) {
  // 40,012 bytes, above the 16,384 at which keep() gives a text a block of its own.
  const std::string long_path = "/deep/" + std::string(40000, 'x') + ".jsonl";
  // "b" and "c" share a path with different mtimes, so the newer "c" answers. "d" and "e" tie at
  // 50, and "f" with 40 must not break the tie. The scan promises no row order, so these answers
  // have to hold for any.
  const std::vector<FactsRow> rows = {
      {"a", "/p/a.jsonl", 10, 100, "ha", "proj-a"},
      {"b", "/p/shared.jsonl", 20, 200, "hb", "pb"},
      {"c", "/p/shared.jsonl", 21, 300, "hc", "pc"},
      {"d", "/p/tie.jsonl", 1, 50, std::nullopt, "pd"},
      {"e", "/p/tie.jsonl", 2, 50, std::nullopt, "pe"},
      {"f", "/p/tie.jsonl", 3, 40, std::nullopt, "pf"},
      {"g", std::nullopt, 5, 60, std::nullopt, "pg"},
      {"h", long_path, 7, 70, "hh", ""},
  };
  {
    sql::Conn side = Side();
    for (const FactsRow& r : rows) {
      Exec(side,
           "INSERT INTO sessions (id, project, file_path, file_size, file_mtime, file_hash) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {r.id, r.project, r.path, r.size, r.mtime, r.hash});
    }
    // Enough sessions that the lookups' tables grow and probe past taken slots.
    for (int i = 0; i < 500; ++i) {
      // With the eight rows above this makes 508, so the tables grow from 16 to 1024 slots. Size
      // and mtime follow from `i`, which lets the loop at the end compute what it expects.
      Exec(side, "INSERT INTO sessions (id, project, file_path, file_size, file_mtime) VALUES (?, 'm', ?, ?, ?)",
           {"many-" + std::to_string(i), "/many/" + std::to_string(i) + ".jsonl", i, 1000 + i});
    }
  }
  base::Result<StoredFileFacts> facts = LoadStoredFileFacts(*db_);
  ASSERT_TRUE(facts.ok()) << facts.status().message();

  struct Want {
    int64_t size, mtime;
    std::string hash, project;
  };
  // The ASSERT leaves just this lambda, so a failed lookup does not stop the ones after it. It
  // also guards the reads below: past it, `got` is set whenever an answer is wanted.
  auto expect = [](const StoredFileFacts::Row* got, std::optional<Want> want, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got != nullptr, want.has_value());
    if (!want) return;
    EXPECT_EQ(got->size, want->size);
    EXPECT_EQ(got->mtime, want->mtime);
    EXPECT_EQ(got->hash, want->hash);
    EXPECT_EQ(got->project, want->project);
  };
  expect(facts->ById("a"), Want{10, 100, "ha", "proj-a"}, "a by id");
  expect(facts->ByPath("/p/a.jsonl"), Want{10, 100, "ha", "proj-a"}, "a by path");
  expect(facts->ById("b"), Want{20, 200, "hb", "pb"}, "older row of a path, by id");
  expect(facts->ByPath("/p/shared.jsonl"), Want{21, 300, "hc", "pc"}, "newest row of a path");
  expect(facts->ByPath("/p/tie.jsonl"), std::nullopt, "two newest rows of a path");
  expect(facts->ById("e"), Want{2, 50, "", "pe"}, "a tied row by id");
  expect(facts->ById("g"), Want{5, 60, "", "pg"}, "no path");
  // "g" has a NULL path, and asking for "" must not turn it up.
  expect(facts->ByPath(""), std::nullopt, "no row has an empty path");
  expect(facts->ByPath(long_path), Want{7, 70, "hh", ""}, "a path longer than a text block");
  expect(facts->ById("zz"), std::nullopt, "unknown id");
  expect(facts->ByPath("/p/missing.jsonl"), std::nullopt, "unknown path");
  // A lookup has to compare the whole text, not a part of it.
  expect(facts->ByPath("/p/a.json"), std::nullopt, "a prefix of a stored path");
  // Steps of 37 sample 14 of the 500 rows, from 0 to 481.
  for (int i = 0; i < 500; i += 37) {
    expect(facts->ById("many-" + std::to_string(i)), Want{i, 1000 + i, "", "m"}, "many by id");
    expect(facts->ByPath("/many/" + std::to_string(i) + ".jsonl"), Want{i, 1000 + i, "", "m"}, "many by path");
  }
}

// The figures count the sessions with messages that are no sub-agent or
// fork and not in the trash, with the one-shot and automated filters.
TEST_P(SyncReadsTest, StatsCountTheSameSessions) {
  {
    sql::Conn side = Side();
    const char* insert =
        "INSERT INTO sessions (id, project, machine, message_count, user_message_count, started_at, "
        "created_at, relationship_type, is_automated, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const sql::Value none;
    // Counted without filters are "s1", "s2" and "s6". "s3" is a sub-agent, "s4" has no messages
    // and "s5" is in the trash; their 2020 dates would show up as the earliest session if one
    // slipped in.
    Exec(side, insert, {"s1", "p1", "m1", 5, 3, "2024-01-02T00:00:00Z", "2024-01-02T00:00:00Z", "", 0, none});
    // The empty start makes its creation time count, and that is the earliest of the three. Its
    // single user message makes it a one-shot session.
    Exec(side, insert, {"s2", "p2", "m1", 2, 1, "", "2023-12-31T00:00:00Z", "", 0, none});
    Exec(side, insert, {"s3", "p1", "m2", 4, 2, "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "subagent", 0, none});
    Exec(side, insert, {"s4", "p3", "m1", 0, 0, "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "", 0, none});
    Exec(side, insert,
         {"s5", "p4", "m3", 7, 4, "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", "", 0, "2024-03-01T00:00:00Z"});
    Exec(side, insert, {"s6", "p1", "m2", 1, 1, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z", "", 1, none});
  }
  // A true flag leaves that kind out. Unfiltered, the messages are 5 + 2 + 1 = 8. Leaving out
  // one-shot sessions drops "s2" but keeps the automated "s6", though it also has one user
  // message: 5 + 1 = 6. Leaving out automated ones gives 5 + 2 = 7, and both filters leave "s1"
  // alone.
  struct {
    bool one_shot, automated;
    int64_t sessions, messages, projects, machines;
    std::string earliest;
  } cases[] = {
      {false, false, 3, 8, 2, 2, "2023-12-31T00:00:00Z"},
      {true, false, 2, 6, 1, 2, "2024-01-02T00:00:00Z"},
      {false, true, 2, 7, 2, 1, "2023-12-31T00:00:00Z"},
      {true, true, 1, 5, 1, 1, "2024-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "one-shot " << c.one_shot << ", automated " << c.automated);
    base::Result<Stats> got = db_->GetStats(base::Context::Background(), c.one_shot, c.automated);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->session_count, c.sessions);
    EXPECT_EQ(got->message_count, c.messages);
    EXPECT_EQ(got->project_count, c.projects);
    EXPECT_EQ(got->machine_count, c.machines);
    EXPECT_EQ(got->earliest_session, c.earliest);
  }
}

// A list's first page: the matching sessions newest activity first (end,
// else start, else creation; an empty text counts as missing), ties by id
// from the end, with the count of all of them; the next page follows from
// its cursor. Orders and totals read off the rows by hand.
TEST_P(SyncReadsTest, FirstListPageOrderAndTotal) {
  {
    sql::Conn side = Side();
    const char* insert =
        "INSERT INTO sessions (id, project, message_count, user_message_count, started_at, ended_at, created_at, "
        "relationship_type, parent_session_id, is_automated, deleted_at) VALUES (?, 'p', ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const sql::Value none;
    const std::string day = "2024-01-01T00:00:00Z";
    // Ends at the same moment as "r4", so the order between them rests on the ids: "r4" comes
    // before "r1".
    Exec(side, insert, {"r1", 5, 3, day, "2024-01-05T00:00:00Z", day, "", none, 0, none});
    // The empty end falls back to the start, January 3.
    Exec(side, insert, {"r2", 4, 2, "2024-01-03T00:00:00Z", "", day, "", none, 0, none});
    // With start and end both empty the creation time counts, January 4, which puts it ahead of
    // "r2".
    Exec(side, insert, {"r3", 3, 2, "", "", "2024-01-04T00:00:00Z", "", none, 0, none});
    Exec(side, insert, {"r4", 6, 2, day, "2024-01-05T00:00:00Z", day, "", none, 0, none});
    Exec(side, insert, {"c1", 2, 2, day, "2024-02-01T00:00:00Z", day, "subagent", "r1", 0, none});
    Exec(side, insert, {"d1", 2, 2, day, "2024-03-01T00:00:00Z", day, "", none, 0, "2024-03-02T00:00:00Z"});
    Exec(side, insert, {"o1", 2, 1, day, "2024-01-06T00:00:00Z", day, "", none, 0, none});
    // Has one user message like "o1" but is automated, so the one-shot filter alone keeps it;
    // `exclude_automated` takes it out.
    Exec(side, insert, {"a1", 2, 1, day, "2024-01-07T00:00:00Z", day, "", none, 1, none});
    // Has the latest activity of all but no messages, so it would head each list if it were let
    // in.
    Exec(side, insert, {"z1", 0, 0, day, "2024-04-01T00:00:00Z", day, "", none, 0, none});
  }
  struct {
    const char* name;
    SessionFilter filter;
    std::vector<std::string> ids;
    int64_t total;
  } cases[] = {
      {"one-shot sessions left out", {.exclude_one_shot = true}, {"a1", "r4", "r1", "r3", "r2"}, 5},
      {"every root", {}, {"a1", "o1", "r4", "r1", "r3", "r2"}, 6},
      {"automated left out too",
       {.exclude_one_shot = true, .exclude_automated = true},
       {"r4", "r1", "r3", "r2"},
       4},
      {"with sub-agents", {.exclude_one_shot = true, .include_children = true},
       {"c1", "a1", "r4", "r1", "r3", "r2"}, 6},
      {"with the trash", {.exclude_one_shot = true, .include_archived = true},
       {"d1", "a1", "r4", "r1", "r3", "r2"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<SessionPage> page = db_->ListSessions(base::Context::Background(), c.filter);
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> ids;
    for (const Session& session : page->sessions) ids.push_back(session.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->total, c.total);
    // All matches fit on the page, so there is no next one to point to. For the same reason each
    // total above equals the number of ids.
    EXPECT_TRUE(page->next_cursor.empty());
  }

  // Two per page cuts the order a1, r4, r1, r3, r2 between "r4" and "r1", which share their end
  // time. A cursor holding the time alone could repeat "r4" or skip "r1", so this checks that the
  // id takes part.
  SessionFilter two{.exclude_one_shot = true, .limit = 2};
  base::Result<SessionPage> first = db_->ListSessions(base::Context::Background(), two);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->sessions.size(), 2u);
  EXPECT_EQ(first->sessions[0].id, "a1");
  EXPECT_EQ(first->sessions[1].id, "r4");
  EXPECT_EQ(first->total, 5);
  ASSERT_FALSE(first->next_cursor.empty());
  two.cursor = first->next_cursor;
  base::Result<SessionPage> second = db_->ListSessions(base::Context::Background(), two);
  ASSERT_TRUE(second.ok()) << second.status().message();
  ASSERT_EQ(second->sessions.size(), 2u);
  EXPECT_EQ(second->sessions[0].id, "r1");
  EXPECT_EQ(second->sessions[1].id, "r3");
  // The total still covers all matches, not those left after the cursor.
  EXPECT_EQ(second->total, 5);
}

// The names make a failure say which of the two read paths gave the wrong answer.
INSTANTIATE_TEST_SUITE_P(ScanIndex, SyncReadsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithIndex") : std::string("WithoutIndex");
                         });

}  // namespace
}  // namespace tarnwick::db
