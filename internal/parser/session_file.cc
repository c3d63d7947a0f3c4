/*
 * Opens and stats session files and holds small helpers shared by parsers for previews, projects,
 * times and token counts. Token figures flow in two steps: SetTokenFigures fills each message,
 * then SumMessageTokens folds the messages into their session, so it must run second.
 */
#include "internal/parser/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/helpers.h"
#include "internal/parser/project.h"

namespace tarnwick::parser {

namespace {

// Reads errno, so callers must do nothing between the stat call and this one that could change it.
base::Result<FileInfo> FromStat(int rc, const struct stat& st, const std::string& path) {
  if (rc != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  FileInfo info;
  info.path = path;
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

// Follows symbolic links; LstatSessionFile describes the link itself.
base::Result<FileInfo> StatSessionFile(const std::string& path) {
  struct stat st;
  const int rc = ::stat(path.c_str(), &st);
  return FromStat(rc, st, path);
}

base::Result<FileInfo> LstatSessionFile(const std::string& path) {
  struct stat st;
  const int rc = ::lstat(path.c_str(), &st);
  return FromStat(rc, st, path);
}

// An empty file counts as complete. A failed read, or a size past the end, gives false. pread
// leaves the descriptor's offset alone.
bool FileEndsWithNewline(int fd, int64_t size) {
  if (size < 1) return true;
  char c = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &c, 1, static_cast<off_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  return n == 1 && c == '\n';
}

base::Result<SessionFile> OpenSessionFile(const std::string& path, bool missing_ok) {
  SessionFile out;
  // The status read first keeps its own error for a missing path; it never
  // waits, whatever the path names.
  base::Result<FileInfo> info = StatSessionFile(path);
  if (!info.ok()) {
    // The result then carries no opened file, so callers passing missing_ok must check for that.
    if (missing_ok && base::IsNotExist(info.status())) return out;
    return info.status();
  }
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  out.info = std::move(*info);
  // Taken from the opened file, since the path may have been replaced after the first stat.
  out.info.size = opened.size;
  out.info.mtime = opened.mtime;
  out.fd = std::move(opened.fd);
  return out;
}

std::string FirstMessagePreview(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return TruncateText(flat, 300);
}

int64_t CountUserMessages(std::span<const ParsedMessage> messages) {
  int64_t n = 0;
  for (const ParsedMessage& m : messages) {
    if (m.role == kRoleUser && !m.content.empty()) ++n;
  }
  return n;
}

std::string ProjectFromHintOrCwd(std::string_view hint, std::string_view cwd) {
  if (!hint.empty()) return std::string(hint);
  return cwd.empty() ? std::string() : ExtractProjectFromCwdWithBranch(cwd, "");
}

// Saturates instead of wrapping. Overflow needs both operands to have the same sign, so the sign
// of c tells which limit was passed.
int64_t SumTokenCounts(std::initializer_list<int64_t> counts) {
  int64_t sum = 0;
  for (int64_t c : counts) {
    if (__builtin_add_overflow(sum, c, &sum)) {
      sum = c > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

// A figure of 0 is written, an absent one left out; with no figures the result is empty, not "{}".
std::string ClaudeUsageJSON(const TokenFigures& f) {
  if (!f.any()) return "";
  base::JsonWriter w;
  w.BeginObject();
  if (f.cache_creation) w.KV("cache_creation_input_tokens", *f.cache_creation);
  if (f.cache_read) w.KV("cache_read_input_tokens", *f.cache_read);
  if (f.input) w.KV("input_tokens", *f.input);
  if (f.output) w.KV("output_tokens", *f.output);
  w.EndObject();
  return w.Take();
}

// Without figures the message stays untouched. Input 10, cache read 90 and output 5 give context
// 100 and output 5.
void SetTokenFigures(const TokenFigures& f, ParsedMessage* m) {
  if (!f.any()) return;
  m->token_usage = ClaudeUsageJSON(f);
  m->output_tokens = f.output.value_or(0);
  m->has_output_tokens = f.output.has_value();
  m->context_tokens =
      SumTokenCounts({f.input.value_or(0), f.cache_creation.value_or(0), f.cache_read.value_or(0)});
  m->has_context_tokens = f.input || f.cache_creation || f.cache_read;
  m->token_presence_known = true;
}

// Output adds up while context keeps its maximum: 100/5 and 150/7 (context/output) give peak 150,
// total 12. A second call would count the output twice.
void SumMessageTokens(std::span<const ParsedMessage> messages, ParsedSession* session) {
  session->aggregate_token_presence_known = true;
  for (const ParsedMessage& m : messages) {
    if (m.has_output_tokens) {
      session->total_output_tokens = SumTokenCounts({session->total_output_tokens, m.output_tokens});
      session->has_total_output_tokens = true;
    }
    if (m.has_context_tokens) {
      session->peak_context_tokens = std::max(session->peak_context_tokens, m.context_tokens);
      session->has_peak_context_tokens = true;
    }
  }
}

timeutil::Time TimeFromUnixMillis(int64_t ms) {
  // Beyond this limit the milliseconds would overflow int64 as nanoseconds; such values give the
  // zero time.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kLimit || ms < -kLimit) return timeutil::Time();
  return timeutil::Time::FromUnixMillis(ms);
}

}  // namespace tarnwick::parser
