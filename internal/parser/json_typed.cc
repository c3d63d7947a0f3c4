/*
 * Converts single JSON values, already looked up by the caller, into typed outputs and reports a
 * wrong type as an error status. The field name serves only the error text. Nothing is remembered
 * between calls, so the caller has to test each status before going on to the next field. Missing
 * and null count as success and leave text, integer and bool outputs untouched.
 */
#include "internal/parser/json_typed.h"

#include <charconv>

namespace tarnwick::parser {

namespace {

// The kind of a value as a type error names it.
std::string Kind(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      // The literal is included because a number can fail too: 1.5 read as an int64 gives "number
      // 1.5".
      return "number " + std::string(v.Raw());
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
    default:
      return "null";
  }
}

base::Status TypeError(const JsonValue& v, std::string_view field, std::string_view want) {
  return base::Errorf("cannot unmarshal {} into {} of type {}", Kind(v), field, want);
}

bool Unset(const JsonValue& v) { return !v.Exists() || v.IsNull(); }

}  // namespace

bool ParseJsonInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const size_t digits = s[0] == '-' ? 1 : 0;
  if (digits >= s.size()) return false;
  // from_chars would take leading zeros, so "007" and "-01" are refused here, while "0" and "-0"
  // pass.
  if (s[digits] == '0' && s.size() > digits + 1) return false;
  for (size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Parsing goes into a local so that *out keeps its old value when the number overflows.
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

base::Status ReadTypedText(const JsonValue& v, std::string_view field, std::string* out) {
  if (Unset(v)) return base::Status::OK();
  if (!v.IsString()) return TypeError(v, field, "string");
  *out = std::string(v.Str());
  return base::Status::OK();
}

base::Status ReadTypedInt(const JsonValue& v, std::string_view field, int64_t* out) {
  if (Unset(v)) return base::Status::OK();
  // The type test comes first, so the string "7" fails even though its text is a number.
  if (!v.IsNumber() || !ParseJsonInt(v.Raw(), out)) return TypeError(v, field, "int64");
  return base::Status::OK();
}

base::Status ReadTypedBool(const JsonValue& v, std::string_view field, bool* out) {
  if (Unset(v)) return base::Status::OK();
  if (!v.IsBool()) return TypeError(v, field, "bool");
  *out = v.Bool();
  return base::Status::OK();
}

// *present is cleared before any check, so it is false after an error as well as for null.
base::Status CheckTypedObject(const JsonValue& v, std::string_view field, bool* present) {
  *present = false;
  if (Unset(v)) return base::Status::OK();
  if (!v.IsObject()) return TypeError(v, field, "object");
  *present = true;
  return base::Status::OK();
}

base::Status CheckTypedArray(const JsonValue& v, std::string_view field, bool* present) {
  *present = false;
  if (Unset(v)) return base::Status::OK();
  if (!v.IsArray()) return TypeError(v, field, "array");
  *present = true;
  return base::Status::OK();
}

}  // namespace tarnwick::parser
