// Small steps that the parsers of single-file agent sessions share: the file
// facts of a session, opening it for a streaming parse, the preview of its
// first user message, and its count of user messages.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
#define TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/parser/model.h"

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

// Reads the status of `path` (following links) and opens it read-only.
// Errors: "stat <path>: <cause>", "open <path>: <cause>". With missing_ok, a
// path that does not exist gives a SessionFile without a descriptor instead
// of the stat error.
base::Result<SessionFile> OpenSessionFile(const std::string& path, bool missing_ok);

// The preview of a first user message: every line feed turned into a space,
// then truncate(..., 300).
std::string FirstMessagePreview(std::string_view text);

// Messages of role "user" with non-empty content.
int64_t CountUserMessages(std::span<const ParsedMessage> messages);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
