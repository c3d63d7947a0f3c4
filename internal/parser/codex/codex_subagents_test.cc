/*
 * Writes short rollouts of JSON lines to a temporary directory, runs them through the full parser
 * and checks the session and messages that come out. One group of tests follows sub-agent
 * notifications to the wait or spawn call that owns them, or to a message of their own. The other
 * follows the fork gate, from the first skipped line to the one that opens it. Table-driven tests
 * call the text and time helpers directly, where an edge case needs no rollout around it.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/log.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/codex/codex_testing.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::codex_testing {
namespace {

// Each test gets a fresh fixture object, and so its own `dir_`; the fork gate tests inherit both
// the directory and the log handling.
class CodexSubagentTest : public ::testing::Test {
 protected:
  // Log output is switched off for the whole suite and put back to stderr at its end, so that
  // suites run later in the same process still log.
  static void SetUpTestSuite() { base::SetLogOutputDiscard(); }
  static void TearDownTestSuite() { base::SetLogOutputStderr(); }

  ParseResult Parse(const std::vector<std::string>& lines) {
    return MustParse(dir_.Write("rollout.jsonl", Join(lines)));
  }
  TempDir dir_;
};

// Returns the first call with this id, as a reference into `r`, which must therefore outlive it. A
// missing id records a failure and yields an empty static call, so the caller's checks fail one by
// one instead of crashing on a null.
const ParsedToolCall& CallOf(const ParseResult& r, std::string_view id) {
  for (const auto& m : r.messages) {
    for (const auto& c : m.tool_calls) {
      if (c.tool_use_id == id) return c;
    }
  }
  static ParsedToolCall none;
  ADD_FAILURE() << "no call " << id;
  return none;
}

json Wait(std::string_view call_id, std::vector<std::string> ids) {
  return Call("wait", call_id, {{"ids", ids}});
}
// `status` is an object keyed by agent id, each value holding the outcome under "completed",
// "errored" or "running".
json WaitOutput(std::string_view call_id, const json& status) {
  return Output(call_id, {{"status", status}});
}

TEST_F(CodexSubagentTest, NotificationsFindTheirCall) {
  ParseResult r = Parse({
      Line(Ts(1), "response_item", User("go")),
      Line(Ts(2), "response_item", Call("spawn_agent", "s1", {{"agent_type", "a"}})),
      Line(Ts(3), "response_item", Output("s1", {{"agent_id", "A"}})),
      // Arrives before any wait call: waits, then the wait call claims it.
      Line(Ts(4), "response_item", Notification("A", "running", "halfway")),
      Line(Ts(5), "response_item", Wait("w1", {"A", " B "})),
      // Arrives after the wait call that names the agent: attached directly.
      Line(Ts(6), "response_item", Notification("A", "completed", "done")),
      // Reported by the wait output too: stored once.
      Line(Ts(7), "response_item",
           WaitOutput(
               "w1",
               {{"A", {{"completed", " done "}}}, {"B", {{"completed", ""}}}, {"C", {{"errored", "boom"}}}})),
      Line(Ts(8), "response_item", Assistant("all done")),
  });
  // The prompt, the spawn call, the wait call and the reply; neither notification leaves a
  // message, because a call owns both.
  ASSERT_EQ(r.messages.size(), 4u);
  // The "halfway" notification reserved an ordinal between the spawn call and the wait call that
  // no message ends up using, so the numbers are consecutive only because they are renumbered at
  // the end.
  for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
  EXPECT_EQ(CallOf(r, "s1").subagent_session_id, "codex:A");
  // The spawn call claims only what is still pending at the end of the file, and by then the wait
  // call has taken everything.
  EXPECT_TRUE(CallOf(r, "s1").result_events.empty());
  const auto& events = CallOf(r, "w1").result_events;
  // Four non-empty outcomes reach the wait call, but "done" for A comes twice. The copy in the
  // wait output, once trimmed, has the same agent, status and content as the notification, so it
  // is dropped.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source, "subagent_notification");
  EXPECT_EQ(events[0].status, "running");
  EXPECT_EQ(events[0].content, "halfway");
  EXPECT_EQ(events[0].tool_use_id, "w1");
  EXPECT_EQ(events[0].subagent_session_id, "codex:A");
  // A claimed event keeps the time its notification arrived, not that of the wait call. The first
  // 19 characters of a timestamp end with the seconds.
  EXPECT_EQ(timeutil::Format(events[0].timestamp), Ts(4).substr(0, 19) + "Z");
  // The source is not part of the duplicate check, so the form that arrived first gives the event
  // its source.
  EXPECT_EQ(events[1].source, "subagent_notification");
  EXPECT_EQ(events[1].content, "done");
  // B's outcome is empty and adds nothing; C is reported in document order.
  EXPECT_EQ(events[2].source, "wait_output");
  // The wait call did not name C; being reported in that call's output is enough to attach it
  // there.
  EXPECT_EQ(events[2].agent_id, "C");
  EXPECT_EQ(events[2].status, "errored");
  EXPECT_EQ(events[2].content, "boom");
}

TEST_F(CodexSubagentTest, UnclaimedNotificationsBecomeMessages) {
  ParseResult r = Parse({
      Line(Ts(1), "turn_context", Turn("m1")),
      Line(Ts(2), "response_item", User("go")),
      Line(Ts(3), "response_item", Notification("Z", "completed", "z result")),
      Line(Ts(4), "response_item", Notification("Y", "errored", "y failed")),
      Line(Ts(5), "response_item", Assistant("mid")),
      Line(Ts(6), "response_item", Notification("Z", "completed", "z result")),
      Line(Ts(7), "response_item", User("<subagent_notification>{not json}</subagent_notification>")),
      Line(Ts(8), "response_item",
           User(R"(<subagent_notification>{"agent_id":"Q","status":{}}</subagent_notification>)")),
      Line(Ts(9), "turn_context", Turn("m2")),
  });
  // The messages are made at the end of the file, where Y is visited before Z, yet each goes to
  // the ordinal it reserved on arrival: "go" 0, Z 1, Y 2, "mid" 3. The second Z notification
  // repeats agent, status and text and is dropped. The one that is not JSON and the one with an
  // empty status give no message at all.
  EXPECT_EQ(Contents(r.messages), (std::vector<std::string>{"go", "z result", "y failed", "mid"}));
  const ParsedMessage& z = r.messages[1];
  EXPECT_EQ(z.role, "user");
  EXPECT_EQ(z.source_type, "subagent_notification");
  EXPECT_EQ(z.source_subtype, "completed");
  EXPECT_EQ(z.source_uuid, "Z");
  EXPECT_EQ(z.model, "m2");  // the model at the end of the file
  // The prompt and the two emitted notifications, which carry the user role.
  EXPECT_EQ(r.session.user_message_count, 3);
  for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
}

TEST_F(CodexSubagentTest, SpawnCallClaimsWhatIsLeft) {
  // The thread id is trimmed before it becomes the key of the spawn call; otherwise " T1 " would
  // never match the agent id "T1" of the notification.
  ParseResult r = Parse({
      Line(Ts(1), "response_item", Call("spawn_agent", "s1", {{"message", "x"}})),
      Line(Ts(2), "event_msg",
           {{"type", "collab_agent_spawn_end"}, {"call_id", "s1"}, {"new_thread_id", " T1 "}}),
      Line(Ts(3), "response_item", Notification("T1", "completed", "finished")),
      Line(Ts(4), "response_item", Assistant("ok")),
  });
  ASSERT_EQ(r.messages.size(), 2u);
  const ParsedToolCall& spawn = CallOf(r, "s1");
  EXPECT_EQ(spawn.subagent_session_id, "codex:T1");
  ASSERT_EQ(spawn.result_events.size(), 1u);
  EXPECT_EQ(spawn.result_events[0].tool_use_id, "s1");
  EXPECT_EQ(spawn.result_events[0].content, "finished");
  // The notification reserved ordinal 1 and gave it up on being attached, so the reply moves from
  // 2 to 1.
  EXPECT_EQ(r.messages[1].ordinal, 1);
}

TEST(CodexSubagentTextTest, Helpers) {
  // Blank ids stay empty rather than becoming a bare prefix, and an id that already has the prefix
  // does not get a second one.
  EXPECT_EQ(codexSubagentSessionID("  "), "");
  EXPECT_EQ(codexSubagentSessionID(" abc "), "codex:abc");
  EXPECT_EQ(codexSubagentSessionID("codex:abc"), "codex:abc");

  JsonDoc scratch;
  // "completed" is looked up before "running", whatever their order in the JSON. The closing tag
  // may be missing, and a blank agent_id falls back to agent_path. A status that is plain text
  // still gives the agent but no outcome, while text ahead of the opening tag rejects the whole
  // notification.
  struct {
    std::string text, agent, status, outcome;
  } cases[] = {
      {R"( <subagent_notification> {"agent_id":"a","status":{"running":" r ","completed":"c"}} </subagent_notification> )",
       "a", "completed", "c"},
      {R"(<subagent_notification>{"agent_path":"/p","status":{"running":"r"}})", "/p", "running", "r"},
      {R"(<subagent_notification>{"agent_id":" ","agent_path":"p","status":{"errored":"e"}}</subagent_notification>)",
       "p", "errored", "e"},
      {R"(<subagent_notification>{"agent_id":"a","status":"completed"}</subagent_notification>)", "a", "",
       ""},
      {R"(x<subagent_notification>{"agent_id":"a"}</subagent_notification>)", "", "", ""},
      {R"(<subagent_notification>nope</subagent_notification>)", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CodexSubagentNotification n = parseCodexSubagentNotification(c.text, &scratch);
    EXPECT_EQ(n.agent_id, c.agent);
    EXPECT_EQ(n.status, c.status);
    EXPECT_EQ(n.text, c.outcome);
  }

  // A non-blank agent_id is enough by itself. Otherwise each member of "status" needs a non-blank
  // key and a non-empty outcome, so the empty "completed" of b fails the whole output although a
  // is fine.
  struct {
    std::string output;
    bool want;
  } outputs[] = {
      {R"({"agent_id":" x "})", true},
      {R"({"agent_id":"  "})", false},
      {R"({"status":{"a":{"completed":"c"},"b":{"running":"r"}}})", true},
      {R"({"status":{"a":{"completed":"c"},"b":{"completed":""}}})", false},
      {R"({"status":{" ":{"completed":"c"}}})", false},
      {R"({"status":{"a":"completed"}})", false},
      {R"({"status":{}})", false},
      {R"("text")", false},
  };
  for (const auto& c : outputs) {
    SCOPED_TRACE(c.output);
    ASSERT_TRUE(scratch.Parse(c.output));
    EXPECT_EQ(isCodexSubagentFunctionOutput(scratch.Root()), c.want);
  }
  EXPECT_FALSE(isCodexSubagentFunctionOutput(JsonValue()));

  // The number 3 has no string text and is skipped just like the empty entry.
  ASSERT_TRUE(scratch.Parse(R"({"targets":[" a ","",3,"b"]})"));
  EXPECT_EQ(codexWaitAgentIDs(scratch.Root()), (std::vector<std::string>{"a", "b"}));
  // "targets" is read only when "ids" is absent; an "ids" of the wrong type yields nothing instead
  // of falling back.
  ASSERT_TRUE(scratch.Parse(R"({"ids":"a","targets":["b"]})"));
  EXPECT_TRUE(codexWaitAgentIDs(scratch.Root()).empty());
}

TEST(CodexForkTest, Times) {
  // With the dashes removed, the first 12 hex digits are the milliseconds and the 13th is the
  // version, which must be 7. Zero means that the text carries no time.
  struct {
    std::string text;
    int64_t want;
  } uuids[] = {
      {"0194b5c0-1234-7abc-8def-0123456789ab", 0x0194b5c01234LL},
      {"0194B5C0-1234-7ABC-8DEF-0123456789AB", 0x0194b5c01234LL},
      {"0194b5c012347abc8def0123456789ab", 0x0194b5c01234LL},
      {"0194b5c0-1234-4abc-8def-0123456789ab", 0},  // version 4
      {"0194b5c0-1234-7abc-8def-0123456789a", 0},   // too short
      {"zz94b5c0-1234-7abc-8def-0123456789ab", 0},  // not hex
      {"", 0},
  };
  for (const auto& c : uuids) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uuidV7Millis(c.text), c.want);
  }

  JsonDoc doc;
  // Numbers below 1e12 are taken as seconds: 1738318000.5 becomes 1738318000500, while
  // 1738318000000 is kept as it is. A string is tried as a timestamp first and then as a number.
  struct {
    std::string value;
    int64_t want;
  } fields[] = {
      {R"(1738318000)", 1738318000000},
      {R"(1738318000000)", 1738318000000},
      {R"(1738318000.5)", 1738318000500},
      {R"("1738318000")", 1738318000000},
      {R"(" 1738318000123 ")", 1738318000123},
      {R"("2025-01-31T10:06:40.250Z")", 1738318000250},
      {R"("soon")", 0},
      {R"(0)", 0},
      {R"(-5)", 0},
      {R"(null)", 0},
      {R"(true)", 0},
  };
  for (const auto& c : fields) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(doc.Parse(c.value));
    EXPECT_EQ(codexTimestampFieldMillis(doc.Root()), c.want);
  }
  EXPECT_EQ(codexTimestampFieldMillis(JsonValue()), 0);
}

// A forked rollout: its meta, the parent's history replayed with a line time
// at the fork, then new turns.
class CodexForkGateTest : public CodexSubagentTest {
 protected:
  static constexpr int64_t kFork = 1740830400000;  // 2025-03-01T12:00:00Z
  static std::string At(int64_t ms) { return timeutil::Format(timeutil::Time::FromUnixMillis(ms)); }
  // The id is a UUIDv7 made at the fork time, so the gate takes that time from it and not from the
  // line.
  static json ForkMeta(const json& extra = json::object()) {
    json m = {{"id", V7(kFork)}, {"forked_from_id", "parent"}, {"cwd", "/w/fork"}};
    m.update(extra);
    return m;
  }
};

TEST_F(CodexForkGateTest, ReplayedHistoryIsNotCountedAgain) {
  json old_reply = Assistant("parent reply");
  old_reply["id"] = V7(kFork - 60000);
  json new_reply = Assistant("new reply");
  new_reply["id"] = V7(kFork + 10);
  // The parent's lines carry line times at or just after the fork, so only ids and the one-second
  // slack tell them from new turns. The new reply is just 20 ms past the fork by its line time,
  // and its id, 10 ms past, is what opens the gate.
  ParseResult r = Parse({
      Line(At(kFork), "session_meta", ForkMeta()),
      Line(At(kFork), "session_meta", Meta("parent", "/w/parent")),
      Line(At(kFork + 1), "turn_context", {{"model", "old"}, {"turn_id", V7(kFork - 60000)}}),
      Line(At(kFork + 2), "response_item", User("parent prompt")),
      Line(At(kFork + 3), "response_item", old_reply),
      Line(At(kFork + 4), "event_msg", Tokens(5000, 0, 900)),
      Line(At(kFork + 5), "event_msg", Event("task_complete")),
      Line(At(kFork + 1000), "response_item", User("still replay: exactly one second later")),
      // Has its own id, newer than the fork: ends the replay at once.
      Line(At(kFork + 20), "response_item", new_reply),
      Line(At(kFork + 21), "event_msg", Tokens(300, 100, 7)),
      Line(At(kFork + 22), "response_item", User("after the gate")),
  });
  EXPECT_EQ(Contents(r.messages), (std::vector<std::string>{"new reply", "after the gate"}));
  // The parent's own session_meta comes second and is skipped like the rest of the replay, so it
  // replaces neither the id nor the directory.
  EXPECT_EQ(r.session.id, "codex:" + V7(kFork));
  EXPECT_EQ(r.session.cwd, "/w/fork");
  // Only the count after the gate is used: 7 without the replayed 900, and a peak of 300 rather
  // than 5000.
  EXPECT_EQ(r.session.total_output_tokens, 7);
  EXPECT_EQ(r.session.peak_context_tokens, 300);
  // The replayed task_complete must not mark the fork as ended.
  EXPECT_EQ(r.session.termination_status, "");
  EXPECT_EQ(r.session.first_message, "after the gate");
  EXPECT_EQ(r.messages[0].model, "");  // the replayed turn context was skipped
  // Skipped lines still count for the session's times.
  EXPECT_EQ(r.session.started_at, timeutil::Time::FromUnixMillis(kFork));
}

TEST_F(CodexForkGateTest, GateRules) {
  // A time of the event's own opens the gate when equal to the fork time; a line time must exceed
  // it by more than 1000 ms, so 1000 is skipped and 1001 is not. Once open, the gate stays open,
  // even for a line stamped at the fork. In the case with the meta's timestamp, taking the line
  // time of 50000 ms instead would skip "new" as well.
  struct {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"a line without id opens the gate more than a second after the fork",
       {Line(At(kFork), "session_meta", ForkMeta()), Line(At(kFork + 1000), "response_item", User("replay")),
        Line(At(kFork + 1001), "response_item", User("new")),
        Line(At(kFork), "response_item", User("later"))},
       {"new", "later"}},
      {"lines without a time stay skipped",
       {Line(At(kFork), "session_meta", ForkMeta()), Line("", "response_item", User("replay")),
        Line(At(kFork + 5000), "response_item", User("new"))},
       {"new"}},
      {"an event's own time (seconds) wins over its line time",
       {Line(At(kFork), "session_meta", ForkMeta()),
        Line(At(kFork + 9000), "event_msg", {{"type", "task_started"}, {"started_at", kFork / 1000 - 1}}),
        Line(At(kFork), "response_item", User("replay")),
        Line(At(kFork), "event_msg", {{"type", "task_started"}, {"started_at", kFork / 1000}}),
        Line(At(kFork), "response_item", User("new"))},
       {"new"}},
      {"a turn id at the fork time is new",
       {Line(At(kFork), "session_meta", ForkMeta()),
        Line(At(kFork), "turn_context", {{"turn_id", V7(kFork)}}),
        Line(At(kFork), "response_item", User("new"))},
       {"new"}},
      {"no forked_from_id: no gate",
       {Line(At(kFork), "session_meta", Meta(V7(kFork))), Line(At(kFork), "response_item", User("kept"))},
       {"kept"}},
      {"no usable fork time: no gate",
       {Line("", "session_meta", {{"id", "not-a-v7"}, {"forked_from_id", "p"}}),
        Line("", "response_item", User("kept"))},
       {"kept"}},
      {"fork time from the meta's timestamp",
       {Line(At(kFork + 50000), "session_meta",
             {{"id", "x"}, {"forked_from_id", "p"}, {"timestamp", At(kFork)}}),
        Line(At(kFork + 500), "response_item", User("replay")),
        Line(At(kFork + 1500), "response_item", User("new"))},
       {"new"}},
      {"fork time from the line time",
       {Line(At(kFork), "session_meta", {{"id", "x"}, {"forked_from_id", "p"}}),
        Line(At(kFork + 500), "response_item", User("replay")),
        Line(At(kFork + 1500), "response_item", User("new"))},
       {"new"}},
      {"a gate that never opens skips everything",
       {Line(At(kFork), "response_item", User("before")), Line(At(kFork), "session_meta", ForkMeta()),
        Line(At(kFork), "response_item", User("replay"))},
       {"before"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("fork.jsonl", Join(c.lines));
    auto r = ParseCodexSession(path, "m", false);
    ASSERT_TRUE(r.ok());
    // A successful parse may still hold no session, which counts here as no messages.
    std::vector<std::string> got = r->has_value() ? Contents((*r)->messages) : std::vector<std::string>{};
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CodexForkGateTest, ForkFixture) {
  ParseResult r = MustParse(
      Fixture("sessions/2025/01/31/rollout-2025-01-31T10-06-40-0194bbd3-af80-7abc-8def-0123456789ab.jsonl"));
  // The same rules on a stored rollout: the messages, tokens, directory and model expected are
  // those of the fork's own turns.
  EXPECT_EQ(Contents(r.messages),
            (std::vector<std::string>{"Now try it with clang", "[Bash]\n$ CC=clang make",
                                      "Builds with clang too."}));
  EXPECT_EQ(r.session.total_output_tokens, 70);
  EXPECT_EQ(r.session.cwd, "/home/dev/src/tarn-demo");
  EXPECT_EQ(r.session.session_name, "Clang try");
  EXPECT_EQ(r.messages[0].model, "gpt-5.1-codex");
  EXPECT_EQ(r.session.termination_status, "");
}

}  // namespace
}  // namespace tarnwick::parser::codex_testing
