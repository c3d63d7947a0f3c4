/*
 * Tests the controller against FakeClient, which can block, refuse or fail, and then over HTTP
 * against a loopback batch endpoint; the last test drives the real client directly. Blocking the
 * fake inside Enqueue pins the worker at a known point, which makes queue and close behaviour
 * repeatable. Where a test needs the worker or the endpoint to have got somewhere, it waits for
 * that condition with a time limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/telemetry/client.h"
#include "internal/telemetry/telemetry.h"
#include "internal/testutil/fake_posthog.h"

namespace tarnwick::telemetry {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Has the form ValidInstallationID asks for: the third group, 469f, starts with 4 and the fourth,
// a165, with a.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A client that records what the controller hands it and can be made to
// block in Enqueue, refuse, or fail its close.
class FakeClient : public PosthogClient {
 public:
  // entered rises before the wait and got grows after it, so WaitEntered shows that the worker is
  // held here and WaitGot that a message was stored. The wait releases mu, so SetBlock and
  // CloseWithContext can still run.
  base::Status Enqueue(Message m) override {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return !block; });
    if (refuse) return base::Errorf("refused");
    got.push_back(std::move(m));
    cv.notify_all();
    return base::Status::OK();
  }
  base::Status CloseWithContext(const base::Context*) override {
    std::lock_guard lk(mu);
    ++closes;
    return close_err;
  }
  void SetBlock(bool b) {
    {
      std::lock_guard lk(mu);
      block = b;
    }
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu);
    // Returns false after 5 s, so a stuck worker fails the test instead of hanging here.
    return cv.wait_for(lk, 5s, [&] { return entered >= n; });
  }
  bool WaitGot(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
  }

  // Guards the fields below. Tests set refuse and close_err without it, but before the first
  // Capture, when the worker has no reason to read them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  int entered = 0;
  bool block = false;
  bool refuse = false;
  int closes = 0;
  base::Status close_err = base::Status::OK();
};

TelemetryConfig ActiveConfig() {
  TelemetryConfig cfg;
  cfg.enabled = true;
  cfg.installation_id = kID;
  return cfg;
}

struct Fixture {
  Fixture() : Fixture(ActiveConfig()) {}
  explicit Fixture(const TelemetryConfig& cfg) {
    auto c = std::make_unique<FakeClient>();
    client = c.get();
    controller = std::make_unique<Controller>(cfg, std::move(c));
  }
  // Borrowed: the controller owns the fake, so this pointer is valid only while the controller
  // lives.
  FakeClient* client;
  std::unique_ptr<Controller> controller;
};

// The cases share one controller, so Dropped() must rise by one for each refused case and stay put
// for an accepted one. The 80 and 81 character texts sit on either side of SafeText's limit. The
// queue keeps order, so got[0] is the first case with its three properties.
TEST(CaptureTest, InvalidEventsAreRefusedAndCounted) {
  struct Case {
    const char* name;
    Event e;
    bool ok;
  } cases[] = {
      {"allowed",
       {"app_run_finished", {{"kind", "chat"}, {"duration_ms", int64_t{12}}, {"status", "ok"}}},
       true},
      {"no properties", {"app_telemetry_enabled", {}}, true},
      {"80 safe characters", {"app_run_started", {{"kind", std::string(80, 'k')}}}, true},
      {"unknown event", {"app_unknown", {}}, false},
      {"property on the opt-in event", {"app_telemetry_enabled", {{"outcome", "x"}}}, false},
      {"forbidden key, other case", {"app_run_started", {{"Email", "x"}}}, false},
      {"common key from a caller", {"app_run_started", {{"source", "x"}}}, false},
      {"key of another event", {"app_run_started", {{"outcome", "ok"}}}, false},
      {"negative number", {"app_restart_reconciled", {{"count", int64_t{-1}}}}, false},
      {"NaN", {"app_run_finished", {{"duration_ms", std::nan("")}}}, false},
      {"infinity", {"app_run_finished", {{"duration_ms", HUGE_VAL}}}, false},
      {"a list", {"app_run_started", {{"kind", Value::List{}}}}, false},
      {"a space", {"app_run_started", {{"kind", "two words"}}}, false},
      {"81 characters", {"app_run_started", {{"kind", std::string(81, 'k')}}}, false},
      {"leading dot", {"app_run_started", {{"kind", ".chat"}}}, false},
      {"16-bit integer", {"app_restart_reconciled", {{"count", int16_t{1}}}}, false},
  };
  Fixture f;
  int64_t dropped = 0;
  size_t queued = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(f.controller->Capture(c.e), c.ok) << c.name;
    if (c.ok) {
      ++queued;
    } else {
      ++dropped;
    }
    EXPECT_EQ(f.controller->Dropped(), dropped) << c.name;
  }
  ASSERT_TRUE(f.client->WaitGot(queued));
  // Declared after f and so released before it; the controller's destructor closes the fake, which
  // takes mu again.
  std::lock_guard lk(f.client->mu);
  EXPECT_EQ(f.client->got[0].distinct_id, kID);
  EXPECT_EQ(f.client->got[0].event, "app_run_finished");
  EXPECT_EQ(f.client->got[0].properties.size(), 3u);
}

TEST(CaptureTest, CallerMayChangeItsMapAfterwards) {
  Fixture f;
  // The fake holds the message while the caller's map changes, so a shared map would show up as
  // "other". ValidateEvent's copy keeps "chat".
  f.client->SetBlock(true);
  Event e{"app_run_started", {{"kind", "chat"}}};
  ASSERT_TRUE(f.controller->Capture(e));
  e.properties["kind"] = "other";
  f.client->SetBlock(false);
  ASSERT_TRUE(f.client->WaitGot(1));
  std::lock_guard lk(f.client->mu);
  EXPECT_EQ(std::get<std::string>(f.client->got[0].properties.at("kind").v), "chat");
}

// Walks through three states: off, on with an invalid ID, and on with a valid one. The first two
// refuse a valid event without counting it, and available is true at the start because a client
// exists, whatever the consent.
TEST(ConsentTest, InactiveCapturesAreNotCounted) {
  TelemetryConfig cfg;  // not enabled, no ID
  Fixture f(cfg);
  const Event e{"app_telemetry_enabled", {}};
  EXPECT_FALSE(f.controller->Capture(e));
  EXPECT_EQ(f.controller->Dropped(), 0);
  Status s = f.controller->Status();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.active);

  f.controller->SetConsent(true, "not-a-uuid");
  s = f.controller->Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(f.controller->Capture(e));
  EXPECT_EQ(f.controller->Dropped(), 0);

  // The blanks are trimmed and the capitals accepted, yet the ID goes out with its capitals kept,
  // since only a copy is lowered for the check.
  f.controller->SetConsent(true, "  0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  EXPECT_TRUE(f.controller->Status().active);
  EXPECT_TRUE(f.controller->Capture(e));
  ASSERT_TRUE(f.client->WaitGot(1));
  std::lock_guard lk(f.client->mu);
  EXPECT_EQ(f.client->got[0].distinct_id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(ConsentTest, QueuedEventsKeepTheirID) {
  Fixture f;
  f.client->SetBlock(true);
  const Event e{"app_telemetry_enabled", {}};
  ASSERT_TRUE(f.controller->Capture(e));
  ASSERT_TRUE(f.controller->Capture(e));
  // One event is now held in the client and the second is still queued when the ID changes. Both
  // got their ID in Capture, so only the third carries the new one.
  ASSERT_TRUE(f.client->WaitEntered(1));
  f.controller->SetConsent(true, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  ASSERT_TRUE(f.controller->Capture(e));
  f.client->SetBlock(false);
  ASSERT_TRUE(f.client->WaitGot(3));
  std::lock_guard lk(f.client->mu);
  EXPECT_EQ(f.client->got[0].distinct_id, kID);
  EXPECT_EQ(f.client->got[1].distinct_id, kID);
  EXPECT_EQ(f.client->got[2].distinct_id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
}

TEST(QueueTest, FullQueueDropsAndCounts) {
  Fixture f;
  f.client->SetBlock(true);
  const Event e{"app_telemetry_enabled", {}};
  // The worker takes the first event and blocks in the client; 256 more
  // fill the queue.
  ASSERT_TRUE(f.controller->Capture(e));
  // Without this wait the first event might still sit in the queue, and the loop's last Capture
  // would find 256 entries and fail.
  ASSERT_TRUE(f.client->WaitEntered(1));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.controller->Capture(e)) << i;
  EXPECT_EQ(f.controller->Dropped(), 0);
  EXPECT_FALSE(f.controller->Capture(e));
  EXPECT_EQ(f.controller->Dropped(), 1);
  f.client->SetBlock(false);
  // The refused event is not kept for later: 1 held and 256 queued make the 257 that arrive.
  ASSERT_TRUE(f.client->WaitGot(257));
}

TEST(QueueTest, EventsTheClientRefusesAreCounted) {
  Fixture f;
  f.client->refuse = true;
  ASSERT_TRUE(f.controller->Capture({"app_telemetry_enabled", {}}));
  ASSERT_TRUE(f.client->WaitEntered(1));
  // Capture has already returned true; the worker counts the refusal only after Enqueue returns,
  // so the test polls, with 200 sleeps of 5 ms, about 1 s.
  for (int i = 0; i < 200 && f.controller->Dropped() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.controller->Dropped(), 1);
}

TEST(CloseTest, DrainsClosesOnceAndKeepsTheClientsError) {
  Fixture f;
  f.client->close_err = base::Errorf("flush failed");
  f.client->SetBlock(true);
  const Event e{"app_telemetry_enabled", {}};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.controller->Capture(e));
  // Close should find the worker still held, so another thread lifts the block 50 ms later.
  // Lifting it before Close could let the queue empty early and leave the final drain untested.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    f.client->SetBlock(false);
  });
  base::Status st = f.controller->Close(nullptr);
  release.join();
  EXPECT_EQ(st.message(), "flush failed");
  {
    std::lock_guard lk(f.client->mu);
    EXPECT_EQ(f.client->got.size(), 5u);  // the queue was drained into the client
    EXPECT_EQ(f.client->closes, 1);
  }
  // After the close a capture is refused without being counted, and SetConsent has no effect, so
  // enabled stays true although false is passed.
  EXPECT_FALSE(f.controller->Capture(e));
  EXPECT_EQ(f.controller->Dropped(), 0);
  f.controller->SetConsent(false, "");
  EXPECT_TRUE(f.controller->Status().enabled);
  EXPECT_FALSE(f.controller->Status().active);
  // The second Close returns the stored error and does not reach the client again, so closes stays
  // at 1.
  EXPECT_EQ(f.controller->Close(nullptr).message(), "flush failed");
  std::lock_guard lk(f.client->mu);
  EXPECT_EQ(f.client->closes, 1);
}

TEST(CloseTest, ContextEndingFirstGivesItsError) {
  Fixture f;
  f.client->SetBlock(true);
  ASSERT_TRUE(f.controller->Capture({"app_telemetry_enabled", {}}));
  ASSERT_TRUE(f.client->WaitEntered(1));
  // The held worker cannot finish, so Close gives up after 100 ms. It returns the context's error,
  // not the OK that the fake's close gives.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  base::Status st = f.controller->Close(&ctx);
  EXPECT_TRUE(st.Is(base::kErrDeadlineExceeded)) << st.message();
  {
    std::lock_guard lk(f.client->mu);
    EXPECT_EQ(f.client->closes, 1);  // the client is still closed
  }
  // Needed before f is destroyed: the destructor waits for the worker without a deadline and would
  // hang on a held Enqueue.
  f.client->SetBlock(false);
}

TEST(NewTest, BlankKeyMeansUnavailable) {
  TelemetryConfig cfg = ActiveConfig();
  cfg.project_api_key = "   ";
  auto c = New(cfg);
  ASSERT_TRUE(c.ok());
  Status s = (*c)->Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE((*c)->Capture({"app_telemetry_enabled", {}}));
  EXPECT_EQ((*c)->Dropped(), 0);
  // No worker was started and done_ is set from construction, so Close has nothing to wait for and
  // 1 s is a wide margin.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*c)->Close(nullptr).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ResolveProjectConfigTest, EnvironmentWins) {
  ::setenv("POSTHOG_API_KEY", "  phc_from_env \n", 1);
  ::setenv("POSTHOG_HOST", " http://127.0.0.1:9/ ", 1);
  ProjectConfig p = ResolveProjectConfig();
  EXPECT_EQ(p.api_key, "phc_from_env");
  EXPECT_EQ(p.host, "http://127.0.0.1:9/");
  ::setenv("POSTHOG_API_KEY", "  ", 1);
  ::unsetenv("POSTHOG_HOST");
  // A blank variable does not win: the key falls back to the build's own, and the unset host to
  // kDefaultHost.
  p = ResolveProjectConfig();
  // This build is configured without a key.
  EXPECT_EQ(p.api_key, "");
  EXPECT_EQ(p.host, kDefaultHost);
  ::unsetenv("POSTHOG_API_KEY");
}

// ---- against the loopback batch endpoint ----

TelemetryConfig WireConfig(const testutil::FakePosthog& fake) {
  TelemetryConfig cfg = ActiveConfig();
  cfg.project_api_key = "phc_test_project";
  cfg.host = fake.Url();
  // These texts all pass SafeText, so CommonProperties keeps each of them; a text with a space
  // would be missing from the batch.
  cfg.app_version = "v0.9.3";
  cfg.app_commit = "3f2a9c1";
  cfg.os = "linux";
  cfg.arch = "amd64";
  cfg.surface = "cli_web";
  cfg.build_kind = "release";
  return cfg;
}

TEST(WireTest, BatchesCarryOnlyAllowedMembers) {
  testutil::FakePosthog fake;
  ASSERT_TRUE(fake.Start());
  TelemetryConfig cfg = WireConfig(fake);
  cfg.batch_size = 2;
  cfg.flush_interval = 200ms;
  auto c = New(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE((*c)->Capture({"app_run_started", {{"kind", "chat"}, {"backend", "local"}}}));
  ASSERT_TRUE((*c)->Capture({"app_restart_reconciled", {{"outcome", "success"}, {"count", int64_t{3}}}}));
  ASSERT_TRUE((*c)->Capture({"app_telemetry_enabled", {}}));
  // Two in the first batch, the third after the flush interval.
  ASSERT_TRUE(fake.WaitForRequests(2, 5s));
  EXPECT_TRUE((*c)->Close(nullptr).ok());
  std::vector<testutil::FakePosthog::Request> reqs = fake.Requests();
  // Close adds no request, since the flush interval has already sent the third event and nothing
  // is held.
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<json> events;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/batch/");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.content_encoding, "");
    json body = json::parse(r.body);
    EXPECT_EQ(body["api_key"], "phc_test_project");
    EXPECT_FALSE(body.contains("historical_migration"));
    for (auto& ev : body["batch"]) events.push_back(ev);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "app_run_started");
  EXPECT_EQ(events[2]["event"], "app_telemetry_enabled");
  for (const json& ev : events) {
    // A json object iterates in key order, so the expected list is sorted. It is compared whole,
    // so one extra member let through by FilterWireBatch fails the test.
    std::vector<std::string> keys;
    for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"distinct_id", "event", "properties", "timestamp", "uuid"}));
    EXPECT_EQ(ev["distinct_id"], kID);
    const json& p = ev["properties"];
    EXPECT_EQ(p["schema_version"], 1);
    EXPECT_EQ(p["source"], "tarnwick_app");
    EXPECT_EQ(p["app_version"], "v0.9.3");
    EXPECT_EQ(p["surface"], "cli_web");
    EXPECT_EQ(p["$geoip_disable"], true);
    EXPECT_EQ(p["$process_person_profile"], false);
    EXPECT_FALSE(p.contains("$is_server"));
  }
  EXPECT_EQ(events[1]["properties"]["count"], 3);
  EXPECT_EQ(events[1]["properties"]["outcome"], "success");
}

TEST(WireTest, FailingServiceGetsTwoTries) {
  testutil::FakePosthog fake;
  ASSERT_TRUE(fake.Start());
  // With max_retries at 1 a failing batch gets 1 + 1 = 2 requests. The batch is then given up,
  // which Close does not report as an error.
  fake.SetStatus(503);
  TelemetryConfig cfg = WireConfig(fake);
  cfg.batch_size = 1;
  auto c = New(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Capture({"app_telemetry_enabled", {}}));
  ASSERT_TRUE(fake.WaitForRequests(2, 5s));
  EXPECT_TRUE((*c)->Close(nullptr).ok());
  EXPECT_EQ(fake.Requests().size(), 2u);
  // Equal bodies mean that the second try repeats the event's uuid and timestamp instead of making
  // new ones.
  EXPECT_EQ(fake.Requests()[0].body, fake.Requests()[1].body);
}

TEST(WireTest, HangingServiceDoesNotHoldCloseBeyondItsDeadline) {
  testutil::FakePosthog fake;
  ASSERT_TRUE(fake.Start());
  fake.SetHang(true);
  TelemetryConfig cfg = WireConfig(fake);
  cfg.batch_size = 1;
  auto c = New(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Capture({"app_telemetry_enabled", {}}));
  ASSERT_TRUE(fake.WaitForRequests(1, 5s));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  // The worker has only to hand its message over, so the hanging upload is left to
  // CloseWithContext, which must return an error once the 500 ms are up.
  base::Status st = (*c)->Close(&ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  // The deadline is 0.5 s; the bound leaves room for a loaded machine.
  EXPECT_LT(took, 2s);
}

// With upload 0 in flight, messages 1 to 4 take the four places of max_pending_batches and message
// 5 finds none left. Its Enqueue still returns OK, because a dropped batch is not a refusal; the
// gap shows only in the counts, 0 to 4.
TEST(ClientTest, FifthWaitingBatchIsDropped) {
  testutil::FakePosthog fake;
  ASSERT_TRUE(fake.Start());
  fake.SetHang(true);
  ClientConfig cc;
  cc.api_key = "phc_test_project";
  cc.endpoint = fake.Url();
  cc.batch_size = 1;
  // Five seconds each, so that the held upload does not time out and get retried before the
  // release, which would repeat a count.
  cc.shutdown_timeout = 5s;
  cc.upload_timeout = 5s;
  cc.transport = DefaultTransport();
  auto client = NewPosthogClient(cc);
  ASSERT_TRUE(client.ok());
  auto msg = [](int i) {
    Message m;
    m.distinct_id = kID;
    m.event = "app_restart_reconciled";
    m.properties = {{"count", int64_t{i}}};
    return m;
  };
  ASSERT_TRUE((*client)->Enqueue(msg(0)).ok());
  ASSERT_TRUE(fake.WaitForRequests(1, 5s));  // in flight, held
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE((*client)->Enqueue(msg(i)).ok());
  fake.SetHang(false);
  fake.Release();
  EXPECT_TRUE((*client)->CloseWithContext(nullptr).ok());
  std::vector<int> counts;
  for (const auto& r : fake.Requests())
    counts.push_back(json::parse(r.body)["batch"][0]["properties"]["count"]);
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3, 4}));
  // The closed client refuses the message, and this is the error the controller counts as a drop.
  EXPECT_FALSE((*client)->Enqueue(msg(9)).ok());
}

}  // namespace
}  // namespace tarnwick::telemetry
