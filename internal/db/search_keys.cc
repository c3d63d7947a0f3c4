#include "internal/db/search_keys.h"

#include <chrono>
#include <string>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/backfills.h"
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

base::Result<bool> HasFtsSizes(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> n,
      conn.QueryInt(
          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts_docsize'"));
  return n.value_or(0) > 0;
}

// The keys of the messages above ?1. A message is searchable when the
// full-text search may show it: not marked as a system message and not a
// user message that begins with one of the system prefixes.
std::string FillSQL(bool sizes) {
  return fmt::format(
      "INSERT OR REPLACE INTO message_search_keys (message_id, session_rowid, ordinal, searchable, doc_size) "
      "SELECT m.id, s.rowid, m.ordinal, (m.is_system = 0 AND {}), {} FROM messages m "
      "JOIN sessions s ON s.id = m.session_id{} WHERE m.id > ?",
      SystemPrefixSQL("m.content", "m.role"), sizes ? "d.sz" : "NULL",
      sizes ? " LEFT JOIN messages_fts_docsize d ON d.id = m.id" : "");
}

}  // namespace

base::Result<int64_t> MaxMessageIdStep(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> max, conn.QueryInt("SELECT MAX(id) FROM messages"));
  return max.value_or(0);
}

base::Status FillSearchKeysStep(sql::Conn& conn, int64_t after_id) {
  auto sizes = HasFtsSizes(conn);
  base::Status st = sizes.ok() ? conn.Exec(FillSQL(*sizes), {after_id}) : sizes.status();
  if (!st.ok()) return base::Status::Wrap(st, "writing search keys");
  // The runs of Chinese, Japanese and Korean text the search matches inside.
  return FillCJKRunsStep(conn, after_id);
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
  if (!*done) {
    st = SetBackfillMarker(conn, kBackfillMarker);
    if (!st.ok()) return st;
  }
  return true;
}

}  // namespace tarnwick::db
