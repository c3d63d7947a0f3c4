// Full-text search over every session.
#include <string>

#include "internal/base/utf8.h"
#include "internal/db/search.h"
#include "internal/db/store.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"

namespace tarnwick::server {

namespace {

constexpr int64_t kDefaultSearchLimit = 50;
constexpr int64_t kMaxSearchLimit = 500;

}  // namespace

void handleSearch(Server& s, ResponseWriter& w, const Request& r) {
  std::string query(base::TrimSpace(r.Query("q")));
  if (query.empty()) {
    WriteError(w, 400, "query required");
    return;
  }
  int64_t limit = 0;
  if (!ParseIntParam(w, r, "limit", &limit)) return;
  if (limit <= 0) limit = kDefaultSearchLimit;
  if (limit > kMaxSearchLimit) limit = kMaxSearchLimit;
  int64_t cursor = 0;
  if (!ParseIntParam(w, r, "cursor", &cursor)) return;
  // A cursor whose page would end past the int64 range names no page.
  if (base::Result<int64_t> offset = db::SearchPageOffset(cursor, limit); !offset.ok()) {
    WriteError(w, 400, offset.status().message());
    return;
  }
  std::string sort = r.Query("sort") == "recency" ? "recency" : "relevance";

  db::Store* store = s.store();
  if (!store->HasFTS()) {
    WriteError(w, 501, "search not available");
    return;
  }
  db::SearchFilter f;
  f.query = db::PrepareFTSQuery(query);
  f.project = r.Query("project");
  f.sort = sort;
  f.cursor = cursor;
  f.limit = limit;
  auto page = store->Search(r.context(), f);
  if (!page.ok()) {
    if (HandleContextError(w, page.status())) return;
    // A query the search cannot run is the request's fault ("invalid search
    // query: ..." with the reason).
    WriteError(w, page.status().As<db::SearchInputError>() != nullptr ? 400 : 500, page.status().message());
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("query", query).Key("results").BeginArray();
    for (const auto& res : page->results) api::WriteSearchResult(j, res);
    j.EndArray();
    j.KV("count", static_cast<int64_t>(page->results.size())).KV("next", page->next_cursor);
    // How the query was read, when not as typed (a lone operator searched
    // as a word, a query without a word searched for nothing).
    if (!page->notice.empty()) j.KV("notice", page->notice);
    j.EndObject();
  });
}

}  // namespace tarnwick::server
