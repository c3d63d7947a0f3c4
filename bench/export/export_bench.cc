// Markdown and HTML export of one generated session of 1,000, 5,000 and
// 25,000 messages. Both should grow linearly: time per message and extra
// memory per message stay flat across the sizes, and each family ends with
// Google Benchmark's complexity fit (the "_BigO" line should read N, the
// "_RMS" line stay small).
//
// Two levels: the document builders alone, over a session already in memory
// (peak memory counted over the export call), and the export routes end to
// end, over an index holding the session: the route loads the session and
// its messages from the store and writes the reply (peak memory counted
// over the whole request; SQLite's own page cache is not C++ memory and is
// left out).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/server/exports/api_export.h"
#include "internal/server/exports/export_html.h"
#include "internal/server/exports/export_markdown.h"
#include "internal/server/http/http.h"
#include "internal/server/server.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Note(int64_t delta) {
  int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation carries its size in a header so that frees can be counted.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  Note(static_cast<int64_t>(n));
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = reinterpret_cast<size_t*>(static_cast<char*>(p) - 16);
  Note(-static_cast<int64_t>(*base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using tarnwick::db::Message;
using tarnwick::db::ToolCall;
using tarnwick::server::ExportSessionTree;

// A transcript with the shapes real sessions have: prompts, thinking, tool
// lines paired with calls and results, fenced code and inline code.
std::unique_ptr<ExportSessionTree> MakeTree(int n) {
  auto tree = std::make_unique<ExportSessionTree>();
  tree->session.id = "bench-session";
  tree->session.project = "bench_project";
  tree->session.agent = "claude";
  tree->session.started_at = "2024-05-01T10:00:00Z";
  tree->session.message_count = n;
  tree->messages.reserve(n);
  for (int i = 0; i < n; ++i) {
    Message m;
    m.ordinal = i;
    m.timestamp = "2024-05-01T10:00:00.123Z";
    std::string k = std::to_string(i);
    switch (i % 4) {
      case 0:
        m.role = "user";
        m.content = "Please fix the failing test number " + k + " in `pkg/mod_" + k + ".go` <now> & quickly.";
        break;
      case 1:
        m.role = "assistant";
        m.has_thinking = true;
        m.content = "[Thinking]\nThe test " + k + " fails because the loop is off by one.\n[/Thinking]\n" +
                    "Here is the fix:\n```go\nfor i := 0; i < n; i++ {\n\tsum += xs[i]\n}\n```\nDone.";
        break;
      case 2: {
        m.role = "assistant";
        m.has_tool_use = true;
        m.content = "[Bash]\n$ go test ./pkg/... -run Test" + k + "\n[Read: pkg/mod_" + k + ".go]";
        ToolCall bash;
        bash.tool_name = "Bash";
        bash.category = "Bash";
        bash.tool_use_id = "toolu_b" + k;
        bash.input_json = R"({"command":"go test ./pkg/... -run Test)" + k + R"("})";
        bash.result_content = std::string(400, 'o') + "\nok  \tpkg\t0.01s";
        ToolCall read;
        read.tool_name = "Read";
        read.category = "Read";
        read.tool_use_id = "toolu_r" + k;
        read.input_json = R"({"file_path":"pkg/mod_)" + k + R"(.go"})";
        read.result_content = std::string(800, 'r');
        m.tool_calls = {bash, read};
        break;
      }
      default:
        m.role = "user";
        m.content = std::string(300, 'x') + " [link](javascript:alert(1)) </script>";
        break;
    }
    tree->messages.push_back(std::move(m));
  }
  return tree;
}

// Counts the document's bytes and drops them, as a client socket would.
class CountingSink : public tarnwick::server::MarkdownSink {
 public:
  void WriteString(std::string_view s) override { bytes += s.size(); }
  size_t bytes = 0;
};

void Report(benchmark::State& state, int64_t peak, size_t out_bytes) {
  int64_t n = state.range(0);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
  state.counters["out_MiB"] = static_cast<double>(out_bytes) / (1 << 20);
  state.counters["peak_extra_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_B_per_msg"] = static_cast<double>(peak) / static_cast<double>(n);
}

void BM_MarkdownExport(benchmark::State& state) {
  auto tree = MakeTree(static_cast<int>(state.range(0)));
  int64_t peak = 0;
  size_t out = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    CountingSink sink;
    tarnwick::server::WriteExportMarkdownTree(sink, tree.get(), "");
    benchmark::DoNotOptimize(sink.bytes);
    peak = std::max(peak, g_peak.load() - base);
    out = sink.bytes;
  }
  Report(state, peak, out);
}

void BM_HtmlExport(benchmark::State& state) {
  auto tree = MakeTree(static_cast<int>(state.range(0)));
  int64_t peak = 0;
  size_t out = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    std::string page = tarnwick::server::GenerateExportHTML(tree->session, tree->messages);
    benchmark::DoNotOptimize(page.data());
    peak = std::max(peak, g_peak.load() - base);
    out = page.size();
  }
  Report(state, peak, out);
}

// ---- The routes over an index ----

// A reply that counts its bytes and drops them, as a client socket would.
class CountingWriter : public tarnwick::server::ResponseWriter {
 public:
  tarnwick::server::Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    return true;
  }
  int status() const { return status_; }
  size_t bytes = 0;

 private:
  tarnwick::server::Headers header_;
  int status_ = 0;
};

// An index in a temporary directory holding the generated session of `n`
// messages with its tool calls, and a server over it; kept for the run.
struct RouteFixture {
  std::string dir;
  std::unique_ptr<tarnwick::db::DB> db;
  std::unique_ptr<tarnwick::server::Server> server;

  explicit RouteFixture(int n) {
    char tmpl[] = "/tmp/bench-export-XXXXXX";
    dir = mkdtemp(tmpl);
    db = std::move(tarnwick::db::DB::Open(dir + "/sessions.db")).value();
    auto tree = MakeTree(n);
    tarnwick::db::Session s = tree->session;
    s.machine = "local";
    s.ended_at = "2024-05-01T12:00:00Z";
    s.user_message_count = n / 2;
    if (!db->UpsertSession(s).ok()) std::abort();
    for (auto& m : tree->messages) {
      m.session_id = s.id;
      m.content_length = static_cast<int64_t>(m.content.size());
    }
    if (!db->ReplaceSessionMessages(s.id, tree->messages).ok()) std::abort();
    tarnwick::server::Options opts;
    opts.data_dir = dir;
    server = tarnwick::server::Server::New(opts, db.get());
  }
  ~RouteFixture() {
    server.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

using RouteHandler = void (*)(tarnwick::server::Server&, tarnwick::server::ResponseWriter&,
                              const tarnwick::server::Request&);

// One index per size, built on first use (the benchmark library calls each
// case more than once) and removed at exit.
RouteFixture& FixtureFor(int n) {
  static std::map<int, std::unique_ptr<RouteFixture>> fixtures;
  auto& fx = fixtures[n];
  if (fx == nullptr) {
    tarnwick::base::SetLogOutputDiscard();  // the index logs its slow writes
    fx = std::make_unique<RouteFixture>(n);
  }
  return *fx;
}

void RunRoute(benchmark::State& state, RouteHandler handler, const std::string& pattern) {
  RouteFixture& fx = FixtureFor(static_cast<int>(state.range(0)));
  auto req = tarnwick::server::Request::New("GET", "/api/v1/sessions/bench-session/x").value();
  req.set_route(pattern, {{"id", "bench-session"}});
  int64_t peak = 0;
  size_t out = 0;
  for (auto _ : state) {
    int64_t base = g_live.load();
    g_peak.store(base);
    CountingWriter w;
    handler(*fx.server, w, req);
    if (w.status() != 200) state.SkipWithError("export route failed");
    peak = std::max(peak, g_peak.load() - base);
    out = w.bytes;
  }
  Report(state, peak, out);
}

void BM_HtmlExportRoute(benchmark::State& state) {
  RunRoute(state, tarnwick::server::handleExportSession, "GET /api/v1/sessions/{id}/export");
}

void BM_MarkdownExportRoute(benchmark::State& state) {
  RunRoute(state, tarnwick::server::handleMarkdownSession, "GET /api/v1/sessions/{id}/md");
}

BENCHMARK(BM_MarkdownExport)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HtmlExport)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_MarkdownExportRoute)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HtmlExportRoute)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
