/*
 * Adapts the sync engine to the interface the session routes call. A full sync passes down a
 * wrapped progress callback, which turns each engine report into JSON on its way to the route, and
 * the final statistics take the same form on return. The other calls go straight to the engine,
 * and no state is kept here.
 */
#include "internal/server/sessions/engine_sync_service.h"

#include <string>
#include <utility>

#include "internal/sync/engine.h"

namespace tarnwick::server {

namespace {

base::JsonWriter StatsJson(const sync::SyncStats& stats) {
  base::JsonWriter j;
  sync::WriteJson(j, stats);
  return j;
}

// The engine's progress reports in their JSON form; an empty route callback
// gives an empty engine callback, so the engine skips the reports.
sync::ProgressFunc WrapProgress(const SyncService::ProgressFunc& progress) {
  if (!progress) return nullptr;
  // Holds the route's callback by reference, so it may run only while the SyncAll or ResyncAll
  // call that was given it is still in progress.
  return [&progress](sync::Progress p) {
    base::JsonWriter j;
    sync::WriteJson(j, p);
    progress(j);
  };
}

class EngineSyncService final : public SyncService {
 public:
  explicit EngineSyncService(sync::Engine* engine) : engine_(engine) {}

  base::JsonWriter SyncAll(const base::Context& ctx, const ProgressFunc& progress) override {
    return StatsJson(engine_->SyncAll(ctx, WrapProgress(progress)));
  }
  base::JsonWriter ResyncAll(const base::Context& ctx, const ProgressFunc& progress) override {
    return StatsJson(engine_->ResyncAll(ctx, WrapProgress(progress)));
  }
  base::Status SyncSingleSession(const std::string& session_id) override {
    return engine_->SyncSingleSession(session_id);
  }
  std::string FindSourceFile(const std::string& session_id) override {
    return engine_->FindSourceFile(session_id);
  }
  int64_t LastSyncUnixNanos() override { return engine_->LastSync().UnixNanos(); }
  base::JsonWriter LastSyncStats() override { return StatsJson(engine_->LastSyncStats()); }
  void SetAgentDirs(const std::map<std::string, std::vector<std::string>>& dirs) override {
    engine_->SetAgentDirs(dirs);
  }

 private:
  sync::Engine* const engine_;
};

}  // namespace

std::shared_ptr<SyncService> NewEngineSyncService(sync::Engine* engine) {
  // Checked once here, so the methods can use engine_ without testing it.
  if (engine == nullptr) return nullptr;
  return std::make_shared<EngineSyncService>(engine);
}

}  // namespace tarnwick::server
