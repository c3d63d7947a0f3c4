/*
 * Checks the session parser end to end: JSON lines are built with helpers, written to a temporary
 * file and parsed, and the resulting messages and session summary are compared. The first tests
 * follow single lines into messages, and later ones cover what is gathered over a whole file, such
 * as names, times, token totals, parents and truncation. Usage totals are also checked against a
 * recorded session from the source tree. The last tests call two text helpers without a file.
 */
#include "internal/parser/claude/claude.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/claude/claude_test_util.h"
#include "internal/testutil/paths.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure the
// caller gets an empty output, so tests that index results check the size first or rely on the
// parse having worked.
ClaudeParseOutput MustParseClaude(const std::string& path) {
  auto r = claudeParseWithExclusions(path, "proj", "box");
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : ClaudeParseOutput{};
}

// One session from the given lines (file "s1.jsonl").
ParseResult ParseOneClaude(const std::vector<json>& lines) {
  // The directory lasts only for this call, so tests that look at the file again, or need a
  // certain path, create their own.
  TempDir dir;
  ClaudeParseOutput out = MustParseClaude(dir.Write("s1.jsonl", Lines(lines)));
  EXPECT_EQ(out.results.size(), 1u);
  return out.results.empty() ? ParseResult{} : std::move(out.results[0]);
}

// Each case puts one user line before a fixed reply. When the line is dropped only "ok" remains;
// when it is kept its converted text comes first. The reply shows that dropping a line does not
// take the rest of the conversation with it.
TEST(ClaudeParse, MessageConversionAndFilters) {
  auto meta = [](json j) {
    j["isMeta"] = true;
    return j;
  };
  // A command envelope becomes "/name args" only when it makes up the whole text; the same tags
  // within a sentence stay as typed. A line with only a tool result is kept with empty content,
  // unlike a blank prompt, because it still carries the result.
  struct {
    const char* name;
    json user_content;
    std::vector<std::string> want;  // contents after the user line and the fixed reply
  } cases[] = {
      {"plain prompt", "fix the bug", {"fix the bug", "ok"}},
      {"blank prompt dropped", "  \n ", {"ok"}},
      {"clear command hidden",
       "<command-name>/clear</command-name>\n<command-message>clear</command-message>\n<command-args></"
       "command-args>",
       {"ok"}},
      {"effort command hidden",
       "<command-name>/effort</command-name><command-args>high</command-args>",
       {"ok"}},
      {"command with args",
       "<command-name>review</command-name><command-args>  42  </command-args>",
       {"/review 42", "ok"}},
      {"command message only", "<command-message>compact</command-message>", {"/compact", "ok"}},
      {"envelope without command dropped",
       "<command-name></command-name><command-args>x</command-args>",
       {"ok"}},
      {"command inside prose is text",
       "see <command-name>x</command-name> here",
       {"see <command-name>x</command-name> here", "ok"}},
      {"interrupt note dropped", "[Request interrupted by user]", {"ok"}},
      {"continuation note dropped", "This session is being continued from a previous conversation", {"ok"}},
      {"task notification dropped", "<task-notification>done</task-notification>", {"ok"}},
      {"local command output dropped", "<local-command-stdout>x</local-command-stdout>", {"ok"}},
      {"stop hook dropped", "Stop hook feedback: nope", {"ok"}},
      {"BOM before a system prefix", "\xEF\xBB\xBF  [Request interrupted by user for tool use]", {"ok"}},
      {"text blocks joined",
       json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}),
       {"a\nb", "ok"}},
      {"tool result only kept with empty content", json::array({ToolResult("t1", "out")}), {"", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r =
        ParseOneClaude({User("u1", "", c.user_content, 1), Assistant("a1", "u1", TextBlocks("ok"), 2)});
    EXPECT_EQ(Contents(r), c.want);
    // Ordinals are counted over the messages that are kept, so a dropped line leaves no gap.
    for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
  }

  // A meta user line is dropped whatever it says.
  ParseResult r =
      ParseOneClaude({meta(User("u1", "", "caveat", 1)), Assistant("a1", "u1", TextBlocks("ok"), 2)});
  // The text "caveat" would pass as a plain prompt, so only the flag can have removed it.
  EXPECT_EQ(Contents(r), std::vector<std::string>{"ok"});
}

// One exchange of prompt, tool call and tool result, compared field by field, first on the
// messages and then on the session built from them.
TEST(ClaudeParse, MessageFields) {
  // Context is the sum of the three input counts, 10 + 5 + 100 = 115. The 7 output tokens are kept
  // apart, and the tier string is only carried along in the raw usage.
  json usage = {{"input_tokens", 10},
                {"cache_creation_input_tokens", 5},
                {"cache_read_input_tokens", 100},
                {"output_tokens", 7},
                {"service_tier", "standard"}};
  json reply = Assistant(
      "a1", "u1",
      json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, ToolUse("t1", "Bash", {{"command", "ls"}})}),
      2, "msg_1", "tool_use");
  reply["message"]["usage"] = usage;
  // The request id and the sidechain flag sit on the line, while usage and the message id sit
  // inside the message.
  reply["requestId"] = "req_1";
  reply["isSidechain"] = true;
  ParseResult r = ParseOneClaude({User("u1", "", "list files", 1), reply,
                                  User("u2", "a1", json::array({ToolResult("t1", "a.txt")}), 3)});
  ASSERT_EQ(r.messages.size(), 3u);
  const ParsedMessage& a = r.messages[1];
  EXPECT_EQ(a.role, "assistant");
  // Thinking and the tool call are both written into the content as text; the thinking is also
  // kept on its own in thinking_text.
  EXPECT_EQ(a.content, "[Thinking]\nhmm\n[/Thinking]\n[Bash]\n$ ls");
  EXPECT_EQ(a.thinking_text, "hmm");
  EXPECT_TRUE(a.has_thinking);
  EXPECT_TRUE(a.has_tool_use);
  ASSERT_EQ(a.tool_calls.size(), 1u);
  EXPECT_EQ(a.tool_calls[0].category, "Bash");
  EXPECT_EQ(a.model, "claude-test");
  EXPECT_EQ(a.claude_message_id, "msg_1");
  EXPECT_EQ(a.claude_request_id, "req_1");
  EXPECT_EQ(a.token_usage, usage.dump());
  EXPECT_EQ(a.context_tokens, 115);
  EXPECT_EQ(a.output_tokens, 7);
  EXPECT_TRUE(a.has_context_tokens && a.has_output_tokens && a.token_presence_known);
  EXPECT_EQ(a.stop_reason, "tool_use");
  EXPECT_EQ(a.source_type, "assistant");
  EXPECT_EQ(a.source_uuid, "a1");
  EXPECT_EQ(a.source_parent_uuid, "u1");
  EXPECT_TRUE(a.is_sidechain);
  EXPECT_EQ(a.content_length, static_cast<int64_t>(a.content.size()));
  const ParsedMessage& res = r.messages[2];
  EXPECT_EQ(res.role, "user");
  EXPECT_FALSE(res.token_presence_known);
  ASSERT_EQ(res.tool_results.size(), 1u);
  // The raw result keeps its JSON quotes, which is the form the persisted-output tests compare as
  // well.
  EXPECT_EQ(res.tool_results[0].content_raw, "\"a.txt\"");

  const ParsedSession& s = r.session;
  EXPECT_EQ(s.agent, "claude");
  EXPECT_EQ(s.project, "proj");
  EXPECT_EQ(s.machine, "box");
  // The tool result line counts as a message but not as a user message.
  EXPECT_EQ(s.message_count, 3);
  EXPECT_EQ(s.user_message_count, 1);  // the tool result carrier has no content
  EXPECT_TRUE(s.aggregate_token_presence_known);
  EXPECT_EQ(s.total_output_tokens, 7);
  EXPECT_EQ(s.peak_context_tokens, 115);
  // The file ends on a tool result here. In TruncatedLastLine it ends on a plain text reply, and
  // the status is "awaiting_user" instead.
  EXPECT_EQ(s.termination_status, "clean");
}

// Replies that ran tools in parallel: each is several assistant lines (one
// per tool call) around the tool results, each repeating the reply's usage;
// the first line of msg_011 carries partial figures (9 output tokens).
// Every line stays a message; the session counts each reply once, by its
// largest usage, keyed by message id and request id (msg_013 has no request
// id and is keyed by its message id alone).
TEST(ClaudeParse, ResponseUsageCountedOnce) {
  ClaudeParseOutput out = MustParseClaude(testutil::SourceDir() +
                                          "/internal/parser/testdata/claude/usage/"
                                          "6d1f0c2e-6f1a-4c8e-9a51-2b7d3e4f5a61.jsonl");
  ASSERT_EQ(out.results.size(), 1u);
  const ParseResult& r = out.results[0];
  std::vector<int64_t> outputs;
  for (const ParsedMessage& m : r.messages) {
    // Lines without an output count are left out, so the list shows only those that carry usage.
    if (m.has_output_tokens) outputs.push_back(m.output_tokens);
  }
  // Six lines carry a count, but they come from four replies: 9 and 258 belong to one, and the two
  // 12s to another.
  EXPECT_EQ(outputs, (std::vector<int64_t>{9, 258, 40, 12, 12, 7}));
  EXPECT_EQ(r.messages.size(), 12u);
  EXPECT_TRUE(r.session.has_total_output_tokens);
  // The largest count of each reply, 258 + 40 + 12 + 7 = 317. Adding up the lines would give 338.
  EXPECT_EQ(r.session.total_output_tokens, 258 + 40 + 12 + 7);
  EXPECT_EQ(r.session.peak_context_tokens, 2 + 5480);
}

// The usage object must come through as written: the exponent, the two blanks before 3 and an
// integer too large for int64_t would not all survive being parsed and printed again.
TEST(ClaudeParse, NumbersInUsageKeptAsWritten) {
  TempDir dir;
  std::string line =
      R"({"type":"assistant","uuid":"a1","timestamp":"2024-05-01T10:00:00Z","message":{"id":"m1","content":[{"type":"text","text":"hi"}],)"
      R"("usage":{"input_tokens":1.0e1,"output_tokens":  3 ,"x":12345678901234567890}}})";
  ClaudeParseOutput out = MustParseClaude(dir.Write("s.jsonl", line + "\n"));
  ASSERT_EQ(out.results.size(), 1u);
  ASSERT_EQ(out.results[0].messages.size(), 1u);
  const ParsedMessage& m = out.results[0].messages[0];
  EXPECT_EQ(m.token_usage, R"({"input_tokens":1.0e1,"output_tokens":  3 ,"x":12345678901234567890})");
  // The derived numbers are still read by value, so 1.0e1 counts as 10.
  EXPECT_EQ(m.context_tokens, 10);
  EXPECT_EQ(m.output_tokens, 3);
}

// A summary arrives as a user line but is stored as a system boundary with the assistant role. The
// image block between the two texts adds nothing, not even an empty line.
TEST(ClaudeParse, CompactSummaryBecomesBoundary) {
  json summary = User("u2", "a1",
                      json::array({{{"type", "text"}, {"text", "part one"}},
                                   {{"type", "image"}},
                                   {{"type", "text"}, {"text", "part two"}}}),
                      3);
  summary["isCompactSummary"] = true;
  // On an ordinary user line this flag would drop the message; here the summary flag has to win.
  summary["isMeta"] = true;  // not read for a summary
  ParseResult r =
      ParseOneClaude({User("u1", "", "hi", 1), Assistant("a1", "u1", TextBlocks("ok"), 2), summary});
  ASSERT_EQ(r.messages.size(), 3u);
  const ParsedMessage& m = r.messages[2];
  EXPECT_EQ(m.role, "assistant");
  EXPECT_TRUE(m.is_system);
  EXPECT_TRUE(m.is_compact_boundary);
  EXPECT_EQ(m.source_type, "system");
  EXPECT_EQ(m.source_subtype, "compact_boundary");
  EXPECT_EQ(m.content, "part one\npart two");
  EXPECT_EQ(m.source_uuid, "u2");
  // Only "hi" counts; the summary is not something the user typed.
  EXPECT_EQ(r.session.user_message_count, 1);
}

// The flag and the name are checked separately: an empty name with the flag set means a rename to
// nothing, and without the flag it means no rename at all.
TEST(ClaudeParse, RenamesLastOneWins) {
  auto rename = [](const std::string& content) {
    return json{{"type", "system"}, {"content", content}, {"timestamp", claudetest::Ts(5)}};
  };
  // The command is accepted with or without its slash and the name is trimmed. Some cases hold no
  // conversation, only system lines, and must still give a session that carries the name.
  struct {
    const char* name;
    std::vector<json> lines;
    bool set;
    std::string want;
  } cases[] = {
      {"no rename", {User("u1", "", "hi")}, false, ""},
      {"two renames",
       {rename("<command-name>/rename</command-name><command-args> First </command-args>"),
        User("u1", "", "hi"),
        rename("<command-name>rename</command-name><command-args>Second</command-args>")},
       true,
       "Second"},
      {"rename without args", {rename("<command-name>/rename</command-name>")}, true, ""},
      {"later rename to nothing",
       {rename("<command-name>/rename</command-name><command-args>x</command-args>"),
        rename("<command-name>/rename</command-name><command-args>  </command-args>")},
       true,
       ""},
      {"another command",
       {rename("<command-name>/model</command-name><command-args>x</command-args>")},
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = ParseOneClaude(c.lines);
    EXPECT_EQ(r.session.parser_display_name_set, c.set);
    EXPECT_EQ(r.session.session_name, c.want);
  }
}

// Two complete lines are followed by different tails. Only an unfinished record without a line
// feed counts as truncated; with the line feed the line is over and merely malformed.
TEST(ClaudeParse, TruncatedLastLine) {
  std::string complete = Lines({User("u1", "", "hi", 1), Assistant("a1", "u1", TextBlocks("ok"), 2)});
  // Cut inside a string, so it cannot parse however the rest of the file looks.
  std::string partial = R"({"type":"user","uuid":"u2","message":{"content":"unfini)";
  struct {
    const char* name;
    std::string tail;
    bool truncated;
    int64_t malformed;
  } cases[] = {
      {"cut while written", partial, true, 1},
      {"cut line ends in a line feed", partial + "\n", false, 1},
      {"complete file", "", false, 0},
      {"trailing blanks only", "   ", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ClaudeParseOutput out = MustParseClaude(dir.Write("s1.jsonl", complete + c.tail));
    ASSERT_EQ(out.results.size(), 1u);
    const ParsedSession& s = out.results[0].session;
    EXPECT_EQ(s.is_truncated, c.truncated);
    // Blanks after the last line feed count as one malformed line but do not mark the file as
    // truncated.
    EXPECT_EQ(s.malformed_lines, c.malformed);
    EXPECT_EQ(s.termination_status, c.truncated ? "truncated" : "awaiting_user");
    // The tail adds no message in any case.
    EXPECT_EQ(out.results[0].messages.size(), 2u);
    // The record still being written is left for the next incremental parse.
    EXPECT_EQ(s.file.size, static_cast<int64_t>(c.truncated ? complete.size() : (complete + c.tail).size()));
  }
}

// The first message is the first prompt that is kept, trimmed and with its line feed turned into a
// space. The hidden /clear line neither supplies the text nor counts as a user message.
TEST(ClaudeParse, FirstMessageAndUserCount) {
  std::string long_text(320, 'x');
  ParseResult r = ParseOneClaude({
      User("u0", "", "<command-name>/clear</command-name>", 0),
      User("u1", "u0", "  line one\nline two  ", 1),
      Assistant("a1", "u1", TextBlocks("ok"), 2),
      User("u2", "a1", long_text, 3),
  });
  EXPECT_EQ(r.session.first_message, "line one line two");
  EXPECT_EQ(r.session.user_message_count, 2);

  // The limit of 300 counts characters, not bytes: "é" plus 299 "y" is 300 characters but 301
  // bytes. The "z" and the tail fall past it and are replaced by "...".
  r = ParseOneClaude({User("u1", "", "é" + std::string(299, 'y') + "z\ntail", 1)});
  EXPECT_EQ(r.session.first_message, "é" + std::string(299, 'y') + "...");
}

// A session is left out only if it has user text and that text is nothing but /usage. One other
// prompt, or no user text at all, keeps it.
TEST(ClaudeParse, UsageProbeSessionsExcluded) {
  struct {
    const char* name;
    std::vector<json> lines;
    bool excluded;
  } cases[] = {
      {"only /usage", {User("u1", "", " /usage \n"), Assistant("a1", "u1", TextBlocks("usage: 3%"))}, true},
      {"usage command envelope",
       {User("u1", "", "<command-name>/usage</command-name><command-args></command-args>")},
       true},
      {"another prompt too", {User("u1", "", "/usage"), User("u2", "u1", "hello")}, false},
      {"no user text", {Assistant("a1", "", TextBlocks("hi"))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ClaudeParseOutput out = MustParseClaude(dir.Write("s1.jsonl", Lines(c.lines)));
    // The excluded session is reported by id, so a caller can tell it from a file that gave
    // nothing.
    EXPECT_EQ(out.excluded_ids, c.excluded ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
    EXPECT_EQ(out.results.size(), c.excluded ? 0u : 1u);
    // The plain entry point returns a bare list without the excluded ids, but must leave out the
    // same sessions.
    auto plain = ParseClaudeSession(dir.path() + "/s1.jsonl", "p", "m");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->size(), out.results.size());
  }
}

// Session facts come from different lines of one file: the first cwd and version win, the branch
// comes from the second prompt because the first has none, and the times span all records, not
// just messages.
TEST(ClaudeParse, FileFacts) {
  TempDir dir;
  json first = User("u1", "", "hi", 1);
  first["cwd"] = "/work/app";
  first["version"] = "2.0.1";
  json second = User("u2", "u1", "more", 3);
  second["cwd"] = "/elsewhere";
  second["gitBranch"] = "main";
  // The timestamp is nested in the snapshot, so the start time depends on that fallback being
  // read.
  json snapshot = {{"type", "file-history-snapshot"}, {"snapshot", {{"timestamp", claudetest::Ts(0)}}}};
  // Its time is the latest, so it sets the end, while its version comes too late to replace 2.0.1.
  json late = {{"type", "progress"}, {"timestamp", claudetest::Ts(9)}, {"version", "9.9"}};
  std::string path = dir.Write(
      "proj/s1.jsonl",
      Lines({snapshot, first, Assistant("a1", "u1", TextBlocks("ok"), 2), second, late}) + "not json\n");
  ClaudeParseOutput out = MustParseClaude(path);
  ASSERT_EQ(out.results.size(), 1u);
  const ParsedSession& s = out.results[0].session;
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.cwd, "/work/app");
  EXPECT_EQ(s.git_branch, "main");
  EXPECT_EQ(s.source_version, "2.0.1");
  EXPECT_EQ(s.source_session_id, "s1");
  EXPECT_EQ(s.parent_session_id, "");
  EXPECT_EQ(s.malformed_lines, 1);
  EXPECT_EQ(s.started_at, ParseTimestamp(claudetest::Ts(0)));
  EXPECT_EQ(s.ended_at, ParseTimestamp(claudetest::Ts(9)));
  EXPECT_EQ(s.file.path, path);
  EXPECT_GT(s.file.mtime, 0);
  // The parser leaves the hash empty, although it fills in the path and the modification time.
  EXPECT_EQ(s.file.hash, "");
}

// The same line, naming session S, is parsed from four places, so any difference in the result
// comes from the file's path and name.
TEST(ClaudeParse, ParentSessionIDs) {
  TempDir dir;
  // One prompt is enough, since the parent is a fact about the file and its session id and not
  // about the conversation.
  json sub = User("u1", "", "task", 1);
  sub["sessionId"] = "S";
  // A sub-agent file below its session's directory.
  ClaudeParseOutput out = MustParseClaude(dir.Write("proj/S/subagents/agent-a1.jsonl", Lines({sub})));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].session.id, "agent-a1");
  // The session's id comes from the file name, while the id in its lines is kept separately as the
  // source id.
  EXPECT_EQ(out.results[0].session.source_session_id, "S");
  EXPECT_EQ(out.results[0].session.parent_session_id, "S");
  // A legacy agent file beside the session: the parent comes from sessionId.
  out = MustParseClaude(dir.Write("proj/agent-b2.jsonl", Lines({sub})));
  EXPECT_EQ(out.results[0].session.parent_session_id, "S");
  // A main file whose lines name another session continues it.
  out = MustParseClaude(dir.Write("proj/T.jsonl", Lines({sub})));
  EXPECT_EQ(out.results[0].session.parent_session_id, "S");
  // Lines naming the file's own session leave it without a parent.
  out = MustParseClaude(dir.Write("proj/S.jsonl", Lines({sub})));
  EXPECT_EQ(out.results[0].session.parent_session_id, "");
}

// A file with no prompts or replies still gives one session, so it can be listed with its times.
TEST(ClaudeParse, FileWithoutConversation) {
  TempDir dir;
  // A prompt queued while the assistant was busy is stored as an attachment, not as a user line.
  json queued = {{"type", "attachment"},
                 {"timestamp", claudetest::Ts(4)},
                 {"attachment", {{"type", "queued_command"}, {"prompt", "later please"}}}};
  json other = {{"type", "summary"}, {"timestamp", claudetest::Ts(2)}};
  ClaudeParseOutput out = MustParseClaude(dir.Write("s1.jsonl", Lines({other})));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].session.message_count, 0);
  EXPECT_EQ(out.results[0].session.first_message, "");
  EXPECT_EQ(out.results[0].session.started_at, ParseTimestamp(claudetest::Ts(2)));
  // With no messages there is nothing to judge an ending by, so the status stays empty rather than
  // "clean".
  EXPECT_EQ(out.results[0].session.termination_status, "");

  out = MustParseClaude(dir.Write("s2.jsonl", Lines({other, queued})));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(Contents(out.results[0]), std::vector<std::string>{"later please"});
  EXPECT_EQ(out.results[0].messages[0].source_subtype, "queued_command");
  EXPECT_EQ(out.results[0].session.first_message, "later please");
  // The queued command counts like a typed prompt and also supplies the first message.
  EXPECT_EQ(out.results[0].session.user_message_count, 1);

  out = MustParseClaude(dir.Write("empty.jsonl", ""));
  ASSERT_EQ(out.results.size(), 1u);
  // An empty file has no line that could have been cut off.
  EXPECT_FALSE(out.results[0].session.is_truncated);
}

TEST(ClaudeParse, Errors) {
  TempDir dir;
  auto r = claudeParseWithExclusions(dir.path() + "/missing.jsonl", "p", "m");
  ASSERT_FALSE(r.ok());
  // The whole text is compared, so a change in the wording of the operation, the path or the
  // system error breaks this test.
  EXPECT_EQ(r.status().message(), "stat " + dir.path() + "/missing.jsonl: no such file or directory");
  std::string locked = dir.Write("locked.jsonl", "{}\n");
  ::chmod(locked.c_str(), 0);
  // Root can open a file whatever its mode bits say, so the check would fail when the tests run as
  // root.
  if (::geteuid() != 0) {
    r = claudeParseWithExclusions(locked, "p", "m");
    ASSERT_FALSE(r.ok());
    // Only the start is compared: the operation and the path must be there, while the system's own
    // wording is left open.
    EXPECT_EQ(r.status().message().rfind("open " + locked + ": ", 0), 0u);
  }
}

// Blanks around the command are ignored and arguments are allowed, but the name must end there:
// "/effortless" only begins like "/effort".
TEST(ClaudeText, SkippedLocalCommands) {
  EXPECT_TRUE(isClaudeSkippedLocalCommand(" /clear "));
  EXPECT_TRUE(isClaudeSkippedLocalCommand("/effort max"));
  EXPECT_FALSE(isClaudeSkippedLocalCommand("/effortless"));
}

TEST(ClaudeText, TimestampsFallBackAndLog) {
  std::vector<std::string> logged;
  // The callback holds a reference to the local vector, so logging must be set back to stderr
  // before the test returns.
  base::SetLogOutputCallback([&](std::string_view line) { logged.emplace_back(line); });
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"timestamp":"yesterday","snapshot":{"timestamp":"2024-05-01T10:00:00Z"}})"));
  // The top-level value cannot be parsed, so the snapshot's time is used instead of giving up.
  EXPECT_EQ(extractTimestamp(doc.Root()), ParseTimestamp("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(doc.Parse(R"({"timestamp":"yesterday"})"));
  EXPECT_TRUE(extractTimestamp(doc.Root()).IsZero());
  ASSERT_TRUE(doc.Parse(R"({"type":"x"})"));
  EXPECT_TRUE(extractTimestamp(doc.Root()).IsZero());
  base::SetLogOutputStderr();
  // The message quotes the bad value, so the one logged line comes from a "yesterday" document; a
  // record with no timestamp at all logs nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("unparseable timestamp \"yesterday\": no matching layout"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
