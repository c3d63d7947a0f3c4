/*
 * Keeps cloud sync's live counters and events in one Snapshot behind a lock and turns a copy of it
 * into JSON. BeginRun and the Record calls read the clock, take the lock and compare the local day
 * before any count is raised, while the plain setters just overwrite their field. Snap copies the
 * state under a shared lock, so SnapshotJSON works on that copy with no lock held. The functions
 * ending in Locked expect the caller to hold mu_ exclusively.
 */
#include "internal/cloudsync/status.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"

namespace tarnwick::cloudsync {

namespace {

// RFC 3339 in `zone`'s offset, with up to nine fraction digits.
std::string localTime(timeutil::Time t, const timeutil::Zone& zone) {
  // Answered before the zone is applied, so the zero time reads the same whatever the offset.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  const timeutil::CivilTime c = zone.Civil(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns becomes 005000000 and then .005.
    // The nonzero check above guarantees a digit that stops the trimming.
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset_seconds == 0) return out + "Z";
  // The sign is taken off before dividing, so both parts print as positive numbers: -12600 seconds
  // gives 3 and 30, hence -03:30.
  const int64_t off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  return out + fmt::format("{}{:02}:{:02}", c.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace

std::string SnapshotJSON(const Snapshot& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("enabled", s.enabled);
  w.KV("running", s.running);
  w.KV("last_run_at", localTime(s.last_run_at, s.zone));
  if (s.last_run_duration_nanos > 0)
    w.KV("last_run_duration", base::FormatDuration(s.last_run_duration_nanos));
  w.KV("next_run_at", localTime(s.next_run_at, s.zone));
  w.KV("pending", s.pending);
  w.KV("failed", s.failed);
  w.KV("uploaded_today", s.uploaded_today);
  w.KV("blocked_today", s.blocked_today);
  if (!s.last_error.empty()) w.KV("last_error", s.last_error);
  w.Key("recent_events").BeginArray();
  for (const Event& e : s.recent_events) {
    w.BeginObject();
    w.KV("kind", e.kind);
    w.KV("at", localTime(e.at, s.zone));
    if (!e.agent_type.empty()) w.KV("agent_type", e.agent_type);
    if (!e.path.empty()) w.KV("path", e.path);
    if (!e.bucket_key.empty()) w.KV("bucket_key", e.bucket_key);
    if (!e.rule.empty()) w.KV("rule", e.rule);
    if (e.line != 0) w.KV("line", e.line);
    if (!e.message.empty()) w.KV("message", e.message);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

Status::Status(Clock now, std::optional<timeutil::Zone> zone, size_t max_events)
    : zone_(std::move(zone)), now_(now ? std::move(now) : Clock(timeutil::Time::Now)), max_events_(max_events) {}

timeutil::Zone Status::zone() const { return zone_ ? *zone_ : timeutil::Zone::Machine(); }

void Status::SetEnabled(bool b) {
  std::unique_lock lock(mu_);
  state_.enabled = b;
}
void Status::SetPending(int64_t n) {
  std::unique_lock lock(mu_);
  state_.pending = n;
}
void Status::SetFailed(int64_t n) {
  std::unique_lock lock(mu_);
  state_.failed = n;
}
void Status::SetLastError(std::string text) {
  std::unique_lock lock(mu_);
  state_.last_error = std::move(text);
}
void Status::SetNextRun(timeutil::Time t) {
  std::unique_lock lock(mu_);
  state_.next_run_at = t;
}

void Status::BeginRun() {
  const timeutil::Time now = now_();
  std::unique_lock lock(mu_);
  state_.running = true;
  rolloverLocked(now);
}

// Replaces an error that RecordFailed left during the pass with the pass's own result. The day's
// counts are not touched here.
void Status::EndRun(int64_t duration_nanos, const base::Status& err) {
  const timeutil::Time now = now_();
  std::unique_lock lock(mu_);
  state_.running = false;
  state_.last_run_at = now;
  state_.last_run_duration_nanos = duration_nanos;
  state_.last_error = err.ok() ? std::string() : err.message();
}

void Status::RecordUploaded(std::string agent_type, std::string path, std::string bucket_key) {
  const timeutil::Time now = now_();
  std::unique_lock lock(mu_);
  rolloverLocked(now);
  ++state_.uploaded_today;
  appendLocked(Event{std::string(kEventUploaded), now, std::move(agent_type), std::move(path),
                     std::move(bucket_key), "", 0, ""});
}

void Status::RecordFailed(std::string agent_type, std::string path, std::string message) {
  const timeutil::Time now = now_();
  std::unique_lock lock(mu_);
  rolloverLocked(now);
  // Copied before message is moved into the event below. The failed count stays as it is;
  // SetFailed sets it.
  state_.last_error = message;
  appendLocked(Event{std::string(kEventFailed), now, std::move(agent_type), std::move(path), "", "", 0,
                     std::move(message)});
}

void Status::RecordBlocked(std::string agent_type, std::string path, std::string rule, int64_t line) {
  const timeutil::Time now = now_();
  std::unique_lock lock(mu_);
  rolloverLocked(now);
  ++state_.blocked_today;
  appendLocked(Event{std::string(kEventBlocked), now, std::move(agent_type), std::move(path), "",
                     std::move(rule), line, ""});
}

Snapshot Status::Snap() const {
  Snapshot out;
  {
    std::shared_lock lock(mu_);
    out = state_;
  }
  // Filled in after the lock is released: without a fixed zone this looks up the machine's, and
  // writers need not wait for that.
  out.zone = zone();
  return out;
}

void Status::appendLocked(Event e) {
  state_.recent_events.insert(state_.recent_events.begin(), std::move(e));
  // The newest event sits in front, so the cut drops the oldest; a limit of 0 keeps none.
  if (state_.recent_events.size() > max_events_) state_.recent_events.resize(max_events_);
}

// Steps back from now by the local time of day: at 00:10:00 that is 600 s, which gives 00:00. An
// anchor other than the stored one zeroes both counts.
void Status::rolloverLocked(timeutil::Time now) {
  const timeutil::CivilTime c = zone().Civil(now);
  const int64_t into_day =
      ((static_cast<int64_t>(c.hour) * 60 + c.minute) * 60 + c.second) * 1000000000LL + c.nanosecond;
  const timeutil::Time start = now.Add(-into_day);
  if (start != day_anchor_) {
    day_anchor_ = start;
    state_.uploaded_today = 0;
    state_.blocked_today = 0;
  }
}

}  // namespace tarnwick::cloudsync
