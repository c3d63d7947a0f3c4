// Test fixture of the hosted-account routes: the loopback fake of the
// hosted services, a configuration in a temporary data directory pointed at
// it, and a listening server whose requests go through httplib. Every reply
// body and every log line is kept, so tests can check that no token ever
// reaches the page or the log.
#ifndef TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_TEST_UTIL_H_
#define TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/server/hosted/hosted.h"
#include "internal/server/http/test_client.h"
#include "internal/server/server.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server::testing {

struct HostedReply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway configurators edit the agents' files under the home
    // directory: a temporary one.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.Mkdir("home").c_str(), 1);
    ASSERT_TRUE(fake_.Start());
    account_ = std::make_shared<config::Config>();
    account_->data_dir = dir_.Mkdir("data");
    account_->corvane_url = fake_.Url();
    account_->workos_url = fake_.Url();
    opts_.host = "127.0.0.1";
    opts_.port = 0;
    opts_.data_dir = account_->data_dir;
    opts_.account = account_;
    opts_.write_timeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    StopServer();
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
  }
  void StopServer() {
    if (server_ != nullptr) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // Builds the server with opts_ and serves it on a free port.
  void Listen() {
    server_ = Server::New(opts_, nullptr);
    Server* srv = server_.get();
    serve_ = std::thread([srv] { (void)srv->ListenAndServe(); });
    for (int i = 0; i < 5000 && server_->port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(server_->port(), 0);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // One request from the server's own page (its Origin) unless `headers`
  // says otherwise.
  HostedReply Call(const std::string& method, const std::string& target, const std::string& body = "",
                   httplib::Headers headers = {}, bool same_origin = true) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(20, 0);
    if (same_origin && headers.find("Origin") == headers.end()) headers.emplace("Origin", Origin());
    httplib::Result res = [&] {
      if (method == "GET") return c.Get(target.c_str(), headers);
      if (method == "DELETE") return c.Delete(target.c_str(), headers, body, "application/json");
      if (method == "PUT") return c.Put(target.c_str(), headers, body, "application/json");
      return c.Post(target.c_str(), headers, body, "application/json");
    }();
    HostedReply out;
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(res.error());
      return out;
    }
    out.status = res->status;
    out.body = res->body;
    out.headers = res->headers;
    Remember(out.body);
    for (const auto& [k, v] : out.headers) Remember(k + ": " + v);
    return out;
  }

  // A stored sign-in whose access token carries the fake's client id and
  // ends `expires_in_s` seconds from now (negative: in the past).
  config::AuthCredentials SignIn(int64_t expires_in_s, bool with_gateway = true) {
    config::AuthCredentials c;
    const int64_t now = timeutil::Time::Now().Unix();
    c.access_token = testutil::FakeCorvane::MakeJWT("{\"client_id\":\"" + fake_.client_id +
                                                    "\",\"exp\":" + std::to_string(now + expires_in_s) + "}");
    c.refresh_token = "rt-seed";
    fake_.SetRefreshToken("rt-seed");
    c.expires_at = timeutil::Format(timeutil::Time::FromUnix(now + expires_in_s));
    c.issued_at = timeutil::Format(timeutil::Time::FromUnix(now - 3600));
    c.user_id = "user_01";
    c.user_email = "ada@example.com";
    c.org_id = "org_01";
    if (with_gateway) {
      c.gateway_key = "gk-stored";
      c.gateway_url = "https://gateway.example/";
    }
    c.role = "member";
    EXPECT_TRUE(config::SaveCredentials(account_.get(), c).ok());
    return c;
  }

  // Every text a test handed to the page: reply bodies and headers.
  void Remember(const std::string& text) {
    std::lock_guard lock(seen_mu_);
    seen_.push_back(text);
  }
  // Fails the test when `secret` appears in a reply or a log line.
  void ExpectNeverShown(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    std::lock_guard lock(seen_mu_);
    for (const std::string& t : seen_) EXPECT_EQ(t.find(secret), std::string::npos) << "page saw: " << t;
    for (const std::string& l : log_.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << "log: " << l;
  }

  LogCapture log_;
  testutil::TempDir dir_{"tarnwick-hosted"};
  testutil::FakeCorvane fake_;
  std::shared_ptr<config::Config> account_;
  Options opts_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::mutex seen_mu_;
  std::vector<std::string> seen_;
  std::string saved_home_;
};

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_HOSTED_HOSTED_TEST_UTIL_H_
