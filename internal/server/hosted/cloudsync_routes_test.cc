/*
 * Drives the cloud sync routes through the API fixture, with the real engine and its client
 * talking to a fake hosted service. A test signs in when it needs an identity, attaches an engine,
 * sends requests, then checks the replies, config.toml, the manifest and what the fake recorded.
 * The options must be filled before the server is first used, which is why SetUp does it and
 * Attach comes later. Only the upload test lets the engine run; the others leave it unstarted, so
 * their manifest rows change only through the test or a route.
 */
#include "internal/server/hosted/cloudsync_routes.h"

#include <filesystem>
#include <thread>

#include "internal/cloudsync/cloudsync_test_util.h"
#include "internal/cloudsync/engine.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

class CloudSyncRoutesTest : public ApiTest {
 protected:
  // Account and config are two separate objects over one data directory, so the sign-in state and
  // the settings can be changed apart from each other.
  void SetUp() override {
    ApiTest::SetUp();
    std::filesystem::create_directories(opts_.data_dir);
    ASSERT_TRUE(hosted_.Start());
    account_ = std::make_shared<config::Config>();
    account_->data_dir = opts_.data_dir;
    opts_.account = account_;
    cfg_ = std::make_shared<config::Config>();
    cfg_->data_dir = opts_.data_dir;
    // The gemini root is in this config but not in the engine's own list in Attach, so a reply
    // that names it was built from the config.
    cfg_->agent_dirs = {{"claude", {claude_root_}}, {"gemini", {"s3://bucket/g"}}};
    opts_.config = cfg_;
  }
  // The engine holds a raw pointer to the fixture's database, so it is stopped before the base
  // class tears down. It is null in a test that never attached one.
  void TearDown() override {
    if (engine_cs_) engine_cs_->Stop();
    serve_ctx_.cancel();
    ApiTest::TearDown();
  }
  void SignIn() {
    config::AuthCredentials c;
    c.access_token = "at-1";
    c.refresh_token = "rt-1";
    c.expires_at = "2999-01-01T00:00:00Z";
    c.user_id = "user_01";
    c.org_id = "org_01";
    ASSERT_TRUE(config::SaveCredentials(account_.get(), c).ok());
  }
  // The engine as serve builds it, over the real client and the fake
  // hosted service.
  void Attach(bool start = true) {
    cloudsync::EngineConfig ec;
    // The identity is read from the account each time the function is called, not fixed when the
    // engine is built. Its first field, whether someone is signed in, is true when an access token
    // is stored.
    ec.identity = [acct = account_] {
      const config::AuthCredentials c = config::SnapshotAuth(*acct);
      return cloudsync::Identity{!c.access_token.empty(), c.org_id, c.user_id};
    };
    ec.agent_dirs = {{"claude", {claude_root_}}};
    ec.tokens = tokens_;
    ec.corvane_url = hosted_.Url("/");
    // An hour is far longer than a test runs, so an upload cannot be the work of a later periodic
    // scan.
    ec.scan_interval = std::chrono::hours(1);
    auto e = cloudsync::Engine::New(db_.get(), std::move(ec));
    ASSERT_TRUE(e.ok()) << e.status().message();
    engine_cs_ = std::move(e).value();
    server().AttachCloudSync(engine_cs_);
    // Without Start, rows put in by a test stay as they are, which the exact counts of pending and
    // failed rows rely on.
    if (start) engine_cs_->Start(serve_ctx_.ctx);
  }
  json Log(const std::string& query = "") {
    Reply r = Get("/api/v1/cloudsync/log" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static bool Eventually(const std::function<bool()>& pred) {
    // Up to 1000 waits of 10 ms give about 10 seconds. The predicate is asked once more after the
    // loop, so the result reflects the latest state.
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
  std::string ConfigText() { return db::testing::ReadFile(opts_.data_dir + "/config.toml"); }

  cloudsync::testing::FakeHosted hosted_;
  std::shared_ptr<cloudsync::testing::CountingTokens> tokens_ =
      std::make_shared<cloudsync::testing::CountingTokens>();
  std::shared_ptr<config::Config> account_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<cloudsync::Engine> engine_cs_;
  std::unique_ptr<ReadOnlyStore> ro_;
  base::WithCancelResult serve_ctx_ = base::WithCancel(base::Context::Background());
};

TEST_F(CloudSyncRoutesTest, WithoutAnEngineEveryRouteAnswers501) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/cloudsync/status"},
           {"POST", "/api/v1/cloudsync/enable"},
           {"POST", "/api/v1/cloudsync/disable"},
           {"GET", "/api/v1/cloudsync/log"},
           {"POST", "/api/v1/cloudsync/retry-failed"},
           {"GET", "/api/v1/cloudsync/explain"},
           {"POST", "/api/v1/cloudsync/explain/dismiss"},
       }) {
    // No test body step attaches an engine here, so each route must stop at that check, and the
    // body must match to the byte, newline included.
    Reply r = Call(method, path);
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "{\"error\":\"cloudsync not configured\"}\n") << path;
  }
}

// Enabling uploads the agents' files at once; a file holding a private key
// is blocked with the scanner's rule and line and never reaches the hosted
// service or the object store.
TEST_F(CloudSyncRoutesTest, EnableUploadsAndBlocksCredentials) {
  std::filesystem::create_directories(claude_root_ + "/proj");
  db::testing::WriteFile(claude_root_ + "/proj/s1.jsonl", "{\"type\":\"user\",\"text\":\"hello\"}\n");
  const std::string key = cloudsync::testing::PrivateKeyText();
  // The key sits in the third line, which the log reports as rule_line 2, so lines are counted
  // from zero.
  db::testing::WriteFile(
      claude_root_ + "/proj/s2.jsonl",
      "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n{\"type\":\"tool\",\"text\":\"" + key + "\"}\n");
  SignIn();
  Attach();
  Reply on = Call("POST", "/api/v1/cloudsync/enable");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["enabled"], true);
  EXPECT_NE(ConfigText().find("enabled = true"), std::string::npos) << ConfigText();
  // Enable answers before the uploads are known to be finished, so the log is polled until both
  // rows have left pending. The size is tested first, so the indexing never runs on a shorter
  // list.
  ASSERT_TRUE(Eventually([&] {
    json l = Log();
    return l["entries"].size() == 2 && l["entries"][0]["status"] != "pending" &&
           l["entries"][1]["status"] != "pending";
  })) << Log().dump();
  std::map<std::string, json> by_path;
  const json log = Log();
  for (const json& e : log["entries"]) {
    // Keyed by file name, so the checks do not depend on which of the two files was handled first.
    by_path[std::filesystem::path(e["file_path"].get<std::string>()).filename().string()] = e;
  }
  ASSERT_EQ(by_path.size(), 2u) << Log().dump();
  const json up = by_path["s1.jsonl"];
  EXPECT_EQ(up["status"], "uploaded");
  EXPECT_EQ(up["agent_type"], "claude");
  EXPECT_EQ(up["session_id"], "s1");
  EXPECT_EQ(up["etag"], "etag-1");
  // The 30 characters of JSON plus the newline.
  EXPECT_EQ(up["size"], 31);
  EXPECT_TRUE(up.contains("updated_at"));
  const json blocked = by_path["s2.jsonl"];
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["rule"], "private-key");
  EXPECT_EQ(blocked["rule_line"], 2);
  EXPECT_FALSE(blocked.contains("etag"));

  // The engine is still running, so the fake's records are read under its mutex.
  std::lock_guard lock(hosted_.mu);
  ASSERT_EQ(hosted_.put_bodies.size(), 1u);
  EXPECT_EQ(hosted_.put_bodies[0], "{\"type\":\"user\",\"text\":\"hello\"}\n");
  // The object path is built from organisation, user, agent, session and file name.
  EXPECT_EQ(hosted_.put_paths[0], "/store/raw/org_01/user_01/claude/s1/s1.jsonl");
  EXPECT_EQ(hosted_.put_authorizations[0], "") << "the bearer stays with the hosted service";
  for (const std::string& b : hosted_.presign_bodies) EXPECT_EQ(b.find("s2"), std::string::npos) << b;
  for (const std::string& b : hosted_.put_bodies) EXPECT_EQ(b.find("PRIVATE KEY"), std::string::npos);
  // The bearer comes from the engine's token source, not from the stored "at-1" that SignIn saved.
  EXPECT_EQ(hosted_.authorizations, std::vector<std::string>{"Bearer tok-1-0"});
  ASSERT_EQ(hosted_.commit_bodies.size(), 1u);
  EXPECT_EQ(json::parse(hosted_.commit_bodies[0])["etag"], "etag-1");

  Reply st = Get("/api/v1/cloudsync/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.json()["uploaded_today"], 1);
  EXPECT_EQ(st.json()["blocked_today"], 1);
}

TEST_F(CloudSyncRoutesTest, EnableNeedsASignIn) {
  // Nobody is signed in, so enabling is refused with 412 and config.toml stays untouched.
  // Disabling has no such condition and still answers 200.
  Attach(false);
  const std::string before = ConfigText();
  Reply r = Call("POST", "/api/v1/cloudsync/enable");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.json()["error"], "cloudsync requires an active account login");
  EXPECT_EQ(ConfigText(), before);
  Reply off = Call("POST", "/api/v1/cloudsync/disable");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_EQ(off.json()["recent_events"], json::array());
}

TEST_F(CloudSyncRoutesTest, LogLimits) {
  Attach(false);
  // 520 rows are more than the cap of 500, so a limit of 1000 shows the cap at work.
  for (int i = 0; i < 520; ++i) {
    cloudsync::Entry e;
    e.file_path = "/f" + std::to_string(i);
    e.sha256 = "h";
    ASSERT_TRUE(engine_cs_->manifest().Upsert(base::Context::Background(), e).ok());
  }
  // Zero, negative, fractional and non-numeric limits are refused, not adjusted. An empty value
  // counts as absent and gives the default of 50, while one above 500 is cut to 500.
  for (std::string bad : {"?limit=0", "?limit=abc", "?limit=-3", "?limit=1.5"}) {
    Reply r = Get("/api/v1/cloudsync/log" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "invalid limit");
  }
  EXPECT_EQ(Log("?limit=")["entries"].size(), 50u);
  EXPECT_EQ(Log()["entries"].size(), 50u);
  EXPECT_EQ(Log("?limit=1000")["entries"].size(), 500u);
  json one = Log("?limit=1");
  ASSERT_EQ(one["entries"].size(), 1u);
  // The row written last comes first.
  EXPECT_EQ(one["entries"][0]["file_path"], "/f519");
  EXPECT_EQ(one["entries"][0]["status"], "pending");
  // The entry was stored without a size, and the reply leaves the field out.
  EXPECT_FALSE(one["entries"][0].contains("size"));
}

TEST_F(CloudSyncRoutesTest, RetryFailed) {
  Attach(false);
  Reply none = Call("POST", "/api/v1/cloudsync/retry-failed");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["retried"], 0);
  EXPECT_EQ(none.json()["snapshot"]["pending"], 0);
  cloudsync::Entry e;
  e.file_path = "/f";
  e.sha256 = "h";
  ASSERT_TRUE(engine_cs_->manifest().Upsert(base::Context::Background(), e).ok());
  // The path and hash match the row just stored. Retrying must then move that one row from failed
  // to pending in the same reply's snapshot.
  ASSERT_TRUE(engine_cs_->manifest().MarkFailed(base::Context::Background(), "/f", "h", "x").ok());
  Reply one = Call("POST", "/api/v1/cloudsync/retry-failed");
  EXPECT_EQ(one.json()["retried"], 1);
  EXPECT_EQ(one.json()["snapshot"]["pending"], 1);
  EXPECT_EQ(one.json()["snapshot"]["failed"], 0);
}

// An index file the manifest was never made in (as a full resync of an
// earlier release left it): the log is empty and nothing is retried,
// rather than a server error.
TEST_F(CloudSyncRoutesTest, AnIndexWithoutTheManifestAnswersEmpty) {
  Attach(false);
  // There is no IF EXISTS, so the assertion also shows that the table was there until now.
  ASSERT_TRUE(db_->Update([](db::sql::Tx& tx) { return tx.Exec("DROP TABLE cloudsync_manifest"); }).ok());
  Reply log = Get("/api/v1/cloudsync/log");
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.json(), json({{"entries", json::array()}}));
  Reply retried = Call("POST", "/api/v1/cloudsync/retry-failed");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["retried"], 0);
  EXPECT_EQ(retried.json()["snapshot"]["pending"], 0);
  EXPECT_EQ(Get("/api/v1/cloudsync/status").status, 200);
}

TEST_F(CloudSyncRoutesTest, ExplainAndDismiss) {
  SignIn();
  Attach(false);
  Reply ex = Get("/api/v1/cloudsync/explain");
  ASSERT_EQ(ex.status, 200);
  // Both agents appear, the remote gemini root as well, though the engine was given claude alone.
  EXPECT_EQ(ex.json(), json::parse(R"({"show":true,"org_id":"org_01","agent_dirs":{"claude":[")" +
                                   claude_root_ + R"("],"gemini":["s3://bucket/g"]}})"));
  EXPECT_EQ(Call("POST", "/api/v1/cloudsync/explain/dismiss").status, 204);
  const std::string first = ConfigText();
  ASSERT_NE(first.find("explained_at = \""), std::string::npos) << first;
  // Longer than a second, so a time written anew would differ even if it were stored in whole
  // seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Reply again = Call("POST", "/api/v1/cloudsync/explain/dismiss");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(ConfigText(), first) << "the first dismissal time stays";
  EXPECT_EQ(Get("/api/v1/cloudsync/explain").json()["show"], false);
}

TEST_F(CloudSyncRoutesTest, ReadOnlyStoreRefusesTheSwitches) {
  // The store is swapped before Attach first touches the server. Signing in rules out the missing
  // login as the reason for a refusal, so 409 can be put down to the store.
  ro_ = std::make_unique<ReadOnlyStore>(db_.get());
  store_ = ro_.get();
  SignIn();
  Attach(false);
  for (std::string path : {"/api/v1/cloudsync/enable", "/api/v1/cloudsync/disable",
                           "/api/v1/cloudsync/retry-failed", "/api/v1/cloudsync/explain/dismiss"}) {
    Reply r = Call("POST", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.json()["error"], "cloudsync cannot be toggled in read-only mode") << path;
  }
  for (std::string path :
       {"/api/v1/cloudsync/status", "/api/v1/cloudsync/log", "/api/v1/cloudsync/explain"}) {
    EXPECT_EQ(Get(path).status, 200) << path;
  }
}

}  // namespace
}  // namespace tarnwick::server::testing
