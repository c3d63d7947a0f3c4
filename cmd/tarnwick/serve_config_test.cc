/*
 * Pins down the results and exact error texts of the serve configuration checks and address
 * helpers. The validation test works on real files: its fixture builds a temporary directory with
 * a small program and two TLS files, points PATH at it, and undoes both afterwards. Each
 * validation row starts from the same valid configuration, changes it, and compares the first
 * error reported, which also fixes the order of the checks. The address tests are tables of plain
 * values and need no fixture.
 */
#include "cmd/tarnwick/serve_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnwick::cmd {
namespace {

// PATH belongs to the whole process, so it must be put back after each test. While it holds only
// bin_dir_, a Caddy installed on the machine cannot affect the outcome.
class ServeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-servecfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A stand-in Caddy program on a search path of our own.
    bin_dir_ = dir_ + "/bin";
    std::filesystem::create_directories(bin_dir_);
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode changes. The lookup needs the execute bits; it does not run the script.
    std::ofstream(bin_dir_ + "/caddy") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin_dir_ + "/caddy").c_str(), 0755);
    // The contents do not matter: validation opens these files but does not parse them.
    std::ofstream(dir_ + "/cert.pem") << "cert";
    std::ofstream(dir_ + "/key.pem") << "key";
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    ::setenv("PATH", bin_dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A valid starting point: plain HTTP without TLS files, and loopback for both the backend and
  // the bind host. Rows that switch to https must therefore supply both TLS paths themselves to
  // pass.
  config::Config CaddyConfig() {
    config::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 3815;
    cfg.public_url = "http://192.168.1.20:8443";
    cfg.proxy.mode = "caddy";
    cfg.proxy.bin = "caddy";
    cfg.proxy.bind_host = "127.0.0.1";
    return cfg;
  }

  std::string dir_, bin_dir_, old_path_;
};

// An OK status is expected to have an empty message, so one comparison covers valid and refused
// rows alike.
TEST_F(ServeConfigTest, Validation) {
  struct {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {"caddy over http", [](config::Config&) {}, ""},
      {"no proxy ignores the rest",
       [&](config::Config& c) {
         // The reset comes first, or it would wipe the certificate path set below. With the mode
         // empty, validation returns before it looks at the open host or the missing file.
         c.proxy = {};
         c.public_url = "https://x.example";
         c.host = "0.0.0.0";
         c.proxy.tls_cert = "/missing";
       },
       ""},
      {"unknown mode", [](config::Config& c) { c.proxy.mode = "nginx"; }, "unsupported proxy mode \"nginx\""},
      {"public url first",
       [](config::Config& c) {
         // Both settings are wrong here; expecting the public_url text fixes which check runs
         // first.
         c.public_url = "";
         c.host = "0.0.0.0";
       },
       "managed caddy requires public_url"},
      {"bind-all backend", [](config::Config& c) { c.host = "0.0.0.0"; },
       "managed caddy requires a loopback backend host, got \"0.0.0.0\""},
      {"localhost backend", [](config::Config& c) { c.host = "localhost"; }, ""},
      {"::1 backend", [](config::Config& c) { c.host = "::1"; }, ""},
      {"lan bind without subnet", [](config::Config& c) { c.proxy.bind_host = "192.168.1.20"; },
       "managed caddy non-loopback binds require at least one allowed_subnet"},
      {"bind-all without subnet", [](config::Config& c) { c.proxy.bind_host = "0.0.0.0"; },
       "managed caddy non-loopback binds require at least one allowed_subnet"},
      {"lan bind with subnet",
       [](config::Config& c) {
         c.proxy.bind_host = "192.168.1.20";
         // The same bind host fails without this entry, as the row "lan bind without subnet"
         // shows.
         c.proxy.allowed_subnets = {"192.168.1.0/24"};
       },
       ""},
      {"empty bind host is loopback", [](config::Config& c) { c.proxy.bind_host = ""; }, ""},
      {"program missing", [](config::Config& c) { c.proxy.bin = "caddy2"; },
       "finding caddy binary \"caddy2\": exec: \"caddy2\": executable file not found in $PATH"},
      {"program path missing", [&](config::Config& c) { c.proxy.bin = dir_ + "/nope"; },
       "finding caddy binary \"" + dir_ + "/nope\": stat " + dir_ + "/nope: no such file or directory"},
      {"http with a certificate", [&](config::Config& c) { c.proxy.tls_cert = dir_ + "/cert.pem"; },
       "managed caddy HTTP mode must not set tls_cert or tls_key"},
      {"https with only a key",
       [&](config::Config& c) {
         c.public_url = "https://192.168.1.20:8443";
         // The certificate is left empty, so the pair is refused before either file is opened.
         c.proxy.tls_key = dir_ + "/key.pem";
       },
       "managed caddy HTTPS mode requires both tls_cert and tls_key"},
      {"https with a directory as certificate",
       [&](config::Config& c) {
         c.public_url = "https://192.168.1.20:8443";
         // The directory exists and can be opened, so only the explicit directory check can
         // produce this error.
         c.proxy.tls_cert = dir_;
         c.proxy.tls_key = dir_ + "/key.pem";
       },
       "tls_cert: " + dir_ + " is a directory"},
      {"https with a missing key",
       [&](config::Config& c) {
         c.public_url = "https://192.168.1.20:8443";
         // The certificate must be readable for validation to get as far as the key; the "tls_key"
         // prefix tells which file failed.
         c.proxy.tls_cert = dir_ + "/cert.pem";
         c.proxy.tls_key = dir_ + "/gone.pem";
       },
       "tls_key: stat " + dir_ + "/gone.pem: no such file or directory"},
      {"https with both",
       [&](config::Config& c) {
         c.public_url = "https://192.168.1.20:8443";
         c.proxy.tls_cert = dir_ + "/cert.pem";
         c.proxy.tls_key = dir_ + "/key.pem";
       },
       ""},
      {"other scheme", [](config::Config& c) { c.public_url = "ftp://192.168.1.20:8443"; },
       "managed caddy requires public_url to use http or https"},
      // Values that would add Caddyfile syntax of their own.
      {"bind host with a line break",
       [](config::Config& c) {
         c.proxy.bind_host = "10.0.0.1\n}\n:9999 {\n\trespond 200";
         // The subnet lets this non-loopback host past the earlier bind check; otherwise the row
         // would stop there and not reach the character check.
         c.proxy.allowed_subnets = {"10.0.0.0/8"};
       },
       "managed caddy bind_host \"10.0.0.1\\n}\\n:9999 {\\n\\trespond 200\" holds characters that cannot be "
       "written into a Caddyfile"},
      {"bind host with a brace",
       [](config::Config& c) {
         c.proxy.bind_host = "{env.HOST}";
         c.proxy.allowed_subnets = {"10.0.0.0/8"};
       },
       "managed caddy bind_host \"{env.HOST}\" holds characters that cannot be written into a Caddyfile"},
      {"certificate path with a placeholder",
       [&](config::Config& c) {
         c.public_url = "https://192.168.1.20:8443";
         // No such file exists, yet the expected error is about the braces and not a failed stat:
         // the text is checked first.
         c.proxy.tls_cert = dir_ + "/{$HOME}.pem";
         c.proxy.tls_key = dir_ + "/key.pem";
       },
       "managed caddy tls_cert \"" + dir_ +
           "/{$HOME}.pem\" holds characters that cannot be written into a Caddyfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration for each row keeps one row's changes out of the next.
    config::Config cfg = CaddyConfig();
    c.change(cfg);
    base::Status st = validateServeConfig(cfg);
    EXPECT_EQ(st.message(), c.want);
  }
}

TEST(ServeAddressTest, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.0.0.2", "::1", "localhost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  // Upper case, brackets and a leading blank must fail: the host is taken exactly as given.
  for (const char* h : {"LOCALHOST", "[::1]", " 127.0.0.1", "", "0.0.0.0", "192.168.1.20", "example.com"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(ServeAddressTest, BrowserURL) {
  struct {
    std::string host;
    std::string public_url;
    std::string want;
  } cases[] = {
      {"0.0.0.0", "", "http://127.0.0.1:3815"},
      {"::", "", "http://127.0.0.1:3815"},
      {"::1", "", "http://[::1]:3815"},
      {"127.0.0.1", "", "http://127.0.0.1:3815"},
      {"0.0.0.0", "https://tw.example", "https://tw.example"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.host = c.host;
    cfg.port = 3815;
    cfg.public_url = c.public_url;
    EXPECT_EQ(browserURL(cfg), c.want) << c.host;
  }
}

// The rows cover an explicit port that matches, one that does not, ports implied by the scheme, a
// move onto a default port (8080 to 80 drops ":80"), and an origin list without the URL, which
// gains it.
TEST(ServeAddressTest, RewritePublicURLPort) {
  struct {
    std::string url;
    std::vector<std::string> origins;
    int requested, actual;
    std::string want_url;
    std::vector<std::string> want_origins;
    bool changed;
  } cases[] = {
      {"http://192.168.1.20:3815",
       {"http://a.example", "http://192.168.1.20:3815"},
       3815,
       3816,
       "http://192.168.1.20:3816",
       {"http://a.example", "http://192.168.1.20:3816"},
       true},
      {"http://192.168.1.20:9000", {"http://192.168.1.20:9000"}, 3815, 3816, "http://192.168.1.20:9000",
       {"http://192.168.1.20:9000"}, false},
      {"http://tw.example", {}, 80, 8080, "http://tw.example:8080", {"http://tw.example:8080"}, true},
      {"http://tw.example:8080", {"http://tw.example:8080"}, 8080, 80, "http://tw.example", {"http://tw.example"},
       true},
      {"https://tw.example", {"https://tw.example"}, 443, 444, "https://tw.example:444", {"https://tw.example:444"},
       true},
      {"https://tw.example", {"https://tw.example"}, 80, 81, "https://tw.example", {"https://tw.example"}, false},
      {"http://[::1]:3815", {}, 3815, 3820, "http://[::1]:3820", {"http://[::1]:3820"}, true},
      {"", {}, 3815, 3816, "", {}, false},
      {"http://x.example:3815", {}, 3815, 3815, "http://x.example:3815", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.requested) + "->" + std::to_string(c.actual));
    base::Result<RewrittenPublicURL> got = rewriteConfiguredPublicURLPort(c.url, c.origins, c.requested, c.actual);
    // A fatal assertion, because the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->public_url, c.want_url);
    EXPECT_EQ(got->public_origins, c.want_origins);
    EXPECT_EQ(got->changed, c.changed);
  }
  // The ports must differ here, or the function would return early without noticing the missing
  // host.
  EXPECT_EQ(rewriteConfiguredPublicURLPort("file:///x", {}, 80, 81).status().message(),
            "\"file:///x\" must include a host");
}

TEST(ServeAddressTest, PublicURLPort) {
  EXPECT_EQ(*publicURLPort("https://tw.example"), 443);
  // The upper-case scheme must still give 443, not the 80 used for other schemes.
  EXPECT_EQ(*publicURLPort("HTTPS://tw.example"), 443);
  EXPECT_EQ(*publicURLPort("http://tw.example"), 80);
  EXPECT_EQ(*publicURLPort("https://tw.example:8443"), 8443);
  // The bracket is never closed, so parsing fails and the error is passed on instead of a default
  // port.
  EXPECT_FALSE(publicURLPort("http://[::1").ok());
}

}  // namespace
}  // namespace tarnwick::cmd
