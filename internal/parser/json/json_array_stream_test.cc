/*
 * Runs the stream and the array loop over in-memory readers that cut the input into small reads or
 * fail once it is used up, and compares the outcome with expected rows. ReadAll turns a whole
 * reading into strings, so one vector comparison covers the elements, their order and the final
 * error. StreamError and MarkOf reduce a reading to its last status and then to a class of error.
 * Reading uses up a reader, so a new one is built for each run.
 */
#include "internal/parser/json/json_array_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::parser {
namespace {

// Hands out at most `chunk` bytes a read, so elements straddle refills.
class ChunkedReader : public ByteReader {
 public:
  ChunkedReader(std::string_view text, size_t chunk) : rest_(text), chunk_(chunk) {}
  // The smallest of the three sizes wins: 8 bytes with a chunk of 3 come out as 3, 3, 2 and then
  // 0, which is the end of input. A chunk of 0 would look like an empty input.
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, chunk_, rest_.size()});
    std::copy(rest_.begin(), rest_.begin() + static_cast<ptrdiff_t>(n), buf);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

// Serves its text and then fails each further read instead of returning 0, so the stream meets an
// error exactly where the end of input would be.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(std::string_view head) : head_(head) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (head_.empty()) return base::Status::Error("read x: input/output error");
    n = std::min(n, head_.size());
    std::copy(head_.begin(), head_.begin() + static_cast<ptrdiff_t>(n), buf);
    head_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view head_;
};

// Elements read, then "ERR: <message>" when reading failed.
std::vector<std::string> ReadAll(ByteReader* in, int64_t max = JsonArrayStream::kMaxElementBytes) {
  std::vector<std::string> out;
  JsonArrayStream s(in, max);
  // When the opening token fails, the error is the only entry, since no element can have been
  // read.
  if (base::Status st = s.Begin(); !st.ok()) return {"ERR: " + st.message()};
  while (true) {
    auto next = s.Next();
    if (!next.ok()) {
      out.push_back("ERR: " + next.status().message());
      return out;
    }
    if (!next->has_value()) return out;
    // The view is valid only until the following Next(), so the bytes are copied into a string
    // here. The first star opens the result, the second the optional.
    out.emplace_back(**next);
  }
}

TEST(JsonArrayStreamTest, SplitsElementsAndEndsLikeAStreamingDecoder) {
  struct {
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {"[]", {}},
      {" \n[ {\"a\":1} , {\"b\":\"x]}\\\"\"} ]", {"{\"a\":1}", "{\"b\":\"x]}\\\"\"}"}},
      {"[{\"a\":[1,{\"b\":[]}]},null,42,\"s\",true]",
       {"{\"a\":[1,{\"b\":[]}]}", "null", "42", "\"s\"", "true"}},
      // No closing bracket: the reading ends after the last whole element.
      {"[{\"a\":1}", {"{\"a\":1}"}},
      {"[{\"a\":1}\n\n", {"{\"a\":1}"}},
      // A "}" ends the reading as "]" does; what follows is never read.
      {"[{\"a\":1}} garbage", {"{\"a\":1}"}},
      {"[{\"a\":1}] [{\"b\":2}]", {"{\"a\":1}"}},
      {"[{\"a\":1} {\"b\":2}]", {"{\"a\":1}", "ERR: expected comma after array element"}},
      {"[{\"a\":1},]", {"{\"a\":1}", "ERR: invalid character ']' looking for beginning of value"}},
      {"[,{}]", {"ERR: invalid character ',' looking for beginning of value"}},
      {"[{\"a\":1},", {"{\"a\":1}", "ERR: unexpected EOF"}},
      {"[{\"a\":\"cut", {"ERR: unexpected EOF"}},
      {"[12", {"12"}},
  };
  for (const auto& c : cases) {
    // The result must not depend on how the bytes arrive. One byte a read puts a boundary between
    // any two bytes, even within an escape; 1 << 20 exceeds every input here, so the chunk no
    // longer limits a read.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.input) + " chunk " + std::to_string(chunk));
      ChunkedReader in(c.input, chunk);
      EXPECT_EQ(ReadAll(&in), c.want);
    }
  }
}

TEST(JsonArrayStreamTest, OpeningTokenOtherThanArrayIsReportedAsGoPrintsIt) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "reading opening token: EOF"},
      {"  \n ", "reading opening token: EOF"},
      {"{\"a\":1}", "expected JSON array, got {"},
      {"42", "expected JSON array, got 42"},
      {"1000000", "expected JSON array, got 1e+06"},
      {"123456", "expected JSON array, got 123456"},
      {"-0.5", "expected JSON array, got -0.5"},
      {"0.00001", "expected JSON array, got 1e-05"},
      {"\"hello \\u00e9\"", "expected JSON array, got hello \xC3\xA9"},
      {"true", "expected JSON array, got true"},
      {"null", "expected JSON array, got <nil>"},
      {"]", "reading opening token: invalid character ']' looking for beginning of value"},
      {"x", "reading opening token: invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF[]",
       "reading opening token: invalid character '\xC3\xAF' looking for beginning of value"},
      {"\"open", "reading opening token: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    StringByteReader in(c.input);
    EXPECT_EQ(ReadAll(&in), std::vector<std::string>{std::string("ERR: ") + c.want});
  }
}

TEST(JsonArrayStreamTest, ElementLargerThanTheBoundFailsInsteadOfGrowing) {
  const std::string small = "{\"a\":\"" + std::string(40, 'x') + "\"}";  // 48 bytes
  const std::string big = "{\"a\":\"" + std::string(41, 'x') + "\"}";    // 49 bytes
  for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    // The bound is inclusive: 6 + 40 + 2 = 48 bytes pass and 49 fail. The last small element must
    // not appear in the result, because reading stops at the first error.
    const std::string text = "[" + small + "," + big + "," + small + "]";
    ChunkedReader in(text, chunk);
    EXPECT_EQ(ReadAll(&in, 48), (std::vector<std::string>{small, "ERR: element larger than 48 bytes"}));
  }
}

TEST(JsonArrayStreamTest, ReadErrorsAreReportedNotTakenForTheEnd) {
  // The text breaks off after a whole element, where a true end of input would finish the reading
  // without an error.
  FailingReader mid("[{\"a\":1}");
  EXPECT_EQ(ReadAll(&mid), (std::vector<std::string>{"{\"a\":1}", "ERR: read x: input/output error"}));
  // Within an element the read error must win over "unexpected EOF".
  FailingReader inside("[{\"a\":");
  EXPECT_EQ(ReadAll(&inside), std::vector<std::string>{"ERR: read x: input/output error"});
  FailingReader first("");
  EXPECT_EQ(ReadAll(&first),
            std::vector<std::string>{"ERR: reading opening token: read x: input/output error"});
}

enum class Mark { kOK, kUnmarked, kMalformed, kTooLarge };

// An OK status is sorted out first, so a null detail can only mean an error that carries no
// InputError.
Mark MarkOf(const base::Status& st) {
  if (st.ok()) return Mark::kOK;
  const InputError* e = st.As<InputError>();
  return e == nullptr ? Mark::kUnmarked : e->too_large ? Mark::kTooLarge : Mark::kMalformed;
}

// The error of reading `in` to its end through the stream alone.
base::Status StreamError(ByteReader* in, int64_t max) {
  JsonArrayStream stream(in, max);
  TW_RETURN_IF_ERROR(stream.Begin());
  while (true) {
    auto next = stream.Next();
    if (!next.ok()) return next.status();
    // The end of the array gives an OK status, which MarkOf maps to kOK.
    if (!next->has_value()) return base::Status();
  }
}

// What the bytes cause is marked as the input's fault (an element over the
// bound as such), through ForEachArrayElement's context too; a failure to
// read them is not.
TEST(JsonArrayStreamTest, ErrorsOfTheBytesAreMarkedAndReadErrorsAreNot) {
  // The element takes 6 + 100 + 2 = 108 bytes, over the 64 given to StreamError but accepted by
  // ForEachArrayElement.
  const std::string big = "[{\"a\":\"" + std::string(100, 'x') + "\"}]";
  const std::string open(100000, '[');
  // The brackets balance, so the loop's kMalformed comes from JsonDoc, which refuses containers
  // nested beyond kMaxDepth. The stream alone stops earlier, at its 64 bytes.
  const std::string closed = "[" + open + std::string(100000, ']') + "]";
  struct {
    std::string input;
    Mark stream;  // of the stream with a bound of 64 bytes
    Mark loop;    // of ForEachArrayElement, which also parses each element
  } cases[] = {
      {"", Mark::kMalformed, Mark::kMalformed},
      {"{\"a\":1}", Mark::kMalformed, Mark::kMalformed},
      {"42", Mark::kMalformed, Mark::kMalformed},
      {"]", Mark::kMalformed, Mark::kMalformed},
      {"\"open", Mark::kMalformed, Mark::kMalformed},
      {"[{\"a\":1} {\"b\":2}]", Mark::kMalformed, Mark::kMalformed},
      {"[,{}]", Mark::kMalformed, Mark::kMalformed},
      {"[{\"a\":1},", Mark::kMalformed, Mark::kMalformed},
      {"[" + open, Mark::kTooLarge, Mark::kMalformed},
      {closed, Mark::kTooLarge, Mark::kMalformed},
      {"[{\"a\":tru}]", Mark::kOK, Mark::kMalformed},
      {big, Mark::kTooLarge, Mark::kOK},
  };
  auto no_op = [](const JsonValue&) { return base::Status(); };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(c.input.substr(0, 40) + " chunk " + std::to_string(chunk));
      ChunkedReader in(c.input, chunk);
      base::Status st = StreamError(&in, 64);
      EXPECT_EQ(MarkOf(st), c.stream) << st.message();
      // The first run has used up its reader, so the loop needs one of its own.
      ChunkedReader again(c.input, chunk);
      st = ForEachArrayElement(&again, "conversation", no_op);
      EXPECT_EQ(MarkOf(st), c.loop) << st.message();
    }
  }
  // The reads fail before the opening token, after a whole element and inside an element.
  for (std::string_view head : {"", "[{\"a\":1}", "[{\"a\":"}) {
    SCOPED_TRACE(head);
    FailingReader in(head);
    base::Status st = ForEachArrayElement(&in, "conversation", no_op);
    EXPECT_EQ(MarkOf(st), Mark::kUnmarked) << st.message();
  }
}

TEST(JsonArrayStreamTest, GoFloatAndCharForms) {
  struct {
    double v;
    const char* want;
  } floats[] = {{0, "0"},           {-0.0, "-0"},         {1, "1"},
                {999999, "999999"}, {1e6, "1e+06"},       {1234567, "1.234567e+06"},
                {0.0001, "0.0001"}, {0.00012, "0.00012"}, {1.5e-7, "1.5e-07"},
                {1e21, "1e+21"},    {1e100, "1e+100"},    {3.25, "3.25"}};
  // 999999 has decimal exponent 5 and stays plain, while 1e6 has 6 and switches form; 0.0001, at
  // -4, is still plain. The exponent has at least two digits. The table needs -0.0, since the
  // integer -0 would lose the sign.
  for (const auto& f : floats) EXPECT_EQ(GoFormatFloatV(f.v), f.want) << f.want;
  EXPECT_EQ(GoQuoteChar('x'), "'x'");
  EXPECT_EQ(GoQuoteChar('\''), "'\\''");
  EXPECT_EQ(GoQuoteChar('"'), "'\"'");
  EXPECT_EQ(GoQuoteChar('\n'), "'\\n'");
  EXPECT_EQ(GoQuoteChar(0x01), "'\\x01'");
  // Read as a code point, 0x85 is a control character above the ASCII range, so it takes the
  // four-digit form where 0x01 takes the two-digit one.
  EXPECT_EQ(GoQuoteChar(0x85), "'\\u0085'");
}

}  // namespace
}  // namespace tarnwick::parser
