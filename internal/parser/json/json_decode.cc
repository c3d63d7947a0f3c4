/*
 * Compares keys byte by byte, folding only A to Z, so other bytes must match exactly, and names a
 * value's kind by testing kinds in turn.
 */
#include "internal/parser/json/json_decode.h"

namespace tarnwick::parser {

bool KeyNamesField(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(field[i])) return false;
  }
  return true;
}

std::string_view JsonKindName(JsonValue v) {
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  // Reached by whatever fails the five tests above, without a test for null itself.
  return "null";
}

}  // namespace tarnwick::parser
