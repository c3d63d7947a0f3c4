/*
 * Runs the settings edits on files in temporary directories, taking them through apply, status and
 * clear. Results are compared as parsed JSON where layout is irrelevant, and as exact text or
 * inode number where the point is what was written, or that nothing was. Clear is checked against
 * the content before apply, so a key that apply adds and clear forgets shows up as a difference.
 * The registry test goes through the agent ids instead of paths and therefore moves HOME to a
 * temporary directory for its duration.
 */
#include "internal/config/gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/oserror.h"
#include "internal/config/toml_doc.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::config {
namespace {

using nlohmann::json;

// Parsing throws on malformed text, so a damaged file fails the calling test instead of comparing
// as an empty document.
json ReadJSON(const std::string& path) { return json::parse(testutil::ReadFile(path)); }

TEST(ClaudeGatewayTest, ApplyAndClearKeepEveryOtherKey) {
  testutil::TempDir dir;
  const std::string path =
      dir.Write("settings.json", R"({"model":"opus","env":{"FOO":"1"},"permissions":{"allow":["Bash"]}})");
  ::chmod(path.c_str(), 0644);
  // The URL is given without a final slash and is expected back with one.
  ASSERT_TRUE(writeClaudeSettingsAt(path, "https://gw.example", "gk-1").ok());
  json doc = ReadJSON(path);
  EXPECT_EQ(doc["env"]["ANTHROPIC_BASE_URL"], "https://gw.example/");
  EXPECT_EQ(doc["env"]["ANTHROPIC_CUSTOM_HEADERS"], "x-litellm-api-key: Bearer gk-1");
  EXPECT_EQ(doc["env"]["FOO"], "1");
  EXPECT_EQ(doc["model"], "opus");
  EXPECT_EQ(doc["_tarnwick_managed"], true);
  // Four spaces, sorted keys, a final line feed; the old mode kept.
  EXPECT_EQ(testutil::ReadFile(path).substr(0, 12), "{\n    \"_tarn");
  EXPECT_EQ(testutil::ReadFile(path).back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The marker is present, so the empty callback is not called; calling an empty std::function
  // would throw.
  EXPECT_TRUE(*isClaudeAppliedAt(path, nullptr));

  ASSERT_TRUE(clearClaudeSettingsAt(path).ok());
  // JSON objects compare by content, so the new key order and indentation left by the rewrite do
  // not matter here.
  EXPECT_EQ(ReadJSON(path),
            json::parse(R"({"model":"opus","env":{"FOO":"1"},"permissions":{"allow":["Bash"]}})"));
  // The marker is gone and the callback is still empty, so with no gateway variables left the
  // answer must be reached without asking for the stored URL.
  EXPECT_FALSE(*isClaudeAppliedAt(path, nullptr));

  // Only the gateway's variables in "env": "env" goes; a string "env" is
  // replaced; an URL ending in "/" is kept as it is.
  ASSERT_TRUE(writeClaudeSettingsAt(dir.Write("b.json", R"({"env":"x"})"), "https://gw/", "k").ok());
  EXPECT_EQ(ReadJSON(dir.File("b.json"))["env"]["ANTHROPIC_BASE_URL"], "https://gw/");
  ASSERT_TRUE(clearClaudeSettingsAt(dir.File("b.json")).ok());
  // The string "x" that stood in "env" is not brought back: apply replaced it by an object, and
  // clear drops that object once it is empty.
  EXPECT_EQ(ReadJSON(dir.File("b.json")), json::object());
}

TEST(ClaudeGatewayTest, UsersOwnBaseURLStays) {
  testutil::TempDir dir;
  const std::string own =
      R"({"env":{"ANTHROPIC_BASE_URL":"https://my-proxy/","ANTHROPIC_CUSTOM_HEADERS":"x-team: 1"}})";
  const std::string path = dir.Write("settings.json", own);
  ASSERT_TRUE(clearClaudeSettingsAt(path).ok());
  // Compared as text because a rewrite would turn this single line into indented JSON with equal
  // content.
  EXPECT_EQ(testutil::ReadFile(path), own);  // nothing of ours: not even rewritten

  // Without the marker, the gateway's header marks the entries as ours.
  const std::string lost = dir.Write(
      "lost.json",
      R"({"env":{"ANTHROPIC_BASE_URL":"https://gw/","ANTHROPIC_CUSTOM_HEADERS":"x-litellm-api-key: Bearer k"}})");
  EXPECT_TRUE(*isClaudeAppliedAt(lost, [] { return std::string("https://gw"); }));
  EXPECT_FALSE(*isClaudeAppliedAt(lost, [] { return std::string("https://other"); }));
  // An empty stored URL means there is nothing to compare with, and that counts as not applied.
  EXPECT_FALSE(*isClaudeAppliedAt(lost, [] { return std::string(); }));
  ASSERT_TRUE(clearClaudeSettingsAt(lost).ok());
  EXPECT_EQ(ReadJSON(lost), json::object());
}

TEST(ClaudeGatewayTest, FailuresLeaveTheOldFileWhole) {
  testutil::TempDir dir;
  const std::string empty = dir.Write("empty.json", "");
  // rfind with position 0 tests for a prefix; the rest of the message is the JSON parser's own
  // wording and is left open.
  EXPECT_EQ(writeClaudeSettingsAt(empty, "u", "k").message().rfind("parsing " + empty + ": ", 0), 0u);
  EXPECT_EQ(clearClaudeSettingsAt(empty).message().rfind("parsing " + empty + ": ", 0), 0u);
  EXPECT_FALSE(isClaudeAppliedAt(empty, nullptr).ok());
  // A missing file is a plain "not applied", unlike the empty file above, which is an error.
  EXPECT_FALSE(*isClaudeAppliedAt(dir.File("missing.json"), nullptr));

  // A directory that cannot take the temporary file: the old file stays.
  if (::geteuid() != 0) {
    // Root is not held back by directory permissions, so this part can only run as an ordinary
    // user.
    const std::string locked = dir.Write("ro/settings.json", R"({"keep":true})");
    ::chmod(dir.File("ro").c_str(), 0555);
    // The status is kept and the directory made writable again before the checks, so a failed
    // check does not leave it locked.
    base::Status s = writeClaudeSettingsAt(locked, "https://gw", "k");
    ::chmod(dir.File("ro").c_str(), 0755);
    EXPECT_EQ(s.message().rfind("writing " + locked + ": creating temp file: ", 0), 0u) << s.message();
    EXPECT_EQ(testutil::ReadFile(locked), R"({"keep":true})");
  }

  // A directory that cannot be made (not even by root: /proc takes no new
  // entries) is named as it is, without the file.
  base::Status nodir = writeClaudeSettingsAt("/proc/self/tarnwick-none/sub/settings.json", "https://gw", "k");
  // The message names the first directory that could not be created, not the deeper "sub" that was
  // asked for.
  EXPECT_EQ(nodir.message(), "creating directory: mkdir /proc/self/tarnwick-none: no such file or directory");
  // The error kind must survive the added text, since callers test it with IsNotExist and not by
  // message.
  EXPECT_TRUE(base::IsNotExist(nodir)) << nodir.message();

  // A symbolic link is written through to its target.
  const std::string target = dir.Write("real/settings.json", "{}");
  const std::string link = dir.Symlink(target, "link.json");
  ASSERT_TRUE(writeClaudeSettingsAt(link, "https://gw", "k").ok());
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell a kept link from one
  // replaced by a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadJSON(target)["_tarnwick_managed"], true);
}

TEST(CodexGatewayTest, ApplyAndClearRestoreThePreviousProvider) {
  testutil::TempDir dir;
  const std::string path = dir.Write("config.toml",
                                     "model = \"o3\"\nmodel_provider = \"openai\"\n\n[projects.\"/src\"]\n"
                                     "trust_level = \"trusted\"\n");
  ASSERT_TRUE(writeCodexSettingsAt(path, "https://gw.example//", "/opt/tarnwick").ok());
  // The exact text fixes the sorted keys, the indentation by table depth and the old provider
  // "openai" saved at the top level.
  EXPECT_EQ(testutil::ReadFile(path),
            "_tarnwick_saved_model_provider = \"openai\"\n"
            "model = \"o3\"\n"
            "model_provider = \"tarnwick\"\n"
            "\n"
            "[model_providers]\n"
            "\n"
            "  [model_providers.tarnwick]\n"
            "    base_url = \"https://gw.example/v1\"\n"
            "    name = \"Tarnwick Gateway\"\n"
            "\n"
            "    [model_providers.tarnwick.auth]\n"
            "      args = [\"auth\", \"gateway-key\"]\n"
            "      command = \"/opt/tarnwick\"\n"
            "      refresh_interval_ms = 60000\n"
            "      timeout_ms = 5000\n"
            "\n"
            "[projects]\n"
            "\n"
            "  [projects.\"/src\"]\n"
            "    trust_level = \"trusted\"\n")
      << testutil::ReadFile(path);
  EXPECT_TRUE(*isCodexAppliedAt(path));
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(writeCodexSettingsAt(path, "https://gw.example", "/opt/tarnwick").ok());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Replacing the file by rename would give it another inode, so equal numbers show that it was
  // left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);  // unchanged: not rewritten

  ASSERT_TRUE(clearCodexSettingsAt(path).ok());
  auto doc = ParseToml(testutil::ReadFile(path));
  ASSERT_TRUE(doc.ok());
  // Apply ran twice, so this also shows that the second run did not save "tarnwick" over the
  // remembered "openai".
  EXPECT_EQ(doc->Find("model_provider")->as_string(), "openai");
  EXPECT_FALSE(doc->Has("_tarnwick_saved_model_provider"));
  // The table was created by apply and is empty after clear, so it goes too; the next test has
  // another provider in it and expects it to stay.
  EXPECT_FALSE(doc->Has("model_providers"));
  EXPECT_TRUE(doc->Has("projects"));
  EXPECT_FALSE(*isCodexAppliedAt(path));

  // Clearing again changes nothing and does not rewrite.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(clearCodexSettingsAt(path).ok());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(CodexGatewayTest, NoPreviousProviderAndOtherProviders) {
  testutil::TempDir dir;
  const std::string path = dir.Write("config.toml", "[model_providers.local]\nname = \"L\"\n");
  ASSERT_TRUE(writeCodexSettingsAt(path, "https://gw", "/t").ok());
  auto doc = ParseToml(testutil::ReadFile(path));
  // There was no provider to remember, so clear must later remove "model_provider" instead of
  // restoring one.
  EXPECT_FALSE(doc->Has("_tarnwick_saved_model_provider"));
  ASSERT_TRUE(clearCodexSettingsAt(path).ok());
  doc = ParseToml(testutil::ReadFile(path));
  EXPECT_FALSE(doc->Has("model_provider"));
  EXPECT_TRUE(doc->Find("model_providers")->as_table().Has("local"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("fresh/config.toml").c_str(), &st), -1);
  // The parent directory does not exist yet; apply creates it, and a new file is readable by its
  // owner only.
  ASSERT_TRUE(writeCodexSettingsAt(dir.File("fresh/config.toml"), "https://gw", "/t").ok());
  ASSERT_EQ(::stat(dir.File("fresh/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ParseToml(testutil::ReadFile(dir.Write("bad.toml", "= x"))).ok());
  EXPECT_EQ(writeCodexSettingsAt(dir.File("bad.toml"), "u", "/t")
                .message()
                .rfind("parsing " + dir.File("bad.toml"), 0),
            0u);
}

TEST(GatewayRegistryTest, UnknownAgentAndStatuses) {
  testutil::TempDir home;
  const char* old = std::getenv("HOME");
  // Copied at once, because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  base::Status s = ApplyFor("gemini", "https://gw", "k");
  EXPECT_TRUE(s.Is(kErrUnknownAgent));
  // The message carries the quoted id, while Is still matches the shared error value.
  EXPECT_EQ(s.message(), "unknown agent: \"gemini\"");
  EXPECT_TRUE(ClearFor("").Is(kErrUnknownAgent));

  // Broken TOML for one agent must show up as an error in that agent's row only and not hide the
  // state of the other.
  home.Write(".codex/config.toml", "not = [toml");
  ASSERT_TRUE(ApplyFor("claude", "https://gw", "k").ok());
  std::vector<AgentStatus> rows = Statuses();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "claude");
  EXPECT_EQ(rows[0].name, "Claude Code");
  EXPECT_TRUE(rows[0].applied);
  EXPECT_TRUE(rows[0].err.ok());
  EXPECT_EQ(rows[1].id, "codex");
  EXPECT_FALSE(rows[1].err.ok());
  ASSERT_TRUE(ClearFor("claude").ok());
  EXPECT_FALSE(Statuses()[0].applied);
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick::config
