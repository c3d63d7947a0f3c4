// The full-text table as the open finds it: a table that lacks messages, or
// whose triggers went missing, is filled again; the switches that drop and
// recreate it change all of it or nothing, also when the disk fills.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::Exec;
using testing::QueryInt;
using ::testing::HasSubstr;
using ::testing::Not;

// The process log of one scope, in memory.
class FtsOpenLog {
 public:
  FtsOpenLog() {
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~FtsOpenLog() { base::SetLogOutputStderr(); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The full-text table as the schema defines it, empty, and its insert
// trigger.
constexpr std::string_view kEmptyFtsTable = R"sql(
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id',
  tokenize='porter unicode61', prefix='1 2')
)sql";
constexpr std::string_view kFtsInsertTrigger = R"sql(
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END
)sql";

constexpr std::string_view kFtsObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('messages_fts', 'messages_ai', 'messages_ad', "
    "'messages_au')";

class FtsOpenTest : public DBTest {
 public:
  using DBTest::db_;
  using DBTest::Side;

  // Two sessions of three messages, each message with a word of its own.
  void WriteSessions() {
    for (const std::string id : {"a", "b"}) {
      Upsert(MakeSession(id));
      std::vector<Message> msgs;
      for (int i = 0; i < 3; ++i) msgs.push_back(MakeMessage(id, i, fmt::format("word{}{} text", id, i)));
      ASSERT_TRUE(db_->InsertMessages(msgs).ok());
    }
  }

  // The file at `path`, opened as the next start opens it: its full-text
  // table indexes every message and nothing else, through its three
  // triggers, and the search finds each message that `words` names (its
  // session).
  static void ExpectWhole(const std::string& path, const std::vector<std::pair<std::string, std::string>>& words) {
    auto d = DB::Open(path);
    ASSERT_TRUE(d.ok()) << d.status().message();
    sql::Conn c = testing::SideConn(path);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts_docsize"), QueryInt(c, "SELECT COUNT(*) FROM messages"));
    base::Status check = c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(check.ok()) << check.message();
    EXPECT_EQ(QueryInt(c, kFtsObjects), 4);
    for (const auto& [word, session] : words) {
      auto page = (*d)->Search(testing::Ctx(), SearchFilter{.query = word});
      ASSERT_TRUE(page.ok()) << page.status().message();
      ASSERT_EQ(page->results.size(), 1u) << word;
      EXPECT_EQ(page->results[0].session_id, session) << word;
    }
  }

  void Reopen(std::string* log = nullptr) {
    db_.reset();
    FtsOpenLog capture;
    auto d = DB::Open(path_);
    ASSERT_TRUE(d.ok()) << d.status().message();
    db_ = std::move(d).value();
    if (log != nullptr) *log = capture.Text();
  }
};

// What another program, a cut-off import or a full disk may leave: the
// open fills the table again from the messages and says why.
TEST_F(FtsOpenTest, TheOpenFillsATableThatMissesMessages) {
  struct Case {
    const char* name;
    std::function<void(FtsOpenTest*, sql::Conn&)> damage;
    std::string why;
  };
  const Case cases[] = {
      {"the table recreated empty",
       [](FtsOpenTest*, sql::Conn& c) {
         Exec(c, "DROP TABLE messages_fts");
         Exec(c, kEmptyFtsTable);
       },
       "it indexed 0 of 6 messages"},
      {"the table dropped",
       [](FtsOpenTest*, sql::Conn& c) { Exec(c, "DROP TABLE messages_fts"); },
       "its table was missing"},
      {"the triggers dropped, then a message written and one deleted",
       [](FtsOpenTest* t, sql::Conn& c) {
         for (const char* trigger : {"messages_ai", "messages_ad", "messages_au"})
           Exec(c, fmt::format("DROP TRIGGER {}", trigger));
         ASSERT_TRUE(t->db_->InsertMessages({MakeMessage("b", 3, "wordb3 text")}).ok());
         Exec(c, "DELETE FROM messages WHERE session_id = 'a' AND ordinal = 2");
       },
       "its triggers were missing"},
      {"a message written without its entry",
       [](FtsOpenTest* t, sql::Conn& c) {
         Exec(c, "DROP TRIGGER messages_ai");
         ASSERT_TRUE(t->db_->InsertMessages({MakeMessage("b", 3, "wordb3 text")}).ok());
         Exec(c, kFtsInsertTrigger);
       },
       "it indexed 6 of 7 messages"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartAfresh();
    WriteSessions();
    {
      sql::Conn c = Side();
      tc.damage(this, c);
    }
    std::string log;
    Reopen(&log);
    EXPECT_THAT(log, HasSubstr("db: the full-text index was filled again (" + tc.why + ")"));
    db_.reset();
    ExpectWhole(path_, {{"worda0", "a"}, {"wordb2", "b"}});
  }
}

// A whole table is left as it is, without counting every message each
// time: a message counter gone astray is set right once.
TEST_F(FtsOpenTest, TheOpenLeavesAWholeTableAlone) {
  WriteSessions();
  {
    sql::Conn c = Side();
    Exec(c, "UPDATE stats SET value = value + 5 WHERE key = 'message_count'");
  }
  std::string log;
  Reopen(&log);
  EXPECT_THAT(log, Not(HasSubstr("full-text")));
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 6);
  Reopen(&log);
  EXPECT_THAT(log, Not(HasSubstr("full-text")));
}

// The disk fills at each write of the switches that drop and rebuild the
// table, and of the open's refill: each changes the whole table or nothing,
// the open goes on when its refill finds no room, and the index and the
// files as a crash at each failed write would leave them open whole.
TEST_F(FtsOpenTest, AFullDiskAtEachWriteOfTheTablesSwitchesLeavesItWhole) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  struct Case {
    const char* name;
    std::function<void(FtsOpenTest*)> before;  // with room
    std::function<base::Status(FtsOpenTest*)> step;  // on a full disk
  };
  const Case cases[] = {
      {"dropping the table", nullptr, [](FtsOpenTest* t) { return t->db_->DropFTS(); }},
      {"rebuilding the table",
       [](FtsOpenTest* t) { ASSERT_TRUE(t->db_->DropFTS().ok()); },
       [](FtsOpenTest* t) { return t->db_->RebuildFTS(); }},
      {"the open filling an emptied table",
       [](FtsOpenTest* t) {
         sql::Conn c = t->Side();
         Exec(c, "DROP TABLE messages_fts");
         Exec(c, kEmptyFtsTable);
       },
       [](FtsOpenTest* t) {
         t->Reopen();
         return base::Status::OK();
       }},
  };
  for (const Case& tc : cases) {
    bool completed = false;
    for (int nth = 1; !completed; ++nth) {
      SCOPED_TRACE(fmt::format("{}, from the write {} on", tc.name, nth));
      ASSERT_LT(nth, 100) << "the step never completed";
      path_ = dir_.Mkdir(fmt::format("{}-{}", &tc - cases, nth)) + "/sessions.db";
      Reopen();
      WriteSessions();
      // What the open completes of the rows written (their analytics
      // figures) is done with room on the disk.
      Reopen();
      if (tc.before) tc.before(this);
      std::vector<std::string> copies;
      vfs.CopyOnFault(path_, &copies);
      const int injected = vfs.injected();
      // The index and its log cannot grow; its shared-memory index, which
      // every open maps, can (a disk that fills while the step writes).
      vfs.FailOn(testutil::FaultVfs::Op::kGrow, ".db", nth);
      vfs.FailOn(testutil::FaultVfs::Op::kGrow, "-wal", nth);
      base::Status st = tc.step(this);
      completed = vfs.injected() == injected;
      {
        // All four objects or none of them.
        sql::Conn c = Side();
        const int64_t objects = QueryInt(c, kFtsObjects);
        EXPECT_TRUE(objects == 0 || objects == 4) << objects;
        if (!st.ok()) {
          EXPECT_TRUE(sql::IsDiskFull(st)) << st.message();
        }
      }
      vfs.Clear();
      db_.reset();
      ExpectWhole(path_, {{"worda1", "a"}, {"wordb0", "b"}});
      for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        ExpectWhole(copy, {{"worda1", "a"}, {"wordb0", "b"}});
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
