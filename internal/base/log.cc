#include "internal/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/log_target.h"
#include "internal/base/oserror.h"

namespace tarnwick::base {

namespace {

// Writes all of `data` to `fd`, retrying short writes and interrupts. Errors
// are dropped: there is nowhere left to report a failing log or console.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Where log lines go. One mutex guards the target and serialises the writes,
// so lines from different threads never interleave.
class LogSink {
 public:
  enum class Target { kStderr, kFile, kDiscard, kCallback };

  void Write(std::string_view text) {
    std::string line = Prefix();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    switch (target_) {
      case Target::kDiscard:
        return;
      case Target::kStderr:
        WriteAll(STDERR_FILENO, line);
        return;
      case Target::kFile:
        WriteAll(fd_.get(), line);
        return;
      case Target::kCallback:
        callback_(line);
        return;
    }
  }

  bool WritesStderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return target_ == Target::kStderr;
  }

  Status OpenFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return Wrapf(ErrnoStatus(errno), "open {}", path);
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = std::move(fd);
    target_ = Target::kFile;
    return Status::OK();
  }

  void Set(Target t, std::function<void(std::string_view)> fn = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked();
    target_ = t;
    callback_ = std::move(fn);
  }

 private:
  static std::string Prefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }

  void CloseLocked() { fd_.reset(); }

  std::mutex mu_;
  // Guarded by mu_.
  Target target_ = Target::kStderr;
  UniqueFd fd_;
  std::function<void(std::string_view)> callback_;
};

LogSink& Sink() {
  // Never destroyed: threads may still log while the process exits.
  static LogSink* sink = new LogSink();
  return *sink;
}

std::mutex& ConsoleMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

void LogLine(std::string_view text) { Sink().Write(text); }

Status SetLogOutputFile(const std::string& path) { return Sink().OpenFile(path); }

void SetLogOutputStderr() { Sink().Set(LogSink::Target::kStderr); }

bool LogWritesStandardError() { return Sink().WritesStderr(); }

void SetLogOutputDiscard() { Sink().Set(LogSink::Target::kDiscard); }

void SetLogOutputCallback(std::function<void(std::string_view line)> fn) {
  Sink().Set(LogSink::Target::kCallback, std::move(fn));
}

void ConsoleOut(std::string_view text) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  // Through stdio so that text printed elsewhere with printf stays in order.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Warn(std::string_view text) {
  std::string line = "warning: ";
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, line);
}

}  // namespace tarnwick::base
