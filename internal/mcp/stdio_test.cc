#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

  // Every line the server wrote that was not read yet. Only after Finish:
  // the server's side of the pipe is closed, so reading ends at its end.
  std::vector<json> Rest() {
    server_out_.reset();
    std::vector<json> lines;
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) lines.push_back(json::parse(line));
    return lines;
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
  EXPECT_EQ(json::parse(ReadLine()),
            json({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"result",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", {{"tools", json::object()}}},
                    {"serverInfo",
                     {{"name", "tarnwick"}, {"title", "tarnwick session history"}, {"version", "t"}}}}}}));
  // Blank lines and carriage returns are tolerated; notifications answer nothing.
  Send(
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\r\n");
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  Send("not json\n");
  EXPECT_EQ(
      json::parse(ReadLine()),
      json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}));
  // A last message without its line feed is still read.
  Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  client_out_.reset();
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
  base::Status st = Finish();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Rest(), std::vector<json>());  // nothing else was written
}

TEST_F(StdioTest, CancelledCallAnswersNothingWhileOthersAreServed) {
  Send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"list_sessions"}})"
       "\n");
  store_->entered.get_future().wait();
  Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
       "\n");
  // The reader is not held up by the call.
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", 4}, {"result", json::object()}}));
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow"}})"
       "\n");
  Send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
       "\n");
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}));
  client_out_.reset();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(Rest(), std::vector<json>());  // the cancelled call is never answered
}

TEST_F(StdioTest, ContextEndStopsARunningCall) {
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sessions"}})"
       "\n");
  store_->entered.get_future().wait();
  scope_.cancel();
  base::Status st = Finish();
  EXPECT_TRUE(st.ok()) << st.message();
  // Not a cancellation by the client: the call is answered, as a tool error.
  const json want = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"result", {{"content", {{{"type", "text"}, {"text", "context canceled"}}}}, {"isError", true}}}};
  EXPECT_EQ(Rest(), std::vector<json>{want});
}

// Search cursors at the end of the int64 range, over the transport as a
// client sends them: each call answers a page or a tool error, and the
// session goes on (a cursor of 2^63-1 once ended the process).
TEST_F(StdioTest, SearchCursorsAtTheEndOfTheRange) {
  for (const char* id : {"edge-1", "edge-2"}) {
    db::Session s;
    s.id = id;
    s.project = "p";
    s.machine = "local";
    s.agent = "claude";
    s.first_message = "zephyr wind";
    s.started_at = "2026-01-05T10:00:00Z";
    s.ended_at = "2026-01-05T11:00:00Z";
    s.message_count = 1;
    s.user_message_count = 1;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    db::Message m;
    m.session_id = id;
    m.ordinal = 0;
    m.role = "user";
    m.content = "zephyr wind";
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = "2026-01-05T10:00:00Z";
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, {m}).ok());
  }
  struct {
    const char* cursor;  // the JSON text of the argument
    std::string error;   // the tool error's text; "" for a page
    size_t results = 0;
  } cases[] = {
      {"9223372036854775807", "cursor out of range: at most 9223372036854775797 with limit 10"},
      {"9223372036854775797", "", 0},  // the page of 10 that ends at 2^63-1
      {"9223372036854775757", "", 0},
      {"-9223372036854775808", "", 2},
      {"18446744073709551615",
       "invalid arguments for tool \"search_sessions\": property \"cursor\": 18446744073709551615 is "
       "outside the signed 64-bit integer range"},
      {"1e308",
       "invalid arguments for tool \"search_sessions\": property \"cursor\": 1e+308 is outside the "
       "signed 64-bit integer range"},
      {"-1", "", 2},
      {"0", "", 2},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    Send(
        std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(++id) +
        R"(,"method":"tools/call","params":{"name":"search_sessions","arguments":{"query":"zephyr","cursor":)" +
        c.cursor + "}}}\n");
    const std::string line = ReadLine();
    ASSERT_FALSE(line.empty()) << "no answer";
    const json reply = json::parse(line);
    ASSERT_EQ(reply["id"], id) << line;
    const json& result = reply["result"];
    if (!c.error.empty()) {
      EXPECT_EQ(result, json({{"content", {{{"type", "text"}, {"text", c.error}}}}, {"isError", true}}));
      continue;
    }
    EXPECT_FALSE(result.contains("isError")) << line;
    const json page = json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(page["results"].size(), c.results) << line;
    EXPECT_FALSE(page.contains("next_cursor")) << line;
  }
  Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
       "\n");
  EXPECT_EQ(json::parse(ReadLine()), json({{"jsonrpc", "2.0"}, {"id", "after"}, {"result", json::object()}}));
  client_out_.reset();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(Rest(), std::vector<json>());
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
