// Fake agent command-line tools for tests: small shell scripts written into
// a temporary directory that is put first on PATH for the object's life.
// Each records its arguments, working directory, environment and standard
// input under the directory before it runs the test's own body.
#ifndef TARNWICK_INTERNAL_INSIGHTS_GENERATE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_INSIGHTS_GENERATE_TEST_UTIL_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/insights/generate.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::insights::testing {

class FakeAgents {
 public:
  FakeAgents() {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeAgents() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  // Writes the program `name` (say "claude") running `body` after the
  // records are taken; standard input is read whole first unless
  // `read_stdin` is false.
  void Write(const std::string& name, const std::string& body, bool read_stdin = true) {
    const std::string rec = dir_.path() + "/" + name;
    std::string script = "#!/bin/sh\n";
    script += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec + ".argv'\n";
    script += "pwd > '" + rec + ".cwd'\n";
    script += "tr '\\000' '\\n' < /proc/$$/environ > '" + rec + ".env'\n";
    if (read_stdin) script += "cat > '" + rec + ".stdin'\n";
    script += body + "\n";
    const std::string path = dir_.Write(name, script);
    ::chmod(path.c_str(), 0755);
  }
  std::string Recorded(const std::string& name, const std::string& what) const {
    return testutil::ReadFile(dir_.path() + "/" + name + "." + what);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_{"tarnwick-fake-agents"};
  std::optional<std::string> old_path_;
};

// A log callback that keeps every event; safe from several threads.
class LogSink {
 public:
  LogFunc Func() {
    return [this](const LogEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<LogEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Lines(const std::string& stream) {
    std::vector<std::string> out;
    for (const LogEvent& e : Events()) {
      if (e.stream == stream) out.push_back(e.line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LogEvent> events_;
};

}  // namespace tarnwick::insights::testing

#endif  // TARNWICK_INTERNAL_INSIGHTS_GENERATE_TEST_UTIL_H_
