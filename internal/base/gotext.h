// Text forms that users and peers know from Go programs: %q quoting and
// duration text. Pure functions, safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_GOTEXT_H_
#define TARNWICK_INTERNAL_BASE_GOTEXT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::base {

// A string double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
// other control characters and invalid UTF-8 bytes as \xNN, non-printable
// runes as \uNNNN / \UNNNNNNNN; printable Unicode is kept as is.
std::string Quote(std::string_view s);

// A duration as text, largest unit first, a fraction on the last:
// "1h2m3.5s", "850ms", "1.5µs", "0s", "-2s".
std::string FormatDuration(int64_t nanos);
inline std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

// Reads a duration written as signed decimal numbers with units h, m, s, ms,
// us (or µs), ns ("1h30m", "250ms", "1.5s"); false on bad input.
bool ParseDuration(std::string_view s, int64_t* nanos);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_GOTEXT_H_
