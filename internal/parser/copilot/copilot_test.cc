/*
 * Writes event logs into a temporary tree, runs ParseCopilotSession on them and compares the
 * returned session and messages field by field. Event builds one log line and MustParse turns a
 * path into a result, so a case is a concatenation of lines plus its expected values. Short logs
 * pin single rules, such as the text forms, the source of the id and logs with nothing to store,
 * while the last test reads sample logs from the corpus directory. Table cases may reuse one path,
 * so each log has to be parsed before the next is written.
 */
#include "internal/parser/copilot/copilot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/parser/discovery_test_util.h"
#include "internal/parser/json/jsonl.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

// `data` goes in as raw JSON, so the caller must pass a complete JSON value; `type` and `ts` are
// put between quotes without escaping. An empty `ts` leaves the key out: Event("a", "{}") gives
// {"type":"a","data":{}} and a line feed.
std::string Event(std::string_view type, std::string_view data, std::string_view ts = "") {
  std::string line = R"({"type":")" + std::string(type) + R"(","data":)" + std::string(data);
  if (!ts.empty()) line += R"(,"timestamp":")" + std::string(ts) + R"(")";
  return line + "}\n";
}

// Uses EXPECT because gtest's ASSERT macros return nothing and so cannot stand in a function with
// a result. After a failure the caller goes on with an empty ParseResult, which is why the tests
// assert sizes before they index. The double dereference goes through the Result, then the
// optional.
ParseResult MustParse(const std::string& path) {
  auto got = ParseCopilotSession(path, "m");
  EXPECT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : ParseResult{};
}

// One log mixes the event kinds so that their effects on each other show: an early reasoning
// event, a broken line, completions with and without a call id, and model changes before and after
// a message. Five messages must come out: user, assistant with calls, two tool results, assistant.
TEST(CopilotTest, EventLogToMessages) {
  TempTree t;
  const std::string log =
      Event("session.start", R"({"sessionId":"s-1","context":{"cwd":"/home/u/my-app","branch":"main"}})",
            "2026-05-12T00:00:05Z") +
      Event("assistant.reasoning", "{}") +  // no assistant message yet: nothing
      Event("session.model_change", R"({"newModel":"gpt-4.1"})") +
      Event("user.message", R"({"content":"  fix the\nbuild  "})", "2026-05-12T00:00:10Z") + "{not json\n" +
      Event(
          "assistant.message",
          R"({"content":"","toolRequests":[{"toolCallId":"c1","name":"bash","arguments":"{\"command\":\"make\"}"},)"
          R"({"toolCallId":"c2","name":"fetch_docs","arguments":{"path":"a.c"}},{"toolCallId":"c3","arguments":{}}]})",
          "2026-05-12T00:00:20Z") +
      Event("tool.execution_complete", R"({"toolCallId":"c1","result":{"content":"ok"}})",
            "2026-05-12T00:00:30Z") +
      Event("tool.execution_complete", R"({"toolCallId":"c2","result":"hello"})") +
      Event("tool.execution_complete", R"({"result":"no id"})") + Event("assistant.reasoning", "{}") +
      Event("session.model_change", R"({"newModel":null})") +
      Event("assistant.message", R"({"content":"Fixed.","reasoningText":" looked at make "})",
            "2026-05-12T00:00:50Z") +
      Event("session.model_change", R"({"other":1})") +
      Event("session.start", R"({"sessionId":"","context":{"cwd":""}})") +
      // An ignored event still moves the end time, to a time before the last
      // message: the end is the last time in the file, not the latest.
      Event("assistant.turn_end", "{}", "2026-05-12T00:00:40Z");
  const std::string path = t.Write("session-state/dir-id/events.jsonl", log);
  const ParseResult r = MustParse(path);
  const ParsedSession& s = r.session;
  // The log's own id wins over the directory name "dir-id", and the second session.start, whose id
  // and cwd are empty, must not wipe what the first one set.
  EXPECT_EQ(s.id, "copilot:s-1");
  EXPECT_EQ(s.agent, "copilot");
  EXPECT_EQ(s.machine, "m");
  EXPECT_EQ(s.cwd, "/home/u/my-app");
  // The project comes from the last element of the cwd, with the hyphen turned into an underscore:
  // "/home/u/my-app" gives "my_app".
  EXPECT_EQ(s.project, "my_app");
  // The preview folds the line feed into a space, while the message content checked below keeps
  // it; both lose the outer blanks.
  EXPECT_EQ(s.first_message, "fix the build");
  EXPECT_EQ(s.started_at, ParseTimestamp("2026-05-12T00:00:05Z"));
  EXPECT_EQ(s.ended_at, ParseTimestamp("2026-05-12T00:00:40Z"));
  // The "{not json" line is passed over without being counted, and the events after it are still
  // read.
  EXPECT_EQ(s.malformed_lines, 0);
  EXPECT_EQ(s.file.path, path);
  EXPECT_EQ(s.file.hash, "");

  // The completion without a toolCallId makes no message, otherwise there would be six. This has
  // to be an ASSERT, since the lines below index up to 4.
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(s.message_count, 5);
  // Messages 2 and 3 also have the role "user", but they carry tool results and stay out of this
  // count.
  EXPECT_EQ(s.user_message_count, 1);
  for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));

  const ParsedMessage& user = r.messages[0];
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "fix the\nbuild");
  EXPECT_EQ(user.timestamp, ParseTimestamp("2026-05-12T00:00:10Z"));

  const ParsedMessage& calls = r.messages[1];
  EXPECT_EQ(calls.role, "assistant");
  // The event's content is empty, so the text is built from the calls, one header a line. A tool
  // name without a known category, such as fetch_docs, falls under "Other".
  EXPECT_EQ(calls.content, "[Bash: bash]\n[Other: fetch_docs]");
  EXPECT_TRUE(calls.has_tool_use);
  // Two result messages lie between the call and that event, so the mark goes to the latest
  // assistant message, not to the latest message.
  EXPECT_TRUE(calls.has_thinking);  // marked by the later reasoning event
  EXPECT_EQ(calls.model, "gpt-4.1");
  ASSERT_EQ(calls.tool_calls.size(), 2u);  // the request without a name is dropped
  EXPECT_EQ(calls.tool_calls[0].tool_use_id, "c1");
  EXPECT_EQ(calls.tool_calls[0].category, "Bash");
  // The log holds these arguments as a JSON string with escaped quotes; the string is decoded once
  // to get the object text. The second call's arguments are an object already and stay as written.
  EXPECT_EQ(calls.tool_calls[0].input_json, R"({"command":"make"})");
  EXPECT_EQ(calls.tool_calls[1].input_json, R"({"path":"a.c"})");

  const ParsedMessage& result = r.messages[2];
  EXPECT_EQ(result.role, "user");
  EXPECT_EQ(result.content, "");
  EXPECT_EQ(result.content_length, 16);  // {"content":"ok"} as written
  ASSERT_EQ(result.tool_results.size(), 1u);
  EXPECT_EQ(result.tool_results[0].tool_use_id, "c1");
  EXPECT_EQ(result.tool_results[0].content_length, 16);
  EXPECT_EQ(result.tool_results[0].content_raw, "");
  EXPECT_EQ(result.timestamp, ParseTimestamp("2026-05-12T00:00:30Z"));
  // A string result is measured by its text without the quotes, so 5 and not 7.
  EXPECT_EQ(r.messages[3].content_length, 5);  // "hello"
  // The event has no timestamp, and the time of the event before it is not carried over.
  EXPECT_TRUE(r.messages[3].timestamp.IsZero());

  const ParsedMessage& last = r.messages[4];
  EXPECT_EQ(last.content, "[Thinking]\nlooked at make\n[/Thinking]\n\nFixed.");
  EXPECT_TRUE(last.has_thinking);
  EXPECT_FALSE(last.has_tool_use);
  EXPECT_EQ(last.model, "");  // a null model clears it
  EXPECT_EQ(last.content_length, static_cast<int64_t>(last.content.size()));
}

// Covers how reasoning, text and tool calls combine: reasoning comes first in its own markers, and
// call headers appear only when there is no plain text.
TEST(CopilotTest, AssistantTextForms) {
  TempTree t;
  const struct {
    std::string data, content;
    bool thinking;
  } cases[] = {
      {R"({"reasoningText":"why"})", "[Thinking]\nwhy\n[/Thinking]", true},
      {R"({"content":"a","toolRequests":[{"name":"x","arguments":null}]})", "a", false},
      {R"({"reasoningText":"r","toolRequests":[{"name":"grep"}]})",
       "[Thinking]\nr\n[/Thinking]\n\n[Grep: grep]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const ParseResult r = MustParse(t.Write("session-state/x.jsonl", Event("assistant.message", c.data)));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].content, c.content);
    EXPECT_EQ(r.messages[0].has_thinking, c.thinking);
  }
  // A null argument and a missing one must stay apart: the first is kept as the text "null", the
  // second as an empty string.
  const ParseResult nulls = MustParse(
      t.Write("session-state/x.jsonl", Event("assistant.message", R"({"content":"a","toolRequests":[)"
                                                                  R"({"name":"x","arguments":null},)"
                                                                  R"({"name":"y"}]})")));
  ASSERT_EQ(nulls.messages.size(), 1u);
  ASSERT_EQ(nulls.messages[0].tool_calls.size(), 2u);
  EXPECT_EQ(nulls.messages[0].tool_calls[0].input_json, "null");
  EXPECT_EQ(nulls.messages[0].tool_calls[1].input_json, "");
}

// The path supplies the id only when the log names none. With several session.start events the
// last id wins, so "a" followed by "b" gives "copilot:b".
TEST(CopilotTest, SessionIDFromLogOrPath) {
  TempTree t;
  const std::string user = Event("user.message", R"({"content":"hi"})");
  const struct {
    std::string rel, log, want;
  } cases[] = {
      {"session-state/abc/events.jsonl", user, "copilot:abc"},
      {"session-state/flat-1.jsonl", user, "copilot:flat-1"},
      {"session-state/abc2/events.jsonl", Event("session.start", R"({"sessionId":"from-log"})") + user,
       "copilot:from-log"},
      {"session-state/flat-2.jsonl",
       Event("session.start", R"({"sessionId":"a"})") + user + Event("session.start", R"({"sessionId":"b"})"),
       "copilot:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(MustParse(t.Write(c.rel, c.log)).session.id, c.want);
  }
  EXPECT_EQ(sessionIDFromPath("/r/session-state/x/events.jsonl"), "x");
  EXPECT_EQ(sessionIDFromPath("/r/session-state/y.jsonl"), "y");
  // Without the ".jsonl" ending there is nothing to strip, so the whole file name is the id.
  EXPECT_EQ(sessionIDFromPath("/r/z.log"), "z.log");
}

// Each log parses without error but leaves no message with content. A lone tool completion has
// empty content, and a request without a name is dropped, so no header can stand in for the
// missing text.
TEST(CopilotTest, NothingToStore) {
  TempTree t;
  const struct {
    std::string name, log;
  } cases[] = {
      {"results-only", Event("session.start", R"({"sessionId":"s"})") +
                           Event("tool.execution_complete", R"({"toolCallId":"c","result":"x"})")},
      {"blank-user", Event("user.message", R"({"content":" \n\t"})")},
      {"unnamed-request", Event("assistant.message", R"({"content":"","toolRequests":[{"arguments":{}}]})")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCopilotSession(t.Write("session-state/" + c.name + ".jsonl", c.log), "m");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_FALSE(got->has_value());
  }
  // A file gone before the parse starts is not an error either.
  auto gone = ParseCopilotSession(t.Path("session-state/gone.jsonl"), "m");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// The blank first message is skipped, so the 320-letter one supplies the preview, cut to 300
// letters plus "...". The third message must not replace it.
TEST(CopilotTest, FirstMessageFromTheFirstUserText) {
  TempTree t;
  std::string long_text(320, 'a');
  const ParseResult r = MustParse(
      t.Write("session-state/x.jsonl", Event("user.message", R"({"content":" "})") +
                                           Event("user.message", R"({"content":")" + long_text + R"("})") +
                                           Event("user.message", R"({"content":"later"})")));
  EXPECT_EQ(r.session.first_message, std::string(300, 'a') + "...");
  // The blank event leaves no message behind, so numbering starts at 0 with the second event.
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].ordinal, 0);
}

// A directory named like a log passes the stat step, so the error has to carry the "open" prefix
// rather than "stat".
TEST(CopilotTest, ReadFailure) {
  TempTree t;
  const std::string dir = t.Mkdir("session-state/d.jsonl");
  auto got = ParseCopilotSession(dir, "m");
  ASSERT_FALSE(got.ok());
  // Anything but a regular file is refused at the open.
  EXPECT_EQ(got.status().message(), "open " + dir + ": not a regular file");
}

TEST(CopilotTest, CorpusEventLogs) {
  const std::string corpus = testutil::CorpusDir();
  {
    const ParseResult r = MustParse(corpus + "/copilot-cli/git-ai/copilot_cli_session_events.jsonl");
    const ParsedSession& s = r.session;
    EXPECT_EQ(s.id, "copilot:301561f1-558a-43e9-a144-82d3ca12ab62");
    EXPECT_EQ(s.cwd, "/Users/test/project");
    EXPECT_EQ(s.project, "project");
    EXPECT_EQ(s.first_message, "create a hello world file");
    EXPECT_EQ(s.started_at, ParseTimestamp("2026-05-12T00:21:05.254Z"));
    EXPECT_EQ(s.ended_at, ParseTimestamp("2026-05-12T00:21:12.500Z"));
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(s.user_message_count, 1);
    const ParsedMessage& a = r.messages[1];
    EXPECT_EQ(a.content, "I'll create a hello world file for you.");
    EXPECT_EQ(a.model, "gpt-4.1");
    ASSERT_EQ(a.tool_calls.size(), 1u);
    EXPECT_EQ(a.tool_calls[0].tool_name, "create");
    // In this raw literal the \n is a backslash and a letter: the input keeps the escapes of the
    // log and is not decoded.
    EXPECT_EQ(a.tool_calls[0].input_json,
              R"({"path":"/Users/test/project/hello.py","file_text":"print('hello world')\n"})");
    // {"result_type":"success","text_result_for_llm":"Created file /Users/test/project/hello.py"}
    EXPECT_EQ(r.messages[2].content_length, 91);
  }
  {
    // VS Code's Copilot agent writes the same event log.
    const ParseResult r = MustParse(corpus + "/vscode-copilot/git-ai/copilot_vscode_event_stream.jsonl");
    EXPECT_EQ(r.session.id, "copilot:5fcddc54-3ba1-4fc4-88ac-86bd2ce74c19");
    EXPECT_EQ(r.session.project, "unknown");
    ASSERT_EQ(r.messages.size(), 5u);
    // at() throws on an empty list, so a missing call fails the test without a size check of its
    // own.
    EXPECT_EQ(r.messages[1].tool_calls.at(0).tool_name, "read_file");
    EXPECT_EQ(r.messages[2].content_length, 0);  // a completion without a result
    EXPECT_EQ(r.session.ended_at, ParseTimestamp("2026-05-11T23:28:07.005Z"));
  }
}

}  // namespace
}  // namespace tarnwick::parser
