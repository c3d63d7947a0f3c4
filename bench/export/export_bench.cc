// Markdown and HTML export of one generated session of 5,000 and 25,000
// messages. Both should grow linearly: time per message and extra memory per
// message stay flat between the two sizes. Peak memory is measured with a
// counting allocator over the export call alone (the loaded session is the
// input and not counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/server/export_html.h"
#include "internal/server/export_markdown.h"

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

BENCHMARK(BM_MarkdownExport)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlExport)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
