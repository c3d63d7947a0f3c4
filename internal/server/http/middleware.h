// The wrappers every request passes before the router, and the address,
// origin and policy helpers they are built from.
//
// The chain, outermost first: base path, content security policy (paths
// outside /api/), access check, host check, fetch metadata, CORS, slow-route
// log. Each wrapper's fixed inputs are computed when it is built and only
// read afterwards, so request threads use them without locks; the access
// check reads the token and the remote-access switch through its `access`
// function on every API request.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_MIDDLEWARE_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_MIDDLEWARE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/http/http.h"

namespace tarnwick::server {

// ---- Addresses ----

// net.SplitHostPort: "host:port" or "[v6]:port". False on a malformed text.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// "h:p", with h in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);
// The canonical text of an IP address (dotted decimal for IPv4, also when
// written IPv4-mapped; shortest lower-case IPv6), or nullopt when `text` is
// not an IP address.
std::optional<std::string> CanonicalIP(std::string_view text);
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool IsLoopbackIP(std::string_view ip);
// Whether the peer address of a request ("ip:port") is a loopback address.
bool IsLoopbackPeer(std::string_view remote_addr);
// Whether a request carries the headers a reverse proxy adds
// (X-Forwarded-For, X-Forwarded-Host, X-Forwarded-Proto, Forwarded).
bool HasForwardingHeaders(const Request& r);

bool IsAPIPath(std::string_view path);
// The paths the host check and CORS guard: the API and the profiler
// (/debug/), whose answers (the command line, memory maps) a page reached
// through a rebinding name must not read either.
bool IsHostCheckedPath(std::string_view path);

// ---- Base path ----

// With base B: B redirects to B + "/", B/... is passed on without B, the
// target "*" (of "OPTIONS *") as it is, every other path is 404.
HandlerFunc BasePathMiddleware(std::string base, HandlerFunc next);

// ---- Content security policy ----

std::string BuildCSPPolicy(const std::string& host, int port, const std::vector<std::string>& public_origins,
                           const std::set<std::string>* local_ips);
HandlerFunc CSPMiddleware(const std::string& host, int port, const std::vector<std::string>& public_origins,
                          const std::set<std::string>* local_ips, HandlerFunc next);

// ---- Access check ----

struct AccessState {
  std::string token;
  bool remote_access = false;
};

// Only callers for which `is_local` holds may use /api/, unless remote access
// is on and a token is set: then every API request must present the token
// ("Authorization: Bearer <token>", or the query parameter "token" on paths
// ending in /watch). Accepted requests carry the remote-authenticated mark.
HandlerFunc AuthMiddleware(std::function<AccessState()> access, std::function<bool(const Request&)> is_local,
                           HandlerFunc next);
// Lets a page on any origin read a 401.
void SetCORSOnAuthError(ResponseWriter& w, const Request& r);

// ---- Host, origin and CORS ----

std::vector<std::string> LoopbackAliases(std::string_view host);
std::vector<std::string> HttpOrigin(std::string_view host, int port);
std::set<std::string> BuildAllowedOrigins(const std::string& host, int port,
                                          const std::vector<std::string>& public_origins);
std::set<std::string> BuildAllowedHosts(const std::string& host, int port, const std::string& public_url,
                                        const std::vector<std::string>& public_origins);
void AddHostHeadersFromOrigin(std::set<std::string>* set, std::string_view origin);
// 127.0.0.1, ::1 and the addresses of every interface that is up.
std::set<std::string> LocalInterfaceIPs();
// (host, matches): see the host check.
std::pair<std::string, bool> ParseHostHeader(std::string_view value, int port);
bool IsAllowedBindAllHost(std::string_view value, int port, const std::set<std::string>& local_ips);
bool IsAllowedBindAllOrigin(std::string_view origin, int port, const std::set<std::string>& local_ips);
bool IsMutating(std::string_view method);
// Adds `value` to the "Vary" list once, merging every "Vary" line into one.
void EnsureVaryHeader(Headers& header, std::string_view value);

HandlerFunc HostCheckMiddleware(HandlerFunc next, std::set<std::string> allowed_hosts, bool bind_all,
                                int port, std::set<std::string> local_ips);
// On the API and the profiler: the CORS headers for the allowed origins
// (any origin of a remote-authenticated request); a preflight answered 204
// when its origin is allowed or absent. A request that names an origin
// that is not allowed is refused with 403 "Forbidden" whatever its method
// (a reading route runs whether or not the page may read its answer),
// "null" included, and so is a write to the API that names none. A
// remote-authenticated request passes from any origin. A request with more
// than one Origin field is refused with 403 "Forbidden", whoever sent it.
HandlerFunc CORSMiddleware(HandlerFunc next, std::set<std::string> allowed_origins, bool bind_all, int port,
                           std::set<std::string> local_ips);

// ---- Fetch metadata ----

// Browsers say with every request where the page that made it lives
// (Sec-Fetch-Site). On the paths the host check guards, a request that a
// page of another site made is refused with 403 "Forbidden": a page on any
// site could otherwise have the user's browser run the reading routes (an
// image or a link needs no CORS). Passed: no such header (a client that is
// no browser, or an older browser), "same-origin", "same-site" and "none"
// (an address typed in, a bookmark); a remote-authenticated request; and a
// request whose Origin `trusted_origin` accepts (the server's own
// addresses, the public origins of remote and proxied access). The web
// application's pages lie outside those paths, so a link from another site
// may still open them; a navigation to the API or the profiler is refused
// like any other cross-site request.
//
// A WebSocket handshake on those paths is refused with 403 "Forbidden"
// before anything else, a remote-authenticated one too: the server has no
// WebSocket route, and browsers send a handshake with no fetch metadata.
HandlerFunc FetchMetadataMiddleware(HandlerFunc next, std::function<bool(std::string_view)> trusted_origin);

// ---- Slow-route log ----

// The recording writer of the slow-route log: passes everything through and
// notes the first status and the bytes written.
class MetricsResponseWriter : public ResponseWriter {
 public:
  explicit MetricsResponseWriter(ResponseWriter* inner) : inner_(inner) {}

  Headers& header() override { return inner_->header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return inner_->CanFlush(); }
  bool Flush() override;
  ResponseWriter* Unwrap() override { return inner_; }

  // The first status written, 200 when none was.
  int status_code() const { return status_ == 0 ? 200 : status_; }
  int64_t bytes_written() const { return bytes_written_; }

 private:
  ResponseWriter* inner_;
  int status_ = 0;
  int64_t bytes_written_ = 0;
};

bool EnvBool(const char* name);
std::chrono::nanoseconds DurationFromEnvMillis(const char* name, std::chrono::nanoseconds fallback);
bool SlowRouteDebugEnabled();
// (slow, very slow), read from the environment at each call.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> SlowAPILogThresholds();
bool IsSensitiveQueryKey(std::string_view key);
// The query with sorted keys and sensitive values replaced by "REDACTED";
// "<invalid>" when it does not parse.
std::string SanitizeQuery(std::string_view raw_query);
HandlerFunc LogMiddleware(HandlerFunc next);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_MIDDLEWARE_H_
