/*
 * Runs the six tools through Toolset::Call against a real database in a temporary directory and
 * checks the JSON records and error texts that come back. A fixture opens the database and builds
 * the Toolset with a clock that reads a member, so a test can move "now" between calls. Tests
 * store sessions and messages through Add and then go through Call, which expects a record, or
 * CallError, which expects a tool error. A derived fixture adds long conversations for the paging
 * tests. Many tests are tables of arguments and expected results, with SCOPED_TRACE naming the
 * failing row.
 */
#include "internal/mcp/tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/search.h"
#include "internal/testutil/forwarding_store.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/typed_queries.h"
#include "internal/timeutil/time.h"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

// 2026-03-01T12:00:00Z: the tests' "now".
const timeutil::Time kNow = timeutil::ParseRFC3339("2026-03-01T12:00:00Z");

// `n` counts units, not bytes: Repeat("é", 250) has 250 characters and 500 bytes, which lets the
// tests tell a character cut from a byte cut.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty database.
// Members are destroyed in reverse order: the Toolset goes before the store it points to, and the
// database before its directory.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(dir_.File("sessions.db"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // db_.
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    // The lambda captures the fixture and reads now_ at each call, so assigning now_ later changes
    // the tools' time without building a new Toolset.
    tools_ = std::make_unique<Toolset>(db_.get(), [this] { return now_; });
  }

  // A session the default filters let through: two user messages keep it from being a one-shot.
  // The counts are fixed, so a test that stores other messages and cares about the counts must set
  // them itself.
  db::Session MakeSession(const std::string& id, std::optional<std::string> ended_at) {
    db::Session s;
    s.id = id;
    s.project = "proj";
    s.machine = "laptop";
    s.agent = "claude";
    s.first_message = "first words of " + id;
    s.started_at = "2026-02-01T10:00:00Z";
    s.ended_at = std::move(ended_at);
    s.message_count = 4;
    s.user_message_count = 2;
    s.file_path = "/src/" + id + ".jsonl";
    return s;
  }

  db::Message MakeMessage(const std::string& session_id, int64_t ordinal, std::string role,
                          std::string content) {
    db::Message m;
    m.session_id = session_id;
    m.ordinal = ordinal;
    m.role = std::move(role);
    m.content = std::move(content);
    // Taken from m.content after the move, since the parameter no longer reliably holds the text.
    // The length is in bytes, which LongMessagesAreCutAndFlagged relies on.
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = "2026-02-01T10:00:00Z";
    return m;
  }

  // The session is stored before its messages. A failed ASSERT here leaves only this helper; the
  // calling test carries on and shows the failure in its own checks.
  void Add(const db::Session& s, const std::vector<db::Message>& messages) {
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    ASSERT_TRUE(db_->ReplaceSessionMessages(s.id, messages).ok());
  }

  // A session of two user/assistant turns whose first message holds `word`.
  void AddSearchable(const std::string& id, std::optional<std::string> ended_at, const std::string& word) {
    // The word sits in the message with ordinal 0 and nowhere else, so a hit has to report ordinal
    // 0.
    Add(MakeSession(id, std::move(ended_at)),
        {MakeMessage(id, 0, "user", "please look at " + word), MakeMessage(id, 1, "assistant", "done"),
         MakeMessage(id, 2, "user", "thanks"), MakeMessage(id, 3, "assistant", "welcome")});
  }

  // For calls that must succeed. The function returns a value, so it can only use EXPECT, and a
  // failing call still hands back whatever was parsed. Parsing runs with exceptions off, so bad
  // text gives a discarded value that the second check reports.
  json Call(std::string_view name, const json& args) {
    ToolResult r = tools_->Call(base::Context::Background(), name, args);
    EXPECT_FALSE(r.is_error) << r.text;
    json out = json::parse(r.text, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.text;
    return out;
  }

  // The counterpart of Call for calls that must fail; it returns the plain error text, which is
  // not JSON.
  std::string CallError(std::string_view name, const json& args) {
    ToolResult r = tools_->Call(base::Context::Background(), name, args);
    EXPECT_TRUE(r.is_error) << r.text;
    return r.text;
  }

  testutil::TempDir dir_{"mcp-tools"};
  std::unique_ptr<db::DB> db_;
  // The tools' current time. It starts at noon on the fixed test day, and tests may assign it
  // before a call.
  timeutil::Time now_ = kNow;
  std::unique_ptr<Toolset> tools_;
};

// Stores 35 sessions, more than the largest limit of 30, so each expected count comes from the
// limit and not from a shortage of hits.
TEST_F(ToolsTest, SearchSessionsLimitOutsideRangeFallsBackToTen) {
  for (int i = 0; i < 35; ++i)
    AddSearchable("s" + std::to_string(100 + i), "2026-02-01T11:00:00Z", "zephyrword");
  // A null limit stands for leaving the argument out. 31 and -5 give the default 10, not the
  // nearest bound.
  struct {
    json limit;
    size_t want;
  } cases[] = {{0, 10}, {31, 10}, {-5, 10}, {30, 30}, {1, 1}, {json(), 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    // The double braces make an object: nlohmann reads a list of pairs that each start with a
    // string as keys and values.
    json args = {{"query", "zephyrword"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    json out = Call("search_sessions", args);
    EXPECT_EQ(out["results"].size(), c.want);
  }
}

// With now at 12:00 and a window of ten minutes, 11:51 is inside, 11:49 is outside, and 12:30
// gives a negative age, which is below the window too.
TEST_F(ToolsTest, SearchSessionsHidesRecentlyActiveSessions) {
  AddSearchable("nine", "2026-03-01T11:51:00Z", "quokka");    // 9 minutes before now
  AddSearchable("eleven", "2026-03-01T11:49:00Z", "quokka");  // 11 minutes before
  AddSearchable("future", "2026-03-01T12:30:00Z", "quokka");  // a clock ahead of ours: active

  json out = Call("search_sessions", {{"query", "quokka"}});
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  EXPECT_EQ(out["results"][0]["session_id"], "eleven");
  EXPECT_EQ(out["excluded_active"], 2);

  // With include_active no row is tested, so the count stays 0 and its key is left out.
  out = Call("search_sessions", {{"query", "quokka"}, {"include_active", true}});
  EXPECT_EQ(out["results"].size(), 3u);
  EXPECT_FALSE(out.contains("excluded_active"));
  // A reference into `out`; it holds only until `out` is assigned again.
  const json& hit = out["results"][0];
  for (const char* key : {"session_id", "project", "agent", "name", "ended_at", "snippet", "match_ordinal"}) {
    EXPECT_TRUE(hit.contains(key)) << key;
  }
  EXPECT_EQ(hit["match_ordinal"], 0);
}

// Neither session has an end time. One has a start, the other nothing but the creation time
// stamped by the database. That stamp comes from the real clock, so the test moves now_ around it.
TEST_F(ToolsTest, SearchWithoutEndTimeUsesStartThenCreationTime) {
  db::Session started = MakeSession("started", std::nullopt);
  started.started_at = "2026-03-01T11:55:00Z";
  Add(started,
      {MakeMessage("started", 0, "user", "wombat here"), MakeMessage("started", 1, "assistant", "ok")});
  db::Session created = MakeSession("created", std::nullopt);
  created.started_at = std::nullopt;
  Add(created,
      {MakeMessage("created", 0, "user", "wombat there"), MakeMessage("created", 1, "assistant", "ok")});

  // The index stamps creation with the real time: measured from the real
  // now "created" is active, eleven minutes later it is not.
  now_ = timeutil::Time::Now();
  json out = Call("search_sessions", {{"query", "wombat"}});
  EXPECT_EQ(out["excluded_active"], 1) << out.dump();
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_EQ(out["results"][0]["session_id"], "started");  // long before the real now

  // Eleven minutes is just past the ten-minute window, so the session created moments ago stops
  // counting as active.
  now_ = timeutil::Time::Now().Add(int64_t{11} * 60 * 1000000000);
  out = Call("search_sessions", {{"query", "wombat"}});
  EXPECT_FALSE(out.contains("excluded_active")) << out.dump();
  ASSERT_EQ(out["results"].size(), 2u);
  // For "started" the store already gives the start time as the end text, so only "created" goes
  // through the session lookup. The time found there decides activity and is not written into the
  // row.
  for (const json& hit : out["results"]) {
    // The result's own end text is passed on as stored, also when empty.
    EXPECT_EQ(hit["ended_at"], hit["session_id"] == "created" ? "" : "2026-03-01T11:55:00Z") << hit.dump();
  }

  // Five minutes after "started" began, and before "created" was made: both active.
  now_ = timeutil::ParseRFC3339("2026-03-01T12:00:00Z");
  out = Call("search_sessions", {{"query", "wombat"}});
  EXPECT_EQ(out["excluded_active"], 2) << out.dump();
  // With each hit hidden, the list is still an empty array and not null.
  EXPECT_EQ(out["results"], json::array());
}

// Both sessions hold both words, but only one holds them side by side and in order. A search for
// the two words independently would return both.
TEST_F(ToolsTest, MultiWordQueryIsAPhrase) {
  AddSearchable("phrase", "2026-02-01T11:00:00Z", "blue harbour");
  Add(MakeSession("apart", "2026-02-01T11:00:00Z"),
      {MakeMessage("apart", 0, "user", "harbour lights are blue"),
       MakeMessage("apart", 1, "assistant", "ok")});
  json out = Call("search_sessions", {{"query", "blue harbour"}});
  ASSERT_EQ(out["results"].size(), 1u) << out.dump();
  EXPECT_EQ(out["results"][0]["session_id"], "phrase");
}

// The two search tools over sessions that hold what people type
// (testutil/typed_queries.h): file names, flags, quotes, operators alone, and
// Chinese, Japanese and Korean words inside longer runs.
TEST_F(ToolsTest, SearchToolsAnswerWhatPeopleType) {
  ASSERT_TRUE(testutil::AddQuerySessions(*db_).ok());
  // Looks for a hit on the first message of the given session. The key is a parameter because the
  // two tools name the ordinal differently: "match_ordinal" and "ordinal".
  auto has = [](const json& rows, std::string_view session, const char* ordinal_key) {
    for (const json& r : rows) {
      if (r["session_id"] == session && r[ordinal_key] == 0) return true;
    }
    return false;
  };
  auto check = [&](const testutil::TypedQuery& c) {
    SCOPED_TRACE(std::string(c.query));
    json found = Call("search_sessions", {{"query", c.query}});
    EXPECT_TRUE(has(found["results"], c.session, "match_ordinal")) << found.dump();
    // A notice would mean the store had something to say about the query; none is expected for
    // text that people plainly type.
    EXPECT_FALSE(found.contains("notice")) << found.dump();
    // The content search takes the text literally: it finds the queries
    // the message holds as typed.
    json matched = Call("search_content", {{"pattern", c.query}});
    EXPECT_EQ(has(matched["matches"], c.session, "ordinal"), c.text.find(c.query) != std::string_view::npos)
        << matched.dump();
  };
  for (const testutil::TypedQuery& c : testutil::kTypedQueries) check(c);
  for (const testutil::TypedQuery& c : testutil::kCJKQueries) check(c);
  // A query made of an operator alone gives the word search nothing to look for. It must still
  // succeed and carry a notice; value() with a default turns a missing key into an empty text,
  // which fails the check.
  for (std::string_view q : testutil::kLoneOperators) {
    SCOPED_TRACE(std::string(q));
    json found = Call("search_sessions", {{"query", q}});
    EXPECT_FALSE(found.value("notice", "").empty()) << found.dump();
    // Only success matters here, and Call checks that itself; the rows are ignored.
    Call("search_content", {{"pattern", q}});
  }
}

TEST_F(ToolsTest, NamesAreCutToTwoHundredCharacters) {
  db::Session s = MakeSession("long-name", "2026-02-01T11:00:00Z");
  // The display name takes precedence over the first message, so this is the text that gets cut:
  // 500 bytes down to 200 characters, which are 400 bytes.
  s.display_name = Repeat("é", 250);  // two bytes each: a byte cut would split one
  Add(s, {MakeMessage("long-name", 0, "user", "capybara"), MakeMessage("long-name", 1, "assistant", "ok"),
          MakeMessage("long-name", 2, "user", "again")});
  json listed = Call("list_sessions", json::object());
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["name"], Repeat("é", 200));
  // The search builds its rows separately from WriteSessionRow, so its name cut needs a check of
  // its own.
  json found = Call("search_sessions", {{"query", "capybara"}});
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["name"], Repeat("é", 200));
}

// One ordinary session and one one-shot session cover the default filter, the full row, the
// optional fields, and paging by cursor.
TEST_F(ToolsTest, ListSessionsRowsAndFilters) {
  db::Session two = MakeSession("two-turns", "2026-02-03T11:00:00Z");
  two.total_output_tokens = 321;
  two.has_total_output_tokens = true;
  two.termination_status = "clean";
  Add(two, {MakeMessage("two-turns", 0, "user", "a"), MakeMessage("two-turns", 1, "assistant", "b"),
            MakeMessage("two-turns", 2, "user", "c"), MakeMessage("two-turns", 3, "assistant", "d")});
  db::Session one = MakeSession("one-shot", "2026-02-02T11:00:00Z");
  // One user message is what makes this session a one-shot, which the default listing leaves out.
  one.user_message_count = 1;
  one.message_count = 2;
  // An empty project, to show later that the key is dropped and not written as "".
  one.project = "";
  Add(one, {MakeMessage("one-shot", 0, "user", "a"), MakeMessage("one-shot", 1, "assistant", "b")});

  json out = Call("list_sessions", json::object());
  // The total follows the filter as well: the hidden one-shot is not counted.
  EXPECT_EQ(out["total"], 1);
  ASSERT_EQ(out["sessions"].size(), 1u);
  json want = {{"session_id", "two-turns"},
               {"project", "proj"},
               {"machine", "laptop"},
               {"agent", "claude"},
               {"name", "first words of two-turns"},
               {"started_at", "2026-02-01T10:00:00Z"},
               {"ended_at", "2026-02-03T11:00:00Z"},
               {"message_count", 4},
               {"user_message_count", 2},
               {"output_tokens", 321},
               {"termination_status", "clean"}};
  // Compares the whole object, so a missing key, a changed value or an additional key in the row
  // fails the test.
  EXPECT_EQ(out["sessions"][0], want);
  EXPECT_FALSE(out.contains("next_cursor"));

  out = Call("list_sessions", {{"include_one_shot", true}, {"limit", 1}});
  // Two sessions match although the page holds one: the total does not depend on the limit.
  EXPECT_EQ(out["total"], 2);
  ASSERT_EQ(out["sessions"].size(), 1u);
  EXPECT_EQ(out["sessions"][0]["session_id"], "two-turns");  // newest first
  ASSERT_TRUE(out.contains("next_cursor"));
  // The cursor is copied into the arguments before `out` is overwritten. The other arguments are
  // repeated, so the second page continues the same listing.
  out = Call("list_sessions", {{"include_one_shot", true}, {"limit", 1}, {"cursor", out["next_cursor"]}});
  ASSERT_EQ(out["sessions"].size(), 1u);
  EXPECT_EQ(out["sessions"][0]["session_id"], "one-shot");
  EXPECT_FALSE(out["sessions"][0].contains("project"));  // empty: left out
  EXPECT_FALSE(out["sessions"][0].contains("output_tokens"));

  out = Call("list_sessions", {{"agent", "codex"}});
  EXPECT_EQ(out["sessions"], json::array());  // an empty list, not null
}

// Shares the database and helpers of ToolsTest and adds what the message paging tests need.
class MessagesTest : public ToolsTest {
 protected:
  // Ordinals 0..n-1 alternating user/assistant.
  void AddConversation(const std::string& id, int n) {
    // Even ordinals are user messages and odd ones assistant messages, so with the default roles
    // nothing is filtered and the pages have no gaps.
    std::vector<db::Message> messages;
    for (int i = 0; i < n; ++i) {
      messages.push_back(
          MakeMessage(id, i, i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)));
    }
    Add(MakeSession(id, "2026-02-01T11:00:00Z"), messages);
  }

  // The ordinals in the order returned, so that a test sees the direction as well as the
  // selection. `out` must hold "messages": reading a missing key of a const json object is not
  // allowed.
  static std::vector<int64_t> Ordinals(const json& out) {
    std::vector<int64_t> v;
    for (const json& m : out["messages"]) v.push_back(m["ordinal"].get<int64_t>());
    return v;
  }
};

TEST_F(MessagesTest, PagesAndNextFrom) {
  AddConversation("c", 100);
  // With the default limit of 20, a page from 38 ends at 38 + 20 - 1 = 57 and leads on to 58.
  // Newest first it runs from 99 to 80 and leads to 79; from 19 it ends at 0, and the next
  // ordinal, -1, is left out. "DESC" reads upward and finds just five rows, 95 to 99, so no next
  // page is named. A limit of 101 falls back to 20.
  struct {
    json args;
    std::vector<int64_t> first_last;  // first and last ordinal returned
    std::optional<int64_t> next_from;
  } cases[] = {
      {{{"session_id", "c"}, {"from", 38}}, {38, 57}, 58},
      {{{"session_id", "c"}}, {0, 19}, 20},
      {{{"session_id", "c"}, {"direction", "desc"}}, {99, 80}, 79},
      {{{"session_id", "c"}, {"direction", "desc"}, {"from", 19}}, {19, 0}, std::nullopt},
      // A desc page that stops at ordinal 1 still points at ordinal 0.
      {{{"session_id", "c"}, {"direction", "desc"}, {"from", 20}}, {20, 1}, 0},
      {{{"session_id", "c"}, {"direction", "DESC"}, {"from", 95}}, {95, 99}, std::nullopt},
      {{{"session_id", "c"}, {"from", json()}, {"limit", 101}}, {0, 19}, 20},
      {{{"session_id", "c"}, {"limit", 100}}, {0, 99}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json out = Call("get_messages", c.args);
    std::vector<int64_t> got = Ordinals(out);
    // Fatal, because front() and back() of an empty vector are undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), c.first_last[0]);
    EXPECT_EQ(got.back(), c.first_last[1]);
    // Tests whether a value is expected, not whether it is nonzero, so the row that expects 0 is
    // compared as well.
    if (c.next_from) {
      // The null default makes a missing key fail the comparison where a plain typed lookup would
      // throw.
      EXPECT_EQ(out.value("next_from", json()), *c.next_from);
    } else {
      EXPECT_FALSE(out.contains("next_from"));
    }
  }
}

// Guards the difference between 0 and absent: if 0 were taken for no start, the page would run
// from 29 down to 10. Here it holds one message, fewer than the limit, so there is no "next_from".
TEST_F(MessagesTest, FromZeroNewestFirstStartsAtTheFirstMessage) {
  AddConversation("c", 30);
  json out = Call("get_messages", {{"session_id", "c"}, {"from", 0}, {"direction", "desc"}});
  EXPECT_EQ(Ordinals(out), std::vector<int64_t>{0});
  EXPECT_FALSE(out.contains("next_from"));
}

TEST_F(MessagesTest, RolesAndSystemMessages) {
  std::vector<db::Message> messages = {
      MakeMessage("r", 0, "user", "question"),     MakeMessage("r", 1, "assistant", "answer"),
      MakeMessage("r", 2, "tool", "tool output"),  MakeMessage("r", 3, "user", "injected"),
      MakeMessage("r", 4, "system", "sys prompt"),
  };
  // A user message with the system flag: it shows that the flag decides and not the role.
  messages[3].is_system = true;
  messages[4].is_system = true;
  Add(MakeSession("r", "2026-02-01T11:00:00Z"), messages);
  // Kept and filtered rows add up to the five stored in each case. Without roles, 0 and 1 stay and
  // the tool message and the two flagged ones go. With "system" and "user", 3 and 4 match by role
  // but are flagged, so only 0 stays. "USER" matches none because case counts.
  struct {
    json roles;
    std::vector<int64_t> want;
    int64_t filtered;
  } cases[] = {
      {json(), {0, 1}, 3},
      {json::array({"tool"}), {2}, 4},
      {json::array({"system", "user"}), {0}, 4},  // flagged system messages never come back
      {json::array({"USER"}), {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles.dump());
    json args = {{"session_id", "r"}};
    // Null means the argument is left out, which brings in the default of user and assistant.
    if (!c.roles.is_null()) args["roles"] = c.roles;
    json out = Call("get_messages", args);
    EXPECT_EQ(Ordinals(out), c.want);
    EXPECT_EQ(out["filtered"], c.filtered);
  }
}

// The first message is 500 characters over the default cap of 2000, and the second is exactly at
// it, so it must come back whole and without flags.
TEST_F(MessagesTest, LongMessagesAreCutAndFlagged) {
  Add(MakeSession("t", "2026-02-01T11:00:00Z"),
      {MakeMessage("t", 0, "user", Repeat("ü", 2500)), MakeMessage("t", 1, "assistant", Repeat("x", 2000))});
  json out = Call("get_messages", {{"session_id", "t"}});
  ASSERT_EQ(out["messages"].size(), 2u);
  const json& cut = out["messages"][0];
  EXPECT_EQ(cut["content"], Repeat("ü", 2000));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["full_length"], 5000);  // the stored length (bytes)
  const json& whole = out["messages"][1];
  EXPECT_EQ(whole["content"], Repeat("x", 2000));
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_FALSE(whole.contains("full_length"));

  // 20000 is the largest cap allowed and returns the full 2500 characters; 20001, 0 and -1 are out
  // of range and fall back to 2000.
  struct {
    json cap;
    size_t want;
  } caps[] = {{10, 10}, {20000, 2500}, {20001, 2000}, {0, 2000}, {-1, 2000}};
  for (const auto& c : caps) {
    SCOPED_TRACE(c.cap.dump());
    out = Call("get_messages", {{"session_id", "t"}, {"max_chars_per_message", c.cap}});
    std::string content = out["messages"][0]["content"];
    EXPECT_EQ(content, Repeat("ü", c.want));
  }
}

// The ten newest of twelve messages are 11 down to 2. The changes below turn 11 into a tool
// message, make 10 too long and flag 9 as system, so the kept ones are 10, 8 and 7, shown as 7, 8,
// 10.
TEST_F(MessagesTest, OverviewTakesTheLastThreeConversationMessages) {
  std::vector<db::Message> messages;
  for (int i = 0; i < 12; ++i)
    messages.push_back(MakeMessage("o", i, i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i)));
  messages[11].role = "tool";
  messages[10].content = Repeat("ä", 600);
  messages[9].is_system = true;
  Add(MakeSession("o", "2026-02-01T11:00:00Z"), messages);
  json out = Call("get_session_overview", {{"session_id", "o"}});
  EXPECT_EQ(out["session"]["session_id"], "o");
  EXPECT_EQ(out["is_automated"], false);
  EXPECT_EQ(out["first_message"], "first words of o");
  // The exact comparison also shows that "truncated" appears on the cut message only.
  json want = json::array({
      {{"ordinal", 7}, {"role", "assistant"}, {"content", "m7"}},
      {{"ordinal", 8}, {"role", "user"}, {"content", "m8"}},
      {{"ordinal", 10}, {"role", "user"}, {"content", Repeat("ä", 500)}, {"truncated", true}},
  });
  EXPECT_EQ(out["last_messages"], want);
}

TEST_F(MessagesTest, OverviewWithoutConversationAndOfUnknownSession) {
  std::vector<db::Message> messages = {MakeMessage("q", 0, "user", "start")};
  // Ten tool messages fill the scan, ordinals 10 down to 1, so the user message at 0 is not
  // reached and the overview has no conversation to show.
  for (int i = 1; i <= 10; ++i) messages.push_back(MakeMessage("q", i, "tool", "out"));
  Add(MakeSession("q", "2026-02-01T11:00:00Z"), messages);
  json out = Call("get_session_overview", {{"session_id", "q"}});
  EXPECT_TRUE(out.contains("last_messages"));
  EXPECT_TRUE(out["last_messages"].is_null());

  EXPECT_EQ(CallError("get_session_overview", {{"session_id", "nope"}}), "session not found: nope");
  // Reading an unknown session is the same error, not an empty page; a
  // page past the end of a known one stays empty.
  EXPECT_EQ(CallError("get_messages", {{"session_id", "nope"}}), "session not found: nope");
  // The store returns no rows here as it does for an unknown session; the second lookup finds the
  // session, and the page is empty without an error.
  json past = Call("get_messages", {{"session_id", "q"}, {"from", 500}});
  EXPECT_EQ(past["messages"], json::array());
}

// The messages of both sessions carry the same old timestamp, so only the session's end time, two
// minutes before now for "recent", can explain why its match is hidden.
TEST_F(ToolsTest, SearchContentHidesRecentSessionsByActivity) {
  Add(MakeSession("old", "2026-02-01T11:00:00Z"),
      {MakeMessage("old", 0, "user", "error E1234 seen"), MakeMessage("old", 1, "assistant", "fix"),
       MakeMessage("old", 2, "user", "more"), MakeMessage("old", 3, "assistant", "ok")});
  Add(MakeSession("recent", "2026-03-01T11:58:00Z"),
      {MakeMessage("recent", 0, "user", "error E1234 again"), MakeMessage("recent", 1, "assistant", "fix"),
       MakeMessage("recent", 2, "user", "more"), MakeMessage("recent", 3, "assistant", "ok")});
  json out = Call("search_content", {{"pattern", "E1234"}});
  ASSERT_EQ(out["matches"].size(), 1u) << out.dump();
  const json& m = out["matches"][0];
  EXPECT_EQ(m["session_id"], "old");
  EXPECT_EQ(m["location"], "message");
  EXPECT_EQ(m["role"], "user");
  EXPECT_EQ(m["ordinal"], 0);
  EXPECT_FALSE(m.contains("tool_name"));
  EXPECT_EQ(out["excluded_active"], 1);

  // The digits in the class match the 1234 literally stored in both sessions, and include_active
  // brings back the hidden one.
  out = Call("search_content", {{"pattern", "E12[0-9]+"}, {"mode", "regex"}, {"include_active", true}});
  EXPECT_EQ(out["matches"].size(), 2u) << out.dump();
}

// No session is stored, so a handler run by mistake would answer with an empty page or "session
// not found". The expected texts can only come from the check before it.
TEST_F(ToolsTest, ArgumentsAreCheckedBeforeTheHandler) {
  struct {
    const char* tool;
    json args;
    std::string want;
  } cases[] = {
      {"search_sessions", json::object(), "missing required property \"query\""},
      {"search_sessions", {{"query", "x"}, {"limit", "5"}}, "property \"limit\": want integer, got string"},
      {"search_sessions", {{"query", "x"}, {"limit", 2.5}}, "property \"limit\": want integer, got number"},
      {"search_sessions", {{"query", "x"}, {"page", 2}}, "unexpected property \"page\""},
      {"list_sessions", {{"cursor", 3}}, "property \"cursor\": want string, got number"},
      {"get_messages",
       {{"session_id", "s"}, {"roles", {"user", 1}}},
       "property \"roles[1]\": want string, got number"},
      {"get_messages",
       {{"session_id", "s"}, {"from", "0"}},
       "property \"from\": want integer or null, got string"},
      {"search_content",
       {{"pattern", "x"}, {"include_active", "yes"}},
       "property \"include_active\": want boolean, got string"},
      {"get_session_overview", json::array(), "want an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(CallError(c.tool, c.args),
              "invalid arguments for tool \"" + std::string(c.tool) + "\": " + c.want);
  }
  // Integral numbers written with a fraction are integers.
  Call("search_sessions", {{"query", "x"}, {"limit", 5.0}});
}

// Integer arguments at the edges of the int64 range and beyond: each call
// answers a page or a tool error that says why (a number past the range
// once reached the search clamped to its end, and the search's page sums
// overflowed). Three sessions hold "zephyr"; session "c" has 30 messages.
TEST_F(MessagesTest, IntegerArgumentsAtTheEdgesOfTheRange) {
  // Sizes the expected counts: three hits or matches for "zephyr", four sessions in the listing,
  // and thirty messages in "c" for pages of 20.
  for (const char* id : {"h1", "h2", "h3"}) AddSearchable(id, "2026-02-01T11:00:00Z", "zephyr");
  AddConversation("c", 30);
  const json kMax = INT64_MAX;             // 2^63 - 1
  // Exactly the largest cursor search_content takes with its default limit: 2^63 - 1 - 50. Adding
  // the page size just reaches the end of the range, so the call gives an empty page while kMax is
  // refused.
  const json kMaxLess51 = INT64_MAX - 50;  // 2^63 - 51
  const json kMin = INT64_MIN;             // -2^63
  // Fits an unsigned 64-bit integer but not a signed one, so the check must refuse it before it
  // could wrap to -1.
  const json kUintMax = UINT64_MAX;        // 2^64 - 1
  const json kHuge = 1e308;
  const std::string kOutside = " is outside the signed 64-bit integer range";
  // Adds the prefix that Toolset::Call puts before the reason. Errors expected without it, such as
  // the cursor bound, come from the store after the handler has run.
  auto invalid = [](const char* tool, const std::string& why) {
    return "invalid arguments for tool \"" + std::string(tool) + "\": " + why;
  };
  // An out-of-range limit that still fits int64 falls back to the default, and a negative cursor
  // gives the first page. For "from", an extreme value is a plain start: the maximum reads nothing
  // upward and a full page downward, and the minimum does the reverse.
  struct {
    const char* tool;
    json args;
    std::string error;  // "" for a page
    size_t rows = 0;    // hits, matches, sessions or messages of the page
  } cases[] = {
      // search_sessions pages by 10 unless told otherwise.
      {"search_sessions",
       {{"cursor", kMax}},
       "cursor out of range: at most 9223372036854775797 with limit 10"},
      {"search_sessions", {{"cursor", kMaxLess51}}, "", 0},
      {"search_sessions", {{"cursor", kMin}}, "", 3},
      {"search_sessions", {{"cursor", -1}}, "", 3},
      {"search_sessions", {{"cursor", 0}}, "", 3},
      {"search_sessions",
       {{"cursor", kUintMax}},
       invalid("search_sessions", "property \"cursor\": 18446744073709551615" + kOutside)},
      {"search_sessions",
       {{"cursor", kHuge}},
       invalid("search_sessions", "property \"cursor\": 1e+308" + kOutside)},
      {"search_sessions",
       {{"cursor", -kHuge.get<double>()}},
       invalid("search_sessions", "property \"cursor\": -1e+308" + kOutside)},
      {"search_sessions",
       {{"cursor", "5"}},
       invalid("search_sessions", "property \"cursor\": want integer, got string")},
      {"search_sessions", {{"limit", kMax}}, "", 3},
      {"search_sessions", {{"limit", kMin}}, "", 3},
      {"search_sessions", {{"limit", -1}}, "", 3},
      {"search_sessions", {{"limit", 0}}, "", 3},
      {"search_sessions",
       {{"limit", kHuge}},
       invalid("search_sessions", "property \"limit\": 1e+308" + kOutside)},
      // search_content pages by 50.
      {"search_content",
       {{"cursor", kMax}},
       "cursor out of range: at most 9223372036854775757 with limit 50"},
      {"search_content", {{"cursor", kMaxLess51}}, "", 0},
      {"search_content", {{"cursor", kMin}}, "", 3},
      {"search_content",
       {{"cursor", kUintMax}},
       invalid("search_content", "property \"cursor\": 18446744073709551615" + kOutside)},
      {"search_content",
       {{"cursor", kHuge}},
       invalid("search_content", "property \"cursor\": 1e+308" + kOutside)},
      {"search_content", {{"limit", kMax}}, "", 3},
      {"search_content",
       {{"limit", kUintMax}},
       invalid("search_content", "property \"limit\": 18446744073709551615" + kOutside)},
      // list_sessions: the limit falls back to 20; the cursor is a text.
      {"list_sessions", {{"limit", kMax}}, "", 4},
      {"list_sessions", {{"limit", kMin}}, "", 4},
      {"list_sessions",
       {{"limit", kHuge}},
       invalid("list_sessions", "property \"limit\": 1e+308" + kOutside)},
      {"list_sessions",
       {{"cursor", kMax}},
       invalid("list_sessions", "property \"cursor\": want string, got number")},
      // get_messages: any ordinal is a place to start from.
      {"get_messages", {{"session_id", "c"}, {"from", kMax}}, "", 0},
      {"get_messages", {{"session_id", "c"}, {"from", kMax}, {"direction", "desc"}}, "", 20},
      {"get_messages", {{"session_id", "c"}, {"from", kMin}}, "", 20},
      {"get_messages", {{"session_id", "c"}, {"from", kMin}, {"direction", "desc"}}, "", 0},
      {"get_messages", {{"session_id", "c"}, {"from", -1}}, "", 20},
      {"get_messages",
       {{"session_id", "c"}, {"from", kUintMax}},
       invalid("get_messages", "property \"from\": 18446744073709551615" + kOutside)},
      {"get_messages",
       {{"session_id", "c"}, {"from", kHuge}},
       invalid("get_messages", "property \"from\": 1e+308" + kOutside)},
      {"get_messages", {{"session_id", "c"}, {"limit", kMax}, {"max_chars_per_message", kMax}}, "", 20},
      {"get_messages", {{"session_id", "c"}, {"limit", kMin}, {"max_chars_per_message", kMin}}, "", 20},
      {"get_messages",
       {{"session_id", "c"}, {"max_chars_per_message", kHuge}},
       invalid("get_messages", "property \"max_chars_per_message\": 1e+308" + kOutside)},
  };
  for (const auto& c : cases) {
    // A copy, because the search tools require a text that the table leaves out to keep its rows
    // short.
    json args = c.args;
    if (std::string_view(c.tool) == "search_sessions") args["query"] = "zephyr";
    if (std::string_view(c.tool) == "search_content") args["pattern"] = "zephyr";
    SCOPED_TRACE(std::string(c.tool) + " " + args.dump());
    if (!c.error.empty()) {
      EXPECT_EQ(CallError(c.tool, args), c.error);
      continue;
    }
    json out = Call(c.tool, args);
    // Each tool names its row list differently; the last branch is get_messages.
    const char* list = std::string_view(c.tool) == "search_sessions"  ? "results"
                       : std::string_view(c.tool) == "search_content" ? "matches"
                       : std::string_view(c.tool) == "list_sessions"  ? "sessions"
                                                                      : "messages";
    EXPECT_EQ(out[list].size(), c.rows) << out.dump().substr(0, 300);
    // The searches and the listing return fewer rows than their page size here, so a cursor would
    // send the agent to an empty page.
    EXPECT_FALSE(out.contains("next_cursor")) << out.dump().substr(0, 300);
  }
}

// The search tools take texts up to a stated length, also when every byte
// needs escaping in the store's LIKE pattern, and refuse longer ones with
// that length rather than with the store's "pattern too complex".
TEST_F(ToolsTest, SearchTextsAreBoundedInLength) {
  // "needle " is 7 bytes: 2857 times makes 19999, and one "n" brings it to 20000, the longest text
  // accepted.
  const std::string longest_plain = Repeat("needle ", 20000 / 7) + Repeat("n", 20000 % 7);
  // Three bytes repeated 6666 times make 19998, and two "%" bring it to 20000. Escaping each byte
  // gives 40000, still below SQLite's bound for LIKE.
  const std::string longest_escaped = Repeat("%_\\", 20000 / 3) + Repeat("%", 20000 % 3);
  ASSERT_EQ(longest_plain.size(), 20000u);
  ASSERT_EQ(longest_escaped.size(), 20000u);
  // Each text lies inside a message of its own with other characters around it, so the ordinal
  // found tells which one matched.
  Add(MakeSession("long", "2026-02-01T11:00:00Z"),
      {MakeMessage("long", 0, "user", "a " + longest_plain + " b"),
       MakeMessage("long", 1, "assistant", "a " + longest_escaped + " b")});
  // The plain text has no regex operators, so both modes must find the same message. The other
  // text is searched in the default mode only, since its backslashes would mean something else in
  // a regex.
  for (const char* mode : {"substring", "regex"}) {
    SCOPED_TRACE(mode);
    json found =
        Call("search_content", {{"pattern", longest_plain}, {"mode", mode}, {"include_active", true}});
    ASSERT_EQ(found["matches"].size(), 1u) << found.dump().substr(0, 300);
    EXPECT_EQ(found["matches"][0]["ordinal"], 0);
  }
  json found = Call("search_content", {{"pattern", longest_escaped}, {"include_active", true}});
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump().substr(0, 300);
  EXPECT_EQ(found["matches"][0]["ordinal"], 1);
  // These two check only that the longest texts are accepted, not what they find.
  Call("search_sessions", {{"query", longest_plain}, {"include_active", true}});
  Call("search_sessions", {{"query", longest_escaped}, {"include_active", true}});

  // One byte over the bound shows where it lies; 60000 is above SQLite's own bound even before
  // escaping, and must give the same message.
  struct {
    const char* tool;
    const char* key;
    size_t size;
  } too_long[] = {{"search_content", "pattern", 20001},
                  {"search_content", "pattern", 60000},
                  {"search_sessions", "query", 20001},
                  {"search_sessions", "query", 60000}};
  for (const auto& c : too_long) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.size));
    EXPECT_EQ(CallError(c.tool, {{c.key, std::string(c.size, '%')}}),
              std::string(c.key) + " too long: " + std::to_string(c.size) + " bytes, at most 20000");
  }
}

TEST_F(ToolsTest, StoreErrorsBecomeToolErrors) {
  // A query the store could not run.
  testutil::FailingSearchStore failing(db_.get(),
                                       db::NewSearchInputError("invalid search query: unterminated string"));
  // A second Toolset over a store whose search fails with a set error. It is declared after that
  // store, so it is destroyed first.
  Toolset tools(&failing, [this] { return now_; });
  ToolResult r = tools.Call(base::Context::Background(), "search_sessions", {{"query", "x"}});
  EXPECT_TRUE(r.is_error);
  // The store's message reaches the agent word for word, with no tool name or prefix added.
  EXPECT_EQ(r.text, "invalid search query: unterminated string");
  // Here the error comes from the real store, which cannot compile "(" as a regex. Only the start
  // is compared, because the rest depends on the regex library's wording.
  std::string why = CallError("search_content", {{"pattern", "("}, {"mode", "regex"}});
  EXPECT_TRUE(why.starts_with("search: invalid regex: ")) << why;
}

// Nothing is stored and the range lies far ahead, so the report has no day to list. The list must
// still be an array and the totals must be present as 0; a missing total would read as null and
// fail.
TEST_F(ToolsTest, UsageSummaryOfAnEmptyRangeIsZero) {
  json usage = Call("get_usage_summary", {{"from", "2099-01-01"}, {"to", "2099-01-31"}});
  EXPECT_EQ(usage["daily"], json::array()) << usage.dump();
  EXPECT_EQ(usage["totals"]["inputTokens"], 0);
  EXPECT_EQ(usage["totals"]["outputTokens"], 0);
  EXPECT_EQ(usage["totals"]["totalCost"], 0);
}

// Needs no database, so it runs without the fixture. One nanosecond inside ten minutes is active
// and exactly ten is not. Offsets are applied: 13:51+02:00 is 11:51 UTC, nine minutes before now,
// and 13:49+02:00 is eleven. A space in place of the "T" makes a text unreadable, hence not
// active.
TEST(IsActiveSinceTest, Table) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"2026-03-01T11:50:00.000000001Z", true},
      {"2026-03-01T11:50:00Z", false},  // exactly ten minutes
      {"2026-03-01T13:51:00+02:00", true},
      {"2026-03-01T13:49:00+02:00", false},
      {"2026-03-01T12:05:00Z", true},
      {"", false},
      {"yesterday", false},
      {"2026-03-01 11:55:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsActiveSince(c.text, kNow), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::mcp
