/*
 * Runs the normalising of public address, origins and proxy settings over tables of input and
 * expected result, then tests the URL and address helpers below it directly. FinalizeCase rows go
 * through finalize, and those that succeed go through it a second time to show that canonical
 * values stay as they are. Failures are compared by their full message, which also fixes the order
 * of the checks and the prefix each layer adds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/netaddr.h"

namespace tarnwick::config {
namespace {

using ::testing::ElementsAre;

// Rows are filled by position, so a new field must go at the end or every row has to change. An
// empty proxy, written {}, means no mode.
struct FinalizeCase {
  const char* name;
  std::string public_url;
  std::vector<std::string> origins;
  ProxyConfig proxy;
  // Either an error message, or the expected public URL and origins.
  std::string want_error;
  // Compared only when want_error is empty; rows that expect an error leave both fields blank.
  std::string want_url;
  std::vector<std::string> want_origins;
};

// A port of 0 stands for "not configured", the state in which the default public port applies.
ProxyConfig Caddy(int64_t public_port = 0) {
  ProxyConfig p;
  p.mode = "caddy";
  p.public_port = public_port;
  return p;
}

TEST(FinalizeTest, PublicURLAndOrigins) {
  const FinalizeCase cases[] = {
      {"https default port dropped, origin trusted",
       "HTTPS://10.0.0.5:443/",
       {},
       {},
       "",
       "https://10.0.0.5",
       {"https://10.0.0.5"}},
      {"IPv6 host lower-cased in brackets",
       "http://[FE80::1]:8080",
       {},
       {},
       "",
       "http://[fe80::1]:8080",
       {"http://[fe80::1]:8080"}},
      {"path refused",
       "https://10.0.0.5/app",
       {},
       {},
       "invalid public url: \"https://10.0.0.5/app\" must not include a path",
       "",
       {}},
      {"user info refused",
       "http://me@box",
       {},
       {},
       "invalid public url: \"http://me@box\" must not include user info",
       "",
       {}},
      {"query refused",
       "http://box?x=1",
       {},
       {},
       "invalid public url: \"http://box?x=1\" must not include query or fragment",
       "",
       {}},
      {"fragment refused",
       "http://box#top",
       {},
       {},
       "invalid public url: \"http://box#top\" must not include query or fragment",
       "",
       {}},
      {"no host", "box.example", {}, {}, "invalid public url: \"box.example\" must include a host", "", {}},
      {"scheme checked",
       "ftp://box",
       {},
       {},
       "invalid public url: \"ftp://box\" must use http or https",
       "",
       {}},
      {"port out of range",
       "http://box:70000",
       {},
       {},
       "invalid public url: \"http://box:70000\" has an invalid port",
       "",
       {}},
      {"URL parser error passed on",
       "http://box:8x",
       {},
       {},
       "invalid public url: parse \"http://box:8x\": invalid port \":8x\" after host",
       "",
       {}},
      {"blank URL", "   ", {"http://a"}, {}, "", "", {"http://a"}},
      {"caddy without public port",
       "https://10.0.0.5",
       {},
       Caddy(),
       "",
       "https://10.0.0.5:8443",
       {"https://10.0.0.5:8443"}},
      {"caddy with public port 443",
       "https://10.0.0.5",
       {},
       Caddy(443),
       "",
       "https://10.0.0.5",
       {"https://10.0.0.5"}},
      {"caddy port conflict",
       "https://10.0.0.5:9443",
       {},
       Caddy(8443),
       "invalid public url: \"https://10.0.0.5:9443\" conflicts with configured public port "
       "8443",
       "",
       {}},
      {"caddy own port kept",
       "http://Box.Example:9000",
       {},
       Caddy(),
       "",
       "http://box.example:9000",
       {"http://box.example:9000"}},
      {"caddy http default", "http://box", {}, Caddy(80), "", "http://box", {"http://box"}},
      {"origins canonical and deduplicated",
       "",
       {"http://10.0.0.5:80", "HTTP://10.0.0.5", " "},
       {},
       "",
       "",
       {"http://10.0.0.5"}},
      {"origin port kept as written", "", {"http://a:0081"}, {}, "", "", {"http://a:0081"}},
      {"origin with a path fails",
       "",
       {"http://a/x"},
       {},
       "invalid public origins: \"http://a/x\" must not include a path",
       "",
       {}},
      {"origin that does not parse",
       "",
       {"http://a b"},
       {},
       "invalid public origins: parsing \"http://a b\": parse \"http://a b\": invalid character "
       "\" \" in host name",
       "",
       {}},
      {"public URL added after the origins",
       "http://b",
       {"http://a"},
       {},
       "",
       "http://b",
       {"http://a", "http://b"}},
  };
  for (const auto& c : cases) {
    // Puts the row's name into any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.public_url = c.public_url;
    cfg.public_origins = c.origins;
    cfg.proxy = c.proxy;
    base::Status s = finalize(&cfg);
    if (!c.want_error.empty()) {
      EXPECT_EQ(s.message(), c.want_error);
      // After an error cfg may be partly normalised, so its fields are not compared.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(cfg.public_url, c.want_url);
    EXPECT_EQ(cfg.public_origins, c.want_origins);
    // Idempotent.
    Config again = cfg;
    ASSERT_TRUE(finalize(&again).ok());
    EXPECT_EQ(again.public_url, cfg.public_url);
    EXPECT_EQ(again.public_origins, cfg.public_origins);
    EXPECT_EQ(again.proxy, cfg.proxy);
  }
}

TEST(FinalizeTest, ProxySettings) {
  ProxyConfig p;
  // The blanks and the capital show that the mode is trimmed and lower-cased before it is
  // compared; a blank bind_host then counts as missing.
  p.mode = " Caddy ";
  p.bind_host = "  ";
  ASSERT_TRUE(normalizeProxyConfig(&p).ok());
  EXPECT_EQ(p.mode, "caddy");
  EXPECT_EQ(p.bin, "caddy");
  EXPECT_EQ(p.bind_host, "127.0.0.1");

  ProxyConfig kept;
  kept.mode = "caddy";
  kept.bin = "/opt/caddy";
  kept.bind_host = " 0.0.0.0 ";
  ASSERT_TRUE(normalizeProxyConfig(&kept).ok());
  EXPECT_EQ(kept.bin, "/opt/caddy");
  EXPECT_EQ(kept.bind_host, "0.0.0.0");

  ProxyConfig nginx;
  // "caddy" and the empty mode are the only ones accepted.
  nginx.mode = "nginx";
  EXPECT_EQ(normalizeProxyConfig(&nginx).message(), "invalid proxy mode \"nginx\"");

  // One field above the range is enough: 70000 is over 65535, and the check runs before the
  // subnets are looked at.
  ProxyConfig port = Caddy(70000);
  EXPECT_EQ(normalizeProxyConfig(&port).message(), "invalid public port 70000");

  // Without a mode the subnets are still normalised, and nothing is filled in.
  ProxyConfig none;
  none.allowed_subnets = {"10/8",           " 10.0.0.0/8 ",  "", "192.168/16", "fe80::/10",
                          "192.168.1.5/24", "2001:DB8::1/32"};
  ASSERT_TRUE(normalizeProxyConfig(&none).ok());
  EXPECT_THAT(none.allowed_subnets,
              ElementsAre("10.0.0.0/8", "192.168.0.0/16", "fe80::/10", "192.168.1.0/24", "2001:db8::/32"));
  EXPECT_EQ(none.bin, "");
  EXPECT_EQ(none.bind_host, "");

  ProxyConfig bad;
  bad.allowed_subnets = {"10.0.0/33"};
  EXPECT_EQ(normalizeProxyConfig(&bad).message(),
            "invalid allowed subnets: parsing \"10.0.0/33\": invalid CIDR address: 10.0.0.0/33");
  // Without a slash the shorthand does not apply, so the error from the first parse is reported.
  bad.allowed_subnets = {"10.0.0.1"};
  EXPECT_EQ(normalizeProxyConfig(&bad).message(),
            "invalid allowed subnets: parsing \"10.0.0.1\": invalid CIDR address: 10.0.0.1");
}

TEST(FinalizeTest, CIDRShorthand) {
  struct {
    const char* in;
    const char* want;  // nullptr: the shorthand does not apply
  } cases[] = {
      {"10/8", "10.0.0.0/8"},
      {"172.16/12", "172.16.0.0/12"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4.5/8", nullptr},
      {"10..1/8", nullptr},
      {"fe80::/10", nullptr},
      {"10", nullptr},
      {"/8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool applied = expandIPv4CIDRShorthand(c.in, &out);
    EXPECT_EQ(applied, c.want != nullptr);
    // out has no meaning when the shorthand was declined, so it is read only for rows with an
    // expected text.
    if (c.want != nullptr) {
      EXPECT_EQ(out, c.want);
    }
  }
  EXPECT_EQ(hostLiteral("::1"), "[::1]");
  EXPECT_EQ(hostLiteral("box"), "box");
}

TEST(NetAddrTest, URLParts) {
  // One URL with all its parts present, so that each separator is seen to end the part before it.
  // Hostname() drops the IPv6 brackets, and raw_query stays undecoded.
  auto u = ParseURL("postgres://user:pw@[::1]:5432/db?sslmode=disable&x=a+b#frag");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->scheme, "postgres");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "5432");
  EXPECT_EQ(u->path, "/db");
  EXPECT_EQ(u->raw_query, "sslmode=disable&x=a+b");
  EXPECT_EQ(u->fragment, "frag");
  auto q = ParseQuery(u->raw_query);
  // Must hold before q[1] is read below.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].second, "a b");
  // Keys come out sorted, a before z although z was given first; a space is written as "+", and
  // "&" and "=" inside a value are escaped so that they cannot split it.
  EXPECT_EQ(EncodeQuery({{"z", "1 2"}, {"a", "&="}}), "a=%26%3D&z=1+2");

  // In turn: an unclosed bracket, a port that is not a number, a missing scheme, a bad percent
  // escape in the host, and a control character in the text.
  for (const char* bad : {"http://[::1", "http://box:x", "://x", "http://b%zz/", "a:b/c\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseURL(bad).ok());
  }
  EXPECT_TRUE(IsLoopbackIP("127.8.0.1"));
  EXPECT_TRUE(IsLoopbackIP("::1"));
  // An IPv4 address mapped into IPv6 is judged by the IPv4 address inside it.
  EXPECT_TRUE(IsLoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("10.0.0.1"));
  // This function takes addresses only; the name localhost is not looked up.
  EXPECT_FALSE(IsLoopbackIP("localhost"));
}

}  // namespace
}  // namespace tarnwick::config
