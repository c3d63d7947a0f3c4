/*
 * Fills in token usage on Claude assistant messages that the index holds without it, in two passes
 * that share one list of updated columns. One pass parses the sessions' source files again; the
 * other attaches an earlier edition's database and copies usage from rows with the same session,
 * ordinal and role. Both write only where token_usage is still empty, then recompute the totals of
 * the sessions they changed. Each pass has its own marker, which stays unset when its source could
 * not be read, so that a later call tries again.
 */
#include "internal/db/migrate/usage_backfill.h"

#include <fmt/core.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/db/migrate/backfills.h"
#include "internal/parser/claude/claude.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

namespace {

// A marker key stands for one pass having finished. Under a changed key a pass finds no marker and
// runs again on an index that has already been through it.
constexpr std::string_view kFileMarker = "claude_usage_backfill_v2";
constexpr std::string_view kVantorelMarker = "vantorel_claude_usage_backfill_v2";
// Must equal the schema name written out in the ATTACH, DETACH and JOIN texts below; only the
// column probe takes it from this constant.
constexpr std::string_view kAlias = "vantorel_backfill";

// A session with at least one assistant message that lacks usage. Several sessions can name the
// same file_path, which is why the pass groups them before parsing.
struct UsageCandidate {
  std::string id;
  std::string project;
  std::string machine;
  std::string file_path;
};

// Identifiers below are this program's constants (alias, table and column
// names from fixed lists); no outside text reaches the SQL.
constexpr std::string_view kUpdateColumns =
    "model = CASE WHEN model = '' THEN ? ELSE model END, token_usage = ?, context_tokens = ?, "
    "output_tokens = ?, has_context_tokens = ?, has_output_tokens = ?, "
    "claude_message_id = CASE WHEN claude_message_id = '' THEN ? ELSE claude_message_id END, "
    "claude_request_id = CASE WHEN claude_request_id = '' THEN ? ELSE claude_request_id END, "
    "source_type = CASE WHEN source_type = '' THEN ? ELSE source_type END, "
    "source_subtype = CASE WHEN source_subtype = '' THEN ? ELSE source_subtype END, "
    "source_uuid = CASE WHEN source_uuid = '' THEN ? ELSE source_uuid END, "
    "source_parent_uuid = CASE WHEN source_parent_uuid = '' THEN ? ELSE source_parent_uuid END, "
    "is_sidechain = CASE WHEN is_sidechain = 0 THEN ? ELSE is_sidechain END, "
    "is_compact_boundary = CASE WHEN is_compact_boundary = 0 THEN ? ELSE is_compact_boundary END";

// Reads every candidate into memory, so the statement is finished before the caller starts to
// update the messages table it selects from.
base::Result<std::vector<UsageCandidate>> queryClaudeUsageBackfillCandidates(sql::Conn& conn) {
  auto stmt = conn.Prepare(
      "SELECT s.id, s.project, s.machine, s.file_path FROM sessions s WHERE s.agent = 'claude' "
      "AND s.file_path IS NOT NULL AND s.file_path != '' AND EXISTS (SELECT 1 FROM messages m "
      "WHERE m.session_id = s.id AND m.role = 'assistant' AND m.token_usage = '')");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "querying Claude usage backfill candidates");
  std::vector<UsageCandidate> out;
  // SQLite runs the query at the first step, so a failure there is reported as a failed query; a
  // failure on a later row is returned as it came.
  bool first = true;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) {
      return first ? base::Status::Wrap(row.status(), "querying Claude usage backfill candidates") : row.status();
    }
    first = false;
    if (!*row) break;
    UsageCandidate c;
    // The first column that fails stops the chain and ends the whole read with an error, so no
    // partial list is returned.
    base::Status st = stmt->RequiredText(0, &c.id);
    if (st.ok()) st = stmt->RequiredText(1, &c.project);
    if (st.ok()) st = stmt->RequiredText(2, &c.machine);
    if (st.ok()) st = stmt->RequiredText(3, &c.file_path);
    if (!st.ok()) return base::Status::Wrap(st, "scanning Claude usage backfill candidate");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Each figure is replaced only when some message of the session has the matching has_ flag set;
// otherwise the stored total stays instead of dropping to 0. Two rows of one response with 50
// output tokens each, and another response with 30, give 80 and not 130. The peak is the largest
// single context, so 900, 1500 and 1200 give 1500.
base::Status recomputeSessionTokenRollup(sql::Conn& conn, std::string_view session_id) {
  // Output tokens are summed over responses, each counted once.
  base::Status st = conn.Exec(fmt::format(R"sql(
UPDATE sessions SET
  total_output_tokens = CASE WHEN EXISTS (SELECT 1 FROM messages WHERE session_id = sessions.id AND
    has_output_tokens != 0) THEN (SELECT COALESCE(SUM(o), 0) FROM (SELECT MAX(output_tokens) AS o FROM messages
    WHERE session_id = ? AND has_output_tokens != 0 GROUP BY {})) ELSE total_output_tokens END,
  has_total_output_tokens = CASE WHEN EXISTS (SELECT 1 FROM messages WHERE session_id = sessions.id AND
    has_output_tokens != 0) THEN 1 ELSE has_total_output_tokens END,
  peak_context_tokens = CASE WHEN EXISTS (SELECT 1 FROM messages WHERE session_id = sessions.id AND
    has_context_tokens != 0) THEN COALESCE((SELECT MAX(context_tokens) FROM messages WHERE
    session_id = sessions.id AND has_context_tokens != 0), 0) ELSE peak_context_tokens END,
  has_peak_context_tokens = CASE WHEN EXISTS (SELECT 1 FROM messages WHERE session_id = sessions.id AND
    has_context_tokens != 0) THEN 1 ELSE has_peak_context_tokens END
WHERE id = ?)sql",
                                          kResponseGroupTerms),
                              {session_id, session_id});
  if (!st.ok()) return base::Wrapf(st, "recomputing session token rollup for {}", session_id);
  return base::Status::OK();
}

// Returns how many messages were changed. The ordinal alone could point at a different message if
// the fresh parse numbers them differently, so the time must agree too: equal text, an empty
// stored time, or the same whole second. 10:00:05.120 matches 10:00:05.900 but not 10:00:06.000. A
// time SQLite cannot read makes strftime give NULL, which matches nothing.
base::Result<int64_t> backfillOneClaudeUsageSession(sql::Conn& conn, const parser::ParseResult& result) {
  // The parameters go by position: fourteen for kUpdateColumns, then stop_reason, session, ordinal
  // and the time twice. A column added to the shared list must be bound at the same place in both
  // passes.
  const std::string sql = std::string("UPDATE messages SET ") + std::string(kUpdateColumns) +
                          ", stop_reason = CASE WHEN stop_reason = '' THEN ? ELSE stop_reason END "
                          "WHERE session_id = ? AND ordinal = ? AND role = 'assistant' AND token_usage = '' "
                          "AND (timestamp = ? OR timestamp = '' OR strftime('%s', timestamp) = strftime('%s', ?))";
  const std::string& sid = result.session.id;
  int64_t updated = 0;
  for (const parser::ParsedMessage& m : result.messages) {
    if (m.role != parser::kRoleAssistant || m.token_usage.empty()) continue;
    // The flags are stored beside the counts because the rollup reads a count only where its flag
    // is set; a 0 with its flag set is a figure, a 0 without it is not.
    const parser::MessageTokenPresence presence = parser::TokenPresence(m);
    const std::string ts = timeutil::Format(m.timestamp);
    auto changed = conn.ExecChanges(
        sql, {m.model, m.token_usage, m.context_tokens, m.output_tokens, presence.has_context, presence.has_output,
              m.claude_message_id, m.claude_request_id, m.source_type, m.source_subtype, m.source_uuid,
              m.source_parent_uuid, m.is_sidechain, m.is_compact_boundary, m.stop_reason, sid, m.ordinal, ts, ts});
    if (!changed.ok()) return base::Wrapf(changed.status(), "updating Claude usage for {} ordinal {}", sid, m.ordinal);
    updated += *changed;
  }
  // With nothing changed the rollup is left out, so the session's totals stay as they were.
  if (updated == 0) return int64_t{0};
  base::Status st = recomputeSessionTokenRollup(conn, sid);
  if (!st.ok()) return st;
  return updated;
}

base::Status backfillClaudeMessageUsageLocked(sql::Conn& conn) {
  auto done = BackfillMarkerSet(conn, kFileMarker);
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing Claude usage backfill marker");
  if (*done) return base::Status::OK();
  TW_ASSIGN_OR_RETURN(std::vector<UsageCandidate> candidates, queryClaudeUsageBackfillCandidates(conn));
  // Nothing lacks usage, so the pass is marked done without touching a source file.
  if (candidates.empty()) return SetBackfillMarker(conn, kFileMarker);

  // One parse serves every session of a file. The path is copied into the map as its key before
  // the candidate is moved into the group.
  std::map<std::string, std::vector<UsageCandidate>> groups;
  for (UsageCandidate& c : candidates) groups[c.file_path].push_back(std::move(c));
  int64_t updated = 0;
  int64_t skipped = 0;
  for (const auto& [path, group] : groups) {
    std::error_code ec;
    static_cast<void>(std::filesystem::status(path, ec));
    if (ec) {
      // A source that no longer exists is passed over without a log line; other errors, such as a
      // denied permission, are logged. Both count as skipped.
      if (ec != std::errc::no_such_file_or_directory) {
        base::Logf("migration: Claude usage backfill stat {}: {}", path, ec.message());
      }
      // Counts sessions, not files: a file named by three candidates adds 3. Anything above 0
      // keeps the marker unset at the end.
      skipped += static_cast<int64_t>(group.size());
      continue;
    }
    // The first candidate's project and machine stand for the whole group. The update takes only
    // the session id and the message fields from the result.
    auto parsed = parser::claudeParseWithExclusions(path, group.front().project, group.front().machine);
    if (!parsed.ok()) {
      base::Logf("migration: Claude usage backfill parse {}: {}", path, parsed.status().message());
      skipped += static_cast<int64_t>(group.size());
      continue;
    }
    for (const parser::ParseResult& r : parsed->results) {
      // One file can yield sessions that were not candidates; they are left alone.
      bool wanted = false;
      for (const UsageCandidate& c : group) wanted = wanted || c.id == r.session.id;
      if (!wanted) continue;
      TW_ASSIGN_OR_RETURN(int64_t n, backfillOneClaudeUsageSession(conn, r));
      updated += n;
    }
  }
  if (updated > 0 || skipped > 0) {
    base::Logf("migration: backfilled Claude token_usage on {} messages ({} session candidates skipped)", updated,
               skipped);
  }
  // Returns OK so that an unreadable source does not fail the caller, but leaves the marker unset:
  // the pass runs again at each call until no candidate is skipped.
  if (skipped > 0) return base::Status::OK();
  return SetBackfillMarker(conn, kFileMarker);
}

// Without a home directory the path is empty, which the pass takes as nothing to do.
std::string vantorelSessionsDBPath() {
  std::string home = base::HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(base::JoinPath(home, ".vantorel"), "sessions.db");
}

base::Status backfillClaudeUsageFromVantorelLocked(sql::Conn& conn) {
  return backfillClaudeUsageFromVantorelPathLocked(conn, vantorelSessionsDBPath(), kVantorelMarker);
}

base::Result<std::set<std::string>> attachedTableColumns(sql::Conn& conn, std::string_view alias,
                                                         std::string_view table) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare(fmt::format("PRAGMA {}.table_info({})", alias, table)));
  std::set<std::string> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    for (int i = 0; i < stmt.ColumnCount(); ++i) {
      if (stmt.ColumnName(i) == "name") out.insert(stmt.Text(i));
    }
  }
  return out;
}

// The caller must have checked that the old file has session_id, ordinal, role and token_usage in
// messages, and id in sessions, since these are named without a fallback. The order of the
// selected columns is fixed, because the reader takes them by position, 0 to 15.
std::string vantorelClaudeUsageQuery(const std::set<std::string>& mc, const std::set<std::string>& sc) {
  // An older file may lack a column; a literal then takes its place under the same name. For model
  // this gives "av.model AS model" or "'' AS model". The two has_ columns fall back to NULL and
  // not 0, so that the reader can tell unknown from absent.
  auto col = [&](std::string_view name, std::string_view fallback) {
    if (mc.contains(std::string(name))) return fmt::format("av.{} AS {}", name, name);
    return fmt::format("{} AS {}", fallback, name);
  };
  std::string q = "SELECT m.session_id, m.ordinal, " + col("model", "''") + ", av.token_usage AS token_usage, " +
                  col("context_tokens", "0") + ", " + col("output_tokens", "0") + ", " +
                  col("has_context_tokens", "NULL") + ", " + col("has_output_tokens", "NULL") + ", " +
                  col("claude_message_id", "''") + ", " + col("claude_request_id", "''") + ", " +
                  col("source_type", "''") + ", " + col("source_subtype", "''") + ", " + col("source_uuid", "''") +
                  ", " + col("source_parent_uuid", "''") + ", " + col("is_sidechain", "0") + ", " +
                  col("is_compact_boundary", "0") +
                  " FROM messages m JOIN sessions s ON s.id = m.session_id "
                  "JOIN vantorel_backfill.messages av ON av.session_id = m.session_id AND av.ordinal = m.ordinal "
                  "AND av.role = m.role "
                  "JOIN vantorel_backfill.sessions avs ON avs.id = av.session_id "
                  "WHERE s.agent = 'claude' AND m.role = 'assistant' AND m.token_usage = '' "
                  "AND av.token_usage != ''";
  if (sc.contains("agent")) q += " AND avs.agent = 'claude'";
  // Without this column in the old file, only session, ordinal and role tie the two rows together.
  if (mc.contains("timestamp")) {
    q += " AND (m.timestamp = av.timestamp OR m.timestamp = '' OR "
         "strftime('%s', m.timestamp) = strftime('%s', av.timestamp))";
  }
  return q;
}

namespace {

struct vantorelClaudeUsageRow {
  std::string session_id;
  int64_t ordinal = 0;
  std::string model;
  std::string token_usage;
  int64_t context_tokens = 0;
  int64_t output_tokens = 0;
  // Empty when the old file lacks the column or holds NULL there, which is not the same as a
  // stored 0.
  std::optional<int64_t> has_context_tokens;
  std::optional<int64_t> has_output_tokens;
  std::string claude_message_id, claude_request_id, source_type, source_subtype, source_uuid, source_parent_uuid;
  int64_t is_sidechain = 0;
  int64_t is_compact_boundary = 0;
};

// A stored flag wins over the inferred one, each on its own. With has_context_tokens 0 and
// has_output_tokens empty, the context counts as absent whatever the figures suggest, and only the
// output flag is inferred.
parser::MessageTokenPresence inferVantorelUsagePresence(const vantorelClaudeUsageRow& r) {
  parser::MessageTokenPresence inferred =
      parser::InferTokenPresence(r.token_usage, r.context_tokens, r.output_tokens, false, false);
  parser::MessageTokenPresence out;
  out.has_context = r.has_context_tokens ? *r.has_context_tokens != 0 : inferred.has_context;
  out.has_output = r.has_output_tokens ? *r.has_output_tokens != 0 : inferred.has_output;
  return out;
}

// The pass itself, with the old file attached; the caller detaches.
base::Status VantorelPassAttached(sql::Conn& conn, std::string_view marker_key) {
  auto mc = attachedTableColumns(conn, kAlias, "messages");
  if (!mc.ok()) {
    base::Logf("migration: Vantorel Claude usage backfill inspect messages: {}", mc.status().message());
    return base::Status::OK();
  }
  auto sc = attachedTableColumns(conn, kAlias, "sessions");
  if (!sc.ok()) {
    base::Logf("migration: Vantorel Claude usage backfill inspect sessions: {}", sc.status().message());
    return base::Status::OK();
  }
  // An old file without these columns can give nothing, so the pass is marked done; the failed
  // probes above return without the marker and are tried again.
  for (const char* required : {"session_id", "ordinal", "role", "token_usage"}) {
    if (!mc->contains(required)) {
      base::Logf("migration: Vantorel Claude usage backfill skipped: messages.{} missing", required);
      return SetBackfillMarker(conn, marker_key);
    }
  }
  if (!sc->contains("id")) {
    base::Logf("migration: Vantorel Claude usage backfill skipped: sessions.id missing");
    return SetBackfillMarker(conn, marker_key);
  }

  std::vector<vantorelClaudeUsageRow> rows;
  {
    // The rows are gathered in a scope of their own so that the statement is gone before the
    // updates and the caller's DETACH; SQLite refuses to detach a database that is still being
    // read.
    auto stmt = conn.Prepare(vantorelClaudeUsageQuery(*mc, *sc));
    if (!stmt.ok()) {
      base::Logf("migration: Vantorel Claude usage backfill query: {}", stmt.status().message());
      return base::Status::OK();
    }
    bool first = true;
    for (;;) {
      auto more = stmt->Step();
      if (!more.ok()) {
        // A failure at the first step is treated like a failed prepare: logged, no marker, OK
        // returned. After some rows have been read, the error goes to the caller, and nothing has
        // been written yet.
        if (first) {
          base::Logf("migration: Vantorel Claude usage backfill query: {}", more.status().message());
          return base::Status::OK();
        }
        return more.status();
      }
      first = false;
      if (!*more) break;
      vantorelClaudeUsageRow r;
      base::Status st = stmt->RequiredText(0, &r.session_id);
      if (!st.ok()) return base::Status::Wrap(st, "scanning Vantorel Claude usage backfill row");
      r.ordinal = stmt->Int(1);
      r.model = stmt->Text(2);
      r.token_usage = stmt->Text(3);
      r.context_tokens = stmt->Int(4);
      r.output_tokens = stmt->Int(5);
      r.has_context_tokens = stmt->OptInt(6);
      r.has_output_tokens = stmt->OptInt(7);
      r.claude_message_id = stmt->Text(8);
      r.claude_request_id = stmt->Text(9);
      r.source_type = stmt->Text(10);
      r.source_subtype = stmt->Text(11);
      r.source_uuid = stmt->Text(12);
      r.source_parent_uuid = stmt->Text(13);
      r.is_sidechain = stmt->Int(14);
      r.is_compact_boundary = stmt->Int(15);
      rows.push_back(std::move(r));
    }
  }

  // The time was already compared by the query, so it is not tested again. The token_usage
  // condition is repeated, so if two old rows matched one message, the first one written would
  // stay.
  const std::string sql = std::string("UPDATE messages SET ") + std::string(kUpdateColumns) +
                          " WHERE session_id = ? AND ordinal = ? AND role = 'assistant' AND token_usage = ''";
  std::set<std::string> changed_sessions;
  for (const vantorelClaudeUsageRow& r : rows) {
    const parser::MessageTokenPresence p = inferVantorelUsagePresence(r);
    auto changed = conn.ExecChanges(
        sql, {r.model, r.token_usage, r.context_tokens, r.output_tokens, p.has_context, p.has_output,
              r.claude_message_id, r.claude_request_id, r.source_type, r.source_subtype, r.source_uuid,
              r.source_parent_uuid, r.is_sidechain, r.is_compact_boundary, r.session_id, r.ordinal});
    if (!changed.ok()) {
      return base::Wrapf(changed.status(), "updating Vantorel Claude usage for {} ordinal {}", r.session_id,
                         r.ordinal);
    }
    // A set, so that each changed session is recomputed once, after all its messages are written.
    if (*changed > 0) changed_sessions.insert(r.session_id);
  }
  for (const std::string& id : changed_sessions) TW_RETURN_IF_ERROR(recomputeSessionTokenRollup(conn, id));
  if (!rows.empty()) {
    base::Logf("migration: copied Claude token_usage from Vantorel for {} messages in {} sessions", rows.size(),
               changed_sessions.size());
  }
  return SetBackfillMarker(conn, marker_key);
}

}  // namespace

base::Status backfillClaudeUsageFromVantorelPathLocked(sql::Conn& conn, const std::string& path,
                                                       std::string_view marker_key) {
  auto done = BackfillMarkerSet(conn, marker_key);
  if (!done.ok()) return base::Status::Wrap(done.status(), "probing Vantorel Claude usage backfill marker");
  // An empty path, like a missing file below, returns without setting the marker, so an old file
  // that turns up later is still used.
  if (*done || path.empty()) return base::Status::OK();
  std::error_code ec;
  static_cast<void>(std::filesystem::status(path, ec));
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      base::Logf("migration: Vantorel Claude usage backfill stat {}: {}", path, ec.message());
    }
    return base::Status::OK();
  }
  // Opened read-only: the earlier edition's file is the user's data and is
  // never written here.
  const std::string uri = sql::ReadOnlyFileURI(path);
  base::Status st = conn.Exec("ATTACH DATABASE ? AS vantorel_backfill", {uri});
  if (!st.ok()) {
    base::Logf("migration: Vantorel Claude usage backfill attach {}: {}", path, st.message());
    return base::Status::OK();
  }
  // The result is held back until the detach has run, whatever the outcome: an alias left attached
  // would make the next ATTACH under that name fail. A failed detach is only logged and does not
  // replace the pass's result.
  base::Status result = VantorelPassAttached(conn, marker_key);
  base::Status detach = conn.Exec("DETACH DATABASE vantorel_backfill");
  if (!detach.ok()) base::Logf("migration: Vantorel Claude usage backfill detach: {}", detach.message());
  return result;
}

}  // namespace tarnwick::db
