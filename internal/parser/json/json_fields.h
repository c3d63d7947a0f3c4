// Reading single fields of raw JSON records by dotted key path.
//
// Agent parsers read a few fields of each record ("message.content",
// "payload.cwd") instead of decoding whole records into types. A JsonDoc
// parses one JSON text once into a flat index of its values; JsonValue is a
// small view into that index. The rules every parser relies on:
//
//   - Str() of a value is its text when it is a JSON string (escapes decoded),
//     and "" for every other kind, including missing.
//   - Exists() is true when the key is there with any value, null included.
//   - Missing keys read as "" / 0 / false, never as errors.
//   - Raw() is the value's JSON text exactly as written in the source (numbers
//     and strings are spliced from the input, never re-encoded).
//
// Strings are decoded leniently: an escaped lone UTF-16 surrogate becomes
// U+FFFD instead of failing the record.
//
// Threads: a JsonDoc belongs to one thread at a time (keep one per parse and
// reuse it for every record; its buffers are then allocated once). JsonValue
// views, and the string_views they return, stay valid until the doc parses
// again or is destroyed. Const methods of a JsonDoc and its values may be
// called concurrently while no thread calls Parse.
#ifndef TARNWICK_INTERNAL_PARSER_JSON_JSON_FIELDS_H_
#define TARNWICK_INTERNAL_PARSER_JSON_JSON_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::parser {

enum class JsonType : uint8_t {
  kMissing = 0,  // the key or index does not exist (or the doc did not parse)
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
};

class JsonDoc;

// A view of one value of a JsonDoc, or of nothing (type kMissing). Cheap to
// copy (two words). A default-constructed JsonValue is missing.
class JsonValue {
 public:
  JsonValue() = default;

  JsonType type() const;
  // Present with any value, null included.
  bool Exists() const { return doc_ != nullptr; }
  bool IsNull() const { return type() == JsonType::kNull; }
  bool IsBool() const { return type() == JsonType::kBool; }
  bool IsNumber() const { return type() == JsonType::kNumber; }
  bool IsString() const { return type() == JsonType::kString; }
  bool IsArray() const { return type() == JsonType::kArray; }
  bool IsObject() const { return type() == JsonType::kObject; }

  // The decoded text of a JSON string; "" for any other kind.
  std::string_view Str() const;
  // The JSON text of the value exactly as written (no surrounding white
  // space); "" when missing.
  std::string_view Raw() const;
  // True only for JSON true.
  bool Bool() const;
  // A number, or a string holding a JSON number ("42", "1.5e3"), as an
  // integer: integer literals exactly, others truncated toward zero and
  // clamped to the int64 range. 0 for every other kind.
  int64_t Int() const;
  // As Int(), as a double.
  double Double() const;

  // The value at a dotted key path below this one ("message.usage.input_tokens").
  // A segment applied to an array that is all digits selects that element
  // ("content.0.type"). Keys match by exact, case-sensitive text; with a
  // repeated key the first occurrence wins. The empty path is this value.
  JsonValue Get(std::string_view path) const;
  // The member with exactly this key (dots are not special here).
  JsonValue Member(std::string_view key) const;
  // As Member, but the last of a repeated key, as a Go decoder takes it.
  JsonValue LastMember(std::string_view key) const;
  // The array element at `index`.
  JsonValue At(size_t index) const;
  // Members of an object or elements of an array; 0 for other kinds.
  size_t Size() const;
  // The key under which this value sits in its object; "" for array elements
  // and the root.
  std::string_view Key() const;

  // Iterates the members of an object (read each one's Key()) or the
  // elements of an array, in source order; nothing for other kinds.
  class Iterator {
   public:
    JsonValue operator*() const { return JsonValue(doc_, index_); }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return index_ == o.index_; }
    bool operator!=(const Iterator& o) const { return index_ != o.index_; }

   private:
    friend class JsonValue;
    Iterator(const JsonDoc* doc, uint32_t index) : doc_(doc), index_(index) {}
    const JsonDoc* doc_;
    uint32_t index_;
  };
  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Range Children() const;

 private:
  friend class JsonDoc;
  JsonValue(const JsonDoc* doc, uint32_t index) : doc_(doc), index_(index) {}

  const JsonDoc* doc_ = nullptr;
  uint32_t index_ = 0;
};

// One parsed JSON text: owns a copy of the input, the index of its values and
// the decoded forms of escaped strings. Not copyable; movable.
class JsonDoc {
 public:
  JsonDoc();
  ~JsonDoc();
  JsonDoc(JsonDoc&&) noexcept;
  JsonDoc& operator=(JsonDoc&&) noexcept;
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  // Parses `text` as exactly one JSON value (white space around it allowed).
  // Returns false when it is not valid JSON (including texts nested deeper
  // than kMaxDepth and texts of 4 GiB or more); the doc is then empty and
  // every lookup reads as missing. Invalid UTF-8 does not fail a text: each
  // invalid byte reads as U+FFFD (in Str() and Raw() alike). Values from an
  // earlier parse become invalid either way. `text` need not outlive the call.
  bool Parse(std::string_view text);

  // The top-level value (missing when the last parse failed).
  JsonValue Root() const;
  // Root().Get(path).
  JsonValue Get(std::string_view path) const { return Root().Get(path); }

  static constexpr int kMaxDepth = 10000;

 private:
  friend class JsonValue;
  struct Node;
  struct Impl;

  const Node& node(uint32_t i) const;
  bool Load(std::string_view text);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_JSON_FIELDS_H_
