#include "internal/server/http/respond.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/server/http/budget.h"
#include "internal/server/http/listener.h"
#include "internal/server/http/recorder.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;

Request Get(const std::string& target, base::Context ctx = base::Context::Background()) {
  auto r = Request::New("GET", target, {}, {}, "127.0.0.1:5000", ctx);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(WriteJSONTest, JsonTypeEscapedValueAndOneLineFeed) {
  ResponseRecorder w;
  WriteJSON(w, 201, [](base::JsonWriter& j) { j.BeginObject().KV("html", "<a&b>").EndObject(); });
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"html\":\"\\u003ca\\u0026b\\u003e\"}\n");

  ResponseRecorder e;
  WriteError(e, 404, "session not found");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.body(), "{\"error\":\"session not found\"}\n");
}

TEST(WriteJSONTest, EncodingFailureKeepsTheStatusAndWritesNothing) {
  testing::LogCapture log;
  ResponseRecorder w;
  WriteJSON(w, 200, [](base::JsonWriter& j) { j.BeginObject().Key("x").Raw("{not json").EndObject(); });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_NE(log.Find("writeJSON: encoding response: "), "");
}

TEST(ParseIntParamTest, AcceptsDecimalIntegersAndRefusesTheRest) {
  struct {
    const char* query;
    bool ok;
    int64_t want;
  } cases[] = {
      {"", true, 0},
      {"limit=", true, 0},
      {"other=5", true, 0},
      {"limit=007", true, 7},
      {"limit=%2B7", true, 7},  // a plus sign sent escaped
      {"limit=-12", true, -12},
      {"limit=-9223372036854775808", true, INT64_MIN},
      {"limit=5&limit=x", true, 5},  // only the first value counts
      {"limit=+7", false, 0},        // an unescaped plus is a space
      {"limit=7.5", false, 0},
      {"limit=9223372036854775808", false, 0},
      {"limit=abc", false, 0},
      {"limit=-", false, 0},
      {"limit=1e3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w;
    int64_t v = -1;
    EXPECT_EQ(ParseIntParam(w, Get(std::string("/x?") + c.query), "limit", &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
      EXPECT_EQ(w.status(), 0);  // nothing written
    } else {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body(), "{\"error\":\"invalid limit parameter\"}\n");
    }
  }
}

TEST(ErrorAnswersTest, ContextAndReadOnlyErrors) {
  // A damaged page as SQLite reports it, and as a handle that reads only
  // reports it once it has met the file changed under its read.
  const base::Status malformed = base::Status::Corruption("database disk image is malformed");
  const base::Status changed = base::Status::WrapWithText(
      malformed,
      "the index could not be read as it stood while it is open for reading only (another process may write "
      "it); it is read again: database disk image is malformed",
      std::make_shared<db::IndexChangedDetail>());
  struct {
    base::Status err;
    bool context_handled;
    int context_status;
    bool read_only_handled;
  } cases[] = {
      {base::kErrCanceled, true, 0, false},
      {base::Wrapf(base::kErrCanceled, "listing sessions"), true, 0, false},
      {base::Wrapf(base::kErrDeadlineExceeded, "listing sessions"), true, 504, false},
      {base::Wrapf(changed, "searching"), true, 503, false},
      {base::Wrapf(malformed, "searching"), false, 0, false},
      {base::Wrapf(db::kErrReadOnly, "renaming"), false, 0, true},
      {base::Errorf("disk I/O error"), false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    ResponseRecorder w;
    EXPECT_EQ(HandleContextError(w, c.err), c.context_handled);
    EXPECT_EQ(w.status(), c.context_status);
    if (c.context_status == 504) {
      EXPECT_EQ(w.body(), "{\"error\":\"gateway timeout\"}\n");
    }
    if (c.context_status == 503) {
      EXPECT_EQ(w.body(),
                "{\"error\":\"the index changed while it was read (another process writes it); it is read "
                "again: try again\"}\n");
    }
    ResponseRecorder r;
    EXPECT_EQ(HandleReadOnly(r, c.err), c.read_only_handled);
    EXPECT_EQ(r.status(), c.read_only_handled ? 501 : 0);
    if (c.read_only_handled) {
      EXPECT_EQ(r.body(), "{\"error\":\"not available in remote mode\"}\n");
    }
  }
}

class WithTimeoutTest : public ::testing::Test {
 protected:
  void TearDown() override { tracker_->Wait(); }
  std::shared_ptr<TaskTracker> tracker_ = std::make_shared<TaskTracker>();
};

TEST_F(WithTimeoutTest, AFastHandlerAnswersWithItsOwnReply) {
  auto h = WithTimeout(
      [](ResponseWriter& w, const Request& r) {
        w.header().Set("X-Inner", "1");
        w.header().Set("Content-Type", "text/plain");
        w.WriteHeader(201);
        w.Write("made ");
        w.Write(r.Query("what"));
      },
      milliseconds(2000), tracker_);
  ResponseRecorder w;
  h(w, Get("/x?what=it"));
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.Header("X-Inner"), "1");
  EXPECT_EQ(w.Header("Content-Type"), "text/plain");
  EXPECT_EQ(w.body(), "made it");
}

TEST_F(WithTimeoutTest, ASlowHandlerIsAnswered503AndItsLateReplyDropped) {
  std::atomic<bool> late_write_ok{true};
  std::atomic<bool> saw_deadline{false};
  // The handler goes on only once the request has been answered: the answer
  // cannot have waited for it.
  std::promise<void> answered;
  std::shared_future<void> answered_seen = answered.get_future().share();
  auto h = WithTimeout(
      [&](ResponseWriter& w, const Request& r) {
        r.context().Wait();  // like a store call that honours the deadline
        saw_deadline = r.context().Err().Is(base::kErrDeadlineExceeded);
        EXPECT_EQ(answered_seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        w.header().Set("X-Late", "1");
        WriteError(w, 504, "gateway timeout");
        late_write_ok = w.Write("more");
      },
      milliseconds(100), tracker_);
  ResponseRecorder w;
  h(w, Get("/x"));
  answered.set_value();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"request timed out\"}");
  tracker_->Wait();  // the inner handler has run to its end
  EXPECT_TRUE(saw_deadline);
  EXPECT_FALSE(late_write_ok);
  EXPECT_EQ(w.Header("X-Late"), "");
  EXPECT_EQ(w.body(), "{\"error\":\"request timed out\"}");
}

TEST_F(WithTimeoutTest, AClientThatGoesAwayGets503WithoutBody) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> entered;
  auto h = WithTimeout(
      [&entered](ResponseWriter&, const Request& r) {
        entered.set_value();
        r.context().Wait();
      },
      milliseconds(5000), tracker_);
  // The client leaves while the handler runs.
  std::thread canceller([cancel = cancel, seen = entered.get_future()]() mutable {
    seen.wait();
    cancel();
  });
  ResponseRecorder w;
  h(w, Get("/x", ctx));
  canceller.join();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "");
}

TEST_F(WithTimeoutTest, A503OfTheHandlerGetsTheJsonTypeUnlessItChoseOne) {
  struct {
    const char* content_type;
    const char* want;
  } cases[] = {{nullptr, "application/json"}, {"text/plain", "text/plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto h = WithTimeout(
        [&](ResponseWriter& w, const Request&) {
          if (c.content_type) w.header().Set("Content-Type", c.content_type);
          w.WriteHeader(503);
        },
        milliseconds(2000), tracker_);
    ResponseRecorder w;
    h(w, Get("/x"));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.Header("Content-Type"), c.want);
  }
}

TEST_F(WithTimeoutTest, AFailureOfTheHandlerIsRaisedOnTheRequestThread) {
  auto h = WithTimeout([](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); },
                       milliseconds(2000), tracker_);
  ResponseRecorder w;
  EXPECT_THROW(h(w, Get("/x")), std::runtime_error);
  EXPECT_EQ(w.status(), 0);
}

// A recorder whose request has a memory account, as a connection's has.
class AccountedRecorder : public ResponseRecorder {
 public:
  explicit AccountedRecorder(std::shared_ptr<MemoryAccount> account) : account_(std::move(account)) {}
  std::shared_ptr<MemoryAccount> memory() override { return account_; }

 private:
  std::shared_ptr<MemoryAccount> account_;
};

// The buffered reply is charged to the request's account while it is
// held and given back once sent; when the budget has no room for it (what
// holds the memory will not let go), the reply is 503 with Retry-After,
// none of the handler's bytes.
TEST_F(WithTimeoutTest, TheBufferedReplyIsChargedAndRefusedWhenThereIsNoRoom) {
  constexpr size_t kKiB = 1024;
  // A share of 256 KiB; a charge that finds no room waits 100 ms.
  MemoryBudget budget(1024 * kKiB, 4, std::chrono::seconds(1), milliseconds(100));
  const std::string reply(512 * kKiB, 'r');
  std::atomic<size_t> held_after_write{0};
  std::atomic<bool> write_ok{false};
  std::shared_ptr<MemoryAccount> account;
  auto h = WithTimeout(
      [&](ResponseWriter& w, const Request&) {
        w.header().Set("X-Inner", "1");
        write_ok = w.Write(reply);
        held_after_write = account->held();
      },
      milliseconds(30000), tracker_);
  struct {
    const char* name;
    size_t others;  // held by a request that never lets go
    bool want_busy;
  } cases[] = {
      {"room in the budget", 0, false},
      {"the budget used up", 900 * kKiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stalled by its client, but it will not let go.
    auto other = budget.Open([] {}, [] { return std::chrono::seconds(5); });
    other->Force(c.others);
    account = budget.Open([] {}, nullptr);
    AccountedRecorder w(account);
    h(w, Get("/x"));
    tracker_->Wait();
    if (c.want_busy) {
      EXPECT_FALSE(write_ok.load());
      EXPECT_EQ(w.status(), 503);
      EXPECT_EQ(w.Header("Retry-After"), "1");
      EXPECT_EQ(w.Header("X-Inner"), "");
      EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(kBusyError) + "\"}\n");
    } else {
      EXPECT_TRUE(write_ok.load());
      EXPECT_GE(held_after_write.load(), reply.size());
      EXPECT_EQ(w.status(), 200);
      EXPECT_TRUE(w.body() == reply);
    }
    EXPECT_EQ(account->held(), 0u);
    account->Close();
    other->Close();
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A client that resets its connection while a time-limited reply goes
// out: the failed write cancels the request, and the cancellation's
// callback must not wait for the reply's own lock. Each connection's
// request must end, and the listener go idle.
TEST_F(WithTimeoutTest, AClientThatResetsWhileTheReplyGoesOutLeavesNothingStuck) {
  const std::string reply(4 << 20, 'x');
  internal::ListenerSettings s;
  s.host = "127.0.0.1";
  s.handler =
      WithTimeout([&](ResponseWriter& w, const Request&) { w.Write(reply); }, milliseconds(30000), tracker_);
  auto listener = std::make_unique<internal::Listener>(std::move(s));
  ASSERT_TRUE(listener->Bind().ok());
  std::thread serve([&] { (void)listener->Serve(); });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    testing::RawClient client(listener->port(), /*rcvbuf=*/4096);
    ASSERT_TRUE(client.Get("/x"));
    ASSERT_TRUE(client.WaitFor("\r\n\r\n", milliseconds(10000)));
    linger reset{1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    client.Close();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  const base::Status idle = listener->WaitIdle(ctx);
  cancel();
  EXPECT_TRUE(idle.ok()) << "a request is stuck: " << idle.message();
  listener->BeginShutdown();
  serve.join();
  if (!idle.ok()) {
    (void)listener.release();  // its stuck threads would hold the destructor for ever
    return;
  }
  listener.reset();
}

}  // namespace
}  // namespace tarnwick::server
