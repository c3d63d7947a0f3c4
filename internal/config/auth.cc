// The sign-in wire: the identity provider's device and refresh grants, the
// hosted service's /auth/cli/ endpoints, JWT claims and expiry.
#include "internal/config/auth.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/config/netaddr.h"
#include "internal/fetch/fetch.h"
#include "internal/timeutil/time.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;
using nlohmann::json;

// Reads typed fields of a decoded answer the way a typed decode would: absent
// or null fields stay empty, a field of the wrong type fails the decode.
class Fields {
 public:
  // Keeps a reference, not a copy, so the decoded document has to outlive the reader; callers hold
  // it in a local for that. The getters can be called in a row without checks, because the first
  // mismatch stays in status_ and is read once at the end.
  explicit Fields(const json& obj) : obj_(obj) {}
  void Str(const char* key, std::string* out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    *out = v->get<std::string>();
  }
  // Takes whole JSON numbers: 3600 passes, while 3600.0 or "3600" is a mismatch and leaves *out as
  // it was.
  void Int(const char* key, int64_t* out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return Mismatch(key, *v, "int64");
    *out = v->get<int64_t>();
  }
  void Strs(const char* key, std::vector<std::string>* out) {
    const json* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "[]string");
    // Collected aside so that a wrong element midway, as in ["a", 1], leaves *out untouched
    // instead of half filled.
    std::vector<std::string> items;
    for (const json& item : *v) {
      if (!item.is_string()) return Mismatch(key, item, "string");
      items.push_back(item.get<std::string>());
    }
    *out = std::move(items);
  }
  // Gives nullptr both for an absent field and for one of the wrong type; status() tells the two
  // apart. The pointer leads into the document and is valid as long as the document is.
  const json* Obj(const char* key) {
    const json* v = Get(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Mismatch(key, *v, "object");
      return nullptr;
    }
    return v;
  }
  Status status() const { return status_; }

 private:
  const json* Get(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const json& v, const char* want) {
    // The first mismatch wins, so the error names the field that failed first and not a later one.
    if (!status_.ok()) return;
    status_ = Errorf("json: cannot unmarshal {} into field {} of type {}",
                     v.is_number() ? "number" : v.type_name(), key, want);
  }
  const json& obj_;
  Status status_;
};

// The body as a JSON object (null reads as an empty object).
Result<json> ParseObject(std::string_view body) {
  // The last argument turns exceptions off: bad text, an empty body included, comes back as a
  // discarded value, which has to be tested for before the type checks.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Errorf("invalid character in JSON text");
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into an object", doc.type_name());
  return doc;
}

Result<TokenResponse> DecodeToken(std::string_view body) {
  TW_ASSIGN_OR_RETURN(json doc, ParseObject(body));
  TokenResponse t;
  Fields f(doc);
  f.Str("access_token", &t.access_token);
  f.Str("refresh_token", &t.refresh_token);
  f.Int("expires_in", &t.expires_in);
  f.Str("organization_id", &t.org_id);
  // The nested object gets a reader of its own, whose status must be checked inside this block
  // because the reader ends with it. A mismatch in there is reported ahead of one in the outer
  // fields. A `user` that is not an object skips the block and surfaces through f.status() below.
  if (const json* user = f.Obj("user")) {
    Fields u(*user);
    u.Str("id", &t.user.id);
    u.Str("email", &t.user.email);
    TW_RETURN_IF_ERROR(u.status());
  }
  TW_RETURN_IF_ERROR(f.status());
  return t;
}

// The call stores the address of ctx, so ctx must live until Send has returned; both callers send
// before they return themselves.
fetch::Call MakeCall(const base::Context& ctx, std::string method, std::string url) {
  fetch::Call call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.max_body = kAuthBodyLimit;
  call.timeout = kAuthRequestLimit;
  call.context = &ctx;
  return call;
}

// An OK result means merely that a reply arrived. The callers look at its status themselves, since
// an error status can carry an answer they need, such as a device error code.
Result<fetch::Reply> PostForm(const base::Context& ctx, std::string url,
                              std::vector<std::pair<std::string, std::string>> form) {
  fetch::Call call = MakeCall(ctx, "POST", std::move(url));
  call.headers = {"Content-Type: application/x-www-form-urlencoded", "Expect:"};
  call.body = EncodeQuery(std::move(form));
  return fetch::Send(call);
}

// A given endpoint is used whole and `path` is then ignored; the path is appended just to the
// built-in address.
std::string Endpoint(std::string_view given, std::string_view path) {
  if (!given.empty()) return std::string(given);
  return std::string(kDefaultWorkOSURL) + std::string(path);
}

// A JSON object of text values, keys in sorted order.
std::string JsonBody(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  // Sorting by key makes the body independent of the order in which callers list the fields. The
  // views point at the callers' strings, which have to stay alive until the text is built.
  std::sort(fields.begin(), fields.end());
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : fields) w.KV(k, v);
  w.EndObject();
  return w.str();
}

// One call of the hosted service. `ok` lists the statuses that succeed.
Result<fetch::Reply> Corvane(const base::Context& ctx, std::string_view base_url, std::string_view method,
                             std::string_view path, std::string body, std::initializer_list<long> ok,
                             std::string_view failure) {
  // Plain concatenation: the paths start with "/", so base_url has to come without a trailing one,
  // as HostedServiceURL returns it.
  fetch::Call call = MakeCall(ctx, std::string(method), std::string(base_url) + std::string(path));
  if (method != "GET") {
    call.headers = {"Content-Type: application/json", "Expect:"};
    call.body = std::move(body);
  }
  Result<fetch::Reply> reply = fetch::Send(call);
  if (!reply.ok()) return Status::Wrap(reply.status(), "contacting corvane");
  // A status outside `ok` becomes an error made of the failure text, the status and the reply
  // body, in the form "corvane exchange failed (500): ...". A caller that gets a reply therefore
  // need not look at the status again.
  for (long s : ok)
    if (reply->status == s) return reply;
  return Errorf("{} ({}): {}", failure, reply->status, reply->body);
}

}  // namespace

// ---- addresses ----

Status CheckServiceURL(std::string_view what, std::string_view url) {
  Result<ParsedURL> u = ParseURL(url);
  if (!u.ok()) return Status::Wrap(u.status(), what);
  // The host matters as much as the scheme: an https URL with an empty host falls through to the
  // error at the end. For http the host must be the name localhost or a loopback IP, which keeps
  // tokens from crossing a network unencrypted.
  if (u->scheme == "https" && !u->Hostname().empty()) return Status::OK();
  if (u->scheme == "http" && !u->Hostname().empty() &&
      (u->Hostname() == "localhost" || IsLoopbackIP(u->Hostname())))
    return Status::OK();
  return Errorf("{}: {} must use https (http only on a loopback host)", what, base::Quote(url));
}

namespace {
Result<std::string> ServiceURL(std::string_view configured, std::string_view fallback,
                               std::string_view what) {
  // Trailing slashes go because callers append paths that begin with one. A value made of slashes
  // alone, such as "//", is trimmed to nothing and then counts as not configured. The check comes
  // last so that it sees the very string that is returned.
  std::string url(configured.empty() ? fallback : configured);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) url = std::string(fallback);
  TW_RETURN_IF_ERROR(CheckServiceURL(what, url));
  return url;
}
}  // namespace

Result<std::string> HostedServiceURL(const Config& cfg) {
  return ServiceURL(cfg.corvane_url, kDefaultCorvaneURL, "hosted service URL");
}

Result<std::string> IdentityProviderURL(const Config& cfg) {
  return ServiceURL(cfg.workos_url, kDefaultWorkOSURL, "identity provider URL");
}

// ---- identity provider ----

Result<DeviceCodeResponse> RequestDeviceCode(const base::Context& ctx, std::string_view client_id,
                                             std::string_view device_endpoint) {
  std::string url = Endpoint(device_endpoint, kDeviceAuthorizationPath);
  // Drops everything from the first "?" on, so "/device?x=1" is posted to as "/device" and the
  // form body carries the parameters.
  if (size_t q = url.find('?'); q != std::string::npos) url.erase(q);
  Result<fetch::Reply> reply = PostForm(ctx, url, {{"client_id", std::string(client_id)}});
  if (!reply.ok()) return Status::Wrap(reply.status(), "requesting device code");
  if (reply->status != 200) return Errorf("device code request failed ({}): {}", reply->status, reply->body);
  Result<json> doc = ParseObject(reply->body);
  if (!doc.ok()) return Status::Wrap(doc.status(), "decoding device code response");
  DeviceCodeResponse d;
  Fields f(*doc);
  f.Str("device_code", &d.device_code);
  f.Str("user_code", &d.user_code);
  f.Str("verification_uri", &d.verification_uri);
  f.Str("verification_uri_complete", &d.verification_uri_complete);
  f.Int("interval", &d.interval);
  f.Int("expires_in", &d.expires_in);
  if (!f.status().ok()) return Status::Wrap(f.status(), "decoding device code response");
  // Five seconds is what RFC 8628 sets for a server that names no interval; with 0, PollForToken
  // would poll without a pause. An explicit 0 in the answer is treated like a missing one.
  if (d.interval == 0) d.interval = 5;
  return d;
}

// A status other than 200 is not a failure as such: until the user has confirmed, the server
// answers with an error code. That comes back as an OK result with has_token false, and
// PollForToken decides by the code whether to go on.
Result<DevicePoll> exchangeDeviceCode(const base::Context& ctx, std::string_view client_id,
                                      std::string_view device_code, std::string_view token_endpoint) {
  Result<fetch::Reply> reply = PostForm(ctx, Endpoint(token_endpoint, kAuthenticatePath),
                                        {{"client_id", std::string(client_id)},
                                         {"device_code", std::string(device_code)},
                                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  if (!reply.ok()) return Status::Wrap(reply.status(), "polling token");
  DevicePoll poll;
  if (reply->status == 200) {
    Result<TokenResponse> token = DecodeToken(reply->body);
    if (!token.ok()) return Status::Wrap(token.status(), "decoding token");
    poll.has_token = true;
    poll.token = std::move(token).value();
    return poll;
  }
  // Parsed directly rather than through ParseObject, because a reply that is not JSON, such as a
  // proxy's HTML page, should end in the message below with its status and raw text instead of a
  // JSON error.
  json doc = json::parse(reply->body, nullptr, false);
  if (doc.is_object()) {
    Fields f(doc);
    f.Str("error", &poll.error.error);
    f.Str("error_description", &poll.error.description);
    if (f.status().ok()) return poll;
  }
  return Errorf("token request failed ({}): {}", reply->status, reply->body);
}

Result<TokenResponse> PollForToken(const base::Context& ctx, std::string_view client_id,
                                   const DeviceCodeResponse& device, std::string_view token_endpoint,
                                   const PollSleep& sleep) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the deadline right when the system time is changed. It is tested before
  // each wait, not after, so a poll whose wait ran past it still goes out. With expires_in 0 the
  // loop ends before the first poll.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(device.expires_in);
  std::chrono::seconds wait(device.interval);
  for (;;) {
    if (Clock::now() >= deadline) return Errorf("device code expired");
    // The two ways of waiting report in opposite senses: `sleep` gives false when the context
    // ended, ctx.WaitFor gives true then, hence the negation.
    const bool waited = sleep ? sleep(ctx, wait) : !ctx.WaitFor(wait);
    if (!waited || ctx.Done()) return ctx.Err();
    // A poll that fails outright, by a network error for instance, ends the whole sign-in; it is
    // not tried again.
    TW_ASSIGN_OR_RETURN(DevicePoll poll,
                        exchangeDeviceCode(ctx, client_id, device.device_code, token_endpoint));
    if (poll.has_token) return poll.token;
    const std::string& code = poll.error.error;
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // The longer wait stays for the following rounds and adds up, as RFC 8628 asks: from 5 s,
      // two slow_down answers lead to 10 s and then 15 s.
      wait += std::chrono::seconds(5);
      continue;
    }
    if (code == "access_denied") return Errorf("access denied by user");
    if (code == "expired_token") return Errorf("device code expired");
    return Errorf("auth error: {}: {}", code, poll.error.description);
  }
}

std::string RefreshError::Message() const {
  // Picks the most telling text available: code with description, then the code alone, then the
  // raw body. A description without a code is not used by itself; it shows just as part of the
  // body.
  if (!oauth_error.empty() && !description.empty())
    return fmt::format("token refresh failed ({}): {}: {}", status_code, oauth_error, description);
  if (!oauth_error.empty()) return fmt::format("token refresh failed ({}): {}", status_code, oauth_error);
  return fmt::format("token refresh failed ({}): {}", status_code, body);
}

// EnsureValidToken may clear the stored credentials when this is true, so it has to stay false
// wherever a later try could succeed. A 400 is final with invalid_grant alone; 404, 408 and 429
// are not final; other 4xx, such as 401 or 403, are. A 503 lies outside the range and gives false.
bool RefreshError::IsTerminal() const {
  if (status_code == 400) return oauth_error == "invalid_grant";
  if (status_code == 404 || status_code == 408 || status_code == 429) return false;
  return status_code >= 400 && status_code <= 499;
}

Result<TokenResponse> RefreshAccessToken(const base::Context& ctx, std::string_view token_endpoint,
                                         std::string_view client_id, std::string_view refresh_token,
                                         std::string_view org_id) {
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", std::string(client_id)},
                                                           {"grant_type", "refresh_token"},
                                                           {"refresh_token", std::string(refresh_token)}};
  // Left out when no organization is known, rather than sent as an empty value.
  if (!org_id.empty()) form.emplace_back("organization_id", std::string(org_id));
  Result<fetch::Reply> reply = PostForm(ctx, Endpoint(token_endpoint, kAuthenticatePath), std::move(form));
  // Neither a missing reply nor a 200 reply that does not decode carries a RefreshError.
  // EnsureValidToken takes that absence as a reason to keep the credentials.
  if (!reply.ok()) return Status::Wrap(reply.status(), "refreshing token");
  if (reply->status == 200) {
    Result<TokenResponse> token = DecodeToken(reply->body);
    if (!token.ok()) return Status::Wrap(token.status(), "decoding token response");
    return token;
  }
  auto err = std::make_shared<RefreshError>();
  err->status_code = reply->status;
  err->body = reply->body;
  json doc = json::parse(reply->body, nullptr, false);
  if (doc.is_object()) {
    // Read one by one instead of through Fields, so that a wrongly typed field is skipped while
    // the other still counts. A lost code would keep IsTerminal from recognizing invalid_grant.
    if (auto it = doc.find("error"); it != doc.end() && it->is_string())
      err->oauth_error = it->get<std::string>();
    if (auto it = doc.find("error_description"); it != doc.end() && it->is_string())
      err->description = it->get<std::string>();
  }
  // Built ahead of the call below, which moves err away. The order in which arguments are
  // evaluated is not fixed, so calling Message() inside that call could hit an emptied pointer.
  std::string message = err->Message();
  return Status::Error(std::move(message), std::move(err));
}

Result<JWTClaims> DecodeJWTClaims(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return Errorf("malformed JWT: expected at least 2 segments");
  std::string_view rest = token.substr(first + 1);
  // Works with or without a signature segment: "a.b.c" and "a.b" both give "b", since a missing
  // second dot makes substr run to the end.
  std::string_view payload = rest.substr(0, rest.find('.'));
  std::optional<std::string> raw = base::Base64UrlDecode(payload);
  if (!raw.has_value()) return Errorf("decoding JWT payload: illegal base64 data");
  Result<json> doc = ParseObject(*raw);
  if (!doc.ok()) return Status::Wrap(doc.status(), "unmarshalling JWT claims");
  JWTClaims c;
  Fields f(*doc);
  f.Str("role", &c.role);
  f.Strs("permissions", &c.permissions);
  // Stays 0 when the claim is absent, which CredentialsFromToken reads as no expiry given.
  f.Int("exp", &c.exp);
  f.Str("client_id", &c.client_id);
  if (!f.status().ok()) return Status::Wrap(f.status(), "unmarshalling JWT claims");
  return c;
}

bool IsExpired(const AuthCredentials& creds) {
  if (creds.expires_at.empty()) return true;
  timeutil::Time at = timeutil::ParseRFC3339(creds.expires_at);
  if (at.IsZero()) return true;
  // The end is moved 30 s earlier so that a token handed out still has time to be used. With an
  // expiry of 12:00:00 the token is good at 11:59:30 and counts as expired right after that
  // instant.
  return timeutil::Time::Now().After(at.Add(-30LL * 1000000000LL));
}

// ---- hosted service ----

Result<CLIConfig> FetchCLIConfig(const base::Context& ctx, std::string_view base_url) {
  // Sends no token, so it can run before anyone has signed in.
  TW_ASSIGN_OR_RETURN(fetch::Reply reply, Corvane(ctx, base_url, "GET", "/auth/cli/config", "", {200},
                                                  "corvane config request failed"));
  Result<json> doc = ParseObject(reply.body);
  if (!doc.ok()) return Status::Wrap(doc.status(), "decoding config response");
  CLIConfig c;
  Fields f(*doc);
  f.Str("client_id", &c.client_id);
  f.Str("gateway_url", &c.gateway_url);
  if (!f.status().ok()) return Status::Wrap(f.status(), "decoding config response");
  return c;
}

Result<ExchangeResponse> ExchangeToken(const base::Context& ctx, std::string_view base_url,
                                       std::string_view access_token) {
  TW_ASSIGN_OR_RETURN(fetch::Reply reply,
                      Corvane(ctx, base_url, "POST", "/auth/cli/exchange",
                              JsonBody({{"access_token", access_token}}), {200}, "corvane exchange failed"));
  Result<json> doc = ParseObject(reply.body);
  if (!doc.ok()) return Status::Wrap(doc.status(), "decoding exchange response");
  ExchangeResponse e;
  Fields f(*doc);
  // A field the service leaves out stays empty and is no error here; callers have to test for the
  // ones they depend on.
  f.Str("gateway_key", &e.gateway_key);
  f.Str("email", &e.email);
  f.Str("gateway_url", &e.gateway_url);
  if (!f.status().ok()) return Status::Wrap(f.status(), "decoding exchange response");
  return e;
}

Status RevokeKey(const base::Context& ctx, std::string_view base_url, std::string_view gateway_key,
                 std::string_view email) {
  // Success is the status alone; the reply body is dropped.
  return Corvane(ctx, base_url, "POST", "/auth/cli/revoke",
                 JsonBody({{"email", email}, {"gateway_key", gateway_key}}), {200}, "corvane revoke failed")
      .status();
}

Status RevokeSession(const base::Context& ctx, std::string_view base_url, std::string_view access_token) {
  // A 401 counts as success next to 204, so a token the service no longer accepts does not make
  // the revocation fail.
  return Corvane(ctx, base_url, "POST", "/auth/cli/revoke-session",
                 JsonBody({{"access_token", access_token}}), {204, 401}, "corvane revoke-session failed")
      .status();
}

Result<AccountInfoResponse> FetchAccountInfo(const base::Context& ctx, std::string_view base_url,
                                             std::string_view access_token) {
  TW_ASSIGN_OR_RETURN(fetch::Reply reply, Corvane(ctx, base_url, "POST", "/auth/cli/account-info",
                                                  JsonBody({{"access_token", access_token}}), {200},
                                                  "corvane account-info failed"));
  Result<json> doc = ParseObject(reply.body);
  if (!doc.ok()) return Status::Wrap(doc.status(), "decoding account-info response");
  AccountInfoResponse a;
  Fields f(*doc);
  f.Str("org_name", &a.org_name);
  f.Str("plan_name", &a.plan_name);
  f.Str("billing_portal_url", &a.billing_portal_url);
  // A missing count reads as 0 and cannot be told from a real zero.
  f.Int("seat_count", &a.seat_count);
  f.Int("seat_limit", &a.seat_limit);
  if (!f.status().ok()) return Status::Wrap(f.status(), "decoding account-info response");
  return a;
}

}  // namespace tarnwick::config
