/*
 * Tests the probe's text functions on literal responses and its waiting loop against a real
 * listener on the loopback address. LoopbackFake serves one connection at a time on its own thread
 * and records the requests, which the tests read back through a locked copy. The timing tests rest
 * on kProbeIoTimeout and kProbePause, so a change to either can move their bounds.
 */
#include "desktop/src/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/fd.h"

namespace tarnwick::desktop {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A raw TCP listener on the loopback address that answers each path with
// fixed bytes, or holds the connection without a word, or closes it at once.
class LoopbackFake {
 public:
  enum Mode { kAnswer, kSilent, kCloseAtOnce };
  // The port in `addr` stays 0, so the kernel picks a free one and getsockname() reports it. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  LoopbackFake(Mode mode, std::map<std::string, std::string> answers = {})
      : mode_(mode), answers_(std::move(answers)) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve() sees the flag after its current step: within about 20 ms when idle, or up to a second
  // when it waits for request bytes. The listener closes only after the join, so the thread never
  // polls a closed descriptor.
  ~LoopbackFake() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Returns a copy, since the serving thread may append while the caller reads.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    // Keeps silent connections open until the thread ends. Closing them would give the client an
    // end of stream, which is a different case from silence.
    std::vector<base::UniqueFd> held;
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // `conn` closes as it leaves scope, before anything is read or recorded, so requests() stays
      // empty in this mode.
      if (mode_ == kCloseAtOnce) continue;
      std::string request;
      char buf[1024];
      // A request may arrive in several pieces, so this reads up to the blank line. After a
      // timeout or a hang-up, what came so far is still recorded.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd r{conn.get(), POLLIN, 0};
        if (::poll(&r, 1, 1000) <= 0) break;
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (mode_ == kSilent) {
        held.push_back(std::move(conn));
        continue;
      }
      const size_t sp = request.find(' ');
      // In "GET /healthz HTTP/1.1" the spaces are at 3 and 12, so 12 - 3 - 1 = 8 characters from
      // position 4 give "/healthz".
      const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      auto it = answers_.find(path);
      const std::string answer = it != answers_.end() ? it->second : "HTTP/1.1 404 Not Found\r\n\r\n";
      // The answers carry no length; `conn` closing at the end of this pass tells the client that
      // the answer is complete.
      ssize_t ignored = ::write(conn.get(), answer.data(), answer.size());
      (void)ignored;
    }
  }

  Mode mode_;
  std::map<std::string, std::string> answers_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it without mu_.
  std::atomic<bool> stop_{false};
  // Guards requests_, which both threads use. The mode and the answers are not changed after
  // construction and need no lock.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

constexpr const char* kVersionOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    "{\"version\":\"v0.9.3\",\"commit\":\"abc1234\",\"build_date\":\"2026-01-01T00:00:00Z\"}";

TEST(ProbeTest, RequestAndUrl) {
  EXPECT_EQ(ProbeRequest(3815, "/api/v1/version"),
            "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1:3815\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(NavigationUrl(3816), "http://127.0.0.1:3816/?desktop=1");
}

// The cases cover bare LF line ends, the three keys in a header with no blank line after it, a 401
// without a body, an unsupported protocol version, and "HTTP/1.1 2", whose 10 characters fall
// short of the 12 that a status needs.
TEST(ProbeTest, ClassifiesAnswers) {
  struct Case {
    const char* response;
    VersionAnswer want;
  };
  const Case cases[] = {
      {kVersionOk, VersionAnswer::kReady},
      {"HTTP/1.0 200 OK\n\n{\"version\":\"\",\"commit\":\"\",\"build_date\":\"\"}", VersionAnswer::kReady},
      {"HTTP/1.1 200 OK\r\n\r\n{\"version\":\"v1\",\"commit\":\"c\"}", VersionAnswer::kNotReady},
      {"HTTP/1.1 200 OK\r\nX-Note: \"version\" \"commit\" \"build_date\"", VersionAnswer::kNotReady},
      {"HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized", VersionAnswer::kUnauthorized},
      {"HTTP/1.0 401 x", VersionAnswer::kUnauthorized},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"version\":1,\"commit\":1,\"build_date\":1}",
       VersionAnswer::kNotReady},
      {"HTTP/1.1 500 Oops\r\n\r\n", VersionAnswer::kNotReady},
      {"HTTP/2 200 OK\r\n\r\n{\"version\":1,\"commit\":1,\"build_date\":1}", VersionAnswer::kNotReady},
      {"HTTP/1.1 2", VersionAnswer::kNotReady},
      {"", VersionAnswer::kNotReady},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyVersionResponse(c.response), c.want) << c.response;
  EXPECT_TRUE(IsHealthyResponse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n"));
  // The body must equal "ok" after trimming; starting with it is not enough.
  EXPECT_FALSE(IsHealthyResponse("HTTP/1.1 200 OK\r\n\r\nokay"));
  EXPECT_FALSE(IsHealthyResponse("HTTP/1.1 401 Unauthorized\r\n\r\nok"));
}

TEST(ProbeTest, ReadyServers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
  };
  const Case cases[] = {
      {"version answers", {{"/api/v1/version", kVersionOk}}},
      {"401 with a healthy main program",
       {{"/api/v1/version", "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized"},
        {"/healthz", "HTTP/1.1 200 OK\r\n\r\nok\n"}}},
  };
  for (const Case& c : cases) {
    LoopbackFake fake(LoopbackFake::kAnswer, c.answers);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(WaitForSidecar(fake.port(), milliseconds(5000))) << c.name;
    // The limit is far below the 5000 ms allowed, so success near the deadline would fail here.
    EXPECT_LT(Clock::now() - start, milliseconds(2000)) << c.name << ": ready on the first attempt";
    ASSERT_FALSE(fake.requests().empty());
    EXPECT_EQ(fake.requests()[0], ProbeRequest(fake.port(), "/api/v1/version")) << c.name;
  }
}

// With a silent listener each round takes about 250 ms of read timeout and 125 ms of pause, so
// attempts start near 0, 375, 750 and 1125 ms and the call returns near 1500 ms.
TEST(ProbeTest, NotReadyUntilTheDeadline) {
  struct Case {
    const char* name;
    LoopbackFake::Mode mode;
    std::map<std::string, std::string> answers;
  };
  const Case cases[] = {
      {"401 alone proves nothing",
       LoopbackFake::kAnswer,
       {{"/api/v1/version", "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized"}}},
      {"401 with an unhealthy answer",
       LoopbackFake::kAnswer,
       {{"/api/v1/version", "HTTP/1.1 401 Unauthorized\r\n\r\n"},
        {"/healthz", "HTTP/1.1 200 OK\r\n\r\nnope"}}},
      {"no build_date",
       LoopbackFake::kAnswer,
       {{"/api/v1/version", "HTTP/1.1 200 OK\r\n\r\n{\"version\":\"v1\",\"commit\":\"c\"}"}}},
      {"a silent listener", LoopbackFake::kSilent, {}},
      {"a listener that hangs up", LoopbackFake::kCloseAtOnce, {}},
  };
  for (const Case& c : cases) {
    LoopbackFake fake(c.mode, c.answers);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitForSidecar(fake.port(), milliseconds(1200))) << c.name;
    const auto took = Clock::now() - start;
    // Giving up early would be wrong even when each attempt fails at once, as with the listener
    // that hangs up.
    EXPECT_GE(took, milliseconds(1200)) << c.name;
    // An attempt begun before the deadline runs to its end: at most the
    // connect and read timeouts more.
    EXPECT_LT(took, milliseconds(1200 + 2 * 250 + 500)) << c.name;
    // The hang-up mode records no requests, so its bound is 0; the others must show at least two.
    EXPECT_GE(fake.requests().size(), c.mode == LoopbackFake::kCloseAtOnce ? 0u : 2u)
        << c.name << ": it kept trying";
  }
}

TEST(ProbeTest, NothingListening) {
  // A port that was free a moment ago.
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  // Closing the socket frees the port; it never listened, so connecting to it is refused.
  s.reset();
  EXPECT_EQ(RawGet(port, "/api/v1/version"), std::nullopt);
  // Refusals come at once, so the pauses set the pace: attempts near 0, 125 and 250 ms, then false
  // near 375 ms.
  EXPECT_FALSE(WaitForSidecar(port, milliseconds(300)));
}

}  // namespace
}  // namespace tarnwick::desktop
