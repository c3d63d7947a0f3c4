// The HealthMonitor samples the run runtime's health query (stuck runs,
// overdue and dead-lettered archives, contradictory run rows) and reports a
// condition to telemetry once two consecutive samples saw it, and once more
// when it clears. It observes only; it changes no row.
//
// Thread-safe: Run is the one caller of Sample in serve, and the lock makes
// Sample safe from other threads too. The query runs before the lock.
#ifndef TARNWICK_INTERNAL_RUNS_HEALTH_H_
#define TARNWICK_INTERNAL_RUNS_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/ledger/run_health.h"
#include "internal/runs/runs.h"
#include "internal/timeutil/time.h"

namespace tarnwick::telemetry {
class Recorder;
}

namespace tarnwick::runs {

// The query the monitor samples; db::DB serves it through NewDBHealthStore.
class RuntimeHealthStore {
 public:
  virtual ~RuntimeHealthStore() = default;
  virtual base::Result<std::vector<db::RunHealthCondition>> GetRunRuntimeHealth(timeutil::Time now) = 0;
};

// `db` is borrowed and must outlive the store.
std::unique_ptr<RuntimeHealthStore> NewDBHealthStore(db::DB* db);

inline constexpr std::chrono::minutes kHealthSampleInterval{5};

struct HealthMonitorOptions {
  // Null drops every event.
  telemetry::Recorder* recorder = nullptr;
  // Null: the process-wide logger.
  LogSink log = {};
  std::function<timeutil::Time()> now = timeutil::Time::Now;
  std::chrono::milliseconds interval = kHealthSampleInterval;
};

class HealthMonitor {
 public:
  // `store` is borrowed and must outlive the monitor.
  HealthMonitor(RuntimeHealthStore* store, HealthMonitorOptions options = {});
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Samples at once, then every interval, until `ctx` ends; its error.
  base::Status Run(const base::Context& ctx);
  // One sample: telemetry and the log only.
  void Sample();

 private:
  struct State {
    int consecutive = 0;
    bool active = false;
  };
  // REQUIRES: mu_ held.
  void Observe(const std::string& category, int64_t count, int64_t age_ms);
  void Log(const std::string& line) const;

  RuntimeHealthStore* const store_;
  const HealthMonitorOptions opts_;
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // guarded by mu_
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_HEALTH_H_
