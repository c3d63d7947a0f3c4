// The full-text search of one word or one phrase (a prefix included),
// ranked on the search keys.
//
// The answer is the plain query's (search.cc), computed another way. The
// plain query ranks every matching message with FTS5's bm25, numbers each
// session's matches by (rank, ordinal, row id) in a window and reads every
// matching message row to filter it. For a word in most messages that is
// seconds. Here:
//
//   1. One walk over the matches hands each matching row with its search
//      key (session row, ordinal, whether the search shows it, the document
//      size the full-text table stored) to tw_collect_hit, an auxiliary
//      function of ours, which counts the row and keeps the rows the search
//      may show with their number of phrase instances; the statement itself
//      returns no rows. The walk may be split into row-id ranges that idle
//      reader connections, checked to read one and the same committed
//      state, take in turn. A prefix that no prefix index covers is walked
//      as the terms it stands for (see "A prefix walked as its terms").
//      Reading a key costs about as much as the rest of a row's walk, so a
//      long walk keeps every key it read in memory (SearchKeyCache, with
//      the index version it was read at), and later walks at that version
//      take the keys from there. A walk with few matches joins each row to
//      its key in the statement; a long one without kept keys reads all
//      keys of its range in one pass after it and keeps them.
//   2. bm25 is computed here with FTS5's own formula and inputs: the row and
//      token totals of the table, the number of rows the phrase matches
//      (counted by the walk) and each row's instances and size. The result
//      is the same double FTS5 gives. A word of Chinese, Japanese or Korean
//      characters is also looked for inside the runs of those characters
//      that the messages hold (search_cjk.cc): over the same row-id range,
//      each holding message becomes a hit ranked with the same formula
//      (search_substring.cc), and one that both sides find keeps the better
//      rank.
//   3. Each session's best message is its minimum (rank, ordinal, row id);
//      name hits come from the plain query's own condition. For a phrase
//      typed with symbols the word index drops (c++, claude-code) the
//      plain query puts first the messages that hold the typed text; here
//      the messages are read in rank order, no further than the page
//      needs, to tell which sessions hold it and by which best message
//      (TypedHolders, search_substring.cc).
//   4. The sessions are ordered by the plain query's keys. The match
//      position, which only breaks ties of rank, is read for the sessions
//      whose rank ties another one within the requested rows; snippets and
//      names are made for the page's rows only (a prefix's snippets from a
//      copy of the page's rows, see PageSnippets).
//
// Anything the walk cannot vouch for (a query of several phrases, a
// configured rank function, a match without a key or size, reader
// connections that saw different states) makes it answer nullopt, and the
// caller runs the plain query.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/checked_int.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/fulltext/fts_segment.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search.h"
#include "internal/db/search_internal.h"
#include "internal/db/sql/snapshot_readers.h"

namespace tarnwick::db {

namespace {

// Connections one walk may use at most (the reader pool's size).
constexpr size_t kMaxWalkers = 4;
// Ranges of row ids a split walk is cut into, per walker, at most.
constexpr size_t kChunksPerWalker = 4;
// Statements over the terms of a prefix per walker that more ranges may
// cost, at most: each costs a seek of its term in every segment.
constexpr size_t kTermWalksPerWalker = 16;
// Message ids from the lowest to the highest whose keys a search keeps at
// most (16 bytes each); an index with more is walked with its keys joined.
constexpr int64_t kMaxCachedKeys = int64_t{4} << 20;

// What the collecting function saw of the query and the table.
struct WalkTotals {
  bool seen = false;
  bool failed = false;
  int phrases = 0;
  int64_t rows = 0;    // rows of the full-text table
  int64_t tokens = 0;  // tokens of all its documents
};

}  // namespace

// Every message's search key at one index version, by message id.
struct SearchKeyCache {
  // The search key of one message as the walks use it.
  struct Key {
    int32_t session_rowid = 0;
    int32_t ordinal = 0;
    uint32_t size = 0;
    uint8_t searchable = 0;
    uint8_t present = 0;  // the message has a key with a size
  };

  uint64_t version = 0;
  int64_t first_id = 0;
  std::vector<Key> keys;  // keys[id - first_id]

  const Key* Find(int64_t id) const {
    if (id < first_id || id - first_id >= static_cast<int64_t>(keys.size())) return nullptr;
    const Key& k = keys[static_cast<size_t>(id - first_id)];
    return k.present ? &k : nullptr;
  }
};

namespace {

using CachedKey = SearchKeyCache::Key;

// A matching message that the search may show, in a session it may show.
struct Hit {
  int64_t rid;
  int64_t ordinal;
  uint32_t slot;  // index into the session list
  uint32_t freq;
  uint32_t size;
};

// Hits in chunks: growing one vector of hundreds of thousands would copy it
// and fault its fresh pages in again at every doubling.
class HitList {
 public:
  void Add(const Hit& h) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(h);
  }
  template <typename F>
  void ForEach(F f) const {
    for (const auto& c : chunks_) {
      for (const Hit& h : c) f(h);
    }
  }

 private:
  static constexpr size_t kChunk = 16384;
  std::vector<std::vector<Hit>> chunks_;
};

struct SessionIndex;

// A matching row as the walk's statement gives it, before its key is read.
struct RawHit {
  int64_t rid;
  uint32_t freq;
};

// How a walk reads the search keys of its rows.
enum class KeySource {
  kJoin,    // joined to each row in the walk's statement
  kCache,   // from the kept keys
  kRead,    // read after the walk in one pass over its range, and kept
};

// The walk of one range, as the collecting function fills it on the thread
// that steps the walk's statement.
struct Collector {
  const SessionIndex* sessions = nullptr;
  KeySource source = KeySource::kJoin;
  const SearchKeyCache* cache = nullptr;  // with kCache
  WalkTotals totals;
  int64_t matches = 0;      // every row the match gave
  bool unkeyed = false;     // a row without a key or a size ended the walk
  bool expanded = false;    // a prefix walked as its terms (kept as raw rows)
  std::vector<RawHit> raw;  // with kRead or expanded: every row the match gave
  HitList hits;             // the rows the search may show, with their keys
};
thread_local Collector* tls_collector = nullptr;

int32_t SlotOf(const SessionIndex& index, int64_t rowid);

// A SQLite varint (as the full-text table writes its size records), read as
// FTS5 reads a column size.
bool ReadSizeVarint(const unsigned char* p, int n, uint32_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < n && i < 9; ++i) {
    const unsigned char b = p[i];
    if (i == 8) {
      v = (v << 8) | b;
      *out = static_cast<uint32_t>(v);
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      *out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

// ---- A prefix walked as its terms ----
//
// A prefix that no prefix index of the table covers (the table has them for
// one and two characters) makes FTS5 gather every term that begins so and
// merge their doclists, positions and all, into one list in memory, at each
// statement that reads it, whatever row-id range the statement asks for:
// each walker of a split walk would merge the whole list again. A plain
// term's list instead is read from the walker's range on. So such a prefix
// is walked as the terms it stands for, each over the walker's range, and
// the rows a walker got from several terms are summed into one row: the
// prefix's instances in a row are those of its terms (each position holds
// one token), and the rows it matches are the rows of any of them, the same
// inputs to bm25 as FTS5's own merge gives.
//
// The terms are read from the index itself: each segment's %_idx rows name
// the leaves that hold terms, by a prefix of each leaf's first term, and a
// leaf's page index gives the offset of each term on it, so the terms are
// read without their doclists (see fulltext/fts_segment.cc for the layout).

// Terms a prefix is walked as at most; one with more takes FTS5's merge. A
// term's statement costs a seek in every segment (tens of microseconds) at
// each range of each walker, so a prefix of many small terms is merged
// sooner by FTS5.
constexpr size_t kMaxPrefixTerms = 64;
// Characters of the prefixes the table's prefix indexes cover, at most.
constexpr size_t kPrefixIndexMaxChars = 2;

// The tokens of `text` as the table's tokenizer gives them for a query
// (`flags` adds FTS5_TOKENIZE_PREFIX for a prefix); nullopt when it fails.
std::optional<std::vector<std::string>> QueryTokens(sqlite3* db, std::string_view text, int flags) {
  fts5_api* api = Fts5ApiOf(db);
  if (api == nullptr || text.size() > 4096) return std::nullopt;
  void* data = nullptr;
  fts5_tokenizer module;
  if (api->xFindTokenizer(api, "porter", &data, &module) != SQLITE_OK) return std::nullopt;
  const char* args[] = {"unicode61"};
  Fts5Tokenizer* tok = nullptr;
  if (module.xCreate(data, args, 1, &tok) != SQLITE_OK) return std::nullopt;
  std::vector<std::string> out;
  auto add = [](void* ctx, int /*tflags*/, const char* token, int n, int /*start*/, int /*end*/) -> int {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<size_t>(n));
    return SQLITE_OK;
  };
  const int rc = module.xTokenize(tok, &out, FTS5_TOKENIZE_QUERY | flags, text.data(),
                                  static_cast<int>(text.size()), add);
  module.xDelete(tok);
  if (rc != SQLITE_OK) return std::nullopt;
  return out;
}

// The text of the one quoted phrase of `match` ("text"*, quotes doubled
// inside); nullopt for any other form.
std::optional<std::string> PrefixPhraseText(std::string_view match) {
  if (match.size() < 3 || match.front() != '"' || !match.ends_with("\"*")) return std::nullopt;
  const std::string_view inner = match.substr(1, match.size() - 3);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') {
      if (i + 1 >= inner.size() || inner[i + 1] != '"') return std::nullopt;
      ++i;
    }
    out += inner[i];
  }
  return out;
}

// Adds to *out the terms of one leaf (a %_data record) that begin with
// `key` (the index's key of the prefix: the main index's byte, then the
// token). False when the leaf does not decode.
bool LeafTermsWithPrefix(std::string_view leaf, std::string_view key, std::vector<std::string>* out) {
  if (leaf.size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(leaf.data());
  const size_t size = leaf.size();
  const size_t body = (size_t{p[2]} << 8) | p[3];  // where the page index starts
  if (body < 4 || body > size) return false;
  std::string term;
  uint64_t offset = 0;
  bool first = true;
  for (const uint8_t* at = p + body; at < p + size;) {
    uint64_t delta = 0;
    const int n = FtsGetVarint(at, p + size, &delta);
    if (n == 0) return false;
    at += n;
    offset += delta;
    if (offset < 4 || offset >= body) return false;
    const uint8_t* t = p + offset;
    const uint8_t* end = p + body;
    uint64_t shared = 0, fresh = 0;
    if (!first) {
      const int m = FtsGetVarint(t, end, &shared);
      if (m == 0 || shared > term.size()) return false;
      t += m;
    }
    const int m = FtsGetVarint(t, end, &fresh);
    if (m == 0 || fresh > static_cast<uint64_t>(end - t - m)) return false;
    t += m;
    std::string next = term.substr(0, static_cast<size_t>(shared));
    next.append(reinterpret_cast<const char*>(t), static_cast<size_t>(fresh));
    if (!first && next <= term) return false;  // the terms of a leaf ascend
    term = std::move(next);
    first = false;
    if (term.size() >= key.size() && std::string_view(term).substr(0, key.size()) == key)
      out->push_back(term);
  }
  return true;
}

}  // namespace

// The terms of the index (without the main index's byte) that begin with
// `token`, in byte order, each once: the terms FTS5 merges for the prefix.
// nullopt when the index cannot be read so (a merge in progress, a record
// that does not decode) or the prefix has more than kMaxPrefixTerms terms.
std::optional<std::vector<std::string>> IndexPrefixTerms(sql::Conn& conn, const std::string& token) {
  auto structure_blob = conn.Prepare("SELECT block FROM messages_fts_data WHERE id = ?1");
  if (!structure_blob.ok() || !structure_blob->BindAll({kFtsStructureId}).ok()) return std::nullopt;
  base::Result<bool> row = structure_blob->Step();
  if (!row.ok() || !*row || !structure_blob->IsBlob(0)) return std::nullopt;
  base::Result<FtsStructure> structure = DecodeFtsStructure(structure_blob->BlobView(0));
  structure_blob->Reset();
  if (!structure.ok()) return std::nullopt;

  const std::string key = "0" + token;  // the main index's terms start with '0'
  std::string above = key;              // the least key above every term that begins with `key`
  while (!above.empty() && static_cast<uint8_t>(above.back()) == 0xff) above.pop_back();
  if (above.size() < 2) return std::nullopt;
  above.back() = static_cast<char>(static_cast<uint8_t>(above.back()) + 1);

  // A leaf's %_idx term is at most its first term and above the leaf
  // before it's last one: the leaves that may hold the prefix's terms are
  // the last one whose %_idx term is at most `key` and those whose %_idx
  // term lies between `key` and `above`.
  auto at_most = conn.Prepare(
      "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
  auto within = conn.Prepare(
      "SELECT pgno FROM messages_fts_idx WHERE segid = ?1 AND term > ?2 AND term < ?3 ORDER BY term");
  auto leaf = conn.Prepare("SELECT block FROM messages_fts_data WHERE id = ?1");
  if (!at_most.ok() || !within.ok() || !leaf.ok()) return std::nullopt;
  std::vector<std::string> terms;
  for (const auto& level : structure->levels) {
    for (const FtsSegment& seg : level) {
      if (seg.id > INT32_MAX) return std::nullopt;
      const int segid = static_cast<int>(seg.id);
      std::vector<int64_t> pages;
      for (sql::Stmt* s : {&*at_most, &*within}) {
        base::Status st = s == &*at_most
                              ? s->BindAll({segid, sql::Value::Blob(key)})
                              : s->BindAll({segid, sql::Value::Blob(key), sql::Value::Blob(above)});
        for (; st.ok();) {
          base::Result<bool> r = s->Step();
          if (!r.ok()) {
            st = r.status();
            break;
          }
          if (!*r) break;
          pages.push_back(s->Int(0) >> 1);  // the low bit flags a doclist index
        }
        s->Reset();
        if (!st.ok()) return std::nullopt;
      }
      // A segment holds each term once: one with too many ends the listing.
      const size_t listed = terms.size();
      for (int64_t pgno : pages) {
        if (terms.size() - listed > kMaxPrefixTerms) return std::nullopt;
        if (pgno < static_cast<int64_t>(seg.first_page) || pgno > static_cast<int64_t>(seg.last_page))
          continue;
        if (!leaf->BindAll({FtsLeafId(segid, pgno)}).ok()) return std::nullopt;
        base::Result<bool> r = leaf->Step();
        const bool decoded =
            r.ok() && *r && leaf->IsBlob(0) && LeafTermsWithPrefix(leaf->BlobView(0), key, &terms);
        leaf->Reset();
        if (!decoded) return std::nullopt;
      }
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      if (terms.size() > kMaxPrefixTerms) return std::nullopt;
    }
  }
  for (std::string& t : terms) t.erase(0, 1);
  return terms;
}

// The FTS5 queries of the terms the single prefix phrase of `q` stands for
// (each the term quoted), when it is worth walking them and each is
// matched exactly: a prefix of more characters than the prefix indexes
// cover, one token long, whose every term the tokenizer reads back as
// itself. nullopt otherwise (then FTS5 reads the prefix itself).
std::optional<std::vector<std::string>> ExpandedPrefix(sql::Conn& conn, const TypedSearch& q) {
  if (!q.prefix) return std::nullopt;
  std::optional<std::string> text = PrefixPhraseText(q.match);
  if (!text) return std::nullopt;
  std::optional<std::vector<std::string>> tokens = QueryTokens(conn.raw(), *text, FTS5_TOKENIZE_PREFIX);
  if (!tokens || tokens->size() != 1) return std::nullopt;
  const std::string& token = tokens->front();
  size_t chars = 0;
  for (char c : token) chars += (static_cast<uint8_t>(c) & 0xc0) != 0x80 ? 1 : 0;
  if (chars <= kPrefixIndexMaxChars) return std::nullopt;
  std::optional<std::vector<std::string>> terms = IndexPrefixTerms(conn, token);
  if (!terms) return std::nullopt;
  std::vector<std::string> queries;
  for (const std::string& t : *terms) {
    // A term the tokenizer would change (a stem that stems again) cannot be
    // asked for as itself.
    std::optional<std::vector<std::string>> back = QueryTokens(conn.raw(), t, 0);
    if (!back || back->size() != 1 || back->front() != t) return std::nullopt;
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    queries.push_back(quoted + "\"");
  }
  return queries;
}

namespace {

// The phrase instances of the walk's current row as bm25 counts them (every
// instance, weight 1). The query is one phrase (checked against
// xPhraseCount after the walk): its instances are those xInstCount counts,
// walked here without the instance array xInstCount builds for every row.
int PhraseInstances(const Fts5ExtensionApi* api, Fts5Context* fts, int* n) {
  *n = 0;
  Fts5PhraseIter it;
  int col = 0, off = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &col, &off); rc != SQLITE_OK) return rc;
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++*n;
  return SQLITE_OK;
}

// tw_collect_hit(messages_fts[, session_rowid, ordinal, searchable,
// doc_size]): counts the current row and keeps it when the search may show
// it, with its phrase instances; with the key's columns (a walk joined to
// the keys) they say whether it may, else the kept keys do, or the row is
// kept with its instances for the keys read after the walk. Gives 0, so
// that the walk returns no rows; a row without a key or size ends the walk
// with an error the walk recognises.
void CollectHitFunc(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                    sqlite3_value** argv) {
  Collector* c = tls_collector;
  const int want = c != nullptr && c->source == KeySource::kJoin ? 4 : 0;
  if (c == nullptr || argc != want) {
    sqlite3_result_error(ctx, "tw_collect_hit outside a ranked search", -1);
    return;
  }
  if (!c->totals.seen) {
    c->totals.seen = true;
    c->totals.phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    c->totals.failed =
        api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK;
    c->totals.rows = rows;
    c->totals.tokens = tokens;
  }
  ++c->matches;
  sqlite3_result_int(ctx, 0);
  auto unkeyed = [&] {
    c->unkeyed = true;
    sqlite3_result_error(ctx, "unkeyed match", -1);
  };
  int n = 0;
  if (c->source == KeySource::kRead || c->expanded) {
    if (int rc = PhraseInstances(api, fts, &n); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    c->raw.push_back(RawHit{api->xRowid(fts), static_cast<uint32_t>(n)});
    return;
  }
  int64_t session_rowid = 0, ordinal = 0;
  uint32_t size = 0;
  const int64_t rid = api->xRowid(fts);
  if (c->source == KeySource::kCache) {
    const CachedKey* k = c->cache->Find(rid);
    if (k == nullptr) return unkeyed();
    if (k->searchable == 0) return;
    session_rowid = k->session_rowid;
    ordinal = k->ordinal;
    size = k->size;
  } else {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[3]) != SQLITE_BLOB) return unkeyed();
    if (sqlite3_value_int(argv[2]) == 0) return;
    session_rowid = sqlite3_value_int64(argv[0]);
    ordinal = sqlite3_value_int64(argv[1]);
    if (!ReadSizeVarint(static_cast<const unsigned char*>(sqlite3_value_blob(argv[3])),
                        sqlite3_value_bytes(argv[3]), &size)) {
      return unkeyed();
    }
  }
  const int32_t slot = SlotOf(*c->sessions, session_rowid);
  if (slot < 0) return;
  if (int rc = PhraseInstances(api, fts, &n); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  c->hits.Add(Hit{rid, ordinal, static_cast<uint32_t>(slot), static_cast<uint32_t>(n), size});
}

int RegisterSearchFunctions(sqlite3* db, const char** /*err*/, const sqlite3_api_routines* /*api*/) {
  // Never fails the open: a search that needs a missing function fails
  // with SQLite's own error, and without the collecting function it takes
  // the plain query.
  (void)RegisterSystemPrefixFunction(db);
  (void)RegisterCJKRunsFunction(db);
  if (fts5_api* api = Fts5ApiOf(db); api != nullptr) {
    api->xCreateFunction(api, "tw_collect_hit", nullptr, CollectHitFunc, nullptr);
  }
  return SQLITE_OK;
}

struct SessionInfo {
  int64_t rowid = 0;
  std::string id;
  std::string ended;  // COALESCE(ended_at, started_at, '')
  bool has_jd = false;
  double jd = 0;            // julianday(ended) when has_jd
  bool name_match = false;  // its name or first message holds the phrase text
  bool loaded = false;      // id, ended and jd are read
};

// One reader connection of the walk with its read transaction.
struct Walker : SnapshotReader {
  using SnapshotReader::SnapshotReader;
  // The walk's range and outcome.
  int64_t lo = 0, hi = 0;
  Collector collected;
  base::Status status;
  // The substring side over the same range: every message that holds the
  // phrase, and those of them the search may show.
  int64_t substring_matches = 0;
  bool substring_unkeyed = false;
  HitList substring_hits;
  // With KeySource::kRead: whether the keys it read may be kept.
  bool cacheable = true;
};

// The sessions the search may show: out of the trash and of the project.
struct SessionIndex {
  std::vector<SessionInfo> list;
  std::vector<int32_t> by_rowid;  // rowid -> index, -1 when not listed
};

int32_t SlotOf(const SessionIndex& index, int64_t rowid) {
  if (rowid < 0 || rowid >= static_cast<int64_t>(index.by_rowid.size())) return -1;
  return index.by_rowid[static_cast<size_t>(rowid)];
}

using Sessions = SessionIndex;

base::Status LoadSessions(sql::Conn& conn, std::string_view project, std::string_view like, Sessions* out) {
  auto stmt = conn.Prepare(
      "SELECT rowid, COALESCE(display_name LIKE ?2 ESCAPE '\\' OR first_message LIKE ?2 ESCAPE '\\', 0) "
      "FROM sessions WHERE deleted_at IS NULL AND (?1 = '' OR project = ?1)");
  base::Status st = stmt.ok() ? stmt->BindAll({project, like}) : stmt.status();
  if (!st.ok()) return st;
  int64_t max_rowid = -1;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    SessionInfo s;
    s.rowid = stmt->Int(0);
    s.name_match = stmt->Int(1) != 0;
    max_rowid = std::max(max_rowid, s.rowid);
    out->list.push_back(std::move(s));
  }
  // Session row ids are small and dense; a table far larger than the list
  // would mean they are not, and then the search takes the plain query.
  if (max_rowid >= 0 && max_rowid > static_cast<int64_t>(out->list.size()) * 8 + 4096) {
    return base::Status::Error("sparse session row ids");
  }
  out->by_rowid.assign(static_cast<size_t>(max_rowid + 1), -1);
  for (size_t i = 0; i < out->list.size(); ++i) {
    out->by_rowid[static_cast<size_t>(out->list[i].rowid)] = static_cast<int32_t>(i);
  }
  return base::Status::OK();
}

constexpr std::string_view kDetailColumns =
    "rowid, id, COALESCE(ended_at, started_at, ''), julianday(COALESCE(ended_at, started_at, ''))";

void ReadDetails(const sql::Stmt& stmt, SessionInfo* s) {
  s->id = stmt.Text(1);
  s->ended = stmt.Text(2);
  s->has_jd = !stmt.IsNull(3);
  s->jd = s->has_jd ? stmt.Double(3) : 0;
  s->loaded = true;
}

// Reads id, ended and jd of the listed sessions at `slots`: row by row for a
// few, in one pass over the list for many.
base::Status LoadDetails(sql::Conn& conn, std::string_view project, const std::vector<uint32_t>& slots,
                         Sessions* sessions) {
  if (slots.size() * 4 > sessions->list.size()) {
    auto stmt = conn.Prepare(fmt::format(
        "SELECT {} FROM sessions WHERE deleted_at IS NULL AND (?1 = '' OR project = ?1)", kDetailColumns));
    base::Status st = stmt.ok() ? stmt->BindAll({project}) : stmt.status();
    if (!st.ok()) return st;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
      if (!row) break;
      const int32_t slot = SlotOf(*sessions, stmt->Int(0));
      if (slot >= 0) ReadDetails(*stmt, &sessions->list[static_cast<size_t>(slot)]);
    }
    return base::Status::OK();
  }
  auto stmt = conn.Prepare(fmt::format("SELECT {} FROM sessions WHERE rowid = ?", kDetailColumns));
  if (!stmt.ok()) return stmt.status();
  for (uint32_t slot : slots) {
    SessionInfo& s = sessions->list[slot];
    if (s.loaded) continue;
    TW_RETURN_IF_ERROR(stmt->BindAll({s.rowid}));
    base::Result<bool> row = stmt->Step();
    if (row.ok() && *row) ReadDetails(*stmt, &s);
    stmt->Reset();
    if (!row.ok()) return row.status();
  }
  return base::Status::OK();
}

constexpr std::string_view kJoinedWalkSQL =
    "SELECT COUNT(*) FROM messages_fts LEFT JOIN message_search_keys k ON k.message_id = messages_fts.rowid "
    "WHERE messages_fts MATCH ?1 AND messages_fts.rowid >= ?2 AND messages_fts.rowid <= ?3 "
    "AND tw_collect_hit(messages_fts, k.session_rowid, k.ordinal, k.searchable, k.doc_size)";
constexpr std::string_view kWalkSQL =
    "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
    "AND tw_collect_hit(messages_fts)";

// With KeySource::kRead: every key of the walker's range, into `out` (the
// keys the search will keep, sized for the index's message ids), and each
// walked row with its key. Both lists are in id order.
base::Status ReadRangeKeys(sql::Conn& conn, int64_t lo, int64_t hi, Collector& c, SearchKeyCache& out,
                           bool* cacheable) {
  std::vector<RawHit>& raw = c.raw;
  auto by_rid = [](const RawHit& a, const RawHit& b) { return a.rid < b.rid; };
  if (!std::is_sorted(raw.begin(), raw.end(), by_rid)) std::sort(raw.begin(), raw.end(), by_rid);
  TW_ASSIGN_OR_RETURN(sql::Stmt keys,
                      conn.Prepare("SELECT message_id, session_rowid, ordinal, searchable, doc_size FROM "
                                   "message_search_keys WHERE message_id >= ?1 AND message_id <= ?2 "
                                   "ORDER BY message_id"));
  TW_RETURN_IF_ERROR(keys.BindAll({lo, hi}));
  size_t next = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, keys.Step());
    if (!row) break;
    const int64_t id = keys.Int(0);
    CachedKey k;
    bool sized = false;
    if (!keys.IsNull(1) && keys.IsBlob(4)) {
      const std::string_view record = keys.BlobView(4);
      sized = ReadSizeVarint(reinterpret_cast<const unsigned char*>(record.data()),
                             static_cast<int>(record.size()), &k.size);
    }
    const int64_t session_rowid = sized ? keys.Int(1) : 0, ordinal = sized ? keys.Int(2) : 0;
    k.present = sized ? 1 : 0;
    k.searchable = sized && keys.Int(3) != 0 ? 1 : 0;
    if (session_rowid < INT32_MIN || session_rowid > INT32_MAX || ordinal < INT32_MIN || ordinal > INT32_MAX) {
      *cacheable = false;
    } else {
      k.session_rowid = static_cast<int32_t>(session_rowid);
      k.ordinal = static_cast<int32_t>(ordinal);
    }
    if (id < out.first_id || id - out.first_id >= static_cast<int64_t>(out.keys.size())) {
      *cacheable = false;
    } else {
      out.keys[static_cast<size_t>(id - out.first_id)] = k;
    }
    for (; next < raw.size() && raw[next].rid < id; ++next) c.unkeyed = true;
    if (next < raw.size() && raw[next].rid == id) {
      const RawHit& h = raw[next++];
      if (!sized) {
        c.unkeyed = true;
      } else if (k.searchable != 0) {
        const int32_t slot = SlotOf(*c.sessions, session_rowid);
        if (slot >= 0) c.hits.Add(Hit{h.rid, ordinal, static_cast<uint32_t>(slot), h.freq, k.size});
      }
    }
  }
  if (next < raw.size()) c.unkeyed = true;
  std::vector<RawHit>().swap(raw);
  return base::Status::OK();
}

// An expanded prefix's rows, gathered term by term (`runs`: where each
// term's rows begin in c.raw, each run in row-id order), as one row each
// with its instances summed and counted once; with kept keys, those the
// search may show become hits.
void MergeTermRows(Collector& c, int64_t matches_before, std::vector<size_t> runs) {
  std::vector<RawHit>& raw = c.raw;
  auto by_rid = [](const RawHit& a, const RawHit& b) { return a.rid < b.rid; };
  runs.push_back(raw.size());
  while (runs.size() > 2) {
    std::vector<size_t> merged;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
      merged.push_back(runs[i]);
      if (i + 2 < runs.size()) {
        std::inplace_merge(raw.begin() + static_cast<ptrdiff_t>(runs[i]),
                           raw.begin() + static_cast<ptrdiff_t>(runs[i + 1]),
                           raw.begin() + static_cast<ptrdiff_t>(runs[i + 2]), by_rid);
      }
    }
    merged.push_back(raw.size());
    runs = std::move(merged);
  }
  // FTS5 gives a term's rows by ascending row id; should it not, sort.
  if (!std::is_sorted(raw.begin(), raw.end(), by_rid)) std::sort(raw.begin(), raw.end(), by_rid);
  size_t out = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (out > 0 && raw[out - 1].rid == raw[i].rid) {
      raw[out - 1].freq += raw[i].freq;
    } else {
      raw[out++] = raw[i];
    }
  }
  raw.resize(out);
  c.matches = matches_before + static_cast<int64_t>(out);
  if (c.source != KeySource::kCache) return;
  for (const RawHit& h : raw) {
    const CachedKey* k = c.cache->Find(h.rid);
    if (k == nullptr) {
      c.unkeyed = true;
      break;
    }
    if (k->searchable == 0) continue;
    const int32_t slot = SlotOf(*c.sessions, k->session_rowid);
    if (slot >= 0) c.hits.Add(Hit{h.rid, k->ordinal, static_cast<uint32_t>(slot), h.freq, k->size});
  }
  std::vector<RawHit>().swap(raw);
}

// Walks the walker's range of `query`, or with `terms` (an expanded
// prefix) of each of those terms.
void Walk(Walker& w, std::string_view query, const std::vector<std::string>* terms, const Sessions& sessions,
          SearchKeyCache* read_into, bool* cacheable) {
  w.collected.sessions = &sessions;
  // A prefix of one term is that term's walk: each row comes once.
  w.collected.expanded = terms != nullptr && terms->size() > 1;
  base::Status st = [&]() -> base::Status {
    tls_collector = &w.collected;
    struct Reset {
      ~Reset() { tls_collector = nullptr; }
    } reset;
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, w.lease.conn().Prepare(w.collected.source == KeySource::kJoin
                                                                    ? kJoinedWalkSQL
                                                                    : kWalkSQL));
    if (terms == nullptr) {
      TW_RETURN_IF_ERROR(stmt.BindAll({query, w.lo, w.hi}));
      return stmt.Exec();
    }
    const int64_t matches_before = w.collected.matches;
    std::vector<size_t> runs;
    for (const std::string& term : *terms) {
      runs.push_back(w.collected.raw.size());
      TW_RETURN_IF_ERROR(stmt.BindAll({term, w.lo, w.hi}));
      TW_RETURN_IF_ERROR(stmt.Exec());
      stmt.Reset();
    }
    if (w.collected.expanded) MergeTermRows(w.collected, matches_before, std::move(runs));
    return base::Status::OK();
  }();
  if (st.ok() && !w.collected.unkeyed && w.collected.source == KeySource::kRead)
    st = ReadRangeKeys(w.lease.conn(), w.lo, w.hi, w.collected, *read_into, cacheable);
  // A walk ended by an unkeyed row is not a failure: the caller falls back.
  if (!st.ok() && !w.collected.unkeyed) w.status = st;
}

// The messages of the walker's range that hold `needle`.
void SubstringWalk(Walker& w, const std::string& needle, const Sessions& sessions) {
  ScopedSubstringFunctions fns(w.lease.conn(), SubstringRanking{.needle = needle});
  if (!fns.status().ok()) {
    w.status = fns.status();
    return;
  }
  auto stmt = w.lease.conn().Prepare(
      "SELECT c.message_id, k.session_rowid, k.ordinal, k.searchable, k.doc_size, tw_substring_count(c.runs) "
      "FROM message_cjk_runs c LEFT JOIN message_search_keys k ON k.message_id = c.message_id "
      "WHERE c.message_id >= ?1 AND c.message_id <= ?2 AND tw_substring_count(c.runs) > 0");
  base::Status st = stmt.ok() ? stmt->BindAll({w.lo, w.hi}) : stmt.status();
  if (!st.ok()) {
    w.status = st;
    return;
  }
  for (;;) {
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) {
      w.status = row.status();
      return;
    }
    if (!*row) break;
    ++w.substring_matches;
    if (stmt->IsNull(1) || stmt->IsNull(4)) {
      w.substring_unkeyed = true;
      return;
    }
    if (stmt->Int(3) == 0) continue;
    const int32_t slot = SlotOf(sessions, stmt->Int(1));
    if (slot < 0) continue;
    const std::string_view size_record = stmt->BlobView(4);
    uint32_t size = 0;
    if (!ReadSizeVarint(reinterpret_cast<const unsigned char*>(size_record.data()),
                        static_cast<int>(size_record.size()), &size)) {
      w.substring_unkeyed = true;
      return;
    }
    w.substring_hits.Add(Hit{stmt->Int(0), stmt->Int(2), static_cast<uint32_t>(slot),
                             static_cast<uint32_t>(stmt->Int(5)), size});
  }
}

// The full-text walk of the walker's range, then its substring side.
void WalkRange(Walker& w, const TypedSearch& q, const std::vector<std::string>* terms,
               const Sessions& sessions, SearchKeyCache* read_into) {
  Walk(w, q.match, terms, sessions, read_into, &w.cacheable);
  if (w.status.ok() && !w.collected.unkeyed && !q.substring.empty()) SubstringWalk(w, q.substring, sessions);
}

// The ordering keys of one listed session.
struct Candidate {
  uint32_t slot;
  double rank;
  int64_t ordinal;  // -1 for a name hit
  int64_t rid;      // 0 for a name hit
  int64_t pos = 0;
  // With a phrase typed with symbols (TypedSearch::literal), the first key
  // of relevance order: 0 for a message that holds the typed text (and for
  // a name hit, whose name holds it), 1 for the best message of a session
  // that holds the words only, 2 for a session not settled, which sorts
  // after every row the page needs. 0 for any other query.
  uint8_t tier = 0;
};

// FTS5's snippets of the matching rows `rids` of the query, by row id. A
// snippet depends on its row's text and the query alone (the row's
// instances, its size and its tokens), never on the rest of the index, so
// the page's rows are copied into a full-text table of their own (in
// memory, the same tokenizer) and their snippets are made there: the same
// text FTS5 makes from the index. On the index, a statement per row costs
// as much as a seek of every word of the query in every segment of the
// table (for a phrase of two or three words, most of the search's time
// once the walk is split), and for a prefix it merges the lists of all the
// prefix's words again for every row (tens of milliseconds a row, seconds
// for one letter), as would a single statement over the rows' range,
// besides walking every match in it.
base::Result<std::map<int64_t, std::string>> PageSnippets(sql::Conn& conn, const TypedSearch& q,
                                                          std::vector<int64_t> rids) {
  std::map<int64_t, std::string> out;
  if (rids.empty()) return out;
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  // The row ids are the index's own integers, written into the statement.
  std::string list;
  for (int64_t rid : rids) {
    if (!list.empty()) list += ',';
    list += std::to_string(rid);
  }
  auto scratch = sql::Conn::Open(":memory:", sql::ConnOptions{});
  if (!scratch.ok()) return scratch.status();
  TW_RETURN_IF_ERROR(
      scratch->ExecScript("CREATE VIRTUAL TABLE page USING fts5(content, tokenize='porter unicode61')"));
  auto read = conn.Prepare(fmt::format("SELECT id, content FROM messages WHERE id IN ({})", list));
  auto write = scratch->Prepare("INSERT INTO page (rowid, content) VALUES (?1, ?2)");
  if (!read.ok()) return read.status();
  if (!write.ok()) return write.status();
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, read->Step());
    if (!row) break;
    const std::string text = read->Text(1);  // bound without a copy: kept until the insert ran
    TW_RETURN_IF_ERROR(write->BindAll({read->Int(0), text}));
    TW_RETURN_IF_ERROR(write->Exec());
    write->Reset();
  }
  auto snip = scratch->Prepare(
      "SELECT rowid, snippet(page, 0, '<mark>', '</mark>', '...', 32) FROM page WHERE page MATCH ?1");
  base::Status st = snip.ok() ? snip->BindAll({q.match}) : snip.status();
  if (!st.ok()) return st;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, snip->Step());
    if (!row) break;
    out.emplace(snip->Int(0), snip->Text(1));
  }
  return out;
}

// A row-id range of a walk.
struct WalkChunk {
  int64_t lo, hi;
};

// The messages' smallest and largest ids into *min_id and *max_id (both 0
// when they cannot be read).
void ReadIdBounds(sql::Conn& conn, int64_t* min_id_out, int64_t* max_id_out) {
  int64_t min_id = 0, max_id = 0;
  if (auto bounds = conn.Prepare("SELECT (SELECT MIN(id) FROM messages), (SELECT MAX(id) FROM messages)");
      bounds.ok()) {
    base::Result<bool> row = bounds->Step();
    if (row.ok() && *row) {
      min_id = bounds->Int(0);
      max_id = bounds->Int(1);
    }
  }
  *min_id_out = min_id;
  *max_id_out = max_id;
}

// Splits the rows into `n` ranges of row ids (by the messages' smallest and
// largest ids), for the walkers to take in turn. The first and last ranges
// are open-ended, so that every row of the full-text table is walked.
std::vector<WalkChunk> WalkChunks(int64_t min_id, int64_t max_id, int64_t n) {
  n = std::max<int64_t>(1, n);
  const int64_t span = std::max<int64_t>(1, (max_id - min_id) / n + 1);
  std::vector<WalkChunk> chunks;
  for (int64_t i = 0; i < n; ++i) {
    chunks.push_back(WalkChunk{i == 0 ? INT64_MIN : min_id + i * span,
                               i == n - 1 ? INT64_MAX : min_id + (i + 1) * span - 1});
  }
  return chunks;
}

// Walks every range: the first walker on this thread, each other one on a
// thread of its own (none when no thread can be had), each taking the next
// range not yet taken until none is left. Rows cost unequal work (a long
// message holds more instances), so equal ranges of ids would keep the
// others waiting on the slowest; ranges taken in turn even that out.
void RunWalks(std::vector<std::unique_ptr<Walker>>& walkers, const std::vector<WalkChunk>& chunks,
              const TypedSearch& q, const std::vector<std::string>* terms, const Sessions& sessions,
              SearchKeyCache* reading) {
  std::atomic<size_t> next{0};
  auto walk = [&](Walker& w) {
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      w.lo = chunks[i].lo;
      w.hi = chunks[i].hi;
      WalkRange(w, q, terms, sessions, reading);
      // A failed or unkeyed walk makes the search fall back or fail.
      if (!w.status.ok() || w.collected.unkeyed || w.substring_unkeyed) break;
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < walkers.size(); ++i) {
    try {
      threads.emplace_back([&, i] { walk(*walkers[i]); });
    } catch (const std::system_error&) {
      break;
    }
  }
  walk(*walkers.front());
  for (std::thread& t : threads) t.join();
}

// The walks' figures summed: the rows the full-text query matched
// (*matches) and the full-text table's totals as the walks read them
// (*totals, null when no walk read them). False when the walks cannot be
// ranked here (the plain query answers instead); a walk's error as the
// error.
base::Result<bool> SumWalks(const std::vector<std::unique_ptr<Walker>>& walkers, int64_t* matches,
                            const WalkTotals** totals) {
  for (const auto& w : walkers) {
    const Collector& c = w->collected;
    if (!w->status.ok()) return base::Status::Wrap(w->status, "searching");
    if (c.unkeyed || c.totals.failed) return false;
    *matches += c.matches;
    if (!c.totals.seen) continue;
    if (c.totals.phrases != 1) return false;
    if (*totals != nullptr && ((*totals)->rows != c.totals.rows || (*totals)->tokens != c.totals.tokens)) {
      return false;
    }
    *totals = &c.totals;
  }
  return true;
}

// Offers every hit of the walks to its session's best message in *best:
// the minimum (rank, ordinal, row id); a session without one keeps ordinal
// -2. With a substring side, *fts_rids gets the messages the full-text
// query matched, sorted (their snippet is FTS5's). With `all`, every hit
// for which `keep` holds (every hit, without it) is added to it with its
// rank. False when the hits cannot be ranked here.
base::Result<bool> RankHits(sql::Conn& conn, const TypedSearch& q,
                            const std::vector<std::unique_ptr<Walker>>& walkers, const WalkTotals* totals,
                            int64_t matches, std::vector<Candidate>* best, std::vector<int64_t>* fts_rids,
                            std::vector<RankedHit>* all, const std::function<bool(int64_t rid)>& keep) {
  const bool substring = !q.substring.empty();
  auto offer = [&](const Hit& h, double rank) {
    if (all != nullptr && (!keep || keep(h.rid))) all->push_back(RankedHit{rank, h.ordinal, h.rid, h.slot});
    Candidate& c = (*best)[h.slot];
    if (c.ordinal == -2 || rank < c.rank ||
        (rank == c.rank && (h.ordinal < c.ordinal || (h.ordinal == c.ordinal && h.rid < c.rid)))) {
      c = Candidate{h.slot, rank, h.ordinal, h.rid};
    }
  };
  if (totals != nullptr && totals->rows > 0) {
    const double idf = Bm25Idf(totals->rows, matches);
    const double avgdl = static_cast<double>(totals->tokens) / static_cast<double>(totals->rows);
    for (const auto& w : walkers) {
      w->collected.hits.ForEach([&](const Hit& h) {
        offer(h, Bm25(idf, avgdl, static_cast<double>(h.freq), static_cast<double>(h.size)));
        if (substring) fts_rids->push_back(h.rid);
      });
    }
  }
  if (substring) {
    int64_t holding = 0;
    for (const auto& w : walkers) {
      if (w->substring_unkeyed) return false;
      holding += w->substring_matches;
    }
    auto fts_totals = ReadFtsTotals(conn);
    if (!fts_totals.ok()) return base::Status::Wrap(fts_totals.status(), "searching");
    if (totals != nullptr && (totals->rows != fts_totals->rows || totals->tokens != fts_totals->tokens)) {
      return false;
    }
    const SubstringRanking ranking = RankingFor(q.substring, *fts_totals, holding);
    for (const auto& w : walkers) {
      w->substring_hits.ForEach([&](const Hit& h) {
        offer(h, Bm25(ranking.idf, ranking.avgdl, static_cast<double>(h.freq), static_cast<double>(h.size)));
      });
    }
    std::sort(fts_rids->begin(), fts_rids->end());
  }
  return true;
}

// The sessions to rank in *cands: each session's best message, then the
// name hits (the plain query's condition, for the sessions without a
// message hit whose name or first message holds the text), with their
// details loaded into *sessions. False when a session went between the
// two reads (not in one snapshot).
base::Result<bool> CollectCandidates(sql::Conn& conn, std::string_view project,
                                     const std::vector<Candidate>& best, Sessions* sessions,
                                     std::vector<Candidate>* cands) {
  for (const Candidate& c : best) {
    if (c.ordinal != -2) cands->push_back(c);
  }

  // Name hits: the plain query's condition, for the sessions without a
  // message hit whose name or first message holds the text.
  {
    std::vector<uint32_t> slots;
    for (const Candidate& c : *cands) slots.push_back(c.slot);
    for (size_t slot = 0; slot < sessions->list.size(); ++slot) {
      if (sessions->list[slot].name_match && best[slot].ordinal == -2)
        slots.push_back(static_cast<uint32_t>(slot));
    }
    base::Status st = LoadDetails(conn, project, slots, sessions);
    if (!st.ok()) return base::Status::Wrap(st, "searching");
  }
  for (const Candidate& c : *cands) {
    // A session that went between the two reads (not in one snapshot).
    if (!sessions->list[c.slot].loaded) return false;
  }
  {
    auto shown = conn.Prepare(fmt::format(
        "SELECT EXISTS (SELECT 1 FROM messages m2 WHERE m2.session_id = ?1 AND m2.is_system = 0 AND {})",
        SystemPrefixCallSQL("m2.content", "m2.role")));
    if (!shown.ok()) return base::Status::Wrap(shown.status(), "searching");
    for (size_t slot = 0; slot < sessions->list.size(); ++slot) {
      const SessionInfo& info = sessions->list[slot];
      if (!info.name_match || best[slot].ordinal != -2) continue;
      if (!info.loaded) return false;
      base::Status st = shown->BindAll({info.id});
      base::Result<bool> row = st.ok() ? shown->Step() : base::Result<bool>(st);
      if (!row.ok()) return base::Status::Wrap(row.status(), "searching");
      const bool any = *row && shown->Int(0) != 0;
      shown->Reset();
      if (any) cands->push_back(Candidate{static_cast<uint32_t>(slot), 0.0, -1, 0});
    }
  }
  return true;
}

// Orders the candidates as the plain query does, as far as the first
// `need` of them: by recency, or by tier and rank with ties broken by where
// the phrase stands in the message, then by recency.
base::Status OrderCandidates(sql::Conn& conn, std::string_view sort, std::string_view phrase,
                             const Sessions& sessions, size_t need, std::vector<Candidate>& cands) {
  auto by_time = [&](const Candidate& a, const Candidate& b) {
    const SessionInfo& x = sessions.list[a.slot];
    const SessionInfo& y = sessions.list[b.slot];
    if (x.has_jd != y.has_jd) return x.has_jd;
    if (x.has_jd && x.jd != y.jd) return x.jd > y.jd;
    return x.id < y.id;
  };
  if (sort == "recency") {
    std::partial_sort(cands.begin(), cands.begin() + static_cast<ptrdiff_t>(need), cands.end(), by_time);
  } else {
    auto ties = [](const Candidate& a, const Candidate& b) { return a.tier == b.tier && a.rank == b.rank; };
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      if (a.tier != b.tier) return a.tier < b.tier;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.slot < b.slot;
    });
    // The rows up to `need` and every row that ties the last of them on
    // rank: beyond those the rank alone orders.
    size_t end = need;
    while (end > 0 && end < cands.size() && ties(cands[end], cands[end - 1])) ++end;
    auto pos_stmt = conn.Prepare("SELECT instr(LOWER(content), LOWER(?1)) FROM messages WHERE id = ?2");
    if (!pos_stmt.ok()) return base::Status::Wrap(pos_stmt.status(), "searching");
    for (size_t i = 0; i < end; ++i) {
      const bool tied =
          (i > 0 && ties(cands[i - 1], cands[i])) || (i + 1 < cands.size() && ties(cands[i + 1], cands[i]));
      if (!tied || cands[i].ordinal < 0) continue;
      base::Status st = pos_stmt->BindAll({phrase, cands[i].rid});
      base::Result<bool> row = st.ok() ? pos_stmt->Step() : base::Result<bool>(st);
      if (!row.ok()) return base::Status::Wrap(row.status(), "searching");
      cands[i].pos = *row ? pos_stmt->Int(0) : 0;
      pos_stmt->Reset();
    }
    std::sort(cands.begin(), cands.begin() + static_cast<ptrdiff_t>(end),
              [&](const Candidate& a, const Candidate& b) {
                if (a.tier != b.tier) return a.tier < b.tier;
                if (a.rank != b.rank) return a.rank < b.rank;
                if (a.pos != b.pos) return a.pos < b.pos;
                return by_time(a, b);
              });
  }
  return base::Status::OK();
}

// The page's rows, first_row to end_row of the ordered candidates, with
// their snippets, into page->results. False when a session's row is gone.
base::Result<bool> FillPageRows(sql::Conn& conn, const TypedSearch& q, std::string_view like,
                                const Sessions& sessions, const std::vector<Candidate>& cands,
                                const std::vector<int64_t>& fts_rids, size_t first_row, size_t end_row,
                                SearchPage* page) {
  const bool substring = !q.substring.empty();
  // A message that holds the typed text shows it marked whole.
  auto typed = [&](const Candidate& c) { return !q.literal.empty() && c.tier == 0 && c.ordinal >= 0; };
  std::vector<int64_t> fts_page;
  for (size_t i = first_row; i < end_row; ++i) {
    const Candidate& c = cands[i];
    if (c.ordinal >= 0 && !typed(c) &&
        (!substring || std::binary_search(fts_rids.begin(), fts_rids.end(), c.rid)))
      fts_page.push_back(c.rid);
  }
  auto snippets = PageSnippets(conn, q, std::move(fts_page));
  if (!snippets.ok()) return base::Status::Wrap(snippets.status(), "searching");

  auto row_stmt = conn.Prepare(
      "SELECT project, agent, COALESCE(display_name, first_message, ''), CASE WHEN display_name LIKE ?1 "
      "ESCAPE "
      "'\\' THEN display_name WHEN first_message LIKE ?1 ESCAPE '\\' THEN first_message ELSE "
      "COALESCE(display_name, first_message, '') END FROM sessions WHERE rowid = ?2");
  auto content_stmt = conn.Prepare("SELECT content FROM messages WHERE id = ?1");
  if (!row_stmt.ok()) return base::Status::Wrap(row_stmt.status(), "searching");
  for (size_t i = first_row; i < end_row; ++i) {
    const Candidate& c = cands[i];
    const SessionInfo& s = sessions.list[c.slot];
    base::Status st = row_stmt->BindAll({like, s.rowid});
    base::Result<bool> row = st.ok() ? row_stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Status::Wrap(row.status(), "searching");
    if (!*row) return false;
    SearchResult r;
    r.session_id = s.id;
    st = row_stmt->RequiredText(0, &r.project);
    if (st.ok()) st = row_stmt->RequiredText(1, &r.agent);
    if (!st.ok()) return base::Status::Wrap(st, "scanning result");
    r.name = row_stmt->Text(2);
    r.ordinal = c.ordinal;
    r.session_ended_at = s.ended;
    r.rank = c.rank;
    if (c.ordinal < 0) {
      r.snippet = row_stmt->Text(3);
    } else if (auto it = snippets->find(c.rid); it != snippets->end()) {
      r.snippet = std::move(it->second);
    } else if (substring || typed(c)) {
      if (!content_stmt.ok()) return base::Status::Wrap(content_stmt.status(), "searching");
      st = content_stmt->BindAll({c.rid});
      base::Result<bool> text = st.ok() ? content_stmt->Step() : base::Result<bool>(st);
      if (!text.ok()) return base::Status::Wrap(text.status(), "searching");
      if (*text)
        r.snippet = SubstringSearchSnippet(content_stmt->Text(0), substring ? q.substring : q.literal);
      content_stmt->Reset();
    }
    row_stmt->Reset();
    page->results.push_back(std::move(r));
  }
  return true;
}

// Whether each message of `rids` (ascending) holds `needle` (HoldsSubstring),
// read in parts of at least `per_part` messages side by side on the
// walkers' connections, which read one state; *read_count counts them.
base::Result<std::vector<uint8_t>> HoldTyped(const std::vector<std::unique_ptr<Walker>>& walkers,
                                             std::string_view needle, size_t per_part,
                                             const std::vector<int64_t>& rids,
                                             std::atomic<uint64_t>* read_count) {
  std::vector<uint8_t> out(rids.size(), 0);
  if (rids.empty()) return out;
  *read_count += rids.size();
  const size_t parts = std::clamp<size_t>(rids.size() / std::max<size_t>(per_part, 1), 1, walkers.size());
  std::vector<base::Status> status(parts);
  auto read = [&](size_t part) {
    const size_t lo = rids.size() * part / parts, hi = rids.size() * (part + 1) / parts;
    status[part] = [&]() -> base::Status {
      TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                          walkers[part]->lease.conn().Prepare("SELECT content FROM messages WHERE id = ?1"));
      for (size_t i = lo; i < hi; ++i) {
        TW_RETURN_IF_ERROR(stmt.BindAll({rids[i]}));
        TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
        out[i] = row && HoldsSubstring(stmt.TextView(0), needle) ? 1 : 0;
        stmt.Reset();
      }
      return base::Status::OK();
    }();
  };
  std::vector<std::thread> threads;
  for (size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(read, part);
    } catch (const std::system_error&) {
      // Without a thread the part is read here.
      read(part);
    }
  }
  read(0);
  for (std::thread& t : threads) t.join();
  for (const base::Status& st : status) TW_RETURN_IF_ERROR(st);
  return out;
}

// The sessions' best messages as the settled ones of `typed` give them, and
// the candidates' tiers (a name hit stays at 0).
void ApplyTyped(const TypedHolders& typed, std::vector<Candidate>& cands) {
  for (Candidate& c : cands) {
    if (c.ordinal < 0) continue;
    switch (typed.state(c.slot)) {
      case TypedHolders::State::kHolds: {
        const RankedHit& h = typed.holder(c.slot);
        c.rank = h.rank;
        c.ordinal = h.ordinal;
        c.rid = h.rid;
        c.tier = 0;
        break;
      }
      case TypedHolders::State::kWordsOnly:
      // A session with message hits of which none was offered: each is
      // known, without its text, not to hold the phrase.
      case TypedHolders::State::kNoHits:
        c.tier = 1;
        break;
      case TypedHolders::State::kUnknown:
        c.tier = 2;
        break;
    }
  }
}

}  // namespace

void EnableSearchFunctions() {
  static std::once_flag once;
  std::call_once(once,
                 [] { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&RegisterSearchFunctions)); });
}

base::Result<std::optional<SearchPage>> DB::RankedSearch(const base::Context& ctx, const SearchFilter& filter,
                                                         const TypedSearch& q, int64_t limit,
                                                         std::string_view phrase) {
  if (!impl_->ranked_search_ready.load() || !impl_->ranked_search_enabled.load() || !q.single_phrase)
    return std::optional<SearchPage>();
  std::shared_ptr<Pool> pool = ReaderPool();
  auto first = pool->Acquire(ctx);
  if (!first.ok()) return base::Status::Wrap(first.status(), "searching");

  std::vector<std::unique_ptr<Walker>> walkers;
  walkers.push_back(std::make_unique<Walker>(std::move(first).value(), ctx));
  // A query that matches few rows is walked at once on one connection;
  // only a long walk is worth splitting.
  // (At least search_split_rows matching rows; a count that stops there
  // costs little even for a word in every message.) A prefix is split
  // without the count: every statement that reads a prefix first merges
  // the lists of all its words, which the count would do once more, and a
  // prefix is most often a long walk.
  bool split = q.prefix;
  if (!q.prefix) {
    const int64_t split_rows = std::max<int64_t>(1, impl_->search_split_rows.load());
    auto few = walkers.front()->lease.conn().QueryInt(
        "SELECT COUNT(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)",
        {q.match, split_rows});
    if (!few.ok()) return base::Status::Wrap(few.status(), "searching");
    split = few->value_or(0) >= split_rows;
  }
  if (split) {
    for (Lease& extra : IdleReaders(*pool, kMaxWalkers - 1)) {
      walkers.push_back(std::make_unique<Walker>(std::move(extra), ctx));
    }
  }
  // The walkers are used together only when they read one state; the index
  // version before they began tells which, and the kept keys must belong to
  // it.
  base::Result<uint64_t> before = IndexVersion();
  base::Result<bool> began =
      BeginSnapshots([this] { return IndexVersion(); }, before,
                     "SELECT COUNT(*) FROM message_search_keys WHERE message_id = 0", &walkers);
  if (!began.ok()) return base::Status::Wrap(began.status(), "searching");
  const bool same = *began;
  sql::Conn& conn = walkers.front()->lease.conn();

  // A configured rank function would rank differently.
  auto rank_config = conn.QueryInt("SELECT COUNT(*) FROM messages_fts_config WHERE k = 'rank'");
  if (!rank_config.ok() || rank_config->value_or(0) != 0) return std::optional<SearchPage>();

  const std::string like = LikeContains(phrase);
  Sessions sessions;
  if (!LoadSessions(conn, filter.project, like, &sessions).ok()) return std::optional<SearchPage>();

  int64_t min_id = 0, max_id = 0;
  ReadIdBounds(conn, &min_id, &max_id);
  // Where the walks take the keys from: the kept ones of this version; or,
  // for a long walk, all of them read after it and kept; or each joined to
  // its row.
  std::shared_ptr<const SearchKeyCache> cache;
  std::unique_ptr<SearchKeyCache> reading;
  KeySource source = KeySource::kJoin;
  if (same) {
    {
      std::lock_guard lock(impl_->search_key_cache_mu);
      if (impl_->search_key_cache != nullptr && impl_->search_key_cache->version == *before)
        cache = impl_->search_key_cache;
    }
    if (cache != nullptr) {
      source = KeySource::kCache;
    } else if (split && max_id >= min_id && max_id - min_id < kMaxCachedKeys) {
      reading = std::make_unique<SearchKeyCache>();
      reading->version = *before;
      reading->first_id = min_id;
      reading->keys.resize(static_cast<size_t>(max_id - min_id + 1));
      source = KeySource::kRead;
    }
  }
  for (auto& w : walkers) {
    w->collected.source = source;
    w->collected.cache = cache.get();
  }
  // A prefix without a prefix index of its own, walked as its terms, each
  // from the walker's range: the walkers then share FTS5's merge instead
  // of each making all of it.
  std::optional<std::vector<std::string>> terms;
  if (source != KeySource::kJoin) terms = ExpandedPrefix(conn, q);
  size_t per_walker = walkers.size() > 1 ? kChunksPerWalker : 1;
  if (terms && !terms->empty()) {
    per_walker = std::clamp<size_t>(kTermWalksPerWalker / terms->size(), 1, per_walker);
  }
  const std::vector<WalkChunk> chunks =
      WalkChunks(min_id, max_id, static_cast<int64_t>(walkers.size() * per_walker));
  RunWalks(walkers, chunks, q, terms ? &*terms : nullptr, sessions, reading.get());
  if (reading != nullptr) {
    bool complete = true;
    for (const auto& w : walkers) {
      complete = complete && w->status.ok() && !w->collected.unkeyed && w->cacheable;
    }
    if (complete) {
      std::lock_guard lock(impl_->search_key_cache_mu);
      impl_->search_key_cache = std::move(reading);
    }
  }

  int64_t matches = 0;
  const WalkTotals* totals = nullptr;
  TW_ASSIGN_OR_RETURN(bool summed, SumWalks(walkers, &matches, &totals));
  if (!summed) return std::optional<SearchPage>();
  const bool literal = !q.literal.empty();
  // A phrase typed with symbols: what an earlier search of the phrase at
  // this version found is kept (when the walkers read that version), and
  // what this one finds added; a phrase searched afresh first learns from
  // the stored joins which messages cannot hold it.
  std::shared_ptr<TypedTextCache> found;
  if (literal && same && max_id >= min_id && max_id - min_id < kMaxCachedKeys) {
    const size_t span = static_cast<size_t>(max_id - min_id + 1);
    {
      std::lock_guard lock(impl_->typed_text_cache_mu);
      auto& kept = impl_->typed_text_caches;
      auto it = std::find_if(kept.begin(), kept.end(), [&](const std::shared_ptr<TypedTextCache>& c) {
        return c->version == *before && c->literal == q.literal && c->first_id == min_id &&
               c->found.size() == span;
      });
      if (it != kept.end()) {
        found = std::move(*it);
        kept.erase(it);
      }
    }
    if (found == nullptr) {
      found = std::make_shared<TypedTextCache>();
      found->version = *before;
      found->literal = q.literal;
      found->first_id = min_id;
      found->found.assign(span, 0);
      // What the listed joins tell without the texts.
      base::Result<int64_t> excluded = ExcludeWithoutJoins(conn, RequiredJoins(q.literal), min_id, found->found);
      if (!excluded.ok()) return base::Status::Wrap(excluded.status(), "searching");
    }
  }
  auto found_at = [&](int64_t rid) -> uint8_t* {
    const int64_t i = rid - found->first_id;
    return i >= 0 && i < static_cast<int64_t>(found->found.size()) ? &found->found[static_cast<size_t>(i)]
                                                                   : nullptr;
  };
  std::vector<Candidate> best(sessions.list.size(), Candidate{0, 0, -2, 0});
  std::vector<int64_t> fts_rids;
  // The hits that may hold the typed text are kept with their ranks, to
  // find the messages that hold it: all of them, but those known without it.
  std::vector<RankedHit> all_hits;
  std::function<bool(int64_t)> may_hold;
  if (found != nullptr) {
    may_hold = [&](int64_t rid) {
      const uint8_t* f = found_at(rid);
      return f == nullptr || *f != 1;
    };
  }
  TW_ASSIGN_OR_RETURN(bool ranked, RankHits(conn, q, walkers, totals, matches, &best, &fts_rids,
                                            literal ? &all_hits : nullptr, may_hold));
  if (!ranked) return std::optional<SearchPage>();
  std::vector<Candidate> cands;
  TW_ASSIGN_OR_RETURN(bool listed, CollectCandidates(conn, filter.project, best, &sessions, &cands));
  if (!listed) return std::optional<SearchPage>();
  std::optional<TypedHolders> typed;
  const auto per_part = static_cast<size_t>(std::max<int64_t>(1, impl_->typed_rows_per_part.load()));
  const TypedHolders::HoldCheck hold_check =
      [&](const std::vector<int64_t>& rids) -> base::Result<std::vector<uint8_t>> {
    if (found == nullptr) return HoldTyped(walkers, q.literal, per_part, rids, &impl_->typed_texts_read);
    std::vector<int64_t> unread;
    for (int64_t rid : rids) {
      const uint8_t* f = found_at(rid);
      if (f == nullptr || *f == 0) unread.push_back(rid);
    }
    TW_ASSIGN_OR_RETURN(std::vector<uint8_t> read,
                        HoldTyped(walkers, q.literal, per_part, unread, &impl_->typed_texts_read));
    std::vector<uint8_t> out;
    out.reserve(rids.size());
    size_t next = 0;
    for (int64_t rid : rids) {
      uint8_t* f = found_at(rid);
      if (f == nullptr || *f == 0) {
        const uint8_t holds = read[next++];
        if (f != nullptr) *f = holds != 0 ? 2 : 1;
        out.push_back(holds);
      } else {
        out.push_back(*f == 2 ? 1 : 0);
      }
    }
    return out;
  };
  // Known for every hit (the same search again, another page of it): no
  // text is read, and each session is settled in one pass.
  bool known = found != nullptr;
  for (size_t i = 0; known && i < all_hits.size(); ++i) {
    const uint8_t* f = found_at(all_hits[i].rid);
    known = f != nullptr && *f != 0;
  }
  if (literal) typed.emplace(std::move(all_hits), sessions.list.size());
  if (literal && known) typed->SettleKnown([&](int64_t rid) { return *found_at(rid) == 2; });

  // The rows the page needs, in the plain query's order. The sums are held
  // at the int64 range: an offset near its end (which Search refuses before
  // it gets here) must not wrap around to a small count of rows.
  const int64_t offset = std::max<int64_t>(filter.cursor, 0);
  const int64_t page_end = base::SaturatingAdd(offset, limit);
  const int64_t rows = static_cast<int64_t>(cands.size());
  const size_t need = static_cast<size_t>(std::min(base::SaturatingAdd(page_end, 1), rows));
  const bool recency = filter.sort == "recency";
  // With relevance order a session that holds the typed text comes before
  // every one that holds the words only: the sessions are settled in rank
  // order until the first `need` rows are known.
  if (literal && !recency) {
    std::vector<uint32_t> slots;
    for (const Candidate& c : cands) {
      if (c.ordinal >= 0) slots.push_back(c.slot);
    }
    base::Status st = typed->Settle(slots, need, hold_check);
    if (!st.ok()) return base::Status::Wrap(st, "searching");
    ApplyTyped(*typed, cands);
  }
  TW_RETURN_IF_ERROR(OrderCandidates(conn, filter.sort, phrase, sessions, need, cands));

  // The page's rows (the one after it only tells that another page exists).
  const size_t first_row = static_cast<size_t>(std::min(offset, static_cast<int64_t>(need)));
  const size_t end_row = static_cast<size_t>(std::min(page_end, static_cast<int64_t>(need)));
  // Recency order is the sessions' own: only the page's sessions are
  // settled, for the message each is shown by.
  if (literal && recency) {
    std::vector<uint32_t> slots;
    for (size_t i = first_row; i < end_row; ++i) {
      if (cands[i].ordinal >= 0) slots.push_back(cands[i].slot);
    }
    base::Status st = typed->Settle(slots, SIZE_MAX, hold_check);
    if (!st.ok()) return base::Status::Wrap(st, "searching");
    ApplyTyped(*typed, cands);
  }
  SearchPage page;
  TW_ASSIGN_OR_RETURN(bool filled,
                      FillPageRows(conn, q, like, sessions, cands, fts_rids, first_row, end_row, &page));
  if (!filled) return std::optional<SearchPage>();
  if (need > end_row) page.next_cursor = page_end;
  if (found != nullptr) {
    std::lock_guard lock(impl_->typed_text_cache_mu);
    auto& kept = impl_->typed_text_caches;
    // A search of the same phrase beside this one may have put its own back.
    std::erase_if(kept, [&](const std::shared_ptr<TypedTextCache>& c) {
      return c->version != found->version || c->literal == found->literal;
    });
    kept.insert(kept.begin(), std::move(found));
    if (kept.size() > Impl::kTypedTextCaches) kept.resize(Impl::kTypedTextCaches);
  }
  impl_->ranked_searches.fetch_add(1);
  return std::optional<SearchPage>(std::move(page));
}

}  // namespace tarnwick::db
