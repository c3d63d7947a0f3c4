// Addresses, the base path and the access check of the API.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/base/crypto.h"
#include "internal/server/http/middleware.h"

namespace tarnwick::server {

// Splits at the last colon and writes host and port only on success, so a failed call leaves both
// untouched. "[::1]:8080" has its last colon at 5 and its bracket closing at 4, giving "::1" and
// "8080". The port is not checked: "host:" yields an empty one.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0;
  size_t k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    // The last colon must directly follow the bracket. In "[::1]" it is at 2, inside the address,
    // so there is no port.
    if (end + 1 != i) return false;  // missing port, or too many colons
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  // j and k step past the one legal bracket pair, so a bracket found from there on is stray.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return true;
}

// Brackets a host that contains a colon, so that SplitHostPort can take the result apart again.
// The host must come without brackets, or it gets a second pair.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof(buf));
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      in_addr mapped{};
      // The last 4 of the 16 bytes hold the IPv4 address, already in network order, so they are
      // copied without swapping.
      std::memcpy(&mapped, &v6.s6_addr[12], 4);
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &mapped, buf, sizeof(buf));
      return std::string(buf);
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof(buf));
    return std::string(buf);
  }
  return std::nullopt;
}

bool IsLoopbackIP(std::string_view ip) {
  auto canonical = CanonicalIP(ip);
  if (!canonical) return false;
  if (*canonical == "::1") return true;
  return canonical->rfind("127.", 0) == 0 && canonical->find(':') == std::string::npos;
}

bool IsLoopbackPeer(std::string_view remote_addr) {
  std::string host;
  std::string port;
  if (!SplitHostPort(remote_addr, &host, &port)) host = std::string(remote_addr);
  return IsLoopbackIP(host);
}

bool HasForwardingHeaders(const Request& r) {
  const Headers& h = r.headers();
  return h.Has("X-Forwarded-For") || h.Has("X-Forwarded-Host") || h.Has("X-Forwarded-Proto") ||
         h.Has("Forwarded");
}

bool IsAPIPath(std::string_view path) { return path.rfind("/api/", 0) == 0; }

bool IsHostCheckedPath(std::string_view path) { return IsAPIPath(path) || path.rfind("/debug/", 0) == 0; }

// ---- Base path ----

HandlerFunc BasePathMiddleware(std::string base, HandlerFunc next) {
  // The base must not end in a slash. With "/app", "/app/x" reaches next as "/x", "/app" is
  // redirected, and "/apple" is not found because its next character is no slash.
  return [base = std::move(base), next = std::move(next)](ResponseWriter& w, const Request& r) {
    const std::string& path = r.path();
    // "OPTIONS *" names the server, under any prefix.
    if (path == "*") {
      next(w, r);
      return;
    }
    if (path == base) {
      Redirect(w, r, base + "/", 301);
      return;
    }
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
      std::string raw = r.raw_path();
      if (raw != path) {
        // The client escaped something: strip the prefix from the escaped
        // form too, which must then begin with it as well.
        if (raw.compare(0, base.size(), base) != 0) {
          NotFound(w);
          return;
        }
        // For "/app/a%2Fb" the handler gets the path "/a/b" and the raw path "/a%2Fb", so it can
        // still tell an escaped slash from a separator.
        raw = raw.substr(base.size());
      } else {
        raw = path.substr(base.size());
      }
      Request inner = r;
      inner.set_path(path.substr(base.size()), std::move(raw));
      next(w, inner);
      return;
    }
    NotFound(w);
  };
}

// ---- Access check ----

void SetCORSOnAuthError(ResponseWriter& w, const Request& r) {
  std::string origin = r.Header("Origin");
  if (origin.empty()) return;
  w.header().Set("Access-Control-Allow-Origin", origin);
  // The reply now depends on the Origin header, so a cache must not reuse it for another origin.
  EnsureVaryHeader(w.header(), "Origin");
}

HandlerFunc AuthMiddleware(std::function<AccessState()> access, std::function<bool(const Request&)> is_local,
                           HandlerFunc next) {
  return [access = std::move(access), is_local = std::move(is_local), next = std::move(next)](
             ResponseWriter& w, const Request& r) {
    if (!IsAPIPath(r.path())) {
      next(w, r);
      return;
    }
    // Asked once per request, so a changed setting applies from the next request on, while mode
    // and token here come from the same state.
    AccessState state = access();
    // Remote access with an empty token counts as no token mode: only local requests pass, and an
    // empty credential is never compared with an empty token.
    bool token_mode = state.remote_access && !state.token.empty();
    if (r.method() == "OPTIONS") {
      // Preflights carry no credentials; CORS answers them.
      if (token_mode) {
        Request marked = r;
        marked.set_remote_authenticated(true);
        next(w, marked);
      } else {
        next(w, r);
      }
      return;
    }
    if (!token_mode) {
      if (is_local(r)) {
        next(w, r);
      } else {
        Error(w, "Forbidden", 403);
      }
      return;
    }
    std::string credential;
    bool have = false;
    std::string authorization = r.Header("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0) {
      credential = authorization.substr(7);
      // A Bearer header settles the matter even when its token is empty or wrong; the query is not
      // tried after it.
      have = true;
    } else if (r.path().size() >= 6 && r.path().compare(r.path().size() - 6, 6, "/watch") == 0) {
      // EventSource cannot send headers; the watch stream takes the token
      // from its query instead.
      credential = r.Query("token");
      have = !credential.empty();
    }
    if (!have || !base::ConstantTimeEqual(credential, state.token)) {
      // Must come before Error sends the reply. A refused request never reaches next, so these
      // headers are set here to let a page of another origin read the 401.
      SetCORSOnAuthError(w, r);
      Error(w, "Unauthorized", 401);
      return;
    }
    Request marked = r;
    marked.set_remote_authenticated(true);
    next(w, marked);
  };
}

}  // namespace tarnwick::server
