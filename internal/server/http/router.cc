/*
 * Patterns are parsed into segment lists once, at registration, and requests are then resolved by
 * scanning the routes in turn. Handle compares each new pattern with the registered ones and
 * refuses pairs without a clear winner, which lets Best pick a single route whatever the order of
 * registration. ServeHTTP passes the raw path to Find, which cleans it, splits it and decides
 * between a redirect, a handler and a list of allowed methods. Patterns and request paths are both
 * unescaped segment by segment, so they compare as plain text.
 */
#include "internal/server/http/router.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/gotext.h"
#include "internal/base/paths.h"

namespace tarnwick::server {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 may have.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

// A request path cleaned: a leading "/", "." and ".." resolved, doubled
// slashes collapsed, a trailing slash kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path(p);
  if (path[0] != '/') path.insert(path.begin(), '/');
  std::string cleaned = base::CleanPath(path);
  // The root already ends in its slash: "/a/../" cleans to "/" and must not become "//".
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

// "/a/b/" -> {"a", "b", ""}: the empty last segment stands for the trailing
// slash. Segments are unescaped; an undecodable one is kept as it is (the
// request parser has already refused malformed escapes).
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  // The path must not be empty, or substr throws; "/" alone gives one empty segment.
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Unescaping comes after the split, so an escaped slash ("%2F") stays inside its segment
    // instead of starting a new one.
    auto unescaped = PathUnescape(seg);
    segs.push_back(unescaped ? std::move(*unescaped) : std::string(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

}  // namespace

// Fills `out` as it goes, so after a failure it is half built and must be dropped. On success
// there is at least one segment, which CompareRoutes and Find rely on when they call back(). "GET
// /a/{id}/" becomes method GET and the segments literal "a", wild "id", multi.
base::Status Router::ParsePattern(std::string_view pattern, Route* out) {
  out->pattern = std::string(pattern);
  std::string_view rest = pattern;
  size_t space = pattern.find_first_of(" \t");
  if (space != std::string_view::npos) {
    std::string_view method = pattern.substr(0, space);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return IsTokenChar(c); })) {
      return base::Errorf("invalid method {}", base::Quote(method));
    }
    out->method = std::string(method);
    rest = pattern.substr(space + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '/') return base::Errorf("host/path missing /");
  rest.remove_prefix(1);
  std::set<std::string> names;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only the last segment may be empty, and it becomes the kMulti that takes the rest of a path.
    // The pattern "/" is thus a single kMulti and matches every path.
    if (seg.empty()) {
      if (!last) return base::Errorf("empty path segment");
      out->segments.push_back({Segment::kMulti, ""});
      break;
    }
    if (seg.front() == '{') {
      // A lone "{" fails here too, so the name's length below cannot wrap around; "{}" passes and
      // is refused as an empty name.
      if (seg.back() != '}') return base::Status::Error("bad wildcard segment (must end with '}')");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!IsIdentifier(name)) return base::Errorf("bad wildcard name {}", base::Quote(name));
      if (!names.insert(std::string(name)).second)
        return base::Errorf("duplicate wildcard name {}", base::Quote(name));
      out->segments.push_back({Segment::kWild, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return base::Errorf("bad wildcard segment (must be whole segment)");
      }
      auto literal = PathUnescape(seg);
      if (!literal) return base::Errorf("invalid escape in {}", base::Quote(seg));
      out->segments.push_back({Segment::kLiteral, std::move(*literal)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return base::Status::OK();
}

// The result is read from a's side: kMoreGeneral means that a takes everything b takes at this
// position, and more.
Router::Relation Router::CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::kMulti && b.kind == Segment::kMulti) return Relation::kEquivalent;
  if (a.kind == Segment::kMulti) return Relation::kMoreGeneral;
  if (b.kind == Segment::kMulti) return Relation::kMoreSpecific;
  if (a.kind == Segment::kWild && b.kind == Segment::kWild) return Relation::kEquivalent;
  if (a.kind == Segment::kWild) return Relation::kMoreGeneral;
  if (b.kind == Segment::kWild) return Relation::kMoreSpecific;
  return a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
}

// Disjoint in one part makes the whole disjoint, and opposite directions make an overlap. For
// "/a/{x}" and "/{y}/b" the first segment is more specific and the second more general, so they
// overlap: both match "/a/b" and neither is narrower.
Router::Relation Router::Combine(Relation r1, Relation r2) {
  using R = Relation;
  switch (r1) {
    case R::kEquivalent:
      return r2;
    case R::kDisjoint:
      return R::kDisjoint;
    case R::kOverlaps:
      return r2 == R::kDisjoint ? R::kDisjoint : R::kOverlaps;
    case R::kMoreGeneral:
    case R::kMoreSpecific: {
      R inverse = r1 == R::kMoreGeneral ? R::kMoreSpecific : R::kMoreGeneral;
      if (r2 == R::kEquivalent) return r1;
      if (r2 == inverse) return R::kOverlaps;
      // What is left is the same direction as r1, an overlap or disjoint, and each of these
      // decides the result alone.
      return r2;
    }
  }
  return R::kDisjoint;
}

// The method rules must agree with MethodMatches: GET counts as more general than HEAD because a
// GET route also serves HEAD, so a separate HEAD route for the same path is allowed and wins.
Router::Relation Router::CompareRoutes(const Route& a, const Route& b) {
  Relation method;
  if (a.method == b.method) {
    method = Relation::kEquivalent;
  } else if (a.method.empty()) {
    method = Relation::kMoreGeneral;
  } else if (b.method.empty()) {
    method = Relation::kMoreSpecific;
  } else if (a.method == "GET" && b.method == "HEAD") {
    method = Relation::kMoreGeneral;
  } else if (a.method == "HEAD" && b.method == "GET") {
    method = Relation::kMoreSpecific;
  } else {
    return Relation::kDisjoint;
  }

  const auto& sa = a.segments;
  const auto& sb = b.segments;
  bool a_multi = sa.back().kind == Segment::kMulti;
  bool b_multi = sb.back().kind == Segment::kMulti;
  // Without a kMulti a pattern matches one fixed number of segments, so different lengths can
  // share no path.
  if (sa.size() != sb.size() && !a_multi && !b_multi) return Relation::kDisjoint;
  Relation path = Relation::kEquivalent;
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; ++i) {
    path = Combine(path, CompareSegments(sa[i], sb[i]));
    if (path == Relation::kDisjoint) return path;
  }
  // The shorter pattern can reach the longer one's paths only through its kMulti. "/a/" against
  // "/{x}/b" is more specific at "a" and more general after it, hence an overlap.
  if (sa.size() < sb.size()) {
    if (!a_multi) return Relation::kDisjoint;
    path = Combine(path, Relation::kMoreGeneral);
  } else if (sb.size() < sa.size()) {
    if (!b_multi) return Relation::kDisjoint;
    path = Combine(path, Relation::kMoreSpecific);
  }
  // The method counts like one more segment: "GET /{x}" and "/a" overlap, as the first is narrower
  // in method and the second in path.
  return Combine(method, path);
}

// A refused pattern leaves routes_ unchanged. Adding a route may move the stored ones, so a Match
// from Find, which points into routes_, must not be kept across a call.
base::Status Router::Handle(std::string_view pattern, HandlerFunc handler) {
  Route route;
  if (base::Status st = ParsePattern(pattern, &route); !st.ok()) {
    return base::Wrapf(st, "parsing {}", base::Quote(pattern));
  }
  for (const Route& other : routes_) {
    Relation rel = CompareRoutes(route, other);
    if (rel == Relation::kEquivalent) {
      return base::Errorf("pattern {} conflicts with pattern {}: they match the same requests",
                          base::Quote(route.pattern), base::Quote(other.pattern));
    }
    if (rel == Relation::kOverlaps) {
      return base::Errorf("pattern {} conflicts with pattern {}: neither is more specific than the other",
                          base::Quote(route.pattern), base::Quote(other.pattern));
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return base::Status::OK();
}

bool Router::MethodMatches(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

// May append some values before it returns false, so callers pass null while they are only testing
// a route.
bool Router::MatchPath(const Route& route, const std::vector<std::string>& segs,
                       std::vector<std::pair<std::string, std::string>>* values) {
  const auto& ps = route.segments;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Segment& p = ps[i];
    // At least one segment must be left: "/a/" matches "/a/" (segments "a" and "") but not "/a",
    // where nothing remains for the kMulti.
    if (p.kind == Segment::kMulti) return i < segs.size();
    if (i >= segs.size()) return false;
    if (p.kind == Segment::kLiteral) {
      if (segs[i] != p.text) return false;
    } else {
      // A wildcard takes a real segment, never the trailing slash.
      if (segs[i].empty()) return false;
      if (values != nullptr) values->emplace_back(p.text, segs[i]);
    }
  }
  return ps.size() == segs.size();
}

const Router::Route* Router::Best(std::string_view method, const std::vector<std::string>& segs,
                                  std::vector<std::pair<std::string, std::string>>* values) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!MethodMatches(route, method) || !MatchPath(route, segs, nullptr)) continue;
    // Registration refused every pair of patterns that overlap, so the
    // matching patterns form a chain and one of them is the most specific.
    if (best == nullptr || CompareRoutes(route, *best) == Relation::kMoreSpecific) best = &route;
  }
  // Values are collected in a second pass, for the winner alone, so that losing candidates leave
  // nothing behind.
  if (best != nullptr && values != nullptr) MatchPath(*best, segs, values);
  return best;
}

// The order of the checks matters: the missing slash is tried before the unclean path, so "//a"
// can go straight to "/a/" in one redirect. Redirects are built from the still escaped path, which
// keeps the client's escapes.
Router::Match Router::Find(std::string_view method, std::string_view escaped_path,
                           std::string_view raw_query) const {
  Match m;
  std::string path = CleanRequestPath(escaped_path);
  std::string query = raw_query.empty() ? "" : "?" + std::string(raw_query);
  std::vector<std::string> segs = SplitPath(path);
  const Route* route = Best(method, segs, &m.values);

  // A subtree root asked for without its slash: redirect when the path with
  // the slash is matched exactly (by the subtree's own root).
  auto exact = [](const Route* r, const std::string& p) {
    if (r == nullptr) return false;
    if (r->segments.back().kind != Segment::kMulti) return true;
    if (p.back() != '/') return false;
    // A subtree's own root has as many slashes as the pattern has segments: "/a/" has two of each,
    // while "/a/b/" has three slashes and only lies below it.
    return r->segments.size() == static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
  };
  // With "/" and "/a/" registered, "/a" first finds "/", which is not exact, and is redirected to
  // "/a/". With "/" alone, "/a/" is not exact either, so the "/" route answers "/a" itself.
  if (!exact(route, path) && path.back() != '/') {
    std::string with_slash = path + "/";
    const Route* r2 = Best(method, SplitPath(with_slash), nullptr);
    if (exact(r2, with_slash)) {
      m.pattern = r2->pattern;
      m.values.clear();
      m.redirect = with_slash + query;
      return m;
    }
  }
  // An unclean path is redirected even when no route matches; the pattern then stays empty.
  if (path != escaped_path) {
    if (route != nullptr) m.pattern = route->pattern;
    m.values.clear();
    m.redirect = path + query;
    return m;
  }
  if (route == nullptr) {
    m.allowed = MethodsOf(path);
    return m;
  }
  // Points into routes_, so it is valid only as long as the router is and no route is added.
  m.handler = &route->handler;
  m.pattern = route->pattern;
  return m;
}

std::vector<std::string> Router::MethodsOf(std::string_view clean_path) const {
  const std::string path(clean_path);
  const std::vector<std::string> segs = SplitPath(path);
  std::set<std::string> methods;
  std::vector<std::string> slash_segs;
  // The form with a slash counts too: POST to "/a" when only "GET /a/" exists gets no redirect, as
  // Best filters by method, and is answered 405 rather than 404.
  if (path.empty() || path.back() != '/') slash_segs = SplitPath(path + "/");
  for (const Route& r : routes_) {
    if (r.method.empty()) continue;
    if (MatchPath(r, segs, nullptr) || (!slash_segs.empty() && MatchPath(r, slash_segs, nullptr))) {
      methods.insert(r.method);
    }
  }
  if (methods.count("GET") != 0) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

// The set sorts the names and drops repeats: "GET /a" and "/b" give "GET, HEAD, OPTIONS".
std::string Router::AllMethods() const {
  std::set<std::string> methods{"OPTIONS"};
  for (const Route& route : routes_) {
    if (!route.method.empty()) methods.insert(route.method);
  }
  if (methods.count("GET") != 0) methods.insert("HEAD");
  std::string allow;
  for (const auto& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // "OPTIONS *" asks about the server itself, not about a resource.
  if (r.method() == "OPTIONS" && r.raw_path() == "*") {
    w.header().Set("Allow", AllMethods());
    w.WriteHeader(204);
    return;
  }
  Match m = Find(r.method(), r.raw_path(), r.raw_query());
  // Noted before the branches, so that redirects are recorded with their pattern as well.
  r.NoteMatchedPattern(m.pattern);
  if (!m.redirect.empty()) {
    Redirect(w, r, m.redirect, 301);
    return;
  }
  if (m.handler != nullptr) {
    // The request is const, so the route and its values go on a copy, which is what the handler
    // sees.
    Request routed = r;
    routed.set_route(m.pattern, std::move(m.values));
    (*m.handler)(w, routed);
    return;
  }
  // A non-empty list means the path exists under other methods; an empty one falls through to 404.
  if (!m.allowed.empty()) {
    std::string allow;
    for (const auto& method : m.allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    w.header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w);
}

}  // namespace tarnwick::server
