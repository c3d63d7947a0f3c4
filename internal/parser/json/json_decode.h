// Helpers for reading a JSON object into a record: a key names a field exactly or without regard to ASCII case, and a value
// of the wrong kind is reported by its JSON kind ("number", "object", ...).
#ifndef TARNWICK_INTERNAL_PARSER_JSON_JSON_DECODE_H_
#define TARNWICK_INTERNAL_PARSER_JSON_JSON_DECODE_H_

#include <string_view>

#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {

// Whether object key `key` names the field whose JSON name is `field`.
bool KeyNamesField(std::string_view key, std::string_view field);

// "string", "number", "bool", "array", "object" or "null".
std::string_view JsonKindName(JsonValue v);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_JSON_DECODE_H_
