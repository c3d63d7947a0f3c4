/*
 * Runs whole chat turns against a scripted fake of the agent service and checks what leaves the
 * runner: the requests, the emitted events, the result document, the archive, the telemetry and
 * the log. The fixture builds options around recording fakes, sets the script, and its Turn helper
 * runs one turn and gathers everything into an Outcome. Table-driven tests start a new fake server
 * for each case so that request counts begin at zero. Two plain tests call the generated-UI and
 * tool-request helpers directly, without a server.
 */
#include "internal/runs/cloud_runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/auth.h"
#include "internal/runs/cloud_test_util.h"
#include "internal/runs/cloud_turn.h"
#include "internal/runs/runs_test_util.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/fake_server.h"

namespace tarnwick::runs {
namespace {

using nlohmann::json;
using testing::CountingTokens;
using testing::RecordingEmitter;
using testing::RecordingRecorder;
using testing::RecordingTools;
using testutil::FakeCorvane;

// The smallest payload that runs a full turn, plus the message id and title that the archive must
// carry. Its session id has to match the one in Finish, or the turn rejects the event.
constexpr char kPayload[] =
    R"({"session_id":"s1","user_message":"hello","user_message_id":"u1","title":"T"})";

// `extra` goes in before the closing brace and must begin with a comma. It may repeat a key given
// here, such as "error" or "aborted"; the last one counts, which is how the cases below override
// the defaults.
std::string Finish(const std::string& extra = "") {
  return R"({"session_id":"s1","message_id":"m1","suggested_actions":["next"],"error":null,"aborted":false)" +
         extra + "}";
}

// What one turn left behind, copied out so that it can be inspected after the runner and the
// emitter are gone.
struct Outcome {
  base::Status err;
  Result result;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> refs;
  // Gives a null value when there is no result document, so a test can ask for it without parsing
  // empty text.
  json doc() const { return result.json.empty() ? json() : json::parse(result.json); }
  // Goes through the real encoder, so the tests see the archive's own key names and which empty
  // fields it leaves out.
  json archive() const {
    if (!result.archive) return json();
    auto text = EncodeArchiveRequest(*result.archive);
    return json::parse(text.value());
  }
};

class CloudRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // The callbacks capture the fixture, so the options must not be used beyond the test. Tests that
  // need another server, token provider or limit change the returned copy.
  CloudRunnerOptions Opts() {
    CloudRunnerOptions o;
    // The trailing slash is deliberate: the request targets checked below hold only if the runner
    // drops it.
    o.base_url = fake_.Url() + "/";
    o.token = tokens_;
    o.tools = tools_;
    o.telemetry = &rec_;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    // Records the wait instead of sleeping, so retry tests are quick and can check the exact
    // delays. Like the real wait, it returns false once the context has ended.
    o.retry_wait = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d.count());
      return !ctx.Done();
    };
    return o;
  }

  // `opts` replaces the fixture's options completely; with null the turn goes to `fake_`. A runner
  // is built for each call, so nothing carries over from one turn to the next except the shared
  // fakes.
  Outcome Turn(const std::string& payload, const std::string& project = "",
               const base::Context& ctx = base::Context::Background(), CloudRunnerOptions* opts = nullptr) {
    CloudRunner runner(opts != nullptr ? *opts : Opts());
    Params p;
    p.kind = "chat";
    p.backend = "cloud";
    p.project = project;
    p.payload = payload;
    RecordingEmitter emitter;
    Outcome out;
    out.err = runner.Run(ctx, p, emitter, &out.result);
    out.events = emitter.Events();
    out.refs = emitter.Refs();
    return out;
  }

  // Sets what `fake_` does for the turns that follow. Tests with a server of their own set its
  // script directly.
  void Script(std::vector<FakeCorvane::AgentStep> steps, std::vector<int> tool_statuses = {}) {
    FakeCorvane::AgentScript s;
    s.steps = std::move(steps);
    s.tool_result_statuses = std::move(tool_statuses);
    fake_.SetAgentScript(std::move(s));
  }

  // Everything that did not go to the prompt stream, in the order received; in these tests that
  // means the tool results.
  std::vector<FakeCorvane::Received> ToolPosts() {
    std::vector<FakeCorvane::Received> out;
    for (auto& r : fake_.AgentRequests())
      if (r.target != "/agent/prompt/stream") out.push_back(r);
    return out;
  }

  FakeCorvane fake_;
  std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
  std::shared_ptr<RecordingTools> tools_ = std::make_shared<RecordingTools>();
  RecordingRecorder rec_;
  // Guards `logs_` and `waits_`, which the callbacks in Opts fill.
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int64_t> waits_;
};

TEST_F(CloudRunnerTest, FullTurnWithToolCall) {
  tools_->Add("list_sessions", [](const base::Context&, std::string_view) {
    return ToolResult{R"({"sessions":[]})", ""};
  });
  // The first event holds 2^53 + 1, which a double cannot represent, and 1.50, whose last zero a
  // reformatted number would lose. The tool request brings a project scope of its own that must
  // not reach the tool, and the third delta is not an object, so it may add no text.
  Script({FakeCorvane::Frame("turn.start", R"({"n":9007199254740993,"b":1.50,"a":"x"})"),
          FakeCorvane::Frame("text.delta", R"({"text":"Hel"})"),
          FakeCorvane::Frame(
              "local_tool.request",
              R"({"call_id":"c/1","tool_name":"list_sessions","args":{"limit":5,"_project_scope":"evil"}})"),
          FakeCorvane::Pause(), FakeCorvane::Frame("text.delta", R"({"text":"lo"})"),
          FakeCorvane::Frame("text.delta", R"(["not","an","object"])"),
          FakeCorvane::Frame("finish", Finish(R"(,"history_persisted":true,"generated_ui":{"k":1})"))});
  Outcome o = Turn(kPayload, "  proj  ");
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.refs, (std::vector<std::string>{"s1"}));

  // The prompt: six keys in order, the token, the stream's Accept.
  auto reqs = fake_.AgentRequests();
  // One prompt and one tool result; a needless retry of either would show here.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"agent_context":"{}","is_analysis":false,"model":null,"project":"  proj  ","session_id":"s1","user_message":"hello"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  // The tool saw the trimmed project as its scope, never the service's.
  EXPECT_EQ(tools_->Calls(), (std::vector<std::pair<std::string, std::string>>{
                                 {"list_sessions", R"({"limit":5,"_project_scope":"proj"})"}}));
  EXPECT_EQ(reqs[1].target, "/agent/sessions/s1/local-tool/c%2F1/result");
  EXPECT_EQ(reqs[1].body, R"({"content":"{\"sessions\":[]}","error":null})");
  // The delivery asks the provider for a token again instead of reusing the prompt's.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_FALSE(reqs[1].Has("Accept"));

  // Every event passed on in order; the tool request as the service sent it.
  ASSERT_EQ(o.events.size(), 6u);
  EXPECT_EQ(o.events[2].second,
            R"({"call_id":"c/1","tool_name":"list_sessions","args":{"limit":5,"_project_scope":"evil"}})");
  EXPECT_EQ(o.events[5].first, "finish");
  EXPECT_EQ(
      o.events[5].second,
      R"({"session_id":"s1","message_id":"m1","suggested_actions":["next"],"error":null,"aborted":false,)"
      R"("history_persisted":true,"generated_ui":{"k":1},"generated_ui_status":"accepted"})");

  EXPECT_EQ(o.result.json,
            R"({"sessionId":"s1","assistantText":"Hello","messageId":"m1","suggestedActions":["next"],)"
            R"("generatedUi":{"k":1},"generatedUIStatus":"accepted","historyPersisted":true})");
  json a = o.archive();
  EXPECT_EQ(a["session_id"], "s1");
  EXPECT_EQ(a["title"], "T");
  EXPECT_EQ(a["user_text"], "hello");
  EXPECT_EQ(a["assistant_text"], "Hello");
  EXPECT_EQ(a["user_message_id"], "u1");
  EXPECT_EQ(a["assistant_message_id"], "m1");
  EXPECT_EQ(a["generated_ui"], json::parse(R"({"k":1})"));
  // The trace: keys sorted, numbers as written, "type" the event's name.
  auto traj = EncodeArchiveRequest(*o.result.archive).value();
  // Looks in the encoded text, because parsing would turn 1.50 into 1.5 and hide a changed number.
  EXPECT_NE(traj.find(R"({"a":"x","b":1.50,"n":9007199254740993,"type":"turn.start"})"), std::string::npos)
      << traj;
  // Seven scripted steps give six events, the pause being none. The three deltas stay out of the
  // trace, which leaves turn.start, the tool request and finish.
  ASSERT_EQ(a["trajectory"].size(), 3u);
  EXPECT_EQ(a["trajectory"][1]["type"], "local_tool.request");
  EXPECT_EQ(a["trajectory"][2]["type"], "finish");

  auto lines = rec_.Lines();
  // One line for running the tool, one for delivering its result and one for the generated UI, in
  // that order.
  ASSERT_EQ(lines.size(), 3u);
  // The duration differs from run to run, so the line is compared in two pieces around it.
  EXPECT_EQ(lines[0].rfind("app_local_tool_finished{attempts=int:1,duration_ms=int:", 0), 0u);
  EXPECT_NE(lines[0].find("outcome=success,phase=execute}"), std::string::npos);
  EXPECT_NE(lines[1].find("outcome=success,phase=deliver}"), std::string::npos);
  EXPECT_EQ(lines[2], "app_generated_ui_finished{outcome=accepted}");
}

// Bad payloads must fail before any request is sent. The document comes back in the one case that
// has a usable session id, since the document is built around it.
TEST_F(CloudRunnerTest, PayloadChecks) {
  struct Case {
    const char* what;
    std::string payload;
    std::string err;
    bool result;  // whether a result document comes back
  };
  // "neither" shows that the missing message is reported before the missing session. "blank
  // session" shows that the id is trimmed before it is tested, so three spaces count as none.
  const std::vector<Case> cases = {
      {"not JSON", "{", "cloud run: decoding payload: invalid JSON", false},
      {"wrong type", R"({"session_id":5,"user_message":"x"})",
       "cloud run: decoding payload: json: session_id is not a string", false},
      {"no user message", R"({"session_id":"s1"})", "cloud run: user_message required", true},
      {"neither", R"({})", "cloud run: user_message required", false},
      {"no session", R"({"user_message":"x"})", "cloud run: session_id required", false},
      {"blank session", R"({"session_id":"   ","user_message":"x"})", "cloud run: session_id required",
       false},
  };
  for (const Case& c : cases) {
    Outcome o = Turn(c.payload);
    EXPECT_EQ(o.err.message(), c.err) << c.what;
    EXPECT_EQ(!o.result.json.empty(), c.result) << c.what;
    EXPECT_FALSE(o.result.archive.has_value()) << c.what;
    if (c.result) {
      EXPECT_EQ(o.result.json,
                R"({"sessionId":"s1","assistantText":"","messageId":null,"suggestedActions":null})");
    }
  }
  // Covers all the cases together, as they share the fixture's server.
  EXPECT_EQ(fake_.PromptCount(), 0);
}

// The payload's " abc " must become "abc" in the saved reference, the prompt, the result and the
// archive. Otherwise the service's finish event, which names "abc", would be refused as another
// session's.
TEST_F(CloudRunnerTest, TrimmedSessionIdEverywhere) {
  Script({FakeCorvane::Frame("text.delta", R"({"text":"a"})"),
          FakeCorvane::Frame("finish", R"({"session_id":"abc","message_id":""})")});
  Outcome o = Turn(
      R"({"session_id":" abc ","user_message":"hi","model":"m-1","agent_context":"ctx","is_analysis":true})");
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.refs, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(
      fake_.AgentRequests()[0].body,
      R"({"agent_context":"ctx","is_analysis":true,"model":"m-1","project":null,"session_id":"abc","user_message":"hi"})");
  EXPECT_EQ(o.doc()["sessionId"], "abc");
  // The finish event gives an empty message id, which is treated as missing: null in the document
  // and the emitted event, and no key at all in the archive.
  EXPECT_TRUE(o.doc()["messageId"].is_null());
  EXPECT_EQ(o.archive()["session_id"], "abc");
  EXPECT_EQ(o.archive()["model"], "m-1");
  EXPECT_FALSE(o.archive().contains("assistant_message_id"));
  EXPECT_EQ(o.events.back().second,
            R"({"session_id":"abc","message_id":null,"suggested_actions":null,"error":null,"aborted":false,)"
            R"("generated_ui":null,"generated_ui_status":"absent"})");
}

// Covers answers to the prompt other than a plain 200. One retry is allowed, after a 401 and with
// a provider that can invalidate; a 500 is final at once.
TEST_F(CloudRunnerTest, PromptAnswers) {
  struct Case {
    const char* what;
    std::vector<int> statuses;
    bool can_invalidate;
    std::string err;
    std::string code;
    int prompts;
    int invalidations;
  };
  const std::vector<Case> cases = {
      {"401 then 200 after invalidating", {401, 200}, true, "", "", 2, 1},
      {"401 twice",
       {401, 401},
       true,
       "cloud run: agent service rejected refreshed credentials",
       "auth_unavailable",
       2,
       1},
      {"401 without invalidate",
       {401},
       false,
       "cloud run: agent service rejected credentials",
       "auth_unavailable",
       1,
       0},
      {"500 quoted", {500}, true, "cloud run: agent service returned 500: refused 500 body", "", 1, 0},
  };
  for (const Case& c : cases) {
    FakeCorvane fake;
    ASSERT_TRUE(fake.Start());
    FakeCorvane::AgentScript s;
    s.prompt_statuses = c.statuses;
    // The surrounding spaces and the newline must be gone from the error text, which quotes the
    // body trimmed.
    s.error_body = "  refused 500 body\n";
    s.steps = {FakeCorvane::Frame("finish", Finish())};
    fake.SetAgentScript(s);
    auto tokens = std::make_shared<CountingTokens>(c.can_invalidate);
    CloudRunnerOptions o = Opts();
    o.base_url = fake.Url();
    o.token = tokens;
    Outcome out = Turn(kPayload, "", base::Context::Background(), &o);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    EXPECT_EQ(fake.PromptCount(), c.prompts) << c.what;
    EXPECT_EQ(tokens->invalidations.load(), c.invalidations) << c.what;
    // Even a turn that never got a stream returns a document, since the web application reads the
    // error code from it.
    ASSERT_FALSE(out.result.json.empty()) << c.what;
    EXPECT_EQ(out.doc().value("errorCode", ""), c.code) << c.what;
    // No 200 answer means no archive, however much error text was received.
    if (!c.err.empty()) {
      EXPECT_FALSE(out.result.archive.has_value()) << c.what;
    }
  }
}

// The error text names the operation and the cause, while the code depends on the cause alone. The
// first case wraps its sentinel to show that it is found below the surface; an ordinary failure
// falls back to "auth_unavailable".
TEST_F(CloudRunnerTest, TokenFailuresCarryTheSignInCode) {
  struct Case {
    base::Status cause;
    std::string code;
  };
  const std::vector<Case> cases = {
      {base::Status::Wrap(config::kErrNotAuthenticated, "loading"), "not_authenticated"},
      {config::kErrSessionExpired, "session_expired"},
      {base::Status::Error("keychain locked"), "auth_unavailable"},
  };
  for (const Case& c : cases) {
    tokens_->fail = c.cause;
    Outcome o = Turn(kPayload);
    EXPECT_EQ(o.err.message(), "cloud run: acquiring token: " + c.cause.message());
    EXPECT_EQ(o.doc()["errorCode"], c.code);
  }
  // A cancelled turn must not send the user to sign in again.
  EXPECT_EQ(ChatAuthErrorCode(base::Status::Wrap(base::kErrCanceled, "x")), "");
}

// Following the redirect would send the prompt, and possibly the bearer token, to another host.
// The 307 is reported like any other refusal; the text after the colon is empty because the answer
// has no body.
TEST_F(CloudRunnerTest, RedirectIsNotFollowed) {
  testutil::FakeServer other;
  std::atomic<int> hits{0};
  other.server().Post(".*", [&](const httplib::Request&, httplib::Response& w) {
    ++hits;
    w.status = 200;
  });
  ASSERT_TRUE(other.Start());
  FakeCorvane::AgentScript s;
  s.status = 307;
  s.location = other.Url("/agent/prompt/stream");
  fake_.SetAgentScript(s);
  Outcome o = Turn(kPayload);
  EXPECT_EQ(o.err.message(), "cloud run: agent service returned 307: ");
  // Two counts, one from the handler and one from the server, so that a request which misses the
  // handler's route is noticed too.
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(other.requests(), 0);
}

// Each case scripts a stream and states the error, whether an archive results and how many events
// reach the emitter. The last two can differ, because tracing and emitting are separate steps.
TEST_F(CloudRunnerTest, EventRules) {
  struct Case {
    const char* what;
    std::vector<FakeCorvane::AgentStep> steps;
    std::string err;
    bool archive;
    size_t emitted;
  };
  // The contrasts matter here. Array data is emitted but not traced, so it gives an event and no
  // archive. A bad tool request is traced but not emitted, so it gives an archive and no event. A
  // refused finish does neither, while an event after a good finish fails the turn but keeps the
  // archive.
  const std::vector<Case> cases = {
      {"finish with an error text",
       {FakeCorvane::Frame("finish", Finish(R"(,"error":"boom","aborted":true)"))},
       "boom",
       true,
       1},
      {"finish aborted",
       {FakeCorvane::Frame("finish", Finish(R"(,"aborted":true)"))},
       "run aborted",
       true,
       1},
      {"finish with an empty error", {FakeCorvane::Frame("finish", Finish(R"(,"error":"")"))}, "", true, 1},
      {"finish of another session",
       {FakeCorvane::Frame("finish", R"({"session_id":"s2"})")},
       R"(cloud run: finish session_id "s2" does not match run session_id "s1")",
       false,
       0},
      {"finish without a session",
       {FakeCorvane::Frame("finish", R"({"message_id":"m"})")},
       "cloud run: finish payload missing session_id",
       false,
       0},
      {"malformed finish",
       {FakeCorvane::Frame("finish", R"({"session_id":"s1","aborted":"yes"})")},
       "cloud run: malformed finish payload: json: aborted is not a boolean",
       false,
       0},
      {"event after finish",
       {FakeCorvane::Frame("finish", Finish()), FakeCorvane::Frame("thinking.delta", R"({"t":1})")},
       R"(cloud run: received "thinking.delta" event after finish)",
       true,
       1},
      {"no finish, no events", {}, "cloud run: stream ended before finish event", false, 0},
      {"no finish after text",
       {FakeCorvane::Frame("text.delta", R"({"text":"part"})")},
       "cloud run: stream ended before finish event",
       true,
       1},
      {"array data is passed on, not traced",
       {FakeCorvane::Frame("tool.call", "[1,2]")},
       "cloud run: stream ended before finish event",
       false,
       1},
      {"tool request without a call id",
       {FakeCorvane::Frame("local_tool.request", R"({"tool_name":"x"})")},
       R"(cloud run: local_tool.request missing required fields (call_id="" tool_name="x"))",
       true,
       0},
      {"malformed tool request",
       {FakeCorvane::Frame("local_tool.request", R"({"call_id":1})")},
       "cloud run: malformed local_tool.request payload: json: call_id is not a string",
       true,
       0},
  };
  for (const Case& c : cases) {
    FakeCorvane fake;
    ASSERT_TRUE(fake.Start());
    FakeCorvane::AgentScript s;
    s.steps = c.steps;
    fake.SetAgentScript(s);
    CloudRunnerOptions o = Opts();
    o.base_url = fake.Url();
    Outcome out = Turn(kPayload, "", base::Context::Background(), &o);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    EXPECT_EQ(out.result.archive.has_value(), c.archive) << c.what;
    EXPECT_EQ(out.events.size(), c.emitted) << c.what;
  }
  // The result after a late event still carries the finish event's fields.
  Script({FakeCorvane::Frame("finish", Finish()), FakeCorvane::Frame("x", "{}")});
  Outcome o = Turn(kPayload);
  EXPECT_EQ(o.doc()["suggestedActions"], json::parse(R"(["next"])"));
  EXPECT_EQ(o.doc()["generatedUIStatus"], "absent");
}

// Each row gives the payload, the claimed status and the category, followed by what they must
// resolve to. Contradictions are the interesting rows: a payload with "absent" is dropped, and
// "accepted" with null becomes rejected/compile.
TEST(GeneratedUI, Resolution) {
  struct Case {
    std::string payload, status, category;
    GeneratedUI want;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}", "", "", {"{\"a\":1}", "accepted", ""}},
      {" null ", "", "", {"", "absent", ""}},
      {"{\"a\":1}", "absent", "", {"", "absent", ""}},
      {"[1]", "accepted", "", {"[1]", "accepted", ""}},
      {"null", "accepted", "", {"", "rejected", "compile"}},
      {"{}", "rejected", "decode", {"", "rejected", "decode"}},
      {"", "rejected", "compile", {"", "rejected", "compile"}},
      {"", "rejected", "other", {"", "rejected", "schema"}},
      {"{}", "weird", "", {"", "rejected", "schema"}},
  };
  for (const Case& c : cases) {
    GeneratedUI got = ResolveGeneratedUI(c.payload, c.status, c.category);
    EXPECT_EQ(got.payload, c.want.payload) << c.payload << "/" << c.status;
    EXPECT_EQ(got.outcome, c.want.outcome) << c.payload << "/" << c.status;
    EXPECT_EQ(got.category, c.want.category) << c.payload << "/" << c.status;
  }
}

// Ids come from outside and must stay one path segment each, so "/", "?", "#" and spaces are
// escaped. A segment of "." or ".." is escaped as well, since URL handling would otherwise resolve
// it as a step in the path.
TEST(ToolRequests, PathsAndArguments) {
  EXPECT_EQ(ToolResultPath("a b/c", "x?y#z"), "/agent/sessions/a%20b%2Fc/local-tool/x%3Fy%23z/result");
  EXPECT_EQ(ToolResultPath(".", ".."), "/agent/sessions/%2E/local-tool/%2E%2E/result");
  EXPECT_EQ(ToolResultPath("s:1@x", "c.1"), "/agent/sessions/s:1@x/local-tool/c.1/result");
  struct Case {
    std::string args, project, want;
  };
  // The service's `_project_scope` is always removed, and the run's project is put in its place if
  // there is one. A separate "project" argument is left alone. The number 1e400 is beyond a
  // double's range and survives because it is carried as text.
  const std::vector<Case> cases = {
      {"", "", "{}"},
      {"null", "p", R"({"_project_scope":"p"})"},
      {R"({"_project_scope":"x","q":1e400})", "", R"({"q":1e400})"},
      {R"({"project":"a","_project_scope":"x"})", "b", R"({"project":"a","_project_scope":"b"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolArguments(c.args, c.project).value(), c.want) << c.args;
}

// Checks how often a tool result is posted, how long the runner waits between tries and when it
// gives up. The tool is unknown in every case, so the body is the same and the answers of the
// service are the one thing that varies.
TEST_F(CloudRunnerTest, ToolResultDelivery) {
  struct Case {
    const char* what;
    std::vector<int> statuses;
    bool can_invalidate;
    std::string err;  // "" when the turn completes
    int posts;
    std::vector<int64_t> waits;
    std::string category;
    int invalidations;
  };
  // A 503 is retried up to three posts with waits of 250 and then 500 ms; a 404 ends at once. A
  // 401 is retried once after invalidating, so a second 401 is final and is categorised as
  // "rejected", while a provider that cannot invalidate gives "auth" after one post.
  const std::vector<Case> cases = {
      {"503 three times",
       {503, 503, 503},
       true,
       "cloud run: tool result delivery failed after 3 attempts: tool result rejected 503 (call_id=c1): "
       "refused 503",
       3,
       {250, 500},
       "upstream",
       0},
      {"404 is final",
       {404},
       true,
       "cloud run: tool result rejected 404 (call_id=c1): refused 404",
       1,
       {},
       "rejected",
       0},
      {"401 then 204", {401, 204}, true, "", 2, {250}, "", 1},
      {"401 without invalidate",
       {401},
       false,
       "cloud run: tool result rejected 401 (call_id=c1): token provider cannot invalidate cached "
       "credentials",
       1,
       {},
       "auth",
       0},
      {"401 twice is final",
       {401, 401},
       true,
       "cloud run: tool result rejected 401 (call_id=c1): refused 401",
       2,
       {250},
       "rejected",
       1},
  };
  for (const Case& c : cases) {
    FakeCorvane fake;
    ASSERT_TRUE(fake.Start());
    FakeCorvane::AgentScript s;
    s.steps = {FakeCorvane::Frame("local_tool.request", R"({"call_id":"c1","tool_name":"nope"})"),
               FakeCorvane::Pause(), FakeCorvane::Frame("finish", Finish())};
    s.tool_result_statuses = c.statuses;
    fake.SetAgentScript(s);
    auto tokens = std::make_shared<CountingTokens>(c.can_invalidate);
    CloudRunnerOptions o = Opts();
    o.base_url = fake.Url();
    o.token = tokens;
    {
      // The recorded waits belong to the fixture and would otherwise add up over the cases.
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    RecordingRecorder rec;
    o.telemetry = &rec;
    if (!c.err.empty()) fake.ReleaseAgent();  // the stream ends by itself
    Outcome out = Turn(kPayload, "", base::Context::Background(), &o);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    std::vector<FakeCorvane::Received> posts;
    for (auto& r : fake.AgentRequests())
      if (r.target != "/agent/prompt/stream") posts.push_back(r);
    ASSERT_EQ(static_cast<int>(posts.size()), c.posts) << c.what;
    // An unknown tool's error travels to the service; the turn goes on.
    EXPECT_EQ(posts[0].body, R"({"content":"","error":"unknown tool: nope"})") << c.what;
    // The prompt took tok-1 and each post takes a new one, so three posts end with tok-4.
    EXPECT_EQ(posts.back().Header("Authorization"), "Bearer tok-" + std::to_string(c.posts + 1)) << c.what;
    EXPECT_EQ(tokens->invalidations.load(), c.invalidations) << c.what;
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(waits_, c.waits) << c.what;
    }
    auto lines = rec.Lines();
    // The first two lines are checked, running the tool before delivering its result; a completed
    // turn adds one for the generated UI.
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_NE(lines[0].find("error_category=unknown_tool,outcome=failed,phase=execute"), std::string::npos)
        << lines[0];
    const std::string deliver = "attempts=int:" + std::to_string(c.posts);
    EXPECT_EQ(lines[1].rfind("app_local_tool_finished{" + deliver, 0), 0u) << lines[1];
    if (c.category.empty()) {
      EXPECT_NE(lines[1].find("outcome=success,phase=deliver"), std::string::npos) << lines[1];
    } else {
      EXPECT_NE(lines[1].find("error_category=" + c.category + ",outcome=failed,phase=deliver"),
                std::string::npos)
          << lines[1];
    }
  }
  // The log is not cleared between cases, so its first line comes from the first case.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_[0], R"(cloud run: unknown local tool "nope" (call_id=c1))");
}

// A runner without tools still has to answer the request: the reason goes to the service as the
// tool's error, and the turn completes.
TEST_F(CloudRunnerTest, NoToolRegistry) {
  Script({FakeCorvane::Frame("local_tool.request", R"({"call_id":"c1","tool_name":"list_sessions"})"),
          FakeCorvane::Pause(), FakeCorvane::Frame("finish", Finish())});
  CloudRunnerOptions o = Opts();
  o.tools = nullptr;
  Outcome out = Turn(kPayload, "", base::Context::Background(), &o);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(ToolPosts().at(0).body, R"({"content":"","error":"local tool registry unavailable"})");
}

// Once a tool has run, its result is posted even though the run was cancelled meanwhile, so
// delivery cannot depend on the cancelled context. The turn itself ends with the cancellation and
// keeps the text received so far.
TEST_F(CloudRunnerTest, AbortDuringToolStillDeliversResult) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testing::Latch in_tool;
  // `cancel` is copied by an init-capture because a structured binding cannot be captured by name
  // before C++20.
  tools_->Add("search_sessions", [&, cancel = cancel](const base::Context& tool_ctx, std::string_view) {
    in_tool.Open();
    cancel();  // the user aborts while the tool runs
    EXPECT_TRUE(tool_ctx.Done());
    return ToolResult{"[]", ""};
  });
  Script({FakeCorvane::Frame("text.delta", R"({"text":"so far"})"),
          FakeCorvane::Frame("local_tool.request", R"({"call_id":"c9","tool_name":"search_sessions"})"),
          FakeCorvane::Pause(), FakeCorvane::Frame("finish", Finish())});
  Outcome o = Turn(kPayload, "", ctx);
  // The caller's cancellation must win over the read error that it causes.
  EXPECT_TRUE(o.err.Is(base::kErrCanceled)) << o.err.message();
  auto posts = ToolPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"content":"[]","error":null})");
  ASSERT_TRUE(o.result.archive.has_value());
  EXPECT_EQ(o.result.archive->assistant_text, "so far");
  // Cancelling is not a sign-in problem, so the key is missing altogether.
  EXPECT_EQ(o.doc().value("errorCode", "none"), "none");
}

// Every limit is hit after the delta "partial" has arrived, and that text must survive in both the
// document and the archive.
TEST_F(CloudRunnerTest, TurnLimits) {
  struct Case {
    const char* what;
    std::vector<FakeCorvane::AgentStep> steps;
    CloudLimits limits;
    std::string err;
  };
  // Each set lowers one limit and keeps the defaults for the rest, so no other limit can end the
  // turn first.
  CloudLimits idle;
  idle.idle = std::chrono::milliseconds(500);
  CloudLimits whole;
  whole.turn = std::chrono::milliseconds(800);
  CloudLimits bytes;
  // "partial" takes 7 bytes and "123456" would make 13, one more than allowed.
  bytes.turn_bytes = 12;
  CloudLimits event;
  // Counts the event's whole data, not just its text: `{"text":"partial"}` is 18 bytes and passes,
  // while the longer one is 30.
  event.event_bytes = 20;
  const std::vector<Case> cases = {
      {"idle",
       {FakeCorvane::Frame("text.delta", R"({"text":"partial"})"), FakeCorvane::Hold()},
       idle,
       "cloud run: agent service stream idle for 500ms"},
      {"whole turn",
       {FakeCorvane::Frame("text.delta", R"({"text":"partial"})"), FakeCorvane::Hold()},
       whole,
       "cloud run: turn exceeded 800ms"},
      {"text and trace size",
       {FakeCorvane::Frame("text.delta", R"({"text":"partial"})"),
        FakeCorvane::Frame("text.delta", R"({"text":"123456"})"), FakeCorvane::Hold()},
       bytes,
       "cloud run: turn exceeded 12 bytes"},
      {"one event's data",
       {FakeCorvane::Frame("text.delta", R"({"text":"partial"})"),
        FakeCorvane::Frame("text.delta", R"({"text":"far too long for it"})"), FakeCorvane::Hold()},
       event,
       "cloud run: event stream event data longer than 20 bytes"},
  };
  for (const Case& c : cases) {
    FakeCorvane fake;
    ASSERT_TRUE(fake.Start());
    FakeCorvane::AgentScript s;
    s.steps = c.steps;
    fake.SetAgentScript(s);
    CloudRunnerOptions o = Opts();
    o.base_url = fake.Url();
    o.limits = c.limits;
    Outcome out = Turn(kPayload, "", base::Context::Background(), &o);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    ASSERT_TRUE(out.result.archive.has_value()) << c.what;
    EXPECT_EQ(out.result.archive->assistant_text, "partial") << c.what;
    EXPECT_EQ(out.doc()["assistantText"], "partial") << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::runs
