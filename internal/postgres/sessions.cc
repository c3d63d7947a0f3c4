// The session side of the remote store: the filtered, keyset-paged list with
// signed cursors, single sessions, children, and the catalogue totals.
//
// A session moved to the trash on its machine arrives with deleted_at set;
// the remote store has no trash view, so every read treats it as unknown.
#include <fmt/format.h>

#include <unordered_map>

#include "internal/db/automated.h"
#include "internal/db/list.h"
#include "internal/postgres/store.h"
#include "internal/postgres/store_internal.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

namespace {

// Used for a limit of 0 or less and also for one above the maximum: asking for 501 gives 200 rows,
// not 500.
constexpr int64_t kDefaultPageSize = 200;
constexpr int64_t kMaxPageSize = 500;
// The base for stats, projects and agents. NOT IN is not true for a NULL relationship_type, so
// such a row would drop out as well.
constexpr std::string_view kRootCondition =
    "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";

// Keeps NULL apart from an empty string, which Text alone would not show to the caller.
std::optional<std::string> OptText(const Rows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return std::nullopt;
  return rows.Text(row, col);
}

// Items of a comma list as they stand: no trimming, empty items kept.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Tests the position, not whether out is empty, so an empty first item still gets its
    // separator.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// One item gives "machine = $1", and "a,b" gives "machine IN ($1,$2)". The items travel as
// parameters, but the column is pasted into the SQL and must be a constant. Callers skip an empty
// value, which means no filter.
void AddMulti(PGArgs& args, std::string_view column, std::string_view value,
              std::vector<std::string>& conds) {
  std::vector<std::string> items = db::SplitCommas(value);
  if (items.size() == 1) {
    conds.push_back(fmt::format("{} = {}", column, args.Add(items[0])));
    return;
  }
  std::vector<Param> values;
  for (const std::string& item : items) values.push_back(Param::Text(item));
  conds.push_back(fmt::format("{} IN ({})", column, AddList(args, values)));
}

// The condition comes last in the statement, so a caller may append ORDER BY to it, as
// GetChildSessions does.
std::string SessionQuery(std::string_view where) {
  return fmt::format("SELECT {} FROM sessions WHERE {}", SessionProjection(), where);
}

// Fills in the counts for a whole page with one grouped query instead of one query per session. An
// empty page returns early because IN () is a syntax error.
base::Status PopulateToolCallCounts(const base::Context& ctx, Pool& pg, std::vector<db::Session>& sessions) {
  if (sessions.empty()) return base::Status::OK();
  PGArgs args;
  std::vector<Param> ids;
  for (const db::Session& s : sessions) ids.push_back(Param::Text(s.id));
  const std::string in = AddList(args, ids);
  base::Result<Rows> rows = pg.Query(
      ctx,
      fmt::format("SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ({}) GROUP BY session_id",
                  in),
      args.args());
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "counting pg tool calls");
  std::unordered_map<std::string, int64_t> counts;
  for (int r = 0; r < rows->size(); ++r) counts[rows->Text(r, 0)] = rows->Int(r, 1);
  for (db::Session& s : sessions) {
    auto it = counts.find(s.id);
    // GROUP BY returns no row for a session without tool calls, so a missing id means 0.
    s.tool_call_count = it == counts.end() ? 0 : it->second;
  }
  return base::Status::OK();
}

}  // namespace

// Turns a time into whole microseconds since 1970, so 1.5 seconds becomes 1500000, and NULL stays
// NULL. Columns selected this way are to be read with TimeText or TimeTextOrEmpty, which expect
// that unit. The expression may be an aggregate such as MIN(...).
std::string TimeCol(std::string_view expr) {
  return fmt::format("(EXTRACT(EPOCH FROM {}) * 1000000)::bigint", expr);
}

std::optional<std::string> TimeText(const Rows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return std::nullopt;
  // Microseconds times 1000 gives the nanoseconds that the time type takes.
  return FormatISO8601(timeutil::Time::FromUnixNanos(rows.Int(row, col) * 1000));
}

std::string TimeTextOrEmpty(const Rows& rows, int row, int col) {
  return TimeText(rows, row, col).value_or("");
}

// The order of these columns is a contract with ScanSession, which reads them by position: the
// first three times are columns 6 to 8 and deleted_at is column 19. A column added in the middle
// shifts every later offset there. The text is built on first use and then shared.
const std::string& SessionProjection() {
  static const std::string kProjection = fmt::format(
      "id, project, machine, agent, first_message, display_name, {}, {}, {}, message_count, "
      "user_message_count, parent_session_id, relationship_type, total_output_tokens, peak_context_tokens, "
      "has_total_output_tokens, has_peak_context_tokens, is_automated, termination_status, {}",
      TimeCol("created_at"), TimeCol("started_at"), TimeCol("ended_at"), TimeCol("deleted_at"));
  return kProjection;
}

// The offset c lets a query select columns of its own ahead of the projection. tool_call_count is
// not part of the projection, so it keeps its default until PopulateToolCallCounts or
// ReadLiveSession sets it.
db::Session ScanSession(const Rows& rows, int r, int c) {
  db::Session s;
  s.id = rows.Text(r, c + 0);
  s.project = rows.Text(r, c + 1);
  s.machine = rows.Text(r, c + 2);
  s.agent = rows.Text(r, c + 3);
  s.first_message = OptText(rows, r, c + 4);
  s.display_name = OptText(rows, r, c + 5);
  s.created_at = TimeTextOrEmpty(rows, r, c + 6);
  s.started_at = TimeText(rows, r, c + 7);
  s.ended_at = TimeText(rows, r, c + 8);
  s.message_count = rows.Int(r, c + 9);
  s.user_message_count = rows.Int(r, c + 10);
  s.parent_session_id = OptText(rows, r, c + 11);
  s.relationship_type = rows.Text(r, c + 12);
  s.total_output_tokens = rows.Int(r, c + 13);
  s.peak_context_tokens = rows.Int(r, c + 14);
  s.has_total_output_tokens = rows.Bool(r, c + 15);
  s.has_peak_context_tokens = rows.Bool(r, c + 16);
  s.is_automated = rows.Bool(r, c + 17);
  s.termination_status = OptText(rows, r, c + 18);
  s.deleted_at = TimeText(rows, r, c + 19);
  return s;
}

std::vector<db::Session> ScanSessions(const Rows& rows) {
  std::vector<db::Session> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) out.push_back(ScanSession(rows, r));
  return out;
}

// Adds each value as a parameter and returns the placeholders: two values after one earlier
// argument give "$2,$3". An empty list gives an empty string, which is not valid inside IN (), so
// callers must rule that out first.
std::string AddList(PGArgs& args, const std::vector<Param>& values) {
  std::string out;
  for (const Param& v : values) {
    if (!out.empty()) out += ",";
    out += args.Add(v);
  }
  return out;
}

// Adds no parameters, so the text can be placed in one statement several times, as GetStats does,
// and run without arguments.
std::string RootSessionConditions(bool exclude_one_shot, bool exclude_automated) {
  std::string where(kRootCondition);
  const std::string flags = db::OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "TRUE", "FALSE");
  if (!flags.empty()) where += " AND " + flags;
  return where;
}

// The returned text refers to placeholders by number, so it belongs with the same args object. A
// caller may add further parameters afterwards, but must not reorder these.
std::string BuildPGSessionFilter(PGArgs& args, const db::SessionFilter& f) {
  // These hold for each listed row, children included. The conditions in conds are kept apart
  // because a child may also meet them through its parent.
  std::vector<std::string> base = {"message_count > 0", "deleted_at IS NULL"};
  if (!f.include_children) base.emplace_back("relationship_type NOT IN ('subagent', 'fork')");

  std::vector<std::string> conds;
  if (!f.project.empty()) conds.push_back("project = " + args.Add(f.project));
  if (!f.exclude_project.empty()) conds.push_back("project != " + args.Add(f.exclude_project));
  if (!f.machine.empty()) AddMulti(args, "machine", f.machine, conds);
  if (!f.agent.empty()) AddMulti(args, "agent", f.agent, conds);
  // Days are counted in UTC and fall back to the creation time when no start is known. A session
  // started at 23:30 in a zone two hours behind UTC belongs to the next day.
  constexpr std::string_view kDay = "DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC')";
  if (!f.date.empty()) conds.push_back(fmt::format("{} = {}::date", kDay, args.Add(f.date)));
  if (!f.date_from.empty()) conds.push_back(fmt::format("{} >= {}::date", kDay, args.Add(f.date_from)));
  if (!f.date_to.empty()) conds.push_back(fmt::format("{} <= {}::date", kDay, args.Add(f.date_to)));
  // Takes the latest known time in the order end, start, creation, so a session that has no end is
  // judged by its start.
  if (!f.active_since.empty()) {
    conds.push_back(fmt::format("COALESCE(ended_at, started_at, created_at) >= {}::timestamptz",
                                args.Add(f.active_since)));
  }
  // Zero or a negative number means no limit, here and in the two lines below.
  if (f.min_messages > 0) conds.push_back("message_count >= " + args.AddInt(f.min_messages));
  if (f.max_messages > 0) conds.push_back("message_count <= " + args.AddInt(f.max_messages));
  if (f.min_user_messages > 0) conds.push_back("user_message_count >= " + args.AddInt(f.min_user_messages));

  // With children listed, a child stays when its parent passes the one-shot
  // test, so that condition is held back and applied through the parent too.
  std::string held;
  // When automated sessions are allowed, they are exempt from the one-shot test, so one with a
  // single user message stays. When they are excluded, the plain count is enough.
  if (f.include_children && f.exclude_one_shot) {
    if (f.exclude_automated) {
      conds.emplace_back("is_automated = FALSE");
      held = "user_message_count > 1";
    } else {
      held = "(user_message_count > 1 OR is_automated = TRUE)";
    }
  } else {
    std::string flags = db::OneShotAutomatedFilter(f.exclude_one_shot, f.exclude_automated, "TRUE", "FALSE");
    if (!flags.empty()) conds.push_back(std::move(flags));
  }

  // A child is listed if it passes the filters itself or if its parent does. For project p this
  // gives "(project = $1 OR parent_session_id IN (SELECT id ... AND project = $1))", with the one
  // numbered parameter serving both places. Inside the subquery the bare column names mean the
  // parent row. It reaches one level up: a grandchild does not get in through its grandparent.
  if (f.include_children && (!conds.empty() || !held.empty())) {
    std::vector<std::string> x = conds;
    if (!held.empty()) x.push_back(held);
    const std::string xs = Join(x, " AND ");
    return Join(base, " AND ") + " AND (" + xs + " OR parent_session_id IN" +
           " (SELECT id FROM sessions WHERE message_count > 0 AND deleted_at IS NULL AND " + xs + "))";
  }
  for (std::string& c : conds) base.push_back(std::move(c));
  return Join(base, " AND ");
}

// The cursor carries the sort time and id of the last row shown and the total, so the next page
// needs no new count. Signing and checking must use the same secret, or cursors already handed out
// stop working.
std::string Store::EncodeCursor(std::string_view activity, std::string_view id, int64_t total) {
  return db::SignSessionCursor(CursorSecret(), activity, id, total);
}

base::Result<db::SessionCursor> Store::DecodeCursor(std::string_view cursor) {
  return db::CheckSessionCursor(CursorSecret(), cursor);
}

// Keyset paging: instead of an offset, each page starts after the sort time and id of the previous
// one, so sessions added meanwhile at the top do not shift it. The filter is not read from the
// cursor, so the caller has to send the same filter with each page.
base::Result<db::SessionPage> Store::ListSessions(const base::Context& ctx, const db::SessionFilter& filter) {
  const int64_t limit = filter.limit <= 0 || filter.limit > kMaxPageSize ? kDefaultPageSize : filter.limit;
  PGArgs args;
  std::string where = BuildPGSessionFilter(args, filter);

  std::optional<db::SessionCursor> cursor;
  int64_t total = 0;
  if (!filter.cursor.empty()) {
    TW_ASSIGN_OR_RETURN(db::SessionCursor c, DecodeCursor(filter.cursor));
    total = c.total;
    cursor = std::move(c);
  }
  // Runs on the first page, or when the cursor carries no positive total. It must come before the
  // cursor condition is added: the total is for the whole filtered list, and PostgreSQL rejects a
  // statement that gets more parameters than it uses.
  if (total <= 0) {
    base::Result<Rows> count = pg_->Query(ctx, "SELECT COUNT(*) FROM sessions WHERE " + where, args.args());
    if (!count.ok()) return base::Status::Wrap(count.status(), "counting sessions");
    total = count->Int(0, 0);
  }
  if (cursor) {
    // A listed row without any time carries an empty sort time; it stands
    // for the earliest instant, as the ordering puts it.
    const std::string at = args.Add(cursor->ended_at.empty() ? "-infinity" : cursor->ended_at);
    // The list runs downwards, so the next page holds the smaller pairs of time and id. The id
    // settles equal times: after (10:00, b) comes (10:00, a), while (10:00, c) was on the page
    // before.
    const std::string id = args.Add(cursor->id);
    where += fmt::format(" AND ({}, id) < ({}::timestamptz, {})", kPGActivityExpr, at, id);
  }
  // One row more than asked for shows whether another page exists: a limit of 200 reads up to 201.
  const std::string lim = args.AddInt(limit + 1);
  base::Result<Rows> rows = pg_->Query(
      ctx, fmt::format("{} ORDER BY {} DESC, id DESC LIMIT {}", SessionQuery(where), kPGActivityExpr, lim),
      args.args());
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying sessions");
  db::SessionPage page;
  page.sessions = ScanSessions(*rows);
  page.total = total;
  // The extra row is dropped and the cursor is made from the last row kept, so the next page
  // begins with the dropped one. db::SessionActivity has to pick the same time as kPGActivityExpr,
  // or rows would be repeated or skipped between pages. A page without the extra row gets no
  // cursor.
  if (static_cast<int64_t>(page.sessions.size()) > limit) {
    page.sessions.resize(static_cast<size_t>(limit));
    const db::Session& last = page.sessions.back();
    page.next_cursor = EncodeCursor(db::SessionActivity(last), last.id, total);
  }
  // Done after the cut, so the dropped row is not counted for.
  TW_RETURN_IF_ERROR(PopulateToolCallCounts(ctx, *pg_, page.sessions));
  return page;
}

base::Result<std::optional<db::Session>> Store::GetSession(const base::Context& ctx, std::string_view id) {
  return ReadLiveSession(*pg_, ctx, id);
}

// An unknown or trashed id is an empty optional, not an error; an error means that a query failed.
// The tool calls take a second query, sent only once the session is found. GetSessionUsage also
// relies on this function.
base::Result<std::optional<db::Session>> ReadLiveSession(Pool& pg, const base::Context& ctx,
                                                         std::string_view id) {
  base::Result<Rows> rows = pg.Query(ctx, SessionQuery("id = $1 AND deleted_at IS NULL"), {Param::Text(id)});
  if (!rows.ok()) return base::Wrapf(rows.status(), "getting session {}", id);
  if (rows->size() == 0) return std::optional<db::Session>();
  db::Session s = ScanSession(*rows, 0);
  base::Result<Rows> count =
      pg.Query(ctx, "SELECT COUNT(*) FROM tool_calls WHERE session_id = $1", {Param::Text(id)});
  if (!count.ok()) return base::Wrapf(count.status(), "counting pg tool calls for {}", id);
  s.tool_call_count = count->Int(0, 0);
  return std::optional<db::Session>(std::move(s));
}

// Reads the same columns as ReadLiveSession but does not count tool calls, so tool_call_count
// keeps its default here.
base::Result<std::optional<db::Session>> Store::GetSessionFull(const base::Context& ctx,
                                                               std::string_view id) {
  base::Result<Rows> rows =
      pg_->Query(ctx, SessionQuery("id = $1 AND deleted_at IS NULL"), {Param::Text(id)});
  if (!rows.ok()) return base::Wrapf(rows.status(), "getting session full {}", id);
  if (rows->size() == 0) return std::optional<db::Session>();
  return std::optional<db::Session>(ScanSession(*rows, 0));
}

// Lists direct children, oldest first. There is no test on message_count, so a child without
// messages is included, unlike in ListSessions. tool_call_count is not filled in.
base::Result<std::vector<db::Session>> Store::GetChildSessions(const base::Context& ctx,
                                                               std::string_view parent_id) {
  base::Result<Rows> rows = pg_->Query(
      ctx,
      SessionQuery(
          "parent_session_id = $1 AND deleted_at IS NULL ORDER BY COALESCE(started_at, created_at) ASC"),
      {Param::Text(parent_id)});
  if (!rows.ok()) return base::Wrapf(rows.status(), "querying child sessions for {}", parent_id);
  return ScanSessions(*rows);
}

// The five numbers come from one statement and so from one snapshot; separate queries could
// disagree while a push is under way. With no matching session the counts are 0, COALESCE turns
// the NULL sum into 0, and earliest_session stays empty.
base::Result<db::Stats> Store::GetStats(const base::Context& ctx, bool exclude_one_shot,
                                        bool exclude_automated) {
  const std::string w = RootSessionConditions(exclude_one_shot, exclude_automated);
  base::Result<Rows> rows =
      pg_->Query(ctx, fmt::format("SELECT (SELECT COUNT(*) FROM sessions WHERE {0}), "
                                  "(SELECT COALESCE(SUM(message_count), 0) FROM sessions WHERE {0}), "
                                  "(SELECT COUNT(DISTINCT project) FROM sessions WHERE {0}), "
                                  "(SELECT COUNT(DISTINCT machine) FROM sessions WHERE {0}), "
                                  "(SELECT {1} FROM sessions WHERE {0})",
                                  w, TimeCol("MIN(COALESCE(started_at, created_at))")));
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "fetching stats");
  db::Stats st;
  st.session_count = rows->Int(0, 0);
  st.message_count = rows->Int(0, 1);
  st.project_count = rows->Int(0, 2);
  st.machine_count = rows->Int(0, 3);
  st.earliest_session = TimeText(*rows, 0, 4);
  return st;
}

// Uses the same conditions as GetStats, so for equal flags the counts here add up to its
// session_count, apart from pushes in between.
base::Result<std::vector<db::ProjectInfo>> Store::GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                              bool exclude_automated) {
  base::Result<Rows> rows = pg_->Query(
      ctx, fmt::format("SELECT project, COUNT(*) FROM sessions WHERE {} GROUP BY project ORDER BY project",
                       RootSessionConditions(exclude_one_shot, exclude_automated)));
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying projects");
  std::vector<db::ProjectInfo> out;
  for (int r = 0; r < rows->size(); ++r) out.push_back(db::ProjectInfo{rows->Text(r, 0), rows->Int(r, 1)});
  return out;
}

// The test agent <> '' drops NULL as well as empty names. The last column is the latest activity
// of the agent, where each session counts by its end, else its start, else its creation.
base::Result<std::vector<db::AgentInfo>> Store::GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                          bool exclude_automated) {
  base::Result<Rows> rows =
      pg_->Query(ctx, fmt::format("SELECT agent, COUNT(*), COALESCE(SUM(message_count), 0), {} FROM sessions "
                                  "WHERE agent <> '' AND {} GROUP BY agent ORDER BY agent",
                                  TimeCol("MAX(COALESCE(ended_at, started_at, created_at))"),
                                  RootSessionConditions(exclude_one_shot, exclude_automated)));
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying agents");
  std::vector<db::AgentInfo> out;
  for (int r = 0; r < rows->size(); ++r) {
    out.push_back(db::AgentInfo{rows->Text(r, 0), rows->Int(r, 1), rows->Int(r, 2), TimeText(*rows, r, 3)});
  }
  return out;
}

// Starts from deleted_at alone, not from the root conditions, so a machine that has nothing but
// subagent sessions or sessions without messages is listed too. The list can therefore be longer
// than machine_count in GetStats.
base::Result<std::vector<std::string>> Store::GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                          bool exclude_automated) {
  std::string where = "deleted_at IS NULL";
  const std::string flags = db::OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "TRUE", "FALSE");
  if (!flags.empty()) where += " AND " + flags;
  // A failed query is returned as it is, without the added context that the other readers here
  // give.
  TW_ASSIGN_OR_RETURN(Rows rows, pg_->Query(ctx, "SELECT DISTINCT machine FROM sessions WHERE " + where +
                                                     " ORDER BY machine"));
  std::vector<std::string> out;
  for (int r = 0; r < rows.size(); ++r) out.push_back(rows.Text(r, 0));
  return out;
}

}  // namespace tarnwick::postgres
