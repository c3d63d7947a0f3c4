// The session list: filter translation, keyset paging on (activity instant,
// id), and the signed cursor that carries the total between pages.
//
// Cursor form: base64url(JSON payload) "." base64url(HMAC-SHA-256 of the
// payload bytes under the cursor secret), both unpadded. A one-part cursor
// (payload only) is accepted, but its total is never trusted.
#include "internal/db/list.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/db/automated.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/schema.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::db {

namespace {

// Turns one comma-separated filter value into one predicate: a single piece becomes an equality,
// several become an IN list. The number of placeholders must equal the number of arguments added,
// so both come from `parts`.
void AddMulti(std::string_view column, std::string_view value, std::vector<std::string>& preds,
              std::vector<SqlArg>& args) {
  std::vector<std::string> parts = SplitCommas(value);
  if (parts.size() == 1) {
    preds.push_back(fmt::format("{} = ?", column));
  } else {
    preds.push_back(fmt::format("{} IN ({})", column, sql::Placeholders(parts.size())));
  }
  for (std::string& p : parts) args.emplace_back(std::move(p));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The refusals of CheckSessionCursor all pass through here, so a caller can recognise them by
// kErrInvalidCursor whatever the detail says.
base::Status CursorError(std::string_view detail) {
  return base::Status::WrapWithText(kErrInvalidCursor, fmt::format("invalid cursor: {}", detail));
}

// Parses a cursor payload; Go-style type checks on the three keys.
base::Result<SessionCursor> ParseCursorJson(std::string_view json) {
  // A key that is missing or null leaves its field at the default, and other keys are ignored, so
  // an empty object parses without error. Only a value of the wrong type is refused.
  parser::JsonDoc doc;
  if (!doc.Parse(json)) return base::Status::Error("invalid character in cursor payload");
  parser::JsonValue root = doc.Root();
  if (!root.IsObject()) return base::Status::Error("cursor payload is not a JSON object");
  SessionCursor c;
  for (std::string_view key : {"e", "i"}) {
    parser::JsonValue v = root.Get(key);
    if (!v.Exists() || v.IsNull()) continue;
    if (!v.IsString()) return base::Errorf("cannot unmarshal {} into cursor field", key);
    (key == "e" ? c.ended_at : c.id) = std::string(v.Str());
  }
  parser::JsonValue t = root.Get("t");
  if (t.Exists() && !t.IsNull()) {
    if (!t.IsNumber()) return base::Status::Error("cannot unmarshal t into cursor field");
    c.total = t.Int();
  }
  return c;
}

// One matching row's ordering keys: activity and id, stored back to back in
// a shared buffer (one allocation for all rows rather than two per row).
struct PageKey {
  // Positions and not string views, because the shared buffer moves when it grows. The id starts
  // at offset + activity_size: a first key of 24 and 5 bytes has its id at 24, and the next key
  // starts at 29.
  size_t offset = 0;
  uint32_t activity_size = 0;
  uint32_t id_size = 0;
  int64_t rowid = 0;
};

// The first page of a listing (no cursor): counts the rows matching `cond`
// and reads the first limit + 1 of them in (activity, id) descending order,
// the order the paging query gives. The keys are compared as SQLite compares
// text (bytewise, then by length), which is std::string_view's order.
// Returns nullopt when a key is not text (another type sorts differently in
// SQLite): the caller then takes the general path. The returned page has
// `total` and up to limit + 1 sessions; the caller trims it and makes the
// cursor.
base::Result<std::optional<SessionPage>> FirstSessionPage(sql::Conn& conn, const SqlCondition& cond,
                                                          int64_t limit) {
  std::vector<sql::Value> args = ArgValues(cond.args);
  // Without value filters nearly every row matches: reading the index of
  // the sessions' small columns (which holds every column those filters
  // name) in order beats one probe per row, and without that index so does
  // reading the table in order.
  const std::string plain =
      fmt::format("SELECT rowid, {}, id FROM sessions{} WHERE {}", kActivityExpr,
                  cond.args.empty() ? " NOT INDEXED" : "", cond.where);
  // INDEXED BY makes Prepare fail when that index is absent or can't serve the query, and that
  // failure is what leads to the plain query on the next line. SQLite uses a partial index only if
  // the WHERE clause implies its condition, so the condition is stated beside the filter. It must
  // hold for each row the filter accepts, or the count would come out too low.
  auto keys_stmt = cond.args.empty()
                       ? conn.Prepare(fmt::format(
                             "SELECT rowid, {}, id FROM sessions INDEXED BY idx_sessions_scan WHERE {} AND ({})",
                             kActivityExpr, schema::kSessionsScanCondition, cond.where))
                       : conn.Prepare(plain);
  if (!keys_stmt.ok() && cond.args.empty()) keys_stmt = conn.Prepare(plain);
  base::Status st = keys_stmt.ok() ? keys_stmt->BindAll(args) : keys_stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying sessions");
  std::vector<PageKey> keys;
  std::string key_bytes;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, keys_stmt->Step());
    if (!row) break;
    if (!keys_stmt->IsText(1) || !keys_stmt->IsText(2)) return std::optional<SessionPage>();
    std::string_view activity = keys_stmt->TextView(1);
    std::string_view id = keys_stmt->TextView(2);
    // The current buffer size is this key's offset, so it has to be taken before the two appends
    // below.
    keys.push_back(PageKey{key_bytes.size(), static_cast<uint32_t>(activity.size()),
                           static_cast<uint32_t>(id.size()), keys_stmt->Int(0)});
    key_bytes.append(activity);
    key_bytes.append(id);
  }
  keys_stmt->Reset();

  SessionPage page;
  page.total = static_cast<int64_t>(keys.size());
  // The one row beyond the limit only tells the caller that another page exists. ListSessions has
  // already replaced limits below 1, so the cast doesn't meet a negative number.
  size_t take = std::min(keys.size(), static_cast<size_t>(limit) + 1);
  // Taken only now that the buffer has stopped growing, since an append could move the bytes and
  // leave the view dangling.
  const std::string_view bytes = key_bytes;
  // True if `a` is listed before `b`: the later activity first, and on a tie the greater id. This
  // has to agree with the ORDER BY in ListSessions, because the second page goes on from this
  // page's last row in that order.
  auto later_first = [bytes](const PageKey& a, const PageKey& b) {
    int c = bytes.substr(a.offset, a.activity_size).compare(bytes.substr(b.offset, b.activity_size));
    if (c != 0) return c > 0;
    return bytes.substr(a.offset + a.activity_size, a.id_size) >
           bytes.substr(b.offset + b.activity_size, b.id_size);
  };
  // Only the first `take` keys are put in order: with 10,000 matches and a limit of 50, that is 51
  // keys, and the order of the others doesn't matter.
  std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(take), keys.end(), later_first);
  keys.resize(take);
  if (keys.empty()) return std::optional<SessionPage>(std::move(page));

  // An IN query returns its rows in no promised order. The map leads from a rowid to its place in
  // the sorted keys, so each row is scanned straight into its place on the page.
  std::unordered_map<int64_t, size_t> slot;
  slot.reserve(keys.size());
  std::vector<sql::Value> rowids;
  rowids.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    slot.emplace(keys[i].rowid, i);
    rowids.emplace_back(keys[i].rowid);
  }
  auto rows_stmt = conn.Prepare(fmt::format("SELECT {}, rowid FROM sessions WHERE rowid IN ({})",
                                            kSessionColumns, sql::Placeholders(rowids.size())));
  st = rows_stmt.ok() ? rows_stmt->BindAll(rowids) : rows_stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying sessions");
  // The rowid is selected after kSessionColumns and is thus the last column; ScanSessionRow counts
  // from column 0 and is not disturbed by it.
  const int rowid_col = rows_stmt->ColumnCount() - 1;
  page.sessions.resize(keys.size());
  size_t found = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, rows_stmt->Step());
    if (!row) break;
    auto it = slot.find(rows_stmt->Int(rowid_col));
    if (it == slot.end()) continue;
    st = ScanSessionRow(*rows_stmt, &page.sessions[it->second]);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session");
    ++found;
  }
  rows_stmt->Reset();
  // A row deleted between the two reads: read the page the general way.
  if (found != keys.size()) return std::optional<SessionPage>();
  return std::optional<SessionPage>(std::move(page));
}

}  // namespace

// Gives at least one piece and keeps empty ones, without trimming: "a,b" gives "a" and "b", "a,"
// gives "a" and "", and an empty string gives one empty piece.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Keeps the order of the arguments, since each value belongs to the placeholder at the same
// position.
std::vector<sql::Value> ArgValues(const std::vector<SqlArg>& args) {
  std::vector<sql::Value> out;
  out.reserve(args.size());
  for (const SqlArg& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) {
      out.emplace_back(std::string_view(*s));
    } else {
      out.emplace_back(std::get<int64_t>(a));
    }
  }
  return out;
}

// Builds the WHERE text and its values side by side. Values are bound by position, so each
// predicate with a placeholder must add its argument in the same step. An empty text, or a message
// bound of 0 or less, means that field doesn't filter.
SqlCondition BuildSessionFilter(const SessionFilter& f) {
  // These apply to each row listed, even to a child that gets in through its parent. The
  // predicates in `preds` below can be met by the parent in the child's place.
  std::vector<std::string> base_preds = {"message_count > 0"};
  if (!f.include_archived) base_preds.push_back("deleted_at IS NULL");
  if (!f.include_children) base_preds.push_back("relationship_type NOT IN ('subagent', 'fork')");

  std::vector<std::string> preds;
  std::vector<SqlArg> args;
  if (!f.project.empty()) {
    preds.push_back("project = ?");
    args.emplace_back(f.project);
  }
  if (!f.exclude_project.empty()) {
    preds.push_back("project != ?");
    args.emplace_back(f.exclude_project);
  }
  if (!f.machine.empty()) AddMulti("machine", f.machine, preds, args);
  if (!f.agent.empty()) AddMulti("agent", f.agent, preds, args);
  // The start day falls back to created_at when started_at is NULL or empty. Since date() drops
  // the time, `date_to` includes its whole day: a start at 2026-01-07T23:59:00Z still passes a
  // `date_to` of 2026-01-07.
  constexpr std::string_view kStartDay = "date(COALESCE(NULLIF(started_at, ''), created_at))";
  if (!f.date.empty()) {
    preds.push_back(fmt::format("{} = ?", kStartDay));
    args.emplace_back(f.date);
  }
  if (!f.date_from.empty()) {
    preds.push_back(fmt::format("{} >= ?", kStartDay));
    args.emplace_back(f.date_from);
  }
  if (!f.date_to.empty()) {
    preds.push_back(fmt::format("{} <= ?", kStartDay));
    args.emplace_back(f.date_to);
  }
  if (!f.active_since.empty()) {
    // Compared as text and not by day, so the given instant must have the same form as the stored
    // times for the order to be right.
    preds.push_back(fmt::format("{} >= ?", kActivityExpr));
    args.emplace_back(f.active_since);
  }
  if (f.min_messages > 0) {
    preds.push_back("message_count >= ?");
    args.emplace_back(f.min_messages);
  }
  if (f.max_messages > 0) {
    preds.push_back("message_count <= ?");
    args.emplace_back(f.max_messages);
  }
  if (f.min_user_messages > 0) {
    preds.push_back("user_message_count >= ?");
    args.emplace_back(f.min_user_messages);
  }

  std::string root_pred;
  // An automated session is exempt from the one-shot rule unless automated sessions are excluded
  // too. One with a single user message passes the second form of `root_pred`, but fails both
  // conditions of the first branch.
  if (f.include_children && f.exclude_one_shot) {
    if (f.exclude_automated) {
      root_pred = "user_message_count > 1";
      preds.push_back("is_automated = 0");
    } else {
      root_pred = "(user_message_count > 1 OR is_automated = 1)";
    }
  } else {
    std::string clause = OneShotAutomatedFilter(f.exclude_one_shot, f.exclude_automated, "1", "0");
    if (!clause.empty()) preds.push_back(std::move(clause));
  }

  SqlCondition out;
  // A session is listed if it meets the filters itself or if its direct parent does: under a
  // project filter, a child from another project still appears beside a matching parent. The
  // parent must have messages and not be deleted, even when archived sessions are included. Only
  // one level is looked at, so a grandchild needs its own parent to match.
  if (f.include_children && (!preds.empty() || !root_pred.empty())) {
    std::vector<std::string> r = preds;
    if (!root_pred.empty()) r.push_back(root_pred);
    std::string joined = Join(r, " AND ");
    out.where = Join(base_preds, " AND ") + " AND (" + joined + " OR parent_session_id IN" +
                " (SELECT id FROM sessions WHERE " + "message_count > 0 AND deleted_at IS NULL" + " AND " +
                joined + "))";
    // `joined` occurs twice in the text, so its arguments are needed twice in the same order: two
    // values p, m become p, m, p, m.
    out.args = args;
    out.args.insert(out.args.end(), args.begin(), args.end());
    return out;
  }
  std::vector<std::string> all = base_preds;
  all.insert(all.end(), preds.begin(), preds.end());
  out.where = Join(all, " AND ");
  out.args = std::move(args);
  return out;
}

// Reads by position, so the sequence below must follow the column order of kSessionColumns, and a
// new column has to be added to both at the same place. The row is built in a local and moved out
// at the end, so a failure leaves `*out` as it was.
base::Status ScanSessionRow(const sql::Stmt& s, Session* out, int created_col) {
  Session x;
  int c = 0;
  TW_RETURN_IF_ERROR(s.RequiredText(c++, &x.id));
  TW_RETURN_IF_ERROR(s.RequiredText(c++, &x.project));
  TW_RETURN_IF_ERROR(s.RequiredText(c++, &x.machine));
  TW_RETURN_IF_ERROR(s.RequiredText(c++, &x.agent));
  x.first_message = s.OptText(c++);
  x.display_name = s.OptText(c++);
  x.started_at = s.OptText(c++);
  x.ended_at = s.OptText(c++);
  x.message_count = s.Int(c++);
  x.user_message_count = s.Int(c++);
  x.parent_session_id = s.OptText(c++);
  TW_RETURN_IF_ERROR(s.RequiredText(c++, &x.relationship_type));
  x.git_branch = s.OptText(c++);
  x.source_session_id = s.OptText(c++);
  x.source_version = s.OptText(c++);
  x.malformed_lines = s.Int(c++);
  x.is_truncated = s.Int(c++) != 0;
  x.total_output_tokens = s.Int(c++);
  x.peak_context_tokens = s.Int(c++);
  x.has_total_output_tokens = s.Int(c++) != 0;
  x.has_peak_context_tokens = s.Int(c++) != 0;
  x.is_automated = s.Int(c++) != 0;
  x.cwd = s.OptText(c++);
  x.termination_status = s.OptText(c++);
  x.deleted_at = s.OptText(c++);
  // created_at is expected right after deleted_at; a query that selects it elsewhere passes that
  // column's index in `created_col`.
  TW_RETURN_IF_ERROR(s.RequiredText(created_col >= 0 ? created_col : c, &x.created_at));
  *out = std::move(x);
  return base::Status::OK();
}

// An error in any row discards the rows read before it, so a caller never gets a partial list.
base::Result<std::vector<Session>> ScanSessionRows(sql::Stmt& s) {
  std::vector<Session> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    Session sess;
    base::Status st = ScanSessionRow(s, &sess);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session");
    out.push_back(std::move(sess));
  }
  return out;
}

// Fetches the counts for the whole list with one query. A session without a row in
// session_tool_call_counts gets 0. The early return avoids a query with an empty IN list.
base::Status PopulateToolCallCounts(sql::Conn& conn, std::vector<Session>& sessions) {
  if (sessions.empty()) return base::Status::OK();
  std::string query =
      fmt::format("SELECT session_id, tool_call_count FROM session_tool_call_counts WHERE session_id IN ({})",
                  sql::Placeholders(sessions.size()));
  std::vector<sql::Value> args;
  args.reserve(sessions.size());
  for (const Session& s : sessions) args.emplace_back(std::string_view(s.id));
  auto stmt = conn.Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "counting tool calls");
  std::unordered_map<std::string, int64_t> counts;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    std::string id;
    st = stmt->RequiredText(0, &id);
    if (!st.ok()) return base::Status::Wrap(st, "scanning tool call count");
    counts[id] = stmt->Int(1);
  }
  for (Session& s : sessions) {
    auto it = counts.find(s.id);
    s.tool_call_count = it == counts.end() ? 0 : it->second;
  }
  return base::Status::OK();
}

// A cursor made from this value is later compared with kActivityExpr in SQL, so both must choose
// the same time: the end, else the start, else the creation, with empty text counting as absent.
// If they disagreed, the next page would repeat or skip sessions.
std::string SessionActivity(const Session& s) {
  if (s.ended_at && !s.ended_at->empty()) return *s.ended_at;
  if (s.started_at && !s.started_at->empty()) return *s.started_at;
  return s.created_at;
}

std::string SignSessionCursor(std::string_view secret, std::string_view activity, std::string_view id,
                              int64_t total) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("e", activity);
  w.KV("i", id);
  // A total of 0 is left out. Nothing is lost, since ListSessions counts anew whenever the total
  // it gets isn't positive.
  if (total != 0) w.KV("t", total);
  w.EndObject();
  std::string payload = w.Take();
  // Signs the payload's bytes and not their base64 text, which is why CheckSessionCursor decodes
  // before it compares.
  std::string mac = base::HmacSha256(secret, payload);
  return base::Base64UrlEncode(payload) + "." + base::Base64UrlEncode(mac);
}

base::Result<SessionCursor> CheckSessionCursor(std::string_view secret, std::string_view cursor) {
  size_t dots = std::count(cursor.begin(), cursor.end(), '.');
  // The base64url alphabet has no dot, so the number of dots decides the form: one for a signed
  // cursor, none for a bare payload, and anything else is refused below.
  if (dots == 1) {
    size_t dot = cursor.find('.');
    std::optional<std::string> payload = base::Base64UrlDecode(cursor.substr(0, dot));
    if (!payload) return CursorError("invalid payload: illegal base64 data");
    std::optional<std::string> sig = base::Base64UrlDecode(cursor.substr(dot + 1));
    if (!sig) return CursorError("invalid signature encoding: illegal base64 data");
    std::string want = base::HmacSha256(secret, *payload);
    // Compared in constant time, so the duration doesn't tell how many leading bytes agree. The
    // payload is parsed only after the signature has matched.
    if (want.size() != sig->size() || !base::ConstantTimeEqual(want, *sig)) {
      return CursorError("signature mismatch");
    }
    auto parsed = ParseCursorJson(*payload);
    if (!parsed.ok()) return CursorError(fmt::format("invalid json: {}", parsed.status().message()));
    return parsed;
  }
  if (dots == 0) {
    std::optional<std::string> payload = base::Base64UrlDecode(cursor);
    if (!payload) return CursorError("illegal base64 data");
    auto parsed = ParseCursorJson(*payload);
    if (!parsed.ok()) return CursorError(parsed.status().message());
    // Makes ListSessions count for itself. The position can be kept, because it only decides where
    // the page starts; the filter still applies to each row.
    parsed->total = 0;
    return parsed;
  }
  return CursorError("invalid format");
}

std::string DB::EncodeCursor(std::string_view activity, std::string_view id, int64_t total) {
  std::string secret;
  {
    // The lock covers only the copy of the secret, so the hashing runs without it.
    std::shared_lock lock(impl_->cursor_mu);
    secret = impl_->cursor_secret;
  }
  return SignSessionCursor(secret, activity, id, total);
}

base::Result<SessionCursor> DB::DecodeCursor(std::string_view cursor) {
  std::string secret;
  {
    // The secret must be the one the cursor was signed with: once it changes, earlier signed
    // cursors fail with "signature mismatch".
    std::shared_lock lock(impl_->cursor_mu);
    secret = impl_->cursor_secret;
  }
  return CheckSessionCursor(secret, cursor);
}

// Without a cursor, FirstSessionPage is tried first; a request with a cursor, or one that it
// declines, goes through the general query. A signed cursor brings the total along, so later pages
// skip the count. The cursor doesn't record the filter, so the caller must send the same filter
// with each page, or the total would belong to another listing.
base::Result<SessionPage> DB::ListSessions(const base::Context& ctx, const SessionFilter& filter) {
  int64_t limit = filter.limit;
  // A limit out of range is replaced by the default and not moved to the nearest bound: 0 and
  // kMaxSessionPageSize + 1 both give kDefaultSessionPageSize.
  if (limit < 1 || limit > kMaxSessionPageSize) limit = kDefaultSessionPageSize;
  SqlCondition cond = BuildSessionFilter(filter);

  std::optional<SessionCursor> cursor;
  int64_t total = 0;
  if (!filter.cursor.empty()) {
    // Decoded before a reader is acquired, so a bad cursor fails without occupying a connection.
    TW_ASSIGN_OR_RETURN(SessionCursor c, DecodeCursor(filter.cursor));
    total = c.total;
    cursor = std::move(c);
  }

  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);

  if (total <= 0 && !cursor) {
    // The first page: one pass over the matching rows both counts them and
    // picks the page, so the filter is evaluated once rather than twice and
    // only the page's rows are read in full.
    TW_ASSIGN_OR_RETURN(std::optional<SessionPage> first, FirstSessionPage(lease.conn(), cond, limit));
    if (first) {
      // The extra row proves that another page exists. It is cut off before the cursor is made,
      // because the next page starts strictly after the row the cursor names; naming the extra row
      // would skip it.
      if (static_cast<int64_t>(first->sessions.size()) > limit) {
        first->sessions.resize(static_cast<size_t>(limit));
        const Session& last = first->sessions.back();
        first->next_cursor = EncodeCursor(SessionActivity(last), last.id, first->total);
      }
      TW_RETURN_IF_ERROR(PopulateToolCallCounts(lease.conn(), first->sessions));
      return std::move(*first);
    }
  }

  // Reached with a cursor that carries no positive total, or when FirstSessionPage has declined.
  if (total <= 0) {
    std::vector<sql::Value> args = ArgValues(cond.args);
    auto stmt = lease->Prepare("SELECT COUNT(*) FROM sessions WHERE " + cond.where);
    base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
    base::Result<bool> row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Status::Wrap(row.status(), "counting sessions");
    total = *row ? stmt->Int(0) : 0;
  }

  std::vector<SqlArg> page_args = cond.args;
  std::string where = cond.where;
  // Row values are compared from left to right: a row follows the cursor if its activity is
  // smaller, or equal with a smaller id. After a page ending at (T, "s5"), a session (T, "s4")
  // comes next and (T, "s5") is not repeated. Sessions added ahead of the cursor meanwhile don't
  // shift the page, as they would with an offset.
  if (cursor) {
    where += fmt::format(" AND ({}, id) < (?, ?)", kActivityExpr);
    page_args.emplace_back(cursor->ended_at);
    page_args.emplace_back(cursor->id);
  }
  // Added last because the LIMIT placeholder is the last one in the text, after those of the
  // filter and the cursor.
  page_args.emplace_back(limit + 1);
  std::string query = fmt::format("SELECT {} FROM sessions WHERE {} ORDER BY {} DESC, id DESC LIMIT ?",
                                  kSessionColumns, where, kActivityExpr);
  std::vector<sql::Value> args = ArgValues(page_args);
  auto stmt = lease->Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying sessions");
  TW_ASSIGN_OR_RETURN(std::vector<Session> sessions, ScanSessionRows(*stmt));
  stmt->Reset();

  bool more = static_cast<int64_t>(sessions.size()) > limit;
  if (more) sessions.resize(static_cast<size_t>(limit));
  // Runs after the cut, so no count is fetched for the extra row.
  TW_RETURN_IF_ERROR(PopulateToolCallCounts(lease.conn(), sessions));

  SessionPage page;
  page.total = total;
  if (more) {
    const Session& last = sessions.back();
    // Passes the total on unchanged, so later pages go on showing the earlier count even if
    // sessions were added or removed in between.
    page.next_cursor = EncodeCursor(SessionActivity(last), last.id, total);
  }
  page.sessions = std::move(sessions);
  return page;
}

}  // namespace tarnwick::db
