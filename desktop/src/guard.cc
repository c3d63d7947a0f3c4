#include "desktop/src/guard.h"

#include "internal/base/utf8.h"

namespace tarnwick::desktop {

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = base::AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  const bool special = parts.scheme == "http" || parts.scheme == "https";
  if (rest.substr(0, 2) != "//" && !(special && rest.substr(0, 2) == "\\\\")) return parts;  // no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    has_port = true;
    port_text = authority.substr(pc + 1);
  }
  parts.host = base::AsciiLower(host);
  if (has_port && !port_text.empty()) {
    uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    const bool is_default =
        (parts.scheme == "http" && value == 80) || (parts.scheme == "https" && value == 443);
    if (!is_default) parts.port = static_cast<uint16_t>(value);
  }
  return parts;
}

bool IsInternalUrl(const UrlParts& url, std::optional<uint16_t> recorded_port) {
  // The embedded pages, on any port of the asset scheme's one host.
  if (url.scheme == kAssetScheme && url.host == "localhost") return true;
  // The main program's local server, once it has announced its port.
  return recorded_port && url.scheme == "http" && url.host == "127.0.0.1" && url.port == recorded_port;
}

bool IsAllowedExternalScheme(const UrlParts& url) {
  return url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto";
}

Navigation DecideNavigation(std::string_view url, std::optional<uint16_t> recorded_port) {
  const std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return Navigation::kBlock;
  if (IsInternalUrl(*parts, recorded_port)) return Navigation::kLoad;
  if (IsAllowedExternalScheme(*parts)) return Navigation::kOpenExternal;
  return Navigation::kBlock;
}

}  // namespace tarnwick::desktop
