// The SQLite-backed provider over OpenCode databases made by the tests, and
// the read-only access beneath it: an agent's database and its companion
// files must look exactly the same after every operation, whether the agent
// is running (a writer holds the log open) or not.
#include "internal/parser/sqlite_db_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/regular_file.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/parser/registry.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FileSnapshot;
using ::testing::IsEmpty;
using testing::OpenCodeDBWriter;
using testing::SnapshotTree;
using testutil::TempDir;

constexpr int64_t kMs = 1000000;

std::shared_ptr<Provider> OpenCodeProvider(std::vector<std::string> roots, std::string machine = "box") {
  std::unique_ptr<ProviderFactory> f =
      newSQLiteDBProviderFactory(AgentByType("opencode").first, sqliteDBProviderSpecForAgent("opencode"));
  ProviderConfig config;
  config.roots = std::move(roots);
  config.machine = std::move(machine);
  return f->NewProvider(config);
}

void PlantTwoSessions(OpenCodeDBWriter& w) {
  w.Project("p1", "/home/dev/app");
  w.Session("a", "p1", nullptr, "Alpha", int64_t{1700000000000}, int64_t{1700000100000});
  w.Message("ma", "a", R"({"role":"user"})", 1700000000001);
  w.Part("pa", "ma", "a", R"({"type":"text","text":"alpha question"})", 1700000000001);
  w.Session("b", "p1", nullptr, "Beta", int64_t{1700000000000}, int64_t{1700000200000});
  w.Message("mb", "b", R"({"role":"user"})", 1700000000002);
  w.Part("pb", "mb", "b", R"({"type":"text","text":"beta question"})", 1700000000002);
}

std::vector<std::string> Paths(const std::vector<SourceRef>& refs) {
  std::vector<std::string> out;
  for (const SourceRef& r : refs) out.push_back(r.display_path);
  return out;
}

TEST(SQLiteURIPathTest, PathsBecomeURIPaths) {
  struct {
    std::string path, want;
  } cases[] = {
      {R"(C:\Users\me\.local\share\opencode\opencode.db)", "/C:/Users/me/.local/share/opencode/opencode.db"},
      {"/home/me/my data/opencode.db", "/home/me/my%20data/opencode.db"},
      {"/tmp/a?mode=rw#x%y/opencode.db", "/tmp/a%3Fmode=rw%23x%25y/opencode.db"},
      {"c:/x", "/c:/x"},
      {"1:/x", "1:/x"},
      {"/ü/db", "/%C3%BC/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqliteURIPath(c.path), c.want) << c.path;
}

TEST(SQLiteDBSourceHashTest, HashesTheFieldsWithSeparators) {
  // python3 -c "import hashlib; print(hashlib.sha256(b'opencode\x00ses\x000\x0042').hexdigest())"
  EXPECT_EQ(sqliteDBSourceHash("opencode", "ses", 0, 42),
            "ef916786b26594aef9670207555aa94f63324e4942a69232c20122fc538c9055");
}

// A path that holds URI syntax must not change how the database is opened:
// "?mode=rwc" in a directory name stays part of the name.
TEST(ReadOnlyDBTest, APathCannotChangeTheOpenFlags) {
  TempDir t;
  const std::string dir = t.Mkdir("x?mode=rwc&immutable=0#frag");
  const std::string db = dir + "/opencode.db";
  {
    OpenCodeDBWriter w(db);
    PlantTwoSessions(w);
  }
  base::Result<std::vector<OpenCodeSessionMeta>> listed = ListOpenCodeSessionMeta(db);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(listed->size(), 2u);
  base::Result<std::string> uri = ReadOnlyDBURI(db);
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(*uri, "file:" + sqliteURIPath(db) + "?mode=ro&immutable=1");
  // A missing database is never created.
  const std::string missing = dir + "/none.db";
  EXPECT_FALSE(ReadOnlyDB::Open(missing).ok());
  EXPECT_FALSE(fs::exists(missing));
}

// An agent's database, or a companion of it, that is a FIFO or a device is
// refused at once, before SQLite would open (and wait on) it; nothing is
// made beside it.
TEST(ReadOnlyDBTest, AFileThatIsNotRegularIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> make;
    std::string refused;  // the suffix of the path the refusal names
  };
  const Case cases[] = {
      {"database FIFO", [](const std::string& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }, ""},
      {"database link to a device", [](const std::string& db) { fs::create_symlink("/dev/zero", db); }, ""},
      {"log FIFO",
       [](const std::string& db) {
         OpenCodeDBWriter w(db);
         PlantTwoSessions(w);
         w.Close();
         ASSERT_EQ(::mkfifo((db + "-wal").c_str(), 0600), 0);
       },
       "-wal"},
      {"index FIFO",
       [](const std::string& db) {
         OpenCodeDBWriter w(db);
         PlantTwoSessions(w);
         w.Close();
         ASSERT_EQ(::mkfifo((db + "-shm").c_str(), 0600), 0);
       },
       "-shm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string db = t.path() + "/opencode.db";
    ASSERT_NO_FATAL_FAILURE(c.make(db));
    const FileSnapshot before = SnapshotTree(t.path());
    base::Result<ReadOnlyDB> opened = ReadOnlyDB::Open(db);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.status().Is(base::ErrNotRegularFile())) << opened.status().message();
    EXPECT_EQ(opened.status().message(), "open " + db + c.refused + ": not a regular file");
    base::Result<std::vector<OpenCodeSessionMeta>> listed = ListOpenCodeSessionMeta(db);
    ASSERT_FALSE(listed.ok());
    EXPECT_THAT(listed.status().message(), ::testing::HasSubstr("not a regular file"));
    EXPECT_EQ(SnapshotTree(t.path()), before);
  }
}

class SQLiteDBProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    root_ = t_.Mkdir("opencode");
    db_ = root_ + "/opencode.db";
    OpenCodeDBWriter w(db_);
    PlantTwoSessions(w);
  }
  TempDir t_;
  std::string root_, db_;
};

TEST_F(SQLiteDBProviderTest, WatchPlanAndDiscovery) {
  const std::string upper = t_.path() + "/OpenCode";
  auto provider = OpenCodeProvider({root_, " ", upper, root_ + "/."});
  base::Result<WatchPlan> plan = provider->WatchPlan(base::Context::Background());
  ASSERT_TRUE(plan.ok());
  // Two directories that differ only in letter case are one root.
  ASSERT_EQ(plan->roots.size(), 1u);
  EXPECT_EQ(plan->roots[0].path, root_);
  EXPECT_TRUE(plan->roots[0].recursive);
  EXPECT_THAT(plan->roots[0].include_globs,
              ElementsAre("opencode.db", "opencode.db-*", "storage/session/**/*.json",
                          "storage/message/**/*.json", "storage/part/**/*.json"));
  EXPECT_THAT(plan->roots[0].exclude_globs, IsEmpty());
  EXPECT_EQ(plan->roots[0].debounce_key, "opencode:db:" + root_);

  base::Result<std::vector<SourceRef>> found = provider->Discover(base::Context::Background());
  ASSERT_TRUE(found.ok()) << found.status().message();
  // Newest first.
  EXPECT_THAT(Paths(*found), ElementsAre(db_ + "#b", db_ + "#a"));
  EXPECT_EQ((*found)[0].key, db_ + "#b");
  EXPECT_EQ((*found)[0].fingerprint_key, db_ + "#b");
  EXPECT_EQ((*found)[0].discovery_mtime_ns, 1700000200000 * kMs);
  EXPECT_EQ((*found)[0].provider, "opencode");

  // A listing error ends discovery.
  fs::remove(db_);
  t_.Write("opencode/opencode.db", std::string(8192, 'z'));
  EXPECT_FALSE(provider->Discover(base::Context::Background()).ok());
}

TEST_F(SQLiteDBProviderTest, FingerprintOpensTheDatabaseOnlyWhenItChanged) {
  auto provider = OpenCodeProvider({root_});
  std::vector<SourceRef> found = *provider->Discover(base::Context::Background());
  ASSERT_EQ(found.size(), 2u);
  const SourceRef& b = found[0];
  const int64_t size = static_cast<int64_t>(fs::file_size(db_));
  const std::string hash_b = sqliteDBSourceHash("opencode", "b", 0, 1700000200000 * kMs);

  base::Result<SourceFingerprint> fp = provider->Fingerprint(base::Context::Background(), b);
  ASSERT_TRUE(fp.ok()) << fp.status().message();
  EXPECT_EQ(*fp, (SourceFingerprint{db_ + "#b", size,
                                    std::max(1700000200000 * kMs, sqliteContainerMTime(db_)), 0, 0, hash_b}));

  // Unchanged since listing: the listed time is used without a look at the
  // database. A reference that claims a time for a session the database
  // does not hold proves it: reading the entry would find nothing.
  auto ghost = std::make_shared<sqliteDBSource>(*static_cast<const sqliteDBSource*>(b.opaque.get()));
  ghost->session_id = "ghost";
  SourceRef ghost_ref = b;
  ghost_ref.opaque = ghost;
  base::Result<SourceFingerprint> unopened = provider->Fingerprint(base::Context::Background(), ghost_ref);
  ASSERT_TRUE(unopened.ok());
  EXPECT_EQ(unopened->hash, sqliteDBSourceHash("opencode", "ghost", 0, 1700000200000 * kMs));

  // The agent writes another session: the log changes, and with it the
  // container time; the entry is read again and the hash stays.
  OpenCodeDBWriter w(db_);
  w.Exec("UPDATE session SET time_updated = 1700000300000 WHERE id = 'a'");
  ASSERT_TRUE(fs::exists(db_ + "-wal"));
  const int64_t container = sqliteContainerMTime(db_);
  ASSERT_GT(container, ghost->container_mtime_ns);
  base::Result<SourceFingerprint> after = provider->Fingerprint(base::Context::Background(), b);
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_EQ(after->hash, hash_b);
  EXPECT_EQ(after->mtime_ns, container);
  // The ghost is now looked up, and it is gone: key, size and time, no hash.
  base::Result<SourceFingerprint> gone = provider->Fingerprint(base::Context::Background(), ghost_ref);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, (SourceFingerprint{db_ + "#b", size, container, 0, 0, ""}));
  // Session a changed: its hash follows its own update time, seen through
  // the writer's log.
  base::Result<SourceFingerprint> a = provider->Fingerprint(base::Context::Background(), found[1]);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->hash, sqliteDBSourceHash("opencode", "a", 0, 1700000300000 * kMs));
  w.Close();

  // The database deleted: the key alone, no error.
  fs::remove(db_);
  base::Result<SourceFingerprint> no_db = provider->Fingerprint(base::Context::Background(), b);
  ASSERT_TRUE(no_db.ok());
  EXPECT_EQ(*no_db, (SourceFingerprint{db_ + "#b", 0, 0, 0, 0, ""}));
  EXPECT_EQ(provider->Fingerprint(base::Context::Background(), SourceRef{}).status().message(),
            "opencode source path unavailable");
}

TEST_F(SQLiteDBProviderTest, ParseOutcomes) {
  auto provider = OpenCodeProvider({root_}, "configured");
  std::vector<SourceRef> found = *provider->Discover(base::Context::Background());
  const SourceFingerprint fp = *provider->Fingerprint(base::Context::Background(), found[0]);
  // A blank request machine falls back to the configured one.
  base::Result<ParseOutcome> out =
      provider->Parse(base::Context::Background(), {.source = found[0], .fingerprint = fp, .machine = " "});
  ASSERT_TRUE(out.ok()) << out.status().message();
  ASSERT_EQ(out->results.size(), 1u);
  const ParsedSession& s = out->results[0].result.session;
  EXPECT_EQ(s.id, "opencode:b");
  EXPECT_EQ(s.machine, "configured");
  EXPECT_EQ(s.file.path, db_ + "#b");
  EXPECT_EQ(s.file.size, fp.size);
  EXPECT_EQ(s.file.mtime, fp.mtime_ns);
  EXPECT_EQ(s.file.hash, fp.hash);
  EXPECT_EQ(out->results[0].data_version, DataVersionState::kCurrent);
  EXPECT_TRUE(out->result_set_complete);
  EXPECT_TRUE(out->force_replace);
  EXPECT_EQ(out->skip_reason, SkipReason::kNone);

  // A session deleted from the database: the empty outcome, no error.
  {
    OpenCodeDBWriter w(db_);
    w.Exec("DELETE FROM session WHERE id = 'b'");
  }
  base::Result<ParseOutcome> gone = provider->Parse(base::Context::Background(), {.source = found[0], .machine = "m"});
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  EXPECT_THAT(gone->results, IsEmpty());
  EXPECT_EQ(gone->skip_reason, SkipReason::kSessionGone);
  EXPECT_TRUE(gone->result_set_complete);
  EXPECT_TRUE(gone->force_replace);
  // A path-derived reference works too; a foreign one does not.
  SourceRef by_path;
  by_path.display_path = db_ + "#a";
  base::Result<ParseOutcome> a = provider->Parse(base::Context::Background(), {.source = by_path});
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->results.size(), 1u);
  EXPECT_EQ(a->results[0].result.session.id, "opencode:a");
  SourceRef foreign;
  foreign.display_path = "/elsewhere/opencode.db#a";
  EXPECT_EQ(provider->Parse(base::Context::Background(), {.source = foreign}).status().message(),
            "opencode source path unavailable");
  // Another reader error is passed on.
  fs::remove(db_);
  EXPECT_EQ(provider->Parse(base::Context::Background(), {.source = by_path}).status().message(),
            "opencode db not found: " + db_);
}

TEST_F(SQLiteDBProviderTest, ChangedPathsAndLookups) {
  auto provider = OpenCodeProvider({root_});
  ChangedPathRequest wal;
  wal.path = db_ + "-wal";
  wal.stored_source_paths = {db_ + "#old", "/elsewhere/opencode.db#x", db_ + "#a"};
  base::Result<std::vector<SourceRef>> got = provider->SourcesForChangedPath(base::Context::Background(), wal);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Listed sessions newest first, then the stored one that vanished (time 0).
  EXPECT_THAT(Paths(*got), ElementsAre(db_ + "#b", db_ + "#a", db_ + "#old"));

  struct Case {
    std::string name;
    FindSourceRequest request;
    std::string want;
  } cases[] = {
      {"full id", {.full_session_id = "opencode:a"}, db_ + "#a"},
      {"stored path of another session, raw id decides",
       {.raw_session_id = "a", .stored_file_path = db_ + "#b"},
       db_ + "#a"},
      {"stale stored path, fresh", {.stored_file_path = db_ + "#old", .require_fresh_source = true}, ""},
      {"stale stored path", {.stored_file_path = db_ + "#old"}, db_ + "#old"},
      {"unknown id", {.full_session_id = "opencode:zz"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<SourceRef>> hit = provider->FindSource(base::Context::Background(), c.request);
    ASSERT_TRUE(hit.ok()) << hit.status().message();
    EXPECT_EQ(hit->has_value() ? (*hit)->display_path : "", c.want);
  }
  base::Context cancelled = base::Context::Background();
  auto [ctx, cancel] = base::WithCancel(cancelled);
  cancel();
  EXPECT_FALSE(provider->SourcesForChangedPath(ctx, wal).ok());
  EXPECT_FALSE(provider->Discover(ctx).ok());
}

// Every operation, in both states of a running and a stopped agent and in a
// directory we may not write, leaves the agent's files as they were.
TEST_F(SQLiteDBProviderTest, ReadingLeavesNoTrace) {
  t_.Write("opencode/storage/session/p/ses_s.json", R"({"id":"ses_s","title":"Stored"})");
  t_.Write("opencode/storage/message/ses_s/msg_1.json", R"({"id":"msg_1","role":"user"})");
  t_.Write("opencode/storage/part/msg_1/prt_1.json", R"({"id":"prt_1","type":"text","text":"hi"})");
  auto exercise = [&](const std::string& state) {
    SCOPED_TRACE(state);
    const FileSnapshot before = SnapshotTree(root_);
    auto provider = OpenCodeProvider({root_});
    base::Result<std::vector<SourceRef>> found = provider->Discover(base::Context::Background());
    ASSERT_TRUE(found.ok()) << found.status().message();
    ASSERT_EQ(found->size(), 3u);
    for (const SourceRef& ref : *found) {
      base::Result<SourceFingerprint> fp = provider->Fingerprint(base::Context::Background(), ref);
      ASSERT_TRUE(fp.ok()) << fp.status().message();
      base::Result<ParseOutcome> out = provider->Parse(base::Context::Background(), {.source = ref, .fingerprint = *fp});
      ASSERT_TRUE(out.ok()) << out.status().message();
      EXPECT_EQ(out->results.size(), 1u);
    }
    for (const std::string& changed :
         {db_, db_ + "-wal", db_ + "-shm", root_ + "/storage/part/msg_1/prt_1.json"}) {
      ChangedPathRequest request;
      request.path = changed;
      ASSERT_TRUE(provider->SourcesForChangedPath(base::Context::Background(), request).ok());
    }
    ASSERT_TRUE(
        provider->FindSource(base::Context::Background(), {.full_session_id = "opencode:a", .require_fresh_source = true})
            .ok());
    ASSERT_TRUE(parseOpenCodeDBSession(db_, "b", "m").ok());
    EXPECT_EQ(SnapshotTree(root_), before);
  };
  ASSERT_FALSE(fs::exists(db_ + "-wal"));
  exercise("closed");
  {
    OpenCodeDBWriter w(db_);
    w.Exec("UPDATE session SET title = 'Alpha 2' WHERE id = 'a'");
    ASSERT_GT(fs::file_size(db_ + "-wal"), 32u);
    exercise("open");
    // The reader sees the frames that are still in the log.
    EXPECT_EQ((*parseOpenCodeDBSession(db_, "a", "m"))->session.display_name, "Alpha 2");
  }
  ASSERT_FALSE(fs::exists(db_ + "-wal"));
  ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
  exercise("read-only directory");
  ::chmod(root_.c_str(), 0755);
}

}  // namespace
}  // namespace tarnwick::parser
