// The message side of the remote store: message pages with their tool calls
// and result events, the tool-call list of a session, the search inside one
// session and the message search across sessions.
//
// PostgreSQL has no full-text index here: every match is ILIKE over the
// user's text with LIKE's special characters escaped, so the text matches
// literally, anywhere, in any letter case.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/db/search.h"
#include "internal/postgres/store.h"
#include "internal/postgres/store_internal.h"

namespace tarnwick::postgres {

namespace {

// A limit outside the allowed range falls back to the default instead of being cut to the maximum:
// GetMessages turns 1001 into 100, while 1000 itself is accepted.
constexpr int64_t kDefaultMessageLimit = 100;
constexpr int64_t kMaxMessageLimit = 1000;
constexpr int64_t kDefaultSearchLimit = 50;
constexpr int64_t kMaxSearchLimit = 500;
// Bounds the number of placeholders in one IN list. GetAllMessages sets no LIMIT, so without
// slicing the statement would grow with the length of the session.
constexpr size_t kOrdinalSlice = 500;

// The column order is a contract with ScanMessages, which reads by position: the time expression
// stands fifth and is read as column 4. A column inserted in the middle shifts every later index,
// so change both together. The text is built on first use and then shared.
const std::string& MessageProjection() {
  static const std::string kProjection = fmt::format(
      "session_id, ordinal, role, content, {}, has_thinking, has_tool_use, content_length, is_system, model, "
      "token_usage, context_tokens, output_tokens, has_context_tokens, has_output_tokens",
      TimeCol("timestamp"));
  return kProjection;
}

// Expects rows selected with MessageProjection(). Tool calls and their events are still empty
// here; ReadMessages attaches them afterwards.
std::vector<db::Message> ScanMessages(const Rows& rows) {
  std::vector<db::Message> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    db::Message m;
    m.session_id = rows.Text(r, 0);
    m.ordinal = rows.Int(r, 1);
    m.role = rows.Text(r, 2);
    m.content = rows.Text(r, 3);
    m.timestamp = TimeTextOrEmpty(rows, r, 4);
    m.has_thinking = rows.Bool(r, 5);
    m.has_tool_use = rows.Bool(r, 6);
    m.content_length = rows.Int(r, 7);
    m.is_system = rows.Bool(r, 8);
    m.model = rows.Text(r, 9);
    m.token_usage = rows.Text(r, 10);
    m.context_tokens = rows.Int(r, 11);
    m.output_tokens = rows.Int(r, 12);
    m.has_context_tokens = rows.Bool(r, 13);
    m.has_output_tokens = rows.Bool(r, 14);
    out.push_back(std::move(m));
  }
  return out;
}

// The ordinals of `msgs` in slices of at most kOrdinalSlice, each as the
// statement's arguments after the session id ($1).
template <typename Fn>
base::Status ForEachOrdinalSlice(const std::vector<db::Message>& msgs, Fn&& fn) {
  // With 1200 messages this makes three calls, covering indexes 0-499, 500-999 and 1000-1199. An
  // empty vector never enters the loop, so front() below is not reached without an element.
  for (size_t start = 0; start < msgs.size(); start += kOrdinalSlice) {
    const size_t end = std::min(msgs.size(), start + kOrdinalSlice);
    PGArgs args;
    // One session id serves the whole slice, so all messages passed in must belong to the same
    // session. It has to be added first because the callers' SQL names it as $1.
    args.Add(msgs.front().session_id);
    std::vector<Param> ordinals;
    for (size_t i = start; i < end; ++i) ordinals.push_back(Param::Int(msgs[i].ordinal));
    const std::string in = AddList(args, ordinals);
    // The first slice that fails ends the loop and its error is returned; messages handled by
    // earlier slices keep what was already attached to them.
    TW_RETURN_IF_ERROR(fn(in, args.args()));
  }
  return base::Status::OK();
}

// Fills tool_calls of the messages in place. Rows arrive ordered by call_index within a message
// and are appended in that order, which AttachToolResultEvents relies on to find a call by its
// position.
base::Status AttachToolCalls(const base::Context& ctx, Pool& pg, std::vector<db::Message>& msgs) {
  if (msgs.empty()) return base::Status::OK();
  std::unordered_map<int64_t, size_t> at;
  // Maps an ordinal to the message's index in msgs, so a row finds its message whether the page
  // was read ascending or descending. The vector must not be reordered or resized while the map is
  // in use.
  for (size_t i = 0; i < msgs.size(); ++i) at[msgs[i].ordinal] = i;
  TW_RETURN_IF_ERROR(ForEachOrdinalSlice(msgs, [&](const std::string& in, const std::vector<Param>& args) {
    base::Result<Rows> rows =
        pg.Query(ctx,
                 "SELECT message_ordinal, session_id, tool_name, category, COALESCE(tool_use_id, ''), "
                 "COALESCE(input_json, ''), COALESCE(skill_name, ''), COALESCE(result_content_length, 0), "
                 "COALESCE(result_content, ''), COALESCE(subagent_session_id, '') FROM tool_calls "
                 "WHERE session_id = $1 AND message_ordinal IN (" +
                     in + ") ORDER BY message_ordinal, call_index",
                 args);
    if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying tool_calls");
    for (int r = 0; r < rows->size(); ++r) {
      auto it = at.find(rows->Int(r, 0));
      if (it == at.end()) continue;
      db::ToolCall c;
      c.session_id = rows->Text(r, 1);
      c.tool_name = rows->Text(r, 2);
      c.category = rows->Text(r, 3);
      c.tool_use_id = rows->Text(r, 4);
      c.input_json = rows->Text(r, 5);
      c.skill_name = rows->Text(r, 6);
      c.result_content_length = rows->Int(r, 7);
      c.result_content = rows->Text(r, 8);
      c.subagent_session_id = rows->Text(r, 9);
      msgs[it->second].tool_calls.push_back(std::move(c));
    }
    return base::Status::OK();
  }));
  return base::Status::OK();
}

// Must run after AttachToolCalls on the same vector: events are stored inside the tool calls, and
// with none attached yet every event would be skipped.
base::Status AttachToolResultEvents(const base::Context& ctx, Pool& pg, std::vector<db::Message>& msgs) {
  if (msgs.empty()) return base::Status::OK();
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < msgs.size(); ++i) at[msgs[i].ordinal] = i;
  return ForEachOrdinalSlice(msgs, [&](const std::string& in, const std::vector<Param>& args) {
    base::Result<Rows> rows = pg.Query(
        ctx,
        fmt::format(
            "SELECT tool_call_message_ordinal, call_index, tool_use_id, agent_id, subagent_session_id, "
            "source, status, content, content_length, {}, event_index FROM tool_result_events "
            "WHERE session_id = $1 AND tool_call_message_ordinal IN ({}) "
            "ORDER BY tool_call_message_ordinal, call_index, event_index",
            TimeCol("timestamp"), in),
        args);
    if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying tool_result_events");
    for (int r = 0; r < rows->size(); ++r) {
      auto it = at.find(rows->Int(r, 0));
      if (it == at.end()) continue;
      std::vector<db::ToolCall>& calls = msgs[it->second].tool_calls;
      // The stored call_index is used directly as a position in tool_calls, so it names the right
      // call when a message's indexes run 0, 1, 2 without gaps. With two calls attached, indexes 0
      // and 1 are accepted, and -1 or 2 is skipped rather than read out of bounds.
      const int64_t call = rows->Int(r, 1);
      if (call < 0 || call >= static_cast<int64_t>(calls.size())) continue;
      db::ToolResultEvent e;
      e.tool_use_id = rows->Text(r, 2);
      e.agent_id = rows->Text(r, 3);
      e.subagent_session_id = rows->Text(r, 4);
      e.source = rows->Text(r, 5);
      e.status = rows->Text(r, 6);
      e.content = rows->Text(r, 7);
      e.content_length = rows->Int(r, 8);
      e.timestamp = TimeTextOrEmpty(*rows, r, 9);
      e.event_index = rows->Int(r, 10);
      calls[static_cast<size_t>(call)].result_events.push_back(std::move(e));
    }
    return base::Status::OK();
  });
}

// The shared path of GetMessages and GetAllMessages. The SQL must select MessageProjection() for a
// single session; `what` only prefixes an error of this first query, as the attach steps name
// their own.
base::Result<std::vector<db::Message>> ReadMessages(const base::Context& ctx, Pool& pg, std::string_view sql,
                                                    const std::vector<Param>& args, std::string_view what) {
  base::Result<Rows> rows = pg.Query(ctx, sql, args);
  if (!rows.ok()) return base::Status::Wrap(rows.status(), what);
  std::vector<db::Message> msgs = ScanMessages(*rows);
  TW_RETURN_IF_ERROR(AttachToolCalls(ctx, pg, msgs));
  TW_RETURN_IF_ERROR(AttachToolResultEvents(ctx, pg, msgs));
  return msgs;
}

}  // namespace

// The alias is pasted into the SQL as it stands, so it must be a fixed identifier from code, never
// user text. Both searches use this condition, which keeps system messages out of their matches.
std::string CountedMessageCondition(std::string_view alias) {
  return fmt::format("{0}.is_system = FALSE AND {1}", alias,
                     db::SystemPrefixSQL(fmt::format("{}.content", alias), fmt::format("{}.role", alias)));
}

base::Result<std::vector<db::Message>> Store::GetMessages(const base::Context& ctx,
                                                          std::string_view session_id, int64_t from,
                                                          int64_t limit, bool ascending) {
  if (limit < 1 || limit > kMaxMessageLimit) limit = kDefaultMessageLimit;
  // The starting ordinal is inclusive in both directions: from 100 with limit 3 and consecutive
  // ordinals gives 100, 101, 102 ascending, or 100, 99, 98 descending. A caller paging on must
  // therefore step past the last ordinal it received.
  const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE session_id = $1 AND ordinal {} $2 AND {} ORDER BY ordinal {} LIMIT $3",
      MessageProjection(), ascending ? ">=" : "<=", kLiveSession, ascending ? "ASC" : "DESC");
  return ReadMessages(ctx, *pg_, sql, {Param::Text(session_id), Param::Int(from), Param::Int(limit)},
                      "querying messages");
}

base::Result<std::vector<db::Message>> Store::GetAllMessages(const base::Context& ctx,
                                                             std::string_view session_id) {
  const std::string sql =
      fmt::format("SELECT {} FROM messages WHERE session_id = $1 AND {} ORDER BY ordinal ASC",
                  MessageProjection(), kLiveSession);
  return ReadMessages(ctx, *pg_, sql, {Param::Text(session_id)}, "querying all messages");
}

base::Result<std::vector<db::SessionToolCall>> Store::GetSessionToolCalls(const base::Context& ctx,
                                                                          std::string_view session_id) {
  // The LEFT JOIN is there only for the message's timestamp. A call whose message row is absent is
  // still listed, with a NULL time that becomes empty text.
  base::Result<Rows> rows = pg_->Query(
      ctx,
      fmt::format(
          "SELECT tc.message_ordinal, {}, COALESCE(tc.tool_use_id, ''), tc.tool_name, tc.category, "
          "COALESCE(tc.input_json, ''), COALESCE(tc.skill_name, ''), COALESCE(tc.subagent_session_id, ''), "
          "COALESCE(tc.result_content_length, 0) FROM tool_calls tc "
          "LEFT JOIN messages m ON m.session_id = tc.session_id AND m.ordinal = tc.message_ordinal "
          "WHERE tc.session_id = $1 AND {} ORDER BY tc.message_ordinal ASC, tc.call_index ASC",
          TimeCol("m.timestamp"), kLiveSession),
      {Param::Text(session_id)});
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying session tool calls");
  std::vector<db::SessionToolCall> out;
  for (int r = 0; r < rows->size(); ++r) {
    db::SessionToolCall c;
    c.ordinal = rows->Int(r, 0);
    c.timestamp = TimeTextOrEmpty(*rows, r, 1);
    c.tool_use_id = rows->Text(r, 2);
    c.tool_name = rows->Text(r, 3);
    c.category = rows->Text(r, 4);
    c.input_json = rows->Text(r, 5);
    c.skill_name = rows->Text(r, 6);
    c.subagent_session_id = rows->Text(r, 7);
    // 0 is what a call without a result is stored with.
    if (const int64_t length = rows->Int(r, 8); length != 0) c.result_length = length;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<int64_t>> Store::SearchSession(const base::Context& ctx, std::string_view session_id,
                                                        std::string_view query) {
  // An empty query would turn into the pattern "%%", which matches any text, so it is answered
  // with no ordinals before the database is asked.
  if (query.empty()) return std::vector<int64_t>{};
  // The join yields one row for each tool call of a message, so DISTINCT is needed: a message with
  // three matching calls is returned once. LEFT JOIN keeps messages without calls, which can still
  // match by content.
  base::Result<Rows> rows = pg_->Query(
      ctx,
      fmt::format(
          "SELECT DISTINCT m.ordinal FROM messages m LEFT JOIN tool_calls tc "
          "ON tc.session_id = m.session_id AND tc.message_ordinal = m.ordinal "
          "WHERE m.session_id = $1 AND {} AND {} AND (m.content ILIKE $2 OR tc.result_content ILIKE $2) "
          "ORDER BY m.ordinal ASC",
          kLiveSession, CountedMessageCondition("m")),
      {Param::Text(session_id), Param::Text("%" + db::EscapeLike(query) + "%")});
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "searching session");
  std::vector<int64_t> out;
  for (int r = 0; r < rows->size(); ++r) out.push_back(rows->Int(r, 0));
  return out;
}

// Finds at most one result per session: its earliest message match, or else a match in its display
// name or first message.
base::Result<db::SearchPage> Store::Search(const base::Context& ctx, const db::SearchFilter& filter) {
  const int64_t limit =
      filter.limit <= 0 || filter.limit > kMaxSearchLimit ? kDefaultSearchLimit : filter.limit;
  // One surrounding pair of quotes is removed: "disk full" in quotes searches for disk full, a
  // pair with nothing between them gives an empty page, and a lone quote character is searched for
  // as it is.
  std::string_view query = filter.query;
  // The search route quotes a query as a phrase; matching here is literal.
  if (query.size() >= 2 && query.front() == '"' && query.back() == '"')
    query = query.substr(1, query.size() - 2);
  if (query.empty()) return db::SearchPage{};
  // The search route passes a negative cursor on; PostgreSQL refuses a
  // negative OFFSET, so it reads from the start as the local index does.
  TW_ASSIGN_OR_RETURN(const int64_t offset, db::SearchPageOffset(filter.cursor, limit));

  PGArgs args;
  // The text is sent twice because the two uses read it differently. ILIKE needs the escaped form,
  // while POSITION knows no wildcards: for 50% it must look for exactly that, not for the form
  // with an escape character in it.
  const std::string pattern = args.Add(db::EscapeLike(query));
  const std::string raw = args.Add(query);
  std::string project;
  // The fragment appears in both halves of the query but refers to a single parameter, so it is
  // added once. Without a project it stays empty and no parameter is used up, which is why the
  // limit and offset placeholders come from args instead of being written as fixed numbers.
  if (!filter.project.empty()) project = " AND s.project = " + args.Add(filter.project);
  // One row more than the page holds is requested, only to learn whether another page exists.
  const std::string lim = args.AddInt(limit + 1);
  const std::string off = args.AddInt(offset);
  // The sort text only selects between two fixed clauses and never enters the SQL; anything but
  // "recency" gives the match order. Ending on session_id makes the order total, since each
  // session appears once, so OFFSET pages do not shuffle ties.
  const std::string order =
      filter.sort == "recency"
          ? "session_ended_at DESC NULLS LAST, session_id ASC"
          : "match_priority ASC, match_pos ASC, session_ended_at DESC NULLS LAST, session_id ASC";
  const std::string like = "ILIKE '%' || " + pattern + " || '%'";
  // DISTINCT ON keeps the first row per session, so the inner ORDER BY must begin with session_id;
  // match_pos and ordinal then pick the earliest match. The second half adds sessions matched by
  // name only, with ordinal -1 and priority 2, and NOT EXISTS keeps out those already in msg. A
  // match at position 300 gives a snippet of characters 250 to 449 between dots; at position 80
  // the snippet starts at the beginning.
  const std::string sql = fmt::format(
      "WITH msg AS ("
      "SELECT DISTINCT ON (m.session_id) m.session_id, s.project, s.agent, "
      "COALESCE(s.display_name, s.first_message, '') AS name, COALESCE(s.ended_at, s.started_at) AS "
      "session_ended_at, "
      "m.ordinal, POSITION(LOWER({raw}) IN LOWER(m.content)) AS match_pos, m.content "
      "FROM messages m JOIN sessions s ON s.id = m.session_id "
      "WHERE m.content {like} AND s.deleted_at IS NULL AND {counted}{project} "
      "ORDER BY m.session_id, match_pos ASC, m.ordinal ASC) "
      "SELECT session_id, project, agent, name, {ended}, ordinal, snippet, match_pos FROM ("
      "SELECT session_id, project, agent, name, session_ended_at, ordinal, match_pos, 1 AS match_priority, "
      "CASE WHEN match_pos > 100 THEN '...' || SUBSTRING(content FROM match_pos - 50 FOR 200) || '...' "
      "WHEN LENGTH(content) > 200 THEN SUBSTRING(content FROM 1 FOR 200) || '...' ELSE content END AS "
      "snippet "
      "FROM msg "
      "UNION ALL "
      "SELECT s.id, s.project, s.agent, COALESCE(s.display_name, s.first_message, ''), "
      "COALESCE(s.ended_at, s.started_at), -1, 0, 2, "
      "CASE WHEN s.display_name {like} THEN s.display_name WHEN s.first_message {like} THEN s.first_message "
      "ELSE COALESCE(s.display_name, s.first_message, '') END "
      "FROM sessions s WHERE s.deleted_at IS NULL{project} AND (s.display_name {like} OR s.first_message "
      "{like}) "
      "AND EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id AND {counted}) "
      "AND NOT EXISTS (SELECT 1 FROM msg WHERE msg.session_id = s.id)"
      ") r ORDER BY {order} LIMIT {lim} OFFSET {off}",
      fmt::arg("raw", raw), fmt::arg("like", like), fmt::arg("counted", CountedMessageCondition("m")),
      fmt::arg("project", project), fmt::arg("ended", TimeCol("session_ended_at")), fmt::arg("order", order),
      fmt::arg("lim", lim), fmt::arg("off", off));
  base::Result<Rows> rows = pg_->Query(ctx, sql, args.args());
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "searching");
  db::SearchPage page;
  for (int r = 0; r < rows->size(); ++r) {
    db::SearchResult res;
    res.session_id = rows->Text(r, 0);
    res.project = rows->Text(r, 1);
    res.agent = rows->Text(r, 2);
    res.name = rows->Text(r, 3);
    res.session_ended_at = TimeTextOrEmpty(*rows, r, 4);
    res.ordinal = rows->Int(r, 5);
    res.snippet = rows->Text(r, 6);
    // A constant: the ranking is expressed by the order of the rows alone, so results must stay in
    // the order the query returned them.
    res.rank = 1.0;
    page.results.push_back(std::move(res));
  }
  // With limit 50 and offset 100, a 51st row means more follow: it is dropped and the next cursor
  // becomes 150, where that same row is read again. With 50 rows or fewer, next_cursor keeps its
  // initial value.
  if (static_cast<int64_t>(page.results.size()) > limit) {
    page.results.resize(static_cast<size_t>(limit));
    page.next_cursor = offset + limit;
  }
  return page;
}

}  // namespace tarnwick::postgres
