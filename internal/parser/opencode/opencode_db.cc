// OpenCode's database: the listing of its sessions and the parse of one
// session (four queries: projects, the session row, its messages, its parts,
// the parts grouped by message in memory).
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/sqlite_dsn.h"

namespace tarnwick::parser {

namespace {

// 0: the path exists; else the errno of looking at it.
int StatErrno(const std::string& path) {
  // The errno is read only after stat has failed, as a successful call need not reset it. A
  // symbolic link to a missing file also gives ENOENT, because stat follows links.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Gives the listing, the lookup and the parse the same error text for a failed open.
// openCodeSQLiteSessionMtime opens the database itself because it wraps errors in its own words.
base::Result<ReadOnlyDB> openOpenCodeDB(const std::string& db_path) {
  base::Result<ReadOnlyDB> db = ReadOnlyDB::Open(db_path);
  if (!db.ok()) return base::Wrapf(db.status(), "opening opencode db {}", db_path);
  return db;
}

// Maps each project id to its worktree, the directory that becomes a session's cwd. An error from
// either column leaves the row callback at once and fails the whole load.
base::Result<std::unordered_map<std::string, std::string>> loadOpenCodeProjects(const ReadOnlyDB& db) {
  std::unordered_map<std::string, std::string> out;
  base::Status st = db.Query("SELECT id, worktree FROM project", {}, [&](const ReadOnlyRow& row) {
    TW_ASSIGN_OR_RETURN(std::string id, row.RequireText(0));
    TW_ASSIGN_OR_RETURN(std::string worktree, row.RequireText(1));
    // emplace does not overwrite, so if an id came twice the first row would stand.
    out.emplace(std::move(id), std::move(worktree));
    return base::Status::OK();
  });
  if (!st.ok()) return base::Status::Wrap(st, "loading opencode projects");
  return out;
}

// The column numbers below follow the order of the SELECT list, so the two must change together.
// COALESCE makes a NULL parent or title an empty string, which the builder reads as "none"; the
// other columns are required.
base::Result<openCodeSessionRow> loadOneOpenCodeSession(const ReadOnlyDB& db, const std::string& session_id) {
  std::optional<openCodeSessionRow> found;
  base::Status st = db.Query(
      "SELECT id, project_id, COALESCE(parent_id, ''), COALESCE(title, ''), time_created, time_updated "
      "FROM session WHERE id = ? LIMIT 1",
      {session_id}, [&](const ReadOnlyRow& row) {
        openCodeSessionRow r;
        TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
        TW_ASSIGN_OR_RETURN(r.project_id, row.RequireText(1));
        r.parent_id = std::string(row.Text(2));
        r.title = std::string(row.Text(3));
        // Stricter than the listing, where a NULL time reads as 0: here a NULL update time fails
        // the parse of this one session.
        TW_ASSIGN_OR_RETURN(r.time_created, row.RequireInt(4));
        TW_ASSIGN_OR_RETURN(r.time_updated, row.RequireInt(5));
        found = std::move(r);
        return base::Status::OK();
      });
  // A query that matches nothing still succeeds, so the absent row is made an error here. Testing
  // st first keeps the cause of a query that really failed.
  if (st.ok() && !found) st = ErrNoRows();
  if (!st.ok()) return base::Wrapf(st, "loading opencode session {}", session_id);
  return std::move(*found);
}

// The row order becomes the order of the messages in the session, because the builder numbers them
// as they come and does not sort them again.
base::Result<std::vector<openCodeMessageRow>> loadOpenCodeMessages(const ReadOnlyDB& db,
                                                                   const std::string& session_id) {
  std::vector<openCodeMessageRow> out;
  base::Status st =
      db.Query("SELECT id, data, time_created FROM message WHERE session_id = ? ORDER BY time_created",
               {session_id}, [&](const ReadOnlyRow& row) {
                 openCodeMessageRow r;
                 TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
                 TW_ASSIGN_OR_RETURN(r.data, row.RequireText(1));
                 TW_ASSIGN_OR_RETURN(r.time_created, row.RequireInt(2));
                 out.push_back(std::move(r));
                 return base::Status::OK();
               });
  if (!st.ok()) return base::Wrapf(st, "loading messages for {}", session_id);
  return out;
}

// Fetches the parts of the whole session in one query and groups them by message id, which saves a
// query for each message. A NULL data reads as "{}", a part without a type that adds nothing to
// its message.
base::Result<openCodePartsMap> loadOpenCodeParts(const ReadOnlyDB& db, const std::string& session_id) {
  openCodePartsMap out;
  base::Status st = db.Query(
      "SELECT id, message_id, COALESCE(data, '{}'), time_created FROM part WHERE session_id = ? "
      "ORDER BY time_created",
      {session_id}, [&](const ReadOnlyRow& row) {
        openCodePartRow r;
        TW_ASSIGN_OR_RETURN(r.id, row.RequireText(0));
        TW_ASSIGN_OR_RETURN(r.message_id, row.RequireText(1));
        r.data = std::string(row.Text(2));
        TW_ASSIGN_OR_RETURN(r.time_created, row.RequireInt(3));
        // The key is a copy of its own, so it does not depend on r, which is moved into the map on
        // the next line.
        std::string message_id = r.message_id;
        out[message_id].push_back(std::move(r));
        return base::Status::OK();
      });
  if (!st.ok()) return base::Wrapf(st, "loading parts for {}", session_id);
  return out;
}

// Gathers the last two row sets and hands all to the shared builder. The source path has the same
// <db path>#<id> form and the time the same conversion as in the listing, so both describe a
// session alike.
base::Result<std::optional<ParseResult>> buildOpenCodeSession(const ReadOnlyDB& db,
                                                              const std::string& worktree,
                                                              const std::string& db_path,
                                                              const std::string& machine,
                                                              const openCodeSessionRow& row) {
  TW_ASSIGN_OR_RETURN(std::vector<openCodeMessageRow> messages, loadOpenCodeMessages(db, row.id));
  TW_ASSIGN_OR_RETURN(openCodePartsMap parts, loadOpenCodeParts(db, row.id));
  return buildOpenCodeParsedSession(worktree, db_path + "#" + row.id, openCodeMillisToNanos(row.time_updated),
                                    machine, parts, row, messages);
}

// One listing row; false for a row without an id. A NULL update time reads
// as no time.
bool OpenCodeMetaFromRow(const ReadOnlyRow& row, sqliteDBSessionMeta* out, int64_t* null_times) {
  // The id is tested before the time is looked at, so a row without an id is never also counted as
  // one without an update time.
  if (row.IsNull(0) || row.Text(0).empty()) return false;
  out->session_id = std::string(row.Text(0));
  // The row is counted but kept: Int gives 0 for the NULL, which the conversion leaves as 0,
  // meaning no time.
  if (row.IsNull(1)) ++*null_times;
  out->mtime_ns = openCodeMillisToNanos(row.Int(1));
  return true;
}

// Reuses the public listing and drops the virtual path, which the provider's record does not
// carry. The ids can be moved out because the list is local.
base::Result<std::vector<sqliteDBSessionMeta>> listOpenCodeProviderMeta(const std::string& db_path) {
  TW_ASSIGN_OR_RETURN(std::vector<OpenCodeSessionMeta> listed, ListOpenCodeSessionMeta(db_path));
  std::vector<sqliteDBSessionMeta> out;
  out.reserve(listed.size());
  for (OpenCodeSessionMeta& m : listed) out.push_back({std::move(m.session_id), m.file_mtime});
  return out;
}

// The listing's entry for one session, read as one row with the listing's
// rules.
base::Result<std::optional<sqliteDBSessionMeta>> lookupOpenCodeProviderMeta(const std::string& db_path,
                                                                            const std::string& session_id) {
  // Only ENOENT counts as "no database". Any other stat failure, such as a denied directory, goes
  // on to the open.
  if (StatErrno(db_path) == ENOENT) return std::optional<sqliteDBSessionMeta>();
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openOpenCodeDB(db_path));
  std::optional<sqliteDBSessionMeta> found;
  int64_t null_times = 0;
  base::Status st = db.Query("SELECT id, time_updated FROM session WHERE id = ? LIMIT 1", {session_id},
                             [&](const ReadOnlyRow& row) {
                               sqliteDBSessionMeta meta;
                               // A matching row with an empty id leaves `found` unset, so the
                               // lookup answers as the listing does, where such a row has no
                               // entry. The helper needs the counter, but nothing is logged for
                               // one row.
                               if (OpenCodeMetaFromRow(row, &meta, &null_times)) found = std::move(meta);
                               return base::Status::OK();
                             });
  if (!st.ok()) return base::Status::Wrap(st, "listing opencode sessions");
  return found;
}

}  // namespace

base::Result<std::vector<OpenCodeSessionMeta>> ListOpenCodeSessionMeta(const std::string& db_path) {
  // A missing database is an ordinary empty result here, while parseOpenCodeDBSession treats it as
  // an error, since its caller asked for one particular session.
  if (StatErrno(db_path) == ENOENT) return std::vector<OpenCodeSessionMeta>{};
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openOpenCodeDB(db_path));
  std::vector<OpenCodeSessionMeta> out;
  int64_t without_id = 0;
  int64_t null_times = 0;
  base::Status st = db.Query("SELECT id, time_updated FROM session", {}, [&](const ReadOnlyRow& row) {
    sqliteDBSessionMeta meta;
    // The row is counted and the callback still returns OK; returning an error would end the query
    // and lose the sessions after it.
    if (!OpenCodeMetaFromRow(row, &meta, &null_times)) {
      ++without_id;
      return base::Status::OK();
    }
    OpenCodeSessionMeta m;
    // The path has to be built before the next line moves the id away.
    m.virtual_path = db_path + "#" + meta.session_id;
    m.session_id = std::move(meta.session_id);
    m.file_mtime = meta.mtime_ns;
    out.push_back(std::move(m));
    return base::Status::OK();
  });
  if (!st.ok()) return base::Status::Wrap(st, "listing opencode sessions");
  // The counts are reported once per listing, not once per row, and only after the query has
  // succeeded.
  if (without_id > 0 || null_times > 0) {
    base::Logf("opencode db {}: {} session rows without an id skipped, {} without an update time", db_path,
               without_id, null_times);
  }
  return out;
}

base::Result<std::optional<ParseResult>> parseOpenCodeDBSession(const std::string& db_path,
                                                                const std::string& session_id,
                                                                const std::string& machine) {
  // The queries below share one handle and run in a fixed order: the session row supplies the
  // project id for the worktree and the id for the messages and parts. The first failure ends the
  // parse.
  if (StatErrno(db_path) == ENOENT) return base::Errorf("opencode db not found: {}", db_path);
  TW_ASSIGN_OR_RETURN(ReadOnlyDB db, openOpenCodeDB(db_path));
  TW_ASSIGN_OR_RETURN(auto projects, loadOpenCodeProjects(db));
  TW_ASSIGN_OR_RETURN(openCodeSessionRow row, loadOneOpenCodeSession(db, session_id));
  std::string worktree;
  // A project id without a row in the table is not an error. The worktree stays empty, and the
  // builder then names the project "unknown".
  if (auto p = projects.find(row.project_id); p != projects.end()) worktree = p->second;
  return buildOpenCodeSession(db, worktree, db_path, machine, row);
}

base::Result<std::optional<ParseResult>> ParseOpenCodeSession(const std::string& db_path,
                                                              const std::string& session_id,
                                                              const std::string& machine) {
  return parseOpenCodeDBSession(db_path, session_id, machine);
}

base::Result<int64_t> openCodeSQLiteSessionMtime(const std::string& db_path, const std::string& session_id) {
  // Unlike the other functions, this one reports a stat failure other than ENOENT itself instead
  // of leaving it to the open.
  if (const int err = StatErrno(db_path); err != 0) {
    if (err == ENOENT) return int64_t{0};
    return base::Wrapf(base::ErrnoStatus(err), "stat opencode db {}", db_path);
  }
  // Stays 0 when the query matches no row, so an unknown session gives 0 and no error.
  int64_t mtime = 0;
  // The lambda catches the early returns of TW_ASSIGN_OR_RETURN, so a failed open and a failed
  // query both reach the wrapping below with the path and session id.
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(ReadOnlyDB db, ReadOnlyDB::Open(db_path));
    return db.Query("SELECT time_updated FROM session WHERE id = ? LIMIT 1", {session_id},
                    [&](const ReadOnlyRow& row) {
                      mtime = openCodeMillisToNanos(row.Int(0));
                      return base::Status::OK();
                    });
  }();
  if (!st.ok()) return base::Wrapf(st, "loading opencode session mtime {}#{}", db_path, session_id);
  return mtime;
}

// Connects the database functions above to the generic SQLite provider: list_meta for all
// sessions, lookup_meta for one, parse_one for its content. The storage tree is attached
// separately as file sources.
sqliteDBProviderSpec openCodeProviderSpec() {
  sqliteDBProviderSpec spec;
  spec.agent = std::string(kAgentOpenCode);
  spec.db_base_name = std::string(kOpenCodeDBName);
  spec.find_db_path = [](const std::string& dir) { return findDBPathIn(dir, kOpenCodeDBName); };
  spec.list_meta = listOpenCodeProviderMeta;
  spec.lookup_meta = lookupOpenCodeProviderMeta;
  spec.parse_one = ParseOpenCodeSession;
  spec.file_sources = newOpenCodeStorageSources();
  return spec;
}

}  // namespace tarnwick::parser
