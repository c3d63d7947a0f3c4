// OpenCode at size: a generated opencode.db of 5,000 sessions and 500,000
// messages (one text part each) beside a storage tree of 10,000 sessions
// (100 project directories; two messages of two parts each), synced into a
// fresh index once (the cold sync, reported in sessions per second), then:
//
//   BM_NoChangeResync     a full sync with nothing changed;
//   BM_WalChangePass      the changed-path sync of the database's -wal while
//                         a writer keeps appending to one session (every
//                         session of the database is fingerprinted; the
//                         container time has moved under all of them);
//   BM_PartFilesToSources 100 changed part files of one storage session
//                         mapped to their sources.
//
// TARNWICK_BENCH_LOG (any value) keeps the log on standard error.
// TARNWICK_OPENCODE_BENCH_SCALE divides the sizes (default 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/parser/provider.h"
#include "internal/parser/registry.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::sync::AgentDirs;

// Runs SQL that needs no bound values and returns no rows to the caller. An error prints the
// statement with SQLite's message and ends the process, so a half-built database is never
// measured. The SQL may hold several statements separated by semicolons, which the writer thread
// below relies on.
void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err);
    std::exit(1);
  }
}

// One prepared INSERT, executed once per row so that the SQL is parsed only once. Run binds the
// texts to parameters 1, 2 and so on and the integer to the one after them, so the SQL must have
// exactly one placeholder more than there are texts, with the integer last.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  void Run(std::initializer_list<std::string> texts, int64_t n) {
    int i = 1;
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the bound values don't
    // depend on the lifetime of the caller's temporary strings.
    for (const std::string& t : texts) sqlite3_bind_text(s, i++, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, i, n);
    // An INSERT yields no rows, so success is SQLITE_DONE and not SQLITE_ROW.
    if (sqlite3_step(s) != SQLITE_DONE) std::exit(1);
    // A stepped statement must be reset before it can be bound and run for the next row.
    sqlite3_reset(s);
  }
  sqlite3_stmt* s = nullptr;
};

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The engine is built on a raw pointer to the index, so index is declared before engine: members
// are destroyed in reverse order, and the engine would go first.
struct Fixture {
  std::string dir, root, db_path;
  int sessions = 5000, messages_per_session = 100, storage_sessions = 10000;
  std::unique_ptr<tarnwick::db::DB> index;
  std::unique_ptr<tarnwick::sync::Engine> engine;
  double cold_s = 0;
  int64_t cold_synced = 0;

  // Fills the database and then the storage tree. It reads root, db_path and the session counts,
  // so Shared sets and scales them before calling it.
  void Generate() {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    // WAL mode is stored in the database file, so the connection that the writer thread opens
    // later also writes to a -wal file without asking for it.
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT)");
    Exec(db,
         "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, title TEXT, "
         "time_created INTEGER, time_updated INTEGER)");
    Exec(db, "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER)");
    Exec(db,
         "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT, "
         "time_created INTEGER)");
    Exec(db, "CREATE INDEX message_session ON message(session_id)");
    Exec(db, "CREATE INDEX part_session ON part(session_id)");
    // All rows go in under one transaction. Outside it each of the roughly one million inserts
    // would be a commit of its own.
    Exec(db, "BEGIN");
    Exec(db, "INSERT INTO project VALUES ('p1', '/home/dev/app')");
    Stmt session(db, "INSERT INTO session VALUES (?, 'p1', NULL, ?, ?, ?)");
    Stmt message(db, "INSERT INTO message VALUES (?, ?, ?, ?)");
    Stmt part(db, "INSERT INTO part VALUES (?, ?, ?, ?, ?)");
    const int64_t t0 = 1700000000000;
    for (int s = 0; s < sessions; ++s) {
      const std::string sid = fmt::format("ses_{:05}", s);
      // The creation time is bound as text because Run takes a single integer; the column's
      // INTEGER affinity turns it back into a number. Update times step by 1000, so session 3 gets
      // 1700000003000.
      session.Run({sid, "Session " + sid, std::to_string(t0)}, t0 + s * 1000);
      for (int m = 0; m < messages_per_session; ++m) {
        // Message ids are a primary key across all sessions, so they carry the session id: message
        // 7 of session 3 is ses_00003_m007 and its part ses_00003_m007_p.
        const std::string mid = fmt::format("{}_m{:03}", sid, m);
        // Even messages are the user's and odd ones the assistant's, 50 of each per session. Only
        // the assistant's carry a model and token counts.
        const bool user = m % 2 == 0;
        message.Run(
            {mid, sid,
             user
                 ? R"({"role":"user"})"
                 : R"({"role":"assistant","modelID":"m1","tokens":{"input":100,"output":20,"cache":{"read":5,"write":1}}})"},
            t0 + m);
        // This JSON goes through fmt, so its literal braces are doubled. The role JSON above is
        // bound as it stands and keeps single braces.
        part.Run(
            {mid + "_p", mid, sid, fmt::format(R"({{"type":"text","text":"message {} of {}"}})", m, sid)},
            t0 + m);
      }
    }
    Exec(db, "COMMIT");
    sqlite3_close(db);

    for (int s = 0; s < storage_sessions; ++s) {
      const std::string sid = fmt::format("sto_{:05}", s);
      const fs::path base = fs::path(root) / "storage";
      // The remainder spreads sessions over 100 project directories: sessions 0 and 100 both land
      // in proj000.
      WriteFile(base / "session" / fmt::format("proj{:03}", s % 100) / (sid + ".json"),
                fmt::format(R"({{"id":"{}","title":"Stored {}","directory":"/home/dev/app"}})", sid, sid));
      for (int m = 0; m < 2; ++m) {
        const std::string mid = fmt::format("{}_m{}", sid, m);
        WriteFile(base / "message" / sid / (mid + ".json"),
                  fmt::format(R"({{"id":"{}","role":"{}","time":{{"created":{}}}}})", mid,
                              m == 0 ? "user" : "assistant", m));
        for (int p = 0; p < 2; ++p) {
          // Parts are filed under their message id, with no directory for the session; the session
          // id stands in the JSON. At full size the tree has 10,000 session, 20,000 message and
          // 40,000 part files.
          WriteFile(base / "part" / mid / fmt::format("{}_p{}.json", mid, p),
                    fmt::format(R"({{"id":"{}_p{}","sessionID":"{}","type":"text","text":"part {}"}})", mid,
                                p, sid, p));
        }
      }
    }
  }
};

// Text that isn't a number reads as 0 and, like a negative value, is raised to 1, so the divisions
// in Shared never divide by zero. A scale of 10 gives 500 database and 1,000 storage sessions;
// messages per session stay at 100.
int Scale() {
  const char* env = std::getenv("TARNWICK_OPENCODE_BENCH_SCALE");
  return env == nullptr ? 1 : std::max(1, std::atoi(env));
}

// The first benchmark to run pays for generation and the cold sync; later ones get the same
// fixture with whatever changes earlier ones made. The object is never deleted, so no destructor
// order matters at exit.
Fixture& Shared() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    if (std::getenv("TARNWICK_BENCH_LOG") == nullptr) tarnwick::base::SetLogOutputDiscard();
    const int scale = Scale();
    fx->sessions /= scale;
    fx->storage_sessions /= scale;
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-opencode-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer.
    fx->dir = ::mkdtemp(tmpl.data());
    fx->root = fx->dir + "/opencode";
    fs::create_directories(fx->root);
    fx->db_path = fx->root + "/opencode.db";
    fx->Generate();
    // The index lies beside the agent's root, not in it, so writing it doesn't change the tree
    // being synced.
    auto opened = tarnwick::db::DB::Open(fx->dir + "/sessions.db");
    if (!opened.ok()) std::exit(1);
    fx->index = std::move(*opened);
    fx->engine = tarnwick::sync::NewEngine(fx->index.get(), AgentDirs{{"opencode", {fx->root}}}, "local", {});
    const auto start = std::chrono::steady_clock::now();
    tarnwick::sync::SyncStats stats = fx->engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    fx->cold_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fx->cold_synced = stats.synced;
    // Every generated session must be written, 15,000 at full size. Otherwise the later passes
    // would be timed over an incomplete index.
    if (stats.synced != fx->sessions + fx->storage_sessions || stats.failed != 0) {
      std::fprintf(stderr, "cold sync wrote %lld sessions, %lld failed\n",
                   static_cast<long long>(stats.synced), static_cast<long long>(stats.failed));
      for (const std::string& w : stats.warnings) std::fprintf(stderr, "%s\n", w.c_str());
      std::exit(1);
    }
    return fx;
  }();
  return *f;
}

// The cold sync happens once, outside any timed loop, so its figures are repeated in each
// benchmark's counters and still appear when only one is selected.
void Report(benchmark::State& state, const Fixture& f) {
  state.counters["cold_sync_s"] = f.cold_s;
  state.counters["cold_sessions_per_s"] = static_cast<double>(f.cold_synced) / f.cold_s;
}

void BM_NoChangeResync(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    tarnwick::sync::SyncStats stats = f.engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    if (stats.synced != 0) state.SkipWithError("an unchanged history was written again");
  }
  // This is the count of the last pass only, not a sum over the iterations.
  state.counters["full_parses"] = static_cast<double>(f.engine->LastPassMetrics().full_parses);
  Report(state, f);
}
BENCHMARK(BM_NoChangeResync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Its writer changes the shared database, so it is registered after BM_NoChangeResync, which
// expects a sync to write nothing.
void BM_WalChangePass(benchmark::State& state) {
  Fixture& f = Shared();
  std::atomic<bool> stop = false;
  std::atomic<int64_t> appended = 0;
  // OpenCode writing one session while the pass runs.
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open(f.db_path.c_str(), &db);
    // As the agent does: wait for a lock rather than fail the write.
    sqlite3_busy_timeout(db, 3000);
    // With automatic checkpoints off, this connection's commits stay in the -wal file and are not
    // folded into the main database as it grows.
    Exec(db, "PRAGMA wal_autocheckpoint=0");
    // Each round adds a message and its part, then raises the session's update time. Generated
    // times end at 1700004999000, so 1800000000000 + i is newer than all of them and rises every
    // round.
    for (int64_t i = 0; !stop; ++i) {
      const std::string sql = fmt::format(
          "INSERT INTO message VALUES ('live_{0}', 'ses_00000', '{{\"role\":\"user\"}}', {1});"
          "INSERT INTO part VALUES ('live_{0}_p', 'live_{0}', 'ses_00000', "
          "'{{\"type\":\"text\",\"text\":\"live {0}\"}}', {1});"
          "UPDATE session SET time_updated = {2} WHERE id = 'ses_00000';",
          i, 1700000000000 + 1000 + i, 1800000000000 + i);
      Exec(db, sql.c_str());
      // Counted only after the insert has returned, so the wait below ends once the first append
      // is committed.
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3_close(db);
  });
  while (appended < 1) std::this_thread::yield();
  int64_t synced = 0;
  for (auto _ : state) {
    f.engine->SyncPaths({f.db_path + "-wal"});
    synced += f.engine->LastSyncStats().synced;
  }
  // The thread uses this function's locals by reference, so it must be stopped and joined before
  // they go out of scope.
  stop = true;
  writer.join();
  state.counters["sessions_written"] = static_cast<double>(synced) / static_cast<double>(state.iterations());
  state.counters["sessions_in_db"] = f.sessions;
  Report(state, f);
}
BENCHMARK(BM_WalChangePass)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One iteration maps all 100 paths, so the reported time is for the batch. Only the provider is
// asked; the engine and index take no part.
void BM_PartFilesToSources(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string sid = fmt::format("sto_{:05}", f.storage_sessions - 1);
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    // Paths alternate between the session's two messages, 50 each. The _live names leave the
    // generated _p0 and _p1 files untouched.
    const std::string mid = sid + "_m" + std::to_string(i % 2);
    paths.push_back(f.root + "/storage/part/" + mid + "/" + mid + "_live" + std::to_string(i) + ".json");
    WriteFile(paths.back(),
              fmt::format(R"({{"id":"{}_live{}","sessionID":"{}","type":"text","text":"x"}})", mid, i, sid));
  }
  std::shared_ptr<tarnwick::parser::Provider> provider;
  for (auto& p : tarnwick::parser::NewProvidersForAgentDirs({{"opencode", {f.root}}}, "local")) {
    if (p->Definition().type == "opencode") provider = p;
  }
  for (auto _ : state) {
    for (const std::string& path : paths) {
      tarnwick::parser::ChangedPathRequest request;
      request.path = path;
      auto refs = provider->SourcesForChangedPath(tarnwick::base::Context::Background(), request);
      // Each part belongs to one session, so any count but one is an error.
      if (!refs.ok() || refs->size() != 1) state.SkipWithError("a part file did not map to its session");
    }
  }
  Report(state, f);
}
BENCHMARK(BM_PartFilesToSources)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
