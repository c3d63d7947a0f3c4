/*
 * Checks how saved tool output is read back into a session, how tool calls are linked to sub-agent
 * sessions, and how token fields and project names are derived. Some tests write session files
 * into a temporary directory and run the whole parser over them; others call the path and rewrite
 * helpers directly. The refusal cases matter as much as the matches: a file outside the session's
 * directories must leave the note as it was. The project test reads a fixture tree from the source
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/parser/claude/claude.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/claude/claude_test_util.h"
#include "internal/testutil/paths.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

// Has both the marker tag and the path phrase, so a result built from it passes the marker scan
// and names its own file without needing the fallback field.
std::string Note(const std::string& path) {
  return "<persisted-output>\nOutput too large (2MB). Full output saved to: " + path +
         "\n\nPreview (first 2KB):\nhead...\n</persisted-output>";
}

// The raw content of the first tool result of the session file's messages.
std::string FirstResultRaw(const std::string& session_file) {
  // Goes through the full session parser, so the tests also cover that the rewrite is applied
  // during parsing.
  auto r = ParseClaudeSession(session_file, "p", "m");
  EXPECT_TRUE(r.ok()) << r.status().message();
  // The EXPECT above does not stop the function, so the failed result must not be dereferenced.
  if (!r.ok()) return "";
  for (const ParsedMessage& m : (*r)[0].messages) {
    if (!m.tool_results.empty()) return m.tool_results[0].content_raw;
  }
  return "";
}

// The cases share one session, proj/S.jsonl, whose own directory is proj/S/tool-results. Files
// that exist but lie elsewhere show that a refusal comes from the location and not from a missing
// file.
TEST(ClaudePersistedOutput, ReadBackOnlyFromTheSessionsOwnDirectories) {
  TempDir dir;
  std::string proj = dir.path() + "/proj";
  // The quotes and the line feed in this content check that saved text is escaped when it is
  // spliced into JSON.
  std::string own = dir.Write("proj/S/tool-results/out.txt", "FULL \"OUTPUT\"\n");
  std::string other = dir.Write("proj/T/tool-results/out.txt", "someone else's");
  std::string secret = dir.Write("secret.txt", "do not read");
  // The first link is itself the named file; the second is a directory link in the middle of the
  // path. Both lie inside the session's directory and lead out of it, so only resolving them shows
  // the difference.
  std::filesystem::create_symlink(secret, proj + "/S/tool-results/link.txt");
  std::filesystem::create_symlink(dir.path(), proj + "/S/tool-results/up");
  std::filesystem::create_directories(proj + "/S/tool-results/adir");
  // ASSERT, because without the FIFO its case would pass as just another missing file. Opening a
  // FIFO for reading normally blocks until a writer appears, so a parser that tried would hang
  // here.
  ASSERT_EQ(::mkfifo((proj + "/S/tool-results/fifo").c_str(), 0600), 0);
  // The expected value is raw JSON: the outer quotes belong to it, and the inner quotes and line
  // feed are escaped.
  std::string want = "\"FULL \\\"OUTPUT\\\"\\n\"";

  // In the plain dot-dot case the three steps up go from tool-results to S, to proj and to the
  // temporary root, so the path names the real secret.txt and must be refused for where it lies.
  struct {
    const char* name;
    std::string content;          // the tool result's content text
    std::string persisted_field;  // toolUseResult.persistedOutputPath, "" for none
    bool replaced;
  } cases[] = {
      {"own directory", Note(own), "", true},
      {"another session's directory", Note(other), "", false},
      {"link leading outside", Note(proj + "/S/tool-results/link.txt"), "", false},
      {"dot-dot through a link", Note(proj + "/S/tool-results/up/secret.txt"), "", false},
      {"plain dot-dot", Note(proj + "/S/tool-results/../../../secret.txt"), "", false},
      {"relative path", Note("S/tool-results/out.txt"), "", false},
      {"a directory", Note(proj + "/S/tool-results/adir"), "", false},
      {"a fifo", Note(proj + "/S/tool-results/fifo"), "", false},
      {"missing file", Note(proj + "/S/tool-results/none.txt"), "", false},
      {"field fallback", "<persisted-output>saved elsewhere</persisted-output>", own, true},
      {"field fallback outside", "<persisted-output>saved</persisted-output>", secret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json line = User("u1", "", json::array({ToolResult("t1", c.content)}));
    if (!c.persisted_field.empty()) line["toolUseResult"] = {{"persistedOutputPath", c.persisted_field}};
    // Each case overwrites the same file, which keeps the session name S and with it the allowed
    // directory.
    std::string file = dir.Write("proj/S.jsonl", Lines({line}));
    // A refused case must give back the note itself, encoded as JSON, rather than an empty value
    // or an error.
    EXPECT_EQ(FirstResultRaw(file), c.replaced ? want : json(c.content).dump());
  }

  // A sub-agent's result may point into its parent session's directory.
  std::string sub = dir.Write("proj/S/subagents/agent-x.jsonl",
                              Lines({User("u1", "", json::array({ToolResult("t1", Note(own))}))}));
  // The sub-agent's own directory, proj/S/subagents/agent-x/tool-results, does not exist and is
  // skipped; the parent's directory then matches.
  EXPECT_EQ(FirstResultRaw(sub), want);
}

// Calls the line rewrite directly, so whole lines can be compared byte by byte.
TEST(ClaudePersistedOutput, LineRewriteRules) {
  TempDir dir;
  std::string session = dir.path() + "/S.jsonl";
  std::string saved = dir.Write("S/tool-results/a.txt", "saved text");
  // Without either marker the line is never touched, even with the phrase.
  std::string plain =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"Full output saved to: )" +
      saved + R"("}]}})";
  // The saved file exists and lies in the right directory, so the missing marker alone keeps the
  // line unchanged.
  EXPECT_EQ(resolveClaudePersistedToolResults(session, plain), plain);
  // A rewrite splices the new content in and keeps every other byte.
  std::string line =
      R"({"n": 1.50, "type":"user","message":{"content":[{"type":"text","text":"persisted-output"},)"
      R"({"type":"tool_result","tool_use_id":"t","content":"Full output saved to:   )" +
      saved + R"(   "}], "x": 1e2}})";
  std::string want =
      R"({"n": 1.50, "type":"user","message":{"content":[{"type":"text","text":"persisted-output"},)"
      R"({"type":"tool_result","tool_use_id":"t","content":"saved text"}], "x": 1e2}})";
  // The marker stands in a text block, not in the tool result: the scan covers the whole line.
  // 1.50 and 1e2 would change if the line were parsed and written out again, and the blanks around
  // the path must be trimmed before the file is opened.
  EXPECT_EQ(resolveClaudePersistedToolResults(session, line), want);
  // Two results: a note without a path is not given the shared fallback.
  std::string two =
      R"({"type":"user","toolUseResult":{"persistedOutputPath":")" + saved +
      R"("},"message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"short"},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"<persisted-output>x</persisted-output>"}]}})";
  std::string two_want =
      R"({"type":"user","toolUseResult":{"persistedOutputPath":")" + saved +
      R"("},"message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"short"},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"saved text"}]}})";
  // With two results the tag decides: "b" carries it and gets the saved text, while "short" does
  // not and stays, although both lack a path of their own.
  EXPECT_EQ(resolveClaudePersistedToolResults(session, two), two_want);

  // The path stands on the line after the phrase, between blanks and before a carriage return;
  // none of these may end up in it.
  EXPECT_EQ(persistedOutputPathFromContent("x\nFull output saved to:\n  /a/b.txt  \r\nmore"), "/a/b.txt");
  EXPECT_EQ(persistedOutputPathFromContent("nothing here"), "");
  EXPECT_EQ(claudeToolResultDirs("/p/proj/S.jsonl"), (std::vector<std::string>{"/p/proj/S/tool-results"}));
  // The order counts here too: the file's own directory first, then the parent session's.
  EXPECT_EQ(claudeToolResultDirs("/p/proj/S/subagents/agent-1.jsonl"),
            (std::vector<std::string>{"/p/proj/S/subagents/agent-1/tool-results", "/p/proj/S/tool-results"}));
  EXPECT_FALSE(pathWithinDir("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithinDir("/a/b/c", "/a/b"));
  // "/a/b" is a textual prefix of "/a/bc" but not its directory.
  EXPECT_FALSE(pathWithinDir("/a/bc", "/a/b"));
  EXPECT_FALSE(pathWithinDir("/a", "/a/b"));
}

// Feeds queue, progress and tool result records through the parser and reads the link from each
// tool call. The call ids t1 to t9 each stand for one rule, such as which source wins or which
// call takes no link.
TEST(ClaudeSubagents, LinksFromAllThreeSources) {
  TempDir dir;
  // The content is passed as a string, so one helper serves both the JSON form (t1) and the tag
  // form (t2).
  auto queue = [](const std::string& content) {
    return json{{"type", "queue-operation"}, {"operation", "enqueue"}, {"content", content}};
  };
  auto progress = [](const std::string& parent, const std::string& agent) {
    return json{{"type", "progress"},
                {"parentToolUseID", parent},
                {"data", {{"type", "agent_progress"}, {"agentId", agent}}}};
  };
  // The agent id sits on the line beside the message, so a line with two results still has just
  // one.
  auto agent_result = [](const std::string& uuid, const std::string& parent, json results,
                         const std::string& agent) {
    json j = User(uuid, parent, std::move(results));
    j["toolUseResult"] = {{"agentId", agent}};
    return j;
  };
  // t6 and t7 are there for the tool's name: both get a progress record, but only the call whose
  // name contains "subagent" is expected to show the link, not the Bash call.
  json calls = json::array({
      ToolUse("t1", "Task", {{"description", "one"}}),
      ToolUse("t2", "Task", {{"description", "two"}}),
      ToolUse("t3", "Agent", {{"prompt", "three"}}),
      ToolUse("t4", "Task", {{"description", "four"}}),
      ToolUse("t5", "Task", {{"description", "five"}}),
      ToolUse("t6", "Bash", {{"command", "ls"}}),
      ToolUse("t7", "my_subagent_tool", json::object()),
      ToolUse("t8", "Task", {{"description", "eight"}}),
      ToolUse("t9", "Task", {{"description", "nine"}}),
  });
  // t4 and t5 differ in whether the agent id already has its prefix. t8 has a progress link before
  // its result names another agent. t9 appears only in a line with two results and in a dequeue
  // record, and neither may link it. That two-result line also names t1, which must keep
  // "agent-q1".
  std::vector<json> lines = {
      User("u0", "", "start"),
      Assistant("a0", "u0", calls, 1, "m0", "tool_use"),
      queue(R"({"tool_use_id":"t1","task_id":"q1"})"),
      queue("<task-notification><task-id>q2</task-id><tool-use-id>t2</tool-use-id></task-notification>"),
      progress("t3", "p3"),
      agent_result("u1", "a0", json::array({ToolResult("t4", "done")}), "agent-r4"),
      agent_result("u2", "u1", json::array({ToolResult("t5", "done")}), "r5"),
      progress("t6", "p6"),
      progress("t7", "p7"),
      progress("t8", "p8"),
      agent_result("u3", "u2", json::array({ToolResult("t8", "done")}), "r8"),  // an earlier link stays
      agent_result("u4", "u3", json::array({ToolResult("t9", "a"), ToolResult("t1", "b")}), "r9"),
      {{"type", "queue-operation"},
       {"operation", "dequeue"},
       {"content", R"({"tool_use_id":"t9","task_id":"x"})"}},
  };
  auto r = ParseClaudeSession(dir.Write("proj/S.jsonl", Lines(lines)), "p", "m");
  ASSERT_TRUE(r.ok());
  std::map<std::string, std::string> got;
  // Message 0 is the opening prompt and message 1 the reply that holds the nine calls.
  for (const ParsedToolCall& c : (*r)[0].messages[1].tool_calls) got[c.tool_use_id] = c.subagent_session_id;
  std::map<std::string, std::string> want = {
      {"t1", "agent-q1"}, {"t2", "agent-q2"}, {"t3", "agent-p3"}, {"t4", "agent-r4"}, {"t5", "agent-r5"},
      {"t6", ""},         {"t7", "agent-p7"}, {"t8", "agent-p8"}, {"t9", ""},
  };
  EXPECT_EQ(got, want);
}

// Extracts from a single parsed line, without a file. The presence flags are checked apart from
// the numbers, because 0 with a false flag means the count was not given.
TEST(ClaudeTokenFields, FromUsageRecords) {
  struct {
    const char* name;
    json message_extra;
    // The usage value's raw JSON text: "null" when it is null, empty when the key is absent.
    std::string usage_raw;
    bool has_context, has_output;
    int64_t context, output;
    std::string model;
  } cases[] = {
      {"only output",
       {{"usage", {{"output_tokens", 12}}}},
       R"({"output_tokens":12})",
       false,
       true,
       0,
       12,
       "m"},
      {"cache reads count",
       {{"usage", {{"cache_read_input_tokens", 30}, {"input_tokens", "4"}}}},
       R"({"cache_read_input_tokens":30,"input_tokens":"4"})",
       true,
       false,
       34,
       0,
       "m"},
      {"null usage", {{"usage", nullptr}}, "null", false, false, 0, 0, "m"},
      {"no usage", json::object(), "", false, false, 0, 0, "m"},
      {"model not a string", {{"model", 42}}, "", false, false, 0, 0, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json line = {{"type", "assistant"}, {"requestId", "req"}, {"message", {{"id", "msg"}, {"model", "m"}}}};
    // Merges the case's keys over the defaults, so {"model", 42} replaces "m" while the message id
    // stays.
    line["message"].update(c.message_extra);
    JsonDoc doc;
    ASSERT_TRUE(doc.Parse(line.dump()));
    ParsedMessage m;
    ExtractClaudeTokenFields(&m, doc.Root());
    EXPECT_EQ(m.token_usage, c.usage_raw);
    EXPECT_EQ(m.has_context_tokens, c.has_context);
    EXPECT_EQ(m.has_output_tokens, c.has_output);
    // In the cache case the context is 30 cache reads plus an input count given as the string "4",
    // which makes 34.
    EXPECT_EQ(m.context_tokens, c.context);
    EXPECT_EQ(m.output_tokens, c.output);
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.claude_message_id, "msg");
    EXPECT_EQ(m.claude_request_id, "req");
  }
}

TEST(ClaudeSubagents, CompanionParentFromPath) {
  EXPECT_EQ(claudeCompanionParentSessionID("/p/proj/S/subagents/agent-a.jsonl", "agent-a"), "S");
  // A doubled slash and a "." element are cleaned away before the split, so the element before
  // "subagents" is still "S".
  EXPECT_EQ(claudeCompanionParentSessionID("/p/proj//S/./subagents/agent-a.jsonl", "agent-a"), "S");
  // The directory fits, but the id lacks the "agent-" prefix.
  EXPECT_EQ(claudeCompanionParentSessionID("/p/proj/S/subagents/x.jsonl", "x"), "");
  EXPECT_EQ(claudeCompanionParentSessionID("/p/proj/agent-a.jsonl", "agent-a"), "");
  // "subagents" is the first element, so nothing before it could name a parent.
  EXPECT_EQ(claudeCompanionParentSessionID("subagents/agent-a.jsonl", "agent-a"), "");
  EXPECT_EQ(splitCleanPath("/a//b/../c/"), (std::vector<std::string>{"a", "c"}));
}

// The sub-agent files of the fixture tree, in the shapes Claude Code wrote
// them: beside their parents with one reply and no prompt, or a warm-up
// prompt and reply (2.0.x); a compaction run in <session>/subagents/ that
// started after the user moved into a subfolder (2.1.39).
TEST(ClaudeSubagents, FiledUnderTheirParentsProject) {
  const std::string root =
      tarnwick::testutil::SourceDir() + "/internal/parser/testdata/claude/subagent-projects";
  const std::string helper = "-Users-sam-workspace-review-helper";
  const std::string atlas = "-home-sam-sites-atlas-web";
  // The check after the loop picks the compaction run as cases[5], so a new row belongs at the
  // end.
  struct {
    std::string file;  // below the fixture root
    std::string dir;   // the project directory's name
    std::string parent;
    std::string project;
  } cases[] = {
      // The parent's first prompt ran in /Users/sam/workspace/review-helper;
      // the directory's name alone would say "helper".
      {helper + "/4227a68e-2b1f-4923-b824-6e04a67f77c1.jsonl", helper, "", "review_helper"},
      {helper + "/agent-5e37fdd5.jsonl", helper, "4227a68e-2b1f-4923-b824-6e04a67f77c1", "review_helper"},
      {helper + "/agent-7010dafc.jsonl", helper, "4227a68e-2b1f-4923-b824-6e04a67f77c1", "review_helper"},
      // Its parent's file is empty: its own reply names the directory.
      {helper + "/agent-1674bc8c.jsonl", helper, "5b97e2d4-d624-4af2-9fb8-7fc02540282a", "review_helper"},
      // The parent started in /home/sam/sites/atlas-web, the compaction in
      // its assets/ folder; the directory's name alone would say "web".
      {atlas + "/7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f.jsonl", atlas, "", "atlas_web"},
      {atlas + "/7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f/subagents/agent-acompact-3f9a2b71c4d8e605.jsonl", atlas,
       "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "atlas_web"},
  };
  ClaudeProjectCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = root + "/" + c.file;
    // The project argument is left empty, because the name is worked out afterwards by
    // ClaudeSessionProject from the path, the directory and the ids.
    auto parsed = ParseClaudeSession(path, "", "m");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_EQ(parsed->size(), 1u);
    const ParsedSession& s = parsed->front().session;
    EXPECT_EQ(s.parent_session_id, c.parent);
    EXPECT_EQ(ClaudeSessionProject(path, c.dir, s.id, s.parent_session_id, nullptr), c.project);
    // Repeats the lookup with a cache shared by all cases; the answer must be the same as without
    // one, also when an earlier case has filled it.
    EXPECT_EQ(ClaudeSessionProject(path, c.dir, s.id, s.parent_session_id, &cache), c.project);
  }
  // What the compaction's own records name.
  EXPECT_EQ(ClaudeRecordsProject(root + "/" + cases[5].file), "assets");
}

// A parent id gives the same file from both layouts: a sub-agent in S/subagents/ and one beside
// its parent both lead to /p/proj/S.jsonl. An id with path steps, one with the file suffix and an
// empty one give no path.
TEST(ClaudeSubagents, ParentSessionFile) {
  struct {
    std::string path, parent, want;
  } cases[] = {
      {"/p/proj/S/subagents/agent-a.jsonl", "S", "/p/proj/S.jsonl"},
      {"/p/proj/agent-a.jsonl", "S", "/p/proj/S.jsonl"},
      // Records cannot name a file outside the project directory.
      {"/p/proj/agent-a.jsonl", "../../etc/passwd", ""},
      {"/p/proj/agent-a.jsonl", "S.jsonl", ""},
      {"/p/proj/agent-a.jsonl", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.parent);
    EXPECT_EQ(ClaudeParentSessionFile(c.path, c.parent), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
