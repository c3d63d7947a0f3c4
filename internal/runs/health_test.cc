/*
 * Drives HealthMonitor against a real test database and a recorder whose answers the test
 * controls. The fixture inserts old running rows, calls Sample by hand at a fixed clock and
 * compares the rendered events taken since the last look. Switches on the store and the recorder
 * stand for a failing query and a refused event. The last test leaves the database aside and
 * checks the timing of Run with a counting store.
 */
#include "internal/runs/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/runs.h"
#include "internal/runs/runs_test_util.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {
namespace {

const timeutil::Time kSampleAt = timeutil::ParseRFC3339("2026-06-01T12:00:00Z");

// Keeps every event; accepts them while `accept` is set.
class SwitchRecorder : public telemetry::Recorder {
 public:
  bool Capture(const telemetry::Event& e) override {
    // The event is kept even when refused, so a test can count the offers and not just the
    // accepted events.
    inner_.Capture(e);
    return accept.load();
  }
  // Returns only events recorded since the previous call. An empty result therefore means nothing
  // new, not that nothing was ever sent.
  std::vector<std::string> Take() {
    std::vector<std::string> all = inner_.Lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::atomic<bool> accept{true};

 private:
  testing::RecordingRecorder inner_;
  size_t seen_ = 0;
};

// The index's health query, failing while `fail` is set.
class SwitchHealthStore : public RuntimeHealthStore {
 public:
  explicit SwitchHealthStore(db::DB* db) : inner_(NewDBHealthStore(db)) {}
  base::Result<std::vector<db::RunHealthCondition>> GetRunRuntimeHealth(timeutil::Time now) override {
    if (fail) return base::Status::Error("database is locked");
    return inner_->GetRunRuntimeHealth(now);
  }
  bool fail = false;

 private:
  std::unique_ptr<RuntimeHealthStore> inner_;
};

class HealthMonitorTest : public db::testing::DBTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, because the store is built on db_.
    DBTest::SetUp();
    store_ = std::make_unique<SwitchHealthStore>(db_.get());
  }
  // Writes the row directly, so a test can choose a start time far in the past.
  void AddRunning(std::string_view id, std::string started) {
    db::sql::Conn side = Side();
    db::testing::Exec(side,
                      "INSERT INTO runs (id, kind, backend, status, started_at) VALUES (?, 'chat', 'cloud', "
                      "'running', ?)",
                      {id, started});
  }
  std::unique_ptr<HealthMonitor> Make() {
    // The callbacks capture the fixture, so a later change to now_ reaches a monitor that already
    // exists.
    return std::make_unique<HealthMonitor>(
        store_.get(), HealthMonitorOptions{.recorder = &recorder_,
                                           .log = [this](std::string_view l) { logs_.emplace_back(l); },
                                           .now = [this] { return now_; }});
  }
  std::unique_ptr<SwitchHealthStore> store_;
  SwitchRecorder recorder_;
  std::vector<std::string> logs_;
  timeutil::Time now_ = kSampleAt;
};

// The rows start at 10:00 and the clock stands at 12:00, which gives an age of two hours or
// 7200000 ms.
constexpr std::string_view kStaleViolation =
    "app_runtime_invariant_violation{category=stale_active_runs,count=int:3,oldest_age_ms=int:7200000}";
constexpr std::string_view kStaleRecovered = "app_runtime_invariant_recovered{category=stale_active_runs}";

TEST_F(HealthMonitorTest, ReportsAtTheSecondSampleAndRecoversOnce) {
  std::unique_ptr<HealthMonitor> m = Make();
  m->Sample();
  EXPECT_TRUE(recorder_.Take().empty()) << "an empty index reports nothing";

  for (const char* id : {"a", "b", "c"}) AddRunning(id, "2026-06-01T10:00:00.000Z");
  m->Sample();
  EXPECT_TRUE(recorder_.Take().empty()) << "seen once";
  m->Sample();
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{std::string(kStaleViolation)});
  // The clock moves on and the age grows with it, but an active condition is not sent again.
  now_ = now_.Add(60LL * 1000000000LL);
  m->Sample();
  EXPECT_TRUE(recorder_.Take().empty()) << "reported once while it lasts";

  // Reconciling ends all three rows, so the next query no longer returns the category and Sample
  // reports the recovery.
  ASSERT_EQ(db::RunLedger(*db_).ReconcileStaleRuns().value(), 3);
  m->Sample();
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{std::string(kStaleRecovered)});
  m->Sample();
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_TRUE(logs_.empty());
}

TEST_F(HealthMonitorTest, RefusedViolationIsOfferedAgainAndNeverRecovered) {
  recorder_.accept = false;
  std::unique_ptr<HealthMonitor> m = Make();
  for (const char* id : {"a", "b", "c"}) AddRunning(id, "2026-06-01T10:00:00.000Z");
  m->Sample();
  m->Sample();
  m->Sample();
  // Three samples make two offers: the first only starts the streak, while the second and third
  // each try and are refused.
  EXPECT_EQ(recorder_.Take(),
            (std::vector<std::string>{std::string(kStaleViolation), std::string(kStaleViolation)}));
  ASSERT_EQ(db::RunLedger(*db_).ReconcileStaleRuns().value(), 3);
  m->Sample();
  EXPECT_TRUE(recorder_.Take().empty()) << "no recovery without an accepted violation";

  // Accepted later: reported at the next sample that sees it twice running.
  recorder_.accept = true;
  // The clear sample before this erased the old streak, so the new row needs two samples of its
  // own.
  AddRunning("d", "2026-06-01T10:00:00.000Z");
  m->Sample();
  m->Sample();
  EXPECT_EQ(recorder_.Take().size(), 1u);
}

TEST_F(HealthMonitorTest, FailedSampleDoesNotCount) {
  std::unique_ptr<HealthMonitor> m = Make();
  for (const char* id : {"a", "b", "c"}) AddRunning(id, "2026-06-01T10:00:00.000Z");
  m->Sample();
  store_->fail = true;
  m->Sample();
  EXPECT_EQ(logs_, std::vector<std::string>{"run health monitor: database is locked"});
  store_->fail = false;
  // The streak stood at 1 before the failure and reaches 2 here. Had the failed sample cleared it,
  // this one would report nothing.
  m->Sample();
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{std::string(kStaleViolation)});
}

TEST_F(HealthMonitorTest, RunSamplesAtOnceThenEveryInterval) {
  std::atomic<int> samples{0};
  class CountingStore : public RuntimeHealthStore {
   public:
    explicit CountingStore(std::atomic<int>* n) : n_(n) {}
    base::Result<std::vector<db::RunHealthCondition>> GetRunRuntimeHealth(timeutil::Time) override {
      ++*n_;
      return std::vector<db::RunHealthCondition>{};
    }

   private:
    std::atomic<int>* n_;
  } counting(&samples);
  // The short interval lets three samples pass quickly. With no recorder set, only the store's
  // counter shows progress.
  HealthMonitor m(&counting, HealthMonitorOptions{.interval = std::chrono::milliseconds(20)});
  const base::WithCancelResult run = base::WithCancel(base::Context::Background());
  std::thread t([&] { EXPECT_TRUE(m.Run(run.ctx).Is(base::kErrCanceled)); });
  while (samples.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run.cancel();
  // Joining before the counter is reset keeps a late sample of the first monitor out of the second
  // count.
  t.join();

  // A monitor with an hour's interval samples once at start and then waits.
  samples = 0;
  HealthMonitor slow(&counting, HealthMonitorOptions{.interval = std::chrono::hours(1)});
  const base::WithCancelResult run2 = base::WithCancel(base::Context::Background());
  std::thread t2([&] { EXPECT_TRUE(slow.Run(run2.ctx).Is(base::kErrCanceled)); });
  while (samples.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run2.cancel();
  t2.join();
  // Exactly 1 shows both that the first sample does not wait for the interval and that cancelling
  // during the wait adds none.
  EXPECT_EQ(samples.load(), 1);
}

}  // namespace
}  // namespace tarnwick::runs
