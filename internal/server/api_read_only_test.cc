// Over a read-only store every changing route answers 501 once its own
// input checks have passed; the reading routes keep working.
#include <string>

#include "internal/db/ledger/insights.h"
#include "internal/db/tasks.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

class ReadOnlyApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Written through db_ directly, since the store the server gets refuses changes.
    AddSession("s", 3);
    ro_ = std::make_unique<ReadOnlyStore>(db_.get());
    // Set before any request, because server() builds the server once over the store it finds
    // here.
    store_ = ro_.get();
  }
  std::unique_ptr<ReadOnlyStore> ro_;
};

TEST_F(ReadOnlyApiTest, ChangingRoutesAnswer501AfterTheirInputChecks) {
  // Bodies are compared byte for byte, including the newline that ends each answer.
  const std::string remote = "{\"error\":\"not available in remote mode\"}\n";
  Headers form;
  form.Set("Content-Type", "multipart/form-data; boundary=b");
  // The 404 and 400 rows fix the order of checks: renaming an unknown session or sending [1] as
  // the body is reported as such, and only a request that would otherwise go through meets the
  // 501.
  struct {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // "" : the remote-mode refusal
    // Empty by default, so only the upload row has to name its headers.
    Headers headers = {};
  } cases[] = {
      {"PATCH", "/api/v1/sessions/s/rename", "{\"display_name\":\"x\"}", 501, ""},
      {"PATCH", "/api/v1/sessions/nope/rename", "{\"display_name\":\"x\"}", 404,
       "{\"error\":\"session not found\"}\n"},
      {"PATCH", "/api/v1/sessions/s/rename", "[1]", 400, "{\"error\":\"invalid JSON body\"}\n"},
      {"DELETE", "/api/v1/sessions/s", "", 501, ""},
      {"DELETE", "/api/v1/sessions/nope", "", 404, "{\"error\":\"session not found\"}\n"},
      {"POST", "/api/v1/sessions/s/restore", "", 501, ""},
      {"DELETE", "/api/v1/sessions/s/permanent", "", 501, ""},
      {"DELETE", "/api/v1/trash", "", 501, ""},
      {"POST", "/api/v1/sessions/s/messages/1/pin", "{\"note\":\"n\"}", 501, ""},
      {"POST", "/api/v1/sessions/s/messages/x/pin", "", 400, "{\"error\":\"invalid message id\"}\n"},
      {"DELETE", "/api/v1/sessions/s/messages/1/pin", "", 501, ""},
      {"PUT", "/api/v1/sessions/s/star", "", 501, ""},
      {"DELETE", "/api/v1/sessions/s/star", "", 501, ""},
      {"POST", "/api/v1/starred/bulk", "{\"session_ids\":[\"s\"]}", 501, ""},
      {"POST", "/api/v1/starred/bulk", "{\"session_ids\":\"s\"}", 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/v1/sync", "", 501, ""},
      {"POST", "/api/v1/resync", "", 501, ""},
      // The upload refuses before it looks at anything else.
      {"POST", "/api/v1/sessions/upload", "not a form", 501,
       "{\"error\":\"uploads are not available in read-only mode\"}\n", form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Call fills in Host and, for changing methods, Origin, so the statuses come from the routes
    // and not from a refused origin.
    Reply r = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer.empty() ? remote : c.answer);
  }
  // Nothing changed.
  auto s = db_->GetSessionFull(base::Context::Background(), "s").value();
  // Read from db_ itself, past the read-only wrapper, so it shows the state of the real index. The
  // check also guards the dereferences below.
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->deleted_at.has_value());
  EXPECT_FALSE(s->display_name.has_value());
  EXPECT_TRUE(db_->ListStarredSessionIDs(base::Context::Background()).value().empty());
}

TEST_F(ReadOnlyApiTest, ReadingRoutesStillAnswer) {
  EXPECT_EQ(Get("/api/v1/sessions/s").status, 200);
  json msgs = Get("/api/v1/sessions/s/messages").json();
  EXPECT_EQ(msgs["count"], 3);
  EXPECT_EQ(Get("/api/v1/sessions?include_one_shot=true").json()["total"], 1);
  // AddSession writes to the index without the sync engine, so no sync has run and there is no
  // time or statistic to report.
  EXPECT_EQ(Get("/api/v1/sync/status").body, "{\"last_sync\":\"\",\"stats\":null}\n");
  EXPECT_EQ(Get("/api/v1/trash").status, 200);
}

// A read-only store that, like the shared team view's, has no local index.
class NoLocalIndexStore final : public testutil::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  bool ReadOnly() const override { return true; }
  const db::DB* Local() const override { return nullptr; }
  // Both overloads are needed: a caller holding a non-const store would otherwise get the base
  // class's answer.
  db::DB* Local() override { return nullptr; }
};

// The wrapped index holds a trashed session, a star, a pin, an insight and a
// task; over a store without a local index none of them is found.
TEST_F(ReadOnlyApiTest, WithoutALocalIndexLocalOnlyDataIsNotFound) {
  const base::Context bg = base::Context::Background();
  // This and the writes below go straight to db_ while it is still the writable index; the store
  // without a local index takes over only afterwards.
  AddSession("gone", 2);
  ASSERT_TRUE(db_->SoftDeleteSession("gone").ok());
  ASSERT_TRUE(db_->StarSession("s").value());
  auto msgs = db_->GetAllMessages(bg, "s");
  ASSERT_TRUE(msgs.ok() && !msgs->empty());
  ASSERT_GT(db_->PinMessage("s", msgs->front().id, std::nullopt).value(), 0);
  db::Insight in;
  in.type = "daily";
  in.date_from = in.date_to = "2026-01-05";
  in.agent = "claude";
  in.content = "an insight";
  // The ids of this insight and of the task below go into the request paths, so a 404 there cannot
  // be blamed on an id that never existed.
  const int64_t insight = db::InsertInsight(*db_, in).value();
  db::Task task;
  task.kind = "permissions_scan";
  task.status = "succeeded";
  task.title = "scan";
  const int64_t task_id = db::InsertTask(*db_, task).value();
  // The index itself has them.
  EXPECT_EQ(db_->ListTrashedSessions(bg)->size(), 1u);
  // These counts give the empty lists below their meaning: the data is there, and only the store's
  // null Local() hides it.
  EXPECT_EQ(db_->ListStarredSessionIDs(bg)->size(), 1u);
  EXPECT_EQ(db_->ListPinnedMessages(bg, "")->size(), 1u);
  EXPECT_EQ(db::ListInsights(*db_, bg, {})->size(), 1u);
  EXPECT_EQ(db::ListTasks(*db_, bg, {})->size(), 1u);

  NoLocalIndexStore remote(db_.get());
  store_ = &remote;
  const std::string insight_path = "/api/v1/insights/" + std::to_string(insight);
  const std::string task_path = "/api/v1/tasks/" + std::to_string(task_id);
  // Lists answer 200 with an empty array, single records 404. Deleting an insight is also a 404,
  // as the record is not found, while starring a session is refused with 501.
  struct {
    std::string method;
    std::string target;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/v1/trash", 200, "{\"sessions\":[]}\n"},
      {"GET", "/api/v1/starred", 200, "{\"session_ids\":[]}\n"},
      {"GET", "/api/v1/pins", 200, "{\"pins\":[]}\n"},
      {"GET", "/api/v1/sessions/s/pins", 200, "{\"pins\":[]}\n"},
      {"GET", "/api/v1/insights", 200, "{\"insights\":[]}\n"},
      {"GET", insight_path, 404, "{\"error\":\"insight not found\"}\n"},
      {"DELETE", insight_path, 404, "{\"error\":\"insight not found\"}\n"},
      {"GET", "/api/v1/tasks", 200, "{\"tasks\":[]}\n"},
      {"GET", task_path, 404, "{\"error\":\"task not found\"}\n"},
      {"PUT", "/api/v1/sessions/s/star", 501, "{\"error\":\"not available in remote mode\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Call(c.method, c.target, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // `remote` lives only in this test body, but TearDown runs after it. The server holds a pointer
  // to that store, so it is destroyed here first, and store_ is cleared so that it does not
  // dangle.
  server_.reset();
  store_ = nullptr;
}

}  // namespace
}  // namespace tarnwick::server::testing
