// Usage figures of the real Claude Code records, synced into a fresh index,
// against a count written here over the raw lines of the same files: one
// model response counts once, by its copy with the most output tokens,
// across every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using opstest::OpenDB;
using opstest::Rows;
using opstest::TempDir;

const std::string kCorpus = TARNWICK_CORPUS_DIR;

struct Tokens {
  int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
  bool operator==(const Tokens&) const = default;
  void Add(const Tokens& t) {
    input += t.input;
    output += t.output;
    cache_creation += t.cache_creation;
    cache_read += t.cache_read;
  }
};

std::ostream& operator<<(std::ostream& os, const Tokens& t) {
  return os << "{in " << t.input << ", out " << t.output << ", cache write " << t.cache_creation
            << ", cache read " << t.cache_read << "}";
}

int64_t Counter(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return std::clamp<int64_t>(it->get<int64_t>(), 0, 2'000'000);
}

// The assistant lines of one file that carry usage and a real model, a run
// of consecutive lines of one message id taken as its last line.
struct Reply {
  std::string message_id, request_id;
  Tokens tokens;
};

std::vector<Reply> RepliesOf(const std::string& path) {
  std::vector<Reply> out;
  std::vector<json> runs;
  std::string prev_id;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json o = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!o.is_object() || o.value("type", "") != "assistant" || !o.contains("message") ||
        !o["message"].is_object()) {
      prev_id.clear();
      continue;
    }
    std::string id = o["message"].value("id", "");
    if (!id.empty() && id == prev_id) {
      runs.back() = o;
    } else {
      runs.push_back(o);
    }
    prev_id = id;
  }
  for (const json& o : runs) {
    const json& m = o["message"];
    std::string model = m.value("model", "");
    if (!m.contains("usage") || !m["usage"].is_object() || model.empty() || model == "<synthetic>") continue;
    const json& u = m["usage"];
    out.push_back({m.value("id", ""),
                   o.value("requestId", ""),
                   {Counter(u, "input_tokens"), Counter(u, "output_tokens"),
                    Counter(u, "cache_creation_input_tokens"), Counter(u, "cache_read_input_tokens")}});
  }
  return out;
}

// Adds the replies of `files`, each response once (keyed by message id and
// request id, or the message id alone), by its copy with the most output.
Tokens CountOnce(const std::vector<std::vector<Reply>>& files) {
  std::map<std::pair<std::string, std::string>, Tokens> responses;
  Tokens total;
  for (const auto& replies : files) {
    for (const Reply& r : replies) {
      if (r.message_id.empty()) {
        total.Add(r.tokens);
        continue;
      }
      auto [it, inserted] = responses.try_emplace({r.message_id, r.request_id}, r.tokens);
      if (!inserted && r.tokens.output > it->second.output) it->second = r.tokens;
    }
  }
  for (const auto& [key, t] : responses) total.Add(t);
  return total;
}

class UsageCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    // Real projects keep their folder (and their sub-agent folders); the
    // sample folders become one project each.
    const fs::path root = fs::path(kCorpus) / "claude-code";
    ASSERT_TRUE(fs::is_directory(root)) << "the shared corpus is missing: " << root;
    const fs::path projects = fs::path(home_.path()) / ".claude/projects";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
      std::string rel = fs::relative(e.path(), root).string();
      const std::string marker = "real_projects/";
      fs::path to;
      if (auto at = rel.find(marker); at != std::string::npos) {
        to = projects / rel.substr(at + marker.size());
      } else {
        std::string dir = fs::relative(e.path().parent_path(), root).string();
        std::replace(dir.begin(), dir.end(), '/', '-');
        to = projects / dir / e.path().filename();
      }
      fs::create_directories(to.parent_path());
      fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    }
    db_ = OpenDB(db_dir_.path() + "/sessions.db");
    auto engine = NewEngine(db_.get(), AgentDirs{{"claude", {projects.string()}}}, "local", {});
    const SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
    ASSERT_EQ(stats.failed, 0);
    ASSERT_GT(stats.synced, 0);
  }

  TempDir home_, db_dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(UsageCorpusTest, UsageTotalsAgreeWithTheRawLines) {
  const std::vector<std::string> ids = Rows(*db_, "SELECT id FROM sessions ORDER BY id");
  const std::vector<std::string> paths =
      Rows(*db_, "SELECT DISTINCT file_path FROM sessions WHERE file_path != '' ORDER BY file_path");
  ASSERT_GT(paths.size(), 100u);
  std::vector<std::vector<Reply>> files;
  for (const std::string& p : paths) files.push_back(RepliesOf(p));
  const Tokens expected = CountOnce(files);

  auto daily = db_->GetDailyUsage(base::Context::Background(), {.timezone = "UTC"});
  ASSERT_TRUE(daily.ok()) << daily.status().message();
  const db::UsageTotals& t = daily->totals;
  EXPECT_EQ((Tokens{t.input_tokens, t.output_tokens, t.cache_creation_tokens, t.cache_read_tokens}),
            expected);

  // Per session, copies in other sessions count again.
  Tokens per_session, per_file;
  for (const std::string& id : ids) {
    auto u = db_->GetSessionUsage(base::Context::Background(), id);
    ASSERT_TRUE(u.ok()) << u.status().message();
    ASSERT_TRUE(u->has_value()) << id;
    per_session.Add({(*u)->input_tokens, (*u)->output_tokens, (*u)->cache_creation_input_tokens,
                     (*u)->cache_read_input_tokens});
  }
  for (const auto& f : files) per_file.Add(CountOnce({f}));
  EXPECT_EQ(per_session, per_file);
  EXPECT_GE(per_session.output, expected.output);
}

}  // namespace
}  // namespace tarnwick::sync
