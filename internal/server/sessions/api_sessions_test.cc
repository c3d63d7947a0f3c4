/*
 * Drives the session, message, tool-call, search and catalogue routes through the fixture's Get
 * and checks status, JSON fields and, in places, the exact body. Each test first fills the index,
 * with AddSession for small sessions of known size or with FillFromCorpus for parsed ones, and
 * some then change records directly through `db_`. The expected counts and ordinals follow from
 * the sizes given to AddSession, so changing a size means recomputing them. Tables of cases carry
 * a SCOPED_TRACE so that a failure names its query.
 */
#include <string>

#include "internal/server/api_test_fixture.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// One-shot sessions are asked for as well, since the default list would leave them out.
TEST_F(ApiTest, ListAnswersCorpusSessionsNewestFirst) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  Reply r = Get("/api/v1/sessions?include_one_shot=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  json j = r.json();
  ASSERT_TRUE(j["sessions"].is_array());
  // Holds only while the whole corpus fits on one default page of 200; the missing next_cursor
  // checks the same thing.
  EXPECT_EQ(j["total"], j["sessions"].size());
  EXPECT_FALSE(j.contains("next_cursor"));
  for (const auto& s : j["sessions"]) {
    EXPECT_EQ(s["project"], "JSSoundRecorder");
    EXPECT_EQ(s["machine"], "laptop");
    std::string rel = s.value("relationship_type", "");
    EXPECT_TRUE(rel != "subagent" && rel != "fork") << "children are listed only on request";
  }
  // Neighbours are compared as text, and equal end times are allowed.
  for (size_t i = 1; i < j["sessions"].size(); ++i) {
    EXPECT_GE(j["sessions"][i - 1]["ended_at"].get<std::string>(), j["sessions"][i]["ended_at"].get<std::string>());
  }
}

// Three sessions at two a page give pages of 2 and 1. `total` stays 3 on both, as it counts the
// matches and not the page.
TEST_F(ApiTest, ListPagesWithCursorAndBoundsTheLimit) {
  for (int i = 0; i < 3; ++i) AddSession("s" + std::to_string(i), 4);
  Reply first = Get("/api/v1/sessions?limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  json j = first.json();
  ASSERT_EQ(j["sessions"].size(), 2u);
  EXPECT_EQ(j["total"], 3);
  ASSERT_TRUE(j.contains("next_cursor"));
  // The cursor is passed back as it came, escaped because it travels in a query string.
  Reply second = Get("/api/v1/sessions?limit=2&cursor=" + QueryEscape(j["next_cursor"].get<std::string>()));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["sessions"].size(), 1u);
  EXPECT_EQ(second.json()["total"], 3);

  // Each of these is accepted and adjusted to 200 or 500, so all three sessions fit. A refusal
  // would leave no list of 3 to count.
  for (const char* limit : {"0", "-5", "501"}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Get(std::string("/api/v1/sessions?limit=") + limit).json()["sessions"].size(), 3u);
  }
}

// Each bad parameter has its own message. The row with both limit and min_messages wrong fixes the
// order of the checks: the limit is read first, so its message is the one sent.
TEST_F(ApiTest, ListRefusesBadParametersInOrder) {
  struct {
    const char* query;
    int status;
    const char* error;
  } cases[] = {
      {"limit=ten", 400, "invalid limit parameter"},
      {"limit=ten&min_messages=x", 400, "invalid limit parameter"},
      {"min_messages=x", 400, "invalid min_messages parameter"},
      {"max_messages=1.5", 400, "invalid max_messages parameter"},
      {"min_user_messages=z", 400, "invalid min_user_messages parameter"},
      {"date=2026-2-1", 400, "invalid date format: use YYYY-MM-DD"},
      {"date_from=2026-02-30", 400, "invalid date format: use YYYY-MM-DD"},
      {"date_to=20260201", 400, "invalid date format: use YYYY-MM-DD"},
      {"date_from=2026-03-01&date_to=2026-02-28", 400, "date_from must not be after date_to"},
      {"active_since=2026-01-05", 400, "invalid active_since: use RFC3339 timestamp"},
      {"cursor=bogus", 400, "invalid cursor"},
      {"date_from=2026-02-28&date_to=2026-02-28", 200, nullptr},
      // Dates beyond the years an instant can hold are still dates.
      {"date_from=2300-01-01&date_to=2300-12-31", 200, nullptr},
      {"date_to=2300-02-29", 400, "invalid date format: use YYYY-MM-DD"},
      {"active_since=2026-01-05T10:00:00.123Z", 200, nullptr},
      {"active_since=2026-01-05T10:00:00%2B02:00", 200, nullptr},
  };
  // One session is enough: the rows expecting 200 check only that the parameters are accepted, not
  // what is listed.
  AddSession("a", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(std::string("/api/v1/sessions?") + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows that expect success carry no message and are checked by status alone.
    if (c.error != nullptr) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
}

TEST_F(ApiTest, ListFlagsAreOnOnlyForExactTrue) {
  AddSession("one", 1);  // one user message: a one-shot session
  AddSession("many", 6);
  // Only "many" is counted here. The next two requests show that "TRUE" and "1" leave the flag
  // off, as if it had not been sent.
  EXPECT_EQ(Get("/api/v1/sessions").json()["total"], 1);
  EXPECT_EQ(Get("/api/v1/sessions?include_one_shot=TRUE").json()["total"], 1);
  EXPECT_EQ(Get("/api/v1/sessions?include_one_shot=1").json()["total"], 1);
  EXPECT_EQ(Get("/api/v1/sessions?include_one_shot=true").json()["total"], 2);
}

// Follows a parent and its child through the detail and children routes, before and after the
// child goes to the trash.
TEST_F(ApiTest, DetailChildrenAndTrash) {
  AddSession("parent", 4);
  AddSession("kid", 2);
  // The stored record is read whole, changed and written back, so that only the link to the parent
  // differs.
  db::Session kid = *db_->GetSessionFull(base::Context::Background(), "kid").value();
  kid.parent_session_id = "parent";
  kid.relationship_type = "subagent";
  ASSERT_TRUE(db_->UpsertSession(kid).ok());

  Reply d = Get("/api/v1/sessions/parent");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json()["id"], "parent");
  EXPECT_EQ(d.json()["message_count"], 4);
  EXPECT_FALSE(d.json().contains("cwd")) << "no stored cwd and no readable source";

  EXPECT_EQ(Get("/api/v1/sessions/nope").status, 404);
  EXPECT_EQ(Get("/api/v1/sessions/nope").json()["error"], "session not found");

  ASSERT_TRUE(db_->SoftDeleteSession("kid").ok());
  // The detail route no longer finds the trashed child, but the parent still lists it, and its own
  // children route answers 200 because that check looks in the trash too.
  EXPECT_EQ(Get("/api/v1/sessions/kid").status, 404);
  json children = Get("/api/v1/sessions/parent/children").json();
  ASSERT_EQ(children.size(), 1u) << "trashed children are still listed";
  EXPECT_EQ(children[0]["id"], "kid");
  // An empty array here and a 404 below are what tell a session without children from one that
  // does not exist.
  EXPECT_EQ(Get("/api/v1/sessions/kid/children").body, "[]\n") << "a session without children";
  Reply none = Get("/api/v1/sessions/nope/children");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"session not found\"}\n");
}

// The opposite of the "parent" case above: corpus sessions come from real source files, so the
// detail can show a directory.
TEST_F(ApiTest, DetailTakesTheWorkingDirectoryFromTheSourceFile) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  Reply d = Get("/api/v1/sessions/" + ids[0]);
  ASSERT_EQ(d.status, 200) << d.body;
  json j = d.json();
  ASSERT_TRUE(j.contains("cwd")) << d.body;
  EXPECT_NE(j["cwd"].get<std::string>(), "");
  // One "cwd" key, and it comes last.
  EXPECT_EQ(d.body.find("\"cwd\""), d.body.rfind("\"cwd\""));
  // Finding the same first and last position proves the key appears once. This line checks only
  // that it follows created_at.
  EXPECT_GT(d.body.find("\"cwd\""), d.body.find("\"created_at\""));
}

// The `+` in a query stands for a space, so "message+3" looks for "message 3" and finds one
// ordinal, while "of f" is in all six messages.
TEST_F(ApiTest, FindInSession) {
  AddSession("f", 6);
  EXPECT_EQ(Get("/api/v1/sessions/f/search").body, "{\"ordinals\":[]}\n");
  EXPECT_EQ(Get("/api/v1/sessions/f/search?q=").body, "{\"ordinals\":[]}\n");
  EXPECT_EQ(Get("/api/v1/sessions/f/search?q=message+3").json()["ordinals"], json::parse("[3]"));
  EXPECT_EQ(Get("/api/v1/sessions/f/search?q=of+f").json()["ordinals"].size(), 6u);
  EXPECT_EQ(Get("/api/v1/sessions/f/search?q=nowhere").body, "{\"ordinals\":[]}\n");
  // A session the index does not hold is not found, as by its other routes.
  for (const char* target : {"/api/v1/sessions/zz/search?q=x", "/api/v1/sessions/zz/search",
                             "/api/v1/sessions/zz/search?q=", "/api/v1/sessions/zz/children"}) {
    SCOPED_TRACE(target);
    Reply none = Get(target);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "{\"error\":\"session not found\"}\n");
  }
}

// With 120 messages the ordinals run from 0 to 119. The default page is 100, so ascending gives 0
// to 99 and descending 119 down to 20. `from` is included: 10 messages down from 40 end at 31, and
// up from 40 at 49. "DESC" is not "desc" and reads as ascending.
TEST_F(ApiTest, MessagesPageBothWays) {
  AddSession("m", 120);
  struct {
    const char* query;
    int count;
    int first;
    int last;
  } cases[] = {
      {"", 100, 0, 99},
      {"?direction=desc", 100, 119, 20},
      {"?direction=desc&from=40&limit=10", 10, 40, 31},
      {"?from=40&limit=10", 10, 40, 49},
      {"?direction=DESC&from=40&limit=10", 10, 40, 49},
      {"?limit=5000", 120, 0, 119},
      {"?limit=0&from=", 100, 0, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(std::string("/api/v1/sessions/m/messages") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.json();
    // Asserted rather than expected, because the last message is read at index count - 1 below.
    ASSERT_EQ(j["count"], c.count);
    ASSERT_EQ(j["messages"].size(), static_cast<size_t>(c.count));
    EXPECT_EQ(j["messages"][0]["ordinal"], c.first);
    EXPECT_EQ(j["messages"][c.count - 1]["ordinal"], c.last);
  }
  EXPECT_EQ(Get("/api/v1/sessions/m/messages?limit=x").json()["error"], "invalid limit parameter");
  EXPECT_EQ(Get("/api/v1/sessions/m/messages?from=abc").json()["error"], "invalid from parameter");
  // With both parameters bad, the limit's message is sent, so the limit is checked first.
  EXPECT_EQ(Get("/api/v1/sessions/m/messages?from=abc&limit=x").json()["error"], "invalid limit parameter");
  // A page past either end of a session is empty; a session the index does
  // not hold is answered as the session route answers it.
  for (const char* query : {"?from=500", "?direction=desc&from=-1"}) {
    SCOPED_TRACE(query);
    Reply empty = Get(std::string("/api/v1/sessions/m/messages") + query);
    EXPECT_EQ(empty.status, 200);
    // An empty page has `messages` as null, not as an empty array, and the exact body holds
    // clients to that form.
    EXPECT_EQ(empty.body, "{\"messages\":null,\"count\":0}\n");
  }
  for (const char* route : {"/api/v1/sessions/unknown/messages", "/api/v1/sessions/unknown"}) {
    SCOPED_TRACE(route);
    Reply missing = Get(route);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"error\":\"session not found\"}\n");
  }
}

// Replaces a session's messages with one user message and one assistant message that makes a
// single tool call, then reads that call back.
TEST_F(ApiTest, ToolCallsAndUsage) {
  AddSession("t", 2);
  db::Message m;
  m.session_id = "t";
  m.ordinal = 1;
  m.role = "assistant";
  m.content = "running";
  m.timestamp = "2026-01-05T10:00:01Z";
  m.has_tool_use = true;
  db::ToolCall c;
  c.tool_name = "Bash";
  c.category = "Bash";
  c.tool_use_id = "tu1";
  c.input_json = "{\"command\":\"ls\"}";
  m.tool_calls.push_back(c);
  // Copied from the assistant message, so the tool call and its flag must be cleared, or the call
  // would be counted twice.
  db::Message u = m;
  u.ordinal = 0;
  u.role = "user";
  u.tool_calls.clear();
  u.has_tool_use = false;
  ASSERT_TRUE(db_->ReplaceSessionMessages("t", {u, m}).ok());

  json calls = Get("/api/v1/sessions/t/tool-calls").json();
  ASSERT_EQ(calls["count"], 1);
  EXPECT_EQ(calls["tool_calls"][0]["tool_name"], "Bash");
  // The call carries the ordinal of the message that made it.
  EXPECT_EQ(calls["tool_calls"][0]["ordinal"], 1);
  Reply unknown = Get("/api/v1/sessions/zz/tool-calls");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"session not found\"}\n");

  // The usage route reports an unknown session in its own form, with a code and a message, unlike
  // the `error` object of the other routes.
  Reply missing = Get("/api/v1/sessions/zz/usage");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":\"session_not_found\",\"message\":\"session not found\"}\n");
}

// The last row has both a blank query and a bad limit, and shows that the query is checked first.
// "+++" decodes to three spaces, which are trimmed to nothing.
TEST_F(ApiTest, SearchChecksThenSearches) {
  AddSession("alpha", 4);
  AddSession("beta", 4);
  struct {
    const char* query;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "query required"},
      {"?q=+++", 400, "query required"},
      {"?q=x&limit=many", 400, "invalid limit parameter"},
      {"?q=x&cursor=abc", 400, "invalid cursor parameter"},
      {"?q=+++&limit=many", 400, "query required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get(std::string("/api/v1/search") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // The cases above need no full-text index, because the handler refuses bad parameters before it
  // asks the store for one. Everything below needs it.
  TW_REQUIRE_PREREQ(db_->HasFTS(), "SQLite without FTS5: the index has no full-text search");
  Reply r = Get("/api/v1/search?q=+message+2+of+alpha+");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.json();
  // The query is echoed trimmed, without the spaces sent around it.
  EXPECT_EQ(j["query"], "message 2 of alpha");
  ASSERT_EQ(j["count"], 1);
  EXPECT_EQ(j["results"][0]["session_id"], "alpha");
  // Zero means there is no further page.
  EXPECT_EQ(j["next"], 0);
  // "Recency" is not the exact "recency", so it falls back to relevance and is not refused.
  Reply none = Get("/api/v1/search?q=zebracorn&sort=Recency");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json()["results"], json::array());
  EXPECT_EQ(none.json()["count"], 0);
  Reply paged = Get("/api/v1/search?q=message&limit=1");
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_EQ(paged.json()["count"], 1);
  // One result of several was returned, so the next page starts at 1.
  EXPECT_EQ(paged.json()["next"], 1);
}

// "solo" has a single one-message session and so appears only when one-shot sessions are included:
// two projects become three, and two sessions become three.
TEST_F(ApiTest, CatalogueLists) {
  AddSession("p1", 4, "zeta");
  AddSession("p2", 4, "alpha");
  AddSession("p3", 1, "solo");
  json projects = Get("/api/v1/projects").json()["projects"];
  ASSERT_EQ(projects.size(), 2u);
  // The projects come sorted by name, not in the order they were added.
  EXPECT_EQ(projects[0]["name"], "alpha");
  EXPECT_EQ(Get("/api/v1/projects?include_one_shot=true").json()["projects"].size(), 3u);
  EXPECT_EQ(Get("/api/v1/stats").json()["session_count"], 2);
  // "yes" is not "true", so the count stays at 2.
  EXPECT_EQ(Get("/api/v1/stats?include_one_shot=yes").json()["session_count"], 2);
  EXPECT_EQ(Get("/api/v1/stats?include_one_shot=true").json()["session_count"], 3);
  EXPECT_EQ(Get("/api/v1/machines").json()["machines"], json::parse("[\"local\"]"));
  json agents = Get("/api/v1/agents").json()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["name"], "claude");
  EXPECT_EQ(agents[0]["session_count"], 2);
}

}  // namespace
}  // namespace tarnwick::server::testing
