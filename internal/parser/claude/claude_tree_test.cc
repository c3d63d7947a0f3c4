#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/claude/claude.h"
#include "internal/parser/claude/claude_test_util.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

using TreeStrings = std::vector<std::string>;

std::vector<ParseResult> ParseTree(const std::vector<json>& lines) {
  TempDir dir;
  auto r = ParseClaudeSession(dir.Write("S.jsonl", Lines(lines)), "p", "m");
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : std::vector<ParseResult>{};
}

// A chain of `turns` prompt/reply pairs below `parent`, uuids prefix+"u<i>" /
// prefix+"a<i>", texts prefix+"q<i>" / prefix+"r<i>".
std::vector<json> Turns(const std::string& prefix, const std::string& parent, int turns, int start_second) {
  std::vector<json> out;
  std::string prev = parent;
  for (int i = 0; i < turns; ++i) {
    std::string u = prefix + "u" + std::to_string(i), a = prefix + "a" + std::to_string(i);
    out.push_back(User(u, prev, prefix + "q" + std::to_string(i), start_second + 2 * i));
    out.push_back(Assistant(a, u, TextBlocks(prefix + "r" + std::to_string(i)), start_second + 2 * i + 1));
    prev = a;
  }
  return out;
}

std::vector<json> Concat(std::vector<std::vector<json>> parts) {
  std::vector<json> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClaudeTree, StraightChainIsOneSession) {
  std::vector<ParseResult> r = ParseTree(Turns("", "", 3, 0));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Contents(r[0]), (TreeStrings{"q0", "r0", "q1", "r1", "q2", "r2"}));
  EXPECT_EQ(r[0].session.id, "S");
  EXPECT_EQ(r[0].session.relationship_type, "");
}

TEST(ClaudeTree, ShortAbandonedBranchIsDropped) {
  // The user edited the prompt after root a0: the old branch had 3 real turns.
  std::vector<json> lines =
      Concat({Turns("", "", 1, 0), Turns("old", "a0", 3, 10), Turns("new", "a0", 1, 30)});
  std::vector<ParseResult> r = ParseTree(lines);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Contents(r[0]), (TreeStrings{"q0", "r0", "newq0", "newr0"}));
  // The main session still spans every time in the file.
  EXPECT_EQ(r[0].session.started_at, ParseTimestamp(claudetest::Ts(0)));
  EXPECT_EQ(r[0].session.ended_at, ParseTimestamp(claudetest::Ts(31)));
}

TEST(ClaudeTree, LongFirstBranchKeepsMainAndForksTheRest) {
  std::vector<json> lines =
      Concat({Turns("", "", 1, 0), Turns("long", "a0", 4, 10), Turns("alt", "a0", 2, 30)});
  std::vector<ParseResult> r = ParseTree(lines);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Contents(r[0]), (TreeStrings{"q0", "r0", "longq0", "longr0", "longq1", "longr1", "longq2",
                                         "longr2", "longq3", "longr3"}));
  EXPECT_EQ(r[0].session.id, "S");
  EXPECT_EQ(r[1].session.id, "S-altu0");
  EXPECT_EQ(r[1].session.relationship_type, "fork");
  EXPECT_EQ(r[1].session.parent_session_id, "S");
  EXPECT_EQ(Contents(r[1]), (TreeStrings{"altq0", "altr0", "altq1", "altr1"}));
  EXPECT_EQ(r[1].messages[0].ordinal, 0);
  // A fork spans its own entries only; the main session the whole file.
  EXPECT_EQ(r[1].session.started_at, ParseTimestamp(claudetest::Ts(30)));
  EXPECT_EQ(r[1].session.ended_at, ParseTimestamp(claudetest::Ts(33)));
  EXPECT_EQ(r[0].session.ended_at, ParseTimestamp(claudetest::Ts(33)));
  EXPECT_EQ(r[1].session.first_message, "altq0");
  EXPECT_EQ(r[1].session.user_message_count, 2);
}

TEST(ClaudeTree, NestedForksComeBeforeTheirParent) {
  // Main: root, then "long" (4 turns) and fork "f" at a0; inside f, at fa0,
  // "flong" (4 turns) stays on f and "g" forks from f; and a later fork "h"
  // at a0.
  std::vector<json> lines = Concat({
      Turns("", "", 1, 0),
      Turns("long", "a0", 4, 10),
      Turns("f", "a0", 1, 20),
      Turns("flong", "fa0", 4, 22),
      Turns("g", "fa0", 1, 40),
      Turns("h", "a0", 1, 50),
  });
  std::vector<ParseResult> r = ParseTree(lines);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].session.id, "S");
  EXPECT_EQ(r[1].session.id, "S-gu0");
  EXPECT_EQ(r[1].session.parent_session_id, "S-fu0");
  EXPECT_EQ(r[2].session.id, "S-fu0");
  EXPECT_EQ(r[2].session.parent_session_id, "S");
  EXPECT_EQ(r[2].messages.size(), 10u);
  EXPECT_EQ(r[3].session.id, "S-hu0");
  EXPECT_EQ(r[3].session.parent_session_id, "S");
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i].session.relationship_type, "fork");
}

TEST(ClaudeTree, ThresholdCountsOnlyRealUserTurns) {
  // The first child's subtree has 3 real turns plus a tool-result carrier, a
  // meta line, a /clear envelope and an interrupt note: no fork.
  json meta = User("m1", "longa2", "caveat", 19);
  meta["isMeta"] = true;
  std::vector<json> noise = {
      User("tr", "longa0", json::array({ToolResult("t1", "x")}), 15),
      meta,
      User("cl", "m1", "<command-name>/clear</command-name>", 20),
      User("in", "cl", "[Request interrupted by user]", 21),
  };
  std::vector<json> lines =
      Concat({Turns("", "", 1, 0), Turns("long", "a0", 3, 10), noise, Turns("alt", "a0", 1, 30)});
  std::vector<ParseResult> r = ParseTree(lines);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Contents(r[0]), (TreeStrings{"q0", "r0", "altq0", "altr0"}));

  // One more real turn anywhere in that subtree makes it a fork point.
  lines.push_back(User("extra", "in", "one more", 25));
  r = ParseTree(lines);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].session.id, "S-altu0");
}

TEST(ClaudeTree, NotATreeIsOneLinearSession) {
  std::vector<json> branchy =
      Concat({Turns("", "", 1, 0), Turns("old", "a0", 1, 10), Turns("new", "a0", 1, 20)});
  TreeStrings all = {"q0", "r0", "oldq0", "oldr0", "newq0", "newr0"};
  struct {
    const char* name;
    std::vector<json> lines;
  } cases[] = {
      {"missing parent", Concat({branchy, {User("x", "nowhere", "late", 30)}})},
      {"second root", Concat({branchy, {User("x", "", "late", 30)}})},
      {"entry without uuid", Concat({branchy, {User("", "newa0", "late", 30)}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ParseResult> r = ParseTree(c.lines);
    ASSERT_EQ(r.size(), 1u);
    TreeStrings want = all;
    want.push_back("late");
    EXPECT_EQ(Contents(r[0]), want);
  }
}

TEST(ClaudeTree, RepeatedUuidCannotLoop) {
  // "a1" occurs twice; the second copy is a child of u2, whose parent is the
  // first copy: following children of "a1" would lead back to u2 forever.
  std::vector<json> lines = {
      User("u1", "", "q1", 1),   Assistant("a1", "u1", TextBlocks("r1"), 2),
      User("u2", "a1", "q2", 3), Assistant("a1", "u2", TextBlocks("r2"), 4),
      User("u3", "a1", "q3", 5),
  };
  std::vector<ParseResult> r = ParseTree(lines);
  ASSERT_GE(r.size(), 1u);
  EXPECT_LE(r[0].messages.size(), lines.size());
  EXPECT_EQ(r[0].messages.front().content, "q1");
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
