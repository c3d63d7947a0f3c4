/*
 * Feeds raw JSON-RPC text to Protocol::Handle and checks the parsed replies, or that there is
 * none. The fixture stacks a database in a temporary directory, a forwarding store that can hold
 * one tool open, and a Protocol, with one Connection shared by the messages of a test. Most tests
 * go through Send, which turns a reply into JSON. The cancellation tests instead run Handle on a
 * second thread, wait until the store reports that the call has arrived, and only then end it from
 * the test's own thread.
 */
#include "internal/mcp/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/db/db.h"
#include "internal/testutil/forwarding_store.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

// Blocks list_sessions until the call's context ends.
class BlockingStore : public testutil::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // The flag goes up before the wait, and Handle enters a call in the connection's map before it
  // runs the tool. So once a test sees `entered`, a cancellation by id will find the call. The
  // context's error is handed back as the store's failure, which becomes the text of the tool
  // error.
  base::Result<db::SessionPage> ListSessions(const base::Context& ctx, const db::SessionFilter&) override {
    entered = true;
    ctx.Wait();
    return ctx.Err();
  }
  // Atomic because the calling thread sets it while the test thread polls it. Nothing resets it,
  // so it marks only the first list_sessions call of a test.
  std::atomic<bool> entered{false};
};

// Each test gets a fresh database, store, Protocol and Connection, so ids in flight and the agreed
// revision don't carry over from one test to another.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    store_ = std::make_unique<BlockingStore>(db_.get());
    protocol_ = std::make_unique<Protocol>(store_.get(), "1.2.3", nullptr);
  }

  // Returns a null value when Handle gives no reply; a real reply is an object, so the two can't
  // be confused. Parsing is done without exceptions, so a malformed reply fails the expectation
  // with its text instead of throwing.
  json Send(const std::string& message) {
    std::optional<std::string> reply = protocol_->Handle(base::Context::Background(), message, conn_);
    if (!reply) return json();
    json out = json::parse(*reply, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << *reply;
    return out;
  }

  // Order matters from here on: each object is built on a plain pointer to the one above it, and
  // members are destroyed in reverse, so the Protocol goes before the store, the store before the
  // database, and the database before its directory.
  testutil::TempDir dir_{"mcp-protocol"};
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<BlockingStore> store_;
  std::unique_ptr<Protocol> protocol_;
  Connection conn_;
};

TEST_F(ProtocolTest, InitializeAgreesOnARevision) {
  struct {
    // Null stands for a client that names no revision. Handle then compares an empty string, finds
    // no match and offers the first entry of kProtocolVersions, just as it does for the older
    // 2025-03-26 and the later 2026-07-28.
    json asked;
    std::string want;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-11-25"},
      {"2026-07-28", "2025-11-25"}, {json(), "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.dump());
    json params = {{"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // The key is left out rather than sent as null: Handle rejects any protocolVersion that is
    // present but not a string, which would turn this case into an invalid-params error.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", params}};
    json out = Send(req.dump());
    // Compared as a whole, so a member added to the initialize result fails here until it is
    // listed.
    json want = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"result",
                  {{"protocolVersion", c.want},
                   {"capabilities", {{"tools", json::object()}}},
                   {"serverInfo",
                    {{"name", "tarnwick"}, {"title", "tarnwick session history"}, {"version", "1.2.3"}}}}}};
    EXPECT_EQ(out, want);
    // The connection is shared by all cases, so this also shows that a later initialize overwrites
    // the revision agreed before.
    EXPECT_EQ(conn_.protocol_version(), c.want);
  }
}

TEST_F(ProtocolTest, EmptyVersionShowsAsDev) {
  // The fixture's Protocol has a version set, so this needs its own; the substitution happens
  // once, in the constructor.
  Protocol p(store_.get(), "", nullptr);
  Connection conn;
  auto reply = p.Handle(
      base::Context::Background(),
      R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})", conn);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["result"]["serverInfo"]["version"], "dev");
  EXPECT_EQ(json::parse(*reply)["id"], "a");
}

TEST_F(ProtocolTest, Errors) {
  struct {
    std::string message;
    // Null where no usable id can be read: text that doesn't parse, a batch, or an id that is an
    // object. Handle looks for the id before it checks the envelope, so a message with a missing
    // or wrong "jsonrpc" is still answered under id 1.
    json id;
    int code;
  } cases[] = {
      {"{not json", json(), -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", json(), -32600},
      {R"({"id":1,"method":"ping"})", 1, -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1, -32600},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", json(), -32600},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", 2, -32600},
      {R"({"jsonrpc":"2.0","id":3})", 3, -32600},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", 4, -32601},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"drop_tables"}})", 5, -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})", 6, -32602},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})", 7, -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":5}})", 8, -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    json out = Send(c.message);
    EXPECT_EQ(out["jsonrpc"], "2.0");
    EXPECT_EQ(out["id"], c.id);
    EXPECT_EQ(out["error"]["code"], c.code);
    EXPECT_TRUE(out["error"]["message"].is_string());
  }
}

TEST_F(ProtocolTest, NotificationsAndResponsesGetNoReply) {
  // The cancellation names id 99, which isn't in flight: the lookup finds nothing and the message
  // is dropped like the unknown notification. The last message has no method but an id and a
  // result, which makes it a response.
  for (const char* m : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{}})",
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
                        R"({"jsonrpc":"2.0","id":5,"result":{}})"}) {
    SCOPED_TRACE(m);
    EXPECT_FALSE(protocol_->Handle(base::Context::Background(), m, conn_).has_value());
  }
  // A request on the same connection is still answered after the dropped messages.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"),
            json({{"jsonrpc", "2.0"}, {"id", 9}, {"result", json::object()}}));
}

TEST_F(ProtocolTest, ToolsListNamesSixReadOnlyToolsInOrder) {
  json out = Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const json& tools = out["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"], json({{"readOnlyHint", true}}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["outputSchema"]["additionalProperties"], false);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
  }
  // The checks below pick tools by position, so they rely on this order: 0 is search_sessions, 3
  // is get_messages.
  EXPECT_EQ(names, (std::vector<std::string>{"search_sessions", "list_sessions", "get_session_overview",
                                             "get_messages", "search_content", "get_usage_summary"}));
  // Spot checks of the derived schemas.
  const json& search_in = tools[0]["inputSchema"];
  EXPECT_EQ(search_in["required"], json::array({"query"}));
  EXPECT_EQ(search_in["properties"]["limit"],
            json({{"type", "integer"}, {"description", "Max results, default 10, max 30."}}));
  const json& messages_in = tools[3]["inputSchema"];
  EXPECT_EQ(messages_in["properties"]["from"]["type"], json::array({"null", "integer"}));
  EXPECT_EQ(messages_in["properties"]["roles"]["type"], json::array({"null", "array"}));
  EXPECT_EQ(messages_in["required"], json::array({"session_id"}));
  // With no mandatory argument, list_sessions has no "required" member at all, rather than an
  // empty array.
  EXPECT_FALSE(tools[1]["inputSchema"].contains("required"));
  const json& overview_out = tools[2]["outputSchema"];
  EXPECT_EQ(overview_out["required"],
            json::array({"session", "is_automated", "first_message", "last_messages"}));
  EXPECT_EQ(overview_out["properties"]["last_messages"]["type"], json::array({"null", "array"}));
  EXPECT_EQ(overview_out["properties"]["session"]["required"],
            json::array({"session_id", "agent", "name", "started_at", "ended_at", "message_count",
                         "user_message_count"}));
  EXPECT_EQ(
      tools[4]["outputSchema"]["properties"]["matches"]["items"]["properties"]["location"]["description"],
      "Where the match occurred: one of message, tool_input, or tool_result.");
}

TEST_F(ProtocolTest, CallResultCarriesStructuredAndTextContent) {
  db::Session empty;
  empty.id = "empty";
  empty.agent = "claude";
  // Written straight to the database; the call reads it back through the store that wraps the same
  // database. Having no messages, the session must give an empty array and not null or an error.
  ASSERT_TRUE(db_->UpsertSession(empty).ok());
  json out = Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_messages","arguments":{"session_id":"empty"}}})");
  const json& result = out["result"];
  EXPECT_FALSE(result.contains("isError"));
  EXPECT_EQ(result["structuredContent"], json({{"messages", json::array()}}));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);

  out = Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_session_overview","arguments":{"session_id":"<x>"}}})");
  // The doubled inner braces build an array holding one object. Comparing the whole result also
  // proves that an error carries no structuredContent.
  EXPECT_EQ(out["result"],
            json({{"content", {{{"type", "text"}, {"text", "session not found: <x>"}}}}, {"isError", true}}));
}

// A number literal past the range of a double would make the JSON reader
// refuse the whole message, the id with it. It is read instead, and the
// call it is an argument of fails as a tool error that names it, under
// the request's own id; elsewhere it reads as a number too large for its
// place.
TEST_F(ProtocolTest, NumbersPastTheDoubleRangeAreNamedArguments) {
  // A double ends near 1.8e308, which has 309 digits, so 400 nines overflow without any exponent.
  const std::string digits(400, '9');
  const std::string outside = " is outside the signed 64-bit integer range";
  // Joined as text because the literal must reach the reader exactly as spelled; a json value
  // couldn't hold 1e309 as a finite number.
  auto call = [](const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":"q7","method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}";
  };
  auto invalid = [](const std::string& tool, const std::string& why) {
    return "invalid arguments for tool \"" + tool + "\": " + why;
  };
  struct {
    std::string message;
    std::string tool_error;  // "" for a call that runs
  } calls[] = {
      {call("search_sessions", R"({"query":"x","cursor":1e309})"),
       invalid("search_sessions", "property \"cursor\": 1e309" + outside)},
      {call("search_sessions", R"({"query":"x","cursor":-1.5E+400})"),
       invalid("search_sessions", "property \"cursor\": -1.5E+400" + outside)},
      {call("search_content", R"({"pattern":"x","limit":)" + digits + "}"),
       invalid("search_content", "property \"limit\": " + digits + outside)},
      // The first in the order of the keys.
      {call("get_messages", R"({"session_id":"s","max_chars_per_message":1e309,"from":1e999})"),
       invalid("get_messages", "property \"from\": 1e999" + outside)},
      // The key as the reader decodes it.
      {call("search_sessions", R"({"query":"x","cur\u0073or":1e309})"),
       invalid("search_sessions", "property \"cursor\": 1e309" + outside)},
      {call("search_sessions", R"({"query":1e309})"),
       invalid("search_sessions", "property \"query\": want string, got number")},
      {call("search_content", R"({"pattern":"x","sources":["messages",1e309]})"),
       invalid("search_content", "property \"sources[1]\": want string, got number")},
      {call("search_sessions", R"({"query":"x","bogus":1e309})"),
       invalid("search_sessions", "unexpected property \"bogus\"")},
      // In a text, or too small for a double (it reads as zero), nothing to
      // name.
      {call("search_sessions", R"({"query":"1e309","cursor":1e-400})"), ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.message);
    json out = Send(c.message);
    EXPECT_EQ(out["id"], "q7");
    // An assertion, since the lines below index into the result: a bad argument must come back as
    // a tool error, not as a JSON-RPC error.
    ASSERT_TRUE(out.contains("result")) << out.dump();
    if (c.tool_error.empty()) {
      EXPECT_FALSE(out["result"].contains("isError")) << out.dump();
    } else {
      EXPECT_EQ(out["result"]["isError"], true);
      EXPECT_EQ(out["result"]["content"][0]["text"], c.tool_error);
    }
  }
  // An overflowing id becomes a large double, which is no integer, so the reply's id is null. For
  // the tool name, the path is just params and name, too short to count as an argument, so the
  // ordinary string check answers. 1e309e5 and 01e309 are scanned as single literals that break
  // the number grammar; they aren't replaced, and the parse error stands.
  struct {
    std::string message;
    json id;
    int code;
  } errors[] = {
      // Not an id: an id is a text or an integer.
      {R"({"jsonrpc":"2.0","id":1e309,"method":"ping"})", json(), -32600},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":1e309}})", 4, -32602},
      // No JSON anyway.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_sessions","arguments":{"cursor":1e309}})",
       json(), -32700},
      {R"({"jsonrpc":"2.0","id":6,"cursor":1e309e5})", json(), -32700},
      {R"({"jsonrpc":"2.0","id":7,"cursor":01e309})", json(), -32700},
      {R"({"jsonrpc":"2.0","id":8,"cursor":1e309)", json(), -32700},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    json out = Send(e.message);
    EXPECT_EQ(out["id"], e.id);
    EXPECT_EQ(out["error"]["code"], e.code);
  }
  // Classify reads messages through the same ParseMessage, so the transport also sees a request
  // here and not invalid text.
  EXPECT_EQ(Classify(call("search_sessions", R"({"query":"x","cursor":1e309})")).kind, MessageKind::kRequest);
}

TEST_F(ProtocolTest, CancelledNotificationCancelsThatCall) {
  // Starts with a value so that the final check proves Handle returned nothing, rather than that
  // the variable was never assigned.
  std::optional<std::string> reply = std::string("unset");
  std::thread call([&] {
    reply = protocol_->Handle(
        base::Context::Background(),
        R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"list_sessions"}})", conn_);
  });
  while (!store_->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another id leaves it running; its own id ends it, and it answers nothing.
  EXPECT_FALSE(protocol_->Handle(
      base::Context::Background(),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c2"}})", conn_));
  // The map is keyed by the id's JSON text, here "c1" with its quotes, so the string "1" and the
  // number 1 would be different calls. The match marks the call as cancelled by the client before
  // waking it, and that mark makes Handle drop the reply.
  EXPECT_FALSE(protocol_->Handle(
      base::Context::Background(),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})",
      conn_));
  // The join comes before the read because the other thread writes `reply`.
  call.join();
  EXPECT_FALSE(reply.has_value());
}

TEST_F(ProtocolTest, CallEndedByItsContextAnswersWithTheError) {
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  std::optional<std::string> reply;
  std::thread call([&] {
    reply = protocol_->Handle(
        scope.ctx, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_sessions"}})",
        conn_);
  });
  while (!store_->entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancels the parent context directly, bypassing the connection. The call's child context ends
  // too, but the client's mark stays unset, so the request still gets its one reply.
  scope.cancel();
  call.join();
  ASSERT_TRUE(reply);
  json out = json::parse(*reply);
  EXPECT_EQ(out["result"]["isError"], true);
  // The store's context error, carried through the tool as its error text.
  EXPECT_EQ(out["result"]["content"][0]["text"], "context canceled");
}

}  // namespace
}  // namespace tarnwick::mcp
