/*
 * Checks the Caddyfile text, the port wait and the life of the proxy process. The text tests need
 * no process, and the port tests work with real loopback sockets. ManagedCaddyTest runs either the
 * real Caddy or small shell scripts that fail at a chosen stage, in a temporary directory made
 * anew for each test. Where the real Caddy is needed, the test first requires that the build found
 * one.
 */
#include "cmd/tarnwick/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testutil/ports.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::cmd {
namespace {

using testutil::FreePort;

// The full text is compared because tabs, line order and quoting all matter: the backslashes of
// the certificate paths must come out doubled inside their quotes.
TEST(CaddyfileTest, Text) {
  EXPECT_EQ(buildManagedCaddyfile("https://192.168.1.20:8443", "192.168.1.20", "127.0.0.1:3815",
                                  "C:\\certs\\site.pem", "C:\\certs\\site.key", {"192.168.1.0/24", "10.0.0.0/8"}),
            "{\n"
            "\tadmin off\n"
            "\tauto_https off\n"
            "}\n"
            "\n"
            "https://192.168.1.20:8443 {\n"
            "\tbind 192.168.1.20\n"
            "\t@blocked not remote_ip 192.168.1.0/24 10.0.0.0/8\n"
            "\trespond @blocked \"Forbidden\" 403\n"
            "\ttls \"C:\\\\certs\\\\site.pem\" \"C:\\\\certs\\\\site.key\"\n"
            "\treverse_proxy 127.0.0.1:3815\n"
            "}\n");
  // Without certificates and subnets, the tls, @blocked and respond lines vanish altogether. An
  // IPv6 backend keeps the brackets that separate its address from the port.
  EXPECT_EQ(buildManagedCaddyfile("http://127.0.0.1:8443", "127.0.0.1", "[::1]:3815", "", "", {}),
            "{\n\tadmin off\n\tauto_https off\n}\n\nhttp://127.0.0.1:8443 {\n\tbind 127.0.0.1\n"
            "\treverse_proxy [::1]:3815\n}\n");
  EXPECT_THAT(buildManagedCaddyfile("http://127.0.0.1:8443", "", "127.0.0.1:3815", "", "", {}),
              ::testing::Not(::testing::HasSubstr("bind")));
}

TEST(CaddyfileTest, PreparePerModeAndRefusesInjection) {
  config::Config cfg;
  cfg.data_dir = "/data";
  cfg.public_url = "http://127.0.0.1:8443";
  cfg.proxy.bind_host = "127.0.0.1";
  EXPECT_EQ(prepareManagedCaddyConfig("serve", "127.0.0.1:3815", cfg)->path, "/data/managed-caddy/serve/Caddyfile");
  // Spaces around the mode must not end up in the directory name.
  EXPECT_EQ(prepareManagedCaddyConfig(" pg-serve ", "127.0.0.1:3815", cfg)->path,
            "/data/managed-caddy/pg-serve/Caddyfile");
  EXPECT_EQ(prepareManagedCaddyConfig("  ", "127.0.0.1:3815", cfg).status().message(),
            "managed caddy mode must not be empty");
  // The line break would end the matcher line and turn the rest into a directive that answers
  // every request with 200.
  cfg.proxy.allowed_subnets = {"10.0.0.0/8\n\trespond 200"};
  EXPECT_FALSE(prepareManagedCaddyConfig("serve", "127.0.0.1:3815", cfg).ok());
  cfg.proxy.allowed_subnets = {};
  // The quote and the line break are both characters that could end the quoted path early.
  cfg.proxy.tls_key = "/k\"ey\n";
  EXPECT_FALSE(prepareManagedCaddyConfig("serve", "127.0.0.1:3815", cfg).ok());
}

class WaitForPortTest : public ::testing::Test {};

TEST_F(WaitForPortTest, ReadyDeadlineAndEarlyEnds) {
  int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Nothing listens: the last connection error at the deadline.
  base::Status st = waitForLocalPort(base::Context::Background(), "127.0.0.1", port, std::chrono::milliseconds(300),
                                     nullptr);
  // A closed loopback port refuses at once, so the wait makes several attempts within its 300 ms
  // and returns the error of the last one, not a general timeout.
  EXPECT_EQ(st.message(), "dial tcp " + addr + ": connect: connection refused");

  // The service ends first: its error, or the not-ready text.
  ErrorSlot failed;
  // The result is in the slot before the wait begins. It is looked at ahead of the first dial, so
  // the call returns without using its five seconds.
  failed.Put(base::Errorf("listen tcp: bind: address already in use"));
  EXPECT_EQ(waitForLocalPort(base::Context::Background(), "127.0.0.1", port, std::chrono::seconds(5), &failed)
                .message(),
            "listen tcp: bind: address already in use");
  ErrorSlot clean;
  clean.Put(base::Status::OK());
  EXPECT_EQ(waitForLocalPort(base::Context::Background(), "0.0.0.0", port, std::chrono::seconds(5), &clean).message(),
            "service exited before becoming ready on " + addr);

  // A cancelled context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(waitForLocalPort(ctx, "127.0.0.1", port, std::chrono::seconds(5), nullptr).Is(base::kErrCanceled));

  // A listener on loopback answers for "0.0.0.0" and "" (the backlog takes
  // the connections; nothing needs to accept them).
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port refused connections above; from here on the same number has a listener.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  for (const char* host : {"127.0.0.1", "0.0.0.0", ""}) {
    EXPECT_TRUE(waitForLocalPort(base::Context::Background(), host, port, std::chrono::seconds(5), nullptr).ok())
        << host;
  }
  ::close(lfd);
}

// Caddy against a stand-in backend, and stand-in programs for its failures.
class ManagedCaddyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-caddy-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Caddy keeps its own state under these.
    ::setenv("XDG_DATA_HOME", (dir_ + "/xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg-config").c_str(), 1);
    cfg_.data_dir = dir_ + "/data";
    cfg_.host = "127.0.0.1";
    cfg_.proxy.mode = "caddy";
    cfg_.proxy.bind_host = "127.0.0.1";
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // The error_code form does not throw, so a leftover file cannot fail a test that has already
    // passed.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement. The script is then complete and no
    // longer open for writing, which Linux requires before it will execute a file.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
  config::Config cfg_;
};

TEST_F(ManagedCaddyTest, ProxiesToTheBackendUntilStopped) {
  std::string caddy = TARNWICK_CADDY;
  TW_REQUIRE_PREREQ(!caddy.empty(), "caddy was not found when the build was configured");
  httplib::Server backend;
  backend.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("backend saw " + req.get_header_value("Host"), "text/plain");
  });
  int backend_port = FreePort();
  ASSERT_TRUE(backend.bind_to_port("127.0.0.1", backend_port));
  // The port is already bound, so connections queue even if this thread has not begun to serve
  // when the proxy first calls.
  std::thread serving([&] { backend.listen_after_bind(); });

  int public_port = FreePort();
  cfg_.port = backend_port;
  cfg_.public_url = "http://127.0.0.1:" + std::to_string(public_port);
  cfg_.proxy.bin = caddy;
  base::Result<std::unique_ptr<ManagedCaddy>> started =
      startManagedCaddy(base::Context::Background(), "serve", cfg_);
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<ManagedCaddy> proxy = std::move(started).value();

  std::string file = cfg_.data_dir + "/managed-caddy/serve/Caddyfile";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file and its directory are readable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cfg_.data_dir + "/managed-caddy/serve").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A successful start shows only that the process stayed up, not that it listens yet. Passing the
  // exit slot makes a proxy that dies meanwhile fail the wait at once instead of after ten
  // seconds.
  ASSERT_TRUE(waitForLocalPort(base::Context::Background(), "127.0.0.1", public_port, std::chrono::seconds(10),
                               &proxy->exit())
                  .ok());
  httplib::Client client("127.0.0.1", public_port);
  httplib::Result res = client.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The backend echoes the Host header it was sent. Seeing the public port there, not the
  // backend's, shows that the request went through the proxy with its Host unchanged.
  EXPECT_EQ(res->body, "backend saw 127.0.0.1:" + std::to_string(public_port));

  proxy->Stop();
  // Stop does not wait for the process to end; the result arrives later from the waiter thread, so
  // the test waits for it. The text shows that the process was killed and did not exit by itself.
  std::optional<base::Status> ended = proxy->exit().TakeFor(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->message(), "signal: killed");
  // The listening call returns only after stop, so the join must come second.
  backend.stop();
  serving.join();
}

TEST_F(ManagedCaddyTest, StartFailures) {
  cfg_.port = 3815;
  cfg_.public_url = "http://127.0.0.1:" + std::to_string(FreePort());
  // Each script is run twice, first with "validate" and then with "run" as its first argument, and
  // tells the stages apart by it. A script that fails validation never gets its second run.
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"validation output is kept", "if [ \"$1\" = validate ]; then echo 'Error: bad directive' >&2; exit 1; fi\n",
       "validating managed caddy config: exit status 1: Error: bad directive"},
      {"validation without output", "if [ \"$1\" = validate ]; then exit 2; fi\n",
       "validating managed caddy config: exit status 2"},
      {"run ends with an error at once", "if [ \"$1\" = validate ]; then exit 0; fi\nexit 3\n",
       "managed caddy exited immediately: exit status 3"},
      {"run ends cleanly at once", "exit 0\n", "managed caddy exited immediately"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a script file of its own: caddy0, caddy1 and so on.
    cfg_.proxy.bin = Script("caddy" + std::to_string(n++), c.body);
    base::Result<std::unique_ptr<ManagedCaddy>> started =
        startManagedCaddy(base::Context::Background(), "serve", cfg_);
    EXPECT_EQ(started.status().message(), c.want);
  }
  // A real Caddy refuses a broken site address in validation, with its output.
  std::string caddy = TARNWICK_CADDY;
  TW_REQUIRE_PREREQ(!caddy.empty(), "caddy was not found when the build was configured");
  cfg_.proxy.bin = caddy;
  // The port is above 65535, the highest a TCP port can be.
  cfg_.public_url = "http://127.0.0.1:99999";
  base::Result<std::unique_ptr<ManagedCaddy>> started = startManagedCaddy(base::Context::Background(), "serve", cfg_);
  ASSERT_FALSE(started.ok());
  // Only the beginning is compared, because the rest is Caddy's own wording.
  EXPECT_THAT(started.status().message(), ::testing::StartsWith("validating managed caddy config: exit status 1: "));
}

}  // namespace
}  // namespace tarnwick::cmd
