// What the wrapper learns from the sidecar's console: every piece of its
// output is logged on the wrapper's standard error; before the server is
// ready, its standard output moves the loading page through its stages and
// status lines, and the ready line gives the port.
#ifndef TARNWICK_DESKTOP_SRC_OUTPUT_H_
#define TARNWICK_DESKTOP_SRC_OUTPUT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

// The bytes as UTF-8, each invalid byte replaced by U+FFFD.
std::string DecodeLossy(std::string_view bytes);

// The status line of one standard-output piece: its last non-empty segment
// (split at CR and LF, trimmed) when that mentions sessions, syncing or
// watching; nullopt otherwise.
std::optional<std::string> ProgressStatusLine(std::string_view text);

// Text for a single-quoted script literal: backslashes doubled, then a
// backslash before every single quote.
std::string EscapeSingleQuoted(std::string_view text);

// The most text kept after the last line feed.
inline constexpr size_t kMaxLineBuffer = 64 * 1024;

// Appends a piece to *buffer and returns the port of the first complete
// line that carries "listening at http://127.0.0.1:" and then 1 to 5
// digits worth at most 65535. Consumed lines are dropped; of the partial
// line only the text after its last carriage return is kept (unless the
// text before it already holds the marker), at most kMaxLineBuffer bytes.
std::optional<uint16_t> ParseListeningPort(std::string* buffer, std::string_view text);

// "[tarnwick] sidecar terminated (code: Some(0), signal: None)".
std::string TerminationLine(std::optional<int> code, std::optional<int> signal);

// The two start-up flags shared by the event handler and the start-up hint.
struct StartupFlags {
  std::atomic<bool> startup_settled{false};
  std::atomic<bool> output_seen{false};
};

// The start-up hint's script, or nullopt once start-up has settled.
std::optional<std::string> StartupHintScript(const StartupFlags& flags);

// The failure text when the server does not answer in time.
inline constexpr std::string_view kProbeFailedScript =
    "document.getElementById('status').textContent = 'Tarnwick backend did not start within 60 seconds.';";

// What the loading page's failure panel shows (window.__showFailure): why
// the backend stopped (its "fatal: ..." line, else its last line of
// standard error, else how it ended), where its log is, and whether Retry
// is offered (Quit always is).
struct FailureInfo {
  std::string reason;
  std::string log_path;
  bool can_retry = true;
};
std::string FailureScript(const FailureInfo& info);

// `path` when it names a regular file, else "": a log that was never
// written (a data directory that could not be made, say) is not named.
std::string ExistingLog(const std::string& path);

// A line of the sidecar's process log without its "YYYY/MM/DD HH:MM:SS "
// prefix; any other line as it is.
std::string_view WithoutLogTime(std::string_view line);

// The line that says why the sidecar ended: the last "fatal: " line of its
// standard error, else its last non-empty line there (a process log line
// without its time); "" when it wrote none.
class StderrTail {
 public:
  void Add(std::string_view text);
  std::string Reason() const { return fatal_.empty() ? last_ : fatal_; }

 private:
  std::string pending_;  // text after the last line feed
  std::string fatal_;
  std::string last_;
};

// What handling an event does outside itself.
class SidecarEffects {
 public:
  virtual ~SidecarEffects() = default;
  virtual void Log(const std::string& line) = 0;          // one line, without its line feed
  virtual void Eval(const std::string& script) = 0;       // fire and forget in the main window
  virtual void SetStatus(bool ready, uint16_t port) = 0;  // the shared sidecar status
  virtual void StartNavigation(uint16_t port) = 0;        // probe, then navigate
};

// The sidecar's events, handled one at a time in arrival order.
class SidecarEvents {
 public:
  SidecarEvents(SidecarEffects* effects, std::shared_ptr<StartupFlags> flags, std::string log_path = "")
      : effects_(effects), flags_(std::move(flags)), log_path_(std::move(log_path)) {}

  void OnStdout(std::string_view bytes);
  void OnStderr(std::string_view bytes);
  void OnError(std::string_view text);
  void OnTermination(std::optional<int> code, std::optional<int> signal);
  // After a termination no further event is handled.
  bool done() const { return done_; }
  size_t buffered() const { return line_buffer_.size(); }

 private:
  SidecarEffects* effects_;
  std::shared_ptr<StartupFlags> flags_;
  std::string log_path_;  // the sidecar's debug.log, named when it fails
  std::string line_buffer_;
  StderrTail stderr_tail_;
  bool done_ = false;
};

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_OUTPUT_H_
