// Instants and their one stored text form.
//
// Time is a value type (an instant with nanosecond precision, or the zero
// instant meaning "no time"); it is freely copyable and thread-compatible.
// The zero instant orders before every other instant.
#ifndef TARNWICK_INTERNAL_TIMEUTIL_TIME_H_
#define TARNWICK_INTERNAL_TIMEUTIL_TIME_H_

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::timeutil {

class Time {
 public:
  // The zero instant.
  constexpr Time() = default;

  static constexpr Time FromUnixNanos(int64_t ns) { return Time(ns); }
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) { return Time(sec * 1000000000LL + nsec); }
  static constexpr Time FromUnixMillis(int64_t ms) { return Time(ms * 1000000LL); }
  // The current wall-clock instant.
  static Time Now();

  constexpr bool IsZero() const { return ns_ == kZero; }
  // Nanoseconds since the Unix epoch; 0 for the zero instant.
  constexpr int64_t UnixNanos() const { return IsZero() ? 0 : ns_; }
  constexpr int64_t Unix() const { return IsZero() ? 0 : FloorDiv(ns_, 1000000000LL); }
  constexpr int64_t UnixMillis() const { return IsZero() ? 0 : FloorDiv(ns_, 1000000LL); }

  // Nanoseconds from `other` to this instant (this - other).
  constexpr int64_t Sub(Time other) const { return UnixNanos() - other.UnixNanos(); }
  constexpr Time Add(int64_t ns) const { return IsZero() ? *this : Time(ns_ + ns); }
  constexpr bool Before(Time o) const { return ns_ < o.ns_; }
  constexpr bool After(Time o) const { return ns_ > o.ns_; }

  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  constexpr explicit Time(int64_t ns) : ns_(ns) {}
  static constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
  }

  int64_t ns_ = kZero;
};

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped) and
// "Z"; the zero instant gives "".
std::string Format(Time t);

// A Unix millisecond instant as UTC text with exactly three fraction digits,
// "2025-03-04T05:06:07.089Z": the form of SQLite's
// strftime('%Y-%m-%dT%H:%M:%fZ'), which sorts in time order.
std::string FormatUnixMillis(int64_t unix_ms);

// nullopt for the zero instant, otherwise Format(t).
std::optional<std::string> Ptr(Time t);

// Parses RFC 3339 ("2024-05-01T10:00:00.5+02:00", fraction optional, zone
// required). Returns the zero instant when the text does not parse.
Time ParseRFC3339(std::string_view text);

// The date-and-time reader behind ParseRFC3339 and the agents' time texts:
// "YYYY-MM-DD", `separator` ('T', or ' ' for one or more spaces), "HH:MM:SS"
// (the hour may have one digit), an optional fraction of a second ('.' or ','
// and any number of digits, nanoseconds kept), then, when `with_zone`, "Z" or
// a numeric zone "+hh:mm"/"-hh:mm"; without it the text has no zone and is read
// as UTC. Nothing may precede or follow. Returns the zero instant on any
// mismatch, an impossible date, or an instant outside the nanosecond range.
Time ParseDateTime(std::string_view text, char separator, bool with_zone);

}  // namespace tarnwick::timeutil

#endif  // TARNWICK_INTERNAL_TIMEUTIL_TIME_H_
