/*
 * Checks the Kimi log parser from whole logs down to the display lines of single tool calls. One
 * test reads a stored fixture; the others build their logs with Rec, write them to a temporary
 * tree under p/s/ and parse them from there, since the session id is taken from the path. The
 * tables hold one case per row and use SCOPED_TRACE to name the row that failed.
 */
#include "internal/parser/kimi/kimi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/cli_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Fixture;
using testing::T;
using testing::TempTree;

// The two directories above the file name matter: the parser reads the project and session parts
// of the id from them.
constexpr char kWire[] = "kimi/e3b0c44298fc1c14/4f1d2c3b-aaaa-bbbb-cccc-123456789abc/wire.jsonl";

// One record of a wire log: "<time>" (empty: none) and the event.
std::string Rec(std::string_view time, std::string_view type, std::string_view payload) {
  std::string out = "{";
  // The time is pasted without quotes so that it reads as a JSON number; the parser ignores a
  // timestamp of any other type. The payload is pasted as it is and has to be valid JSON for the
  // line to count.
  if (!time.empty()) out += "\"timestamp\":" + std::string(time) + ",";
  return out + R"("message":{"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) +
         "}}\n";
}

// Follows one turn through the parser: the input, a reply that holds thinking, text and two calls,
// a message for each result, and a closing reply.
TEST(KimiParserTest, TurnWithTwoToolCalls) {
  const std::string path = Fixture(kWire);
  auto parsed = ParseKimiSession(path, "", "host");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_TRUE(parsed->has_value());
  // The session's facts are checked with the other command-line agents'
  // (cli_agents_test.cc).
  const std::vector<ParsedMessage>& m = (*parsed)->messages;
  // Has to stop the test on failure, because the loop below indexes want with the position in m
  // and would run past its five rows.
  ASSERT_EQ(m.size(), 5u);
  struct {
    std::string role, content, at;
    bool thinking, tool_use;
  } want[] = {
      {"user", "List the files\nand show the readme", "2025-03-04T09:00:00.25Z", false, false},
      {"assistant",
       "[Thinking]\nTwo tools will do.\n[/Thinking]\nLet me look.\n[Bash]\n$ ls\n[Read: README.md]",
       "2025-03-04T09:00:01Z", true, true},
      {"user", "", "2025-03-04T09:00:03Z", false, false},
      {"user", "", "2025-03-04T09:00:03.5Z", false, false},
      // A record without a time takes the last one seen.
      {"assistant", "There are two entries.", "2025-03-04T09:00:04Z", false, false},
  };
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(m[i].role, want[i].role);
    EXPECT_EQ(m[i].content, want[i].content);
    // Lengths are in bytes of the content, so the two result messages, whose content is empty,
    // have length 0.
    EXPECT_EQ(m[i].content_length, static_cast<int64_t>(want[i].content.size()));
    EXPECT_EQ(T(m[i].timestamp), want[i].at);
    EXPECT_EQ(m[i].has_thinking, want[i].thinking);
    EXPECT_EQ(m[i].has_tool_use, want[i].tool_use);
    // Thinking is written into the content between markers, and the separate field stays empty.
    EXPECT_EQ(m[i].thinking_text, "");
  }
  ASSERT_EQ(m[1].tool_calls.size(), 2u);
  EXPECT_EQ(m[1].tool_calls[0].tool_use_id, "call_1");
  EXPECT_EQ(m[1].tool_calls[0].tool_name, "Bash");
  EXPECT_EQ(m[1].tool_calls[0].category, "Bash");
  EXPECT_EQ(m[1].tool_calls[0].input_json, R"({"command":"ls"})");
  EXPECT_EQ(m[1].tool_calls[1].tool_use_id, "call_2");
  EXPECT_EQ(m[1].tool_calls[1].category, "Read");
  // This call names its file under "path" and not "file_path", so the "[Read: README.md]" line
  // expected above also covers the fallback between the two keys.
  EXPECT_EQ(m[1].tool_calls[1].input_json, R"({"path":"README.md"})");
  ASSERT_EQ(m[2].tool_results.size(), 1u);
  EXPECT_EQ(m[2].tool_results[0].tool_use_id, "call_1");
  EXPECT_EQ(m[2].tool_results[0].content_raw, R"("README.md\nsrc")");
  // Counts the decoded text: "README.md" is 9 bytes, the newline 1 and "src" 3, which makes 13.
  // The quotes and the escape in content_raw are not counted.
  EXPECT_EQ(m[2].tool_results[0].content_length, 13);
  ASSERT_EQ(m[3].tool_results.size(), 1u);
  EXPECT_EQ(m[3].tool_results[0].content_raw, R"("# Demo\nA demo.")");
  EXPECT_EQ(m[3].tool_results[0].content_length, 14);

  // A project name given by the caller replaces the default "kimi" that an empty one gives.
  auto hinted = ParseKimiSession(path, "e3b0c44298fc1c14", "host");
  ASSERT_TRUE(hinted.ok() && hinted->has_value());
  EXPECT_EQ((*hinted)->session.project, "e3b0c44298fc1c14");
}

// Runs short logs that each bend one rule of the event stream, and compares the texts, times and
// token counts that come out.
TEST(KimiParserTest, EventStreams) {
  // Shared opening of most logs: an input "go" at second 10, which gives the first message and
  // makes sure that there is a session.
  const std::string turn = Rec("10", "TurnBegin", R"({"user_input":[{"type":"text","text":"go"}]})");
  struct {
    const char* name;
    std::string log;
    // False when the log gives no message; the remaining fields of the row are then not looked at.
    bool session;
    // The default initializers let a row stop after the last value it cares about.
    std::vector<std::string> contents = {};
    // An empty string means the message has no time. In the log whose first time is 5.75, the
    // reply "a" has no time because its part came earlier, although the TurnEnd that closes it
    // carries one; "b" comes later and takes 5.75.
    std::vector<std::string> times = {};  // of the messages
    // Updates with outputs 10 and 15 give a total of 25; contexts of 5000 and then 3000 give a
    // peak of 5000.
    int64_t total = 0, peak = 0;
    // The flags follow the presence of the key: a null context size expects a peak of 0 with its
    // flag set, and the output "7", written as a string, counts as 7.
    bool has_total = false, has_peak = false;
  } cases[] = {
      {"only metadata and status updates",
       R"({"type":"metadata","timestamp":1})"
       "\n" +
           Rec("2", "StatusUpdate", R"({"context_tokens":5,"token_usage":{"output":3}})"),
       false},
      {"text parts with thinking between",
       turn + "not json\n" + Rec("11", "ContentPart", R"({"type":"text","text":"a"})") +
           Rec("12", "ContentPart", R"({"type":"think","think":"t"})") +
           Rec("13", "ContentPart", R"({"type":"text","text":"b"})") + Rec("14", "TurnEnd", "{}"),
       true,
       {"go", "a\n[Thinking]\nt\n[/Thinking]\nb"},
       {"1970-01-01T00:00:10Z", "1970-01-01T00:00:11Z"}},
      {"records before the first time",
       Rec("", "TurnBegin", R"({"user_input":[{"type":"text","text":"go"}]})") +
           Rec("", "ContentPart", R"({"type":"text","text":"a"})") + Rec("5.75", "TurnEnd", "{}") +
           Rec("", "ContentPart", R"({"type":"text","text":"b"})"),
       true,
       {"go", "a", "b"},
       {"", "", "1970-01-01T00:00:05.75Z"}},
      {"blank text and empty parts are no message",
       turn + Rec("11", "ContentPart", R"({"type":"text","text":"  "})") +
           Rec("12", "ContentPart", R"({"type":"think","think":""})") +
           Rec("13", "ContentPart", R"({"type":"image","text":"x"})") + Rec("14", "TurnEnd", "{}"),
       true,
       {"go"},
       {"1970-01-01T00:00:10Z"}},
      {"input without text parts still closes the reply",
       turn + Rec("11", "ContentPart", R"({"type":"text","text":"a"})") +
           Rec("12", "TurnBegin", R"({"user_input":[{"type":"image_url"}]})") +
           Rec("13", "ContentPart", R"({"type":"text","text":"b"})") +
           Rec("14", "TurnBegin", R"({"user_input":"plain"})"),
       true,
       {"go", "a", "b"},
       {"1970-01-01T00:00:10Z", "1970-01-01T00:00:11Z", "1970-01-01T00:00:13Z"}},
      {"status updates add up and peak",
       turn + Rec("11", "StatusUpdate", R"({"context_tokens":5000,"token_usage":{"output":10}})") +
           Rec("12", "StatusUpdate", R"({"context_tokens":3000,"token_usage":{"output":15}})"),
       true,
       {"go"},
       {"1970-01-01T00:00:10Z"},
       25,
       5000,
       true,
       true},
      {"counts that are not numbers are present",
       turn + Rec("11", "StatusUpdate", R"({"context_tokens":null,"token_usage":{"output":"7"}})"),
       true,
       {"go"},
       {"1970-01-01T00:00:10Z"},
       7,
       0,
       true,
       true},
      {"no status update", turn, true, {"go"}, {"1970-01-01T00:00:10Z"}},
      {"negative and fractional times",
       Rec("-1.5", "TurnBegin", R"({"user_input":[{"type":"text","text":"go"}]})"),
       true,
       {"go"},
       {"1969-12-31T23:59:58.5Z"}},
      {"times beyond what an instant holds are no time",
       Rec("1e300", "TurnBegin", R"({"user_input":[{"type":"text","text":"go"}]})"),
       true,
       {"go"},
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The directory names p and s come back in the id checked below.
    const std::string path = t.Write("p/s/wire.jsonl", c.log);
    auto parsed = ParseKimiSession(path, "", "m");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_EQ(parsed->has_value(), c.session);
    // There is no result to look into, so the row ends here.
    if (!c.session) continue;
    const ParsedSession& s = (*parsed)->session;
    EXPECT_EQ(s.id, "kimi:p:s");
    // One of the logs holds the line "not json"; the parser skips it and leaves this count at 0.
    EXPECT_EQ(s.malformed_lines, 0);
    // Collecting the values first lets a wrong number of messages show up as a plain difference
    // between two lists, with no index out of range.
    std::vector<std::string> contents, times;
    for (const ParsedMessage& m : (*parsed)->messages) {
      contents.push_back(m.content);
      times.push_back(T(m.timestamp));
    }
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(times, c.times);
    EXPECT_EQ(s.total_output_tokens, c.total);
    EXPECT_EQ(s.peak_context_tokens, c.peak);
    EXPECT_EQ(s.has_total_output_tokens, c.has_total);
    EXPECT_EQ(s.has_peak_context_tokens, c.has_peak);
    EXPECT_TRUE(s.aggregate_token_presence_known);
  }
}

// Sends differently shaped outputs through the tool result path and checks that results, though
// they have the user role, do not count as user messages.
TEST(KimiParserTest, ToolResultsAndUserCounts) {
  std::string log = Rec("1", "TurnBegin", R"({"user_input":[{"type":"text","text":"go"}]})");
  // Each entry is a whole return_value object; want_raw and want_length below match it by
  // position, so the three lists have to change together.
  const char* outputs[] = {
      R"({"is_error":true,"output":""})",
      R"({"is_error":true,"output":null})",
      R"({"is_error":true})",
      R"({"is_error":false,"output":""})",
      R"({"output":[{"type":"text","text":"one"},{"type":"image"},{"text":""},{"type":"x","text":"two"}]})",
      R"({"output":{"b": 1,"a":[true]}})",
      R"({"output":12.50})",
      R"({"output":"<b>&"})",
  };
  for (const char* o : outputs) {
    // The arguments are JSON inside a JSON string, hence the escaped quotes.
    log += Rec("2", "ToolCall", R"({"id":"c","function":{"name":"Bash","arguments":"{\"command\":\"x\"}"}})");
    // The result closes the pending call, so each round adds exactly two messages.
    log += Rec("3", "ToolResult", std::string(R"({"tool_call_id":"c","return_value":)") + o + "}");
  }
  TempTree t;
  auto parsed = ParseKimiSession(t.Write("p/s/wire.jsonl", log), "", "m");
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  const std::vector<ParsedMessage>& m = (*parsed)->messages;
  // One input, then a call and a result for each output.
  ASSERT_EQ(m.size(), 1 + 2 * std::size(outputs));
  EXPECT_EQ((*parsed)->session.user_message_count, 1);
  EXPECT_EQ((*parsed)->session.message_count, static_cast<int64_t>(m.size()));
  const std::string want_raw[] = {
      R"("[error]")",  R"("[error]")",
      R"("[error]")",  R"("")",
      R"("one\ntwo")", R"("{\"b\": 1,\"a\":[true]}")",
      R"("12.50")",    R"("\u003cb\u003e\u0026")",
  };
  // Lengths before escaping: "<b>&" is 4 bytes although its raw form is much longer, and
  // "one\ntwo" is 7 with the newline.
  const int64_t want_length[] = {7, 7, 7, 0, 7, 19, 5, 4};
  for (size_t i = 0; i < std::size(outputs); ++i) {
    SCOPED_TRACE(outputs[i]);
    // Message 0 is the input, so round i has its call at 1 + 2 * i and its result at 2 + 2 * i;
    // the last round uses 15 and 16.
    const ParsedMessage& call = m[1 + 2 * i];
    EXPECT_EQ(call.role, "assistant");
    EXPECT_EQ(call.content, "[Bash]\n$ x");
    const ParsedMessage& result = m[2 + 2 * i];
    EXPECT_EQ(result.role, "user");
    EXPECT_EQ(result.content, "");
    EXPECT_EQ(result.content_length, 0);
    ASSERT_EQ(result.tool_results.size(), 1u);
    EXPECT_EQ(result.tool_results[0].content_raw, want_raw[i]);
    EXPECT_EQ(result.tool_results[0].content_length, want_length[i]);
  }
}

// The preview is shortened while the message itself stays whole, and a second turn does not
// replace the preview.
TEST(KimiParserTest, FirstMessageIsCut) {
  TempTree t;
  // Longer than the 300 characters that the preview keeps, so the cut has to happen.
  const std::string long_text(400, 'x');
  auto parsed = ParseKimiSession(
      t.Write("p/s/wire.jsonl",
              Rec("1", "TurnBegin", R"({"user_input":[{"type":"text","text":")" + long_text + R"("}]})") +
                  Rec("2", "TurnBegin", R"({"user_input":[{"type":"text","text":"later"}]})")),
      "", "m");
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  EXPECT_EQ((*parsed)->session.first_message, std::string(300, 'x') + "...");
  EXPECT_EQ((*parsed)->messages[0].content, long_text);
}

// Covers the choice of display line by tool name and argument key. Names match with letter case,
// so "bash" gets the general form, and "Agent" is shown as a Task.
TEST(KimiParserTest, ToolDisplayLines) {
  struct {
    std::string name, args, want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la"})", "[Bash]\n$ ls -la"},
      {"Bash", R"({"command":"make","description":"Build it"})", "[Bash: Build it]\n$ make"},
      {"Bash", R"({"command":7})", "[Bash]\n$ "},
      {"Read", R"({"file_path":"a.go","path":"b.go"})", "[Read: a.go]"},
      {"Read", R"({"path":"b.go"})", "[Read: b.go]"},
      {"Edit", R"({"file_path":"a.go"})", "[Edit: a.go]"},
      {"Write", R"({"path":"a.go"})", "[Write: ]"},
      {"Glob", R"({"pattern":"*.go"})", "[Glob: *.go]"},
      {"Grep", R"({"pattern":"TODO"})", "[Grep: TODO]"},
      {"Task", R"({"description":"look around"})", "[Task: look around]"},
      {"Agent", R"({})", "[Task: ]"},
      {"bash", R"({"command":"ls"})", "[Tool: bash]"},
      {"SetTodoList", "not json", "[Tool: SetTodoList]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // A new document for each row keeps the arguments of one row from showing up in the next.
    JsonDoc doc;
    // The result of Parse is left unused on purpose: the row with "not json" checks that a failed
    // parse still gives a usable display line.
    doc.Parse(c.args);
    EXPECT_EQ(formatKimiToolUse(c.name, doc.Root()), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
