// The in-process steps of the benchmark suite (bench/run drives them and
// prints the table). Each step prints one JSON object on standard output.
//
//   bench_suite gen DIR SCALE          generate the Claude Code + Codex history
//   bench_suite parse-only DIR         read every file, parse every line (simdjson)
//   bench_suite sync DIR DB            cold full sync into a new index at DB
//   bench_suite resync DIR DB          open DB, no-change re-sync, first list page
//   bench_suite search DB N QUERY...   N timed full-text searches per query, after one more (first_ms)
//   bench_suite typed DB N QUERY...    the first pages of phrases typed with a symbol
//                                      on one handle: each one's first search, N
//                                      repeats, and N rounds of two users in turn
//                                      (its first page, another phrase's, its page 2)
//   bench_suite typed-cold DB QUERY... each query's first page on a fresh handle with
//                                      the index out of the page cache
//   bench_suite search-dump DB QUERY   the first pages of a search, both orders
//                                      (to check that a change keeps results)
//   bench_suite claude-session PATH MB a Claude Code 2.1 session of MB megabytes
//                                      (the record kinds real files carry)
//   bench_suite claude-prompts PATH K N  the prompt lines that turns K..K+N-1
//                                      of that session start with, one a line
//   bench_suite tokens DIR             every line of the history and every
//                                      string in each, tokenized for the index
//                                      and by SQLite's own tokenizer: the
//                                      streams must be the same; both timed
//
// The program's log lines are dropped, unless TARNWICK_BENCH_LOG is set:
// then they go to standard error (the first sync's closing line times the
// steps of its end).
//
// DIR is the history root written by `gen`: DIR/claude-config/projects holds
// the Claude Code projects (so DIR/claude-config is a Claude config dir) and
// DIR/codex/sessions the Codex rollouts (DIR/codex is a Codex home).
#include <fcntl.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/sync/history_gen.h"
#include "internal/base/memory/allocator.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/search.h"
#include "internal/parser/json/jsonl.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnwick::base::Context;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds (user + system) of the calling thread so far.
double ThreadCpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string ClaudeRoot(const std::string& dir) { return dir + "/claude-config/projects"; }
std::string CodexRoot(const std::string& dir) { return dir + "/codex/sessions"; }

tarnwick::sync::AgentDirs Dirs(const std::string& dir) {
  return {{"claude", {ClaudeRoot(dir)}}, {"codex", {CodexRoot(dir)}}};
}

std::vector<std::string> HistoryFiles(const std::string& dir, int64_t* bytes) {
  std::vector<std::string> files;
  *bytes = 0;
  for (const std::string& root : {ClaudeRoot(dir), CodexRoot(dir)}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") {
        files.push_back(e.path().string());
        *bytes += static_cast<int64_t>(e.file_size());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

int Gen(const std::string& dir, const std::string& scale) {
  ::setenv("TARNWICK_SYNC_BENCH_SCALE", scale.c_str(), 1);
  fs::create_directories(dir);
  auto start = Clock::now();
  tarnwick::bench::GeneratedHistory h =
      tarnwick::bench::GenerateHistory(dir, tarnwick::bench::ShapeFromEnv());
  // The generator writes DIR/claude; Claude Code keeps projects under
  // <config dir>/projects, which is where peers look for them.
  fs::create_directories(dir + "/claude-config");
  fs::rename(h.claude_root, ClaudeRoot(dir));
  std::printf("{\"files\":%lld,\"bytes\":%lld,\"seconds\":%.3f}\n", static_cast<long long>(h.files),
              static_cast<long long>(h.bytes), Since(start));
  return 0;
}

int ParseOnly(const std::string& dir) {
  int64_t bytes = 0;
  std::vector<std::string> files = HistoryFiles(dir, &bytes);
  auto start = Clock::now();
  simdjson::dom::parser parser;
  int64_t lines = 0, parsed = 0;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    tarnwick::parser::LineReader reader(fd);
    std::string_view line;
    while (reader.Next(&line)) {
      ++lines;
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) ++parsed;
    }
    ::close(fd);
  }
  std::printf(
      "{\"seconds\":%.4f,\"files\":%zu,\"bytes\":%lld,\"lines\":%lld,\"parsed\":%lld,\"peak_rss_mb\":%.1f}\n",
      Since(start), files.size(), static_cast<long long>(bytes), static_cast<long long>(lines),
      static_cast<long long>(parsed), PeakRssMB());
  return 0;
}

int Sync(const std::string& dir, const std::string& db_path, bool cold) {
  if (cold) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path + suffix);
  }
  auto start = Clock::now();
  auto opened = tarnwick::db::DB::Open(db_path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.status().message().c_str());
    return 1;
  }
  std::unique_ptr<tarnwick::db::DB> d = std::move(opened).value();
  double open_s = Since(start);
  auto engine = tarnwick::sync::NewEngine(d.get(), Dirs(dir), "local", {});
  auto sync_start = Clock::now();
  // The syncing thread does every index write: its CPU time is the write
  // path's cost, less noisy on a busy machine than the wall time.
  const double cpu_start = ThreadCpuSeconds();
  tarnwick::sync::SyncStats stats = engine->SyncAll(Context::Background(), nullptr);
  double sync_s = Since(sync_start);
  const double syncing_cpu_s = ThreadCpuSeconds() - cpu_start;
  auto list_start = Clock::now();
  auto page = d->ListSessions(Context::Background(), {});
  double list_s = Since(list_start);
  if (!page.ok()) {
    std::fprintf(stderr, "list: %s\n", page.status().message().c_str());
    return 1;
  }
  tarnwick::sync::PassMetrics m = engine->LastPassMetrics();
  std::printf(
      "{\"open_s\":%.4f,\"sync_s\":%.4f,\"list_s\":%.4f,\"synced\":%lld,\"skipped\":%lld,\"failed\":%lld,"
      "\"full_parses\":%lld,\"discovery_s\":%.3f,\"parse_cpu_s\":%.3f,\"hash_cpu_s\":%.3f,\"write_s\":%.3f,"
      "\"collect_s\":%.3f,\"prepare_cpu_s\":%.3f,\"wait_s\":%.3f,\"finish_s\":%.3f,"
      "\"syncing_cpu_s\":%.3f,\"page_rows\":%zu,\"peak_rss_mb\":%.1f}\n",
      open_s, sync_s, list_s, static_cast<long long>(stats.synced), static_cast<long long>(stats.skipped),
      static_cast<long long>(stats.failed), static_cast<long long>(m.full_parses), m.discovery_ns / 1e9,
      m.parse_ns / 1e9, m.hash_ns / 1e9, m.write_ns / 1e9, m.collect_ns / 1e9, m.prepare_ns / 1e9,
      m.wait_ns / 1e9, m.finish_ns / 1e9, syncing_cpu_s, page->sessions.size(), PeakRssMB());
  return stats.failed == 0 ? 0 : 2;
}

int Search(const std::string& db_path, int n, const std::vector<std::string>& queries) {
  auto opened = tarnwick::db::DB::Open(db_path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.status().message().c_str());
    return 1;
  }
  std::unique_ptr<tarnwick::db::DB> d = std::move(opened).value();
  std::printf("{");
  for (size_t q = 0; q < queries.size(); ++q) {
    std::string fts = tarnwick::db::PrepareFTSQuery(queries[q]);
    std::vector<double> ms;
    size_t hits = 0;
    double first_ms = 0;
    // One run outside the figures loads the pages the query touches (and
    // fills what the index handle keeps for the query); its time is given
    // as first_ms.
    for (int i = -1; i < n; ++i) {
      auto t0 = Clock::now();
      auto page = d->Search(Context::Background(), {.query = fts});
      double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!page.ok()) {
        std::fprintf(stderr, "search %s: %s\n", fts.c_str(), page.status().message().c_str());
        return 1;
      }
      hits = page->results.size();
      if (i >= 0) ms.push_back(elapsed);
      if (i < 0) first_ms = elapsed;
    }
    std::sort(ms.begin(), ms.end());
    double p50 = ms[ms.size() / 2];
    double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("%s\"%zu\":{\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"first_ms\":%.3f,\"hits\":%zu}", q ? "," : "", q,
                p50, p99, first_ms, hits);
  }
  std::printf("}\n");
  return 0;
}

// The p50 and p99 of `ms` (sorted here).
std::pair<double, double> Percentiles(std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// One page of a search, timed; -1 on failure (reported).
double TimedPage(tarnwick::db::DB& d, const std::string& fts, int64_t cursor, int64_t* next = nullptr,
                 size_t* hits = nullptr) {
  auto t0 = Clock::now();
  auto page = d.Search(Context::Background(), {.query = fts, .cursor = cursor});
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!page.ok()) {
    std::fprintf(stderr, "search %s: %s\n", fts.c_str(), page.status().message().c_str());
    return -1;
  }
  if (next != nullptr) *next = page->next_cursor;
  if (hits != nullptr) *hits = page->results.size();
  return elapsed;
}

int Typed(const std::string& db_path, int n, const std::vector<std::string>& queries) {
  auto opened = tarnwick::db::DB::Open(db_path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.status().message().c_str());
    return 1;
  }
  std::unique_ptr<tarnwick::db::DB> d = std::move(opened).value();
  // A plain word first: what every search of the index version loads once
  // (the search keys) is not any typed phrase's cost.
  if (TimedPage(*d, tarnwick::db::PrepareFTSQuery("error"), 0) < 0) return 1;
  std::vector<std::string> fts;
  for (const std::string& q : queries) fts.push_back(tarnwick::db::PrepareFTSQuery(q));
  std::printf("{");
  for (size_t q = 0; q < fts.size(); ++q) {
    size_t hits = 0;
    int64_t next = 0;
    const double first_ms = TimedPage(*d, fts[q], 0, &next, &hits);
    if (first_ms < 0) return 1;
    std::vector<double> repeat, turn_first, turn_page2;
    for (int i = 0; i < n; ++i) {
      const double ms = TimedPage(*d, fts[q], 0);
      if (ms < 0) return 1;
      repeat.push_back(ms);
    }
    // Two users in turn: this phrase's first page, another phrase's (the
    // next ones in the list, one after the other), this phrase's page 2.
    for (int i = 0; i < n && fts.size() > 1; ++i) {
      const size_t other = (q + 1 + static_cast<size_t>(i) % (fts.size() - 1)) % fts.size();
      int64_t cursor = 0;
      const double a = TimedPage(*d, fts[q], 0, &cursor);
      if (a < 0 || TimedPage(*d, fts[other], 0) < 0) return 1;
      const double b = TimedPage(*d, fts[q], cursor > 0 ? cursor : 50);
      if (b < 0) return 1;
      turn_first.push_back(a);
      turn_page2.push_back(b);
    }
    auto [p50, p99] = Percentiles(repeat);
    std::printf("%s\"%zu\":{\"first_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"hits\":%zu,\"next\":%lld", q ? "," : "",
                q, first_ms, p50, p99, hits, static_cast<long long>(next));
    if (!turn_first.empty()) {
      auto [t50, t99] = Percentiles(turn_first);
      auto [s50, s99] = Percentiles(turn_page2);
      std::printf(",\"turn_p50_ms\":%.3f,\"turn_p99_ms\":%.3f,\"page2_p50_ms\":%.3f,\"page2_p99_ms\":%.3f", t50, t99,
                  s50, s99);
    }
    std::printf("}");
  }
  std::printf("}\n");
  return 0;
}

// Asks the kernel to drop the file's cached pages (those no process maps).
void DropFromPageCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int TypedCold(const std::string& db_path, const std::vector<std::string>& queries) {
  std::printf("{");
  for (size_t q = 0; q < queries.size(); ++q) {
    for (const char* suffix : {"", "-wal"}) DropFromPageCache(db_path + suffix);
    auto t0 = Clock::now();
    auto opened = tarnwick::db::DB::Open(db_path);
    if (!opened.ok()) {
      std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.status().message().c_str());
      return 1;
    }
    std::unique_ptr<tarnwick::db::DB> d = std::move(opened).value();
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    size_t hits = 0;
    const double ms = TimedPage(*d, tarnwick::db::PrepareFTSQuery(queries[q]), 0, nullptr, &hits);
    if (ms < 0) return 1;
    std::printf("%s\"%zu\":{\"open_ms\":%.3f,\"first_ms\":%.3f,\"hits\":%zu}", q ? "," : "", q, open_ms, ms, hits);
  }
  std::printf("}\n");
  return 0;
}

int SearchDump(const std::string& db_path, const std::string& query) {
  auto opened = tarnwick::db::DB::Open(db_path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), opened.status().message().c_str());
    return 1;
  }
  std::unique_ptr<tarnwick::db::DB> d = std::move(opened).value();
  std::string fts = tarnwick::db::PrepareFTSQuery(query);
  struct Page {
    std::string sort;
    int64_t cursor, limit;
  } pages[] = {{"", 0, 0}, {"", 50, 0}, {"", 7, 3}, {"", 0, 500}, {"recency", 0, 0}, {"recency", 100, 50}};
  for (const Page& p : pages) {
    auto page = d->Search(Context::Background(),
                          {.query = fts, .sort = p.sort, .cursor = p.cursor, .limit = p.limit});
    if (!page.ok()) {
      std::printf("error %s\n", page.status().message().c_str());
      continue;
    }
    std::printf("page sort=%s cursor=%lld limit=%lld next=%lld\n", p.sort.c_str(),
                static_cast<long long>(p.cursor), static_cast<long long>(p.limit),
                static_cast<long long>(page->next_cursor));
    for (const auto& r : page->results) {
      std::printf("%s|%s|%s|%lld|%s|%.17g|%s|%s\n", r.session_id.c_str(), r.project.c_str(), r.agent.c_str(),
                  static_cast<long long>(r.ordinal), r.session_ended_at.c_str(), r.rank, r.name.c_str(),
                  r.snippet.c_str());
    }
  }
  return 0;
}

// The append benchmark's session: its size, turns and the seed of its lines.
constexpr uint64_t kSessionSeed = 50;

int ClaudeSession(const std::string& path, const std::string& mb) {
  fs::create_directories(fs::path(path).parent_path());
  const int64_t turns = tarnwick::bench::WriteClaudeSession(
      path, kSessionSeed, static_cast<int64_t>(std::atof(mb.c_str()) * 1e6));
  std::printf("{\"bytes\":%lld,\"turns\":%lld,\"messages_per_turn\":%lld}\n",
              static_cast<long long>(fs::file_size(path)), static_cast<long long>(turns),
              static_cast<long long>(tarnwick::bench::ClaudeSessionWriter::kMessagesPerTurn));
  return 0;
}

int ClaudePrompts(const std::string& path, int64_t from, int64_t n) {
  tarnwick::bench::ClaudeSessionWriter writer(kSessionSeed, fs::path(path).stem().string());
  for (int64_t k = from; k < from + n; ++k) std::fputs(writer.Prompt(k).c_str(), stdout);
  return 0;
}

// The tokenizer's own streams against SQLite's over every text of the
// history: each line whole, and each string in each line.
struct TokenCheck {
  tarnwick::db::FtsTokenizer* tok = nullptr;
  int64_t texts = 0, bytes = 0, tokens = 0, differ = 0;
  double ours_s = 0, sqlite_s = 0;

  void Check(std::string_view text) {
    ++texts;
    bytes += static_cast<int64_t>(text.size());
    // A clock read costs far less than a thread's CPU time does.
    const auto t0 = Clock::now();
    auto ours = tok->Tokenize(text);
    const auto t1 = Clock::now();
    auto sqlite = tok->TokenizeWithSqlite(text);
    const auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    sqlite_s += std::chrono::duration<double>(t2 - t1).count();
    if (!ours.ok() || !sqlite.ok() || *ours != *sqlite) {
      if (differ++ < 5) std::fprintf(stderr, "tokens differ: %.*s\n", static_cast<int>(std::min<size_t>(text.size(), 300)), text.data());
      return;
    }
    tarnwick::db::FtsStreamReader r(*sqlite, text);
    for (tarnwick::db::FtsStreamToken t; r.Next(&t);) ++tokens;
  }
  // Each key and each string of the JSON text `line` (SQLite's reading of
  // it); nothing when it is not JSON.
  void Walk(sqlite3_stmt* tree, std::string_view line) {
    sqlite3_reset(tree);
    sqlite3_bind_text(tree, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
    while (sqlite3_step(tree) == SQLITE_ROW) {
      if (sqlite3_column_type(tree, 0) == SQLITE_TEXT) Check(ColumnText(tree, 0));
      if (sqlite3_column_type(tree, 1) == SQLITE_TEXT && std::string_view(ColumnText(tree, 2)) == "text")
        Check(ColumnText(tree, 1));
    }
  }
  static std::string_view ColumnText(sqlite3_stmt* stmt, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return std::string_view(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  }
};

int Tokens(const std::string& dir) {
  int64_t bytes = 0;
  std::vector<std::string> files = HistoryFiles(dir, &bytes);
  auto made = tarnwick::db::FtsTokenizer::New();
  if (!made.ok()) {
    std::fprintf(stderr, "tokenizer: %s\n", std::string(made.status().message()).c_str());
    return 1;
  }
  TokenCheck check;
  check.tok = made->get();
  sqlite3* db = nullptr;
  sqlite3_stmt* tree = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT key, atom, type FROM json_tree(?1) WHERE json_valid(?1)", -1, &tree,
                         nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "json_tree: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    tarnwick::parser::LineReader reader(fd);
    std::string_view line;
    while (reader.Next(&line)) {
      check.Check(line);
      check.Walk(tree, line);
    }
    ::close(fd);
  }
  sqlite3_finalize(tree);
  sqlite3_close(db);
  std::printf("{\"files\":%zu,\"texts\":%lld,\"bytes\":%lld,\"tokens\":%lld,\"differ\":%lld,"
              "\"ours_s\":%.3f,\"sqlite_s\":%.3f}\n",
              files.size(), static_cast<long long>(check.texts), static_cast<long long>(check.bytes),
              static_cast<long long>(check.tokens), static_cast<long long>(check.differ), check.ours_s,
              check.sqlite_s);
  return check.differ == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_suite gen DIR SCALE | parse-only DIR | sync DIR DB | resync DIR DB | "
               "search DB N QUERY... | typed DB N QUERY... | typed-cold DB QUERY... | search-dump DB QUERY | claude-session PATH MB | "
               "claude-prompts PATH K N\n"
               "       bench_suite tokens DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as the program sets it, so that peak memory is the
  // one users see.
  tarnwick::base::TuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (std::getenv("TARNWICK_BENCH_LOG") == nullptr) tarnwick::base::SetLogOutputDiscard();
  const std::string& cmd = args[0];
  if (cmd == "gen" && args.size() == 3) return Gen(args[1], args[2]);
  if (cmd == "parse-only" && args.size() == 2) return ParseOnly(args[1]);
  if (cmd == "sync" && args.size() == 3) return Sync(args[1], args[2], true);
  if (cmd == "resync" && args.size() == 3) return Sync(args[1], args[2], false);
  if (cmd == "search" && args.size() >= 4) {
    return Search(args[1], std::atoi(args[2].c_str()),
                  std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (cmd == "typed" && args.size() >= 4) {
    return Typed(args[1], std::atoi(args[2].c_str()), std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (cmd == "typed-cold" && args.size() >= 3) {
    return TypedCold(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (cmd == "search-dump" && args.size() == 3) return SearchDump(args[1], args[2]);
  if (cmd == "claude-session" && args.size() == 3) return ClaudeSession(args[1], args[2]);
  if (cmd == "claude-prompts" && args.size() == 4) {
    return ClaudePrompts(args[1], std::atoll(args[2].c_str()), std::atoll(args[3].c_str()));
  }
  if (cmd == "tokens" && args.size() == 2) return Tokens(args[1]);
  return Usage();
}
