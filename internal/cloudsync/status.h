// Cloud sync's in-memory report for the web page: switch, running pass,
// last and next pass, queue counts, today's uploads and blocks, the last
// error and the 50 newest per-file events. Nothing of it is stored.
//
// One read-write lock guards every field; writers are the engine's loop,
// the upload workers and the routes, readers the routes.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_STATUS_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_STATUS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::cloudsync {

inline constexpr std::string_view kEventUploaded = "uploaded";
inline constexpr std::string_view kEventFailed = "failed";
inline constexpr std::string_view kEventBlocked = "blocked";

struct Event {
  std::string kind;
  timeutil::Time at;
  std::string agent_type;
  std::string path;
  std::string bucket_key;
  std::string rule;
  int64_t line = 0;
  std::string message;
};

struct Snapshot {
  bool enabled = false;
  bool running = false;
  timeutil::Time last_run_at;
  int64_t last_run_duration_nanos = 0;
  timeutil::Time next_run_at;
  int64_t pending = 0;
  int64_t failed = 0;
  int64_t uploaded_today = 0;
  int64_t blocked_today = 0;
  std::string last_error;
  std::vector<Event> recent_events;
  // The zone the times are shown in (the machine's).
  timeutil::Zone zone;
};

// {"enabled":...,"recent_events":[...]}: times in RFC 3339 with the zone's
// offset (the zero time as 0001-01-01T00:00:00Z), the duration as "350ms" or
// "1m0s", absent when no pass has ended.
std::string SnapshotJSON(const Snapshot& s);

class Status {
 public:
  using Clock = std::function<timeutil::Time()>;
  // Without a zone, the machine's, looked up when a time is first shown or
  // counted: finding it reads the whole zone directory, which a server's
  // start has no need to wait for.
  explicit Status(Clock now = nullptr, std::optional<timeutil::Zone> zone = std::nullopt,
                  size_t max_events = 50);

  void SetEnabled(bool b);
  void SetPending(int64_t n);
  void SetFailed(int64_t n);
  void SetLastError(std::string text);
  void SetNextRun(timeutil::Time t);
  void BeginRun();
  // An OK `err` empties the last error.
  void EndRun(int64_t duration_nanos, const base::Status& err);
  void RecordUploaded(std::string agent_type, std::string path, std::string bucket_key);
  void RecordFailed(std::string agent_type, std::string path, std::string message);
  void RecordBlocked(std::string agent_type, std::string path, std::string rule, int64_t line);
  Snapshot Snap() const;

 private:
  void appendLocked(Event e);
  void rolloverLocked(timeutil::Time now);
  timeutil::Zone zone() const;

  mutable std::shared_mutex mu_;
  // What Snap answers (with the zone); recent_events newest first, at most
  // max_events_.
  Snapshot state_;
  const std::optional<timeutil::Zone> zone_;
  // Local midnight that starts the counted day; zero before the first count.
  timeutil::Time day_anchor_;
  Clock now_;
  size_t max_events_;
};

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_STATUS_H_
