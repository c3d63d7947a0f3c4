#include "internal/parser/vscode_copilot/chat_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/discovery_test_util.h"
#include "internal/parser/json/jsonl.h"
#include "internal/testutil/small_stack.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

// The document the lines replay into ("" for none), or the error text.
std::string Replay(const std::vector<std::string>& lines) {
  ChatLogReplay replay;
  for (const std::string& line : lines) {
    base::Status st = replay.Apply(line);
    if (!st.ok()) return "error: " + st.message();
  }
  return replay.TakeDocument();
}

const std::string kInit = R"({"kind":0,"v":{"a":["p","q"],"o":{"x":1},"n":[1,2,3]}})";
const std::string kInitDoc = R"({"a":["p","q"],"n":[1,2,3],"o":{"x":1}})";

TEST(ChatLogTest, ReplayRules) {
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"operations before the first initial line change nothing",
       {R"({"kind":1,"k":["a"],"v":1})", R"({"kind":2,"k":["a"],"v":[1]})", kInit},
       kInitDoc},
      {"a second initial line replaces everything",
       {kInit, R"({"kind":1,"k":["z"],"v":1})", R"({"kind":0,"v":{"b":2}})"},
       R"({"b":2})"},
      {"an initial null leaves no document", {kInit, R"({"kind":0,"v":null})"}, ""},
      {"sets and pushes without a document do nothing",
       {R"({"kind":0,"v":null})", R"({"kind":1,"k":["a"],"v":1})"},
       ""},
      {"an initial line without a value fails",
       {kInit, R"({"kind":0})"},
       "error: jsonl initial: unexpected end of JSON input"},
      {"a number beyond a double fails an initial line",
       {R"({"kind":0,"v":{"x":[1e400]}})"},
       "error: jsonl initial: number 1e400 out of range"},

      // Push onto [p, q].
      {"push appends",
       {kInit, R"({"kind":2,"k":["a"],"v":["x"]})"},
       R"({"a":["p","q","x"],"n":[1,2,3],"o":{"x":1}})"},
      {"push at 0",
       {kInit, R"({"kind":2,"k":["a"],"v":["x"],"i":0})"},
       R"({"a":["x","p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"push at 1",
       {kInit, R"({"kind":2,"k":["a"],"v":["x","y"],"i":1})"},
       R"({"a":["p","x","y","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"push beyond the end appends",
       {kInit, R"({"kind":2,"k":["a"],"v":["x"],"i":7})"},
       R"({"a":["p","q","x"],"n":[1,2,3],"o":{"x":1}})"},
      {"push before the start inserts at the front",
       {kInit, R"({"kind":2,"k":["a"],"v":["x"],"i":-2})"},
       R"({"a":["x","p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"push of null adds nothing",
       {kInit, R"({"kind":2,"k":["a"],"v":null})"},
       R"({"a":["p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"push of a non-array is passed over",
       {kInit, R"({"kind":2,"k":["a"],"v":"x"})"},
       R"({"a":["p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"push to a missing member creates nothing", {kInit, R"({"kind":2,"k":["m"],"v":["x"]})"}, kInitDoc},
      {"push to an object changes nothing", {kInit, R"({"kind":2,"k":["o"],"v":["x"]})"}, kInitDoc},
      {"push into an array element",
       {kInit, R"({"kind":1,"k":["n",1],"v":[]})", R"({"kind":2,"k":["n","1"],"v":[7]})"},
       R"({"a":["p","q"],"n":[1,[7],3],"o":{"x":1}})"},

      // Sets.
      {"set adds a member in key order",
       {kInit, R"({"kind":1,"k":["b"],"v":true})"},
       R"({"a":["p","q"],"b":true,"n":[1,2,3],"o":{"x":1}})"},
      {"set replaces a member",
       {kInit, R"({"kind":1,"k":["o","x"],"v":{"deep":null}})"},
       R"({"a":["p","q"],"n":[1,2,3],"o":{"x":{"deep":null}}})"},
      {"set of index 1 replaces it",
       {kInit, R"({"kind":1,"k":["a",1],"v":"Q"})"},
       R"({"a":["p","Q"],"n":[1,2,3],"o":{"x":1}})"},
      {"set of index 2 of two never lengthens",
       {kInit, R"({"kind":1,"k":["a",2],"v":"r"})"},
       R"({"a":["p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"index texts with a sign or leading zeros",
       {kInit, R"({"kind":1,"k":["n","+1"],"v":20})", R"({"kind":1,"k":["n","01"],"v":21})",
        R"({"kind":1,"k":["n","-0"],"v":10})"},
       R"({"a":["p","q"],"n":[10,21,3],"o":{"x":1}})"},
      {"negative and non-numeric indexes change nothing",
       {kInit, R"({"kind":1,"k":["n","-1"],"v":0})", R"({"kind":1,"k":["n","x"],"v":0})",
        R"({"kind":1,"k":["n",1.0],"v":0})"},
       R"({"a":["p","q"],"n":[1,2,3],"o":{"x":1}})"},
      {"a path through a missing member changes nothing",
       {kInit, R"({"kind":1,"k":["m","x"],"v":1})"},
       kInitDoc},
      {"a path through index 5 of three changes nothing",
       {kInit, R"({"kind":1,"k":["n",5,"x"],"v":1})"},
       kInitDoc},
      {"set without a value is passed over", {kInit, R"({"kind":1,"k":["o"]})"}, kInitDoc},
      {"set to null", {kInit, R"({"kind":1,"k":["o"],"v":null})"}, R"({"a":["p","q"],"n":[1,2,3],"o":null})"},
      {"set with a number beyond a double is passed over",
       {kInit, R"({"kind":1,"k":["o"],"v":-2e999})"},
       kInitDoc},
      {"a set on a scalar root changes nothing",
       {R"({"kind":0,"v":5})", R"({"kind":1,"k":["a"],"v":1})"},
       "5"},

      // Deletes.
      {"delete a member", {kInit, R"({"kind":3,"k":["o","x"]})"}, R"({"a":["p","q"],"n":[1,2,3],"o":{}})"},
      {"delete of an array element changes nothing", {kInit, R"({"kind":3,"k":["a",0]})"}, kInitDoc},
      {"delete of a missing member changes nothing", {kInit, R"({"kind":3,"k":["zz"]})"}, kInitDoc},

      // Lines that are not operations.
      {"blank, broken and non-object lines",
       {"   ", "not json", "[1,2]", "null", R"({"kind":1,"k":["a"],"v":)", kInit},
       kInitDoc},
      {"a line without a kind is not an operation",
       {kInit, R"({"k":["o"],"v":1})", R"({"kind":null,"v":{}})",
        R"({"type":"session.start","data":{"sessionId":"x"}})"},
       kInitDoc},
      {"kind, k or i of the wrong type skip the line",
       {kInit, R"({"kind":"1","k":["b"],"v":1})", R"({"kind":1.0,"k":["b"],"v":1})",
        R"({"kind":1e0,"k":["b"],"v":1})", R"({"kind":1,"k":"b","v":1})",
        R"({"kind":2,"k":["a"],"v":["x"],"i":1.5})"},
       kInitDoc},
      {"unknown kinds and empty paths do nothing",
       {kInit, R"({"kind":4,"k":["b"],"v":1})", R"({"kind":-1,"k":["b"],"v":1})",
        R"({"kind":1,"k":[],"v":1})", R"({"kind":1,"v":1})", R"({"kind":3,"k":null})"},
       kInitDoc},
      {"of repeated keys in a line the last wins",
       {kInit, R"({"kind":3,"kind":1,"k":["x"],"k":["b"],"v":1,"v":2})"},
       R"({"a":["p","q"],"b":2,"n":[1,2,3],"o":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replay(c.lines), c.want);
  }
}

// The document is written the way a generic JSON value is written back:
// members sorted and unique (the last wins), numbers through a double,
// strings escaped HTML-safe.
TEST(ChatLogTest, DocumentForm) {
  struct {
    std::string v, want;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"( { "x" : [ 1.0 , 1e3 , -0 , 0.5 , 1e21 , 1e-7 ] } )", R"({"x":[1,1000,-0,0.5,1e+21,1e-7]})"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"1770580257491", "1770580257491"},
      {"1e-400", "0"},
      {R"("<a href=\"x\">&amp;</a> \u2028 \ud800")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e \u2028 �")"},
      {R"({"z":{"é":1,"e":2}})", R"({"z":{"e":2,"é":1}})"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Replay({R"({"kind":0,"v":)" + c.v + "}"}), c.want);
    // The same value written by a set, after the tree was expanded.
    EXPECT_EQ(Replay({R"({"kind":0,"v":{"k":0}})", R"({"kind":1,"k":["k"],"v":)" + c.v + "}"}),
              R"({"k":)" + c.want + "}");
  }
}

TEST(ChatLogTest, KeyTexts) {
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(R"(["requests", 3, -1, 1.5, true, null, {"a": 1}, [ 2 ], "\u0041"])"));
  EXPECT_EQ(decodeJSONLKeys(doc.Root()), (std::vector<std::string>{"requests", "3", "-1", "1.5", "true",
                                                                   "null", R"({"a": 1})", "[ 2 ]", "A"}));
}

TEST(ChatLogTest, ReconstructFromFile) {
  TempTree t;
  struct {
    const char* name;
    std::string content;
    std::string want;  // document, or the error text with <path> for the file
  } cases[] = {
      {"CRLF line ends and a last line without one", kInit + "\r\n\r\n" + R"({"kind":1,"k":["o"],"v":2})",
       R"({"a":["p","q"],"n":[1,2,3],"o":2})"},
      {"empty file", "", ""},
      {"no initial line",
       R"({"kind":1,"k":["o"],"v":2})"
       "\n",
       ""},
      {"initial line without a value", "{\"kind\":0}\n",
       "error: jsonl initial: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = t.Write("log.jsonl", c.content);
    auto got = reconstructJSONL(path);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.status().message(), c.want);
  }
  auto missing = reconstructJSONL(t.Path("gone.jsonl"));
  EXPECT_EQ(missing.status().message(), "open " + t.Path("gone.jsonl") + ": no such file or directory");
  auto dir = reconstructJSONL(t.Mkdir("dir.jsonl"));
  EXPECT_EQ(dir.status().message(), "open " + t.Path("dir.jsonl") + ": not a regular file");
}

// A line over the 64 MiB line limit fails the replay; one of exactly the
// limit is read.
TEST(ChatLogTest, LineLimit) {
  TempTree t;
  const std::string head = R"({"kind":0,"v":")", tail = R"("})";
  auto log_with_line_of = [&](size_t line_length) {
    std::string line = head + std::string(line_length - head.size() - tail.size(), 'x') + tail;
    return t.Write("big.jsonl", line + "\n" + R"({"kind":1,"k":["more"],"v":1})" + "\n");
  };
  auto at_limit = reconstructJSONL(log_with_line_of(kMaxLineLength));
  ASSERT_TRUE(at_limit.ok()) << at_limit.status().message();
  // The document is the string alone, quoted.
  EXPECT_EQ(at_limit->size(), kMaxLineLength - head.size() - tail.size() + 2);
  auto over = reconstructJSONL(log_with_line_of(kMaxLineLength + 1));
  EXPECT_EQ(over.status().message(), "scan " + t.Path("big.jsonl") + ": token too long");
}

// Values nested to the JSON reader's depth limit, and a tree made deeper than
// that by setting one deep value inside another, replay and write out on a
// small stack.
TEST(ChatLogTest, DeepDocumentsOnASmallStack) {
  const int depth = JsonDoc::kMaxDepth - 2;  // the line's object and "v" hold it
  std::string nest;
  for (int i = 0; i < depth; ++i) nest += R"({"a":)";
  nest += "1" + std::string(depth, '}');
  std::vector<std::string> lines = {R"({"kind":0,"v":)" + nest + "}"};
  // Set a second deep value at the bottom of the first: depth 2 * (limit - 2).
  std::string path = R"(["a")";
  for (int i = 1; i < depth; ++i) path += R"(,"a")";
  lines.push_back(R"({"kind":1,"k":)" + path + R"(],"v":)" + nest + "}");
  std::string got;
  ASSERT_TRUE(testutil::RunOnSmallStack([&] { got = Replay(lines); }));
  std::string want;
  for (int i = 0; i < 2 * depth; ++i) want += R"({"a":)";
  want += "1" + std::string(2 * depth, '}');
  EXPECT_EQ(got, want);
  // Dropping a deep tree unwritten is flat too.
  ASSERT_TRUE(testutil::RunOnSmallStack([&] {
    ChatLogReplay replay;
    for (const std::string& line : lines) ASSERT_TRUE(replay.Apply(line).ok());
    EXPECT_TRUE(replay.HasDocument());
  }));
}

}  // namespace
}  // namespace tarnwick::parser
