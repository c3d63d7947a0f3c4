/*
 * Pins the behaviour of the glob functions, from single patterns up to lists of globs. The first
 * two tests call MatchPattern and ValidPattern on one text at a time, and the rest go through
 * GlobMatch and GlobsMatch, which clean and split paths before matching segments. The table tests
 * keep their rows as local data and run them in one loop, so a new case is one more row. The tests
 * share no state and can run in any order.
 */
#include "internal/sync/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::sync {
namespace {

// "a*b*c" on "abxbc" exercises the backing up: the second star first takes nothing, then "x", then
// "xb", until "c" fits, and the first star is never revisited.
TEST(MatchPatternTest, Table) {
  struct {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ABC", false},  // case-sensitive
      {"*", "", true},
      {"*", "anything.json", true},
      {"*", "a/b", false},  // a star never crosses a separator
      {"a*", "a", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"a*b*c", "abxbc", true},
      {"*.jsonl", "session.jsonl", true},
      {"*.jsonl", "session.json", false},
      {"a**b", "axyb", true},
      {"?", "x", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "é", true},  // one code point, two bytes
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]x", "qx", true},
      {"[a-z]x", "Qx", false},
      {"[^a-z]", "Q", true},
      {"[^a-z]", "q", false},
      {"[^a]", "/", false},
      {"[a-cx-z]", "y", true},
      {"[é]", "é", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a/*", "a/b", true},
      {"a/*", "x/a/b", false},
      {"node_modules", "node_modules", true},
  };
  for (const auto& c : cases) {
    // Expectations in a loop all report the same source line, so the trace is what names the
    // failing row.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    // Shows that a false `want` comes from the matching itself, since a malformed pattern would
    // also give false.
    EXPECT_TRUE(ValidPattern(c.pattern));
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.want);
  }
}

TEST(MatchPatternTest, MalformedPatternsMatchNothing) {
  struct {
    const char* pattern;
    const char* text;  // a text the pattern would match if it were read leniently
  } cases[] = {
      {"[", "["},    {"[abc", "a"},  {"[]", "]"},   {"[]a]", "a"}, {"[^]", "x"},
      {"[a-]", "a"}, {"[-a]", "a"},  {"[z-", "z"},  {"\\", "\\"},  {"ab\\", "ab"},
      {"[\\", "\\"}, {"x*[", "xy["}, {"*[a", "za"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_FALSE(ValidPattern(c.pattern));
    EXPECT_FALSE(MatchPattern(c.pattern, c.text));
    // The whole pattern is parsed before any text is looked at, so a bad tail counts even when the
    // text is empty.
    EXPECT_FALSE(MatchPattern(c.pattern, ""));
  }
}

TEST(GlobMatchTest, Table) {
  struct {
    const char* glob;
    const char* path;
    bool want;
  } cases[] = {
      // "**" spans zero or more whole segments.
      {"storage/session/**/*.json", "storage/session/a.json", true},
      {"storage/session/**/*.json", "storage/session/x/y/a.json", true},
      {"storage/session/**/*.json", "storage/part/a.json", false},
      {"storage/session/**/*.json", "storage/session/a.jsonl", false},
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**/*.jsonl", "s.jsonl", true},
      {"**/*.jsonl", "p/q/s.jsonl", true},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c", false},
      // Without "**" the segment counts must agree.
      {"*/*.jsonl", "proj/s.jsonl", true},
      {"*/*.jsonl", "s.jsonl", false},
      {"*/*.jsonl", "proj/sub/s.jsonl", false},
      {"*.jsonl", "proj/s.jsonl", false},
      // Both sides are cleaned, backslashes read as separators.
      {"./a//b/", "a/b", true},
      {"a\\*.json", "a/x.json", true},
      {"a/b", "a/./c/../b", true},
      // Nothing matches an empty glob or an empty path.
      {"", "a", false},
      {".", "a", false},
      {"*", ".", false},
      {"*", "", false},
      // A malformed segment matches nothing.
      {"a/[b", "a/[b", false},
      {"**/[", "x/[", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path);
    EXPECT_EQ(GlobMatch(c.glob, c.path), c.want);
  }
}

TEST(GlobMatchTest, AnyOfList) {
  EXPECT_FALSE(GlobsMatch({}, "a.json"));
  EXPECT_TRUE(GlobsMatch({"*.jsonl", "*.json"}, "a.json"));
  // A malformed glob counts as no match and the loop moves on to the next one.
  EXPECT_FALSE(GlobsMatch({"[", "*.jsonl"}, "a.json"));
}

// 31 glob segments against 61 path segments fill a table of 32 by 62 cells. Trying each way to
// share the path among 30 "**" would not finish in reasonable time.
TEST(GlobMatchTest, ManyDoubleStarsStayCheap) {
  std::string glob, path;
  for (int i = 0; i < 30; ++i) glob += "**/";
  glob += "z";
  for (int i = 0; i < 60; ++i) path += "a/";
  // The last segments differ, so the match must fail, and a search could not stop early on a
  // success.
  path += "y";
  EXPECT_FALSE(GlobMatch(glob, path));
}

}  // namespace
}  // namespace tarnwick::sync
