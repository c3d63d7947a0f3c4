// Syncing Claude Code and Codex roots kept in an S3 bucket, against a real
// S3-compatible server: the index matches a sync of the same files on disk,
// unchanged objects are not downloaded again, rewritten ones are parsed
// again, a failed download is retried by the next sync, and no temporary
// copy survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/s3_source.h"
#include "internal/s3/client.h"
#include "internal/s3/config.h"
#include "internal/sync/engine.h"
#include "internal/sync/ops_test_util.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/ports.h"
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

// The client settings that reach the fake with its credentials.
s3::Config fakeConfig(const testutil::S3Fake& fake) {
  s3::Config cfg;
  cfg.region = "auto";
  cfg.endpoint = fake.Endpoint();
  cfg.credentials = {std::string(testutil::kS3FakeAccessKey), std::string(testutil::kS3FakeSecretKey), ""};
  return cfg;
}

// TMPDIR names a directory of the test's own until the scope ends.
class TmpdirScope {
 public:
  TmpdirScope() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpdirScope() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

// A real S3-compatible server with the bucket "team", and the corpus.
class S3Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(testutil::S3FakeAvailable(), "the S3 fake is not installed (run scripts/setup)");
    TW_REQUIRE_PREREQ(std::filesystem::exists(testutil::CorpusPath("claude-code/git-ai")),
                      "the shared corpus is missing");
    base::Result<std::unique_ptr<testutil::S3Fake>> started = testutil::S3Fake::Start();
    ASSERT_TRUE(started.ok()) << started.status().message();
    fake_ = std::move(started).value();
    ASSERT_TRUE(fake_->CreateBucket("team").ok());
  }

  std::unique_ptr<testutil::S3Fake> fake_;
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

TEST_F(S3Sync, BucketRootsSyncLikeTheSameFilesOnDisk) {
  testutil::S3Fake& fake = *fake_;

  TempDir local;
  for (const Upload& u : uploads()) {
    const std::string body = readCorpus(u.corpus);
    ASSERT_TRUE(fake.PutObject("team", u.root + "/" + u.rel, body).ok()) << u.rel;
    local.Write(u.root + "/" + u.rel, body);
  }

  // Temporary copies go to a directory of the test's own.
  TmpdirScope tmp;
  // Pages of two objects: every listing needs continuation tokens.
  auto client =
      std::make_shared<CountingClient>(parser::newAWSS3ClientFrom(fakeConfig(fake), s3::ClientOptions{2}));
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
  // Which object, and why, where the user looks.
  EXPECT_THAT(failing.warnings, ::testing::Contains(::testing::StartsWith(
                                    "s3 get s3://team/codex/sessions/2026/01/03/late.jsonl: GetObject: ")))
      << ::testing::PrintToString(failing.warnings);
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
}

// A bucket root that cannot be listed (refused credentials, a missing
// bucket, no server, no credentials at all) is a failed source: counted,
// named with its reason in the sync's warnings (which the console prints
// and the sync status carries), while the other roots still sync and the
// sessions stored from the bucket stay.
TEST_F(S3Sync, UnlistableRootsAreFailedSourcesThatKeepTheirSessions) {
  testutil::S3Fake& fake = *fake_;
  int in_bucket = 0;
  for (const Upload& u : uploads()) {
    if (u.root != "claude/projects") continue;
    ASSERT_TRUE(fake.PutObject("team", u.root + "/" + u.rel, readCorpus(u.corpus)).ok()) << u.rel;
    ++in_bucket;
  }
  TmpdirScope tmp;
  const s3::Config good = fakeConfig(fake);
  auto use = [](const s3::Config& cfg) {
    std::shared_ptr<const parser::S3Client> client = parser::newAWSS3ClientFrom(cfg, s3::ClientOptions{});
    parser::SetS3ClientFactory(
        [client](const base::Context&) -> base::Result<std::shared_ptr<const parser::S3Client>> {
          return client;
        });
  };

  TempDir home;
  const std::string local_root = home.path() + "/claude";
  std::unique_ptr<db::DB> d = opstest::OpenDB(home.path() + "/sessions.db");
  auto engine_over = [&](const std::string& bucket_root) {
    return NewEngine(d.get(), AgentDirs{{"claude", {bucket_root, local_root}}}, "local", {});
  };
  use(good);
  home.Write("claude/proj/first.jsonl", opstest::ClaudeLines(0, 4, "first"));
  SyncStats first = engine_over("s3://team/claude/projects")->SyncAll(base::Context::Background(), nullptr);
  ASSERT_EQ(first.failed, 0) << ::testing::PrintToString(first.warnings);
  ASSERT_EQ(first.synced, in_bucket + 1);
  const std::string stored = counts(*d);

  s3::Config wrong_secret = good;
  wrong_secret.credentials.secret_access_key = "wrong-secret-value";
  s3::Config wrong_key = good;
  wrong_key.credentials.access_key_id = "NOSUCHKEYID";
  s3::Config nowhere = good;
  nowhere.endpoint = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  s3::Config no_credentials = good;
  no_credentials.credentials = {};
  const struct {
    const char* name;
    s3::Config cfg;
    std::string root;
    std::string reason;  // what the warning says after the root's listing
  } cases[] = {
      {"wrong secret", wrong_secret, "s3://team/claude/projects",
       "s3 list s3://team/claude/projects/: ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch"},
      {"wrong key id", wrong_key, "s3://team/claude/projects",
       "s3 list s3://team/claude/projects/: ListObjectsV2: StatusCode: 403, api error InvalidAccessKeyId"},
      {"missing bucket", good, "s3://no-such-bucket/claude/projects",
       "s3 list s3://no-such-bucket/claude/projects/: ListObjectsV2: StatusCode: 404, api error "
       "NoSuchBucket"},
      {"unreachable endpoint", nowhere, "s3://team/claude/projects", "s3 list s3://team/claude/projects/: "},
      {"no credentials", no_credentials, "s3://team/claude/projects",
       "s3 list s3://team/claude/projects/: ListObjectsV2: no AWS credentials"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.cfg);
    // The local root goes on: a session written for this case is synced.
    home.Write("claude/proj/case-" + std::to_string(++n) + ".jsonl", opstest::ClaudeLines(0, 2, c.name));
    std::unique_ptr<Engine> engine = engine_over(c.root);
    SyncStats stats = engine->SyncAll(base::Context::Background(), nullptr);
    EXPECT_EQ(stats.failed, 1);
    EXPECT_EQ(stats.synced, 1);
    ASSERT_EQ(stats.warnings.size(), 1u);
    const std::string prefix = "discover s3 claude root " + c.root + ": ";
    EXPECT_THAT(stats.warnings[0], ::testing::StartsWith(prefix + c.reason));
    EXPECT_EQ(stats.warnings[0].find("wrong-secret-value"), std::string::npos);
    // The sync status answers what the last sync recorded.
    base::JsonWriter json;
    WriteJson(json, engine->LastSyncStats());
    EXPECT_THAT(json.str(), ::testing::HasSubstr("\"failed\":1"));
    EXPECT_THAT(json.str(), ::testing::HasSubstr(prefix));
    EXPECT_TRUE(engine->LastSync().IsZero()) << "a sync with a failed source is not a clean one";
    // Nothing stored from the bucket is gone.
    EXPECT_EQ(Rows(*d, "SELECT COUNT(*) FROM sessions WHERE file_path LIKE 's3://team/%'")[0],
              std::to_string(in_bucket));
  }
  EXPECT_NE(counts(*d), stored);  // the case sessions were added

  parser::SetS3ClientFactory(nullptr);
}

}  // namespace
}  // namespace tarnwick::sync
