// The search keys: one narrow row per message that the ranked full-text
// search reads instead of the message itself.
//
// The full-text search ranks every matching message and keeps each
// session's best one; for a common word that is most messages of the index.
// Reading the wide message rows (their text, and everything after it) and
// asking the full-text table for each document's length one statement at a
// time cost far more than the match itself. A key row holds what ranking and
// filtering need: the session's row id, the message's ordinal, whether the
// message is one the search shows at all (not a system message, not a user
// message that the agent inserted itself), and the document's size record
// as the full-text table stored it when the message was indexed.
//
//   message_search_keys(message_id INTEGER PRIMARY KEY REFERENCES messages
//                       ON DELETE CASCADE, session_rowid, ordinal,
//                       searchable, doc_size BLOB)
//
// Keys are written by every write that inserts messages, in the same
// transaction and after the full-text table indexed them (FillSearchKeysStep
// over the ids the write added, told by the writer which of them are not
// searchable, so that no message text is read back); deleting a message
// deletes its key. A file
// written before keys existed is filled once when it is opened
// (BackfillSearchKeysLocked), and a file that another program added
// messages to without keys is completed at the next open. A search that
// still meets a message without a key, or a key without a size, answers
// through the plain query instead.
//
// Private to the db package.
#ifndef TARNWICK_INTERNAL_DB_SEARCH_KEYS_H_
#define TARNWICK_INTERNAL_DB_SEARCH_KEYS_H_

#include <cstdint>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// The table's definition (part of the schema script).
extern const std::string_view kSearchKeysSchema;

// The largest message id, 0 when there is none: a write records it before it
// inserts, and fills the keys of the ids above it afterwards (new rows always
// take ids above every remaining one).
base::Result<int64_t> MaxMessageIdStep(sql::Conn& conn);

// Whether the full-text search may show the message: not marked as a system
// message and not a user message that begins, after leading blanks, with
// one of the system prefixes (the key's `searchable`).
bool SearchableMessage(const Message& m);

// Writes the keys of the messages whose id is above `after_id`, with their
// Chinese runs and symbol joins (search_internal.h). Runs on the writer
// inside the caller's transaction, after the full-text table has indexed
// those messages (their sizes are read from it; without a full-text table
// the sizes stay unknown). Each message's text is read back to tell
// whether it is searchable.
base::Status FillSearchKeysStep(sql::Conn& conn, int64_t after_id);

// What the fill needs of messages a writer has just inserted, taken from
// their texts in memory (CollectNewMessageFacts).
struct NewMessageFacts {
  // The ids of the messages the search does not show (SearchableMessage).
  std::vector<int64_t> unsearchable;
  // The id and the CJKRuns of each message holding Chinese, Japanese or
  // Korean text.
  std::vector<std::pair<int64_t, std::string>> cjk_runs;
  // The id and the MessageJoins of each message that has any; collected
  // only with `collect_joins` (a bulk load's lanes make them instead).
  std::vector<std::pair<int64_t, std::vector<uint16_t>>> joins;
  bool collect_joins = true;

  // What was collected up to a point, for a writer that undoes the
  // messages it collected after it.
  struct Mark {
    size_t unsearchable = 0;
    size_t cjk_runs = 0;
    size_t joins = 0;
  };
  Mark mark() const { return {unsearchable.size(), cjk_runs.size(), joins.size()}; }
  void RollBackTo(Mark m) {
    unsearchable.resize(m.unsearchable);
    cjk_runs.resize(m.cjk_runs);
    joins.resize(m.joins);
  }
};

// The same for a writer that has just inserted those messages and collected
// their facts: no message text is read back.
base::Status FillSearchKeysStep(sql::Conn& conn, int64_t after_id, const NewMessageFacts& facts);

// Adds to `facts` what the fill needs of each messages[i], stored as ids[i].
// REQUIRES: one id per message.
void CollectNewMessageFacts(const std::vector<Message>& messages, const std::vector<int64_t>& ids,
                            NewMessageFacts* facts);

// Reads every key's size again from the full-text table (after the table was
// rebuilt). Writer, inside or outside a transaction.
base::Status RefreshSearchKeySizesStep(sql::Conn& conn);

// Migration step: fills the keys of a file written before they existed
// (once, marker "search_keys_backfill_v1"), then the keys of messages above
// the highest keyed id (messages another program added since). Returns true
// when every message has a key afterwards. REQUIRES: the write token.
base::Result<bool> BackfillSearchKeysLocked(sql::Conn& conn);

// Whether every message has its key, read without writing (an index opened
// for reading only, which cannot fill them): the fill of an older file has
// run, and no message lies above the highest keyed id.
base::Result<bool> SearchKeysComplete(sql::Conn& conn);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SEARCH_KEYS_H_
