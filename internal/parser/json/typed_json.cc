/*
 * Looks up members of JSON objects by key and turns them into C++ values while keeping one error
 * for the whole decode. The field readers fetch the member through RecordField, convert it if its
 * type fits, give an empty result for missing or null, and otherwise fill error_ through Mismatch
 * or with a message of their own. An empty error_ means success, so a caller reads the fields
 * first and asks for the status afterwards.
 */
#include "internal/parser/json/typed_json.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/utf8.h"

namespace tarnwick::parser {

namespace {
bool Absent(const JsonValue& v) { return !v.Exists() || v.IsNull(); }

}  // namespace

JsonValue RecordField(const JsonValue& object, std::string_view name) {
  JsonValue found;
  if (!object.IsObject()) return found;
  for (JsonValue member : object.Children()) {
    // The loop goes on after a match so that the last one stays: for {"ID":1,"id":null} and the
    // name "id" the result is the null, which the field readers then treat as absent.
    if (base::AsciiEqualFold(member.Key(), name)) found = member;
  }
  return found;
}

JsonValue MapEntry(const JsonValue& object, std::string_view key) {
  JsonValue found;
  if (!object.IsObject()) return found;
  for (JsonValue member : object.Children()) {
    if (member.Key() == key) found = member;
  }
  return found;
}

std::string_view JsonTypeName(JsonType type) {
  switch (type) {
    case JsonType::kMissing:
      return "nothing";
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "value";
}

bool TypedDecoder::Mismatch(std::string_view what, const JsonValue& value, std::string_view want) {
  // An error already held is left alone, so the message names the first bad field in reading
  // order, not in document order.
  if (error_.empty()) {
    error_ = fmt::format("cannot decode {}: {} where {} expected", what, JsonTypeName(value.type()), want);
  }
  return false;
}

base::Status TypedDecoder::status() const {
  return error_.empty() ? base::Status::OK() : base::Status::Error(error_);
}

bool TypedDecoder::Record(const JsonValue& value, std::string_view what) {
  if (value.IsObject()) return true;
  // Null and a wrong type both return false; the caller can tell them apart through ok(), which
  // turns false for the wrong type.
  if (!Absent(value)) Mismatch(what, value, "object");
  return false;
}

std::string TypedDecoder::String(const JsonValue& record, std::string_view name) {
  return StringValue(RecordField(record, name), name);
}

std::string TypedDecoder::StringValue(const JsonValue& value, std::string_view what) {
  if (value.IsString()) return std::string(value.Str());
  if (!Absent(value)) Mismatch(what, value, "string");
  return "";
}

std::optional<bool> TypedDecoder::Bool(const JsonValue& record, std::string_view name) {
  const JsonValue v = RecordField(record, name);
  if (v.IsBool()) return v.Bool();
  if (!Absent(v)) Mismatch(name, v, "bool");
  return std::nullopt;
}

std::optional<int64_t> TypedDecoder::Int(const JsonValue& record, std::string_view name) {
  const JsonValue v = RecordField(record, name);
  if (Absent(v)) return std::nullopt;
  if (!v.IsNumber()) {
    Mismatch(name, v, "integer");
    return std::nullopt;
  }
  // Only an integer literal fits: "1.0", "1e3" and values beyond the 64-bit
  // range do not.
  const std::string_view raw = v.Raw();
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  // from_chars stops at the first character it cannot use: "1.0" gives 1 with end at the dot, so
  // end has to be checked as well as ec, which reports overflow such as 9223372036854775808.
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    if (error_.empty()) error_ = fmt::format("cannot decode {}: number {} where integer expected", name, raw);
    return std::nullopt;
  }
  return out;
}

std::optional<double> TypedDecoder::Double(const JsonValue& record, std::string_view name) {
  const JsonValue v = RecordField(record, name);
  if (Absent(v)) return std::nullopt;
  if (!v.IsNumber()) {
    Mismatch(name, v, "number");
    return std::nullopt;
  }
  // Numbers too large for a float64 fail; those too small read as 0.
  const std::string raw(v.Raw());
  const double out = std::strtod(raw.c_str(), nullptr);
  // strtod reports overflow as an infinity, as for 1e400.
  if (std::isinf(out)) {
    if (error_.empty()) error_ = fmt::format("cannot decode {}: number {} out of range", name, raw);
    return std::nullopt;
  }
  return out;
}

JsonValue TypedDecoder::Array(const JsonValue& record, std::string_view name) {
  const JsonValue v = RecordField(record, name);
  if (v.IsArray()) return v;
  if (!Absent(v)) Mismatch(name, v, "array");
  // A default value reads as missing, so neither a null nor a value of the wrong type reaches the
  // caller as a list.
  return JsonValue();
}

JsonValue TypedDecoder::Object(const JsonValue& record, std::string_view name) {
  const JsonValue v = RecordField(record, name);
  if (v.IsObject()) return v;
  if (!Absent(v)) Mismatch(name, v, "object");
  return JsonValue();
}

}  // namespace tarnwick::parser
