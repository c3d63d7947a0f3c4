/*
 * Turns the sidecar's console output into log lines, page scripts, a port and, when start-up
 * fails, a reason. SidecarEvents joins the free text functions and acts only through its effects
 * object. Standard output gives the status scripts and fills a line buffer searched for the ready
 * line; standard error fills the tail that the failure reason is read from. Once the shared
 * startup_settled flag is set, by the ready line or by termination, output is at most logged, no
 * longer examined.
 */
#include "desktop/src/output.h"

#include <sys/stat.h>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace tarnwick::desktop {

namespace {

constexpr std::string_view kMarker = "listening at http://127.0.0.1:";

// The text with Unicode white space removed at its end.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last rune.
    size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx. A rune has at most four bytes, so the step back
    // ends after three of them.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(start), &size);
    // A rune that does not reach the end of the text means stray bytes follow it; they are no
    // white space, so trimming stops.
    if (start + size != s.size() || !base::IsSpaceRune(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string Optional(std::optional<int> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// The port a line names after its first marker, if it does.
std::optional<uint16_t> LinePort(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + kMarker.size();
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    // Growth stops once the value passes 65535, so it stays below 655360 and cannot overflow
    // however many digits follow. 99999 is read in full and refused below.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  if (digits == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string DecodeLossy(std::string_view bytes) { return base::ToValidUtf8(bytes); }

std::optional<std::string> ProgressStatusLine(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    // Searches backwards from before `end`. The test for 0 keeps `end - 1` from wrapping round
    // when a separator is the first character.
    const size_t sep = end == 0 ? std::string_view::npos : text.find_last_of("\r\n", end - 1);
    const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view segment = base::TrimSpace(text.substr(begin, end - begin));
    if (!segment.empty()) {
      // The search is case-sensitive; leaving off the first letter lets "ync" match both "Sync"
      // and "sync", and "atching" both "Watching" and "watching".
      for (std::string_view needle : {"sessions", "ync", "atching"}) {
        if (segment.find(needle) != std::string_view::npos) return std::string(segment);
      }
      // The last non-empty segment alone decides, so an older progress text before it is not shown
      // again.
      return std::nullopt;
    }
    if (sep == std::string_view::npos) return std::nullopt;
    end = sep;
  }
}

std::string EscapeSingleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out.push_back(c);
  }
  return out;
}

std::optional<uint16_t> ParseListeningPort(std::string* buffer, std::string_view text) {
  buffer->append(text);
  size_t start = 0;
  for (size_t nl; (nl = buffer->find('\n', start)) != std::string::npos; start = nl + 1) {
    // Returning here leaves the buffer as it is, the found line included; a further call would
    // find the same port, so the caller clears the buffer.
    if (std::optional<uint16_t> port = LinePort(std::string_view(*buffer).substr(start, nl - start)))
      return port;
  }
  buffer->erase(0, start);
  // Progress output rewrites one line with carriage returns; only the text
  // after the last one can still matter, unless the marker stands before it
  // (a marker holds no carriage return, so none is ever cut in two).
  const size_t cr = buffer->rfind('\r');
  // A carriage return at the very end has no text after it yet, so the buffer is left alone until
  // more arrives.
  if (cr != std::string::npos && cr + 1 < buffer->size() &&
      std::string_view(*buffer).substr(0, cr).find(kMarker) == std::string_view::npos) {
    buffer->erase(0, cr + 1);
  }
  // The oldest bytes go first, which keeps the end of the line, where the next piece is joined on.
  if (buffer->size() > kMaxLineBuffer) buffer->erase(0, buffer->size() - kMaxLineBuffer);
  return std::nullopt;
}

std::string TerminationLine(std::optional<int> code, std::optional<int> signal) {
  return "[tarnwick] sidecar terminated (code: " + Optional(code) + ", signal: " + Optional(signal) + ")";
}

std::string FailureScript(const FailureInfo& info) {
  std::string script = "window.__showFailure && window.__showFailure({reason: ";
  base::AppendJsonString(&script, info.reason);
  script += ", log: ";
  base::AppendJsonString(&script, info.log_path);
  script += info.can_retry ? ", retry: true});" : ", retry: false});";
  return script;
}

std::string ExistingLog(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts, while a directory or a failed
  // lookup gives "".
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

std::string_view WithoutLogTime(std::string_view line) {
  // "2026/12/19 10:20:31 " : digits and separators at fixed places.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // A line no longer than the 20-character prefix is returned whole, so a bare time does not turn
  // into an empty line.
  if (line.size() <= kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

void StderrTail::Add(std::string_view text) {
  pending_.append(text);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = base::TrimSpace(std::string_view(pending_).substr(start, nl - start));
    if (line.empty()) continue;
    last_ = std::string(WithoutLogTime(line));
    if (line.starts_with("fatal: ")) fatal_ = last_;
  }
  pending_.erase(0, start);
  // A line that never ends still counts once the child is gone; keep it short.
  if (pending_.size() > 4096) pending_.erase(0, pending_.size() - 4096);
  // The unfinished line is taken anew with every piece: "fatal: opening" is stored at once and
  // replaced when the rest of the line arrives. The text stays in pending_ for that reason.
  const std::string_view rest = base::TrimSpace(pending_);
  if (!rest.empty()) {
    last_ = std::string(WithoutLogTime(rest));
    if (rest.starts_with("fatal: ")) fatal_ = last_;
  }
}

std::optional<std::string> StartupHintScript(const StartupFlags& flags) {
  // Checked first, so that a hint coming late does not overwrite the connecting or exit message.
  if (flags.startup_settled.load()) return std::nullopt;
  const std::string_view text =
      flags.output_seen.load()
          ? "Still starting up. Large session histories can take a while to index..."
          : "Waiting for Tarnwick to start. If nothing happens, run tarnwick serve in a terminal to see what "
            "holds it up.";
  std::string script = "window.__setStatus(";
  base::AppendJsonString(&script, text);
  script += ");";
  return script;
}

void SidecarEvents::OnStdout(std::string_view bytes) {
  if (done_) return;
  const std::string text = DecodeLossy(bytes);
  effects_->Log("[tarnwick] " + std::string(TrimRight(text)));
  if (flags_->startup_settled.load()) return;
  // exchange returns the old value, so stage 1 is set by the first piece only, even when that is a
  // lone carriage return.
  if (!flags_->output_seen.exchange(true)) {
    effects_->Eval("window.__setStage(1); window.__setStatus('Starting database and syncing sessions...');");
  }
  if (std::optional<std::string> status = ProgressStatusLine(text)) {
    effects_->Eval("window.__setStatus('" + EscapeSingleQuoted(*status) + "');");
  }
  if (std::optional<uint16_t> port = ParseListeningPort(&line_buffer_, text)) {
    // The status carries the port before navigation starts. Setting the flag ends the parsing of
    // later output, so the buffer is of no more use and its memory is given back.
    effects_->SetStatus(true, *port);
    flags_->startup_settled.store(true);
    line_buffer_.clear();
    line_buffer_.shrink_to_fit();
    effects_->Eval("window.__setStage(2); window.__setStatus('Connecting to interface...');");
    effects_->StartNavigation(*port);
  }
}

void SidecarEvents::OnStderr(std::string_view bytes) {
  if (done_) return;
  const std::string text = DecodeLossy(bytes);
  effects_->Log("[tarnwick:stderr] " + std::string(TrimRight(text)));
  // After start-up the tail is no longer read, so it stops growing with the log.
  if (!flags_->startup_settled.load()) stderr_tail_.Add(text);
}

void SidecarEvents::OnError(std::string_view text) {
  if (done_) return;
  effects_->Log("[tarnwick:error] " + std::string(text));
}

void SidecarEvents::OnTermination(std::optional<int> code, std::optional<int> signal) {
  if (done_) return;
  effects_->Log(TerminationLine(code, signal));
  effects_->SetStatus(false, 0);
  // If start-up had already settled, the exit is logged and the status reset, but the page gets no
  // failure text.
  if (!flags_->startup_settled.exchange(true)) {
    effects_->Eval("window.__setStatus('Tarnwick backend exited before startup completed.');");
    // Why it ended, in its own words where it gave them, and a way on.
    FailureInfo info;
    info.reason = stderr_tail_.Reason();
    if (info.reason.empty()) {
      info.reason = signal
                        ? "It was ended by signal " + std::to_string(*signal) + " and wrote no error."
                        : "It exited with status " + (code ? std::to_string(*code) : std::string("unknown")) +
                              " and wrote no error.";
    }
    info.log_path = ExistingLog(log_path_);
    effects_->Eval(FailureScript(info));
  }
  // Set last; from here on each handler returns at its first line, so late output and a second
  // termination have no effect.
  done_ = true;
}

}  // namespace tarnwick::desktop
