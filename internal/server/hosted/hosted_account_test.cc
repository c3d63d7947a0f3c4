// The account routes, the coded error writers and the token provider over
// the loopback fake of the hosted services.
#include <atomic>
#include <condition_variable>

#include "internal/server/hosted/hosted_test_util.h"
#include "internal/server/http/recorder.h"
#include "internal/server/sse_test_util.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Drives the account routes, sign-in and the auth token provider through a listening server, with
// a scriptable fake standing for the hosted services. A fixture's SetUp fills the server options;
// a test scripts the fake, signs in if it needs to, makes its calls, then compares the replies
// with the stored credentials, the log and the fake's request counts. Status and sign-in tests run
// on a settable clock, so minutes pass without real waiting. RecordingTelemetry keeps captured
// events under a lock, because a server thread may add one while the test thread reads them.
class RecordingTelemetry : public telemetry::Recorder {
 public:
  bool Capture(const telemetry::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return true;
  }
  // Pairs come back in capture order. at() and std::get throw when a property is absent or is not
  // a string, so a malformed event fails the test instead of passing as an empty value.
  std::vector<std::pair<std::string, std::string>> PhaseCategory() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_) {
      EXPECT_EQ(e.name, "app_auth_token_failed");
      out.emplace_back(std::get<std::string>(e.properties.at("phase").v),
                       std::get<std::string>(e.properties.at("category").v));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<telemetry::Event> events_;
};

// The writer chooses status and code by the kind of error and passes the message on unchanged.
// Wrap puts its text in front, so "refreshing" becomes "refreshing: session expired", while
// WrapWithText shows its own text alone. An error of neither sign-in kind falls to 503 and
// auth_unavailable.
TEST(AuthErrorWriterTest, SignInFailuresMapToStatusAndCode) {
  struct Case {
    base::Status err;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {base::Status::WrapWithText(config::kErrNotAuthenticated,
                                  "not authenticated: run 'tarnwick auth login'"),
       401, "not_authenticated", "not authenticated: run 'tarnwick auth login'"},
      {base::Status::Wrap(config::kErrSessionExpired, "refreshing"), 401, "session_expired",
       "refreshing: session expired"},
      {base::Errorf("token refresh failed: connection refused"), 503, "auth_unavailable",
       "token refresh failed: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ResponseRecorder w;
    WriteAuthError(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    // Compared as text and not as parsed JSON, so that the key order and the closing newline are
    // checked too.
    EXPECT_EQ(w.body(), "{\"error\":" + json(c.message).dump() + ",\"code\":\"" + c.code + "\"}\n");
  }
  ResponseRecorder w;
  WriteErrorCode(w, 503, "corvane_url_unavailable", "<bad & url>");
  // Keys in order, HTML-sensitive characters escaped.
  EXPECT_EQ(w.body(), "{\"error\":\"\\u003cbad \\u0026 url\\u003e\",\"code\":\"corvane_url_unavailable\"}\n");
}

// ---- status ----

class AccountStatusTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    // The lambda reads now_ at each call, so Advance also moves the time of a server that is
    // already listening.
    opts_.steady_now = [this] { return now_.load(); };
  }
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }
  json Status() {
    HostedReply r = Call("GET", "/api/v1/account/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Starting an hour after the clock's epoch keeps every time in a test different from a
  // default-constructed time_point. It is atomic because the server may read it from another
  // thread.
  std::atomic<Clock::time_point> now_{Clock::time_point() + std::chrono::hours(1)};
};

TEST_F(AccountStatusTest, NoneActiveAndExpired) {
  Listen();
  EXPECT_EQ(Status(), json({{"logged_in", false}, {"gateway_active", false}, {"session_status", "none"}}));
  EXPECT_EQ(fake_.refreshes(), 0);

  config::AuthCredentials c = SignIn(3600);
  json active = Status();
  EXPECT_EQ(active.dump(), json::parse(R"({"logged_in":true,"email":"ada@example.com","user_id":"user_01",
      "org_id":"org_01","gateway_active":true,"gateway_url":"https://gateway.example/",
      "session_status":"active","role":"member"})")
                               .dump());
  // Key order as documented.
  HostedReply raw = Call("GET", "/api/v1/account/status");
  // Parsing sorts the keys of a json value, so their order can only be seen in the raw text.
  // Position 1 is directly after the opening brace.
  EXPECT_EQ(raw.body.find("\"logged_in\""), 1u);
  EXPECT_LT(raw.body.find("\"gateway_active\""), raw.body.find("\"session_status\""));
  // With an hour left on the token, asking for the status costs no refresh.
  EXPECT_EQ(fake_.refreshes(), 0);

  // A token due for refresh that the provider refuses for good.
  SignIn(-60);
  // A 400 with invalid_grant is final, unlike the 503 of the next test: the status goes to expired
  // at once, with no stale period, and the stored credentials are cleared.
  fake_.refresh_status = 400;
  fake_.refresh_body = R"({"error":"invalid_grant","error_description":"revoked"})";
  EXPECT_EQ(Status(), json({{"logged_in", false}, {"gateway_active", false}, {"session_status", "expired"}}));
  EXPECT_TRUE(config::SnapshotAuth(*account_).access_token.empty());
  // Expired is reported once. The next call finds no credentials and answers none, as for a user
  // who had not signed in.
  EXPECT_EQ(Status()["session_status"], "none");
  ExpectNeverShown(c.access_token);
}

TEST_F(AccountStatusTest, StaleForTenMinutesThenExpiredAndCleared) {
  Listen();
  SignIn(-60);
  fake_.refresh_status = 503;  // the identity provider is down
  fake_.refresh_body = "unavailable";
  // Eleven reads fall at minutes 0 to 10 after the first failure, so exactly ten minutes still
  // counts as stale. The last Advance puts the following read at minute 11, which is over the
  // bound.
  for (int minute = 0; minute <= 10; ++minute) {
    SCOPED_TRACE(minute);
    json s = Status();
    EXPECT_EQ(s["session_status"], "stale");
    EXPECT_EQ(s["logged_in"], true);
    EXPECT_EQ(s["email"], "ada@example.com");
    EXPECT_EQ(s["org_id"], "org_01");
    // Steps of one minute stay under the two-minute gap that would start a new window and so put
    // off the expiry.
    Advance(std::chrono::minutes(1));
  }
  // Eleven minutes after the first failure.
  EXPECT_EQ(Status(), json({{"logged_in", false}, {"gateway_active", false}, {"session_status", "expired"}}));
  EXPECT_TRUE(config::SnapshotAuth(*account_).access_token.empty());
  EXPECT_NE(log_.Find("account status: stale-bound exceeded (11m0s since first stale), reporting expired: "),
            "");
  EXPECT_EQ(Status()["session_status"], "none");
}

TEST_F(AccountStatusTest, GapsOverTwoMinutesStartNewWindowsAndSuccessClosesOne) {
  Listen();
  SignIn(-60);
  fake_.refresh_status = 503;
  fake_.refresh_body = "unavailable";
  // The sixth read comes 25 minutes after the first, well past ten minutes, and is still stale:
  // each gap of five minutes starts a new window, so no window grows old.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Status()["session_status"], "stale");
    Advance(std::chrono::minutes(5));
  }
  // Nine minutes of failures, then one success: the window closes, and a
  // new run of failures needs its own ten minutes.
  for (int i = 0; i < 10; ++i) {
    // These reads fall at minutes 0 to 9 of a fresh window, and the clock stands at minute 10 when
    // the success follows.
    EXPECT_EQ(Status()["session_status"], "stale");
    Advance(std::chrono::minutes(1));
  }
  // Zero lets the fake answer the refresh itself again. The refresh token is reset to the one a
  // sign-in stores, so that the two sides agree.
  fake_.refresh_status = 0;
  fake_.SetRefreshToken("rt-seed");
  EXPECT_EQ(Status()["session_status"], "active");
  SignIn(-60);
  fake_.refresh_status = 503;
  // These reads come 11 to 13 minutes after the closed window began, the first of them just two
  // minutes after its last failure. That is no gap over two minutes, so without the success in
  // between they would report expired.
  for (int i = 0; i < 3; ++i) {
    Advance(std::chrono::minutes(1));
    EXPECT_EQ(Status()["session_status"], "stale");
  }
  EXPECT_FALSE(config::SnapshotAuth(*account_).access_token.empty());
}

// ---- info and logout ----

TEST_F(HostedTest, AccountInfoAnswers) {
  Listen();
  HostedReply out = Call("GET", "/api/v1/account/info");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.json()["code"], "not_authenticated");
  // A signed-out caller is refused by the server itself, without a request to the service.
  EXPECT_EQ(fake_.Count("/auth/cli/account-info"), 0);

  config::AuthCredentials c = SignIn(3600);
  HostedReply ok = Call("GET", "/api/v1/account/info");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), json({{"org_name", "Acme"},
                             {"plan_name", "Team"},
                             {"billing_portal_url", "https://billing.example/acme"},
                             {"seat_count", 3},
                             {"seat_limit", 10}}));
  // Asserted, not expected, because the next line indexes the first body.
  ASSERT_EQ(fake_.Bodies("/auth/cli/account-info").size(), 1u);
  EXPECT_EQ(json::parse(fake_.Bodies("/auth/cli/account-info")[0])["access_token"], c.access_token);

  // A failure of the service is answered as 502 with a fixed text. The upstream status, 500, goes
  // to the log and not to the page.
  fake_.account_info_status = 500;
  HostedReply bad = Call("GET", "/api/v1/account/info");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json(), json({{"error", "could not fetch account info from corvane"}}));
  EXPECT_NE(log_.Find("account info: corvane account-info failed (500)"), "");
  ExpectNeverShown(c.access_token);
}

TEST_F(HostedTest, LogoutRevokesTheGatewayKeyThenClears) {
  Listen();
  // Logging out while signed out is a success with its own body, and it sends no revoke, as there
  // is no key to give up.
  HostedReply first = Call("POST", "/api/v1/account/logout");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json(), json({{"already_logged_out", true}}));
  EXPECT_EQ(fake_.Count("/auth/cli/revoke"), 0);

  SignIn(3600);
  HostedReply out = Call("POST", "/api/v1/account/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), json({{"success", true}}));
  ASSERT_EQ(fake_.Count("/auth/cli/revoke"), 1);
  // The revoke request carries the stored gateway key and email, so both have to be read before
  // the credentials are cleared.
  EXPECT_EQ(json::parse(fake_.Bodies("/auth/cli/revoke")[0]),
            json({{"gateway_key", "gk-stored"}, {"email", "ada@example.com"}}));
  EXPECT_TRUE(config::SnapshotAuth(*account_).access_token.empty());
  // Also gone from the file another process would read.
  config::Config reread;
  // Sharing just the data directory makes this config load from disk, so a sign-out that cleared
  // memory alone would be caught here.
  reread.data_dir = account_->data_dir;
  ASSERT_TRUE(reread.ReloadAuthCredentials().ok());
  EXPECT_TRUE(reread.auth.access_token.empty());
}

// ---- sign-in ----

class LoginTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    opts_.steady_now = [this] { return now_.load(); };
    // Stands in for the pause before each poll. It records the seconds asked for, moves the clock
    // by them and returns at once; the result is true while the request's context is still live.
    opts_.login_wait = [this](const base::Context& ctx, std::chrono::seconds wait) {
      {
        // The lock is held for the push alone. Held through the blocking branch below, it would
        // stall Waits() for as long as the sign-in is parked.
        std::lock_guard lock(mu_);
        waits_.push_back(static_cast<int>(wait.count()));
      }
      if (block_.load()) {
        // Tells the test that the handler is now parked. The clock stays still here, and the wait
        // ends when the context does or after 30 seconds.
        waiting_ = true;
        return !ctx.WaitFor(std::chrono::seconds(30));
      }
      // Moving the clock by the wait lets the device code's lifetime run out just as it would in
      // real time.
      now_ = now_.load() + wait;
      return !ctx.Done();
    };
  }
  // Returns once the stream has ended. A refused sign-in still has status 200, since its failure
  // arrives as an error event within the stream.
  std::vector<std::pair<std::string, json>> Login() {
    HostedReply r = Call("POST", "/api/v1/account/login");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    return Events(r.body);
  }
  std::vector<int> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::atomic<Clock::time_point> now_{Clock::time_point() + std::chrono::hours(1)};
  std::atomic<bool> block_{false};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::vector<int> waits_;
};

TEST_F(LoginTest, EventSequencesOfTheDeviceGrant) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    // Zero lets the fake issue a gateway key; another value is the status with which it fails the
    // exchange.
    int exchange_status;
    // A pending answer gives a polling event, while slow_down gives none and shows only in the
    // waits.
    std::vector<std::string> events;
    // Seconds of each wait, one before each poll. The first is 1, and every slow_down adds 5, so
    // two of them give 1, 6, 11.
    std::vector<int> waits;
    json last;  // the last event's data
  };
  const Case cases[] = {
      {"pending then token",
       {"authorization_pending", "token"},
       0,
       {"device_code", "polling", "done"},
       {1, 1},
       json::parse(R"({"email":"ada@example.com","user_id":"user_01","org_id":"org_01",
                       "gateway_active":true,"role":"member","permissions":null})")},
      {"two slow_down answers lengthen the interval by 10 s",
       {"slow_down", "slow_down", "token"},
       0,
       {"device_code", "done"},
       {1, 6, 11},
       json::parse(R"({"email":"ada@example.com","user_id":"user_01","org_id":"org_01",
                       "gateway_active":true,"role":"member","permissions":null})")},
      {"no gateway key still signs in",
       {"token"},
       500,
       {"device_code", "done"},
       {1},
       json::parse(R"({"email":"ada@example.com","user_id":"user_01","org_id":"org_01",
                       "gateway_active":false,"role":"member","permissions":null})")},
      {"access denied",
       {"authorization_pending", "access_denied"},
       0,
       {"device_code", "polling", "error"},
       {1, 1},
       json({{"message", "access denied by user"}, {"description", "said access_denied"}})},
      {"expired token",
       {"expired_token"},
       0,
       {"device_code", "error"},
       {1},
       json({{"message", "device code expired"}})},
      {"other OAuth error",
       {"invalid_client_state"},
       0,
       {"device_code", "error"},
       {1},
       json({{"message", "invalid_client_state"}, {"description", "said invalid_client_state"}})},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, credentials saved by an earlier case would make a failed sign-in look as if it
    // had stored some.
    ASSERT_TRUE(config::ClearCredentials(account_.get()).ok());
    {
      std::lock_guard lock(mu_);
      waits_.clear();
    }
    testutil::FakeCorvane& f = fake_;
    f.exchange_status = c.exchange_status;
    // The count serves as an offset into the script. The first case makes two polls, so the second
    // case's script becomes token, token, slow_down, slow_down, token, and its own answers start
    // at the third entry.
    const int polls_before = f.Count("/user_management/authenticate");
    // Every poll the script names: the fake counts polls for the life of
    // the server, so put earlier runs' polls in front.
    std::vector<std::string> padded(polls_before, "token");
    padded.insert(padded.end(), c.script.begin(), c.script.end());
    f.poll_script = padded;

    auto events = Login();
    EXPECT_EQ(Names(events), c.events);
    EXPECT_EQ(Waits(), c.waits);
    // front() and back() below are undefined on an empty vector, so the test has to stop here in
    // that case.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().second, json({{"verification_uri_complete", f.verification_uri},
                                           {"user_code", f.user_code},
                                           {"expires_in", 300}}));
    EXPECT_EQ(events.back().second, c.last);
    const config::AuthCredentials saved = config::SnapshotAuth(*account_);
    if (c.events.back() == "done") {
      EXPECT_FALSE(saved.access_token.empty());
      // A failed key exchange does not undo the sign-in: the tokens are saved and just the gateway
      // key stays empty.
      EXPECT_EQ(saved.gateway_key, c.exchange_status == 0 ? "gk-fake-1" : "");
      ExpectNeverShown(saved.access_token);
      ExpectNeverShown(saved.refresh_token);
      if (c.exchange_status == 0) ExpectNeverShown("gk-fake-1");
    } else {
      EXPECT_TRUE(saved.access_token.empty());
    }
  }
}

TEST_F(LoginTest, LifetimeRunOutEndsBeforeAnotherPoll) {
  // The interval outlasts the lifetime of one second. The first poll is still sent and its pending
  // answer shows as polling; then the sign-in ends, and the second scripted answer goes unused.
  fake_.interval = 2;
  fake_.expires_in = 1;
  fake_.poll_script = {"authorization_pending", "authorization_pending"};
  Listen();
  auto events = Login();
  EXPECT_EQ(Names(events), (std::vector<std::string>{"device_code", "polling", "error"}));
  EXPECT_EQ(events.back().second, json({{"message", "device code expired"}}));
  EXPECT_EQ(fake_.Count("/user_management/authenticate"), 1);
}

TEST_F(LoginTest, FailedSignInKeepsThePreviousCredentials) {
  config::AuthCredentials before = SignIn(3600);
  fake_.poll_script = {"access_denied"};
  Listen();
  auto events = Login();
  EXPECT_EQ(Names(events), (std::vector<std::string>{"device_code", "error"}));
  // Compares the whole snapshot, so a sign-in that stored anything before it succeeded would fail
  // here.
  EXPECT_EQ(config::SnapshotAuth(*account_), before);
}

TEST_F(LoginTest, VerificationAddressMustBeHTTPS) {
  fake_.verification_uri = "http://phish.example/device";
  Listen();
  auto events = Login();
  // The error is the only event. With no device_code before it, the page is not given the plain
  // http address to open.
  ASSERT_EQ(Names(events), (std::vector<std::string>{"error"}));
  EXPECT_EQ(fake_.Count("/user_management/authenticate"), 0);
}

TEST_F(LoginTest, OneAtATimeAndThePageLeavingFreesTheFlag) {
  // Parks the first sign-in in login_wait, so that it is surely still running when the second
  // request arrives.
  block_ = true;
  fake_.poll_script = {"token"};
  Listen();
  std::atomic<bool> got_device_code{false};
  std::atomic<bool> close{false};
  std::thread first([&] {
    httplib::Client c("127.0.0.1", server_->port());
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/account/login";
    req.headers = {{"Origin", Origin()}};
    std::string seen;
    // The receiver holds on to the stream until the test sets close. Returning false then makes
    // httplib drop the connection, which is how the page leaves.
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      seen.append(data, n);
      if (seen.find("event: device_code") != std::string::npos) got_device_code = true;
      for (int i = 0; i < 5000 && !close.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return !close.load();
    };
    httplib::Response res;
    httplib::Error error;
    (void)c.send(req, res, error);
  });
  // Both flags are needed: the first shows that the event reached the client, the second that the
  // handler is inside its wait. The loop gives up after about five seconds.
  for (int i = 0; i < 5000 && !(got_device_code.load() && waiting_.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(got_device_code.load());
  HostedReply second = Call("POST", "/api/v1/account/login");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json(), json({{"error", "login already in progress"}}));
  // Set before the join, since the client thread may be sitting in its receiver until it sees this
  // flag.
  close = true;
  first.join();
  // The first handler sees the page gone and returns without an event; then
  // a new sign-in is taken.
  block_ = false;
  HostedReply third;
  // The server may notice the dropped connection a little late, so a 409 is tried again for up to
  // 200 times 20 ms, about four seconds.
  for (int i = 0; i < 200; ++i) {
    third = Call("POST", "/api/v1/account/login");
    if (third.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(third.status, 200);
  // The first sign-in ended in its wait, before any poll, so the script's single token answer is
  // left for this one.
  EXPECT_EQ(Names(Events(third.body)), (std::vector<std::string>{"device_code", "done"}));
}

// ---- token provider ----

class TokenProviderTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    // Has to be in place before a test calls Listen, which each test does after this SetUp.
    opts_.telemetry = &telemetry_;
  }
  RecordingTelemetry telemetry_;
};

TEST_F(TokenProviderTest, ClientIdFromTheTokenClaimRefreshesWithoutAskingTheService) {
  Listen();
  SignIn(-60);
  auto provider = server_->NewAuthTokenProvider();
  auto token = provider->Token(base::Context::Background());
  ASSERT_TRUE(token.ok()) << token.status().message();
  EXPECT_EQ(fake_.refreshes(), 1);
  // The token handed out is the stored one, so the refreshed credentials were saved by the time
  // Token returned.
  EXPECT_EQ(token.value(), config::SnapshotAuth(*account_).access_token);
  EXPECT_EQ(fake_.Count("/auth/cli/config"), 0);
  // A fresh token is handed out again as it is.
  ASSERT_TRUE(provider->Token(base::Context::Background()).ok());
  EXPECT_EQ(fake_.refreshes(), 1);
}

TEST_F(TokenProviderTest, LookupFailureTurnsRefreshOffOnce) {
  account_->corvane_url = "http://127.0.0.1:1";  // unreachable
  Listen();
  config::AuthCredentials c = SignIn(-60);
  // A token without a client_id claim.
  c.access_token = testutil::FakeCorvane::MakeJWT("{\"sub\":\"u\"}");
  // c is a local copy, so the changed token reaches the account only by being saved.
  ASSERT_TRUE(config::SaveCredentials(account_.get(), c).ok());
  auto provider = server_->NewAuthTokenProvider();
  // With refresh off, the expired token is handed out as it is. Invalidating it between rounds
  // brings neither a refresh nor another lookup.
  for (int i = 0; i < 3; ++i) {
    auto token = provider->Token(base::Context::Background());
    ASSERT_TRUE(token.ok()) << token.status().message();
    EXPECT_EQ(token.value(), c.access_token);
    provider->Invalidate(base::Context::Background());
  }
  int lookups = 0;
  for (const std::string& l : log_.lines())
    if (l.find("auth token provider: client ID lookup failed: ") != std::string::npos &&
        l.find("(token refresh disabled)") != std::string::npos)
      ++lookups;
  // Three calls leave one log line and one telemetry event, so the provider remembers the failed
  // lookup and does not repeat it.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(fake_.refreshes(), 0);
  EXPECT_EQ(telemetry_.PhaseCategory(),
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "unknown"}}));
}

TEST_F(TokenProviderTest, SignedOutFailsAsNotAuthenticatedAndIsReported) {
  // With the client ID configured, the missing sign-in is what fails, and the event names the
  // phase token instead of client_id.
  account_->workos_client_id = "client_fake";
  Listen();
  auto provider = server_->NewAuthTokenProvider();
  auto token = provider->Token(base::Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.status().Is(config::kErrNotAuthenticated)) << token.status().message();
  EXPECT_EQ(telemetry_.PhaseCategory(),
            (std::vector<std::pair<std::string, std::string>>{{"token", "not_authenticated"}}));
  // A provider without a server can be built; the error comes from Token, which has to check for
  // null first.
  AuthTokenProvider none(nullptr);
  EXPECT_EQ(none.Token(base::Context::Background()).status().message(),
            "auth token provider: server required");
}

TEST_F(TokenProviderTest, InvalidateSparesAFreshTokenAndExpiresAnOldOne) {
  Listen();
  config::AuthCredentials c = SignIn(3600);  // issued an hour ago
  auto provider = server_->NewAuthTokenProvider();
  provider->Invalidate(base::Context::Background());
  ASSERT_TRUE(provider->Token(base::Context::Background()).ok());
  // The token had an hour left, so this refresh is due to Invalidate alone.
  EXPECT_EQ(fake_.refreshes(), 1);
  const std::string refreshed = config::SnapshotAuth(*account_).access_token;
  EXPECT_NE(refreshed, c.access_token);
  // The refreshed token was issued just now: invalidating it changes nothing.
  provider->Invalidate(base::Context::Background());
  auto again = provider->Token(base::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), refreshed);
  EXPECT_EQ(fake_.refreshes(), 1);
}

TEST_F(TokenProviderTest, TimeLimitAppliesOnlyWithoutTheCallersDeadline) {
  // The fake takes 1500 ms over a refresh, five times this limit, so a call that brings no
  // deadline is cut off long before the answer.
  opts_.write_timeout = std::chrono::milliseconds(300);
  fake_.refresh_delay = std::chrono::milliseconds(1500);
  Listen();
  SignIn(-60);
  auto provider = server_->NewAuthTokenProvider();
  auto cut = provider->Token(base::Context::Background());
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.status().Is(base::kErrDeadlineExceeded)) << cut.status().message();
  EXPECT_EQ(telemetry_.PhaseCategory(),
            (std::vector<std::pair<std::string, std::string>>{{"token", "transient"}}));
  // The fake finishes the abandoned refresh, rotating the refresh token
  // away from the signed-in one; put that back before asking again.
  for (int i = 0; i < 60000 && fake_.CurrentRefreshToken() == "rt-seed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(fake_.CurrentRefreshToken(), "rt-seed") << "the abandoned refresh never finished";
  fake_.SetRefreshToken("rt-seed");
  // Ten seconds leave room for the 1500 ms refresh. Success therefore shows that the caller's
  // deadline replaces the 300 ms limit and is not combined with it.
  base::WithCancelResult own = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto waited = provider->Token(own.ctx);
  // Cancelled only after Token has returned, as an earlier cancel would end the refresh under way.
  own.cancel();
  EXPECT_TRUE(waited.ok()) << waited.status().message();
}

}  // namespace
}  // namespace tarnwick::server::testing
