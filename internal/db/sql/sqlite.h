// Thin, move-only wrappers over the SQLite C API used by the index.
//
// Conn owns one sqlite3 connection, Stmt one prepared statement, Tx one open
// transaction on a borrowed Conn. None of them is thread-safe: a connection
// and everything prepared on it are used by one thread at a time (the pool
// hands a connection to a single borrower). Values passed as parameters are
// borrowed: the text they point at must stay alive until the statement has
// finished executing (bindings are cleared on every Reset).
//
// Prepared statements are kept per connection: Prepare hands out a cached
// statement for SQL text it prepared before (reset, bindings cleared) when no
// other live Stmt holds it, so the point queries that run thousands of times
// are compiled once per connection. The cache is bounded (least recently
// used entries are finalized) and is emptied when the connection closes.
//
// Cancellation: a Conn carries an optional borrowed Context (ScopedContext).
// A progress handler checks it every few thousand virtual-machine steps and
// interrupts the running statement once it is done; the statement then fails
// with the context's own error, so callers can test for kErrCanceled.
#ifndef TARNWICK_INTERNAL_DB_SQL_SQLITE_H_
#define TARNWICK_INTERNAL_DB_SQL_SQLITE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::db::sql {

// The SQLite result code behind an error (primary and extended), found with
// Status::As<SqliteError>().
class SqliteError : public base::ErrorDetail {
 public:
  SqliteError(int code, int extended_code, int system_errno = 0)
      : code_(code), extended_code_(extended_code), system_errno_(system_errno) {}
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  // The operating system's errno behind an I/O error or a file that could
  // not be opened (0 when none was recorded): SQLite reports a quota refused
  // as a write error, and a log file that a full disk has no room for as a
  // file it cannot open, not as SQLITE_FULL.
  int system_errno() const { return system_errno_; }

 private:
  int code_;
  int extended_code_;
  int system_errno_;
};

// "database is closed": a connection, pool or index used after Close.
// Compare with Status::Is; wrapping keeps it findable.
extern const base::Status kErrDatabaseClosed;

// True when `st` carries a SQLite UNIQUE or PRIMARY KEY constraint failure.
bool IsUniqueViolation(const base::Status& st);

// True when `st` was caused by a lack of space: SQLITE_FULL, or ENOSPC or
// EDQUOT from a file write (through SQLite or directly).
bool IsDiskFull(const base::Status& st);

// True when `st` says the database file could not be written or read as a
// file (SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM, SQLITE_CORRUPT,
// SQLITE_NOTADB): after such an error in a transaction written without a
// rollback journal on disk, the file may be torn.
bool IsFileFault(const base::Status& st);

// True when `st` says the file is not a readable database (SQLITE_CORRUPT,
// SQLITE_NOTADB).
bool IsUnreadableFile(const base::Status& st);

// One bound parameter: NULL, an integer, a float, borrowed text or a
// borrowed blob.
class Value {
 public:
  enum class Kind { kNull, kInt, kDouble, kText, kBlob };

  Value() = default;
  Value(std::nullopt_t) {}                                    // NOLINT: implicit by design
  Value(int v) : kind_(Kind::kInt), i_(v) {}                  // NOLINT
  Value(int64_t v) : kind_(Kind::kInt), i_(v) {}              // NOLINT
  Value(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}         // NOLINT
  Value(double v) : kind_(Kind::kDouble), d_(v) {}            // NOLINT
  Value(std::string_view v) : kind_(Kind::kText), s_(v) {}    // NOLINT
  Value(const char* v) : kind_(Kind::kText), s_(v) {}         // NOLINT
  Value(const std::string& v) : kind_(Kind::kText), s_(v) {}  // NOLINT
  // Absent text binds NULL.
  Value(const std::optional<std::string>& v) {  // NOLINT
    if (v) {
      kind_ = Kind::kText;
      s_ = *v;
    }
  }
  Value(const std::optional<int64_t>& v) {  // NOLINT
    if (v) {
      kind_ = Kind::kInt;
      i_ = *v;
    }
  }

  // Bytes bound as a blob rather than as text.
  static Value Blob(std::string_view bytes) {
    Value v(bytes);
    v.kind_ = Kind::kBlob;
    return v;
  }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double double_value() const { return d_; }
  // The bytes of a text or a blob.
  std::string_view text() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// Text that becomes NULL when empty.
inline Value NullIfEmpty(std::string_view s) { return s.empty() ? Value() : Value(s); }
// An integer that becomes NULL when 0.
inline Value NullIfZero(int64_t v) { return v == 0 ? Value() : Value(v); }

// "file:<path>?mode=ro" with the path percent-escaped where a URI needs it;
// bound as the ATTACH argument so another file is opened read-only.
std::string ReadOnlyFileURI(std::string_view path);
// The same for an existing file opened for reading and writing ("?mode=rw").
std::string ReadWriteFileURI(std::string_view path);

// "?,?,?" with n placeholders (n >= 1). Only counts reach the SQL text.
std::string Placeholders(size_t n);

class Conn;
struct StmtCache;

// A prepared statement. Move-only; finalized on destruction, or reset and
// handed back to its connection's cache when it came from there.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds parameter `index` (1-based).
  base::Status Bind(int index, const Value& v);
  // Binds text that a NUL byte follows in memory (a std::string's), telling
  // SQLite so when the text holds no NUL of its own: whatever reads the
  // value as text then reads these bytes in place instead of copying them
  // to add the terminator. The text must outlive the statement's run.
  base::Status BindTerminated(int index, const std::string& text);
  // Binds the values to parameters 1..n.
  base::Status BindAll(std::span<const Value> values);
  base::Status BindAll(std::initializer_list<Value> values) {
    return BindAll(std::span<const Value>(values.begin(), values.size()));
  }

  // Advances: true with a row ready, false when done.
  base::Result<bool> Step();
  // Runs to completion, ignoring rows, then resets.
  base::Status Exec();
  // Resets the statement and clears its bindings.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  // True when the column's value is text (not NULL, a number or a blob).
  bool IsText(int col) const;
  // True when the column's value is a blob.
  bool IsBlob(int col) const;
  // A text column's bytes without a copy; valid until the next Step, Reset
  // or column read of this statement. NULL reads as empty.
  std::string_view TextView(int col) const;
  // A column's bytes as a blob without a copy; same lifetime as TextView.
  std::string_view BlobView(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  // NULL reads as "".
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  std::string ColumnName(int col) const;

  // Reads a text column that must not be NULL (a NULL gives an error naming
  // the column, as a scan into a plain string would).
  base::Status RequiredText(int col, std::string* out) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, Conn* conn) : stmt_(stmt), conn_(conn) {}
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  Conn* conn_ = nullptr;  // not owned; outlives the statement
  // Set when the statement belongs to the connection's cache.
  std::shared_ptr<StmtCache> cache_;
};

// Settings applied to every new connection.
struct ConnOptions {
  // Writer form: adds synchronous=NORMAL and temp_store=MEMORY.
  bool writer = false;
  // Reader form: PRAGMA query_only, so a stray write on a reader fails.
  bool query_only = false;
  // Called on the committing thread after every commit of the main database
  // that added frames to the write-ahead log, with the connection and the
  // number of frames now in the log (locks already released). Setting it
  // replaces SQLite's automatic checkpoint on this connection: the hook is
  // then responsible for keeping the log bounded.
  std::function<void(sqlite3*, int)> wal_hook = {};
  // Called with each error of the connection that says the file cannot be
  // read as it stands (SQLITE_CORRUPT, SQLITE_NOTADB), that a file it needs
  // could not be opened (SQLITE_CANTOPEN), or that the shared-memory index
  // of its log needs mending that a connection which only reads may not do
  // (SQLITE_READONLY_RECOVERY, SQLITE_READONLY_CANTINIT); the error it
  // returns is returned in its place. Runs on the failing call's thread.
  std::function<base::Status(const base::Status&)> on_unreadable = {};
  // A private scratch database (opened with an empty path: SQLite keeps it in
  // memory and spills it to a temporary file it deletes itself): no journal,
  // no syncing, and no automatic checkpoint of files it attaches. Overrides
  // the other settings but the busy timeout and foreign keys.
  bool scratch = false;
};

// One database connection. Move-only; closed on destruction.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept = default;
  Conn& operator=(Conn&& other) noexcept = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens (creating when missing) the file at `path` and applies the
  // connection settings: busy timeout 5000 ms, cache_size -64000,
  // foreign_keys ON, journal_mode WAL, mmap_size 256 MiB, and either
  // synchronous NORMAL (writer) or query_only (reader). URI file names are
  // accepted (a plain path is unaffected) so that ATTACH can open another
  // file read-only through ReadOnlyFileURI.
  static base::Result<Conn> Open(const std::string& path, const ConnOptions& options);

  bool is_open() const { return state_ != nullptr && state_->db != nullptr; }

  // Runs a constant script of one or more statements (no parameters). The
  // first failing statement ends the script with its error.
  base::Status ExecScript(std::string_view script);
  // Prepares, binds and runs one statement to its end.
  base::Status Exec(std::string_view sql, std::span<const Value> args);
  base::Status Exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return Exec(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // Like Exec; returns the number of rows changed.
  base::Result<int64_t> ExecChanges(std::string_view sql, std::span<const Value> args);
  base::Result<int64_t> ExecChanges(std::string_view sql, std::initializer_list<Value> args = {}) {
    return ExecChanges(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // The first column of the first row as an integer; nullopt when there is
  // no row or the value is NULL.
  base::Result<std::optional<int64_t>> QueryInt(std::string_view sql, std::initializer_list<Value> args = {});
  // A statement for `sql`: from the connection's cache when it holds an idle
  // one for the same text, else freshly prepared (and cached).
  base::Result<Stmt> Prepare(std::string_view sql);
  // Always a fresh statement, never cached: for one-off texts.
  base::Result<Stmt> PrepareUncached(std::string_view sql);

  int64_t LastInsertRowId() const;
  int64_t Changes() const;

  // The context consulted by the progress handler, or nullptr.
  const base::Context* context() const { return state_ ? state_->ctx : nullptr; }
  void set_context(const base::Context* ctx) {
    if (state_) state_->ctx = ctx;
  }

  // The error for the connection's last failed call, wrapped as the
  // context's error when the statement was interrupted because it is done.
  base::Status LastError(int rc) const;

  // Errors of this connection so far for which IsFileFault holds, and the
  // last of them (OK when none).
  uint64_t file_faults() const { return state_ ? state_->file_faults : 0; }
  base::Status last_file_fault() const { return state_ ? state_->last_file_fault : base::Status::OK(); }

  // Frees what the connection holds for reads to come: the pages of its
  // cache that no statement uses, and the pages of the file it maps into
  // memory. A mapped page a read touched stays in the process's resident
  // set, once for every connection that maps it, until the mapping goes:
  // the file is mapped afresh, and later reads map what they touch (the
  // pages stay in the system's file cache). REQUIRES: no statement of the
  // connection is running and no transaction is open (a connection at
  // rest, as a pool holds its idle ones).
  void ReleaseMemory();

  // Closes the connection; closing twice is harmless.
  base::Status Close();

  sqlite3* raw() const { return state_ ? state_->db : nullptr; }

 private:
  // Heap state so that the progress handler's pointer survives moves.
  struct State {
    ~State();  // closes db
    sqlite3* db = nullptr;
    const base::Context* ctx = nullptr;
    std::function<void(sqlite3*, int)> wal_hook;
    std::function<base::Status(const base::Status&)> on_unreadable;
    std::shared_ptr<StmtCache> cache;
    // Reads go through a memory map of the file (not a scratch connection).
    bool mapped = false;
    // Counted by Failed (which const callers reach).
    mutable uint64_t file_faults = 0;
    mutable base::Status last_file_fault;
  };
  // The error `st` of a call that failed with `rc`, once counted as a file
  // fault and given to on_unreadable where they apply.
  base::Status Failed(int rc, base::Status st) const;
  static int OnProgress(void* state);
  static int OnWalCommit(void* state, sqlite3* db, const char* db_name, int frames);

  std::unique_ptr<State> state_;
};

// Installs a context on a connection for one scope and restores the previous
// one on exit.
class [[nodiscard]] ScopedContext {
 public:
  ScopedContext(Conn& conn, const base::Context& ctx) : conn_(conn), prev_(conn.context()) {
    conn_.set_context(&ctx);
  }
  ~ScopedContext() { conn_.set_context(prev_); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  Conn& conn_;
  const base::Context* prev_;
};

// One transaction on a borrowed connection. Rolled back on destruction unless
// committed. Move-only.
class Tx {
 public:
  // A write transaction: BEGIN IMMEDIATE takes the write lock at once,
  // waiting out the busy timeout while another connection holds it. A
  // deferred transaction that reads first and then writes cannot wait: SQLite
  // answers its upgrade with "database is locked" at once when the lock is
  // taken, or when another connection wrote since its read began.
  static base::Result<Tx> Begin(Conn& conn);
  // A read transaction (BEGIN, deferred): one snapshot for several queries.
  static base::Result<Tx> BeginRead(Conn& conn);
  ~Tx();
  Tx(Tx&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Conn& conn() { return *conn_; }
  base::Status Exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return conn_->Exec(sql, args);
  }
  base::Result<Stmt> Prepare(std::string_view sql) { return conn_->Prepare(sql); }

  // COMMIT; the error is the database's own.
  base::Status Commit();
  // ROLLBACK; nothing happens when already ended.
  void Rollback();

 private:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  Conn* conn_;
  bool done_ = false;
};

// Which columns tables have, as seen through one connection: each table's
// names are read once, at its first question (each read of the table-info
// pragma prepares a statement of its own), and kept up to date with the
// columns the caller says it added. A table that does not exist has none.
class TableColumns {
 public:
  explicit TableColumns(Conn& conn) : conn_(conn) {}

  base::Result<bool> Has(std::string_view table, std::string_view column);
  // Records a column the caller has just added to `table`.
  void Added(std::string_view table, std::string_view column);

 private:
  base::Result<std::vector<std::string>*> columnsOf(std::string_view table);

  Conn& conn_;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables_;
};

}  // namespace tarnwick::db::sql

#endif  // TARNWICK_INTERNAL_DB_SQL_SQLITE_H_
