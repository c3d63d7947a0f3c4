// `tarnwick sync` over Claude Code and Codex roots kept in an S3 bucket (a
// real S3-compatible server): the same sessions as a sync of the same files
// on disk, nothing downloaded twice, refusals said on the console as failed
// sources, the shared files' profile read, and no temporary copy left
// behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/s3fake.h"

namespace tarnwick::cmd {
namespace {

using testing::RunBinary;
using testing::RunResult;
using testing::TempHome;

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// an empty body. Binary mode keeps the bytes exactly as stored, and the same bytes go to disk and
// to the bucket.
std::string corpusText(const std::string& rel) {
  std::ifstream in(testutil::CorpusPath(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every stored session as "id agent messages user-messages", in id order.
std::vector<std::string> sessionRows(const std::string& db_path) {
  // Stays empty when the database cannot be opened; that case also records a test failure, so a
  // caller expecting no rows still fails if the file is missing.
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path;
    // SQLite usually hands back a handle even when opening fails, and it has to be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  // Each session becomes one string and the order is fixed by id, so two databases can be compared
  // with == whatever order their sessions were stored in.
  sqlite3_prepare_v2(db,
                     "SELECT id || ' ' || agent || ' ' || message_count || ' ' || user_message_count FROM "
                     "sessions ORDER BY id",
                     -1, &stmt, nullptr);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to SQLite and lasts only until the next step or finalize, so it is copied
    // into a string here.
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Joins standard output, standard error and the home's debug.log, so one search for text that must
// not appear covers all three. Without a log file the result is just the console output.
std::string logOf(const TempHome& home, const RunResult& r) {
  std::ifstream in(home.File(".tarnwick/debug.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return r.out + r.err + ss.str();
}

// Looks at the direct entries of the directory and ignores names without the prefix. The directory
// must exist, as the iterator throws otherwise; the test creates each one before the run that uses
// it.
bool noCopiesLeft(const std::string& tmp) {
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("tarnwick-s3-session-")) return false;
  }
  return true;
}

TEST(S3SyncE2E, BucketRootsGiveTheSessionsOfTheSameFilesOnDisk) {
  TW_REQUIRE_PREREQ(testutil::S3FakeAvailable(), "the S3 fake is not installed (run scripts/setup)");
  TW_REQUIRE_PREREQ(std::filesystem::exists(testutil::CorpusPath("claude-code/git-ai")),
                    "the shared corpus is missing");
  auto started = testutil::S3Fake::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  // Refers into `started`, which must therefore outlive every run below.
  testutil::S3Fake& fake = **started;
  ASSERT_TRUE(fake.CreateBucket("team").ok());

  // Local layout below the home and key below the bucket, and the corpus
  // file; names with spaces and '#'.
  const std::vector<std::array<std::string, 3>> files = {
      {".claude/projects", "-home-dev-git ai#tools/claude-code-with-plan.jsonl",
       "claude-code/git-ai/claude-code-with-plan.jsonl"},
      {".claude/projects", "-home-dev-git ai#tools/example-claude-code.jsonl",
       "claude-code/git-ai/example-claude-code.jsonl"},
      {".claude/projects", "-home-dev-other/claude-code-with-thinking.jsonl",
       "claude-code/git-ai/claude-code-with-thinking.jsonl"},
      {".codex/sessions", "2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
       "codex/codemie/sessions/2026/01/02/"
       "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl"},
      {".codex/sessions", "2026/01/02/sample codex#session.jsonl",
       "codex/simonw-claude-code-transcripts/sample_codex_session.jsonl"},
  };
  TempHome local;
  for (const auto& [root, rel, corpus] : files) {
    const std::string body = corpusText(corpus);
    // Without this, a missing corpus file would be written empty on both sides and the two syncs
    // could still agree.
    ASSERT_FALSE(body.empty()) << corpus;
    local.Write(root + "/" + rel, body);
    const std::string bucket_root = root == ".claude/projects" ? "claude/projects/" : "codex/sessions/";
    ASSERT_TRUE(fake.PutObject("team", bucket_root + rel, body).ok()) << rel;
  }
  RunResult r = RunBinary(testing::TarnwickBinary(), {"sync"}, local.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> want = sessionRows(local.File(".tarnwick/sessions.db"));
  // Guards the comparisons with `want`: two empty listings would be equal too.
  ASSERT_GE(want.size(), 4u);

  TempHome remote;
  std::filesystem::create_directories(remote.File("tmp"));
  std::map<std::string, std::string> env = {
      {"CLAUDE_PROJECTS_DIR", "s3://team/claude/projects"},
      {"CODEX_SESSIONS_DIR", "s3://team/codex/sessions"},
      {"AWS_S3_ENDPOINT", fake.Endpoint()},
      {"AWS_ACCESS_KEY_ID", std::string(testutil::kS3FakeAccessKey)},
      {"AWS_SECRET_ACCESS_KEY", std::string(testutil::kS3FakeSecretKey)},
      {"TMPDIR", remote.File("tmp")},
  };
  r = RunBinary(testing::TarnwickBinary(), {"sync"}, remote.path(), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Equal rows mean that a session's id, agent and message counts do not depend on whether its
  // file came from disk or from the bucket.
  EXPECT_EQ(sessionRows(remote.File(".tarnwick/sessions.db")), want) << logOf(remote, r);
  EXPECT_TRUE(noCopiesLeft(remote.File("tmp")));

  // Nothing changed: nothing synced, so nothing downloaded.
  r = RunBinary(testing::TarnwickBinary(), {"sync"}, remote.path(), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync complete: 0 sessions synced"), std::string::npos) << r.out;
  // The text matched above also begins a summary such as "0 sessions synced, 2 failed in ", so the
  // absence of a sync error is checked separately.
  EXPECT_EQ(logOf(remote, r).find("sync error"), std::string::npos) << logOf(remote, r);

  // A wrong secret: both roots are failed sources, said with the service's
  // refusal on the console (and in the log), and the secret never appears.
  TempHome refused;
  std::filesystem::create_directories(refused.File("tmp"));
  // `env` is changed in place, so this directory also serves the broken-configuration run below.
  env["TMPDIR"] = refused.File("tmp");
  env["AWS_SECRET_ACCESS_KEY"] = "wrong-secret-value";
  r = RunBinary(testing::TarnwickBinary(), {"sync"}, refused.path(), env);
  // Failed sources do not change the exit status; they show in the summary and the warnings.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The count is per root, not per file: two roots fail, though the bucket holds five objects.
  EXPECT_NE(r.out.find("Sync complete: 0 sessions synced, 2 failed in "), std::string::npos) << r.out;
  for (const char* line :
       {"warning: discover s3 claude root s3://team/claude/projects: s3 list s3://team/claude/projects/: "
        "ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch",
        "warning: discover s3 codex root s3://team/codex/sessions: s3 list s3://team/codex/sessions/: "
        "ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  std::string log = logOf(refused, r);
  EXPECT_NE(log.find("discover s3 claude root s3://team/claude/projects: s3 list s3://team/claude/projects/: "
                     "ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong-secret-value"), std::string::npos);
  EXPECT_TRUE(sessionRows(refused.File(".tarnwick/sessions.db")).empty());

  // A broken shared configuration: every root fails to load it.
  env["AWS_SECRET_ACCESS_KEY"] = std::string(testutil::kS3FakeSecretKey);
  // The section header lacks its closing bracket. Endpoint and keys are still in the environment,
  // yet the load must fail.
  refused.Write(".aws/config", "[default\n");
  r = RunBinary(testing::TarnwickBinary(), {"sync"}, refused.path(), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: discover s3 codex root s3://team/codex/sessions: load AWS S3 config: "),
            std::string::npos)
      << r.err;
  log = logOf(refused, r);
  EXPECT_NE(log.find("discover s3 codex root s3://team/codex/sessions: load AWS S3 config: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(sessionRows(refused.File(".tarnwick/sessions.db")).empty());
  // Covers both runs of this home, which share the directory.
  EXPECT_TRUE(noCopiesLeft(refused.File("tmp")));

  // The endpoint and the credentials of the shared files' profile, as the
  // AWS tools read them, with nothing in the environment.
  TempHome profiled;
  std::filesystem::create_directories(profiled.File("tmp"));
  // The AWS convention names the section "profile team" in the config file but plain "team" in the
  // credentials file.
  profiled.Write(".aws/config", "[profile team]\nendpoint_url = " + fake.Endpoint() + "\n");
  profiled.Write(".aws/credentials",
                 "[team]\naws_access_key_id = " + std::string(testutil::kS3FakeAccessKey) +
                     "\naws_secret_access_key = " + std::string(testutil::kS3FakeSecretKey) + "\n");
  r = RunBinary(testing::TarnwickBinary(), {"sync"}, profiled.path(),
                {{"CLAUDE_PROJECTS_DIR", "s3://team/claude/projects"},
                 {"CODEX_SESSIONS_DIR", "s3://team/codex/sessions"},
                 {"AWS_PROFILE", "team"},
                 {"TMPDIR", profiled.File("tmp")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A failed source still exits with 0, so the missing warning is what shows that both roots were
  // read.
  EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
  EXPECT_EQ(sessionRows(profiled.File(".tarnwick/sessions.db")), want) << logOf(profiled, r);
}

}  // namespace
}  // namespace tarnwick::cmd
