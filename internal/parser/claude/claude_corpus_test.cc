// The Claude Code parser over real session files: every corpus file parses,
// what a user would notice holds (ordinals, tool pairing, sub-agent links,
// forks), and the incremental parse of a growing file ends with the same
// messages as a full parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/claude/claude_test_util.h"
#include "internal/testutil/paths.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::claudetest {
namespace {

namespace fs = std::filesystem;

std::string CorpusRoot() { return testutil::CorpusDir() + "/claude-code"; }

std::vector<std::string> SessionFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Silences the timestamp log lines some corpus records provoke.
class QuietLog {
 public:
  QuietLog() { base::SetLogOutputDiscard(); }
  ~QuietLog() { base::SetLogOutputStderr(); }
};

// The uuids of a file's user and assistant lines, with how many lines name
// each as their parent.
struct RawTree {
  std::map<std::string, int> children;
  std::set<std::string> uuids;
};
RawTree ReadRawTree(const std::string& path) {
  RawTree t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    std::string type = j.value("type", "");
    if (type != "user" && type != "assistant") continue;
    if (j.contains("uuid") && j["uuid"].is_string()) t.uuids.insert(j["uuid"].get<std::string>());
    if (j.contains("parentUuid") && j["parentUuid"].is_string())
      ++t.children[j["parentUuid"].get<std::string>()];
  }
  return t;
}

TEST(ClaudeCorpus, EveryFileParsesAndHoldsTogether) {
  QuietLog quiet;
  std::vector<std::string> files = SessionFiles(CorpusRoot());
  ASSERT_GT(files.size(), 50u) << "corpus not found under " << CorpusRoot();
  // The fork fixture joins the walk so that the fork checks see real forks.
  std::vector<std::string> fixtures =
      SessionFiles(testutil::SourceDir() + "/internal/parser/testdata/claude");
  files.insert(files.end(), fixtures.begin(), fixtures.end());

  std::map<std::string, std::set<std::string>> linked;  // parent session file -> linked sub-agent ids
  int orphans = 0, paired = 0, forks = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    auto r = claudeParseWithExclusions(path, "p", "m");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_GE(r->results.size() + r->excluded_ids.size(), 1u);
    std::set<std::string> seen_uuids;
    RawTree raw = ReadRawTree(path);
    for (const ParseResult& res : r->results) {
      const ParsedSession& s = res.session;
      SCOPED_TRACE(s.id);
      EXPECT_EQ(s.message_count, static_cast<int64_t>(res.messages.size()));
      std::map<std::string, int64_t> calls;  // tool-use id -> ordinal of its call
      int64_t users = 0;
      for (size_t i = 0; i < res.messages.size(); ++i) {
        const ParsedMessage& m = res.messages[i];
        EXPECT_EQ(m.ordinal, static_cast<int64_t>(i)) << "ordinals must run without gaps";
        EXPECT_TRUE(m.role == "user" || m.role == "assistant");
        EXPECT_EQ(m.content_length, static_cast<int64_t>(m.content.size()));
        if (m.role == "user" && !m.is_system && !m.content.empty() && m.content != "/clear") ++users;
        // A session never holds an entry twice, nor one another session of
        // the file holds.
        if (!m.source_uuid.empty()) {
          EXPECT_TRUE(seen_uuids.insert(m.source_uuid).second) << m.source_uuid;
        }
        for (const ParsedToolResult& tr : m.tool_results) {
          EXPECT_FALSE(tr.tool_use_id.empty());
          auto it = calls.find(tr.tool_use_id);
          if (it == calls.end()) {
            ++orphans;  // its call is outside this session (a single-record sample, a compacted history)
          } else {
            ++paired;
            EXPECT_LT(it->second, m.ordinal) << "a result comes after its call";
          }
        }
        for (const ParsedToolCall& c : m.tool_calls) {
          if (!c.tool_use_id.empty()) calls.emplace(c.tool_use_id, m.ordinal);
          if (!c.subagent_session_id.empty()) {
            EXPECT_TRUE(c.category == "Task" || c.tool_name.find("subagent") != std::string::npos);
            linked[path].insert(c.subagent_session_id);
          }
        }
      }
      EXPECT_EQ(s.user_message_count, users);
      if (!s.started_at.IsZero() && !s.ended_at.IsZero()) {
        EXPECT_LE(s.started_at, s.ended_at);
      }
      if (s.relationship_type == "fork") {
        ++forks;
        // A fork starts at a branch point of the file's tree, and is named
        // after the entry it starts with.
        ASSERT_FALSE(res.messages.empty());
        const ParsedMessage& first = res.messages.front();
        EXPECT_GE(raw.children[first.source_parent_uuid], 2) << "fork below a point with one child";
        EXPECT_EQ(s.id.rfind(r->results[0].session.id + "-", 0), 0u);
        EXPECT_FALSE(s.parent_session_id.empty());
      }
    }
    // A file whose lines never branch yields one session.
    bool branches =
        std::any_of(raw.children.begin(), raw.children.end(), [](auto& kv) { return kv.second > 1; });
    if (!branches) {
      EXPECT_EQ(r->results.size() + r->excluded_ids.size(), 1u);
    }
  }

  // Each sub-agent file below <session>/subagents/ is linked from a tool call
  // of its session, when that session's file is there. A compaction run
  // (agent-acompact-...) is started by Claude Code itself, by no tool call.
  int checked = 0;
  for (const std::string& path : files) {
    fs::path p(path);
    if (p.parent_path().filename() != "subagents") continue;
    fs::path parent_file = p.parent_path().parent_path();
    parent_file += ".jsonl";
    if (!fs::exists(parent_file)) continue;
    std::string agent_id = p.stem().string();
    if (agent_id.starts_with("agent-acompact-")) continue;
    EXPECT_TRUE(linked[parent_file.string()].contains(agent_id))
        << agent_id << " not linked from " << parent_file;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  EXPECT_GT(paired, 100);
  EXPECT_GT(forks, 0) << "the fork fixture should yield forks";
  std::cout << "claude corpus: " << files.size() << " files, " << paired << " results paired, " << orphans
            << " orphaned, " << forks << " forks, " << checked << " sub-agent files linked\n";
}

// What an incremental append must reproduce of a message.
std::string Describe(const ParsedMessage& m) {
  std::ostringstream o;
  o << m.ordinal << "|" << m.role << "|" << m.source_uuid << "|" << m.source_parent_uuid << "|"
    << m.source_type << "|" << m.source_subtype << "|" << m.is_system << m.is_sidechain
    << m.is_compact_boundary << m.has_thinking << m.has_tool_use << m.token_presence_known << "|"
    << m.claude_message_id << "|" << m.claude_request_id << "|" << m.thinking_text << "|"
    << m.timestamp.UnixNanos() << "|" << m.model << "|" << m.token_usage << "|" << m.context_tokens << "|"
    << m.output_tokens << "|" << m.has_context_tokens << m.has_output_tokens << "|" << m.stop_reason << "|"
    << m.content;
  for (const ParsedToolCall& c : m.tool_calls) o << "|call " << c.tool_use_id << " " << c.subagent_session_id;
  for (const ParsedToolResult& r : m.tool_results) o << "|result " << r.tool_use_id << " " << r.content_raw;
  return o.str();
}

// Grows `path` through `cuts` the way an agent writes it and keeps a stored
// copy of the main session as the sync engine does: a full parse first, then
// an incremental parse for each growth, falling back to a full parse when the
// parser asks for one. Returns the stored messages at the end.
std::vector<ParsedMessage> GrowAndSync(const std::string& data, const std::vector<size_t>& cuts,
                                       const std::string& path, int* incremental_appends) {
  std::vector<ParsedMessage> stored;
  int64_t stored_size = 0;
  bool single_session = false;
  auto full = [&]() {
    auto r = claudeParseWithExclusions(path, "p", "m");
    EXPECT_TRUE(r.ok()) << r.status().message();
    stored.clear();
    stored_size = 0;
    single_session = r.ok() && r->results.size() == 1;
    if (r.ok() && !r->results.empty()) {
      stored = r->results[0].messages;
      stored_size = r->results[0].session.file.size;
    }
  };
  size_t written = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(data.data() + written, static_cast<std::streamsize>(cuts[i] - written));
    }
    written = cuts[i];
    bool appendable = i > 0 && single_session && stored_size > 0 && !stored.empty() &&
                      static_cast<int64_t>(written) > stored_size;
    if (!appendable) {
      full();
      continue;
    }
    auto r = ParseClaudeSessionFromWithLastEntryUUID(path, stored_size, stored.back().ordinal + 1,
                                                     stored.back().source_uuid);
    if (!r.ok()) {
      EXPECT_TRUE(r.status().Is(errIncrementalNeedsFullParse()) || r.status().Is(errIncrementalDAGUUID()))
          << r.status().message();
      full();
      continue;
    }
    stored_size += r->consumed;
    if (r->replaces_last) {
      // A reply continued across the cut replaces the stored last message.
      EXPECT_FALSE(r->messages.empty());
      if (!r->messages.empty()) {
        EXPECT_EQ(r->messages.front().ordinal, stored.back().ordinal);
      }
      stored.pop_back();
    }
    for (ParsedMessage& m : r->messages) stored.push_back(std::move(m));
    if (!r->messages.empty()) ++*incremental_appends;
  }
  return stored;
}

TEST(ClaudeCorpus, IncrementalParseOfAGrowingFileMatchesAFullParse) {
  QuietLog quiet;
  std::vector<std::string> files = SessionFiles(CorpusRoot());
  ASSERT_FALSE(files.empty());
  int files_checked = 0, appends = 0;
  for (const std::string& source : files) {
    std::string data = ReadFile(source);
    std::vector<size_t> line_ends;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\n') line_ends.push_back(i + 1);
    }
    if (line_ends.size() < 4) continue;
    SCOPED_TRACE(source);
    auto whole = claudeParseWithExclusions(source, "p", "m");
    ASSERT_TRUE(whole.ok());
    if (whole->results.size() != 1) continue;  // forks and probes are always parsed whole

    // Cut at up to ~40 points: at line boundaries, and every third one in
    // the middle of the next line, as a watcher would catch an agent writing
    // (the first prefix, parsed in full, is such a cut too).
    size_t stride = std::max<size_t>(1, line_ends.size() / 40);
    std::vector<size_t> cuts;
    for (size_t k = 1, n = 0; k < line_ends.size(); k += stride, ++n) {
      size_t end = line_ends[k];
      bool mid = n % 3 == 0 && k + 1 < line_ends.size();
      cuts.push_back(mid ? end + (line_ends[k + 1] - end) / 2 : end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.back() != data.size()) cuts.push_back(data.size());

    TempDir dir;
    // The copy keeps its name: ids and parents come from it.
    fs::path rel = fs::path(source).lexically_relative(CorpusRoot());
    std::string path = dir.path() + "/" + rel.string();
    fs::create_directories(fs::path(path).parent_path());
    std::vector<ParsedMessage> got = GrowAndSync(data, cuts, path, &appends);

    const std::vector<ParsedMessage>& want = whole->results[0].messages;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(Describe(got[i]), Describe(want[i])) << "message " << i;
    }
    ++files_checked;
  }
  EXPECT_GT(files_checked, 20);
  EXPECT_GT(appends, 50) << "the incremental path should carry most growths";
  std::cout << "claude incremental: " << files_checked << " files grown, " << appends
            << " incremental appends\n";
}

}  // namespace
}  // namespace tarnwick::parser::claudetest
