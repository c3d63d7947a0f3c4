// Small steps that the parsers of single-file agent sessions share: the file
// facts of a session, opening it for a streaming parse, the preview of its
// first user message, its count of user messages, its project, time span and
// token totals.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
#define TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

struct SessionFile {
  // path as given, size and modification time (Unix ns) from one status
  // read taken before the open.
  FileInfo info;
  // Open for reading; invalid only when the file does not exist and the
  // caller allowed that.
  base::UniqueFd fd;
};

// The status facts of `path`: path as given, size and mtime (Unix
// nanoseconds), following links. Error: "stat %s: %w" (the cause is the
// errno status, so base::IsNotExist tells a missing file).
base::Result<FileInfo> StatSessionFile(const std::string& path);

// As above without following a final symbolic link.
base::Result<FileInfo> LstatSessionFile(const std::string& path);

// Reads the status of `path` (following links) and opens it read-only
// through base::OpenRegularFile: the open never waits on a FIFO or a device,
// and anything but a regular file is refused. The facts are those of the
// opened file. Errors: "stat <path>: <cause>", "open <path>: <cause>",
// "open <path>: not a regular file". With missing_ok, a path that does not
// exist gives a SessionFile without a descriptor instead of the stat error.
base::Result<SessionFile> OpenSessionFile(const std::string& path, bool missing_ok);

// True when size < 1 or the byte at size-1 of `fd` is a line feed (a file
// whose last line is complete). A failed read counts as no line feed.
bool FileEndsWithNewline(int fd, int64_t size);

// The preview of a first user message: every line feed turned into a space,
// then TruncateText(..., 300).
std::string FirstMessagePreview(std::string_view text);

// Messages of role "user" with non-empty content.
int64_t CountUserMessages(std::span<const ParsedMessage> messages);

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

// One model response's token counts as an agent records them; a counter the
// record does not give is unset (a given null or 0 is set, to 0).
struct TokenFigures {
  std::optional<int64_t> input, output, cache_creation, cache_read;

  bool any() const { return input || output || cache_creation || cache_read; }
};

// The usage object every usage report reads: the given counters under
// "cache_creation_input_tokens", "cache_read_input_tokens", "input_tokens"
// and "output_tokens" (that order), compact; "" when none is given.
std::string ClaudeUsageJSON(const TokenFigures& f);

// Sets a message's token fields from `f` when it gives any counter:
// TokenUsage = ClaudeUsageJSON, OutputTokens, ContextTokens (input + cache
// creation + cache read) and the two presence flags (a counter given), marked
// final. Without any counter the message is left as it is.
void SetTokenFigures(const TokenFigures& f, ParsedMessage* m);

// Sets the session's token totals from its messages: the sum of the output
// counts of the messages that have one, and the largest context count (never
// below 0) of those that have one; marks both presence flags as complete.
void SumMessageTokens(std::span<const ParsedMessage> messages, ParsedSession* session);

// The instant `ms` milliseconds after the Unix epoch; the zero instant when
// it lies outside the range an instant can hold.
timeutil::Time TimeFromUnixMillis(int64_t ms);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
