/*
 * Tests the tools in layers: the manifest text and its checks, the argument readers alone, the
 * handlers over FakeQuerier, and the handlers over a real index synced into a temporary directory.
 * The fake returns fixed rows and records the filters it was given, so a test can check both the
 * JSON answer and what the handler asked for. Handler calls go through Call, which looks the tool
 * up by name in a Registry, so the name bindings are exercised too. Several answers are compared
 * as whole strings, which makes key order and escaping part of what is tested.
 */
#include "internal/localtools/localtools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::localtools {
namespace {

using nlohmann::json;

// Pins the embedded manifest as bytes and as decoded values, so an edit to it has to be repeated
// here.
TEST(Manifest, EmbeddedContract) {
  std::string_view text = ManifestText();
  // CRLF line ends throughout.
  ASSERT_NE(text.find("\r\n"), std::string_view::npos);
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    // Keeps the next line from reading before the start of the text when the first byte is a line
    // feed.
    ASSERT_GT(at, 0u);
    ASSERT_EQ(text[at - 1], '\r') << "a bare line feed at byte " << at;
  }
  base::Result<Manifest> m = ParseManifest();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->manifest_version, "1.1.0");
  EXPECT_EQ(m->schema_version, "1");
  ASSERT_EQ(m->tools.size(), 3u);
  // max and def repeat the numbers the handlers pass to PickIntArg: 100 and 20, 50 and 20, 200 and
  // 50. Nothing else ties the manifest to the handlers, so all three places must change together.
  struct Want {
    std::string name;
    std::string limit_key;
    int64_t max;
    int64_t def;
    std::vector<std::string> required;
  } want[] = {{"list_sessions", "limit", 100, 20, {}},
              {"search_sessions", "limit", 50, 20, {"query"}},
              {"get_session_messages", "limit", 200, 50, {"session_id"}}};
  for (size_t i = 0; i < 3; ++i) {
    const ToolDef& t = m->tools[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.risk_class, "read");
    EXPECT_FALSE(t.description.empty());
    // A tool without a schema would hold an empty string here, which json::parse rejects by
    // throwing, so this also demands that both schemas are present.
    json args = json::parse(t.args_schema), result = json::parse(t.result_schema);
    EXPECT_EQ(args["additionalProperties"], false) << t.name;
    EXPECT_EQ(result["additionalProperties"], false) << t.name;
    EXPECT_EQ(args["properties"][want[i].limit_key]["maximum"], want[i].max) << t.name;
    EXPECT_EQ(args["properties"][want[i].limit_key]["minimum"], 1) << t.name;
    EXPECT_EQ(args["properties"][want[i].limit_key]["default"], want[i].def) << t.name;
    EXPECT_EQ(args.value("required", std::vector<std::string>{}), want[i].required) << t.name;
  }
  json get_args = json::parse(m->tools[2].args_schema);
  EXPECT_EQ(get_args["properties"]["from_ordinal"]["minimum"], 0);
  EXPECT_EQ(get_args["properties"]["from_ordinal"]["default"], 0);
  EXPECT_EQ(json::parse(m->tools[1].args_schema)["properties"]["sort"]["enum"],
            json::array({"relevance", "recency"}));
}

// VerifyParity runs the manifest checks before it looks up handlers, so one call covers both kinds
// of error. Each faulty document passes the checks that come before the one it aims at;
// delete_all, for instance, has a valid risk_class and fails only for want of a handler.
TEST(Manifest, CheckedFieldsAndParity) {
  // The entries carry no schemas, which the parser accepts.
  auto tool = [](std::string name, std::string desc, std::string risk) {
    return json{{"name", name}, {"description", desc}, {"risk_class", risk}};
  };
  struct Case {
    json doc;
    std::string want;
  } cases[] = {
      {{{"schema_version", "2"}, {"tools", {tool("list_sessions", "d", "read")}}},
       "manifest schema_version \"2\" not supported (expected \"1\")"},
      {{{"tools", {tool("list_sessions", "d", "read")}}},
       "manifest schema_version \"\" not supported (expected \"1\")"},
      {{{"schema_version", "1"}, {"tools", json::array()}}, "manifest has no tools"},
      {{{"schema_version", "1"}, {"tools", {tool("list_sessions", "d", "read"), tool("", "d", "read")}}},
       "tools[1]: missing name"},
      {{{"schema_version", "1"}, {"tools", {tool("x", "", "read")}}}, "tools[0] (x): missing description"},
      {{{"schema_version", "1"}, {"tools", {tool("list_sessions", "d", "Read")}}},
       "tools[0] (list_sessions): invalid risk_class \"Read\" (expected read/write/destructive)"},
      {{{"schema_version", "1"},
        {"tools", {tool("list_sessions", "d", "read"), tool("delete_all", "d", "destructive")}}},
       "manifest entry \"delete_all\" has no registered handler in localtools.Registry"},
  };
  std::map<std::string, ToolHandler, std::less<>> handlers;
  handlers["list_sessions"] = [](const base::Context&, const json&) { return ToolResult{"{}", ""}; };
  // Has no manifest entry in any case, to show that parity is checked in one direction, from
  // manifest to handlers.
  handlers["extra_tool"] = [](const base::Context&, const json&) { return ToolResult{"{}", ""}; };
  for (const Case& c : cases) {
    base::Status st = Registry::WithHandlers(handlers, c.doc.dump())->VerifyParity();
    EXPECT_EQ(st.message(), c.want) << c.doc.dump();
  }
  EXPECT_NE(
      Registry::WithHandlers(handlers, "{not json")->VerifyParity().message().find("decode manifest.json: "),
      std::string::npos);
  // A handler without a manifest entry is fine; every embedded tool has one.
  EXPECT_TRUE(
      Registry::WithHandlers(
          handlers, json{{"schema_version", "1"}, {"tools", {tool("list_sessions", "d", "write")}}}.dump())
          ->VerifyParity()
          .ok());
  // Parity compares names and runs no handler, so a querier over a null store is enough.
  EXPECT_TRUE(Registry::New(StoreQuerier(nullptr))->VerifyParity().ok());
  EXPECT_EQ(Lookup(nullptr, "list_sessions"), nullptr);
}

TEST(Arguments, PickIntAndProjectAndTruncate) {
  // Every row is read with default 20 and range 1 to 100. -7.9 is truncated to -7 and then clamped
  // to 1. Literals such as 55 are C++ ints and take the signed branch; the ull row is the one that
  // reaches the unsigned branch.
  struct Case {
    json args;
    int64_t want;
  } cases[] = {
      {json::object(), 20},
      {{{"limit", "30"}}, 20},  // a string gives the default
      {{{"limit", nullptr}}, 20},
      {{{"limit", 0}}, 1},
      {{{"limit", 1000}}, 100},
      {{{"limit", 7.9}}, 7},
      {{{"limit", -7.9}}, 1},
      {{{"limit", 55}}, 55},
      {{{"limit", 1e300}}, 1},  // beyond int64: the smallest, clamped to the minimum
      {{{"limit", 18446744073709551615ull}}, 1},
      {json::array({1}), 20},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::PickIntArg(c.args, "limit", 20, 1, 100), c.want) << c.args.dump();
  EXPECT_EQ(internal::PickIntArg({{"from_ordinal", -5}}, "from_ordinal", 0, 0, 2147483647), 0);

  // The scope wins when it is a non-empty string; an empty or numeric one falls through to
  // project, and a numeric project gives "".
  EXPECT_EQ(internal::SelectedProject({{"_project_scope", "alpha"}, {"project", "beta"}}), "alpha");
  EXPECT_EQ(internal::SelectedProject({{"_project_scope", ""}, {"project", "beta"}}), "beta");
  EXPECT_EQ(internal::SelectedProject({{"_project_scope", 3}, {"project", "beta"}}), "beta");
  EXPECT_EQ(internal::SelectedProject({{"project", 3}}), "");

  std::string s200(200, 'a'), s201(201, 'b');
  EXPECT_EQ(internal::Truncate(s200, 200), s200);
  // 201 bytes are one too many, so 186 are kept and the 14-byte marker brings the result back to
  // exactly 200.
  std::string cut = internal::Truncate(s201, 200);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, std::string(186, 'b') + "\xe2\x80\xa6[truncated]");
}

// A querier over fixed rows that records what it was asked.
class FakeQuerier : public SessionQuerier {
 public:
  // The arguments are recorded before the fail flag is looked at, so they can be checked after a
  // failed call too. An unknown session gives an empty list, not an error.
  base::Result<std::vector<db::Message>> GetMessages(const base::Context&, std::string_view session_id,
                                                     int64_t from, int64_t limit, bool ascending) override {
    last_from = from;
    last_limit = limit;
    EXPECT_TRUE(ascending);
    if (fail) return base::Errorf("disk on fire");
    std::vector<db::Message> out;
    if (session_id != "s1") return out;
    // With three messages, from 0 and limit 2 give ordinals 0 and 1, a full page; from 2 gives
    // ordinal 2 alone, a short one.
    for (int64_t o = from; o < total_messages && static_cast<int64_t>(out.size()) < limit; ++o) {
      db::Message m;
      m.ordinal = o;
      m.role = o % 2 == 0 ? "user" : "assistant";
      // Message 0 is 1485 + 2 + 20 = 1507 bytes, just over the 1500 limit. Truncate keeps 1486 of
      // them, which ends the cut between the two bytes of the é. The other messages are short and
      // stay whole.
      m.content =
          o == 0 ? std::string(1485, 'x') + "\xc3\xa9" + std::string(20, 'y') : "m" + std::to_string(o);
      m.model = o % 2 == 1 ? "claude-x" : "";
      // Message 1 has no timestamp and even messages have no model, so one page shows both keys
      // present and left out.
      m.timestamp = o == 1 ? "" : "2026-01-01T00:00:00Z";
      out.push_back(m);
    }
    return out;
  }
  // Counts its calls so that a test can tell whether the scope check ran. It doesn't look at the
  // fail flag.
  base::Result<std::optional<db::Session>> GetSession(const base::Context&, std::string_view id) override {
    ++get_session_calls;
    if (id != "s1") return std::optional<db::Session>();
    db::Session s;
    s.id = "s1";
    s.project = "alpha";
    return std::optional<db::Session>(s);
  }
  base::Result<db::SessionPage> ListSessions(const base::Context&, const db::SessionFilter& filter) override {
    last_list = filter;
    if (fail) return base::Errorf("disk on fire");
    db::SessionPage page;
    db::Session s;
    s.id = "s1";
    s.agent = "claude";
    s.project = "alpha";
    // One byte over the 200 limit, to force a cut. The empty display_name below must vanish from
    // the answer just as the unset ended_at does.
    s.first_message = std::string(201, 'q');
    s.display_name = "";
    s.started_at = "2026-01-01T00:00:00Z";
    s.message_count = 3;
    s.user_message_count = 2;
    page.sessions.push_back(s);
    page.total = 1;
    return page;
  }
  base::Result<db::SearchPage> Search(const base::Context&, const db::SearchFilter& filter) override {
    last_search = filter;
    if (fail) return base::Errorf("disk on fire");
    db::SearchPage page;
    // The values are positional and follow the field order of db::SearchResult. The empty name and
    // end time must still appear in the answer, and so must the ordinal -1.
    page.results.push_back({"s1", "alpha", "claude", "", -1, "", "<b>hit</b>", 0});
    page.next_cursor = 0;
    return page;
  }
  bool fail = false;
  int64_t total_messages = 3;
  // -1 means no call yet: the handler clamps from to at least 0 and limit to at least 1, so it
  // can't pass this value.
  int64_t last_from = -1, last_limit = -1;
  int get_session_calls = 0;
  db::SessionFilter last_list;
  db::SearchFilter last_search;
};

ToolResult Call(const Registry& r, std::string_view tool, const json& args) {
  const ToolHandler* h = r.Lookup(tool);
  EXPECT_NE(h, nullptr) << tool;
  return (*h)(base::Context::Background(), args);
}

TEST(Handlers, AnswersOverAFakeIndex) {
  auto q = std::make_shared<FakeQuerier>();
  std::shared_ptr<Registry> r = Registry::New(q);

  // Sets the scope against a different project, gives a fractional limit and adds an unknown key,
  // which the handler ignores.
  ToolResult list = Call(*r, "list_sessions",
                         {{"agent", "claude"},
                          {"project", "beta"},
                          {"_project_scope", "alpha"},
                          {"limit", 7.9},
                          {"unknown", true}});
  EXPECT_EQ(list.error, "");
  EXPECT_EQ(list.content,
            "{\"sessions\":[{\"agent\":\"claude\",\"first_message\":\"" + std::string(186, 'q') +
                "\xe2\x80\xa6[truncated]\",\"id\":\"s1\",\"is_automated\":false,\"message_count\":3,"
                "\"project\":\"alpha\",\"started_at\":\"2026-01-01T00:00:00Z\",\"user_message_count\":2}],"
                "\"total\":1}");
  EXPECT_EQ(q->last_list.project, "alpha");
  EXPECT_EQ(q->last_list.agent, "claude");
  EXPECT_EQ(q->last_list.limit, 7);

  ToolResult search =
      Call(*r, "search_sessions", {{"query", "hit"}, {"sort", "Recency"}, {"project", "beta"}});
  EXPECT_EQ(search.content,
            "{\"results\":[{\"ordinal\":-1,\"session_agent\":\"claude\",\"session_display_name\":\"\","
            "\"session_ended_at\":\"\",\"session_id\":\"s1\",\"session_project\":\"alpha\","
            "\"snippet\":\"\\u003cb\\u003ehit\\u003c/b\\u003e\"}]}");
  EXPECT_EQ(q->last_search.sort, "relevance") << "a capital R is not recency";
  EXPECT_EQ(q->last_search.project, "beta");
  EXPECT_EQ(q->last_search.limit, 20);
  (void)Call(*r, "search_sessions", {{"query", "x"}, {"sort", "recency"}, {"limit", 51}});
  EXPECT_EQ(q->last_search.sort, "recency");
  EXPECT_EQ(q->last_search.limit, 50);

  // A full page (limit 2 of 3 messages) carries next_from_ordinal; the cut
  // through the two-byte é leaves a broken byte the encoder writes as U+FFFD.
  ToolResult page =
      Call(*r, "get_session_messages", {{"session_id", "s1"}, {"limit", 2}, {"project", "other"}});
  json got = json::parse(page.content);
  EXPECT_EQ(got["session_id"], "s1");
  ASSERT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["next_from_ordinal"], 2);
  std::string c0 = got["messages"][0]["content"];
  // The kept half of the é is not valid UTF-8 by itself, so the encoder replaces that one byte
  // with the three bytes of U+FFFD.
  EXPECT_EQ(c0, std::string(1485, 'x') + "\xef\xbf\xbd\xe2\x80\xa6[truncated]");
  EXPECT_FALSE(got["messages"][1].contains("timestamp"));
  EXPECT_EQ(got["messages"][1]["model"], "claude-x");
  EXPECT_FALSE(got["messages"][0].contains("model"));
  EXPECT_EQ(q->get_session_calls, 0) << "the project argument does not confine";
  ToolResult rest =
      Call(*r, "get_session_messages", {{"session_id", "s1"}, {"from_ordinal", 2}, {"limit", 2}});
  got = json::parse(rest.content);
  EXPECT_EQ(got["messages"].size(), 1u);
  EXPECT_FALSE(got.contains("next_from_ordinal")) << "only on a full page";
  (void)Call(*r, "get_session_messages", {{"session_id", "s1"}, {"from_ordinal", -5}, {"limit", "9"}});
  // A negative start is clamped to 0, while a limit given as a string is ignored in favour of the
  // default 50.
  EXPECT_EQ(q->last_from, 0);
  EXPECT_EQ(q->last_limit, 50);
  // Without a scope the session is never looked up, so an unknown id gives an empty list rather
  // than an error.
  EXPECT_EQ(Call(*r, "get_session_messages", {{"session_id", "nope"}}).content,
            "{\"session_id\":\"nope\",\"messages\":[]}");
}

TEST(Handlers, Errors) {
  auto q = std::make_shared<FakeQuerier>();
  std::shared_ptr<Registry> r = Registry::New(q);
  // Rows with a bad session_id or query fail before any read. "Alpha" against "alpha" shows that
  // the scope is compared case-sensitively, with the same text as for an unknown session. The fail
  // rows show the prefix each handler puts before the store's message.
  struct Case {
    std::string tool;
    json args;
    bool fail;
    std::string want;
  } cases[] = {
      {"get_session_messages", json::object(), false, "session_id required (non-empty string)"},
      {"get_session_messages", {{"session_id", 5}}, false, "session_id required (non-empty string)"},
      {"get_session_messages",
       {{"session_id", "nope"}, {"_project_scope", "alpha"}},
       false,
       "session unavailable in selected project"},
      {"get_session_messages",
       {{"session_id", "s1"}, {"_project_scope", "Alpha"}},
       false,
       "session unavailable in selected project"},
      {"get_session_messages", {{"session_id", "s1"}}, true, "get messages: disk on fire"},
      {"search_sessions", {{"query", ""}}, false, "query required (non-empty string)"},
      {"search_sessions", {{"query", "x"}}, true, "search sessions: disk on fire"},
      {"list_sessions", json::object(), true, "list sessions: disk on fire"},
  };
  for (const Case& c : cases) {
    // Set for every row, as all rows share one fake.
    q->fail = c.fail;
    ToolResult got = Call(*r, c.tool, c.args);
    EXPECT_EQ(got.error, c.want) << c.tool << " " << c.args.dump();
    EXPECT_EQ(got.content, "");
  }
  q->fail = false;
  EXPECT_EQ(Call(*r, "get_session_messages", {{"session_id", "s1"}, {"_project_scope", "alpha"}}).error, "");
}

// The tools over an index synced from real Claude Code records: answers
// match the records, and nothing is ever written to the index.
TEST(Handlers, ReadOnlyOverACorpusIndex) {
  base::SetLogOutputDiscard();
  testutil::TempDir dir;
  std::string corpus =
      testutil::CorpusPath("claude-code/claude-code-log/real_projects/-Users-dain-workspace-JSSoundRecorder");
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  std::string root = dir.Mkdir("claude/-Users-dain-workspace-JSSoundRecorder");
  // The records are copied so that the sync works on the temporary directory and not on the corpus
  // itself. directory_iterator doesn't descend, so only files directly in the corpus directory are
  // taken.
  for (const auto& e : std::filesystem::directory_iterator(corpus)) {
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), root + "/" + e.path().filename().string());
  }
  auto opened = db::DB::Open(dir.File("sessions.db"));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::unique_ptr<db::DB> index = std::move(opened).value();
  auto engine = sync::NewEngine(index.get(), sync::AgentDirs{{"claude", {dir.File("claude")}}}, "laptop", {});
  ASSERT_GT(engine->SyncAll(base::Context::Background(), nullptr).synced, 0);
  // The engine is destroyed before the version is read, so the comparison at the end covers only
  // what happens after the sync.
  engine.reset();

  // The querier holds a bare pointer to the index. index is declared earlier and is therefore
  // destroyed after the registry.
  std::shared_ptr<Registry> r = Registry::New(StoreQuerier(index.get()));
  base::Result<uint64_t> before = index->IndexVersion();
  ASSERT_TRUE(before.ok());
  // Two readings with no tool call between them must agree; otherwise the reading itself would
  // move the version and the final comparison would prove nothing.
  ASSERT_EQ(*index->IndexVersion(), *before);

  json list =
      json::parse(Call(*r, "list_sessions", {{"project", "JSSoundRecorder"}, {"limit", 100}}).content);
  ASSERT_FALSE(list["sessions"].empty());
  // total must match the number of rows, so the project has to fit within the limit of 100.
  EXPECT_EQ(list["total"], list["sessions"].size());
  const std::string main_id = "7acd37a8-2745-4b58-a8a9-46164b22ad9e";
  bool found = false;
  for (const json& s : list["sessions"]) {
    EXPECT_EQ(s["agent"], "claude");
    EXPECT_EQ(s["project"], "JSSoundRecorder");
    if (s["id"] == main_id) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(json::parse(Call(*r, "list_sessions", {{"_project_scope", "nothing-here"}}).content)["sessions"]
                  .empty());

  json search = json::parse(Call(*r, "search_sessions", {{"query", "AudioWorklet"}}).content);
  ASSERT_FALSE(search["results"].empty());
  EXPECT_EQ(search["results"][0]["session_project"], "JSSoundRecorder");

  json first =
      json::parse(Call(*r, "get_session_messages",
                       {{"session_id", main_id}, {"limit", 3}, {"_project_scope", "JSSoundRecorder"}})
                      .content);
  ASSERT_EQ(first["messages"].size(), 3u);
  EXPECT_EQ(first["messages"][0]["ordinal"], 0);
  EXPECT_EQ(first["messages"][0]["role"], "user");
  // The expected value comes from the third message's own ordinal rather than a fixed 3, so it
  // doesn't assume that ordinals have no gaps.
  EXPECT_EQ(first["next_from_ordinal"], first["messages"][2]["ordinal"].get<int64_t>() + 1);
  EXPECT_EQ(Call(*r, "get_session_messages", {{"session_id", main_id}, {"_project_scope", "other"}}).error,
            "session unavailable in selected project");

  // Read after the last tool call, so that list, search and message reads, the refused one
  // included, are all covered.
  base::Result<uint64_t> after = index->IndexVersion();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before) << "a read-only tool committed a change to the index";
}

}  // namespace
}  // namespace tarnwick::localtools
