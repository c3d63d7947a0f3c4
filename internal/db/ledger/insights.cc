// The insights table: reports a local agent tool wrote about a date range.
#include "internal/db/ledger/insights.h"

#include "internal/db/db.h"
#include "internal/db/list.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// ScanInsightRow reads these columns by position, with id at 0 and created_at at 9. Both SELECTs
// below share this list, so a column added, dropped or moved here needs the same change in the
// scan.
constexpr std::string_view kInsightColumns =
    "id, type, date_from, date_to, project, agent, model, prompt, content, created_at";

// Fills a local record and moves it to *out only after the last column was read, so a failing row
// leaves the caller's record untouched. Columns read with OptText may be absent; one that fails
// RequiredText fails the whole row.
base::Status ScanInsightRow(const sql::Stmt& s, Insight* out) {
  Insight x;
  x.id = s.Int(0);
  TW_RETURN_IF_ERROR(s.RequiredText(1, &x.type));
  TW_RETURN_IF_ERROR(s.RequiredText(2, &x.date_from));
  TW_RETURN_IF_ERROR(s.RequiredText(3, &x.date_to));
  x.project = s.OptText(4);
  TW_RETURN_IF_ERROR(s.RequiredText(5, &x.agent));
  x.model = s.OptText(6);
  x.prompt = s.OptText(7);
  TW_RETURN_IF_ERROR(s.RequiredText(8, &x.content));
  TW_RETURN_IF_ERROR(s.RequiredText(9, &x.created_at));
  *out = std::move(x);
  return base::Status::OK();
}

// Placeholders and arguments are added in the same order, because binding is by position. Type
// "daily" with project "p" gives "type = ? AND project = ?" and the arguments "daily", "p"; the
// values themselves stay out of the SQL text.
SqlCondition BuildInsightFilter(const InsightFilter& f) {
  SqlCondition c;
  std::vector<std::string> parts;
  if (!f.type.empty()) {
    parts.push_back("type = ?");
    c.args.emplace_back(f.type);
  }
  // global_only wins over a project given with it. It needs its own test because in SQL "project =
  // ?" is not true for a NULL project, whatever is bound.
  if (f.global_only) {
    parts.push_back("project IS NULL");
  } else if (!f.project.empty()) {
    parts.push_back("project = ?");
    c.args.emplace_back(f.project);
  }
  if (parts.empty()) {
    // ListInsights puts this text after WHERE in any case, so an empty filter still has to yield a
    // valid condition, one that matches every row.
    c.where = "1=1";
  } else {
    for (size_t i = 0; i < parts.size(); ++i) c.where += (i ? " AND " : "") + parts[i];
  }
  return c;
}

}  // namespace

// id and created_at are not among the inserted columns: the table supplies them, and whatever the
// caller set in those two fields is ignored.
base::Result<int64_t> InsertInsight(DB& db, const Insight& in) {
  TokenGuard token(db.WriteToken());
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireWriter());
  base::Status st = lease->Exec(
      "INSERT INTO insights (type, date_from, date_to, project, agent, model, prompt, content) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {in.type, in.date_from, in.date_to, in.project, in.agent, in.model, in.prompt, in.content});
  if (!st.ok()) return base::Status::Wrap(st, "inserting insight");
  // SQLite keeps the last row id per connection, so it is read while the write token and the
  // writer lease are still held; after their release another insert could have replaced it.
  return lease->LastInsertRowId();
}

base::Result<std::vector<Insight>> ListInsights(DB& db, const base::Context& ctx,
                                                const InsightFilter& filter) {
  auto lease = db.AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "querying insights");
  // Declared after the lease and before the statement, so destruction runs statement, context,
  // lease, and the connection is still leased when the context is detached.
  sql::ScopedContext scoped(lease->conn(), ctx);
  SqlCondition c = BuildInsightFilter(filter);
  std::vector<sql::Value> args = ArgValues(c.args);
  // The id breaks ties between equal created_at texts, which keeps the order stable. With more
  // than 500 matches the oldest are left out, and the caller gets no sign of it.
  auto stmt = lease->conn().Prepare(fmt::format(
      "SELECT {} FROM insights WHERE {} ORDER BY created_at DESC, id DESC LIMIT {}", kInsightColumns, c.where, 500));
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying insights");
  std::vector<Insight> out;
  // Tells a query that failed on its first step, which gets the "querying insights" prefix, from
  // one that broke off later, whose status is passed on as it is.
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return first ? base::Status::Wrap(row.status(), "querying insights") : row.status();
    first = false;
    if (!*row) break;
    Insight i;
    st = ScanInsightRow(*stmt, &i);
    if (!st.ok()) return base::Status::Wrap(st, "scanning insight");
    out.push_back(std::move(i));
  }
  return out;
}

base::Result<std::optional<Insight>> GetInsight(DB& db, const base::Context& ctx, int64_t id) {
  auto lease = db.AcquireReader(ctx);
  if (!lease.ok()) return base::Wrapf(lease.status(), "getting insight {}", id);
  sql::ScopedContext scoped(lease->conn(), ctx);
  auto stmt = lease->conn().Prepare(fmt::format("SELECT {} FROM insights WHERE id = ?", kInsightColumns));
  base::Status st = stmt.ok() ? stmt->BindAll({id}) : stmt.status();
  // A prepare or bind error is carried into row, so the one check below covers all three steps.
  auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  if (!row.ok()) return base::Wrapf(row.status(), "getting insight {}", id);
  if (!*row) return std::optional<Insight>();
  Insight i;
  st = ScanInsightRow(*stmt, &i);
  if (!st.ok()) return base::Wrapf(st, "getting insight {}", id);
  return std::optional<Insight>(std::move(i));
}

// The number of deleted rows is not looked at, so an id that matches nothing also gives OK.
base::Status DeleteInsight(DB& db, int64_t id) {
  TokenGuard token(db.WriteToken());
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireWriter());
  return lease->Exec("DELETE FROM insights WHERE id = ?", {id});
}

}  // namespace tarnwick::db
