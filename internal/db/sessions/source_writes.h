// Writes of sessions read from their source files that check, inside their
// own write transaction, the stored file state they were made from. Several
// writers may share one index (two servers on one data directory, a server
// beside a sync or an import), each with its own write token; only the
// index's write lock orders them, so a write that rests on what it read of
// the index before must test it again under that lock.
//
// Stateless functions; safe from any thread that may write the index.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_SOURCE_WRITES_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_SOURCE_WRITES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/db/records.h"

namespace tarnwick::db {

struct SessionFacts;

// "stored state moved": an append was refused because the session's stored
// file state (path, offset, hash, highest ordinal) is no longer the one it
// was parsed from: another writer applied the same lines, or more. Nothing
// was written; the caller parses again from the stored state.
extern const base::Status kErrStoredStateMoved;

// "stored state newer": a full write from a session's source file was
// refused because the stored row holds a later look at the same file (see
// StoredFileStateIsNewer in write_steps.h). Nothing was written; what is
// stored is kept.
extern const base::Status kErrStoredStateNewer;

// Whether a stored file state (its size and content hash) is that of the
// first bytes of the session's source file as it is now. Called inside the
// write transaction, only when the stored state looks newer than the write.
using StoredStateCheck = std::function<bool(int64_t size, const std::string& hash)>;

// An append to a stored session, with the stored state it was parsed from.
struct IncrementalAppend {
  // The state the append was parsed from.
  std::string file_path = {};
  int64_t from_size = 0;
  std::string from_hash = {};  // "" when none was stored
  int64_t from_max_ordinal = -1;
  // The new messages: ordinals after from_max_ordinal, or from
  // replaces_from on when that is >= 0 (those stored messages are replaced).
  std::vector<Message> messages = {};
  int64_t replaces_from = -1;
  // Results for calls stored earlier (as BackfillToolResults stores them).
  std::vector<ToolResult> late_results = {};
  std::set<std::string, std::less<>> skip_categories = {};
  // The row's new counters and file facts.
  SessionIncrementalUpdate update = {};
};

// The whole append in one write transaction: checks that the session's row
// still has the append's file path, offset and hash and that its highest
// ordinal is the one the append continues from, then writes the messages,
// the late results, the row's counters and its risk score (a failure of the
// score is logged and keeps the append). Returns kErrStoredStateMoved,
// writing nothing, when the check fails (also when the row is gone); any
// other failure writes nothing either. The session's analytics figures are
// then made again by RefreshSessionFactsAfterWrite.
base::Status ApplyIncrementalAppend(DB& db, const IncrementalAppend& append);

// Stores late results into calls that have no result text yet; for calls
// whose category is in skip_categories only the length is stored. A length
// of 0 is stored as NULL and an empty text as NULL, as the message writes
// store them. Waits for the writer connection rather than the write token.
base::Status BackfillToolResults(DB& db, std::string_view session_id, const std::vector<ToolResult>& results,
                                 const std::set<std::string, std::less<>>& skip_categories);

// Makes the analytics figures of session `id` from its stored rows on a
// reader, off the write token, and stores them in a short write of their
// own, unless the session's stored state (file facts, message count,
// highest ordinal and row id) changed in between: the write that changed it
// made the figures go (the tables' triggers remove them with any change of
// the rows), and the reports read the rows until figures are stored again.
// Made under the token from the rows, they held it for a time that grows
// with the session (over 100 ms for 50 MB) on every append. A failure is
// logged; the figures are then missing, as after any failure to make them.
void RefreshSessionFactsAfterWrite(DB& db, std::string_view id);

// DB::WriteSessionWithMessages for a session parsed whole from its source
// file, unless the stored row holds a later look at the same file
// (StoredFileStateIsNewer with `still_in_file`): then kErrStoredStateNewer,
// nothing written.
base::Status WriteSessionFromSource(DB& db, const Session& session, const std::vector<Message>& messages,
                                    const StoredStateCheck& still_in_file);

// ---- Writes of what changed -----------------------------------------------
//
// A session parsed whole again (its file changed in a way an append cannot
// follow) mostly holds the rows it held before. Instead of replacing all of
// them, which holds the write token for a time that grows with the session,
// the stored rows are read and compared with the parsed ones off the token
// (ReadStoredRows, DiffSessionRows), and the write then only removes the
// rows that changed or are gone and inserts the changed and new ones
// (WriteSessionChangesFromSource). Rows are compared by ordinal and by a
// digest of everything the index keeps of them (the message's columns, its
// tool calls and their result events); unchanged rows keep their row ids and
// their full-text entries.

// The digests of one message row as the index keeps it: the message's own
// columns, its tool calls in order, and those calls' result events.
struct MessageRowDigest {
  int64_t ordinal = 0;
  std::string row = {};
  std::string calls = {};
  std::string events = {};
  bool operator==(const MessageRowDigest&) const = default;
};

// A session's stored rows as read in one read transaction, with the state
// the write checks again: the row's file facts and the messages' count,
// highest ordinal and highest row id.
struct StoredRows {
  std::string file_path = {};
  int64_t file_size = 0;
  std::string file_hash = {};
  int64_t count = 0;
  int64_t max_ordinal = -1;
  int64_t max_id = 0;
  // By ordinal. An ordinal that only result events name (no message) has
  // empty digests, which match no message.
  std::vector<MessageRowDigest> rows = {};
};

// The digests of `messages` as a write would store them.
std::vector<MessageRowDigest> DigestMessages(const std::vector<Message>& messages);

// The stored rows of session `id` (a reader, off the write token); nullopt
// when there is no such session.
base::Result<std::optional<StoredRows>> ReadStoredRows(DB& db, std::string_view id);

// What a full parse changes of a session's stored rows.
struct SessionRowChanges {
  StoredRows from = {};                // the stored state the changes were computed from
  std::vector<int64_t> removed = {};   // stored ordinals whose rows go (changed or gone)
  std::vector<Message> inserted = {};  // changed and new messages, in ordinal order
  int64_t kept = 0;                    // rows left as they are
};

// The changes that turn `stored` into `messages` (every message of the
// session, in the form a full write stores). nullopt when the messages
// cannot be compared row by row (a message of another session, or an
// ordinal twice): the caller writes the session whole.
std::optional<SessionRowChanges> DiffSessionRows(const std::vector<Message>& messages, StoredRows stored);

// WriteSessionFromSource that writes only `changes`: in one write
// transaction, kErrStoredStateNewer as there; kErrStoredStateMoved, writing
// nothing, when the session's stored state is no longer `changes.from` (the
// caller reads the stored rows again); else the row is upserted, the removed
// rows are deleted (their pins carried over to the rows inserted at the same
// ordinals), the inserted ones written with their search keys, and the
// session's analytics figures stored from `facts` (those of every message
// of the session) or, without them, read again from the rows.
base::Status WriteSessionChangesFromSource(DB& db, const Session& session, const SessionRowChanges& changes,
                                           const SessionFacts* facts, const StoredStateCheck& still_in_file);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_SOURCE_WRITES_H_
