// Streaming reads of one large top-level JSON array, one element at a time.
//
// Chat exports hold years of conversations in a single JSON array of several
// gigabytes. JsonArrayStream scans the bytes (strings, escapes and nesting
// depth only) to cut out one element at a time, so memory holds one element
// and a read buffer, never the array. Each element is then parsed on its own
// (JsonDoc). The reading follows the rules of a streaming JSON decoder that
// reads the opening token and then decodes elements while more follow:
//
//   - the first token must be "["; any other valid token is reported as
//     "expected JSON array, got <token>" with the token in its plain form
//     ("{", 42, 1e+06, the text of a string, true, <nil> for null);
//   - an element follows while the next significant byte is neither "]" nor
//     "}" and the input has not ended, so the closing "]" is optional and
//     anything after a "]" is never read;
//   - elements after the first need a "," before them.
//
// An element larger than its bound fails instead of growing a buffer
// without end.
//
// A JsonArrayStream and its ByteReader belong to one thread.
#ifndef TARNWICK_INTERNAL_PARSER_JSON_JSON_ARRAY_STREAM_H_
#define TARNWICK_INTERNAL_PARSER_JSON_JSON_ARRAY_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::parser {

// The mark of an error that the input's own bytes cause (text that is not
// the JSON it should be, a value of the wrong type, an element over its
// size bound), which a failure to read them never carries: a caller handed
// the input by someone else (an upload) answers it as the sender's fault.
// Found anywhere in an error's chain with Status::As<InputError>().
struct InputError : base::ErrorDetail {
  explicit InputError(bool too_large) : too_large(too_large) {}
  // An element over its size bound, rather than malformed bytes.
  const bool too_large;
};

// `cause` (an error) marked as an InputError; its text is unchanged.
base::Status MarkInputError(const base::Status& cause, bool too_large = false);

// A source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the input.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a descriptor it does not own. Errors "read <name>: <cause>".
class FdByteReader : public ByteReader {
 public:
  FdByteReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

// Reads a text that outlives the reader.
class StringByteReader : public ByteReader {
 public:
  explicit StringByteReader(std::string_view text) : rest_(text) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view rest_;
};

class JsonArrayStream {
 public:
  // The largest element read: 256 MiB.
  static constexpr int64_t kMaxElementBytes = int64_t{256} * 1024 * 1024;

  // `in` must outlive the stream.
  explicit JsonArrayStream(ByteReader* in, int64_t max_element_bytes = kMaxElementBytes);
  JsonArrayStream(const JsonArrayStream&) = delete;
  JsonArrayStream& operator=(const JsonArrayStream&) = delete;

  // Reads the opening token. Errors: "reading opening token: <cause>" (EOF
  // for empty input, a read error, "invalid character 'x' looking for
  // beginning of value"), "expected JSON array, got <token>". Every error
  // but a read error is an InputError.
  base::Status Begin();

  // The JSON text of the next element, nullopt when no element follows.
  // The view stays valid until the next call. Errors (the caller adds its
  // context): "expected comma after array element", "invalid character 'x'
  // looking for beginning of value", "unexpected EOF", "element larger than
  // <n> bytes", a read error. Every error but a read error is an
  // InputError (too_large for an element over the bound).
  // REQUIRES: Begin() succeeded.
  base::Result<std::optional<std::string_view>> Next();

  // Bytes consumed so far.
  int64_t offset() const { return consumed_ + static_cast<int64_t>(pos_); }

 private:
  // Makes more input available after len_; false at the end of the input or
  // on a read error (kept in read_error_). Moves the unread bytes to the
  // front first, so offsets relative to pos_ stay valid.
  bool Fill();
  // The next byte that is not white space, without taking it; nullopt at
  // the end of the input or on a read error.
  std::optional<char> PeekSignificant();
  // Measures the value starting at pos_: its length in bytes.
  base::Result<size_t> ScanValue();
  // The error for the end of input inside a value.
  base::Status EndOfInput() const;

  ByteReader* in_;
  const int64_t max_element_;
  std::string buf_;
  size_t pos_ = 0;  // next unread byte
  size_t len_ = 0;  // bytes of buf_ holding input
  int64_t consumed_ = 0;
  bool eof_ = false;
  base::Status read_error_;
  bool first_ = true;
};

// Reads the array of `in` to its end and calls `fn` with each element as a
// parsed document (the JsonDoc is reused between elements). Errors: those
// of Begin(), "decoding <what>: <cause>" for an element that cannot be cut
// out or is not valid JSON (an InputError unless reading failed), and the
// first error of `fn`, unchanged.
class JsonValue;
base::Status ForEachArrayElement(ByteReader* in, std::string_view what,
                                 const std::function<base::Status(const JsonValue& element)>& fn);

// The %v form of a float64 in Go: the shortest digits that read back
// exactly, in exponent form when the decimal exponent is below -4 or at
// least 6 ("100000", "1e+06", "1.5e-07", "-0").
std::string GoFormatFloatV(double v);

// A byte quoted as in scanner errors: 'x', '\n', 'ï' (a byte above
// 0x7F read as the code point of that value).
std::string GoQuoteChar(unsigned char c);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_JSON_ARRAY_STREAM_H_
