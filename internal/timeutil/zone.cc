// The zone layer over howardhinnant's date-tz, built against the system's
// zone files (USE_OS_TZDB). Its lookups throw on unknown names and on a
// missing database; every call into it is caught here so callers see values.
#include "internal/timeutil/zone.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "date/tz.h"

namespace tarnwick::timeutil {

namespace {

constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

bool IsZoneDigit(char c) { return c >= '0' && c <= '9'; }

// date-tz's name lookups build and search its zone list without
// synchronisation of their own: run at once from several threads,
// ThreadSanitizer sees one lookup read what another is still writing. They
// are rare (one per report), so they take turns.
std::mutex& LookupMutex() {
  static std::mutex mu;
  return mu;
}

const date::time_zone* Locate(std::string_view name) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone name of a path inside the zone directory ("Asia/Tokyo" for
// /usr/share/zoneinfo/Asia/Tokyo), or "" when it lies elsewhere.
std::string ZoneNameOfPath(const std::filesystem::path& path) {
  std::filesystem::path rel = path.lexically_normal().lexically_relative(std::string(kZoneInfoDir));
  std::string s = rel.generic_string();
  if (rel.empty() || s == "." || s.starts_with("..")) return "";
  return s;
}

// The zone a zone file stands for: the name its symbolic link points at, or
// the name of the file it resolves to. Zone files outside the system's zone
// directory cannot be loaded by name and give nullptr.
const date::time_zone* ZoneOfFile(const std::string& file) {
  std::error_code ec;
  std::filesystem::path p(file);
  std::filesystem::path target = std::filesystem::read_symlink(p, ec);
  if (!ec) {
    if (target.is_relative()) target = p.parent_path() / target;
    std::string name = ZoneNameOfPath(target);
    if (!name.empty()) {
      if (const date::time_zone* z = Locate(name)) return z;
    }
  }
  std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
  if (!ec) {
    std::string name = ZoneNameOfPath(canonical);
    if (!name.empty()) {
      if (const date::time_zone* z = Locate(name)) return z;
    }
  }
  return nullptr;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2);
  return out;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int WeekdayFromDays(int64_t days) {
  // 1970-01-01 was a Thursday.
  int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::optional<int64_t> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsZoneDigit(s[i])) return std::nullopt;
  }
  int64_t y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int m = (s[5] - '0') * 10 + (s[6] - '0');
  int d = (s[8] - '0') * 10 + (s[9] - '0');
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
  return DaysFromCivil(y, m, d);
}

std::string FormatDate(int64_t days) {
  CivilDate c = CivilFromDays(days);
  char buf[32];
  int64_t y = c.year;
  // Four digits at least, zero-padded (years below 0 keep their sign).
  int n =
      y < 0 ? std::snprintf(buf, sizeof buf, "-%04lld-%02d-%02d", static_cast<long long>(-y), c.month, c.day)
            : std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(y), c.month, c.day);
  return std::string(buf, static_cast<size_t>(n));
}

CivilTime CivilAt(Time t, int64_t offset_seconds) {
  int64_t ns = t.UnixNanos();
  int64_t secs = ns / 1000000000LL;
  int64_t frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  secs += offset_seconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  CivilDate d = CivilFromDays(days);
  CivilTime out;
  out.days = days;
  out.year = d.year;
  out.month = d.month;
  out.day = d.day;
  out.hour = static_cast<int>(sod / 3600);
  out.minute = static_cast<int>(sod / 60 % 60);
  out.second = static_cast<int>(sod % 60);
  out.nanosecond = static_cast<int>(frac);
  out.weekday = WeekdayFromDays(days);
  out.offset_seconds = offset_seconds;
  return out;
}

base::Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Machine();
  const date::time_zone* z = Locate(name);
  if (z == nullptr) return base::Errorf("unknown time zone {}", name);
  return Zone(z);
}

Zone Zone::MachineFrom(const std::optional<std::string>& tz, const std::string& localtime) {
  if (!tz) {
    if (const date::time_zone* z = ZoneOfFile(localtime)) return Zone(z);
    // A copied (not linked) /etc/localtime: the library's own probe also
    // reads /etc/timezone.
    if (localtime == "/etc/localtime") {
      std::lock_guard<std::mutex> lock(LookupMutex());
      try {
        return Zone(date::current_zone());
      } catch (const std::exception&) {
      }
    }
    return Zone();
  }
  std::string_view name = *tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone();
  if (name.front() == '/') {
    if (const date::time_zone* z = ZoneOfFile(std::string(name))) return Zone(z);
    return Zone();
  }
  if (const date::time_zone* z = Locate(name)) return Zone(z);
  return Zone();
}

Zone Zone::Machine() {
  static const Zone machine = [] {
    const char* tz = std::getenv("TZ");
    return MachineFrom(tz == nullptr ? std::nullopt : std::optional<std::string>(tz), "/etc/localtime");
  }();
  return machine;
}

std::string Zone::name() const {
  if (zone_ == nullptr) return "UTC";
  return std::string(zone_->name());
}

int64_t Zone::OffsetSeconds(Time t) const { return PeriodAt(t).offset_seconds; }

Zone::Period Zone::PeriodAt(Time t) const {
  if (zone_ == nullptr) return Period();
  try {
    auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(t.Unix())));
    return Period{.offset_seconds = info.offset.count(),
                  .begin = info.begin.time_since_epoch().count(),
                  .end = info.end.time_since_epoch().count()};
  } catch (const std::exception&) {
    // Only the instant itself is known to have this (UTC) offset.
    return Period{.offset_seconds = 0, .begin = t.Unix(), .end = t.Unix() + 1};
  }
}

CivilTime Zone::Civil(Time t) const { return CivilAt(t, OffsetSeconds(t)); }

CivilTime ZoneCursor::Civil(Time t) {
  int64_t sec = t.Unix();
  if (!has_period_ || sec < period_.begin || sec >= period_.end) {
    period_ = zone_.PeriodAt(t);
    has_period_ = true;
  }
  return CivilAt(t, period_.offset_seconds);
}

int64_t ZoneCursor::LocalDays(Time t) {
  int64_t sec = t.Unix();
  if (!has_period_ || sec < period_.begin || sec >= period_.end) {
    period_ = zone_.PeriodAt(t);
    has_period_ = true;
  }
  // CivilAt's days: the whole seconds below the instant, moved by the
  // offset, floored to days.
  const int64_t ns = t.UnixNanos();
  int64_t secs = ns / 1000000000LL;
  if (ns % 1000000000LL < 0) --secs;
  secs += period_.offset_seconds;
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  return days;
}

}  // namespace tarnwick::timeutil
