// Appends to stored session files that must end like a full parse of the
// grown file, and the write paths' bookkeeping (risk, progress, file hash,
// log lines).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/regular_file.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/sync/append_prefix.h"
#include "internal/sync/engine.h"
#include "internal/sync/internal.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

using opstest::ClaudeLines;
using opstest::IndexRows;
using opstest::LogCapture;
using opstest::Rows;
using opstest::TempDir;
using json = nlohmann::json;

std::string Fixture(const std::string& rel) {
  std::ifstream in(testutil::SourceDir() + "/internal/parser/testdata/claude/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << rel;
  return ss.str();
}

// The first `n` lines of `text` (with their line feeds).
std::string FirstLines(const std::string& text, int n) {
  size_t end = 0;
  for (int i = 0; i < n; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// An index and an agent's root in a temporary directory, with one session
// file at `rel` below the root (a Claude Code one by default).
class AppendHome {
 public:
  explicit AppendHome(std::string agent = "claude", std::string rel = "-work-app/s1.jsonl")
      : db_(opstest::OpenDB(dir_.path() + "/sessions.db")), rel_(agent + "/" + rel) {
    engine_ = NewEngine(db_.get(), AgentDirs{{agent, {dir_.path() + "/" + agent}}}, "local", {});
  }
  std::string Write(const std::string& content, bool append = false) {
    return dir_.Write(rel_, content, append);
  }
  SyncStats Sync(const ProgressFunc& progress = nullptr) {
    return engine_->SyncAll(base::Context::Background(), progress);
  }
  db::DB& db() { return *db_; }
  std::string One(const std::string& sql) {
    std::vector<std::string> rows = Rows(*db_, sql);
    return rows.empty() ? "(no row)" : rows[0];
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  const std::string rel_;
  std::unique_ptr<Engine> engine_;
};

std::vector<std::string> FreshRows(const std::string& content, const std::string& agent = "claude",
                                   const std::string& rel = "-work-app/s1.jsonl") {
  AppendHome fresh(agent, rel);
  fresh.Write(content);
  fresh.Sync();
  return IndexRows(fresh.db());
}

// An agent that writes on while the sync reads its file: whenever the sync
// opens the file (to check it, to parse it, to read back the lines before
// the stored end), the next of `lines` lands at its end, as long as lines
// are allowed.
class WriterDuringReads {
 public:
  WriterDuringReads(std::string path, std::vector<std::string> lines) : path_(std::move(path)), lines_(std::move(lines)) {
    base::SetOpenHookForTesting([this](const std::string& opened) {
      std::lock_guard<std::mutex> lock(mu_);
      if (opened != path_ || allowed_ == 0 || next_ == lines_.size()) return;
      std::ofstream(path_, std::ios::binary | std::ios::app) << lines_[next_++];
      --allowed_;
    });
  }
  ~WriterDuringReads() { base::SetOpenHookForTesting(nullptr); }

  // Lets `n` more lines land; returns how many of those allowed before
  // have not landed.
  int Allow(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    const int left = allowed_;
    allowed_ = n;
    return left;
  }
  // Writes the next line now, as the agent does between two syncs.
  void WriteNext() {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_LT(next_, lines_.size());
    std::ofstream(path_, std::ios::binary | std::ios::app) << lines_[next_++];
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_ == lines_.size();
  }

 private:
  const std::string path_;
  std::mutex mu_;
  const std::vector<std::string> lines_;
  size_t next_ = 0;  // guarded by mu_
  int allowed_ = 0;  // guarded by mu_
};

// The lines of `text`, each with its line feed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The last line is stamped 3 ms before the snapshot line ahead of it: the
// session still ends at the snapshot's time, as a full parse says.
TEST(AppendTest, OlderAppendedLineKeepsTheLaterEnd) {
  LogCapture log;
  const std::string file = Fixture("append/older-last-line.jsonl");
  AppendHome home;
  home.Write(FirstLines(file, 3));
  home.Sync();
  EXPECT_EQ(home.One("SELECT ended_at FROM sessions"), "2026-02-10T08:01:00.01Z");
  home.Write(file.substr(FirstLines(file, 3).size()), /*append=*/true);
  home.Sync();
  EXPECT_EQ(log.Matching("1 new message(s)").size(), 1u) << "the append was not parsed incrementally";
  EXPECT_EQ(home.One("SELECT ended_at, message_count FROM sessions"), "2026-02-10T08:01:00.01Z|3");
  EXPECT_EQ(IndexRows(home.db()), FreshRows(file));
}

// A file rewritten larger is not appended to: read from the stored offset it
// would start in the middle of a line (or after bytes that changed). It is
// parsed again and replaces what was stored.
TEST(AppendTest, FileRewrittenLargerIsParsedAgain) {
  struct {
    const char* after;
    const char* reason;
  } cases[] = {
      {"append/rewritten-after.jsonl", "the stored end is not a line end"},
      {"append/rewritten-edited.jsonl", "bytes before the stored end changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    LogCapture log;
    AppendHome home;
    home.Write(Fixture("append/rewritten-before.jsonl"));
    home.Sync();
    const std::string after = Fixture(c.after);
    home.Write(after);
    home.Sync();
    EXPECT_EQ(log.Matching(c.reason).size(), 1u);
    EXPECT_EQ(log.Matching("force full replace").size(), 1u);
    EXPECT_EQ(IndexRows(home.db()), FreshRows(after));
    // Nothing is left stuck at the old offset: a later append shows up.
    home.Write(ClaudeLines(3, 4), /*append=*/true);
    log.Clear();
    home.Sync();
    EXPECT_EQ(home.One("SELECT message_count FROM sessions"), "4");
  }
}

// After an append the stored hash is the whole file's, so that the next
// append's check of the bytes before its offset holds.
TEST(AppendTest, FileHashAfterAppendsIsTheWholeFiles) {
  LogCapture log;
  AppendHome home;
  std::string content = ClaudeLines(0, 4);
  home.Write(content);
  home.Sync();
  for (int step = 0; step < 2; ++step) {
    const std::string more = ClaudeLines(4 + 2 * step, 6 + 2 * step);
    content += more;
    home.Write(more, /*append=*/true);
    home.Sync();
    EXPECT_EQ(home.One("SELECT file_hash, file_size FROM sessions"),
              base::Sha256Hex(content) + "|" + std::to_string(content.size()));
  }
  EXPECT_EQ(log.Matching("2 new message(s)").size(), 2u);
  EXPECT_TRUE(log.Matching("force full replace").empty());
}

// After an append, the next one checks the last bytes before the stored end
// and goes on from the hash state the append left; a rewrite of those bytes
// is still noticed.
TEST(AppendTest, RewriteAfterAnAppendIsNoticed) {
  LogCapture log;
  AppendHome home;
  home.Write(ClaudeLines(0, 4));
  home.Sync();
  home.Write(ClaudeLines(4, 6), /*append=*/true);
  home.Sync();
  // The same size up to the stored end, other words, and more lines.
  const std::string rewritten = ClaudeLines(0, 6, "howdy") + ClaudeLines(6, 8, "howdy");
  home.Write(rewritten);
  home.Sync();
  EXPECT_EQ(log.Matching("bytes before the stored end changed").size(), 1u);
  EXPECT_EQ(IndexRows(home.db()), FreshRows(rewritten));
}

// A sync that meets a line still being written stores the session as cut
// off there, that line counted as malformed. Once the line is complete and
// more follow, the next sync gives the rows a fresh sync of the file gives,
// whether or not a reply follows the completed line.
TEST(AppendTest, ALineCutAtOneSyncIsCountedWholeAtTheNext) {
  struct {
    const char* name;
    int cut;   // the line written only half before the first sync
    int upto;  // lines written in all
  } cases[] = {
      {"a reply completed, a prompt and a reply after it", 3, 6},
      {"a prompt completed, nothing after it", 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppendHome home;
    const std::string cut = ClaudeLines(c.cut, c.cut + 1);
    const std::string head = ClaudeLines(0, c.cut) + cut.substr(0, cut.size() / 2);
    home.Write(head);
    home.Sync();
    ASSERT_EQ(home.One("SELECT malformed_lines || ' ' || is_truncated FROM sessions"), "1 1");
    const std::string whole = ClaudeLines(0, c.upto);
    home.Write(whole.substr(head.size()), /*append=*/true);
    home.Sync();
    EXPECT_EQ(IndexRows(home.db()), FreshRows(whole));
  }
}

// Lines that land while a pass reads the file (after its status was read,
// after the parse read the file, before the stored end was hashed) wait
// for the next pass: what a pass stores is the file up to the last line it
// parsed, with the hash of exactly those bytes and the file's time at that
// size. The next pass, also one that begins afresh (a restarted server,
// which remembers no hash state), then finds the stored bytes unchanged
// and appends from there; the file is never taken for rewritten.
TEST(AppendTest, LinesWrittenWhileTheFileIsReadAreAppendedByTheNextPass) {
  const std::string codex_rel = "2025/01/31/rollout-2025-01-31T10-00-00-0194b5c0-0000-7000-8000-000000000001.jsonl";
  struct {
    const char* agent;
    std::string rel;
    std::string file;  // what the agent writes in all
    int before;        // lines written before the first sync
    int opens;         // opens of the file by the first sync (its project hints, its parse)
    // Whether every pass after the first appends (a Codex rollout's
    // lifecycle lines need full parses of their own).
    bool appends;
  } cases[] = {
      {"claude", "-work-app/s1.jsonl", ClaudeLines(0, 24), 4, 2, true},
      {"codex", codex_rel,
       Fixture("../codex/sessions/2025/01/31/rollout-2025-01-31T10-00-00-0194b5c0-0000-7000-8000-000000000001.jsonl"),
       3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    LogCapture log;
    AppendHome home(c.agent, c.rel);
    const std::vector<std::string> lines = SplitLines(c.file);
    ASSERT_GT(lines.size(), static_cast<size_t>(c.before) + 12);
    std::string first;
    for (int i = 0; i < c.before; ++i) first += lines[static_cast<size_t>(i)];
    const std::string path = home.Write(first);
    WriterDuringReads writer(path, std::vector<std::string>(lines.begin() + c.before, lines.end()));
    // Each pass begins as a restarted server's, then holds the stored size
    // and hash against what the file holds now.
    auto pass = [&](int landing) {
      AppendPrefix::ForgetAll();
      writer.Allow(landing);
      home.Sync();
      EXPECT_EQ(writer.Allow(0), 0) << "not every line landed during the pass";
      const std::vector<std::string> stored =
          Rows(home.db(), "SELECT file_size, file_hash FROM sessions WHERE file_path = '" + path + "'");
      ASSERT_EQ(stored.size(), 1u);
      const size_t bar = stored[0].find('|');
      const size_t size = std::stoul(stored[0].substr(0, bar));
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_LE(size, bytes.size());
      EXPECT_EQ(stored[0].substr(bar + 1), base::Sha256Hex(bytes.substr(0, size)));
    };
    // The first sync parses the file whole: lines land while it reads.
    pass(c.opens);
    // Then an agent's line at a time, and three more while each pass reads:
    // the last of them after the parse has read the file.
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step);
      writer.WriteNext();
      pass(3);
    }
    while (!writer.done()) writer.WriteNext();
    pass(0);
    EXPECT_TRUE(log.Matching("bytes before the stored end changed").empty())
        << log.Matching("bytes before the stored end changed").front();
    if (c.appends) {
      EXPECT_TRUE(log.Matching("full parse").empty()) << log.Matching("full parse").front();
      EXPECT_TRUE(log.Matching("full replace").empty()) << log.Matching("full replace").front();
      EXPECT_EQ(log.Matching("new message(s) from offset").size(), 4u);
    }
    EXPECT_EQ(IndexRows(home.db()), FreshRows(c.file, c.agent, c.rel));
  }
}

// Every write of a session scores its risk: the batch of the first sync and
// an append alike.
TEST(AppendTest, RiskScoredOnEveryWritePath) {
  AppendHome home;
  home.Write(ClaudeLines(0, 2));  // ends with a reply that closed its turn
  home.Sync();
  // 0.3 x 20 for "awaiting_user": 6, grade A.
  EXPECT_EQ(home.One("SELECT termination_status, risk_score, risk_grade FROM sessions"), "awaiting_user|6|A");
  home.Write(ClaudeLines(2, 3), /*append=*/true);  // a new prompt
  home.Sync();
  EXPECT_EQ(home.One("SELECT termination_status, risk_score, risk_grade FROM sessions"), "clean|0|A");
}

// The progress line counts the messages that reach the index, like the
// closing summary: the user lines that only carry tool results fill their
// calls and are not counted.
TEST(AppendTest, ProgressCountsTheStoredMessages) {
  AppendHome home;
  home.Write(Fixture("usage/6d1f0c2e-6f1a-4c8e-9a51-2b7d3e4f5a61.jsonl"));
  Progress last;
  home.Sync([&](const Progress& p) { last = p; });
  EXPECT_EQ(last.messages_indexed, 8);  // 12 lines of conversation, 4 of them results only
  EXPECT_EQ(opstest::QueryInt(home.db(), "SELECT COUNT(*) FROM messages"), 8);
  auto stats = home.db().GetStats(base::Context::Background(), false, false);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->message_count, 8);
  // Each reply counts once, by its largest usage: 258 + 40 + 12 + 7.
  EXPECT_EQ(home.One("SELECT total_output_tokens FROM sessions"), "317");
}

// Appends that used to need a full parse and now end like one without it:
// each case syncs the first lines, appends the rest, syncs again, and must
// have appended (no full parse) and match a fresh sync of the whole file.
TEST(AppendTest, AppendsThatEqualAFullParse) {
  auto line = [](json j) { return j.dump() + "\n"; };
  auto entry = [](const std::string& type, const std::string& uuid, const std::string& parent, int second) {
    json j = {{"type", type},
              {"uuid", uuid},
              {"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
              {"sessionId", "s1"},
              {"cwd", "/work/app"},
              {"timestamp",
               "2026-03-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z"}};
    return j;
  };
  auto user = [&](const std::string& uuid, const std::string& parent, json content, int second) {
    json j = entry("user", uuid, parent, second);
    j["message"] = {{"role", "user"}, {"content", std::move(content)}};
    return j;
  };
  auto reply = [&](const std::string& uuid, const std::string& parent, const std::string& id, json blocks,
                   const char* stop, int second, int output) {
    json j = entry("assistant", uuid, parent, second);
    j["requestId"] = "req_" + id;
    j["message"] = {
        {"id", id},
        {"role", "assistant"},
        {"model", "claude-opus-4-6"},
        {"content", std::move(blocks)},
        {"stop_reason", stop ? json(stop) : json(nullptr)},
        {"usage", {{"input_tokens", 5}, {"cache_read_input_tokens", 900}, {"output_tokens", output}}}};
    return j;
  };
  auto record = [&](const std::string& type, const std::string& uuid, const std::string& parent, int second) {
    return entry(type, uuid, parent, second);
  };
  const json thinking = json::array({{{"type", "thinking"}, {"thinking", "look first"}}});
  const json call = json::array(
      {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
  const json result =
      json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "a.txt"}}});
  const json text = json::array({{{"type", "text"}, {"text", "one file"}}});
  struct {
    const char* name;
    std::string stored, appended;
    const char* status;  // of the grown session
  } cases[] = {
      // The reply's second chunk arrives after the first was synced: merged
      // whole, it replaces the stored message.
      {"reply continued across syncs",
       line(user("u1", "", "list files", 1)) + line(reply("a1", "u1", "m1", thinking, nullptr, 2, 9)),
       line(record("progress", "p1", "a1", 3)) + line(reply("a2", "p1", "m1", call, "tool_use", 4, 40)),
       "tool_call_pending"},
      // The result of a call stored while it ran: the session no longer waits.
      {"result of a stored call",
       line(user("u1", "", "list files", 1)) + line(reply("a1", "u1", "m1", call, "tool_use", 2, 40)),
       line(user("u2", "a1", result, 3)), "clean"},
      // Claude Code 2.1: the chain runs through system records.
      {"chain through a system record",
       line(user("u1", "", "list files", 1)) + line(record("system", "s1", "u1", 2)) +
           line(reply("a1", "s1", "m1", text, "end_turn", 3, 12)),
       line(record("system", "s2", "a1", 4)) + line(user("u2", "s2", "thanks", 5)), "clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    AppendHome home;
    home.Write(c.stored);
    home.Sync();
    home.Write(c.appended, /*append=*/true);
    home.Sync();
    EXPECT_EQ(log.Matching("new message(s) from offset").size(), 1u);
    EXPECT_TRUE(log.Matching("full parse").empty()) << log.Matching("full parse").front();
    EXPECT_EQ(home.One("SELECT termination_status FROM sessions"), c.status);
    EXPECT_EQ(IndexRows(home.db()), FreshRows(c.stored + c.appended));
  }
}

TEST(AppendTest, FailedSourceLineNamesThePath) {
  struct {
    const char* error;
    const char* want;
  } cases[] = {
      {"parsing gemini sessions is not supported yet",
       "/h/s.json: parsing gemini sessions is not supported yet"},
      {"open /h/s.json: no such file", "open /h/s.json: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(sourceErrorText("/h/s.json", base::Status::Error(c.error)), c.want);
  }
  EXPECT_EQ(sourceErrorText("", base::Status::Error("no path")), "no path");
}

}  // namespace
}  // namespace tarnwick::sync
