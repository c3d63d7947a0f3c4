// End-to-end runs of the built program's one-shot commands on a temporary
// home: sync, projects, token-use and prune.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/base/crypto.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/pool.h"
#include "internal/pricing/pricing.h"
#include "internal/server/statefile.h"
#include "internal/testutil/fake_server.h"
#include "internal/update/update.h"
#include "internal/update/update_test_util.h"

namespace tarnwick::cmd {
namespace {

using testing::ClaudeSession;
using testing::RunBinary;
using testing::RunResult;
using testing::TempHome;

// Each id is both the name of a transcript and the session id written into it, and the tests use
// it to look the session up in the index.
const char kShopID[] = "11111111-1111-4111-8111-111111111111";
const char kBlogID[] = "22222222-2222-4222-8222-222222222222";

bool Exists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a dangling link would still count as present.
  return ::lstat(p.c_str(), &st) == 0;
}

class OneShotE2E : public ::testing::Test {
 protected:
  // The program runs with home_ as its home, so successive calls in one test share the index, the
  // configuration and the transcripts they leave there.
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& input = "") {
    return RunBinary(testing::TarnwickBinary(), args, home_.path(), env, input);
  }
  // Two Claude Code sessions in two projects under the default directory.
  void WriteSessions() {
    // The last two numbers are the count of exchanges and the output tokens of each one. An
    // exchange makes two messages, so shop (1) and blog (2) give the 6 messages that the tests
    // expect, and shop has 1 * 40 = 40 output tokens. The project name is the last part of the
    // working directory.
    shop_file_ = home_.Write(std::string(".claude/projects/-home-dev-shop/") + kShopID + ".jsonl",
                             ClaudeSession(kShopID, "/home/dev/shop", "Build the cart", 1, 40));
    blog_file_ = home_.Write(std::string(".claude/projects/-home-dev-blog/") + kBlogID + ".jsonl",
                             ClaudeSession(kBlogID, "/home/dev/blog", "Write a post", 2, 7));
  }
  void SyncOK() {
    RunResult r = Run({"sync"});
    // A failed ASSERT in a helper returns from the helper alone; the calling test is marked as
    // failed but goes on.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  TempHome home_;
  std::string shop_file_, blog_file_;
};

TEST_F(OneShotE2E, SyncIndexesPrintsTotalsAndRefreshesPrices) {
  testutil::FakeServer prices;
  prices.server().Get("/prices.json", [](const httplib::Request&, httplib::Response& w) {
    // Prices are served per token and stored per million tokens: 1e-5 * 1000000 is the 10 checked
    // further down.
    w.set_content(R"({"fetched-model": {"input_cost_per_token": 2e-6, "output_cost_per_token": 1e-5}})",
                  "application/json");
  });
  ASSERT_TRUE(prices.Start());
  WriteSessions();
  std::filesystem::create_directories(home_.DataDir());
  // Files left by a resync that broke off are planted before the first sync, which has to clear
  // them away. Their content is junk, so using them in place of removing them would not work
  // either.
  for (const char* leftover : {"sessions.db-resync", "sessions.db-resync-wal", "sessions.db-resync-shm"}) {
    std::ofstream(home_.DataDir() + "/" + leftover) << "x";
  }
  RunResult r = Run({"sync"}, {{"TARNWICK_PRICING_URL", prices.Url("/prices.json")}});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match at the start alone, so this is a test for a prefix; the other
  // tests use the same form.
  EXPECT_EQ(r.out.rfind("Running initial sync...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\r  2/2 sessions (100%) \u00b7 6 messages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSync complete: 2 sessions synced in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("s\n\nDatabase: 2 sessions, 6 messages\n"), std::string::npos) << r.out;
  // A sync without trouble keeps standard error empty; what it logs goes to debug.log in the data
  // directory.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Exists(home_.DataDir() + "/debug.log"));
  for (const char* leftover : {"sessions.db-resync", "sessions.db-resync-wal", "sessions.db-resync-shm"}) {
    EXPECT_FALSE(Exists(home_.DataDir() + "/" + leftover)) << leftover;
  }
  // One sync asks for the price list exactly once.
  EXPECT_EQ(prices.requests(), 1);
  {
    auto db = db::DB::Open(home_.DataDir() + "/sessions.db");
    ASSERT_TRUE(db.ok());
    // The index is opened in a block of its own, so that it is closed again before the next
    // command runs.
    auto fetched = db::GetModelPricing(**db, "fetched-model");
    ASSERT_TRUE(fetched.ok() && fetched->has_value());
    EXPECT_EQ((*fetched)->output_per_mtok, 10);
    EXPECT_EQ(*db::GetPricingMeta(**db, pricing::kFallbackVersionKey), pricing::kFallbackVersion);
    // This model is not in the served list, so its price shows that the built-in prices are stored
    // as well and that the fetched ones add to them.
    EXPECT_TRUE((*db::GetModelPricing(**db, "big-pickle")).has_value());
  }

  // Closed first: a full resync needs the index to itself.
  r = Run({"sync", "-full"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The full resync prints this line even when the flag, and not a new data version, is the cause.
  // The totals must stay the same, as nothing may be lost or counted twice.
  EXPECT_EQ(r.out.rfind("Data version changed, running full resync...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Database: 2 sessions, 6 messages\n"), std::string::npos) << r.out;
}

// A sync that cannot write the index (each file the process writes may
// grow only so far, as on a disk without room) fails with a status and a
// line that say so, and leaves a file that the next sync, with room, builds
// again into the index a sync with room from the start gives.
TEST_F(OneShotE2E, ASyncThatCannotWriteTheIndexFailsAndTheNextOneRebuildsIt) {
  TempHome empty, roomy;
  // A sync without any transcript gives the size of an index that holds no sessions, from which
  // the limit below is derived. Measuring it keeps the test valid when the schema grows.
  RunResult made = RunBinary(testing::TarnwickBinary(), {"sync"}, empty.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto empty_size = static_cast<rlim_t>(std::filesystem::file_size(empty.DataDir() + "/sessions.db"));
  // About 8 MB of text, well past twice an empty index.
  for (const TempHome* home : {&home_, &roomy}) {
    for (int i = 0; i < 100; ++i) {
      // The number is padded to 12 digits so that the id keeps the shape of a UUID: i = 7 ends in
      // 000000000007.
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
      home->Write(".claude/projects/-home-dev-big/" + id + ".jsonl",
                  ClaudeSession(id, "/home/dev/big", std::string(80000, static_cast<char>('a' + i % 26)), 2));
    }
  }
  // The same transcripts are synced in a home without a limit, and its totals are what the
  // repaired index has to reach.
  RunResult want = RunBinary(testing::TarnwickBinary(), {"sync"}, roomy.path());
  ASSERT_EQ(want.status, 0) << want.out << want.err;
  const size_t totals = want.out.find("Database: ");
  ASSERT_NE(totals, std::string::npos) << want.out;
  // The totals line is taken without its newline. The newline is added again in the later search,
  // so that a longer number or extra text at the end cannot match.
  const std::string want_totals = want.out.substr(totals, want.out.find('\n', totals) - totals);

  // The last argument limits the size of a file. Four times an empty index leaves room to create
  // the schema, while 100 transcripts of 80000 characters and more cannot fit, so the failure
  // comes in the middle of the work and not at the opening.
  RunResult cut = RunBinary(testing::TarnwickBinary(), {"sync"}, home_.path(), {}, "", 4 * empty_size);
  EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
  EXPECT_NE(cut.err.find("error: the index could not be written\n"), std::string::npos) << cut.err;

  // This run has no limit and gets no help from the test: the broken index is left just as the
  // failed sync left it.
  RunResult again = Run({"sync"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(want_totals + "\n"), std::string::npos) << again.out;
  // The bulk load's own file must be gone after a sync that succeeded.
  EXPECT_FALSE(Exists(home_.DataDir() + "/sessions.db-bulkload"));
}

// An index the open cannot read no longer stops every start: the sync moves
// it aside (named on the console), builds the index afresh and carries the
// user's star and rename over from the moved file.
TEST_F(OneShotE2E, AnUnreadableIndexIsMovedAsideAndTheUsersMarksCarriedOver) {
  // The star and the rename exist in the index alone and not in the transcripts, so a rebuild from
  // the files would lose them. That is why the test sets both before it does the damage.
  WriteSessions();
  SyncOK();
  const std::string index = home_.DataDir() + "/sessions.db";
  std::vector<int64_t> roots;
  int64_t page_size = 0;
  {
    // The index has to be closed before its file is overwritten, so everything that is needed from
    // it, the page numbers and the page size, is collected inside this block.
    auto db = db::DB::Open(index);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)->StarSession(kShopID).ok());
    ASSERT_TRUE((*db)->RenameSession(kBlogID, "My post").ok());
    auto lease = (*db)->Reader()->Acquire();
    ASSERT_TRUE(lease.ok());
    // In sqlite_master, rootpage is the first page of a table or index; entries without storage,
    // such as views and triggers, have 0 there and are left out. Selecting by tbl_name brings in
    // the indexes of the table too.
    auto stmt = lease->conn().Prepare(
        "SELECT rootpage FROM sqlite_master WHERE tbl_name = 'session_facts' AND rootpage > 0");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->Step()) roots.push_back(stmt->Int(0));
    page_size = *lease->conn().QueryInt("PRAGMA page_size").value();
  }
  // Without this check an empty list would damage nothing, and the test would go on with an index
  // that is still whole.
  ASSERT_FALSE(roots.empty());
  {
    // The per-session figures every open counts (table and indexes) are
    // damaged.
    std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
    // One page full of 0xff bytes is no valid b-tree page, so a read that reaches it reports
    // damage.
    const std::string junk(static_cast<size_t>(page_size), '\xff');
    for (int64_t root : roots) {
      // Page 1 holds the file header and the schema. Damage there would make the file unreadable
      // in another way than the one tested here.
      ASSERT_GT(root, 1);
      // SQLite counts pages from 1, so page n starts at (n - 1) * page_size: with pages of 4096
      // bytes, root 5 starts at byte 16384.
      f.seekp((root - 1) * page_size);
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // A write that failed would leave the index readable, so the stream is checked here. It is
    // closed at the end of the block, before the program reads the file.
    ASSERT_TRUE(f.good());
  }
  RunResult r = Run({"sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string lead = "warning: the index could not be read; it was moved to ";
  const size_t at = r.err.find(lead);
  ASSERT_NE(at, std::string::npos) << r.err << r.out;
  const size_t end = r.err.find(" and is built afresh", at);
  ASSERT_NE(end, std::string::npos) << r.err;
  // The path of the moved file is what stands between the two fixed parts of the warning. It is
  // known from there alone, as the test fixes just the beginning of the name and leaves its ending
  // open.
  const std::string aside = r.err.substr(at + lead.size(), end - at - lead.size());
  EXPECT_EQ(aside.rfind(index + ".unreadable-", 0), 0u) << aside;
  EXPECT_TRUE(Exists(aside)) << aside;
  EXPECT_NE(r.out.find("Database: 2 sessions, 6 messages\n"), std::string::npos) << r.out;
  auto db = db::DB::Open(index);
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The rebuilt index opens without another recovery, so this open has moved nothing aside.
  EXPECT_EQ((*db)->RecoveredFrom(), "");
  auto shop = (*db)->GetSession(base::Context::Background(), kShopID);
  auto blog = (*db)->GetSession(base::Context::Background(), kBlogID);
  ASSERT_TRUE(shop.ok() && shop->has_value() && blog.ok() && blog->has_value());
  EXPECT_EQ((*blog)->display_name.value_or(""), "My post");
  auto lease = (*db)->Reader()->Acquire();
  ASSERT_TRUE(lease.ok());
  // The star is counted with a query on the table itself, and exactly one row must be there: 0
  // would mean it was lost.
  EXPECT_EQ(*lease->conn()
                 .QueryInt("SELECT COUNT(*) FROM starred_sessions WHERE session_id = ?",
                           {std::string_view(kShopID)})
                 .value(),
            1);
}

TEST_F(OneShotE2E, SyncRefusalsAndWarnings) {
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Both texts are searched for and not compared whole. An empty one is found in any output, so
    // a case that leaves it empty checks nothing on that stream.
    std::string err_has;
    std::string out_has = "";
  } cases[] = {
      {{"sync", "stray", "words"}, {}, 1, "error: unexpected arguments: stray words\n"},
      {{"sync", "-bogus"}, {}, 1, "flag provided but not defined: -bogus\n"},
      {{"sync", "-h"},
       {},
       0,
       "",
       "Usage: tarnwick sync [flags]\n\nSync session data without starting the server.\n\n"
       "Flags:\n  -full\n    \tForce a full resync regardless of data version\n"},
      {{"sync"},
       {{"CLAUDE_PROJECTS_DIR", "/nonexistent/claude"}},
       0,
       "warning: claude directory not found: /nonexistent/claude\n"},
  };
  // A stray word or an unknown flag ends the sync with status 1, and help ends it with 0 and
  // prints to standard output. A configured directory that does not exist gives a warning alone,
  // because the other sources can still be synced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  }
  RunResult bad = Run({"sync", "-bogus"});
  // The newline at the front demands that something is printed before this line. The search in the
  // table would be content with the flag parser's message alone, while this one wants the closing
  // "error: " line as well.
  EXPECT_NE(bad.err.find("\nerror: flag provided but not defined: -bogus\n"), std::string::npos) << bad.err;
}

// A command that writes the index waits while another process rebuilds it
// (the rename of that rebuild would leave it writing into the old file),
// says for whom, and then works on the file the rebuild leaves.
TEST_F(OneShotE2E, WritersWaitForAnotherProcessesFullResync) {
  WriteSessions();
  base::Result<std::unique_ptr<db::DB>> rebuilding = db::DB::Open(home_.File(".tarnwick/sessions.db"));
  ASSERT_TRUE(rebuilding.ok()) << rebuilding.status().message();
  // The exclusive use begins before the command starts, so the command has to meet the lock
  // whatever the timing is.
  ASSERT_TRUE((*rebuilding)->BeginExclusiveUse().ok());
  // Released once the command's open waits on the lock (the kernel lists a
  // waiting request with "->" in /proc/locks).
  struct stat lock_file;
  ASSERT_EQ(::stat(home_.File(".tarnwick/sessions.db.lock").c_str(), &lock_file), 0);
  // In /proc/locks the inode follows a colon and is followed by a space. With both included, inode
  // 123 does not match a line about inode 41235.
  const std::string inode = ":" + std::to_string(lock_file.st_ino) + " ";
  std::thread release([&] {
    // The polling ends after 6000 rounds of 10 ms, about a minute. If the command does not wait at
    // all, the lock is still released and the test fails at its checks in place of hanging.
    for (int i = 0; i < 6000; ++i) {
      // The file is opened anew in each round to get a fresh list of the locks.
      std::ifstream locks("/proc/locks");
      bool waiting = false;
      for (std::string line; std::getline(locks, line);) {
        waiting = waiting || (line.find("->") != std::string::npos && line.find(inode) != std::string::npos);
      }
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*rebuilding)->EndExclusiveUse();
  });
  // This call blocks until the program ends, which is why the release has to come from a thread of
  // its own.
  RunResult r = Run({"sync"});
  // The thread is joined before the first ASSERT: leaving the test with a thread still joinable
  // would terminate the whole process.
  release.join();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The holder of the lock is this test, so the message has to name its pid.
  EXPECT_NE(r.err.find("waiting for the full resync of another process to end (pid " +
                       std::to_string(::getpid()) + ": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Sync complete: 2 sessions synced"), std::string::npos) << r.out;
  // The handle opened before the sync sees both sessions, so the command wrote into the same file
  // and not into another one.
  EXPECT_EQ((*rebuilding)->GetStats(base::Context::Background(), false, false).value().session_count, 2);
}

// A configuration that cannot be read (config.toml is no TOML) is said the
// same way by every command of the program, in the form serve uses: one
// line, "fatal: loading config: <cause>", with no time before it, and
// status 1.
TEST_F(OneShotE2E, EveryCommandSaysABrokenConfigurationInOneForm) {
  // The array is opened and not closed, which makes the file invalid TOML.
  const std::string config = home_.Write(".tarnwick/config.toml", "port = [\n");
  // The expected text stops before the line number, so the test does not depend on where the
  // parser notices the end of the array.
  const std::string want =
      "fatal: loading config: loading config file: parsing config: " + config + ": line ";
  // The arguments are well formed and the export file exists, so that the configuration is the
  // first thing that can go wrong. A new command that loads the configuration belongs in this
  // list.
  const std::vector<std::string> commands[] = {
      {"serve", "-port", "1"},
      {"sync"},
      {"projects"},
      {"token-use", "claude:a-session-id-of-more-than-forty-characters-long"},
      {"prune", "--project", "p"},
      {"import", "-type", "claude-ai", home_.Write("export.json", "[]")},
      {"mcp"},
      {"auth", "status"},
      {"auth", "gateway-key"},
      {"pg", "status"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message must start at the first character, which rules out a time or a log prefix before
    // it.
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    // Exactly one newline means that the command stops at this message and adds no second report
    // of the same error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(OneShotE2E, ProjectsTableAndJson) {
  // Nothing has been synced yet: a home without an index is an empty list with status 0 and not an
  // error. As JSON it is "[]", so a script can read it without a special case.
  RunResult r = Run({"projects"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No projects found.\n");
  r = Run({"projects", "-json"});
  EXPECT_EQ(r.out, "[]\n");

  WriteSessions();
  SyncOK();
  r = Run({"projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("PROJECT") + std::string(33, ' ') + " SESSIONS\n" + "blog" + std::string(36, ' ') +
                       " 1\n" + "shop" + std::string(36, ' ') + " 1\n");
  // The stray word is ignored here, while sync refuses one.
  r = Run({"projects", "-json", "extra"});
  EXPECT_EQ(r.out,
            "[\n  {\n    \"name\": \"blog\",\n    \"session_count\": 1\n  },\n"
            "  {\n    \"name\": \"shop\",\n    \"session_count\": 1\n  }\n]\n");
  r = Run({"projects", "-nope"});
  // A wrong flag ends this command with status 2, while the same mistake in sync gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -nope"), std::string::npos);
}

TEST_F(OneShotE2E, TokenUseResyncsItsSessionWithoutAServer) {
  WriteSessions();
  SyncOK();
  // The file grows after the sync; with no server the command re-syncs it.
  home_.Write(std::string(".claude/projects/-home-dev-shop/") + kShopID + ".jsonl",
              ClaudeSession(kShopID, "/home/dev/shop", "Build the cart", 3, 40));
  // The transcript now has three exchanges of 40 tokens, so the total must be 120; an answer of 40
  // would mean that the old index was read. The peak stays at 12 because it is the largest value
  // of one exchange and not a sum.
  RunResult r = Run({"token-use", kShopID});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\n  \"session_id\": \"") + kShopID +
                       "\",\n  \"agent\": \"claude\",\n  \"project\": \"shop\",\n"
                       "  \"total_output_tokens\": 120,\n  \"peak_context_tokens\": 12,\n"
                       "  \"server_running\": false\n}\n");
  // Only the process log (on standard error for this command) may speak.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;

  // The command takes exactly one id. With none or two it prints the usage line alone, without an
  // "error: " before it, and ends with status 1.
  struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"token-use"}, "usage: tarnwick token-use <session-id>\n"},
      {{"token-use", "a", "b"}, "usage: tarnwick token-use <session-id>\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.size());
    RunResult u = Run(c.args);
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(u.err, c.err);
    EXPECT_EQ(u.out, "");
  }
  // An unknown id is tried as a sync first, as no server is running. The failure of that sync is
  // just a warning, and the lookup that follows decides the status.
  RunResult missing = Run({"token-use", "no-such-session"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("warning: sync failed: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("\nerror: session not found: no-such-session\n"), std::string::npos) << missing.err;
}

TEST_F(OneShotE2E, TokenUseLeavesSyncingToARunningServer) {
  WriteSessions();
  SyncOK();
  // No route is set up on this server: what counts is that something answers at the address in the
  // state file.
  testutil::FakeServer live;
  ASSERT_TRUE(live.Start());
  // A state file of this (live) process, whose address answers.
  auto state = server::WriteStateFile(home_.DataDir(), "127.0.0.1", live.port(), "0.1.0");
  ASSERT_TRUE(state.ok()) << state.status().message();
  home_.Write(std::string(".claude/projects/-home-dev-shop/") + kShopID + ".jsonl",
              ClaudeSession(kShopID, "/home/dev/shop", "Build the cart", 3, 40));
  RunResult r = Run({"token-use", kShopID});
  ASSERT_EQ(r.status, 0) << r.err;
  // The index still has the one exchange of the first sync, 1 * 40 = 40; a sync by the command
  // would have made it 120.
  EXPECT_NE(r.out.find("\"total_output_tokens\": 40,"), std::string::npos) << r.out;  // not re-synced
  EXPECT_NE(r.out.find("\"server_running\": true\n"), std::string::npos) << r.out;
  RunResult missing = Run({"token-use", "no-such-session"});
  // The comparison is exact: without an attempt to sync there is no warning about a failed one
  // before the error.
  EXPECT_EQ(missing.err, "error: session not found: no-such-session\n");
  // The state file is taken away while the server still listens, so that the next run has nothing
  // but the stale file to judge by.
  server::RemoveStateFile(home_.DataDir(), live.port());

  // A state file whose process is gone is removed, and the session re-synced.
  std::string stale = home_.Write(".tarnwick/server.3999.json",
                                  R"({"pid":999999,"port":3999,"host":"127.0.0.1","version":"0.1.0",)"
                                  R"("started_at":"2025-01-01T00:00:00Z"})");
  r = Run({"token-use", kShopID});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no live server left, the command syncs the session itself and the three exchanges written
  // above are counted at last.
  EXPECT_NE(r.out.find("\"total_output_tokens\": 120,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"server_running\": false\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(stale));
}

TEST_F(OneShotE2E, PruneFiltersConfirmsAndDeletes) {
  WriteSessions();
  SyncOK();
  // None of these cases may delete anything. They cover the refusals, a filter without a match, a
  // dry run, a spoken no and an input that ends before an answer, which counts as a no as well.
  struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err_end;
  } cases[] = {
      {{"prune"}, "", 1, "",
       "error: at least one filter is required\nuse --project, --max-messages, --before, or --first-message\n"},
      {{"prune", "-max-messages", "-2"}, "", 1, "", "error: max-messages must be >= 0\n"},
      {{"prune", "-project", "nothing-like-this"}, "", 0, "No sessions match the given filters.\n", ""},
      {{"prune", "-project", "shop", "-dry-run"}, "", 0,
       "Found 1 sessions (" + std::to_string(std::filesystem::file_size(shop_file_)) + " B on disk)\n\nBy project:\n" +
           "  shop" + std::string(36, ' ') + " 1\n\nDry run: no changes made.\n",
       ""},
      {{"prune", "-project", "shop"}, "n\n", 0, "\nDelete 1 sessions? [y/N] Aborted.\n", ""},
      {{"prune", "-project", "shop"}, "", 0, "\nDelete 1 sessions? [y/N] Aborted.\n", ""},
      {{"prune", "-h"}, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args, {}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The prompt comes after the summary, so these cases look for their text inside the output;
    // the others compare the whole of it. An empty text, as for -h, leaves the output unchecked.
    if (c.status == 0 && c.out.rfind("\nDelete", 0) == 0) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (!c.err_end.empty()) {
      EXPECT_EQ(r.err, c.err_end);
    }
    // The transcript is checked after each case, so a failure points at the command that deleted
    // it.
    EXPECT_TRUE(Exists(shop_file_));
  }

  // The size is read now, as the file is gone by the time the message is compared.
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(shop_file_));
  // The filter matches the beginning of "Build the cart" and not "Write a post". The answer has
  // spaces around it and is in capitals, to take the trimming and the case rule through the real
  // program.
  RunResult r = Run({"prune", "-first-message", "Build"}, {}, "  YES \n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nDeleted 1 sessions, removed 1 files (" + std::to_string(size) + " B reclaimed)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(shop_file_));
  EXPECT_FALSE(Exists(home_.File(".claude/projects/-home-dev-shop")));  // emptied, removed
  EXPECT_TRUE(Exists(blog_file_));
  EXPECT_TRUE(Exists(home_.File(".claude/projects")));

  // The pruned session stays out of later syncs.
  home_.Write(std::string(".claude/projects/-home-dev-shop/") + kShopID + ".jsonl",
              ClaudeSession(kShopID, "/home/dev/shop", "Build the cart", 1, 40));
  // The same transcript is back at its old path. The sync has to succeed and pass over the id, as
  // otherwise pruned sessions would return with the next sync.
  SyncOK();
  r = Run({"projects"});
  EXPECT_EQ(r.out.find("shop"), std::string::npos) << r.out;
}

// A session whose working directory holds terminal sequences (set the
// window's title, clear the screen, and an 8-bit CSI) names a project with
// them: every command that prints the name shows them as escapes, and no
// control character reaches the terminal.
TEST_F(OneShotE2E, RecordTextsReachTheTerminalEscaped) {
  const std::string file =
      home_.Write(std::string(".claude/projects/-home-dev-x/") + kShopID + ".jsonl",
                  ClaudeSession(kShopID, R"(/home/dev/\u001b]0;TITLE\u0007\u001b[2J\u009b31m)", "Hi"));
  SyncOK();
  // 30 characters as shown, padded to the column's 40.
  const std::string shown = R"(\x1b]0;TITLE\a\x1b[2J\u009b31m)" + std::string(10, ' ');
  const std::string json_name = R"("\u001b]0;TITLE\u0007\u001b[2J\u009b31m")";
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"prune", "-project", "TITLE", "-dry-run"},
       "Found 1 sessions (" + std::to_string(std::filesystem::file_size(file)) +
           " B on disk)\n\nBy project:\n  " + shown + " 1\n\nDry run: no changes made.\n"},
      {{"projects"}, "PROJECT" + std::string(33, ' ') + " SESSIONS\n" + shown + " 1\n"},
      {{"projects", "-json"}, "[\n  {\n    \"name\": " + json_name + ",\n    \"session_count\": 1\n  }\n]\n"},
      {{"token-use", kShopID},
       std::string("{\n  \"session_id\": \"") + kShopID +
           "\",\n  \"agent\": \"claude\",\n  \"project\": " + json_name +
           ",\n  \"total_output_tokens\": 40,\n  \"peak_context_tokens\": 12,\n  \"server_running\": "
           "false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunResult r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Both streams are checked, because warnings and log lines can carry the name as well as the
    // normal output.
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find_first_of("\x1b\a"), std::string::npos) << *text;
      // C2 9B is the UTF-8 form of U+009B, which some terminals obey like ESC followed by [. A
      // search for ESC alone would miss it.
      EXPECT_EQ(text->find("\xC2\x9B"), std::string::npos) << *text;
    }
  }
  EXPECT_TRUE(Exists(file)) << "a dry run deletes nothing";
}

TEST_F(OneShotE2E, PruningForksKeepsTheSharedTranscript) {
  // The path is relative, so the test has to run from the directory of its own source,
  // cmd/tarnwick.
  const std::string fixture =
      "../../internal/parser/testdata/claude/forks/0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.jsonl";
  std::string dest = home_.File(".claude/projects/-home-dev-shop/0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.jsonl");
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
  std::filesystem::copy_file(fixture, dest);
  SyncOK();
  RunResult r = Run({"prune", "-project", "shop", "-yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The forks were read from the same transcript as the main session. Since the main session stays
  // in the index, its file must stay too, and nothing is reclaimed.
  EXPECT_NE(r.out.find(", removed 0 files (0 B reclaimed)\n"), std::string::npos) << r.out;
  // Without this check the test would pass when no fork was found at all, as then no file would be
  // removed either.
  EXPECT_EQ(r.out.find("Deleted 0 sessions"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(dest));
  // The main session (it has children) is never a candidate.
  r = Run({"projects"});
  EXPECT_NE(r.out.find("shop"), std::string::npos) << r.out;
}

// `update` from a copy of the program in a directory of its own, against a
// loopback release service: check, prompt, download progress and the swap.
TEST_F(OneShotE2E, UpdateInstallsAVerifiedReleaseOverTheProgram) {
  const std::string bin_dir = home_.File("bin");
  std::filesystem::create_directories(bin_dir);
  const std::string program = bin_dir + "/" + std::string(update::kBinaryName);
  // The update replaces the file of the running program, so it works on a copy; the built program
  // is still needed by the other tests.
  std::filesystem::copy_file(testing::TarnwickBinary(), program);
  const std::string asset = update::AssetNameFor("9.9.9");
  const std::string archive = home_.File(asset);
  // The new "program" is a short script, which is easy to tell from the ELF file it replaces.
  update::testing::WriteArchive(archive, {{std::string(update::kBinaryName), "#!/bin/sh\necho new\n"}},
                                update::kArchiveExt == std::string_view(".zip"));
  const std::string bytes = update::testing::ReadFile(archive);

  testutil::FakeServer svc;
  std::mutex mu;
  std::string tag = "v9.9.9";
  bool with_sums = true;
  // The handler reads with_sums by reference at each request, so that one server can offer the
  // release first with its checksum file, then without it and then with it again.
  svc.server().Get("/api/latest", [&](const httplib::Request&, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    std::string assets = "{\"name\":\"" + asset + "\",\"size\":" + std::to_string(bytes.size()) +
                         ",\"browser_download_url\":\"" + svc.Url("/dl") + "\"}";
    if (with_sums) {
      assets += ",{\"name\":\"SHA256SUMS\",\"browser_download_url\":\"" + svc.Url("/sums") + "\"}";
    }
    w.set_content("{\"tag_name\":\"" + tag + "\",\"body\":\"\",\"assets\":[" + assets + "]}", "application/json");
  });
  svc.server().Get("/sums", [&](const httplib::Request&, httplib::Response& w) {
    // The line has the form that sha256sum prints: the hash, two spaces and the file name. The
    // name must equal the asset's, as it is how the right hash is found.
    w.set_content(base::Sha256Hex(bytes) + "  " + asset + "\n", "text/plain");
  });
  svc.server().Get("/dl", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(bytes, "application/octet-stream");
  });
  ASSERT_TRUE(svc.Start());
  const std::map<std::string, std::string> env = {{"TARNWICK_UPDATE_URL", svc.Url("")}};
  // This replaces the fixture's Run, which would start the built program and not the copy.
  auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return RunBinary(program, args, home_.path(), env, input);
  };

  RunResult r = run({"update", "-check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Update available: 0.1.0 -> v9.9.9 (" + update::FormatSize(bytes.size()) + ")\n");
  struct stat st;
  // The check leaves its result in the data directory, in a file that its owner alone may read and
  // write.
  ASSERT_EQ(::stat((home_.DataDir() + "/update_check.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = run({"update"}, "nope\n");
  // Declining is a normal end and not an error, so the status is 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Install update? [y/N] Update cancelled.\n"), std::string::npos) << r.out;

  // Without a checksum the update is refused and the program stays.
  with_sums = false;
  // -yes skips the question but not the verification. The first answer did list a checksum, so the
  // refusal here and the success afterwards also show that an install asks the service anew and
  // does not rely on the saved check.
  r = run({"update", "-yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("update failed: no checksum for " + asset + " - refusing unverified binary"),
            std::string::npos)
      << r.err;
  // The file still has its ELF mark, so the refusal came before the swap.
  EXPECT_NE(update::testing::ReadFile(program).find("ELF"), std::string::npos);

  with_sums = true;
  r = run({"update", "-yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Update available: 0.1.0 -> v9.9.9", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Downloading " + asset + "...\n\r  "), std::string::npos) << r.out;
  // The progress line ends at 100% and gets its newline before the next step is announced, as the
  // progress itself is redrawn in place.
  EXPECT_NE(r.out.find("(100%)\nVerifying and installing...\nUpdate complete.\n"), std::string::npos) << r.out;
  EXPECT_EQ(update::testing::ReadFile(program), "#!/bin/sh\necho new\n");
  // The old program may be set aside during the swap but must not be left behind.
  EXPECT_FALSE(Exists(program + ".old"));
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mode is checked because a new file without the execute bits could not be started again.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The tag v0.1.0 equals the running 0.1.0, as the leading v does not count. The second run has to
// print the same answer from the saved check, so the service sees one request for two runs.
TEST_F(OneShotE2E, UpdateUpToDateTwiceMakesOneRequest) {
  testutil::FakeServer svc;
  svc.server().Get("/api/latest", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(R"({"tag_name":"v0.1.0","assets":[]})", "application/json");
  });
  ASSERT_TRUE(svc.Start());
  for (int i = 0; i < 2; ++i) {
    RunResult r = Run({"update"}, {{"TARNWICK_UPDATE_URL", svc.Url("")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tarnwick 0.1.0 is up to date.\n");
  }
  EXPECT_EQ(svc.requests(), 1);
}

}  // namespace
}  // namespace tarnwick::cmd
