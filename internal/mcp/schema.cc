/*
 * Writes a Record as JSON Schema text and checks a JSON value against the same Record, so the
 * published rules and the enforced ones come from one table. Both halves recurse in pairs:
 * WriteRecord with WriteProperty, ValidateRecord with ValidateValue, following `record` pointers
 * into nested records. Checking stops at the first misfit and hands its text up unchanged, with ""
 * meaning a fit. The path grows on the way down, as in "a.b[2].c", and serves both as the name in
 * messages and as the key into NumberTexts.
 */
#include "internal/mcp/schema.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"

namespace tarnwick::mcp {

namespace {

// Needs an open object in `w`, which the caller closes. "integer" gives "type":["null","integer"].
void WriteNullable(base::JsonWriter& w, std::string_view type) {
  w.Key("type").BeginArray().String("null").String(type).EndArray();
}

void WriteRecord(base::JsonWriter& w, const Record& record, std::string_view description);

// Writes only the value; the caller must already have written the key.
void WriteProperty(base::JsonWriter& w, const Property& p) {
  switch (p.kind) {
    // Handled before BeginObject below because WriteRecord opens an object of its own. `record`
    // must be set for this kind, since it is dereferenced unchecked.
    case Kind::kObject:
      WriteRecord(w, *p.record, p.description);
      return;
    case Kind::kOpenObject:
      w.BeginObject().KV("type", "object");
      if (!p.description.empty()) w.KV("description", p.description);
      w.EndObject();
      return;
    default:
      break;
  }
  w.BeginObject();
  switch (p.kind) {
    case Kind::kString:
      w.KV("type", "string");
      break;
    case Kind::kInteger:
      w.KV("type", "integer");
      break;
    case Kind::kBoolean:
      w.KV("type", "boolean");
      break;
    case Kind::kNumber:
      w.KV("type", "number");
      break;
    case Kind::kNullableInteger:
      WriteNullable(w, "integer");
      break;
    case Kind::kStringList:
      WriteNullable(w, "array");
      w.Key("items").BeginObject().KV("type", "string").EndObject();
      break;
    // The list's description goes on the list itself further down, so the item schema gets none.
    case Kind::kObjectList:
      WriteNullable(w, "array");
      w.Key("items");
      WriteRecord(w, *p.record, {});
      break;
    // Both have returned above. Naming them avoids a default here, so a compiler's enum warning
    // can point out a new Kind.
    case Kind::kObject:
    case Kind::kOpenObject:
      break;
  }
  if (!p.description.empty()) w.KV("description", p.description);
  w.EndObject();
}

void WriteRecord(base::JsonWriter& w, const Record& record, std::string_view description) {
  w.BeginObject().KV("type", "object");
  if (!description.empty()) w.KV("description", description);
  w.Key("properties").BeginObject();
  for (const Property& p : record.properties) {
    w.Key(p.name);
    WriteProperty(w, p);
  }
  w.EndObject();
  bool any_required = false;
  for (const Property& p : record.properties) any_required |= p.required;
  if (any_required) {
    w.Key("required").BeginArray();
    for (const Property& p : record.properties) {
      if (p.required) w.String(p.name);
    }
    w.EndArray();
  }
  // Matches ValidateRecord, which rejects any key the record does not list.
  w.KV("additionalProperties", false);
  w.EndObject();
}

// Signed, unsigned and floating numbers all reach the default, so 1.5 for an integer reads "want
// integer, got number".
std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// JSON Schema's "integer": any number without a fraction (3.0 counts).
bool IsInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // Infinity equals its own floor, so it has to be ruled out separately.
  return std::isfinite(d) && std::floor(d) == d;
}

std::string Mismatch(std::string_view path, std::string_view want, const nlohmann::json& got) {
  return "property \"" + std::string(path) + "\": want " + std::string(want) + ", got " +
         std::string(TypeName(got));
}

// The literal text of the number at `path` when it was too large for a
// double, else null.
const std::string* TooLargeText(const NumberTexts* too_large, std::string_view path) {
  if (too_large == nullptr) return nullptr;
  auto it = too_large->find(path);
  return it == too_large->end() ? nullptr : &it->second;
}

// "" when `v` is an integer within the signed 64-bit range, the range of
// the store's numbers; otherwise why not. `literal`: the text of a number
// too large for a double (which stands in `v` as the largest double, an
// integer outside the range), or null.
std::string CheckInteger(std::string_view path, const nlohmann::json& v, const std::string* literal) {
  if (!IsInteger(v)) return Mismatch(path, "integer", v);
  // Stays true for a value held as signed, which is already an int64.
  bool fits = true;
  if (v.is_number_unsigned()) {
    // The parser holds non-negative integers as unsigned, so 2^63-1 passes here and 2^63 does not.
    fits = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  } else if (v.is_number_float()) {
    // [-2^63, 2^63): the doubles that convert to int64 exactly.
    const double d = v.get<double>();
    // The upper bound is strict because int64's maximum has no exact double; it would round up to
    // 2^63, which does not fit.
    fits = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  if (fits) return "";
  return "property \"" + std::string(path) + "\": " + (literal != nullptr ? *literal : v.dump()) +
         " is outside the signed 64-bit integer range";
}

std::string ValidateRecord(const Record& record, const nlohmann::json& value, const std::string& prefix,
                           const NumberTexts* too_large);

std::string ValidateValue(const Property& p, const nlohmann::json& v, const std::string& path,
                          const NumberTexts* too_large) {
  const std::string* literal = TooLargeText(too_large, path);
  switch (p.kind) {
    case Kind::kString:
      return v.is_string() ? "" : Mismatch(path, "string", v);
    case Kind::kInteger:
      return CheckInteger(path, v, literal);
    case Kind::kBoolean:
      return v.is_boolean() ? "" : Mismatch(path, "boolean", v);
    case Kind::kNumber:
      if (literal != nullptr) {
        return "property \"" + path + "\": " + *literal + " is outside the range of a double";
      }
      return v.is_number() ? "" : Mismatch(path, "number", v);
    case Kind::kNullableInteger:
      if (v.is_null()) return "";
      // IsInteger is tested here first so that the message can say "integer or null"; CheckInteger
      // alone would leave out null.
      return IsInteger(v) ? CheckInteger(path, v, literal) : Mismatch(path, "integer or null", v);
    case Kind::kStringList:
      if (v.is_null()) return "";
      if (!v.is_array()) return Mismatch(path, "array or null", v);
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return Mismatch(path + "[" + std::to_string(i) + "]", "string", v[i]);
      }
      return "";
    case Kind::kObject:
      if (!v.is_object()) return Mismatch(path, "object", v);
      return ValidateRecord(*p.record, v, path + ".", too_large);
    case Kind::kObjectList:
      if (v.is_null()) return "";
      if (!v.is_array()) return Mismatch(path, "array or null", v);
      for (size_t i = 0; i < v.size(); ++i) {
        std::string item = path + "[" + std::to_string(i) + "]";
        // ValidateRecord expects an object, so a null or scalar item has to be stopped here.
        if (!v[i].is_object()) return Mismatch(item, "object", v[i]);
        if (std::string why = ValidateRecord(*p.record, v[i], item + ".", too_large); !why.empty()) {
          return why;
        }
      }
      return "";
    case Kind::kOpenObject:
      return v.is_object() ? "" : Mismatch(path, "object", v);
  }
  return "";
}

// `prefix` is empty or ends in a dot. Unknown keys and bad values are reported before missing
// ones: {"x":1} against a record requiring "query" yields the complaint about "x".
std::string ValidateRecord(const Record& record, const nlohmann::json& value, const std::string& prefix,
                           const NumberTexts* too_large) {
  for (const auto& [key, v] : value.items()) {
    const Property* found = nullptr;
    for (const Property& p : record.properties) {
      if (p.name == key) found = &p;
    }
    if (found == nullptr) return "unexpected property \"" + prefix + key + "\"";
    if (std::string why = ValidateValue(*found, v, prefix + key, too_large); !why.empty()) return why;
  }
  for (const Property& p : record.properties) {
    // Presence is enough here; whether null is acceptable was decided by the property's kind
    // above.
    if (p.required && !value.contains(p.name)) {
      return "missing required property \"" + prefix + std::string(p.name) + "\"";
    }
  }
  return "";
}

}  // namespace

std::string SchemaJson(const Record& record) {
  base::JsonWriter w;
  WriteRecord(w, record, {});
  return w.Take();
}

std::string Validate(const Record& record, const nlohmann::json& value, const NumberTexts* too_large) {
  // Without this test an array would be walked by index, and [1] would be reported as an
  // unexpected property "0".
  if (!value.is_object()) return "want an object, got " + std::string(TypeName(value));
  return ValidateRecord(record, value, "", too_large);
}

}  // namespace tarnwick::mcp
