// The run routes under /api/v1/runs: start a durable agent run
// (idempotently, by the client's Idempotency-Key), list and read runs,
// follow a run's events as server-sent events and resume them by sequence
// number, abort a run, and read or re-queue its archive delivery.
//
// The routes keep no run state of their own: everything live goes through
// the RunRuntime (the run manager), everything stored through the
// RunLedger (the index). Both are attached once by the serve runtime
// (Server::AttachRunRuntime, under the server's write lock); until then,
// and always in the read-only team server, every route answers 503
// run_runtime_unavailable.
#ifndef TARNWICK_INTERNAL_SERVER_RUNS_RUN_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_RUNS_RUN_ROUTES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/runs.h"
#include "internal/runs/active_run.h"
#include "internal/runs/cloud_runner.h"
#include "internal/runs/runs.h"
#include "internal/server/http/http.h"

namespace tarnwick::db {
class DB;
}
namespace tarnwick::runs {
class Manager;
}

namespace tarnwick::server {

class Server;
class AuthTokenProvider;

// What the routes use of the run manager. Thread-safe.
class RunRuntime {
 public:
  virtual ~RunRuntime() = default;
  virtual bool Supports(const runs::RunnerKey& key) = 0;
  virtual base::Result<runs::StartResult> Start(const base::Context& ctx, std::string_view id,
                                                const runs::Params& params) = 0;
  virtual runs::Subscription Subscribe(std::string_view id, int64_t after) = 0;
  virtual base::Status AbortAndWait(const base::Context& ctx, std::string_view id) = 0;
};

// What the routes use of the run ledger. Thread-safe.
class RunLedger {
 public:
  virtual ~RunLedger() = default;
  virtual base::Result<db::Run> GetRun(std::string_view id) = 0;
  virtual base::Result<db::RunPage> ListRuns(const db::RunFilter& filter) = 0;
  virtual base::Result<db::RunArchive> GetRunArchive(std::string_view id) = 0;
  virtual base::Result<db::RunArchive> RetryRunArchive(std::string_view id) = 0;
};

// The manager and the index as the routes see them; both borrowed, they
// must outlive the server.
std::shared_ptr<RunRuntime> NewManagerRuntime(runs::Manager* manager);
std::shared_ptr<RunLedger> NewDBRunLedger(db::DB* db);

// The account's token provider as the cloud runner uses it (it offers
// Invalidate).
std::shared_ptr<runs::TokenProvider> NewRunTokenProvider(std::shared_ptr<AuthTokenProvider> provider);

// The largest body of POST /api/v1/runs.
inline constexpr size_t kMaxCreateRunBody = 1 << 20;
// The comment line a live event stream sends while no event comes, so that
// a client that went away is noticed.
inline constexpr std::chrono::seconds kRunStreamKeepAlive{30};

// Routes (registered by Server::routes).
void handleCreateRun(Server& s, ResponseWriter& w, const Request& r);
void handleListRuns(Server& s, ResponseWriter& w, const Request& r);
void handleGetRun(Server& s, ResponseWriter& w, const Request& r);
void handleRunEvents(Server& s, ResponseWriter& w, const Request& r);
void handleAbortRun(Server& s, ResponseWriter& w, const Request& r);
void handleGetRunArchive(Server& s, ResponseWriter& w, const Request& r);
void handleRetryRunArchive(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_RUNS_RUN_ROUTES_H_
