// Content search of the remote store: a text or a regular expression in
// message texts, tool inputs and tool results of the sessions a filter
// selects, paged by offset.
//
// Substring mode matches and pages in SQL. Regular-expression mode narrows
// the candidates in SQL by the expression's literal prefix, streams them in
// final order through a server-side cursor, applies the expression here and
// stops once the page is full, checking for cancellation between batches.
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "internal/db/search.h"
#include "internal/postgres/store.h"
#include "internal/postgres/store_internal.h"

namespace tarnwick::postgres {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;
constexpr int kCandidateBatch = 200;

constexpr std::string_view kSortTime = "COALESCE(s.ended_at, s.started_at)";
constexpr std::string_view kOrder =
    "ORDER BY sort_ts DESC NULLS LAST, session_id ASC, ordinal ASC, src ASC, row_id ASC";

// Limits the alias's session_id to the sessions of the search's scope.
std::string ScopeCondition(PGArgs& args, std::string_view alias, const db::ContentSearchFilter& f) {
  return fmt::format("{}.session_id IN (SELECT id FROM sessions WHERE {})", alias,
                     BuildPGSessionFilter(args, db::ContentSearchScope(f)));
}

// The branches of the listed sources, each with its text condition from
// `text_cond` (called with the branch's text column).
template <typename TextCond>
std::vector<std::string> Branches(PGArgs& args, const db::ContentSearchPlan& plan,
                                  const db::ContentSearchFilter& f, std::string_view text_col_name,
                                  TextCond&& text_cond) {
  std::vector<std::string> out;
  auto time_of = [&](std::string_view expr) { return TimeCol(expr); };
  if (plan.messages) {
    const std::string scope = ScopeCondition(args, "m", f);
    const std::string cond = text_cond("m.content");
    out.push_back(fmt::format(
        "SELECT m.session_id, s.project, s.agent, 'message' AS location, m.role, '' AS tool_name, m.ordinal, "
        "{} AS ts, m.content AS {}, {} AS sort_ts, 0 AS src, m.ordinal::bigint AS row_id "
        "FROM messages m JOIN sessions s ON s.id = m.session_id WHERE {} AND {} AND {}",
        time_of("m.timestamp"), text_col_name, kSortTime, cond, CountedMessageCondition("m"), scope));
  }
  auto call_branch = [&](std::string_view location, std::string_view column, int src, bool skip_evented) {
    const std::string scope = ScopeCondition(args, "tc", f);
    const std::string cond = text_cond(fmt::format("tc.{}", column));
    std::string evented;
    if (skip_evented) {
      evented =
          " AND NOT (tc.tool_use_id <> '' AND EXISTS (SELECT 1 FROM tool_result_events e "
          "WHERE e.session_id = tc.session_id AND e.tool_use_id = tc.tool_use_id))";
    }
    return fmt::format(
        "SELECT tc.session_id, s.project, s.agent, '{}', 'assistant', tc.tool_name, tc.message_ordinal, {}, "
        "tc.{}, {}, {}, tc.id FROM tool_calls tc "
        "JOIN messages mm ON mm.session_id = tc.session_id AND mm.ordinal = tc.message_ordinal "
        "JOIN sessions s ON s.id = tc.session_id WHERE {}{} AND {}",
        location, time_of("mm.timestamp"), column, kSortTime, src, cond, evented, scope);
  };
  if (plan.tool_input) out.push_back(call_branch("tool_input", "input_json", 1, false));
  if (plan.tool_result) {
    out.push_back(call_branch("tool_result", "result_content", 2, true));
    const std::string scope = ScopeCondition(args, "tre", f);
    const std::string cond = text_cond("tre.content");
    out.push_back(fmt::format(
        "SELECT tre.session_id, s.project, s.agent, 'tool_result', 'assistant', '', "
        "tre.tool_call_message_ordinal, "
        "{}, tre.content, {}, 3, tre.id FROM tool_result_events tre JOIN sessions s ON s.id = tre.session_id "
        "WHERE {} AND {}",
        time_of("tre.timestamp"), kSortTime, cond, scope));
  }
  return out;
}

// The union of the branches, with the columns named whichever branch comes
// first.
std::string JoinBranches(const std::vector<std::string>& branches, std::string_view text_col_name) {
  std::string out = "(";
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) out += " UNION ALL ";
    out += branches[i];
  }
  out += fmt::format(
      ") x (session_id, project, agent, location, role, tool_name, ordinal, ts, {}, sort_ts, src, row_id)",
      text_col_name);
  return out;
}

db::ContentMatch ReadMatch(const Rows& rows, int r) {
  db::ContentMatch m;
  m.session_id = rows.Text(r, 0);
  m.project = rows.Text(r, 1);
  m.agent = rows.Text(r, 2);
  m.location = rows.Text(r, 3);
  m.role = rows.Text(r, 4);
  m.tool_name = rows.Text(r, 5);
  m.ordinal = rows.Int(r, 6);
  m.timestamp = TimeTextOrEmpty(rows, r, 7);
  return m;
}

base::Result<db::ContentSearchPage> SearchSubstring(const base::Context& ctx, Pool& pg,
                                                    const db::ContentSearchPlan& plan,
                                                    const db::ContentSearchFilter& f, int64_t offset,
                                                    int64_t limit) {
  PGArgs args;
  // The scope's arguments come first; the pattern is shared by every branch.
  std::string pattern;
  auto cond = [&](const std::string& col) {
    if (pattern.empty()) pattern = args.Add(db::EscapeLike(f.pattern));
    return fmt::format("{} ILIKE '%' || {} || '%'", col, pattern);
  };
  const std::vector<std::string> branches = Branches(args, plan, f, "snippet", cond);
  if (branches.empty()) return db::ContentSearchPage{};
  const std::string lim = args.AddInt(limit + 1);
  const std::string off = args.AddInt(offset);
  const std::string sql = fmt::format(
      "SELECT session_id, project, agent, location, role, tool_name, ordinal, ts, snippet FROM {} {} "
      "LIMIT {} OFFSET {}",
      JoinBranches(branches, "snippet"), kOrder, lim, off);
  base::Result<Rows> rows = pg.Query(ctx, sql, args.args());
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "content search");
  db::ContentSearchPage page;
  for (int r = 0; r < rows->size(); ++r) {
    db::ContentMatch m = ReadMatch(*rows, r);
    m.snippet = db::SubstringSnippet(rows->Text(r, 8), f.pattern);
    page.matches.push_back(std::move(m));
  }
  if (static_cast<int64_t>(page.matches.size()) > limit) {
    page.matches.resize(static_cast<size_t>(limit));
    page.next_cursor = offset + limit;
  }
  return page;
}

base::Result<db::ContentSearchPage> SearchRegex(const base::Context& ctx, Pool& pg,
                                                const db::ContentSearchPlan& plan,
                                                const db::ContentSearchFilter& f, int64_t offset,
                                                int64_t limit) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  re2::RE2 re(f.pattern, opts);
  if (!re.ok()) return db::NewSearchInputError(fmt::format("search: invalid regex: {}", re.error()));
  const std::string prefix = db::RegexLiteralPrefix(f.pattern);

  PGArgs args;
  auto cond = [&](const std::string& col) {
    if (prefix.empty()) return col + " IS NOT NULL";
    return fmt::format("{} ILIKE '%' || {} || '%'", col, args.Add(db::EscapeLike(prefix)));
  };
  const std::vector<std::string> branches = Branches(args, plan, f, "body", cond);
  if (branches.empty()) return db::ContentSearchPage{};
  const std::string sql = fmt::format(
      "DECLARE content_candidates NO SCROLL CURSOR FOR SELECT session_id, project, agent, location, role, "
      "tool_name, ordinal, ts, body FROM {} {}",
      JoinBranches(branches, "body"), kOrder);

  TW_ASSIGN_OR_RETURN(Tx tx, pg.Begin(ctx));
  TW_RETURN_IF_ERROR(tx.Query(ctx, sql, args.args()).status());
  int64_t seen = 0;
  db::ContentSearchPage page;
  const std::string fetch = fmt::format("FETCH {} FROM content_candidates", kCandidateBatch);
  while (static_cast<int64_t>(page.matches.size()) <= limit) {
    if (ctx.Done()) return ctx.Err();
    TW_ASSIGN_OR_RETURN(Rows rows, tx.Query(ctx, fetch));
    for (int r = 0; r < rows.size() && static_cast<int64_t>(page.matches.size()) <= limit; ++r) {
      if ((r & 63) == 0 && ctx.Done()) return ctx.Err();
      const std::string body = rows.Text(r, 8);
      re2::StringPiece match;
      if (!re.Match(body, 0, body.size(), re2::RE2::UNANCHORED, &match, 1)) continue;
      if (seen++ < offset) continue;
      db::ContentMatch m = ReadMatch(rows, r);
      const size_t start = static_cast<size_t>(match.data() - body.data());
      m.snippet = db::BuildSnippet(body, start, start + match.size());
      page.matches.push_back(std::move(m));
    }
    if (rows.size() < kCandidateBatch) break;
  }
  (void)tx.Rollback();
  if (static_cast<int64_t>(page.matches.size()) > limit) {
    page.matches.resize(static_cast<size_t>(limit));
    page.next_cursor = offset + limit;
  }
  return page;
}

}  // namespace

base::Result<db::ContentSearchPage> Store::SearchContent(const base::Context& ctx,
                                                         const db::ContentSearchFilter& filter) {
  const int64_t limit = filter.limit < 1 || filter.limit > kMaxLimit ? kDefaultLimit : filter.limit;
  if (filter.pattern.empty()) return db::ContentSearchPage{};
  TW_ASSIGN_OR_RETURN(db::ContentSearchPlan plan, db::CheckContentSearchInput(filter));
  TW_ASSIGN_OR_RETURN(const int64_t offset, db::SearchPageOffset(filter.cursor, limit));
  if (plan.regex) return SearchRegex(ctx, *pg_, plan, filter, offset, limit);
  return SearchSubstring(ctx, *pg_, plan, filter, offset, limit);
}

}  // namespace tarnwick::postgres
