/*
 * Writes strings and durations as text in Go's forms and reads durations back. Quote walks its
 * input one rune at a time and escapes what is not printable. FormatDuration splits off the
 * decimal fraction first, through AppendFrac, and then peels seconds, minutes and hours from the
 * whole part. ParseDuration runs the other way, adding up pairs of number and unit from left to
 * right. Both duration functions work on an unsigned magnitude with the sign kept apart, because
 * the magnitude of the smallest int64 is one more than the largest int64.
 */
#include "internal/base/gotext.h"

#include "internal/base/utf8.h"

namespace tarnwick::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, the high ones first and zero-padded: 0x85 with 4 digits
// gives "0085". Bits above them are dropped, so the caller must pick a width that holds v.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

// Writes the decimal digits of v (no sign).
void AppendUint(std::string* out, uint64_t v) {
  // Room for the 20 digits of the largest uint64. They are produced lowest first and copied out in
  // reverse.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out->push_back(buf[--n]);
}

// The fraction of v below 10^prec as ".ddd" with trailing zeros dropped
// (nothing when it is zero); returns v / 10^prec.
uint64_t AppendFrac(std::string* frac, uint64_t v, int prec) {
  // Callers pass a prec of at most 9.
  char digits[16];
  bool print = false;
  int n = 0;
  // With v = 1500 and prec = 3 the two low zeros are skipped and the 5 is kept: ".5", returning 1.
  // Once a nonzero digit is met, later zeros count, so 1050 gives ".05".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    frac->push_back('.');
    while (n > 0) frac->push_back(digits[--n]);
  }
  return v;
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t size = 1;
    char32_t r = b;
    if (b >= 0x80) r = DecodeRune(s.substr(i), &size);
    // The size tells a bad byte from a real U+FFFD, which decodes to the same rune but takes three
    // bytes.
    if (size == 1 && r == 0xFFFD) {  // an invalid byte
      out.append("\\x");
      AppendHex(&out, b, 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(&out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(&out, r, 8);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(int64_t nanos) {
  bool neg = nanos < 0;
  // Negating after the cast avoids the signed overflow of -nanos for the smallest int64.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs, U+00B5
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    u = AppendFrac(&frac, u, prec);
    AppendUint(&out, u);
    out.append(frac);
    out.append(unit);
    return out;
  }
  std::string frac;
  u = AppendFrac(&frac, u, 9);
  uint64_t secs = u % 60;
  u /= 60;
  // Once a larger unit is written the smaller ones follow even when zero: one hour is "1h0m0s".
  if (u > 0) {
    uint64_t mins = u % 60;
    u /= 60;
    if (u > 0) {
      AppendUint(&out, u);
      out.push_back('h');
    }
    AppendUint(&out, mins);
    out.push_back('m');
  }
  AppendUint(&out, secs);
  out.append(frac);
  out.push_back('s');
  return out;
}

// *nanos is written only on success. Units may come in any order and may repeat, as the pairs are
// simply summed.
bool ParseDuration(std::string_view s, int64_t* nanos) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *nanos = 0;
    return true;
  }
  if (s.empty()) return false;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return false;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap; the test after it catches the last
      // digit.
      if (v > kMaxMagnitude / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return false;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "5.s" and ".5s" pass, a point without digits does not.
    if (!pre && !post) return false;
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return false;
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // U+00B5 and U+03BC
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (u == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return false;
    }
    // Dividing the limit keeps the product from wrapping: for hours it comes to 2562047, so
    // "2562048h" is refused.
    if (v > kMaxMagnitude / unit) return false;
    v *= unit;
    // "0.1h" has f = 1 and scale = 10, which adds 360000000000 ns. The cast drops parts of a
    // nanosecond.
    if (f > 0) {
      // A double keeps fractions of an hour nanosecond-exact.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return false;
    }
    total += v;
    if (total > kMaxMagnitude) return false;
  }
  // total may be 2^63 here; negated as unsigned it becomes the smallest int64.
  if (neg) {
    *nanos = static_cast<int64_t>(uint64_t{0} - total);
    return true;
  }
  if (total > kMaxMagnitude - 1) return false;
  *nanos = static_cast<int64_t>(total);
  return true;
}

}  // namespace tarnwick::base
