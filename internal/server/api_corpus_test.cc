// The reading routes over an index synced from real Claude Code records:
// one main session with sub-agents, tool calls and token usage.
#include <map>
#include <set>
#include <string>

#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Must name a main session of the corpus project; the tests below build their paths from it.
constexpr char kMain[] = "7acd37a8-2745-4b58-a8a9-46164b22ad9e";

class CorpusApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ids_ = FillFromCorpus();
    // A fatal failure in SetUp keeps the test body from running, so a corpus without this session
    // gives one clear failure here rather than many from routes that cannot find it.
    ASSERT_TRUE(std::find(ids_.begin(), ids_.end(), kMain) != ids_.end());
  }
  // `rest` is appended as it is, so it carries its own slash and any query string.
  std::string Path(const std::string& rest = "") { return std::string("/api/v1/sessions/") + kMain + rest; }
  std::vector<std::string> ids_;
};

TEST_F(CorpusApiTest, DetailMessagesAndToolCallsAgree) {
  Reply d = Get(Path());
  ASSERT_EQ(d.status, 200) << d.body;
  json s = d.json();
  EXPECT_EQ(s["project"], "JSSoundRecorder");
  EXPECT_EQ(s["machine"], "laptop");
  EXPECT_EQ(s["agent"], "claude");
  EXPECT_EQ(s["cwd"], "/Users/dain/workspace/JSSoundRecorder");
  int64_t n = s["message_count"];
  // Enough messages that the pages of 3 and 1 below are real parts of the session.
  ASSERT_GT(n, 20);

  json all = Get(Path("/messages?limit=5000")).json();
  EXPECT_EQ(all["count"], n) << "the limit is capped at 1000, above this session's size";
  // A set, because one message can make several calls, which would repeat its ordinal in the
  // tool-call list.
  std::set<int64_t> with_tools;
  for (const auto& m : all["messages"]) {
    if (m.value("has_tool_use", false)) with_tools.insert(m["ordinal"].get<int64_t>());
  }
  json first = Get(Path("/messages?limit=3")).json();
  ASSERT_EQ(first["messages"].size(), 3u);
  EXPECT_EQ(first["messages"][0]["ordinal"], 0);
  // Descending order with a limit of 1 must give the same message that ends the full ascending
  // list.
  json last = Get(Path("/messages?limit=1&direction=desc")).json();
  ASSERT_EQ(last["messages"].size(), 1u);
  EXPECT_EQ(last["messages"][0]["ordinal"], all["messages"].back()["ordinal"]);
  EXPECT_EQ(Get(Path("/messages?limit=x")).json()["error"], "invalid limit parameter");

  json calls = Get(Path("/tool-calls")).json();
  // Also keeps the comparison of ordinals below from passing on two empty sets.
  ASSERT_GT(calls["count"].get<int64_t>(), 5) << "tool calls are stored by the sync";
  std::set<int64_t> call_ordinals;
  for (const auto& c : calls["tool_calls"]) {
    EXPECT_FALSE(c["tool_name"].get<std::string>().empty()) << c;
    call_ordinals.insert(c["ordinal"].get<int64_t>());
  }
  EXPECT_EQ(call_ordinals, with_tools) << "every message marked with tool use has its calls, and only those";

  // Both routes say the same of a call's result: a length where the
  // messages give one, and null (not 0) for a call without a result.
  std::map<std::string, int64_t> message_lengths;  // tool use id -> length, 0 when omitted
  for (const auto& m : all["messages"]) {
    if (!m.contains("tool_calls")) continue;
    for (const auto& c : m["tool_calls"]) {
      message_lengths[c.value("tool_use_id", "")] = c.value("result_content_length", int64_t{0});
    }
  }
  size_t without_result = 0;
  for (const auto& c : calls["tool_calls"]) {
    const std::string id = c.value("tool_use_id", "");
    // Checked before the map is indexed: operator[] would add an unknown id with length 0, and the
    // call would then pass for one without a result.
    ASSERT_TRUE(message_lengths.count(id)) << c;
    ASSERT_TRUE(c.contains("result_length")) << c;
    if (message_lengths[id] == 0) {
      EXPECT_TRUE(c["result_length"].is_null()) << c;
      ++without_result;
    } else {
      EXPECT_EQ(c["result_length"], message_lengths[id]) << c;
    }
  }
  // Strictly fewer means that at least one call went through the branch comparing real lengths;
  // otherwise the agreement would be shown for nulls alone.
  EXPECT_LT(without_result, calls["tool_calls"].size()) << "some calls of the session have results";
}

TEST_F(CorpusApiTest, ChildrenAndFindInSession) {
  json children = Get(Path("/children")).json();
  ASSERT_TRUE(children.is_array());
  // The sub-agent files beside the session files (Claude Code 2.0's
  // layout) whose lines name this session as theirs.
  std::set<std::string> child_ids;
  // value(): a key the answer omits reads as "" (operator[] on a const
  // object must not be given a missing key).
  for (const auto& c : children) {
    child_ids.insert(c.value("id", ""));
    EXPECT_EQ(c.value("parent_session_id", ""), kMain);
    EXPECT_EQ(c.value("relationship_type", ""), "subagent");
  }
  // Compared as a whole set, so an extra child fails as well as a lost one.
  EXPECT_EQ(child_ids,
            (std::set<std::string>{"agent-3430b97e", "agent-388fb764", "agent-88061e52", "agent-8d27fe83"}));
  // A sub-agent session can be opened by its id, while the session list below must leave it out
  // even with one-shot sessions included.
  EXPECT_EQ(Get("/api/v1/sessions/agent-3430b97e").status, 200);
  json list = Get("/api/v1/sessions?include_one_shot=true").json();
  for (const auto& s : list["sessions"]) EXPECT_NE(s.value("relationship_type", ""), "subagent");

  json found = Get(Path("/search?q=AudioWorklet")).json();
  EXPECT_FALSE(found["ordinals"].empty()) << found;
  // A search without a query is not an error here: it answers an empty list, unlike the search
  // over all sessions, which reports "query required".
  EXPECT_EQ(Get(Path("/search")).body, "{\"ordinals\":[]}\n");
}

TEST_F(CorpusApiTest, UsageOfASyncedSession) {
  Reply u = Get(Path("/usage"));
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json()["has_token_data"], true);
  EXPECT_GT(u.json()["output_tokens"].get<int64_t>(), 0);
  // An unknown session gets an error with a code and a message, not the single "error" key that
  // the other routes checked here use.
  Reply missing = Get("/api/v1/sessions/nope/usage");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":\"session_not_found\",\"message\":\"session not found\"}\n");
}

TEST_F(CorpusApiTest, SearchAndCatalogues) {
  // Only the full-text search depends on the index having FTS; the catalogue, stats and export
  // checks below run either way.
  if (db_->HasFTS()) {
    json r = Get("/api/v1/search?q=AudioWorklet").json();
    ASSERT_GT(r["count"].get<int64_t>(), 0) << r;
    bool main = false;
    // Other sessions may match the word too, so the main one needs to be among the hits, not
    // first.
    for (const auto& hit : r["results"]) main = main || hit["session_id"] == kMain;
    EXPECT_TRUE(main) << r;
  }
  json projects = Get("/api/v1/projects?include_one_shot=true").json()["projects"];
  // The main sessions and their sub-agents all fall under one project, so a second entry would
  // mean that the project name was derived differently for some file.
  ASSERT_EQ(projects.size(), 1u) << projects;
  EXPECT_EQ(projects[0]["name"], "JSSoundRecorder");
  EXPECT_EQ(Get("/api/v1/machines?include_one_shot=true").json()["machines"], json::parse("[\"laptop\"]"));
  json stats = Get("/api/v1/stats?include_one_shot=true").json();
  EXPECT_EQ(stats["project_count"], 1);
  EXPECT_GE(stats["session_count"].get<int64_t>(), 1);
  EXPECT_GT(stats["message_count"].get<int64_t>(), 20);

  Reply html = Get(Path("/export"));
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("AudioWorklet"), std::string::npos);
}

TEST_F(CorpusApiTest, SearchWithoutFullTextIndexAnswers501) {
  ReadOnlyStore ro(db_.get(), /*fts=*/false);
  // Has to come before the first request, since the server is built over whatever store_ holds
  // then.
  store_ = &ro;
  Reply r = Get("/api/v1/search?q=AudioWorklet");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"search not available\"}\n");
  // With no query the answer is about the query, even though this store could not run a search
  // anyway.
  EXPECT_EQ(Get("/api/v1/search").json()["error"], "query required") << "the query is checked first";
}

}  // namespace
}  // namespace tarnwick::server::testing
