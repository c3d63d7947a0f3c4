// Throughput of JSON Lines reading: the line reader alone, the line reader
// with simdjson on-demand field access (what the agent parsers do per record),
// and ReadJSONLFrom with its grammar check.
//
// The input is a generated file of Claude-Code-like records (user prompts,
// assistant text and tool calls with usage, tool results of varied size) in a
// temporary directory; its size in MB comes from TARNWICK_BENCH_JSONL_MB
// (default 100). Throughput is reported as bytes_per_second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_rng.h"
#include "internal/base/json_writer.h"
#include "internal/parser/json/jsonl.h"

namespace {

using tarnwick::base::JsonWriter;
using tarnwick::parser::LineReader;

// Writes one file of generated records to a temporary directory, then times three ways of reading
// it from start to end. main must finish Generate before it runs the benchmarks, because they take
// the path and the byte count from the two globals here. Record builds each line from a seeded
// generator, with Envelope writing the outer fields and Words the text. The two LineReader
// benchmarks open the file themselves through OpenInput, while the third hands the path to
// ReadJSONLFrom.
std::string g_path;
// Bytes written by Generate, newlines included. Each iteration reads the whole file, so iterations
// times this value is the work reported.
int64_t g_size = 0;

using tarnwick::bench::Rng;

// The last entries bring multi-byte UTF-8, quotes, a tab and a real newline into the text. The
// writer has to escape that newline, or one record would spread over two lines.
const char* const kWords[] = {"the",    "function",   "returns", "error",       "when",     "file",
                              "is",     "missing",    "we",      "should",      "check",    "path",
                              "before", "opening",    "it",      "test",        "passes",   "now",
                              "update", "config",     "handler", "request",     "value",    "é",
                              "→",      "\"quoted\"", "<tag>",   "line\nbreak", "tab\there"};

// Draws n words with repetition, joined by single spaces; n = 0 gives an empty string. The
// indexing relies on Below(k) returning less than k.
std::string Words(Rng& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kWords[rng.Below(std::size(kWords))]);
  }
  return out;
}

// Maps a record number to a time on one fixed day, one second per record: 3661 gives 01:01:01.627,
// the milliseconds being 3661 * 7 % 1000. The clock wraps to midnight after 86,400 records while
// the date stays.
std::string Timestamp(int64_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-12-20T%02d:%02d:%02d.%03dZ", static_cast<int>(i / 3600 % 24),
                static_cast<int>(i / 60 % 60), static_cast<int>(i % 60), static_cast<int>(i * 7 % 1000));
  return buf;
}

// Adds the shared outer fields to an object the caller has already begun and must end. Parents
// form a chain through i - 1, so record 1 names uuid-0, which no record has.
void Envelope(JsonWriter& w, int64_t i, const char* type) {
  w.KV("parentUuid", "uuid-" + std::to_string(i - 1))
      .KV("isSidechain", false)
      .KV("userType", "external")
      .KV("cwd", "/Users/dev/myproject")
      .KV("sessionId", "6f1c2a8e-3b7d-4e21-9a0c-5d4f8e7b1a23")
      .KV("version", "2.0.69")
      .KV("gitBranch", "main")
      .KV("type", type)
      .KV("uuid", "uuid-" + std::to_string(i))
      .KV("timestamp", Timestamp(i));
}

// One record; about a third each of prompts/results, assistant text and tool calls.
std::string Record(Rng& rng, int64_t i) {
  JsonWriter w;
  w.BeginObject();
  switch (i % 3) {
    case 0: {
      Envelope(w, i, "user");
      w.Key("message").BeginObject().KV("role", "user");
      if (rng.Below(4) == 0) {
        w.KV("content", Words(rng, 5 + rng.Below(40)));
      } else {
        // Tool results range from a line to a large file listing.
        size_t words = rng.Below(10) == 0 ? 2000 + rng.Below(6000) : 10 + rng.Below(300);
        // The result answers the tool call of the record before it: record 3 refers to toolu_2,
        // and 2 % 3 == 2 is the tool call case below. About one result in ten has 2,000 to 7,999
        // words, the others 10 to 309.
        w.Key("content")
            .BeginArray()
            .BeginObject()
            .KV("tool_use_id", "toolu_" + std::to_string(i - 1))
            .KV("type", "tool_result")
            .KV("content", Words(rng, words))
            .EndObject()
            .EndArray();
      }
      w.EndObject();
      break;
    }
    default: {
      Envelope(w, i, "assistant");
      w.Key("message")
          .BeginObject()
          .KV("model", "claude-sonnet-4-20250514")
          .KV("id", "msg_" + std::to_string(i))
          .KV("type", "message")
          .KV("role", "assistant");
      w.Key("content").BeginArray().BeginObject();
      if (i % 3 == 1) {
        w.KV("type", "text").KV("text", Words(rng, 20 + rng.Below(200)));
      } else {
        w.KV("type", "tool_use").KV("id", "toolu_" + std::to_string(i)).KV("name", "Bash");
        w.Key("input")
            .BeginObject()
            .KV("command", "go test ./... -run " + Words(rng, 2))
            .KV("description", Words(rng, 8))
            .EndObject();
      }
      // Closes the block and its array, which leaves the writer inside message, where the stop
      // fields and usage belong.
      w.EndObject().EndArray();
      w.KV("stop_reason", std::optional<std::string>()).KV("stop_sequence", std::optional<std::string>());
      w.Key("usage")
          .BeginObject()
          .KV("input_tokens", static_cast<int64_t>(rng.Below(5000)))
          .KV("cache_creation_input_tokens", static_cast<int64_t>(rng.Below(20000)))
          .KV("cache_read_input_tokens", static_cast<int64_t>(rng.Below(100000)))
          .KV("output_tokens", static_cast<int64_t>(rng.Below(3000)))
          .KV("service_tier", "standard")
          .EndObject();
      // Ending message first puts requestId at the top level of the record.
      w.EndObject().KV("requestId", "req_" + std::to_string(i));
      break;
    }
  }
  w.EndObject();
  return w.Take();
}

// Returns false if the file cannot be opened. The fixed seed gives the same records on every run
// with the same target.
bool Generate(const std::string& path, int64_t target) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  Rng rng(42);
  std::string chunk;
  int64_t written = 0;
  for (int64_t i = 1; written < target; ++i) {
    chunk += Record(rng, i);
    chunk.push_back('\n');
    // written changes only at a flush, so the loop can end only right after one, with chunk empty
    // and no tail left to write. The file may therefore pass the target, and even a tiny target
    // yields at least 1 MiB.
    if (chunk.size() >= (1 << 20)) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      written += static_cast<int64_t>(chunk.size());
      chunk.clear();
    }
  }
  std::fclose(f);
  g_size = written;
  return true;
}

// On failure this marks the benchmark as skipped and returns a negative value, on which the caller
// must leave its loop. Otherwise the caller owns the descriptor and closes it.
int OpenInput(benchmark::State& state) {
  int fd = ::open(g_path.c_str(), O_RDONLY);
  if (fd < 0) state.SkipWithError("cannot open the generated file");
  return fd;
}

void BM_LineReader(benchmark::State& state) {
  for (auto _ : state) {
    // A new descriptor per iteration starts at offset 0, so each pass reads the whole file.
    int fd = OpenInput(state);
    if (fd < 0) return;
    LineReader reader(fd);
    std::string_view line;
    size_t lines = 0;
    while (reader.Next(&line)) ++lines;
    benchmark::DoNotOptimize(lines);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond);

// The line reader plus the field reads an agent parser makes on every record.
void BM_LineReaderSimdjson(benchmark::State& state) {
  // The parser and the padded buffer live outside the loops so that their memory is reused from
  // line to line.
  simdjson::ondemand::parser parser;
  std::string padded;
  for (auto _ : state) {
    int fd = OpenInput(state);
    if (fd < 0) return;
    LineReader reader(fd);
    std::string_view line;
    size_t blocks = 0, users = 0;
    int64_t tokens = 0, last_time = 0;
    while (reader.Next(&line)) {
      padded.assign(line);
      // simdjson may read past the end of its input, so the buffer needs spare capacity beyond the
      // line. Reserving can move the string, hence the view takes data() only afterwards.
      padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
      simdjson::padded_string_view view(padded.data(), line.size(), padded.capacity());
      auto doc = parser.iterate(view);
      if (doc.error()) continue;
      std::string_view type, ts;
      // Lookups follow the order in which Envelope and Record write the fields, so the on-demand
      // parser moves forward through the line instead of wrapping around to search again.
      if (doc["type"].get_string().get(type) != simdjson::SUCCESS) continue;
      if (type == "user") ++users;
      if (doc["timestamp"].get_string().get(ts) == simdjson::SUCCESS) {
        last_time = tarnwick::parser::ParseTimestamp(ts).UnixNanos();
      }
      simdjson::ondemand::object message;
      if (doc["message"].get_object().get(message) != simdjson::SUCCESS) continue;
      simdjson::ondemand::value content;
      if (message["content"].get(content) == simdjson::SUCCESS) {
        simdjson::ondemand::array arr;
        // A plain prompt has a string as its content; get_array then fails and the record adds no
        // blocks.
        if (content.get_array().get(arr) == simdjson::SUCCESS) {
          for (auto block : arr) {
            std::string_view block_type;
            if (block["type"].get_string().get(block_type) == simdjson::SUCCESS) ++blocks;
          }
        }
      }
      int64_t out = 0;
      // User records have no usage. The error from the first lookup carries through the chain to
      // get, and tokens stays as it was.
      if (message["usage"]["output_tokens"].get_int64().get(out) == simdjson::SUCCESS) tokens += out;
    }
    benchmark::DoNotOptimize(blocks);
    benchmark::DoNotOptimize(users);
    benchmark::DoNotOptimize(tokens);
    benchmark::DoNotOptimize(last_time);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}
BENCHMARK(BM_LineReaderSimdjson)->Unit(benchmark::kMillisecond);

void BM_ReadJSONLFrom(benchmark::State& state) {
  for (auto _ : state) {
    size_t lines = 0;
    int64_t consumed = 0;
    // Starting at offset 0 covers the whole file, which is what g_size stands for in the rate
    // below.
    auto st = tarnwick::parser::ReadJSONLFrom(
        g_path, 0, [&](std::string_view) { ++lines; }, &consumed);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}
BENCHMARK(BM_ReadJSONLFrom)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int64_t mb = 100;
  // Text that is not a number becomes 0 and is raised to 1, so "abc" gives a 1 MiB target, not the
  // default.
  if (const char* env = std::getenv("TARNWICK_BENCH_JSONL_MB")) mb = std::max<int64_t>(1, std::atoll(env));
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-bench-jsonl-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so the file path can be built only after this
  // call.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary directory\n");
    return 1;
  }
  g_path = tmpl + "/session.jsonl";
  if (!Generate(g_path, mb << 20)) {
    std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
    return 1;
  }
  std::fprintf(stderr, "input: %s, %.1f MB\n", g_path.c_str(), static_cast<double>(g_size) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);
  return 0;
}
