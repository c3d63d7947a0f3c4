// One session's tool timing and its activity over time. An unknown session
// is answered 404, as its own route answers it; one in the trash still has
// its reports.
#include "internal/db/store.h"
#include "internal/reports/report_table.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

void handleGetTiming(Server& s, ResponseWriter& w, const Request& r) {
  if (!SessionKnown(s, w, r)) return;
  auto timing = reports::Run(reports::kSessionTiming, *s.store(), r.context(), r.PathValue("id"));
  if (!timing.ok()) {
    if (HandleContextError(w, timing.status())) return;
    WriteError(w, 500, timing.status().message());
    return;
  }
  db::SessionTiming empty;
  empty.session_id = std::string(r.PathValue("id"));
  const db::SessionTiming& t = timing->has_value() ? **timing : empty;
  WriteJSON(w, 200, [&](base::JsonWriter& j) { db::WriteSessionTiming(j, t); });
}

void handleGetSessionActivity(Server& s, ResponseWriter& w, const Request& r) {
  if (!SessionKnown(s, w, r)) return;
  auto activity = reports::Run(reports::kSessionActivity, *s.store(), r.context(), r.PathValue("id"));
  if (!activity.ok()) {
    if (HandleContextError(w, activity.status())) return;
    WriteError(w, 500, activity.status().message());
    return;
  }
  db::SessionActivityResponse empty;
  const db::SessionActivityResponse& a = activity->has_value() ? **activity : empty;
  WriteJSON(w, 200, [&](base::JsonWriter& j) { db::WriteSessionActivity(j, a); });
}

}  // namespace tarnwick::server
