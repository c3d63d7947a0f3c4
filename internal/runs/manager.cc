/*
 * Runs each admitted request on its own thread and carries it to a stored end state. Start records
 * the request through the store, enters it in active_ and launches Execute, which calls the
 * runner, derives the final status and hands it to Finish; Finish writes it, emits the closing
 * event and drops the run from active_. mu_ guards admission, runners and active runs, while
 * tasks_mu_ guards the threads. The thread-start failure path takes mu_ while holding tasks_mu_,
 * so tasks_mu_ must not be taken under mu_. Quiesce, Shutdown and the destructor close admission
 * first and then cancel what is active.
 */
#include "internal/runs/manager.h"

#include <fmt/core.h>

#include <algorithm>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/runs/fingerprint.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {

namespace {

// An empty text becomes nullopt, so the record tells an unset optional field from a value.
std::optional<std::string> NullableString(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool IsContextEnd(const base::Status& st) {
  return st.IsCancelled() || st.IsDeadlineExceeded();
}

// "%s (additionally, %s)" when there already is an error text.
void AppendRunError(std::string* error, std::string_view more) {
  // The earlier error stays in front, as in "timeout (additionally, runner result is not valid
  // JSON)".
  if (error->empty()) {
    *error = std::string(more);
  } else {
    *error = fmt::format("{} (additionally, {})", *error, more);
  }
}

std::string FinishEventData(std::string_view run_id, std::string_view status, std::string_view error) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("runId", run_id);
  w.KV("status", status);
  w.KV("error", error);
  w.EndObject();
  return w.Take();
}

std::string PersistenceErrorData(std::string_view run_id, std::string_view error) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("runId", run_id);
  w.KV("error", error);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Doubles from 100 ms and stops at 5 s: attempts 1, 2 and 3 wait 100, 200 and 400 ms, attempt 6
// waits 3200 ms, and attempt 7 would reach 6400 ms and is cut to 5000. The loop ends once the cap
// is passed, so a large attempt number cannot overflow.
std::chrono::milliseconds DefaultRetryDelay(int attempt) {
  constexpr std::chrono::milliseconds kFirst{100};
  constexpr std::chrono::milliseconds kMax{5000};
  if (attempt < 1) attempt = 1;
  std::chrono::milliseconds d = kFirst;
  for (int i = 1; i < attempt && d < kMax; ++i) d *= 2;
  return std::min(d, kMax);
}

Manager::Manager(base::Context base_ctx, Store* store, ManagerOptions options)
    : store_(store),
      recorder_(options.recorder),
      log_(std::move(options.log)),
      retry_delay_(options.retry_delay ? std::move(options.retry_delay) : DefaultRetryDelay),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); }),
      base_ctx_(std::move(base_ctx)),
      life_(base::WithCancel(base_ctx_)) {
  // Done in the constructor, before this Manager can admit a run, so the runs it marks are left
  // over from earlier. A failure is logged and reported, but the Manager still starts.
  if (!options.reconcile_stale_runs) return;
  auto count = store_->ReconcileStaleRuns();
  if (!count.ok()) {
    Log(fmt::format("run: reconciling stale runs: {}", count.status().message()));
    Capture("app_restart_reconciled", {{"outcome", "error"}, {"count", int64_t{0}}});
    return;
  }
  if (*count > 0) Log(fmt::format("run: marked {} stale run(s) interrupted", *count));
  Capture("app_restart_reconciled", {{"outcome", "success"}, {"count", *count}});
}

Manager::~Manager() {
  std::vector<std::shared_ptr<ActiveRun>> runs;
  {
    std::lock_guard lock(mu_);
    admission_ = Admission::kStopped;
    runs = SnapshotLocked();
  }
  // Each run gets its reason before life_ ends. The requests go out after mu_ is released, since a
  // finishing run needs that lock to leave active_.
  for (const auto& run : runs) {
    run->RequestCancel(std::string(db::kRunStatusInterrupted), std::string(kInterruptedByShutdown));
  }
  // Ends the retry waits too: a run whose terminal write keeps failing
  // makes one more attempt and closes.
  life_.cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Tasks use this Manager through a plain pointer, so every thread has to end before the members
  // are destroyed.
  for (Task& t : tasks) t.thread.join();
}

void Manager::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    base::LogLine(line);
  }
}

void Manager::Capture(std::string name, std::vector<std::pair<std::string, telemetry::Value>> props) {
  if (recorder_ == nullptr) return;
  telemetry::Event e;
  e.name = std::move(name);
  for (auto& [k, v] : props) e.properties.emplace(std::move(k), std::move(v));
  static_cast<void>(recorder_->Capture(e));
}

base::Status Manager::Register(const RunnerKey& key, std::shared_ptr<Runner> runner) {
  if (key.kind.empty() || key.backend.empty()) {
    return base::Status::Error("run: runner kind and backend are required");
  }
  if (runner == nullptr) return base::Status::Error("run: runner is required");
  std::lock_guard lock(mu_);
  // A second runner for the same key is refused, not swapped in, so a key keeps its runner for the
  // Manager's lifetime.
  if (runners_.contains(key)) {
    return base::Errorf("run: runner already registered for kind {} backend {}", base::Quote(key.kind),
                        base::Quote(key.backend));
  }
  runners_.emplace(key, std::move(runner));
  return base::Status::OK();
}

bool Manager::Supports(const RunnerKey& key) {
  std::lock_guard lock(mu_);
  return runners_.contains(key);
}

size_t Manager::ActiveCount() {
  std::lock_guard lock(mu_);
  return active_.size();
}

// The caller's context governs the admission alone. The run itself hangs on life_, so it goes on
// after the caller's request has ended. An id the ledger already knows yields the stored run with
// created false, and no second task starts.
base::Result<StartResult> Manager::Start(const base::Context* admission_ctx, std::string_view id,
                                         const Params& params) {
  if (admission_ctx == nullptr) return base::Status::Error("run: admission context is required");
  if (id.empty()) return base::Status::Error("run: id is required");
  if (!params.payload.empty() && !base::IsValidJson(params.payload)) {
    return base::Status::Error("run: params payload is not valid JSON");
  }
  TW_ASSIGN_OR_RETURN(std::string fingerprint, RequestFingerprint(params));
  db::Run record;
  record.id = std::string(id);
  record.kind = params.kind;
  record.backend = params.backend;
  record.status = std::string(db::kRunStatusPending);
  record.request_fingerprint = fingerprint;
  record.skill_slug = NullableString(params.skill_slug);
  record.title = NullableString(params.title);
  record.project = NullableString(params.project);
  record.agent_session_ref = NullableString(params.agent_session_ref);
  record.params_json = NullableString(params.payload);

  // Joins ended threads on each Start, so they do not pile up in a long-lived process. It comes
  // before mu_ is taken, in keeping with the lock order.
  ReapTasks();
  std::unique_lock lock(mu_);
  if (admission_ == Admission::kPaused) return kErrAdmissionPaused;
  if (admission_ == Admission::kStopped) return kErrManagerStopped;
  auto found = runners_.find(RunnerKey{params.kind, params.backend});
  if (found == runners_.end()) {
    return base::Errorf("run: no runner for kind {} backend {}", base::Quote(params.kind),
                        base::Quote(params.backend));
  }
  std::shared_ptr<Runner> runner = found->second;
  // Held across the admission: the pause check, the ledger's checks and the
  // entry in active_ are one step against Quiesce and Shutdown.
  auto admitted = store_->AdmitRun(*admission_ctx, record);
  if (!admitted.ok()) {
    lock.unlock();
    const base::Status& err = admitted.status();
    // A reused id with a different request, or a caller that gave up, is an ordinary outcome and
    // not a storage failure, so neither is reported as one.
    if (!err.Is(db::kErrRunIdempotencyConflict) && !IsContextEnd(err)) {
      Capture("app_run_persistence_failed", {{"category", "insert"}});
    }
    return err;
  }
  if (!admitted->created) {
    lock.unlock();
    return StartResult{std::move(admitted->run), false};
  }
  // As a child of life_, this context ends through the run's own cancel or together with the whole
  // Manager.
  base::WithCancelResult run_ctx = base::WithCancel(life_.ctx);
  auto run = std::make_shared<ActiveRun>(record.id, record.kind, record.backend, run_ctx.cancel, store_,
                                         [this](std::string_view line) { Log(std::string(line)); });
  // The entry is in place before mu_ is released and before the thread starts, so the run can be
  // found and cancelled from its first moment.
  active_.emplace(record.id, run);
  lock.unlock();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard tasks_lock(tasks_mu_);
  try {
    tasks_.push_back(Task{std::thread([this, run_ctx, run, runner, params, done] {
                            Execute(run_ctx.ctx, run_ctx.cancel, run, runner, params);
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error& e) {
    // No task: the run ends here, on the caller's thread.
    Finish(run, db::RunCompletion{std::string(db::kRunStatusFailed), "",
                                  fmt::format("run: starting run task: {}", e.what()), ""});
    run_ctx.cancel();
  }
  // The record is the one built above and still says pending, even if the task has moved on by now
  // or could not be started.
  return StartResult{std::move(record), true};
}

void Manager::ReapTasks() {
  std::vector<Task> ended;
  {
    std::lock_guard lock(tasks_mu_);
    // Partition keeps running tasks in front and gathers the finished ones behind, so one range
    // can be moved out and erased. Order within the list has no meaning.
    auto it = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
    std::move(it, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(it, tasks_.end());
  }
  // A task flags itself done as its last step, so these joins return at once.
  for (Task& t : ended) t.thread.join();
}

void Manager::Execute(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<ActiveRun> run,
                      std::shared_ptr<Runner> runner, Params params) {
  // Set before the store is asked, because Finish computes the duration from it even when marking
  // the start fails.
  run->SetStartedAt(now_());
  base::Status st = store_->MarkRunStarted(run->id());
  if (!st.ok()) {
    Log(fmt::format("run {}: mark started: {}", run->id(), st.message()));
    Capture("app_run_persistence_failed", {{"category", "mark_started"}});
    // The runner is not called unless the start was recorded; the run goes straight to a failed
    // end.
    Finish(run, db::RunCompletion{std::string(db::kRunStatusFailed), "",
                                  fmt::format("recording run start: {}", st.message()), ""});
    cancel();
    return;
  }
  Capture("app_run_started", {{"kind", run->kind()}, {"backend", run->backend()}});

  Result result;
  base::Status err = runner->Run(ctx, params, *run, &result);

  std::string status;
  std::string error;
  if (ctx.Done()) {
    // Once the run's context has ended, the runner's own outcome does not
    // decide the status; its result and archive are still kept.
    if (life_.ctx.Done()) {
      // The Manager's own end is checked first, so a run that was aborted shortly before is stored
      // as interrupted if life_ has ended by now.
      status = db::kRunStatusInterrupted;
      error = kInterruptedByShutdown;
    } else {
      std::tie(status, error) = run->CancellationTerminal();
    }
  } else if (err.Is(kErrRunAborted)) {
    // A runner that reports an abort by itself ends as aborted with an empty error text.
    status = db::kRunStatusAborted;
  } else if (!err.ok()) {
    status = db::kRunStatusFailed;
    error = err.message();
  } else {
    status = db::kRunStatusCompleted;
  }
  // Overrides whichever status was chosen above, interrupted and aborted included. The text is
  // cleared so that invalid JSON is not stored as a result.
  if (!result.json.empty() && !base::IsValidJson(result.json)) {
    status = db::kRunStatusFailed;
    result.json.clear();
    AppendRunError(&error, "runner result is not valid JSON");
  }
  std::string archive;
  if (result.archive) {
    auto encoded = EncodeArchiveRequest(*result.archive);
    if (encoded.ok()) {
      archive = std::move(*encoded);
    } else {
      // The run fails when its archive request cannot be encoded, but a valid result is still
      // stored with it.
      status = db::kRunStatusFailed;
      AppendRunError(&error, fmt::format("encoding run archive: {}", encoded.status().message()));
    }
  }
  Finish(run, db::RunCompletion{status, std::move(result.json), error, std::move(archive)});
  cancel();
}

// Repeats the terminal write until it succeeds, is refused for good, or the Manager's life ends,
// and closes the run on all three ways out. It blocks the calling thread through the retry waits.
void Manager::Finish(const std::shared_ptr<ActiveRun>& run, const db::RunCompletion& c) {
  for (int attempt = 1;; ++attempt) {
    base::Status st = store_->CompleteRun(run->id(), c);
    if (st.ok()) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - run->StartedAt()).count();
      std::vector<std::pair<std::string, telemetry::Value>> props = {
          {"kind", run->kind()},
          {"backend", run->backend()},
          {"status", c.status},
          {"duration_ms", std::max<int64_t>(ms, 0)},
          {"archive_enqueued", !c.archive_json.empty()},
      };
      if (c.status == db::kRunStatusFailed) props.emplace_back("error_category", "runner_failure");
      if (c.status == db::kRunStatusInterrupted) props.emplace_back("error_category", "interrupted");
      Capture("app_run_finished", std::move(props));
      // Sent only after the write succeeded, so a subscriber that sees run.finish can rely on the
      // stored row. It must precede CloseActive, which closes the run.
      run->Emit("run.finish", FinishEventData(run->id(), c.status, c.error));
      break;
    }
    Log(fmt::format("run {}: persist terminal state (attempt {}): {}", run->id(), attempt, st.message()));
    // A missing row or a conflicting completion will not change on a retry, so subscribers get
    // run.persistence_error in place of run.finish.
    if (st.Is(db::kErrRunNotFound) || st.Is(db::kErrRunCompletionConflict)) {
      Capture("app_run_persistence_failed",
              {{"category", st.Is(db::kErrRunNotFound) ? "not_found" : "completion_conflict"}});
      run->Emit("run.persistence_error", PersistenceErrorData(run->id(), st.message()));
      break;
    }
    Capture("app_run_persistence_failed", {{"category", "complete"}});
    std::chrono::milliseconds delay = retry_delay_(attempt);
    // A delay of 0 or less does not wait, but still stops at the end of the
    // base context.
    bool ended = delay.count() <= 0 ? life_.ctx.Done() : life_.ctx.WaitFor(delay);
    // Leaving here sends neither closing event; the run is closed with its terminal state
    // unwritten.
    if (ended) break;
  }
  CloseActive(run);
}

void Manager::CloseActive(const std::shared_ptr<ActiveRun>& run) {
  // The run's lock first, the Manager's afterwards: never both at once.
  run->Close();
  std::lock_guard lock(mu_);
  auto it = active_.find(run->id());
  // The pointer is compared as well as the id, so a different run under the same id would keep its
  // entry.
  if (it != active_.end() && it->second == run) active_.erase(it);
}

// The returned shared_ptr keeps the run alive after mu_ is released, even if it leaves active_
// meanwhile.
std::shared_ptr<ActiveRun> Manager::Find(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(std::string(id));
  return it == active_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ActiveRun>> Manager::SnapshotLocked() {
  std::vector<std::shared_ptr<ActiveRun>> out;
  out.reserve(active_.size());
  for (const auto& [id, run] : active_) out.push_back(run);
  return out;
}

Subscription Manager::Subscribe(std::string_view id, int64_t after) {
  std::shared_ptr<ActiveRun> run = Find(id);
  // An unknown or already closed id gives an empty Subscription, not an error.
  if (run == nullptr) return Subscription{};
  return run->Subscribe(after);
}

void Manager::Abort(std::string_view id) {
  std::shared_ptr<ActiveRun> run = Find(id);
  if (run != nullptr) run->RequestCancel(std::string(db::kRunStatusAborted), "");
}

// Succeeds at once when the id is not active. If `ctx` ends first, its error comes back, but the
// abort request stands.
base::Status Manager::AbortAndWait(const base::Context& ctx, std::string_view id) {
  std::shared_ptr<ActiveRun> run = Find(id);
  if (run == nullptr) return base::Status::OK();
  run->RequestCancel(std::string(db::kRunStatusAborted), "");
  return run->Wait(ctx);
}

// Pauses admission, interrupts the active runs and waits for them. On success the caller holds the
// pause until it calls the returned function, which must not outlive the Manager.
base::Result<std::function<void()>> Manager::Quiesce(const base::Context& ctx) {
  std::vector<std::shared_ptr<ActiveRun>> runs;
  {
    std::lock_guard lock(mu_);
    if (admission_ == Admission::kPaused) return kErrAdmissionPaused;
    if (admission_ == Admission::kStopped) return kErrManagerStopped;
    admission_ = Admission::kPaused;
    // Pause and snapshot share one lock hold, and Start admits under the same lock. A run is
    // therefore either in the snapshot or refused.
    runs = SnapshotLocked();
  }
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> release = [this, once] {
    // Each release works once. Without the flag, calling an old release again could lift a pause
    // that a later Quiesce had set.
    std::call_once(*once, [this] {
      std::lock_guard lock(mu_);
      // A Manager stopped in the meantime stays stopped.
      if (admission_ == Admission::kPaused) admission_ = Admission::kOpen;
    });
  };
  // All runs are asked to stop before the first wait, so they wind down side by side and not one
  // after another.
  for (const auto& run : runs) {
    run->RequestCancel(std::string(db::kRunStatusInterrupted), std::string(kInterruptedForMaintenance));
  }
  for (const auto& run : runs) {
    base::Status st = run->Wait(ctx);
    if (!st.ok()) {
      // A failed wait lifts the pause again, but runs already asked to stop are not revived.
      release();
      return st;
    }
  }
  return release;
}

// Stops admission for good, even when the wait ends early with an error. Unlike the destructor it
// leaves life_ alone, so a run whose terminal write keeps failing goes on retrying, and the wait
// may last until `ctx` ends.
base::Status Manager::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<ActiveRun>> runs;
  {
    std::lock_guard lock(mu_);
    admission_ = Admission::kStopped;
    runs = SnapshotLocked();
  }
  for (const auto& run : runs) {
    run->RequestCancel(std::string(db::kRunStatusInterrupted), std::string(kInterruptedByShutdown));
  }
  for (const auto& run : runs) TW_RETURN_IF_ERROR(run->Wait(ctx));
  return base::Status::OK();
}

}  // namespace tarnwick::runs
