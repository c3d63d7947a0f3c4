// The paging parameters of the search, session-list, message and report
// routes, sent through an in-process server's whole handler chain over a
// small index. Every answer is a page or a 400 with its reason, as JSON: a
// crash, a 500 or a page that breaks its own counts is a finding.
//
// Input: the first byte picks the route (and whether the rest is the raw
// query text); otherwise the rest is split at line feeds into the values of
// the route's parameters, in the order listed below, each percent-encoded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/db/db.h"
#include "internal/server/http/recorder.h"
#include "internal/server/server.h"

namespace {

using nlohmann::json;
using tarnwick::fuzz::ScratchDir;

void Fail(const char* what, std::string_view target, std::string_view body) {
  std::fprintf(stderr, "%s\n  target: %.*s\n  answer: %.*s\n", what, static_cast<int>(target.size()),
               target.data(), static_cast<int>(std::min<size_t>(body.size(), 2000)), body.data());
  std::abort();
}

struct Route {
  const char* path;
  std::vector<const char*> params;
  const char* list;  // the answer's key holding the page, "" for none
};

// The sessions' messages read "paging word <i> of <id>", so "paging" finds
// every session.
const Route kRoutes[] = {
    {"/api/v1/search", {"cursor", "limit", "q", "sort", "project"}, "results"},
    {"/api/v1/sessions",
     {"cursor", "limit", "min_messages", "max_messages", "min_user_messages", "date_from", "date_to", "date",
      "active_since"},
     "sessions"},
    {"/api/v1/sessions/fz-1/messages", {"from", "limit", "direction"}, "messages"},
    {"/api/v1/analytics/summary", {"from", "to", "min_user_messages", "dow", "hour", "timezone"}, ""},
    {"/api/v1/usage/top-sessions", {"limit", "from", "to"}, ""},
};

tarnwick::server::Server& Api() {
  using namespace tarnwick;
  static std::unique_ptr<db::DB> index;
  static std::unique_ptr<server::Server> srv = [] {
    auto opened = db::DB::Open(ScratchDir() + "/sessions.db");
    if (!opened.ok()) Fail("open index", "", opened.status().message());
    index = std::move(opened).value();
    for (int s = 1; s <= 3; ++s) {
      db::Session session;
      session.id = "fz-" + std::to_string(s);
      session.project = s == 1 ? "alpha" : "beta";
      session.machine = "local";
      session.agent = "claude";
      session.first_message = "paging word 0 of " + session.id;
      session.started_at = "2026-01-0" + std::to_string(s) + "T10:00:00Z";
      session.ended_at = "2026-01-0" + std::to_string(s) + "T11:00:00Z";
      session.message_count = 6;
      session.user_message_count = 3;
      if (!index->UpsertSession(session).ok()) Fail("write session", session.id, "");
      std::vector<db::Message> msgs;
      for (int i = 0; i < 6; ++i) {
        db::Message m;
        m.session_id = session.id;
        m.ordinal = i;
        m.role = i % 2 == 0 ? "user" : "assistant";
        m.content = "paging word " + std::to_string(i) + " of " + session.id;
        m.content_length = static_cast<int64_t>(m.content.size());
        m.timestamp = session.started_at.value();
        msgs.push_back(std::move(m));
      }
      if (!index->ReplaceSessionMessages(session.id, msgs).ok()) Fail("write messages", session.id, "");
    }
    server::Options opts;
    opts.data_dir = ScratchDir() + "/data";
    return server::Server::New(opts, index.get());
  }();
  return *srv;
}

std::string Escape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The answer of one request: 200 with a page whose count matches it, or 400
// with {"error": <text>}.
void CheckAnswer(const Route& route, const std::string& target, const tarnwick::server::ResponseRecorder& rec) {
  const std::string& body = rec.body();
  if (rec.status() != 200 && rec.status() != 400) Fail("neither a page nor a refusal", target, body);
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_array())) Fail("answer is not JSON", target, body);
  if (rec.status() == 400) {
    if (!j.is_object() || !j.contains("error") || !j["error"].is_string() || j["error"].get<std::string>().empty())
      Fail("refusal without a reason", target, body);
    return;
  }
  if (*route.list == '\0') return;
  const json& page = j[route.list];
  if (!page.is_array() && !page.is_null()) Fail("page is not a list", target, body);
  const size_t rows = page.is_array() ? page.size() : 0;
  if (rows > 1000) Fail("page longer than any limit", target, body);
  if (j.contains("count") && j["count"] != rows) Fail("count is not the page's length", target, body);
  if (j.contains("next") && (!j["next"].is_number_integer() || j["next"].get<int64_t>() < 0))
    Fail("next offset is negative", target, body);
  if (j.contains("total") && j["total"].get<int64_t>() < static_cast<int64_t>(rows))
    Fail("total below the page's length", target, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  if (size == 0 || size > 4096) return 0;
  const uint8_t pick = bytes[0];
  const Route& route = kRoutes[(pick & 0x7f) % std::size(kRoutes)];
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  std::string target = route.path;
  if (pick & 0x80) {
    // The query text as it came: the server's own decoding reads it.
    target += "?";
    target += rest;
  } else {
    std::string query;
    for (const char* name : route.params) {
      if (rest.empty()) break;
      size_t nl = rest.find('\n');
      std::string_view value = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      query += (query.empty() ? "" : "&") + std::string(name) + "=" + Escape(value);
    }
    // The search needs a word; without one given, the word of every session.
    if (route.list == std::string_view("results") && query.find("&q=") == std::string::npos &&
        !query.starts_with("q=")) {
      query += (query.empty() ? "" : "&") + std::string("q=paging");
    }
    if (!query.empty()) target += "?" + query;
  }

  server::Headers headers;
  headers.Set("Host", "127.0.0.1:3815");
  auto req = server::Request::New("GET", target, std::move(headers));
  if (!req.ok()) return 0;  // not a request target the listener would pass on
  server::ResponseRecorder rec;
  Api().Handler()(rec, *req);
  CheckAnswer(route, target, rec);
  return 0;
}
