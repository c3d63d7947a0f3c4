// Syncing Claude Code and Codex roots kept in an S3 bucket, against a real
// S3-compatible server: the index matches a sync of the same files on disk,
// unchanged objects are not downloaded again, rewritten ones are parsed
// again, a failed download is retried by the next sync, and no temporary
// copy survives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/parser/s3_source.h"
#include "internal/s3/client.h"
#include "internal/s3/config.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/s3fake.h"

namespace tarnwick::sync {
namespace {

using opstest::Rows;
using opstest::TempDir;

std::string readCorpus(const std::string& rel) {
  std::ifstream in(testutil::CorpusPath(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << rel;
  return ss.str();
}

// Object keys (relative to a root) and the corpus file each one holds. The
// names carry spaces and '#', which must be escaped in requests and URIs.
struct Upload {
  std::string root;  // "claude/projects" or "codex/sessions"
  std::string rel;
  std::string corpus;
};
const std::vector<Upload>& uploads() {
  static const std::vector<Upload> u = {
      {"claude/projects", "-home-dev-git ai#tools/claude-code-with-plan.jsonl",
       "claude-code/git-ai/claude-code-with-plan.jsonl"},
      {"claude/projects", "-home-dev-git ai#tools/example-claude-code.jsonl",
       "claude-code/git-ai/example-claude-code.jsonl"},
      {"claude/projects", "-home-dev-other/claude-code-with-thinking.jsonl",
       "claude-code/git-ai/claude-code-with-thinking.jsonl"},
      {"codex/sessions", "2026/01/02/rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl",
       "codex/codemie/sessions/2026/01/02/"
       "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl"},
      {"codex/sessions", "2026/01/02/rollout newlines#1.jsonl", "codex/openai-codex/rollout-newlines.jsonl"},
      {"codex/sessions", "2026/01/02/sample codex session.jsonl",
       "codex/simonw-claude-code-transcripts/sample_codex_session.jsonl"},
  };
  return u;
}

// The real client, counting downloads, with a hook after each listing.
class CountingClient : public parser::S3Client {
 public:
  explicit CountingClient(std::shared_ptr<const parser::S3Client> inner) : inner_(std::move(inner)) {}
  base::Status DownloadObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& dest) const override {
    ++downloads;
    return inner_->DownloadObject(ctx, bucket, key, dest);
  }
  base::Result<parser::S3Object> HeadObject(const base::Context& ctx, const std::string& bucket,
                                            const std::string& key) const override {
    return inner_->HeadObject(ctx, bucket, key);
  }
  base::Result<std::vector<parser::S3Object>> ListObjects(const base::Context& ctx, const std::string& bucket,
                                                          const std::string& prefix) const override {
    auto listed = inner_->ListObjects(ctx, bucket, prefix);
    if (after_list) after_list(prefix);
    return listed;
  }
  mutable std::atomic<int> downloads{0};
  std::function<void(const std::string& prefix)> after_list;

 private:
  std::shared_ptr<const parser::S3Client> inner_;
};

std::string counts(db::DB& d) {
  return Rows(d, "SELECT COUNT(*) FROM sessions")[0] + " sessions, " +
         Rows(d, "SELECT COUNT(*) FROM messages")[0] + " messages";
}

int sessionDirs(const std::string& tmp) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    n += e.path().filename().string().starts_with("tarnwick-s3-session-") ? 1 : 0;
  }
  return n;
}

TEST(S3Sync, BucketRootsSyncLikeTheSameFilesOnDisk) {
  TW_REQUIRE_PREREQ(testutil::S3FakeAvailable(), "the S3 fake is not installed (run scripts/setup)");
  TW_REQUIRE_PREREQ(std::filesystem::exists(testutil::CorpusPath("claude-code/git-ai")),
                    "the shared corpus is missing");
  base::Result<std::unique_ptr<testutil::S3Fake>> started = testutil::S3Fake::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  testutil::S3Fake& fake = **started;
  ASSERT_TRUE(fake.CreateBucket("team").ok());

  TempDir local;
  for (const Upload& u : uploads()) {
    const std::string body = readCorpus(u.corpus);
    ASSERT_TRUE(fake.PutObject("team", u.root + "/" + u.rel, body).ok()) << u.rel;
    local.Write(u.root + "/" + u.rel, body);
  }

  // Temporary copies go to a directory of the test's own.
  TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  s3::Config cfg;
  cfg.region = "auto";
  cfg.endpoint = fake.Endpoint();
  cfg.credentials = {std::string(testutil::kS3FakeAccessKey), std::string(testutil::kS3FakeSecretKey), ""};
  // Pages of two objects: every listing needs continuation tokens.
  auto client = std::make_shared<CountingClient>(parser::newAWSS3ClientFrom(cfg, s3::ClientOptions{2}));
  parser::SetS3ClientFactory(
      [&](const base::Context&) -> base::Result<std::shared_ptr<const parser::S3Client>> { return client; });

  std::unique_ptr<db::DB> local_db = opstest::OpenDB(local.path() + "/sessions.db");
  auto local_engine = NewEngine(local_db.get(),
                                AgentDirs{{"claude", {local.path() + "/claude/projects"}},
                                          {"codex", {local.path() + "/codex/sessions"}}},
                                "local", {});
  SyncStats local_stats = local_engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(local_stats.failed, 0);

  TempDir remote;
  std::unique_ptr<db::DB> remote_db = opstest::OpenDB(remote.path() + "/sessions.db");
  auto engine = NewEngine(
      remote_db.get(),
      AgentDirs{{"claude", {"s3://team/claude/projects"}}, {"codex", {"s3://team/codex/sessions/"}}}, "local",
      {});
  SyncStats first = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(client->downloads.load(), 6);
  EXPECT_EQ(counts(*remote_db), counts(*local_db));
  EXPECT_NE(counts(*local_db).rfind("0 sessions", 0), 0u) << counts(*local_db);
  // The index names the objects, never the copies.
  EXPECT_EQ(Rows(*remote_db, "SELECT COUNT(*) FROM sessions WHERE file_path NOT LIKE 's3://team/%'")[0], "0");
  EXPECT_EQ(Rows(*remote_db,
                 "SELECT COUNT(*) FROM sessions WHERE file_path = "
                 "'s3://team/claude/projects/-home-dev-git%20ai%23tools/example-claude-code.jsonl'")[0],
            "1");
  EXPECT_EQ(Rows(*remote_db, "SELECT COUNT(*) FROM sessions WHERE file_hash NOT LIKE 's3:%'")[0], "0");
  EXPECT_EQ(sessionDirs(tmp.path()), 0);

  // Nothing changed: nothing is downloaded.
  SyncStats second = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(second.synced, 0);
  EXPECT_EQ(second.failed, 0);
  EXPECT_EQ(client->downloads.load(), 6);

  // An object written again (one message fewer) is parsed again.
  const Upload& plan = uploads()[0];
  std::string body = readCorpus(plan.corpus);
  const std::string before = Rows(*remote_db, "SELECT COUNT(*) FROM messages")[0];
  ASSERT_TRUE(fake.PutObject("team", plan.root + "/" + plan.rel,
                             body.substr(0, body.rfind('\n', body.size() - 2) + 1))
                  .ok());
  SyncStats third = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(third.failed, 0);
  EXPECT_EQ(client->downloads.load(), 7);
  EXPECT_GE(third.synced, 1);

  // A download that fails (the server goes away after the listing) is
  // tried again by the next sync, although the object never changes.
  ASSERT_TRUE(
      fake.PutObject("team", "codex/sessions/2026/01/03/late.jsonl", readCorpus(uploads()[5].corpus)).ok());
  client->after_list = [&](const std::string& prefix) {
    if (prefix.starts_with("codex/")) fake.Stop();
  };
  SyncStats failing = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_GE(failing.failed, 1);
  client->after_list = nullptr;
  ASSERT_TRUE(fake.Restart().ok());
  const int downloads = client->downloads.load();
  SyncStats retried = engine->SyncAll(base::Context::Background(), nullptr);
  EXPECT_EQ(retried.failed, 0);
  EXPECT_EQ(retried.synced, 1);
  EXPECT_EQ(client->downloads.load(), downloads + 1);
  EXPECT_EQ(
      Rows(*remote_db,
           "SELECT COUNT(*) FROM sessions WHERE file_path = 's3://team/codex/sessions/2026/01/03/late.jsonl'")
          [0],
      "1");
  EXPECT_EQ(sessionDirs(tmp.path()), 0);
  EXPECT_NE(before, "");

  parser::SetS3ClientFactory(nullptr);
  if (old_tmp)
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tarnwick::sync
