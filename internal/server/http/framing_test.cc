// The request-head checks alone: what a lenient reader and a strict one
// would read differently is refused, and what every client sends passes.
#include "internal/server/http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::server::internal {
namespace {

using namespace std::string_literals;

TEST(CheckRequestHeadTest, RefusesWhatTwoReadersCouldReadDifferently) {
  const std::string get = "GET /api/v1/sessions HTTP/1.1\r\nHost: a\r\n";
  const std::string post = "POST /api/v1/sessions/upload HTTP/1.1\r\nHost: a\r\n";
  struct {
    const char* name;
    std::string head;
    const char* fault;  // a part of the error's text
  } cases[] = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"unknown coding with a length", post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n", "only chunked"},
      {"chunked not alone", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "only chunked"},
      {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n", "only chunked"},
      {"chunked twice in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "only chunked"},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n", "only chunked"},
      {"empty coding", post + "Transfer-Encoding:\r\n\r\n", "only chunked"},
      {"coding in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.0"},
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n", "whitespace before the colon"},
      {"tab before the colon", get + "X-A\t: b\r\n\r\n", "whitespace before the colon"},
      {"bare CR in a value", get + "X-A: b\rc\r\n\r\n", "bare CR"},
      {"CR ending a value", get + "X-A: b\r\r\n\r\n", "bare CR"},
      {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", "bare CR"},
      {"NUL in a value", get + "X-A: b\0c\r\n\r\n"s, "NUL"},
      {"NUL in a name", get + "X-\0A: b\r\n\r\n"s, "NUL"},
      {"line without a colon", get + "X-No-Colon\r\n\r\n", "without a colon"},
      {"obs-fold with a space", get + "X-A: b\r\n c\r\n\r\n", "folded"},
      {"obs-fold with a tab", get + "X-A: b\r\n\tc\r\n\r\n", "folded"},
      {"a space after the request line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", "folded"},
      {"two Host fields", get + "Host: b\r\n\r\n", "more than one Host"},
      {"two Host fields, other case", get + "host: a\r\n\r\n", "more than one Host"},
      {"empty name", get + ": b\r\n\r\n", "empty header name"},
      {"name with a separator", get + "X(A): b\r\n\r\n", "invalid byte in header name"},
      {"name with a non-ASCII byte", get + "X-\xc3\xa9: b\r\n\r\n", "invalid byte in header name"},
      {"field ended by a bare LF", get + "Transfer-Encoding: chunked\n\r\n", "CRLF"},
      {"head ended by a bare LF", get + "\n", "CRLF"},
      {"differing lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", "Content-Length"},
      {"a list of differing lengths", post + "Content-Length: 2, 3\r\n\r\n", "Content-Length"},
      {"a negative length", post + "Content-Length: -2\r\n\r\n", "Content-Length"},
      {"an empty length", post + "Content-Length:\r\n\r\n", "Content-Length"},
      {"a length with a sign", post + "Content-Length: +2\r\n\r\n", "Content-Length"},
      {"a length in hexadecimal", post + "Content-Length: 0x10\r\n\r\n", "Content-Length"},
      {"a length of 19 digits", post + "Content-Length: 1000000000000000000\r\n\r\n", "Content-Length"},
      {"an encoded length", post + "Content-Length: 1%30\r\n\r\n", "Content-Length"},
      {"DEL in a value", get + "X-A: b\x7f\r\n\r\n", "invalid byte in header value"},
      {"ESC in a value", get + "X-A: \x1b[2J\r\n\r\n", "invalid byte in header value"},
      {"a control byte in a value", get + "X-A: b\x01c\r\n\r\n", "invalid byte in header value"},
      {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request line"},
      {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request line"},
      {"a space ending the request line", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", "malformed request line"},
      {"a space opening the request line", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request line"},
      {"a tab for a space", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request line"},
      {"a space inside the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", "malformed request line"},
      {"no version", "GET /\r\nHost: a\r\n\r\n", "malformed request line"},
      {"a method that is no token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", "invalid byte in request method"},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", "invalid byte in request target"},
      {"a version in lower case", "GET / http/1.1\r\nHost: a\r\n\r\n", "malformed HTTP version"},
      // A target that is neither a path nor a URL: a router would clean it
      // into a path ("*" into "/*") and answer for that.
      {"an asterisk for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"an asterisk for POST", "POST * HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"an asterisk with a path", "OPTIONS */x HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"a relative path", "GET api/v1/sessions HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"a query alone", "GET ?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"a host and port outside CONNECT", "GET a:80 HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"a scheme opened by a digit", "GET 1a://b/ HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      {"a URL without a scheme", "GET ://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "invalid request target"},
      // A URL is served by its path on the host it names, which takes the
      // place of Host: one that names no host of an http server is refused.
      {"a URL of another scheme", "GET svn+ssh://a/x HTTP/1.1\r\nHost: a\r\n\r\n", "not an http URL"},
      {"a URL without a host", "GET http:///api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n", "no host"},
      {"a URL with a user name", "GET http://127.0.0.1:3815@evil.example/ HTTP/1.1\r\nHost: a\r\n\r\n",
       "user information"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", "missing Host"},
      {"no blank line", get, "cut short"},
      {"nothing", "", "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = CheckRequestHead(c.head);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.fault), std::string::npos) << st.message();
  }
}

TEST(CheckRequestHeadTest, AcceptsWhatClientsSend) {
  const char* heads[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:3815\r\n\r\n",
      // HTTP/1.0 without a Host.
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
      "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\nCookie: a=b; c=d\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n",
      // The same length twice, or as a list, is one length.
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2, 2\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: a\r\ntransfer-encoding:  Chunked \t\r\n\r\n",
      // Tabs, empty values and bytes past ASCII are values like any other.
      "GET / HTTP/1.1\r\nHost: a\r\nX-A:\tb\tc\r\nX-Empty:\r\nX-Name: J\xc3\xb6rg\r\n\r\n",
      // Every token character in a name.
      "GET / HTTP/1.1\r\nHost: a\r\nX!#$%&'*+-.^_`|~09az: v\r\n\r\n",
      // A Host without a value: a target without an authority.
      "OPTIONS * HTTP/1.1\r\nHost:\r\n\r\n",
      // A whole URL, as to a proxy; a host and port to CONNECT to.
      "GET http://a/x?y HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET HTTPS://a HTTP/1.1\r\nHost: a\r\n\r\n",
      "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n",
      // A target with a query, escapes and bytes past ASCII.
      "GET /a/%20b?q=x&y=%2F\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
      // A colon in the value.
      "GET / HTTP/1.1\r\nHost: [::1]:3815\r\nReferer: http://a:1/b\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    base::Status st = CheckRequestHead(head);
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

// A URL as the target (RFC 9112 3.2.2): its host stands for Host and its
// path, or "/" when it has none, is routed, the query kept.
TEST(SplitAbsoluteFormTest, GivesTheHostAndThePathOfTheURL) {
  struct {
    const char* target;
    const char* authority;
    const char* origin_form;
  } cases[] = {
      {"http://127.0.0.1:3815/api/v1/version", "127.0.0.1:3815", "/api/v1/version"},
      {"HTTP://localhost:3815/api/v1/search?q=a%20b", "localhost:3815", "/api/v1/search?q=a%20b"},
      {"https://[::1]:3815/", "[::1]:3815", "/"},
      {"http://127.0.0.1:3815", "127.0.0.1:3815", "/"},
      {"http://127.0.0.1:3815?x=1", "127.0.0.1:3815", "/?x=1"},
      // Dots and doubled slashes are the router's to clean, as in a path.
      {"http://127.0.0.1:3815//api/v1/../v1/version", "127.0.0.1:3815", "//api/v1/../v1/version"},
      {"http://a-host-name-of-more-than-forty-characters.example/sessions/x",
       "a-host-name-of-more-than-forty-characters.example", "/sessions/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(IsAbsoluteForm(c.target));
    base::Result<AbsoluteForm> split = SplitAbsoluteForm(c.target);
    ASSERT_TRUE(split.ok()) << split.status().message();
    EXPECT_EQ(split->authority, c.authority);
    EXPECT_EQ(split->origin_form, c.origin_form);
  }
  for (const char* other : {"/api/v1/version", "*", "a:443", "/http://a/"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(IsAbsoluteForm(other));
  }
}

TEST(CheckRequestHeadTest, GivesTheFieldsAsTheyCame) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Token:  ab%3D%0D%0A \t\r\nx-token: second\r\nX-Empty:\r\n\r\n";
  std::vector<HeadField> fields;
  ASSERT_TRUE(CheckRequestHead(head, &fields).ok());
  ASSERT_EQ(fields.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"Host", "a"}, {"X-Token", "ab%3D%0D%0A"}, {"x-token", "second"}, {"X-Empty", ""}};
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, want[i].first);
    EXPECT_EQ(fields[i].value, want[i].second);
  }
  // A refused head gives none.
  fields.clear();
  EXPECT_FALSE(CheckRequestHead(head.substr(0, head.size() - 2) + "Host: b\r\n\r\n", &fields).ok());
  EXPECT_TRUE(fields.empty());
}

TEST(CheckTrailerLineTest, AcceptsFieldsOnly) {
  struct {
    std::string line;
    const char* fault;  // a part of the error's text; null: accepted
  } cases[] = {
      {"", nullptr},  // the end of the trailer
      {"X-Checksum: abc", nullptr},
      {"x-empty:", nullptr},
      {"X-T:\tv w\t", nullptr},
      {"X!#$%&'*+-.^_`|~09az: v", nullptr},
      {"X-Name: J\xc3\xb6rg", nullptr},
      {"X-No-Colon", "without a colon"},
      {"GET /hidden HTTP/1.1", "without a colon"},
      {" X-T: 1", "folded"},
      {"\tX-T: 1", "folded"},
      {"X-T : 1", "whitespace before the colon"},
      {"X T: 1", "whitespace before the colon"},
      {": v", "empty header name"},
      {"X(T): v", "invalid byte in header name"},
      {"X-T: a\x01b", "invalid byte in header value"},
      {"X-T: a\x7f", "invalid byte in header value"},
      {"X-T: a\0b"s, "NUL"},
      {"X-T: a\rb", "bare CR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    base::Status st = CheckTrailerLine(c.line);
    if (c.fault == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("malformed chunked trailer"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.fault), std::string::npos) << st.message();
  }
}

TEST(ChunkSizeLineTest, ReadsTheSizeAndChecksTheExtensions) {
  struct {
    const char* line;
    int64_t size;
  } good[] = {
      {"2", 2},
      {"0", 0},
      {"Ff", 255},
      {"fffffffffffffff", 1152921504606846975},  // 15 digits: 2^60 - 1
      {"2;a", 2},
      {"2;a=b", 2},
      {"2;a;b=c", 2},
      {"2;a=\"\"", 2},
      {"2;a=\"b c;d\"", 2},
      {"2;a=\"q\\\"\"", 2},  // a quoted quote
      // Spaces and tabs before and after ";" and around "=".
      {"2 ;a", 2},
      {"2\t;a", 2},
      {"2; a", 2},
      {"2;a = b", 2},
      {"2 ; a \t= \"b\" ; c", 2},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.line);
    base::Result<int64_t> size = ParseChunkSizeLine(c.line);
    ASSERT_TRUE(size.ok()) << size.status().message();
    EXPECT_EQ(*size, c.size);
  }
  struct {
    const char* line;
    const char* fault;
  } bad[] = {
      {"", "invalid byte in chunk length"},
      {";a", "invalid byte in chunk length"},
      {"-2", "invalid byte in chunk length"},
      {"+2", "invalid byte in chunk length"},
      {"0x10", "invalid byte in chunk length"},
      {"2x", "invalid byte in chunk length"},
      {"1000000000000000", "too large"},  // 16 digits
      {"2;;", "malformed chunk extension"},
      {"2;", "malformed chunk extension"},
      {"2; ", "malformed chunk extension"},
      {"2;=b", "malformed chunk extension"},
      {"2;a=", "malformed chunk extension"},
      {"2;a=\"b", "malformed chunk extension"},  // the quote never ends
      {"2;a=\"b\\", "malformed chunk extension"},
      {"2;a=\"b\"c", "malformed chunk extension"},
      {"2;a=b\"c\"", "malformed chunk extension"},
      {"2;a=\"b\x01\"", "malformed chunk extension"},
      {"2;a(b", "malformed chunk extension"},
      // Spaces after the size or at the end are no part of any extension.
      {"2 ", "malformed chunk extension"},
      {"2\t", "malformed chunk extension"},
      {"2 3", "malformed chunk extension"},
      {"2;a ", "malformed chunk extension"},
      {"2;a=b ", "malformed chunk extension"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    base::Result<int64_t> size = ParseChunkSizeLine(c.line);
    ASSERT_FALSE(size.ok());
    EXPECT_NE(size.status().message().find(c.fault), std::string::npos) << size.status().message();
  }
}

}  // namespace
}  // namespace tarnwick::server::internal
