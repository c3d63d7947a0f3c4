// A loopback stand-in for the analytics service's batch endpoint: it
// records every request (path, headers, body) before answering, answers a
// chosen status, and can hold its answers back until released, so tests can
// see what leaves the machine and how the sender copes with a failing or
// hanging service.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAKE_POSTHOG_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAKE_POSTHOG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/fake_server.h"

namespace tarnwick::testutil {

class FakePosthog {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string content_encoding;
    std::string body;
  };

  FakePosthog();
  // Releases held answers first, so the server can stop.
  ~FakePosthog();
  bool Start();
  // http://127.0.0.1:<port>
  std::string Url() const { return server_.Url(""); }

  // The status of every answer (200 at first).
  void SetStatus(int status);
  // While on, every answer waits until Release (or destruction).
  void SetHang(bool hang);
  void Release();

  std::vector<Request> Requests();
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);

 private:
  FakeServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  int status_ = 200;
  bool hang_ = false;
  bool released_ = false;
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAKE_POSTHOG_H_
