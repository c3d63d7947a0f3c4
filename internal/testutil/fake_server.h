// A loopback HTTP server standing in for an outside service (a price list,
// a release service, GitHub's API) in tests of code that calls one: handlers
// are registered on `server()` before Start, which binds a free port on
// 127.0.0.1 and serves on a thread of its own until destruction.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAKE_SERVER_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAKE_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tarnwick::testutil {

class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and starts serving; returns false when no port could be bound.
  // `port` 0 takes a free one.
  bool Start(int port = 0) {
    // Counted before the answer is sent: a client that has its answer
    // always finds its request counted.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    if (port != 0) {
      if (!server_.bind_to_port("127.0.0.1", port)) return false;
      port_ = port;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  // Stops serving and waits for every handler; a fake whose handlers use
  // its own fields calls this before those fields go.
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAKE_SERVER_H_
