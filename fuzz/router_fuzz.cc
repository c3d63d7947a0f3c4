// Request-path cleaning and routing: every answer is a route, a redirect
// that ends (the redirect's target is answered without another redirect),
// 405 or 404; and the path helpers never let a cleaned relative name climb
// out of the directory it is joined to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/paths.h"
#include "internal/server/http/router.h"

namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const tarnwick::server::Router& Routes() {
  static tarnwick::server::Router* router = [] {
    auto* r = new tarnwick::server::Router;
    // The shapes the server registers: a catch-all application, exact
    // routes, wildcards, a subtree and method-only variants.
    const char* patterns[] = {
        "/",
        "GET /healthz",
        "/assets/",
        "GET /api/v1/sessions",
        "GET /api/v1/sessions/{id}",
        "DELETE /api/v1/sessions/{id}",
        "GET /api/v1/sessions/{id}/messages",
        "PUT /api/v1/sessions/{id}/star",
        "GET /api/v1/sessions/{id}/export",
        "POST /api/v1/sessions/{id}/messages/{messageId}/pin",
        "POST /api/v1/sessions/upload",
        "GET /debug/pprof/",
        "GET /api/v1/version",
    };
    for (const char* p : patterns) {
      auto st = r->Handle(p, [](tarnwick::server::ResponseWriter&, const tarnwick::server::Request&) {});
      if (!st.ok()) Fail("registering a route", st.message());
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "OPTIONS"};
  std::string_view method = kMethods[bytes[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  server::Router::Match m = Routes().Find(method, path, query);
  if (!m.redirect.empty()) {
    if (m.handler != nullptr) Fail("redirect with a handler", target);
    std::string_view to = m.redirect;
    size_t tq = to.find('?');
    server::Router::Match again = Routes().Find(method, to.substr(0, tq),
                                                tq == std::string_view::npos ? std::string_view() : to.substr(tq + 1));
    if (!again.redirect.empty()) Fail("redirect loop", std::string(target) + " -> " + m.redirect + " -> " + again.redirect);
    if (!m.redirect.starts_with('/') || m.redirect.starts_with("//")) Fail("redirect leaves the origin", m.redirect);
  }

  // Path helpers: cleaning is idempotent, and a name cleaned as an absolute
  // path stays inside any root it is joined to.
  std::string cleaned = base::CleanPath(path);
  if (base::CleanPath(cleaned) != cleaned) Fail("CleanPath not idempotent", path);
  std::string rooted = base::CleanPath("/" + std::string(path));
  std::string joined = base::JoinPath("/srv/root", rooted);
  if (!base::IsWithin("/srv/root", joined)) Fail("joined path escapes its root", path);
  return 0;
}
