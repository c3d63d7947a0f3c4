// The Chinese, Japanese and Korean text of the messages, kept beside the
// full-text table for the search to find a word inside a longer run.
//
// These scripts run words together without blanks, and the tokenizer keeps
// a whole run as one word: a search for 加号 does not find 这个加号也支持一下.
// The search matches such a word as a substring instead, and reading every
// message's text for it costs seconds on a large index; this table holds
// only the runs of those characters, a small part of the text:
//
//   message_cjk_runs(message_id INTEGER PRIMARY KEY REFERENCES messages
//                    ON DELETE CASCADE, runs TEXT NOT NULL)
//
// `runs` is each maximal run of such characters of the message's text, in
// order, one a line; a message without any has no row. The rows of new
// messages are written with their search keys, in the same transaction
// (FillCJKRunsStep); deleting a message deletes its row. The stats row
// "cjk_runs_through" holds the id up to which every message was looked at;
// an open goes on from there, so that it fills a file written before the
// table existed once and completes the rows of messages another program
// added.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/backfills.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"

namespace tarnwick::db {

const std::string_view kCJKRunsSchema = R"sql(
CREATE TABLE IF NOT EXISTS message_cjk_runs (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  runs TEXT NOT NULL
);
)sql";

namespace {

constexpr std::string_view kCJKRunsThrough = "cjk_runs_through";

// tw_cjk_runs(text): CJKRuns of the text, NULL when it holds none.
void CJKRunsFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  std::string runs = CJKRuns(std::string_view(text == nullptr ? "" : text, static_cast<size_t>(n)));
  if (runs.empty()) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text(ctx, runs.data(), static_cast<int>(runs.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string CJKRuns(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    // Most text is ASCII: eight bytes at a time while none has its top bit.
    if (!in_run) {
      uint64_t word;
      while (i + sizeof word <= text.size() &&
             (std::memcpy(&word, text.data() + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
        i += sizeof word;
      }
      if (i >= text.size()) break;
    }
    // ASCII and the two-byte forms (below U+0800) hold none of them.
    if (static_cast<unsigned char>(text[i]) < 0xE0) {
      in_run = false;
      ++i;
      continue;
    }
    size_t w = 0;
    const char32_t r = base::DecodeRune(text.substr(i), &w);
    if (IsCJKRune(r)) {
      if (!in_run && !out.empty()) out += '\n';
      out.append(text.substr(i, w));
      in_run = true;
    } else {
      in_run = false;
    }
    i += w;
  }
  return out;
}

int RegisterCJKRunsFunction(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tw_cjk_runs", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    CJKRunsFunc, nullptr, nullptr, nullptr);
}

namespace {

// Every message is looked at now when every one up to `after_id` was
// before; otherwise (messages another program added in between) the mark
// stays where it was, for the next open to go on from.
base::Status AdvanceCJKRunsMark(sql::Conn& conn, int64_t after_id) {
  return conn.Exec(
      "UPDATE stats SET value = COALESCE((SELECT MAX(id) FROM messages), 0) WHERE key = ?1 AND value >= ?2",
      {kCJKRunsThrough, after_id});
}

}  // namespace

base::Status FillCJKRunsStep(sql::Conn& conn, int64_t after_id) {
  base::Status st = conn.Exec(
      "INSERT OR REPLACE INTO message_cjk_runs (message_id, runs) "
      "SELECT id, r FROM (SELECT id, tw_cjk_runs(content) AS r FROM messages WHERE id > ?1) WHERE r IS NOT "
      "NULL",
      {after_id});
  if (st.ok()) st = AdvanceCJKRunsMark(conn, after_id);
  if (!st.ok()) return base::Status::Wrap(st, "writing cjk runs");
  return base::Status::OK();
}

base::Status WriteCJKRunsStep(sql::Conn& conn, int64_t after_id,
                              const std::vector<std::pair<int64_t, std::string>>& runs) {
  base::Status st = base::Status::OK();
  if (!runs.empty()) {
    auto stmt = conn.Prepare("INSERT OR REPLACE INTO message_cjk_runs (message_id, runs) VALUES (?1, ?2)");
    st = stmt.ok() ? base::Status::OK() : stmt.status();
    for (size_t i = 0; st.ok() && i < runs.size(); ++i) {
      st = stmt->Bind(1, runs[i].first);
      if (st.ok()) st = stmt->Bind(2, runs[i].second);
      if (st.ok()) st = stmt->Exec();
    }
  }
  if (st.ok()) st = AdvanceCJKRunsMark(conn, after_id);
  if (!st.ok()) return base::Status::Wrap(st, "writing cjk runs");
  return base::Status::OK();
}

base::Status BackfillCJKRunsLocked(sql::Conn& conn) {
  base::Status st = conn.ExecScript(kCJKRunsSchema);
  if (!st.ok()) return base::Status::Wrap(st, "creating message_cjk_runs");
  // No mark yet (a file written before the table) reads every message.
  auto through = conn.QueryInt("SELECT value FROM stats WHERE key = ?1", {kCJKRunsThrough});
  if (!through.ok()) return base::Status::Wrap(through.status(), "probing cjk runs");
  auto max = MaxMessageIdStep(conn);
  if (!max.ok()) return base::Status::Wrap(max.status(), "probing cjk runs");
  const int64_t after = through->value_or(0);
  if (*max <= after && through->has_value()) return base::Status::OK();
  const auto started = std::chrono::steady_clock::now();
  auto tx = sql::Tx::Begin(conn);
  if (!tx.ok()) return base::Status::Wrap(tx.status(), "writing cjk runs");
  TW_RETURN_IF_ERROR(FillCJKRunsStep(conn, after));
  st = conn.Exec(
      "INSERT INTO stats (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {kCJKRunsThrough, *max});
  if (st.ok()) st = tx->Commit();
  if (!st.ok()) return base::Status::Wrap(st, "writing cjk runs");
  if (*max > after) {
    base::Logf("migration: wrote cjk runs of messages above id {} in {}", after,
               base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)));
  }
  return base::Status::OK();
}

}  // namespace tarnwick::db
