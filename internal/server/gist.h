// Publishing a session's HTML page as a public GitHub gist, and the GitHub
// token it needs: the client calls of GitHub's REST API (create a gist, check
// a token) and the holder of the user's token.
//
// The token is a secret: nothing here logs it, puts it in an error text or
// sends it anywhere but the Authorization header of the configured API.
//
// GithubSettings is thread-safe (one reader/writer lock); the client
// functions keep no state and may run on any thread at once.
#ifndef TARNWICK_INTERNAL_SERVER_GIST_H_
#define TARNWICK_INTERNAL_SERVER_GIST_H_

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"

namespace tarnwick::server {

// The three outside addresses. They are fixed in the program; tests point
// them at a loopback server.
struct GithubEndpoints {
  std::string api_base = "https://api.github.com";               // "/gists", "/user"
  std::string raw_base = "https://gist.githubusercontent.com";   // raw gist files
  std::string preview_base = "https://htmlpreview.github.io";    // renders a raw HTML file
};

// The user's token as the routes see it, and how a new one is stored.
class GithubSettings {
 public:
  // Persists a checked token (writes `github_token` into the configuration
  // file); its error is never shown to the client.
  using SaveFunc = std::function<base::Status(const std::string& token)>;

  GithubSettings(std::string token, SaveFunc save, GithubEndpoints endpoints = {})
      : token_(std::move(token)), save_(std::move(save)), endpoints_(std::move(endpoints)) {}

  // The stored token, "" when none (read under the lock).
  std::string token() const;
  // Saves `token` under the write lock and, on success, uses it from the
  // next request on. A failed save leaves the old token in place.
  base::Status Store(const std::string& token);
  const GithubEndpoints& endpoints() const { return endpoints_; }

 private:
  mutable std::shared_mutex mu_;
  std::string token_;  // guarded by mu_
  SaveFunc save_;
  // Constant after construction.
  GithubEndpoints endpoints_;
};

// The part of GitHub's answer to a gist creation that is read.
struct GistResponse {
  std::string id;
  std::string html_url;
  std::string owner_login;
};

// POSTs a public gist with one file to `endpoint` (30 s for the whole
// exchange, cancelled with `ctx`). Errors: "github request failed: ..." for
// transport failures, "github API error: <status>: <first 512 bytes>" for a
// refusal, "parsing github response: ..." for an answer that is not JSON.
base::Result<GistResponse> CreateGistWithURL(const base::Context& ctx, const std::string& endpoint,
                                             const std::string& token, std::string_view filename,
                                             std::string_view description, std::string_view content);

// GETs the token owner's record from `endpoint` (10 s) and returns its login.
// Errors: "validating token: ...", "invalid GitHub token" (401), "GitHub API
// error: <status>", "parsing user response: ...".
base::Result<std::string> ValidateGithubTokenWithURL(const base::Context& ctx, const std::string& endpoint,
                                                     const std::string& token);

// "Agent session: <project> - <first message cut to 100 characters>".
std::string GistDescription(const db::Session& session);
// Escapes one URL path segment: every byte other than ASCII letters, digits
// and - _ . ~ $ & + : = @ becomes %XX (upper-case hexadecimal).
std::string EscapePathSegment(std::string_view s);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_GIST_H_
