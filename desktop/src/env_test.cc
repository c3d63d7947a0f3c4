#include "desktop/src/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(DesktopEnvTest, EachLineAlone) {
  struct Case {
    const char* text;
    EnvPairs want;
  };
  const Case cases[] = {
      {"   # a comment after spaces\n", {}},
      {"NAME_ONLY\n", {}},
      {"=value\n", {}},
      {"  =value\n", {}},
      {"  KEY  =  a value with spaces  \n", {{"KEY", "a value with spaces"}}},
      {"EMPTY=\n", {{"EMPTY", ""}}},
      {"URL=a=b=c", {{"URL", "a=b=c"}}},
      {"QUOTED=\"kept\"\n", {{"QUOTED", "\"kept\""}}},
      {"SINGLE='kept'\n", {{"SINGLE", "'kept'"}}},
      {"HASH=a # not a comment\n", {{"HASH", "a # not a comment"}}},
      {"export FOO=bar\n", {{"export FOO", "bar"}}},
      {"CRLF=value\r\nNEXT=two\r\n", {{"CRLF", "value"}, {"NEXT", "two"}}},
      {"\tTAB=\tx\t\n", {{"TAB", "x"}}},
      {"NBSP=\xc2\xa0x\xc2\xa0\n", {{"NBSP", "x"}}},
      {"LAST=no final line feed", {{"LAST", "no final line feed"}}},
      {"\n\n\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDesktopEnv(c.text), c.want) << c.text;
}

TEST(DesktopEnvTest, OneInvalidByteVoidsTheWholeFile) {
  EXPECT_TRUE(ParseDesktopEnv("GOOD=1\nBAD=\xff\nALSO_GOOD=2\n").empty());
}

TEST(DesktopEnvTest, FileUnderTheHomeDirectory) {
  testutil::TempDir home;
  EXPECT_TRUE(ReadDesktopEnv(home.path()).empty()) << "no file: no entries";
  EXPECT_TRUE(ReadDesktopEnv(std::nullopt).empty()) << "no home: no entries";
  home.Write(".tarnwick/desktop.env", "# mine\nA=1\nB = two words \n");
  EXPECT_THAT(ReadDesktopEnv(home.path()), ElementsAre(Pair("A", "1"), Pair("B", "two words")));
}

TEST(DesktopEnvTest, HomeDirectoryRule) {
  EXPECT_EQ(HomeDirFrom("/home/a", "/home/pw"), "/home/a");
  EXPECT_EQ(HomeDirFrom("", "/home/pw"), "/home/pw") << "an empty HOME does not count";
  EXPECT_EQ(HomeDirFrom(nullptr, "/home/pw"), "/home/pw");
  EXPECT_EQ(HomeDirFrom(nullptr, ""), std::nullopt);
  EXPECT_EQ(HomeDirFrom(nullptr, nullptr), std::nullopt);
}

TEST(DesktopEnvTest, PrecedenceOfTheSources) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    EnvPairs file;
    EnvMap want_subset;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"the wrapper's variables pass on", {"HOME=/h", "LANG=C"}, {}, {{"HOME", "/h"}, {"LANG", "C"}}, {}},
      {"the file replaces the wrapper's value",
       {"PATH=/usr/bin", "X=1"},
       {{"PATH", "/opt/bin"}, {"X", "2"}},
       {{"PATH", "/opt/bin"}, {"X", "2"}},
       {}},
      {"a later line replaces an earlier one", {}, {{"K", "first"}, {"K", "second"}}, {{"K", "second"}}, {}},
      {"TARNWICK_DESKTOP_PATH wins over the file's PATH",
       {"PATH=/usr/bin", "TARNWICK_DESKTOP_PATH=/only"},
       {{"PATH", "/file"}},
       {{"PATH", "/only"}},
       {}},
      {"an empty TARNWICK_DESKTOP_PATH empties PATH",
       {"PATH=/usr/bin", "TARNWICK_DESKTOP_PATH="},
       {},
       {{"PATH", ""}},
       {}},
      {"a prefix of the switch's name is not the switch",
       {"PATH=/usr/bin", "TARNWICK_DESKTOP_PATHX=/no"},
       {},
       {{"PATH", "/usr/bin"}},
       {}},
      {"the surface is always desktop",
       {"TARNWICK_APP_SURFACE=cli_web"},
       {{"TARNWICK_APP_SURFACE", "other"}},
       {{"TARNWICK_APP_SURFACE", "desktop"}},
       {}},
      {"names are compared exactly, as the system does",
       {"Path=/mixed"},
       {{"PATH", "/file"}},
       {{"Path", "/mixed"}, {"PATH", "/file"}},
       {}},
      {"the login-shell switch changes nothing",
       {"TARNWICK_DESKTOP_SKIP_LOGIN_SHELL_ENV=1"},
       {},
       {{"TARNWICK_DESKTOP_SKIP_LOGIN_SHELL_ENV", "1"}, {"TARNWICK_APP_SURFACE", "desktop"}},
       {"PATH"}},
  };
  for (const Case& c : cases) {
    const EnvMap got = SidecarEnvironment(c.wrapper, c.file);
    for (const auto& [name, value] : c.want_subset) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << c.name << ": " << name;
      EXPECT_EQ(it->second, value) << c.name << ": " << name;
    }
    for (const std::string& name : c.absent) EXPECT_EQ(got.count(name), 0u) << c.name << ": " << name;
  }
}

}  // namespace
}  // namespace tarnwick::desktop
