/*
 * Runs the import command in-process through cmd::Run and compares its exit status, standard error
 * and log lines with exact expected texts. The fixture gives each test its own data and temporary
 * directories through the environment, so runs within one test share an index while tests do not
 * see each other's. Log lines are captured by a callback and stripped of their timestamps before
 * they are compared. Where the console text is not enough, the tests open the index directly to
 * see what was stored or rolled back. The last test checks the summary formatter alone, without a
 * command run.
 */
#include "cmd/tarnwick/import_cmd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/tarnwick/cli.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/archive.h"
#include "internal/testutil/chat_export.h"
#include "internal/testutil/faults/fault_vfs.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::cmd {
namespace {

using testutil::ArchiveEntry;

// Expected when the flags parse but the type or the path is absent; an empty type counts as
// absent.
constexpr char kUsage[] =
    "usage: tarnwick import --type <type> <path>\n  --type   claude-ai or chatgpt\n  <path>   .zip file, "
    "directory, or .json (claude-ai only)\n";
// Expected after the parser's own message when it meets a flag it does not know.
constexpr char kFlagUsage[] =
    "Usage: tarnwick import --type <type> <path>\n\nImport a Claude.ai or ChatGPT export: <path> is its .zip "
    "file, the unpacked\ndirectory, or (claude-ai only) its conversations.json.\n\n"
    "Flags:\n  -type string\n    \tImport type: claude-ai, chatgpt\n";

// Both messages contain `text`, so a full-text search for a word in it finds two rows per stored
// conversation. The index prefixes the uuid: "a" is stored as session "claude-ai:a".
testutil::ClaudeConversation Claude(const std::string& uuid, const std::string& text) {
  testutil::ClaudeConversation c;
  c.uuid = uuid;
  c.created_at = "2026-03-01T10:00:00Z";
  c.updated_at = "2026-03-01T10:05:00Z";
  c.messages = {{"human", text, "2026-03-01T10:00:00Z", {}},
                {"assistant", "reply " + text, "2026-03-01T10:01:00Z", {}}};
  return c;
}

// The log lines without their date and time.
std::vector<std::string> Undated(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // A short line is reported but must not stop the run: the size checks below keep substr from
    // throwing when the line has fewer than 20 characters.
    EXPECT_GE(l.size(), 20u);
    // "2026/03/01 10:00:00 "
    EXPECT_EQ(l.size() >= 20 ? l.substr(4, 1) + l.substr(7, 1) + l.substr(19, 1) : "", "// ") << l;
    std::string text = l.size() >= 20 ? l.substr(20) : l;
    // Drops one trailing line feed, so expected lines can be written without it.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The index's notes on slow writes come and go with the machine's load.
    if (text.starts_with("db: ")) continue;
    out.push_back(text);
  }
  return out;
}

// What one run left behind: exit status, standard error, and the log without timestamps.
struct Ran {
  int status;
  std::string err;
  std::vector<std::string> log;
};

class ImportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Mkdir("data");
    temp_ = tmp_.Mkdir("tmp");
    setenv("TARNWICK_DATA_DIR", data_.c_str(), 1);
    // Points temporary files at a directory that starts empty, so whatever is found there after a
    // run was left by the command.
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARNWICK_DATA_DIR");
    unsetenv("TMPDIR");
  }

  // Runs the command with "import" put before `args`. Standard output must stay empty in every run
  // made through here, since progress, summary and usage errors all go to standard error.
  Ran Import(const std::vector<std::string>& args) {
    std::vector<std::string> lines;
    std::mutex mu;
    base::SetLogOutputCallback([&](std::string_view line) {
      // Guards `lines` in case the command logs from more than one thread.
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    std::vector<std::string> all = {"import"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    int status = cmd::Run(all, out, err);
    // The callback refers to `lines` and `mu`, which are locals, so it has to be replaced before
    // this function returns.
    base::SetLogOutputStderr();
    EXPECT_EQ(out.str(), "");
    return {status, err.str(), Undated(lines)};
  }

  // Lists the top level only and in no fixed order, which is enough for comparing with an empty
  // list.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(temp_)) names.push_back(e.path().filename());
    return names;
  }

  // Returns the single integer of `sql`, or -1 when the query fails or yields no value; a COUNT(*)
  // can never be -1, so the two cannot be confused.
  int64_t Query(const std::string& sql) {
    auto conn = db::sql::Conn::Open(data_ + "/sessions.db", db::sql::ConnOptions{.writer = true});
    EXPECT_TRUE(conn.ok());
    auto v = conn->QueryInt(sql, {});
    EXPECT_TRUE(v.ok()) << v.status().message();
    return v.ok() ? v->value_or(-1) : -1;
  }

  testutil::TempDir tmp_;
  std::string data_;
  std::string temp_;
};

TEST_F(ImportCommandTest, RefusalsAndFatalErrors) {
  const std::string json =
      tmp_.Write("conversations.json", testutil::ClaudeExportJSON({Claude("a", "alpha")}));
  const std::string folder = tmp_.Mkdir("export");
  const std::string not_zip = tmp_.Write("bad.zip", "not a zip");
  // The archive itself is valid, so the run that uses it gets past unpacking and fails on the
  // type.
  testutil::WriteArchive(tmp_.File("gpt.zip"), {{"conversations.json", "[]"}});
  const std::string bad_json = tmp_.Write("bad.json", "{\"not\":\"an array\"}");
  // `err` is compared whole, while each `log` entry is only the expected start of its line. The
  // number of log lines must match exactly.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> log;
  } cases[] = {
      {{"-x", json}, "flag provided but not defined: -x\n" + std::string(kFlagUsage), {}},
      // (-help answers with the usage on standard output: DispatchTest.EveryCommandAnswersHelp.)
      {{json}, kUsage, {}},
      {{"-type", "claude-ai"}, kUsage, {}},
      {{"--type=", json}, kUsage, {}},
      {{"-type", "claude-ai", tmp_.File("missing.json")},
       "",
       {"Error: cannot access " + tmp_.File("missing.json") + ": stat " + tmp_.File("missing.json") +
        ": no such file or directory"}},
      {{"-type", "chatgpt", not_zip}, "", {"Error: opening zip " + not_zip + ": "}},
      {{"-type", "chatgpt", json},
       "",
       {"ChatGPT import requires a directory (extracted zip or export folder)"}},
      // A zip is unpacked before the type is looked at; its folder still goes.
      {{"-type", "CHATGPT", tmp_.File("gpt.zip")},
       "",
       {"Unknown import type: CHATGPT (use claude-ai or chatgpt)"}},
      {{"-type", "claude-ai", folder}, "\n", {"Import failed: no conversations.json found in " + folder}},
      {{"-type", "claude-ai", bad_json}, "\n", {"Import failed: expected JSON array, got {"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Import(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The library's own texts may follow the expected start.
    ASSERT_EQ(r.log.size(), c.log.size()) << ::testing::PrintToString(r.log);
    for (size_t i = 0; i < c.log.size(); ++i) EXPECT_EQ(r.log[i].substr(0, c.log[i].size()), c.log[i]);
    // Checked after every case, which covers the one that unpacks an archive before failing.
    EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
  }

  // The configuration and the index.
  const std::string blocker = tmp_.Write("blocker", "x");
  // `blocker` is a regular file, so no directory can exist or be made beneath it. This failure is
  // reported on standard error and nothing reaches the log.
  setenv("TARNWICK_DATA_DIR", (blocker + "/data").c_str(), 1);
  Ran r = Import({"-type", "claude-ai", json});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log.size(), 0u) << ::testing::PrintToString(r.log);
  EXPECT_EQ(r.err.rfind("fatal: loading config: ", 0), 0u) << r.err;
  const std::string bad_index = tmp_.Mkdir("bad-index");
  // A directory stands where the database file belongs, so SQLite cannot open it. Unlike the
  // configuration failure, this one goes to the log.
  tmp_.Mkdir("bad-index/sessions.db");
  setenv("TARNWICK_DATA_DIR", bad_index.c_str(), 1);
  r = Import({"-type", "claude-ai", json});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].rfind("Error opening database: ", 0), 0u) << r.log[0];
}

TEST_F(ImportCommandTest, ImportsAndSummarises) {
  // The upper-case extension must still be recognised as an archive, and the JSON is found
  // although it sits in a folder inside it.
  const std::string zip = tmp_.File("claude.ZIP");
  testutil::WriteArchive(zip, {{"export/conversations.json",
                                testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")})}});
  // The first import into an empty index makes the full-text entries at
  // its end, and says so.
  Ran r = Import({"-type", "claude-ai", zip});
  EXPECT_EQ(r.status, 0);
  // Each report starts with a carriage return and overwrites the one before. The three spaces
  // after "index..." bring that text to 29 characters, which covers the 28 of "2 conversations
  // processed...".
  EXPECT_EQ(r.err,
            "\r1 conversations processed...\r2 conversations processed...\rRebuilding search index...   "
            "\rDone: 2 processed (2 new)\n");
  EXPECT_EQ(r.log, std::vector<std::string>{});
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
  // Once more, from the file itself: everything skipped.
  const std::string json =
      tmp_.Write("c.json", testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")}));
  // Uses the index filled by the run above, so both conversations are already known. The extra
  // argument after the path has no effect.
  r = Import({"--type", "claude-ai", json, "ignored"});
  EXPECT_EQ(r.status, 0);
  // No rebuild notice this time, because the index was not empty when the import began.
  EXPECT_EQ(r.err,
            "\r1 conversations processed...\r2 conversations processed...\rDone: 2 processed (2 skipped)\n");
  r = Import({"-type", "claude-ai", tmp_.Write("empty.json", "[]")});
  EXPECT_EQ(r.status, 0);
  // With every count at zero the parenthesised breakdown disappears altogether.
  EXPECT_EQ(r.err, "\rDone: 0 processed\n");

  // A ChatGPT export folder; its images go to <data>/assets. Its entries
  // are written as it lands: the index holds messages.
  testutil::GptConversation c;
  c.conversation_id = "g1";
  c.current_node = "u";
  testutil::GptNode u;
  u.id = "u";
  // The image part names "file-x" without an extension; the matching file in the export folder is
  // file-x.webp.
  u.parts = {testutil::GptText("hello"), testutil::GptImage("file-service://file-x")};
  c.nodes = {u};
  tmp_.Write("gpt/conversations.json", testutil::GptExportJSON({c}));
  tmp_.Write("gpt/file-x.webp", "webp bytes");
  r = Import({"-type", "chatgpt", tmp_.File("gpt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "\r1 conversations processed...\rDone: 1 processed (1 new)\n");
  // Exactly one file in the assets directory: the image was found and stored once.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_ + "/assets"), {}), 1);
}

TEST_F(ImportCommandTest, AFailedConversationMakesTheStatusOne) {
  const std::string json =
      tmp_.Write("c.json", testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")}));
  {
    // Opening the index creates its tables, which the trigger below needs. The scope closes it
    // before the next connection opens.
    auto index = db::DB::Open(data_ + "/sessions.db");
    ASSERT_TRUE(index.ok());
  }
  {
    auto conn = db::sql::Conn::Open(data_ + "/sessions.db", db::sql::ConnOptions{.writer = true});
    ASSERT_TRUE(conn.ok());
    // Refuses message rows of conversation b alone, so a is stored normally and b fails partway
    // through its own write.
    ASSERT_TRUE(
        conn->Exec("CREATE TRIGGER refuse_b BEFORE INSERT ON messages WHEN NEW.session_id = 'claude-ai:b' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .ok());
  }
  Ran r = Import({"-type", "claude-ai", json});
  EXPECT_EQ(r.status, 1);
  // The second report still says 1, because a failed conversation is not counted as processed; it
  // appears only in the errors line.
  EXPECT_EQ(r.err,
            "\r1 conversations processed...\r1 conversations processed...\rRebuilding search index...   "
            "\rDone: 1 processed (1 new)\n  1 errors\n");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].rfind("import: skipping claude-ai:b: replacing messages: ", 0), 0u) << r.log[0];
  // The session row of b must be gone too: a conversation is stored with its messages or not at
  // all.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sessions WHERE id = 'claude-ai:b'"), 0);
}

TEST_F(ImportCommandTest, AnInterruptCancelsTheImportKeepingWhatItWrote) {
  // The export arrives through a pipe, so the test decides when the
  // interrupt comes: after the first conversation is stored.
  const std::string fifo = tmp_.File("export.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Ran r{};
  // The command needs its own thread because opening a FIFO blocks until the other end is opened
  // as well. `r` may be read only after the join.
  std::thread command([&] { r = Import({"-type", "claude-ai", fifo}); });
  {
    std::ofstream pipe(fifo);
    // The array is left open and flushed, so the importer receives the first element and then
    // waits for more input.
    pipe << "[" << testutil::ClaudeConversationJSON(Claude("a", "alpha")) << "," << std::flush;
    pipe << testutil::ClaudeConversationJSON(Claude("b", "bravo")) << "," << std::flush;
    // Stored once the reader has seen the start of the next element.
    for (int i = 0; i < 3000; ++i) {
      // The existence test comes first so that Query does not open the database before the command
      // has created it.
      if (std::filesystem::exists(data_ + "/sessions.db") &&
          Query("SELECT COUNT(*) FROM sessions WHERE id = 'claude-ai:a'") == 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
    // Gives the command time to act on the signal before more input arrives; otherwise c might be
    // read and stored first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The cancelled import may have closed its end already: the write then
    // fails instead of ending the test process.
    void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
    pipe << testutil::ClaudeConversationJSON(Claude("c", "charlie")) << "]" << std::flush;
    pipe.close();
    ::signal(SIGPIPE, previous);
  }
  command.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.log, std::vector<std::string>{"Import failed: context canceled"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sessions WHERE id = 'claude-ai:c'"), 0);
  // Two rows, the message and its reply: the full-text entries, made at the end of a first import,
  // are made even when it is cancelled.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'alpha'"), 2);
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

// A full disk stops the import at the first conversation it cannot write,
// and the command says so in the words every command uses for it.
TEST_F(ImportCommandTest, AFullDiskStopsTheImportAndSaysSo) {
  // The long text makes conversation a too big to store without the files growing, so the fault is
  // certain to be met.
  const std::string json = tmp_.Write(
      "c.json", testutil::ClaudeExportJSON({Claude("a", "alpha " + std::string(300000, 'a')), Claude("b", "bravo")}));
  {
    // Creates the tables beforehand, so the faults set below strike the import's own writes and
    // not the creation of the index.
    auto index = db::DB::Open(data_ + "/sessions.db");
    ASSERT_TRUE(index.ok());
  }
  // The index and its log cannot grow once the import has opened them (the
  // open maps the shared-memory index, which the disk still had room for).
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  vfs.FailOn(testutil::FaultVfs::Op::kGrow, ".db");
  vfs.FailOn(testutil::FaultVfs::Op::kGrow, "-wal");
  Ran r = Import({"-type", "claude-ai", json});
  // Has to come before the checks, since the query and the second import open the same files.
  vfs.Clear();
  EXPECT_EQ(r.status, 1);
  // No "Done" summary follows: the progress line is merely ended with a line feed.
  EXPECT_EQ(r.err, "\r0 conversations processed...\n");
  ASSERT_EQ(r.log.size(), 1u) << ::testing::PrintToString(r.log);
  EXPECT_EQ(r.log[0].rfind("Import failed: disk full: the index could not be written: importing claude-ai:a: ", 0),
            0u)
      << r.log[0];
  // Nothing of a was kept, and b was not tried although it is small.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM sessions"), 0);

  // With room again, the same command succeeds on the same index, so the failed run did no lasting
  // damage.
  r = Import({"-type", "claude-ai", json});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'bravo'"), 2);
}

// The processed total is new plus updated plus skipped, so 10 new and 2 skipped give 12; the 1
// error stays out of it and gets its own line. Counts of zero are left out of the breakdown.
TEST(ImportSummaryTest, Lines) {
  struct Case {
    importer::ImportStats stats;
    std::string text;
  } cases[] = {
      {{}, "\rDone: 0 processed\n"},
      {{.imported = 10, .skipped = 2, .errors = 1}, "\rDone: 12 processed (10 new, 2 skipped)\n  1 errors\n"},
      {{.updated = 3}, "\rDone: 3 processed (3 updated)\n"},
      {{.imported = 1, .updated = 2, .skipped = 3}, "\rDone: 6 processed (1 new, 2 updated, 3 skipped)\n"},
      {{.errors = 4}, "\rDone: 0 processed\n  4 errors\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(importSummary(c.stats), c.text);
}

}  // namespace
}  // namespace tarnwick::cmd
