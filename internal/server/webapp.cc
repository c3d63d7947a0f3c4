#include "internal/server/webapp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/log_target.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"

namespace tarnwick::server {

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kFontsFolder = "fonts/";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
// A non-negative decimal number without sign; nullopt on anything else or
// on overflow.
std::optional<std::size_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Replaces every occurrence of `from` in `s` by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// A redirect relative to the request's own path, with the query kept. No
// body: browsers follow the Location header.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query().empty()) target += "?" + r.raw_query();
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// An entity tag split into its weakness and its opaque part (the quoted
// text, quotes included).
struct EntityTag {
  bool weak = false;
  std::string_view opaque;
};

std::optional<EntityTag> ParseEntityTag(std::string_view tag) {
  EntityTag out;
  if (tag.starts_with("W/")) {
    out.weak = true;
    tag.remove_prefix(2);
  }
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  if (tag.substr(1, tag.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
  out.opaque = tag;
  return out;
}

// Whether the comma-separated list of a conditional header matches
// `current`, the reply's own tag ("" when it has none): "*" matches any
// version; a listed tag matches by the weak comparison (equal opaque parts)
// or, with `strong`, only when neither tag is weak.
bool TagListMatches(std::string_view list, std::string_view current, bool strong) {
  std::optional<EntityTag> cur = ParseEntityTag(current);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    if (item == "*") return true;
    std::optional<EntityTag> tag = ParseEntityTag(item);
    if (tag && cur && tag->opaque == cur->opaque && (!strong || (!tag->weak && !cur->weak))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string ContentRange(const ByteRange& ra, std::size_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

// The HTTP date of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A date in one of the three forms HTTP allows (IMF-fixdate, RFC 850,
// asctime); nullopt when it is none of them.
std::optional<int64_t> ParseHTTPDate(const std::string& text) {
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// The strong entity tag of a body: a quoted digest of its bytes (the first
// 16 bytes of SHA-256 in hexadecimal).
std::string ContentETag(std::string_view body) {
  return "\"" + base::HexEncode(base::Sha256(body).substr(0, 16)) + "\"";
}

// Brotli's quality: the bodies are compressed once per process, on a first
// page load that waits for them, so a middle quality (a 500 KB script in
// tens of milliseconds) beats the slow best one for a few per cent.
constexpr int kBrotliQuality = 6;

}  // namespace

namespace {

// Bytes held in memory (the compiled-in files, a rewritten page).
class ViewContent final : public ContentSource {
 public:
  explicit ViewContent(std::string_view bytes) : bytes_(bytes) {}
  std::size_t size() const override { return bytes_.size(); }
  bool WriteRange(ResponseWriter& w, std::size_t offset, std::size_t n) const override {
    return w.Write(bytes_.substr(offset, n));
  }
  std::string Head(std::size_t n) const override { return std::string(bytes_.substr(0, n)); }

 private:
  std::string_view bytes_;
};

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view content,
                  std::optional<int64_t> modified) {
  ServeContent(w, r, name, ViewContent(content), modified);
}

// Answers `content` (the file `name`) for `r`: preconditions, content type,
// ranges, length, body. With a modification time the reply carries
// Last-Modified and honours the date preconditions. The body goes out as
// the source gives it, range by range, never gathered in one piece.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const ContentSource& content,
                  std::optional<int64_t> modified) {
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  if (modified) w.header().Set("Last-Modified", FormatHTTPDate(*modified));
  // Preconditions, in the order HTTP fixes for them.
  const std::string etag = w.header().Get("ETag");
  std::string if_match = r.Header("If-Match");
  if (!if_match.empty() && !TagListMatches(if_match, etag, /*strong=*/true)) {
    w.WriteHeader(412);
    return;
  }
  if (if_match.empty() && modified) {
    std::optional<int64_t> since = ParseHTTPDate(r.Header("If-Unmodified-Since"));
    if (since && *modified > *since) {
      w.WriteHeader(412);
      return;
    }
  }
  std::string if_none_match = r.Header("If-None-Match");
  if (!if_none_match.empty() && TagListMatches(if_none_match, etag, /*strong=*/false)) {
    if (get_or_head) {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  if (if_none_match.empty() && modified && get_or_head) {
    std::optional<int64_t> since = ParseHTTPDate(r.Header("If-Modified-Since"));
    if (since && *modified <= *since) {
      WriteNotModified(w);
      return;
    }
  }
  std::string range_header = r.Header("Range");
  // If-Range names a tag or date of the wanted version: only the strong
  // tag or the date of this version keeps the ranges; otherwise the whole
  // file is sent.
  if (std::string if_range = r.Header("If-Range"); !if_range.empty() && get_or_head) {
    if (if_range.front() == '"' || if_range.starts_with("W/")) {
      if (!ParseEntityTag(if_range) || !TagListMatches(if_range, etag, /*strong=*/true)) range_header.clear();
    } else {
      std::optional<int64_t> date = ParseHTTPDate(if_range);
      if (!modified || !date || *date != *modified) range_header.clear();
    }
  }

  Headers& h = w.header();
  std::string ctype = h.Get("Content-Type");
  if (!h.Has("Content-Type")) {
    ctype = ContentTypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(content.Head(512));
    h.Set("Content-Type", ctype);
  }

  const std::size_t size = content.size();
  int status = 200;
  // The body: the ranges asked for (the whole file when none), each after
  // its part's head when there are several, and a closing line.
  std::vector<ByteRange> parts{ByteRange{0, size}};
  std::vector<std::string> part_heads;
  std::string tail;
  if (!range_header.empty()) {
    base::Result<std::vector<ByteRange>> parsed = ParseRange(range_header, size);
    if (!parsed.ok()) {
      base::Status err = parsed.status();
      if (err.Is(kErrRangeNoOverlap)) {
        h.Set("Content-Range", "bytes */" + std::to_string(size));
      }
      Error(w, err.message(), 416);
      return;
    }
    std::vector<ByteRange> ranges = std::move(parsed).value();
    std::size_t total = 0;
    for (const ByteRange& ra : ranges) total += ra.length;
    // Asking for more bytes than the file has (overlapping ranges) earns
    // the whole file instead of an inflated reply.
    if (total > size) ranges.clear();
    if (ranges.size() == 1) {
      status = 206;
      h.Set("Content-Range", ContentRange(ranges[0], size));
      parts = ranges;
    } else if (ranges.size() > 1) {
      status = 206;
      base::Result<std::string> random = base::RandomBytes(30);
      std::string boundary = base::HexEncode(random.ok() ? *random : std::string("tarnwick-byteranges"));
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::string head = i == 0 ? "--" : "\r\n--";
        head += boundary;
        head += "\r\nContent-Range: " + ContentRange(ranges[i], size);
        head += "\r\nContent-Type: " + ctype + "\r\n\r\n";
        part_heads.push_back(std::move(head));
      }
      tail = "\r\n--" + boundary + "--\r\n";
      parts = ranges;
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  std::size_t length = tail.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    length += parts[i].length + (i < part_heads.size() ? part_heads[i].size() : 0);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // The connection leaves the body out of a HEAD reply itself. A source
  // that fails midway leaves the body short of its length, and the
  // connection cuts the reply.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i < part_heads.size() && !w.Write(part_heads[i])) return;
    if (parts[i].length > 0 && !content.WriteRange(w, parts[i].start, parts[i].length)) return;
  }
  if (!tail.empty()) w.Write(tail);
}

namespace {

// Sends the whole of a compressible file compressed, when the request
// takes it so: a GET or HEAD without Range, If-Match or If-Range (those are
// left to ServeContent, which answers them on the plain bytes). A matching
// If-None-Match is answered 304 with the compressed form's tag. Returns
// false when it sent nothing.
bool serveCompressed(ResponseWriter& w, const Request& r, const WebFS& fs, std::string_view name,
                     std::string_view content) {
  if (r.method() != "GET" && r.method() != "HEAD") return false;
  if (content.size() < kMinCompressedSize) return false;
  for (std::string_view header : {"Range", "If-Match", "If-Range"}) {
    if (!r.Header(std::string(header)).empty()) return false;
  }
  Headers& h = w.header();
  std::string ctype = h.Has("Content-Type") ? h.Get("Content-Type") : ContentTypeByExtension(name);
  if (ctype.empty()) ctype = DetectContentType(content.substr(0, 512));
  if (!CompressibleContentType(ctype)) return false;
  // Caches keep the two forms apart, whichever this request gets.
  h.Set("Vary", "Accept-Encoding");
  std::optional<WebFS::Encoding> encoding = PickEncoding(r.Header("Accept-Encoding"));
  if (!encoding) return false;
  std::optional<std::string_view> body = fs.CompressedFile(name, *encoding);
  if (!body) return false;
  // The compressed bytes are another representation of the same file: the
  // same tag, marked weak, so that no range of them is asked for by it.
  if (std::string tag = h.Get("ETag"); !tag.empty() && !tag.starts_with("W/")) h.Set("ETag", "W/" + tag);
  if (std::string inm = r.Header("If-None-Match"); !inm.empty()) {
    if (TagListMatches(inm, h.Get("ETag"), /*strong=*/false)) {
      WriteNotModified(w);
      return true;
    }
  }
  h.Set("Content-Type", ctype);
  h.Set("Content-Encoding", ContentCodingName(*encoding));
  h.Set("Content-Length", std::to_string(body->size()));
  w.WriteHeader(200);
  w.Write(*body);
  // Sent as it stands: the HTTP library would otherwise compress a short
  // buffered reply a second time.
  (void)w.Flush();
  return true;
}

}  // namespace

bool ValidTreePath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

struct WebFS::CompressedCache {
  std::mutex mu;
  // Guarded by mu: (encoding, file name) to the compressed bytes. A value
  // is never replaced once stored, so views of it stay valid.
  std::map<std::pair<Encoding, std::string>, std::string, std::less<>> bodies;
  // Guarded by mu: file name to its entity tag.
  std::map<std::string, std::string, std::less<>> tags;
};

std::string WebFS::ETag(std::string_view name) const {
  std::optional<std::string_view> plain = ReadFile(name);
  if (!plain) return "";
  {
    std::lock_guard<std::mutex> lock(compressed_->mu);
    auto it = compressed_->tags.find(name);
    if (it != compressed_->tags.end()) return it->second;
  }
  std::string tag = ContentETag(*plain);
  std::lock_guard<std::mutex> lock(compressed_->mu);
  compressed_->tags.emplace(std::string(name), tag);
  return tag;
}

bool HashedAssetName(std::string_view name) {
  constexpr std::string_view kAssets = "assets/";
  constexpr std::size_t kHashLength = 8;
  if (!name.starts_with(kAssets)) return false;
  std::string_view base = name.substr(kAssets.size());
  if (base.find('/') != std::string_view::npos) return false;
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return false;
  std::string_view stem = base.substr(0, dot);
  // "<name>-<hash>": a name of at least one character, then the hash in
  // the bundler's alphabet (letters, digits, "_" and "-").
  if (stem.size() < kHashLength + 2 || stem[stem.size() - kHashLength - 1] != '-') return false;
  for (char c : stem.substr(stem.size() - kHashLength)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view CacheControlFor(std::string_view name) {
  if (HashedAssetName(name)) return kImmutableCacheControl;
  if (name.starts_with(kFontsFolder) && name.ends_with(".woff2")) return kFontCacheControl;
  return kRevalidateCacheControl;
}

std::optional<std::string_view> WebFS::CompressedFile(std::string_view name, Encoding encoding) const {
  std::optional<std::string_view> plain = ReadFile(name);
  if (!plain) return std::nullopt;
  std::pair<Encoding, std::string> key{encoding, std::string(name)};
  {
    std::lock_guard<std::mutex> lock(compressed_->mu);
    auto it = compressed_->bodies.find(key);
    if (it != compressed_->bodies.end()) return std::string_view(it->second);
  }
  // Compressed outside the lock, so that other files are served meanwhile;
  // two first requests of one file may both compress it, and the first
  // stored result is kept.
  std::optional<std::string> packed = CompressBytes(*plain, encoding, kBrotliQuality);
  if (!packed) return std::nullopt;
  std::lock_guard<std::mutex> lock(compressed_->mu);
  auto [it, inserted] = compressed_->bodies.emplace(std::move(key), std::move(*packed));
  return std::string_view(it->second);
}

base::Result<WebFS> WebFS::Open(const EmbeddedTree& tree) {
  if (tree.files == nullptr || tree.count == 0) return base::Errorf("open dist: file does not exist");
  WebFS fs;
  fs.compressed_ = std::make_shared<CompressedCache>();
  fs.dirs_.insert(".");
  for (std::size_t i = 0; i < tree.count; ++i) {
    const EmbeddedFile& f = tree.files[i];
    std::string name = f.name;
    if (!ValidTreePath(name) || name == ".") return base::Errorf("open dist/{}: invalid name", name);
    fs.files_.emplace(name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      fs.dirs_.insert(name.substr(0, slash));
    }
  }
  return fs;
}

WebFS::Kind WebFS::Stat(std::string_view name) const {
  if (!ValidTreePath(name)) return Kind::kMissing;
  if (files_.find(name) != files_.end()) return Kind::kFile;
  if (dirs_.find(name) != dirs_.end()) return Kind::kDir;
  return Kind::kMissing;
}

std::optional<std::string_view> WebFS::ReadFile(std::string_view name) const {
  if (!ValidTreePath(name)) return std::nullopt;
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string ContentTypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string ext = base::Extension(name);
  if (ext.empty()) return "";
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) it = kTypes.find(base::AsciiLower(ext));
  return it == kTypes.end() ? "" : it->second;
}

std::string DetectContentType(std::string_view data) {
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  };
  for (const Signature& s : kSignatures) {
    if (data.starts_with(s.prefix)) return std::string(s.type);
  }
  std::string head = base::AsciiLower(TrimSpace(data.substr(0, 64)));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p"}) {
    if (head.starts_with(tag)) return "text/html; charset=utf-8";
  }
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

const base::Status kErrRangeNoOverlap = base::NewSentinel("invalid range: failed to overlap");

base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::size_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return base::Errorf("invalid range");
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = TrimSpace(rest.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return base::Errorf("invalid range");
      std::string_view start = TrimSpace(spec.substr(0, dash));
      std::string_view end = TrimSpace(spec.substr(dash + 1));
      ByteRange ra;
      if (start.empty()) {
        // "-n": the last n bytes.
        std::optional<std::size_t> n = ParseCount(end);
        if (!n) return base::Errorf("invalid range");
        if (*n == 0) {
          // Zero bytes from the end are no bytes of the file.
          no_overlap = true;
        } else {
          std::size_t take = std::min(*n, size);
          if (take == 0) {
            no_overlap = true;
          } else {
            ra.start = size - take;
            ra.length = take;
            ranges.push_back(ra);
          }
        }
      } else {
        std::optional<std::size_t> first = ParseCount(start);
        if (!first) return base::Errorf("invalid range");
        if (*first >= size) {
          no_overlap = true;
        } else {
          ra.start = *first;
          if (end.empty()) {
            ra.length = size - ra.start;
          } else {
            std::optional<std::size_t> last = ParseCount(end);
            if (!last || *last < ra.start) return base::Errorf("invalid range");
            ra.length = std::min(*last, size - 1) - ra.start + 1;
          }
          ranges.push_back(ra);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return kErrRangeNoOverlap;
  return ranges;
}

void ServeStatic(ResponseWriter& w, const Request& r, const WebFS& fs) {
  const std::string& url = r.path();
  if (EndsWith(url, "/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string upath = url.starts_with("/") ? url : "/" + url;
  std::string name = base::CleanPath(upath).substr(1);
  if (name.empty()) name = ".";
  WebFS::Kind kind = fs.Stat(name);
  if (kind == WebFS::Kind::kMissing) {
    NotFound(w);
    return;
  }
  if (kind == WebFS::Kind::kDir) {
    if (url.empty() || url.back() != '/') {
      LocalRedirect(w, r, base::BaseName(url) + "/");
      return;
    }
    name = name == "." ? std::string(kIndexPage) : name + "/" + std::string(kIndexPage);
    // Directories are never listed; one without an index page is not found.
    if (fs.Stat(name) != WebFS::Kind::kFile) {
      NotFound(w);
      return;
    }
  } else if (url.back() == '/') {
    LocalRedirect(w, r, "../" + base::BaseName(url));
    return;
  }
  const std::string_view content = *fs.ReadFile(name);
  Headers& h = w.header();
  h.Set("Cache-Control", CacheControlFor(name));
  h.Set("ETag", fs.ETag(name));
  if (serveCompressed(w, r, fs, name, content)) return;
  ServeContent(w, r, name, content);
}

WebApp::WebApp(WebFS fs, std::string base_path) : fs_(std::move(fs)), base_path_(std::move(base_path)) {}

void WebApp::handleSPA(ResponseWriter& w, const Request& r) const {
  std::string_view path = r.path();
  std::string name(path.starts_with("/") ? path.substr(1) : path);
  if (name.empty()) name = kIndexPage;
  if (fs_.Stat(name) != WebFS::Kind::kMissing) {
    if (base_path_.empty() || name != kIndexPage) {
      ServeStatic(w, r, fs_);
    } else {
      serveIndexWithBase(w, r);
    }
    return;
  }
  // The fonts folder holds only the files the stylesheet names: a missing
  // one is not a page of the application, and the page as a font would
  // only fail to decode.
  if (name.starts_with(kFontsFolder)) {
    NotFound(w);
    return;
  }
  if (!base_path_.empty()) {
    serveIndexWithBase(w, r);
    return;
  }
  // Any other path is one of the application's own: the root answers the
  // index page, and the page reads the path itself.
  Request root = r;
  root.set_path("/", "/");
  ServeStatic(w, root, fs_);
}

void WebApp::serveIndexWithBase(ResponseWriter& w, const Request& r) const {
  std::optional<std::string_view> index = fs_.ReadFile(kIndexPage);
  if (!index) {
    Error(w, "index.html not found", 500);
    return;
  }
  std::string page = ReplaceAll(*index, "href=\"/", "href=\"" + base_path_ + "/");
  page = ReplaceAll(page, "src=\"/", "src=\"" + base_path_ + "/");
  // Last, so the base element itself is not rewritten again.
  if (std::size_t head = page.find("<head>"); head != std::string::npos) {
    page.insert(head + 6, "\n    <base href=\"" + base_path_ + "/\">");
  }
  Headers& h = w.header();
  h.Set("Cache-Control", kRevalidateCacheControl);
  h.Set("ETag", ContentETag(page));
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  if (std::string inm = r.Header("If-None-Match"); get_or_head && !inm.empty() &&
                                                    TagListMatches(inm, h.Get("ETag"), /*strong=*/false)) {
    WriteNotModified(w);
    return;
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

std::shared_ptr<const WebApp> NewWebAppOrExit(const EmbeddedTree& tree, std::string base_path) {
  base::Result<WebFS> fs = WebFS::Open(tree);
  if (!fs.ok()) {
    std::string text = "embedded frontend not found: " + fs.status().message();
    base::LogLine(text);
    // The process log may go to a file by now: the terminal is told too
    // (once: a log on standard error has said it there already).
    if (!base::LogWritesStandardError()) std::fputs(("fatal: " + text + "\n").c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may be running by now (the watcher's first pass over
    // the agents' folders): ending without the static destructors keeps
    // them from using what those destructors free. The handlers registered
    // with std::at_quick_exit (the start-up lock's removal) still run.
    std::quick_exit(1);
  }
  return std::make_shared<const WebApp>(std::move(fs).value(), std::move(base_path));
}

}  // namespace tarnwick::server
