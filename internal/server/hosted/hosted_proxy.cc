// The reverse proxies to the hosted agent service and to Corvane, and the
// two functions that find those services' addresses.
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/config/auth.h"
#include "internal/config/netaddr.h"
#include "internal/fetch/fetch.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/hosted/hosted_state.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"

#ifndef TARNWICK_AGENT_SERVICE_DEFAULT_URL
// Used only when the build has not already defined the macro, so a definition given on the
// compiler's command line wins.
#define TARNWICK_AGENT_SERVICE_DEFAULT_URL ""
#endif

namespace tarnwick::server {

// Both the identity and the text of this status matter. AgentServiceReachable and handleAgentProxy
// pick it out with Is(), and the handler sends its message to the page as it stands.
const base::Status kErrAgentServiceURLNotConfigured = base::NewSentinel(
    "agent service URL not configured: set TARNWICK_AGENT_SERVICE_URL, add agent_service_url to "
    "~/.tarnwick/config.toml, or build with TARNWICK_AGENT_SERVICE_DEFAULT_URL set");
// Every failure ParseTarget finds in the Corvane address is this status, alone or wrapped with
// more text.
const base::Status kErrCorvaneServiceURLInvalid = base::NewSentinel(
    "corvane service URL is invalid: must include scheme and host (set TARNWICK_CORVANE_URL or corvane_url "
    "in "
    "~/.tarnwick/config.toml)");

namespace {

using base::Result;
using base::Status;

// An address that would carry the user's token in the clear.
const Status kErrInsecureServiceURL = base::NewSentinel("service URL must use https");

// An unset variable and one set to nothing both give "", so callers need a single empty() test to
// fall through to the next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}
// Hop-by-hop fields: they describe one connection, never the message.
bool IsHopByHop(std::string_view name) {
  // The set holds lower-case names and the argument is lowered before the lookup, so a new entry
  // must be in lower case to match at all.
  static const std::set<std::string, std::less<>> kHop = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  return kHop.count(base::AsciiLower(name)) > 0;
}

// The field names a Connection header lists (also hop-by-hop).
std::set<std::string> ConnectionListed(const std::vector<std::string>& values) {
  // Names are trimmed and lowered so callers can look them up directly: "close, X-Foo" gives
  // {"close", "x-foo"}. Empty items, as in "a,,b", are skipped.
  std::set<std::string> out;
  for (const std::string& v : values) {
    size_t start = 0;
    // The bound is inclusive because start may equal the size after a trailing comma. With no
    // comma left, comma becomes the size and start moves one past it, which ends the loop.
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string_view item = base::TrimSpace(std::string_view(v).substr(start, comma - start));
      if (!item.empty()) out.insert(base::AsciiLower(item));
      start = comma + 1;
    }
  }
  return out;
}

// Keeps the escapes of `raw` and escapes every byte a URL may not hold as
// it is, so that the text reaches the service as one path or query.
std::string SafeURLPart(std::string_view raw, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values, and c >> 4 has to stay
  // within the 16 hex digits. A space (0x20) becomes "%20" and the byte 0xE9 becomes "%E9".
  for (unsigned char c : raw) {
    // "%" is kept, otherwise "a%20b" would turn into "a%2520b". A "?" passes only in a query; in a
    // path it becomes "%3F", since it would otherwise begin the query early.
    const bool keep =
        std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos ||
        (query && c == '?');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A path whose decoded segments hold "." or "..", or an escaped "/", would
// be resolved by the service outside the proxied prefix.
bool UnsafeForwardedPath(std::string_view raw_path) {
  size_t start = 0;
  while (start <= raw_path.size()) {
    size_t slash = raw_path.find('/', start);
    if (slash == std::string_view::npos) slash = raw_path.size();
    // Each segment is decoded after the split at literal slashes, so "%2e%2e" is seen as ".." and
    // "a%2Fb" as a segment with a slash inside it. An escape that can't be decoded refuses the
    // whole path.
    std::optional<std::string> seg = PathUnescape(raw_path.substr(start, slash - start));
    if (!seg.has_value()) return true;
    if (*seg == "." || *seg == ".." || seg->find('/') != std::string::npos ||
        seg->find('\\') != std::string::npos) {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

// Builds the target from a configured address, or a status that tells the handlers how to answer.
// The agent service keeps distinct errors for a malformed, an incomplete and a non-https address,
// while the Corvane ones all carry one sentinel. No request is made here.
Result<ProxyTarget> ParseTarget(const std::string& address, bool agent) {
  Result<config::ParsedURL> u = config::ParseURL(address);
  if (!u.ok()) {
    if (agent) return u.status();
    return Status::WrapWithText(kErrCorvaneServiceURLInvalid,
                                kErrCorvaneServiceURLInvalid.message() + ": " + u.status().message());
  }
  if (u->scheme.empty() || u->host.empty()) {
    if (agent) return base::Errorf("agent service URL must include scheme and host");
    return kErrCorvaneServiceURLInvalid;
  }
  if (Status secure = config::CheckServiceURL(agent ? "agent service URL" : "corvane service URL", address);
      !secure.ok()) {
    std::string text = secure.message() + "; https is required for the hosted services";
    if (agent) return Status::WrapWithText(kErrInsecureServiceURL, std::move(text));
    return Status::WrapWithText(kErrCorvaneServiceURLInvalid, std::move(text));
  }
  ProxyTarget t;
  t.scheme = u->scheme;
  t.host = u->host;
  // The path as written is preferred, so escapes in the configured address survive; the decoded
  // path is escaped again only when there is no such text.
  t.raw_path = u->raw_path_text.empty() ? EscapePath(u->path) : u->raw_path_text;
  t.raw_query = u->raw_query;
  t.strip_api_v1 = agent;
  return t;
}

// The first call resolves the address and every later call returns the stored result, errors
// included. A changed environment or configuration therefore has no effect on a HostedState whose
// target is already built. call_once also makes concurrent first requests wait for the one that
// builds it.
const Result<ProxyTarget>& getAgentProxy(Server& s) {
  HostedState& h = s.hosted();
  std::call_once(h.agent_once, [&] {
    config::Config copy;  // only the addresses: the credentials stay behind their lock
    {
      // The shared lock covers just the copy of the string; reading the environment and parsing
      // happen after it is released.
      std::shared_lock lock(s.mu());
      copy.agent_service_url = s.account().agent_service_url;
    }
    Result<std::string> address = AgentServiceURL(copy);
    h.agent_proxy =
        address.ok() ? ParseTarget(*address, /*agent=*/true) : Result<ProxyTarget>(address.status());
  });
  return h.agent_proxy;
}

// Works like getAgentProxy with a once flag of its own, so a bad address for one service leaves
// the other usable. CorvaneServiceURL returns a plain string, so errors can come only from
// ParseTarget.
const Result<ProxyTarget>& getCorvaneProxy(Server& s) {
  HostedState& h = s.hosted();
  std::call_once(h.corvane_once, [&] {
    config::Config copy;
    {
      std::shared_lock lock(s.mu());
      copy.corvane_url = s.account().corvane_url;
    }
    h.corvane_proxy = ParseTarget(CorvaneServiceURL(copy), /*agent=*/false);
  });
  return h.corvane_proxy;
}

// The URL the request goes to: the target's path and the request's joined
// by one "/", the queries by "&"; "/api/v1" dropped for the agent service.
std::string RewriteURL(const ProxyTarget& t, const Request& r) {
  const std::string& a = t.raw_path;
  const std::string& b = r.raw_path();
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  std::string path;
  if (aslash && bslash) {
    path = a + b.substr(1);
  } else if (!aslash && !bslash) {
    path = a + "/" + b;
  } else {
    path = a + b;
  }
  // The prefix is looked for in the joined path, not in the request's. With an empty target path
  // "/api/v1/agent/x" becomes "/agent/x", but with "/svc" the joined "/svc/api/v1/agent/x" doesn't
  // start with the prefix and stays whole.
  if (t.strip_api_v1 && path.starts_with("/api/v1")) path.erase(0, 7);
  std::string query;
  // When either query is empty, plain concatenation yields the other one without a stray "&";
  // "k=v" and "x=1" give "k=v&x=1".
  if (t.raw_query.empty() || r.raw_query().empty()) {
    query = t.raw_query + r.raw_query();
  } else {
    query = t.raw_query + "&" + r.raw_query();
  }
  std::string url = t.scheme + "://" + t.host + SafeURLPart(path, false);
  if (!query.empty()) {
    url += '?';
    url += SafeURLPart(query, true);
  }
  return url;
}

// The client's address without port, as X-Forwarded-For lists it.
std::string ClientIP(const Request& r) {
  std::string host, port;
  if (SplitHostPort(r.remote_addr(), &host, &port)) return host;
  return r.remote_addr();
}

// Copies the page's headers except hop-by-hop ones, those its Connection header names and those in
// kDropped, then adds the proxy's own. Dropping Authorization first means the service gets the
// user's token as the only credential in that field, whatever the page sent.
std::vector<std::string> OutgoingHeaders(const ProxyTarget& t, const Request& r, const std::string& token) {
  const std::set<std::string> listed = ConnectionListed(r.headers().Values("Connection"));
  static const std::set<std::string, std::less<>> kDropped = {
      "host", "authorization", "origin", "cookie", "content-length", "expect", "x-forwarded-for"};
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers().entries()) {
    const std::string lower = base::AsciiLower(name);
    if (IsHopByHop(lower) || listed.count(lower) > 0 || kDropped.count(lower) > 0) continue;
    out.push_back(name + ": " + value);
  }
  out.push_back("Host: " + t.host);
  if (!token.empty()) out.push_back("Authorization: Bearer " + token);
  std::string forwarded;
  for (const std::string& prior : r.headers().Values("X-Forwarded-For")) {
    forwarded += prior;
    forwarded += ", ";
  }
  out.push_back("X-Forwarded-For: " + forwarded + ClientIP(r));
  // Nothing of curl's own: no "Expect: 100-continue", no default Accept.
  out.push_back("Expect:");
  // In curl's header list a name with nothing after the colon removes the header curl would add by
  // itself. A Content-Type is thus suppressed only when there is a body and the page named no
  // type.
  if (!r.headers().Has("Accept")) out.push_back("Accept:");
  if (!r.body().empty() && !r.headers().Has("Content-Type")) out.push_back("Content-Type:");
  return out;
}

// Expects a lower-case name. Content-Length goes because the body is written on piece by piece,
// and the CORS fields go because this server gives its own answer to the page's origin.
bool DroppedComingBack(const std::string& lower, const std::set<std::string>& listed) {
  return IsHopByHop(lower) || listed.count(lower) > 0 || lower == "content-length" || lower == "set-cookie" ||
         lower.starts_with("access-control-");
}

// Sends the request and relays the answer while it arrives. The callbacks and call.context refer
// to locals and to the request, so none of them may be used after this function returns.
void Forward(Server& s, const ProxyTarget& t, ResponseWriter& w, const Request& r, const std::string& token) {
  fetch::Call call;
  call.method = r.method();
  call.url = RewriteURL(t, r);
  call.headers = OutgoingHeaders(t, r, token);
  call.body = r.body();
  call.context = &r.context();
  bool started = false;
  const bool stream = w.CanFlush();
  call.on_start = [&](const fetch::Reply& reply) -> Status {
    started = true;
    // The Connection values are gathered in a first pass, because a header they name may stand
    // before the Connection header itself.
    std::vector<std::string> connection;
    for (const auto& [name, value] : reply.headers)
      if (base::AsciiLower(name) == "connection") connection.push_back(value);
    const std::set<std::string> listed = ConnectionListed(connection);
    for (const auto& [name, value] : reply.headers) {
      if (DroppedComingBack(base::AsciiLower(name), listed)) continue;
      w.header().Add(name, value);
    }
    // Headers must be in place before WriteHeader, which commits the status. The flush that
    // follows lets the page see both before the first body bytes exist.
    w.WriteHeader(static_cast<int>(reply.status));
    if (stream) w.Flush();
    return Status();
  };
  call.on_body = [&](std::string_view chunk) -> Status {
    // A failed write or flush is handed back as an error, so that the fetch learns the page can
    // take no more data.
    if (!w.Write(chunk)) return base::Errorf("writing to the client: {}", w.LastWriteError().message());
    if (stream && !w.Flush()) return base::Errorf("flushing to the client: {}", w.LastWriteError().message());
    return Status();
  };
  Result<fetch::Reply> reply = fetch::Send(call);
  (void)s;
  if (reply.ok()) return;
  if (r.context().Done() && r.context().Err().IsCancelled()) return;  // the page went away
  base::Logf("http: proxy error: {}", reply.status().message());
  // Once the service's status has gone out it can't be replaced, so a failure in mid-body is only
  // logged. Before that point the page gets a 502 without a body.
  if (!started) w.WriteHeader(502);
}

// Answers 403 unless the request may carry the user's token on.
bool CheckCaller(Server& s, ResponseWriter& w, const Request& r) {
  if (s.MayForwardWithToken(r)) return true;
  WriteError(w, 403, "request refused: not from this server's own page");
  return false;
}

// Answers 400 itself when it returns false, just as CheckCaller answers 403, so a handler must
// return without writing anything more.
bool CheckPath(ResponseWriter& w, const Request& r) {
  if (!UnsafeForwardedPath(r.raw_path())) return true;
  WriteError(w, 400, "invalid path");
  return false;
}

}  // namespace

// The first source that isn't empty wins: environment, then configuration, then the address built
// in. The text is returned as written, trailing slash included, because RewriteURL copes with a
// slash on either side.
Result<std::string> AgentServiceURL(const config::Config& cfg) {
  if (std::string env = Env("TARNWICK_AGENT_SERVICE_URL"); !env.empty()) return env;
  if (!cfg.agent_service_url.empty()) return cfg.agent_service_url;
  if (std::string built_in = TARNWICK_AGENT_SERVICE_DEFAULT_URL; !built_in.empty()) return built_in;
  return kErrAgentServiceURLNotConfigured;
}

std::string CorvaneServiceURL(const config::Config& cfg) {
  std::string url = Env("TARNWICK_CORVANE_URL");
  if (url.empty()) url = cfg.corvane_url;
  if (url.empty()) return std::string(config::kDefaultCorvaneURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Three grounds are tried in turn: remote authentication for anything but OPTIONS, the browser's
// same-origin mark, and an allowed Origin. A request with none of these marks is refused, since an
// empty Origin counts as no.
bool Server::MayForwardWithToken(const Request& r) const {
  if (r.remote_authenticated() && r.method() != "OPTIONS") return true;
  if (r.Header("Sec-Fetch-Site") == "same-origin") return true;
  const std::string origin = r.Header("Origin");
  if (origin.empty()) return false;
  // origin_allowed runs while mu_ is held shared, so it must not try to lock mu_ itself. If no
  // such function is set, the origin is refused.
  std::shared_lock lock(mu_);
  return hosted_->origin_allowed && hosted_->origin_allowed(origin);
}

// Sends nothing to the service: it looks only at the remembered target, building it if this is the
// first use. The two errors it tests for are those handleAgentProxy reports as
// agent_service_url_unavailable.
bool AgentServiceReachable(Server& s) {
  const Result<ProxyTarget>& target = getAgentProxy(s);
  if (target.ok()) return true;
  const Status& err = target.status();
  return !err.Is(kErrAgentServiceURLNotConfigured) && !err.Is(kErrInsecureServiceURL);
}

// The checks run in a fixed order: caller, path, address, credentials. EnsureValidAuth comes last,
// so a refused request or an unusable address never gets as far as the user's credentials.
void handleAgentProxy(Server& s, ResponseWriter& w, const Request& r) {
  if (!CheckCaller(s, w, r) || !CheckPath(w, r)) return;
  const Result<ProxyTarget>& target = getAgentProxy(s);
  if (!target.ok()) {
    const Status& err = target.status();
    if (err.Is(kErrAgentServiceURLNotConfigured) || err.Is(kErrInsecureServiceURL)) {
      WriteErrorCode(w, 503, "agent_service_url_unavailable", err.message());
    } else {
      // Other address errors carry no code, only this prefix, for example "agent service URL
      // invalid: agent service URL must include scheme and host".
      WriteError(w, 503, "agent service URL invalid: " + err.message());
    }
    return;
  }
  Result<config::AuthCredentials> creds = s.EnsureValidAuth(r.context());
  if (!creds.ok()) {
    WriteAuthError(w, creds.status());
    return;
  }
  Forward(s, *target, w, r, creds->access_token);
}

// Same order of checks as the agent proxy, but a single code covers every address error, and the
// request keeps its "/api/v1" because ParseTarget left strip_api_v1 false.
void handleCorvaneProxy(Server& s, ResponseWriter& w, const Request& r) {
  if (!CheckCaller(s, w, r) || !CheckPath(w, r)) return;
  const Result<ProxyTarget>& target = getCorvaneProxy(s);
  if (!target.ok()) {
    WriteErrorCode(w, 503, "corvane_url_unavailable", target.status().message());
    return;
  }
  Result<config::AuthCredentials> creds = s.EnsureValidAuth(r.context());
  if (!creds.ok()) {
    WriteAuthError(w, creds.status());
    return;
  }
  Forward(s, *target, w, r, creds->access_token);
}

}  // namespace tarnwick::server
