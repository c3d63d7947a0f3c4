#include "desktop/src/guard.h"

#include <gtest/gtest.h>

namespace tarnwick::desktop {
namespace {

TEST(GuardTest, Decisions) {
  struct Case {
    const char* url;
    std::optional<uint16_t> port;
    Navigation want;
  };
  const std::optional<uint16_t> none;
  const Case cases[] = {
      {"http://127.0.0.1:3815/?desktop=1", 3815, Navigation::kLoad},
      {"http://127.0.0.1:3815/sessions/abc#m12", 3815, Navigation::kLoad},
      {"http://127.0.0.1:3816/", 3815, Navigation::kOpenExternal},
      {"http://localhost:3815/", 3815, Navigation::kOpenExternal},
      {"https://127.0.0.1:3815/", 3815, Navigation::kOpenExternal},
      {"http://127.0.0.1:3815/", none, Navigation::kOpenExternal},  // before the ready line, after the end
      {"http://127.0.0.1/", 80, Navigation::kOpenExternal},         // the default port is no explicit port
      {"http://127.0.0.1:3815@evil.example/", 3815, Navigation::kOpenExternal},
      {"http://user@127.0.0.1:3815/", 3815, Navigation::kLoad},
      {"HTTP://127.0.0.1:3815/", 3815, Navigation::kLoad},
      {"https://github.com/example/tarnwick", 3815, Navigation::kOpenExternal},
      {"mailto:someone@example.com", 3815, Navigation::kOpenExternal},
      {"tarnwick://localhost/index.html", none, Navigation::kLoad},
      {"tarnwick://localhost:9000/index.html", none, Navigation::kLoad},
      {"tarnwick://elsewhere/index.html", none, Navigation::kBlock},
      {"http://tarnwick.localhost/index.html", none, Navigation::kOpenExternal},
      {"tel:+15551234", 3815, Navigation::kBlock},
      {"file:///home/a/notes.txt", 3815, Navigation::kBlock},
      {"about:blank", 3815, Navigation::kBlock},
      {"data:text/html,<b>x</b>", 3815, Navigation::kBlock},
      {"javascript:alert(1)", 3815, Navigation::kBlock},
      {"ftp://example.com/x", 3815, Navigation::kBlock},
      {"http://127.0.0.1:99999/", 3815, Navigation::kBlock},  // no valid URL
      {"no scheme at all", 3815, Navigation::kBlock},
      {"", 3815, Navigation::kBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideNavigation(c.url, c.port), c.want) << c.url;
}

TEST(GuardTest, UrlParts) {
  std::optional<UrlParts> u = ParseUrl("HTTPS://Example.COM:443/path");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, std::nullopt);
  u = ParseUrl("http://[::1]:3815/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, 3815);
  u = ParseUrl("mailto:a@b.c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "mailto");
  EXPECT_EQ(u->host, "");
}

}  // namespace
}  // namespace tarnwick::desktop
