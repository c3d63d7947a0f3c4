// Typed reading of JSON records: the reading rules of the agents' documents
// whose keys have fixed types (VS Code chat sessions, Kiro IDE sessions).
//
//   - a key that is missing or null leaves the field as it was (empty);
//   - a key of the listed type sets the field;
//   - a key of any other type fails the whole record, and so does an integer
//     written with a fraction or an exponent, or outside the signed 64-bit
//     range.
//
// The failures read "cannot unmarshal <kind> into <field> of type <type>",
// <kind> being the JSON kind found ("string", "number 1.5", "object", ...).
// Pure functions over JsonValue views; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_JSON_TYPED_H_
#define TARNWICK_INTERNAL_PARSER_JSON_TYPED_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/parser/json_fields.h"

namespace tarnwick::parser {

// A JSON string into *out.
base::Status ReadTypedText(const JsonValue& v, std::string_view field, std::string* out);
// An integer literal (no fraction, no exponent, in the int64 range) into *out.
base::Status ReadTypedInt(const JsonValue& v, std::string_view field, int64_t* out);
// true or false into *out.
base::Status ReadTypedBool(const JsonValue& v, std::string_view field, bool* out);
// An object (*present true) or a missing or null key (*present false).
base::Status CheckTypedObject(const JsonValue& v, std::string_view field, bool* present);
// An array (*present true) or a missing or null key (*present false).
base::Status CheckTypedArray(const JsonValue& v, std::string_view field, bool* present);

// A JSON integer literal: -?(0|[1-9][0-9]*) within the int64 range.
bool ParseJsonInt(std::string_view literal, int64_t* out);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_TYPED_H_
