// Devin and Warp at size: a generated Devin sessions.db of 5,000 sessions and
// 250,000 message nodes and a Warp warp.sqlite of 5,000 conversations (two
// queries each, with tool counts), synced into a fresh index once (the cold
// sync), then:
//
//   BM_NoChangeResync       a full sync with nothing changed;
//   BM_DevinWalChangePass   the changed-path sync of sessions.db-wal while a
//                           writer keeps appending to one session;
//   BM_WarpWalChangePass    the same for warp.sqlite-wal;
//   BM_DevinTranscript      one changed transcripts/<id>.json synced.
//
// TARNWICK_DBAGENTS_BENCH_SCALE divides the sizes (default 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::sync::AgentDirs;

// Runs every statement in the string, so one call may carry several separated by semicolons, as
// the live appends do. An SQL error ends the whole process, also when it happens on the writer
// thread, so no benchmark goes on with a half-built database.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err);
    std::exit(1);
  }
}

// Owns one prepared statement and finalizes it when it leaves scope. The raw handle stays
// reachable for callers that have to bind parameters in an order Run cannot produce.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  // Binds all texts first and then all numbers, counting from parameter 1, so the SQL must place
  // its text placeholders before its integer ones: two texts and two numbers fill 1, 2 and 3, 4.
  // SQLITE_TRANSIENT makes SQLite copy each text. Only statements that return no rows fit, since a
  // step that yields anything but SQLITE_DONE exits. The reset readies the statement for the next
  // row.
  void Run(std::initializer_list<std::string> texts, std::initializer_list<int64_t> numbers) {
    int i = 1;
    for (const std::string& t : texts) sqlite3_bind_text(s, i++, t.c_str(), -1, SQLITE_TRANSIENT);
    for (int64_t n : numbers) sqlite3_bind_int64(s, i++, n);
    if (sqlite3_step(s) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(s);
  }
  sqlite3_stmt* s = nullptr;
};

// Base for the integer times in the Devin rows. Generated sessions reach at most kSec + 4999, so
// the live writer's kSec + 100000 + i is later than all of them.
constexpr int64_t kSec = 1735787045;

struct Fixture {
  std::string dir, devin_root, devin_db, warp_root, warp_db;
  int sessions = 5000, nodes_per_session = 50, conversations = 5000;
  // The engine gets a raw pointer to this index. Members are destroyed in reverse order, so the
  // index has to stay declared before the engine.
  std::unique_ptr<tarnwick::db::DB> index;
  std::unique_ptr<tarnwick::sync::Engine> engine;
  double cold_s = 0;
  int64_t cold_synced = 0;

  void GenerateDevin() {
    sqlite3* db = nullptr;
    sqlite3_open(devin_db.c_str(), &db);
    // WAL mode is stored in the database file, so the writer that opens it later also appends to
    // sessions.db-wal, the path that the change pass syncs.
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db,
         "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, working_directory TEXT, model TEXT, "
         "created_at INTEGER, last_activity_at INTEGER, hidden INTEGER)");
    Exec(db,
         "CREATE TABLE message_nodes (session_id TEXT, node_id INTEGER, chat_message TEXT, created_at "
         "INTEGER, "
         "PRIMARY KEY (session_id, node_id))");
    // One transaction around all rows; otherwise each of the 255,000 inserts at default size would
    // commit on its own.
    Exec(db, "BEGIN");
    Stmt session(db, "INSERT INTO sessions VALUES (?, ?, '/home/dev/app', 'swe-1', ?, ?, 0)");
    Stmt node(db, "INSERT INTO message_nodes VALUES (?, ?, ?, ?)");
    for (int s = 0; s < sessions; ++s) {
      const std::string id = fmt::format("d{:05}", s);
      session.Run({id, "Session " + id}, {kSec, kSec + s});
      for (int n = 0; n < nodes_per_session; ++n) {
        // Even nodes are user questions, odd ones assistant answers with token metrics. fmt turns
        // each doubled brace into one, so the six closing braces become three, which end metrics,
        // metadata and the message.
        const std::string msg =
            n % 2 == 0 ? fmt::format(R"({{"role":"user","content":"question {} of {}"}})", n, id)
                       : fmt::format(R"({{"role":"assistant","content":"answer {}","metadata":{{"metrics":)"
                                     R"({{"input_tokens":100,"output_tokens":20}}}}}})",
                                     n);
        // Bound by hand because texts and integers alternate in this table, while Run puts every
        // text ahead of the numbers.
        sqlite3_bind_text(node.s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(node.s, 2, n);
        sqlite3_bind_text(node.s, 3, msg.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(node.s, 4, kSec + n);
        if (sqlite3_step(node.s) != SQLITE_DONE) std::exit(1);
        sqlite3_reset(node.s);
      }
    }
    Exec(db, "COMMIT");
    sqlite3_close(db);
    fs::create_directories(devin_root + "/transcripts");
  }

  void GenerateWarp() {
    sqlite3* db = nullptr;
    sqlite3_open(warp_db.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db,
         "CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, conversation_id TEXT UNIQUE, "
         "conversation_data TEXT, last_modified_at TEXT)");
    Exec(db,
         "CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, exchange_id TEXT, conversation_id TEXT, start_ts "
         "TEXT, "
         "input TEXT, working_directory TEXT, output_status TEXT, model_id TEXT)");
    Exec(db, "CREATE INDEX ai_queries_conversation ON ai_queries(conversation_id)");
    Exec(db, "BEGIN");
    Stmt conv(db,
              "INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at) "
              "VALUES (?, ?, ?)");
    Stmt query(db,
               "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, working_directory, "
               "output_status, model_id) VALUES (?, ?, ?, ?, '/home/dev/app', 'Completed', 'm1')");
    // Bound as a value and never passed through fmt, hence the single braces. All conversations
    // share this usage record.
    const std::string data =
        R"({"conversation_usage_metadata":{"token_usage":[{"warp_tokens":100}],)"
        R"("tool_usage_metadata":{"run_command_stats":{"count":3},"grep_stats":{"count":2}}}})";
    for (int c = 0; c < conversations; ++c) {
      const std::string id = fmt::format("w{:05}", c);
      // Conversation 125 gets 03:02:05. The times repeat after 3,600 conversations, so only
      // conversation_id tells rows apart.
      conv.Run({id, data, fmt::format("2025-01-02 03:{:02}:{:02}", (c / 60) % 60, c % 60)}, {});
      for (int q = 0; q < 2; ++q) {
        query.Run({fmt::format("{}_{}", id, q), id, fmt::format("2025-01-02 03:04:{:02}", q),
                   fmt::format(R"([{{"Query":{{"text":"query {} of {}"}}}}])", q, id)},
                  {});
      }
    }
    Exec(db, "COMMIT");
    sqlite3_close(db);
  }
};

// Text that is not a number makes atoi return 0; the lower bound of 1 keeps the divisions in
// Shared valid.
int Scale() {
  const char* env = std::getenv("TARNWICK_DBAGENTS_BENCH_SCALE");
  return env == nullptr ? 1 : std::max(1, std::atoi(env));
}

// Builds the fixture on the first call and hands the same one to every benchmark. The callers ask
// for it before their timing loop, so generation and the cold sync do not count towards an
// iteration.
Fixture& Shared() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    tarnwick::base::SetLogOutputDiscard();
    const int scale = Scale();
    // Only the session and conversation counts shrink: a scale of 10 leaves 500 of each, still
    // with 50 nodes per session and two queries per conversation.
    fx->sessions /= scale;
    fx->conversations /= scale;
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-dbagents-bench-XXXXXX").string();
    fx->dir = ::mkdtemp(tmpl.data());
    fx->devin_root = fx->dir + "/devin/cli";
    fx->warp_root = fx->dir + "/warp";
    fs::create_directories(fx->devin_root);
    fs::create_directories(fx->warp_root);
    fx->devin_db = fx->devin_root + "/sessions.db";
    fx->warp_db = fx->warp_root + "/warp.sqlite";
    fx->GenerateDevin();
    fx->GenerateWarp();
    auto opened = tarnwick::db::DB::Open(fx->dir + "/sessions.db");
    if (!opened.ok()) std::exit(1);
    fx->index = std::move(*opened);
    fx->engine = tarnwick::sync::NewEngine(
        fx->index.get(), AgentDirs{{"devin", {fx->devin_root}}, {"warp", {fx->warp_root}}}, "local", {});
    // The clock starts after the databases are generated and the index is open, so cold_s covers
    // SyncAll alone.
    const auto start = std::chrono::steady_clock::now();
    tarnwick::sync::SyncStats stats = fx->engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    fx->cold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fx->cold_synced = stats.synced;
    // Each generated session and conversation must be written exactly once, 10,000 in all at
    // default size. Anything else would leave the later benchmarks measuring a different index.
    if (stats.synced != fx->sessions + fx->conversations || stats.failed != 0) {
      std::fprintf(stderr, "cold sync wrote %lld sessions, %lld failed\n",
                   static_cast<long long>(stats.synced), static_cast<long long>(stats.failed));
      for (const std::string& w : stats.warnings) std::fprintf(stderr, "%s\n", w.c_str());
      std::exit(1);
    }
    return fx;
  }();
  return *f;
}

// Repeats the cold sync figures on each benchmark, so they appear even when a filter selects just
// one.
void Report(benchmark::State& state, const Fixture& f) {
  state.counters["cold_sync_s"] = f.cold_s;
  state.counters["cold_sessions_per_s"] = static_cast<double>(f.cold_synced) / f.cold_s;
}

void BM_NoChangeResync(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    tarnwick::sync::SyncStats stats = f.engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    // The cold sync already stored everything, so a single rewritten session means that change
    // detection did not hold and the timing would be of writes.
    if (stats.synced != 0) state.SkipWithError("an unchanged history was written again");
  }
  state.counters["full_parses"] = static_cast<double>(f.engine->LastPassMetrics().full_parses);
  Report(state, f);
}
BENCHMARK(BM_NoChangeResync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The agent writing one session while the changed-path pass of its -wal runs.
void WalChangePass(benchmark::State& state, const std::string& db_path,
                   const std::function<std::string(int64_t)>& append) {
  Fixture& f = Shared();
  // Shared with the writer thread, which captures them by reference: stop ends its loop, appended
  // tells the main thread that a commit exists.
  std::atomic<bool> stop = false;
  std::atomic<int64_t> appended = 0;
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    // Waits up to three seconds for a lock held elsewhere; without it a busy database would fail
    // at once and Exec would end the process.
    sqlite3_busy_timeout(db, 3000);
    // Turns off automatic checkpoints on this connection, so its commits stay in the -wal file and
    // that file keeps growing during the passes.
    Exec(db, "PRAGMA wal_autocheckpoint=0");
    for (int64_t i = 0; !stop; ++i) {
      Exec(db, append(i));
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3_close(db);
  });
  while (appended < 1) std::this_thread::yield();
  // At least one append has been committed by now, so the first pass already has a change to find.
  int64_t synced = 0;
  for (auto _ : state) {
    f.engine->SyncPaths({db_path + "-wal"});
    // Read after each pass and summed, because the stats describe the latest sync only.
    synced += f.engine->LastSyncStats().synced;
  }
  // The join must come before this function returns, since the writer still uses its local
  // variables and the append callback.
  stop = true;
  writer.join();
  state.counters["sessions_written"] = static_cast<double>(synced) / static_cast<double>(state.iterations());
  Report(state, f);
}

void BM_DevinWalChangePass(benchmark::State& state) {
  Fixture& f = Shared();
  WalChangePass(state, f.devin_db, [](int64_t i) {
    // Node ids start at 1000, clear of the generated 0 to 49, because a clash on the primary key
    // would make Exec exit. The update moves the session's activity time along with the new node.
    return fmt::format(
        "INSERT INTO message_nodes VALUES ('d00000', {0}, '{{\"role\":\"user\",\"content\":\"live {0}\"}}', "
        "{1});"
        "UPDATE sessions SET last_activity_at = {1} WHERE id = 'd00000';",
        1000 + i, kSec + 100000 + i);
  });
}
BENCHMARK(BM_DevinWalChangePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WarpWalChangePass(benchmark::State& state) {
  Fixture& f = Shared();
  // Append 75 is stamped 04:01:15, and the conversation's modified time moves to the following
  // day, later than any generated one.
  WalChangePass(state, f.warp_db, [](int64_t i) {
    return fmt::format(
        "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, model_id) VALUES "
        "('live_{0}', 'w00000', '2025-01-02 04:{1:02}:{2:02}', '[{{\"Query\":{{\"text\":\"live {0}\"}}}}]', "
        "'m1');"
        "UPDATE agent_conversations SET last_modified_at = '2025-01-03 00:{1:02}:{2:02}' "
        "WHERE conversation_id = 'w00000';",
        i, (i / 60) % 60, i % 60);
  });
}
BENCHMARK(BM_WarpWalChangePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DevinTranscript(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = f.devin_root + "/transcripts/d00001.json";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the first SyncPaths.
  std::ofstream(path) << "{}";
  for (auto _ : state) f.engine->SyncPaths({path});
  Report(state, f);
}
BENCHMARK(BM_DevinTranscript)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
