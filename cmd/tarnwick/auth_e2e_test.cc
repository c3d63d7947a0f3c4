// `tarnwick auth` as a child process with a temporary home, against the
// loopback identity provider and hosted service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/fd.h"
#include "internal/config/toml_doc.h"
#include "internal/proc/proc.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::cmd {
namespace {

using testing::RunBinary;
using testing::RunResult;
using testutil::FakeCorvane;

// A loopback host, so plain http passes the address check and the failure comes from the
// connection itself.
constexpr const char* kDeadService = "http://127.0.0.1:1";

// Each test gets its own fake server and home directory. The fake plays both the hosted service
// and the identity provider, and the commands run as real child processes, so state passes between
// them only through the files in the home and the fake's own memory.
class AuthE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // A recording browser opener first on PATH.
    bin_ = home_.Mkdir("bin");
    // The stub appends each argument as a line to "opened" in the home, which lets a test see the
    // exact address that was handed over.
    const std::string stub =
        home_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened\"\n");
    ::chmod(stub.c_str(), 0755);
    data_dir_ = home_.File(".tarnwick");
  }

  std::map<std::string, std::string> Env(const std::string& service) const {
    // The stub's directory comes first, so it is found before an xdg-open installed on the
    // machine.
    return {{"PATH", bin_ + ":/usr/bin:/bin"},
            {"TARNWICK_CORVANE_URL", service},
            {"TARNWICK_WORKOS_URL", service}};
  }
  // An empty `service` means the running fake; a test passes another address to simulate an outage
  // or a refused host.
  RunResult Auth(const std::vector<std::string>& words, const std::string& service = "") {
    std::vector<std::string> args = {"auth"};
    args.insert(args.end(), words.begin(), words.end());
    return RunBinary(testing::TarnwickBinary(), args, home_.path(),
                     Env(service.empty() ? fake_.Url() : service));
  }
  config::TomlTable ConfigDoc() const {
    auto doc = config::ParseToml(testutil::ReadFile(data_dir_ + "/config.toml"));
    // A parse error fails the test but still returns an empty table, so callers can go on without
    // a check.
    EXPECT_TRUE(doc.ok()) << doc.status().message();
    return doc.ok() ? *doc : config::TomlTable();
  }
  std::string AuthField(const std::string& key) const {
    // The table is kept in a local because the pointers found below point into it.
    config::TomlTable doc = ConfigDoc();
    const config::TomlValue* auth = doc.Find("auth");
    // The two markers tell a removed [auth] table apart from a table that lacks the key.
    if (auth == nullptr || !auth->is_table()) return "<no auth>";
    const config::TomlValue* v = auth->as_table().Find(key);
    return v != nullptr && v->is_string() ? v->as_string() : "<absent>";
  }
  // An [auth] table whose access token expired an hour ago.
  void WriteExpired(const std::string& refresh_token) {
    // The expiry claim of 1 and the date in 2020 are both long past. The client ID is written as
    // well, so the refresh does not have to ask the service for one.
    home_.Write(
        ".tarnwick/config.toml",
        "workos_client_id = \"client_fake\"\n[auth]\naccess_token = \"" +
            FakeCorvane::MakeJWT("{\"client_id\":\"client_fake\",\"exp\":1}") + "\"\nrefresh_token = \"" +
            refresh_token +
            "\"\nexpires_at = \"2020-01-01T00:00:00Z\"\nuser_email = \"ada@example.com\"\n"
            "user_id = \"user_01\"\ngateway_key = \"gk-old\"\ngateway_url = \"https://gw.example\"\n");
    // The fake must hold the same refresh token as the file for the two sides to match.
    fake_.SetRefreshToken(refresh_token);
  }
  std::string Opened() const {
    // The opener is launched detached and may write after the command has exited. This waits up to
    // 500 times 10 ms, about five seconds, and then returns an empty string.
    for (int i = 0; i < 500; ++i) {
      std::string text = testutil::ReadFile(home_.File("opened"));
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  FakeCorvane fake_;
  testutil::TempDir home_{"tarnwick-auth"};
  std::string bin_, data_dir_;
};

const std::string kLoginOut =
    "\nOpen this URL in your browser:\n\n  https://auth.example/device?code=ABCD-EFGH\n\n"
    "Confirmation code: ABCD-EFGH\n\nWaiting for authentication...\nLogged in as ada@example.com\n";

// Walks one account through login, status, key, logout, a second login and a logout without a
// service. The steps depend on each other, and the fake's request counts add up over the whole
// test.
TEST_F(AuthE2ETest, LoginStatusGatewayKeyAndLogout) {
  RunResult login = Auth({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, kLoginOut);
  EXPECT_EQ(Opened(), "https://auth.example/device?code=ABCD-EFGH\n");
  struct stat st;
  ASSERT_EQ(::stat((data_dir_ + "/config.toml").c_str(), &st), 0);
  // The file holds tokens and the gateway key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AuthField("gateway_key"), "gk-fake-1");
  EXPECT_EQ(AuthField("refresh_token"), "rt-1");
  EXPECT_EQ(AuthField("user_email"), "ada@example.com");
  const config::TomlTable doc = ConfigDoc();
  const config::TomlValue* client = doc.Find("workos_client_id");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->as_string(), "client_fake");
  // Nothing was configured at the first login, so the client ID had to come from the service,
  // once.
  EXPECT_EQ(fake_.Count("/auth/cli/config"), 1);
  // The device poll waited for the pending answer and sent the grant.
  EXPECT_EQ(fake_.Count("/user_management/authenticate"), 2);

  const std::string status_out =
      "Email:   ada@example.com\nUser ID: user_01\nOrg ID:  org_01\nGateway: active "
      "(https://gateway.example/)\n"
      "Session: active\n";
  for (const char* word : {"status", "whoami"}) {
    RunResult r = Auth({word});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, status_out) << word;
  }
  RunResult key = Auth({"gateway-key"});
  EXPECT_EQ(key.status, 0);
  EXPECT_EQ(key.out, "gk-fake-1\n");
  EXPECT_EQ(key.err, "");

  // Logout revokes the session and the key, then forgets both.
  RunResult out = Auth({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out.\n");
  EXPECT_EQ(out.err, "");
  ASSERT_EQ(fake_.Bodies("/auth/cli/revoke").size(), 1u);
  EXPECT_EQ(fake_.Bodies("/auth/cli/revoke")[0],
            "{\"email\":\"ada@example.com\",\"gateway_key\":\"gk-fake-1\"}");
  ASSERT_EQ(fake_.Bodies("/auth/cli/revoke-session").size(), 1u);
  // A JWT starts with the base64 form of an opening brace and quote, which is "ey", so the prefix
  // shows that a token was sent without fixing its content.
  EXPECT_NE(fake_.Bodies("/auth/cli/revoke-session")[0].find("\"access_token\":\"ey"), std::string::npos);
  // Logout removes the whole table, not just the key.
  EXPECT_EQ(AuthField("gateway_key"), "<no auth>");

  // The next login takes the saved client ID without asking the service;
  // a logout with the service down warns and still signs out.
  login = Auth({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  // Still one from the first login, since logout left the client ID in place.
  EXPECT_EQ(fake_.Count("/auth/cli/config"), 1);
  out = Auth({"logout"}, kDeadService);
  // Both revokes fail here and each leaves its own warning, yet the exit status stays 0.
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "Logged out.\n");
  EXPECT_NE(out.err.find("warning: could not revoke session: contacting corvane: Post \""), std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("warning: could not revoke gateway key: contacting corvane: "), std::string::npos)
      << out.err;
  RunResult after = Auth({"status"});
  EXPECT_EQ(after.out, "Not logged in.\nRun 'tarnwick auth login' to authenticate.\n");
  after = Auth({"gateway-key"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "not logged in\n");
  after = Auth({"logout"});
  EXPECT_EQ(after.out, "Not logged in.\n");
}

TEST_F(AuthE2ETest, ForeignAddressIsShownCleanAndNotOpened) {
  // The identity provider chooses the address: control characters are not
  // printed and only https is handed to the opener.
  fake_.verification_uri = "file:///etc/passwd\x1b[2J";
  // Split in two because a hex escape takes in every hex digit that follows: "\x07CD" in one
  // literal would not be the bell character followed by "CD".
  fake_.user_code =
      "AB\x07"
      "CD";
  // Makes the token exchange fail, so the same login also covers the path that only warns and
  // stores no gateway key.
  fake_.exchange_status = 502;
  RunResult login = Auth({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  // Only the escape byte is gone; the printable "[2J" behind it stays.
  EXPECT_NE(login.out.find("  file:///etc/passwd[2J\n\nConfirmation code: ABCD\n"), std::string::npos)
      << login.out;
  EXPECT_EQ(login.err,
            "warning: gateway key provisioning failed: corvane exchange failed (502): exchange refused\n"
            "You can retry with 'tarnwick auth login'.\n");
  // Nothing signals that an opener was not started, so the test gives a detached one time to write
  // before it looks for the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(testutil::ReadFile(home_.File("opened")), "");
  RunResult status = Auth({"status"});
  EXPECT_NE(status.out.find("Gateway: not configured\n"), std::string::npos) << status.out;

  // Plain http to a host that is not loopback never gets a token.
  RunResult refused = Auth({"login"}, "http://corvane.example");
  // The address is checked before the first request, so the command ends without contacting the
  // host.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "fatal: hosted service URL: \"http://corvane.example\" must use https (http only on a loopback "
            "host)\n");
}

// Starts `tarnwick auth status` with its output in a file.
struct StatusChild {
  std::shared_ptr<proc::Child> child;
  std::string out_path;
};

TEST_F(AuthE2ETest, TwoProcessesWithAnExpiredTokenRefreshOnce) {
  WriteExpired("rt-0");
  // Slows the refresh down so that the two processes overlap while the token is still expired.
  fake_.refresh_delay = std::chrono::milliseconds(400);
  std::vector<StatusChild> children;
  for (int i = 0; i < 2; ++i) {
    StatusChild c;
    c.out_path = home_.File("status" + std::to_string(i));
    // Each child writes to its own file. The parent's descriptor closes at the end of the
    // iteration, after the child has been started with it.
    base::UniqueFd fd(::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    proc::Options opts;
    opts.stdout_fd = fd.get();
    for (const auto& [k, v] : Env(fake_.Url())) opts.env.push_back(k + "=" + v);
    opts.env.push_back("HOME=" + home_.path());
    opts.env.push_back("TARNWICK_DATA_DIR=");
    auto started = proc::Child::Start({testing::TarnwickBinary(), "auth", "status"}, opts);
    ASSERT_TRUE(started.ok()) << started.status().message();
    c.child = *started;
    children.push_back(std::move(c));
  }
  for (auto& c : children) {
    EXPECT_TRUE(c.child->Wait().ok());
    // Both have to report an active session, also the one that did not do the refresh itself.
    EXPECT_NE(testutil::ReadFile(c.out_path).find("Session: active\n"), std::string::npos)
        << testutil::ReadFile(c.out_path);
  }
  // One refresh for two processes: the second must use the token that the first one saved.
  EXPECT_EQ(fake_.refreshes(), 1);
  // The file started with "rt-0", so this shows that the replacement token was stored.
  EXPECT_EQ(AuthField("refresh_token"), "rt-1");
  // The gateway key and URL survive the refresh.
  EXPECT_EQ(AuthField("gateway_key"), "gk-old");
  EXPECT_EQ(AuthField("gateway_url"), "https://gw.example");
}

// Checks that a lock whose holder never lets go delays the refresh but does not prevent it.
TEST_F(AuthE2ETest, LockOfAStoppedProcessDelaysTheRefreshByTenSeconds) {
  WriteExpired("rt-0");
  const std::string lock_path = data_dir_ + "/config.toml.lock";
  // flock keeps the lock while its command runs, and 60 seconds is longer than the test allows the
  // status command to take.
  auto holder = proc::Child::Start({"/usr/bin/flock", lock_path, "/bin/sleep", "60"});
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  // Wait until the holder has the lock, then stop it.
  for (int i = 0; i < 200; ++i) {
    std::string out;
    // With -n, flock fails at once when the lock is taken, so the first failure means that the
    // holder has it. Success means the lock was still free, and the probe gives it back on exit.
    base::Status busy =
        proc::Run(base::Context::Background(), {"/usr/bin/flock", "-n", lock_path, "/bin/true"}, &out);
    if (!busy.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stopped process keeps its file locks, so the lock stays taken although its holder makes no
  // progress.
  ASSERT_EQ(::kill((*holder)->pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  RunResult status = Auth({"status"});
  const auto waited = std::chrono::steady_clock::now() - start;
  (*holder)->Kill();
  (void)(*holder)->Wait();
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Session: active\n"), std::string::npos) << status.out << status.err;
  // The timeout is reported as a message on the error stream, and the refresh still follows it.
  EXPECT_NE(status.err.find("auth: acquiring refresh lock: acquiring flock: context deadline exceeded"),
            std::string::npos)
      << status.err;
  // The lower bound leaves half a second of slack under the ten-second wait. The upper one stays
  // well below the holder's 60 seconds, so the command cannot have passed by waiting for the lock
  // to come free.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(fake_.refreshes(), 1);
}

}  // namespace
}  // namespace tarnwick::cmd
