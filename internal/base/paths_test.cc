/*
 * Pins the path helpers with tables of inputs and expected results, nearly all of them pure text
 * that needs no such file on disk. The home-directory cases differ: they depend on the process's
 * environment, so a fixture sets HOME before the test and restores it afterwards.
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarnwick::base {
namespace {

// In "a/../.." the first ".." removes "a" and the second, with nothing left to remove, is kept,
// giving "..". Below the root it is dropped instead, so "/../a" gives "/a". Leading ".." elements
// cannot be removed by later ones: "../../a/../b" loses just the "a".
TEST(PathsTest, CleanPath) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"..a/b..", "..a/b.."},
      {"/a/./b/../c/", "/a/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathsTest, JoinPath) {
  EXPECT_EQ(JoinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPath({"a", "", "c"}), "a/c");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "/x"}), "/x");
  // ".." keeps the second part from being a plain element, so the text "/a//../b" is built and
  // cleaned to "/b".
  EXPECT_EQ(JoinPath("/a/", "../b"), "/b");
  // An absolute second part does not replace the first: "a//b" is cleaned to "a/b".
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");
  // A directory and a name, as listings join them: cleaned the same way
  // whether or not there is anything to clean.
  struct {
    std::string_view a, b, want;
  } cases[] = {
      {"/", "x", "/x"},         {"/a/b", "c", "/a/b/c"}, {"a", "b", "a/b"},       {".", "x", "x"},
      {"a/.", "x", "a/x"},      {"a/..", "x", "x"},      {"a//b", "c", "a/b/c"},  {"a/", "b", "a/b"},
      {"//a", "b", "/a/b"},     {"a", "..", "."},        {"a", ".", "a"},         {"a", "b/c", "a/b/c"},
      {"", "x", "x"},           {"x", "", "x"},          {"../a", "b", "../a/b"}, {"/a", "...", "/a/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

// After the shared elements, what is left of the base turns into ".." and what is left of the
// target follows: "/a/b" to "/a/c" shares "a", so "b" gives ".." and the result is "../c".
TEST(PathsTest, RelPath) {
  struct {
    std::string base, target;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b", "."},       {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},   {"/", "/a/b", "a/b"},        {"/a", "/", ".."},
      {"a/b", "a/b/../c", "../c"}, {".", "a/b", "a/b"},         {"a", ".", ".."},
      {"../a", "../b", "../b"},    {"/a/b", "a", std::nullopt}, {"a", "/a", std::nullopt},
      {"../a", "b", std::nullopt},  // would need the name of the parent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    EXPECT_EQ(RelPath(c.base, c.target), c.want);
  }
}

// A shared prefix is not enough: in "/database" the character after "/data" is "b", not "/".
// Cleaning comes first, so "/data/../etc" is judged as "/etc".
TEST(PathsTest, IsWithin) {
  struct {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/data", "/data", true},      {"/data", "/data/x/y", true},     {"/data/", "/data/./x", true},
      {"/data", "/database", false}, {"/data", "/data/../etc", false}, {"/data", "/", false},
      {"/", "/anything", true},      {"/data", "data/x", false},       {".", "a/b", true},
      {".", "../a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " ~ " + c.path);
    EXPECT_EQ(IsWithin(c.root, c.path), c.want);
  }
}

// Base and directory treat a trailing slash differently: for "a/b/" the base skips it and gives
// "b", while the directory is the text up to it, "a/b". The extension search stops at a slash, so
// the dot in "dir.d/file" does not count.
TEST(PathsTest, BaseDirExt) {
  struct {
    std::string in, base, dir, ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a/b.jsonl", "b.jsonl", "/a", ".jsonl"},
      {"a/b/", "b", "a/b", ""},
      {"/a", "a", "/", ""},
      {"a.tar.gz", "a.tar.gz", ".", ".gz"},
      {"dir.d/file", "file", "dir.d", ""},
      {"x//y", "y", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BaseName(c.in), c.base);
    EXPECT_EQ(DirName(c.in), c.dir);
    EXPECT_EQ(Extension(c.in), c.ext);
  }
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_FALSE(IsAbsPath(""));
}

class HomeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    // A HOME that was not set must become unset again, since HomeDir treats a missing one
    // differently from a filled one.
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

// The tilde counts when it stands alone or comes right before a slash, so "~other/x" is left as it
// is.
TEST_F(HomeTest, ExpandHome) {
  struct {
    std::string in, want;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/.claude/projects", "/home/tester/.claude/projects"},
      {"~other/x", "~other/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandHome(c.in), c.want);
  }
  EXPECT_EQ(HomeDir(), "/home/tester");
  // Without $HOME the password database answers.
  unsetenv("HOME");
  // The directory depends on the account running the test, so the check asks just for some answer.
  EXPECT_FALSE(HomeDir().empty());
}

}  // namespace
}  // namespace tarnwick::base
