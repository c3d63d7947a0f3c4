/*
 * Checks chunk merging and queued prompts mostly from the outside: each test builds a session as
 * JSON lines, writes it to a temporary file, runs the full parse and compares the resulting
 * messages and session totals. The block rules are the exception and call the merge functions
 * directly. The parent uuid given to each line shapes the conversation tree, and the second given
 * to it decides where queued prompts land, so both matter when a case is changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/claude/claude.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/claude/claude_test_util.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

using Strings = std::vector<std::string>;

// A failed parse is recorded as a test failure and gives an empty list, so callers assert the
// number of sessions before they index into it.
std::vector<ParseResult> Parse(const std::vector<json>& lines) {
  TempDir dir;
  auto r = ParseClaudeSession(dir.Write("S.jsonl", Lines(lines)), "p", "m");
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : std::vector<ParseResult>{};
}

// All chunks share the id "msg_1", so neighbouring ones form a run. The usage is overwritten so
// that a case can give its last chunk a token count of its own.
json Chunk(const std::string& uuid, const std::string& parent, json blocks, const std::string& stop = "",
           int output_tokens = 1) {
  json j = Assistant(uuid, parent, std::move(blocks), 2, "msg_1", stop);
  j["message"]["usage"] = {{"input_tokens", 5}, {"output_tokens", output_tokens}};
  return j;
}

json Text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

TEST(ClaudeChunks, RunsMergeIntoOneMessage) {
  json thinking = {{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig"}};
  struct {
    const char* name;
    std::vector<json> chunks;
    std::string want;
  } cases[] = {
      {"three blocks in order",
       {Chunk("c1", "u1", json::array({thinking})), Chunk("c2", "c1", json::array({Text("answer")})),
        Chunk("c3", "c2", json::array({ToolUse("t1", "Read", {{"file_path", "a.go"}})}), "tool_use", 9)},
       "[Thinking]\nplan\n[/Thinking]\nanswer\n[Read: a.go]"},
      {"growing snapshots keep the longest text",
       {Chunk("c1", "u1", json::array({Text("Hel")})), Chunk("c2", "c1", json::array({Text("Hello")})),
        Chunk("c3", "c2", json::array({Text("Hello, world")})),
        Chunk("c4", "c3", json::array({Text("Hello")}))},
       "Hello, world"},
      {"after end_turn only new blocks are added",
       {Chunk("c1", "u1", json::array({Text("done"), ToolUse("t1", "Read", {{"file_path", "a"}})}),
              "end_turn"),
        Chunk("c2", "c1",
              json::array({Text("done"), ToolUse("t1", "Read", {{"file_path", "b"}}), Text("more")}))},
       "done\n[Read: a]\nmore"},
      {"chunk without an array contributes nothing",
       {Chunk("c1", "u1", json::array({Text("a")})), Chunk("c2", "c1", "plain", "end_turn"),
        Chunk("c3", "c2", json::array({Text("b")}))},
       "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> lines = {User("u1", "", "go", 1)};
    lines.insert(lines.end(), c.chunks.begin(), c.chunks.end());
    std::string last_uuid = c.chunks.back()["uuid"].get<std::string>();
    // The next prompt hangs on the last chunk's uuid, the one the merged entry keeps; the earlier
    // chunks' uuids no longer head an entry of their own.
    lines.push_back(User("u2", last_uuid, "next", 5));
    std::vector<ParseResult> r = Parse(lines);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].messages.size(), 3u);
    const ParsedMessage& m = r[0].messages[1];
    EXPECT_EQ(m.content, c.want);
    // Everything but the content is the last chunk's.
    EXPECT_EQ(m.source_uuid, last_uuid);
    EXPECT_EQ(m.output_tokens, c.chunks.back()["message"]["usage"]["output_tokens"].get<int>());
    EXPECT_EQ(m.stop_reason, c.chunks.back()["message"].value("stop_reason", ""));
    // Tokens are counted once per reply, not summed over its chunks: the first case has 1, 1 and 9
    // and must total 9.
    EXPECT_EQ(r[0].session.total_output_tokens, m.output_tokens);
    // The merged entry continues the tree: the next prompt names it.
    EXPECT_EQ(r[0].messages[2].content, "next");
  }
}

// Both replies carry "msg_1", but the user line between them closes the run, so the second starts
// a new one.
TEST(ClaudeChunks, SameIdSeparatedByUserStaysTwoMessages) {
  std::vector<ParseResult> r = Parse({
      User("u1", "", "go", 1),
      Chunk("c1", "u1", TextBlocks("one")),
      User("u2", "c1", "wait", 3),
      Chunk("c2", "u2", TextBlocks("two")),
  });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Contents(r[0]), (Strings{"go", "one", "wait", "two"}));
}

TEST(ClaudeChunks, BlockRules) {
  // Fills a block the way claudeContentBlocks does, with text and id set only for the types that
  // use them.
  auto block = [](json j) {
    ClaudeBlock b;
    b.raw = j.dump();
    b.type = j.value("type", "");
    if (b.type == "text") b.text = j.value("text", "");
    if (b.type == "tool_use") b.id = j.value("id", "");
    return b;
  };
  ClaudeBlock hel = block(Text("Hel")), hello = block(Text("Hello")), other = block(Text("xyz"));
  // t1 and t1b share an id but differ in raw JSON, which shows that tool calls are matched by id
  // alone.
  ClaudeBlock t1 = block(ToolUse("t1", "Read")), t1b = block(ToolUse("t1", "Read", {{"x", 1}}));
  ClaudeBlock t2 = block(ToolUse("t2", "Read"));
  ClaudeBlock img = block({{"type", "image"}, {"source", "a"}});
  EXPECT_TRUE(claudeBlocksAlign(hel, hello));
  EXPECT_TRUE(claudeBlocksAlign(hello, hel));
  EXPECT_FALSE(claudeBlocksAlign(hel, other));
  EXPECT_TRUE(claudeBlocksAlign(t1, t1b));
  EXPECT_FALSE(claudeBlocksAlign(t1, t2));
  EXPECT_FALSE(claudeBlocksAlign(hel, t1));
  // Addresses are compared because the function must return one of its arguments, not an equal
  // copy.
  EXPECT_EQ(&pickClaudeLatestBlock(hello, hel), &hello);
  EXPECT_EQ(&pickClaudeLatestBlock(hel, hello), &hello);
  ClaudeBlock abc = block(Text("abc"));
  EXPECT_EQ(&pickClaudeLatestBlock(hel, abc), &abc);  // a tie favours the later block
  EXPECT_EQ(&pickClaudeLatestBlock(t1, t1b), &t1b);
  EXPECT_EQ(&pickClaudeLatestBlock(img, block({{"type", "image"}, {"source", "b"}})), &img);
  EXPECT_TRUE(claudeBlockExistsIn(t1b, {t1}));
  // The longer text counts as new here although the two blocks align, since this lookup compares
  // raw JSON.
  EXPECT_FALSE(claudeBlockExistsIn(hello, {hel}));
  EXPECT_TRUE(claudeBlockExistsIn(img, {hel, img}));

  std::vector<ClaudeBlock> gathered = {hel};
  // "Hel" is a prefix of "Hello", so the text is replaced in place and t1 lands in the free second
  // position.
  mergeClaudeSnapshot(&gathered, {hello, t1}, false);
  ASSERT_EQ(gathered.size(), 2u);
  EXPECT_EQ(gathered[0].text, "Hello");
  // Not aligned: appended when new, duplicates of earlier blocks skipped.
  mergeClaudeSnapshot(&gathered, {other, t1b, other}, false);
  // "xyz" does not align with "Hello", so the list is only appended to: t1b is known by its id and
  // the second "xyz" matches the one just added, giving 2 + 1 blocks.
  ASSERT_EQ(gathered.size(), 3u);
  EXPECT_EQ(gathered[2].text, "xyz");
}

// A negative second leaves the timestamp out, giving a prompt without a time.
json Queued(const std::string& prompt, int second) {
  json j = {{"type", "attachment"}, {"attachment", {{"type", "queued_command"}, {"prompt", prompt}}}};
  if (second >= 0) j["timestamp"] = claudetest::Ts(second);
  return j;
}

TEST(ClaudeQueued, MergedByTimeIntoMainSession) {
  std::vector<ParseResult> r = Parse({
      User("u1", "", "first", 10),
      Queued("  ", 11),  // blank prompts are ignored
      Assistant("a1", "u1", TextBlocks("reply one"), 12),
      Queued("also check tests", 13),
      Queued("no time", -1),
      Assistant("a2", "a1", TextBlocks("reply two"), 14),
      Queued("early", 1),
      Queued("late", 99),
  });
  ASSERT_EQ(r.size(), 1u);
  // Each list keeps its own order: a prompt without a time waits for the end,
  // and so does every prompt after it.
  EXPECT_EQ(Contents(r[0]),
            (Strings{"first", "reply one", "also check tests", "reply two", "no time", "early", "late"}));
  for (size_t i = 0; i < r[0].messages.size(); ++i)
    EXPECT_EQ(r[0].messages[i].ordinal, static_cast<int64_t>(i));
  const ParsedMessage& q = r[0].messages[2];
  EXPECT_EQ(q.role, "user");
  EXPECT_EQ(q.source_type, "user");
  EXPECT_EQ(q.source_subtype, "queued_command");
  // Three conversation messages plus four prompts; the blank one is not counted. The user messages
  // are "first" and those four prompts.
  EXPECT_EQ(r[0].session.message_count, 7);
  EXPECT_EQ(r[0].session.user_message_count, 5);
  EXPECT_EQ(r[0].session.first_message, "first");
  // "early" sits near the end of the list, yet its time still moves the session's start back from
  // second 10 to second 1.
  EXPECT_EQ(r[0].session.started_at, ParseTimestamp(claudetest::Ts(1)));
  EXPECT_EQ(r[0].session.ended_at, ParseTimestamp(claudetest::Ts(99)));
}

// Builds a main chain of four exchanges after a0, at seconds 10 to 17, then a second branch that
// also starts at a0.
TEST(ClaudeQueued, NeverEnterForks) {
  std::vector<json> lines = {User("u0", "", "root", 0), Assistant("a0", "u0", TextBlocks("r"), 1)};
  std::string prev = "a0";
  for (int i = 0; i < 4; ++i) {
    std::string u = "l" + std::to_string(i), a = "la" + std::to_string(i);
    lines.push_back(User(u, prev, "long " + std::to_string(i), 10 + 2 * i));
    lines.push_back(Assistant(a, u, TextBlocks("ok"), 11 + 2 * i));
    prev = a;
  }
  lines.push_back(User("f0", "a0", "fork prompt", 30));
  // Its time lies between the fork's prompt and reply, yet it must end up in the main session,
  // last because every message there is older.
  lines.push_back(Queued("during fork", 31));
  lines.push_back(Assistant("fa0", "f0", TextBlocks("fork reply"), 32));
  std::vector<ParseResult> r = Parse(lines);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].messages.back().content, "during fork");
  EXPECT_EQ(Contents(r[1]), (Strings{"fork prompt", "fork reply"}));
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
