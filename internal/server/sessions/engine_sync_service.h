// The sync service of the session routes over the process's sync engine.
//
// The adapter owns nothing but the borrowed engine pointer; it forwards each
// call and turns the engine's records into their JSON forms. It is as
// thread-safe as the engine (every call may come from any request thread;
// the engine serialises the syncs itself).
#ifndef TARNWICK_INTERNAL_SERVER_SESSIONS_ENGINE_SYNC_SERVICE_H_
#define TARNWICK_INTERNAL_SERVER_SESSIONS_ENGINE_SYNC_SERVICE_H_

#include <memory>

#include "internal/server/sessions/session_routes.h"

namespace tarnwick::sync {
class Engine;
}  // namespace tarnwick::sync

namespace tarnwick::server {

// A SyncService over `engine`, which must outlive the service (and every
// request that may still use it). A null engine gives a null service.
std::shared_ptr<SyncService> NewEngineSyncService(sync::Engine* engine);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SESSIONS_ENGINE_SYNC_SERVICE_H_
