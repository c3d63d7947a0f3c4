/*
 * Runs a cloud sync engine over files in a test directory and checks what each pass asked of a
 * scripted client and what it left in the manifest. The fixture holds the index, the directory and
 * the client; a test takes its config, changes what the case is about and builds an engine from
 * it. Some tests call RunOnce and look at the result straight after, others run a pass or the loop
 * on another thread and poll until the expected state appears. The client is shared with the
 * engine, so its recorded presign calls stay readable from the test.
 */
#include "internal/cloudsync/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cloudsync/cloudsync_test_util.h"

namespace tarnwick::cloudsync {
namespace {

using testing::CountingTokens;
using testing::IndexFixture;
using testing::ScriptedClient;

using testing::kBg;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fx_.db, nullptr);
    root_ = fx_.dir.Mkdir("claude");
  }
  EngineConfig Config() {
    EngineConfig cfg;
    cfg.org_id = "org_1";
    cfg.user_id = "u_1";
    cfg.agent_dirs = {{"claude", {root_}}};
    cfg.tokens = std::make_shared<CountingTokens>();
    cfg.corvane_url = "https://corvane.example";
    cfg.registry = testing::TestRegistry();
    cfg.client = client_;
    // Returns success at once, so a delay the engine asks for through this hook costs the test no
    // time.
    cfg.wait = [](const base::Context&, std::chrono::milliseconds) { return base::Status(); };
    return cfg;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // construction is recorded and comes back as null.
  std::unique_ptr<Engine> Make(EngineConfig cfg) {
    auto e = Engine::New(fx_.db.get(), std::move(cfg));
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? std::move(e).value() : nullptr;
  }
  // Starting at 1000 keeps the names four digits wide, so they sort in number order. The content
  // differs per file, which gives each its own hash: i = 0 writes f1000.jsonl with {"i":0}.
  void Files(int n) {
    for (int i = 0; i < n; ++i)
      fx_.dir.Write("claude/f" + std::to_string(1000 + i) + ".jsonl", "{\"i\":" + std::to_string(i) + "}\n");
  }
  // A status without rows is missing from the map rather than zero, so the expected maps below
  // list just the statuses that occur.
  std::map<std::string, int64_t> Counts(Engine& e) { return e.manifest().CountsByStatus(kBg).value(); }
  // Waits until `pred` holds, for up to 10 s.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  IndexFixture fx_;
  std::string root_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
};

TEST_F(EngineTest, ConstructionChecks) {
  struct Case {
    std::string name;
    std::function<void(EngineConfig&)> change;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"no user", [](EngineConfig& cfg) { cfg.user_id = ""; }, "cloudsync: org_id and user_id required"},
           {"no tokens",
            [](EngineConfig& cfg) {
              // The fixture's config brings a ready client, so both go here: this case has neither
              // a client nor tokens.
              cfg.tokens = nullptr;
              cfg.client = nullptr;
            },
            "cloudsync: tokens required"},
           {"no address", [](EngineConfig& cfg) { cfg.corvane_url = ""; }, "cloudsync: corvane_url required"},
           {"plain http to another host",
            [](EngineConfig& cfg) { cfg.corvane_url = "http://corvane.example"; },
            "cloudsync: corvane_url: an address other than the loopback host must use https"},
       }) {
    EngineConfig cfg = Config();
    c.change(cfg);
    auto e = Engine::New(fx_.db.get(), std::move(cfg));
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.status().message(), c.error) << c.name;
  }
  EngineConfig cfg = Config();
  cfg.corvane_url = "https://corvane.example///";
  auto e = Make(std::move(cfg));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->corvane_url(), "https://corvane.example");
}

// 150 files with the default batch: 100 go in the first pass, 50 in the
// next; two queued rows start two workers, not four.
TEST_F(EngineTest, BatchesAndWorkers) {
  Files(150);
  auto e = Make(Config());
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 100u);
  EXPECT_EQ(Counts(*e), (std::map<std::string, int64_t>{{"pending", 50}, {"uploaded", 100}}));
  EXPECT_EQ(e->status().Snap().pending, 50);
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 150u);
  EXPECT_EQ(Counts(*e), (std::map<std::string, int64_t>{{"uploaded", 150}}));
  // The files are seen again, but Upsert keeps an uploaded row with the same hash and owner as it
  // is, so the queue is empty.
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 150u) << "nothing new: nothing sent";
}

TEST_F(EngineTest, TwoRowsStartTwoWorkers) {
  Files(2);
  std::mutex mu;
  std::condition_variable cv;
  // Both are guarded by mu. `most` is the highest number of presign calls that were inside at the
  // same moment; one worker taking the rows in turn would leave it at 1.
  int inside = 0, most = 0;
  client_->on_presign = [&](const base::Context&) {
    // The wait below releases the mutex, which lets the second call in. It tests `most` and not
    // `inside` because `most` never falls: the first call still sees 2 if the second has already
    // left.
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Both rows are in flight at once, or the wait runs out.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 2; });
    --inside;
  };
  EngineConfig cfg = Config();
  cfg.upload_workers = 4;
  auto e = Make(std::move(cfg));
  e->RunOnce(kBg);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(Counts(*e)["uploaded"], 2);
}

// Cancelling a pass mid-way: the rows in flight and the rows not yet taken
// stay as they were.
TEST_F(EngineTest, CancelMidPassLeavesRowsUntouched) {
  Files(6);
  std::atomic<int> calls{0};
  client_->on_presign = [&](const base::Context& ctx) {
    ++calls;
    // Blocks until the pass is cancelled, so both workers are held in their first row while four
    // more rows wait.
    ctx.Wait();
  };
  EngineConfig cfg = Config();
  cfg.upload_workers = 2;
  auto e = Make(std::move(cfg));
  std::thread pass([&] { e->RunOnce(kBg); });
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  e->CancelCurrent();
  pass.join();
  EXPECT_EQ(calls.load(), 2) << "no row is taken after the cancel";
  EXPECT_EQ(Counts(*e), (std::map<std::string, int64_t>{{"pending", 6}}));
  auto recent = e->manifest().Recent(kBg, 10);
  ASSERT_TRUE(recent.ok()) << recent.status().message();
  // A zero attempt time and an empty error show that the cancelled rows were not marked failed, so
  // no retry delay holds them back.
  for (const Entry& row : *recent) {
    EXPECT_TRUE(row.last_attempt_at.IsZero()) << row.file_path;
    EXPECT_EQ(row.error, "");
  }
  EXPECT_EQ(e->status().Snap().last_error, "") << "a cancelled upload step is no pass error";
}

// A token refused after its renewal stops the pass: the rest of the batch
// is not sent, and each of those rows fails with the refusal as its reason
// (waiting like the refused row) instead of staying pending without one.
TEST_F(EngineTest, ARefusedTokenStopsThePass) {
  Files(5);
  // The script holds one refusal, and the single worker set below makes sure that no second
  // presign is already under way when it arrives.
  client_->presign_script = {testing::Kind(kErrUnauthorized, "/api/v1/sync/upload-url")};
  EngineConfig cfg = Config();
  cfg.upload_workers = 1;
  auto e = Make(std::move(cfg));
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 1u);
  EXPECT_EQ(Counts(*e), (std::map<std::string, int64_t>{{"failed", 5}}));
  auto rows = e->manifest().Recent(kBg, 10);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 5u);
  std::string refused;
  // Recent does not tell which row was refused, so it is found as the one whose error lacks the
  // prefix.
  for (const Entry& row : *rows) {
    if (!row.error.starts_with("not sent: ")) refused = row.error;
  }
  ASSERT_TRUE(refused.starts_with("presign: ")) << refused;
  for (const Entry& row : *rows) {
    // An attempt time together with one attempt means a wait of 30 s, which is why the queue is
    // empty at the end of the test.
    EXPECT_FALSE(row.last_attempt_at.IsZero()) << row.file_path;
    EXPECT_EQ(row.attempts, 1) << row.file_path;
    if (row.error != refused) {
      EXPECT_EQ(row.error, "not sent: " + refused) << row.file_path;
    }
  }
  // Nothing is due again before its wait is over.
  auto due = e->manifest().ListPending(kBg, 10);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->empty());
}

TEST_F(EngineTest, LoopSwitchAndTriggers) {
  Files(1);
  EngineConfig cfg = Config();
  cfg.enabled = false;
  // An hour between scans keeps timed passes out of the test, so the passes seen here come from
  // the switch, a trigger or a start.
  cfg.scan_interval = std::chrono::hours(1);
  auto e = Make(std::move(cfg));
  e->Trigger();        // before Start: nothing
  e->CancelCurrent();  // between passes: nothing
  base::WithCancelResult serve = base::WithCancel(kBg);
  e->Start(serve.ctx);
  e->Start(serve.ctx);  // one loop
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(client_->presigns.empty()) << "disabled: no pass";
  EXPECT_FALSE(e->status().Snap().next_run_at.IsZero());
  e->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Counts(*e)["uploaded"] == 1; }));
  EXPECT_TRUE(e->status().Snap().enabled);
  fx_.dir.Write("claude/new.jsonl", "n");
  e->Trigger();
  ASSERT_TRUE(Eventually([&] { return Counts(*e)["uploaded"] == 2; }));
  e->Stop();
  e->Stop();  // returns at once
  fx_.dir.Write("claude/after-stop.jsonl", "n");
  e->Trigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The file written after Stop is still unsent here; the pass after the restart picks it up and
  // brings the count to 3.
  EXPECT_EQ(Counts(*e)["uploaded"], 2);
  // A stopped engine may be started again; its first pass comes at once.
  e->Start(serve.ctx);
  ASSERT_TRUE(Eventually([&] { return Counts(*e)["uploaded"] == 3; }));
  serve.cancel();
  e->Stop();
}

TEST_F(EngineTest, AgentDirsAreCopied) {
  const std::string other = fx_.dir.Mkdir("other");
  fx_.dir.Write("other/o.jsonl", "o");
  auto e = Make(Config());
  AgentDirs dirs = {{"claude", {other}}};
  e->SetAgentDirs(dirs);
  // Had the engine kept a reference to this map, the file written next under root_ would be sent
  // as well and the count would be 2.
  dirs["claude"].push_back(root_);
  Files(1);
  e->RunOnce(kBg);
  ASSERT_EQ(client_->presigns.size(), 1u) << "a later change to the caller's map does not reach the engine";
  EXPECT_EQ(client_->presigns[0].bucket_key, "raw/org_1/u_1/claude/o/o.jsonl");
}

// The identity is read at every pass: signed out, nothing is sent; another
// account gets its own keys, and the old account's uploads count as not
// sent for it.
TEST_F(EngineTest, IdentityFollowsTheSignIn) {
  Files(1);
  auto id = std::make_shared<Identity>();
  std::mutex mu;
  EngineConfig cfg = Config();
  cfg.org_id.clear();
  cfg.user_id.clear();
  // The callback holds `id` by value but `mu` by reference. The engine is declared after the mutex
  // and is therefore destroyed first.
  cfg.identity = [&, id] {
    std::lock_guard lock(mu);
    return *id;
  };
  auto e = Make(std::move(cfg));
  e->RunOnce(kBg);
  EXPECT_TRUE(client_->presigns.empty());
  EXPECT_TRUE(Counts(*e).empty()) << "signed out: no pass at all";
  *id = {true, "org_a", "u_a"};
  e->RunOnce(kBg);
  ASSERT_EQ(client_->presigns.size(), 1u);
  EXPECT_EQ(client_->presigns[0].bucket_key, "raw/org_a/u_a/claude/f1000/f1000.jsonl");
  *id = {true, "org_b", "u_b"};
  // The stored key belongs to "raw/org_a/u_a/" and the new one to "raw/org_b/u_b/", so Upsert puts
  // the uploaded row back to pending although the content is the same.
  e->RunOnce(kBg);
  ASSERT_EQ(client_->presigns.size(), 2u);
  EXPECT_EQ(client_->presigns[1].bucket_key, "raw/org_b/u_b/claude/f1000/f1000.jsonl");
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 2u);
  *id = {};
  // Gives the pass something it could send, so that an unchanged count proves the missing identity
  // stopped it.
  fx_.dir.Write("claude/later.jsonl", "l");
  e->RunOnce(kBg);
  EXPECT_EQ(client_->presigns.size(), 2u) << "signed out again: nothing sent";
}

}  // namespace
}  // namespace tarnwick::cloudsync
