/*
 * Checks the Codex rollout parser from outside and inside. Most tests build JSONL lines with the
 * helpers of codex_testing.h, write them to a temporary directory, run ParseCodexSession on the
 * path and compare the session fields and message texts. Two tests use recorded rollouts instead,
 * and two drive CodexSessionBuilder directly, because they look at builder state such as
 * call_refs. A parse has three outcomes that the tests keep apart: an error status, success
 * without a session, and success with one. Table-driven tests reuse one file name per case, which
 * works because each write replaces the file.
 */
#include "internal/parser/codex/codex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/codex/codex_testing.h"
#include "internal/parser/helpers.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::codex_testing {
namespace {

// gtest makes a new fixture object for each test, so each test gets its own empty directory,
// removed when the test ends.
class CodexParseTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, not per test. The log target is shared by the process, so the
  // teardown has to put stderr back for suites that run later in the same binary.
  static void SetUpTestSuite() { base::SetLogOutputDiscard(); }
  static void TearDownTestSuite() { base::SetLogOutputStderr(); }

  // Writes the lines as a rollout and parses it in full.
  std::optional<ParseResult> Parse(const std::vector<std::string>& lines,
                                   std::string_view name = "rollout-x.jsonl") {
    // The default name is the same on each call, so a second Parse in one test overwrites the
    // first rollout. A test passes its own name only where the name matters, as for the id
    // fallback.
    std::string path = dir_.Write(name, Join(lines));
    auto r = ParseCodexSession(path, "m1", false);
    EXPECT_TRUE(r.ok()) << r.status().message();
    // An error and a rollout without a session both come back as nullopt. They differ in that an
    // error has already been recorded as a failure by the EXPECT above, so a test that expects no
    // session still fails on an error.
    return r.ok() ? std::move(*r) : std::nullopt;
  }

  TempDir dir_;
};

TEST_F(CodexParseTest, SessionFromFixture) {
  ParseResult r = MustParse(
      Fixture("sessions/2025/01/31/rollout-2025-01-31T10-00-00-0194b5c0-0000-7000-8000-000000000001.jsonl"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "codex:0194b5c0-0000-7000-8000-000000000001");
  EXPECT_EQ(s.source_session_id, "0194b5c0-0000-7000-8000-000000000001");
  EXPECT_EQ(s.agent, "codex");
  EXPECT_EQ(s.machine, "m1");
  EXPECT_EQ(s.cwd, "/home/dev/src/tarn-demo");
  EXPECT_EQ(s.git_branch, "main");
  // The project is the last part of cwd with its dash turned into an underscore:
  // /home/dev/src/tarn-demo gives tarn_demo.
  EXPECT_EQ(s.project, "tarn_demo");
  EXPECT_EQ(s.source_version, "0.77.0");
  // The prompt holds a line break, as the content list below shows. first_message is a one-line
  // form of it, with the break turned into a space.
  EXPECT_EQ(s.first_message, "Fix the failing build and explain why");
  EXPECT_EQ(s.session_name, "Build fix");
  EXPECT_FALSE(s.parser_display_name_set);
  EXPECT_EQ(s.termination_status, "awaiting_user");
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-01-31T10:00:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-01-31T10:00:07.2Z");
  EXPECT_EQ(s.malformed_lines, 0);
  EXPECT_FALSE(s.is_truncated);

  // Tool calls become messages too, with a text made from the call. The Bash text shows only the
  // first line of the command: the input checked further down also has "echo done", which is
  // absent here.
  std::vector<std::string> want = {
      "Fix the failing build\nand explain why",
      "[Bash]\n$ make -j3",
      "[Edit: src/main.c (+1 more)]\nsrc/main.c\nsrc/util.h",
      "[Task: reviewer]\nReview the patch",
      "[Task: tester]\nRun the tests",
      "[Tool: wait]\n{\"ids\": [\"0194b5c0-1111-7000-8000-000000000002\"], \"timeout_ms\": 30000}",
      "crashed",
      "The build failed on a missing semicolon; fixed.",
  };
  EXPECT_EQ(Contents(r.messages), want);
  // Ordinals must match the positions in the list, without gaps, even though notification messages
  // may be placed between others.
  for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
  EXPECT_EQ(s.message_count, 8);
  EXPECT_EQ(s.user_message_count, 2);  // the prompt and the unclaimed notification

  // Token usage: the first report attaches to the exec call, its repeat is
  // ignored, the next one goes to the patch call, the last to the answer.
  EXPECT_EQ(r.messages[1].token_usage,
            R"({"cache_read_input_tokens":200,"input_tokens":800,"output_tokens":50})");
  // Context is the uncached input plus the cached input: 800 + 200 = 1000. The two are kept apart
  // in token_usage, so adding them does not count the cached part twice.
  EXPECT_EQ(r.messages[1].context_tokens, 1000);
  EXPECT_EQ(r.messages[2].token_usage,
            R"({"cache_read_input_tokens":1100,"input_tokens":200,"output_tokens":80})");
  EXPECT_TRUE(r.messages[3].token_usage.empty());
  EXPECT_EQ(r.messages[7].output_tokens, 120);
  // Output is summed over the reports: 50 + 80 + 120 = 250. Context is a maximum instead, and 1500
  // is above both the 1000 of the exec call and the 200 + 1100 = 1300 of the patch call.
  EXPECT_EQ(s.total_output_tokens, 250);
  EXPECT_EQ(s.peak_context_tokens, 1500);
  EXPECT_TRUE(s.has_total_output_tokens && s.has_peak_context_tokens && s.aggregate_token_presence_known);
  EXPECT_EQ(r.messages[1].model, "gpt-5-codex");
  // The empty model is not due to the role: the user message at index 6 does carry one. A message
  // takes the model in force when it is read.
  EXPECT_EQ(r.messages[0].model, "");

  const ParsedToolCall& exec = r.messages[1].tool_calls.at(0);
  EXPECT_EQ(exec.tool_use_id, "call_a1");
  EXPECT_EQ(exec.tool_name, "exec_command");
  EXPECT_EQ(exec.category, "Bash");
  // The arguments are kept as the text Codex wrote, including the blanks after the colons, so
  // parsing and dumping them again would break this comparison. In the raw literal, \n is a JSON
  // escape of two characters.
  EXPECT_EQ(exec.input_json, R"({"cmd": "make -j3\necho done", "workdir": "/home/dev/src/tarn-demo"})");
  EXPECT_EQ(r.messages[1].source_subtype, "function_call");
  EXPECT_EQ(r.messages[1].source_uuid, "call_a1");
  EXPECT_TRUE(r.messages[1].has_tool_use);
  EXPECT_TRUE(r.messages[1].tool_results.empty());

  // Sub-agents: the reviewer was waited for (the notification repeats the
  // wait output and is stored once); the tester was never waited for, so its
  // notification lands on its spawn call; the unknown agent became a message.
  const ParsedToolCall& reviewer = r.messages[3].tool_calls.at(0);
  // The link is the agent's id with the same "codex:" prefix that session ids get, so it equals
  // the id of the sub-agent's own parsed session.
  EXPECT_EQ(reviewer.subagent_session_id, "codex:0194b5c0-1111-7000-8000-000000000002");
  EXPECT_TRUE(reviewer.result_events.empty());
  const ParsedToolCall& tester = r.messages[4].tool_calls.at(0);
  EXPECT_EQ(tester.subagent_session_id, "codex:0194b5c0-2222-7000-8000-000000000003");
  // An ASSERT, since the lines after it index element 0 and must not run on an empty list.
  ASSERT_EQ(tester.result_events.size(), 1u);
  EXPECT_EQ(tester.result_events[0].source, "subagent_notification");
  EXPECT_EQ(tester.result_events[0].tool_use_id, "call_s2");
  EXPECT_EQ(tester.result_events[0].status, "completed");
  EXPECT_EQ(tester.result_events[0].content, "All 12 tests pass.");
  const ParsedToolCall& wait = r.messages[5].tool_calls.at(0);
  ASSERT_EQ(wait.result_events.size(), 1u);
  EXPECT_EQ(wait.result_events[0].source, "wait_output");
  // The event on the wait call names the agent, because one wait can cover several ids and the
  // call alone does not tell whose output this is.
  EXPECT_EQ(wait.result_events[0].agent_id, "0194b5c0-1111-7000-8000-000000000002");
  EXPECT_EQ(wait.result_events[0].subagent_session_id, "codex:0194b5c0-1111-7000-8000-000000000002");
  EXPECT_EQ(wait.result_events[0].content, "Looks good.");
  EXPECT_EQ(timeutil::Format(wait.result_events[0].timestamp), "2025-01-31T10:00:06Z");
  // With no call to hold it, the notification keeps its facts in the source fields: the status
  // goes to source_subtype and the agent to source_uuid. The content is just the text, "crashed".
  const ParsedMessage& unclaimed = r.messages[6];
  EXPECT_EQ(unclaimed.role, "user");
  EXPECT_EQ(unclaimed.source_type, "subagent_notification");
  EXPECT_EQ(unclaimed.source_subtype, "errored");
  EXPECT_EQ(unclaimed.source_uuid, "/root/helper");
  EXPECT_EQ(unclaimed.model, "gpt-5-codex");
}

// A Codex Desktop 0.128 rollout: the first prompt only as a user_message
// event, an apply_patch edit as a custom tool call with its output, a web
// search, and a second prompt written both as a response item and as an
// event.
TEST_F(CodexParseTest, CustomCallsWebSearchAndEventPrompts) {
  ParseResult r = MustParse(
      Fixture("sessions/2026/03/02/rollout-2026-03-02T09-00-00-019ca8f0-0000-7000-8000-0000000000a1.jsonl"));
  const ParsedSession& s = r.session;
  std::vector<std::string> want = {
      "Rename the cart total helper and check the docs",
      "[Tool]\n{\"type\":\"search\",\"query\":\"python rename function refactor\"}",
      "[Edit: shop/cart.py]",
      "Renamed total to cart_total in shop/cart.py.",
      "Thanks, now run the tests",
      "[Bash]\n$ pytest -q",
      "All 3 tests pass.",
  };
  EXPECT_EQ(Contents(r.messages), want);
  EXPECT_EQ(s.message_count, 7);
  EXPECT_EQ(s.user_message_count, 2);
  EXPECT_EQ(s.first_message, "Rename the cart total helper and check the docs");
  EXPECT_EQ(s.source_version, "0.128.0");
  EXPECT_EQ(s.termination_status, "awaiting_user");
  EXPECT_EQ(r.messages[0].source_type, "event_msg");
  EXPECT_EQ(r.messages[0].source_subtype, "user_message");
  // This prompt was written in both forms, and the response item is the one that supplies the
  // message.
  EXPECT_EQ(r.messages[4].source_type, "response_item");

  const ParsedToolCall& search = r.messages[1].tool_calls.at(0);
  EXPECT_EQ(search.tool_name, "web_search");
  EXPECT_EQ(search.category, "Tool");
  EXPECT_EQ(search.input_json, R"({"type":"search","query":"python rename function refactor"})");
  EXPECT_EQ(r.messages[1].source_subtype, "web_search_call");
  EXPECT_EQ(r.messages[1].model, "gpt-5.3-codex");

  const ParsedToolCall& patch = r.messages[2].tool_calls.at(0);
  EXPECT_EQ(patch.tool_name, "apply_patch");
  EXPECT_EQ(patch.tool_use_id, "call_p1");
  EXPECT_EQ(patch.category, "Edit");
  // For a custom tool call input_json holds the raw patch text, not JSON, so a reader of this
  // field must not assume that it parses.
  EXPECT_EQ(
      patch.input_json,
      "*** Begin Patch\n*** Update File: shop/cart.py\n@@\n-def total(items):\n+def cart_total(items):\n"
      "*** End Patch\n");
  EXPECT_EQ(r.messages[2].source_subtype, "custom_tool_call");
  EXPECT_EQ(r.messages[2].source_uuid, "call_p1");

  // The first usage report follows the patch call, so it is the patch's:
  // the web search before it keeps none.
  EXPECT_TRUE(r.messages[1].token_usage.empty());
  EXPECT_EQ(r.messages[2].output_tokens, 60);
  EXPECT_EQ(r.messages[3].output_tokens, 25);
  // Four reports add up to 60 + 25 + 15 + 8 = 108. The first two are those checked on messages 2
  // and 3 above.
  EXPECT_EQ(s.total_output_tokens, 60 + 25 + 15 + 8);
  EXPECT_EQ(s.peak_context_tokens, 2400);
}

// A prompt written as a response item and as a user_message event counts
// once, in either order; an event stands for a prompt only while its turn
// has no response item.
TEST_F(CodexParseTest, PromptFormsCountOnce) {
  // Builds the payload of a user_message event. Unlike a response item, it holds its text directly
  // in "message", not in a list of content parts.
  auto event = [](std::string_view text) {
    return json{{"type", "user_message"}, {"message", std::string(text)}, {"images", json::array()}};
  };
  // The match between an event and an item goes by turn, not by text. In "an event whose turn has
  // an item" the event says "p1" and the item "p1 with an image", yet only the item is kept. The
  // answer "a1" ends that turn, so the later event "p2" has no item and becomes a message. An item
  // that is dropped as machinery does not count as the turn's prompt.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"item then event",
       {Line(Ts(1), "response_item", User("p1")), Line(Ts(2), "event_msg", event("p1")),
        Line(Ts(3), "response_item", Assistant("a1"))},
       {"p1", "a1"}},
      {"event then item",
       {Line(Ts(1), "event_msg", event("p1")), Line(Ts(2), "response_item", User("p1")),
        Line(Ts(3), "response_item", Assistant("a1"))},
       {"p1", "a1"}},
      {"events only",
       {Line(Ts(1), "event_msg", event("p1")), Line(Ts(2), "response_item", Assistant("a1")),
        Line(Ts(3), "event_msg", event("p2")), Line(Ts(4), "response_item", Assistant("a2"))},
       {"p1", "a1", "p2", "a2"}},
      {"an event whose turn has an item",
       {Line(Ts(1), "response_item", User("p1 with an image")), Line(Ts(2), "event_msg", event("p1")),
        Line(Ts(3), "response_item", Assistant("a1")), Line(Ts(4), "event_msg", event("p2"))},
       {"p1 with an image", "a1", "p2"}},
      {"machinery items do not stand for the prompt",
       {Line(Ts(1), "response_item", User("<environment_context>x</environment_context>")),
        Line(Ts(2), "event_msg", event("p1")), Line(Ts(3), "response_item", Assistant("a1"))},
       {"p1", "a1"}},
      {"blank event",
       {Line(Ts(1), "event_msg", event("  ")), Line(Ts(2), "response_item", Assistant("a1"))},
       {"a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {Line(Ts(0), "session_meta", Meta("s1"))};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    auto r = Parse(lines);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Contents(r->messages), c.want);
    // Where the expected list starts with the answer "a1", as in the blank event case, there was
    // no prompt, so first_message must be empty and not fall back to the assistant's text.
    EXPECT_EQ(r->session.first_message, c.want.front() == "a1" ? "" : c.want.front());
  }
}

TEST_F(CodexParseTest, NoMessagesGivesNoSession) {
  // Each line fails to give a message for its own reason: content that is a plain string and not a
  // list, a part of type "image" although it has text, an output_text part with empty text, and a
  // developer role. The result is still a success, just without a session.
  auto r = Parse(
      {Line(Ts(0), "session_meta", Meta("s1")), Line(Ts(1), "turn_context", Turn("m")),
       Line(Ts(2), "event_msg", Event("task_started")),
       Line(Ts(3), "response_item", {{"type", "message"}, {"role", "user"}, {"content", "plain string"}}),
       Line(Ts(4), "response_item",
            {{"type", "message"},
             {"role", "assistant"},
             {"content",
              json::array({{{"type", "image"}, {"text", "x"}}, {{"type", "output_text"}, {"text", ""}}})}}),
       Line(Ts(5), "response_item", Msg("developer", "sys"))});
  EXPECT_FALSE(r.has_value());
}

TEST_F(CodexParseTest, IdFallsBackToFileName) {
  // Meta("") writes an id that is present but empty. The id then comes from the file name without
  // ".jsonl", while source_session_id stays empty, so a caller can tell that the rollout named no
  // id.
  auto r = Parse({Line(Ts(0), "session_meta", Meta("")), Line(Ts(1), "response_item", User("hi"))},
                 "rollout-2025-abc.jsonl");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session.id, "codex:rollout-2025-abc");
  EXPECT_EQ(r->session.source_session_id, "");
  EXPECT_EQ(r->session.project, "proj");
}

TEST_F(CodexParseTest, DroppedUserTexts) {
  // Leading whitespace matters for some prefixes and not for others. "# AGENTS.md" and
  // <environment_context> must start at the first byte, so a blank or newline before them makes
  // the text an ordinary prompt. <skill> and <turn_aborted> are also found after whitespace.
  // <codex_internal_context> is dropped only when its tag is closed by ">" and its source is
  // "goal".
  struct {
    std::string text;
    bool kept;
  } cases[] = {
      {"# AGENTS.md instructions", false},
      {" # AGENTS.md instructions", true},
      {"\n<environment_context>x</environment_context>", true},
      {"<environment_context>x</environment_context>", false},
      {"<INSTRUCTIONS>x", false},
      {"<skill>\n<name>x</name>", false},
      {"  <skill>x", false},
      {"\n<turn_aborted>interrupted</turn_aborted>", false},
      {"<subagent_notification>not json</subagent_notification>", false},
      {"<goal_context>g</goal_context>", false},
      {"<codex_internal_context source=\"goal\">g</codex_internal_context>", false},
      {"<codex_internal_context kind=x source=\"goal\"/>", false},
      {"<codex_internal_context source=\"other\">g</codex_internal_context>", true},
      {"<codex_internal_context source=\"goal\"", true},  // no ">" at all
      {"Please read AGENTS.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The assistant line keeps the rollout from being empty. Without it a dropped text would leave
    // no messages, and so no session to check.
    auto r = Parse({Line(Ts(0), "session_meta", Meta("s1")), Line(Ts(1), "response_item", User(c.text)),
                    Line(Ts(2), "response_item", Assistant("ok"))});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->messages.size(), c.kept ? 2u : 1u);
    // The expected value goes through TruncateText as well, so cases that start with a newline or
    // blank are compared in the same normalised form.
    EXPECT_EQ(r->session.first_message, c.kept ? TruncateText(c.text, 300) : "");
  }
}

TEST_F(CodexParseTest, RepeatedFirstPromptAfterAbort) {
  // After an abort, one exact repeat of the first prompt is dropped. In the first case the lines
  // are P, abort, P, P: the second P is dropped and uses up the mark, so the third stays and the
  // result is P, P. In the last case "P " differs by a blank, so it is kept, and as another prompt
  // it also ends the chance to drop the P after it.
  struct {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"event then repeat dropped once",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "event_msg", Event("turn_aborted")),
        Line(Ts(3), "response_item", User("P")), Line(Ts(4), "response_item", User("P"))},
       {"P", "P"}},
      {"aborted text marks it too",
       {Line(Ts(1), "response_item", User("P")),
        Line(Ts(2), "response_item", User("<turn_aborted>x</turn_aborted>")),
        Line(Ts(3), "response_item", User("P"))},
       {"P"}},
      {"never after another prompt",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "response_item", User("Q")),
        Line(Ts(3), "event_msg", Event("turn_aborted")), Line(Ts(4), "response_item", User("P"))},
       {"P", "Q", "P"}},
      {"only the exact text",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "event_msg", Event("turn_aborted")),
        Line(Ts(3), "response_item", User("P ")), Line(Ts(4), "response_item", User("P"))},
       {"P", "P ", "P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.lines);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Contents(r->messages), c.want);
  }
}

TEST_F(CodexParseTest, TokenUsage) {
  // Trace: the report at Ts(3) goes to a1, and its copies at Ts(4) and Ts(6) are ignored.
  // Tokens(5, 0, 0) differs, so it goes to a2. The last report comes after q2 with no answer
  // following that prompt, so it is attached to no message.
  auto r =
      Parse({Line(Ts(1), "response_item", User("q")), Line(Ts(2), "response_item", Assistant("a1")),
             Line(Ts(3), "event_msg", Tokens(100, 120, 7)), Line(Ts(4), "event_msg", Tokens(100, 120, 7)),
             Line(Ts(5), "response_item", Assistant("a2")), Line(Ts(6), "event_msg", Tokens(100, 120, 7)),
             Line(Ts(7), "event_msg", Tokens(5, 0, 0)),
             // No assistant message after the last user message: attaches nowhere.
             Line(Ts(8), "response_item", User("q2")), Line(Ts(9), "event_msg", Tokens(50, 0, 9))});
  ASSERT_TRUE(r.has_value());
  const auto& m = r->messages;
  ASSERT_EQ(m.size(), 4u);
  // Cached input (120) is larger than input (100) here. The uncached part is held at 0 instead of
  // becoming -20, and the context is then 0 + 120 = 120.
  EXPECT_EQ(m[1].token_usage, R"({"cache_read_input_tokens":120,"input_tokens":0,"output_tokens":7})");
  EXPECT_EQ(m[1].context_tokens, 120);
  EXPECT_EQ(m[1].output_tokens, 7);
  EXPECT_TRUE(m[1].has_context_tokens);
  EXPECT_TRUE(m[1].has_output_tokens);
  // A byte-identical repeat is ignored even after a new assistant message; a
  // different report then goes to that message.
  EXPECT_EQ(m[2].token_usage, R"({"cache_read_input_tokens":0,"input_tokens":5,"output_tokens":0})");
  EXPECT_TRUE(m[2].has_context_tokens);
  // A count of zero is written to token_usage but does not count as present: the output of 0
  // leaves the flag unset, while the context of 5 sets it.
  EXPECT_FALSE(m[2].has_output_tokens);
  EXPECT_TRUE(m[3].token_usage.empty());
  // The 9 output tokens of the unattached report are left out: the total is 7, not 16.
  EXPECT_EQ(r->session.total_output_tokens, 7);
  EXPECT_EQ(r->session.peak_context_tokens, 120);
}

TEST_F(CodexParseTest, UnattachedTokenCountIsRecorded) {
  JsonDoc doc;
  // The builder is fed line by line, without a file, because the test reads its
  // unattached_token_count and last_token_usage fields.
  CodexSessionBuilder b;
  for (const std::string& l :
       {Line(Ts(1), "response_item", Assistant("a")), Line(Ts(2), "response_item", User("q")),
        Line(Ts(3), "event_msg", Tokens(1, 0, 1))}) {
    ASSERT_TRUE(doc.Parse(l));
    b.processLine(doc.Root());
  }
  EXPECT_TRUE(b.unattached_token_count);
  EXPECT_TRUE(b.messages[0].token_usage.empty());
  // The raw report is remembered even though no message took it, so later repeats can still be
  // recognised. The keys are in alphabetical order because nlohmann::json sorts them when it dumps
  // the line.
  EXPECT_EQ(b.last_token_usage, R"({"cached_input_tokens":0,"input_tokens":1,"output_tokens":1})");
}

TEST_F(CodexParseTest, TruncatedAndMalformedLines) {
  std::string good =
      Join({Line(Ts(1), "response_item", User("q")), Line(Ts(2), "response_item", Assistant("a"))});
  // Thirty bytes leave {"payload":{"content":[{"text" of the line, which is not complete JSON.
  std::string cut = Line(Ts(3), "response_item", Assistant("partial")).substr(0, 30);
  // A bad line counts as malformed wherever it stands, but the session is truncated only if the
  // bad line is the last one and has no newline after it. The same cut text followed by "\n" is
  // malformed only. Lines of whitespace count as neither, and a valid last line does not need its
  // newline.
  struct {
    std::string name;
    std::string content;
    int64_t malformed;
    bool truncated;
  } cases[] = {
      {"cut last line", good + cut, 1, true},
      {"cut line then newline", good + cut + "\n", 1, false},
      {"garbage in the middle", good + "garbage\n   \n" + good, 1, false},
      {"blank last line", good + "  \t", 0, false},
      {"complete last line without newline", good.substr(0, good.size() - 1), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("t.jsonl", c.content);
    auto r = ParseCodexSession(path, "m", false);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->session.malformed_lines, c.malformed);
    EXPECT_EQ((*r)->session.is_truncated, c.truncated);
  }
}

TEST_F(CodexParseTest, ModelFollowsTurnContext) {
  auto r = Parse({Line(Ts(1), "turn_context", Turn("gpt-5")), Line(Ts(2), "response_item", User("q")),
                  Line(Ts(3), "response_item", Assistant("a")), Line(Ts(4), "turn_context", {{"cwd", "/w"}}),
                  Line(Ts(5), "response_item", Assistant("b"))});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->messages[0].model, "gpt-5");
  EXPECT_EQ(r->messages[1].model, "gpt-5");
  EXPECT_EQ(r->messages[2].model, "");
}

TEST_F(CodexParseTest, StatusFromLastLifecycleEvent) {
  // The last lifecycle event decides. An agent_message is not one, so it leaves the status of
  // task_complete alone, and a turn_aborted after task_started leaves the call pending. With no
  // events the status is empty.
  struct {
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"task_complete"}, "awaiting_user"},
      {{"task_complete", "task_started"}, "tool_call_pending"},
      {{"task_started", "turn_aborted"}, "tool_call_pending"},
      {{"task_started", "task_complete", "agent_message"}, "awaiting_user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.events));
    std::vector<std::string> lines = {Line(Ts(1), "response_item", User("q"))};
    // The events share one timestamp, so their order in the file is what decides.
    for (const auto& e : c.events) lines.push_back(Line(Ts(2), "event_msg", Event(e)));
    auto r = Parse(lines);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->session.termination_status, c.want);
  }
}

TEST_F(CodexParseTest, MetadataAndTimes) {
  json meta = {
      {"id", "s9"}, {"cwd", "/srv/app"}, {"git_branch", " feature/x "}, {"codex_version", " 0.40.1 "}};
  // Two of the lines have no usable time, "bad time" and an empty one. They are still parsed, but
  // give no start time.
  auto r = Parse({R"({"version":"0.9","type":"noise"})", Line("bad time", "session_meta", meta),
                  Line("", "response_item", User("first\nline")),
                  Line(Ts(7), "response_item", Assistant("a")), Line(Ts(9), "compacted", json::object()),
                  Line(Ts(8), "session_meta", {{"id", "s9"}, {"cwd", ""}, {"version", "1.0"}})});
  ASSERT_TRUE(r.has_value());
  const ParsedSession& s = r->session;
  // The top-level version of an early line wins over the meta's.
  EXPECT_EQ(s.source_version, "0.9");
  EXPECT_EQ(s.cwd, "/srv/app");  // an empty cwd leaves it alone
  // The blanks around the branch name in the metadata are trimmed.
  EXPECT_EQ(s.git_branch, "feature/x");
  EXPECT_EQ(s.first_message, "first line");
  // The start is the first time that can be read, Ts(7). Its first 19 characters are the time down
  // to the second, and Format writes no fraction when it is zero, hence the added "Z".
  EXPECT_EQ(timeutil::Format(s.started_at), Ts(7).substr(0, 19) + "Z");
  // The end is the time of the last line, Ts(8), even though the compacted line before it carries
  // the later Ts(9). It is not a maximum over the lines.
  EXPECT_EQ(timeutil::Format(s.ended_at), Ts(8).substr(0, 19) + "Z");
  EXPECT_TRUE(r->messages[0].timestamp.IsZero());
}

TEST_F(CodexParseTest, FirstMessageIsCutAt300Characters) {
  std::string long_text(310, 'x');
  // Three bytes replace three, so the string stays at 310 bytes but has 309 characters, as "é"
  // takes two bytes. A cut that counted bytes would keep one "x" too few.
  long_text.replace(0, 3, "\xC3\xA9\n");  // "é" then a newline
  auto r = Parse({Line(Ts(1), "response_item", User(long_text))});
  ASSERT_TRUE(r.has_value());
  // The 300 characters are "é", the newline turned into a blank, and 298 times "x". The dots come
  // on top of the limit, and the message itself keeps the full text.
  std::string want = "\xC3\xA9 " + std::string(298, 'x') + "...";
  EXPECT_EQ(r->session.first_message, want);
  EXPECT_EQ(r->messages[0].content, long_text);
}

TEST_F(CodexParseTest, MtimeIsTheLaterOfRolloutAndIndex) {
  std::string rollout =
      dir_.Write("sessions/2025/03/01/rollout-a.jsonl",
                 Join({Line(Ts(0), "session_meta", Meta("sid-1")), Line(Ts(1), "response_item", User("q"))}));
  // The index lies beside the sessions directory, not beside the rollout, and is matched by the
  // session id in its "id" field.
  std::string index = dir_.Write("session_index.jsonl", R"({"id":"sid-1","thread_name":"Named"})"
                                                        "\n");
  auto set_mtime = [](const std::string& p, time_t t) {
    struct utimbuf times = {t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  };
  // Times are set after both files are written, since a write would stamp them with the current
  // time.
  set_mtime(rollout, 1700000000);
  set_mtime(index, 1700000500);
  ParseResult r = MustParse(rollout);
  // mtime is in nanoseconds while utime takes seconds, hence the factor. The index is 500 seconds
  // newer here, so a change to the index alone moves the session's mtime.
  EXPECT_EQ(r.session.file.mtime, 1700000500LL * 1000000000LL);
  EXPECT_EQ(r.session.file.path, rollout);
  EXPECT_EQ(r.session.file.size, static_cast<int64_t>(std::filesystem::file_size(rollout)));
  EXPECT_TRUE(r.session.file.hash.empty());
  EXPECT_EQ(r.session.session_name, "Named");

  set_mtime(index, 1600000000);
  r = MustParse(rollout);
  EXPECT_EQ(r.session.file.mtime, 1700000000LL * 1000000000LL);

  // A missing index is not an error: the rollout's own time is used and the name is empty.
  std::filesystem::remove(index);
  r = MustParse(rollout);
  EXPECT_EQ(r.session.file.mtime, 1700000000LL * 1000000000LL);
  EXPECT_EQ(r.session.session_name, "");
}

TEST_F(CodexParseTest, Errors) {
  auto r = ParseCodexSession(dir_.path() + "/missing.jsonl", "m", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "stat " + dir_.path() + "/missing.jsonl: no such file or directory");

  // The directory can still be removed at the end, because deleting a file needs write permission
  // on its directory, not on the file.
  std::string unreadable = dir_.Write("locked.jsonl", "{}\n");
  ::chmod(unreadable.c_str(), 0);
  if (::access(unreadable.c_str(), R_OK) != 0) {  // not when running as root
    r = ParseCodexSession(unreadable, "m", false);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix. The reason after the colon is left unchecked.
    EXPECT_EQ(r.status().message().rfind("open " + unreadable + ": ", 0), 0u) << r.status().message();
  }

  r = ParseCodexSession(dir_.path(), "m", false);  // a directory: refused at the open
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open " + dir_.path() + ": not a regular file");
}

TEST(CodexTextTest, InsertMessageKeepsCallRefs) {
  CodexSessionBuilder b;
  auto msg = [](int64_t ordinal, timeutil::Time t) {
    ParsedMessage m;
    m.ordinal = ordinal;
    m.timestamp = t;
    return m;
  };
  timeutil::Time t1 = timeutil::Time::FromUnix(100), t2 = timeutil::Time::FromUnix(200);
  // The list is sorted by ordinal and has two messages with ordinal 2, one of them without a time,
  // so that inserting among equals can be tested.
  b.messages = {msg(0, t1), msg(2, timeutil::Time()), msg(2, t2), msg(4, t1)};
  b.call_refs["a"] = {1, 0};
  b.call_refs["b"] = {3, 0};
  // Inserting at index 1 moves the later messages up by one, so the refs must follow: "a" goes
  // from 1 to 2 and "b" from 3 to 4. A ref left behind would attach a later result to the wrong
  // message.
  EXPECT_EQ(b.insertMessage(msg(2, t1)), 1u);  // before the zero-time and the later one
  EXPECT_EQ(b.call_refs["a"].message_index, 2);
  EXPECT_EQ(b.call_refs["b"].message_index, 4);
  EXPECT_EQ(b.insertMessage(msg(2, timeutil::Time())), 4u);  // a zero time goes after equals
  // An ordinal above the others goes to the end: six messages are present by now, so the index is
  // 6.
  EXPECT_EQ(b.insertMessage(msg(9, t1)), 6u);
  // Insertion leaves equal ordinals and gaps (0, 2, 2, 2, 2, 4, 9), and this call renumbers them
  // to 0 through 6.
  b.normalizeOrdinals();
  for (size_t i = 0; i < b.messages.size(); ++i) EXPECT_EQ(b.messages[i].ordinal, static_cast<int64_t>(i));
}

}  // namespace
}  // namespace tarnwick::parser::codex_testing
