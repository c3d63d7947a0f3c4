// The transcript append route over a temporary TARNWICK_HOME and a real
// index: what reaches the transcript, and the task each append leaves.
#include "internal/server/runs/agent_append.h"

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config_test_util.h"
#include "internal/db/tasks.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Drives the route through the fixture's server and looks at both results of an append: the
// session's .jsonl file under the temporary home and the rows in db_.
class AgentAppendTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The transcripts land under this home, which is what lets TranscriptPath work out the file
    // name by itself.
    env_.Set("TARNWICK_HOME", home_.path());
  }

  Reply Append(const std::string& body) { return Call("POST", "/api/v1/agent-sessions/append", body); }

  std::string TranscriptPath(const std::string& session) const {
    return home_.path() + "/agent/sessions/" + session + ".jsonl";
  }
  // Reads one JSON value per line. A header comes first and each turn adds a user line and an
  // assistant line, so one turn makes 3 lines and two turns make 5. A malformed line makes
  // json::parse throw, which fails the test.
  std::vector<json> Transcript(const std::string& session) const {
    std::vector<json> out;
    std::istringstream in(testutil::ReadFile(TranscriptPath(session)));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The agent-session tasks, newest first, with every column.
  std::vector<db::Task> Tasks() {
    // The listing supplies the ids and their order; GetTask then loads each full row. A failed
    // listing is reported and yields an empty vector, so the caller goes on to its own checks.
    auto list = db::ListTasks(*db_, base::Context::Background(), db::TaskFilter{.kind = "agent_session"});
    EXPECT_TRUE(list.ok()) << list.status().message();
    std::vector<db::Task> out;
    if (!list.ok()) return out;
    for (const db::TaskListItem& item : *list) {
      auto t = db::GetTask(*db_, base::Context::Background(), item.id);
      EXPECT_TRUE(t.ok() && t->has_value());
      if (t.ok() && t->has_value()) out.push_back(**t);
    }
    return out;
  }

  // Log lines written while `fn` runs.
  template <typename Fn>
  std::vector<std::string> Logged(Fn&& fn) {
    std::mutex mu;
    std::vector<std::string> lines;
    // The callback refers to the locals above, so it has to be replaced before this method
    // returns. The lock covers log lines that arrive from more than one thread.
    base::SetLogOutputCallback([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    fn();
    base::SetLogOutputDiscard();
    return lines;
  }

  testutil::TempDir home_{"tw-append-home"};
  // Declared after home_, so it is destroyed first, while the directory it names still exists.
  config::testing::ScopedEnv env_;
};

TEST_F(AgentAppendTest, OneMessageIdPostedTwiceIsOneTurnAndOneTask) {
  // "h\u00e9llo" is six bytes.
  const std::string first =
      R"({"sessionId":"web-1","title":"Chat","userText":"h\u00e9llo","assistantText":"hi there",)"
      R"("userMessageId":"u1","assistantMessageId":"a1","model":"m-1",)"
      R"("userTimestamp":"2026-05-06T07:08:09.5+01:00","assistantTimestamp":"2026-05-06T06:08:10.123456789Z"})";
  // The retry of the same turn from another tab, its times and title read anew.
  const std::string again =
      R"({"sessionId":"web-1","title":"Chat 2","userText":"h\u00e9llo","assistantText":"hi there",)"
      R"("userMessageId":"u1","assistantMessageId":"a1","model":"m-1",)"
      R"("userTimestamp":"2026-05-06T06:09:00Z","assistantTimestamp":"2026-05-06T06:09:01.25Z"})";
  // Both posts must get this same answer, byte for byte, with the closing newline: the retry can't
  // be told from the first post by its reply.
  const std::string answer = R"({"ok":true,"path":")" + TranscriptPath("web-1") + "\"}\n";

  Reply r1 = Append(first);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, answer);
  EXPECT_EQ(r1.content_type, "application/json");
  std::vector<db::Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const db::Task t = tasks[0];  // kept past the second append
  EXPECT_EQ(t.kind, "agent_session");
  EXPECT_EQ(t.status, "succeeded");
  EXPECT_EQ(t.title, "Chat");
  EXPECT_EQ(t.project, std::nullopt);
  EXPECT_EQ(t.agent, std::nullopt);
  EXPECT_EQ(t.model, "m-1");
  EXPECT_EQ(t.params_json, R"({"model":"m-1","session_id":"web-1","user_prompt_length":6})");
  EXPECT_EQ(t.summary_json, R"({"appended_messages":2,"assistant_message_id":"a1",)"
                            R"("last_activity_at":"2026-05-06T06:08:10.123456789Z","title":"Chat"})");
  EXPECT_EQ(t.result_json, std::nullopt);
  EXPECT_EQ(t.ref_id, "web-1");
  EXPECT_EQ(t.dedupe_key, "agent_append:web-1:a1");
  EXPECT_EQ(t.error, std::nullopt);
  // Both times in UTC, the user's given with an offset.
  EXPECT_EQ(t.started_at, "2026-05-06T06:08:09.5Z");
  EXPECT_EQ(t.completed_at, "2026-05-06T06:08:10.123456789Z");

  Reply r2 = Append(again);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, answer);
  const std::vector<json> lines = Transcript("web-1");
  // The retry adds no lines and rewrites none. The header keeps "Chat" and the user line keeps its
  // time as sent, with the +01:00 offset, whereas the task holds the same instant in UTC.
  ASSERT_EQ(lines.size(), 3u);  // the header and one pair
  EXPECT_EQ(lines[0]["title"], "Chat");
  EXPECT_EQ(lines[1]["timestamp"], "2026-05-06T07:08:09.5+01:00");
  EXPECT_EQ(lines[2]["messageId"], "a1");
  EXPECT_EQ(lines[2]["content"], "hi there");

  tasks = Tasks();
  // Unlike the transcript, the task follows the retry: title, summary and completion time are the
  // new ones, while the id, the creation time and the start stay.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, t.id);
  EXPECT_EQ(tasks[0].title, "Chat 2");
  EXPECT_EQ(tasks[0].summary_json, R"({"appended_messages":2,"assistant_message_id":"a1",)"
                                   R"("last_activity_at":"2026-05-06T06:09:01.25Z","title":"Chat 2"})");
  EXPECT_EQ(tasks[0].completed_at, "2026-05-06T06:09:01.25Z");
  // The start stays the first append's.
  EXPECT_EQ(tasks[0].started_at, "2026-05-06T06:08:09.5Z");
  EXPECT_EQ(tasks[0].created_at, t.created_at);
}

// The body has neither ids nor times, so the only thing that sets the two posts apart is the clock
// reading taken for each. That reading ends up in the dedupe key.
TEST_F(AgentAppendTest, WithoutMessageIdEveryPostIsATurnAndATask) {
  const std::string body = R"({"sessionId":"plain","title":"","userText":"q"})";
  for (int i = 0; i < 2; ++i) {
    Reply r = Append(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"path":")" + TranscriptPath("plain") + "\"}\n");
  }
  const std::vector<json> lines = Transcript("plain");
  ASSERT_EQ(lines.size(), 5u);  // the header and two pairs
  std::vector<db::Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  // Newest first: the second pair's task is listed first.
  for (size_t i = 0; i < tasks.size(); ++i) {
    const db::Task& t = tasks[i];
    const json& user = lines[3 - 2 * i];
    const json& assistant = lines[4 - 2 * i];
    const std::string assistant_time = assistant["timestamp"];
    // The append's own clock reading, as the transcript holds it.
    EXPECT_EQ(assistant_time.back(), 'Z');
    EXPECT_EQ(t.dedupe_key, "agent_append:plain:" + assistant_time);
    EXPECT_EQ(t.started_at, user["timestamp"].get<std::string>());
    EXPECT_EQ(t.completed_at, assistant_time);
    // The default title fills only the title column; the summary below keeps the empty title as it
    // was sent.
    EXPECT_EQ(t.title, "Persist agent turn");
    // An empty model becomes a null column, yet stays an empty string inside params_json.
    EXPECT_EQ(t.model, std::nullopt);
    EXPECT_EQ(t.params_json, R"({"model":"","session_id":"plain","user_prompt_length":1})");
    EXPECT_EQ(t.summary_json, R"({"appended_messages":2,"assistant_message_id":"",)"
                              R"("last_activity_at":")" +
                                  assistant_time + R"(","title":""})");
  }
  EXPECT_NE(tasks[0].dedupe_key, tasks[1].dedupe_key);
}

TEST_F(AgentAppendTest, AnUnwritableTranscriptIsAFailedTask) {
  // A parent path, a space, a non-ASCII letter, a lone dot and a backslash: each has to be refused
  // as a session ID before a file name is made from it.
  const std::vector<std::string> ids = {"../x", "a b", "caf\xc3\xa9", ".", "a\\b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::string body = json{
        {"sessionId", id},
        {"userText", "q"},
        {"assistantMessageId", "a9"},
        {"assistantTimestamp",
         "2026-02-03T04:05:06Z"}}.dump();
    Reply r;
    const std::vector<std::string> logged = Logged([&] { r = Append(body); });
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"append failed\"}\n");
    // One line per failure, and it carries the cause that the reply leaves out.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("agent append: invalid session ID"), std::string::npos) << logged[0];
  }
  std::vector<db::Task> tasks = Tasks();
  // All five posts use message "a9", but the session is part of the dedupe key, so they stay five
  // separate tasks.
  ASSERT_EQ(tasks.size(), ids.size());
  for (const db::Task& t : tasks) {
    EXPECT_EQ(t.status, "failed");
    EXPECT_EQ(t.error, "append failed");
    // The "?" stands in for a null ref_id, so that such a row fails the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(t.dedupe_key, "agent_append:" + t.ref_id.value_or("?") + ":a9");
    EXPECT_EQ(t.completed_at, "2026-02-03T04:05:06Z");
    EXPECT_NE(std::find(ids.begin(), ids.end(), t.ref_id.value_or("")), ids.end());
  }
  // Nothing was written beside the transcripts either.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/agent/x.jsonl"));

  // A failure after a success of the same message: the task turns failed and
  // keeps its start; a later success clears the error.
  std::filesystem::create_directories(home_.path() + "/agent/sessions");
  const std::string ok =
      R"({"sessionId":"s","userText":"q","assistantMessageId":"m","userTimestamp":"2026-01-01T00:00:00Z"})";
  // This has to succeed first: it creates both the task that later turns failed and the file that
  // the rename below moves away.
  ASSERT_EQ(Append(ok).status, 200);
  // A directory where the transcript belongs: the append cannot open it.
  std::filesystem::rename(TranscriptPath("s"), home_.path() + "/moved.jsonl");
  std::filesystem::create_directory(TranscriptPath("s"));
  // Same session and message, but a start one day later, so the started_at check can tell which of
  // the two posts supplied the value.
  const std::string retry =
      R"({"sessionId":"s","userText":"q","assistantMessageId":"m","userTimestamp":"2026-01-02T00:00:00Z"})";
  Reply failed;
  const std::vector<std::string> logged = Logged([&] { failed = Append(retry); });
  EXPECT_EQ(failed.status, 500);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("agent append: "), std::string::npos);
  // Searches by dedupe key because the five failed tasks from above are still in the index. Each
  // call reads the rows afresh, so it shows the state after the latest append.
  auto find = [&] {
    for (const db::Task& t : Tasks()) {
      if (t.dedupe_key == "agent_append:s:m") return t;
    }
    ADD_FAILURE() << "no task for s:m";
    return db::Task{};
  };
  EXPECT_EQ(find().status, "failed");
  EXPECT_EQ(find().error, "append failed");
  EXPECT_EQ(find().started_at, "2026-01-01T00:00:00Z");
  // The directory is empty, so remove() can delete it. That frees the path, and the same retry
  // body can now succeed.
  std::filesystem::remove(TranscriptPath("s"));
  ASSERT_EQ(Append(retry).status, 200);
  EXPECT_EQ(find().status, "succeeded");
  EXPECT_EQ(find().error, std::nullopt);
}

// These bodies fail with status 400, before an append is tried. The handler records only successes
// and 500s, so there must be no task, no log line and no transcript.
TEST_F(AgentAppendTest, RefusedBodiesRecordNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
    bool prefix = false;  // the error only starts with `error`
  };
  // Covers an unknown field, a wrong type, an unreadable time, a missing session, an empty text
  // and an empty body. The time error is compared by its start alone.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","userText":"q","extra":1})", 400, "bad request: json: unknown field \"extra\""},
      {R"({"sessionId":"s","userText":3})", 400,
       "bad request: json: cannot unmarshal number into Go struct field AppendRequest.userText of type "
       "string"},
      {R"({"sessionId":"s","userText":"q","assistantTimestamp":"soon"})", 400, "bad request: parsing time ",
       true},
      {R"({"userText":"q"})", 400, "sessionId required"},
      {R"({"sessionId":"s","userText":""})", 400, "userText required"},
      {"", 400, "bad request: EOF"},
  };
  // One capture spans the whole loop, so a log line from any case would make the check after it
  // fail.
  const std::vector<std::string> logged = Logged([&] {
    for (const Case& c : cases) {
      Reply r = Append(c.body);
      EXPECT_EQ(r.status, c.status) << c.body;
      const std::string error = r.json().value("error", "");
      if (c.prefix) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the error begins with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.body << ": " << error;
      } else {
        EXPECT_EQ(error, c.error) << c.body;
      }
    }
  });
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(Tasks().empty());
  // One path is enough: the cases that name a session all name "s".
  EXPECT_FALSE(std::filesystem::exists(TranscriptPath("s")));
  // Another method is the route table's to refuse.
  EXPECT_EQ(Call("GET", "/api/v1/agent-sessions/append").status, 405);
}

// The limit is inclusive: a body of exactly 1048576 bytes is accepted and one byte more gets 413.
// The whole body counts, not just the text in it.
TEST_F(AgentAppendTest, BodiesUpToOneMebibyte) {
  const std::string head = R"({"sessionId":"big","userText":")";
  const std::string tail = R"("})";
  const size_t limit = size_t{1} << 20;
  // The filler is one byte per letter and needs no JSON escapes. Head and tail take 31 and 2
  // bytes, which leaves 1048543 letters, the prompt length expected at the end.
  std::string fits = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), limit);
  std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;

  // The oversized body goes first, while the session has no transcript or task yet; after the
  // accepted post these absence checks could not hold.
  Reply refused = Append(over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"error\":\"request body too large\",\"limit_bytes\":1048576}\n");
  EXPECT_TRUE(Tasks().empty());
  EXPECT_FALSE(std::filesystem::exists(TranscriptPath("big")));

  EXPECT_EQ(Append(fits).status, 200);
  std::vector<db::Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].params_json, R"({"model":"","session_id":"big","user_prompt_length":)" +
                                      std::to_string(limit - head.size() - tail.size()) + "}");
}

// Two tabs post the same turn at the same moment: one pair, one task.
TEST_F(AgentAppendTest, OneTurnPostedFromTwoThreadsAtOnce) {
  server();  // made here, before the threads share it
  const std::string body =
      R"({"sessionId":"race","userText":"q","assistantText":"a","assistantMessageId":"a-race"})";
  constexpr int kThreads = 4;
  // Sized before the threads start, so each one writes its own element, no element moves, and no
  // lock is needed.
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { statuses[i] = Append(body).status; });
  }
  for (std::thread& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Four posts, but only the header and one pair: the shared message id has to hold even when the
  // appends overlap.
  EXPECT_EQ(Transcript("race").size(), 3u);
  std::vector<db::Task> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].dedupe_key, "agent_append:race:a-race");
  EXPECT_EQ(tasks[0].status, "succeeded");
}

// Over the shared team view the transcript is still written; the ledger's
// refusal is silent and changes nothing of the answer.
TEST_F(AgentAppendTest, AReadOnlyStoreStillAppends) {
  ReadOnlyStore ro(db_.get());
  // Swapped in before the first request of this test, so that the handler records through the
  // read-only wrapper.
  store_ = &ro;
  Reply r;
  const std::vector<std::string> logged =
      Logged([&] { r = Append(R"({"sessionId":"ro","userText":"q","assistantMessageId":"a"})"); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"path":")" + TranscriptPath("ro") + "\"}\n");
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(Transcript("ro").size(), 3u);
  // Tasks() reads db_ directly, beneath the wrapper, so this shows that no row reached the index.
  EXPECT_TRUE(Tasks().empty());
}

}  // namespace
}  // namespace tarnwick::server::testing
