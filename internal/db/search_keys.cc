/*
 * Writes one narrow key row per message and keeps that set in step with the messages table. Both
 * fills build the same INSERT and differ only in how they decide `searchable`: one has SQL test
 * each stored text, the other takes ids that CollectNewMessageFacts gathered in memory. Each then
 * writes the Chinese runs and the symbol joins for the same id range, stopping at the first
 * failure. A fill covers ids above a mark, so a writer takes MaxMessageIdStep before inserting and
 * fills afterwards. The backfill uses the first fill, with a stored marker telling a first run
 * from a catch-up.
 */
#include "internal/db/search_keys.h"

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/markers.h"
#include "internal/db/search.h"
#include "internal/db/search_internal.h"

namespace tarnwick::db {

const std::string_view kSearchKeysSchema = R"sql(
CREATE TABLE IF NOT EXISTS message_search_keys (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  session_rowid INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  searchable INTEGER NOT NULL,
  doc_size BLOB
);
)sql";

namespace {

constexpr std::string_view kBackfillMarker = "search_keys_backfill_v1";

// Looks the size table up by name in the schema, because a statement naming a missing table would
// fail to prepare.
base::Result<bool> HasFtsSizes(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> n,
      conn.QueryInt(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts_docsize'"));
  return n.value_or(0) > 0;
}

// The keys of the messages above ?1, with `searchable` the given SQL
// expression over the message row `m`.
std::string FillSQL(bool sizes, std::string_view searchable) {
  // The LEFT JOIN keeps a message that has no size record, with a NULL doc_size, while the inner
  // join on sessions gives a message without a session no key. OR REPLACE lets a range be filled
  // twice. `searchable` is spliced in as SQL, so values belong in the bound arguments.
  return fmt::format(
      "INSERT OR REPLACE INTO message_search_keys (message_id, session_rowid, ordinal, searchable, doc_size) "
      "SELECT m.id, s.rowid, m.ordinal, {}, {} FROM messages m "
      "JOIN sessions s ON s.id = m.session_id{} WHERE m.id > ?1",
      searchable, sizes ? "d.sz" : "NULL", sizes ? " LEFT JOIN messages_fts_docsize d ON d.id = m.id" : "");
}

base::Status FillWith(sql::Conn& conn, std::string_view searchable, std::span<const sql::Value> args) {
  auto sizes = HasFtsSizes(conn);
  base::Status st = sizes.ok() ? conn.Exec(FillSQL(*sizes, searchable), args) : sizes.status();
  if (!st.ok()) return base::Status::Wrap(st, "writing search keys");
  return base::Status::OK();
}

}  // namespace

base::Result<int64_t> MaxMessageIdStep(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> max, conn.QueryInt("SELECT MAX(id) FROM messages"));
  // MAX over an empty table yields NULL, which becomes 0 here.
  return max.value_or(0);
}

bool SearchableMessage(const Message& m) {
  // The prefix counts only for the user role; another role's message with the same beginning stays
  // searchable.
  return !m.is_system && !(m.role == "user" && HasSystemPrefix(m.content));
}

base::Status FillSearchKeysStep(sql::Conn& conn, int64_t after_id) {
  // The registered prefix test reads each text once (the SQL form trims it
  // once per prefix).
  const sql::Value args[] = {after_id};
  TW_RETURN_IF_ERROR(
      FillWith(conn, fmt::format("(m.is_system = 0 AND {})", SystemPrefixCallSQL("m.content", "m.role")), args));
  // The runs of Chinese, Japanese and Korean text the search matches inside,
  // and the symbols joined to words.
  TW_RETURN_IF_ERROR(FillCJKRunsStep(conn, after_id));
  return FillJoinsStep(conn, after_id);
}

base::Status FillSearchKeysStep(sql::Conn& conn, int64_t after_id, const NewMessageFacts& facts) {
  // The front columns of the new rows only: their text (often on overflow
  // pages) stays unread.
  const std::string ids = fmt::format("[{}]", fmt::join(facts.unsearchable, ","));
  // Ids 4 and 9 bind as "[4,9]", giving those rows 0 and the others 1. With no ids the text is
  // "[]", and NOT IN an empty set is true, so every new row is searchable.
  const sql::Value args[] = {after_id, ids};
  TW_RETURN_IF_ERROR(FillWith(conn, "m.id NOT IN (SELECT value FROM json_each(?2))", args));
  TW_RETURN_IF_ERROR(WriteCJKRunsStep(conn, after_id, facts.cjk_runs));
  return WriteJoinsStep(conn, after_id, facts.joins);
}

void CollectNewMessageFacts(const std::vector<Message>& messages, const std::vector<int64_t>& ids,
                            NewMessageFacts* facts) {
  for (size_t i = 0; i < messages.size() && i < ids.size(); ++i) {
    if (!SearchableMessage(messages[i])) facts->unsearchable.push_back(ids[i]);
    // Runs and joins are collected for unsearchable messages too, so the check above does not skip
    // the rest.
    if (std::string runs = CJKRuns(messages[i].content); !runs.empty()) {
      facts->cjk_runs.emplace_back(ids[i], std::move(runs));
    }
    if (!facts->collect_joins) continue;
    if (std::vector<uint16_t> joins = MessageJoins(messages[i].content); !joins.empty()) {
      facts->joins.emplace_back(ids[i], std::move(joins));
    }
  }
}

base::Status RefreshSearchKeySizesStep(sql::Conn& conn) {
  auto sizes = HasFtsSizes(conn);
  if (!sizes.ok()) return base::Status::Wrap(sizes.status(), "refreshing search key sizes");
  base::Status st = conn.Exec(
      *sizes
          ? "UPDATE message_search_keys SET doc_size = (SELECT d.sz FROM messages_fts_docsize d WHERE d.id = "
            "message_search_keys.message_id)"
          : "UPDATE message_search_keys SET doc_size = NULL");
  if (!st.ok()) return base::Status::Wrap(st, "refreshing search key sizes");
  return base::Status::OK();
}

base::Result<bool> BackfillSearchKeysLocked(sql::Conn& conn) {
  base::Status st = conn.ExecScript(kSearchKeysSchema);
  if (!st.ok()) return base::Status::Wrap(st, "creating message_search_keys");
  auto done = BackfillMarkerSet(conn, kBackfillMarker);
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing search keys marker");
  int64_t after = 0;
  if (*done) {
    // Messages that a program without keys added since: their ids are above
    // every keyed one, since a message's key goes when the message goes.
    auto keyed = conn.QueryInt("SELECT MAX(message_id) FROM message_search_keys");
    if (!keyed.ok()) return base::Status::Wrap(keyed.status(), "probing search keys");
    // With keys up to id 90 and messages up to 95, only 91 to 95 are filled.
    after = keyed->value_or(0);
  }
  auto max = MaxMessageIdStep(conn);
  if (!max.ok()) return base::Status::Wrap(max.status(), "probing search keys");
  if (*max > after) {
    const auto started = std::chrono::steady_clock::now();
    auto tx = sql::Tx::Begin(conn);
    if (!tx.ok()) return base::Status::Wrap(tx.status(), "writing search keys");
    TW_RETURN_IF_ERROR(FillSearchKeysStep(conn, after));
    st = tx->Commit();
    if (!st.ok()) return base::Status::Wrap(st, "writing search keys");
    base::Logf("migration: wrote search keys of messages above id {} in {}", after,
               base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)));
  }
  // The marker is set only after the commit. If a first fill fails, it stays unset and the next
  // call starts again from 0. A database without messages is marked too.
  if (!*done) {
    st = SetBackfillMarker(conn, kBackfillMarker);
    if (!st.ok()) return st;
  }
  return true;
}

base::Result<bool> SearchKeysComplete(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(bool done, BackfillMarkerSet(conn, kBackfillMarker));
  if (!done) return false;
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> keyed,
                      conn.QueryInt("SELECT MAX(message_id) FROM message_search_keys"));
  TW_ASSIGN_OR_RETURN(int64_t max, MaxMessageIdStep(conn));
  // With no messages and no keys this compares 0 with 0 and reports complete.
  return max <= keyed.value_or(0);
}

}  // namespace tarnwick::db
