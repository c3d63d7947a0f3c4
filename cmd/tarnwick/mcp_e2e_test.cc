// `tarnwick mcp` end to end: an index synced from the shared corpus, served
// over both transports and driven by the official MCP client SDK (the Node
// harness in tools/mcp-harness), once per protocol revision; the command's
// ends (input closed, interrupt) and its address and token rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cmd/tarnwick/free_port_test_util.h"
#include "cmd/tarnwick/mcp_cmd.h"
#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/fd.h"
#include "internal/proc/proc.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::cmd {
namespace {

using nlohmann::json;
using testing::RunBinary;
using testing::RunResult;

const std::string kHarnessDir = testutil::SourceDir() + "/tools/mcp-harness";

// What the test processes need to find Node.js (see scripts/lib/node.sh).
std::map<std::string, std::string> NodeEnv(const std::string& home) {
  // HOME is the temporary test home, so the cache location has to be passed separately. An
  // explicit XDG_CACHE_HOME wins; otherwise the caller's own home is used, so HOME=/home/dev
  // yields /home/dev/.cache. With neither set, the variable is left out.
  std::map<std::string, std::string> env = {{"HOME", home}};
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  const char* real_home = std::getenv("HOME");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr) {
    env["XDG_CACHE_HOME"] = cache;
  } else if (real_home != nullptr) {
    env["XDG_CACHE_HOME"] = std::string(real_home) + "/.cache";
  }
  if (const char* node_home = std::getenv("TARNWICK_NODE_HOME")) env["TARNWICK_NODE_HOME"] = node_home;
  return env;
}

// The calls of the harness, with arguments that the corpus files answer.
constexpr char kPlan[] = R"({"calls": [
  ["list_sessions", {"include_one_shot": true, "include_automated": true, "limit": 100}],
  ["get_session_overview", {"session_id": "$session"}],
  ["get_messages", {"session_id": "$session", "limit": 5}],
  ["search_sessions", {"query": "authentication", "include_active": true}],
  ["search_content", {"pattern": "green and yellow", "include_one_shot": true, "include_active": true}],
  ["get_usage_summary", {}]
]})";

// Gives each test a fresh home with the corpus sessions already synced into an index, and a plan
// file for the harness. Tests start the real binary against that home, so the index written by
// "sync" is the one that "mcp" reads.
class MCPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both prerequisites are tested before any work, so a machine without the harness or the
    // corpus gets that message and not an obscure failure later.
    TW_REQUIRE_PREREQ(
        std::filesystem::exists(kHarnessDir + "/node_modules/@modelcontextprotocol/sdk/package.json"),
        "the MCP client harness is not installed (run scripts/setup)");
    TW_REQUIRE_PREREQ(std::filesystem::exists(testutil::CorpusPath("claude-code/git-ai")),
                      "the shared corpus is missing");
    home_.Add("claude-code/git-ai", ".claude/projects/-Users-dev-myproject");
    // The index is built by the command itself in a separate process. An ASSERT is used because
    // the later checks mean nothing without an index.
    RunResult sync = RunBinary(testing::TarnwickBinary(), {"sync"}, home_.path());
    ASSERT_EQ(sync.status, 0) << sync.err;
    plan_ = home_.dir().File("plan.json");
    std::ofstream(plan_) << kPlan;
  }

  // Runs the harness; its report.
  json Harness(const std::vector<std::string>& args) {
    // The script path comes first and the caller's arguments follow: transport, protocol version,
    // plan file, then the server's command line or its URL.
    std::vector<std::string> argv = {"node", kHarnessDir + "/harness.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r =
        RunBinary(testutil::SourceDir() + "/scripts/with-node", argv, home_.path(), NodeEnv(home_.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, bad output gives a discarded value that the next check reports
    // together with the raw text. EXPECT is used throughout because ASSERT cannot be used in a
    // function that returns a value.
    json report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    EXPECT_FALSE(report.contains("fatal")) << report.value("fatal", "") << r.err;
    return report;
  }

  // The checks every run shares: identity, tools, and each call's answer
  // as the corpus records give it.
  static void CheckReport(const json& report, const std::string& version) {
    // The server must answer with the very version the client asked for, which is what makes
    // running the test once per revision worthwhile.
    EXPECT_EQ(report["protocolVersion"], version);
    EXPECT_EQ(report["serverVersion"]["name"], "tarnwick");
    EXPECT_EQ(report["serverVersion"]["title"], "tarnwick session history");
    EXPECT_TRUE(report["instructions"].is_null());
    // Compared whole, so advertising a further capability fails the test until this line is
    // changed too.
    EXPECT_EQ(report["capabilities"], json({{"tools", json::object()}}));
    std::vector<std::string> names;
    for (const json& t : report["tools"]) {
      names.push_back(t["name"]);
      EXPECT_EQ(t["annotations"], json({{"readOnlyHint", true}}));
      EXPECT_TRUE(t.contains("outputSchema"));
    }
    // The vector comparison fixes the order of the tools as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"search_sessions", "list_sessions", "get_session_overview",
                                               "get_messages", "search_content", "get_usage_summary"}));

    // Results are read by position, so the indexes 0 to 5 below follow the order of the calls in
    // kPlan. Adding or moving a call there means changing the size and the indexes here.
    const json& calls = report["calls"];
    ASSERT_EQ(calls.size(), 6u) << calls.dump();
    for (const json& c : calls) EXPECT_FALSE(c.contains("thrown")) << c.dump();

    // The three corpus sessions, newest first.
    const json& listed = calls[0]["result"]["structuredContent"];
    // The total counts sessions matching the filters; the plan asks for up to 100, so all three
    // also appear in the list.
    EXPECT_EQ(listed["total"], 3);
    std::vector<std::string> ids;
    for (const json& s : listed["sessions"]) ids.push_back(s["session_id"]);
    // Claude Code sessions are named by their files.
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code-with-plan", "claude-code-with-thinking",
                                             "example-claude-code"}));
    EXPECT_EQ(listed["sessions"][0]["project"], "myproject");
    EXPECT_EQ(listed["sessions"][0]["agent"], "claude");
    // The text content holds the same JSON as the structured content.
    EXPECT_EQ(json::parse(calls[0]["result"]["content"][0]["text"].get<std::string>()), listed);

    const json& overview = calls[1]["result"]["structuredContent"];
    // The plan names this session only as "$session"; it has to resolve to the first one listed
    // above, or this and the message checks fail.
    EXPECT_EQ(overview["session"]["session_id"], "claude-code-with-plan");
    EXPECT_EQ(overview["first_message"], "Help me implement user authentication");

    const json& messages = calls[2]["result"]["structuredContent"]["messages"];
    // An ASSERT, since reading element 0 of an empty constant array is undefined. It leaves only
    // CheckReport, and the calling test carries on.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["ordinal"], 0);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], "Help me implement user authentication");
    EXPECT_EQ(messages[0]["timestamp"], "2025-12-20T10:00:00Z");

    const json& hits = calls[3]["result"]["structuredContent"]["results"];
    ASSERT_FALSE(hits.empty()) << calls[3].dump();
    EXPECT_EQ(hits[0]["session_id"], "claude-code-with-plan");

    const json& matches = calls[4]["result"]["structuredContent"]["matches"];
    ASSERT_FALSE(matches.empty()) << calls[4].dump();
    EXPECT_EQ(matches[0]["session_id"], "example-claude-code");
    // This session lies in the same folder as the one reported under "myproject", so its project
    // name cannot come from the folder name.
    EXPECT_EQ(matches[0]["project"], "ghq");
    EXPECT_EQ(matches[0]["location"], "message");
    EXPECT_EQ(matches[0]["role"], "user");
    EXPECT_EQ(matches[0]["ordinal"], 0);
    EXPECT_EQ(matches[0]["snippet"], "Make the colors green and yellow");

    // Usage of the three sessions, each model response counted once (counted from the records).
    ASSERT_FALSE(calls[5]["result"].value("isError", false)) << calls[5].dump();
    const json& usage = calls[5]["result"]["structuredContent"];
    EXPECT_EQ(usage["totals"]["inputTokens"], 135);
    EXPECT_EQ(usage["totals"]["outputTokens"], 4195);
    EXPECT_EQ(usage["totals"]["cacheCreationTokens"], 36394);
    EXPECT_EQ(usage["totals"]["cacheReadTokens"], 326059);
    EXPECT_EQ(usage["daily"].size(), 3u) << usage.dump();
  }

  // Declared for the whole fixture because the index, the plan file and the server processes all
  // depend on this directory while a test runs.
  testutil::CorpusHome home_;
  std::string plan_;
};

// Here the harness is given the command line of the server, so the client SDK talks to it over the
// server's standard input and output.
TEST_F(MCPEndToEnd, SDKClientOverStdio) {
  for (const std::string version : {"2025-11-25", "2025-06-18"}) {
    SCOPED_TRACE(version);
    json report = Harness({"stdio", version, plan_, testing::TarnwickBinary(), "mcp"});
    CheckReport(report, version);
  }
}

// `tarnwick mcp -http` started in the background, its standard error on a pipe.
class HTTPServer {
 public:
  HTTPServer(const std::string& home, const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps the parent's ends of the pipe out of the child.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    err_.reset(fds[0]);
    // The parent's copy of the write end closes when the constructor returns. If it stayed open,
    // WaitFor would not see end of file after the server exits.
    base::UniqueFd write_end(fds[1]);
    std::vector<std::string> argv = {testing::TarnwickBinary(), "mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options options;
    options.stderr_fd = write_end.get();
    // The pricing URL points at port 1 of the local machine, so a price lookup does not go out to
    // the network.
    options.env = {"HOME=" + home,
                   "TARNWICK_DATA_DIR=", "TARNWICK_PRICING_URL=http://127.0.0.1:1/prices.json"};
    auto child = proc::Child::Start(argv, options);
    EXPECT_TRUE(child.ok()) << child.status().message();
    if (child.ok()) child_ = *child;
  }
  ~HTTPServer() {
    // Covers a test that leaves early through an ASSERT: the server is killed and reaped, so none
    // is left running. After Interrupt() there is no process left to handle.
    if (child_ && !waited_) {
      child_->Kill();
      (void)child_->Wait();
    }
  }

  // Standard error up to and including the first line holding `text`
  // (everything read when it does not come within 10 s).
  std::string WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling in slices of 200 ms lets the deadline be checked even when the server prints
    // nothing. Text gathers across calls and a read takes up to 1024 bytes, so the result may run
    // past the match; callers search it themselves.
    while (err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {err_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      // End of file or a read error stops the wait at once, so a server that dies at startup does
      // not cost the full 10 seconds.
      if (n <= 0) break;
      err_text_.append(buf, static_cast<size_t>(n));
    }
    return err_text_;
  }

  // Sends SIGINT and waits; the end and the seconds it took.
  std::pair<base::Status, double> Interrupt() {
    auto start = std::chrono::steady_clock::now();
    ::kill(child_->pid(), SIGINT);
    base::Status st = child_->Wait();
    // Set after the wait so that the destructor does not kill or wait for a process that is
    // already reaped.
    waited_ = true;
    return {st, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

 private:
  base::UniqueFd err_;
  std::string err_text_;
  std::shared_ptr<proc::Child> child_;
  bool waited_ = false;
};

TEST_F(MCPEndToEnd, SDKClientOverStreamableHTTP) {
  for (const std::string version : {"2025-11-25", "2025-06-18"}) {
    SCOPED_TRACE(version);
    // Each revision gets its own server and port, so no session state carries over from one round
    // to the next.
    const int port = testing::FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    HTTPServer server(home_.path(), {"-http", std::to_string(port)});
    // The client may connect only after this line appears. It also shows that a bare port on the
    // command line was bound to 127.0.0.1.
    ASSERT_NE(server.WaitFor("\n").find("tarnwick mcp: serving on " + addr + "\n"), std::string::npos);
    json report = Harness({"http", version, plan_, "http://" + addr + "/mcp"});
    CheckReport(report, version);
    EXPECT_EQ(report["sessionId"].get<std::string>().size(), 32u);
    auto [st, seconds] = server.Interrupt();
    // An interrupt must give exit status 0, not death by signal, and an idle HTTP session must not
    // hold the server open.
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_LT(seconds, 10.0);
  }
}

TEST_F(MCPEndToEnd, ClosingStandardInputEndsCleanly) {
  // Input ends right after the second request, so the command has to finish and write both replies
  // before it exits.
  RunResult r = RunBinary(
      testing::TarnwickBinary(), {"mcp"}, home_.path(), {},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_session_overview","arguments":{"session_id":"claude-code-with-plan"}}})"
      "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output holds the two replies and nothing else.
  std::vector<json> lines;
  size_t start = 0;
  // Each pass moves start just past a newline. For "{}\n{}\n" it goes from 0 to 3 to 6, the full
  // size, so the check after the loop proves that no unfinished line is left over.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(json::parse(r.out.substr(start, nl - start), nullptr, false));
  }
  EXPECT_EQ(start, r.out.size());
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["result"]["structuredContent"]["first_message"],
            "Help me implement user authentication");
}

TEST_F(MCPEndToEnd, InterruptWhileServingStdio) {
  // Standard input stays open: only the signal ends the command.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Each end has an owner, so a failing ASSERT closes them all. That also closes the command's
  // input and lets it end.
  base::UniqueFd child_in(in[0]), to_child(in[1]), from_child(out[0]), child_out(out[1]);
  std::string home_var = "HOME=" + home_.path();
  std::string path_var = "PATH=/usr/bin:/bin";
  // The environment is built before fork, which leaves the child only simple system calls to make
  // before execve.
  char* envp[] = {home_var.data(), path_var.data(), nullptr};
  const char* binary = testing::TarnwickBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(child_in.get(), 0);
    ::dup2(child_out.get(), 1);
    // dup2 clears close-on-exec on the new descriptors, so 0, 1 and 2 survive execve while the
    // original pipe ends close.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    char* argv[] = {const_cast<char*>(binary), const_cast<char*>("mcp"), nullptr};
    ::execve(binary, argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // With the parent's copies gone, a child that dies early makes the read below return 0 and fail
  // the test, instead of leaving it to time out.
  child_in.reset();
  child_out.reset();
  // A reply shows that the command is serving (its signal handling is in place).
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n";
  ASSERT_EQ(::write(to_child.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  std::string reply;
  // A reply may arrive in pieces, so reading goes on until a newline. Each wait is limited to 10
  // seconds.
  while (reply.find('\n') == std::string::npos) {
    struct pollfd p = {from_child.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    char buf[256];
    ssize_t n = ::read(from_child.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(json::parse(reply)["id"], 1);
  auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without a handler SIGINT would kill the process and WIFEXITED would be false; a normal exit
  // shows that the signal was handled.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(MCPCommand, HTTPAddresses) {
  struct {
    const char* text;
    bool insecure;
    const char* want;  // the address, or the error
    bool ok;
  } cases[] = {
      {"8085", false, "127.0.0.1:8085", true},
      {":8085", false, "127.0.0.1:8085", true},
      {" 8085 ", false, "127.0.0.1:8085", true},
      {"localhost:9000", false, "localhost:9000", true},
      {"[::1]:9000", false, "[::1]:9000", true},
      {"127.0.0.5:9000", false, "127.0.0.5:9000", true},
      {"0.0.0.0:8085", true, "0.0.0.0:8085", true},
      {"   ", false, "--http requires an address", false},
      {"abc", false, "--http \"abc\": not a port and not host:port", false},
      {"0.0.0.0:8085", false,
       "--http \"0.0.0.0:8085\": refusing to bind a non-loopback address without --http-allow-insecure (only "
       "opt in "
       "on trusted networks or behind an authenticating reverse proxy)",
       false},
      {"a:b:c", false, "--http \"a:b:c\": address a:b:c: too many colons in address", false},
      {"[::1:80", false, "--http \"[::1:80\": address [::1:80: missing ']' in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> got = normalizeMCPHTTPAddr(c.text, c.insecure);
    // Stops at a wrong outcome first, so the next line compares an address with an address or an
    // error with an error.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.status().message());
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
}

TEST(MCPCommand, ListenerToken) {
  testing::TempHome home;
  ::setenv("TARNWICK_DATA_DIR", home.DataDir().c_str(), 1);
  // The variable set above sends configuration reads and the saved token to the temporary home,
  // keeping the user's own config.toml untouched.
  std::filesystem::create_directories(home.DataDir());
  struct {
    const char* addr;
    bool remote_access;
    const char* configured;
    const char* want;  // "*" any new token
    const char* error;
  } cases[] = {
      {"127.0.0.1:8085", false, "tok", "", nullptr},
      {"localhost:8085", false, "", "", nullptr},
      {"127.0.0.1:8085", true, "tok", "tok", nullptr},
      {"0.0.0.0:8085", false, "tok", "tok", nullptr},
      {"0.0.0.0:8085", false, "", nullptr,
       "--http \"0.0.0.0:8085\" requires an auth token but none is configured; set auth_token in config.toml "
       "(or "
       "enable remote_access) so the MCP server enforces Authorization: Bearer, or bind a loopback address "
       "without "
       "remote_access"},
      {"0.0.0.0:8085", true, "", "*", nullptr},
      {"127.0.0.1:8085", true, "", "*", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + std::to_string(c.remote_access) + " " + c.configured);
    auto loaded = config::LoadMinimal();
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    // The loaded configuration is only a base: the two fields that decide the outcome are replaced
    // from the table.
    config::Config cfg = *loaded;
    cfg.remote_access = c.remote_access;
    cfg.auth_token = c.configured;
    base::Result<std::string> got = mcpListenerAuth(c.addr, &cfg);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      // Needed before the code below, because want is null in the error case and a std::string
      // must not be built from null.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (std::string(c.want) == "*") {
      EXPECT_GE(got->size(), 16u);
      // The new token was saved for the next start.
      std::ifstream in(home.DataDir() + "/config.toml");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(*got), std::string::npos);
      // Removed so that the next case that creates a token starts without a saved one and its
      // check cannot match an older file.
      std::filesystem::remove(home.DataDir() + "/config.toml");
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  ::unsetenv("TARNWICK_DATA_DIR");
}

}  // namespace
}  // namespace tarnwick::cmd
