// How long one append to a large session holds the index's write token, for
// each kind of appended line, on a 50 MB Claude Code session and a 50 MB
// Codex rollout. Every other write of the index (another session's append,
// a star, a pin) waits that long.
//
// A probe thread writes an empty transaction every 2 ms while the
// changed-path sync of the appended file runs; the longest of its waits is
// the longest hold of the token by the sync (`hold_ms`, the worst over the
// iterations). `sync_ms` is the median wall time of the sync, and
// `full_parses` counts the syncs that parsed the whole file instead of the
// appended bytes (where a line needs one, the parse runs before the token is
// taken, and only the rows that changed are written).
//
// Kinds, Claude Code:
//   prompt        a prompt line that continues the conversation;
//   split_line    a prompt written in two writes, each followed by a sync;
//   agent_result  a sub-agent's result (toolUseResult.agentId) for a Task
//                 call synced before it;
//   tree_join     a prompt that joins the conversation further up (a
//                 branch); run last, as it makes the file a tree.
// Codex:
//   prompt, split_line, repeat_first (the rollout's first prompt again),
//   token_count   a token count for a reply synced before it,
//   task_complete a turn's end.
//
// TARNWICK_APPEND_BENCH_MB sets the sessions' size (default 50).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "bench/sync/history_gen.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::sync::AgentDirs;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 93;
constexpr int kIterations = 5;

int64_t SessionBytes() {
  int64_t mb = 50;
  if (const char* env = std::getenv("TARNWICK_APPEND_BENCH_MB")) mb = std::max<int64_t>(1, std::atoll(env));
  return mb * 1000 * 1000;
}

std::string Stamp(int64_t second) {
  const int64_t base = 1767225600;  // 2026-01-01T00:00:00Z
  std::time_t t = static_cast<std::time_t>(base + second);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string Words(std::mt19937_64& rng, size_t bytes) {
  static const char* kWords[] = {"build", "index", "session", "parser", "line",   "token", "write",
                                 "query", "reply", "result",  "tool",   "branch", "merge", "file"};
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// The longest wait of an empty write transaction while `fn` runs.
template <typename Fn>
double LongestWaitMs(tarnwick::db::DB& db, Fn fn) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> worst_ns{0};
  std::thread probe([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      (void)db.Update([](tarnwick::db::sql::Tx&) { return tarnwick::base::Status::OK(); });
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      if (ns > worst_ns.load()) worst_ns.store(ns);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  fn();
  stop.store(true);
  probe.join();
  return static_cast<double>(worst_ns.load()) / 1e6;
}

struct Session {
  std::string dir, root, file;
  std::unique_ptr<tarnwick::db::DB> db;
  std::unique_ptr<tarnwick::sync::Engine> engine;
  int64_t bytes = 0;
  int64_t second = 0;  // line times go on from here
  int64_t serial = 0;  // ids of the appended lines
  std::mt19937_64 rng{kSeed};

  void Append(const std::string& bytes_to_add) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << bytes_to_add;
  }
  // Syncs the file; returns the sync's wall time and adds its whole parses.
  double Sync(int64_t* full_parses) {
    const auto start = Clock::now();
    engine->SyncPaths({file});
    *full_parses += engine->LastPassMetrics().full_parses;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  void Open(const std::string& agent) {
    auto opened = tarnwick::db::DB::Open(dir + "/sessions.db");
    if (!opened.ok()) {
      std::fprintf(stderr, "open index: %s\n", std::string(opened.status().message()).c_str());
      std::exit(1);
    }
    db = std::move(*opened);
    engine = tarnwick::sync::NewEngine(db.get(), AgentDirs{{agent, {root}}}, "local", {});
    tarnwick::sync::SyncStats stats = engine->SyncAll(tarnwick::base::Context::Background(), nullptr);
    if (stats.synced != 1) {
      std::fprintf(stderr, "cold sync of %s wrote %lld sessions\n", agent.c_str(),
                   static_cast<long long>(stats.synced));
      std::exit(1);
    }
    bytes = static_cast<int64_t>(fs::file_size(file));
  }
};

// The sessions' directories, removed at the end.
std::vector<std::string>& Dirs() {
  static std::vector<std::string>* dirs = new std::vector<std::string>;
  return *dirs;
}

std::string MakeDir() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-append-hold-XXXXXX").string();
  Dirs().push_back(::mkdtemp(tmpl.data()));
  return Dirs().back();
}

// ---- Claude Code -------------------------------------------------------------

struct ClaudeSession : Session {
  std::string id = "5e55e55e-0000-4000-8000-0000000093c1";
  std::string tip;         // uuid of the conversation's last entry
  std::string first_uuid;  // uuid of the file's first entry

  std::string Line(std::string_view type, const std::string& uuid, const std::string& parent,
                   const std::string& message, const std::string& extra = "") {
    return fmt::format(
               R"({{"parentUuid":"{}","isSidechain":false,"userType":"external","cwd":"/home/dev/work/app","sessionId":"{}","version":"2.1.42","gitBranch":"main","type":"{}","message":{},"uuid":"{}","timestamp":"{}"{}}})",
               parent, id, type, message, uuid, Stamp(++second), extra) +
           "\n";
  }
  std::string NewUuid() { return fmt::format("93000000-0000-4000-8000-{:012d}", ++serial); }
  std::string Prompt(const std::string& parent) {
    std::string uuid = NewUuid();
    std::string line =
        Line("user", uuid, parent, fmt::format(R"({{"role":"user","content":"{}"}})", Words(rng, 200)));
    tip = uuid;
    return line;
  }
  std::string Reply(const std::string& content, std::string_view stop) {
    std::string uuid = NewUuid();
    std::string line = Line(
        "assistant", uuid, tip,
        fmt::format(
            R"({{"model":"claude-opus-4-6","id":"msg_93{}","type":"message","role":"assistant","content":{},"stop_reason":"{}","usage":{{"input_tokens":8,"output_tokens":40}}}})",
            serial, content, stop),
        fmt::format(R"(,"requestId":"req_93{}")", serial));
    tip = uuid;
    return line;
  }

  static ClaudeSession& Shared() {
    static ClaudeSession* s = [] {
      auto* c = new ClaudeSession;
      c->dir = MakeDir();
      c->root = c->dir + "/claude";
      fs::create_directories(c->root + "/-home-dev-work-app");
      c->file = c->root + "/-home-dev-work-app/" + c->id + ".jsonl";
      tarnwick::bench::WriteClaudeSession(c->file, kSeed, SessionBytes());
      c->second = 365 * 24 * 3600;
      c->Open("claude");
      // The conversation goes on from the file's last record (its chain
      // runs through every record with a uuid).
      std::ifstream in(c->file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        auto at = line.find(R"("uuid":")");
        if (at == std::string::npos) continue;
        std::string uuid = line.substr(at + 8, line.find('"', at + 8) - at - 8);
        if (c->first_uuid.empty()) c->first_uuid = uuid;
        c->tip = uuid;
      }
      // A first exchange of the appended kind, so that every measured
      // append follows lines the index already holds.
      c->Append(c->Prompt(c->tip) + c->Reply(R"([{"type":"text","text":"ready"}])", "end_turn"));
      int64_t ignored = 0;
      c->Sync(&ignored);
      return c;
    }();
    return *s;
  }
};

// Runs `append` kIterations times; it syncs through `sync` and returns the
// longest hold it saw.
template <typename S, typename Fn>
void Measure(benchmark::State& state, S& s, Fn append) {
  int64_t full = 0;
  double hold = 0;
  std::vector<double> sync_ms;
  for (auto _ : state) {
    hold = std::max(hold, append([&] {
                      double ms = 0;
                      double wait = LongestWaitMs(*s.db, [&] { ms = s.Sync(&full); });
                      sync_ms.push_back(ms);
                      return wait;
                    }));
  }
  std::sort(sync_ms.begin(), sync_ms.end());
  state.counters["hold_ms"] = hold;
  state.counters["sync_ms"] = sync_ms.empty() ? 0 : sync_ms[sync_ms.size() / 2];
  state.counters["full_parses"] = static_cast<double>(full);
  state.counters["session_mb"] = static_cast<double>(fs::file_size(s.file)) / 1e6;
}

void BM_ClaudeHold_prompt(benchmark::State& state) {
  ClaudeSession& c = ClaudeSession::Shared();
  Measure(state, c, [&](auto sync) {
    c.Append(c.Prompt(c.tip));
    double hold = sync();
    c.Append(c.Reply(R"([{"type":"text","text":"noted"}])", "end_turn"));
    return std::max(hold, sync());
  });
}

void BM_ClaudeHold_split_line(benchmark::State& state) {
  ClaudeSession& c = ClaudeSession::Shared();
  Measure(state, c, [&](auto sync) {
    const std::string line = c.Prompt(c.tip);
    c.Append(line.substr(0, line.size() / 2));
    double hold = sync();
    c.Append(line.substr(line.size() / 2));
    hold = std::max(hold, sync());
    c.Append(c.Reply(R"([{"type":"text","text":"noted"}])", "end_turn"));
    return std::max(hold, sync());
  });
}

void BM_ClaudeHold_agent_result(benchmark::State& state) {
  ClaudeSession& c = ClaudeSession::Shared();
  Measure(state, c, [&](auto sync) {
    const std::string tool = fmt::format("toolu_93task{}", c.serial);
    c.Append(
        c.Prompt(c.tip) +
        c.Reply(
            fmt::format(
                R"([{{"type":"tool_use","id":"{}","name":"Task","input":{{"description":"look","prompt":"look around"}}}}])",
                tool),
            "tool_use"));
    double hold = sync();
    const std::string uuid = c.NewUuid();
    c.Append(c.Line(
        "user", uuid, c.tip,
        fmt::format(
            R"({{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":[{{"type":"text","text":"found it"}}]}}]}})",
            tool),
        fmt::format(R"(,"toolUseResult":{{"agentId":"93a{}","status":"completed"}})", c.serial)));
    c.tip = uuid;
    hold = std::max(hold, sync());
    c.Append(c.Reply(R"([{"type":"text","text":"the helper is done"}])", "end_turn"));
    return std::max(hold, sync());
  });
}

void BM_ClaudeHold_tree_join(benchmark::State& state) {
  ClaudeSession& c = ClaudeSession::Shared();
  Measure(state, c, [&](auto sync) {
    // A prompt on the first entry: the file becomes a tree with a branch.
    c.Append(c.Prompt(c.first_uuid));
    double hold = sync();
    c.Append(c.Reply(R"([{"type":"text","text":"on the branch"}])", "end_turn"));
    return std::max(hold, sync());
  });
}

// ---- Codex -------------------------------------------------------------------

struct CodexSession : Session {
  std::string first_prompt = "Make the build pass on the new compiler";

  std::string Line(std::string_view type, const std::string& payload) {
    return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})", Stamp(++second), type, payload) +
           "\n";
  }
  std::string Message(std::string_view role, const std::string& text) {
    return Line("response_item",
                fmt::format(R"({{"type":"message","role":"{}","content":[{{"type":"{}","text":"{}"}}]}})",
                            role, role == "user" ? "input_text" : "output_text", text));
  }
  std::string TokenCount(int64_t output) {
    return Line(
        "event_msg",
        fmt::format(
            R"({{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":900,"output_tokens":{0},"total_tokens":{1}}},"total_token_usage":{{"input_tokens":900,"output_tokens":{0},"total_tokens":{1}}}}}}})",
            output, 900 + output));
  }
  std::string Turn() {
    const std::string call = fmt::format("call_93{}", ++serial);
    return Line("event_msg", R"({"type":"task_started"})") + Message("user", Words(rng, 300)) +
           Line(
               "response_item",
               fmt::format(
                   R"({{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"ls\"]}}","call_id":"{}"}})",
                   call)) +
           Line("response_item",
                fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":"{}"}})", call,
                            Words(rng, 2500))) +
           Message("assistant", Words(rng, 1500)) + TokenCount(static_cast<int64_t>(rng() % 900 + 50)) +
           Line("event_msg", R"({"type":"task_complete"})");
  }

  static CodexSession& Shared() {
    static CodexSession* s = [] {
      auto* c = new CodexSession;
      c->dir = MakeDir();
      c->root = c->dir + "/codex";
      fs::create_directories(c->root + "/2026/01/01");
      c->file =
          c->root + "/2026/01/01/rollout-2026-01-01T00-00-00-0195a1b2-0000-7000-8000-0000000093c2.jsonl";
      std::string head =
          c->Line(
              "session_meta",
              R"({"id":"0195a1b2-0000-7000-8000-0000000093c2","cwd":"/home/dev/work/app","cli_version":"0.77.0"})") +
          c->Line("turn_context", R"({"cwd":"/home/dev/work/app","model":"gpt-5"})") +
          c->Message("user", c->first_prompt) + c->Message("assistant", "Looking at the build.") +
          c->Line("event_msg", R"({"type":"task_complete"})");
      std::ofstream out(c->file, std::ios::binary | std::ios::trunc);
      out << head;
      int64_t written = static_cast<int64_t>(head.size());
      const int64_t want = SessionBytes();
      while (written < want) {
        std::string turn = c->Turn();
        written += static_cast<int64_t>(turn.size());
        out << turn;
      }
      out.close();
      c->Open("codex");
      return c;
    }();
    return *s;
  }
};

void BM_CodexHold_prompt(benchmark::State& state) {
  CodexSession& c = CodexSession::Shared();
  Measure(state, c, [&](auto sync) {
    c.Append(c.Message("user", Words(c.rng, 200)));
    double hold = sync();
    c.Append(c.Message("assistant", "noted"));
    return std::max(hold, sync());
  });
}

void BM_CodexHold_split_line(benchmark::State& state) {
  CodexSession& c = CodexSession::Shared();
  Measure(state, c, [&](auto sync) {
    const std::string line = c.Message("user", Words(c.rng, 200));
    c.Append(line.substr(0, line.size() / 2));
    double hold = sync();
    c.Append(line.substr(line.size() / 2));
    hold = std::max(hold, sync());
    c.Append(c.Message("assistant", "noted"));
    return std::max(hold, sync());
  });
}

void BM_CodexHold_repeat_first(benchmark::State& state) {
  CodexSession& c = CodexSession::Shared();
  Measure(state, c, [&](auto sync) {
    c.Append(c.Message("user", c.first_prompt));
    double hold = sync();
    c.Append(c.Message("assistant", "again"));
    return std::max(hold, sync());
  });
}

void BM_CodexHold_token_count(benchmark::State& state) {
  CodexSession& c = CodexSession::Shared();
  Measure(state, c, [&](auto sync) {
    c.Append(c.Message("user", Words(c.rng, 200)) + c.Message("assistant", "counted"));
    double hold = sync();
    c.Append(c.TokenCount(static_cast<int64_t>(c.rng() % 900 + 50)));
    return std::max(hold, sync());
  });
}

void BM_CodexHold_task_complete(benchmark::State& state) {
  CodexSession& c = CodexSession::Shared();
  Measure(state, c, [&](auto sync) {
    c.Append(c.Line("event_msg", R"({"type":"task_started"})") + c.Message("user", Words(c.rng, 200)) +
             c.Message("assistant", "finished"));
    double hold = sync();
    c.Append(c.Line("event_msg", R"({"type":"task_complete"})"));
    return std::max(hold, sync());
  });
}

#define HOLD_BENCHMARK(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime()
HOLD_BENCHMARK(BM_ClaudeHold_prompt);
HOLD_BENCHMARK(BM_ClaudeHold_split_line);
HOLD_BENCHMARK(BM_ClaudeHold_agent_result);
HOLD_BENCHMARK(BM_ClaudeHold_tree_join);
HOLD_BENCHMARK(BM_CodexHold_prompt);
HOLD_BENCHMARK(BM_CodexHold_split_line);
HOLD_BENCHMARK(BM_CodexHold_repeat_first);
HOLD_BENCHMARK(BM_CodexHold_token_count);
HOLD_BENCHMARK(BM_CodexHold_task_complete);

}  // namespace

int main(int argc, char** argv) {
  tarnwick::base::SetLogOutputDiscard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (const std::string& dir : Dirs()) fs::remove_all(dir, ec);
  return 0;
}
