/*
 * Drives the message writes through the database object and then checks the outcome twice over:
 * through the reading calls, and with plain SQL on a second connection where NULLs, row counts or
 * ids matter. The cases cover field fidelity, pins carried across replacements, rollback of failed
 * writes, page limits, late tool results and threads that read or write at once. They share a
 * fixture that stores session s1 first, since a message needs its session's row. Tests of failure
 * begin from a known state and expect to find exactly that state afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/db/sql/context_mutex.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using ::testing::HasSubstr;
using testing::QueryInt;
using testing::QueryText;

// The function-local static is built once, on first use, and lives to the end of the process, so
// the returned reference stays valid, also in the reader threads.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class MessagesTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The session comes before any message: a message of a session that has no row is refused by a
    // foreign key, as the "nobody" case below shows.
    Upsert(MakeSession("s1"));
  }

  // Both ends are included: Range("s1", 0, 9) gives ten messages, and a `from` above `to` gives
  // none.
  std::vector<Message> Range(const std::string& session, int64_t from, int64_t to) {
    std::vector<Message> out;
    for (int64_t i = from; i <= to; ++i)
      out.push_back(MakeMessage(session, i, "message " + std::to_string(i)));
    return out;
  }

  // A fatal assertion here leaves only this helper; the calling test is marked failed but runs on.
  void Insert(const std::vector<Message>& messages) {
    base::Status st = db_->InsertMessages(messages);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // A failed read is recorded and gives an empty list, so callers should assert the size before
  // they index into the result.
  std::vector<Message> All(const std::string& session = "s1") {
    auto got = db_->GetAllMessages(Bg(), session);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::vector<Message>{};
  }
};

// Nearly all written columns get a value that differs from their default, so that a column left
// out, or bound in another's place, shows up in the comparison. The ordinal is 0, and the call's
// own message_id and session_id stay unset, since the write takes both from the message.
Message FullMessage() {
  Message m;
  m.session_id = "s1";
  m.ordinal = 0;
  m.role = "assistant";
  m.content = "Running the tests\n[Bash]\n$ make test";
  m.thinking_text = "I should run the tests";
  m.timestamp = "2026-01-02T03:04:05.123456789Z";
  m.has_thinking = true;
  m.has_tool_use = true;
  m.content_length = static_cast<int64_t>(m.content.size());
  m.model = "claude-sonnet-4-5";
  m.token_usage = R"({"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":300})";
  // The sum of the 10 input tokens and the 300 cache-read tokens in token_usage above.
  m.context_tokens = 310;
  m.output_tokens = 20;
  m.has_context_tokens = true;
  m.has_output_tokens = true;
  m.claude_message_id = "msg_1";
  m.claude_request_id = "req_1";
  m.source_type = "assistant";
  m.source_subtype = "sub";
  m.source_uuid = "uuid-1";
  m.source_parent_uuid = "uuid-0";
  m.is_sidechain = true;
  m.is_compact_boundary = true;
  m.stop_reason = "tool_use";
  m.is_system = true;
  ToolCall call;
  call.tool_name = "Bash";
  call.category = "Bash";
  call.tool_use_id = "toolu_1";
  call.input_json = R"({"command":"make test"})";
  call.skill_name = "testing";
  call.file_path = "/repo/Makefile";
  // The byte length of the text below: "ok", a newline and "PASS" make 2 + 1 + 4 = 7.
  call.result_content_length = 7;
  call.result_content = "ok\nPASS";
  call.subagent_session_id = "agent-x";
  call.result_events.push_back(ToolResultEvent{.tool_use_id = "toolu_1",
                                               .agent_id = "a1",
                                               .subagent_session_id = "agent-x",
                                               .source = "wait_output",
                                               .status = "completed",
                                               .content = "done",
                                               .content_length = 4,
                                               .timestamp = "2026-01-02T03:05:00Z",
                                               .event_index = 0});
  m.tool_calls.push_back(call);
  return m;
}

TEST_F(MessagesTest, EveryFieldRoundTrips) {
  Message in = FullMessage();
  Insert({in});
  std::vector<Message> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].id, 0);
  // The table assigns the id, so it is copied over before the two messages are compared as JSON.
  in.id = got[0].id;
  EXPECT_EQ(ToJson(got[0]), ToJson(in));
  ASSERT_EQ(got[0].tool_calls.size(), 1u);
  // The input's call has neither of these set, so the ids that the write gives it are checked on
  // their own.
  EXPECT_EQ(got[0].tool_calls[0].message_id, got[0].id);
  EXPECT_EQ(got[0].tool_calls[0].session_id, "s1");
  EXPECT_TRUE(got[0].tool_results.empty());

  auto one = db_->GetMessageByOrdinal("s1", 0);
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->content, in.content);
  // The lookup by ordinal returns the message row without its calls, although one is stored.
  EXPECT_TRUE((*one)->tool_calls.empty());
  // An ordinal that is not stored is no error: the result is ok and holds no value.
  auto none = db_->GetMessageByOrdinal("s1", 99);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MessagesTest, EmptyOptionalTextsAreStoredAsNull) {
  Message m = MakeMessage("s1", 0, "x");
  m.tool_calls.push_back(ToolCall{.tool_name = "Read", .category = "Read"});
  // Neither event gives a length, so BuildEventRows takes the content's size: 3 for "abc" and 0
  // for the empty text. The given event_index of 7 is replaced by the event's position in the
  // list, 1.
  m.tool_calls[0].result_events = {
      ToolResultEvent{.source = "s", .status = "completed", .content = "abc"},
      ToolResultEvent{.source = "s", .status = "completed", .content = "", .event_index = 7},
  };
  // The message_id and session_id given here must be ignored: the stored call belongs to the
  // message that holds it, and so to s1.
  m.tool_calls.push_back(ToolCall{.message_id = 99,
                                  .session_id = "other",
                                  .tool_name = "Task",
                                  .category = "Task",
                                  .tool_use_id = "toolu_2"});
  // A length that is not zero is kept as given, so 9 is stored although "zz" has two bytes. The
  // index 3 becomes 0, and the event takes toolu_2 from its call because it has no id itself.
  m.tool_calls[1].result_events = {ToolResultEvent{
      .source = "s", .status = "running", .content = "zz", .content_length = 9, .event_index = 3}};
  Insert({m});
  // Plain SQL is used here because it tells NULL from an empty text.
  sql::Conn c = Side();
  EXPECT_EQ(
      QueryInt(c,
               "SELECT COUNT(*) FROM tool_calls WHERE tool_name = 'Read' AND tool_use_id IS NULL AND "
               "input_json IS NULL AND file_path IS NULL AND skill_name IS NULL AND "
               "result_content_length IS NULL AND result_content IS NULL AND subagent_session_id IS NULL"),
      1);
  EXPECT_EQ(QueryText(c, "SELECT session_id FROM tool_calls WHERE tool_name = 'Task'"), "s1");
  EXPECT_EQ(QueryText(c, "SELECT timestamp FROM messages"), "2026-01-02T03:04:05Z");

  struct Want {
    int64_t call_index, event_index, content_length;
    std::optional<std::string> tool_use_id;
  };
  // In the order of the query below. The first two events belong to a call without a tool_use_id,
  // so there is nothing to inherit and the column stays NULL.
  const Want want[] = {{0, 0, 3, std::nullopt}, {0, 1, 0, std::nullopt}, {1, 0, 9, "toolu_2"}};
  auto stmt = c.Prepare(
      "SELECT call_index, event_index, content_length, tool_use_id, agent_id, timestamp FROM "
      "tool_result_events "
      "ORDER BY call_index, event_index");
  ASSERT_TRUE(stmt.ok());
  for (const Want& w : want) {
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Int(0), w.call_index);
    EXPECT_EQ(stmt->Int(1), w.event_index);
    EXPECT_EQ(stmt->Int(2), w.content_length);
    EXPECT_EQ(stmt->OptText(3), w.tool_use_id);
    EXPECT_TRUE(stmt->IsNull(4));
    EXPECT_TRUE(stmt->IsNull(5));
  }
  // A further row would mean that an event was written twice or under another index.
  EXPECT_FALSE(*stmt->Step());
}

TEST_F(MessagesTest, PinsFollowTheirOrdinalAcrossAReplace) {
  // Ten messages, 0 to 9, with pins on 3 and 7. The replacement below holds only 0 to 5, so the
  // first pin finds its ordinal again and the second does not.
  Insert(Range("s1", 0, 9));
  // Each pin takes its message_id from the stored row. The first also gets a note and a fixed
  // creation time, so that a pin restored with default values would be noticed.
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   return tx.conn().ExecScript(
                       "INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at) "
                       "SELECT 's1', id, ordinal, 'keep me', '2025-12-31T00:00:00.000Z' FROM messages WHERE "
                       "ordinal = 3;"
                       "INSERT INTO pinned_messages (session_id, message_id, ordinal) "
                       "SELECT 's1', id, ordinal FROM messages WHERE ordinal = 7;");
                 })
                  .ok());
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", Range("s1", 0, 5)).ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM pinned_messages"), 1);
  EXPECT_EQ(QueryText(c, "SELECT note FROM pinned_messages WHERE ordinal = 3"), "keep me");
  EXPECT_EQ(QueryText(c, "SELECT created_at FROM pinned_messages WHERE ordinal = 3"),
            "2025-12-31T00:00:00.000Z");
  // Replacing deletes the old rows and inserts new ones, so the pin must hold the id of the row
  // that has ordinal 3 now.
  int64_t new_id = QueryInt(c, "SELECT message_id FROM pinned_messages WHERE ordinal = 3");
  EXPECT_EQ(new_id, QueryInt(c, "SELECT id FROM messages WHERE session_id = 's1' AND ordinal = 3"));
  EXPECT_EQ(db_->MaxOrdinal("s1"), 5);
  // The deletions have to be counted as well: 10 inserted, 10 removed and 6 inserted leave 6,
  // where counting insertions alone would give 16.
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), 6);
}

TEST_F(MessagesTest, ReplaceWithNothingClearsTheSession) {
  // The middle message gets a call, an event and a pin, so that each of the four tables checked
  // below has a row to lose.
  std::vector<Message> msgs = Range("s1", 0, 2);
  msgs[1].tool_calls.push_back(ToolCall{.tool_name = "Bash", .category = "Bash"});
  msgs[1].tool_calls[0].result_events.push_back(ToolResultEvent{.source = "s", .status = "ok"});
  Insert(msgs);
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   return tx.Exec(
                       "INSERT INTO pinned_messages (session_id, message_id, ordinal) "
                       "SELECT 's1', id, ordinal FROM messages WHERE ordinal = 1");
                 })
                  .ok());
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", {}).ok());
  sql::Conn c = Side();
  // Calls and events are removed by statements of their own, while the pins go with their messages
  // by cascade.
  for (const char* table : {"messages", "tool_calls", "tool_result_events", "pinned_messages"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(QueryInt(c, fmt::format("SELECT COUNT(*) FROM {}", table)), 0);
  }
  // MAX over no rows is NULL, which is reported as -1.
  EXPECT_EQ(db_->MaxOrdinal("s1"), -1);
}

TEST_F(MessagesTest, FailedWritesLeaveNothingBehind) {
  // The state that each failing write must leave untouched: four messages, and a pin on ordinal 2.
  Insert(Range("s1", 0, 3));
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   return tx.Exec(
                       "INSERT INTO pinned_messages (session_id, message_id, ordinal) "
                       "SELECT 's1', id, ordinal FROM messages WHERE ordinal = 2");
                 })
                  .ok());

  struct Case {
    const char* name;
    std::function<base::Status()> write;
    const char* want;
  };
  // The writes run one after another on the same database, so each case also relies on the one
  // before having changed nothing. They hold two or three messages, fewer than kStagedFrom, and
  // are inserted one at a time, so the error names the ordinal of the refused row.
  const Case cases[] = {
      {"append of an existing ordinal", [&] { return db_->InsertMessages(Range("s1", 3, 4)); },
       "inserting message ord=3: UNIQUE constraint failed"},
      {"append to an unknown session",
       [&] {
         // The first message is accepted before the second is refused. A count that stays at four
         // shows that the accepted row was rolled back too.
         return db_->InsertMessages({MakeMessage("s1", 10, "ok"), MakeMessage("nobody", 0, "x")});
       },
       "inserting message ord=0: FOREIGN KEY constraint failed"},
      {"replace with a repeated ordinal",
       [&] {
         // By the time the second ordinal 1 is refused, the old messages and their pin have been
         // deleted inside the transaction. The rollback has to bring them back.
         std::vector<Message> msgs = Range("s1", 0, 1);
         msgs.push_back(MakeMessage("s1", 1, "again"));
         return db_->ReplaceSessionMessages("s1", msgs);
       },
       "inserting message ord=1: UNIQUE constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.write();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), HasSubstr(c.want));
    std::vector<Message> got = All();
    ASSERT_EQ(got.size(), 4u);
    // The count alone could not tell old rows from new ones; the content shows that the original
    // message is still there.
    EXPECT_EQ(got[3].content, "message 3");
    sql::Conn side = Side();
    EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM pinned_messages"), 1);
  }
}

TEST_F(MessagesTest, SessionRowAndMessagesAreWrittenTogether) {
  Insert(Range("s1", 0, 3));
  ASSERT_TRUE(
      db_->Update([](sql::Tx& tx) {
           return tx.conn().ExecScript(
               "INSERT INTO pinned_messages (session_id, message_id, ordinal) "
               "SELECT 's1', id, ordinal FROM messages WHERE ordinal = 2;"
               "INSERT INTO excluded_sessions (id, created_at) VALUES ('gone', '2026-01-01T00:00:00Z');");
         })
          .ok());
  // Session s3 has no row yet. The write inserts one before the messages fail, and that row must
  // vanish with them.
  std::vector<Message> repeated = Range("s3", 0, 1);
  repeated.push_back(MakeMessage("s3", 1, "again"));
  base::Status st = db_->WriteSessionWithMessages(MakeSession("s3"), repeated);
  EXPECT_THAT(st.message(),
              HasSubstr("replacing messages: inserting message ord=1: UNIQUE constraint failed"));
  EXPECT_TRUE(IsMessagesWriteFailure(st));
  // The wrapping adds a mark and a prefix but keeps the cause, so the constraint failure can still
  // be recognised underneath.
  EXPECT_TRUE(sql::IsUniqueViolation(st));
  Session changed = MakeSession("s1");
  changed.message_count = 9;
  repeated = Range("s1", 0, 1);
  repeated.push_back(MakeMessage("s1", 1, "again"));
  st = db_->WriteSessionWithMessages(changed, repeated);
  EXPECT_TRUE(IsMessagesWriteFailure(st)) << st.message();
  // An excluded session is refused when its row is written, before any message is touched, so the
  // error does not carry the mark of a messages failure.
  st = db_->WriteSessionWithMessages(MakeSession("gone"), Range("gone", 0, 1));
  EXPECT_TRUE(st.Is(kErrSessionExcluded)) << st.message();
  EXPECT_FALSE(IsMessagesWriteFailure(st));
  {
    sql::Conn c = Side();
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions WHERE id IN ('s3', 'gone')"), 0);
    // The failed write had already set the count to 9 within its transaction; 2 is the value from
    // before it.
    EXPECT_EQ(QueryInt(c, "SELECT message_count FROM sessions WHERE id = 's1'"), 2);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 4);
  }

  changed.message_count = 3;
  // The same calls succeed with valid messages, which also shows that the failures above left
  // neither a transaction open nor the write token held.
  ASSERT_TRUE(db_->WriteSessionWithMessages(changed, Range("s1", 0, 2)).ok());
  ASSERT_TRUE(db_->WriteSessionWithMessages(MakeSession("s3"), Range("s3", 0, 1)).ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT message_count FROM sessions WHERE id = 's1'"), 3);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 3);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE session_id = 's3'"), 2);
  // The pin follows its ordinal onto the new rows.
  EXPECT_EQ(QueryInt(c, "SELECT message_id FROM pinned_messages WHERE ordinal = 2"),
            QueryInt(c, "SELECT id FROM messages WHERE session_id = 's1' AND ordinal = 2"));
}

TEST_F(MessagesTest, EmptyAppendTakesNoToken) {
  // With the token held elsewhere, an empty append returns at once. One that
  // waits for the token is found out by the bounded wait, and is then let
  // through, so the test fails instead of hanging.
  db_->WriteToken().Lock();
  // The async policy is required: a deferred task would not start until get(), and wait_for would
  // then never report it as ready.
  std::future<base::Status> append = std::async(std::launch::async, [&] { return db_->InsertMessages({}); });
  const bool returned = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  db_->WriteToken().Unlock();
  EXPECT_TRUE(returned) << "an empty append waited for the write token";
  EXPECT_TRUE(append.get().ok());
}

TEST_F(MessagesTest, MaxOrdinal) {
  // A session without messages and a session that does not exist give the same answer, -1, which
  // is distinct from a highest ordinal of 0.
  EXPECT_EQ(db_->MaxOrdinal("s1"), -1);
  EXPECT_EQ(db_->MaxOrdinal("unknown"), -1);
  Insert(Range("s1", 0, 41));
  EXPECT_EQ(db_->MaxOrdinal("s1"), 41);
}

TEST_F(MessagesTest, PagesHonourLimitsAndDirection) {
  // 1100 messages are more than the largest page of 1000, so the limit and not the stored data
  // decides how long that page is.
  Insert(Range("s1", 0, 1099));
  struct Case {
    const char* name;
    int64_t from;
    int64_t limit;
    bool ascending;
    size_t want_count;
    int64_t want_first;
  };
  // A limit outside 1 to 1000 is not clamped but replaced by 100, so 1001 returns fewer messages
  // than 1000 does. The starting ordinal is included in the page. The -1 of the empty page is
  // never compared.
  const Case cases[] = {
      {"limit 0 means 100", 0, 0, true, 100, 0},
      {"negative limit means 100", 0, -5, true, 100, 0},
      {"above 1000 means 100", 0, 1001, true, 100, 0},
      {"1000 is allowed", 0, 1000, true, 1000, 0},
      {"limit 1", 7, 1, true, 1, 7},
      {"descending from 50", 50, 10, false, 10, 50},
      {"ascending past the end", 5000, 10, true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = db_->GetMessages(Bg(), "s1", c.from, c.limit, c.ascending);
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_EQ(got->size(), c.want_count);
    if (c.want_count > 0) {
      EXPECT_EQ(got->front().ordinal, c.want_first);
      int64_t step = c.ascending ? 1 : -1;
      // The last ordinal lies count - 1 steps from the first: ten messages descending from 50 end
      // at 41.
      EXPECT_EQ(got->back().ordinal, c.want_first + step * static_cast<int64_t>(c.want_count - 1));
    }
  }
}

TEST_F(MessagesTest, CallsAndEventsAreAttachedAcrossBatches) {
  // 1201 messages: batches of 500, 500 and 201; every third message has two
  // calls, the second with two events.
  std::vector<Message> msgs = Range("s1", 0, 1200);
  // The ordinals 0, 3, 6 and so on up to 1200 make 401 messages with calls. The events are given
  // no tool_use_id, so the one read back has to come from their call.
  for (Message& m : msgs) {
    if (m.ordinal % 3 != 0) continue;
    m.tool_calls.push_back(
        ToolCall{.tool_name = "Read", .category = "Read", .tool_use_id = fmt::format("r{}", m.ordinal)});
    ToolCall task{.tool_name = "Task", .category = "Task", .tool_use_id = fmt::format("t{}", m.ordinal)};
    task.result_events = {
        ToolResultEvent{.source = "a", .status = "running", .content = fmt::format("{}", m.ordinal)},
        ToolResultEvent{.source = "b", .status = "completed", .content = "end"}};
    m.tool_calls.push_back(task);
  }
  // This many messages go through the staged table, where ids are counted back from the last
  // inserted one: message i gets last - (1200 - i). If those ids were off, the calls would turn up
  // under other messages below.
  Insert(msgs);
  // An event whose call_index fits no call is dropped on read.
  ASSERT_TRUE(db_->Update([](sql::Tx& tx) {
                   // Message 3 has calls at index 0 and 1, so index 2 is the first one past its
                   // list. Its second call must still show exactly two events.
                   return tx.Exec(
                       "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, "
                       "source, status, content) VALUES ('s1', 3, 2, 'x', 'y', 'z')");
                 })
                  .ok());
  std::vector<Message> got = All();
  ASSERT_EQ(got.size(), msgs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Message& m = got[i];
    ASSERT_EQ(m.ordinal, static_cast<int64_t>(i));
    if (m.ordinal % 3 != 0) {
      EXPECT_TRUE(m.tool_calls.empty()) << m.ordinal;
      continue;
    }
    ASSERT_EQ(m.tool_calls.size(), 2u) << m.ordinal;
    EXPECT_EQ(m.tool_calls[0].tool_use_id, fmt::format("r{}", m.ordinal));
    // Both events were stored with call_index 1, so the first call must stay without any.
    EXPECT_TRUE(m.tool_calls[0].result_events.empty());
    ASSERT_EQ(m.tool_calls[1].result_events.size(), 2u) << m.ordinal;
    EXPECT_EQ(m.tool_calls[1].result_events[0].content, fmt::format("{}", m.ordinal));
    EXPECT_EQ(m.tool_calls[1].result_events[0].tool_use_id, fmt::format("t{}", m.ordinal));
    EXPECT_EQ(m.tool_calls[1].result_events[1].event_index, 1);
  }

  // A descending page attaches the same way.
  auto page = db_->GetMessages(Bg(), "s1", 1200, 1000, false);
  // The page runs from 1200 down to 201, so its first message is one that has calls.
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1000u);
  EXPECT_EQ(page->front().tool_calls.size(), 2u);  // 1200 % 3 == 0
  EXPECT_EQ(page->front().tool_calls[1].result_events.size(), 2u);
}

TEST_F(MessagesTest, SessionToolCallTimeline) {
  auto empty = db_->GetSessionToolCalls(Bg(), "s1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::vector<Message> msgs = Range("s1", 0, 2);
  // Z is listed before A, so sorting by name would change the order; the timeline must keep the
  // order of the list.
  msgs[2].tool_calls = {ToolCall{.tool_name = "Z", .category = "Other"},
                        ToolCall{.tool_name = "A",
                                 .category = "Read",
                                 .input_json = "{}",
                                 .skill_name = "sk",
                                 .result_content_length = 12}};
  // The call of message 1 is expected ahead of those of message 2.
  msgs[1].tool_calls = {
      ToolCall{.tool_name = "M", .category = "Edit", .tool_use_id = "u1", .subagent_session_id = "agent-3"}};
  Insert(msgs);
  auto calls = db_->GetSessionToolCalls(Bg(), "s1");
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].tool_name, "M");
  EXPECT_EQ((*calls)[0].ordinal, 1);
  EXPECT_EQ((*calls)[0].subagent_session_id, "agent-3");
  EXPECT_EQ((*calls)[1].tool_name, "Z");
  EXPECT_EQ((*calls)[2].tool_name, "A");
  // The length is stored as given, even though this call has no result text.
  EXPECT_EQ((*calls)[2].result_length, 12);
  EXPECT_EQ((*calls)[0].result_length, std::nullopt);  // no result: null, not 0
  EXPECT_EQ((*calls)[1].result_length, std::nullopt);
  EXPECT_EQ((*calls)[2].timestamp, "2026-01-02T03:04:05Z");
}

TEST_F(MessagesTest, LateToolResultsFillOnlyEmptyCalls) {
  Message m = MakeMessage("s1", 0, "calls");
  // t1, t2 and t4 have no result yet; t3 has one that must survive.
  m.tool_calls = {
      ToolCall{.tool_name = "Bash", .category = "Bash", .tool_use_id = "t1"},
      ToolCall{.tool_name = "Read", .category = "Read", .tool_use_id = "t2"},
      ToolCall{.tool_name = "Bash",
               .category = "Bash",
               .tool_use_id = "t3",
               .result_content_length = 3,
               .result_content = "old"},
      ToolCall{.tool_name = "Grep", .category = "Grep", .tool_use_id = "t4"},
  };
  Insert({m});
  // The content is raw JSON, either a string or a list of text blocks. The entry without an id is
  // passed over before any lookup, and "nope" matches no call and is skipped without an error.
  std::vector<ToolResult> results = {
      {"", 5, R"("ignored")"},
      {"t1", 5, R"("hello")"},
      {"t2", 11, R"([{"type":"text","text":"file "},{"type":"text","text":"body"}])"},
      {"t3", 3, R"("new")"},
      {"nope", 1, R"("x")"},
      {"t4", 0, R"("")"},
  };
  // For a skipped category the length is stored but not the text. t2 therefore ends up with 11 and
  // no content.
  std::set<std::string, std::less<>> skip = {"Read"};
  base::Status st = BackfillToolResults(*db_, "s1", results, skip);
  ASSERT_TRUE(st.ok()) << st.message();
  sql::Conn c = Side();
  auto row = [&](const char* id) {
    return std::make_pair(
        QueryText(c, "SELECT result_content FROM tool_calls WHERE tool_use_id = ?", {id}),
        QueryText(c, "SELECT result_content_length FROM tool_calls WHERE tool_use_id = ?", {id}));
  };
  EXPECT_EQ(row("t1"), std::make_pair(std::optional<std::string>("hello"), std::optional<std::string>("5")));
  EXPECT_EQ(row("t2"), std::make_pair(std::optional<std::string>(), std::optional<std::string>("11")));
  // The update only touches calls whose result_content is NULL or empty, so "new" does not replace
  // "old".
  EXPECT_EQ(row("t3"), std::make_pair(std::optional<std::string>("old"), std::optional<std::string>("3")));
  // An empty result leaves no length, as a message write stores one.
  EXPECT_EQ(row("t4"), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));

  // With no skip set every text is stored.
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", {m}).ok());
  // The replacement just above put the calls back as they were in m, so this run starts without
  // the length that the first one stored for t2.
  ASSERT_TRUE(BackfillToolResults(*db_, "s1", results, {}).ok());
  // The two blocks are joined with nothing between them. That makes 9 bytes against the given
  // length of 11, which is stored as it came and not recomputed.
  EXPECT_EQ(row("t2").first, "file body");
}

TEST_F(MessagesTest, ReadersKeepReadingWhileTheWriterWrites) {
  Insert(Range("s1", 0, 199));
  // Guards `writing` and `done`. The counters and flags below are atomic because the readers set
  // some of them without holding this lock.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool done = false;
  std::atomic<int> reads_during_write{0};
  std::atomic<bool> saw_uncommitted{false};
  std::atomic<bool> read_failed{false};

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      {
        std::unique_lock lock(mu);
        // Readers start only once the new rows are in the open transaction, so none of the counted
        // reads can come before the write.
        cv.wait(lock, [&] { return writing; });
      }
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (done) break;
        }
        // The limit leaves room for all 300 messages, so rows that are not yet committed would
        // show as a size above 200.
        auto got = db_->GetMessages(Bg(), "s1", 0, 1000, true);
        if (!got.ok()) {
          read_failed = true;
          break;
        }
        // The commit comes after `done` is set, so a read that ended while
        // `done` was still unset saw the state before the commit.
        {
          std::lock_guard lock(mu);
          if (!done && got->size() != 200) saw_uncommitted = true;
        }
        // Reads past the 30th notify as well. The count changes outside the lock, so a wake-up can
        // fall between the writer's test and its wait; a later read then makes up for it.
        if (++reads_during_write >= 30) cv.notify_all();
      }
    });
  }

  base::Status st = db_->Update([&](sql::Tx& tx) {
    for (int i = 200; i < 300; ++i) {
      TW_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO messages (session_id, ordinal, role, content, timestamp) VALUES ('s1', ?, "
                  "'user', 'x', '')",
                  {i}));
    }
    // Taken after the 100 inserts, so the uncommitted rows are in place when the readers are let
    // go. The wait below releases the lock while it sleeps, which lets them check `done`.
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    // The transaction stays open until the readers have read 30 times.
    bool progressed = cv.wait_for(lock, std::chrono::seconds(20), [&] { return reads_during_write >= 30; });
    // wait_for returns with the lock held, so `done` is set under it, and before the lambda
    // returns and the commit follows.
    done = true;
    if (!progressed) return base::Status::Error("readers made no progress during the write");
    return base::Status::OK();
  });
  cv.notify_all();
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  for (auto& t : readers) t.join();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(read_failed);
  EXPECT_FALSE(saw_uncommitted);
  // Once committed, the 100 new messages are visible next to the first 200.
  EXPECT_EQ(All().size(), 300u);
}

TEST_F(MessagesTest, ConcurrentWritersAreSerialised) {
  constexpr int kWriters = 4;
  for (int w = 0; w < kWriters; ++w) Upsert(MakeSession("w" + std::to_string(w)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      std::string id = "w" + std::to_string(w);
      for (int batch = 0; batch < 10; ++batch) {
        // Batch 3 appends 30 to 39 and then replaces the whole session with 0 to 39. The next
        // append begins right after that, so its ordinals are free only if the steps of one
        // session take effect in order.
        if (!db_->InsertMessages(Range(id, batch * 10, batch * 10 + 9)).ok()) ++failures;
        if (!db_->ReplaceSessionMessages(id, Range(id, 0, batch * 10 + 9)).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Ten batches of ten messages end at ordinal 99 in each session, however the threads were
  // interleaved.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(db_->MaxOrdinal("w" + std::to_string(w)), 99);
}

}  // namespace
}  // namespace tarnwick::db
