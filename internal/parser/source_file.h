// Small pieces every single-file agent parser needs: the facts of the source
// file from one status read, the file opened for its line reader, and the
// one-line preview of a session's first user message.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SOURCE_FILE_H_
#define TARNWICK_INTERNAL_PARSER_SOURCE_FILE_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// Path (as given), size and modification time (Unix nanoseconds) of the file
// at `path`, links followed; hash, inode and device stay empty. Error:
// "stat <path>: <cause>".
base::Result<FileInfo> StatSourceFile(const std::string& path);

struct OpenedSourceFile {
  FileInfo file;
  base::UniqueFd fd;
};

// StatSourceFile, then the file opened for reading. Errors: "stat <path>:
// <cause>", "open <path>: <cause>".
base::Result<OpenedSourceFile> OpenSourceFile(const std::string& path);

// The first-message preview of a user text: every line feed replaced by a
// space, then trimmed and cut to 300 runes ("..." appended when cut).
std::string FirstMessagePreview(std::string_view text);

// The project of a session: the caller's hint when not empty, else the
// project of the recorded working directory ("" when neither gives one).
std::string ProjectFromHintOrCwd(std::string_view hint, std::string_view cwd);

// The earliest and latest of the known instants it is shown.
struct TimeSpan {
  timeutil::Time start;
  timeutil::Time end;
  // A known instant lowers the start when earlier (or none is set) and raises
  // the end when later; the zero instant changes nothing.
  void Widen(timeutil::Time t) {
    if (t.IsZero()) return;
    if (start.IsZero() || t.Before(start)) start = t;
    if (t.After(end)) end = t;
  }
};

// The sum of token counts, held at the 64-bit range instead of overflowing.
int64_t SumTokenCounts(std::initializer_list<int64_t> counts);

// Sets the session's token totals from its messages: the sum of the output
// counts of the messages that have one, and the largest context count (never
// below 0) of those that have one; marks both presence flags as complete.
void SumMessageTokens(std::span<const ParsedMessage> messages, ParsedSession* session);

// The instant `ms` milliseconds after the Unix epoch; the zero instant when
// it lies outside the range an instant can hold.
timeutil::Time TimeFromUnixMillis(int64_t ms);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SOURCE_FILE_H_
