/*
 * Turns timestamp texts into instants and back, and keeps the stored push watermark in one fixed
 * form. The lenient parser returns nullopt for what it can't read, while the watermark functions
 * go through a strict one that returns an error. Both watermark conversions end in WatermarkText,
 * so their results can be compared as plain strings.
 */
#include "internal/postgres/timetext.h"

#include "internal/base/gotext.h"

namespace tarnwick::postgres {

namespace {

// The parser reports failure as the zero time, so a text naming exactly that instant is refused
// too.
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
  // Only the 19-character form with a space at index 10 gets a second try, read without a zone.
  // "2025-03-04 05:06:07.5" has a fraction and stays unreadable.
  if (text.find('.') == std::string_view::npos && text.size() == 19 && text[10] == ' ') {
    if (timeutil::Time t = timeutil::ParseDateTime(text, ' ', false); !t.IsZero()) return t;
  }
  return std::nullopt;
}

std::string FormatISO8601(timeutil::Time t) { return timeutil::Format(t); }

std::string WatermarkText(timeutil::Time t) { return timeutil::FormatUnixMillis(t.UnixMillis()); }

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

namespace {
// Marks the error of a stored watermark that does not parse.
struct UnreadableWatermarkDetail : base::ErrorDetail {};
}  // namespace

bool IsUnreadableWatermark(const base::Status& st) { return st.As<UnreadableWatermarkDetail>() != nullptr; }

base::Status NormalizeLocalSyncStateTimestamps(SyncStateStore& store) {
  base::Result<std::string> stored = store.GetSyncState("last_push_at");
  if (!stored.ok()) return base::Status::Wrap(stored.status(), "reading last_push_at");
  if (stored->empty()) return base::Status::OK();
  base::Result<std::string> normalized = NormalizeLocalSyncTimestamp(*stored);
  if (!normalized.ok()) {
    // The detail object lets callers tell a bad stored text from a failed read or write by type,
    // without matching the message.
    return base::Status::WrapWithText(normalized.status(),
                                      "normalizing last_push_at: " + normalized.status().message(),
                                      std::make_shared<UnreadableWatermarkDetail>());
  }
  // Normalising is idempotent, so a watermark already in form costs one read and no write.
  if (*normalized == *stored) return base::Status::OK();
  base::Status st = store.SetSyncState("last_push_at", *normalized);
  if (!st.ok()) return base::Status::Wrap(st, "writing last_push_at");
  return base::Status::OK();
}

}  // namespace tarnwick::postgres
