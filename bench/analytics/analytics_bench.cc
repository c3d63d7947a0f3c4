// Latency of the analytics and usage reports over a generated year of
// history, the peak memory of the whole-year signals report, the usage of
// one 2,000-message session, and the per-row usage counter parse.
//
// The index (10,000 sessions over 365 days in 8 agents and 40 projects,
// 1,000,000 messages with log-normal content sizes, 500,000 tool calls) is
// written through db::DB once and kept for later runs of the same size, in
// $TARNWICK_BENCH_WORK or the temp directory. TARNWICK_BENCH_SESSIONS scales
// it (messages and calls follow, 100 and 50 per session). Every report runs
// over the last 30 days and the whole year, in UTC and America/New_York,
// without and with an hour filter (the usage reports have none); each
// reports its p50 and p99 in milliseconds. The built-in price table is
// written first, so that costs are computed. A table with the targets follows Google Benchmark's output.
//
// Run on cores 2-7 of the shared machine: taskset -c 2-7 build/bench/bench_analytics
//
// TARNWICK_BENCH_REPORTS_ONLY=1 times only the reports (no peak memory, no
// counter rate), so that `perf record` sees one report's work alone.
//
// TARNWICK_BENCH_DUMP=<dir> times nothing: it writes every case's answer as
// JSON into <dir> (TARNWICK_BENCH_DUMP_ONLY=<prefix> keeps the cases whose
// names start with it), so that two builds' answers on the same index can be
// compared byte for byte with diff -r.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/analytics/generator.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/pricing/pricing.h"

namespace {

using tarnwick::base::Context;
using namespace tarnwick::db;

struct Window {
  const char* name;
  const char* from;
  const char* to;
};
constexpr Window kWindows[] = {{"30d", "2025-12-02", "2025-12-31"}, {"365d", "2025-01-01", "2025-12-31"}};
constexpr const char* kZones[] = {"UTC", "America/New_York"};

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Runs one report; with `json` set, also writes its answer there as JSON.
using ReportFn = std::function<bool(DB&, const AnalyticsFilter&, std::string* json)>;

template <class R>
void WriteAnswer(tarnwick::base::JsonWriter& w, const R& r) {
  WriteJson(w, r);
}
template <class R>
void WriteAnswer(tarnwick::base::JsonWriter& w, const std::vector<R>& list) {
  w.BeginArray();
  for (const R& r : list) WriteJson(w, r);
  w.EndArray();
}

template <class R>
bool Answer(const tarnwick::base::Result<R>& r, std::string* json) {
  if (!r.ok()) return false;
  if (json != nullptr) {
    tarnwick::base::JsonWriter w;
    WriteAnswer(w, *r);
    *json = w.Take();
  }
  return true;
}

struct Report {
  const char* name;
  // Target p99 over the whole year; every report's 30-day target is 250 ms.
  double year_target_ms;
  ReportFn run;
  bool hour_filter = true;  // the report takes the weekday/hour filter
};

UsageFilter Usage(const AnalyticsFilter& f) {
  return UsageFilter{.from = f.from, .to = f.to, .timezone = f.timezone};
}

GovernanceFilter Governance(const AnalyticsFilter& f) {
  GovernanceFilter g;
  static_cast<AnalyticsFilter&>(g) = f;
  return g;
}

const std::vector<Report>& Reports() {
  static const std::vector<Report> reports = {
      {"summary", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsSummary(db, Bg(), f), j);
       }},
      {"projects", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsProjects(db, Bg(), f), j);
       }},
      {"heatmap", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsHeatmap(db, Bg(), f, "messages"), j);
       }},
      {"skills", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsSkills(db, Bg(), f), j);
       }},
      {"hour_of_week", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsHourOfWeek(db, Bg(), f), j);
       }},
      {"activity", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsActivity(db, Bg(), f, "day"), j);
       }},
      {"session_shape", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsSessionShape(db, Bg(), f), j);
       }},
      {"tools", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsTools(db, Bg(), f), j);
       }},
      {"signals", 3000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsSignals(db, Bg(), f), j);
       }},
      {"velocity", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsVelocity(db, Bg(), f), j);
       }},
      {"investigation", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsInvestigationRatio(db, Bg(), f), j);
       }},
      {"bash_patterns", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsBashPatterns(db, Bg(), f), j);
       }},
      {"token_economics", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsTokenEconomics(db, Bg(), f), j);
       }},
      {"governance", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsGovernance(db, Bg(), Governance(f)), j);
       }},
      {"hotspots", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsFileHotspots(db, Bg(), f), j);
       }},
      {"security", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsSecurityGovernance(db, Bg(), f), j);
       }},
      {"top_sessions", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsTopSessions(db, Bg(), f, "messages"), j);
       }},
      {"trust", 300,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetAnalyticsTrustGovernance(db, Bg(), f), j);
       }},
      {"daily_usage", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetDailyUsage(db, Bg(), Usage(f)), j);
       },
       false},
      {"top_sessions_by_cost", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetTopSessionsByCost(db, Bg(), Usage(f), 20), j);
       },
       false},
      {"usage_session_counts", 2000,
       [](DB& db, const AnalyticsFilter& f, std::string* j) {
         return Answer(GetUsageSessionCounts(db, Bg(), Usage(f)), j);
       },
       false},
  };
  return reports;
}

DB* g_db = nullptr;

struct Figure {
  std::string name;
  double p50 = 0, p99 = 0, target = 0, cpu50 = 0;
};

// CPU time of the calling thread, in milliseconds: on a shared machine it
// tells the report's own cost apart from time spent waiting for a core.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
std::vector<Figure> g_figures;
std::string g_memory_line;
std::string g_counter_line;
std::string g_index_line;

void Timed(benchmark::State& state, const ReportFn& fn, const AnalyticsFilter& f, const std::string& name,
           double target) {
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    double c0 = ThreadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn(*g_db, f, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("report failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(ThreadCpuMs() - c0);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  if (ms.empty()) return;
  double p50 = ms[ms.size() / 2];
  // With fewer than 100 samples the 99th percentile is the slowest run.
  double p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(std::ceil(ms.size() * 0.99)) - 1)];
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["cpu_p50_ms"] = cpu[cpu.size() / 2];
  g_figures.push_back({name, p50, p99, target, cpu[cpu.size() / 2]});
}

// Resident memory now, in KB: the whole set and its anonymous part (the
// heap), which leaves out the index's pages mapped from the file.
struct Resident {
  int64_t total = 0, anon = 0;
};

Resident ReadResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.total = std::atoll(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::atoll(line.c_str() + 8);
  }
  return r;
}

// The peak resident memory of one whole-year signals report above what the
// process holds just before it, sampled every 2 ms. Runs before any other
// report, so that the heap holds nothing freed by earlier ones.
void SignalsPeakMemory() {
  AnalyticsFilter f{.from = "2025-01-01", .to = "2025-12-31", .timezone = "UTC", .exclude_one_shot = true};
  // An idle server has its reader connections open.
  (void)GetAnalyticsSummary(*g_db, Bg(), f);
  Resident before = ReadResident();
  std::atomic<bool> done{false};
  Resident peak = before;
  std::thread sampler([&] {
    while (!done.load()) {
      Resident r = ReadResident();
      peak.total = std::max(peak.total, r.total);
      peak.anon = std::max(peak.anon, r.anon);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = GetAnalyticsSignals(*g_db, Bg(), f);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  g_memory_line = fmt::format(
      "signals, 365 days, UTC, first run: {} in {:.0f} ms; resident {:.1f} MB before, peak {:.1f} MB above "
      "it "
      "(heap {:.1f} MB above it; the rest is index pages mapped from the file); target <= 200 MB",
      r.ok() ? "ok" : r.status().message(), ms, before.total / 1024.0, (peak.total - before.total) / 1024.0,
      (peak.anon - before.anon) / 1024.0);
  fprintf(stderr, "%s\n", g_memory_line.c_str());
}

constexpr const char* kLongSession = "bench-long-2000";

// One session of 2,000 messages (half of them assistant messages with usage
// in two models), written once into the kept index.
bool EnsureLongSession(DB& db) {
  auto existing = db.GetSession(Bg(), kLongSession);
  if (existing.ok() && existing->has_value()) return true;
  Session s;
  s.id = kLongSession;
  s.agent = "claude";
  s.project = "long";
  s.machine = "bench";
  s.first_message = "a long session";
  s.started_at = "2025-06-01T08:00:00Z";
  s.ended_at = "2025-06-02T08:00:00Z";
  s.message_count = 2000;
  s.user_message_count = 1000;
  s.file_path = "/bench/long-2000.jsonl";
  if (!db.UpsertSession(s).ok()) return false;
  std::vector<Message> messages;
  for (int i = 0; i < 2000; ++i) {
    Message m;
    m.session_id = kLongSession;
    m.ordinal = i;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = fmt::format("message {}", i);
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = fmt::format("2025-06-01T{:02d}:{:02d}:{:02d}Z", 8 + i / 3600, i / 60 % 60, i % 60);
    if (i % 2 == 1) {
      m.model = i % 4 == 1 ? "claude-sonnet-4-5-20250929" : "claude-opus-4-1";
      m.token_usage = fmt::format(
          R"({{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{}}})",
          100 + i, 50 + i % 700, 4000 + i * 10, i % 300);
      m.claude_message_id = fmt::format("msg_long_{:04d}", i);
      m.claude_request_id = fmt::format("req_long_{:04d}", i);
    }
    messages.push_back(std::move(m));
  }
  return db.ReplaceSessionMessages(kLongSession, messages).ok();
}

// UsageTokenCountersWithPresence over usage texts of the generator's shape.
void CounterRate() {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(fmt::format(
        R"({{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{}}})",
        1000 + i * 37, 50 + i, 80000 + i * 101, i * 3));
  }
  constexpr int kRows = 2'000'000;
  int64_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRows; ++i)
    sink += UsageTokenCountersWithPresence(texts[static_cast<size_t>(i) % 1000]).output;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_counter_line =
      fmt::format("UsageTokenCountersWithPresence: {:.2f} M rows/s ({} rows in {:.2f} s; checksum {})",
                  kRows / s / 1e6, kRows, s, sink);
  fprintf(stderr, "%s\n", g_counter_line.c_str());
}

void PrintTable() {
  printf("\n%-44s %9s %9s %9s %9s  %s\n", "report", "p50 ms", "p99 ms", "cpu p50", "target", "");
  for (const Figure& f : g_figures) {
    printf("%-44s %9.1f %9.1f %9.1f %9.0f  %s\n", f.name.c_str(), f.p50, f.p99, f.cpu50, f.target,
           f.p99 <= f.target ? "ok" : "OVER");
  }
}

// Every case the benchmark times: a report over a window, a zone and
// optionally the hour filter.
struct Case {
  const Report* report;
  std::string name;
  AnalyticsFilter filter;
  bool year;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Report& report : Reports()) {
    for (const Window& w : kWindows) {
      for (const char* zone : kZones) {
        for (bool hour : {false, true}) {
          if (hour && !report.hour_filter) continue;
          AnalyticsFilter f{.from = w.from, .to = w.to, .timezone = zone, .exclude_one_shot = true};
          if (hour) f.hour = 14;
          cases.push_back({&report,
                           std::string(report.name) + "/" + w.name + "/" + zone + (hour ? "/hour=14" : ""), f,
                           std::string(w.name) == "365d"});
        }
      }
    }
  }
  return cases;
}

// Writes every case's answer as JSON into `dir` (one file per case), so
// that two builds' answers on the same index can be compared byte for byte.
int DumpAnswers(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // TARNWICK_BENCH_DUMP_ONLY: only the cases whose names start with it.
  const char* only = std::getenv("TARNWICK_BENCH_DUMP_ONLY");
  for (const Case& c : Cases()) {
    if (only != nullptr && c.name.rfind(only, 0) != 0) continue;
    std::string json;
    if (!c.report->run(*g_db, c.filter, &json)) {
      fprintf(stderr, "analytics bench: %s failed\n", c.name.c_str());
      return 1;
    }
    std::string file = c.name;
    std::replace(file.begin(), file.end(), '/', '_');
    std::ofstream(dir + "/" + file + ".json") << json << "\n";
  }
  auto usage = GetSessionUsage(*g_db, Bg(), kLongSession);
  if (!usage.ok() || !usage->has_value()) return 1;
  const SessionUsage& u = **usage;
  tarnwick::base::JsonWriter w;
  w.BeginObject()
      .KV("input", u.input_tokens)
      .KV("output", u.output_tokens)
      .KV("cache_creation", u.cache_creation_input_tokens)
      .KV("cache_read", u.cache_read_input_tokens)
      .KV("total", u.total_tokens)
      .KV("total_output", u.total_output_tokens)
      .KV("peak_context", u.peak_context_tokens)
      .KV("cost", u.cost_usd)
      .KV("status", u.cost_status)
      .KV("has_cost", u.has_cost)
      .KV("has_token_data", u.has_token_data);
  w.Key("models").BeginArray();
  for (const std::string& m : u.models) w.String(m);
  w.EndArray().Key("unpriced").BeginArray();
  for (const std::string& m : u.unpriced_models) w.String(m);
  w.EndArray().EndObject();
  std::ofstream(dir + "/session_usage.json") << w.str() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::base::SetLogOutputDiscard();
  auto db = tarnwick::bench::OpenGeneratedIndex();
  if (!db.ok()) {
    fprintf(stderr, "analytics bench: %s\n", db.status().message().c_str());
    return 1;
  }
  g_db = db->get();
  if (!tarnwick::pricing::upsertPricing(g_db, tarnwick::pricing::FallbackPricing()).ok() ||
      !EnsureLongSession(*g_db)) {
    fprintf(stderr, "analytics bench: cannot prepare prices or the long session\n");
    return 1;
  }
  {
    // The size of the index that serves the usage window.
    auto opened = sql::Conn::Open(tarnwick::bench::IndexPath(tarnwick::bench::SizeFromEnv()), {});
    if (!opened.ok()) {
      fprintf(stderr, "analytics bench: %s\n", opened.status().message().c_str());
      return 1;
    }
    sql::Conn& conn = *opened;
    auto pages = conn.QueryInt("SELECT COUNT(*) FROM dbstat WHERE name = 'idx_messages_usage_time'");
    auto size = conn.QueryInt("SELECT page_size FROM pragma_page_size");
    auto total = conn.QueryInt("SELECT page_count FROM pragma_page_count");
    if (pages.ok() && size.ok() && total.ok()) {
      g_index_line = fmt::format("idx_messages_usage_time: {:.1f} MB of a {:.1f} MB index",
                                 static_cast<double>(pages->value_or(0) * size->value_or(0)) / 1e6,
                                 static_cast<double>(total->value_or(0) * size->value_or(0)) / 1e6);
    } else {
      g_index_line = "idx_messages_usage_time: size not measured (no dbstat)";
    }
    fprintf(stderr, "%s\n", g_index_line.c_str());
  }
  if (const char* dir = std::getenv("TARNWICK_BENCH_DUMP"); dir != nullptr) return DumpAnswers(dir);
  // TARNWICK_BENCH_REPORTS_ONLY=1 leaves out the memory and counter figures
  // (for profiling one report with perf).
  if (std::getenv("TARNWICK_BENCH_REPORTS_ONLY") == nullptr) {
    SignalsPeakMemory();
    CounterRate();
  }
  benchmark::RegisterBenchmark("session_usage/2000 messages",
                               [](benchmark::State& state) {
                                 Timed(
                                     state,
                                     [](DB& db, const AnalyticsFilter&, std::string*) {
                                       auto u = GetSessionUsage(db, Bg(), kLongSession);
                                       return u.ok() && u->has_value();
                                     },
                                     {}, "session_usage/2000 messages", 10);
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(200);
  for (const Case& c : Cases()) {
    double target = c.year ? c.report->year_target_ms : 250;
    benchmark::RegisterBenchmark(c.name.c_str(),
                                 [fn = c.report->run, f = c.filter, name = c.name,
                                  target](benchmark::State& state) { Timed(state, fn, f, name, target); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(c.year ? 7 : 20);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  printf("\n%s\n%s\n%s\n", g_memory_line.c_str(), g_counter_line.c_str(), g_index_line.c_str());
  return 0;
}
