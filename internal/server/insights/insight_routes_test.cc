/*
 * Drives the insight and skill routes through the API fixture and checks status codes, JSON
 * bodies, event streams, stored rows and files on disk. Most generation tests put a function in
 * opts_.generate in place of an agent's tool, post a body and read the answer back as events: a
 * status, log lines, then one done or error. Options reach a server when it is built, so a test
 * that swaps the generator after a request calls server_.reset() first; the database stays, and
 * earlier insights and tasks remain visible. Two tests run fake command-line tools instead, and
 * one uses a writer that stops accepting data to test back-pressure.
 */
#include "internal/server/insights/insight_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/ledger/insights.h"
#include "internal/insights/generate_test_util.h"
#include "internal/insights/skills.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/server/sse_test_util.h"

namespace tarnwick::server {
namespace {

using testing::Reply;

using testing::Events;
using testing::Names;

// The fixture adds one skill of its own, "mine", beside the built-in ones. Its instruction is
// short and fixed, so tests can compare the start of a prompt word for word.
class InsightRoutesTest : public testing::ApiTest {
 protected:
  // The skills go into opts_ and through EnsureDefaults before a test sends its first request. The
  // skill tests count on the outcome: 14 skills, which are 13 built-in ones and "mine".
  void SetUp() override {
    ApiTest::SetUp();
    opts_.tarnwick.skills = insights::DefaultSkillDefs();
    opts_.tarnwick.skills.push_back({"mine", "Mine", "", false, "", "My own instruction."});
    ASSERT_TRUE(insights::EnsureDefaults(opts_.data_dir, opts_.tarnwick).status.ok());
  }

  Reply Generate(const std::string& body) { return Call("POST", "/api/v1/insights/generate", body); }

  // A generator that answers `content` after the given log lines.
  void FixedGenerator(std::string content, std::vector<std::string> lines = {}, std::string model = "m1") {
    // The strings are captured by value because the generator runs during a later request, when
    // the parameters of FixedGenerator are gone. Only last_prompt_ is reached through this.
    opts_.generate = [content, lines, model, this](const base::Context&, std::string_view agent,
                                                   std::string_view prompt, const insights::LogFunc& on_log) {
      // Copied because the prompt arrives as a view, and the test reads it after the generator has
      // returned.
      last_prompt_ = std::string(prompt);
      // The lines are handed over before the result is returned, so a test can expect their log
      // events between status and done.
      for (const std::string& l : lines) on_log({"stdout", l});
      return base::Result<insights::Result>(insights::Result{content, std::string(agent), model});
    };
  }

  // The prompt the latest FixedGenerator run received; it stays empty until such a generator has
  // been called.
  std::string last_prompt_;
};

// Several bodies hold more than one fault, and the expected message names the one that must be
// found first: JSON, then type, date_from, date_to, the order of the dates, and last the agent.
TEST_F(InsightRoutesTest, GenerateChecksInOrder) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A type that is a number counts as an invalid body, not an unknown type. Dates need both digits
  // ("2026-1-05" fails) and must exist in the calendar ("2026-02-30" fails). The reversed range
  // also carries the bad agent "x", yet the range is reported.
  const std::vector<Case> cases = {
      {"", 400, "invalid JSON body"},
      {"[1]", 400, "invalid JSON body"},
      {R"({"type":5})", 400, "invalid JSON body"},
      {R"({"type":"nope","date_from":"bad"})", 400, "invalid type: no prompt template found for nope"},
      {R"({"type":"daily_activity","date_from":"2026-1-05","date_to":"x"})", 400,
       "invalid date_from: use YYYY-MM-DD"},
      {R"({"type":"daily_activity","date_from":"2026-02-28","date_to":"2026-02-30"})", 400,
       "invalid date_to: use YYYY-MM-DD"},
      {R"({"type":"daily_activity","date_from":"2026-03-02","date_to":"2026-03-01","agent":"x"})", 400,
       "date_to must be >= date_from"},
      {R"({"type":"mine","date_from":"2026-03-01","date_to":"2026-03-01","agent":"cursor"})", 400,
       "invalid agent: must be claude, codex, or gemini"},
  };
  // The flag shows that a refused body never gets as far as the generator, which matters because a
  // real one would start a tool.
  bool called = false;
  opts_.generate = [&called](const base::Context&, std::string_view, std::string_view,
                             const insights::LogFunc&) {
    called = true;
    return base::Result<insights::Result>(base::Errorf("not expected"));
  };
  for (const Case& c : cases) {
    Reply got = Generate(c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.json()["error"], c.error) << c.body;
  }
  EXPECT_FALSE(called);
}

TEST_F(InsightRoutesTest, GenerateStoresTheReport) {
  AddSession("s1", 3);
  // The content has outer white space and the second log line is blank, to show that neither is
  // trimmed or skipped: three lines in, three log events out.
  FixedGenerator("  # Report\n", {"working", "  ", "more"});
  // The request names no agent and no project, so the stored row must show the default agent and a
  // null project. The prompt of two blanks is present, so it is kept as sent.
  Reply got = Generate(R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05","prompt":"  "})");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "text/event-stream");
  auto events = Events(got.body);
  // The exact list of names also fixes the order: status comes before the first log line, and done
  // comes after the last one.
  ASSERT_EQ(Names(events), (std::vector<std::string>{"status", "log", "log", "log", "done"})) << got.body;
  EXPECT_EQ(events[0].second, nlohmann::json({{"phase", "generating"}}));
  EXPECT_EQ(events[1].second, nlohmann::json({{"stream", "stdout"}, {"line", "working"}}));
  const nlohmann::json& done = events.back().second;
  EXPECT_EQ(done["type"], "mine");
  EXPECT_EQ(done["agent"], "claude");  // the default agent
  EXPECT_EQ(done["model"], "m1");
  EXPECT_EQ(done["content"], "  # Report\n");  // stored untrimmed
  EXPECT_EQ(done["prompt"], "  ");             // blank but present
  EXPECT_TRUE(done["project"].is_null());
  // Equal dates give a "Date:" heading with one day; a range with two different dates gets another
  // heading, as the SkillPreview test shows.
  EXPECT_TRUE(last_prompt_.starts_with(
      "My own instruction.\n\n## Date: 2026-01-05\n\n## Sessions\n\n### Session 1\n"));

  // The done event, the single read and the list entry must be the same JSON, so a client can use
  // the event without fetching the insight again.
  Reply one = Get("/api/v1/insights/" + std::to_string(done["id"].get<int64_t>()));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json(), done);
  Reply list = Get("/api/v1/insights?type=mine");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["insights"].size(), 1u);
  EXPECT_EQ(list.json()["insights"][0], done);
}

// Each generation is one task in the task history: finished with its
// insight, or failed with the client's message.
TEST_F(InsightRoutesTest, GenerationTasksReachTheTaskHistory) {
  AddSession("s1", 3);
  FixedGenerator("# Report\n");
  // The agent is named here, unlike in the second request, so the finished task can be checked for
  // "codex" rather than the default.
  Reply ok = Generate(R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05","agent":"codex"})");
  auto events = Events(ok.body);
  ASSERT_EQ(Names(events).back(), "done") << ok.body;
  const int64_t insight_id = events.back().second["id"].get<int64_t>();

  // The failure has a second part after "\nstderr:", which must not reach the task's error text
  // below.
  opts_.generate = [](const base::Context&, std::string_view, std::string_view, const insights::LogFunc&) {
    return base::Result<insights::Result>(base::Status::Error("claude CLI failed: exit status 2\nstderr: x"));
  };
  // The running server was built with the first generator. Dropping it makes the next request use
  // the failing one, while the first task stays in the database.
  server_.reset();
  Reply bad = Generate(R"({"type":"mine","date_from":"2026-01-06","date_to":"2026-01-07"})");
  ASSERT_EQ(Names(Events(bad.body)).back(), "error") << bad.body;

  Reply list = Get("/api/v1/tasks?kind=insight");
  ASSERT_EQ(list.status, 200) << list.body;
  nlohmann::json tasks = list.json()["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << list.body;
  const nlohmann::json& failed = tasks[0];  // newest first
  const nlohmann::json& done = tasks[1];
  EXPECT_EQ(failed["status"], "failed");
  // The same cut that the client's message gets: the text ends before "\nstderr:".
  EXPECT_EQ(failed["error"], "claude CLI failed: exit status 2");
  EXPECT_EQ(failed["title"], "Generate activity insight 2026-01-06 \u2013 2026-01-07");
  // No insight was stored, so the task has nothing to refer to and the key is left out, not sent
  // as null.
  EXPECT_FALSE(failed.contains("ref_id"));
  EXPECT_FALSE(failed["completed_at"].get<std::string>().empty());
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["ref_id"], std::to_string(insight_id));
  EXPECT_EQ(done["agent"], "codex");
  EXPECT_EQ(done["model"], "m1");
  // The parameters come back as a JSON object. They record only whether a prompt was given, not
  // its text, and a project left out appears as null.
  EXPECT_EQ(done["params_json"], nlohmann::json({{"agent", "codex"},
                                                 {"date_from", "2026-01-05"},
                                                 {"date_to", "2026-01-05"},
                                                 {"has_prompt", false},
                                                 {"project", nullptr},
                                                 {"type", "mine"}}));
  // The task's detail carries the whole insight found through ref_id, so the report can be shown
  // with one request.
  Reply one = Get("/api/v1/tasks/" + std::to_string(done["id"].get<int64_t>()));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["insight"]["id"], insight_id) << one.body;
  EXPECT_EQ(one.json()["insight"]["content"], "# Report\n");
}

// Generate, delete, generate: the second insight gets an id of its own, so
// its task finishes with it, and the first insight's task does not come to
// name the second report.
TEST_F(InsightRoutesTest, DeleteThenGenerateGivesANewIdAndTask) {
  AddSession("s1", 3);
  FixedGenerator("# First\n");
  const std::string body = R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05"})";
  auto events = Events(Generate(body).body);
  ASSERT_EQ(Names(events).back(), "done");
  const int64_t first = events.back().second["id"].get<int64_t>();
  // Deletes the row with the highest id. If ids were handed out again, the second report would
  // take this one, and the first task's ref_id would point at it.
  ASSERT_EQ(Call("DELETE", "/api/v1/insights/" + std::to_string(first)).status, 204);

  FixedGenerator("# Second\n");
  // Needed for the second generator to take effect; the database, and with it the memory of used
  // ids, is kept.
  server_.reset();
  events = Events(Generate(body).body);
  ASSERT_EQ(Names(events).back(), "done");
  const int64_t second = events.back().second["id"].get<int64_t>();
  EXPECT_NE(second, first);

  Reply list = Get("/api/v1/tasks?kind=insight");
  ASSERT_EQ(list.status, 200) << list.body;
  const nlohmann::json tasks = list.json()["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << list.body;
  // Deleting an insight does not change its task: the first one still counts as succeeded and
  // keeps its ref_id.
  for (const nlohmann::json& t : tasks) EXPECT_EQ(t["status"], "succeeded") << t;
  EXPECT_EQ(tasks[0]["ref_id"], std::to_string(second));
  EXPECT_EQ(tasks[1]["ref_id"], std::to_string(first));
  Reply old_task = Get("/api/v1/tasks/" + std::to_string(tasks[1]["id"].get<int64_t>()));
  ASSERT_EQ(old_task.status, 200) << old_task.body;
  // A task whose insight is gone says so with missing_ref and has no insight key, and the request
  // itself still succeeds.
  EXPECT_EQ(old_task.json()["missing_ref"], true) << old_task.body;
  EXPECT_FALSE(old_task.json().contains("insight")) << old_task.body;
  Reply new_task = Get("/api/v1/tasks/" + std::to_string(tasks[0]["id"].get<int64_t>()));
  ASSERT_EQ(new_task.status, 200) << new_task.body;
  EXPECT_EQ(new_task.json()["insight"]["content"], "# Second\n");
}

TEST_F(InsightRoutesTest, GenerateFailures) {
  struct Case {
    std::string name;
    base::Status fail;
    std::string content, message;
  };
  // The message is cut at a marker only when some text stands before it; with the marker at the
  // very start a cut would leave nothing, so the whole text is kept. The last case has an OK
  // status but only white space as content, which also counts as a failure.
  const std::vector<Case> cases = {
      {"cut before stderr", base::Status::Error("claude CLI failed: exit status 1\nstderr: secret details"),
       "", "claude CLI failed: exit status 1"},
      {"cut before raw", base::Status::Error("claude returned empty result\nraw: {}"), "",
       "claude returned empty result"},
      {"marker at the start is kept", base::Status::Error("\nstderr: x"), "", "\nstderr: x"},
      {"blank content", base::Status::OK(), " \n\t", "agent returned empty content"},
  };
  for (const Case& c : cases) {
    opts_.generate = [c](const base::Context&, std::string_view agent, std::string_view,
                         const insights::LogFunc&) {
      // A case with an OK status falls through to return its content, so one table covers both a
      // failing tool and a tool that answers with nothing.
      if (!c.fail.ok()) return base::Result<insights::Result>(c.fail);
      return base::Result<insights::Result>(insights::Result{c.content, std::string(agent), ""});
    };
    // Each pass installs another generator, so each pass needs a server built after that change.
    server_.reset();
    Reply got =
        Generate(R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-06","agent":"codex"})");
    auto events = Events(got.body);
    ASSERT_EQ(Names(events), (std::vector<std::string>{"status", "error"})) << c.name;
    EXPECT_EQ(events[1].second, nlohmann::json({{"message", c.message}})) << c.name;
  }
  // None of the failed runs may leave a row behind, including the one whose tool succeeded with
  // blank content.
  EXPECT_EQ(Get("/api/v1/insights").json()["insights"].size(), 0u);
  // The fallback for a failure without text is checked directly, since no case in the table has an
  // empty error message.
  EXPECT_EQ(internal::InsightClientMessage("gemini", base::Status::Error("")), "gemini generation failed");
}

// The type decides first: agent_analysis gets a title without dates even when dates are given.
// Otherwise two different dates are joined by an en dash, equal dates are shown once, and empty
// dates leave the plain title.
TEST(InsightTaskTitleTest, Rule) {
  EXPECT_EQ(internal::InsightTaskTitle("agent_analysis", "2026-01-01", "2026-01-02"),
            "Generate agent analysis insight");
  EXPECT_EQ(internal::InsightTaskTitle("daily_activity", "2026-01-01", "2026-01-02"),
            "Generate activity insight 2026-01-01 \xe2\x80\x93 2026-01-02");
  EXPECT_EQ(internal::InsightTaskTitle("daily_activity", "2026-01-01", "2026-01-01"),
            "Generate activity insight 2026-01-01");
  EXPECT_EQ(internal::InsightTaskTitle("x", "", ""), "Generate insight");
}

TEST_F(InsightRoutesTest, StoredInsightRoutes) {
  // The row is inserted straight into the database, so no generator is needed. The model is left
  // unset to check that it is sent as null.
  db::Insight in;
  in.type = "mine";
  in.date_from = in.date_to = "2026-01-05";
  in.agent = "gemini";
  in.content = "c";
  in.project = "p";
  base::Result<int64_t> id = db::InsertInsight(*db_, in);
  ASSERT_TRUE(id.ok());
  const std::string path = "/api/v1/insights/" + std::to_string(*id);
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  // The rows run in order against one database: the first DELETE of the stored path removes the
  // row, so the same request then gives 404. "generate" is a POST route only, so a GET reads it as
  // an id and refuses it. A date parameter that is missing and one that is empty get the same
  // answer.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/insights?type=unknown", 400, "invalid type: no prompt template found for unknown"},
      {"GET", "/api/v1/insights/abc", 400, "invalid id"},
      {"GET", "/api/v1/insights/generate", 400, "invalid id"},
      {"GET", "/api/v1/insights/999", 404, "insight not found"},
      {"DELETE", "/api/v1/insights/x1", 400, "invalid id"},
      {"DELETE", "/api/v1/insights/999", 404, "insight not found"},
      {"GET", "/api/v1/insights/session-count?date_from=2026-01-05", 400,
       "date_from and date_to are required"},
      {"GET", "/api/v1/insights/sessions?date_to=2026-01-05&date_from=", 400,
       "date_from and date_to are required"},
      {"DELETE", path, 204, ""},
      {"DELETE", path, 404, "insight not found"},
  };
  // The list is read before the table runs, because the table deletes the only insight.
  Reply listed = Get("/api/v1/insights?project=p");
  ASSERT_EQ(listed.json()["insights"].size(), 1u);
  EXPECT_EQ(listed.json()["insights"][0]["project"], "p");
  EXPECT_TRUE(listed.json()["insights"][0]["model"].is_null());
  EXPECT_EQ(Get("/api/v1/insights?project=other").json()["insights"], nlohmann::json::array());
  for (const Case& c : cases) {
    Reply got = Call(c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    // The 204 row has an empty expected error and is skipped here, as such an answer has no JSON
    // body to look into.
    if (!c.error.empty()) {
      EXPECT_EQ(got.json()["error"], c.error) << c.target;
    }
  }
}

// The sessions the fixture adds fall on 2026-01-05, so that day finds both, the project narrows
// them to one, and the two days after it find none.
TEST_F(InsightRoutesTest, SessionPreviews) {
  AddSession("s1", 2, "alpha");
  AddSession("s2", 2, "beta");
  EXPECT_EQ(Get("/api/v1/insights/session-count?date_from=2026-01-05&date_to=2026-01-05").json(),
            nlohmann::json({{"count", 2}}));
  EXPECT_EQ(Get("/api/v1/insights/session-count?date_from=2026-01-05&date_to=2026-01-05&project=beta").json(),
            nlohmann::json({{"count", 1}}));
  EXPECT_EQ(Get("/api/v1/insights/session-count?date_from=2026-01-06&date_to=2026-01-07").json()["count"], 0);
  Reply page = Get("/api/v1/insights/sessions?date_from=2026-01-05&date_to=2026-01-05&project=alpha");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.json()["sessions"].size(), 1u);
  EXPECT_EQ(page.json()["sessions"][0]["id"], "s1");
  EXPECT_EQ(page.json()["total"], 1);
}

TEST_F(InsightRoutesTest, ReadOnlyStore) {
  db::Insight in;
  in.type = "mine";
  in.date_from = in.date_to = "2026-01-05";
  in.agent = "claude";
  in.content = "c";
  // Stored through the writable database before the read-only wrapper takes its place, so that the
  // delete below has an existing row to be refused on.
  base::Result<int64_t> id = db::InsertInsight(*db_, in);
  ASSERT_TRUE(id.ok());
  testing::ReadOnlyStore read_only(db_.get());
  store_ = &read_only;
  // Refused before the body is read.
  Reply gen = Generate("not json");
  EXPECT_EQ(gen.status, 501);
  EXPECT_EQ(gen.json()["error"], "insight generation is not available in read-only mode");
  // An existing id gets 501 while an unknown one gets 404, so the lookup comes before the
  // read-only refusal.
  Reply del = Call("DELETE", "/api/v1/insights/" + std::to_string(*id));
  EXPECT_EQ(del.status, 501);
  EXPECT_EQ(del.json()["error"], "not available in remote mode");
  EXPECT_EQ(Call("DELETE", "/api/v1/insights/12345").status, 404);
  // Routes that only read keep working on such a store.
  EXPECT_EQ(Get("/api/v1/insights/session-count?date_from=2026-01-05&date_to=2026-01-05").status, 200);
  // read_only lives on this function's stack. The server that uses it must go, and the pointer be
  // cleared, before the function returns and the fixture is torn down.
  server_.reset();
  store_ = nullptr;
}

// A recorder whose stdout log frames wait while the test holds them back,
// as a client that stops reading does; a write deadline ends the wait.
class StallingWriter : public ResponseRecorder {
 public:
  // Only frames with a stdout log line wait; the status, the stderr notice and the last event pass
  // at once. A frame whose deadline has passed returns false and is not recorded. The scope around
  // the wait releases mu_ before body_mu_ is taken, so the two are not held together.
  bool Write(std::string_view data) override {
    if (data.find("\"stream\":\"stdout\"") != std::string_view::npos) {
      std::unique_lock<std::mutex> lock(mu_);
      stalled_ = true;
      cv_.notify_all();
      // The state is examined again after each wake-up, because the cause may be a release, a new
      // deadline or nothing at all. A release is tested first and wins over a deadline that has
      // also passed.
      for (;;) {
        if (!holding_) break;
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return false;
        if (deadline_) {
          cv_.wait_until(lock, *deadline_);
        } else {
          cv_.wait(lock);
        }
      }
    }
    std::lock_guard<std::mutex> lock(body_mu_);
    return ResponseRecorder::Write(data);
  }
  // The deadline may be set while Write already waits without one. The notify makes that thread go
  // round its loop and pick up the new value; otherwise it would sleep on until released.
  base::Status SetWriteDeadline(WriteDeadline deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = deadline;
    cv_.notify_all();
    return base::Status::OK();
  }
  // stalled_ is not set back, so this also succeeds when the stall began before the call. After 10
  // seconds it gives up and returns false rather than hang the test.
  bool WaitStalled() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stalled_; });
  }
  // holding_ stays false from here on, so the waiting frame and the stdout frames after it go
  // straight through.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, which the caller can read without further locking.
  std::string Body() {
    std::lock_guard<std::mutex> lock(body_mu_);
    return body();
  }

 private:
  // mu_ guards the stall state and the deadline; body_mu_ guards the recorded body. With one mutex
  // for both, reading the body would get mixed up with the waiting.
  std::mutex mu_, body_mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool holding_ = true;
  // Empty means no deadline, in which case a held frame waits until it is released.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

TEST_F(InsightRoutesTest, SlowClientDropsLines) {
  // The first run lets the client read again after the generator has ended; in the second it never
  // does, and the run must end by a timeout.
  for (const bool release : {true, false}) {
    StallingWriter writer;
    std::atomic<bool> generated{false};
    opts_.generate = [&](const base::Context&, std::string_view agent, std::string_view,
                         const insights::LogFunc& on_log) {
      on_log({"stdout", "line 1"});
      EXPECT_TRUE(writer.WaitStalled());
      // on_log must return at once even though nobody is reading. If it waited for room, this loop
      // could not finish while the writer is held.
      for (int i = 2; i <= 300; ++i) on_log({"stdout", "line " + std::to_string(i)});
      generated = true;
      return base::Result<insights::Result>(insights::Result{"report", std::string(agent), ""});
    };
    server_.reset();
    Headers headers;
    headers.Set("Host", "127.0.0.1:3815");
    headers.Set("Origin", "http://127.0.0.1:3815");
    auto req = Request::New("POST", "/api/v1/insights/generate", headers,
                            R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05"})");
    ASSERT_TRUE(req.ok());
    // The request goes to the handler directly, so that its output lands in the stalling writer.
    Server& srv = server();
    // The handler needs a thread of its own because it blocks on the writer, and this thread is
    // the one that releases it.
    std::thread handler([&] { srv.Handler()(writer, *req); });
    if (release) {
      while (!generated) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The generator has set its flag but still has to return its result; the pause gives the
      // handler time to go on while the queue is full.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      writer.Release();
    }
    // In the second run nothing releases the writer, so the join can return only because the
    // handler sets a write deadline that ends the stalled write.
    handler.join();
    auto events = Events(writer.Body());
    // Guards the index below: with fewer than two events, size() - 2 would wrap round to a huge
    // number. The timed-out run has exactly the least that is accepted: status, notice and error.
    ASSERT_GE(events.size(), 3u);
    const auto& notice = events[events.size() - 2];
    EXPECT_EQ(notice.first, "log");
    if (release) {
      // 299 offered while one waited in the stalled write: 256 queued, 43 dropped.
      EXPECT_EQ(events.size(), 1u + 257u + 1u + 1u);
      EXPECT_EQ(notice.second, nlohmann::json({{"stream", "stderr"},
                                               {"line", "dropped 43 log line(s) due to slow client"}}));
      EXPECT_EQ(events.back().first, "done");
    } else {
      EXPECT_EQ(
          notice.second,
          nlohmann::json({{"stream", "stderr"},
                          {"line", "dropped 299 log line(s) due to slow client and log stream timeout"}}));
      EXPECT_EQ(events.back().first, "error");
      EXPECT_EQ(events.back().second["message"], "insight log stream timed out before completion");
    }
  }
  EXPECT_EQ(Get("/api/v1/insights").json()["insights"].size(), 1u);  // only the drained run stored
}

// Through the real agent tools: fakes on PATH print each tool's shape.
TEST_F(InsightRoutesTest, GenerateThroughEachAgentTool) {
  AddSession("s1", 3);
  // The variables set below give the environment check something to find. They belong to the whole
  // process, so the end of the test unsets them again for the tests that follow.
  insights::testing::FakeAgents fakes;
  ::setenv("TARNWICK_AUTH_TOKEN", "secret", 1);
  ::setenv("PGPASSWORD", "pw", 1);
  ::setenv("POSTHOG_API_KEY", "k", 1);
  // Writes one line to stderr and a single JSON object to stdout; the model name is taken from the
  // key inside modelUsage.
  fakes.Write("claude",
              "echo thinking >&2; printf '{\"result\":\"claude report\",\"modelUsage\":{\"opus\":{}}}'");
  // Prints one event per line; the report is the text of a completed agent_message item, and no
  // model is named.
  fakes.Write("codex",
              "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\","
              "\"text\":\"codex report\"}}'");
  // The stream holds a piece of a message and then a full result. The expected content is "gemini
  // report", so the result replaces the piece and is not added to it.
  fakes.Write("gemini",
              "echo '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"gemini \"}';"
              " echo '{\"type\":\"result\",\"result\":\"gemini report\"}'");
  for (const std::string agent : {"claude", "codex", "gemini"}) {
    Reply got =
        Generate(R"({"type":"daily_activity","date_from":"2026-01-05","date_to":"2026-01-05","agent":")" +
                 agent + R"("})");
    auto events = Events(got.body);
    ASSERT_GE(events.size(), 3u) << got.body;
    EXPECT_EQ(events.front().first, "status");
    // The number of log events differs from tool to tool, so only their place between the first
    // and the last event is checked.
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].first, "log") << agent;
    ASSERT_EQ(events.back().first, "done") << got.body;
    EXPECT_EQ(events.back().second["content"], agent + " report");
    EXPECT_EQ(events.back().second["agent"], agent);
    if (agent == "claude") {
      EXPECT_EQ(events.back().second["model"], "opus");
    } else {
      EXPECT_TRUE(events.back().second["model"].is_null());
    }
    // The prompt reaches the tool on its standard input, which the fake records.
    const std::string input = fakes.Recorded(agent, "stdin");
    // The skill's file as the library wrote it: the instruction, then the
    // line feed after it and the date line.
    EXPECT_TRUE(input.starts_with(std::string(insights::DefaultInstruction("daily_activity")) +
                                  "\n\n## Date: 2026-01-05\n"))
        << input.substr(0, 200);
    EXPECT_NE(input.find("- ID: s1\n"), std::string::npos);
    std::vector<std::string> env;
    std::string text = fakes.Recorded(agent, "env");
    // Splits the recorded text at line feeds. A last piece without a line feed is not added, so
    // env.back() is the last complete line.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      env.push_back(text.substr(at, nl - at));
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), "CLAUDE_NO_SOUND=1");
    // The check goes by prefix and not by the three names set above, so another variable of the
    // same families would fail it too.
    for (const std::string& e : env) {
      EXPECT_FALSE(e.starts_with("TARNWICK_") || e.starts_with("PG") || e.starts_with("POSTHOG_")) << e;
    }
  }
  EXPECT_EQ(Get("/api/v1/insights?type=daily_activity").json()["insights"].size(), 3u);
  ::unsetenv("TARNWICK_AUTH_TOKEN");
  ::unsetenv("PGPASSWORD");
  ::unsetenv("POSTHOG_API_KEY");
}

TEST_F(InsightRoutesTest, GenerationTimeLimitEndsAToolThatLeftAChild) {
  insights::testing::FakeAgents fakes;
  // The tool and its child outlast the suite's own time limit: an answer
  // that waited for either would end the suite as timed out.
  fakes.Write("claude", "(sleep 300) & sleep 300");
  // A short limit, so the test ends soon; the tool alone would run for 300 seconds.
  opts_.insight_timeout = std::chrono::milliseconds(400);
  Reply got = Generate(R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05"})");
  auto events = Events(got.body);
  ASSERT_EQ(Names(events), (std::vector<std::string>{"status", "error"})) << got.body;
  // The message speaks of the cancelled run and its deadline, not of the exit status of a tool
  // that was stopped.
  EXPECT_EQ(events[1].second["message"], "claude CLI cancelled: context deadline exceeded");
}

// ---- Skills ----

TEST_F(InsightRoutesTest, SkillRoutes) {
  Reply list = Get("/api/v1/skills");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["skills"].size(), 14u);
  EXPECT_EQ(list.json()["skills"][0]["slug"], "agent_analysis");  // built-ins first, by slug
  EXPECT_EQ(list.json()["skills"][13],
            nlohmann::json({{"slug", "mine"}, {"name", "Mine"}, {"description", ""}, {"builtin", false}}));
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::string bad_slug = "invalid slug: must be lowercase alphanumeric with underscores, 1-64 chars";
  // The first row has a bad slug and a bad body, and the slug is reported. The third slug is "a"
  // and 64 times "b", 65 characters, one over the limit. Reading or deleting does not answer 400
  // for a bad slug: such a skill simply is not found, and a built-in one that cannot be deleted is
  // a 404 as well.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/skills/Upper", "not json", 400, bad_slug},
      {"PUT", "/api/v1/skills/has-hyphen", "{}", 400, bad_slug},
      {"PUT", "/api/v1/skills/a" + std::string(64, 'b'), "{}", 400, bad_slug},
      {"PUT", "/api/v1/skills/..%2Fescape", "{}", 400, bad_slug},
      {"PUT", "/api/v1/skills/new_one", "not json", 400, "invalid JSON body"},
      {"PUT", "/api/v1/skills/new_one", R"({"name":" ","instruction":"x"})", 400, "skill name is required"},
      {"PUT", "/api/v1/skills/new_one", R"({"name":"N","instruction":"\n"})", 400,
       "skill instruction is required"},
      {"GET", "/api/v1/skills/nope", "", 404, "skill not found"},
      {"GET", "/api/v1/skills/..%2F..%2Fetc%2Fpasswd", "", 404, "skill not found"},
      {"DELETE", "/api/v1/skills/daily_activity", "", 404, "cannot delete built-in skill \"daily_activity\""},
      {"DELETE", "/api/v1/skills/nope", "", 404, "skill \"nope\" not found"},
      {"POST", "/api/v1/skills/preview", R"({"date_from":"2026-13-01","date_to":"2026-01-01"})", 400,
       "invalid date_from: use YYYY-MM-DD"},
      {"POST", "/api/v1/skills/preview", R"({"date_from":"2026-01-01"})", 400,
       "invalid date_to: use YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.json()["error"], c.error) << c.method << " " << c.target;
  }

  // The slug in the body is ignored; the one in the path names the skill.
  Reply a = Call("PUT", "/api/v1/skills/a",
                 R"({"name":"A","instruction":"Do A.","category":"x","slug":"ignored"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json(), nlohmann::json({{"slug", "a"},
                                      {"name", "A"},
                                      {"description", ""},
                                      {"builtin", false},
                                      {"category", "x"},
                                      {"instruction", "Do A."}}));
  EXPECT_EQ(Get("/api/v1/skills/a").json(), a.json());
  // The file starts with the skill's fields between two "---" lines. The empty description is left
  // out, and the instruction ends the file without an added line feed.
  EXPECT_EQ(testutil::ReadFile(opts_.data_dir + "/skills/a.md"), "---\nname: A\ncategory: x\n---\n\nDo A.");

  // A changed built-in skill is still built-in, so it can be reset but not deleted.
  Reply changed = Call("PUT", "/api/v1/skills/daily_activity", R"({"name":"My Day","instruction":"short"})");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json()["builtin"], true);
  EXPECT_EQ(changed.json()["instruction"], "short");

  Reply reset = Call("POST", "/api/v1/skills/reset-defaults");
  ASSERT_EQ(reset.status, 200);
  // 15 are the 13 built-in skills, "mine" and "a": a reset restores the built-in ones and keeps
  // the user's own.
  EXPECT_EQ(reset.json()["skills"].size(), 15u);
  Reply day = Get("/api/v1/skills/daily_activity");
  EXPECT_EQ(day.json()["name"], "Daily Activity");
  EXPECT_EQ(day.json()["instruction"], std::string(insights::DefaultInstruction("daily_activity")));
  EXPECT_EQ(Get("/api/v1/skills/a").json()["instruction"], "Do A.");

  EXPECT_EQ(Call("DELETE", "/api/v1/skills/a").status, 204);
  EXPECT_EQ(Get("/api/v1/skills/a").status, 404);
  EXPECT_EQ(Get("/api/v1/skills").json()["skills"].size(), 14u);
  // Every change is in tarnwick.toml at once.
  base::Result<config::TarnwickConfig> saved = config::LoadTarnwick(opts_.data_dir);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->skills.size(), 14u);
}

// A tarnwick.toml that stopped loading while the server runs (an edit by
// hand) is never saved over: each changing route answers 409 and the file
// stays as it was.
TEST_F(InsightRoutesTest, SkillChangesRefuseASettingsFileThatDoesNotLoad) {
  const std::string path = opts_.data_dir + "/tarnwick.toml";
  // This is well-formed TOML, but name is a number where the settings expect text, so loading
  // fails on the type. The block below closes the file before the first request, so the content is
  // on disk by then.
  const std::string mistyped = "[[skills]]\n  slug = \"my_release_notes\"\n  name = 7\n";
  { std::ofstream(path, std::ios::trunc) << mistyped; }
  struct Case {
    std::string method, target, body;
  };
  // Covers a new skill, a change to an existing one, a delete and a reset, since each of them
  // saves the settings.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/skills/fresh", R"({"name":"F","instruction":"Do F."})"},
      {"PUT", "/api/v1/skills/mine", R"({"name":"M","instruction":"Changed."})"},
      {"DELETE", "/api/v1/skills/mine", ""},
      {"POST", "/api/v1/skills/reset-defaults", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply got = Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, 409);
    EXPECT_TRUE(got.json()["error"].get<std::string>().starts_with(
        "saving tarnwick.toml: existing tarnwick.toml invalid: parsing " + path))
        << got.body;
    EXPECT_EQ(testutil::ReadFile(path), mistyped);
  }
  // The refusal must leave the server's own list alone too: the new skill does not exist, and
  // "mine" is still there with its old instruction.
  EXPECT_EQ(Get("/api/v1/skills/fresh").status, 404);
  EXPECT_EQ(Get("/api/v1/skills/mine").json()["instruction"], "My own instruction.");
}

TEST_F(InsightRoutesTest, SkillPreview) {
  AddSession("s1", 2);
  Reply got = Call("POST", "/api/v1/skills/preview",
                   R"({"type":"mine","date_from":"2026-01-05","date_to":"2026-01-05","prompt":"why?"})");
  ASSERT_EQ(got.status, 200);
  const std::string prompt = got.json()["prompt"];
  EXPECT_TRUE(prompt.starts_with(
      "My own instruction.\n\n## Date: 2026-01-05\n\n## Sessions\n\n### Session 1\n- ID: s1\n"));
  // The user's prompt is the last part, and a line feed is added after it.
  EXPECT_TRUE(prompt.ends_with("why?\n"));
  // A preview is more lenient than a generation: an unknown type and a reversed range are both
  // accepted. Without an instruction the prompt begins with the empty line that would have
  // followed it.
  Reply unknown = Call("POST", "/api/v1/skills/preview",
                       R"({"type":"nothing","date_from":"2026-01-07","date_to":"2026-01-05"})");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(
      unknown.json()["prompt"],
      "\n## Date Range: 2026-01-07 to 2026-01-05\n\n## Sessions\n\nNo sessions found for this date range.\n");
}

}  // namespace
}  // namespace tarnwick::server
