// Host, origin and CORS checks, and the content security policy: the rules
// that keep pages of other sites from using the local API through the
// user's browser.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/utf8.h"
#include "internal/server/http/middleware.h"

namespace tarnwick::server {

namespace {
bool HostEqualFold(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

// An IPv6 address needs brackets when it stands in a URL or Host header without a port, so "::1"
// becomes "[::1]". The host must come in without brackets, as a colon anywhere adds a pair and
// "[::1]" would get a second one.
std::string Bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// Takes the text after a host: "", ":" and ":8080" pass, "8080" and ":80a" do not. Only the form
// is checked, not the range of the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of an absolute URL that the origin rules look at.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written, with the port
  std::string path;
  std::string raw_query;
  bool force_query = false;
  std::string fragment;

  // The host without port and brackets: "[::1]:8080" loses ":8080" and then the brackets, giving
  // "::1". In a bare "[::1]" the text from the last colon is ":1]", which is no valid port because
  // of the bracket, so the address stays whole.
  std::string Hostname() const {
    std::string h = host;
    size_t colon = h.rfind(':');
    if (colon != std::string::npos && ValidOptionalPort(std::string_view(h).substr(colon))) h.resize(colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  }
  // Empty both for no port and for a lone trailing colon, so callers treat "h" and "h:" alike.
  std::string Port() const {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
      return host.substr(colon + 1);
    }
    return "";
  }
};

std::optional<ParsedURL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedURL u;
  // The fragment goes first, since a '?' or '/' inside it must not be taken for the start of a
  // query or path.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  // Scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is cut at the last '@' and not kept, so host holds only what follows it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (!ValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!ValidOptionalPort(authority.substr(colon))) return std::nullopt;
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return std::nullopt;  // first path segment in URL cannot contain colon
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

// Other names under which a listener on this host may be reached from the same machine. The host
// itself is not in the result, except that callers add it on their own, and a host that is neither
// loopback nor a wildcard has no aliases.
std::vector<std::string> LoopbackAliases(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return {"127.0.0.1", "localhost", "::1"};
  if (host == "::1") return {"127.0.0.1", "localhost"};
  if (host == "127.0.0.1") return {"localhost"};
  if (host == "localhost") return {"127.0.0.1"};
  return {};
}

std::vector<std::string> HttpOrigin(std::string_view host, int port) {
  std::vector<std::string> out{"http://" + JoinHostPort(host, port)};
  if (port == 80) out.push_back("http://" + Bracketed(host));
  return out;
}

std::set<std::string> BuildAllowedOrigins(const std::string& host, int port,
                                          const std::vector<std::string>& public_origins) {
  std::set<std::string> out;
  for (auto& o : HttpOrigin(host, port)) out.insert(o);
  for (const auto& alias : LoopbackAliases(host)) {
    for (auto& o : HttpOrigin(alias, port)) out.insert(o);
  }
  // Public origins go in exactly as configured, and CORSMiddleware looks the Origin header up by
  // exact match, so a trailing slash or a different letter case would keep an entry from matching.
  for (const auto& o : public_origins) out.insert(o);
  return out;
}

void AddHostHeadersFromOrigin(std::set<std::string>* set, std::string_view origin) {
  auto u = ParseURL(origin);
  if (!u || u->host.empty()) return;
  set->insert(u->host);
  if (u->Port().empty()) {
    int default_port = HostEqualFold(u->scheme, "https") ? 443 : 80;
    set->insert(JoinHostPort(u->Hostname(), default_port));
  }
}

std::set<std::string> BuildAllowedHosts(const std::string& host, int port, const std::string& public_url,
                                        const std::vector<std::string>& public_origins) {
  std::set<std::string> out;
  std::vector<std::string> names{host};
  for (auto& alias : LoopbackAliases(host)) names.push_back(alias);
  for (const auto& name : names) {
    out.insert(JoinHostPort(name, port));
    if (port == 80) out.insert(Bracketed(name));
  }
  if (!public_url.empty()) AddHostHeadersFromOrigin(&out, public_url);
  for (const auto& o : public_origins) AddHostHeadersFromOrigin(&out, o);
  return out;
}

std::set<std::string> LocalInterfaceIPs() {
  // Loopback is put in before the system is asked, so a failing getifaddrs still leaves local
  // access working.
  std::set<std::string> out{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  char buf[INET6_ADDRSTRLEN];
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the null check must come before
    // sa_family is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    int family = it->ifa_addr->sa_family;
    const void* addr = nullptr;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, addr, buf, sizeof(buf)) == nullptr) continue;
    // Stored in canonical form because the bind-all checks canonicalise the incoming address
    // before they look it up here.
    if (auto canonical = CanonicalIP(buf)) out.insert(*canonical);
  }
  freeifaddrs(list);
  return out;
}

// Returns the host and whether its port is the server's. The port is compared as text, so "08080"
// does not match 8080. With port 80, a value that does not split into host and port also matches,
// because clients omit the default port; "[::1]" then gives "::1".
std::pair<std::string, bool> ParseHostHeader(std::string_view value, int port) {
  if (value.empty()) return {"", false};
  std::string host;
  std::string port_text;
  if (SplitHostPort(value, &host, &port_text)) return {host, port_text == std::to_string(port)};
  if (port != 80) return {std::string(value), false};
  std::string bare(value);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return {bare, true};
}

bool IsAllowedBindAllHost(std::string_view value, int port, const std::set<std::string>& local_ips) {
  auto [host, matches] = ParseHostHeader(value, port);
  if (!matches) return false;
  auto canonical = CanonicalIP(host);
  return canonical && local_ips.count(*canonical) != 0;
}

bool IsAllowedBindAllOrigin(std::string_view origin, int port, const std::set<std::string>& local_ips) {
  auto u = ParseURL(origin);
  if (!u || u->scheme != "http" || u->host.empty()) return false;
  if (!u->path.empty() || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) return false;
  auto canonical = CanonicalIP(u->Hostname());
  if (!canonical) return false;
  std::string p = u->Port();
  if (port == 80) {
    if (!p.empty() && p != "80") return false;
  } else if (p != std::to_string(port)) {
    return false;
  }
  return local_ips.count(*canonical) != 0;
}

bool IsMutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Folds all Vary lines and the new value into one line, ignoring case for duplicates and keeping
// the first spelling. Lines "Accept" and "origin, accept" with the value "Origin" become "Accept,
// origin".
void EnsureVaryHeader(Headers& header, std::string_view value) {
  if (value.empty()) return;
  std::vector<std::string> items;
  auto contains = [&](std::string_view item) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& i) { return HostEqualFold(i, item); });
  };
  for (const std::string& line : header.Values("Vary")) {
    std::string_view rest = line;
    while (true) {
      size_t comma = rest.find(',');
      std::string item(base::TrimSpace(rest.substr(0, comma)));
      if (!item.empty() && !contains(item)) items.push_back(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (!contains(value)) items.emplace_back(value);
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  header.Set("Vary", joined);
}

HandlerFunc HostCheckMiddleware(HandlerFunc next, std::set<std::string> allowed_hosts, bool bind_all,
                                int port, std::set<std::string> local_ips) {
  return [next = std::move(next), hosts = std::move(allowed_hosts), bind_all, port,
          ips = std::move(local_ips)](ResponseWriter& w, const Request& r) {
    if (!IsHostCheckedPath(r.path()) || r.remote_authenticated()) {
      next(w, r);
      return;
    }
    std::string host = r.host();
    // The set is matched byte for byte; the address check is tried only when the server listens on
    // all interfaces.
    if (hosts.count(host) != 0 || (bind_all && IsAllowedBindAllHost(host, port, ips))) {
      next(w, r);
      return;
    }
    Error(w, "Forbidden", 403);
  };
}

namespace {

constexpr char kAllowMethods[] = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr char kAllowHeaders[] = "Content-Type, Authorization, Last-Event-ID, Idempotency-Key";

}  // namespace

HandlerFunc CORSMiddleware(HandlerFunc next, std::set<std::string> allowed_origins, bool bind_all, int port,
                           std::set<std::string> local_ips) {
  return [next = std::move(next), origins = std::move(allowed_origins), bind_all, port,
          ips = std::move(local_ips)](ResponseWriter& w, const Request& r) {
    if (!IsHostCheckedPath(r.path())) {
      next(w, r);
      return;
    }
    // A browser names one origin (RFC 6454 7.3); of two fields, the checks
    // here and a proxy in front could each judge a different one.
    if (r.headers().Values("Origin").size() > 1) {
      Error(w, "Forbidden", 403);
      return;
    }
    std::string origin = r.Header("Origin");
    Headers& h = w.header();
    if (r.remote_authenticated()) {
      // An authenticated remote request gets its own origin echoed, whatever it is, without a look
      // at the allowed set.
      if (!origin.empty()) h.Set("Access-Control-Allow-Origin", origin);
      EnsureVaryHeader(h, "Origin");
      h.Set("Access-Control-Allow-Methods", kAllowMethods);
      h.Set("Access-Control-Allow-Headers", kAllowHeaders);
      if (r.method() == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      next(w, r);
      return;
    }
    bool allowed = origins.count(origin) != 0;
    if (!allowed && bind_all) allowed = IsAllowedBindAllOrigin(origin, port, ips);
    if (allowed) h.Set("Access-Control-Allow-Origin", origin);
    // Set for refused origins too: the reply depends on Origin, and a cache must not hand one
    // origin's answer to another.
    EnsureVaryHeader(h, "Origin");
    h.Set("Access-Control-Allow-Methods", kAllowMethods);
    h.Set("Access-Control-Allow-Headers", kAllowHeaders);
    if (r.method() == "OPTIONS") {
      // OPTIONS ends here and never reaches the handler. Without an Origin it gets 204, but no
      // Access-Control-Allow-Origin unless the empty origin is itself in the set.
      if (allowed || origin.empty()) {
        w.WriteHeader(204);
      } else {
        Error(w, "Forbidden", 403);
      }
      return;
    }
    // A page of another origin is refused whatever it asks for: browsers
    // send no fetch metadata on some requests (a WebSocket handshake), and
    // a reading route's work (a profile, an export) is done whether or not
    // the page may read the answer. A browser always names the page on a
    // write; the profiler's own client (pprof posting addresses to
    // symbolise) names none.
    if (!allowed && (!origin.empty() || (IsMutating(r.method()) && IsAPIPath(r.path())))) {
      Error(w, "Forbidden", 403);
      return;
    }
    next(w, r);
  };
}

// ---- Fetch metadata ----

namespace {

// Whether the request asks to become a WebSocket ("Upgrade: websocket",
// alone or in a list, in any letter case, with a version or none).
bool IsWebSocketHandshake(const Request& r) {
  for (const std::string& line : r.headers().Values("Upgrade")) {
    std::string_view rest = line;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view protocol = base::TrimSpace(rest.substr(0, comma));
      // The version is cut off at the slash, so "WebSocket/13" is compared as "WebSocket".
      if (HostEqualFold(protocol.substr(0, protocol.find('/')), "websocket")) return true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

HandlerFunc FetchMetadataMiddleware(HandlerFunc next, std::function<bool(std::string_view)> trusted_origin) {
  return [next = std::move(next), trusted = std::move(trusted_origin)](ResponseWriter& w, const Request& r) {
    if (!IsHostCheckedPath(r.path())) {
      next(w, r);
      return;
    }
    // Stands before the authentication check, so handshakes on checked paths are refused for
    // authenticated requests as well.
    if (IsWebSocketHandshake(r)) {
      Error(w, "Forbidden", 403);
      return;
    }
    if (r.remote_authenticated()) {
      next(w, r);
      return;
    }
    const std::string site = r.Header("Sec-Fetch-Site");
    // Clients that are not browsers usually send no Sec-Fetch-Site, so an empty value passes;
    // "none" marks a request the user started, such as a typed address. Other values need an
    // Origin that the trusted callback accepts.
    if (site.empty() || site == "same-origin" || site == "same-site" || site == "none") {
      next(w, r);
      return;
    }
    const std::string origin = r.Header("Origin");
    if (!origin.empty() && trusted(origin)) {
      next(w, r);
      return;
    }
    Error(w, "Forbidden", 403);
  };
}

// ---- Content security policy ----

std::string BuildCSPPolicy(const std::string& host, int port, const std::vector<std::string>& public_origins,
                           const std::set<std::string>* local_ips) {
  const std::string self = "'self' http://" + JoinHostPort(host, port);
  std::vector<std::string> http_list;
  std::vector<std::string> ws_list;
  auto add_origins_of = [&](std::string_view name) {
    for (const auto& o : HttpOrigin(name, port)) {
      http_list.push_back(o);
      ws_list.push_back("ws://" + o.substr(std::strlen("http://")));
    }
  };
  for (const auto& alias : LoopbackAliases(host)) add_origins_of(alias);
  if (local_ips != nullptr && (host == "0.0.0.0" || host == "::")) {
    for (const auto& ip : *local_ips) {
      // LoopbackAliases has already added both addresses for a wildcard host, so they would only
      // be listed twice.
      if (ip == "127.0.0.1" || ip == "::1") continue;
      add_origins_of(ip);
    }
  }
  for (const auto& o : public_origins) {
    http_list.push_back(o);
    if (o.rfind("https://", 0) == 0) {
      ws_list.push_back("wss://" + o.substr(8));
    } else if (o.rfind("http://", 0) == 0) {
      ws_list.push_back("ws://" + o.substr(7));
    } else {
      // An entry with neither prefix goes into both lists unchanged.
      ws_list.push_back(o);
    }
  }
  std::string connect = self + " ws://" + JoinHostPort(host, port);
  for (const auto& e : http_list) connect += " " + e;
  for (const auto& e : ws_list) connect += " " + e;
  return "default-src " + self + "; script-src " + self + "; connect-src " + connect + "; img-src " + self +
         " data:; style-src " + self + " 'unsafe-inline' https://fonts.googleapis.com; font-src " + self +
         " data: https://fonts.gstatic.com; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

HandlerFunc CSPMiddleware(const std::string& host, int port, const std::vector<std::string>& public_origins,
                          const std::set<std::string>* local_ips, HandlerFunc next) {
  // Built once, when the handler is wrapped, so later changes to local_ips have no effect and the
  // pointer need not outlive this call.
  std::string policy = BuildCSPPolicy(host, port, public_origins, local_ips);
  return [policy = std::move(policy), next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!IsAPIPath(r.path())) {
      // Set before next runs, because headers changed after the handler has sent its status may
      // come too late.
      w.header().Set("Content-Security-Policy", policy);
      w.header().Set("X-Frame-Options", "DENY");
    }
    next(w, r);
  };
}

}  // namespace tarnwick::server
