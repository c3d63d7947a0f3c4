// The push of a session that grew by one message: a 10,000-message session
// is pushed once, then each iteration appends one message locally and
// pushes again. "Append" is the ordinary incremental push (only the new
// message travels); "Rewrite" forces the whole session to be written again,
// which is what every append cost before the push learnt to tell an append
// from a change.
//
// "History": the first push of a whole synced index into an empty database,
// then a second push with nothing changed. TARNWICK_BENCH_PUSH_INDEX names
// the index (bench/run's small one: $TARNWICK_BENCH_WORK/index-0.1/
// sessions.db); each iteration pushes a fresh copy of it into a new
// database. Reports rows per second (sessions, messages, tool calls and
// result events written) and the second push's time.
//
// Beside each first push, PostgreSQL's own floor for the same rows: the rows
// the push stored, read back as text, then written by one connection's COPY
// of each table (sessions, messages, tool calls, result events, in one
// transaction) into another new database with the same schema and its
// indexes, the trigram index on message text included. Only the COPYs and
// the commit are timed; "vs_copy_floor" is the first push's time over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/db/db.h"
#include "internal/postgres/pool.h"
#include "internal/postgres/sync.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::postgres {
namespace {

constexpr int64_t kMessages = 10000;

db::Message MakeMessage(int64_t ordinal) {
  db::Message m;
  m.session_id = "big";
  m.ordinal = ordinal;
  m.role = ordinal % 2 == 0 ? "user" : "assistant";
  m.content = "message text of a typical length for a coding agent's turn, number " + std::to_string(ordinal);
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = "2026-01-02T03:04:05Z";
  if (ordinal % 2 == 1) {
    db::ToolCall c;
    c.tool_name = "Bash";
    c.category = "Bash";
    c.tool_use_id = "tu" + std::to_string(ordinal);
    c.input_json = "{\"command\":\"make test\"}";
    c.result_content = "ok";
    c.result_content_length = 2;
    m.tool_calls.push_back(c);
  }
  return m;
}

db::Session MakeSession(int64_t messages) {
  db::Session s;
  s.id = "big";
  s.project = "proj";
  s.machine = "local";
  s.agent = "claude";
  s.first_message = "start";
  s.message_count = messages;
  s.user_message_count = messages / 2;
  // Changed now: after the previous push's cutoff.
  s.file_mtime = timeutil::Time::Now().UnixNanos();
  return s;
}

void BM_PushAfterAppend(benchmark::State& state, bool rewrite) {
  base::SetLogOutputDiscard();
  auto cluster = testutil::PostgresCluster::Start();
  if (!cluster.ok()) {
    state.SkipWithError(cluster.status().message().c_str());
    return;
  }
  auto dbname = (*cluster)->CreateDatabase();
  testutil::TempDir dir("tarnwick-push-bench");
  auto local = db::DB::Open(dir.File("sessions.db"));
  if (!dbname.ok() || !local.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<db::Message> msgs;
  for (int64_t i = 0; i < kMessages; ++i) msgs.push_back(MakeMessage(i));
  (void)(*local)->UpsertSession(MakeSession(kMessages));
  (void)(*local)->InsertMessages(msgs);
  auto engine =
      Sync::New({.url = (*cluster)->URL(*dbname), .schema = "tarnwick", .machine = "bench"}, local->get());
  if (!engine.ok()) {
    state.SkipWithError(engine.status().message().c_str());
    return;
  }
  const base::Context ctx = base::Context::Background();
  (void)(*engine)->EnsureSchema(ctx);
  (void)(*engine)->Push(ctx, false);
  int64_t next = kMessages;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)(*local)->UpsertSession(MakeSession(next + 1));
    (void)(*local)->InsertMessages({MakeMessage(next)});
    ++next;
    state.ResumeTiming();
    auto r = (*engine)->Push(ctx, rewrite);
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
    written += r->messages_pushed;
  }
  state.counters["messages_written_per_push"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}

void BM_Append(benchmark::State& state) { BM_PushAfterAppend(state, false); }
void BM_Rewrite(benchmark::State& state) { BM_PushAfterAppend(state, true); }

// Rows of the four tables in the database `url`.
int64_t RemoteRows(Sync& engine) {
  int64_t rows = 0;
  for (const char* table : {"sessions", "messages", "tool_calls", "tool_result_events"}) {
    auto r = engine.pool().Query(base::Context::Background(), std::string("SELECT COUNT(*) FROM ") + table);
    if (r.ok()) rows += r->Int(0, 0);
  }
  return rows;
}

constexpr const char* kPushedTables[] = {"sessions", "messages", "tool_calls", "tool_result_events"};

// The rows of one pushed table as COPY text, with the column list they fill
// (every column but generated ones, in the table's order).
struct TableRows {
  std::string table;
  std::string columns;
  CopyRows rows;
};

base::Result<std::vector<TableRows>> ReadPushedRows(Sync& engine) {
  const base::Context ctx = base::Context::Background();
  std::vector<TableRows> out;
  for (const char* table : kPushedTables) {
    TW_ASSIGN_OR_RETURN(Rows cols, engine.pool().Query(ctx,
                                                       "SELECT column_name FROM information_schema.columns "
                                                       "WHERE table_schema = current_schema() AND table_name = $1 "
                                                       "AND is_generated = 'NEVER' ORDER BY ordinal_position",
                                                       {Param::Text(std::string_view(table))}));
    TableRows t;
    t.table = table;
    for (int i = 0; i < cols.size(); ++i) t.columns += (i == 0 ? "" : ", ") + ("\"" + cols.Text(i, 0) + "\"");
    TW_ASSIGN_OR_RETURN(Rows rows, engine.pool().Query(ctx, "SELECT " + t.columns + " FROM " + t.table));
    for (int r = 0; r < rows.size(); ++r) {
      for (int c = 0; c < cols.size(); ++c) t.rows.Add(rows.IsNull(r, c) ? Param::Null() : Param::Text(rows.Text(r, c)));
      t.rows.EndRow();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// One connection's COPY of `tables` into the schema of `floor` (with its
// indexes), in one transaction; the seconds it took.
base::Result<double> CopyFloorSeconds(Sync& floor, const std::vector<TableRows>& tables) {
  const base::Context ctx = base::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  TW_ASSIGN_OR_RETURN(Tx tx, floor.pool().Begin(ctx));
  for (const TableRows& t : tables) {
    TW_RETURN_IF_ERROR(tx.CopyIn("COPY " + t.table + " (" + t.columns + ") FROM STDIN", t.rows));
  }
  TW_RETURN_IF_ERROR(tx.Commit());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PushHistory(benchmark::State& state) {
  const char* index = std::getenv("TARNWICK_BENCH_PUSH_INDEX");
  if (index == nullptr || !std::filesystem::exists(index)) {
    state.SkipWithError("TARNWICK_BENCH_PUSH_INDEX names no index");
    return;
  }
  base::SetLogOutputDiscard();
  auto cluster = testutil::PostgresCluster::Start();
  if (!cluster.ok()) {
    state.SkipWithError(cluster.status().message().c_str());
    return;
  }
  const base::Context ctx = base::Context::Background();
  double first_seconds = 0, second_seconds = 0, floor_seconds = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testutil::TempDir dir("tarnwick-push-history");
    const std::string copy = dir.File("sessions.db");
    std::error_code ec;
    std::filesystem::copy_file(index, copy, ec);
    if (std::filesystem::exists(std::string(index) + "-wal"))
      std::filesystem::copy_file(std::string(index) + "-wal", copy + "-wal", ec);
    auto dbname = (*cluster)->CreateDatabase();
    auto local = db::DB::Open(copy);
    if (ec || !dbname.ok() || !local.ok()) {
      state.SkipWithError("setup failed");
      return;
    }
    auto engine =
        Sync::New({.url = (*cluster)->URL(*dbname), .schema = "tarnwick", .machine = "bench"}, local->get());
    if (!engine.ok() || !(*engine)->EnsureSchema(ctx).ok()) {
      state.SkipWithError("engine setup failed");
      return;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto first = (*engine)->Push(ctx, false);
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    if (!first.ok() || first->errors != 0) {
      state.SkipWithError(first.ok() ? "sessions failed to push" : first.status().message().c_str());
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    auto second = (*engine)->Push(ctx, false);
    auto t3 = std::chrono::steady_clock::now();
    if (!second.ok()) {
      state.SkipWithError(second.status().message().c_str());
      return;
    }
    first_seconds += std::chrono::duration<double>(t1 - t0).count();
    second_seconds += std::chrono::duration<double>(t3 - t2).count();
    rows = RemoteRows(**engine);
    auto pushed = ReadPushedRows(**engine);
    auto floor_db = (*cluster)->CreateDatabase();
    if (!pushed.ok() || !floor_db.ok()) {
      state.SkipWithError(pushed.ok() ? "setup failed" : pushed.status().message().c_str());
      return;
    }
    auto floor =
        Sync::New({.url = (*cluster)->URL(*floor_db), .schema = "tarnwick", .machine = "bench"}, local->get());
    if (!floor.ok() || !(*floor)->EnsureSchema(ctx).ok()) {
      state.SkipWithError("floor setup failed");
      return;
    }
    auto copied = CopyFloorSeconds(**floor, *pushed);
    if (!copied.ok()) {
      state.SkipWithError(copied.status().message().c_str());
      return;
    }
    floor_seconds += *copied;
    (void)(*floor)->Close();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = static_cast<double>(rows) / (first_seconds / n);
  state.counters["first_push_s"] = first_seconds / n;
  state.counters["second_push_s"] = second_seconds / n;
  state.counters["copy_floor_s"] = floor_seconds / n;
  state.counters["vs_copy_floor"] = first_seconds / floor_seconds;
}

BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Rewrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PushHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwick::postgres

BENCHMARK_MAIN();
