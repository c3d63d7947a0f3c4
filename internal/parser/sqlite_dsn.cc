// How an agent's database is opened without leaving a trace.
//
// SQLite's read-only flag stops writes to the database's pages, but not to
// its companions. Measured with SQLite 3.40.1:
//   - A read-only open of a database in write-ahead-log mode whose "-wal" is
//     missing (the agent is not running) creates "-wal" (0 bytes) and "-shm"
//     (32 KiB) and leaves both behind. Their names match the watch globs
//     "<db>-*", so our own read would wake the watcher, which would read
//     again.
//   - With a live writer (another process), a plain read-only reader stores
//     its read mark in the writer's "-shm" and so moves its modification
//     time. The same holds after the agent crashed with its log in place.
//   - "immutable=1" creates and writes nothing, but reads the database file
//     alone and so ignores the frames of a live log.
//   - "readonly_shm=1" maps an existing "-shm" read-only: with a live writer
//     the reader uses the writer's index without writing a read mark; with
//     none it rebuilds the index from the log in its own memory. Nothing is
//     written. Without a "-shm" it cannot open the log at all, and the log
//     itself is opened with O_CREAT whenever SQLite decides to use one.
//   - A read-only reader never checkpoints on close (checked; closing with
//     SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE makes sure).
//   - A read-only open of an empty database file deletes its "-wal".
//
// So the URI is chosen from the files as they are (ReadOnlyDBURI):
//   0. A database file too short to hold its 100-byte header: "immutable=1"
//      (there is nothing to read, and nothing may be deleted).
//   1. A "-wal" exists and a "-shm" exists: "mode=ro&readonly_shm=1", which
//      sees every committed frame.
//   2. A "-wal" that holds no frame (32 bytes or less) without a "-shm":
//      "immutable=1"; the database file is the whole truth.
//   3. A "-wal" with frames but no "-shm" (a crash of an agent that ran with
//      exclusive locking): refused, since any open that reads the frames
//      creates the index.
//   4. No "-wal": a database whose header (bytes 18 and 19) says rollback
//      journal gets "mode=ro" (it only takes shared locks); one whose header
//      says write-ahead log, or whose header cannot be read, gets
//      "immutable=1" (a plain open would create the log).
// If a companion appears while the database is read, the agent has just
// started; its own change event brings a fresh read.
//
// No journal mode is ever asked for: asking for one on an agent's database
// is asking to change it.
#include "internal/parser/sqlite_dsn.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/discovery_internal.h"

namespace tarnwick::parser {

namespace {

constexpr int kBusyTimeoutMs = 3000;
// A log no longer than its header holds no frame.
constexpr int64_t kWalHeaderBytes = 32;
constexpr int64_t kHeaderBytes = 100;

bool URIUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The two header bytes that name the journal mode: 1 rollback, 2 log.
enum class HeaderMode { kUnknown, kRollback, kWal };

HeaderMode ReadHeaderMode(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return HeaderMode::kUnknown;
  unsigned char header[kHeaderBytes];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof header) return HeaderMode::kUnknown;
  if (header[18] == 1 && header[19] == 1) return HeaderMode::kRollback;
  if (header[18] == 2 || header[19] == 2) return HeaderMode::kWal;
  return HeaderMode::kUnknown;
}

}  // namespace

// ---- Facts about an agent's database ----------------------------------------

int64_t statMtime(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return MtimeNS(st);
}

int64_t sqliteContainerMTime(const std::string& path) {
  int64_t newest = statMtime(path);
  for (const char* suffix : {"-wal", "-shm"}) newest = std::max(newest, statMtime(path + suffix));
  return newest;
}

std::string sqliteDBSourceHash(std::string_view agent, std::string_view text, int64_t first, int64_t second) {
  std::string data;
  data.reserve(agent.size() + text.size() + 48);
  data.append(agent);
  data.push_back('\0');
  data.append(text);
  data.push_back('\0');
  data.append(std::to_string(first));
  data.push_back('\0');
  data.append(std::to_string(second));
  return base::Sha256Hex(data);
}

std::string sqliteURIPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() > 2 && p[1] == ':' && p[2] == '/' && letter(p[0])) p.insert(p.begin(), '/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (URIUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- The read-only handle ---------------------------------------------------

const base::Status& ErrNoRows() {
  static const base::Status* const err = new base::Status(base::NewSentinel("sql: no rows in result set"));
  return *err;
}

base::Result<std::string> ReadOnlyDBURI(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  // SQLite opens what the name stands for with a plain blocking open: a FIFO
  // would hold the reading thread until some writer came, a device would
  // be read without end.
  if (!S_ISREG(st.st_mode)) return base::Wrapf(base::ErrNotRegularFile(), "open {}", path);
  const std::string uri = "file:" + sqliteURIPath(path);
  if (st.st_size < kHeaderBytes) return uri + "?mode=ro&immutable=1";
  struct stat wal;
  struct stat shm;
  const bool has_wal = ::stat((path + "-wal").c_str(), &wal) == 0;
  const bool has_shm = ::stat((path + "-shm").c_str(), &shm) == 0;
  for (const auto& [present, companion, suffix] :
       {std::tuple(has_wal, &wal, "-wal"), std::tuple(has_shm, &shm, "-shm")}) {
    if (present && !S_ISREG(companion->st_mode)) {
      return base::Wrapf(base::ErrNotRegularFile(), "open {}{}", path, suffix);
    }
  }
  if (has_wal) {
    if (has_shm) return uri + "?mode=ro&readonly_shm=1";
    if (wal.st_size <= kWalHeaderBytes) return uri + "?mode=ro&immutable=1";
    return base::Errorf("{}-wal holds changes but {}-shm is missing; reading them would create it", path,
                        path);
  }
  if (ReadHeaderMode(path) == HeaderMode::kRollback) return uri + "?mode=ro";
  return uri + "?mode=ro&immutable=1";
}

base::Result<ReadOnlyDB> ReadOnlyDB::Open(const std::string& path) {
  TW_ASSIGN_OR_RETURN(const std::string uri, ReadOnlyDBURI(path));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  ReadOnlyDB db(raw);  // closes the handle on every way out, also after a failed open
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return base::Status::Error(sqlite3_errstr(rc));
    return db.sqliteError();
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

ReadOnlyDB::ReadOnlyDB(ReadOnlyDB&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

ReadOnlyDB& ReadOnlyDB::operator=(ReadOnlyDB&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

ReadOnlyDB::~ReadOnlyDB() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Status ReadOnlyDB::sqliteError() const { return base::Status::Error(sqlite3_errmsg(db_)); }

base::Status ReadOnlyDB::Query(std::string_view sql, std::initializer_list<Arg> args,
                               const RowFunc& row) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return sqliteError();
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  int index = 1;
  for (const Arg& arg : args) {
    int rc;
    if (const auto* text = std::get_if<std::string_view>(&arg)) {
      rc = sqlite3_bind_text(raw, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_int64(raw, index, std::get<int64_t>(arg));
    }
    if (rc != SQLITE_OK) return sqliteError();
    ++index;
  }
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return base::Status::OK();
    if (rc != SQLITE_ROW) return sqliteError();
    TW_RETURN_IF_ERROR(row(ReadOnlyRow(raw)));
  }
}

// ---- Rows -------------------------------------------------------------------

bool ReadOnlyRow::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string_view ReadOnlyRow::Text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t ReadOnlyRow::Int(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, col);
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt_, col);
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
      return static_cast<int64_t>(v);
    }
    case SQLITE_TEXT: {
      const std::string_view text = Text(col);
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) return 0;
      return v;
    }
    default:
      return 0;
  }
}

base::Status ReadOnlyRow::nullScan(int col, std::string_view type) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return base::Errorf("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                      col, name == nullptr ? "" : name, type);
}

base::Result<std::string> ReadOnlyRow::RequireText(int col) const {
  if (IsNull(col)) return nullScan(col, "string");
  return std::string(Text(col));
}

base::Result<int64_t> ReadOnlyRow::RequireInt(int col) const {
  if (IsNull(col)) return nullScan(col, "int64");
  return Int(col);
}

}  // namespace tarnwick::parser
