#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/fd.h"
#include "internal/db/db.h"
#include "internal/mcp/mcp.h"
#include "internal/testutil/forwarding_store.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

// list_sessions waits for its context to end.
class WaitingStore : public testutil::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<db::SessionPage> ListSessions(const base::Context& ctx, const db::SessionFilter&) override {
    entered.set_value();
    ctx.Wait();
    return ctx.Err();
  }
  std::promise<void> entered;
};

// ServeStdio on two pipes, on a thread.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    store_ = std::make_unique<WaitingStore>(db_.get());
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    server_in_.reset(in[0]);
    client_out_.reset(in[1]);
    client_in_.reset(out[0]);
    server_out_.reset(out[1]);
    done_ = std::async(std::launch::async, [this] {
      return ServeStdio(scope_.ctx, store_.get(), "t", nullptr, server_in_.get(), server_out_.get());
    });
  }

  void Send(const std::string& text) {
    ASSERT_EQ(::write(client_out_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line the server wrote, "" after 10 s without one.
  std::string ReadLine() {
    while (true) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {client_in_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(client_in_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  base::Status Finish() {
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return done_.get();
  }

  testutil::TempDir dir_{"mcp-stdio"};
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<WaitingStore> store_;
  base::WithCancelResult scope_ = base::WithCancel(base::Context::Background());
  base::UniqueFd server_in_, server_out_, client_in_, client_out_;
  std::future<base::Status> done_;
  std::string pending_;
};

TEST_F(StdioTest, OneMessagePerLineAndCleanEndOfInput) {
  Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
       "\n");
  EXPECT_EQ(json::parse(ReadLine())["result"]["protocolVersion"], "2025-06-18");
  // Blank lines and carriage returns are tolerated; notifications answer nothing.
  Send(
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\r\n");
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  Send("not json\n");
  EXPECT_EQ(json::parse(ReadLine())["error"]["code"], -32700);
  // A last message without its line feed is still read.
  Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  client_out_.reset();
  EXPECT_EQ(json::parse(ReadLine())["id"], 3);
  base::Status st = Finish();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadLine(), "");  // nothing else was written
}

TEST_F(StdioTest, CancelledCallAnswersNothingWhileOthersAreServed) {
  Send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"list_sessions"}})"
       "\n");
  store_->entered.get_future().wait();
  Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
       "\n");
  EXPECT_EQ(json::parse(ReadLine())["id"], 4);  // the reader is not held up by the call
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})"
       "\n");
  Send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
       "\n");
  EXPECT_EQ(json::parse(ReadLine())["id"], 5);
  client_out_.reset();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(ReadLine(), "");
}

TEST_F(StdioTest, ContextEndStopsARunningCall) {
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sessions"}})"
       "\n");
  store_->entered.get_future().wait();
  scope_.cancel();
  base::Status st = Finish();
  EXPECT_TRUE(st.ok()) << st.message();
}

TEST_F(StdioTest, ClosedOutputEndsTheSession) {
  ::signal(SIGPIPE, SIG_IGN);  // as the command does
  client_in_.reset();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n");
  // The reply cannot be written: the session ends as if the client had left.
  EXPECT_TRUE(Finish().ok());
}

}  // namespace
}  // namespace tarnwick::mcp
