// Search and list latency over a generated index.
//
// The index (1,000,000 messages by default; TARNWICK_BENCH_MESSAGES sets
// another count) is built once into a file under the temp directory and
// reused by later runs of the same size. Each benchmark reports the p50 and
// p99 of its query as counters (milliseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/search.h"

namespace {

using tarnwick::base::Context;
using namespace tarnwick::db;

constexpr int kMessagesPerSession = 50;

int64_t MessageCount() {
  const char* env = std::getenv("TARNWICK_BENCH_MESSAGES");
  if (env != nullptr && std::atoll(env) > 0) return std::atoll(env);
  return 1'000'000;
}

const char* kCommonWords[] = {"function", "error", "file", "test", "build", "return", "value", "config",
                              "update",   "change", "code", "check", "run",  "server", "request", "data"};

std::string MakeText(std::mt19937_64& rng, int64_t n) {
  std::string out;
  int words = 8 + static_cast<int>(rng() % 40);
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    out += kCommonWords[rng() % std::size(kCommonWords)];
  }
  // A rare token in about one message in 10,000, a fixed phrase in 1 in
  // 100, and a name typed with a hyphen in 1 in 50 (its words stand side by
  // side at random in about one message in ten, as "error file" does).
  if (n % 10'000 == 7) out += " zanzibarquux";
  if (n % 100 == 3) out += " connection refused by upstream";
  if (n % 50 == 11) out += " config-server";
  return out;
}

DB& Index() {
  static std::unique_ptr<DB> db = [] {
    int64_t total = MessageCount();
    std::string path =
        (std::filesystem::temp_directory_path() / ("tarnwick-bench-search-v2-" + std::to_string(total) + ".db"))
            .string();
    bool existed = std::filesystem::exists(path);
    auto opened = DB::Open(path);
    if (!opened.ok()) {
      fprintf(stderr, "open: %s\n", opened.status().message().c_str());
      std::abort();
    }
    std::unique_ptr<DB> d = std::move(opened).value();
    if (!existed) {
      std::mt19937_64 rng(42);
      int64_t sessions = (total + kMessagesPerSession - 1) / kMessagesPerSession;
      int64_t n = 0;
      for (int64_t s = 0; s < sessions; ++s) {
        Session sess;
        sess.id = "sess-" + std::to_string(s);
        sess.project = "project-" + std::to_string(s % 40);
        sess.machine = "local";
        sess.agent = s % 3 == 0 ? "codex" : "claude";
        sess.first_message = "please " + std::string(kCommonWords[s % std::size(kCommonWords)]);
        int64_t day = s % 365;
        char ts[32];
        snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:00:00Z", static_cast<int>(day / 28 % 12 + 1),
                 static_cast<int>(day % 28 + 1), static_cast<int>(s % 24));
        sess.started_at = ts;
        sess.ended_at = ts;
        std::vector<Message> msgs;
        for (int i = 0; i < kMessagesPerSession && n < total; ++i, ++n) {
          Message m;
          m.session_id = sess.id;
          m.ordinal = i;
          m.role = i % 2 == 0 ? "user" : "assistant";
          m.content = MakeText(rng, n);
          m.content_length = static_cast<int64_t>(m.content.size());
          m.timestamp = ts;
          msgs.push_back(std::move(m));
        }
        sess.message_count = static_cast<int64_t>(msgs.size());
        sess.user_message_count = (sess.message_count + 1) / 2;
        if (!d->UpsertSession(sess).ok() || !d->InsertMessages(msgs).ok()) {
          fprintf(stderr, "building index failed\n");
          std::abort();
        }
      }
    }
    return d;
  }();
  return *db;
}

// Runs `fn` once per iteration and reports p50/p99 in milliseconds.
template <typename Fn>
void Timed(benchmark::State& state, Fn&& fn) {
  DB& db = Index();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn(db);
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("query failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}

void BM_SearchCommon(benchmark::State& state) {
  Timed(state, [](DB& db) { return db.Search(Context::Background(), {.query = "error"}).ok(); });
}
void BM_SearchRare(benchmark::State& state) {
  Timed(state, [](DB& db) { return db.Search(Context::Background(), {.query = "zanzibarquux"}).ok(); });
}
void BM_SearchPhrase(benchmark::State& state) {
  Timed(state, [](DB& db) {
    return db.Search(Context::Background(), {.query = PrepareFTSQuery("connection refused")}).ok();
  });
}
// Names typed with a hyphen: one that some messages hold as typed (their
// sessions come first), and one whose words only stand side by side, so
// that every message that holds them is read.
void BM_SearchTyped(benchmark::State& state) {
  Timed(state, [](DB& db) { return db.Search(Context::Background(), {.query = "config-server"}).ok(); });
}
void BM_SearchTypedWordsOnly(benchmark::State& state) {
  Timed(state, [](DB& db) { return db.Search(Context::Background(), {.query = "error-file"}).ok(); });
}
void BM_ListFirstPage(benchmark::State& state) {
  Timed(state, [](DB& db) { return db.ListSessions(Context::Background(), {}).ok(); });
}
void BM_ListDeepPage(benchmark::State& state) {
  // Walk to a page deep in the list once, then time that page.
  DB& db = Index();
  std::string cursor;
  for (int i = 0; i < 50; ++i) {
    auto page = db.ListSessions(Context::Background(), {.cursor = cursor, .limit = 100});
    if (!page.ok() || page->next_cursor.empty()) break;
    cursor = page->next_cursor;
  }
  Timed(state, [&](DB& d) { return d.ListSessions(Context::Background(), {.cursor = cursor, .limit = 100}).ok(); });
}
void BM_RegexWithPrefix(benchmark::State& state) {
  Timed(state, [](DB& db) {
    return db.SearchContent(Context::Background(), {.pattern = "zanzibar[a-z]+", .mode = "regex",
                                                     .include_automated = true, .include_one_shot = true})
        .ok();
  });
}
void BM_RegexNoPrefix(benchmark::State& state) {
  Timed(state, [](DB& db) {
    return db.SearchContent(Context::Background(), {.pattern = "[z]anzibar(quux|qux)", .mode = "regex",
                                                     .include_automated = true, .include_one_shot = true})
        .ok();
  });
}

}  // namespace

BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SearchPhrase)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchTyped)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SearchTypedWordsOnly)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ListDeepPage)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RegexWithPrefix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RegexNoPrefix)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
