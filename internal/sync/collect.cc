// Result collection and index writes, on the syncing thread.
//
// The collector takes exactly one result per source from the workers, keeps
// the statistics and the progress record, maintains the skip cache for
// failed and empty sources, and performs every index write of the sync:
// appends to grown sessions, full replacements, and batched upserts of
// everything else (flushed at 100 sessions and once after the last result).
//
// Counting: a session counts as synced only when its row and its messages
// were written; a session whose write failed counts as failed, and one the
// user excluded for good counts as neither.
//
// Several writers may share the index (two servers on one data directory, a
// server beside a sync), each parsing the same files. The stored file state
// of a session (path, size, hash, highest ordinal) is what every write of a
// Claude Code or Codex file rests on, so each write tests it again inside its
// own transaction: an append applies only over the state it was parsed from
// (else the source is processed again from what is stored now), a full parse
// older than the stored state is not written over it, and one whose content
// differs from the stored content replaces the stored messages rather than
// adding to them. The index's messages thus always hold what the bytes its
// row names hold, and no line is applied twice.
#include <algorithm>

#include "internal/base/check.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/bulk_load.h"
#include "internal/db/db.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/sessions/session_batch.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/parser/discovery.h"
#include "internal/parser/project.h"
#include "internal/sync/append_prefix.h"
#include "internal/sync/disposer.h"
#include "internal/sync/internal.h"
#include "internal/sync/pairing.h"

namespace tarnwick::sync {

namespace {

constexpr size_t kBatchSize = 100;
// A batch is also flushed once its text passes this many bytes, so that one
// write transaction stays within the index's page cache (a transaction that
// outgrows it spills and rewrites the same pages many times) and queued
// sessions do not pile up in memory.
constexpr int64_t kBatchBytes = int64_t{16} << 20;

// The bytes of text a session brings to the index, roughly.
int64_t pendingBytes(const parser::ParseResult& r) {
  int64_t n = 0;
  for (const parser::ParsedMessage& m : r.messages) {
    n += static_cast<int64_t>(m.content.size() + m.thinking_text.size() + m.token_usage.size());
    for (const parser::ParsedToolCall& c : m.tool_calls) n += static_cast<int64_t>(c.input_json.size());
    for (const parser::ParsedToolResult& t : m.tool_results) n += static_cast<int64_t>(t.content_raw.size());
  }
  return n;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::optional<std::string> noneWhenEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The title a parser gave the session, if any (the flag says whether it is
// present; under an explicit parser name it may be empty).
std::pair<std::string, bool> parserDisplayName(const parser::ParsedSession& s) {
  if (s.parser_display_name_set) return {std::string(base::TrimSpace(s.session_name)), true};
  if (s.agent == "claude" || s.agent == "codex" || s.agent == "pi" || s.agent == "devin") {
    for (const std::string* text : {&s.session_name, &s.display_name}) {
      std::string_view trimmed = base::TrimSpace(*text);
      if (!trimmed.empty()) return {std::string(trimmed), true};
    }
    return {"", false};
  }
  if (s.agent == "opencode") {
    std::string trimmed(base::TrimSpace(s.display_name));
    return {trimmed, !trimmed.empty()};
  }
  return {"", false};
}

bool shouldRefreshParserDisplayName(std::string_view agent) {
  return agent == "claude" || agent == "codex" || agent == "pi" || agent == "devin" || agent == "opencode";
}

db::Session toDBSession(const parser::ParsedSession& s, const std::vector<parser::ParsedMessage>& msgs) {
  db::Session out;
  out.id = s.id;
  out.project = s.project;
  out.subagents_project = noneWhenEmpty(s.subagents_project);
  out.machine = s.machine;
  out.agent = s.agent;
  out.first_message = noneWhenEmpty(s.first_message);
  if (!blank(s.session_name)) {
    out.display_name = s.session_name;
  } else if (!blank(s.display_name)) {
    out.display_name = s.display_name;
  }
  out.started_at = timeutil::Ptr(s.started_at);
  out.ended_at = timeutil::Ptr(s.ended_at);
  out.message_count = s.message_count;
  out.user_message_count = s.user_message_count;
  out.parent_session_id = noneWhenEmpty(s.parent_session_id);
  out.relationship_type = s.relationship_type;
  out.git_branch = noneWhenEmpty(s.git_branch);
  out.source_session_id = noneWhenEmpty(s.source_session_id);
  out.source_version = noneWhenEmpty(s.source_version);
  out.malformed_lines = s.malformed_lines;
  out.is_truncated = s.is_truncated;
  out.total_output_tokens = s.total_output_tokens;
  out.peak_context_tokens = s.peak_context_tokens;
  parser::SessionTokenPresence coverage = parser::TokenCoverage(s, msgs);
  out.has_total_output_tokens = coverage.has_total_output;
  out.has_peak_context_tokens = coverage.has_peak_context;
  std::string cwd = s.cwd;
  if (cwd.empty() && !s.file.path.empty()) cwd = parser::ExtractSessionCwd(s.file.path);
  out.cwd = noneWhenEmpty(cwd);
  out.termination_status = noneWhenEmpty(s.termination_status);
  out.file_path = noneWhenEmpty(s.file.path);
  out.file_hash = noneWhenEmpty(s.file.hash);
  if (s.file.size != 0) out.file_size = s.file.size;
  if (s.file.mtime != 0) out.file_mtime = s.file.mtime;
  return out;
}

// Takes the messages by value: a caller that is done with them moves them
// in and their texts are moved, not copied.
std::vector<db::Message> toDBMessages(const CategorySet& blocked, const std::string& session_id,
                                      std::vector<parser::ParsedMessage> msgs) {
  std::vector<db::Message> out;
  out.reserve(msgs.size());
  for (parser::ParsedMessage& m : msgs) {
    db::Message d;
    d.session_id = session_id;
    d.ordinal = m.ordinal;
    d.role = std::move(m.role);
    d.content = std::move(m.content);
    d.thinking_text = std::move(m.thinking_text);
    d.timestamp = timeutil::Format(m.timestamp);
    d.has_thinking = m.has_thinking;
    d.has_tool_use = m.has_tool_use;
    d.content_length = m.content_length;
    d.is_system = m.is_system;
    d.model = std::move(m.model);
    // Read before the usage is moved out: the presence of counts the parser
    // did not mark is read from the usage's keys.
    parser::MessageTokenPresence presence = parser::TokenPresence(m);
    d.token_usage = std::move(m.token_usage);
    d.context_tokens = m.context_tokens;
    d.output_tokens = m.output_tokens;
    d.has_context_tokens = presence.has_context;
    d.has_output_tokens = presence.has_output;
    d.claude_message_id = std::move(m.claude_message_id);
    d.claude_request_id = std::move(m.claude_request_id);
    d.source_type = std::move(m.source_type);
    d.source_subtype = std::move(m.source_subtype);
    d.source_uuid = std::move(m.source_uuid);
    d.source_parent_uuid = std::move(m.source_parent_uuid);
    d.is_sidechain = m.is_sidechain;
    d.is_compact_boundary = m.is_compact_boundary;
    d.stop_reason = std::move(m.stop_reason);
    d.tool_calls = convertToolCalls(session_id, std::move(m.tool_calls));
    d.tool_results.reserve(m.tool_results.size());
    for (parser::ParsedToolResult& r : m.tool_results) {
      d.tool_results.push_back(
          db::ToolResult{std::move(r.tool_use_id), r.content_length, std::move(r.content_raw)});
    }
    out.push_back(std::move(d));
  }
  return pairAndFilter(std::move(out), blocked);
}

// Makes the token stream of every message (an empty one where the
// tokenizer fails).
void tokenizeMessages(const std::vector<db::Message>& msgs, db::FtsTokenizer& tokenizer,
                      std::vector<std::string>* out) {
  out->clear();
  out->reserve(msgs.size());
  for (const db::Message& m : msgs) {
    base::Result<std::string> stream = tokenizer.Tokenize(m.content);
    out->push_back(stream.ok() ? std::move(stream).value() : std::string());
  }
}

int64_t countDBUserMessages(const std::vector<db::Message>& msgs) {
  int64_t n = 0;
  for (const db::Message& m : msgs) n += (m.role == parser::kRoleUser && !m.is_system) ? 1 : 0;
  return n;
}

}  // namespace

// How many unreadable S3 objects one sync names in its warnings.
constexpr int64_t kRemoteFailureWarnings = 10;

std::string sourceErrorText(std::string_view path, const base::Status& err) {
  std::string message(err.message());
  if (!path.empty() && message.find(path) == std::string::npos) message = std::string(path) + ": " + message;
  return message;
}

// ---- Writes ---------------------------------------------------------------------------

namespace {

// Steps shared by the batch and the full write: convert, decide the title's
// adoption, upsert the row and refresh the parser title.
struct Prepared {
  db::Session session;
  std::vector<db::Message> messages;
};

}  // namespace

static bool shouldAdoptParserDisplayName(db::DB& db, const parser::ParsedSession& sess) {
  if (!shouldRefreshParserDisplayName(sess.agent)) return false;
  auto [title, present] = parserDisplayName(sess);
  if (!present || title.empty()) return false;
  auto stored = db.GetSession(base::Context::Background(), sess.id);
  if (!stored.ok()) {
    base::Logf("check existing parser display name for {}: {}", sess.id, stored.status().message());
    return false;
  }
  if (!*stored) return true;
  const db::Session& row = **stored;
  if (row.local_modified_at && !blank(*row.local_modified_at)) return false;
  if (row.display_name && !blank(*row.display_name)) return base::TrimSpace(*row.display_name) == title;
  return true;
}

// Converts one entry: the session first, as its conversion reads the
// messages, which are then moved into the result.
static Prepared finishPrepared(const CategorySet& blocked, const parser::ParsedSession& sess,
                               db::Session session, std::vector<parser::ParsedMessage> msgs) {
  Prepared p;
  p.session = std::move(session);
  p.messages = toDBMessages(blocked, sess.id, std::move(msgs));
  p.session.message_count = static_cast<int64_t>(p.messages.size());
  p.session.user_message_count = countDBUserMessages(p.messages);
  return p;
}

static Prepared prepare(const CategorySet& blocked, const pendingWrite& w) {
  return finishPrepared(blocked, w.sess, toDBSession(w.sess, w.msgs), w.msgs);
}

preparedWrite prepareForBatch(const CategorySet& blocked, parser::ParseResult result,
                              db::FtsTokenizer* tokenizer) {
  preparedWrite out;
  out.bytes = pendingBytes(result);
  out.parsed_messages = static_cast<int64_t>(result.messages.size());
  db::Session session = toDBSession(result.session, result.messages);
  Prepared p = finishPrepared(blocked, result.session, std::move(session), std::move(result.messages));
  out.sess = std::move(result.session);
  out.session = std::move(p.session);
  out.messages = std::move(p.messages);
  if (tokenizer != nullptr) tokenizeMessages(out.messages, *tokenizer, &out.fts_tokens);
  // The analytics figures, made here rather than on the writer's thread;
  // the writer makes them itself when this fails.
  if (base::Result<db::SessionFacts> facts = db::SessionFactsOfMessages(out.messages); facts.ok())
    out.facts = std::move(facts).value();
  return out;
}

void prepareResults(const CategorySet& blocked, processResult* r, db::FtsTokenizer* tokenizer) {
  r->prepared.reserve(r->prepared.size() + r->results.size());
  for (parser::ParseResult& result : r->results) {
    r->prepared.push_back(prepareForBatch(blocked, std::move(result), tokenizer));
  }
  r->results.clear();
}

static bool fromAppendedFile(const parser::ParsedSession& sess);

void CompareWithStored(db::DB& db, processResult* r) {
  for (preparedWrite& w : r->prepared) {
    if (!fromAppendedFile(w.sess)) continue;
    base::Result<std::optional<db::StoredRows>> stored = db::ReadStoredRows(db, w.session.id);
    if (!stored.ok() || !*stored) continue;  // the writer reads again, or writes a new session
    w.changes = db::DiffSessionRows(w.messages, std::move(**stored));
  }
}

// Whether a session comes from a file that appends continue (a Claude Code
// or Codex file): its writes are checked against the stored append state.
static bool fromAppendedFile(const parser::ParsedSession& sess) {
  return (sess.agent == parser::kAgentClaude || sess.agent == parser::kAgentCodex) && !sess.file.path.empty();
}

// Whether the file at `path` begins now with a stored state's bytes: a
// stored state that looks newer than a write is kept only then.
static db::StoredStateCheck storedStillIn(const std::string& path) {
  return [path](int64_t size, const std::string& hash) {
    return size > 0 && AppendPrefix::Check(path, size, hash).appended();
  };
}

// The title rule of shouldAdoptParserDisplayName over the stored row's
// naming facts (read inside the batch's transaction).
static bool adoptOverStored(const std::string& title, const std::optional<db::StoredTitleState>& stored) {
  if (!stored) return true;
  if (stored->local_modified_at && !blank(*stored->local_modified_at)) return false;
  if (stored->display_name && !blank(*stored->display_name)) {
    return base::TrimSpace(*stored->display_name) == title;
  }
  return true;
}

// One write transaction for the whole batch; each session in its own
// savepoint, so a failed session is rolled back alone and counted failed.
int64_t Engine::writeBatch(std::vector<preparedWrite>& batch, int64_t* failed, int64_t* messages,
                           Disposer& disposer, base::Status* index_error, std::set<size_t>* failed_jobs) {
  sync_mu_.AssertHeld();
  std::vector<db::SessionBatchEntry> entries;
  entries.reserve(batch.size());
  for (preparedWrite& w : batch) {
    db::SessionBatchEntry e;
    e.session = std::move(w.session);
    e.messages = std::move(w.messages);
    e.fts_tokens = std::move(w.fts_tokens);
    e.facts = std::move(w.facts);
    e.from_source_file = fromAppendedFile(w.sess);
    if (e.from_source_file) e.stored_still_in_file = storedStillIn(w.sess.file.path);
    auto [title, present] = parserDisplayName(w.sess);
    if (present && shouldRefreshParserDisplayName(w.sess.agent)) {
      if (!title.empty()) {
        e.adopt = [title = title](const std::optional<db::StoredTitleState>& stored) {
          return adoptOverStored(title, stored);
        };
      }
      e.parser_title = std::move(title);
    }
    entries.push_back(std::move(e));
  }
  std::vector<db::SessionBatchOutcome> outcomes = db::WriteSessionBatch(*db_, entries);
  int64_t written = 0;
  auto index_failure = [&](const preparedWrite& w, const base::Status& st) {
    if (!db::IsIndexFailure(st)) return;
    if (index_error->ok()) *index_error = st;
    if (failed_jobs != nullptr) failed_jobs->insert(w.job);
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    const preparedWrite& w = batch[i];
    const db::SessionBatchOutcome& out = outcomes[i];
    if (out.status.ok() && out.hold == db::SessionBatchHold::kStoredNewer) {
      base::Logf("write session {}: another writer stored a later state of {} (kept)", w.sess.id,
                 w.sess.file.path);
      continue;
    }
    if (out.status.ok() && out.hold == db::SessionBatchHold::kNeedsReplace) {
      // The file's content is not the stored one (a file moved to another
      // folder after it grew, rewritten, or stored by another writer): the
      // stored messages give way to what the file holds.
      int64_t n = 0;
      base::Status st = writeConvertedFull(w.sess, entries[i].session, entries[i].messages, &n,
                                           entries[i].facts ? &*entries[i].facts : nullptr);
      if (st.ok()) {
        ++written;
        *messages += n;
      } else if (!st.Is(db::kErrSessionExcluded) && !st.Is(db::kErrStoredStateNewer)) {
        ++*failed;
        index_failure(w, st);
      }
      continue;
    }
    if (out.status.ok()) {
      ++written;
      *messages += static_cast<int64_t>(entries[i].messages.size());
      if (!out.risk_status.ok())
        base::Logf("recompute risk for {}: {}", w.sess.id, out.risk_status.message());
      continue;
    }
    if (out.status.Is(db::kErrSessionExcluded)) {
      if (!w.sess.file.path.empty()) cacheSourceSkip(w.sess.file.path, w.sess.file.mtime, w.sess.file.hash);
      continue;
    }
    ++*failed;
    index_failure(w, out.status);
    switch (out.step) {
      case db::SessionBatchStep::kTitle:
        base::Logf("refresh parser display name for {}: {}", w.sess.id, out.status.message());
        break;
      case db::SessionBatchStep::kMessages:
        base::LogLine(out.status.message());
        break;
      default:
        base::Logf("upsert session {}: {}", w.sess.id, out.status.message());
        break;
    }
  }
  // Freed off this thread, which every index write waits on.
  disposer.Dispose(std::move(entries));
  disposer.Dispose(std::move(batch));
  batch.clear();
  return written;
}

base::Status Engine::writeSessionFull(const pendingWrite& w, int64_t* messages) {
  Prepared p = prepare(blocked_, w);
  return writeConvertedFull(w.sess, p.session, p.messages, messages);
}

namespace {

// Tries of a write of changed rows whose stored state another writer keeps
// moving, before the session is written whole.
constexpr int kChangedRowTries = 4;

}  // namespace

// A session parsed whole from its source file, written over what is stored.
// A stored session is read and compared with the parse first, off the write
// token, and only its changed rows are written: a rewrite of every row held
// the token for seconds on a large session (and every other write waited),
// though a fallback from an append mostly changes a few rows at the end.
// When another writer moved the stored state in between, the comparison is
// made again from the new state; when the rows cannot be compared, or keep
// moving, the session is written whole.
static base::Status writeFromSource(db::DB& db, const db::Session& session,
                                    const std::vector<db::Message>& msgs, const db::SessionFacts* facts,
                                    const db::SessionRowChanges* compared,
                                    const db::StoredStateCheck& still_in_file) {
  std::optional<db::SessionFacts> made;
  for (int attempt = 1; attempt <= kChangedRowTries; ++attempt) {
    std::optional<db::SessionRowChanges> changes;
    if (attempt == 1 && compared != nullptr) {
      changes = *compared;
    } else {
      base::Result<std::optional<db::StoredRows>> stored = db::ReadStoredRows(db, session.id);
      if (!stored.ok()) {
        base::Logf("write session {}: {} (writing it whole)", session.id, stored.status().message());
        break;
      }
      if (!*stored) break;  // a new session
      changes = db::DiffSessionRows(msgs, std::move(**stored));
    }
    // Nothing to keep (a file rewritten whole): one replacement of every
    // row costs less than removing them one by one.
    if (!changes || (changes->kept == 0 && !changes->removed.empty())) break;
    if (facts == nullptr) {
      // Made here rather than under the token from the rows.
      base::Result<db::SessionFacts> of = db::SessionFactsOfMessages(msgs);
      if (of.ok()) made = std::move(of).value();
      facts = made ? &*made : nullptr;
    }
    base::Status st = db::WriteSessionChangesFromSource(db, session, *changes, facts, still_in_file);
    if (!st.Is(db::kErrStoredStateMoved)) return st;
    base::Logf("write session {}: another writer moved the stored state (comparing again)", session.id);
  }
  return db::WriteSessionFromSource(db, session, msgs, still_in_file);
}

base::Status Engine::writeConvertedFull(const parser::ParsedSession& sess, const db::Session& session,
                                        const std::vector<db::Message>& msgs, int64_t* messages,
                                        const db::SessionFacts* facts, const db::SessionRowChanges* changes) {
  sync_mu_.AssertHeld();
  const bool adopt = shouldAdoptParserDisplayName(*db_, sess);
  // The session row and its messages in one transaction. Written apart, a
  // failed message write left the row with the source's new file facts, and
  // the next pass took the source for unchanged and never wrote its messages.
  base::Status st = fromAppendedFile(sess)
                        ? writeFromSource(*db_, session, msgs, facts, changes, storedStillIn(sess.file.path))
                        : db_->WriteSessionWithMessages(session, msgs);
  if (st.Is(db::kErrSessionExcluded)) {
    if (!sess.file.path.empty()) cacheSourceSkip(sess.file.path, sess.file.mtime, sess.file.hash);
    return st;
  }
  if (st.Is(db::kErrStoredStateNewer)) {
    base::Logf("write session {}: another writer stored a later state of {} (kept)", sess.id, sess.file.path);
    return st;
  }
  if (!st.ok()) {
    base::Logf("write session {}: {}", sess.id, st.message());
    return st;
  }
  auto [title, present] = parserDisplayName(sess);
  if (present && shouldRefreshParserDisplayName(sess.agent)) {
    st = db_->RefreshParserDisplayName(sess.id, title, adopt);
    if (!st.ok()) {
      base::Logf("refresh parser display name for {}: {}", sess.id, st.message());
      return st;
    }
  }
  st = db_->RecomputeSessionRisk(sess.id);
  if (!st.ok()) base::Logf("recompute risk for {}: {}", sess.id, st.message());
  *messages += static_cast<int64_t>(msgs.size());
  return base::Status::OK();
}

base::Status Engine::writeIncremental(const incrementalUpdate& u, int64_t* messages) {
  sync_mu_.AssertHeld();
  std::vector<db::Message> converted = toDBMessages(blocked_, u.sessionID, u.msgs);
  const int64_t kept_users = countDBUserMessages(converted);
  int64_t parsed_users = 0;
  for (const parser::ParsedMessage& m : u.msgs) parsed_users += m.role == parser::kRoleUser ? 1 : 0;
  std::optional<std::string> ended_at;
  if (!u.endedAt.IsZero()) ended_at = timeutil::Format(u.endedAt);
  db::IncrementalAppend append;
  append.late_results = collectOrphanedResults(u.msgs, converted);
  append.file_path = u.source.path;
  append.from_size = u.fromSize;
  append.from_hash = u.fromHash;
  append.from_max_ordinal = u.fromMaxOrdinal;
  append.replaces_from = u.replacesFrom;
  append.skip_categories = blocked_;
  db::SessionIncrementalUpdate& update = append.update;
  update.id = u.sessionID;
  update.started_at = timeutil::Ptr(u.startedAt);
  update.ended_at = ended_at;
  update.message_count =
      u.msgCount + static_cast<int64_t>(converted.size()) - static_cast<int64_t>(u.msgs.size());
  update.user_message_count = u.userMsgCount + kept_users - parsed_users;
  update.file_size = u.fileSize;
  update.file_mtime = u.fileMtime;
  update.total_output_tokens = u.totalOutputTokens;
  update.peak_context_tokens = u.peakContextTokens;
  update.has_total_output_tokens = u.hasTotalOutputTokens;
  update.has_peak_context_tokens = u.hasPeakContextTokens;
  update.termination_status = u.terminationStatus;
  update.file_hash = u.fileHash;
  const int64_t converted_count = static_cast<int64_t>(converted.size());
  append.messages = std::move(converted);
  // The messages, the late results and the row in one transaction that
  // first checks the stored state: two writers of one index (two servers, a
  // server and a sync) that parsed the same lines apply them once.
  base::Status st = db::ApplyIncrementalAppend(*db_, append);
  if (!st.ok()) return base::Wrapf(st, "incremental update {}", u.sessionID);
  if (messages != nullptr) *messages += converted_count;
  return base::Status::OK();
}

namespace {

// Tries of an append whose stored state another writer keeps moving, before
// the source counts as failed for this pass (the next pass tries again).
constexpr int kAppendTries = 8;

}  // namespace

base::Status Engine::applyIncremental(PassState& pass, std::shared_ptr<incrementalUpdate> u,
                                      int64_t* messages, int64_t* written) {
  for (int attempt = 1;; ++attempt) {
    base::Status st = writeIncremental(*u, messages);
    if (!st.Is(db::kErrStoredStateMoved)) {
      if (st.ok() && written != nullptr) ++*written;
      return st;
    }
    if (attempt >= kAppendTries) return st;
    base::Logf("incremental {} {}: another writer moved the stored state (parsing again)", u->source.agent,
               u->sessionID);
    // Processed again from the stored state, as the pass would: what is
    // stored now may already hold these lines (a skip), hold some of them
    // (a shorter append), or need the full parse.
    const parser::DiscoveredFile source = u->source;
    processResult again = processFile(pass, source);
    if (!again.err.ok()) return again.err;
    if (again.incremental) {
      u = std::move(again.incremental);
      continue;
    }
    for (parser::ParseResult& result : again.results) {
      pendingWrite w{std::move(result.session), std::move(result.messages)};
      int64_t n = 0;
      st = writeSessionFull(w, &n);
      if (st.Is(db::kErrSessionExcluded) || st.Is(db::kErrStoredStateNewer)) continue;
      if (!st.ok()) return st;
      if (messages != nullptr) *messages += n;
      if (written != nullptr) ++*written;
    }
    return base::Status::OK();
  }
}

// ---- Collection ---------------------------------------------------------------------------

void Engine::recordFailedSource(const syncJob& job, SyncStats& stats, int64_t& remote_failures) {
  const processResult& r = job.result;
  stats.RecordFailed();
  if (job.fileBased) ++stats.files_failed;
  if (r.mtime != 0 && !r.transient) cacheSourceSkip(r.path, r.mtime, r.fingerprint);
  base::Logf("sync error: {}", sourceErrorText(r.path, r.err));
  // An object of a bucket that cannot be read is said where the user
  // looks (the console, the sync status), the first few by name.
  if (parser::IsS3URI(r.path)) {
    ++remote_failures;
    if (remote_failures <= kRemoteFailureWarnings) {
      stats.warnings.push_back(sourceErrorText(r.path, r.err));
    } else if (remote_failures == kRemoteFailureWarnings + 1) {
      stats.warnings.push_back("more S3 objects could not be read (see debug.log)");
    }
  }
}

int64_t Engine::writeReplacement(processResult& r, SyncStats& stats, int64_t* messages_indexed, size_t job,
                                 std::set<size_t>* failed_jobs) {
  int64_t written = 0;
  // Results the worker did not convert are converted here.
  prepareResults(blocked_, &r, nullptr);
  for (preparedWrite& w : r.prepared) {
    int64_t messages = 0;
    base::Status st = writeConvertedFull(w.sess, w.session, w.messages, &messages,
                                         w.facts ? &*w.facts : nullptr, w.changes ? &*w.changes : nullptr);
    if (st.ok()) {
      ++written;
      *messages_indexed += messages;
    } else if (!st.Is(db::kErrSessionExcluded) && !st.Is(db::kErrStoredStateNewer)) {
      stats.RecordFailed();
      if (db::IsIndexFailure(st)) {
        if (stats.index_error.ok()) stats.index_error = st;
        failed_jobs->insert(job);
      }
    }
  }
  return written;
}

SyncStats Engine::collectAndBatch(const base::Context& ctx, JobQueue& results, int64_t n, int64_t settled,
                                  const ProgressFunc& progress, PassState& pass) {
  sync_mu_.AssertHeld();
  SyncStats stats;
  stats.total_sessions = n;
  Progress prog;
  prog.phase = std::string(kPhaseSyncing);
  prog.sessions_total = n;
  // Declared first, so that it has freed everything handed to it before
  // the pass ends.
  Disposer disposer;
  std::vector<preparedWrite> pending;
  pending.reserve(kBatchSize);
  int64_t pending_bytes = 0;
  // The queue's weight of the light results in `pending`: their room is
  // given back once the batch is written.
  int64_t pending_weight = 0;

  int64_t taken = 0;
  // Results taken from the queue, all that were waiting at once, and
  // handled one by one.
  std::deque<syncJob> taken_batch;
  int64_t remote_failures = 0;
  auto drain = [&] {
    for (syncJob& dropped : taken_batch) {
      if (taken >= n) break;
      ++taken;
      if (dropped.heavy) results.ReleaseHeavy();
    }
    taken_batch.clear();
    syncJob dropped;
    while (taken < n && results.Pop(&dropped, nullptr, nullptr)) {
      ++taken;
      if (dropped.heavy) results.ReleaseHeavy();
    }
  };
  auto report = [&] {
    ++prog.sessions_done;
    if (progress) progress(prog);
  };
  // A first sync into a new index file writes its batches as a bulk load
  // (db/bulk_load.h), which ends before any other kind of write and after
  // the last batch.
  bool bulk_tried = false;
  auto end_bulk = [&] {
    if (!bulk_tried) return;
    const int64_t start = MonoNanos();
    base::Status st = db::FinishBulkLoad(*db_);
    pass.write_ns += MonoNanos() - start;
    pass.finish_ns += MonoNanos() - start;
    if (!st.ok()) {
      base::Logf("sync: {}", st.message());
      // Named in the warnings by the full sync (indexFailureWarning).
      if (stats.index_error.ok()) stats.index_error = st;
    }
  };
  auto flush = [&] {
    const int64_t start = MonoNanos();
    if (!bulk_tried) {
      bulk_tried = true;
      base::Result<bool> begun = db::BeginBulkLoad(*db_);
      if (!begun.ok()) base::Logf("sync: bulk load not started: {}", begun.status().message());
    }
    int64_t messages = 0;
    stats.RecordSynced(
        writeBatch(pending, &stats.failed, &messages, disposer, &stats.index_error, &pass.write_failed));
    pending.reserve(kBatchSize);
    pending_bytes = 0;
    results.Written(pending_weight);
    pending_weight = 0;
    pass.write_ns += MonoNanos() - start;
  };

  // A heavy job taken holds its slot until it is written, so that the next
  // one is not parsed while this one is still in memory.
  bool heavy_taken = false;
  auto release_heavy = [&] {
    if (!heavy_taken) return;
    if (!pending.empty()) flush();
    results.ReleaseHeavy();
    heavy_taken = false;
  };

  // A settled source is taken as a file source's skip is.
  for (; taken < std::min(settled, n); ++taken) {
    ++stats.files_discovered;
    stats.RecordSkip();
    report();
  }
  const uint64_t wake = ctx.AddCallback([&results] { results.Wake(); });
  while (taken < n) {
    release_heavy();
    syncJob job;
    bool ctx_done = false;
    bool got = !taken_batch.empty() && !ctx.Done();
    if (!got) {
      const int64_t wait_start = MonoNanos();
      got = results.PopAll(&taken_batch, &ctx, &ctx_done, !pending.empty());
      pass.wait_ns += MonoNanos() - wait_start;
    }
    if (got && taken_batch.empty()) {
      // A parse waits for the room the pending batch holds.
      flush();
      continue;
    }
    if (got) {
      job = std::move(taken_batch.front());
      taken_batch.pop_front();
    } else if (!ctx_done && ctx.Done()) {
      ctx_done = true;
    }
    if (!got) {
      // Every job answers (engine.cc, invariant 1): only the context's end
      // leaves results untaken.
      TW_DCHECK_MSG(ctx_done, "the result queue ran dry before every job had answered");
      if (ctx_done) {
        stats.aborted = true;
        drain();
      }
      break;
    }
    ++taken;
    heavy_taken = job.heavy;
    // The job's room is given back when it is done with, unless its
    // sessions join the pending batch (then with the batch's write).
    struct GiveBack {
      JobQueue& queue;
      int64_t weight;
      ~GiveBack() { queue.Written(weight); }
    } give_back{results, job.heavy ? 0 : job.weight};
    processResult& r = job.result;
    if (job.fileBased) ++stats.files_discovered;
    stats.orphan_exclude_ids.insert(stats.orphan_exclude_ids.end(), r.orphanExcludeIDs.begin(),
                                    r.orphanExcludeIDs.end());

    if (!r.err.ok()) {
      if (ctx.Done()) {
        stats.aborted = true;
        drain();
        break;
      }
      recordFailedSource(job, stats, remote_failures);
      continue;
    }
    if (r.skip) {
      stats.RecordSkip();
      report();
      continue;
    }
    if (r.results.empty() && r.prepared.empty() && !r.incremental) {
      if (!r.orphanExcludeIDs.empty()) {
        ++stats.sources_ok;
        if (job.fileBased) ++stats.files_ok;
      } else {
        // Read without error, yet nothing to index: said once per change of
        // the source (the skip cache keeps it from being read again).
        base::Logf("sync: no session in {}", r.path);
        stats.RecordNoSession(r.path);
      }
      cacheSourceSkip(r.path, r.mtime, r.fingerprint);
      report();
      continue;
    }

    ++stats.sources_ok;
    if (job.fileBased) ++stats.files_ok;
    clearSkip(r.path);
    pass.written_bytes += job.weight;
    const int64_t start = MonoNanos();
    // The progress counts the messages written to the index (tool-result
    // lines that only fill their calls are not), as the closing summary does.
    if (r.incremental || r.forceReplace) end_bulk();
    if (r.incremental) {
      int64_t messages = 0;
      int64_t written = 0;
      base::Status st = applyIncremental(pass, std::move(r.incremental), &messages, &written);
      pass.write_ns += MonoNanos() - start;
      if (!st.ok()) {
        base::LogLine(st.message());
        stats.RecordFailed();
        if (db::IsIndexFailure(st)) {
          if (stats.index_error.ok()) stats.index_error = st;
          pass.write_failed.insert(job.job);
        }
        continue;
      }
      stats.RecordSynced(written);
      prog.messages_indexed += messages;
    } else if (r.forceReplace) {
      const int64_t written = writeReplacement(r, stats, &prog.messages_indexed, job.job, &pass.write_failed);
      pass.write_ns += MonoNanos() - start;
      stats.RecordSynced(written);
    } else {
      // Results the worker did not convert are converted here.
      prepareResults(blocked_, &r, nullptr);
      for (preparedWrite& w : r.prepared) {
        prog.messages_indexed += static_cast<int64_t>(w.messages.size());
        pending_bytes += w.bytes;
        w.job = job.job;
        pending.push_back(std::move(w));
      }
      pending_weight += give_back.weight;
      give_back.weight = 0;
    }
    if (pending.size() >= kBatchSize || pending_bytes >= kBatchBytes) flush();
    report();
  }
  ctx.RemoveCallback(wake);

  if (!pending.empty()) flush();
  release_heavy();
  end_bulk();
  {
    const int64_t start = MonoNanos();
    base::Status st = db_->LinkSubagentSessions();
    if (!st.ok()) base::Logf("link subagent sessions: {}", st.message());
    pass.write_ns += MonoNanos() - start;
  }
  if (progress) {
    prog.phase = std::string(kPhaseDone);
    progress(prog);
  }
  return stats;
}

}  // namespace tarnwick::sync
