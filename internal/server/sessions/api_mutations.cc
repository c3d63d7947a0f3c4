// Rename, trash, restore and permanent delete of sessions; pins and stars.
//
// Failures the routes do not expect are logged and answered 500 "internal
// error", so the store's own text never reaches the client. Read-only
// stores refuse every change with 501; a change refused for lack of space
// is answered 507 "disk full: ...".
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/server/analytics/governance_cache.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/local/context_files.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

namespace {

// The label and the status text go to the log only; the client gets the same fixed text whatever
// failed.
void InternalError(ResponseWriter& w, std::string_view what, const base::Status& st) {
  base::Logf("{}: {}", what, st.message());
  WriteError(w, 500, "internal error");
}

// A changing store call failed: the read-only answer, else the logged 500.
void WriteFailed(ResponseWriter& w, std::string_view what, const base::Status& st) {
  // Each check returns true once it has answered, so the order matters only in that the general
  // 500 comes last and exactly one answer is written.
  if (HandleReadOnly(w, st)) return;
  if (HandleDiskFull(w, what, st)) return;
  InternalError(w, what, st);
}

// A reading store call failed: nothing for a departed client, else as above.
void ReadFailed(ResponseWriter& w, std::string_view what, const base::Status& st) {
  // Comes before the log call, so a request that ended early is not logged as an internal error.
  if (HandleContextError(w, st)) return;
  InternalError(w, what, st);
}

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

// The JSON body as one value; nullopt when it does not parse.
std::optional<nlohmann::json> ParseBody(const std::string& body) {
  // With exceptions off, nlohmann::json reports bad input as a discarded value instead of
  // throwing. An empty body does not parse either, so routes whose body is optional must test for
  // that first.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The message id of the path as a signed 64-bit decimal integer.
std::optional<int64_t> ParseMessageID(const std::string& text) { return ParseDecimalInt(text); }

}  // namespace

// Drops results computed over the set of sessions. Trashing, restoring and deleting call it after
// the store call has succeeded; renames, pins and stars leave the caches alone. The context files
// cache may be absent, hence the null test.
void ClearIndexCaches(Server& s) {
  s.governance_cache().Clear();
  if (ContextFilesCache* cache = s.context_files_cache()) cache->Clear();
}

// ---- Rename and trash ----

void handleRenameSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string id = r.PathValue("id");
  db::Store* store = s.store();
  // The lookup runs before the body is parsed and before the store is asked for write access, so
  // an unknown session is answered 404 even when the body is broken or the store is read-only.
  auto found = store->GetSession(r.context(), id);
  if (!found.ok()) return ReadFailed(w, "rename session lookup", found.status());
  if (!found->has_value()) return WriteError(w, 404, "session not found");

  std::optional<nlohmann::json> body = ParseBody(r.body());
  std::optional<std::string> name;
  if (!body || !body->is_object()) return WriteError(w, 400, "invalid JSON body");
  // The name stays unset for a missing key, null or an empty string, and all three clear the
  // stored name: {}, {"display_name":null} and {"display_name":""} have the same effect. Any other
  // non-string value is refused with 400.
  if (auto it = body->find("display_name"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return WriteError(w, 400, "invalid JSON body");
    name = it->get<std::string>();
    if (name->empty()) name.reset();
  }

  // WritableLocal returns null for a store that takes no changes. Turning that into kErrReadOnly
  // lets both cases leave through the same WriteFailed call.
  db::DB* local = store->WritableLocal();
  base::Status st = local != nullptr ? local->RenameSession(id, name) : db::kErrReadOnly;
  if (!st.ok()) return WriteFailed(w, "rename session", st);

  // Read again so that the reply shows what is stored after the change. The session can disappear
  // between the rename and this read, which is why the 404 is repeated.
  auto after = store->GetSession(r.context(), id);
  if (!after.ok()) return ReadFailed(w, "rename session readback", after.status());
  if (!after->has_value()) return WriteError(w, 404, "session not found");
  WriteJSON(w, 200, [&](base::JsonWriter& j) { db::WriteJson(j, **after); });
}

void handleDeleteSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string id = r.PathValue("id");
  // GetSessionFull also finds sessions already in the trash, which GetSession does not. That is
  // what lets a second delete of the same session end in 204 rather than 404.
  auto found = s.store()->GetSessionFull(r.context(), id);
  if (!found.ok()) return ReadFailed(w, "delete session lookup", found.status());
  if (!found->has_value()) return WriteError(w, 404, "session not found");
  db::DB* local = s.store()->WritableLocal();
  base::Status st = local != nullptr ? local->SoftDeleteSession(id) : db::kErrReadOnly;
  if (!st.ok()) return WriteFailed(w, "soft delete session", st);
  // Cleared only after the change went through and before the answer, so that a client which
  // reloads on seeing the 204 does not get results from before it.
  ClearIndexCaches(s);
  NoContent(w);
}

void handleRestoreSession(Server& s, ResponseWriter& w, const Request& r) {
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return WriteFailed(w, "restore session", db::kErrReadOnly);
  auto n = local->RestoreSession(r.PathValue("id"));
  if (!n.ok()) return WriteFailed(w, "restore session", n.status());
  // The store reports how many sessions it restored. Zero covers both an unknown id and a session
  // that is not trashed; the two are not told apart.
  if (*n == 0) return WriteError(w, 404, "session not found or not in trash");
  ClearIndexCaches(s);
  NoContent(w);
}

void handlePermanentDeleteSession(Server& s, ResponseWriter& w, const Request& r) {
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return WriteFailed(w, "permanent delete session", db::kErrReadOnly);
  // The trash check is part of the store call, so no separate lookup is made here that could be
  // outdated by the time of the delete.
  auto n = local->DeleteSessionIfTrashed(r.PathValue("id"));
  if (!n.ok()) return WriteFailed(w, "permanent delete session", n.status());
  // Zero again means unknown or not trashed, but here the status is 409, unlike the 404 of
  // restore, although the text is the same.
  if (*n == 0) return WriteError(w, 409, "session not found or not in trash");
  ClearIndexCaches(s);
  NoContent(w);
}

void handleListTrash(Server& s, ResponseWriter& w, const Request& r) {
  // A store without a local index has no trash.
  db::DB* local = s.store()->Local();
  auto sessions = local != nullptr ? local->ListTrashedSessions(r.context())
                                   : base::Result<std::vector<db::Session>>(std::vector<db::Session>{});
  // A context error can end this without a body, so nothing may be written after it.
  if (!sessions.ok()) return ReadFailed(w, "list trashed sessions", sessions.status());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("sessions");
    db::WriteJsonArray(j, *sessions);
    j.EndObject();
  });
}

void handleEmptyTrash(Server& s, ResponseWriter& w, const Request&) {
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return WriteFailed(w, "empty trash", db::kErrReadOnly);
  auto n = local->EmptyTrash();
  if (!n.ok()) return WriteFailed(w, "empty trash", n.status());
  ClearIndexCaches(s);
  // Emptying an empty trash is a success: the reply is 200 with "deleted" 0.
  WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject().KV("deleted", *n).EndObject(); });
}

// ---- Pins ----

void handlePinMessage(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<int64_t> message_id = ParseMessageID(r.PathValue("messageId"));
  if (!message_id) return WriteError(w, 400, "invalid message id");
  std::optional<std::string> note;
  // The body is optional: blank or whitespace-only text pins without a note. Without this test it
  // would reach ParseBody, fail to parse and be answered 400.
  if (!base::TrimSpace(r.body()).empty()) {
    std::optional<nlohmann::json> body = ParseBody(r.body());
    if (!body || !body->is_object()) return WriteError(w, 400, "invalid JSON body");
    // A missing or null note leaves it unset, but an empty string is passed on as given, unlike
    // the display name in the rename route.
    if (auto it = body->find("note"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return WriteError(w, 400, "invalid JSON body");
      note = it->get<std::string>();
    }
  }
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return WriteFailed(w, "pin message", db::kErrReadOnly);
  // Pinning a message that is already pinned keeps its id and replaces the note, so a repeated
  // call without a note removes the old one.
  auto pin = local->PinMessage(r.PathValue("id"), *message_id, note);
  if (!pin.ok()) return WriteFailed(w, "pin message", pin.status());
  // Zero stands for a message that is not part of the session in the path, so it can never be a
  // valid pin id here.
  if (*pin == 0) return WriteError(w, 400, "message does not belong to this session");
  WriteJSON(w, 201, [&](base::JsonWriter& j) { j.BeginObject().KV("id", *pin).EndObject(); });
}

void handleUnpinMessage(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<int64_t> message_id = ParseMessageID(r.PathValue("messageId"));
  if (!message_id) return WriteError(w, 400, "invalid message id");
  db::DB* local = s.store()->WritableLocal();
  base::Status st = local != nullptr ? local->UnpinMessage(r.PathValue("id"), *message_id) : db::kErrReadOnly;
  if (!st.ok()) return WriteFailed(w, "unpin message", st);
  NoContent(w);
}

namespace {

// Shared by both pin routes; session_id is handed to the store as the filter and `what` labels the
// log line if the read fails.
void ListPins(Server& s, ResponseWriter& w, const Request& r, std::string_view session_id,
              std::string_view what) {
  // A store without a local index has no pins.
  db::DB* local = s.store()->Local();
  auto pins = local != nullptr
                  ? local->ListPinnedMessages(r.context(), session_id)
                  : base::Result<std::vector<db::PinnedMessage>>(std::vector<db::PinnedMessage>{});
  if (!pins.ok()) return ReadFailed(w, what, pins.status());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    // The array is opened before the loop, so no pins gives [] and not null.
    j.BeginObject().Key("pins").BeginArray();
    for (const auto& p : *pins) api::WritePinnedMessage(j, p);
    j.EndArray().EndObject();
  });
}

}  // namespace

void handleListPins(Server& s, ResponseWriter& w, const Request& r) { ListPins(s, w, r, "", "list pins"); }

void handleListSessionPins(Server& s, ResponseWriter& w, const Request& r) {
  // An unknown session has no pins: it is answered 404, as its own route
  // answers it.
  if (!SessionKnown(s, w, r)) return;
  ListPins(s, w, r, r.PathValue("id"), "list session pins");
}

// ---- Stars ----

void handleStarSession(Server& s, ResponseWriter& w, const Request& r) {
  db::DB* local = s.store()->WritableLocal();
  if (local == nullptr) return WriteFailed(w, "star session", db::kErrReadOnly);
  // The value tells whether the session exists, not whether the star is new: starring twice
  // succeeds both times.
  auto exists = local->StarSession(r.PathValue("id"));
  if (!exists.ok()) return WriteFailed(w, "star session", exists.status());
  if (!*exists) return WriteError(w, 404, "session not found");
  NoContent(w);
}

void handleUnstarSession(Server& s, ResponseWriter& w, const Request& r) {
  db::DB* local = s.store()->WritableLocal();
  // No existence check here, so removing a star from an unknown or unstarred session also ends in
  // 204.
  base::Status st = local != nullptr ? local->UnstarSession(r.PathValue("id")) : db::kErrReadOnly;
  if (!st.ok()) return WriteFailed(w, "unstar session", st);
  NoContent(w);
}

void handleListStarred(Server& s, ResponseWriter& w, const Request& r) {
  // A store without a local index has no stars.
  db::DB* local = s.store()->Local();
  auto ids = local != nullptr ? local->ListStarredSessionIDs(r.context())
                              : base::Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!ids.ok()) return ReadFailed(w, "list starred", ids.status());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("session_ids").BeginArray();
    for (const auto& id : *ids) j.String(id);
    j.EndArray().EndObject();
  });
}

void handleBulkStar(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<nlohmann::json> body = ParseBody(r.body());
  if (!body || !body->is_object()) return WriteError(w, 400, "invalid request body");
  std::vector<std::string> ids;
  // A missing or null list counts as an empty one; a value of another type is refused.
  if (auto it = body->find("session_ids"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return WriteError(w, 400, "invalid request body");
    // The whole list is checked before the store is touched, so ["s1", 2] is answered 400 and
    // stars nothing, not even s1.
    for (const auto& v : *it) {
      if (!v.is_string()) return WriteError(w, 400, "invalid request body");
      ids.push_back(v.get<std::string>());
    }
  }
  // Returns before the write access check, so an empty list gets 204 even on a read-only store.
  if (ids.empty()) return NoContent(w);
  db::DB* local = s.store()->WritableLocal();
  // Ids the index does not know are no error in bulk, whereas the single star route answers them
  // 404.
  base::Status st = local != nullptr ? local->BulkStarSessions(ids) : db::kErrReadOnly;
  if (!st.ok()) return WriteFailed(w, "bulk star", st);
  NoContent(w);
}

}  // namespace tarnwick::server
