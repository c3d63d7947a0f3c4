/*
 * Checks the help and version text, the dispatch of command words, the missing-directory warnings
 * and the reading of CI. The dispatch cases call Run in-process with string streams and compare
 * status, output and log; one test starts the built binary instead. The fixture gives each of its
 * tests a data directory through TARNWICK_DATA_DIR, and cases that must stop before real work
 * point that variable below a plain file, where loading the configuration fails. Environment and
 * log output belong to the whole process, so these tests must run one after another within it and
 * reset what they change.
 */
#include "cmd/tarnwick/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/serve.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/log.h"
#include "internal/parser/registry.h"
#include "internal/testutil/prereq.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

TEST(CliTest, VersionSpellings) {
  for (const char* arg : {"--version", "-v", "version"}) {
    SCOPED_TRACE(arg);
    std::ostringstream out, err;
    // The qualifier is needed: a test body belongs to a class derived from ::testing::Test, whose
    // own Run member would otherwise be found first.
    EXPECT_EQ(cmd::Run({arg}, out, err), 0);
    EXPECT_EQ(out.str(), VersionLine() + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

// FullMatch covers the whole string, so a trailing newline would fail. The version starts with
// three numbers and may carry a suffix without spaces: 1.2.3-rc1 passes, v1.2.3 does not. The
// commit is lower-case hex or the word unknown, and the build time must end in Z.
TEST(CliTest, VersionLineShape) {
  EXPECT_TRUE(RE2::FullMatch(
      VersionLine(),
      R"(tarnwick \d+\.\d+\.\d+\S* \(commit (?:[0-9a-f]+|unknown), built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))"))
      << VersionLine();
}

// Compares the binary's output with the version facts linked into this test, so both have to be
// built from the same values.
TEST(CliTest, BinaryPrintsVersion) {
  const std::string command = std::string(testing::TarnwickBinary()) + " --version";
  // With pclose as the deleter the pipe is closed even when an ASSERT below leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(p, nullptr);
  char buf[256] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p.get()), nullptr);
  EXPECT_EQ(std::string(buf), VersionLine() + "\n");
}

// Blank lines are kept as empty strings, which the section loops need to find the end of a
// section. The final newline adds no extra element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CliTest, HelpTextLayout) {
  std::string help = HelpText("v0.9.3");
  ASSERT_EQ(help.back(), '\n');
  std::vector<std::string> lines = Lines(help);
  // Indexes 0 to 6 are read below, so fewer lines would mean reading past the end. They follow the
  // order of the appends in HelpText: a line added above "Usage:" shifts them.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "tarnwick v0.9.3 - Local web viewer for AI agent sessions");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[4], "Data is stored in ~/.tarnwick/ by default.");
  EXPECT_EQ(lines[6], "Usage:");

  // Descriptions begin in column 36 in the command list, 30 in the variables.
  EXPECT_THAT(help, ::testing::HasSubstr(
                        "\n  tarnwick [flags]                 Start the server (default command)\n"));
  EXPECT_THAT(help, ::testing::HasSubstr(
                        "\n  tarnwick token-use <session-id>  Show token usage for a session (JSON)\n"));
  EXPECT_THAT(
      help, ::testing::HasSubstr("\n  TARNWICK_PG_ALLOW_INSECURE Allow plaintext PG connections (true/1)\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("\n  AMP_DIR                    Amp threads directory\n"));
  EXPECT_THAT(help,
              ::testing::HasSubstr("\n  TARNWICK_PG_SCHEMA         PG schema name (default \"tarnwick\")\n"));
  // Index 7 is the first row after "Usage:". The loop stops on the blank line, so the next `++i`
  // lands on the following heading and the one after that on the first variable.
  size_t i = 7;
  int commands = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i, ++commands) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(lines[i].size(), 35u);
    EXPECT_EQ(lines[i].substr(0, 11), "  tarnwick ");
    // Index 34 is column 35, the last one before the description, and index 35 is column 36, where
    // it must start. The size check above keeps both in range.
    EXPECT_EQ(lines[i][34], ' ');
    EXPECT_NE(lines[i][35], ' ');
  }
  // The number of rows in kCommands; a row added there has to be counted here.
  EXPECT_EQ(commands, 15);
  ASSERT_LT(i + 1, lines.size());
  EXPECT_EQ(lines[++i], "Environment variables:");
  std::set<std::string> vars;
  for (++i; i < lines.size() && !lines[i].empty(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(lines[i].size(), 29u);
    // Index 28 is column 29. A name of more than 26 characters would reach it and fail here, so
    // this also limits the variable names the registry may bring in.
    EXPECT_EQ(lines[i][28], ' ');
    EXPECT_NE(lines[i][29], ' ');
    // The name runs from index 2 to the next space: for AMP_DIR that space is at index 9, which
    // gives 9 - 2 = 7 characters.
    vars.insert(lines[i].substr(2, lines[i].find(' ', 2) - 2));
  }
  // Every agent's directory variable, and the settings the README names.
  for (const parser::AgentDef& agent : parser::AgentRegistry()) {
    if (agent.env_var.empty()) continue;
    EXPECT_TRUE(vars.count(agent.env_var)) << agent.env_var;
  }
  // POSITRON_DIR and DEVIN_DIR are not in kEnvVars, so finding them shows that rows taken from the
  // registry are printed.
  for (const char* name : {"TARNWICK_DATA_DIR", "TARNWICK_PRICING_URL", "TARNWICK_AGENT_SERVICE_URL",
                           "TARNWICK_PG_URL", "POSITRON_DIR", "DEVIN_DIR"}) {
    EXPECT_TRUE(vars.count(name)) << name;
  }
  EXPECT_THAT(help, ::testing::HasSubstr("\n  KIRO_IDE_DIR               Kiro IDE directory\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("\n\nWatcher excludes:\n  Add \"watch_exclude_patterns\" to"));
  EXPECT_THAT(help, ::testing::HasSubstr("\n\nMultiple directories:\n"));
  EXPECT_THAT(help, ::testing::EndsWith("\n  override config file arrays.\n"));
  EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("import")));
}

// Runs the program in-process on an empty data directory of its own.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    // `had_old_` tells an unset variable from one set to an empty string, so that TearDown can
    // restore either.
    const char* old = std::getenv("TARNWICK_DATA_DIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TARNWICK_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) {
      setenv("TARNWICK_DATA_DIR", old_.c_str(), 1);
    } else {
      unsetenv("TARNWICK_DATA_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  // Meaningful only while `had_old_` is true.
  std::string old_;
  bool had_old_ = false;
};

// Expected usage, built from the flag definitions so that comparisons follow a changed flag; parts
// of the literal wording are pinned in ServeUsageNamesTheCommand. `serve` has to be built first,
// because it is given the flag set whose text is returned.
std::string ServeUsage() {
  FlagSet fs("tarnwick", ErrorHandling::kExitOnError);
  ServeFlags serve(&fs);
  return kServeUsageHead + fs.DefaultsText();
}

// Each row shows by its exact output which command was reached. The rows are chosen to end early,
// for example in a refusal, a usage text or a failed configuration, so that no server is left
// running.
TEST_F(DispatchTest, CommandWords) {
  // A data directory below a plain file: a command line that reaches the
  // server fails at once while loading the configuration, before anything
  // starts, which shows that it got there (and with which flags).
  std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  // Opening a path below a plain file fails with "not a directory" for root as well, which a block
  // by permissions would not achieve.
  const std::string kUnloadable = blocker + "/data";
  const std::string kServeLog =
      "loading config: loading config file: open " + kUnloadable + "/config.toml: not a directory";
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string log = "";     // the one process log line expected ("" none)
    bool unloadable = false;  // run with the data directory above
  } cases[] = {
      // No command word, a flag, or an unknown word: the server. Its fatal
      // start-up errors are logged, and written on standard error too since
      // the log goes elsewhere here.
      {{}, 1, "", "fatal: " + kServeLog + "\n", kServeLog, true},
      {{"-port", "4000"}, 1, "", "fatal: " + kServeLog + "\n", kServeLog, true},
      {{"serve", "-port", "4000"}, 1, "", "fatal: " + kServeLog + "\n", kServeLog, true},
      {{"--port=4000", "--no-browser", "stray", "-x"}, 1, "", "fatal: " + kServeLog + "\n", kServeLog, true},
      {{"Version"}, 1, "", "fatal: " + kServeLog + "\n", kServeLog, true},
      // Serve flags reach the configuration.
      {{"-proxy", "nginx"},
       1,
       "",
       "fatal: loading config: invalid proxy mode \"nginx\"\n",
       "loading config: invalid proxy mode \"nginx\""},
      // Bad serve flags end with status 2 and the usage; help with 0.
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + ServeUsage()},
      {{"serve", "-port"}, 2, "", "flag needs an argument: -port\n" + ServeUsage()},
      {{"-port", "abc"}, 2, "", "invalid value \"abc\" for flag -port: parse error\n" + ServeUsage()},
      {{"-no-browser=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -no-browser: parse error\n" + ServeUsage()},
      {{"-help"}, 0, "", ServeUsage()},
      {{"serve", "-h"}, 0, "", ServeUsage()},
      // Help and version words.
      {{"help"}, 0, HelpText(kVersion), ""},
      {{"--help"}, 0, HelpText(kVersion), ""},
      {{"-h"}, 0, HelpText(kVersion), ""},
      {{"version", "extra"}, 0, VersionLine() + "\n", ""},
      // Commands of later releases.
      {{"pg"}, 1, "", "usage: tarnwick pg <push|status|serve>\n"},
      {{"pg", "sync"}, 1, "", "unknown pg command: sync\n"},
      {{"mcp", "-x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage: tarnwick mcp [flags]\n\n"
       "Run an MCP server exposing read-only session retrieval tools.\n\nFlags:\n"
       "  -http string\n    \tServe over StreamableHTTP on this address (e.g. 127.0.0.1:8085) instead of "
       "stdio. Bare port forms (':8085', '8085') bind to loopback only; non-loopback hosts require "
       "--http-allow-insecure.\n"
       "  -http-allow-insecure\n    \tAllow --http to bind a non-loopback address. Requires an auth token "
       "(auth_token in config.toml, or enable remote_access) and then enforces Authorization: Bearer on "
       "every request.\n"
       "  -pg\n    \tRead session data from configured PostgreSQL instead of local SQLite.\n"},
      {{"import"},
       1,
       "",
       "usage: tarnwick import --type <type> <path>\n  --type   claude-ai or chatgpt\n  <path>   .zip file, "
       "directory, or .json (claude-ai only)\n"},
      {{"auth"}, 1, "", "usage: tarnwick auth <login|logout|status>\n"},
      {{"auth", "signin"}, 1, "", "unknown auth command: signin\n"},
      {{"auth", "logout"}, 0, "Not logged in.\n", ""},
      {{"auth", "status"}, 0, "Not logged in.\nRun 'tarnwick auth login' to authenticate.\n", ""},
      {{"auth", "whoami"}, 0, "Not logged in.\nRun 'tarnwick auth login' to authenticate.\n", ""},
      {{"auth", "gateway-key"}, 1, "", "not logged in\n"},
      // The one-shot commands are reached (their refusals, before any work).
      {{"sync", "stray"}, 1, "", "error: unexpected arguments: stray\n"},
      {{"token-use"}, 1, "", "usage: tarnwick token-use <session-id>\n"},
      {{"prune"},
       1,
       "",
       "error: at least one filter is required\nuse --project, --max-messages, --before, or "
       "--first-message\n"},
      {{"projects", "-x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage: tarnwick projects [flags]\n\nList all projects with "
       "session counts.\n\nFlags:\n  -json\n    \tOutput as JSON array\n"},
      {{"update", "-x"},
       2,
       "",
       "flag provided but not defined: -x\nUsage: tarnwick update [flags]\n\nFlags:\n  -check\n    \tCheck "
       "for updates "
       "without installing\n  -force\n    \tForce check (ignore cache)\n  -yes\n    \tInstall without "
       "confirmation "
       "prompt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Set again for each row, because the value from the row before would otherwise stay in force.
    setenv("TARNWICK_DATA_DIR", c.unloadable ? kUnloadable.c_str() : dir_.c_str(), 1);
    std::vector<std::string> logged;
    // The callback holds a reference to `logged`, so the log must be switched away from it before
    // the vector goes out of scope at the end of the iteration.
    base::SetLogOutputCallback([&logged](std::string_view line) { logged.emplace_back(line); });
    std::ostringstream out, err;
    int status = cmd::Run(c.args, out, err);
    base::SetLogOutputStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    if (c.log.empty()) {
      EXPECT_THAT(logged, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // "YYYY/MM/DD HH:MM:SS " + text + "\n"
      ASSERT_GT(logged[0].size(), 20u);
      // The time stamp takes 10 + 1 + 8 + 1 = 20 characters and differs from run to run, so the
      // comparison starts after it.
      EXPECT_EQ(logged[0].substr(20), c.log + "\n");
    }
  }
}

// A configuration that cannot be loaded is said in one form by every
// command, as by the server: "fatal: loading config: <cause>" on standard
// error, status 1, no process log line (with its time) and nothing done.
TEST_F(DispatchTest, EveryCommandSaysABrokenConfigurationInOneForm) {
  std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  const std::string unloadable = blocker + "/data";
  setenv("TARNWICK_DATA_DIR", unloadable.c_str(), 1);
  const std::string line =
      "fatal: loading config: loading config file: open " + unloadable + "/config.toml: not a directory\n";
  // The export lies in the fixture's own directory, beside the blocker, so the path exists and a
  // missing file cannot be the reason for the failure.
  const std::string export_file = dir_ + "/a-claude-ai-export-of-more-than-forty-characters.json";
  std::ofstream(export_file) << "[]";
  // The arguments are complete, so that no refusal such as the missing filter of `prune` or the
  // missing id of `token-use` takes the place of the expected line. The empty row is the server.
  const std::vector<std::string> commands[] = {
      {},
      {"sync"},
      {"sync", "-full"},
      {"projects"},
      {"projects", "-json"},
      {"token-use", "claude:a-session-id-of-more-than-forty-characters-long"},
      {"prune", "--project", "p"},
      {"import", "-type", "claude-ai", export_file},
      {"auth", "gateway-key"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> logged;
    base::SetLogOutputCallback([&logged](std::string_view l) { logged.emplace_back(l); });
    std::ostringstream out, err;
    int status = cmd::Run(args, out, err);
    base::SetLogOutputStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), line);
    // The server writes it to the process log as well, which says it on
    // standard error here, once: the line above stands for it.
    if (!args.empty()) {
      EXPECT_THAT(logged, ::testing::IsEmpty());
    }
  }
}

// Every command and subcommand answers each spelling of a help request with
// its usage and status 0, and does nothing else (no sign-in, no sync, no
// server): the data directory below cannot even be loaded. The usage is on
// standard output, but the server's, which goes to standard error as its
// flag errors do.
TEST_F(DispatchTest, EveryCommandAnswersHelp) {
  std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  setenv("TARNWICK_DATA_DIR", (blocker + "/data").c_str(), 1);
  struct {
    std::vector<std::string> words;
    std::string first_line;  // of the usage
    std::string mentions;    // a flag or command the usage lists ("" none)
  } cases[] = {
      {{"serve"}, "Usage: tarnwick [serve] [flags]", "-port int"},
      {{"sync"}, "Usage: tarnwick sync [flags]", "-full"},
      {{"pg"}, "Usage: tarnwick pg <push|status|serve> [flags]", "  status  Show PostgreSQL sync status"},
      {{"pg", "push"}, "Usage: tarnwick pg push [flags]", "-exclude-projects string"},
      {{"pg", "status"}, "Usage: tarnwick pg status", ""},
      {{"pg", "serve"}, "Usage: tarnwick pg serve [flags]", "-base-path string"},
      {{"mcp"}, "Usage: tarnwick mcp [flags]", "-http-allow-insecure"},
      {{"auth"}, "Usage: tarnwick auth <login|logout|status>", "  logout  Clear stored credentials"},
      {{"auth", "login"}, "Usage: tarnwick auth login", ""},
      {{"auth", "logout"}, "Usage: tarnwick auth logout", ""},
      {{"auth", "status"}, "Usage: tarnwick auth status", ""},
      {{"auth", "whoami"}, "Usage: tarnwick auth whoami", ""},
      {{"auth", "gateway-key"}, "Usage: tarnwick auth gateway-key", ""},
      {{"token-use"}, "Usage: tarnwick token-use <session-id>", ""},
      {{"prune"}, "Usage: tarnwick prune [flags]", "-max-messages int"},
      {{"projects"}, "Usage: tarnwick projects [flags]", "-json"},
      {{"import"}, "Usage: tarnwick import --type <type> <path>", "-type string"},
      {{"update"}, "Usage: tarnwick update [flags]", "-check"},
      {{"version"}, "Usage: tarnwick version", ""},
      {{"completions"}, "Usage: tarnwick completions <bash|zsh|fish>", ""},
  };
  for (const auto& c : cases) {
    // The help word comes after the full command words, so `pg push -h` asks the subcommand and
    // not `pg`. The command word stays in first place, where Run looks for it.
    for (const char* ask : {"-h", "-help", "--help"}) {
      std::vector<std::string> args = c.words;
      args.emplace_back(ask);
      SCOPED_TRACE(::testing::PrintToString(args));
      std::vector<std::string> logged;
      base::SetLogOutputCallback([&logged](std::string_view line) { logged.emplace_back(line); });
      std::ostringstream out, err;
      int status = cmd::Run(args, out, err);
      base::SetLogOutputStderr();
      EXPECT_EQ(status, 0);
      EXPECT_THAT(logged, ::testing::IsEmpty());
      // Compares the whole word list, so `pg serve` is not caught: its usage is expected on
      // standard output.
      const bool on_stderr = c.words == std::vector<std::string>{"serve"};
      const std::string usage = on_stderr ? err.str() : out.str();
      EXPECT_EQ(on_stderr ? out.str() : err.str(), "");
      EXPECT_THAT(usage, ::testing::StartsWith(c.first_line + "\n"));
      if (!c.mentions.empty()) {
        EXPECT_THAT(usage, ::testing::HasSubstr(c.mentions));
      }
      // A description or a flag list follows the synopsis line.
      EXPECT_THAT(usage, ::testing::ContainsRegex("\n\n[A-Z]"));
    }
  }
}

// These literals pin the first and the last flag, so a flag listed before -allowed-subnet or after
// -tls-key changes what is expected here.
TEST_F(DispatchTest, ServeUsageNamesTheCommand) {
  std::string usage = ServeUsage();
  EXPECT_THAT(usage,
              ::testing::StartsWith("Usage: tarnwick [serve] [flags]\n\nFlags:\n  -allowed-subnet value\n"));
  EXPECT_THAT(usage,
              ::testing::HasSubstr("\n  -host string\n    \tHost to bind to (default \"127.0.0.1\")\n"));
  EXPECT_THAT(usage,
              ::testing::EndsWith("  -tls-key string\n    \tTLS key path for managed Caddy HTTPS mode\n"));
}

// Two of the five paths lead to a warning; the existing directory, the plain file and the S3
// location stay silent. The warnings come in the order of `dirs`.
TEST_F(DispatchTest, WarnMissingDirs) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  std::vector<std::string> dirs = {dir_, file, dir_ + "/missing", "s3://bucket/prefix", locked + "/inner"};
  // Root may search a directory whatever its mode, so stat gets as far as finding `inner` missing;
  // other users are refused at `locked`.
  bool root = geteuid() == 0;
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  std::ostringstream err;
  WarnMissingDirs(dirs, "claude", err);
  // Access is given back before the comparison, so that remove_all in TearDown can read and delete
  // the directory.
  chmod(locked.c_str(), 0700);
  std::string want = "warning: claude directory not found: " + dir_ + "/missing\n";
  if (root) {
    want += "warning: claude directory not found: " + locked + "/inner\n";
  } else {
    want += "warning: claude directory inaccessible: stat " + locked + "/inner: permission denied\n";
  }
  EXPECT_EQ(err.str(), want);
}

// CI is read as the build (CMakeLists.txt) and the browser tests' runner
// (web/e2e/run) read it: a CI run unless it is unset, empty, "0" or "false".
TEST(CiReadingTest, AMissingPrerequisiteFailsOnlyInACiRun) {
  // Letter case does not matter for "false", and the whole value is compared: "falsey" counts as a
  // CI run.
  struct {
    const char* value;  // nullptr: unset
    bool ci;
  } cases[] = {
      {nullptr, false}, {"", false},    {"false", false}, {"FALSE", false}, {"False", false},
      {"0", false},     {"true", true}, {"1", true},      {"yes", true},    {"falsey", true},
  };
  // The value is copied because setenv and unsetenv below may invalidate the pointer; afterwards
  // `saved` only tells whether the variable was set.
  const char* saved = std::getenv("CI");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("CI", c.value, 1);
    } else {
      unsetenv("CI");
    }
    // EXPECT lets the loop go on after a mismatch, so the variable is still restored at the end.
    EXPECT_EQ(testutil::InCI(), c.ci);
  }
  if (saved) {
    setenv("CI", saved_value.c_str(), 1);
  } else {
    unsetenv("CI");
  }
}

}  // namespace
}  // namespace tarnwick::cmd
