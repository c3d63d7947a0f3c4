// Router: dispatch by method and path pattern, with the matching rules below.
//
// A pattern is "[METHOD ]/path". A segment "{name}" matches exactly one
// non-empty segment (read with Request::PathValue); a path ending in "/"
// matches itself and everything below it; a pattern without a method matches
// every method, and GET also matches HEAD. Of the patterns that match a
// request the most specific wins (it matches a strict subset of the requests
// the other matches); two patterns that are equally specific for some request
// conflict and are refused when registered.
//
// Requests for unclean paths ("//", ".", "..") and for a subtree root without
// its slash are redirected with 301; a path that matches only under other
// methods is answered 405 with "Allow"; anything else unmatched is 404.
// "OPTIONS *" is answered 204 with "Allow" naming every method that some
// route takes.
//
// Thread safety: Handle is called while the server is being built, before
// any request; afterwards the router is only read, so any number of request
// threads may call ServeHTTP and Find at once without locking.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_ROUTER_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_ROUTER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/status.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. Fails on a malformed pattern or one
  // that conflicts with a pattern registered before.
  base::Status Handle(std::string_view pattern, HandlerFunc handler);

  // What the router does with a request.
  struct Match {
    const HandlerFunc* handler = nullptr;                     // the route to run, or none
    std::string pattern;                                      // the matched pattern as registered
    std::vector<std::pair<std::string, std::string>> values;  // wildcard values
    std::string redirect;                                     // when set: answer 301 to this URL
    std::vector<std::string> allowed;                         // no route: methods that would match
  };
  // `escaped_path` is the path as the client escaped it.
  Match Find(std::string_view method, std::string_view escaped_path, std::string_view raw_query) const;
  // The methods (HEAD with GET) of the routes with a method that take a
  // clean path, in order: what "Allow" names for it.
  std::vector<std::string> MethodsOf(std::string_view clean_path) const;

  // Answers the request: the route's handler, a redirect, 405 or 404. The
  // matched pattern is recorded on the request (Request::pattern).
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWild, kMulti } kind;
    std::string text;  // the unescaped literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    HandlerFunc handler;
  };
  enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

  static base::Status ParsePattern(std::string_view pattern, Route* out);
  // How the relation of two patterns follows from the relations of two parts
  // of them (method and path, or successive segments).
  static Relation Combine(Relation r1, Relation r2);
  static Relation CompareSegments(const Segment& a, const Segment& b);
  static Relation CompareRoutes(const Route& a, const Route& b);
  static bool MatchPath(const Route& route, const std::vector<std::string>& segs,
                        std::vector<std::pair<std::string, std::string>>* values);
  static bool MethodMatches(const Route& route, std::string_view method);
  // The methods of every route (HEAD with GET), and OPTIONS, for "Allow".
  std::string AllMethods() const;
  const Route* Best(std::string_view method, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values) const;

  std::vector<Route> routes_;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_ROUTER_H_
