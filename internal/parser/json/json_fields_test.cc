/*
 * Checks JsonDoc and JsonValue through their public calls: which texts parse, how paths and
 * numbers read, how Raw() and Str() differ, and what iteration yields. Each test reuses a single
 * JsonDoc for its parses, so state left by one text would show up in the next; values are
 * therefore read before the following Parse invalidates them. Most tests use small literal texts
 * with known answers. The last one parses corpus lines with both JsonDoc and nlohmann and walks
 * the two results side by side through ExpectSameValue.
 */
#include "internal/parser/json/json_fields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/testutil/paths.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::parser {
namespace {

// Texts such as "1, 2" and "1] [2" look balanced once put between brackets ("[1, 2]", "[1] [2]"),
// so they catch a parser that wraps its input in an array and forgets to insist on exactly one
// value.
TEST(JsonDocTest, AcceptsOneValueAndRejectsEverythingElse) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {"  [1, 2]\n", true},
      {R"("hi")", true},
      {"5", true},
      {"-0.5e+3", true},
      {"null", true},
      {"true", true},
      {"{}", true},
      {"[]", true},
      {R"({"a":"\ud83d"})", true},  // lone surrogate decodes to U+FFFD, as Go does
      {"", false},
      {"   ", false},
      {"1 2", false},
      {"1, 2", false},
      {"1] [2", false},
      {"1], [2", false},
      {"]", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"{", false},
      {R"("abc)", false},
      {"tru", false},
      {"nulll", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"12abc", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12zz")", false},
      {R"({"a":1}})", false},
      {R"([1][2])", false},
  };
  JsonDoc doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(doc.Parse(c.text), c.ok);
    // The accepted texts come first, so the first refused one follows a successful parse and must
    // also clear the old root.
    EXPECT_EQ(doc.Root().Exists(), c.ok);
  }
}

TEST(JsonDocTest, InvalidUtf8ReadsAsReplacementCharacters) {
  JsonDoc doc;
  // The single byte 0xff turns into the three bytes of U+FFFD, so the text grows by two; reading
  // "n" afterwards shows that values behind the replacement are still located correctly.
  ASSERT_TRUE(doc.Parse("{\"a\":\"x\xff\", \"n\": 1}"));
  EXPECT_EQ(doc.Get("a").Str(), "x\xef\xbf\xbd");
  EXPECT_EQ(doc.Get("a").Raw(), "\"x\xef\xbf\xbd\"");
  EXPECT_EQ(doc.Get("n").Int(), 1);
  EXPECT_FALSE(doc.Parse("{\"a\":\xff}"));  // still JSON only
}

TEST(JsonDocTest, DepthLimit) {
  JsonDoc doc;
  // Both texts are well formed, so only depth can separate them: 10000 nested arrays pass and
  // 10001 fail.
  std::string ok = std::string(JsonDoc::kMaxDepth, '[') + std::string(JsonDoc::kMaxDepth, ']');
  EXPECT_TRUE(doc.Parse(ok));
  std::string deep = std::string(JsonDoc::kMaxDepth + 1, '[') + std::string(JsonDoc::kMaxDepth + 1, ']');
  EXPECT_FALSE(doc.Parse(deep));
}

TEST(JsonDocTest, FieldsByPath) {
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"({
    "type": "assistant",
    "message": {"content": [{"type": "text", "text": "hi"}, {"type":"tool_use","input":{"n": 1.50}}],
                "usage": {"input_tokens": 12, "cache_read_input_tokens": null}},
    "n": -7, "big": 12345678901234567890, "f": 2.9, "neg": -2.9, "s": "42", "sf": "1e3", "bad": "x",
    "t": true, "fl": false, "a.b": "dotted"
  })"));
  EXPECT_EQ(doc.Get("type").Str(), "assistant");
  EXPECT_EQ(doc.Get("message.content.0.text").Str(), "hi");
  EXPECT_EQ(doc.Get("message.content.1.input").Raw(), R"({"n": 1.50})");
  EXPECT_EQ(doc.Get("message.content.1.input.n").Raw(), "1.50");
  // The array has two elements, so index 2 is one past the end; the next check uses a segment that
  // is not a number, which selects nothing in an array.
  EXPECT_EQ(doc.Get("message.content.2").type(), JsonType::kMissing);
  EXPECT_EQ(doc.Get("message.content.x").type(), JsonType::kMissing);
  EXPECT_EQ(doc.Get("message.usage.input_tokens").Int(), 12);
  // null is present, and reads as empty / zero.
  EXPECT_TRUE(doc.Get("message.usage.cache_read_input_tokens").Exists());
  EXPECT_TRUE(doc.Get("message.usage.cache_read_input_tokens").IsNull());
  EXPECT_EQ(doc.Get("message.usage.cache_read_input_tokens").Int(), 0);
  EXPECT_FALSE(doc.Get("message.usage.output_tokens").Exists());
  // Non-strings have no string value.
  EXPECT_EQ(doc.Get("n").Str(), "");
  EXPECT_EQ(doc.Get("message").Str(), "");
  EXPECT_EQ(doc.Get("n").Int(), -7);
  // 12345678901234567890 is above the int64 maximum 9223372036854775807, so Int() clamps while
  // Raw() keeps every digit.
  EXPECT_EQ(doc.Get("big").Int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(doc.Get("big").Raw(), "12345678901234567890");
  EXPECT_EQ(doc.Get("f").Int(), 2);
  // Truncation goes toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(doc.Get("neg").Int(), -2);
  EXPECT_DOUBLE_EQ(doc.Get("f").Double(), 2.9);
  EXPECT_EQ(doc.Get("s").Int(), 42);
  EXPECT_EQ(doc.Get("sf").Int(), 1000);
  EXPECT_EQ(doc.Get("bad").Int(), 0);
  EXPECT_TRUE(doc.Get("t").Bool());
  EXPECT_TRUE(doc.Get("fl").IsBool());
  EXPECT_FALSE(doc.Get("fl").Bool());
  // Int() looks inside the string "42", but Bool() does no such conversion.
  EXPECT_FALSE(doc.Get("s").Bool());
  // Dots always split a path; Member takes a key literally.
  EXPECT_FALSE(doc.Get("a.b").Exists());
  EXPECT_EQ(doc.Root().Member("a.b").Str(), "dotted");
  // A path through a scalar or a missing value is missing.
  EXPECT_FALSE(doc.Get("type.x").Exists());
  EXPECT_FALSE(doc.Get("nope.x.y").Exists());
  EXPECT_EQ(doc.Get("").Raw(), doc.Root().Raw());
}

TEST(JsonDocTest, RawIsSplicedFromTheSource) {
  JsonDoc doc;
  // The uneven spacing, "1.0e+2", "-0" and the escapes are all forms a re-encoder would normalise,
  // so they survive only if Raw() copies the source. The outer blanks belong to no value and must
  // not appear.
  const std::string text = R"(  {"u": {"b" : 1.0e+2 , "c":[ ]} , "s":"a\u00e9\n" , "z":-0 }  )";
  ASSERT_TRUE(doc.Parse(text));
  EXPECT_EQ(doc.Root().Raw(), R"({"u": {"b" : 1.0e+2 , "c":[ ]} , "s":"a\u00e9\n" , "z":-0 })");
  EXPECT_EQ(doc.Get("u").Raw(), R"({"b" : 1.0e+2 , "c":[ ]})");
  EXPECT_EQ(doc.Get("u.b").Raw(), "1.0e+2");
  EXPECT_EQ(doc.Get("u.c").Raw(), "[ ]");
  EXPECT_EQ(doc.Get("s").Raw(), R"("a\u00e9\n")");
  EXPECT_EQ(doc.Get("s").Str(), "a\xc3\xa9\n");
  EXPECT_EQ(doc.Get("z").Raw(), "-0");
  ASSERT_TRUE(doc.Parse(" \"top\" "));
  EXPECT_EQ(doc.Root().Raw(), "\"top\"");
  EXPECT_EQ(doc.Root().Str(), "top");
}

TEST(JsonDocTest, StringDecoding) {
  struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e16")", "A\xc3\xa9\xe4\xb8\x96"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("ends with \\")", "ends with \\"},
  };
  JsonDoc doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(doc.Parse(c.json));
    EXPECT_EQ(doc.Root().Str(), c.want);
    // The same string as a key decodes the same way.
    ASSERT_TRUE(doc.Parse("{" + c.json + ":1}"));
    EXPECT_EQ(doc.Root().Member(c.want).Int(), 1);
  }
}

TEST(JsonDocTest, ChildrenAndRepeatedKeys) {
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"a":1,"b":{"x":[1,[2,3],{}]},"a":2})"));
  std::string keys;
  for (JsonValue v : doc.Root().Children()) keys += std::string(v.Key()) + ",";
  // Iteration and Size() keep both occurrences of "a"; only lookup by key picks one.
  EXPECT_EQ(keys, "a,b,a,");
  EXPECT_EQ(doc.Root().Size(), 3u);
  EXPECT_EQ(doc.Get("a").Int(), 1);  // the first occurrence wins
  std::string raws;
  for (JsonValue v : doc.Get("b.x").Children()) raws += std::string(v.Raw()) + "|";
  // Stepping to the next sibling must skip a whole subtree, so the 2 and 3 inside the nested array
  // do not appear as elements of their own.
  EXPECT_EQ(raws, "1|[2,3]|{}|");
  EXPECT_EQ(doc.Get("b.x.1.1").Int(), 3);
  EXPECT_EQ(doc.Get("b.x").Size(), 3u);
  // Each pass would add at least 1, so n stays 0 only if neither loop body runs, for a number or
  // for a missing value.
  int n = 0;
  for (JsonValue v : doc.Get("a").Children()) n += static_cast<int>(v.Size()) + 1;
  for (JsonValue v : doc.Get("missing").Children()) n += static_cast<int>(v.Size()) + 1;
  EXPECT_EQ(n, 0);
}

TEST(JsonDocTest, FailedParseLeavesNothingBehind) {
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"a":"x"})"));
  // The text breaks off after the key "a" has been read, so neither the earlier value nor the
  // half-read member may remain visible.
  EXPECT_FALSE(doc.Parse(R"({"a":)"));
  EXPECT_FALSE(doc.Get("a").Exists());
  EXPECT_EQ(doc.Root().Raw(), "");
}

// Compares every value of a JsonDoc with nlohmann's reading of the same text:
// the kinds, decoded strings and numbers agree, and each Raw() re-parses to
// the same value.
void ExpectSameValue(JsonValue v, const nlohmann::json& want, const std::string& where) {
  SCOPED_TRACE(where);
  // A failed ASSERT returns from this call only; the callers go on to compare the siblings.
  ASSERT_EQ(nlohmann::json::parse(v.Raw()), want);
  switch (want.type()) {
    case nlohmann::json::value_t::object: {
      ASSERT_EQ(v.type(), JsonType::kObject);
      for (JsonValue child : v.Children()) {
        // No sizes are compared for objects, since nlohmann keeps one entry per key while
        // Children() yields every repeat.
        ExpectSameValue(child, want.at(std::string(child.Key())), where + "." + std::string(child.Key()));
      }
      break;
    }
    case nlohmann::json::value_t::array: {
      ASSERT_EQ(v.type(), JsonType::kArray);
      // This must hold before the loop, because want[i] is not bounds-checked.
      ASSERT_EQ(v.Size(), want.size());
      size_t i = 0;
      for (JsonValue child : v.Children()) {
        ExpectSameValue(child, want[i], where + "." + std::to_string(i));
        ++i;
      }
      break;
    }
    case nlohmann::json::value_t::string:
      EXPECT_EQ(v.Str(), want.get<std::string>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      EXPECT_EQ(v.type(), JsonType::kNumber);
      // nlohmann counts unsigned values as integers too, so those above the int64 maximum are left
      // out here: Int() clamps them, which get<int64_t>() does not.
      if (want.is_number_integer() &&
          !(want.is_number_unsigned() &&
            want.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})) {
        EXPECT_EQ(v.Int(), want.get<int64_t>());
      }
      break;
    case nlohmann::json::value_t::number_float:
      EXPECT_EQ(v.type(), JsonType::kNumber);
      EXPECT_DOUBLE_EQ(v.Double(), want.get<double>());
      break;
    case nlohmann::json::value_t::boolean:
      EXPECT_EQ(v.Bool(), want.get<bool>());
      break;
    default:
      // Only null gets here, as the caller filters out discarded results and JSON text yields no
      // binary values.
      EXPECT_TRUE(v.IsNull());
  }
}

TEST(JsonDocTest, AgreesWithAnotherDecoderOnRealRecords) {
  namespace fs = std::filesystem;
  int lines = 0;
  JsonDoc doc;
  for (const char* agent : {"claude-code", "codex"}) {
    fs::path root = fs::path(testutil::CorpusDir()) / agent;
    TW_REQUIRE_PREREQ(fs::exists(root), "corpus not found at " << root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so the reported position matches the line in the
        // file.
        ++n;
        if (line.empty()) continue;
        std::string where = entry.path().string() + ":" + std::to_string(n);
        nlohmann::json want = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        bool ok = doc.Parse(line);
        // Both decoders must give the same verdict, so the corpus has to be free of escaped lone
        // surrogates, which nlohmann refuses and JsonDoc accepts.
        if (want.is_discarded()) {
          EXPECT_FALSE(ok) << where;
          continue;
        }
        ASSERT_TRUE(ok) << where;
        ExpectSameValue(doc.Root(), want, where);
        ++lines;
      }
    }
  }
  // Keeps the test from passing on an almost empty corpus, where the loops would compare little or
  // nothing.
  EXPECT_GT(lines, 100);
}

}  // namespace
}  // namespace tarnwick::parser
