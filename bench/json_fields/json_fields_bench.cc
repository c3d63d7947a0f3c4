// Throughput of reading Claude Code-shaped records field by field: parsing
// each line into a JsonDoc, the lookups a parser makes, and decoding the
// message content. Lines are generated (a mix of short turns, tool calls and
// large tool results with escapes), about 24 MiB in all.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/parser/content.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {
namespace {

// Builds a set of JSON lines in memory once and times two passes over it: parsing alone, and
// parsing followed by field lookups and content extraction, so the gap between the two is the cost
// of the reads. Escaped supplies the bulk of the large records, already in JSON-escaped form, and
// Lines splices it between raw literals. Both benchmarks walk the same static vector and take
// their byte count from TotalBytes, which makes their bytes_per_second comparable.
std::string Escaped(size_t n) {
  std::string s;
  // Whole 54-byte pieces are appended, so no escape is cut in half and the result may pass n: 6000
  // gives 112 pieces, 6048 bytes. The extra n / 40 (150 bytes here) holds that overshoot without a
  // reallocation.
  s.reserve(n + n / 40);
  while (s.size() < n) s += "line of tool output with \\\"quotes\\\" and a tab\\t here\\n";
  return s;
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    size_t total = 0;
    // The total is tested before each record, so the set ends with the record that reaches
    // 25,165,824 bytes.
    for (int i = 0; total < (24u << 20); ++i) {
      std::string head =
          R"({"parentUuid":"p-)" + std::to_string(i) +
          R"(","isSidechain":false,"userType":"external","cwd":"/Users/me/code/app","sessionId":"s1","version":"2.0.1","gitBranch":"main",)";
      std::string tail =
          R"(,"uuid":"u-)" + std::to_string(i) + R"(","timestamp":"2025-01-01T10:00:00.000Z"})";
      std::string line;
      switch (i % 4) {
        case 0:
          line =
              head +
              R"("type":"user","message":{"role":"user","content":"please look at the failing test in pkg/foo"})" +
              tail;
          break;
        case 1:
          line =
              head +
              R"("type":"assistant","requestId":"req_1","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4","content":[{"type":"thinking","thinking":"Let me check the test file first.","signature":"abc"},{"type":"text","text":"I'll read it."},{"type":"tool_use","id":"toolu_)" +
              std::to_string(i) +
              R"(","name":"Read","input":{"file_path":"/Users/me/code/app/pkg/foo/foo_test.go"}}],"stop_reason":"tool_use","usage":{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":30000,"output_tokens":85,"service_tier":"standard"}})" +
              tail;
          break;
        case 2:
          line = head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                 std::to_string(i - 1) + R"(","type":"tool_result","content":")" +
                 Escaped(i % 8 == 2 ? 200000 : 6000) + R"("}]},"toolUseResult":{"type":"text"})" + tail;
          break;
        default:
          line =
              head +
              R"("type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done. The fix is in place."}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":20}})" +
              tail;
      }
      total += line.size();
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

int64_t TotalBytes() {
  int64_t n = 0;
  for (const auto& l : Lines()) n += static_cast<int64_t>(l.size());
  return n;
}

void BM_Parse(benchmark::State& state) {
  JsonDoc doc;
  for (auto _ : state) {
    for (const auto& l : Lines()) benchmark::DoNotOptimize(doc.Parse(l));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadFields(benchmark::State& state) {
  JsonDoc doc;
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& l : Lines()) {
      if (!doc.Parse(l)) continue;
      n += doc.Get("type").Str().size() + doc.Get("uuid").Str().size() + doc.Get("parentUuid").Str().size();
      n +=
          doc.Get("timestamp").Str().size() + doc.Get("cwd").Str().size() + doc.Get("gitBranch").Str().size();
      // User lines carry no model, stop_reason or usage, so for them these dotted paths time a
      // lookup that finds nothing.
      n += doc.Get("message.model").Str().size() + doc.Get("message.stop_reason").Str().size();
      n += static_cast<size_t>(doc.Get("message.usage.output_tokens").Int());
      n += doc.Get("message.usage").Raw().size();
      ExtractedContent c = ExtractTextContent(doc.Get("message.content"));
      n += c.text.size() + c.tool_results.size();
    }
    // Every value read feeds n, and keeping n alive stops the compiler from dropping the reads.
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_ParseAndReadFields)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::parser

BENCHMARK_MAIN();
