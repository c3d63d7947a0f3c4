#include "internal/sync/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/search.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/discovery.h"
#include "internal/parser/project.h"
#include "internal/sync/internal.h"
#include "internal/sync/pairing.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;

const std::string kEngineCorpus = testutil::CorpusDir();

class EngineTempDir {
 public:
  EngineTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-sync-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~EngineTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<db::DB> OpenEngineDB(const std::string& dir) {
  auto opened = db::DB::Open(dir + "/sessions.db");
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  return std::move(*opened);
}

int64_t Count(db::DB& d, std::string_view sql) {
  auto lease = d.Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  auto n = lease->conn().QueryInt(sql);
  EXPECT_TRUE(n.ok()) << n.status().message();
  return n.ok() && *n ? **n : -1;
}

AgentDirs CorpusDirs() {
  return AgentDirs{
      {"claude",
       {kEngineCorpus + "/claude-code", kEngineCorpus + "/claude-code/claude-code-log/real_projects"}},
      {"codex",
       {kEngineCorpus + "/codex/codemie/sessions", kEngineCorpus + "/codex/openai-codex",
        kEngineCorpus + "/codex/simonw-claude-code-transcripts"}},
  };
}

// What the index must hold after a sync of `dirs`, counted straight from the
// parsers' output: one row per distinct session, every message except the
// user messages that carried only tool results, and their tool calls. This
// checks that the sync stores what the parsers give; whether the parsers
// give what the records hold is checked against hand-counted files below
// (CorpusFilesHoldWhatTheirRecordsSay).
struct Expected {
  int64_t files = 0;
  int64_t sessions = 0;
  int64_t messages = 0;
  int64_t tool_calls = 0;
};

void AddResult(const parser::ParseResult& r, std::set<std::string>* ids, Expected* e) {
  if (!ids->insert(r.session.id).second) return;
  ++e->sessions;
  for (const parser::ParsedMessage& m : r.messages) {
    if (m.role == "user" && !m.tool_results.empty() && base::TrimSpace(m.content).empty()) continue;
    ++e->messages;
    e->tool_calls += static_cast<int64_t>(m.tool_calls.size());
  }
}

Expected CountFromFiles(const AgentDirs& dirs) {
  Expected e;
  std::set<std::string> ids;
  for (const std::string& root : dirs.at("claude")) {
    for (const parser::DiscoveredFile& f : parser::DiscoverClaudeProjects(root)) {
      ++e.files;
      auto parsed = parser::claudeParseWithExclusions(f.path, "p", "local");
      EXPECT_TRUE(parsed.ok()) << f.path;
      if (!parsed.ok()) continue;
      for (const parser::ParseResult& r : parsed->results) AddResult(r, &ids, &e);
    }
  }
  for (const std::string& root : dirs.at("codex")) {
    for (const parser::DiscoveredFile& f : parser::DiscoverCodexSessions(root)) {
      ++e.files;
      auto parsed = parser::ParseCodexSession(f.path, "local", false);
      EXPECT_TRUE(parsed.ok()) << f.path;
      if (parsed.ok() && *parsed) AddResult(**parsed, &ids, &e);
    }
  }
  return e;
}

void ExpectIndexHolds(db::DB& d, const Expected& e) {
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM sessions"), e.sessions);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM messages"), e.messages);
  EXPECT_EQ(Count(d, "SELECT COUNT(*) FROM tool_calls"), e.tool_calls);
}

class QuietLog : public ::testing::Test {
 protected:
  void SetUp() override { base::SetLogOutputDiscard(); }
  void TearDown() override { base::SetLogOutputStderr(); }
};

using CorpusSyncTest = QuietLog;

TEST_F(CorpusSyncTest, FullSyncThenNoChangeResync) {
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  const AgentDirs dirs = CorpusDirs();
  const Expected want = CountFromFiles(dirs);
  ASSERT_GT(want.files, 50);
  ASSERT_GT(want.tool_calls, 100);

  auto engine = NewEngine(d.get(), dirs, "local", {});
  std::vector<Progress> seen;
  SyncStats first = engine->SyncAll(base::Context::Background(), [&](Progress p) { seen.push_back(p); });
  EXPECT_EQ(first.failed, 0);
  EXPECT_FALSE(first.aborted);
  EXPECT_EQ(first.total_sessions, want.files);
  EXPECT_EQ(first.synced, want.sessions);
  ExpectIndexHolds(*d, want);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().sessions_total, want.files);
  EXPECT_EQ(seen.back().phase, "done");
  EXPECT_EQ(seen.back().sessions_done, want.files);
  EXPECT_FALSE(engine->LastSync().IsZero());
  EXPECT_GT(engine->LastPassMetrics().full_parses, 0);

  // Nothing changed: every source is skipped without being parsed, each
  // reported as done, and nothing is written to the file (a commit by
  // another connection would move the version this one sees).
  auto side = db::sql::Conn::Open(tmp.path() + "/sessions.db", db::sql::ConnOptions{.writer = false});
  ASSERT_TRUE(side.ok()) << side.status().message();
  auto version = [&] {
    auto v = side->QueryInt("PRAGMA data_version");
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->value_or(-1) : -1;
  };
  const int64_t version_before = version();
  seen.clear();
  SyncStats second = engine->SyncAll(base::Context::Background(), [&](Progress p) { seen.push_back(p); });
  EXPECT_EQ(version(), version_before);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 0);
  EXPECT_EQ(second.skipped, want.files);
  EXPECT_EQ(second.files_discovered, first.files_discovered);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().phase, "done");
  EXPECT_EQ(seen.back().sessions_done, want.files);
  PassMetrics m = engine->LastPassMetrics();
  EXPECT_EQ(m.full_parses, 0);
  EXPECT_EQ(m.append_parses, 0);
  EXPECT_EQ(m.bytes_hashed, 0);
  ExpectIndexHolds(*d, want);
}

// The writes index each message from its text in memory and tell its search
// key from the message itself; what a sync leaves must be what the stored
// rows define: the full-text index that tokenizing every stored text again
// gives, and for every message the key the SQL form of the definition reads
// off its row. (Messages the search hides are in SessionBatchTest: the
// parsers keep none of these records' own.)
TEST_F(CorpusSyncTest, FullTextAndSearchKeysAreWhatTheRowsDefine) {
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), CorpusDirs(), "local", {});
  SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
  ASSERT_EQ(stats.failed, 0);
  const int64_t messages = Count(*d, "SELECT COUNT(*) FROM messages");
  ASSERT_GT(messages, 500);
  ASSERT_TRUE(d->Update([](db::sql::Tx& tx) {
                 return tx.Exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
               }).ok());
  const std::string defined = fmt::format(
      "SELECT m.id, s.rowid, m.ordinal, (m.is_system = 0 AND {}), d.sz FROM messages m "
      "JOIN sessions s ON s.id = m.session_id LEFT JOIN messages_fts_docsize d ON d.id = m.id",
      db::SystemPrefixSQL("m.content", "m.role"));
  const std::string stored =
      "SELECT message_id, session_rowid, ordinal, searchable, doc_size FROM message_search_keys";
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM message_search_keys"), messages);
  EXPECT_EQ(Count(*d, fmt::format("SELECT COUNT(*) FROM ({} EXCEPT {})", defined, stored)), 0);
  EXPECT_EQ(Count(*d, fmt::format("SELECT COUNT(*) FROM ({} EXCEPT {})", stored, defined)), 0);
}

// A pass over this many files reads the stored facts once up front; what
// changed after that read, on disk or in the index, must still be noticed.
TEST_F(CorpusSyncTest, ChangesAreFoundByAPassOverManyFiles) {
  EngineTempDir home;
  const fs::path claude = fs::path(home.path()) / "claude";
  const fs::path codex = fs::path(home.path()) / "codex";
  fs::copy(kEngineCorpus + "/claude-code/claude-code-log/real_projects", claude, fs::copy_options::recursive);
  fs::copy(kEngineCorpus + "/codex/codemie/sessions", codex, fs::copy_options::recursive);
  const AgentDirs dirs{{"claude", {claude.string()}}, {"codex", {codex.string()}}};
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), dirs, "local", {});
  SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  ASSERT_EQ(first.failed, 0);
  ASSERT_GE(first.total_sessions, 40);

  auto stored = [&](const std::string& column, const std::string& where) {
    auto lease = d->Reader()->Acquire();
    EXPECT_TRUE(lease.ok());
    auto stmt = lease->conn().Prepare("SELECT " + column + " FROM sessions WHERE " + where);
    EXPECT_TRUE(stmt.ok());
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok() && *row) << where;
    return stmt->Text(0);
  };
  auto mtimeNs = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  };
  std::vector<fs::path> claude_files, codex_files;
  for (const auto& e : fs::recursive_directory_iterator(claude)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".jsonl" && !name.starts_with("agent-") &&
        e.path().parent_path().filename() != "subagents") {
      claude_files.push_back(e.path());
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(codex)) {
    if (e.path().extension() == ".jsonl") codex_files.push_back(e.path());
  }
  std::sort(claude_files.begin(), claude_files.end());
  std::sort(codex_files.begin(), codex_files.end());
  ASSERT_GE(claude_files.size(), 2u);
  ASSERT_GE(codex_files.size(), 1u);

  // A Claude Code file and a Codex file touched (same size, new time), and a
  // stored Claude Code session whose project was lost.
  const fs::path touched_claude = claude_files[0], touched_codex = codex_files[0];
  const std::string lost_project_id = claude_files[1].stem().string();
  for (const fs::path& p : {touched_claude, touched_codex}) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(30));
  }
  ASSERT_TRUE(d->Update([&](db::sql::Tx& tx) {
                 return tx.Exec("UPDATE sessions SET project = '' WHERE id = ?", {lost_project_id});
               }).ok());

  SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(stored("file_mtime", "id = '" + touched_claude.stem().string() + "'"), mtimeNs(touched_claude));
  EXPECT_EQ(stored("file_mtime", "file_path = '" + touched_codex.string() + "'"), mtimeNs(touched_codex));
  EXPECT_NE(stored("project", "id = '" + lost_project_id + "'"), "");

  // Now nothing is left to do.
  SyncStats third = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(third.synced, 0);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
  EXPECT_EQ(engine->LastPassMetrics().append_parses, 0);
}

// A few corpus files whose records were read by hand: which messages the
// index must hold (roles in order) and which tool calls (their ids, as the
// records give them), so a parser that drops or merges wrongly fails here
// however the sync treats its output.
struct HandCounted {
  std::string agent;   // "claude" or "codex"
  std::string source;  // below the corpus
  std::string into;    // below the agent's root in the temporary home
  std::vector<std::string> roles;
  std::vector<std::string> tool_use_ids;
};

std::vector<std::string> Column(db::DB& d, std::string_view sql, const std::string& arg) {
  std::vector<std::string> out;
  auto lease = d.Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return out;
  auto stmt = lease->conn().Prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  if (!stmt.ok()) return out;
  EXPECT_TRUE(stmt->BindAll({arg}).ok());
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok() || !*row) break;
    out.push_back(stmt->Text(0));
  }
  return out;
}

// A session in the trash is skipped while its file is unchanged, as any
// other session is (it was parsed again on every full sync), whether the
// pass reads the stored facts up front (many sources) or asks the index per
// source (few); one whose stored project needs naming again is parsed and
// stays in the trash.
TEST_F(CorpusSyncTest, TrashedSessionIsSkippedWhileItsFileIsUnchanged) {
  const std::string many = kEngineCorpus + "/claude-code/claude-code-log/real_projects";
  struct {
    std::string name;
    bool many_sources;
    bool lose_project;
    int64_t want_synced;
  } cases[] = {
      {"many sources", true, false, 0},
      {"few sources", false, false, 0},
      {"many sources, project lost", true, true, 1},
      {"few sources, project lost", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTempDir home;
    const fs::path claude = fs::path(home.path()) / "claude";
    if (c.many_sources) {
      fs::copy(many, claude, fs::copy_options::recursive);
    } else {
      fs::create_directories(claude / "-home-dev-app");
      fs::copy_file(many + "/-experiments-ideas/03eb5929-52b3-4b13-ada3-b93ae35806b8.jsonl",
                    claude / "-home-dev-app" / "03eb5929-52b3-4b13-ada3-b93ae35806b8.jsonl");
    }
    EngineTempDir tmp;
    auto d = OpenEngineDB(tmp.path());
    auto engine = NewEngine(d.get(), {{"claude", {claude.string()}}}, "local", {});
    SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
    ASSERT_EQ(first.failed, 0);
    ASSERT_EQ(c.many_sources, first.total_sessions >= 32) << first.total_sessions;
    // A session its file is named after.
    std::vector<std::string> ids = Column(*d,
                                          "SELECT id FROM sessions WHERE message_count > 0 AND "
                                          "substr(file_path, -length(id) - 7) = ? || id || '.jsonl' "
                                          "ORDER BY id LIMIT 1",
                                          "/");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(d->SoftDeleteSession(ids[0]).ok());
    if (c.lose_project) {
      ASSERT_TRUE(d->Update([&](db::sql::Tx& tx) {
                     return tx.Exec("UPDATE sessions SET project = '' WHERE id = ?", {ids[0]});
                   }).ok());
    }

    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      SyncStats again = engine->SyncAll(base::Context::Background(), nullptr);
      EXPECT_EQ(again.failed, 0);
      // Once named again, the session is as unchanged as the rest.
      EXPECT_EQ(again.synced, pass == 0 ? c.want_synced : 0);
      EXPECT_EQ(again.skipped, again.total_sessions - again.synced);
      EXPECT_EQ(engine->LastPassMetrics().full_parses, pass == 0 ? c.want_synced : 0);
      EXPECT_EQ(Column(*d, "SELECT id FROM sessions WHERE deleted_at IS NOT NULL AND project != ?", ""),
                std::vector<std::string>{ids[0]});
    }
  }
}

TEST_F(CorpusSyncTest, CorpusFilesHoldWhatTheirRecordsSay) {
  const std::vector<HandCounted> files = {
      // A prompt, a reply streamed as two chunks of one message id (a text,
      // then a web search), two more searches and a summary; the three
      // tool-result-only user lines are not messages of their own. Its first
      // line's parent names no line of the file, so it is read in file order.
      {"claude",
       "claude-code/claude-code-log/real_projects/-src-experiments-claude_p/"
       "256ba646-2c15-437a-98e9-4171aafd030e.jsonl",
       "-src-experiments-claude_p/256ba646-2c15-437a-98e9-4171aafd030e.jsonl",
       {"user", "assistant", "assistant", "assistant", "assistant"},
       {"toolu_017z6xmoEQRAZQqJCiPEZWkQ", "toolu_012gg8SBHGzrj98iNA3voXWc",
        "toolu_01TKFgpJyqGnPJbugcTafobV"}},
      // Two meta caveats, a /clear command and two local-command outputs
      // are dropped; the /model command stays as a user message; two replies
      // of two chunks each carry a Read and an Edit.
      {"claude",
       "claude-code/claude-code-log/real_projects/-Users-dain-workspace-danieldemmel-me-next/"
       "4379d1bf-ccb1-414e-a856-9791b73f3af2.jsonl",
       "-Users-dain-workspace-danieldemmel-me-next/4379d1bf-ccb1-414e-a856-9791b73f3af2.jsonl",
       {"user", "assistant", "assistant", "assistant", "user"},
       {"toolu_01D2scut4TuYUSQW73hY2dEt", "toolu_014mfsGes3NjR4YGWt6qnPDN"}},
      // The AGENTS.md and environment messages are dropped; one prompt, then
      // three shell calls, each a message of its own; reasoning items and
      // events are not messages.
      {"codex",
       "codex/codemie/sessions/2026/01/02/"
       "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
       "2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
       {"user", "assistant", "assistant", "assistant"},
       {"call_1sXxutbQI29Z41aSr0GPiMSO", "call_GJwkZaB7U9xw2agS4AgfU0iw", "call_M3SFIF0fMmhRrfLf0jqKywgV"}},
  };
  EngineTempDir tmp;
  const std::string claude_root = tmp.path() + "/home/.claude/projects";
  const std::string codex_root = tmp.path() + "/home/.codex/sessions";
  for (const HandCounted& f : files) {
    fs::path to = fs::path(f.agent == "claude" ? claude_root : codex_root) / f.into;
    fs::create_directories(to.parent_path());
    fs::copy_file(kEngineCorpus + "/" + f.source, to);
  }
  auto d = OpenEngineDB(tmp.path());
  auto engine =
      NewEngine(d.get(), AgentDirs{{"claude", {claude_root}}, {"codex", {codex_root}}}, "local", {});
  SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(stats.failed, 0);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sessions"), static_cast<int64_t>(files.size()));
  for (const HandCounted& f : files) {
    SCOPED_TRACE(f.source);
    const std::string path = (fs::path(f.agent == "claude" ? claude_root : codex_root) / f.into).string();
    std::vector<std::string> ids = Column(*d, "SELECT id FROM sessions WHERE file_path = ?", path);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Column(*d, "SELECT role FROM messages WHERE session_id = ? ORDER BY ordinal", ids[0]), f.roles);
    EXPECT_EQ(Column(*d,
                     "SELECT t.tool_use_id FROM tool_calls t JOIN messages m ON m.id = t.message_id "
                     "WHERE t.session_id = ? ORDER BY m.ordinal, t.id",
                     ids[0]),
              f.tool_use_ids);
  }
}

// Claude Code's sub-agents of the older releases, synced in place: every
// record of the coderabbit-review-helper folder ran in
// /Users/dain/workspace/coderabbit-review-helper, and each of its 29
// agent-*.jsonl files is a sub-agent of the session its records name, three
// of them a single reply with no prompt. Over the whole folder tree, a
// sub-agent whose parent is listed has its parent's project. (Most of the
// folder's session files are empty: their rows hold no message, are never
// listed, and take the folder's name.)
TEST_F(CorpusSyncTest, OlderSubagentFilesSitUnderTheirParentsProject) {
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(
      d.get(), AgentDirs{{"claude", {kEngineCorpus + "/claude-code/claude-code-log/real_projects"}}}, "local",
      {});
  SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
  ASSERT_EQ(stats.failed, 0);
  const std::string folder = "%/-Users-dain-workspace-coderabbit-review-helper/%";
  EXPECT_EQ(Column(*d, "SELECT DISTINCT project FROM sessions WHERE file_path LIKE ? AND message_count > 0",
                   folder),
            std::vector<std::string>{"coderabbit_review_helper"});
  EXPECT_EQ(Column(*d,
                   "SELECT COUNT(*) FROM sessions WHERE file_path LIKE ? AND id LIKE 'agent-%' "
                   "AND relationship_type = 'subagent' AND parent_session_id IS NOT NULL",
                   folder),
            std::vector<std::string>{"29"});
  const struct {
    std::string id, parent;
  } one_reply[] = {
      {"agent-1674bc8c", "5b97e2d4-d624-4af2-9fb8-7fc02540282a"},
      {"agent-5e37fdd5", "4227a68e-2b1f-4923-b824-6e04a67f77c1"},
      {"agent-659acfed", "4227a68e-2b1f-4923-b824-6e04a67f77c1"},
  };
  for (const auto& c : one_reply) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Column(*d,
                     "SELECT project || '|' || relationship_type || '|' || parent_session_id FROM sessions "
                     "WHERE id = ?",
                     c.id),
              std::vector<std::string>{"coderabbit_review_helper|subagent|" + c.parent});
  }
  EXPECT_EQ(Column(*d,
                   "SELECT c.id FROM sessions c JOIN sessions p ON p.id = c.parent_session_id "
                   "WHERE c.relationship_type = ? AND c.project != p.project AND c.message_count > 0 "
                   "AND p.message_count > 0",
                   "subagent"),
            std::vector<std::string>{});
}

TEST_F(CorpusSyncTest, CancelledSyncLeavesAnIndexANextSyncCompletes) {
  EngineTempDir tmp;
  const AgentDirs dirs = CorpusDirs();
  const Expected want = CountFromFiles(dirs);
  {
    auto d = OpenEngineDB(tmp.path());
    auto engine = NewEngine(d.get(), dirs, "local", {});
    base::WithCancelResult cancel = base::WithCancel(base::Context::Background());
    std::string last_phase;
    SyncStats stats = engine->SyncAll(cancel.ctx, [&](Progress p) {
      last_phase = p.phase;
      if (p.sessions_done == 20) cancel.cancel();
    });
    EXPECT_TRUE(stats.aborted);
    EXPECT_EQ(last_phase, "done");  // the collector still finishes
    EXPECT_TRUE(engine->LastSync().IsZero());
    EXPECT_LT(Count(*d, "SELECT COUNT(*) FROM sessions"), want.sessions);
  }
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), dirs, "local", {});
  SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_FALSE(stats.aborted);
  EXPECT_EQ(stats.failed, 0);
  ExpectIndexHolds(*d, want);
}

TEST_F(CorpusSyncTest, CancelledBeforeTheCall) {
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), CorpusDirs(), "local", {});
  base::WithCancelResult cancel = base::WithCancel(base::Context::Background());
  cancel.cancel();
  int calls = 0;
  SyncStats stats = engine->SyncAll(cancel.ctx, [&](Progress) { ++calls; });
  base::JsonWriter w;
  WriteJson(w, stats);
  EXPECT_EQ(w.str(), R"({"total_sessions":0,"synced":0,"skipped":0,"failed":0,"aborted":true})");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(engine->LastSync().IsZero());
}

// ---- Appends and the skip cache over files the test may change ----

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines, size_t from, size_t to,
                bool append) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  for (size_t i = from; i < to; ++i) out << lines[i] << "\n";
}

struct MessageRow {
  int64_t ordinal;
  std::string role, content;
  bool operator==(const MessageRow&) const = default;
};

std::vector<MessageRow> Messages(db::DB& d, const std::string& id) {
  auto msgs = d.GetAllMessages(base::Context::Background(), id);
  EXPECT_TRUE(msgs.ok());
  std::vector<MessageRow> out;
  for (const db::Message& m : *msgs) out.push_back({m.ordinal, m.role, m.content});
  return out;
}

using AppendSyncTest = QuietLog;

// A grown file is appended to from its stored offset and ends up exactly as
// a fresh index built from the whole file.
TEST_F(AppendSyncTest, GrownFilesAreAppendedAndMatchAFullParse) {
  struct Case {
    std::string agent, source, rel;
  } cases[] = {
      {"claude",
       kEngineCorpus +
           "/claude-code/claude-code-log/real_projects/-Users-dain-workspace-coderabbit-review-helper",
       "proj/"},
      {"codex", kEngineCorpus + "/codex/codemie/sessions/2026/01/02", "2026/01/02/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // The largest JSONL file of the source directory.
    std::string src;
    uintmax_t best = 0;
    for (const auto& entry : fs::directory_iterator(c.source)) {
      if (entry.path().extension() == ".jsonl" && entry.file_size() > best &&
          !entry.path().filename().string().starts_with("agent-")) {
        best = entry.file_size();
        src = entry.path().string();
      }
    }
    ASSERT_FALSE(src.empty());
    std::vector<std::string> lines = ReadLines(src);
    ASSERT_GT(lines.size(), 10u);

    EngineTempDir tmp;
    const std::string root = tmp.path() + "/root";
    fs::create_directories(root + "/" + c.rel);
    const std::string file = root + "/" + c.rel + fs::path(src).filename().string();
    AgentDirs dirs{{c.agent, {root}}};

    auto d = OpenEngineDB(tmp.path());
    auto engine = NewEngine(d.get(), dirs, "local", {});
    WriteLines(file, lines, 0, lines.size() / 2, false);
    SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
    ASSERT_EQ(first.failed, 0);
    ASSERT_EQ(first.synced, 1);

    WriteLines(file, lines, lines.size() / 2, lines.size(), true);
    SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(second.synced, 1);
    EXPECT_EQ(engine->LastPassMetrics().append_parses, 1);

    // The same file synced into a fresh index in one go.
    EngineTempDir fresh;
    auto d2 = OpenEngineDB(fresh.path());
    auto engine2 = NewEngine(d2.get(), dirs, "local", {});
    ASSERT_EQ(engine2->SyncAll(base::Context::Background(), nullptr).failed, 0);
    for (std::string_view table : {"sessions", "messages", "tool_calls"}) {
      std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
      EXPECT_EQ(Count(*d, sql), Count(*d2, sql)) << table;
    }
    auto lease = d2->Reader()->Acquire();
    auto stmt =
        lease->conn().Prepare("SELECT id, message_count, user_message_count, file_size FROM sessions");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->Step()) {
      std::string sid = stmt->Text(0);
      EXPECT_EQ(Messages(*d, sid), Messages(*d2, sid)) << sid;
      auto appended = d->GetSessionForIncremental(file);
      if (appended && appended->id == sid) {
        EXPECT_EQ(appended->msg_count, stmt->Int(1));
        EXPECT_EQ(appended->user_msg_count, stmt->Int(2));
        EXPECT_EQ(appended->file_size, stmt->Int(3));
      }
    }
  }
}

using WriteFailureTest = QuietLog;

// A session whose index write fails inside a batch counts as failed, leaves
// nothing behind (so it is not mistaken for stored and skipped later), and
// does not take its batch neighbours down with it; the next sync writes it.
TEST_F(WriteFailureTest, FailedSessionIsCountedFailedAndWrittenByTheNextSync) {
  EngineTempDir tmp;
  const std::string root = tmp.path() + "/codex";
  fs::create_directories(root);
  // One corpus session and a copy of it under another id.
  const std::string src = kEngineCorpus +
                          "/codex/codemie/sessions/2026/01/02/"
                          "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl";
  std::string text;
  {
    std::ifstream in(src, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string copy = text;
  const std::string old_id = "019b7f94-51b4-7593-922e-ba12b5b73b52";
  for (size_t at = copy.find(old_id); at != std::string::npos; at = copy.find(old_id, at + 1)) {
    copy.replace(at, old_id.size(), "019b7f94-0000-7593-922e-ba12b5b73b52");
  }
  const std::string files[] = {
      root + "/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
      root + "/rollout-2026-01-02T18-39-45-019b7f94-0000-7593-922e-ba12b5b73b52.jsonl"};
  std::ofstream(files[0], std::ios::binary) << text;
  std::ofstream(files[1], std::ios::binary) << copy;
  std::vector<std::string> ids;
  for (const std::string& f : files) {
    auto parsed = parser::ParseCodexSession(f, "local", false);
    ASSERT_TRUE(parsed.ok() && *parsed) << f;
    ids.push_back((*parsed)->session.id);
  }
  ASSERT_NE(ids[0], ids[1]);
  auto d = OpenEngineDB(tmp.path());
  {
    auto side = db::sql::Conn::Open(tmp.path() + "/sessions.db", db::sql::ConnOptions{.writer = true});
    ASSERT_TRUE(side.ok());
    ASSERT_TRUE(
        side->Exec(fmt::format("CREATE TRIGGER fail_one BEFORE INSERT ON messages WHEN new.session_id = '{}' "
                               "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
                               ids[0]))
            .ok());
  }
  auto engine = NewEngine(d.get(), AgentDirs{{"codex", {root}}}, "local", {});
  SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.synced, 1);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(Count(*d, fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}'", ids[0])), 0);
  EXPECT_EQ(Count(*d, fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", ids[0])), 0);
  EXPECT_GT(Count(*d, fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", ids[1])), 0);

  {
    auto side = db::sql::Conn::Open(tmp.path() + "/sessions.db", db::sql::ConnOptions{.writer = true});
    ASSERT_TRUE(side.ok());
    ASSERT_TRUE(side->Exec("DROP TRIGGER fail_one").ok());
  }
  SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(second.synced, 1);
  EXPECT_EQ(second.skipped, 1);
  EXPECT_GT(Count(*d, fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", ids[0])), 0);
  // The hash taken while parsing is the file's own.
  auto stored = d->GetFileSourceInfoByPath(files[0]);
  ASSERT_TRUE(stored.has_value());
  auto want = ComputeFileHash(files[0]);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(stored->hash, *want);
}

using SkipCacheTest = QuietLog;

void Touch(const std::string& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

// A source that fails is not read again until it changes, also after a
// restart of the engine. The failure is logged with its cause.
TEST_F(SkipCacheTest, FailedSourceIsSkippedUntilItChanges) {
  EngineTempDir tmp;
  const std::string root = tmp.path() + "/gemini";
  fs::create_directories(root + "/tmp/abc/chats");
  const std::string file = root + "/tmp/abc/chats/session-1.json";
  { std::ofstream(file) << R"({"sessionId": "cut short)"; }
  AgentDirs dirs{{"gemini", {root}}};
  std::vector<std::string> lines;
  base::SetLogOutputCallback([&](std::string_view line) { lines.emplace_back(line); });

  auto d = OpenEngineDB(tmp.path());
  {
    auto engine = NewEngine(d.get(), dirs, "local", {});
    SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 1u);
    SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(second.skipped, 1);
    EXPECT_EQ(engine->LastPassMetrics().full_parses, 0);
  }
  bool clear_error = false;
  for (const std::string& line : lines) {
    clear_error |= line.find("sync error: ") != std::string::npos &&
                   line.find("invalid JSON in " + file) != std::string::npos;
  }
  EXPECT_TRUE(clear_error);
  base::SetLogOutputDiscard();

  // A new engine loads the cache the last pass persisted.
  auto engine = NewEngine(d.get(), dirs, "local", {});
  EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 1u);
  EXPECT_EQ(engine->SyncAll(base::Context::Background(), nullptr).skipped, 1);
  Touch(file);
  EXPECT_EQ(engine->SyncAll(base::Context::Background(), nullptr).failed, 1);
  EXPECT_EQ(engine->LastPassMetrics().full_parses, 1);
}

// A file that held nothing is remembered; once it holds a session it is
// parsed, written, and dropped from the cache and its table.
TEST_F(SkipCacheTest, EmptySourceIsRememberedUntilItHoldsASession) {
  EngineTempDir tmp;
  const std::string root = tmp.path() + "/codex";
  fs::create_directories(root);
  const std::string file = root + "/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl";
  { std::ofstream(file) << "\n"; }
  AgentDirs dirs{{"codex", {root}}};
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), dirs, "local", {});
  SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.synced, 0);
  EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 1u);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM skipped_files WHERE file_path <> ''"), 1);
  EXPECT_EQ(engine->SyncAll(base::Context::Background(), nullptr).skipped, 1);

  fs::copy_file(kEngineCorpus + "/codex/codemie/sessions/2026/01/02/" + fs::path(file).filename().string(),
                file, fs::copy_options::overwrite_existing);
  Touch(file);
  SyncStats third = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(third.failed, 0);
  EXPECT_EQ(third.synced, 1);
  EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 0u);
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM skipped_files WHERE file_path <> ''"), 0);
}

// What a build remembered as giving nothing is forgotten by a build that
// parses other agents: the table written without the parsed-agent key (as
// earlier builds wrote it), or under another key, is not loaded, and the
// next pass parses the source again and remembers it under this build's key.
TEST_F(SkipCacheTest, EntriesOfABuildThatParsedOtherAgentsAreDropped) {
  EngineTempDir tmp;
  const std::string root = tmp.path() + "/codex";
  fs::create_directories(root);
  const std::string file = root + "/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl";
  { std::ofstream(file) << "\n"; }
  AgentDirs dirs{{"codex", {root}}};
  auto d = OpenEngineDB(tmp.path());
  {
    auto engine = NewEngine(d.get(), dirs, "local", {});
    (void)engine->SyncAll(base::Context::Background(), nullptr);
  }
  const struct {
    const char* name;
    const char* rewrite;
  } cases[] = {
      {"no key (an earlier build)", "DELETE FROM skipped_files WHERE file_path = ''"},
      {"another key", "UPDATE skipped_files SET file_mtime = file_mtime + 1 WHERE file_path = ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto engine = NewEngine(d.get(), dirs, "local", {});
      ASSERT_EQ(engine->SkipCacheSnapshot().count(file), 1u) << "the key written by this build is kept";
    }
    ASSERT_TRUE(d->Update([&](db::sql::Tx& tx) { return tx.Exec(c.rewrite); }).ok());
    auto engine = NewEngine(d.get(), dirs, "local", {});
    EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 0u);
    SyncStats again = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(again.skipped, 0);
    EXPECT_EQ(engine->LastPassMetrics().full_parses, 1);
    EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 1u);
  }
  // The last pass wrote the table again under this build's key.
  auto engine = NewEngine(d.get(), dirs, "local", {});
  EXPECT_EQ(engine->SkipCacheSnapshot().count(file), 1u);
}

// ---- Discovery ----

class FakeProvider : public parser::ProviderBase {
 public:
  FakeProvider(std::string agent, int n, std::shared_ptr<std::atomic<bool>> block)
      : ProviderBase(Def(agent), {}, {}), n_(n), block_(std::move(block)) {}
  static parser::AgentDef Def(std::string agent) {
    parser::AgentDef def;
    def.type = std::move(agent);
    return def;
  }
  base::Result<std::vector<parser::SourceRef>> Discover(const base::Context& ctx) const override {
    while (block_ && block_->load()) {
      if (ctx.WaitFor(std::chrono::milliseconds(5))) break;
    }
    std::vector<parser::SourceRef> out(n_);
    for (int i = 0; i < n_; ++i) out[i].key = std::to_string(i);
    return out;
  }

 private:
  int n_;
  std::shared_ptr<std::atomic<bool>> block_;
};

// Starts a reservation on its own thread; done() tells whether it got room.
class Reservation {
 public:
  Reservation(JobQueue& q, int64_t weight, bool heavy, const base::Context& ctx)
      : thread_([&q, weight, heavy, ctx, this] {
          q.Reserve(weight, heavy, 100, 40, ctx);
          done_ = true;
        }) {}
  ~Reservation() { thread_.join(); }
  bool done() const { return done_.load(); }
  // Waits up to a second for the reservation.
  bool WaitDone() const {
    for (int i = 0; i < 1000 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

syncJob Job(int64_t weight, bool heavy) {
  syncJob job;
  job.weight = weight;
  job.heavy = heavy;
  return job;
}

// Under a bound of 100 with a floor of 40: one heavy source at a time,
// held until released; lighter ones fit beside it within the floor, and
// within the bound without it.
TEST(JobQueueTest, HeavySourcesOneAtATimeWithLightOnesBeside) {
  const base::Context bg = base::Context::Background();
  JobQueue q;
  syncJob popped;
  q.Reserve(90, true, 100, 40, bg);
  q.Reserve(30, false, 100, 40, bg);  // 30 <= max(100 - 90, 40)
  {
    Reservation light(q, 20, false, bg);  // 50 would pass the floor
    Reservation heavy(q, 60, true, bg);   // the slot is taken
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(light.done());
    EXPECT_FALSE(heavy.done());

    q.Push(Job(30, false));
    ASSERT_TRUE(q.Pop(&popped, nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(light.done());  // taken, but not yet written
    q.Written(30);
    EXPECT_TRUE(light.WaitDone());

    q.Push(Job(90, true));
    ASSERT_TRUE(q.Pop(&popped, nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(heavy.done());  // taken, but not yet written
    q.ReleaseHeavy();
    EXPECT_TRUE(heavy.WaitDone());
  }
}

// Results the syncing thread has taken keep their room until written. A
// caller holding such results is told to write them (PopAll answers with
// nothing) once a parse waits for their room and nothing is waiting; one
// that holds none waits for results as before.
TEST(JobQueueTest, TakenResultsHoldTheirRoomUntilWritten) {
  const base::Context bg = base::Context::Background();
  struct Case {
    const char* name;
    bool holding;
  };
  for (const Case& c : {Case{"holding a batch", true}, Case{"holding nothing", false}}) {
    SCOPED_TRACE(c.name);
    JobQueue q;
    q.Reserve(70, false, 100, 40, bg);
    q.Push(Job(70, false));
    std::deque<syncJob> taken;
    ASSERT_TRUE(q.PopAll(&taken, nullptr, nullptr, c.holding));
    ASSERT_EQ(taken.size(), 1u);
    Reservation light(q, 40, false, bg);  // 70 + 40 passes the bound of 100
    std::atomic<bool> answered{false};
    std::deque<syncJob> next;
    std::thread writer([&] {
      EXPECT_TRUE(q.PopAll(&next, nullptr, nullptr, c.holding));
      answered = true;
    });
    if (c.holding) {
      // Told to write what it holds, with no result taken.
      writer.join();
      EXPECT_TRUE(next.empty());
      EXPECT_FALSE(light.done());
      q.Written(70);
      EXPECT_TRUE(light.WaitDone());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(answered.load());
      EXPECT_FALSE(light.done());
      q.Written(70);
      EXPECT_TRUE(light.WaitDone());
      q.Push(Job(40, false));
      writer.join();
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next.front().weight, 40);
    }
  }
}

TEST(JobQueueTest, ALightSourceOverTheBoundRunsAloneAndCancelEndsWaits) {
  JobQueue q;
  syncJob popped;
  const base::Context bg = base::Context::Background();
  q.Reserve(150, false, 100, 40, bg);  // nothing else in flight
  q.Push(Job(150, false));
  base::WithCancelResult cancel = base::WithCancel(bg);
  {
    Reservation light(q, 10, false, cancel.ctx);  // waits behind the 150 waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(light.done());
    cancel.cancel();
    q.Wake();
    EXPECT_TRUE(light.WaitDone());
  }
  ASSERT_TRUE(q.Pop(&popped, nullptr, nullptr));
  EXPECT_EQ(popped.weight, 150);
}

TEST(DiscoveryTest, StuckProviderTimesOutAndOthersStillCount) {
  base::SetLogOutputDiscard();
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), {}, "local", {});
  auto block = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::shared_ptr<parser::Provider>> providers = {
      std::make_shared<FakeProvider>("claude", 2, nullptr),
      std::make_shared<FakeProvider>("codex", 5, block),
      std::make_shared<FakeProvider>("gemini", 0, nullptr),
  };
  Engine::Discovery got = engine->discoverProviderSourcesFrom(base::Context::Background(), providers,
                                                              std::chrono::milliseconds(50));
  providers.clear();  // the stuck thread keeps its provider alive
  block->store(false);
  base::SetLogOutputStderr();
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.jobs.size(), 2u);
  EXPECT_EQ(got.failed_providers, 1);
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0], "discover codex: provider discovery timed out after 50ms");
  EXPECT_EQ(got.counts.at("gemini"), 0);
  EXPECT_EQ(got.counts.at("claude"), 2);
}

// Lists its sources after clearing `release` (another provider's block).
class ReleasingProvider : public FakeProvider {
 public:
  ReleasingProvider(std::string agent, int n, std::shared_ptr<std::atomic<bool>> release)
      : FakeProvider(std::move(agent), n, nullptr), release_(std::move(release)) {}
  base::Result<std::vector<parser::SourceRef>> Discover(const base::Context& ctx) const override {
    release_->store(false);
    return FakeProvider::Discover(ctx);
  }

 private:
  std::shared_ptr<std::atomic<bool>> release_;
};

TEST(DiscoveryTest, ProvidersAreAskedAtOnceAndAnsweredInTheirOrder) {
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), {}, "local", {});
  // The first provider answers only once the last one has been asked.
  auto block = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::shared_ptr<parser::Provider>> providers = {
      std::make_shared<FakeProvider>("claude", 2, block),
      std::make_shared<FakeProvider>("gemini", 1, nullptr),
      std::make_shared<ReleasingProvider>("codex", 3, block),
  };
  Engine::Discovery got =
      engine->discoverProviderSourcesFrom(base::Context::Background(), providers, std::chrono::seconds(5));
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.failed_providers, 0);
  EXPECT_TRUE(got.warnings.empty());
  std::vector<std::string> order;
  for (const auto& [provider, source] : got.jobs) order.push_back(provider->Definition().type + ":" + source.key);
  EXPECT_EQ(order, (std::vector<std::string>{"claude:0", "claude:1", "gemini:0", "codex:0", "codex:1", "codex:2"}));
}

// Waits for `release`, whatever its context says: a discovery that hangs
// in the kernel.
class HungProvider : public FakeProvider {
 public:
  HungProvider(std::string agent, std::shared_ptr<std::atomic<bool>> release)
      : FakeProvider(std::move(agent), 1, nullptr), release_(std::move(release)) {}
  base::Result<std::vector<parser::SourceRef>> Discover(const base::Context& ctx) const override {
    while (release_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return FakeProvider::Discover(ctx);
  }

 private:
  std::shared_ptr<std::atomic<bool>> release_;
};

// More providers hang than discovery has threads: each is given up on at
// its own limit, and those after them are still asked and answered.
TEST(DiscoveryTest, HungProvidersDoNotHoldUpTheOthers) {
  base::SetLogOutputDiscard();
  EngineTempDir tmp;
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), {}, "local", {});
  auto hung = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::shared_ptr<parser::Provider>> providers;
  for (int i = 0; i < 6; ++i) providers.push_back(std::make_shared<HungProvider>("hung-" + std::to_string(i), hung));
  providers.push_back(std::make_shared<FakeProvider>("claude", 2, nullptr));
  providers.push_back(std::make_shared<FakeProvider>("gemini", 1, nullptr));
  Engine::Discovery got = engine->discoverProviderSourcesFrom(base::Context::Background(), providers,
                                                              std::chrono::milliseconds(30));
  providers.clear();
  hung->store(false);  // the threads left behind end
  base::SetLogOutputStderr();
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.failed_providers, 6);
  ASSERT_EQ(got.warnings.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got.warnings[i], "discover hung-" + std::to_string(i) + ": provider discovery timed out after 30ms");
  }
  std::vector<std::string> order;
  for (const auto& [provider, source] : got.jobs) order.push_back(provider->Definition().type + ":" + source.key);
  EXPECT_EQ(order, (std::vector<std::string>{"claude:0", "claude:1", "gemini:0"}));
}

// ---- Records, helpers and pairing ----

TEST(RecordsTest, JsonForms) {
  SyncStats clean{.total_sessions = 3, .synced = 2, .skipped = 1};
  base::JsonWriter w1;
  WriteJson(w1, clean);
  EXPECT_EQ(w1.str(), R"({"total_sessions":3,"synced":2,"skipped":1,"failed":0})");
  SyncStats full = clean;
  full.orphaned_copied = 4;
  full.warnings = {"discover x: boom"};
  full.aborted = true;
  base::JsonWriter w2;
  WriteJson(w2, full);
  EXPECT_EQ(w2.str(), R"({"total_sessions":3,"synced":2,"skipped":1,"failed":0,"orphaned_copied":4,)"
                      R"("warnings":["discover x: boom"],"aborted":true})");
  SyncStats empty = clean;
  empty.RecordNoSession("/a.jsonl");
  base::JsonWriter w4;
  WriteJson(w4, empty);
  EXPECT_EQ(w4.str(), R"({"total_sessions":3,"synced":2,"skipped":1,"failed":0,"no_session":1,)"
                      R"("no_session_sources":["/a.jsonl"]})");
  Progress p{.phase = "syncing", .sessions_total = 4, .sessions_done = 1};
  base::JsonWriter w3;
  WriteJson(w3, p);
  EXPECT_EQ(w3.str(),
            R"({"phase":"syncing","projects_total":0,"projects_done":0,"sessions_total":4,"sessions_done":1,)"
            R"("messages_indexed":0})");
  EXPECT_DOUBLE_EQ(p.Percent(), 25);
  EXPECT_DOUBLE_EQ(Progress{}.Percent(), 0);
}

TEST(HelpersTest, BlockedCategoriesHashesAndPaths) {
  EXPECT_EQ(blockedCategorySet({" bash", "", "READ", "Bash"}),
            (std::set<std::string, std::less<>>{"Bash", "Read"}));
  EXPECT_TRUE(blockedCategorySet({}).empty());

  std::istringstream empty("");
  EXPECT_EQ(*ComputeHash(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::istringstream abc("abc");
  EXPECT_EQ(*ComputeHash(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = ComputeFileHash("/nonexistent/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().message().starts_with("opening /nonexistent/file: "))
      << missing.status().message();

  struct {
    std::string root, path;
    std::optional<std::string> rel;
  } cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"},     {"/a/b/", "/a/b/./c", "c"},          {"/a/b", "/a/b", std::nullopt},
      {"/a/b", "/a/bc", std::nullopt}, {"/a/b", "/a/b/../c", std::nullopt}, {"/a/b", "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    EXPECT_EQ(isUnder(c.root, c.path), c.rel);
  }
  EXPECT_EQ(findContainingDir({"", "/x", "/a"}, "/a/f"), "/a");
  EXPECT_EQ(findContainingDir({"/x"}, "/a/f"), "");
}

db::Message Msg(std::string role, std::string content) {
  db::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(PairingTest, ResultsAttachToCallsAndToolOnlyUserMessagesDrop) {
  std::vector<db::Message> msgs;
  msgs.push_back(Msg("assistant", "[Read]"));
  msgs[0].ordinal = 0;
  db::ToolCall read;
  read.tool_use_id = "r1";
  read.category = "Read";
  db::ToolCall bash;
  bash.tool_use_id = "b1";
  bash.category = "Bash";
  msgs[0].tool_calls = {read, bash};
  msgs.push_back(Msg("user", "  \n"));
  msgs[1].ordinal = 1;
  msgs[1].tool_results = {{"r1", 5, R"("hello")"}, {"b1", 2, R"("no")"}, {"b1", 3, R"([{"text":"yes"}])"}};
  msgs.push_back(Msg("user", " "));  // no tool result: kept
  msgs[2].ordinal = 2;
  msgs.push_back(Msg("assistant", ""));
  msgs[3].ordinal = 3;
  msgs[3].tool_results = {{"zz", 1, R"("x")"}};  // assistant: kept

  std::vector<db::Message> out = pairAndFilter(msgs, CategorySet{"Read"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].ordinal, 2);
  EXPECT_EQ(out[2].ordinal, 3);
  EXPECT_EQ(out[0].tool_calls[0].result_content_length, 5);
  EXPECT_EQ(out[0].tool_calls[0].result_content, "");  // blocked
  EXPECT_EQ(out[0].tool_calls[1].result_content_length, 3);
  EXPECT_EQ(out[0].tool_calls[1].result_content, "yes");  // the last result wins
}

TEST(PairingTest, EventSummaries) {
  auto ev = [](std::string agent, std::string content) {
    db::ToolResultEvent e;
    e.agent_id = std::move(agent);
    e.content = std::move(content);
    return e;
  };
  struct {
    std::string name;
    std::vector<db::ToolResultEvent> events;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"one agent", {ev("A", "a1"), ev(" A ", "a2")}, "a2"},
      {"one agent and unattributed", {ev("A", "a1"), ev("", "u")}, "a1\n\nu"},
      {"several", {ev("A", "a1"), ev("B", "b1"), ev("A", "a2"), ev("", "u")}, "A:\na2\n\nB:\nb1\n\nu"},
      {"blank", {ev("A", "  "), ev("", "\n")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeToolResultEvents(c.events), c.want);
  }

  parser::ParsedToolCall call;
  call.tool_use_id = "t";
  call.category = "Task";
  call.result_events.resize(3);
  call.result_events[1].content = "done";
  call.result_events[2].content = " ";
  std::vector<db::Message> msgs{Msg("assistant", "x")};
  msgs[0].tool_calls = convertToolCalls("s", {call});
  EXPECT_EQ(msgs[0].tool_calls[0].result_events[2].event_index, 2);
  std::vector<db::Message> kept = pairAndFilter(msgs, {});
  EXPECT_EQ(kept[0].tool_calls[0].result_content, "done");
  EXPECT_EQ(kept[0].tool_calls[0].result_content_length, 4);
  std::vector<db::Message> blocked = pairAndFilter(msgs, CategorySet{"Task"});
  EXPECT_EQ(blocked[0].tool_calls[0].result_content, "");
  EXPECT_EQ(blocked[0].tool_calls[0].result_content_length, 4);
  EXPECT_TRUE(blocked[0].tool_calls[0].result_events.empty());
}

TEST(PairingTest, OrphanedResultsAreThoseWhoseCallsAreStoredAlready) {
  parser::ParsedMessage a;
  a.role = "assistant";
  a.tool_calls.resize(1);
  a.tool_calls[0].tool_use_id = "new";
  parser::ParsedMessage u;
  u.role = "user";
  u.tool_results = {{"new", 1, R"("x")"}, {"old", 2, R"("yy")"}, {"", 1, R"("z")"}};
  std::vector<db::Message> converted{Msg("assistant", "")};
  converted[0].tool_calls = convertToolCalls("s", a.tool_calls);
  std::vector<db::ToolResult> late = collectOrphanedResults({a, u}, converted);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].tool_use_id, "old");
  EXPECT_EQ(late[0].content_length, 2);
}

// The conversion for the batch write hands every text of a parsed message,
// its calls, their reports and its results to the row it makes (they are
// moved, not copied, and none may be lost on the way).
TEST(PrepareTest, MessagesKeepTheirTexts) {
  const std::string long_input = R"({"command":")" + std::string(5000, 'x') + R"("})";
  parser::ParseResult parsed;
  parsed.session.id = "s1";
  parsed.session.agent = "amp";
  parser::ParsedMessage a;
  a.ordinal = 0;
  a.role = "assistant";
  a.content = "running the build";
  a.model = "model-of-a-rather-long-name-1";
  a.claude_message_id = "msg_0123456789abcdefghijklmnop";
  a.claude_request_id = "req_0123456789abcdefghijklmnop";
  a.source_type = "assistant-source-type-of-length";
  a.source_subtype = "subtype-of-a-length-past-sso";
  a.source_uuid = "8d6f3a52-5c1e-4d0e-9f45-0a1b2c3d4e5f";
  a.source_parent_uuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  a.stop_reason = "tool_use_stop_reason_long";
  a.tool_calls.resize(1);
  parser::ParsedToolCall& call = a.tool_calls[0];
  call.tool_use_id = "toolu_0123456789abcdefghijkl";
  call.tool_name = "Bash";
  call.category = "Bash";
  call.input_json = long_input;
  call.file_path = "/home/someone/project/src/main.cc";
  call.skill_name = "a-skill-with-a-long-name";
  call.subagent_session_id = "sub-session-0123456789abcdef";
  call.result_events.resize(1);
  call.result_events[0].agent_id = "agent-0123456789abcdefghij";
  call.result_events[0].source = "subagent_notification";
  call.result_events[0].status = "completed-with-a-long-word";
  call.result_events[0].content = std::string(300, 'r');
  parser::ParsedMessage u;
  u.ordinal = 1;
  u.role = "user";
  u.content = "and now?";
  u.tool_results = {{"toolu_0123456789abcdefghijkl", 4, R"("done")"}};
  parsed.messages = {a, u};

  preparedWrite w = prepareForBatch({}, parsed, nullptr);
  ASSERT_EQ(w.messages.size(), 2u);
  const db::Message& got = w.messages[0];
  EXPECT_EQ(got.session_id, "s1");
  EXPECT_EQ(got.role, "assistant");
  EXPECT_EQ(got.content, "running the build");
  EXPECT_EQ(got.model, a.model);
  EXPECT_EQ(got.claude_message_id, a.claude_message_id);
  EXPECT_EQ(got.claude_request_id, a.claude_request_id);
  EXPECT_EQ(got.source_type, a.source_type);
  EXPECT_EQ(got.source_subtype, a.source_subtype);
  EXPECT_EQ(got.source_uuid, a.source_uuid);
  EXPECT_EQ(got.source_parent_uuid, a.source_parent_uuid);
  EXPECT_EQ(got.stop_reason, a.stop_reason);
  ASSERT_EQ(got.tool_calls.size(), 1u);
  const db::ToolCall& c = got.tool_calls[0];
  EXPECT_EQ(c.session_id, "s1");
  EXPECT_EQ(c.tool_use_id, call.tool_use_id);
  EXPECT_EQ(c.tool_name, "Bash");
  EXPECT_EQ(c.category, "Bash");
  EXPECT_EQ(c.input_json, long_input);
  EXPECT_EQ(c.file_path, call.file_path);
  EXPECT_EQ(c.skill_name, call.skill_name);
  EXPECT_EQ(c.subagent_session_id, call.subagent_session_id);
  ASSERT_EQ(c.result_events.size(), 1u);
  EXPECT_EQ(c.result_events[0].agent_id, call.result_events[0].agent_id);
  EXPECT_EQ(c.result_events[0].source, "subagent_notification");
  EXPECT_EQ(c.result_events[0].status, call.result_events[0].status);
  EXPECT_EQ(c.result_events[0].content, std::string(300, 'r'));
  EXPECT_EQ(c.result_events[0].content_length, 300);
  // The event's report is the call's result; the user's result pairs with
  // the call by its id.
  EXPECT_EQ(c.result_content, std::string(300, 'r'));
  EXPECT_EQ(w.messages[1].content, "and now?");
  ASSERT_EQ(w.messages[1].tool_results.size(), 1u);
  EXPECT_EQ(w.messages[1].tool_results[0].tool_use_id, call.tool_use_id);
  EXPECT_EQ(w.messages[1].tool_results[0].content_raw, R"("done")");
}

// A message whose parser did not mark its token counts as present or not
// has them read from its usage's keys, as the index's migration reads
// stored rows: a key with a zero count is a count the agent recorded.
TEST(PrepareTest, TokenPresenceIsReadFromTheUsage) {
  struct Case {
    const char* name;
    std::string usage;
    int64_t context, output;
    bool want_context, want_output;
  };
  const Case cases[] = {
      {"keys with zero counts", R"({"input_tokens":0,"output_tokens":0})", 0, 0, true, true},
      {"only an output key", R"({"output":0})", 0, 0, false, true},
      {"cache keys count as context", R"({"cache_read_input_tokens":0})", 0, 0, true, false},
      {"counts without usage", "", 12, 0, true, false},
      {"no usage at all", "", 0, 0, false, false},
      {"usage of other keys", R"({"total":5})", 0, 0, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    parser::ParseResult one;
    one.session.id = "s2";
    parser::ParsedMessage m;
    m.role = "assistant";
    m.content = "reply";
    m.token_usage = tc.usage;
    m.context_tokens = tc.context;
    m.output_tokens = tc.output;
    one.messages = {m};
    preparedWrite p = prepareForBatch({}, std::move(one), nullptr);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].token_usage, tc.usage);
    EXPECT_EQ(p.messages[0].has_context_tokens, tc.want_context);
    EXPECT_EQ(p.messages[0].has_output_tokens, tc.want_output);
  }
}

// A Codex rollout in the old layout (records without the type/payload
// envelope) is discovered but gives no session: the sync counts it, names
// it in its statistics and in the log, and does not read it again while it
// is unchanged. A rollout beside it is indexed as usual.
TEST(NoSessionSourcesTest, AreCountedAndNamed) {
  EngineTempDir tmp;
  const std::string root = tmp.path() + "/codex";
  const std::string day = root + "/2025/01/02";
  fs::create_directories(day);
  const std::string legacy = day + "/rollout-2025-01-02T10-00-00-0192a4b1-1111-7222-8333-444455556666.jsonl";
  std::ofstream(legacy)
      << R"({"id":"0192a4b1-1111-7222-8333-444455556666","timestamp":"2025-01-02T10:00:00Z"})"
      << "\n"
      << R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})"
      << "\n";
  const std::string kept = "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl";
  fs::copy_file(kEngineCorpus + "/codex/codemie/sessions/2026/01/02/" + kept, day + "/" + kept);

  std::vector<std::string> log;
  base::SetLogOutputCallback([&](std::string_view line) { log.emplace_back(line); });
  auto d = OpenEngineDB(tmp.path());
  auto engine = NewEngine(d.get(), AgentDirs{{"codex", {root}}}, "local", {});
  SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  // The sync status route serves the last sync's statistics.
  base::JsonWriter served;
  WriteJson(served, engine->LastSyncStats());
  SyncStats again = engine->SyncAll(base::Context::Background(), nullptr);
  base::SetLogOutputDiscard();

  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.synced, 1);
  EXPECT_EQ(first.no_session, 1);
  EXPECT_EQ(first.no_session_sources, std::vector<std::string>{legacy});
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [&](const std::string& l) { return l.find("sync: no session in " + legacy) != l.npos; }),
      1);
  EXPECT_NE(served.str().find(R"("no_session":1,"no_session_sources":[")" + legacy + "\"]"),
            std::string::npos)
      << served.str();
  EXPECT_EQ(again.no_session, 0);
  EXPECT_EQ(again.skipped, 2);
}

}  // namespace
}  // namespace tarnwick::sync
