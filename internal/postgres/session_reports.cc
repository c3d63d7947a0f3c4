// The per-session reports of the remote store: the activity strip (messages
// per slice of time), the turn and tool-call timing, and the token usage.
// The remote schema holds no prices, so usage carries tokens only.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics_types.h"
#include "internal/db/pricing.h"
#include "internal/postgres/pool.h"
#include "internal/postgres/reports.h"
#include "internal/postgres/store_internal.h"
#include "internal/timeutil/time.h"

namespace tarnwick::postgres {

namespace {

std::string FormatUnixSeconds(int64_t seconds) {
  return timeutil::Format(timeutil::Time::FromUnixMillis(seconds * 1000));
}

}  // namespace

// Three queries build the strip: the total, the first and last time, and the counts per slice. A
// successful call returns a value even for an unknown session, with a total of 0 and no buckets,
// so callers cannot use an empty optional to detect one.
base::Result<std::optional<db::SessionActivityResponse>> GetSessionActivity(Pool& pg,
                                                                            const base::Context& ctx,
                                                                            std::string_view session_id) {
  db::SessionActivityResponse out;
  const std::vector<Param> id = {Param::Text(session_id)};
  base::Result<Rows> total = pg.Query(
      ctx, fmt::format("SELECT COUNT(*) FROM messages m WHERE m.session_id = $1 AND {}", kLiveSession), id);
  if (!total.ok()) return base::Status::Wrap(total.status(), "counting messages");
  // This total includes messages without a timestamp and those that CountedMessageCondition leaves
  // out, so the bucket counts can add up to less.
  out.total_messages = total->Int(0, 0);

  // The range and the bucket query share this condition. If they differed, a message could fall
  // before start and get a negative index. It expects the session id as $1 and the alias m.
  const std::string counted = fmt::format("m.session_id = $1 AND {} AND m.timestamp IS NOT NULL AND {}",
                                          kLiveSession, CountedMessageCondition("m"));
  // Whole microseconds, so that the truncation to seconds is exact.
  base::Result<Rows> range =
      pg.Query(ctx,
               fmt::format("SELECT {}, {} FROM messages m WHERE {}", TimeCol("MIN(m.timestamp)"),
                           TimeCol("MAX(m.timestamp)"), counted),
               id);
  if (!range.ok()) return base::Status::Wrap(range.status(), "getting timestamp range");
  // MIN and MAX over no rows still return one row, holding NULLs. The response then carries the
  // total alone, with no interval and no buckets.
  if (range->size() == 0 || range->IsNull(0, 0) || range->IsNull(0, 1)) {
    return std::optional<db::SessionActivityResponse>(std::move(out));
  }
  const int64_t lo_us = range->Int(0, 0), hi_us = range->Int(0, 1);
  // Rounds down to whole seconds, also before 1970, where plain division rounds towards zero. For
  // -1500000 it gives -((1500000 + 999999) / 1000000) = -2; plain division would give -1, later
  // than the first message, and put that message into slice -1.
  const int64_t start = lo_us >= 0 ? lo_us / 1000000 : -((-lo_us + 999999) / 1000000);
  const int64_t span = (hi_us - lo_us) / 1000000;
  // The width is the divisor in the next query, so it must be above zero even when the span is 0,
  // as with a single message.
  const int64_t width = db::SnapInterval(span);
  out.interval_seconds = width;

  // Slices are half open and counted from start. With start 100 and width 60, a message at 175.5
  // gives floor(75.5 / 60) = 1, and one at exactly 160 also lands in slice 1. Messages in other
  // roles are in neither count but can still supply the first ordinal.
  base::Result<Rows> rows = pg.Query(
      ctx,
      fmt::format("SELECT FLOOR((EXTRACT(EPOCH FROM m.timestamp) - $2) / $3)::bigint AS idx, "
                  "COUNT(*) FILTER (WHERE m.role = 'user'), COUNT(*) FILTER (WHERE m.role = 'assistant'), "
                  "MIN(m.ordinal) FROM messages m WHERE {} GROUP BY idx ORDER BY idx",
                  counted),
      {Param::Text(session_id), Param::Int(start), Param::Int(width)});
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "bucketing activity");
  if (rows->size() == 0) return std::optional<db::SessionActivityResponse>(std::move(out));

  // The rows are sorted by index, so the last one holds the highest slice.
  const int64_t last = std::max<int64_t>(rows->Int(rows->size() - 1, 0), 0);
  int next = 0;
  // The query returns no row for an empty slice, and this loop fills the gaps: rows for slices 0
  // and 3 give four buckets, with 1 and 2 left at their default counts. Both sides ascend, so next
  // moves forward only.
  for (int64_t j = 0; j <= last; ++j) {
    db::SessionActivityBucket b;
    b.start_time = FormatUnixSeconds(start + j * width);
    b.end_time = FormatUnixSeconds(start + (j + 1) * width);
    while (next < rows->size() && rows->Int(next, 0) < j) ++next;
    if (next < rows->size() && rows->Int(next, 0) == j) {
      b.user_count = rows->Int(next, 1);
      b.assistant_count = rows->Int(next, 2);
      b.first_ordinal = rows->Int(next, 3);
    }
    out.buckets.push_back(std::move(b));
  }
  return std::optional<db::SessionActivityResponse>(std::move(out));
}

// One query reads the session's own times, a second one a row per tool call, and
// db::BuildSessionTiming computes the result from both. This function does no timing arithmetic
// itself.
base::Result<std::optional<db::SessionTiming>> GetSessionTiming(Pool& pg, const base::Context& ctx,
                                                                std::string_view session_id) {
  const std::string id(session_id);
  base::Result<Rows> summary =
      pg.Query(ctx,
               fmt::format("SELECT {}, {}, message_count FROM sessions WHERE id = $1 AND deleted_at IS NULL",
                           TimeCol("started_at"), TimeCol("ended_at")),
               {Param::Text(id)});
  if (!summary.ok()) return base::Status::Wrap(summary.status(), "querying session timing summary");
  // An unknown or trashed session yields a timing that holds just the id, not an empty optional.
  if (summary->size() == 0) {
    db::SessionTiming only;
    only.session_id = id;
    return std::optional<db::SessionTiming>(std::move(only));
  }
  const std::optional<std::string> started = TimeText(*summary, 0, 0);
  const std::optional<std::string> ended = TimeText(*summary, 0, 1);
  const int64_t message_count = summary->Int(0, 2);

  // LEAD runs over all messages of the session before the join, so next_ts belongs to the next
  // message by ordinal, whether or not it has tool calls. Result events are grouped first so that
  // a call with three events stays one row. MAX skips NULL times, which is why the events without
  // a time are counted separately. The left joins keep calls that have no message or no result
  // yet.
  base::Result<Rows> rows = pg.Query(
      ctx,
      fmt::format(
          "WITH msgs AS (SELECT ordinal, timestamp, LEAD(timestamp) OVER (ORDER BY ordinal) AS next_ts "
          "FROM messages WHERE session_id = $1), "
          "results AS (SELECT tool_call_message_ordinal AS ord, call_index, MAX(timestamp) AS ended_at, "
          "COUNT(*) AS n, COUNT(*) FILTER (WHERE timestamp IS NULL) AS missing "
          "FROM tool_result_events WHERE session_id = $1 GROUP BY tool_call_message_ordinal, call_index) "
          "SELECT tc.message_ordinal, m.ordinal IS NOT NULL, COALESCE(tc.tool_use_id, ''), tc.tool_name, "
          "tc.category, {}, {}, COALESCE(r.n, 0), COALESCE(tc.subagent_session_id, ''), "
          "COALESCE(r.missing, 0), COALESCE(tc.input_json, ''), {} "
          "FROM tool_calls tc LEFT JOIN msgs m ON m.ordinal = tc.message_ordinal "
          "LEFT JOIN results r ON r.ord = tc.message_ordinal AND r.call_index = tc.call_index "
          "WHERE tc.session_id = $1 ORDER BY tc.message_ordinal, tc.call_index",
          TimeCol("m.timestamp"), TimeCol("r.ended_at"), TimeCol("m.next_ts")),
      {Param::Text(id)});
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying session timing tools");
  std::vector<db::TimingToolRow> tools;
  tools.reserve(static_cast<size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    db::TimingToolRow t;
    t.ordinal = rows->Int(r, 0);
    // The id is made from session and ordinal, such as "s1:4", and is set when the message row
    // really exists; a call without one keeps it empty.
    if (rows->Bool(r, 1)) t.message_id = fmt::format("{}:{}", id, t.ordinal);
    t.tool_use_id = rows->Text(r, 2);
    t.tool_name = rows->Text(r, 3);
    t.category = rows->Text(r, 4);
    t.started_at = TimeTextOrEmpty(*rows, r, 5);
    t.ended_at = TimeTextOrEmpty(*rows, r, 6);
    t.result_count = rows->Int(r, 7);
    t.subagent_session_id = rows->Text(r, 8);
    t.missing_result_timestamp_count = rows->Int(r, 9);
    t.input_json = rows->Text(r, 10);
    t.next_message_at = TimeTextOrEmpty(*rows, r, 11);
    tools.push_back(std::move(t));
  }
  // The flags travel beside the texts so that a missing time remains distinct from an empty
  // string.
  return std::optional<db::SessionTiming>(db::BuildSessionTiming(id, started.value_or(""),
                                                                 started.has_value(), ended.value_or(""),
                                                                 ended.has_value(), message_count, tools));
}

// Unlike the two reports above, this one returns an empty optional for an unknown or trashed
// session. The session row supplies its own output total and peak, while the four token sums come
// from the messages, so total_output_tokens and output_tokens need not agree.
base::Result<std::optional<db::SessionUsage>> GetSessionUsage(Pool& pg, const base::Context& ctx,
                                                              std::string_view session_id) {
  TW_ASSIGN_OR_RETURN(std::optional<db::Session> session, ReadLiveSession(pg, ctx, session_id));
  if (!session) return std::optional<db::SessionUsage>();
  db::SessionUsage u;
  u.session_id = session->id;
  u.agent = session->agent;
  u.project = session->project;
  u.total_output_tokens = session->total_output_tokens;
  u.peak_context_tokens = session->peak_context_tokens;
  u.cost_status = "unavailable";

  // Each model response counts once, by the copy the local index counts
  // (usage_keys.h). A schema that an older release made and that this
  // server could not migrate has no response keys: its rows count one by one.
  constexpr std::string_view kUsageRows =
      "FROM messages WHERE session_id = $1 AND token_usage <> '' AND model <> '' AND model <> '<synthetic>' "
      "ORDER BY ordinal";
  const std::vector<Param> id = {Param::Text(session_id)};
  bool keyed = true;
  base::Result<Rows> rows = pg.Query(
      ctx, fmt::format("SELECT model, token_usage, claude_message_id, claude_request_id {}", kUsageRows), id);
  // 42703 is the code for an undefined column, and no other error leads to the second attempt.
  // Both queries put the model in column 0 and the usage in column 1, so the code below reads
  // either result the same way.
  if (!rows.ok() && SqlStateOf(rows.status()) == "42703") {
    keyed = false;
    rows = pg.Query(ctx, fmt::format("SELECT model, token_usage {}", kUsageRows), id);
  }
  if (!rows.ok()) return base::Status::Wrap(rows.status(), "querying pg session usage");
  // Holds the position of the row instead of the model text, so rows must stay unchanged until
  // ForEach is done.
  struct Row {
    int index;
    db::UsageCounters c;
  };
  db::CountedResponses<Row> counted;
  for (int r = 0; r < rows->size(); ++r) {
    const db::UsageCounters c = db::UsageTokenCountersWithPresence(rows->Text(r, 1));
    // Without keys the result has just two columns, so columns 2 and 3 must not be read then.
    counted.Add(keyed ? rows->Text(r, 2) : "", keyed ? rows->Text(r, 3) : "", c.output, Row{r, c});
  }
  std::set<std::string> models;
  counted.ForEach([&](const Row& row) {
    const db::UsageCounters& c = row.c;
    // A response whose counters are all zero is skipped before its model is noted, so a model that
    // used nothing is not listed.
    if (c.input == 0 && c.output == 0 && c.cache_creation == 0 && c.cache_read == 0) return;
    u.input_tokens += c.input;
    u.output_tokens += c.output;
    u.cache_creation_input_tokens += c.cache_creation;
    u.cache_read_input_tokens += c.cache_read;
    models.insert(rows->Text(row.index, 0));
  });
  u.total_tokens =
      u.input_tokens + u.output_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
  // Zero sums can still mean known data, when the session row itself says that its totals were
  // reported.
  u.has_token_data =
      u.total_tokens > 0 || session->has_total_output_tokens || session->has_peak_context_tokens;
  // The set has removed repeats and sorted the names, so the list does not depend on message
  // order.
  u.models.assign(models.begin(), models.end());
  return std::optional<db::SessionUsage>(std::move(u));
}

}  // namespace tarnwick::postgres
