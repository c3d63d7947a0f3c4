/*
 * Exercises the run runtime from its small parts up to a full resync: address validation, data
 * directory locks, the archiving of a chat run as JSONL, and the controller that admits, quiesces
 * and stops runs. The fixtures point TARNWICK_HOME at a temporary directory, so transcripts land
 * there and vanish with the test. Controller tests share one database, server and config made in
 * SetUp, adjust the config or environment first, and then call Configure. A successful
 * QuiesceForResync hands back a release function, and admission stays paused until that function
 * is called. The last test ties it together: the sync engine calls QuiesceForResync through its
 * quiescer while a run is streaming.
 */
#include "cmd/tarnwick/run_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/transcript.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/runs.h"
#include "internal/runs/cloud_test_util.h"
#include "internal/server/server.h"
#include "internal/server/statefile.h"
#include "internal/sync/engine.h"
#include "internal/testutil/fake_corvane.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::cmd {
namespace {

using std::chrono::milliseconds;
using testutil::FakeCorvane;

// Sets an environment variable for the life of the object.
class RunRuntimeEnv {
 public:
  // An absent value removes the variable, while an empty string sets it to empty; the address
  // cases further down use both. Only the pointer to the name is kept, so the name must outlive
  // the object, as the string literals used here do.
  RunRuntimeEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may go stale once
    // setenv or unsetenv changes the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // Puts back the earlier value, or removes the variable if there was none. Nested objects for one
  // name unwind correctly because C++ destroys locals in reverse order.
  ~RunRuntimeEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ValidateAgentServiceURLTest, Addresses) {
  struct Case {
    std::string raw;
    std::string want;  // the normal form, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://agent.example.com/base/", "https://agent.example.com/base/", true},
      {"HTTPS://Agent.Example.com", "https://Agent.Example.com", true},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123", true},
      {"http://127.9.9.9/x", "http://127.9.9.9/x", true},
      {"http://[::1]:80/", "http://[::1]:80/", true},
      {"http://LOCALHOST:3000", "http://LOCALHOST:3000", true},
      {"http://example.com",
       "invalid agent service URL \"http://example.com\": http is allowed only for loopback hosts", false},
      {"http://10.0.0.1:8080",
       "invalid agent service URL \"http://10.0.0.1:8080\": http is allowed only for loopback hosts", false},
      {"http://localhost.example.com",
       "invalid agent service URL \"http://localhost.example.com\": http is allowed only for loopback hosts",
       false},
      {"https://user:pw@agent.example.com",
       "invalid agent service URL \"https://user:pw@agent.example.com\": credentials, query, and fragment "
       "are not "
       "allowed",
       false},
      {"https://agent.example.com/?a=1",
       "invalid agent service URL \"https://agent.example.com/?a=1\": credentials, query, and fragment are "
       "not allowed",
       false},
      {"https://agent.example.com/#top",
       "invalid agent service URL \"https://agent.example.com/#top\": credentials, query, and fragment are "
       "not allowed",
       false},
      {"agent.example.com:8080",
       "invalid agent service URL \"agent.example.com:8080\": expected an absolute HTTP(S) URL", false},
      {"/agent", "invalid agent service URL \"/agent\": expected an absolute HTTP(S) URL", false},
      {"ftp://agent.example.com",
       "invalid agent service URL \"ftp://agent.example.com\": expected an absolute HTTP(S) URL", false},
      {"https://", "invalid agent service URL \"https://\": expected an absolute HTTP(S) URL", false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ValidateAgentServiceURL(c.raw);
    EXPECT_EQ(got.ok(), c.ok) << c.raw;
    // One comparison serves both outcomes: the value is read only when the result is OK, and the
    // message otherwise.
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.raw;
  }
  // A parse failure keeps the parser's text behind the prefix.
  base::Result<std::string> bad = ValidateAgentServiceURL("https://agent example.com");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text belongs to the parser and is left open.
  EXPECT_EQ(bad.status().message().rfind("invalid agent service URL: parse ", 0), 0u)
      << bad.status().message();
}

// The lock checks must tell this process from others: a server that is starting would otherwise be
// stopped by the lock it has just written itself.
TEST(OtherServerHoldsDataDirTest, OwnLockIsLeftOut) {
  testutil::TempDir dir("tw-owner");
  EXPECT_FALSE(server::OtherServerHoldsDataDir(dir.path()));
  server::WriteStartupLock(dir.path());
  EXPECT_FALSE(server::OtherServerHoldsDataDir(dir.path())) << "this process's own start-up lock";
  // The same directory gives the opposite answer here, because IsServerActive counts this
  // process's own start-up lock and OtherServerHoldsDataDir does not.
  EXPECT_TRUE(server::IsServerActive(dir.path()));

  // The start-up lock of another live process holds the directory; once
  // that process is gone, it no longer does.
  const pid_t other = ::fork();
  // The child does nothing but wait, which keeps its pid live until it is killed. It leaves
  // through _exit so that it never runs the exit handlers or remaining tests it inherited from the
  // parent.
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  // A failed fork returns -1, and kill with -1 would signal every process this user may signal, so
  // the test must stop here in that case.
  ASSERT_GT(other, 0);
  // The lock is forged on the child's behalf: its pid is both the suffix of the file name and the
  // content.
  dir.Write("server.starting." + std::to_string(other), std::to_string(other));
  EXPECT_TRUE(server::OtherServerHoldsDataDir(dir.path()));
  ::kill(other, SIGKILL);
  // Killing is not enough. Until waitpid collects it, the child remains as a zombie and its pid
  // still exists, so the check below could still find it.
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_FALSE(server::OtherServerHoldsDataDir(dir.path()));
  server::RemoveStartupLock(dir.path());
}

// The order of the members matters: env_ reads home_.path() while it is being built, so home_ must
// come first. On destruction the variable is restored before the directory is removed.
class ArchiveAgentRunTest : public ::testing::Test {
 protected:
  testutil::TempDir home_{"tw-archive-run"};
  RunRuntimeEnv env_{"TARNWICK_HOME", home_.path()};
  std::string Transcript(const std::string& id) {
    return testutil::ReadFile(home_.path() + "/agent/sessions/" + id + ".jsonl");
  }
};

// The stored time, not the time of the call, must appear in the header's createdAt and in the
// timestamp of both the user and the assistant record.
TEST_F(ArchiveAgentRunTest, StampsBothRecordsWithTheStoredTime) {
  runs::ArchiveRequest req{.run_id = "run-1",
                           .session_id = "chat-1",
                           .title = "T",
                           .user_text = "q",
                           .assistant_text = "a",
                           .assistant_message_id = "m1",
                           .model = "gpt",
                           .suggested_actions = {"more"},
                           .trajectory = "[1]"};
  ASSERT_TRUE(ArchiveAgentRun(base::Context::Background(), req, "2026-02-03T04:05:06.789Z").ok());
  // The match is exact, so key order and line ends count too. The trajectory goes in as raw JSON:
  // the string "[1]" becomes the array [1], not a quoted string.
  EXPECT_EQ(Transcript("chat-1"),
            R"({"version":"1","sessionId":"chat-1","title":"T","createdAt":"2026-02-03T04:05:06.789Z"})"
            "\n"
            R"({"role":"user","content":"q","timestamp":"2026-02-03T04:05:06.789Z","runId":"run-1"})"
            "\n"
            R"({"role":"assistant","content":"a","timestamp":"2026-02-03T04:05:06.789Z","runId":"run-1",)"
            R"("messageId":"m1","model":"gpt","suggestedActions":["more"],"trajectory":[1]})"
            "\n");
  // A second delivery of the same run writes nothing.
  ASSERT_TRUE(ArchiveAgentRun(base::Context::Background(), req, "2026-02-03T09:00:00Z").ok());
  const std::string after = Transcript("chat-1");
  // Three line ends are the header, the user record and the assistant record. The later time
  // passed to the second call makes no difference, as the transcript already has this run.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
}

TEST_F(ArchiveAgentRunTest, RefusalsAndFallbacks) {
  EXPECT_EQ(ArchiveAgentRun(base::Context::Background(),
                            runs::ArchiveRequest{.session_id = "s", .user_text = "q"}, "2026-02-03T04:05:06Z")
                .message(),
            "run ID required");
  // The refusal must come before anything is written: not even a header line for the session may
  // be left behind.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/agent/sessions/s.jsonl"));
  // The context is cancelled before the call, so the archive has to report kErrCanceled instead of
  // writing under a context that has already ended.
  const base::WithCancelResult ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(
      ArchiveAgentRun(ended.ctx, runs::ArchiveRequest{.run_id = "r", .session_id = "s", .user_text = "q"}, "")
          .Is(base::kErrCanceled));

  // A stored time that does not parse: the records carry the delivery time.
  const timeutil::Time before = timeutil::Time::Now();
  ASSERT_TRUE(ArchiveAgentRun(base::Context::Background(),
                              runs::ArchiveRequest{.run_id = "r", .session_id = "s", .user_text = "q"},
                              "yesterday")
                  .ok());
  const std::string text = Transcript("s");
  // The header line uses createdAt, so the first match is the timestamp of the user record.
  const size_t at = text.find(R"("timestamp":")");
  ASSERT_NE(at, std::string::npos);
  // The searched text `"timestamp":"` is 13 characters long, so at + 13 is the first character of
  // the value. The length is the position of the closing quote minus that start.
  const std::string stamp = text.substr(at + 13, text.find('"', at + 13) - at - 13);
  // The bound is moved slightly before the clock reading. A stamp written with fewer digits than
  // the clock has would otherwise seem to lie before it.
  EXPECT_FALSE(timeutil::ParseRFC3339(stamp).Before(before.Add(-1000000))) << stamp;
  // Empty optional fields stay out of the records.
  EXPECT_EQ(text.find("messageId"), std::string::npos);
  // The search covers the whole text, which works because the only user content is "q" and cannot
  // contain a key name.
  EXPECT_EQ(text.find("model"), std::string::npos);
  EXPECT_EQ(text.find("suggestedActions"), std::string::npos);
}

// Members are destroyed in reverse order: the server goes before the database it points to, and
// the database before the directory that holds its file. Controllers are locals of the tests, so
// they are gone before any of these.
class RunRuntimeControllerTest : public ::testing::Test {
 protected:
  // The context runs are admitted under.
  const base::Context admission = base::Context::Background();
  void SetUp() override {
    base::SetLogOutputDiscard();
    cfg_.data_dir = dir_.path();
    auto opened = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    db_ = std::move(opened).value();
    // The options are derived from cfg_ here, after data_dir has been set. Changes a test makes to
    // cfg_ later reach the controller through Configure, but this server was built without them.
    server::Options opts = server::OptionsFromConfig(cfg_);
    srv_ = server::Server::New(std::move(opts), db_.get());
  }
  // The log target is shared by the whole process, so it is put back for the tests that follow.
  void TearDown() override { base::SetLogOutputStderr(); }

  // The controller is given plain pointers to the fixture's database, server and config, so these
  // must outlive it. Set cfg_ and the environment before this call.
  base::Result<std::unique_ptr<RunRuntimeController>> Configure(
      const base::Context& ctx = base::Context::Background()) {
    return RunRuntimeController::Configure(
        ctx, RunRuntimeDeps{.db = db_.get(),
                            .server = srv_.get(),
                            .tokens = std::make_shared<runs::testing::CountingTokens>(false),
                            .cfg = &cfg_});
  }
  // A runner for this key exists only when an agent address was accepted, which makes it the
  // visible sign of which address setting took effect.
  bool SupportsChat(RunRuntimeController& c) {
    return c.manager().Supports(runs::RunnerKey{"chat", "cloud"});
  }

  testutil::TempDir dir_{"tw-run-runtime"};
  RunRuntimeEnv home_{"TARNWICK_HOME", dir_.path()};
  config::Config cfg_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<server::Server> srv_;
};

// The environment is weighed against the configured address. In the last row a bad variable fails
// Configure even though the configured address is valid, so there is no falling back from one to
// the other.
TEST_F(RunRuntimeControllerTest, AgentServiceAddresses) {
  struct Case {
    std::optional<std::string> env;
    std::string configured;
    bool runner;
    // Empty when Configure should succeed.
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "", false, ""},
      {"", "", false, ""},
      {"https://agent.example.com", "", true, ""},
      {"http://127.0.0.1:9", "", true, ""},
      {std::nullopt, "http://127.0.0.1:9", true, ""},
      {"http://example.com", "https://agent.example.com", false,
       "invalid agent service URL \"http://example.com\": http is allowed only for loopback hosts"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from the environment the test was
    // launched with.
    RunRuntimeEnv env("TARNWICK_AGENT_SERVICE_URL", c.env);
    cfg_.agent_service_url = c.configured;
    base::Result<std::unique_ptr<RunRuntimeController>> got = Configure();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.configured;
      EXPECT_EQ(got.status().message(), c.error);
      // No controller was made in this case, so there is nothing to look at or shut down.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(SupportsChat(**got), c.runner) << (c.env ? *c.env : "<unset>") << " / " << c.configured;
    // The controller is stopped before the next case configures another one on the same database
    // and server.
    EXPECT_TRUE((*got)->Shutdown(base::Context::Background()).ok());
  }
}

TEST_F(RunRuntimeControllerTest, ShutdownTwiceAndQuiesceAfterIt) {
  base::Result<std::unique_ptr<RunRuntimeController>> c = Configure();
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE((*c)->Shutdown(base::Context::Background()).ok());
  // The second Shutdown is timed because it has nothing left to drain: it must succeed promptly
  // and not wait for a manager that has already stopped.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE((*c)->Shutdown(base::Context::Background()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

  base::Result<std::function<void()>> q = (*c)->QuiesceForResync(base::Context::Background());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(), "quiescing runs: run manager stopped");
  // The added prefix must not hide the cause, as callers tell a stopped manager from other
  // failures by this error and not by its text.
  EXPECT_TRUE(q.status().Is(runs::kErrManagerStopped));
  // The dispatcher was released: it can be quiesced again at once.
  const base::WithCancelResult limit =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // Had the failed call above kept its hold, this one would wait until the limit and report a
  // passed deadline, as in the next test. The time limit also turns a hang into a failure.
  q = (*c)->QuiesceForResync(limit.ctx);
  EXPECT_EQ(q.status().message(), "quiescing runs: run manager stopped");
}

TEST_F(RunRuntimeControllerTest, QuiesceHeldBlocksTheNextUntilItsContextEnds) {
  base::Result<std::unique_ptr<RunRuntimeController>> c = Configure();
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The value is the release function, and the hold lasts until it is called.
  base::Result<std::function<void()>> first = (*c)->QuiesceForResync(base::Context::Background());
  ASSERT_TRUE(first.ok()) << first.status().message();
  {
    const base::WithCancelResult limit = base::WithTimeout(base::Context::Background(), milliseconds(100));
    base::Result<std::function<void()>> second = (*c)->QuiesceForResync(limit.ctx);
    // The text names run archives, where the stopped manager gave "quiescing runs". The second
    // caller is therefore stuck waiting for the archive hold that the first one has.
    EXPECT_EQ(second.status().message(), "quiescing run archives: context deadline exceeded");
  }
  // Admission is paused while quiesced.
  const runs::Params params{.kind = "chat", .backend = "cloud", .agent_session_ref = "s", .payload = "{}"};
  // Start must refuse at once with its own error, so that a caller can tell a passing pause from a
  // manager that has stopped.
  EXPECT_TRUE((*c)->manager()
                  .Start(&admission, "0123456789abcdef0123456789abcdef", params)
                  .status()
                  .Is(runs::kErrAdmissionPaused));
  (*first)();
  (*first)();  // acts once
  // Succeeds only if the first hold was fully given back and the repeated release did no harm to
  // the state.
  base::Result<std::function<void()>> third = (*c)->QuiesceForResync(base::Context::Background());
  ASSERT_TRUE(third.ok());
  (*third)();
  // A release after Shutdown leaves admission stopped.
  base::Result<std::function<void()>> fourth = (*c)->QuiesceForResync(base::Context::Background());
  ASSERT_TRUE(fourth.ok());
  // Shutdown runs while the fourth hold is still out, so it must not wait for that hold. The
  // release then comes late and must not reopen admission.
  EXPECT_TRUE((*c)->Shutdown(base::Context::Background()).ok());
  (*fourth)();
  // The error has to be the stopped manager, not a pause and not success: a success here would
  // mean that the late release had revived it.
  EXPECT_TRUE((*c)->QuiesceForResync(base::Context::Background()).status().Is(runs::kErrManagerStopped));
}

// A chat run streams from the fake service while a full resync runs: the
// run ends interrupted for maintenance, the ledger survives the swap, and
// admission opens again.
TEST_F(RunRuntimeControllerTest, ResyncInterruptsAStreamingRunAndKeepsTheLedger) {
  // Declared first so that it is destroyed last: the engine and then the controller go away while
  // the service they talk to is still there.
  FakeCorvane fake;
  ASSERT_TRUE(fake.Start());
  FakeCorvane::AgentScript script;
  // One delta arrives and then the stream is held open, so the run cannot finish by itself and is
  // certainly active when the resync begins.
  script.steps = {FakeCorvane::Frame("text.delta", R"({"text":"half"})"), FakeCorvane::Hold()};
  fake.SetAgentScript(script);
  // Must be in place before Configure, which reads the address while it builds the controller.
  RunRuntimeEnv env("TARNWICK_AGENT_SERVICE_URL", fake.Url());
  base::Result<std::unique_ptr<RunRuntimeController>> c = Configure();
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::unique_ptr<sync::Engine> engine = sync::NewEngine(db_.get(), {}, "local", {});
  RunRuntimeController* rt = c->get();
  // The engine keeps a callback holding the bare pointer rt, which is valid only while the
  // controller lives.
  engine->SetResyncQuiescer([rt](const base::Context& ctx) { return rt->QuiesceForResync(ctx); });

  const std::string payload = R"({"session_id":"chat-1","user_message":"hello"})";
  const runs::Params params{
      .kind = "chat", .backend = "cloud", .title = "T", .agent_session_ref = "chat-1", .payload = payload};
  const char* kFirst = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(rt->manager().Start(&admission, kFirst, params).ok());
  // Polls for at most 1000 times 10 ms, about 10 seconds. Once the service has the prompt the run
  // is under way; a resync started earlier might find no stream to interrupt.
  for (int i = 0; i < 1000 && fake.PromptCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(fake.PromptCount(), 1);

  sync::SyncStats stats = engine->ResyncAll(base::Context::Background(), nullptr);
  EXPECT_TRUE(stats.warnings.empty());
  // The ledger is opened on db_ after the resync, so this row is read from the database that took
  // the old one's place.
  base::Result<db::Run> run = db::RunLedger(*db_).GetRun(kFirst);
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->status, "interrupted");
  EXPECT_EQ(run->error, "run interrupted for database maintenance");

  // Admission is open again and the next run is admitted into the new file.
  FakeCorvane::AgentScript done;
  // The script is now a lone finish frame without a hold, so the second run completes on its own.
  done.steps = {FakeCorvane::Frame("finish", R"({"session_id":"chat-1","message_id":"m2","aborted":false})")};
  fake.SetAgentScript(done);
  const char* kSecond = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(rt->manager().Start(&admission, kSecond, params).ok());
  // Waits until the manager has no active run, again for about 10 seconds at most. If the time
  // runs out, the status check below fails.
  for (int i = 0; i < 1000 && rt->manager().ActiveCount() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(db::RunLedger(*db_).GetRun(kSecond).value().status, "completed");
  // The first run is read once more to show that its row stands beside the second one after new
  // writes.
  EXPECT_EQ(db::RunLedger(*db_).GetRun(kFirst).value().status, "interrupted");
  // The callback is cleared before the controller stops, so the engine no longer refers to a
  // controller that is going away.
  engine->SetResyncQuiescer(nullptr);
  EXPECT_TRUE(rt->Shutdown(base::Context::Background()).ok());
}

}  // namespace
}  // namespace tarnwick::cmd
