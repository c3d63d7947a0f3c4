/*
 * Pins the exact text that JsonWriter and its helper functions emit, and which texts the validator
 * accepts. Strings and floats are checked through the free functions; commas, nesting and raw
 * values go through a writer. Most tests loop over a table, so SCOPED_TRACE names the failing row,
 * which the source line alone would not tell. Expected texts are whole documents or values, so a
 * stray space, comma or escape fails the comparison.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnwick::base {
namespace {

std::string Encoded(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

// The row with a NUL passes its length, 3, because a plain literal would end at the first byte.
// "a\xFF" and "b" are separate literals because a hex escape takes each hex digit that follows,
// and b is one.
TEST(JsonWriterTest, StringEscapingIsHtmlSafe) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // each byte of a cut rune
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control and invalid bytes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Encoded(c.in), c.want);
  }
}

// The rows sit on both sides of the switches in form: 1e20 is written out in 21 digits while 1e21
// takes an exponent, and 1e-6 is plain while 1e-7 is not. Exponents carry no padding zero, so it
// is 1e-7 and not 1e-07. Negative zero keeps its sign.
TEST(JsonWriterTest, FloatsInGoForm) {
  struct {
    double in;
    std::string want;
  } cases[] = {
      {3, "3"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {100, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJsonFloat(c.in), c.want);
  }
}

TEST(JsonWriterTest, StructureAndCommas) {
  JsonWriter w;
  // The overload follows the argument's type. "s1" needs the const char* one: without it, the
  // built-in conversion from pointer to bool would win over string_view and write true.
  w.BeginObject()
      .KV("id", "s1")
      .KV("count", 3)
      .KV("size", size_t{7})
      .KV("ok", true)
      .KV("cost", 0.25)
      .KV("missing", std::optional<std::string>())
      .KV("present", std::optional<std::string>("x"));
  // 18446744073709551615 is the largest uint64_t and does not fit Int. The empty object, the empty
  // array and the string after them check that a closed container counts as a member, so the next
  // value gets its comma.
  w.Key("list").BeginArray().Int(-1).Uint(18446744073709551615u).Null().BeginObject().EndObject();
  w.BeginArray().EndArray().String("<").EndArray();
  w.Key("nested").BeginObject().Key("k").Double(std::nan("")).EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"id":"s1","count":3,"size":7,"ok":true,"cost":0.25,"missing":null,"present":"x",)"
                     R"("list":[-1,18446744073709551615,null,{},[],"\u003c"],"nested":{"k":null}})");
  EXPECT_TRUE(w.status().ok());
  EXPECT_TRUE(IsValidJson(w.str()));
  // Take moves the buffer out, so the checks on str() come first.
  std::string taken = w.Take();
  EXPECT_FALSE(taken.empty());
}

TEST(JsonWriterTest, RawIsValidatedCompactedAndEscaped) {
  struct {
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {R"( { "a" : [1, 2] ,
           "b":"<x> & y" } )",
       R"({"a":[1,2],"b":"\u003cx\u003e \u0026 y"})", true},
      {R"("keeps \u00e9 \n \" escapes and  spaces")", R"("keeps \u00e9 \n \" escapes and  spaces")", true},
      {"\"\xE2\x80\xA8\"", R"("\u2028")", true},
      {"\"bad \xFF byte\"", R"("bad \ufffd byte")", true},
      {"12.50", "12.50", true},  // numbers stay as written
      {"", "null", true},        // an unset raw value
      {"{\"a\":}", "null", false},
      {"[1] [2]", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh writer for each row, because an error stays in status() and would fail the rows
    // after it.
    JsonWriter w;
    w.BeginArray().Raw(c.in).EndArray();
    EXPECT_EQ(w.str(), "[" + c.want + "]");
    EXPECT_EQ(w.status().ok(), c.ok);
  }
  // The first error is kept; later values still go out.
  JsonWriter w;
  // A refused Raw still fills its place with null, so the following key gets its comma and the
  // document stays well formed.
  w.BeginObject().Key("a").Raw("{").Key("b").Raw("nope").Key("c").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"a":null,"b":null,"c":1})");
  EXPECT_FALSE(w.status().ok());
}

TEST(JsonWriterTest, IsValidJsonFollowsTheGrammar) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"{}", true},
      {" [1, -0, 0.5, 1e5, 1E+5, -2.5e-3, true, false, null, \"s\"] ", true},
      {R"({"a":{"b":[{}]},"c":"\u12aB\/\b"})", true},
      {"\"\xFF\"", true},  // the grammar does not check UTF-8
      {"0", true},
      {"", false},
      {"   ", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\"}", false},
      {"{\"a\":1,}", false},
      {"{a:1}", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\u12\"", false},
      {"\"tab\there\"", false},
      {"\"open", false},
      {"[1] [2]", false},
      {"nul", false},
      {"truex", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"\v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(IsValidJson(c.in), c.want);
  }
  // A forbidden byte anywhere in a long string is found (strings are
  // scanned several bytes at a time).
  for (size_t pos = 0; pos < 40; ++pos) {
    SCOPED_TRACE(pos);
    // Moving one odd byte through all 40 positions tries the first byte, the last, and the offsets
    // in between, wherever a scanning step begins or ends.
    std::string body(40, 'a');
    body[pos] = '\x1f';
    EXPECT_FALSE(IsValidJson("\"" + body + "\""));
    // A bare quote ends the string early and leaves text behind it. Even at position 39 the
    // closing quote is left over.
    body[pos] = '"';
    EXPECT_FALSE(IsValidJson("\"" + body + "\""));
    body[pos] = '\xC3';  // bytes >= 0x80 pass
    EXPECT_TRUE(IsValidJson("\"" + body + "\""));
    // The escape starts after pos letters, so scanning has to stop and resume at each offset in
    // turn.
    std::string escaped = "\"" + std::string(pos, 'a') + "\\n" + std::string(40 - pos, 'b') + "\"";
    EXPECT_TRUE(IsValidJson(escaped));
  }
  // Nesting: 10000 levels are accepted, one more is not.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(IsValidJson(nested(10000)));
  EXPECT_FALSE(IsValidJson(nested(10001)));
  // The depth is within the limit here; it fails because one bracket is still open at the end.
  EXPECT_FALSE(IsValidJson(std::string(10000, '[') + std::string(9999, ']')));
}

}  // namespace
}  // namespace tarnwick::base
