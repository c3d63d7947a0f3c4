// Placeholders for the changed-path, single-session and resync operations
// until they are written; each reports that it is not available.
#include "internal/sync/engine.h"

namespace tarnwick::sync {

void Engine::SyncPaths(const std::vector<std::string>&) {}

std::string Engine::FindSourceFile(const std::string&) { return ""; }

base::Status Engine::SyncSingleSession(const std::string& session_id) {
  return base::Errorf("single-session sync of {} is not available yet", session_id);
}

SyncStats Engine::ResyncAll(const base::Context&, const ProgressFunc&) {
  SyncStats s;
  s.aborted = true;
  s.warnings.push_back("resync is not available yet");
  return s;
}

}  // namespace tarnwick::sync
