// The public address, trusted origins and managed-proxy settings in their one
// canonical form: lower-case scheme, "://", lower-case host (IPv6 in
// brackets), and a port only when it is not the scheme's default. The server
// compares request headers with these entries as plain text, so every load
// ends here and running it twice changes nothing.
#include <algorithm>
#include <charconv>
#include <string>

#include "internal/base/gotext.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/config/netaddr.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Quote;
using base::Result;
using base::Status;

// A port text as a number in 1..65535, or 0.
int PortNumber(std::string_view text) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the test on ptr is what
  // refuses "80x". Port 0 is out of range, which leaves 0 free to mean "invalid"; leading zeros
  // are accepted, so "0081" gives 81.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 1 || v > 65535) return 0;
  return v;
}

// Any scheme but https gets 80, so callers refuse schemes other than http and https before they
// ask.
int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Hostname() gives an IPv6 address without its brackets; they must come back before a port is
// added, or the port could not be told from the address.
std::string BracketIfColon(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

// The checks shared by the public URL and the origins.
Status CheckOriginShape(const ParsedURL& u, std::string_view raw) {
  // The order decides which message a URL with several faults gets. The scheme is left to the
  // callers, and a lone "/" passes as an empty path.
  if (u.host.empty()) return Errorf("{} must include a host", Quote(raw));
  if (u.has_user) return Errorf("{} must not include user info", Quote(raw));
  if (!u.raw_query.empty() || !u.fragment.empty()) {
    return Errorf("{} must not include query or fragment", Quote(raw));
  }
  if (!u.path.empty() && u.path != "/") return Errorf("{} must not include a path", Quote(raw));
  return Status::OK();
}

}  // namespace

std::string hostLiteral(std::string_view host) { return BracketIfColon(host); }

bool expandIPv4CIDRShorthand(std::string_view text, std::string* out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash);
  if (addr.find(':') != std::string_view::npos) return false;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = addr.find('.', start);
    // The last piece has no dot after it and runs to the end, so "10" gives one piece and "10..1"
    // gives an empty middle one, refused below.
    pieces.push_back(addr.substr(start, dot == std::string_view::npos ? addr.size() - start : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() > 4) return false;
  for (auto p : pieces) {
    if (p.empty()) return false;
  }
  std::string expanded;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) expanded += '.';
    expanded += i < pieces.size() ? std::string(pieces[i]) : "0";
  }
  *out = expanded + "/" + std::string(text.substr(slash + 1));
  return true;
}

namespace {

Result<std::string> parseAllowedSubnet(std::string_view text) {
  // The full form goes first, so the shorthand is tried only for text that ParseCIDR refuses. If
  // the shorthand does not apply either, the first error is returned, since it speaks of the text
  // as given.
  Result<std::string> direct = ParseCIDR(text);
  if (direct.ok()) return direct;
  std::string expanded;
  if (!expandIPv4CIDRShorthand(text, &expanded)) return direct.status();
  return ParseCIDR(expanded);
}

}  // namespace

Result<std::vector<std::string>> normalizeAllowedSubnets(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    Result<std::string> net = parseAllowedSubnet(entry);
    if (!net.ok()) return Status::Wrap(net.status(), fmt::format("parsing {}", Quote(entry)));
    if (std::find(out.begin(), out.end(), *net) == out.end()) out.push_back(*net);
  }
  return out;
}

// Edits *proxy in place and stops at the first error, so fields handled before it keep their new
// values. Subnets are normalised whether or not a mode is set.
Status normalizeProxyConfig(ProxyConfig* proxy) {
  proxy->mode = base::AsciiLower(base::TrimSpace(proxy->mode));
  if (!proxy->mode.empty() && proxy->mode != "caddy") {
    return Errorf("invalid proxy mode {}", Quote(proxy->mode));
  }
  if (proxy->mode == "caddy") {
    // Only a blank bin is replaced; another value is kept exactly as given, while bind_host below
    // is trimmed as well.
    if (base::TrimSpace(proxy->bin).empty()) proxy->bin = "caddy";
    proxy->bind_host = std::string(base::TrimSpace(proxy->bind_host));
    if (proxy->bind_host.empty()) proxy->bind_host = std::string(kDefaultProxyBindHost);
    // 0 is allowed and means no port was configured; resolvePublicURL then uses
    // kDefaultProxyPublicPort.
    if (proxy->public_port < 0 || proxy->public_port > 65535) {
      return Errorf("invalid public port {}", proxy->public_port);
    }
  }
  Result<std::vector<std::string>> subnets = normalizeAllowedSubnets(proxy->allowed_subnets);
  if (!subnets.ok()) return Status::Wrap(subnets.status(), "invalid allowed subnets");
  proxy->allowed_subnets = std::move(*subnets);
  return Status::OK();
}

Result<std::string> normalizePublicOrigin(std::string_view origin) {
  std::string_view raw = base::TrimSpace(origin);
  Result<ParsedURL> parsed = ParseURL(raw);
  if (!parsed.ok()) return Status::Wrap(parsed.status(), fmt::format("parsing {}", Quote(raw)));
  const ParsedURL& u = *parsed;
  TW_RETURN_IF_ERROR(CheckOriginShape(u, raw));
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("{} must use http or https", Quote(raw));
  }
  const std::string host = base::AsciiLower(u.Hostname());
  // The shape check looked at the whole host text; this one looks at the name alone, without the
  // port.
  if (host.empty()) return Errorf("{} must include a host", Quote(raw));
  const std::string port = u.Port();
  if (!port.empty()) {
    int n = PortNumber(port);
    if (n == 0) return Errorf("{} has an invalid port", Quote(raw));
    if (n != DefaultPort(u.scheme)) return u.scheme + "://" + BracketIfColon(host) + ":" + port;
  }
  return u.scheme + "://" + hostLiteral(host);
}

Result<std::vector<std::string>> normalizePublicOrigins(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    if (base::TrimSpace(entry).empty()) continue;
    TW_ASSIGN_OR_RETURN(std::string origin, normalizePublicOrigin(entry));
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(origin);
  }
  return out;
}

Result<std::string> resolvePublicURL(std::string_view public_url, const ProxyConfig& proxy) {
  std::string_view raw = base::TrimSpace(public_url);
  if (raw.empty()) return std::string();
  // A parse error leaves here without the "parsing ..." prefix that normalizePublicOrigin adds for
  // origins.
  TW_ASSIGN_OR_RETURN(ParsedURL u, ParseURL(raw));
  TW_RETURN_IF_ERROR(CheckOriginShape(u, raw));
  if (proxy.mode != "caddy") return normalizePublicOrigin(raw);

  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("{} must use http or https", Quote(raw));
  }
  int64_t port = proxy.public_port != 0 ? proxy.public_port : kDefaultProxyPublicPort;
  if (const std::string own = u.Port(); !own.empty()) {
    int n = PortNumber(own);
    if (n == 0) return Errorf("{} has an invalid port", Quote(raw));
    if (proxy.public_port != 0 && n != proxy.public_port) {
      return Errorf("{} conflicts with configured public port {}", Quote(raw), proxy.public_port);
    }
    port = n;
  }
  const std::string host = base::AsciiLower(u.Hostname());
  if (host.empty()) return Errorf("{} must include a host", Quote(raw));
  if (port == DefaultPort(u.scheme)) return u.scheme + "://" + hostLiteral(host);
  // Here the port is printed from the number, so leading zeros are lost, unlike in
  // normalizePublicOrigin.
  return u.scheme + "://" + BracketIfColon(host) + ":" + std::to_string(port);
}

Status finalize(Config* cfg) {
  // Has to run first: resolvePublicURL compares the mode with "caddy" exactly, and only this step
  // trims and lower-cases it.
  TW_RETURN_IF_ERROR(normalizeProxyConfig(&cfg->proxy));
  Result<std::string> url = resolvePublicURL(cfg->public_url, cfg->proxy);
  if (!url.ok()) return Status::Wrap(url.status(), "invalid public url");
  cfg->public_url = *url;
  Result<std::vector<std::string>> origins = normalizePublicOrigins(cfg->public_origins);
  if (!origins.ok()) return Status::Wrap(origins.status(), "invalid public origins");
  cfg->public_origins = std::move(*origins);
  if (!cfg->public_url.empty()) {
    std::vector<std::string> with_url = cfg->public_origins;
    // Appended last, so a URL that is already among the origins is dropped as the duplicate and
    // the list keeps its order.
    with_url.push_back(cfg->public_url);
    Result<std::vector<std::string>> again = normalizePublicOrigins(with_url);
    if (!again.ok()) return Status::Wrap(again.status(), "invalid public url");
    cfg->public_origins = std::move(*again);
  }
  return Status::OK();
}

}  // namespace tarnwick::config
