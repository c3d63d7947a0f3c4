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
  using DBTest::Upsert;

  // Two sessions of three messages, each message with a word of its own.
  void WriteSessions() {
    for (const std::string id : {"a", "b"}) WriteSession(id);
  }
  // Session `id` with three messages, "word<id><n> text".
  void WriteSession(const std::string& id) {
    Upsert(MakeSession(id));
    std::vector<Message> msgs;
    for (int i = 0; i < 3; ++i) msgs.push_back(MakeMessage(id, i, fmt::format("word{}{} text", id, i)));
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }
  // The table emptied and its triggers gone, the messages kept: what a first
  // import leaves while it writes, or when it is cut off.
  void EmptyTheTableAsAFirstImportLeavesIt() {
    sql::Conn c = Side();
    for (const char* trigger : {"messages_ai", "messages_ad", "messages_au"})
      Exec(c, fmt::format("DROP TRIGGER {}", trigger));
    Exec(c, "DROP TABLE messages_fts");
    Exec(c, kEmptyFtsTable);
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

// The switches of a first import: the entries are left out only while the
// index holds no message (or lacks the triggers already), a search answers
// meanwhile and finds none of the messages written, and the fill at the
// end makes the table whole, announced first; where nothing was left out
// both leave the table alone.
TEST_F(FtsOpenTest, AFirstImportsSwitchesLeaveTheEntriesOutOnlyWhileTheIndexHoldsNoMessage) {
  struct Case {
    const char* name;
    std::function<void(FtsOpenTest*)> before;
    bool defers;
    int64_t objects;  // the table and its triggers once the entries are left out, or not
  };
  const Case cases[] = {
      {"a new index", nullptr, true, 1},
      {"an index with messages", [](FtsOpenTest* t) { t->WriteSessions(); }, false, 4},
      {"an index a first import was cut off in",
       [](FtsOpenTest* t) {
         t->WriteSessions();
         t->EmptyTheTableAsAFirstImportLeavesIt();
       },
       true, 1},
      {"an index whose sessions have no message", [](FtsOpenTest* t) { t->Upsert(MakeSession("a")); }, true,
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartAfresh();
    if (tc.before) tc.before(this);
    base::Result<bool> deferred = db_->DeferFullTextWhileEmpty();
    ASSERT_TRUE(deferred.ok()) << deferred.status().message();
    EXPECT_EQ(*deferred, tc.defers);
    {
      sql::Conn c = Side();
      EXPECT_EQ(QueryInt(c, kFtsObjects), tc.objects);
    }
    WriteSession("c");
    EXPECT_TRUE(db_->HasFTS());
    auto page = db_->Search(testing::Ctx(), SearchFilter{.query = "wordc1"});
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->results.size(), tc.defers ? 0u : 1u);
    int announced = 0;
    base::Result<bool> filled = db_->CompleteDeferredFullText([&] { ++announced; });
    ASSERT_TRUE(filled.ok()) << filled.status().message();
    EXPECT_EQ(*filled, tc.defers);
    EXPECT_EQ(announced, tc.defers ? 1 : 0);
    page = db_->Search(testing::Ctx(), SearchFilter{.query = "wordc1"});
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->results.size(), 1u);
    // Once whole, a second call finds nothing to do.
    filled = db_->CompleteDeferredFullText([&] { ++announced; });
    ASSERT_TRUE(filled.ok()) << filled.status().message();
    EXPECT_FALSE(*filled);
    EXPECT_EQ(announced, tc.defers ? 1 : 0);
    std::string log;
    Reopen(&log);
    EXPECT_THAT(log, Not(HasSubstr("full-text")));
    db_.reset();
    ExpectWhole(path_, {{"wordc0", "c"}, {"wordc2", "c"}});
  }
}

// The disk fills at each write of the switches that drop and rebuild the
// table, of the fill at the end of a first import and of the open's
// refill: each changes the whole table or nothing, the open goes on when its
// refill finds no room, and the index and the files as a crash at each
// failed write would leave them open whole.
TEST_F(FtsOpenTest, AFullDiskAtEachWriteOfTheTablesSwitchesLeavesItWhole) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  struct Case {
    const char* name;
    std::function<void(FtsOpenTest*)> before;  // with room
    std::function<base::Status(FtsOpenTest*)> step;  // on a full disk
    // The table and its triggers before the step and after it: a failed
    // step leaves the first.
    int64_t objects_before, objects_after;
  };
  const Case cases[] = {
      {"dropping the table", nullptr, [](FtsOpenTest* t) { return t->db_->DropFTS(); }, 4, 0},
      {"rebuilding the table", [](FtsOpenTest* t) { ASSERT_TRUE(t->db_->DropFTS().ok()); },
       [](FtsOpenTest* t) { return t->db_->RebuildFTS(); }, 0, 4},
      {"the open filling an emptied table",
       [](FtsOpenTest* t) {
         sql::Conn c = t->Side();
         Exec(c, "DROP TABLE messages_fts");
         Exec(c, kEmptyFtsTable);
       },
       [](FtsOpenTest* t) {
         t->Reopen();
         return base::Status::OK();
       },
       4, 4},
      {"the fill at the end of a first import",
       [](FtsOpenTest* t) { t->EmptyTheTableAsAFirstImportLeavesIt(); },
       [](FtsOpenTest* t) { return t->db_->CompleteDeferredFullText(nullptr).status(); }, 1, 4},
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
        // The step changed all of them or none.
        sql::Conn c = Side();
        const int64_t objects = QueryInt(c, kFtsObjects);
        EXPECT_TRUE(objects == tc.objects_before || objects == tc.objects_after) << objects;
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
