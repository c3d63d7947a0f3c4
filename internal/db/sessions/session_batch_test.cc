#include "internal/db/sessions/session_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/fulltext/fts_tokens.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using ::testing::HasSubstr;
using testing::QueryInt;
using testing::QueryText;

class SessionBatchTest : public DBTest {
 protected:
  SessionBatchEntry Entry(const std::string& id, int messages) {
    SessionBatchEntry e;
    e.session = MakeSession(id);
    for (int i = 0; i < messages; ++i)
      e.messages.push_back(MakeMessage(id, i, id + " text " + std::to_string(i)));
    return e;
  }
  int64_t Count(std::string_view query, std::initializer_list<sql::Value> args = {}) {
    sql::Conn c = Side();
    return QueryInt(c, query, args);
  }
};

// One bad session in the middle: it is rolled back whole (row, messages,
// full-text rows) and reported with its step; its neighbours are kept.
TEST_F(SessionBatchTest, FailedEntryIsRolledBackAloneAndReported) {
  std::vector<SessionBatchEntry> entries;
  entries.push_back(Entry("a", 3));
  SessionBatchEntry bad = Entry("bad", 3);
  bad.messages[2].ordinal = 1;  // duplicate ordinal: the third insert fails
  entries.push_back(std::move(bad));
  entries.push_back(Entry("c", 2));
  {
    sql::Conn c = Side();
    ASSERT_TRUE(c.ExecScript("INSERT INTO excluded_sessions (id) VALUES ('gone')").ok());
  }
  entries.push_back(Entry("gone", 1));

  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, entries);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].status.ok()) << out[0].status.message();
  EXPECT_EQ(out[0].messages_inserted, 3);
  EXPECT_FALSE(out[1].status.ok());
  EXPECT_EQ(out[1].step, SessionBatchStep::kMessages);
  EXPECT_THAT(out[1].status.message(), HasSubstr("insert messages for bad"));
  EXPECT_TRUE(out[2].status.ok());
  EXPECT_TRUE(out[3].status.Is(kErrSessionExcluded));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'bad'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE session_id = 'bad'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id IN ('a', 'c', 'gone')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(Count("SELECT value FROM stats WHERE key = 'message_count'"), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'bad'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'text'"), 5);

  // The batch indexes and counts its messages in one step each; the
  // per-message triggers are back afterwards for every other writer.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('messages_ai', "
                  "'messages_insert_stats')"),
            2);
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("a", 3, "later words")}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'later'"), 1);
  EXPECT_EQ(Count("SELECT value FROM stats WHERE key = 'message_count'"), 6);
}

// The batch indexes its messages from the texts in memory and tells the
// search keys which of them the search shows: the full-text table must hold
// exactly what the tokenizer gives for each stored text, and each key the
// flag its message's row gives. A rolled-back entry's ids are taken again by
// the next entry, whose keys must not inherit its flags.
TEST_F(SessionBatchTest, FullTextAndSearchKeysFollowTheStoredRows) {
  auto tokenizer = FtsTokenizer::New();
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.status().message();
  struct Msg {
    std::string role;
    std::string text;
    bool is_system;
    int64_t searchable;  // read off the text by hand
  };
  const std::vector<Msg> a = {
      {"user", "plain question about the parser", false, 1},
      {"user", "  \t<command-name>/clear</command-name>", false, 0},
      {"assistant", "<command-name> quoted by the model", false, 1},
      {"user", "a reply the agent marked as its own", true, 0},
      {"user", "\u00a0\ufeff\u3000Stop hook feedback: lint failed", false, 0},
      {"user", "Please look at [Request interrupted by user]", false, 1},
      {"assistant", "修好了控制器 in the handler", false, 1},
  };
  const std::vector<Msg> bad = {
      {"user", "This session is being continued from an earlier one", false, 0},
      {"user", "<task-notification>done</task-notification>", false, 0},
      {"user", "这个加号也支持一下", false, 1},
  };
  const std::vector<Msg> c = {
      {"user", "what does the cache hold", false, 1},
      {"assistant", "the cache holds written pages", false, 1},
      {"user", "\u2003\u2003<local-command-stdout>ok", false, 0},
      {"assistant", "见 コントローラー and 파일", false, 1},
  };
  auto entry = [&](const std::string& id, const std::vector<Msg>& msgs, bool streams) {
    SessionBatchEntry e = Entry(id, 0);
    for (size_t i = 0; i < msgs.size(); ++i) {
      Message m = MakeMessage(id, static_cast<int64_t>(i), msgs[i].text);
      m.role = msgs[i].role;
      m.is_system = msgs[i].is_system;
      e.messages.push_back(m);
      if (streams) e.fts_tokens.push_back(*(*tokenizer)->Tokenize(msgs[i].text));
    }
    return e;
  };
  std::vector<SessionBatchEntry> entries;
  entries.push_back(entry("a", a, true));
  SessionBatchEntry failing = entry("bad", bad, true);
  failing.messages.push_back(failing.messages[0]);  // a duplicate ordinal: rolled back
  entries.push_back(std::move(failing));
  // No streams made ahead, and one that does not fit its text: both are
  // tokenized afresh.
  entries.push_back(entry("c", c, false));
  entries.back().fts_tokens = {"", std::string("\x7f\x7f\x7f"), "", ""};
  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, entries);
  ASSERT_TRUE(out[0].status.ok()) << out[0].status.message();
  ASSERT_FALSE(out[1].status.ok());
  ASSERT_TRUE(out[2].status.ok()) << out[2].status.message();

  sql::Conn conn = Side();
  // The full-text index against the texts of `messages`, tokenized again.
  EXPECT_TRUE(conn.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok());
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'cache'"), 2);
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'continued'"), 0);
  for (const auto& [id, msgs] : {std::pair{"a", a}, std::pair{"c", c}}) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(i));
      EXPECT_EQ(QueryInt(conn,
                         "SELECT k.searchable FROM message_search_keys k JOIN messages m ON m.id = k.message_id "
                         "JOIN sessions s ON s.rowid = k.session_rowid AND s.id = m.session_id "
                         "WHERE m.session_id = ? AND m.ordinal = ? AND k.ordinal = m.ordinal",
                         {id, static_cast<int64_t>(i)}),
                msgs[i].searchable);
    }
  }
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM message_search_keys"), 11);
  EXPECT_EQ(QueryInt(conn,
                     "SELECT COUNT(*) FROM message_search_keys k JOIN messages_fts_docsize d ON d.id = "
                     "k.message_id WHERE k.doc_size = d.sz"),
            11);
  // The runs of Chinese, Japanese and Korean text, of the messages kept
  // only (the rolled-back session's are gone with it).
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM message_cjk_runs"), 2);
  const struct {
    const char* session;
    int64_t ordinal;
    const char* runs;
  } runs[] = {{"a", 6, "修好了控制器"}, {"c", 3, "见\nコントローラー\n파일"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.session);
    EXPECT_EQ(QueryInt(conn,
                       "SELECT COUNT(*) FROM message_cjk_runs j JOIN messages m ON m.id = j.message_id "
                       "WHERE m.session_id = ? AND m.ordinal = ? AND j.runs = ?",
                       {r.session, r.ordinal, r.runs}),
              1);
  }
}

// A stored session gets only the messages past its highest stored ordinal;
// the stored ones keep their text.
TEST_F(SessionBatchTest, StoredSessionGetsOnlyNewMessages) {
  ASSERT_TRUE(WriteSessionBatch(*db_, {Entry("s", 2)})[0].status.ok());
  SessionBatchEntry grown = Entry("s", 4);
  grown.messages[0].content = "changed";
  grown.session.message_count = 4;
  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, {grown});
  ASSERT_TRUE(out[0].status.ok()) << out[0].status.message();
  EXPECT_EQ(out[0].messages_inserted, 2);
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE session_id = 's'"), 4);
  EXPECT_EQ(QueryText(c, "SELECT content FROM messages WHERE session_id = 's' AND ordinal = 0"), "s text 0");
  EXPECT_EQ(QueryInt(c, "SELECT message_count FROM sessions WHERE id = 's'"), 4);
}

// The parser title: adopted for a new row, kept away from a user's rename;
// the adopt decision sees the row as stored before the upsert.
TEST_F(SessionBatchTest, ParserTitleFollowsTheStoredRow) {
  SessionBatchEntry e = Entry("t", 1);
  e.parser_title = "Parser title";
  std::vector<std::optional<StoredTitleState>> seen;
  e.adopt = [&](const std::optional<StoredTitleState>& stored) {
    seen.push_back(stored);
    return true;
  };
  ASSERT_TRUE(WriteSessionBatch(*db_, {e})[0].status.ok());
  {
    sql::Conn c = Side();
    EXPECT_EQ(QueryText(c, "SELECT display_name FROM sessions WHERE id = 't'"), "Parser title");
    ASSERT_TRUE(c.ExecScript("UPDATE sessions SET display_name = 'Mine', local_modified_at = '2026-01-01' "
                             "WHERE id = 't'")
                    .ok());
  }
  e.parser_title = "Another title";
  ASSERT_TRUE(WriteSessionBatch(*db_, {e})[0].status.ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryText(c, "SELECT display_name FROM sessions WHERE id = 't'"), "Mine");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value());
  EXPECT_EQ(seen[1]->display_name, "Mine");
  EXPECT_EQ(seen[1]->local_modified_at, "2026-01-01");
}

// Each session's stored tool call count, as the list reports it and as the
// table holds it, through the writes that add and remove calls: a batch (a
// rolled-back entry's calls are not counted, a session without calls has no
// row), a batch's append, a single append, a replacement and a delete.
TEST_F(SessionBatchTest, ToolCallCountsFollowEveryWrite) {
  auto with_calls = [](Message m, int n) {
    for (int i = 0; i < n; ++i) {
      ToolCall c;
      c.tool_name = "Read";
      c.category = "Read";
      c.tool_use_id = m.session_id + "-" + std::to_string(m.ordinal) + "-" + std::to_string(i);
      m.tool_calls.push_back(std::move(c));
    }
    m.has_tool_use = n > 0;
    return m;
  };
  auto listed = [&] {
    std::map<std::string, int64_t> out;
    auto page = db_->ListSessions(base::Context::Background(), {});
    EXPECT_TRUE(page.ok()) << page.status().message();
    if (page.ok())
      for (const Session& s : page->sessions) out[s.id] = s.tool_call_count;
    return out;
  };
  auto stored = [&] {
    std::map<std::string, int64_t> out;
    sql::Conn c = Side();
    auto stmt = c.Prepare("SELECT session_id, tool_call_count FROM session_tool_call_counts");
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok() && stmt->Step().value_or(false)) out[stmt->Text(0)] = stmt->Int(1);
    return out;
  };
  using Counts = std::map<std::string, int64_t>;

  SessionBatchEntry a = Entry("a", 3);
  a.messages[0] = with_calls(a.messages[0], 2);
  a.messages[2] = with_calls(a.messages[2], 1);
  SessionBatchEntry bad = Entry("bad", 2);
  bad.messages[0] = with_calls(bad.messages[0], 4);
  bad.messages[1].ordinal = 0;  // duplicate ordinal: the entry fails and is rolled back
  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, {a, bad, Entry("b", 2)});
  ASSERT_TRUE(out[0].status.ok()) << out[0].status.message();
  ASSERT_FALSE(out[1].status.ok());
  ASSERT_TRUE(out[2].status.ok()) << out[2].status.message();
  EXPECT_EQ(listed(), (Counts{{"a", 3}, {"b", 0}}));
  EXPECT_EQ(stored(), (Counts{{"a", 3}}));
  // The insert trigger the batch suspends is back for every other writer.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'tool_call_counts_%'"),
      3);

  SessionBatchEntry grown = Entry("a", 5);
  grown.messages[3] = with_calls(grown.messages[3], 2);
  ASSERT_TRUE(WriteSessionBatch(*db_, {grown})[0].status.ok());
  EXPECT_EQ(listed(), (Counts{{"a", 5}, {"b", 0}}));

  ASSERT_TRUE(db_->InsertMessages({with_calls(MakeMessage("b", 2, "later"), 1)}).ok());
  EXPECT_EQ(listed(), (Counts{{"a", 5}, {"b", 1}}));

  ASSERT_TRUE(db_->ReplaceSessionMessages(
                     "a", {with_calls(MakeMessage("a", 0, "again"), 1), MakeMessage("a", 1, "plain")})
                  .ok());
  EXPECT_EQ(listed(), (Counts{{"a", 1}, {"b", 1}}));

  ASSERT_TRUE(db_->ReplaceSessionMessages("b", {MakeMessage("b", 0, "no calls")}).ok());
  ASSERT_TRUE(db_->DeleteSession("a").ok());
  EXPECT_EQ(listed(), (Counts{{"b", 0}}));
  EXPECT_EQ(stored(), Counts{});
}

// A batch that cannot commit reports every written entry as failed.
TEST_F(SessionBatchTest, ClosedIndexFailsEveryEntry) {
  ASSERT_TRUE(db_->Close().ok());
  std::vector<SessionBatchOutcome> out = WriteSessionBatch(*db_, {Entry("x", 1), Entry("y", 1)});
  for (const SessionBatchOutcome& o : out) {
    EXPECT_FALSE(o.status.ok());
    EXPECT_EQ(o.step, SessionBatchStep::kCommit);
  }
}

}  // namespace
}  // namespace tarnwick::db
