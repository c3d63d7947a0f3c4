// The ArchiveDispatcher delivers the archive outbox: on a task of its own it
// polls the due rows of `run_archives`, decodes and checks each payload,
// hands it to the transcript archiver, and marks the row completed, schedules
// a retry with a growing delay, or moves it to the dead letter (status
// "failed").
//
// A payload that cannot be used, an archiver refusal that no retry can mend
// (an invalid session id, a transcript holding the run's answer without its
// question) and a payload that failed kMaxArchiveAttempts times all go to the
// dead letter, from which a client can requeue the row. Delivery is at least
// once: the archiver skips a turn that the transcript already holds.
//
// Thread-safe. One permit makes a batch and a quiesce exclusive: Quiesce
// waits for the batch in progress and holds off the next until its release.
#ifndef TARNWICK_INTERNAL_RUNS_ARCHIVE_DISPATCHER_H_
#define TARNWICK_INTERNAL_RUNS_ARCHIVE_DISPATCHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/runs.h"
#include "internal/runs/runs.h"
#include "internal/timeutil/time.h"

namespace tarnwick::telemetry {
class Recorder;
}

namespace tarnwick::runs {

// The outbox operations the dispatcher needs; db::DB serves them through
// NewDBArchiveStore. Thread-safe.
class ArchiveStore {
 public:
  virtual ~ArchiveStore() = default;
  virtual base::Result<std::vector<db::RunArchive>> ListPendingRunArchives(int64_t limit) = 0;
  virtual base::Status MarkRunArchiveCompleted(std::string_view run_id) = 0;
  virtual base::Status MarkRunArchiveFailed(std::string_view run_id, std::string_view message) = 0;
  virtual base::Status RecordRunArchiveFailure(std::string_view run_id, std::string_view message,
                                               timeutil::Time next_attempt) = 0;
};

// `db` is borrowed and must outlive the store.
std::unique_ptr<ArchiveStore> NewDBArchiveStore(db::DB* db);

// Appends one finished turn to the agent transcript. `turn_time` is the
// moment the run's terminal state was stored (the outbox row's created_at),
// with which the turn's records are stamped.
using TurnArchiver = std::function<base::Status(const base::Context& ctx, const ArchiveRequest& req,
                                                std::string_view turn_time)>;

// Several errors as one whose message is theirs, one per line (the first
// kept as the cause, so that callers still recognise it); OK for none.
base::Status JoinErrors(const std::vector<base::Status>& errs);

// 1 s doubled for each attempt after the first, at most 300 s; attempts
// below 1 count as 1.
std::chrono::milliseconds ArchiveRetryDelay(int64_t attempt);

// The deliveries a valid payload gets before it goes to the dead letter:
// with ArchiveRetryDelay that is about an hour of retries.
inline constexpr int64_t kMaxArchiveAttempts = 20;

// Waits `d`, or until `ctx` ends (its error).
base::Status WaitForArchiveRetry(const base::Context& ctx, std::chrono::milliseconds d);

struct ArchiveDispatcherOptions {
  int64_t batch_size = 50;
  std::chrono::milliseconds poll_interval{1000};
  std::function<std::chrono::milliseconds(int64_t attempt)> retry_delay = ArchiveRetryDelay;
  std::function<timeutil::Time()> now = timeutil::Time::Now;
  std::function<base::Status(const base::Context&, std::chrono::milliseconds)> wait = WaitForArchiveRetry;
  // Null: the process-wide logger.
  LogSink log = {};
};

class ArchiveDispatcher {
 public:
  // `store` is borrowed and must outlive the dispatcher.
  ArchiveDispatcher(ArchiveStore* store, TurnArchiver archiver, ArchiveDispatcherOptions options = {});
  ArchiveDispatcher(const ArchiveDispatcher&) = delete;
  ArchiveDispatcher& operator=(const ArchiveDispatcher&) = delete;

  // Sets the telemetry sink (borrowed); null changes nothing. Call before Run.
  void SetRecorder(telemetry::Recorder* recorder);

  // The delivery loop: a full batch is followed by the next at once, any
  // other outcome waits the poll interval. Returns the context's error when
  // it ends, or a configuration error at once.
  base::Status Run(const base::Context& ctx);

  // Delivers one batch; returns the rows handled and the collected errors
  // (joined, one per line).
  struct BatchResult {
    int64_t handled = 0;
    base::Status error = {};
  };
  BatchResult DispatchPending(const base::Context& ctx);

  // Takes the permit, waiting for a batch in progress; no batch runs until
  // the release, which acts once however often it is called.
  base::Result<std::function<void()>> Quiesce(const base::Context& ctx);

 private:
  // The one-slot permit.
  class Permit {
   public:
    // False when `ctx` ended first (nothing taken).
    bool Acquire(const base::Context& ctx);
    void Release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool free_ = true;  // guarded by mu_
  };

  base::Status Validate() const;
  // Delivers one row; an error is the row's contribution to the batch's.
  base::Status Deliver(const base::Context& ctx, const db::RunArchive& row);
  void Finished(const db::RunArchive& row, std::string_view outcome, std::chrono::milliseconds delay);
  void Log(const std::string& line) const;

  ArchiveStore* const store_;
  const TurnArchiver archive_;
  const ArchiveDispatcherOptions opts_;
  telemetry::Recorder* recorder_ = nullptr;  // set before Run
  std::shared_ptr<Permit> permit_ = std::make_shared<Permit>();
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_ARCHIVE_DISPATCHER_H_
