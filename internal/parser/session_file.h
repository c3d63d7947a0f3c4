// Pieces the command-line agents' parsers share: opening one session file
// for a streaming parse (the file's status facts and a descriptor positioned
// at its start) and the one-line preview of a session's first message.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
#define TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_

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

// The status facts of `path` (following links). Error: "stat <path>: <cause>".
base::Result<FileInfo> StatSessionFile(const std::string& path);

// Reads the status of `path` (following links) and opens it read-only.
// Errors: "stat <path>: <cause>", "open <path>: <cause>". With missing_ok, a
// path that does not exist gives a SessionFile without a descriptor instead
// of the stat error.
base::Result<SessionFile> OpenSessionFile(const std::string& path, bool missing_ok);

// A session's FirstMessage from a user text: every "\n" replaced by one
// space, then truncate(..., 300).
std::string FirstMessagePreview(std::string_view text);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SESSION_FILE_H_
