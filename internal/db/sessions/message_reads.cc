// Reads of a session's conversation: Message records with their tool calls
// and, inside each call, its result events attached again, in batches of
// 500 messages per query; and the flat tool-call timeline of a session.
//
// The message query and the two attach queries are separate statements, not
// one read transaction: a replacement committed in between can leave events
// whose call_index no longer fits, which are dropped.
#include <unordered_map>

#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

namespace {

// Bounds the IN list, since SQLite limits the parameters of one statement: 1200 messages are
// attached in batches of 500, 500 and 200. The event query binds one more, the session id.
constexpr size_t kAttachBatch = 500;
constexpr int64_t kDefaultMessageLimit = 100;
constexpr int64_t kMaxMessageLimit = 1000;

// ScanMessage reads these by position, from id at 0 to stop_reason at 25. A column put in the
// middle shifts every later index there; one added at the end leaves them as they are.
constexpr std::string_view kMessageColumns =
    "id, session_id, ordinal, role, content, thinking_text, timestamp, has_thinking, has_tool_use, "
    "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
    "has_output_tokens, claude_message_id, claude_request_id, source_type, source_subtype, source_uuid, "
    "source_parent_uuid, is_sidechain, is_compact_boundary, stop_reason";

// Reads the 26 message columns of the current row.
base::Status ScanMessage(const sql::Stmt& s, Message* m) {
  m->id = s.Int(0);
  // The two arrays are read in step: entry i of one gives the column for entry i of the other, so
  // entry 5 pairs column 11 with model. The loop runs over text_cols, so an entry added to one
  // array needs its partner at the same place in the other.
  int text_cols[] = {1, 3, 4, 5, 6, 11, 12, 17, 18, 19, 20, 21, 22, 25};
  std::string* text_fields[] = {
      &m->session_id,         &m->role,        &m->content,        &m->thinking_text,
      &m->timestamp,          &m->model,       &m->token_usage,    &m->claude_message_id,
      &m->claude_request_id,  &m->source_type, &m->source_subtype, &m->source_uuid,
      &m->source_parent_uuid, &m->stop_reason};
  for (size_t i = 0; i < std::size(text_cols); ++i) {
    TW_RETURN_IF_ERROR(s.RequiredText(text_cols[i], text_fields[i]));
  }
  m->ordinal = s.Int(2);
  m->has_thinking = s.Int(7) != 0;
  m->has_tool_use = s.Int(8) != 0;
  m->content_length = s.Int(9);
  m->is_system = s.Int(10) != 0;
  m->context_tokens = s.Int(13);
  m->output_tokens = s.Int(14);
  m->has_context_tokens = s.Int(15) != 0;
  m->has_output_tokens = s.Int(16) != 0;
  m->is_sidechain = s.Int(23) != 0;
  m->is_compact_boundary = s.Int(24) != 0;
  return base::Status::OK();
}

// Steps the statement to its end and keeps the order of the rows. An error on any row discards the
// messages read so far; step errors pass without a prefix, scan errors get one.
base::Result<std::vector<Message>> ScanMessages(sql::Stmt& stmt) {
  std::vector<Message> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    Message m;
    base::Status st = ScanMessage(stmt, &m);
    if (!st.ok()) return base::Status::Wrap(st, "scanning message");
    out.push_back(std::move(m));
  }
  return out;
}

// Appends each call to its message through `by_id`, which maps a message id to its index in
// `messages`. The ORDER BY id matters later: the place of a call in tool_calls is what call_index
// points at when the result events are attached, so another order would hang events on the wrong
// calls.
base::Status AttachToolCallsBatch(sql::Conn& conn, std::vector<Message>& messages,
                                  const std::unordered_map<int64_t, size_t>& by_id,
                                  std::span<const int64_t> ids) {
  std::string query = fmt::format(
      "SELECT message_id, session_id, tool_name, category, tool_use_id, input_json, file_path, skill_name, "
      "result_content_length, result_content, subagent_session_id FROM tool_calls WHERE message_id IN ({}) "
      "ORDER BY id",
      sql::Placeholders(ids.size()));
  std::vector<sql::Value> args(ids.begin(), ids.end());
  auto stmt = conn.Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying tool_calls");
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    ToolCall c;
    c.message_id = stmt->Int(0);
    st = stmt->RequiredText(1, &c.session_id);
    if (st.ok()) st = stmt->RequiredText(2, &c.tool_name);
    if (st.ok()) st = stmt->RequiredText(3, &c.category);
    if (!st.ok()) return base::Status::Wrap(st, "scanning tool_call");
    c.tool_use_id = stmt->Text(4);
    c.input_json = stmt->Text(5);
    c.file_path = stmt->Text(6);
    c.skill_name = stmt->Text(7);
    c.result_content_length = stmt->Int(8);
    c.result_content = stmt->Text(9);
    c.subagent_session_id = stmt->Text(10);
    auto it = by_id.find(c.message_id);
    if (it != by_id.end()) messages[it->second].tool_calls.push_back(std::move(c));
  }
  return base::Status::OK();
}

// Fills `by_id` for the whole list before the first batch runs. The indices stay valid throughout,
// because the batches grow the tool_calls inside the messages and not `messages` itself.
base::Status AttachToolCalls(sql::Conn& conn, std::vector<Message>& messages) {
  if (messages.empty()) return base::Status::OK();
  std::unordered_map<int64_t, size_t> by_id;
  std::vector<int64_t> ids;
  ids.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    by_id[messages[i].id] = i;
    ids.push_back(messages[i].id);
  }
  for (size_t start = 0; start < ids.size(); start += kAttachBatch) {
    // At least 1, as start is below ids.size(), so no batch has an empty IN list.
    size_t n = std::min(kAttachBatch, ids.size() - start);
    TW_RETURN_IF_ERROR(
        AttachToolCallsBatch(conn, messages, by_id, std::span<const int64_t>(ids).subspan(start, n)));
  }
  return base::Status::OK();
}

// Events name their call by place, not by id: the ordinal finds the message and call_index the
// call within it. An event with ordinal 7 and call_index 1 goes to the second call of the message
// at ordinal 7. Rows come sorted by event_index within a call, so appending leaves result_events
// in that order.
base::Status AttachToolResultEventsBatch(sql::Conn& conn, std::vector<Message>& messages,
                                         const std::unordered_map<int64_t, size_t>& by_ordinal,
                                         std::string_view session_id, std::span<const int64_t> ordinals) {
  std::string query = fmt::format(
      "SELECT tool_call_message_ordinal, call_index, tool_use_id, agent_id, subagent_session_id, source, "
      "status, "
      "content, content_length, timestamp, event_index FROM tool_result_events "
      "WHERE session_id = ? AND tool_call_message_ordinal IN ({}) "
      "ORDER BY tool_call_message_ordinal, call_index, event_index",
      sql::Placeholders(ordinals.size()));
  std::vector<sql::Value> args;
  args.reserve(ordinals.size() + 1);
  // Goes first, for the session_id test ahead of the IN list. Ordinals number the messages within
  // a session, so without it events of other sessions would match.
  args.emplace_back(session_id);
  args.insert(args.end(), ordinals.begin(), ordinals.end());
  auto stmt = conn.Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(args) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying tool_result_events");
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    int64_t ordinal = stmt->Int(0);
    int64_t call_index = stmt->Int(1);
    ToolResultEvent e;
    e.tool_use_id = stmt->Text(2);
    e.agent_id = stmt->Text(3);
    e.subagent_session_id = stmt->Text(4);
    st = stmt->RequiredText(5, &e.source);
    if (st.ok()) st = stmt->RequiredText(6, &e.status);
    if (st.ok()) st = stmt->RequiredText(7, &e.content);
    if (!st.ok()) return base::Status::Wrap(st, "scanning tool_result_event");
    e.content_length = stmt->Int(8);
    e.timestamp = stmt->Text(9);
    e.event_index = stmt->Int(10);
    auto it = by_ordinal.find(ordinal);
    if (it == by_ordinal.end()) continue;
    std::vector<ToolCall>& calls = messages[it->second].tool_calls;
    // Tested as signed numbers before the cast, since -1 would become a huge index. With two calls
    // attached, 0 and 1 pass and 2 is dropped.
    if (call_index < 0 || call_index >= static_cast<int64_t>(calls.size())) continue;
    calls[static_cast<size_t>(call_index)].result_events.push_back(std::move(e));
  }
  return base::Status::OK();
}

// Needs the tool calls attached already: an event whose call is not in the list is dropped, so run
// before AttachToolCalls this would lose every event.
base::Status AttachToolResultEvents(sql::Conn& conn, std::vector<Message>& messages) {
  if (messages.empty()) return base::Status::OK();
  // All messages of the list belong to one session.
  const std::string session_id = messages.front().session_id;
  std::unordered_map<int64_t, size_t> by_ordinal;
  std::vector<int64_t> ordinals;
  ordinals.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    by_ordinal[messages[i].ordinal] = i;  // the later of two equal ordinals wins
    ordinals.push_back(messages[i].ordinal);
  }
  for (size_t start = 0; start < ordinals.size(); start += kAttachBatch) {
    size_t n = std::min(kAttachBatch, ordinals.size() - start);
    TW_RETURN_IF_ERROR(AttachToolResultEventsBatch(conn, messages, by_ordinal, session_id,
                                                   std::span<const int64_t>(ordinals).subspan(start, n)));
  }
  return base::Status::OK();
}

}  // namespace

// `from` is included in both directions. Over ordinals 0 to 9 with from 4 and limit 3, ascending
// gives 4, 5, 6 and descending gives 4, 3, 2; the descending page is returned highest ordinal
// first and not turned round.
base::Result<std::vector<Message>> DB::GetMessages(const base::Context& ctx, std::string_view session_id,
                                                   int64_t from, int64_t limit, bool ascending) {
  // A limit out of range becomes the default and is not clamped to the nearest bound: 0 and 1001
  // both give 100, while 1000 stays.
  if (limit < 1 || limit > kMaxMessageLimit) limit = kDefaultMessageLimit;
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string query = fmt::format(
      "SELECT {} FROM messages WHERE session_id = ? AND ordinal {} ? ORDER BY ordinal {} "
      "LIMIT ?",
      kMessageColumns, ascending ? ">=" : "<=", ascending ? "ASC" : "DESC");
  auto stmt = lease->Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({session_id, from, limit}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying messages");
  TW_ASSIGN_OR_RETURN(std::vector<Message> messages, ScanMessages(*stmt));
  // The rows are already held in `messages`, so the statement can be reset before the attach
  // queries run on the same connection.
  stmt->Reset();
  TW_RETURN_IF_ERROR(AttachToolCalls(lease.conn(), messages));
  TW_RETURN_IF_ERROR(AttachToolResultEvents(lease.conn(), messages));
  return messages;
}

// Has no limit, so the whole session is held in memory, in ordinal order. GetMessages needs at
// most two batches per attach query for its 1000 messages; here the number grows with the session.
base::Result<std::vector<Message>> DB::GetAllMessages(const base::Context& ctx, std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  std::string query =
      fmt::format("SELECT {} FROM messages WHERE session_id = ? ORDER BY ordinal", kMessageColumns);
  auto stmt = lease->Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({session_id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying all messages");
  TW_ASSIGN_OR_RETURN(std::vector<Message> messages, ScanMessages(*stmt));
  stmt->Reset();
  TW_RETURN_IF_ERROR(AttachToolCalls(lease.conn(), messages));
  TW_RETURN_IF_ERROR(AttachToolResultEvents(lease.conn(), messages));
  return messages;
}

// Gives the bare message: tool_calls stays empty, as neither attach step runs. It takes no
// context, so a caller cannot cancel it through one. LIMIT 1 stands without ORDER BY; were two
// messages to share an ordinal, SQLite would decide which one comes back.
base::Result<std::optional<Message>> DB::GetMessageByOrdinal(std::string_view session_id, int64_t ordinal) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(base::Context::Background()));
  std::string query =
      fmt::format("SELECT {} FROM messages WHERE session_id = ? AND ordinal = ? LIMIT 1", kMessageColumns);
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, lease->Prepare(query));
  TW_RETURN_IF_ERROR(stmt.BindAll({session_id, ordinal}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<Message>();
  Message m;
  TW_RETURN_IF_ERROR(ScanMessage(stmt, &m));
  return std::optional<Message>(std::move(m));
}

// One flat list, by message ordinal and, within a message, by the id of the call, the same order
// in which AttachToolCalls fills tool_calls. The inner join leaves out a call whose message is
// gone. Of the result only the length is read, not the text or the events.
base::Result<std::vector<SessionToolCall>> DB::GetSessionToolCalls(const base::Context& ctx,
                                                                   std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  auto stmt = lease->Prepare(R"sql(
SELECT m.ordinal, m.timestamp, tc.tool_use_id, tc.tool_name, tc.category, tc.input_json, tc.skill_name,
       tc.subagent_session_id, tc.result_content_length
FROM tool_calls tc JOIN messages m ON m.id = tc.message_id
WHERE tc.session_id = ?
ORDER BY m.ordinal, tc.id)sql");
  base::Status st = stmt.ok() ? stmt->BindAll({session_id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying session tool calls");
  std::vector<SessionToolCall> out;
  for (;;) {
    auto row = stmt->Step();
    // A step error gets a prefix of its own here, which tells a failure while reading from one in
    // preparing or binding. The calls read so far are dropped.
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating session tool calls");
    if (!*row) break;
    SessionToolCall c;
    c.ordinal = stmt->Int(0);
    c.timestamp = stmt->Text(1);
    c.tool_use_id = stmt->Text(2);
    // A tool_name or category that cannot be read fails the whole timeline; the columns around
    // them are read without a status to check.
    st = stmt->RequiredText(3, &c.tool_name);
    if (st.ok()) st = stmt->RequiredText(4, &c.category);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session tool call");
    c.input_json = stmt->Text(5);
    c.skill_name = stmt->Text(6);
    c.subagent_session_id = stmt->Text(7);
    // Stored as NULL when the call has no result (and for an empty one).
    if (!stmt->IsNull(8) && stmt->Int(8) != 0) c.result_length = stmt->Int(8);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tarnwick::db
