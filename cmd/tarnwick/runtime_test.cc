/*
 * Runs the serve runtime for real: each test starts a server on a loopback port, talks to it over
 * HTTP or keeps it from starting, and checks the returned status and, for the stops, the text on
 * the error stream. A test changes cfg_ first, then builds the server from it, then starts the
 * runtime with the same config. The server is declared before the runtime, so the listening thread
 * is joined while the server still exists. The stops are set off by a cancelled context, a port
 * already taken or a killed proxy.
 */
#include "cmd/tarnwick/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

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
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_DATA_HOME", (dir_ + "/xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg-config").c_str(), 1);
    base::SetLogOutputDiscard();
    cfg_.host = "127.0.0.1";
    // The port was free when asked for but is not reserved, so another process could still take it
    // before the server binds.
    cfg_.port = FreePort();
    cfg_.data_dir = dir_;
  }
  void TearDown() override {
    base::SetLogOutputStderr();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // With an error code, remove_all reports trouble without throwing, so a leftover file cannot
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads cfg_ at the time of the call, so a test must finish its changes to the config first.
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
  // No public URL is configured, so the address for browsers falls back to the local one.
  EXPECT_EQ((*rt)->public_url, (*rt)->local_url);
  httplib::Client client("127.0.0.1", cfg_.port);
  httplib::Result res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The context has ended before the wait begins, so the loop takes its stop branch on the first
  // pass.
  cancel();
  std::ostringstream err;
  EXPECT_TRUE(waitForServerRuntime(ctx, *srv, **rt, err).ok());
  EXPECT_EQ(err.str(), "");
}

// A request that outlasts the shutdown's grace (a writer blocked on
// something that never comes) is cut off: the stop ends in order and says
// how many connections it closed, never as a failure.
TEST_F(ServeRuntimeTest, AStopThatOutlastsItsGraceClosesWhatIsBusyAndSaysSo) {
  std::unique_ptr<server::Server> srv = NewServer();
  std::mutex mu;
  std::condition_variable cv;
  // Counts the requests now inside the handler. It and release are guarded by mu, and cv announces
  // changes to both.
  int holding = 0;
  bool release = false;
  // Blocked whatever its context says, as a writer waiting on a lock.
  srv->Handle("GET /api/v1/a-route-that-holds-its-request-until-released", server::Server::Limit::kNone,
              [&](server::ResponseWriter& w, const server::Request&) {
                std::unique_lock<std::mutex> lock(mu);
                ++holding;
                cv.notify_all();
                // Waiting gives up mu, which lets the second request enter and the test read the
                // count.
                cv.wait(lock, [&] { return release; });
                w.Write("late");
              });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<ServeRuntime>> rt = startServerWithOptionalCaddy(ctx, *srv, "serve", 0, cfg_);
  ASSERT_TRUE(rt.ok()) << rt.status().message();
  (*rt)->shutdown_grace = std::chrono::milliseconds(200);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      // Each caller has its own client and so its own connection, which is what makes the count in
      // the warning 2.
      httplib::Client client("127.0.0.1", cfg_.port);
      // Cut off: no reply comes.
      if (client.Get("/api/v1/a-route-that-holds-its-request-until-released")) answered.fetch_add(1);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Both requests must be inside the handler before the stop; one that came later would not be
    // counted as busy.
    cv.wait(lock, [&] { return holding == 2; });
  }
  std::mutex log_mu;
  std::vector<std::string> logged;
  // Sends the log to a callback instead of standard error, so the runtime must also write the
  // warning to err. Lines may come from other threads, hence the lock.
  base::SetLogOutputCallback([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    logged.emplace_back(line);
  });
  cancel();
  std::ostringstream err;
  base::Status st = waitForServerRuntime(ctx, *srv, **rt, err);
  // Detaches the callback before logged is read without the lock, and before the locals it refers
  // to go out of scope.
  base::SetLogOutputDiscard();
  EXPECT_TRUE(st.ok()) << st.message();
  const std::string line = "warning: shutdown took longer than 200ms: closed 2 connections still busy";
  EXPECT_EQ(err.str(), line + "\n");
  EXPECT_THAT(logged, ::testing::Contains(::testing::HasSubstr(line)));
  // The clients saw their connections end without a reply.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.load(), 0);
  {
    // Set under mu so that a handler cannot miss the change between testing the flag and going to
    // sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The order is deliberate: the runtime joins its listening thread, then the server goes. Both
  // happen by hand because the mutex and condition variable, declared after the server, would
  // otherwise be destroyed before it while its handler refers to them.
  rt->reset();
  srv.reset();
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
  // Starts with cfg_ directly. Going through prepareServeRuntimeConfig would look for a free port
  // and so avoid the clash this test needs.
  base::Result<std::unique_ptr<ServeRuntime>> rt =
      startServerWithOptionalCaddy(base::Context::Background(), *srv, "serve", 0, cfg_);
  ASSERT_FALSE(rt.ok());
  EXPECT_THAT(rt.status().message(), ::testing::StartsWith("server failed to start: "));
  ::close(fd);
}

TEST_F(ServeRuntimeTest, ProxyThatDiesEndsTheRuntime) {
  std::string caddy = TARNWICK_CADDY;
  // The path is fixed when the build is configured, and an empty one means there is no proxy to
  // run.
  TW_REQUIRE_PREREQ(!caddy.empty(), "caddy was not found when the build was configured");
  cfg_.proxy.mode = "caddy";
  cfg_.proxy.bin = caddy;
  cfg_.proxy.bind_host = "127.0.0.1";
  int public_port = FreePort();
  // The proxy takes its port from the public URL, while the server keeps cfg_.port behind it.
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
  std::ostringstream err;
  // The background context never ends, so only the killed proxy can finish this wait. The server
  // has been shut down by the time it returns, which lets the runtime's destructor join its
  // thread.
  base::Status st = waitForServerRuntime(base::Context::Background(), *srv, **rt, err);
  EXPECT_EQ(st.message(), "managed caddy error: signal: killed");
}

}  // namespace
}  // namespace tarnwick::cmd
