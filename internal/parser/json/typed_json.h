// Typed reading of JSON records: the checks an agent's document must pass
// when the agent's own tools decode it into fixed record types.
//
// Agents such as Cortex Code or Factory Droid write documents that their own
// software reads into typed records. The rules followed here are those of
// that decoding: a key that is absent or holds null leaves its field empty;
// a key holding a value of another JSON type than its field fails the whole
// record; object keys name fields without regard to ASCII letter case, and of
// two members naming one field the later one wins. Keys of free-form maps
// match exactly (the later duplicate wins there too).
//
// A TypedDecoder belongs to one decode on one thread; the free functions are
// pure. Views returned point into the JsonDoc the values come from.
#ifndef TARNWICK_INTERNAL_PARSER_JSON_TYPED_JSON_H_
#define TARNWICK_INTERNAL_PARSER_JSON_TYPED_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {

// The member of `object` that fills the record field `name`: the last member
// whose key equals `name` with ASCII letters compared case-insensitively.
// Missing when there is none or `object` is not an object.
JsonValue RecordField(const JsonValue& object, std::string_view name);

// The member a free-form map keeps for `key`: the last member whose key is
// exactly `key`. Missing when there is none or `object` is not an object.
JsonValue MapEntry(const JsonValue& object, std::string_view key);

// The JSON type's name as the error texts give it ("string", "number", ...).
std::string_view JsonTypeName(JsonType type);

// Reads fields of records and remembers the first value of the wrong type.
// Reading goes on after a mismatch (the results are then meaningless); the
// caller tests ok() once the record is read.
class TypedDecoder {
 public:
  TypedDecoder() = default;
  TypedDecoder(const TypedDecoder&) = delete;
  TypedDecoder& operator=(const TypedDecoder&) = delete;

  // A record (the document, an element of a list of records): true for an
  // object; false for null or a missing value (the record stays empty) and
  // for any other type (a mismatch is recorded).
  bool Record(const JsonValue& value, std::string_view what);
  // A text field: its text, "" for missing or null.
  std::string String(const JsonValue& record, std::string_view name);
  // A flag field: nullopt for missing or null.
  std::optional<bool> Bool(const JsonValue& record, std::string_view name);
  // An integer field (a JSON integer literal in the 64-bit range): nullopt
  // for missing or null. A fraction or exponent is a mismatch.
  std::optional<int64_t> Int(const JsonValue& record, std::string_view name);
  // A floating-point field (any JSON number within the float64 range):
  // nullopt for missing or null.
  std::optional<double> Double(const JsonValue& record, std::string_view name);
  // A list field: the array, or missing for missing or null.
  JsonValue Array(const JsonValue& record, std::string_view name);
  // A record or map field: the object, or missing for missing or null.
  JsonValue Object(const JsonValue& record, std::string_view name);
  // Checks one element of a list of texts or a value of a map of texts.
  std::string StringValue(const JsonValue& value, std::string_view what);

  bool ok() const { return error_.empty(); }
  // OK, or "cannot decode <field>: <type> where <wanted> expected".
  base::Status status() const;

 private:
  // Records a mismatch unless one is known already; returns false.
  bool Mismatch(std::string_view what, const JsonValue& value, std::string_view want);

  std::string error_;
};

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_TYPED_JSON_H_
