// The write of what a full parse changed: the comparison sees a change of
// every stored field, and writing only the changed rows leaves the rows,
// figures, search keys and full-text entries that a whole write of the same
// messages leaves, while the unchanged rows keep their row ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/db/analytics/session_facts.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/source_writes.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;

// Every row of `query`, its columns joined.
std::vector<std::string> RowTexts(sql::Conn& conn, std::string_view query) {
  std::vector<std::string> out;
  auto stmt = conn.Prepare(query);
  EXPECT_TRUE(stmt.ok()) << query;
  // EXPECT_TRUE only records the failure and runs on, so this guard keeps the loop from using a
  // statement that was never prepared.
  if (!stmt.ok()) return out;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    // An error and the end of the rows both stop the loop; the error has been recorded above, so
    // the rows read so far are still returned.
    if (!row.ok() || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->ColumnCount(); ++i) {
      // Text is quoted and NULL is not, so a NULL, an empty text and the text NULL stay distinct:
      // a row of 3, NULL and an empty text becomes '3'|NULL|''|.
      line += (stmt->IsNull(i) ? std::string("NULL") : "'" + stmt->Text(i) + "'") + "|";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The rows a session write leaves, without row ids.
std::vector<std::string> SessionRows(sql::Conn& conn) {
  std::vector<std::string> out;
  // Rows tied to a message by its row id are joined to messages and shown by ordinal, because two
  // ways of writing the same messages may give them different ids. Blobs go through hex so that
  // they compare as text, and queries that can yield several rows have a fixed order. The count of
  // search keys without a message shows keys left behind by deleted rows.
  for (
      std::string_view q : {
          "SELECT id, first_message, message_count, user_message_count, file_path, file_size, file_mtime, "
          "file_hash, termination_status FROM sessions",
          "SELECT session_id, ordinal, role, content, thinking_text, timestamp, has_thinking, has_tool_use, "
          "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
          "has_output_tokens, claude_message_id, claude_request_id, source_type, source_subtype, "
          "source_uuid, "
          "source_parent_uuid, is_sidechain, is_compact_boundary, stop_reason FROM messages ORDER BY ordinal",
          "SELECT m.ordinal, t.session_id, tool_name, category, tool_use_id, input_json, file_path, "
          "skill_name, "
          "result_content_length, result_content, subagent_session_id FROM tool_calls t JOIN messages m ON "
          "m.id = t.message_id ORDER BY m.ordinal, t.id",
          "SELECT session_id, tool_call_message_ordinal, call_index, tool_use_id, agent_id, "
          "subagent_session_id, "
          "source, status, content, content_length, timestamp, event_index FROM tool_result_events ORDER BY "
          "tool_call_message_ordinal, call_index, event_index",
          "SELECT session_id, version, hex(core), hex(velocity), hex(times), hex(tokens), hex(calls), "
          "hex(usage), usage_first, usage_last, usage_timeless FROM session_facts",
          "SELECT session_id, tool_call_count FROM session_tool_call_counts",
          "SELECT m.ordinal, k.searchable, k.doc_size IS NOT NULL FROM message_search_keys k JOIN messages m "
          "ON "
          "m.id = k.message_id ORDER BY m.ordinal",
          "SELECT COUNT(*) FROM message_search_keys WHERE message_id NOT IN (SELECT id FROM messages)",
          "SELECT value FROM stats WHERE key = 'message_count'",
          "SELECT ordinal, note FROM pinned_messages ORDER BY ordinal",
      }) {
    // The first 40 characters of the query mark where a row came from. They differ between these
    // queries, so rows of two tables can't be taken for each other and a mismatch shows its table.
    for (std::string& r : RowTexts(conn, q)) out.push_back(std::string(q.substr(0, 40)) + ": " + r);
  }
  return out;
}

// Maps each message's ordinal to its row id. There is no filter on the session, so ordinals are
// unique here only while the index holds a single session, as it does in these tests.
std::map<int64_t, int64_t> IdsByOrdinal(sql::Conn& conn) {
  std::map<int64_t, int64_t> out;
  auto stmt = conn.Prepare("SELECT ordinal, id FROM messages");
  while (stmt.ok() && stmt->Step().value_or(false)) out[stmt->Int(0)] = stmt->Int(1);
  return out;
}

// Carries session "s1" through the steps under test: Store writes it whole, Diff compares parsed
// messages with the stored rows, and WriteChanges applies the result. Diff and WriteChanges are
// separate so that a test can alter the stored state between them.
class RowChangesTest : public DBTest {
 protected:
  // Six messages; the assistant message 3 holds two calls, the first with
  // two result events; text fields a write stores as NULL when empty are
  // left empty here, so that a change fills them.
  static std::vector<Message> Base() {
    // Built anew on every call, so a case may change its copy without touching the next case's.
    // Index and ordinal are equal (0 to 5), which lets the tests use one for the other.
    std::vector<Message> out;
    for (int64_t i = 0; i < 6; ++i)
      out.push_back(MakeMessage("s1", i, "message number " + std::to_string(i)));
    Message& m = out[3];
    m.has_tool_use = true;
    ToolCall read{
        .tool_name = "Read", .category = "Read", .tool_use_id = "tu1", .input_json = R"({"p":"a"})"};
    // Content and length are separate stored fields, so both are set: "file text" has 9
    // characters.
    read.result_content = "file text";
    read.result_content_length = 9;
    read.result_events = {
        ToolResultEvent{.source = "tool", .status = "ok", .content = "first"},
        ToolResultEvent{.source = "tool", .status = "ok", .content = "second", .content_length = 6}};
    // This call has no result and no events, so that cases can fill in a result or add a first
    // event.
    ToolCall bash{.tool_name = "Bash", .category = "Bash", .tool_use_id = "tu2"};
    m.tool_calls = {read, bash};
    return out;
  }

  Session Row() {
    Session s = MakeSession("s1");
    // The tests that write later give the file another hash, "h150", to stand for a new look at
    // it.
    s.file_hash = "h100";
    s.message_count = 6;
    return s;
  }

  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked as failed but
  // goes on.
  void Store(const std::vector<Message>& msgs) {
    base::Status st = db_->WriteSessionWithMessages(Row(), msgs);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // ReadStoredRows can fail, or succeed with nothing when the session isn't stored, hence the
  // double check. The function returns a value, so it can't use ASSERT; after a recorded failure
  // it returns empty changes instead.
  SessionRowChanges Diff(const std::vector<Message>& msgs) {
    auto stored = ReadStoredRows(*db_, "s1");
    EXPECT_TRUE(stored.ok() && *stored);
    if (!stored.ok() || !*stored) return {};
    // The stored rows are moved into the comparison, so each comparison needs a read of its own.
    std::optional<SessionRowChanges> changes = DiffSessionRows(msgs, std::move(**stored));
    EXPECT_TRUE(changes.has_value());
    return changes.value_or(SessionRowChanges{});
  }

  base::Status WriteChanges(const Session& s, const std::vector<Message>& msgs,
                            const SessionRowChanges& changes) {
    // The figures are made from all the messages, not just the changed ones, because they describe
    // the whole session. They live in this function until the write returns, so passing a pointer
    // to them is enough.
    base::Result<SessionFacts> facts = SessionFactsOfMessages(msgs);
    EXPECT_TRUE(facts.ok());
    return WriteSessionChangesFromSource(*db_, s, changes, facts.ok() ? &*facts : nullptr, nullptr);
  }
};

TEST_F(RowChangesTest, ComparisonSeesAChangeOfEveryStoredField) {
  // One stored copy serves all the cases, since they only compare and never write.
  Store(Base());
  {
    SCOPED_TRACE("unchanged");
    // The baseline: fields that were empty when written and are read back from NULL must count as
    // equal, or untouched messages would be written again.
    SessionRowChanges same = Diff(Base());
    EXPECT_TRUE(same.removed.empty());
    EXPECT_TRUE(same.inserted.empty());
    EXPECT_EQ(same.kept, 6);
  }
  // Each case alters message 3 alone, the one with calls and events. Most alter a single field, so
  // a field missing from the comparison fails under its own name. The event content case changes
  // "first" to "firsT", which keeps the length, so only comparing the text itself can see it.
  struct {
    const char* field;
    void (*change)(Message&);
  } cases[] = {
      {"role", [](Message& m) { m.role = "user"; }},
      {"content", [](Message& m) { m.content += "!"; }},
      {"thinking_text", [](Message& m) { m.thinking_text = "hmm"; }},
      {"timestamp", [](Message& m) { m.timestamp = "2026-01-02T03:04:06Z"; }},
      {"timestamp unknown", [](Message& m) { m.timestamp = ""; }},
      {"has_thinking", [](Message& m) { m.has_thinking = true; }},
      {"has_tool_use", [](Message& m) { m.has_tool_use = false; }},
      {"content_length", [](Message& m) { m.content_length += 1; }},
      {"is_system", [](Message& m) { m.is_system = true; }},
      {"model", [](Message& m) { m.model = "opus"; }},
      {"token_usage", [](Message& m) { m.token_usage = R"({"output_tokens":5})"; }},
      {"context_tokens", [](Message& m) { m.context_tokens = 100; }},
      {"output_tokens", [](Message& m) { m.output_tokens = 5; }},
      {"has_context_tokens", [](Message& m) { m.has_context_tokens = true; }},
      {"has_output_tokens", [](Message& m) { m.has_output_tokens = true; }},
      {"claude_message_id", [](Message& m) { m.claude_message_id = "msg_1"; }},
      {"claude_request_id", [](Message& m) { m.claude_request_id = "req_1"; }},
      {"source_type", [](Message& m) { m.source_type = "assistant"; }},
      {"source_subtype", [](Message& m) { m.source_subtype = "x"; }},
      {"source_uuid", [](Message& m) { m.source_uuid = "u3"; }},
      {"source_parent_uuid", [](Message& m) { m.source_parent_uuid = "u2"; }},
      {"is_sidechain", [](Message& m) { m.is_sidechain = true; }},
      {"is_compact_boundary", [](Message& m) { m.is_compact_boundary = true; }},
      {"stop_reason", [](Message& m) { m.stop_reason = "tool_use"; }},
      {"a call more",
       [](Message& m) { m.tool_calls.push_back(ToolCall{.tool_name = "Grep", .category = "Grep"}); }},
      {"a call less", [](Message& m) { m.tool_calls.pop_back(); }},
      {"calls in another order", [](Message& m) { std::swap(m.tool_calls[0], m.tool_calls[1]); }},
      {"call tool_name", [](Message& m) { m.tool_calls[1].tool_name = "Shell"; }},
      {"call category", [](Message& m) { m.tool_calls[1].category = "Other"; }},
      {"call tool_use_id", [](Message& m) { m.tool_calls[1].tool_use_id = "tu3"; }},
      {"call input_json", [](Message& m) { m.tool_calls[1].input_json = "{}"; }},
      {"call file_path", [](Message& m) { m.tool_calls[1].file_path = "/a"; }},
      {"call skill_name", [](Message& m) { m.tool_calls[1].skill_name = "s"; }},
      {"call result filled",
       [](Message& m) {
         m.tool_calls[1].result_content = "ok";
         m.tool_calls[1].result_content_length = 2;
       }},
      {"call result length", [](Message& m) { m.tool_calls[0].result_content_length = 10; }},
      {"call subagent_session_id", [](Message& m) { m.tool_calls[1].subagent_session_id = "agent-1"; }},
      {"an event more",
       [](Message& m) {
         // The second call starts without events, so this covers going from none to one.
         m.tool_calls[1].result_events.push_back(ToolResultEvent{.source = "tool", .status = "ok"});
       }},
      {"an event less", [](Message& m) { m.tool_calls[0].result_events.pop_back(); }},
      {"event tool_use_id", [](Message& m) { m.tool_calls[0].result_events[0].tool_use_id = "other"; }},
      {"event agent_id", [](Message& m) { m.tool_calls[0].result_events[0].agent_id = "a1"; }},
      {"event subagent_session_id",
       [](Message& m) { m.tool_calls[0].result_events[0].subagent_session_id = "agent-2"; }},
      {"event source", [](Message& m) { m.tool_calls[0].result_events[0].source = "agent"; }},
      {"event status", [](Message& m) { m.tool_calls[0].result_events[0].status = "errored"; }},
      {"event content", [](Message& m) { m.tool_calls[0].result_events[0].content = "firsT"; }},
      {"event content_length", [](Message& m) { m.tool_calls[0].result_events[1].content_length = 7; }},
      {"event timestamp",
       [](Message& m) { m.tool_calls[0].result_events[0].timestamp = "2026-01-02T03:04:05Z"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<Message> msgs = Base();
    c.change(msgs[3]);
    SessionRowChanges changes = Diff(msgs);
    // A changed message is reported as a removal and an insertion at the same ordinal; there is no
    // separate kind for updates. Of the six messages, the other five are kept.
    EXPECT_EQ(changes.removed, std::vector<int64_t>{3});
    // ASSERT rather than EXPECT, because the next line reads the first element.
    ASSERT_EQ(changes.inserted.size(), 1u);
    EXPECT_EQ(changes.inserted[0].ordinal, 3);
    EXPECT_EQ(changes.kept, 5);
  }
}

TEST_F(RowChangesTest, WritingTheChangesLeavesTheRowsOfAWholeWrite) {
  // The expected ordinals must be ascending, as they are compared with a sorted query. Removed
  // messages are not listed: cutting the session to four messages inserts nothing, so that list is
  // empty.
  struct {
    const char* name;
    void (*change)(std::vector<Message>&);
    std::vector<int64_t> rewritten;  // ordinals whose rows are written again
  } cases[] = {
      {"nothing changed", [](std::vector<Message>&) {}, {}},
      {"a message in the middle", [](std::vector<Message>& v) { v[1].content = "changed"; }, {1}},
      {"a result arrives for a call of an earlier message",
       [](std::vector<Message>& v) {
         v[3].tool_calls[1].result_content = "done";
         v[3].tool_calls[1].result_content_length = 4;
       },
       {3}},
      {"the last message grows and one follows",
       [](std::vector<Message>& v) {
         // Message 5 is altered and message 6 is new, so both are inserted while 0 to 4 stay.
         v[5].content += " and more";
         v.push_back(testing::DBTest::MakeMessage("s1", 6, "new one"));
       },
       {5, 6}},
      {"the last messages are gone", [](std::vector<Message>& v) { v.resize(4); }, {}},
      {"ordinals move up from the first",
       [](std::vector<Message>& v) {
         // The old messages move to 1 to 6 before the new one takes 0, so ordinals stay unique.
         // Each ordinal now holds another text than the stored one (1 has what 0 had), so all
         // seven rows are written.
         for (Message& m : v) ++m.ordinal;
         v.insert(v.begin(), testing::DBTest::MakeMessage("s1", 0, "a new first"));
       },
       {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs the base rows again, and the table and trigger created below must not exist
    // yet.
    StartAfresh();
    Store(Base());
    {
      sql::Conn side = Side();
      // A pin on the message a case rewrites most often, and one on a row
      // that stays.
      testing::Exec(side,
                    "INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at) SELECT "
                    "session_id, id, ordinal, 'pin ' || ordinal, '2026-01-01T00:00:00Z' FROM messages WHERE "
                    "ordinal IN (1, 2)");
      // Every message row the write inserts, by ordinal.
      testing::Exec(side, "CREATE TABLE written_ordinals (ordinal INTEGER)");
      // The trigger is created after Store, so the six base inserts are not noted, only those of
      // the write under test. Deletions leave no trace in the table.
      testing::Exec(side,
                    "CREATE TRIGGER note_written AFTER INSERT ON messages BEGIN INSERT INTO written_ordinals "
                    "VALUES (new.ordinal); END");
    }
    std::vector<Message> msgs = Base();
    c.change(msgs);
    Session s = Row();
    // The session row describes a later look at the file, with a larger size, a later time and
    // another hash than the stored one. The message count follows the case, such as 4 after the
    // cut and 7 after the new first message.
    s.file_size = 150;
    s.file_mtime = *s.file_mtime + 1;
    s.file_hash = "h150";
    s.message_count = static_cast<int64_t>(msgs.size());
    std::map<int64_t, int64_t> before;
    {
      sql::Conn side = Side();
      // The ids must be read before the write, since they are what the kept rows are checked
      // against.
      before = IdsByOrdinal(side);
    }
    SessionRowChanges changes = Diff(msgs);
    base::Status st = WriteChanges(s, msgs, changes);
    ASSERT_TRUE(st.ok()) << st.message();
    sql::Conn side = Side();
    std::vector<std::string> got = SessionRows(side);
    std::vector<int64_t> rewritten;
    for (const std::string& row : RowTexts(side, "SELECT ordinal FROM written_ordinals ORDER BY ordinal")) {
      // RowTexts gives the ordinal as '3'|, so the opening quote is skipped and stoll stops at the
      // closing one.
      rewritten.push_back(std::stoll(row.substr(1)));
    }
    EXPECT_EQ(rewritten, c.rewritten);
    // The rows left as they were keep their row ids (and so their pins and
    // full-text entries).
    for (const auto& [ordinal, id] : IdsByOrdinal(side)) {
      if (std::find(c.rewritten.begin(), c.rewritten.end(), ordinal) != c.rewritten.end()) continue;
      // For an ordinal that wasn't stored before, the map yields 0, so an unexpected new row fails
      // here too.
      EXPECT_EQ(id, before[ordinal]) << "ordinal " << ordinal;
    }
    // This special insert adds no document; it makes FTS5 check its index and fails when the index
    // is inconsistent.
    EXPECT_TRUE(side.Exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')").ok());
    // Compares the index with the rows: a term left from a removed message or missing for a new
    // one makes the counts differ. When message 1 becomes "changed", both sides should drop from 6
    // to 5.
    EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'message'"),
              QueryInt(side, "SELECT COUNT(*) FROM messages WHERE content LIKE '%message%'"));

    // The same messages written whole on a fresh index, pins made the same way.
    StartAfresh();
    // The whole write must also start from the stored base messages with pins on them, so that
    // both ways have old rows to replace and pins to carry over.
    Store(Base());
    {
      sql::Conn fresh = Side();
      testing::Exec(fresh,
                    "INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at) SELECT "
                    "session_id, id, ordinal, 'pin ' || ordinal, '2026-01-01T00:00:00Z' FROM messages WHERE "
                    "ordinal IN (1, 2)");
    }
    st = WriteSessionFromSource(*db_, s, msgs, nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    sql::Conn fresh = Side();
    EXPECT_EQ(got, SessionRows(fresh));
  }
}

// Changes are worked out, another writer then alters the session, and only after that are the
// changes applied. They must be refused, because they name rows to remove and insert relative to a
// state that is gone.
TEST_F(RowChangesTest, ChangesApplyOnlyOverTheStoredStateTheyWereMadeFrom) {
  struct {
    const char* name;
    void (*move)(DB&);
    bool newer;  // the stored row holds a later look at the file
  } cases[] = {
      {"another writer appended a message",
       [](DB& db) { ASSERT_TRUE(db.InsertMessages({testing::DBTest::MakeMessage("s1", 6, "x")}).ok()); },
       false},
      {"another writer stored the file's new content",
       [](DB& db) {
         // Only the hash differs from the stored row; size and time stay the same, so this counts
         // as a moved state and not as a newer one.
         Session s = testing::DBTest::MakeSession("s1");
         s.file_hash = "h100b";
         ASSERT_TRUE(db.UpsertSession(s).ok());
       },
       false},
      {"another writer removed the last message",
       [](DB& db) { ASSERT_TRUE(db.ReplaceSessionMessagesFrom("s1", 5, {}).ok()); }, false},
      {"another writer stored a later look",
       [](DB& db) {
         Session s = testing::DBTest::MakeSession("s1");
         // Size 200 and a time 5 later lie beyond the 150 and 1 later that the test then tries to
         // write, so the stored look is the newer one.
         s.file_size = 200;
         s.file_mtime = *s.file_mtime + 5;
         s.file_hash = "h200";
         ASSERT_TRUE(db.UpsertSession(s).ok());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    Store(Base());
    std::vector<Message> msgs = Base();
    msgs[5].content = "changed";
    SessionRowChanges changes = Diff(msgs);
    c.move(*db_);
    std::vector<std::string> before;
    {
      sql::Conn side = Side();
      // Taken after the other writer's change, since that writer's rows are what must survive the
      // refusal.
      before = SessionRows(side);
    }
    Session s = Row();
    s.file_size = 150;
    s.file_mtime = *s.file_mtime + 1;
    s.file_hash = "h150";
    base::Status st = WriteChanges(s, msgs, changes);
    // The two errors tell a caller whether the stored rows merely differ from those compared or
    // already hold a later look at the file.
    EXPECT_TRUE(st.Is(c.newer ? kErrStoredStateNewer : kErrStoredStateMoved)) << st.message();
    sql::Conn side = Side();
    // A refused write leaves nothing half done: messages, figures, search keys and the session's
    // own row are all as the other writer left them.
    EXPECT_EQ(SessionRows(side), before);
  }
}

TEST_F(RowChangesTest, MessagesThatCannotBeComparedRowByRowAreRefused) {
  Store(Base());
  struct {
    const char* name;
    void (*change)(std::vector<Message>&);
  } cases[] = {
      {"an ordinal twice", [](std::vector<Message>& v) { v[2].ordinal = 1; }},
      {"a message of another session", [](std::vector<Message>& v) { v[4].session_id = "s2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case gives the ordinals 0, 1, 1, 3, 4, 5, where ordinal 1 no longer picks out one
    // message to set against a stored row.
    std::vector<Message> msgs = Base();
    c.change(msgs);
    auto stored = ReadStoredRows(*db_, "s1");
    ASSERT_TRUE(stored.ok() && *stored);
    // The refusal is an absent result, which differs from present but empty changes, the answer
    // for messages that are all unchanged.
    EXPECT_FALSE(DiffSessionRows(msgs, std::move(**stored)).has_value());
  }
  // An unknown session is not an error: the read succeeds and holds no rows object.
  auto none = ReadStoredRows(*db_, "no-such-session");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarnwick::db
