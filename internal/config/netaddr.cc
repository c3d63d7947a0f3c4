/*
 * Takes URLs apart and reads or writes query strings, IP addresses and CIDR blocks, keeping no
 * state between calls. ParseURL cuts off the fragment, then ParseWithoutFragment removes scheme,
 * query and authority in that order and leaves the path. Each part is decoded by Unescape under
 * the rules of its Mode, and Escape applies the same table in the other direction for EncodeQuery.
 * Malformed URLs and CIDR blocks come back as errors, whereas ParseQuery skips a bad pair and goes
 * on. The address functions rely on inet_pton to accept or refuse the text.
 */
#include "internal/config/netaddr.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/gotext.h"
#include "internal/base/utf8.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The part of the URL a byte belongs to. The same byte may be plain in one part and reserved in
// another: '?' is escaped in a path but not in a fragment.
enum class Mode { kHost, kPath, kFragment, kQueryComponent, kUserPassword };

// Characters that must be percent-encoded in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return false;
  // These bytes stand for themselves in a host, among them the colon and brackets needed for ports
  // and IPv6 literals. Unescape uses this list to refuse other ASCII bytes there.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // A bare '?' would end the path and begin the query; the other bytes of this group may
          // stay as they are.
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // Only '/', '?' and '@' get here, as the host list above has already let the others
        // through; they fall to the final return and count as needing an escape.
        case Mode::kHost:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  // Whatever no rule let through is escaped, including spaces, '%', '#' and bytes of 0x80 and
  // above.
  return true;
}

// Decodes percent escapes and, in host mode, also refuses raw ASCII bytes that may not stand in a
// host. The first bad spot ends the work with an error and no partial result.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%'. substr stops at the end of the text, so a cut-off "%4"
      // is quoted just as it stands.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
      }
      // In a host, percent-encoding is only for non-ASCII bytes (and "%25").
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // "%41" is refused here because its first digit 4 is below 8, while "%C3" starts with 12
        // and is decoded.
        return Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
      }
      // For "%2F" this is 2 << 4 | 15 = 47, the byte '/'.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else if (c == '+') {
      // A plus sign means a space only in a query; elsewhere it is an ordinary character.
      out += mode == Mode::kQueryComponent ? ' ' : '+';
      ++i;
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1)));
      }
      out += c;
      ++i;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : s) {
    // A space becomes '+', and a real plus sign becomes "%2B", so Unescape can tell the two apart.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Accepts no port, a lone ":" and ":" followed by digits. Only the form is checked, not the size
// of the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidUserinfo(std::string_view s) {
  // '%' is let through because Unescape checks the escapes afterwards, and '@' because the
  // authority is split at its last '@'.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<std::string> ParseHost(std::string_view host) {
  // The colons inside an IPv6 literal are not port separators, so the port is looked for only
  // after the last ']': "[::1]:80" leaves ":80" to check.
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Errorf("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port {} after host", base::Quote(colon_port));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port {} after host", base::Quote(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseWithoutFragment(std::string_view raw, ParsedURL* u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Errorf("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u->path = "*";
    return Status::OK();
  }
  // Looks for a scheme: letters, then also digits, '+', '-' and '.', up to a colon. Any other byte
  // first means there is no scheme, so "a/b:c" stops at the slash and stays whole in rest.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Errorf("missing protocol scheme");
      u->scheme = base::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end is recorded in force_query, which keeps "x?" distinct from "x"
  // although raw_query is empty in both.
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // With a scheme but no leading slash, the remainder is kept undivided, without host or path.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return Status::OK();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Errorf("first path segment in URL cannot contain colon");
    }
  }
  if ((!u->scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' separates user information from host, so an earlier one belongs to the user
    // information.
    size_t at = authority.rfind('@');
    Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.status();
    u->host = *host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Errorf("net/url: invalid userinfo");
      // Decoded only to find bad escapes; the text is dropped and has_user is what remains of it.
      TW_RETURN_IF_ERROR(Unescape(userinfo, Mode::kUserPassword).status());
      u->has_user = true;
    }
  }
  // Stored before decoding, because afterwards an escaped "%2F" can no longer be told from a real
  // slash.
  u->raw_path_text = std::string(rest);
  TW_ASSIGN_OR_RETURN(u->path, Unescape(rest, Mode::kPath));
  return Status::OK();
}

// The text form of a 16-byte address: dotted IPv4 for IPv4-mapped
// addresses, otherwise hex groups with the longest run of two or more zero
// groups shortened to "::".
std::string FormatIPv6(const std::array<unsigned char, 16>& b) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = b[2 * i] << 8 | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of several equally long runs, and a single zero group
    // is never shortened.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own ++i this skips the whole run. For 2001:db8:0:0:0:0:0:1 the
      // run starts at 2 with length 5, so i becomes 6 and then 7, giving "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // "::" already ends in a colon, so the group after it gets no separator of its own.
    if (!out.empty() && !out.ends_with(":")) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // In a bare "[::1]" the last colon is followed by "1]", which is not a port, so the literal
  // stays whole until its brackets are removed.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string ParsedURL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

Result<ParsedURL> ParseURL(std::string_view text) {
  std::string_view main = text;
  std::string_view frag;
  bool has_frag = false;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    main = text.substr(0, hash);
    frag = text.substr(hash + 1);
    has_frag = true;
  }
  ParsedURL u;
  if (Status s = ParseWithoutFragment(main, &u); !s.ok()) {
    // The quoted text here lacks the fragment, while a bad fragment below is reported with the
    // full input.
    return Status::WrapWithText(s, fmt::format("parse {}: {}", base::Quote(main), s.message()));
  }
  if (has_frag && !frag.empty()) {
    Result<std::string> f = Unescape(frag, Mode::kFragment);
    if (!f.ok()) {
      return Status::WrapWithText(f.status(),
                                  fmt::format("parse {}: {}", base::Quote(text), f.status().message()));
    }
    u.fragment = *f;
    // An input ending in a bare '#' counts as having no fragment.
    u.has_fragment = !u.fragment.empty();
  }
  return u;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // A pair containing ';' is dropped whole and not split there; empty pairs, as in "a=1&&b=2",
    // are passed over.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    Result<std::string> k = Unescape(key, Mode::kQueryComponent);
    Result<std::string> v = Unescape(value, Mode::kQueryComponent);
    if (!k.ok() || !v.ok()) continue;
    out.emplace_back(*k, *v);
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Stability matters for repeated keys, whose values must keep their order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(k, Mode::kQueryComponent);
    out += '=';
    out += Escape(v, Mode::kQueryComponent);
  }
  return out;
}

Result<std::string> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Errorf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string addr(text.substr(0, slash));
  std::string_view mask = text.substr(slash + 1);
  // The limit of six digits keeps the sum below well inside an int; the real bounds of 32 and 128
  // are checked per address family.
  if (mask.empty() || mask.size() > 6 || !std::all_of(mask.begin(), mask.end(), IsDigit)) {
    return fail();
  }
  int bits = 0;
  for (char c : mask) bits = bits * 10 + (c - '0');

  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET, addr.c_str(), b.data()) == 1) {
    if (bits > 32) return fail();
    uint32_t ip = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    ip &= m;
    return fmt::format("{}.{}.{}.{}/{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, bits);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), b.data()) == 1) {
    if (bits > 128) return fail();
    for (int i = 0; i < 16; ++i) {
      int keep = std::clamp(bits - 8 * i, 0, 8);
      // keep is the number of leading bits of this byte inside the prefix. For /20 the first two
      // bytes keep 8 bits, the third keeps 4 (0xff00 >> 4 cut to 0xf0), and the rest become 0.
      b[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    return FormatIPv6(b) + "/" + std::to_string(bits);
  }
  return fail();
}

bool IsLoopbackIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return b[12] == 127;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kLoopback, 16) == 0;
}

}  // namespace tarnwick::config
