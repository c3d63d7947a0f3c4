// Read-only access to the SQLite databases that other agents keep for
// themselves (OpenCode's opencode.db, and the databases of the agents read
// the same way), and the small facts about such a database that the
// database-backed providers share: its container modification time, the
// source hash of a session inside it, and the file-URI form of its path.
//
// An agent's database is another program's live file. Every open here leaves
// the database and its companions (the write-ahead log "-wal" and its
// shared-memory index "-shm") exactly as they were: nothing is created,
// written, checkpointed or switched to another journal mode, and neither
// their sizes nor their modification times move. A plain SQLite read-only
// open does not promise that (see OpenReadOnly in the .cc).
//
// Threads: a ReadOnlyDB belongs to one thread at a time; each listing or
// parse opens its own and closes it on every way out. The free functions
// are stateless and safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_SQLITE_DSN_H_
#define TARNWICK_INTERNAL_PARSER_SQLITE_DSN_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::parser {

// ---- Facts about an agent's database ----------------------------------------

// Modification time of `path` in Unix nanoseconds, following links; 0 when
// the path cannot be looked at.
int64_t statMtime(const std::string& path);

// The newest modification time (Unix ns) of the database file and of the
// same path with "-wal" and "-shm" appended; a file that cannot be looked at
// counts as 0.
int64_t sqliteContainerMTime(const std::string& path);

// Lower-case hex SHA-256 of: agent, NUL, text, NUL, first (decimal), NUL,
// second (decimal).
std::string sqliteDBSourceHash(std::string_view agent, std::string_view text, int64_t first, int64_t second);

// The path as the path part of a "file:" URI: backslashes become "/", a
// Windows drive path ("C:/...") gets a leading "/", and everything but
// letters, digits, "-._~" and "$&+,/:;=@" is percent-encoded (so a space, "%",
// "?" and "#" survive the URI).
std::string sqliteURIPath(std::string_view path);

// ---- The read-only handle ---------------------------------------------------

// "sql: no rows in result set": the cause of every error for a row that a
// query was expected to return. Test with Status::Is through any wrapping.
const base::Status& ErrNoRows();

// The URI the database at `path` is opened with, chosen from the database
// header and the companion files as they are now (see the .cc). Errors: the
// database cannot be looked at ("stat %s: %w"); it, or its "-wal" or "-shm",
// is not a regular file ("open %s: not a regular file", at once, for a FIFO
// or a device: base::ErrNotRegularFile); or its log holds frames but its
// shared-memory index is missing, so that reading it would create one.
base::Result<std::string> ReadOnlyDBURI(const std::string& path);

// One row of a query; valid only inside the row callback.
class ReadOnlyRow {
 public:
  bool IsNull(int col) const;
  // The column's text ("" for NULL). Valid until the callback returns.
  std::string_view Text(int col) const;
  // An integer column; NULL, and text that is not a whole decimal number,
  // read as 0; a real number is truncated toward zero.
  int64_t Int(int col) const;
  // As Text / Int, failing on NULL the way a scan into a plain value fails:
  // "sql: Scan error on column index %d, name %q: converting NULL to %s is
  // unsupported".
  base::Result<std::string> RequireText(int col) const;
  base::Result<int64_t> RequireInt(int col) const;

 private:
  friend class ReadOnlyDB;
  explicit ReadOnlyRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  base::Status nullScan(int col, std::string_view type) const;
  sqlite3_stmt* stmt_;
};

// An agent's database, open for reading only. Move-only; the connection is
// closed when the object goes.
class ReadOnlyDB {
 public:
  using Arg = std::variant<std::string_view, int64_t>;
  using RowFunc = std::function<base::Status(const ReadOnlyRow&)>;

  // Opens the database at `path` read-only with a busy timeout of 3,000 ms
  // (a database the agent holds locked is waited for). Errors: those of
  // ReadOnlyDBURI, or SQLite's text when the open fails. A missing file is an
  // error, never created.
  static base::Result<ReadOnlyDB> Open(const std::string& path);

  ReadOnlyDB(ReadOnlyDB&& other) noexcept;
  ReadOnlyDB& operator=(ReadOnlyDB&& other) noexcept;
  ReadOnlyDB(const ReadOnlyDB&) = delete;
  ReadOnlyDB& operator=(const ReadOnlyDB&) = delete;
  ~ReadOnlyDB();

  // Runs `sql` with `args` bound to its "?" placeholders in order and calls
  // `row` for each result row. A row callback's error stops the query and
  // is returned unchanged; SQLite's errors come back as its message text.
  base::Status Query(std::string_view sql, std::initializer_list<Arg> args, const RowFunc& row) const;

 private:
  explicit ReadOnlyDB(sqlite3* db) : db_(db) {}
  base::Status sqliteError() const;

  sqlite3* db_ = nullptr;
};

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SQLITE_DSN_H_
