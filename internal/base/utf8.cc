/*
 * Decodes, encodes, checks, counts, cuts and trims UTF-8 text. DecodeRune is the core: the loops
 * step through a string by the size it reports, which is at least 1 even for a bad byte, so they
 * always move on. U+FFFD with size 1 marks an invalid byte, while a real U+FFFD has size 3, so
 * callers that care must test both. The functions that return a view point into the caller's
 * buffer, which must outlive the result.
 */
#include "internal/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace tarnwick::base {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Must stay sorted by lo without overlaps, because IsPrintRune searches it by halves.
constexpr RuneRange kPrintRanges[] = {
#include "internal/base/print_ranges.inc"
};

// Decodes the rune that ends at s[s.size()-1]; *size as in DecodeRune.
char32_t DecodeLastRune(std::string_view s, size_t* size) {
  size_t n = s.size();
  auto b = static_cast<unsigned char>(s[n - 1]);
  if (b < 0x80) {
    *size = 1;
    return b;
  }
  // Walk back over at most three continuation bytes to a possible start byte.
  size_t lim = n >= 4 ? n - 4 : 0;
  size_t start = n - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t got = 0;
  char32_t r = DecodeRune(s.substr(start), &got);
  // The rune must end exactly at the end of s, otherwise the last byte stands alone as invalid.
  // For "x \xE2\x80" the walk stops at start 2, got is 1, and 2 + 1 is not 4.
  if (start + got != n) {
    *size = 1;
    return kRuneError;
  }
  *size = got;
  return r;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  *size = 1;
  // Lead byte: sequence length and the allowed range of the second byte
  // (which excludes overlong forms, surrogates and values past U+10FFFF).
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start overlong forms of ASCII, so they fall to the error branch along
  // with lone continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  // Error returns from here on leave *size at 1, so the caller resumes at the very next byte.
  if (n < len) return kRuneError;
  if (p[1] < lo || p[1] > hi) return kRuneError;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (p[i] & 0x3F);
  }
  *size = len;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past the maximum have no UTF-8 form, so 0xD800 is written as EF BF BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeRune(s.substr(i), &size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Only a starting size: an invalid byte grows to three bytes in the output.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      AppendRune(&out, kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    // Only the size matters here; the decoded rune is dropped.
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &size);
    i += size;
    ++count;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &size);
    i += size;
  }
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &size);
    // Stops before a rune that would cross the limit. With "aé€" and 4 bytes, é ends at 3 and €
    // would end at 6, so 3 bytes are kept.
    if (i + size > max_bytes) break;
    i += size;
  }
  return s.substr(0, i);
}

bool IsSpaceRune(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r; the one before it is the only range that can hold
  // r.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t size = 1;
    char32_t r = static_cast<unsigned char>(s[start]);
    if (r >= 0x80) r = DecodeRune(s.substr(start), &size);
    if (!IsSpaceRune(r)) break;
    start += size;
  }
  size_t end = s.size();
  while (end > start) {
    size_t size;
    // The view begins at start, so the backward walk can't reach into the part already trimmed,
    // and end > start keeps it non-empty. An invalid tail decodes to U+FFFD, which is not a space,
    // and ends the trim.
    char32_t r = DecodeLastRune(s.substr(start, end - start), &size);
    if (!IsSpaceRune(r)) break;
    end -= size;
  }
  return s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tarnwick::base
