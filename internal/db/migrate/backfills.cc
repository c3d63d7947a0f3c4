/*
 * Brings derived columns of an existing index up to date: the automated flag, token usage for
 * Factory sessions and the token totals kept per session. RunBackfillsLocked calls the passes in a
 * fixed order on one connection and stops at the first error. A pass either checks a stats marker
 * and sets it after its work, or, like the Factory pass, finds its candidates by the data still
 * lacking. Candidates are read into memory first and updated afterwards, so no read cursor is open
 * on the tables being changed.
 */
#include "internal/db/migrate/backfills.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/db/automated.h"
#include "internal/db/migrate/usage_backfill.h"
#include "internal/db/risk.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::db {

namespace {

// SQLite caps the bound parameters of one statement; a full batch of ids uses 501 with the flag
// value.
constexpr size_t kBatch = 500;

// Reads every row of a prepared query through `row`; a failure of the first
// step carries `query_context`, a later cursor error is returned unchanged.
template <typename F>
base::Status ReadAll(sql::Conn& conn, std::string_view sql, std::string_view query_context, F row) {
  auto stmt = conn.Prepare(sql);
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), query_context);
  bool first = true;
  for (;;) {
    auto more = stmt->Step();
    if (!more.ok()) return first ? base::Status::Wrap(more.status(), query_context) : more.status();
    first = false;
    if (!*more) return base::Status::OK();
    // An error from the callback ends the read at once and is returned without query_context, so
    // callbacks add their own.
    TW_RETURN_IF_ERROR(row(*stmt));
  }
}

}  // namespace

// Writes `value` to the given sessions in batches: 1200 ids become statements of 500, 500 and 200.
// An empty list runs nothing. An error stops the loop, and the batches before it are not undone
// here.
base::Status batchUpdateAutomated(sql::Conn& conn, const std::vector<std::string>& ids, int value) {
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    size_t n = std::min(kBatch, ids.size() - start);
    std::vector<sql::Value> args;
    args.reserve(n + 1);
    // Must come first, since the placeholder in SET precedes those of the IN list.
    args.emplace_back(value);
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[start + i]);
    base::Status st =
        conn.Exec("UPDATE sessions SET is_automated = ? WHERE id IN (" + sql::Placeholders(n) + ")", args);
    if (!st.ok()) return base::Status::Wrap(st, "updating is_automated");
  }
  return base::Status::OK();
}

// Recomputes the flag from the first message and the user message count, leaving sessions whose
// first message is NULL as they are. The marker is written last, so a failed run is repeated in
// full; that does no harm because only flags that disagree are changed.
base::Status backfillIsAutomatedLocked(sql::Conn& conn) {
  auto done = BackfillMarkerSet(conn, "is_automated_backfill_v2");
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing automated backfill marker");
  if (*done) return base::Status::OK();

  std::vector<std::string> set_ids;
  std::vector<std::string> clear_ids;
  TW_RETURN_IF_ERROR(ReadAll(
      conn, "SELECT id, first_message, user_message_count, is_automated FROM sessions WHERE first_message IS NOT NULL",
      "querying automated backfill candidates", [&](sql::Stmt& row) -> base::Status {
        std::string id;
        base::Status st = row.RequiredText(0, &id);
        if (!st.ok()) return base::Status::Wrap(st, "scanning backfill candidate");
        // More than one user message rules a session out whatever its text says.
        const bool automated = row.Int(2) <= 1 && IsAutomatedSession(row.Text(1));
        const int64_t flag = row.Int(3);
        // One user message with an automated text and flag 0 is queued for setting; two user
        // messages with flag 1 are queued for clearing. A flag that already agrees causes no
        // write.
        if (automated && flag == 0) set_ids.push_back(std::move(id));
        if (!automated && flag == 1) clear_ids.push_back(std::move(id));
        return base::Status::OK();
      }));
  TW_RETURN_IF_ERROR(batchUpdateAutomated(conn, set_ids, 1));
  TW_RETURN_IF_ERROR(batchUpdateAutomated(conn, clear_ids, 0));
  if (!set_ids.empty() || !clear_ids.empty()) {
    base::Logf("migration: recomputed is_automated (set {}, cleared {})", set_ids.size(), clear_ids.size());
  }
  return SetBackfillMarker(conn, "is_automated_backfill_v2");
}

// Distinguishes three results: no value when the settings file does not exist, an error when it
// cannot be read or is not a JSON object, and otherwise the settings, whose token_usage stays
// unset without a tokenUsage object.
base::Result<std::optional<factoryUsageBackfillSettings>> readFactoryUsageBackfillSettings(
    std::string_view session_path) {
  std::string path(session_path);
  // Six is the length of ".jsonl": "dir/abc.jsonl" leads to "dir/abc.settings.json". Any other
  // path keeps its ending and gets the suffix appended.
  if (path.ends_with(".jsonl")) path.resize(path.size() - 6);
  path += ".settings.json";
  // Read as the parsers read the files beside a session: a FIFO or a
  // device in its place must not stall the index's opening.
  base::Result<std::string> text = parser::ReadDocument(path);
  if (!text.ok()) {
    if (base::IsNotExist(text.status())) return std::optional<factoryUsageBackfillSettings>();
    return text.status();
  }
  parser::JsonDoc doc;
  if (!doc.Parse(*text) || !doc.Root().IsObject()) {
    return base::Errorf("decoding {}: invalid JSON", path);
  }
  factoryUsageBackfillSettings out;
  out.model = std::string(doc.Get("model").Str());
  parser::JsonValue usage = doc.Root().Member("tokenUsage");
  if (usage.IsObject()) {
    // Keeps a missing or non-numeric counter apart from a real 0, which later decides the has_
    // columns.
    auto member = [&](std::string_view key) -> std::optional<int64_t> {
      parser::JsonValue v = usage.Member(key);
      if (!v.IsNumber()) return std::nullopt;
      return v.Int();
    };
    factoryUsageBackfillTokenUsage u;
    u.input_tokens = member("inputTokens");
    u.output_tokens = member("outputTokens");
    u.cache_creation_tokens = member("cacheCreationTokens");
    u.cache_read_tokens = member("cacheReadTokens");
    u.thinking_tokens = member("thinkingTokens");
    out.token_usage = u;
  }
  return std::optional<factoryUsageBackfillSettings>(std::move(out));
}

// Returns true only when a message was updated. Trouble with the settings file is logged and
// skipped so that one bad file cannot stop the migration, whereas a database error is passed up
// and does.
base::Result<bool> backfillOneFactoryAggregateUsage(sql::Conn& conn, const std::string& id,
                                                    const std::string& path) {
  auto settings = readFactoryUsageBackfillSettings(path);
  if (!settings.ok()) {
    base::Logf("migration: Factory usage backfill settings for {}: {}", id, settings.status().message());
    return false;
  }
  if (!*settings || !(*settings)->token_usage) return false;
  const factoryUsageBackfillTokenUsage& u = *(*settings)->token_usage;
  // A usage object without a single numeric counter is treated as no usage. Writing it would store
  // zeros and, by filling token_usage, take the session out of later candidate queries.
  if (!u.input_tokens && !u.output_tokens && !u.cache_creation_tokens && !u.cache_read_tokens &&
      !u.thinking_tokens) {
    return false;
  }
  // Thinking tokens count as output: 100 output and 40 thinking give 140. Either one alone makes
  // the output known, even when it is 0.
  const int64_t output = u.output_tokens.value_or(0) + u.thinking_tokens.value_or(0);
  const bool output_known = u.output_tokens || u.thinking_tokens;
  // Context is input plus both cache counters, so 10 input, 20 created and 300 read give 330.
  const int64_t context =
      u.input_tokens.value_or(0) + u.cache_creation_tokens.value_or(0) + u.cache_read_tokens.value_or(0);
  const bool context_known = u.input_tokens || u.cache_creation_tokens || u.cache_read_tokens;

  base::JsonWriter w;
  w.BeginObject();
  w.Key("input_tokens");
  w.Int(u.input_tokens.value_or(0));
  w.Key("output_tokens");
  w.Int(output);
  w.Key("cache_creation_input_tokens");
  w.Int(u.cache_creation_tokens.value_or(0));
  w.Key("cache_read_input_tokens");
  w.Int(u.cache_read_tokens.value_or(0));
  w.EndObject();
  const std::string usage_text = w.Take();

  // The settings hold one aggregate for the whole session, so it goes to a single message, the
  // assistant one with the highest ordinal; putting it on several would count it repeatedly. The
  // model is filled in only where it is an empty string, so a name already stored is kept.
  auto changed = conn.ExecChanges(
      "UPDATE messages SET token_usage = ?, context_tokens = ?, output_tokens = ?, has_context_tokens = ?, "
      "has_output_tokens = ?, model = CASE WHEN model = '' THEN ? ELSE model END "
      "WHERE id = (SELECT id FROM messages WHERE session_id = ? AND role = 'assistant' "
      "ORDER BY ordinal DESC LIMIT 1)",
      {usage_text, context, output, context_known, output_known, (*settings)->model, id});
  if (!changed.ok()) return base::Wrapf(changed.status(), "updating Factory message usage for {}", id);
  // Without an assistant message there is nowhere to put the usage. The session row is then left
  // untouched and stays a candidate for the next run.
  if (*changed == 0) return false;
  // Overwrites both totals with their flags, so a side with no counters in the file becomes 0 and
  // unknown.
  base::Status st = conn.Exec(
      "UPDATE sessions SET total_output_tokens = ?, has_total_output_tokens = ?, peak_context_tokens = ?, "
      "has_peak_context_tokens = ? WHERE id = ?",
      {output, output_known, context, context_known, id});
  if (!st.ok()) return base::Wrapf(st, "updating Factory session usage for {}", id);
  return true;
}

// Needs no marker: a filled session has a message with token_usage and no longer matches the
// query. Sessions that were skipped are tried again on each run.
base::Status backfillFactoryAggregateUsageLocked(sql::Conn& conn) {
  struct Candidate {
    std::string id;
    std::string path;
  };
  std::vector<Candidate> candidates;
  TW_RETURN_IF_ERROR(ReadAll(conn,
                             "SELECT s.id, s.file_path FROM sessions s WHERE s.agent = 'factory' "
                             "AND s.file_path IS NOT NULL AND s.file_path != '' AND NOT EXISTS ("
                             "SELECT 1 FROM messages m WHERE m.session_id = s.id AND m.token_usage != '')",
                             "querying Factory usage backfill candidates", [&](sql::Stmt& row) -> base::Status {
                               Candidate c;
                               base::Status st = row.RequiredText(0, &c.id);
                               if (st.ok()) st = row.RequiredText(1, &c.path);
                               if (!st.ok()) return base::Status::Wrap(st, "scanning Factory usage candidate");
                               candidates.push_back(std::move(c));
                               return base::Status::OK();
                             }));
  int64_t updated = 0;
  for (const Candidate& c : candidates) {
    TW_ASSIGN_OR_RETURN(bool did, backfillOneFactoryAggregateUsage(conn, c.id, c.path));
    if (did) ++updated;
  }
  if (updated > 0) base::Logf("migration: backfilled Factory aggregate token_usage for {} sessions", updated);
  return base::Status::OK();
}

// Takes the largest output count within each response group and sums those per session: rows of 50
// and 80 for one response and 20 for another give 100, not 150. Peak context is the plain maximum
// over messages. Where no message has a known count, the stored session value and flag stay as
// they are.
base::Status backfillSessionTokenRollupsLocked(sql::Conn& conn) {
  auto done = BackfillMarkerSet(conn, "session_token_rollup_repair_v1");
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing session token rollup marker");
  if (*done) return base::Status::OK();
  // Output tokens are summed over responses, each counted once.
  auto changed = conn.ExecChanges(fmt::format(R"(
WITH resp AS (
  SELECT session_id, MAX(output_tokens) AS o FROM messages WHERE has_output_tokens != 0
  GROUP BY session_id, {}
), outs AS (
  SELECT session_id, COUNT(*) AS n_out, COALESCE(SUM(o), 0) AS sum_out FROM resp GROUP BY session_id
), ctx AS (
  SELECT session_id, COUNT(*) AS n_ctx, COALESCE(MAX(context_tokens), 0) AS max_ctx FROM messages
  WHERE has_context_tokens != 0 GROUP BY session_id
), r AS (
  SELECT s.id AS session_id, COALESCE(outs.n_out, 0) AS n_out, COALESCE(outs.sum_out, 0) AS sum_out,
         COALESCE(ctx.n_ctx, 0) AS n_ctx, COALESCE(ctx.max_ctx, 0) AS max_ctx
  FROM sessions s LEFT JOIN outs ON outs.session_id = s.id LEFT JOIN ctx ON ctx.session_id = s.id
)
UPDATE sessions SET
  total_output_tokens = CASE WHEN r.n_out > 0 THEN r.sum_out ELSE sessions.total_output_tokens END,
  has_total_output_tokens = CASE WHEN r.n_out > 0 THEN 1 ELSE sessions.has_total_output_tokens END,
  peak_context_tokens = CASE WHEN r.n_ctx > 0 THEN r.max_ctx ELSE sessions.peak_context_tokens END,
  has_peak_context_tokens = CASE WHEN r.n_ctx > 0 THEN 1 ELSE sessions.has_peak_context_tokens END
FROM r
WHERE r.session_id = sessions.id AND (
  (r.n_out > 0 AND (sessions.total_output_tokens != r.sum_out OR sessions.has_total_output_tokens = 0)) OR
  (r.n_ctx > 0 AND (sessions.peak_context_tokens != r.max_ctx OR sessions.has_peak_context_tokens = 0)))
)",
                                              kResponseGroupTerms));
  if (!changed.ok()) return base::Status::Wrap(changed.status(), "repairing session token rollups");
  // The UPDATE matches only sessions whose total or flag differs, so this counts real repairs and
  // is 0 for a consistent index.
  if (*changed > 0) base::Logf("migration: repaired token rollups for {} sessions", *changed);
  return SetBackfillMarker(conn, "session_token_rollup_repair_v1");
}

// The rollup repair reads token counts from messages, so it follows the usage passes. Once its
// marker is set it does not run again, and message counts written after it would no longer reach
// the session totals through it.
base::Status RunBackfillsLocked(sql::Conn& conn) {
  TW_RETURN_IF_ERROR(backfillIsAutomatedLocked(conn));
  TW_RETURN_IF_ERROR(backfillFactoryAggregateUsageLocked(conn));
  TW_RETURN_IF_ERROR(backfillClaudeMessageUsageLocked(conn));
  TW_RETURN_IF_ERROR(backfillClaudeUsageFromVantorelLocked(conn));
  TW_RETURN_IF_ERROR(backfillSessionTokenRollupsLocked(conn));
  return BackfillRiskScoresLocked(conn);
}

}  // namespace tarnwick::db
