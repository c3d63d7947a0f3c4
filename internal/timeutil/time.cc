/*
 * Turns instants into UTC text and date-time text back into instants. Format splits an instant
 * into calendar fields and writes them digit by digit; ParseDateTime walks a cursor once from left
 * to right, checks the shape before the ranges, then joins the fields into nanoseconds. The zero
 * instant links both directions: it formats as empty text, and unusable text parses to it.
 */
#include "internal/timeutil/time.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "internal/timeutil/zone.h"

namespace tarnwick::timeutil {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// Collects digits lowest first, then writes the padding and the digits reversed: 12 at width 9
// gives "000000012". `v` must not be negative; a value longer than `width` is written whole.
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text being parsed; every reader advances it on success.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }

  bool Literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `width` digits.
  bool Fixed(int width, int* out) {
    // Cannot wrap below zero, since `pos_` never passes the end of the text.
    if (s_.size() - pos_ < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = s_[pos_ + i];
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    // Moves only after every digit has passed, so a failed read leaves the cursor and `*out`
    // untouched.
    pos_ += width;
    *out = v;
    return true;
  }

  // One or two digits (an hour may be written without its leading zero).
  bool OneOrTwo(int* out) {
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
    int v = s_[pos_++] - '0';
    if (pos_ < s_.size() && IsDigit(s_[pos_])) v = v * 10 + (s_[pos_++] - '0');
    *out = v;
    return true;
  }

  // An optional fraction of a second: '.' or ',' and at least one digit.
  // Digits past the ninth are read and dropped.
  void Fraction(int* nanos) {
    *nanos = 0;
    // In "56.Z" the point has no digit after it, so it stays unread and the caller's next check
    // rejects the text.
    if (s_.size() - pos_ < 2 || (s_[pos_] != '.' && s_[pos_] != ',') || !IsDigit(s_[pos_ + 1])) return;
    ++pos_;
    int digits = 0;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) {
      if (digits < 9) {
        *nanos = *nanos * 10 + (s_[pos_] - '0');
        ++digits;
      }
      ++pos_;
    }
    // Scales a short fraction to nanoseconds: ".12" gives 12 after two digits, and seven more
    // steps make 120000000.
    for (; digits < 9; ++digits) *nanos *= 10;
  }

  // One or more spaces.
  bool Spaces() {
    if (!Literal(' ')) return false;
    while (Literal(' ')) {
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string FormatUnixMillis(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  int64_t frac = unix_ms % 1000;
  // Division truncates toward zero, so -1 ms gives second 0 and fraction -1; borrowing a second
  // makes that -1 and 999.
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

std::string Format(Time t) {
  // Must come before CivilAt, which reads the zero instant as 1970-01-01.
  if (t.IsZero()) return "";
  CivilTime c = CivilAt(t, 0);
  std::string out;
  out.reserve(30);
  AppendDigits(&out, c.year, 4);
  out.push_back('-');
  AppendDigits(&out, c.month, 2);
  out.push_back('-');
  AppendDigits(&out, c.day, 2);
  out.push_back('T');
  AppendDigits(&out, c.hour, 2);
  out.push_back(':');
  AppendDigits(&out, c.minute, 2);
  out.push_back(':');
  AppendDigits(&out, c.second, 2);
  if (int64_t frac = c.nanosecond; frac != 0) {
    int width = 9;
    // Ends because `frac` is not 0 here; 120000000 becomes 12 with width 2, written as ".12".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(&out, frac, width);
  }
  out.push_back('Z');
  return out;
}

std::optional<std::string> Ptr(Time t) {
  if (t.IsZero()) return std::nullopt;
  return Format(t);
}

Time ParseDateTime(std::string_view text, char separator, bool with_zone) {
  Scanner sc(text);
  int year, month, day, hour, minute, second, nanos;
  if (!sc.Fixed(4, &year) || !sc.Literal('-') || !sc.Fixed(2, &month) || !sc.Literal('-') ||
      !sc.Fixed(2, &day)) {
    return Time();
  }
  if (separator == ' ' ? !sc.Spaces() : !sc.Literal(separator)) return Time();
  if (!sc.OneOrTwo(&hour) || !sc.Literal(':') || !sc.Fixed(2, &minute) || !sc.Literal(':') ||
      !sc.Fixed(2, &second)) {
    return Time();
  }
  sc.Fraction(&nanos);
  int64_t offset = 0;  // seconds east of UTC
  if (with_zone) {
    if (!sc.Literal('Z')) {
      bool neg = sc.Literal('-');
      if (!neg && !sc.Literal('+')) return Time();
      int zh, zm;
      if (!sc.Fixed(2, &zh) || !sc.Literal(':') || !sc.Fixed(2, &zm)) return Time();
      // Offsets of 24 hours or 60 minutes occur in the wild and are accepted.
      if (zh > 24 || zm > 60) return Time();
      // Local time runs ahead of UTC by this much, so it is subtracted below: 12:34:56+02:00 less
      // 7200 seconds is 10:34:56Z.
      offset = (zh * 60 + zm) * 60;
      if (neg) offset = -offset;
    }
  }
  if (!sc.Done()) return Time();
  // The month is checked first because DaysInMonth indexes a table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return Time();
  }
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Instants outside the nanosecond range (about years 1678 to 2261) cannot be
  // held; they read as unknown like any other unusable text.
  __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + nanos;
  // The lowest int64 value is itself the zero instant, hence `<=`. The product needs 128 bits:
  // year 9999 is about 2.5e20 nanoseconds, past the int64 limit of about 9.2e18.
  if (ns <= std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) return Time();
  return Time::FromUnixNanos(static_cast<int64_t>(ns));
}

Time ParseRFC3339(std::string_view text) { return ParseDateTime(text, 'T', true); }

}  // namespace tarnwick::timeutil
