// Single-session lookups and the catalogue the filter menus and the status
// output are built from. All plain reads on the reader pool.
#include "internal/db/automated.h"
#include "internal/db/db.h"
#include "internal/db/list.h"
#include "internal/db/pricing.h"
#include "internal/db/schema.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// " AND <clause>" for the one-shot and automated flags, or "".
std::string FlagClause(bool exclude_one_shot, bool exclude_automated) {
  std::string clause = OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "1", "0");
  // Callers append the result straight after a complete condition, so it brings its own leading
  // AND; with no clause it must be empty, or the statement would hold an operator with nothing
  // behind it.
  return clause.empty() ? std::string() : " AND " + clause;
}

// Shared by the project, agent, stats and file-backed figures, so that they count the same
// sessions. NOT IN gives NULL for a NULL relationship_type, which WHERE treats as no match, so
// such a row is left out too.
constexpr std::string_view kCountedRoots =
    "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";

// Runs `query` (no parameters) and hands each row to `fn`; prepare and first
// step failures are wrapped with `what`, row failures with `scan_what`.
template <typename Fn>
base::Status ForEachRow(sql::Conn& conn, const std::string& query, std::span<const sql::Value> args,
                        std::string_view what, Fn&& fn) {
  auto stmt = conn.Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return what.empty() ? st : base::Status::Wrap(st, what);
  // SQLite can do the whole grouping and sorting in the first step, so an error there is reported
  // as a failure of the query itself; an error from a later step is returned as it came.
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) {
      if (first && !what.empty()) return base::Status::Wrap(row.status(), what);
      return row.status();
    }
    first = false;
    if (!*row) break;
    // An error from `fn` ends the loop and is returned unchanged, so a callback that wants context
    // in its message adds it itself.
    TW_RETURN_IF_ERROR(fn(*stmt));
  }
  return base::Status::OK();
}

}  // namespace

// Put together from three reads: the row, the count of tool calls and the cost. An id that is
// absent or marked deleted gives an empty optional and skips the other two. A failure in any of
// them fails the whole call. The reads share no transaction, so a write in between can show in the
// later ones only.
base::Result<std::optional<Session>> DB::GetSession(const base::Context& ctx, std::string_view id) {
  Session s;
  {
    auto lease = AcquireReader(ctx);
    if (!lease.ok()) return base::Wrapf(lease.status(), "getting session {}", id);
    sql::ScopedContext scoped(lease->conn(), ctx);
    auto stmt = lease->conn().Prepare(
        fmt::format("SELECT {} FROM sessions WHERE id = ? AND deleted_at IS NULL", kSessionColumns));
    base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
    // `st` carries a prepare or bind error into `row`, so the one check below covers prepare, bind
    // and step. A false row means no match, not a failure.
    auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Wrapf(row.status(), "getting session {}", id);
    if (!*row) return std::optional<Session>();
    st = ScanSessionRow(*stmt, &s);
    if (!st.ok()) return base::Wrapf(st, "getting session {}", id);
  }
  {
    // Counted without the caller's context, as the push feed counts it.
    auto lease = AcquireReader(base::Context::Background());
    auto count = lease.ok()
                     ? lease->conn().QueryInt("SELECT COUNT(*) FROM tool_calls WHERE session_id = ?", {id})
                     : base::Result<std::optional<int64_t>>(lease.status());
    if (!count.ok()) return base::Wrapf(count.status(), "getting tool call count for session {}", id);
    s.tool_call_count = count->value_or(0);
  }
  auto cost = SessionCost(*this, ctx, id);
  if (!cost.ok()) return base::Wrapf(cost.status(), "getting session cost for session {}", id);
  s.total_cost = *cost;
  return std::optional<Session>(std::move(s));
}

// Unlike GetSession, this returns rows marked deleted as well and fills in the file facts. It runs
// neither the tool call count nor the cost query, so a caller that needs those figures has to use
// GetSession.
base::Result<std::optional<Session>> DB::GetSessionFull(const base::Context& ctx, std::string_view id) {
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Wrapf(lease.status(), "getting session full {}", id);
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::string cols(kSessionColumns);
  // Puts the file columns in front of the last created_at, so the columns before it keep their
  // positions and created_at moves from 25 to 30. kSessionColumns must contain ", created_at":
  // otherwise rfind returns npos and replace throws std::out_of_range.
  cols.replace(cols.rfind(", created_at"), std::string_view(", created_at").size(),
               ", file_path, file_size, file_mtime, file_hash, local_modified_at, created_at");
  auto stmt = lease->conn().Prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?", cols));
  base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return base::Wrapf(row.status(), "getting session full {}", id);
  if (!*row) return std::optional<Session>();
  // The first 25 listing columns, the five file facts, then created_at.
  Session s;
  st = ScanSessionRow(*stmt, &s, /*created_col=*/30);
  if (!st.ok()) return base::Wrapf(st, "getting session full {}", id);
  // Positions 25 to 29 follow the order of the names spliced in above; a change to one needs the
  // same change in the other.
  s.file_path = stmt->OptText(25);
  s.file_size = stmt->OptInt(26);
  s.file_mtime = stmt->OptInt(27);
  s.file_hash = stmt->OptText(28);
  s.local_modified_at = stmt->OptText(29);
  return std::optional<Session>(std::move(s));
}

// Direct children only, not their children in turn. Nothing filters on deleted_at, so children
// marked deleted are selected as well. SQLite sorts NULL before any text, so a child without a
// started_at comes first.
base::Result<std::vector<Session>> DB::GetChildSessions(const base::Context& ctx,
                                                        std::string_view parent_id) {
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Wrapf(lease.status(), "querying child sessions for {}", parent_id);
  sql::ScopedContext scoped(lease->conn(), ctx);
  auto stmt = lease->conn().Prepare(fmt::format(
      "SELECT {} FROM sessions WHERE parent_session_id = ? ORDER BY started_at ASC", kSessionColumns));
  base::Status st = stmt.ok() ? stmt->BindAll({parent_id}) : stmt.status();
  if (!st.ok()) return base::Wrapf(st, "querying child sessions for {}", parent_id);
  return ScanSessionRows(*stmt);
}

// The flags narrow the sessions before they are grouped, so a project whose sessions are all
// filtered out is missing from the list rather than shown with 0. A project with three counted
// sessions and two subagent ones shows 3.
base::Result<std::vector<ProjectInfo>> DB::GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                       bool exclude_automated) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string query =
      fmt::format("SELECT project, COUNT(*) FROM sessions WHERE {}{} GROUP BY project ORDER BY project",
                  kCountedRoots, FlagClause(exclude_one_shot, exclude_automated));
  std::vector<ProjectInfo> out;
  TW_RETURN_IF_ERROR(ForEachRow(lease.conn(), query, {}, "querying projects", [&](sql::Stmt& s) {
    ProjectInfo p;
    base::Status st = s.RequiredText(0, &p.name);
    if (!st.ok()) return base::Status::Wrap(st, "scanning project");
    p.session_count = s.Int(1);
    out.push_back(std::move(p));
    return base::Status::OK();
  }));
  return out;
}

base::Result<std::vector<AgentInfo>> DB::GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                   bool exclude_automated) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  // NULLIF turns an empty stamp into NULL so that COALESCE moves on: an ended_at of '' falls back
  // to started_at. MAX compares the stamps as text, so last_seen is the latest only while they
  // share one sortable format. The test agent != '' drops NULL agents as well as empty ones.
  std::string query = fmt::format(
      "SELECT agent, COUNT(*), COALESCE(SUM(message_count), 0), "
      "MAX(COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), NULLIF(created_at, ''))) "
      "FROM sessions WHERE {} AND agent != ''{} GROUP BY agent ORDER BY agent",
      kCountedRoots, FlagClause(exclude_one_shot, exclude_automated));
  std::vector<AgentInfo> out;
  TW_RETURN_IF_ERROR(ForEachRow(lease.conn(), query, {}, "querying agents", [&](sql::Stmt& s) {
    AgentInfo a;
    base::Status st = s.RequiredText(0, &a.name);
    if (!st.ok()) return base::Status::Wrap(st, "scanning agent");
    a.session_count = s.Int(1);
    a.message_count = s.Int(2);
    a.last_seen = s.OptText(3);
    out.push_back(std::move(a));
    return base::Status::OK();
  }));
  return out;
}

// Wider than the project and agent lists: message_count and relationship_type are not tested, so a
// machine that has nothing but empty, subagent or fork sessions is listed here though GetStats
// does not count it.
base::Result<std::vector<std::string>> DB::GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                       bool exclude_automated) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string query =
      fmt::format("SELECT DISTINCT machine FROM sessions WHERE deleted_at IS NULL{} ORDER BY machine",
                  FlagClause(exclude_one_shot, exclude_automated));
  std::vector<std::string> out;
  TW_RETURN_IF_ERROR(ForEachRow(lease.conn(), query, {}, "", [&](sql::Stmt& s) {
    std::string m;
    TW_RETURN_IF_ERROR(s.RequiredText(0, &m));
    out.push_back(std::move(m));
    return base::Status::OK();
  }));
  return out;
}

// An aggregate without GROUP BY yields one row even when no session matches: the counts are then
// 0, COALESCE turns the NULL sum into 0, and the earliest start is NULL.
base::Result<Stats> DB::GetStats(const base::Context& ctx, bool exclude_one_shot, bool exclude_automated) {
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "fetching stats");
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::string cond = std::string(kCountedRoots) + FlagClause(exclude_one_shot, exclude_automated);
  // One pass over the counted sessions for every figure, through the index
  // of the sessions' small columns (made by the open; without it, through
  // the table in order, which beats a probe of the table per row found in
  // the message-count index: nearly every row is counted).
  constexpr std::string_view kFigures =
      "SELECT COUNT(*), COALESCE(SUM(message_count), 0), COUNT(DISTINCT project), COUNT(DISTINCT machine), "
      "MIN(COALESCE(NULLIF(started_at, ''), created_at)) FROM sessions ";
  // INDEXED BY makes the prepare fail when the index is absent or cannot serve the query, and that
  // failure selects the form below. The scan condition stands in this form only, so it must hold
  // for every session `cond` accepts, or the two forms would give different figures.
  auto stmt = lease->conn().Prepare(fmt::format("{}INDEXED BY idx_sessions_scan WHERE {} AND {}", kFigures,
                                                schema::kSessionsScanCondition, cond));
  if (!stmt.ok()) stmt = lease->conn().Prepare(fmt::format("{}NOT INDEXED WHERE {}", kFigures, cond));
  auto row = stmt.ok() ? stmt->Step() : base::Result<bool>(stmt.status());
  if (!row.ok()) return base::Status::Wrap(row.status(), "fetching stats");
  Stats out;
  if (*row) {
    out.session_count = stmt->Int(0);
    out.message_count = stmt->Int(1);
    out.project_count = stmt->Int(2);
    out.machine_count = stmt->Int(3);
    out.earliest_session = stmt->OptText(4);
  }
  return out;
}

// MAX picks the path that sorts last as text, which need not be the newest: of '/p/a' and '/p/b'
// it gives '/p/b'. Subagent and fork sessions can supply it, since relationship_type is not
// tested.
base::Result<std::vector<ProjectFilePath>> DB::GetProjectFilePaths(const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string query =
      "SELECT project, MAX(file_path) FROM sessions WHERE message_count > 0 AND deleted_at IS NULL "
      "AND file_path IS NOT NULL AND file_path != '' GROUP BY project ORDER BY project";
  std::vector<ProjectFilePath> out;
  TW_RETURN_IF_ERROR(ForEachRow(lease.conn(), query, {}, "querying project file paths", [&](sql::Stmt& s) {
    ProjectFilePath p;
    base::Status st = s.RequiredText(0, &p.project);
    if (st.ok()) st = s.RequiredText(1, &p.file_path);
    if (!st.ok()) return base::Status::Wrap(st, "scanning project file path");
    out.push_back(std::move(p));
    return base::Status::OK();
  }));
  return out;
}

// One entry per pair of project and cwd, the highest kActivityExpr first, so a project can appear
// several times. The exclusion works per session: a pair stays if one of its sessions lies outside
// the prefix or has no file_path. An empty `exclude_under` excludes nothing.
base::Result<std::vector<ProjectCwd>> DB::GetProjectCwds(const base::Context& ctx,
                                                         std::string_view exclude_under) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  // The prefix is compared as bytes (substr), never as a LIKE pattern.
  std::string query = fmt::format(
      "SELECT project, cwd FROM sessions WHERE deleted_at IS NULL AND cwd IS NOT NULL AND cwd != '' "
      "AND (?1 = '' OR file_path IS NULL OR "
      "substr(CAST(file_path AS BLOB), 1, length(CAST(?1 AS BLOB))) != CAST(?1 AS BLOB)) "
      "GROUP BY project, cwd ORDER BY MAX({}) DESC",
      kActivityExpr);
  std::vector<ProjectCwd> out;
  // ?1 stands in the query several times but is one parameter, so a single value fills every
  // place.
  const sql::Value args[] = {exclude_under};
  TW_RETURN_IF_ERROR(ForEachRow(lease.conn(), query, args, "querying project cwds", [&](sql::Stmt& s) {
    ProjectCwd p;
    base::Status st = s.RequiredText(0, &p.project);
    if (st.ok()) st = s.RequiredText(1, &p.cwd);
    if (!st.ok()) return base::Status::Wrap(st, "scanning project cwd");
    out.push_back(std::move(p));
    return base::Status::OK();
  }));
  return out;
}

// Goes by the agent's name, not by file_path: an agent outside the list counts even if its
// sessions have no path stored. A new agent is therefore counted until its name is added.
base::Result<int64_t> DB::FileBackedSessionCount(const base::Context& ctx) {
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "counting file-backed sessions");
  sql::ScopedContext scoped(lease->conn(), ctx);
  auto n = lease->conn().QueryInt(fmt::format(
      "SELECT COUNT(*) FROM sessions WHERE {} AND agent NOT IN ('opencode', 'warp', 'mastracode', 'devin')",
      kCountedRoots));
  if (!n.ok()) return base::Status::Wrap(n.status(), "counting file-backed sessions");
  return n->value_or(0);
}

}  // namespace tarnwick::db
