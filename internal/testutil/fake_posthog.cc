/*
 * Records each POST that reaches the server, then answers with the status set at the time of
 * answering. Handlers share the request list and flags with the test through one mutex and one
 * condition variable, which signals both arrivals and releases.
 */
#include "internal/testutil/fake_posthog.h"

namespace tarnwick::testutil {

FakePosthog::FakePosthog() {
  server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(mu_);
    requests_.push_back(Request{req.method, req.path, req.get_header_value("Content-Type"),
                                req.get_header_value("Content-Encoding"), req.body});
    cv_.notify_all();
    // Waiting gives up the mutex, so further requests can be recorded and Release can set its flag
    // meanwhile.
    cv_.wait(lk, [&] { return !hang_ || released_; });
    res.status = status_;
    res.set_content(R"({"status":1})", "application/json");
  });
}

FakePosthog::~FakePosthog() { Release(); }

bool FakePosthog::Start() { return server_.Start(); }

void FakePosthog::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

void FakePosthog::SetHang(bool hang) {
  std::lock_guard lk(mu_);
  hang_ = hang;
  // Lets a new hang hold answers even after an earlier Release.
  released_ = false;
}

void FakePosthog::Release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<FakePosthog::Request> FakePosthog::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakePosthog::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace tarnwick::testutil
