// The process-wide logger and console output.
//
// Log lines are plain text: "YYYY/MM/DD HH:MM:SS " (local time) + text + "\n",
// written to standard error until SetLogOutput points them at a file (the data
// directory's debug.log for serve, sync and the PostgreSQL commands). All
// functions are safe to call from any thread; each line is written whole.
#ifndef TARNWICK_INTERNAL_BASE_LOG_H_
#define TARNWICK_INTERNAL_BASE_LOG_H_

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::base {

// Writes one log line. A trailing line feed in `text` is not doubled.
void LogLine(std::string_view text);

// Logf("resync: copied {} rows", n).
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends log lines to `path` (appending, created 0600). Returns an error when
// the file cannot be opened; the output is then unchanged.
Status SetLogOutputFile(const std::string& path);
// Sends log lines back to standard error (and closes a log file).
void SetLogOutputStderr();
// Discards log lines (tests). SetLogOutputStderr restores.
void SetLogOutputDiscard();
// Hands each whole log line (prefix and final line feed included) to `fn`,
// under the logger's lock (tests that check what was logged). `fn` must not
// log. SetLogOutputStderr restores.
void SetLogOutputCallback(std::function<void(std::string_view line)> fn);

// A logger with a fixed component prefix, e.g. Logger("resync").Logf(...)
// writes "resync: ...". Cheap to copy.
class Logger {
 public:
  explicit Logger(std::string component) : prefix_(component.empty() ? "" : component + ": ") {}
  void Line(std::string_view text) const { LogLine(prefix_ + std::string(text)); }
  template <typename... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    Line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
};

// Console output: standard output, serialised with other console writes.
void ConsoleOut(std::string_view text);
// "warning: " + text + "\n" on standard error.
void Warn(std::string_view text);
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Warn(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_LOG_H_
