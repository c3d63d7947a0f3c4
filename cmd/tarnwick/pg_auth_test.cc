// The sign-in check of the PostgreSQL commands: it refreshes a token near
// its end through the credential store (against the loopback fake).
#include <gtest/gtest.h>

#include "cmd/tarnwick/pg_cmd.h"
#include "internal/base/log.h"
#include "internal/config/auth.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::cmd {
namespace {

class RequireAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    ASSERT_TRUE(fake_.Start());
    cfg_.data_dir = dir_.Mkdir("data");
    cfg_.workos_url = fake_.Url();
    cfg_.corvane_url = fake_.Url();
  }
  void TearDown() override { base::SetLogOutputStderr(); }
  // A stored sign-in that ends `in_s` seconds from now.
  void Store(int64_t in_s, const std::string& claims) {
    const int64_t now = timeutil::Time::Now().Unix();
    config::AuthCredentials c;
    c.access_token = testutil::FakeCorvane::MakeJWT(claims);
    c.refresh_token = "rt-seed";
    fake_.SetRefreshToken("rt-seed");
    c.expires_at = timeutil::Format(timeutil::Time::FromUnix(now + in_s));
    c.issued_at = timeutil::Format(timeutil::Time::FromUnix(now - 3600));
    ASSERT_TRUE(config::SaveCredentials(&cfg_, c).ok());
  }
  testutil::TempDir dir_{"tarnwick-pgauth"};
  testutil::FakeCorvane fake_;
  config::Config cfg_;
};

TEST_F(RequireAuthTest, ExpiringTokenIsRefreshedAndSaved) {
  Store(10, "{\"client_id\":\"client_fake\"}");
  const std::string old_token = cfg_.auth.access_token;
  ASSERT_TRUE(requireAuth(&cfg_).ok());
  EXPECT_EQ(fake_.refreshes(), 1);
  EXPECT_NE(cfg_.auth.access_token, old_token);
  EXPECT_EQ(cfg_.auth.refresh_token, fake_.CurrentRefreshToken());
  // What the next command reads from the file is the refreshed sign-in.
  config::Config reread;
  reread.data_dir = cfg_.data_dir;
  ASSERT_TRUE(reread.ReloadAuthCredentials().ok());
  EXPECT_EQ(reread.auth.access_token, cfg_.auth.access_token);
  // A valid token is not refreshed again.
  ASSERT_TRUE(requireAuth(&cfg_).ok());
  EXPECT_EQ(fake_.refreshes(), 1);
}

TEST_F(RequireAuthTest, NoClientIdNothingToDoSignedOutAndRefused) {
  ASSERT_TRUE(requireAuth(&cfg_).ok());  // no client id anywhere
  EXPECT_EQ(fake_.refreshes(), 0);

  cfg_.workos_client_id = "client_fake";
  base::Status signed_out = requireAuth(&cfg_);
  EXPECT_TRUE(signed_out.Is(config::kErrNotAuthenticated));
  EXPECT_EQ(signed_out.message(), "not authenticated: run 'tarnwick auth login'");

  Store(-60, "{}");
  fake_.refresh_status = 400;
  fake_.refresh_body = R"({"error":"invalid_grant"})";
  base::Status refused = requireAuth(&cfg_);
  EXPECT_TRUE(refused.Is(config::kErrSessionExpired)) << refused.message();
  EXPECT_TRUE(cfg_.auth.access_token.empty());
}

}  // namespace
}  // namespace tarnwick::cmd
