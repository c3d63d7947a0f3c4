/*
 * Assembles the parts that execute agent runs, starts two background workers and later pauses or
 * stops them all. Configure wires stores, manager, runner, dispatcher and monitor together and
 * attaches the result to the server last. Each worker raises a DoneSignal as its final step, which
 * lets Shutdown wait under a deadline, something a plain thread join cannot do. Shutdown therefore
 * reports what did not stop in time, while the destructor does the unbounded joining. The free
 * functions supply the pieces plugged in: address checking, transcript archiving and the bridge to
 * local tools.
 */
#include "cmd/tarnwick/run_runtime.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/agent/transcript.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/config/netaddr.h"
#include "internal/localtools/localtools.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/runs/run_routes.h"
#include "internal/server/server.h"
#include "internal/server/statefile.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::cmd {

namespace {

// Cancellation and an expired deadline are the normal ways for a worker to end, so StartWorkers
// does not log them.
bool IsContextEnd(const base::Status& st) {
  return st.IsCancelled() || st.IsDeadlineExceeded();
}

bool IsLoopbackHost(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || config::IsLoopbackIP(lower);
}

// Adapts the local registry to the runner's interface: arguments arrive as JSON text and are
// parsed before the registry's handler sees them, and its result is moved into the runner's type.
class RegistryTools final : public runs::ToolExecutor {
 public:
  explicit RegistryTools(std::shared_ptr<const localtools::Registry> registry)
      : registry_(std::move(registry)) {}
  runs::ToolHandler Lookup(std::string_view name) override {
    const localtools::ToolHandler* handler = registry_->Lookup(name);
    if (handler == nullptr) return runs::ToolHandler();
    // `handler` is a plain pointer obtained from the registry, so the returned function also holds
    // a share of the registry. It can then be called after this object is gone.
    return [registry = registry_, handler](const base::Context& ctx, std::string_view args) {
      nlohmann::json parsed;
      try {
        // Empty text is not valid JSON, so a call without arguments is read as an empty object.
        // Other malformed text becomes an error result instead of an exception.
        parsed = nlohmann::json::parse(args.empty() ? std::string_view("{}") : args);
      } catch (const nlohmann::json::exception&) {
        return runs::ToolResult{.error = "invalid tool arguments"};
      }
      localtools::ToolResult r = (*handler)(ctx, parsed);
      return runs::ToolResult{.content = std::move(r.content), .error = std::move(r.error)};
    };
  }

 private:
  std::shared_ptr<const localtools::Registry> registry_;
};

}  // namespace

base::Result<std::string> ValidateAgentServiceURL(std::string_view raw) {
  base::Result<config::ParsedURL> parsed = config::ParseURL(raw);
  if (!parsed.ok()) return base::Status::Wrap(parsed.status(), "invalid agent service URL");
  const config::ParsedURL& u = *parsed;
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.opaque.empty()) {
    return base::Errorf("invalid agent service URL {}: expected an absolute HTTP(S) URL", base::Quote(raw));
  }
  if (u.has_user || !u.raw_query.empty() || u.has_fragment) {
    return base::Errorf("invalid agent service URL {}: credentials, query, and fragment are not allowed",
                        base::Quote(raw));
  }
  if (u.scheme == "http" && !IsLoopbackHost(u.Hostname())) {
    return base::Errorf("invalid agent service URL {}: http is allowed only for loopback hosts",
                        base::Quote(raw));
  }
  // The address as written with its scheme in lower case.
  std::string normal(raw);
  // Overwrites only the leading scheme characters, in place. This relies on the parsed scheme
  // having the same length as in `raw`, where it comes first; the case of host and path is kept.
  for (size_t i = 0; i < u.scheme.size(); ++i) normal[i] = u.scheme[i];
  return normal;
}

// The context is checked once, on entry. AppendTurn does not receive it, so a later cancellation
// does not reach the append.
base::Status ArchiveAgentRun(const base::Context& ctx, const runs::ArchiveRequest& req,
                             std::string_view turn_time) {
  if (ctx.Done()) return ctx.Err();
  // The turn happened when the run's end was stored, however late (after a
  // restart, after retries) it is delivered.
  timeutil::Time at = timeutil::ParseRFC3339(turn_time);
  if (at.IsZero()) at = timeutil::Time::Now();
  // Both records share one stamp, so question and answer carry the same time. The message ids come
  // from the request, so a repeated delivery of that request carries the same ones.
  const agent::Stamp stamp = agent::Stamp::UTC(at);
  agent::MessageRecord user{
      .role = "user", .content = req.user_text, .timestamp = stamp, .message_id = req.user_message_id};
  agent::MessageRecord assistant{.role = "assistant",
                                 .content = req.assistant_text,
                                 .timestamp = stamp,
                                 .message_id = req.assistant_message_id,
                                 .model = req.model,
                                 .suggested_actions = req.suggested_actions,
                                 .trajectory = req.trajectory,
                                 .generated_ui = req.generated_ui};
  if (req.run_id.empty()) return base::Status::Error("run ID required");
  return agent::AppendTurn(req.run_id, req.session_id, req.title, std::move(user), std::move(assistant));
}

std::shared_ptr<runs::ToolExecutor> NewRegistryToolExecutor(
    std::shared_ptr<const localtools::Registry> registry) {
  // Passing the null on lets the caller see that there are no tools; a RegistryTools around a null
  // registry would dereference it in Lookup.
  if (registry == nullptr) return nullptr;
  return std::make_shared<RegistryTools>(std::move(registry));
}

// ---- the controller ----

void RunRuntimeController::DoneSignal::Raise() {
  // The flag changes under the mutex, so a waiter cannot test it, miss this notification and then
  // sleep.
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

// A signal already raised wins over a context that has ended: the result is OK even when `ctx` is
// done.
base::Status RunRuntimeController::DoneSignal::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (raised_) return base::Status::OK();
  // The condition variable knows nothing of `ctx`, so its end has to wake the wait. The callback
  // takes the mutex so that its notification cannot fall between the test of the predicate and the
  // start of the sleep.
  const uint64_t cb = ctx.AddCallback([this] {
    std::lock_guard wake(mu_);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return raised_ || ctx.Done(); });
  const bool raised = raised_;
  // The callback needs this mutex, so it is released before the removal; a removal that waited for
  // a running callback would otherwise deadlock.
  lock.unlock();
  ctx.RemoveCallback(cb);
  return raised ? base::Status::OK() : ctx.Err();
}

base::Result<std::unique_ptr<RunRuntimeController>> RunRuntimeController::Configure(const base::Context& ctx,
                                                                                    RunRuntimeDeps deps) {
  // The constructor is private, so make_unique cannot be used. If a later step returns an error,
  // this pointer runs the destructor on a half-built controller, which is why the destructor tests
  // what exists.
  std::unique_ptr<RunRuntimeController> c(new RunRuntimeController());
  c->store_ = runs::NewDBStore(deps.db);
  c->manager_ = std::make_unique<runs::Manager>(
      ctx, c->store_.get(),
      runs::ManagerOptions{.recorder = deps.recorder, .reconcile_stale_runs = deps.reconcile_stale_runs});

  base::Result<std::string> address = server::AgentServiceURL(*deps.cfg);
  // An address that does not resolve is only logged, and the runtime starts without the cloud
  // runner. One that resolves but fails validation makes Configure fail.
  if (!address.ok()) {
    base::Logf("run runtime: cloud runner unavailable: {}", address.status().message());
  } else {
    TW_ASSIGN_OR_RETURN(std::string base_url, ValidateAgentServiceURL(*address));
    auto runner =
        std::make_shared<runs::CloudRunner>(runs::CloudRunnerOptions{.base_url = std::move(base_url),
                                                                     .token = deps.tokens,
                                                                     .tools = deps.tools,
                                                                     .telemetry = deps.recorder});
    if (base::Status st = c->manager_->Register(
            runs::RunnerKey{std::string(runs::kChatKind), std::string(runs::kCloudBackend)}, runner);
        !st.ok()) {
      return base::Status::Wrap(st, "registering cloud runner");
    }
  }

  c->archive_store_ = runs::NewDBArchiveStore(deps.db);
  // The dispatcher borrows its store by plain pointer. The stores are declared before their users
  // in the class, so they are destroyed after them.
  c->archives_ = std::make_unique<runs::ArchiveDispatcher>(c->archive_store_.get(), ArchiveAgentRun,
                                                           std::move(deps.archive_options));
  c->archives_->SetRecorder(deps.recorder);
  c->health_store_ = runs::NewDBHealthStore(deps.db);
  c->health_ = std::make_unique<runs::HealthMonitor>(
      c->health_store_.get(),
      runs::HealthMonitorOptions{.recorder = deps.recorder, .interval = deps.health_interval});
  c->StartWorkers(ctx);
  // Comes last, so the API reaches a runtime whose workers are already started. The server side is
  // handed a plain pointer to the manager, which the controller still owns.
  deps.server->AttachRunRuntime(server::NewManagerRuntime(c->manager_.get()),
                                server::NewDBRunLedger(deps.db));
  return c;
}

// Both contexts derive from `ctx`, so ending it ends the workers too, while each can also be
// cancelled separately. Both are set before the threads start, and each thread keeps its own copy.
void RunRuntimeController::StartWorkers(const base::Context& ctx) {
  archive_ctx_ = base::WithCancel(ctx);
  health_ctx_ = base::WithCancel(ctx);
  archive_worker_ = std::thread([this, wctx = archive_ctx_->ctx] {
    base::Status st = archives_->Run(wctx);
    if (!st.ok() && !IsContextEnd(st)) base::Logf("run archive dispatcher stopped: {}", st.message());
    // Raised whether the run ended normally or with an error, otherwise Shutdown would wait until
    // its deadline.
    archive_done_.Raise();
  });
  health_worker_ = std::thread([this, wctx = health_ctx_->ctx] {
    base::Status st = health_->Run(wctx);
    if (!st.ok() && !IsContextEnd(st)) base::Logf("run health monitor stopped: {}", st.message());
    health_done_.Raise();
  });
}

RunRuntimeController::~RunRuntimeController() {
  // Nothing may outlive the controller: cancel what still runs and join it.
  if (manager_ != nullptr) {
    // The context is cancelled beforehand so that this Shutdown is given no time to wait. The
    // status is dropped because the reset below does the real waiting.
    const base::WithCancelResult ended = base::WithCancel(base::Context::Background());
    ended.cancel();
    static_cast<void>(manager_->Shutdown(ended.ctx));
  }
  // Empty when Configure failed before StartWorkers; the threads are then not joinable either.
  if (archive_ctx_) archive_ctx_->cancel();
  if (health_ctx_) health_ctx_->cancel();
  if (archive_worker_.joinable()) archive_worker_.join();
  if (health_worker_.joinable()) health_worker_.join();
  // Done explicitly because members are destroyed in reverse order of declaration: left to that,
  // the dispatcher and the monitor would go first, while run tasks could still be active.
  manager_.reset();  // joins the run tasks
}

base::Result<std::function<void()>> RunRuntimeController::QuiesceForResync(const base::Context& ctx) {
  base::Result<std::function<void()>> archives = archives_->Quiesce(ctx);
  if (!archives.ok()) return base::Status::Wrap(archives.status(), "quiescing run archives");
  std::function<void()> release_archives = std::move(archives).value();
  base::Result<std::function<void()>> runs = manager_->Quiesce(ctx);
  if (!runs.ok()) {
    // Without this, a failed pause of the manager would leave the dispatcher paused, since the
    // caller gets no release function.
    release_archives();
    return base::Status::Wrap(runs.status(), "quiescing runs");
  }
  // std::function must be copyable and a once_flag is not, so the flag is shared. All copies of
  // the release then count as one, and a second call does nothing.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>(
      [once, release_archives = std::move(release_archives), release_runs = std::move(runs).value()] {
        std::call_once(*once, [&] {
          release_archives();
          release_runs();
        });
      });
}

// Each step runs even if an earlier one failed. If the manager uses up the whole deadline, the
// workers are still cancelled, and each one not yet finished adds the context's error. The threads
// themselves are joined in the destructor.
base::Status RunRuntimeController::Shutdown(const base::Context& ctx) {
  std::vector<base::Status> errs;
  if (base::Status st = manager_->Shutdown(ctx); !st.ok()) errs.push_back(st);
  // Follows the manager's shutdown, so the dispatcher and the monitor keep working while runs wind
  // down. A repeated call skips the cancelling but still waits for both signals.
  std::call_once(shutdown_once_, [this] {
    archive_ctx_->cancel();
    health_ctx_->cancel();
  });
  if (base::Status st = archive_done_.Wait(ctx); !st.ok()) errs.push_back(st);
  if (base::Status st = health_done_.Wait(ctx); !st.ok()) errs.push_back(st);
  return runs::JoinErrors(errs);
}

}  // namespace tarnwick::cmd
