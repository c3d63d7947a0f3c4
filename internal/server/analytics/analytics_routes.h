// The analytics and usage routes: the shared query filters, the report
// routes under /api/v1/analytics/ (the governance one behind its cache,
// governance_cache.h) and the usage summary and top sessions under
// /api/v1/usage/.
//
// Handlers are free functions over the server that registers them; they
// keep no state of their own (the governance cache is the server's) and may
// run on any number of request threads at once.
#ifndef TARNWICK_INTERNAL_SERVER_ANALYTICS_ANALYTICS_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_ANALYTICS_ANALYTICS_ROUTES_H_

#include <span>
#include <string>
#include <utility>

#include "internal/db/analytics_types.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// Fills in missing dates: an empty `to` becomes today in UTC; with `from`
// given the pair is returned as it is; otherwise `from` is 30 calendar days
// before `to` (before today when `to` is not a date). Does not validate.
std::pair<std::string, std::string> defaultDateRange(std::string from, std::string to);

// Reads the analytics filter of the query. On the first bad parameter
// answers 400 with its text and returns false (the caller returns at once);
// otherwise writes nothing. Checks, in order: timezone, the two dates, their
// order, dow, hour, min_user_messages, active_since.
bool parseAnalyticsFilter(ResponseWriter& w, const Request& r, db::AnalyticsFilter* f);
// The usage routes' filter: timezone, dates and their order, the six name
// filters; breakdowns on. Errors as parseAnalyticsFilter.
bool parseUsageFilter(ResponseWriter& w, const Request& r, db::UsageFilter* f);

void handleAnalyticsGovernance(Server& s, ResponseWriter& w, const Request& r);
void handleUsageSummary(Server& s, ResponseWriter& w, const Request& r);
void handleUsageTopSessions(Server& s, ResponseWriter& w, const Request& r);

// One GET route of the table below.
struct ReportRoute {
  const char* path;
  void (*handler)(Server&, ResponseWriter&, const Request&);
  // Answered through the server's report cache (report_cache.h); the
  // governance route keeps its own.
  bool cached = true;
};

// The eighteen analytics routes and the two usage routes, all time-limited.
std::span<const ReportRoute> AnalyticsReportRoutes();

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_ANALYTICS_ANALYTICS_ROUTES_H_
