// Hostile requests against the whole route table: names and paths that try
// to climb out of where they belong, SQL metacharacters in every filter, and
// requests from a foreign Host or Origin. Each must get a clear refusal (or an
// empty answer), never a server error, and must leave the index as it was.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Texts that would change a query built by string concatenation, or reach a
// file outside its folder if used as a path; percent-encoded whole where
// they go into a URL.
const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> values = {
      "'",
      "\"",
      "' OR '1'='1",
      "x' OR 1=1 --",
      "'; DROP TABLE sessions; --",
      "%",
      "_",
      "\\",
      std::string("a\0b", 3),
      "../../etc/passwd",
      "..",
      "(SELECT 1)",
      "*",
  };
  return values;
}

std::string Escape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class HostileTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    AddSession("keep-a", 4, "alpha");
    AddSession("keep-b", 4, "beta");
  }

  // The index still holds both sessions with their messages, nothing
  // starred, renamed or trashed.
  void ExpectIndexIntact() {
    Reply list = Get("/api/v1/sessions");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json()["total"], 2) << list.body;
    for (const char* id : {"keep-a", "keep-b"}) {
      Reply one = Get(std::string("/api/v1/sessions/") + id);
      ASSERT_EQ(one.status, 200) << one.body;
      EXPECT_TRUE(one.json()["display_name"].is_null()) << one.body;
      EXPECT_TRUE(one.json()["deleted_at"].is_null()) << one.body;
      Reply msgs = Get(std::string("/api/v1/sessions/") + id + "/messages");
      ASSERT_EQ(msgs.status, 200);
      EXPECT_EQ(msgs.json()["messages"].size(), 4u);
    }
    Reply starred = Get("/api/v1/starred");
    ASSERT_EQ(starred.status, 200);
    EXPECT_TRUE(starred.body.find("keep-") == std::string::npos) << starred.body;
  }
};

TEST_F(HostileTest, SqlMetacharactersInEveryFilterAreData) {
  // Filters that narrow by text: a hostile value matches no session.
  const char* narrowing[] = {"project", "machine", "agent"};
  // Every other parameter of the list: refused as malformed or ignored.
  const char* other[] = {"exclude_project", "date",         "date_from",       "date_to",
                         "active_since",    "min_messages", "max_messages",    "min_user_messages",
                         "cursor",          "limit",        "include_children", "include_one_shot",
                         "exclude_automated", "include_archived", "q"};
  for (const std::string& raw : HostileValues()) {
    const std::string v = Escape(raw);
    for (const char* p : narrowing) {
      SCOPED_TRACE(std::string(p) + "=" + v);
      Reply r = Get("/api/v1/sessions?" + std::string(p) + "=" + v);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["sessions"].size(), 0u) << r.body;
    }
    for (const char* p : other) {
      SCOPED_TRACE(std::string(p) + "=" + v);
      Reply r = Get("/api/v1/sessions?" + std::string(p) + "=" + v);
      EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body;
      EXPECT_FALSE(r.json().is_discarded()) << r.body;
    }
    for (const std::string& target : {"/api/v1/search?q=x&project=" + v, "/api/v1/search?q=x&cursor=" + v,
                                     "/api/v1/search?q=x&limit=" + v, "/api/v1/search?q=x&sort=" + v,
                                     "/api/v1/sessions/keep-a/search?q=" + v,
                                     "/api/v1/sessions/keep-a/messages?from=" + v,
                                     "/api/v1/sessions/keep-a/messages?direction=" + v,
                                     "/api/v1/sessions/keep-a/md?depth=" + v}) {
      SCOPED_TRACE(target);
      Reply r = Get(target);
      EXPECT_LT(r.status, 500) << r.body;
    }
    {
      // The full-text query itself: searched as the text typed, or refused
      // as the request's fault, never a failure and never a changed index.
      SCOPED_TRACE("q=" + v);
      Reply r = Get("/api/v1/search?q=" + v);
      EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body;
    }
  }
  ExpectIndexIntact();
}

TEST_F(HostileTest, TraversalInEverySessionRouteFindsNothing) {
  const char* get_routes[] = {"",        "/messages", "/tool-calls", "/timing", "/children",
                              "/activity", "/search?q=x", "/export", "/md",     "/pins"};
  struct Mutation {
    const char* method;
    const char* suffix;
    const char* body;
  } mutations[] = {
      {"PUT", "/star", ""},
      {"DELETE", "/star", ""},
      {"PATCH", "/rename", R"({"display_name":"pwned"})"},
      {"DELETE", "", ""},
      {"POST", "/restore", ""},
      {"DELETE", "/permanent", ""},
      {"POST", "/messages/1/pin", ""},
      {"DELETE", "/messages/1/pin", ""},
  };
  // Ids that name another session only if something unescapes or cleans
  // them after routing, or that point at files.
  const std::vector<std::string> ids = {
      "..%2Fkeep-a", "keep-a%2F..%2Fkeep-b", "%2e%2e", "..%2F..%2F..%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd",
      "keep-a%00",   "keep-a%27%20OR%20%271%27%3D%271", "%25", "keep%5F", "KEEP-A",
  };
  for (const std::string& id : ids) {
    for (const char* route : get_routes) {
      std::string target = "/api/v1/sessions/" + id + route;
      SCOPED_TRACE(target);
      Reply r = Get(target);
      EXPECT_GE(r.status, 200) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_EQ(r.body.find("root:"), std::string::npos);
      EXPECT_EQ(r.body.find("message 1 of keep"), std::string::npos) << r.body;
    }
    for (const Mutation& m : mutations) {
      std::string target = "/api/v1/sessions/" + id + m.suffix;
      SCOPED_TRACE(std::string(m.method) + " " + target);
      Reply r = Call(m.method, target, m.body);
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_NE(r.status, 200) << r.body;
    }
  }
  // Pins by message id.
  for (const std::string& raw : HostileValues()) {
    SCOPED_TRACE(raw);
    EXPECT_LT(Call("POST", "/api/v1/sessions/keep-a/messages/" + Escape(raw) + "/pin").status, 500);
  }
  // Plain "..": the router redirects to the clean path instead of routing.
  Reply dots = Get("/api/v1/sessions/../sessions/keep-a");
  EXPECT_EQ(dots.status, 301);
  ExpectIndexIntact();
}

TEST_F(HostileTest, UploadNamesStayInsideTheUploadFolder) {
  const std::string boundary = "hostileBoundary";
  auto form = [&](const std::string& filename) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n{}\r\n--" + boundary + "--\r\n";
  };
  Headers h;
  h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  const std::string projects[] = {"..", "..%2F..", "%2Fetc", "a%2Fb", "a%5Cb", "%2E%2E", ".%2E%2Fx"};
  const std::string names[] = {"../../escape.jsonl", "/etc/escape.jsonl", "..\\..\\escape.jsonl",
                               "a/../../escape.jsonl", "escape.jsonl\0.txt", "%2e%2e%2fescape.jsonl"};
  for (const std::string& p : projects) {
    SCOPED_TRACE("project=" + p);
    Reply r = Call("POST", "/api/v1/sessions/upload?project=" + p, form("s.jsonl"), h);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // A NUL byte cannot be part of a file name: the save fails, nothing is
  // stored; quotes and semicolons are an ordinary project name.
  EXPECT_NE(Call("POST", "/api/v1/sessions/upload?project=a%00b", form("s.jsonl"), h).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/sessions/upload?project='%3B--", form("s.jsonl"), h).status, 200);
  for (const std::string& n : names) {
    SCOPED_TRACE("filename=" + n);
    Reply r = Call("POST", "/api/v1/sessions/upload?project=p", form(n), h);
    EXPECT_LT(r.status, 500) << r.body;
  }
  // Whatever was stored lies under data/uploads/p.
  const std::filesystem::path root = opts_.data_dir;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string path = it->path().string();
    if (path.find("escape") == std::string::npos) continue;
    EXPECT_EQ(path.rfind(opts_.data_dir + "/uploads/p/", 0), 0u) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/escape.jsonl"));
}

TEST_F(HostileTest, ForeignHostAndOriginAreRefusedOnEveryRoute) {
  const std::string get_routes[] = {
      "/api/v1/sessions",         "/api/v1/sessions/keep-a",        "/api/v1/sessions/keep-a/messages",
      "/api/v1/sessions/keep-a/export", "/api/v1/sessions/keep-a/md", "/api/v1/search?q=message",
      "/api/v1/projects",         "/api/v1/stats",                  "/api/v1/starred",
      "/api/v1/trash",            "/api/v1/pins",                   "/api/v1/config/github",
      // The profiler answers with the command line and memory maps.
      "/debug/pprof/",            "/debug/pprof/cmdline",           "/debug/pprof/symbol?0x1",
      "/debug/pprof/heap",        "/debug/pprof/profile?seconds=1",
  };
  for (const std::string& target : get_routes) {
    for (const char* host : {"evil.example", "evil.example:3815", "127.0.0.1.evil.example:3815"}) {
      SCOPED_TRACE(target + " Host: " + host);
      Headers h;
      h.Set("Host", host);
      Reply r = Call("GET", target, {}, h);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body.find("message 1"), std::string::npos) << r.body;
    }
  }
  struct {
    const char* method;
    std::string target;
    std::string body;
  } changes[] = {
      {"PUT", "/api/v1/sessions/keep-a/star", ""},
      {"POST", "/api/v1/starred/bulk", R"({"session_ids":["keep-a","keep-b"]})"},
      {"PATCH", "/api/v1/sessions/keep-a/rename", R"({"display_name":"pwned"})"},
      {"DELETE", "/api/v1/sessions/keep-a", ""},
      {"DELETE", "/api/v1/sessions/keep-b/permanent", ""},
      {"DELETE", "/api/v1/trash", ""},
      {"POST", "/api/v1/sessions/keep-a/messages/1/pin", ""},
      {"POST", "/api/v1/config/github", R"({"token":"attacker"})"},
      {"POST", "/api/v1/sync", ""},
      {"POST", "/api/v1/resync", ""},
      {"POST", "/debug/pprof/symbol", "0x1"},
  };
  for (const auto& c : changes) {
    for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:3815.evil.example",
                               "http://127.0.0.1:3816"}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " Origin: " + origin);
      Headers h;
      h.Set("Origin", origin);
      h.Set("Content-Type", "application/json");
      Reply r = Call(c.method, c.target, c.body, h);
      EXPECT_EQ(r.status, 403) << r.body;
    }
  }
  ExpectIndexIntact();
  Reply pins = Get("/api/v1/pins");
  ASSERT_EQ(pins.status, 200);
  EXPECT_EQ(pins.body.find("keep-a"), std::string::npos) << pins.body;
}

// Path cleaning never sends a browser to another site: "/\\host" and
// "//host" are read as network paths, so no Location begins with either.
TEST_F(HostileTest, RedirectsStayOnThisServer) {
  struct {
    std::string target;
    std::string location;
  } cases[] = {
      {"/\\evil.example/x/..", "/%5Cevil.example"},
      {"/\\evil.example/x/..?q=http://a", "/%5Cevil.example?q=http://a"},
      {"//evil.example/x/..", "/evil.example"},
      {"/\\/evil.example/./", "/%5C/evil.example/"},
      {"/%5Cevil.example/x/..", "/%5Cevil.example"},
      {"/api/v1/sessions/../version", "/api/v1/version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Headers h;
    h.Set("Host", "127.0.0.1:3815");
    auto req = Request::New("GET", c.target, h);
    ASSERT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    EXPECT_EQ(rec.status(), 301);
    const std::string location = rec.Header("Location");
    EXPECT_EQ(location, c.location);
    EXPECT_FALSE(location.starts_with("//") || location.starts_with("/\\")) << location;
  }
}

// Requests that attack the framing and the parser itself, over a real
// connection: each gets its refusal (and a cheap one), and the server goes
// on serving.
class HostileWireTest : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    opts_.port = 0;
    Listen();
  }
  std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  std::string OriginLine() const {
    return "Origin: http://127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  }
};

TEST_F(HostileWireTest, FramingAndHeaderAttacks) {
  std::string many_fields;
  for (int i = 0; i < 50000; ++i) many_fields += "X-Filler-" + std::to_string(i) + ": v\r\n";
  std::string long_fields;
  for (int i = 0; i < 200; ++i) {
    long_fields += "X-Long-" + std::to_string(i) + ": " + std::string(6000, 'a') + "\r\n";
  }
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A JSON body in a form's clothes, well over the 8 KiB the HTTP library
  // allows forms: the route answers it as it answers JSON.
  const std::string padded = "{\"token\": \"\"" + std::string(9000, ' ') + "}";
  const std::string over_task_limit(size_t{1} << 20 | 1, ' ');
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string body;  // a part of the body
  } rows[] = {
      {"50,000 header fields", "GET /api/v1/version HTTP/1.1\r\n" + HostLine() + many_fields + "\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"over 1 MiB of header fields", "GET /api/v1/version HTTP/1.1\r\n" + HostLine() + long_fields + "\r\n",
       431, "431 Request Header Fields Too Large"},
      {"two differing lengths",
       "POST /api/v1/starred/bulk HTTP/1.1\r\n" + HostLine() + OriginLine() +
           "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 30\r\n\r\n{}",
       400, "Content-Length"},
      {"a list of differing lengths",
       "POST /api/v1/starred/bulk HTTP/1.1\r\n" + HostLine() + OriginLine() +
           "Content-Length: 2, 3\r\n\r\n{}",
       400, "Content-Length"},
      {"a length that is no number",
       "POST /api/v1/starred/bulk HTTP/1.1\r\n" + HostLine() + OriginLine() + "Content-Length: -2\r\n\r\n{}",
       400, "Content-Length"},
      {"a form body over 8 KiB",
       "POST /api/v1/config/github HTTP/1.1\r\n" + HostLine() + OriginLine() + form +
           "Content-Length: " + std::to_string(padded.size()) + "\r\n\r\n" + padded,
       400, "token required"},
      {"a form body over the route's limit",
       "POST /api/v1/tasks/agent-session HTTP/1.1\r\n" + HostLine() + OriginLine() + form +
           "Content-Length: " + std::to_string(over_task_limit.size()) + "\r\n\r\n" + over_task_limit,
       413, R"({"error":"request body too large","limit_bytes":1048576})"},
      {"a body over the server's limit",
       "POST /api/v1/starred/bulk HTTP/1.1\r\n" + HostLine() + OriginLine() +
           "Content-Length: 67108865\r\n\r\n",
       413, "request body too large: the limit is 64 MiB"},
      // A request line too long to route, within the head's whole limit
      // (1 MiB) or past it: each is told so, none merely dropped.
      {"a 16 KiB target",
       "GET /api/v1/sessions?q=" + std::string(16 << 10, 'a') + " HTTP/1.1\r\n" + HostLine() + "\r\n", 414,
       ""},
      {"a 200 KiB target",
       "GET /api/v1/sessions?q=" + std::string(200 << 10, 'a') + " HTTP/1.1\r\n" + HostLine() + "\r\n", 414,
       ""},
      {"a 1 MiB request line",
       "GET /api/v1/sessions?q=" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + HostLine() + "\r\n", 414,
       ""},
      {"equal lengths twice are one length",
       "POST /api/v1/config/github HTTP/1.1\r\n" + HostLine() + OriginLine() +
           "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, "token required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.ok());
    // The server may refuse before the whole request is sent.
    (void)c.Send(row.request);
    // A generous safety limit only: how fast this must be is a benchmark's
    // matter.
    std::optional<RawResponse> res = c.ReadResponse(std::chrono::seconds(30));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, row.status);
    EXPECT_NE(res->body.find(row.body), std::string::npos) << res->body.substr(0, 300);
  }
  // The server still serves, and nothing was changed.
  RawClient after(server_->port());
  ASSERT_TRUE(after.Get("/api/v1/sessions"));
  std::optional<RawResponse> ok = after.ReadResponse();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body, nullptr, false)["total"], 2) << ok->body;
  auto stars = db_->ListStarredSessionIDs(base::Context::Background());
  ASSERT_TRUE(stars.ok());
  EXPECT_TRUE(stars->empty());
}

// Requests whose fields or body two readers could frame differently (a
// proxy in front and this server): each is answered 400 and its connection
// closed, so that a request hidden behind its body never runs.
TEST_F(HostileWireTest, SmugglingAndLaxHeaderSyntaxAreRefused) {
  // Would star a session if it ran.
  const std::string hidden = "PUT /api/v1/sessions/keep-a/star HTTP/1.1\r\n" + HostLine() + OriginLine() +
                             "Content-Length: 0\r\n\r\n";
  const std::string post = "POST /api/v1/starred/bulk HTTP/1.1\r\n" + HostLine() + OriginLine() +
                           "Content-Type: application/json\r\n";
  const std::string get = "GET /api/v1/sessions HTTP/1.1\r\n" + HostLine();
  const std::string chunked_body = "0\r\n\r\n";
  const std::string length_of_both = std::to_string(chunked_body.size() + hidden.size());
  struct Row {
    std::string name;
    std::string request;
    std::string reason;  // a part of the refusal's text
  } rows[] = {
      {"a length and chunked",
       post + "Content-Length: " + length_of_both + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body +
           hidden,
       "both Content-Length and Transfer-Encoding"},
      {"chunked and a short length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked_body + hidden,
       "both Content-Length and Transfer-Encoding"},
      {"an unknown coding with a length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(chunked_body.size()) +
           "\r\n\r\n" + chunked_body + hidden,
       "both Content-Length and Transfer-Encoding"},
      {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunked_body + hidden,
       "only chunked"},
      {"chunked after another coding",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body + hidden, "only chunked"},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + hidden,
       "only chunked"},
      {"chunked in HTTP/1.0",
       "POST /api/v1/starred/bulk HTTP/1.0\r\n" + HostLine() + OriginLine() +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked_body + hidden,
       "HTTP/1.0"},
      {"a space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunked_body + hidden,
       "whitespace before the colon"},
      {"a bare CR in a value", get + "X-Note: a\rb\r\n\r\n" + hidden, "bare CR"},
      {"a NUL in a value", get + std::string("X-Note: a\0b\r\n\r\n", 15) + hidden, "NUL"},
      {"a line without a colon", get + "X-No-Colon\r\n\r\n" + hidden, "without a colon"},
      {"obs-fold", get + "X-Note: a\r\n folded\r\n\r\n" + hidden, "folded"},
      {"two Host fields", get + "Host: 127.0.0.1\r\n\r\n" + hidden, "more than one Host"},
      {"a field ended by a bare LF", post + "Transfer-Encoding: chunked\n\r\n" + chunked_body + hidden,
       "CRLF"},
      {"a DEL in a value", get + "X-Note: a\x7f\r\n\r\n" + hidden, "invalid byte in header value"},
      {"two spaces after the method", "GET  /api/v1/sessions HTTP/1.1\r\n" + HostLine() + "\r\n" + hidden,
       "malformed request line"},
      {"two spaces before the version", "GET /api/v1/sessions  HTTP/1.1\r\n" + HostLine() + "\r\n" + hidden,
       "malformed request line"},
      {"HTTP/1.1 without Host", "GET /api/v1/sessions HTTP/1.1\r\n\r\n" + hidden, "missing Host"},
      // A target no router should clean into a path of its own ("/*").
      {"an asterisk target outside OPTIONS", "GET * HTTP/1.1\r\n" + HostLine() + "\r\n" + hidden,
       "invalid request target"},
      {"a target without a leading slash", "GET api/v1/sessions HTTP/1.1\r\n" + HostLine() + "\r\n" + hidden,
       "invalid request target"},
      // Chunk size lines: "size [; name [= value]]...", spaces only around
      // ";" and "=".
      {"a chunk extension without a name",
       post + "Transfer-Encoding: chunked\r\n\r\n2;;\r\n{}\r\n" + chunked_body + hidden,
       "malformed chunk extension"},
      {"a chunk size ended by a bare ;",
       post + "Transfer-Encoding: chunked\r\n\r\n2;\r\n{}\r\n" + chunked_body + hidden,
       "malformed chunk extension"},
      {"an unterminated quoted extension value",
       post + "Transfer-Encoding: chunked\r\n\r\n2;a=\"b\r\n{}\r\n" + chunked_body + hidden,
       "malformed chunk extension"},
      {"a space after the chunk size",
       post + "Transfer-Encoding: chunked\r\n\r\n2 \r\n{}\r\n" + chunked_body + hidden,
       "malformed chunk extension"},
      // Trailer lines are fields, or a reader that skips what is none
      // sees the request after them elsewhere.
      {"a trailer line without a colon",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-No-Colon\r\n\r\n" + hidden,
       "malformed chunked trailer"},
      {"a request line for a trailer line",
       post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + hidden, "malformed chunked trailer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.ok());
    (void)c.Send(row.request);
    std::optional<RawResponse> res = c.ReadResponse(std::chrono::seconds(30));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_NE(res->body.find(row.reason), std::string::npos) << res->body;
    // The connection ends with nothing after the refusal.
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(30)));
    EXPECT_EQ(c.buffer(), "");
  }
  auto stars = db_->ListStarredSessionIDs(base::Context::Background());
  ASSERT_TRUE(stars.ok());
  EXPECT_TRUE(stars->empty()) << "a hidden request ran";

  // The same hidden request behind a body framed one way only is a second
  // request like any other: answered, and run.
  RawClient sound(server_->port());
  ASSERT_TRUE(sound.Send(post + "Transfer-Encoding: chunked\r\n\r\n" + "12\r\n{\"session_ids\":[]}\r\n" +
                         chunked_body + hidden));
  std::optional<RawResponse> first = sound.ReadResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 204) << first->body;
  std::optional<RawResponse> second = sound.ReadResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 204) << second->body;
  stars = db_->ListStarredSessionIDs(base::Context::Background());
  ASSERT_TRUE(stars.ok());
  EXPECT_EQ(*stars, std::vector<std::string>{"keep-a"});
}

// Another site's page can have the browser ask for any reading route (an
// image, a link): what the browser marks as such is refused before a route
// runs, while the server's own pages, and pages of the server's other
// names, read as ever.
TEST_F(HostileWireTest, CrossSiteReadsAreRefused) {
  const std::string port = std::to_string(server_->port());
  struct {
    std::string target;
    std::string answer;  // a part of the route's own answer
  } routes[] = {
      {"/api/v1/search?q=message", "keep-a"},
      {"/api/v1/sessions/keep-a/export", "message 1"},
      {"/debug/pprof/cmdline", "tarnwick_server_test"},
  };
  struct {
    const char* name;
    std::string fields;
    int status;
  } askers[] = {
      {"an image on another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"a link from another site",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 403},
      {"a fetch from another site", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n", 403},
      {"the server's own page", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"the server's page under its other name",
       "Sec-Fetch-Site: cross-site\r\nOrigin: http://localhost:" + port + "\r\n", 200},
      // Browsers leave the fetch metadata out of some requests, but name
      // the page in Origin.
      {"a page of another site saying nothing of its site", "Origin: http://evil.example\r\n", 403},
      {"a page of an opaque origin", "Origin: null\r\n", 403},
      {"a page of another port", "Origin: http://127.0.0.1:1\r\n", 403},
      {"the server's own page saying nothing of its site", "Origin: http://127.0.0.1:" + port + "\r\n", 200},
  };
  for (const auto& route : routes) {
    for (const auto& asker : askers) {
      SCOPED_TRACE(route.target + ", " + asker.name);
      RawClient c(server_->port());
      ASSERT_TRUE(c.Get(route.target, asker.fields));
      std::optional<RawResponse> res = c.ReadResponse(std::chrono::seconds(30));
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->status, asker.status);
      if (asker.status == 403) {
        EXPECT_EQ(res->body, "Forbidden\n");
      } else {
        EXPECT_NE(res->body.find(route.answer), std::string::npos) << res->body.substr(0, 300);
      }
    }
  }
}

// A browser sends a WebSocket handshake with the page's Origin and no fetch
// metadata. The server has no WebSocket route: a handshake is refused at
// once, before any route begins its work (a CPU profile of a minute), from
// another site's page and from the server's own.
TEST_F(HostileWireTest, WebSocketHandshakesAreRefused) {
  const std::string port = std::to_string(server_->port());
  const std::string handshake =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  for (const char* target : {"/debug/pprof/profile?seconds=60", "/api/v1/sessions/keep-a/export",
                             "/api/v1/search?q=message", "/api/v1/sessions/keep-a/watch"}) {
    for (const std::string& origin : {std::string("http://evil.example"), "http://127.0.0.1:" + port}) {
      SCOPED_TRACE(std::string(target) + " from " + origin);
      RawClient c(server_->port());
      ASSERT_TRUE(c.Get(target, handshake + "Origin: " + origin + "\r\n"));
      std::optional<RawResponse> res = c.ReadResponse(std::chrono::seconds(30));
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, "Forbidden\n");
    }
  }
}

// Every form a request target may take reaches what it names, or is
// refused: a URL as to a proxy is served by its path and judged by its
// host, "OPTIONS *" asks about the server, and an API path that no route
// takes is answered in JSON.
TEST_F(HostileWireTest, RequestTargetsOfEveryForm) {
  const std::string own = "127.0.0.1:" + std::to_string(server_->port());
  const std::string not_found = "{\"error\":\"not found\"}\n";
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string body;  // a part of the body
    std::string location = "";
  } rows[] = {
      {"a URL of this server", "GET http://" + own + "/api/v1/version HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       200, "\"capabilities\""},
      {"a URL with a query",
       "GET HTTP://" + own + "/api/v1/search?q=message HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 200, "keep-a"},
      {"a URL without Host in HTTP/1.0", "GET http://" + own + "/api/v1/sessions/keep-a HTTP/1.0\r\n\r\n",
       200, "first of keep-a"},
      // The URL's host stands for Host, whatever Host says.
      {"a URL of this server with another Host",
       "GET http://" + own + "/api/v1/version HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200,
       "\"capabilities\""},
      {"a URL of another host",
       "GET http://evil.example/api/v1/sessions HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 403, "Forbidden"},
      {"a URL naming this server after a user name",
       "GET http://" + own + "@evil.example/api/v1/sessions HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 400,
       "user information"},
      {"a URL of another scheme",
       "GET ftp://" + own + "/api/v1/version HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 400, "not an http URL"},
      {"a URL with dots",
       "GET http://" + own + "/api/v1/sessions/../version HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 301, "",
       "/api/v1/version"},
      {"the server itself", "OPTIONS * HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 204, ""},
      {"an unknown API path", "GET /api/v1/nosuchroute HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 404,
       not_found},
      {"an API path climbing out by escapes",
       "GET /api/v1/%2e%2e/v1/version HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 404, not_found},
      {"an unknown API path by URL",
       "GET http://" + own + "/api/v2/sessions HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 404, not_found},
      // Of two Origin fields one could pass a check that the other fails.
      {"two Origins, this server's first",
       "GET /api/v1/sessions HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
           "\r\nOrigin: http://evil.example\r\n\r\n",
       403, "Forbidden"},
      {"two Origins, both this server's",
       "PUT /api/v1/sessions/keep-a/star HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
           "\r\nOrigin: http://" + own + "\r\nContent-Length: 0\r\n\r\n",
       403, "Forbidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(row.request));
    std::optional<RawResponse> res = c.ReadResponse(std::chrono::seconds(30));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, row.status) << res->body.substr(0, 300);
    EXPECT_NE(res->body.find(row.body), std::string::npos) << res->body.substr(0, 300);
    EXPECT_EQ(res->Header("Location"), row.location);
    if (row.status == 404) {
      EXPECT_EQ(res->Header("Content-Type"), "application/json");
    }
    if (row.status == 204) {
      // Every method some route takes.
      EXPECT_EQ(res->Header("Allow"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    }
  }
  auto stars = db_->ListStarredSessionIDs(base::Context::Background());
  ASSERT_TRUE(stars.ok());
  EXPECT_TRUE(stars->empty());
}

// The HTML export is served from the API's origin: with a policy that lets
// none of its markup load or run anything but its own theme button.
TEST_F(HostileWireTest, ExportCarriesItsPolicy) {
  RawClient c(server_->port());
  ASSERT_TRUE(c.Get("/api/v1/sessions/keep-a/export", ""));
  std::optional<RawResponse> res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  const std::string policy = res->Header("Content-Security-Policy");
  EXPECT_EQ(policy.rfind("default-src 'none'; style-src 'unsafe-inline'; ", 0), 0u) << policy;
  EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HostileTest, OversizedAndMalformedBodiesAreRefused) {
  const std::string huge_name(8 << 20, 'x');
  struct {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"PATCH", "/api/v1/sessions/keep-a/rename", "{\"display_name\":" + std::string(100000, '[')},
      {"PATCH", "/api/v1/sessions/keep-a/rename", "\xff\xfe{}"},
      {"PATCH", "/api/v1/sessions/keep-a/rename", R"({"display_name":42})"},
      {"POST", "/api/v1/starred/bulk", std::string(1 << 20, '{')},
      {"POST", "/api/v1/starred/bulk", R"({"session_ids":"keep-a"})"},
      {"POST", "/api/v1/config/github", std::string(4 << 20, ' ') + "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  ExpectIndexIntact();
  // A very long name is the user's to choose and comes back whole.
  Reply renamed = Call("PATCH", "/api/v1/sessions/keep-a/rename", R"({"display_name":")" + huge_name + "\"}");
  EXPECT_LT(renamed.status, 500);
}

}  // namespace
}  // namespace tarnwick::server::testing
