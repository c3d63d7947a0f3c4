// GovernanceCache: the short-lived cache in front of the governance report,
// which reads every session of a range with its tool calls and is asked for
// by several panels of one page at once. Its rules are FlightCache's
// (flight_cache.h): one computation per key at a time, successes kept for
// `ttl`, failures never kept, Clear starts a new generation, a bounded table.
#ifndef TARNWICK_INTERNAL_SERVER_ANALYTICS_GOVERNANCE_CACHE_H_
#define TARNWICK_INTERNAL_SERVER_ANALYTICS_GOVERNANCE_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics_types.h"
#include "internal/server/flight_cache.h"

namespace tarnwick::server {

// "v1" and the fifteen fields of the filter, joined by NUL bytes: from, to,
// machine, project, agent, timezone, day of week and hour (decimal, empty
// when absent), minimum user messages, exclude one-shot, exclude automated,
// active since, only automated, termination, reveal (booleans as "true" or
// "false"). Equal filters give equal keys and nothing else does.
std::string GovernanceCacheKey(const db::GovernanceFilter& f);

class GovernanceCache : public FlightCache<db::GovernanceResponse> {
 public:
  using FlightCache::FlightCache;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_ANALYTICS_GOVERNANCE_CACHE_H_
