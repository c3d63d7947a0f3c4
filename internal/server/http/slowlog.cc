// The slow-route log: one process-log line for every API request that took
// at least the slow threshold, naming the route and the (sanitised) query
// once it took the very-slow threshold.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/server/http/middleware.h"

namespace tarnwick::server {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kSlowDefault{250};
constexpr milliseconds kSlowDebugDefault{100};
constexpr milliseconds kVerySlowDefault{1000};
}  // namespace

// Only the first status is recorded and passed on. After a Write has fixed it at 200, a later
// WriteHeader(500) changes neither the reply nor the log.
void MetricsResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  inner_->WriteHeader(status);
}

bool MetricsResponseWriter::Write(std::string_view data) {
  // A body written without WriteHeader counts as 200. Only the recorded value is set here; inner_
  // gets no WriteHeader call.
  if (status_ == 0) status_ = 200;
  bool ok = inner_->Write(data);
  // Data the inner writer refused is left out of the logged size.
  if (ok) bytes_written_ += static_cast<int64_t>(data.size());
  return ok;
}

bool MetricsResponseWriter::Flush() {
  // A flush before the first write settles the status too, as in Write.
  if (status_ == 0) status_ = 200;
  return inner_->Flush();
}

// Case and surrounding space do not matter, so " TRUE " is on; other words, such as "on", count as
// off.
bool EnvBool(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  std::string v = base::AsciiLower(base::TrimSpace(raw));
  return v == "1" || v == "true" || v == "yes";
}

// Takes whole milliseconds in plain digits with at most one leading '+'. Values such as "250ms",
// "-5" or "1.5" give the fallback, not an error.
nanoseconds DurationFromEnvMillis(const char* name, nanoseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view v = base::TrimSpace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 15) return fallback;
  // all_of is true for an empty range, so the emptiness test above is what keeps "" and "+" away
  // from std::stoll, which would throw.
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return fallback;
  return milliseconds(std::stoll(std::string(v)));
}

bool SlowRouteDebugEnabled() {
  return EnvBool("TARNWICK_DIAGNOSTICS") || EnvBool("TARNWICK_SLOW_ROUTE_DEBUG");
}

std::pair<nanoseconds, nanoseconds> SlowAPILogThresholds() {
  nanoseconds slow = DurationFromEnvMillis("TARNWICK_SLOW_ROUTE_THRESHOLD_MS", kSlowDefault);
  // Debug mode replaces the normal threshold instead of taking the lower one: with
  // TARNWICK_SLOW_ROUTE_THRESHOLD_MS=50 and diagnostics on, the result is 100 ms.
  if (SlowRouteDebugEnabled())
    slow = DurationFromEnvMillis("TARNWICK_SLOW_ROUTE_DEBUG_THRESHOLD_MS", kSlowDebugDefault);
  nanoseconds very_slow = DurationFromEnvMillis("TARNWICK_VERY_SLOW_ROUTE_THRESHOLD_MS", kVerySlowDefault);
  // Keeps very_slow at or above slow: a setting of 10 against a slow threshold of 250 becomes 250.
  if (very_slow < slow) very_slow = slow;
  return {slow, very_slow};
}

// Matches parts of words, so "author" (auth) and "keyword" (key) are hidden as well.
bool IsSensitiveQueryKey(std::string_view key) {
  std::string k = base::AsciiLower(key);
  for (std::string_view word : {"auth", "code", "key", "password", "secret", "token"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string SanitizeQuery(std::string_view raw_query) {
  if (raw_query.empty()) return "";
  QueryParams params;
  if (!ParseQuery(raw_query, &params)) return "<invalid>";
  std::map<std::string, std::vector<std::string>> by_key;  // byte order
  // Keys come out sorted while the values of one key keep their order: b=2&a=1&a=0 becomes
  // a=1&a=0&b=2.
  for (auto& p : params) by_key[p.key].push_back(std::move(p.value));
  std::string out;
  for (auto& [key, values] : by_key) {
    // Several values shrink to a single REDACTED, so the log does not show how many there were.
    if (IsSensitiveQueryKey(key)) values = {"REDACTED"};
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

HandlerFunc LogMiddleware(HandlerFunc next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!IsAPIPath(r.path())) {
      next(w, r);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    MetricsResponseWriter mw(&w);
    next(mw, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto [slow, very_slow] = SlowAPILogThresholds();
    // Compares the unrounded time: 249.6 ms stays below a threshold of 250 ms although it would
    // print as 250ms.
    if (elapsed < slow) return;
    auto rounded = std::chrono::round<milliseconds>(elapsed);
    // An event stream (a session's watch stream, a sync's progress) lasts as
    // long as its client wants it: its line says how long it stayed open and
    // is not counted among the slow requests.
    const bool stream = mw.header().Get("Content-Type").starts_with("text/event-stream");
    std::string line = std::string(stream ? "api stream ended" : "slow api route") + " method=" + r.method() +
                       " path=" + r.path() + " status=" + std::to_string(mw.status_code()) +
                       " duration=" + base::FormatDuration(std::chrono::duration_cast<nanoseconds>(rounded)) +
                       " bytes=" + std::to_string(mw.bytes_written());
    if (elapsed >= very_slow) {
      // Routing happens inside next, so the pattern can be read only after that call.
      std::string pattern = r.pattern();
      if (!pattern.empty()) line += " route=" + base::Quote(pattern);
      std::string query = SanitizeQuery(r.raw_query());
      if (!query.empty()) line += " query=" + base::Quote(query);
    }
    base::LogLine(line);
  };
}

}  // namespace tarnwick::server
