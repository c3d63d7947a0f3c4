// The session list, one session's detail, its children and the find within
// one session. The children of an unknown session, and the find within
// one, are answered 404, as its detail is.
#include <optional>
#include <string>

#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/parser/project.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/sessions/list_cache.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::server {

namespace {

constexpr int64_t kDefaultSessionLimit = 200;
constexpr int64_t kMaxSessionLimit = 500;

}  // namespace

// Refuses an empty name, a leading dot and either kind of slash. The dot rule catches both ".."
// and ".env"; "a/b" fails on the slash, while "a..b" passes.
bool isSafeName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

namespace {

// Reads the list's parameters into `f`; a bad one is answered 400 on `w`
// (and false returned).
bool ParseListFilter(ResponseWriter& w, const Request& r, db::SessionFilter* f) {
  int64_t limit = 0;
  if (!ParseIntParam(w, r, "limit", &limit)) return false;
  // A limit out of range is adjusted, not refused: 0 and -5 become 200, and 501 becomes 500.
  if (limit <= 0) limit = kDefaultSessionLimit;
  if (limit > kMaxSessionLimit) limit = kMaxSessionLimit;

  if (!ParseIntParam(w, r, "min_messages", &f->min_messages)) return false;
  if (!ParseIntParam(w, r, "max_messages", &f->max_messages)) return false;
  if (!ParseIntParam(w, r, "min_user_messages", &f->min_user_messages)) return false;

  f->date = r.Query("date");
  f->date_from = r.Query("date_from");
  f->date_to = r.Query("date_to");
  for (const std::string* d : {&f->date, &f->date_from, &f->date_to}) {
    if (!d->empty() && !IsValidDate(*d)) {
      WriteError(w, 400, "invalid date format: use YYYY-MM-DD");
      return false;
    }
  }
  // Comparing the strings compares the dates, since both have passed the YYYY-MM-DD check:
  // "2026-02-28" sorts before "2026-03-01". Equal dates pass and select one day.
  if (!f->date_from.empty() && !f->date_to.empty() && f->date_from > f->date_to) {
    WriteError(w, 400, "date_from must not be after date_to");
    return false;
  }
  f->active_since = r.Query("active_since");
  if (!f->active_since.empty() && !isValidTimestamp(f->active_since)) {
    WriteError(w, 400, "invalid active_since: use RFC3339 timestamp");
    return false;
  }

  f->limit = limit;
  // Each flag counts only when it is exactly "true"; "TRUE" and "1" read as absent. This one is
  // inverted, so one-shot sessions are left out unless asked for, while automated ones stay in
  // unless refused.
  f->exclude_one_shot = r.Query("include_one_shot") != "true";
  f->include_children = r.Query("include_children") == "true";
  f->exclude_automated = r.Query("exclude_automated") == "true";
  f->include_archived = r.Query("include_archived") == "true";
  f->project = r.Query("project");
  f->exclude_project = r.Query("exclude_project");
  f->machine = r.Query("machine");
  f->agent = r.Query("agent");
  // The cursor is not checked here. ListSessions refuses a bad one, and the handler turns that
  // into a 400.
  f->cursor = r.Query("cursor");
  return true;
}

// Takes every write and sends nothing: the kept-page check parses the
// parameters quietly and leaves a bad one to the handler to answer.
class DiscardWriter final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view) override { return true; }

 private:
  Headers header_;
};

}  // namespace

// Returns true only once the whole reply is written. On false nothing has been written to `w`, so
// the caller can still run the full handler. A request with a cursor is never answered here, as
// handleListSessions keeps first pages only.
bool serveKeptSessionPage(Server& s, ResponseWriter& w, const Request& r) {
  DiscardWriter quiet;
  db::SessionFilter f;
  if (!ParseListFilter(quiet, r, &f) || !f.cursor.empty()) return false;
  std::optional<uint64_t> version = s.list_cache().Version();
  if (!version) return false;
  std::shared_ptr<const std::string> body = s.list_cache().Find(ListCacheKey(f), *version);
  if (body == nullptr) return false;
  WriteJSONBytes(w, 200, *body);
  return true;
}

void handleListSessions(Server& s, ResponseWriter& w, const Request& r) {
  db::SessionFilter f;
  if (!ParseListFilter(w, r, &f)) return;

  // A first page may be answered from the replies kept for this index
  // version (list_cache.h).
  std::string cache_key;
  std::optional<uint64_t> version;
  if (f.cursor.empty()) {
    // The version is read before the query runs. If the index changes in between, the page is
    // filed under the older version; reading it afterwards could file an old page under the new
    // one.
    version = s.list_cache().Version();
    if (version) {
      cache_key = ListCacheKey(f);
      if (std::shared_ptr<const std::string> body = s.list_cache().Find(cache_key, *version)) {
        WriteJSONBytes(w, 200, *body);
        return;
      }
    }
  }
  auto page = s.store()->ListSessions(r.context(), f);
  if (!page.ok()) {
    if (HandleContextError(w, page.status())) return;
    // The other parameters were checked while parsing, so an invalid argument from the store is
    // reported as the cursor's.
    if (page.status().IsInvalidArgument()) {
      WriteError(w, 400, "invalid cursor");
      return;
    }
    WriteError(w, 500, page.status().message());
    return;
  }
  // Built in a local writer, not in a callback, so that the same text can be both sent and kept.
  base::JsonWriter j;
  api::WriteSessionPage(j, *page);
  WriteJSON(w, 200, j);
  // `version` is set only for a first page, so later pages are not kept, and neither is a page
  // whose writer failed.
  if (version && j.status().ok()) s.list_cache().Store(cache_key, *version, j.str());
}

void handleGetSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string id = r.PathValue("id");
  auto session = s.store()->GetSession(r.context(), id);
  if (!session.ok()) {
    if (HandleContextError(w, session.status())) return;
    WriteError(w, 500, session.status().message());
    return;
  }
  // There are two layers: a failed result is a store error, while a good result holding no value
  // means there is no such session.
  if (!session->has_value()) {
    WriteError(w, 404, "session not found");
    return;
  }
  const db::Session& rec = **session;
  // The stored directory wins. A missing one and an empty one are treated alike, and both fall
  // back to the source file; without a local index or a path, `cwd` stays empty.
  std::string cwd = rec.cwd.value_or("");
  if (cwd.empty()) {
    // Only a local index knows the session's source file.
    db::DB* local = s.store()->Local();
    std::string path = local != nullptr ? local->GetSessionFilePath(id) : "";
    if (!path.empty()) cwd = parser::ExtractSessionCwd(path);
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) { api::WriteSessionDetail(j, rec, cwd); });
}

// On false the reply, 404 or an error, has already been written, so the caller must return without
// writing more. It looks up with GetSessionFull, which still finds a session in the trash, where
// the detail route answers 404.
bool SessionKnown(Server& s, ResponseWriter& w, const Request& r) {
  auto session = s.store()->GetSessionFull(r.context(), r.PathValue("id"));
  if (!session.ok()) {
    if (!HandleContextError(w, session.status())) WriteError(w, 500, session.status().message());
    return false;
  }
  if (!session->has_value()) {
    WriteError(w, 404, "session not found");
    return false;
  }
  return true;
}

void handleGetChildSessions(Server& s, ResponseWriter& w, const Request& r) {
  auto children = s.store()->GetChildSessions(r.context(), r.PathValue("id"));
  if (!children.ok()) {
    if (HandleContextError(w, children.status())) return;
    WriteError(w, 500, children.status().message());
    return;
  }
  // The second lookup is made only for an empty list, since a listed child is answer enough. The
  // order of the test matters, because SessionKnown may write the reply.
  if (children->empty() && !SessionKnown(s, w, r)) return;
  WriteJSON(w, 200, [&](base::JsonWriter& j) { db::WriteJsonArray(j, *children); });
}

void handleSearchSession(Server& s, ResponseWriter& w, const Request& r) {
  std::string q = r.Query("q");
  std::vector<int64_t> ordinals;
  // An empty query skips the search but not the check below, so a known session gets an empty list
  // and an unknown one a 404.
  if (!q.empty()) {
    auto found = s.store()->SearchSession(r.context(), r.PathValue("id"), q);
    if (!found.ok()) {
      if (HandleContextError(w, found.status())) return;
      WriteError(w, 500, found.status().message());
      return;
    }
    ordinals = std::move(found).value();
  }
  // Nothing found: for a session the index does not hold, the answer of the
  // session route, as the other routes below it give.
  if (ordinals.empty() && !SessionKnown(s, w, r)) return;
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("ordinals").BeginArray();
    for (int64_t o : ordinals) j.Int(o);
    j.EndArray().EndObject();
  });
}

}  // namespace tarnwick::server
