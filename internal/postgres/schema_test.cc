/*
 * Drives EnsureSchema, ReadSchemaVersion and CheckSchemaCompat through a pool opened for the
 * schema tarnwick, then reads the outcome from the PostgreSQL catalogs with SQL sent through Q.
 * Older schemas are not kept as scripts: a test first builds the current one, then drops columns
 * or tables and sets the stored version back, and the next EnsureSchema call has to repair it.
 * When a migration adds a version, the expected 9, the column lists and the version log below
 * change with it.
 */
#include "internal/postgres/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/pg_test_util.h"

namespace tarnwick::postgres {
namespace {

using ::testing::HasSubstr;

// Opening the pool does not create the schema: BadSchemaNameSendsNothing counts tarnwick as absent
// after SetUp, so each test that needs tables calls EnsureSchema itself.
class SchemaTest : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function alone. Without this
    // check the code below would go on and open a pool with no usable server behind it.
    if (HasFatalFailure() || IsSkipped()) return;
    auto pool = Open(URL(), "tarnwick", false);
    ASSERT_TRUE(pool.ok()) << pool.status().message();
    pool_ = *pool;
  }
  // The names come back sorted and joined by commas, so a test can compare the whole set as one
  // string. For a table that does not exist string_agg yields NULL, not an error. The table name
  // is pasted into the SQL, so pass literals.
  std::string Columns(const std::string& table) {
    return Q(
        "SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns WHERE "
        "table_schema = 'tarnwick' AND table_name = '" +
        table + "'");
  }
  // The prefix keeps out indexes under other names, such as those PostgreSQL makes by itself for
  // primary keys.
  std::string Indexes() {
    return Q(
        "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'tarnwick' "
        "AND indexname LIKE 'idx_%'");
  }
  std::shared_ptr<Pool> pool_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SchemaTest, FromEmptyToVersionSix) {
  // An empty database has to reach version 9 in one call.
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  EXPECT_EQ(Q("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE "
              "table_schema = 'tarnwick'"),
            "messages,sessions,sync_metadata,tool_calls,tool_result_events");
  // The list is exact, so an index added or lost fails here. It includes the trigram indexes,
  // which means the test server must allow pg_trgm to be installed.
  EXPECT_EQ(Indexes(),
            "idx_messages_content_trgm,idx_sessions_analytics_start,idx_sessions_display_name_trgm,"
            "idx_sessions_first_message_trgm,idx_sessions_termination_status,idx_tool_calls_dedup,idx_tool_"
            "calls_session,"
            "idx_tool_result_events_dedup,idx_tool_result_events_session");
  EXPECT_EQ(
      Columns("sessions"),
      "agent,created_at,deleted_at,display_name,ended_at,first_message,has_peak_context_tokens,"
      "has_total_output_tokens,id,is_automated,machine,message_count,parent_session_id,peak_context_tokens,"
      "project,pushed_by_email,pushed_by_user_id,relationship_type,started_at,termination_status,"
      "total_output_tokens,updated_at,user_message_count");
  EXPECT_EQ(
      Columns("messages"),
      "claude_message_id,claude_request_id,content,content_length,context_tokens,has_context_tokens,"
      "has_output_tokens,has_thinking,has_tool_use,is_system,model,ordinal,output_tokens,role,session_id,"
      "timestamp,token_usage");
  EXPECT_EQ(Q("SELECT value FROM sync_metadata WHERE key = 'schema_version'"), "9");
  // Again: nothing to do, and still version 9.
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // The version is stored as text, read as '9' above, and ReadSchemaVersion turns it into a
  // number.
  EXPECT_EQ(*ReadSchemaVersion(ctx_, *pool_), 9);
  EXPECT_TRUE(CheckSchemaCompat(ctx_, *pool_).ok());
}

// A schema as an older release left it: version 5, no termination_status.
TEST_F(SchemaTest, VersionFiveGetsTerminationStatus) {
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // The UPDATE has no WHERE and so sets every row of sync_metadata. SELECT 1 at the end gives the
  // batch a final result row for Q to return.
  Q("DROP INDEX idx_sessions_termination_status; ALTER TABLE sessions DROP COLUMN termination_status; "
    "UPDATE sync_metadata SET value = '5'; SELECT 1");
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  EXPECT_THAT(Columns("sessions"), HasSubstr("termination_status"));
  EXPECT_THAT(Indexes(), HasSubstr("idx_sessions_termination_status"));
  EXPECT_EQ(Q("SELECT value FROM sync_metadata"), "9");
}

// A schema of the release before the response keys: version 8. The rows
// already pushed keep empty keys until their sessions are pushed again.
TEST_F(SchemaTest, VersionEightGetsTheResponseKeys) {
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  Q("ALTER TABLE messages DROP COLUMN claude_message_id, DROP COLUMN claude_request_id; "
    "UPDATE sync_metadata SET value = '8'; SELECT 1");
  // The read-only server's probes do not need them.
  EXPECT_TRUE(CheckSchemaCompat(ctx_, *pool_).ok());
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // Columns sorts the names, so the two keys stand side by side, and the trailing comma holds
  // because content and others follow them.
  EXPECT_THAT(Columns("messages"), HasSubstr("claude_message_id,claude_request_id,"));
  EXPECT_EQ(Q("SELECT value FROM sync_metadata"), "9");
}

TEST_F(SchemaTest, VersionTwoRunsThreeToNineInOrder) {
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // The two claude_ columns are left in place, so the upgrade also has to cope with columns that
  // already exist. Setting the version to 2 comes before the trigger below is made, which keeps
  // that write out of the log.
  Q("DROP TABLE tool_result_events; ALTER TABLE messages DROP COLUMN has_context_tokens, DROP COLUMN "
    "has_output_tokens; ALTER TABLE sessions DROP COLUMN has_total_output_tokens, DROP COLUMN "
    "has_peak_context_tokens, DROP COLUMN is_automated, DROP COLUMN termination_status; "
    "UPDATE sync_metadata SET value = '2'; SELECT 1");
  // Record every version written, in order.
  Q("CREATE TABLE version_log (v TEXT, at SERIAL); CREATE FUNCTION log_version() RETURNS trigger AS $$ BEGIN "
    "INSERT INTO tarnwick.version_log (v) VALUES (NEW.value); RETURN NEW; END $$ LANGUAGE plpgsql; CREATE "
    "TRIGGER "
    "t AFTER UPDATE ON sync_metadata FOR EACH ROW EXECUTE FUNCTION log_version(); SELECT 1");
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // The serial column gives the order of writing. Starting from 2, seven updates must appear; an
  // upgrade that did all the work and then stored 9 once would log just "9".
  EXPECT_EQ(Q("SELECT string_agg(v, ',' ORDER BY at) FROM version_log"), "3,4,5,6,7,8,9");
  EXPECT_TRUE(CheckSchemaCompat(ctx_, *pool_).ok());
}

TEST_F(SchemaTest, StoredVersions) {
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  // The dropped column is the witness: 10 is above the 9 this code knows, so EnsureSchema must
  // succeed and change nothing. If it ran its steps anyway, is_automated could come back.
  Q("UPDATE sync_metadata SET value = '10'; ALTER TABLE sessions DROP COLUMN is_automated; SELECT 1");
  EXPECT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());  // a newer release's schema
  EXPECT_THAT(Columns("sessions"), ::testing::Not(HasSubstr("is_automated")));

  // Text that is no number must stop the call with an error, not count as version 0 and start the
  // migrations over. The column is still absent afterwards, which shows that the failure came
  // before any repair.
  Q("UPDATE sync_metadata SET value = 'six'; SELECT 1");
  base::Status st = EnsureSchema(ctx_, *pool_, "tarnwick");
  EXPECT_TRUE(st.message().starts_with("reading schema version: ")) << st.message();
  EXPECT_THAT(Columns("sessions"), ::testing::Not(HasSubstr("is_automated")));
}

// A server that refuses the extension (no CREATE on the database): the
// schema is still brought up to date, without the trigram indexes.
TEST_F(SchemaTest, RefusedTrigramExtensionIsLoggedNotFatal) {
  // An event trigger covers the whole database, and raising at ddl_command_start aborts CREATE
  // EXTENSION before it does anything. The function goes into public because tarnwick does not
  // exist at this point. Creating an event trigger takes a superuser.
  Q("CREATE FUNCTION public.no_ext() RETURNS event_trigger AS $$ BEGIN RAISE EXCEPTION 'permission denied to "
    "create extension'; END $$ LANGUAGE plpgsql; CREATE EVENT TRIGGER no_ext ON ddl_command_start WHEN TAG "
    "IN "
    "('CREATE EXTENSION') EXECUTE FUNCTION public.no_ext(); SELECT 1");
  std::string log;
  std::mutex mu;
  // The callback holds references to log and mu, both locals of this test, so it must not outlive
  // them. The lock covers lines that arrive from another thread.
  base::SetLogOutputCallback([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log += line;
  });
  base::Status st = EnsureSchema(ctx_, *pool_, "tarnwick");
  // Restored before the ASSERT, since a failed ASSERT returns at once and would leave the callback
  // pointing at dead locals.
  base::SetLogOutputStderr();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(log, HasSubstr("trigram search indexes not created"));
  EXPECT_THAT(log, HasSubstr("permission denied to create extension"));
  // The refused extension does not hold the version back: it reaches 9 even though the trigram
  // indexes are absent.
  EXPECT_EQ(*ReadSchemaVersion(ctx_, *pool_), 9);
  EXPECT_THAT(Indexes(), ::testing::Not(HasSubstr("trgm")));
}

// The extension already installed in another schema: the indexes name its
// operator class there.
TEST_F(SchemaTest, TrigramExtensionElsewhere) {
  // PostgreSQL allows an extension once per database, so a second pg_trgm in tarnwick is not
  // possible and the copy in ext has to serve.
  Q("CREATE SCHEMA ext; CREATE EXTENSION pg_trgm SCHEMA ext; SELECT 1");
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  EXPECT_THAT(Indexes(), HasSubstr("idx_messages_content_trgm"));
}

TEST_F(SchemaTest, BadSchemaNameSendsNothing) {
  // The name's own error, said once.
  const struct {
    const char* schema;
    const char* want;
  } cases[] = {
      {"team-a", "invalid schema name: \"team-a\""},
      {"", "schema name must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(EnsureSchema(ctx_, *pool_, c.schema).message(), c.want);
  }
  // The pool was opened for tarnwick, yet that schema is absent too, so the name is rejected
  // before any schema is created.
  EXPECT_EQ(Q("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name IN ('team-a', 'tarnwick')"),
            "0");
}

TEST_F(SchemaTest, CompatProbesAndCascade) {
  ASSERT_TRUE(EnsureSchema(ctx_, *pool_, "tarnwick").ok());
  Q("INSERT INTO sessions (id, machine, project, agent) VALUES ('s1', 'm', 'p', 'a'), ('s2', 'm', 'p', 'a'); "
    "INSERT INTO messages (session_id, ordinal, role, content) VALUES ('s1', 0, 'user', 'x'), ('s2', 0, "
    "'user', "
    "'y'); INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal) VALUES ('s1', 'Bash', "
    "'Bash', "
    "0); INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, source, status, content) "
    "VALUES "
    "('s1', 0, 'tool', 'ok', 'done'); DELETE FROM sessions WHERE id = 's1'; SELECT 1");
  // Deleting s1 takes its message, tool call and result event along. What stays is the one message
  // of s2, which had no tool call, hence 1,0,0.
  EXPECT_EQ(Q("SELECT (SELECT COUNT(*) FROM messages) || ',' || (SELECT COUNT(*) FROM tool_calls) || ',' || "
              "(SELECT COUNT(*) FROM tool_result_events)"),
            "1,0,0");

  Q("DROP TABLE tool_result_events; SELECT 1");
  base::Status st = CheckSchemaCompat(ctx_, *pool_);
  EXPECT_TRUE(st.message().starts_with("tool_result_events table missing required columns: "))
      << st.message();
  // 42P01 is the code for an undefined table. The message speaks of missing columns even when the
  // whole table is gone, so the code and IsNotFound are what tell the two cases apart.
  EXPECT_THAT(st.message(), HasSubstr("(SQLSTATE 42P01)"));
  EXPECT_EQ(SqlStateOf(st), "42P01");
  EXPECT_TRUE(st.IsNotFound());
  // tool_result_events is still missing here, so two probes would fail. The error names messages,
  // which fixes the order: the messages probe comes before the one for tool_result_events.
  Q("ALTER TABLE messages DROP COLUMN model; SELECT 1");
  st = CheckSchemaCompat(ctx_, *pool_);
  EXPECT_TRUE(st.message().starts_with("messages table missing token columns: ")) << st.message();
}

}  // namespace
}  // namespace tarnwick::postgres
