// Two reports over the tool calls of the filtered sessions: the balance of
// looking at code against changing it, and the kinds of shell commands run.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/utf8.h"
#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/risky.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

constexpr size_t kTopCommands = 10;
// Counted in bytes, not characters; normalizeCommand keeps fewer when the last character would be
// split.
constexpr size_t kCommandBytes = 80;

bool IsInvestigation(std::string_view c) { return c == "Read" || c == "Grep" || c == "Glob"; }
bool IsAction(std::string_view c) { return c == "Edit" || c == "Write"; }

// Rounded to one decimal, so 10 against 4 gives 2.5. Without action calls the answer is 0, the
// same figure as for no investigation at all, so a caller that must tell the two apart looks at
// the counts.
double Ratio(int64_t investigation, int64_t action) {
  return action > 0 ? RoundTo1(static_cast<double>(investigation) / static_cast<double>(action)) : 0;
}

// Trims before it cuts, so leading blanks do not hide the command, while blanks at the end of a
// first line that has a second one stay. Without a newline find gives npos and substr keeps the
// rest. The view points into `command`, which must outlive it.
std::string_view FirstLine(std::string_view command) {
  std::string_view s = base::TrimSpace(command);
  return s.substr(0, s.find('\n'));
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// The sessions of the filter, with their week, in row order.
struct KeptSessions {
  std::vector<std::string> ids;
  // Keyed by session id. KeepSessions adds an entry for each id it appends to `ids`, and
  // ForEachKeptCalls relies on that when it looks up a week.
  TextMap<std::string> week;
};

base::Result<KeptSessions> KeepSessions(sql::Conn& conn, const AnalyticsScope& scope,
                                        const QueryTexts& texts) {
  KeptSessions kept;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      conn, fmt::format("SELECT id, {0} FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
      args, texts, [&](sql::Stmt& stmt) {
        // An empty optional drops the row, and the OK status lets the walk go on to the next one.
        // The week is taken from the date that Keep hands back, not from the column's text.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        if (!date) return base::Status::OK();
        kept.ids.push_back(stmt.Text(0));
        kept.week.emplace(kept.ids.back(), bucketDate(*date, "week"));
        return base::Status::OK();
      }));
  return kept;
}

// Calls `use(facts, week of the session)` with the call figures of each
// kept session, in chunks; a failure is wrapped with `what`.
template <typename UseFn>
base::Status ForEachKeptCalls(sql::Conn& conn, const KeptSessions& kept, std::string_view what, UseFn&& use) {
  for (size_t i = 0; i < kept.ids.size(); i += kAnalyticsChunk) {
    // The last chunk may be shorter, hence the min. The callback's index j counts within the
    // chunk, so the id is chunk[j] and not kept.ids[j].
    std::span<const std::string> chunk(kept.ids.data() + i, std::min(kAnalyticsChunk, kept.ids.size() - i));
    base::Status st = ForEachSessionFacts(
        conn, chunk, FactsPart::kCalls,
        [&](size_t j, const SessionFacts& facts) { use(facts.calls, kept.week.find(chunk[j])->second); });
    if (!st.ok()) return base::Status::Wrap(st, what);
  }
  return base::Status::OK();
}

// Counts as a list by count descending, equal counts in name order.
template <typename T, typename Make>
std::vector<T> ByCount(const std::map<std::string, int64_t>& counts, Make&& make) {
  std::vector<std::pair<std::string, int64_t>> v(counts.begin(), counts.end());
  // The map hands over its entries in name order, and the stable sort leaves equal counts in that
  // order; a plain sort could shuffle them.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& [name, n] : v) out.push_back(make(name, n));
  return out;
}

}  // namespace

// The first rule that matches wins, so the order of the rules is part of the result: "npm run
// build && npm test" is a test, because tests are looked for before builds. Words searched
// anywhere are also found behind "cd repo && "; those tied to the start are not. The patterns must
// be in lower case, since the line is lowered first.
std::string_view categorizeBash(std::string_view command) {
  const std::string s = base::AsciiLower(FirstLine(command));
  if (s == "git" || s.starts_with("git ")) return "git";
  if (ContainsAny(s, {"pytest", "go test", "npm test", "npx vitest", "jest", "make test", "cargo test"}))
    return "test";
  if (ContainsAny(s, {"go build", "npm run build", "make build", "make frontend", "cargo build"}) ||
      s.starts_with("tsc"))
    return "build";
  if (ContainsAny(s, {"eslint", "golangci-lint", "ruff", "prettier", "biome", "go vet", "go fmt"}))
    return "lint";
  // The blank after "ls" keeps "lsof" out, and the bare "ls" needs its own comparison for that
  // reason. "mkdir" has no blank, so "mkdirs" matches too.
  if (s == "ls" || StartsWithAny(s, {"ls ", "find ", "mkdir", "cat ", "head ", "tail ", "wc ", "stat "}))
    return "file_ops";
  if (ContainsAny(s, {"npm install", "npm i ", "pip install", "go mod", "cargo add", "brew "}) ||
      s.starts_with("uv "))
    return "package";
  if (StartsWithAny(s, {"node ", "python ", "python3 ", "go run", "ruby ", "deno ", "bun "})) return "exec";
  return "other";
}

std::string normalizeCommand(std::string_view command) {
  // The credentials are masked as the governance report masks them, before
  // the cut, so that no credential cut short escapes its rule. Cut at a
  // character boundary, so that no half character is stored and two
  // commands that differ only after the cut count as one.
  return std::string(base::TruncateBytes(maskCredentials(FirstLine(command)), kCommandBytes));
}

base::Result<InvestigationRatioResponse> GetAnalyticsInvestigationRatio(DB& handle, const base::Context& ctx,
                                                                        const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held. The
  // bash report keeps the same order.
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  TW_ASSIGN_OR_RETURN(KeptSessions kept,
                      KeepSessions(lease.conn(), scope,
                                   {"querying investigation sessions", "scanning investigation session",
                                    "iterating investigation sessions"}));
  InvestigationRatioResponse out;
  // The status stays empty here, which tells "no sessions" from sessions without a counted call;
  // those get "optimal" below.
  if (kept.ids.empty()) return out;
  std::map<std::string, int64_t> by_category;
  struct Week {
    int64_t investigation = 0, action = 0;
  };
  // Keyed by the week's date text, whose sort order is date order, so the trend comes out oldest
  // first.
  std::map<std::string, Week> weeks;
  TW_RETURN_IF_ERROR(ForEachKeptCalls(lease.conn(), kept, "querying investigation tool_calls",
                                      [&](const CallFigures& calls, const std::string& week) {
                                        for (const auto& [category, n] : calls.categories) {
                                          if (IsInvestigation(category)) {
                                            out.investigation_calls += n;
                                            weeks[week].investigation += n;
                                          } else if (IsAction(category)) {
                                            out.action_calls += n;
                                            weeks[week].action += n;
                                          } else {
                                            // Other categories are left out of by_category and
                                            // open no week, so the shares cover the counted calls
                                            // alone and a week with nothing but other calls has no
                                            // trend entry.
                                            continue;
                                          }
                                          by_category[category] += n;
                                        }
                                      }));
  const int64_t counted = out.investigation_calls + out.action_calls;
  out.by_tool = ByCount<ToolNameCount>(by_category, [&](const std::string& name, int64_t n) {
    return ToolNameCount{name, n, Percent(n, counted)};
  });
  out.ratio = Ratio(out.investigation_calls, out.action_calls);
  // Ratio gave 0 for lack of a divisor, which would read as "low" below, so the counts decide: 2
  // reads and no edit are "high".
  if (out.action_calls == 0) {
    out.status = out.investigation_calls > 0 ? "high" : "optimal";
  } else {
    // The rounded ratio is compared: 73 calls against 50 is 1.46, becomes 1.5 and counts as
    // "optimal". Both 1.5 and 4 belong to "optimal".
    out.status = out.ratio < 1.5 ? "low" : out.ratio <= 4 ? "optimal" : "high";
  }
  for (const auto& [date, w] : weeks)
    out.trend.push_back({date, w.investigation, w.action, Ratio(w.investigation, w.action)});
  return out;
}

base::Result<BashPatternsResponse> GetAnalyticsBashPatterns(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  TW_ASSIGN_OR_RETURN(KeptSessions kept, KeepSessions(lease.conn(), scope,
                                                      {"querying bash sessions", "scanning bash session",
                                                       "iterating bash sessions"}));
  BashPatternsResponse out;
  if (kept.ids.empty()) return out;
  std::map<std::string, int64_t> by_kind, by_command;
  std::map<std::string, std::map<std::string, int64_t>> weeks;
  TW_RETURN_IF_ERROR(ForEachKeptCalls(lease.conn(), kept, "querying bash tool_calls",
                                      [&](const CallFigures& calls, const std::string& week) {
                                        // Kind and command text come ready with the figures, one
                                        // entry with its count; nothing is classified here.
                                        for (const CallFigures::BashCommand& b : calls.bash) {
                                          out.total_bash_calls += b.count;
                                          by_command[b.command] += b.count;
                                          weeks[week][b.kind] += b.count;
                                          by_kind[b.kind] += b.count;
                                        }
                                      }));
  if (out.total_bash_calls == 0) return out;
  out.by_category = ByCount<BashCategoryCount>(by_kind, [&](const std::string& name, int64_t n) {
    return BashCategoryCount{name, n, Percent(n, out.total_bash_calls)};
  });
  out.top_commands = ByCount<CommandCount>(by_command, [](const std::string& name, int64_t n) {
    return CommandCount{name, n};
  });
  // The cut follows the sort, so the most frequent commands stay. Calls of the dropped ones remain
  // in the total and in the categories.
  if (out.top_commands.size() > kTopCommands) out.top_commands.resize(kTopCommands);
  // The inner maps are moved out, hence the non-const loop; `weeks` must not be read after this.
  for (auto& [date, counts] : weeks) out.trend.push_back({date, std::move(counts)});
  return out;
}

}  // namespace tarnwick::db
