// What may leave the machine: the allowed events with their property keys,
// the common keys every event carries, the keys that never go out, and the
// values that are safe to send. Applied when an event is captured, again
// when the analytics client queues it, and once more on the wire.
#ifndef TARNWICK_INTERNAL_TELEMETRY_POLICY_H_
#define TARNWICK_INTERNAL_TELEMETRY_POLICY_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/telemetry/value.h"

namespace tarnwick::telemetry {

struct Event {
  std::string name;
  Properties properties;
};

// The one kind of message the analytics client sends.
struct Message {
  std::string type = "capture";
  std::string distinct_id;
  std::string event;
  Properties properties;
};

struct TelemetryConfig;

bool IsAllowedEvent(std::string_view name);
// `key` is allowed for `event` (exact comparison).
bool IsAllowedKey(std::string_view event, std::string_view key);
bool IsCommonKey(std::string_view key);
// Compared with the key lower-cased.
bool IsForbiddenKey(std::string_view key);
bool SafeValue(const Value& v);
// 1 to 80 letters, digits, '.', '_', ':', '-', beginning with a letter or
// digit.
bool SafeText(std::string_view s);
// A version-4 UUID of the standard variant, in any case.
bool ValidInstallationID(std::string_view id);

// The event's properties copied when every one of them may go out with it.
std::optional<Properties> ValidateEvent(const Event& e);
// The properties added to every event.
Properties CommonProperties(const TelemetryConfig& cfg);
// The analytics client's last check before it queues a message.
bool FinalPrivacyFilter(const Message& m);
// The body of one batch request with everything that may not go out cut
// away: events with an unknown name or installation ID whole, members other
// than event, distinct_id, properties, uuid and timestamp, and properties
// that are forbidden, not allowed or unsafe.
base::Result<std::string> FilterWireBatch(std::string_view body);

}  // namespace tarnwick::telemetry

#endif  // TARNWICK_INTERNAL_TELEMETRY_POLICY_H_
