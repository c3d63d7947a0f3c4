/*
 * Exercises the run routes with a real manager, database and cloud runner, while a scripted fake
 * plays the agent service. A test usually scripts the fake, attaches the runtime, creates a run
 * and then checks the answers, the stored row and the recorded telemetry. Pause steps hold the
 * fake until ReleaseAgent, so a run can be examined while it is still active. Live streams are
 * read through a listening port with a raw client. The last fixture attaches nothing and checks
 * the answer of each route in that state.
 */
#include "internal/server/runs/run_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/auth.h"
#include "internal/db/db_test_util.h"
#include "internal/runs/cloud_runner.h"
#include "internal/runs/cloud_test_util.h"
#include "internal/runs/manager.h"
#include "internal/runs/runs_test_util.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/http/test_client.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/ports.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {
namespace {

using nlohmann::json;
using testing::ApiTest;
using testing::RawClient;
using testing::Reply;
using testutil::FakeCorvane;

// A valid key, and also the id of the run it creates, which is why the tests put it into run
// paths.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// A second valid key, for a request that must not be taken for a repeat of the first.
constexpr char kKey2[] = "fedcba9876543210fedcba9876543210";

// The title appears both at the top level and inside params, so another title changes the input in
// two places. The arguments are pasted in without escaping and must not hold quotes or
// backslashes.
std::string ChatBody(const std::string& session = "chat-1", const std::string& title = "T") {
  return R"({"kind":"chat","backend":"cloud","title":")" + title +
         R"(","project":"proj","params":{"session_id":")" + session +
         R"(","user_message":"hello","title":")" + title + R"("}})";
}

// The data of a finish frame. EndToEnd finds these values again in the stored result under other
// names, such as message_id as messageId.
std::string Finish(const std::string& session = "chat-1") {
  return R"({"session_id":")" + session +
         R"(","message_id":"m1","suggested_actions":["more"],"aborted":false})";
}

// Holds the fake, the signed-in account, the recorder and the manager for one test. SetUp fills
// opts_ before Attach asks for the server, and a script has to be set before the run that uses it
// is created.
class RunRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(fake_.Start());
    // A signed-in account whose token is good for an hour: the server's own
    // token provider hands it out as it is.
    account_ = std::make_shared<config::Config>();
    account_->data_dir = dir_.File("data");
    account_->corvane_url = fake_.Url();
    account_->workos_url = fake_.Url();
    config::AuthCredentials c;
    const int64_t now = timeutil::Time::Now().Unix();
    // The token's own expiry and the stored expires_at are both now + 3600, so the two places
    // agree on the hour.
    token_ = FakeCorvane::MakeJWT("{\"client_id\":\"" + fake_.client_id +
                                  "\",\"exp\":" + std::to_string(now + 3600) + "}");
    c.access_token = token_;
    c.refresh_token = "rt-seed";
    // The fake has to know the same refresh token as the saved credentials.
    fake_.SetRefreshToken("rt-seed");
    c.expires_at = timeutil::Format(timeutil::Time::FromUnix(now + 3600));
    c.issued_at = timeutil::Format(timeutil::Time::FromUnix(now - 60));
    c.user_id = "user_01";
    ASSERT_TRUE(config::SaveCredentials(account_.get(), c).ok());
    opts_.account = account_;
    opts_.telemetry = &rec_;
    // Short enough for EventCursors to see a keep-alive comment within its wait; the default of 30
    // seconds would outlast it.
    opts_.run_stream_keepalive = std::chrono::milliseconds(100);
    // Some tests listen: a port of their own, named in every request.
    opts_.port = testutil::FreePort();
    // The manager borrows this store, so the store is made once here and is still there when
    // TearDown drops the manager.
    store_runs_ = runs::NewDBStore(db_.get());
  }
  void TearDown() override {
    manager_.reset();  // its tasks use the index and the fake
    ApiTest::TearDown();
  }

  // The real manager over the index with the real cloud runner aimed at the
  // fake; `with_runner` false leaves chat + cloud without a runner.
  void Attach(bool with_runner = true, runs::CloudLimits limits = {}) {
    runs::ManagerOptions mo;
    mo.recorder = &rec_;
    mo.log = [](std::string_view) {};
    manager_ = std::make_unique<runs::Manager>(base::Context::Background(), store_runs_.get(), mo);
    if (with_runner) {
      runs::CloudRunnerOptions o;
      o.base_url = fake_.Url();
      // Uses the server's own token provider through the adapter, so the signed-in account's token
      // travels the same path as in the running server.
      o.token = NewRunTokenProvider(server().NewAuthTokenProvider());
      o.tools = tools_;
      o.limits = limits;
      o.log = [](std::string_view) {};
      ASSERT_TRUE(manager_->Register({"chat", "cloud"}, std::make_shared<runs::CloudRunner>(o)).ok());
    }
    // Attached last, after the runner is registered, so no route can meet a manager that is still
    // being set up.
    server().AttachRunRuntime(NewManagerRuntime(manager_.get()), NewDBRunLedger(db_.get()));
  }

  // Replaces the whole script, not just the steps still to come.
  void Script(std::vector<FakeCorvane::AgentStep> steps) {
    FakeCorvane::AgentScript s;
    s.steps = std::move(steps);
    fake_.SetAgentScript(std::move(s));
  }

  // Hides the base method to add a Host with this test's port and, for anything but GET, an Origin
  // of the same host, as a page served from there would send.
  Reply Call(const std::string& method, const std::string& target, std::string body = {}, Headers h = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(opts_.port);
    h.Set("Host", host);
    if (method != "GET") h.Set("Origin", "http://" + host);
    return ApiTest::Call(method, target, std::move(body), std::move(h));
  }
  Reply Get(const std::string& target) { return Call("GET", target); }

  // An empty key sends no header at all, which is how the case without a key is made.
  Reply Create(const std::string& body, const std::string& key = kKey) {
    Headers h;
    if (!key.empty()) h.Set("Idempotency-Key", key);
    return Call("POST", "/api/v1/runs", body, h);
  }

  // Waits until the run is no longer active, then reads it.
  json WaitRun(const std::string& id) {
    // Sleeps for up to 2000 times 5 ms, about ten seconds. A run that never ends is not reported
    // here: the row is returned as it stands and the caller's checks fail on it.
    for (int i = 0; i < 2000; ++i) {
      auto run = db::RunLedger(*db_).GetRun(id);
      // A final status in the row is not enough; the manager must also have let the run go, so
      // that later requests find it inactive.
      if (run.ok() && run->status != "pending" && run->status != "running" && manager_->ActiveCount() == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Get("/api/v1/runs/" + id).json();
  }

  // Reads a live event stream through the listener until `needle`.
  struct Stream {
    std::unique_ptr<RawClient> client;
    bool ok = false;
  };
  // `extra` is raw header text, so each line in it must end with \r\n.
  Stream OpenEvents(const std::string& target, const std::string& extra = "") {
    Stream s;
    s.client = std::make_unique<RawClient>(server().port());
    // The order matters: connect, send the request, then wait up to five seconds for the content
    // type. `ok` stays false when any of these fails.
    s.ok = s.client->ok() && s.client->Get(target, extra) &&
           s.client->WaitFor("text/event-stream", std::chrono::milliseconds(5000));
    return s;
  }

  // Both service URLs of the account and the runner's base URL point to this one fake.
  FakeCorvane fake_;
  std::shared_ptr<config::Config> account_;
  std::string token_;
  // Shared by the server and the manager, so its lines hold the events of both.
  runs::testing::RecordingRecorder rec_;
  // Shared with the runner, so a test can add tools before a run and read the calls after it.
  std::shared_ptr<runs::testing::RecordingTools> tools_ = std::make_shared<runs::testing::RecordingTools>();
  std::unique_ptr<runs::Store> store_runs_;
  std::unique_ptr<runs::Manager> manager_;
};

TEST_F(RunRoutesTest, EndToEnd) {
  // The second member is the tool's error text. Left empty, it reaches the service as
  // "error":null, as checked further down.
  tools_->Add("list_sessions", [](const base::Context&, std::string_view) {
    return runs::ToolResult{R"({"sessions":[]})", ""};
  });
  // The first pause holds back all output until the event stream is open. The tool request asks
  // for the project "other", while the run belongs to "proj".
  Script({FakeCorvane::Pause(), FakeCorvane::Frame("text.delta", R"({"text":"Hi"})"),
          FakeCorvane::Frame(
              "local_tool.request",
              R"({"call_id":"c1","tool_name":"list_sessions","args":{"_project_scope":"other"}})"),
          FakeCorvane::Pause(), FakeCorvane::Frame("finish", Finish())});
  Attach();
  Listen();
  Reply created = Create(ChatBody());
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(created.json(), json::parse(std::string(R"({"id":")") + kKey +
                                        R"(","status":"pending","idempotent_replay":false})"));

  Stream s = OpenEvents(std::string("/api/v1/runs/") + kKey + "/events");
  ASSERT_TRUE(s.ok);
  fake_.ReleaseAgent();  // the stream starts once the client listens
  ASSERT_TRUE(s.client->WaitFor("event: run.finish", std::chrono::milliseconds(10000))) << s.client->buffer();
  const std::string& got = s.client->buffer();
  // The ids show that events are numbered from 1 without gaps, and that the manager's own
  // run.finish follows the service's finish.
  const size_t delta = got.find("id: 1\nevent: text.delta\ndata: {\"text\":\"Hi\"}\n\n");
  const size_t tool = got.find("id: 2\nevent: local_tool.request\n");
  const size_t fin = got.find("id: 3\nevent: finish\n");
  const size_t run_fin = got.find("id: 4\nevent: run.finish\n");
  EXPECT_NE(delta, std::string::npos) << got;
  // npos is the largest size_t, so a missing event fails as soon as it stands on the left of a
  // comparison. The last one never does, which is why it has its own check.
  EXPECT_LT(delta, tool);
  EXPECT_LT(tool, fin);
  EXPECT_LT(fin, run_fin);
  EXPECT_NE(run_fin, std::string::npos) << got;

  // The tool ran confined to the run's project, and its result reached the service.
  EXPECT_EQ(tools_->Calls().at(0).second, R"({"_project_scope":"proj"})");
  std::vector<FakeCorvane::Received> reqs = fake_.AgentRequests();
  // Exactly two requests: the prompt and the tool's result.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(reqs[1].target, "/agent/sessions/chat-1/local-tool/c1/result");
  EXPECT_EQ(reqs[1].body, R"({"content":"{\"sessions\":[]}","error":null})");

  json run = WaitRun(kKey);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["agent_session_ref"], "chat-1");
  EXPECT_EQ(run["params"]["user_message"], "hello");
  EXPECT_EQ(run["result"], json::parse(R"({"sessionId":"chat-1","assistantText":"Hi","messageId":"m1",)"
                                       R"("suggestedActions":["more"],"generatedUIStatus":"absent"})"));
  EXPECT_FALSE(run.contains("interruption_reason"));
  // Read through the ledger, because the route does not return the payload.
  auto archive = db::RunLedger(*db_).GetRunArchive(kKey);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(archive->status, "pending");
  EXPECT_EQ(json::parse(archive->payload_json)["assistant_text"], "Hi");

  // The same key and input again: the stored run, no second prompt.
  Reply replay = Create(ChatBody());
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.json(), json::parse(std::string(R"({"id":")") + kKey +
                                       R"(","status":"completed","idempotent_replay":true})"));
  EXPECT_EQ(fake_.PromptCount(), 1);
  // The same key with another title is a conflict.
  Reply conflict = Create(ChatBody("chat-1", "Other"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["code"], "run_idempotency_conflict");

  // A finished run's events are the run itself, as JSON.
  Reply events = Get(std::string("/api/v1/runs/") + kKey + "/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.content_type, "application/json");
  EXPECT_EQ(events.json()["status"], "completed");

  // Archive get and retry; aborting a finished run changes nothing.
  Reply a = Get(std::string("/api/v1/runs/") + kKey + "/archive");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["status"], "pending");
  EXPECT_EQ(a.json()["attempts"], 0);
  EXPECT_FALSE(a.json().contains("payload_json"));
  Reply retried = Call("POST", std::string("/api/v1/runs/") + kKey + "/archive/retry");
  EXPECT_EQ(retried.status, 200);
  // Completes the delivery directly in the ledger, so the second retry meets an archive that is
  // already done and must leave it so.
  ASSERT_TRUE(db::RunLedger(*db_).MarkRunArchiveCompleted(kKey).ok());
  retried = Call("POST", std::string("/api/v1/runs/") + kKey + "/archive/retry");
  EXPECT_EQ(retried.json()["status"], "completed");
  Reply aborted = Call("POST", std::string("/api/v1/runs/") + kKey + "/abort");
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.json()["status"], "completed");

  // The recorded lines list properties by key, so `attempts` comes before `outcome` although the
  // route names them the other way round.
  std::vector<std::string> lines = rec_.Lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("app_archive_retry_requested{attempts=int:0,outcome=requeued}"));
  // Marking the delivery completed counted it as an attempt.
  EXPECT_TRUE(has("app_archive_retry_requested{attempts=int:1,outcome=already_completed}"));
  EXPECT_TRUE(has("app_run_abort_requested{outcome=already_terminal}"));
}

TEST_F(RunRoutesTest, StalledServiceFailsTheRunAndKeepsThePartialText) {
  // The fake sends half an answer and then neither continues nor closes, so just the idle limit
  // can end the run.
  Script({FakeCorvane::Frame("text.delta", R"({"text":"half an ans"})"), FakeCorvane::Hold()});
  runs::CloudLimits limits;
  // Kept short for the test's sake; the expected error text repeats this value.
  limits.idle = std::chrono::milliseconds(500);
  Attach(true, limits);
  ASSERT_EQ(Create(ChatBody()).status, 202);
  json run = WaitRun(kKey);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error"], "cloud run: agent service stream idle for 500ms");
  // The text received before the failure has to survive in the result and, below, in the archive
  // payload.
  EXPECT_EQ(run["result"]["assistantText"], "half an ans");
  auto archive = db::RunLedger(*db_).GetRunArchive(kKey);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(json::parse(archive->payload_json)["assistant_text"], "half an ans");
}

TEST_F(RunRoutesTest, BusyChatAndAbort) {
  // The pause keeps the run active after its first delta, so both the second creation and the
  // abort meet a live run.
  Script({FakeCorvane::Frame("text.delta", R"({"text":"a"})"), FakeCorvane::Pause(),
          FakeCorvane::Frame("finish", Finish())});
  Attach();
  ASSERT_EQ(Create(ChatBody("chat-1")).status, 202);
  // Same chat (its id padded with spaces), second key: still busy.
  Reply busy = Create(ChatBody("  chat-1 "), kKey2);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(),
            json::parse(R"({"error":"this chat already has an active response","code":"run_session_busy"})"));
  // The route waits for the run to stop before it reads the row, so this answer must already say
  // "aborted".
  Reply aborted = Call("POST", std::string("/api/v1/runs/") + kKey + "/abort");
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.json()["status"], "aborted");
  EXPECT_EQ(Call("POST", "/api/v1/runs/nope/abort").status, 404);
  auto lines = rec_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app_run_abort_requested{outcome=accepted}"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app_run_abort_requested{outcome=not_found}"), lines.end());
  // Lets the paused fake go before the fixture is taken down.
  fake_.ReleaseAgent();
}

TEST_F(RunRoutesTest, CreationChecks) {
  // A working runner is attached, so the refusals below come from the checks and not from a
  // missing runner, except where the pair itself has none.
  Attach();
  struct Case {
    const char* what;
    std::string key;
    std::string body;
    int status;
    // Text that starts with a brace is compared with the whole answer, anything else with its code
    // alone. It must not be empty, since the loop looks at its first character.
    std::string answer;
  };
  // Well-formed apart from its size: the message alone is as long as the limit, and the text
  // around it takes the body over.
  const std::string big = R"({"kind":"chat","backend":"cloud","params":{"session_id":"s","user_message":")" +
                          std::string(kMaxCreateRunBody, 'x') + "\"}}";
  // The cases share one key. That works because none of them gets as far as Start, so none leaves
  // a run for the next to collide with.
  const std::vector<Case> cases = {
      {"no key", "", ChatBody(), 400,
       R"({"error":"Idempotency-Key must be 32 lowercase hexadecimal characters","code":"invalid_idempotency_key"})"},
      {"upper-case key", "0123456789ABCDEF0123456789ABCDEF", ChatBody(), 400, "invalid_idempotency_key"},
      {"31 characters", std::string(kKey).substr(1), ChatBody(), 400, "invalid_idempotency_key"},
      {"33 characters", std::string(kKey) + "a", ChatBody(), 400, "invalid_idempotency_key"},
      {"key before body", "0123456789abcdef0123456789abcdeg", "{", 400, "invalid_idempotency_key"},
      {"too large", kKey, big, 413, R"({"error":"request body too large","limit_bytes":1048576})"},
      {"two objects", kKey, ChatBody() + ChatBody(), 400,
       R"({"error":"request body must contain one JSON object"})"},
      {"two objects with space", kKey, ChatBody() + "\n {}", 400,
       R"({"error":"request body must contain one JSON object"})"},
      {"trailing garbage", kKey, ChatBody() + " x", 400, R"({"error":"invalid request body"})"},
      {"unknown key", kKey, R"({"kind":"chat","backend":"cloud","params":{},"extra":1})", 400,
       R"({"error":"invalid request body"})"},
      {"empty body", kKey, "", 400, R"({"error":"invalid request body"})"},
      {"array body", kKey, "[]", 400, R"({"error":"invalid request body"})"},
      {"wrong type", kKey, R"({"kind":1})", 400, R"({"error":"invalid request body"})"},
      {"bad kind", kKey, R"({"kind":"poem","backend":"cloud","params":{}})", 400,
       R"({"error":"invalid kind"})"},
      {"bad backend", kKey, R"({"kind":"chat","backend":"gpu","params":{}})", 400,
       R"({"error":"invalid backend"})"},
      {"no params", kKey, R"({"kind":"chat","backend":"cloud"})", 400,
       R"({"error":"params must be a JSON object"})"},
      {"null params", kKey, R"({"kind":"chat","backend":"cloud","params":null})", 400,
       R"({"error":"params must be a JSON object"})"},
      {"array params", kKey, R"({"kind":"chat","backend":"cloud","params":[]})", 400,
       R"({"error":"params must be a JSON object"})"},
      {"chat params of the wrong type", kKey,
       R"({"kind":"chat","backend":"cloud","params":{"session_id":5}})", 400,
       R"({"error":"invalid cloud chat params"})"},
      {"blank session", kKey,
       R"({"kind":"chat","backend":"cloud","params":{"session_id":"  ","user_message":"hi"}})", 400,
       R"({"error":"params.session_id is required"})"},
      {"blank message", kKey,
       R"({"kind":"chat","backend":"cloud","params":{"session_id":"s","user_message":" "}})", 400,
       R"({"error":"params.user_message is required"})"},
      {"no runner for the pair", kKey, R"({"kind":"insight","backend":"local_cli","params":{}})", 400,
       R"({"error":"run kind and backend are not supported","code":"run_runner_unavailable"})"},
  };
  for (const Case& c : cases) {
    Reply r = Create(c.body, c.key);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.answer.front() == '{') {
      EXPECT_EQ(r.json(), json::parse(c.answer)) << c.what;
    } else {
      EXPECT_EQ(r.json()["code"], c.answer) << c.what;
    }
  }
  // None of the refused requests may have reached the service or left a run behind.
  EXPECT_EQ(fake_.PromptCount(), 0);
  EXPECT_EQ(manager_->ActiveCount(), 0u);
}

TEST_F(RunRoutesTest, ChatWithoutHostedRunner) {
  Attach(/*with_runner=*/false);
  // The padded kind shows that trimming comes before the runner lookup: untrimmed, it would be
  // refused as an invalid kind with 400.
  Reply r = Create(R"({"kind":" chat ","backend":"cloud","params":{"session_id":"s","user_message":"m"}})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json(),
            json::parse(
                R"({"error":"agent service URL is not configured","code":"agent_service_url_unavailable"})"));
}

TEST_F(RunRoutesTest, EventCursors) {
  std::vector<FakeCorvane::AgentStep> steps;
  // Delta i gets sequence number i, so the ten texts match ids 1 to 10; finish is then 11 and
  // run.finish 12.
  for (int i = 1; i <= 10; ++i)
    steps.push_back(FakeCorvane::Frame("text.delta", R"({"text":")" + std::to_string(i) + "\"}"));
  steps.push_back(FakeCorvane::Pause());
  steps.push_back(FakeCorvane::Frame("finish", Finish()));
  Script(steps);
  Attach();
  Listen();
  ASSERT_EQ(Create(ChatBody()).status, 202);
  // Wait until all ten deltas are buffered.
  for (int i = 0; i < 2000; ++i) {
    // A subscription after 9 yields event 10 first, so getting it proves that all ten are
    // buffered. Polling with TryNext does not block, and each probe is given back at once so that
    // readers do not pile up.
    runs::Subscription sub = manager_->Subscribe(kKey, 9);
    runs::Event ev;
    const bool ten = sub.queue != nullptr && sub.queue->TryNext(&ev) && ev.seq == 10;
    sub.unsubscribe();
    if (ten) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string events = std::string("/api/v1/runs/") + kKey + "/events";
  struct Bad {
    std::string target, header, error;
  };
  // The second case shows that a bad header is not rescued by a valid query. The third value is 2
  // to the power of 64, which consists of digits alone but does not fit in int64.
  for (const Bad& b : std::vector<Bad>{
           {events, "-1", "invalid Last-Event-ID parameter"},
           {events + "?after=3", "x", "invalid Last-Event-ID parameter"},
           {events + "?after=18446744073709551616", "", "invalid after parameter"},
           {events + "?after=1.5", "", "invalid after parameter"},
       }) {
    Headers h;
    if (!b.header.empty()) h.Set("Last-Event-ID", b.header);
    Reply r = Call("GET", b.target, "", h);
    EXPECT_EQ(r.status, 400) << b.target;
    EXPECT_EQ(r.json(), json({{"error", b.error}})) << b.target;
  }

  // The header wins over the query: the stream resumes after 7.
  Stream s = OpenEvents(events + "?after=3", "Last-Event-ID: 7\r\n");
  ASSERT_TRUE(s.ok);
  // Event 10 is the last one before the pause, so from here the stream is quiet and the keep-alive
  // can appear.
  ASSERT_TRUE(s.client->WaitFor("id: 10\n", std::chrono::milliseconds(5000))) << s.client->buffer();
  // While nothing comes, a comment keeps the connection checked.
  ASSERT_TRUE(s.client->WaitFor(": keep-alive\n\n", std::chrono::milliseconds(5000)));
  // Ends the pause, so the same stream also carries the live events that follow the replayed ones.
  fake_.ReleaseAgent();
  ASSERT_TRUE(s.client->WaitFor("event: run.finish", std::chrono::milliseconds(5000)));
  const std::string& got = s.client->buffer();
  EXPECT_EQ(got.find("id: 7\n"), std::string::npos);
  const size_t first = got.find("id: ");
  // The first id must be 8: from the query's cursor of 3 it would have been 4.
  EXPECT_EQ(got.substr(first, 6), "id: 8\n") << got;
  EXPECT_NE(got.find("id: 11\nevent: finish\n"), std::string::npos);
  auto lines = rec_.Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "app_run_stream_resumed{cursor_source=header,outcome=live}"),
      lines.end());
}

TEST_F(RunRoutesTest, ReplayExpiredAndInactiveRuns) {
  // More events than the replay window holds, then the stream waits.
  std::string many;
  // Ten events more than the buffer holds, so the earliest ones are dropped and a reader starting
  // at 0 can no longer be served.
  for (size_t i = 0; i < runs::kMaxBufferedEvents + 10; ++i) many += "event: tick\ndata: {}\n\n";
  Script({FakeCorvane::AgentStep{many}, FakeCorvane::Pause(), FakeCorvane::Frame("finish", Finish())});
  Attach();
  ASSERT_EQ(Create(ChatBody()).status, 202);
  // Waits until cursor 0 is reported as expired, for up to 4000 times 5 ms, about twenty seconds.
  for (int i = 0; i < 4000; ++i) {
    runs::Subscription sub = manager_->Subscribe(kKey, 0);
    const bool expired = sub.status == runs::SubscribeStatus::kReplayExpired;
    sub.unsubscribe();
    if (expired) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string events = std::string("/api/v1/runs/") + kKey + "/events";
  // An ordinary request is enough here, since the refusal is a plain JSON answer and no stream is
  // opened.
  Reply r = Get(events);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json(), json::parse(R"({"error":"run replay window expired","code":"run_replay_expired"})"));
  // Without a cursor nothing is captured.
  auto stream_lines = [&] {
    int n = 0;
    for (const std::string& l : rec_.Lines()) {
      // rfind with position 0 can match at the start alone, so this counts the lines that begin
      // with either name.
      n += l.rfind("app_run_stream_resumed", 0) == 0 || l.rfind("app_run_replay_expired", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(stream_lines(), 0);
  // Asks for the same position as the request before, but the explicit cursor makes it count as a
  // resume, so both events are recorded.
  r = Get(events + "?after=0");
  EXPECT_EQ(r.status, 409);
  auto lines = rec_.Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "app_run_stream_resumed{cursor_source=query,outcome=expired}"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app_run_replay_expired{cursor_source=query}"),
            lines.end());
  fake_.ReleaseAgent();
  // Lets the first run finish before the stored-row cases begin.
  WaitRun(kKey);

  // Left running by a process that died: not active here.
  db::Run stale;
  stale.id = "stale-run";
  stale.kind = "chat";
  stale.backend = "cloud";
  stale.status = "running";
  // Inserted straight into the ledger, so the manager knows nothing of it.
  ASSERT_TRUE(db::RunLedger(*db_).InsertRun(stale).ok());
  r = Get("/api/v1/runs/stale-run/events");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["code"], "run_not_active");
  // An id without a row gives 404, whereas the stale row above gives a conflict.
  EXPECT_EQ(Get("/api/v1/runs/missing/events").status, 404);
}

TEST_F(RunRoutesTest, ListingAndStoredRows) {
  Attach();
  // A second connection to the same database file, used to set creation times and to write damaged
  // values directly.
  auto side = db::testing::SideConn(dir_.File("sessions.db"));
  for (int i = 0; i < 5; ++i) {
    db::Run run;
    run.id = "run-" + std::to_string(i);
    // Only run-4 is an insight, which gives the kind filter below exactly one match.
    run.kind = i == 4 ? "insight" : "chat";
    run.backend = "cloud";
    run.status = "running";
    // The number is above the int64 maximum of 9223372036854775807, so it would show whether
    // stored params were converted on the way out.
    run.params_json = R"({"n":12345678901234567890})";
    ASSERT_TRUE(db::RunLedger(*db_).InsertRun(run).ok());
    // Sets distinct days from 2026-01-01 to 2026-01-05, so the order of the list does not depend
    // on how fast the rows were inserted.
    db::testing::Exec(side, "UPDATE runs SET created_at = ? WHERE id = ?",
                      {"2026-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", run.id});
  }
  // A damaged stored result and two interrupted runs.
  db::testing::Exec(side, "UPDATE runs SET status='failed', result_json='{not json' WHERE id='run-0'");
  db::testing::Exec(
      side,
      "UPDATE runs SET status='interrupted', error='run interrupted by server shutdown' WHERE id='run-1'");
  db::testing::Exec(side, "UPDATE runs SET status='interrupted', error='power cut' WHERE id='run-2'");

  // Five rows with a limit of 2 come as pages of 2, 2 and 1.
  Reply page = Get("/api/v1/runs?limit=2");
  ASSERT_EQ(page.status, 200) << page.body;
  json p = page.json();
  ASSERT_EQ(p["runs"].size(), 2u);
  ASSERT_TRUE(p.contains("next_cursor"));
  std::vector<std::string> ids;
  std::string cursor = p["next_cursor"];
  for (const auto& r : p["runs"]) ids.push_back(r["id"]);
  // Follows the cursors until an answer has none; the default "" then ends the loop. A row
  // repeated or lost between two pages would show in the list of ids.
  while (!cursor.empty()) {
    json next = Get("/api/v1/runs?limit=2&cursor=" + cursor).json();
    for (const auto& r : next["runs"]) ids.push_back(r["id"]);
    cursor = next.value("next_cursor", "");
  }
  // Newest first, by the creation times set above.
  EXPECT_EQ(ids, (std::vector<std::string>{"run-4", "run-3", "run-2", "run-1", "run-0"}));

  // The damaged row is listed and read with its result as null.
  json all = Get("/api/v1/runs").json();
  ASSERT_EQ(all["runs"].size(), 5u);
  // The list is newest first, so index 4 is run-0, the row with the damaged result.
  EXPECT_TRUE(all["runs"][4]["result"].is_null());
  Reply one = Get("/api/v1/runs/run-0");
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.json()["result"].is_null());
  EXPECT_EQ(one.json()["status"], "failed");
  EXPECT_FALSE(one.json().contains("interruption_reason"));
  // Numbers of stored params stay as written.
  EXPECT_NE(one.body.find(R"("params":{"n":12345678901234567890})"), std::string::npos) << one.body;
  EXPECT_EQ(Get("/api/v1/runs/run-1").json()["interruption_reason"], "app_restart");
  EXPECT_EQ(Get("/api/v1/runs/run-2").json()["interruption_reason"], "unknown");

  // `error` is compared for refused queries alone, and `count` for accepted ones alone.
  struct Q {
    std::string query;
    int status;
    std::string error;
    size_t count;
  };
  // The padded chat filter with "interrupted" matches run-1 and run-2. Limits of 0 and 1000 are
  // both adjusted and not refused, so all five rows come back.
  for (const Q& q : std::vector<Q>{
           {"?kind=insight", 200, "", 1},
           {"?kind=%20chat%20&status=interrupted", 200, "", 2},
           {"?agent_session_ref=none", 200, "", 0},
           {"?limit=0", 200, "", 5},
           {"?limit=1000", 200, "", 5},
           {"?kind=poem", 400, "invalid kind parameter", 0},
           {"?status=done", 400, "invalid status parameter", 0},
           {"?limit=ten", 400, "invalid limit parameter", 0},
           {"?cursor=garbage", 400, "invalid cursor", 0},
       }) {
    Reply r = Get("/api/v1/runs" + q.query);
    EXPECT_EQ(r.status, q.status) << q.query << " " << r.body;
    if (q.status == 200) {
      EXPECT_EQ(r.json()["runs"].size(), q.count) << q.query;
    } else {
      EXPECT_EQ(r.json(), json({{"error", q.error}})) << q.query;
    }
  }
  Reply empty = Get("/api/v1/runs?agent_session_ref=none");
  // No match still gives an empty array, and there is no cursor.
  EXPECT_EQ(empty.body, "{\"runs\":[]}\n");
  EXPECT_EQ(Get("/api/v1/runs/missing").json(), json({{"error", "run not found"}}));
  // run-3 has a row but no archive, so the 404 carries the archive's own code.
  Reply no_archive = Get("/api/v1/runs/run-3/archive");
  EXPECT_EQ(no_archive.status, 404);
  EXPECT_EQ(no_archive.json()["code"], "run_archive_not_found");
}

// Without an attached runtime (the read-only team server never attaches
// one), every route answers 503.
class RunRoutesUnavailableTest : public ApiTest {};

TEST_F(RunRoutesUnavailableTest, EveryRoute) {
  testing::ReadOnlyStore read_only(db_.get());
  for (bool over_read_only : {false, true}) {
    // Drops the old server first, so that the next call is served by one built with the store
    // chosen below.
    server_.reset();
    store_ = over_read_only ? &read_only : nullptr;
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/v1/runs"},
             {"GET", "/api/v1/runs"},
             {"GET", "/api/v1/runs/x"},
             {"GET", "/api/v1/runs/x/events"},
             {"POST", "/api/v1/runs/x/abort"},
             {"GET", "/api/v1/runs/x/archive"},
             {"POST", "/api/v1/runs/x/archive/retry"},
         }) {
      Headers h;
      // Every request carries a valid key and body, so the 503 cannot be confused with a refusal
      // of the input.
      h.Set("Idempotency-Key", kKey);
      Reply r = Call(method, target, ChatBody(), h);
      EXPECT_EQ(r.status, 503) << method << " " << target;
      // Compares the exact text, so all seven routes must give the same message and code.
      EXPECT_EQ(r.body, "{\"error\":\"run runtime is unavailable\",\"code\":\"run_runtime_unavailable\"}\n")
          << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
