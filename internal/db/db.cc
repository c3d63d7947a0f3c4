// NOTES ON THE DESIGN OF THE INDEX HANDLE
//
// A DB is one open `sessions.db`: a writer pool of one connection, a reader
// pool of up to four query-only connections, the write token that
// serialises every write of the process, and the checkpointer that keeps
// the writer's log short.
//
// States (and the functions that move between them):
//   Opened       Open() returns the handle here. Both pools and the
//                checkpointer live, token free.
//   Disconnected CloseConnections(): the checkpointer is stopped and every
//                pool is closed, the handle stays;
//                every statement fails with "database is closed".
//                Reopen() returns to Opened.
//   Closed       Close() (also from Disconnected): final. Reopen() refuses.
//   ReadingOnly  Open() with read_only_when_full returns the handle here
//                when the file could not be opened for writing for lack of
//                space: both pools open the file read-only (ReadTarget), no
//                checkpointer runs, and every write fails with the write
//                refusal. ReopenForWriting() moves to Opened once there is
//                room; Reopen() and FollowFile() (the file changed under
//                the pools) stay here; Close() goes to Closed.
//
// Invariants over the members of DB::Impl (db_impl.h), checked in debug
// builds: AssertInvariants at each change of the pools, and the write
// token's AssertHeld where it must be held:
//   1. writer and reader are never null once Open has made the handle;
//      they are replaced only by Reopen, under the write token, and always
//      together.
//   2. retired and closed are read and changed only under the write token.
//      Pools in retired are those a Reopen replaced; they are closed by the
//      next Reopen, CloseConnections or Close, so a reader that loaded the
//      old pool just before the swap can finish its query.
//   3. Once closed is set, writer, reader and every pool ever retired are
//      closed, and closed is never cleared.
//   4. (Not checked: AcquireWriter serves the back-fill below as well, and
//      cannot tell its statements from a write that forgot the token.)
//      Every write holds the write token for its whole run, except the late
//      tool-result back-fill, whose single statements queue for the writer
//      pool's one connection instead. Because the writer pool has exactly
//      one connection, a write that holds the token may wait for that
//      connection only while such a statement runs, never for another
//      token holder: no cycle is possible.
//   5. Pools are shared_ptr: a borrower keeps the pool it loaded alive for
//      its whole operation, so closing or replacing pools never frees memory
//      that a running operation uses.
//   6. The write token is not re-entrant. Code that holds it calls only
//      helpers that take a connection and never lock.
//   7. checkpointer copies the log of writer's file back into it on its
//      own thread and connection; writer's connection signals it after each
//      commit (its WAL hook). It is made with writer and read and changed
//      only under the write token. CloseConnections, Close and Reopen stop it
//      (thread joined, connection closed) before any pool closes, so the
//      last connection to close is still a pool's (it copies what is left
//      and removes the -wal file) and no connection outlives a close across
//      a file swap. A stopped checkpointer's writer connection (a retired
//      pool's) checkpoints on its own, as SQLite would.
//   8. reading_only is set only before the handle is shared, and cleared
//      only by ReopenForWriting, under the write token, before it replaces
//      the pools. While it is set the pools open read_target, there is no
//      checkpointer, and AcquireWriter refuses before it touches a pool, so
//      nothing of this handle writes the file.
//   9. read_mark is kept only while reading_only with an immutable
//      read_target (SQLite reads such a file without locks, as one that
//      nothing writes): the file as it stood when the pools were made for
//      that target. read_target and read_mark change only under the write
//      token, or in Open before the handle is shared, and the pools are
//      made again right after each change (FollowFile, ReopenForWriting),
//      so that no new read starts on a target the handle has left.
#include "internal/db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/check.h"
#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/db/bulk_load.h"
#include "internal/db/carryover.h"
#include "internal/db/db_impl.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/schema.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {

const base::Status kErrSessionExcluded = base::NewSentinel("session excluded");
const base::Status kErrReadOnly = base::NewSentinel("not available in remote mode");
const base::Status kErrInvalidCursor =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "invalid cursor");

bool IsIndexIncomplete(const base::Status& st) {
  return !st.ok() && st.As<IndexIncompleteDetail>() != nullptr;
}

bool IsIndexChanged(const base::Status& st) { return !st.ok() && st.As<IndexChangedDetail>() != nullptr; }

bool IsIndexFailure(const base::Status& st) {
  if (st.ok()) return false;
  if (IsIndexIncomplete(st) || sql::IsFileFault(st) || sql::IsDiskFull(st)) return true;
  const auto* e = st.As<sql::SqliteError>();
  return e != nullptr && (e->code() == SQLITE_READONLY || e->code() == SQLITE_CANTOPEN);
}

base::Status IndexIncompleteError(const base::Status& cause) {
  std::string text = "the index of the first sync could not be completed; it is completed once it can be written";
  if (!cause.ok()) text += ": " + cause.message();
  auto detail = std::make_shared<IndexIncompleteDetail>();
  if (cause.ok()) return base::Status::Error(std::move(text), std::move(detail));
  return base::Status::WrapWithText(cause, std::move(text), std::move(detail));
}

namespace {

constexpr int kReaderLimit = 4;

sql::ConnOptions WriterOptions(std::shared_ptr<Checkpointer> ckpt) {
  return sql::ConnOptions{
      .writer = true, .query_only = false, .wal_hook = Checkpointer::Hook(std::move(ckpt))};
}
sql::ConnOptions ReaderOptions() { return sql::ConnOptions{.writer = false, .query_only = true}; }

// The columns whose absence marks a file too old to migrate: such a file is
// deleted and built afresh.
struct ProbeColumn {
  std::string_view table;
  std::string_view column;
};
constexpr ProbeColumn kRebuildProbes[] = {
    {"sessions", "parent_session_id"}, {"insights", "date_from"},
    {"tool_calls", "tool_use_id"},     {"sessions", "user_message_count"},
    {"sessions", "relationship_type"}, {"tool_calls", "subagent_session_id"},
};

struct ProbeResult {
  bool rebuild = false;
  bool stale = false;
  // No file was there.
  bool missing = false;
  // A bulk load of the file did not complete (bulk_load.h).
  bool bulk_cut_short = false;
};

// Whether the file of `size` bytes at `path` may be a SQLite database: it
// is empty (SQLite makes one of it), or it begins with the header every
// database file has. SQLite reads some files that are neither (one of a
// single byte) as an empty database; taken for an index too old to migrate,
// such a file would be deleted. A header that cannot be read counts as
// present: SQLite reports that read itself.
bool MayBeSQLite(const std::string& path, off_t size) {
  if (size == 0) return true;
  static constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  char head[sizeof kHeader] = {};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return true;
  ssize_t n;
  do {
    n = ::pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return true;
  return static_cast<size_t>(n) == sizeof head && std::memcmp(head, kHeader, sizeof head) == 0;
}

// Reads through a connection of `readers`, which it leaves open there.
base::Result<ProbeResult> ProbeDatabase(const std::string& path, Pool& readers) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProbeResult{.missing = true};
    return base::Status::Wrap(base::CErrnoStatus(errno), "checking database file");
  }
  auto lease = readers.Acquire();
  if (!lease.ok()) {
    return base::Wrapf(lease.status(), "probing schema ({}.{})", kRebuildProbes[0].table,
                       kRebuildProbes[0].column);
  }
  sql::TableColumns columns(lease->conn());
  for (const ProbeColumn& probe : kRebuildProbes) {
    base::Result<bool> has = columns.Has(probe.table, probe.column);
    if (!has.ok()) return base::Wrapf(has.status(), "probing schema ({}.{})", probe.table, probe.column);
    if (!*has) {
      // Not an index at all: reported as SQLite reports a file it cannot
      // read, so that it is moved aside, not deleted.
      if (!MayBeSQLite(path, st.st_size)) {
        return base::Status::Native(
            base::Status::Code::kCorruption, base::Status::Origin::kSqlite, SQLITE_NOTADB,
            fmt::format("probing schema ({}.{}): file is not a database", probe.table, probe.column),
            std::make_shared<sql::SqliteError>(SQLITE_NOTADB, SQLITE_NOTADB));
      }
      return ProbeResult{.rebuild = true, .stale = false};
    }
  }
  auto version = lease->conn().QueryInt("PRAGMA user_version");
  if (!version.ok()) return base::Status::Wrap(version.status(), "probing data version");
  auto has_stats =
      lease->conn().QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'stats'");
  base::Result<std::optional<int64_t>> marker = std::optional<int64_t>();
  if (has_stats.ok() && has_stats->value_or(0) > 0) {
    marker = lease->conn().QueryInt("SELECT value FROM stats WHERE key = ?", {kBulkLoadMarker});
  } else if (!has_stats.ok()) {
    marker = has_stats.status();
  }
  if (!marker.ok()) return base::Status::Wrap(marker.status(), "probing bulk load marker");
  return ProbeResult{.rebuild = false,
                     .stale = version->value_or(0) < kDataVersion,
                     .bulk_cut_short = marker->value_or(0) != 0};
}

base::Status DropDatabase(base::Env& env, const std::string& path) {
  for (const std::string& name : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    if (base::Status st = base::RemoveIfExists(env, name); !st.ok()) {
      return base::Wrapf(base::FileErrorCause(st, /*c_text=*/true), "removing {}", name);
    }
  }
  return base::Status::OK();
}

// The note beside the index naming a file moved aside whose data is still
// to be carried over (SalvageFrom removes it), so that a first sync cut
// short does not lose the carry-over.
std::string CarryOverNote(const std::string& path) { return path + "-carryover"; }

// The moved-aside file the note names, when it is still there; "" else.
std::string PendingCarryOver(base::Env& env, const std::string& path) {
  base::Result<std::string> note = env.ReadFile(CarryOverNote(path));
  if (!note.ok()) return "";
  std::string aside = note->substr(0, note->find('\n'));
  if (aside.empty() || ::access(aside.c_str(), F_OK) != 0) return "";
  return aside;
}

// Moves the unreadable index at `path` (with its log) to
// "<path>.unreadable-<UTC stamp>" and notes it for the carry-over; its
// shared-memory file is removed. Refused while another handle has the
// index open: its process would go on using the file moved away.
base::Result<std::string> MoveUnreadableAside(const std::string& path, const OpenOptions& options,
                                              const base::Status& why) {
  base::Env& env = *options.env;
  TW_ASSIGN_OR_RETURN(IndexLock lock, IndexLock::Shared(path, options.on_lock_wait, env));
  TW_RETURN_IF_ERROR(lock.TryExclusive(path));
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm = {};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string aside = fmt::format("{}.unreadable-{}", path, stamp);
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
    aside = fmt::format("{}.unreadable-{}-{}", path, stamp, n);
  if (base::Status st = env.Rename(path, aside); !st.ok())
    return base::Wrapf(base::FileErrorCause(st), "moving {} to {}", path, aside);
  if (base::Status st = env.Rename(path + "-wal", aside + "-wal"); !st.ok() && !base::IsNotExist(st))
    base::Logf("moving {}-wal to {}-wal: {}", path, aside, base::FileErrorCause(st).message());
  (void)env.Remove(path + "-shm");
  {
    // 0666 less the umask, the mode the note has always had.
    const std::string note = CarryOverNote(path);
    base::Status st = [&]() -> base::Status {
      TW_ASSIGN_OR_RETURN(base::UniqueFd fd, env.Open(note, O_WRONLY | O_CREAT | O_TRUNC, 0666));
      TW_RETURN_IF_ERROR(env.Write(fd.get(), note, aside + "\n"));
      return env.Close(std::move(fd), note);
    }();
    if (!st.ok()) base::Logf("writing {}: {}", note, base::FileErrorCause(st).message());
  }
  base::Logf("the index {} cannot be read ({}); it was moved to {} and is built afresh", path, why.message(),
             aside);
  return aside;
}

// How a file that cannot be opened for writing for lack of space is read.
// A connection to a file in WAL mode needs the log and its shared-memory
// index beside it. A full disk lets SQLite make both but not grow the
// index (a connection that tried leaves an empty log and an index of three
// bytes); a disk with no inode left does not let it make them at all:
//  - The log and its index are there, whatever they hold: the file
//    read-only with the index opened read-only (kReadOnlyIndex). SQLite
//    takes its read locks in the index as ever, so that another process
//    that writes the file meanwhile (one that has room) neither copies its
//    log back into the file under a read nor removes the log files when it
//    closes, and each read sees what it committed. While no process writes,
//    SQLite builds the log's index in private memory from the log itself,
//    so the changes the log holds that were not copied back into the file
//    yet are read too.
//  - No log, or one too short to hold a single change (kWalHeaderBytes),
//    and no index: the file alone is the whole index, but SQLite cannot
//    lock it without the two files, which cannot be made. It is read as
//    immutable, and since nothing then keeps another process from writing
//    it, the handle compares the file with what it was (FileMark) before
//    each read and opens its connections again once it changed or the log
//    files appeared (FollowFile); a read that meets the change first fails
//    with IsIndexChanged.
//  - A log that holds changes, without its index: the file alone lacks
//    what they hold, and after a copy back cut off half-way it is torn, so
//    it is not read at all.
constexpr off_t kWalHeaderBytes = 32;
constexpr std::string_view kImmutable = "&immutable=1";
constexpr std::string_view kReadOnlyIndex = "&readonly_shm=1";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

base::Result<std::string> ReadOnlyTarget(const std::string& path) {
  struct stat wal;
  const bool has_wal = ::stat((path + "-wal").c_str(), &wal) == 0;
  if (has_wal && Exists(path + "-shm")) return sql::ReadOnlyFileURI(path) + std::string(kReadOnlyIndex);
  if (!has_wal || wal.st_size < kWalHeaderBytes) return sql::ReadOnlyFileURI(path) + std::string(kImmutable);
  return base::Errorf("its log holds changes that cannot be read without its shared-memory file");
}

FileMark MarkOf(const std::string& path) {
  FileMark mark;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.size = st.st_size;
    mark.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  mark.log = Exists(path + "-wal");
  mark.index = Exists(path + "-shm");
  return mark;
}

// The connections of a handle that reads only. A read that meets the file
// changed under it (another process wrote it while the handle could not
// lock it, or removed its log files) says so, and has the handle's pools
// made again before its next read.
sql::ConnOptions ReadingOnlyOptions(std::shared_ptr<std::atomic<bool>> reread) {
  sql::ConnOptions options = ReaderOptions();
  options.on_unreadable = [reread = std::move(reread)](const base::Status& st) {
    reread->store(true);
    return base::Status::WrapWithText(
        st,
        "the index could not be read as it stood while it is open for reading only "
        "(another process may write it); it is read again: " +
            st.message(),
        std::make_shared<IndexChangedDetail>());
  };
  return options;
}

// `st`, a failure to open the index at `path`, as the disk being full when
// the cause is that no new file can be made beside the index. SQLite
// reports a log or shared-memory file that a disk with no inode left
// cannot hold as a file it cannot open, with the errno of its second try
// for reading only (ENOENT), so a file of our own is made there (and
// removed) to ask the disk. Otherwise `st` as it is.
base::Status NoRoomForFiles(base::Env& env, const std::string& path, const base::Status& st) {
  const auto* e = st.As<sql::SqliteError>();
  if (e == nullptr || e->code() != SQLITE_CANTOPEN) return st;
  std::string probe = path + ".room-XXXXXX";
  base::Result<base::UniqueFd> made = env.OpenTemp(probe, 0);
  if (made.ok()) {
    (void)env.Close(std::move(made).value(), probe);
    (void)env.Remove(probe);
    return st;
  }
  const int err = base::ErrnoOf(made.status());
  if (err != ENOSPC && err != EDQUOT) return st;
  return base::Status::Native(base::Status::Code::kNoSpace, base::Status::Origin::kErrno, err,
                              "no room for new files on the disk: " + st.message());
}

std::string JoinErrors(const std::vector<base::Status>& errors) {
  std::string out;
  for (const base::Status& st : errors) {
    if (st.ok()) continue;
    if (!out.empty()) out += "\n";
    out += st.message();
  }
  return out;
}

}  // namespace

DB::Impl::Impl() = default;
DB::Impl::~Impl() = default;

DB::DB(std::string path, base::Env& env)
    : path_(std::move(path)), env_(env), impl_(std::make_unique<Impl>()) {}

DB::~DB() {
  bool closed;
  {
    TokenGuard token(impl_->token);
    closed = impl_->closed;
  }
  if (!closed) (void)Close();
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  std::string dir = base::DirName(path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
      return base::Status::Wrap(os ? base::CErrnoStatus(ec.value()) : base::Status::Error(ec.message()),
                                "creating db directory");
    }
  }

  // Before anything reads the file: a resync of another handle that is
  // under way finishes first, and this handle opens the file it leaves.
  IndexLock lock(*options.env);
  if (options.hold_index_lock) {
    base::Result<IndexLock> shared = IndexLock::Shared(path, options.on_lock_wait, *options.env);
    if (!shared.ok()) {
      if (options.read_only_when_full && sql::IsDiskFull(shared.status()))
        return OpenForReading(path, options, shared.status());
      return shared.status();
    }
    lock = std::move(shared).value();
  }

  base::Result<std::unique_ptr<DB>> opened = OpenChecked(path, options, std::move(lock));
  if (opened.ok() && options.hold_index_lock)
    (*opened)->impl_->recovered_from = PendingCarryOver(*options.env, path);
  if (!opened.ok()) opened = NoRoomForFiles(*options.env, path, opened.status());
  // A disk with no room left for the index's log files (or no inode left to
  // make them): the file is read as it is, when that is asked for and it
  // can be; else the open fails saying the disk is full, whatever the step
  // that met it.
  if (!opened.ok() && sql::IsDiskFull(opened.status())) {
    const base::Status full =
        base::Status::WrapWithText(opened.status(), "disk full: the index could not be opened for writing: " +
                                                        opened.status().message());
    if (!options.read_only_when_full) return full;
    base::Result<std::unique_ptr<DB>> reading = OpenForReading(path, options, opened.status());
    if (reading.ok()) return reading;
    base::Logf("the index {} cannot be read without writing it either: {}", path, reading.status().message());
    return full;
  }
  if (opened.ok() || !options.hold_index_lock || !sql::IsUnreadableFile(opened.status())) return opened;

  // A file SQLite cannot read (not a database, or malformed) would stop
  // every start. It is moved aside, never deleted, and the index made
  // afresh; what only it held is carried over from it after the first sync
  // (SalvageFrom), as far as it can still be read.
  base::Result<std::string> aside = MoveUnreadableAside(path, options, opened.status());
  if (!aside.ok()) {
    base::Logf("the index {} cannot be read and was not moved aside: {}", path, aside.status().message());
    return opened;
  }
  base::Result<IndexLock> relock = IndexLock::Shared(path, options.on_lock_wait, *options.env);
  if (!relock.ok()) return relock.status();
  base::Result<std::unique_ptr<DB>> fresh = OpenChecked(path, options, std::move(relock).value());
  if (!fresh.ok()) return fresh;
  (*fresh)->impl_->recovered_from = *aside;
  // The sessions the user deleted for good stay deleted in the first sync.
  if (base::Status st = db::CopyExcludedSessionsFrom(**fresh, *aside); !st.ok())
    base::Logf("carry-over from {}: excluded sessions: {}", *aside, st.message());
  return fresh;
}

base::Result<std::unique_ptr<DB>> DB::OpenChecked(const std::string& path, const OpenOptions& options,
                                                  IndexLock lock) {
  // A first sync that wrote without syncing and did not complete leaves a
  // file that a crash of the machine may have torn: it is built again
  // before anything reads it.
  base::Env& env = *options.env;
  if (options.hold_index_lock && ::access(BulkLoadMarkerFile(path).c_str(), F_OK) == 0) {
    base::Logf("the first sync into {} did not complete; the index is built again", path);
    base::Status st = DropDatabase(env, path);
    if (!st.ok()) return base::Status::Wrap(st, "rebuilding database");
    BulkFtsBuilder::RemoveLeftovers(path, env);
    if (base::Status removed = base::RemoveIfExists(env, BulkLoadMarkerFile(path)); !removed.ok())
      return base::Status::Wrap(base::FileErrorCause(removed, /*c_text=*/true),
                                "removing " + BulkLoadMarkerFile(path));
  }
  // The probe's connection stays open as the handle's first reader: when
  // the last connection to a file closes, it copies the log back and removes
  // the log and shared-memory files, which the next one then makes again.
  // It gets what every other connection gets at its open (the search's
  // functions, the token replay), so those are registered before it opens.
  EnableFtsTokenReplay();
  EnableSearchFunctions();
  std::shared_ptr<Pool> readers = Pool::New(path, ReaderOptions(), kReaderLimit);
  auto probe = ProbeDatabase(path, *readers);
  if (!probe.ok()) {
    (void)readers->Close();
    return base::Status::Wrap(probe.status(), "checking schema");
  }
  // The first sync into this file was cut short: what it wrote lacks its
  // full-text index and keys, and the next sync writes it all again. Only a
  // handle that holds the index lock can tell: the load held it exclusively.
  if (probe->bulk_cut_short && options.hold_index_lock) {
    base::Logf("the first sync into {} did not complete; the index is built again", path);
    probe->rebuild = true;
    BulkFtsBuilder::RemoveLeftovers(path, env);
  }
  if (probe->rebuild) {
    (void)readers->Close();
    readers = Pool::New(path, ReaderOptions(), kReaderLimit);
    base::Status st = DropDatabase(env, path);
    if (!st.ok()) return base::Status::Wrap(st, "rebuilding database");
  }

  TW_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, OpenAndInit(path, env, std::move(lock), std::move(readers)));
  db->impl_->created_by_open = probe->missing || probe->rebuild;

  if (base::Status st = db->FinishOpenSteps(probe->stale && !probe->rebuild); !st.ok()) {
    (void)db->Close();
    return st;
  }
  db->AssertInvariants();
  return db;
}

base::Status DB::FinishOpenSteps(bool stale) {
  base::Status st = MigrateColumns();
  if (!st.ok()) return base::Status::Wrap(st, "migrating columns");
  if (stale) {
    impl_->data_stale.store(true);
    base::LogLine("data version outdated; full resync required");
  } else {
    st = SetDataVersion();
    if (!st.ok()) return base::Status::Wrap(st, "setting data version");
  }
  st = BackfillInsightTasks(*this);
  if (!st.ok()) return base::Status::Wrap(st, "backfilling insight tasks");
  return base::Status::OK();
}

base::Result<std::unique_ptr<DB>> DB::OpenForReading(const std::string& path, const OpenOptions& options,
                                                     const base::Status& why) {
  base::Env& env = *options.env;
  // What a first sync cut short leaves is built again by the next open that
  // can write.
  if (::access(BulkLoadMarkerFile(path).c_str(), F_OK) == 0)
    return base::Errorf("its first sync did not complete");
  // Taken before the target is chosen: a change after it is seen at the
  // first read.
  const FileMark mark = MarkOf(path);
  TW_ASSIGN_OR_RETURN(std::string target, ReadOnlyTarget(path));
  IndexLock lock(env);
  if (options.hold_index_lock) {
    // A lock file that the full disk has no room for: no other handle can
    // hold it either, and this one writes nothing.
    base::Result<IndexLock> shared = IndexLock::Shared(path, options.on_lock_wait, env);
    if (shared.ok()) {
      lock = std::move(shared).value();
    } else if (!sql::IsDiskFull(shared.status())) {
      return shared.status();
    }
  }
  EnableFtsTokenReplay();
  EnableSearchFunctions();
  auto reread = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Pool> readers = Pool::New(target, ReadingOnlyOptions(reread), kReaderLimit);
  auto fail = [&readers](base::Status st) {
    (void)readers->Close();
    return st;
  };
  base::Result<ProbeResult> probe = ProbeDatabase(path, *readers);
  if (!probe.ok()) return fail(base::Status::Wrap(probe.status(), "checking schema"));
  if (probe->missing) return fail(base::Errorf("there is no index yet"));
  if (probe->rebuild || probe->stale) return fail(base::Errorf("it was written by an older version"));
  if (probe->bulk_cut_short) return fail(base::Errorf("its first sync did not complete"));
  bool ranked = false;
  {
    base::Result<Lease> lease = readers->Acquire();
    if (!lease.ok()) return fail(base::Status::Wrap(lease.status(), "checking schema"));
    base::Result<bool> migrated = HasMigratedColumns(lease->conn());
    if (!migrated.ok()) return fail(base::Status::Wrap(migrated.status(), "checking schema"));
    if (!*migrated) return fail(base::Errorf("it lacks columns that this version adds to it"));
    // Without every key the search answers through the plain query.
    base::Result<bool> keys = SearchKeysComplete(lease->conn());
    ranked = keys.ok() && *keys;
  }

  std::unique_ptr<DB> db(new DB(path, env));
  db->impl_->shared_hold = lock.held();
  db->impl_->index_lock = std::move(lock);
  db->impl_->reading_only.store(true);
  db->impl_->read_target = target;
  if (target.ends_with(kImmutable)) db->impl_->read_mark = mark;
  db->impl_->reread = reread;
  db->impl_->write_refusal = base::Status::Native(
      base::Status::Code::kNoSpace, base::Status::Origin::kErrno, ENOSPC,
      "the index is open for reading only until there is room to write it (" + why.message() + ")");
  // Never used: AcquireWriter refuses first.
  db->impl_->writer = Pool::New(target, ReadingOnlyOptions(reread), 1);
  db->impl_->reader = std::move(readers);
  auto secret = base::RandomBytes(32);
  if (!secret.ok()) {
    (void)db->Close();
    return base::Status::Wrap(secret.status(), "generating cursor secret");
  }
  db->impl_->cursor_secret = std::move(secret).value();
  db->impl_->ranked_search_ready.store(ranked);
  base::Logf("disk full: the index {} is open for reading only until there is room to write it ({})", path,
             why.message());
  db->AssertInvariants();
  return db;
}

bool DB::ReadingOnly() const { return impl_->reading_only.load(); }

base::Status DB::WriteRefusal() const {
  std::lock_guard lock(impl_->pools_mu);
  return impl_->reading_only.load() ? impl_->write_refusal : base::Status::OK();
}

std::string DB::ReadTarget() const {
  std::lock_guard lock(impl_->pools_mu);
  return impl_->reading_only.load() ? impl_->read_target : path_;
}

base::Status DB::ReopenForWriting() {
  if (!impl_->reading_only.load()) return base::Status::OK();
  {
    TokenGuard token(impl_->token);
    if (!impl_->reading_only.load()) return base::Status::OK();
    if (impl_->closed) return base::Status::Wrap(sql::kErrDatabaseClosed, "reopening the index for writing");
    // SQLite shares one mapping of a file's shared-memory index among the
    // connections of a process, read-only when a read-only connection made
    // it: a connection that writes must be the first to map it. The idle
    // read-only connections close first; while one that maps the index is
    // still borrowed the reopen waits for the next try (immutable ones map
    // none).
    int busy = WriterPool()->CloseIdle() + ReaderPool()->CloseIdle();
    for (const std::shared_ptr<Pool>& p : impl_->retired) busy += p->CloseIdle();
    CloseVersionProbe(/*for_good=*/false);
    if (busy > 0 && ReadTarget().ends_with(kReadOnlyIndex)) return WriteRefusal();
    // A connection that writes, and a write transaction begun and given up
    // through it, make the log and its index as the new pools need them.
    base::Result<sql::Conn> conn = sql::Conn::Open(path_, sql::ConnOptions{.writer = true});
    base::Status st = conn.ok() ? conn->ExecScript("BEGIN IMMEDIATE; ROLLBACK;") : conn.status();
    if (!st.ok()) st = NoRoomForFiles(env_, path_, st);
    if (!st.ok()) {
      // A reader that mapped the index read-only in between: the next try.
      const auto* e = st.As<sql::SqliteError>();
      if (sql::IsDiskFull(st) || (e != nullptr && e->code() == SQLITE_READONLY)) return WriteRefusal();
      return base::Status::Wrap(st, "reopening the index for writing");
    }
    {
      std::lock_guard lock(impl_->pools_mu);
      impl_->reading_only.store(false);
      impl_->read_target.clear();
      impl_->read_mark.reset();
      impl_->write_refusal = base::Status::OK();
    }
    TW_RETURN_IF_ERROR(ReopenLocked());
    // The read-only connections go as soon as their readers are done: an
    // immutable one would go on answering from pages it keeps.
    for (const std::shared_ptr<Pool>& p : impl_->retired) (void)p->CloseIdle();
    // A connection of the new pools is open before `conn` closes: the last
    // connection to a file to close removes the log files again.
    { base::Result<Lease> first = ReaderPool()->Acquire(); }
    (void)conn->Close();
  }
  base::Logf("the index {} has room to be written again; it is open for writing", path_);
  // The open's steps that reading only passed over, each under the token
  // (the file was current: OpenForReading reads no stale one).
  base::Status st = Init();
  st = st.ok() ? FinishOpenSteps(/*stale=*/false) : base::Status::Wrap(st, "initializing schema");
  if (!st.ok()) base::Logf("db: reopening {} for writing: {}", path_, st.message());
  return st;
}

base::Result<std::unique_ptr<DB>> DB::OpenAndInit(const std::string& path, base::Env& env, IndexLock lock,
                                                  std::shared_ptr<Pool> readers) {
  // Making a pool touches nothing; failures show at the first statement.
  std::unique_ptr<DB> db(new DB(path, env));
  db->impl_->shared_hold = lock.held();
  db->impl_->index_lock = std::move(lock);
  db->impl_->writer = db->StartWriterLocked();
  db->impl_->reader = std::move(readers);

  auto secret = base::RandomBytes(32);
  if (!secret.ok()) {
    (void)db->Close();
    return base::Status::Wrap(secret.status(), "generating cursor secret");
  }
  db->impl_->cursor_secret = std::move(secret).value();

  base::Status st = db->Init();
  if (!st.ok()) {
    (void)db->Close();
    return base::Status::Wrap(st, "initializing schema");
  }
  return db;
}

// REQUIRES: the write token is held, or the handle is not shared yet.
void DB::AssertInvariants() const {
#if TW_DCHECK_IS_ON
  std::lock_guard lock(impl_->pools_mu);
  TW_DCHECK_MSG(impl_->writer != nullptr && impl_->reader != nullptr, "a pool of an open handle is missing");
  TW_DCHECK_MSG(!impl_->reading_only.load() || impl_->checkpointer == nullptr,
                "a handle that reads only has a checkpointer");
  TW_DCHECK_MSG(!impl_->read_mark.has_value() ||
                    (impl_->reading_only.load() && impl_->read_target.ends_with(kImmutable)),
                "a mark of the file is kept for a target that SQLite locks");
  if (impl_->closed) {
    TW_DCHECK_MSG(impl_->writer->closed() && impl_->reader->closed(), "a closed handle has a pool open");
    TW_DCHECK_MSG(impl_->retired.empty(), "a closed handle still keeps retired pools");
  }
#endif
}

// REQUIRES: the write token is held (or the handle is not shared yet).
std::shared_ptr<Pool> DB::StartWriterLocked() {
  // Only Open's first writer is made before the handle is shared.
  TW_DCHECK(impl_->token.HeldByCurrentThread() || impl_->writer == nullptr);
  impl_->checkpointer = Checkpointer::Start(path_, impl_->checkpoint_limits);
  return Pool::New(path_, WriterOptions(impl_->checkpointer), 1);
}

// REQUIRES: the write token is held.
void DB::StopCheckpointerLocked() {
  impl_->token.AssertHeld();
  if (impl_->checkpointer != nullptr) impl_->checkpointer->Stop();
}

bool DB::NeedsResync() const { return impl_->data_stale.load(); }

std::string DB::RecoveredFrom() const { return impl_->recovered_from; }

ContextMutex& DB::WriteToken() { return impl_->token; }

void DB::SetRankedSearchEnabled(bool on) { impl_->ranked_search_enabled.store(on); }

uint64_t DB::RankedSearchCount() const { return impl_->ranked_searches.load(); }

void DB::ReleaseWriterCache() {
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  if (lease.ok()) lease->conn().ReleaseMemory();
}

std::shared_ptr<Pool> DB::WriterPool() const {
  std::lock_guard lock(impl_->pools_mu);
  return impl_->writer;
}

std::shared_ptr<Pool> DB::ReaderPool() const {
  FollowFile();
  std::lock_guard lock(impl_->pools_mu);
  return impl_->reader;
}

void DB::FollowFile() const {
  // A holder of the token (a write being refused, the reopen for writing)
  // reads the pools as they are.
  if (!impl_->reading_only.load() || impl_->token.HeldByCurrentThread()) return;
  auto changed = [this] {
    if (impl_->reread->load()) return true;
    std::optional<FileMark> mark;
    {
      std::lock_guard lock(impl_->pools_mu);
      mark = impl_->read_mark;
    }
    return mark.has_value() && MarkOf(path_) != *mark;
  };
  if (!changed()) return;
  TokenGuard token(impl_->token);
  {
    // Closed, or between CloseConnections and Reopen: nothing to follow.
    std::lock_guard lock(impl_->pools_mu);
    if (!impl_->reading_only.load() || impl_->closed || impl_->reader->closed()) return;
  }
  // Another read may have done it while this one waited for the token.
  if (!changed()) return;
  impl_->reread->store(false);
  const FileMark mark = MarkOf(path_);
  base::Result<std::string> target = ReadOnlyTarget(path_);
  if (!target.ok()) {
    // Not asked again until the file changes once more.
    std::lock_guard lock(impl_->pools_mu);
    if (impl_->read_mark.has_value()) impl_->read_mark = mark;
    base::Logf("the index {} changed while it was open for reading only and cannot be read again: {}", path_,
               target.status().message());
    return;
  }
  {
    std::lock_guard lock(impl_->pools_mu);
    impl_->read_target = std::move(target).value();
    impl_->read_mark.reset();
    if (impl_->read_target.ends_with(kImmutable)) impl_->read_mark = mark;
  }
  // New pools, as Reopen makes them (reads under way end on the old ones);
  // the handle is not const to its own state here.
  base::Status st = const_cast<DB*>(this)->ReopenLocked();
  if (!st.ok()) {
    base::Logf("db: reading {} again: {}", path_, st.message());
    return;
  }
  base::Logf("the index {} changed while it was open for reading only; it is read again", path_);
}

std::shared_ptr<Pool> DB::Reader() const { return ReaderPool(); }

base::Result<Lease> DB::AcquireWriter() {
  // Nothing of a handle that reads only may write the file.
  if (impl_->reading_only.load()) {
    base::Status refusal = WriteRefusal();
    if (!refusal.ok()) return refusal;
  }
  // A write under the token other than a bulk load's own batches completes
  // the load first (bulk_load.h). Only the token's holder may look.
  const bool holder = impl_->token.HeldByCurrentThread();
  if (holder && impl_->bulk_load != nullptr && !BulkBatchScope::Active()) {
    base::Status st = FinishBulkLoadLocked();
    if (!st.ok()) base::Logf("db: {}", st.message());
  }
  // A file whose load could not be completed is built again at the next
  // open: a write to it now could be acknowledged and then lost, so it fails
  // instead, with the load's cause, until the index is completed.
  if (holder && impl_->bulk_load_incomplete) return IndexIncompleteError(impl_->bulk_load_failure);
  TW_ASSIGN_OR_RETURN(Lease lease, WriterPool()->Acquire());
  // A load's batch: the load leaves WAL mode at the first batch that finds
  // the file to itself (a parse worker's reader may hold it at one instant).
  if (holder && impl_->bulk_load != nullptr && BulkBatchScope::Active()) {
    // A write of the load failed (SQLite rolled it back): the load ends
    // before this batch, which is then written the usual way (or refused,
    // when the index cannot be completed for now).
    if (lease.conn().file_faults() != impl_->bulk_load->faults_at_start) {
      base::Logf("db: a write of the first sync into {} failed; the index is completed from the rows written: {}",
                 path_, lease.conn().last_file_fault().message());
      lease = Lease();
      if (!FinishBulkLoadLocked().ok()) return IndexIncompleteError(impl_->bulk_load_failure);
      return WriterPool()->Acquire();
    }
    if (!impl_->bulk_load->rollback_journal && impl_->bulk_load->journal_attempts < kBulkJournalAttempts) {
      ++impl_->bulk_load->journal_attempts;
      impl_->bulk_load->rollback_journal = EnterLoadJournalLocked(lease.conn());
    } else if (impl_->bulk_load->file.valid()) {
      (void)::sync_file_range(impl_->bulk_load->file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  return lease;
}

base::Result<Lease> DB::AcquireReader(const base::Context& ctx) { return ReaderPool()->Acquire(ctx); }

void DB::SetCursorSecret(std::string_view key) {
  {
    std::unique_lock lock(impl_->cursor_mu);
    impl_->cursor_secret.assign(key.data(), key.size());
  }
  // Answers kept for an index version carry cursors signed with the old key.
  std::lock_guard lock(impl_->probe_mu);
  ++impl_->probe_version;
}

std::string DB::CursorSecret() const {
  std::shared_lock lock(impl_->cursor_mu);
  return impl_->cursor_secret;
}

base::Status DB::Update(const std::function<base::Status(sql::Tx&)>& fn) {
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning transaction");
  base::Status st = fn(*tx);
  if (!st.ok()) {
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

base::Result<uint64_t> DB::IndexVersion() {
  // Before probe_mu, which the pools' replacement takes after the token.
  FollowFile();
  std::lock_guard lock(impl_->probe_mu);
  if (impl_->probe_closed) return sql::kErrDatabaseClosed;
  if (!impl_->probe) {
    auto conn = sql::Conn::Open(
        ReadTarget(), impl_->reading_only.load() ? ReadingOnlyOptions(impl_->reread) : ReaderOptions());
    if (!conn.ok()) return conn.status();
    impl_->probe.emplace(std::move(conn).value());
    auto stmt = impl_->probe->Prepare("PRAGMA data_version");
    if (!stmt.ok()) {
      impl_->probe.reset();
      return stmt.status();
    }
    impl_->probe_stmt.emplace(std::move(stmt).value());
    // A fresh connection's first value says nothing about what changed
    // before it: count it as a change.
    ++impl_->probe_version;
  }
  base::Result<bool> row = impl_->probe_stmt->Step();
  int64_t raw = row.ok() && *row ? impl_->probe_stmt->Int(0) : 0;
  impl_->probe_stmt->Reset();
  if (!row.ok()) return row.status();
  if (raw != impl_->probe_raw) {
    impl_->probe_raw = raw;
    ++impl_->probe_version;
  }
  return impl_->probe_version;
}

void DB::CloseVersionProbe(bool for_good) {
  std::lock_guard lock(impl_->probe_mu);
  impl_->probe_stmt.reset();
  if (impl_->probe) (void)impl_->probe->Close();
  impl_->probe.reset();
  impl_->probe_closed = for_good;
  ++impl_->probe_version;
}

bool DB::HasFTS() {
  // A read that met the file changed under a handle that reads only says
  // nothing of the table: the search that follows reads the file afresh.
  auto lease = AcquireReader(base::Context::Background());
  if (!lease.ok()) return IsIndexChanged(lease.status());
  auto stmt = lease->conn().Prepare("SELECT 1 FROM messages_fts LIMIT 1");
  if (!stmt.ok()) return IsIndexChanged(stmt.status());
  base::Result<bool> row = stmt->Step();
  return row.ok() || IsIndexChanged(row.status());
}
// The triggers and the table go in one transaction: a failure (a full disk)
// leaves both as they were, never a table that new messages no longer reach.
base::Status DB::DropFTS() {
  return Update([](sql::Tx& tx) -> base::Status {
    for (std::string_view stmt : {"DROP TRIGGER IF EXISTS messages_ai", "DROP TRIGGER IF EXISTS messages_ad",
                                  "DROP TRIGGER IF EXISTS messages_au", "DROP TABLE IF EXISTS messages_fts"}) {
      base::Status st = tx.conn().ExecScript(stmt);
      if (!st.ok()) return base::Wrapf(st, "drop fts ({})", stmt);
    }
    return base::Status::OK();
  });
}

// Table, triggers and refill in one transaction: no other connection ever
// sees the table without its rows, and a failure leaves the index as it was.
base::Status DB::RebuildFTS() {
  return Update([](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    base::Status st = conn.ExecScript(schema::kFtsScript);
    if (!st.ok()) return base::Status::Wrap(st, "recreate fts");
    st = conn.Exec(schema::kFtsRebuild);
    if (!st.ok()) return base::Status::Wrap(st, "rebuild fts index");
    st = RefreshSearchKeySizesStep(conn);
    if (!st.ok()) return base::Status::Wrap(st, "rebuild fts index");
    return base::Status::OK();
  });
}

// Closes the current and retired pools. REQUIRES: the write token is held.
base::Status DB::ClosePools(bool final) {
  impl_->token.AssertHeld();
  // A bulk load still running is completed first (its builder writes too).
  if (impl_->bulk_load != nullptr) (void)FinishBulkLoadLocked();
  StopCheckpointerLocked();
  CloseVersionProbe();
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(impl_->pools_mu);
    pools.push_back(impl_->writer);
    pools.push_back(impl_->reader);
  }
  for (auto& p : impl_->retired) pools.push_back(p);
  impl_->retired.clear();
  if (final) impl_->closed = true;
  std::vector<base::Status> errors;
  for (auto& p : pools) {
    if (p != nullptr) errors.push_back(p->Close());
  }
  AssertInvariants();
  std::string joined = JoinErrors(errors);
  if (!joined.empty()) return base::Status::Error(joined);
  return base::Status::OK();
}

base::Status DB::Close() {
  base::Status st;
  {
    // The pool references stay in place: later use fails with the pool's
    // closed error rather than touching anything freed.
    TokenGuard token(impl_->token);
    st = ClosePools(/*final=*/true);
  }
  // Only once no connection is left: a resync may replace the file now.
  std::lock_guard lock(impl_->index_lock_mu);
  impl_->index_lock.Release();
  impl_->shared_hold = false;
  return st;
}

base::Status DB::BeginExclusiveUse() {
  std::lock_guard lock(impl_->index_lock_mu);
  return impl_->index_lock.TryExclusive(path_);
}

void DB::EndExclusiveUse() {
  std::lock_guard lock(impl_->index_lock_mu);
  if (impl_->shared_hold) {
    impl_->index_lock.Downgrade();
  } else {
    impl_->index_lock.Release();
  }
}

base::Status DB::CloseConnections() {
  TokenGuard token(impl_->token);
  return ClosePools(/*final=*/false);
}

base::Status DB::Reopen() {
  TokenGuard token(impl_->token);
  return ReopenLocked();
}

base::Status DB::CloseForSwap() {
  impl_->token.Lock();
  impl_->swap_held.store(true);
  return ClosePools(/*final=*/false);
}

base::Status DB::ReopenAfterSwap() {
  if (!impl_->swap_held.exchange(false)) return Reopen();
  base::Status st = ReopenLocked();
  impl_->token.Unlock();
  return st;
}

void DB::ReleaseSwapHold() {
  if (impl_->swap_held.exchange(false)) impl_->token.Unlock();
}

base::Status DB::ReopenLocked() {
  impl_->token.AssertHeld();
  if (impl_->closed) return base::Status::Wrap(sql::kErrDatabaseClosed, "reopening writer");
  // New pools (and the new checkpointer) open their connections on first
  // use, so they see whatever file is at path_ at that moment (a full resync
  // swaps files in between). The old checkpointer stops first: the pools it
  // served may be closed below.
  StopCheckpointerLocked();
  // The probe follows the file at path_ from its next use on.
  CloseVersionProbe();
  {
    std::lock_guard lock(impl_->probe_mu);
    impl_->probe_closed = false;
  }
  // A handle that reads only gets read-only pools again, on the same file.
  const bool reading = impl_->reading_only.load();
  const sql::ConnOptions read = reading ? ReadingOnlyOptions(impl_->reread) : ReaderOptions();
  std::shared_ptr<Pool> writer = reading ? Pool::New(ReadTarget(), read, 1) : StartWriterLocked();
  std::shared_ptr<Pool> reader = Pool::New(ReadTarget(), read, kReaderLimit);
  for (auto& p : impl_->retired) {
    base::Status st = p->Close();
    if (!st.ok()) base::Logf("warning: closing retired db pool: {}", st.message());
  }
  impl_->retired.clear();
  {
    std::lock_guard lock(impl_->pools_mu);
    impl_->retired.push_back(std::exchange(impl_->writer, writer));
    impl_->retired.push_back(std::exchange(impl_->reader, reader));
  }
  AssertInvariants();
  return base::Status::OK();
}

}  // namespace tarnwick::db
