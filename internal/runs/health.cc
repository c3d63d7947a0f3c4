/*
 * Watches run health and reports changes, not every reading. Run calls Sample on a steady beat;
 * Sample queries the store and feeds each category to Observe, which keeps a streak per category
 * in states_ and sends the violation and recovery events. Categories missing from a sample are fed
 * in with a count of zero, which ends their streak.
 */
#include "internal/runs/health.h"

#include <set>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {

namespace {

class DBHealthStore final : public RuntimeHealthStore {
 public:
  explicit DBHealthStore(db::DB* db) : db_(db) {}
  base::Result<std::vector<db::RunHealthCondition>> GetRunRuntimeHealth(timeutil::Time now) override {
    return db::GetRunRuntimeHealth(*db_, now);
  }

 private:
  db::DB* db_;
};

}  // namespace

std::unique_ptr<RuntimeHealthStore> NewDBHealthStore(db::DB* db) {
  return std::make_unique<DBHealthStore>(db);
}

HealthMonitor::HealthMonitor(RuntimeHealthStore* store, HealthMonitorOptions options)
    : store_(store), opts_(std::move(options)) {}

void HealthMonitor::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    base::LogLine(line);
  }
}

base::Status HealthMonitor::Run(const base::Context& ctx) {
  Sample();
  const auto interval = opts_.interval.count() > 0 ? opts_.interval : kHealthSampleInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (ctx.WaitFor(next - std::chrono::steady_clock::now())) return ctx.Err();
    Sample();
    // A periodic tick: a slow sample does not push the later ones back.
    next += interval;
    // Ticks missed during a long sample are dropped, not made up. With a 5 minute interval and a 6
    // minute sample, the next one starts 5 minutes after that sample ended.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
  }
}

void HealthMonitor::Sample() {
  if (store_ == nullptr) return;
  base::Result<std::vector<db::RunHealthCondition>> conditions = store_->GetRunRuntimeHealth(opts_.now());
  if (!conditions.ok()) {
    Log("run health monitor: " + conditions.status().message());
    // States stay untouched here: a failed query neither extends a streak nor counts as a
    // recovery.
    return;
  }
  std::lock_guard lock(mu_);
  std::set<std::string> seen;
  for (const db::RunHealthCondition& c : *conditions) {
    Observe(c.category, c.count, c.oldest_age_ms);
    seen.insert(c.category);
  }
  // Names are collected first because Observe erases from states_, which would invalidate the
  // loop's iterator.
  std::vector<std::string> gone;
  for (const auto& [category, state] : states_) {
    if (seen.count(category) == 0 && (state.active || state.consecutive > 0)) gone.push_back(category);
  }
  for (const std::string& category : gone) Observe(category, 0, 0);
}

void HealthMonitor::Observe(const std::string& category, int64_t count, int64_t age_ms) {
  auto capture = [&](telemetry::Event e) { return opts_.recorder != nullptr && opts_.recorder->Capture(e); };
  if (count <= 0) {
    auto it = states_.find(category);
    if (it != states_.end() && it->second.active) {
      telemetry::Event e;
      e.name = "app_runtime_invariant_recovered";
      e.properties.emplace("category", category);
      static_cast<void>(capture(std::move(e)));
    }
    // Erasing resets the streak, so a returning condition needs two sightings again.
    if (it != states_.end()) states_.erase(it);
    return;
  }
  State& state = states_[category];
  ++state.consecutive;
  if (state.consecutive >= 2 && !state.active) {
    telemetry::Event e;
    e.name = "app_runtime_invariant_violation";
    e.properties.emplace("category", category);
    e.properties.emplace("count", count);
    e.properties.emplace("oldest_age_ms", age_ms > 0 ? age_ms : int64_t{0});
    // A refused event leaves active false, so the next sample that sees the condition offers it
    // again.
    state.active = capture(std::move(e));
  }
}

}  // namespace tarnwick::runs
