#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::base {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct {
    std::string in;
    char32_t want;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is three bytes
      // Invalid forms decode to U+FFFD with size 1.
      {"\x80", 0xFFFD, 1},              // lone continuation
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1},          // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong 3-byte
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},  // bad lead byte
      {"\xE2\x82", 0xFFFD, 1},          // truncated
      {"\xE2\x28\xA1", 0xFFFD, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    size_t size = 0;
    EXPECT_EQ(DecodeRune(c.in, &size), c.want);
    EXPECT_EQ(size, c.size);
  }
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesInvalid) {
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(&s, r);
    size_t size;
    EXPECT_EQ(DecodeRune(s, &size), r);
    EXPECT_EQ(size, s.size());
  }
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(&s, bad);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(Utf8Test, CountValidateAndRepair) {
  struct {
    std::string in;
    bool valid;
    size_t runes;
    std::string repaired;
  } cases[] = {
      {"", true, 0, ""},
      {"héllo", true, 5, "héllo"},
      {"😀x", true, 2, "😀x"},
      {"a\xFF"
       "b",
       false, 3,
       "a\xEF\xBF\xBD"
       "b"},
      // Each invalid byte counts and is replaced on its own.
      {"\xE2\x82", false, 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
  }
}

TEST(Utf8Test, TruncateNeverSplitsARune) {
  const std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  struct {
    size_t n;
    std::string runes;  // TruncateRunes(s, n)
    std::string bytes;  // TruncateBytes(s, n)
  } cases[] = {
      {0, "", ""},        {1, "a", "a"},      {2, "aé", "a"},       {3, "aé€", "aé"},      {4, "aé€😀", "aé"},
      {6, "aé€😀", "aé€"}, {9, "aé€😀", "aé€"}, {10, "aé€😀", "aé€😀"}, {100, "aé€😀", "aé€😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(TruncateRunes(s, c.n), c.runes);
    EXPECT_EQ(TruncateBytes(s, c.n), c.bytes);
  }
  // Invalid bytes are one rune each.
  EXPECT_EQ(TruncateRunes("\xFF\xFE"
                          "a",
                          2),
            "\xFF\xFE");
  EXPECT_EQ(TruncateBytes("a\xFF", 1), "a");
}

TEST(Utf8Test, TrimSpaceUsesUnicodeWhiteSpace) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},          // NBSP, NEL
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},  // ideographic space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", "\xFF"},                  // invalid byte stops the trim
      {"x \xE2\x80", "x \xE2\x80"},        // truncated rune at the end is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Utf8Test, IsPrintRune) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {' ', true},    {'~', true},     {'a', true},     {0x7F, false},   {0x1F, false},     {0xA0, false},
      {0xAD, false},  {0xE9, true},    {0x200B, false}, {0x2028, false}, {0xFEFF, false},   {0x3000, false},
      {0x4E2D, true}, {0x1F600, true}, {0xE000, false}, {0xFFFD, true},  {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrintRune(c.r), c.want);
  }
}

TEST(Utf8Test, AsciiLowerLeavesOtherBytes) { EXPECT_EQ(AsciiLower("AbC-Ä9"), "abc-Ä9"); }

TEST(Utf8Test, AsciiEqualFoldFoldsLettersOnly) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {"Ä", "ä", false},  // bytes beyond ASCII compare as they are
      {"ä", "ä", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tarnwick::base
