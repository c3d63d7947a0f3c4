// Writes of what a full parse changed of a session's stored rows (see
// source_writes.h): the digests of stored and parsed rows, their comparison,
// and the write of the difference.
//
// The digests cover every column the message writes store, in the form they
// are stored: a text written as NULL when empty reads back as "", a length
// written as NULL when zero as 0, and a result event's defaults (its length,
// its call's tool_use_id and sub-agent session) are applied to the parsed
// side as the write applies them. A field the digests missed would let a
// changed row pass for unchanged, so they take every column the writes
// bind; a row that reads back differently from how it was written only costs
// a rewrite of that row.
#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "internal/base/crypto.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/db/sessions/write_steps.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// A write of changes that takes longer than 100 ms is logged. The clock starts before db.Update is
// called, so time spent waiting for the write to begin counts too.
constexpr int64_t kSlowChangesWriteNanos = 100'000'000;

// Feeds fields to a SHA-256 hasher, each behind its length, so that no two
// different lists of fields hash alike by running into each other.
// Small fields are gathered and hashed together (a hasher call per field
// cost more than the hashing of most of them).
class Digester {
 public:
  // The length goes in first: "ab", "c" is fed as 2 ab 1 c, and "a", "bc" as 1 a 2 bc, so the two
  // differ.
  Digester& Text(std::string_view s) {
    Int(static_cast<int64_t>(s.size()));
    // A large text goes straight to the hasher without being copied. What was gathered before it
    // must be flushed first, or the bytes would be hashed out of order.
    if (s.size() >= kGather) {
      Flush();
      hasher_.Update(s);
    } else {
      pending_.append(s);
    }
    return *this;
  }
  // Writes the value as eight bytes, lowest first, whatever the machine's byte order; 258 becomes
  // 02 01 and six zero bytes. The fixed width means integers need no length in front.
  Digester& Int(int64_t v) {
    for (int i = 0; i < 8; ++i)
      pending_.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
    if (pending_.size() >= kGather) Flush();
    return *this;
  }
  // The flush brings in the fields still gathered; without it a short row, which never reaches
  // kGather, would hash as if it had no fields.
  std::string Finish() {
    Flush();
    return hasher_.FinishHex();
  }

 private:
  // Since Text calls Int first, the buffer holds under 4096 bytes before a small text is added, so
  // it stays around 8 KB at most.
  static constexpr size_t kGather = 4096;
  void Flush() {
    if (pending_.empty()) return;
    hasher_.Update(pending_);
    pending_.clear();
  }
  base::Sha256Hasher hasher_;
  std::string pending_;
};

// The digest of no fields, computed once. A parsed message without calls or events gets the same
// value from an untouched Digester, so the stored side must use it too and not an empty string.
const std::string& EmptyDigest() {
  static const std::string* empty = new std::string(Digester().Finish());
  return *empty;
}

// The call's fields in the order of the stored-calls query below.
void DigestCall(Digester& d, int64_t index, std::string_view tool_name, std::string_view category,
                std::string_view tool_use_id, std::string_view input_json, std::string_view file_path,
                std::string_view skill_name, int64_t result_content_length, std::string_view result_content,
                std::string_view subagent_session_id) {
  // The index is part of the digest, so calls that merely change places make the message count as
  // changed.
  d.Int(index).Text(tool_name).Text(category).Text(tool_use_id).Text(input_json).Text(file_path);
  d.Text(skill_name).Int(result_content_length).Text(result_content).Text(subagent_session_id);
}

// Both sides go through this one function, which keeps their field order the same. The call index
// ties an event to its call: moving it from call 0 to call 1 changes the digest.
void DigestEvent(Digester& d, int64_t call_index, int64_t event_index, std::string_view tool_use_id,
                 std::string_view agent_id, std::string_view subagent_session_id, std::string_view source,
                 std::string_view status, std::string_view content, int64_t content_length,
                 std::string_view timestamp) {
  d.Int(call_index).Int(event_index).Text(tool_use_id).Text(agent_id).Text(subagent_session_id);
  d.Text(source).Text(status).Text(content).Int(content_length).Text(timestamp);
}

// The column positions are a contract: 0 and 1 are read by ReadStoredRowsOn, 2 to 24 by
// DigestRowColumns and by the switches in DigestMessages. A new column belongs at the end, and in
// all of these places.
constexpr std::string_view kStoredMessagesSQL = R"sql(
SELECT id, ordinal, role, content, thinking_text, COALESCE(timestamp, ''), has_thinking, has_tool_use,
  content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens,
  has_output_tokens, claude_message_id, claude_request_id, source_type, source_subtype, source_uuid,
  source_parent_uuid, is_sidechain, is_compact_boundary, stop_reason
FROM messages WHERE session_id = ? ORDER BY ordinal)sql";

// COALESCE turns NULL into the "" or 0 that a parsed call holds for a missing value. The order by
// id matters, because a call's index is counted from the order of the rows.
constexpr std::string_view kStoredCallsSQL = R"sql(
SELECT message_id, tool_name, category, COALESCE(tool_use_id, ''), COALESCE(input_json, ''),
  COALESCE(file_path, ''), COALESCE(skill_name, ''), COALESCE(result_content_length, 0),
  COALESCE(result_content, ''), COALESCE(subagent_session_id, '')
FROM tool_calls WHERE session_id = ? ORDER BY id)sql";

constexpr std::string_view kStoredEventsSQL = R"sql(
SELECT tool_call_message_ordinal, call_index, event_index, COALESCE(tool_use_id, ''), COALESCE(agent_id, ''),
  COALESCE(subagent_session_id, ''), source, status, content, content_length, COALESCE(timestamp, '')
FROM tool_result_events WHERE session_id = ? ORDER BY id)sql";

// The message's own columns, in the order of kStoredMessagesSQL from its
// third column on; `col` reads column i of that list.
template <typename Text, typename Int>
std::string DigestRowColumns(Text text, Int num) {
  // Row id and ordinal are left out of the hash: a rewrite gives the row a new id, and
  // DiffSessionRows pairs rows by ordinal before it compares digests.
  Digester d;
  d.Text(text(2)).Text(text(3)).Text(text(4)).Text(text(5)).Int(num(6)).Int(num(7)).Int(num(8)).Int(num(9));
  d.Text(text(10)).Text(text(11)).Int(num(12)).Int(num(13)).Int(num(14)).Int(num(15)).Text(text(16));
  d.Text(text(17)).Text(text(18)).Text(text(19)).Text(text(20)).Text(text(21)).Int(num(22)).Int(num(23));
  d.Text(text(24));
  return d.Finish();
}

// Runs `sql` with the session id, handing each row to `fn`.
base::Status EachRow(sql::Conn& conn, std::string_view sql, std::string_view id,
                     const std::function<void(sql::Stmt&)>& fn) {
  // `fn` returns nothing and so cannot stop the walk; it ends at the last row or at the first
  // failing step.
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(sql));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return base::Status::OK();
    fn(stmt);
  }
}

// Gives an empty optional when the session has no stored file state. The caller must hold a
// transaction, since four separate queries have to see the same rows. Messages are read first
// because calls name their message by row id, and `ordinal_of` is needed to place them.
base::Result<std::optional<StoredRows>> ReadStoredRowsOn(sql::Conn& conn, std::string_view id) {
  TW_ASSIGN_OR_RETURN(std::optional<StoredFileState> file, ReadStoredFileStateStep(conn, id));
  if (!file) return std::optional<StoredRows>();
  StoredRows out;
  out.file_path = file->path;
  out.file_size = file->size;
  out.file_hash = file->hash;
  std::unordered_map<int64_t, int64_t> ordinal_of;  // message id -> ordinal
  // An ordered map, so that the rows come out ascending by ordinal; the merge in DiffSessionRows
  // depends on it.
  std::map<int64_t, MessageRowDigest> rows;
  TW_RETURN_IF_ERROR(EachRow(conn, kStoredMessagesSQL, id, [&](sql::Stmt& stmt) {
    const int64_t ordinal = stmt.Int(1);
    ordinal_of.emplace(stmt.Int(0), ordinal);
    // The highest id and ordinal and the count are later compared with the index by
    // WriteSessionChangesFromSource, to notice a write that came in between.
    out.max_id = std::max(out.max_id, stmt.Int(0));
    out.max_ordinal = std::max(out.max_ordinal, ordinal);
    ++out.count;
    MessageRowDigest& r = rows[ordinal];
    r.ordinal = ordinal;
    r.row = DigestRowColumns([&](int i) { return stmt.TextView(i); }, [&](int i) { return stmt.Int(i); });
  }));
  // Calls and events are hashed per message as they come, in row id order
  // (the order the writes insert them in).
  struct Open {
    // `calls` numbers the calls of one message from 0 as they arrive, matching the position `j`
    // that DigestMessages uses for the parsed ones.
    Digester d;
    int64_t calls = 0;
  };
  std::unordered_map<int64_t, Open> calls;  // by ordinal
  TW_RETURN_IF_ERROR(EachRow(conn, kStoredCallsSQL, id, [&](sql::Stmt& stmt) {
    auto ordinal = ordinal_of.find(stmt.Int(0));
    if (ordinal == ordinal_of.end()) return;  // no message of this session: not read by anything
    Open& open = calls[ordinal->second];
    DigestCall(open.d, open.calls++, stmt.TextView(1), stmt.TextView(2), stmt.TextView(3), stmt.TextView(4),
               stmt.TextView(5), stmt.TextView(6), stmt.Int(7), stmt.TextView(8), stmt.TextView(9));
  }));
  std::unordered_map<int64_t, Digester> events;  // by ordinal
  TW_RETURN_IF_ERROR(EachRow(conn, kStoredEventsSQL, id, [&](sql::Stmt& stmt) {
    const int64_t ordinal = stmt.Int(0);
    DigestEvent(events[ordinal], stmt.Int(1), stmt.Int(2), stmt.TextView(3), stmt.TextView(4),
                stmt.TextView(5), stmt.TextView(6), stmt.TextView(7), stmt.TextView(8), stmt.Int(9),
                stmt.TextView(10));
    // The entry made here keeps an empty `row`, which no parsed digest equals. DiffSessionRows
    // therefore puts its ordinal among the removed, and the write deletes the leftover events.
    if (!rows.contains(ordinal)) rows[ordinal].ordinal = ordinal;  // events without their message
  }));
  out.rows.reserve(rows.size());
  for (auto& [ordinal, r] : rows) {
    // An entry made for events alone has no row digest and needs no others, as it can't match
    // anyway.
    if (!r.row.empty()) {
      auto c = calls.find(ordinal);
      r.calls = c == calls.end() ? EmptyDigest() : c->second.d.Finish();
      auto e = events.find(ordinal);
      r.events = e == events.end() ? EmptyDigest() : e->second.Finish();
    }
    out.rows.push_back(std::move(r));
  }
  return std::optional<StoredRows>(std::move(out));
}

// The messages' count, highest ordinal and highest row id, as StoredRows
// holds them.
base::Status ReadMessageShapeStep(sql::Conn& conn, std::string_view id, int64_t* count, int64_t* max_ordinal,
                                  int64_t* max_id) {
  // An aggregate without GROUP BY gives one row even when the session has no messages. The
  // fallbacks of -1 and 0 are the values callers start their own variables with.
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      conn.Prepare("SELECT COUNT(*), COALESCE(MAX(ordinal), -1), COALESCE(MAX(id), 0) FROM messages WHERE "
                   "session_id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return base::Status::Error("no message count");
  *count = stmt.Int(0);
  *max_ordinal = stmt.Int(1);
  *max_id = stmt.Int(2);
  return base::Status::OK();
}

// A pin held in memory while its message is rewritten. It is keyed by ordinal because the new row
// has another id; `note` is optional so that NULL stays distinct from an empty note.
struct CarriedPin {
  int64_t ordinal = 0;
  std::optional<std::string> note;
  std::string created_at;
};

}  // namespace

// Results stand in the order of the input, not sorted: out[i] belongs to messages[i], which
// DiffSessionRows relies on.
std::vector<MessageRowDigest> DigestMessages(const std::vector<Message>& messages) {
  std::vector<MessageRowDigest> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    MessageRowDigest r;
    r.ordinal = m.ordinal;
    // Answers for the column numbers of kStoredMessagesSQL. A text column missing from this switch
    // would read as "" here, so a stored row with a value there would differ on each parse and be
    // rewritten every time.
    auto text = [&](int i) -> std::string_view {
      switch (i) {
        case 2:
          return m.role;
        case 3:
          return m.content;
        case 4:
          return m.thinking_text;
        case 5:
          return m.timestamp;
        case 10:
          return m.model;
        case 11:
          return m.token_usage;
        case 16:
          return m.claude_message_id;
        case 17:
          return m.claude_request_id;
        case 18:
          return m.source_type;
        case 19:
          return m.source_subtype;
        case 20:
          return m.source_uuid;
        case 21:
          return m.source_parent_uuid;
        case 24:
          return m.stop_reason;
      }
      return {};
    };
    // Flags become 1 or 0, the integers the stored side reads back.
    auto num = [&](int i) -> int64_t {
      switch (i) {
        case 6:
          return m.has_thinking ? 1 : 0;
        case 7:
          return m.has_tool_use ? 1 : 0;
        case 8:
          return m.content_length;
        case 9:
          return m.is_system ? 1 : 0;
        case 12:
          return m.context_tokens;
        case 13:
          return m.output_tokens;
        case 14:
          return m.has_context_tokens ? 1 : 0;
        case 15:
          return m.has_output_tokens ? 1 : 0;
        case 22:
          return m.is_sidechain ? 1 : 0;
        case 23:
          return m.is_compact_boundary ? 1 : 0;
      }
      return 0;
    };
    r.row = DigestRowColumns(text, num);
    Digester calls;
    Digester events;
    for (size_t j = 0; j < m.tool_calls.size(); ++j) {
      const ToolCall& c = m.tool_calls[j];
      const auto index = static_cast<int64_t>(j);
      DigestCall(calls, index, c.tool_name, c.category, c.tool_use_id, c.input_json, c.file_path,
                 c.skill_name, c.result_content_length, c.result_content, c.subagent_session_id);
      for (size_t k = 0; k < c.result_events.size(); ++k) {
        const ToolResultEvent& e = c.result_events[k];
        // The defaults the event write fills in.
        const int64_t length =
            e.content_length == 0 ? static_cast<int64_t>(e.content.size()) : e.content_length;
        // For example, an event with content "hello" and length 0 is digested with length 5, and
        // one without a tool_use_id takes its call's. Without this the stored row, which has the
        // filled-in values, would differ from an unchanged event.
        DigestEvent(events, index, static_cast<int64_t>(k),
                    e.tool_use_id.empty() ? c.tool_use_id : e.tool_use_id, e.agent_id,
                    e.subagent_session_id.empty() ? c.subagent_session_id : e.subagent_session_id, e.source,
                    e.status, e.content, length, e.timestamp);
      }
    }
    r.calls = calls.Finish();
    r.events = events.Finish();
    out.push_back(std::move(r));
  }
  return out;
}

// The result may be out of date as soon as the transaction ends. That is allowed for: the write
// checks the file facts and the message shape again before it changes anything.
base::Result<std::optional<StoredRows>> ReadStoredRows(DB& db, std::string_view id) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return sql::kErrDatabaseClosed;
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  sql::Conn& conn = lease.conn();
  // One read transaction: the file facts, the messages, their calls and
  // events are one state of the index.
  TW_RETURN_IF_ERROR(conn.Exec("BEGIN"));
  // The result is kept and not returned at once on error, so that the transaction is ended before
  // the lease gives the connection back to the pool.
  base::Result<std::optional<StoredRows>> out = ReadStoredRowsOn(conn, id);
  base::Status ended = conn.Exec(out.ok() ? "COMMIT" : "ROLLBACK");
  if (!out.ok()) return base::Wrapf(out.status(), "reading stored rows of {}", id);
  if (!ended.ok()) return base::Wrapf(ended, "reading stored rows of {}", id);
  return out;
}

// Walks both lists once, in ordinal order. With stored 0, 1, 2, 4 and parsed 0, 1 (changed), 3, 4,
// it keeps 0 and 4, removes 1 and 2, and inserts 1 and 3. An empty optional means the messages
// can't be paired with rows, because sessions are mixed or an ordinal occurs twice. With no
// messages, every stored row is removed.
std::optional<SessionRowChanges> DiffSessionRows(const std::vector<Message>& messages, StoredRows stored) {
  std::vector<MessageRowDigest> parsed = DigestMessages(messages);
  std::vector<size_t> order(messages.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (messages[i].session_id != messages.front().session_id) return std::nullopt;
    order[i] = i;
  }
  // Sorts indexes and leaves the messages in place, so parsed[i] still belongs to messages[i].
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return messages[a].ordinal < messages[b].ordinal; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (messages[order[i]].ordinal == messages[order[i - 1]].ordinal) return std::nullopt;
  }
  SessionRowChanges out;
  size_t s = 0;
  for (size_t i : order) {
    const int64_t ordinal = messages[i].ordinal;
    // Stored rows below the next parsed ordinal have no counterpart in the parse.
    for (; s < stored.rows.size() && stored.rows[s].ordinal < ordinal; ++s)
      out.removed.push_back(stored.rows[s].ordinal);
    if (s < stored.rows.size() && stored.rows[s].ordinal == ordinal) {
      if (stored.rows[s] == parsed[i]) {
        ++out.kept;
        ++s;
        continue;
      }
      // A changed row is deleted and written anew, so its ordinal goes into both lists. `removed`
      // grows in ascending order throughout, which the write's binary search needs.
      out.removed.push_back(ordinal);
      ++s;
    }
    out.inserted.push_back(messages[i]);
  }
  for (; s < stored.rows.size(); ++s) out.removed.push_back(stored.rows[s].ordinal);
  // The write needs just the file facts and the message shape; clear() alone would keep the
  // digests' memory allocated.
  stored.rows.clear();
  stored.rows.shrink_to_fit();
  out.from = std::move(stored);
  return out;
}

// Runs in one update: first the checks that the index is still as the difference was made from,
// then the deletes, the inserts, the pins and the figures. A refused call returns before its first
// write.
base::Status WriteSessionChangesFromSource(DB& db, const Session& session, const SessionRowChanges& changes,
                                           const SessionFacts* facts, const StoredStateCheck& still_in_file) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& id = session.id;
  base::Status result = db.Update([&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    TW_ASSIGN_OR_RETURN(std::optional<StoredFileState> stored, ReadStoredFileStateStep(conn, id));
    if (stored && StoredFileStateIsNewer(*stored, session, still_in_file)) return kErrStoredStateNewer;
    const StoredRows& from = changes.from;
    // Path, size and hash must match what the difference was built on. The modification time is
    // not compared, so a change of that alone doesn't refuse the write.
    if (!stored || stored->path != from.file_path || stored->size != from.file_size ||
        stored->hash != from.file_hash) {
      return kErrStoredStateMoved;
    }
    int64_t count = 0, max_ordinal = -1, max_id = 0;
    TW_RETURN_IF_ERROR(ReadMessageShapeStep(conn, id, &count, &max_ordinal, &max_id));
    // The highest id can move where the other two stand still, as when a session's rows were
    // deleted and written again under new ids.
    if (count != from.count || max_ordinal != from.max_ordinal || max_id != from.max_id) {
      return kErrStoredStateMoved;
    }
    TW_RETURN_IF_ERROR(UpsertSessionStep(conn, session, nullptr));
    TW_RETURN_IF_ERROR(ClearTerminationStatusStep(conn, session));

    // Deleting a message cascades to its pin: a pin on a rewritten row is
    // put back on the row that takes its ordinal.
    std::vector<CarriedPin> pins;
    // Pins must be read before the deletes. An update that only appends messages skips this whole
    // block.
    if (!changes.removed.empty()) {
      TW_ASSIGN_OR_RETURN(
          sql::Stmt stmt,
          conn.Prepare("SELECT ordinal, note, created_at FROM pinned_messages WHERE session_id = ?"));
      TW_RETURN_IF_ERROR(stmt.BindAll({id}));
      for (;;) {
        TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) break;
        const int64_t ordinal = stmt.Int(0);
        // Pins on kept rows are left alone. The search needs `removed` sorted ascending, as
        // DiffSessionRows builds it.
        if (!std::binary_search(changes.removed.begin(), changes.removed.end(), ordinal)) continue;
        CarriedPin pin{ordinal, stmt.OptText(1), std::string()};
        TW_RETURN_IF_ERROR(stmt.RequiredText(2, &pin.created_at));
        pins.push_back(std::move(pin));
      }
      // This finds the calls through the message's row, so it has to run before that row is
      // deleted; afterwards the subquery would match nothing.
      TW_ASSIGN_OR_RETURN(
          sql::Stmt calls,
          conn.Prepare(
              "DELETE FROM tool_calls WHERE message_id IN (SELECT id FROM messages WHERE session_id = ? "
              "AND ordinal = ?)"));
      // Events are matched by ordinal and not through the message, so this also clears events
      // whose message no longer exists.
      TW_ASSIGN_OR_RETURN(
          sql::Stmt events,
          conn.Prepare(
              "DELETE FROM tool_result_events WHERE session_id = ? AND tool_call_message_ordinal = ?"));
      TW_ASSIGN_OR_RETURN(sql::Stmt message,
                          conn.Prepare("DELETE FROM messages WHERE session_id = ? AND ordinal = ?"));
      for (int64_t ordinal : changes.removed) {
        for (sql::Stmt* stmt : {&calls, &events, &message}) {
          base::Status st = stmt->BindAll({id, ordinal});
          if (st.ok()) st = stmt->Exec();
          if (!st.ok()) return base::Wrapf(st, "removing changed message ord={}", ordinal);
        }
      }
    }
    // Has to follow the deletes: a changed message has the same ordinal in both lists, and
    // deleting second would take the new row as well.
    if (!changes.inserted.empty()) {
      base::Status st = WriteMessagesWithKeysStep(conn, changes.inserted, nullptr);
      if (!st.ok()) return base::Wrapf(st, "writing changed messages for {}", id);
    }
    if (!pins.empty()) {
      // Selecting from messages looks up the new row's id. If the parse no longer has that
      // ordinal, nothing is selected and the pin is gone with its message.
      TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(R"sql(
INSERT OR IGNORE INTO pinned_messages (session_id, message_id, ordinal, note, created_at)
SELECT ?, id, ordinal, ?, ? FROM messages WHERE session_id = ? AND ordinal = ?)sql"));
      for (const CarriedPin& pin : pins) {
        base::Status st = stmt.BindAll({id, pin.note, pin.created_at, id, pin.ordinal});
        if (st.ok()) st = stmt.Exec();
        if (!st.ok()) return base::Wrapf(st, "restoring pin ord={}", pin.ordinal);
      }
    }
    // Any removed or inserted row dropped the session's figures (their
    // triggers); they are stored again as a whole write stores them.
    if (facts != nullptr) {
      // Figures handed in are part of the write, and failing to store them fails it. When they are
      // computed here, a failure is logged and the messages are still written.
      TW_RETURN_IF_ERROR(StoreSessionFactsStep(conn, id, *facts));
    } else if (base::Status st = RefreshSessionFactsStep(conn, id); !st.ok()) {
      base::Logf("refresh analytics figures for {}: {}", id, st.message());
    }
    return base::Status::OK();
  });
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  if (elapsed > kSlowChangesWriteNanos) {
    // Logged for failed writes too. The time is rounded to the nearest millisecond: 123.6 ms
    // prints as 124 ms.
    base::Logf("db: WriteSessionChangesFromSource {} ({} written, {} removed, {} kept): {}", id,
               changes.inserted.size(), changes.removed.size(), changes.kept,
               base::FormatDuration((elapsed + 500'000) / 1'000'000 * 1'000'000));
  }
  return result;
}

// Reads the rows and computes the figures on a reader, then stores them in a short update if the
// session hasn't changed meanwhile. Writers are thus not held up by the computation. Nothing is
// returned: failures are logged.
void RefreshSessionFactsAfterWrite(DB& db, std::string_view id) {
  // What identifies the state the figures were made from. Unlike the check in
  // WriteSessionChangesFromSource, it includes the file's modification time.
  struct Shape {
    std::optional<StoredFileState> file;
    int64_t count = 0, max_ordinal = -1, max_id = 0;
    bool operator==(const Shape& o) const {
      // Two missing files count as equal; testing `file` first keeps the comparison from reading
      // an empty optional.
      const bool same_file = file.has_value() == o.file.has_value() &&
                             (!file || (file->path == o.file->path && file->size == o.file->size &&
                                        file->mtime == o.file->mtime && file->hash == o.file->hash));
      return same_file && count == o.count && max_ordinal == o.max_ordinal && max_id == o.max_id;
    }
  };
  auto read_shape = [&](sql::Conn& conn) -> base::Result<Shape> {
    Shape out;
    TW_ASSIGN_OR_RETURN(out.file, ReadStoredFileStateStep(conn, id));
    if (out.file)
      TW_RETURN_IF_ERROR(ReadMessageShapeStep(conn, id, &out.count, &out.max_ordinal, &out.max_id));
    return out;
  };
  // The placeholder is replaced on each path that goes on past the block below, so its message is
  // not what gets logged.
  base::Result<SessionFacts> facts = base::Status::Error("not read");
  Shape made_from;
  {
    // The block's end returns the lease, so no reader connection is held while the update below
    // waits its turn.
    std::shared_ptr<Pool> pool = db.Reader();
    if (pool == nullptr) return;
    base::Result<Lease> lease = pool->Acquire();
    if (!lease.ok()) {
      base::Logf("refresh analytics figures for {}: {}", id, lease.status().message());
      return;
    }
    sql::Conn& conn = lease->conn();
    if (base::Status st = conn.Exec("BEGIN"); !st.ok()) {
      base::Logf("refresh analytics figures for {}: {}", id, st.message());
      return;
    }
    // Shape and figures are read in the same transaction, so `made_from` describes exactly the
    // rows the figures were computed from.
    base::Result<Shape> shape = read_shape(conn);
    if (shape.ok() && shape->file) facts = ReadSessionFacts(conn, id);
    (void)conn.Exec("COMMIT");
    // The results are looked at after the transaction has ended, so the early return for a missing
    // session leaves none open on the pooled connection.
    if (!shape.ok()) facts = shape.status();
    if (shape.ok() && !shape->file) return;  // the session is gone
    if (shape.ok()) made_from = std::move(shape).value();
  }
  if (!facts.ok()) {
    base::Logf("refresh analytics figures for {}: {}", id, facts.status().message());
    return;
  }
  // The shape is read again inside the update, where it is compared with `made_from`. A session
  // deleted in between has no file state, so it compares unequal and no figures are stored for it.
  base::Status st = db.Update([&](sql::Tx& tx) -> base::Status {
    TW_ASSIGN_OR_RETURN(Shape now, read_shape(tx.conn()));
    if (!(now == made_from)) return base::Status::OK();  // another write came first; it refreshes them
    return StoreSessionFactsStep(tx.conn(), id, *facts);
  });
  if (!st.ok()) base::Logf("refresh analytics figures for {}: {}", id, st.message());
}

}  // namespace tarnwick::db
