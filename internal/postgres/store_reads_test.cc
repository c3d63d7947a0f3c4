// The remote store's reads over small hand-written tables: cursors, paging,
// filters, trashed sessions, message attachments, the two searches and the
// per-session reports. Expected values are counted from the rows below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/db/list.h"
#include "internal/db/search.h"
#include "internal/postgres/pg_test_util.h"
#include "internal/postgres/schema.h"
#include "internal/postgres/store.h"
#include "internal/postgres/store_internal.h"
#include "internal/reports/report_table.h"

namespace tarnwick::postgres {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for the reads: the store opens over the test database, the schema is created through
// that store's own connections, and a test then writes its rows with Session, Message or raw SQL
// in Q before reading them back through store_. Nothing is inserted here, so a total expected in a
// test counts the rows that test wrote.
class StoreReadsTest : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns from that function alone, and control
    // still arrives here. Going on would open a store against a database that was never prepared.
    if (HasFatalFailure() || IsSkipped()) return;
    auto s = Store::New(URL(), "tarnwick", true);
    ASSERT_TRUE(s.ok()) << s.status().message();
    // store_ has to be filled before the next step, because EnsureSchema works through
    // store_->DB().
    store_ = std::move(s).value();
    ASSERT_TRUE(EnsureSchema(ctx_, store_->DB(), "tarnwick").ok());
  }
  // A session row; times are SQL literals or NULL.
  void Session(const std::string& id, int messages, const std::string& ended,
               const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // Values are pasted into the SQL unescaped, so an id must not contain a quote, and `ended`
    // brings its own quotes or is the bare word NULL. extra_cols and extra_vals both start with a
    // comma and must name the same number of items. Creation and start are the same for every row,
    // which leaves `ended` to decide list order. Two user messages keep the row from being
    // one-shot, since that condition asks for user_message_count > 1.
    Q("INSERT INTO sessions (id, machine, project, agent, first_message, created_at, started_at, ended_at, "
      "message_count, user_message_count" +
      extra_cols + ") VALUES ('" + id + "', 'm1', 'p1', 'claude', 'first of " + id +
      "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', " + ended + ", " + std::to_string(messages) +
      ", 2" + extra_vals + "); SELECT 1");
  }
  void Message(const std::string& session, int ordinal, const std::string& role, const std::string& content,
               const std::string& ts = "NULL", const std::string& extra_cols = "",
               const std::string& extra_vals = "") {
    // Same quoting rules as Session: content may not hold a single quote, while ts carries its
    // own. The insert does not set the session's message_count; that number is whatever the test
    // gave to Session, and the two may differ.
    Q("INSERT INTO messages (session_id, ordinal, role, content, timestamp" + extra_cols + ") VALUES ('" +
      session + "', " + std::to_string(ordinal) + ", '" + role + "', '" + content + "', " + ts + extra_vals +
      "); SELECT 1");
  }
  // Keeps the page's order, so an ElementsAre over the result checks the sorting as well as the
  // selection.
  std::vector<std::string> Ids(const db::SessionPage& page) {
    std::vector<std::string> out;
    for (const db::Session& s : page.sessions) out.push_back(s.id);
    return out;
  }

  std::unique_ptr<Store> store_;
  // Never cancelled by itself; the cancellation tests derive their own context from it, so that
  // ctx_ can still be used for the follow-up read.
  base::Context ctx_ = base::Context::Background();
};

// Needs no database, hence a plain TEST. The filter text is compared literally, which fixes the
// order of the conditions along with the numbering: a change that only reorders them fails here
// too.
TEST(PGArgsTest, NumbersPlaceholdersAndFilterTexts) {
  // `args` counts values, not placeholders. A text may repeat a placeholder, as the children case
  // does with $1 in both the outer condition and the subquery while passing one value.
  struct Case {
    const char* name;
    db::SessionFilter filter;
    std::string where;
    size_t args;
  };
  // These two conditions hold for any filter, even one that asks for children.
  const std::string base = "message_count > 0 AND deleted_at IS NULL";
  // Without include_children, subagents and forks are left out by this further condition.
  const std::string roots = base + " AND relationship_type NOT IN ('subagent', 'fork')";
  // A comma in a machine or agent value turns equality into an IN list. Items are neither trimmed
  // nor dropped: " a,,b" gives " a", "" and "b", hence three placeholders. With include_children
  // the filter's conditions go inside an OR, so that a row passes by itself or through a parent
  // that passes; with no conditions to hold, the OR disappears and just the base remains.
  const Case cases[] = {
      {"one machine", {.machine = "a"}, roots + " AND machine = $1", 1},
      {"two machines", {.machine = "a,b"}, roots + " AND machine IN ($1,$2)", 2},
      {"untrimmed items", {.agent = " a,,b"}, roots + " AND agent IN ($1,$2,$3)", 3},
      {"project first",
       {.project = "p", .machine = "a,b"},
       roots + " AND project = $1 AND machine IN ($2,$3)",
       3},
      {"calendar days",
       {.date_from = "2026-01-01", .date_to = "2026-01-31"},
       roots + " AND DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC') >= $1::date AND "
               "DATE(COALESCE(started_at, "
               "created_at) AT TIME ZONE 'UTC') <= $2::date",
       2},
      {"bounds",
       {.min_messages = 3, .max_messages = 9},
       roots + " AND message_count >= $1 AND message_count <= $2",
       2},
      {"one-shot without children",
       {.exclude_one_shot = true},
       roots + " AND (user_message_count > 1 OR is_automated = TRUE)",
       0},
      {"children, one-shot held",
       {.project = "p", .exclude_one_shot = true, .include_children = true},
       base + " AND (project = $1 AND (user_message_count > 1 OR is_automated = TRUE) OR parent_session_id "
              "IN (SELECT "
              "id FROM sessions WHERE message_count > 0 AND deleted_at IS NULL AND project = $1 AND "
              "(user_message_count > 1 OR is_automated = TRUE)))",
       1},
      {"children, both flags",
       {.exclude_one_shot = true, .exclude_automated = true, .include_children = true},
       base + " AND (is_automated = FALSE AND user_message_count > 1 OR parent_session_id IN (SELECT id FROM "
              "sessions "
              "WHERE message_count > 0 AND deleted_at IS NULL AND is_automated = FALSE AND "
              "user_message_count > 1))",
       0},
      {"children, no condition", {.include_children = true}, base, 0},
  };
  for (const Case& c : cases) {
    // A fresh builder per case, since numbering continues from whatever a PGArgs already holds and
    // the expected texts start at $1.
    PGArgs args;
    EXPECT_EQ(BuildPGSessionFilter(args, c.filter), c.where) << c.name;
    EXPECT_EQ(args.args().size(), c.args) << c.name;
  }
}

// A request that goes away stops its statement on the server.
TEST_F(StoreReadsTest, CancelledContextStopsTheStatement) {
  base::WithCancelResult cancel = base::WithCancel(ctx_);
  // The main thread blocks inside Query, so the cancel has to come from a second one. The 200 ms
  // give the statement time to reach the server first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  // Thirty seconds is far longer than the wait before the cancel. If the cancel had no effect, the
  // sleep would finish normally and the check for a failed result would catch it.
  auto rows = store_->DB().Query(cancel.ctx, "SELECT pg_sleep(30)");
  // Joined ahead of the assertions: a failing ASSERT returns at once, and destroying a std::thread
  // that is still joinable terminates the whole program.
  stopper.join();
  ASSERT_FALSE(rows.ok());
  // The error has to keep its kind, so a caller can tell a request that went away from a database
  // failure.
  EXPECT_TRUE(rows.status().Is(base::kErrCanceled)) << rows.status().message();
  // The connection is usable again.
  EXPECT_TRUE(store_->DB().Query(ctx_, "SELECT 1").ok());
}

TEST_F(StoreReadsTest, PagesCarryTheTotalAndEndCleanly) {
  // Five sessions ended one hour apart; s0 is the newest.
  for (int i = 0; i < 5; ++i) {
    // The end hour is 9 - i, from 09:00 for s0 down to 05:00 for s4. The literal "0" in front
    // works because the hour stays a single digit.
    Session("s" + std::to_string(i), 2, "'2026-01-01T0" + std::to_string(9 - i) + ":00:00Z'");
  }
  Session("empty", 0, "'2026-01-02T00:00:00Z'");  // no messages: never listed
  // Two of five rows, so a cursor must follow. The session without messages ended last of all and
  // would head the page if it were listed.
  auto p1 = store_->ListSessions(ctx_, {.limit = 2});
  ASSERT_TRUE(p1.ok()) << p1.status().message();
  EXPECT_THAT(Ids(*p1), ElementsAre("s0", "s1"));
  EXPECT_EQ(p1->total, 5);
  // The cursor names the last row handed out, not the next one: s1, whose end is 9 - 1 = 08:00.
  // The following page starts strictly after that pair of time and id.
  auto c = store_->DecodeCursor(p1->next_cursor);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ended_at, "2026-01-01T08:00:00Z");
  EXPECT_EQ(c->id, "s1");
  EXPECT_EQ(c->total, 5);

  // The total travels in the cursor: a row added now is not counted again.
  Session("s9", 2, "'2025-01-01T00:00:00Z'");
  // s9 ended in 2025 and so sorts behind s4. It will show up on the last page although the total
  // carried along remains 5.
  auto p2 = store_->ListSessions(ctx_, {.cursor = p1->next_cursor, .limit = 2});
  ASSERT_TRUE(p2.ok()) << p2.status().message();
  EXPECT_THAT(Ids(*p2), ElementsAre("s2", "s3"));
  EXPECT_EQ(p2->total, 5);
  // Two rows are left for a limit of three; a page that reaches the end returns an empty cursor.
  auto p3 = store_->ListSessions(ctx_, {.cursor = p2->next_cursor, .limit = 3});
  ASSERT_TRUE(p3.ok());
  EXPECT_THAT(Ids(*p3), ElementsAre("s4", "s9"));
  EXPECT_EQ(p3->next_cursor, "");

  // An unsigned cursor is accepted, and its total counted anew.
  const std::string unsigned_cursor = base::Base64UrlEncode(R"({"e":"2026-01-01T08:00:00Z","i":"s1","t":7})");
  // The payload claims a total of 7, but without a signature that number is ignored. The fresh
  // count is 6: s0 to s4 and s9, with the message-less session still left out. The position in the
  // cursor is used all the same.
  auto p4 = store_->ListSessions(ctx_, {.cursor = unsigned_cursor, .limit = 2});
  ASSERT_TRUE(p4.ok()) << p4.status().message();
  EXPECT_THAT(Ids(*p4), ElementsAre("s2", "s3"));
  EXPECT_EQ(p4->total, 6);
  // A signed cursor's total is believed.
  auto p5 = store_->ListSessions(
      ctx_, {.cursor = store_->EncodeCursor("2026-01-01T08:00:00Z", "s1", 7), .limit = 2});
  ASSERT_TRUE(p5.ok());
  // Seven does not match the six listable rows, which proves that the number came out of the
  // cursor and was not counted.
  EXPECT_EQ(p5->total, 7);
}

TEST_F(StoreReadsTest, PageSizes) {
  // generate_series includes both ends, so 1000 to 1500 makes 501 rows, one more than the largest
  // page tried below. They share a single creation time, which leaves the id to separate them.
  Q("INSERT INTO sessions (id, machine, project, agent, created_at, message_count) SELECT 'x' || g, 'm', "
    "'p', "
    "'a', '2026-01-01T00:00:00Z', 1 FROM generate_series(1000, 1500) g; SELECT 1");
  // A limit outside 1 to 500 is replaced by 200, not clamped to the nearest bound: 501 yields 200
  // rows, while 500 is honoured in full.
  const std::pair<int64_t, size_t> cases[] = {{0, 200}, {-1, 200}, {501, 200}, {500, 500}, {7, 7}};
  for (auto [limit, want] : cases) {
    auto page = store_->ListSessions(ctx_, {.limit = limit});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->sessions.size(), want) << limit;
    EXPECT_EQ(page->total, 501);
  }
}

TEST_F(StoreReadsTest, RowsWithoutAnyTimePageToTheEnd) {
  Session("dated", 1, "'2026-01-01T09:00:00Z'");
  // All three time columns are left out, so the sort expression falls through to '-infinity'. The
  // cursor must be able to carry that instant; otherwise paging would stop or restart at these
  // rows.
  Q("INSERT INTO sessions (id, machine, project, agent, message_count) VALUES ('old1', 'm', 'p', 'a', 1), "
    "('old2', 'm', 'p', 'a', 1); SELECT 1");
  std::vector<std::string> seen;
  std::string cursor;
  // Three rows at one per page need three passes. The bound of five keeps a cursor that fails to
  // advance from looping forever, and the repeated ids would then show in `seen`.
  for (int page = 0; page < 5; ++page) {
    auto p = store_->ListSessions(ctx_, {.cursor = cursor, .limit = 1});
    ASSERT_TRUE(p.ok()) << p.status().message();
    for (const auto& s : p->sessions) seen.push_back(s.id);
    cursor = p->next_cursor;
    // An empty cursor asks for the first page, so continuing with it would start the list over.
    if (cursor.empty()) break;
  }
  // The two undated rows tie on time, and the tie is broken by id in descending order: old2 before
  // old1.
  EXPECT_THAT(seen, ElementsAre("dated", "old2", "old1"));
}

TEST_F(StoreReadsTest, BadCursorsAreInvalid) {
  Session("s1", 1, "'2026-01-01T09:00:00Z'");
  const std::string good = store_->EncodeCursor("2026-01-01T09:00:00Z", "s1", 3);
  // A signed cursor is the encoded payload, a dot, then the signature; the text from the dot
  // onwards can be moved to another payload.
  const size_t dot = good.find('.');
  // Well-formed and decodable, but the signature belongs to the payload for s1 while this one says
  // s0.
  std::string tampered_payload =
      base::Base64UrlEncode(R"({"e":"2026-01-01T09:00:00Z","i":"s0","t":3})") + good.substr(dot);
  // Payload and signature agree with each other here; just the key differs from the store's.
  const std::string other_key = db::SignSessionCursor("another key", "2026-01-01T09:00:00Z", "s1", 3);
  struct Case {
    std::string cursor;
    std::string detail;
  };
  // The failures come from different stages: splitting at the dots (three parts are too many),
  // decoding the payload, decoding the signature, and comparing it. The detail text tells them
  // apart, while kind and opening words are shared.
  const Case cases[] = {
      {tampered_payload, "signature mismatch"},
      {other_key, "signature mismatch"},
      {good + ".x", "invalid format"},
      {"a.b.c", "invalid format"},
      {"!!!", "illegal base64"},
      {"e30.***", "invalid signature encoding"},
  };
  for (const Case& c : cases) {
    auto page = store_->ListSessions(ctx_, {.cursor = c.cursor});
    ASSERT_FALSE(page.ok()) << c.cursor;
    EXPECT_TRUE(page.status().Is(db::kErrInvalidCursor)) << page.status().message();
    EXPECT_TRUE(page.status().message().starts_with("invalid cursor")) << page.status().message();
    EXPECT_THAT(page.status().message(), HasSubstr(c.detail));
  }
  // The same key in another store makes the cursor good there too.
  auto other = Store::New(URL(), "tarnwick", true);
  ASSERT_TRUE(other.ok());
  (*other)->SetCursorSecret("shared");
  // Both stores must be given the secret before the cursor is made, since encoding signs with the
  // key held at that moment. DecodeCursor is called directly, so that the outcome rests on the
  // cursor and not on any rows.
  store_->SetCursorSecret("shared");
  EXPECT_TRUE((*other)->DecodeCursor(store_->EncodeCursor("2026-01-01T09:00:00Z", "s1", 3)).ok());
}

TEST_F(StoreReadsTest, TrashedSessionIsUnknownEverywhere) {
  // The row has messages, an end time and two user messages, so it would be listed if it were not
  // for deleted_at.
  Session("gone", 2, "'2026-01-01T09:00:00Z'", ", deleted_at", ", '2026-01-02T00:00:00Z'");
  Message("gone", 0, "user", "secret plan", "'2026-01-01T08:00:00Z'");
  Message("gone", 1, "assistant", "secret reply", "'2026-01-01T08:01:00Z'");
  // Tool calls and messages stay in their tables when a session is trashed. Each read therefore
  // has to check the session row itself, and this gives the tool-call read something it must hide.
  Q("INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal) VALUES ('gone', 'Bash', "
    "'Bash', 1); "
    "SELECT 1");

  EXPECT_EQ(store_->ListSessions(ctx_, {})->total, 0);
  EXPECT_FALSE(store_->GetSession(ctx_, "gone")->has_value());
  EXPECT_FALSE(store_->GetSessionFull(ctx_, "gone")->has_value());
  EXPECT_TRUE(store_->GetMessages(ctx_, "gone", 0, 10, true)->empty());
  EXPECT_TRUE(store_->GetAllMessages(ctx_, "gone")->empty());
  EXPECT_TRUE(store_->GetSessionToolCalls(ctx_, "gone")->empty());
  EXPECT_TRUE(store_->SearchSession(ctx_, "gone", "secret")->empty());
  EXPECT_TRUE(store_->Search(ctx_, {.query = "secret"})->results.empty());
  EXPECT_TRUE(store_->SearchContent(ctx_, {.pattern = "secret", .include_one_shot = true})->matches.empty());
  // The reports answer an unknown session in different ways: activity and timing return a value
  // with nothing in it, timing still echoing the id, whereas usage returns no value at all.
  auto activity = reports::Run(reports::kSessionActivity, *store_, ctx_, "gone");
  ASSERT_TRUE(activity.ok() && activity->has_value());
  EXPECT_EQ((*activity)->total_messages, 0);
  EXPECT_TRUE((*activity)->buckets.empty());
  auto timing = reports::Run(reports::kSessionTiming, *store_, ctx_, "gone");
  ASSERT_TRUE(timing.ok() && timing->has_value());
  EXPECT_EQ((*timing)->session_id, "gone");
  EXPECT_FALSE((*timing)->turns.has_value());
  EXPECT_FALSE(reports::Run(reports::kSessionUsage, *store_, ctx_, "gone")->has_value());
  // The catalogue reads take the same view: the single session in the database is in the trash, so
  // counts are zero and the lists are empty.
  EXPECT_EQ(store_->GetStats(ctx_, false, false)->session_count, 0);
  EXPECT_TRUE(store_->GetProjects(ctx_, false, false)->empty());
  EXPECT_TRUE(store_->GetAgents(ctx_, false, false)->empty());
  EXPECT_TRUE(store_->GetMachines(ctx_, false, false)->empty());
}

TEST_F(StoreReadsTest, ChildrenComeThroughTheirParent) {
  // A one-shot subagent of a parent with two user messages.
  Session("parent", 4, "'2026-01-01T09:00:00Z'");
  // With one user message and the subagent type, this row fails the one-shot condition by itself
  // and can pass only through its parent. It has no end or start, so it sorts by its creation at
  // 01:00, behind the parent's 09:00.
  Q("INSERT INTO sessions (id, machine, project, agent, created_at, message_count, user_message_count, "
    "parent_session_id, relationship_type) VALUES ('child', 'm1', 'p1', 'claude', '2026-01-01T01:00:00Z', 2, "
    "1, "
    "'parent', 'subagent'); SELECT 1");
  EXPECT_THAT(Ids(*store_->ListSessions(ctx_, {.exclude_one_shot = true})), ElementsAre("parent"));
  // The parent meets the filter with two user messages, and the child is then taken by its
  // parent_session_id without being held to the one-shot condition.
  EXPECT_THAT(Ids(*store_->ListSessions(ctx_, {.exclude_one_shot = true, .include_children = true})),
              ElementsAre("parent", "child"));
  auto kids = store_->GetChildSessions(ctx_, "parent");
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].relationship_type, "subagent");
  EXPECT_EQ((*kids)[0].parent_session_id, "parent");
}

TEST_F(StoreReadsTest, MessagePagesAndAttachments) {
  Session("s", 60, "'2026-01-01T09:00:00Z'");
  // Even ordinals are the user's and odd ones the assistant's, which makes ordinal 1 a fitting
  // owner for the tool calls below.
  for (int i = 0; i < 60; ++i) Message("s", i, i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  // Ordinal 1: three calls, the second with two events given out of order,
  // and one event pointing at a fourth call that does not exist.
  Q("INSERT INTO tool_calls (session_id, tool_name, category, call_index, tool_use_id, message_ordinal) "
    "VALUES "
    "('s', 'Read', 'Read', 0, 'a', 1), ('s', 'Bash', 'Bash', 1, 'b', 1), ('s', 'Task', 'Task', 2, 'c', 1), "
    "('s', 'Bash', 'Bash', 0, 'z', 99); "
    "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, source, status, "
    "content, "
    "event_index, timestamp) VALUES ('s', 1, 1, 'tool', 'ok', 'second', 1, NULL), "
    "('s', 1, 1, 'tool', 'ok', 'first', 0, '2026-01-01T08:00:00.5Z'), ('s', 1, 3, 'tool', 'ok', 'lost', 0, "
    "NULL); "
    "SELECT 1");
  // Descending reads start at the given ordinal and include it: ten rows from 50 down are 50 to
  // 41.
  auto desc = store_->GetMessages(ctx_, "s", 50, 10, false);
  ASSERT_TRUE(desc.ok()) << desc.status().message();
  ASSERT_EQ(desc->size(), 10u);
  EXPECT_EQ(desc->front().ordinal, 50);
  EXPECT_EQ(desc->back().ordinal, 41);
  // None of these limits is an error or gives an empty page. Each read returns the whole session,
  // here 60 rows.
  for (int64_t limit : {0, -1, 1001}) EXPECT_EQ(store_->GetMessages(ctx_, "s", 0, limit, true)->size(), 60u);

  auto page = store_->GetMessages(ctx_, "s", 0, 3, true);
  ASSERT_TRUE(page.ok());
  // A reference into `page`, which must stay alive and unchanged while m1 is in use. Index 1 is
  // ordinal 1, because the page ascends from 0.
  const db::Message& m1 = (*page)[1];
  ASSERT_EQ(m1.tool_calls.size(), 3u);
  EXPECT_EQ(m1.tool_calls[0].tool_name, "Read");
  // Events find their call by message ordinal and call_index and are then sorted by event_index,
  // so the one inserted second comes first.
  ASSERT_EQ(m1.tool_calls[1].result_events.size(), 2u);
  EXPECT_EQ(m1.tool_calls[1].result_events[0].content, "first");
  // Fractions of a second are kept without padding: half a second reads ".5", not ".500000".
  EXPECT_EQ(m1.tool_calls[1].result_events[0].timestamp, "2026-01-01T08:00:00.5Z");
  EXPECT_EQ(m1.tool_calls[1].result_events[1].content, "second");
  // The stray event has call_index 3, one past the last call here. It is dropped and must not end
  // up on the neighbouring call.
  EXPECT_TRUE(m1.tool_calls[2].result_events.empty());

  // The call on ordinal 99 has no message row: listed, without a time.
  auto calls = store_->GetSessionToolCalls(ctx_, "s");
  ASSERT_TRUE(calls.ok());
  // Three calls on ordinal 1 and one on ordinal 99. Joining strictly to the messages would lose
  // the last.
  ASSERT_EQ(calls->size(), 4u);
  EXPECT_EQ(calls->back().ordinal, 99);
  EXPECT_EQ(calls->back().timestamp, "");
}

TEST_F(StoreReadsTest, AttachmentsOfMoreThanOneSlice) {
  Session("big", 1200, "'2026-01-01T09:00:00Z'");
  // 1200 messages with one tool call apiece, on ordinals 0 to 1199, so that a call lost or
  // attached twice where two slices meet shows up in the counts.
  Q("INSERT INTO messages (session_id, ordinal, role, content) SELECT 'big', g, 'assistant', 'x' FROM "
    "generate_series(0, 1199) g; INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal) "
    "SELECT 'big', 'Bash', 'Bash', g FROM generate_series(0, 1199) g; SELECT 1");
  auto all = store_->GetAllMessages(ctx_, "big");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1200u);
  // Exactly one: zero would mean a skipped ordinal at a slice boundary, two an overlap.
  for (const db::Message& m : *all) ASSERT_EQ(m.tool_calls.size(), 1u) << m.ordinal;
}

TEST_F(StoreReadsTest, MessageSearch) {
  Session("a", 2, "'2026-01-03T00:00:00Z'");
  // No message of b contains the search text; it can be found by its display name alone.
  Session("b", 2, "'2026-01-02T00:00:00Z'", ", display_name", ", 'about 50% off'");
  Session("c", 2, "'2026-01-01T00:00:00Z'");
  Message("a", 0, "user", "we are 50% done");
  Message("a", 1, "assistant", "a_b and 50% again");
  Message("b", 0, "user", "nothing here");
  Message("c", 0, "user", "axb only");
  Message("c", 1, "user", "<command-name> 50% hidden");
  struct Case {
    std::string query;
    std::vector<std::string> sessions;
    std::vector<int64_t> ordinals;
  };
  // A session appears once however many messages match: a has two hits and reports ordinal 0. An
  // ordinal of -1 marks a match on the name. The underscore in a_b is literal, otherwise "axb" in
  // c would match as well. Surrounding quotes are removed, and a query with nothing left finds
  // nothing. The third "50%" in c is missing because its message opens with a system prefix.
  const Case cases[] = {
      {"50%", {"a", "b"}, {0, -1}},
      {"\"50%\"", {"a", "b"}, {0, -1}},
      {"a_b", {"a"}, {1}},
      {"\"", {}, {}},
      {"\"\"", {}, {}},
  };
  for (const Case& c : cases) {
    auto page = store_->Search(ctx_, {.query = c.query});
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> ids;
    std::vector<int64_t> ords;
    for (const auto& r : page->results) {
      ids.push_back(r.session_id);
      ords.push_back(r.ordinal);
      // The rank is a constant here and says nothing about how good a match is.
      EXPECT_EQ(r.rank, 1.0);
    }
    EXPECT_EQ(ids, c.sessions) << c.query;
    EXPECT_EQ(ords, c.ordinals) << c.query;
  }
  // Same order as in the first case: index 0 is a, found by message, and index 1 is b, found by
  // name. The snippet is cut from whatever matched, and a session without a display name shows its
  // first message as its name.
  auto named = store_->Search(ctx_, {.query = "50%"});
  EXPECT_EQ(named->results[1].snippet, "about 50% off");
  EXPECT_EQ(named->results[0].snippet, "we are 50% done");
  EXPECT_EQ(named->results[0].name, "first of a");
  EXPECT_EQ(named->results[0].session_ended_at, "2026-01-03T00:00:00Z");
}

TEST_F(StoreReadsTest, MessageSearchSnippetsAndPaging) {
  const std::string pre(150, 'x');
  const std::string post(300, 'y');
  for (int i = 0; i < 11; ++i) {
    // Ids s10 to s20 end at 10:00 to 20:00, so by recency s20 comes first and s10, the row with
    // the long lead-in, is left alone on the second page of ten.
    const std::string id = "s" + std::to_string(10 + i);
    Session(id, 1, "'2026-01-01T" + std::to_string(10 + i) + ":00:00Z'");
    Message(id, 0, "user", i == 0 ? pre + "Needle" + post : "needle " + post);
  }
  auto p1 = store_->Search(ctx_, {.query = "NEEDLE", .sort = "recency", .limit = 10});
  ASSERT_TRUE(p1.ok()) << p1.status().message();
  ASSERT_EQ(p1->results.size(), 10u);
  // The cursor of this search is an offset: ten rows read, the next page starts at 10. Zero means
  // that no page follows.
  EXPECT_EQ(p1->next_cursor, 10);
  EXPECT_EQ(p1->results[0].session_id, "s20");
  // The match opens the text, so there are no leading dots. "needle " takes 7 characters, and 193
  // more make 200.
  EXPECT_EQ(p1->results[0].snippet, "needle " + post.substr(0, 193) + "...");
  auto p2 = store_->Search(ctx_, {.query = "NEEDLE", .sort = "recency", .cursor = 10, .limit = 10});
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->results.size(), 1u);
  EXPECT_EQ(p2->next_cursor, 0);
  // Match at character 151: 50 before it, 200 in all, dots on both sides.
  EXPECT_EQ(p2->results[0].snippet, "..." + std::string(50, 'x') + "Needle" + post.substr(0, 144) + "...");
}

TEST_F(StoreReadsTest, SearchInsideOneSession) {
  Session("s", 3, "'2026-01-01T09:00:00Z'");
  Message("s", 0, "user", "<command-name>find me</command-name>");
  Message("s", 1, "assistant", "ran it");
  Message("s", 2, "assistant", "Find Me too");
  // Both calls hang on ordinal 1, whose own text does not match. That ordinal must be found
  // through the results and still be returned once.
  Q("INSERT INTO tool_calls (session_id, tool_name, category, call_index, message_ordinal, result_content) "
    "VALUES "
    "('s', 'Bash', 'Bash', 0, 1, 'output: find me'), ('s', 'Bash', 'Bash', 1, 1, 'find me twice'); SELECT 1");
  auto got = store_->SearchSession(ctx_, "s", "find me");
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Ordinal 0 is left out as a user message with a system prefix; ordinal 2 matches regardless of
  // letter case.
  EXPECT_THAT(*got, ElementsAre(1, 2));
  // An empty needle is contained in any text, so it has to be answered before the search, with
  // nothing.
  EXPECT_TRUE(store_->SearchSession(ctx_, "s", "")->empty());
}

TEST_F(StoreReadsTest, ContentSearchInputErrors) {
  struct Case {
    db::ContentSearchFilter filter;
    std::string error;
  };
  // One unknown source is enough to refuse the request, even beside a valid one, and mode names
  // are case-sensitive. A broken pattern is reported as the caller's mistake, like the other two.
  const Case cases[] = {
      {{.pattern = "x", .sources = {"messages", "files"}}, "search: unknown source \"files\""},
      {{.pattern = "x", .mode = "Regex"}, "search: invalid mode \"Regex\""},
      {{.pattern = "(", .mode = "regex"}, "search: invalid regex: missing )"},
  };
  for (const Case& c : cases) {
    auto page = store_->SearchContent(ctx_, c.filter);
    ASSERT_FALSE(page.ok());
    EXPECT_NE(page.status().As<db::SearchInputError>(), nullptr);
    // Compared by its beginning, which leaves room for the regex error to carry further text after
    // the reason.
    EXPECT_TRUE(page.status().message().starts_with(c.error)) << page.status().message();
  }
  // The empty pattern is dealt with first: mode and source are both invalid here, yet the answer
  // is an empty page and not an error.
  EXPECT_TRUE(
      store_->SearchContent(ctx_, {.pattern = "", .mode = "bad", .sources = {"files"}})->matches.empty());
}

// Adds a shared data set for the content search: four sessions with "token" in different letter
// cases and places, in messages, tool input, stored results and result events. Expected lists in
// the tests are counted from these rows, so a row added here can change several of them.
class ContentSearchTest : public StoreReadsTest {
 protected:
  void SetUp() override {
    StoreReadsTest::SetUp();
    // Repeated for the same reason as in the parent class: a failure there returns from its own
    // SetUp and would leave store_ unset here.
    if (HasFatalFailure() || IsSkipped()) return;
    // new: newest session; old: older; kid: subagent of new; solo: one-shot.
    Session("new", 3, "'2026-01-03T00:00:00Z'");
    Session("old", 2, "'2026-01-02T00:00:00Z'");
    // Both have a single user message, so the default search passes them over. They end later than
    // the other two, which puts solo and then kid at the front once they are let in.
    Q("INSERT INTO sessions (id, machine, project, agent, created_at, ended_at, message_count, "
      "user_message_count, "
      "parent_session_id, relationship_type) VALUES ('kid', 'm1', 'p1', 'claude', '2026-01-01T00:00:00Z', "
      "'2026-01-04T00:00:00Z', 1, 1, 'new', 'subagent'), ('solo', 'm1', 'p1', 'claude', "
      "'2026-01-01T00:00:00Z', "
      "'2026-01-05T00:00:00Z', 1, 1, NULL, ''); SELECT 1");
    Message("new", 0, "user", "Token here", "'2026-01-03T00:00:00Z'");
    Message("new", 1, "assistant", "token there", "'2026-01-03T00:00:01Z'");
    Message("new", 2, "user", "<command-message>token</command-message>");
    Message("old", 0, "user", "no match");
    Message("old", 1, "assistant", "TOKEN old");
    Message("kid", 0, "user", "token in child");
    Message("solo", 0, "user", "token alone");
    // tu2 has its result in two places, in result_content and as an event, both containing the
    // word. It must be reported once.
    Q("INSERT INTO tool_calls (session_id, tool_name, category, tool_use_id, input_json, result_content, "
      "message_ordinal, call_index) VALUES ('new', 'Bash', 'Bash', 'tu1', '{\"cmd\":\"token\"}', 'token "
      "result', 1, 0), "
      "('new', 'Read', 'Read', 'tu2', '{}', 'token stored as events', 1, 1); "
      "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, tool_use_id, "
      "source, "
      "status, content) VALUES ('new', 1, 1, 'tu2', 'tool', 'ok', 'event token'); SELECT 1");
  }
  std::vector<std::string> Where(const db::ContentSearchPage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.matches)
      out.push_back(m.session_id + ":" + std::to_string(m.ordinal) + ":" + m.location);
    return out;
  }
};

TEST_F(ContentSearchTest, BothModesFindTheSameRowsInOrder) {
  // Six matches, newest session first, then by ordinal, and within an ordinal message, input,
  // results. The two equal entries are the Bash result and the Read result held as events.
  const std::vector<std::string> want = {"new:0:message",     "new:1:message",     "new:1:tool_input",
                                         "new:1:tool_result", "new:1:tool_result", "old:1:message"};
  auto sub = store_->SearchContent(ctx_, {.pattern = "token"});
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  EXPECT_EQ(Where(*sub), want);
  EXPECT_EQ(sub->matches[4].tool_name, "");  // the result stored as events, found through them
  EXPECT_EQ(sub->matches[3].tool_name, "Bash");
  EXPECT_EQ(sub->matches[0].timestamp, "2026-01-03T00:00:00Z");
  EXPECT_EQ(sub->matches[0].snippet, "Token here");

  auto re = store_->SearchContent(ctx_, {.pattern = "(?i)token", .mode = "regex"});
  ASSERT_TRUE(re.ok()) << re.status().message();
  EXPECT_EQ(Where(*re), want);
  // Case counts in a regular expression, though the prefix narrows without it.
  auto exact = store_->SearchContent(ctx_, {.pattern = "token [a-z]+", .mode = "regex"});
  ASSERT_TRUE(exact.ok());
  EXPECT_THAT(Where(*exact), ElementsAre("new:1:message", "new:1:tool_result"));
  EXPECT_EQ(exact->matches[0].snippet, "token there");

  // Both flags are needed: one lets in the subagent, the other the one-shot session. Restricting
  // the sources removes the tool entries, and the order is by end date, 5 January down to 2
  // January.
  auto wider = store_->SearchContent(
      ctx_,
      {.pattern = "token", .sources = {"messages"}, .include_children = true, .include_one_shot = true});
  ASSERT_TRUE(wider.ok());
  EXPECT_THAT(Where(*wider), ElementsAre("solo:0:message", "kid:0:message", "new:0:message", "new:1:message",
                                         "old:1:message"));
}

TEST_F(ContentSearchTest, OffsetPagingInBothModes) {
  for (std::string mode : {"substring", "regex"}) {
    // Letter case counts in a regular expression unless it says otherwise.
    const std::string pattern = mode == "regex" ? "(?i)token" : "token";
    // Six matches at four per page. The cut falls between the two tool results of one message, so
    // the second page is right only if the order is the same on both requests.
    auto p1 = store_->SearchContent(ctx_, {.pattern = pattern, .mode = mode, .limit = 4});
    ASSERT_TRUE(p1.ok()) << p1.status().message();
    EXPECT_EQ(p1->matches.size(), 4u) << mode;
    EXPECT_EQ(p1->next_cursor, 4) << mode;
    auto p2 = store_->SearchContent(ctx_, {.pattern = pattern, .mode = mode, .limit = 4, .cursor = 4});
    ASSERT_TRUE(p2.ok());
    EXPECT_THAT(Where(*p2), ElementsAre("new:1:tool_result", "old:1:message")) << mode;
    EXPECT_EQ(p2->next_cursor, 0) << mode;
  }
}

// Offsets at the end of the int64 range: the page that ends at the range's
// last value is empty, a cursor whose page would end past it is the
// request's fault, and a negative cursor reads the first page.
TEST_F(ContentSearchTest, OffsetsAtTheEndOfTheInt64Range) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The reference for the negative cursor below, which has to give as many rows and the same next
  // cursor as this first page.
  auto first = store_->Search(ctx_, {.query = "token", .limit = 2});
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->results.size(), 2u);
  // A page is allowed when cursor + limit fits into an int64. kMax - 2 with limit 2 ends exactly
  // at kMax and is merely empty; kMax - 1 would end one past it. The message names the largest
  // cursor for the limit in effect, so limit 0 is reported as 50: kMax - 50 ends in 757.
  struct {
    int64_t cursor, limit;
    size_t rows;
    std::string error;
  } cases[] = {
      {kMax - 2, 2, 0, ""},
      {kMax - 50, 0, 0, ""},  // limit 0 pages by 50
      {kMax - 1, 2, 0, "cursor out of range: at most 9223372036854775805 with limit 2"},
      {kMax, 0, 0, "cursor out of range: at most 9223372036854775757 with limit 50"},
      {kMin, 2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor) + " limit " + std::to_string(c.limit));
    auto hits = store_->Search(ctx_, {.query = "token", .cursor = c.cursor, .limit = c.limit});
    // The message search and both modes of the content search are held to the same rule, including
    // the wording of the error.
    std::vector<base::Result<db::ContentSearchPage>> matches;
    for (std::string mode : {"substring", "regex"}) {
      matches.push_back(store_->SearchContent(
          ctx_, {.pattern = "token", .mode = mode, .limit = c.limit, .cursor = c.cursor}));
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(hits.ok());
      EXPECT_EQ(hits.status().message(), c.error);
      EXPECT_NE(hits.status().As<db::SearchInputError>(), nullptr);
      for (const auto& m : matches) {
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.status().message(), c.error);
      }
      // A refused case has no page to look at, and the checks below would read a value that is not
      // there.
      continue;
    }
    ASSERT_TRUE(hits.ok()) << hits.status().message();
    EXPECT_EQ(hits->results.size(), c.rows);
    // An empty page must not offer a next cursor, since adding the limit again would leave the
    // int64 range.
    EXPECT_EQ(hits->next_cursor, c.rows == 0 ? 0 : first->next_cursor);
    for (const auto& m : matches) {
      ASSERT_TRUE(m.ok()) << m.status().message();
      EXPECT_EQ(m->matches.size(), c.rows);
    }
  }
}

TEST_F(ContentSearchTest, RegexWithoutPrefixStopsWhenCancelled) {
  // Ordinals 101 to 5100, clear of the session's existing messages. The pattern used below starts
  // with a character class and so gives no fixed text by which the database could narrow the rows.
  Q("INSERT INTO messages (session_id, ordinal, role, content) SELECT 'old', 100 + g, 'assistant', 'filler ' "
    "|| g "
    "FROM generate_series(1, 5000) g; SELECT 1");
  base::WithCancelResult cancel = base::WithCancel(ctx_);
  // Cancelled before the call, so the result does not depend on timing.
  cancel.cancel();
  auto page = store_->SearchContent(cancel.ctx, {.pattern = "[xyz]{3}QQ", .mode = "regex"});
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.status().Is(base::kErrCanceled)) << page.status().message();
  // Not cancelled: every text is read and nothing matches.
  auto all = store_->SearchContent(ctx_, {.pattern = "[xyz]{3}QQ", .mode = "regex"});
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_TRUE(all->matches.empty());
}

TEST_F(StoreReadsTest, ActivityBuckets) {
  Session("s", 6, "'2026-01-01T10:05:00Z'");
  Message("s", 0, "user", "hello", "'2024-05-01T10:00:00.5Z'");
  Message("s", 1, "assistant", "hi", "'2024-05-01T10:00:30Z'");
  Message("s", 2, "assistant", "later", "'2024-05-01T10:04:59Z'");
  // This row and the next lie almost an hour after the others. If system messages counted, they
  // would stretch the span and with it the number of buckets.
  Message("s", 3, "user", "<command-name>x", "'2024-05-01T11:00:00Z'");
  Message("s", 4, "assistant", "sys", "'2024-05-01T11:00:00Z'", ", is_system", ", TRUE");
  Message("s", 5, "user", "undated");
  auto got = reports::Run(reports::kSessionActivity, *store_, ctx_, "s");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  const db::SessionActivityResponse& a = **got;
  // Span 10:00:00.5 to 10:04:59: 298 s, width 60; buckets 0..4.
  EXPECT_EQ(a.total_messages, 6);
  EXPECT_EQ(a.interval_seconds, 60);
  ASSERT_EQ(a.buckets.size(), 5u);
  // Buckets begin on the whole second, with the half second of the first message cut off. The
  // times come from the messages, not from the session's own dates in 2026.
  EXPECT_EQ(a.buckets[0].start_time, "2024-05-01T10:00:00Z");
  EXPECT_EQ(a.buckets[0].end_time, "2024-05-01T10:01:00Z");
  EXPECT_EQ(a.buckets[0].user_count, 1);
  EXPECT_EQ(a.buckets[0].assistant_count, 1);
  EXPECT_EQ(a.buckets[0].first_ordinal, 0);
  // Nothing was written from 10:02 to 10:03. The empty bucket is kept, so the series has no gaps,
  // and has no first ordinal.
  EXPECT_EQ(a.buckets[2].first_ordinal, std::nullopt);
  EXPECT_EQ(a.buckets[4].assistant_count, 1);
  // 10:04:59 is 299 seconds after the first bucket's start, and 299 / 60 rounds down to bucket 4.
  EXPECT_EQ(a.buckets[4].first_ordinal, 2);

  Session("undated", 1, "NULL");
  Message("undated", 0, "user", "no time");
  // With no dated message there is no span to divide: no buckets and a width of 0, while the
  // message itself is still counted.
  auto none = reports::Run(reports::kSessionActivity, *store_, ctx_, "undated");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->buckets.empty());
  EXPECT_EQ((*none)->interval_seconds, 0);
  EXPECT_EQ((*none)->total_messages, 1);
}

TEST_F(StoreReadsTest, TimingRows) {
  Session("s", 3, "'2026-01-01T10:00:10Z'");
  Message("s", 0, "user", "go", "'2026-01-01T10:00:00Z'");
  Message("s", 1, "assistant", "calling", "'2026-01-01T10:00:01Z'");
  Message("s", 2, "assistant", "done", "'2026-01-01T10:00:05Z'");
  // The Read call points at ordinal 7, which has no message and so no starting time, yet it counts
  // as a call. The second event of the Bash call has no time: it adds to the result count but not
  // to the duration.
  Q("INSERT INTO tool_calls (session_id, tool_name, category, call_index, tool_use_id, message_ordinal) "
    "VALUES "
    "('s', 'Bash', 'Bash', 0, 'a', 1), ('s', 'Read', 'Read', 0, 'b', 7); "
    "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, source, status, "
    "content, "
    "event_index, timestamp) VALUES ('s', 1, 0, 'tool', 'ok', 'r', 0, '2026-01-01T10:00:03Z'), "
    "('s', 1, 0, 'tool', 'ok', 'r', 1, NULL); SELECT 1");
  auto got = reports::Run(reports::kSessionTiming, *store_, ctx_, "s");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  EXPECT_EQ((*got)->session_id, "s");
  EXPECT_EQ((*got)->message_count, 3);
  EXPECT_EQ((*got)->tool_call_count, 2);
  // The Bash call: from its message (10:00:01) to its latest dated event
  // (10:00:03), with two results.
  ASSERT_TRUE((*got)->slowest_call.has_value());
  EXPECT_EQ((*got)->slowest_call->tool_name, "Bash");
  EXPECT_EQ((*got)->slowest_call->duration_ms, 2000);
  EXPECT_EQ((*got)->slowest_call->result_count, 2);
  EXPECT_EQ((*got)->slowest_call->timing_source, "result_event");
  // An unknown id is not an error: the report comes back with the id and no turns.
  auto unknown = reports::Run(reports::kSessionTiming, *store_, ctx_, "nope");
  ASSERT_TRUE(unknown.ok() && unknown->has_value());
  EXPECT_EQ((*unknown)->session_id, "nope");
  EXPECT_FALSE((*unknown)->turns.has_value());
}

TEST_F(StoreReadsTest, UsageFromTheFourCounters) {
  // The session's own output total is set to 77, deliberately unlike the 5 that the messages add
  // up to, to show that the two figures are reported separately.
  Session("s", 5, "'2026-01-01T10:00:10Z'", ", total_output_tokens, has_total_output_tokens", ", 77, TRUE");
  const std::string cols = ", model, token_usage";
  Message("s", 0, "assistant", "a", "NULL", cols, ", 'm2', '{\"input_tokens\":10,\"output_tokens\":5}'");
  Message("s", 1, "assistant", "b", "NULL", cols,
          ", 'm1', '{\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":4}'");
  Message("s", 2, "assistant", "c", "NULL", cols, ", 'm2', '{\"input_tokens\":1}'");
  Message("s", 3, "assistant", "d", "NULL", cols, ", '<synthetic>', '{\"input_tokens\":1000}'");
  Message("s", 4, "assistant", "e", "NULL", cols, ", 'm3', '{\"input_tokens\":0,\"output_tokens\":0}'");
  auto got = reports::Run(reports::kSessionUsage, *store_, ctx_, "s");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  const db::SessionUsage& u = **got;
  // 10 + 1 from the two m2 rows; the 1000 of the '<synthetic>' model is left out. A counter
  // missing from the JSON adds nothing, and the overall total is 11 + 5 + 3 + 4 = 23.
  EXPECT_EQ(u.input_tokens, 11);
  EXPECT_EQ(u.output_tokens, 5);
  EXPECT_EQ(u.cache_creation_input_tokens, 3);
  EXPECT_EQ(u.cache_read_input_tokens, 4);
  EXPECT_EQ(u.total_tokens, 23);
  EXPECT_EQ(u.total_output_tokens, 77);
  EXPECT_TRUE(u.has_token_data);
  EXPECT_EQ(u.cost_status, "unavailable");
  // Sorted by name, not by first use, and listed once. m3 is absent because its counters are all
  // zero.
  EXPECT_THAT(u.models, ElementsAre("m1", "m2"));

  // No messages at all: the session's flag alone makes has_token_data true, so a session can
  // report token data with every counter at 0.
  Session("quiet", 1, "NULL", ", has_total_output_tokens", ", TRUE");
  auto quiet = reports::Run(reports::kSessionUsage, *store_, ctx_, "quiet");
  ASSERT_TRUE(quiet.ok() && quiet->has_value());
  EXPECT_EQ((*quiet)->total_tokens, 0);
  EXPECT_TRUE((*quiet)->has_token_data);
  EXPECT_FALSE(reports::Run(reports::kSessionUsage, *store_, ctx_, "nope")->has_value());
}

// The copies of one model response count once, by the copy with the most
// output (a streamed reply's last line), as the local index counts them; a
// row without a message id counts on its own. A schema without the id
// columns (left by an earlier release) counts every row.
TEST_F(StoreReadsTest, UsageCountsEachResponseOnce) {
  Session("s", 5, "NULL");
  const std::string cols = ", model, token_usage, claude_message_id, claude_request_id";
  // Three copies share message and request id, with outputs of 2, 9 and 4. The largest sits in the
  // middle, so taking the first or the last copy would give a wrong sum.
  Message("s", 1, "assistant", "a", "NULL", cols,
          ", 'm', '{\"input_tokens\":10,\"output_tokens\":2}', 'A', 'r1'");
  Message("s", 2, "assistant", "b", "NULL", cols,
          ", 'm', '{\"input_tokens\":10,\"output_tokens\":9}', 'A', 'r1'");
  Message("s", 3, "assistant", "c", "NULL", cols,
          ", 'm', '{\"input_tokens\":10,\"output_tokens\":4}', 'A', 'r1'");
  // This row and the next are identical and have empty ids; treating the empty id as a key would
  // fold them into one.
  Message("s", 4, "assistant", "d", "NULL", cols,
          ", 'm', '{\"input_tokens\":1,\"output_tokens\":1}', '', ''");
  Message("s", 5, "assistant", "e", "NULL", cols,
          ", 'm', '{\"input_tokens\":1,\"output_tokens\":1}', '', ''");
  auto got = reports::Run(reports::kSessionUsage, *store_, ctx_, "s");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  // Input is 10 + 1 + 1 = 12 and output 9 + 1 + 1 = 11: one copy of the shared response plus the
  // two rows without an id.
  EXPECT_EQ((*got)->input_tokens, 12);
  EXPECT_EQ((*got)->output_tokens, 11);

  // The same store reads again once the columns are gone, so the query has to suit the schema as
  // it is now. Every row then counts: input 3 x 10 + 2 = 32, output 2 + 9 + 4 + 1 + 1 = 17.
  Q("ALTER TABLE messages DROP COLUMN claude_message_id, DROP COLUMN claude_request_id; SELECT 1");
  got = reports::Run(reports::kSessionUsage, *store_, ctx_, "s");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.status().message();
  EXPECT_EQ((*got)->input_tokens, 32);
  EXPECT_EQ((*got)->output_tokens, 17);
}

TEST_F(StoreReadsTest, CatalogueLists) {
  Session("a", 2, "'2026-01-01T09:00:00Z'");
  // b has messages but an empty agent; c has an agent but no messages, and the oldest date of the
  // three.
  Q("INSERT INTO sessions (id, machine, project, agent, created_at, message_count) VALUES "
    "('b', 'm2', 'p2', '', '2026-01-01T00:00:00Z', 3), ('c', 'm3', 'p3', 'codex', '2025-12-01T00:00:00Z', "
    "0); "
    "SELECT 1");
  auto stats = store_->GetStats(ctx_, false, false);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  // a and b, with 2 + 3 messages. c is left out, which also keeps its December date from becoming
  // the earliest session.
  EXPECT_EQ(stats->session_count, 2);
  EXPECT_EQ(stats->message_count, 5);
  EXPECT_EQ(stats->project_count, 2);
  EXPECT_EQ(stats->machine_count, 2);
  EXPECT_EQ(stats->earliest_session, "2026-01-01T00:00:00Z");
  auto agents = store_->GetAgents(ctx_, false, false);
  ASSERT_TRUE(agents.ok());
  ASSERT_EQ(agents->size(), 1u);  // the empty agent is never listed
  EXPECT_EQ((*agents)[0].name, "claude");
  // Taken from the end of the session, 09:00, and not from its start at midnight.
  EXPECT_EQ((*agents)[0].last_seen, "2026-01-01T09:00:00Z");
  auto machines = store_->GetMachines(ctx_, false, false);
  EXPECT_THAT(*machines, ElementsAre("m1", "m2", "m3"));  // m3 has no messages but is listed
  auto projects = store_->GetProjects(ctx_, false, false);
  // p3 is missing, because its one session has no messages; machines are listed without that
  // condition.
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[1].name, "p2");
}

}  // namespace
}  // namespace tarnwick::postgres
