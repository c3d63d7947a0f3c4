// Pieces the full-text search shares between its ranked path over the search
// keys (search_ranked.cc) and its plain query (search.cc). Private to the db
// package.
#ifndef TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_
#define TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

struct sqlite3;

namespace tarnwick::db {

struct SearchFilter;
struct SearchPage;

// What the full-text search runs for the text a user typed
// (search_query.cc).
struct TypedSearch {
  // The FTS5 expression: quoted phrases (a trailing * on a prefix) joined by
  // AND, OR and NOT where the user put them between two terms; empty when
  // no term of the query holds a word.
  std::string match;
  // One phrase or word, a prefix allowed: what the ranked search answers.
  bool single_phrase = false;
  // That one phrase ends in a prefix (err*): FTS5 merges the lists of every
  // word that begins so, at each statement that reads it.
  bool prefix = false;
  // That one phrase, when it is a word of Chinese, Japanese or Korean
  // characters alone: such text runs together without blanks, so the
  // tokenizer keeps a whole run as one word, and messages that contain the
  // word anywhere match too (search_cjk.cc).
  std::string substring;
  // That one phrase, not a prefix, as typed, when it holds symbols the
  // tokenizer drops (blanks aside): at its ends (c++, -C, #include, TODO:),
  // where the word index sees only the words inside (c, c, include, todo),
  // or inside a word (claude-code, main.go, src/app, snake_case), which the
  // phrase matches wherever the words stand side by side ("Claude Code",
  // CLAUDE_CODE). The messages that hold the typed text itself rank first,
  // each session is shown by one of them when it has one, and they show it
  // marked whole. "" otherwise.
  std::string literal;
  // How the query was read where it was not taken as typed ("" otherwise).
  std::string notice;
};
TypedSearch ParseSearchQuery(std::string_view query);

// A failure of the full-text search that FTS5's reading of the query caused
// (SQLITE_ERROR "fts5: ..." or "unterminated string") as the SearchInputError "invalid
// search query: <reason>"; any other failure unchanged. The queries
// ParseSearchQuery makes are always well formed: this keeps a query FTS5
// still refuses the request's fault rather than the database's.
base::Status AsQueryError(const base::Status& st);

// Whether a code point is Chinese, Japanese or Korean script (ideographs,
// kana, hangul), whether a text holds one, and whether it holds nothing
// else (and is not empty).
bool IsCJKRune(char32_t r);
bool HasCJK(std::string_view text);
bool IsAllCJK(std::string_view text);

// The messages' runs of those characters (search_cjk.cc).
extern const std::string_view kCJKRunsSchema;
// Each maximal run of those characters of `text`, in order, one a line; ""
// when it holds none.
std::string CJKRuns(std::string_view text);
// Registers tw_cjk_runs(text) (CJKRuns, NULL for none) on a connection;
// SQLite's result code.
int RegisterCJKRunsFunction(sqlite3* db);
// Writes the runs of the messages above `after_id` and records the highest
// message id looked at. Writer, inside the caller's transaction.
base::Status FillCJKRunsStep(sql::Conn& conn, int64_t after_id);
// The same for a writer that has just inserted the messages above
// `after_id` and made their runs from the texts it holds (`runs`: message id
// and runs, for the messages that have any): no text is read back.
base::Status WriteCJKRunsStep(sql::Conn& conn, int64_t after_id,
                              const std::vector<std::pair<int64_t, std::string>>& runs);
// Migration step: the runs of the messages above the recorded highest id
// (every message of a file without one). REQUIRES: the write token.
base::Status BackfillCJKRunsLocked(sql::Conn& conn);

// The symbols joined to the messages' words (search_joins.cc).
extern const std::string_view kJoinsSchema;
// The joins of `text`, sorted, each once.
std::vector<uint16_t> MessageJoins(std::string_view text);
// The joins every text that holds `literal` (as CountSubstring finds it)
// has, sorted, each once; empty when the phrase tells of none.
std::vector<uint16_t> RequiredJoins(std::string_view literal);

// The lists of message ids by join of messages handed over in ascending id
// order, written as rows of message_joins (or of a table of its shape).
// One thread's own.
class JoinLists {
 public:
  // The bytes of lists a caller lets gather before it writes them out.
  static constexpr size_t kFlushBytes = size_t{8} << 20;
  void Add(int64_t id, const std::vector<uint16_t>& joins);
  // What the lists gathered since the last Flush take, about.
  size_t bytes() const { return bytes_; }
  // Rows written by every Flush so far.
  int64_t rows() const { return rows_; }
  // Writes a row per list to `table` and starts afresh.
  base::Status Flush(sql::Conn& conn, std::string_view table);

 private:
  struct List {
    bool any = false;
    int64_t first = 0, last = 0;
    std::string deltas;
  };
  std::unordered_map<uint16_t, List> lists_;
  std::vector<std::pair<uint16_t, List>> done_;
  size_t bytes_ = 0;
  int64_t rows_ = 0;
};

// The id up to which every message's joins are listed (0 when none is).
base::Result<int64_t> JoinsThrough(sql::Conn& conn);
// Writes the joins of the messages above `after_id`, read from their texts,
// and records the highest message id looked at. Writer, inside the
// caller's transaction.
base::Status FillJoinsStep(sql::Conn& conn, int64_t after_id);
// The same for a writer that has just inserted the messages above
// `after_id` and made their joins from the texts it holds (`joins`:
// message id and MessageJoins, for the messages that have any).
base::Status WriteJoinsStep(sql::Conn& conn, int64_t after_id,
                            const std::vector<std::pair<int64_t, std::vector<uint16_t>>>& joins);
// Records that every message of the database `schema` (attached to `conn`)
// has its joins listed: a bulk load's lanes listed those of every message.
base::Status MarkJoinsComplete(sql::Conn& conn, std::string_view schema);
// Migration step: the joins of the messages above the recorded highest id
// (every message of a file without one); with `keys_complete` (every
// message has its search key), the lists are also rewritten without the
// deleted messages once many went. REQUIRES: the write token.
base::Status BackfillJoinsLocked(sql::Conn& conn, bool keys_complete);
// Sets found[id - first_id] to 1 (known not to hold the typed text) for
// each message that the listed joins tell cannot hold a phrase that needs
// `required` (RequiredJoins): those up to the joins' mark that lack one of
// them, and whose entry is still 0. Returns how many it set; nothing for
// no joins, or when a list does not decode.
base::Result<int64_t> ExcludeWithoutJoins(sql::Conn& conn, const std::vector<uint16_t>& required,
                                          int64_t first_id, std::vector<uint8_t>& found);
// The ids after which the writes merge the lists' small rows (for tests; 0:
// the usual period).
void SetJoinsMergePeriod(int64_t ids);
// Calls fn(j, id) for each message id each list of the table holds.
base::Status ForEachListedJoin(sql::Conn& conn, const std::function<void(uint16_t j, int64_t id)>& fn);

// Occurrences of `needle` in `text` that do not overlap, ASCII letters
// compared without regard to case (as LIKE compares them).
size_t CountSubstring(std::string_view text, std::string_view needle);
// Whether `text` holds `needle` so (CountSubstring > 0, without counting).
bool HoldsSubstring(std::string_view text, std::string_view needle);
// The snippet of a message that holds `needle`: its first occurrence in
// "<mark>" and "</mark>", up to 60 bytes of text either side (whole UTF-8
// characters), and "..." where the text was cut.
std::string SubstringSearchSnippet(std::string_view text, std::string_view needle);

// The row and token totals of the full-text table (its averages record).
struct FtsTotals {
  int64_t rows = 0;
  int64_t tokens = 0;
};
base::Result<FtsTotals> ReadFtsTotals(sql::Conn& conn);

// FTS5's bm25 of a row of one phrase: the same expression in the same order
// as its implementation, so that the result is the same double; and the
// phrase's idf over `rows` rows of which `matches` hold it.
double Bm25(double idf, double avgdl, double freq, double size);
double Bm25Idf(int64_t rows, int64_t matches);

// The substring search's SQL functions on one connection for as long as the
// object lives: tw_substring_count(text), tw_substring_snippet(text) and
// tw_substring_rank(text, doc_size) (CountSubstring, SubstringSearchSnippet
// and the bm25 rank of a holding message).
struct SubstringRanking {
  std::string needle;
  double idf = 0;
  double avgdl = 1;
};
// The ranking of a phrase over the table as `conn` reads it: its totals and
// the number of messages that hold the phrase (all of them, as FTS5 counts
// every row a phrase matches).
base::Result<SubstringRanking> SubstringRankingOf(sql::Conn& conn, std::string needle);
SubstringRanking RankingFor(std::string needle, const FtsTotals& totals, int64_t matches);
class ScopedSubstringFunctions {
 public:
  ScopedSubstringFunctions(sql::Conn& conn, SubstringRanking params);
  ~ScopedSubstringFunctions();
  ScopedSubstringFunctions(const ScopedSubstringFunctions&) = delete;
  ScopedSubstringFunctions& operator=(const ScopedSubstringFunctions&) = delete;
  base::Status status() const;

 private:
  sqlite3* db_;
  SubstringRanking params_;
  int rc_ = 0;
  int registered_ = 0;
};

// Registers tw_system_prefix(content) on a connection: 1 when the text,
// after the leading blanks SystemPrefixSQL trims, begins with a system
// prefix (NULL for NULL). It reads the text once, where the SQL form trims
// it once per prefix. Returns SQLite's result code.
int RegisterSystemPrefixFunction(sqlite3* db);

// SystemPrefixSQL's condition through tw_system_prefix.
std::string SystemPrefixCallSQL(std::string_view content_expr, std::string_view role_expr);

// The LIKE pattern of "contains `s`" (used with ESCAPE '\').
std::string LikeContains(std::string_view s);

// Steps one row; an error on the first step is a failed query (wrapped with
// `query_what`), a later one an iteration error returned as it is.
base::Result<bool> StepRow(sql::Stmt& stmt, bool& first, std::string_view query_what);

// The page of a search statement whose rows are (session id, project,
// agent, name, ordinal, session end, snippet, rank), fetched with one row
// more than `limit` so that a full page knows whether another follows.
base::Result<SearchPage> ReadSearchPage(sql::Stmt& stmt, const SearchFilter& filter, int64_t limit);

// The ranked search walks a prefix that no prefix index covers as the terms
// it stands for (search_ranked.cc). IndexPrefixTerms: the terms of the
// full-text index that begin with `token` (a token as the tokenizer gives
// it), in byte order, as the index's leaves list them; nullopt when the
// index cannot be read so or the prefix has too many terms. ExpandedPrefix:
// for a query of one prefix worth walking so, the FTS5 query of each of
// its terms; nullopt when FTS5 should read the prefix itself.
std::optional<std::vector<std::string>> IndexPrefixTerms(sql::Conn& conn, const std::string& token);
std::optional<std::vector<std::string>> ExpandedPrefix(sql::Conn& conn, const TypedSearch& q);

// The messages the ranked search matched that hold a phrase as typed
// (TypedSearch::literal), found without reading every match
// (search_substring.cc).
//
// Each session's message hits are kept with their ranks. A session that
// holds the typed text is ranked and shown by its best message that holds
// it, and sorts before every session that holds only the words; which
// messages hold it is known only from their text, but the stored joins
// (search_joins.cc) tell of most that they cannot, and only the others
// are offered here. So the messages are
// looked at in rank order, the next one of each session not yet settled,
// in batches: a session is settled by its first message that holds the
// text (its best such message), or as holding the words only once none
// of its messages does. With relevance order the first `need` sessions
// are known once that many hold the text and every unsettled session's
// next message ranks below the last of them; the rest need not be read.
// Not thread-safe; one search's own.
struct RankedHit {
  double rank;
  int64_t ordinal;
  int64_t rid;
  uint32_t slot;  // the session, by the search's list of sessions
};

// What is known of the messages of one index version for one typed phrase,
// kept by the index handle for a few phrases: the next page of the same
// search, or the same search in the other order, reads no text again. A
// message is known without the text once read, or when the stored joins
// tell that it cannot hold it (search_joins.cc).
struct TypedTextCache {
  uint64_t version = 0;
  std::string literal;
  int64_t first_id = 0;
  std::vector<uint8_t> found;  // by id - first_id: 0 not known, 1 without the text, 2 holding it
};

class TypedHolders {
 public:
  // Which of a batch of messages hold the typed text: one answer per row id
  // of `rids` (ascending), in their order.
  using HoldCheck = std::function<base::Result<std::vector<uint8_t>>(const std::vector<int64_t>& rids)>;
  enum class State : uint8_t {
    kUnknown,    // not settled (after the rows the caller asked for)
    kHolds,      // holder() is its best message that holds the text
    kWordsOnly,  // none of its messages holds the text
    kNoHits,     // no message hit offered
  };

  // `hits`: the message hits of the search that may hold the text (every
  // one, or all but those known not to); `slots`: the sessions' count. A
  // session none of whose hits is offered stays kNoHits.
  TypedHolders(std::vector<RankedHit> hits, size_t slots);
  TypedHolders(const TypedHolders&) = delete;
  TypedHolders& operator=(const TypedHolders&) = delete;

  // Settles the sessions `slots` (each with hits) in rank order until
  // `need` of them hold the text and every unsettled one's next message
  // ranks below the need-th of those (SIZE_MAX: until all are settled).
  base::Status Settle(const std::vector<uint32_t>& slots, size_t need, const HoldCheck& check);
  // Settles every session at once, for a caller that knows of every hit
  // whether it holds the text without reading it (`holds`).
  void SettleKnown(const std::function<bool(int64_t rid)>& holds);

  State state(uint32_t slot) const { return state_[slot]; }
  // REQUIRES: state(slot) == State::kHolds.
  const RankedHit& holder(uint32_t slot) const { return holder_[slot]; }
  // Messages whose text was read, over every Settle.
  size_t looked_at() const { return looked_at_; }

 private:
  std::vector<RankedHit> unread_;  // the hits not read yet, in no order
  std::vector<uint32_t> left_;     // per slot: its hits not read yet
  std::vector<RankedHit> holder_;  // per slot, with kHolds
  std::vector<State> state_;
  size_t looked_at_ = 0;
};

// Registers the search's SQL functions (tw_system_prefix, and the counting
// function of the ranked search) on every connection opened from now on.
// Idempotent and thread-safe.
void EnableSearchFunctions();

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SEARCH_INTERNAL_H_
