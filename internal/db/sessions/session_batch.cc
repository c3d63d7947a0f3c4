#include "internal/db/sessions/session_batch.h"

#include <algorithm>

#include "internal/db/analytics/session_facts.h"
#include "internal/db/bulk_load.h"
#include "internal/db/db.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/risk.h"
#include "internal/db/schema.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"
#include "internal/db/sessions/write_steps.h"

namespace tarnwick::db {

namespace {

// Savepoints nest inside the batch's transaction; the name is a constant.
constexpr std::string_view kSavepoint = "SAVEPOINT session_entry";
constexpr std::string_view kRelease = "RELEASE session_entry";
constexpr std::string_view kRollbackTo = "ROLLBACK TO session_entry";

struct BatchStatements {
  WriteStatements writes;
  std::optional<sql::Stmt> savepoint, release, rollback_to, stored_title, session_rowid, recount_calls;
};

// A message a bulk load's full-text builder gets once the batch is committed.
struct BulkDocRef {
  size_t entry = 0;
  size_t message = 0;
  int64_t id = 0;
  int64_t session_rowid = 0;
  bool searchable = true;
};

base::Status RunCached(sql::Conn& conn, std::optional<sql::Stmt>& slot, std::string_view text) {
  TW_ASSIGN_OR_RETURN(sql::Stmt * stmt, CachedStatement(conn, slot, text));
  return stmt->Exec();
}

base::Result<std::optional<StoredTitleState>> ReadStoredTitle(sql::Conn& conn, BatchStatements& stmts,
                                                              const std::string& id) {
  TW_ASSIGN_OR_RETURN(
      sql::Stmt * stmt,
      CachedStatement(
          conn, stmts.stored_title,
          "SELECT display_name, local_modified_at FROM sessions WHERE id = ? AND deleted_at IS NULL"));
  TW_RETURN_IF_ERROR(stmt->BindAll({id}));
  base::Result<bool> row = stmt->Step();
  std::optional<StoredTitleState> out;
  if (row.ok() && *row) out = StoredTitleState{stmt->OptText(0), stmt->OptText(1)};
  stmt->Reset();
  if (!row.ok()) return row.status();
  return out;
}

// The session's stored number of tool calls, counted again from its calls
// (the batch suspends the insert trigger that keeps it). The delete trigger
// stays: it has taken off the calls of any message deleted before, and
// removed the row when none were left; a session without calls gets none.
base::Status RecountToolCallsStep(sql::Conn& conn, BatchStatements& stmts, const std::string& id) {
  TW_ASSIGN_OR_RETURN(
      sql::Stmt * stmt,
      CachedStatement(
          conn, stmts.recount_calls,
          "INSERT OR REPLACE INTO session_tool_call_counts (session_id, tool_call_count) SELECT ?1, "
          "COUNT(*) FROM tool_calls WHERE session_id = ?1 HAVING COUNT(*) > 0"));
  TW_RETURN_IF_ERROR(stmt->BindAll({id}));
  return stmt->Exec();
}

// The steps of one entry inside its savepoint. The ids of the messages it
// inserted are appended to `inserted`, and what the search keys need of them
// to `facts`.
SessionBatchOutcome WriteEntry(sql::Conn& conn, BatchStatements& stmts, const SessionBatchEntry& e,
                               std::vector<int64_t>* inserted, NewMessageFacts* facts) {
  SessionBatchOutcome out;
  const std::string& id = e.session.id;
  if (e.from_source_file) {
    auto stored = ReadStoredFileStateStep(conn, id);
    base::Result<int64_t> stored_max =
        stored.ok() && *stored && (*stored)->hash != e.session.file_hash.value_or("")
            ? MaxOrdinalStep(conn, id, &stmts.writes)
            : base::Result<int64_t>(-1);
    if (!stored.ok() || !stored_max.ok()) {
      out.status = base::Wrapf(stored.ok() ? stored_max.status() : stored.status(),
                               "reading stored file state of {}", id);
      out.step = SessionBatchStep::kUpsert;
      return out;
    }
    if (*stored && StoredFileStateIsNewer(**stored, e.session, e.stored_still_in_file)) {
      out.hold = SessionBatchHold::kStoredNewer;
      return out;
    }
    if (*stored_max >= 0) {
      out.hold = SessionBatchHold::kNeedsReplace;
      return out;
    }
  }
  bool adopt = false;
  if (e.parser_title && e.adopt) {
    auto stored = ReadStoredTitle(conn, stmts, id);
    if (!stored.ok()) {
      out.status = base::Wrapf(stored.status(), "reading stored name of {}", id);
      out.step = SessionBatchStep::kTitle;
      return out;
    }
    adopt = e.adopt(*stored);
  }
  base::Status st = UpsertSessionStep(conn, e.session, &stmts.writes);
  if (st.ok() && e.from_source_file) st = ClearTerminationStatusStep(conn, e.session);
  if (!st.ok()) {
    out.status = st;
    out.step = SessionBatchStep::kUpsert;
    return out;
  }
  if (e.parser_title) {
    st = RefreshParserDisplayNameStep(conn, id, *e.parser_title, adopt);
    if (!st.ok()) {
      out.status = st;
      out.step = SessionBatchStep::kTitle;
      return out;
    }
  }
  auto max_ordinal = MaxOrdinalStep(conn, id, &stmts.writes);
  if (!max_ordinal.ok()) {
    out.status = base::Wrapf(max_ordinal.status(), "append messages for {}", id);
    out.step = SessionBatchStep::kMessages;
    return out;
  }
  std::vector<int64_t> ids;
  // The insert triggers that drop a session's analytics figures are
  // suspended in the batch, so each entry stores them itself: those of its
  // messages when they are the session's first, else those read from its
  // rows after the append.
  if (*max_ordinal < 0) {
    st = WriteMessagesStep(conn, e.messages, &stmts.writes, &ids);
    if (st.ok()) st = RecountToolCallsStep(conn, stmts, id);
    if (st.ok() && e.facts) {
      st = StoreSessionFactsStep(conn, id, *e.facts);
    } else if (st.ok()) {
      base::Result<SessionFacts> figures = SessionFactsOfMessages(e.messages);
      // Figures that cannot be made are left out (a stored row of the
      // session would be older than its messages).
      st = figures.ok() ? StoreSessionFactsStep(conn, id, *figures)
                        : conn.Exec("DELETE FROM session_facts WHERE session_id = ?", {id});
    }
    if (!st.ok()) {
      out.status = base::Wrapf(st, "insert messages for {}", id);
      out.step = SessionBatchStep::kMessages;
      return out;
    }
    out.messages_inserted = static_cast<int64_t>(e.messages.size());
    CollectNewMessageFacts(e.messages, ids, facts);
    inserted->insert(inserted->end(), ids.begin(), ids.end());
    return out;
  }
  auto first = std::find_if(e.messages.begin(), e.messages.end(),
                            [&](const Message& m) { return m.ordinal > *max_ordinal; });
  if (first == e.messages.end()) return out;
  std::vector<Message> tail(first, e.messages.end());
  out.first_inserted = static_cast<size_t>(first - e.messages.begin());
  st = WriteMessagesStep(conn, tail, &stmts.writes, &ids);
  if (st.ok()) st = RecountToolCallsStep(conn, stmts, id);
  if (st.ok()) st = RefreshSessionFactsStep(conn, id);
  if (!st.ok()) {
    out.status = base::Wrapf(st, "append messages for {}", id);
    out.step = SessionBatchStep::kMessages;
    return out;
  }
  out.messages_inserted = static_cast<int64_t>(tail.size());
  CollectNewMessageFacts(tail, ids, facts);
  inserted->insert(inserted->end(), ids.begin(), ids.end());
  return out;
}

// The full-text insert trigger fires once per message, and each firing
// inside a transaction makes the full-text table write out its pending
// terms: thousands of tiny index segments per batch. The batch instead
// drops the trigger inside its own transaction, indexes all its new messages
// with one statement at the end and creates the trigger again before it
// commits, so no other connection ever sees the index without it. Returns
// false (nothing changed) when the index has no full-text table.
base::Result<bool> SuspendFtsInsertTrigger(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> present,
      conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'messages_ai'"));
  if (present.value_or(0) == 0) return false;
  TW_RETURN_IF_ERROR(conn.Exec("DROP TRIGGER messages_ai"));
  return true;
}

// Drops the trigger `name` and returns its stored text, to create it again;
// nullopt (nothing changed) when the index has no such trigger.
base::Result<std::optional<std::string>> DropTriggerKeepingText(sql::Conn& conn, std::string_view name) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                      conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({name}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  std::optional<std::string> text;
  if (row) text = stmt.OptText(0);
  stmt.Reset();
  if (!text || text->empty()) return std::optional<std::string>();
  // The name is one of this library's constants.
  TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("DROP TRIGGER {}", name)));
  return text;
}

// The message counter's trigger runs an UPDATE per inserted message, which
// makes every message insert a multi-statement write: SQLite then keeps a
// statement journal for it, copying each page the insert touches. The batch
// drops the trigger inside its own transaction, adds its inserted messages
// to the counter once and re-creates the trigger from its stored text before
// it commits, so no other connection ever sees it missing. Returns the
// trigger's text, or nullopt (nothing changed) when the index has none.
base::Result<std::optional<std::string>> SuspendMessageCountTrigger(sql::Conn& conn) {
  return DropTriggerKeepingText(conn, "messages_insert_stats");
}

// Drops the insert triggers that delete a session's analytics figures and
// that count its tool calls inside the batch's transaction (each fires once
// per inserted row; the batch stores every entry's figures and count
// itself) and returns their stored texts to create them again before the
// commit.
base::Result<std::vector<std::string>> SuspendEntryInsertTriggers(sql::Conn& conn) {
  std::vector<std::string> texts;
  for (std::string_view name : kSessionFactsInsertTriggerNames) {
    TW_ASSIGN_OR_RETURN(std::optional<std::string> text, DropTriggerKeepingText(conn, name));
    if (text) texts.push_back(std::move(*text));
  }
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text,
                      DropTriggerKeepingText(conn, schema::kToolCallCountInsertTrigger));
  if (text) texts.push_back(std::move(*text));
  return texts;
}

// An entry of a batch written without savepoints failed: the batch is
// rolled back whole and written again with them.
const base::Status& errEntryFailedWithoutSavepoints() {
  static const base::Status* err =
      new base::Status(base::NewSentinel("batch entry failed without savepoints"));
  return *err;
}

// The messages the kept entries of a batch inserted.
struct BatchInserts {
  // Of those messages: the ones the search must not show. A rolled-back
  // entry's ids are dropped, since a later entry may take them again.
  NewMessageFacts facts;
  // The ids the messages took, in order; entry i's from from[i] on.
  std::vector<int64_t> ids;
  std::vector<size_t> from;

  // The id of the k-th message that entry `entry` inserted.
  int64_t id(size_t entry, int64_t k) const { return ids[from[entry] + static_cast<size_t>(k)]; }
};

// Writes each entry of the batch. With `savepoints` each runs inside a
// savepoint of its own, so that a failed entry is undone alone and the
// others are kept; without them the first failed entry fails the batch
// with errEntryFailedWithoutSavepoints. Every written session is scored,
// as a full replacement scores it.
base::Status WriteEntries(sql::Conn& conn, BatchStatements& stmts,
                          const std::vector<SessionBatchEntry>& entries, bool savepoints,
                          std::vector<SessionBatchOutcome>& outcomes, BatchInserts& ins) {
  ins.from.assign(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    SessionBatchOutcome& out = outcomes[i];
    if (!savepoints) {
      ins.from[i] = ins.ids.size();
      out = WriteEntry(conn, stmts, entries[i], &ins.ids, &ins.facts);
      if (!out.status.ok()) return errEntryFailedWithoutSavepoints();
      if (out.hold == SessionBatchHold::kNone)
        out.risk_status = RecomputeSessionRiskOn(conn, entries[i].session.id);
      continue;
    }
    base::Status begin = RunCached(conn, stmts.savepoint, kSavepoint);
    if (!begin.ok()) {
      out.status = base::Wrapf(begin, "upserting session {}", entries[i].session.id);
      out.step = SessionBatchStep::kUpsert;
      continue;
    }
    const NewMessageFacts::Mark facts_before = ins.facts.mark();
    ins.from[i] = ins.ids.size();
    out = WriteEntry(conn, stmts, entries[i], &ins.ids, &ins.facts);
    if (out.status.ok() && out.hold == SessionBatchHold::kNone) {
      out.risk_status = RecomputeSessionRiskOn(conn, entries[i].session.id);
    }
    if (out.status.ok()) {
      base::Status release = RunCached(conn, stmts.release, kRelease);
      if (release.ok()) continue;
      out.status = base::Wrapf(release, "insert messages for {}", entries[i].session.id);
      out.step = SessionBatchStep::kMessages;
    }
    // Undo everything of this entry; the savepoint stays open until
    // released, so release it after the rollback.
    ins.facts.RollBackTo(facts_before);
    ins.ids.resize(ins.from[i]);
    base::Status undo = RunCached(conn, stmts.rollback_to, kRollbackTo);
    if (undo.ok()) undo = RunCached(conn, stmts.release, kRelease);
    if (!undo.ok()) {
      // A fault of the file (a full disk) may have made SQLite roll back
      // the whole transaction, savepoint and all: the batch fails with the
      // fault, which says why, rather than with the lost savepoint.
      if (sql::IsFileFault(out.status)) return out.status;
      return base::Wrapf(undo, "rolling back session {}", entries[i].session.id);
    }
  }
  return base::Status::OK();
}

// Adds the messages the kept entries inserted to the message counter once,
// and creates the counter's trigger again from its text.
base::Status AddToMessageCount(sql::Conn& conn, const std::vector<SessionBatchOutcome>& outcomes,
                               const std::string& trigger) {
  int64_t added = 0;
  for (const SessionBatchOutcome& out : outcomes) {
    if (out.status.ok()) added += out.messages_inserted;
  }
  TW_RETURN_IF_ERROR(conn.Exec("UPDATE stats SET value = value + ? WHERE key = 'message_count'", {added}));
  return conn.ExecScript(trigger);
}

// The messages the kept entries inserted, as the bulk load's builder gets
// them once the batch is committed: each with its id and its session's
// rowid.
base::Status CollectBulkDocs(sql::Conn& conn, BatchStatements& stmts,
                             const std::vector<SessionBatchEntry>& entries,
                             const std::vector<SessionBatchOutcome>& outcomes, const BatchInserts& ins,
                             std::vector<BulkDocRef>* docs) {
  TW_ASSIGN_OR_RETURN(sql::Stmt * rowid_stmt,
                      CachedStatement(conn, stmts.session_rowid, "SELECT rowid FROM sessions WHERE id = ?"));
  for (size_t i = 0; i < entries.size(); ++i) {
    const SessionBatchEntry& e = entries[i];
    const SessionBatchOutcome& out = outcomes[i];
    if (!out.status.ok() || out.messages_inserted == 0) continue;
    TW_RETURN_IF_ERROR(rowid_stmt->BindAll({e.session.id}));
    base::Result<bool> row = rowid_stmt->Step();
    const int64_t rowid = row.ok() && *row ? rowid_stmt->Int(0) : 0;
    rowid_stmt->Reset();
    if (!row.ok()) return row.status();
    for (int64_t k = 0; k < out.messages_inserted; ++k) {
      const size_t m = out.first_inserted + static_cast<size_t>(k);
      docs->push_back(BulkDocRef{i, m, ins.id(i, k), rowid, SearchableMessage(e.messages[m])});
    }
  }
  return base::Status::OK();
}

// Each message the kept entries inserted, indexed from its text in memory
// (and its token stream when it has one) rather than read back from its
// row, then the full-text triggers created again. One statement per
// document: a plain insert into the table opens no statement journal, so
// the full-text table keeps the terms of the whole batch pending and
// writes them out once.
base::Status IndexInsertedMessages(sql::Conn& conn, const std::vector<SessionBatchEntry>& entries,
                                   const std::vector<SessionBatchOutcome>& outcomes,
                                   const BatchInserts& ins) {
  auto stmt = conn.Prepare("INSERT INTO messages_fts(rowid, content) VALUES (?, ?)");
  if (!stmt.ok()) return stmt.status();
  FtsTokenReplay replay;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SessionBatchEntry& e = entries[i];
    const SessionBatchOutcome& out = outcomes[i];
    if (!out.status.ok()) continue;
    const bool streams = e.fts_tokens.size() == e.messages.size();
    for (int64_t k = 0; k < out.messages_inserted; ++k) {
      const size_t m = out.first_inserted + static_cast<size_t>(k);
      const std::string& text = e.messages[m].content;
      replay.SetNext(text, streams ? std::string_view(e.fts_tokens[m]) : std::string_view());
      TW_RETURN_IF_ERROR(stmt->Bind(1, ins.id(i, k)));
      TW_RETURN_IF_ERROR(stmt->BindTerminated(2, text));
      TW_RETURN_IF_ERROR(stmt->Exec());
    }
  }
  return conn.ExecScript(schema::kFtsScript);
}

base::Status RestoreTriggers(sql::Conn& conn, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) TW_RETURN_IF_ERROR(conn.ExecScript(text));
  return base::Status::OK();
}

// The committed batch's messages handed to the bulk load's builder; their
// texts and streams move to it, since the rows hold them now.
void HandToBuilder(BulkFtsBuilder& builder, std::vector<SessionBatchEntry>& entries,
                   const std::vector<BulkDocRef>& refs) {
  std::vector<BulkFtsDoc> docs;
  docs.reserve(refs.size());
  for (const BulkDocRef& ref : refs) {
    SessionBatchEntry& e = entries[ref.entry];
    BulkFtsDoc d;
    d.id = ref.id;
    d.session_rowid = ref.session_rowid;
    d.ordinal = e.messages[ref.message].ordinal;
    d.searchable = ref.searchable;
    d.text = std::move(e.messages[ref.message].content);
    if (e.fts_tokens.size() == e.messages.size()) d.stream = std::move(e.fts_tokens[ref.message]);
    docs.push_back(std::move(d));
  }
  builder.Add(std::move(docs));
}

}  // namespace

std::vector<SessionBatchOutcome> WriteSessionBatch(DB& db, std::vector<SessionBatchEntry>& entries) {
  std::vector<SessionBatchOutcome> outcomes(entries.size());
  if (entries.empty()) return outcomes;
  // During a bulk load the full-text index and the keys of the batch's
  // messages are made by the load's builder, from the committed rows' ids.
  std::shared_ptr<BulkFtsBuilder> builder;
  std::vector<BulkDocRef> bulk_docs;
  BulkBatchScope batch_scope;
  // Each entry runs inside a savepoint of its own, so that a failed entry
  // is undone alone. A savepoint makes SQLite copy every page an entry
  // changes that existed before it (into the statement journal), a large
  // part of a bulk load's writing; such a batch is first written without
  // them, and written again with them only when one of its entries fails.
  bool retry = false;
  auto write = [&](sql::Tx& tx) -> base::Status {
    sql::Conn& conn = tx.conn();
    BatchStatements stmts;
    builder = BulkFtsBuilderLocked(db);
    const bool savepoints = builder == nullptr || retry;
    bulk_docs.clear();
    std::fill(outcomes.begin(), outcomes.end(), SessionBatchOutcome{});
    TW_ASSIGN_OR_RETURN(bool bulk_fts, SuspendFtsInsertTrigger(conn));
    TW_ASSIGN_OR_RETURN(std::optional<std::string> count_trigger, SuspendMessageCountTrigger(conn));
    TW_ASSIGN_OR_RETURN(std::vector<std::string> entry_triggers, SuspendEntryInsertTriggers(conn));
    TW_ASSIGN_OR_RETURN(std::optional<int64_t> last_id, conn.QueryInt("SELECT MAX(id) FROM messages"));
    BatchInserts ins;
    // A bulk load's lanes make the joins of the messages they index.
    ins.facts.collect_joins = builder == nullptr;
    TW_RETURN_IF_ERROR(WriteEntries(conn, stmts, entries, savepoints, outcomes, ins));
    if (count_trigger) TW_RETURN_IF_ERROR(AddToMessageCount(conn, outcomes, *count_trigger));
    if (builder != nullptr) {
      TW_RETURN_IF_ERROR(CollectBulkDocs(conn, stmts, entries, outcomes, ins, &bulk_docs));
      if (bulk_fts) TW_RETURN_IF_ERROR(conn.ExecScript(schema::kFtsScript));
      // The runs of Chinese, Japanese and Korean text are the writer's, as
      // in any other batch.
      TW_RETURN_IF_ERROR(WriteCJKRunsStep(conn, last_id.value_or(0), ins.facts.cjk_runs));
      return RestoreTriggers(conn, entry_triggers);
    }
    if (bulk_fts) TW_RETURN_IF_ERROR(IndexInsertedMessages(conn, entries, outcomes, ins));
    TW_RETURN_IF_ERROR(FillSearchKeysStep(conn, last_id.value_or(0), ins.facts));
    return RestoreTriggers(conn, entry_triggers);
  };
  base::Status st = db.Update(write);
  if (st.Is(errEntryFailedWithoutSavepoints())) {
    retry = true;
    st = db.Update(write);
  }
  if (!st.ok()) {
    for (SessionBatchOutcome& out : outcomes) {
      if (out.status.ok() || out.step == SessionBatchStep::kNone) {
        out.status = st;
        out.step = SessionBatchStep::kCommit;
        out.messages_inserted = 0;
        out.hold = SessionBatchHold::kNone;
      }
    }
    return outcomes;
  }
  if (builder != nullptr && !bulk_docs.empty()) HandToBuilder(*builder, entries, bulk_docs);
  return outcomes;
}

}  // namespace tarnwick::db
