// The append property over every real session file of the corpus (Claude
// Code and Codex): for a file cut at a line boundary, syncing the first part,
// appending the rest and syncing again leaves exactly the rows a fresh sync
// of the whole file writes: sessions with their counts, token figures, end
// time, file hash and risk, every message with its ordinal, every tool call
// and its result, every tool-result event. Whether the second sync appended
// or parsed the file again is the engine's choice; the rows are not.
//
// The same holds for a file written one line at a time, as an agent writes
// it, with the watcher's sync after every line: at every line that brings
// the result of a call made on an earlier line, that call holds the result
// a fresh sync of the whole file stores, and after the last line every row
// is that of the fresh sync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using opstest::IndexRows;
using opstest::QueryInt;
using opstest::TempDir;

const std::string kCorpus = testutil::CorpusDir();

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
  const std::string testdata = testutil::SourceDir() + "/internal/parser/testdata";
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
  // Gives the file the modification time `second` seconds into 2024: writes
  // made within one tick of the file system's clock would otherwise share a
  // time, which no real agent's lines do.
  void StampSecond(int64_t second) {
    const struct timespec times[2] = {{1704067200 + second, 0}, {1704067200 + second, 0}};
    ::utimensat(AT_FDCWD, file_.c_str(), times, 0);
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

// Checks that `home`'s rows are those of a fresh sync of `written`, the file
// stamped as the live one was at `second`.
void ExpectRowsOfAFreshSync(Home& home, const CorpusFile& f, const std::string& written, int64_t second,
                            const std::string& empty_index) {
  TempDir fresh_dir;
  Home fresh(fresh_dir, f, empty_index);
  ASSERT_TRUE(fresh.ok());
  fresh.Write(written, false);
  fresh.StampSecond(second);
  fresh.Sync();
  const std::vector<std::string> want = IndexRows(fresh.db());
  const std::vector<std::string> got = IndexRows(home.db());
  EXPECT_EQ(got, want) << FirstDifference(want, got);
}

// Writes `lines` to the file one at a time, with the watcher's sync after
// each, and checks after every line that the rows are those of a fresh sync
// of the bytes so far. `after` runs after each line's sync with the line's
// index, for checks of the road taken.
void ExpectLineByLineEqualsFreshSync(const CorpusFile& f, const std::vector<std::string>& lines,
                                     const std::string& empty_index,
                                     const std::function<void(size_t, Home&)>& after = {}) {
  TempDir dir;
  Home home(dir, f, empty_index);
  ASSERT_TRUE(home.ok());
  std::string written;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("after line " + std::to_string(i + 1));
    written += lines[i];
    home.Write(lines[i], i > 0);
    home.StampSecond(static_cast<int64_t>(i));
    home.SyncChanged();
    if (after) after(i, home);
    ExpectRowsOfAFreshSync(home, f, written, static_cast<int64_t>(i), empty_index);
    if (::testing::Test::HasFailure()) return;  // the first difference says enough
  }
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

// The ids of the tool calls and of the tool results one record carries:
// Claude Code's tool_use blocks (id) and tool_result blocks (tool_use_id);
// Codex's call items (call_id) and their outputs (an item type ending in
// "_output"), wherever they sit in the record.
struct ReplayToolIds {
  std::vector<std::string> calls;
  std::vector<std::string> results;
};

void CollectReplayToolIds(const nlohmann::json& v, ReplayToolIds* out) {
  if (v.is_array()) {
    for (const nlohmann::json& e : v) CollectReplayToolIds(e, out);
    return;
  }
  if (!v.is_object()) return;
  const std::string type = v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "";
  if (type == "tool_use" && v.contains("id") && v["id"].is_string()) out->calls.push_back(v["id"]);
  if (v.contains("tool_use_id") && v["tool_use_id"].is_string()) out->results.push_back(v["tool_use_id"]);
  if (v.contains("call_id") && v["call_id"].is_string()) {
    (type.ends_with("_output") ? out->results : out->calls).push_back(v["call_id"]);
  }
  for (const auto& [key, child] : v.items()) {
    if (child.is_structured()) CollectReplayToolIds(child, out);
  }
}

// The file's lines, each with its line feed (the last one perhaps without).
std::vector<std::string_view> ReplayLines(const std::string& data) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    out.push_back(std::string_view(data).substr(start, end - start));
    start = end;
  }
  return out;
}

struct ReplayTally {
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> split_results{0};  // results synced after their call's line
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
};

// The stored results of the calls with tool-use id `id`, each as its
// length and text.
std::vector<std::string> StoredResultsOf(db::DB& d, const std::string& id) {
  std::string quoted;
  for (char c : id) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  std::vector<std::string> rows =
      opstest::Rows(d, "SELECT result_content_length, result_content FROM tool_calls WHERE tool_use_id = '" +
                           quoted + "' ORDER BY session_id, message_id");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// What a full sync of the whole file into a fresh index stores: every row,
// and the results of the calls by tool-use id.
struct FreshSync {
  bool ok = false;
  std::vector<std::string> rows;
  std::map<std::string, std::vector<std::string>> results;
};

FreshSync FreshSyncOf(const CorpusFile& f, const std::string& data, const std::string& empty_index,
                      const std::set<std::string>& ids) {
  FreshSync out;
  TempDir dir;
  Home home(dir, f, empty_index);
  if (!home.ok()) return out;
  home.Write(data, false);
  home.Sync();
  out.ok = true;
  out.rows = IndexRows(home.db());
  for (const std::string& id : ids) out.results[id] = StoredResultsOf(home.db(), id);
  return out;
}

// Replays the file a line at a time. At each line that brings the result of
// a call made on an earlier line, that call's stored result must already be
// the one a full sync of the whole file stores (a result is final once its
// line is written); at the end every row must be.
void ReplayFile(const CorpusFile& f, const std::string& empty_index, ReplayTally& tally) {
  const std::string data = ReadAll(f.path);
  const std::vector<std::string_view> lines = ReplayLines(data);
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(tally.mu);
    tally.failures.push_back(f.path + ": " + what);
  };
  // The results each line brings for calls of earlier lines.
  std::vector<std::vector<std::string>> late(lines.size());
  std::set<std::string> late_ids;
  {
    std::set<std::string> called;
    for (size_t i = 0; i < lines.size(); ++i) {
      ReplayToolIds ids;
      const nlohmann::json record = nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
      if (!record.is_discarded()) CollectReplayToolIds(record, &ids);
      for (const std::string& id : ids.results) {
        const bool same_line = std::find(ids.calls.begin(), ids.calls.end(), id) != ids.calls.end();
        if (called.contains(id) && !same_line) {
          late[i].push_back(id);
          late_ids.insert(id);
        }
      }
      called.insert(ids.calls.begin(), ids.calls.end());
    }
  }
  const FreshSync want = FreshSyncOf(f, data, empty_index, late_ids);
  if (!want.ok) return fail("cannot open an index");

  TempDir dir;
  Home home(dir, f, empty_index);
  if (!home.ok()) return fail("cannot open an index");
  if (lines.empty()) {
    // An empty file, as an agent creates it before its first line.
    home.Write("", false);
    home.SyncChanged();
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    home.Write(lines[i], i > 0);
    home.StampSecond(static_cast<int64_t>(i));
    home.SyncChanged();
    ++tally.lines;
    for (const std::string& id : late[i]) {
      ++tally.split_results;
      const std::vector<std::string>& full = want.results.at(id);
      std::vector<std::string> got = StoredResultsOf(home.db(), id);
      if (got != full) {
        return fail("after line " + std::to_string(i + 1) + " of " + std::to_string(lines.size()) +
                    ", the result of " + id + ": " + FirstDifference(full, got));
      }
    }
  }
  std::vector<std::string> got = IndexRows(home.db());
  if (got != want.rows) return fail("after the last line: " + FirstDifference(want.rows, got));
}

// Runs `check(file, empty_index)` over every corpus file on a few worker
// threads. The corpus is a prerequisite: without it the property is not
// checked, and the caller fails.
bool ForEachCorpusFile(std::vector<CorpusFile>* files,
                       const std::function<void(const CorpusFile&, const std::string&)>& check) {
  base::SetLogOutputDiscard();
  *files = CorpusFiles();
  size_t claude = 0, codex = 0;
  for (const CorpusFile& f : *files) (f.agent == "claude" ? claude : codex) += 1;
  EXPECT_GT(claude, 100u) << "corpus not found under " << kCorpus;
  EXPECT_GE(codex, 3u) << "corpus not found under " << kCorpus;
  if (claude <= 100 || codex < 3) return false;

  TempDir template_dir;
  const std::string empty_index = template_dir.path() + "/sessions.db";
  if (!db::DB::Open(empty_index).ok()) {
    ADD_FAILURE() << "cannot make an index";
    return false;
  }
  std::atomic<size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < files->size(); i = next++) check((*files)[i], empty_index);
    });
  }
  for (std::thread& t : threads) t.join();
  base::SetLogOutputStderr();
  return true;
}

TEST(AppendPropertyTest, FileWrittenLineByLineGivesTheRowsOfAFullSync) {
  std::vector<CorpusFile> files;
  ReplayTally tally;
  ASSERT_TRUE(ForEachCorpusFile(
      &files, [&](const CorpusFile& f, const std::string& empty_index) { ReplayFile(f, empty_index, tally); }));
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  // The corpus has results that come lines after their calls; without them
  // the replay proves nothing about late results.
  EXPECT_GT(tally.split_results.load(), 100);
  std::cout << "[ replayed ] " << tally.lines.load() << " lines of " << files.size() << " files, "
            << tally.split_results.load() << " results after their calls\n";
}

TEST(AppendPropertyTest, AppendedFileGivesTheRowsOfAFullSync) {
  std::vector<CorpusFile> files;
  Tally tally;
  ASSERT_TRUE(ForEachCorpusFile(
      &files, [&](const CorpusFile& f, const std::string& empty_index) { CheckFile(f, empty_index, tally); }));
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_GT(tally.cuts.load(), static_cast<int64_t>(files.size()));
  // Most appends are parsed from the stored end, not again from the start.
  EXPECT_GT(tally.appended.load() * 2, tally.cuts.load());
  std::cout << "[ appended ] " << tally.appended.load() << " of " << tally.cuts.load()
            << " cuts parsed incrementally, over " << files.size() << " files\n";
}

// Codex repeats a session's first prompt after an aborted first turn, and a
// full parse drops that repeat; a later turn that asks the same again is
// kept. A rollout with both, written a line at a time, is appended from the
// stored end at every line after the first prompt, and after each line the rows
// are those of a fresh sync of the same bytes.
TEST(AppendPropertyTest, RepeatedFirstPromptIsAppendedLineByLine) {
  base::SetLogOutputDiscard();
  TempDir template_dir;
  const std::string empty_index = template_dir.path() + "/sessions.db";
  ASSERT_TRUE(db::DB::Open(empty_index).ok());

  auto line = [](int second, std::string_view type, const nlohmann::json& payload) {
    char ts[48];  // room for any int the format could be given
    std::snprintf(ts, sizeof ts, "2025-03-01T12:%02d:%02d.000Z", second / 60, second % 60);
    return nlohmann::json{{"timestamp", ts}, {"type", std::string(type)}, {"payload", payload}}.dump() + "\n";
  };
  auto message = [](std::string_view role, std::string_view text) {
    return nlohmann::json{
        {"type", "message"},
        {"role", std::string(role)},
        {"content",
         {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", std::string(text)}}}}};
  };
  auto event = [](std::string_view type) { return nlohmann::json{{"type", std::string(type)}}; };
  auto prompt_event = [](std::string_view text) {
    return nlohmann::json{{"type", "user_message"}, {"message", std::string(text)}};
  };
  const std::string first = "Fix the failing build";
  std::vector<std::string> lines = {
      line(0, "session_meta",
           {{"id", "0195a1b2-0000-7000-8000-00000000a001"},
            {"cwd", "/home/dev/proj"},
            {"cli_version", "0.77.0"}}),
      line(1, "turn_context", {{"cwd", "/home/dev/proj"}, {"model", "gpt-5"}}),
      line(2, "response_item", message("user", first)),
      line(3, "event_msg", prompt_event(first)),
      line(4, "event_msg", event("turn_aborted")),
      // The repeat after the abort, in both forms: dropped.
      line(5, "response_item", message("user", first)),
      line(6, "event_msg", prompt_event(first)),
      line(7, "response_item", message("assistant", "Looking at the build log.")),
      line(8, "response_item", message("user", "Now run the tests")),
      line(9, "response_item", message("assistant", "All tests pass.")),
      line(10, "event_msg", event("task_complete")),
      // The first prompt asked again turns later: kept.
      line(11, "response_item", message("user", first)),
      line(12, "event_msg", prompt_event(first)),
      line(13, "response_item", message("assistant", "It builds again.")),
      line(14, "event_msg", event("turn_aborted")),
      line(15, "response_item", message("user", first)),
      line(16, "response_item", message("assistant", "Still builds.")),
  };
  const CorpusFile f{"", "codex",
                     "2026/01/01/rollout-2025-03-01T12-00-00-0195a1b2-0000-7000-8000-00000000a001.jsonl"};

  ExpectLineByLineEqualsFreshSync(f, lines, empty_index, [&](size_t i, Home& home) {
    // Once the session holds its first prompt, every line is appended.
    if (i > 2) {
      EXPECT_EQ(home.Metrics().full_parses, 0);
    }
    // The fixture holds what it is meant to: the repeat after the abort is
    // dropped, the later ones are kept.
    if (i + 1 == lines.size()) {
      EXPECT_EQ(QueryInt(home.db(), "SELECT COUNT(*) FROM messages WHERE role = 'user'"), 4);
    }
  });
  base::SetLogOutputStderr();
}

// Each stored message by session and ordinal: its row id and everything
// stored of it (its columns, its calls, their result events).
std::map<std::string, std::pair<std::string, std::string>> StoredMessages(db::DB& d) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const std::string& row : opstest::Rows(
           d,
           "SELECT session_id || '#' || ordinal, id, role, content, thinking_text, timestamp, "
           "has_thinking, has_tool_use, content_length, is_system, model, token_usage, context_tokens, "
           "output_tokens, has_context_tokens, has_output_tokens, claude_message_id, claude_request_id, "
           "source_type, source_subtype, source_uuid, source_parent_uuid, is_sidechain, "
           "is_compact_boundary, stop_reason FROM messages")) {
    const size_t key_end = row.find('|');
    const size_t id_end = row.find('|', key_end + 1);
    out[row.substr(0, key_end)] = {row.substr(key_end + 1, id_end - key_end - 1), row.substr(id_end)};
  }
  for (const std::string& row : opstest::Rows(
           d,
           "SELECT m.session_id || '#' || m.ordinal, t.tool_name, t.category, t.tool_use_id, t.input_json, "
           "t.file_path, t.skill_name, t.result_content_length, t.result_content, t.subagent_session_id FROM "
           "tool_calls t JOIN messages m ON m.id = t.message_id ORDER BY t.id")) {
    const size_t key_end = row.find('|');
    out[row.substr(0, key_end)].second += "\ncall " + row.substr(key_end);
  }
  for (const std::string& row : opstest::Rows(
           d,
           "SELECT session_id || '#' || tool_call_message_ordinal, call_index, event_index, tool_use_id, "
           "agent_id, "
           "subagent_session_id, source, status, content, content_length, timestamp FROM tool_result_events "
           "ORDER BY id")) {
    const size_t key_end = row.find('|');
    out[row.substr(0, key_end)].second += "\nevent " + row.substr(key_end);
  }
  return out;
}

// Lines an append cannot follow: the file is parsed whole again. Written one
// write at a time (some writes end inside a line, as an agent's writes may),
// with the watcher's sync after each, the index holds after every write the
// rows a fresh sync of the bytes so far writes, with full-text entries that
// match the messages; and a message whose stored row the write leaves as it
// was keeps its row id, so the whole parse wrote only what changed.
TEST(AppendPropertyTest, LinesThatNeedAFullParseWriteOnlyTheChangedRows) {
  base::SetLogOutputDiscard();
  TempDir template_dir;
  const std::string empty_index = template_dir.path() + "/sessions.db";
  ASSERT_TRUE(db::DB::Open(empty_index).ok());

  using nlohmann::json;
  auto stamp = [](int second) {
    char ts[48];  // room for any int the format could be given
    std::snprintf(ts, sizeof ts, "2026-02-10T08:%02d:%02d.000Z", second / 60, second % 60);
    return std::string(ts);
  };
  const std::string sid = "7a1d0c52-1d7e-4f0a-9c61-0a6f2e9d4b11";
  auto claude = [&](std::string_view type, int n, int parent, json message, json extra = json::object()) {
    json line = {{"type", std::string(type)},
                 {"uuid", "u" + std::to_string(n)},
                 {"parentUuid", parent < 0 ? json(nullptr) : json("u" + std::to_string(parent))},
                 {"sessionId", sid},
                 {"version", "2.1.42"},
                 {"cwd", "/work/app"},
                 {"timestamp", stamp(n)},
                 {"message", std::move(message)}};
    line.update(extra);
    return line.dump() + "\n";
  };
  auto prompt = [&](int n, int parent, std::string_view text) {
    return claude("user", n, parent, {{"role", "user"}, {"content", std::string(text)}});
  };
  auto reply = [&](int n, int parent, json content) {
    return claude("assistant", n, parent,
                  {{"id", "msg_" + std::to_string(n)},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", "claude-opus-4-6"},
                   {"content", std::move(content)},
                   {"stop_reason", "end_turn"},
                   {"usage", {{"input_tokens", 6}, {"output_tokens", 10 + n}}}},
                  {{"requestId", "req_" + std::to_string(n)}});
  };
  auto text = [](std::string_view t) { return json::array({{{"type", "text"}, {"text", std::string(t)}}}); };
  // A conversation of a few turns that the cases go on from.
  std::string claude_start;
  for (int i = 0; i < 8; i += 2) {
    claude_start += prompt(i, i - 1, "question number " + std::to_string(i));
    claude_start += reply(i + 1, i, text("answer number " + std::to_string(i + 1)));
  }
  const json task_call = json::array({{{"type", "text"}, {"text", "Asking a helper."}},
                                      {{"type", "tool_use"},
                                       {"id", "toolu_task1"},
                                       {"name", "Task"},
                                       {"input", {{"description", "look"}, {"prompt", "look around"}}}}});
  const std::string agent_result = claude(
      "user", 10, 9,
      {{"role", "user"},
       {"content", json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "toolu_task1"},
                                 {"content", json::array({{{"type", "text"}, {"text", "found it"}}})}}})}},
      {{"toolUseResult", {{"agentId", "b7c1"}, {"status", "completed"}}}});

  auto codex = [&](int second, std::string_view type, const json& payload) {
    return json{{"timestamp", stamp(second)}, {"type", std::string(type)}, {"payload", payload}}.dump() +
           "\n";
  };
  auto codex_message = [](std::string_view role, std::string_view t) {
    return json{
        {"type", "message"},
        {"role", std::string(role)},
        {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", std::string(t)}}}}};
  };
  auto token_count = [](int output) {
    return json{{"type", "token_count"},
                {"info",
                 {{"last_token_usage",
                   {{"input_tokens", 100}, {"output_tokens", output}, {"total_tokens", 100 + output}}},
                  {"total_token_usage",
                   {{"input_tokens", 100}, {"output_tokens", output}, {"total_tokens", 100 + output}}}}}};
  };
  std::string codex_start =
      codex(
          0, "session_meta",
          {{"id", "0195a1b2-0000-7000-8000-00000000b001"}, {"cwd", "/work/app"}, {"cli_version", "0.77.0"}}) +
      codex(1, "turn_context", {{"cwd", "/work/app"}, {"model", "gpt-5"}});
  for (int i = 0; i < 4; ++i) {
    codex_start +=
        codex(2 + 2 * i, "response_item", codex_message("user", "question number " + std::to_string(i)));
    codex_start +=
        codex(3 + 2 * i, "response_item", codex_message("assistant", "answer number " + std::to_string(i)));
  }
  auto halves = [](const std::string& line) {
    return std::vector<std::string>{line.substr(0, line.size() / 2), line.substr(line.size() / 2)};
  };

  const CorpusFile claude_file{"", "claude", "-work-app/" + sid + ".jsonl"};
  const CorpusFile codex_file{
      "", "codex", "2026/01/01/rollout-2026-02-10T08-00-00-0195a1b2-0000-7000-8000-00000000b001.jsonl"};
  struct Case {
    std::string name;
    const CorpusFile* file;
    std::vector<std::string> writes;
  };
  std::vector<Case> cases;
  {
    // The first half is in the file when it is parsed whole.
    const std::vector<std::string> split = halves(prompt(8, 7, "a prompt written in two writes"));
    cases.push_back({"claude: a line completed by a second write",
                     &claude_file,
                     {claude_start + split[0], split[1], reply(9, 8, text("done"))}});
  }
  cases.push_back({"claude: a sub-agent's result for a call made before the offset",
                   &claude_file,
                   {claude_start + prompt(8, 7, "ask a helper") + reply(9, 8, task_call), agent_result,
                    reply(11, 10, text("The helper found it."))}});
  cases.push_back({"claude: lines that join the conversation further up",
                   &claude_file,
                   {claude_start, prompt(8, 3, "back to the second answer"), reply(9, 8, text("a branch")),
                    prompt(10, 9, "go on")}});
  {
    // Two calls of one reply, their results in two writes: after the first,
    // whether the session still waits on a tool needs the whole file.
    const json two_calls = json::array({{{"type", "tool_use"},
                                         {"id", "toolu_a"},
                                         {"name", "Read"},
                                         {"input", {{"file_path", "/work/app/a"}}}},
                                        {{"type", "tool_use"},
                                         {"id", "toolu_b"},
                                         {"name", "Read"},
                                         {"input", {{"file_path", "/work/app/b"}}}}});
    auto result = [&](int n, int parent, std::string_view id, std::string_view body) {
      return claude("user", n, parent,
                    {{"role", "user"},
                     {"content", json::array({{{"type", "tool_result"},
                                               {"tool_use_id", std::string(id)},
                                               {"content", std::string(body)}}})}});
    };
    cases.push_back({"claude: results of parallel calls in separate writes",
                     &claude_file,
                     {claude_start + prompt(8, 7, "read both") + reply(9, 8, two_calls),
                      result(10, 9, "toolu_a", "text of a"), result(11, 10, "toolu_b", "text of b"),
                      reply(12, 11, text("Both read."))}});
  }
  cases.push_back({"claude: the first prompt after a session stored without one",
                   &claude_file,
                   {reply(1, -1, text("answer number 1")) + reply(2, 1, text("answer number 2")),
                    prompt(3, 2, "a first question number 3 at last"), reply(4, 3, text("answer 4"))}});
  {
    std::vector<std::string> w = {codex_start + codex(10, "event_msg", {{"type", "task_started"}})};
    w.push_back(codex(11, "response_item", codex_message("user", "one more")));
    w.push_back(codex(12, "response_item", codex_message("assistant", "here it is")));
    // The token count makes the file parsed whole while the next line is
    // half written.
    const std::vector<std::string> split =
        halves(codex(14, "response_item", codex_message("user", "split prompt")));
    w.push_back(codex(13, "event_msg", token_count(40)) + split[0]);
    w.push_back(split[1]);
    w.push_back(codex(15, "response_item", codex_message("assistant", "and its answer")));
    w.push_back(codex(16, "event_msg", token_count(55)));
    w.push_back(codex(17, "event_msg", {{"type", "task_complete"}}));
    cases.push_back(
        {"codex: token counts for a message before the offset, a line in two writes", &codex_file, w});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Home home(dir, *c.file, empty_index);
    ASSERT_TRUE(home.ok());
    std::string written;
    int64_t full_parses = 0;
    int64_t kept = 0;
    auto exec = [&](const char* sql) {
      base::Status st = home.db().Update([&](db::sql::Tx& tx) { return tx.conn().Exec(sql); });
      EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    };
    // Every message row a sync inserts (a rewritten row is inserted again).
    exec("CREATE TABLE written_messages (k TEXT)");
    exec(
        "CREATE TRIGGER note_written AFTER INSERT ON messages BEGIN INSERT INTO written_messages VALUES "
        "(new.session_id || '#' || new.ordinal); END");
    for (size_t i = 0; i < c.writes.size(); ++i) {
      SCOPED_TRACE("after write " + std::to_string(i + 1));
      const auto before = StoredMessages(home.db());
      written += c.writes[i];
      home.Write(c.writes[i], i > 0);
      home.StampSecond(static_cast<int64_t>(i));
      exec("DELETE FROM written_messages");
      home.SyncChanged();
      if (i > 0) full_parses += home.Metrics().full_parses;
      const auto after = StoredMessages(home.db());
      // The sync wrote no message that is not new or changed (a changed
      // one may also be changed in place); the others keep their rows.
      std::vector<std::string> changed;
      for (const auto& [key, stored] : after) {
        auto old = before.find(key);
        if (old == before.end() || old->second.second != stored.second) {
          changed.push_back(key);
          continue;
        }
        EXPECT_EQ(stored.first, old->second.first) << "the unchanged message " << key << " has a new row";
        ++kept;
      }
      std::vector<std::string> rewritten = opstest::Rows(home.db(), "SELECT k FROM written_messages");
      std::sort(rewritten.begin(), rewritten.end());
      if (i > 0) {
        for (const std::string& key : rewritten) {
          EXPECT_TRUE(std::binary_search(changed.begin(), changed.end(), key))
              << "the unchanged message " << key << " was written again";
        }
      }
      // The full-text entries are those of the stored messages: no entry
      // of a removed row is left behind, none of a new row is missing.
      base::Status fts = home.db().Update([](db::sql::Tx& tx) {
        return tx.conn().Exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
      });
      EXPECT_TRUE(fts.ok()) << fts.message();
      EXPECT_EQ(QueryInt(home.db(), "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'number'"),
                QueryInt(home.db(), "SELECT COUNT(*) FROM messages WHERE content LIKE '%number%'"));
      EXPECT_EQ(
          QueryInt(
              home.db(),
              "SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM message_search_keys k WHERE "
              "k.message_id = m.id)"),
          0);
      ExpectRowsOfAFreshSync(home, *c.file, written, static_cast<int64_t>(i), empty_index);
    }
    // The case takes the road it is here for: some write was parsed whole,
    // and rows were left as they were.
    EXPECT_GT(full_parses, 0);
    EXPECT_GT(kept, 0);
  }
  base::SetLogOutputStderr();
}

// A rollout whose whole first turn (the instructions, the environment and
// the prompt as user messages, then the prompt's event) is written again
// after the last turn, as a client that replays a conversation does, three
// times over, a line at a time: after every line the rows are those of a
// fresh sync of the same bytes. The lines are a real session's; each loop
// gets its own call ids.
TEST(AppendPropertyTest, RolloutWhoseFirstTurnRepeatsIsAppendedLineByLine) {
  base::SetLogOutputDiscard();
  TempDir template_dir;
  const std::string empty_index = template_dir.path() + "/sessions.db";
  ASSERT_TRUE(db::DB::Open(empty_index).ok());
  // One with tool calls between the prompts, one with only turn contexts.
  for (const std::string& source :
       {kCorpus + "/codex/codemie/sessions/2026/01/02/"
                  "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
        kCorpus + "/codex/simonw-claude-code-transcripts/sample_codex_session.jsonl"}) {
    SCOPED_TRACE(source);
    const std::string data = ReadAll(source);
    ASSERT_FALSE(data.empty()) << source;
    std::vector<std::string> src_lines;
    for (size_t start = 0; start < data.size();) {
      size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size() - 1;
      src_lines.push_back(data.substr(start, end + 1 - start));
      start = end + 1;
    }
    ASSERT_GT(src_lines.size(), 4u);
    std::vector<std::string> lines = {src_lines[0]};  // the session's header once
    for (int loop = 0; loop < 3; ++loop) {
      for (size_t i = 1; i < src_lines.size(); ++i) {
        std::string l = src_lines[i];
        // "call_" ids made unique per loop; the rest of the line as written.
        for (size_t at = l.find("\"call_"); at != std::string::npos; at = l.find("\"call_", at + 7)) {
          l.insert(at + 6, "l" + std::to_string(loop));
        }
        lines.push_back(std::move(l));
      }
    }
    // Each under a rollout's name, which discovery looks for.
    const CorpusFile f{"", "codex",
                       "2026/01/01/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl"};
    ExpectLineByLineEqualsFreshSync(f, lines, empty_index);
  }
  base::SetLogOutputStderr();
}

}  // namespace
}  // namespace tarnwick::sync
