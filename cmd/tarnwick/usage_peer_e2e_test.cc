// The usage summary over the corpus's Claude Code trees, day by day,
// against the daily report of ccusage (the version the benchmarks run, from
// tools/ccusage) over the same files: `tarnwick sync` indexes a home that
// holds them, ccusage reads the same project folders, and every day's
// input, output, cache-creation and cache-read tokens agree, apart from the
// differences named here, each counted from the records by the rule that
// causes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/context.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/db.h"
#include "internal/testutil/claude_replies.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RunBinary;
using testing::RunResult;

const std::string kPeer = testutil::SourceDir() + "/tools/ccusage/node_modules/.bin/ccusage";

using DayTokens = testutil::TokenCounts;
using Days = std::map<std::string, DayTokens>;

// Every response of the files below `projects`, keyed by message id and
// request id (a reply without a message id on its own), with its copies.
std::map<std::string, std::vector<testutil::ClaudeReply>> Responses(const std::string& projects) {
  std::map<std::string, std::vector<testutil::ClaudeReply>> out;
  for (const auto& e : fs::recursive_directory_iterator(projects)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    int n = 0;
    for (testutil::ClaudeReply& r : testutil::ClaudeRepliesOf(e.path().string())) {
      std::string key = r.message_id.empty() ? e.path().string() + "#" + std::to_string(n++)
                                             : r.message_id + " " + r.request_id;
      out[key].push_back(std::move(r));
    }
  }
  return out;
}

class UsagePeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(fs::exists(kPeer), "ccusage is not installed in tools/ccusage (run scripts/setup)");
    TW_REQUIRE_PREREQ(fs::is_directory(testutil::CorpusPath("claude-code")), "the shared corpus is missing");
    home_.AddClaudeCodeTrees();
  }

  // ccusage's daily report over the home's Claude Code folder, in UTC: its
  // own home and Codex folder are empty, so that it reads nothing else.
  Days PeerDays() {
    const std::string empty = home_.dir().File("peer-home");
    fs::create_directories(empty);
    std::map<std::string, std::string> env = {
        {"HOME", empty},
        {"CLAUDE_CONFIG_DIR", home_.dir().File(".claude")},
        {"CODEX_HOME", empty + "/codex"},
        {"NO_COLOR", "1"},
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
    };
    // Node.js comes from the user's cache, where scripts/setup put it.
    if (const char* real = std::getenv("HOME")) env["XDG_CACHE_HOME"] = std::string(real) + "/.cache";
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) env["XDG_CACHE_HOME"] = cache;
    if (const char* node_home = std::getenv("TARNWICK_NODE_HOME")) env["TARNWICK_NODE_HOME"] = node_home;
    RunResult r = RunBinary(testutil::SourceDir() + "/scripts/with-node",
                            {kPeer, "daily", "--json", "--offline", "--timezone", "UTC"}, empty, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json report = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(report.is_object() && report.contains("daily")) << r.out << r.err;
    Days out;
    if (!report.is_object()) return out;
    for (const json& d : report.value("daily", json::array())) {
      out[d.value("period", "")] = {d.value("inputTokens", int64_t{0}), d.value("outputTokens", int64_t{0}),
                                    d.value("cacheCreationTokens", int64_t{0}),
                                    d.value("cacheReadTokens", int64_t{0})};
    }
    return out;
  }

  // The index's usage summary, day by day in UTC.
  Days IndexDays() {
    RunResult sync = RunBinary(testing::TarnwickBinary(), {"sync"}, home_.path());
    EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
    EXPECT_EQ(sync.out.find("failed"), std::string::npos) << sync.out;
    Days out;
    auto db = db::DB::Open(home_.dir().File(".tarnwick/sessions.db"));
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return out;
    auto daily = GetDailyUsage(**db, base::Context::Background(), {.timezone = "UTC"});
    EXPECT_TRUE(daily.ok()) << daily.status().message();
    if (!daily.ok()) return out;
    for (const db::DailyUsageEntry& d : daily->daily) {
      out[d.date] = {d.input_tokens, d.output_tokens, d.cache_creation_tokens, d.cache_read_tokens};
    }
    return out;
  }

  testutil::CorpusHome home_;
};

TEST_F(UsagePeerE2E, DailyTokensAgreeWithCcusage) {
  const Days peer = PeerDays();
  const Days index = IndexDays();
  ASSERT_GT(peer.size(), 20u);

  // The one difference, counted from the records: ccusage reads only lines
  // written as Claude Code writes them (no blank after a colon). The
  // corpus's dev-docs messages are records written out again with blanks,
  // so ccusage reads none of them; the index reads every line as JSON. Of
  // their responses, those found in no other file are in the index alone.
  Days index_only;
  for (const auto& [key, copies] : Responses(home_.ClaudeProjects())) {
    using testutil::ClaudeReply;
    if (std::any_of(copies.begin(), copies.end(), [](const ClaudeReply& c) { return c.compact; })) continue;
    // Each response counts once, by its copy with the most output tokens.
    const ClaudeReply& counted = *std::max_element(
        copies.begin(), copies.end(),
        [](const ClaudeReply& a, const ClaudeReply& b) { return a.tokens.output < b.tokens.output; });
    index_only[counted.day].Add(counted.tokens);
  }
  EXPECT_FALSE(index_only.empty());

  std::set<std::string> days;
  for (const auto& [day, t] : peer) days.insert(day);
  for (const auto& [day, t] : index) days.insert(day);
  DayTokens peer_total, index_total;
  for (const std::string& day : days) {
    SCOPED_TRACE(day);
    DayTokens want = peer.count(day) ? peer.at(day) : DayTokens{};
    if (index_only.count(day)) want.Add(index_only.at(day));
    EXPECT_EQ(index.count(day) ? index.at(day) : DayTokens{}, want);
    if (peer.count(day)) peer_total.Add(peer.at(day));
    if (index.count(day)) index_total.Add(index.at(day));
  }
  // Every token of the legacy top-level sub-agent files is in both.
  EXPECT_GE(index_total.input, peer_total.input);
  EXPECT_GE(index_total.output, peer_total.output);
}

}  // namespace
}  // namespace tarnwick::cmd
