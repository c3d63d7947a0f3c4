/*
 * Checks how a JSONL session log becomes an optional session with its messages, by parsing a
 * fixture and small logs written to temporary files. ZencoderLine builds one log line, and the
 * tables put such lines after a header and compare the parsed fields with expected rows. The parse
 * answers at two levels: a failed status is an error, while an ok status without a value means
 * that the log holds no session, so tests check both before they dereference. The last test calls
 * the JSON helpers and the file name check directly.
 */
#include "internal/parser/zencoder/zencoder.h"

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

const char kZencoderHeader[] = R"({"id":"s1","createdAt":"2025-01-01T00:00:00Z"})";

// Joins its arguments without escaping them: content must already be JSON, so a plain string
// brings its own quotes. An empty content or at leaves the field out, so ZencoderLine("finish",
// "") gives {"role":"finish"} and a line feed.
std::string ZencoderLine(std::string_view role, std::string_view content, std::string_view at = "") {
  std::string out = R"({"role":")" + std::string(role) + "\"";
  if (!at.empty()) out += R"(,"createdAt":")" + std::string(at) + "\"";
  if (!content.empty()) out += ",\"content\":" + std::string(content);
  return out + "}\n";
}

// Enough for a session by itself, and without a createdAt, so it does not affect the expected
// start.
const std::string kUserHi = ZencoderLine("user", R"([{"type":"text","text":"hi"}])");

TEST(ZencoderParserTest, ContinuationWithSubagent) {
  const std::string path = Fixture("zencoder/z-7a1c.jsonl");
  auto parsed = ParseZencoderSession(path, "box");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_TRUE(parsed->has_value());
  // The session's facts are checked with the other command-line agents'
  // (cli_agents_test.cc).

  struct {
    std::string role, content;
    bool system;
    // Kept apart from content because a message can count text it does not show: the row with
    // empty content still has 55, the length of its tool result.
    int64_t length;
    std::string at;
  } want[] = {
      {"user", "You are Zencoder.\nWorking directory: /home/dev/zen-app\nOS: linux", true, 64,
       "2025-03-04T10:00:01Z"},
      {"user", "Summarise the repo", false, 18, "2025-03-04T10:00:02Z"},
      {"user", "<repo-info>3 files</repo-info>\n[Skill: review]\nCheck style.\n[/Skill]", true, 68,
       "2025-03-04T10:00:02Z"},
      {"assistant", "[Thinking]\nDelegate it.\n[/Thinking]\nAsking a sub-agent.\n[Task: repo summary]", false,
       76, "2025-03-04T10:00:03Z"},
      {"user", "", false, 55, "2025-03-04T10:00:04Z"},
      {"user", "<system-reminder>keep going</system-reminder>", true, 45, "2025-03-04T10:00:04Z"},
      {"assistant", "The repo has three files.", false, 25, "2025-03-04T10:00:05Z"},
      {"user", "[Turn finished: stop]", true, 21, "2025-03-04T10:00:06Z"},
  };
  const std::vector<ParsedMessage>& m = (*parsed)->messages;
  // Stops on a mismatch, since the loop below indexes want by the message count.
  ASSERT_EQ(m.size(), std::size(want));
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(m[i].role, want[i].role);
    EXPECT_EQ(m[i].content, want[i].content);
    EXPECT_EQ(m[i].is_system, want[i].system);
    EXPECT_EQ(m[i].content_length, want[i].length);
    EXPECT_EQ(T(m[i].timestamp), want[i].at);
  }
  EXPECT_TRUE(m[3].has_thinking);
  EXPECT_TRUE(m[3].has_tool_use);
  ASSERT_EQ(m[3].tool_calls.size(), 1u);
  const ParsedToolCall& call = m[3].tool_calls[0];
  EXPECT_EQ(call.tool_use_id, "tc1");
  EXPECT_EQ(call.tool_name, "subagent__ZencoderSubagent");
  EXPECT_EQ(call.category, "Task");
  EXPECT_EQ(call.input_json, R"({"prompt":"Summarise","description":"repo summary"})");
  // The id comes from the session-id marker in the result held by m[4], which tc1 ties to this
  // call; the expected link has zencoder: in front of it.
  EXPECT_EQ(call.subagent_session_id, "zencoder:z-sub-91");
  ASSERT_EQ(m[4].tool_results.size(), 1u);
  EXPECT_EQ(m[4].tool_results[0].tool_use_id, "tc1");
  // The tagged part is shown as a system message and cut out of the result.
  EXPECT_EQ(m[4].tool_results[0].content_raw,
            R"([{"type":"text","text":"Summary: three files. <session-id>z-sub-91</session-id>"}])");
  // The summary with its trailing blank has 22 characters, the opening marker 12, the id 8 and the
  // closing marker 13. The 45 of the tagged reminder are counted in m[5] instead.
  EXPECT_EQ(m[4].tool_results[0].content_length, 55);
}

TEST(ZencoderParserTest, Sessions) {
  // Each row is a whole log. The rows without a session do have a header, but system messages, a
  // nameless tool call and a user's bare string are not content that makes a session.
  struct {
    const char* name;
    // Written as f.jsonl in each row, which is where the id zencoder:f comes from when the first
    // line gives no usable id.
    std::string file;
    bool session;
    // An empty parent and relationship mean that no link is made, as for the reason fork. The
    // directory and the project are settled separately: with three directory lines, cwd keeps the
    // first, trimmed to /w/first, while project follows the later /w/second-app and becomes
    // second_app; the final / changes neither.
    std::string id = {}, parent = {}, relationship = {}, cwd = {}, project = {}, started = {};
  } cases[] = {
      {"header only", std::string(kZencoderHeader) + "\n", false},
      {"only system messages",
       std::string(kZencoderHeader) + "\n" + ZencoderLine("system", R"("Working directory: /w/app")") +
           ZencoderLine("finish", "") + ZencoderLine("user", R"([{"type":"text","text":"x","tag":"env"}])"),
       false},
      {"a tool call without a name is not content",
       std::string(kZencoderHeader) + "\n" +
           ZencoderLine("assistant", R"([{"type":"tool-call","toolCallId":"t"}])"),
       false},
      {"a plain string from the user is nothing",
       std::string(kZencoderHeader) + "\n" + ZencoderLine("user", R"("hello")"), false},
      {"id from the file name",
       R"({"id":""})"
       "\n" +
           kUserHi,
       true, "zencoder:f", "", "", "", "unknown"},
      {"no header when the first line is not JSON", "garbage\n" + kUserHi, true, "zencoder:f", "", "", "",
       "unknown"},
      {"a header that is a message line", kUserHi + kUserHi, true, "zencoder:f", "", "", "", "unknown"},
      {"continuation",
       R"({"id":"s2","parentId":"p","creationReason":"directContinuation"})"
       "\n" +
           kUserHi,
       true, "zencoder:s2", "zencoder:p", "continuation", "", "unknown"},
      {"summarization request",
       R"({"id":"s2","parentId":"p","creationReason":"summarizationRequest"})"
       "\n" +
           kUserHi,
       true, "zencoder:s2", "zencoder:p", "continuation", "", "unknown"},
      {"another reason links nothing",
       R"({"id":"s2","parentId":"p","creationReason":"fork"})"
       "\n" +
           kUserHi,
       true, "zencoder:s2", "", "", "", "unknown"},
      {"first working directory, last project",
       std::string(kZencoderHeader) + "\n" +
           ZencoderLine("system", R"("Working directory:   /w/first  \nmore")") +
           ZencoderLine("system", R"("Working directory:\n/w/second-app")") +
           ZencoderLine("system", R"("Working directory: /")") + kUserHi,
       true, "zencoder:s1", "", "", "/w/first", "second_app", "2025-01-01T00:00:00Z"},
      {"a working directory that is never run",
       std::string(kZencoderHeader) + "\n" +
           ZencoderLine("system",
                        R"("Working directory: /w/it's \"q\" $(touch pwned); echo `id` | tee x")") +
           kUserHi,
       true, "zencoder:s1", "", "", R"(/w/it's "q" $(touch pwned); echo `id` | tee x)",
       R"(it's "q" $(touch pwned); echo `id` | tee x)", "2025-01-01T00:00:00Z"},
      {"an unknown role still moves the start",
       std::string(kZencoderHeader) + "\n" + ZencoderLine("note", "", "2024-06-01T00:00:00Z") + kUserHi, true,
       "zencoder:s1", "", "", "", "unknown", "2024-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    auto parsed = ParseZencoderSession(t.Write("f.jsonl", c.file), "m");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_EQ(parsed->has_value(), c.session);
    if (!c.session) continue;
    const ParsedSession& s = (*parsed)->session;
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.parent_session_id, c.parent);
    EXPECT_EQ(s.relationship_type, c.relationship);
    EXPECT_EQ(s.cwd, c.cwd);
    EXPECT_EQ(s.project, c.project);
    // Empty for rows whose log has no createdAt. In the last row the line with the role note is
    // dated 2024-06-01, before the header's 2025-01-01, and that earlier time is expected.
    EXPECT_EQ(T(s.started_at), c.started);
  }
}

// Single lines after a header: the messages each gives, as (role, system,
// content, length).
TEST(ZencoderParserTest, MessageLines) {
  // One line can give two messages: the plain text first, then the tagged and skill text as a
  // system message. In the first row b stays with the user although it is tagged, because the tag
  // is user-input; a and b joined make 3 characters.
  struct {
    const char* name;
    std::string line;
    // One string per message the line adds. Empty content leaves two blanks in a row: "user 0  5"
    // is a message without text whose results hold abc and de, 3 + 2 characters, while the tagged
    // sys is counted in its own message.
    std::vector<std::string> want;
  } cases[] = {
      {"user text, tagged text and a skill",
       ZencoderLine(
           "user",
           R"([{"type":"text","text":"a"},{"type":"text","text":"b","tag":"user-input"},)"
           R"({"type":"text","text":"c","tag":"ctx"},{"type":"skill","name":"s","content":"body"},)"
           R"({"type":"skill","name":"","content":"no"},{"type":"text","text":""},{"type":"image"}])"),
       {"user 0 a\nb 3", "user 1 c\n[Skill: s]\nbody\n[/Skill] 26"}},
      {"assistant parts",
       ZencoderLine(
           "assistant",
           R"([{"type":"reasoning","text":"r"},{"type":"text","text":"t"},{"type":"tool-call","toolCallId":"x","toolName":"Read","input":{"file_path":"a.go"}},{"type":"tool-call","toolCallId":"y","toolName":"odd\"name"}])"),
       {"assistant 0 [Thinking]\nr\n[/Thinking]\nt\n[Read: a.go]\n[Tool: odd\"name] 56"}},
      {"a tool call without a name",
       ZencoderLine("assistant", R"([{"type":"tool-call","toolCallId":"t"}])"),
       {"assistant 0  0"}},
      {"a string result counts nothing",
       ZencoderLine("tool", R"([{"type":"tool-result","toolCallId":"t","content":"done"}])"),
       {"user 0  0"}},
      {"results without a call id or of another type",
       ZencoderLine(
           "tool",
           R"([{"type":"tool-result","toolCallId":"","content":"x"},{"type":"text","toolCallId":"t"}])"),
       {}},
      {"two results, one with a tagged part",
       ZencoderLine(
           "tool",
           R"([{"type":"tool-result","toolCallId":"t1","content":[{"type":"text","text":"abc"},{"type":"text","text":"sys","tag":"x"}]},)"
           R"({"type":"tool-result","toolCallId":"t2","content":[{"type":"text","text":"de"},{"type":"text","text":"","tag":"x"}]}])"),
       {"user 0  5", "user 1 sys 3"}},
      {"finish without a reason", ZencoderLine("finish", ""), {"user 1 [Turn finished: unknown] 24"}},
      {"a system line that is not a string", ZencoderLine("system", R"(["x"])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The hi line goes first so that there is a session even when the tested line adds nothing. A
    // nameless tool call alone would give none, as the table in Sessions shows; here it gives an
    // empty message.
    auto parsed =
        ParseZencoderSession(t.Write("f.jsonl", std::string(kZencoderHeader) + "\n" + kUserHi + c.line), "m");
    ASSERT_TRUE(parsed.ok() && parsed->has_value());
    std::vector<std::string> got;
    const std::vector<ParsedMessage>& m = (*parsed)->messages;
    for (size_t i = 1; i < m.size(); ++i) {
      got.push_back(m[i].role + " " + (m[i].is_system ? "1" : "0") + " " + m[i].content + " " +
                    std::to_string(m[i].content_length));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ZencoderParserTest, ResultsAndSubagentLinks) {
  TempTree t;
  // Call a gets two results with markers, and call b, a Read, gets one. The marker in the tagged
  // part counts although that part is cut from the result: its sub-1 replaces old.
  const std::string file =
      std::string(kZencoderHeader) + "\n" + kUserHi +
      ZencoderLine("assistant",
                   R"([{"type":"tool-call","toolCallId":"a","toolName":"spawn_subagent","input":{}},)"
                   R"({"type":"tool-call","toolCallId":"b","toolName":"Read","input":{"file_path":"x"}}])") +
      ZencoderLine(
          "tool",
          R"([{"type":"tool-result","toolCallId":"a","content":[{"type":"text","text":"<session-id>old</session-id>"}]},)"
          R"({"type":"tool-result","toolCallId":"a","content":[{"type":"text","text":"<session-id>sub-1</session-id> <session-id>sub-2</session-id>","tag":"x"},{"type":"text","text":"kept"}]},)"
          R"({"type":"tool-result","toolCallId":"b","content":[{"type":"text","text":"<session-id>sub-3</session-id>"}]}])");
  auto parsed = ParseZencoderSession(t.Write("f.jsonl", file), "m");
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  const std::vector<ParsedMessage>& m = (*parsed)->messages;
  ASSERT_EQ(m.size(), 4u);
  // A later marker for the same call replaces an earlier one; the first
  // marker of a text counts; a call that is no task stays unlinked.
  EXPECT_EQ(m[1].tool_calls[0].subagent_session_id, "zencoder:sub-1");
  EXPECT_EQ(m[1].tool_calls[1].subagent_session_id, "");
  ASSERT_EQ(m[2].tool_results.size(), 3u);
  EXPECT_EQ(m[2].tool_results[1].content_raw, R"([{"type":"text","text":"kept"}])");
  EXPECT_EQ(m[2].tool_results[1].content_length, 4);
  EXPECT_EQ(m[3].content, "<session-id>sub-1</session-id> <session-id>sub-2</session-id>");
  EXPECT_TRUE(m[3].is_system);
}

TEST(ZencoderParserTest, FilterArrayIndices) {
  // The indices in drop are zero-based positions in the unfiltered array. One past the end is
  // ignored, dropping all elements leaves [], and a value that is no array comes back whole,
  // without the blanks around it.
  struct {
    std::string array;
    std::set<size_t> drop;
    std::string want;
  } cases[] = {
      {R"([1, {"a" : 2}, "x"])", {1}, R"([1,"x"])"},
      {R"([1,2])", {0, 1}, "[]"},
      {R"([1,2])", {5}, "[1,2]"},
      {R"( "text" )", {0}, R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    JsonDoc doc;
    ASSERT_TRUE(doc.Parse(c.array));
    EXPECT_EQ(filterJSONArrayIndices(doc.Root(), c.drop), c.want);
  }
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"([{"text":"ab"},{"text":"cde"},{"other":"x"},"s"])"));
  // Only the text members of array elements count: 2 for ab and 3 for cde. An object without text
  // and a bare string add nothing.
  EXPECT_EQ(zencoderToolResultContentLength(doc.Root()), 5);
  ASSERT_TRUE(doc.Parse(R"("abc")"));
  // A bare string counts 0, not its 3 characters, which agrees with the string result in
  // MessageLines.
  EXPECT_EQ(zencoderToolResultContentLength(doc.Root()), 0);
  EXPECT_TRUE(IsZencoderSessionFileName("a.jsonl"));
  EXPECT_FALSE(IsZencoderSessionFileName("a.json"));
}

}  // namespace
}  // namespace tarnwick::parser
