// A run's messages, tool calls and result events inside its push
// transaction: for each session nothing when both sides' figures agree,
// only the new messages when the session merely grew, else everything
// rewritten.
//
// The run travels in a handful of statements whatever its size: the
// PostgreSQL figures of all its sessions in one query per table (and one
// for the token fingerprints of those whose counts agree), one deletion per
// table, and the rows in COPY statements of a few megabytes, each table's
// rows in the order the local index holds them.
#include <map>
#include <optional>

#include "internal/db/db.h"
#include "internal/db/sessions/pushfeed.h"
#include "internal/postgres/sync.h"

namespace tarnwick::postgres {

namespace {

constexpr int64_t kPageSize = 1000;
// The rows of the three tables gathered before they are sent, so that a
// run's memory stays bounded by this and one page of messages.
constexpr size_t kCopyBytes = 4 << 20;

using Figures = db::PushFigures;

// A session id as PostgreSQL received it: a parameter's text ends at its
// first NUL.
std::string AsSent(std::string_view id) { return std::string(id.substr(0, id.find('\0'))); }

// The figures PostgreSQL holds for each of `ids`, as this transaction sees
// them; an id without rows has the empty figures. The token fingerprints
// are left out (PGTokenFingerprints).
base::Result<std::map<std::string, Figures>> PGFigures(Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, Figures> out;
  for (const std::string& id : ids) out.emplace(AsSent(id), Figures{});
  std::vector<Param> p;
  const std::string in = TextPlaceholders(ids, &p);
  base::Result<Rows> m = tx.Query(
      "SELECT session_id, COUNT(*), COALESCE(MAX(ordinal), -1), COALESCE(SUM(content_length), 0), "
      "COALESCE(MAX(content_length), 0), COALESCE(MIN(content_length), 0), "
      "COALESCE(string_agg(ordinal::text, ',' ORDER BY ordinal) FILTER (WHERE is_system), '') "
      "FROM messages WHERE session_id IN (" +
          in + ") GROUP BY session_id",
      p);
  if (!m.ok()) return base::Status::Wrap(m.status(), "counting pg messages");
  for (int r = 0; r < m->size(); ++r) {
    Figures& f = out[m->Text(r, 0)];
    f.message_count = m->Int(r, 1);
    f.max_ordinal = m->Int(r, 2);
    f.content = {m->Int(r, 3), m->Int(r, 4), m->Int(r, 5)};
    f.system_ordinals = m->Text(r, 6);
  }
  base::Result<Rows> c = tx.Query(
      "SELECT session_id, COUNT(*), COALESCE(SUM(result_content_length), 0) FROM tool_calls "
      "WHERE session_id IN (" +
          in + ") GROUP BY session_id",
      p);
  if (!c.ok()) return base::Status::Wrap(c.status(), "counting pg tool_calls");
  for (int r = 0; r < c->size(); ++r) {
    Figures& f = out[c->Text(r, 0)];
    f.tool_call_count = c->Int(r, 1);
    f.result_length_sum = c->Int(r, 2);
  }
  base::Result<Rows> e = tx.Query(
      "SELECT session_id, COUNT(*), COALESCE(SUM(content_length), 0) FROM tool_result_events "
      "WHERE session_id IN (" +
          in + ") GROUP BY session_id",
      p);
  if (!e.ok()) return base::Status::Wrap(e.status(), "counting pg tool_result_events");
  for (int r = 0; r < e->size(); ++r) {
    Figures& f = out[e->Text(r, 0)];
    f.event_count = e->Int(r, 1);
    f.event_length_sum = e->Int(r, 2);
  }
  return out;
}

// The token fingerprint of each of `ids` over its PostgreSQL messages.
base::Result<std::map<std::string, std::string>> PGTokenFingerprints(Tx& tx,
                                                                     const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) out.emplace(AsSent(id), std::string());
  std::vector<Param> p;
  const std::string in = TextPlaceholders(ids, &p);
  base::Result<Rows> t = tx.Query(
      "SELECT session_id, ordinal, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
      "has_output_tokens, claude_message_id, claude_request_id "
      "FROM messages WHERE session_id IN (" +
          in + ") ORDER BY session_id, ordinal",
      p);
  if (!t.ok()) return base::Status::Wrap(t.status(), "computing pg token fingerprint");
  for (int r = 0; r < t->size(); ++r) {
    const std::string model = t->Text(r, 2);
    const std::string usage = t->Text(r, 3);
    const std::string message_id = t->Text(r, 8);
    const std::string request_id = t->Text(r, 9);
    db::AppendTokenFingerprint({.ordinal = t->Int(r, 1),
                                .model = model,
                                .token_usage = usage,
                                .context_tokens = t->Int(r, 4),
                                .output_tokens = t->Int(r, 5),
                                .has_context_tokens = t->Bool(r, 6),
                                .has_output_tokens = t->Bool(r, 7),
                                .message_id = message_id,
                                .request_id = request_id},
                               &out[t->Text(r, 0)]);
  }
  return out;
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
  return Param::Text(std::move(clean));
}

// Free text that may carry a pasted credential.
Param OptFreeTextView(std::string_view s) {
  std::string clean = SanitizeAndRedactPG(s);
  if (clean.empty()) return Param::Null();
  return Param::Text(std::move(clean));
}

Param OptTimeView(std::string_view s) {
  std::optional<timeutil::Time> t = ParseSQLiteTimestamp(s);
  return t.has_value() ? Param::Time(*t) : Param::Null();
}

void AddRow(CopyRows* rows, std::initializer_list<Param> values) {
  for (const Param& v : values) rows->Add(v);
  rows->EndRow();
}

void AddMessage(CopyRows* rows, const std::string& session_id, const db::Message& m) {
  AddRow(rows,
         {Param::Text(session_id), Param::Int(m.ordinal), Param::Text(m.role),
          Param::Text(SanitizeAndRedactPG(m.content)), OptTimeView(m.timestamp), Param::Bool(m.has_thinking),
          Param::Bool(m.has_tool_use), Param::Int(m.content_length), Param::Bool(m.is_system),
          Param::Text(m.model), Param::Text(m.token_usage), Param::Int(m.context_tokens),
          Param::Int(m.output_tokens), Param::Bool(m.has_context_tokens), Param::Bool(m.has_output_tokens),
          Param::Text(m.claude_message_id), Param::Text(m.claude_request_id)});
}

void AddCall(CopyRows* rows, const std::string& session_id, int64_t ordinal, int64_t index,
             const db::ToolCall& c) {
  AddRow(rows,
         {Param::Text(session_id), Param::Text(SanitizePG(c.tool_name)), Param::Text(SanitizePG(c.category)),
          Param::Int(index), Param::Text(SanitizePG(c.tool_use_id)), OptFreeTextView(c.input_json),
          OptTextView(c.skill_name),
          c.result_content_length == 0 ? Param::Null() : Param::Int(c.result_content_length),
          OptFreeTextView(c.result_content), OptTextView(c.subagent_session_id), Param::Int(ordinal)});
}

void AddEvent(CopyRows* rows, const std::string& session_id, int64_t ordinal, int64_t index,
              const db::ToolResultEvent& e) {
  AddRow(rows,
         {Param::Text(session_id), Param::Int(ordinal), Param::Int(index), OptTextView(e.tool_use_id),
          OptTextView(e.agent_id), OptTextView(e.subagent_session_id), Param::Text(SanitizePG(e.source)),
          Param::Text(SanitizePG(e.status)), Param::Text(SanitizeAndRedactPG(e.content)),
          Param::Int(e.content_length), OptTimeView(e.timestamp), Param::Int(e.event_index)});
}

// The rows gathered for the three tables, sent table by table (messages,
// tool calls, result events) whenever they grow past kCopyBytes and at the
// end.
class RowCopier {
 public:
  explicit RowCopier(Tx& tx) : tx_(tx) {}

  void AddPage(const std::string& session_id, const std::vector<db::Message>& page) {
    for (const db::Message& m : page) {
      AddMessage(&messages_, session_id, m);
      for (size_t i = 0; i < m.tool_calls.size(); ++i) {
        const db::ToolCall& c = m.tool_calls[i];
        AddCall(&calls_, session_id, m.ordinal, static_cast<int64_t>(i), c);
        for (const db::ToolResultEvent& e : c.result_events) {
          AddEvent(&events_, session_id, m.ordinal, static_cast<int64_t>(i), e);
        }
      }
    }
  }
  bool Full() const {
    return messages_.data().size() + calls_.data().size() + events_.data().size() >= kCopyBytes;
  }
  base::Status Flush() {
    TW_RETURN_IF_ERROR(Send(&messages_,
                            "COPY messages (session_id, ordinal, role, content, timestamp, has_thinking, "
                            "has_tool_use, content_length, is_system, model, token_usage, context_tokens, "
                            "output_tokens, has_context_tokens, has_output_tokens, claude_message_id, "
                            "claude_request_id) FROM STDIN",
                            "bulk inserting messages"));
    TW_RETURN_IF_ERROR(Send(&calls_,
                            "COPY tool_calls (session_id, tool_name, category, call_index, tool_use_id, "
                            "input_json, skill_name, result_content_length, result_content, "
                            "subagent_session_id, message_ordinal) FROM STDIN",
                            "bulk inserting tool_calls"));
    return Send(&events_,
                "COPY tool_result_events (session_id, tool_call_message_ordinal, call_index, tool_use_id, "
                "agent_id, subagent_session_id, source, status, content, content_length, timestamp, "
                "event_index) FROM STDIN",
                "bulk inserting tool_result_events");
  }

 private:
  base::Status Send(CopyRows* rows, std::string_view sql, std::string_view what) {
    if (rows->empty()) return base::Status::OK();
    base::Status st = tx_.CopyIn(sql, *rows);
    rows->clear();
    if (!st.ok()) return base::Status::Wrap(st, what);
    return st;
  }

  Tx& tx_;
  CopyRows messages_, calls_, events_;
};

// The ids of `ids` that have rows in a table, by their figures.
std::vector<std::string> WithRows(const std::vector<std::string>& ids,
                                  const std::map<std::string, Figures>& pg, int64_t Figures::*count) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    auto it = pg.find(AsSent(id));
    if (it != pg.end() && it->second.*count > 0) out.push_back(id);
  }
  return out;
}

// Removes the rows of `ids` from the three tables, result events first;
// only the tables that hold rows of them are touched.
base::Status DeleteRemote(Tx& tx, const std::vector<std::string>& ids,
                          const std::map<std::string, Figures>& pg, std::string_view prefix) {
  struct Table {
    std::string_view name;
    int64_t Figures::*count;
  };
  for (const Table& t :
       {Table{"tool_result_events", &Figures::event_count}, Table{"tool_calls", &Figures::tool_call_count},
        Table{"messages", &Figures::message_count}}) {
    const std::vector<std::string> doomed = WithRows(ids, pg, t.count);
    if (doomed.empty()) continue;
    std::vector<Param> p;
    const std::string in = TextPlaceholders(doomed, &p);
    if (base::Status st = tx.Exec(fmt::format("DELETE FROM {} WHERE session_id IN ({})", t.name, in), p);
        !st.ok()) {
      return base::Wrapf(st, "{} {}", prefix, t.name);
    }
  }
  return base::Status::OK();
}

}  // namespace

base::Status Sync::PushRunMessages(const base::Context& ctx, Tx& tx,
                                   const std::vector<const db::Session*>& run, bool full,
                                   std::vector<int64_t>* written) {
  written->assign(run.size(), 0);
  std::vector<std::string> ids;
  for (const db::Session* s : run) ids.push_back(s->id);
  TW_ASSIGN_OR_RETURN(auto pg, PGFigures(tx, ids));

  // What each session needs, from the figures on both sides: nothing
  // (kKeep), its remote rows gone (kStale), the messages after the remote
  // ones (kAppend, from `from`), or everything again (kRewrite). Sessions
  // whose counts agree wait for the token fingerprints (kKeep or kAppend
  // until then).
  enum class Need { kKeep, kStale, kAppend, kRewrite };
  struct Plan {
    Need need = Need::kRewrite;
    int64_t from = 0;
    std::string local_tokens;  // when the token fingerprints decide
  };
  std::vector<Plan> plans(run.size());
  std::vector<std::string> token_ids;
  for (size_t i = 0; i < run.size(); ++i) {
    const std::string& id = run[i]->id;
    base::Result<Figures> local = db::SessionPushFigures(*local_, id, std::nullopt);
    if (!local.ok()) return base::Status::Wrap(local.status(), "counting local messages");
    Plan& plan = plans[i];
    if (local->message_count == 0) {
      plan.need = Need::kStale;
      continue;
    }
    const Figures& remote = pg[AsSent(id)];
    if (full) continue;
    if (remote.message_count == local->message_count && SameCounts(*local, remote)) {
      plan = {Need::kKeep, 0, std::move(local->token_fingerprint)};
      token_ids.push_back(id);
    } else if (remote.message_count > 0 && remote.message_count < local->message_count) {
      // A session that only grew: the messages PostgreSQL has agree with
      // the local ones up to its highest ordinal, so only the later ones
      // are sent.
      base::Result<Figures> bounded = db::SessionPushFigures(*local_, id, remote.max_ordinal);
      if (!bounded.ok()) return base::Status::Wrap(bounded.status(), "computing local push figures");
      if (SameCounts(*bounded, remote)) {
        plan = {Need::kAppend, remote.max_ordinal + 1, std::move(bounded->token_fingerprint)};
        token_ids.push_back(id);
      }
    }
  }
  if (!token_ids.empty()) {
    TW_ASSIGN_OR_RETURN(auto tokens, PGTokenFingerprints(tx, token_ids));
    for (size_t i = 0; i < run.size(); ++i) {
      Plan& plan = plans[i];
      if (plan.need != Need::kKeep && plan.need != Need::kAppend) continue;
      if (tokens[AsSent(run[i]->id)] != plan.local_tokens) plan = {Need::kRewrite, 0, {}};
    }
  }

  std::vector<std::string> stale, rewritten;
  for (size_t i = 0; i < run.size(); ++i) {
    if (plans[i].need == Need::kStale) stale.push_back(ids[i]);
    if (plans[i].need == Need::kRewrite) rewritten.push_back(ids[i]);
  }
  TW_RETURN_IF_ERROR(DeleteRemote(tx, stale, pg, "deleting stale pg"));
  TW_RETURN_IF_ERROR(DeleteRemote(tx, rewritten, pg, "deleting pg"));

  RowCopier copier(tx);
  for (size_t i = 0; i < run.size(); ++i) {
    if (plans[i].need != Need::kAppend && plans[i].need != Need::kRewrite) continue;
    const std::string& id = ids[i];
    for (int64_t start = plans[i].from;;) {
      base::Result<std::vector<db::Message>> page = local_->GetMessages(ctx, id, start, kPageSize, true);
      if (!page.ok()) return base::Status::Wrap(page.status(), "reading local messages");
      if (page->empty()) break;
      const int64_t last = page->back().ordinal;
      if (start >= last + 1) {
        return base::Errorf("pushMessages {}: ordinal did not advance (start={}, last={})", id, start, last);
      }
      copier.AddPage(id, *page);
      if (copier.Full()) TW_RETURN_IF_ERROR(copier.Flush());
      start = last + 1;
      (*written)[i] += static_cast<int64_t>(page->size());
    }
  }
  return copier.Flush();
}

}  // namespace tarnwick::postgres
