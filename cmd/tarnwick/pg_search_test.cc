// What `pg serve` and `mcp -pg` answer for the texts people type into a
// search (testutil/typed_queries.h): an index holding those texts is pushed
// to a real PostgreSQL, and the search route and the MCP search tools are
// asked over the read-only store those commands serve from.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/db/db.h"
#include "internal/mcp/tools.h"
#include "internal/postgres/store.h"
#include "internal/postgres/sync.h"
#include "internal/server/http.h"
#include "internal/server/recorder.h"
#include "internal/server/server.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/typed_queries.h"
#include "internal/timeutil/time.h"

namespace tarnwick::cmd {
namespace {

using nlohmann::json;

class PGSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(testutil::PostgresAvailable(), "PostgreSQL 15 server binaries are not installed");
    std::string error;
    testutil::PostgresCluster* cluster = testutil::SharedPostgres(&error);
    ASSERT_NE(cluster, nullptr) << error;
    auto name = cluster->CreateDatabase();
    ASSERT_TRUE(name.ok()) << name.status().message();
    const std::string url = cluster->URL(*name);

    auto local = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(local.ok()) << local.status().message();
    local_ = std::move(local).value();
    ASSERT_TRUE(testutil::AddQuerySessions(*local_).ok());
    auto push = postgres::Sync::New({.url = url, .schema = "tarnwick", .machine = "laptop"}, local_.get());
    ASSERT_TRUE(push.ok()) << push.status().message();
    ASSERT_TRUE((*push)->EnsureSchema(ctx_).ok());
    auto pushed = (*push)->Push(ctx_, true);
    ASSERT_TRUE(pushed.ok()) << pushed.status().message();
    ASSERT_EQ(pushed->errors, 0);

    auto store = postgres::Store::New(url, "tarnwick", true);
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(store).value();
    server::Options opts;
    opts.data_dir = dir_.File("data");
    opts.port = 3815;
    opts.version.read_only = true;
    server_ = server::Server::New(opts, store_.get());
    tools_ = std::make_unique<mcp::Toolset>(store_.get(),
                                            [] { return timeutil::ParseRFC3339("2026-03-01T12:00:00Z"); });
  }

  // A GET through the server's handler chain: its status and JSON body.
  std::pair<int, json> Get(const std::string& target) {
    server::Headers headers;
    headers.Set("Host", "127.0.0.1:3815");
    auto req = server::Request::New("GET", target, std::move(headers), "");
    EXPECT_TRUE(req.ok());
    server::ResponseRecorder rec;
    server_->Handler()(rec, *req);
    return {rec.status(), json::parse(rec.body(), nullptr, false)};
  }
  std::pair<int, json> Route(std::string_view q) { return Get("/api/v1/search?q=" + server::QueryEscape(q)); }

  json Tool(std::string_view name, const json& args) {
    mcp::ToolResult r = tools_->Call(ctx_, name, args);
    EXPECT_FALSE(r.is_error) << r.text;
    return json::parse(r.text, nullptr, false);
  }

  static bool Has(const json& rows, std::string_view session, const char* ordinal_key) {
    for (const json& r : rows) {
      if (r["session_id"] == session && r[ordinal_key] == 0) return true;
    }
    return false;
  }

  testutil::TempDir dir_{"pg-search"};
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<db::DB> local_;
  std::unique_ptr<postgres::Store> store_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<mcp::Toolset> tools_;
};

// The shared copy has no full-text index: it matches the text typed, in
// any letter case, the quotes of a phrase taken off (a prefix's * is a
// character like any other there).
std::string_view Literal(std::string_view q) {
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
  return q;
}

TEST_F(PGSearchTest, TypedQueriesNeverFail) {
  auto check = [&](const testutil::TypedQuery& c) {
    SCOPED_TRACE(std::string(c.query));
    const bool held = c.text.find(Literal(c.query)) != std::string_view::npos;
    auto [status, answer] = Route(c.query);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(Has(answer["results"], c.session, "ordinal"), held) << answer.dump();
    json found = Tool("search_sessions", {{"query", c.query}});
    EXPECT_EQ(Has(found["results"], c.session, "match_ordinal"), held) << found.dump();
    json matched = Tool("search_content", {{"pattern", c.query}});
    EXPECT_EQ(Has(matched["matches"], c.session, "ordinal"), c.text.find(c.query) != std::string_view::npos)
        << matched.dump();
  };
  for (const testutil::TypedQuery& c : testutil::kTypedQueries) check(c);
  // Chinese, Japanese and Korean words inside longer runs: found as text.
  for (const testutil::TypedQuery& c : testutil::kCJKQueries) check(c);
}

TEST_F(PGSearchTest, LoneOperatorsNeverFail) {
  for (std::string_view q : testutil::kLoneOperators) {
    SCOPED_TRACE(std::string(q));
    auto [status, answer] = Route(q);
    EXPECT_TRUE(status == 200 || status == 400) << status << " " << answer.dump();
    Tool("search_sessions", {{"query", q}});
    Tool("search_content", {{"pattern", q}});
  }
  // A cursor before the first hit reads from the first, as the local index
  // does (the route passes a negative cursor on).
  auto [status, first] = Route("main.go");
  ASSERT_EQ(status, 200);
  ASSERT_FALSE(first["results"].empty());
  auto [negative, again] = Get("/api/v1/search?q=main.go&cursor=-5");
  EXPECT_EQ(negative, 200) << again.dump();
  EXPECT_EQ(again["results"], first["results"]);
}

}  // namespace
}  // namespace tarnwick::cmd
