/*
 * Stores the sync rows in SQLite, hands out those that are due and records how each upload ended.
 * Writes go through update(), which runs a function inside one transaction, and reads go through
 * queryRows() on a leased reader connection. Init has to run before the first Upsert. After that a
 * file's row goes from Upsert to ListPending and then to one of the Mark methods, which match on
 * path and hash, so a result that arrives after the content has changed finds no row. Retry waits
 * are not stored: they are worked out from the attempt count and the last attempt time when the
 * queue is read.
 */
#include "internal/cloudsync/manifest.h"

#include <algorithm>
#include <array>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::cloudsync {

namespace sql = db::sql;

namespace {

// The UNIQUE path gives each file one row, which Upsert and GetByPath rely on. IF NOT EXISTS
// leaves an existing table alone, so a new column must also go into kColumnMigrations to reach
// older files. `attempts` is in that list alone, so a fresh table gets it from there too.
constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS cloudsync_manifest (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_path TEXT NOT NULL UNIQUE,
  sha256 TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  mtime_nanos INTEGER NOT NULL DEFAULT 0,
  agent_type TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  bucket_key TEXT NOT NULL DEFAULT '',
  etag TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  last_attempt_at TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  rule TEXT NOT NULL DEFAULT '',
  rule_line INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT ''
))sql";

// Columns added after the table first shipped, in the order they came.
struct ColumnMigration {
  std::string_view column;
  std::string_view alter;
};
// SQLite accepts a NOT NULL column on an existing table only with a default that is not null, so
// each entry needs its DEFAULT; rows already stored then read as 0.
constexpr std::array<ColumnMigration, 2> kColumnMigrations = {{
    {"mtime_nanos", "ALTER TABLE cloudsync_manifest ADD COLUMN mtime_nanos INTEGER NOT NULL DEFAULT 0"},
    {"attempts", "ALTER TABLE cloudsync_manifest ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"},
}};

// The order is a contract with scanEntry, which reads by position from 0 (id) to 15 (attempts).
// Add new columns at the end and extend both.
constexpr std::string_view kEntryColumns =
    "id, file_path, sha256, size, mtime_nanos, agent_type, session_id, bucket_key, etag, status, "
    "last_attempt_at, error, rule, rule_line, updated_at, attempts";

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kFirstRetryDelay = 30 * kSecond;
constexpr int64_t kLongestRetryDelay = 3600 * kSecond;

// Empty text is how the table stores "never attempted", and it becomes the zero time that callers
// test with IsZero.
timeutil::Time parseTime(std::string_view text) {
  if (text.empty()) return timeutil::Time();
  return timeutil::ParseRFC3339(text);
}

Entry scanEntry(const sql::Stmt& s) {
  Entry e;
  e.id = s.Int(0);
  e.file_path = s.Text(1);
  e.sha256 = s.Text(2);
  e.size = s.Int(3);
  e.mtime_nanos = s.Int(4);
  e.agent_type = s.Text(5);
  e.session_id = s.Text(6);
  e.bucket_key = s.Text(7);
  e.etag = s.Text(8);
  e.status = s.Text(9);
  e.last_attempt_at = parseTime(s.TextView(10));
  e.error = s.Text(11);
  e.rule = s.Text(12);
  e.rule_line = s.Int(13);
  e.updated_at = parseTime(s.TextView(14));
  e.attempts = s.Int(15);
  return e;
}

base::Result<bool> tableExists(sql::Conn& conn) {
  // No row gives an empty optional and so false, while a failed query stays an error; callers must
  // not take a failure for a missing table.
  base::Result<std::optional<int64_t>> n =
      conn.QueryInt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'cloudsync_manifest'");
  if (!n.ok()) return n.status();
  return n->has_value();
}

// Runs `fn` over the rows of `query` on a reader connection; `fn` returns
// false to stop reading. A file without the table gives no rows.
base::Status queryRows(const db::DB* db, const base::Context& ctx, std::string_view query,
                       std::initializer_list<sql::Value> args, std::string_view context,
                       const std::function<bool(const sql::Stmt&)>& fn) {
  // An empty `context` means that errors go back without a prefix, which GetByPath uses.
  if (ctx.Done()) return context.empty() ? ctx.Err() : base::Status::Wrap(ctx.Err(), context);
  base::Result<db::Lease> lease = db->Reader()->Acquire(ctx);
  if (!lease.ok()) return context.empty() ? lease.status() : base::Status::Wrap(lease.status(), context);
  // Declared after the lease, so the statement is destroyed before its connection is given back.
  base::Result<sql::Stmt> stmt = lease->conn().Prepare(query);
  // The table is probed only after a failed prepare, so ordinary reads pay nothing for it. If the
  // probe fails too, the prepare error is the one reported.
  if (!stmt.ok()) {
    // An index file the manifest was never made in has no rows yet.
    if (base::Result<bool> made = tableExists(lease->conn()); made.ok() && !*made) return base::Status();
    return context.empty() ? stmt.status() : base::Status::Wrap(stmt.status(), context);
  }
  if (base::Status st = stmt->BindAll(args); !st.ok())
    return context.empty() ? st : base::Status::Wrap(st, context);
  for (;;) {
    // A failure while reading rows comes back as it is.
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row || !fn(*stmt)) return base::Status();
  }
}

// "raw/<org>/<user>/" of an object key: whose upload it is.
std::string_view keyOwner(std::string_view key) {
  size_t at = 0;
  // Steps past three slashes: "raw/o/u/claude/s1/s1.jsonl" gives "raw/o/u/". A key with fewer
  // slashes is returned whole, so it matches just an identical one. The result points into `key`
  // and must not outlive it.
  for (int i = 0; i < 3; ++i) {
    at = key.find('/', at);
    if (at == std::string_view::npos) return key;
    ++at;
  }
  return key.substr(0, at);
}

base::Status update(db::DB* db, const base::Context& ctx, const std::function<base::Status(sql::Tx&)>& fn) {
  if (ctx.Done()) return ctx.Err();
  return db->Update([&](sql::Tx& tx) -> base::Status {
    // Checked again because the context may have ended between the first check and the start of
    // the transaction.
    if (ctx.Done()) return ctx.Err();
    return fn(tx);
  });
}

// One outcome on the row of (path, sha256): `set` and its values, then the
// attempt and change times. No row with that hash: nothing changes.
base::Status markRow(db::DB* db, const base::Context& ctx, std::string_view set, std::vector<sql::Value> args,
                     const std::string& now, const std::string& path, const std::string& sha256,
                     std::string_view context) {
  const std::string query = "UPDATE cloudsync_manifest SET " + std::string(set) +
                            ", last_attempt_at = ?, updated_at = ? WHERE file_path = ? AND sha256 = ?";
  // The order must follow the placeholders: first the values of `set`, then both times, the path
  // and the hash. For MarkUploaded that makes etag, now, now, path, sha256. `set` becomes part of
  // the SQL text, so it has to be a fixed string, with values passed in `args`.
  args.insert(args.end(), {sql::Value(now), sql::Value(now), sql::Value(path), sql::Value(sha256)});
  base::Status st = update(db, ctx, [&](sql::Tx& tx) { return tx.conn().Exec(query, args); });
  return base::Status::Wrap(st, context);
}

}  // namespace

int64_t RetryDelayNanos(int64_t attempts) {
  if (attempts <= 0) return 0;
  int64_t d = kFirstRetryDelay;
  // Doubles once per attempt after the first: 1 attempt gives 30 s, 2 give 60 s, 7 give 1920 s,
  // and 8 reach 3840 s, which the next line cuts to 3600 s. Stopping at the cap also keeps a large
  // count from overflowing the integer.
  for (int64_t i = 1; i < attempts && d < kLongestRetryDelay; ++i) d *= 2;
  return std::min(d, kLongestRetryDelay);
}

Manifest::Manifest(db::DB* db, Clock now)
    : db_(db), now_(now ? std::move(now) : Clock(timeutil::Time::Now)) {}

// Recent and ListPending sort this stored text in SQL, not parsed times, so the format decides
// their order.
std::string Manifest::nowText() const { return timeutil::Format(now_()); }

// Whether the table, its indexes and every later column are there already,
// read on a reader connection.
base::Result<bool> schemaComplete(db::DB* db, const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(db::Lease lease, db->Reader()->Acquire(ctx));
  TW_ASSIGN_OR_RETURN(bool made, tableExists(lease.conn()));
  if (!made) return false;
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> indexes,
      lease.conn().QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                            "('idx_cloudsync_status', 'idx_cloudsync_sha256')"));
  // Two names are asked for, so a lower count means an index is missing. An index added to Init
  // has to be added to this query and number as well.
  if (indexes.value_or(0) != 2) return false;
  for (const ColumnMigration& m : kColumnMigrations) {
    TW_ASSIGN_OR_RETURN(
        std::optional<int64_t> n,
        lease.conn().QueryInt("SELECT count(*) FROM pragma_table_info('cloudsync_manifest') WHERE name = ?",
                              {m.column}));
    if (n.value_or(0) == 0) return false;
  }
  return true;
}

base::Status Manifest::Init(const base::Context& ctx) {
  // An index open for reading only (no room on the disk when it was
  // opened) takes no write: a manifest a run before made whole needs none,
  // and cloud sync then starts with the server, writing once there is room.
  if (db_->ReadingOnly()) {
    // If the check fails or finds something missing, the write below is tried anyway and its error
    // tells the caller why the manifest cannot be used.
    base::Result<bool> complete = schemaComplete(db_, ctx);
    if (complete.ok() && *complete) return base::Status();
  }
  // The table comes first because the indexes need it. All steps share one transaction and can be
  // repeated: what exists already is skipped.
  return update(db_, ctx, [&](sql::Tx& tx) -> base::Status {
    for (std::string_view stmt :
         {kCreateTable,
          std::string_view("CREATE INDEX IF NOT EXISTS idx_cloudsync_status ON cloudsync_manifest(status)"),
          std::string_view(
              "CREATE INDEX IF NOT EXISTS idx_cloudsync_sha256 ON cloudsync_manifest(sha256)")}) {
      if (base::Status st = tx.Exec(stmt); !st.ok())
        return base::Status::Wrap(st, "cloudsync manifest schema");
    }
    for (const ColumnMigration& m : kColumnMigrations) {
      // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so each
      // one is looked up first.
      base::Result<std::optional<int64_t>> n = tx.conn().QueryInt(
          "SELECT count(*) FROM pragma_table_info('cloudsync_manifest') WHERE name = ?", {m.column});
      if (!n.ok()) return base::Wrapf(n.status(), "probing cloudsync_manifest.{}", m.column);
      if (n->value_or(0) != 0) continue;
      if (base::Status st = tx.Exec(m.alter); !st.ok()) {
        return base::Wrapf(st, "adding cloudsync_manifest.{}", m.column);
      }
    }
    return base::Status();
  });
}

base::Status Manifest::Upsert(const base::Context& ctx, const Entry& e) {
  const std::string now = nowText();
  return update(db_, ctx, [&](sql::Tx& tx) -> base::Status {
    base::Result<sql::Stmt> q =
        tx.Prepare("SELECT status, sha256, size, bucket_key FROM cloudsync_manifest WHERE file_path = ?");
    if (!q.ok()) return base::Status::Wrap(q.status(), "manifest lookup");
    if (base::Status st = q->BindAll({e.file_path}); !st.ok())
      return base::Status::Wrap(st, "manifest lookup");
    base::Result<bool> found = q->Step();
    if (!found.ok()) return base::Status::Wrap(found.status(), "manifest lookup");
    // The first sight of a path. The empty attempt time sorts before any real one, which puts new
    // files at the front of the queue.
    if (!*found) {
      base::Status st = tx.Exec(
          "INSERT INTO cloudsync_manifest (file_path, sha256, size, mtime_nanos, agent_type, session_id, "
          "bucket_key, status, last_attempt_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', '', ?)",
          {e.file_path, e.sha256, e.size, e.mtime_nanos, e.agent_type, e.session_id, e.bucket_key, now});
      return base::Status::Wrap(st, "manifest insert");
    }
    const std::string status = q->Text(0);
    const std::string sha = q->Text(1);
    const int64_t size = q->Int(2);
    const std::string key = q->Text(3);
    // The columns were copied out above because they cannot be read after the reset. Resetting
    // ends the SELECT before the same row is updated.
    q->Reset();
    // Content finished for one account is not finished for another.
    const bool same_owner = e.bucket_key.empty() || key.empty() || keyOwner(key) == keyOwner(e.bucket_key);
    // A failed or pending row with the same hash does not match here and goes on to the update at
    // the end, which makes it pending again.
    if (sha == e.sha256 && (status == kStatusUploaded || status == kStatusBlocked) && same_owner) {
      if (e.size > 0 && e.size != size) {
        base::Logf("cloudsync: size drift for {}: manifest={} walker={} (sha matches)", e.file_path, size,
                   e.size);
      }
      // The caller gave nothing beyond path, hash and perhaps size, so there is nothing to refresh
      // and the write is saved.
      if (e.mtime_nanos == 0 && e.agent_type.empty() && e.session_id.empty() && e.bucket_key.empty()) {
        return base::Status();
      }
      // An empty string becomes NULL through NULLIF, and COALESCE then keeps the stored value. The
      // modification time is bound twice, once for the test and once as the value. Since
      // updated_at is not set, a touched file does not move up in Recent.
      base::Status st = tx.Exec(
          "UPDATE cloudsync_manifest SET mtime_nanos = CASE WHEN ? != 0 THEN ? ELSE mtime_nanos END, "
          "agent_type = COALESCE(NULLIF(?, ''), agent_type), session_id = COALESCE(NULLIF(?, ''), "
          "session_id), "
          "bucket_key = COALESCE(NULLIF(?, ''), bucket_key) WHERE file_path = ?",
          {e.mtime_nanos, e.mtime_nanos, e.agent_type, e.session_id, e.bucket_key, e.file_path});
      return base::Status::Wrap(st, "manifest terminal refresh");
    }
    // Failed attempts count against this content only: new content starts
    // without a wait.
    base::Status st = tx.Exec(
        "UPDATE cloudsync_manifest SET attempts = CASE WHEN sha256 = ? THEN attempts ELSE 0 END, sha256 = ?, "
        "size = ?, mtime_nanos = ?, agent_type = ?, session_id = ?, bucket_key = ?, status = 'pending', "
        "error = '', rule = '', rule_line = 0, updated_at = ? WHERE file_path = ?",
        {e.sha256, e.sha256, e.size, e.mtime_nanos, e.agent_type, e.session_id, e.bucket_key, now,
         e.file_path});
    // SQLite evaluates the right-hand sides against the old row, so the CASE compares with the
    // stored hash although the same statement replaces it. last_attempt_at is left alone: a failed
    // row seen again with the same content turns pending but still waits out its delay.
    return base::Status::Wrap(st, "manifest update");
  });
}

base::Status Manifest::MarkUploaded(const base::Context& ctx, const std::string& path,
                                    const std::string& sha256, const std::string& etag) {
  return markRow(db_, ctx,
                 "status = 'uploaded', etag = ?, error = '', rule = '', rule_line = 0, attempts = 0", {etag},
                 nowText(), path, sha256, "mark uploaded");
}

base::Status Manifest::MarkFailed(const base::Context& ctx, const std::string& path,
                                  const std::string& sha256, const std::string& message) {
  // The count and the attempt time that markRow adds together define the next wait. The etag and
  // the rule stay as they were.
  return markRow(db_, ctx, "status = 'failed', error = ?, attempts = attempts + 1", {message}, nowText(),
                 path, sha256, "mark failed");
}

base::Status Manifest::MarkBlocked(const base::Context& ctx, const std::string& path,
                                   const std::string& sha256, const std::string& rule, int64_t line) {
  // ListPending does not select blocked rows, so this one rests until Upsert brings other content
  // or another owner.
  return markRow(db_, ctx, "status = 'blocked', rule = ?, rule_line = ?, error = '', attempts = 0",
                 {rule, line}, nowText(), path, sha256, "mark blocked");
}

base::Result<int64_t> Manifest::RetryFailed(const base::Context& ctx) {
  const std::string now = nowText();
  int64_t changed = 0;
  base::Status st = update(db_, ctx, [&](sql::Tx& tx) -> base::Status {
    TW_ASSIGN_OR_RETURN(bool made, tableExists(tx.conn()));
    if (!made) return base::Status();  // nothing has failed yet
    // Selects by status, so a row that Upsert has already turned from failed to pending keeps its
    // count and its wait. Clearing the attempt time moves the retried rows to the front of the
    // queue.
    base::Result<int64_t> n = tx.conn().ExecChanges(
        "UPDATE cloudsync_manifest SET status = 'pending', error = '', rule = '', rule_line = 0, "
        "last_attempt_at = '', attempts = 0, updated_at = ? WHERE status = 'failed'",
        {now});
    if (!n.ok()) return n.status();
    changed = *n;
    return base::Status();
  });
  if (!st.ok()) return base::Status::Wrap(st, "retry failed");
  return changed;
}

base::Result<std::vector<Entry>> Manifest::ListPending(const base::Context& ctx, int limit) const {
  if (limit <= 0) limit = 100;
  const timeutil::Time now = now_();
  std::vector<Entry> out;
  // There is no LIMIT because the wait is checked in the callback. With LIMIT 100 and 100 waiting
  // rows in front, the result would be empty although later rows are due.
  const std::string query = "SELECT " + std::string(kEntryColumns) +
                            " FROM cloudsync_manifest WHERE status IN ('pending', 'failed') "
                            "ORDER BY last_attempt_at ASC, id ASC";
  base::Status st = queryRows(db_, ctx, query, {}, "list pending", [&](const sql::Stmt& s) {
    Entry e = scanEntry(s);
    // A row whose last attempts failed waits out its delay; a row whose
    // attempt time cannot be read is not held back.
    const bool waiting = e.attempts > 0 && !e.last_attempt_at.IsZero() &&
                         now.Sub(e.last_attempt_at) < RetryDelayNanos(e.attempts);
    if (!waiting) out.push_back(std::move(e));
    // Returns false on the row that fills the list, which ends the read there.
    return out.size() < static_cast<size_t>(limit);
  });
  if (!st.ok()) return st;
  return out;
}

base::Result<std::vector<Entry>> Manifest::Recent(const base::Context& ctx, int limit) const {
  if (limit <= 0) limit = 50;
  std::vector<Entry> out;
  // Rows written at the same instant have equal times; the id then puts the newest first.
  const std::string query = "SELECT " + std::string(kEntryColumns) +
                            " FROM cloudsync_manifest ORDER BY updated_at DESC, id DESC LIMIT ?";
  base::Status st = queryRows(db_, ctx, query, {int64_t{limit}}, "recent", [&](const sql::Stmt& s) {
    out.push_back(scanEntry(s));
    return true;
  });
  if (!st.ok()) return st;
  return out;
}

base::Result<std::map<std::string, int64_t>> Manifest::CountsByStatus(const base::Context& ctx) const {
  std::map<std::string, int64_t> out;
  base::Status st = queryRows(db_, ctx, "SELECT status, count(*) FROM cloudsync_manifest GROUP BY status", {},
                              "counts", [&](const sql::Stmt& s) {
                                out[s.Text(0)] = s.Int(1);
                                return true;
                              });
  if (!st.ok()) return st;
  return out;
}

base::Result<std::optional<Entry>> Manifest::GetByPath(const base::Context& ctx,
                                                       const std::string& path) const {
  std::optional<Entry> out;
  const std::string query =
      "SELECT " + std::string(kEntryColumns) + " FROM cloudsync_manifest WHERE file_path = ?";
  base::Status st = queryRows(db_, ctx, query, {path}, "", [&](const sql::Stmt& s) {
    out = scanEntry(s);
    // The path is unique, so there is no second row to read.
    return false;
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace tarnwick::cloudsync
