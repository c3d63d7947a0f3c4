/*
 * Sends requests through an in-process server and checks the settings, update-check and desktop
 * routes by their answers, by the config.toml and desktop-settings.json they leave in the data
 * directory, and by what reaches the fakes. The fixture prepares a configuration, a telemetry fake
 * and options; a test adjusts these, attaches the configuration with UseConfig and then makes its
 * first request. The server works from the options it was built with, so a test that changes them
 * between requests resets server_ first. CallFrom picks the peer address and token, which decide
 * what a caller may see and change. Directory changes travel from a PUT through the propagator's
 * thread to RecordingSync and the hook, so that test waits on latches and Drain before it looks.
 */
#include "internal/server/local/settings_routes.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/desktopsettings/desktop_settings.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/update.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Records the agent directories it is given; the first hand-over can be
// held until the test releases it.
class RecordingSync : public SyncService {
 public:
  base::JsonWriter SyncAll(const base::Context&, const ProgressFunc&) override { return {}; }
  base::JsonWriter ResyncAll(const base::Context&, const ProgressFunc&) override { return {}; }
  base::Status SyncSingleSession(const std::string&) override { return base::Status::OK(); }
  std::string FindSourceFile(const std::string&) override { return ""; }
  int64_t LastSyncUnixNanos() override { return 0; }
  base::JsonWriter LastSyncStats() override { return {}; }
  void SetAgentDirs(const AgentDirMap& dirs) override {
    // fetch_add returns the count before the addition, so the first call alone sees 0, signals
    // started and blocks; later calls pass straight through. The wait comes before mu_ is taken,
    // so received() can still be called while the hand-over is held.
    if (calls_.fetch_add(1) == 0) {
      started.count_down();
      release.wait();
    }
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(dirs);
  }
  // Returns a copy made under the lock, so the test can inspect it while the propagator's thread
  // may still add to the original.
  std::vector<AgentDirMap> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // A test that causes a hand-over waits on started to know it is under way, and must count
  // release down, or the thread inside SetAgentDirs stays blocked.
  std::latch started{1};
  std::latch release{1};

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<AgentDirMap> received_;
};

// Status answers whatever the test put in state, and SetConsent records its arguments without
// changing it. An answer that differs from state therefore shows what the route itself worked out.
class FakeTelemetry : public TelemetrySettings {
 public:
  State Status() const override { return state; }
  void SetConsent(bool enabled, std::string_view id) override {
    std::lock_guard<std::mutex> lock(mu);
    // The view is copied into a string because the record has to outlast the call.
    consents.emplace_back(enabled, std::string(id));
  }
  void Capture(std::string_view event) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(event);
  }
  State state;
  // Guards consents and events. state is read without it, so a test sets state before it sends
  // requests.
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> consents;
  std::vector<std::string> events;
};

// Peer address of a caller on this machine; the loopback part matters, the port does not.
constexpr char kLocal[] = "127.0.0.1:5000";

class SettingsTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, since the lines below build on its options.
    ApiTest::SetUp();
    std::filesystem::create_directories(opts_.data_dir);
    cfg_ = std::make_shared<config::Config>();
    cfg_->data_dir = opts_.data_dir;
    // The same port appears in the Host and Origin headers that CallFrom sends, and the settings
    // answer is checked against it.
    cfg_->port = 3815;
    telemetry_ = std::make_shared<FakeTelemetry>();
    opts_.telemetry_settings = telemetry_;
  }
  // Attaches cfg_ itself, not a copy. Call it before the first request, while the server is still
  // to be built from the options.
  void UseConfig() { opts_.config = cfg_; }
  // Token mode: remote access on with the token "tok".
  void TokenMode() {
    // The access state is held both in the configuration and in the server options; both are set
    // so that the two agree from the start.
    cfg_->remote_access = true;
    cfg_->auth_token = "tok";
    opts_.remote_access = true;
    opts_.auth_token = "tok";
  }
  // Runs the handler directly with a recorder instead of a socket, which lets a test claim any
  // peer address. An empty token sends no Authorization header at all.
  Reply CallFrom(const std::string& addr, const std::string& method, const std::string& target,
                 std::string body = {}, const std::string& token = {}) {
    Headers h;
    h.Set("Host", "127.0.0.1:3815");
    // Browsers send Origin with requests that change something, so these carry the origin that
    // matches the Host header.
    if (method != "GET") h.Set("Origin", "http://127.0.0.1:3815");
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    auto req = Request::New(method, target, std::move(h), std::move(body), addr);
    EXPECT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    return Reply{rec.status(), rec.body(), rec.Header("Content-Type")};
  }
  Reply Put(const std::string& target, const std::string& body) { return Call("PUT", target, body); }
  std::string ConfigText() { return db::testing::ReadFile(opts_.data_dir + "/config.toml"); }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<FakeTelemetry> telemetry_;
};

TEST_F(SettingsTest, ARemoteTokenHolderNeitherSeesNorChangesTheAccessKeys) {
  TokenMode();
  UseConfig();
  // An address from a range reserved for documentation: not loopback, so the caller counts as
  // remote.
  const std::string remote = "192.0.2.1:4000";
  Reply g = CallFrom(remote, "GET", "/api/v1/settings", "", "tok");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_FALSE(g.json().contains("auth_token"));
  EXPECT_FALSE(g.json().contains("config_path"));
  EXPECT_FALSE(g.json().contains("home_dir"));
  // The switch itself stays visible to a remote caller; the token and the two local paths are what
  // is withheld.
  EXPECT_EQ(g.json()["remote_access"], true);

  struct Case {
    const char* body;
    int status;
  };
  // The five refused bodies show that the presence of an access key decides, not its value: even
  // null is refused. The check has to match names as loosely as the body's fields are matched, or
  // another spelling would get past it and still set the field. The last body changes an ordinary
  // setting and is accepted.
  const Case cases[] = {
      {R"({"remote_access": false})", 403},       {R"({"auth_token": "mine"})", 403},
      {R"({"AUTH_TOKEN": "mine"})", 403},          // keys match fields without case
      {"{\"remote_acce\xC5\xBFs\": false}", 403},  // long s folds to s
      {R"({"auth_token": null})", 403},           {R"({"context_file_patterns": ["notes/*.md"]})", 200},
  };
  for (const Case& c : cases) {
    Reply p = CallFrom(remote, "PUT", "/api/v1/settings", c.body, "tok");
    EXPECT_EQ(p.status, c.status) << c.body << ": " << p.body;
    if (c.status == 403) {
      EXPECT_EQ(p.json()["error"], "auth_token and remote_access can only be changed from localhost");
    } else {
      EXPECT_FALSE(p.json().contains("auth_token")) << c.body;
      EXPECT_FALSE(p.json().contains("config_path")) << c.body;
    }
  }
  // The accepted last case has written config.toml by now. Saving the patterns must bring along
  // neither the refused values nor the token in force.
  EXPECT_EQ(ConfigText().find("auth_token"), std::string::npos);
  // The old token still admits; the access state did not move.
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", "tok").status, 200);

  // In token mode callers on this machine present the token too.
  Reply local = CallFrom(kLocal, "GET", "/api/v1/settings", "", "tok");
  // The same request that hid these keys from the remote caller shows them here, with the token
  // unchanged. The patterns below are the ones the remote caller stored.
  EXPECT_EQ(local.json()["auth_token"], "tok");
  EXPECT_EQ(local.json()["config_path"], opts_.data_dir + "/config.toml");
  EXPECT_EQ(local.json()["context_file_patterns"], json::array({"notes/*.md"}));
}

TEST_F(SettingsTest, TurningRemoteAccessOnMakesATokenTheMiddlewareAsksFor) {
  UseConfig();
  const std::string remote = "192.0.2.1:4000";
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings").status, 403);  // remote access off
  // The body names no token, so the server has to make one; turning access on without it would
  // leave remote callers nothing to present.
  Reply p = Put("/api/v1/settings", R"({"remote_access": true})");
  ASSERT_EQ(p.status, 200) << p.body;
  std::string token = p.json()["auth_token"];
  EXPECT_GE(token.size(), 16u);
  // The saved token must equal the one in the answer, or callers given it would be refused after a
  // restart.
  EXPECT_NE(ConfigText().find("auth_token = \"" + token + "\""), std::string::npos) << ConfigText();
  EXPECT_NE(ConfigText().find("remote_access = true"), std::string::npos) << ConfigText();
  // The refusal changes from 403 to 401: remote callers are now admitted in principle and lack
  // just a valid token.
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings").status, 401);
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", "wrong").status, 401);
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", token).status, 200);

  // A new token from this machine replaces the old one at once; an empty
  // one while remote access is on is replaced by a generated one.
  ASSERT_EQ(CallFrom(kLocal, "PUT", "/api/v1/settings", R"({"auth_token": "fresh-token-123"})", token).status,
            200);
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", token).status, 401);
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", "fresh-token-123").status, 200);
  Reply e = CallFrom(kLocal, "PUT", "/api/v1/settings", R"({"auth_token": ""})", "fresh-token-123");
  // Taken from the answer because the next local request must present it: the old token has
  // already stopped working.
  std::string generated = e.json()["auth_token"];
  EXPECT_FALSE(generated.empty());
  EXPECT_NE(generated, "fresh-token-123");

  // Off again: remote callers are refused whatever they present.
  ASSERT_EQ(CallFrom(kLocal, "PUT", "/api/v1/settings", R"({"remote_access": false})", generated).status,
            200);
  EXPECT_EQ(CallFrom(remote, "GET", "/api/v1/settings", "", generated).status, 403);
}

TEST_F(SettingsTest, TheAnswerAndTheRefusedBodies) {
  cfg_->terminal.mode = "";
  cfg_->agent_dirs["claude"] = {"/c/one"};
  UseConfig();
  Reply g = Get("/api/v1/settings");
  ASSERT_EQ(g.status, 200);
  json j = g.json();
  // An empty terminal mode in the configuration is answered as "auto", so the page receives a
  // usable value.
  EXPECT_EQ(j["terminal"], json::parse(R"({"mode": "auto"})"));
  EXPECT_EQ(j["agent_dirs"]["claude"], json::array({"/c/one"}));
  // An agent without configured directories still gets its key, with an empty array.
  EXPECT_EQ(j["agent_dirs"]["codex"], json::array());
  // One key per agent, configured or not. Adding an agent changes this number here and in
  // AgentFoldersAsThePageShowsThem.
  EXPECT_EQ(j["agent_dirs"].size(), 23u);
  EXPECT_EQ(j["github_configured"], false);
  EXPECT_EQ(j["port"], 3815);
  EXPECT_EQ(j["context_file_patterns"], json::array());
  // The caller is local, so the key is absent because no token is set, not because it is withheld.
  // The icon variant is likewise left out until one is chosen.
  EXPECT_FALSE(j.contains("auth_token"));
  EXPECT_FALSE(j.contains("icon_variant"));
  EXPECT_EQ(j["telemetry"], json::parse(R"({"enabled": false, "available": false, "active": false})"));

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // Each body is refused as a whole. The terminal case also carries a valid remote_access change,
  // which must not be applied. In the last case "claude" is valid but "CLAUDE" is not: agent keys
  // are matched exactly, unlike the top-level field names.
  const Case cases[] = {
      {"", 400, "invalid JSON"},
      {"[1]", 400, "invalid JSON"},
      {R"({"remote_access": "yes"})", 400, "invalid JSON"},
      {R"({"agent_dirs": {"claude": [3]}})", 400, "invalid JSON"},
      {R"({"terminal": {"mode": "custom"}, "remote_access": true})", 400,
       "terminal config must be updated via POST /api/v1/config/terminal"},
      {R"({"agent_dirs": {"nobody": ["/x"]}})", 400, "unknown agent directory key"},
      {R"({"agent_dirs": {"claude": ["/x"], "CLAUDE": ["/y"]}})", 400, "unknown agent directory key"},
  };
  for (const Case& c : cases) {
    Reply p = Put("/api/v1/settings", c.body);
    EXPECT_EQ(p.status, c.status) << c.body;
    EXPECT_EQ(p.json()["error"], c.error) << c.body;
  }
  // No refused body may leave a trace on disk, even where part of it was valid.
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/config.toml"));
  // Nothing to change: the answer, and no file written.
  for (const char* body : {"{}", "null", R"({"unknown": 1, "remote_access": null})"}) {
    // An unknown top-level key is ignored, while an unknown agent key was refused above. A null
    // remote_access counts as absent for this local caller.
    Reply p = Put("/api/v1/settings", body);
    EXPECT_EQ(p.status, 200) << body;
    EXPECT_EQ(p.json()["agent_dirs"], j["agent_dirs"]) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/config.toml"));

  // Directories are trimmed and blank ones dropped.
  Reply d = Put("/api/v1/settings", R"({"agent_dirs": {"claude": ["  ", "/work/claude-logs "]}})");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json()["agent_dirs"]["claude"], json::array({"/work/claude-logs"}));
  EXPECT_NE(ConfigText().find("\"/work/claude-logs\""), std::string::npos) << ConfigText();
}

// The page learns from the settings whether the agent routes can reach a
// service, so that it does not ask them when they cannot: false exactly
// when they answer 503 agent_service_url_unavailable.
TEST_F(SettingsTest, TheAnswerSaysWhetherTheAgentServiceCanBeReached) {
  const char* old_env = std::getenv("TARNWICK_AGENT_SERVICE_URL");
  // Copied at once, since setenv and unsetenv below may invalidate the pointer. After that old_env
  // serves only to tell whether the variable was set.
  const std::string saved = old_env != nullptr ? old_env : "";
  struct Case {
    const char* name;
    const char* env;  // TARNWICK_AGENT_SERVICE_URL, unset when null
    const char* configured;
    bool reachable;
  };
  // The address may come from either source. Plain http is good enough for loopback but not for
  // another machine, where https is needed.
  const Case cases[] = {
      {"no address anywhere", nullptr, "", false},
      {"plain http to another machine", nullptr, "http://agent.example", false},
      {"https in the configuration", nullptr, "https://agent.example", true},
      {"https in the environment", "https://env-agent.example", "", true},
      {"loopback over plain http", nullptr, "http://127.0.0.1:9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr) {
      ::setenv("TARNWICK_AGENT_SERVICE_URL", c.env, 1);
    } else {
      ::unsetenv("TARNWICK_AGENT_SERVICE_URL");
    }
    auto account = std::make_shared<config::Config>();
    account->agent_service_url = c.configured;
    opts_.account = account;
    // The account configuration is picked up when a server is built, so the old server is dropped
    // and the next request makes a new one.
    server_.reset();
    Reply g = Get("/api/v1/settings");
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.json()["agent_service_configured"], c.reachable);
    // The agent route is asked just in the unreachable cases, where it can answer by itself; in
    // the others it would try to contact a service.
    if (!c.reachable) {
      Headers page;  // as the web application asks
      page.Set("Origin", "http://127.0.0.1:3815");
      Reply agent = Call("GET", "/api/v1/agent/sessions?limit=100", "", std::move(page));
      EXPECT_EQ(agent.status, 503) << agent.body;
      EXPECT_EQ(agent.json()["code"], "agent_service_url_unavailable") << agent.body;
    }
  }
  // The environment belongs to the whole process, so later tests would see the change. A variable
  // that was unset is unset again, because an empty value is not the same as none.
  if (old_env != nullptr) {
    ::setenv("TARNWICK_AGENT_SERVICE_URL", saved.c_str(), 1);
  } else {
    ::unsetenv("TARNWICK_AGENT_SERVICE_URL");
  }
}

TEST_F(SettingsTest, TheNewestAgentDirectoriesLandLast) {
  UseConfig();
  auto sync = std::make_shared<RecordingSync>();
  // The hook runs on the propagator's thread while the test body runs on this one, so both take mu
  // to touch hooked.
  std::mutex mu;
  std::vector<std::vector<std::string>> hooked;
  opts_.agent_dirs_changed = [&](const config::Config& c) {
    std::lock_guard<std::mutex> lock(mu);
    hooked.push_back(c.ResolveDirs("claude"));
  };
  server().SetSyncService(sync);
  ASSERT_EQ(Put("/api/v1/settings", R"({"agent_dirs": {"claude": ["/first"]}})").status, 200);
  // Without this wait the second PUT could replace "/first" before it was picked up, and the hold
  // would fall on a later copy.
  sync->started.wait();  // the first hand-over is under way and held
  // Both PUTs must answer while the worker is held. "/second" becomes the waiting copy and
  // "/third" then takes its place.
  ASSERT_EQ(Put("/api/v1/settings", R"({"agent_dirs": {"claude": ["/second"]}})").status, 200);
  ASSERT_EQ(Put("/api/v1/settings", R"({"agent_dirs": {"claude": ["/third"]}})").status, 200);
  // Released before Drain, which waits until nothing is being applied and would otherwise wait for
  // the held call without end.
  sync->release.count_down();
  server().agent_dirs_propagator().Drain();
  std::vector<AgentDirMap> got = sync->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().at("claude"), std::vector<std::string>{"/third"});
  // At most "/first" and "/third" arrive; a third entry would mean that copies queue up instead of
  // being replaced.
  EXPECT_LE(got.size(), 2u);  // the second copy was replaced while it waited
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(hooked.empty());
  EXPECT_EQ(hooked.back(), std::vector<std::string>{"/third"});
}

TEST_F(SettingsTest, TelemetryConsentIsCapturedOnceWhenSwitchedOn) {
  UseConfig();
  // The fake claims to be active although consent is still off in the configuration. The answer
  // must say active false, so the route has to combine the two.
  telemetry_->state = {true, true};
  Reply off = Get("/api/v1/settings");
  EXPECT_EQ(off.json()["telemetry"],
            json::parse(R"({"enabled": false, "available": true, "active": false})"));
  Reply on = Put("/api/v1/settings", R"({"telemetry_enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["telemetry"], json::parse(R"({"enabled": true, "available": true, "active": true})"));
  // Repeating the switch reaches SetConsent again but captures no event, as the event marks the
  // change from off to on. With the switch-off that makes three consent calls and one event.
  ASSERT_EQ(Put("/api/v1/settings", R"({"telemetry_enabled": true})").status, 200);
  ASSERT_EQ(Put("/api/v1/settings", R"({"telemetry_enabled": false})").status, 200);
  std::lock_guard<std::mutex> lock(telemetry_->mu);
  EXPECT_EQ(telemetry_->events, std::vector<std::string>{"app_telemetry_enabled"});
  ASSERT_EQ(telemetry_->consents.size(), 3u);
  EXPECT_TRUE(telemetry_->consents[0].first);
  EXPECT_EQ(telemetry_->consents[0].second.size(), 36u);  // the installation id made on first consent
  EXPECT_FALSE(telemetry_->consents[2].first);
}

// The page names folders below the home as "~/...", says which folders do
// not exist, and is not shown another platform's built-in folders that are
// not there.
TEST_F(SettingsTest, AgentFoldersAsThePageShowsThem) {
  testutil::TempDir tree;
  const std::string home = tree.Mkdir("home");
  // The home is redirected before the first request, so the built-in folders and home_dir are
  // worked out from the temporary tree.
  ScopedHome scoped(home);
  tree.Mkdir("home/.config/Code/User");
  tree.Mkdir("home/Library/Application Support/VSCodium/User");  // made by hand: shown
  cfg_->agent_dirs["vscode-copilot"] = {
      home + "/AppData/Roaming/Code/User",
      home + "/Library/Application Support/Code/User",
      home + "/Library/Application Support/VSCodium/User",
      home + "/.config/Code/User",
      home + "/.config/VSCodium/User",
  };
  cfg_->agent_dirs["cowork"] = {home + "/Library/Application Support/Claude/local-agent-mode-sessions"};
  cfg_->agent_dirs["claude"] = {home + "/.claude/projects"};
  UseConfig();
  Reply g = Get("/api/v1/settings");
  ASSERT_EQ(g.status, 200) << g.body;
  json j = g.json();
  // Traced through the five folders: the AppData one and Code under Library belong to other
  // platforms and do not exist, so they go. VSCodium under Library exists and stays. Both .config
  // folders stay, although VSCodium there is missing, because they belong to Linux, the platform
  // this expectation assumes.
  EXPECT_EQ(j["agent_dirs"]["vscode-copilot"],
            json::array({home + "/Library/Application Support/VSCodium/User", home + "/.config/Code/User",
                         home + "/.config/VSCodium/User"}));
  // Its one folder is hidden, yet the key remains with an empty array, so the count below still
  // holds.
  EXPECT_EQ(j["agent_dirs"]["cowork"], json::array());
  EXPECT_EQ(j["agent_dirs"].size(), 23u);
  // Lists missing folders among those shown. The hidden ones do not exist either, but naming them
  // here would bring them back to the page.
  EXPECT_EQ(j["missing_agent_dirs"],
            json::array({home + "/.claude/projects", home + "/.config/VSCodium/User"}));
  EXPECT_EQ(j["home_dir"], home);
}

TEST_F(SettingsTest, ChangedPatternsAreDiscoveredAtOnce) {
  UseConfig();
  testutil::TempDir tree;
  ScopedHome home(tree.Mkdir("home"));
  tree.Write("home/.claude/settings.json", "{}");
  tree.Write("notes/a.md", "a");
  // Listed once before the change, so that a result remembered from this request would show up as
  // a stale second listing.
  std::string before = Get("/api/v1/context-files").body;
  ASSERT_EQ(
      Put("/api/v1/settings", R"({"context_file_patterns": [")" + tree.File("notes") + R"(/*.md"]})").status,
      200);
  json after = Get("/api/v1/context-files").json();
  // Counted relative to the first listing, which keeps the test independent of how many files the
  // built-in places yield.
  ASSERT_EQ(after["files"].size(), json::parse(before)["files"].size() + 1) << after.dump();
  EXPECT_EQ(after["files"].back()["path"], tree.File("notes/a.md"));
  EXPECT_EQ(after["files"].back()["scope"], "absolute");
}

TEST_F(SettingsTest, UpdateCheck) {
  opts_.version.version = "1.2.3";
  struct Case {
    const char* name;
    base::Result<std::optional<update::UpdateInfo>> answer;
    const char* want;
  };
  // A development build is told the latest version but is not offered it: update_available stays
  // false although v1.3.0 is newer.
  update::UpdateInfo dev;
  dev.current_version = "1.2.3-4-gabcdef0";
  dev.latest_version = "v1.3.0";
  dev.is_dev_build = true;
  update::UpdateInfo newer;
  newer.current_version = "1.2.3";
  newer.latest_version = "v1.3.0";
  // A failed check is answered like a check that found nothing: status 200 with the running
  // version taken from the options, and no error shown.
  const Case cases[] = {
      {"failure", base::Errorf("check for updates: offline"),
       R"({"update_available":false,"current_version":"1.2.3"})"},
      {"nothing newer", std::optional<update::UpdateInfo>(),
       R"({"update_available":false,"current_version":"1.2.3"})"},
      {"development build", std::optional<update::UpdateInfo>(dev),
       R"({"update_available":false,"current_version":"1.2.3-4-gabcdef0","latest_version":"v1.3.0","is_dev_build":true})"},
      {"newer", std::optional<update::UpdateInfo>(newer),
       R"({"update_available":true,"current_version":"1.2.3","latest_version":"v1.3.0"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    opts_.update_check = [&](const base::Context&, const std::string& version, bool force,
                             const std::string& dir) {
      calls.push_back(version + (force ? " force " : " cached ") + dir);
      return c.answer;
    };
    // The callback refers to this turn's calls and c, so each turn needs a server built with its
    // own callback.
    server_.reset();
    Reply r = Get("/api/v1/update/check");
    EXPECT_EQ(r.status, 200) << c.name;
    // Compared as text rather than parsed, which also fixes the key order, the omitted fields and
    // the closing newline.
    EXPECT_EQ(r.body, std::string(c.want) + "\n") << c.name;
    // Exactly one check per request, with force off and the data directory passed along.
    EXPECT_EQ(calls, std::vector<std::string>{"1.2.3 cached " + opts_.data_dir}) << c.name;
  }
}

TEST_F(SettingsTest, ReadOnlyStoreRefusesChangesBeforeReadingTheBody) {
  read_only_detail::ReadOnlyStore ro(db_.get());
  // Swapped in before the first request, so the server is built on the read-only store.
  store_ = &ro;
  UseConfig();
  // The body is not valid JSON, so getting this message instead of "invalid JSON" proves that the
  // store is checked first.
  EXPECT_EQ(Put("/api/v1/settings", "not json").json()["error"],
            "settings cannot be modified in read-only mode");
  EXPECT_EQ(Put("/api/v1/desktop/icon-variant", "not json").status, 501);
  EXPECT_EQ(Put("/api/v1/desktop/loading-theme", "not json").json()["error"],
            "not available in read-only mode");
  EXPECT_EQ(Get("/api/v1/settings").status, 200);
  // The server uses ro, which lives on this stack frame, so it must be destroyed before the test
  // returns.
  server_.reset();
}

TEST_F(SettingsTest, DesktopRoutes) {
  UseConfig();
  Reply none = Put("/api/v1/desktop/icon-variant", R"({"variant": "slate"})");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  // The exact bytes: two-space indent and no newline at the end.
  EXPECT_EQ(db::testing::ReadFile(opts_.data_dir + "/desktop-settings.json"),
            "{\n  \"icon_variant\": \"slate\"\n}");
  EXPECT_EQ(Get("/api/v1/settings").json()["icon_variant"], "slate");

  const std::string theme =
      R"({"color_scheme":"dark","bg_primary":"#0d1117","bg_surface":"#161b22","border_default":"#30363d",)"
      R"("text_primary":"#e6edf3","text_secondary":"#8b949e","text_muted":"#6e7681","accent_blue":"#58a6ff",)"
      R"("accent_green":"#3fb950","extra":"ignored"})";
  struct Case {
    const char* route;
    std::string body;
    int status;
    const char* error;
  };
  // Changes one value of a valid theme, so a refusal can come from that field alone.
  auto with = [&](const std::string& key, const std::string& value) {
    json t = json::parse(theme);
    t[key] = value;
    return t.dump();
  };
  // Variant names are matched with case, and a blank colour counts as missing. A colour must match
  // as a whole: "#fff" followed by other text is refused, not accepted for its beginning.
  const std::vector<Case> cases = {
      {"icon-variant", R"({"variant": "Slate"})", 400,
       R"(variant must be one of: classic, midnight, forest, sunset, grape, slate (got "Slate"))"},
      {"icon-variant", "", 400, "invalid JSON"},
      {"icon-variant", R"({"variant": 1})", 400, "invalid JSON"},
      {"loading-theme", with("color_scheme", "Dark"), 400, R"(color_scheme must be "light" or "dark")"},
      {"loading-theme", with("text_muted", " "), 400, "text_muted is required"},
      {"loading-theme", with("bg_primary", "#fff;}</style><script>alert(1)</script>"), 400,
       "bg_primary must be a CSS color (hex or rgb)"},
      {"loading-theme", theme, 204, ""},
  };
  for (const Case& c : cases) {
    Reply r = Put(std::string("/api/v1/desktop/") + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status != 204) {
      EXPECT_EQ(r.json()["error"], c.error) << c.body;
    }
  }
  json file = json::parse(db::testing::ReadFile(opts_.data_dir + "/desktop-settings.json"));
  // Still the variant from the first PUT: the refused variants did not replace it, and storing the
  // theme kept the other key.
  EXPECT_EQ(file["icon_variant"], "slate");
  EXPECT_EQ(file["loading_theme"]["accent_green"], "#3fb950");
  EXPECT_FALSE(file["loading_theme"].contains("extra"));
}

TEST_F(SettingsTest, ConcurrentDesktopUpdatesKeepBothKeys) {
  UseConfig();
  // Builds the server on this thread, so the two writers do not both try to create it.
  server();
  const std::string theme =
      R"J({"color_scheme":"light","bg_primary":"#fff","bg_surface":"#fafafa","border_default":"#ddd",)J"
      R"J("text_primary":"#111","text_secondary":"#333","text_muted":"#666","accent_blue":"rgb(0 0 255)",)J"
      R"J("accent_green":"rgba(0,128,0,0.9)"})J";
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> unparsable{0};
  // Reads the file throughout the writing to catch a half-written state. Empty text is passed
  // over, since the file may not exist yet.
  std::thread reader([&] {
    while (!stop.load()) {
      std::string text = db::testing::ReadFile(opts_.data_dir + "/desktop-settings.json");
      if (!text.empty() && !json::accept(text)) ++unparsable;
    }
  });
  // Each writer sends 200 updates to its own route. The icon writer alternates, and its last turn,
  // i = 199, is odd and sends "grape".
  auto writer = [&](bool icon) {
    for (int i = 0; i < 200; ++i) {
      Reply r = icon ? Put("/api/v1/desktop/icon-variant",
                           i % 2 ? R"({"variant":"grape"})" : R"({"variant":"forest"})")
                     : Put("/api/v1/desktop/loading-theme", theme);
      if (r.status != 204) ++failures;
    }
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  // Set after both writers have finished, so the reader watches the whole run and then ends.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unparsable.load(), 0);
  json file = json::parse(db::testing::ReadFile(opts_.data_dir + "/desktop-settings.json"));
  // Each update rewrites a file that holds both keys. If the two routes could interleave between
  // reading and writing, one would put back an old value or drop the other's key.
  EXPECT_EQ(file["icon_variant"], "grape");
  EXPECT_EQ(file["loading_theme"]["accent_blue"], "rgb(0 0 255)");
}

}  // namespace
}  // namespace tarnwick::server::testing
