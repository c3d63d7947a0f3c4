// Test helpers for the one-shot commands: a temporary home directory and a
// runner that starts a tarnwick binary with a clean environment (HOME set to
// that directory, network addresses pointed at loopback), feeds its standard
// input and collects its exit status and both outputs.
#ifndef TARNWICK_CMD_TARNWICK_ONESHOT_TEST_UTIL_H_
#define TARNWICK_CMD_TARNWICK_ONESHOT_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::cmd::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-cmd-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }
  std::string DataDir() const { return File(".tarnwick"); }
  // Writes a file below the home, creating its directories.
  std::string Write(const std::string& rel, const std::string& data) const {
    std::string p = File(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `binary` with `args`. The environment holds only PATH, HOME, TZ and
// the loopback addresses of the price list and the release service, plus
// `env` (which may override them). A `file_size_limit` above 0 is the
// child's limit on the size of each file it writes (RLIMIT_FSIZE; a write
// past it fails with EFBIG, SIGXFSZ ignored), as a disk without room would.
inline RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& home, const std::map<std::string, std::string>& env = {},
                           const std::string& input = "", rlim_t file_size_limit = 0) {
  std::map<std::string, std::string> vars = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home},
      {"TZ", "UTC"},
      {"TARNWICK_PRICING_URL", "http://127.0.0.1:1/prices.json"},
      {"TARNWICK_UPDATE_URL", "http://127.0.0.1:1"},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    if (file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {file_size_limit, file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Small inputs fit the pipe; the child reads them when it asks.
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  RunResult r;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

// A Claude Code session file: `turns` user/assistant pairs.
inline std::string ClaudeSession(const std::string& id, const std::string& cwd, const std::string& first,
                                 int turns = 1, int output_tokens = 40) {
  std::string s;
  std::string parent = "null";
  for (int i = 0; i < turns; ++i) {
    std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
    std::string text = i == 0 ? first : "more " + std::to_string(i);
    s += "{\"parentUuid\":" + parent + ",\"cwd\":\"" + cwd + "\",\"sessionId\":\"" + id +
         "\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" + text + "\"},\"uuid\":\"" + u +
         "\",\"timestamp\":\"2025-03-04T09:0" + std::to_string(i) + ":00.000Z\"}\n";
    s += "{\"parentUuid\":\"" + u + "\",\"cwd\":\"" + cwd + "\",\"sessionId\":\"" + id +
         "\",\"type\":\"assistant\",\"message\":{\"model\":\"claude-sonnet-4-5\",\"id\":\"m" + std::to_string(i) +
         "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],"
         "\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":12,\"output_tokens\":" +
         std::to_string(output_tokens) + "}},\"uuid\":\"" + a + "\",\"timestamp\":\"2025-03-04T09:0" +
         std::to_string(i) + ":30.000Z\"}\n";
    parent = "\"" + a + "\"";
  }
  return s;
}

}  // namespace tarnwick::cmd::testing

#endif  // TARNWICK_CMD_TARNWICK_ONESHOT_TEST_UTIL_H_
