// The append property over every real session file of the corpus (Claude
// Code and Codex): for a file cut at a line boundary, syncing the first part,
// appending the rest and syncing again leaves exactly the rows a fresh sync
// of the whole file writes: sessions with their counts, token figures, end
// time, file hash and risk, every message with its ordinal, every tool call
// and its result, every tool-result event. Whether the second sync appended
// or parsed the file again is the engine's choice; the rows are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::IndexRows;
using opstest::TempDir;

const std::string kCorpus = TARNWICK_CORPUS_DIR;

// Files of at most this many lines are cut at every boundary; larger ones
// at kSpreadCuts boundaries spread over the file.
constexpr size_t kEveryBoundaryLines = 30;
constexpr size_t kSpreadCuts = 20;

struct CorpusFile {
  std::string path;
  std::string agent;
  // Where the file goes below a fresh agent root: the layout the agent's
  // discovery finds.
  std::string rel;
};

// The corpus and the parsers' own fixtures.
std::vector<CorpusFile> CorpusFiles() {
  const std::string testdata = std::string(TARNWICK_SOURCE_DIR) + "/internal/parser/testdata";
  const std::pair<std::string, std::string> roots[] = {
      {"claude", kCorpus + "/claude-code"},
      {"claude", testdata + "/claude"},
      {"codex", kCorpus + "/codex"},
      {"codex", testdata + "/codex"},
  };
  std::vector<CorpusFile> out;
  for (const auto& [agent, root] : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (name == "session_index.jsonl") continue;  // Codex's thread names, not a rollout
      std::string rel;
      if (agent == "codex") {
        rel = "2026/01/01/" + name;
      } else if (p.parent_path().filename() == "subagents") {
        const fs::path session = p.parent_path().parent_path();
        rel = session.parent_path().filename().string() + "/" + session.filename().string() + "/subagents/" +
              name;
      } else {
        rel = p.parent_path().filename().string() + "/" + name;
      }
      out.push_back({p.string(), agent, rel});
    }
  }
  // The largest first, so that the workers finish together.
  std::sort(out.begin(), out.end(), [](const CorpusFile& a, const CorpusFile& b) {
    return fs::file_size(a.path) > fs::file_size(b.path);
  });
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The byte offsets just after each line feed that leave a non-empty rest.
std::vector<size_t> Cuts(const std::string& data) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && i + 1 < data.size()) ends.push_back(i + 1);
  }
  if (ends.size() + 1 <= kEveryBoundaryLines) return ends;
  std::vector<size_t> out;
  for (size_t k = 1; k <= kSpreadCuts; ++k) out.push_back(ends[k * (ends.size() - 1) / kSpreadCuts]);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A fresh index and agent root in `dir`, with the file's bytes (a prefix of
// them at first) at its place. The index starts as a copy of `empty_index`,
// an index file that was opened once and closed: creating the schema anew
// for each of the thousand indexes would cost most of the test's time.
class Home {
 public:
  Home(const TempDir& dir, const CorpusFile& f, const std::string& empty_index) : f_(f) {
    root_ = dir.path() + "/" + f.agent;
    file_ = root_ + "/" + f.rel;
    fs::create_directories(fs::path(file_).parent_path());
    std::error_code ec;
    fs::copy_file(empty_index, dir.path() + "/sessions.db", ec);
    auto opened = db::DB::Open(dir.path() + "/sessions.db");
    if (!ec && opened.ok()) db_ = std::move(*opened);
    AgentDirs dirs{{f.agent, {root_}}};
    if (db_) engine_ = NewEngine(db_.get(), dirs, "local", {});
  }
  bool ok() const { return db_ != nullptr && engine_ != nullptr; }

  void Write(std::string_view bytes, bool append) {
    std::ofstream out(file_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A full sync of the agent root.
  SyncStats Sync() { return engine_->SyncAll(base::Context::Background(), nullptr); }
  // The watcher's sync of the one changed file.
  void SyncChanged() { engine_->SyncPaths({file_}); }
  PassMetrics Metrics() const { return engine_->LastPassMetrics(); }
  db::DB& db() { return *db_; }

 private:
  CorpusFile f_;
  std::string root_;
  std::string file_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Engine> engine_;
};

// The first row where two row lists differ, for the failure message.
std::string FirstDifference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    std::string w = i < want.size() ? want[i] : "(none)";
    std::string g = i < got.size() ? got[i] : "(none)";
    if (w != g) {
      auto clip = [](std::string s) { return s.size() > 600 ? s.substr(0, 600) + "..." : s; };
      return "row " + std::to_string(i) + "\n  full sync: " + clip(w) + "\n  appended:  " + clip(g);
    }
  }
  return "";
}

struct Tally {
  std::atomic<int64_t> cuts{0};
  std::atomic<int64_t> appended{0};  // the second sync parsed only the appended bytes
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
};

void CheckFile(const CorpusFile& f, const std::string& empty_index, Tally& tally) {
  const std::string data = ReadAll(f.path);
  std::vector<std::string> want;
  {
    TempDir dir;
    Home home(dir, f, empty_index);
    if (!home.ok()) {
      std::lock_guard<std::mutex> lock(tally.mu);
      tally.failures.push_back(f.path + ": cannot open an index");
      return;
    }
    home.Write(data, false);
    home.Sync();
    want = IndexRows(home.db());
  }
  // The cut file goes through the watcher's road: a new file, then its
  // append (the full sync's road writes it the same way).
  for (size_t cut : Cuts(data)) {
    TempDir dir;
    Home home(dir, f, empty_index);
    if (!home.ok()) continue;
    home.Write(std::string_view(data).substr(0, cut), false);
    home.SyncChanged();
    home.Write(std::string_view(data).substr(cut), true);
    home.SyncChanged();
    PassMetrics m = home.Metrics();
    ++tally.cuts;
    if (m.full_parses == 0 && m.append_parses > 0) ++tally.appended;
    std::vector<std::string> got = IndexRows(home.db());
    if (got != want) {
      std::lock_guard<std::mutex> lock(tally.mu);
      tally.failures.push_back(f.path + " cut at byte " + std::to_string(cut) + " of " +
                               std::to_string(data.size()) + ": " + FirstDifference(want, got));
    }
  }
}

TEST(AppendPropertyTest, AppendedFileGivesTheRowsOfAFullSync) {
  base::SetLogOutputDiscard();
  std::vector<CorpusFile> files = CorpusFiles();
  size_t claude = 0, codex = 0;
  for (const CorpusFile& f : files) (f.agent == "claude" ? claude : codex) += 1;
  // The corpus is a prerequisite: without it the property is not checked.
  ASSERT_GT(claude, 100u) << "corpus not found under " << kCorpus;
  ASSERT_GE(codex, 3u) << "corpus not found under " << kCorpus;

  TempDir template_dir;
  const std::string empty_index = template_dir.path() + "/sessions.db";
  ASSERT_TRUE(db::DB::Open(empty_index).ok());

  Tally tally;
  std::atomic<size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) CheckFile(files[i], empty_index, tally);
    });
  }
  for (std::thread& t : threads) t.join();
  base::SetLogOutputStderr();

  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_GT(tally.cuts.load(), static_cast<int64_t>(files.size()));
  // Most appends are parsed from the stored end, not again from the start.
  EXPECT_GT(tally.appended.load() * 2, tally.cuts.load());
  std::cout << "[ appended ] " << tally.appended.load() << " of " << tally.cuts.load()
            << " cuts parsed incrementally, over " << files.size() << " files\n";
}

}  // namespace
}  // namespace tarnwick::sync
