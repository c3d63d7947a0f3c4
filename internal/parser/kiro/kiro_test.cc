/*
 * Checks the log parser from the outside: the tests go through ParseKiroSession, and the
 * extractors and the metadata loader are exercised only by way of it. The first test compares
 * every message of a fixture log through ExpectMessages. The other two are tables that write small
 * logs into a temporary tree, one varying the metadata document and checking session fields, the
 * other varying a single event and checking the messages it adds.
 */
#include "internal/parser/kiro/kiro.h"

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

// The input is compared as exact text, so key order and spacing in the expected JSON matter.
struct WantCall {
  std::string id, name, category, input;
};
// The length is written out by hand instead of being taken from raw, so the parser's own count is
// really tested.
struct WantResult {
  std::string id, raw;
  int64_t length;
};
// Holds no ordinal or content length, because ExpectMessages derives both from the position in the
// list and from content.
struct WantMessage {
  std::string role, content;
  bool tool_use;
  std::vector<WantCall> calls;
  std::vector<WantResult> results;
};

// A failed ASSERT leaves only this helper, not the test that called it. The size checks have to be
// ASSERTs, since the loops after them index both vectors together.
void ExpectMessages(const std::vector<ParsedMessage>& got, const std::vector<WantMessage>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const ParsedMessage& m = got[i];
    EXPECT_EQ(m.ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(m.role, want[i].role);
    EXPECT_EQ(m.content, want[i].content);
    EXPECT_EQ(m.content_length, static_cast<int64_t>(want[i].content.size()));
    EXPECT_EQ(m.has_tool_use, want[i].tool_use);
    // The parser sets no time on single messages; only the session gets times, from the metadata.
    EXPECT_TRUE(m.timestamp.IsZero());
    ASSERT_EQ(m.tool_calls.size(), want[i].calls.size());
    for (size_t k = 0; k < m.tool_calls.size(); ++k) {
      EXPECT_EQ(m.tool_calls[k].tool_use_id, want[i].calls[k].id);
      EXPECT_EQ(m.tool_calls[k].tool_name, want[i].calls[k].name);
      EXPECT_EQ(m.tool_calls[k].category, want[i].calls[k].category);
      EXPECT_EQ(m.tool_calls[k].input_json, want[i].calls[k].input);
    }
    ASSERT_EQ(m.tool_results.size(), want[i].results.size());
    for (size_t k = 0; k < m.tool_results.size(); ++k) {
      EXPECT_EQ(m.tool_results[k].tool_use_id, want[i].results[k].id);
      EXPECT_EQ(m.tool_results[k].content_raw, want[i].results[k].raw);
      EXPECT_EQ(m.tool_results[k].content_length, want[i].results[k].length);
    }
  }
}

// Covers both ways an assistant message gets its content: the first call comes with text, which is
// kept alone, while the second has none and shows the header "[Bash: shell]". Results become user
// messages with empty content, and their lengths, 29 and 6, count the brackets and quotes of the
// raw JSON.
TEST(KiroParserTest, SessionWithMetadata) {
  const std::string path = Fixture("kiro/5b8e2f1a-kiro-cli.jsonl");
  auto parsed = ParseKiroSession(path, "laptop");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_TRUE(parsed->has_value());
  // The session's facts are checked with the other command-line agents'
  // (cli_agents_test.cc).
  ExpectMessages(
      (*parsed)->messages,
      {
          {"user", "Fix the failing test\n\nin parser_test.go", false, {}, {}},
          {"assistant",
           "Let me edit it.",
           true,
           {{"tu1", "Edit", "Edit",
             R"({"command":"strReplace","path":"parser_test.go","oldStr":"want 1","newStr":"want 2"})"}},
           {}},
          {"user", "", false, {}, {{"tu1", R"([{"kind":"text","data":"ok"}])", 29}}},
          {"assistant",
           "[Bash: shell]",
           true,
           {{"tu2", "shell", "Bash", R"({"command":"go test ./..."})"}},
           {}},
          {"user", "", false, {}, {{"tu2", R"("PASS")", 6}}},
          {"assistant", "The test passes now.", false, {}, {}},
      });
}

// Small logs, with or without a metadata document beside them.
TEST(KiroParserTest, LogsAndMetadata) {
  // A log with this prompt has a first message of its own; one with only the reply below has none,
  // which is how the cases reach the title or an empty first message.
  const std::string prompt = R"({"kind":"Prompt","data":{"content":[{"kind":"text","data":"hi"}]}})";
  const std::string reply =
      R"({"kind":"AssistantMessage","data":{"content":[{"kind":"text","data":"hello"}]}})";
  // The title case expects all 400 characters back, so any shortening of the title fails it.
  const std::string long_title(400, 't');
  // A nullopt meta writes no document at all, which is a different case from a document that is
  // there but unusable. The voided documents with a wrong kind of value also hold a good
  // session_id, so the expected "kiro:abc" shows that fields read before the bad one are thrown
  // away too. Cases without a session stop after four values and leave the rest at their defaults.
  struct {
    const char* name;
    std::string log;
    std::optional<std::string> meta;
    bool session;
    std::string id = {}, project = {}, cwd = {}, first = {};
    std::string started = {};
  } cases[] = {
      {"empty log", "", std::nullopt, false},
      {"only results",
       R"({"kind":"ToolResults","data":{"content":[{"kind":"toolResult","data":{"toolUseId":"t","content":"x"}}]}})",
       std::nullopt, false},
      {"result without an id",
       R"({"kind":"ToolResults","data":{"content":[{"kind":"toolResult","data":{"toolUseId":"","content":"x"}}]}})" +
           std::string("\n") + reply,
       std::nullopt, true, "kiro:abc", "unknown", "", ""},
      {"no metadata", prompt, std::nullopt, true, "kiro:abc", "unknown", "", "hi"},
      {"title stands in uncut", reply, R"({"session_id":"s1","cwd":"","title":")" + long_title + R"("})",
       true, "kiro:s1", "unknown", "", long_title},
      {"prompt wins over the title", prompt + "\n" + reply,
       R"({"title":"T","SESSION_ID":"s2","Cwd":"/w/app"})", true, "kiro:s2", "app", "/w/app", "hi"},
      {"last of repeated keys, null changes nothing", prompt,
       R"({"cwd":"/a/one","CWD":"/b/two","session_id":"s3","Session_ID":null})", true, "kiro:s3", "two",
       "/b/two", "hi"},
      {"times", prompt, R"({"created_at":"2025-01-02 03:04:05","updated_at":"soon"})", true, "kiro:abc",
       "unknown", "", "hi", "2025-01-02T03:04:05Z"},
      {"a number voids the document", prompt, R"({"session_id":"s4","cwd":"/w/app","created_at":5})", true,
       "kiro:abc", "unknown", "", "hi"},
      {"an object voids the document", prompt, R"({"session_id":"s5","title":{"text":"T"}})", true,
       "kiro:abc", "unknown", "", "hi"},
      {"a boolean voids the document", prompt, R"({"session_id":"s6","cwd":true})", true, "kiro:abc",
       "unknown", "", "hi"},
      {"not JSON", prompt, R"({"session_id":"s7",)", true, "kiro:abc", "unknown", "", "hi"},
      {"not an object", prompt, R"(["s8"])", true, "kiro:abc", "unknown", "", "hi"},
      {"other keys are free", prompt, R"({"session_id":"s9","size":3,"tags":["a"]})", true, "kiro:s9",
       "unknown", "", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one case's abc.json from being picked up by the next.
    TempTree t;
    const std::string path = t.Write("abc.jsonl", c.log);
    // The name must match the log's up to the extension, or the parser would not find it.
    if (c.meta) t.Write("abc.json", *c.meta);
    auto parsed = ParseKiroSession(path, "m");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_EQ(parsed->has_value(), c.session);
    // There is no value to look into when no session is expected, so the field checks must be
    // skipped.
    if (!c.session) continue;
    const ParsedSession& s = (*parsed)->session;
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.project, c.project);
    EXPECT_EQ(s.cwd, c.cwd);
    EXPECT_EQ(s.first_message, c.first);
    EXPECT_EQ(T(s.started_at), c.started);
  }
}

// Feeds one event of interest to each case. The last case spells the kind "prompt" in lower case
// and expects nothing, since event kinds, unlike metadata keys, are matched with their letter
// case. The "use_aws]  now" case shows that the header is tidied to "use_aws) now" while the
// stored tool name stays as logged.
TEST(KiroParserTest, PartsAndTools) {
  struct {
    const char* name;
    std::string line;
    std::vector<std::string> contents;  // of the messages appended
    // Left empty, these switch off the tool call checks for the case.
    std::string tool_name = {}, category = {};
  } cases[] = {
      {"prompt parts trimmed and joined",
       R"({"kind":"Prompt","data":{"content":[{"kind":"text","data":"  hello  "},{"kind":"text","data":"world"},{"kind":"text","data":"   "}]}})",
       {"hello\n\nworld"}},
      {"parts walked as member values",
       R"({"kind":"Prompt","data":{"content":{"b":{"kind":"text","data":"one"},"a":{"kind":"text","data":"two"}}}})",
       {"one\n\ntwo"}},
      {"content of another kind", R"({"kind":"Prompt","data":{"content":"hello"}})", {}},
      {"tool use without a name",
       R"({"kind":"AssistantMessage","data":{"content":[{"kind":"toolUse","data":{"toolUseId":"t","name":""}}]}})",
       {}},
      {"write that replaces text",
       R"({"kind":"AssistantMessage","data":{"content":[{"kind":"toolUse","data":{"toolUseId":"t","name":"write","input":{"command":"strReplace"}}}]}})",
       {"[Edit: Edit]"},
       "Edit",
       "Edit"},
      {"write that creates",
       R"({"kind":"AssistantMessage","data":{"content":[{"kind":"toolUse","data":{"toolUseId":"t","name":"write","input":{"command":"create"}}}]}})",
       {"[Write: Write]"},
       "Write",
       "Write"},
      {"write without input",
       R"({"kind":"AssistantMessage","data":{"content":[{"kind":"toolUse","data":{"toolUseId":"t","name":"write"}}]}})",
       {"[Write: Write]"},
       "Write",
       "Write"},
      {"header of a tool outside the table",
       R"({"kind":"AssistantMessage","data":{"content":[{"kind":"toolUse","data":{"name":"use_aws]  now"}}]}})",
       {"[Other: use_aws) now]"},
       "use_aws]  now",
       "Other"},
      {"an event of another kind",
       R"({"kind":"prompt","data":{"content":[{"kind":"text","data":"x"}]}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // A prompt first, so that a session exists whatever the line gives.
    const std::string path =
        t.Write("s.jsonl", R"({"kind":"Prompt","data":{"content":[{"kind":"text","data":"go"}]}})"
                           "\n" +
                               c.line);
    auto parsed = ParseKiroSession(path, "m");
    ASSERT_TRUE(parsed.ok() && parsed->has_value());
    const std::vector<ParsedMessage>& messages = (*parsed)->messages;
    std::vector<std::string> contents;
    // Starts at 1 to pass over the fixed prompt, leaving only what the line under test added.
    for (size_t i = 1; i < messages.size(); ++i) contents.push_back(messages[i].content);
    EXPECT_EQ(contents, c.contents);
    if (!c.tool_name.empty()) {
      // The line under test comes last, so back() is its message. Had it added none, back() would
      // be the prompt, whose call count of 0 fails here before the indexing.
      ASSERT_EQ(messages.back().tool_calls.size(), 1u);
      EXPECT_EQ(messages.back().tool_calls[0].tool_name, c.tool_name);
      EXPECT_EQ(messages.back().tool_calls[0].category, c.category);
    }
  }
}

}  // namespace
}  // namespace tarnwick::parser
