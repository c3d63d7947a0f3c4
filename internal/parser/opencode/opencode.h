// OpenCode sessions: the agent keeps its history in "opencode.db" in its data
// directory (tables session, project, message and part), and may keep the
// same kind of records as a tree of JSON files beside it (storage/session,
// storage/message, storage/part). Both are read, never written: the database
// through the read-only handle of sqlite_dsn.h, the tree as plain files. A
// session present in both places is read from the tree.
//
// Every function opens what it reads, closes it before returning and keeps
// nothing between calls; any number of threads may call them at once.
#ifndef TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_H_
#define TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"

namespace tarnwick::parser {

// ---- The database -----------------------------------------------------------

// One listed session of opencode.db.
struct OpenCodeSessionMeta {
  std::string session_id;    // the raw session.id
  std::string virtual_path;  // <db path>#<session id>
  int64_t file_mtime = 0;    // time_updated in Unix ns; 0 when the row has none
};

// Every session of the database with its update time, in row order. A
// database file that does not exist gives an empty list. A row without an
// id is passed over and a NULL time_updated reads as no time (one log line
// counts them), so one damaged row never hides the other sessions.
// Errors: "opening opencode db %s: %w", "listing opencode sessions: %w".
base::Result<std::vector<OpenCodeSessionMeta>> ListOpenCodeSessionMeta(const std::string& db_path);

// One session of the database (`session_id` without the "opencode:"
// prefix) with its messages; nullopt when no message is worth keeping.
// Errors: "opencode db not found: %s", "opening opencode db %s: %w",
// "loading opencode projects: %w", "loading opencode session %s: %w" (a
// session that is not in the database wraps ErrNoRows()), "loading messages
// for %s: %w", "loading parts for %s: %w". Four queries per call.
base::Result<std::optional<ParseResult>> parseOpenCodeDBSession(const std::string& db_path,
                                                                const std::string& session_id,
                                                                const std::string& machine);
// The provider's per-session parse: exactly parseOpenCodeDBSession.
base::Result<std::optional<ParseResult>> ParseOpenCodeSession(const std::string& db_path,
                                                              const std::string& session_id,
                                                              const std::string& machine);

// time_updated of one session in Unix ns; 0 when the database or the session
// is missing (or the time is NULL). Errors: "stat opencode db %s: %w",
// "loading opencode session mtime %s#%s: %w".
base::Result<int64_t> openCodeSQLiteSessionMtime(const std::string& db_path, const std::string& session_id);

// ---- The storage tree -------------------------------------------------------

// One session read from its session file storage/session/.../<id>.json and
// the message and part files of its id; nullopt when no message is worth
// keeping. The session's file hash is the storage fingerprint text, which
// changes with any byte of a message or part file. A missing session file
// gives an error whose cause is the not-exist error (base::IsNotExist).
// The first unreadable, undecodable or id-less message or part file fails
// the whole parse. An id that is not a plain file name (empty, ".", "..",
// or holding "/", "\" or NUL) fails it too, before anything outside the
// storage tree can be opened: "opencode session file %s has an invalid id",
// "opencode message file %s has an invalid id".
base::Result<std::optional<ParseResult>> parseOpenCodeStorageFile(const std::string& path,
                                                                  const std::string& machine);

// The modification time (Unix ns) of a source: for a virtual database path
// (<...>/opencode.db#<id>) the session's update time in the database, for a
// storage session file the newest of the file, its message directory and
// files, and their part directories and files.
base::Result<int64_t> OpenCodeSourceMtime(const std::string& path);

// ---- The provider -----------------------------------------------------------

// The spec of the SQLite-backed provider for agent "opencode": opencode.db,
// its reader and the storage tree as file sources.
sqliteDBProviderSpec openCodeProviderSpec();

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_H_
