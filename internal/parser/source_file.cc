/*
 * Reads a session file's facts, opens it, and derives the preview, project, time and token totals
 * that go with a parsed session. OpenSourceFile builds on StatSourceFile, and SumMessageTokens
 * adds through SumTokenCounts, so a total stops at the end of the range instead of wrapping. The
 * functions share no state, and a failed system call comes back as a status naming the step and
 * the path.
 */
#include "internal/parser/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "internal/base/oserror.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/project.h"

namespace tarnwick::parser {

namespace {

constexpr int kFirstMessageRunes = 300;

}  // namespace

base::Result<FileInfo> StatSourceFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  FileInfo file;
  file.path = path;
  file.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005. The cast widens
  // tv_sec before the multiplication.
  file.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return file;
}

base::Result<OpenedSourceFile> OpenSourceFile(const std::string& path) {
  OpenedSourceFile out;
  TW_ASSIGN_OR_RETURN(out.file, StatSourceFile(path));
  out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.fd.valid()) return base::Wrapf(base::ErrnoStatus(errno), "open {}", path);
  return out;
}

std::string FirstMessagePreview(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return truncate(flat, kFirstMessageRunes);
}

std::string ProjectFromHintOrCwd(std::string_view hint, std::string_view cwd) {
  if (!hint.empty()) return std::string(hint);
  return cwd.empty() ? std::string() : ExtractProjectFromCwdWithBranch(cwd, "");
}

int64_t SumTokenCounts(std::initializer_list<int64_t> counts) {
  int64_t sum = 0;
  for (int64_t c : counts) {
    if (__builtin_add_overflow(sum, c, &sum)) {
      // An addition overflows only when both operands have the same sign, so the sign of c tells
      // which end was passed.
      sum = c > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

void SumMessageTokens(std::span<const ParsedMessage> messages, ParsedSession* session) {
  session->aggregate_token_presence_known = true;
  for (const ParsedMessage& m : messages) {
    if (m.has_output_tokens) {
      session->total_output_tokens = SumTokenCounts({session->total_output_tokens, m.output_tokens});
      session->has_total_output_tokens = true;
    }
    if (m.has_context_tokens) {
      // From a peak of 0, context counts of 40, 90 and 60 leave 90.
      session->peak_context_tokens = std::max(session->peak_context_tokens, m.context_tokens);
      session->has_peak_context_tokens = true;
    }
  }
}

timeutil::Time TimeFromUnixMillis(int64_t ms) {
  // The largest magnitude whose product with 1000000 still fits in 64 bits, 9223372036854 ms.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kLimit || ms < -kLimit) return timeutil::Time();
  return timeutil::Time::FromUnixMillis(ms);
}

}  // namespace tarnwick::parser
