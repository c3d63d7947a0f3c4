/*
 * Checks how a Config is put together from defaults, environment variables, config.toml and serve
 * flags. Most tests prepare the environment and a real file through the fixture, call one of the
 * loaders, and then compare the returned record, the captured log or the bytes left on disk. The
 * order matters: a load that finds no cursor secret in the file adds one, so a successful load can
 * change the file that the next load reads. Failing loads are checked for the text of their
 * message and for an unchanged file. The last test looks at the flag table and list splitting
 * alone and needs no fixture.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/config/config_test_util.h"
#include "internal/config/detail.h"

namespace tarnwick::config {
namespace {

using testing::ConfigFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to the fixture; it only gives the tests below their suite name.
class LoadTest : public ConfigFixture {};

TEST_F(LoadTest, FirstStartCreatesDataDirWithOnlyTheCursorSecret) {
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->host, "127.0.0.1");
  EXPECT_EQ(cfg->port, 3815);
  EXPECT_EQ(cfg->data_dir, data_dir_);
  EXPECT_EQ(cfg->db_path, data_dir_ + "/sessions.db");
  EXPECT_EQ(cfg->write_timeout, std::chrono::seconds(30));
  EXPECT_THAT(cfg->watch_exclude_patterns, ElementsAre(".git", "node_modules", "__pycache__", ".venv", "venv",
                                                       "vendor", ".next", ".tarnwick"));
  EXPECT_THAT(cfg->result_content_blocked_categories, ElementsAre("Read", "Glob"));
  EXPECT_EQ(cfg->ResolveDirs("claude"), std::vector<std::string>{home_ + "/.claude/projects"});
  EXPECT_EQ(cfg->ResolveDirs("vscode-copilot").size(), 9u);
  EXPECT_EQ(cfg->ResolveDirs("vscode-copilot")[0], home_ + "/AppData/Roaming/Code/User");
  EXPECT_TRUE(cfg->ResolveDirs("nope").empty());
  EXPECT_FALSE(cfg->IsUserConfigured("claude"));
  // One entry per registered agent: an agent added to the registry must also receive an entry in
  // the built-in record.
  EXPECT_EQ(cfg->agent_dirs.size(), parser::AgentRegistry().size());

  struct stat st;
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions. Both the directory
  // and the file are open to their owner only, because config.toml holds secrets.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cfg->cursor_secret.size(), 44u);
  // The file is compared whole, so a load that also wrote a default such as the port would fail
  // here. Defaults stay out of the file, which lets a later change of a default reach existing
  // users.
  EXPECT_EQ(testing::ReadFile(ConfigPath()), "cursor_secret = \"" + cfg->cursor_secret + "\"\n");

  // The second load takes the secret from the file and leaves it alone.
  auto again = LoadMinimal();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->cursor_secret, cfg->cursor_secret);
}

TEST_F(LoadTest, DataDirAndAgentVariables) {
  // The data directory keeps its "~" as written, while agent directories are expanded: "~" becomes
  // the home directory and "~/g:/h" becomes home plus "/g:/h". "~other/x" stays as it is, since
  // only a bare "~" or a leading "~/" is replaced.
  env_.Set("TARNWICK_DATA_DIR", "~/data");
  env_.Set("CLAUDE_PROJECTS_DIR", "~");
  env_.Set("CODEX_SESSIONS_DIR", "~other/x");
  env_.Set("GEMINI_DIR", "~/g:/h");  // one directory, never split
  auto cfg = Default();
  ASSERT_TRUE(cfg.ok());
  // Applied directly to the defaults instead of through LoadMinimal, which would also create the
  // data directory, here a relative path starting with a literal "~".
  loadEnv(&*cfg);
  EXPECT_EQ(cfg->data_dir, "~/data");
  EXPECT_EQ(cfg->ResolveDirs("claude"), std::vector<std::string>{home_});
  EXPECT_EQ(cfg->ResolveDirs("codex"), std::vector<std::string>{"~other/x"});
  EXPECT_EQ(cfg->ResolveDirs("gemini"), std::vector<std::string>{home_ + "/g:/h"});
  EXPECT_TRUE(cfg->IsUserConfigured("claude"));
  EXPECT_EQ(cfg->DirSourceOf("claude"), DirSource::kEnv);
  EXPECT_FALSE(cfg->IsUserConfigured("cursor"));

  auto dir = ResolveDataDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "~/data");
  // An empty variable counts as unset, so the default below the home directory comes back.
  env_.Set("TARNWICK_DATA_DIR", "");
  EXPECT_EQ(*ResolveDataDir(), home_ + "/.tarnwick");
}

TEST_F(LoadTest, MissingHomeFails) {
  env_.Set("HOME", "");
  // The password database may still know a home; only check the message form.
  auto cfg = Default();
  if (!cfg.ok()) {
    EXPECT_THAT(cfg.status().message(), HasSubstr("determining home directory: "));
  }
}

// Each case writes an environment and a config.toml and checks one winner.
TEST_F(LoadTest, MergePrecedence) {
  // The check runs only on a record that loaded without error. Its lambdas capture nothing, so a
  // case has to carry all it needs in env and file.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;
    std::function<void(const Config&)> check;
  };
  // Which side wins depends on the key: the file for auth_token and workos_client_id, the
  // environment for agent_service_url, the pg strings and agent directories. For auth_token an
  // empty string in the file does not count as a value. allow_insecure is true when either side
  // turns it on: "1" over false and "0" over true both give true, so the environment cannot switch
  // it off. "TRUE" is accepted as true, "yes" is not.
  const Case cases[] = {
      {"auth_token: non-empty file value beats the environment",
       {{"TARNWICK_AUTH_TOKEN", "from-env"}},
       "auth_token = \"from-file\"\n",
       [](const Config& c) { EXPECT_EQ(c.auth_token, "from-file"); }},
      {"auth_token: empty file value keeps the environment",
       {{"TARNWICK_AUTH_TOKEN", "from-env"}},
       "auth_token = \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.auth_token, "from-env"); }},
      {"workos_client_id: file wins",
       {{"TARNWICK_WORKOS_CLIENT_ID", "env-id"}},
       "workos_client_id = \"file-id\"\n",
       [](const Config& c) { EXPECT_EQ(c.workos_client_id, "file-id"); }},
      {"workos_client_id: environment when the file has none",
       {{"TARNWICK_WORKOS_CLIENT_ID", "env-id"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.workos_client_id, "env-id"); }},
      {"agent_service_url: environment wins",
       {{"TARNWICK_AGENT_SERVICE_URL", "https://env"}},
       "agent_service_url = \"https://file\"\n",
       [](const Config& c) { EXPECT_EQ(c.agent_service_url, "https://env"); }},
      {"agent_service_url: file when the environment is empty",
       {},
       "agent_service_url = \"https://file\"\n",
       [](const Config& c) { EXPECT_EQ(c.agent_service_url, "https://file"); }},
      {"pg url/schema/machine: environment wins, file fills the rest",
       {{"TARNWICK_PG_URL", "postgres://env/db"}, {"TARNWICK_PG_MACHINE", "env-box"}},
       "[pg]\nurl = \"postgres://file/db\"\nschema = \"s\"\nmachine_name = \"file-box\"\n"
       "projects = [\"a\"]\nexclude_projects = []\n",
       [](const Config& c) {
         // The pg table is merged field by field: url and machine_name have variables set, while
         // schema and projects have none and come from the file.
         EXPECT_EQ(c.pg.url, "postgres://env/db");
         EXPECT_EQ(c.pg.schema, "s");
         EXPECT_EQ(c.pg.machine_name, "env-box");
         EXPECT_THAT(c.pg.projects, ElementsAre("a"));
         EXPECT_TRUE(c.pg.exclude_projects.empty());
       }},
      {"allow_insecure: file false, env 1",
       {{"TARNWICK_PG_ALLOW_INSECURE", "1"}},
       "[pg]\nallow_insecure = false\n",
       [](const Config& c) { EXPECT_TRUE(c.pg.allow_insecure); }},
      {"allow_insecure: file true, env 0",
       {{"TARNWICK_PG_ALLOW_INSECURE", "0"}},
       "[pg]\nallow_insecure = true\n",
       [](const Config& c) { EXPECT_TRUE(c.pg.allow_insecure); }},
      {"allow_insecure: env yes",
       {{"TARNWICK_PG_ALLOW_INSECURE", "yes"}},
       "",
       [](const Config& c) { EXPECT_FALSE(c.pg.allow_insecure); }},
      {"allow_insecure: env TRUE",
       {{"TARNWICK_PG_ALLOW_INSECURE", "TRUE"}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.pg.allow_insecure); }},
      {"corvane_url, workos_url and host are never read from the file",
       {{"TARNWICK_CORVANE_URL", "https://corvane.example"}, {"TARNWICK_WORKOS_URL", "https://idp.example"}},
       "corvane_url = \"https://file\"\nworkos_url = \"https://file\"\nhost = \"0.0.0.0\"\nport = "
       "9999\ndata_dir = \"/x\"\n",
       [](const Config& c) {
         // The same keys in the file have no effect, not even as a fallback. Host and port keep
         // their defaults here because only flags change them, and data_dir cannot come from a
         // file that is itself found through the data directory.
         EXPECT_EQ(c.corvane_url, "https://corvane.example");
         EXPECT_EQ(c.workos_url, "https://idp.example");
         EXPECT_EQ(c.host, "127.0.0.1");
         EXPECT_EQ(c.port, 3815);
         EXPECT_NE(c.data_dir, "/x");
       }},
      {"agent directories: environment beats the file",
       {{"CLAUDE_PROJECTS_DIR", "/env/claude"}},
       "claude_project_dirs = [\"/file/claude\"]\ncodex_sessions_dirs = [\"~/c1\", \"/c2\"]\n",
       [](const Config& c) {
         // The variable replaces the file's list and is not added to it. Codex has no variable in
         // this case, so its file list is used, with "~" expanded in each element.
         EXPECT_EQ(c.ResolveDirs("claude"), std::vector<std::string>{"/env/claude"});
         EXPECT_EQ(c.DirSourceOf("claude"), DirSource::kEnv);
         // Without a capture the lambda cannot reach home_, so it reads HOME itself. HOME has to
         // be set, because a std::string cannot be built from a null pointer.
         EXPECT_EQ(c.ResolveDirs("codex"),
                   (std::vector<std::string>{std::string(getenv("HOME")) + "/c1", "/c2"}));
         EXPECT_EQ(c.DirSourceOf("codex"), DirSource::kConfig);
       }},
      {"proxy table with only tls_cert replaces the whole proxy record",
       {},
       "[proxy]\ntls_cert = \"/c.pem\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.proxy.tls_cert, "/c.pem");
         EXPECT_EQ(c.proxy.mode, "");
       }},
      {"terminal table without mode is ignored",
       {},
       "[terminal]\ncustom_bin = \"kitty\"\n",
       [](const Config& c) { EXPECT_EQ(c.terminal, TerminalConfig{}); }},
      {"terminal table with mode replaces the record",
       {},
       "[terminal]\nmode = \"custom\"\ncustom_bin = \"kitty\"\n",
       [](const Config& c) {
         // The mode key makes the table count: the case before gives custom_bin alone and leaves
         // the record at its defaults.
         EXPECT_EQ(c.terminal.mode, "custom");
         EXPECT_EQ(c.terminal.custom_bin, "kitty");
       }},
      {"auth table without access token stays empty",
       {},
       "[auth]\nrefresh_token = \"r\"\n",
       [](const Config& c) {
         // The access token decides for the whole table. Without one the refresh token is dropped
         // too, so a half-filled sign-in never appears in the record.
         EXPECT_TRUE(c.auth.Empty());
         EXPECT_EQ(c.auth.refresh_token, "");
       }},
      {"auth table with access token",
       {},
       "[auth]\naccess_token = \"a\"\npermissions = [\"read\", \"write\"]\n",
       [](const Config& c) {
         EXPECT_EQ(c.auth.access_token, "a");
         EXPECT_THAT(c.auth.permissions, ElementsAre("read", "write"));
       }},
      {"cloudsync, telemetry and plain keys",
       {},
       "remote_access = true\nrun_runtime_v1 = true\ntelemetry_enabled = true\n"
       "telemetry_installation_id = \"id\"\ngithub_token = \"gh\"\n"
       "watch_exclude_patterns = []\ncontext_file_patterns = [\"AGENTS.md\"]\n"
       "result_content_blocked_categories = [\"Bash\"]\n"
       "[cloudsync]\nenabled = true\nscan_interval_secs = 60\nupload_workers = 3\n",
       [](const Config& c) {
         EXPECT_TRUE(c.remote_access);
         EXPECT_TRUE(c.run_runtime_v1);
         EXPECT_TRUE(c.telemetry_enabled);
         EXPECT_EQ(c.telemetry_installation_id, "id");
         EXPECT_EQ(c.github_token, "gh");
         // An empty list in the file is a value of its own and clears the built-in patterns; only
         // an absent key keeps them.
         EXPECT_TRUE(c.watch_exclude_patterns.empty());
         EXPECT_THAT(c.context_file_patterns, ElementsAre("AGENTS.md"));
         EXPECT_THAT(c.result_content_blocked_categories, ElementsAre("Bash"));
         // The initializer follows the field order of CloudSyncSettings: enabled, scan interval
         // 60, workers 3, then the two time strings. Reordering those fields changes what this
         // line compares.
         EXPECT_EQ(c.cloud_sync, (CloudSyncSettings{true, 60, 3, "", ""}));
       }},
      {"absent cloudsync is all zero; unknown keys are ignored",
       {},
       "my_own_key = 1\n[my_table]\nx = \"y\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.cloud_sync, CloudSyncSettings{});
         EXPECT_FALSE(c.remote_access);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, since later cases, such as those with an empty env map, rely
    // on the variables of earlier ones being gone.
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    WriteConfig(c.file);
    auto cfg = LoadMinimal();
    // An ASSERT leaves the whole test, so a failed load also skips the remaining cases; the
    // EXPECTs inside check let them go on.
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    c.check(*cfg);
  }
}

// Agent directory keys are lenient where other known keys are strict: a wrong type is logged and
// the load succeeds.
TEST_F(LoadTest, AgentDirectoryKeysOfTheWrongType) {
  WriteConfig(
      "claude_project_dirs = [\"/a\", 7]\ncodex_sessions_dirs = \"/single\"\n"
      "cursor_project_dirs = []\n");
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // One bad element discards the whole list, "/a" included. The key still counts as configured, so
  // the agent ends up with no directories instead of its defaults.
  EXPECT_TRUE(cfg->ResolveDirs("claude").empty());
  EXPECT_TRUE(cfg->IsUserConfigured("claude"));
  // A plain string is not taken as a list of one. The key is passed over, leaving the default
  // directory and the default source.
  EXPECT_EQ(cfg->ResolveDirs("codex"), std::vector<std::string>{home_ + "/.codex/sessions"});
  EXPECT_FALSE(cfg->IsUserConfigured("codex"));
  // An empty array is valid and means that this agent is not scanned, which differs from leaving
  // the key out.
  EXPECT_TRUE(cfg->ResolveDirs("cursor").empty());
  EXPECT_TRUE(cfg->IsUserConfigured("cursor"));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("config: claude_project_dirs: expected string array: element is integer"));
  EXPECT_THAT(log, HasSubstr("config: codex_sessions_dirs: expected string array: got string"));
}

// A key nothing reads (a typo of a real one, or a setting that only a flag
// gives) is named once, with the file, however often the file is loaded.
TEST_F(LoadTest, UnknownKeysAreNamedOnce) {
  WriteConfig(
      "port = 3000\ngithub_tokn = \"x\"\nclaude_project_dirs = [\"/a\"]\nremote_access = true\n"
      "[proxy]\nmdoe = \"caddy\"\nbind_host = \"127.0.0.1\"\n[pg]\nurl = \"postgres://h/db\"\n"
      "[auth]\naccess_token = \"t\"\n[extra]\nx = 1\n");
  // Each pass builds a new Config, so the memory of what was already reported must outlive any one
  // record. The first pass also adds cursor_secret to the file, and the later ones must accept it
  // as known.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LoadMinimal().ok());
  const std::string log = LogText();
  for (const char* key : {"port", "github_tokn", "proxy.mdoe", "extra"}) {
    SCOPED_TRACE(key);
    const std::string line =
        std::string("warning: config: unknown key \"") + key + "\" in " + ConfigPath() + " is ignored\n";
    // Searching again from one character past the first hit finds a repeated warning, if there is
    // one.
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "warned twice:\n" << log;
  }
  // The closing quote in the pattern keeps "auth" from matching a longer name such as
  // "auth.access_token". "extra.x" is listed because an unknown table is reported once by its own
  // name, without its members.
  for (const char* key : {"claude_project_dirs", "remote_access", "proxy.bind_host", "pg.url", "auth",
                          "auth.access_token", "extra.x", "cursor_secret"}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(std::string("key \"") + key + "\""))) << key;
  }
}

// Every key that the program's own saves write is one that it reads.
TEST_F(LoadTest, KeysTheProgramWritesAreKnown) {
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  ASSERT_TRUE(cfg->SaveTerminalConfig({.mode = "custom", .custom_bin = "/bin/x", .custom_args = "-a"}).ok());
  ASSERT_TRUE(cfg->SaveGithubToken("ghp_x").ok());
  AuthCredentials creds;
  creds.access_token = "a";
  // An empty permissions list is not written, so it needs an element for its key to reach the
  // file.
  creds.permissions = {"read"};
  ASSERT_TRUE(cfg->SaveAuthCredentials(creds).ok());
  ASSERT_TRUE(cfg->SaveCloudSyncSettings({}).ok());
  ASSERT_TRUE(cfg->SaveTelemetryEnabled(true).ok());
  // SaveSettings stores any key it is given, known or not, so only the load at the end can show
  // that these names are read back.
  ASSERT_TRUE(cfg->SaveSettings({{"remote_access", TomlValue(true)},
                                 {"context_file_patterns", TomlValue::Strings({"*.md"})},
                                 {"claude_project_dirs", TomlValue::Strings({"/a"})},
                                 {"workos_client_id", TomlValue("client")}})
                  .ok());
  // No token is set at this point, so this generates one and puts auth_token in the file.
  ASSERT_TRUE(cfg->EnsureAuthToken().ok());
  // The load that matters: unknown keys are reported while reading, and the load at the start ran
  // before any of these saves.
  ASSERT_TRUE(LoadMinimal().ok());
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("unknown key"))) << testing::ReadFile(ConfigPath());
}

TEST_F(LoadTest, KnownKeyOfTheWrongTypeFailsNamingTheKey) {
  // Keys are dotted paths with their quotes, so "proxy" matches only the table itself and not
  // "proxy.public_port". The values show that nothing is converted: the string "8443" is no
  // integer and 1 is no boolean.
  struct {
    const char* file;
    const char* key;
  } cases[] = {
      {"github_token = 5\n", "\"github_token\""},
      {"remote_access = \"yes\"\n", "\"remote_access\""},
      {"[proxy]\npublic_port = \"8443\"\n", "\"proxy.public_port\""},
      {"public_origins = [\"http://a\", 1]\n", "\"public_origins\""},
      {"proxy = \"caddy\"\n", "\"proxy\""},
      {"[auth]\npermissions = \"all\"\n", "\"auth.permissions\""},
      {"[cloudsync]\nenabled = 1\n", "\"cloudsync.enabled\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteConfig(c.file);
    auto cfg = LoadMinimal();
    ASSERT_FALSE(cfg.ok());
    // The file is named before the decoder's words.
    EXPECT_THAT(cfg.status().message(),
                HasSubstr("loading config file: parsing config: " + ConfigPath() + ": "));
    EXPECT_THAT(cfg.status().message(), HasSubstr(c.key));
    // None of these files has a cursor secret, which a successful load would add. Equal bytes
    // prove that the load stopped before that step.
    EXPECT_EQ(testing::ReadFile(ConfigPath()), c.file);  // never rewritten
  }
}

TEST_F(LoadTest, CorruptOrUnreadableFileFailsAndStaysUntouched) {
  const std::string corrupt = "github_token = \"abc\"\n[proxy\nmode = \"caddy\"\n";
  WriteConfig(corrupt);
  auto cfg = LoadMinimal();
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.status().message(),
              HasSubstr("loading config file: parsing config: " + ConfigPath() + ": line 2"));
  EXPECT_EQ(testing::ReadFile(ConfigPath()), corrupt);

  if (::geteuid() != 0) {  // root reads anything
    WriteConfig("github_token = \"abc\"\n");
    ASSERT_EQ(::chmod(ConfigPath().c_str(), 0), 0);
    auto unreadable = LoadMinimal();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_THAT(unreadable.status().message(), HasSubstr("permission denied"));
    ::chmod(ConfigPath().c_str(), 0600);
    // Reading works again because the mode was restored just before. The old content shows that an
    // unreadable file is not treated as a missing one and replaced.
    EXPECT_EQ(testing::ReadFile(ConfigPath()), "github_token = \"abc\"\n");
  }
}

TEST_F(LoadTest, ServeFlagsReplaceFileValues) {
  WriteConfig(
      "public_url = \"http://files.example:8080\"\n"
      "public_origins = [\"http://10.0.0.1\"]\n"
      "[proxy]\nallowed_subnets = [\"10/8\"]\n");
  StringListFlag origins;
  origins.Set("http://10.0.0.5:3000");
  // This occurrence splits into three pieces; the blank one is dropped and the other two are
  // trimmed and appended, which gives three origins together with the first call.
  origins.Set(" http://10.0.0.6 , ,http://10.0.0.7");
  EXPECT_EQ(origins.String(), "http://10.0.0.5:3000,http://10.0.0.6,http://10.0.0.7");
  // "base-path" is not among the flags of ServeFlagSpecs; a name that is not known is passed over
  // without an error.
  GivenFlags flags = {
      {"public-origin", origins.String()}, {"host", "0.0.0.0"},      {"port", "4000"}, {"no-browser", "true"},
      {"allowed-subnet", "192.168/16"},    {"base-path", "/ignored"}};
  auto cfg = Load(&flags);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->host, "0.0.0.0");
  EXPECT_TRUE(cfg->host_explicit);
  EXPECT_EQ(cfg->port, 4000);
  EXPECT_TRUE(cfg->no_browser);
  EXPECT_EQ(cfg->public_url, "http://files.example:8080");
  // The flag's origins replace the file's; the public URL's origin stays trusted.
  EXPECT_THAT(cfg->public_origins, ElementsAre("http://10.0.0.5:3000", "http://10.0.0.6", "http://10.0.0.7",
                                               "http://files.example:8080"));
  // The flag's list takes the place of the file's 10/8, and the shorthand 192.168/16 is filled up
  // with zero octets.
  EXPECT_THAT(cfg->proxy.allowed_subnets, ElementsAre("192.168.0.0/16"));

  // Loading the same file without flags gives the file's values again, so flags change the record
  // in memory and are not written back.
  auto without = Load(nullptr);
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->host_explicit);
  EXPECT_THAT(without->public_origins, ElementsAre("http://10.0.0.1", "http://files.example:8080"));
  EXPECT_THAT(without->proxy.allowed_subnets, ElementsAre("10.0.0.0/8"));

  // A -public-url flag adds its origin to the list that holds the file's URL.
  GivenFlags url_only = {{"public-url", "http://flag.example"}};
  auto with_url = Load(&url_only);
  ASSERT_TRUE(with_url.ok());
  EXPECT_EQ(with_url->public_url, "http://flag.example");
  // The first normalisation appends the origin of the file's URL to the list. The flag then
  // replaces public_url but not the list, and the second normalisation appends the flag's origin,
  // so the replaced URL's origin stays trusted.
  EXPECT_THAT(with_url->public_origins,
              ElementsAre("http://10.0.0.1", "http://files.example:8080", "http://flag.example"));

  // The whole text must be a number; the leading 80 is not taken on its own.
  GivenFlags bad_port = {{"port", "80x"}};
  EXPECT_FALSE(Load(&bad_port).ok());
}

TEST_F(LoadTest, LoadNormalisesTwiceSoAFlagPortConflictsWithTheFileURL) {
  WriteConfig("public_url = \"https://10.0.0.5\"\n[proxy]\nmode = \"caddy\"\n");
  auto plain = Load(nullptr);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  // The file names no port. Normalisation writes the default 8443 into the URL, and running it a
  // second time leaves the result as it is.
  EXPECT_EQ(plain->public_url, "https://10.0.0.5:8443");
  EXPECT_EQ(plain->proxy.bind_host, "127.0.0.1");
  GivenFlags flags = {{"public-port", "9443"}};
  auto cfg = Load(&flags);
  // By the time the flag sets 9443, the first normalisation has already put 8443 into the URL. The
  // second one sees an explicit port that differs from the configured one and refuses, although
  // the user never wrote 8443.
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(),
            "invalid public url: \"https://10.0.0.5:8443\" conflicts with configured public port "
            "9443");
}

TEST_F(LoadTest, PGServeIgnoresTheFilesPublicSettings) {
  WriteConfig(
      "remote_access = true\npublic_url = \"http://box.example\"\n"
      "public_origins = [\"http://x.example\"]\n[proxy]\nmode = \"caddy\"\n"
      "[pg]\nurl = \"postgres://db/x\"\n");
  auto cfg = LoadPGServe(nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_FALSE(cfg->remote_access);
  EXPECT_EQ(cfg->public_url, "");
  EXPECT_TRUE(cfg->public_origins.empty());
  // Equality with a blank record also covers bind_host: the caddy mode from the file is gone, so
  // no proxy defaults are filled in either.
  EXPECT_EQ(cfg->proxy, ProxyConfig{});
  EXPECT_EQ(cfg->pg.url, "postgres://db/x");
  EXPECT_EQ(cfg->cursor_secret.size(), 44u);

  GivenFlags flags = {{"public-url", "http://pg.example"}, {"host", "0.0.0.0"}};
  auto flagged = LoadPGServe(&flags);
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(flagged->public_url, "http://pg.example");
  // Only the flag's origin appears. Unlike with Load, the file's URL never enters the record, so
  // its origin is not left behind in the list.
  EXPECT_THAT(flagged->public_origins, ElementsAre("http://pg.example"));
  EXPECT_TRUE(flagged->host_explicit);
}

TEST(ServeFlagsTest, SpecsAndLists) {
  auto specs = ServeFlagSpecs();
  // An ASSERT, because the checks below index into the span and would read past its end if it were
  // shorter.
  ASSERT_EQ(specs.size(), 12u);
  std::vector<std::string> names;
  for (const auto& s : specs) names.emplace_back(s.name);
  // The order is part of the contract, and the checks on specs[6] and specs[3] below depend on it.
  EXPECT_THAT(names, ElementsAre("host", "port", "public-url", "public-origin", "proxy", "caddy-bin",
                                 "proxy-bind-host", "public-port", "tls-cert", "tls-key", "allowed-subnet",
                                 "no-browser"));
  EXPECT_EQ(specs[6].usage, "Local interface/IP for managed Caddy to bind (default: 127.0.0.1)");
  EXPECT_EQ(specs[3].kind, FlagKind::kStringList);

  EXPECT_TRUE(splitFlagList("").empty());
  // The text splits into four pieces, of which the blank second and the empty last are dropped.
  EXPECT_THAT(splitFlagList(" a, ,b ,"), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace tarnwick::config
