// The memory that replies and bodies in flight hold, through a listener:
// clients that never read a big reply, bodies held half sent, bodies that
// wait in a file for their handler, and a normal client beside them all.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/server/http/budget.h"
#include "internal/server/http/listener.h"
#include "internal/server/http/test_client.h"
#include "internal/testutil/procfs.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server::internal {
namespace {

using server::testing::RawClient;
using server::testing::RawResponse;
using std::chrono::milliseconds;

constexpr size_t kMiB = size_t{1} << 20;
// The budget of these tests and its connections: a share of 128 KiB.
constexpr size_t kBudget = 8 * kMiB;
constexpr size_t kConnections = 64;
constexpr size_t kMemoryBody = 256 * 1024;
// Replies and bodies far past the budget and past what the sockets'
// buffers take in, so that a client that reads nothing holds them.
constexpr size_t kBigReply = 16 * kMiB;
constexpr size_t kBigBody = 8 * kMiB;

// Bytes that no coding shrinks much, the same for every call.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string Digest(std::string_view s) { return base::HexEncode(base::Sha256(s)); }

// Waits for `done` to hold, looking every few milliseconds; false when it
// has not after `limit`.
bool Eventually(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class MemoryTest : public ::testing::Test {
 protected:
  void Start() {
    ListenerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.max_connections = kConnections;
    s.memory_budget = kBudget;
    s.memory_body_bytes = kMemoryBody;
    // Clients that read nothing are found stalled soon.
    s.memory_stall = milliseconds(100);
    s.memory_wait = milliseconds(1000);
    s.spool_dir = spool_.path() + "/tmp";
    // Bodies are held half sent for as long as a test needs.
    s.read_timeout = std::chrono::seconds(60);
    s.min_body_rate = 0;
    s.handler = [this](ResponseWriter& w, const Request& r) { Handle(w, r); };
    listener_ = std::make_unique<Listener>(std::move(s));
    ASSERT_TRUE(listener_->Bind().ok());
    serve_ = std::thread([this] { (void)listener_->Serve(); });
  }
  void TearDown() override {
    Release();
    if (listener_) listener_->BeginShutdown();
    if (serve_.joinable()) serve_.join();
    listener_.reset();
  }

  // GET /big: a 16 MiB source held while it goes out, as the exports hold
  // theirs, written a piece at a time. GET /one-write: 8 MiB in one
  // write, held by nobody but the handler. GET /small: "ok". GET /hold: a
  // hold of twice the budget kept until Release, whatever happens to the
  // connection. POST /echo: the body's length and digest; POST /throw and
  // POST /fail: a handler that fails (an exception, a 500).
  void Handle(ResponseWriter& w, const Request& r) {
    const std::string& path = r.path();
    w.header().Set("Content-Type", "application/octet-stream");
    if (path == "/big") {
      MemoryHold hold(w.memory());
      if (!hold.Resize(kBigReply)) {
        w.WriteHeader(503);
        return;
      }
      const std::string body = Noise(kBigReply, 7);
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        if (!w.Write(std::string_view(body).substr(at, 64 * 1024))) return;
      }
      return;
    }
    if (path == "/one-write") {
      const std::string body = Noise(8 * kMiB, 9);
      w.Write(body);
      return;
    }
    if (path == "/hold") {
      MemoryHold hold(w.memory());
      hold.Set(2 * kBudget);
      w.Write("held");
      w.Flush();
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      return;
    }
    if (path == "/echo" || path == "/throw" || path == "/fail") {
      {
        std::lock_guard<std::mutex> lock(mu_);
        handled_bodies_.push_back(Digest(r.body()));
      }
      if (path == "/throw") throw std::runtime_error("handler failed");
      if (path == "/fail") {
        w.WriteHeader(500);
        w.Write("failed");
        return;
      }
      w.Write(std::to_string(r.body().size()) + " " + Digest(r.body()));
      return;
    }
    w.Write("ok");
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> HandledBodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_bodies_;
  }

  // The descriptors this process holds on files of the spool folder (an
  // unnamed file shows as "<folder>/#<inode> (deleted)").
  size_t SpoolFiles() const {
    size_t n = 0;
    for (const auto& [fd, target] : testutil::OpenFds(getpid())) {
      if (target.rfind(spool_.path() + "/tmp/", 0) == 0) ++n;
    }
    return n;
  }

  // A normal client: asks, reads the whole reply.
  std::optional<RawResponse> Ask(const std::string& request) {
    RawClient c(port());
    if (!c.Send(request)) return std::nullopt;
    return c.ReadResponse(milliseconds(30000));
  }
  std::string Post(const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  int port() const { return listener_->port(); }

  testutil::TempDir spool_{"tarnwick-spool"};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                    // guarded by mu_
  std::vector<std::string> handled_bodies_;  // guarded by mu_
  std::unique_ptr<Listener> listener_;
  std::thread serve_;
};

// Waits until the connection on `fd` has been reset or hung up, reading
// nothing from it; false when it has not after `limit`. A plain end would
// not do: it waits in the kernel behind the bytes that a client that reads
// nothing leaves unread.
bool WaitHungUp(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Watches the budget's count on a thread of its own; the largest seen.
class HeldWatch {
 public:
  explicit HeldWatch(const Listener& l)
      : thread_([this, &l] {
          while (!stop_.load()) {
            max_.store(std::max(max_.load(), l.memory_held()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~HeldWatch() { Stop(); }
  size_t Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> max_{0};
  std::thread thread_;
};

// Twelve clients ask for a big reply and read nothing; each one's source
// is more than the budget. Each new one waits for the one before to be
// found stalled, which is reset to make room (its client learns it at
// once, and the kernel keeps none of its unsent bytes); the memory held
// never passes the budget and one reply, and a normal client beside them
// gets a small reply and a big one whole. When they all go, nothing is
// held.
TEST_F(MemoryTest, UnreadBigRepliesStayWithinTheBudget) {
  Start();
  HeldWatch watch(*listener_);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<RawClient>(port(), /*rcvbuf=*/4096);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->Get("/big"));
    // The reply has begun: its head came (the client reads no further).
    ASSERT_TRUE(c->WaitFor("\r\n\r\n", milliseconds(20000))) << i;
    stalled.push_back(std::move(c));
  }
  std::optional<RawResponse> small = Ask("GET /small HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "ok");
  std::optional<RawResponse> big = Ask("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body == Noise(kBigReply, 7)) << big->body.size() << " bytes";
  // Every stalled one had to give way: the last of them to the normal
  // client's big reply.
  for (size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(WaitHungUp(stalled[i]->fd(), milliseconds(20000))) << i;
  }
  const size_t most = watch.Stop();
  EXPECT_LE(most, kBudget + kBigReply + 2 * kMiB);
  stalled.clear();
  EXPECT_TRUE(Eventually([&] { return listener_->memory_held() == 0; })) << listener_->memory_held();
}

// A long write goes out from the handler's own bytes, a piece at a time:
// a client that reads none of it makes the connection hold a piece, not
// a copy of the whole.
TEST_F(MemoryTest, ALongWriteIsNeverCopiedWhole) {
  Start();
  HeldWatch watch(*listener_);
  for (const char* coding : {"", "Accept-Encoding: gzip\r\n"}) {
    SCOPED_TRACE(coding);
    RawClient c(port(), /*rcvbuf=*/4096);
    ASSERT_TRUE(c.Get("/one-write", coding));
    ASSERT_TRUE(c.WaitFor("\r\n\r\n", milliseconds(20000)));
    std::optional<RawResponse> r = c.ReadResponse(milliseconds(30000));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == Noise(8 * kMiB, 9)) << r->body.size();
  }
  EXPECT_LE(watch.Stop(), kMiB);
  EXPECT_TRUE(Eventually([&] { return listener_->memory_held() == 0; })) << listener_->memory_held();
}

// Twelve clients send half of an 8 MiB body and hold it. The bodies wait
// on the disk, not in memory; a normal client's small and long bodies
// reach their handler whole beside them. Once the holders go, their
// files go with them.
TEST_F(MemoryTest, HeldBigBodiesWaitOnTheDisk) {
  Start();
  const std::string half = Noise(kBigBody / 2, 3);
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<RawClient>(port());
    ASSERT_TRUE(c->Send(Post("/echo", kBigBody)));
    ASSERT_TRUE(c->Send(half));
    holders.push_back(std::move(c));
  }
  ASSERT_TRUE(Eventually([&] { return SpoolFiles() == 12; })) << SpoolFiles();
  EXPECT_LT(listener_->memory_held(), kMiB);
  for (size_t size : {size_t{1000}, 3 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string body = Noise(size, 5);
    std::optional<RawResponse> r = Ask(Post("/echo", size) + body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(size) + " " + Digest(body));
  }
  holders.clear();
  EXPECT_TRUE(Eventually([&] { return SpoolFiles() == 0; })) << SpoolFiles();
  EXPECT_TRUE(Eventually([&] { return listener_->memory_held() == 0; })) << listener_->memory_held();
  EXPECT_EQ(HandledBodies().size(), 2u);
}

// A body longer than what is kept in memory reaches its handler whole
// from its file, and the file is gone after the request however it ended:
// answered, cut off by its client midway, or failed by its handler.
TEST_F(MemoryTest, ASpooledBodyReachesItsHandlerWholeAndLeavesNothing) {
  Start();
  enum class End { kAnswered, kClientGone, kHandlerThrows, kHandlerFails };
  struct {
    const char* name;
    std::string path;
    size_t size;
    bool chunked;
    End end;
    bool want_file;  // the body waits in a file while it comes
  } cases[] = {
      {"kept in memory", "/echo", kMemoryBody, false, End::kAnswered, false},
      {"one byte past memory", "/echo", kMemoryBody + 1, false, End::kAnswered, true},
      {"long, chunked", "/echo", 5 * kMiB, true, End::kAnswered, true},
      {"client gone midway", "/echo", 5 * kMiB, false, End::kClientGone, true},
      {"client gone midway, chunked", "/echo", 5 * kMiB, true, End::kClientGone, true},
      {"handler throws", "/throw", 2 * kMiB, false, End::kHandlerThrows, true},
      {"handler answers 500", "/fail", 2 * kMiB, false, End::kHandlerFails, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Noise(c.size, static_cast<uint32_t>(c.size));
    const size_t handled_before = HandledBodies().size();
    RawClient client(port());
    std::string head = c.chunked
                           ? "POST " + c.path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           : Post(c.path, c.size);
    ASSERT_TRUE(client.Send(head));
    auto send = [&](std::string_view part) {
      if (!c.chunked) return client.Send(part);
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
      return client.Send(size) && client.Send(part) && client.Send("\r\n");
    };
    const std::string_view first = std::string_view(body).substr(0, body.size() / 2);
    ASSERT_TRUE(send(first));
    if (c.want_file) {
      EXPECT_TRUE(Eventually([&] { return SpoolFiles() == 1; })) << SpoolFiles();
      EXPECT_LT(listener_->memory_held(), kMemoryBody);
    }
    if (c.end == End::kClientGone) {
      client.Close();
      EXPECT_TRUE(Eventually([&] { return SpoolFiles() == 0; })) << SpoolFiles();
      EXPECT_EQ(HandledBodies().size(), handled_before);
      continue;
    }
    ASSERT_TRUE(send(std::string_view(body).substr(first.size())));
    if (c.chunked) {
      ASSERT_TRUE(client.Send("0\r\n\r\n"));
    }
    if (c.end == End::kHandlerThrows) {
      EXPECT_TRUE(client.WaitClosed(milliseconds(20000)));
    } else {
      std::optional<RawResponse> r = client.ReadResponse(milliseconds(20000));
      ASSERT_TRUE(r);
      if (c.end == End::kAnswered) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, std::to_string(c.size) + " " + Digest(body));
      } else {
        EXPECT_EQ(r->status, 500);
      }
    }
    ASSERT_EQ(HandledBodies().size(), handled_before + 1);
    EXPECT_EQ(HandledBodies().back(), Digest(body));
    EXPECT_EQ(SpoolFiles(), 0u);
  }
  EXPECT_TRUE(Eventually([&] { return listener_->memory_held() == 0; })) << listener_->memory_held();
}

// A body that has all come while another request holds more than the
// whole budget for its work (its handler, not its client, holds it) is
// refused with 413 and a Retry-After, and the working request is left
// alone; once its memory is let go, the same body is taken.
TEST_F(MemoryTest, ABodyTheBudgetHasNoRoomForIsRefusedForNow) {
  Start();
  RawClient holder(port());
  ASSERT_TRUE(holder.Get("/hold"));
  ASSERT_TRUE(holder.WaitFor("held", milliseconds(20000)));
  ASSERT_EQ(listener_->memory_held(), 2 * kBudget);
  const std::string body = Noise(2 * kMiB, 11);
  std::optional<RawResponse> refused = Ask(Post("/echo", body.size()) + body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_EQ(
      refused->body,
      "request body too large for now: the memory for requests in flight is taken; try again shortly\n");
  EXPECT_TRUE(HandledBodies().empty());
  Release();
  std::optional<RawResponse> held = holder.ReadResponse(milliseconds(20000));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  ASSERT_TRUE(Eventually([&] { return listener_->memory_held() == 0; })) << listener_->memory_held();
  std::optional<RawResponse> taken = Ask(Post("/echo", body.size()) + body);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(taken->body, std::to_string(body.size()) + " " + Digest(body));
  EXPECT_EQ(SpoolFiles(), 0u);
}

}  // namespace
}  // namespace tarnwick::server::internal
