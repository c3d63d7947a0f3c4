/*
 * Brings a PostgreSQL schema up to date for pushing and, separately, tests whether one can be
 * read. EnsureSchema creates the schema, runs the idempotent base script, reads the stored version
 * from sync_metadata and runs the migrations numbered above it, storing each number once its
 * migration returns OK. Nothing here opens a transaction, so an interrupted run is taken up again
 * by repeating the migration that did not finish; this is why the statements carry IF NOT EXISTS.
 * CheckSchemaCompat stands apart from that path: it neither creates anything nor looks at the
 * version, it only selects columns.
 */
#include "internal/postgres/schema.h"

#include <charconv>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/postgres/conn.h"

namespace tarnwick::postgres {

namespace {

// Runs on every EnsureSchema call, not only on an empty database. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a column added only here never reaches a table created
// earlier; that takes an ALTER in a migration. Deleting a session cascades to its messages, tool
// calls and result events. Tool calls and events refer to a message by ordinal without a foreign
// key, so deleting a single message leaves them in place. The two unique dedup indexes allow one
// tool call per message and call_index, and one event per call and event_index.
constexpr std::string_view kBaseScript = R"sql(
CREATE TABLE IF NOT EXISTS sync_metadata (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  machine TEXT NOT NULL,
  project TEXT NOT NULL,
  agent TEXT NOT NULL,
  first_message TEXT,
  display_name TEXT,
  created_at TIMESTAMPTZ,
  started_at TIMESTAMPTZ,
  ended_at TIMESTAMPTZ,
  deleted_at TIMESTAMPTZ,
  message_count INT NOT NULL DEFAULT 0,
  user_message_count INT NOT NULL DEFAULT 0,
  parent_session_id TEXT,
  relationship_type TEXT NOT NULL DEFAULT '',
  total_output_tokens INT NOT NULL DEFAULT 0,
  peak_context_tokens INT NOT NULL DEFAULT 0,
  has_total_output_tokens BOOLEAN NOT NULL DEFAULT FALSE,
  has_peak_context_tokens BOOLEAN NOT NULL DEFAULT FALSE,
  is_automated BOOLEAN NOT NULL DEFAULT FALSE,
  termination_status TEXT,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE TABLE IF NOT EXISTS messages (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  ordinal INT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp TIMESTAMPTZ,
  has_thinking BOOLEAN NOT NULL DEFAULT FALSE,
  has_tool_use BOOLEAN NOT NULL DEFAULT FALSE,
  content_length INT NOT NULL DEFAULT 0,
  is_system BOOLEAN NOT NULL DEFAULT FALSE,
  model TEXT NOT NULL DEFAULT '',
  token_usage TEXT NOT NULL DEFAULT '',
  context_tokens INT NOT NULL DEFAULT 0,
  output_tokens INT NOT NULL DEFAULT 0,
  has_context_tokens BOOLEAN NOT NULL DEFAULT FALSE,
  has_output_tokens BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (session_id, ordinal)
);
CREATE TABLE IF NOT EXISTS tool_calls (
  id BIGSERIAL PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tool_name TEXT NOT NULL,
  category TEXT NOT NULL,
  call_index INT NOT NULL DEFAULT 0,
  tool_use_id TEXT NOT NULL DEFAULT '',
  input_json TEXT,
  skill_name TEXT,
  result_content_length INT,
  result_content TEXT,
  subagent_session_id TEXT,
  message_ordinal INT NOT NULL
);
CREATE TABLE IF NOT EXISTS tool_result_events (
  id BIGSERIAL PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tool_call_message_ordinal INT NOT NULL,
  call_index INT NOT NULL DEFAULT 0,
  tool_use_id TEXT,
  agent_id TEXT,
  subagent_session_id TEXT,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  content TEXT NOT NULL,
  content_length INT NOT NULL DEFAULT 0,
  timestamp TIMESTAMPTZ,
  event_index INT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_calls_dedup ON tool_calls (session_id, message_ordinal, call_index);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls (session_id);
CREATE INDEX IF NOT EXISTS idx_tool_result_events_session ON tool_result_events (session_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_result_events_dedup
  ON tool_result_events (session_id, tool_call_message_ordinal, call_index, event_index);
)sql";

// Both members are views and own nothing, so the text behind them must outlive the call that uses
// the step. The name becomes the error text when the statement fails.
struct Step {
  std::string_view sql;
  std::string_view name;
};

// Stops at the first failure and undoes nothing: if the third of five statements fails, the first
// two stay applied. The next run starts again at the first, so every statement passed in must
// tolerate having been applied before.
base::Status RunAlters(const base::Context& ctx, Pool& pool, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (base::Status st = pool.Exec(ctx, s.sql); !st.ok()) return base::Status::Wrap(st, s.name);
  }
  return base::Status::OK();
}

// The NOT NULL column needs its default, since the table may already hold rows; those get
// call_index 0. The nullable columns read as NULL in older rows. The two pushed_by columns are not
// in the base script, so a new database also gets them from here.
base::Status MigrateV1(const base::Context& ctx, Pool& pool) {
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS deleted_at TIMESTAMPTZ", "adding sessions.deleted_at"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS created_at TIMESTAMPTZ", "adding sessions.created_at"},
       {"ALTER TABLE tool_calls ADD COLUMN IF NOT EXISTS call_index INT NOT NULL DEFAULT 0",
        "adding tool_calls.call_index"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS pushed_by_user_id TEXT",
        "adding sessions.pushed_by_user_id"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS pushed_by_email TEXT",
        "adding sessions.pushed_by_email"}});
}

// Rows already present get an empty string or 0, never NULL, so these defaults look the same as a
// stored empty or zero value.
base::Status MigrateV2(const base::Context& ctx, Pool& pool) {
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE messages ADD COLUMN IF NOT EXISTS model TEXT NOT NULL DEFAULT ''",
        "adding messages.model"},
       {"ALTER TABLE messages ADD COLUMN IF NOT EXISTS token_usage TEXT NOT NULL DEFAULT ''",
        "adding messages.token_usage"},
       {"ALTER TABLE messages ADD COLUMN IF NOT EXISTS context_tokens INT NOT NULL DEFAULT 0",
        "adding messages.context_tokens"},
       {"ALTER TABLE messages ADD COLUMN IF NOT EXISTS output_tokens INT NOT NULL DEFAULT 0",
        "adding messages.output_tokens"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS total_output_tokens INT NOT NULL DEFAULT 0",
        "adding sessions.total_output_tokens"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS peak_context_tokens INT NOT NULL DEFAULT 0",
        "adding sessions.peak_context_tokens"}});
}

// The base script already holds the same table and indexes, so after it these statements find
// everything in place. IF NOT EXISTS compares names only: if the two definitions drift apart, the
// one that ran first stands and no error tells. The table must come before its indexes.
base::Status MigrateV3(const base::Context& ctx, Pool& pool) {
  base::Status st = RunAlters(
      ctx, pool,
      {{R"sql(CREATE TABLE IF NOT EXISTS tool_result_events (
  id BIGSERIAL PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  tool_call_message_ordinal INT NOT NULL,
  call_index INT NOT NULL DEFAULT 0,
  tool_use_id TEXT,
  agent_id TEXT,
  subagent_session_id TEXT,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  content TEXT NOT NULL,
  content_length INT NOT NULL DEFAULT 0,
  timestamp TIMESTAMPTZ,
  event_index INT NOT NULL DEFAULT 0))sql",
        "creating tool_result_events"},
       {"CREATE INDEX IF NOT EXISTS idx_tool_result_events_session ON tool_result_events (session_id)",
        "creating idx_tool_result_events_session"},
       {"CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_result_events_dedup ON tool_result_events (session_id, "
        "tool_call_message_ordinal, call_index, event_index)",
        "creating idx_tool_result_events_dedup"}});
  // Adds a second layer to the step's own name; EnsureSchema then adds the migration number and
  // name around both.
  if (!st.ok()) return base::Status::Wrap(st, "tool_result_events migration");
  return st;
}

// Existing rows get FALSE whatever their token counts hold; nothing here derives the flags from
// the counts.
base::Status MigrateV4(const base::Context& ctx, Pool& pool) {
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE messages ADD COLUMN IF NOT EXISTS has_context_tokens BOOLEAN NOT NULL DEFAULT FALSE",
        "adding messages.has_context_tokens"},
       {"ALTER TABLE messages ADD COLUMN IF NOT EXISTS has_output_tokens BOOLEAN NOT NULL DEFAULT FALSE",
        "adding messages.has_output_tokens"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS has_total_output_tokens BOOLEAN NOT NULL DEFAULT "
        "FALSE",
        "adding sessions.has_total_output_tokens"},
       {"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS has_peak_context_tokens BOOLEAN NOT NULL DEFAULT "
        "FALSE",
        "adding sessions.has_peak_context_tokens"}});
}

base::Status MigrateV5(const base::Context& ctx, Pool& pool) {
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS is_automated BOOLEAN NOT NULL DEFAULT FALSE",
        "adding sessions.is_automated"}});
}

// This column has no default, so older sessions hold NULL rather than an empty string. The index
// needs the column and therefore comes second.
base::Status MigrateV6(const base::Context& ctx, Pool& pool) {
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE sessions ADD COLUMN IF NOT EXISTS termination_status TEXT",
        "adding sessions.termination_status"},
       {"CREATE INDEX IF NOT EXISTS idx_sessions_termination_status ON sessions (termination_status)",
        "creating idx_sessions_termination_status"}});
}

// Trigram indexes, so that the ILIKE '%...%' searches of the remote store
// probe an index instead of reading every message. pg_trgm is a trusted
// extension but still needs CREATE on the database: without it the indexes
// are left out, with a log line, and the searches scan.
base::Status MigrateV7(const base::Context& ctx, Pool& pool) {
  // Any failure here takes this way out, not just a missing privilege. Returning OK lets
  // EnsureSchema store version 7 and go on to version 8, so later runs skip this migration and do
  // not try the extension again.
  if (base::Status st = pool.Exec(ctx, "CREATE EXTENSION IF NOT EXISTS pg_trgm"); !st.ok()) {
    base::Logf("pg schema: trigram search indexes not created: {}", st.message());
    return base::Status::OK();
  }
  // The operator class lives where the extension was installed, which need
  // not be on this connection's search path.
  TW_ASSIGN_OR_RETURN(Rows where, pool.Query(ctx,
                                             "SELECT n.nspname FROM pg_extension e "
                                             "JOIN pg_namespace n ON n.oid = e.extnamespace "
                                             "WHERE e.extname = 'pg_trgm'"));
  if (where.size() == 0) return base::Status::Error("pg_trgm extension not found after creating it");
  // An identifier cannot be bound as a parameter, so the schema name is quoted before it goes into
  // the statement text. A name that QuoteIdentifier rejects fails the migration.
  TW_ASSIGN_OR_RETURN(std::string ns, QuoteIdentifier(where.Text(0, 0)));
  const std::string ops = ns + ".gin_trgm_ops";
  // The concatenated statements are temporaries that the steps only view. They live until the end
  // of this full expression, thus through the whole RunAlters call; steps kept in a variable first
  // would be left with dangling views.
  return RunAlters(
      ctx, pool,
      {{"CREATE INDEX IF NOT EXISTS idx_messages_content_trgm ON messages USING gin (content " + ops + ")",
        "creating idx_messages_content_trgm"},
       {"CREATE INDEX IF NOT EXISTS idx_sessions_display_name_trgm ON sessions USING gin (display_name " +
            ops + ")",
        "creating idx_sessions_display_name_trgm"},
       {"CREATE INDEX IF NOT EXISTS idx_sessions_first_message_trgm ON sessions USING gin (first_message " +
            ops + ")",
        "creating idx_sessions_first_message_trgm"}});
}

// The analytics reports date sessions by their start within a window: an
// index on that expression (live sessions only) makes the window a range.
base::Status MigrateV8(const base::Context& ctx, Pool& pool) {
  // The planner can use this index only for queries with the same COALESCE(started_at, created_at)
  // expression and a condition that implies deleted_at IS NULL. The inner parentheses are the
  // syntax PostgreSQL asks for around an indexed expression.
  return RunAlters(ctx, pool,
                   {{"CREATE INDEX IF NOT EXISTS idx_sessions_analytics_start ON sessions "
                     "((COALESCE(started_at, created_at))) WHERE deleted_at IS NULL",
                     "creating idx_sessions_analytics_start"}});
}

// The model response and API request a message came from, so that the
// remote per-session usage counts a response written as several messages
// once, as the local index does.
base::Status MigrateV9(const base::Context& ctx, Pool& pool) {
  // Messages stored before this migration hold an empty string in both columns, so an empty value
  // does not tell one response from another.
  return RunAlters(
      ctx, pool,
      {{"ALTER TABLE messages ADD COLUMN IF NOT EXISTS claude_message_id TEXT NOT NULL DEFAULT ''",
        "adding messages.claude_message_id"},
       {"ALTER TABLE messages ADD COLUMN IF NOT EXISTS claude_request_id TEXT NOT NULL DEFAULT ''",
        "adding messages.claude_request_id"}});
}

// The number is what gets stored and compared; the name serves only the error message.
struct Migration {
  int64_t number;
  std::string_view name;
  base::Status (*run)(const base::Context&, Pool&);
};

// Must stay in ascending order, because EnsureSchema stores each number as it goes. Were 9 listed
// before 8, a failure in 8 would leave 9 stored and the next run would skip 8. A new migration
// goes at the end with a higher number; one changed in place does not run again where its number
// is already stored.
constexpr Migration kMigrations[] = {
    {1, "add deleted_at, created_at, call_index, pushed_by columns", MigrateV1},
    {2, "add token usage columns to messages and sessions", MigrateV2},
    {3, "add tool_result_events table", MigrateV3},
    {4, "add token coverage boolean columns", MigrateV4},
    {5, "add is_automated column to sessions", MigrateV5},
    {6, "add termination_status column to sessions", MigrateV6},
    {7, "add trigram search indexes", MigrateV7},
    {8, "add session start index for analytics", MigrateV8},
    {9, "add response key columns to messages", MigrateV9},
};

// An upsert, since the key has a row from the second write on. The number is stored as decimal
// text, the form ReadSchemaVersion parses.
base::Status WriteSchemaVersion(const base::Context& ctx, Pool& pool, int64_t version) {
  return pool.Exec(ctx,
                   "INSERT INTO sync_metadata (key, value) VALUES ('schema_version', $1) "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                   {Param::Text(std::to_string(version))});
}

}  // namespace

// Needs sync_metadata to exist: without the table the query fails, which is an error and not
// version 0.
base::Result<int64_t> ReadSchemaVersion(const base::Context& ctx, Pool& pool) {
  TW_ASSIGN_OR_RETURN(Rows rows,
                      pool.Query(ctx, "SELECT value FROM sync_metadata WHERE key = 'schema_version'"));
  if (rows.size() == 0) return int64_t{0};
  const std::string text = rows.Text(0, 0);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one integer. "12x" parses to 12 but ends before the x and is refused,
  // as are an empty value, a leading space and a number too large for int64_t.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

// The order matters: the schema has to exist before its tables, and the base script creates the
// table the version is read from. The script and the migrations name tables without a schema, so
// the pool's connections must have this schema on their search path; the argument serves only to
// create it.
base::Status EnsureSchema(const base::Context& ctx, Pool& pool, std::string_view schema) {
  base::Result<std::string> quoted = QuoteIdentifier(schema);
  // The error names the schema already ("invalid schema name: ...").
  if (!quoted.ok()) return quoted.status();
  // The quoted name is checked above, so it can stand in the statement text.
  if (base::Status st = pool.Exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + *quoted); !st.ok()) {
    return base::Status::Wrap(st, "creating pg schema");
  }
  if (base::Status st = pool.ExecScript(ctx, kBaseScript); !st.ok())
    return base::Status::Wrap(st, "creating pg tables");
  base::Result<int64_t> version = ReadSchemaVersion(ctx, pool);
  if (!version.ok()) return base::Status::Wrap(version.status(), "reading schema version");
  for (const Migration& m : kMigrations) {
    // The version is read once, before the loop. With 6 stored, 7, 8 and 9 run; if 8 fails, 7 is
    // already stored and the next call resumes at 8. A new database reads 0 and runs them all. A
    // stored number above the last one skips everything and is left as it is.
    if (m.number <= *version) continue;
    if (base::Status st = m.run(ctx, pool); !st.ok()) {
      return base::Status::Wrap(st, fmt::format("migration v{} ({})", m.number, m.name));
    }
    // Written only after the migration succeeded. If this write fails, the work is done but not
    // recorded, and the next call repeats it.
    if (base::Status st = WriteSchemaVersion(ctx, pool, m.number); !st.ok()) {
      return base::Status::Wrap(st, "updating schema version");
    }
  }
  return base::Status::OK();
}

// LIMIT 0 fetches no rows, yet the server must still resolve each table and column, so a missing
// one fails the statement. The right to SELECT is enough to run the probes. The first failure ends
// the check, and any cause, a lost connection included, is reported under that probe's name.
base::Status CheckSchemaCompat(const base::Context& ctx, Pool& pool) {
  static constexpr Step kProbes[] = {
      {"SELECT id, created_at, deleted_at, updated_at FROM sessions LIMIT 0",
       "sessions table missing required columns"},
      {"SELECT call_index FROM tool_calls LIMIT 0", "tool_calls table missing required columns"},
      {"SELECT is_system FROM messages LIMIT 0", "messages table missing is_system column"},
      {"SELECT model, token_usage, context_tokens, output_tokens, has_context_tokens, has_output_tokens FROM "
       "messages LIMIT 0",
       "messages table missing token columns"},
      {"SELECT total_output_tokens, peak_context_tokens, has_total_output_tokens, has_peak_context_tokens "
       "FROM "
       "sessions LIMIT 0",
       "sessions table missing token columns"},
      {"SELECT event_index FROM tool_result_events LIMIT 0",
       "tool_result_events table missing required columns"},
  };
  for (const Step& p : kProbes) {
    if (base::Status st = pool.Exec(ctx, p.sql); !st.ok()) return base::Status::Wrap(st, p.name);
  }
  return base::Status::OK();
}

}  // namespace tarnwick::postgres
