// The remote signals report: per admitted session the same facts the index
// gathers (message shape, the last assistant answer, tool calls with their
// failure events), judged by the shared signal row builder and aggregated.
// Sessions are judged 500 at a time; of the message bodies only each
// session's last non-system assistant answer is read, and tool results are
// cut to 4000 characters in SQL.
#include <fmt/format.h>

#include "internal/db/analytics/analytics_build.h"
#include "internal/postgres/analytics_frame.h"
#include "internal/postgres/reports.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

namespace {

// The message seeds of one chunk, in ordinal order; a message is keyed by
// its ordinal.
base::Status signalMessages(const base::Context& ctx, Pool& pool, std::span<const std::string> ids,
                            db::TextMap<db::SignalShape>* shapes) {
  // InPlaceholders both fills args and returns the matching "($1,$2,...)" text, so the ids are
  // bound as arguments and only their numbers enter the SQL. args must be empty here for the
  // numbering to start at $1.
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pool,
          fmt::format("SELECT session_id, ordinal, role, {}, context_tokens, has_context_tokens, model, "
                      "is_system FROM messages WHERE session_id IN {} ORDER BY session_id, ordinal",
                      TimeCol("timestamp"), in),
          args, "querying signal messages"));
  // The query's order keeps a session's rows together, so current stays on one map entry for the
  // whole run and the map is searched only when the id changes.
  db::SignalShape* current = nullptr;
  std::string current_id;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    // The null test covers the first row: current_id starts out empty, so comparing ids alone
    // would miss an empty first id and leave current null.
    if (current == nullptr || id != current_id) {
      // Inserting may move other entries, but current is set anew by each insert, so no stale
      // pointer is used. A session without message rows gets no entry at all.
      current = &(*shapes)[id];
      current_id = std::move(id);
    }
    const int64_t ordinal = rows.Int(r, 1);
    // The ordinal is passed twice, as key and as position. hydrateLastAssistantContent relies on
    // this when it compares last_assistant_key with an ordinal.
    db::AddSignalMessage(current, ordinal, ordinal, rows.Text(r, 2), TimeTextOrEmpty(rows, r, 3),
                         rows.Int(r, 4), rows.Bool(r, 5), rows.Text(r, 6), rows.Bool(r, 7));
  }
  return base::Status::OK();
}

// The text of each session's last non-system assistant message.
base::Status hydrateLastAssistantContent(const base::Context& ctx, Pool& pool,
                                         std::span<const std::string> ids,
                                         db::TextMap<db::SignalShape>* shapes) {
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  // Numbering each session's answers from the highest ordinal down and keeping rn = 1 returns one
  // body per session. With assistant rows at 2 and 5 and a system row at 6, the body of 5 is read.
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pool,
          fmt::format("SELECT session_id, ordinal, content FROM (SELECT session_id, ordinal, content, "
                      "ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY ordinal DESC) AS rn "
                      "FROM messages WHERE session_id IN {} AND role = 'assistant' AND is_system = FALSE) "
                      "last WHERE rn = 1",
                      in),
          args, "querying last assistant content"));
  for (int r = 0; r < rows.size(); ++r) {
    auto it = shapes->find(rows.Text(r, 0));
    // The shape was built by an earlier query. The body is taken only if it belongs to the very
    // message the shape recorded as its last answer; otherwise the content stays as it was. Using
    // find rather than [] avoids creating shapes for unknown sessions.
    if (it == shapes->end() || it->second.last_assistant_key != rows.Int(r, 1)) continue;
    it->second.last_assistant_content = rows.Text(r, 2);
  }
  return base::Status::OK();
}

// The tool calls of one chunk, by session, in message and call order, with
// "errored" for calls that have an errored or cancelled result event.
base::Status signalToolCalls(const base::Context& ctx, Pool& pool, std::span<const std::string> ids,
                             db::TextMap<std::vector<signals::ToolCallRow>>* out) {
  PGArgs args;
  std::string in = InPlaceholders(ids, args);
  // EXISTS yields one flag per call. A join to the events would repeat a call that has several
  // failed events and so count it more than once.
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pool,
          fmt::format("SELECT tc.session_id, tc.tool_name, tc.category, COALESCE(tc.input_json, ''), "
                      "LEFT(COALESCE(tc.result_content, ''), 4000), tc.message_ordinal, tc.call_index, "
                      "EXISTS (SELECT 1 FROM tool_result_events e WHERE e.session_id = tc.session_id "
                      "AND e.tool_call_message_ordinal = tc.message_ordinal "
                      "AND e.call_index = tc.call_index AND e.status IN ('errored', 'cancelled')) "
                      "FROM tool_calls tc WHERE tc.session_id IN {} "
                      "ORDER BY tc.session_id, tc.message_ordinal, tc.call_index",
                      in),
          args, "querying signal tool calls"));
  // Appending keeps the query's order inside each session's list. Sessions without calls get no
  // entry, which the caller has to allow for.
  for (int r = 0; r < rows.size(); ++r) {
    (*out)[rows.Text(r, 0)].push_back({.tool_name = rows.Text(r, 1),
                                       .category = rows.Text(r, 2),
                                       .input_json = rows.Text(r, 3),
                                       .result_content = rows.Text(r, 4),
                                       .message_ordinal = rows.Int(r, 5),
                                       .call_index = rows.Int(r, 6),
                                       .event_status = rows.Bool(r, 7) ? "errored" : ""});
  }
  return base::Status::OK();
}

}  // namespace

// Reads the admitted sessions first, then their messages and calls in chunks, builds one row per
// session and aggregates the rows at the end. The first failing step returns its status in place
// of a report.
base::Result<db::SignalsAnalyticsResponse> GetAnalyticsSignals(Pool& pg, const base::Context& ctx,
                                                               const db::AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(RemoteScope scope, RemoteScope::Open(ctx, pg, f, kPGSessionDate));
  TW_ASSIGN_OR_RETURN(
      Rows rows,
      QueryReport(
          ctx, pg,
          fmt::format("SELECT id, agent, project, {}, is_automated, message_count, {}, {}, "
                      "COALESCE(termination_status, ''), peak_context_tokens, has_peak_context_tokens "
                      "FROM sessions WHERE {}",
                      TimeCol(kPGSessionDate), TimeCol("started_at"), TimeCol("ended_at"), scope.where()),
          scope.args(), "querying signal sessions"));
  std::vector<db::SignalSeed> seeds;
  std::vector<std::string> ids;
  for (int r = 0; r < rows.size(); ++r) {
    std::string id = rows.Text(r, 0);
    // The SQL window is wider than the requested days, so a selected row can still be dropped
    // here. A kept row yields its date, which goes into the seed.
    std::optional<std::string> date = scope.Keep(id, rows, r, 3);
    if (!date) continue;
    // ids and seeds grow together and stay in the same order; the chunk loop below depends on
    // that. The id is copied here before the next statement moves it.
    ids.push_back(id);
    seeds.push_back({.id = std::move(id),
                     .agent = rows.Text(r, 1),
                     .project = rows.Text(r, 2),
                     .date = std::move(*date),
                     .is_automated = rows.Bool(r, 4),
                     .message_count = rows.Int(r, 5),
                     .started_at = TimeTextOrEmpty(rows, r, 6),
                     .ended_at = TimeTextOrEmpty(rows, r, 7),
                     .termination_status = rows.Text(r, 8),
                     .peak_context_tokens = rows.Int(r, 9),
                     .has_peak_context = rows.Bool(r, 10)});
  }
  // With no session left, the report is that of an empty list, and no message or call query is
  // sent.
  if (seeds.empty()) return db::AggregateSignals({});
  // Taken once, so that sessions in different chunks are judged against the same moment.
  const timeutil::Time now = timeutil::Time::Now();
  // Stand in for sessions missing from the maps. Being const objects that outlive the loop, they
  // can be chosen by reference without copying a shape or a list.
  static const db::SignalShape kNoMessages;
  static const std::vector<signals::ToolCallRow> kNoCalls;
  std::vector<db::SignalRow> out;
  out.reserve(seeds.size());
  // Judged a chunk at a time, so that only one chunk's calls are held.
  size_t next = 0;
  TW_RETURN_IF_ERROR(ForEachChunk(ids, [&](std::span<const std::string> chunk) -> base::Status {
    // Both maps live for one chunk only and are freed before the next one is read.
    db::TextMap<db::SignalShape> shapes;
    db::TextMap<std::vector<signals::ToolCallRow>> calls;
    // The shapes must be filled before the next call, which only adds text to shapes that already
    // exist.
    TW_RETURN_IF_ERROR(signalMessages(ctx, pg, chunk, &shapes));
    TW_RETURN_IF_ERROR(hydrateLastAssistantContent(ctx, pg, chunk, &shapes));
    TW_RETURN_IF_ERROR(signalToolCalls(ctx, pg, chunk, &calls));
    for (size_t i = 0; i < chunk.size(); ++i) {
      // next runs on across chunks, so the chunks must arrive in the order of ids and cover each
      // id once. With 500 ids a chunk, the second chunk starts at seeds[500].
      const db::SignalSeed& seed = seeds[next++];
      auto shape = shapes.find(seed.id);
      auto c = calls.find(seed.id);
      out.push_back(db::BuildSignalRow(seed, shape == shapes.end() ? kNoMessages : shape->second,
                                       c == calls.end() ? kNoCalls : c->second, now));
    }
    return base::Status::OK();
  }));
  return db::AggregateSignals(out);
}

}  // namespace tarnwick::postgres
