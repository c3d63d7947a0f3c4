// The local side of the PostgreSQL push (pushfeed.h).
#include "internal/db/sessions/pushfeed.h"

#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/gotext.h"
#include "internal/db/db.h"
#include "internal/db/sql/context_mutex.h"
#include "internal/db/sql/pool.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

// Upper bound on the ids bound in one DELETE, because SQLite limits how many parameters a single
// statement may carry.
constexpr size_t kIdsPerQuery = 500;

// Falls back from ended_at to started_at to created_at, where NULLIF turns an empty string into
// NULL so that COALESCE skips it. The strftime call brings every value to one fixed-width UTC
// form, so comparing the strings compares the times: '2024-05-01T12:00:00+02:00' becomes
// '2024-05-01T10:00:00.000Z'.
constexpr std::string_view kActivityTime =
    "strftime('%Y-%m-%dT%H:%M:%fZ', COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at))";
// An empty or NULL local_modified_at gives NULL here, with no fallback, so each comparison that
// uses it must decide what NULL means.
constexpr std::string_view kLocalModified = "strftime('%Y-%m-%dT%H:%M:%fZ', NULLIF(local_modified_at, ''))";

}  // namespace

// An unknown session id gives 0 rather than an error, because COUNT still yields a row when
// nothing matches.
base::Result<int64_t> MessageCount(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(
      auto v, lease.conn().QueryInt("SELECT COUNT(*) FROM messages WHERE session_id = ?", {session_id}));
  return v.value_or(0);
}

// Summarises the messages by the sum, maximum and minimum of content_length, without reading any
// text. Lengths 10, 30 and 20 give 60, 30 and 10, and a session with no messages gives three
// zeros. SessionPushFigures builds the same triple in the same order, so the two must change
// together.
base::Result<ContentFingerprint> MessageContentFingerprint(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      lease.conn().Prepare("SELECT COALESCE(SUM(content_length), 0), COALESCE(MAX(content_length), "
                           "0), COALESCE(MIN(content_length), 0) FROM messages WHERE session_id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  ContentFingerprint out;
  // An aggregate without GROUP BY returns one row even when no message matches. Its SUM, MAX and
  // MIN would then be NULL, which the COALESCE calls turn into 0.
  if (row) out = ContentFingerprint{stmt.Int(0), stmt.Int(1), stmt.Int(2)};
  return out;
}

// Selects by the session_id stored on the tool call itself, whereas SessionPushFigures also joins
// to messages and so leaves out calls that have no matching message row.
base::Result<int64_t> ToolCallCount(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(
      auto v, lease.conn().QueryInt("SELECT COUNT(*) FROM tool_calls WHERE session_id = ?", {session_id}));
  return v.value_or(0);
}

// Lists the ordinals of the system messages in ascending order, separated by commas: system
// messages at 0, 4 and 7 give "0,4,7", and none gives an empty string. The ORDER BY matters, since
// without it the same rows could produce different strings.
base::Result<std::string> SystemMessageFingerprint(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                      lease.conn().Prepare("SELECT ordinal FROM messages WHERE session_id = ? AND "
                                           "is_system = 1 ORDER BY ordinal"));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id}));
  std::string out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    if (!out.empty()) out += ',';
    out += std::to_string(stmt.Int(0));
  }
  return out;
}

// Reduces the tool calls to the total of result_content_length. COALESCE covers a session with no
// calls, where SUM would be NULL.
base::Result<int64_t> ToolCallContentFingerprint(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(
      auto v, lease.conn().QueryInt(
                  "SELECT COALESCE(SUM(result_content_length), 0) FROM tool_calls WHERE session_id = ?",
                  {session_id}));
  return v.value_or(0);
}

// Appends one message's record to out without clearing it, so callers build a whole session by
// calling this in ordinal order. Free text is written as length, colon, text, which keeps a '|' or
// ';' inside a model name from passing for a separator. Ordinal 3 with model "ab" and usage "{}"
// starts "3|2:ab|2:{}|". Any change of layout changes every fingerprint built from it.
void AppendTokenFingerprint(const TokenFields& m, std::string* out) {
  fmt::format_to(std::back_inserter(*out), "{}|{}:{}|{}:{}|{}|{}|{}|{}", m.ordinal, m.model.size(), m.model,
                 m.token_usage.size(), m.token_usage, m.context_tokens, m.output_tokens, m.has_context_tokens,
                 m.has_output_tokens);
  // The id part is left out only when both ids are empty. If either is set, both are written, so
  // the positions stay unambiguous: message id "m1" without a request id adds "|2:m1|0:".
  if (!m.message_id.empty() || !m.request_id.empty()) {
    fmt::format_to(std::back_inserter(*out), "|{}:{}|{}:{}", m.message_id.size(), m.message_id,
                   m.request_id.size(), m.request_id);
  }
  out->push_back(';');
}

// Joins the records of all messages in ordinal order. SessionPushFigures gives the same string
// when it has no bound, as both go through AppendTokenFingerprint.
base::Result<std::string> MessageTokenFingerprint(DB& db, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      lease.conn().Prepare("SELECT ordinal, model, token_usage, context_tokens, output_tokens, "
                           "has_context_tokens, has_output_tokens, claude_message_id, claude_request_id "
                           "FROM messages WHERE session_id = ? ORDER BY ordinal"));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id}));
  std::string out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // The text views are copied into out during this call, so they need not outlive the current
    // row.
    AppendTokenFingerprint({.ordinal = stmt.Int(0),
                            .model = stmt.TextView(1),
                            .token_usage = stmt.TextView(2),
                            .context_tokens = stmt.Int(3),
                            .output_tokens = stmt.Int(4),
                            .has_context_tokens = stmt.Int(5) != 0,
                            .has_output_tokens = stmt.Int(6) != 0,
                            .message_id = stmt.TextView(7),
                            .request_id = stmt.TextView(8)},
                           &out);
  }
  return out;
}

// Gathers in four statements on one reader lease what the single-purpose functions above fetch
// with a lease each, and adds the tool result events. The bound is inclusive: with ordinals 0 to 6
// and max_ordinal 4, message_count is 5 and the reported max_ordinal is 4.
base::Result<PushFigures> SessionPushFigures(DB& db, std::string_view session_id,
                                             std::optional<int64_t> max_ordinal) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  sql::Conn& conn = lease.conn();
  // Without a bound every ordinal counts.
  const int64_t bound = max_ordinal.value_or(std::numeric_limits<int64_t>::max());
  PushFigures out;
  {
    // Each aggregate has its own block, so its statement is destroyed before the next one is
    // prepared. MAX(ordinal) falls back to -1, which keeps a session without matching messages
    // apart from one whose only message has ordinal 0.
    TW_ASSIGN_OR_RETURN(
        sql::Stmt stmt,
        conn.Prepare("SELECT COUNT(*), COALESCE(MAX(ordinal), -1), COALESCE(SUM(content_length), 0), "
                     "COALESCE(MAX(content_length), 0), COALESCE(MIN(content_length), 0) FROM "
                     "messages WHERE session_id = ? AND ordinal <= ?"));
    TW_RETURN_IF_ERROR(stmt.BindAll({session_id, bound}));
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) {
      out.message_count = stmt.Int(0);
      out.max_ordinal = stmt.Int(1);
      out.content = ContentFingerprint{stmt.Int(2), stmt.Int(3), stmt.Int(4)};
    }
  }
  {
    // The ordinal belongs to the message, so the join is what lets the bound apply to tool calls.
    TW_ASSIGN_OR_RETURN(
        sql::Stmt stmt,
        conn.Prepare("SELECT COUNT(*), COALESCE(SUM(c.result_content_length), 0) FROM tool_calls c "
                     "JOIN messages m ON m.id = c.message_id WHERE c.session_id = ? AND m.ordinal <= ?"));
    TW_RETURN_IF_ERROR(stmt.BindAll({session_id, bound}));
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) {
      out.tool_call_count = stmt.Int(0);
      out.result_length_sum = stmt.Int(1);
    }
  }
  {
    // Events carry their message's ordinal themselves, so the bound applies without a join.
    TW_ASSIGN_OR_RETURN(
        sql::Stmt stmt,
        conn.Prepare("SELECT COUNT(*), COALESCE(SUM(content_length), 0) FROM tool_result_events "
                     "WHERE session_id = ? AND tool_call_message_ordinal <= ?"));
    TW_RETURN_IF_ERROR(stmt.BindAll({session_id, bound}));
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) {
      out.event_count = stmt.Int(0);
      out.event_length_sum = stmt.Int(1);
    }
  }
  // One pass over the messages feeds both strings. The is_system column sits at index 1, which
  // shifts the later columns by one compared with MessageTokenFingerprint.
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      conn.Prepare(
          "SELECT ordinal, is_system, model, token_usage, context_tokens, output_tokens, "
          "has_context_tokens, has_output_tokens, claude_message_id, claude_request_id FROM messages "
          "WHERE session_id = ? AND ordinal <= ? ORDER BY ordinal"));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id, bound}));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // Only system messages enter system_ordinals, while every message enters the token fingerprint
    // below.
    if (stmt.Int(1) != 0) {
      if (!out.system_ordinals.empty()) out.system_ordinals += ',';
      out.system_ordinals += std::to_string(stmt.Int(0));
    }
    AppendTokenFingerprint({.ordinal = stmt.Int(0),
                            .model = stmt.TextView(2),
                            .token_usage = stmt.TextView(3),
                            .context_tokens = stmt.Int(4),
                            .output_tokens = stmt.Int(5),
                            .has_context_tokens = stmt.Int(6) != 0,
                            .has_output_tokens = stmt.Int(7) != 0,
                            .message_id = stmt.TextView(8),
                            .request_id = stmt.TextView(9)},
                           &out.token_fingerprint);
  }
  return out;
}

base::Result<std::vector<std::string>> PendingPGDeletions(DB& db) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  auto stmt = lease.conn().Prepare("SELECT session_id FROM pg_deletion_queue");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "reading pg deletion queue");
  std::vector<std::string> out;
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    // Only a failure of the first step gets the context message; an error after rows have begun to
    // arrive is returned as it is.
    if (!row.ok())
      return first ? base::Status::Wrap(row.status(), "reading pg deletion queue") : row.status();
    first = false;
    if (!*row) break;
    out.push_back(stmt->Text(0));
  }
  return out;
}

// Deletes in batches, so 1200 ids run as 500, 500 and 200. No transaction is opened here, and a
// failing batch stops the loop. Ids that are no longer queued match nothing, so passing the same
// list again does no harm.
base::Status ClearPGDeletions(DB& db, const std::vector<std::string>& session_ids) {
  // Returns before the write token is taken, and keeps an empty list from doing any database work.
  if (session_ids.empty()) return base::Status::OK();
  // The token is taken before the writer lease and, being declared first, is released after it.
  // SetSyncState keeps the same order.
  TokenGuard token(db.WriteToken());
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireWriter());
  for (size_t start = 0; start < session_ids.size(); start += kIdsPerQuery) {
    // The last batch may be shorter, and the number of placeholders must equal the number of bound
    // arguments.
    const size_t n = std::min(kIdsPerQuery, session_ids.size() - start);
    std::vector<sql::Value> args(session_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 session_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    base::Status st = lease.conn().Exec(
        "DELETE FROM pg_deletion_queue WHERE session_id IN (" + sql::Placeholders(n) + ")", args);
    if (!st.ok()) return base::Status::Wrap(st, "clearing pg deletion queue");
  }
  return base::Status::OK();
}

// Selects sessions in the window after since and up to and including until, so adjoining windows
// do not overlap. An empty since or until leaves that side open, and an empty project list adds no
// filter. Rows with deleted_at set are returned too, as nothing filters on it.
base::Result<std::vector<Session>> ListSessionsModifiedBetween(
    DB& db, const base::Context& ctx, std::string_view since, std::string_view until,
    const std::vector<std::string>& projects, const std::vector<std::string>& excluded_projects) {
  std::vector<std::string> conds;
  std::vector<std::string> texts;  // keeps bound text alive
  // At most two strings are added, so the vector never reallocates and text already handed to args
  // stays where it is.
  texts.reserve(2);
  std::vector<sql::Value> args;
  auto parse = [](std::string_view text, std::string_view which) -> base::Result<timeutil::Time> {
    timeutil::Time t = timeutil::ParseRFC3339(text);
    // The zero time is the sign of a failed parse, so bad input ends the call before any lease is
    // taken.
    if (t.IsZero()) {
      return base::Errorf("parsing {} timestamp {}: {}", which, base::Quote(text), "not an RFC 3339 time");
    }
    return t;
  };
  if (!since.empty()) {
    TW_ASSIGN_OR_RETURN(timeutil::Time t, parse(since, "since"));
    texts.push_back(timeutil::FormatUnixMillis(t.UnixMillis()));
    // One newer signal is enough. A NULL comparison does not count as true, so a missing
    // file_mtime or local_modified_at leaves the decision to the others.
    conds.push_back(
        fmt::format("(file_mtime > ? OR {} > ? OR {} > ? OR strftime('%Y-%m-%dT%H:%M:%fZ', created_at) > ?)",
                    kLocalModified, kActivityTime));
    // The arguments follow the order of the question marks: file_mtime is compared in nanoseconds,
    // the three text times in milliseconds.
    args.insert(args.end(), {t.UnixNanos(), texts.back(), texts.back(), texts.back()});
  }
  if (!until.empty()) {
    TW_ASSIGN_OR_RETURN(timeutil::Time t, parse(until, "until"));
    texts.push_back(timeutil::FormatUnixMillis(t.UnixMillis()));
    // Here all four signals must lie within the bound, so a session whose file changed inside the
    // window but whose ended_at is later is left out. The fallbacks -1 and '' let missing values
    // pass, where a bare NULL would drop the row.
    conds.push_back(
        fmt::format("(COALESCE(file_mtime, -1) <= ? AND COALESCE({}, '') <= ? AND {} <= ? AND "
                    "strftime('%Y-%m-%dT%H:%M:%fZ', created_at) <= ?)",
                    kLocalModified, kActivityTime));
    args.insert(args.end(), {t.UnixNanos(), texts.back(), texts.back(), texts.back()});
  }
  if (!projects.empty()) {
    std::string ph;
    for (size_t i = 0; i < projects.size(); ++i) ph += i == 0 ? "?" : ", ?";
    // Conditions and arguments must be appended in step, since binding is by position. A project
    // named in both lists is excluded, because the conditions are joined with AND.
    conds.push_back("project IN (" + ph + ")");
    for (const std::string& p : projects) args.emplace_back(p);
  }
  if (!excluded_projects.empty()) {
    std::string ph;
    for (size_t i = 0; i < excluded_projects.size(); ++i) ph += i == 0 ? "?" : ", ?";
    conds.push_back("project NOT IN (" + ph + ")");
    for (const std::string& p : excluded_projects) args.emplace_back(p);
  }
  std::string q =
      "SELECT id, project, machine, agent, first_message, display_name, started_at, ended_at, message_count, "
      "user_message_count, parent_session_id, relationship_type, git_branch, source_session_id, "
      "source_version, "
      "malformed_lines, is_truncated, total_output_tokens, peak_context_tokens, has_total_output_tokens, "
      "has_peak_context_tokens, is_automated, cwd, termination_status, deleted_at, file_path, file_size, "
      "file_mtime, file_hash, local_modified_at, created_at FROM sessions";
  // The first condition gets WHERE and the rest AND; with no conditions the query lists every
  // session.
  for (size_t i = 0; i < conds.size(); ++i) q += (i == 0 ? " WHERE " : " AND ") + conds[i];
  q += " ORDER BY created_at";

  auto fail = [&](const base::Status& st) {
    return base::Wrapf(st, "listing sessions modified since {}", since);
  };
  auto lease = db.AcquireReader(ctx);
  if (!lease.ok()) return fail(lease.status());
  sql::Conn& conn = lease->conn();
  // Declared after the lease, so the context is detached from the connection before the lease
  // ends.
  sql::ScopedContext scoped(conn, ctx);
  auto stmt = conn.Prepare(q);
  if (!stmt.ok()) return fail(stmt.status());
  base::Status st = stmt->BindAll(args);
  if (!st.ok()) return fail(st);
  std::vector<Session> out;
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return first ? fail(row.status()) : row.status();
    first = false;
    if (!*row) break;
    const sql::Stmt& r = *stmt;
    Session s;
    // Column numbers follow the SELECT list, 0 to 30, so a column added in the middle shifts all
    // later reads. The first failed required column skips the remaining checks and ends the whole
    // listing, not just this row.
    st = r.RequiredText(0, &s.id);
    if (st.ok()) st = r.RequiredText(1, &s.project);
    if (st.ok()) st = r.RequiredText(2, &s.machine);
    if (st.ok()) st = r.RequiredText(3, &s.agent);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session");
    s.first_message = r.OptText(4);
    s.display_name = r.OptText(5);
    s.started_at = r.OptText(6);
    s.ended_at = r.OptText(7);
    s.message_count = r.Int(8);
    s.user_message_count = r.Int(9);
    s.parent_session_id = r.OptText(10);
    s.relationship_type = r.Text(11);
    s.git_branch = r.OptText(12);
    s.source_session_id = r.OptText(13);
    s.source_version = r.OptText(14);
    s.malformed_lines = r.Int(15);
    s.is_truncated = r.Int(16) != 0;
    s.total_output_tokens = r.Int(17);
    s.peak_context_tokens = r.Int(18);
    s.has_total_output_tokens = r.Int(19) != 0;
    s.has_peak_context_tokens = r.Int(20) != 0;
    s.is_automated = r.Int(21) != 0;
    s.cwd = r.OptText(22);
    s.termination_status = r.OptText(23);
    s.deleted_at = r.OptText(24);
    s.file_path = r.OptText(25);
    s.file_size = r.OptInt(26);
    s.file_mtime = r.OptInt(27);
    s.file_hash = r.OptText(28);
    s.local_modified_at = r.OptText(29);
    s.created_at = r.Text(30);
    out.push_back(std::move(s));
  }
  return out;
}

// A missing key and a stored empty value both come back as an empty string; only database failures
// are errors.
base::Result<std::string> GetSyncState(DB& db, std::string_view key) {
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireReader(base::Context::Background()));
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, lease->Prepare("SELECT value FROM pg_sync_state WHERE key = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({key}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::string();
  return stmt.Text(0);
}

// Inserts or overwrites in a single statement, so no prior read is needed. ON CONFLICT(key)
// requires a unique or primary key constraint on that column.
base::Status SetSyncState(DB& db, std::string_view key, std::string_view value) {
  TokenGuard token(db.WriteToken());
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireWriter());
  return lease->Exec(
      "INSERT INTO pg_sync_state (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {key, value});
}

}  // namespace tarnwick::db
