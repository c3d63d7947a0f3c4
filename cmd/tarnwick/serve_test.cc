#include "cmd/tarnwick/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cmd/tarnwick/runtime.h"
#include "cmd/tarnwick/signals.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;

class ServeHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(ServeHelpersTest, TruncateLogFile) {
  std::string log = dir_ + "/debug.log";
  std::string big(static_cast<size_t>(kLogFileLimit), 'x');
  std::ofstream(log) << big;
  truncateLogFile(log, kLogFileLimit);
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(kLogFileLimit));  // exactly the limit is kept
  std::ofstream(log, std::ios::app) << "y";
  truncateLogFile(log, kLogFileLimit);
  EXPECT_EQ(fs::file_size(log), 0u);

  // A link named debug.log is never emptied, nor what it points at.
  std::string target = dir_ + "/target.log";
  std::ofstream(target) << big << "z";
  std::string link = dir_ + "/linked.log";
  fs::create_symlink(target, link);
  truncateLogFile(link, kLogFileLimit);
  EXPECT_EQ(fs::file_size(target), static_cast<uintmax_t>(kLogFileLimit) + 1);
  truncateLogFile(dir_ + "/missing.log", kLogFileLimit);
}

TEST_F(ServeHelpersTest, ReadyLine) {
  EXPECT_EQ(readyLine("v0.9.3", "http://127.0.0.1:3815", "http://127.0.0.1:3815", "1.2s"),
            "tarnwick v0.9.3 listening at http://127.0.0.1:3815 (started in 1.2s)\n");
  EXPECT_EQ(readyLine("v0.9.3", "http://0.0.0.0:3815", "http://127.0.0.1:3815", "850ms"),
            "tarnwick v0.9.3 backend at http://0.0.0.0:3815, public at http://127.0.0.1:3815 (started in 850ms)\n");
}

TEST_F(ServeHelpersTest, BusyPortMovesThePublicURL) {
  // Hold a port, and ask for it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);

  config::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = busy;
  cfg.public_url = "http://tw.example:" + std::to_string(busy);
  cfg.public_origins = {cfg.public_url};
  std::ostringstream out;
  base::Result<config::Config> got = prepareServeRuntimeConfig("serve", busy, cfg, out);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_NE(got->port, busy);
  EXPECT_EQ(out.str(), "Port " + std::to_string(busy) + " in use, using " + std::to_string(got->port) + "\n");
  EXPECT_EQ(got->public_url, "http://tw.example:" + std::to_string(got->port));
  EXPECT_EQ(got->public_origins, std::vector<std::string>{got->public_url});

  // Behind the managed proxy the public URL names the proxy: left alone.
  cfg.proxy.mode = "caddy";
  std::ostringstream out2;
  got = prepareServeRuntimeConfig("serve", busy, cfg, out2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->public_url, cfg.public_url);
  ::close(fd);
}

// An exception that nothing catches, on any thread, ends the process with
// one line that says why: memory or threads run out as fatal ends it, a
// fault of the program with the runtime's abort.
TEST(TerminateHandlerTest, AnUncaughtExceptionSaysWhyInOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // On a thread of its own, as the server's threads are.
  auto on_a_thread = [](auto thrower) {
    InstallTerminateHandler();
    std::thread([thrower] { thrower(); }).join();
  };
  EXPECT_EXIT(on_a_thread([] { throw std::bad_alloc(); }), ::testing::ExitedWithCode(1),
              "^fatal: out of memory\n$");
  // What std::thread throws when no thread can be had.
  EXPECT_EXIT(on_a_thread([] {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
              }),
              ::testing::ExitedWithCode(1), "^fatal: out of resources: Resource temporarily unavailable\n$");
  EXPECT_EXIT(on_a_thread([] { throw std::runtime_error("a broken invariant"); }),
              ::testing::KilledBySignal(SIGABRT), "^fatal: internal error: a broken invariant\n$");
  EXPECT_EXIT(on_a_thread([] { throw 42; }), ::testing::KilledBySignal(SIGABRT),
              "^fatal: internal error: an exception of an unknown type\n$");
}

TEST(StopSignalsTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  StopSignals signals;
  ASSERT_TRUE(signals.Start().ok());
  EXPECT_FALSE(signals.ctx().Done());
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(signals.ctx().WaitFor(std::chrono::seconds(5)));
  // A second interrupt and a terminate do not end the process.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signals.Release();
  signals.Release();
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tarnwick::cmd
