// What the full-text search runs for the text a user typed.
//
// FTS5's query language reads most of what developers search their history
// for as syntax: the dot of main.go, the hyphen of claude-code, the colon
// of user:auth, a lone quote or parenthesis. The search keeps the parts of
// that language whose meaning is plain when they are well formed (a quoted
// phrase, AND, OR and NOT between two terms, a trailing * that makes the
// word before it a prefix) and hands every other token to FTS5 as a quoted
// string, which the tokenizer splits the way it split the stored text, so
// that main.go finds the messages that hold main.go.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search_internal.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// Blanks separate tokens; so do control characters, which no word holds (a
// NUL would end the expression where FTS5 reads it).
bool IsQueryBlank(char32_t r) { return base::IsSpaceRune(r) || r < 0x20 || r == 0x7F; }

// One piece of the typed query.
struct QueryItem {
  std::string text;     // a term's text (without its quotes), or the operator
  bool op = false;      // AND, OR or NOT as typed
  bool prefix = false;  // a trailing * made the last word a prefix
  bool stars = false;   // a token made of * alone
};

std::vector<QueryItem> LexQuery(std::string_view q) {
  std::vector<QueryItem> items;
  size_t i = 0;
  while (i < q.size()) {
    size_t w = 0;
    if (IsQueryBlank(base::DecodeRune(q.substr(i), &w))) {
      i += w;
      continue;
    }
    if (q[i] == '"') {
      const size_t close = q.find('"', i + 1);
      if (close != std::string_view::npos) {
        QueryItem t;
        t.text = std::string(q.substr(i + 1, close - i - 1));
        i = close + 1;
        if (i < q.size() && q[i] == '*') {
          t.prefix = true;
          while (i < q.size() && q[i] == '*') ++i;
        }
        items.push_back(std::move(t));
        continue;
      }
      // A quote that nothing closes is part of the token it begins.
    }
    size_t end = i;
    while (end < q.size()) {
      size_t n = 0;
      if (IsQueryBlank(base::DecodeRune(q.substr(end), &n))) break;
      end += n;
    }
    std::string_view tok = q.substr(i, end - i);
    i = end;
    QueryItem t;
    if (tok == "AND" || tok == "OR" || tok == "NOT") {
      t.op = true;
      t.text = std::string(tok);
    } else {
      std::string_view word = tok;
      while (!word.empty() && word.back() == '*') word.remove_suffix(1);
      if (word.empty()) {
        t.stars = true;
        t.text = std::string(tok);
      } else {
        t.prefix = word.size() < tok.size();
        t.text = std::string(word);
      }
    }
    items.push_back(std::move(t));
  }
  return items;
}

// Whether the index's tokenizer finds any word in `text`: a quoted string
// without one matches nothing. One tokenizer serves every search; a query is
// short, so they take turns.
bool HasWords(std::string_view text) {
  static std::mutex mu;
  static std::unique_ptr<FtsTokenizer> tokenizer;
  static bool failed = false;
  std::lock_guard<std::mutex> lock(mu);
  if (tokenizer == nullptr && !failed) {
    auto made = FtsTokenizer::New();
    if (made.ok()) {
      tokenizer = std::move(made).value();
    } else {
      failed = true;
    }
  }
  if (tokenizer != nullptr) {
    auto stream = tokenizer->Tokenize(text);
    if (stream.ok()) return !stream->empty();
  }
  // Without a tokenizer (no FTS5 at all) a letter or digit is a word.
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    const char32_t r = base::DecodeRune(text.substr(i), &w);
    i += w;
    if (r >= 0x80 || (r >= '0' && r <= '9') || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z')) return true;
  }
  return false;
}

// A character the tokenizer drops, read on an ASCII byte: anything but a
// letter or digit (the underscore too). Bytes of other characters count as
// kept: whether the tokenizer keeps one depends on its category.
bool IsDroppedAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// The typed text of a phrase that begins or ends with dropped characters,
// without its surrounding blanks; "" for any other phrase.
std::string LiteralOf(std::string_view text) {
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    size_t w = 0;
    if (!IsQueryBlank(base::DecodeRune(text.substr(lo), &w))) break;
    lo += w == 0 ? 1 : w;
  }
  while (hi > lo && static_cast<unsigned char>(text[hi - 1]) < 0x80 && IsQueryBlank(text[hi - 1])) --hi;
  text = text.substr(lo, hi - lo);
  if (text.empty() || !(IsDroppedAscii(text.front()) || IsDroppedAscii(text.back()))) return std::string();
  return std::string(text);
}

void AppendQuoted(std::string* out, std::string_view text, bool prefix) {
  *out += '"';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
  if (prefix) *out += '*';
}

}  // namespace

bool IsCJKRune(char32_t r) {
  return (r >= 0x1100 && r <= 0x11FF) ||  // Hangul Jamo
         (r >= 0x3005 && r <= 0x3007) ||  // iteration marks, ideographic zero
         (r >= 0x3040 && r <= 0x30FF) ||  // Hiragana, Katakana
         (r >= 0x3100 && r <= 0x312F) ||  // Bopomofo
         (r >= 0x3130 && r <= 0x318F) ||  // Hangul compatibility Jamo
         (r >= 0x31A0 && r <= 0x31FF) ||  // Bopomofo extended, Katakana extensions
         (r >= 0x3400 && r <= 0x4DBF) ||  // CJK extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||  // CJK unified ideographs
         (r >= 0xA960 && r <= 0xA97F) ||  // Hangul Jamo extended A
         (r >= 0xAC00 && r <= 0xD7FF) ||  // Hangul syllables, Jamo extended B
         (r >= 0xF900 && r <= 0xFAFF) ||  // CJK compatibility ideographs
         (r >= 0xFF66 && r <= 0xFFDC) ||  // halfwidth Katakana and Hangul
         (r >= 0x20000 && r <= 0x3134F);  // CJK extensions B to G
}

bool IsAllCJK(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    if (!IsCJKRune(base::DecodeRune(text.substr(i), &w))) return false;
    i += w;
  }
  return true;
}

bool HasCJK(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0xE1) {
      ++i;  // ASCII, and the two-byte forms below U+1000, hold none
      continue;
    }
    size_t w = 0;
    const char32_t r = base::DecodeRune(text.substr(i), &w);
    if (IsCJKRune(r)) return true;
    i += w;
  }
  return false;
}

TypedSearch ParseSearchQuery(std::string_view query) {
  std::vector<QueryItem> items = LexQuery(query);
  TypedSearch out;
  // Terms without a word match nothing: they are left out.
  std::vector<QueryItem> kept;
  bool only_stars = true;
  for (QueryItem& it : items) {
    if (!it.op && (it.stars || !HasWords(it.text))) {
      only_stars = only_stars && it.stars;
      continue;
    }
    kept.push_back(std::move(it));
  }
  // An operator stands only between two terms; anywhere else it is the
  // word the user typed.
  std::vector<QueryItem> resolved;
  std::string taken_as_word;
  for (size_t i = 0; i < kept.size(); ++i) {
    QueryItem& it = kept[i];
    if (it.op) {
      const bool after_term = !resolved.empty() && !resolved.back().op;
      const bool before_term = i + 1 < kept.size() && !kept[i + 1].op;
      if (!after_term || !before_term) {
        it.op = false;
        if (taken_as_word.empty()) taken_as_word = it.text;
      }
    }
    resolved.push_back(std::move(it));
  }
  int terms = 0;
  for (const QueryItem& it : resolved) {
    if (it.op) {
      out.match += " " + it.text + " ";
      continue;
    }
    if (!out.match.empty() && !out.match.ends_with(' ')) out.match += ' ';
    AppendQuoted(&out.match, it.text, it.prefix);
    ++terms;
  }
  if (terms == 0) {
    out.notice = only_stars && !items.empty()
                     ? "nothing to search for: * marks a prefix after a word, as in err*"
                     : "nothing to search for: the query holds no letters or digits";
    return out;
  }
  out.single_phrase = resolved.size() == 1;
  out.prefix = out.single_phrase && resolved.front().prefix;
  if (out.single_phrase && IsAllCJK(resolved.front().text)) out.substring = resolved.front().text;
  if (out.single_phrase && !out.prefix && out.substring.empty())
    out.literal = LiteralOf(resolved.front().text);
  if (!taken_as_word.empty()) {
    out.notice = fmt::format("{} was searched as a word: AND, OR and NOT join two terms", taken_as_word);
  }
  return out;
}

}  // namespace tarnwick::db

// The full-text search of a phrase whose edge symbols the word index drops
// (c++, -C, #include): FTS5 finds every message with the words inside, and
// of those the ones that hold the typed text itself come first.
//
// The statement is the plain query's (search.cc) with one more ordering key
// ahead of the rank: whether the message holds the typed text, ASCII
// letters compared without regard to case (as LIKE compares them). It picks
// each session's best message by that key first, orders the page by it, and
// gives a holding message the substring snippet, which marks the typed text
// whole where FTS5 would mark only its word. A name hit holds the text by
// construction and sorts with the holding messages, after them by its rank
// of 0.0. Recency order is left as it is: only the snippets change.
namespace tarnwick::db {

base::Result<SearchPage> DB::LiteralSearch(const base::Context& ctx, const SearchFilter& filter,
                                           const TypedSearch& q, int64_t limit, std::string_view phrase) {
  const bool recency = filter.sort == "recency";
  const std::string sys_m = SystemPrefixCallSQL("m.content", "m.role");
  const std::string sys_m2 = SystemPrefixCallSQL("m2.content", "m2.role");
  const std::string order = recency ? "jd IS NULL, jd DESC, session_id ASC"
                                    : "miss ASC, rank ASC, pos ASC, jd IS NULL, jd DESC, session_id ASC";
  const std::string pos = recency ? "0" : "instr(LOWER(m.content), LOWER(?2))";
  const std::string query = fmt::format(R"sql(
WITH best AS (
  SELECT rid, rank, miss, srow, ord FROM (
    SELECT rid, rank, miss, srow, ord,
           ROW_NUMBER() OVER (PARTITION BY srow ORDER BY miss, rank, ord, rid) AS rn FROM (
      SELECT f.rowid AS rid, f.rank AS rank, (tw_substring_count(m.content) = 0) AS miss,
             s.rowid AS srow, m.ordinal AS ord
      FROM messages_fts f JOIN messages m ON m.id = f.rowid JOIN sessions s ON s.id = m.session_id
      WHERE messages_fts MATCH ?1 AND s.deleted_at IS NULL AND m.is_system = 0 AND {0}
        AND (?4 = '' OR s.project = ?4)))
  WHERE rn = 1
),
page AS MATERIALIZED (
  SELECT * FROM (
    SELECT s.id AS session_id, b.rid AS rid, b.ord AS ordinal, b.rank AS rank, b.miss AS miss, {3} AS pos,
           COALESCE(s.ended_at, s.started_at, '') AS ended,
           julianday(COALESCE(s.ended_at, s.started_at, '')) AS jd
    FROM best b JOIN messages m ON m.id = b.rid JOIN sessions s ON s.rowid = b.srow
    UNION ALL
    SELECT s.id, NULL, -1, 0.0, 0, 0, COALESCE(s.ended_at, s.started_at, ''),
           julianday(COALESCE(s.ended_at, s.started_at, ''))
    FROM sessions s
    WHERE s.deleted_at IS NULL AND (?4 = '' OR s.project = ?4)
      AND (s.display_name LIKE ?3 ESCAPE '\' OR s.first_message LIKE ?3 ESCAPE '\')
      AND s.rowid NOT IN (SELECT srow FROM best)
      AND EXISTS (SELECT 1 FROM messages m2 WHERE m2.session_id = s.id AND m2.is_system = 0 AND {1})
  ) ORDER BY {2} LIMIT ?5 OFFSET ?6
)
SELECT p.session_id, s.project, s.agent, COALESCE(s.display_name, s.first_message, '') AS name, p.ordinal, p.ended,
       CASE WHEN p.rid IS NOT NULL AND p.miss = 0
              THEN tw_substring_snippet((SELECT content FROM messages WHERE id = p.rid))
            WHEN p.rid IS NOT NULL
              THEN (SELECT snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32)
                    FROM messages_fts WHERE messages_fts MATCH ?1 AND messages_fts.rowid = p.rid)
            WHEN s.display_name LIKE ?3 ESCAPE '\' THEN s.display_name
            WHEN s.first_message LIKE ?3 ESCAPE '\' THEN s.first_message
            ELSE COALESCE(s.display_name, s.first_message, '') END AS snip,
       p.rank
FROM page p JOIN sessions s ON s.id = p.session_id
ORDER BY {2})sql",
                                        sys_m, sys_m2, order, pos);

  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "searching");
  sql::ScopedContext scoped(lease->conn(), ctx);
  // Only the counting and snippet functions are used: the ranks are FTS5's.
  ScopedSubstringFunctions fns(lease->conn(), SubstringRanking{.needle = q.literal});
  if (!fns.status().ok()) return base::Status::Wrap(fns.status(), "searching");
  const std::string like = LikeContains(phrase);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({q.match, phrase, like, filter.project, limit + 1,
                                               std::max<int64_t>(filter.cursor, 0)})
                              : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "searching");
  return ReadSearchPage(*stmt, filter, limit);
}

}  // namespace tarnwick::db
