// The execute route of the browser-driven agent road, with a registry that
// records what its tools receive, and without one.
#include "internal/server/runs/local_tools.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/localtools/localtools.h"
#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

// Tools that record what they receive; their registry also holds the
// manifest's three names, so the start-up check passes.
class ArgRecorder {
 public:
  struct Call {
    std::string tool;
    std::string args;
    bool has_deadline = false;
  };
  // The handlers keep a pointer to this recorder, so it has to outlive the calls made through the
  // registry.
  std::shared_ptr<const localtools::Registry> Registry() {
    std::map<std::string, localtools::ToolHandler, std::less<>> handlers;
    // The last two names are there for their outcomes: "fails" returns content together with an
    // error, and "silent" returns neither.
    for (const char* name : {"list_sessions", "search_sessions", "get_session_messages", "fails", "silent"}) {
      std::string tool(name);
      handlers.emplace(tool, [this, tool](const base::Context& ctx, const nlohmann::json& args) {
        std::lock_guard lock(mu_);
        // A deadline at the clock's maximum is taken to mean that no limit was set. The arguments
        // are stored as dumped text so that tests can compare them exactly.
        calls_.push_back({tool, args.dump(), ctx.Deadline() != base::Context::Clock::time_point::max()});
        if (tool == "fails")
          return localtools::ToolResult{.content = "{\"partial\":1}", .error = "no such project"};
        if (tool == "silent") return localtools::ToolResult{};
        return localtools::ToolResult{.content = "[\"s1\"]", .error = ""};
      });
    }
    return localtools::Registry::WithHandlers(std::move(handlers), std::string(localtools::ManifestText()));
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class LocalToolsTest : public ApiTest {
 protected:
  Reply Execute(const std::string& call_id, const std::string& body) {
    return Call("POST", "/api/v1/local-tools/" + call_id + "/execute", body);
  }
};

TEST_F(LocalToolsTest, ToolsRunWithTheirArgumentsUnchanged) {
  ArgRecorder tools;
  // The registry has to be in the options before the first request, so that the server finds these
  // tools instead of its own.
  opts_.local_tools = tools.Registry();
  struct Case {
    std::string body;
    std::string answer;
    std::string tool, args;
  };
  // The expected arguments list "limit" before "project" because the JSON object is dumped in key
  // order. Null and absent args both reach the tool as null. The number 12345678901234567 lies
  // above 2^53, so a detour through a double could change its digits.
  const std::vector<Case> cases = {
      {R"({"tool_name":"list_sessions","args":{"_project_scope":"web","project":"other","limit":5}})",
       "{\"content\":\"[\\\"s1\\\"]\"}\n", "list_sessions",
       R"({"_project_scope":"web","limit":5,"project":"other"})"},
      {R"({"tool_name":"search_sessions","args":null})", "{\"content\":\"[\\\"s1\\\"]\"}\n",
       "search_sessions", "null"},
      {R"({"tool_name":"get_session_messages"})", "{\"content\":\"[\\\"s1\\\"]\"}\n", "get_session_messages",
       "null"},
      {R"({"tool_name":"fails","args":{}})",
       "{\"content\":\"{\\\"partial\\\":1}\",\"error\":\"no such project\"}\n", "fails", "{}"},
      {R"({"tool_name":"silent","args":{"big":12345678901234567}})", "{}\n", "silent",
       R"({"big":12345678901234567})"},
  };
  for (const Case& c : cases) {
    Reply r = Execute("call-1", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  std::vector<ArgRecorder::Call> calls = tools.calls();
  // The requests run one after another, so call i belongs to case i.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].tool, cases[i].tool);
    EXPECT_EQ(calls[i].args, cases[i].args);
    // The tool runs under the request's context, time limit included.
    EXPECT_TRUE(calls[i].has_deadline);
  }

  std::vector<std::string> lines;
  base::SetLogOutputCallback([&](std::string_view line) { lines.emplace_back(line); });
  // No handler runs for this name. The reply is still a 200, and the log line adds the call id,
  // which the reply lacks.
  Reply unknown = Execute("c-9", R"({"tool_name":"missing","args":{}})");
  base::SetLogOutputDiscard();
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown tool: missing\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("local-tools: unknown tool \"missing\" (call_id=c-9) \u2014 manifest/registry drift"),
      std::string::npos)
      << lines[0];
}

// The server's own registry over an index synced from the corpus: the
// page's project scope reaches the tool's queries; a name the registry
// lacks is unknown.
TEST_F(LocalToolsTest, TheServersOwnToolsReadTheIndex) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  auto first = db_->GetSession(base::Context::Background(), ids[0]);
  ASSERT_TRUE(first.ok() && first->has_value());
  const std::string project = (*first)->project;
  ASSERT_FALSE(project.empty());

  // The tool's content is a string that itself holds JSON, so it is parsed a second time after the
  // reply. An error field fails the check here, before a caller looks at the rows.
  auto list = [&](const nlohmann::json& args) {
    Reply r = Execute("c1", nlohmann::json{{"tool_name", "list_sessions"}, {"args", args}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json().contains("error")) << r.body;
    return nlohmann::json::parse(r.json().value("content", "{}"));
  };
  // The two project arguments disagree on purpose: rows from the scoped project show that
  // _project_scope wins over "elsewhere". The limit has to leave room for all the corpus sessions,
  // since each id is looked for below.
  nlohmann::json scoped = list({{"_project_scope", project}, {"project", "elsewhere"}, {"limit", 100}});
  ASSERT_FALSE(scoped["sessions"].empty()) << scoped;
  std::vector<std::string> listed;
  for (const nlohmann::json& row : scoped["sessions"]) {
    EXPECT_EQ(row["project"], project) << row;
    listed.push_back(row["id"]);
  }
  for (const std::string& id : ids) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << id;
  }
  // A scope that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(list({{"_project_scope", "nothing-here"}})["sessions"].empty());

  // Here the real registry is asked, so this also shows that it offers no tool by this name.
  Reply r = Execute("c1", R"({"tool_name":"delete_sessions","args":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"unknown tool: delete_sessions\"}\n");
}

TEST_F(LocalToolsTest, BadRequestsAnswer400) {
  ArgRecorder tools;
  opts_.local_tools = tools.Registry();
  struct Case {
    std::string body;
    std::string error;
  };
  // The first five fail in decoding, as does the empty body. The last three decode without error
  // and are refused afterwards, because the name is still empty. The name "x" is not registered,
  // yet the answer is about the body: decoding comes before the lookup.
  const std::vector<Case> cases = {
      {R"({"tool_name":"x","args":{},"extra":1})", "bad request: json: unknown field \"extra\""},
      {R"({"tool_name":7})",
       "bad request: json: cannot unmarshal number into Go struct field localToolsExecuteRequest.tool_name "
       "of "
       "type string"},
      {R"({"tool_name":"x","args":[1]})",
       "bad request: json: cannot unmarshal array into Go struct field localToolsExecuteRequest.args of type "
       "map[string]interface {}"},
      {R"(["x"])",
       "bad request: json: cannot unmarshal array into Go value of type server.localToolsExecuteRequest"},
      {"", "bad request: EOF"},
      {R"({"args":{}})", "tool_name required"},
      {R"({"tool_name":""})", "tool_name required"},
      {"null", "tool_name required"},
  };
  for (const Case& c : cases) {
    Reply r = Execute("c1", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.body;
  }
  // Only the start of the message is checked, which leaves the parser's wording free to change.
  Reply not_json = Execute("c1", "{nope");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.json()["error"].get<std::string>().rfind("bad request: ", 0), 0u);
  // Another method is the route table's to refuse.
  EXPECT_EQ(Call("GET", "/api/v1/local-tools/c1/execute").status, 405);
}

}  // namespace
}  // namespace tarnwick::server::testing
