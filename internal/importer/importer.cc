#include "internal/importer/importer.h"

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/parser/claudeai/claudeai.h"
#include "internal/timeutil/time.h"

namespace tarnwick::importer {

namespace {

void Progress(const ImportCallbacks* cb, const ImportStats& stats) {
  if (cb != nullptr && cb->on_progress) cb->on_progress(stats);
}

// The full-text table of a first import: when the index holds no message
// as the import is about to write its first conversation, the table's
// entries are left out while the conversations land and made from the rows
// at the end, on every way out; into an index that holds messages, each
// conversation's entries are written with it (db::DB::DeferFullTextWhileEmpty).
// Does nothing for a store without a local index.
class FirstImportFullText {
 public:
  FirstImportFullText(db::Store& store, const ImportCallbacks* callbacks)
      : local_(store.WritableLocal()), callbacks_(callbacks) {}

  // Right before a conversation is written; decided once per import. A
  // failure that says the index cannot be written is the conversation's
  // (the import stops with it); any other is logged and the entries are
  // written in place.
  base::Status BeforeWrite() {
    if (local_ == nullptr || decided_) return base::Status::OK();
    base::Result<bool> deferred = local_->DeferFullTextWhileEmpty();
    if (!deferred.ok()) {
      if (db::IsIndexFailure(deferred.status())) return deferred.status();
      base::Logf("import: the full-text index stays in place: {}", deferred.status().message());
    }
    decided_ = true;
    deferred_ = deferred.ok() && *deferred;
    return base::Status::OK();
  }

  // The import's error with a failed fill joined after it, on a line of its
  // own. The joined error is of the import's kind, unless only the fill's
  // says the index cannot be written (a full disk): that is the one the
  // caller must answer as such.
  base::Status Complete(const base::Status& import_error) {
    if (!deferred_) return import_error;
    deferred_ = false;
    base::Result<bool> filled = local_->CompleteDeferredFullText([this] {
      if (callbacks_ != nullptr && callbacks_->on_indexing) callbacks_->on_indexing();
    });
    if (filled.ok()) return import_error;
    base::Status wrapped = base::Status::Wrap(filled.status(), "rebuilding FTS index");
    if (import_error.ok()) return wrapped;
    const base::Status& kind =
        db::IsIndexFailure(wrapped) && !db::IsIndexFailure(import_error) ? wrapped : import_error;
    return base::Status::WrapWithText(kind, import_error.message() + "\n" + wrapped.message());
  }

 private:
  db::DB* local_;
  const ImportCallbacks* callbacks_;
  bool decided_ = false;
  bool deferred_ = false;
};

bool IsExcluded(db::Store& store, std::string_view id) {
  db::DB* local = store.WritableLocal();
  return local != nullptr && local->IsSessionExcluded(id);
}

enum class Outcome { kInserted, kUpdated, kSkipped };

base::Result<Outcome> UpsertConversation(const base::Context& ctx, db::Store& store, FirstImportFullText& fts,
                                         const parser::ParseResult& r) {
  auto found = store.GetSession(ctx, r.session.id);
  if (!found.ok()) return base::Status::Wrap(found.status(), "checking session");
  if (found->has_value() && (*found)->message_count == r.session.message_count &&
      (*found)->ended_at == timeutil::Ptr(r.session.ended_at)) {
    return Outcome::kSkipped;
  }
  // An excluded conversation never touches the index.
  if (IsExcluded(store, r.session.id)) return Outcome::kSkipped;
  if (base::Status st = fts.BeforeWrite(); !st.ok()) return base::Status::Wrap(st, "preparing the index");
  db::DB* local = store.WritableLocal();
  base::Status st = local != nullptr
                        ? local->WriteSessionWithMessages(ToStoredSession(r.session),
                                                          ToStoredMessages(r.session.id, r.messages))
                        : db::kErrReadOnly;
  if (st.Is(db::kErrSessionExcluded)) return Outcome::kSkipped;
  if (!st.ok()) return db::IsMessagesWriteFailure(st) ? st : base::Status::Wrap(st, "upserting session");
  return found->has_value() ? Outcome::kUpdated : Outcome::kInserted;
}

}  // namespace

std::string ImportStatsJSON(const ImportStats& s) {
  base::JsonWriter w;
  w.BeginObject()
      .KV("imported", s.imported)
      .KV("updated", s.updated)
      .KV("skipped", s.skipped)
      .KV("errors", s.errors)
      .EndObject();
  return w.Take();
}

db::Session ToStoredSession(const parser::ParsedSession& s) {
  db::Session out;
  out.id = s.id;
  out.project = s.project;
  out.machine = s.machine;
  out.agent = s.agent;
  if (!s.first_message.empty()) out.first_message = s.first_message;
  if (!s.display_name.empty()) out.display_name = s.display_name;
  out.started_at = timeutil::Ptr(s.started_at);
  out.ended_at = timeutil::Ptr(s.ended_at);
  out.message_count = s.message_count;
  out.user_message_count = s.user_message_count;
  return out;
}

std::vector<db::Message> ToStoredMessages(const std::string& session_id,
                                          const std::vector<parser::ParsedMessage>& messages) {
  std::vector<db::Message> out;
  out.reserve(messages.size());
  for (const parser::ParsedMessage& m : messages) {
    db::Message sm;
    sm.session_id = session_id;
    sm.ordinal = m.ordinal;
    sm.role = m.role;
    sm.content = m.content;
    sm.content_length = m.content_length;
    sm.timestamp = timeutil::Format(m.timestamp);
    sm.has_thinking = m.has_thinking;
    sm.has_tool_use = m.has_tool_use;
    sm.is_system = m.is_system;
    sm.model = m.model;
    for (const parser::ParsedToolCall& c : m.tool_calls) {
      db::ToolCall tc;
      tc.session_id = session_id;
      tc.tool_name = c.tool_name;
      tc.category = c.category;
      tc.tool_use_id = c.tool_use_id;
      tc.input_json = c.input_json;
      tc.skill_name = c.skill_name;
      for (const parser::ParsedToolResultEvent& e : c.result_events) {
        if (e.content.empty()) continue;
        tc.result_content = e.content;
        tc.result_content_length = static_cast<int64_t>(e.content.size());
        break;
      }
      sm.tool_calls.push_back(std::move(tc));
    }
    out.push_back(std::move(sm));
  }
  return out;
}

namespace {

// Counts one conversation's outcome, logging a failure; `messages_line`
// names a failed message write apart from other failures. A failure that
// says the index itself cannot be written (a full disk, a failing or
// read-only file) ends the import with it: every later conversation would
// fail the same way.
base::Status CountOutcome(const parser::ParseResult& r, const base::Result<Outcome>& outcome,
                          bool messages_line, ImportStats* n) {
  if (!outcome.ok()) {
    ++n->errors;
    if (db::IsIndexFailure(outcome.status())) return base::Wrapf(outcome.status(), "importing {}", r.session.id);
    if (messages_line && db::IsMessagesWriteFailure(outcome.status())) {
      base::Logf("import: skipping messages for {}: {}", r.session.id, outcome.status().message());
    } else {
      base::Logf("import: skipping {}: {}", r.session.id, outcome.status().message());
    }
  } else if (*outcome == Outcome::kInserted) {
    ++n->imported;
  } else if (*outcome == Outcome::kUpdated) {
    ++n->updated;
  } else {
    ++n->skipped;
  }
  return base::Status::OK();
}

// One conversation of either export: written, counted and reported.
base::Status ImportOne(const base::Context& ctx, db::Store& store, FirstImportFullText& fts,
                       const ImportCallbacks* callbacks, const parser::ParseResult& r, bool messages_line,
                       ImportStats* stats) {
  if (ctx.Done()) return ctx.Err();
  base::Status st = CountOutcome(r, UpsertConversation(ctx, store, fts, r), messages_line, stats);
  Progress(callbacks, *stats);
  return st;
}

}  // namespace

ImportResult ImportClaudeAI(const base::Context& ctx, db::Store& store, parser::ByteReader* in,
                            const ImportCallbacks* callbacks) {
  ImportResult result;
  FirstImportFullText fts(store, callbacks);
  base::Status st = parser::ParseClaudeAIExport(in, [&](parser::ParseResult r) -> base::Status {
    return ImportOne(ctx, store, fts, callbacks, r, /*messages_line=*/false, &result.stats);
  });
  result.status = fts.Complete(st);
  return result;
}

// A conversation already in the index is written again only when it has
// changed since (its message count or its end), as a Claude.ai import does:
// a conversation continued after the last export is updated.
ImportResult ImportChatGPT(const base::Context& ctx, db::Store& store, const std::string& export_folder,
                           const std::string& assets_folder, const ImportCallbacks* callbacks) {
  ImportResult result;
  FirstImportFullText fts(store, callbacks);
  AssetIndexResolver resolver(BuildAssetIndex(export_folder), assets_folder);
  base::Status st =
      parser::ParseChatGPTExport(export_folder, &resolver, [&](parser::ParseResult r) -> base::Status {
        return ImportOne(ctx, store, fts, callbacks, r, /*messages_line=*/true, &result.stats);
      });
  result.status = fts.Complete(st);
  return result;
}

}  // namespace tarnwick::importer
