#include "internal/db/sql/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/oserror.h"

namespace tarnwick::db::sql {

const base::Status kErrDatabaseClosed = base::NewSentinel("database is closed");

// The prepared statements one connection keeps for reuse. Belongs to the
// connection; a Stmt handed out from it holds a reference so that a
// statement returned after the connection closed is finalized, not cached.
struct StmtCache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    uint64_t used = 0;
  };
  std::vector<Entry> entries;
  uint64_t tick = 0;
  bool closed = false;

  // Finalizes the idle statements; those in use are finalized when their
  // Stmt lets go of them.
  void Close() {
    closed = true;
    for (Entry& e : entries) {
      if (!e.in_use) sqlite3_finalize(e.stmt);
    }
    entries.clear();
  }
  ~StmtCache() { Close(); }
};

namespace {

// At most this many statements stay prepared per connection. The index's
// hot statements number a few dozen; texts made for one list of values
// (IN lists of a given length) come and go.
constexpr size_t kStmtCacheSize = 64;

// The program never reads SQLite's memory statistics, and keeping them takes
// a process-wide mutex around every allocation, which every connection's
// thread then queues on. Off before SQLite initializes (a later call would
// be refused, which is harmless).
[[maybe_unused]] const bool kMemStatusOff = [] {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

// Virtual-machine steps between two looks at the connection's context. Small
// enough that a cancelled request stops within a few milliseconds, large
// enough that the check costs nothing measurable.
constexpr int kProgressSteps = 4000;

// SQLite's automatic checkpoint threshold, in log frames.
constexpr int kDefaultAutoCheckpointFrames = 1000;

// The kind of a SQLite failure; the extended code travels beside it. A write
// that failed for lack of space (SQLITE_FULL, or an I/O error whose system
// errno is ENOSPC or EDQUOT) is of kind kNoSpace.
base::Status::Code CodeOfSqlite(int primary, int sys = 0) {
  if (primary == SQLITE_FULL || sys == ENOSPC || sys == EDQUOT) return base::Status::Code::kNoSpace;
  switch (primary) {
    case SQLITE_NOTFOUND:
      return base::Status::Code::kNotFound;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return base::Status::Code::kCorruption;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return base::Status::Code::kIOError;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return base::Status::Code::kInvalidArgument;
    default:
      return base::Status::Code::kUnknown;
  }
}

// An error from SQLite with the message `msg` for result code `rc`: of its
// kind, with the extended result code `ext` as its native code and a
// SqliteError detail.
base::Status SqliteStatus(std::string msg, int rc, int ext, int sys = 0) {
  const int primary = rc & 0xff;
  return base::Status::Native(CodeOfSqlite(primary, sys), base::Status::Origin::kSqlite, ext, std::move(msg),
                              std::make_shared<SqliteError>(primary, ext, sys));
}

// The operating system's errno behind a failure `rc` of `db`, when SQLite
// records one for it: an I/O error, or a file it could not open (a log or
// shared-memory file that could not be made on a full disk).
int SystemErrno(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (db == nullptr || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)) return 0;
  return sqlite3_system_errno(db);
}

base::Status ErrorFromDb(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return SqliteStatus(msg != nullptr ? msg : sqlite3_errstr(rc), rc, ext, SystemErrno(db, rc));
}

bool IsFileFaultCode(int code) {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// The failures ConnOptions::on_unreadable is given; `rc` is an extended
// result code.
bool IsUnreadableCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT;
  }
}

}  // namespace

bool IsUniqueViolation(const base::Status& st) {
  if (st.ok()) return false;
  if (const auto* e = st.As<SqliteError>()) {
    return e->extended_code() == SQLITE_CONSTRAINT_UNIQUE ||
           e->extended_code() == SQLITE_CONSTRAINT_PRIMARYKEY;
  }
  return false;
}

bool IsDiskFull(const base::Status& st) {
  if (st.ok()) return false;
  if (st.IsNoSpace()) return true;
  // A chain begun by another error may still hold the space failure as a
  // detail (an upload's storage error wrapping the write's errno).
  if (const auto* e = st.As<SqliteError>()) {
    if (e->code() == SQLITE_FULL) return true;
    if (e->system_errno() == ENOSPC || e->system_errno() == EDQUOT) return true;
  }
  const int err = base::ErrnoOf(st);
  return err == ENOSPC || err == EDQUOT;
}

bool IsFileFault(const base::Status& st) {
  if (st.ok()) return false;
  const auto* e = st.As<SqliteError>();
  return e != nullptr && IsFileFaultCode(e->code());
}

bool IsUnreadableFile(const base::Status& st) {
  if (st.ok()) return false;
  const auto* e = st.As<SqliteError>();
  return e != nullptr && (e->code() == SQLITE_CORRUPT || e->code() == SQLITE_NOTADB);
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

// ---- Stmt ----

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StmtCache> cache = std::move(cache_);
  if (cache != nullptr && !cache->closed) {
    for (StmtCache::Entry& e : cache->entries) {
      if (e.stmt == stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        e.in_use = false;
        return;
      }
    }
  }
  sqlite3_finalize(stmt);
}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), conn_(other.conn_), cache_(std::move(other.cache_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = other.conn_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

base::Status Stmt::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(stmt_, index, v.int_value());
      break;
    case Value::Kind::kDouble:
      rc = sqlite3_bind_double(stmt_, index, v.double_value());
      break;
    case Value::Kind::kText: {
      std::string_view t = v.text();
      // An empty view may carry a null pointer, which SQLite would bind as
      // NULL; the empty text must stay text.
      rc = sqlite3_bind_text64(stmt_, index, t.data() != nullptr ? t.data() : "", t.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
      break;
    }
    case Value::Kind::kBlob: {
      std::string_view b = v.text();
      // As for text: an empty blob stays a (zero-length) blob, never NULL.
      rc = sqlite3_bind_blob64(stmt_, index, b.data() != nullptr ? b.data() : "", b.size(), SQLITE_STATIC);
      break;
    }
  }
  if (rc != SQLITE_OK) return conn_->LastError(rc);
  return base::Status::OK();
}

base::Status Stmt::BindTerminated(int index, const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX) || std::memchr(text.data(), 0, text.size()) != nullptr) {
    return Bind(index, Value(text));
  }
  // A negative length: SQLite measures the text up to its NUL and marks the
  // value as terminated.
  int rc = sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_STATIC);
  if (rc != SQLITE_OK) return conn_->LastError(rc);
  return base::Status::OK();
}

base::Status Stmt::BindAll(std::span<const Value> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    TW_RETURN_IF_ERROR(Bind(static_cast<int>(i + 1), values[i]));
  }
  return base::Status::OK();
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc);
}

base::Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) {
      Reset();
      return r.status();
    }
    if (!*r) break;
  }
  Reset();
  return base::Status::OK();
}

void Stmt::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool Stmt::IsText(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
bool Stmt::IsBlob(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_BLOB; }
std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::string_view Stmt::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}

base::Status Stmt::RequiredText(int col, std::string* out) const {
  if (IsNull(col)) {
    return base::Errorf("column {} ({}): converting NULL to string is unsupported", col, ColumnName(col));
  }
  *out = Text(col);
  return base::Status::OK();
}

// ---- Conn ----

Conn::State::~State() {
  if (cache != nullptr) cache->Close();
  if (db != nullptr) sqlite3_close_v2(db);
}

int Conn::OnProgress(void* state) {
  const auto* s = static_cast<const State*>(state);
  return (s->ctx != nullptr && s->ctx->Done()) ? 1 : 0;
}

int Conn::OnWalCommit(void* state, sqlite3* db, const char* db_name, int frames) {
  const auto* s = static_cast<const State*>(state);
  if (db_name != nullptr && std::strcmp(db_name, "main") == 0) {
    s->wal_hook(db, frames);
  } else if (frames >= kDefaultAutoCheckpointFrames) {
    // An attached file in WAL mode keeps SQLite's own policy.
    sqlite3_wal_checkpoint_v2(db, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

base::Result<Conn> Conn::Open(const std::string& path, const ConnOptions& options) {
  Conn conn;
  conn.state_ = std::make_unique<State>();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                           nullptr);
  conn.state_->db = db;  // closed by State even when the open failed
  conn.state_->on_unreadable = options.on_unreadable;
  if (rc != SQLITE_OK) return conn.Failed(rc, ErrorFromDb(db, rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_progress_handler(db, kProgressSteps, &Conn::OnProgress, conn.state_.get());
  // A new file gets 16 KiB pages (an existing one keeps its own): the
  // index holds long texts, and larger pages mean fewer overflow pages and
  // a quarter of the write-ahead log frames, each of which costs system
  // calls. It must be set before the journal mode writes the first page.
  std::string pragmas = options.writer ? "PRAGMA page_size = 16384;" : "";
  pragmas += options.scratch ? "PRAGMA cache_size = -8000;"
                               "PRAGMA foreign_keys = ON;"
                               "PRAGMA journal_mode = OFF;"
                               "PRAGMA synchronous = OFF;"
                               "PRAGMA temp_store = MEMORY;"
                               "PRAGMA wal_autocheckpoint = 0;"
                             : "PRAGMA cache_size = -64000;"
                               "PRAGMA foreign_keys = ON;"
                               "PRAGMA mmap_size = 268435456;";
  conn.state_->mapped = !options.scratch;
  // The writer puts the file in WAL mode. Other connections only ask for the
  // mode, which reads the file's header, so that each knows the file's mode
  // before its first statement (a checkpoint on a connection that has read
  // nothing yet does nothing) without changing it: a first sync may keep
  // the file in another mode while it writes (bulk_load.h).
  if (!options.scratch) pragmas += options.writer ? "PRAGMA journal_mode = WAL;" : "PRAGMA journal_mode;";
  // The writer keeps statement and savepoint journals in memory: a write
  // with triggers inside a transaction journals every page it touches, and
  // a journal spilled to a temporary file costs a system call per page.
  if (options.writer) pragmas += "PRAGMA synchronous = NORMAL;PRAGMA temp_store = MEMORY;";
  // When the writer starts the log over (every frame copied), it cuts the
  // file back to 64 MiB: a burst that grew the log to hundreds of megabytes
  // does not keep that space while writes go on. (The checkpointer empties
  // the log once the index is idle.)
  if (options.writer) pragmas += "PRAGMA journal_size_limit = 67108864;";
  if (options.query_only) pragmas += "PRAGMA query_only = ON;";
  TW_RETURN_IF_ERROR(conn.ExecScript(pragmas));
  if (options.wal_hook) {
    conn.state_->wal_hook = options.wal_hook;
    sqlite3_wal_hook(db, &Conn::OnWalCommit, conn.state_.get());
  }
  return conn;
}

base::Status Conn::LastError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && state_ != nullptr && state_->ctx != nullptr && state_->ctx->Done()) {
    return state_->ctx->Err();
  }
  return Failed(rc, ErrorFromDb(raw(), rc));
}

base::Status Conn::Failed(int rc, base::Status st) const {
  if (state_ == nullptr) return st;
  if (IsFileFaultCode(rc & 0xff)) {
    ++state_->file_faults;
    state_->last_file_fault = st;
  }
  if (state_->on_unreadable && IsUnreadableCode(rc)) return state_->on_unreadable(st);
  return st;
}

base::Status Conn::ExecScript(std::string_view script) {
  if (!is_open()) return kErrDatabaseClosed;
  std::string text(script);
  char* err = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return base::Status::OK();
  // The script's own text for the failure, unless the context ended it.
  const bool ended = (rc & 0xff) == SQLITE_INTERRUPT && state_->ctx != nullptr && state_->ctx->Done();
  base::Status st = err != nullptr && !ended
                        ? Failed(rc, SqliteStatus(err, rc, sqlite3_extended_errcode(state_->db),
                                                  SystemErrno(state_->db, rc)))
                        : LastError(rc);
  sqlite3_free(err);
  return st;
}

base::Result<Stmt> Conn::PrepareUncached(std::string_view sql) {
  if (!is_open()) return kErrDatabaseClosed;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return LastError(rc);
  }
  return Stmt(stmt, this);
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!is_open()) return kErrDatabaseClosed;
  if (state_->cache == nullptr) state_->cache = std::make_shared<StmtCache>();
  StmtCache& cache = *state_->cache;
  StmtCache::Entry* lru = nullptr;
  for (StmtCache::Entry& e : cache.entries) {
    if (e.sql == sql) {
      // The same text already in use (a statement nested in another's
      // loop): this one is a private copy.
      if (e.in_use) return PrepareUncached(sql);
      e.in_use = true;
      e.used = ++cache.tick;
      Stmt out(e.stmt, this);
      out.cache_ = state_->cache;
      return out;
    }
    if (!e.in_use && (lru == nullptr || e.used < lru->used)) lru = &e;
  }
  // A statement without any SQL (only blanks or comments) gives no handle;
  // such texts are not kept.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return LastError(rc);
  }
  if (stmt == nullptr) return Stmt(stmt, this);
  if (cache.entries.size() >= kStmtCacheSize) {
    if (lru == nullptr) return Stmt(stmt, this);  // every kept statement is in use
    sqlite3_finalize(lru->stmt);
    *lru = StmtCache::Entry{std::string(sql), stmt, true, ++cache.tick};
  } else {
    cache.entries.push_back(StmtCache::Entry{std::string(sql), stmt, true, ++cache.tick});
  }
  Stmt out(stmt, this);
  out.cache_ = state_->cache;
  return out;
}

base::Status Conn::Exec(std::string_view sql, std::span<const Value> args) {
  TW_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
  TW_RETURN_IF_ERROR(stmt.BindAll(args));
  return stmt.Exec();
}

base::Result<int64_t> Conn::ExecChanges(std::string_view sql, std::span<const Value> args) {
  TW_RETURN_IF_ERROR(Exec(sql, args));
  return Changes();
}

base::Result<std::optional<int64_t>> Conn::QueryInt(std::string_view sql, std::initializer_list<Value> args) {
  TW_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
  TW_RETURN_IF_ERROR(stmt.BindAll(args));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<int64_t>();
  return stmt.OptInt(0);
}

int64_t Conn::LastInsertRowId() const { return is_open() ? sqlite3_last_insert_rowid(state_->db) : 0; }
int64_t Conn::Changes() const { return is_open() ? sqlite3_changes64(state_->db) : 0; }

void Conn::ReleaseMemory() {
  sqlite3* db = raw();
  if (db == nullptr) return;
  sqlite3_db_release_memory(db);
  if (!state_->mapped) return;
  // A smaller limit unmaps the file (SQLite maps it again only on a read);
  // the limit of Open is then set back. Neither fails on a connection at
  // rest, and a failure would only leave the pages mapped.
  (void)ExecScript("PRAGMA mmap_size = 0; PRAGMA mmap_size = 268435456;");
}

base::Status Conn::Close() {
  if (!is_open()) return base::Status::OK();
  // Idle cached statements would keep the file open after close_v2.
  if (state_->cache != nullptr) {
    state_->cache->Close();
    state_->cache = nullptr;
  }
  int rc = sqlite3_close_v2(state_->db);
  state_->db = nullptr;
  // Kind and code only, without a SqliteError: the fault checks
  // (IsFileFault, IsDiskFull) have never counted a failed close.
  if (rc != SQLITE_OK) {
    return base::Status::Native(CodeOfSqlite(rc & 0xff), base::Status::Origin::kSqlite, rc, sqlite3_errstr(rc));
  }
  return base::Status::OK();
}

// ---- Tx ----

base::Result<Tx> Tx::Begin(Conn& conn) {
  TW_RETURN_IF_ERROR(conn.Exec("BEGIN IMMEDIATE"));
  return Tx(conn);
}

base::Result<Tx> Tx::BeginRead(Conn& conn) {
  TW_RETURN_IF_ERROR(conn.Exec("BEGIN"));
  return Tx(conn);
}

Tx::~Tx() { Rollback(); }

base::Status Tx::Commit() {
  if (done_) return base::Status::Error("transaction has already been committed or rolled back");
  base::Status st = conn_->Exec("COMMIT");
  if (st.ok()) done_ = true;
  return st;
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  if (!conn_->is_open() || sqlite3_get_autocommit(conn_->raw()) != 0) return;  // already ended by SQLite
  // The rollback must run even when the borrower's context is done.
  const base::Context* prev = conn_->context();
  conn_->set_context(nullptr);
  sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  conn_->set_context(prev);
}

base::Result<std::vector<std::string>*> TableColumns::columnsOf(std::string_view table) {
  for (auto& [name, columns] : tables_) {
    if (name == table) return &columns;
  }
  TW_ASSIGN_OR_RETURN(Stmt stmt, conn_.Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid"));
  TW_RETURN_IF_ERROR(stmt.BindAll({table}));
  std::vector<std::string> columns;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    columns.push_back(stmt.Text(0));
  }
  return &tables_.emplace_back(std::string(table), std::move(columns)).second;
}

base::Result<bool> TableColumns::Has(std::string_view table, std::string_view column) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> * columns, columnsOf(table));
  return std::find(columns->begin(), columns->end(), column) != columns->end();
}

void TableColumns::Added(std::string_view table, std::string_view column) {
  base::Result<std::vector<std::string>*> columns = columnsOf(table);
  if (columns.ok()) (*columns)->emplace_back(column);
}

}  // namespace tarnwick::db::sql
