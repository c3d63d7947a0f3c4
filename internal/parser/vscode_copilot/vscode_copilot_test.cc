/*
 * Runs the VS Code Copilot chat parser, and the Positron parser that shares its steps, over whole
 * files and compares the sessions they return. Input comes from three places: real logs and
 * documents in the corpus, one fixture with tool calls, and small JSON texts that the table tests
 * write to a temporary tree. Content is judged through the public parse functions rather than the
 * response helpers, so a change in decoding, joining or trimming shows up as a changed message.
 * The small helpers at the top reduce messages to short values, so long corpus texts need not be
 * repeated here.
 */
#include "internal/parser/vscode_copilot/vscode_copilot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/positron/positron.h"
#include "internal/parser/taxonomy.h"
#include "internal/testutil/paths.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using ::testing::ElementsAre;
using testing::Fixture;
using testing::MustHaveSession;
using testing::TempTree;

// Ends in a slash because the tests append bare file names to it.
const std::string kCorpus = testutil::CorpusDir() + "/vscode-copilot/git-ai/";

// Expected times are written in milliseconds, as the chat files store them, and go through the
// same formatter as the parsed time, so a failed comparison prints two readable instants.
std::string Millis(int64_t ms) { return timeutil::Format(timeutil::Time::FromUnixMillis(ms)); }

// What the corpus tests compare of a message: its role, its time and the byte length of its
// content. A length catches lost or doubled text without the whole answer standing in the test.
struct Shape {
  std::string role;
  int64_t timestamp_ms;
  int64_t length;
};

// Besides reducing the messages, this checks two rules on each of them: content_length is the byte
// size of the content, not a count of characters, and no message is marked as having thinking.
// Both checks are non-fatal, so the shapes are still returned and compared.
std::vector<Shape> ShapeOf(const std::vector<ParsedMessage>& messages) {
  std::vector<Shape> out;
  for (const ParsedMessage& m : messages) {
    out.push_back({m.role, m.timestamp.UnixNanos() / 1000000, m.content_length});
    EXPECT_EQ(m.content_length, static_cast<int64_t>(m.content.size()));
    EXPECT_FALSE(m.has_thinking);
  }
  return out;
}

// "<ordinal> <id> <tool> <category>" of every tool call, in order.
std::vector<std::string> ToolCallsOf(const std::vector<ParsedMessage>& messages) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : messages) {
    for (const ParsedToolCall& c : m.tool_calls) {
      // The ordinal is that of the message holding the call, so several calls of one answer share
      // it: the multi-line log gives three entries that begin with "1".
      out.push_back(std::to_string(m.ordinal) + " " + c.tool_use_id + " " + c.tool_name + " " + c.category);
    }
  }
  return out;
}

// ElementsAre compares the expected and actual shapes with this operator, so a field added to
// Shape must be added here too or a difference in it goes unnoticed.
bool operator==(const Shape& a, const Shape& b) {
  return a.role == b.role && a.timestamp_ms == b.timestamp_ms && a.length == b.length;
}

// GoogleTest finds this function by argument lookup and uses it in failure messages. The first
// corpus prompt prints as "user@1759845073835/26".
void PrintTo(const Shape& s, std::ostream* os) { *os << s.role << "@" << s.timestamp_ms << "/" << s.length; }

// The real chat session written both ways: the document and the operation
// log that rebuilds it give one session with the same messages. Counts and
// lengths are those of the records (three prompts, three answers whose
// parts run together, the second and third with one tool invocation each,
// whose "isConfirmed" is a record: {"type": 1}).
TEST(VSCodeCopilotTest, CorpusDocumentAndLogAgree) {
  // Project "app" and machine "m" are arbitrary values, checked below to show that they reach the
  // session as given.
  const ParseResult doc =
      MustHaveSession(ParseVSCodeCopilotSession(kCorpus + "copilot_session_simple.json", "app", "m"), "json");
  const ParseResult log = MustHaveSession(
      ParseVSCodeCopilotSession(kCorpus + "copilot_session_simple.jsonl", "app", "m"), "jsonl");
  // Both forms go through the same expectations, so a replay that loses or reorders a request
  // fails here even before the two contents are compared with each other.
  for (const ParseResult* r : {&doc, &log}) {
    const ParsedSession& s = r->session;
    EXPECT_EQ(s.id, "vscode-copilot:331fed7f-cfd6-409c-8502-06a56322b636");
    EXPECT_EQ(s.agent, "vscode-copilot");
    EXPECT_EQ(s.project, "app");
    EXPECT_EQ(s.machine, "m");
    EXPECT_EQ(s.first_message, "What can you help me with?");
    // The start is about 27 seconds before the first request (1759845046680 against
    // 1759845073835), which shows that it is the session's own time and not taken from a message.
    EXPECT_EQ(timeutil::Format(s.started_at), Millis(1759845046680));
    // The end equals the time of the third request, as the last two shapes below show.
    EXPECT_EQ(timeutil::Format(s.ended_at), Millis(1759850150757));
    EXPECT_EQ(s.message_count, 6);
    EXPECT_EQ(s.user_message_count, 3);
    EXPECT_TRUE(s.cwd.empty());
    EXPECT_TRUE(s.display_name.empty());
    // The two answers with a call gain its display line and a blank line
    // (62 and 71 bytes).
    EXPECT_THAT(ShapeOf(r->messages),
                ElementsAre(Shape{"user", 1759845073835, 26}, Shape{"assistant", 1759845073835, 1677},
                            Shape{"user", 1759845101282, 35}, Shape{"assistant", 1759845101282, 155 + 62},
                            Shape{"user", 1759850150757, 40}, Shape{"assistant", 1759850150757, 261 + 71}));
    // Prompts and answers alternate from ordinal 0, so the second and third answers are messages 3
    // and 5. The tool name stays the raw id while the category is the mapped one. The header line
    // accounts for the 62 bytes above: 29 for the bracketed label, a line break, 30 for the
    // message and two line breaks.
    EXPECT_THAT(ToolCallsOf(r->messages),
                ElementsAre("3 1894ea97-5e8b-4b1b-9a18-c20f05839043 copilot_replaceString Edit",
                            "5 e695b61d-b1ce-406a-a339-5d3402378544 copilot_findTextInFiles Grep"));
  }
  // The bound on both sizes keeps the loop in range when a parse gave too few messages; the shape
  // checks above do not stop the test, so this can be reached with unequal lists.
  for (size_t i = 0; i < doc.messages.size() && i < log.messages.size(); ++i) {
    EXPECT_EQ(doc.messages[i].content, log.messages[i].content) << i;
  }
  // Text parts on both sides of dropped kinds join with nothing between.
  EXPECT_THAT(doc.messages[3].content,
              ::testing::StartsWith("[Edit: copilot_replaceString]\nUsing \"Replace String in File\"\n\n"
                                    "I'll change \"Bonjour World\" to \"hello world\" in your selected text. "
                                    "\n```\n\n```\nDone"));
  EXPECT_EQ(doc.session.file.path, kCorpus + "copilot_session_simple.json");
  // The sizes are those of the files on disk, so the two forms differ here although their messages
  // agree. Editing a corpus file means updating these numbers along with the lengths above.
  EXPECT_EQ(doc.session.file.size, 36778);
  EXPECT_EQ(log.session.file.size, 22408);
  EXPECT_GT(doc.session.file.mtime, 0);
  EXPECT_TRUE(doc.session.file.hash.empty());
}

// A log of initial, set and push lines; the document has no
// lastMessageDate, so the session ends with its last request.
TEST(VSCodeCopilotTest, CorpusMultiLineLog) {
  // The caller's project is "unknown" here; the parser is not expected to find a better one in the
  // log.
  const ParseResult r = MustHaveSession(
      ParseVSCodeCopilotSession(kCorpus + "copilot_session_multiline.jsonl", "unknown", "m"), "multiline");
  EXPECT_EQ(r.session.id, "vscode-copilot:7de89a80-6d93-43e7-be0a-0a9afe980198");
  EXPECT_EQ(r.session.first_message, "Add a joke about 7sadfh32u23gdaWF to jokes.csv");
  // As in the single-line corpus, the start precedes the first request, here by about 15 seconds.
  EXPECT_EQ(timeutil::Format(r.session.started_at), Millis(1770580242421));
  EXPECT_EQ(timeutil::Format(r.session.ended_at), Millis(1770583417096));
  EXPECT_THAT(ShapeOf(r.messages),
              ElementsAre(Shape{"user", 1770580257491, 46}, Shape{"assistant", 1770580257491, 260},
                          Shape{"user", 1770583417096, 17}, Shape{"assistant", 1770583417096, 141}));
  // The first answer's three invocations, each with a confirmation record.
  EXPECT_THAT(ToolCallsOf(r.messages),
              ElementsAre("1 60cb3d14-7aab-4ecc-85d9-ab940ac5d077 copilot_readFile Read",
                          "1 8b592da0-aae3-46ba-a858-a96d83b91863 copilot_insertEdit Edit",
                          "1 6a30873e-b30a-4d93-9d1b-85320a3ebca3 vscode_editFile_internal Edit"));
  // These 17 bytes are the length expected for the third shape above. The prompt belongs to the
  // second request, so it also shows that the replay kept the requests in order.
  EXPECT_EQ(r.messages[2].content, "follow up message");
}

// An agent's event stream shares the extension: it sets no document.
TEST(VSCodeCopilotTest, CorpusEventStreamIsNoSession) {
  // A foreign log with the same extension must be a plain "no session" and not an error, since a
  // chat file is told apart only by what its replay gives.
  auto r = ParseVSCodeCopilotSession(kCorpus + "copilot_vscode_event_stream.jsonl", "app", "m");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->has_value());
}

// One document with three requests covers the cases that depend on each other: a prompt with an
// answer, an answer without a prompt, and a prompt without an answer.
TEST(VSCodeCopilotTest, ToolCallsFixture) {
  const std::string path = Fixture("vscode_copilot/tool-calls.json");
  const ParseResult r = MustHaveSession(ParseVSCodeCopilotSession(path, "shop", "m"), "fixture");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "vscode-copilot:9c1d2e3f-tools");  // the prefix is not doubled
  // The preview turns the prompt's line break into a space, while the message content below keeps
  // it.
  EXPECT_EQ(s.first_message, "Run the tests and read the config");
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-10-09T08:53:20Z");
  // lastMessageDate 0: the last request's time.
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-10-09T08:55:20Z");
  // Three requests give four messages: two from the first, then one from each of the others. Two
  // of the four are prompts.
  EXPECT_EQ(s.message_count, 4);
  EXPECT_EQ(s.user_message_count, 2);
  // The full contents fix the layout of an answer: the blocks of its calls come first, then its
  // text, whatever their order in the response. A shell call shows its command instead of its
  // message, and a call with neither shows only its header.
  EXPECT_THAT(testing::Describe(r.messages),
              ElementsAre("0 user 2025-10-09T08:53:25Z Run the tests\nand read the config",
                          "1 assistant 2025-10-09T08:53:25Z [Bash: run_in_terminal]\n$ npm test\n\n"
                          "[Read: copilot_readFile]\nRead package.json\n\n[Other: mcp_github_get_issue]\n\n"
                          "[Glob: copilot_findFiles]\nSearching for config files\n\n"
                          "Running them now. All 12 tests pass.",
                          // No prompt: the answer alone, and no ordinal is skipped.
                          "2 assistant 2025-10-09T08:54:50Z Nothing else to do.",
                          // Only dropped kinds and an element that is not an item.
                          "3 user 2025-10-09T08:55:20Z thanks"));
  const ParsedMessage& a = r.messages[1];
  EXPECT_TRUE(a.has_tool_use);
  // call-4 has no tool id; call-6's "isConfirmed" is neither a flag nor a
  // record, so the item does not decode. call-5's record decodes.
  ASSERT_EQ(a.tool_calls.size(), 4u);
  // The input holds only the members that are not empty. call-1 has both a command and a message,
  // call-2 just a message, and call-3 neither, which gives an empty string and not an empty
  // object.
  struct Want {
    std::string id, name, category, input;
  } want[] = {
      {"call-1", "run_in_terminal", "Bash", R"({"command":"npm test","message":"Running `npm test`"})"},
      {"call-2", "copilot_readFile", "Read", R"({"message":"Read package.json"})"},
      {"call-3", "mcp_github_get_issue", "Other", ""},
      {"call-5", "copilot_findFiles", "Glob", R"({"message":"Searching for config files"})"},
  };
  // The fatal size check above makes these four indexes valid; without it a dropped call would
  // read past the end.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.tool_calls[i].tool_use_id, want[i].id);
    EXPECT_EQ(a.tool_calls[i].tool_name, want[i].name);
    EXPECT_EQ(a.tool_calls[i].category, want[i].category);
    EXPECT_EQ(a.tool_calls[i].input_json, want[i].input);
    // No path is filled in, even for the Read call, because the input carries a display message
    // and not the file as a separate member.
    EXPECT_TRUE(a.tool_calls[i].file_path.empty());
  }
  // This answer has text alone, so the flag follows the message's own calls and does not carry
  // over from the answer before it.
  EXPECT_FALSE(r.messages[2].has_tool_use);

  // Positron reads the same file with its own agent, and prefixes the raw
  // id as it stands.
  const ParseResult p = MustHaveSession(ParsePositronSession(path, "shop", "m"), "positron");
  // The shared loader returns the document's id unchanged. The VS Code parser removes a leading
  // "vscode-copilot:" before adding its own, whereas Positron just adds its prefix, so both
  // prefixes stand here.
  EXPECT_EQ(p.session.id, "positron:vscode-copilot:9c1d2e3f-tools");
  EXPECT_EQ(p.session.agent, "positron");
  // The messages must be equal in full, since only the agent and the id may differ between the two
  // parsers.
  EXPECT_EQ(testing::Describe(p.messages), testing::Describe(r.messages));
  EXPECT_EQ(p.session.file.path, path);
}

// Each id is sent through a complete parse, so the table also checks that the category reaches
// both the call and the header line of the message.
TEST(VSCodeCopilotTest, ToolIdTable) {
  struct {
    const char* id;
    const char* category;
  } cases[] = {
      {"runTests", "Bash"},
      {"run_in_terminal", "Bash"},
      {"get_terminal_output", "Bash"},
      {"terminal_last_command", "Bash"},
      {"copilot_runInTerminal", "Bash"},
      {"copilot_runTerminalLastCommand", "Bash"},
      {"copilot_getTerminalSelection", "Bash"},
      {"copilot_runVscodeCommand", "Bash"},
      {"copilot_readFile", "Read"},
      {"copilot_getErrors", "Read"},
      {"copilot_githubRepo", "Read"},
      {"copilot_readNotebookCellOutput", "Read"},
      {"copilot_insertEdit", "Edit"},
      {"copilot_applyPatch", "Edit"},
      {"vscode_editFile_internal", "Edit"},
      {"copilot_multiReplaceString", "Edit"},
      {"copilot_createFile", "Write"},
      {"copilot_createDirectory", "Write"},
      {"copilot_deleteFile", "Write"},
      {"copilot_listDir", "Glob"},
      {"copilot_findFiles", "Glob"},
      {"copilot_listDirectory", "Glob"},
      {"copilot_searchFiles", "Grep"},
      {"copilot_searchCodebase", "Grep"},
      {"copilot_findFilesByName", "Grep"},
      {"copilot_findTextInFiles", "Grep"},
      {"copilot_fetchWebPage", "Read"},
      {"copilot_openSimpleBrowser", "Read"},
      {"vscode_fetchWebPage_internal", "Read"},
      {"runSubagent", "Task"},
      {"manage_todo_list", "Task"},
      {"copilot_think", "Other"},
      // Outside the table: the category table of the id itself.
      {"my_extension_tool", "Other"},
      {"launch_subagent_now", "Task"},
      {"Copilot_readFile", "Other"},  // ids compare exactly
      {"Bash", "Bash"},
  };
  // The document has one request with no prompt and one invocation, which makes the assistant
  // message the sole message. A tool id is enough for a session; no text is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempTree t;
    const std::string doc =
        std::string(R"({"requests":[{"response":[{"kind":"toolInvocationSerialized","toolId":")") + c.id +
        R"(","toolCallId":"x"}]}]})";
    const ParseResult r = MustHaveSession(ParseVSCodeCopilotSession(t.Write("s.json", doc), "p", "m"), c.id);
    // Both size checks are fatal because the lines after them index the first message and its
    // first call.
    ASSERT_EQ(r.messages.size(), 1u);
    ASSERT_EQ(r.messages[0].tool_calls.size(), 1u);
    EXPECT_EQ(r.messages[0].tool_calls[0].tool_name, c.id);  // the raw id is kept
    EXPECT_EQ(r.messages[0].tool_calls[0].category, c.category);
    // The invocation has neither message nor command, so the content is the header with no line
    // break after it. For "runTests" that is "[Bash: runTests]".
    EXPECT_EQ(r.messages[0].content, std::string("[") + c.category + ": " + c.id + "]");
  }
}

// What one response gives: (response items JSON) -> assistant content and
// the number of tool calls ("" and 0: no assistant message).
TEST(VSCodeCopilotTest, ResponseItemKinds) {
  // The cases fix how items combine. Text parts join without a separator: " Hello", " " and "world
  // " give "Hello world" once the ends are trimmed. Call blocks are set apart by a blank line. An
  // item that does not decode costs only itself, as the row with the single survivor "kept" shows.
  struct {
    const char* name;
    std::string items;
    std::string content;
    size_t calls;
  } cases[] = {
      {"parts run together, trimmed at the ends", R"([{"value":" Hello"},{"value":" "},{"value":"world "}])",
       "Hello world", 0},
      {"every unlisted kind is text",
       R"([{"kind":"markdownContent","value":"a"},{"kind":"thinking","value":"b"},{"kind":"","value":"c"}])",
       "abc", 0},
      {"dropped kinds",
       R"([{"kind":"prepareToolInvocation","value":"x"},{"kind":"undoStop","value":"x"},{"kind":"codeblockUri","value":"x"},{"kind":"textEditGroup","value":"x"},{"kind":"inlineReference","value":"x"}])",
       "", 0},
      {"a call without toolId is dropped, messages and all",
       R"([{"kind":"toolInvocationSerialized","invocationMessage":"x","pastTenseMessage":"y"}])", "", 0},
      {"a call with no message and no command shows its header alone",
       R"([{"kind":"toolInvocationSerialized","toolId":"copilot_readFile"}])", "[Read: copilot_readFile]", 1},
      {"a call and text: the call's block, a blank line, the text",
       R"([{"kind":"toolInvocationSerialized","toolId":"copilot_readFile","pastTenseMessage":"Read a.txt"},{"value":"Done"}])",
       "[Read: copilot_readFile]\nRead a.txt\n\nDone", 1},
      {"past tense before the invocation message; an object's value",
       R"([{"kind":"toolInvocationSerialized","toolId":"t","invocationMessage":{"value":"Reading"},"pastTenseMessage":{"value":""}}])",
       "[Other: t]\nReading", 1},
      {"a message of another form gives none",
       R"([{"kind":"toolInvocationSerialized","toolId":"t","invocationMessage":{"value":5}},{"kind":"toolInvocationSerialized","toolId":"u","pastTenseMessage":["x"]}])",
       "[Other: t]\n\n[Other: u]", 2},
      {"the command wins the body; tool data that does not decode gives none",
       R"([{"kind":"toolInvocationSerialized","toolId":"run_in_terminal","invocationMessage":"m","toolSpecificData":{"command":"ls -la"}},{"kind":"toolInvocationSerialized","toolId":"run_in_terminal","invocationMessage":"m2","toolSpecificData":{"command":"ls","language":1}}])",
       "[Bash: run_in_terminal]\n$ ls -la\n\n[Bash: run_in_terminal]\nm2", 2},
      {"elements that do not decode are dropped alone",
       R"(["text",7,null,{"value":{"x":1}},{"kind":"x","isComplete":"yes"},{"value":"kept"},{"toolCallId":3}])",
       "kept", 0},
      {"labels are cleaned in the header", R"([{"kind":"toolInvocationSerialized","toolId":"a]b  c"}])",
       "[Other: a)b c]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The prompt "q" gives each case a user message, so a response that yields nothing still
    // leaves a session to look at instead of no result.
    const std::string doc = R"({"requests":[{"message":{"text":"q"},"response":)" + c.items + "}]}";
    const ParseResult r =
        MustHaveSession(ParseVSCodeCopilotSession(t.Write("s.json", doc), "p", "m"), c.name);
    // An empty answer produces no assistant message at all, so only the prompt remains and there
    // is no second message to compare.
    if (c.content.empty() && c.calls == 0) {
      EXPECT_EQ(r.messages.size(), 1u);
      continue;
    }
    // Stops the case before the answer at index 1 is read, should the parser have dropped it.
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1].content, c.content);
    EXPECT_EQ(r.messages[1].tool_calls.size(), c.calls);
    // The flag must agree with the number of calls, also when the answer is text alone.
    EXPECT_EQ(r.messages[1].has_tool_use, c.calls > 0);
  }
}

// Whole documents: ids, the first message, times, and what fails.
TEST(VSCodeCopilotTest, Documents) {
  // Each row is a whole file, reduced to one string so that success, absence and failure can share
  // a table. In the long prompt, 150 letters, a line break and 249 letters make 400 runes; the
  // preview keeps the first 300, with the break as a space, and adds "...". Unlisted keys may have
  // any type, but a listed key of the wrong type fails the document.
  struct {
    const char* name;
    const char* file;
    std::string content;
    std::string want;  // "none", "error: <text>" (<path> for the path), or "<id>|<first message>|<ended>"
  } cases[] = {
      {"empty file", "e.json", "", "none"},
      {"the text null", "n.json", "null", "none"},
      {"no requests", "r.json", R"({"sessionId":"x","requests":[]})", "none"},
      {"requests without text or calls", "q.json",
       R"({"requests":[{"message":{"text":"  "},"response":[]}]})", "none"},
      {"no sessionId: the file name less .jsonl", "abc.jsonl",
       R"({"kind":0,"v":{"requests":[{"message":{"text":"hi"},"timestamp":1000}]}})",
       "vscode-copilot:abc|hi|1970-01-01T00:00:01Z"},
      {"no sessionId: the file name less .json", "abc.json", R"({"requests":[{"message":{"text":"hi"}}]})",
       "vscode-copilot:abc|hi|"},
      {"no prompt: the custom title, uncut and untrimmed", "t.json",
       R"({"sessionId":"s","customTitle":"  Title  ","requests":[{"response":[{"value":"answer"}]}]})",
       "vscode-copilot:s|  Title  |"},
      {"a long first prompt (400 runes) is cut to 300", "l.json",
       R"({"sessionId":"s","requests":[{"message":{"text":")" + std::string(150, 'a') + "\\n" +
           std::string(249, 'b') + R"("}}]})",
       "vscode-copilot:s|" + std::string(150, 'a') + " " + std::string(149, 'b') + "...|"},
      {"the end falls back to the last request even without a message", "f.json",
       R"({"sessionId":"s","lastMessageDate":0,"requests":[{"message":{"text":"hi"},"timestamp":1000},{"timestamp":5000}]})",
       "vscode-copilot:s|hi|1970-01-01T00:00:05Z"},
      {"a later lastMessageDate", "d.json",
       R"({"sessionId":"s","lastMessageDate":9000,"requests":[{"message":{"text":"hi"},"timestamp":1000}]})",
       "vscode-copilot:s|hi|1970-01-01T00:00:09Z"},
      {"unlisted keys of any type", "u.json",
       R"({"sessionId":"s","isImported":"x","requests":[{"message":{"text":"hi","parts":7},"variableData":1,"agent":{"extensionId":[1]},"result":{"metadata":"m"}}]})",
       "vscode-copilot:s|hi|"},
      {"requests that are a text", "bad1.json", R"({"requests":"x"})",
       "error: unmarshal <path>: cannot decode requests: string where array expected"},
      {"an agent that is a text", "bad2.json",
       R"({"requests":[{"agent":"copilot","message":{"text":"hi"}}]})",
       "error: unmarshal <path>: cannot decode agent: string where object expected"},
      {"a timing with a fraction", "bad3.json",
       R"({"requests":[{"message":{"text":"hi"},"result":{"timings":{"totalElapsed":1.5}}}]})",
       "error: unmarshal <path>: cannot decode totalElapsed: number 1.5 where integer expected"},
      {"a session id that is a number", "bad4.json", R"({"sessionId":7,"requests":[]})",
       "error: unmarshal <path>: cannot decode sessionId: number where string expected"},
      {"not JSON", "bad5.json", "{", "error: unmarshal <path>: invalid JSON"},
      {"a log whose initial line has no value", "bad6.jsonl", "{\"kind\":0}\n",
       "error: read <path>: jsonl initial: unexpected end of JSON input"},
      {"a log whose initial line is null", "null.jsonl", "{\"kind\":0,\"v\":null}\n", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The file name matters here: its extension selects replay or a plain read, and without a
    // sessionId its stem becomes the id.
    const std::string path = t.Write(c.file, c.content);
    auto got = ParseVSCodeCopilotSession(path, "p", "m");
    std::string text;
    // The error is tested first because the value may be looked at only when the parse succeeded;
    // an empty optional is a success too.
    if (!got.ok()) {
      text = "error: " + got.status().message();
      // The temporary path changes from run to run, so each occurrence is replaced by a fixed
      // mark. The loop searches again from the start and ends when no path is left.
      for (size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "<path>");
    } else if (!got->has_value()) {
      text = "none";
    } else {
      const ParsedSession& s = (*got)->session;
      // A zero end time is written as nothing, which is why some expected strings end in a bar.
      text = s.id + "|" + s.first_message + "|" + (s.ended_at.IsZero() ? "" : timeutil::Format(s.ended_at));
      // None of these documents gives a start time. It stays zero even when the first request has
      // a timestamp, so unlike the end it has no fallback to the requests.
      EXPECT_TRUE(s.started_at.IsZero());
    }
    EXPECT_EQ(text, c.want);
  }
}

// A missing file is normal and gives no session, while something that exists but cannot be read is
// an error. Both extensions are tried, since a log and a document are read in different ways.
TEST(VSCodeCopilotTest, FileErrors) {
  TempTree t;
  // Checked with a fatal assertion, because the optional inside may be read only from a successful
  // result.
  auto missing = ParseVSCodeCopilotSession(t.Path("gone.json"), "p", "m");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto missing_log = ParsePositronSession(t.Path("gone.jsonl"), "p", "m");
  ASSERT_TRUE(missing_log.ok());
  EXPECT_FALSE(missing_log->has_value());
  // A log that cannot be read (not a regular file): the replay's error
  // inside the parser's.
  const std::string dir = t.Mkdir("dir.jsonl");
  // The path appears twice: once from the parser's "read" wrapper and once from the replay's own
  // failure to open it.
  EXPECT_EQ(ParseVSCodeCopilotSession(dir, "p", "m").status().message(),
            "read " + dir + ": open " + dir + ": not a regular file");
  // A directory passes the existence check and fails only at the read. Just the start of the
  // message is compared, leaving the cause after the path open.
  const std::string dir_doc = t.Mkdir("dir.json");
  EXPECT_THAT(ParsePositronSession(dir_doc, "p", "m").status().message(),
              ::testing::StartsWith("read " + dir_doc + ": "));
}

}  // namespace
}  // namespace tarnwick::parser
