/*
 * Checks how message content is decoded, from hand-written JSON and from recorded session logs.
 * The table tests pair a short JSON text with the outcome expected of it, partly through both the
 * raw-text and the parsed-value form of a function. The corpus tests read JSONL files line by
 * line, parse a record into a JsonDoc and hand its content value to the decoder. Such values point
 * into the document, so work on one record ends before the next is parsed into it. The recorded
 * files must be on disk, which a fixture checks first.
 */
#include "internal/parser/content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/paths.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::parser {
namespace {

// Parts keep block order: text a, thinking t, text b give a, [Thinking], t, [/Thinking], b on five
// lines of text, while thinking_text holds just t. The invalid case lacks its closing bracket; the
// complete block before the break must not leak out, so a broken array gives nothing rather than a
// prefix.
TEST(ExtractTextContentTest, Shapes) {
  struct {
    const char* name;
    std::string content;
    std::string text;
    std::string thinking;
    // The two flags follow different rules. A thinking block with an empty string leaves
    // has_thinking false, but a tool_use block without a name still sets has_tool_use and puts
    // "[Tool: ]" in the text.
    bool has_thinking, has_tool_use;
    size_t calls, results;
  } cases[] = {
      {"string", R"("hi")", "hi", "", false, false, 0, 0},
      {"object", R"({"type":"text","text":"hi"})", "", "", false, false, 0, 0},
      {"number", "3", "", "", false, false, 0, 0},
      {"null", "null", "", "", false, false, 0, 0},
      {"missing", "", "", "", false, false, 0, 0},
      {"invalid", R"([{"type":"text","text":"a"})", "", "", false, false, 0, 0},
      {"text thinking text",
       R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text","text":"b"}])",
       "a\n[Thinking]\nt\n[/Thinking]\nb", "t", true, false, 0, 0},
      {"two thinking parts", R"([{"type":"thinking","thinking":"x"},{"type":"thinking","thinking":"y"}])",
       "[Thinking]\nx\n[/Thinking]\n[Thinking]\ny\n[/Thinking]", "x\n\ny", true, false, 0, 0},
      {"empty text and thinking add nothing",
       R"([{"type":"text","text":""},{"type":"thinking","thinking":""}])", "", "", false, false, 0, 0},
      {"non-string text", R"([{"type":"text","text":5},{"type":"text","text":"ok"}])", "ok", "", false, false,
       0, 0},
      {"tool_use without name", R"([{"type":"tool_use","id":"t1","input":{"command":"ls"}}])", "[Tool: ]", "",
       false, true, 0, 0},
      {"toolCall block", R"([{"type":"toolCall","name":"read","id":"c","arguments":{"path":"a.txt"}}])",
       "[Read: a.txt]", "", false, true, 1, 0},
      {"tool_result without id dropped", R"([{"type":"tool_result","content":"x"}])", "", "", false, false, 0,
       0},
      {"tool_result with numeric id dropped", R"([{"type":"tool_result","tool_use_id":7,"content":"x"}])", "",
       "", false, false, 0, 0},
      {"other blocks ignored",
       R"([{"type":"image","source":{}},{"type":"redacted_thinking","data":"x"},"str",7,{"type":"text","text":"z"}])",
       "z", "", false, false, 0, 0},
      {"mixed",
       R"([{"type":"text","text":"run"},{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}},{"type":"tool_result","tool_use_id":"t","content":"out"}])",
       "run\n[Bash]\n$ ls", "", false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractedContent got = ExtractTextContent(std::string_view(c.content));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.thinking_text, c.thinking);
    EXPECT_EQ(got.has_thinking, c.has_thinking);
    EXPECT_EQ(got.has_tool_use, c.has_tool_use);
    EXPECT_EQ(got.tool_calls.size(), c.calls);
    EXPECT_EQ(got.tool_results.size(), c.results);
    // The value overload gives the same.
    JsonDoc doc;
    // The result of Parse is ignored on purpose: the missing and invalid cases do not parse, and
    // Root() must then still decode to an empty text.
    doc.Parse(c.content);
    EXPECT_EQ(ExtractTextContent(doc.Root()).text, c.text);
  }
}

// The calls come out in block order, so c[0] to c[9] below match the ten blocks from top to
// bottom. The sixth has no id and is still recorded, since a call, unlike a result, depends on its
// name alone.
TEST(ExtractTextContentTest, ToolCallFields) {
  ExtractedContent got = ExtractTextContent(std::string_view(R"([
    {"type":"tool_use","id":"a","name":"Bash","input":{},"arguments":{"command":"ls"}},
    {"type":"tool_use","id":"b","name":"Edit","input":{"file_path":"/x/y.go","old_string":"1"}},
    {"type":"tool_use","id":"c","name":"Skill","input":{"skill":"pdf"}},
    {"type":"tool_use","id":"d","name":"skill","input":{"name":"docx"}},
    {"type":"tool_use","id":"e","name":"skill","input":{"skill":"s","name":"n"}},
    {"type":"tool_use","name":"shell","arguments":"{\"command\":[\"ls\"],\"path\":\"p\"}"},
    {"type":"tool_use","id":"g","name":"Bash","input":{ },"arguments":{"command":"pwd"}},
    {"type":"tool_use","id":"h","name":"Read","arguments":null},
    {"type":"tool_use","id":"i","name":"Grep"},
    {"type":"tool_use","id":"j","name":"Task","input":{"description":"d","subagent_type":"x"}}
  ])"));
  ASSERT_EQ(got.tool_calls.size(), 10u);
  const auto& c = got.tool_calls;
  // "{}" falls back to "arguments", and the fallback is what is recorded.
  EXPECT_EQ(c[0].tool_use_id, "a");
  EXPECT_EQ(c[0].category, "Bash");
  EXPECT_EQ(c[0].input_json, R"({"command":"ls"})");
  EXPECT_EQ(c[1].file_path, "/x/y.go");
  EXPECT_EQ(c[1].input_json, R"({"file_path":"/x/y.go","old_string":"1"})");
  EXPECT_EQ(c[1].category, "Edit");
  EXPECT_EQ(c[1].skill_name, "");
  // The three skill calls fix the order of the keys: "skill" is used when present, as s wins over
  // n in c[4], and "name" only stands in for it, as with docx in c[3].
  EXPECT_EQ(c[2].skill_name, "pdf");
  EXPECT_EQ(c[3].skill_name, "docx");
  EXPECT_EQ(c[4].skill_name, "s");
  // A JSON-encoded string input is used unchanged: no keys can be read in it.
  EXPECT_EQ(c[5].tool_use_id, "");
  EXPECT_EQ(c[5].input_json, R"("{\"command\":[\"ls\"],\"path\":\"p\"}")");
  EXPECT_EQ(c[5].file_path, "");
  // Category and display line need not agree: the name shell gives category Bash here but the
  // generic line [Tool: shell] in the text below.
  EXPECT_EQ(c[5].category, "Bash");
  // Only the exact two characters {} fall back.
  EXPECT_EQ(c[6].input_json, "{ }");
  // An explicit null under "arguments" counts as an input and is recorded as the text null; c[8]
  // has neither key and records the empty string, which keeps the two cases apart.
  EXPECT_EQ(c[7].input_json, "null");
  EXPECT_EQ(c[8].input_json, "");
  EXPECT_EQ(c[9].category, "Task");
  EXPECT_TRUE(c[9].subagent_session_id.empty());
  EXPECT_TRUE(c[9].result_events.empty());
  // The second Bash line has no command because the input { } of c[6] wins over the arguments with
  // pwd.
  EXPECT_EQ(
      got.text,
      "[Bash]\n$ ls\n[Edit: /x/y.go]\n[Skill: pdf]\n[Skill: docx]\n[Skill: s]\n[Tool: shell]\n[Bash]\n$ \n"
      "[Read: ]\n[Grep: ]\n[Task: d (x)]");
}

// Names are matched exactly, and spellings that look alike read different keys. Bash with "cmd"
// drops the description where bash shows it, MultiEdit ignores "path" where edit accepts it, find
// prefers "pattern" where finder prefers "query", and look_at puts "path" ahead of "file_path".
// Folding two such names into one branch would change these lines. A number is not read as text,
// so taskId 7 gives "[TaskGet: #]" while "7" gives "[TaskGet: #7]".
TEST(FormatToolUseTest, Table) {
  struct {
    std::string name;
    std::string input;  // raw JSON of "input"; "" for none
    std::string want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la","description":"List files"})", "[Bash: List files]\n$ ls -la"},
      {"Bash", R"({"command":"ls"})", "[Bash]\n$ ls"},
      {"Bash", R"({"cmd":"pwd","description":"d"})", "[Bash]\n$ pwd"},
      {"Bash", R"({"command":"a","cmd":"b"})", "[Bash]\n$ a"},
      {"bash", R"({"cmd":"pwd","description":"where"})", "[Bash: where]\n$ pwd"},
      {"bash", R"({"command":"x","cmd":"y"})", "[Bash]\n$ x"},
      {"Execute", R"({"command":"make"})", "[Bash]\n$ make"},
      {"run_command", R"({"command":"make","description":"d"})", "[Bash]\n$ make"},
      {"shell_command", R"({"command":"make"})", "[Bash]\n$ make"},
      {"Read", R"({"file_path":"","path":"a.txt"})", "[Read: a.txt]"},
      {"read", R"({"filePath":"b.txt"})", "[Read: b.txt]"},
      {"read_file", R"({"file_path":"c","path":"d"})", "[Read: c]"},
      {"look_at", R"({"path":"img.png","file_path":"x"})", "[Read: img.png]"},
      {"Edit", R"({"file_path":"a.go","path":"b.go"})", "[Edit: a.go]"},
      {"MultiEdit", R"({"path":"b.go"})", "[Edit: ]"},
      {"edit", R"({"path":"b.go"})", "[Edit: b.go]"},
      {"str_replace", R"({"filePath":"c.go"})", "[Edit: c.go]"},
      {"edit_file", R"({"path":"e.go"})", "[Edit: e.go]"},
      {"undo_edit", R"({"path":"e.go"})", "[Undo: e.go]"},
      {"Write", R"({"file_path":"w"})", "[Write: w]"},
      {"Create", R"({"file_path":"w"})", "[Write: w]"},
      {"write", R"({"path":"w"})", "[Write: w]"},
      {"create_file", R"({"path":"w"})", "[Write: w]"},
      {"apply_patch", R"({"path":"p.diff"})", "[Patch: p.diff]"},
      {"Glob", R"({"pattern":"**/*.go"})", "[Glob: **/*.go in .]"},
      {"Glob", R"({"pattern":"*.md","path":"/docs"})", "[Glob: *.md in /docs]"},
      {"glob", R"({"filePattern":"*.ts"})", "[Glob: *.ts]"},
      {"Grep", R"({"pattern":"TODO"})", "[Grep: TODO]"},
      {"Grep", "{}", "[Grep: ]"},
      {"find", R"({"query":"q"})", "[Find: q]"},
      {"find", R"({"pattern":"p","query":"q"})", "[Find: p]"},
      {"finder", R"({"query":"q","pattern":"p"})", "[Find: q]"},
      {"WebSearch", R"({"query":"c++ spans"})", "[Search: c++ spans]"},
      {"FetchUrl", R"({"url":"https://x"})", "[Web: https://x]"},
      {"read_web_page", R"({"url":"https://y"})", "[Web: https://y]"},
      {"Task", R"({"description":"Explore","subagent_type":"explorer"})", "[Task: Explore (explorer)]"},
      {"Task", R"({"prompt":"Do it"})", "[Task: Do it]"},
      {"Task", R"({"subagent_type":"explorer"})", "[Task:  (explorer)]"},
      {"Task", "{}", "[Task]"},
      {"Agent", R"({"description":"d","agent":"a"})", "[Task: d (a)]"},
      {"my_subagent_tool", R"({"description":"d"})", "[Task: d]"},
      {"Subagent", R"({"description":"d"})", "[Tool: Subagent]"},
      {"TaskCreate", R"({"subject":"Fix it"})", "[TaskCreate: Fix it]"},
      {"TaskCreate", "{}", "[TaskCreate]"},
      {"TaskUpdate", R"({"taskId":"3","status":"done"})", "[TaskUpdate: #3 done]"},
      {"TaskUpdate", R"({"taskId":"3"})", "[TaskUpdate: #3]"},
      {"TaskGet", R"({"taskId":7})", "[TaskGet: #]"},
      {"TaskGet", R"({"taskId":"7"})", "[TaskGet: #7]"},
      {"TaskList", R"({"x":1})", "[TaskList]"},
      {"TodoWrite",
       R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c","status":"pending"},{"content":"d","status":"blocked"},{"content":"e"}]})",
       "[Todo List]\n  \u2713 a\n  \u2192 b\n  \u25CB c\n  \u25CB d\n  \u25CB e"},
      {"TodoWrite", "{}", "[Todo List]"},
      {"AskUserQuestion",
       R"({"questions":[{"question":"Which?","options":[{"label":"A","description":"first"},{"label":"B"}]},{"question":"Sure?"}]})",
       "[Question: AskUserQuestion]\n  Which?\n    - A: first\n    - B: \n  Sure?"},
      {"AskUserQuestion", R"({"question":"legacy form"})", "[Question: AskUserQuestion]"},
      {"AskUser", R"({"questionnaire":"  \n1. Why?\n "})", "[AskUser]\n1. Why?"},
      {"AskUser", R"({"questionnaire":" \t"})", "[AskUser]"},
      {"Skill", R"({"skill":"pdf"})", "[Skill: pdf]"},
      {"skill", R"({"name":"docx"})", "[Skill: docx]"},
      {"SendMessage", R"({"type":"message","recipient":"lead"})", "[SendMessage: message to lead]"},
      {"SendMessage", R"({"type":"broadcast"})", "[SendMessage: broadcast]"},
      {"EnterPlanMode", "{}", "[Entering Plan Mode]"},
      {"ExitPlanMode", R"({"plan":"p"})", "[Exiting Plan Mode]"},
      {"ExitSpecMode", R"({"title":"Spec"})", "[ExitSpecMode: Spec]"},
      {"ExitSpecMode", "{}", "[ExitSpecMode]"},
      {"GenerateDroid", "{}", "[GenerateDroid]"},
      {"mcp__github__create_issue", R"({"title":"t"})", "[Tool: mcp__github__create_issue]"},
      {"bash", R"("{\"command\":\"ls\"}")", "[Bash]\n$ "},
  };
  JsonDoc doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input);
    // Name and input are pasted in without escaping, so names in the table must be free of quotes
    // and backslashes, and inputs must be JSON already.
    std::string block = R"({"type":"tool_use","name":")" + c.name + "\"";
    if (!c.input.empty()) block += R"(,"input":)" + c.input;
    block += "}";
    ASSERT_TRUE(doc.Parse(block));
    EXPECT_EQ(formatToolUse(doc.Root()), c.want);
  }
}

// Three functions have to agree on what counts as result text. In an array only string values
// under "text" count, even without a type: of {"type":"image"}, {"text":"x"}, "s" and a numeric
// text just x remains. Elements are run together without a separator, so ab and cd give abcd,
// unlike the line breaks between text blocks of a message.
TEST(DecodeContentTest, ShapesAndLengthAgree) {
  struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"("plain\ntext")", "plain\ntext"},
      {R"(  "leading space")", "leading space"},
      {R"([{"type":"text","text":"ab"},{"type":"text","text":"cd"}])", "abcd"},
      {R"([{"type":"image"},{"text":"x"},"s",{"type":"text","text":7}])", "x"},
      {R"({"responseParts":{"functionResponse":{"response":{"output":"done"}}}})", "done"},
      {R"({"responseParts":{"functionResponse":{"response":{"output":{"a":1}}}}})", ""},
      {R"({"output":"x"})", ""},
      {"42", ""},
      {"null", ""},
      {"true", ""},
      {"", ""},
      {"not json", ""},
      {R"("\u00e9\ud83d\ude00")", "\xc3\xa9\xf0\x9f\x98\x80"},
  };
  JsonDoc doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DecodeContent(c.raw), c.want);
    doc.Parse(c.raw);
    EXPECT_EQ(decodeContent(doc.Root()), c.want);
    EXPECT_EQ(toolResultContentLength(doc.Root()), static_cast<int64_t>(c.want.size()));
  }
}

TEST(ParseToolResultTest, LengthAndRawContent) {
  ExtractedContent got = ExtractTextContent(std::string_view(
      R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"ab"},{"type":"text","text":"cd"}]},
          {"type":"tool_result","tool_use_id":"t2"},
          {"type":"tool_result","tool_use_id":"t3","content":"caf\u00e9","is_error":true}])"));
  ASSERT_EQ(got.tool_results.size(), 3u);
  EXPECT_EQ(got.tool_results[0].tool_use_id, "t1");
  EXPECT_EQ(got.tool_results[0].content_length, 4);
  EXPECT_EQ(got.tool_results[0].content_raw, R"([{"type":"text","text":"ab"},{"type":"text","text":"cd"}])");
  EXPECT_EQ(DecodeContent(got.tool_results[0].content_raw), "abcd");
  // A block without content is still a result as long as it has an id; its length is 0 and its raw
  // content empty.
  EXPECT_EQ(got.tool_results[1].content_length, 0);
  EXPECT_EQ(got.tool_results[1].content_raw, "");
  EXPECT_EQ(got.tool_results[2].content_raw, R"("caf\u00e9")");
  EXPECT_EQ(got.tool_results[2].content_length, 5);
  EXPECT_EQ(got.text, "");
}

// A key is passed over when it is missing, empty or not a string: file_path 1 and path "" lead on
// to filePath with c. A JSON string as input has no keys, so it gives an empty path rather than an
// error.
TEST(ResolveFilePathTest, Order) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"file_path":"a","path":"b","filePath":"c"})", "a"},
      {R"({"file_path":"","path":"a.txt"})", "a.txt"},
      {R"({"file_path":1,"path":"","filePath":"c"})", "c"},
      {R"({})", ""},
      {R"("a string")", ""},
  };
  JsonDoc doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_TRUE(doc.Parse(c.input));
    EXPECT_EQ(resolveFilePath(doc.Root()), c.want);
  }
}

// ---- Real records ----

std::filesystem::path Corpus(const std::string& rel) {
  // rel must be relative: the / operator of std::filesystem would drop the corpus directory in
  // front of an absolute path. An empty rel gives the directory itself, as used in the fixture's
  // message.
  return std::filesystem::path(testutil::CorpusDir()) / rel;
}

// Reads a file into memory without its line ends and empty lines. A file that cannot be opened
// gives an empty vector, not an error, so callers need a check of their own that something was
// read.
std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The decoded content of the first record in a corpus file whose
// message.content decodes to something.
ExtractedContent FirstContent(const std::string& rel) {
  JsonDoc doc;
  for (const std::string& line : ReadLines(Corpus(rel))) {
    if (!doc.Parse(line)) continue;
    JsonValue content = doc.Get("message.content");
    if (!content.Exists()) continue;
    // Used after doc is gone, so the result must own its strings and hold no views into the
    // document.
    return ExtractTextContent(content);
  }
  // An ASSERT macro would not compile in a function that returns a value, so the failure is
  // recorded and an empty result returned. Tests that only look for absent things, like the image
  // one, rely on this failure to notice a missing file.
  ADD_FAILURE() << "no content in " << rel;
  return {};
}

// Looks only for the claude-code directory. The Codex file is not checked, and its absence shows
// up as seen staying false in that test.
class CorpusContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(std::filesystem::exists(Corpus("claude-code")), "corpus not found at " << Corpus(""));
  }
};

TEST_F(CorpusContentTest, ClaudeBlocks) {
  const std::string dir = "claude-code/claude-code-log/dev-docs/messages/";
  {
    ExtractedContent c = FirstContent(dir + "tools/TodoWrite-tool_use.jsonl");
    EXPECT_TRUE(c.has_tool_use);
    ASSERT_EQ(c.tool_calls.size(), 1u);
    EXPECT_EQ(c.tool_calls[0].tool_use_id, "toolu_01QWrhCr2A8aeAXZg7orTPPs");
    EXPECT_EQ(c.tool_calls[0].category, "Tool");
    EXPECT_TRUE(c.text.starts_with("[Todo List]\n  \u25CB Update JavaScript renderTokenAndText function"));
  }
  {
    ExtractedContent c = FirstContent(dir + "tools/Glob-tool_use.jsonl");
    EXPECT_EQ(c.text, "[Glob: package.json in .]");
    ASSERT_EQ(c.tool_calls.size(), 1u);
    EXPECT_EQ(c.tool_calls[0].input_json, R"({"pattern": "package.json"})");
  }
  {
    ExtractedContent c = FirstContent(dir + "tools/MultiEdit-tool_use.jsonl");
    EXPECT_EQ(c.text, "[Edit: /Users/dain/workspace/danieldemmel.me-next/public/tokenizer.js]");
    ASSERT_EQ(c.tool_calls.size(), 1u);
    EXPECT_EQ(c.tool_calls[0].file_path, "/Users/dain/workspace/danieldemmel.me-next/public/tokenizer.js");
  }
  {
    ExtractedContent c = FirstContent(dir + "tools/Task-tool_result.jsonl");
    EXPECT_EQ(c.text, "");
    ASSERT_EQ(c.tool_results.size(), 1u);
    EXPECT_EQ(c.tool_results[0].tool_use_id, "toolu_01HD7PpSCWhP2gP8dXvJiyZN");
    EXPECT_TRUE(DecodeContent(c.tool_results[0].content_raw).starts_with("Perfect! Now I have"));
  }
  {
    ExtractedContent c = FirstContent(dir + "tools/Bash-tool_result_error.jsonl");
    ASSERT_EQ(c.tool_results.size(), 1u);
    EXPECT_EQ(DecodeContent(c.tool_results[0].content_raw), "please add transformer.js too first");
    EXPECT_EQ(c.tool_results[0].content_length, 35);
  }
  {
    ExtractedContent c = FirstContent(dir + "user/image.jsonl");
    EXPECT_FALSE(c.has_tool_use);
    EXPECT_EQ(c.text.find("iVBORw0KGgo"), std::string::npos);  // image data never becomes text
  }
  {
    ExtractedContent c = FirstContent(dir + "assistant/thinking.jsonl");
    EXPECT_TRUE(c.has_thinking);
    EXPECT_TRUE(c.thinking_text.starts_with("The user is asking me to:"));
    EXPECT_TRUE(c.text.starts_with("[Thinking]\nThe user is asking me to:"));
  }
}

// Across every Claude Code record: each result's length is the length of
// the text DecodeContent makes of its raw content, each raw content and
// input is the exact JSON of the block's value, and every named tool-use
// block yields one call.
TEST_F(CorpusContentTest, InvariantsOnEveryClaudeRecord) {
  JsonDoc doc, raw_doc;
  int results = 0, calls = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Corpus("claude-code"))) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    for (const std::string& line : ReadLines(entry.path())) {
      if (!doc.Parse(line)) continue;
      JsonValue content = doc.Get("message.content");
      SCOPED_TRACE(entry.path().string());
      ExtractedContent c = ExtractTextContent(content);
      // Counted again from the blocks, apart from the decoder's own walk. Three tool blocks of
      // which one has no name must give two calls and has_tool_use set.
      size_t named = 0, tool_blocks = 0;
      if (content.IsArray()) {
        for (JsonValue b : content.Children()) {
          std::string_view type = b.Member("type").Str();
          if (type == "tool_use" || type == "toolCall") {
            ++tool_blocks;
            if (!b.Member("name").Str().empty()) ++named;
            EXPECT_NE(c.text.find(formatToolUse(b)), std::string::npos);
          }
        }
      }
      EXPECT_EQ(c.tool_calls.size(), named) << entry.path();
      EXPECT_EQ(c.has_tool_use, tool_blocks > 0);
      for (const ParsedToolResult& r : c.tool_results) {
        EXPECT_EQ(static_cast<int64_t>(DecodeContent(r.content_raw).size()), r.content_length);
        ++results;
      }
      for (const ParsedToolCall& call : c.tool_calls) {
        EXPECT_TRUE(raw_doc.Parse(call.input_json)) << call.input_json;
        ++calls;
      }
    }
  }
  // The loops pass without checking anything when no file holds tool blocks, so a minimum of over
  // 50 of both proves that they did their work.
  EXPECT_GT(results, 50);
  EXPECT_GT(calls, 50);
}

// Codex keeps its tool calls as response items whose "arguments" is a JSON
// text inside a string: decoded as a block, the input is that string itself.
TEST_F(CorpusContentTest, CodexFunctionCallPayload) {
  JsonDoc doc;
  bool seen = false;
  for (const std::string& line :
       ReadLines(Corpus("codex/codemie/sessions/2026/01/02/"
                        "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl"))) {
    ASSERT_TRUE(doc.Parse(line));
    JsonValue payload = doc.Get("payload");
    // function_call is not a block type ExtractTextContent handles, so the payload goes to
    // parseToolCall directly, which goes by the name and not the type.
    if (payload.Member("type").Str() != "function_call") continue;
    ParsedToolCall call;
    ASSERT_TRUE(parseToolCall(payload, &call));
    EXPECT_EQ(call.tool_name, "shell");
    EXPECT_EQ(call.category, "Bash");
    // Starts with a quote: the input is the JSON string with its escapes, so a reader must decode
    // it once to get at the command object.
    EXPECT_TRUE(call.input_json.starts_with(R"("{\"command\":)")) << call.input_json;
    EXPECT_EQ(call.file_path, "");
    EXPECT_EQ(formatToolUse(payload), "[Tool: shell]");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tarnwick::parser
