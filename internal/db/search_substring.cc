// The substring side of the full-text search: messages that contain a
// phrase of Chinese, Japanese or Korean text anywhere, also inside the
// longer runs that the tokenizer keeps as one word.
//
// A message matches when its text contains the phrase, ASCII letters
// compared without regard to case (as LIKE compares them). It is ranked with
// FTS5's bm25 formula and inputs of the same table (its row and token
// totals, the document's token count), the phrase's frequency being its
// occurrences in the text and its document count the messages that contain
// it, so that its rank sits on the scale of the full-text ranks it is
// merged with.
//
// The same test tells which messages the ranked search matched hold a
// phrase typed with symbols the word index drops (claude-code, c++), read
// in rank order and no further than the page needs (TypedHolders, see
// search_internal.h).
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/search_internal.h"

namespace tarnwick::db {

namespace {

constexpr size_t kSubstringContext = 60;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool HasAsciiLetter(std::string_view s) {
  for (char c : s) {
    if (FoldAscii(c) >= 'a' && FoldAscii(c) <= 'z') return true;
  }
  return false;
}

// The first occurrence of `needle` in `text` at or after `from`, ASCII
// letters folded; npos when there is none.
size_t FindFolded(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || from > text.size() || text.size() - from < needle.size())
    return std::string_view::npos;
  if (!HasAsciiLetter(needle)) {
    const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - text.data());
  }
  auto matches_at = [&](size_t i) {
    for (size_t k = 0; k < needle.size(); ++k) {
      if (FoldAscii(text[i + k]) != FoldAscii(needle[k])) return false;
    }
    return true;
  };
  // A byte of the needle that folding leaves alone (a symbol, a digit, a
  // byte of a longer character) is looked for with memchr, and the needle
  // compared around each: typed phrases hold one (claude-code, main.go).
  size_t anchor = 0;
  while (anchor < needle.size() && FoldAscii(needle[anchor]) >= 'a' && FoldAscii(needle[anchor]) <= 'z')
    ++anchor;
  if (anchor < needle.size()) {
    const char* base = text.data();
    const char* end = base + text.size() - (needle.size() - 1 - anchor);
    for (const char* at = base + from + anchor; at < end;) {
      const void* hit = memchr(at, needle[anchor], static_cast<size_t>(end - at));
      if (hit == nullptr) break;
      const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - base) - anchor;
      if (matches_at(i)) return i;
      at = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
  }
  const char first = FoldAscii(needle.front());
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (FoldAscii(text[i]) == first && matches_at(i)) return i;
  }
  return std::string_view::npos;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A SQLite varint as FTS5 writes its records.
bool ReadVarint64(const unsigned char*& p, const unsigned char* end, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const unsigned char b = *p++;
    if (i == 8) {
      *out = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

std::string_view TextArg(sqlite3_value* v) {
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return std::string_view(text == nullptr ? "" : text, static_cast<size_t>(n));
}

// tw_substring_count(text): occurrences of the phrase (0 for NULL).
void SubstringCountFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* p = static_cast<const SubstringRanking*>(sqlite3_user_data(ctx));
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(CountSubstring(TextArg(argv[0]), p->needle)));
}

// tw_substring_snippet(text): SubstringSearchSnippet of the text.
void SubstringSnippetFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* p = static_cast<const SubstringRanking*>(sqlite3_user_data(ctx));
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string snip = SubstringSearchSnippet(TextArg(argv[0]), p->needle);
  sqlite3_result_text(ctx, snip.data(), static_cast<int>(snip.size()), SQLITE_TRANSIENT);
}

// tw_substring_rank(text, doc_size): the bm25 rank of a message that holds
// the phrase, its size read from the full-text table's size record (the
// average size when the message has none).
void SubstringRankFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* p = static_cast<const SubstringRanking*>(sqlite3_user_data(ctx));
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  double size = p->avgdl;
  if (sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
    const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
    uint64_t v = 0;
    if (ReadVarint64(b, b + sqlite3_value_bytes(argv[1]), &v)) size = static_cast<uint32_t>(v);
  }
  const auto freq = static_cast<double>(CountSubstring(TextArg(argv[0]), p->needle));
  sqlite3_result_double(ctx, Bm25(p->idf, p->avgdl, freq, size));
}

}  // namespace

size_t CountSubstring(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = FindFolded(text, needle, 0); at != std::string_view::npos;
       at = FindFolded(text, needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool HoldsSubstring(std::string_view text, std::string_view needle) {
  return FindFolded(text, needle, 0) != std::string_view::npos;
}

std::string SubstringSearchSnippet(std::string_view text, std::string_view needle) {
  const size_t start = FindFolded(text, needle, 0);
  if (start == std::string_view::npos) return std::string(text.substr(0, 0));
  const size_t end = start + needle.size();
  size_t lo = start > kSubstringContext ? start - kSubstringContext : 0;
  while (lo < start && IsContinuation(text[lo])) ++lo;
  size_t hi = std::min(text.size(), end + kSubstringContext);
  while (hi > end && hi < text.size() && IsContinuation(text[hi])) --hi;
  std::string out;
  if (lo > 0) out += "...";
  out += text.substr(lo, start - lo);
  out += "<mark>";
  out += text.substr(start, end - start);
  out += "</mark>";
  out += text.substr(end, hi - end);
  if (hi < text.size()) out += "...";
  return out;
}

base::Result<FtsTotals> ReadFtsTotals(sql::Conn& conn) {
  auto stmt = conn.Prepare("SELECT block FROM messages_fts_data WHERE id = 1");
  if (!stmt.ok()) return stmt.status();
  TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
  FtsTotals totals;
  if (!row) return totals;
  const std::string block = stmt->Text(0);
  // The record of a table that never held a row is empty.
  if (block.empty()) return totals;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  const auto* end = p + block.size();
  uint64_t rows = 0, tokens = 0;
  if (!ReadVarint64(p, end, &rows)) return base::Status::Error("unreadable full-text totals");
  // One column: its token total.
  if (!ReadVarint64(p, end, &tokens)) return base::Status::Error("unreadable full-text totals");
  totals.rows = static_cast<int64_t>(rows);
  totals.tokens = static_cast<int64_t>(tokens);
  return totals;
}

double Bm25(double idf, double avgdl, double freq, double size) {
  const double k1 = 1.2;
  const double b = 0.75;
  double score = 0.0;
  score += idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * size / avgdl)));
  return -1.0 * score;
}

double Bm25Idf(int64_t rows, int64_t matches) {
  double idf = std::log((static_cast<double>(rows - matches) + 0.5) / (static_cast<double>(matches) + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

base::Result<SubstringRanking> SubstringRankingOf(sql::Conn& conn, std::string needle) {
  TW_ASSIGN_OR_RETURN(FtsTotals totals, ReadFtsTotals(conn));
  int64_t matches = 0;
  {
    ScopedSubstringFunctions counting(conn, SubstringRanking{.needle = needle});
    TW_RETURN_IF_ERROR(counting.status());
    TW_ASSIGN_OR_RETURN(
        std::optional<int64_t> n,
        conn.QueryInt("SELECT COUNT(*) FROM message_cjk_runs WHERE tw_substring_count(runs) > 0"));
    matches = n.value_or(0);
  }
  return RankingFor(std::move(needle), totals, matches);
}

SubstringRanking RankingFor(std::string needle, const FtsTotals& totals, int64_t matches) {
  SubstringRanking r;
  r.needle = std::move(needle);
  r.idf = Bm25Idf(totals.rows, matches);
  r.avgdl = totals.rows > 0 ? static_cast<double>(totals.tokens) / static_cast<double>(totals.rows) : 1.0;
  return r;
}

ScopedSubstringFunctions::ScopedSubstringFunctions(sql::Conn& conn, SubstringRanking params)
    : db_(conn.raw()), params_(std::move(params)) {
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const Fn& f :
       {Fn{"tw_substring_count", 1, SubstringCountFunc}, Fn{"tw_substring_snippet", 1, SubstringSnippetFunc},
        Fn{"tw_substring_rank", 2, SubstringRankFunc}}) {
    rc_ = sqlite3_create_function_v2(db_, f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &params_, f.fn,
                                     nullptr, nullptr, nullptr);
    if (rc_ != SQLITE_OK) break;
    ++registered_;
  }
}

ScopedSubstringFunctions::~ScopedSubstringFunctions() {
  constexpr std::pair<const char*, int> kNames[] = {
      {"tw_substring_count", 1}, {"tw_substring_snippet", 1}, {"tw_substring_rank", 2}};
  for (int i = 0; i < registered_; ++i) {
    sqlite3_create_function_v2(db_, kNames[i].first, kNames[i].second, SQLITE_UTF8, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  }
}

base::Status ScopedSubstringFunctions::status() const {
  if (rc_ == SQLITE_OK) return base::Status::OK();
  return base::Errorf("registering substring functions: {}", sqlite3_errstr(rc_));
}

// ---- The messages that hold a typed phrase (TypedHolders) ----
namespace {

// Messages read in the first batch. A batch is read side by side on the
// search's reader connections in row-id order, and each batch is twice the
// one before: a search that must read most of its hits reads them in few
// rounds, the last ones large, so that the messages' pages are read once
// or twice and not once per hit; one that can stop early reads at most
// about twice what it needed. Each round picks its batch from the hits
// left in one pass (nth_element), so a search pays a pass over its hits
// per round and sorts only what it reads.
constexpr size_t kFirstTypedBatch = 64;

bool RanksBefore(const RankedHit& a, const RankedHit& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  return a.rid < b.rid;
}

}  // namespace

TypedHolders::TypedHolders(std::vector<RankedHit> hits, size_t slots)
    : unread_(std::move(hits)), left_(slots, 0), holder_(slots), state_(slots, State::kNoHits) {
  for (const RankedHit& h : unread_) {
    ++left_[h.slot];
    state_[h.slot] = State::kUnknown;
  }
}

void TypedHolders::SettleKnown(const std::function<bool(int64_t rid)>& holds) {
  const std::vector<State> before = state_;
  for (const RankedHit& h : unread_) {
    if (before[h.slot] != State::kUnknown || !holds(h.rid)) continue;
    if (state_[h.slot] != State::kHolds || RanksBefore(h, holder_[h.slot])) {
      state_[h.slot] = State::kHolds;
      holder_[h.slot] = h;
    }
  }
  for (State& s : state_) {
    if (s == State::kUnknown) s = State::kWordsOnly;
  }
  unread_.clear();
}

base::Status TypedHolders::Settle(const std::vector<uint32_t>& slots, size_t need, const HoldCheck& check) {
  if (need == 0) return base::Status::OK();
  // The `need` best ranks of the sessions that hold the text, the worst on
  // top.
  std::priority_queue<double> best;
  auto add_holder = [&](double rank) {
    if (need == SIZE_MAX) return;
    if (best.size() < need) {
      best.push(rank);
    } else if (rank < best.top()) {
      best.pop();
      best.push(rank);
    }
  };
  std::vector<uint8_t> wanted(state_.size(), 0);
  for (uint32_t slot : slots) {
    wanted[slot] = 1;
    if (state_[slot] == State::kHolds) add_holder(holder_[slot].rank);
  }
  auto settled = [&](const RankedHit& h) { return state_[h.slot] != State::kUnknown; };
  // The unread hits of the sessions asked for; the others' stay for a later
  // call.
  auto others = std::partition(unread_.begin(), unread_.end(),
                               [&](const RankedHit& h) { return wanted[h.slot] != 0 && !settled(h); });
  std::vector<RankedHit> rest(others, unread_.end());
  unread_.erase(others, unread_.end());
  std::vector<RankedHit> pool = std::move(unread_);
  std::vector<std::pair<int64_t, size_t>> by_rid;
  std::vector<int64_t> rids;
  for (size_t size = kFirstTypedBatch; !pool.empty(); size *= 2) {
    // The best `size` hits not read yet, in order, at the front: a
    // session's later hit read in vain (an earlier one holds the text)
    // costs less than a round of its own.
    const size_t n = std::min(size, pool.size());
    if (n < pool.size()) {
      std::nth_element(pool.begin(), pool.begin() + static_cast<ptrdiff_t>(n), pool.end(), RanksBefore);
    }
    std::sort(pool.begin(), pool.begin() + static_cast<ptrdiff_t>(n), RanksBefore);
    // Every unsettled session ranks below the need-th that holds the text
    // (a tie could still sort before it).
    if (need != SIZE_MAX && best.size() >= need && best.top() < pool.front().rank) break;
    by_rid.clear();
    for (size_t i = 0; i < n; ++i) by_rid.emplace_back(pool[i].rid, i);
    std::sort(by_rid.begin(), by_rid.end());
    rids.clear();
    for (const auto& [rid, i] : by_rid) rids.push_back(rid);
    TW_ASSIGN_OR_RETURN(std::vector<uint8_t> got, check(rids));
    if (got.size() != rids.size()) return base::Status::Error("typed-text check gave a wrong count");
    looked_at_ += n;
    std::vector<uint8_t> holds(n, 0);
    for (size_t k = 0; k < n; ++k) holds[by_rid[k].second] = got[k];
    // In rank order: a session's first hit that holds the text settles it;
    // one whose last hit was read without it holds the words only.
    for (size_t i = 0; i < n; ++i) {
      const RankedHit& h = pool[i];
      if (settled(h)) continue;
      if (holds[i] != 0) {
        state_[h.slot] = State::kHolds;
        holder_[h.slot] = h;
        add_holder(h.rank);
      } else if (--left_[h.slot] == 0) {
        state_[h.slot] = State::kWordsOnly;
      }
    }
    // The hits read, and those of the sessions now settled, leave the pool.
    pool.erase(std::remove_if(pool.begin() + static_cast<ptrdiff_t>(n), pool.end(), settled), pool.end());
    pool.erase(pool.begin(), pool.begin() + static_cast<ptrdiff_t>(n));
  }
  unread_ = std::move(rest);
  unread_.insert(unread_.end(), pool.begin(), pool.end());
  return base::Status::OK();
}

}  // namespace tarnwick::db
