// Version texts: base versions, development builds and the precedence of
// semantic versions, with pre-release tags such as "rc1" read as "rc.1".
#include <fmt/core.h>
#include <re2/re2.h>

#include "internal/update/update.h"

namespace tarnwick::update {

namespace {

// Drops a single lower-case v, so "vv1.2" becomes "v1.2". The result points into the caller's
// text.
std::string_view TrimVersionV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return v;
}

// Anchored at the end and needs both the count and the g-hash: "0.9.3-3-gabc1234-dirty" matches,
// "0.9.3-dirty" does not. The static compiles the pattern once, on first use.
const RE2& DescribeSuffix() {
  static const RE2 re(R"(-\d+-g[0-9a-f]+(-dirty)?$)");
  return re;
}

const RE2& PrereleaseIdent() {
  static const RE2 re(R"(^([A-Za-z]+)(\d+)$)");
  return re;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A parsed "vMAJOR[.MINOR[.PATCH]][-PRE][+BUILD]".
struct Parsed {
  // Kept as digit text, so a number of any length fits without overflow.
  std::string major, minor, patch;
  std::vector<std::string> pre;  // empty: no pre-release part
};

// A decimal number without leading zeros.
bool ParseNumber(std::string_view* s, std::string* out) {
  size_t i = 0;
  while (i < s->size() && IsDigit((*s)[i])) ++i;
  if (i == 0) return false;
  // Accepts "0" but not "01". CompareNum relies on this, and on failure neither *s nor *out has
  // been changed.
  if (i > 1 && (*s)[0] == '0') return false;
  *out = std::string(s->substr(0, i));
  s->remove_prefix(i);
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones (pre-release only)
// without leading zeros.
bool ParseIdents(std::string_view s, bool numeric_rule, std::vector<std::string>* out) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    if (numeric_rule && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (out != nullptr) out->emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  if (!ParseNumber(&v, &p.major)) return std::nullopt;
  if (v.empty()) {
    p.minor = p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNumber(&v, &p.minor)) return std::nullopt;
  if (v.empty()) {
    p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!ParseNumber(&v, &p.patch)) return std::nullopt;
  std::string_view build;
  // The build part is cut off first because it may itself contain "-". It is checked for form and
  // then dropped, so it has no effect on precedence.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    if (!ParseIdents(build, false, nullptr)) return std::nullopt;
    v = v.substr(0, plus);
  }
  if (!v.empty()) {
    if (v[0] != '-') return std::nullopt;
    if (!ParseIdents(v.substr(1), true, &p.pre)) return std::nullopt;
  }
  return p;
}

int CompareNum(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
  // order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c;
    if (an && bn) {
      c = CompareNum(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = a[i] < b[i] ? -1 : (a[i] == b[i] ? 0 : 1);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string extractBaseSemver(std::string_view v) {
  v = TrimVersionV(v);
  if (v.empty() || !IsDigit(v[0]) || v.find('.') == std::string_view::npos) return "";
  return std::string(v.substr(0, v.find('-')));
}

bool IsDevBuildVersion(std::string_view v) {
  v = TrimVersionV(v);
  if (extractBaseSemver(v).empty()) return true;
  return RE2::PartialMatch(v, DescribeSuffix());
}

std::string normalizePrereleaseIdentifiers(std::string_view p) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = p.find('.', start);
    std::string_view id =
        p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The test on start keeps a leading dot when the first identifier is empty and out is still
    // empty.
    if (!out.empty() || start > 0) out += '.';
    std::string letters, digits;
    // "rc01" is not split, since "rc.01" would hold a numeric identifier with a leading zero,
    // which ParseIdents refuses.
    if (RE2::FullMatch(id, PrereleaseIdent(), &letters, &digits) &&
        !(digits.size() > 1 && digits[0] == '0')) {
      out += letters;
      out += '.';
      out += digits;
    } else {
      out.append(id);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string normalizeSemver(std::string_view v) {
  std::string s(TrimVersionV(v));
  // Has to run before the search for a dash. Otherwise the "3-gabc12" of "0.9.3-3-gabc12" would
  // count as a pre-release and rank the build below 0.9.3.
  RE2::Replace(&s, DescribeSuffix(), "");
  size_t dash = s.find('-');
  if (dash != std::string::npos && dash > 0) {
    s = s.substr(0, dash) + "-" + normalizePrereleaseIdentifiers(std::string_view(s).substr(dash + 1));
  }
  return "v" + s;
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = CompareNum(pa->major, pb->major); c != 0) return c;
  if (int c = CompareNum(pa->minor, pb->minor); c != 0) return c;
  if (int c = CompareNum(pa->patch, pb->patch); c != 0) return c;
  return ComparePre(pa->pre, pb->pre);
}

bool isNewer(std::string_view a, std::string_view b) {
  // Needed because CompareSemver ranks a valid text above an invalid one: without it, "0.1.0"
  // would be newer than "dev".
  if (extractBaseSemver(a).empty() || extractBaseSemver(b).empty()) return false;
  return CompareSemver(normalizeSemver(a), normalizeSemver(b)) > 0;
}

std::string FormatSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int exp = 0;
  // For 10485760, q starts at 10240, one round sets div to 1048576 and exp to 1, and q = 10 ends
  // the loop: "10.0 MB". The largest int64_t stops at exp 5, the E unit, with div at 2^60.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

std::string AssetNameFor(std::string_view version_without_v) {
  return fmt::format("tarnwick_{}_{}_{}{}", version_without_v, kOS, kArch, kArchiveExt);
}

}  // namespace tarnwick::update
