/*
 * Checks how session rows are written and read back: which stored columns survive a second write,
 * when a write is refused, and how file state, parser titles and subagent links are kept. A test
 * typically stores a session with `Upsert`, bends the row through a side connection into a state
 * the write under test must respect, calls a method of `db_`, and compares the columns. The side
 * connection works on the same database as `db_`, so setup and checks need not rely on the methods
 * being tested. Order matters within a test, since later steps build on rows left by earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using ::testing::HasSubstr;
using testing::QueryInt;
using testing::QueryText;

class SessionWritesTest : public DBTest {
 protected:
  // Gives the column as text whatever its type, so numbers are compared as strings such as "7",
  // and NULL comes back as nullopt. The column name is formatted into the SQL because an
  // identifier cannot be bound as a parameter; the id is bound.
  std::optional<std::string> Column(const std::string& id, const std::string& column) {
    sql::Conn c = Side();
    return QueryText(c, fmt::format("SELECT {} FROM sessions WHERE id = ?", column), {id});
  }
  void Exec(const std::string& script) {
    sql::Conn c = Side();
    base::Status st = c.ExecScript(script);
    // A fatal assertion leaves only this helper, not the calling test, which runs on after a
    // failed script.
    ASSERT_TRUE(st.ok()) << st.message();
  }
};

TEST_F(SessionWritesTest, ExcludedSessionIsRefusedAndNothingChanges) {
  Session s = MakeSession("gone");
  // The row is stored before its id is excluded, so the refusal is tested against an existing row:
  // the changed project must not reach it.
  Upsert(s);
  Exec("INSERT INTO excluded_sessions (id) VALUES ('gone')");
  s.project = "changed";
  base::Status st = db_->UpsertSession(s);
  EXPECT_TRUE(st.Is(kErrSessionExcluded));
  EXPECT_EQ(st.message(), "session excluded");
  EXPECT_EQ(Column("gone", "project"), "proj");

  // Exclusion goes by the whole id: "gone-too" merely begins with the excluded "gone" and is
  // stored.
  base::Status fresh = db_->UpsertSession(MakeSession("gone-too"));
  ASSERT_TRUE(fresh.ok());
  // Here the id is excluded before any row exists, so the refused write must not create one
  // either.
  Exec("INSERT INTO excluded_sessions (id) VALUES ('never')");
  EXPECT_TRUE(db_->UpsertSession(MakeSession("never")).Is(kErrSessionExcluded));
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sessions WHERE id = 'never'"), 0);
  EXPECT_TRUE(db_->IsSessionExcluded("never"));
  EXPECT_FALSE(db_->IsSessionExcluded("gone-too"));
}

TEST_F(SessionWritesTest, FailedExclusionLookupIsAnErrorNotAnInsert) {
  // Without the table the lookup itself fails. That must not pass for "not excluded", which would
  // insert the row, nor for "excluded", which a caller could take for a deliberate refusal.
  Exec("DROP TABLE excluded_sessions");
  base::Status st = db_->UpsertSession(MakeSession("s1"));
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.Is(kErrSessionExcluded));
  EXPECT_THAT(st.message(), HasSubstr("upserting session s1: checking exclusion: no such table"));
  EXPECT_FALSE(db_->GetSessionVersion("s1").found);
}

// A stored name wins over the incoming one. A NULL name takes the incoming one unless
// local_modified_at holds a non-empty time, because then the NULL is the user's own choice. With
// NULL stored and "new" incoming, the time '' gives "new", while a real time leaves NULL.
TEST_F(SessionWritesTest, ReUpsertKeepsWhatTheUserOwns) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_name;
    const char* local_modified_at;  // nullptr: NULL
    std::optional<std::string> incoming;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no name yet takes the incoming one", std::nullopt, nullptr, "parser title", "parser title"},
      {"a stored name stays", "old", nullptr, "new", "old"},
      {"an empty local change time counts as none", std::nullopt, "", "new", "new"},
      {"the user's name stays", "mine", "2026-01-01T00:00:00.000Z", "new", "mine"},
      {"a name the user cleared stays cleared", std::nullopt, "2026-01-01T00:00:00.000Z", "new",
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session, so no case sees a name or change time left by another.
    std::string id = "s" + std::to_string(n++);
    Session s = MakeSession(id);
    s.display_name = c.stored_name;
    Upsert(s);
    // With nullptr the update is skipped and the row stays as the first upsert left it. An empty
    // string does go through, since '' and NULL are separate cases.
    if (c.local_modified_at != nullptr) {
      sql::Conn side = Side();
      ASSERT_TRUE(side.Exec("UPDATE sessions SET local_modified_at = ?, display_name = ? WHERE id = ?",
                            {c.local_modified_at, c.stored_name, id})
                      .ok());
    }
    s.display_name = c.incoming;
    Upsert(s);
    EXPECT_EQ(Column(id, "display_name"), c.want);
  }
}

TEST_F(SessionWritesTest, ReUpsertOverwritesFactsButKeepsTrashAndOptionalTexts) {
  Session s = MakeSession("s1");
  s.cwd = "/work";
  s.termination_status = "clean";
  s.parent_session_id = "parent";
  Upsert(s);
  // Puts values into columns that the second upsert must leave alone, though the session record it
  // writes carries none of them.
  Exec(
      "UPDATE sessions SET deleted_at = '2026-01-03T00:00:00.000Z', local_modified_at = "
      "'2026-01-03T00:00:00.000Z',"
      " risk_score = 7 WHERE id = 's1'");
  std::string created = *Column("s1", "created_at");

  // An absent value is treated in two ways: cwd and termination_status keep their stored text,
  // while parent_session_id is overwritten with NULL.
  s.cwd.reset();
  s.termination_status.reset();
  s.parent_session_id.reset();
  s.message_count = 9;
  s.file_size = 555;
  s.file_hash = "abc";
  Upsert(s);
  EXPECT_EQ(Column("s1", "deleted_at"), "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(Column("s1", "local_modified_at"), "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(Column("s1", "risk_score"), "7");
  EXPECT_EQ(Column("s1", "created_at"), created);
  EXPECT_EQ(Column("s1", "cwd"), "/work");
  EXPECT_EQ(Column("s1", "termination_status"), "clean");
  EXPECT_EQ(Column("s1", "parent_session_id"), std::nullopt);
  EXPECT_EQ(Column("s1", "message_count"), "9");
  EXPECT_EQ(Column("s1", "file_size"), "555");
  EXPECT_EQ(Column("s1", "file_hash"), "abc");
  // The fields are size, mtime and hash. The mtime is the one from the first write, as the record
  // still carries it.
  EXPECT_EQ(*db_->GetFileSourceInfoByPath("/src/s1.jsonl"),
            (SourceFileInfo{555, s.file_mtime.value(), "abc"}));
}

// The flag needs both an automated first message and fewer than two user messages. "Warmup" with
// one user message gives 1, even with blanks around it; with two it gives 0.
TEST_F(SessionWritesTest, AutomatedFlagIsComputedOnWriteAndClearedByAppends) {
  struct Case {
    const char* name;
    std::optional<std::string> first_message;
    int64_t user_messages;
    bool record_flag;
    const char* want;
  };
  const Case cases[] = {
      {"one user message, automated text", "  Warmup \n", 1, false, "1"},
      {"no user message, automated text", "You are a code reviewer. Check this.", 0, false, "1"},
      {"two user messages", "Warmup", 2, false, "0"},
      {"no first message", std::nullopt, 1, true, "0"},
      {"the record's own flag is ignored", "please fix the bug", 1, true, "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = MakeSession("a" + std::to_string(n++));
    s.first_message = c.first_message;
    s.user_message_count = c.user_messages;
    // The record's flag is set against the expected result in two cases, which shows that the
    // stored value is computed and not copied.
    s.is_automated = c.record_flag;
    Upsert(s);
    EXPECT_EQ(Column(s.id, "is_automated"), c.want);
  }

  Session s = MakeSession("inc");
  s.first_message = "Warmup";
  s.user_message_count = 1;
  Upsert(s);
  SessionIncrementalUpdate u{.id = "inc", .message_count = 3, .user_message_count = 1};
  ASSERT_TRUE(db_->UpdateSessionIncremental(u).ok());
  EXPECT_EQ(Column("inc", "is_automated"), "1");
  // A second user message clears the flag. Going back to one afterwards does not restore it, so
  // the count alone does not decide on this path.
  u.user_message_count = 2;
  ASSERT_TRUE(db_->UpdateSessionIncremental(u).ok());
  EXPECT_EQ(Column("inc", "is_automated"), "0");
  u.user_message_count = 1;
  ASSERT_TRUE(db_->UpdateSessionIncremental(u).ok());
  EXPECT_EQ(Column("inc", "is_automated"), "0");  // an append never sets it
}

TEST_F(SessionWritesTest, IncrementalUpdateKeepsWhatIsNotGiven) {
  Session s = MakeSession("s1");
  s.termination_status = "clean";
  Upsert(s);
  // ended_at and termination_status are left unset, so the stored values must survive. The
  // counters are new totals, not increments: the session starts with 2 messages and reads back 10,
  // not 12.
  SessionIncrementalUpdate u{.id = "s1",
                             .message_count = 10,
                             .user_message_count = 4,
                             .file_size = 2048,
                             .file_mtime = 42,
                             .total_output_tokens = 300,
                             .peak_context_tokens = 9000,
                             .has_total_output_tokens = true,
                             .has_peak_context_tokens = true};
  ASSERT_TRUE(db_->UpdateSessionIncremental(u).ok());
  EXPECT_EQ(Column("s1", "ended_at"), "2026-01-02T04:04:05Z");
  EXPECT_EQ(Column("s1", "termination_status"), "clean");
  auto info = db_->GetSessionForIncremental("/src/s1.jsonl");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->msg_count, 10);
  EXPECT_EQ(info->user_msg_count, 4);
  EXPECT_EQ(info->file_size, 2048);
  EXPECT_EQ(info->total_output_tokens, 300);
  EXPECT_EQ(info->peak_context_tokens, 9000);
  EXPECT_TRUE(info->has_total_output_tokens);
  EXPECT_TRUE(info->has_peak_context_tokens);
  EXPECT_EQ(info->termination_status, "clean");
  EXPECT_EQ(db_->GetSessionVersion("s1").file_mtime, 42);

  // The same update is sent again with its counters unchanged; only the two texts are now given,
  // and given texts replace the stored ones.
  u.ended_at = "2026-01-05T00:00:00Z";
  u.termination_status = "awaiting_user";
  ASSERT_TRUE(db_->UpdateSessionIncremental(u).ok());
  EXPECT_EQ(Column("s1", "ended_at"), "2026-01-05T00:00:00Z");
  EXPECT_EQ(Column("s1", "termination_status"), "awaiting_user");

  // An update that matches no row still reports success, so an ok status does not prove that the
  // session exists.
  u.id = "missing";
  EXPECT_TRUE(db_->UpdateSessionIncremental(u).ok());
}

TEST_F(SessionWritesTest, IncrementalStateNeedsExactlyOneSessionPerFile) {
  Session a = MakeSession("main");
  Session fork = MakeSession("fork");
  // Two sessions now share one file, so lines appended to it could belong to either. The lookup
  // answers as it does for an unknown path, with nothing.
  fork.file_path = a.file_path;
  Upsert(a);
  Upsert(fork);
  EXPECT_FALSE(db_->GetSessionForIncremental(*a.file_path).has_value());
  EXPECT_FALSE(db_->GetSessionForIncremental("/unknown").has_value());

  Session solo = MakeSession("solo");
  Upsert(solo);
  auto info = db_->GetSessionForIncremental(*solo.file_path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "solo");
  EXPECT_EQ(info->last_source_uuid, "");

  // The last message has no uuid, so the lookup falls back to the nearest earlier one that has:
  // "u1" from ordinal 1, not "" from ordinal 2.
  Message m0 = MakeMessage("solo", 0, "a");
  m0.source_uuid = "u0";
  Message m1 = MakeMessage("solo", 1, "b");
  m1.source_uuid = "u1";
  Message m2 = MakeMessage("solo", 2, "c");  // no uuid
  ASSERT_TRUE(db_->InsertMessages({m0, m1, m2}).ok());
  EXPECT_EQ(db_->GetSessionForIncremental(*solo.file_path)->last_source_uuid, "u1");
}

TEST_F(SessionWritesTest, FileSourceInfoTakesTheNewestRow) {
  Session a = MakeSession("a");
  a.file_path = "/shared.jsonl";
  a.file_mtime = 10;
  a.file_size = 1;
  Session b = MakeSession("b");
  b.file_path = "/shared.jsonl";
  b.file_mtime = 20;
  b.file_size = 2;
  b.file_hash = "h";
  Upsert(a);
  Upsert(b);
  EXPECT_EQ(*db_->GetFileSourceInfoByPath("/shared.jsonl"), (SourceFileInfo{2, 20, "h"}));
  // The same row is chosen, but this lookup leaves the hash empty even though "h" is stored.
  EXPECT_EQ(*db_->GetFileInfoByPath("/shared.jsonl"), (SourceFileInfo{2, 20, ""}));
  EXPECT_FALSE(db_->GetFileInfoByPath("/none").has_value());

  // Only the mtime is zeroed; the size stays at 2.
  ASSERT_TRUE(db_->ResetAllMtimes().ok());
  EXPECT_EQ(db_->GetSessionFileInfo("b")->mtime, 0);
  EXPECT_EQ(db_->GetSessionFileInfo("b")->size, 2);
}

TEST_F(SessionWritesTest, MissingRowsReadAsNotFound) {
  EXPECT_EQ(db_->GetSessionFilePath("nope"), "");
  EXPECT_FALSE(db_->GetSessionVersion("nope").found);
  EXPECT_FALSE(db_->GetSessionMessageCount("nope").has_value());
  EXPECT_FALSE(db_->GetSessionFileInfo("nope").has_value());
  Session s = MakeSession("s1");
  // A stored row with a NULL path and mtime reads as "" and 0, just as a missing row does for the
  // path. Only `found`, or an optional result, tells the two apart.
  s.file_path.reset();
  s.file_mtime.reset();
  Upsert(s);
  EXPECT_EQ(db_->GetSessionFilePath("s1"), "");
  SessionVersion v = db_->GetSessionVersion("s1");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.message_count, 2);
  EXPECT_EQ(v.file_mtime, 0);
  EXPECT_EQ(db_->GetSessionMessageCount("s1"), 2);
}

// The marker row records the last title the parser set. The parser owns the name while name and
// marker agree after trimming, with a NULL name counting as empty; it may then replace the name
// even if a local change time is set. Without a marker, only an empty name with no change time
// takes the title.
TEST_F(SessionWritesTest, ParserTitleNeverOverwritesTheUsersName) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    const char* local_modified_at;      // nullptr: NULL
    std::optional<std::string> marker;  // nullopt: no marker row
    const char* title;
    // Lets the parser claim an unmarked name that already equals the title: "T" with title "T"
    // gains the marker "T", and without adopt it gains none.
    bool adopt;
    std::optional<std::string> want_name;
    std::optional<std::string> want_marker;
  };
  const char* kSet = "2026-01-01T00:00:00.000Z";
  // Two cases form a sequence: an empty title turns the parser's "Old" into a NULL name with
  // marker "", and from that very state a later title "T" is taken again. The empty marker thus
  // keeps the parser's ownership, where a missing one with the change time set would not.
  const Case cases[] = {
      {"user renamed: unchanged", "mine", kSet, std::nullopt, "T", false, "mine", std::nullopt},
      {"user renamed, marker stale: unchanged", "mine", kSet, "old", "T", true, "mine", "old"},
      {"parser-owned name follows the title", "Old", kSet, "Old", "T", false, "T", "T"},
      {"marker compared after trimming", " Old ", nullptr, "Old", "  T  ", false, "T", "T"},
      {"no name takes the title", std::nullopt, nullptr, std::nullopt, "T", false, "T", "T"},
      {"empty name takes the title", "", nullptr, std::nullopt, "T", false, "T", "T"},
      {"adopt a matching name", "T", nullptr, std::nullopt, "T", true, "T", "T"},
      {"without adopt a matching name stays unowned", "T", nullptr, std::nullopt, "T", false, "T",
       std::nullopt},
      {"another name stays", "other", nullptr, std::nullopt, "T", false, "other", std::nullopt},
      {"empty marker matches a NULL name", std::nullopt, kSet, "", "T", false, "T", "T"},
      {"empty title withdraws a parser name", "Old", kSet, "Old", " ", false, std::nullopt, ""},
      {"empty title leaves the user's name", "mine", nullptr, std::nullopt, "", false, "mine", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "t" + std::to_string(n++);
    Upsert(MakeSession(id));
    {
      // The inner block ends this connection's life before the refresh writes to the same rows.
      sql::Conn side = Side();
      ASSERT_TRUE(
          side.Exec("UPDATE sessions SET display_name = ?, local_modified_at = ? WHERE id = ?",
                    {c.current,
                     c.local_modified_at == nullptr ? sql::Value() : sql::Value(c.local_modified_at), id})
              .ok());
      // nullopt inserts no row, while "" inserts a row with empty text; the two lead to different
      // results.
      if (c.marker) {
        ASSERT_TRUE(side.Exec("INSERT INTO parser_display_names (session_id, display_name) VALUES (?, ?)",
                              {id, *c.marker})
                        .ok());
      }
    }
    ASSERT_TRUE(db_->RefreshParserDisplayName(id, c.title, c.adopt).ok());
    EXPECT_EQ(Column(id, "display_name"), c.want_name);
    sql::Conn side = Side();
    EXPECT_EQ(QueryText(side, "SELECT display_name FROM parser_display_names WHERE session_id = ?", {id}),
              c.want_marker);
  }

  // Trashed or missing sessions change nothing and report no error.
  Upsert(MakeSession("trashed"));
  // The session has no name and no marker, a state in which a live session would take the title,
  // so the NULL below is due to deleted_at alone.
  Exec("UPDATE sessions SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = 'trashed'");
  ASSERT_TRUE(db_->RefreshParserDisplayName("trashed", "T", false).ok());
  EXPECT_EQ(Column("trashed", "display_name"), std::nullopt);
  EXPECT_TRUE(db_->RefreshParserDisplayName("missing", "T", false).ok());
}

TEST_F(SessionWritesTest, SubagentSessionsAreLinkedToTheirCaller) {
  Upsert(MakeSession("parent"));
  Session child = MakeSession("agent-1");
  Upsert(child);
  Session already = MakeSession("agent-2");
  // This child already names a parent, and linking must keep it even though a call in "parent"
  // points at the child too.
  already.parent_session_id = "original";
  already.relationship_type = "subagent";
  Upsert(already);
  Message m = MakeMessage("parent", 0, "spawn");
  ToolCall c1{.tool_name = "Task", .category = "Task", .subagent_session_id = "agent-1"};
  ToolCall c2{.tool_name = "Task", .category = "Task", .subagent_session_id = "agent-2"};
  m.tool_calls = {c1, c2};
  // The links are derived from the stored tool calls, so the messages must be in before
  // LinkSubagentSessions runs. The session holding the call becomes the parent of the one named in
  // subagent_session_id.
  ASSERT_TRUE(db_->InsertMessages({m}).ok());
  ASSERT_TRUE(db_->LinkSubagentSessions().ok());
  EXPECT_EQ(Column("agent-1", "parent_session_id"), "parent");
  EXPECT_EQ(Column("agent-1", "relationship_type"), "subagent");
  EXPECT_EQ(Column("agent-2", "parent_session_id"), "original");
  EXPECT_EQ(Column("parent", "relationship_type"), "");
}

}  // namespace
}  // namespace tarnwick::db
