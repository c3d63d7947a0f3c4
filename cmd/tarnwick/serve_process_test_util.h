// A `tarnwick` child for the end-to-end tests: started on a home of its own,
// its standard output read line by line, stopped by a signal.
#ifndef TARNWICK_CMD_TARNWICK_SERVE_PROCESS_TEST_UTIL_H_
#define TARNWICK_CMD_TARNWICK_SERVE_PROCESS_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tarnwick/test_programs.h"
#include "re2/re2.h"

namespace tarnwick::cmd::testing {

// A `tarnwick` child with its standard output read line by line; its
// standard error is kept in a file.
class ServeProcess {
 public:
  ServeProcess(const std::string& home, const std::vector<std::string>& args,
               const char* binary = TarnwickBinary(),
               const std::vector<std::pair<std::string, std::string>>& env = {})
      : err_path_(home + "/serve-stderr." + std::to_string(++started_)) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::setenv("HOME", home.c_str(), 1);
      for (const char* var :
           {"TARNWICK_DATA_DIR", "CLAUDE_PROJECTS_DIR", "CODEX_SESSIONS_DIR", "TARNWICK_AUTH_TOKEN",
            "TARNWICK_APP_SURFACE", "POSTHOG_API_KEY", "POSTHOG_HOST"}) {
        ::unsetenv(var);
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      // Nothing leaves the machine: the price list points at a closed port.
      ::setenv("TARNWICK_PRICING_URL", "http://127.0.0.1:1/", 1);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads standard output until a line matches `re` (its first group in
  // *match) or `limit` passes. All output read so far is in output().
  bool WaitForLine(const RE2& re, std::string* match, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (RE2::PartialMatch(output_.substr(start, nl - start), re, match)) return true;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends `sig` and waits for the exit status (-1 when it does not end).
  int SignalAndWait(int sig, std::chrono::seconds limit) {
    ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // Drain what it printed on the way out.
        char buf[4096];
        for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;)
          output_.append(buf, static_cast<size_t>(n));
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }
  // What the child wrote on standard error so far.
  std::string errors() const {
    std::ifstream in(err_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static inline int started_ = 0;
  std::string err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace tarnwick::cmd::testing

#endif  // TARNWICK_CMD_TARNWICK_SERVE_PROCESS_TEST_UTIL_H_
