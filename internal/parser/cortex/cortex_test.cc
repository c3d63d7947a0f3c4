/*
 * Checks the Cortex conversation parser through what it returns: sessions, messages, empty results
 * and error texts. Two tests read stored conversations, one for each place a history can stand.
 * The CortexDocTest cases write small documents to a temporary tree, so that the JSON a rule
 * depends on stands beside the expected outcome, and a last table calls the tool-detail function
 * directly. Messages are mostly compared through Describe, which gives one string per message with
 * ordinal, role, time ("-" when there is none) and content, so a change in dropping, numbering or
 * text shows up in one place.
 */
#include "internal/parser/cortex/cortex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::Fixture;
using testing::TempTree;

// For documents that must give a session. Tests that expect an error or an empty result call
// ParseCortexSession themselves, because they have to look at the status and the optional
// separately.
ParseResult MustParseCortex(const std::string& path) {
  return testing::MustHaveSession(ParseCortexSession(path, "m1"), path);
}

// Needs both the document and a history file beside it in the fixtures. ElementsAre demands
// exactly the four messages listed, so merging the two histories would fail the test.
TEST(CortexParseTest, ConversationWithItsOwnHistory) {
  const std::string path = Fixture("cortex/cx-inline.json");
  const ParseResult r = MustParseCortex(path);
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "cortex:cx-inline");
  EXPECT_EQ(s.agent, "cortex");
  EXPECT_EQ(s.machine, "m1");
  // The last element of the working directory below. When that directory is empty the project
  // comes from git_root, as the cx-split test shows.
  EXPECT_EQ(s.project, "uploader");
  EXPECT_EQ(s.cwd, "/home/dev/work/uploader");
  EXPECT_EQ(s.display_name, "Fix the flaky upload test");
  // The preview is a single line: the newline between "fail" and "on" in the message's content has
  // become a space here.
  EXPECT_EQ(s.first_message, "Why does upload_test fail on CI?");
  // The dropped opening entry's earlier time does not count; the last
  // message is later than last_updated (09:04 UTC).
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-03-01T10:00:05Z");
  // The end is the time of the last message, while the start is five seconds before the first kept
  // message (10:00:10), so the start cannot be taken from the messages alone.
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-03-01T10:05:00Z");
  EXPECT_EQ(s.message_count, 4);
  EXPECT_EQ(s.user_message_count, 2);  // the tool-result entry counts too
  EXPECT_EQ(s.file.path, path);
  // The size is taken from the disk and the modification time is only checked to be set, so the
  // fixture can be edited or checked out again without changing these lines.
  EXPECT_EQ(s.file.size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_GT(s.file.mtime, 0);
  EXPECT_EQ(s.file.hash, "");
  // The flags must stay false so that counts which were never given are not taken for counts of
  // zero.
  EXPECT_FALSE(s.has_total_output_tokens || s.has_peak_context_tokens || s.aggregate_token_presence_known);

  // The history file beside the document is not read.
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2025-03-01T10:00:10Z Why does upload_test fail\non CI?",
                          "1 assistant 2025-03-01T10:00:20.5Z [Bash: $ go test ./upload/...]\n"
                          "[Glob: *_test.go in upload]",
                          "2 user - [1 tool result(s)]",  // its time has no zone
                          "3 assistant 2025-03-01T10:05:00Z The test waits on a real clock."));
  const ParsedMessage& calls = r.messages[1];
  EXPECT_TRUE(calls.has_tool_use);
  ASSERT_EQ(calls.tool_calls.size(), 2u);
  EXPECT_EQ(calls.tool_calls[0].tool_use_id, "tu1");
  EXPECT_EQ(calls.tool_calls[0].tool_name, "bash");
  EXPECT_EQ(calls.tool_calls[0].category, "Bash");
  // The input keeps its source text, including the spaces after colons and commas; the \n is still
  // a two-character JSON escape. Tool results differ: they are written anew, in compact form.
  EXPECT_EQ(calls.tool_calls[0].input_json,
            R"({"command": "go test ./upload/...\necho done", "description": "run"})");
  EXPECT_EQ(calls.tool_calls[1].category, "Glob");
  // This message has no text of its own, so its content is the two generated header lines, and the
  // length counts their bytes.
  EXPECT_EQ(calls.content_length, static_cast<int64_t>(calls.content.size()));

  const ParsedMessage& result = r.messages[2];
  EXPECT_FALSE(result.has_tool_use);
  ASSERT_EQ(result.tool_results.size(), 1u);
  const std::string raw =
      R"([{"type":"text","text":"FAIL \u003ctimeout\u003e","internalOnly":null,"is_user_prompt":null,)"
      R"("message_id":"","tool_use":null,"tool_result":null}])";
  EXPECT_EQ(result.tool_results[0].tool_use_id, "tu1");
  EXPECT_EQ(result.tool_results[0].content_raw, raw);
  EXPECT_EQ(result.tool_results[0].content_length, static_cast<int64_t>(raw.size()));

  const ParsedMessage& answer = r.messages[3];
  EXPECT_TRUE(answer.has_tool_use);  // shown by its text alone
  ASSERT_EQ(answer.tool_calls.size(), 1u);
  EXPECT_EQ(answer.tool_calls[0].category, "Read");
  EXPECT_EQ(answer.tool_calls[0].input_json, "");  // a null input
  for (const ParsedMessage& m : r.messages) {
    EXPECT_EQ(m.model, "");
    EXPECT_FALSE(m.has_output_tokens || m.has_context_tokens);
  }
}

// A bad line in the history file costs only that line. A wrong type inside the document itself
// fails the whole parse, as WrongTypesFailTheDocument shows.
TEST(CortexParseTest, ConversationWithAHistoryFile) {
  const ParseResult r = MustParseCortex(Fixture("cortex/cx-split.json"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "cortex:cx-split");
  EXPECT_EQ(s.project, "data_pipeline");  // from git_root, the working directory being empty
  EXPECT_EQ(s.cwd, "");
  EXPECT_EQ(s.display_name, "");  // "Chat for session: ..." names nothing
  EXPECT_EQ(s.first_message, "Count rows in ORDERS");
  // Both ends of this session coincide with messages: the first at 08:59:00 and the last at
  // 09:01:00.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-03-02T08:59:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-03-02T09:01:00Z");
  EXPECT_EQ(s.user_message_count, 1);
  // Lines that are not JSON, messages without a role and lines of the wrong
  // shape are passed over.
  EXPECT_THAT(Describe(r.messages), ElementsAre("0 user 2025-03-02T08:59:00Z Count rows in ORDERS",
                                                "1 assistant 2025-03-02T09:00:30Z [Other: SELECT COUNT(*)]",
                                                "2 assistant 2025-03-02T09:01:00Z There are 42 rows."));
}

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
// Calls of Parse within one test do share the tree and overwrite the same c.json.
class CortexDocTest : public ::testing::Test {
 protected:
  // Writes the conversation (and, when given, its history file) and parses it.
  base::Result<std::optional<ParseResult>> Parse(std::string_view doc,
                                                 std::optional<std::string_view> history = std::nullopt) {
    path_ = t_.Write("c.json", doc);
    // The two names must share the stem "c", since the parser looks for the history beside the
    // document under the same id. Without a history argument nothing is removed, so a file left by
    // an earlier call in the same test stays in place.
    if (history) t_.Write("c.history.jsonl", *history);
    return ParseCortexSession(path_, "m");
  }

  TempTree t_;
  // Empty until Parse has run; the error tests build their expected messages from it afterwards.
  std::string path_;
};

// These outcomes are successes holding an empty optional, so a caller has to test the status first
// and then the value. A JSON null counts as a document without keys, while an array is refused as
// a wrong type.
TEST_F(CortexDocTest, NothingToStore) {
  const struct {
    std::string_view name, doc;
    std::optional<std::string_view> history;
  } cases[] = {
      {"no session id",
       R"({"session_id":"","history":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       std::nullopt},
      {"null document", "null", std::nullopt},
      {"no history anywhere", R"({"session_id":"s"})", std::nullopt},
      {"history file without usable lines", R"({"session_id":"s","history":null})",
       "not json\n{\"role\":\"\"}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree, and a history file left by one would be read by a later case whose
    // own history is empty. Removing a file that does not exist is no error.
    std::filesystem::remove(t_.Path("c.history.jsonl"));
    auto r = Parse(c.doc, c.history);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(r->has_value());
  }
}

// Whether there is a history is decided before entries are dropped: one entry that gives no
// message still makes a session, with a count of 0, whereas a missing history gives none.
TEST_F(CortexDocTest, EveryEntryDroppedStillGivesTheSession) {
  auto r = Parse(R"({"session_id":"s","history":[{"role":"assistant","content":[]}]})");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->session.message_count, 0);
}

// One badly typed key at any of these depths refuses the whole document instead of dropping its
// entry. This holds even for keys such as history_length and permission_cache, which no test here
// sees in the result. The last case is JSON cut short.
TEST_F(CortexDocTest, WrongTypesFailTheDocument) {
  const std::string_view cases[] = {
      R"({"session_id":7})",
      R"({"session_id":"s","history":{}})",
      R"({"session_id":"s","history":[{"role":"user","content":"text"}]})",
      R"({"session_id":"s","history":[{"role":"user","content":[{"type":"text","internalOnly":"yes"}]}]})",
      R"({"session_id":"s","history":[{"role":"user","content":[{"type":"tool_use","tool_use":[]}]}]})",
      R"({"session_id":"s","history":[{"role":"user","content":[{"type":"tool_result","tool_result":{"content":[{"type":5}]}}]}]})",
      R"({"session_id":"s","history_length":1.5})",
      R"({"session_id":"s","permission_cache":{"bash":1}})",
      R"({"session_id":"s","history":[7]})",
      R"([])",
      R"({"session_id":)",
  };
  for (std::string_view doc : cases) {
    SCOPED_TRACE(doc);
    auto r = Parse(doc);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the cause open.
    EXPECT_EQ(r.status().message().rfind("parse " + path_ + ": ", 0), 0u) << r.status().message();
  }
  // Pins the full cause for one case. The loop above has already set path_ to this same file, so
  // it does not matter which argument of the macro is evaluated first.
  EXPECT_EQ(Parse(R"({"session_id":7})").status().message(),
            "parse " + path_ + ": cannot decode session_id: number where string expected");
}

// Session_ID and session_id count as one key, so "b" replaces "a". Keys inside history entries and
// their blocks are matched in the same way.
TEST_F(CortexDocTest, KeysMatchWithoutCaseAndTheLastDuplicateWins) {
  auto r = Parse(R"({"Session_ID":"a","session_id":"b","TITLE":"T",
                     "history":[{"ROLE":"user","content":[{"Type":"text","TEXT":"hello"}]}]})");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
  EXPECT_EQ((*r)->session.id, "cortex:b");
  EXPECT_EQ((*r)->session.display_name, "T");
  EXPECT_EQ((*r)->session.first_message, "hello");
}

TEST_F(CortexDocTest, OpeningEntryAndUserEntryRules) {
  // Both this entry and the reminder entry pair hidden text with a tool result. The result tells
  // the two outcomes apart: a dropped entry leaves no trace, a kept one shows only "[1 tool
  // result(s)]".
  const std::string kInternalWithResult =
      R"({"role":"user","content":[{"type":"text","text":"ctx","internalOnly":true},)"
      R"({"type":"tool_result","tool_result":{"tool_use_id":"t","content":null}}]})";
  const std::string kReminderWithResult =
      R"({"role":"user","content":[{"type":"text","text":"a <system-reminder> b"},)"
      R"({"type":"tool_result","tool_result":{"tool_use_id":"t"}}]})";
  const std::string kAssistant = R"({"role":"assistant","content":[{"type":"text","text":"ok"}]})";
  const std::string kBlankUser = R"({"role":"user","content":[{"type":"text","text":" \n\t "}]})";
  const std::string kRealUser = R"({"role":"user","content":[{"type":"text","text":"go"}]})";
  // Ordinals are given after dropping, so the message after a dropped opening entry is number 0.
  // The user count includes entries that hold only results, but the first message skips them: the
  // last case counts 2 users and still takes "go" from the second.
  const struct {
    std::string_view name;
    std::vector<std::string> history;
    std::vector<std::string> want;
    int64_t users;
    std::string first;
  } cases[] = {
      {"internal opening entry is dropped with its results",
       {kInternalWithResult, kAssistant},
       {"0 assistant - ok"},
       0,
       ""},
      {"reminder opening entry is dropped", {kReminderWithResult, kRealUser}, {"0 user - go"}, 1, "go"},
      {"the same entry later shows its results",
       {kRealUser, kInternalWithResult},
       {"0 user - go", "1 user - [1 tool result(s)]"},
       2,
       "go"},
      {"after an opening assistant entry nothing is tested",
       {kAssistant, kReminderWithResult},
       {"0 assistant - ok", "1 user - [1 tool result(s)]"},
       1,
       ""},
      {"blank user text without tool blocks is dropped anywhere",
       {kRealUser, kBlankUser, kAssistant},
       {"0 user - go", "1 assistant - ok"},
       1,
       "go"},
      {"a result-only entry does not give the first message",
       {kAssistant, kInternalWithResult, kRealUser},
       {"0 assistant - ok", "1 user - [1 tool result(s)]", "2 user - go"},
       2,
       "go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = R"({"session_id":"s","history":[)";
    for (size_t i = 0; i < c.history.size(); ++i) doc += (i ? "," : "") + c.history[i];
    doc += "]}";
    auto r = Parse(doc);
    ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
    EXPECT_EQ(Describe((*r)->messages), c.want);
    EXPECT_EQ((*r)->session.user_message_count, c.users);
    EXPECT_EQ((*r)->session.first_message, c.first);
  }
}

TEST_F(CortexDocTest, ToolHeadersAndTextTakePrecedence) {
  auto r = Parse(R"({"session_id":"s","history":[
    {"role":"user","content":[{"type":"text","text":"go"}]},
    {"role":"assistant","content":[
      {"type":"tool_use","tool_use":{"tool_use_id":"a","name":"bash","input":{"command":"  echo one\necho two"}}},
      {"type":"tool_use","tool_use":{"tool_use_id":"b","name":"notebook","input":{"x":1}}},
      {"type":"tool_use","tool_use":{"tool_use_id":"c","name":"grep"}},
      {"type":"tool_use","tool_use":{"tool_use_id":"d","name":"","input":{}}},
      {"type":"tool_use"}]},
    {"role":"assistant","content":[{"type":"text","text":"done"},
      {"type":"tool_use","tool_use":{"tool_use_id":"e","name":"bash","input":{"command":"ls"}}}]}]})");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
  const auto& m = (*r)->messages;
  ASSERT_EQ(m.size(), 3u);
  // The command is trimmed and cut at its first newline, giving "echo one". An unknown tool falls
  // under Other with its name as detail, grep without input also falls back to its name, and an
  // empty name leaves no detail, so the colon goes too.
  EXPECT_EQ(m[1].content, "[Bash: $ echo one]\n[Other: notebook]\n[Grep: grep]\n[Other]");
  EXPECT_EQ(m[1].tool_calls.size(), 4u);  // a block without its tool_use object adds none
  EXPECT_EQ(m[1].tool_calls[2].input_json, "");
  EXPECT_EQ(m[2].content, "done");
  EXPECT_EQ(m[2].tool_calls.size(), 1u);
}

// Nested blocks come out with the same keys in the same order whatever the source gave: absent
// strings as "", other absent values as null. An explicit false stays false, so it can be told
// from a missing flag. Whitespace in the nested input is removed, and both & and U+2028 are
// written as escapes.
TEST_F(CortexDocTest, ResultsAreWrittenBackWithAllSevenKeys) {
  auto r = Parse(R"({"session_id":"s","history":[
    {"role":"user","content":[{"type":"text","text":"go"}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_result":{"tool_use_id":"t1","content":[
        {"type":"tool_use","internalOnly":false,"tool_use":{"tool_use_id":"n1","name":"x","input":{ "a" : [1, 2] }}},
        {"type":"tool_result","is_user_prompt":true,"message_id":"m&1",
         "tool_result":{"name":"y","tool_use_id":"n2","content":null,"status":"ok"}},
        {"type":"tool_use","tool_use":{"tool_use_id":"n3","name":"z"}},
        {"text":"line\u2028sep"}]}},
      {"type":"tool_result","tool_result":{"tool_use_id":"t2"}}]}]})");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
  const ParsedMessage& m = (*r)->messages[1];
  EXPECT_EQ(m.content, "[2 tool result(s)]");
  ASSERT_EQ(m.tool_results.size(), 2u);
  const std::string want =
      R"([{"type":"tool_use","text":"","internalOnly":false,"is_user_prompt":null,"message_id":"",)"
      R"("tool_use":{"tool_use_id":"n1","name":"x","input":{"a":[1,2]}},"tool_result":null},)"
      R"({"type":"tool_result","text":"","internalOnly":null,"is_user_prompt":true,"message_id":"m\u00261",)"
      R"("tool_use":null,"tool_result":{"name":"y","tool_use_id":"n2","content":null,"status":"ok"}},)"
      R"({"type":"tool_use","text":"","internalOnly":null,"is_user_prompt":null,"message_id":"",)"
      R"("tool_use":{"tool_use_id":"n3","name":"z","input":null},"tool_result":null},)"
      R"({"type":"","text":"line\u2028sep","internalOnly":null,"is_user_prompt":null,"message_id":"",)"
      R"("tool_use":null,"tool_result":null}])";
  EXPECT_EQ(m.tool_results[0].content_raw, want);
  EXPECT_EQ(m.tool_results[0].content_length, static_cast<int64_t>(want.size()));
  // A result without content is stored as the JSON word null, not as an empty string, which is why
  // its length is 4.
  EXPECT_EQ(m.tool_results[1].content_raw, "null");
  EXPECT_EQ(m.tool_results[1].content_length, 4);
}

TEST_F(CortexDocTest, DeeplyNestedResults) {
  // Each level nests three JSON values; 3000 levels stay below the decoder's
  // depth limit.
  constexpr int kLevels = 3000;
  std::string block = R"({"type":"text","text":"leaf"})";
  for (int i = 0; i < kLevels; ++i) {
    // Builds from the inside out: each pass makes the block so far the only content item of a new
    // result. With three values a level, 3000 passes nest about 9000 deep, for the decoding as
    // well as the writing back.
    block = R"({"type":"tool_result","tool_result":{"tool_use_id":"t","content":[)" + block + "]}}";
  }
  auto r = Parse(R"({"session_id":"s","history":[{"role":"user","content":[{"type":"text","text":"go"}]},)"
                 R"({"role":"user","content":[)" +
                 block + "]}]}");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
  const std::string& raw = (*r)->messages[1].tool_results.at(0).content_raw;
  size_t levels = 0;
  // The brace in the search text matters: it passes over "type":"tool_result" and the leaf's
  // "tool_result":null, so only real nested results are counted, 2999 of them.
  for (size_t at = raw.find("\"tool_result\":{"); at != std::string::npos;
       at = raw.find("\"tool_result\":{", at + 1)) {
    ++levels;
  }
  EXPECT_EQ(levels, kLevels - 1u);  // the outermost result is the message's own
  EXPECT_NE(raw.find(R"("text":"leaf")"), std::string::npos);
}

TEST_F(CortexDocTest, FileErrors) {
  const std::string missing = t_.Path("gone.json");
  EXPECT_EQ(ParseCortexSession(missing, "m").status().message(),
            "stat " + missing + ": no such file or directory");
  // A history file that exists but cannot be read.
  t_.Mkdir("c.history.jsonl");
  // The empty history sends the parser to the history path, where a directory now stands. It
  // exists, so the rule that a missing file means nothing to store does not apply. Parse gets no
  // history argument, as writing one would hit the directory.
  auto r = Parse(R"({"session_id":"s","history":[]})");
  const std::string history = t_.Path("c.history.jsonl");
  // The path appears twice because the cause names it again after the parser's own prefix.
  EXPECT_EQ(r.status().message(), "read history " + history + ": skip " + history + ": not a regular file");
}

TEST(CortexToolDetailTest, DetailByTool) {
  // Longer than the limit of 200, which includes the "$ " in front: 2 + 198 characters are kept
  // and the three dots come on top, 203 in all.
  const std::string long_line(250, 'a');
  // Keys are tried in order and a blank value passes to the next: a command of spaces gives way to
  // cmd, a blank file_path to path. A path without a pattern is not enough for glob. The tool name
  // is the answer for a value of the wrong type, for input that is not an object and for cut-off
  // JSON, such as the query case without its closing brace.
  const struct {
    std::string_view name;
    std::string input;
    std::string want;
  } cases[] = {
      {"bash", R"({"command":"ls -la\nrm x"})", "$ ls -la"},
      {"bash", R"({"cmd":"  make  "})", "$ make"},
      {"bash", R"({"command":"   ","cmd":"pwd"})", "$ pwd"},
      {"bash", R"({"command":")" + long_line + R"("})", "$ " + std::string(198, 'a') + "..."},
      {"bash", R"({"command":5})", "bash"},
      {"bash", R"(["ls"])", "bash"},
      {"bash", "  {not json", "bash"},
      {"snowflake_sql_execute", R"({"sql":"SELECT 1\nFROM t"})", "SELECT 1"},
      {"snowflake_sql_execute", R"({"query":"")", "snowflake_sql_execute"},
      {"read", R"({"path":"a.go"})", "a.go"},
      {"edit", R"({"file_path":"b.go","path":"a.go"})", "b.go"},
      {"write", R"({"file_path":" ","path":"a.go"})", "a.go"},
      {"glob", R"({"pattern":"*.go","path":"src"})", "*.go in src"},
      {"glob", R"({"pattern":"*.go"})", "*.go"},
      {"glob", R"({"path":"src"})", "glob"},
      {"grep", R"({"pattern":"a","pattern":"b"})", "b"},  // a later duplicate wins
      {"web_fetch", R"(  {"url":"https://example.test"})", "https://example.test"},
      {"custom", R"({"command":"ls"})", "custom"},
  };
  for (const auto& c : cases) {
    // Several cases share a tool name, so the input is what identifies a failing one.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cortexToolDetail(c.name, c.input), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
