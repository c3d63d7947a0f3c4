// Small steps that the parsers of single-file agent sessions (Amp, Copilot
// CLI, Cursor, Gemini CLI) share: the file facts of a session, the preview of
// its first user message, and its count of user messages.
//
// Pure apart from the status read; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
#define TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Fills file->path (as given), size and mtime (Unix nanoseconds) from one
// status read that follows links. Error: "stat %s: %w" (the cause is the
// errno status, so base::IsNotExist tells a missing file).
base::Status StatSessionFile(const std::string& path, FileInfo* file);

// As above without following a final symbolic link.
base::Status LstatSessionFile(const std::string& path, FileInfo* file);

// The preview of a first user message: every line feed turned into a space,
// then truncate(..., 300).
std::string FirstMessagePreview(std::string_view text);

// Messages of role "user" with non-empty content.
int64_t CountUserMessages(std::span<const ParsedMessage> messages);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
