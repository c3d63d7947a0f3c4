/*
 * Checks how the embedded web application is served, from the functions that judge a name or a
 * header up to the server's whole handler chain. Most tests lay byte arrays out as an
 * EmbeddedTree, open it as a WebFS and move that into a WebApp. A request built by Req then goes
 * through handleSPA or serveIndexWithBase into a ResponseRecorder, from which status, headers and
 * body are read back. The two server tests hand the tree to Server::New instead and call the
 * handler it returns, so routing and base-path handling take part. The last test starts the
 * application with an empty tree and expects the process to exit.
 */
#include "internal/server/webapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/server/http/recorder.h"
#include "internal/server/server.h"

namespace tarnwick::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree in the shape of the built application.
constexpr char kIndex[] =
    "<!doctype html>\n<html>\n  <head>\n    <link rel=\"icon\" href=\"/favicon.svg\" />\n"
    "    <script src=\"/fouc.js\"></script>\n"
    "    <script type=\"module\" src=\"/assets/index-abc123.js\"></script>\n"
    "    <a href=\"https://example.com/\">x</a>\n  </head>\n  <body><div id=\"app\"></div></body>\n</html>\n";
// 25 bytes with the newline. The Content-Range rows count on that size and the caching test spells
// out a digest of this text, so a change here must be carried to both.
constexpr char kScript[] = "console.log('tarnwick');\n";
constexpr char kStyle[] = "body{margin:0}";
// 18 bytes with the newline, so a suffix range of two bytes covers 16-17.
constexpr char kFouc[] = "(function(){})();\n";
// Served under a name without an extension, so its type has to come from the content.
constexpr char kLicense[] = "Plain words, no extension.\n";
constexpr char kFont[] = "wOF2 not a real font";
// The PNG signature and the start of what follows it. The bytes include zeros, so every use must
// pass sizeof and never treat the array as a C string.
constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};

// The casts give the literals the element type that EmbeddedFile points to. Nothing is copied, so
// the pointer is good for as long as the text behind it.
const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The text arrays end in a terminator that is no part of the file, hence sizeof minus 1; kPng is a
// plain byte list and counts in full. No row names a folder: "assets" exists only through the
// names below it.
const EmbeddedFile kFiles[] = {
    {"index.html", Bytes(kIndex), sizeof(kIndex) - 1},
    {"assets/index-abc123.js", Bytes(kScript), sizeof(kScript) - 1},
    {"assets/index-abc123.css", Bytes(kStyle), sizeof(kStyle) - 1},
    {"fouc.js", Bytes(kFouc), sizeof(kFouc) - 1},
    {"LICENSE", Bytes(kLicense), sizeof(kLicense) - 1},
    {"icon", kPng, sizeof(kPng)},
};
// Has static storage, so the server tests can hand out its address without thinking about
// lifetime.
const EmbeddedTree kTree{kFiles, sizeof(kFiles) / sizeof(kFiles[0])};

// Opens a new WebFS on every call, so a test that moves it into a WebApp takes nothing from
// another test. The check is EXPECT because the ASSERT macros return without a value and cannot
// stand in a function that returns one.
WebFS TestFS() {
  base::Result<WebFS> fs = WebFS::Open(kTree);
  EXPECT_TRUE(fs.ok()) << fs.status().message();
  return std::move(fs).value();
}

// Host is set after the caller's headers are taken over, so it is the same for every request. The
// Origin values in the server test name this host and port; change them together.
Request Req(std::string method, std::string_view target, Headers headers = {}) {
  headers.Set("Host", "127.0.0.1:3815");
  base::Result<Request> r = Request::New(std::move(method), target, std::move(headers));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

// The first table goes by name: only the last extension counts, in any letter case, and an unknown
// or absent one gives the empty string. That empty answer is what makes content sniffing
// necessary, which the second table covers; there some type always comes back, text/plain for
// empty data and application/octet-stream for control bytes.
TEST(WebAppTest, ContentTypes) {
  struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"assets/index-abc.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"fonts/inter-latin-wght-normal.woff2", "font/woff2"},
      {"favicon.svg", "image/svg+xml"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"site.webmanifest", "application/manifest+json"},
      {"ICON.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"LICENSE", ""},
      {"archive.tar.unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeByExtension(c.name), c.want);
  }

  struct {
    std::string data;
    std::string want;
  } sniffed[] = {
      {std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)), "image/png"},
      {"GIF89a....", "image/gif"},
      {"wOF2\x00\x01", "font/woff2"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"just some text\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  // The trace shows the expected type, since the data itself may be binary or empty.
  for (const auto& c : sniffed) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

// Ranges come back as start and length, clipped to the size. With 10 bytes, "bytes=-3" gives start
// 10 - 3 = 7 and length 3, "bytes=8-100" gives 8 and 2, and "bytes=-30" gives the whole file. A
// range beyond the end is dropped while another one fits, as in "0-1,20-30"; when none fits the
// result is an error. An empty header is no error and yields no ranges.
TEST(WebAppTest, ParseRange) {
  struct {
    std::string header;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> want;  // start, length
    std::string error;
  } cases[] = {
      {"", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=8-100", 10, {{8, 2}}, ""},
      {"bytes=0-0, 2-3 ,-1", 10, {{0, 1}, {2, 2}, {9, 1}}, ""},
      {"bytes=0-1,20-30", 10, {{0, 2}}, ""},
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-2", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=5", 10, {}, "invalid range"},
      {"bytes=--5", 10, {}, "invalid range"},
      {"items=0-4", 10, {}, "invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    base::Result<std::vector<ByteRange>> got = ParseRange(c.header, c.size);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      // Must hold in both directions, so a malformed header may not pass for one that merely lies
      // outside the file.
      EXPECT_EQ(got.status().Is(kErrRangeNoOverlap), c.error == "invalid range: failed to overlap");
      continue;
    }
    // ASSERT, because the value is read right below and exists only on success.
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Pairs compare by value, so one check covers the number of ranges, their order and both
    // fields.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const ByteRange& ra : *got) pairs.emplace_back(ra.start, ra.length);
    EXPECT_EQ(pairs, c.want);
  }
}

// A valid name is "." for the root or slash-separated elements with no slash at either end, no
// empty element and no "." or ".." among them.
TEST(WebAppTest, TreeNames) {
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {".", true},          {"index.html", true},   {"assets/a.js", true},
      {"", false},          {"/index.html", false}, {"assets/", false},
      {"a//b", false},      {"a/./b", false},       {"../etc", false},
      {"assets/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidTreePath(c.name), c.valid);
  }
  // "assets" is a directory although no entry of kFiles says so; it follows from the names of the
  // files in it. Names are refused rather than tidied: "assets/" and "assets/../index.html" are
  // missing even though both would lead to something that exists. Reading a directory gives no
  // content.
  WebFS fs = TestFS();
  EXPECT_EQ(fs.Stat("assets"), WebFS::Kind::kDir);
  EXPECT_EQ(fs.Stat("assets/index-abc123.js"), WebFS::Kind::kFile);
  EXPECT_EQ(fs.Stat("assets/"), WebFS::Kind::kMissing);
  EXPECT_EQ(fs.Stat("assets/../index.html"), WebFS::Kind::kMissing);
  EXPECT_FALSE(fs.ReadFile("assets").has_value());
}

// Without a base path: files, the index-page fallback, redirects, ranges and
// conditional requests.
TEST(WebAppTest, ServesFilesAndFallsBackToTheIndexPage) {
  WebApp app(TestFS(), "");
  const std::string index = kIndex;
  // Status and Location are compared on each row, type and body only where the status is 200. A
  // name the tree lacks gets the index page with 200, so that the application's own paths load;
  // names under /fonts/ are the exception and get 404. The Location values are relative: "assets/"
  // seen from /assets leads to /assets/, and the same text still works behind a base path.
  struct {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string content_type;
    std::string body;
    std::string location;
  } cases[] = {
      {"root", "GET", "/", {}, 200, "text/html; charset=utf-8", index, ""},
      {"app path", "GET", "/sessions/abc", {}, 200, "text/html; charset=utf-8", index, ""},
      {"app path with query", "GET", "/spend?range=7d", {}, 200, "text/html; charset=utf-8", index, ""},
      {"script", "GET", "/assets/index-abc123.js", {}, 200, "text/javascript; charset=utf-8", kScript, ""},
      {"style", "GET", "/assets/index-abc123.css", {}, 200, "text/css; charset=utf-8", kStyle, ""},
      {"misspelt asset", "GET", "/assets/index-abc124.js", {}, 200, "text/html; charset=utf-8", index, ""},
      {"sniffed text", "GET", "/LICENSE", {}, 200, "text/plain; charset=utf-8", kLicense, ""},
      {"sniffed image",
       "GET",
       "/icon",
       {},
       200,
       "image/png",
       std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)),
       ""},
      {"any method", "DELETE", "/somewhere", {}, 200, "text/html; charset=utf-8", index, ""},
      {"index page by name", "GET", "/index.html", {}, 301, "", "", "./"},
      {"index page with query", "GET", "/index.html?x=1", {}, 301, "", "", "./?x=1"},
      {"nested index page", "GET", "/assets/index.html", {}, 200, "text/html; charset=utf-8", index, ""},
      {"directory", "GET", "/assets", {}, 301, "", "", "assets/"},
      {"directory with slash", "GET", "/assets/", {}, 200, "text/html; charset=utf-8", index, ""},
      {"unknown api path", "GET", "/api/v1/nothing-here", {}, 200, "text/html; charset=utf-8", index, ""},
      // A font the stylesheet names but the tree lacks is not a page.
      {"missing font", "GET", "/fonts/inter-latin-wght-normal.woff2", {}, 404, "", "", ""},
      {"missing font, other method", "HEAD", "/fonts/nothing.woff2", {}, 404, "", "", ""},
      {"fonts folder", "GET", "/fonts/", {}, 404, "", "", ""},
      {"beside the folder", "GET", "/fontsx/a.woff2", {}, 200, "text/html; charset=utf-8", index, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    app.handleSPA(w, Req(c.method, c.target, c.headers));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(w.Header("Content-Type"), c.content_type);
      EXPECT_EQ(w.body(), c.body);
      // The body length holds because no row sends Accept-Encoding, so the plain bytes go out.
      EXPECT_EQ(w.Header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.Header("Accept-Ranges"), "bytes");
      // None of these names carries a digest of its content.
      EXPECT_EQ(w.Header("Cache-Control"), "no-cache");
    }
    // The HEAD row is held to this as well: the text is written for it too and the recorder keeps
    // it.
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
    }
  }
}

// Each row asks for the same 25-byte script. "bytes=-3" starts at 25 - 3 = 22 and is reported as
// 22-24/25, the last position being inclusive. "bytes=0-20,5-24" asks for 21 + 20 = 41 bytes, more
// than the file has, so the whole file is sent with 200.
TEST(WebAppTest, RangesAndConditions) {
  WebApp app(TestFS(), "");
  const std::string script = kScript;  // 25 bytes
  auto headers = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    Headers h;
    for (const auto& [k, v] : kv) h.Set(k, v);
    return h;
  };
  // The tag "v1" is not this file's. If-Range therefore drops the range and sends everything,
  // If-None-Match lets the request through, and If-Match fails with 412. A star stands for any
  // content, so it turns If-None-Match into 304 and satisfies If-Match.
  struct {
    std::string name;
    Headers headers;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"first bytes", headers({{"Range", "bytes=0-6"}}), 206, "bytes 0-6/25", script.substr(0, 7)},
      {"suffix", headers({{"Range", "bytes=-3"}}), 206, "bytes 22-24/25", script.substr(22)},
      {"open end", headers({{"Range", "bytes=20-"}}), 206, "bytes 20-24/25", script.substr(20)},
      {"past the end", headers({{"Range", "bytes=25-"}}), 416, "bytes */25",
       "invalid range: failed to overlap\n"},
      {"malformed", headers({{"Range", "bytes=x"}}), 416, "", "invalid range\n"},
      {"overlapping ranges larger than the file", headers({{"Range", "bytes=0-20,5-24"}}), 200, "", script},
      {"if-range without a tag", headers({{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}), 200, "", script},
      {"if-none-match star", headers({{"If-None-Match", "*"}}), 304, "", ""},
      {"if-none-match tag", headers({{"If-None-Match", "\"v1\""}}), 200, "", script},
      {"if-match tag", headers({{"If-Match", "\"v1\""}}), 412, "", ""},
      {"if-match star", headers({{"If-Match", "*"}}), 200, "", script},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    app.handleSPA(w, Req("GET", "/assets/index-abc123.js", c.headers));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Range"), c.content_range);
    EXPECT_EQ(w.body(), c.body);
    // One range alone keeps the file's own type, and the length is that of the part, not of the
    // file.
    if (c.status == 206) {
      EXPECT_EQ(w.Header("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(w.Header("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.status == 304) {
      EXPECT_EQ(w.Header("Content-Type"), "");
    }
  }
}

// Two ranges of the 18-byte fouc.js: "0-1" and the suffix "-2", which becomes 16-17.
TEST(WebAppTest, SeveralRangesAnswerMultipart) {
  WebApp app(TestFS(), "");
  Headers h;
  h.Set("Range", "bytes=0-1,-2");
  ResponseRecorder w;
  app.handleSPA(w, Req("GET", "/fouc.js", h));
  ASSERT_EQ(w.status(), 206);
  // The handler picks the boundary, so the test reads it from Content-Type and builds the expected
  // body around it.
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ctype = w.Header("Content-Type");
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  std::string boundary = ctype.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  std::string fouc = kFouc;
  // The first delimiter opens the body without a line break, each later one starts with CRLF, and
  // the last ends in two more dashes. Every part repeats the file's type and names its own range
  // out of the full size.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/" + std::to_string(fouc.size()) +
                     "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + fouc.substr(0, 2) +
                     "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(fouc.size() - 2) +
                     "-" + std::to_string(fouc.size() - 1) + "/" + std::to_string(fouc.size()) +
                     "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                     fouc.substr(fouc.size() - 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body(), want);
  // The length counts the delimiters and part headers along with the file's bytes.
  EXPECT_EQ(w.Header("Content-Length"), std::to_string(want.size()));
}

// The page gets a base element right after the head tag, and each link that starts with a slash
// gets the base path in front: "/fouc.js" becomes "/team/fouc.js". The link to another host stays
// as it is. WebApp takes the base without a closing slash, while the base element needs one, since
// browsers resolve relative links against everything up to the last slash.
TEST(WebAppTest, IndexPageUnderABasePath) {
  WebApp app(TestFS(), "/team");
  ResponseRecorder w;
  app.serveIndexWithBase(w, Req("GET", "/"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(),
            "<!doctype html>\n<html>\n  <head>\n    <base href=\"/team/\">\n"
            "    <link rel=\"icon\" href=\"/team/favicon.svg\" />\n"
            "    <script src=\"/team/fouc.js\"></script>\n"
            "    <script type=\"module\" src=\"/team/assets/index-abc123.js\"></script>\n"
            "    <a href=\"https://example.com/\">x</a>\n  </head>\n  <body><div "
            "id=\"app\"></div></body>\n</html>\n");

  // Only the first head tag receives the element, so a second one in the text does not produce a
  // second base.
  constexpr char kTwoHeads[] = "<head><title>a</title></head><head></head>";
  const EmbeddedFile two[] = {{"index.html", Bytes(kTwoHeads), sizeof(kTwoHeads) - 1}};
  base::Result<WebFS> fs = WebFS::Open(EmbeddedTree{two, 1});
  ASSERT_TRUE(fs.ok());
  WebApp twice(std::move(fs).value(), "/team");
  ResponseRecorder w2;
  twice.serveIndexWithBase(w2, Req("GET", "/"));
  EXPECT_EQ(w2.body(), "<head>\n    <base href=\"/team/\"><title>a</title></head><head></head>");

  // A tree without an index page still opens; the lack shows only when a request needs the page,
  // and then as a 500 with a plain-text reason. An empty tree is treated differently and ends the
  // program at start.
  const EmbeddedFile no_index[] = {{"fouc.js", Bytes(kFouc), sizeof(kFouc) - 1}};
  base::Result<WebFS> fs3 = WebFS::Open(EmbeddedTree{no_index, 1});
  ASSERT_TRUE(fs3.ok());
  WebApp missing(std::move(fs3).value(), "/team");
  ResponseRecorder w3;
  missing.handleSPA(w3, Req("GET", "/sessions/x"));
  EXPECT_EQ(w3.status(), 500);
  EXPECT_EQ(w3.body(), "index.html not found\n");
  EXPECT_EQ(w3.Header("X-Content-Type-Options"), "nosniff");
}

// The whole chain: base-path handling and the security headers in front of
// the catch-all route.
TEST(WebAppTest, ServerRoutesUnderABasePath) {
  // Here the base path is given with a closing slash, and the pages come out with the same
  // "/team/" links as from a WebApp built with "/team".
  Options opts;
  opts.base_path = "/team/";
  opts.web = &kTree;
  std::unique_ptr<Server> srv = Server::New(opts);
  HandlerFunc h = srv->Handler();
  // An empty body_has is contained in any body, so the redirect rows check status and Location
  // alone. Under a base path index.html is answered with the rewritten page, not with the redirect
  // to "./" that an application at the root gives. "/team" is sent on to "/team/", and a path
  // outside the base gets 404 instead of the index page.
  struct {
    std::string target;
    int status;
    std::string body_has;
    std::string location;
  } cases[] = {
      {"/team/", 200, "<base href=\"/team/\">", ""},
      {"/team/index.html", 200, "src=\"/team/assets/index-abc123.js\"", ""},
      {"/team/sessions/abc", 200, "href=\"/team/favicon.svg\"", ""},
      {"/team/fouc.js", 200, kFouc, ""},
      {"/team/assets", 301, "", "assets/"},
      {"/team/fonts/nothing.woff2", 404, "404 page not found", ""},
      {"/team", 301, "", "/team/"},
      {"/elsewhere", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w;
    h(w, Req("GET", c.target));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.body_has));
    EXPECT_EQ(w.Header("Location"), c.location);
  }
  // The table only asks that the script be contained in the body; this compares it whole, which
  // shows that the link rewriting leaves other files alone. The policy header must be on the
  // application's answers too, and it fits the page because the page loads its scripts by src from
  // the same origin.
  ResponseRecorder file;
  h(file, Req("GET", "/team/fouc.js"));
  EXPECT_EQ(file.body(), kFouc);
  EXPECT_THAT(file.Header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
}

// With no base path the application takes whatever the server's own routes leave over, so /healthz
// and /api/ have to be matched first, or they would be answered with the index page and status
// 200.
TEST(WebAppTest, ServerRoutesTakePrecedenceOverTheApplication) {
  Options opts;
  opts.web = &kTree;
  std::unique_ptr<Server> srv = Server::New(opts);
  HandlerFunc h = srv->Handler();

  ResponseRecorder health;
  h(health, Req("GET", "/healthz"));
  EXPECT_EQ(health.body(), "ok\n");

  ResponseRecorder version;
  h(version, Req("GET", "/api/v1/version"));
  EXPECT_EQ(version.Header("Content-Type"), "application/json");

  // Another method on an API path, or an unknown API path, is no page of
  // the application: the API's clients read JSON, and a path that other
  // methods take names them.
  struct {
    // The row with "%2e%2e" decodes to /api/v1/../v1/version. It has to stay unknown: were the
    // dots resolved, it would reach the version route and answer 200. Allow is filled only on the
    // 405 row, where the path exists for other methods.
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } api_misses[] = {
      {"PUT", "/api/v1/version", 405, "{\"error\":\"method not allowed\"}\n", "GET, HEAD"},
      {"GET", "/api/v1/unknown", 404, "{\"error\":\"not found\"}\n", ""},
      {"GET", "/api/v1/%2e%2e/v1/version", 404, "{\"error\":\"not found\"}\n", ""},
      {"DELETE", "/api/", 404, "{\"error\":\"not found\"}\n", ""},
  };
  for (const auto& c : api_misses) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Headers headers;
    // Browsers send Origin with methods such as PUT and DELETE even to their own origin. It names
    // the host and port that Req puts in Host, so the request reads as same-origin.
    if (std::string_view(c.method) != "GET") headers.Set("Origin", "http://127.0.0.1:3815");
    ResponseRecorder w;
    h(w, Req(c.method, c.target, headers));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.Header("Allow"), c.allow);
  }
  // Every other path is the application's, for any method.
  for (const char* method : {"GET", "PUT"}) {
    // "/apiary" begins with the letters of "/api" but is another path element, so the API's 404
    // and 405 answers must not claim it.
    SCOPED_TRACE(method);
    Headers headers;
    if (std::string_view(method) == "PUT") headers.Set("Origin", "http://127.0.0.1:3815");
    ResponseRecorder w;
    h(w, Req(method, "/apiary/v1/version", headers));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), kIndex);
    EXPECT_THAT(w.body(), Not(HasSubstr("<base")));
  }
}

// Brotli wins where both codings are named and accepted, but "*" alone yields gzip. Any form of
// zero weight refuses a coding, "0.000" included. Letter case does not matter, and names match
// whole, so "brotli" is not "br". No value means the plain bytes are sent.
TEST(WebAppTest, PicksTheEncodingTheClientAccepts) {
  struct {
    std::string accept;
    std::optional<WebFS::Encoding> want;
  } cases[] = {
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"gzip, deflate, br", WebFS::Encoding::kBrotli},
      {"br;q=1.0, gzip;q=0.8", WebFS::Encoding::kBrotli},
      {"gzip", WebFS::Encoding::kGzip},
      {"GZIP", WebFS::Encoding::kGzip},
      {"br;q=0, gzip", WebFS::Encoding::kGzip},
      {"br; q=0.000 ,gzip;q=0.5", WebFS::Encoding::kGzip},
      {"br;q=0, gzip;q=0", std::nullopt},
      {"*", WebFS::Encoding::kGzip},
      {"br;q=0, *", WebFS::Encoding::kGzip},
      // A coding refused by name stays refused whatever "*" says.
      {"gzip;q=0, *", std::nullopt},
      {"*, gzip;q=0", std::nullopt},
      {"*;q=0", std::nullopt},
      {"deflate", std::nullopt},
      {"brotli", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(PickEncoding(c.accept), c.want);
  }
}

// Unpacks a complete gzip stream held in memory, so a compressed body can be compared with the
// file it came from.
std::string Gunzip(std::string_view data) {
  // Zeroed, because zlib reads the allocator fields before anything else and takes null there as
  // its default allocator.
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only, so raw or
  // zlib-wrapped data fails.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The cast drops const only because of the field's type; inflate reads its input and does not
  // write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each pass empties the buffer and offers it again. A stream that is cut short ends the loop
  // too, as inflate reports an error once it can make no progress; the check after the loop tells
  // that from a proper end.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what was left unused, so only the bytes written in this pass are added.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Every text-like file is sent whole and compressed when the client takes
// it, large ones (past the writer's streaming threshold) as much as small
// ones; ranges, preconditions, images and tiny files get the plain bytes.
TEST(WebAppTest, CompressesTextFilesForClientsThatAcceptIt) {
  // Numbered lines until 600 * 1024 = 614400 bytes are reached: varied text that still packs to
  // well under a third of its size.
  std::string big;
  for (int i = 0; big.size() < 600 * 1024; ++i)
    big += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  const std::string sheet(4096, 'a');
  // A PNG start followed by zeros. It would compress very well and is far larger than the tiny
  // script, so it is the type that keeps it plain, not the size.
  std::string image(2048, '\0');
  std::copy(std::begin(kPng), std::end(kPng), image.begin());
  // The entries point into the strings above, which must not change from here on.
  const EmbeddedFile files[] = {
      {"index.html", Bytes(kIndex), sizeof(kIndex) - 1},
      {"assets/index-big.js", Bytes(big.c_str()), big.size()},
      {"assets/index-big.css", Bytes(sheet.c_str()), sheet.size()},
      {"assets/tiny.js", Bytes(kScript), sizeof(kScript) - 1},
      {"icon.png", Bytes(image.c_str()), image.size()},
  };
  base::Result<WebFS> fs = WebFS::Open(EmbeddedTree{files, sizeof(files) / sizeof(files[0])});
  ASSERT_TRUE(fs.ok());
  WebApp app(std::move(fs).value(), "");
  // A Range or If-Match header turns compression off even though gzip is accepted. The range row
  // shows why: bytes 0-9 must be the first ten of the file itself, not of a packed form.
  struct {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string encoding;  // "" for the plain bytes
    std::string plain;
  } cases[] = {
      {"large script, gzip", "GET", "/assets/index-big.js", {{"Accept-Encoding", "gzip"}}, "gzip", big},
      {"large script, brotli", "GET", "/assets/index-big.js", {{"Accept-Encoding", "br, gzip"}}, "br", big},
      {"style sheet", "GET", "/assets/index-big.css", {{"Accept-Encoding", "gzip, deflate"}}, "gzip", sheet},
      {"head", "HEAD", "/assets/index-big.js", {{"Accept-Encoding", "gzip"}}, "gzip", big},
      {"no encoding accepted", "GET", "/assets/index-big.js", {}, "", big},
      {"refused encodings",
       "GET",
       "/assets/index-big.js",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       "",
       big},
      {"range",
       "GET",
       "/assets/index-big.js",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}},
       "",
       big.substr(0, 10)},
      {"precondition",
       "GET",
       "/assets/index-big.js",
       {{"Accept-Encoding", "gzip"}, {"If-Match", "*"}},
       "",
       big},
      {"tiny file", "GET", "/assets/tiny.js", {{"Accept-Encoding", "gzip"}}, "", kScript},
      {"image", "GET", "/icon.png", {{"Accept-Encoding", "gzip"}}, "", image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    for (const auto& [k, v] : c.headers) headers.Set(k, v);
    for (int round = 0; round < 2; ++round) {  // the second from the kept form
      ResponseRecorder w;
      app.handleSPA(w, Req(c.method, c.target, headers));
      // The range row answers 206, which is folded into 200 here so that one check serves every
      // row.
      EXPECT_EQ(w.status() == 206 ? 200 : w.status(), 200);
      EXPECT_EQ(w.Header("Content-Encoding"), c.encoding);
      // For HEAD only the status and the encoding are checked, since there is no body to measure
      // or unpack.
      if (c.method == "HEAD") continue;
      // The length is that of the bytes sent, so for a compressed answer it is the packed size.
      EXPECT_EQ(w.Header("Content-Length"), std::to_string(w.body().size()));
      if (c.encoding.empty()) {
        EXPECT_EQ(w.body(), c.plain);
        continue;
      }
      // Without Vary a shared cache could hand the packed bytes to a client that did not ask for
      // them.
      EXPECT_EQ(w.Header("Vary"), "Accept-Encoding");
      EXPECT_TRUE(w.flushed());  // sent as it is, never compressed again by the library
      EXPECT_LT(w.body().size(), c.plain.size() / 3);
      // Brotli answers are judged by header and size; gzip answers are unpacked and compared byte
      // for byte.
      if (c.encoding == "gzip") {
        EXPECT_EQ(Gunzip(w.body()), c.plain);
      }
    }
  }
}

// A name counts as hashed when it lies directly in assets/ and has a dash, exactly eight letters,
// digits, dashes or underscores, and then an extension. The eight are counted back from the
// extension, not from the last dash: in "index-B-x9_a2Q.css" they are "B-x9_a2Q". Leaning to false
// matters, because a hashed name is kept for a year without asking, and a stable name judged
// hashed would leave clients with old content.
TEST(WebAppTest, HashedAssetNames) {
  struct {
    const char* name;
    bool hashed;
  } cases[] = {
      {"assets/index-CLvhMVsD.js", true},
      {"assets/ahk2-_6rzW9BS.js", true},
      {"assets/abnfDiagram-XWFEHMT6-DTf0ydfY.js", true},
      {"assets/index-B-x9_a2Q.css", true},
      {"assets/index-abc123.js", false},      // too short for the bundler's digest
      {"assets/index-CLvhMVsD1.js", false},   // too long
      {"assets/index.CLvhMVsD.js", false},    // no dash before it
      {"assets/-CLvhMVsD.js", false},         // no name before it
      {"assets/index-CLv$MVsD.js", false},    // not the digest's alphabet
      {"assets/index-CLvhMVsD", false},       // no extension
      {"assets/sub/index-CLvhMVsD.js", false},
      {"index-CLvhMVsD.js", false},           // not the bundler's output
      {"fonts/inter-latin-wght-normal.woff2", false},
      {"index.html", false},
      {"fouc.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HashedAssetName(c.name), c.hashed) << c.name;
}

// Only two kinds of file may be used without asking the server: hashed assets and .woff2 files
// directly in the top fonts/ folder. Everything else gets "no-cache", which lets a client store
// the file but makes it revalidate before each use.
TEST(WebAppTest, CacheControlOfEachFile) {
  // 365 days of 86400 seconds make 31536000; 30 days make the 2592000 below.
  const std::string year = "public, max-age=31536000, immutable";
  const std::string month = "public, max-age=2592000";
  struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"assets/index-CLvhMVsD.js", year},
      {"assets/index-B-x9_a2Q.css", year},
      {"fonts/inter-latin-wght-normal.woff2", month},
      {"fonts/atkinson-hyperlegible-next-latin-700-italic.woff2", month},
      {"fonts/readme.txt", "no-cache"},           // only the fonts themselves
      {"fontsx/inter-latin-wght-normal.woff2", "no-cache"},
      {"assets/fonts/inter.woff2", "no-cache"},  // an unhashed name under assets/
      {"index.html", "no-cache"},
      {"fouc.js", "no-cache"},
      {"site.webmanifest", "no-cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheControlFor(c.name), c.want) << c.name;
}

// Hashed assets are kept by the client for a year; everything else carries
// a tag and is revalidated on each use, answered 304 while it is the same.
TEST(WebAppTest, CachingHeadersAndRevalidation) {
  // At least 8 KiB of text, large enough to be compressed, for the checks on the tag of a packed
  // answer.
  std::string big;
  for (int i = 0; big.size() < 8 * 1024; ++i) big += "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  const EmbeddedFile files[] = {
      {"index.html", Bytes(kIndex), sizeof(kIndex) - 1},
      {"assets/index-CLvhMVsD.js", Bytes(kScript), sizeof(kScript) - 1},
      {"assets/chunk-DTf0ydfY.js", Bytes(big.c_str()), big.size()},
      {"fouc.js", Bytes(kFouc), sizeof(kFouc) - 1},
      {"fonts/inter-latin-wght-normal.woff2", Bytes(kFont), sizeof(kFont) - 1},
  };
  base::Result<WebFS> fs = WebFS::Open(EmbeddedTree{files, sizeof(files) / sizeof(files[0])});
  ASSERT_TRUE(fs.ok());
  WebApp app(std::move(fs).value(), "");
  // sha256sum of "console.log('tarnwick');\n", its first 16 bytes.
  const std::string script_tag = "\"af8a91515980c47338cb33c6b54df21e\"";
  // Holds copies of what the recorder saw, so a result outlives the recorder inside the lambda.
  // The accessors bear the recorder's names, so checks read alike for both.
  struct Reply {
    int code;
    Headers headers;
    std::string text;
    int status() const { return code; }
    std::string Header(std::string_view name) const { return headers.Get(name); }
    const std::string& body() const { return text; }
  };
  auto get = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> kv = {}) {
    Headers h;
    for (const auto& [k, v] : kv) h.Set(k, v);
    ResponseRecorder w;
    app.handleSPA(w, Req("GET", target, h));
    return Reply{w.status(), w.sent_headers(), w.body()};
  };
  const std::string immutable = "public, max-age=31536000, immutable";

  Reply script = get("/assets/index-CLvhMVsD.js");
  EXPECT_EQ(script.status(), 200);
  EXPECT_EQ(script.Header("Cache-Control"), immutable);
  EXPECT_EQ(script.Header("ETag"), script_tag);

  Reply root = get("/");
  const std::string page_tag = root.Header("ETag");
  EXPECT_EQ(root.Header("Cache-Control"), "no-cache");
  // 16 digest bytes written as 32 hex digits, plus the two quotes, make 34 characters.
  EXPECT_EQ(page_tag.size(), 34u) << page_tag;
  EXPECT_NE(page_tag, script_tag);
  EXPECT_EQ(get("/fouc.js").Header("Cache-Control"), "no-cache");
  EXPECT_NE(get("/fouc.js").Header("ETag"), page_tag);
  // A font is kept for 30 days, then revalidated by its tag.
  const std::string month = "public, max-age=2592000";
  Reply font = get("/fonts/inter-latin-wght-normal.woff2");
  const std::string font_tag = font.Header("ETag");
  EXPECT_EQ(font.status(), 200);
  EXPECT_EQ(font.Header("Cache-Control"), month);
  EXPECT_EQ(font.Header("Content-Type"), "font/woff2");
  EXPECT_EQ(font_tag.size(), 34u) << font_tag;

  // Paths of the application share the page's tag because they send the same bytes. If-None-Match
  // compares weakly, so a "W/" copy still gives 304, while If-Match compares strongly and answers
  // the same copy with 412. If-Range keeps the range only for the current tag; with another one
  // the whole file goes out, so a client never joins parts of two versions.
  struct {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string etag;
    std::string cache_control;
    std::string body;
  } cases[] = {
      {"the page again", "/", {{"If-None-Match", page_tag}}, 304, page_tag, "no-cache", ""},
      {"an application path shares the page's tag", "/sessions/abc", {{"If-None-Match", page_tag}}, 304,
       page_tag, "no-cache", ""},
      {"a weak copy of the tag matches too", "/", {{"If-None-Match", "W/" + page_tag}}, 304, page_tag,
       "no-cache", ""},
      {"one of several tags", "/", {{"If-None-Match", "\"old\", " + page_tag}}, 304, page_tag, "no-cache", ""},
      {"an older page", "/", {{"If-None-Match", "\"old\""}}, 200, page_tag, "no-cache", kIndex},
      {"a hashed asset revalidated", "/assets/index-CLvhMVsD.js", {{"If-None-Match", script_tag}}, 304,
       script_tag, immutable, ""},
      {"if-match with the tag", "/assets/index-CLvhMVsD.js", {{"If-Match", script_tag}}, 200, script_tag,
       immutable, kScript},
      {"if-match compares strongly", "/assets/index-CLvhMVsD.js", {{"If-Match", "W/" + script_tag}}, 412,
       script_tag, immutable, ""},
      {"if-range with the tag keeps the range", "/assets/index-CLvhMVsD.js",
       {{"Range", "bytes=0-6"}, {"If-Range", script_tag}}, 206, script_tag, immutable, "console"},
      {"if-range with another tag sends the whole", "/assets/index-CLvhMVsD.js",
       {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}}, 200, script_tag, immutable, kScript},
      {"a font revalidated after its 30 days", "/fonts/inter-latin-wght-normal.woff2",
       {{"If-None-Match", font_tag}}, 304, font_tag, month, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply w = get(c.target, c.headers);
    EXPECT_EQ(w.status(), c.status);
    // The tag and the caching rule are expected on each status in the table, 304 and 412 included,
    // so a client can renew what it holds.
    EXPECT_EQ(w.Header("ETag"), c.etag);
    EXPECT_EQ(w.Header("Cache-Control"), c.cache_control);
    // A 304 has no body, so it must not describe one. For other rows an empty expected body means
    // that the body is not compared, as with the 412 row.
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
      EXPECT_EQ(w.Header("Content-Type"), "");
      EXPECT_EQ(w.Header("Content-Length"), "");
    } else if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
  }

  // The compressed form is the same content in another representation: its
  // tag is the plain one's, weak, and it revalidates as such.
  Reply plain = get("/assets/chunk-DTf0ydfY.js");
  const std::string tag = plain.Header("ETag");
  ASSERT_FALSE(tag.empty());
  // The plain form's tag has to be strong, or the strong comparison in If-Match could never
  // succeed.
  EXPECT_FALSE(tag.starts_with("W/"));
  Reply packed = get("/assets/chunk-DTf0ydfY.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  // Weak, since the packed bytes differ from the plain ones while the content is the same.
  EXPECT_EQ(packed.Header("ETag"), "W/" + tag);
  // A client may hold either form of the tag, from an earlier plain or packed answer; both must
  // lead to 304.
  for (const std::string& held : {tag, "W/" + tag}) {
    SCOPED_TRACE(held);
    Reply again = get("/assets/chunk-DTf0ydfY.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", held}});
    EXPECT_EQ(again.status(), 304);
    EXPECT_EQ(again.Header("ETag"), "W/" + tag);
    EXPECT_EQ(again.Header("Vary"), "Accept-Encoding");
    // No encoding is named, as there is no body for it to apply to, but Vary stays because the
    // choice still depended on Accept-Encoding.
    EXPECT_EQ(again.Header("Content-Encoding"), "");
    EXPECT_EQ(again.body(), "");
  }

  // Under a base path the rewritten page has a tag of its own.
  base::Result<WebFS> fs2 = WebFS::Open(EmbeddedTree{files, sizeof(files) / sizeof(files[0])});
  ASSERT_TRUE(fs2.ok());
  // The same files as before, so any difference in the tag comes from the rewriting: it is taken
  // over the page as sent, base element included.
  WebApp team(std::move(fs2).value(), "/team");
  ResponseRecorder first;
  team.handleSPA(first, Req("GET", "/sessions/abc"));
  const std::string team_tag = first.Header("ETag");
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(team_tag.size(), 34u) << team_tag;
  EXPECT_NE(team_tag, page_tag);
  Headers inm;
  inm.Set("If-None-Match", team_tag);
  ResponseRecorder second;
  // The tag was learned on /sessions/abc and is offered on "/"; both send the same rewritten page.
  team.handleSPA(second, Req("GET", "/", inm));
  EXPECT_EQ(second.status(), 304);
  EXPECT_EQ(second.body(), "");
  EXPECT_EQ(second.Header("ETag"), team_tag);
}

// An empty tree has to end the process with code 1 and a reason on standard error, wherever the
// log goes. Both patterns are anchored at each end, so a reason printed twice would fail as surely
// as a missing one. Discarding the log happens in the child process and leaves this one's log as
// it was.
TEST(WebAppDeathTest, ProgramWithoutItsFilesStops) {
  // In this style googletest starts the test program afresh for each exit check instead of only
  // forking, which keeps threads of the parent from disturbing the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log line alone while the log writes standard error: no copy.
  EXPECT_EXIT(NewWebAppOrExit(EmbeddedTree{}, ""), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ embedded frontend not found: open dist: file does not exist\n$");
  // With the log in a file, standard error still says why.
  EXPECT_EXIT(
      {
        base::SetLogOutputDiscard();
        NewWebAppOrExit(EmbeddedTree{}, "");
      },
      ::testing::ExitedWithCode(1), "^fatal: embedded frontend not found: open dist: file does not exist\n$");
}

}  // namespace
}  // namespace tarnwick::server
