// The one JSON writer for everything the API and the program's files emit.
//
// Output: strings HTML-safe escaped (<, >, & as
// \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 as
// \ufffd), integers as integers, floats in the shortest form that reads
// back the same (3, 0.5, 1e+21, 1e-7), no spaces. Keys are written in the order the caller writes them.
// Commas are automatic. Not thread-safe; one writer per document.
#ifndef TARNWICK_INTERNAL_BASE_JSON_WRITER_H_
#define TARNWICK_INTERNAL_BASE_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::base {

class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // An object member name; the next value call writes its value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // The shortest text that reads back as `v`, in plain form from 1e-6 up to
  // 1e21 and in exponent form outside; NaN and infinities, which JSON cannot
  // hold, are written as null.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON (json.RawMessage): validated, compacted and
  // HTML-escaped like Go does (invalid UTF-8 inside its strings becomes
  // \ufffd). Empty text writes null (an unset raw value). Invalid JSON writes
  // null and returns an error through status() so the caller can report it.
  JsonWriter& Raw(std::string_view json);

  // Convenience: key + value.
  JsonWriter& KV(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& KV(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& KV(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& KV(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& KV(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& KV(std::string_view k, uint64_t v) { return Key(k).Uint(v); }  // also size_t
  JsonWriter& KV(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& KV(std::string_view k, double v) { return Key(k).Double(v); }
  // nullopt writes null.
  JsonWriter& KV(std::string_view k, const std::optional<std::string>& v) {
    Key(k);
    return v ? String(*v) : Null();
  }

  // The first error met (a Raw value that was not valid JSON), or OK.
  Status status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One bit of state per open container: does it already hold a member?
  std::string stack_;  // 'o'/'a' for open empty, 'O'/'A' for open non-empty
  bool after_key_ = false;
  Status status_;
};

// Appends the Go-escaped, quoted form of `s` to `out`.
void AppendJsonString(std::string* out, std::string_view s);
// The Go form of a float64 (strconv.FormatFloat(v, 'f' or 'e', -1, 64) as
// encoding/json chooses).
std::string FormatJsonFloat(double v);
// True when `json` is one complete JSON value (any type) by the JSON grammar.
bool IsValidJson(std::string_view json);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_JSON_WRITER_H_
