/*
 * Checks the manifest against index files on disk, with a hand-moved clock wherever waits or
 * change times matter, so that no test has to sleep. The usual course is to make a row with
 * Upsert, give it an outcome with a Mark method, and compare what GetByPath or one of the lists
 * returns. Entries come from E(), and a test varies the field it is about. Other tests begin with
 * an older table, an index that opens for reading only, or a cancelled context, and build the
 * index state they need themselves.
 */
#include "internal/cloudsync/manifest.h"

#include <gtest/gtest.h>

#include "internal/cloudsync/cloudsync_test_util.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::cloudsync {
namespace {

using testing::FakeClock;
using testing::IndexFixture;

using testing::kBg;
// The manifest compares hashes as plain text, so two different fillers are enough to stand for old
// and new content.
const std::string kSha1(64, 'a');
const std::string kSha2(64, 'b');

// The key is the same for all paths, so its owner, "raw/o/u/", stays the same unless a test
// replaces it.
Entry E(const std::string& path, const std::string& sha, int64_t size = 10, int64_t mtime = 1000) {
  Entry e;
  e.file_path = path;
  e.sha256 = sha;
  e.size = size;
  e.mtime_nanos = mtime;
  e.agent_type = "claude";
  e.session_id = "s1";
  e.bucket_key = "raw/o/u/claude/s1/s1.jsonl";
  return e;
}

// The manifest holds a plain pointer to the database; as the last member it is destroyed first.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fx_.db, nullptr);
    m_ = std::make_unique<Manifest>(fx_.db.get(), clock_.fn());
    ASSERT_TRUE(m_->Init(kBg).ok());
  }
  Entry Get(const std::string& path) {
    auto r = m_->GetByPath(kBg, path);
    EXPECT_TRUE(r.ok() && r->has_value()) << path;
    // After a failure this returns an empty entry, so the test goes on to failing comparisons
    // instead of reading an empty optional.
    return r.ok() && r->has_value() ? **r : Entry{};
  }
  IndexFixture fx_;
  FakeClock clock_;
  std::unique_ptr<Manifest> m_;
};

TEST_F(ManifestTest, FirstSightIsPendingWithNothingElseSet) {
  ASSERT_TRUE(m_->Upsert(kBg, E("/a.jsonl", kSha1)).ok());
  Entry e = Get("/a.jsonl");
  EXPECT_EQ(e.status, "pending");
  EXPECT_TRUE(e.last_attempt_at.IsZero());
  EXPECT_EQ(e.etag, "");
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.rule, "");
  EXPECT_EQ(e.sha256, kSha1);
  EXPECT_EQ(e.size, 10);
  EXPECT_EQ(e.mtime_nanos, 1000);
  EXPECT_EQ(e.bucket_key, "raw/o/u/claude/s1/s1.jsonl");
  // The time has been through its text form in the table and must come back equal.
  EXPECT_EQ(e.updated_at, clock_.fn()());
  // An unknown path is a success with an empty optional, not an error.
  auto none = m_->GetByPath(kBg, "/never-seen");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// How Upsert treats a row it finds, by the row's status and whether the
// content (hash) is the same.
TEST_F(ManifestTest, UpsertOfAKnownRow) {
  struct Case {
    std::string name;
    std::function<void(Manifest&, const std::string&)> before;  // after the first Upsert
    Entry again;
    std::string status;
    int64_t mtime;
    // Whether the second Upsert moves updated_at: a terminal refresh keeps it, a reset to pending
    // writes it.
    bool updated_moves;
  };
  const std::vector<Case> cases = {
      {"uploaded, touched: stays uploaded, takes the new mtime",
       [](Manifest& m, const std::string& p) { ASSERT_TRUE(m.MarkUploaded(kBg, p, kSha1, "e1").ok()); },
       E("/x", kSha1, 10, 2000), "uploaded", 2000, false},
      {"uploaded, refresh with nothing given keeps everything",
       [](Manifest& m, const std::string& p) { ASSERT_TRUE(m.MarkUploaded(kBg, p, kSha1, "e1").ok()); },
       [] {
         // With just a path and a hash set, Upsert takes its early return and writes nothing.
         Entry e;
         e.file_path = "/x";
         e.sha256 = kSha1;
         return e;
       }(),
       "uploaded", 1000, false},
      {"blocked, same content whatever the mtime: stays blocked",
       [](Manifest& m, const std::string& p) {
         ASSERT_TRUE(m.MarkBlocked(kBg, p, kSha1, "private-key", 3).ok());
       },
       E("/x", kSha1, 10, 9999), "blocked", 9999, false},
      {"blocked, new content: pending again",
       [](Manifest& m, const std::string& p) {
         ASSERT_TRUE(m.MarkBlocked(kBg, p, kSha1, "private-key", 3).ok());
       },
       E("/x", kSha2, 11, 3000), "pending", 3000, true},
      {"failed, same content: pending again",
       [](Manifest& m, const std::string& p) { ASSERT_TRUE(m.MarkFailed(kBg, p, kSha1, "boom").ok()); },
       E("/x", kSha1), "pending", 1000, true},
      {"uploaded under another account: not done for this one",
       [](Manifest& m, const std::string& p) { ASSERT_TRUE(m.MarkUploaded(kBg, p, kSha1, "e1").ok()); },
       [] {
         Entry e = E("/x", kSha1);
         // The owner changes from "raw/o/u/" to "raw/o2/u2/" while the hash stays the same, so the
         // upload does not count for this account.
         e.bucket_key = "raw/o2/u2/claude/s1/s1.jsonl";
         return e;
       }(),
       "pending", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own index because they all use the path /x.
    IndexFixture fx;
    FakeClock clock;
    Manifest m(fx.db.get(), clock.fn());
    ASSERT_TRUE(m.Init(kBg).ok());
    ASSERT_TRUE(m.Upsert(kBg, E("/x", kSha1)).ok());
    // Moving the clock before the mark and again before the second Upsert gives each step its own
    // time, so a changed updated_at can be told from a kept one.
    clock.Advance(5);
    c.before(m, "/x");
    const Entry before = *m.GetByPath(kBg, "/x").value();
    clock.Advance(5);
    ASSERT_TRUE(m.Upsert(kBg, c.again).ok());
    const Entry after = *m.GetByPath(kBg, "/x").value();
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.mtime_nanos, c.mtime);
    EXPECT_EQ(after.updated_at != before.updated_at, c.updated_moves);
    EXPECT_EQ(after.last_attempt_at, before.last_attempt_at) << "an Upsert never moves the attempt time";
    if (c.status == "pending") {
      EXPECT_EQ(after.error, "");
      EXPECT_EQ(after.rule, "");
      EXPECT_EQ(after.rule_line, 0);
      EXPECT_EQ(after.sha256, c.again.sha256);
    } else {
      EXPECT_EQ(after.agent_type, "claude") << "empty fields keep the stored ones";
      EXPECT_EQ(after.size, 10) << "a terminal refresh never changes the size";
    }
  }
}

TEST_F(ManifestTest, MarksMatchPathAndHash) {
  ASSERT_TRUE(m_->Upsert(kBg, E("/a", kSha1)).ok());
  // An outcome for content that has since changed is dropped.
  ASSERT_TRUE(m_->MarkUploaded(kBg, "/a", kSha2, "stale").ok());
  EXPECT_EQ(Get("/a").status, "pending");
  // Separates the time of the mark from that of the Upsert; otherwise the attempt time checked
  // below could be either.
  clock_.Advance(1);
  ASSERT_TRUE(m_->MarkBlocked(kBg, "/a", kSha1, "github-token", 7).ok());
  Entry b = Get("/a");
  EXPECT_EQ(b.status, "blocked");
  EXPECT_EQ(b.rule, "github-token");
  EXPECT_EQ(b.rule_line, 7);
  EXPECT_EQ(b.last_attempt_at, clock_.fn()());
  // The marks do not look at the current status, so this row goes from blocked to failed to
  // uploaded without an Upsert in between.
  ASSERT_TRUE(m_->MarkFailed(kBg, "/a", kSha1, "cloudsync: server unavailable").ok());
  Entry f = Get("/a");
  EXPECT_EQ(f.status, "failed");
  EXPECT_EQ(f.error, "cloudsync: server unavailable");
  EXPECT_EQ(f.rule, "github-token") << "MarkFailed leaves the rule";
  ASSERT_TRUE(m_->MarkUploaded(kBg, "/a", kSha1, "etag-9").ok());
  Entry u = Get("/a");
  EXPECT_EQ(u.status, "uploaded");
  EXPECT_EQ(u.etag, "etag-9");
  EXPECT_EQ(u.error, "");
  EXPECT_EQ(u.rule, "");
  EXPECT_EQ(u.rule_line, 0);
}

TEST_F(ManifestTest, QueueOrderLimitsAndRetry) {
  // The clock stands still, so all rows share one time and the id decides their order. They share
  // a hash as well, which is allowed because just the path is unique.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(m_->Upsert(kBg, E("/f" + std::to_string(i), kSha1)).ok());
  auto first = m_->ListPending(kBg, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 100u);
  EXPECT_EQ(first->front().file_path, "/f0");
  auto recent = m_->Recent(kBg, -1);
  ASSERT_TRUE(recent.ok());
  EXPECT_EQ(recent->size(), 50u);
  EXPECT_EQ(recent->front().file_path, "/f149") << "equal times: newest id first";

  auto none = m_->RetryFailed(kBg);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // /f0 fails; its attempt time sorts it after every never-attempted row.
  ASSERT_TRUE(m_->MarkFailed(kBg, "/f0", kSha1, "x").ok());
  // An hour is well past the 30 s wait of one failure, so /f0 is listed again and its place in the
  // order can be checked.
  clock_.Advance(3600);
  auto all = m_->ListPending(kBg, 500);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 150u);
  EXPECT_EQ(all->back().file_path, "/f0");
  EXPECT_EQ(all->front().file_path, "/f1");
  // Retried rows lose their attempt time and come first again.
  auto retried = m_->RetryFailed(kBg);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, 1);
  EXPECT_EQ(Get("/f0").status, "pending");
  EXPECT_TRUE(Get("/f0").last_attempt_at.IsZero());
  // Its attempt time is empty like the others' again, and it has the lowest id.
  EXPECT_EQ(m_->ListPending(kBg, 1).value().front().file_path, "/f0");

  auto counts = m_->CountsByStatus(kBg);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"pending", 150}}));
}

// A failed row waits 30 s after its attempt, doubling per failure up to an
// hour; new content or a retry ends the wait.
TEST_F(ManifestTest, FailedRowsWaitOutAGrowingDelay) {
  EXPECT_EQ(RetryDelayNanos(0), 0);
  EXPECT_EQ(RetryDelayNanos(1), 30LL * 1000000000);
  EXPECT_EQ(RetryDelayNanos(2), 60LL * 1000000000);
  EXPECT_EQ(RetryDelayNanos(8), 3600LL * 1000000000);
  // Doubling 30 s in nanoseconds 39 times would not fit in 64 bits; the result shows that the loop
  // stops at the cap.
  EXPECT_EQ(RetryDelayNanos(40), 3600LL * 1000000000);

  auto queued = [&] {
    auto r = m_->ListPending(kBg, 10);
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->empty();
  };
  ASSERT_TRUE(m_->Upsert(kBg, E("/a", kSha1)).ok());
  ASSERT_TRUE(m_->MarkFailed(kBg, "/a", kSha1, "refused").ok());
  // The next pass's walk resets it to pending; the wait still holds.
  ASSERT_TRUE(m_->Upsert(kBg, E("/a", kSha1)).ok());
  EXPECT_FALSE(queued());
  // Tests both sides of the limit: after 29 s the row is held, and at exactly 30 s it is due
  // because the comparison is strict.
  clock_.Advance(29);
  EXPECT_FALSE(queued());
  clock_.Advance(1);
  EXPECT_TRUE(queued());
  // The Upsert above kept the count for the same hash, so this is failure number two and the wait
  // is 60 s from now.
  ASSERT_TRUE(m_->MarkFailed(kBg, "/a", kSha1, "refused").ok());
  EXPECT_EQ(Get("/a").attempts, 2);
  clock_.Advance(59);
  EXPECT_FALSE(queued());
  clock_.Advance(1);
  EXPECT_TRUE(queued());
  ASSERT_TRUE(m_->MarkFailed(kBg, "/a", kSha1, "refused").ok());
  // New content is tried at once.
  ASSERT_TRUE(m_->Upsert(kBg, E("/a", kSha2)).ok());
  EXPECT_EQ(Get("/a").attempts, 0);
  EXPECT_TRUE(queued());
  ASSERT_TRUE(m_->MarkFailed(kBg, "/a", kSha2, "refused").ok());
  EXPECT_FALSE(queued());
  // No Upsert has run since the last mark, so the row still has status failed and is found.
  ASSERT_EQ(m_->RetryFailed(kBg).value(), 1);
  EXPECT_EQ(Get("/a").attempts, 0);
  EXPECT_TRUE(queued());
}

TEST_F(ManifestTest, InitAddsMissingColumnsAndReadsBadTimesAsZero) {
  IndexFixture fx;
  {
    // A separate connection lays out the old table before any manifest touches the file; the block
    // closes it before Init runs.
    auto conn = db::sql::Conn::Open(fx.db->Path(), {});
    ASSERT_TRUE(conn.ok());
    // The table as the first release made it: no mtime_nanos, no attempts.
    ASSERT_TRUE(conn->ExecScript(R"sql(
      CREATE TABLE cloudsync_manifest (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL UNIQUE,
        sha256 TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, agent_type TEXT NOT NULL DEFAULT '',
        session_id TEXT NOT NULL DEFAULT '', bucket_key TEXT NOT NULL DEFAULT '', etag TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL DEFAULT 'pending', last_attempt_at TEXT NOT NULL DEFAULT '',
        error TEXT NOT NULL DEFAULT '', rule TEXT NOT NULL DEFAULT '', rule_line INTEGER NOT NULL DEFAULT 0,
        updated_at TEXT NOT NULL DEFAULT '');
      INSERT INTO cloudsync_manifest (file_path, sha256, status, last_attempt_at, updated_at)
        VALUES ('/old', 'ab', 'uploaded', 'yesterday', '2026-12-15T10:00:00.5Z');)sql")
                    .ok());
  }
  Manifest m(fx.db.get());
  ASSERT_TRUE(m.Init(kBg).ok());
  // The second run finds both columns present and skips the ALTER statements, which would fail if
  // repeated.
  ASSERT_TRUE(m.Init(kBg).ok()) << "a second Init changes nothing";
  auto e = m.GetByPath(kBg, "/old");
  ASSERT_TRUE(e.ok() && e->has_value()) << e.status().message();
  EXPECT_EQ((*e)->mtime_nanos, 0);
  EXPECT_EQ((*e)->attempts, 0);
  // The stored text "yesterday" is not a time. It reads as zero instead of making the whole row
  // unreadable.
  EXPECT_TRUE((*e)->last_attempt_at.IsZero());
  EXPECT_EQ((*e)->updated_at, timeutil::ParseRFC3339("2026-12-15T10:00:00.5Z"));
  EXPECT_EQ((*e)->status, "uploaded");
}

// An index that a full disk leaves open for reading only: a manifest that a
// run before made whole serves as it is, so that cloud sync starts; without
// one, Init says the disk is full.
TEST(ManifestReadingOnlyTest, AWholeManifestNeedsNoWrite) {
  // Declared outside the loop, so it outlives the databases opened in each round.
  testutil::ScopedFaultVfs vfs;
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "a manifest made before" : "no manifest yet");
    IndexFixture fx;
    ASSERT_NE(fx.db, nullptr);
    if (made) {
      Manifest before(fx.db.get());
      ASSERT_TRUE(before.Init(kBg).ok());
      ASSERT_TRUE(before.Upsert(kBg, E("/a", kSha1)).ok());
    }
    const std::string path = fx.db->Path();
    // The index is closed and reopened because reading only is decided when it is opened; the
    // faults come after the rows were written.
    ASSERT_TRUE(fx.db->Close().ok());
    vfs->FailOn(testutil::FaultVfs::Op::kCreate, "");
    vfs->FailOn(testutil::FaultVfs::Op::kGrow, "");
    auto opened = db::DB::Open(path, {.read_only_when_full = true});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    ASSERT_TRUE((*opened)->ReadingOnly());
    Manifest m(opened->get());
    base::Status st = m.Init(kBg);
    if (!made) {
      // The check finds no table, so Init goes on to its write, and the error of that write
      // reaches the caller.
      EXPECT_TRUE(db::sql::IsDiskFull(st)) << st.message();
      // Without this the next round could not create its own index.
      vfs->Clear();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    auto e = m.GetByPath(kBg, "/a");
    ASSERT_TRUE(e.ok() && e->has_value()) << e.status().message();
    EXPECT_EQ((*e)->sha256, kSha1);
    // Reads work on such an index, but a write still reports the full disk.
    EXPECT_TRUE(db::sql::IsDiskFull(m.Upsert(kBg, E("/b", kSha2))));
    vfs->Clear();
  }
}

TEST_F(ManifestTest, CancelledContextWritesNothing) {
  base::WithCancelResult c = base::WithCancel(kBg);
  c.cancel();
  EXPECT_FALSE(m_->Upsert(c.ctx, E("/a", kSha1)).ok());
  auto none = m_->GetByPath(kBg, "/a");
  // Reads back with the live context, since a cancelled one would make GetByPath itself fail and
  // prove nothing about the row.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarnwick::cloudsync
