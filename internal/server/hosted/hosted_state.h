// What the server keeps for the hosted account: the account status's stale
// window, the sign-in flag, the once-built reverse proxies, and the origin
// check the proxies use. Internal to the server package.
#ifndef TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_STATE_H_
#define TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_STATE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::server {

// Where a proxy sends requests: the parsed service address.
struct ProxyTarget {
  std::string scheme;
  std::string host;       // host[:port], as the Host header
  std::string raw_path;   // the address's path, escaped
  std::string raw_query;  // the address's query
  bool strip_api_v1 = false;
};

struct HostedState {
  using TimePoint = std::chrono::steady_clock::time_point;

  // Guarded by the server's lock (Server::mu()).
  std::optional<TimePoint> stale_since;
  std::optional<TimePoint> last_stale_at;

  std::atomic<bool> login_in_progress{false};

  std::once_flag agent_once;
  base::Result<ProxyTarget> agent_proxy{base::Errorf("not built")};  // written once under agent_once
  std::once_flag corvane_once;
  base::Result<ProxyTarget> corvane_proxy{base::Errorf("not built")};  // written once under corvane_once

  // Whether an Origin header value is one of the server's own; set when the
  // handler chain is built (before serving), under the server's lock.
  std::function<bool(std::string_view origin)> origin_allowed;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_STATE_H_
