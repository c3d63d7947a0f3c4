/*
 * Checks zone loading, local calendar fields and date arithmetic against fixed tables. At turns
 * RFC 3339 text into a Time, a zone converts it, and the local date, hour, weekday and offset are
 * compared with literal values. Zone::Civil then serves as the reference for ZoneCursor, which
 * must agree with it even when the instants run backwards or jump. MachineFrom takes the TZ value
 * and the localtime path as arguments, so its cases leave the environment alone.
 */
#include "internal/timeutil/zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::timeutil {
namespace {

// A zero Time counts as a parse failure. ASSERT needs a function returning void, so a bad literal
// is reported by EXPECT and the test goes on.
Time At(std::string_view rfc3339) {
  Time t = ParseRFC3339(rfc3339);
  EXPECT_FALSE(t.IsZero()) << rfc3339;
  return t;
}

TEST(ZoneTest, LoadsByNameAndGivesLocalFields) {
  struct {
    std::string zone;
    std::string instant;
    std::string want_date;
    int want_hour;
    int want_weekday;  // Sunday = 0
    // Seconds added to UTC to get local time. In the November row, 06:00Z with -18000 gives 01:00,
    // an hour New York clocks show twice that day; only the offset tells the two apart.
    int64_t want_offset;
  } cases[] = {
      {"UTC", "2024-03-04T23:30:00Z", "2024-03-04", 23, 1, 0},
      {"", "2024-03-04T23:30:00Z", "2024-03-04", 23, 1, 0},
      {"Asia/Tokyo", "2024-03-04T23:30:00Z", "2024-03-05", 8, 2, 9 * 3600},
      {"Asia/Tokyo", "2024-03-01T20:30:00Z", "2024-03-02", 5, 6, 9 * 3600},
      {"America/New_York", "2024-03-02T03:00:00Z", "2024-03-01", 22, 5, -5 * 3600},
      // The spring change of 2024: 02:00 EST becomes 03:00 EDT at 07:00Z.
      {"America/New_York", "2024-03-10T06:59:59Z", "2024-03-10", 1, 0, -5 * 3600},
      {"America/New_York", "2024-03-10T07:00:00Z", "2024-03-10", 3, 0, -4 * 3600},
      {"America/New_York", "2024-11-03T06:00:00Z", "2024-11-03", 1, 0, -5 * 3600},
      {"Asia/Kolkata", "2024-01-01T00:00:00Z", "2024-01-01", 5, 1, 5 * 3600 + 1800},
      {"Etc/UTC", "1969-12-31T23:59:59Z", "1969-12-31", 23, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.instant);
    auto zone = Zone::Load(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.status().message();
    CivilTime civil = zone->Civil(At(c.instant));
    EXPECT_EQ(FormatDate(civil.days), c.want_date);
    EXPECT_EQ(civil.hour, c.want_hour);
    EXPECT_EQ(civil.weekday, c.want_weekday);
    EXPECT_EQ(civil.offset_seconds, c.want_offset);
    EXPECT_EQ(zone->OffsetSeconds(At(c.instant)), c.want_offset);
  }
}

TEST(ZoneTest, CursorAgreesAcrossOffsetChanges) {
  auto zone = Zone::Load("America/New_York");
  ASSERT_TRUE(zone.ok());
  ZoneCursor cursor(*zone);
  // Half-hour steps over both 2024 changes, then back again, then jumps.
  std::vector<Time> instants;
  // Add takes nanoseconds: 1800 * 1000000000 is 1.8e12, too large for a 32-bit int, hence the LL.
  // The steps run from 04:00Z to 09:30Z.
  for (Time t = At("2024-03-10T04:00:00Z"); t < At("2024-03-10T10:00:00Z"); t = t.Add(1800LL * 1000000000)) {
    instants.push_back(t);
  }
  for (Time t = At("2024-11-03T08:00:00Z"); t > At("2024-11-03T03:00:00Z"); t = t.Add(-1800LL * 1000000000)) {
    instants.push_back(t);
  }
  instants.push_back(At("1999-07-01T12:00:00Z"));
  instants.push_back(At("2024-03-10T06:59:59Z"));
  instants.push_back(At("2024-03-10T07:00:00Z"));
  // Local midnight and the instants either side of it, before 1970 too.
  instants.push_back(At("2024-03-11T04:00:00Z"));
  instants.push_back(At("2024-03-11T03:59:59Z"));
  instants.push_back(At("1969-12-31T04:59:59Z"));
  instants.push_back(At("1969-12-31T05:00:00Z"));
  // One nanosecond before local midnight, -68400.000000001 seconds from 1970. Rounding toward zero
  // would give -68400, midnight on the 31st; rounding down gives 23:59:59 on the 30th.
  instants.push_back(Time::FromUnixNanos(At("1969-12-31T05:00:00Z").UnixNanos() - 1));
  // Gets LocalDays calls only, so no Civil call on the same cursor can come first and hide a wrong
  // day.
  ZoneCursor days_only(*zone);
  for (Time t : instants) {
    SCOPED_TRACE(Format(t));
    CivilTime want = zone->Civil(t);
    CivilTime got = cursor.Civil(t);
    EXPECT_EQ(got.offset_seconds, want.offset_seconds);
    EXPECT_EQ(got.days, want.days);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(days_only.LocalDays(t), want.days);
  }
}

TEST(ZoneTest, UnknownNamesAreErrorsNotExceptions) {
  for (std::string name :
       {"Not/AZone", "utc", "../../etc/passwd", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/"}) {
    SCOPED_TRACE(name);
    auto zone = Zone::Load(name);
    ASSERT_FALSE(zone.ok());
    // The message carries the name as given. An absolute path is refused here, though MachineFrom
    // accepts one as a TZ value.
    EXPECT_EQ(zone.status().message(), "unknown time zone " + name);
  }
  auto utc = Zone::Load("UTC");
  ASSERT_TRUE(utc.ok());
  EXPECT_TRUE(utc->IsUTC());
  EXPECT_EQ(utc->name(), "UTC");
  auto tokyo = Zone::Load("Asia/Tokyo");
  ASSERT_TRUE(tokyo.ok());
  EXPECT_EQ(tokyo->name(), "Asia/Tokyo");
  auto local = Zone::Load("Local");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, Zone::Machine());
}

TEST(ZoneTest, MachineZoneReadsTZThenLocaltime) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-zone-test-XXXXXX").string();
  // mkdtemp replaces the six X's in the string itself, so the paths below must be built after this
  // call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string linked = dir + "/localtime-link";
  std::string missing = dir + "/no-such-file";
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", linked);
  // A link written relative to its own folder, as some systems make it.
  std::string relative = dir + "/relative-link";
  // lexically_relative works on the text alone: from /tmp/x it gives
  // ../../usr/share/zoneinfo/Europe/Berlin.
  std::filesystem::create_symlink(
      std::filesystem::path("/usr/share/zoneinfo/Europe/Berlin").lexically_relative(dir), relative);

  struct {
    // Unset and empty differ: nullopt lets the localtime link decide, while a value that is set
    // settles the zone by itself. With the link pointing to Tokyo, an empty value, a lone colon
    // and Bogus/Zone still give UTC.
    std::optional<std::string> tz;
    std::string localtime;
    std::string want;
  } cases[] = {
      {"Asia/Tokyo", missing, "Asia/Tokyo"},
      {":Asia/Tokyo", missing, "Asia/Tokyo"},
      {"America/New_York", linked, "America/New_York"},
      {"", linked, "UTC"},
      {"UTC", linked, "UTC"},
      {":", linked, "UTC"},
      {"Bogus/Zone", linked, "UTC"},
      {"/usr/share/zoneinfo/Asia/Tokyo", missing, "Asia/Tokyo"},
      {":/usr/share/zoneinfo/America/New_York", missing, "America/New_York"},
      {linked, missing, "Asia/Tokyo"},
      {missing, linked, "UTC"},
      {std::nullopt, linked, "Asia/Tokyo"},
      {std::nullopt, relative, "Europe/Berlin"},
      {std::nullopt, missing, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz.value_or("(unset)") + " / " + c.localtime);
    EXPECT_EQ(Zone::MachineFrom(c.tz, c.localtime).name(), c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(ZoneTest, Dates) {
  struct {
    std::string text;
    bool ok;
    std::string formatted;
    int weekday;
  } cases[] = {
      {"2024-03-10", true, "2024-03-10", 0}, {"2024-02-29", true, "2024-02-29", 4},
      {"1970-01-01", true, "1970-01-01", 4}, {"2000-02-29", true, "2000-02-29", 2},
      {"0001-01-01", true, "0001-01-01", 1}, {"2023-02-29", false, "", 0},
      {"1900-02-29", false, "", 0},          {"2024-13-01", false, "", 0},
      {"2024-00-10", false, "", 0},          {"2024-04-31", false, "", 0},
      {"2024-3-10", false, "", 0},           {"2024-03-10T00:00:00Z", false, "", 0},
      {" 2024-03-10", false, "", 0},         {"", false, "", 0},
      {"2024/03/10", false, "", 0},          {"+024-03-10", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto days = ParseDate(c.text);
    ASSERT_EQ(days.has_value(), c.ok);
    if (!days) continue;
    EXPECT_EQ(FormatDate(*days), c.formatted);
    // Day 0 is a Thursday (4), so the weekday is days + 4 modulo 7, brought into 0 to 6. For
    // 0001-01-01, day -719162, the C++ remainder is -6, and adding 7 gives 1, Monday.
    EXPECT_EQ(WeekdayFromDays(*days), c.weekday);
    CivilDate civil = CivilFromDays(*days);
    EXPECT_EQ(DaysFromCivil(civil.year, civil.month, civil.day), *days);
  }
  EXPECT_EQ(FormatDate(-1), "1969-12-31");
  EXPECT_EQ(WeekdayFromDays(-1), 3);
}

}  // namespace
}  // namespace tarnwick::timeutil
