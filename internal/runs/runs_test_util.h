// Test doubles for the run runtime: a scripted Runner, a fault-injecting
// Store over the real index, and a Recorder that keeps what it was given.
#ifndef TARNWICK_INTERNAL_RUNS_RUNS_TEST_UTIL_H_
#define TARNWICK_INTERNAL_RUNS_RUNS_TEST_UTIL_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/runs/runs.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs::testing {

// A one-shot gate a test opens.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until opened or until ctx ends; true when opened.
  bool Wait(const base::Context& ctx) {
    uint64_t cb = ctx.AddCallback([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool opened;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_ || ctx.Done(); });
      opened = open_;
    }
    ctx.RemoveCallback(cb);
    return opened;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Emits its events, optionally waits on its latch (or the run's end), then
// returns its result and error.
class ScriptedRunner : public Runner {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  bool wait = false;
  Latch latch;
  Latch started;  // opened when Run is entered
  Result result;
  base::Status error;
  std::atomic<int> calls{0};
  std::atomic<bool> saw_cancel{false};

  base::Status Run(const base::Context& ctx, const Params&, Emitter& emitter, Result* out) override {
    ++calls;
    for (const auto& [name, data] : events) emitter.Emit(name, data);
    started.Open();
    if (wait && !latch.Wait(ctx)) saw_cancel = true;
    *out = result;
    return error;
  }
};

// The real ledger with faults: CompleteRun fails `complete_failures` times
// with `complete_error` before it reaches the index, MarkRunStarted fails
// when `fail_mark_started` is set.
class FaultStore : public Store {
 public:
  explicit FaultStore(db::DB* db) : inner_(NewDBStore(db)) {}
  std::atomic<int> complete_failures{0};
  base::Status complete_error = base::Status::Error("database is locked");
  std::atomic<bool> fail_mark_started{false};
  std::atomic<int> complete_calls{0};

  base::Result<Admission> AdmitRun(const base::Context& ctx, const db::Run& c) override {
    return inner_->AdmitRun(ctx, c);
  }
  base::Status MarkRunStarted(std::string_view id) override {
    if (fail_mark_started) return base::Status::Error("injected start failure");
    return inner_->MarkRunStarted(id);
  }
  base::Status CompleteRun(std::string_view id, const db::RunCompletion& c) override {
    ++complete_calls;
    if (complete_failures.load() != 0) {
      if (complete_failures > 0) --complete_failures;  // negative: fail for ever
      return complete_error;
    }
    return inner_->CompleteRun(id, c);
  }
  base::Result<int64_t> ReconcileStaleRuns() override { return inner_->ReconcileStaleRuns(); }
  base::Status SetRunAgentSessionRef(std::string_view id, std::string_view ref) override {
    return inner_->SetRunAgentSessionRef(id, ref);
  }

 private:
  std::unique_ptr<Store> inner_;
};

// Keeps every event; accepts all of them.
class RecordingRecorder : public telemetry::Recorder {
 public:
  bool Capture(const telemetry::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return true;
  }
  std::vector<telemetry::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "name{key=value,...}" per event, values as text, keys in sorted order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const telemetry::Event& e : Events()) {
      std::string line = e.name + "{";
      bool first = true;
      for (const auto& [k, v] : e.properties) {
        if (!first) line += ",";
        first = false;
        line += k + "=" + ValueText(v);
      }
      out.push_back(line + "}");
    }
    return out;
  }
  static std::string ValueText(const telemetry::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
    if (const auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<int64_t>(&v.v)) return "int:" + std::to_string(*i);
    return "?";
  }

 private:
  std::mutex mu_;
  std::vector<telemetry::Event> events_;
};

}  // namespace tarnwick::runs::testing

#endif  // TARNWICK_INTERNAL_RUNS_RUNS_TEST_UTIL_H_
