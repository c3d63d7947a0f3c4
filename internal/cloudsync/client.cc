/*
 * Carries out the three steps of an upload over HTTP and turns each outcome into a value or a
 * status of a known kind. RequestPresign and Commit build a JSON body and pass it to postJSON,
 * which calls doPostJSON for one request with a bearer token and may repeat it after an
 * unauthorized result. PutObject takes the presigned answer and streams the body to that address
 * without touching the token provider. CheckSecureURL stands before both kinds of send, and the
 * redact helpers keep the presigned query out of error text.
 */
#include "internal/cloudsync/client.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/fetch/fetch.h"

namespace tarnwick::cloudsync {

const base::Status kErrUnauthorized = base::NewSentinel("cloudsync: unauthorized");
const base::Status kErrForbidden = base::NewSentinel("cloudsync: forbidden");
const base::Status kErrBadRequest = base::NewSentinel("cloudsync: bad request");
const base::Status kErrServerUnavailable = base::NewSentinel("cloudsync: server unavailable");
// Wraps kErrBadRequest, so Is matches both kinds while the text stays the same. It must be defined
// after kErrBadRequest, since globals in one file are initialized in order.
const base::Status kErrAccessRefused = base::Status::WrapWithText(kErrBadRequest, "cloudsync: bad request");

namespace {

constexpr size_t kMaxErrorBody = 65536;
// Beyond the per-request limit, a large upload gets one more second per MiB.
constexpr int64_t kBytesPerExtraSecond = 1 << 20;

// Keeps the kind reachable through Status::Is and puts its text first in the message.
base::Status kindError(const base::Status& kind, const std::string& details) {
  return base::Status::WrapWithText(kind, kind.message() + ": " + details);
}
std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct URLParts {
  std::string scheme, host, path;
  bool ok = false;
};

URLParts parseURL(std::string_view url) {
  URLParts p;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return p;
  p.scheme = base::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information ends at the last "@". Dropping it keeps it out of the host comparison and out
  // of redacted messages.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  p.host = std::string(authority);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    p.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  p.ok = !p.host.empty();
  return p;
}

std::string hostName(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') return authority.substr(1, authority.find(']') - 1);
  return base::AsciiLower(authority.substr(
      0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':')));
}

// 127.x.y.z written as four decimal parts.
bool isLoopbackIPv4(std::string_view host) {
  // The prefix alone isn't enough: "127.0.0.1.evil.example" passes it too and is turned down in
  // the loop at the "e".
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  // No dot follows the last part, so its digits are checked here rather than in the loop.
  return parts == 3 && digits > 0 && digits <= 3;
}

// scheme://host/path of a presigned address: its query holds the signature.
std::string redactURL(const std::string& url) {
  URLParts p = parseURL(url);
  // An address that can't be split still loses everything from the first "?" or "#".
  if (!p.ok) return url.substr(0, url.find_first_of("?#"));
  return p.scheme + "://" + p.host + p.path;
}

// A transport failure of the upload with the address cut to scheme, host
// and path, wherever the cause quoted it.
std::string redactCause(const std::string& message, const std::string& url) {
  std::string out = message;
  const std::string safe = redactURL(url);
  // The search resumes after the inserted text. An address without a query can equal its redacted
  // form, and searching again from the same place would find it forever.
  for (size_t at = out.find(url); at != std::string::npos && !url.empty();
       at = out.find(url, at + safe.size())) {
    out.replace(at, url.size(), safe);
  }
  // A query that shows up on its own (for example decoded) goes too.
  const size_t q = url.find('?');
  // An empty query is skipped, because an empty string is found everywhere and the erase loop
  // would not end.
  if (q != std::string::npos && q + 1 < url.size()) {
    const std::string query = url.substr(q + 1);
    for (size_t at = out.find(query); at != std::string::npos; at = out.find(query))
      out.erase(at, query.size());
  }
  return out;
}

// Gives a name one spelling, such as "x-amz-meta-sha" to "X-Amz-Meta-Sha", so that map lookups in
// PutObject don't depend on the case the service used.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Reads string members of `obj` into fields by name, case-insensitively;
// a member of another type fails.
base::Status readString(const nlohmann::json& v, std::string* out) {
  // A null leaves the field as it was, the same as an absent member.
  if (v.is_null()) return base::Status();
  if (!v.is_string())
    return base::Status::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into string");
  *out = v.get<std::string>();
  return base::Status();
}

// The members of a response object; an empty list for JSON null.
base::Result<nlohmann::json> parseObject(const std::string& body) {
  // The last argument turns exceptions off; bad input, including an empty body, comes back as a
  // discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Status::Error("invalid JSON");
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) {
    return base::Status::Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into response");
  }
  return doc;
}

base::Status decodePresign(const std::string& body, PresignResponse* r) {
  TW_ASSIGN_OR_RETURN(nlohmann::json doc, parseObject(body));
  // The keys must be lower case, since member names are lowered before the lookup. Members not
  // listed here are ignored, apart from "headers" below.
  const std::map<std::string, std::string*> fields = {{"url", &r->url},
                                                      {"method", &r->method},
                                                      {"expires_at", &r->expires_at},
                                                      {"content_type", &r->content_type}};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = base::AsciiLower(it.key());
    if (auto f = fields.find(key); f != fields.end()) {
      TW_RETURN_IF_ERROR(readString(*it, f->second));
    } else if (key == "headers" && !it->is_null()) {
      if (!it->is_object()) return base::Status::Error("json: cannot unmarshal headers");
      // Header names keep their spelling here; PutObject normalizes them. A null value still
      // creates an entry, with an empty string.
      for (auto h = it->begin(); h != it->end(); ++h)
        TW_RETURN_IF_ERROR(readString(*h, &r->headers[h.key()]));
    }
  }
  return base::Status();
}

base::Status decodeCommit(const std::string& body, CommitResponse* r) {
  TW_ASSIGN_OR_RETURN(nlohmann::json doc, parseObject(body));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (base::AsciiLower(it.key()) == "audit_id") TW_RETURN_IF_ERROR(readString(*it, &r->audit_id));
  }
  return base::Status();
}

}  // namespace

base::Status CheckSecureURL(const std::string& url) {
  URLParts p = parseURL(url);
  if (!p.ok || (p.scheme != "https" && p.scheme != "http"))
    return base::Status::Error("not an http(s) address");
  // With https any host will do; the loopback test below applies only to plain http.
  if (p.scheme == "https") return base::Status();
  const std::string host = hostName(p.host);
  if (host == "localhost" || host == "::1" || isLoopbackIPv4(host)) return base::Status();
  return base::Status::Error("an address other than the loopback host must use https");
}

Body BodyFromBytes(std::shared_ptr<const std::string> bytes) {
  Body b;
  b.size = static_cast<int64_t>(bytes->size());
  // The position is shared by all copies of the read function, so a Body can be consumed only
  // once. Another upload of the same bytes needs a new Body.
  auto offset = std::make_shared<size_t>(0);
  b.read = [bytes, offset](char* buf, size_t len) -> base::Result<size_t> {
    // The offset never passes the size, so the subtraction can't wrap; at the end it gives 0,
    // which signals the end of the data.
    const size_t n = std::min(len, bytes->size() - *offset);
    std::copy_n(bytes->data() + *offset, n, buf);
    *offset += n;
    return n;
  };
  return b;
}

std::string PresignRequestJSON(const PresignRequest& r) {
  base::JsonWriter w;
  w.BeginObject();
  // The order of these calls is the order of members in the output, and bucket_key is sent as
  // "key".
  w.KV("key", r.bucket_key).KV("sha256", r.sha256).KV("size", r.size).KV("content_type", r.content_type);
  w.KV("agent_type", r.agent_type).KV("session_id", r.session_id);
  w.EndObject();
  return w.Take();
}

std::string CommitRequestJSON(const CommitRequest& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("key", r.bucket_key).KV("sha256", r.sha256).KV("size", r.size).KV("etag", r.etag);
  w.KV("agent_type", r.agent_type).KV("session_id", r.session_id);
  w.EndObject();
  return w.Take();
}

Client::Client(std::string base_url, TokenProvider* tokens, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), tokens_(tokens), timeout_(timeout) {}

base::Result<PresignResponse> Client::RequestPresign(const base::Context& ctx, const PresignRequest& req) {
  static const std::string kPath = "/api/v1/sync/upload-url";
  TW_ASSIGN_OR_RETURN(std::string body, postJSON(ctx, kPath, PresignRequestJSON(req)));
  PresignResponse r;
  // A reply that can't be decoded gets a "decoding" prefix and no kind from this file, so it isn't
  // taken for an unavailable server.
  if (base::Status st = decodePresign(body, &r); !st.ok())
    return base::Wrapf(st, "decoding {} response", kPath);
  return r;
}

base::Result<CommitResponse> Client::Commit(const base::Context& ctx, const CommitRequest& req) {
  static const std::string kPath = "/api/v1/sync/commit";
  TW_ASSIGN_OR_RETURN(std::string body, postJSON(ctx, kPath, CommitRequestJSON(req)));
  CommitResponse r;
  if (base::Status st = decodeCommit(body, &r); !st.ok())
    return base::Wrapf(st, "decoding {} response", kPath);
  return r;
}

base::Result<std::string> Client::postJSON(const base::Context& ctx, const std::string& path,
                                           const std::string& body) {
  const int attempts = tokens_->CanInvalidate() ? 2 : 1;
  // The loop ends only by returning. With a renewable token, a first 401 leads to one Invalidate
  // and a second request; a second 401 is returned because i has reached 2.
  for (int i = 1;; ++i) {
    base::Result<std::string> r = doPostJSON(ctx, path, body);
    if (r.ok() || !r.status().Is(kErrUnauthorized) || i >= attempts) return r;
    tokens_->Invalidate(ctx);
  }
}

base::Result<std::string> Client::doPostJSON(const base::Context& ctx, const std::string& path,
                                             const std::string& body) {
  base::Result<std::string> token = tokens_->Token(ctx);
  if (!token.ok()) return base::Status::Wrap(token.status(), "acquiring token");
  // Has the same kind as a 401, so postJSON may invalidate and ask for a token once more.
  if (token->empty()) return kindError(kErrUnauthorized, "empty token");
  // Must come before the token is put into a request; a plain http address outside loopback ends
  // here with nothing sent.
  if (base::Status st = CheckSecureURL(base_url_); !st.ok()) return base::Wrapf(st, "hosted service address");
  fetch::Call call;
  call.method = "POST";
  call.url = base_url_ + path;
  call.headers = {"Content-Type: application/json", "Accept: application/json",
                  "Authorization: Bearer " + *token};
  call.body = body;
  call.timeout = timeout_;
  call.context = &ctx;
  // 4u << 20 is 4 MiB and wins over the 64 KiB error limit, so successful replies have room. Error
  // text is cut separately below.
  call.max_body = std::max<size_t>(kMaxErrorBody, 4u << 20);
  base::Result<fetch::Reply> reply = fetch::Send(call);
  if (!reply.ok()) return kindError(kErrServerUnavailable, path + ": " + reply.status().message());
  const long code = reply->status;
  // Cuts to 64 KiB first and trims afterwards, so the result may be shorter than the limit.
  auto errorBody = [&] { return trimSpace(std::string_view(reply->body).substr(0, kMaxErrorBody)); };
  if (code == 401) return kindError(kErrUnauthorized, path);
  if (code == 403) return kindError(kErrForbidden, path + ": " + errorBody());
  if (code >= 500)
    return kindError(kErrServerUnavailable, path + ": " + std::to_string(code) + " " + errorBody());
  // Also takes codes in the 300s. A 307 with an empty body passes here and then fails as invalid
  // JSON in the decoder.
  if (code < 400) return std::move(reply->body);
  return kindError(kErrBadRequest, path + ": " + std::to_string(code) + " " + errorBody());
}

base::Result<std::string> Client::PutObject(const base::Context& ctx, const PresignResponse& presign,
                                            const Body& body) {
  // The message is built from the redacted address because the full one carries the signature.
  if (base::Status st = CheckSecureURL(presign.url); !st.ok()) {
    return kindError(kErrBadRequest, "tigris put to " + redactURL(presign.url) + ": " + st.message());
  }
  fetch::Call call;
  call.method = presign.method.empty() ? "PUT" : presign.method;
  call.url = presign.url;
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : presign.headers) headers[canonicalHeader(k)] = v;
  // The lookup works only because the names were normalized above. A content type among the
  // presigned headers wins over the separate field.
  if (!presign.content_type.empty() && headers.count("Content-Type") == 0)
    headers["Content-Type"] = presign.content_type;
  for (const auto& [k, v] : headers) call.headers.push_back(k + ": " + v);
  call.headers.push_back("Expect:");
  call.body_source = body.read;
  call.body_size = body.size;
  // Whole MiB count: with a 30 second limit, 10 MiB gets 40 seconds, and anything under 1 MiB gets
  // no extra.
  call.timeout = timeout_ + std::chrono::seconds(body.size / kBytesPerExtraSecond);
  call.context = &ctx;
  call.max_body = kMaxErrorBody;
  base::Result<fetch::Reply> reply = fetch::Send(call);
  if (!reply.ok()) {
    // The transport's message may quote the address, so it is redacted before being passed on.
    return kindError(kErrServerUnavailable,
                     "tigris put: " + redactCause(reply.status().message(), presign.url));
  }
  if (reply->status >= 500)
    return kindError(kErrServerUnavailable, "tigris returned " + std::to_string(reply->status));
  // Must come before the general 400 test, or a refusal would lose its own kind. It avoids
  // kErrUnauthorized and kErrForbidden, which here describe answers from the hosted service.
  if (reply->status == 401 || reply->status == 403) {
    return kindError(kErrAccessRefused,
                     "tigris returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  if (reply->status >= 400) {
    return kindError(kErrBadRequest, "tigris returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  std::string etag = reply->Header("ETag");
  const size_t b = etag.find_first_not_of('"');
  // A missing tag, or one made of quotes alone, is still a successful upload with an empty result.
  // Otherwise only the outer quotes go: "etag-1" in quotes has b at 1 and its last kept character
  // at 6, so six characters remain.
  if (b == std::string::npos) return std::string();
  return etag.substr(b, etag.find_last_not_of('"') - b + 1);
}

}  // namespace tarnwick::cloudsync
