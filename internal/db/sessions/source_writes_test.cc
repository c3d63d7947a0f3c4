// The writes that check the stored file state they were made from: an
// append applies only over the state it was parsed from, and a full write
// never puts an older look at a file over a later one.
#include "internal/db/sessions/source_writes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;
using testing::QueryText;

// The stored state and the append built here fit each other by default, so a test shows the effect
// of one difference by changing one field.
class SourceWritesTest : public DBTest {
 protected:
  // "s1" from /src/s1.jsonl: 100 bytes, hash "h100", messages 0 and 1.
  void StoreTwoMessages() {
    Session s = MakeSession("s1");
    s.file_hash = "h100";
    ASSERT_TRUE(
        db_->WriteSessionWithMessages(s, {MakeMessage("s1", 0, "hi"), MakeMessage("s1", 1, "yo")}).ok());
  }
  // Its `from_` fields match what StoreTwoMessages leaves: 100 bytes, "h100", highest ordinal 1.
  // The new message therefore takes ordinal 2, and the count goes from 2 to 3. Change one side and
  // the other must follow.
  IncrementalAppend Append() {
    IncrementalAppend a;
    a.file_path = "/src/s1.jsonl";
    a.from_size = 100;
    a.from_hash = "h100";
    a.from_max_ordinal = 1;
    a.messages = {MakeMessage("s1", 2, "more")};
    a.update.id = "s1";
    a.update.message_count = 3;
    a.update.user_message_count = 2;
    a.update.file_size = 150;
    a.update.file_mtime = 1700000000000000001;
    a.update.file_hash = "h150";
    return a;
  }
  // Size, hash, the count the session row claims and the message rows present, e.g.
  // "100|h100|2|2". Neither query has a WHERE, so a test must keep to a single session.
  std::string State() {
    sql::Conn c = Side();
    return QueryText(c, "SELECT file_size || '|' || file_hash || '|' || message_count FROM sessions")
               .value_or("") +
           "|" + std::to_string(QueryInt(c, "SELECT COUNT(*) FROM messages"));
  }
};

TEST_F(SourceWritesTest, AppendAppliesOnlyOverTheStateItWasParsedFrom) {
  struct {
    const char* name;
    void (*change)(IncrementalAppend&);
  } moved[] = {
      {"offset", [](IncrementalAppend& a) { a.from_size = 99; }},
      {"hash", [](IncrementalAppend& a) { a.from_hash = "h99"; }},
      {"path", [](IncrementalAppend& a) { a.file_path = "/elsewhere/s1.jsonl"; }},
      {"highest ordinal", [](IncrementalAppend& a) { a.from_max_ordinal = 0; }},
      {"session", [](IncrementalAppend& a) { a.update.id = "gone"; }},
  };
  // Stored once for all cases: a refused append must leave nothing behind, so each case starts
  // from the same state. The unchanged append after the loop then shows that the single changed
  // field caused each refusal.
  StoreTwoMessages();
  for (const auto& c : moved) {
    SCOPED_TRACE(c.name);
    IncrementalAppend a = Append();
    c.change(a);
    EXPECT_TRUE(ApplyIncrementalAppend(*db_, a).Is(kErrStoredStateMoved));
    EXPECT_EQ(State(), "100|h100|2|2");
  }
  ASSERT_TRUE(ApplyIncrementalAppend(*db_, Append()).ok());
  EXPECT_EQ(State(), "150|h150|3|3");
  // The same append again (a second writer that parsed the same lines).
  EXPECT_TRUE(ApplyIncrementalAppend(*db_, Append()).Is(kErrStoredStateMoved));
  EXPECT_EQ(State(), "150|h150|3|3");
}

// As the cases have it, the stored state stays when path and bytes still match, neither the new
// size nor the new mtime is larger, and at least one is smaller.
TEST_F(SourceWritesTest, FullWriteKeepsALaterLookAtTheSameFile) {
  constexpr int64_t kTime = 1700000000000000000;
  struct {
    const char* name;
    std::string path;
    int64_t size, mtime;
    bool still_in_file;
    bool kept;  // the stored state stays
  } cases[] = {
      {"older time", "/src/s1.jsonl", 100, kTime - 1, true, true},
      {"same time, fewer bytes", "/src/s1.jsonl", 99, kTime, true, true},
      {"same time and size", "/src/s1.jsonl", 100, kTime, true, false},
      {"same time, more bytes", "/src/s1.jsonl", 101, kTime, true, false},
      {"later time", "/src/s1.jsonl", 100, kTime + 1, true, false},
      {"later time, fewer bytes", "/src/s1.jsonl", 50, kTime + 1, true, false},
      {"older time, more bytes", "/src/s1.jsonl", 101, kTime - 1, true, false},
      {"another path", "/moved/s1.jsonl", 10, kTime - 1, true, false},
      {"stored bytes no longer in the file", "/src/s1.jsonl", 99, kTime - 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew each round, since a write that goes through leaves hash "other" and one message.
    StoreTwoMessages();
    Session s = MakeSession("s1");
    s.file_path = c.path;
    s.file_size = c.size;
    s.file_mtime = c.mtime;
    s.file_hash = "other";
    // The callback is handed the stored size and hash, not those of `s`, and its answer decides
    // whether the stored look still counts. Its checks run just when it is called.
    base::Status st = WriteSessionFromSource(*db_, s, {MakeMessage("s1", 0, "new")},
                                             [&](int64_t size, const std::string& hash) {
                                               EXPECT_EQ(size, 100);
                                               EXPECT_EQ(hash, "h100");
                                               return c.still_in_file;
                                             });
    if (c.kept) {
      EXPECT_TRUE(st.Is(kErrStoredStateNewer)) << st.message();
      EXPECT_EQ(State(), "100|h100|2|2");
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
      // The row's count reads 2 though one message was passed, as the test sets no count on `s`.
      // The last figure shows that the two old messages were replaced.
      EXPECT_EQ(State(), std::to_string(c.size) + "|other|2|1");
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
