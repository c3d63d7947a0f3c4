// One session's messages in pages, its tool calls and its usage.
#include <string>

#include "internal/db/store.h"
#include "internal/reports/report_table.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

namespace {

constexpr int64_t kDefaultMessageLimit = 100;
constexpr int64_t kMaxMessageLimit = 1000;
// The largest signed 32-bit value, used as the start of a descending page when the request names
// none, so that such a page begins at the session's last messages.
constexpr int64_t kTopOrdinal = 2147483647;

// Writes an error as an object with "code" and "message", so a client can branch on the code; only
// the usage route below answers in this shape.
void WriteUsageError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, [&](base::JsonWriter& j) { j.BeginObject().KV("code", code).KV("message", message).EndObject(); });
}

}  // namespace

void handleGetMessages(Server& s, ResponseWriter& w, const Request& r) {
  int64_t limit = 0;
  if (!ParseIntParam(w, r, "limit", &limit)) return;
  // Zero and negative limits fall back to the default and large ones are cut: limit=0 gives 100,
  // limit=-5 gives 100, limit=5000 gives 1000.
  if (limit <= 0) limit = kDefaultMessageLimit;
  if (limit > kMaxMessageLimit) limit = kMaxMessageLimit;
  bool ascending = r.Query("direction") != "desc";
  int64_t from = ascending ? 0 : kTopOrdinal;
  // Parsed only when given, so the start chosen by direction survives otherwise. A failed parse
  // ends the handler without a further answer, since ParseIntParam was handed the writer.
  if (!r.Query("from").empty() && !ParseIntParam(w, r, "from", &from)) return;

  auto msgs = s.store()->GetMessages(r.context(), r.PathValue("id"), from, limit, ascending);
  if (!msgs.ok()) {
    // True means the failure has been dealt with, so the 500 below must not follow.
    if (HandleContextError(w, msgs.status())) return;
    WriteError(w, 500, msgs.status().message());
    return;
  }
  if (msgs->empty()) {
    // No page of messages: for a session the index does not hold, the
    // answer of the session route, not an empty page.
    auto session = s.store()->GetSession(r.context(), r.PathValue("id"));
    if (!session.ok()) {
      if (HandleContextError(w, session.status())) return;
      WriteError(w, 500, session.status().message());
      return;
    }
    if (!session->has_value()) return WriteError(w, 404, "session not found");
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("messages");
    // An empty page is written as null, whereas the tool call route writes its list as an array
    // even when empty.
    if (msgs->empty()) {
      j.Null();
    } else {
      db::WriteJsonArray(j, *msgs);
    }
    // Counts the messages of this page, at most the limit, not those of the whole session.
    j.KV("count", static_cast<int64_t>(msgs->size())).EndObject();
  });
}

void handleGetToolCalls(Server& s, ResponseWriter& w, const Request& r) {
  auto calls = s.store()->GetSessionToolCalls(r.context(), r.PathValue("id"));
  if (!calls.ok()) {
    if (HandleContextError(w, calls.status())) return;
    WriteError(w, 500, calls.status().message());
    return;
  }
  // The session is looked up only when there are no calls, because calls already prove it exists.
  // SessionKnown has answered when it returns false.
  if (calls->empty() && !SessionKnown(s, w, r)) return;
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("tool_calls");
    db::WriteJsonArray(j, *calls);
    j.KV("count", static_cast<int64_t>(calls->size())).EndObject();
  });
}

void handleGetSessionUsage(Server& s, ResponseWriter& w, const Request& r) {
  auto usage = reports::Run(reports::kSessionUsage, *s.store(), r.context(), r.PathValue("id"));
  if (!usage.ok()) {
    if (HandleContextError(w, usage.status())) return;
    WriteUsageError(w, 500, "usage_query_failed", "failed to query session usage");
    return;
  }
  // Two layers: a failed status is a query error, while a good status holding no value means the
  // session was not found. Hence the double dereference further down.
  if (!usage->has_value()) {
    WriteUsageError(w, 404, "session_not_found", "session not found");
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) { api::WriteSessionUsage(j, **usage); });
}

}  // namespace tarnwick::server
