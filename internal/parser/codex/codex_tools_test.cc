/*
 * Checks how function calls turn into display text, stored input and message fields, and how text
 * is quoted in ASCII. The display table calls the formatter directly on a parsed payload. The
 * tests of stored fields and ignored outputs send whole session lines through a fresh
 * CodexSessionBuilder, so they also cover the steps that number and append messages. Expected
 * texts are written out in full, so a change to a header, a limit or the spacing shows up as a
 * failed row.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/codex/codex_testing.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::codex_testing {
namespace {

// Feeds lines to a fresh builder.
void Feed(CodexSessionBuilder* b, const std::vector<std::string>& lines) {
  // One document is parsed again for each line, so the builder has to copy whatever it keeps from
  // a line before the next one arrives.
  JsonDoc doc;
  for (const std::string& l : lines) {
    // A failed assertion leaves only this function, not the calling test, which then goes on with
    // the lines fed so far.
    ASSERT_TRUE(doc.Parse(l)) << l;
    b->processLine(doc.Root());
  }
}

// The message built for one function_call payload, given as JSON text so
// that its spacing survives.
ParsedMessage CallMessage(const std::string& payload_text) {
  CodexSessionBuilder b;
  // The turn_context line supplies the model and adds no message, which is why exactly one message
  // is expected below.
  Feed(&b, {Line(Ts(1), "turn_context", Turn("gpt-5")),
            R"({"timestamp":")" + Ts(2) + R"(","type":"response_item","payload":)" + payload_text + "}"});
  // An ASSERT macro cannot be used in a function that returns a value, so the size is only
  // expected here and the return line guards the empty case.
  EXPECT_EQ(b.messages.size(), 1u);
  return b.messages.empty() ? ParsedMessage() : b.messages[0];
}

// The type of the argument decides the form under test: a C++ string becomes a JSON string holding
// encoded arguments, while a json object is embedded as an object. The call id is fixed, so
// callers that need another one overwrite it.
json FnCall(std::string_view name, const json& arguments) {
  return {
      {"type", "function_call"}, {"name", std::string(name)}, {"arguments", arguments}, {"call_id", "c1"}};
}

TEST(CodexToolsTest, DisplayText) {
  std::string eight_files = "*** Begin Patch\n";
  // Eight files exceed the list limit of six, so the header counts seven more than the first and
  // the list ends with two more. The "+x" lines check that patch content is not read as a file
  // name.
  for (int i = 1; i <= 8; ++i) eight_files += "*** Add File: f" + std::to_string(i) + ".txt\n+x\n";
  // Longer than the preview limit of 220, so the expected text ends in the cut mark.
  std::string long_words(300, 'w');
  struct {
    std::string name;
    json payload;
    // The complete display text, header included. In the row with a summary, "Run [tests]\n now"
    // is expected as "Run [tests) now": the closing bracket is replaced so that it cannot end the
    // header early, and the line break is folded into one space.
    std::string want;
  } cases[] = {
      {"exec_command from a JSON string", FnCall("exec_command", R"({"cmd":"ls -la"})"), "[Bash]\n$ ls -la"},
      {"multi-line command shows its first line", FnCall("shell_command", R"({"command":"cd x\nmake"})"),
       "[Bash]\n$ cd x"},
      {"command array as JSON text", FnCall("shell", R"({"command":["bash","-lc","ls"]})"),
       "[Bash]\n$ [\"bash\",\"-lc\",\"ls\"]"},
      {"shell with non-JSON arguments", FnCall("shell", "  git status  "), "[Bash]\n$ git status"},
      {"shell with a JSON string argument", FnCall("shell", R"("echo hi")"), "[Bash]\n$ echo hi"},
      {"shell without a command", FnCall("shell", R"({"timeout":5})"), "[Bash]\n{\"timeout\":5}"},
      {"shell with summary",
       {{"type", "function_call"},
        {"name", "exec_command"},
        {"summary", "Run [tests]\n now"},
        {"arguments", R"({"cmd":"make test"})"}},
       "[Bash: Run [tests) now]\n$ make test"},
      {"other tool previews non-JSON text", FnCall("my_tool", "alpha   beta\n gamma"),
       "[Tool: my_tool]\nalpha beta gamma"},
      {"other tool previews JSON", FnCall("my_tool", json::object({{"a", 1}})), "[Tool: my_tool]\n{\"a\":1}"},
      {"other tool with summary drops the preview",
       {{"type", "function_call"}, {"name", "mcp__x"}, {"summary", "look up"}, {"arguments", R"({"q":1})"}},
       "[Tool: mcp__x]\nlook up"},
      {"other tool without arguments", FnCall("my_tool", ""), "[Tool: my_tool]"},
      {"preview cut at 220", FnCall("my_tool", long_words),
       "[Tool: my_tool]\n" + std::string(220, 'w') + "..."},
      {"read category detail", FnCall("read_file", R"({"path":"a.txt"})"),
       "[Read: a.txt]\n{\"path\":\"a.txt\"}"},
      {"grep category detail", FnCall("grep", R"({"pattern":"TODO"})"),
       "[Grep: TODO]\n{\"pattern\":\"TODO\"}"},
      {"glob pattern and path", FnCall("glob", R"({"pattern":"*.go","path":"src"})"),
       "[Glob: *.go in src]\n{\"pattern\":\"*.go\",\"path\":\"src\"}"},
      {"glob path only", FnCall("Glob", R"({"path":"src"})"), "[Glob: src]\n{\"path\":\"src\"}"},
      {"task detail", FnCall("task", R"({"description":"d","subagent_type":"t"})"),
       "[Task: d (t)]\n{\"description\":\"d\",\"subagent_type\":\"t\"}"},
      {"category header uses the summary first",
       {{"type", "function_call"},
        {"name", "read_file"},
        {"summary", "peek"},
        {"arguments", R"({"path":"a"})"}},
       "[Read: peek]\n{\"path\":\"a\"}"},
      {"patch with one file",
       FnCall("apply_patch",
              json({{"patch", "*** Begin Patch\n*** Delete File: old.txt\n*** End Patch"}}).dump()),
       "[Edit: old.txt]"},
      {"patch files deduplicated in order",
       FnCall("apply_patch",
              json({{"patch", "*** Add File: a\n*** Update File: b\n*** Update File: a\n*** Move to:  c \n"}})
                  .dump()),
       "[Edit: a (+2 more)]\na\nb\nc"},
      {"patch with eight files", FnCall("apply_patch", json({{"patch", eight_files}}).dump()),
       "[Edit: f1.txt (+7 more)]\nf1.txt\nf2.txt\nf3.txt\nf4.txt\nf5.txt\nf6.txt\n+2 more files"},
      {"patch as raw text", FnCall("apply_patch", "*** Begin Patch\n*** Update File: x.c\n*** End Patch"),
       "[Edit: x.c]"},
      {"patch without files", FnCall("apply_patch", R"({"input":"nothing"})"),
       "[Edit]\n{\"input\":\"nothing\"}"},
      {"spawn agent",
       FnCall("spawn_agent", R"({"agent_type":"explorer","message":"Map the repo\nin detail"})"),
       "[Task: explorer]\nMap the repo"},
      {"spawn agent defaults", FnCall("spawn_agent", R"({"x":1})"), "[Task: spawn_agent]\n{\"x\":1}"},
      {"write_stdin quoting", FnCall("write_stdin", R"({"session_id":7,"chars":"ls\n\u00e9\u0007\"q\""})"),
       "[Bash: stdin -> 7]\nls\\n\\u00e9\\a\\\"q\\"},
      {"write_stdin astral", FnCall("write_stdin", json({{"chars", "\xF0\x9F\x98\x80"}}).dump()),
       "[Bash: stdin]\n\\U0001f600"},
      {"write_stdin without chars", FnCall("write_stdin", R"({"session_id":"s"})"),
       "[Bash: stdin -> s]\n{\"session_id\":\"s\"}"},
      {"null arguments are their own preview", FnCall("my_tool", nullptr), "[Tool: my_tool]\nnull"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonDoc doc;
    // The payload is written out and parsed again because the formatter takes a JsonValue, not the
    // json type the rows are built with.
    ASSERT_TRUE(doc.Parse(c.payload.dump()));
    // This overload parses the arguments and sanitizes the summary itself, so no builder is
    // needed.
    EXPECT_EQ(formatCodexFunctionCall(doc.Root().Member("name").Str(), doc.Root()), c.want);
  }
}

// Each row checks the stored input and the display text side by side, because two separate
// functions choose them and may settle on different keys. For the string "{}" with a filled
// "input", the stored text comes from "input" while the display stays "[Read]\n{}" and the file
// path is empty.
TEST(CodexToolsTest, ArgumentsAndInputJSON) {
  struct {
    std::string name;
    // Held as text, not as a json value, because writing a json value out again would lose the
    // spaces that one row expects to be preserved.
    std::string payload;
    std::string want_input_json;
    std::string want_file_path;
    std::string want_content;
  } cases[] = {
      {"string arguments", FnCall("read_file", R"( {"path":"a.txt"} )").dump(), R"({"path":"a.txt"})",
       "a.txt", "[Read: a.txt]\n{\"path\":\"a.txt\"}"},
      {"non-JSON text kept as written", FnCall("my_tool", " not json ").dump(), " not json ", "",
       "[Tool: my_tool]\nnot json"},
      {"empty object falls through to input",
       json{{"type", "function_call"},
            {"name", "read_file"},
            {"arguments", json::object()},
            {"input", {{"file_path", "b"}}}}
           .dump(),
       R"({"file_path":"b"})", "b", "[Read: b]\n{\"file_path\":\"b\"}"},
      {"the string {} stops the argument search but not the input search",
       json{{"type", "function_call"},
            {"name", "read_file"},
            {"arguments", "{}"},
            {"input", {{"file_path", "b"}}}}
           .dump(),
       R"({"file_path":"b"})", "", "[Read]\n{}"},
      {"object arguments kept as written",
       R"({"type":"function_call","name":"edit","arguments":{ "path" : "c" }})", R"({ "path" : "c" })", "c",
       "[Edit: c]\n{ \"path\" : \"c\" }"},
      {"no arguments", json{{"type", "function_call"}, {"name", "my_tool"}}.dump(), "", "",
       "[Tool: my_tool]"},
      {"empty array passed over",
       json{{"type", "function_call"}, {"name", "my_tool"}, {"arguments", json::array()}}.dump(), "", "",
       "[Tool: my_tool]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage m = CallMessage(c.payload);
    // Stops the test here if the call is missing, because the lines below read the first element.
    ASSERT_EQ(m.tool_calls.size(), 1u);
    EXPECT_EQ(m.tool_calls[0].input_json, c.want_input_json);
    EXPECT_EQ(m.tool_calls[0].file_path, c.want_file_path);
    EXPECT_EQ(m.content, c.want_content);
    // The length must match the display text in bytes, not the stored input.
    EXPECT_EQ(m.content_length, static_cast<int64_t>(c.want_content.size()));
  }
}

TEST(CodexToolsTest, CallMessageFields) {
  json payload = FnCall("Skill", R"({"name":" pdf "})");
  payload["id"] = "fc_1";
  // An empty call id forces the message's source id to fall back to the payload's own "id", fc_1.
  payload["call_id"] = "";
  ParsedMessage m = CallMessage(payload.dump());
  EXPECT_EQ(m.role, "assistant");
  EXPECT_TRUE(m.has_tool_use);
  EXPECT_EQ(m.model, "gpt-5");
  EXPECT_EQ(m.source_type, "response_item");
  EXPECT_EQ(m.source_subtype, "function_call");
  EXPECT_EQ(m.source_uuid, "fc_1");  // the call id is empty
  // Fields that building a call message leaves unset.
  EXPECT_TRUE(m.stop_reason.empty() && m.source_parent_uuid.empty());
  // The argument is " pdf " with spaces on both sides, so this also checks the trimming.
  EXPECT_EQ(m.tool_calls[0].skill_name, "pdf");
  // A skill has a category of its own, not "Other", so its header is built through the category
  // branch.
  EXPECT_EQ(m.tool_calls[0].category, "Tool");
  EXPECT_EQ(m.tool_calls[0].tool_use_id, "");
}

TEST(CodexToolsTest, CallsWithoutNameAndUnusedOutputs) {
  CodexSessionBuilder b;
  // The call c0 has no name, so it gives no message and its output finds no known call, even with
  // an agent id inside. The call c1 is known but is not a sub-agent tool, so its agent id and
  // completed status must be ignored. The last output has an empty id and is dropped at once.
  Feed(&b, {Line(Ts(1), "response_item", {{"type", "function_call"}, {"call_id", "c0"}, {"arguments", "{}"}}),
            Line(Ts(2), "response_item", Output("c0", {{"agent_id", "a1"}})),
            Line(Ts(3), "response_item", Call("exec_command", "c1", {{"cmd", "ls"}})),
            Line(Ts(4), "response_item",
                 Output("c1", {{"agent_id", "a2"}, {"status", {{"a2", {{"completed", "x"}}}}}})),
            Line(Ts(5), "response_item", Output("", {{"agent_id", "a3"}}))});
  ASSERT_EQ(b.messages.size(), 1u);
  // The skipped call must not use up a number, so the first message kept still has ordinal 0.
  EXPECT_EQ(b.messages[0].ordinal, 0);
  EXPECT_EQ(b.next_ordinal, 1);
  EXPECT_TRUE(b.messages[0].tool_calls[0].subagent_session_id.empty());
  EXPECT_TRUE(b.messages[0].tool_calls[0].result_events.empty());
  // Both a2 and a3 would appear here if outputs were read without checking the tool's name and the
  // call id.
  EXPECT_TRUE(b.spawn_calls.empty());
}

TEST(CodexToolsTest, QuoteToASCII) {
  // Unlike the write_stdin display, the function itself keeps the surrounding quotes.
  EXPECT_EQ(quoteToASCII("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoteToASCII("\x01\x7f\t\v"), R"("\x01\x7f\t\v")");
  // The literal is split because "\xffa" would be read as a single hexadecimal escape; the two
  // pieces give the invalid byte followed by the letter a.
  EXPECT_EQ(quoteToASCII("\xff"
                         "a"),
            R"("\xffa")");
  // These three bytes are a valid U+FFFD and must be written as that character, not as three
  // invalid bytes.
  EXPECT_EQ(quoteToASCII("\xEF\xBF\xBD"), R"("\ufffd")");
}

}  // namespace
}  // namespace tarnwick::parser::codex_testing
