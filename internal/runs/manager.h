// The Manager: the in-process owner of runs. It admits a run idempotently
// into the ledger, keeps one ActiveRun per running run, executes each run on
// a task (thread) of its own through the Runner registered for its kind and
// backend, stores the terminal state together with the archive payload
// (retrying transient failures), and lets callers subscribe, abort, pause
// all runs for database maintenance and stop them at shutdown.
//
// Thread-safe. The Manager's lock and a run's own lock are never held
// together. Every run's context derives from the base context given at
// construction, never from an admission context: a client that goes away
// does not stop its run. The destructor stops admission, interrupts every
// active run as a shutdown does and joins every run task, so no task outlives
// the Manager (or the store it borrows).
#ifndef TARNWICK_INTERNAL_RUNS_MANAGER_H_
#define TARNWICK_INTERNAL_RUNS_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/runs/active_run.h"
#include "internal/runs/runs.h"
#include "internal/telemetry/value.h"

namespace tarnwick::telemetry {
class Recorder;
}

namespace tarnwick::runs {

// Error texts of runs the Manager ends itself.
inline constexpr std::string_view kInterruptedByShutdown = "run interrupted by server shutdown";
inline constexpr std::string_view kInterruptedForMaintenance = "run interrupted for database maintenance";

// 100 ms doubled per attempt after the first, at most 5 s; attempts below 1
// count as 1.
std::chrono::milliseconds DefaultRetryDelay(int attempt);

struct ManagerOptions {
  // The telemetry sink; borrowed, must outlive the Manager. Null drops
  // every event.
  telemetry::Recorder* recorder = nullptr;
  // The log sink; null writes to the process-wide logger.
  LogSink log = {};
  // Whether construction marks every pending or running run of the ledger
  // "interrupted". Only the process that owns the data directory may: a run
  // of another live process on the same index would lose its result.
  bool reconcile_stale_runs = true;
  // The wait before terminal-write attempt `attempt` + 1; null:
  // DefaultRetryDelay.
  std::function<std::chrono::milliseconds(int attempt)> retry_delay = {};
  // The clock of run durations; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now = {};
};

class Manager {
 public:
  // `store` is borrowed and must outlive the Manager. Never fails; when
  // asked, reconciles stale runs first (logged and recorded).
  Manager(base::Context base_ctx, Store* store, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds the runner for a key; runners are never removed.
  base::Status Register(const RunnerKey& key, std::shared_ptr<Runner> runner);
  bool Supports(const RunnerKey& key);

  // Admits the run `id` (the client's idempotency key) and, when new, starts
  // its task. `admission_ctx` (required) bounds only the admission. A replay
  // with the same input returns the stored run with created false and
  // starts nothing. The ledger's errors come back unchanged;
  // kErrAdmissionPaused or kErrManagerStopped while paused or stopped.
  base::Result<StartResult> Start(const base::Context* admission_ctx, std::string_view id,
                                  const Params& params);
  // Events of an active run after sequence number `after`; kNotActive for a
  // run that is unknown or already closed.
  Subscription Subscribe(std::string_view id, int64_t after);
  // Asks an active run to stop with status "aborted"; does not wait. An id
  // that is not active is ignored.
  void Abort(std::string_view id);
  // As Abort, then waits until the run is closed or `ctx` ends (its error).
  base::Status AbortAndWait(const base::Context& ctx, std::string_view id);
  // Pauses admission, interrupts every active run ("run interrupted for
  // database maintenance") and waits for them. The release reopens
  // admission; it runs at most once, from any thread, never reopens a
  // stopped Manager, and must not be called after the Manager is gone. When
  // `ctx` ends first, admission is reopened and ctx's error returned.
  base::Result<std::function<void()>> Quiesce(const base::Context& ctx);
  // Stops admission for good, interrupts every active run ("run interrupted
  // by server shutdown") and waits for them until `ctx` ends.
  base::Status Shutdown(const base::Context& ctx);

  // The number of runs admitted by this process and not yet closed.
  size_t ActiveCount();

 private:
  enum class Admission { kOpen, kPaused, kStopped };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Execute(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<ActiveRun> run,
               std::shared_ptr<Runner> runner, Params params);
  void Finish(const std::shared_ptr<ActiveRun>& run, const db::RunCompletion& completion);
  void CloseActive(const std::shared_ptr<ActiveRun>& run);
  std::shared_ptr<ActiveRun> Find(std::string_view id);
  std::vector<std::shared_ptr<ActiveRun>> SnapshotLocked();
  void Capture(std::string name, std::vector<std::pair<std::string, telemetry::Value>> props);
  void Log(const std::string& line) const;
  // Joins the tasks that have ended.
  void ReapTasks();

  Store* const store_;
  telemetry::Recorder* const recorder_;
  const LogSink log_;
  const std::function<std::chrono::milliseconds(int)> retry_delay_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  // The base context and a child of it that the destructor ends; every run
  // context and every retry wait hangs on `life_`.
  const base::Context base_ctx_;
  base::WithCancelResult life_;

  std::mutex mu_;
  std::unordered_map<RunnerKey, std::shared_ptr<Runner>, RunnerKeyHash> runners_;  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<ActiveRun>> active_;             // guarded by mu_
  Admission admission_ = Admission::kOpen;                                         // guarded by mu_

  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_MANAGER_H_
