#include "internal/postgres/timetext.h"

#include <time.h>

#include <cstdio>

#include "internal/base/gotext.h"

namespace tarnwick::postgres {

namespace {

base::Result<timeutil::Time> ParseRFC3339Strict(std::string_view text) {
  timeutil::Time t = timeutil::ParseDateTime(text, 'T', true);
  if (t.IsZero()) return base::Errorf("parsing time {} as RFC 3339: cannot parse", base::Quote(text));
  return t;
}

}  // namespace

std::optional<timeutil::Time> ParseSQLiteTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // RFC 3339 also covers the two "...Z" forms with and without milliseconds.
  if (timeutil::Time t = timeutil::ParseDateTime(text, 'T', true); !t.IsZero()) return t;
  if (text.find('.') == std::string_view::npos && text.size() == 19 && text[10] == ' ') {
    if (timeutil::Time t = timeutil::ParseDateTime(text, ' ', false); !t.IsZero()) return t;
  }
  return std::nullopt;
}

std::string FormatISO8601(timeutil::Time t) { return timeutil::Format(t); }

std::string WatermarkText(timeutil::Time t) {
  const int64_t ms = t.UnixMillis();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm_utc;
  gmtime_r(&tt, &tm_utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm_utc.tm_year + 1900,
                tm_utc.tm_mon + 1, tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec,
                static_cast<int>(frac));
  return buf;
}

base::Result<std::string> NormalizeLocalSyncTimestamp(std::string_view text) {
  if (text.empty()) return std::string();
  TW_ASSIGN_OR_RETURN(timeutil::Time t, ParseRFC3339Strict(text));
  return WatermarkText(t);
}

base::Result<std::string> PreviousLocalSyncTimestamp(std::string_view text) {
  if (text.empty()) return std::string();
  TW_ASSIGN_OR_RETURN(timeutil::Time t, ParseRFC3339Strict(text));
  // Cut to the millisecond first, so that the window is one whole
  // millisecond wide.
  return WatermarkText(timeutil::Time::FromUnixMillis(t.UnixMillis() - 1));
}

base::Status NormalizeLocalSyncStateTimestamps(SyncStateStore& store) {
  base::Result<std::string> stored = store.GetSyncState("last_push_at");
  if (!stored.ok()) return base::Status::Wrap(stored.status(), "reading last_push_at");
  if (stored->empty()) return base::Status::OK();
  base::Result<std::string> normalized = NormalizeLocalSyncTimestamp(*stored);
  if (!normalized.ok()) return base::Status::Wrap(normalized.status(), "normalizing last_push_at");
  if (*normalized == *stored) return base::Status::OK();
  base::Status st = store.SetSyncState("last_push_at", *normalized);
  if (!st.ok()) return base::Status::Wrap(st, "writing last_push_at");
  return base::Status::OK();
}

}  // namespace tarnwick::postgres
