/*
 * Runs scan and remediation against real files in temporary directories and checks what is left on
 * disk. Most tests write a settings file, scan it with ScanOne, turn permission paths into finding
 * ids with Pick and pass these to Remediate with the same scan. They then compare the file, its
 * backup, the permission bits and the directory listing. The time is fixed, so backup names can be
 * predicted. The last test calls WriteBackup directly.
 */
#include "internal/permissions/remediate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::permissions {
namespace {

// kStamp is this instant in the backup name's format, so the two constants must change together.
const timeutil::Time kNow = timeutil::ParseRFC3339("2025-03-04T05:06:07Z");
constexpr char kStamp[] = ".20250304T050607Z.bak";

// A file that cannot be opened reads as an empty string, which the deleted-file case in FileStates
// relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// stat follows links, so for a link this is the mode of its target.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// With a null scanner only the built-in credential patterns decide what is a secret, so the
// results do not depend on a rule set.
ScanResult ScanOne(const std::string& path) {
  return ScanSources({{".claude/settings.json", path, 0, 0, "claude", "config", "p", "project"}}, nullptr,
                     kNow);
}

// The ids of the scan's findings at these permission paths.
std::vector<std::string> Pick(const ScanResult& scan, const std::vector<std::string>& paths) {
  std::vector<std::string> ids;
  for (const std::string& p : paths) {
    for (const Finding& f : scan.findings) {
      if (f.permission_path == p) ids.push_back(f.id);
    }
  }
  // Catches a path without a finding as well as a path with several, either of which would make
  // the later checks meaningless. The ids follow the order of `paths`.
  EXPECT_EQ(ids.size(), paths.size());
  return ids;
}

// In the first case the list is 7, rm, Read, git push. Numbering skips the 7, so allow[0] is the
// rm rule and allow[2] the push rule, and 7 and Read remain. The large number in the same document
// must survive the rewrite digit for digit.
TEST(Remediate, FileEdits) {
  struct Case {
    std::string name;
    std::string before;
    // Permission paths, which Pick turns into ids once the file has been scanned.
    std::vector<std::string> pick;
    mode_t mode;
    std::string status;
    int64_t removed;
    std::string after;  // "" : the file is unchanged
  } cases[] = {
      {"two allow rules, one backup",
       R"json({"permissions":{"allow":[7,"Bash(rm -rf /x)","Read","Bash(git push:*)"]},"big":9007199254740993})json",
       {"$.permissions.allow[0]", "$.permissions.allow[2]"},
       0600,
       "updated",
       2,
       "{\n    \"big\": 9007199254740993,\n    \"permissions\": {\n        \"allow\": [\n            7,\n"
       "            \"Read\"\n        ]\n    }\n}\n"},
      {"bypass switches off, mode removed",
       R"json({"skipDangerousModePermissionPrompt":true,"permissions":{"defaultMode":"bypassPermissions",)json"
       R"json("skipDangerousModePermissionPrompt":true,"allow":["Bash(curl *)"]},"permissionMode":"dangerously-skip-permissions"})json",
       {"$.skipDangerousModePermissionPrompt", "$.permissions.defaultMode",
        "$.permissions.skipDangerousModePermissionPrompt", "$.permissionMode"},
       0644,
       "updated",
       4,
       "{\n    \"permissions\": {\n        \"allow\": [\n            \"Bash(curl *)\"\n        ],\n"
       "        \"skipDangerousModePermissionPrompt\": false\n    },\n"
       "    \"skipDangerousModePermissionPrompt\": false\n}\n"},
      {"env emptied, blanket MCP approval off",
       R"json({"env":{"T":"token=abcdef123456"},"enableAllProjectMcpServers":true,"x":"<&>"})json",
       {"$.env.T", "$.enableAllProjectMcpServers"},
       0640,
       "updated",
       2,
       "{\n    \"enableAllProjectMcpServers\": false,\n    \"env\": {},\n    \"x\": "
       "\"\\u003c\\u0026\\u003e\"\n}\n"},
      {"one env key of two",
       R"json({"env":{"A":"password=hunter22","B":"plain"}})json",
       {"$.env.A"},
       0600,
       "updated",
       1,
       "{\n    \"env\": {\n        \"B\": \"plain\"\n    }\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Write(".claude/settings.json", c.before);
    // Set explicitly because the bits of a newly created file depend on the umask of the test run.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ScanResult scan = ScanOne(path);
    base::Result<RemediationResponse> resp = Remediate(Pick(scan, c.pick), kNow, scan);
    ASSERT_TRUE(resp.ok()) << resp.status().message();
    ASSERT_EQ(resp->results.size(), 1u);
    const RemediationFileResult& r = resp->results[0];
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(resp->changed_files, 1);
    EXPECT_EQ(resp->removed_findings, c.removed);
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(r.backup_path, path + kStamp);
    // The backup must be the original bytes and not a re-encoded form of them.
    EXPECT_EQ(ReadFile(r.backup_path), c.before);
    EXPECT_EQ(Mode(path), c.mode) << "the file keeps its mode";
    EXPECT_EQ(Mode(r.backup_path), c.mode)
        << "the backup holds the removed secrets: never wider than the file";
    EXPECT_EQ(DirNames(dir.File(".claude")),
              (std::vector<std::string>{"settings.json", std::string("settings.json") + kStamp}))
        << "no temporary file is left";
    // The next scan no longer finds what was picked.
    for (const Finding& f : ScanOne(path).findings) {
      for (const std::string& p : c.pick) {
        // Removal renumbers the list, so a kept rule can move to a picked path. In the first case
        // Read goes from allow[1] to allow[0], which is allowed because its verdict is not
        // "remove".
        if (f.verdict == "remove") {
          EXPECT_NE(f.permission_path, p);
        }
      }
    }
  }
}

// Changes the surroundings between scan and remediation. Appending one space leaves the JSON's
// meaning alone but alters the hash, so it is already a conflict.
TEST(Remediate, FileStates) {
  constexpr char kDoc[] = R"json({"permissions":{"allow":["Bash(rm -rf /x)"]}})json";
  struct Case {
    std::string name;
    // Runs after the scan and before Remediate; an empty function leaves everything as scanned.
    std::function<void(const std::string& path)> after_scan;
    std::string status;
    // {path} stands for the settings path, which is unknown until the temporary directory exists.
    std::string error;
    std::string backup_suffix;
  } cases[] = {
      {"one changed byte", [](const std::string& p) { std::ofstream(p, std::ios::app) << " "; }, "conflict",
       "file changed since last scan", ""},
      {"deleted after the scan", [](const std::string& p) { ::unlink(p.c_str()); }, "error",
       "open {path}: no such file or directory", ""},
      {"backup name taken", [](const std::string& p) { std::ofstream(p + kStamp) << "older"; }, "updated", "",
       std::string(kStamp) + ".1"},
      {"backup names .bak and .1 taken",
       [](const std::string& p) {
         std::ofstream(p + kStamp) << "older";
         // With the bare name and .1 both occupied, the search has to go on to .2.
         std::ofstream(p + kStamp + ".1") << "older";
       },
       "updated", "", std::string(kStamp) + ".2"},
      {"untouched since the scan", nullptr, "updated", "", kStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Write(".claude/settings.json", kDoc);
    ScanResult scan = ScanOne(path);
    if (c.after_scan) c.after_scan(path);
    // Read after the change, so the check below compares with the changed file and not with the
    // scanned one. For the deleted file both reads give an empty string.
    std::string before = ReadFile(path);
    base::Result<RemediationResponse> resp = Remediate(Pick(scan, {"$.permissions.allow[0]"}), kNow, scan);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->results.size(), 1u);
    const RemediationFileResult& r = resp->results[0];
    EXPECT_EQ(r.status, c.status);
    std::string want_error = c.error;
    // Six is the length of "{path}".
    if (size_t at = want_error.find("{path}"); at != std::string::npos) want_error.replace(at, 6, path);
    EXPECT_EQ(r.error, want_error);
    if (c.status == "updated") {
      EXPECT_EQ(r.backup_path, path + c.backup_suffix);
      EXPECT_EQ(ReadFile(r.backup_path), kDoc);
      EXPECT_EQ(ReadFile(path), "{\n    \"permissions\": {\n        \"allow\": []\n    }\n}\n")
          << "the emptied list stays";
      EXPECT_EQ(resp->changed_files, 1);
    } else {
      // No backup may be reported for a file that was refused.
      EXPECT_EQ(r.backup_path, "");
      EXPECT_EQ(ReadFile(path), before) << "the file is not touched";
      EXPECT_EQ(resp->changed_files, 0);
    }
    EXPECT_EQ(resp->HasConflict(), c.status == "conflict");
  }
}

// The scan is given the link's path, so ids, result and backup name use that path while the edit
// lands in the target.
TEST(Remediate, SymlinkIsWrittenThrough) {
  testutil::TempDir home;
  std::string target =
      home.Write("dotfiles/claude/settings.json", R"json({"permissions":{"allow":["Bash(git push)"]}})json");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  home.Mkdir(".claude");
  std::string link = home.Symlink(target, ".claude/settings.json");
  ScanResult scan = ScanOne(link);
  base::Result<RemediationResponse> resp = Remediate(Pick(scan, {"$.permissions.allow[0]"}), kNow, scan);
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->results[0].status, "updated") << resp->results[0].error;
  struct stat st {};
  // lstat looks at the link itself; stat would report a regular file whether or not the link
  // survived.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(ReadFile(target), "{\n    \"permissions\": {\n        \"allow\": []\n    }\n}\n");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(resp->results[0].backup_path, link + kStamp) << "beside the settings path, out of the dotfiles";
  // Neither a backup nor a leftover temporary file may appear in the target's directory.
  EXPECT_EQ(DirNames(home.File("dotfiles/claude")), (std::vector<std::string>{"settings.json"}));
}

// Covers both kinds of invalid id: `keep` belongs to a finding that is not remediable, and the
// other id is not in the scan at all.
TEST(Remediate, InvalidPicksTouchNothing) {
  testutil::TempDir dir;
  constexpr char kDoc[] = R"json({"permissions":{"allow":["Read","Bash(rm -rf /x)"]}})json";
  std::string path = dir.Write(".claude/settings.json", kDoc);
  ScanResult scan = ScanOne(path);
  std::vector<std::string> remove = Pick(scan, {"$.permissions.allow[1]"});
  std::string keep = Pick(scan, {"$.permissions.allow[0]"})[0];
  // The bad id comes second in one list and first in the other. A good id ahead of a bad one must
  // not lead to an edit.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{remove[0], keep},
                                              std::vector<std::string>{"pf_0000000000000000", remove[0]}}) {
    base::Result<RemediationResponse> resp = Remediate(ids, kNow, scan);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.status().Is(kErrInvalidFinding));
    // Selects the bad id of each list, which is ids[1] in the first and ids[0] in the second.
    EXPECT_EQ(resp.status().message(), "invalid remediation finding: " + (ids[1] == keep ? keep : ids[0]));
  }
  EXPECT_EQ(ReadFile(path), kDoc);
  EXPECT_EQ(DirNames(dir.File(".claude")), (std::vector<std::string>{"settings.json"}));
  // A repeated id counts once.
  base::Result<RemediationResponse> twice = Remediate({remove[0], remove[0]}, kNow, scan);
  // The earlier scan still fits because the refused calls left the file's bytes as they were.
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->removed_findings, 1);
  base::JsonWriter w;
  WriteRemediationResponse(w, *twice);
  // Fixes the order of the fields, and that no error key is written when there is no error.
  EXPECT_EQ(w.str(), "{\"scan_id\":\"" + scan.scan_id +
                         "\",\"changed_files\":1,\"removed_findings\":1,\"results\":[{" + "\"source_id\":\"" +
                         scan.sources[0].id + "\",\"path\":\"" + path +
                         "\",\"status\":\"updated\",\"removed\":1,\"backup_path\":\"" + path + kStamp +
                         "\"}]}");
}

// The settings file itself is never created, since WriteBackup gets the old bytes from its caller
// and only examines backup names.
TEST(Remediate, BackupGivesUpAfterAThousandNames) {
  testutil::TempDir dir;
  std::string path = dir.File("s.json");
  // Occupies the bare stamped name and .1 to .1000, which is each name WriteBackup tries.
  for (int i = 0; i <= 1000; ++i) {
    std::ofstream(path + kStamp + (i == 0 ? "" : "." + std::to_string(i))) << "x";
  }
  base::Result<std::string> got = internal::WriteBackup(path, "old", 0600, kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.status().message().find("no free backup name"), std::string::npos) << got.status().message();
}

}  // namespace
}  // namespace tarnwick::permissions
