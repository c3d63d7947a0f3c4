#include "cmd/tarnwick/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/log.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::cmd {
namespace {

using testutil::FreePort;

// A real server (API routes only) on a free loopback port, optionally behind
// the real Caddy.
class ServeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_DATA_HOME", (dir_ + "/xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg-config").c_str(), 1);
    base::SetLogOutputDiscard();
    cfg_.host = "127.0.0.1";
    cfg_.port = FreePort();
    cfg_.data_dir = dir_;
  }
  void TearDown() override {
    base::SetLogOutputStderr();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<server::Server> NewServer() { return server::Server::New(server::OptionsFromConfig(cfg_)); }

  std::string dir_;
  config::Config cfg_;
};

TEST_F(ServeRuntimeTest, StopContextEndsInOrder) {
  std::unique_ptr<server::Server> srv = NewServer();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<ServeRuntime>> rt = startServerWithOptionalCaddy(ctx, *srv, "serve", 0, cfg_);
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  EXPECT_EQ((*rt)->local_url, "http://127.0.0.1:" + std::to_string(cfg_.port));
  EXPECT_EQ((*rt)->public_url, (*rt)->local_url);
  httplib::Client client("127.0.0.1", cfg_.port);
  httplib::Result res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  cancel();
  EXPECT_TRUE(waitForServerRuntime(ctx, *srv, **rt).ok());
}

TEST_F(ServeRuntimeTest, BusyPortFailsToStart) {
  // Something else holds the exact port the configuration names (bound,
  // not listening: nothing answers there, so the server's own failure is
  // what the wait sees).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(cfg_.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::unique_ptr<server::Server> srv = NewServer();
  base::Result<std::unique_ptr<ServeRuntime>> rt =
      startServerWithOptionalCaddy(base::Context::Background(), *srv, "serve", 0, cfg_);
  ASSERT_FALSE(rt.ok());
  EXPECT_THAT(rt.status().message(), ::testing::StartsWith("server failed to start: "));
  ::close(fd);
}

TEST_F(ServeRuntimeTest, ProxyThatDiesEndsTheRuntime) {
  std::string caddy = TARNWICK_CADDY;
  TW_REQUIRE_PREREQ(!caddy.empty(), "caddy was not found when the build was configured");
  cfg_.proxy.mode = "caddy";
  cfg_.proxy.bin = caddy;
  cfg_.proxy.bind_host = "127.0.0.1";
  int public_port = FreePort();
  cfg_.public_url = "http://127.0.0.1:" + std::to_string(public_port);
  cfg_.public_origins = {cfg_.public_url};
  std::unique_ptr<server::Server> srv = NewServer();
  base::Result<std::unique_ptr<ServeRuntime>> rt =
      startServerWithOptionalCaddy(base::Context::Background(), *srv, "serve", 0, cfg_);
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  EXPECT_EQ((*rt)->public_url, cfg_.public_url);
  ASSERT_NE((*rt)->caddy, nullptr);

  // Through the proxy to the server.
  httplib::Client client("127.0.0.1", public_port);
  httplib::Result res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ::kill((*rt)->caddy->pid(), SIGKILL);
  base::Status st = waitForServerRuntime(base::Context::Background(), *srv, **rt);
  EXPECT_EQ(st.message(), "managed caddy error: signal: killed");
}

}  // namespace
}  // namespace tarnwick::cmd
