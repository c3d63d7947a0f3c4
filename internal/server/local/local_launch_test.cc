// The resume, opener and open-path routes against fake programs: every
// program they may start is a small script written here that records what
// it was given, on a $PATH made of nothing else.
#include "internal/server/local/local_launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/config/config_test_util.h"
#include "internal/proc/proc.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/procfs.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server::testing {
namespace {

using std::chrono::milliseconds;

// What a fake program recorded of one start.
struct Record {
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;
  pid_t pid = 0;
};

// Fake programs in a directory of their own, which with a link to bash is
// the whole $PATH while the object lives.
class FakePrograms {
 public:
  FakePrograms() : bin_(dir_.Mkdir("bin")), records_(dir_.Mkdir("records")) {
    base::Result<std::string> bash = proc::LookPath("bash");
    EXPECT_TRUE(bash.ok()) << "bash is needed to run the fakes";
    bash_ = bash.ok() ? *bash : "/bin/bash";
    dir_.Symlink(bash_, "bin/bash");
    env_.Set("PATH", bin_);
    ResetOpenerCacheForTesting();
  }
  ~FakePrograms() {
    for (pid_t pid : sleepers_) ::kill(pid, SIGKILL);
    ResetOpenerCacheForTesting();
  }

  // A program `name` that records its start; terminals then run what they
  // were given in the form of their row (after -e, after --, or the one
  // word after -e); `then` runs last (say, "exec /bin/sleep 30").
  std::string Add(const std::string& name, const std::string& then = "") {
    const std::string rec = records_ + "/" + name;
    std::string script = "#!" + bash_ + "\n";
    script += "printf '%s\\0' \"$0\" \"$@\" > '" + rec + ".argv'\n";
    script += "pwd > '" + rec + ".cwd'\n";
    script += "echo $$ > '" + rec + ".pid'\n";
    script += ": > '" + rec + ".done'\n";
    script += then + "\n";
    script += "case \"$1\" in\n";
    script += "  -e) shift; if [ $# -eq 1 ]; then eval \"exec $1\"; else exec \"$@\"; fi;;\n";
    script += "  --) shift; exec \"$@\";;\n";
    script += "  start) shift; if [ \"$1\" = -- ]; then shift; exec \"$@\"; fi;;\n";
    script += "esac\n";
    const std::string path = dir_.Write("bin/" + name, script);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  // Waits up to 20 s for `name`'s record; nullopt when it never ran.
  std::optional<Record> Await(const std::string& name) {
    const std::string rec = records_ + "/" + name;
    for (int i = 0; i < 2000; ++i) {
      struct stat st;
      if (::stat((rec + ".done").c_str(), &st) == 0) {
        Record r;
        const std::string argv = testutil::ReadFile(rec + ".argv");
        for (size_t start = 0, nul; (nul = argv.find('\0', start)) != std::string::npos; start = nul + 1) {
          r.argv.push_back(argv.substr(start, nul - start));
        }
        r.cwd = testutil::ReadFile(rec + ".cwd");
        if (!r.cwd.empty()) r.cwd.pop_back();
        r.pid = static_cast<pid_t>(std::atol(testutil::ReadFile(rec + ".pid").c_str()));
        return r;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
  }
  // True when `name` has not run (checked after a short wait).
  bool NeverRan(const std::string& name) {
    std::this_thread::sleep_for(milliseconds(300));
    struct stat st;
    return ::stat((records_ + "/" + name + ".done").c_str(), &st) != 0;
  }
  void Forget(const std::string& name) { ::unlink((records_ + "/" + name + ".done").c_str()); }
  // Killed when the object goes.
  void KillLater(pid_t pid) { sleepers_.push_back(pid); }
  const std::string& bin() const { return bin_; }

 private:
  testutil::TempDir dir_;
  std::string bin_, records_, bash_;
  config::testing::ScopedEnv env_;
  std::vector<pid_t> sleepers_;
};

// Every byte but letters and digits percent-escaped, for a path segment.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class LaunchRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    cfg_ = std::make_shared<config::Config>();
    cfg_->data_dir = opts_.data_dir;
    opts_.terminal = std::make_shared<TerminalSettings>(
        config::TerminalConfig{},
        [cfg = cfg_](const config::TerminalConfig& t) { return cfg->SaveTerminalConfig(t); });
    project_ = dir_.File("project");
    std::filesystem::create_directories(project_);
  }

  void AddAgentSession(const std::string& id, const std::string& agent, std::optional<std::string> cwd) {
    db::Session s;
    s.id = id;
    s.project = "project";
    s.machine = "local";
    s.agent = agent;
    s.cwd = std::move(cwd);
    s.message_count = 1;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
  }

  // A POST from `remote` (loopback by default), through the whole chain.
  Reply Post(const std::string& target, const std::string& body, const std::string& remote = "127.0.0.1:5000",
             Headers headers = {}) {
    headers.Set("Host", "127.0.0.1:3815");
    headers.Set("Origin", "http://127.0.0.1:3815");
    auto req = Request::New("POST", target, std::move(headers), body, remote);
    EXPECT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    return Reply{rec.status(), rec.body(), rec.Header("Content-Type")};
  }
  Reply Resume(const std::string& id, const std::string& body, const std::string& remote = "127.0.0.1:5000",
               Headers headers = {}) {
    return Post("/api/v1/sessions/" + EscapeSegment(id) + "/resume", body, remote, std::move(headers));
  }

  std::shared_ptr<config::Config> cfg_;
  std::string project_;
};

TEST(ShellWordsTest, QuoteAndSplit) {
  const struct {
    std::string word, quoted;
  } quotes[] = {
      {"", ""},
      {"abc-DEF_09", "abc-DEF_09"},
      {"-abc", "'-abc'"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a;b", "'a;b'"},
      {"`x`", "'`x`'"},
      {"line\nfeed", "'line\nfeed'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"/home/u/my app", "'/home/u/my app'"},
  };
  for (const auto& c : quotes) EXPECT_EQ(shellQuote(c.word), c.quoted) << c.word;

  const struct {
    std::string text;
    std::vector<std::string> words;
    bool ok = true;
  } splits[] = {
      {"-- bash -c {cmd}", {"--", "bash", "-c", "{cmd}"}},
      {"-e 'bash -c \"{cmd}; exec bash\"'", {"-e", "bash -c \"{cmd}; exec bash\""}},
      {"  a\t\tb\n c  ", {"a", "b", "c"}},
      {"a\\ b \"c \\\"d\\\" \\x\" ''", {"a b", "c \"d\" \\x", ""}},
      {"a#b #comment here\nc", {"a#b", "c"}},
      {"'$(x)' $HOME `y`", {"$(x)", "$HOME", "`y`"}},
      {"one\\\ntwo", {"onetwo"}},
      {"'unterminated", {}, false},
      {"\"unterminated", {}, false},
      {"trailing\\", {}, false},
  };
  for (const auto& c : splits) {
    base::Result<std::vector<std::string>> got = SplitShellWords(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.words) << c.text;
    }
  }
}

TEST(TerminalArgsTest, ResumeAndDirectoryForms) {
  const std::string x = "claude --resume 'a'\"'\"'b'; exec bash";
  const std::string cmd = "claude --resume 'a'\"'\"'b'";
  const struct {
    std::string id;
    std::vector<std::string> resume, in_dir;
  } rows[] = {
      {"kitty", {"--", "bash", "-c", x}, {"--directory", "/w/p"}},
      {"gnome-terminal", {"--", "bash", "-c", x}, {"--working-directory=/w/p"}},
      {"wezterm", {"start", "--", "bash", "-c", x}, {"start", "--cwd", "/w/p"}},
      {"tilix",
       {"-e", "bash -c 'claude --resume '\"'\"'a'\"'\"'\"'\"'\"'\"'\"'\"'b'\"'\"'; exec bash'"},
       {"--working-directory=/w/p"}},
      {"xfce4-terminal",
       {"-e", "bash -c 'claude --resume '\"'\"'a'\"'\"'\"'\"'\"'\"'\"'\"'b'\"'\"'; exec bash'"},
       {"--default-working-directory=/w/p"}},
      {"konsole", {"-e", "bash", "-c", x}, {"--workdir", "/w/p"}},
      {"xterm", {"-e", "bash", "-c", x}, {}},
      {"alacritty", {"-e", "bash", "-c", x}, {"--working-directory", "/w/p"}},
      {"ghostty", {"-e", "bash", "-c", x}, {"--working-directory=/w/p"}},
      {"unknown", {"-e", "bash", "-c", x}, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(buildTerminalArgs(row.id, cmd), row.resume) << row.id;
    EXPECT_EQ(terminalArgsInDir(row.id, "/w/p"), row.in_dir) << row.id;
  }
}

TEST(TerminalArgsTest, TilixWordRunsTheCommandThroughBash) {
  // The one word a tilix row gets, evaluated as tilix's -e does, must give
  // the agent exactly the raw id.
  FakePrograms fakes;
  fakes.Add("tilix");
  fakes.Add("claude");
  const std::string id = "it's $(x); `y`";
  const std::string command = "claude --resume " + shellQuote(id);
  ASSERT_TRUE(launchProgram(fakes.bin() + "/tilix", buildTerminalArgs("tilix", command), "").ok());
  std::optional<Record> agent = fakes.Await("claude");
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->argv, (std::vector<std::string>{fakes.bin() + "/claude", "--resume", id}));
}

TEST(ExpandLocalPathTest, HomeRelativeAndCleaned) {
  config::testing::ScopedEnv env;
  env.Set("HOME", "/home/tester");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    std::string text, want;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/a/../b", "/home/tester/b"},
      {"~other/x", std::string(cwd) + "/~other/x"},
      {"/tmp//x/./y/", "/tmp/x/y"},
      {"rel/../file", std::string(cwd) + "/file"},
      {"-rf", std::string(cwd) + "/-rf"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = expandLocalPath(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(LaunchRoutesTest, HostileIdsReachTheAgentAsOneArgument) {
  FakePrograms fakes;
  fakes.Add("xterm");
  fakes.Add("claude");
  const struct {
    std::string raw, quoted;
  } ids[] = {
      {"it's", "'it'\"'\"'s'"},
      {"say \"hi\"", "'say \"hi\"'"},
      // Builtins only: $PATH holds nothing else, and an injection must be
      // able to succeed for its absence to mean anything.
      {"$(: > pwned)", "'$(: > pwned)'"},
      {"`: > pwned`", "'`: > pwned`'"},
      {"a; : > pwned", "'a; : > pwned'"},
      {"line\nfeed", "'line\nfeed'"},
      {"-rf", "'-rf'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.raw);
    AddAgentSession(c.raw, "claude", project_);
    Reply shown = Resume(c.raw, R"({"command_only":true})");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.json().value("command", ""), "cd '" + project_ + "' && claude --resume " + c.quoted);
    EXPECT_FALSE(shown.json().value("launched", true));

    fakes.Forget("xterm");
    fakes.Forget("claude");
    Reply launched = Resume(c.raw, R"({"opener_id":"xterm"})");
    ASSERT_EQ(launched.status, 200) << launched.body;
    EXPECT_TRUE(launched.json().value("launched", false)) << launched.body;
    EXPECT_EQ(launched.json().value("terminal", ""), "xterm");
    std::optional<Record> term = fakes.Await("xterm");
    ASSERT_TRUE(term.has_value());
    EXPECT_EQ(term->argv, (std::vector<std::string>{fakes.bin() + "/xterm", "-e", "bash", "-c",
                                                    "claude --resume " + c.quoted + "; exec bash"}));
    EXPECT_EQ(term->cwd, project_);
    std::optional<Record> agent = fakes.Await("claude");
    ASSERT_TRUE(agent.has_value());
    EXPECT_EQ(agent->argv, (std::vector<std::string>{fakes.bin() + "/claude", "--resume", c.raw}));
    EXPECT_EQ(agent->cwd, project_);
  }
  struct stat st;
  EXPECT_NE(::stat((project_ + "/pwned").c_str(), &st), 0) << "a quoted id ran as a command";
}

TEST_F(LaunchRoutesTest, ResumeCommandsPerAgent) {
  const std::string gone = dir_.File("gone");
  AddAgentSession("abc", "claude", project_);
  AddAgentSession("claude:pfx", "claude", project_);
  AddAgentSession("old", "claude", gone);
  AddAgentSession("codex:019a-b", "codex", project_);
  AddAgentSession("copilot:c1", "copilot", std::nullopt);
  AddAgentSession("gemini:g1", "gemini", std::nullopt);
  AddAgentSession("opencode:ses_1", "opencode", std::nullopt);
  AddAgentSession("amp:T-1", "amp", std::nullopt);
  AddAgentSession("cursor:k1", "cursor", project_);
  AddAgentSession("vscode-copilot:v1", "vscode-copilot", std::nullopt);
  const std::string cd = "cd '" + project_ + "' && ";
  const struct {
    std::string id, body;
    int status;
    std::string command = {}, cwd = {}, error = {};
  } cases[] = {
      {"abc", R"({"command_only":true})", 200, cd + "claude --resume abc", project_},
      {"abc", R"({"command_only":true,"skip_permissions":true,"fork_session":true})", 200,
       cd + "claude --resume abc --dangerously-skip-permissions --fork-session", project_},
      {"abc", R"({"command_only":true,"fork_session":true})", 200, cd + "claude --resume abc --fork-session",
       project_},
      {"claude:pfx", R"({"command_only":true})", 200, cd + "claude --resume pfx", project_},
      {"old", R"({"command_only":true})", 200, "claude --resume old", ""},
      {"codex:019a-b", R"({"command_only":true,"skip_permissions":true,"fork_session":true})", 200,
       "codex resume 019a-b", project_},
      {"copilot:c1", R"({"command_only":true})", 200, "copilot --resume=c1", ""},
      {"gemini:g1", R"({"command_only":true})", 200, "gemini --resume g1", ""},
      {"opencode:ses_1", R"({"command_only":true})", 200, "opencode --session ses_1", ""},
      {"amp:T-1", R"({"command_only":true})", 200, "amp --resume T-1", ""},
      // Cursor: its project is not a path and there is no transcript, so
      // the stored cwd stays unread and no workspace is added.
      {"cursor:k1", R"({"command_only":true})", 200, "cursor agent --resume k1", ""},
      {"abc", "", 200, cd + "claude --resume abc", project_, "no_terminal_found"},
      {"abc", "null", 200, cd + "claude --resume abc", project_, "no_terminal_found"},
      {"abc", R"({"command_only":"yes"})", 400, "", "", "invalid JSON body"},
      {"abc", "[1]", 400, "", "", "invalid JSON body"},
      {"abc", "{", 400, "", "", "invalid JSON body"},
      {"vscode-copilot:v1", "{", 400, "", "", "agent \"vscode-copilot\" does not support resume"},
      {"missing", "{", 404, "", "", "session not found"},
      {"abc", R"({"opener_id":"vscode"})", 400, "", "", "opener \"vscode\" not found"},
  };
  FakePrograms fakes;  // nothing installed
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    Reply got = Resume(c.id, c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    nlohmann::json j = got.json();
    if (c.status != 200) {
      EXPECT_EQ(j.value("error", ""), c.error);
      continue;
    }
    EXPECT_EQ(j.value("command", ""), c.command);
    EXPECT_EQ(j.value("cwd", ""), c.cwd);
    EXPECT_EQ(j.contains("cwd"), !c.cwd.empty());
    EXPECT_EQ(j.value("error", ""), c.error);
    EXPECT_FALSE(j.value("launched", true));
  }
  // A session in the trash is not found.
  ASSERT_TRUE(db_->SoftDeleteSession("abc").ok());
  EXPECT_EQ(Resume("abc", R"({"command_only":true})").status, 404);
}

TEST_F(LaunchRoutesTest, TerminalSettingsChooseHowAResumeStarts) {
  FakePrograms fakes;
  const std::string custom = fakes.Add("myterm");
  fakes.Add("claude");
  AddAgentSession("abc", "claude", project_);
  auto set = [&](const std::string& body) { return Post("/api/v1/config/terminal", body); };

  // Nothing stored: "auto", and with no terminal installed nothing starts.
  Reply initial = Get("/api/v1/config/terminal");
  EXPECT_EQ(initial.json(), nlohmann::json::parse(R"({"mode":"auto"})"));
  Reply none = Resume("abc", "{}");
  EXPECT_EQ(none.json().value("error", ""), "no_terminal_found");
  EXPECT_EQ(none.json().value("command", ""), "cd '" + project_ + "' && claude --resume abc");

  // "custom" with a bare name found on $PATH and no arguments.
  ASSERT_EQ(set(R"({"mode":"custom","custom_bin":"myterm"})").status, 200);
  Reply started = Resume("abc", "{}");
  EXPECT_TRUE(started.json().value("launched", false)) << started.body;
  EXPECT_EQ(started.json().value("terminal", ""), "myterm");
  std::optional<Record> term = fakes.Await("myterm");
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->argv,
            (std::vector<std::string>{custom, "-e", "bash", "-c", "claude --resume abc; exec bash"}));
  EXPECT_EQ(term->cwd, project_);
  ASSERT_TRUE(fakes.Await("claude").has_value());

  // Custom arguments, the command put into a word with text around it.
  fakes.Forget("myterm");
  ASSERT_EQ(set(R"({"mode":"custom","custom_bin":")" + custom +
                R"(","custom_args":"-- bash -c '{cmd}; exec bash'"})")
                .status,
            200);
  ASSERT_TRUE(Resume("abc", "{}").json().value("launched", false));
  term = fakes.Await("myterm");
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->argv,
            (std::vector<std::string>{custom, "--", "bash", "-c", "claude --resume abc; exec bash"}));

  // A program that is no executable file is no terminal.
  const std::string not_exec = dir_.File("plain-file");
  std::filesystem::copy_file(custom, not_exec);
  ::chmod(not_exec.c_str(), 0644);
  for (const std::string& bin : {not_exec, std::string("no-such-term"), dir_.File("project")}) {
    SCOPED_TRACE(bin);
    ASSERT_EQ(set(R"({"mode":"custom","custom_bin":")" + bin + R"("})").status, 200);
    EXPECT_EQ(Resume("abc", "{}").json().value("error", ""), "no_terminal_found");
  }

  // "clipboard": the command only.
  ASSERT_EQ(set(R"({"mode":"clipboard"})").status, 200);
  Reply clip = Resume("abc", "{}");
  EXPECT_FALSE(clip.json().value("launched", true));
  EXPECT_FALSE(clip.json().contains("error"));

  // "auto" takes the first terminal in table order (kitty before xterm).
  fakes.Add("xterm");
  fakes.Add("kitty");
  ResetOpenerCacheForTesting();
  ASSERT_EQ(set(R"({"mode":"auto"})").status, 200);
  Reply autod = Resume("abc", "{}");
  EXPECT_EQ(autod.json().value("terminal", ""), "kitty") << autod.body;
  term = fakes.Await("kitty");
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->argv, (std::vector<std::string>{fakes.bin() + "/kitty", "--", "bash", "-c",
                                                  "claude --resume abc; exec bash"}));
  EXPECT_TRUE(fakes.NeverRan("xterm"));

  // An editor is no terminal to resume in.
  fakes.Add("code");
  ResetOpenerCacheForTesting();
  Reply editor = Resume("abc", R"({"opener_id":"vscode"})");
  EXPECT_EQ(editor.json().value("error", ""), "unsupported_opener");
  EXPECT_FALSE(editor.json().value("launched", true));
  EXPECT_TRUE(fakes.NeverRan("code"));
}

TEST_F(LaunchRoutesTest, TerminalSettingsChecksAndSave) {
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid JSON"},
      {"{", 400, "invalid JSON"},
      {R"({"mode":5})", 400, "invalid JSON"},
      {R"({"mode":""})", 400, "mode must be \"auto\", \"custom\", or \"clipboard\""},
      {R"({})", 400, "mode must be \"auto\", \"custom\", or \"clipboard\""},
      {R"({"mode":"\"auto\""})", 400, "mode must be \"auto\", \"custom\", or \"clipboard\""},
      {R"({"mode":"Auto"})", 400, "mode must be \"auto\", \"custom\", or \"clipboard\""},
      {R"({"mode":"custom"})", 400, "custom_bin is required when mode is \"custom\""},
      {R"({"mode":"custom","custom_args":"{cmd}"})", 400, "custom_bin is required when mode is \"custom\""},
      {R"({"mode":"custom","custom_bin":"bin/term"})", 400,
       "custom_bin must be a program name or an absolute path"},
      {R"({"mode":"custom","custom_bin":"./term"})", 400,
       "custom_bin must be a program name or an absolute path"},
      {R"({"mode":"custom","custom_bin":"kitty","custom_args":"-e bash"})", 400,
       "custom_args must contain the {cmd} placeholder so the resume command is passed to the terminal"},
      {R"({"mode":"custom","custom_bin":"kitty","custom_args":"-e '{cmd}"})", 400,
       "custom_args has invalid shell syntax: unterminated single-quoted string"},
      {R"({"mode":"custom","custom_bin":"kitty","custom_args":"-e {cmd}"})", 200, ""},
      {R"({"mode":"custom","custom_bin":"/opt/term/bin/term"})", 200, ""},
      // Other modes keep what was sent, unchecked.
      {R"({"mode":"auto","custom_bin":"./x","custom_args":"no placeholder"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply got = Post("/api/v1/config/terminal", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.json().value("error", ""), c.error);
      continue;
    }
    // Answered as sent, and read back the same.
    nlohmann::json sent = nlohmann::json::parse(c.body);
    EXPECT_EQ(got.json(), sent);
    EXPECT_EQ(Get("/api/v1/config/terminal").json(), sent);
  }
  // The last save is in config.toml's [terminal] table.
  const std::string toml = testutil::ReadFile(opts_.data_dir + "/config.toml");
  EXPECT_NE(toml.find("[terminal]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("custom_bin = \"./x\""), std::string::npos) << toml;

  // No room for config.toml is said as for every change without room, and
  // the save goes through once there is room again; a save that fails
  // otherwise is an internal error. Neither changes anything in memory.
  const std::string kDiskFull = "disk full: the change could not be saved; free some space and try again";
  for (int err : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(err);
    testutil::FaultEnv disk;
    disk.FailOn(testutil::FaultEnv::Op::kWrite, "", err);
    cfg_->env = &disk;
    Reply full = Post("/api/v1/config/terminal", R"({"mode":"clipboard"})");
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(full.json().value("error", ""), kDiskFull);
    EXPECT_EQ(disk.injected(), 1);
    EXPECT_EQ(Get("/api/v1/config/terminal").json().value("mode", ""), "auto");
    disk.Clear();
    EXPECT_EQ(Post("/api/v1/config/terminal", R"({"mode":"clipboard"})").status, 200);
    EXPECT_EQ(Post("/api/v1/config/terminal", R"({"mode":"auto"})").status, 200);
    cfg_->env = &base::DefaultEnv();
  }
  cfg_->data_dir = dir_.Write("a-file", "x") + "/data";
  Reply failed = Post("/api/v1/config/terminal", R"({"mode":"clipboard"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json().value("error", ""), "internal error");
  EXPECT_EQ(Get("/api/v1/config/terminal").json().value("mode", ""), "auto");
}

TEST_F(LaunchRoutesTest, OnlyLocalCallersStartPrograms) {
  FakePrograms fakes;
  fakes.Add("xterm");
  fakes.Add("code");
  fakes.Add("xdg-open");
  AddAgentSession("abc", "claude", project_);
  opts_.remote_access = true;
  opts_.auth_token = "secret-token-0123456789";
  Headers token;
  token.Set("Authorization", "Bearer secret-token-0123456789");
  const std::string remote = "192.168.1.20:5000";
  const struct {
    std::string target, body, error;
  } launches[] = {
      {"/api/v1/sessions/abc/resume", "{}", "launching a session is only available from localhost"},
      {"/api/v1/sessions/abc/resume", R"({"opener_id":"xterm"})",
       "launching a session is only available from localhost"},
      {"/api/v1/sessions/abc/open", R"({"opener_id":"vscode"})",
       "opening programs is only available from localhost"},
      {"/api/v1/local/open-path", R"({"path":"/tmp"})",
       "opening local paths is only available from localhost"},
      {"/api/v1/config/terminal", R"({"mode":"custom","custom_bin":"/bin/sh"})",
       "changing the terminal settings is only available from localhost"},
  };
  for (const auto& c : launches) {
    SCOPED_TRACE(c.target + " " + c.body);
    Reply got = Post(c.target, c.body, remote, token);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(got.json().value("error", ""), c.error);
  }
  EXPECT_TRUE(fakes.NeverRan("xterm"));
  EXPECT_TRUE(fakes.NeverRan("code"));
  EXPECT_TRUE(fakes.NeverRan("xdg-open"));
  EXPECT_EQ(Call("GET", "/api/v1/config/terminal", "", token).json(),
            nlohmann::json::parse(R"({"mode":"auto"})"));
  // What only shows things stays open to the token holder.
  Reply shown = Post("/api/v1/sessions/abc/resume", R"({"command_only":true})", remote, token);
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json().value("command", ""), "cd '" + project_ + "' && claude --resume abc");
}

TEST_F(LaunchRoutesTest, ProxiedCallersAreNotLocal) {
  FakePrograms fakes;
  fakes.Add("xterm");
  AddAgentSession("abc", "claude", project_);
  opts_.proxy_mode = "caddy";
  opts_.public_url = "https://tarnwick.example";
  opts_.public_origins = {"https://tarnwick.example"};
  opts_.remote_access = true;
  opts_.auth_token = "secret-token-0123456789";
  Headers h;
  h.Set("Authorization", "Bearer secret-token-0123456789");
  h.Set("X-Forwarded-For", "203.0.113.7");
  h.Set("Origin", "https://tarnwick.example");
  h.Set("Host", "127.0.0.1:3815");
  for (const std::string& target :
       {std::string("/api/v1/sessions/abc/resume"), std::string("/api/v1/sessions/abc/open"),
        std::string("/api/v1/local/open-path"), std::string("/api/v1/config/terminal")}) {
    auto req = Request::New("POST", target, h, R"({"opener_id":"xterm","path":"/tmp","mode":"auto"})",
                            "127.0.0.1:5000");
    ASSERT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    EXPECT_EQ(rec.status(), 403) << target << " " << rec.body();
    // Refused by the route itself, not by the middleware.
    EXPECT_NE(rec.body().find("only available from localhost"), std::string::npos) << rec.body();
  }
  EXPECT_TRUE(fakes.NeverRan("xterm"));
}

TEST_F(LaunchRoutesTest, OpenersDirectoryAndOpen) {
  FakePrograms fakes;
  const std::string code = fakes.Add("code");
  fakes.Add("xterm");
  fakes.Add("kitty");
  AddAgentSession("abc", "claude", project_);
  AddAgentSession("nowhere", "claude", std::nullopt);

  Reply list = Get("/api/v1/openers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json(), nlohmann::json::parse(R"({"openers":[
      {"id":"vscode","name":"VS Code","kind":"editor","bin":")" +
                                               code + R"("},
      {"id":"kitty","name":"kitty","kind":"terminal","bin":")" +
                                               fakes.bin() + R"(/kitty"},
      {"id":"xterm","name":"xterm","kind":"terminal","bin":")" +
                                               fakes.bin() + R"(/xterm"}]})"));

  EXPECT_EQ(Get("/api/v1/sessions/abc/directory").json().value("path", "?"), project_);
  EXPECT_EQ(Get("/api/v1/sessions/nowhere/directory").json().value("path", "?"), "");
  EXPECT_EQ(Get("/api/v1/sessions/missing/directory").status, 404);

  // An editor gets the directory as its only argument.
  Reply opened = Post("/api/v1/sessions/abc/open", R"({"opener_id":"vscode"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json(),
            nlohmann::json::parse(R"({"launched":true,"opener":"VS Code","path":")" + project_ + "\"}"));
  std::optional<Record> editor = fakes.Await("code");
  ASSERT_TRUE(editor.has_value());
  EXPECT_EQ(editor->argv, (std::vector<std::string>{code, project_}));
  // xterm gets nothing and starts in the directory; kitty is told it.
  ASSERT_EQ(Post("/api/v1/sessions/abc/open", R"({"opener_id":"xterm"})").status, 200);
  std::optional<Record> xterm = fakes.Await("xterm");
  ASSERT_TRUE(xterm.has_value());
  EXPECT_EQ(xterm->argv, std::vector<std::string>{fakes.bin() + "/xterm"});
  EXPECT_EQ(xterm->cwd, project_);
  ASSERT_EQ(Post("/api/v1/sessions/abc/open", R"({"opener_id":"kitty"})").status, 200);
  std::optional<Record> kitty = fakes.Await("kitty");
  ASSERT_TRUE(kitty.has_value());
  EXPECT_EQ(kitty->argv, (std::vector<std::string>{fakes.bin() + "/kitty", "--directory", project_}));

  const struct {
    std::string id, body;
    int status;
    std::string error;
  } errors[] = {
      {"abc", "", 400, "invalid JSON body"},
      {"abc", "{\"opener_id\":1}", 400, "invalid JSON body"},
      {"nowhere", R"({"opener_id":"vscode"})", 400, "session has no project directory"},
      {"abc", R"({"opener_id":"nautilus"})", 400, "opener \"nautilus\" not found"},
      {"abc", R"({"opener_id":"-e\n"})", 400, "opener \"-e\\n\" not found"},
      {"missing", R"({"opener_id":"vscode"})", 404, "session not found"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.id + " " + c.body);
    Reply got = Post("/api/v1/sessions/" + c.id + "/open", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.json().value("error", ""), c.error);
  }
  // A program that disappeared after detection fails to launch.
  ASSERT_EQ(::unlink(code.c_str()), 0);
  Reply lost = Post("/api/v1/sessions/abc/open", R"({"opener_id":"vscode"})");
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.json().value("error", ""), "failed to launch");
}

TEST_F(LaunchRoutesTest, DetectionCacheSeesNewProgramsOnlyAfterReset) {
  FakePrograms fakes;
  // Nothing installed: an empty list (not null), detected again each time.
  EXPECT_EQ(Get("/api/v1/openers").json(), nlohmann::json::parse(R"({"openers":[]})"));
  fakes.Add("xterm");
  EXPECT_EQ(Get("/api/v1/openers").json()["openers"].size(), 1u);
  // A found list is kept: a program added now is not seen yet...
  fakes.Add("nautilus");
  EXPECT_EQ(Get("/api/v1/openers").json()["openers"].size(), 1u);
  // ...until the cached list is dropped, as its time runs out.
  ResetOpenerCacheForTesting();
  nlohmann::json after = Get("/api/v1/openers").json()["openers"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].value("id", ""), "nautilus");
  EXPECT_EQ(after[1].value("id", ""), "xterm");
}

TEST_F(LaunchRoutesTest, OpenLocalPath) {
  FakePrograms fakes;
  const std::string xdg = fakes.Add("xdg-open");
  config::testing::ScopedEnv env;
  env.Set("HOME", project_);
  const std::string file = dir_.Write("project/a file; $(x).txt", "x");
  const struct {
    std::string body;
    int status;
    std::string path_or_error;
  } cases[] = {
      {R"({"path":"~"})", 200, project_},
      {R"({"path":"  ~/a file; $(x).txt  "})", 200, file},
      {R"({"path":")" + project_ + R"(/../project/./"})", 200, project_},
      {R"({"path":"~/missing"})", 404, "path not found"},
      {R"({"path":")" + file + R"(/below"})", 404, "path not found"},
      {R"({"path":"   "})", 400, "path is required"},
      {R"({})", 400, "path is required"},
      {"", 400, "invalid JSON body"},
      {R"({"path":7})", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fakes.Forget("xdg-open");
    Reply got = Post("/api/v1/local/open-path", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.json().value("error", ""), c.path_or_error);
      continue;
    }
    EXPECT_EQ(got.json(), nlohmann::json::parse(R"({"opened":true,"path":")" + c.path_or_error + "\"}"));
    std::optional<Record> rec = fakes.Await("xdg-open");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->argv, (std::vector<std::string>{xdg, c.path_or_error}));
  }
  // A relative path is taken under the process's directory, so "-x" can
  // never reach the handler as an option.
  EXPECT_EQ(Post("/api/v1/local/open-path", R"({"path":"-no-such-option"})").json().value("error", ""),
            "path not found");
  // Without xdg-open nothing can open the path.
  ASSERT_EQ(::unlink(xdg.c_str()), 0);
  Reply none = Post("/api/v1/local/open-path", R"({"path":"~"})");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.json().value("error", ""), "could not open path");
}

TEST_F(LaunchRoutesTest, ReadOnlyStore) {
  FakePrograms fakes;
  fakes.Add("xterm");
  fakes.Add("xdg-open");
  AddAgentSession("abc", "claude", project_);
  ReadOnlyStore read_only(db_.get());
  store_ = &read_only;
  Reply shown = Resume("abc", R"({"command_only":true})");
  EXPECT_EQ(shown.status, 200);
  Reply launch = Resume("abc", R"({"opener_id":"xterm"})");
  EXPECT_EQ(launch.status, 501);
  EXPECT_EQ(launch.json().value("error", ""), "session launch not available in remote mode");
  for (const auto& [method, target] :
       {std::pair<std::string, std::string>{"GET", "/api/v1/sessions/abc/directory"},
        {"POST", "/api/v1/sessions/abc/open"}}) {
    Reply got = method == "GET" ? Get(target) : Post(target, R"({"opener_id":"xterm"})");
    EXPECT_EQ(got.status, 501) << target;
    EXPECT_EQ(got.json().value("error", ""), "not available in remote mode");
  }
  EXPECT_TRUE(fakes.NeverRan("xterm"));
  // The opener list, open-path and the terminal settings still work.
  EXPECT_EQ(Get("/api/v1/openers").json()["openers"].size(), 1u);
  EXPECT_EQ(Post("/api/v1/local/open-path", R"({"path":")" + project_ + "\"}").status, 200);
  EXPECT_EQ(Post("/api/v1/config/terminal", R"({"mode":"clipboard"})").status, 200);
}

TEST_F(LaunchRoutesTest, LaunchedProgramsHoldNothingOfTheServerAndOutliveIt) {
  FakePrograms fakes;
  fakes.Add("code", "exec /bin/sleep 30");
  AddAgentSession("abc", "claude", project_);
  // A listening socket this process holds without close-on-exec, as a
  // server's would be: the program must not get it.
  base::UniqueFd listening(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listening.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  ASSERT_EQ(Post("/api/v1/sessions/abc/open", R"({"opener_id":"vscode"})").status, 200);
  std::optional<Record> rec = fakes.Await("code");
  ASSERT_TRUE(rec.has_value());
  const pid_t pid = rec->pid;
  fakes.KillLater(pid);
  std::string comm;
  for (int i = 0; i < 2000 && comm != "sleep\n"; ++i) {
    comm = testutil::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm != "sleep\n") std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(comm, "sleep\n");
  const std::vector<std::pair<int, std::string>> null_streams = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  // sleep opens and closes its locale files as it starts; an inherited
  // descriptor would stay.
  std::vector<std::pair<int, std::string>> fds;
  for (int i = 0; i < 200 && (fds = testutil::OpenFds(pid)) != null_streams; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(fds, null_streams);
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "the program has a session of its own";
  // Not this process's child: nothing here must reap it.
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server().Shutdown(ctx);
  cancel();
  server_.reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "the program ended with the server";
}

TEST_F(LaunchRoutesTest, CorpusSessionsResumeWithTheirIds) {
  FakePrograms fakes;
  fakes.Add("xterm");
  fakes.Add("code");
  const std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  // The Resume menu's list.
  nlohmann::json openers = Get("/api/v1/openers").json()["openers"];
  ASSERT_EQ(openers.size(), 2u);
  EXPECT_EQ(openers[0].value("id", ""), "vscode");
  EXPECT_EQ(openers[1].value("id", ""), "xterm");
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The corpus records its sessions' directories on another machine, so
    // there is no directory to change into.
    Reply shown = Resume(id, R"({"command_only":true})");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.json().value("command", ""), "claude --resume " + id);
    EXPECT_FALSE(shown.json().contains("cwd"));
    EXPECT_EQ(Get("/api/v1/sessions/" + id + "/directory").json().value("path", "?"), "");
  }
  Reply launched = Resume(ids[0], R"({"opener_id":"xterm"})");
  EXPECT_TRUE(launched.json().value("launched", false)) << launched.body;
  std::optional<Record> term = fakes.Await("xterm");
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->argv, (std::vector<std::string>{fakes.bin() + "/xterm", "-e", "bash", "-c",
                                                  "claude --resume " + ids[0] + "; exec bash"}));
}

}  // namespace
}  // namespace tarnwick::server::testing
