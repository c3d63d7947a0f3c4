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
      // A colon in the value.
      "GET / HTTP/1.1\r\nHost: [::1]:3815\r\nReferer: http://a:1/b\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    base::Status st = CheckRequestHead(head);
    EXPECT_TRUE(st.ok()) << st.message();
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

}  // namespace
}  // namespace tarnwick::server::internal
