/*
 * Pins how a JSON text is parsed into a tree and written back out. ParseJsonObject takes text
 * whose top level is an object or null and returns either a Json or a status whose message is
 * shown to users. EncodeIndented turns the tree into the text that ends up in a settings file, so
 * its exact bytes matter. The tests compare whole strings, so a change in spacing, key order,
 * escaping or wording shows up here.
 */
#include "internal/permissions/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::permissions {
namespace {

// The input joins a raw literal to an ordinary one because the UTF-8 bytes of U+2028 and U+2029
// need \x escapes. Keys written as z, a, m, h, s, n, t must come back as a, b, h, m, n, s, t, z
// with nested b before y, four spaces per level, empty containers on one line and a final newline.
TEST(JsonTree, RewriteSortsIndentsAndKeepsNumbersAsWritten) {
  // 2^53 + 1 changes when it passes through a double; 1.0 and 1e400 would
  // be rewritten or refused by a float encoder.
  const std::string in =
      R"({"z": 9007199254740993, "a": {"y": [1.0, -0.5e-3, 1e400], "b": {}}, "m": [], "h": "<a&b>", )"
      "\"s\": \"\xe2\x80\xa8 \xe2\x80\xa9\", \"n\": null, \"t\": true}";
  base::Result<Json> doc = ParseJsonObject(in);
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_EQ(EncodeIndented(*doc),
            "{\n"
            "    \"a\": {\n"
            "        \"b\": {},\n"
            "        \"y\": [\n"
            "            1.0,\n"
            "            -0.5e-3,\n"
            "            1e400\n"
            "        ]\n"
            "    },\n"
            "    \"h\": \"\\u003ca\\u0026b\\u003e\",\n"
            "    \"m\": [],\n"
            "    \"n\": null,\n"
            "    \"s\": \"\\u2028 \\u2029\",\n"
            "    \"t\": true,\n"
            "    \"z\": 9007199254740993\n"
            "}\n");
}

TEST(JsonTree, RepeatedKeyKeepsTheLastValueAndEscapesDecode) {
  base::Result<Json> doc = ParseJsonObject(R"({"k": 1, "k": "two", "u": "\u00e9\ud83d\ude00\ud800x\/"})");
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  // Three pairs are written, but the second k replaces the first instead of adding a member.
  ASSERT_EQ(doc->members().size(), 2u);
  EXPECT_EQ(doc->Find("k")->text(), "two");
  // A lone high surrogate reads as U+FFFD; the pair as one rune.
  EXPECT_EQ(doc->Find("u")->text(), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/");
  // Invalid UTF-8 inside a string reads as U+FFFD.
  base::Result<Json> bad = ParseJsonObject("{\"b\": \"a\xff\"}");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->Find("b")->text(), "a\xef\xbf\xbd");
}

// Each message names the byte at which reading stopped. For example, 01 is read as the complete
// number 0, so the 1 is reported as following the key:value pair.
TEST(JsonTree, DecoderMessages) {
  // The messages a JSON decoder gives for these texts, as users see them.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\": 1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1 \"b\": 2}", "invalid character '\"' after object key:value pair"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\": [1 2]}", "invalid character '2' after array element"},
      {"{\"a\": x}", "invalid character 'x' looking for beginning of value"},
      {"{\"a\": tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\": 01}", "invalid character '1' after object key:value pair"},
      {"{\"a\": 1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\": 1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\": -}", "invalid character '}' in numeric literal"},
      {"{\"a\": \"x\ny\"}", "invalid character '\\n' in string literal"},
      {"{\"a\": \"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\": \"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"7", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    base::Result<Json> doc = ParseJsonObject(c.in);
    // The input is streamed into the failure text because the loop has no other sign of which case
    // failed.
    ASSERT_FALSE(doc.ok()) << c.in;
    EXPECT_EQ(doc.status().message(), c.want) << c.in;
  }
  // Null is the one accepted top-level value that is not an object; the arrays, strings, numbers
  // and booleans above are refused.
  base::Result<Json> null_doc = ParseJsonObject(" null ");
  ASSERT_TRUE(null_doc.ok());
  EXPECT_EQ(EncodeIndented(*null_doc), "{}\n") << "the document null reads as an empty object";
}

TEST(JsonTree, NestingBeyondTheLimitIsRefused) {
  // The brackets balance, so depth is the only ground for refusal: one object plus 5000 arrays
  // makes 5001 levels.
  std::string deep = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  base::Result<Json> doc = ParseJsonObject(deep);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.status().message(), "exceeded max depth");
}

}  // namespace
}  // namespace tarnwick::permissions
