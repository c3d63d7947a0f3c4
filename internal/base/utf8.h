// UTF-8 helpers. Pure functions, safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_UTF8_H_
#define TARNWICK_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::base {

// Decodes one rune at s[0..]: sets *size to its byte length (1 for an invalid
// byte, which decodes to U+FFFD). REQUIRES: !s.empty().
char32_t DecodeRune(std::string_view s, size_t* size);
void AppendRune(std::string* out, char32_t r);
bool ValidUtf8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of runes (utf8.RuneCountInString: each invalid byte counts one).
size_t RuneCount(std::string_view s);
// The first `max_runes` runes of s (never splits a rune).
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// The longest prefix of s of at most `max_bytes` bytes that ends on a rune boundary.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// unicode.IsSpace.
bool IsSpaceRune(char32_t r);
// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space (other spaces, controls, format characters and unassigned code points
// are not printable).
bool IsPrintRune(char32_t r);
// strings.TrimSpace: Unicode white space removed at both ends.
std::string_view TrimSpace(std::string_view s);
// strings.ToLower / ToUpper for ASCII only (fast paths used on identifiers).
std::string AsciiLower(std::string_view s);
// strings.EqualFold for ASCII only: equal once A-Z are folded to a-z (other
// bytes compare as they are).
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_UTF8_H_
