// The gateway routes over the real configurators, in a temporary home.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/hosted/hosted_test_util.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Checks the gateway routes from request to settings file, first with the real configurators and
// at the end with replaced ones that fail. Each test starts the server, signs in where the case
// needs it, and compares the reply with the expected agent rows; the tests with real configurators
// also look at the files under the temporary home. ReadFile gives an empty string for a file that
// cannot be opened, so a missing file shows up as a failed search in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows for a home in which no agent is connected. Their order matters: tests compare the whole
// array and change the first row, claude, by index.
const json kRowsUnapplied = json::parse(R"([
  {"id":"claude","name":"Claude Code",
   "description":"Adds ANTHROPIC_BASE_URL and ANTHROPIC_CUSTOM_HEADERS to ~/.claude/settings.json.",
   "applied":false},
  {"id":"codex","name":"OpenAI Codex",
   "description":"Adds a [model_providers.tarnwick] block to ~/.codex/config.toml.","applied":false}])");

TEST_F(HostedTest, GatewayStatusBeforeSignIn) {
  Listen();
  HostedReply r = Call("GET", "/api/v1/account/gateway/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json({{"gateway_active", false}, {"agents", kRowsUnapplied}}));
  // Comparing json values ignores key order, so the order is checked by position in the raw body.
  EXPECT_LT(r.body.find("\"gateway_active\""), r.body.find("\"agents\""));
}

TEST_F(HostedTest, GatewayRequestsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    // Connect cases with a bad body use 2, so that the 400 can come from the body alone.
    // Disconnect cases use 0, which shows that the body is judged without any sign-in.
    int sign_in;  // 0 none, 1 without gateway key, 2 with
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"another key beside agent", "connect", R"({"agent":"claude","extra":1})", 2, 400,
       "invalid request body"},
      {"empty body", "connect", "", 2, 400, "invalid request body"},
      {"not an object", "disconnect", "[\"claude\"]", 0, 400, "invalid request body"},
      {"agent not a text", "connect", R"({"agent":5})", 2, 400, "invalid request body"},
      {"malformed", "disconnect", R"({"agent":)", 0, 400, "invalid request body"},
      {"empty agent", "connect", R"({"agent":""})", 2, 400, "agent is required"},
      {"no agent", "disconnect", "{}", 0, 400, "agent is required"},
      {"signed out", "connect", R"({"agent":"claude"})", 0, 401, "not logged in"},
      {"no gateway key", "connect", R"({"agent":"claude"})", 1, 409,
       "no gateway key provisioned \u2014 try logging in again"},
      {"unknown agent", "connect", R"({"agent":"bogus"})", 2, 400, "unknown agent: \"bogus\""},
      {"unknown agent, disconnect", "disconnect", R"({"agent":"bogus"})", 0, 400, "unknown agent: \"bogus\""},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the sign-in of the case before, so that 0 really means signed out.
    ASSERT_TRUE(config::ClearCredentials(account_.get()).ok());
    // The second argument is false for 1, which gives a sign-in without a gateway key and leads to
    // the 409.
    if (c.sign_in > 0) SignIn(3600, c.sign_in == 2);
    HostedReply r = Call("POST", "/api/v1/account/gateway/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), json({{"error", c.error}}));
    // Both files are checked in every case, so a refusal that had already written settings for
    // either agent would be noticed.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("home/.claude/settings.json")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("home/.codex/config.toml")));
  }
}

TEST_F(HostedTest, GatewayConnectAndDisconnectAfterSignOut) {
  Listen();
  SignIn(3600);
  HostedReply on = Call("POST", "/api/v1/account/gateway/connect", R"({"agent":"claude"})");
  ASSERT_EQ(on.status, 200) << on.body;
  json want = kRowsUnapplied;
  // Only the claude row changes; codex has to stay unapplied.
  want[0]["applied"] = true;
  EXPECT_EQ(on.json(),
            json({{"gateway_active", true}, {"gateway_url", "https://gateway.example/"}, {"agents", want}}));
  const std::string settings = ReadFile(dir_.File("home/.claude/settings.json"));
  // The reply alone could claim success, so the file itself is searched for the gateway address.
  EXPECT_NE(settings.find("https://gateway.example"), std::string::npos) << settings;

  // Sign-out leaves the agents' settings; clearing works without a sign-in.
  ASSERT_EQ(Call("POST", "/api/v1/account/logout").status, 200);
  // The rows are the same as before sign-out, with claude still applied, so this state comes from
  // the settings file and not from the credentials.
  EXPECT_EQ(Call("GET", "/api/v1/account/gateway/status").json()["agents"], want);
  HostedReply off = Call("POST", "/api/v1/account/gateway/disconnect", R"({"agent":"claude"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json(), json({{"gateway_active", false}, {"agents", kRowsUnapplied}}));
}

TEST_F(HostedTest, ReplacedConfiguratorsAndTheirFailures) {
  std::vector<std::string> applied;
  // Records its arguments before failing, so the test can see what the route passed on. The views
  // are copied into strings because they need not outlive the call.
  opts_.gateway_apply = [&](std::string_view agent, std::string_view url, std::string_view key) {
    applied.push_back(std::string(agent) + "|" + std::string(url) + "|" + std::string(key));
    return base::Errorf("disk full");
  };
  opts_.gateway_clear = [](std::string_view) { return base::Errorf("read-only file system"); };
  opts_.gateway_statuses = [] {
    // The fields are id, name, description, applied and error, in that order. The empty
    // description is what makes the key disappear from the row below.
    return std::vector<config::AgentStatus>{
        {"claude", "Claude Code", "", false, base::Errorf("reading settings: permission denied")}};
  };
  Listen();
  SignIn(3600);
  HostedReply on = Call("POST", "/api/v1/account/gateway/connect", R"({"agent":"claude"})");
  EXPECT_EQ(on.status, 500);
  EXPECT_EQ(on.json(), json({{"error", "could not apply gateway config: disk full"}}));
  // One entry shows that a failed apply is not tried again, and that the hook receives the stored
  // address and key.
  EXPECT_EQ(applied, (std::vector<std::string>{"claude|https://gateway.example/|gk-stored"}));
  EXPECT_NE(log_.Find("gateway connect claude: disk full"), "");
  // An error that is not an invalid argument gives 500, where the unknown agent above gave 400.
  HostedReply off = Call("POST", "/api/v1/account/gateway/disconnect", R"({"agent":"codex"})");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.json(), json({{"error", "could not clear gateway config: read-only file system"}}));
  EXPECT_NE(log_.Find("gateway disconnect codex: read-only file system"), "");
  // A row whose settings cannot be read shows the failure, no description.
  EXPECT_EQ(Call("GET", "/api/v1/account/gateway/status").json()["agents"],
            json::parse(R"([{"id":"claude","name":"Claude Code","applied":false,
                             "error":"reading settings: permission denied"}])"));
  // The key was handed to a hook that failed, so this guards against it slipping out with the
  // error text.
  ExpectNeverShown("gk-stored");
}

}  // namespace
}  // namespace tarnwick::server::testing
