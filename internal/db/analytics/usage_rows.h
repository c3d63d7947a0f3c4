// The shared pieces of the usage reports: the filter's SQL, the widened UTC
// window, the walk over the usage rows of a range with the exact cut by
// local day, cache savings, and price lookups memoised for one call.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_ROWS_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_ROWS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics_types.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// `bound` (RFC 3339) moved by `hours`, as RFC 3339 UTC without a fraction;
// `bound` unchanged when it does not parse.
std::string paddedUTCBound(std::string_view bound, int hours);

// Which terms of a filter appendUsageFilterClauses writes.
enum class UsageTerms { kAll, kSession, kMessage };

// Appends " AND <column> = ?" / " IN (...)" (and the excluding forms) for
// the agent, project and model fields of `f` (those of `terms`: the
// session's agent and project, the message's model, or all), with their
// arguments.
void appendUsageFilterClauses(const UsageFilter& f, std::string* sql, std::vector<std::string>* args,
                              UsageTerms terms = UsageTerms::kAll);

// The row time of a usage row: the message's time, else the session's
// start; a stored empty text counts as missing.
inline constexpr std::string_view kUsageRowTime =
    "COALESCE(NULLIF(m.timestamp, ''), NULLIF(s.started_at, ''))";

// The rows of `messages` that carry usage (also the condition of the
// partial index idx_messages_usage_time, which the window's query uses).
inline constexpr std::string_view kUsageRowCondition =
    "token_usage != '' AND model != '' AND model != '<synthetic>'";

// The query over the usage rows of `f`'s widened window, selecting the row
// time, the session id and then `columns` (of the message, `m.`), in
// row-time, session id, ordinal order. The rows with their own time come
// from idx_messages_usage_time alone, which holds every message column the
// usage reports read, without the sessions: the session's filter terms are
// the caller's to apply (UsageSessionReader).
void BuildUsageRowQuery(const UsageFilter& f, std::string_view columns, std::string* sql,
                        std::vector<std::string>* args);

// The failure texts of one report.
struct UsageReportErrors {
  std::string_view querying;
  std::string_view scanning;
  std::string_view iterating;
};

// The fields of a session that the usage reports show.
struct UsageSession {
  std::string id, display_name, agent, project, started_at;
};

// Runs the usage-row query of `f` with `columns` on `conn` and calls
// visit(stmt, day, session) for each row inside the local days of the
// filter whose session is in the index, not in the trash and within the
// filter's agent and project terms; the selected columns start at index 2,
// and `session` numbers the row's session in `sessions` (filled in the
// order the sessions are first met). A row with no time at all is skipped
// and counted in the log once per call. A failure of visit ends the walk
// wrapped in the scanning text.
base::Status WalkUsageRows(
    sql::Conn& conn, const UsageFilter& f, std::string_view columns, const UsageReportErrors& errors,
    std::vector<UsageSession>* sessions,
    const std::function<base::Status(sql::Stmt&, const std::string& day, uint32_t session)>& visit);

// The usage rows of a range as the range reports read them from the
// sessions' analytics figures (session_facts.h): the rows WalkUsageRows
// visits, in its order (row time, session id, ordinal), with its days, its
// session numbering, and the model and the counters of each row. Of each
// response's copies, the one that counts is marked: CountedResponses's
// choice over the rows offered in this order with their keys and output
// counts, which every range report makes the same way, so that it is made
// once per walk rather than once per report. A row's counters and key
// stay in the set of rows the walk was taken from, which the walk keeps.
struct UsageRowSet;
struct UsageWalk {
  std::vector<UsageSession> sessions;  // numbered as first met
  std::vector<std::string> days;       // numbered as first met
  std::vector<std::string> models;     // numbered as first met
  struct Row {
    uint32_t day = 0, session = 0, model = 0;
    uint32_t at = 0;       // the row in `from`
    bool counted = false;  // the counted copy of its response
  };
  std::vector<Row> rows;
  std::shared_ptr<const UsageRowSet> from;

  // The row's four counts and its one-hour cache writes (presence is not
  // kept), and its response key.
  UsageCounters counters(const Row& r) const;
  std::optional<ResponseKey> key(const Row& r) const;
};

// The usage rows read from the sessions' figures and put in walk order
// once, from which the walk of a filter is taken without reading again:
// each row with its session, figures and response numbered. Read whole
// (every row of every session in the index), a set serves the walk of any
// filter at the index state it was read at.

// The rows that the walk of *scope may visit, or with `widen` the whole set
// when that is at most twice the reading (the scope's window holds at least
// half of the sessions with usage); with no scope the whole set. Failures
// wrap the report's texts. The stored figures of a large set are read in
// parts side by side on `conn` and the `side` connections, which must read
// the same committed state as `conn` (each in a read transaction begun with
// its own) and are not used by anyone else during the call.
// How a read is split: the threads it uses at most (0: the usable cores,
// at most four), and the sessions and rows below which it is not split
// (tests lower them to split small sets).
struct UsageReadSplit {
  int threads = 0;
  size_t sessions = 256;
  size_t rows = size_t{1} << 16;
};
base::Result<std::shared_ptr<const UsageRowSet>> ReadUsageRowSet(sql::Conn& conn, const UsageFilter* scope,
                                                                 bool widen, const UsageReportErrors& errors,
                                                                 std::span<sql::Conn* const> side = {},
                                                                 const UsageReadSplit& split = {});
// Whether `rows` holds every row of every session in the index.
bool IsWholeUsageRowSet(const UsageRowSet& rows);
// The walk of `f` over `rows`, which hold every row that walk visits (a
// whole set, or one read for `f`).
UsageWalk WalkUsageRowSet(std::shared_ptr<const UsageRowSet> rows, const UsageFilter& f);

// The walk of `f` on `conn`; failures wrap the report's texts.
base::Result<UsageWalk> WalkUsageFacts(sql::Conn& conn, const UsageFilter& f,
                                       const UsageReportErrors& errors);

// What cache reads saved against the input price, less what cache writes
// cost above it, in USD.
double RowSavings(const UsageCounters& c, const ModelRates& r);

// LookupOK memoised per model name for the lifetime of this value.
class PriceMemo {
 public:
  explicit PriceMemo(const PricingMap& map) : map_(map) {}
  const PriceLookup& operator()(const std::string& model) {
    auto it = memo_.find(model);
    if (it == memo_.end()) it = memo_.emplace(model, LookupOK(map_, model)).first;
    return it->second;
  }

 private:
  const PricingMap& map_;
  std::unordered_map<std::string, PriceLookup> memo_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_ROWS_H_
