// The execute route of the browser-driven agent road, with a registry that
// records what its tools receive, and without one.
#include "internal/server/local_tools.h"

#include <mutex>
#include <string>
#include <vector>

#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

// Answers by tool name: "missing" has no handler, "fails" returns content and an error together,
// "silent" returns neither, and other names return a small JSON array. Each handler records its
// call first, so tests can compare what arrived.
class RecordingRegistry final : public LocalToolRegistry {
 public:
  struct Call {
    std::string tool;
    std::string args;
    bool has_deadline = false;
  };
  LocalToolHandler Lookup(std::string_view name) const override {
    if (name == "missing") return {};
    // Copied because the handler runs after Lookup has returned, when the view may no longer be
    // valid. The handler also keeps this, so the registry must outlive it.
    std::string tool(name);
    return [this, tool](const base::Context& ctx, std::string_view args) {
      std::lock_guard lock(mu_);
      // A deadline at the clock's maximum means that no time limit was set.
      calls_.push_back({tool, std::string(args), ctx.Deadline() != base::Context::Clock::time_point::max()});
      if (tool == "fails") return LocalToolResult{.content = "{\"partial\":1}", .error = "no such project"};
      if (tool == "silent") return LocalToolResult{};
      return LocalToolResult{.content = "[\"s1\"]", .error = ""};
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Lookup is const, yet its handlers append to calls_, so both members are mutable.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class LocalToolsTest : public ApiTest {
 protected:
  Reply Execute(const std::string& call_id, const std::string& body) {
    return Call("POST", "/api/v1/local-tools/" + call_id + "/execute", body);
  }
};

TEST_F(LocalToolsTest, ToolsRunWithTheirArgumentsUnchanged) {
  auto registry = std::make_shared<RecordingRegistry>();
  server().SetLocalTools(registry);
  struct Case {
    std::string body;
    std::string answer;
    std::string tool, args;
  };
  // Arguments keep their values but come out with sorted keys: project, limit in the first case
  // becomes limit, project. Null or absent args arrive as "", while an empty object stays "{}".
  // The last number lies above 2^53, so passing it through a double would alter it. Content is
  // itself JSON text and therefore appears escaped inside the answer.
  const std::vector<Case> cases = {
      {R"({"tool_name":"list_sessions","args":{"_project_scope":"web","project":"other","limit":5}})",
       "{\"content\":\"[\\\"s1\\\"]\"}\n", "list_sessions",
       R"({"_project_scope":"web","limit":5,"project":"other"})"},
      {R"({"tool_name":"search_sessions","args":null})", "{\"content\":\"[\\\"s1\\\"]\"}\n",
       "search_sessions", ""},
      {R"({"tool_name":"get_session_messages"})", "{\"content\":\"[\\\"s1\\\"]\"}\n", "get_session_messages",
       ""},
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
  std::vector<RecordingRegistry::Call> calls = registry->calls();
  // One record per request: no tool was skipped or run twice.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].tool, cases[i].tool);
    EXPECT_EQ(calls[i].args, cases[i].args);
    // The tool runs under the request's context, time limit included.
    EXPECT_TRUE(calls[i].has_deadline);
  }

  std::vector<std::string> lines;
  // The callback writes to the local lines, so it is installed for this one request and replaced
  // right after it.
  base::SetLogOutputCallback([&](std::string_view line) { lines.emplace_back(line); });
  Reply unknown = Execute("c-9", R"({"tool_name":"missing","args":{}})");
  base::SetLogOutputDiscard();
  // An unknown tool is a result for the agent, not a failed request: the status stays 200 and the
  // body carries the error.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"error\":\"unknown tool: missing\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("local-tools: unknown tool \"missing\" (call_id=c-9) \u2014 manifest/registry drift"),
      std::string::npos)
      << lines[0];
}

// With no registry attached the answer has the same form as for a name the registry lacks, so the
// page needs no separate case.
TEST_F(LocalToolsTest, WithoutARegistryEveryToolIsUnknown) {
  Reply r = Execute("c1", R"({"tool_name":"list_sessions","args":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"error\":\"unknown tool: list_sessions\"}\n");
}

TEST_F(LocalToolsTest, BadRequestsAnswer400) {
  // The attached registry would run "x", so the refusals come from the body and not from a lacking
  // tool.
  server().SetLocalTools(std::make_shared<RecordingRegistry>());
  struct Case {
    std::string body;
    std::string error;
  };
  // An extra field is refused even when the rest is valid. A null body decodes without error but
  // leaves the name empty, so it fails the later name check, while an empty body already fails in
  // decoding with EOF.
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
  Reply not_json = Execute("c1", "{nope");
  EXPECT_EQ(not_json.status, 400);
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(not_json.json()["error"].get<std::string>().rfind("bad request: ", 0), 0u);
  // Another method is the route table's to refuse.
  EXPECT_EQ(Call("GET", "/api/v1/local-tools/c1/execute").status, 405);
}

}  // namespace
}  // namespace tarnwick::server::testing
