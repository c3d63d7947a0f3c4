/*
 * Runs configuration saves against a real config.toml in a scratch data directory and checks both
 * sides of the outcome: the exact text on disk and the fields of the in-memory record. A typical
 * test builds a record from defaults and environment, calls a save, then reads the file back and
 * looks for leftover temporary files. Failures come from an unparsable file, a file-size limit in
 * a forked child, or a fault-injecting environment, and the old file and old field values must
 * outlive them. The closing tests save from several processes and threads at once, to show that a
 * save merges into the current file and replaces it whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "internal/base/oserror.h"
#include "internal/config/config.h"
#include "internal/config/config_test_util.h"
#include "internal/config/detail.h"
#include "internal/testutil/faults/fault_env.h"

namespace tarnwick::config {
namespace {

using base::Status;
using testing::ConfigFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using ::testing::StartsWith;

// Adds two helpers to the shared fixture. They work on the fixture's own data directory, so what a
// test leaves on disk is what a later Fresh() record in the same test will save into.
class SaveTest : public ConfigFixture {
 protected:
  // A record for the fixture's data directory, without touching the disk.
  Config Fresh() {
    // The record is built from defaults and the environment alone; config.toml is not read. A test
    // that needs a field to match the file must set it by hand, and an environment variable must
    // be set before this call to count. EXPECT is used because ASSERT returns without a value,
    // which does not compile in a function returning Config.
    auto cfg = Default();
    EXPECT_TRUE(cfg.ok());
    loadEnv(&*cfg);
    return *cfg;
  }
  // Lists leftovers of the write-then-rename step by their name prefix. It should be empty after a
  // save, whether the save succeeded or failed.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> temps;
    for (const auto& n : testing::ListDir(data_dir_)) {
      if (n.starts_with(".config.toml-")) temps.push_back(n);
    }
    return temps;
  }
};

// Comparing the whole text, not a substring, proves that default values of other fields are not
// written out along with the saved key.
TEST_F(SaveTest, SaveCreatesTheFileWithOnlyTheSavedKey) {
  Config cfg = Fresh();
  ASSERT_TRUE(cfg.SaveGithubToken("gh-1").ok());
  EXPECT_EQ(ReadFile(ConfigPath()), "github_token = \"gh-1\"\n");
  EXPECT_EQ(cfg.github_token, "gh-1");
  struct stat st;
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permission bits: owner-only access
  // for the directory and, below, for the file that holds the secrets.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(TempFiles().empty());
}

// A save parses the file and writes it out anew, so values survive but comments and layout do not.
// In each table plain keys come first in sorted order, then the subtables, also sorted: alpha,
// github_token, zeta, then hosts, then my. Each nesting level indents by two spaces. Elements of
// an array of tables keep their order, h1 before h2, and an inline table inside a mixed array
// stays inline.
TEST_F(SaveTest, SaveKeepsUnknownKeysAndRewritesTheLayout) {
  WriteConfig(
      "# my notes\n"
      "zeta = 1\n"
      "alpha = \"x\"\n"
      "[my]\n"
      "b = 2\n"
      "a = \"y\"\n"
      "[my.sub]\n"
      "c = true\n"
      "[[hosts]]\n"
      "name = \"h1\"\n"
      "[[hosts]]\n"
      "name = \"h2\"\n"
      "when = 1979-05-27T07:32:00Z\n"
      "mixed = [1, \"two\", { three = 3 }]\n");
  Config cfg = Fresh();
  ASSERT_TRUE(cfg.SaveGithubToken("t").ok());
  EXPECT_EQ(ReadFile(ConfigPath()),
            "alpha = \"x\"\n"
            "github_token = \"t\"\n"
            "zeta = 1\n"
            "\n"
            "[[hosts]]\n"
            "  name = \"h1\"\n"
            "\n"
            "[[hosts]]\n"
            "  mixed = [1, \"two\", { three = 3 }]\n"
            "  name = \"h2\"\n"
            "  when = 1979-05-27T07:32:00Z\n"
            "\n"
            "[my]\n"
            "  a = \"y\"\n"
            "  b = 2\n"
            "\n"
            "  [my.sub]\n"
            "    c = true\n");
}

// Covers the values most easily altered by re-encoding: escapes and non-ASCII text, keys that need
// quotes, the largest 64-bit integer, infinity, the four date and time forms, empty and nested
// arrays, and a table name containing a dot.
TEST_F(SaveTest, RoundTripKeepsEveryValueAndType) {
  const std::string doc =
      "s = \"tab\\there \\\"quoted\\\" back\\\\slash \\u0001 é ✓\"\n"
      "'odd key' = \"v\"\n"
      "i = -42\n"
      "big = 9223372036854775807\n"
      "f = 1.0\n"
      "g = 2.5e-10\n"
      "inf_val = inf\n"
      "b = false\n"
      "d = 2024-01-02\n"
      "t = 07:32:00.5\n"
      "ldt = 2024-01-02T03:04:05\n"
      "odt = 2024-01-02T03:04:05.123456789+02:00\n"
      "empty_list = []\n"
      "nested = [[1, 2], [\"a\"]]\n"
      "[tbl]\n"
      "x = { y = 1, z = [true] }\n"
      "[tbl.\"dotted.name\"]\n"
      "k = \"\"\n";
  auto parsed = ParseToml(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  auto encoded = EncodeToml(*parsed);
  ASSERT_TRUE(encoded.ok());
  auto reparsed = ParseToml(*encoded);
  ASSERT_TRUE(reparsed.ok()) << reparsed.status().message() << "\n" << *encoded;
  EXPECT_TRUE(*parsed == *reparsed) << *encoded;
  // Encoding the reparsed document must give the same bytes, so repeated saves do not make the
  // file drift.
  EXPECT_EQ(EncodeToml(*reparsed).value(), *encoded);  // stable
  // 1.0 must not be written as 1, which would come back as an integer. The kind is therefore
  // checked on both sides of the round trip.
  EXPECT_EQ(parsed->Find("f")->kind(), TomlValue::Kind::kFloat);
  EXPECT_EQ(reparsed->Find("f")->kind(), TomlValue::Kind::kFloat);

  // And through a save of the whole file.
  WriteConfig(doc);
  Config cfg = Fresh();
  ASSERT_TRUE(cfg.SaveSettings({{"remote_access", TomlValue(true)}}).ok());
  auto saved = ParseToml(ReadFile(ConfigPath()));
  ASSERT_TRUE(saved.ok());
  // The document has no remote_access of its own, so removing the key just saved must give back
  // exactly the parsed original.
  saved->Erase("remote_access");
  EXPECT_TRUE(*saved == *parsed);
}

TEST_F(SaveTest, EncodingRefusesTextNoReaderWouldTakeBack) {
  WriteConfig("keep = \"me\"\n");
  Config cfg = Fresh();
  // The bytes 0xff and 0xfe cannot occur in UTF-8, which TOML text must be. The save has to fail
  // while encoding, with the old file still in place and no temporary file left.
  Status s = cfg.SaveSettings({{"bad", TomlValue(std::string("\xff\xfe"))}});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), StartsWith("marshaling config: "));
  EXPECT_EQ(ReadFile(ConfigPath()), "keep = \"me\"\n");
  EXPECT_TRUE(TempFiles().empty());
}

// Every save starts by reading the current file, because it must carry over the keys it does not
// own. If that file does not parse, writing would discard them, here the token "keep", so the save
// refuses instead.
TEST_F(SaveTest, CorruptFileBlocksEverySaveAndStaysUntouched) {
  // The first line is valid and the second is not, since "tru" is no TOML value. A reader that
  // kept what it understood so far would show up here.
  const std::string corrupt = "github_token = \"keep\"\nremote_access = tru\n";
  WriteConfig(corrupt);
  Config cfg = Fresh();
  struct {
    const char* name;
    std::function<Status()> save;
    // The two functions that generate a secret return the read error as it is; the other saves put
    // their own prefix before it.
    bool wrapped;  // in "reading config file: "
  } saves[] = {
      {"settings",
       [&] {
         return cfg.SaveSettings({{"remote_access", TomlValue(true)}});
       },
       true},
      {"telemetry", [&] { return cfg.SaveTelemetryEnabled(false); }, true},
      {"terminal",
       [&] {
         return cfg.SaveTerminalConfig({"auto", "", ""});
       },
       true},
      {"github", [&] { return cfg.SaveGithubToken("x"); }, true},
      {"auth", [&] { return cfg.SaveAuthCredentials({.access_token = "a"}); }, true},
      {"clear auth", [&] { return cfg.ClearAuthCredentials(); }, true},
      {"cloudsync", [&] { return cfg.SaveCloudSyncSettings({}); }, true},
      {"auth token", [&] { return cfg.EnsureAuthToken(); }, false},
      {"cursor secret", [&] { return ensureCursorSecret(&cfg); }, false},
  };
  // The saves run one after another on the same record, so the memory checks after the loop cover
  // the combined effect of all of them.
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    Status st = s.save();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), StartsWith(std::string(s.wrapped ? "reading config file: " : "") +
                                         "existing config invalid: " + ConfigPath() + ": line "));
    EXPECT_EQ(ReadFile(ConfigPath()), corrupt);
  }
  // The generated values stay in memory although they could not be saved.
  EXPECT_EQ(cfg.auth_token.size(), 43u);
  EXPECT_EQ(cfg.cursor_secret.size(), 44u);
  // The other saves changed nothing in memory.
  EXPECT_EQ(cfg.github_token, "");
  // The settings save asked for true. The field is still false because memory follows only once
  // the file has been written.
  EXPECT_FALSE(cfg.remote_access);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SaveTest, FailedWriteLeavesTheFileAndMemoryAsTheyWere) {
  WriteConfig("github_token = \"old\"\n");
  Config cfg = Fresh();
  // Fresh() does not read the file, so the old value is set here to make an unwanted change of the
  // field visible.
  cfg.github_token = "old";
  // In a child, so that the file-size limit binds only there: the write of the
  // temporary file fails part-way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 64-byte limit the 4096-character token cannot fit. Ignoring SIGXFSZ matters: its
    // default action would kill the child, whereas now the write fails with an error that the save
    // can report.
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = cfg.SaveGithubToken(std::string(4096, 'n'));
    // An assertion failing in the child would not be seen by the parent's test run, so the checks
    // are folded into one exit code. Leaving through _exit keeps the child from running the exit
    // handlers it inherited.
    bool ok = !s.ok() && s.message().starts_with("writing config: writing temporary config: ") &&
              cfg.github_token == "old";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is tested first because the exit code means nothing if a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(ConfigPath()), "github_token = \"old\"\n");
  EXPECT_TRUE(TempFiles().empty());
}

// Each file step of a save failing, as on a full or failing disk: the save
// says which step and why, config.toml keeps its old text, the record keeps
// its old value and no temporary file is left. The next save, with the disk
// mended, goes through.
TEST_F(SaveTest, AFailingFileStepLeavesTheOldFileAndSaysWhy) {
  const std::string old_text = "github_token = \"old\"\n";
  const std::string tmp = data_dir_ + "/.config.toml-";
  struct {
    const char* name;
    testutil::FaultEnv::Op op;
    std::string suffix;
    int err;
    std::string starts;  // the message up to the temporary file's random part
    std::string ends;
  } cases[] = {
      {"open", testutil::FaultEnv::Op::kOpen, "-XXXXXX", EDQUOT,
       "writing config: creating temporary config: open " + tmp, ": disk quota exceeded"},
      {"write", testutil::FaultEnv::Op::kWrite, "", ENOSPC,
       "writing config: writing temporary config: write " + tmp, ": no space left on device"},
      {"sync", testutil::FaultEnv::Op::kFsync, "", EIO,
       "writing config: syncing temporary config: sync " + tmp, ": input/output error"},
      {"close", testutil::FaultEnv::Op::kClose, "", EIO,
       "writing config: closing temporary config: close " + tmp, ": input/output error"},
      {"rename", testutil::FaultEnv::Op::kRename, "/config.toml", EACCES,
       "writing config: replacing config: rename " + tmp, ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(old_text);
    Config cfg = Fresh();
    cfg.github_token = "old";
    testutil::FaultEnv env;
    env.FailOn(c.op, c.suffix, c.err);
    // The record is given the address of env, so env must live as long as saves go through this
    // record. Both are local to one pass of the loop.
    cfg.env = &env;
    Status st = cfg.SaveGithubToken("new");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), StartsWith(c.starts));
    EXPECT_THAT(st.message(), ::testing::EndsWith(c.ends));
    // The errno must remain readable from the status itself, not just from the message text.
    EXPECT_EQ(base::ErrnoOf(st), c.err);
    // Exactly one injected fault shows that the intended step was reached and that the save did
    // not try it again.
    EXPECT_EQ(env.injected(), 1);
    EXPECT_EQ(ReadFile(ConfigPath()), old_text);
    EXPECT_EQ(cfg.github_token, "old");
    EXPECT_TRUE(TempFiles().empty()) << ::testing::PrintToString(TempFiles());

    // The same record and the same environment are used for the second attempt, so this also shows
    // that the failed save left nothing behind that blocks the next one.
    env.Clear();
    ASSERT_TRUE(cfg.SaveGithubToken("new").ok());
    EXPECT_EQ(ReadFile(ConfigPath()), "github_token = \"new\"\n");
  }
}

// The one-time migration of config.json fails as a save does: nothing of
// config.toml is left, config.json stays where it was (so that the next
// load migrates it), and the error names the step.
TEST_F(SaveTest, AFailingMigrationLeavesConfigJsonToBeMigratedAgain) {
  ::mkdir(data_dir_.c_str(), 0700);
  const std::string json_path = data_dir_ + "/config.json";
  const std::string json = R"({"github_token": "gh"})";
  struct {
    const char* name;
    testutil::FaultEnv::Op op;
    int err;
    std::string want;
  } cases[] = {
      {"write", testutil::FaultEnv::Op::kWrite, ENOSPC,
       "writing config.toml: write " + ConfigPath() + ": no space left on device"},
      {"rename", testutil::FaultEnv::Op::kRename, EIO,
       "writing config.toml: write " + ConfigPath() + ": input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each pass, so that a case does not depend on what the one before left
    // behind.
    testing::WriteFile(json_path, json);
    testutil::FaultEnv env;
    env.FailOn(c.op, "", c.err);
    Status st = migrateJSONToTOML(env, data_dir_);
    EXPECT_EQ(st.message(), c.want);
    EXPECT_FALSE(testing::Exists(ConfigPath()));
    EXPECT_EQ(ReadFile(json_path), json);
    EXPECT_FALSE(testing::Exists(json_path + ".bak"));
    EXPECT_TRUE(TempFiles().empty()) << ::testing::PrintToString(TempFiles());
  }
  // config.json is still there after the last failed pass, so an ordinary load now migrates it.
  // The .bak file that was absent above marks the completed migration.
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->github_token, "gh");
  EXPECT_TRUE(testing::Exists(json_path + ".bak"));
}

TEST_F(SaveTest, SettingsAndTheirEffectInMemory) {
  Config cfg = Fresh();
  // Both refusals come before anything is written, which the missing config.toml below confirms.
  // The installation id cannot be set by a caller, and telemetry_enabled accepts a boolean only,
  // not the string "yes".
  EXPECT_EQ(cfg.SaveSettings({{"telemetry_installation_id", TomlValue("x")}}).message(),
            "telemetry_installation_id is managed internally");
  EXPECT_EQ(cfg.SaveSettings({{"telemetry_enabled", TomlValue("yes")}}).message(),
            "telemetry_enabled must be a boolean");
  EXPECT_FALSE(testing::Exists(ConfigPath()));

  ASSERT_TRUE(cfg.SaveTelemetryEnabled(true).ok());
  EXPECT_TRUE(cfg.telemetry_enabled);
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(cfg.telemetry_installation_id,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << cfg.telemetry_installation_id;
  // Switching telemetry off and on again must keep the id, so it is generated only when there is
  // none yet.
  const std::string id = cfg.telemetry_installation_id;
  ASSERT_TRUE(cfg.SaveTelemetryEnabled(false).ok());
  ASSERT_TRUE(cfg.SaveTelemetryEnabled(true).ok());
  EXPECT_EQ(cfg.telemetry_installation_id, id);

  // The file takes values as given while memory takes only what fits the field. The pattern list
  // is stored with its 3, but the record holds just "A.md" and "B.md"; the github_token of 7
  // reaches the file and leaves the string field empty.
  ASSERT_TRUE(cfg.SaveSettings({
                                   {"auth_token", TomlValue("tok")},
                                   {"remote_access", TomlValue(true)},
                                   {"context_file_patterns",
                                    TomlValue(TomlArray{TomlValue("A.md"), TomlValue(3), TomlValue("B.md")})},
                                   {"workos_client_id", TomlValue("client")},
                                   {"github_token", TomlValue(7)},  // file only
                                   {"terminal", TerminalConfig{"custom", "kitty", "-e"}},
                               })
                  .ok());
  EXPECT_EQ(cfg.auth_token, "tok");
  EXPECT_TRUE(cfg.remote_access);
  EXPECT_THAT(cfg.context_file_patterns, ElementsAre("A.md", "B.md"));
  EXPECT_EQ(cfg.workos_client_id, "client");
  EXPECT_EQ(cfg.github_token, "");
  EXPECT_EQ(cfg.terminal, (TerminalConfig{"custom", "kitty", "-e"}));
  // Top-level keys are sorted, but the terminal table keeps the order mode, custom_bin,
  // custom_args, which is not alphabetical.
  EXPECT_EQ(ReadFile(ConfigPath()),
            "auth_token = \"tok\"\n"
            "context_file_patterns = [\"A.md\", 3, \"B.md\"]\n"
            "github_token = 7\n"
            "remote_access = true\n"
            "telemetry_enabled = true\n"
            "telemetry_installation_id = \"" +
                id +
                "\"\n"
                "workos_client_id = \"client\"\n"
                "\n"
                "[terminal]\n"
                "  mode = \"custom\"\n"
                "  custom_bin = \"kitty\"\n"
                "  custom_args = \"-e\"\n");

  // A table with only some of the terminal keys changes those fields and keeps the rest:
  // custom_bin becomes "alacritty", while mode stays "custom" and custom_args stays "-e".
  TomlTable partial;
  partial.Set("custom_bin", "alacritty");
  ASSERT_TRUE(cfg.SaveSettings({{"terminal", TomlValue(partial)}}).ok());
  EXPECT_EQ(cfg.terminal, (TerminalConfig{"custom", "alacritty", "-e"}));
}

TEST_F(SaveTest, AgentDirectoriesAreExpandedInMemoryOnly) {
  {
    Config cfg = Fresh();
    ASSERT_TRUE(cfg.SaveSettings({{"claude_project_dirs", TomlValue::Strings({"~/a", "/b"})}}).ok());
    // The file must keep "~/a" as typed, so the home directory is filled in only for the record.
    EXPECT_THAT(cfg.ResolveDirs("claude"), ElementsAre(home_ + "/a", "/b"));
    EXPECT_EQ(cfg.DirSourceOf("claude"), DirSource::kConfig);
    EXPECT_EQ(ReadFile(ConfigPath()), "claude_project_dirs = [\"~/a\", \"/b\"]\n");
  }
  {
    // Set before Fresh(), which reads the environment. The save still writes its list to the file,
    // but the directories in use and their reported source stay those of the variable.
    env_.Set("CLAUDE_PROJECTS_DIR", "/from/env");
    Config cfg = Fresh();
    ASSERT_TRUE(cfg.SaveSettings({{"claude_project_dirs", TomlValue::Strings({"~/c"})}}).ok());
    EXPECT_THAT(cfg.ResolveDirs("claude"), ElementsAre("/from/env"));
    EXPECT_EQ(cfg.DirSourceOf("claude"), DirSource::kEnv);
    EXPECT_EQ(ReadFile(ConfigPath()), "claude_project_dirs = [\"~/c\"]\n");
  }
}

TEST_F(SaveTest, RecordTablesAndTheirReload) {
  Config cfg = Fresh();
  // A record table is written with all its fields, even when they are false, empty or zero.
  ASSERT_TRUE(cfg.SaveCloudSyncSettings({}).ok());
  EXPECT_EQ(ReadFile(ConfigPath()),
            "[cloudsync]\n"
            "  enabled = false\n"
            "  explained_at = \"\"\n"
            "  last_run_at = \"\"\n"
            "  scan_interval_secs = 0\n"
            "  upload_workers = 0\n");

  AuthCredentials creds;
  creds.access_token = "at";
  creds.refresh_token = "rt";
  creds.user_email = "u@example.com";
  ASSERT_TRUE(cfg.SaveAuthCredentials(creds).ok());
  EXPECT_EQ(cfg.auth, creds);
  const std::string text = ReadFile(ConfigPath());
  EXPECT_THAT(text, HasSubstr("[auth]\n  access_token = \"at\"\n  expires_at = \"\"\n"));
  // An empty permissions list is the exception and is left out; it appears further down once it
  // has an entry.
  EXPECT_THAT(text, Not(HasSubstr("permissions")));

  // Another process's view: a second copy reloads what this one saved.
  Config other = Fresh();
  auto loaded = other.ReloadAuthCredentials();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->status, AuthReloadStatus::kLoaded);
  EXPECT_EQ(other.auth, creds);

  creds.permissions = {"read"};
  ASSERT_TRUE(cfg.SaveAuthCredentials(creds).ok());
  EXPECT_THAT(ReadFile(ConfigPath()), HasSubstr("  permissions = [\"read\"]\n"));
  // The reload result carries the credentials as well as the status.
  EXPECT_EQ(other.ReloadAuthCredentials()->auth.permissions, std::vector<std::string>{"read"});

  ASSERT_TRUE(cfg.ClearAuthCredentials().ok());
  EXPECT_TRUE(cfg.auth.Empty());
  EXPECT_THAT(ReadFile(ConfigPath()), Not(HasSubstr("[auth]")));
  // The copy still holds the credentials loaded earlier. A file without an auth table must wipe
  // them, which is how a logout elsewhere reaches this copy.
  auto cleared = other.ReloadAuthCredentials();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->status, AuthReloadStatus::kCleared);
  EXPECT_EQ(other.auth, AuthCredentials{});

  // An auth table that exists but is empty counts as cleared too.
  ASSERT_TRUE(cfg.SaveSettings({{"auth", TomlValue(TomlTable())}}).ok());
  EXPECT_EQ(other.ReloadAuthCredentials()->status, AuthReloadStatus::kCleared);

  // A refresh token alone is enough to count as loaded. The access token becomes empty, so the
  // reload replaces the credentials as a whole.
  WriteConfig("[auth]\nrefresh_token = \"only\"\n");
  auto only_refresh = other.ReloadAuthCredentials();
  ASSERT_TRUE(only_refresh.ok());
  EXPECT_EQ(only_refresh->status, AuthReloadStatus::kLoaded);
  EXPECT_EQ(other.auth.refresh_token, "only");
  EXPECT_EQ(other.auth.access_token, "");

  // A file that does not parse is an error and leaves the credentials alone; it must not be taken
  // for a logout.
  WriteConfig("[auth\n");
  auto bad = other.ReloadAuthCredentials();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), StartsWith("parsing config: " + ConfigPath() + ": line 1"));
  EXPECT_EQ(other.auth.refresh_token, "only");

  ::unlink(ConfigPath().c_str());
  // A missing file also keeps the credentials and reports kUnchanged, unlike a file that is
  // present without an auth table, which reports kCleared.
  auto missing = other.ReloadAuthCredentials();
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, AuthReloadStatus::kUnchanged);
  EXPECT_EQ(other.auth.refresh_token, "only");
}

TEST_F(SaveTest, GeneratedSecrets) {
  Config cfg = Fresh();
  // A token already in memory is kept and nothing is written, hence no file afterwards.
  cfg.auth_token = "set";
  ASSERT_TRUE(cfg.EnsureAuthToken().ok());
  EXPECT_FALSE(testing::Exists(ConfigPath()));

  cfg.auth_token.clear();
  ASSERT_TRUE(cfg.EnsureAuthToken().ok());
  // The URL-safe base64 alphabet without padding: 43 characters hold 32 bytes, as 40 characters
  // give 30 bytes and the last 3 give 2 more.
  EXPECT_TRUE(RE2::FullMatch(cfg.auth_token, "[A-Za-z0-9_-]{43}")) << cfg.auth_token;
  EXPECT_EQ(ReadFile(ConfigPath()), "auth_token = \"" + cfg.auth_token + "\"\n");

  ASSERT_TRUE(ensureCursorSecret(&cfg).ok());
  // The standard base64 alphabet with padding: the same 32 bytes take 43 characters and one "=",
  // 44 in all.
  EXPECT_TRUE(RE2::FullMatch(cfg.cursor_secret, "[A-Za-z0-9+/]{43}=")) << cfg.cursor_secret;
  auto doc = ParseToml(ReadFile(ConfigPath()));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Find("cursor_secret")->as_string(), cfg.cursor_secret);
  // The second save must have kept the key written by the first.
  EXPECT_EQ(doc->Find("auth_token")->as_string(), cfg.auth_token);
}

TEST_F(SaveTest, LegacyJsonMigration) {
  ::mkdir(data_dir_.c_str(), 0700);
  const std::string json_path = data_dir_ + "/config.json";
  testing::WriteFile(json_path,
                     R"({"github_token": "gh", "remote_access": true, "port": 3815, "gone": null})");
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->github_token, "gh");
  EXPECT_TRUE(cfg->remote_access);
  EXPECT_FALSE(testing::Exists(json_path));
  EXPECT_TRUE(testing::Exists(json_path + ".bak"));
  auto doc = ParseToml(ReadFile(ConfigPath()));
  ASSERT_TRUE(doc.ok());
  // JSON does not tell integers from floats, so 3815 arrives in TOML as a float. TOML has no null,
  // so the "gone" key is dropped.
  EXPECT_EQ(doc->Find("port")->kind(), TomlValue::Kind::kFloat);
  EXPECT_FALSE(doc->Has("gone"));

  // A config.json beside an existing config.toml is never touched.
  testing::WriteFile(json_path, R"({"github_token": "other"})");
  // The earlier load left a config.toml, so this one must use it and ignore the new config.json.
  auto again = LoadMinimal();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->github_token, "gh");
  EXPECT_EQ(ReadFile(json_path), R"({"github_token": "other"})");
}

TEST_F(SaveTest, LegacyJsonThatDoesNotParse) {
  ::mkdir(data_dir_.c_str(), 0700);
  // The first text is malformed. The second is valid JSON, but an array cannot become the
  // top-level table of a TOML file. Both must stop the load and leave config.json as it was, with
  // no config.toml created.
  for (const char* text : {"{not json", "[1, 2]"}) {
    SCOPED_TRACE(text);
    testing::WriteFile(data_dir_ + "/config.json", text);
    auto cfg = LoadMinimal();
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.status().message(),
                StartsWith("loading config file: parsing config.json for migration: "));
    EXPECT_FALSE(testing::Exists(ConfigPath()));
    EXPECT_EQ(ReadFile(data_dir_ + "/config.json"), text);
  }
}

// Two processes rewriting the file as fast as they can while this one reads
// it: every read sees a whole document.
TEST_F(SaveTest, ConcurrentSavesFromTwoProcessesNeverLeaveAHalfWrittenFile) {
  Config base = Fresh();
  // A large document, so that a partly written file would be seen.
  TomlTable big;
  // 200 values of 100 characters make the file larger than 20,000 bytes.
  for (int i = 0; i < 200; ++i) big.Set("k" + std::to_string(i), std::string(100, 'x'));
  ASSERT_TRUE(base.SaveSettings({{"bulk", TomlValue(big)}}).ok());
  ASSERT_TRUE(ensureCursorSecret(&base).ok());

  constexpr int kSaves = 150;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child works on its own copy and writes its own key, so the other child's key survives
      // only if a save starts from the current file and not from an earlier state.
      Config mine = base;
      const std::string key = c == 0 ? "a_count" : "b_count";
      int code = 0;
      for (int i = 0; i < kSaves; ++i) {
        if (!mine.SaveSettings({{key, TomlValue(i)}}).ok()) code = 1;
      }
      ::_exit(code);
    }
    children[c] = pid;
  }
  int reads = 0, bad = 0, running = 2;
  while (running > 0) {
    auto doc = ParseToml(ReadFile(ConfigPath()));
    ++reads;
    // A file cut off at a line end could still parse, so a good read must also have the secret and
    // all 200 bulk entries.
    if (!doc.ok() || !doc->Has("cursor_secret") || !doc->Has("bulk") ||
        doc->Find("bulk")->as_table().entries().size() != 200) {
      ++bad;
    }
    for (pid_t& pid : children) {
      int status = 0;
      // WNOHANG lets the reading go on while the children run. A reaped child is marked with -1,
      // and the pid > 0 test then skips it; passing -1 to waitpid would mean any child.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = -1;
        --running;
      }
    }
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_TRUE(TempFiles().empty());
  auto doc = ParseToml(ReadFile(ConfigPath()));
  ASSERT_TRUE(doc.ok());
  // Saves take turns, so neither process's last change is lost.
  const TomlValue* a = doc->Find("a_count");
  const TomlValue* b = doc->Find("b_count");
  ASSERT_TRUE(a && b);
  // The loop counter runs from 0 to 149, so the last value saved by each child is 149.
  EXPECT_EQ(a->as_integer(), kSaves - 1);
  EXPECT_EQ(b->as_integer(), kSaves - 1);
}

TEST_F(SaveTest, ConcurrentSavesFromCopiesInOneProcessKeepEveryChange) {
  // The server's parts hold copies of one configuration and save them from
  // their own threads; every kind of save starts from the file as the last
  // one left it.
  Config base = Fresh();
  ASSERT_TRUE(base.SaveSettings({{"seed", TomlValue(true)}}).ok());
  constexpr int kThreads = 4;
  constexpr int kSaves = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. base and failures are
    // shared by reference, which holds because the threads are joined before either goes out of
    // scope; base is only copied from.
    threads.emplace_back([&, t] {
      Config mine = base;
      for (int i = 0; i < kSaves; ++i) {
        const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!mine.SaveSettings({{key, TomlValue(i)}}).ok()) ++failures;
      }
      // Each kind of save takes part too.
      if (t == 0 && !mine.SaveGithubToken("gh-threads").ok()) ++failures;
      // These saves run while other threads may still be writing settings, so the different kinds
      // of save must take turns with one another, not just with their own kind.
      if (t == 1 && !mine.SaveTerminalConfig({.mode = "custom", .custom_bin = "kitty"}).ok()) ++failures;
      if (t == 2 && !mine.EnsureAuthToken().ok()) ++failures;
      if (t == 3 && !ensureCursorSecret(&mine).ok()) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = ParseToml(ReadFile(ConfigPath()));
  ASSERT_TRUE(doc.ok());
  // Lost keys are collected first, so that a failure lists all of them at once. Expected are the
  // 160 thread keys, t0_0 to t3_39, the seed, and one key from each of the four other saves.
  std::vector<std::string> missing;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kSaves; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      if (!doc->Has(key)) missing.push_back(key);
    }
  }
  for (const char* key : {"seed", "github_token", "terminal", "auth_token", "cursor_secret"}) {
    if (!doc->Has(key)) missing.push_back(key);
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace tarnwick::config
