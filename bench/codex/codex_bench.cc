// Codex rollout parsing speed: a full parse of a large generated rollout
// (reported as bytes per second), and an incremental parse of one appended
// turn at the end of rollouts of two sizes, whose cost must not depend on
// the size of the file before the offset.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/log.h"
#include "internal/parser/codex/codex.h"

namespace {

using tarnwick::parser::ParseCodexSession;
using tarnwick::parser::ParseCodexSessionFrom;

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Ts(int64_t seconds) {
  char buf[64];
  time_t t = 1740830400 + seconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123Z", &tm);
  return buf;
}

// One turn as Codex 0.77 writes it: turn context, prompt, reasoning, a shell
// call with its output and token reports, and the answer.
std::string Turn(int64_t n) {
  std::string ts = Ts(n * 10);
  std::string call = "call_" + std::to_string(n);
  std::string output(3000, 'o');
  for (size_t i = 80; i < output.size(); i += 80) output[i] = '\n';
  std::string l;
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"turn_context","payload":{"cwd":"/home/dev/proj","approval_policy":"on-request","model":"gpt-5-codex","summary":"auto"}})"
      "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at module )" +
      std::to_string(n) +
      R"( and fix the failing test in it"}]}})"
      "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"event_msg","payload":{"type":"user_message","message":"Please look at module","images":[]}})"
      "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"response_item","payload":{"type":"reasoning","summary":[],"content":null,"encrypted_content":")" +
      std::string(1500, 'e') +
      R"("}})"
      "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"go test ./module/...\",\"workdir\":\"/home/dev/proj\"}","call_id":")" +
      call +
      R"("}})"
      "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
      std::to_string(1000 * n) +
      R"(,"cached_input_tokens":900,"output_tokens":70,"total_tokens":1070},"last_token_usage":{"input_tokens":)" +
      std::to_string(1000 + n) +
      R"(,"cached_input_tokens":900,"output_tokens":70,"total_tokens":1070}}}})"
      "\n";
  l += R"({"timestamp":")" + ts +
       R"(","type":"response_item","payload":{"type":"function_call_output","call_id":")" + call +
       R"(","output":"{\"output\":\")" + Escape(Escape(output)) +
       R"(\",\"metadata\":{\"exit_code\":1}}"}})"
       "\n";
  l +=
      R"({"timestamp":")" + ts +
      R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The test failed because of a stale fixture; I regenerated it and the suite passes now."}]}})"
      "\n";
  l += R"({"timestamp":")" + ts +
       R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
       std::to_string(2000 + n) +
       R"(,"cached_input_tokens":1900,"output_tokens":40}}}})"
       "\n";
  return l;
}

struct Rollout {
  std::string path;
  int64_t size = 0;
  int64_t last_turn_offset = 0;
};

// Writes (once per size) a rollout of about `megabytes` MB to a temporary
// directory that is removed at exit.
const Rollout& MakeRollout(int megabytes) {
  static std::map<int, Rollout> made;
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-codex-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  // Registered after `dir` is built, so it runs before `dir` is destroyed.
  static const bool cleanup = [] { return std::atexit([] { std::filesystem::remove_all(dir); }) == 0; }();
  (void)cleanup;
  auto it = made.find(megabytes);
  if (it != made.end()) return it->second;
  Rollout r;
  r.path = dir + "/rollout-" + std::to_string(megabytes) + ".jsonl";
  std::ofstream out(r.path, std::ios::binary);
  std::string meta =
      R"({"timestamp":")" + Ts(0) +
      R"(","type":"session_meta","payload":{"id":"0195517a-0000-7000-8000-000000000001","timestamp":")" +
      Ts(0) +
      R"(","cwd":"/home/dev/proj","originator":"codex_cli_rs","cli_version":"0.77.0","instructions":")" +
      std::string(20000, 'i') +
      R"(","git":{"branch":"main"}}})"
      "\n";
  out << meta;
  r.size = static_cast<int64_t>(meta.size());
  int64_t target = static_cast<int64_t>(megabytes) * 1000 * 1000;
  for (int64_t n = 1; r.size < target; ++n) {
    std::string turn = Turn(n);
    r.last_turn_offset = r.size;
    out << turn;
    r.size += static_cast<int64_t>(turn.size());
  }
  out.close();
  return made.emplace(megabytes, r).first->second;
}

void BM_FullParse(benchmark::State& state) {
  tarnwick::base::SetLogOutputDiscard();
  const Rollout& r = MakeRollout(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = ParseCodexSession(r.path, "bench", false);
    if (!result.ok() || !result->has_value()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * r.size);
}
BENCHMARK(BM_FullParse)->Arg(64)->Unit(benchmark::kMillisecond);

// The last turn (9 lines) parsed from its offset: the sync engine's common
// case of a few lines appended to an indexed rollout.
void BM_IncrementalLastTurn(benchmark::State& state) {
  tarnwick::base::SetLogOutputDiscard();
  const Rollout& r = MakeRollout(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = ParseCodexSessionFrom(r.path, r.last_turn_offset, 1000, false);
    if (!result.ok() || result->messages.size() != 3) state.SkipWithError("incremental parse failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["file_MB"] = static_cast<double>(r.size) / 1e6;
}
BENCHMARK(BM_IncrementalLastTurn)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
