// The time texts shared by the push and the remote store: local index
// timestamps read as instants, instants written as text, and the push
// watermark's normalised form (UTC, exactly three fraction digits, "Z";
// such texts sort in time order). Pure functions, safe from any thread.
#ifndef TARNWICK_INTERNAL_POSTGRES_TIMETEXT_H_
#define TARNWICK_INTERNAL_POSTGRES_TIMETEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::postgres {

// Where the push keeps its state (the local index's pg_sync_state table).
class SyncStateStore {
 public:
  virtual ~SyncStateStore() = default;
  // "" when the key is absent.
  virtual base::Result<std::string> GetSyncState(std::string_view key) = 0;
  virtual base::Status SetSyncState(std::string_view key, std::string_view value) = 0;
};

// A local timestamp text: RFC 3339 (any fraction, "Z" or an offset), or
// "YYYY-MM-DD HH:MM:SS" read as UTC. nullopt when empty or unreadable.
std::optional<timeutil::Time> ParseSQLiteTimestamp(std::string_view text);

// RFC 3339 in UTC with nanoseconds, trailing zeros dropped, "Z".
std::string FormatISO8601(timeutil::Time t);

// The watermark form of an instant: 2025-03-04T05:06:07.089Z (truncated).
std::string WatermarkText(timeutil::Time t);

// "" for ""; otherwise the RFC 3339 text in watermark form, or the parse
// error.
base::Result<std::string> NormalizeLocalSyncTimestamp(std::string_view text);
// The same, one millisecond earlier.
base::Result<std::string> PreviousLocalSyncTimestamp(std::string_view text);
// Rewrites a stored last_push_at that is not in watermark form. A stored
// text that does not parse fails with "normalizing last_push_at: ...", for
// which IsUnreadableWatermark is true.
base::Status NormalizeLocalSyncStateTimestamps(SyncStateStore& store);
// True when `st` is NormalizeLocalSyncStateTimestamps' error for a stored
// last_push_at that does not parse.
bool IsUnreadableWatermark(const base::Status& st);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_TIMETEXT_H_
