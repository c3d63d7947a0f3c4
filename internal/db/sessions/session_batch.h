// Batched session writes: many sessions (row, parser title and new
// messages) in one write transaction, for the sync engine's bulk path.
//
// A batch holds the write token for its whole run, so other writers wait for
// one batch rather than interleaving with each session. Each entry runs in
// its own savepoint: an entry that fails is rolled back alone (nothing of it
// stays: no row, no title, no message) and the rest of the batch is kept.
// Stateless functions; the entries are only read.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_SESSION_BATCH_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_SESSION_BATCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/records.h"

namespace tarnwick::db {

class DB;

// The stored row's naming facts, as they were before an entry's upsert.
struct StoredTitleState {
  std::optional<std::string> display_name;
  std::optional<std::string> local_modified_at;
};

// One session of a batch.
struct SessionBatchEntry {
  Session session;
  // In ascending ordinal order. Only the messages past the highest stored
  // ordinal are inserted (all of them when none is stored); stored messages
  // are never changed.
  std::vector<Message> messages;
  // Either empty or one per message: the full-text token stream of the
  // message's content made by FtsTokenizer (an empty stream: none). The
  // index replays these instead of tokenizing the text again.
  std::vector<std::string> fts_tokens;
  // When set, SessionFactsOfMessages(messages), made by the caller off the
  // writer's thread; stored when the messages are the session's first (an
  // append reads the session's rows again instead). Unset, the writer
  // computes them.
  std::optional<SessionFacts> facts;
  // When set, the parser's title is applied afterwards with the rules of
  // DB::RefreshParserDisplayName (it may be empty: a withdrawn title).
  std::optional<std::string> parser_title;
  // Decides RefreshParserDisplayName's `adopt` from the stored row (nullopt:
  // no row yet), read in the same transaction before the upsert. Empty:
  // adopt is false.
  std::function<bool(const std::optional<StoredTitleState>&)> adopt;
  // The session was parsed whole from a source file that an append
  // continues (its size, time and hash are the stored append state). The
  // stored row's file facts are then read first, in the batch's
  // transaction: an entry older than them is held back (kStoredNewer), and
  // one whose file content differs from the stored one while messages are
  // stored is held back for a full replacement (kNeedsReplace), since
  // adding only the messages past the stored ordinals would keep stored
  // messages that the file no longer holds as they are. A session without a
  // termination status then has none stored either.
  bool from_source_file = false;
  // With from_source_file: whether a stored state that looks newer is still
  // the file's first bytes (see StoredFileStateIsNewer); empty: taken as so.
  std::function<bool(int64_t size, const std::string& hash)> stored_still_in_file;
};

// Why an entry was held back: nothing of it was written, and its status is OK.
enum class SessionBatchHold {
  kNone,
  // The stored row holds a later look at the same file (StoredFileStateIsNewer); it is kept.
  kStoredNewer,
  // The caller writes the entry as a full replacement (DB::WriteSessionFromSource).
  kNeedsReplace,
};

// The step of an entry that failed.
enum class SessionBatchStep { kNone, kUpsert, kTitle, kMessages, kCommit };

struct SessionBatchOutcome {
  // OK: written. kErrSessionExcluded: refused, nothing written. Otherwise
  // the failure of `step`; nothing of the entry was kept.
  base::Status status;
  SessionBatchStep step = SessionBatchStep::kNone;
  int64_t messages_inserted = 0;
  // Index into the entry's messages of the first one inserted.
  size_t first_inserted = 0;
  // The rescoring of the session's risk after the write (a failure keeps
  // the write; the caller logs it).
  base::Status risk_status;
  SessionBatchHold hold = SessionBatchHold::kNone;
};

// Writes every entry in order in one transaction under the write token and
// returns one outcome per entry. When the transaction cannot begin or its
// commit fails, every entry not already failed reports that error with step
// kCommit. Errors of the message step read "insert messages for <id>: ..."
// (nothing stored before) or "append messages for <id>: ...". During a bulk
// load (BeginBulkLoad) the texts and token streams of the messages it
// wrote are moved out of the entries, to the load's full-text builder.
std::vector<SessionBatchOutcome> WriteSessionBatch(DB& db, std::vector<SessionBatchEntry>& entries);
inline std::vector<SessionBatchOutcome> WriteSessionBatch(DB& db, std::vector<SessionBatchEntry>&& entries) {
  return WriteSessionBatch(db, entries);
}

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_SESSION_BATCH_H_
