// Writes of a session's conversation: messages, their tool calls and the
// tool-result events of those calls, each call of an operation in one
// transaction; the late tool-result back-fill; the highest stored ordinal.
//
// Ordering invariants the reads rely on: calls are inserted message by
// message and, within a message, in list order, so ascending tool_calls.id
// gives each message's calls back in order; call_index and event_index are
// positions in those lists.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/risk.h"
#include "internal/db/search_keys.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/parser/content.h"

namespace tarnwick::db {

namespace {

constexpr int64_t kSlowWriteNanos = 100'000'000;

// The columns a message write binds, in BindMessage's order.
#define TW_MESSAGE_COLUMNS                                                                            \
  "session_id, ordinal, role, content, thinking_text, timestamp, has_thinking, has_tool_use, "        \
  "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, " \
  "has_output_tokens, claude_message_id, claude_request_id, source_type, source_subtype, source_uuid, " \
  "source_parent_uuid, is_sidechain, is_compact_boundary, stop_reason"
#define TW_MESSAGE_VALUES "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"

constexpr std::string_view kInsertMessageSQL =
    "INSERT INTO messages (" TW_MESSAGE_COLUMNS ") VALUES (" TW_MESSAGE_VALUES ")";

constexpr std::string_view kInsertToolCallSQL = R"sql(
INSERT INTO tool_calls (
  message_id, session_id, tool_name, category, tool_use_id, input_json, file_path,
  skill_name, result_content_length, result_content, subagent_session_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

constexpr std::string_view kInsertEventSQL = R"sql(
INSERT INTO tool_result_events (
  session_id, tool_call_message_ordinal, call_index, tool_use_id, agent_id,
  subagent_session_id, source, status, content, content_length, timestamp, event_index)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

// One event row ready to insert.
struct ToolResultEventRow {
  std::string_view session_id;
  int64_t message_ordinal = 0;
  int64_t call_index = 0;
  ToolResultEvent event;
};

// A pin saved across a replacement.
struct SavedPin {
  int64_t ordinal = 0;
  std::optional<std::string> note;
  std::string created_at;
};

// Measures an operation and writes the slow-write line on every way out.
// Declared before the token guard so that it is destroyed last: the
// measured time includes the wait for the token, and the line is written
// after the rollback and the token's return.
class SlowWriteLog {
 public:
  template <typename Fn>
  explicit SlowWriteLog(Fn describe)
      : start_(std::chrono::steady_clock::now()), describe_(std::move(describe)) {}
  ~SlowWriteLog() {
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    if (elapsed > kSlowWriteNanos) {
      int64_t rounded = (elapsed + 500'000) / 1'000'000 * 1'000'000;
      base::Logf("db: {}: {}", describe_(), base::FormatDuration(rounded));
    }
  }
  SlowWriteLog(const SlowWriteLog&) = delete;
  SlowWriteLog& operator=(const SlowWriteLog&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  std::function<std::string()> describe_;
};

// Many messages are written with one statement from a table of the writer's
// own temporary schema (no other connection sees it, nor its making): the
// full-text table's insert trigger then fires inside one statement, and the
// table writes the terms of all of them out as one segment, where a
// statement per message makes it write a segment per message, which it then
// merges again and again. A write of fewer than kStagedFrom messages (an
// append of a turn or two) is written one message at a time: its segments
// are few.
constexpr size_t kStagedFrom = 8;
constexpr std::string_view kCreateStagedMessages =
    "CREATE TEMP TABLE IF NOT EXISTS staged_messages (seq INTEGER PRIMARY KEY, " TW_MESSAGE_COLUMNS ")";
constexpr std::string_view kStageMessageSQL =
    "INSERT INTO temp.staged_messages (seq, " TW_MESSAGE_COLUMNS ") VALUES (?, " TW_MESSAGE_VALUES ")";
constexpr std::string_view kInsertStagedSQL = "INSERT INTO messages (" TW_MESSAGE_COLUMNS ") SELECT " TW_MESSAGE_COLUMNS
                                               " FROM temp.staged_messages ORDER BY seq";
constexpr std::string_view kClearStagedSQL = "DELETE FROM temp.staged_messages";
#undef TW_MESSAGE_VALUES
#undef TW_MESSAGE_COLUMNS

// Binds m's columns (TW_MESSAGE_COLUMNS) from parameter `first` on.
base::Status BindMessage(sql::Stmt& stmt, int first, const Message& m) {
  const sql::Value args[] = {
      m.session_id,
      m.ordinal,
      m.role,
      m.content,
      m.thinking_text,
      m.timestamp,
      m.has_thinking,
      m.has_tool_use,
      m.content_length,
      m.is_system,
      m.model,
      m.token_usage,
      m.context_tokens,
      m.output_tokens,
      m.has_context_tokens,
      m.has_output_tokens,
      m.claude_message_id,
      m.claude_request_id,
      m.source_type,
      m.source_subtype,
      m.source_uuid,
      m.source_parent_uuid,
      m.is_sidechain,
      m.is_compact_boundary,
      m.stop_reason,
  };
  for (size_t i = 0; i < std::size(args); ++i) TW_RETURN_IF_ERROR(stmt.Bind(first + static_cast<int>(i), args[i]));
  return base::Status::OK();
}

// One statement per message; the first failure names its ordinal.
base::Result<std::vector<int64_t>> InsertMessagesOneByOne(sql::Conn& conn, const std::vector<Message>& messages,
                                                          WriteStatements& stmts) {
  auto stmt = CachedStatement(conn, stmts.insert_message, kInsertMessageSQL);
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "preparing insert");
  std::vector<int64_t> ids;
  ids.reserve(messages.size());
  for (const Message& m : messages) {
    base::Status st = BindMessage(**stmt, 1, m);
    if (st.ok()) st = (*stmt)->Exec();
    if (!st.ok()) {
      (*stmt)->Reset();
      return base::Wrapf(st, "inserting message ord={}", m.ordinal);
    }
    ids.push_back(conn.LastInsertRowId());
  }
  return ids;
}

// All of them with one statement (kStagedFrom); nullopt when that statement
// failed, which then changed nothing.
base::Result<std::optional<std::vector<int64_t>>> InsertMessagesStaged(sql::Conn& conn,
                                                                       const std::vector<Message>& messages) {
  TW_RETURN_IF_ERROR(conn.Exec(kCreateStagedMessages));
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(sql::Stmt stage, conn.Prepare(kStageMessageSQL));
    for (size_t i = 0; i < messages.size(); ++i) {
      TW_RETURN_IF_ERROR(stage.Bind(1, static_cast<int64_t>(i)));
      TW_RETURN_IF_ERROR(BindMessage(stage, 2, messages[i]));
      TW_RETURN_IF_ERROR(stage.Exec());
    }
    return base::Status::OK();
  }();
  if (!st.ok()) {
    (void)conn.Exec(kClearStagedSQL);
    return st;
  }
  base::Status inserted = conn.Exec(kInsertStagedSQL);
  const int64_t last = conn.LastInsertRowId();
  TW_RETURN_IF_ERROR(conn.Exec(kClearStagedSQL));
  if (!inserted.ok()) {
    // A fault of the file leaves the transaction in doubt: it is reported as
    // it is. A refused row is found by writing them one by one.
    if (sql::IsFileFault(inserted)) return inserted;
    return std::optional<std::vector<int64_t>>();
  }
  // A row without a given id takes the one above the table's highest, so
  // the rows of one statement take consecutive ids, the last one's last.
  std::vector<int64_t> ids(messages.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = last - static_cast<int64_t>(ids.size() - 1 - i);
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

// `staged`: many messages are written while the full-text table's insert
// trigger is in place (a batch that indexes them itself has dropped it).
base::Result<std::vector<int64_t>> InsertMessagesTx(sql::Conn& conn, const std::vector<Message>& messages,
                                                    WriteStatements& stmts, bool staged) {
  if (staged && messages.size() >= kStagedFrom) {
    TW_ASSIGN_OR_RETURN(std::optional<std::vector<int64_t>> ids, InsertMessagesStaged(conn, messages));
    if (ids) return std::move(*ids);
  }
  return InsertMessagesOneByOne(conn, messages, stmts);
}

base::Status InsertToolCallsTx(sql::Conn& conn, const std::vector<Message>& messages,
                               const std::vector<int64_t>& ids, WriteStatements& stmts) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    for (const ToolCall& c : m.tool_calls) {
      auto prepared = CachedStatement(conn, stmts.insert_tool_call, kInsertToolCallSQL);
      if (!prepared.ok()) return base::Status::Wrap(prepared.status(), "preparing tool_calls insert");
      sql::Stmt* stmt = *prepared;
      // The call belongs to the message that holds it; its own session id
      // is ignored.
      const sql::Value args[] = {
          ids[i],
          m.session_id,
          c.tool_name,
          c.category,
          sql::NullIfEmpty(c.tool_use_id),
          sql::NullIfEmpty(c.input_json),
          sql::NullIfEmpty(c.file_path),
          sql::NullIfEmpty(c.skill_name),
          sql::NullIfZero(c.result_content_length),
          sql::NullIfEmpty(c.result_content),
          sql::NullIfEmpty(c.subagent_session_id),
      };
      base::Status st = stmt->BindAll(args);
      if (st.ok()) st = stmt->Exec();
      if (!st.ok()) {
        stmt->Reset();
        return base::Wrapf(st, "inserting tool_call {}", base::Quote(c.tool_name));
      }
    }
  }
  return base::Status::OK();
}

std::vector<ToolResultEventRow> BuildEventRows(const std::vector<Message>& messages) {
  std::vector<ToolResultEventRow> rows;
  for (const Message& m : messages) {
    for (size_t j = 0; j < m.tool_calls.size(); ++j) {
      const ToolCall& c = m.tool_calls[j];
      for (size_t k = 0; k < c.result_events.size(); ++k) {
        ToolResultEventRow row{m.session_id, m.ordinal, static_cast<int64_t>(j), c.result_events[k]};
        ToolResultEvent& e = row.event;
        e.event_index = static_cast<int64_t>(k);
        if (e.content_length == 0) e.content_length = static_cast<int64_t>(e.content.size());
        if (e.tool_use_id.empty()) e.tool_use_id = c.tool_use_id;
        if (e.subagent_session_id.empty()) e.subagent_session_id = c.subagent_session_id;
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

base::Status InsertToolResultEventsTx(sql::Conn& conn, const std::vector<ToolResultEventRow>& rows,
                                      WriteStatements& stmts) {
  if (rows.empty()) return base::Status::OK();
  auto prepared = CachedStatement(conn, stmts.insert_event, kInsertEventSQL);
  if (!prepared.ok()) return base::Status::Wrap(prepared.status(), "preparing tool_result_events insert");
  sql::Stmt* stmt = *prepared;
  for (const ToolResultEventRow& row : rows) {
    const ToolResultEvent& e = row.event;
    const sql::Value args[] = {
        row.session_id,
        row.message_ordinal,
        row.call_index,
        sql::NullIfEmpty(e.tool_use_id),
        sql::NullIfEmpty(e.agent_id),
        sql::NullIfEmpty(e.subagent_session_id),
        e.source,
        e.status,
        e.content,
        e.content_length,
        sql::NullIfEmpty(e.timestamp),
        e.event_index,
    };
    base::Status st = stmt->BindAll(args);
    if (st.ok()) st = stmt->Exec();
    if (!st.ok()) {
      stmt->Reset();
      return base::Wrapf(st, "inserting tool_result_event {}/{}", base::Quote(e.source),
                         base::Quote(e.status));
    }
  }
  return base::Status::OK();
}

}  // namespace

namespace {

base::Status WriteMessagesWith(sql::Conn& conn, const std::vector<Message>& messages, WriteStatements* stmts,
                               std::vector<int64_t>* ids_out, bool staged) {
  WriteStatements local;
  if (stmts == nullptr) stmts = &local;
  TW_ASSIGN_OR_RETURN(std::vector<int64_t> ids, InsertMessagesTx(conn, messages, *stmts, staged));
  TW_RETURN_IF_ERROR(InsertToolCallsTx(conn, messages, ids, *stmts));
  TW_RETURN_IF_ERROR(InsertToolResultEventsTx(conn, BuildEventRows(messages), *stmts));
  if (ids_out != nullptr) ids_out->insert(ids_out->end(), ids.begin(), ids.end());
  return base::Status::OK();
}

}  // namespace

base::Status WriteMessagesStep(sql::Conn& conn, const std::vector<Message>& messages, WriteStatements* stmts,
                               std::vector<int64_t>* ids_out) {
  return WriteMessagesWith(conn, messages, stmts, ids_out, /*staged=*/false);
}

base::Status WriteMessagesWithKeysStep(sql::Conn& conn, const std::vector<Message>& messages,
                                       WriteStatements* stmts) {
  TW_ASSIGN_OR_RETURN(int64_t before, MaxMessageIdStep(conn));
  std::vector<int64_t> ids;
  TW_RETURN_IF_ERROR(WriteMessagesWith(conn, messages, stmts, &ids, /*staged=*/true));
  NewMessageFacts facts;
  CollectNewMessageFacts(messages, ids, &facts);
  return FillSearchKeysStep(conn, before, facts);
}

base::Result<int64_t> MaxOrdinalStep(sql::Conn& conn, std::string_view session_id, WriteStatements* stmts) {
  WriteStatements local;
  if (stmts == nullptr) stmts = &local;
  TW_ASSIGN_OR_RETURN(
      sql::Stmt * stmt,
      CachedStatement(conn, stmts->max_ordinal, "SELECT MAX(ordinal) FROM messages WHERE session_id = ?"));
  TW_RETURN_IF_ERROR(stmt->BindAll({session_id}));
  base::Result<bool> row = stmt->Step();
  int64_t max = -1;
  if (row.ok() && *row && !stmt->IsNull(0)) max = stmt->Int(0);
  stmt->Reset();
  if (!row.ok()) return row.status();
  return max;
}

base::Status DB::InsertMessages(const std::vector<Message>& messages) {
  if (messages.empty()) return base::Status::OK();
  SlowWriteLog slow([&] { return fmt::format("InsertMessages ({} msgs)", messages.size()); });
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  auto tx = sql::Tx::Begin(lease.conn());
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning tx");
  TW_RETURN_IF_ERROR(WriteMessagesWithKeysStep(lease.conn(), messages, nullptr));
  return tx->Commit();
}

base::Status DB::ReplaceSessionMessages(std::string_view session_id, const std::vector<Message>& messages) {
  return ReplaceSessionMessagesFrom(session_id, std::numeric_limits<int64_t>::min(), messages);
}

namespace {

// Inside the caller's transaction: replaces the session's messages from
// `from_ordinal` on with `messages`, carrying their pins over by ordinal.
base::Status ReplaceMessagesStep(sql::Conn& conn, std::string_view session_id, int64_t from_ordinal,
                                 const std::vector<Message>& messages) {
  // Deleting the messages cascades to their pins; keep them to restore by
  // ordinal onto the new rows.
  std::vector<SavedPin> pins;
  {
    auto stmt = conn.Prepare(
        "SELECT ordinal, note, created_at FROM pinned_messages WHERE session_id = ? AND ordinal >= ?");
    base::Status st = stmt.ok() ? stmt->BindAll({session_id, from_ordinal}) : stmt.status();
    if (!st.ok()) return base::Status::Wrap(st, "saving pins");
    for (;;) {
      auto row = stmt->Step();
      if (!row.ok()) return base::Status::Wrap(row.status(), "iterating pins");
      if (!*row) break;
      SavedPin pin{stmt->Int(0), stmt->OptText(1), std::string()};
      st = stmt->RequiredText(2, &pin.created_at);
      if (!st.ok()) return base::Status::Wrap(st, "scanning pin");
      pins.push_back(std::move(pin));
    }
  }

  base::Status st = conn.Exec(
      "DELETE FROM tool_calls WHERE session_id = ? AND message_id IN (SELECT id FROM messages WHERE "
      "session_id = ? AND ordinal >= ?)",
      {session_id, session_id, from_ordinal});
  if (!st.ok()) return base::Status::Wrap(st, "deleting old tool_calls");
  st = conn.Exec("DELETE FROM tool_result_events WHERE session_id = ? AND tool_call_message_ordinal >= ?",
                 {session_id, from_ordinal});
  if (!st.ok()) return base::Status::Wrap(st, "deleting old tool_result_events");
  st = conn.Exec("DELETE FROM messages WHERE session_id = ? AND ordinal >= ?", {session_id, from_ordinal});
  if (!st.ok()) return base::Status::Wrap(st, "deleting old messages");

  if (!messages.empty()) TW_RETURN_IF_ERROR(WriteMessagesWithKeysStep(conn, messages, nullptr));
  // A whole session written: its analytics figures are those of the
  // messages just written. A partial replacement leaves them to be read
  // again (RefreshSessionFacts).
  const bool whole = from_ordinal == std::numeric_limits<int64_t>::min() &&
                     std::all_of(messages.begin(), messages.end(),
                                 [&](const Message& m) { return m.session_id == session_id; });
  if (whole) {
    auto exists = conn.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = ?", {session_id});
    if (!exists.ok()) return base::Wrapf(exists.status(), "storing analytics figures of {}", session_id);
    // The delete and insert triggers dropped the old figures; when these
    // cannot be made, the session stays without until it is read again.
    base::Result<SessionFacts> facts = SessionFactsOfMessages(messages);
    if (exists->value_or(0) > 0 && facts.ok()) {
      TW_RETURN_IF_ERROR(StoreSessionFactsStep(conn, session_id, *facts));
    }
  }

  if (!pins.empty()) {
    // A pin whose ordinal no longer exists selects no row and is gone.
    auto stmt = conn.Prepare(R"sql(
INSERT OR IGNORE INTO pinned_messages (session_id, message_id, ordinal, note, created_at)
SELECT ?, id, ordinal, ?, ? FROM messages WHERE session_id = ? AND ordinal = ?)sql");
    for (const SavedPin& pin : pins) {
      st = stmt.ok() ? stmt->BindAll({session_id, pin.note, pin.created_at, session_id, pin.ordinal})
                     : stmt.status();
      if (st.ok()) st = stmt->Exec();
      if (!st.ok()) return base::Wrapf(st, "restoring pin ord={}", pin.ordinal);
    }
  }
  return base::Status();
}

}  // namespace

base::Status DB::ReplaceSessionMessagesFrom(std::string_view session_id, int64_t from_ordinal,
                                            const std::vector<Message>& messages) {
  SlowWriteLog slow(
      [&] { return fmt::format("ReplaceSessionMessages {} ({} msgs)", session_id, messages.size()); });
  TokenGuard token(impl_->token);
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  sql::Conn& conn = lease.conn();
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning tx");
  TW_RETURN_IF_ERROR(ReplaceMessagesStep(conn, session_id, from_ordinal, messages));
  return tx->Commit();
}

namespace {
// Marks a failure of the messages of a combined session and messages write.
struct MessagesWriteFailureDetail : base::ErrorDetail {};

base::Status MessagesWriteFailure(const base::Status& st) {
  return base::Status::WrapWithText(st, "replacing messages: " + st.message(),
                                    std::make_shared<MessagesWriteFailureDetail>());
}
}  // namespace

bool IsMessagesWriteFailure(const base::Status& st) { return st.As<MessagesWriteFailureDetail>() != nullptr; }

base::Status DB::WriteSessionWithMessages(const Session& session, const std::vector<Message>& messages) {
  SlowWriteLog slow(
      [&] { return fmt::format("WriteSessionWithMessages {} ({} msgs)", session.id, messages.size()); });
  TokenGuard token(impl_->token);
  auto lease = AcquireWriter();
  if (!lease.ok()) return base::Wrapf(lease.status(), "upserting session {}", session.id);
  sql::Conn& conn = lease->conn();
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning tx");
  // The session row is part of the transaction: when the messages fail,
  // the row goes with them, and the next import writes both again.
  TW_RETURN_IF_ERROR(UpsertSessionStep(conn, session, nullptr));
  base::Status st = ReplaceMessagesStep(conn, session.id, std::numeric_limits<int64_t>::min(), messages);
  if (!st.ok()) return MessagesWriteFailure(st);
  return tx->Commit();
}

const base::Status kErrStoredStateMoved = base::NewSentinel("stored state moved");
const base::Status kErrStoredStateNewer = base::NewSentinel("stored state newer");

base::Status WriteSessionFromSource(DB& db, const Session& session, const std::vector<Message>& messages,
                                    const StoredStateCheck& still_in_file) {
  return db.Update([&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    // Read inside the write transaction: no other writer, of this process
    // or another, can store a newer state between the test and the write.
    TW_ASSIGN_OR_RETURN(std::optional<StoredFileState> stored, ReadStoredFileStateStep(conn, session.id));
    if (stored && StoredFileStateIsNewer(*stored, session, still_in_file)) return kErrStoredStateNewer;
    TW_RETURN_IF_ERROR(UpsertSessionStep(conn, session, nullptr));
    TW_RETURN_IF_ERROR(ClearTerminationStatusStep(conn, session));
    base::Status st = ReplaceMessagesStep(conn, session.id, std::numeric_limits<int64_t>::min(), messages);
    if (!st.ok()) return MessagesWriteFailure(st);
    return base::Status::OK();
  });
}

namespace {

// Inside the caller's transaction: fills the results of stored calls that
// have none yet (see BackfillToolResults).
base::Status BackfillToolResultsStep(sql::Conn& conn, std::string_view session_id,
                                     const std::vector<ToolResult>& results,
                                     const std::set<std::string, std::less<>>& skip_categories) {
  for (const ToolResult& r : results) {
    if (r.tool_use_id.empty()) continue;
    std::string category;
    {
      TW_ASSIGN_OR_RETURN(
          sql::Stmt stmt,
          conn.Prepare("SELECT category FROM tool_calls WHERE session_id = ? AND tool_use_id = ? LIMIT 1"));
      TW_RETURN_IF_ERROR(stmt.BindAll({session_id, r.tool_use_id}));
      base::Result<bool> found = stmt.Step();
      if (!found.ok()) return base::Wrapf(found.status(), "lookup category for {}", r.tool_use_id);
      if (!*found) continue;  // no such call
      category = stmt.Text(0);
    }
    std::string text;
    if (!skip_categories.contains(category)) text = parser::DecodeContent(r.content_raw);
    base::Status st = conn.Exec(
        R"sql(
UPDATE tool_calls SET result_content_length = ?, result_content = ?
WHERE session_id = ? AND tool_use_id = ? AND (result_content IS NULL OR result_content = ''))sql",
        {sql::NullIfZero(r.content_length), sql::NullIfEmpty(text), session_id, r.tool_use_id});
    if (!st.ok()) return base::Wrapf(st, "backfill tool result {}", r.tool_use_id);
  }
  return base::Status::OK();
}

}  // namespace

base::Status ApplyIncrementalAppend(DB& db, const IncrementalAppend& a) {
  const std::string& id = a.update.id;
  // Update's transaction begins IMMEDIATE: the index's write lock is held
  // from the check to the commit, so a writer of another process cannot
  // come between them.
  base::Status st = db.Update([&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    TW_ASSIGN_OR_RETURN(std::optional<StoredFileState> stored, ReadStoredFileStateStep(conn, id));
    if (!stored || stored->path != a.file_path || stored->size != a.from_size ||
        stored->hash != a.from_hash) {
      return kErrStoredStateMoved;
    }
    TW_ASSIGN_OR_RETURN(int64_t max_ordinal, MaxOrdinalStep(conn, id, nullptr));
    if (max_ordinal != a.from_max_ordinal) return kErrStoredStateMoved;
    if (a.replaces_from >= 0) {
      TW_RETURN_IF_ERROR(ReplaceMessagesStep(conn, id, a.replaces_from, a.messages));
    } else if (!a.messages.empty()) {
      base::Status st = WriteMessagesWithKeysStep(conn, a.messages, nullptr);
      if (!st.ok()) return base::Wrapf(st, "append messages for {}", id);
    }
    if (!a.late_results.empty()) {
      TW_RETURN_IF_ERROR(BackfillToolResultsStep(conn, id, a.late_results, a.skip_categories));
    }
    TW_RETURN_IF_ERROR(UpdateSessionIncrementalStep(conn, a.update));
    // The score made from the rows goes with them, so that no stop of the
    // process between the two leaves a session scored as it was before the
    // append. Its failure keeps the append (the score follows the session's
    // next write). The analytics figures of the old rows went with any row
    // the append wrote (the triggers remove them), so no stop leaves them
    // stale either; they are made again below, off the token.
    if (base::Status st = RecomputeSessionRiskOn(conn, id); !st.ok()) {
      base::Logf("recompute risk for {}: {}", id, st.message());
    }
    return base::Status::OK();
  });
  if (st.ok()) RefreshSessionFactsAfterWrite(db, id);
  return st;
}

base::Status BackfillToolResults(DB& db, std::string_view session_id, const std::vector<ToolResult>& results,
                                 const std::set<std::string, std::less<>>& skip_categories) {
  for (const ToolResult& r : results) {
    if (r.tool_use_id.empty()) continue;
    std::string category;
    {
      auto lease = db.AcquireReader(base::Context::Background());
      base::Result<bool> found = lease.ok() ? base::Result<bool>(false) : base::Result<bool>(lease.status());
      std::optional<sql::Stmt> stmt;
      if (found.ok()) {
        auto prepared = lease->conn().Prepare(
            "SELECT category FROM tool_calls WHERE session_id = ? AND tool_use_id = ? LIMIT 1");
        if (prepared.ok()) {
          stmt.emplace(std::move(prepared).value());
          base::Status st = stmt->BindAll({session_id, r.tool_use_id});
          found = st.ok() ? stmt->Step() : base::Result<bool>(st);
        } else {
          found = prepared.status();
        }
      }
      if (!found.ok()) return base::Wrapf(found.status(), "lookup category for {}", r.tool_use_id);
      if (!*found) continue;  // no such call
      category = stmt->Text(0);
    }
    std::string text;
    if (!skip_categories.contains(category)) text = parser::DecodeContent(r.content_raw);

    // One autocommit statement on the writer pool: it queues for the pool's
    // single connection instead of taking the write token. An empty result
    // is stored as a message write stores it: no length, no text.
    auto writer = db.AcquireWriter();
    base::Status st =
        writer.ok()
            ? writer->conn().Exec(
                  R"sql(
UPDATE tool_calls SET result_content_length = ?, result_content = ?
WHERE session_id = ? AND tool_use_id = ? AND (result_content IS NULL OR result_content = ''))sql",
                  {sql::NullIfZero(r.content_length), sql::NullIfEmpty(text), session_id, r.tool_use_id})
            : writer.status();
    if (!st.ok()) return base::Wrapf(st, "backfill tool result {}", r.tool_use_id);
  }
  return base::Status::OK();
}

int64_t DB::MaxOrdinal(std::string_view session_id) {
  auto lease = AcquireReader(base::Context::Background());
  if (!lease.ok()) return -1;
  auto max = lease->conn().QueryInt("SELECT MAX(ordinal) FROM messages WHERE session_id = ?", {session_id});
  if (!max.ok() || !max->has_value()) return -1;
  return **max;
}

}  // namespace tarnwick::db
