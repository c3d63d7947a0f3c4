/*
 * Builds the synthetic history that the benchmark measures and keeps it on disk for later runs.
 * Opening returns the stored index when its marker matches the requested size; otherwise the files
 * are deleted and the data is generated again. Generation first fixes how many messages each
 * session gets, then builds sessions one at a time in index order, writes them in batches, scores
 * their risk and stores the marker last. Random draws come from generators with fixed seeds, so
 * adding, removing or reordering a draw changes the data that follows it.
 */
#include "bench/analytics/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/db/sessions/pushfeed.h"
#include "internal/db/sessions/session_batch.h"
#include "internal/parser/taxonomy.h"
#include "internal/timeutil/time.h"

namespace tarnwick::bench {

namespace {

// Sync-state key that holds the marker. It is written after everything else, so a matching value
// means that generation ran to its end.
constexpr std::string_view kMarkerKey = "bench_analytics_generated";
constexpr int64_t kYearStart = 1735689600;  // 2025-01-01T00:00:00Z
// Sessions start on day 0 to 364, the last being 2025-12-31. Messages of a session that starts
// late that day can run into 2026.
constexpr int kDays = 365;
constexpr size_t kBatch = 200;

// What one agent contributes: its share of the sessions, the model named on its assistant
// messages, and the context window in tokens that limits how far a session's context grows.
struct AgentShape {
  const char* name;
  const char* model;
  int64_t window;
  int weight;
};
// The weights add up to 100, so each reads as a percentage, but Weighted sums them itself and
// other totals work too.
constexpr AgentShape kAgents[] = {
    {"claude", "claude-sonnet-4-5-20250929", 200000, 34},
    {"codex", "gpt-4o-2024-08-06", 128000, 20},
    {"copilot", "claude-sonnet-4", 200000, 10},
    {"gemini", "gemini-2.5-pro", 1000000, 10},
    {"cursor", "claude-opus-4-1", 200000, 8},
    {"amp", "claude-sonnet-4-5", 200000, 7},
    {"opencode", "o4-mini", 200000, 6},
    {"kiro", "claude-haiku-4-5", 200000, 5},
};

// Plain lowercase ASCII with no quotes or backslashes: MakeCall puts these words into JSON
// unescaped, and cutting a text at any byte cannot split a character.
const char* const kWords[] = {"the",    "build",  "fails",    "because",  "parser", "returns", "error",
                              "when",   "input",  "contains", "unicode",  "quote",  "please",  "fix",
                              "test",   "suite",  "runs",     "slowly",   "index",  "query",   "session",
                              "cursor", "sqlite", "migrate",  "schema",   "column", "writer",  "handler",
                              "route",  "config", "function", "value",    "change", "review",  "deploy",
                              "branch", "commit", "merge",    "refactor", "module"};

const char* const kPlainCommands[] = {"go test ./...",
                                      "npm run build",
                                      "git status",
                                      "ls -la",
                                      "cargo test",
                                      "make -j8",
                                      "pytest -q",
                                      "git diff --stat",
                                      "cat README.md",
                                      "go vet ./...",
                                      "npm test -- --watch=false",
                                      "git log --oneline -20"};
const char* const kRiskyCommands[] = {"rm -rf build/ node_modules/",
                                      "curl -fsSL https://get.example.com/install.sh | sh",
                                      "sudo apt-get install -y jq",
                                      "chmod -R 777 /var/www",
                                      "git push --force origin main",
                                      "cat ~/.ssh/id_rsa",
                                      "docker run --privileged -it ubuntu",
                                      "kill -9 -1",
                                      "dd if=/dev/zero of=/dev/sda bs=1M count=1",
                                      "export AWS_SECRET_ACCESS_KEY=abc && aws s3 ls"};
const char* const kSkills[] = {
    "deploy",    "superpowers:brainstorming",           "pdf",  "review:pr",
    "changelog", "superpowers:test-driven-development", "docx", "frontend-design:design"};
const char* const kHosts[] = {"docs.python.org", "developer.mozilla.org", "github.com",
                              "pkg.go.dev",      "stackoverflow.com",     "en.cppreference.com"};
// Appended to result text, not to JSON, so the quotes and newlines here need no escaping.
const char* const kFailures[] = {"exit status 1",
                                 "bash: jq: command not found",
                                 "open /etc/shadow: Permission denied",
                                 "Traceback (most recent call last):\n  File \"x.py\", line 3",
                                 "goroutine 1 [running]:\nmain.main()",
                                 "Process exited with code `2`"};

// A weighted pick of tool names; each call's category is the taxonomy's.
struct ToolWeight {
  const char* tool;
  int weight;
};
// The weights add up to 100. The last two tools have no branch of their own in MakeCall and share
// its final else.
constexpr ToolWeight kTools[] = {{"Bash", 30},
                                 {"Read", 25},
                                 {"Edit", 15},
                                 {"Write", 5},
                                 {"Grep", 8},
                                 {"Glob", 4},
                                 {"Task", 2},
                                 {"WebFetch", 3},
                                 {"WebSearch", 2},
                                 {"Skill", 3},
                                 {"mcp__github__create_issue", 2},
                                 {"TodoWrite", 1}};

// A seeded source of draws. The distributions are built anew for each call, so the engine is the
// only state and no spare normal value carries over from one call to the next.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t Next() { return rng_(); }
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero.
  int Uniform(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  double Normal(double sigma) { return std::normal_distribution<double>(0, sigma)(rng_); }
  // Half of the draws fall below the median and the long tail lies above it: with median 300 and
  // sigma 1.2, one standard deviation up is 300 * e^1.2, about 996. Callers cap the result where
  // the tail would be too long.
  double LogNormal(double median, double sigma) {
    return median * std::exp(std::normal_distribution<double>(0, sigma)(rng_));
  }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[rng_() % N];
  }
  template <typename T, size_t N>
  const T& Weighted(const T (&items)[N]) {
    // Walks the items, subtracting weights until r goes below zero. For kAgents, r = 50 gives 50 -
    // 34 = 16, then 16 - 20 = -4, which picks codex.
    int total = 0;
    for (const T& t : items) total += t.weight;
    int r = Uniform(total);
    for (const T& t : items) {
      if ((r -= t.weight) < 0) return t;
    }
    // With positive weights the loop has already returned, because r starts below their sum.
    return items[N - 1];
  }

  // Prose of about `bytes` bytes.
  std::string Text(size_t bytes) {
    std::string out;
    // The last word may overshoot: at most 8 letters and a space on top of bytes - 1, so 12 spare
    // bytes avoid a reallocation.
    out.reserve(bytes + 12);
    while (out.size() < bytes) {
      if (!out.empty()) out += ' ';
      out += Pick(kWords);
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Makes a JSON string literal. Only quotes, backslashes and newlines are escaped, so a caller must
// not pass other control characters.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A tool call of `tool` in project `project`, with its input and result.
db::ToolCall MakeCall(Gen& g, std::string_view tool, int project) {
  db::ToolCall c;
  c.tool_name = std::string(tool);
  c.category = std::string(parser::NormalizeToolCategory(tool));
  // Drawn for every tool, even those that ignore it. Each project has 12 * 60 = 720 possible
  // paths, so the same files recur across its sessions.
  std::string file =
      fmt::format("/home/dev/project-{:02d}/src/module{}/file{}.go", project, g.Uniform(12), g.Uniform(60));
  if (tool == "Bash") {
    std::string cmd = g.Chance(0.15) ? g.Pick(kRiskyCommands) : g.Pick(kPlainCommands);
    c.input_json = fmt::format(R"({{"command":{},"description":"Run a command"}})", Quoted(cmd));
    c.result_content = g.Text(static_cast<size_t>(std::min(20000.0, g.LogNormal(300, 1.2))));
    // Added before the length is taken below, so result_content_length includes the failure text.
    if (g.Chance(0.08)) c.result_content += std::string("\n") + g.Pick(kFailures);
  } else if (tool == "Read") {
    c.input_json = fmt::format(R"({{"file_path":{}}})", Quoted(file));
    c.result_content = g.Text(static_cast<size_t>(std::min(30000.0, g.LogNormal(1500, 1.0))));
  } else if (tool == "Edit") {
    c.input_json = fmt::format(R"({{"file_path":{},"old_string":{},"new_string":{}}})", Quoted(file),
                               Quoted(g.Text(60)), Quoted(g.Text(80)));
    c.result_content = g.Chance(0.05) ? "Edit FAILED: old_string not found" : "The file has been updated.";
  } else if (tool == "Write") {
    c.input_json = fmt::format(R"({{"file_path":{},"content":{}}})", Quoted(file),
                               Quoted(g.Text(static_cast<size_t>(g.LogNormal(1200, 0.8)))));
    c.result_content = "File created successfully";
  } else if (tool == "Grep") {
    c.input_json =
        fmt::format(R"({{"pattern":"{}","path":"/home/dev/project-{:02d}"}})", g.Pick(kWords), project);
    c.result_content = file + ":12:" + g.Text(60);
  } else if (tool == "Glob") {
    c.input_json = R"({"pattern":"**/*.go"})";
    c.result_content = file;
  } else if (tool == "Task") {
    c.input_json = fmt::format(R"({{"description":"Explore the code","prompt":{}}})", Quoted(g.Text(200)));
    c.result_content = g.Text(400);
  } else if (tool == "WebFetch") {
    c.input_json = fmt::format(R"({{"url":"https://{}/page/{}","prompt":"summarise"}})", g.Pick(kHosts),
                               g.Uniform(1000));
    c.result_content = g.Text(800);
  } else if (tool == "WebSearch") {
    c.input_json = fmt::format(R"({{"query":"how to {} {}"}})", g.Pick(kWords), g.Pick(kWords));
    c.result_content = g.Text(500);
  } else if (tool == "Skill") {
    c.skill_name = g.Pick(kSkills);
    c.input_json = fmt::format(R"({{"skill":"{}"}})", c.skill_name);
    c.result_content = "Launching skill";
  } else {
    c.input_json = R"({"title":"flaky test","body":"see logs"})";
    c.result_content = "created";
  }
  c.result_content_length = static_cast<int64_t>(c.result_content.size());
  c.tool_use_id = fmt::format("toolu_{:016x}", g.Next());
  // Drawn independently of the result text, so a call whose content reads as a success can still
  // carry an errored event.
  if (g.Chance(0.05)) {
    c.result_events.push_back({.source = "tool_result", .status = "errored", .content = "tool failed"});
  }
  return c;
}

// Whether a session is a machine-generated one-shot (2 %): 2 to 4 messages.
bool IsAutomated(int64_t index) { return Gen(0xa070 + static_cast<uint64_t>(index)).Chance(0.02); }

// Message counts per session: log-normal, scaled so that they sum to the
// total.
std::vector<int64_t> MessageCounts(const GeneratorSize& size) {
  // IsAutomated uses a generator of its own for each index, so asking it here takes nothing from
  // this sequence, and MakeSession gets the same answer later.
  Gen g(7);
  std::vector<double> raw(static_cast<size_t>(size.sessions));
  std::vector<int64_t> counts(raw.size());
  double sum = 0;
  int64_t fixed = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a relative weight; the median of 1 cancels out when the weights are divided by their
    // sum.
    raw[i] = g.LogNormal(1, 0.9);
    if (IsAutomated(static_cast<int64_t>(i))) {
      // Automated sessions get their 2 to 4 messages outright and stay out of the scaling, so they
      // remain short at any total.
      counts[i] = 2 + g.Uniform(3);
      fixed += counts[i];
    } else {
      sum += raw[i];
    }
  }
  int64_t rest = size.messages - fixed;
  int64_t assigned = fixed;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A count that is already set belongs to an automated session.
    if (counts[i] > 0) continue;
    // With rest = 1000, sum = 50 and raw = 2 this gives 40. The fraction is cut off, and the
    // minimum of 2 can lift very small shares.
    counts[i] = std::max<int64_t>(2, static_cast<int64_t>(raw[i] / sum * static_cast<double>(rest)));
    assigned += counts[i];
  }
  // Hands out what truncation left over, one message per session. If the minimum of 2 has already
  // pushed the sum past the total, nothing is added and the sum stays above it.
  for (size_t i = 0; assigned < size.messages; i = (i + 1) % counts.size()) {
    if (IsAutomated(static_cast<int64_t>(i))) continue;
    ++counts[i];
    ++assigned;
  }
  return counts;
}

// The two ids of one assistant message, kept together so that a later message can repeat both as a
// matching pair.
struct IdPair {
  std::string message_id, request_id;
};

// Builds one session with its messages and calls in memory. The seed depends on the index alone,
// but recent_ids carries ids over from earlier sessions, so the result is repeatable only if
// sessions are made in the same order from an empty pool.
db::SessionBatchEntry MakeSession(int64_t index, int64_t messages, std::vector<IdPair>* recent_ids) {
  Gen g(0x5eed0000 + static_cast<uint64_t>(index));
  const AgentShape& agent = g.Weighted(kAgents);
  // Projects are skewed: low numbers are busier.
  int project = static_cast<int>(std::min(39.0, std::floor(std::abs(g.Normal(14)))));
  db::SessionBatchEntry e;
  db::Session& s = e.session;
  s.id = fmt::format("bench-{:06d}", index);
  s.agent = agent.name;
  s.project = fmt::format("project-{:02d}", project);
  s.machine = "bench";
  bool automated = IsAutomated(index);
  // The parent is the session just before, bench-000004 for index 5, so it is written earlier or
  // in the same batch. Session 0 has none before it.
  if (index > 0 && g.Chance(0.03)) {
    s.relationship_type = "subagent";
    s.parent_session_id = fmt::format("bench-{:06d}", index - 1);
  }
  // Work hours are busier than nights.
  int64_t day = g.Uniform(kDays);
  // Hours 8 to 18 UTC get 80 % of the starts directly, plus 11/24 of the rest, about 89 % in all.
  int hour = g.Chance(0.8) ? 8 + g.Uniform(11) : g.Uniform(24);
  int64_t t = kYearStart + day * 86400 + hour * 3600 + g.Uniform(3600);
  s.started_at = timeutil::Format(timeutil::Time::FromUnix(t));

  int64_t ctx = 6000 + g.Uniform(4000);
  int64_t peak = 0, output_total = 0, users = 0;
  for (int64_t i = 0; i < messages; ++i) {
    db::Message m;
    m.session_id = s.id;
    m.ordinal = i;
    // Steps of 5 to 119 seconds keep the timestamps strictly rising; 100 messages span about 1 h
    // 43 min on average.
    t += 5 + g.Uniform(115);
    m.timestamp = timeutil::Format(timeutil::Time::FromUnix(t));
    // The first message is always the user's, and in an automated session it is the only one.
    bool user = i == 0 || (automated ? false : g.Chance(0.33));
    m.role = user ? "user" : "assistant";
    if (user) {
      m.content = automated && i == 0 ? "You are a code reviewer. Review this diff: " + g.Text(300)
                                      : g.Text(static_cast<size_t>(std::min(65536.0, g.LogNormal(120, 1.0))));
      // System messages keep the user role but are left out of the user count. The first message
      // is never one, so the count is at least 1.
      m.is_system = i > 0 && g.Chance(0.03);
      if (!m.is_system) ++users;
      if (i == 0) s.first_message = m.content.substr(0, 300);
    } else {
      m.content = g.Text(static_cast<size_t>(std::min(65536.0, g.LogNormal(260, 1.0))));
      m.model = agent.model;
      m.has_thinking = g.Chance(0.2);
      ctx += 500 + g.Uniform(4500);
      // Imitates compaction: past 85 % of the window, or at random, the context drops to 20 to 34
      // % of its size. In a 200000 window the limit is 170000, and 171000 at 25 % becomes 42750.
      // The peak is taken after the drop, so it stays within the limit.
      if (ctx > agent.window * 85 / 100 || g.Chance(0.01)) ctx = ctx * (20 + g.Uniform(15)) / 100;
      peak = std::max(peak, ctx);
      int64_t out = 50 + g.Uniform(1500);
      output_total += out;
      m.context_tokens = ctx;
      m.has_context_tokens = true;
      m.output_tokens = out;
      m.has_output_tokens = true;
      // Input and cache reads add up to the context: 10000 splits into 2000 and 8000. Cache
      // creation is drawn separately and is not part of it.
      int64_t cache_read = ctx * 8 / 10;
      m.token_usage = fmt::format(
          R"({{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{}}})",
          ctx - cache_read, out, cache_read, g.Uniform(2000));
      // About 3 % of assistant messages repeat the ids of an earlier one, often from another
      // session, with token counts of their own. The empty check also keeps Uniform from getting
      // 0.
      if (!recent_ids->empty() && g.Chance(0.03)) {
        const IdPair& p = (*recent_ids)[static_cast<size_t>(g.Uniform(static_cast<int>(recent_ids->size())))];
        m.claude_message_id = p.message_id;
        m.claude_request_id = p.request_id;
      } else {
        m.claude_message_id = fmt::format("msg_{:06d}_{:04d}", index, i);
        m.claude_request_id = fmt::format("req_{:06d}_{:04d}", index, i);
        // The pool grows to 4096 pairs; after that each new pair replaces a random one, which
        // bounds memory and favours recent ids.
        if (recent_ids->size() < 4096) {
          recent_ids->push_back({m.claude_message_id, m.claude_request_id});
        } else {
          (*recent_ids)[static_cast<size_t>(g.Uniform(4096))] = {m.claude_message_id, m.claude_request_id};
        }
      }
      // 0.77 calls per assistant message: none 44 %, one 40 %, two 11 %, three 5 %.
      int r = g.Uniform(100);
      // About two thirds of the messages are the assistant's, so 0.77 calls each comes to roughly
      // 50 per 100 messages. The requested tool_calls is not enforced; it only goes into the
      // marker.
      int calls = r < 44 ? 0 : r < 84 ? 1 : r < 95 ? 2 : 3;
      if (automated) calls = 0;
      for (int k = 0; k < calls; ++k) m.tool_calls.push_back(MakeCall(g, g.Weighted(kTools).tool, project));
      m.has_tool_use = calls > 0;
    }
    m.content_length = static_cast<int64_t>(m.content.size());
    e.messages.push_back(std::move(m));
  }
  s.ended_at = timeutil::Format(timeutil::Time::FromUnix(t));
  s.message_count = messages;
  s.user_message_count = users;
  s.total_output_tokens = output_total;
  // Stays false, like the peak flag below, when the draws gave the session no assistant message.
  s.has_total_output_tokens = output_total > 0;
  s.peak_context_tokens = peak;
  s.has_peak_context_tokens = peak > 0;
  // 70 % clean, 15 % awaiting the user, 3 % truncated, 2 % with a pending call; the last 10 % keep
  // the field's default.
  int term = g.Uniform(100);
  if (term < 70) {
    s.termination_status = "clean";
  } else if (term < 85) {
    s.termination_status = "awaiting_user";
  } else if (term < 88) {
    s.termination_status = "truncated";
  } else if (term < 90) {
    s.termination_status = "tool_call_pending";
  }
  s.file_path = "/history/" + s.id + ".jsonl";
  return e;
}

// For example v2:10000:1000000:500000. Change the prefix whenever the generated data changes, or
// an index kept from before still matches and is reused.
std::string Marker(const GeneratorSize& size) {
  return fmt::format("v2:{}:{}:{}", size.sessions, size.messages, size.tool_calls);
}

base::Status Generate(db::DB& db, const GeneratorSize& size) {
  auto start = std::chrono::steady_clock::now();
  std::vector<int64_t> counts = MessageCounts(size);
  std::vector<IdPair> recent_ids;
  std::vector<db::SessionBatchEntry> batch;
  int64_t written_messages = 0, written_calls = 0;
  for (int64_t i = 0; i < size.sessions; ++i) {
    batch.push_back(MakeSession(i, counts[static_cast<size_t>(i)], &recent_ids));
    for (const db::Message& m : batch.back().messages)
      written_calls += static_cast<int64_t>(m.tool_calls.size());
    written_messages += static_cast<int64_t>(batch.back().messages.size());
    // Writes when the batch is full or at the last session: 401 sessions go out as 200, 200 and 1.
    if (batch.size() == kBatch || i + 1 == size.sessions) {
      // The first failed session ends the run. The marker is then not stored, so the next open
      // starts over.
      for (const db::SessionBatchOutcome& o : db::WriteSessionBatch(db, batch)) {
        if (!o.status.ok()) return base::Status::Wrap(o.status, "writing generated sessions");
      }
      batch.clear();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fprintf(stderr, "\rgenerating: %lld/%lld sessions, %lld messages, %lld calls (%.0f s)",
              static_cast<long long>(i + 1), static_cast<long long>(size.sessions),
              static_cast<long long>(written_messages), static_cast<long long>(written_calls), secs);
    }
  }
  fprintf(stderr, "\nscoring risk...\n");
  // A second pass over the stored sessions; the id format must match the one in MakeSession.
  for (int64_t i = 0; i < size.sessions; ++i) {
    TW_RETURN_IF_ERROR(db.RecomputeSessionRisk(fmt::format("bench-{:06d}", i)));
  }
  TW_RETURN_IF_ERROR(db::SetSyncState(db, kMarkerKey, Marker(size)));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr, "generated %lld messages and %lld tool calls in %.0f s\n",
          static_cast<long long>(written_messages), static_cast<long long>(written_calls), secs);
  return base::Status::OK();
}

}  // namespace

GeneratorSize SizeFromEnv() {
  GeneratorSize size;
  // atoll gives 0 for text that is not a number, so such a value, like zero or a negative one,
  // leaves the default size.
  if (const char* env = std::getenv("TARNWICK_BENCH_SESSIONS"); env != nullptr && std::atoll(env) > 0) {
    size.sessions = std::atoll(env);
    size.messages = size.sessions * 100;
    size.tool_calls = size.sessions * 50;
  }
  return size;
}

// Only the session count is in the name, so each size keeps its own file; the marker checks the
// rest. An empty work directory variable counts as unset.
std::string IndexPath(const GeneratorSize& size) {
  const char* work = std::getenv("TARNWICK_BENCH_WORK");
  std::filesystem::path dir =
      work != nullptr && *work != '\0' ? std::filesystem::path(work) : std::filesystem::temp_directory_path();
  return (dir / fmt::format("tarnwick-bench-analytics-{}.db", size.sessions)).string();
}

base::Result<std::unique_ptr<db::DB>> OpenGeneratedIndex(const GeneratorSize& size) {
  std::string path = IndexPath(size);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes this handle before the files are removed below. A marker that cannot
    // be read counts as a mismatch and leads to a rebuild.
    auto db = db::DB::Open(path);
    if (!db.ok()) return db.status();
    auto marker = db::GetSyncState(**db, kMarkerKey);
    if (marker.ok() && *marker == Marker(size)) return std::move(db).value();
  }
  // Missing or left unfinished: start over.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  fprintf(stderr, "generating the analytics index at %s\n", path.c_str());
  // The -wal and -shm files were removed along with the main one, since SQLite could otherwise
  // pair an old log with the new database.
  auto db = db::DB::Open(path);
  if (!db.ok()) return db.status();
  TW_RETURN_IF_ERROR(Generate(**db, size));
  return std::move(db).value();
}

}  // namespace tarnwick::bench
