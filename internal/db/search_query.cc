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
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search_internal.h"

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

// The typed text of a phrase that holds characters the tokenizer drops
// other than blanks, at its ends (c++, -C, TODO:) or inside a word
// (claude-code, main.go, src/app, snake_case), without its surrounding
// blanks; "" for a phrase of words and blanks alone, which the phrase
// match itself takes as typed.
std::string LiteralOf(std::string_view text) {
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    size_t w = 0;
    if (!IsQueryBlank(base::DecodeRune(text.substr(lo), &w))) break;
    lo += w == 0 ? 1 : w;
  }
  while (hi > lo && static_cast<unsigned char>(text[hi - 1]) < 0x80 && IsQueryBlank(text[hi - 1])) --hi;
  text = text.substr(lo, hi - lo);
  for (char c : text) {
    if (IsDroppedAscii(c) && !IsQueryBlank(static_cast<unsigned char>(c))) return std::string(text);
  }
  return std::string();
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
