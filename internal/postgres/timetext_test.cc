/*
 * Checks the timestamp conversions with tables of input and expected text, then the rewriting of
 * the stored watermark with an in-memory store. The tables compare formatted text rather than
 * instants, so a wrong offset or a lost fraction shows up directly in the failure. The in-memory
 * store counts its writes, which lets the last test tell a watermark left alone from one rewritten
 * with the same value.
 */
#include "internal/postgres/timetext.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::postgres {
namespace {

// Offsets are taken off to reach UTC: 05:06:07 at +02:00 is 03:06:07Z, and at -01:30 it is
// 06:36:07Z. The last two cases mark the limits: the space form takes no fraction, and the "T"
// form needs a zone.
TEST(ParseSQLiteTimestamp, Forms) {
  struct {
    const char* in;
    const char* want;  // FormatISO8601 of the instant, nullptr when unreadable
  } cases[] = {
      {"2025-03-04T05:06:07.123456+02:00", "2025-03-04T03:06:07.123456Z"},
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07.089Z", "2025-03-04T05:06:07.089Z"},
      {"2025-03-04 05:06:07", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07.5-01:30", "2025-03-04T06:36:07.5Z"},
      {"", nullptr},
      {"04/03/2025", nullptr},
      {"2025-03-04 05:06:07.5", nullptr},
      {"2025-03-04T05:06:07", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<timeutil::Time> t = ParseSQLiteTimestamp(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(FormatISO8601(*t), c.want);
    }
  }
}

TEST(FormatISO8601, DropsTrailingZeros) {
  const timeutil::Time base = timeutil::Time::FromUnix(1741064767);  // 2025-03-04T05:06:07Z
  EXPECT_EQ(FormatISO8601(base), "2025-03-04T05:06:07Z");
  // Add counts nanoseconds. 89'100'000 is 0.0891 s, so the zero after the point must stay while
  // the trailing ones go.
  EXPECT_EQ(FormatISO8601(base.Add(500'000'000)), "2025-03-04T05:06:07.5Z");
  EXPECT_EQ(FormatISO8601(base.Add(89'100'000)), "2025-03-04T05:06:07.0891Z");
}

// The fraction is truncated, not rounded: .1239 becomes .123, and one millisecond earlier is .122.
// Going back from .000 borrows through the seconds and, at New Year, through the year. The space
// form, which ParseSQLiteTimestamp accepts, is an error here.
TEST(NormalizeLocalSyncTimestamp, WatermarkForm) {
  struct {
    const char* in;
    const char* normalized;  // nullptr: an error
    const char* previous;
  } cases[] = {
      {"", "", ""},
      {"2025-03-04T05:06:07.1239Z", "2025-03-04T05:06:07.123Z", "2025-03-04T05:06:07.122Z"},
      {"2025-03-04T06:06:07+01:00", "2025-03-04T05:06:07.000Z", "2025-03-04T05:06:06.999Z"},
      {"2025-03-04T05:06:07.000Z", "2025-03-04T05:06:07.000Z", "2025-03-04T05:06:06.999Z"},
      {"2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z", "2024-12-31T23:59:59.999Z"},
      {"2025-03-04 05:06:07", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = NormalizeLocalSyncTimestamp(c.in);
    auto p = PreviousLocalSyncTimestamp(c.in);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(n.ok());
      EXPECT_FALSE(p.ok());
      // A failed Result holds no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.status().message();
    ASSERT_TRUE(p.ok()) << p.status().message();
    EXPECT_EQ(*n, c.normalized);
    EXPECT_EQ(*p, c.previous);
  }
}

class MapStore : public SyncStateStore {
 public:
  base::Result<std::string> GetSyncState(std::string_view key) override {
    auto it = values.find(std::string(key));
    // An absent key reads as "", as the interface requires; NormalizeLocalSyncStateTimestamps
    // takes that to mean there is nothing to normalise.
    return it == values.end() ? std::string() : it->second;
  }
  base::Status SetSyncState(std::string_view key, std::string_view value) override {
    ++writes;
    values[std::string(key)] = std::string(value);
    return base::Status::OK();
  }
  std::map<std::string, std::string> values;
  // Counts SetSyncState calls only; seeding `values` directly leaves it unchanged.
  int writes = 0;
};

TEST(NormalizeLocalSyncStateTimestamps, RewritesOnlyWhatIsNotNormalised) {
  MapStore store;
  ASSERT_TRUE(NormalizeLocalSyncStateTimestamps(store).ok());
  EXPECT_EQ(store.writes, 0);  // never pushed

  store.values["last_push_at"] = "2025-03-04T05:06:07.123Z";
  ASSERT_TRUE(NormalizeLocalSyncStateTimestamps(store).ok());
  EXPECT_EQ(store.writes, 0);

  store.values["last_push_at"] = "2025-03-04T06:06:07.5+01:00";
  ASSERT_TRUE(NormalizeLocalSyncStateTimestamps(store).ok());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(store.values["last_push_at"], "2025-03-04T05:06:07.500Z");

  store.values["last_push_at"] = "yesterday";
  base::Status st = NormalizeLocalSyncStateTimestamps(store);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("normalizing last_push_at: ")) << st.message();
  // Recognition rests on the attached detail, not on the message prefix: the wrapped "disk" error
  // below uses the same prefix and must not match.
  EXPECT_TRUE(IsUnreadableWatermark(st));
  // Failures of the store itself are no unreadable watermark.
  EXPECT_FALSE(
      IsUnreadableWatermark(base::Status::Wrap(base::Status::Error("disk"), "normalizing last_push_at")));
}

}  // namespace
}  // namespace tarnwick::postgres
