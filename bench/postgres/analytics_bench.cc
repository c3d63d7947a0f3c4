// The remote store's analytics reports over a generated team history, with
// and without the index on the session start.
//
// 50,000 sessions spread evenly over two years (about 68 a day) on four
// machines and three agents, 40 messages each (2 million in all), one tool
// call in four messages. Each report is asked for one week in Europe/Berlin,
// the common dashboard view; "NoIndex" drops idx_sessions_analytics_start,
// "Index" builds it again.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include "bench/postgres/bench_store.h"
#include "internal/postgres/reports.h"

namespace tarnwick::postgres {
namespace {

// Both sizes are pasted into the SQL below, so the row counts and the spacing of the sessions
// follow from them.
constexpr int64_t kSessions = 50000;
constexpr int64_t kMessagesPerSession = 40;

// The flag mirrors whether the index exists in the database. It starts true because the schema is
// expected to bring the index, which the first NoIndex run then drops.
struct Fixture : BenchStore {
  bool indexed = true;
};

// The cluster is started and filled once, by the first report to run, and kept for the whole
// process. A failure is remembered as null and not tried again.
Fixture* Shared(std::string* error) {
  static Fixture* f = [&]() -> Fixture* {
    auto* out = new Fixture;
    if (!StartBenchStore(out, error)) return nullptr;
    const std::string n = std::to_string(kSessions), per = std::to_string(kMessagesPerSession);
    // Messages are derived from the sessions and tool calls from the messages, so the order of the
    // inserts matters. Session starts are 730 * 86400 / 50000 = 1261 seconds apart, in integer
    // division, and so stay within the two years. Messages 1, 5, 9 up to 37 use a tool, ten per
    // session, all the assistant's. The closing ANALYZE gives the planner statistics on the new
    // rows.
    auto filled = out->cluster->Exec(
        out->dbname,
        "SET search_path TO tarnwick; "
        "INSERT INTO sessions (id, machine, project, agent, first_message, created_at, started_at, ended_at, "
        "message_count, user_message_count, total_output_tokens, has_total_output_tokens) "
        "SELECT 's' || g, 'm' || (g % 4), 'p' || (g % 23), (ARRAY['claude', 'codex', 'gemini'])[g % 3 + 1], "
        "'task ' || g, t, t, t + ((g % 90) || ' minutes')::interval, " +
            per + ", " + std::to_string(kMessagesPerSession / 2) +
            ", g % 5000, g % 2 = 0 FROM (SELECT g, '2025-01-01T00:00:00Z'::timestamptz + "
            "(g * (730 * 86400 / " +
            n + ")) * interval '1 second' AS t FROM generate_series(0, " + std::to_string(kSessions - 1) +
            ") g) x; "
            "INSERT INTO messages (session_id, ordinal, role, content, timestamp, has_tool_use, "
            "content_length, "
            "context_tokens, has_context_tokens) "
            "SELECT s.id, o, CASE WHEN o % 2 = 0 THEN 'user' ELSE 'assistant' END, 'message ' || o, "
            "s.started_at + (o * 45) * interval '1 second', o % 4 = 1, 200 + o, 1000 * o, TRUE "
            "FROM sessions s, generate_series(0, " +
            std::to_string(kMessagesPerSession - 1) +
            ") o; "
            "INSERT INTO tool_calls (session_id, tool_name, category, message_ordinal, call_index, "
            "result_content) SELECT session_id, 'Bash', 'Bash', ordinal, 0, 'ok' FROM messages "
            "WHERE has_tool_use; ANALYZE; SELECT 1");
    if (!filled.ok()) {
      *error = filled.status().message();
      return nullptr;
    }
    return out;
  }();
  return f;
}

// Does nothing when the index is already in the wanted state. PostgreSQL can use this index only
// for queries that filter on the same COALESCE expression and exclude deleted sessions. ANALYZE
// follows each change so that plans rest on current statistics, including those for the indexed
// expression.
void SetIndex(Fixture& f, bool on) {
  if (f.indexed == on) return;
  const std::string sql = on ? "SET search_path TO tarnwick; CREATE INDEX idx_sessions_analytics_start ON "
                               "sessions ((COALESCE(started_at, created_at))) WHERE deleted_at IS NULL; "
                               "ANALYZE sessions; SELECT 1"
                             : "SET search_path TO tarnwick; DROP INDEX idx_sessions_analytics_start; "
                               "ANALYZE sessions; SELECT 1";
  (void)f.cluster->Exec(f.dbname, sql);
  f.indexed = on;
}

using Report = std::function<base::Status(Store&, const db::AnalyticsFilter&)>;

// The reports return different result types. Dropping the value and keeping the status gives them
// all the one signature that Report needs.
template <typename R>
base::Status StatusOf(const base::Result<R>& r) {
  return r.ok() ? base::Status::OK() : r.status();
}

void BM_Report(benchmark::State& state, Report report) {
  std::string error;
  Fixture* f = Shared(&error);
  if (f == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Done before the timed loop, so building or dropping the index is not part of the measurement.
  SetIndex(*f, state.range(0) != 0);
  // At one session every 1261 seconds a week holds about 480 of the 50,000, near one percent, so
  // an index on the start can skip most of the table.
  const db::AnalyticsFilter filter{.from = "2026-03-02", .to = "2026-03-08", .timezone = "Europe/Berlin"};
  for (auto _ : state) {
    base::Status st = report(*f->store, filter);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      return;
    }
  }
}

// At namespace scope, the lambdas in the macro below can use it without a capture.
const base::Context kCtx = base::Context::Background();

// The call is pasted into a lambda whose parameters are s and f, so it must use those names for
// the store and the filter. Each report is registered twice, with index 0 and then 1, so the index
// is dropped and rebuilt between reports.
#define TW_REPORT(name, call)                                                                      \
  BENCHMARK_CAPTURE(BM_Report, name,                                                               \
                    Report([](Store& s, const db::AnalyticsFilter& f) { return StatusOf(call); })) \
      ->ArgName("index")                                                                           \
      ->Arg(0)                                                                                     \
      ->Arg(1)                                                                                     \
      ->Unit(benchmark::kMillisecond)                                                              \
      ->Iterations(5)

TW_REPORT(Summary, GetAnalyticsSummary(s.DB(), kCtx, f));
TW_REPORT(Activity, GetAnalyticsActivity(s.DB(), kCtx, f, "day"));
TW_REPORT(Heatmap, GetAnalyticsHeatmap(s.DB(), kCtx, f, "messages"));
TW_REPORT(Projects, GetAnalyticsProjects(s.DB(), kCtx, f));
TW_REPORT(HourOfWeek, GetAnalyticsHourOfWeek(s.DB(), kCtx, f));
TW_REPORT(SessionShape, GetAnalyticsSessionShape(s.DB(), kCtx, f));
TW_REPORT(Tools, GetAnalyticsTools(s.DB(), kCtx, f));
TW_REPORT(Skills, GetAnalyticsSkills(s.DB(), kCtx, f));
TW_REPORT(Signals, GetAnalyticsSignals(s.DB(), kCtx, f));
TW_REPORT(Velocity, GetAnalyticsVelocity(s.DB(), kCtx, f));
// All generated sessions have 40 messages, so this ranking is one large tie, while the lengths
// used for the next one run from 0 to 89 minutes.
TW_REPORT(TopSessions, GetAnalyticsTopSessions(s.DB(), kCtx, f, "messages"));
TW_REPORT(TopSessionsByDuration, GetAnalyticsTopSessions(s.DB(), kCtx, f, "duration"));

}  // namespace
}  // namespace tarnwick::postgres

BENCHMARK_MAIN();
