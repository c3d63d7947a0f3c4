// The remote store's substring searches over a large messages table, with
// and without the trigram indexes, and what the indexes cost the push.
//
// The table holds kRows messages of a few hundred characters each, spread
// over sessions of 100 messages; one message in 20,000 holds a rare word.
// "Rare" looks for that word, "Common" for a word in every message (the
// index cannot help there: nearly every row matches and the first page is
// full at once). The push benchmark writes one 5,000-message session per
// iteration into the same table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/postgres/bench_store.h"
#include "internal/db/db.h"
#include "internal/postgres/sync.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::postgres {
namespace {

// Benchmarks here share one Postgres cluster, which the first of them to run starts and fills.
// Each one gets the fixture, brings the trigram index to the state it needs, and only then enters
// its measured loop, so setup and index builds stay out of the figures. Table contents and index
// state carry over from one benchmark to the next, which makes the registration order at the end
// matter.
constexpr int64_t kRows = 200000;

struct Fixture : BenchStore {
  // Tracks whether the index exists in the database. It starts true because the store's schema
  // comes with the index, which the fill then drops.
  bool trigram = true;
};

// One cluster with the filled table for the whole run.
Fixture* Shared(std::string* error) {
  // The initializer runs once, on the first call; later calls return the same pointer.
  static Fixture* f = [&]() -> Fixture* {
    auto* out = new Fixture;
    if (!StartBenchStore(out, error)) return nullptr;
    // Filled without the index, which the first trigram benchmark builds.
    out->trigram = false;
    // Row g goes to session g / 100 at ordinal g % 100, so g = 20007 is ordinal 7 of s200 and
    // carries the rare word. That word lands in ten rows (7, 20007, ... 180007), fewer than a page
    // of 50, so a search for it cannot stop early on a full page. The closing ANALYZE gives the
    // planner statistics for the filled tables.
    auto filled = out->cluster->Exec(
        out->dbname,
        "SET search_path TO tarnwick; DROP INDEX idx_messages_content_trgm; "
        "INSERT INTO sessions (id, machine, project, agent, first_message, created_at, ended_at, "
        "message_count, user_message_count) SELECT 's' || g, 'm', 'p' || (g % 7), 'claude', 'task ' || g, "
        "now(), now() - (g || ' minutes')::interval, 100, 50 FROM generate_series(0, " +
            std::to_string(kRows / 100 - 1) +
            ") g; "
            "INSERT INTO messages (session_id, ordinal, role, content) SELECT 's' || (g / 100), g % 100, "
            "CASE WHEN g % 2 = 0 THEN 'user' ELSE 'assistant' END, "
            "'I looked at the build output and the failing test in module ' || md5(g::text) || "
            "' again; the change to the parser keeps the old behaviour and the tests pass now. ' || "
            "md5((g * 7)::text) || ' ' || md5((g * 13)::text) || "
            "CASE WHEN g % 20000 = 7 THEN ' zanzibarquux' ELSE '' END "
            "FROM generate_series(0, " +
            std::to_string(kRows - 1) + ") g; ANALYZE; SELECT 1");
    if (!filled.ok()) {
      *error = filled.status().message();
      return nullptr;
    }
    return out;
  }();
  return f;
}

// Does nothing when the flag already matches, so consecutive benchmarks with the same setting pay
// for no rebuild.
void SetTrigram(Fixture& f, bool on) {
  if (f.trigram == on) return;
  // The gin_trgm_ops class is what lets a GIN index serve substring patterns. ANALYZE follows
  // either change so that plans rest on current statistics.
  const std::string sql =
      on ? "SET search_path TO tarnwick; CREATE INDEX idx_messages_content_trgm ON messages USING gin "
           "(content "
           "gin_trgm_ops); ANALYZE messages; SELECT 1"
         : "SET search_path TO tarnwick; DROP INDEX idx_messages_content_trgm; ANALYZE messages; SELECT 1";
  (void)f.cluster->Exec(f.dbname, sql);
  f.trigram = on;
}

void BM_Search(benchmark::State& state, const char* query, bool trigram) {
  std::string error;
  Fixture* f = Shared(&error);
  if (f == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  SetTrigram(*f, trigram);
  int64_t found = 0;
  for (auto _ : state) {
    auto page = f->store->Search(base::Context::Background(), {.query = query, .limit = 50});
    if (!page.ok()) {
      state.SkipWithError(page.status().message().c_str());
      return;
    }
    found = static_cast<int64_t>(page->results.size());
  }
  // Size of the last page, at most 50. It should agree between the runs with and without the
  // index.
  state.counters["results"] = static_cast<double>(found);
}

void BM_SearchContent(benchmark::State& state, const char* pattern, bool trigram) {
  std::string error;
  Fixture* f = Shared(&error);
  if (f == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  SetTrigram(*f, trigram);
  for (auto _ : state) {
    auto page = f->store->SearchContent(
        base::Context::Background(), {.pattern = pattern, .sources = {"messages"}, .include_one_shot = true});
    if (!page.ok()) {
      state.SkipWithError(page.status().message().c_str());
      return;
    }
    // Keeps the compiler from discarding the otherwise unused result.
    benchmark::DoNotOptimize(page->matches.size());
  }
}

// Pushes a fresh 5,000-message session per iteration into the filled table.
void BM_PushInto(benchmark::State& state, bool trigram) {
  std::string error;
  Fixture* f = Shared(&error);
  if (f == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  SetTrigram(*f, trigram);
  // Declared before the database and the engine, so it is destroyed after both.
  testutil::TempDir dir("tarnwick-search-bench");
  auto local = db::DB::Open(dir.File("sessions.db"));
  if (!local.ok()) {
    state.SkipWithError("opening the index failed");
    return;
  }
  // The engine gets a raw pointer to the local database, which must therefore outlive it; the
  // declaration order ensures that.
  auto engine =
      Sync::New({.url = f->cluster->URL(f->dbname), .schema = "tarnwick", .machine = "bench"}, local->get());
  if (!engine.ok()) {
    state.SkipWithError(engine.status().message().c_str());
    return;
  }
  // Static, so numbering continues across both variants (push0n, push1n, push2n, push3t, ...) and
  // no session id repeats in the shared table.
  static int round = 0;
  constexpr int64_t kPushed = 5000;
  for (auto _ : state) {
    // Building the session and writing it to the local index is untimed; only the push is
    // measured.
    state.PauseTiming();
    db::Session s;
    s.id = "push" + std::to_string(round++) + (trigram ? "t" : "n");
    s.project = "proj";
    s.machine = "local";
    s.agent = "claude";
    s.first_message = "start";
    s.message_count = kPushed;
    s.user_message_count = kPushed / 2;
    s.file_mtime = timeutil::Time::Now().UnixNanos();
    (void)(*local)->UpsertSession(s);
    std::vector<db::Message> msgs;
    for (int64_t i = 0; i < kPushed; ++i) {
      db::Message m;
      m.session_id = s.id;
      m.ordinal = i;
      m.role = i % 2 == 0 ? "user" : "assistant";
      // The step number and session id make every message's text distinct.
      m.content = "the change to the parser keeps the old behaviour and the tests pass now, step " +
                  std::to_string(i) + " of the session " + s.id;
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = "2026-01-02T03:04:05Z";
      msgs.push_back(std::move(m));
    }
    (void)(*local)->InsertMessages(msgs);
    state.ResumeTiming();
    auto r = (*engine)->Push(base::Context::Background(), false);
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
  }
  // Reports messages per second: three iterations count as 15,000 items.
  state.SetItemsProcessed(state.iterations() * kPushed);
}

// Benchmarks run in registration order. Keeping the index-free ones together means the index is
// built once, when the first trigram benchmark starts.
BENCHMARK_CAPTURE(BM_Search, RareNoIndex, "zanzibarquux", false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Search, CommonNoIndex, "parser", false)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SearchContent, RareNoIndex, "zanzibarquux", false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Its three iterations add 15,000 messages, so in a full run the trigram searches below face about
// 215,000 rows rather than 200,000.
BENCHMARK_CAPTURE(BM_PushInto, NoIndex, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Search, RareTrigram, "zanzibarquux", true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Search, CommonTrigram, "parser", true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_SearchContent, RareTrigram, "zanzibarquux", true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Last, so the rows it adds reach none of the searches.
BENCHMARK_CAPTURE(BM_PushInto, Trigram, true)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwick::postgres

BENCHMARK_MAIN();
