// A session's messages, tool calls and result events inside its push
// transaction: nothing when both sides' figures agree, only the new
// messages when the session merely grew, else everything rewritten.
#include <optional>

#include "internal/db/db.h"
#include "internal/postgres/sync.h"

namespace tarnwick::postgres {

namespace {

constexpr int64_t kPageSize = 1000;
constexpr size_t kMessagesPerStatement = 100;
constexpr size_t kToolCallsPerStatement = 50;
constexpr size_t kEventsPerStatement = 100;

using Figures = db::DB::PushFigures;

// The same figures as the local index computes, over the rows in
// PostgreSQL; the token fingerprint only when asked for.
base::Result<Figures> PGFigures(Tx& tx, const std::string& id, bool with_tokens) {
  const std::vector<Param> p = {Param::Text(id)};
  Figures f;
  base::Result<Rows> m = tx.Query(
      "SELECT COUNT(*), COALESCE(MAX(ordinal), -1), COALESCE(SUM(content_length), 0), "
      "COALESCE(MAX(content_length), 0), COALESCE(MIN(content_length), 0), "
      "COALESCE(string_agg(ordinal::text, ',' ORDER BY ordinal) FILTER (WHERE is_system), '') "
      "FROM messages WHERE session_id = $1",
      p);
  if (!m.ok()) return base::Status::Wrap(m.status(), "counting pg messages");
  f.message_count = m->Int(0, 0);
  f.max_ordinal = m->Int(0, 1);
  f.content = {m->Int(0, 2), m->Int(0, 3), m->Int(0, 4)};
  f.system_ordinals = m->Text(0, 5);
  base::Result<Rows> c = tx.Query(
      "SELECT COUNT(*), COALESCE(SUM(result_content_length), 0) FROM tool_calls WHERE session_id = $1", p);
  if (!c.ok()) return base::Status::Wrap(c.status(), "counting pg tool_calls");
  f.tool_call_count = c->Int(0, 0);
  f.result_length_sum = c->Int(0, 1);
  base::Result<Rows> e = tx.Query(
      "SELECT COUNT(*), COALESCE(SUM(content_length), 0) FROM tool_result_events WHERE session_id = $1", p);
  if (!e.ok()) return base::Status::Wrap(e.status(), "counting pg tool_result_events");
  f.event_count = e->Int(0, 0);
  f.event_length_sum = e->Int(0, 1);
  if (with_tokens) {
    base::Result<Rows> t = tx.Query(
        "SELECT ordinal, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
        "has_output_tokens, claude_message_id, claude_request_id "
        "FROM messages WHERE session_id = $1 ORDER BY ordinal",
        p);
    if (!t.ok()) return base::Status::Wrap(t.status(), "computing pg token fingerprint");
    for (int r = 0; r < t->size(); ++r) {
      const std::string model = t->Text(r, 1);
      const std::string usage = t->Text(r, 2);
      const std::string message_id = t->Text(r, 7);
      const std::string request_id = t->Text(r, 8);
      db::DB::AppendTokenFingerprint({.ordinal = t->Int(r, 0),
                                      .model = model,
                                      .token_usage = usage,
                                      .context_tokens = t->Int(r, 3),
                                      .output_tokens = t->Int(r, 4),
                                      .has_context_tokens = t->Bool(r, 5),
                                      .has_output_tokens = t->Bool(r, 6),
                                      .message_id = message_id,
                                      .request_id = request_id},
                                     &f.token_fingerprint);
    }
  }
  return f;
}

// The figures without the token fingerprint agree.
bool SameCounts(const Figures& a, const Figures& b) {
  Figures x = a, y = b;
  x.token_fingerprint.clear();
  y.token_fingerprint.clear();
  return x == y;
}

Param OptTextView(std::string_view s) {
  std::string clean = SanitizePG(s);
  if (clean.empty()) return Param::Null();
  return Param::Text(clean);
}

// Free text that may carry a pasted credential.
Param OptFreeTextView(std::string_view s) {
  std::string clean = SanitizeAndRedactPG(s);
  if (clean.empty()) return Param::Null();
  return Param::Text(clean);
}

Param OptTimeView(std::string_view s) {
  std::optional<timeutil::Time> t = ParseSQLiteTimestamp(s);
  return t.has_value() ? Param::Time(*t) : Param::Null();
}

// One multi-row INSERT per piece of `per` rows, placeholders numbered from
// $1 in every statement.
template <typename Row>
base::Status InsertRows(Tx& tx, std::string_view head, size_t columns, size_t per,
                        const std::vector<Row>& rows, void (*values)(const Row&, std::vector<Param>*)) {
  for (size_t start = 0; start < rows.size(); start += per) {
    const size_t n = std::min(per, rows.size() - start);
    std::string sql(head);
    sql += " VALUES ";
    std::vector<Param> params;
    params.reserve(n * columns);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(" : ", (";
      for (size_t c = 0; c < columns; ++c) {
        sql += (c == 0 ? "$" : ", $") + std::to_string(i * columns + c + 1);
      }
      sql += ")";
      values(rows[start + i], &params);
    }
    TW_RETURN_IF_ERROR(tx.Exec(sql, params));
  }
  return base::Status::OK();
}

struct MsgRow {
  const std::string* session_id;
  const db::Message* m;
};
struct CallRow {
  const std::string* session_id;
  int64_t ordinal;
  int64_t index;
  const db::ToolCall* c;
};
struct EventRow {
  const std::string* session_id;
  int64_t ordinal;
  int64_t index;
  const db::ToolResultEvent* e;
};

void MessageValues(const MsgRow& r, std::vector<Param>* p) {
  const db::Message& m = *r.m;
  p->insert(p->end(), {Param::Text(*r.session_id), Param::Int(m.ordinal), Param::Text(m.role),
                       Param::Text(SanitizeAndRedactPG(m.content)), OptTimeView(m.timestamp),
                       Param::Bool(m.has_thinking), Param::Bool(m.has_tool_use), Param::Int(m.content_length),
                       Param::Bool(m.is_system), Param::Text(m.model), Param::Text(m.token_usage),
                       Param::Int(m.context_tokens), Param::Int(m.output_tokens),
                       Param::Bool(m.has_context_tokens), Param::Bool(m.has_output_tokens),
                       Param::Text(m.claude_message_id), Param::Text(m.claude_request_id)});
}

void CallValues(const CallRow& r, std::vector<Param>* p) {
  const db::ToolCall& c = *r.c;
  p->insert(p->end(),
            {Param::Text(*r.session_id), Param::Text(SanitizePG(c.tool_name)),
             Param::Text(SanitizePG(c.category)), Param::Int(r.index), Param::Text(SanitizePG(c.tool_use_id)),
             OptFreeTextView(c.input_json), OptTextView(c.skill_name),
             c.result_content_length == 0 ? Param::Null() : Param::Int(c.result_content_length),
             OptFreeTextView(c.result_content), OptTextView(c.subagent_session_id), Param::Int(r.ordinal)});
}

void EventValues(const EventRow& r, std::vector<Param>* p) {
  const db::ToolResultEvent& e = *r.e;
  p->insert(p->end(), {Param::Text(*r.session_id), Param::Int(r.ordinal), Param::Int(r.index),
                       OptTextView(e.tool_use_id), OptTextView(e.agent_id),
                       OptTextView(e.subagent_session_id), Param::Text(SanitizePG(e.source)),
                       Param::Text(SanitizePG(e.status)), Param::Text(SanitizeAndRedactPG(e.content)),
                       Param::Int(e.content_length), OptTimeView(e.timestamp), Param::Int(e.event_index)});
}

base::Status InsertPage(Tx& tx, const std::string& session_id, const std::vector<db::Message>& page) {
  std::vector<MsgRow> msgs;
  std::vector<CallRow> calls;
  std::vector<EventRow> events;
  for (const db::Message& m : page) {
    msgs.push_back({&session_id, &m});
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      const db::ToolCall& c = m.tool_calls[i];
      calls.push_back({&session_id, m.ordinal, static_cast<int64_t>(i), &c});
      for (const db::ToolResultEvent& e : c.result_events) {
        events.push_back({&session_id, m.ordinal, static_cast<int64_t>(i), &e});
      }
    }
  }
  if (base::Status st = InsertRows<MsgRow>(
          tx,
          "INSERT INTO messages (session_id, ordinal, role, content, timestamp, has_thinking, has_tool_use, "
          "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
          "has_output_tokens, claude_message_id, claude_request_id)",
          17, kMessagesPerStatement, msgs, MessageValues);
      !st.ok()) {
    return base::Status::Wrap(st, "bulk inserting messages");
  }
  if (base::Status st = InsertRows<CallRow>(
          tx,
          "INSERT INTO tool_calls (session_id, tool_name, category, call_index, tool_use_id, input_json, "
          "skill_name, result_content_length, result_content, subagent_session_id, message_ordinal)",
          11, kToolCallsPerStatement, calls, CallValues);
      !st.ok()) {
    return base::Status::Wrap(st, "bulk inserting tool_calls");
  }
  if (base::Status st = InsertRows<EventRow>(
          tx,
          "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, tool_use_id, "
          "agent_id, subagent_session_id, source, status, content, content_length, timestamp, event_index)",
          12, kEventsPerStatement, events, EventValues);
      !st.ok()) {
    return base::Status::Wrap(st, "bulk inserting tool_result_events");
  }
  return base::Status::OK();
}

base::Status DeleteRemote(Tx& tx, const std::string& id, std::string_view prefix) {
  const std::vector<Param> p = {Param::Text(id)};
  for (std::string_view table : {"tool_result_events", "tool_calls", "messages"}) {
    if (base::Status st = tx.Exec(fmt::format("DELETE FROM {} WHERE session_id = $1", table), p); !st.ok()) {
      return base::Wrapf(st, "{} {}", prefix, table);
    }
  }
  return base::Status::OK();
}

}  // namespace

base::Status Sync::CopyMessages(const base::Context& ctx, Tx& tx, const std::string& session_id,
                                int64_t start, int64_t* written) {
  for (;;) {
    base::Result<std::vector<db::Message>> page =
        local_->GetMessages(ctx, session_id, start, kPageSize, true);
    if (!page.ok()) return base::Status::Wrap(page.status(), "reading local messages");
    if (page->empty()) return base::Status::OK();
    const int64_t last = page->back().ordinal;
    if (start >= last + 1) {
      return base::Errorf("pushMessages {}: ordinal did not advance (start={}, last={})", session_id, start,
                          last);
    }
    TW_RETURN_IF_ERROR(InsertPage(tx, session_id, *page));
    start = last + 1;
    *written += static_cast<int64_t>(page->size());
  }
}

base::Result<int64_t> Sync::PushMessages(const base::Context& ctx, Tx& tx, const std::string& session_id,
                                         bool full) {
  base::Result<Figures> local = local_->SessionPushFigures(session_id, std::nullopt);
  if (!local.ok()) return base::Status::Wrap(local.status(), "counting local messages");
  if (local->message_count == 0) {
    TW_RETURN_IF_ERROR(DeleteRemote(tx, session_id, "deleting stale pg"));
    return int64_t{0};
  }
  TW_ASSIGN_OR_RETURN(Figures remote, PGFigures(tx, session_id, false));

  if (!full && remote.message_count == local->message_count && SameCounts(*local, remote)) {
    base::Result<Figures> with_tokens = PGFigures(tx, session_id, true);
    if (!with_tokens.ok()) return with_tokens.status();
    if (with_tokens->token_fingerprint == local->token_fingerprint) return int64_t{0};
  }

  // A session that only grew: the messages PostgreSQL has agree with the
  // local ones up to its highest ordinal, so only the later ones are sent.
  if (!full && remote.message_count > 0 && remote.message_count < local->message_count) {
    base::Result<Figures> bounded = local_->SessionPushFigures(session_id, remote.max_ordinal);
    if (!bounded.ok()) return base::Status::Wrap(bounded.status(), "computing local push figures");
    if (SameCounts(*bounded, remote)) {
      base::Result<Figures> with_tokens = PGFigures(tx, session_id, true);
      if (!with_tokens.ok()) return with_tokens.status();
      if (with_tokens->token_fingerprint == bounded->token_fingerprint) {
        int64_t written = 0;
        TW_RETURN_IF_ERROR(CopyMessages(ctx, tx, session_id, remote.max_ordinal + 1, &written));
        return written;
      }
    }
  }

  TW_RETURN_IF_ERROR(DeleteRemote(tx, session_id, "deleting pg"));
  int64_t written = 0;
  TW_RETURN_IF_ERROR(CopyMessages(ctx, tx, session_id, 0, &written));
  return written;
}

}  // namespace tarnwick::postgres
