// The Cursor transcript parser: one agent transcript (JSON Lines, or the
// plain-text block format of "user:" / "assistant:" sections) into one
// session with its ordered messages.
//
// A parse opens its own file and keeps no state between calls; parses of
// different files may run on any number of threads at once. The other
// functions are pure.
#ifndef TARNWICK_INTERNAL_PARSER_CURSOR_CURSOR_H_
#define TARNWICK_INTERNAL_PARSER_CURSOR_CURSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// The largest transcript read: 10 MiB.
inline constexpr int64_t kMaxCursorTranscriptBytes = int64_t{10} * 1024 * 1024;

// Parses the transcript at `path` for `project` (stored as given). The file
// is opened without following a final symbolic link and read at most to
// kMaxCursorTranscriptBytes + 1 bytes. Transcripts carry no times: both
// session times are the file's modification time. Unlike the other file
// parsers this one fills File.Hash (SHA-256 of the bytes read).
//
// nullopt (and no error) when no message results. Errors: "open %s: %w",
// "stat %s: %w", "skip %s: not a regular file", "read %s: %w",
// "skip %s: file too large (read %d bytes, max %d)".
base::Result<std::optional<ParseResult>> ParseCursorSession(const std::string& path, std::string_view project,
                                                            std::string_view machine);

// "cursor:" followed by the path's last element less its extension.
std::string CursorSessionID(std::string_view path);

// A transcript is JSON Lines when its first non-blank line is valid JSON; the
// first non-blank character must lie within the first 4096 bytes.
bool isCursorJSONL(std::string_view data);

// One "user:" or "assistant:" section of a plain-text transcript.
struct cursorBlock {
  std::string role;
  std::vector<std::string_view> lines;
};

// The sections of a plain-text transcript split into lines (views into the
// caller's text); lines before the first marker line are dropped.
std::vector<cursorBlock> splitCursorBlocks(const std::vector<std::string_view>& lines);

// The text between the first "<user_query>" and the first "</user_query>"
// when the opening tag comes first, else the whole text; trimmed.
std::string extractUserQuery(const std::vector<std::string_view>& lines);

// The line ends a section body: it starts (trimmed) with a section marker, or
// is not blank and starts with neither a space nor a tab.
bool isBlockBodyEnd(std::string_view line);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CURSOR_CURSOR_H_
