// Index writes while another connection holds or takes the write lock: a
// write that reads before it changes anything must wait for the lock like
// any other, never fail at once with "database is locked".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/session_batch.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;

constexpr auto kHeld = std::chrono::milliseconds(400);

class WriteLockTest : public DBTest {
 protected:
  std::vector<Message> Messages(const std::string& id, int n) {
    std::vector<Message> out;
    for (int i = 0; i < n; ++i) out.push_back(MakeMessage(id, i, "message " + std::to_string(i)));
    return out;
  }
};

// Each of these writes reads the index inside its transaction before its
// first change (the pins to carry over, the stored title, the stored
// session). The side connection holds the write lock as another process,
// or a moment of this one's checkpointer, can; the write must wait for it.
TEST_F(WriteLockTest, WritesWaitForTheLockHeldByAnotherConnection) {
  struct Case {
    const char* name;
    std::function<base::Status(DB&, const std::string& id)> write;
  };
  const Case cases[] = {
      {"replace messages",
       [this](DB& db, const std::string& id) { return db.ReplaceSessionMessages(id, Messages(id, 4)); }},
      {"session with messages",
       [this](DB& db, const std::string& id) {
         return db.WriteSessionWithMessages(MakeSession(id), Messages(id, 4));
       }},
      {"session batch",
       [this](DB& db, const std::string& id) {
         SessionBatchEntry e;
         e.session = MakeSession(id);
         e.messages = Messages(id, 4);
         e.parser_title = "a title";
         // Reads the stored row before the upsert.
         e.adopt = [](const std::optional<StoredTitleState>&) { return true; };
         std::vector<SessionBatchOutcome> out = WriteSessionBatch(db, {e});
         return out.size() == 1 ? out[0].status : base::Status::Error("no outcome");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("lock-") + c.name;
    Upsert(MakeSession(id));
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, Messages(id, 2)).ok());
    {
      sql::Conn look = Side();
      const int64_t message =
          QueryInt(look, "SELECT id FROM messages WHERE session_id = ? AND ordinal = 1", {id});
      ASSERT_TRUE(db_->PinMessage(id, message, std::nullopt).ok());
    }

    sql::Conn side = Side();
    ASSERT_TRUE(side.Exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(side.Exec("UPDATE stats SET value = value WHERE key = 'session_count'").ok());
    auto release = std::async(std::launch::async, [&side] {
      std::this_thread::sleep_for(kHeld);
      return side.Exec("COMMIT");
    });
    const auto start = std::chrono::steady_clock::now();
    base::Status st = c.write(*db_, id);
    const auto waited = std::chrono::steady_clock::now() - start;
    base::Status released = release.get();
    ASSERT_TRUE(released.ok()) << released.message();
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_GE(waited, kHeld / 2) << "the write did not wait for the lock";

    sql::Conn check = Side();
    EXPECT_EQ(QueryInt(check, "SELECT COUNT(*) FROM messages WHERE session_id = ?", {id}), 4);
    // The pin on ordinal 1 is carried over onto the new message.
    EXPECT_EQ(
        QueryInt(check, "SELECT COUNT(*) FROM pinned_messages WHERE session_id = ? AND ordinal = 1", {id}),
        1);
  }
}

// Another connection commits between the transaction's first read and its
// first change. A deferred transaction would then fail at once (its read no
// longer shows the latest state); a write transaction holds the lock from
// its start, so the other commit waits for it and both land.
TEST_F(WriteLockTest, ACommitBetweenReadAndWriteWaitsForTheTransaction) {
  Upsert(MakeSession("s1"));
  sql::Conn side = Side();
  std::future<base::Status> other;
  base::Status st = db_->Update([&](sql::Tx& tx) -> base::Status {
    auto n = tx.conn().QueryInt("SELECT COUNT(*) FROM sessions");
    if (!n.ok()) return n.status();
    other = std::async(std::launch::async, [&side] {
      return side.Exec("UPDATE sessions SET project = 'other' WHERE id = 's1'");
    });
    // Long enough for the other commit to land if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return tx.Exec("UPDATE sessions SET machine = 'mine' WHERE id = 's1'");
  });
  base::Status other_st = other.valid() ? other.get() : base::Status::Error("never started");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(other_st.ok()) << other_st.message();
  sql::Conn check = Side();
  EXPECT_EQ(testing::QueryText(check, "SELECT machine || '/' || project FROM sessions WHERE id = 's1'"),
            "mine/other");
}

}  // namespace
}  // namespace tarnwick::db
