// Full-text search (best message per session plus name hits), search within
// one session, and the substring / regular-expression content search over
// messages, tool inputs and tool results.
//
// User patterns never reach SQL text: LIKE patterns are bound parameters and
// regular expressions run through RE2 only, as an SQL function registered on
// the reader connection for the duration of one query. The database filters
// with it before ordering, and LIMIT/OFFSET keep the sort to the rows of one
// page, so a pattern without a literal prefix still runs in bounded memory.
#include "internal/db/search.h"

#include <locale.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/check.h"
#include "internal/base/gotext.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/list.h"
#include "internal/db/search_internal.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

constexpr int64_t kDefaultSearchLimit = 50;
constexpr int64_t kMaxSearchLimit = 500;
constexpr size_t kSnippetContext = 60;

constexpr std::array<std::string_view, 7> kSystemPrefixes = {
    "This session is being continued",
    "[Request interrupted",
    "<task-notification>",
    "<command-message>",
    "<command-name>",
    "<local-command-",
    "Stop hook feedback:",
};

// Leading blanks skipped before the prefix test, as code points.
constexpr std::array<int, 26> kLeadingBlanks = {
    32,     9,      10,     11,     12,     13,     0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF,
};

int64_t ClampSearchLimit(int64_t limit) {
  return (limit < 1 || limit > kMaxSearchLimit) ? kDefaultSearchLimit : limit;
}

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

bool HasFoldPrefixAt(std::string_view text, size_t pos, std::string_view pattern) {
  size_t p = 0;
  while (p < pattern.size()) {
    size_t pw = 0;
    char32_t pr = base::DecodeRune(pattern.substr(p), &pw);
    if (pw == 0) pw = 1;
    if (pos >= text.size()) return false;
    size_t tw = 0;
    char32_t tr = base::DecodeRune(text.substr(pos), &tw);
    if (tw == 0) tw = 1;
    if (tr != pr && SimpleLower(tr) != SimpleLower(pr)) return false;
    pos += tw;
    p += pw;
  }
  return true;
}

// The regular expression of a content search, callable from SQL as
// tw_content_regexp(text) on the connection it was installed on.
void RegexpFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const auto* re = static_cast<const re2::RE2*>(sqlite3_user_data(ctx));
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  sqlite3_result_int(ctx,
                     re2::RE2::PartialMatch(re2::StringPiece(text, static_cast<size_t>(n)), *re) ? 1 : 0);
}

class ScopedRegexpFunction {
 public:
  ScopedRegexpFunction(sql::Conn& conn, const re2::RE2* re) : db_(conn.raw()) {
    rc_ = sqlite3_create_function_v2(db_, "tw_content_regexp", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                     const_cast<re2::RE2*>(re), RegexpFunc, nullptr, nullptr, nullptr);
  }
  ~ScopedRegexpFunction() {
    if (rc_ == SQLITE_OK) {
      sqlite3_create_function_v2(db_, "tw_content_regexp", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    }
  }
  ScopedRegexpFunction(const ScopedRegexpFunction&) = delete;
  ScopedRegexpFunction& operator=(const ScopedRegexpFunction&) = delete;
  base::Status status() const {
    if (rc_ == SQLITE_OK) return base::Status::OK();
    return base::Errorf("registering regexp function: {}", sqlite3_errstr(rc_));
  }

 private:
  sqlite3* db_;
  int rc_;
};

}  // namespace

base::Result<bool> StepRow(sql::Stmt& stmt, bool& first, std::string_view query_what) {
  auto row = stmt.Step();
  if (!row.ok()) {
    if (first && !query_what.empty()) return base::Status::Wrap(row.status(), query_what);
    return row.status();
  }
  first = false;
  return *row;
}

base::Result<SearchPage> ReadSearchPage(sql::Stmt& stmt, const SearchFilter& filter, int64_t limit) {
  SearchPage page;
  bool first = true;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, StepRow(stmt, first, "searching"));
    if (!row) break;
    SearchResult r;
    base::Status st = stmt.RequiredText(0, &r.session_id);
    if (st.ok()) st = stmt.RequiredText(1, &r.project);
    if (st.ok()) st = stmt.RequiredText(2, &r.agent);
    if (!st.ok()) return base::Status::Wrap(st, "scanning result");
    r.name = stmt.Text(3);
    r.ordinal = stmt.Int(4);
    r.session_ended_at = stmt.Text(5);
    r.snippet = stmt.Text(6);
    r.rank = stmt.Double(7);
    page.results.push_back(std::move(r));
  }
  if (static_cast<int64_t>(page.results.size()) > limit) {
    page.results.resize(static_cast<size_t>(limit));
    page.next_cursor = std::max<int64_t>(filter.cursor, 0) + limit;
  }
  return page;
}

base::Status NewSearchInputError(std::string msg) {
  std::string text = msg;
  return base::Status::Error(std::move(text), std::make_shared<SearchInputError>(std::move(msg)));
}

base::Result<int64_t> SearchPageOffset(int64_t cursor, int64_t limit) {
  TW_DCHECK(limit >= 1);
  const int64_t max_cursor = std::numeric_limits<int64_t>::max() - limit;
  if (cursor > max_cursor) {
    return NewSearchInputError(
        fmt::format("cursor out of range: at most {} with limit {}", max_cursor, limit));
  }
  return std::max<int64_t>(cursor, 0);
}

std::string PrepareFTSQuery(std::string_view query) {
  if (query.find(' ') != std::string_view::npos && !query.starts_with('"')) {
    return fmt::format("\"{}\"", query);
  }
  return std::string(query);
}

namespace {

// The blanks as one quoted literal of their UTF-8 characters, which SQLite
// and PostgreSQL read alike (neither has the other's char()/chr() form).
std::string LeadingBlanksSQL() {
  std::string blanks = "'";
  for (int cp : kLeadingBlanks) base::AppendRune(&blanks, static_cast<char32_t>(cp));
  blanks += "'";
  return blanks;
}

// "T1 OR ... T7": the trimmed text begins with one of the system prefixes.
std::string PrefixTestsSQL(std::string_view trimmed) {
  std::string out;
  for (size_t i = 0; i < kSystemPrefixes.size(); ++i) {
    if (i > 0) out += " OR ";
    // The prefixes are this program's constants and hold no quote.
    out += fmt::format("substr({}, 1, {}) = '{}'", trimmed, base::RuneCount(kSystemPrefixes[i]),
                       kSystemPrefixes[i]);
  }
  return out;
}

// tw_system_prefix(content): 1 when HasSystemPrefix, NULL for NULL (as the
// SQL form gives).
void SystemPrefixFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  sqlite3_result_int(ctx,
                     HasSystemPrefix(std::string_view(text == nullptr ? "" : text, static_cast<size_t>(n))));
}

}  // namespace

// Whether `text`, after the leading blanks that SystemPrefixSQL trims, begins
// with one of the system prefixes: the same answer as that SQL condition's
// inner test. LTRIM with a character set strips, while it can, any member's
// UTF-8 bytes from the front, and substr(t, 1, n) equals an ASCII prefix of n
// characters exactly when t begins with its bytes; this does both on the
// bytes, reading the message once.
bool HasSystemPrefix(std::string_view text) {
  static const std::vector<std::string> blanks = [] {
    std::vector<std::string> out;
    for (int cp : kLeadingBlanks) {
      std::string b;
      base::AppendRune(&b, static_cast<char32_t>(cp));
      out.push_back(std::move(b));
    }
    return out;
  }();
  for (bool stripped = true; stripped && !text.empty();) {
    stripped = false;
    for (const std::string& b : blanks) {
      if (text.starts_with(b)) {
        text.remove_prefix(b.size());
        stripped = true;
        break;
      }
    }
  }
  for (std::string_view p : kSystemPrefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

int RegisterSystemPrefixFunction(sqlite3* db) {
  return sqlite3_create_function_v2(db, "tw_system_prefix", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    SystemPrefixFunc, nullptr, nullptr, nullptr);
}

std::string SystemPrefixCallSQL(std::string_view content_expr, std::string_view role_expr) {
  return fmt::format("NOT ({} = 'user' AND tw_system_prefix({}))", role_expr, content_expr);
}

std::string SystemPrefixSQL(std::string_view content_expr, std::string_view role_expr) {
  std::string trimmed = fmt::format("LTRIM({}, {})", content_expr, LeadingBlanksSQL());
  return fmt::format("NOT ({} = 'user' AND ({}))", role_expr, PrefixTestsSQL(trimmed));
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string LikeContains(std::string_view s) { return fmt::format("%{}%", EscapeLike(s)); }

std::string BuildSnippet(std::string_view text, size_t start, size_t end) {
  size_t n = text.size();
  start = std::min(start, n);
  end = std::min(std::max(end, start), n);
  size_t lo = start > kSnippetContext ? start - kSnippetContext : 0;
  size_t hi = std::min(end + kSnippetContext, n);
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  while (lo < start && cont(lo)) ++lo;
  while (hi > end && hi < n && cont(hi)) --hi;
  return std::string(text.substr(lo, hi - lo));
}

std::string SubstringSnippet(std::string_view text, std::string_view pattern) {
  size_t pos = 0;
  bool found = false;
  for (size_t i = 0; i < text.size();) {
    if (HasFoldPrefixAt(text, i, pattern)) {
      pos = i;
      found = true;
      break;
    }
    size_t w = 0;
    base::DecodeRune(text.substr(i), &w);
    i += w == 0 ? 1 : w;
  }
  if (!found) pos = 0;
  size_t end = std::min(pos + pattern.size(), text.size());
  return BuildSnippet(text, pos, end);
}

std::string RegexLiteralPrefix(std::string_view pattern) {
  // An alternation anywhere could let a match begin elsewhere: give up.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '|') {
      return std::string();
    }
  }
  constexpr std::string_view kMeta = ".+*?()[]{}^$|\\";
  constexpr std::string_view kQuant = "*?{";
  std::string out;
  size_t i = 0;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  while (i < pattern.size()) {
    std::string lit;
    size_t next;
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) break;
      char e = pattern[i + 1];
      // Only escaped punctuation is a literal; letters and digits are classes
      // or other escapes.
      if (std::isalnum(static_cast<unsigned char>(e)) || static_cast<unsigned char>(e) >= 0x80) break;
      lit = std::string(1, e);
      next = i + 2;
    } else if (kMeta.find(c) != std::string_view::npos) {
      break;
    } else {
      size_t w = 0;
      base::DecodeRune(pattern.substr(i), &w);
      if (w == 0) w = 1;
      lit = std::string(pattern.substr(i, w));
      next = i + w;
    }
    if (next < pattern.size()) {
      char q = pattern[next];
      if (kQuant.find(q) != std::string_view::npos) break;  // the literal is optional or counted
      if (q == '+') {
        out += lit;
        break;
      }
    }
    out += lit;
    i = next;
  }
  return out;
}

base::Status AsQueryError(const base::Status& st) {
  // FTS5 refuses a query with the plain SQLITE_ERROR that any failed
  // statement gives; only its text tells the query's fault apart.
  const auto* sqlite = st.As<sql::SqliteError>();
  if (sqlite == nullptr || sqlite->extended_code() != SQLITE_ERROR) return st;
  base::Status inner = st;
  while (!inner.cause().ok()) inner = inner.cause();
  std::string_view reason = inner.message();
  if (reason.starts_with("fts5: ")) {
    reason.remove_prefix(6);
  } else if (reason != "unterminated string") {
    return st;
  }
  return NewSearchInputError(fmt::format("invalid search query: {}", reason));
}

base::Result<SearchPage> DB::Search(const base::Context& ctx, const SearchFilter& filter) {
  int64_t limit = ClampSearchLimit(filter.limit);
  std::string_view phrase = filter.query;
  if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"')
    phrase = phrase.substr(1, phrase.size() - 2);
  if (phrase.empty()) return SearchPage{};
  // Both ways of searching below add the limit and one row to the offset.
  TW_RETURN_IF_ERROR(SearchPageOffset(filter.cursor, limit).status());
  const TypedSearch q = ParseSearchQuery(filter.query);
  if (q.match.empty()) return SearchPage{.notice = q.notice};

  // One word or phrase is ranked on the search keys; any other query, or an
  // index the ranked search cannot vouch for, takes the plain query, which
  // gives the same answers (a phrase typed with symbols the word index
  // drops included: the messages that hold it as typed come first).
  auto ranked = RankedSearch(ctx, filter, q, limit, phrase);
  if (!ranked.ok()) return AsQueryError(ranked.status());
  base::Result<SearchPage> page =
      *ranked ? base::Result<SearchPage>(std::move(**ranked)) : PlainSearch(ctx, filter, q, limit, phrase);
  if (!page.ok()) return AsQueryError(page.status());
  page->notice = q.notice;
  return page;
}

base::Result<SearchPage> DB::PlainSearch(const base::Context& ctx, const SearchFilter& filter,
                                         const TypedSearch& q, int64_t limit, std::string_view phrase) {
  // The ranking window partitions sessions by their row id, a cheaper sort
  // key than the text id. The page is chosen on ordering keys alone; the
  // snippet (which re-reads and tokenizes the message) and the name texts
  // are made afterwards for the rows of the page only. Every hit session
  // appears once (message hits and name hits are disjoint), so the session
  // id ends every order and the outer ORDER BY keeps the inner one exactly.
  const bool recency = filter.sort == "recency";
  const bool substring = !q.substring.empty();
  // A phrase typed with symbols the word index drops (c++, claude-code):
  // `miss` tells the messages that do not hold the typed text (ASCII
  // letters compared without regard to case, as LIKE compares them). It
  // comes before the rank where each session's best message is picked and,
  // with relevance order, where the page is ordered; a holding message
  // shows the typed text marked whole where FTS5 would mark its words. A
  // name hit holds the text by construction and sorts with the holding
  // messages, after them by its rank of 0.0. Recency order is left as it
  // is: only the shown messages change.
  const bool literal = !q.literal.empty();
  const std::string miss = literal ? "(tw_substring_count(m.content) = 0)" : "0";
  const std::string miss_key = literal ? "miss, " : "";
  std::string sys_m = SystemPrefixCallSQL("m.content", "m.role");
  std::string sys_m2 = SystemPrefixCallSQL("m2.content", "m2.role");
  std::string order = recency ? "jd IS NULL, jd DESC, session_id ASC"
                              : miss_key + "rank ASC, pos ASC, jd IS NULL, jd DESC, session_id ASC";
  // The match position only breaks ties of rank; with recency order it is
  // not needed at all.
  std::string pos = recency ? "0" : "instr(LOWER(m.content), LOWER(?2))";
  // Messages that hold the phrase of a Chinese, Japanese or Korean query
  // anywhere are hits too, ranked on the full-text scale (search_substring.cc);
  // one that both branches find keeps the better rank.
  std::string substring_hits,
      snippet =
          "(SELECT snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32) "
          "FROM messages_fts WHERE messages_fts MATCH ?1 AND messages_fts.rowid = p.rid)";
  if (substring) {
    substring_hits = fmt::format(R"sql(
      UNION ALL
      SELECT m.id, tw_substring_rank(c.runs, d.sz), 0, s.rowid, m.ordinal
      FROM message_cjk_runs c JOIN messages m ON m.id = c.message_id JOIN sessions s ON s.id = m.session_id
        LEFT JOIN messages_fts_docsize d ON d.id = m.id
      WHERE tw_substring_count(c.runs) > 0 AND s.deleted_at IS NULL AND m.is_system = 0 AND {0}
        AND (?4 = '' OR s.project = ?4))sql",
                                 sys_m);
    snippet = fmt::format(
        "COALESCE({}, tw_substring_snippet((SELECT content FROM messages WHERE id = p.rid)))", snippet);
  }
  if (literal) {
    snippet = fmt::format(
        "CASE WHEN p.miss = 0 THEN tw_substring_snippet((SELECT content FROM messages WHERE id = p.rid)) "
        "ELSE {} END",
        snippet);
  }
  std::string query = fmt::format(R"sql(
WITH best AS (
  SELECT rid, rank, miss, srow, ord FROM (
    SELECT rid, rank, miss, srow, ord,
           ROW_NUMBER() OVER (PARTITION BY srow ORDER BY {6}rank, ord, rid) AS rn FROM (
      SELECT f.rowid AS rid, f.rank AS rank, {7} AS miss, s.rowid AS srow, m.ordinal AS ord
      FROM messages_fts f JOIN messages m ON m.id = f.rowid JOIN sessions s ON s.id = m.session_id
      WHERE messages_fts MATCH ?1 AND s.deleted_at IS NULL AND m.is_system = 0 AND {0}
        AND (?4 = '' OR s.project = ?4){4}))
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
       CASE WHEN p.rid IS NOT NULL THEN {5}
            WHEN s.display_name LIKE ?3 ESCAPE '\' THEN s.display_name
            WHEN s.first_message LIKE ?3 ESCAPE '\' THEN s.first_message
            ELSE COALESCE(s.display_name, s.first_message, '') END AS snip,
       p.rank, p.pos, p.jd
FROM page p JOIN sessions s ON s.id = p.session_id
ORDER BY {2})sql",
                                  sys_m, sys_m2, order, pos, substring_hits, snippet, miss_key, miss);

  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "searching");
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::optional<ScopedSubstringFunctions> substring_fns;
  std::optional<sql::Tx> tx;
  if (substring) {
    // The counts the ranks need and the hits come from one read.
    auto begun = sql::Tx::BeginRead(lease->conn());
    if (!begun.ok()) return base::Status::Wrap(begun.status(), "searching");
    tx.emplace(std::move(begun).value());
    auto ranking = SubstringRankingOf(lease->conn(), q.substring);
    if (!ranking.ok()) return base::Status::Wrap(ranking.status(), "searching");
    substring_fns.emplace(lease->conn(), std::move(ranking).value());
  } else if (literal) {
    // Only the counting and snippet functions are used: the ranks are FTS5's.
    substring_fns.emplace(lease->conn(), SubstringRanking{.needle = q.literal});
  }
  if (substring_fns && !substring_fns->status().ok())
    return base::Status::Wrap(substring_fns->status(), "searching");
  std::string like = LikeContains(phrase);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({q.match, phrase, like, filter.project, limit + 1,
                                               std::max<int64_t>(filter.cursor, 0)})
                              : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "searching");
  return ReadSearchPage(*stmt, filter, limit);
}

base::Result<std::vector<int64_t>> DB::SearchSession(const base::Context& ctx, std::string_view session_id,
                                                     std::string_view text) {
  if (text.empty()) return std::vector<int64_t>();
  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "session search");
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::string query = fmt::format(
      "SELECT DISTINCT m.ordinal FROM messages m WHERE m.session_id = ?1 AND m.is_system = 0 AND {} "
      "AND (m.content LIKE ?2 ESCAPE '\\' OR EXISTS (SELECT 1 FROM tool_calls tc WHERE tc.message_id = m.id "
      "AND tc.result_content LIKE ?2 ESCAPE '\\')) ORDER BY m.ordinal",
      SystemPrefixSQL("m.content", "m.role"));
  std::string like = LikeContains(text);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({session_id, like}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "session search");
  std::vector<int64_t> out;
  bool first = true;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, StepRow(*stmt, first, "session search"));
    if (!row) break;
    out.push_back(stmt->Int(0));
  }
  return out;
}

base::Result<ContentSearchPlan> CheckContentSearchInput(const ContentSearchFilter& filter) {
  ContentSearchPlan plan;
  plan.messages = plan.tool_input = plan.tool_result = filter.sources.empty();
  for (const std::string& src : filter.sources) {
    if (src == "messages") {
      plan.messages = true;
    } else if (src == "tool_input") {
      plan.tool_input = true;
    } else if (src == "tool_result") {
      plan.tool_result = true;
    } else {
      return NewSearchInputError(fmt::format("search: unknown source {}", base::Quote(src)));
    }
  }
  if (filter.mode == "regex") {
    plan.regex = true;
  } else if (!filter.mode.empty() && filter.mode != "substring") {
    return NewSearchInputError(fmt::format("search: invalid mode {}", base::Quote(filter.mode)));
  }
  return plan;
}

SessionFilter ContentSearchScope(const ContentSearchFilter& filter) {
  SessionFilter sf;
  sf.project = filter.project;
  sf.exclude_project = filter.exclude_project;
  sf.machine = filter.machine;
  sf.agent = filter.agent;
  sf.date = filter.date;
  sf.date_from = filter.date_from;
  sf.date_to = filter.date_to;
  sf.active_since = filter.active_since;
  sf.include_children = filter.include_children;
  sf.exclude_one_shot = !filter.include_one_shot;
  sf.exclude_automated = !filter.include_automated;
  return sf;
}

base::Result<ContentSearchPage> DB::SearchContent(const base::Context& ctx,
                                                  const ContentSearchFilter& filter) {
  int64_t limit = ClampSearchLimit(filter.limit);
  if (filter.pattern.empty()) return ContentSearchPage{};
  TW_ASSIGN_OR_RETURN(ContentSearchPlan plan, CheckContentSearchInput(filter));
  TW_ASSIGN_OR_RETURN(const int64_t offset, SearchPageOffset(filter.cursor, limit));
  const bool want_messages = plan.messages, want_input = plan.tool_input, want_result = plan.tool_result;
  const bool regex = plan.regex;

  std::unique_ptr<re2::RE2> re;
  std::string like;
  if (regex) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<re2::RE2>(filter.pattern, opts);
    if (!re->ok()) return NewSearchInputError(fmt::format("search: invalid regex: {}", re->error()));
    std::string prefix = RegexLiteralPrefix(filter.pattern);
    if (!prefix.empty()) like = LikeContains(prefix);
  } else {
    like = LikeContains(filter.pattern);
  }

  SessionFilter sf = ContentSearchScope(filter);
  SqlCondition scope = BuildSessionFilter(sf);

  std::vector<SqlArg> args;
  auto text_filter = [&](std::string_view col) {
    std::string out;
    if (!like.empty()) {
      out = fmt::format(" AND {} LIKE ? ESCAPE '\\'", col);
      args.emplace_back(like);
    } else {
      out = fmt::format(" AND {} IS NOT NULL", col);
    }
    if (regex) out += fmt::format(" AND tw_content_regexp({})", col);
    return out;
  };
  auto scope_sql = [&](std::string_view col) {
    args.insert(args.end(), scope.args.begin(), scope.args.end());
    return fmt::format("{} IN (SELECT id FROM sessions WHERE {})", col, scope.where);
  };
  constexpr std::string_view kSortTime = "COALESCE(s.ended_at, s.started_at, '')";
  // Every branch names its columns: the first branch present names them for the union.
  std::vector<std::string> branches;
  if (want_messages) {
    std::string sc = scope_sql("m.session_id");
    std::string tf = text_filter("m.content");
    branches.push_back(
        fmt::format("SELECT m.session_id AS sid, s.project, s.agent, 'message' AS location, m.role AS role, "
                    "'' AS tool_name, "
                    "m.ordinal AS ordinal, COALESCE(m.timestamp, '') AS ts, m.content AS body, {} AS "
                    "sort_time, 0 AS branch, "
                    "m.id AS rid FROM messages m JOIN sessions s ON s.id = m.session_id "
                    "WHERE {} AND m.is_system = 0 AND {}{}",
                    kSortTime, sc, SystemPrefixSQL("m.content", "m.role"), tf));
  }
  if (want_input) {
    std::string sc = scope_sql("tc.session_id");
    std::string tf = text_filter("tc.input_json");
    branches.push_back(fmt::format(
        "SELECT tc.session_id AS sid, s.project, s.agent, 'tool_input' AS location, 'assistant' AS role, "
        "tc.tool_name AS tool_name, m.ordinal AS ordinal, COALESCE(m.timestamp, '') AS ts, tc.input_json AS "
        "body, "
        "{} AS sort_time, 1 AS branch, tc.id AS rid FROM tool_calls tc "
        "JOIN messages m ON m.id = tc.message_id JOIN sessions s ON s.id = tc.session_id WHERE {}{}",
        kSortTime, sc, tf));
  }
  if (want_result) {
    std::string sc = scope_sql("tc.session_id");
    std::string tf = text_filter("tc.result_content");
    branches.push_back(fmt::format(
        "SELECT tc.session_id AS sid, s.project, s.agent, 'tool_result' AS location, 'assistant' AS role, "
        "tc.tool_name AS tool_name, m.ordinal AS ordinal, COALESCE(m.timestamp, '') AS ts, "
        "tc.result_content AS body, {} AS sort_time, 2 AS branch, tc.id AS rid FROM tool_calls tc "
        "JOIN messages m ON m.id = tc.message_id JOIN sessions s ON s.id = tc.session_id WHERE {}"
        " AND NOT EXISTS (SELECT 1 FROM tool_result_events e WHERE e.session_id = tc.session_id "
        "AND e.tool_use_id = tc.tool_use_id AND COALESCE(tc.tool_use_id, '') != ''){}",
        kSortTime, sc, tf));
    std::string sc3 = scope_sql("e.session_id");
    std::string tf3 = text_filter("e.content");
    branches.push_back(
        fmt::format("SELECT e.session_id AS sid, s.project, s.agent, 'tool_result' AS location, "
                    "'assistant' AS role, '' AS tool_name, e.tool_call_message_ordinal AS ordinal, "
                    "COALESCE(e.timestamp, '') AS ts, e.content AS body, {} AS sort_time, 3 AS branch, "
                    "e.id AS rid FROM tool_result_events e "
                    "JOIN sessions s ON s.id = e.session_id WHERE {}{}",
                    kSortTime, sc3, tf3));
  }
  std::string query;
  for (size_t i = 0; i < branches.size(); ++i) query += (i ? " UNION ALL " : "") + branches[i];
  query = "SELECT sid, project, agent, location, role, tool_name, ordinal, ts, body FROM (" + query +
          ") ORDER BY julianday(sort_time) IS NULL, julianday(sort_time) DESC, sid, ordinal, branch, rid "
          "LIMIT ? OFFSET ?";
  args.emplace_back(limit + 1);
  args.emplace_back(offset);

  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return regex ? lease.status() : base::Status::Wrap(lease.status(), "content search");
  sql::ScopedContext scoped(lease->conn(), ctx);
  std::optional<ScopedRegexpFunction> fn;
  if (regex) {
    fn.emplace(lease->conn(), re.get());
    TW_RETURN_IF_ERROR(fn->status());
  }
  std::string_view query_what = regex ? "" : "content search";
  std::string_view scan_what = regex ? "scan candidate" : "scan match";
  std::vector<sql::Value> values = ArgValues(args);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll(values) : stmt.status();
  if (!st.ok()) return query_what.empty() ? st : base::Status::Wrap(st, query_what);

  ContentSearchPage page;
  bool first = true;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, StepRow(*stmt, first, query_what));
    if (!row) break;
    ContentMatch m;
    st = stmt->RequiredText(0, &m.session_id);
    if (st.ok()) st = stmt->RequiredText(1, &m.project);
    if (st.ok()) st = stmt->RequiredText(2, &m.agent);
    if (!st.ok()) return base::Status::Wrap(st, scan_what);
    m.location = stmt->Text(3);
    m.role = stmt->Text(4);
    m.tool_name = stmt->Text(5);
    m.ordinal = stmt->Int(6);
    m.timestamp = stmt->Text(7);
    std::string body = stmt->Text(8);
    if (regex) {
      re2::StringPiece match;
      re2::StringPiece input(body);
      if (!re->Match(input, 0, body.size(), re2::RE2::UNANCHORED, &match, 1)) continue;
      size_t start = static_cast<size_t>(match.data() - body.data());
      m.snippet = BuildSnippet(body, start, start + match.size());
    } else {
      m.snippet = SubstringSnippet(body, filter.pattern);
    }
    page.matches.push_back(std::move(m));
  }
  if (static_cast<int64_t>(page.matches.size()) > limit) {
    page.matches.resize(static_cast<size_t>(limit));
    page.next_cursor = offset + limit;
  }
  return page;
}

}  // namespace tarnwick::db
