// The streamable HTTP transport of the MCP server, as a handler that the
// listener calls for every path. Thread-safe: the listener calls it from a
// thread per connection.
//
// Every request first passes three checks, in this order:
//   1. Host: one of the bound address's names with its port (or, bound to
//      all interfaces, an address of this machine), else 403. With no token
//      on loopback, any web page could otherwise reach the tools through a
//      DNS name that rebinds to 127.0.0.1.
//   2. Origin, when sent: the bound address's own origins, else 403.
//   3. With a token: "Authorization" exactly "Bearer <token>", compared in
//      constant time, else 401.
// Then POST carries one JSON-RPC message (a request gets 200 with the reply,
// a notification or response 202), DELETE ends a session, anything else 405.
//
// Sessions: initialize opens one and names it in "Mcp-Session-Id" (128
// random bits); later requests must carry it (400 without, 404 unknown).
// At most kMaxSessions live at once (opening one more drops the session
// idle longest) and a session idle for kSessionIdle is dropped.
#ifndef TARNWICK_INTERNAL_MCP_HTTP_TRANSPORT_H_
#define TARNWICK_INTERNAL_MCP_HTTP_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/mcp/protocol.h"
#include "internal/server/http/http.h"

namespace tarnwick::mcp {

inline constexpr size_t kMaxSessions = 64;
inline constexpr std::chrono::hours kSessionIdle{1};

class HTTPTransport {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `host` and `port`: the address actually bound. `protocol` must outlive
  // the transport.
  HTTPTransport(const Protocol* protocol, std::string host, int port, std::string token);
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  void Serve(server::ResponseWriter& w, const server::Request& r);

  size_t session_count() const;
  // Tests: the time the idle limit is measured with.
  void set_now_for_testing(std::function<SteadyClock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Session {
    Connection conn;
    SteadyClock::time_point last_used;
    int active = 0;  // requests being handled; guarded by mu_
  };

  bool HostAllowed(const server::Request& r) const;
  bool OriginAllowed(const server::Request& r) const;
  void Post(server::ResponseWriter& w, const server::Request& r);
  void Delete(server::ResponseWriter& w, const server::Request& r);
  // REQUIRES: mu_ held. Drops sessions idle too long.
  void ExpireLocked(SteadyClock::time_point now);

  // Constant after construction.
  const Protocol* const protocol_;
  const std::string host_;
  const int port_;
  const std::string token_;
  const bool bind_all_;
  const std::set<std::string> allowed_hosts_;
  const std::set<std::string> allowed_origins_;
  const std::set<std::string> local_ips_;
  std::function<SteadyClock::time_point()> now_ = [] { return SteadyClock::now(); };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace tarnwick::mcp

#endif  // TARNWICK_INTERNAL_MCP_HTTP_TRANSPORT_H_
