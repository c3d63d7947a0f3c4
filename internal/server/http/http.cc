/*
 * Turns a request's target, headers and body into a Request, and writes the plain text and
 * redirect replies. RequestBuilder::Build decodes the path and query with the URL helpers and puts
 * what copies share into a Core held as const; later changes to a Core are made on a fresh copy,
 * while the matched pattern goes through a slot that copies share. Headers keeps a map of
 * lower-cased names beside its ordered list, and the two must change together. The reply functions
 * fill the header map before WriteHeader, since later changes have no effect.
 */
#include "internal/server/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/http_status.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/server/http/framing.h"
#include "internal/server/http/html_escape.h"

namespace tarnwick::server {

const base::Status kErrNotSupported = base::NewSentinel("feature not supported");

namespace {
// Gives 0 to 15 for a hexadecimal digit of either case and -1 for other characters, so that
// Unescape can reject a bad digit by its sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX (and "+" as a space when `plus_is_space`). nullopt on a
// malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "a%4" the percent sign is at 1, and 1 + 2 reaches the
      // size 3, so the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The byte goes in as it is, so the result can hold a
      // NUL or invalid UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The byte is unsigned so that the shift gives an index from 0 to 15; a negative char would index
// outside the table. 0xE9 becomes "%E9".
void AppendPercent(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kUpperHex[c >> 4]);
  out->push_back(kUpperHex[c & 15]);
}

// Leaves ASCII alone, "%" included, so escapes already in a Location are not encoded twice. The
// UTF-8 bytes C3 A9 become "%C3%A9".
std::string HexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      AppendPercent(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// ---- Headers ----

namespace {

std::string HeaderNameKey(std::string_view key) {
  std::string out(key);
  // tolower is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Headers::Get(std::string_view key) const {
  // The map answers for a missing name without a walk over the entries.
  if (!Has(key)) return "";
  for (const auto& [k, v] : entries_) {
    if (base::AsciiEqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view key) const {
  std::vector<std::string> out;
  if (!Has(key)) return out;
  for (const auto& [k, v] : entries_) {
    if (base::AsciiEqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view key) const { return spelling_.count(HeaderNameKey(key)) != 0; }

void Headers::Set(std::string_view key, std::string_view value) {
  if (!Has(key)) {
    Add(key, value);
    return;
  }
  // Has was true, so the map and the list agree that an entry exists, and first is used unchecked.
  // Setting A to 9 in A:1, B:2, A:3 leaves A:9, B:2: the first entry keeps its place and spelling,
  // the later ones go.
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return base::AsciiEqualFold(e.first, key); });
  first->second = std::string(value);
  auto rest = std::remove_if(first + 1, entries_.end(),
                             [&](const Entry& e) { return base::AsciiEqualFold(e.first, key); });
  entries_.erase(rest, entries_.end());
}

void Headers::Add(std::string_view key, std::string_view value) {
  // try_emplace leaves a spelling already held alone: after "ETag", adding "etag" stores a second
  // entry named "ETag".
  auto [it, added] = spelling_.try_emplace(HeaderNameKey(key), key);
  entries_.emplace_back(it->second, std::string(value));
}

void Headers::Del(std::string_view key) {
  // The name must leave the map as well as the list, because Set relies on Has to know that an
  // entry exists. A later Add then starts a new spelling.
  if (spelling_.erase(HeaderNameKey(key)) == 0) return;
  auto rest = std::remove_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return base::AsciiEqualFold(e.first, key); });
  entries_.erase(rest, entries_.end());
}

// ---- URL text ----

bool ParseQuery(std::string_view raw, QueryParams* out) {
  bool ok = true;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // raw moves on before the pair is checked, so that each continue below still makes progress.
    // "a=1&&b" yields "a=1", an empty pair that is passed over without clearing ok, and "b".
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested on the undecoded text, so a semicolon written as "%3B" is accepted.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Only the first "=" splits: "a=b=c" has the value "b=c", and a bare "a" has an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = Unescape(key, true);
    if (!k) {
      ok = false;
      continue;
    }
    auto v = Unescape(value, true);
    if (!v) {
      ok = false;
      continue;
    }
    out->push_back({std::move(*k), std::move(*v)});
  }
  return ok;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // "a b/c" comes out as "a+b%2Fc".
      AppendPercent(&out, c);
    }
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // The characters a path may hold unescaped: letters, digits and
    // - _ . ~ / $ & + , ; = : @ (RFC 3986).
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' ||
                c == '&' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // "?" and "%" land here, so "/a b?c" becomes "/a%20b%3Fc" and a question mark in a name
      // cannot start a query.
      AppendPercent(&out, c);
    }
  }
  return out;
}

// ---- Request ----

base::Result<Request> RequestBuilder::Build(std::string method, std::string_view target, std::string proto,
                                            Headers headers, std::string body, std::string remote_addr,
                                            base::Context ctx) {
  Request r;
  // A URL as the target, as a client speaking to a proxy sends it: its path
  // is routed and its host takes the place of the Host field (RFC 9112
  // 3.2.2), so that the host check judges the host the URL names.
  std::string origin_form;
  if (internal::IsAbsoluteForm(target)) {
    TW_ASSIGN_OR_RETURN(internal::AbsoluteForm split, internal::SplitAbsoluteForm(target));
    // Set also drops repeated Host fields, so host() can return only the URL's authority.
    headers.Set("Host", split.authority);
    origin_form = std::move(split.origin_form);
    // target now views origin_form, which is declared outside this block so that the text outlives
    // it.
    target = origin_form;
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // has the path "/a?b" and the query "x=1".
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query_ = std::string(target.substr(q + 1));
  auto path = PathUnescape(raw_path);
  if (!path) return base::Errorf("invalid URL escape in {}", raw_path);
  r.path_ = std::move(*path);
  r.raw_path_ = std::string(raw_path);
  // The result is not used: a malformed pair is left out of query_ without failing the request,
  // and raw_query_ keeps its text.
  ParseQuery(r.raw_query_, &r.query_);
  r.method_ = std::move(method);
  auto core = std::make_shared<Request::Core>();
  core->proto = std::move(proto);
  core->remote_addr = std::move(remote_addr);
  core->headers = std::move(headers);
  // Set even for an empty body, because body() dereferences the pointer without a check.
  core->body = std::make_shared<const std::string>(std::move(body));
  r.core_ = std::move(core);
  r.ctx_ = std::move(ctx);
  return r;
}

base::Result<Request> RequestBuilder::BuildStreaming(std::string method, std::string_view target,
                                                     std::string proto, Headers headers,
                                                     std::shared_ptr<BodyReader> stream,
                                                     std::string remote_addr, base::Context ctx) {
  TW_ASSIGN_OR_RETURN(Request r, Build(std::move(method), target, std::move(proto), std::move(headers), {},
                                       std::move(remote_addr), std::move(ctx)));
  // The Core that Build made is const through core_, so the stream is added to a copy that then
  // takes its place.
  auto core = std::make_shared<Request::Core>(*r.core_);
  core->stream = std::move(stream);
  r.core_ = std::move(core);
  return r;
}

namespace {

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::shared_ptr<const std::string> body) : body_(std::move(body)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. A body of 5 bytes read with n =
    // 4 returns 4, then 1, then 0 for the end.
    size_t take = std::min(n, body_->size() - pos_);
    std::memcpy(buf, body_->data() + pos_, take);
    pos_ += take;
    return take;
  }
  int64_t ContentLength() const override { return static_cast<int64_t>(body_->size()); }

 private:
  std::shared_ptr<const std::string> body_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<BodyReader> NewStringBodyReader(std::shared_ptr<const std::string> body) {
  return std::make_shared<StringBodyReader>(std::move(body));
}

std::shared_ptr<BodyReader> Request::Body() const {
  if (core_->stream != nullptr) return core_->stream;
  return NewStringBodyReader(core_->body);
}

base::Result<Request> Request::New(std::string method, std::string_view target, Headers headers,
                                   std::string body, std::string remote_addr, base::Context ctx) {
  return RequestBuilder::Build(std::move(method), target, "HTTP/1.1", std::move(headers), std::move(body),
                               std::move(remote_addr), std::move(ctx));
}

std::string Request::Query(std::string_view name) const {
  for (const auto& p : query_) {
    if (p.key == name) return p.value;
  }
  return "";
}

// Tells "?a=" from a query without "a"; Query returns "" for both.
bool Request::HasQuery(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(), [&](const QueryParam& p) { return p.key == name; });
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& p : query_) {
    if (p.key == name) out.push_back(p.value);
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::set_path(std::string path, std::string raw_path) {
  path_ = std::move(path);
  raw_path_ = std::move(raw_path);
}

void Request::set_route(std::string pattern, std::vector<std::pair<std::string, std::string>> values) {
  *pattern_slot_ = std::move(pattern);
  path_values_ = std::move(values);
}

void Request::set_remote_addr(std::string addr) {
  // Other copies of the request may share this Core; they keep the old address.
  auto core = std::make_shared<Core>(*core_);
  core->remote_addr = std::move(addr);
  core_ = std::move(core);
}

// ---- Plain replies ----

std::string_view StatusText(int status) { return base::HttpStatusText(status); }

std::string BodyTooLargeText(uint64_t limit) {
  std::string size = std::to_string(limit) + " bytes";
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {1ULL << 30, " GiB"}, {1ULL << 20, " MiB"}, {1ULL << 10, " KiB"}};
  for (const auto& [unit, name] : kUnits) {
    // Units run from the largest down and must divide the limit exactly: 1572864 gives "1536 KiB",
    // and 1500 stays "1500 bytes". The first test keeps 0, which every unit divides, as "0 bytes".
    if (limit >= unit && limit % unit == 0) {
      size = std::to_string(limit / unit) + name;
      break;
    }
  }
  return "request body too large: the limit is " + size;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length set earlier for another body would not match the text written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

namespace {

// Whether `url` begins with a scheme ("https:"), as an absolute URL does.
bool UrlHasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    // A character that no scheme may hold ends the search, so the colon in "a/b:c" does not count.
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  if (!UrlHasScheme(url)) {
    if (url.empty() || url[0] != '/') {
      std::string old = r.path().empty() ? "/" : r.path();
      // A relative target replaces what follows the last slash: "c" requested from "/a/b" gives
      // "/a/c". Without a slash, rfind returns npos, npos + 1 wraps to 0 and the prefix is empty.
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    // The query is set aside so that cleaning cannot rewrite dots and slashes inside it, as in
    // "?next=/a/../b".
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before cleaning, which can drop the final slash; browsers resolve relative links
    // differently under "/docs/" and "/docs".
    bool trailing = !url.empty() && url.back() == '/';
    url = base::CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    // Browsers read "/\host" as "//host", another site: a path on this
    // server never carries a raw backslash (cleaning has already folded
    // doubled slashes).
    std::string escaped;
    for (char c : url) {
      if (c == '\\') {
        escaped += "%5C";
      } else {
        escaped.push_back(c);
      }
    }
    url = std::move(escaped) + query;
  }
  Headers& h = w.header();
  // Must be read before the type is set below. When the caller has already chosen a type, neither
  // the HTML type nor the HTML body is added.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(url));
  if (!had_content_type && (r.method() == "GET" || r.method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same headers as GET but no body. The link holds url before percent-encoding,
  // escaped for HTML instead.
  if (!had_content_type && r.method() == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace tarnwick::server
