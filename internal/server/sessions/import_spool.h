// The temporary files and folders of the chat-export import routes, and
// their removal at start-up after a process that was killed mid-import left
// them behind.
//
// An upload is spooled to "<$TMPDIR>/<prefix>XXXXXX.zip" (unpack::TempFile)
// and a zip unpacked into "<temp>/tarnwick-import-XXXXXX"
// (unpack::TempFolder); each is locked by the process that made it for as
// long as it is in use, so a server starting beside another that is
// importing right now leaves that import's files alone.
#ifndef TARNWICK_INTERNAL_SERVER_SESSIONS_IMPORT_SPOOL_H_
#define TARNWICK_INTERNAL_SERVER_SESSIONS_IMPORT_SPOOL_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

inline constexpr std::string_view kClaudeAISpoolPrefix = "claude-import-";
inline constexpr std::string_view kChatGPTSpoolPrefix = "chatgpt-import-";
inline constexpr std::string_view kSpoolSuffix = ".zip";

// Removes the spool files and unpacked folders of imports that no live
// process holds (unpack::RemoveUnheldTemps), logging each one as "removed
// <path>, left by an import that was cut off". Returns the paths removed.
std::vector<std::string> RemoveImportLeftovers();

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SESSIONS_IMPORT_SPOOL_H_
