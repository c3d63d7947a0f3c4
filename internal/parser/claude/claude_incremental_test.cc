#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/claude/claude_test_util.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

using IncrementalStrings = std::vector<std::string>;

enum class Want { kMessages, kNeedsFull, kDAG };

TEST(ClaudeIncremental, DecisionRules) {
  // Stored: a prompt and a reply (message m1) that asked for tool t1.
  std::vector<json> stored = {
      User("u1", "", "hi", 1),
      Assistant("a1", "u1", json::array({ToolUse("t1", "Task", {{"description", "d"}})}), 2, "m1",
                "tool_use")};
  auto progress = [](const std::string& tool_use_id, int second) {
    return json{{"type", "progress"},
                {"timestamp", claudetest::Ts(second)},
                {"parentToolUseID", tool_use_id},
                {"data", {{"type", "agent_progress"}, {"agentId", "x"}}}};
  };
  json hook = {{"type", "progress"}, {"timestamp", claudetest::Ts(9)}, {"data", {{"type", "hook_progress"}}}};
  json rename = {{"type", "system"},
                 {"content", "<command-name>/rename</command-name><command-args>n</command-args>"}};
  json queued = {{"type", "attachment"},
                 {"timestamp", claudetest::Ts(7)},
                 {"attachment", {{"type", "queued_command"}, {"prompt", "later"}}}};
  json agent_result = User("u2", "a1", json::array({ToolResult("tx", "done")}), 3);
  agent_result["toolUseResult"] = {{"agentId", "abc"}};

  struct {
    const char* name;
    std::vector<json> appended;
    std::string last_uuid;
    Want want;
    IncrementalStrings contents;
  } cases[] = {
      {"prompt and reply",
       {User("u2", "a1", "next", 3), Assistant("a2", "u2", TextBlocks("sure"), 4, "m2")},
       "a1",
       Want::kMessages,
       {"next", "sure"}},
      // Merged as the full parse merges a streamed reply.
      {"reply split over two lines",
       {User("u2", "a1", "next", 3), Assistant("a2", "u2", TextBlocks("a"), 4, "m2"),
        Assistant("a3", "a2", TextBlocks("b"), 5, "m2")},
       "a1",
       Want::kMessages,
       {"next", "a\nb"}},
      {"new reply after the stored one",
       {Assistant("a2", "a1", TextBlocks("more"), 3, "m9")},
       "a1",
       Want::kMessages,
       {"more"}},
      // The sync engine fills the stored call's result, as a full parse pairs it.
      {"result for a stored call",
       {User("u2", "a1", json::array({ToolResult("t1", "out")}), 3)},
       "a1",
       Want::kMessages,
       {""}},
      {"result for an appended call",
       {User("u2", "a1", "go", 3),
        Assistant("a2", "u2", json::array({ToolUse("t2", "Read", {{"file_path", "f"}})}), 4, "m2"),
        User("u3", "a2", json::array({ToolResult("t2", "text")}), 5)},
       "a1",
       Want::kMessages,
       {"go", "[Read: f]", ""}},
      {"sub-agent result", {agent_result}, "a1", Want::kNeedsFull, {}},
      {"rewound prompt", {User("u2", "u1", "again", 3)}, "a1", Want::kDAG, {}},
      {"uuids on a session stored without one", {User("u2", "a1", "next", 3)}, "", Want::kDAG, {}},
      {"rename only", {rename}, "a1", Want::kNeedsFull, {}},
      {"link for a stored call", {progress("t1", 3)}, "a1", Want::kNeedsFull, {}},
      {"other lines only", {hook}, "a1", Want::kMessages, {}},
      {"queued prompt only", {queued}, "a1", Want::kMessages, {"later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string base = Lines(stored);
    std::string appended = Lines(c.appended);
    std::string path = dir.Write("S.jsonl", base + appended);
    auto r = claudeParseSessionFrom(path, static_cast<int64_t>(base.size()), 2, c.last_uuid);
    switch (c.want) {
      case Want::kNeedsFull:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.status().Is(errIncrementalNeedsFullParse())) << r.status().message();
        EXPECT_TRUE(r.status().Is(ErrClaudeIncrementalNeedsFullParse()));
        EXPECT_EQ(r.status().message(), "incremental parse: appended Claude lines require full parse");
        continue;
      case Want::kDAG:
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.status().Is(errIncrementalDAGUUID())) << r.status().message();
        EXPECT_EQ(r.status().message(), "incremental parse: DAG uuid detected");
        continue;
      case Want::kMessages:
        break;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::vector<std::string> got;
    for (size_t i = 0; i < r->messages.size(); ++i) {
      got.push_back(r->messages[i].content);
      EXPECT_EQ(r->messages[i].ordinal, static_cast<int64_t>(2 + i));
    }
    EXPECT_EQ(got, c.contents);
    EXPECT_EQ(r->consumed, static_cast<int64_t>(appended.size()));
  }
}

// Claude Code 2.1 writes system, progress, attachment and snapshot records
// into the conversation chain, so a file's entries name parents that are no
// entries and the full parse reads it as one linear session in file order.
// An append to such a file continues it whatever the appended parents; a
// file that is a tree must be continued as a chain.
TEST(ClaudeIncremental, LinearFilesAndTheStoredEnd) {
  auto record = [](const std::string& type, const std::string& uuid, const std::string& parent, int second) {
    return json{
        {"type", type}, {"uuid", uuid}, {"parentUuid", parent}, {"timestamp", claudetest::Ts(second)}};
  };
  auto queued = [](int second) {
    return json{{"type", "attachment"},
                {"timestamp", claudetest::Ts(second)},
                {"attachment", {{"type", "queued_command"}, {"prompt", "queued"}}}};
  };
  // Stored in a linear file: the reply's parent is an attachment record.
  std::vector<json> linear = {User("u1", "", "hi", 1), record("attachment", "x1", "u1", 2),
                              Assistant("a1", "x1", TextBlocks("hello"), 3, "m1")};
  // Stored as a tree: each entry's parent is the entry before.
  std::vector<json> tree = {User("u1", "", "hi", 1), Assistant("a1", "u1", TextBlocks("hello"), 3, "m1")};
  // A tree with a rewound prompt (a branch): the stored session is u1, u2.
  std::vector<json> branched = {User("u1", "", "hi", 1), Assistant("a0", "u1", TextBlocks("hello"), 2, "m0"),
                                User("a1", "u1", "again", 3)};
  // A tool call whose result line (dropped by the index, ordinal 2) ends the
  // stored part: the stored last message is a1.
  std::vector<json> tool = {
      User("u1", "", "list", 1),
      Assistant("a1", "u1", json::array({ToolUse("t1", "Bash", {{"command", "ls"}})}), 2, "m1", "tool_use"),
      User("u2", "a1", json::array({ToolResult("t1", "a.txt")}), 3)};
  // A reply whose first chunk, a thinking block without its text (as Claude
  // Code writes it), ends the file: the index has no message for it yet.
  const json thinking = json::array({{{"type", "thinking"}, {"thinking", ""}, {"signature", "c2ln"}}});
  // The stored last message (ordinal 2) is a prompt; records follow it.
  std::vector<json> prompt_thinking = {User("u0", "", "hi", 1),
                                       Assistant("a0", "u0", TextBlocks("hello"), 2, "m0"),
                                       User("a1", "a0", "next", 3), record("attachment", "x1", "a1", 4),
                                       Assistant("a2", "x1", thinking, 5, "m2")};
  std::vector<json> tool_thinking = tool;
  tool_thinking.push_back(Assistant("a2", "u2", thinking, 4, "m2"));
  struct {
    const char* name;
    const std::vector<json>* stored;
    std::vector<json> appended;
    Want want;
    std::vector<std::pair<int64_t, std::string>> messages;  // ordinal, content
    int64_t start = 2;                                      // one more than the highest stored ordinal
  } cases[] = {
      // The reply's next chunk makes it a new message after the stored one.
      {"linear: a reply begun with a thinking chunk after a prompt goes on",
       &prompt_thinking,
       {Assistant("a3", "a2", TextBlocks("sure"), 6, "m2")},
       Want::kMessages,
       {{3, "sure"}},
       3},
      {"a reply begun with a thinking chunk after a dropped result",
       &tool_thinking,
       {Assistant("a3", "a2", TextBlocks("one file"), 5, "m2"), User("u3", "a3", "thanks", 6)},
       Want::kMessages,
       {{3, "one file"}, {4, "thanks"}}},
      {"linear: through a system record",
       &linear,
       {record("system", "s1", "a1", 4), User("u2", "s1", "next", 5)},
       Want::kMessages,
       {{2, "next"}}},
      {"linear: through a progress record",
       &linear,
       {User("u2", "a1", "next", 4), record("progress", "p1", "u2", 5),
        Assistant("a2", "p1", TextBlocks("sure"), 6, "m2")},
       Want::kMessages,
       {{2, "next"}, {3, "sure"}}},
      {"linear: a rewound prompt stays in file order",
       &linear,
       {User("u2", "u1", "again", 4)},
       Want::kMessages,
       {{2, "again"}}},
      // The reply's chunks straddle the offset: merged whole, it replaces the
      // stored last message.
      {"linear: a reply continued across a record",
       &linear,
       {record("progress", "p1", "a1", 4), Assistant("a2", "p1", TextBlocks("more"), 5, "m1")},
       Want::kMessages,
       {{1, "hello\nmore"}}},
      {"tree: a reply continued from the stored one",
       &tree,
       {Assistant("a2", "a1", TextBlocks("more"), 4, "m1")},
       Want::kMessages,
       {{1, "hello\nmore"}}},
      {"tree: a chain goes on", &tree, {User("u2", "a1", "next", 4)}, Want::kMessages, {{2, "next"}}},
      // One chain in file order: the linear parse gives the same session.
      {"tree: a record in the chain makes it linear",
       &tree,
       {record("system", "s1", "a1", 4), User("u2", "s1", "next", 5)},
       Want::kMessages,
       {{2, "next"}}},
      // With a branch, the linear parse would take the abandoned reply in.
      {"branched tree: a record in the chain would make it linear",
       &branched,
       {record("system", "s1", "a1", 4), User("u2", "s1", "next", 5)},
       Want::kDAG,
       {},
       2},
      {"branched tree: the chain goes on",
       &branched,
       {User("u2", "a1", "next", 4)},
       Want::kMessages,
       {{2, "next"}},
       2},
      {"tree: an entry without a uuid",
       &tree,
       {json{{"type", "user"}, {"message", {{"content", "x"}}}}},
       Want::kMessages,
       {{2, "x"}}},
      {"branched tree: an entry without a uuid",
       &branched,
       {json{{"type", "user"}, {"message", {{"content", "x"}}}}},
       Want::kDAG,
       {},
       2},
      {"dropped result before the offset keeps its ordinal",
       &tool,
       {Assistant("a2", "u2", TextBlocks("one file"), 4, "m2")},
       Want::kMessages,
       {{3, "one file"}}},
      {"queued prompt stamped before the stored end", &linear, {queued(2)}, Want::kNeedsFull, {}},
      {"queued prompt after the stored end", &linear, {queued(9)}, Want::kMessages, {{2, "queued"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string base = Lines(*c.stored);
    std::string path = dir.Write("S.jsonl", base + Lines(c.appended));
    auto r = claudeParseSessionFrom(path, static_cast<int64_t>(base.size()), c.start, "a1");
    if (c.want == Want::kNeedsFull) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.status().Is(errIncrementalNeedsFullParse())) << r.status().message();
      continue;
    }
    if (c.want == Want::kDAG) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.status().Is(errIncrementalDAGUUID())) << r.status().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::vector<std::pair<int64_t, std::string>> got;
    for (const ParsedMessage& m : r->messages) got.emplace_back(m.ordinal, m.content);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(r->replaces_last, c.messages.front().first == 1);
    // The same messages end a full parse of the grown file.
    auto full = claudeParseWithExclusions(path, "p", "m");
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->results.size(), 1u);
    std::vector<std::pair<int64_t, std::string>> tail;
    for (const ParsedMessage& m : full->results[0].messages) {
      if (m.ordinal >= c.messages.front().first) tail.emplace_back(m.ordinal, m.content);
    }
    EXPECT_EQ(tail, c.messages);
  }
}

TEST(ClaudeIncremental, TimesLinksAndPartialLines) {
  TempDir dir;
  std::string base = Lines({User("u1", "", "hi", 1)});
  json call = Assistant("a1", "u1", json::array({ToolUse("t1", "Task", {{"description", "d"}})}), 2, "m1",
                        "tool_use");
  json link = {{"type", "progress"},
               {"timestamp", claudetest::Ts(8)},
               {"parentToolUseID", "t1"},
               {"data", {{"type", "agent_progress"}, {"agentId", "z"}}}};
  std::string complete = Lines({call, link});
  std::string partial = R"({"type":"user","uuid":"u2","parentUuid":"a1","mess)";
  std::string path = dir.Write("S.jsonl", base + complete + partial);
  auto r = claudeParseSessionFrom(path, static_cast<int64_t>(base.size()), 1, "u1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].tool_calls[0].subagent_session_id, "agent-z");
  EXPECT_EQ(r->ended_at, ParseTimestamp(claudetest::Ts(8)));
  // The record being written is read again next time.
  EXPECT_EQ(r->consumed, static_cast<int64_t>(complete.size()));

  // Nothing new: no messages, nothing consumed.
  r = claudeParseSessionFrom(path, static_cast<int64_t>(base.size() + complete.size()), 2, "a1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->messages.empty());
  EXPECT_EQ(r->consumed, 0);

  auto missing = ParseClaudeSessionFromWithLastEntryUUID(dir.path() + "/none.jsonl", 10, 1, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind(
                "reading claude " + dir.path() + "/none.jsonl from offset 10: open ", 0),
            0u)
      << missing.status().message();
}

TEST(ClaudeProjectHints, FirstUserLinesElseFirstReplies) {
  TempDir dir;
  json with_cwd = User("u1", "", "a");
  with_cwd["cwd"] = "/w/app";
  json with_branch = User("u2", "u1", "b");
  with_branch["gitBranch"] = "feature";
  with_branch["cwd"] = "/w/other";
  json assistant_cwd = Assistant("a1", "u1", TextBlocks("x"));
  assistant_cwd["cwd"] = "/not/this";
  assistant_cwd["gitBranch"] = "nor-this";
  struct {
    const char* name;
    std::string content;
    std::string cwd, branch;
  } cases[] = {
      {"branch found later", "garbage\n" + Lines({assistant_cwd, with_cwd, with_branch}), "/w/app",
       "feature"},
      {"no branch anywhere", Lines({with_cwd, assistant_cwd}), "/w/app", ""},
      // An older release's sub-agent file can hold one reply and no prompt.
      {"no user lines", Lines({assistant_cwd}), "/not/this", "nor-this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeProjectHints h = ExtractClaudeProjectHints(dir.Write("S.jsonl", c.content));
    EXPECT_EQ(h.cwd, c.cwd);
    EXPECT_EQ(h.git_branch, c.branch);
  }
  ClaudeProjectHints none = ExtractClaudeProjectHints(dir.path() + "/missing.jsonl");
  EXPECT_EQ(none.cwd, "");
  EXPECT_EQ(none.git_branch, "");
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
