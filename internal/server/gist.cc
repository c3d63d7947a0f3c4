/*
 * Builds and sends the two GitHub requests, creating a public gist and checking whose token it is,
 * and turns each answer into a value or an error text. Both go through Send, which reports only
 * transport failures as errors, so each caller judges the HTTP status itself before it parses the
 * body. The token holder sits apart from them: the client functions get the token as an argument
 * and never touch the holder or its lock. The last two helpers prepare text, a gist's description
 * and an escaped URL segment.
 */
#include "internal/server/gist.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/fetch/fetch.h"

namespace tarnwick::server {

namespace {

using json = nlohmann::json;

constexpr size_t kErrorBodyLimit = 512;
// An answer larger than this is not a gist record; stop reading.
constexpr size_t kMaxAnswerBytes = 8 << 20;

// A refusal such as 401 also arrives as one of these, not as a failed Result, so `status` has to
// be checked before `body` is used.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One request to GitHub, at most `limit` long and bounded by the request's
// own deadline. The token goes only into the Authorization header, which no
// error text or log line shows. A transport failure is the cancellation of
// `ctx` when that is what ended it.
base::Result<HttpAnswer> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                              const std::string& token, const std::string* body,
                              std::chrono::milliseconds limit) {
  fetch::Request req;
  req.method = method;
  req.url = url;
  req.headers = {"Authorization: token " + token, "Accept: application/vnd.github.v3+json"};
  // A null `body` means a request without one, as in the token check; the content type is then
  // left out too.
  if (body != nullptr) {
    req.headers.push_back("Content-Type: application/json");
    req.body = *body;
  }
  req.headers.push_back("User-Agent: tarnwick");
  req.headers.push_back("Expect:");  // no 100-continue round trip
  req.timeout = limit;
  // The Authorization header is meant for `url` alone, so a redirect is not followed to another
  // address.
  req.follow_redirects = false;
  req.context = &ctx;
  TW_ASSIGN_OR_RETURN(fetch::Answer answer, fetch::Get(req, kMaxAnswerBytes));
  return HttpAnswer{answer.response.status, std::move(answer.body)};
}

// A member that must be a text when present.
bool ReadText(const json& obj, const char* key, std::string* out) {
  // A missing or null member counts as success and leaves `*out` as it was; only a value of
  // another type, such as a number, gives false.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::string GithubSettings::token() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return token_;
}

base::Status GithubSettings::Store(const std::string& token) {
  // The lock is held across the save, so two concurrent stores cannot leave one token in the file
  // and the other in memory. Readers calling token() wait for the save to end.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!save_) return base::Errorf("no configuration to write the token to");
  TW_RETURN_IF_ERROR(save_(token));
  token_ = token;
  return base::Status::OK();
}

base::Result<GistResponse> CreateGistWithURL(const base::Context& ctx, const std::string& endpoint,
                                             const std::string& token, std::string_view filename,
                                             std::string_view description, std::string_view content) {
  // The file's name is itself the key: {"description": ..., "files": {"<filename>": {"content":
  // ...}}, "public": true}.
  base::JsonWriter w;
  w.BeginObject().KV("description", description);
  w.Key("files").BeginObject().Key(filename).BeginObject().KV("content", content).EndObject().EndObject();
  w.KV("public", true).EndObject();
  if (!w.status().ok()) return base::Status::Wrap(w.status(), "marshaling gist payload");
  std::string payload = w.Take();

  auto answer = Send(ctx, "POST", endpoint, token, &payload, std::chrono::seconds(30));
  if (!answer.ok()) return base::Status::Wrap(answer.status(), "github request failed");
  if (answer->status >= 400) {
    std::string_view head(answer->body);
    head = head.substr(0, kErrorBodyLimit);
    return base::Errorf("github API error: {}: {}", answer->status, head);
  }
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
  // any member is looked up.
  json doc = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("parsing github response: invalid JSON answer");
  }
  GistResponse out;
  bool ok = ReadText(doc, "id", &out.id) && ReadText(doc, "html_url", &out.html_url);
  // `ok` is tested first, so a wrong type found earlier is not overwritten by a good owner. An
  // absent or null owner leaves `owner_login` empty.
  if (auto owner = doc.find("owner"); ok && owner != doc.end() && !owner->is_null()) {
    ok = owner->is_object() && ReadText(*owner, "login", &out.owner_login);
  }
  if (!ok) return base::Errorf("parsing github response: unexpected field types");
  return out;
}

base::Result<std::string> ValidateGithubTokenWithURL(const base::Context& ctx, const std::string& endpoint,
                                                     const std::string& token) {
  auto answer = Send(ctx, "GET", endpoint, token, nullptr, std::chrono::seconds(10));
  if (!answer.ok()) return base::Status::Wrap(answer.status(), "validating token");
  // Must come before the general test, which would also match 401 and hide that the token itself
  // was refused.
  if (answer->status == 401) return base::Errorf("invalid GitHub token");
  if (answer->status >= 400) return base::Errorf("GitHub API error: {}", answer->status);
  json doc = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  std::string login;
  if (doc.is_discarded() || !doc.is_object() || !ReadText(doc, "login", &login)) {
    return base::Errorf("parsing user response: invalid JSON answer");
  }
  return login;
}

std::string GistDescription(const db::Session& session) {
  std::string first = session.first_message.value_or("");
  // Counts characters, not bytes, so no multi-byte character is split. A message of 100 characters
  // stays whole; one of 101 is cut to 100 and gets "...".
  if (base::RuneCount(first) > 100) {
    first = std::string(base::TruncateRunes(first, 100)) + "...";
  }
  return "Agent session: " + session.project + " - " + first;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned because `c >> 4` indexes kHex, and a negative char would index
  // before it. For '/', 0x2F, the halves are 2 and 15, giving "%2F"; a two-byte character becomes
  // two escapes.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarnwick::server
