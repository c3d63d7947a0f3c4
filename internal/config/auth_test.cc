/*
 * Checks sign-in: refusals, token claims, expiry, device-code polling, calls to the hosted
 * service, and the credentials kept in config.toml and in memory. Pure functions run over tables
 * of cases; polling and service calls go over HTTP to a local fake server. The store tests share
 * one Config whose data directory lies in a temporary directory and whose identity provider is the
 * fake. They save credentials, let EnsureValidToken or the invalidation act, then compare the
 * file, the memory and the returned value. A second process is played by a copy of the Config,
 * which shares the file but not later changes in memory.
 */
#include "internal/config/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/config/detail.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/fake_server.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::config {
namespace {

using testutil::FakeCorvane;

// Gives the moment that many seconds from now as text; a negative count lies in the past. The
// clock is read at the call, so a table built with it ages while the test runs.
std::string In(int64_t seconds) {
  return timeutil::Format(timeutil::Time::FromUnix(timeutil::Time::Now().Unix() + seconds));
}

// 401 and 403 are final whatever the body says, while 400 is final only with invalid_grant, so
// invalid_request with the same status is not. The message prefers the OAuth error, followed by
// the description if there is one, and falls back to the raw body, which is why the "{}" bodies
// never show up in it.
TEST(RefreshErrorTest, MessageAndTerminalRule) {
  struct {
    int64_t status;
    std::string oauth, description, body, message;
    bool terminal;
  } cases[] = {
      {400, "invalid_grant", "", "{}", "token refresh failed (400): invalid_grant", true},
      {400, "invalid_request", "", "{}", "token refresh failed (400): invalid_request", false},
      {400, "invalid_grant", "gone", "{}", "token refresh failed (400): invalid_grant: gone", true},
      {401, "", "", "no", "token refresh failed (401): no", true},
      {403, "", "", "", "token refresh failed (403): ", true},
      {404, "", "", "", "token refresh failed (404): ", false},
      {408, "", "", "", "token refresh failed (408): ", false},
      {429, "", "", "", "token refresh failed (429): ", false},
      {500, "", "", "oops", "token refresh failed (500): oops", false},
      {503, "", "", "", "token refresh failed (503): ", false},
      {302, "", "", "", "token refresh failed (302): ", false},
  };
  for (const auto& c : cases) {
    RefreshError e;
    e.status_code = c.status;
    e.oauth_error = c.oauth;
    e.description = c.description;
    e.body = c.body;
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.IsTerminal(), c.terminal) << c.message;
  }
}

// Two segments are enough, and the third is not decoded: "!!!" is no base64 and still passes. The
// payload must be unpadded: {"a":1} is 7 bytes, so its padded form ends in "==" and is refused.
// Claims that are absent come back as "" and 0, but one of the wrong type fails the decode.
TEST(JWTTest, DecodeClaims) {
  auto b64 = [](const std::string& s) { return base::Base64UrlEncode(s); };
  struct {
    std::string token, error, client_id;
    int64_t exp;
  } cases[] = {
      {"nodots", "malformed JWT: expected at least 2 segments", "", 0},
      {"h." + b64("{}") + ".!!!", "", "", 0},
      {"h." + b64("{\"client_id\":\"c1\",\"exp\":1700000000,\"role\":\"admin\"}"), "", "c1", 1700000000},
      {"h." + base::Base64UrlPaddedEncode("{\"a\":1}"), "decoding JWT payload: illegal base64 data", "", 0},
      {"h." + b64("[1]") + ".s", "unmarshalling JWT claims: json: cannot unmarshal array into an object", "",
       0},
      {"h." + b64("{\"exp\":\"soon\"}") + ".s",
       "unmarshalling JWT claims: json: cannot unmarshal string into field exp of type int64", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto claims = DecodeJWTClaims(c.token);
    if (!c.error.empty()) {
      EXPECT_EQ(claims.status().message(), c.error);
      // A failed result holds no claims, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(claims.ok()) << claims.status().message();
    EXPECT_EQ(claims->client_id, c.client_id);
    EXPECT_EQ(claims->exp, c.exp);
  }
}

// A token with 20 seconds left already counts as expired, one with 40 does not. The second case
// has ten seconds to spare before a slow run would flip it. Text that is empty or no timestamp
// counts as expired too, which leads to a refresh and not to the use of a token of unknown age.
TEST(ExpiryTest, ThirtySecondsOfLeeway) {
  struct {
    std::string expires_at;
    bool expired;
  } cases[] = {{In(20), true}, {In(40), false}, {"", true}, {"tomorrow", true}, {In(-5), true}};
  for (const auto& c : cases) {
    AuthCredentials a;
    a.expires_at = c.expires_at;
    EXPECT_EQ(IsExpired(a), c.expired) << c.expires_at;
  }
}

// The exp claim wins over expires_in: 1900000000 is 2030-03-17T17:46:40Z, although the answer also
// says 60 seconds. Role and permissions come from the claims, user and organization from the
// answer.
TEST(CredentialsFromTokenTest, ExpiryFromClaimElseAnswerElseFiveMinutes) {
  TokenResponse t;
  t.access_token =
      FakeCorvane::MakeJWT("{\"exp\":1900000000,\"role\":\"owner\",\"permissions\":[\"a\",\"b\"]}");
  t.expires_in = 60;
  t.user = {"u1", "e@x"};
  t.org_id = "o1";
  AuthCredentials c = CredentialsFromToken(t);
  EXPECT_EQ(c.expires_at, "2030-03-17T17:46:40Z");
  EXPECT_EQ(c.role, "owner");
  EXPECT_EQ(c.permissions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.user_id, "u1");
  EXPECT_EQ(c.org_id, "o1");
  // The token answer brings no gateway key, so whoever replaces stored credentials with this
  // record has to carry the old key over.
  EXPECT_TRUE(c.gateway_key.empty());

  // A token without dots has no claims to decode, so the expiry is counted from issued_at: 300
  // seconds when expires_in is 0, otherwise expires_in itself.
  t.access_token = "opaque";
  t.expires_in = 0;
  c = CredentialsFromToken(t);
  const timeutil::Time issued = timeutil::ParseRFC3339(c.issued_at);
  ASSERT_FALSE(issued.IsZero());
  // Sub counts in nanoseconds. The LL suffix keeps the product in 64 bits, since 300 times
  // 1000000000 does not fit in 32.
  EXPECT_EQ(timeutil::ParseRFC3339(c.expires_at).Sub(issued), 300LL * 1000000000LL);
  t.expires_in = 90;
  c = CredentialsFromToken(t);
  EXPECT_EQ(timeutil::ParseRFC3339(c.expires_at).Sub(timeutil::ParseRFC3339(c.issued_at)),
            90LL * 1000000000LL);
}

DeviceCodeResponse Device(int64_t interval, int64_t expires_in) {
  DeviceCodeResponse d;
  d.device_code = "d";
  d.interval = interval;
  d.expires_in = expires_in;
  return d;
}

// The token endpoint answers a script of replies, one per poll.
class PollTest : public ::testing::Test {
 protected:
  // Must run before Poll, because it also starts the server. The handler reads replies_ at request
  // time, so a test may swap the replies later. Past the end the last reply repeats: with 4
  // replies, the sixth request has index 5 and gets number 3. With no replies, size() - 1 wraps to
  // the largest size_t and at(0) throws, so replies_ must be filled before a request arrives.
  void Script(std::vector<std::pair<int, std::string>> replies) {
    replies_ = std::move(replies);
    fake_.server().Post("/token", [this](const httplib::Request&, httplib::Response& w) {
      auto [status, body] = replies_.at(std::min(next_++, replies_.size() - 1));
      w.status = status;
      w.set_content(body, "application/json");
    });
    ASSERT_TRUE(fake_.Start());
  }
  base::Result<TokenResponse> Poll(DeviceCodeResponse d) {
    // The waiter notes the seconds asked for and returns at once, so a script of long waits takes
    // no real time.
    return PollForToken(base::Context::Background(), "cid", d, fake_.Url("/token"),
                        [this](const base::Context&, std::chrono::seconds s) {
                          waits_.push_back(s.count());
                          return true;
                        });
  }
  testutil::FakeServer fake_;
  std::vector<std::pair<int, std::string>> replies_;
  size_t next_ = 0;
  std::vector<int64_t> waits_;
};

// The wait comes before its poll, hence four waits for four replies. The first poll waits the
// interval of 1, authorization_pending leaves it at 1, and each slow_down adds 5 for good: 6, then
// 11.
TEST_F(PollTest, SlowDownLengthensEveryLaterWait) {
  Script({{400, R"({"error":"authorization_pending"})"},
          {400, R"({"error":"slow_down"})"},
          {400, R"({"error":"slow_down"})"},
          {200, R"({"access_token":"at","refresh_token":"rt","user":{"id":"u","email":"e"}})"}});
  auto t = Poll(Device(1, 600));
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(t->refresh_token, "rt");
  EXPECT_EQ(t->user.email, "e");
  EXPECT_EQ(waits_, (std::vector<int64_t>{1, 1, 6, 11}));
}

// Each of these replies ends the polling after one wait and one request. An answer that is not
// JSON is reported with its status and body, and a JSON answer without an error code leaves both
// places in the message empty.
TEST_F(PollTest, EndingAnswers) {
  // Only registers the handler and starts the server; the rows below put in their own reply.
  Script({});
  struct {
    int status;
    std::string body, error;
  } cases[] = {
      {400, R"({"error":"access_denied"})", "access denied by user"},
      {400, R"({"error":"expired_token"})", "device code expired"},
      {400, R"({"error":"invalid_request","error_description":"bad"})", "auth error: invalid_request: bad"},
      {400, R"({})", "auth error: : "},
      {502, "<html>down</html>", "token request failed (502): <html>down</html>"},
  };
  for (const auto& c : cases) {
    replies_ = {{c.status, c.body}};
    next_ = 0;
    // Without this the second row would see {5, 5}.
    waits_.clear();
    EXPECT_EQ(Poll(Device(5, 600)).status().message(), c.error);
    EXPECT_EQ(waits_, (std::vector<int64_t>{5}));
  }
  waits_.clear();
  // A code with no lifetime ends before the first wait. The 502 of the last row is still in the
  // script, so the message also shows that no request was made.
  EXPECT_EQ(Poll(Device(5, 0)).status().message(), "device code expired");
  EXPECT_TRUE(waits_.empty());
}

// Success is decided per call: a 401 is fine for RevokeSession, whose session is then no longer
// accepted anyway, while RevokeKey refuses even a 204.
TEST(HostedServiceTest, StatusesAndCappedErrorBodies) {
  testutil::FakeServer fake;
  fake.server().Post("/auth/cli/revoke-session",
                     [](const httplib::Request&, httplib::Response& w) { w.status = 401; });
  fake.server().Post("/auth/cli/revoke",
                     [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  fake.server().Get("/auth/cli/config", [](const httplib::Request&, httplib::Response& w) {
    w.status = 500;
    // 2 MiB, twice what the error message below may keep, so the cut at 1 MiB is really exercised.
    w.set_content(std::string(2u << 20, 'e'), "text/html");
  });
  fake.server().Post("/auth/cli/account-info", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"org_name":"Acme","plan_name":"Team","seat_count":3,"seat_limit":10})",
                  "application/json");
  });
  ASSERT_TRUE(fake.Start());
  const std::string base = fake.Url("");
  const base::Context bg = base::Context::Background();
  EXPECT_TRUE(RevokeSession(bg, base, "at").ok());
  EXPECT_EQ(RevokeKey(bg, base, "gk", "e@x").message(), "corvane revoke failed (204): ");
  EXPECT_EQ(FetchCLIConfig(bg, base).status().message(),
            "corvane config request failed (500): " + std::string(1u << 20, 'e'));
  auto info = FetchAccountInfo(bg, base, "at");
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->org_name, "Acme");
  EXPECT_EQ(info->seat_limit, 10);
  // Nothing is expected to listen on port 1, so the connection itself fails. rfind with position 0
  // yields 0 only if the message starts with the prefix; what follows it depends on the system and
  // is left open.
  EXPECT_EQ(
      ExchangeToken(bg, "http://127.0.0.1:1", "at").status().message().rfind("contacting corvane: Post ", 0),
      0u);
}

// https may name any host, plain http only a loopback one, and an address without a host is
// refused even with https.
TEST(ServiceURLTest, HttpsOrLoopback) {
  struct {
    std::string url;
    bool ok;
  } cases[] = {{"https://corvane.example", true},
               {"http://127.0.0.1:9", true},
               {"http://localhost:9/", true},
               {"http://[::1]:9", true},
               {"http://corvane.example", false},
               {"ftp://x", false},
               {"https://", false}};
  for (const auto& c : cases) EXPECT_EQ(CheckServiceURL("u", c.url).ok(), c.ok) << c.url;
  Config cfg;
  // All trailing slashes go, so that a path such as /auth/cli/config can be appended without
  // doubling one.
  cfg.corvane_url = "https://corvane.example///";
  EXPECT_EQ(*HostedServiceURL(cfg), "https://corvane.example");
  cfg.corvane_url = "";
  EXPECT_EQ(*HostedServiceURL(cfg), kDefaultCorvaneURL);
  EXPECT_EQ(*IdentityProviderURL(cfg), kDefaultWorkOSURL);
}

// ---- credential store ----

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    cfg_.data_dir = dir_.File("data");
    cfg_.workos_url = fake_.Url();
  }
  // Expired an hour ago, well beyond the leeway. The organization differs from the one the fake
  // hands out, so a test can tell a kept value from a replaced one.
  AuthCredentials Expired(const std::string& refresh_token) {
    AuthCredentials a;
    a.access_token = "at-old";
    a.refresh_token = refresh_token;
    a.expires_at = In(-3600);
    a.gateway_key = "gk";
    a.gateway_url = "https://gw";
    a.org_id = "org-old";
    return a;
  }
  // What config.toml holds now.
  AuthCredentials Disk() {
    // The reload goes into a copy, so looking at the file does not change the memory of cfg_ that
    // a test is about to check.
    Config other = cfg_;
    auto r = other.ReloadAuthCredentials();
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->auth : AuthCredentials{};
  }
  base::Result<AuthCredentials> Ensure() {
    return EnsureValidToken(base::Context::Background(), &cfg_, "client_fake", "");
  }

  FakeCorvane fake_;
  testutil::TempDir dir_{"tarnwick-store"};
  Config cfg_;
};

// A refresh replaces the tokens and the organization with those of the answer but keeps the
// gateway key and URL of the old record. Caller, file and memory must all end up with the same
// record.
TEST_F(StoreTest, RefreshSavesNewTokensAndKeepsTheGateway) {
  ASSERT_TRUE(SaveCredentials(&cfg_, Expired("rt-0")).ok());
  fake_.SetRefreshToken("rt-0");
  auto fresh = Ensure();
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_EQ(fresh->refresh_token, "rt-1");
  EXPECT_EQ(fresh->gateway_key, "gk");
  EXPECT_EQ(fresh->gateway_url, "https://gw");
  EXPECT_EQ(fresh->org_id, "org_01");
  EXPECT_FALSE(IsExpired(*fresh));
  EXPECT_EQ(Disk(), *fresh);
  EXPECT_EQ(SnapshotAuth(cfg_), *fresh);
  // Valid now: no second request.
  ASSERT_TRUE(Ensure().ok());
  EXPECT_EQ(fake_.refreshes(), 1);
  struct stat st;
  ASSERT_EQ(::stat(LockFilePath(cfg_).c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits: the lock file
  // and the directory are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfg_.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, RefusalsAndMissingCredentials) {
  EXPECT_TRUE(Ensure().status().Is(kErrNotAuthenticated));
  EXPECT_EQ(Ensure().status().message(), "not authenticated: run 'tarnwick auth login'");

  // A passing failure keeps everything.
  ASSERT_TRUE(SaveCredentials(&cfg_, Expired("rt-0")).ok());
  fake_.refresh_status = 503;
  fake_.refresh_body = "busy";
  auto r = Ensure();
  // The words appear twice because the wrapping prefix and RefreshError's own message begin alike.
  EXPECT_EQ(r.status().message(), "token refresh failed: token refresh failed (503): busy");
  EXPECT_EQ(Disk().refresh_token, "rt-0");

  // A refusal for good clears file and memory.
  fake_.refresh_status = 400;
  fake_.refresh_body = R"({"error":"invalid_grant"})";
  r = Ensure();
  EXPECT_TRUE(r.status().Is(kErrSessionExpired));
  // The status answers to kErrSessionExpired and still carries the RefreshError behind it. The
  // assertion has to stop here on null, as the next line goes through the pointer.
  ASSERT_NE(r.status().As<RefreshError>(), nullptr);
  EXPECT_EQ(r.status().As<RefreshError>()->oauth_error, "invalid_grant");
  EXPECT_EQ(r.status().message(), "session expired: token refresh failed (400): invalid_grant");
  EXPECT_TRUE(Disk().Empty());
  EXPECT_TRUE(SnapshotAuth(cfg_).Empty());

  // No refresh token: cleared, to sign in again.
  ASSERT_TRUE(SaveCredentials(&cfg_, Expired("")).ok());
  r = Ensure();
  EXPECT_EQ(r.status().message(), "session expired: run 'tarnwick auth login'");
  EXPECT_TRUE(Disk().Empty());
}

TEST_F(StoreTest, TakesUpWhatAnotherProcessSaved) {
  // Memory expired without a refresh token; the file holds another
  // process's fresh sign-in: it is taken up, not erased.
  SetAuthInMemoryForTest(&cfg_, Expired(""));
  Config other = cfg_;
  AuthCredentials theirs = Expired("rt-9");
  theirs.access_token = "at-theirs";
  theirs.expires_at = In(3600);
  ASSERT_TRUE(other.SaveAuthCredentials(theirs).ok());
  auto r = Ensure();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->access_token, "at-theirs");
  EXPECT_EQ(fake_.refreshes(), 0);

  // Another process signed out meanwhile.
  SetAuthInMemoryForTest(&cfg_, Expired("rt-0"));
  ASSERT_TRUE(other.ClearAuthCredentials().ok());
  r = Ensure();
  EXPECT_TRUE(r.status().Is(kErrSessionExpired));
  EXPECT_TRUE(SnapshotAuth(cfg_).Empty());
}

TEST_F(StoreTest, TerminalRefusalAfterAnotherRefreshKeepsThatRefresh) {
  // This process refreshes with rt-0 while another (which did not wait for
  // the lock) has already rotated it to rt-1 and saved its tokens.
  ASSERT_TRUE(SaveCredentials(&cfg_, Expired("rt-0")).ok());
  fake_.SetRefreshToken("rt-0");
  // The answer is held back for 300 ms, so the save made by the other thread after 100 ms falls
  // inside the running request.
  fake_.refresh_delay = std::chrono::milliseconds(300);
  AuthCredentials theirs = Expired("rt-1");
  theirs.access_token = "at-theirs";
  theirs.expires_at = In(3600);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Config copy = cfg_;
    fake_.SetRefreshToken("rt-1");
    // A failed ASSERT leaves only this lambda; the test itself goes on to the join.
    ASSERT_TRUE(copy.SaveAuthCredentials(theirs).ok());
  });
  auto r = Ensure();
  // The join comes before the first assertion that can leave the test: destroying a thread that is
  // still joinable ends the whole program.
  other.join();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->access_token, "at-theirs");
  EXPECT_EQ(Disk(), theirs);
}

TEST_F(StoreTest, InvalidateOnlyOldTokensAndNeverOverAFreshRefresh) {
  AuthCredentials a = Expired("rt-0");
  a.expires_at = In(3600);
  a.issued_at = In(-10);
  ASSERT_TRUE(SaveCredentials(&cfg_, a).ok());
  // Issued 10 seconds ago is younger than the 30 asked for, so the answer is false and the expiry
  // in the file stays.
  auto r = InvalidateAccessTokenIfOlderThan(&cfg_, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Disk().expires_at, a.expires_at);

  // An issue time that cannot be read counts as old. Only the expiry is changed; the access token
  // text stays in the file.
  a.issued_at = "garbage";
  ASSERT_TRUE(SaveCredentials(&cfg_, a).ok());
  r = InvalidateAccessTokenIfOlderThan(&cfg_, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(IsExpired(Disk()));
  EXPECT_EQ(Disk().access_token, "at-old");

  // The file holds a token another process refreshed: it stays as it is.
  ASSERT_TRUE(SaveCredentials(&cfg_, a).ok());
  Config other = cfg_;
  AuthCredentials theirs = a;
  // The copied record keeps the unreadable issued_at and would count as old as well. Only its
  // different access token shows that memory is behind the file, so it is taken into memory
  // unmarked, and the answer is still true.
  theirs.access_token = "at-theirs";
  ASSERT_TRUE(other.SaveAuthCredentials(theirs).ok());
  r = InvalidateAccessTokenIfOlderThan(&cfg_, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Disk(), theirs);
  EXPECT_EQ(SnapshotAuth(cfg_), theirs);
}

// SnapshotAuth has to block until the release function runs, so that no reader in this process
// picks up credentials a refresh is about to replace.
TEST_F(StoreTest, RefreshLockHoldsSnapshotsOfThisProcess) {
  std::function<void()> release = RefreshLock(&cfg_);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    (void)SnapshotAuth(cfg_);
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // EXPECT and not ASSERT: an early return would destroy the reader thread before its join. A
  // reader that starts late cannot make this check fail.
  EXPECT_FALSE(read.load());
  // Must come before the join, since the reader waits for the lock and the join would otherwise
  // never return.
  release();
  reader.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
}  // namespace tarnwick::config
