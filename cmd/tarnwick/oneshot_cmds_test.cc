// Table tests of the one-shot commands' pieces: flag parsing, the prune
// summary, confirmation and file rules, the projects listing and token-use's
// server checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/projects_cmd.h"
#include "cmd/tarnwick/prune_cmd.h"
#include "cmd/tarnwick/sync_cmd.h"
#include "cmd/tarnwick/token_use_cmd.h"
#include "cmd/tarnwick/update_cmd.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/server/statefile.h"

namespace tarnwick::cmd {
namespace {

using testing::TempHome;

// The value in the result is the full switch alone, so a failed parse has to be told apart by its
// status. Flags are read first and what is left over is refused: {"-full", "x"} fails although
// -full itself is well formed, and the message joins the leftover words with spaces, giving "a b"
// for two of them.
TEST(SyncFlagsTest, Table) {
  struct {
    std::vector<std::string> args;
    bool ok;
    bool full;
    std::string error;
  } cases[] = {
      {{}, true, false, ""},
      {{"-full"}, true, true, ""},
      {{"--full=false"}, true, false, ""},
      {{"-full", "x"}, false, false, "unexpected arguments: x"},
      {{"a", "b"}, false, false, "unexpected arguments: a b"},
      {{"-full=maybe"}, false, false, "invalid boolean value \"maybe\" for -full: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    auto r = ParseSyncFlags(c.args, out, err);
    // This has to stop the test on a mismatch, because the next step dereferences r, which holds
    // no value after a failed parse.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.full);
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  std::ostringstream out, err;
  // Asking for help comes back as a failed status too, so a caller must test IsHelpRequest before
  // it reports the status as an error.
  EXPECT_TRUE(IsHelpRequest(ParseSyncFlags({"-help"}, out, err).status()));
}

TEST(PruneFlagsTest, Table) {
  // The message spans two lines, and the test pins the line break as well as the words.
  const std::string no_filter =
      "at least one filter is required\nuse --project, --max-messages, --before, or --first-message";
  // For -max-messages, -1 counts as not given and so leaves the command without a filter, 0 is a
  // real filter, and anything below -1, such as -2, is an error of its own. -dry-run and -yes are
  // no filters. Parsing stops at the first word that is no flag: in {"--max-messages=3",
  // "-dry-run", "ignored", "-yes"} the -yes comes too late and yes stays false. Unlike sync, prune
  // does not refuse the stray word.
  struct {
    std::vector<std::string> args;
    std::string error;  // "" = ok
    std::optional<int64_t> max_messages;
    bool dry_run;
    bool yes;
  } cases[] = {
      {{}, no_filter, {}, false, false},
      {{"-max-messages", "-1"}, no_filter, {}, false, false},
      {{"-dry-run", "-yes"}, no_filter, {}, false, false},
      {{"-max-messages", "-2"}, "max-messages must be >= 0", {}, false, false},
      {{"-max-messages", "0"}, "", 0, false, false},
      {{"--max-messages=3", "-dry-run", "ignored", "-yes"}, "", 3, true, false},
      {{"-project", "p", "-yes"}, "", {}, false, true},
      {{"-before", "2025-01-01"}, "", {}, false, false},
      {{"-first-message", "hi"}, "", {}, false, false},
      {{"-max-messages", "ten"}, "invalid value \"ten\" for flag -max-messages: parse error", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    auto r = ParsePruneFlags(c.args, out, err);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
      // A failed parse has no options to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    // The optional is compared whole, so a limit of 0 and an absent limit count as different
    // results.
    EXPECT_EQ(r->filter.max_messages, c.max_messages);
    EXPECT_EQ(r->dry_run, c.dry_run);
    EXPECT_EQ(r->yes, c.yes);
  }
}

// The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they are divided by
// 1024 to 1023.999 and printed as "1024.0 KB". Amounts under 1024, negative ones included, stay
// whole bytes without a decimal; 1572864 is 1.5 times 1048576, hence "1.5 MB".
TEST(FormatBytesTest, BinaryMultiples) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {-3, "-3 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},
               {1572864, "1.5 MB"}, {3LL << 30, "3.0 GB"}, {(1LL << 20) - 1, "1024.0 KB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

// The answer is trimmed and compared without regard to case, and it must be y or yes as a whole:
// "yes please" declines. A final newline is not required, as "YES" shows, and the end of the input
// counts as no, so a command run without input deletes nothing by accident. The answer of 70000
// letters checks that a very long line is declined too, not cut down to a y.
TEST(ConfirmTest, OnlyYesConfirms) {
  struct {
    std::string input;
    bool yes;
  } cases[] = {
      {"y\n", true},     {"Y\n", true},       {"  yes  \n", true}, {"YES", true},  {"n\n", false},
      {"\n", false},     {"", false},         {"ja\n", false},     {"yes please\n", false},
      {std::string(70000, 'y') + "\n", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 20 characters so that the 70000-letter case does not flood a failure
    // message.
    SCOPED_TRACE(c.input.substr(0, 20));
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(Confirm(in, out, "Go?"), c.yes);
    // The prompt is written once whatever the answer is, and ends without a newline so that the
    // user types on the same line.
    EXPECT_EQ(out.str(), "Go? [y/N] ");
  }
}

TEST(WriteSummaryTest, CountsPerProjectInByteOrder) {
  std::vector<db::Session> c(4);
  c[0].project = "zeta";
  c[0].file_size = 1024;
  c[1].project = "";
  c[2].project = "Alpha";
  c[2].file_size = 512;
  c[3].project = "zeta";
  std::ostringstream out;
  WriteSummary(out, c);
  EXPECT_EQ(out.str(), "Found 4 sessions (1.5 KB on disk)\n\nBy project:\n" + std::string("  ") +
                           std::string(40, ' ') + " 1\n  Alpha" + std::string(35, ' ') + " 1\n  zeta" +
                           std::string(36, ' ') + " 2\n");
}

TEST(WriteProjectsTest, TableAndJson) {
  std::vector<db::ProjectInfo> p(2);
  p[0].name = "";
  p[0].session_count = 3;
  p[1].name = "a<b>&c";
  p[1].session_count = 1;
  std::ostringstream table, json, empty;
  WriteProjects(p, false, table);
  WriteProjects(p, true, json);
  WriteProjects({}, false, empty);
  EXPECT_EQ(table.str(), "PROJECT" + std::string(33, ' ') + " SESSIONS\n(none)" + std::string(34, ' ') +
                             " 3\na<b>&c" + std::string(34, ' ') + " 1\n");
  EXPECT_EQ(json.str(),
            "[\n  {\n    \"name\": \"\",\n    \"session_count\": 3\n  },\n"
            "  {\n    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n    \"session_count\": 1\n  }\n]\n");
  EXPECT_EQ(empty.str(), "No projects found.\n");
}

// A total of 0 means no percentage can be worked out, so nothing is printed and no division by
// zero happens. Otherwise the line starts with a carriage return and has no newline, so that each
// call redraws the one before: 1536 of 3072 bytes gives 50%.
TEST(UpdateProgressTest, Line) {
  std::ostringstream out;
  PrintUpdateProgress(10, 0, out);
  EXPECT_EQ(out.str(), "");
  PrintUpdateProgress(1536, 3072, out);
  EXPECT_EQ(out.str(), "\r  1.5 KB / 3.0 KB (50%)");
}

// An index with sessions whose source files sit inside and outside the
// agent directory.
class PrunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.File("agent");
    std::filesystem::create_directories(root_);
    auto db = db::DB::Open(home_.File("sessions.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    // The callback captures this and appends to logs_, so it must not outlive the fixture;
    // TearDown puts standard error back before the members are destroyed.
    base::SetLogOutputCallback([this](std::string_view line) { logs_ += std::string(line); });
  }
  void TearDown() override { base::SetLogOutputStderr(); }

  void AddSession(const std::string& id, const std::string& project, const std::optional<std::string>& file,
                  const std::optional<std::string>& parent = std::nullopt) {
    db::Session s;
    s.id = id;
    s.project = project;
    s.agent = "claude";
    s.machine = "local";
    s.message_count = 2;
    s.first_message = "hello";
    s.started_at = "2025-01-01T00:00:00Z";
    s.file_path = file;
    // The size is recorded only along with a path, and it equals the five bytes that Write puts
    // into a file, so the summary and the reclaimed total can be foretold.
    if (file) s.file_size = 5;
    s.parent_session_id = parent;
    if (parent) s.relationship_type = "fork";
    ASSERT_TRUE(db_->UpsertSession(s).ok());
  }
  // A new Pruner runs over the shared index with root_ as the one agent directory. The yes option
  // is not set, so the answer comes from input, and the default confirms.
  std::string Prune(const std::string& project, const std::string& input = "y\n") {
    std::istringstream in(input);
    std::ostringstream out;
    Pruner p(db_.get(), {root_}, out, in);
    PruneOptions o;
    o.filter.project = project;
    base::Status st = p.Prune(o);
    EXPECT_TRUE(st.ok()) << st.message();
    return out.str();
  }
  bool Exists(const std::string& p) {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is gone.
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::string Write(const std::string& rel) { return home_.Write(rel, "12345"); }

  // home_ is declared before db_ and so is destroyed after it: the index is closed while its
  // directory is still there.
  TempHome home_;
  std::string root_;
  std::unique_ptr<db::DB> db_;
  std::string logs_;
};

// Nine of the eleven sessions are in project "x", and just one of their paths may lead to a
// deletion. The others each stand for a reason to leave a file alone: it is outside the roots,
// still used by a kept session, a link, reached through a linked directory, not a local path,
// already gone or not recorded at all. The sessions are deleted from the index all the same.
TEST_F(PrunerTest, DeletesOnlyRegularFilesInsideTheRootsThatNoKeptSessionUses) {
  std::string inside = Write("agent/p1/a.jsonl");
  std::string keep_sibling = Write("agent/p2/b.jsonl");
  std::string outside = Write("elsewhere/c.jsonl");
  std::string shared = Write("agent/p3/main.jsonl");
  std::string target = Write("agent/p4/real.jsonl");
  std::string link = home_.File("agent/p4/link.jsonl");
  // The link and its target both lie inside the root, so what protects them is that the recorded
  // path itself is not a regular file.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::filesystem::create_directories(home_.File("escape"));
  std::string escaped = Write("escape/d.jsonl");
  // The path agent/sneaky/d.jsonl looks as if it were inside the root but resolves to
  // escape/d.jsonl. Comparing path prefixes as text would delete that file.
  ASSERT_EQ(::symlink(home_.File("escape").c_str(), home_.File("agent/sneaky").c_str()), 0);

  AddSession("s-inside", "x", inside);
  AddSession("s-sibling", "keep", keep_sibling);
  AddSession("s-outside", "x", outside);
  AddSession("s-main", "main", shared);
  AddSession("s-fork", "x", shared, "s-main");
  AddSession("s-link", "x", link);
  AddSession("s-sneaky", "x", home_.File("agent/sneaky/d.jsonl"));
  AddSession("s-s3", "x", std::string("s3://bucket/key.jsonl"));
  AddSession("s-gone", "x", home_.File("agent/p5/gone.jsonl"));
  // No file has this name, yet its beginning is the path of one that is deleted; it must neither
  // fail the prune nor be logged.
  AddSession("s-db", "x", inside + "#abc");
  AddSession("s-nofile", "x", std::nullopt);

  std::string out = Prune("x");
  EXPECT_NE(out.find("Found 9 sessions"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDeleted 9 sessions, removed 1 files (5 B reclaimed)\n"), std::string::npos) << out;
  EXPECT_FALSE(Exists(inside));
  EXPECT_FALSE(Exists(home_.File("agent/p1")));  // emptied directory removed
  EXPECT_TRUE(Exists(keep_sibling));
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(shared));  // the main session still records it
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(Exists(escaped));
  EXPECT_TRUE(Exists(root_));
  EXPECT_NE(logs_.find("not removing " + outside + ": outside the agent directories"), std::string::npos) << logs_;
  EXPECT_NE(logs_.find("not removing " + link + ": not a regular file"), std::string::npos) << logs_;
  // A file that is already gone is what the prune wanted anyway, so it passes without a log line.
  EXPECT_EQ(logs_.find("gone.jsonl"), std::string::npos) << logs_;
  EXPECT_EQ(logs_.find("#abc"), std::string::npos) << logs_;

  // Pruned ids are excluded from later writes.
  db::Session again;
  // Only the id is filled in, which shows that the exclusion goes by id and not by project or
  // file.
  again.id = "s-inside";
  EXPECT_TRUE(db_->UpsertSession(again).Is(db::kErrSessionExcluded));
}

TEST_F(PrunerTest, NoMatchDryRunAndDeclineChangeNothing) {
  std::string f = Write("agent/p1/a.jsonl");
  AddSession("s1", "proj", f);
  EXPECT_EQ(Prune("zzz"), "No sessions match the given filters.\n");
  // The input is left empty: a dry run must not ask, and a prompt would show up in the exact
  // comparison below.
  std::istringstream in;
  std::ostringstream out;
  Pruner p(db_.get(), {root_}, out, in);
  PruneOptions o;
  o.filter.project = "proj";
  o.dry_run = true;
  ASSERT_TRUE(p.Prune(o).ok());
  EXPECT_EQ(out.str(), "Found 1 sessions (5 B on disk)\n\nBy project:\n  proj" + std::string(36, ' ') +
                           " 1\n\nDry run: no changes made.\n");
  EXPECT_NE(Prune("proj", "no\n").find("[y/N] Aborted.\n"), std::string::npos);
  EXPECT_TRUE(Exists(f));
  auto still = db_->GetSession(base::Context::Background(), "s1");
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->has_value());

  // Pruner refuses an empty filter by itself, with a message different from the one of
  // ParsePruneFlags, so a caller that skips the flag parser still cannot delete the whole index.
  PruneOptions none;
  EXPECT_EQ(p.Prune(none).message(), "at least one filter is required (refusing to prune all sessions)");
}

// token-use's wait for a server that is still starting: a start-up lock of
// this (live) process and no state file.
TEST(TokenUseTest, ServerStillStartingReadsTheIndexAsItIs) {
  TempHome home;
  std::string data = home.DataDir();
  const char* old_home = std::getenv("HOME");
  // The value is copied before setenv runs, as the pointer from getenv may no longer hold it
  // afterwards.
  std::string saved_home = old_home != nullptr ? old_home : "";
  ASSERT_EQ(::setenv("TARNWICK_DATA_DIR", data.c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  {
    // The index is closed at the end of this block, before TokenUse opens it. The session's agent
    // is left unset, so the "codex" in the expected output has to come from the prefix of its id.
    auto db = db::DB::Open(data + "/sessions.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db::Session s;
    s.id = "codex:abc";
    s.project = "proj";
    s.machine = "local";
    s.message_count = 1;
    s.total_output_tokens = 9;
    ASSERT_TRUE((*db)->UpsertSession(s).ok());
  }
  server::WriteStartupLock(data);
  std::ostringstream out, err;
  base::Result<config::Config> cfg = config::LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The limit of 300 ms keeps the test short; the lock stays in place for the whole wait, so the
  // call must run into it.
  base::Status st = TokenUse(*cfg, "codex:abc", out, err, std::chrono::milliseconds(300));
  // The lock and the environment are put back before the status is checked, because a failed
  // ASSERT would leave the test at once.
  server::RemoveStartupLock(data);
  ::unsetenv("TARNWICK_DATA_DIR");
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(err.str(), "server is starting up, waiting...\nserver still starting after 300ms, reading DB as-is\n");
  // The answer says server_running although no server was reached: a start-up lock that is still
  // held counts as a running server, and the index is read without a sync.
  EXPECT_EQ(out.str(),
            "{\n  \"session_id\": \"codex:abc\",\n  \"agent\": \"codex\",\n  \"project\": \"proj\",\n"
            "  \"total_output_tokens\": 9,\n  \"peak_context_tokens\": 0,\n  \"server_running\": true\n}\n");
}

}  // namespace
}  // namespace tarnwick::cmd
