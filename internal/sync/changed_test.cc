/*
 * Checks the changed-path sync from the path rules up to the rows in the database. The
 * classification tests feed paths to the rules and to the job builder, with only the few files on
 * disk that the rules look at. The sync tests run an engine on a real database in a temporary
 * directory, first by calling SyncPaths directly and then through a watcher driven by a fake
 * clock. The last test runs one fixture in several orders of arrival and expects the same stored
 * rows each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/context.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/discovery.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/sync/sync_ops.h"
#include "internal/sync/watcher.h"
#include "internal/testutil/paths.h"

namespace tarnwick::sync {
namespace {

using opstest::ClaudeLines;
using opstest::LogCapture;
using opstest::QueryInt;
using opstest::TempDir;

// One root per agent below a temporary directory, with the files the layout
// rules look at on disk.
class ClassifyTest : public ::testing::Test {
 protected:
  // Only files that change a rule's answer are written; the other paths in the tests exist as text
  // alone. The last three agents get roots but have no rule, which shows that lying under a known
  // root is not enough.
  void SetUp() override {
    for (const char* agent : {"claude", "codex", "copilot", "gemini", "cursor", "iflow", "kimi", "amp", "zencoder",
                              "vscode-copilot", "pi", "openclaw", "cortex", "hermes", "kiro", "factory"}) {
      dirs_[agent] = {"", Root(agent)};  // an empty root is passed over
    }
    // The directory form that makes the flat twin.jsonl beside it drop out.
    tmp_.Write("copilot/session-state/twin/events.jsonl", "{}\n");
    // The log that hides twin.json. No workspace manifest is written, hence the project "unknown"
    // expected later.
    tmp_.Write("vscode-copilot/workspaceStorage/ws/chatSessions/twin.jsonl", "{}\n");
    tmp_.Write("gemini/tmp/my-proj/chats/session-moved.jsonl", "{}\n");
    // The blank first line shows that the session record need not stand on the first line of the
    // file.
    tmp_.Write("pi/proj/s.jsonl", "\n{\"type\":\"session\",\"id\":\"x\"}\n");
    tmp_.Write("pi/proj/not.jsonl", "{\"type\":\"message\"}\n");
    // Two sessions, two outcomes: "live" has both its file and an archived copy, so the copy is
    // ignored, while "gone" has only its archived copy, which then stands for it.
    tmp_.Write("openclaw/agent1/sessions/live.jsonl", "{}\n");
    tmp_.Write("openclaw/agent1/sessions/live.jsonl.reset.2024-01-01", "{}\n");
    tmp_.Write("openclaw/agent1/sessions/gone.jsonl.deleted.2024-01-01", "{}\n");
  }

  // Pure text joining: neither helper creates anything, so a path built by them may name no file.
  std::string Root(const std::string& agent) const { return tmp_.path() + "/" + agent; }
  std::string P(const std::string& rel) const { return tmp_.path() + "/" + rel; }

  TempDir tmp_;
  AgentDirs dirs_;
};

// Each row is one path below the temporary directory. Refused rows stand next to accepted ones
// that differ in one respect, such as depth, prefix or suffix, so a rule that becomes too loose
// fails on a named row.
TEST_F(ClassifyTest, LayoutRulesPickAgentProjectAndPath) {
  // Taken from the decoder itself, so the rows check that the rule passes the right folder to it
  // and not how it decodes.
  const std::string cursor_project = parser::DecodeCursorProjectDir("Users-u-app");
  struct Case {
    std::string rel;
    std::string agent;  // "" = no match
    std::string project = "";
    std::string reported = "";  // "" = the changed path itself
  } cases[] = {
      {"claude/proj/s1.jsonl", "claude", "proj"},
      {"claude/proj/agent-x.jsonl", "claude", "proj"},  // an older release's sub-agent file
      {"claude/proj/s1/subagents/agent-x.jsonl", "claude", "proj"},
      {"claude/proj/s1/agent-x.jsonl", ""},
      {"claude/proj/s1/subagents/other.jsonl", ""},
      {"claude/proj/s1.json", ""},
      {"codex/2024/05/01/rollout-a.jsonl", "codex"},
      {"codex/2024/May/01/rollout-a.jsonl", ""},
      {"copilot/session-state/flat.jsonl", "copilot"},
      {"copilot/session-state/twin.jsonl", ""},
      {"copilot/session-state/twin/events.jsonl", "copilot"},
      {"copilot/other/flat.jsonl", ""},
      {"gemini/tmp/my-proj/chats/session-1.json", "gemini", "my_proj"},
      {"gemini/tmp/my-proj/chats/notes.json", ""},
      {"gemini/tmp/my-proj/chats/session-2.jsonl", "gemini", "my_proj"},
      {"gemini/tmp/my-proj/chats/session-moved.json", ""},  // read from its log
      {"gemini/tmp/my-proj/chats/session-moved.jsonl", "gemini", "my_proj"},
      {"gemini/tmp/my-proj/chats/session-1/session-sub.jsonl", ""},
      {"cursor/Users-u-app/agent-transcripts/t1.jsonl", "cursor", cursor_project},
      {"cursor/Users-u-app/agent-transcripts/t2/t2.txt", "cursor", cursor_project},
      {"cursor/Users-u-app/agent-transcripts/t2/other.txt", ""},
      {"iflow/proj/session-1.jsonl", "iflow", "proj"},
      {"iflow/proj/chat-1.jsonl", ""},
      {"kimi/proj/sess/wire.jsonl", "kimi", "proj"},
      {"amp/T-abc123.json", "amp"},
      {"amp/sub/T-abc123.json", ""},
      {"zencoder/z1.jsonl", "zencoder"},
      {"vscode-copilot/workspaceStorage/ws/chatSessions/a.json", "vscode-copilot", "unknown"},
      {"vscode-copilot/workspaceStorage/ws/chatSessions/twin.json", ""},
      {"vscode-copilot/workspaceStorage/ws/chatSessions/twin.jsonl", "vscode-copilot", "unknown"},
      {"vscode-copilot/globalStorage/emptyWindowChatSessions/g.jsonl", "vscode-copilot", "empty-window"},
      {"vscode-copilot/globalStorage/otherSessions/g.jsonl", ""},
      {"pi/proj/s.jsonl", "pi"},
      {"pi/proj/not.jsonl", ""},
      {"openclaw/agent1/sessions/live.jsonl", "openclaw"},
      {"openclaw/agent1/sessions/live.jsonl.reset.2024-01-01", ""},
      {"openclaw/agent1/sessions/gone.jsonl.deleted.2024-01-01", "openclaw"},
      {"openclaw/bad.id/sessions/x.jsonl", ""},
      {"cortex/c1.json", "cortex"},
      {"cortex/c1.history.jsonl", "cortex", "", "cortex/c1.json"},
      {"cortex/c1.json.bak", ""},
      // Agents without layout rules, a root itself, and a path outside.
      {"hermes/sessions/h.jsonl", ""},
      {"kiro/k.jsonl", ""},
      {"factory/proj/f.jsonl", ""},
      {"claude", ""},
  };
  // Shared by all rows, as it is within a batch; the check after the loop depends on this.
  GeminiProjectCache gemini;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    std::optional<parser::DiscoveredFile> got = classifyOnePath(dirs_, P(c.rel), &gemini);
    if (c.agent.empty()) {
      // The streamed part is evaluated only when the check fails, that is, when there is a value,
      // so an empty result is never dereferenced.
      EXPECT_FALSE(got) << got->agent;
      continue;
    }
    // Must be an ASSERT, because the lines below dereference the result; a failure ends the whole
    // test, not just this row.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->agent, c.agent);
    EXPECT_EQ(got->project, c.project);
    // Differs from the changed path only for the history file, which is reported as
    // cortex/c1.json.
    EXPECT_EQ(got->path, P(c.reported.empty() ? c.rel : c.reported));
  }
  EXPECT_FALSE(classifyOnePath(dirs_, "/elsewhere/proj/s1.jsonl", &gemini));
  // The cache is keyed by root, and the empty root is skipped before a rule sees it, so the
  // matching Gemini rows leave a single entry.
  EXPECT_EQ(gemini.size(), 1u);  // the Gemini project files were read once
}

// The database is declared before the engine that holds a plain pointer to it, so it is destroyed
// after the engine.
TEST_F(ClassifyTest, OneJobPerSourceAndNoneForUnmatchedPaths) {
  TempDir db_dir;
  auto d = opstest::OpenDB(db_dir.path() + "/sessions.db");
  auto engine = NewEngine(d.get(), dirs_, "local", {});
  // Six paths make two jobs: the claude file appears twice, the history file and c1.json both lead
  // to c1.json, and the last two match nothing. None of these files exists on disk, so the jobs
  // come from the paths alone.
  const std::vector<std::string> paths = {
      P("claude/proj/s1.jsonl"), P("cortex/c1.history.jsonl"), P("claude/proj/s1.jsonl"),
      P("cortex/c1.json"),       P("hermes/sessions/h.jsonl"), "",
  };
  std::vector<SourceJob> jobs =
      providerSourcesForChangedPaths(*engine, dirs_, base::Context::Background(), paths);
  // An ASSERT, since the lines below index both jobs. Their order is that of first appearance in
  // the batch: claude, then cortex.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].first->Definition().type, "claude");
  EXPECT_EQ(jobs[0].second.display_path, P("claude/proj/s1.jsonl"));
  EXPECT_EQ(jobs[0].second.project_hint, "proj");
  EXPECT_EQ(jobs[1].first->Definition().type, "cortex");
  // The first cortex path in the batch was the history file, yet the source bears the session
  // file's path.
  EXPECT_EQ(jobs[1].second.fingerprint_key, P("cortex/c1.json"));

  // A batch in which nothing matches gives an empty list, the case in which SyncPaths returns
  // early.
  EXPECT_TRUE(providerSourcesForChangedPaths(*engine, dirs_, base::Context::Background(),
                                             {P("hermes/x.jsonl"), "/elsewhere/a.jsonl"})
                  .empty());
}

// Covers both accepted forms and a miss for each condition: a file not named like its folder, a
// wrong extension, a wrong middle folder, and no project folder in front.
TEST(CursorRelPathTest, Forms) {
  EXPECT_EQ(parseCursorTranscriptRelPath("p/agent-transcripts/a.txt"), "p");
  EXPECT_EQ(parseCursorTranscriptRelPath("p/agent-transcripts/a/a.jsonl"), "p");
  EXPECT_FALSE(parseCursorTranscriptRelPath("p/agent-transcripts/a/b.jsonl"));
  EXPECT_FALSE(parseCursorTranscriptRelPath("p/agent-transcripts/a.json"));
  EXPECT_FALSE(parseCursorTranscriptRelPath("p/transcripts/a.txt"));
  EXPECT_FALSE(parseCursorTranscriptRelPath("agent-transcripts/a.txt"));
}

// A Claude Code project below a watched root, synced once.
class SyncPathsTest : public ::testing::Test {
 protected:
  // Leaves four messages stored, the base for the counts in the tests. The database lies beside
  // the watched root and not in it, so its own writes are not changes under that root.
  void SetUp() override {
    root_ = tmp_.path() + "/claude";
    file_ = tmp_.Write("claude/proj/sess-a.jsonl", ClaudeLines(0, 4));
    db_ = opstest::OpenDB(tmp_.path() + "/sessions.db");
    engine_ = NewEngine(db_.get(), AgentDirs{{"claude", {root_}}}, "local", {});
    SyncStats first = engine_->SyncAll(base::Context::Background(), nullptr);
    // A fatal failure here makes the test body be skipped, so the tests can rely on the first sync
    // having stored the file.
    ASSERT_EQ(first.synced, 1);
    ASSERT_EQ(Messages(), 4);
  }

  // Counts over the whole database, which holds a single session, so the number is that session's
  // message count.
  int64_t Messages() { return QueryInt(*db_, "SELECT COUNT(*) FROM messages"); }

  // Declaration order matters: members are destroyed in reverse, so the engine goes before the
  // database it points to, and the database before the directory that holds its file.
  LogCapture log_;
  TempDir tmp_;
  std::string root_, file_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SyncPathsTest, AppendedLinesReachTheIndexAndAreLogged) {
  // Adds three lines, numbered 4 to 6, to the four already stored, for seven in all.
  tmp_.Write("claude/proj/sess-a.jsonl", ClaudeLines(4, 7), /*append=*/true);
  const timeutil::Time before = engine_->LastSync();
  log_.Clear();
  // The path is given twice on purpose: the log line and the totals below must still speak of one
  // file.
  engine_->SyncPaths({file_, file_});
  EXPECT_EQ(Messages(), 7);
  EXPECT_EQ(log_.Matching("sync: 1 file(s) updated").size(), 1u);
  // Unlike a batch without matches, this one moves the time of the last sync forward.
  EXPECT_LT(before, engine_->LastSync());
  SyncStats last = engine_->LastSyncStats();
  EXPECT_EQ(last.total_sessions, 1);
  EXPECT_EQ(last.synced, 1);

  // Unchanged: processed and skipped, nothing logged as updated.
  log_.Clear();
  // The path still matches and makes a job, so the run is recorded; with no new content it counts
  // as skipped and the log line for updates is not written.
  engine_->SyncPaths({file_});
  EXPECT_EQ(engine_->LastSyncStats().skipped, 1);
  EXPECT_TRUE(log_.Matching("file(s) updated").empty());
  EXPECT_EQ(Messages(), 7);
}

// Compares the sync record before and after, since returning before the lock must leave no mark of
// a run.
TEST_F(SyncPathsTest, BatchWithoutMatchesTouchesNothing) {
  const timeutil::Time before = engine_->LastSync();
  const SyncStats stats_before = engine_->LastSyncStats();
  log_.Clear();
  // Three ways to miss: the root itself, a sub-agent file without its subagents folder, and a path
  // outside the root.
  engine_->SyncPaths({root_, root_ + "/proj/s1/agent-x.jsonl", tmp_.path() + "/elsewhere.jsonl"});
  EXPECT_EQ(engine_->LastSync(), before);
  EXPECT_EQ(engine_->LastSyncStats().total_sessions, stats_before.total_sessions);
  // Stricter than looking for one message: unmatched paths must not be logged at all.
  EXPECT_TRUE(log_.Lines().empty());
}

// The watcher hands the appended file over once it has been quiet for the
// debounce time on its (injected) clock, and SyncPaths brings the new lines
// into the index.
TEST_F(SyncPathsTest, WatchedAppendUpdatesTheIndex) {
  constexpr auto kDebounce = std::chrono::milliseconds(500);
  // Read by the watcher while the test changes it, hence atomic. The clock, the counter and the
  // database are all declared or set up before the watcher, so they outlive the callbacks that
  // refer to them.
  std::atomic<WatchClock::rep> fake{0};
  WatcherOptions opts;
  opts.now = [&] { return WatchClock::time_point(WatchClock::duration(fake.load())); };
  std::atomic<int> batches{0};
  auto watcher = NewWatcher(
      kDebounce,
      [&](const std::vector<std::string>& paths) {
        // The counter goes up only after SyncPaths has returned, so a counted batch is one already
        // written.
        engine_->SyncPaths(paths);
        ++batches;
      },
      {}, opts);
  ASSERT_TRUE(watcher.ok()) << watcher.status().message();
  // The two directories are the root and its proj folder; the session file is not counted.
  ASSERT_EQ((*watcher)->WatchRecursive(root_).watched, 2);
  (*watcher)->Start();

  tmp_.Write("claude/proj/sess-a.jsonl", ClaudeLines(4, 6), /*append=*/true);
  // While the watcher's clock stands still the path never counts as quiet.
  std::this_thread::sleep_for(kDebounce + std::chrono::milliseconds(300));
  // Some 800 ms of real time have gone by, more than the 500 ms debounce, so a watcher that used
  // the real clock would have delivered by now.
  EXPECT_EQ(batches.load(), 0);
  EXPECT_EQ(Messages(), 4);

  // Moves the fake clock from zero to exactly the debounce time, converted to the clock's own
  // ticks; the append was noted at zero, so it now counts as quiet.
  fake.store(WatchClock::duration(kDebounce).count());
  // The sync runs on another thread, so the result is polled for. The ten seconds only bound a
  // failing run; a good one leaves the loop as soon as six messages are stored.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Messages() != 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*watcher)->Stop();
  EXPECT_EQ(Messages(), 6);
  // Read after Stop and not in the loop, because the sixth message can be visible shortly before
  // the counter is raised.
  EXPECT_EQ(batches.load(), 1);
}

// A sub-agent is filed under its parent's project whichever of the two
// files a sync meets first, in one pass or in several, when the parent
// grows later, and when the parent's file appears only after its sub-agents
// were stored (they are then filed again with the parent's write). The
// fixture's sub-agents ran where their own records would name another
// project (a compaction in a subfolder, a reply that names its directory
// only on an assistant line).
TEST(SubagentProjectSyncTest, SubagentsTakeTheirParentsProjectInAnyOrder) {
  const std::filesystem::path fixture =
      tarnwick::testutil::SourceDir() + "/internal/parser/testdata/claude/subagent-projects";
  const std::string helper = "-Users-sam-workspace-review-helper/";
  const std::string atlas = "-home-sam-sites-atlas-web/";
  // The order matters further down: the withheld remainder of each parent is matched to it by
  // position.
  const std::vector<std::string> parents = {helper + "4227a68e-2b1f-4923-b824-6e04a67f77c1.jsonl",
                                            atlas + "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f.jsonl"};
  // Both layouts occur: three files lie beside their parents and the fourth in a subagents folder.
  // The expected rows below include one whose parent id has no row of its own, agent-1674bc8c, and
  // it too must be filed under review_helper.
  const std::vector<std::string> subagents = {
      helper + "agent-5e37fdd5.jsonl", helper + "agent-7010dafc.jsonl", helper + "agent-1674bc8c.jsonl",
      atlas + "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f/subagents/agent-acompact-3f9a2b71c4d8e605.jsonl"};
  // Hand-read from the records: the parents' first prompts ran in
  // /Users/sam/workspace/review-helper and /home/sam/sites/atlas-web.
  const std::vector<std::string> want = {
      "4227a68e-2b1f-4923-b824-6e04a67f77c1|review_helper||",
      "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f|atlas_web||",
      "agent-1674bc8c|review_helper|5b97e2d4-d624-4af2-9fb8-7fc02540282a|subagent",
      "agent-5e37fdd5|review_helper|4227a68e-2b1f-4923-b824-6e04a67f77c1|subagent",
      "agent-7010dafc|review_helper|4227a68e-2b1f-4923-b824-6e04a67f77c1|subagent",
      "agent-acompact-3f9a2b71c4d8e605|atlas_web|7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f|subagent",
  };
  // Reads from the fixture and not from the working copy, so a parent's text is still at hand
  // after its copy has been removed or cut.
  auto read = [&](const std::string& rel) {
    std::ifstream in(fixture / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  enum class Order {
    kOnePass,
    kSubagentsFirst,
    kParentsGrowLater,
    kParentsArriveLaterFullSync,
    kParentsArriveLaterWatcher
  };
  const struct {
    const char* name;
    Order order;
  } cases[] = {
      {"one full sync", Order::kOnePass},
      {"sub-agents synced before their parents", Order::kSubagentsFirst},
      {"parents appended to after their sub-agents were stored", Order::kParentsGrowLater},
      {"parents' files made after their sub-agents were stored, then a sync",
       Order::kParentsArriveLaterFullSync},
      {"parents' files made after their sub-agents were stored, then the watcher's sync of them",
       Order::kParentsArriveLaterWatcher},
  };
  // All orders end in the same full sync and are held to the same rows. Each gets its own
  // directory and database, so nothing stored by one case can help the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.path() + "/claude";
    std::filesystem::copy(fixture, root, std::filesystem::copy_options::recursive);
    // SyncPaths compares paths with the absolute root, so the fixture's relative names are
    // completed first.
    auto abs = [&](const std::vector<std::string>& rels) {
      std::vector<std::string> out;
      for (const std::string& rel : rels) out.push_back(root + "/" + rel);
      return out;
    };
    std::vector<std::string> rest;  // what the parents gain later
    if (c.order == Order::kParentsGrowLater) {
      for (const std::string& rel : parents) {
        // The cut falls just after the newline that ends the first user record, so both pieces
        // hold whole lines and together give back the file.
        const std::string all = read(rel);
        // The parent as it stood when its sub-agent ran: up to its first prompt.
        const size_t cut = all.find('\n', all.find("\"type\":\"user\"")) + 1;
        tmp.Write("claude/" + rel, all.substr(0, cut));
        rest.push_back(all.substr(cut));
      }
    }
    const bool arrive_later =
        c.order == Order::kParentsArriveLaterFullSync || c.order == Order::kParentsArriveLaterWatcher;
    if (arrive_later) {
      // Removed before the engine first runs, so the sub-agents are stored while nothing is known
      // of their parents.
      for (const std::string& rel : parents) std::filesystem::remove(root + "/" + rel);
    }
    auto d = opstest::OpenDB(tmp.path() + "/sessions.db");
    auto engine = NewEngine(d.get(), AgentDirs{{"claude", {root}}}, "local", {});
    if (arrive_later) {
      ASSERT_EQ(engine->SyncAll(base::Context::Background(), nullptr).failed, 0);
      // Without their parents' records the sub-agents name their own
      // folders: the compaction its subfolder.
      EXPECT_EQ(
          opstest::Rows(*d, "SELECT project FROM sessions WHERE id = 'agent-acompact-3f9a2b71c4d8e605'"),
          std::vector<std::string>{"assets"});
      // The parents return with their full text, while the sub-agents' files stay untouched; their
      // stored project must change although their own content has not.
      for (const std::string& rel : parents) tmp.Write("claude/" + rel, read(rel));
      // The batch names the parents only, as a watcher would report them, with no mention of the
      // sub-agents.
      if (c.order == Order::kParentsArriveLaterWatcher) engine->SyncPaths(abs(parents));
    }
    if (c.order == Order::kSubagentsFirst) {
      engine->SyncPaths(abs(subagents));
      // One row for each of the four sub-agents, and none made in advance for a parent that has
      // not been read.
      EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM sessions"), 4);
      engine->SyncPaths(abs(parents));
    }
    // Runs in every case. Where the parents have already been synced it must leave the projects as
    // they are.
    SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(first.failed, 0);
    if (c.order == Order::kParentsGrowLater) {
      for (size_t i = 0; i < parents.size(); ++i) tmp.Write("claude/" + parents[i], rest[i], /*append=*/true);
      SyncStats grown = engine->SyncAll(base::Context::Background(), nullptr);
      // Only the two grown parents count as synced; the four sub-agents' files have not changed.
      EXPECT_EQ(grown.synced, 2);
    }
    // Sorted by id so that the rows line up with the expected list, whatever order they were
    // stored in. Sessions without messages are left out.
    EXPECT_EQ(
        opstest::Rows(*d,
                      "SELECT id, project, COALESCE(parent_session_id, ''), relationship_type FROM sessions "
                      "WHERE message_count > 0 ORDER BY id"),
        want);
    // No project is left that only a sub-agent's own folder named.
    auto projects = d->GetProjects(base::Context::Background(), false, false);
    ASSERT_TRUE(projects.ok()) << projects.status().message();
    std::vector<std::string> names;
    for (const db::ProjectInfo& p : *projects) names.push_back(p.name);
    // Sorted here, so the check does not depend on the order in which the projects are listed.
    std::sort(names.begin(), names.end());
    // A leftover "assets" from the time before the parents arrived would show as a third name.
    EXPECT_EQ(names, (std::vector<std::string>{"atlas_web", "review_helper"}));
  }
}

}  // namespace
}  // namespace tarnwick::sync
