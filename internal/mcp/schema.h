// The records that the tools take and give, described once: each tool's
// input and output JSON Schema is written from these descriptions, and a
// call's arguments are checked against the input description before its
// handler runs. Descriptions are constant data; safe from any thread.
#ifndef TARNWICK_INTERNAL_MCP_SCHEMA_H_
#define TARNWICK_INTERNAL_MCP_SCHEMA_H_

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::mcp {

enum class Kind {
  kString,
  kInteger,
  kBoolean,
  kNumber,
  kStringList,
  kNullableInteger,  // an integer that may also be absent (null)
  kObject,           // a nested record (`record`)
  kObjectList,       // a list of nested records (`record`)
  kOpenObject,       // an object whose keys are not described
};

struct Record;

struct Property {
  std::string_view name;
  Kind kind;
  // Required keys must be present; the others may be left out.
  bool required;
  std::string_view description = {};
  const Record* record = nullptr;
};

// An object with exactly these keys, in this order.
struct Record {
  std::vector<Property> properties;
};

// The JSON Schema of `record`: one property per key, lists and nullable
// values also accepting null, the required keys listed, no other keys.
std::string SchemaJson(const Record& record);

// The texts of number literals too large for a double, by the path of
// their value in the checked object as Validate names it ("cursor",
// "filter.ids[2]"). The reader holds each such number as the largest
// double of its sign; the text is what the sender wrote.
using NumberTexts = std::map<std::string, std::string, std::less<>>;

// "" when `value` fits `record`, else why not ("missing required property
// \"query\"", "property \"limit\": want integer, got string", ...). An
// integer must also lie within the signed 64-bit range. A number named in
// `too_large` (may be null) is named by its literal text, and fits no
// numeric property.
std::string Validate(const Record& record, const nlohmann::json& value,
                     const NumberTexts* too_large = nullptr);

}  // namespace tarnwick::mcp

#endif  // TARNWICK_INTERNAL_MCP_SCHEMA_H_
