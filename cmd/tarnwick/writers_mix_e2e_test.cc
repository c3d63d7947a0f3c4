// The index stays equal to a fresh sync while its files are written as
// agents and users write them: a seeded random mix of operations on copies
// of real Claude Code and Codex sessions (lines appended one by one and in
// bursts, lines split in two writes, files renamed, moved to other project
// folders and deleted, new sessions and folders) runs against a `serve`,
// beside a second `serve` and a `sync` on the same data directory, and with
// the first server killed with SIGKILL and started again. Once the mix has
// stopped and the servers have caught up, every session, message, tool-call
// and result row equals what a fresh sync of the same files writes.
//
// A failure prints the seed and the operations. The run's size comes from
// the environment, so that a long run uses the same test:
//   TARNWICK_MIX_SEED     the seed (default: a fixed one)
//   TARNWICK_MIX_SECONDS  how long the mix runs (default 10)
//   TARNWICK_MIX_WRITERS  writer threads, each one agent writing a session (default 4)
//   TARNWICK_MIX_KILLS    SIGKILLs of the first server (default 1)
//   TARNWICK_MIX_REPORT   a file the run's figures are appended to
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/serve_process_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/ports.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::RunBinary;
using testing::ServeProcess;

// Bounds for a loaded machine under the sanitizers; every wait ends as soon
// as what it waits for is there.
constexpr seconds kStartLimit{90};
constexpr seconds kSettleLimit{180};

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

// One real session's lines (each with its line feed).
struct Source {
  std::string agent;  // "claude" or "codex"
  std::string name;   // the corpus path, for the operation log
  std::vector<std::string> lines;
  std::string codex_id;  // the rollout's own session id, replaced in copies
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(start, end - start);
    if (line.back() != '\n') line += '\n';
    out.push_back(std::move(line));
    start = end;
  }
  return out;
}

// The corpus's top-level Claude Code sessions and its Codex rollouts.
std::vector<Source> LoadSources() {
  std::vector<Source> out;
  const std::pair<std::string, std::string> roots[] = {{"claude", "claude-code"}, {"codex", "codex"}};
  for (const auto& [agent, rel] : roots) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(testutil::CorpusPath(rel), ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (!it->is_regular_file() || p.extension() != ".jsonl") continue;
      const std::string name = p.filename().string();
      if (name == "session_index.jsonl" || name.starts_with("agent-") ||
          p.string().find("/subagents/") != std::string::npos) {
        continue;
      }
      files.push_back(p);
    }
    std::sort(files.begin(), files.end());  // the same order on every machine
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      Source s{agent, fs::relative(p, testutil::CorpusDir()).string(), SplitLines(text.str()), ""};
      if (s.lines.size() < 2) continue;
      if (agent == "codex") {
        for (const std::string& line : s.lines) {
          nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.value("type", "") == "session_meta" && j["payload"].is_object()) {
            s.codex_id = j["payload"].value("id", "");
            break;
          }
        }
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string NewUUID(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += kHex[rng() % 16];
  }
  return s;
}

void Replace(std::string* s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

// Appends as an agent does: open, write, close.
void AppendBytes(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The operations done, in order, for a failure's message.
class OpLog {
 public:
  OpLog() : start_(steady_clock::now()) {}
  void Add(const std::string& who, const std::string& what) {
    const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::to_string(ms) + "ms " + who + ": " + what);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

 private:
  const steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What one writer counted.
struct WriterFigures {
  int64_t lines = 0, bursts = 0, splits = 0, renames = 0, moves = 0, deletes = 0, sessions = 0;
  void Add(const WriterFigures& o) {
    lines += o.lines;
    bursts += o.bursts;
    splits += o.splits;
    renames += o.renames;
    moves += o.moves;
    deletes += o.deletes;
    sessions += o.sessions;
  }
};

// One agent at a time writing a session file: it starts a session from a
// corpus file, writes it on with the mix's operations and starts the next
// one when it is done or its file was deleted.
class Writer {
 public:
  Writer(int n, uint64_t seed, const std::string& home, const std::vector<Source>& sources, OpLog& log)
      : who_("writer " + std::to_string(n)), n_(n), rng_(seed), home_(home), sources_(sources), log_(log) {}

  void Run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      Step();
      std::this_thread::sleep_for(milliseconds(10 + rng_() % 140));
    }
  }
  const WriterFigures& figures() const { return figures_; }

 private:
  struct Live {
    const Source* source = nullptr;
    size_t next = 0;
    std::string path;
    std::string codex_id;  // the copy's session id
  };

  std::string ClaudeFolder() {
    // A few folders every writer shares, and now and then one of its own.
    if (rng_() % 5 == 0) return "-home-dev-w" + std::to_string(n_) + "-" + std::to_string(folders_++);
    return "-home-dev-p" + std::to_string(rng_() % 4);
  }

  std::string NextLine() {
    std::string line = live_->source->lines[live_->next++];
    Replace(&line, live_->source->codex_id, live_->codex_id);
    return line;
  }

  void Start() {
    const Source& s = sources_[rng_() % sources_.size()];
    live_ = Live{&s, 0, "", ""};
    const std::string uuid = NewUUID(rng_);
    if (s.agent == "claude") {
      live_->path = home_ + "/.claude/projects/" + ClaudeFolder() + "/" + uuid + ".jsonl";
    } else {
      live_->codex_id = uuid;
      const std::string day = std::to_string(1 + rng_() % 9);
      live_->path = home_ + "/.codex/sessions/2026/01/0" + day + "/rollout-2026-01-0" + day + "T10-00-00-" +
                    uuid + ".jsonl";
    }
    fs::create_directories(fs::path(live_->path).parent_path());
    AppendBytes(live_->path, NextLine());
    ++figures_.sessions;
    ++figures_.lines;
    log_.Add(who_, "new " + s.agent + " session " + live_->path + " from " + s.name);
  }

  void Step() {
    if (!live_) return Start();
    const size_t left = live_->source->lines.size() - live_->next;
    const bool claude = live_->source->agent == "claude";
    const uint64_t pick = rng_() % 100;
    if (pick < 50) {
      AppendBytes(live_->path, NextLine());
      ++figures_.lines;
    } else if (pick < 64) {
      const size_t n = std::min<size_t>(left, 2 + rng_() % 19);
      std::string burst;
      for (size_t i = 0; i < n; ++i) burst += NextLine();
      AppendBytes(live_->path, burst);
      figures_.lines += static_cast<int64_t>(n);
      ++figures_.bursts;
      log_.Add(who_, "burst of " + std::to_string(n) + " lines to " + live_->path);
    } else if (pick < 74) {
      const std::string line = NextLine();
      const size_t cut = 1 + rng_() % (line.size() - 1);
      AppendBytes(live_->path, std::string_view(line).substr(0, cut));
      std::this_thread::sleep_for(milliseconds(1 + rng_() % 40));
      AppendBytes(live_->path, std::string_view(line).substr(cut));
      ++figures_.lines;
      ++figures_.splits;
      log_.Add(who_, "line split at byte " + std::to_string(cut) + " to " + live_->path);
    } else if (pick < 80 && claude) {
      const std::string to = (fs::path(live_->path).parent_path() / (NewUUID(rng_) + ".jsonl")).string();
      fs::rename(live_->path, to);
      log_.Add(who_, "rename " + live_->path + " -> " + to);
      live_->path = to;
      ++figures_.renames;
    } else if (pick < 87 && claude) {
      const std::string dir = home_ + "/.claude/projects/" + ClaudeFolder();
      fs::create_directories(dir);
      const std::string to = (fs::path(dir) / fs::path(live_->path).filename()).string();
      if (to != live_->path) {
        fs::rename(live_->path, to);
        log_.Add(who_, "move " + live_->path + " -> " + to);
        live_->path = to;
        ++figures_.moves;
      }
    } else if (pick < 90) {
      fs::remove(live_->path);
      log_.Add(who_, "delete " + live_->path);
      live_.reset();
      ++figures_.deletes;
      return;
    } else {
      std::this_thread::sleep_for(milliseconds(50 + rng_() % 250));
    }
    if (live_->next >= live_->source->lines.size()) {
      log_.Add(who_, "finished " + live_->path);
      live_.reset();
    }
  }

  const std::string who_;
  const int n_;
  std::mt19937_64 rng_;
  const std::string home_;
  const std::vector<Source>& sources_;
  OpLog& log_;
  std::optional<Live> live_;
  int folders_ = 0;
  WriterFigures figures_;
};

// A read-only look at an index file: each session's file facts.
std::map<std::string, std::string> FileFacts(const std::string& db_path) {
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, file_path, file_size, file_hash FROM sessions", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 1; i < 4; ++i) {
          const unsigned char* t = sqlite3_column_text(stmt, i);
          row += (i > 1 ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = row;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// The session id that starts a row of IndexRows ("table: id|...").
std::string RowSession(const std::string& row) {
  size_t colon = row.find(": ");
  size_t start = colon == std::string::npos ? 0 : colon + 2;
  return row.substr(start, row.find('|', start) - start);
}

class WritersMixE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-mix-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    data_dir_ = home_ + "/.tarnwick";
    fs::create_directories(home_ + "/.claude/projects");
    fs::create_directories(home_ + "/.codex/sessions");
    fs::create_directories(data_dir_);
    // Every tool's result text is stored, as the one-shot sync stores it,
    // so that the servers and the sync write the same rows.
    std::ofstream(data_dir_ + "/config.toml") << "result_content_blocked_categories = []\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(home_, ec);
  }

  std::unique_ptr<ServeProcess> StartServe(int port) {
    auto p = std::make_unique<ServeProcess>(
        home_, std::vector<std::string>{"-port", std::to_string(port)}, testing::TarnwickBinary(),
        std::vector<std::pair<std::string, std::string>>{{"TARNWICK_DATA_DIR", data_dir_}});
    std::string url;
    static const RE2 kReady(R"(^tarnwick \S+ listening at (http://127\.0\.0\.1:\d+) \(started in \S+\)$)");
    EXPECT_TRUE(p->WaitForLine(kReady, &url, kStartLimit)) << p->output() << p->errors();
    static const RE2 kWatching(R"(^(Watching) \d+ directories for changes)");
    std::string watching;
    EXPECT_TRUE(p->WaitForLine(kWatching, &watching, kStartLimit)) << p->output() << p->errors();
    return p;
  }

  std::string home_;
  std::string data_dir_;
};

TEST_F(WritersMixE2ETest, SeededMixEndsAsAFreshSync) {
  const uint64_t seed = static_cast<uint64_t>(EnvInt("TARNWICK_MIX_SEED", 20261219));
  const int64_t mix_seconds = EnvInt("TARNWICK_MIX_SECONDS", 10);
  const int writers = static_cast<int>(EnvInt("TARNWICK_MIX_WRITERS", 4));
  const int kills = static_cast<int>(EnvInt("TARNWICK_MIX_KILLS", 1));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TARNWICK_MIX_SEED)");
  const std::vector<Source> sources = LoadSources();
  ASSERT_FALSE(sources.empty()) << "no corpus under " << testutil::CorpusDir();
  ASSERT_TRUE(
      std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.agent == "codex"; }));

  OpLog log;
  const int port_a = testutil::FreePort();
  std::unique_ptr<ServeProcess> serve_a = StartServe(port_a);
  ASSERT_FALSE(HasFailure());
  log.Add("mix", "serve A on port " + std::to_string(port_a));

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Writer>> pool;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    pool.push_back(
        std::make_unique<Writer>(i, seed * 1000003 + static_cast<uint64_t>(i), home_, sources, log));
  }
  for (auto& w : pool) threads.emplace_back([&w, &stop] { w->Run(stop); });

  // The other writers of the index and the kills, each at least once, in a
  // seeded order at seeded moments.
  std::mt19937_64 rng(seed);
  enum Event { kKill, kSecondServe, kSync };
  std::vector<Event> events{kSecondServe, kSync};
  for (int i = 0; i < kills; ++i) events.push_back(kKill);
  for (int64_t extra = mix_seconds / 20; extra > 0; --extra)
    events.push_back(rng() % 2 ? kSecondServe : kSync);
  std::shuffle(events.begin(), events.end(), rng);
  std::unique_ptr<ServeProcess> serve_b;
  int port_b = 0;
  int64_t syncs = 0, second_serves = 0, killed = 0;
  const auto begin = steady_clock::now();
  const auto end = begin + seconds(mix_seconds);
  for (size_t i = 0; i < events.size(); ++i) {
    const auto at =
        begin + (end - begin) * (static_cast<double>(i) + 0.5) / static_cast<double>(events.size());
    std::this_thread::sleep_until(at);
    switch (events[i]) {
      case kKill:
        log.Add("mix", "SIGKILL serve A");
        serve_a->SignalAndWait(SIGKILL, seconds(30));
        serve_a = StartServe(port_a);
        log.Add("mix", "serve A started again");
        ++killed;
        break;
      case kSecondServe:
        if (serve_b) {
          log.Add("mix", "stop serve B");
          EXPECT_EQ(serve_b->SignalAndWait(SIGINT, seconds(60)), 0) << serve_b->errors();
          serve_b.reset();
        } else {
          port_b = testutil::FreePort();
          serve_b = StartServe(port_b);
          log.Add("mix", "serve B on port " + std::to_string(port_b));
          ++second_serves;
        }
        break;
      case kSync: {
        log.Add("mix", "sync");
        testing::RunResult r =
            RunBinary(testing::TarnwickBinary(), {"sync"}, home_, {{"TARNWICK_DATA_DIR", data_dir_}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        log.Add("mix", "sync done");
        ++syncs;
        break;
      }
    }
    ASSERT_FALSE(HasFailure()) << "seed " << seed << "\n" << log.Text();
  }
  std::this_thread::sleep_until(end);
  stop = true;
  for (std::thread& t : threads) t.join();
  WriterFigures figures;
  for (auto& w : pool) figures.Add(w->figures());
  log.Add("mix", "writers stopped");

  // The files as they are now, synced afresh into an index of their own.
  const std::string fresh_dir = home_ + "/fresh";
  testing::RunResult fresh =
      RunBinary(testing::TarnwickBinary(), {"sync"}, home_, {{"TARNWICK_DATA_DIR", fresh_dir}});
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  const std::map<std::string, std::string> want = FileFacts(fresh_dir + "/sessions.db");
  ASSERT_FALSE(want.empty());

  // The servers have caught up once every session of the fresh index has
  // its file facts in theirs (a session a fault left behind never does).
  const std::string live_db = data_dir_ + "/sessions.db";
  std::vector<std::string> behind;
  for (const auto deadline = steady_clock::now() + kSettleLimit; steady_clock::now() < deadline;) {
    const std::map<std::string, std::string> have = FileFacts(live_db);
    behind.clear();
    for (const auto& [id, facts] : want) {
      auto it = have.find(id);
      if (it == have.end() || it->second != facts) behind.push_back(id);
    }
    if (behind.empty()) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_TRUE(behind.empty()) << behind.size() << " sessions never caught up, first " << behind.front();
  if (serve_b) {
    EXPECT_EQ(serve_b->SignalAndWait(SIGINT, seconds(60)), 0) << serve_b->errors();
  }
  EXPECT_EQ(serve_a->SignalAndWait(SIGINT, seconds(60)), 0) << serve_a->errors();

  std::vector<std::string> fresh_rows, live_rows, live_only;
  {
    auto fresh_db = db::DB::Open(fresh_dir + "/sessions.db");
    auto live = db::DB::Open(live_db);
    ASSERT_TRUE(fresh_db.ok() && live.ok());
    fresh_rows = sync::opstest::IndexRows(**fresh_db);
    // Sessions whose files are gone (deleted, renamed) stay in the live
    // index: the index never drops what it holds because a file went away.
    // Only those may be missing from the fresh one.
    for (std::string& row : sync::opstest::IndexRows(**live)) {
      if (want.contains(RowSession(row))) live_rows.push_back(std::move(row));
    }
    for (const auto& [id, facts] : FileFacts(live_db)) {
      if (!want.contains(id) && fs::exists(facts.substr(0, facts.find('|')))) live_only.push_back(id);
    }
  }
  EXPECT_TRUE(live_only.empty()) << live_only.size()
                                 << " sessions of existing files only the live index has, first "
                                 << live_only.front();
  std::sort(fresh_rows.begin(), fresh_rows.end());
  std::sort(live_rows.begin(), live_rows.end());
  std::vector<std::string> missing, extra;
  std::set_difference(fresh_rows.begin(), fresh_rows.end(), live_rows.begin(), live_rows.end(),
                      std::back_inserter(missing));
  std::set_difference(live_rows.begin(), live_rows.end(), fresh_rows.begin(), fresh_rows.end(),
                      std::back_inserter(extra));
  std::string diff;
  for (size_t i = 0; i < missing.size() && i < 20; ++i)
    diff += "  only fresh: " + missing[i].substr(0, 300) + "\n";
  for (size_t i = 0; i < extra.size() && i < 20; ++i)
    diff += "  only live:  " + extra[i].substr(0, 300) + "\n";
  EXPECT_TRUE(missing.empty() && extra.empty())
      << missing.size() << " rows only in the fresh sync, " << extra.size() << " only in the live index\n"
      << diff;

  const std::string summary =
      "seed " + std::to_string(seed) + ", " + std::to_string(mix_seconds) + " s, " + std::to_string(writers) +
      " writers: " + std::to_string(figures.sessions) + " sessions started, " +
      std::to_string(figures.lines) + " lines (" + std::to_string(figures.bursts) + " bursts, " +
      std::to_string(figures.splits) + " split), " + std::to_string(figures.renames) + " renames, " +
      std::to_string(figures.moves) + " moves, " + std::to_string(figures.deletes) + " deletes, " +
      std::to_string(second_serves) + " second serves, " + std::to_string(syncs) + " syncs, " +
      std::to_string(killed) + " SIGKILLs; " + std::to_string(want.size()) + " sessions and " +
      std::to_string(fresh_rows.size()) + " rows compared, " + std::to_string(missing.size() + extra.size()) +
      " differing";
  std::cout << summary << "\n";
  if (const char* report = std::getenv("TARNWICK_MIX_REPORT"); report != nullptr && *report != '\0') {
    std::ofstream(report, std::ios::app) << summary << "\n";
  }
  if (HasFailure()) {
    ADD_FAILURE() << "seed " << seed << "; home kept at " << home_ << "; " << log.Size() << " operations:\n"
                  << log.Text();
  }
}

}  // namespace
}  // namespace tarnwick::cmd
