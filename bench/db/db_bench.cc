// Write and read throughput of the index: messages inserted per second with
// full-text indexing on, the cost of replacing a 10,000-message session, and
// reading such a session back with its tool calls attached.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"

namespace tarnwick::db {
namespace {

const char* const kWords[] = {"the",    "build",  "fails",    "because", "parser", "returns", "error",
                              "when",   "input",  "contains", "unicode", "quote",  "please",  "fix",
                              "test",   "suite",  "runs",     "slowly",  "index",  "query",   "session",
                              "cursor", "golang", "sqlite",   "migrate", "schema", "column",  "writer"};

// A temporary index that lives for one benchmark.
class BenchIndex {
 public:
  BenchIndex() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-db-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    base::SetLogOutputDiscard();  // slow-write lines are expected here
    auto db = DB::Open(dir_ + "/sessions.db");
    if (!db.ok()) std::abort();
    db_ = std::move(db).value();
  }
  ~BenchIndex() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    base::SetLogOutputStderr();
  }
  DB& db() { return *db_; }

  void AddSession(const std::string& id) {
    Session s;
    s.id = id;
    s.project = "bench";
    s.machine = "local";
    s.agent = "claude";
    if (!db_->UpsertSession(s).ok()) std::abort();
  }

 private:
  std::string dir_;
  std::unique_ptr<DB> db_;
};

// Messages shaped like a coding session: a few hundred bytes of prose each,
// and a tool call with a result on every other assistant message.
std::vector<Message> MakeMessages(const std::string& session_id, int n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::vector<Message> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Message m;
    m.session_id = session_id;
    m.ordinal = i;
    m.role = i % 2 == 0 ? "user" : "assistant";
    for (int w = 0; w < 60; ++w) {
      if (w > 0) m.content += ' ';
      m.content += kWords[word(rng)];
    }
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = "2026-01-02T03:04:05.123Z";
    if (i % 4 == 1) {
      m.model = "claude-sonnet-4-5";
      m.token_usage = R"({"input_tokens":1200,"output_tokens":340,"cache_read_input_tokens":50000})";
      ToolCall c;
      c.tool_name = "Bash";
      c.category = "Bash";
      c.tool_use_id = "toolu_" + std::to_string(i);
      c.input_json = R"({"command":"go test ./..."})";
      c.result_content = "ok  \tpackage\t0.123s";
      c.result_content_length = static_cast<int64_t>(c.result_content.size());
      m.has_tool_use = true;
      m.tool_calls.push_back(std::move(c));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Appends a batch of messages to a fresh session per iteration.
void BM_InsertMessagesWithFTS(benchmark::State& state) {
  BenchIndex index;
  const int batch = static_cast<int>(state.range(0));
  std::vector<Message> messages = MakeMessages("template", batch);
  int64_t session = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = "s" + std::to_string(session++);
    index.AddSession(id);
    for (Message& m : messages) m.session_id = id;
    state.ResumeTiming();
    if (!index.db().InsertMessages(messages).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["fts"] = index.db().HasFTS() ? 1 : 0;
}
BENCHMARK(BM_InsertMessagesWithFTS)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Replaces a 10,000-message session by a new version of itself (the full
// re-parse path of the sync engine).
void BM_Replace10kSession(benchmark::State& state) {
  BenchIndex index;
  index.AddSession("big");
  std::vector<Message> messages = MakeMessages("big", 10000);
  if (!index.db().InsertMessages(messages).ok()) state.SkipWithError("seed failed");
  for (auto _ : state) {
    if (!index.db().ReplaceSessionMessages("big", messages).ok()) state.SkipWithError("replace failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Replace10kSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same replace in an index that already holds other sessions with
// state.range(0) tool calls in all: what a user with a long history pays.
void BM_Replace10kSessionInLargeIndex(benchmark::State& state) {
  BenchIndex index;
  const int64_t other_calls = state.range(0);
  // Every fourth message carries a call.
  for (int64_t made = 0, n = 0; made < other_calls; made += 2500, ++n) {
    std::string id = "other" + std::to_string(n);
    index.AddSession(id);
    if (!index.db().InsertMessages(MakeMessages(id, 10000)).ok()) state.SkipWithError("seed failed");
  }
  index.AddSession("big");
  std::vector<Message> messages = MakeMessages("big", 10000);
  if (!index.db().InsertMessages(messages).ok()) state.SkipWithError("seed failed");
  for (auto _ : state) {
    if (!index.db().ReplaceSessionMessages("big", messages).ok()) state.SkipWithError("replace failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Replace10kSessionInLargeIndex)->Arg(25000)->Unit(benchmark::kMillisecond);

// Reads the 10,000 messages back with calls and events attached.
void BM_GetAll10kSession(benchmark::State& state) {
  BenchIndex index;
  index.AddSession("big");
  if (!index.db().InsertMessages(MakeMessages("big", 10000)).ok()) state.SkipWithError("seed failed");
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto got = index.db().GetAllMessages(ctx, "big");
    if (!got.ok() || got->size() != 10000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetAll10kSession)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick::db

BENCHMARK_MAIN();
