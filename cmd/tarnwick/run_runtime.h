// The run runtime of one serve process: the run manager, the hosted-service
// runner (kind "chat", backend "cloud"), the archive dispatcher that appends
// finished turns to the agent transcripts, and the health monitor, with the
// run API attached to the HTTP server. The controller pauses the runtime for
// a full resync of the index and shuts it down.
//
// Threads: the dispatcher and the monitor run on one worker thread each; the
// manager runs one task per run. The destructor cancels and joins all of
// them, so nothing outlives the controller (nor the index it borrows).
#ifndef TARNWICK_CMD_TARNWICK_RUN_RUNTIME_H_
#define TARNWICK_CMD_TARNWICK_RUN_RUNTIME_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/runs/archive_dispatcher.h"
#include "internal/runs/cloud_runner.h"
#include "internal/runs/health.h"
#include "internal/runs/manager.h"
#include "internal/runs/runs.h"

namespace tarnwick::config {
class Config;
}
namespace tarnwick::db {
class DB;
}
namespace tarnwick::localtools {
class Registry;
}
namespace tarnwick::server {
class Server;
}
namespace tarnwick::telemetry {
class Recorder;
}

namespace tarnwick::cmd {

// The time serve gives the run runtime's Shutdown.
inline constexpr std::chrono::seconds kRunRuntimeShutdownBudget{10};

// The normal form of the hosted agent service's address: an absolute http(s)
// address with a host, no credentials, query or fragment, the scheme in lower
// case. Plain http only to a loopback host: the account's token goes with
// every request.
base::Result<std::string> ValidateAgentServiceURL(std::string_view raw);

// The dispatcher's archiver: the run's turn as two transcript records,
// stamped with `turn_time` (when the run's end was stored; now when it does
// not parse), appended under the run's id.
base::Status ArchiveAgentRun(const base::Context& ctx, const runs::ArchiveRequest& req,
                             std::string_view turn_time);

// The local tool registry as the cloud runner calls it; null when there is
// no registry.
std::shared_ptr<runs::ToolExecutor> NewRegistryToolExecutor(
    std::shared_ptr<const localtools::Registry> registry);

struct RunRuntimeDeps {
  db::DB* db = nullptr;
  server::Server* server = nullptr;
  std::shared_ptr<runs::TokenProvider> tokens = {};
  std::shared_ptr<runs::ToolExecutor> tools = {};  // null: no registry
  telemetry::Recorder* recorder = nullptr;         // null: events dropped
  const config::Config* cfg = nullptr;
  // Whether runs left active by an earlier process are marked interrupted
  // (only when this process owns the data directory).
  bool reconcile_stale_runs = true;
  // Tests: the dispatcher's and the monitor's settings.
  runs::ArchiveDispatcherOptions archive_options = {};
  std::chrono::milliseconds health_interval = runs::kHealthSampleInterval;
};

class RunRuntimeController {
 public:
  // Builds the runtime in order: the manager (reconciling first, even when a
  // later step fails), the runner when an address resolves, the dispatcher,
  // the monitor, both workers, then the run API on the server.
  static base::Result<std::unique_ptr<RunRuntimeController>> Configure(const base::Context& ctx,
                                                                       RunRuntimeDeps deps);
  ~RunRuntimeController();
  RunRuntimeController(const RunRuntimeController&) = delete;
  RunRuntimeController& operator=(const RunRuntimeController&) = delete;

  // Pauses the dispatcher, then the manager; the release (once) frees them
  // in the same order. Errors "quiescing run archives: ..." and
  // "quiescing runs: ...".
  base::Result<std::function<void()>> QuiesceForResync(const base::Context& ctx);
  // Stops the manager, then (once) cancels both workers and waits for each
  // within `ctx`; the failed steps' errors one per line.
  base::Status Shutdown(const base::Context& ctx);

  runs::Manager& manager() { return *manager_; }

 private:
  // Raised once when a worker's thread has ended; waited for any number of
  // times.
  class DoneSignal {
   public:
    void Raise();
    // OK once raised, else ctx's error when it ends first.
    base::Status Wait(const base::Context& ctx);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;  // guarded by mu_
  };

  RunRuntimeController() = default;
  void StartWorkers(const base::Context& ctx);

  std::unique_ptr<runs::Store> store_;
  std::unique_ptr<runs::Manager> manager_;
  std::unique_ptr<runs::ArchiveStore> archive_store_;
  std::unique_ptr<runs::ArchiveDispatcher> archives_;
  std::unique_ptr<runs::RuntimeHealthStore> health_store_;
  std::unique_ptr<runs::HealthMonitor> health_;
  std::optional<base::WithCancelResult> archive_ctx_;
  std::optional<base::WithCancelResult> health_ctx_;
  DoneSignal archive_done_;
  DoneSignal health_done_;
  std::thread archive_worker_;
  std::thread health_worker_;
  std::once_flag shutdown_once_;
};

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_RUN_RUNTIME_H_
