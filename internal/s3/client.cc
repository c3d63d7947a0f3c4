/*
 * Lists buckets, reads object headers and streams object bodies from an S3 service through
 * libcurl. Each client call builds a URL and hands it, with a fresh Transfer, to perform, which
 * sets up signing, runs the request and judges the outcome. While curl runs, its callbacks fill
 * the Transfer with the status, headers and body, or pass the body to the caller's sink. They
 * report their own failures through it too, so perform must look there before it trusts curl's
 * error code.
 */
#include "internal/s3/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <pugixml.hpp>
#include <set>

#include "internal/base/oserror.h"
#include "internal/base/utf8.h"
#include "internal/fetch/libcurl.h"

namespace tarnwick::s3 {

namespace {

// An error answer is cut off at this size, while a listing over its own limit fails the request.
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr size_t kMaxListingBody = 32u << 20;

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, IPv6 in brackets
  std::string port;    // "" when none
  std::string path;    // "" or "/base" (no trailing '/')
};

// Splits the configured endpoint; an empty one means the regional AWS host, and a missing scheme
// means https. For example "host:9000/base/" gives https, "host", "9000" and "/base", and a path
// of only slashes becomes empty.
Endpoint parseEndpoint(const Config& config) {
  Endpoint e;
  std::string_view text = config.endpoint;
  if (text.empty()) {
    e.scheme = "https";
    e.host = "s3." + config.region + ".amazonaws.com";
    return e;
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    e.scheme = "https";
  } else {
    e.scheme = base::AsciiLower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  const size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = text.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    e.path = std::string(path);
  }
  const size_t colon = authority.rfind(':');
  // In a bare "[::1]" the last colon is followed by "]", so it belongs to the address and no port
  // is cut off.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    e.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  e.host = std::string(authority);
  return e;
}

bool isIPv4(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= host.size()) {
    size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(pos, end - pos);
    // The order matters: std::stoi only sees one to three digits, so it cannot throw. An empty
    // part, as in "1.2.3." or "1..2.3", is refused first.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    pos = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4;
}

// A failed request, from the service's answer: its error code and message
// when the body is an S3 error document.
base::Status serviceError(std::string_view op, long status, std::string_view body) {
  std::string code, message;
  if (!body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      pugi::xml_node err = doc.child("Error");
      code = err.child_value("Code");
      message = err.child_value("Message");
    }
  }
  // A HEAD answer has no body, and others may carry something that is not an S3 error document;
  // the status then supplies the code.
  if (code.empty()) {
    switch (status) {
      case 301:
        code = "PermanentRedirect";
        break;
      case 403:
        code = "Forbidden";
        break;
      case 404:
        code = "NotFound";
        break;
      default:
        code = "HTTP " + std::to_string(status);
    }
  }
  if (message.empty()) return base::Errorf("{}: StatusCode: {}, api error {}", op, status, code);
  return base::Errorf("{}: StatusCode: {}, api error {}: {}", op, status, code, message);
}

// Frees a handle or a list through the library's table it came from.
struct CurlDeleter {
  const fetch::LibCurl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// One request's state as curl's callbacks see it.
struct Transfer {
  // The library's table, once perform has loaded it.
  const fetch::LibCurl* api = nullptr;
  const base::Context* ctx = nullptr;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Where a successful answer's body goes: the sink, or `body`.
  const Client::BodySink* sink = nullptr;
  std::string body;
  size_t body_limit = kMaxErrorBody;
  // Body bytes taken so far, in the sink or in `body`; perform compares this with the announced
  // length.
  int64_t written = 0;
  base::Status write_err;
  // Lets perform return the sink's error unchanged, while errors raised here get the operation's
  // name in front.
  bool sink_failed = false;  // write_err is the sink's own error

  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  bool OK() const { return status >= 200 && status < 300; }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, say): forget the earlier one's.
    t->headers.clear();
    const size_t sp = line.find(' ');
    // "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200, the three characters after the first
    // space. A line without a space gives 0, which OK() rejects.
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(base::AsciiLower(base::TrimSpace(line.substr(0, colon))),
                            std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  // curl takes any other count as a failure and aborts the transfer, so skipped lines count as
  // consumed too.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The status is known before the first body byte, so an error document goes to `body` for
  // serviceError and never reaches the sink.
  if (t->sink != nullptr && t->OK()) {
    t->write_err = (*t->sink)(std::string_view(data, len));
    if (!t->write_err.ok()) {
      t->sink_failed = true;
      // Taking fewer bytes than offered makes curl stop with a write error; perform then finds the
      // cause in write_err.
      return 0;
    }
    t->written += static_cast<int64_t>(len);
    return len;
  }
  if (t->body.size() + len > t->body_limit) {
    // An error answer is only read for its message; a listing this large is
    // no listing.
    if (t->OK()) {
      t->write_err = base::Errorf("response body larger than {} bytes", t->body_limit);
      return 0;
    }
    // Keeps the part that still fits and claims the whole chunk, so the transfer goes on and the
    // status still gets reported. The subtraction cannot wrap, as `body` never grows beyond the
    // limit.
    t->body.append(data, t->body_limit - t->body.size());
    return len;
  }
  t->body.append(data, len);
  t->written += static_cast<int64_t>(len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer, which is how a cancelled context stops a request
  // already under way.
  return t->ctx != nullptr && t->ctx->Done() ? 1 : 0;
}

enum class Method { kGet, kHead };

// Performs one signed request. Transport failures and non-2xx answers are
// errors; `t` holds the answer's headers and body.
base::Status perform(const Config& config, const base::Context& ctx, std::string_view op, Method method,
                     const std::string& url, Transfer* t) {
  TW_RETURN_IF_ERROR(ctx.Err());
  if (config.credentials.empty()) {
    return base::Errorf(
        "{}: no AWS credentials (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile "
        "of the shared credentials file)",
        op);
  }
  const base::Result<const fetch::LibCurl*>& loaded = fetch::LoadLibCurl();
  if (!loaded.ok()) return base::Status::Wrap(loaded.status(), op);
  const fetch::LibCurl& api = **loaded;
  t->api = &api;
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) return base::Errorf("{}: cannot start a transfer", op);
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, CurlDeleter{&api});
  auto add_header = [&](const std::string& line) {
    curl_slist* l = api.slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      // Appending to a non-empty list returns the same head. Without the release, reset would free
      // the very list it is about to hold.
      headers.release();
      headers.reset(l);
    }
  };
  // Bodies are never signed: reads carry none.
  add_header("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!config.credentials.session_token.empty()) {
    add_header("x-amz-security-token: " + config.credentials.session_token);
  }
  // Provider names, region and service, as curl's signer expects them; region "eu-west-1" gives
  // "aws:amz:eu-west-1:s3".
  const std::string sigv4 = "aws:amz:" + config.region + ":s3";
  // Zeroed so that an empty first byte later means curl wrote no text. It has to live as long as
  // the transfer, as do the header list and `t`.
  char errbuf[CURL_ERROR_SIZE] = {0};
  t->ctx = &ctx;
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." elements
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // With AWS_SIGV4 set, curl takes the user name and password as the access key and the secret key
  // for signing.
  api.easy_setopt(c, CURLOPT_USERNAME, config.credentials.access_key_id.c_str());
  api.easy_setopt(c, CURLOPT_PASSWORD, config.credentials.secret_access_key.c_str());
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads run.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // A redirect is not followed but comes back as a non-2xx answer, which serviceError turns into
  // an error.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == Method::kHead) api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, t);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Despite its name this must be 0, or curl never calls onProgress and cancellation goes
  // unnoticed during the transfer.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, t);
  if (ctx.Deadline() != base::Context::Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - base::Context::Clock::now());
    // curl reads a timeout of 0 as no timeout at all, so a deadline that has just passed, or is
    // under a millisecond away, becomes 1 ms.
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  const CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    // The order picks the real cause. An abort through onProgress or a deadline timeout is
    // reported as the context's error, then come the errors left by onBody, and curl's own text is
    // the last resort.
    if (ctx.Done()) return base::Status::Wrap(ctx.Err(), std::string(op));
    if (t->sink_failed) return t->write_err;
    if (!t->write_err.ok()) return base::Wrapf(t->write_err, "{}", op);
    const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(rc);
    return base::Errorf("{}: {}", op, reason);
  }
  // curl counts a 404 or 500 as a completed transfer, so the status needs its own check.
  if (!t->OK()) return serviceError(op, t->status, t->body);
  curl_off_t announced = -1;
  // HEAD is left out because it announces a length and sends no body. An announced length of -1
  // means unknown, as with a chunked answer, and there is nothing to compare.
  if (method == Method::kGet &&
      api.easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0 &&
      announced != t->written) {
    return base::Errorf("{}: body ended after {} of {} bytes", op, t->written, announced);
  }
  return base::Status::OK();
}

// REQUIRES: `t` went through a successful perform.
Object objectFromHeaders(std::string_view key, const Transfer& t) {
  Object o;
  o.key = std::string(key);
  // A header that is absent leaves its field at the default, here and below.
  if (const std::string* v = t.Header("content-length")) o.size = std::atoll(v->c_str());
  if (const std::string* v = t.Header("last-modified")) {
    const time_t secs = t.api->getdate(v->c_str(), nullptr);
    // curl's date parser returns -1 for text it cannot read; the time then stays at its default.
    if (secs != -1) o.last_modified = timeutil::Time::FromUnix(static_cast<int64_t>(secs));
  }
  if (const std::string* v = t.Header("etag")) o.etag = *v;
  return o;
}

}  // namespace

// Percent-encodes byte by byte, with upper-case hex as AWS signing requires. "a b/c" becomes
// "a%20b%2Fc", or "a%20b/c" with keep_slash, which object keys use so that their slashes stay path
// separators.
std::string URIEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: a byte such as 0xC3 would be negative as a signed char, and `ch >> 4` would
  // then index outside kHex.
  for (unsigned char ch : text) {
    const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved || (keep_slash && ch == '/')) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [name, value] : params) {
    name = URIEncode(name, false);
    value = URIEncode(value, false);
  }
  // Sorted after encoding, because the signature is defined over the encoded names in order.
  // {prefix: "a/b", list-type: "2"} gives "list-type=2&prefix=a%2Fb".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Decides whether the bucket goes into the path or in front of the host name. It goes into the
// path when the endpoint is an IP address or the bucket cannot serve as a host name: "my-bucket"
// may lead the host, "My_Bucket" may not.
bool UsePathStyle(std::string_view endpoint_host, bool tls, std::string_view bucket) {
  if (endpoint_host.starts_with('[') || isIPv4(endpoint_host)) return true;
  if (bucket.size() < 3 || bucket.size() > 63 || isIPv4(bucket)) return true;
  // A wildcard certificate covers a single label, so "my.bucket" in front of the host would fail
  // the TLS name check.
  if (tls && bucket.find('.') != std::string_view::npos) return true;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return true;
  for (size_t i = 0; i < bucket.size(); ++i) {
    const char c = bucket[i];
    if (!alnum(c) && c != '-' && c != '.') return true;
    // The neighbours exist: the first and last characters were found to be alphanumeric above, so
    // a "." is never at either end.
    if (c == '.' && (bucket[i - 1] == '.' || bucket[i - 1] == '-' || bucket[i + 1] == '-')) return true;
  }
  return false;
}

// Joins scheme, host, port, base path, bucket, key and query in that order. The key is encoded
// here, but `query` must arrive encoded, as CanonicalQuery returns it.
std::string RequestURL(const Config& config, std::string_view bucket, std::string_view key,
                       std::string_view query) {
  const Endpoint e = parseEndpoint(config);
  std::string url = e.scheme + "://";
  const bool path_style = UsePathStyle(e.host, e.scheme == "https", bucket);
  if (!path_style) url += std::string(bucket) + ".";
  url += e.host;
  if (!e.port.empty()) url += ":" + e.port;
  url += e.path;
  if (path_style) url += "/" + URIEncode(bucket, false);
  // The bucket itself is "/<bucket>" in the path, "/" on its own host.
  if (!key.empty() || !path_style) url += "/" + URIEncode(key, true);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

Client::Client(Config config, ClientOptions options) : config_(std::move(config)), options_(options) {}

base::Result<std::vector<Object>> Client::ListObjects(const base::Context& ctx, std::string_view bucket,
                                                      std::string_view prefix) const {
  std::vector<Object> out;
  std::string token;
  // Tokens already handed out; a service that repeats one would otherwise keep this loop running
  // for ever.
  std::set<std::string> seen_tokens;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> params = {{"list-type", "2"},
                                                               {"prefix", std::string(prefix)}};
    // Zero or less leaves the page size to the service.
    if (options_.max_keys > 0) params.emplace_back("max-keys", std::to_string(options_.max_keys));
    if (!token.empty()) params.emplace_back("continuation-token", token);
    Transfer t;
    t.body_limit = kMaxListingBody;
    TW_RETURN_IF_ERROR(perform(config_, ctx, "ListObjectsV2", Method::kGet,
                               RequestURL(config_, bucket, "", CanonicalQuery(std::move(params))), &t));
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(t.body.data(), t.body.size());
    pugi::xml_node result = doc.child("ListBucketResult");
    // A 2xx answer with some other document is an error, so it cannot pass for an empty bucket.
    if (!parsed || !result) return base::Errorf("ListObjectsV2: the answer is no listing");
    for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
      Object o;
      o.key = c.child_value("Key");
      o.size = std::atoll(c.child_value("Size"));
      o.last_modified = timeutil::ParseRFC3339(c.child_value("LastModified"));
      o.etag = c.child_value("ETag");
      out.push_back(std::move(o));
    }
    const bool truncated = std::string_view(result.child_value("IsTruncated")) == "true";
    if (!truncated) break;
    token = result.child_value("NextContinuationToken");
    // Stopping quietly here would return part of the bucket as if it were the whole. Any error in
    // the loop drops the pages already gathered.
    if (token.empty()) return base::Errorf("ListObjectsV2: a truncated page has no continuation token");
    if (!seen_tokens.insert(token).second) {
      return base::Errorf("ListObjectsV2: the service repeated a continuation token");
    }
  }
  return out;
}

base::Result<Object> Client::HeadObject(const base::Context& ctx, std::string_view bucket,
                                        std::string_view key) const {
  Transfer t;
  TW_RETURN_IF_ERROR(
      perform(config_, ctx, "HeadObject", Method::kHead, RequestURL(config_, bucket, key, ""), &t));
  return objectFromHeaders(key, t);
}

base::Status Client::GetObject(const base::Context& ctx, std::string_view bucket, std::string_view key,
                               const BodySink& sink) const {
  Transfer t;
  // The sink receives bytes while the transfer runs, before the length check. When this call
  // fails, the sink may already hold part of the object, and the caller has to discard it.
  t.sink = &sink;
  return perform(config_, ctx, "GetObject", Method::kGet, RequestURL(config_, bucket, key, ""), &t);
}

}  // namespace tarnwick::s3
