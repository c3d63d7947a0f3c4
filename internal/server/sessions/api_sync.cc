// The sync and resync triggers, the sync status and the index lists.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/db/store.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

// Takes the lock exclusively, as sync_service reads the pointer from other threads under the
// shared lock.
void Server::SetSyncService(std::shared_ptr<SyncService> sync) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  sync_ = std::move(sync);
}

// Returns a copy of the pointer, not a reference. A handler holding it keeps its service alive
// through a long sync, even if SetSyncService replaces it meanwhile.
std::shared_ptr<SyncService> Server::sync_service() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return sync_;
}

namespace {

enum class SyncKind { kIncremental, kFull };

// Runs the sync inside the request and answers with its stats. Where the writer can stream,
// progress events come first and "done" last; otherwise one JSON reply is sent at the end.
void TriggerSync(Server& s, ResponseWriter& w, const Request& r, SyncKind kind) {
  std::shared_ptr<SyncService> sync = s.sync_service();
  if (sync == nullptr) return WriteError(w, 501, "not available in remote mode");
  // Captures by reference, which holds because both uses finish before this function returns.
  auto run = [&](const SyncService::ProgressFunc& progress) {
    return kind == SyncKind::kFull ? sync->ResyncAll(r.context(), progress)
                                   : sync->SyncAll(r.context(), progress);
  };
  auto stream = SSEStream::New(w);
  if (!stream.ok()) {
    base::JsonWriter stats = run(nullptr);
    // The caches are cleared before the answer goes out, so that a client that reloads on seeing
    // it does not get lists kept from before the sync.
    ClearIndexCaches(s);
    WriteJSON(w, 200, stats);
    return;
  }
  // The engine reports on this thread, so events go out one at a time.
  base::JsonWriter stats = run([&](const base::JsonWriter& p) { stream->SendJSON("progress", p); });
  // Must come before "done", for the same reason as in the plain reply.
  ClearIndexCaches(s);
  stream->SendJSON("done", stats);
}

struct CatalogueFlags {
  bool exclude_one_shot;
  bool exclude_automated;
};

// The values are given in the order of the struct's fields; both are bool, so a swap would compile
// unnoticed. With no parameters, one-shot sessions are left out and automated ones kept.
CatalogueFlags ReadFlags(const Request& r) {
  return {r.Query("include_one_shot") != "true", r.Query("exclude_automated") == "true"};
}

// Writes a catalogue result, or the failure.
template <typename T, typename F>
void Answer(ResponseWriter& w, const base::Result<T>& res, F&& encode) {
  if (!res.ok()) {
    // A context error is dealt with first and ends the answer there; other failures become a 500.
    if (HandleContextError(w, res.status())) return;
    WriteError(w, 500, res.status().message());
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) { encode(j, *res); });
}

}  // namespace

void handleTriggerSync(Server& s, ResponseWriter& w, const Request& r) {
  TriggerSync(s, w, r, SyncKind::kIncremental);
}

void handleTriggerResync(Server& s, ResponseWriter& w, const Request& r) { TriggerSync(s, w, r, SyncKind::kFull); }

// Without a sync service this still answers 200, with an empty time and null stats, where the
// triggers answer 501.
void handleSyncStatus(Server& s, ResponseWriter& w, const Request&) {
  std::shared_ptr<SyncService> sync = s.sync_service();
  if (sync == nullptr) {
    WriteJSON(w, 200, [](base::JsonWriter& j) { j.BeginObject().KV("last_sync", "").Key("stats").Null().EndObject(); });
    return;
  }
  int64_t last = sync->LastSyncUnixNanos();
  std::string last_text;
  // Zero stands for no sync yet and leaves the text empty, so it is not shown as a date in 1970.
  if (last != 0) {
    int64_t secs = last / 1000000000;
    // Division rounds toward zero, so a time before 1970 with a fraction needs one second less:
    // -1500000000 gives -1 with remainder -500000000, and becomes -2.
    if (last % 1000000000 < 0) --secs;
    last_text = api::LocalRFC3339(secs);
  }
  base::JsonWriter stats = sync->LastSyncStats();
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    // The stats are already JSON text, so they go in raw; writing them as a string would quote
    // them.
    j.BeginObject().KV("last_sync", last_text).Key("stats").Raw(stats.str()).EndObject();
  });
}

void handleGetStats(Server& s, ResponseWriter& w, const Request& r) {
  CatalogueFlags f = ReadFlags(r);
  Answer(w, s.store()->GetStats(r.context(), f.exclude_one_shot, f.exclude_automated),
         [](base::JsonWriter& j, const db::Stats& st) { api::WriteStats(j, st); });
}

// The list is wrapped in an object, and an empty one still gives an empty array, not null.
void handleListProjects(Server& s, ResponseWriter& w, const Request& r) {
  CatalogueFlags f = ReadFlags(r);
  Answer(w, s.store()->GetProjects(r.context(), f.exclude_one_shot, f.exclude_automated),
         [](base::JsonWriter& j, const std::vector<db::ProjectInfo>& list) {
           j.BeginObject().Key("projects").BeginArray();
           for (const auto& p : list) api::WriteProjectInfo(j, p);
           j.EndArray().EndObject();
         });
}

void handleListMachines(Server& s, ResponseWriter& w, const Request& r) {
  CatalogueFlags f = ReadFlags(r);
  Answer(w, s.store()->GetMachines(r.context(), f.exclude_one_shot, f.exclude_automated),
         [](base::JsonWriter& j, const std::vector<std::string>& list) {
           j.BeginObject().Key("machines").BeginArray();
           for (const auto& m : list) j.String(m);
           j.EndArray().EndObject();
         });
}

void handleListAgents(Server& s, ResponseWriter& w, const Request& r) {
  CatalogueFlags f = ReadFlags(r);
  Answer(w, s.store()->GetAgents(r.context(), f.exclude_one_shot, f.exclude_automated),
         [](base::JsonWriter& j, const std::vector<db::AgentInfo>& list) {
           j.BeginObject().Key("agents").BeginArray();
           for (const auto& a : list) api::WriteAgentInfo(j, a);
           j.EndArray().EndObject();
         });
}

}  // namespace tarnwick::server
