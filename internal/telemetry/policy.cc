/*
 * Decides by allow-list what may leave the process, at three points: ValidateEvent on a captured
 * event, FinalPrivacyFilter on the client's message, and FilterWireBatch on the encoded request
 * body. The first two refuse the whole event over one bad property, while the last leaves the
 * property out and keeps the event. All three use KeyPasses for names and the same text and number
 * rules, so a change to a list reaches each of them.
 */
#include "internal/telemetry/policy.h"

#include <re2/re2.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::telemetry {

namespace {

using json = nlohmann::json;

// Allocated once and never destroyed, so threads still running at exit can read it. std::less<>
// lets find take a string_view without building a string. An event with an empty set allows no
// property from a caller.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& AllowList() {
  static const auto* m = new std::map<std::string, std::set<std::string, std::less<>>, std::less<>>{
      {"app_run_started", {"kind", "backend"}},
      {"app_run_finished",
       {"kind", "backend", "status", "duration_ms", "error_category", "archive_enqueued"}},
      {"app_run_abort_requested", {"outcome"}},
      {"app_run_stream_resumed", {"outcome", "cursor_source"}},
      {"app_run_replay_expired", {"cursor_source"}},
      {"app_restart_reconciled", {"outcome", "count"}},
      {"app_run_persistence_failed", {"category"}},
      {"app_auth_token_failed", {"phase", "category"}},
      {"app_local_tool_finished", {"phase", "outcome", "error_category", "attempts", "duration_ms"}},
      {"app_archive_delivery_finished", {"outcome", "attempts", "delay_ms", "age_ms"}},
      {"app_archive_retry_requested", {"outcome", "attempts"}},
      {"app_runtime_invariant_violation", {"category", "count", "oldest_age_ms"}},
      {"app_runtime_invariant_recovered", {"category"}},
      {"app_generated_ui_finished", {"outcome", "category"}},
      {"app_telemetry_enabled", {}},
  };
  return *m;
}

const std::set<std::string, std::less<>>& CommonKeys() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "schema_version", "source",  "app_version", "app_commit",     "os",
      "arch",           "surface", "build_kind",  "run_runtime_v1", "$process_person_profile",
      "$geoip_disable", "$lib",    "$lib_version"};
  return *s;
}

// Entries must be lower case, because IsForbiddenKey lowers the key before the lookup: "Email" is
// found as "email", but an entry with a capital would never match.
const std::set<std::string, std::less<>>& ForbiddenKeys() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "$ip",    "ip",       "email", "user_id",   "workos_id", "session_id",  "run_id",      "message_id",
      "prompt", "response", "path",  "tool_name", "tool_args", "tool_output", "generated_ui"};
  return *s;
}
// NaN and the infinities fail isfinite; -0.0 passes, as it is not below 0.
bool SafeFloat(double d) { return std::isfinite(d) && !(d < 0); }

// A property may go out with `event`: not forbidden, allowed for the event
// (or, on the way out, a common key) and safe.
bool KeyPasses(std::string_view event, std::string_view key, bool common_ok) {
  // The forbidden list wins, so a key also put on an allow-list still does not pass.
  if (IsForbiddenKey(key)) return false;
  return IsAllowedKey(event, key) || (common_ok && IsCommonKey(key));
}

bool SafeJson(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return true;
    case json::value_t::number_unsigned:
      return true;
    // The parser gives 3 as number_unsigned and -1 as number_integer, and this check refuses the
    // -1.
    case json::value_t::number_integer:
      return v.get<int64_t>() >= 0;
    case json::value_t::number_float:
      return SafeFloat(v.get<double>());
    case json::value_t::string:
      return SafeText(v.get_ref<const std::string&>());
    default:
      return false;
  }
}

}  // namespace

bool IsAllowedEvent(std::string_view name) { return AllowList().find(name) != AllowList().end(); }

bool IsAllowedKey(std::string_view event, std::string_view key) {
  auto it = AllowList().find(event);
  return it != AllowList().end() && it->second.find(key) != it->second.end();
}

bool IsCommonKey(std::string_view key) { return CommonKeys().find(key) != CommonKeys().end(); }

bool IsForbiddenKey(std::string_view key) { return ForbiddenKeys().count(base::AsciiLower(key)) != 0; }

// One letter or digit plus up to 79 more characters makes 1 to 80, so empty text fails, as does
// text with a space, slash or "@". "v0.9.3" passes and ".chat" does not.
bool SafeText(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,79}$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Accepts a version 4 UUID in either case: the third group starts with 4, the fourth with 8, 9, a
// or b. Surrounding blanks fail, which is why the controller trims the ID first.
bool ValidInstallationID(std::string_view id) {
  static const RE2 re(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  const std::string lower = base::AsciiLower(id);
  return RE2::FullMatch(lower, re);
}

// The check goes by exact type: int32_t 1 passes and int16_t 1 is refused, so callers must widen
// small integers.
bool SafeValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
          return true;
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          return x >= 0;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return SafeFloat(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return SafeText(x);
        } else {
          // None, 8- and 16-bit integers, lists and maps.
          return false;
        }
      },
      v.v);
}

// common_ok is false, so a caller cannot set "source" or another common key itself. The result is
// a copy, independent of the caller's map.
std::optional<Properties> ValidateEvent(const Event& e) {
  if (!IsAllowedEvent(e.name)) return std::nullopt;
  for (const auto& [key, value] : e.properties) {
    if (!KeyPasses(e.name, key, /*common_ok=*/false) || !SafeValue(value)) return std::nullopt;
  }
  return e.properties;
}

Properties CommonProperties(const TelemetryConfig& cfg) {
  Properties p;
  p["schema_version"] = int64_t{1};
  p["source"] = "tarnwick_app";
  p["run_runtime_v1"] = cfg.run_runtime_v1;
  p["$process_person_profile"] = false;
  const std::pair<const char*, const std::string*> texts[] = {{"app_version", &cfg.app_version},
                                                              {"app_commit", &cfg.app_commit},
                                                              {"os", &cfg.os},
                                                              {"arch", &cfg.arch},
                                                              {"surface", &cfg.surface},
                                                              {"build_kind", &cfg.build_kind}};
  for (const auto& [key, value] : texts) {
    // An unsafe text, an empty one included, is left out, because as a default property it would
    // make FinalPrivacyFilter drop every message.
    if (SafeText(*value)) p[key] = *value;
  }
  return p;
}

// Runs as before_send, when the default properties are already merged in, so common keys are
// allowed here.
bool FinalPrivacyFilter(const Message& m) {
  if (m.type != "capture" || !IsAllowedEvent(m.event)) return false;
  for (const auto& [key, value] : m.properties) {
    if (!KeyPasses(m.event, key, /*common_ok=*/true) || !SafeValue(value)) return false;
  }
  return true;
}

// Builds a new body from known members instead of deleting from the old one, so a member added by
// the client stays out until it is listed here. A malformed structure fails the whole batch, while
// an unlisted event or invalid ID skips only that event, so the resulting batch may be empty.
base::Result<std::string> FilterWireBatch(std::string_view body) {
  json batch;
  try {
    batch = json::parse(body);
  } catch (const json::exception& e) {
    return base::Status::Wrap(base::Status::Error(e.what()), "decoding PostHog batch for privacy filter");
  }
  if (!batch.is_object()) {
    return base::Errorf("decoding PostHog batch for privacy filter: the batch is not a JSON object");
  }
  std::string api_key;
  bool historical = false;
  json events = json::array();
  // Null counts as absent and a wrong type is an error; an absent key is still written, as an
  // empty string.
  if (auto it = batch.find("api_key"); it != batch.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Errorf("decoding PostHog batch for privacy filter: api_key is not a string");
    api_key = it->get<std::string>();
  }
  if (auto it = batch.find("historical_migration"); it != batch.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Errorf("decoding PostHog batch for privacy filter: historical_migration is not a boolean");
    }
    historical = it->get<bool>();
  }
  if (auto it = batch.find("batch"); it != batch.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Errorf("decoding PostHog batch for privacy filter: batch is not a list");
    events = *it;
  }
  base::JsonWriter w;
  w.BeginObject();
  w.KV("api_key", api_key);
  if (historical) w.KV("historical_migration", true);
  w.Key("batch").BeginArray();
  for (const json& raw : events) {
    if (!raw.is_object()) {
      return base::Errorf("decoding PostHog event for privacy filter: the event is not a JSON object");
    }
    // A missing or non-string member reads as empty, which fails the event and ID checks below and
    // leaves uuid or timestamp out.
    auto text = [&](const char* key) -> std::string {
      auto it = raw.find(key);
      return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string event = text("event");
    const std::string distinct_id = text("distinct_id");
    if (!IsAllowedEvent(event) || !ValidInstallationID(distinct_id)) continue;
    json out = json::object();
    out["event"] = event;
    out["distinct_id"] = distinct_id;
    json props = json::object();
    if (auto it = raw.find("properties"); it != raw.end() && it->is_object()) {
      for (auto p = it->begin(); p != it->end(); ++p) {
        // For app_restart_reconciled, {"count": 3, "$is_server": true} becomes {"count": 3}: the
        // second key is on no list.
        if (KeyPasses(event, p.key(), /*common_ok=*/true) && SafeJson(p.value())) props[p.key()] = p.value();
      }
    }
    out["properties"] = std::move(props);
    for (const char* key : {"uuid", "timestamp"}) {
      if (std::string v = text(key); !v.empty()) out[key] = v;
    }
    std::string encoded;
    try {
      // dump throws on a string that is not valid UTF-8; the catch turns that into a status.
      encoded = out.dump();
    } catch (const json::exception& e) {
      return base::Status::Wrap(base::Status::Error(e.what()), "encoding PostHog event after privacy filter");
    }
    w.Raw(encoded);
  }
  w.EndArray().EndObject();
  if (!w.status().ok()) return base::Status::Wrap(w.status(), "encoding PostHog batch after privacy filter");
  return w.Take();
}

}  // namespace tarnwick::telemetry
