// Two reports over the tool calls of the filtered sessions: the balance of
// looking at code against changing it, and the kinds of shell commands run.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/utf8.h"
#include "internal/db/analytics_filter.h"
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

constexpr size_t kTopCommands = 10;
// The limit is in bytes, not characters. normalizeCommand passes it to the truncation that forms
// the key commands are counted under.
constexpr size_t kCommandBytes = 80;

bool IsInvestigation(std::string_view c) { return c == "Read" || c == "Grep" || c == "Glob"; }
bool IsAction(std::string_view c) { return c == "Edit" || c == "Write"; }

// Zero actions give 0 instead of a division by zero, so 0 can also mean "looked but never
// changed". GetAnalyticsInvestigationRatio therefore checks the action count before it reads the
// ratio. For example, 7 investigations and 2 actions give 3.5.
double Ratio(int64_t investigation, int64_t action) {
  return action > 0 ? RoundTo1(static_cast<double>(investigation) / static_cast<double>(action)) : 0;
}

// Trims before cutting, so a command that opens with blank lines still yields its first real line.
// Without a newline, find returns npos and substr keeps the whole text. The result is a view into
// the caller's buffer and must not outlive it.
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
  // Keyed by session id. ForEachChunkRow looks the week up here, so the tool call queries need no
  // join with sessions.
  TextMap<std::string> week;
};

base::Result<KeptSessions> KeepSessions(sql::Conn& conn, const AnalyticsScope& scope,
                                        const QueryTexts& texts) {
  KeptSessions kept;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      conn, fmt::format("SELECT id, {0} FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where),
      args, texts, [&](sql::Stmt& stmt) {
        // The SQL condition is only the first filter. Keep makes the final decision and supplies
        // the date, and a session without one enters neither ids nor week, so both hold the same
        // sessions.
        std::optional<std::string> date = scope.Keep(stmt.TextView(0), stmt.TextView(1));
        if (!date) return base::Status::OK();
        kept.ids.push_back(stmt.Text(0));
        kept.week.emplace(kept.ids.back(), bucketDate(*date, "week"));
        return base::Status::OK();
      }));
  return kept;
}

// Runs `sql_of(in)` over the kept sessions in chunks, calling row(stmt,
// week of the row's session) for each row; column 0 is the session id. The
// statements write "+category" to keep SQLite on the session index: a
// category list has so few values that the planner would otherwise read
// every call of those categories once per chunk (22 s instead of about 1 s
// over a generated year).
template <typename SqlFn, typename RowFn>
base::Status ForEachChunkRow(sql::Conn& conn, const KeptSessions& kept, SqlFn&& sql_of,
                             const QueryTexts& texts, RowFn&& row) {
  // The last chunk may be shorter: with a chunk size of 500, 1200 ids run as 500, 500 and 200.
  // With no ids the loop body is skipped and the result is OK. The first failing chunk ends the
  // run.
  for (size_t i = 0; i < kept.ids.size(); i += kAnalyticsChunk) {
    std::span<const std::string> chunk(kept.ids.data() + i, std::min(kAnalyticsChunk, kept.ids.size() - i));
    std::vector<sql::Value> args;
    std::string in = inPlaceholders(chunk, &args);
    TW_RETURN_IF_ERROR(ForEachRow(conn, sql_of(in), args, texts, [&](sql::Stmt& stmt) {
      auto it = kept.week.find(stmt.TextView(0));
      if (it == kept.week.end()) return base::Status::OK();
      return row(stmt, it->second);
    }));
  }
  return base::Status::OK();
}

// Counts as a list by count descending, equal counts in name order.
template <typename T, typename Make>
std::vector<T> ByCount(const std::map<std::string, int64_t>& counts, Make&& make) {
  // The map hands over its entries in name order and the stable sort leaves ties as they were,
  // which gives the tie rule. Counts a:2, b:5, c:2 come out as b, a, c.
  std::vector<std::pair<std::string, int64_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& [name, n] : v) out.push_back(make(name, n));
  return out;
}

}  // namespace

// The first matching rule wins, so the order of the tests is part of the result. "npm run build &&
// npm test" is "test" because test is tried before build. Substring rules also find a tool behind
// a prefix, as in "cd app && go test ./...".
std::string_view categorizeBash(std::string_view command) {
  // Lower case is used for matching only; the command text that is counted and shown keeps its
  // case.
  const std::string s = base::AsciiLower(FirstLine(command));
  // The bare word and the word with a space are tested apart, so that a longer program name
  // starting with "git" is not taken for it. Since this comes first, a commit message that
  // mentions jest stays "git".
  if (s == "git" || s.starts_with("git ")) return "git";
  if (ContainsAny(s, {"pytest", "go test", "npm test", "npx vitest", "jest", "make test", "cargo test"}))
    return "test";
  if (ContainsAny(s, {"go build", "npm run build", "make build", "make frontend", "cargo build"}) ||
      s.starts_with("tsc"))
    return "build";
  if (ContainsAny(s, {"eslint", "golangci-lint", "ruff", "prettier", "biome", "go vet", "go fmt"}))
    return "lint";
  // The trailing spaces keep "lsof" from matching "ls ". A bare "ls" has no space and needs its
  // own comparison.
  if (s == "ls" || StartsWithAny(s, {"ls ", "find ", "mkdir", "cat ", "head ", "tail ", "wc ", "stat "}))
    return "file_ops";
  if (ContainsAny(s, {"npm install", "npm i ", "pip install", "go mod", "cargo add", "brew "}) ||
      s.starts_with("uv "))
    return "package";
  // Interpreters come last because they often only launch a more specific tool: "python -m pytest"
  // has already returned "test", and "python3 -m pip install x" has returned "package".
  if (StartsWithAny(s, {"node ", "python ", "python3 ", "go run", "ruby ", "deno ", "bun "})) return "exec";
  return "other";
}

std::string normalizeCommand(std::string_view command) {
  // Cut at a character boundary, so that no half character is stored and two
  // commands that differ only after the cut count as one.
  return std::string(base::TruncateBytes(FirstLine(command), kCommandBytes));
}

base::Result<InvestigationRatioResponse> DB::GetAnalyticsInvestigationRatio(const base::Context& ctx,
                                                                            const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  // Declared after the lease, so it is destroyed first, while the connection is still held.
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  TW_ASSIGN_OR_RETURN(KeptSessions kept,
                      KeepSessions(lease.conn(), scope,
                                   {"querying investigation sessions", "scanning investigation session",
                                    "iterating investigation sessions"}));
  InvestigationRatioResponse out;
  if (kept.ids.empty()) return out;
  std::map<std::string, int64_t> by_category;
  struct Week {
    int64_t investigation = 0, action = 0;
  };
  // An ordered map, so the trend comes out in the order of the week keys without a sort. A week
  // without a counted call gets no entry.
  std::map<std::string, Week> weeks;
  TW_RETURN_IF_ERROR(ForEachChunkRow(
      lease.conn(), kept,
      [](const std::string& in) {
        return fmt::format(
            "SELECT session_id, category FROM tool_calls WHERE session_id IN {} "
            "AND +category IN ('Read', 'Grep', 'Glob', 'Edit', 'Write')",
            in);
      },
      {"querying investigation tool_calls", "scanning investigation tool_call", ""},
      [&](sql::Stmt& stmt, const std::string& week) {
        std::string category = stmt.Text(1);
        if (IsInvestigation(category)) {
          ++out.investigation_calls;
          ++weeks[week].investigation;
        } else if (IsAction(category)) {
          ++out.action_calls;
          ++weeks[week].action;
        }
        // The name is moved into the lookup, so this must stay after the two category checks that
        // still read it.
        ++by_category[std::move(category)];
        return base::Status::OK();
      }));
  // The query admits just the five categories that the two predicates cover, so this total equals
  // the sum of by_category and is the right base for the tool percentages.
  const int64_t counted = out.investigation_calls + out.action_calls;
  out.by_tool = ByCount<ToolNameCount>(by_category, [&](const std::string& name, int64_t n) {
    return ToolNameCount{name, n, Percent(n, counted)};
  });
  out.ratio = Ratio(out.investigation_calls, out.action_calls);
  // Without actions the ratio is 0 and would read as "low". Investigation alone is instead
  // reported as "high", and no calls of either kind as "optimal".
  if (out.action_calls == 0) {
    out.status = out.investigation_calls > 0 ? "high" : "optimal";
  } else {
    // Both bounds belong to "optimal": 1.4 is "low", 1.5 and 4 are "optimal", 4.1 is "high". The
    // comparison uses the ratio as reported, after RoundTo1, so status and shown number agree.
    out.status = out.ratio < 1.5 ? "low" : out.ratio <= 4 ? "optimal" : "high";
  }
  for (const auto& [date, w] : weeks)
    out.trend.push_back({date, w.investigation, w.action, Ratio(w.investigation, w.action)});
  return out;
}

base::Result<BashPatternsResponse> DB::GetAnalyticsBashPatterns(const base::Context& ctx,
                                                                const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireReader(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  TW_ASSIGN_OR_RETURN(KeptSessions kept, KeepSessions(lease.conn(), scope,
                                                      {"querying bash sessions", "scanning bash session",
                                                       "iterating bash sessions"}));
  BashPatternsResponse out;
  if (kept.ids.empty()) return out;
  std::map<std::string, int64_t> by_kind, by_command;
  std::map<std::string, std::map<std::string, int64_t>> weeks;
  TW_RETURN_IF_ERROR(ForEachChunkRow(
      lease.conn(), kept,
      [](const std::string& in) {
        // An input that is not JSON (a free-form tool's text) has no
        // command, and fails nothing.
        return fmt::format(
            "SELECT session_id, command FROM (SELECT session_id, CASE WHEN json_valid(input_json) THEN "
            "COALESCE(json_extract(input_json, '$.command'), json_extract(input_json, '$.cmd')) END AS "
            "command "
            "FROM tool_calls WHERE session_id IN {} AND +category = 'Bash') WHERE command IS NOT NULL",
            in);
      },
      {"querying bash tool_calls", "scanning bash tool_call", ""},
      [&](sql::Stmt& stmt, const std::string& week) {
        std::string_view command = stmt.TextView(1);
        // The category is copied into a string because it serves as a key in two maps. The weekly
        // count copies it, and the overall count then moves it, so those two increments cannot
        // swap places.
        std::string kind(categorizeBash(command));
        ++out.total_bash_calls;
        ++by_command[normalizeCommand(command)];
        ++weeks[week][kind];
        ++by_kind[std::move(kind)];
        return base::Status::OK();
      }));
  // Sessions may exist without a single shell command. Returning here leaves the lists empty and
  // keeps a zero total out of the percentages.
  if (out.total_bash_calls == 0) return out;
  out.by_category = ByCount<BashCategoryCount>(by_kind, [&](const std::string& name, int64_t n) {
    return BashCategoryCount{name, n, Percent(n, out.total_bash_calls)};
  });
  out.top_commands = ByCount<CommandCount>(by_command, [](const std::string& name, int64_t n) {
    return CommandCount{name, n};
  });
  // The cut follows the sort, so the most frequent commands survive. The size check matters
  // because resize would otherwise pad a shorter list with empty entries.
  if (out.top_commands.size() > kTopCommands) out.top_commands.resize(kTopCommands);
  // The loop variable is not const, so the inner maps can be moved out; weeks is not read again
  // afterwards.
  for (auto& [date, counts] : weeks) out.trend.push_back({date, std::move(counts)});
  return out;
}

}  // namespace tarnwick::db
