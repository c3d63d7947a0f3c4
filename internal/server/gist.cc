#include "internal/server/gist.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace tarnwick::server {

namespace {

using json = nlohmann::json;

constexpr size_t kErrorBodyLimit = 512;
// An answer larger than this is not a gist record; stop reading.
constexpr size_t kMaxAnswerBytes = 8 << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > kMaxAnswerBytes) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One request to GitHub. The token goes only into the Authorization header;
// curl's verbose output stays off so it is never printed. A transport
// failure is returned as the cancellation of `ctx` when that is what ended
// it, otherwise as curl's own description.
base::Result<HttpAnswer> Send(const base::Context& ctx, const std::string& method, const std::string& url,
                              const std::string& token, const std::string* body,
                              std::chrono::milliseconds limit) {
  GlobalInitOnce();
  CurlHandle curl(curl_easy_init());
  if (curl == nullptr) return base::Errorf("curl_easy_init failed");
  HeaderList headers;
  auto add = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  add("Authorization: token " + token);
  add("Accept: application/vnd.github.v3+json");
  if (body != nullptr) add("Content-Type: application/json");
  add("User-Agent: tarnwick");
  add("Expect:");  // no 100-continue round trip

  // The whole exchange ends at the client's limit or the request's deadline.
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() -
                                                                         base::Context::Clock::now());
  if (ctx.Deadline() != base::Context::Clock::time_point::max()) limit = std::min(limit, remaining);
  if (limit.count() <= 0) limit = std::chrono::milliseconds(1);

  Exchange ex;
  ex.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  (void)method;

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return ctx.Err();
    if (ex.too_large) return base::Errorf("answer larger than {} bytes", kMaxAnswerBytes);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Errorf("{} {}: {}", method, url, detail);
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(ex.body);
  return answer;
}

// A member that must be a text when present.
bool ReadText(const json& obj, const char* key, std::string* out) {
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
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!save_) return base::Errorf("no configuration to write the token to");
  TW_RETURN_IF_ERROR(save_(token));
  token_ = token;
  return base::Status::OK();
}

base::Result<GistResponse> CreateGistWithURL(const base::Context& ctx, const std::string& endpoint,
                                             const std::string& token, std::string_view filename,
                                             std::string_view description, std::string_view content) {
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
  json doc = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("parsing github response: invalid JSON answer");
  }
  GistResponse out;
  bool ok = ReadText(doc, "id", &out.id) && ReadText(doc, "html_url", &out.html_url);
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
  if (base::RuneCount(first) > 100) {
    first = std::string(base::TruncateRunes(first, 100)) + "...";
  }
  return "Agent session: " + session.project + " - " + first;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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
