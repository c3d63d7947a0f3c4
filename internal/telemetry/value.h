// Event properties: a map from keys to values. A value may be of any of the
// types a caller might hand in, so that the privacy rules can refuse the
// ones that may not leave the machine (small integers, lists, maps, none).
#ifndef TARNWICK_INTERNAL_TELEMETRY_VALUE_H_
#define TARNWICK_INTERNAL_TELEMETRY_VALUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::telemetry {

struct Value;
using Properties = std::map<std::string, Value>;

struct Value {
  using List = std::vector<Value>;
  using Object = std::shared_ptr<const Properties>;
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                               uint32_t, uint64_t, float, double, std::string, List, Object>;

  Value() = default;
  Value(const char* s) : v(std::string(s)) {}  // NOLINT: implicit on purpose
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Value> && std::is_constructible_v<Variant, T>) Value(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit on purpose

  Variant v;
};

}  // namespace tarnwick::telemetry

#endif  // TARNWICK_INTERNAL_TELEMETRY_VALUE_H_
