// The web application that the server carries inside the program: a
// read-only tree of files compiled in at build time (EmbeddedTree), the
// static file handler over it, and the catch-all handler that answers every
// path naming no file with the application's index page, rewritten for the
// base path when the server runs under a URL prefix.
//
// Thread safety: a WebFS and a WebApp are immutable after construction but
// for the WebFS's cache of compressed file bodies, which has its own lock;
// any number of request threads may use them at once.
#ifndef TARNWICK_INTERNAL_SERVER_WEBAPP_H_
#define TARNWICK_INTERNAL_SERVER_WEBAPP_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/server/http/compress.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

// One compiled-in file; `name` is relative to the top of the tree
// ("index.html", "assets/index-3f2a.js").
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// A table of compiled-in files. The build generates the program's own one
// from web/dist (see webapp_embedded.h); tests make small ones by hand.
struct EmbeddedTree {
  const EmbeddedFile* files = nullptr;
  std::size_t count = 0;
};

// Whether `name` is a valid name in a file tree: "." for the top, or
// elements separated by single "/" that are neither empty, "." nor "..".
bool ValidTreePath(std::string_view name);

// The read-only file system over an embedded tree. Directories are the
// prefixes of the file names.
class WebFS {
 public:
  enum class Kind { kMissing, kFile, kDir };

  // Fails when the tree holds no file at all (a program built without its
  // front end).
  static base::Result<WebFS> Open(const EmbeddedTree& tree);

  // What `name` is; an invalid name counts as missing.
  Kind Stat(std::string_view name) const;
  // A file's bytes; nullopt for a missing name or a directory.
  std::optional<std::string_view> ReadFile(std::string_view name) const;

  using Encoding = ContentCoding;
  // A file's bytes compressed with `encoding`, made on the first call and
  // kept for the life of the tree (the bytes never change), so that every
  // later reply sends them without compressing again. nullopt for a missing
  // file or when the compressor fails.
  std::optional<std::string_view> CompressedFile(std::string_view name, Encoding encoding) const;
  // The strong entity tag of a file's bytes (a quoted digest), made on the
  // first call and kept; "" for a missing file.
  std::string ETag(std::string_view name) const;

 private:
  struct CompressedCache;

  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
  // Shared by the copies of this tree; never null after Open.
  std::shared_ptr<CompressedCache> compressed_;
};

// The encoding of a reply with a compressible body for a request whose
// Accept-Encoding is `accept_encoding` (PickContentCoding).
inline std::optional<WebFS::Encoding> PickEncoding(std::string_view accept_encoding) {
  return PickContentCoding(accept_encoding);
}

// Whether the tree's file `name` carries a digest of its content in its
// name: the bundler's output under assets/, "<name>-<8 hash characters>.<ext>".
// Such a file never changes under its name, so clients may keep it for a
// year without asking again; every other file (the index page above all)
// is revalidated on each use.
bool HashedAssetName(std::string_view name);
// The Cache-Control values of the tree's files (CacheControlFor).
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kFontCacheControl = "public, max-age=2592000";
inline constexpr std::string_view kRevalidateCacheControl = "no-cache";
// The Cache-Control of the tree's file `name`: a hashed asset's for a year;
// a web font under fonts/ (stable names that the stylesheet refers to, each
// one font's one version, so a change comes only with an upgrade) for 30
// days, after which its tag revalidates it; every other file, the index
// page above all, revalidated on each use.
std::string_view CacheControlFor(std::string_view name);

// The content type of a file name's extension ("text/css; charset=utf-8"),
// "" when the extension is not known.
std::string ContentTypeByExtension(std::string_view name);
// The content type of data by its first bytes: the few formats a web
// application ships, "text/plain; charset=utf-8" for text without control
// bytes, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The bytes of a file that ServeContent answers.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual std::size_t size() const = 0;
  // Writes bytes [offset, offset + n) (within size()) to `w`, a large
  // range a piece at a time. False when they could not all be read or a
  // write failed.
  virtual bool WriteRange(ResponseWriter& w, std::size_t offset, std::size_t n) const = 0;
  // The first `n` bytes or fewer, to tell the content's type by.
  virtual std::string Head(std::size_t n) const = 0;
};

// Answers `content`, the bytes of the file `name`, for `r` as a file server
// does: If-Match, If-None-Match and Range (one or several ranges), the
// content type by the name's extension unless one is set, and the length.
// An ETag already in the reply's headers is what If-Match (strong
// comparison), If-None-Match (weak comparison: 304 on GET and HEAD) and
// If-Range compare with. With `modified` (Unix seconds) also Last-Modified,
// If-Unmodified-Since, If-Modified-Since (304) and a dated If-Range.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view content,
                  std::optional<int64_t> modified = std::nullopt);
// The same over a source that gives the bytes as the reply goes out (a
// file too large to hold whole for the client's sake). The reply declares
// the length; a source that fails midway leaves it short, and the
// connection then cuts the reply.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const ContentSource& content,
                  std::optional<int64_t> modified = std::nullopt);

// One byte range of a file: `start` and `length` in bytes.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};
// Parses a Range header ("bytes=0-99,-20") against a file of `size` bytes.
// An empty header gives no ranges. Errors: "invalid range" for a malformed
// header, kErrRangeNoOverlap when no range touches the file.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::size_t size);
// "invalid range: failed to overlap".
extern const base::Status kErrRangeNoOverlap;

// The static file handler over `fs`: content type by extension or content,
// the whole of a text-like file (scripts, style sheets, JSON, SVG, WASM)
// compressed when the client accepts Brotli or gzip, byte ranges (one
// range: 206; several: multipart/byteranges), an entity tag per file
// (weak for a compressed reply, which is another representation of the
// same bytes) with the conditional headers, Cache-Control (immutable for a
// year for hashed assets, revalidation for everything else), and the
// redirects of a path ending in "/index.html" and of a directory without its
// trailing slash. Redirects are relative, so they hold under a base path.
void ServeStatic(ResponseWriter& w, const Request& r, const WebFS& fs);

// The handlers of the web application over one tree and base path.
class WebApp {
 public:
  // `base_path` has no trailing slash; "" serves at the root.
  WebApp(WebFS fs, std::string base_path);

  // The catch-all route: a path naming a file answers the file, a missing
  // file under fonts/ 404, any other path the index page (status 200),
  // rewritten when there is a base path.
  void handleSPA(ResponseWriter& w, const Request& r) const;
  // The index page with every href="/ and src="/ moved under the base path
  // and <base href="<base path>/"> after the first <head>; revalidated on
  // each use like the page at the root, with a tag of the rewritten page.
  void serveIndexWithBase(ResponseWriter& w, const Request& r) const;

  const WebFS& fs() const { return fs_; }

 private:
  WebFS fs_;
  std::string base_path_;
};

// The check at start: opens `tree`, or logs "embedded frontend not found:
// <error>", writes that on standard error after "fatal: " and ends the
// process with status 1 (std::exit, so atexit handlers run).
std::shared_ptr<const WebApp> NewWebAppOrExit(const EmbeddedTree& tree, std::string base_path);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_WEBAPP_H_
