// A loopback stand-in for the hosted service's sign-in: the identity
// provider's device-authorization and authenticate endpoints (device grant
// and refresh grant, refresh tokens rotated on every use) and the hosted
// service's /auth/cli/ endpoints, on one port. It counts what it is asked
// and can be told to refuse.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/fake_server.h"

namespace tarnwick::testutil {

class FakeCorvane {
 public:
  FakeCorvane();
  // Binds and serves; false when no port could be bound.
  bool Start();
  // http://127.0.0.1:<port>, the base of both services.
  std::string Url() const { return server_.Url(""); }

  // An unsigned JWT whose payload holds `claims_json` (a JSON object text).
  static std::string MakeJWT(const std::string& claims_json);

  // ---- what it answers (set before the requests) ----
  std::string client_id = "client_fake";
  std::string gateway_url = "https://gateway.example/";
  std::string gateway_key = "gk-fake-1";
  std::string email = "ada@example.com";
  std::string user_id = "user_01";
  std::string org_id = "org_01";
  std::string verification_uri = "https://auth.example/device?code=ABCD-EFGH";
  std::string user_code = "ABCD-EFGH";
  int64_t interval = 1;
  // Polls answered "authorization_pending" before the token.
  int pending_polls = 1;
  // When non-zero, the exchange answers this status.
  int exchange_status = 0;
  // When non-zero, a refresh answers this status with `refresh_body`.
  int refresh_status = 0;
  std::string refresh_body;
  // Seconds the answer to a refresh is held back.
  std::chrono::milliseconds refresh_delay{0};

  // The refresh token that is valid now ("" before any was handed out);
  // Rotate sets one.
  std::string CurrentRefreshToken();
  void SetRefreshToken(const std::string& token);

  // ---- what it was asked ----
  int Count(const std::string& path);
  // The bodies posted to `path`, in order.
  std::vector<std::string> Bodies(const std::string& path);
  int refreshes() const { return refreshes_.load(); }

 private:
  std::string IssueToken();  // a token answer; rotates the refresh token

  FakeServer server_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> bodies_;  // guarded by mu_
  std::string refresh_token_;                               // guarded by mu_
  int polls_ = 0;                                           // guarded by mu_
  int issued_ = 0;                                          // guarded by mu_
  std::atomic<int> refreshes_{0};
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAKE_CORVANE_H_
