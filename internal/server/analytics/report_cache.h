// ReportCache: the replies of the analytics and usage report routes, kept
// per request until the index changes.
//
// A dashboard asks for a dozen reports at once, and again for the same
// filter on every visit and after every sync event; each reply depends on
// nothing but its query, the index's content, today's date (the routes'
// default range) and, for the signals' recent-activity rule, the clock. So
// a reply with status 200 is kept per route and query for `ttl` (30 s, as
// the governance report's cache), and only while the index version the
// server was given (Options::index_version) stays the same: any committed
// change, from this process or another, empties the cache. One computation
// per key runs at a time; callers that arrive meanwhile share its reply
// (FlightCache). Without a version function (the read-only PostgreSQL
// server) every request is answered afresh.
//
// The governance route keeps its own cache (governance_cache.h): its reply
// also depends on whether the caller is local.
//
// Thread-safe.
#ifndef TARNWICK_INTERNAL_SERVER_ANALYTICS_REPORT_CACHE_H_
#define TARNWICK_INTERNAL_SERVER_ANALYTICS_REPORT_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/server/flight_cache.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// A reply as the route wrote it.
struct CachedReply {
  int status = 200;
  std::vector<Headers::Entry> headers;
  std::string body;
};

// The key of a report request: the route, today's date in UTC and every
// query pair in order, each text prefixed by its length.
std::string ReportCacheKey(std::string_view route, std::string_view today, const QueryParams& query);

class ReportCache {
 public:
  using VersionFunc = std::function<base::Result<uint64_t>()>;
  using Handler = std::function<void(ResponseWriter&, const Request&)>;

  explicit ReportCache(
      VersionFunc version,
      std::chrono::nanoseconds ttl = FlightCache<std::shared_ptr<const CachedReply>>::kDefaultTTL,
      FlightCache<std::shared_ptr<const CachedReply>>::Clock now = {});

  // Answers `r` on `w`: with the reply kept for `route` and its query at the
  // index's current version, or with what `handler` writes (kept when its
  // status is 200).
  void Serve(std::string_view route, ResponseWriter& w, const Request& r, const Handler& handler);

  // How many replies came from the cache, and how many are kept (tests).
  uint64_t hits() const;
  size_t size() const { return flights_.size(); }

 private:
  VersionFunc version_;
  FlightCache<std::shared_ptr<const CachedReply>> flights_;
  mutable std::mutex mu_;
  uint64_t hits_ = 0;  // guarded by mu_
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_ANALYTICS_REPORT_CACHE_H_
