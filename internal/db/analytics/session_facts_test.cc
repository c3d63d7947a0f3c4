// The analytics figures kept per session (session_facts.h): they are what a
// session's rows give, whichever road wrote the rows; a road that cannot
// make them leaves none (and the reports then read the rows, answering
// alike); the blobs decode to what was encoded; the result prefix is cut as
// SQLite cuts it.
#include "internal/db/analytics/session_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/db/analytics/analytics_test_fixture.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/carryover.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/session_batch.h"
#include "internal/db/sessions/source_writes.h"

namespace tarnwick::db::testing {
namespace {

// A session that exercises what the fixture leaves out: repeated response
// ids, usage counters beyond the clamp, a result longer than the prefix in
// multibyte text with its failure marker after the cut, a give-up answer,
// three compactions, a failed call by its event, and ordinals written out
// of order.
std::vector<Message> RichMessages(const std::string& sid) {
  // The content length is counted in bytes, so a message with multibyte text has a larger
  // content_length than its number of characters.
  auto msg = [&](int64_t ord, const char* role, const char* ts, const std::string& content) {
    Message m;
    m.session_id = sid;
    m.ordinal = ord;
    m.role = role;
    m.timestamp = ts;
    m.content = content;
    m.content_length = static_cast<int64_t>(content.size());
    return m;
  };
  std::vector<Message> out;
  // The quarter second matters: the first answer comes at 10:00:07, so the gap is 6.75 seconds,
  // which the velocity figures must keep as a fraction.
  out.push_back(msg(0, "user", "2024-03-20T10:00:00.250Z", "please run the tests"));
  Message a1 = msg(1, "assistant", "2024-03-20T10:00:07Z", "running them");
  a1.model = "claude-sonnet-4-5";
  a1.has_tool_use = true;
  // The first of four context sizes that fall step by step; each drop to below 70 % of the one
  // before counts as a compaction.
  a1.context_tokens = 100000;
  a1.has_context_tokens = true;
  // An output of 3,000,000 lies above the clamp and must come out as 2,000,000. There is no
  // cache_creation counter here, so the cache-write figures of this row must be zero.
  a1.token_usage = R"({"input_tokens":1200,"output_tokens":3000000,"cache_read_input_tokens":50})";
  // Both ids return on the message with ordinal 2, which gives the two usage rows the same key.
  a1.claude_message_id = "msg_1";
  a1.claude_request_id = "req_1";
  ToolCall shell;
  shell.tool_name = "Bash";
  shell.category = "Bash";
  shell.tool_use_id = "tu_1";
  shell.input_json = R"({"command":"make test"})";
  // 3,999 two-byte characters and then the marker: the first 4,000
  // characters end before it.
  std::string result;
  // Each character takes two bytes, so the loop adds 7,998 bytes but only 3,999 characters. Of the
  // marker only its first letter is within a prefix of 4,000 characters; a cut that counted bytes
  // would end in the middle of the accented run.
  for (int i = 0; i < 3999; ++i) result += "\xc3\xa9";
  result += "command not found";
  shell.result_content = result;
  // 7,998 bytes plus the 17 of the marker make 8,015, well beyond the prefix that is searched for
  // failures.
  shell.result_content_length = static_cast<int64_t>(result.size());
  a1.tool_calls.push_back(shell);
  ToolCall edit;
  edit.tool_name = "Edit";
  edit.category = "Edit";
  edit.input_json = R"({"file_path":"/a.cc"})";
  // The content itself reads as a success. Only the cancelled event below makes this call a
  // failure, so a road that ignored events would find none.
  edit.result_content = "ok";
  edit.result_events.push_back({.source = "tool_result", .status = "cancelled", .content = "stopped"});
  a1.tool_calls.push_back(edit);
  // A copy of the same response with more output, written later.
  Message a2 = msg(2, "assistant", "2024-03-20T10:00:09Z", "still running");
  a2.model = "claude-sonnet-4-5";
  // 60,000 is below 70 % of 100,000, the first compaction.
  a2.context_tokens = 60000;
  a2.has_context_tokens = true;
  // This column says 7 while the usage text says 4,000. The test expects 4,000 in both usage
  // lists, so the text is what those figures are taken from.
  a2.output_tokens = 7;
  a2.has_output_tokens = true;
  // The 500 tokens written to the cache split into 200 kept for five minutes and 300 for one hour;
  // the figures keep the total and the one-hour part.
  a2.token_usage = R"({"input_tokens":1200,"output_tokens":4000,"cache_creation_input_tokens":500,)"
                   R"("cache_creation":{"ephemeral_5m_input_tokens":200,"ephemeral_1h_input_tokens":300}})";
  a2.claude_message_id = "msg_1";
  a2.claude_request_id = "req_1";
  // The same failing edit again. In call order the session has shell, edit, edit, so the failures
  // are two and both stand at the end, which gives a final streak of two.
  a2.tool_calls.push_back(edit);
  // The role is user but the message is a system one, so it must not count as a user message. Its
  // empty timestamp leaves it out of the message times, while its context size still takes part in
  // the compactions.
  Message sys = msg(3, "user", "", "<command-name>/compact</command-name>");
  sys.is_system = true;
  sys.context_tokens = 20000;
  sys.has_context_tokens = true;
  // The last assistant message by ordinal; its wording is what makes the session count as given
  // up.
  Message a3 = msg(4, "assistant", "2024-03-20T10:31:00Z", "I'm unable to continue with this task.");
  a3.model = "gpt-5";
  a3.has_thinking = true;
  a3.context_tokens = 5000;
  a3.has_context_tokens = true;
  // Text that does not parse still makes a usage row, with every counter zero. Having no message
  // id, the row also has no key to be matched with others.
  a3.token_usage = "not json";
  // Written out of order: the figures take the messages by ordinal.
  out.push_back(a3);
  out.push_back(a1);
  out.push_back(sys);
  out.push_back(a2);
  return out;
}

class SessionFactsTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The fixture's sessions s01 to s12 come first and the rich one is added beside them, so each
    // test starts with thirteen sessions.
    WriteAnalyticsFixture(*db_);
    Session rich = MakeSession("rich");
    rich.started_at = "2024-03-20T10:00:00Z";
    Upsert(rich);
    // The whole list is written in one replacement, which leaves a current figures row for the
    // session; the tests below that damage or delete that row rely on its being there.
    ASSERT_TRUE(db_->ReplaceSessionMessages("rich", RichMessages("rich")).ok());
  }

  // Closes the handle and opens its file again, as the next start does.
  static void Reopen(DB& db, const std::string& path) {
    // Opening is what fills in missing figures. The new handle lives only until this function
    // returns and the caller's handle stays closed, so a road calls this as its last step.
    EXPECT_TRUE(db.Close().ok());
    auto again = DB::Open(path);
    EXPECT_TRUE(again.ok()) << again.status().message();
  }

  // Session id -> whether it has a current row, checking on the way that
  // every current row holds what the session's rows give.
  static std::map<std::string, bool> CheckRows(const std::string& path) {
    std::map<std::string, bool> present;
    // A connection of its own reads the file, so the check sees what was committed and not what
    // the handle under test may remember.
    sql::Conn side = SideConn(path);
    auto ids = side.Prepare("SELECT id FROM sessions ORDER BY id");
    EXPECT_TRUE(ids.ok());
    std::vector<std::string> all;
    // A failed step ends the loop like the end of the rows. The map then lacks ids, and the
    // caller's comparison with the expected map shows it.
    for (; ids.ok();) {
      auto row = ids->Step();
      if (!row.ok() || !*row) break;
      all.push_back(ids->Text(0));
    }
    for (const std::string& id : all) {
      // The reference value: the figures worked out afresh from the session's rows, whatever
      // session_facts holds.
      base::Result<SessionFacts> from_rows = ReadSessionFacts(side, id);
      EXPECT_TRUE(from_rows.ok()) << from_rows.status().message();
      bool found = false;
      // The callback does nothing because only the status counts here: the read must succeed for a
      // session with a current row and for one without.
      base::Status st = ForEachSessionFacts(side, std::vector<std::string>{id}, FactsPart::kCore,
                                            [](size_t, const SessionFacts&) {});
      EXPECT_TRUE(st.ok());
      // A row of another version is not selected, so a stale row counts as absent just like a
      // deleted one.
      auto stmt = side.Prepare(
          "SELECT core, velocity, times, tokens, calls, usage FROM session_facts WHERE session_id = ? AND "
          "version = ?");
      EXPECT_TRUE(stmt.ok());
      EXPECT_TRUE(stmt->BindAll({id, kSessionFactsVersion}).ok());
      auto row = stmt->Step();
      EXPECT_TRUE(row.ok());
      if (row.ok() && *row) {
        found = true;
        SessionFacts stored;
        // The order must match the columns of the SELECT above, since one index picks both the
        // blob and the part that decodes it. A column added there needs its part here and a higher
        // loop bound.
        const FactsPart parts[] = {FactsPart::kCore,   FactsPart::kVelocity, FactsPart::kTimes,
                                   FactsPart::kTokens, FactsPart::kCalls,    FactsPart::kUsage};
        for (int i = 0; i < 6; ++i) {
          // Each part fills its own share of the same object, so the comparison with the rows
          // makes sense only after all six have been decoded.
          EXPECT_TRUE(DecodeFactsPart(stmt->BlobView(i), parts[i], &stored)) << id << " part " << i;
        }
        if (from_rows.ok()) {
          EXPECT_EQ(stored, *from_rows) << id;
        }
      }
      // A session without a current row is entered as false, not left out, so an expected map has
      // to name every session in the file.
      present[id] = found;
    }
    return present;
  }
};

// Works out each session's figures twice, from the messages in memory and from the stored rows,
// and demands equal results. The first way serves a write that holds all messages, the second
// everything else, so a rule changed in one must change in the other.
TEST_F(SessionFactsTest, FiguresOfWrittenMessagesAreThoseOfTheirRows) {
  // The rich messages are used as they were built, not as read back, so the out-of-order ordinals
  // reach SessionFactsOfMessages too.
  std::vector<std::pair<std::string, std::vector<Message>>> sessions = {{"rich", RichMessages("rich")}};
  // The fixture's sessions as their rows were written.
  for (const FixtureSession& f : AnalyticsFixture()) {
    auto rows = db_->GetAllMessages(Ctx(), f.id);
    ASSERT_TRUE(rows.ok());
    for (Message& m : *rows) {
      // The tool calls are taken from a second read, one message at a time starting at its own
      // ordinal. The size check comes before element 0 is used.
      auto calls = db_->GetMessages(Ctx(), f.id, m.ordinal, 1, true);
      ASSERT_TRUE(calls.ok());
      ASSERT_EQ(calls->size(), 1u);
      m.tool_calls = (*calls)[0].tool_calls;
    }
    sessions.emplace_back(f.id, *rows);
  }
  sql::Conn side = Side();
  for (const auto& [id, messages] : sessions) {
    SCOPED_TRACE(id);
    base::Result<SessionFacts> from_rows = ReadSessionFacts(side, id);
    ASSERT_TRUE(from_rows.ok()) << from_rows.status().message();
    base::Result<SessionFacts> written = SessionFactsOfMessages(messages);
    ASSERT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(*written, *from_rows);
  }
  // The rich session by hand: the copy of one response counts once with its
  // larger output; 3,000,000 is clamped; the shell result is cut before its
  // marker, so only the cancelled edit fails; the last assistant gives up.
  base::Result<SessionFacts> rich = ReadSessionFacts(side, "rich");
  ASSERT_TRUE(rich.ok());
  EXPECT_EQ(rich->messages, 5);
  // Two messages have the role user, but the one with ordinal 3 is a system message.
  EXPECT_EQ(rich->user_messages, 1);
  EXPECT_EQ(rich->assistant_messages, 3);
  EXPECT_EQ(rich->thinking_messages, 1);
  // Two assistant messages carry calls, yet only ordinal 1 has has_tool_use set: this figure
  // follows the flag, while the next one counts the calls themselves.
  EXPECT_EQ(rich->tool_using_assistant, 1);
  EXPECT_EQ(rich->tool_calls, 3);
  EXPECT_EQ(rich->signals.failures, 2);  // the edit, twice (both carry the event)
  EXPECT_EQ(rich->signals.final_failure_streak, 2);
  EXPECT_TRUE(rich->signals.gives_up);
  EXPECT_EQ(rich->signals.last_role, "assistant");
  EXPECT_EQ(rich->signals.model, "claude-sonnet-4-5");
  EXPECT_EQ(rich->signals.compactions, 3);  // 100000 -> 60000 -> 20000 -> 5000, each below 70 %
  // Four of the five messages have a time; the system message has none.
  EXPECT_EQ(rich->message_seconds.size(), 4u);
  // One row for each assistant message; the user and system messages carry no usage text.
  ASSERT_EQ(rich->tokens.rows.size(), 3u);
  EXPECT_EQ(rich->tokens.rows[0].output, 2'000'000);
  EXPECT_EQ(rich->tokens.rows[1].output, 4000);
  // Both copies of the response stay as rows of their own. The equal key is what lets a reader
  // count them once.
  EXPECT_EQ(rich->tokens.rows[0].key, rich->tokens.rows[1].key);
  EXPECT_FALSE(rich->tokens.rows[2].key.has_value());
  EXPECT_EQ(rich->tokens.models, (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5"}));
  // Tool calls per model, in step with the models list: two from ordinal 1 and one from ordinal 2
  // make three, and the gpt-5 message has none.
  EXPECT_EQ(rich->tokens.assistant_calls, (std::vector<int64_t>{3, 0}));
  // Usage rows: every message with usage and a model, the text that is no
  // JSON giving zeros.
  ASSERT_EQ(rich->usage.rows.size(), 3u);
  EXPECT_EQ(rich->usage.rows[0].output, 2'000'000);
  EXPECT_EQ(rich->usage.rows[0].input, 1200);
  EXPECT_EQ(rich->usage.rows[0].cache_read, 50);
  EXPECT_EQ(rich->usage.rows[1].output, 4000);
  // The writes and the part of them kept for one hour, in both lists.
  EXPECT_EQ(rich->usage.rows[1].cache_creation, 500);
  EXPECT_EQ(rich->usage.rows[1].cache_creation_1h, 300);
  EXPECT_EQ(rich->tokens.rows[1].cache_creation_1h, 300);
  EXPECT_EQ(rich->usage.rows[0].cache_creation_1h, 0);
  EXPECT_EQ(rich->usage.rows[2].output, 0);
  EXPECT_EQ(rich->usage.time(rich->usage.rows[2]), "2024-03-20T10:31:00Z");
  // The earliest time among the usage rows, not of the session: the user message at 10:00:00.250
  // has no usage.
  EXPECT_EQ(rich->usage.first_time(), "2024-03-20T10:00:07Z");
  // The system message has no time, but it has no usage either, so no usage row lacks a time.
  EXPECT_EQ(rich->usage.timeless(), 0);
  // One user message gives one cycle: 10:00:07 less 10:00:00.250. The value 6.75 is exact in
  // binary, so plain equality of doubles holds.
  EXPECT_EQ(rich->velocity.turn_cycles, (std::vector<double>{6.75}));
  ASSERT_TRUE(rich->velocity.first_response.has_value());
  EXPECT_DOUBLE_EQ(*rich->velocity.first_response, 6.75);
}

// Runs each way of changing the file against a fresh fixture and compares which sessions keep a
// current row with a map written by hand. CheckRows also compares the content of each kept row, so
// a wrong row fails as well as a row that should be gone.
TEST_F(SessionFactsTest, StayRightOnEveryWriteRoad) {
  const std::set<std::string> kFixture = {"rich", "s01", "s02", "s03", "s04", "s05", "s06",
                                          "s07",  "s08", "s09", "s10", "s11", "s12"};
  // Builds the expected map: every fixture session and every extra one is true unless it is named
  // in missing. The extras are sessions that the road itself adds.
  auto all_but = [&](std::set<std::string> missing, std::set<std::string> extra = {}) {
    std::map<std::string, bool> out;
    for (const std::string& id : kFixture) out[id] = !missing.contains(id);
    for (const std::string& id : extra) out[id] = !missing.contains(id);
    return out;
  };
  struct Road {
    const char* name;
    // Writes; returns the file to check when it is not the fixture's.
    std::function<std::string(DB&, const std::string& path)> write;
    std::map<std::string, bool> present;  // by hand: which sessions keep a current row
  };
  // To add a road, give its write and the sessions left without figures after it. An empty
  // returned path means the fixture's own file.
  const Road roads[] = {
      {"as first written", [](DB&, const std::string&) { return std::string(); }, all_but({})},
      {"an append of messages",
       [](DB& db, const std::string&) {
         // An append holds only the new message, not the session's earlier ones, so the old row
         // must go and no new one can be made from it.
         EXPECT_TRUE(db.InsertMessages({MakeMessage("s01", 10, "more")}).ok());
         return std::string();
       },
       all_but({"s01"})},
      {"an append, then the refresh after it",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.InsertMessages({MakeMessage("s01", 10, "more")}).ok());
         // The refresh reads all rows of the session again, which brings back the row that the
         // append removed.
         EXPECT_TRUE(db.RefreshSessionFacts("s01").ok());
         return std::string();
       },
       all_but({})},
      {"a replacement from an ordinal",
       [](DB& db, const std::string&) {
         // Ordinals 0 and 1 stay from before and only the rest is handed over, so the session
         // loses its row here too.
         EXPECT_TRUE(db.ReplaceSessionMessagesFrom("rich", 2, {MakeMessage("rich", 2, "instead")}).ok());
         return std::string();
       },
       all_but({"rich"})},
      {"a replacement of every message",
       [](DB& db, const std::string&) {
         // Here the list handed over is the complete session, so the figures can be made from it
         // and the row stays current.
         EXPECT_TRUE(db.ReplaceSessionMessages("s03", {MakeMessage("s03", 0, "anew")}).ok());
         return std::string();
       },
       all_but({})},
      {"a session written with its messages",
       [](DB& db, const std::string&) {
         Session s = MakeSession("new");
         EXPECT_TRUE(db.WriteSessionWithMessages(s, RichMessages("new")).ok());
         return std::string();
       },
       all_but({}, {"new"})},
      {"a late tool result",
       [](DB& db, const std::string&) {
         Message m = MakeMessage("s02", 10, "calls");
         ToolCall c;
         c.tool_name = "Bash";
         c.category = "Bash";
         c.tool_use_id = "late";
         m.tool_calls.push_back(c);
         EXPECT_TRUE(db.InsertMessages({m}).ok());
         // Needed for the case to prove something: the append has already removed the row, and
         // only with a fresh row in place can the late result be seen to remove it.
         EXPECT_TRUE(db.RefreshSessionFacts("s02").ok());
         EXPECT_TRUE(BackfillToolResults(db, "s02",
                                         {{.tool_use_id = "late",
                                           .content_length = 9,
                                           .content_raw = "\"Traceback (most recent call last)\""}},
                                         {})
                         .ok());
         return std::string();
       },
       all_but({"s02"})},
      {"columns updated in place",
       [](DB&, const std::string& path) {
         // The changes go past the DB methods through another connection, so only something kept
         // in the database itself, such as a trigger, can remove the rows. Each statement touches
         // another table or action: a message column, a call's input, an event's status and a
         // deleted message.
         sql::Conn side = SideConn(path);
         EXPECT_TRUE(
             side.ExecScript("UPDATE messages SET context_tokens = 1 WHERE session_id = 's03'; "
                             "UPDATE tool_calls SET input_json = '{}' WHERE session_id = 's01'; "
                             "UPDATE tool_result_events SET status = 'done' WHERE session_id = 'rich'; "
                             "DELETE FROM messages WHERE session_id = 's04' AND ordinal = 0")
                 .ok());
         return std::string();
       },
       all_but({"s01", "s03", "s04", "rich"})},
      {"a deletion",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.DeleteSession("s05").ok());
         return std::string();
       },
       [&] {
         // The deleted session is no longer in sessions, so CheckRows has no entry for it at all;
         // a false entry would not match.
         auto m = all_but({});
         m.erase("s05");
         return m;
       }()},
      {"trash and restore",
       [](DB& db, const std::string&) {
         // Neither step changes a message, so the figures stay valid throughout.
         EXPECT_TRUE(db.SoftDeleteSession("s01").ok());
         EXPECT_TRUE(db.RestoreSession("s01").ok());
         return std::string();
       },
       all_but({})},
      {"a batch of a new session and an append",
       [](DB& db, const std::string&) {
         SessionBatchEntry fresh;
         fresh.session = MakeSession("batched");
         fresh.messages = RichMessages("batched");
         SessionBatchEntry append;
         append.session = MakeSession("s01");
         // Ordinals 0 to 11 go past the ordinal 10 that the other roads append. Unlike a plain
         // append, the batch must leave s01 with a current row.
         for (int64_t i = 0; i < 12; ++i) append.messages.push_back(MakeMessage("s01", i, "line"));
         for (const SessionBatchOutcome& out : WriteSessionBatch(db, {fresh, append}))
           EXPECT_TRUE(out.status.ok()) << out.status.message();
         // The batch's suspended triggers are back for the next writer.
         EXPECT_TRUE(db.InsertMessages({MakeMessage("s02", 10, "after the batch")}).ok());
         return std::string();
       },
       all_but({"s02"}, {"batched"})},
      {"a rebuilt file: written anew, then carried over",
       [](DB&, const std::string& path) {
         // The path is returned even when opening fails, so that the check looks at the rebuilt
         // file and never at the fixture's.
         const std::string rebuilt = path + ".new";
         auto fresh = DB::Open(rebuilt);
         EXPECT_TRUE(fresh.ok()) << fresh.status().message();
         if (!fresh.ok()) return rebuilt;
         EXPECT_TRUE(
             (*fresh)->WriteSessionWithMessages(MakeSession("s01"), {MakeMessage("s01", 0, "x")}).ok());
         // The rebuilt file has only s01, with a single message; the other sessions come from the
         // old file and must arrive with current figures or have them made.
         auto copied = db::CopyOrphanedDataFrom(**fresh, path);
         EXPECT_TRUE(copied.ok()) << copied.status().message();
         return rebuilt;
       },
       all_but({})},
      {"a reopened file fills what is missing",
       [](DB& db, const std::string& path) {
         // Two kinds of gap in one file: s01 has lost its row through an append, and s02 has one
         // of an outdated version.
         EXPECT_TRUE(db.InsertMessages({MakeMessage("s01", 10, "more")}).ok());
         sql::Conn side = SideConn(path);
         EXPECT_TRUE(side.ExecScript("UPDATE session_facts SET version = 0 WHERE session_id = 's02'").ok());
         Reopen(db, path);
         return std::string();
       },
       all_but({})},
      {"a reopened file fills what is missing beside a session without messages",
       [](DB& db, const std::string& path) {
         // The empty session keeps figures of its own, so the current rows
         // are as many as the sessions with messages while s02 has none.
         Session empty = MakeSession("empty");
         // With both counts at zero the session is outside the count of sessions with messages
         // that the check below makes.
         empty.message_count = 0;
         empty.user_message_count = 0;
         EXPECT_TRUE(db.UpsertSession(empty).ok());
         EXPECT_TRUE(db.RefreshSessionFacts("empty").ok());
         sql::Conn side = SideConn(path);
         EXPECT_TRUE(side.ExecScript("DELETE FROM session_facts WHERE session_id = 's02'").ok());
         // Makes sure the trap is set: thirteen sessions have messages, and the fourteen rows less
         // that of s02 are thirteen as well. A fill that only compared these two numbers would
         // find nothing to do.
         EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM sessions WHERE message_count > 0"),
                   QueryInt(side, "SELECT COUNT(*) FROM session_facts"));
         Reopen(db, path);
         return std::string();
       },
       all_but({}, {"empty"})},
      {"a reopened file fills a row deleted by hand",
       [](DB& db, const std::string& path) {
         sql::Conn side = SideConn(path);
         EXPECT_TRUE(side.ExecScript("DELETE FROM session_facts WHERE session_id = 's05'").ok());
         Reopen(db, path);
         return std::string();
       },
       all_but({})},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Without a new start, rows removed by one road would be missing in the next and its expected
    // map would not fit.
    StartAfresh();
    std::string checked = road.write(*db_, path_);
    if (checked.empty()) checked = path_;
    EXPECT_EQ(CheckRows(checked), road.present);
  }
}

// Every report that reads the figures answers the same from the kept rows
// as from the sessions' own rows (a table emptied by hand).
TEST_F(SessionFactsTest, ReportsAnswerAlikeWithoutKeptFigures) {
  using Report = std::function<base::Result<std::string>(DB&, const AnalyticsFilter&)>;
  // Turns each typed report into JSON text, so that reports of different types fit one table and
  // can be compared as strings; an error passes through unchanged.
  auto json = [](auto r) -> base::Result<std::string> {
    if (!r.ok()) return r.status();
    return ToJson(*r);
  };
  const std::pair<const char*, Report> reports[] = {
      {"signals", [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsSignals(db, Ctx(), f)); }},
      {"activity",
       [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsActivity(db, Ctx(), f, "week")); }},
      {"session shape",
       [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsSessionShape(db, Ctx(), f)); }},
      {"hour of week",
       [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsHourOfWeek(db, Ctx(), f)); }},
      {"velocity",
       [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsVelocity(db, Ctx(), f)); }},
      {"token economics",
       [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsTokenEconomics(db, Ctx(), f)); }},
      {"summary", [&](DB& db, const AnalyticsFilter& f) { return json(GetAnalyticsSummary(db, Ctx(), f)); }},
  };
  AnalyticsFilter march{.from = "2024-03-01", .to = "2024-03-31", .timezone = "America/New_York"};
  // The same month narrowed to a single hour, so the reports also have to agree when sessions are
  // filtered by the time of their messages.
  AnalyticsFilter hour = march;
  hour.hour = 22;
  // Each pass first records the answers with the figures in place, then removes them and asks
  // again. It ends by reopening the file, so the second filter starts with a filled table once
  // more.
  for (const AnalyticsFilter& f : {march, hour}) {
    std::vector<std::string> kept;
    for (const auto& [name, report] : reports) {
      base::Result<std::string> got = report(*db_, f);
      ASSERT_TRUE(got.ok()) << name << ": " << got.status().message();
      kept.push_back(*got);
    }
    sql::Conn side = Side();
    Exec(side, "DELETE FROM session_facts");
    for (size_t i = 0; i < std::size(reports); ++i) {
      SCOPED_TRACE(reports[i].first);
      base::Result<std::string> got = reports[i].second(*db_, f);
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, kept[i]);
    }
    // A row that does not decode counts as missing.
    ASSERT_TRUE(db_->RefreshSessionFacts("s01").ok());
    // The refresh just before is needed, as the table was emptied and an update alone would find
    // no row. The row keeps its current version, so only the failed decoding can send the report
    // back to the session's rows.
    Exec(side, "UPDATE session_facts SET core = x'ff' WHERE session_id = 's01'");
    base::Result<std::string> again = reports[0].second(*db_, f);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, kept[0]);
    // Removes the damaged row as well, so the reopening has to make the figures of every session
    // anew.
    Exec(side, "DELETE FROM session_facts");
    ASSERT_TRUE(db_->Close().ok());
    auto reopened = DB::Open(path_);
    ASSERT_TRUE(reopened.ok());
    db_ = std::move(reopened).value();
  }
}

// Reads all sessions in one call with several thread counts and compares each result with that of
// a read for the one session and with its rows.
TEST_F(SessionFactsTest, ManySessionsReadAsEachAlone) {
  sql::Conn side = Side();
  std::vector<std::string> ids;
  {
    // The descending order differs from the usual one, so results that came back in table order
    // instead of the order of ids would be noticed. The block ends the statement before the
    // updates below.
    auto stmt = side.Prepare("SELECT id FROM sessions ORDER BY id DESC");
    ASSERT_TRUE(stmt.ok());
    for (;;) {
      auto row = stmt->Step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      ids.push_back(stmt->Text(0));
    }
  }
  // The damage below uses ids[1] and ids[3]. With the fixture these are s11 and s09, while rich
  // sorts last, so three different sessions are hit.
  ASSERT_GE(ids.size(), 4u);
  base::Result<SessionFacts> rich = ReadSessionFacts(side, "rich");
  ASSERT_TRUE(rich.ok());
  ASSERT_GE(rich->usage.rows.size(), 2u);
  // A row whose usage does not decode, a stale row and a session without a
  // row are read from the session's rows.
  Exec(side, "UPDATE session_facts SET usage = x'ff' WHERE session_id = 'rich'");
  Exec(side, "UPDATE session_facts SET version = 0 WHERE session_id = '" + ids[1] + "'");
  Exec(side, "DELETE FROM session_facts WHERE session_id = '" + ids[3] + "'");
  // One thread, counts that do not divide thirteen sessions evenly, and far more threads than
  // sessions.
  for (int threads : {1, 2, 3, 64}) {
    SCOPED_TRACE(threads);
    std::vector<SessionFacts> got;
    base::Status st = ReadSessionFactsOf(side, ids, FactsPart::kUsage, threads, &got);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(got.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      SessionFacts alone;
      ASSERT_TRUE(ForEachSessionFacts(side, std::vector<std::string>{ids[i]}, FactsPart::kUsage,
                                      [&](size_t, SessionFacts& f) { alone = f; })
                      .ok());
      // Both reads asked for the same part, so the whole objects can be compared.
      EXPECT_EQ(got[i], alone);
      base::Result<SessionFacts> from_rows = ReadSessionFacts(side, ids[i]);
      ASSERT_TRUE(from_rows.ok());
      // Only the part asked for and the message count are compared with the rows, since
      // ReadSessionFacts fills every part and the other read does not have to.
      EXPECT_EQ(got[i].usage, from_rows->usage);
      EXPECT_EQ(got[i].messages, from_rows->messages);
    }
  }
}

TEST_F(SessionFactsTest, BlobsDecodeToWhatWasEncoded) {
  sql::Conn side = Side();
  base::Result<SessionFacts> rich = ReadSessionFacts(side, "rich");
  ASSERT_TRUE(rich.ok());
  // Lives outside the loop on purpose: the six parts together must restore the whole, so a field
  // that no part encodes shows up in the final comparison.
  SessionFacts back;
  for (FactsPart part : {FactsPart::kCore, FactsPart::kVelocity, FactsPart::kTimes, FactsPart::kTokens,
                         FactsPart::kCalls, FactsPart::kUsage}) {
    std::string blob = EncodeFactsPart(*rich, part);
    EXPECT_TRUE(DecodeFactsPart(blob, part, &back));
    // Cut short or with a byte more, a blob is refused.
    SessionFacts scratch;
    // The scratch object takes whatever a refused blob may have written before it failed, which
    // keeps it out of back.
    EXPECT_FALSE(DecodeFactsPart(std::string_view(blob).substr(0, blob.size() - 1), part, &scratch));
    EXPECT_FALSE(DecodeFactsPart(blob + "x", part, &scratch));
  }
  EXPECT_EQ(back, *rich);
}

TEST(SqliteSubstrPrefixTest, CutsAsSQLiteCounts) {
  // The database stays empty; it is opened only so that SQLite's own substr can serve as the
  // reference.
  auto conn = sql::Conn::Open(":memory:", {});
  ASSERT_TRUE(conn.ok());
  // A byte from 0xC0 up starts a character and takes the continuation bytes after it; other bytes
  // count one each. So a prefix of 1 takes five bytes of the lead-byte case, while a prefix of 3
  // takes three of the lone continuation bytes. The literal before "bc" is split because a hex
  // escape would take those letters as digits.
  const std::string cases[] = {
      "",
      "ab",
      "abcdef",
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",    // two-byte characters
      "\xf0\x9f\x98\x80x\xf0\x9f\x98\x80y",  // four-byte ones
      "\x80\x80\x80\x80\x80",                // continuation bytes alone
      "\xc3\x80\x80\x80\x80z",               // a lead byte swallowing every continuation
      std::string("ab\0cd", 5),              // SQLite stops at a NUL
      "\xff\xfe\xfd\xfc",
      // Long ASCII runs with a character of several bytes, a stray
      // continuation byte or a NUL at and about every eight bytes.
      std::string(4100, 'a'),
      std::string(3998, 'a') + "\xc3\xa9\xc3\xa9" "bc",
      std::string(7, 'a') + "\xc3\xa9" + std::string(20, 'b'),
      std::string(8, 'a') + "\x80" + std::string(20, 'b'),
      std::string(9, 'a') + std::string("\0", 1) + std::string(20, 'b'),
      std::string(16, 'a') + "\xe2\x82\xac" + std::string(15, 'b') + std::string("\0", 1) + "c",
  };
  for (const std::string& s : cases) {
    // Lengths at and around multiples of eight, where a scan by eight-byte blocks changes over to
    // single bytes, and around the 4,000 characters that the failure check uses.
    for (int n : {0, 1, 3, 7, 8, 9, 16, 17, 24, 3999, 4000}) {
      SCOPED_TRACE(::testing::Message() << '"' << s << "\" " << n);
      auto stmt = conn->Prepare("SELECT substr(?, 1, ?)");
      ASSERT_TRUE(stmt.ok());
      // Bound with its length, so the bytes after an embedded NUL reach SQLite too and the stop is
      // SQLite's own.
      ASSERT_TRUE(stmt->BindAll({std::string_view(s), n}).ok());
      ASSERT_TRUE(*stmt->Step());
      EXPECT_EQ(std::string(SqliteSubstrPrefix(s, static_cast<size_t>(n))), stmt->Text(0));
    }
  }
}

}  // namespace
}  // namespace tarnwick::db::testing
