#include "internal/fetch/fetch.h"

#include <gtest/gtest.h>

#include "internal/fetch/fake_server.h"

namespace tarnwick::fetch {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/ok", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content("hello " + r.get_header_value("Accept"), "text/plain");
    });
    fake_.server().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
      w.status = 404;
      w.set_content("nope", "text/plain");
    });
    fake_.server().Get("/moved", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/ok"); });
    fake_.server().Get("/big", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    ASSERT_TRUE(fake_.Start());
  }
  FakeServer fake_;
};

TEST_F(FetchTest, StatusBodyHeadersAndRedirects) {
  struct {
    std::string path;
    long status;
    std::string status_text;
    std::string body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello application/json"},
      {"/missing", 404, "404 Not Found", "nope"},
      {"/moved", 200, "200 OK", "hello application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = Get({fake_.Url(c.path), {"Accept: application/json"}, std::chrono::seconds(5)});
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->response.status, c.status);
    EXPECT_EQ(a->response.status_text, c.status_text);
    EXPECT_EQ(a->body, c.body);
  }
}

TEST_F(FetchTest, StreamDeliversChunksAfterStartAndCallbacksCanAbort) {
  size_t total = 0, biggest = 0;
  bool started_first = false;
  auto r = Stream(
      {fake_.Url("/big"), {}, std::chrono::seconds(5)},
      [&](const Response& resp) {
        started_first = total == 0;
        return resp.status == 200 ? base::Status() : base::Errorf("bad");
      },
      [&](std::string_view chunk) {
        total += chunk.size();
        biggest = std::max(biggest, chunk.size());
        return base::Status();
      });
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(started_first);
  EXPECT_EQ(total, 100000u);
  EXPECT_LE(biggest, 32768u);

  auto refused = Stream({fake_.Url("/missing"), {}, std::chrono::seconds(5)},
                        [](const Response& resp) { return base::Errorf("status {}", resp.status_text); }, nullptr);
  EXPECT_EQ(refused.status().message(), "status 404 Not Found");

  auto capped = Get({fake_.Url("/big"), {}, std::chrono::seconds(5)}, 1000);
  EXPECT_EQ(capped.status().message(), "response body larger than 1000 bytes");
}

TEST(FetchTransportTest, ConnectionRefusedNamesTheAddress) {
  auto r = Get({"http://127.0.0.1:1/x", {}, std::chrono::seconds(2)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << r.status().message();
}

}  // namespace
}  // namespace tarnwick::fetch
