// Time zones and local calendar fields.
//
// A Zone is a small value (one pointer into the process's zone database, or
// none for UTC); copy it freely and share it between threads: every method is
// const and the database it points into lives until the process ends. Zones
// come from the system's IANA database (/usr/share/zoneinfo); loading never
// throws, failures are values.
//
// Calendar helpers count days from 1970-01-01 in the proleptic Gregorian
// calendar.
#ifndef TARNWICK_INTERNAL_TIMEUTIL_ZONE_H_
#define TARNWICK_INTERNAL_TIMEUTIL_ZONE_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace date {
class time_zone;
}  // namespace date

namespace tarnwick::timeutil {

// A calendar date.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
};

// Days since 1970-01-01 of a date (no range check).
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);
// 28-31. REQUIRES: 1 <= month <= 12.
int DaysInMonth(int64_t year, int month);
// 0 = Sunday ... 6 = Saturday.
int WeekdayFromDays(int64_t days);
// "YYYY-MM-DD" (exactly four, two and two digits, a real date) as days since
// 1970-01-01; nullopt for anything else.
std::optional<int64_t> ParseDate(std::string_view text);
// The "YYYY-MM-DD" form of a day.
std::string FormatDate(int64_t days);

// The local wall-clock fields of an instant in some zone.
struct CivilTime {
  int64_t days = 0;  // local days since 1970-01-01
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;             // 0 = Sunday ... 6 = Saturday
  int64_t offset_seconds = 0;  // east of UTC
};

class Zone {
 public:
  // UTC.
  Zone() = default;
  static Zone UTC() { return Zone(); }

  // Loads a zone by IANA name. "" and "UTC" are UTC; "Local" is Machine().
  // Any other name must be in the system database; otherwise the error
  // "unknown time zone <name>".
  static base::Result<Zone> Load(std::string_view name);

  // The machine's own zone: the zone named by the TZ variable ("" or "UTC"
  // means UTC, a leading ':' is dropped, an absolute path names a zone file),
  // or, when TZ is not set, the zone /etc/localtime links to; UTC when the
  // zone cannot be found. Worked out once per process.
  static Zone Machine();

  // The zone that `tz` (the value of TZ, or nullopt when it is not set) and the
  // file `localtime` name, by the rules of Machine(). For tests.
  static Zone MachineFrom(const std::optional<std::string>& tz, const std::string& localtime);

  // "UTC", or the zone's IANA name.
  std::string name() const;
  bool IsUTC() const { return zone_ == nullptr; }

  // Seconds east of UTC in effect at `t`.
  int64_t OffsetSeconds(Time t) const;
  // The local fields of `t`. The zero instant reads as 1970-01-01T00:00:00Z.
  CivilTime Civil(Time t) const;

  // The offset in effect at `t` and the span of Unix seconds [begin, end)
  // over which it holds.
  struct Period {
    int64_t offset_seconds = 0;
    int64_t begin = std::numeric_limits<int64_t>::min();
    int64_t end = std::numeric_limits<int64_t>::max();
  };
  Period PeriodAt(Time t) const;

  bool operator==(const Zone& o) const { return zone_ == o.zone_; }

 private:
  explicit Zone(const date::time_zone* zone) : zone_(zone) {}

  const date::time_zone* zone_ = nullptr;  // nullptr is UTC
};

// The local fields of `t` given its offset from UTC.
CivilTime CivilAt(Time t, int64_t offset_seconds);

// Zone::Civil for runs of nearby instants: remembers the last offset period
// so that instants inside it need no lookup. One per thread (not
// thread-safe); copy the Zone into as many cursors as needed.
class ZoneCursor {
 public:
  explicit ZoneCursor(Zone zone) : zone_(zone) {}
  CivilTime Civil(Time t);
  // Civil(t).days alone, without the calendar fields.
  int64_t LocalDays(Time t);
  const Zone& zone() const { return zone_; }

 private:
  Zone zone_;
  bool has_period_ = false;
  Zone::Period period_;
};

}  // namespace tarnwick::timeutil

#endif  // TARNWICK_INTERNAL_TIMEUTIL_ZONE_H_
