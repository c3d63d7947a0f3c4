// The symbols joined to the words of the messages, kept beside the
// full-text table for the search of a phrase typed with symbols.
//
// A phrase typed with symbols the word index drops (user-id, read_file,
// error:, #the) matches every message that holds its words side by side,
// and the messages that hold the typed text itself rank first. Which those
// are is known only from their text: when the words are common and the
// typed form rare, reading every hit to learn that few or none of them
// hold it took seconds (1.3 s at 550,000 messages for a phrase whose words
// stand side by side in 232,000 of them and never joined). This table
// tells of most hits, without their text, that they cannot hold it.
//
// Joins. The bytes of a text are word bytes (ASCII letters and digits, and
// every byte of a character beyond ASCII), blanks (space, the control
// bytes and DEL) and symbols (the other ASCII bytes). A gap is a maximal
// run of bytes that are not word bytes; the word runs before and after it
// are its neighbours. A gap that holds a symbol gives these joins, each a
// 16-bit hash (FNV-1a over a kind byte and the parts below, folded to 16
// bits) of:
//
//   1-3. the last one, two and three bytes of the word before (as many as
//        it has) and the gap's first byte, when that byte is a symbol
//        ("error:" gives r, or and ror with ':');
//   4-6. the gap's last byte, when a symbol, and the first one, two and
//        three bytes of the word after ("#the" gives '#' with t, th, the);
//   7.   the word before's last three bytes (the whole word when shorter,
//        with its length), the whole gap and the word after's first three
//        bytes ("user-id": ser, "-", id).
//
// ASCII letters are folded to lower case, as the typed-text test compares
// them (CountSubstring).
//
// Why a message that holds a typed phrase has the phrase's joins
// (RequiredJoins): where a text holds the phrase, its bytes are the
// phrase's own (letters folded), so each gap inside the phrase is a whole
// gap of the text with the same neighbouring bytes up to the phrase's
// edges. A word of the phrase that begins or ends the phrase may be part
// of a longer word of the text ("user-id" inside "superuser-identity"):
// its k bytes nearest the gap are still the text's word's when it has k of
// them, and are its whole word (join 7) only when it has three or the
// phrase goes on past it. A gap that ends the phrase is the start of
// the text's gap there (joins 1-3 only), one that begins it the end of it
// (4-6 only). Joins are necessary, not sufficient: a message that has them
// all may still not hold the phrase (or share a hash by chance), and the
// search reads it to know; one that lacks one cannot hold the phrase.
//
// The table lists, for each join, the messages that have it:
//
//   message_joins(j INTEGER, first_id INTEGER, last_id INTEGER, ids BLOB,
//                 PRIMARY KEY (j, first_id)) WITHOUT ROWID
//
// `ids` holds message ids ascending from `first_id` (which it starts with,
// unwritten) to `last_id` as little-endian base-128 deltas. A write adds a
// row for each join its messages have, so that a search reads only the
// lists of the joins its phrase needs: a few milliseconds, where a row of
// joins per message (tried first) had the search read every message's
// row, 40 to 130 ms at 1.1 million messages, growing with the history and
// with the number of symbols in it. Rows of one join may cover the same
// ids' range (a bulk load's lanes each write their own); a reader takes
// their union. Small rows are merged every few thousand messages written,
// so that a join's rows stay few however many small writes came.
//
// Deleted messages. A message's id stays in its lists when it goes; no
// search meets it again, unless the id is given to a new message: SQLite
// gives the ids above the highest one left again. So a write of messages
// above `after_id` (the highest id before it) first takes every id above
// it out of the lists (the index on last_id finds the rows that hold
// one), and the trigger messages_joins_gone lowers the mark to the highest
// id left when a delete takes the top messages, so that messages another
// program adds there are ones the search knows nothing of. The trigger
// also counts deleted messages; once many went, an open rewrites the lists
// without them.
//
// The stats row "message_joins_through" holds the id up to which every
// message's joins are listed, kept as the Chinese runs' mark is
// (search_cjk.cc): an open goes on from there, so that it fills a file
// written before the table existed once, and completes the lists of
// messages another program added. A message above the mark is one the
// search knows nothing of.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"

namespace tarnwick::db {

const std::string_view kJoinsSchema = R"sql(
CREATE TABLE IF NOT EXISTS message_joins (
  j INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  ids BLOB NOT NULL,
  PRIMARY KEY (j, first_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_message_joins_last ON message_joins(last_id);
INSERT OR IGNORE INTO stats (key, value) VALUES ('message_joins_stale', 0);
CREATE TRIGGER IF NOT EXISTS messages_joins_gone AFTER DELETE ON messages BEGIN
  UPDATE stats SET value = value + 1 WHERE key = 'message_joins_stale';
  UPDATE stats SET value = (SELECT COALESCE(MAX(id), 0) FROM messages)
    WHERE key = 'message_joins_through' AND value >= old.id
      AND value > (SELECT COALESCE(MAX(id), 0) FROM messages);
END;
)sql";

namespace {

constexpr std::string_view kJoinsThrough = "message_joins_through";
constexpr std::string_view kJoinsStale = "message_joins_stale";
// A write whose messages' ids cross a multiple of the merge period merges
// the small rows (below kSmallRowBytes) of each join written to since the
// last such write: a join gains at most a row per write in between.
constexpr int64_t kMergeEveryIds = 4096;
constexpr size_t kSmallRowBytes = 4096;
std::atomic<int64_t> merge_every_ids{kMergeEveryIds};
// Deleted messages after which an open rewrites the lists without them:
// at least this many, and a quarter of the messages left.
constexpr int64_t kStaleMin = 16384;

enum : uint8_t { kWordByte = 0, kBlankByte = 1, kSymbolByte = 2 };

struct JoinByteClasses {
  uint8_t of[256];
  constexpr JoinByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      const bool word = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      of[c] = word ? kWordByte : (c <= ' ' || c == 0x7f) ? kBlankByte : kSymbolByte;
    }
  }
};
constexpr JoinByteClasses kJoinClasses;

inline uint8_t ClassOf(char c) { return kJoinClasses.of[static_cast<uint8_t>(c)]; }
inline uint8_t Folded(char c) {
  const auto u = static_cast<uint8_t>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<uint8_t>(u + 32) : u;
}

enum JoinKind : uint8_t { kBefore = 1, kAfter = 4, kBetween = 7 };

// FNV-1a, folded to 16 bits. The values are stored: changing the hash or
// the parts hashed needs a new table.
class JoinHash {
 public:
  explicit JoinHash(uint8_t kind) { Add(kind); }
  void Add(uint8_t b) { h_ = (h_ ^ b) * 16777619u; }
  // A word's bytes nearest the gap: their count, then the bytes folded.
  void AddContext(std::string_view word) {
    Add(static_cast<uint8_t>(word.size()));
    for (char c : word) Add(Folded(c));
  }
  void AddGap(std::string_view gap) {
    for (int shift = 0; shift < 32; shift += 8) Add(static_cast<uint8_t>(gap.size() >> shift));
    for (char c : gap) Add(static_cast<uint8_t>(c));
  }
  uint16_t Value() const { return static_cast<uint16_t>((h_ >> 16) ^ (h_ & 0xffff)); }

 private:
  uint32_t h_ = 2166136261u;
};

// One gap and its neighbours: `before` and `after` are the neighbouring
// words' bytes nearest the gap (at most three; empty for none), and each
// `*_whole` tells that they are the text's word's own nearest bytes (the
// whole word when shorter), not those of a phrase's word that may stand
// inside a longer one; `starts` and `ends` tell whether the gap's first and
// last bytes are those of the text's gap.
struct Gap {
  std::string_view before, gap, after;
  bool before_whole = true, after_whole = true;
  bool starts = true, ends = true;
};

// The joins of one gap. Those of the k nearest bytes of a word are given
// when it has k bytes: the same for a text's word as for a phrase's word
// that its end (or start) stands in.
template <typename Sink>
void GapJoins(const Gap& g, Sink&& add) {
  if (g.gap.empty()) return;
  if (g.starts && ClassOf(g.gap.front()) == kSymbolByte) {
    for (size_t k = 1; k <= g.before.size(); ++k) {
      JoinHash h(static_cast<uint8_t>(kBefore + k - 1));
      h.AddContext(g.before.substr(g.before.size() - k));
      h.Add(static_cast<uint8_t>(g.gap.front()));
      add(h.Value());
    }
  }
  if (g.ends && ClassOf(g.gap.back()) == kSymbolByte) {
    for (size_t k = 1; k <= g.after.size(); ++k) {
      JoinHash h(static_cast<uint8_t>(kAfter + k - 1));
      h.Add(static_cast<uint8_t>(g.gap.back()));
      h.AddContext(g.after.substr(0, k));
      add(h.Value());
    }
  }
  if (!g.before.empty() && !g.after.empty() && g.starts && g.ends && g.before_whole && g.after_whole) {
    JoinHash h(kBetween);
    h.AddContext(g.before);
    h.AddGap(g.gap);
    h.AddContext(g.after);
    add(h.Value());
  }
}

bool HoldsSymbol(std::string_view s) {
  for (char c : s) {
    if (ClassOf(c) == kSymbolByte) return true;
  }
  return false;
}

void SortUnique(std::vector<uint16_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Calls fn(id) for the ids of a row, ascending; false when the row does not
// decode (the ids before the fault were given).
template <typename Fn>
bool ForEachId(int64_t first_id, std::string_view ids, Fn&& fn) {
  fn(first_id);
  const auto* p = reinterpret_cast<const uint8_t*>(ids.data());
  const uint8_t* const end = p + ids.size();
  uint64_t id = static_cast<uint64_t>(first_id);
  while (p < end) {
    uint64_t delta = 0;
    const int n = FtsReadLeb128(p, end, &delta);
    if (n == 0 || delta == 0) return false;
    p += n;
    id += delta;
    fn(static_cast<int64_t>(id));
  }
  return true;
}

std::string EncodeIds(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 1; i < ids.size(); ++i) FtsAppendLeb128(out, static_cast<uint64_t>(ids[i] - ids[i - 1]));
  return out;
}

// Adds a list of join `j` (`first_id`, the deltas, up to `last_id`) to
// `table`: a row of its own, or, when a row of the join begins at the same
// id, merged into that row.
base::Status PutJoinRow(sql::Conn& conn, std::string_view table, uint16_t j, int64_t first_id, int64_t last_id,
                        std::string_view deltas) {
  // The table's name is this program's own.
  TW_ASSIGN_OR_RETURN(sql::Stmt insert,
                      conn.Prepare(fmt::format(
                          "INSERT OR IGNORE INTO {} (j, first_id, last_id, ids) VALUES (?1, ?2, ?3, ?4)", table)));
  TW_RETURN_IF_ERROR(insert.BindAll({int64_t{j}, first_id, last_id, sql::Value::Blob(deltas)}));
  TW_RETURN_IF_ERROR(insert.Exec());
  if (conn.Changes() > 0) return base::Status::OK();
  std::vector<int64_t> merged;
  ForEachId(first_id, deltas, [&](int64_t id) { merged.push_back(id); });
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt old, conn.Prepare(fmt::format(
                                           "SELECT ids FROM {} WHERE j = ?1 AND first_id = ?2", table)));
    TW_RETURN_IF_ERROR(old.BindAll({int64_t{j}, first_id}));
    TW_ASSIGN_OR_RETURN(bool row, old.Step());
    if (row) ForEachId(first_id, old.BlobView(0), [&](int64_t id) { merged.push_back(id); });
  }
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return conn.Exec(fmt::format("UPDATE {} SET last_id = ?3, ids = ?4 WHERE j = ?1 AND first_id = ?2", table),
                   {int64_t{j}, first_id, merged.back(), sql::Value::Blob(EncodeIds(merged))});
}

// The same for a list of ids (ascending, each once).
base::Status PutJoinRow(sql::Conn& conn, std::string_view table, uint16_t j, const std::vector<int64_t>& ids) {
  if (ids.empty()) return base::Status::OK();
  return PutJoinRow(conn, table, j, ids.front(), ids.back(), EncodeIds(ids));
}

// Takes every id above `after_id` out of the lists.
base::Status TrimJoinsAbove(sql::Conn& conn, int64_t after_id) {
  struct Row {
    int64_t j, first_id;
    std::vector<int64_t> kept;
  };
  std::vector<Row> rows;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                        conn.Prepare("SELECT j, first_id, ids FROM message_joins WHERE last_id > ?1"));
    TW_RETURN_IF_ERROR(stmt.BindAll({after_id}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      Row r{stmt.Int(0), stmt.Int(1), {}};
      ForEachId(r.first_id, stmt.BlobView(2), [&](int64_t id) {
        if (id <= after_id) r.kept.push_back(id);
      });
      rows.push_back(std::move(r));
    }
  }
  for (const Row& r : rows) {
    TW_RETURN_IF_ERROR(conn.Exec("DELETE FROM message_joins WHERE j = ?1 AND first_id = ?2", {r.j, r.first_id}));
    TW_RETURN_IF_ERROR(PutJoinRow(conn, "message_joins", static_cast<uint16_t>(r.j), r.kept));
  }
  return base::Status::OK();
}

// Every message is looked at now when every one up to `after_id` was
// before; otherwise (messages another program added in between) the mark
// stays where it was, for the next open to go on from.
base::Status AdvanceJoinsMark(sql::Conn& conn, int64_t after_id) {
  return conn.Exec(
      "UPDATE stats SET value = COALESCE((SELECT MAX(id) FROM messages), 0) WHERE key = ?1 AND value >= ?2",
      {kJoinsThrough, after_id});
}

// Merges the small rows of each join that has a row ending above
// `since_id` (its small rows, old ones too, into one), or, with `live`
// (the ids of the messages, ascending), rewrites every join's rows as one
// row of the live ids alone.
base::Status RewriteJoins(sql::Conn& conn, const std::vector<int64_t>* live, int64_t since_id = 0) {
  std::vector<int64_t> joins;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                        conn.Prepare(live != nullptr ? "SELECT DISTINCT j FROM message_joins"
                                                     : "SELECT DISTINCT j FROM message_joins WHERE last_id > ?1 "
                                                       "AND length(ids) < ?2"));
    if (live == nullptr) TW_RETURN_IF_ERROR(stmt.BindAll({since_id, static_cast<int64_t>(kSmallRowBytes)}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      joins.push_back(stmt.Int(0));
    }
  }
  TW_ASSIGN_OR_RETURN(sql::Stmt rows, conn.Prepare("SELECT first_id, ids FROM message_joins WHERE j = ?1"));
  TW_ASSIGN_OR_RETURN(sql::Stmt drop, conn.Prepare("DELETE FROM message_joins WHERE j = ?1 AND first_id = ?2"));
  for (int64_t j : joins) {
    std::vector<int64_t> ids, dropped;
    TW_RETURN_IF_ERROR(rows.BindAll({j}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      const std::string_view blob = rows.BlobView(1);
      if (live == nullptr && blob.size() >= kSmallRowBytes) continue;
      dropped.push_back(rows.Int(0));
      ForEachId(rows.Int(0), blob, [&](int64_t id) {
        if (live == nullptr || std::binary_search(live->begin(), live->end(), id)) ids.push_back(id);
      });
    }
    rows.Reset();
    if (live == nullptr && dropped.size() < 2) continue;
    for (int64_t first : dropped) {
      TW_RETURN_IF_ERROR(drop.BindAll({j, first}));
      TW_RETURN_IF_ERROR(drop.Exec());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TW_RETURN_IF_ERROR(PutJoinRow(conn, "message_joins", static_cast<uint16_t>(j), ids));
  }
  return base::Status::OK();
}

}  // namespace

std::vector<uint16_t> MessageJoins(std::string_view text) {
  std::vector<uint16_t> joins;
  auto add = [&](uint16_t j) { joins.push_back(j); };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t word = i;
    while (i < n && ClassOf(text[i]) == kWordByte) ++i;
    if (i == n) break;
    const size_t gap = i;
    bool symbol = false;
    for (uint8_t c; i < n && (c = ClassOf(text[i])) != kWordByte; ++i) symbol |= c == kSymbolByte;
    if (!symbol) continue;
    size_t after = i;
    while (after < n && after - i < 3 && ClassOf(text[after]) == kWordByte) ++after;
    const size_t before = std::max(word, gap >= 3 ? gap - 3 : 0);
    GapJoins(Gap{.before = text.substr(before, gap - before),
                 .gap = text.substr(gap, i - gap),
                 .after = text.substr(i, after - i)},
             add);
  }
  SortUnique(joins);
  return joins;
}

std::vector<uint16_t> RequiredJoins(std::string_view literal) {
  // The phrase as its runs: word, gap, word, ... (a gap may come first or
  // last).
  struct Run {
    std::string_view text;
    bool word;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < literal.size();) {
    const bool word = ClassOf(literal[i]) == kWordByte;
    size_t j = i;
    while (j < literal.size() && (ClassOf(literal[j]) == kWordByte) == word) ++j;
    runs.push_back(Run{literal.substr(i, j - i), word});
    i = j;
  }
  std::vector<uint16_t> out;
  auto add = [&](uint16_t j) { out.push_back(j); };
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].word || !HoldsSymbol(runs[r].text)) continue;
    Gap g{.before = {}, .gap = runs[r].text, .after = {}};
    const bool first = r == 0, last = r + 1 == runs.size();
    g.starts = !first;
    g.ends = !last;
    if (!first) {
      // A word that begins the phrase may end a longer word of the text:
      // fewer than three of its bytes are then not the word's whole tail.
      const std::string_view w = runs[r - 1].text;
      g.before = w.substr(w.size() > 3 ? w.size() - 3 : 0);
      g.before_whole = w.size() >= 3 || r >= 2;
    }
    if (!last) {
      const std::string_view w = runs[r + 1].text;
      g.after = w.substr(0, 3);
      g.after_whole = w.size() >= 3 || r + 2 < runs.size();
    }
    GapJoins(g, add);
  }
  SortUnique(out);
  return out;
}

// ---- JoinLists ----

void JoinLists::Add(int64_t id, const std::vector<uint16_t>& joins) {
  for (uint16_t j : joins) {
    List& l = lists_[j];
    if (!l.any) {
      l = List{.any = true, .first = id, .last = id, .deltas = {}};
      bytes_ += 8;
    } else if (id > l.last) {
      const size_t before = l.deltas.size();
      FtsAppendLeb128(l.deltas, static_cast<uint64_t>(id - l.last));
      bytes_ += l.deltas.size() - before;
      l.last = id;
    } else if (id != l.last) {
      // Out of order: the list so far becomes a row of its own.
      done_.emplace_back(j, std::move(l));
      l = List{.any = true, .first = id, .last = id, .deltas = {}};
      bytes_ += 8;
    }
  }
}

base::Status JoinLists::Flush(sql::Conn& conn, std::string_view table) {
  for (const auto& [j, l] : done_) TW_RETURN_IF_ERROR(PutJoinRow(conn, table, j, l.first, l.last, l.deltas));
  for (const auto& [j, l] : lists_) TW_RETURN_IF_ERROR(PutJoinRow(conn, table, j, l.first, l.last, l.deltas));
  rows_ += static_cast<int64_t>(done_.size() + lists_.size());
  done_.clear();
  lists_.clear();
  bytes_ = 0;
  return base::Status::OK();
}

// ---- Writes ----

base::Status WriteJoinsStep(sql::Conn& conn, int64_t after_id,
                            const std::vector<std::pair<int64_t, std::vector<uint16_t>>>& joins) {
  base::Status st = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(TrimJoinsAbove(conn, after_id));
    if (!joins.empty()) {
      JoinLists lists;
      int64_t last = after_id;
      for (const auto& [id, js] : joins) {
        lists.Add(id, js);
        last = std::max(last, id);
      }
      TW_RETURN_IF_ERROR(lists.Flush(conn, "message_joins"));
      const int64_t period = std::max<int64_t>(1, merge_every_ids.load());
      if (after_id / period != last / period) {
        TW_RETURN_IF_ERROR(RewriteJoins(conn, nullptr, (after_id / period - 1) * period));
      }
    }
    return AdvanceJoinsMark(conn, after_id);
  }();
  if (!st.ok()) return base::Status::Wrap(st, "writing message joins");
  return base::Status::OK();
}

base::Status FillJoinsStep(sql::Conn& conn, int64_t after_id) {
  base::Status st = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(TrimJoinsAbove(conn, after_id));
    TW_ASSIGN_OR_RETURN(sql::Stmt texts,
                        conn.PrepareUncached("SELECT id, content FROM messages WHERE id > ?1 ORDER BY id"));
    TW_RETURN_IF_ERROR(texts.BindAll({after_id}));
    JoinLists lists;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, texts.Step());
      if (!row) break;
      lists.Add(texts.Int(0), MessageJoins(texts.TextView(1)));
      if (lists.bytes() >= JoinLists::kFlushBytes) TW_RETURN_IF_ERROR(lists.Flush(conn, "message_joins"));
    }
    TW_RETURN_IF_ERROR(lists.Flush(conn, "message_joins"));
    return AdvanceJoinsMark(conn, after_id);
  }();
  if (!st.ok()) return base::Status::Wrap(st, "writing message joins");
  return base::Status::OK();
}

base::Status MarkJoinsComplete(sql::Conn& conn, std::string_view schema) {
  // The schema name is this program's own.
  base::Status st = conn.Exec(fmt::format("UPDATE {0}.stats SET value = COALESCE((SELECT MAX(id) FROM "
                                          "{0}.messages), 0) WHERE key = ?1",
                                          schema),
                              {kJoinsThrough});
  if (!st.ok()) return base::Status::Wrap(st, "writing message joins");
  return base::Status::OK();
}

base::Status BackfillJoinsLocked(sql::Conn& conn, bool keys_complete) {
  base::Status st = conn.ExecScript(kJoinsSchema);
  if (!st.ok()) return base::Status::Wrap(st, "creating message_joins");
  // No mark yet (a file written before the table) reads every message.
  auto through = conn.QueryInt("SELECT value FROM stats WHERE key = ?1", {kJoinsThrough});
  if (!through.ok()) return base::Status::Wrap(through.status(), "probing message joins");
  auto max = MaxMessageIdStep(conn);
  if (!max.ok()) return base::Status::Wrap(max.status(), "probing message joins");
  const int64_t after = through->value_or(0);
  if (*max > after || !through->has_value()) {
    const auto started = std::chrono::steady_clock::now();
    auto tx = sql::Tx::Begin(conn);
    if (!tx.ok()) return base::Status::Wrap(tx.status(), "writing message joins");
    TW_RETURN_IF_ERROR(FillJoinsStep(conn, after));
    st = conn.Exec(
        "INSERT INTO stats (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {kJoinsThrough, *max});
    if (st.ok()) st = tx->Commit();
    if (!st.ok()) return base::Status::Wrap(st, "writing message joins");
    if (*max > after) {
      base::Logf("migration: listed the symbol joins of messages above id {} in {}", after,
                 base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)));
    }
  }
  // The lists of many deleted messages: rewritten with the live ids alone
  // (those that have search keys, every message when they are complete).
  if (!keys_complete) return base::Status::OK();
  auto stale = conn.QueryInt("SELECT value FROM stats WHERE key = ?1", {kJoinsStale});
  auto messages = conn.QueryInt("SELECT value FROM stats WHERE key = 'message_count'");
  if (!stale.ok() || !messages.ok()) return base::Status::OK();
  if (stale->value_or(0) < std::max(kStaleMin, messages->value_or(0) / 4)) return base::Status::OK();
  const auto started = std::chrono::steady_clock::now();
  st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    std::vector<int64_t> live;
    {
      TW_ASSIGN_OR_RETURN(sql::Stmt ids,
                          conn.Prepare("SELECT message_id FROM message_search_keys ORDER BY message_id"));
      for (;;) {
        TW_ASSIGN_OR_RETURN(bool row, ids.Step());
        if (!row) break;
        live.push_back(ids.Int(0));
      }
    }
    TW_RETURN_IF_ERROR(RewriteJoins(conn, &live));
    TW_RETURN_IF_ERROR(conn.Exec("UPDATE stats SET value = 0 WHERE key = ?1", {kJoinsStale}));
    return tx.Commit();
  }();
  if (!st.ok()) return base::Status::Wrap(st, "rewriting message joins");
  base::Logf("migration: rewrote the symbol joins without {} deleted messages in {}", stale->value_or(0),
             base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - started)));
  return base::Status::OK();
}

// ---- Reads ----

base::Result<int64_t> JoinsThrough(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> through,
                      conn.QueryInt("SELECT value FROM stats WHERE key = ?1", {kJoinsThrough}));
  return through.value_or(0);
}

base::Result<int64_t> ExcludeWithoutJoins(sql::Conn& conn, const std::vector<uint16_t>& required,
                                          int64_t first_id, std::vector<uint8_t>& found) {
  if (required.empty() || found.empty() || required.size() > 255) return 0;
  TW_ASSIGN_OR_RETURN(int64_t through, JoinsThrough(conn));
  const int64_t last = std::min(through, first_id + static_cast<int64_t>(found.size()) - 1);
  if (last < first_id) return 0;
  const size_t span = static_cast<size_t>(last - first_id + 1);
  // How many of the joins, in order, each message has been met in.
  std::vector<uint8_t> met(span, 0);
  TW_ASSIGN_OR_RETURN(sql::Stmt rows, conn.Prepare("SELECT first_id, ids FROM message_joins WHERE j = ?1"));
  for (size_t k = 0; k < required.size(); ++k) {
    TW_RETURN_IF_ERROR(rows.BindAll({int64_t{required[k]}}));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      const bool whole = ForEachId(rows.Int(0), rows.BlobView(1), [&](int64_t id) {
        if (id < first_id || id > last) return;
        uint8_t& m = met[static_cast<size_t>(id - first_id)];
        if (m == k) m = static_cast<uint8_t>(k + 1);
      });
      if (!whole) {
        // A list that does not decode tells nothing: nothing is excluded.
        rows.Reset();
        return 0;
      }
    }
    rows.Reset();
  }
  int64_t excluded = 0;
  for (size_t i = 0; i < span; ++i) {
    if (met[i] == required.size() || found[i] != 0) continue;
    found[i] = 1;
    ++excluded;
  }
  return excluded;
}

void SetJoinsMergePeriod(int64_t ids) { merge_every_ids.store(ids > 0 ? ids : kMergeEveryIds); }

base::Status ForEachListedJoin(sql::Conn& conn, const std::function<void(uint16_t j, int64_t id)>& fn) {
  TW_ASSIGN_OR_RETURN(sql::Stmt rows, conn.Prepare("SELECT j, first_id, ids FROM message_joins"));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    const auto j = static_cast<uint16_t>(rows.Int(0));
    if (!ForEachId(rows.Int(1), rows.BlobView(2), [&](int64_t id) { fn(j, id); }))
      return base::Status::Error("a list of message joins does not decode");
  }
  return base::Status::OK();
}

}  // namespace tarnwick::db
