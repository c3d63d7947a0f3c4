#include "internal/server/local/session_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testutil/paths.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server {
namespace {

// A project path as Cursor names its folder: every "/", "." and "_" a "-",
// the leading one dropped.
std::string Encode(const std::string& path) {
  std::string out;
  for (char c : path) out += (c == '/' || c == '.' || c == '_') ? '-' : c;
  return out.substr(out.find_first_not_of('-'));
}

// A transcript fixture with @ROOT@ replaced by `root`, written under
// <root>/cursor/<encoded>/agent-transcripts/.
std::string WriteTranscript(const testutil::TempDir& dir, const std::string& fixture,
                            const std::string& encoded) {
  std::string text =
      testutil::ReadFile(testutil::SourceDir() + "/internal/server/testdata/cursor/" + fixture);
  EXPECT_FALSE(text.empty()) << fixture;
  for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, dir.path());
  return dir.Write("cursor/" + encoded + "/agent-transcripts/" + fixture, text);
}

db::Session CursorSession(const std::string& file_path, const std::string& project = "my-app") {
  db::Session s;
  s.id = "cursor:abc";
  s.agent = "cursor";
  s.project = project;
  if (!file_path.empty()) s.file_path = file_path;
  return s;
}

TEST(SessionDirTest, StoredCwdThenRecordedCwdThenProject) {
  testutil::TempDir dir;
  const std::string stored = dir.Mkdir("stored");
  const std::string recorded = dir.Mkdir("recorded");
  const std::string project = dir.Mkdir("project");
  const std::string file = dir.Write("s.jsonl", "{\"type\":\"user\",\"cwd\":\"" + recorded + "\"}\n");
  db::Session s;
  s.agent = "claude";
  s.project = project;
  s.cwd = dir.path() + "//stored/";  // answered as stored, not cleaned
  s.file_path = file;
  EXPECT_EQ(resolveSessionDir(s), dir.path() + "//stored/");
  s.cwd = dir.path() + "/gone";
  EXPECT_EQ(resolveSessionDir(s), recorded);
  s.file_path = dir.path() + "/no-such-file.jsonl";
  EXPECT_EQ(resolveSessionDir(s), project);
  s.project = "project";  // a name, not a path
  EXPECT_EQ(resolveSessionDir(s), "");
  s.cwd = "stored";  // relative: never a directory, whatever the process's directory
  EXPECT_EQ(resolveSessionDir(s), "");
  EXPECT_EQ(resolveResumePaths(s), std::make_pair(std::string(), std::string()));
  s.cwd = stored;
  EXPECT_EQ(resolveResumePaths(s), std::make_pair(stored, std::string()));
}

TEST(SessionDirTest, CursorNamesDecodeAgainstTheDirectoriesThatExist) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // made under the temporary root
    std::string encoded_from;       // the project path the folder is named after
    std::string want;               // "" when the name decodes to nothing
    bool ambiguous = false;
  } cases[] = {
      {"dash kept in the name", {"work/my-app"}, "work/my-app", "work/my-app"},
      {"dash as separator", {"work/my/app"}, "work/my-app", "work/my/app"},
      {"underscore matches", {"work/my_app"}, "work/my-app", "work/my_app"},
      {"dot matches", {"work/my.app"}, "work/my-app", "work/my.app"},
      {"longer name tried first", {"work/my-app", "work/my/app"}, "work/my-app", "work/my-app", true},
      {"case counts", {"work/My-App"}, "work/my-app", ""},
      {"nothing there", {"work/other"}, "work/my-app", ""},
      {"a file is no directory", {"work"}, "work/my-app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    for (const std::string& d : c.dirs) dir.Mkdir(d);
    if (std::string(c.name) == "a file is no directory") dir.Write("work/my-app", "x");
    const std::string name = Encode(dir.path() + "/" + c.encoded_from);
    std::vector<std::string> matches = resolveCursorProjectDirNameMatches(name, "", 2);
    if (c.want.empty()) {
      EXPECT_TRUE(matches.empty()) << matches[0];
      continue;
    }
    ASSERT_FALSE(matches.empty());
    EXPECT_EQ(matches[0], dir.path() + "/" + c.want);
    EXPECT_EQ(matches.size() > 1, c.ambiguous);
    // The transcript's folder decodes the same way through a session.
    const std::string transcript = WriteTranscript(dir, "no_dir.jsonl", name);
    EXPECT_EQ(resolveSessionDir(CursorSession(transcript)), c.ambiguous ? "" : dir.path() + "/" + c.want);
  }
}

TEST(SessionDirTest, AmbiguityIsSettledOnlyByTheLastWorkingDirectory) {
  testutil::TempDir dir;
  const std::string dashed = dir.Mkdir("work/my-app");
  const std::string nested = dir.Mkdir("work/my/app");
  dir.Mkdir("work/my/app/src");
  const std::string name = Encode(dir.path() + "/work/my-app");

  // The transcript worked in work/my/app/src: that decoding wins although
  // work/my-app would be tried first without the hint.
  const std::string settled = WriteTranscript(dir, "in_app.jsonl", name);
  EXPECT_EQ(resolveSessionDir(CursorSession(settled)), nested);
  EXPECT_EQ(resolveResumePaths(CursorSession(settled)), std::make_pair(nested + "/src", nested));
  EXPECT_EQ(resolveCursorProjectDirNameMatches(name, nested + "/src", 1), std::vector<std::string>{nested});

  // No working directory and a project that is not a directory: nothing,
  // never one of the two candidates.
  const std::string unsettled = WriteTranscript(dir, "no_dir.jsonl", name);
  EXPECT_EQ(resolveSessionDir(CursorSession(unsettled)), "");
  EXPECT_EQ(resolveResumePaths(CursorSession(unsettled)), std::make_pair(std::string(), std::string()));
  // A project directory settles it as the hint, and stands in otherwise.
  EXPECT_EQ(resolveSessionDir(CursorSession(unsettled, dashed)), dashed);
  const std::string elsewhere = dir.Mkdir("elsewhere");
  EXPECT_EQ(resolveSessionDir(CursorSession(unsettled, elsewhere)), elsewhere);

  // Without a transcript the project directory is both cwd and workspace.
  EXPECT_EQ(resolveResumePaths(CursorSession("", elsewhere)), std::make_pair(elsewhere, elsewhere));
}

TEST(SessionDirTest, LastWorkingDirectoryOfATranscript) {
  testutil::TempDir dir;
  dir.Mkdir("a");
  dir.Mkdir("b");
  dir.Symlink(dir.path() + "/a", "link-to-a");
  // The last tool call naming an existing directory wins; one naming a
  // missing directory, and lines that are no JSON, are passed over.
  EXPECT_EQ(readCursorLastWorkingDir(WriteTranscript(dir, "last_dir.jsonl", "x")), dir.path() + "/a");
  // Within one call "parameters" wins over "input".
  EXPECT_EQ(readCursorLastWorkingDir(WriteTranscript(dir, "parameters_win.jsonl", "x")), dir.path() + "/b");
  EXPECT_EQ(readCursorLastWorkingDir(WriteTranscript(dir, "no_dir.jsonl", "x")), "");
  EXPECT_EQ(readCursorLastWorkingDir(dir.path() + "/missing.jsonl"), "");
  // A link is answered resolved.
  const std::string linked =
      dir.Write("linked.jsonl",
                "{\"message\":{\"content\":[{\"type\":\"tool_use\",\"input\":{\"working_directory\":\"" +
                    dir.path() + "/link-to-a/\"}}]}}\n");
  EXPECT_EQ(readCursorLastWorkingDir(linked), dir.path() + "/a");
}

TEST(SessionDirTest, TranscriptFolderAndHintContainment) {
  const struct {
    std::string path, want;
  } names[] = {
      {"/home/u/.cursor/projects/home-u-my-app/agent-transcripts/x.jsonl", "home-u-my-app"},
      {"/home/u/.cursor/projects/home-u-my-app/agent-transcripts/sub/x.jsonl", "home-u-my-app"},
      {"/home/u/.cursor/projects/home-u-my-app/x.jsonl", ""},
      {"/agent-transcripts/x.jsonl", ""},
      {"relative/agent-transcripts/x.jsonl", "relative"},
      {"agent-transcripts/x.jsonl", ""},
  };
  for (const auto& c : names) EXPECT_EQ(cursorProjectDirNameFromTranscriptPath(c.path), c.want) << c.path;

  const struct {
    std::string path, hint;
    bool want;
  } hints[] = {
      {"/w/app", "/w/app", true},
      {"/w/app", "/w/app/src", true},
      {"/w/app", "/w/application", false},
      {"/w/app", "/w", false},
      {"/w/app", "/w/App/src", false},
      {"/", "/w", true},
      {"/w/app", "", false},
      {"", "/w", false},
  };
  for (const auto& c : hints)
    EXPECT_EQ(cursorPathContainsHint(c.path, c.hint), c.want) << c.path << " " << c.hint;
}

}  // namespace
}  // namespace tarnwick::server
