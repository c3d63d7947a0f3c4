/*
 * Drives the session change routes through the server and checks status, body text and stored
 * state. Each test seeds its own sessions through the ApiTest fixture, sends requests with Call or
 * Get, and reads the database through db_ where the reply alone proves too little. The steps
 * within a test build on each other, so their order is part of what is checked: a session must be
 * trashed before it can be deleted for good, and repeated calls need the first one to have
 * succeeded.
 */
#include <string>

#include "internal/db/db_testing.h"
#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Sets a name, clears it in both accepted ways, then checks the refusals.
TEST_F(ApiTest, RenameSetsAndClearsTheName) {
  AddSession("r", 2);
  Reply r = Call("PATCH", "/api/v1/sessions/r/rename", R"({"display_name":"My name"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["display_name"], "My name");
  for (const char* body : {R"({"display_name":""})", R"({"display_name":null})"}) {
    SCOPED_TRACE(body);
    Reply c = Call("PATCH", "/api/v1/sessions/r/rename", body);
    ASSERT_EQ(c.status, 200) << c.body;
    // A cleared name is left out of the session's JSON altogether, not written as null or "".
    EXPECT_FALSE(c.json().contains("display_name"));
  }
  EXPECT_EQ(Call("PATCH", "/api/v1/sessions/r/rename", "").json()["error"], "invalid JSON body");
  EXPECT_EQ(Call("PATCH", "/api/v1/sessions/r/rename", "{").status, 400);
  Reply missing = Call("PATCH", "/api/v1/sessions/zz/rename", "");
  EXPECT_EQ(missing.status, 404) << "the lookup comes before the body";
  EXPECT_EQ(missing.json()["error"], "session not found");
  // A trashed session is hidden from the rename lookup, so even a valid body gets 404.
  ASSERT_TRUE(db_->SoftDeleteSession("r").ok());
  EXPECT_EQ(Call("PATCH", "/api/v1/sessions/r/rename", R"({"display_name":"x"})").status, 404);
}

// A change the index has no room for is answered 507 with a text that says
// so (the store's own text stays in the log), and goes through once there
// is room again, without a restart.
TEST_F(ApiTest, AChangeWithoutRoomAnswers507UntilThereIsRoom) {
  AddSession("a", 2);
  int64_t message_id = 0;
  {
    // A second connection reads the real message id, which the pin path needs; it lives only in
    // this block, so it is gone before the page limit is set.
    db::sql::Conn side = db::testing::SideConn(dir_.File("sessions.db"));
    message_id = db::testing::QueryInt(
        side, "SELECT id FROM messages WHERE session_id = 'a' ORDER BY ordinal LIMIT 1");
  }
  // Texts that need pages the file does not have yet.
  const std::string name = json(std::string(100000, 'n')).dump();
  // dump() adds the quotes and escapes, so the text can be spliced into the bodies below as a
  // complete JSON value. At 100000 characters it cannot fit into space left over in existing
  // pages.
  const std::string note = json(std::string(100000, 'p')).dump();
  // ok_status is what the request yields once there is room: 200 for the rename, 201 for the pin.
  // Under the limit both must give 507.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int ok_status;
  } cases[] = {
      {"PATCH", "/api/v1/sessions/a/rename", "{\"display_name\":" + name + "}", 200},
      {"POST", "/api/v1/sessions/a/messages/" + std::to_string(message_id) + "/pin",
       "{\"note\":" + note + "}", 201},
  };
  // Keeps the database file from growing, which produces the full-disk error without filling a
  // disk.
  db::DBTesting::LimitPages(*db_, 1);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Reply r = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.json()["error"], "disk full: the change could not be saved; free some space and try again");
  }
  // Zero lifts the limit. The same requests on the same open database must now succeed, which
  // shows the earlier failures left nothing stuck.
  db::DBTesting::LimitPages(*db_, 0);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(Call(tc.method, tc.path, tc.body).status, tc.ok_status);
  }
}

// Follows "a" through trash, restore and permanent delete, while "b" stays live as the
// counterexample until the end.
TEST_F(ApiTest, TrashRestoreAndDeleteForGood) {
  AddSession("a", 2);
  AddSession("b", 2);
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/zz").status, 404);
  Reply del = Call("DELETE", "/api/v1/sessions/a");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Kept to show that trashing again does not move the deletion time: the second delete answers
  // 204 but must leave this value unchanged.
  std::string first_deleted = db_->GetSessionFull(base::Context::Background(), "a").value()->deleted_at.value_or("");
  ASSERT_FALSE(first_deleted.empty());
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/a").status, 204) << "trashing twice is no error";
  EXPECT_EQ(db_->GetSessionFull(base::Context::Background(), "a").value()->deleted_at.value_or(""), first_deleted);

  json trash = Get("/api/v1/trash").json();
  ASSERT_EQ(trash["sessions"].size(), 1u);
  EXPECT_EQ(trash["sessions"][0]["id"], "a");

  // "b" was never trashed, so both calls find nothing to act on. The error text is shared, but
  // restore answers 404 and permanent delete 409.
  Reply not_trashed = Call("POST", "/api/v1/sessions/b/restore");
  EXPECT_EQ(not_trashed.status, 404);
  EXPECT_EQ(not_trashed.json()["error"], "session not found or not in trash");
  Reply conflict = Call("DELETE", "/api/v1/sessions/b/permanent");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["error"], "session not found or not in trash");

  EXPECT_EQ(Call("POST", "/api/v1/sessions/a/restore").status, 204);
  EXPECT_EQ(Get("/api/v1/sessions/a").status, 200);
  // The restore took "a" out of the trash, so it has to be trashed again before the permanent
  // delete can accept it.
  ASSERT_EQ(Call("DELETE", "/api/v1/sessions/a").status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/a/permanent").status, 204);
  // Comparing with an empty array also rules out null.
  EXPECT_EQ(Get("/api/v1/trash").json()["sessions"], json::array());
  // Gone for good: the id is excluded from later writes.
  db::Session again;
  again.id = "a";
  EXPECT_TRUE(db_->UpsertSession(again).Is(db::kErrSessionExcluded));

  ASSERT_EQ(Call("DELETE", "/api/v1/sessions/b").status, 204);
  // Only "b" is in the trash at this point, as "a" is already gone, so the first call counts 1 and
  // the second 0. The bodies end in a newline.
  EXPECT_EQ(Call("DELETE", "/api/v1/trash").body, "{\"deleted\":1}\n");
  EXPECT_EQ(Call("DELETE", "/api/v1/trash").body, "{\"deleted\":0}\n");
}

// Pins one message several times, compares the two pin lists, then covers refusals and unpinning.
TEST_F(ApiTest, PinsKeepTheirIdAndNote) {
  AddSession("p", 4);
  AddSession("other", 2);
  auto msgs = db_->GetMessages(base::Context::Background(), "p", 0, 10, true).value();
  auto others = db_->GetMessages(base::Context::Background(), "other", 0, 10, true).value();
  // The page starts at ordinal 0 and ascends, so msgs[2] is the message with ordinal 2. The path
  // takes its database id, which is a different number series.
  std::string path = "/api/v1/sessions/p/messages/" + std::to_string(msgs[2].id) + "/pin";

  Reply first = Call("POST", path);
  ASSERT_EQ(first.status, 201) << first.body;
  int64_t id = first.json()["id"];
  Reply noted = Call("POST", path, R"({"note":"look here"})");
  EXPECT_EQ(noted.status, 201);
  // The second request updates the existing pin: same id, still one entry in the list, now with a
  // note.
  EXPECT_EQ(noted.json()["id"], id);
  json pins = Get("/api/v1/sessions/p/pins").json()["pins"];
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]["note"], "look here");
  EXPECT_EQ(pins[0]["ordinal"], 2);
  // The list of one session leaves out the message text; the list over all sessions, checked
  // below, carries it along with the project.
  EXPECT_FALSE(pins[0].contains("content"));
  // An empty body is a pin without a note, so it removes the note set before instead of keeping
  // it.
  EXPECT_EQ(Call("POST", path, "").status, 201);
  EXPECT_FALSE(Get("/api/v1/sessions/p/pins").json()["pins"][0].contains("note"));

  json all = Get("/api/v1/pins").json()["pins"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["content"], "message 2 of p");
  EXPECT_EQ(all[0]["session_project"], "fixed");

  // Requests that must be refused. The first uses a message that exists but belongs to "other";
  // "12x" shows that a number with trailing text is not accepted as its leading digits.
  struct {
    std::string method;
    std::string path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/sessions/p/messages/" + std::to_string(others[0].id) + "/pin", "", 400,
       "message does not belong to this session"},
      {"POST", "/api/v1/sessions/p/messages/12x/pin", "", 400, "invalid message id"},
      {"DELETE", "/api/v1/sessions/p/messages/12x/pin", "", 400, "invalid message id"},
      {"POST", path, "{oops", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }

  EXPECT_EQ(Call("DELETE", path).status, 204);
  EXPECT_EQ(Call("DELETE", path).status, 204) << "unpinning twice is no error";
  EXPECT_EQ(Get("/api/v1/pins").body, "{\"pins\":[]}\n");
}

// Covers single stars, the bulk route and their different treatment of unknown ids.
TEST_F(ApiTest, StarsSingleAndBulk) {
  AddSession("s1", 2);
  AddSession("s2", 2);
  AddSession("s3", 2);
  EXPECT_EQ(Get("/api/v1/starred").body, "{\"session_ids\":[]}\n");
  EXPECT_EQ(Call("PUT", "/api/v1/sessions/s1/star").status, 204);
  EXPECT_EQ(Call("PUT", "/api/v1/sessions/s1/star").status, 204);
  Reply unknown = Call("PUT", "/api/v1/sessions/zz/star");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "session not found");
  // Unlike starring, removing a star from an unknown session is no error.
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/zz/star").status, 204);

  EXPECT_EQ(Call("POST", "/api/v1/starred/bulk", R"({"session_ids":[]})").status, 204);
  // "nope" is passed over without failing the rest: s1 from before plus s2 and s3 make the 3
  // expected below.
  EXPECT_EQ(Call("POST", "/api/v1/starred/bulk", R"({"session_ids":["s2","nope","s3"]})").status, 204);
  json ids = Get("/api/v1/starred").json()["session_ids"];
  EXPECT_EQ(ids.size(), 3u);
  // Three ways to be malformed: text that does not parse, valid JSON that is not an object, and a
  // string where the list belongs.
  for (const char* body : {"", "[]", R"({"session_ids":"s1"})"}) {
    SCOPED_TRACE(body);
    Reply r = Call("POST", "/api/v1/starred/bulk", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "invalid request body");
  }
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/s1/star").status, 204);
  // With s1 removed, s2 and s3 remain.
  EXPECT_EQ(Get("/api/v1/starred").json()["session_ids"].size(), 2u);
}

}  // namespace
}  // namespace tarnwick::server::testing
