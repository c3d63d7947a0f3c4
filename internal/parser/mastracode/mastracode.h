// Mastra Code sessions: the agent keeps its conversations, called threads,
// in "mastra.db" in its data directory (tables mastra_threads and
// mastra_messages). Threads that Mastra Code marks as forked sub-agents are
// left out everywhere. The database is opened read-only (sqlite_dsn.h) and
// closed before every function returns; nothing is kept between calls, so
// any number of threads may call them at once.
#ifndef TARNWICK_INTERNAL_PARSER_MASTRACODE_MASTRACODE_H_
#define TARNWICK_INTERNAL_PARSER_MASTRACODE_MASTRACODE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

inline constexpr std::string_view kMastracodeDBName = "mastra.db";

// One listed thread.
struct MastracodeSessionMeta {
  std::string thread_id;     // the raw thread id
  std::string virtual_path;  // <db path>#<thread id>
  int64_t file_mtime = 0;    // updatedAt in Unix ns; 0 when it is no time
};

// dir/mastra.db when that path exists (any kind of entry), else "".
std::string FindMastracodeDBPath(const std::string& dir);

// Every thread of the database that is not a forked sub-agent. A database
// file that does not exist gives an empty list. A row without an id is
// passed over and a NULL updatedAt reads as no time (one log line counts
// them), so one damaged row never hides the other threads.
// Errors: "mastracode db path contains reserved characters: %s", "opening
// mastracode db %s: %w", "listing mastracode threads: %w".
base::Result<std::vector<MastracodeSessionMeta>> ListMastracodeSessionMeta(const std::string& db_path);

// One thread (`thread_id` without "mastracode:") with its messages; nullopt
// for a forked sub-agent or a thread without a message worth keeping.
// Errors: "mastracode db not found: %s", "mastracode db path contains
// reserved characters: %s" (nothing is opened), "opening mastracode db %s:
// %w", "mastracode thread %s not found" (the text names the thread alone,
// its cause is ErrNoRows() of sqlite_dsn.h), "loading mastracode thread %s:
// %w", "loading messages for %s: %w".
base::Result<std::optional<ParseResult>> ParseMastracodeSession(const std::string& db_path,
                                                                const std::string& thread_id,
                                                                const std::string& machine);

// Mastra Code's time texts: RFC 3339 (fraction optional), then "YYYY-MM-DD
// HH:MM:SS" with an optional fraction (UTC). The zero instant when none fits.
timeutil::Time parseMastracodeTimestamp(std::string_view text);

// A thread's resourceId as a project name: a trailing "-" and eight or more
// lower-case hex digits are dropped when an earlier segment is not hex; a
// canonical UUID is kept whole.
std::string sanitizeMastracodeResource(std::string_view resource);

// The spec of the SQLite-backed provider for agent "mastracode".
sqliteDBProviderSpec mastracodeProviderSpec();

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_MASTRACODE_MASTRACODE_H_
