/*
 * Checks the push-feed functions against a test index. Each test writes its rows with plain SQL
 * through a connection of its own, so the expected figures can be worked out by hand from the
 * inserted values, then calls the functions on `db_` and compares. The fingerprint tests pin exact
 * text, since a change of format would make unchanged sessions look changed to the push. The
 * others cover the deletion queue and the time window with its project filters.
 */
#include "internal/db/sessions/pushfeed.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::Exec;
using testing::QueryInt;

class PushFeedTest : public testing::DBTest {};

// Ordinals go in out of order, and 12 sits beside 3 and 5, so the expected strings prove a numeric
// sort by ordinal: a text sort would put 12 before 5.
TEST_F(PushFeedTest, Fingerprints) {
  sql::Conn c = Side();
  Exec(c, "INSERT INTO sessions (id, project) VALUES ('s', 'p'), ('empty', 'p')");
  // Content lengths are ten times the ordinal: 120 + 0 + 50 + 30 gives the sum 200, with 120 and 0
  // as the extremes. Ordinal 3 is the one non-system message and the one with a model and usage;
  // ordinal 5 alone sets has_output_tokens.
  for (int ord : {12, 0, 5, 3}) {
    Exec(c,
         "INSERT INTO messages (session_id, ordinal, role, content, content_length, is_system, model, "
         "token_usage, "
         "output_tokens, has_output_tokens) VALUES ('s', ?, 'user', 'x', ?, ?, ?, ?, 4, ?)",
         {ord, ord * 10, ord == 3 ? 0 : 1, ord == 3 ? "a|b" : "", ord == 3 ? "{\"x\":1}" : "",
          ord == 5 ? 1 : 0});
  }
  // The call on ordinal 0 has a NULL result length: it still counts as a call but adds nothing to
  // the sum, hence 2 calls and a sum of 7.
  Exec(c,
       "INSERT INTO tool_calls (message_id, session_id, tool_name, category, result_content_length) SELECT "
       "id, "
       "'s', 'Read', 'Read', CASE ordinal WHEN 0 THEN NULL ELSE 7 END FROM messages WHERE session_id = 's' "
       "AND "
       "ordinal IN (0, 5)");

  EXPECT_EQ(*MessageCount(*db_, "s"), 4);
  auto content = MessageContentFingerprint(*db_, "s");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->sum, 200);
  EXPECT_EQ(content->max, 120);
  EXPECT_EQ(content->min, 0);
  EXPECT_EQ(*ToolCallCount(*db_, "s"), 2);
  EXPECT_EQ(*ToolCallContentFingerprint(*db_, "s"), 7);
  EXPECT_EQ(*SystemMessageFingerprint(*db_, "s"), "0,5,12");
  // The model "a|b" contains the separator itself; the length 3 in front of it keeps the field's
  // end unambiguous.
  EXPECT_EQ(*MessageTokenFingerprint(*db_, "s"),
            "0|0:|0:|0|4|false|false;3|3:a|b|7:{\"x\":1}|0|4|false|false;5|0:|0:|0|4|false|true;"
            "12|0:|0:|0|4|false|false;");

  // A session without messages gives zeros and empty strings rather than an error.
  auto empty = MessageContentFingerprint(*db_, "empty");
  EXPECT_EQ(empty->sum + empty->max + empty->min, 0);
  EXPECT_EQ(*SystemMessageFingerprint(*db_, "empty"), "");
  EXPECT_EQ(*MessageTokenFingerprint(*db_, "empty"), "");
  EXPECT_EQ(*ToolCallContentFingerprint(*db_, "empty"), 0);
}

// A message with a model response's ids adds them to its part of the token
// fingerprint; one without keeps the form it has always had, so a copy
// pushed before the ids travelled differs only where they are.
TEST_F(PushFeedTest, TokenFingerprintCarriesTheResponseIds) {
  sql::Conn c = Side();
  Exec(c, "INSERT INTO sessions (id, project) VALUES ('s', 'p')");
  // The three rows cover both ids, a message id alone, and neither. With one id present both parts
  // are written, so the second row ends in "|5:msg_1|0:", while the third has no id parts at all.
  Exec(c,
       "INSERT INTO messages (session_id, ordinal, role, content, content_length, model, token_usage, "
       "claude_message_id, claude_request_id) VALUES ('s', 1, 'assistant', 'x', 1, 'm', '{}', 'msg_1', "
       "'req_22'), "
       "('s', 2, 'assistant', 'y', 1, 'm', '{}', 'msg_1', ''), ('s', 3, 'assistant', 'z', 1, 'm', '{}', '', "
       "'')");
  EXPECT_EQ(*MessageTokenFingerprint(*db_, "s"),
            "1|1:m|2:{}|0|0|false|false|5:msg_1|6:req_22;2|1:m|2:{}|0|0|false|false|5:msg_1|0:;"
            "3|1:m|2:{}|0|0|false|false;");
  EXPECT_EQ(SessionPushFigures(*db_, "s", std::nullopt)->token_fingerprint,
            *MessageTokenFingerprint(*db_, "s"));
}

TEST_F(PushFeedTest, PushFiguresWholeAndUpToAnOrdinal) {
  sql::Conn c = Side();
  Exec(c, "INSERT INTO sessions (id, project) VALUES ('s', 'p')");
  // Content lengths run 10, 11, 12, 13: 46 for the whole session, and 33 up to ordinal 2.
  for (int ord : {0, 1, 2, 3}) {
    Exec(c,
         "INSERT INTO messages (session_id, ordinal, role, content, content_length, is_system, model) VALUES "
         "('s', "
         "?, 'user', 'x', ?, ?, 'm')",
         {ord, 10 + ord, ord == 1 ? 1 : 0});
  }
  // A call on ordinals 1 and 3, each with one result event.
  Exec(c,
       "INSERT INTO tool_calls (message_id, session_id, tool_name, category, result_content_length) SELECT "
       "id, 's', "
       "'Bash', 'Bash', 5 FROM messages WHERE ordinal IN (1, 3)");
  // Events name their message by ordinal and not by row id; the bound of 2 below must therefore
  // drop the event of length 9 and keep the one of length 7.
  Exec(c,
       "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, source, status, content, "
       "content_length) VALUES ('s', 1, 'tool', 'ok', 'a', 7), ('s', 3, 'tool', 'ok', 'b', 9)");

  auto whole = SessionPushFigures(*db_, "s", std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->message_count, 4);
  EXPECT_EQ(whole->max_ordinal, 3);
  EXPECT_EQ(whole->content, (ContentFingerprint{46, 13, 10}));
  EXPECT_EQ(whole->system_ordinals, "1");
  EXPECT_EQ(whole->tool_call_count, 2);
  EXPECT_EQ(whole->result_length_sum, 10);
  EXPECT_EQ(whole->event_count, 2);
  EXPECT_EQ(whole->event_length_sum, 16);
  EXPECT_EQ(whole->token_fingerprint, *MessageTokenFingerprint(*db_, "s"));

  // The bound is inclusive: ordinal 2 itself counts, so three messages remain and the call on
  // ordinal 3 falls away.
  auto upto = SessionPushFigures(*db_, "s", 2);
  ASSERT_TRUE(upto.ok());
  EXPECT_EQ(upto->message_count, 3);
  EXPECT_EQ(upto->max_ordinal, 2);
  EXPECT_EQ(upto->content, (ContentFingerprint{33, 12, 10}));
  EXPECT_EQ(upto->tool_call_count, 1);
  EXPECT_EQ(upto->result_length_sum, 5);
  EXPECT_EQ(upto->event_count, 1);
  EXPECT_EQ(upto->event_length_sum, 7);
  EXPECT_EQ(upto->token_fingerprint,
            "0|1:m|0:|0|0|false|false;1|1:m|0:|0|0|false|false;2|1:m|0:|0|0|false|false;");

  // An unknown session is no error; it reads as default figures, with max_ordinal at -1.
  auto none = SessionPushFigures(*db_, "unknown", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, PushFigures{});
}

TEST_F(PushFeedTest, DeletionQueueInBatches) {
  sql::Conn c = Side();
  std::vector<std::string> ids;
  // One transaction around the inserts spares a commit for each row, and it must be committed
  // before the queue is read through `db_`.
  ASSERT_TRUE(c.ExecScript("BEGIN").ok());
  for (int i = 0; i < 1201; ++i) {
    ids.push_back("d" + std::to_string(i));
    Exec(c, "INSERT INTO pg_deletion_queue (session_id) VALUES (?)", {ids.back()});
  }
  Exec(c, "INSERT INTO pg_deletion_queue (session_id) VALUES ('stays')");
  ASSERT_TRUE(c.ExecScript("COMMIT").ok());
  EXPECT_EQ(PendingPGDeletions(*db_)->size(), 1202u);
  // An id that isn't queued must not fail the call, and the empty list on the next call must clear
  // nothing: "stays" has to survive both.
  ids.push_back("not-queued");
  ASSERT_TRUE(ClearPGDeletions(*db_, ids).ok());
  EXPECT_TRUE(ClearPGDeletions(*db_, {}).ok());
  auto left = PendingPGDeletions(*db_);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<std::string>{"stays"});
}

TEST_F(PushFeedTest, ModifiedWindow) {
  sql::Conn c = Side();
  // 2025-03-01T08:00:00Z in Unix nanoseconds.
  const int64_t t0 = int64_t{1740816000} * 1000000000;
  // Against a window of 08:00 to 12:00 UTC, 'mtime-after' is one nanosecond past the open lower
  // end. 'ended-after' has no file time and qualifies by its end at 09:00. 'future-file' also
  // ended at 09:00, but its file time of 18:00 puts it past the upper end.
  Exec(c,
       "INSERT INTO sessions (id, project, file_mtime, ended_at, created_at) VALUES "
       "('old', 'a', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00.000Z'),"
       "('mtime-after', 'a', ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:01.000Z'),"
       "('ended-after', 'b', NULL, '2025-03-01T09:00:00Z', '2025-01-01T00:00:02.000Z'),"
       "('future-file', 'a', ?, '2025-03-01T09:00:00Z', '2025-01-01T00:00:03.000Z')",
       {t0 + 1, t0 + int64_t{10} * 3600 * 1000000000});
  Exec(c, "UPDATE sessions SET deleted_at = '2025-02-02' WHERE id = 'old'");

  auto all = ListSessionsModifiedBetween(*db_, base::Context::Background(), "", "", {}, {});
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].id, "old");
  EXPECT_EQ((*all)[0].deleted_at, "2025-02-02");

  // The lower bound is 08:00 UTC written with a +02:00 offset, so this also proves that offsets
  // are converted and not compared as text.
  auto window = ListSessionsModifiedBetween(*db_, base::Context::Background(), "2025-03-01T10:00:00+02:00",
                                            "2025-03-01T12:00:00Z", {}, {});
  ASSERT_TRUE(window.ok()) << window.status().message();
  std::vector<std::string> got;
  for (const Session& s : *window) got.push_back(s.id);
  EXPECT_EQ(got, (std::vector<std::string>{"mtime-after", "ended-after"}));

  // Exclusion wins over inclusion: "b" is in both lists and drops out, leaving the three sessions
  // of "a".
  auto projects = ListSessionsModifiedBetween(*db_, base::Context::Background(), "", "", {"a", "b"}, {"b"});
  ASSERT_TRUE(projects.ok());
  for (const Session& s : *projects) EXPECT_EQ(s.project, "a");
  EXPECT_EQ(projects->size(), 3u);

  // A bare date is not a full RFC 3339 timestamp; it must be refused with the offending value in
  // the message, not read as unbounded.
  auto bad = ListSessionsModifiedBetween(*db_, base::Context::Background(), "2025-03-01", "", {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(std::string(bad.status().message()).starts_with("parsing since timestamp \"2025-03-01\": "));
}

}  // namespace
}  // namespace tarnwick::db
