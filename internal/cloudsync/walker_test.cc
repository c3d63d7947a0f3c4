/*
 * Checks the naming helpers on tables of strings, and the walker on real directories with a real
 * manifest and a small test registry. The fixture's Walk builds a new walker per call, so what one
 * walk knows of an earlier one comes from the manifest rows alone. The tests look at the fields of
 * a candidate, at roots and files that give none, at the skipping of finished files, and at links
 * that lead out of a root.
 */
#include "internal/cloudsync/walker.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/cloudsync/cloudsync_test_util.h"

namespace tarnwick::cloudsync {
namespace {

using testing::IndexFixture;
using testing::TestRegistry;

using testing::kBg;

// The two events.jsonl names show that the directory is used for copilot alone, and the backslash
// path that both separators split a path. In the segments, the four bytes of the two accented
// letters form one run and become one underscore, which is trimmed together with the dot after it,
// leaving json.
TEST(WalkerNamesTest, SessionAndSegments) {
  struct Case {
    std::string agent, path, session;
  };
  for (const Case& c : std::vector<Case>{
           {"copilot", "/h/.copilot/session-state/7f3a/events.jsonl", "7f3a"},
           {"copilot", "C:\\u\\state\\7f3a\\events.jsonl", "7f3a"},
           {"claude", "/p/events.jsonl", "events"},
           {"claude", "/p/abc.jsonl", "abc"},
           {"claude", "/p/archive.tar.gz", "archive.tar"},
           {"claude", "/p/.jsonl", ""},
           {"claude", "/p/noext", "noext"},
       }) {
    EXPECT_EQ(SessionIDFromPath(c.agent, c.path), c.session) << c.path;
  }
  struct Seg {
    std::string in, out;
  };
  for (const Seg& s : std::vector<Seg>{
           {"my session (1).jsonl", "my_session_1_.jsonl"},
           {"/a/b/", "a_b"},
           {"__init__", "init"},
           {"...", ""},
           {"///", ""},
           {"\xc3\xa9\xc3\xa9.json", "json"},
           {"ok:id-1.jsonl", "ok:id-1.jsonl"},
       }) {
    EXPECT_EQ(SanitizeSegment(s.in), s.out) << s.in;
  }
}

// Keys made through Walk begin with raw/org_1/u_2/. The manifest uses the database of fx_, so fx_
// must stay declared first and be destroyed last.
class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fx_.db, nullptr);
    manifest_ = std::make_unique<Manifest>(fx_.db.get());
    ASSERT_TRUE(manifest_->Init(kBg).ok());
    root_ = fx_.dir.Mkdir("claude");
  }
  // Without err a failed walk fails the test; with it the caller judges the status itself.
  std::vector<Candidate> Walk(const AgentDirs& dirs, base::Status* err = nullptr) {
    Walker w(dirs, "org_1", "u_2", manifest_.get(), TestRegistry());
    std::vector<Candidate> out;
    base::Status st = w.Walk(kBg, &out);
    if (err != nullptr) {
      *err = st;
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return out;
  }
  IndexFixture fx_;
  std::unique_ptr<Manifest> manifest_;
  std::string root_;
};

// The space becomes an underscore in both the session and the file segment, while path keeps the
// name as it is on disk. The directory proj doesn't appear in the key.
TEST_F(WalkerTest, CandidateFields) {
  const std::string path = fx_.dir.Write("claude/proj/abc def.jsonl", "{\"a\":1}\n");
  fx_.dir.SetMtime("claude/proj/abc def.jsonl", 1765900800);
  std::vector<Candidate> got = Walk({{"claude", {root_}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, path);
  EXPECT_EQ(got[0].agent_type, "claude");
  EXPECT_EQ(got[0].session_id, "abc_def");
  EXPECT_EQ(got[0].bucket_key, "raw/org_1/u_2/claude/abc_def/abc_def.jsonl");
  EXPECT_EQ(got[0].sha256, base::Sha256Hex("{\"a\":1}\n"));
  EXPECT_EQ(got[0].size, 8);
  EXPECT_EQ(got[0].mtime_nanos, 1765900800LL * 1000000000);
}

TEST_F(WalkerTest, RootsThatGiveNothing) {
  fx_.dir.Write("claude/a.jsonl", "x");
  const std::string warp = fx_.dir.Mkdir("warp");
  fx_.dir.Write("warp/w.jsonl", "x");
  // The counter is shared beyond this test, so it is set to zero before the walks whose calls it
  // counts.
  testing::OtherDiscoveries() = 0;
  EXPECT_TRUE(Walk({{"claude", {"", "s3://bucket/prefix", "S3://b/x"}}}).empty());
  EXPECT_TRUE(Walk({{"codex", {root_}}}).empty()) << "an agent the registry has no row for";
  EXPECT_TRUE(Walk({{"warp", {warp}}}).empty());
  EXPECT_EQ(testing::OtherDiscoveries().load(), 0) << "an agent that is not file-based is never asked";
  EXPECT_TRUE(Walk({{"claude", {fx_.dir.path() + "/missing"}}}).empty());
  // The ids are checked before any directory is read, since a key without them would belong to no
  // account.
  Walker anonymous({{"claude", {root_}}}, "", "u", nullptr, TestRegistry());
  std::vector<Candidate> out;
  EXPECT_EQ(anonymous.Walk(kBg, &out).message(), "walker: org_id and user_id are required");
}

// One file per reason to be left out: .jsonl has an empty session, "...." has a session of dots
// but a file segment that trims to nothing, and dir.jsonl is a directory. Copilot's file takes its
// session from the directory 7f3a.
TEST_F(WalkerTest, SkipRules) {
  const std::string copilot = fx_.dir.Mkdir("copilot");
  fx_.dir.Write("copilot/7f3a/events.jsonl", "e");
  fx_.dir.Write("claude/.jsonl", "nameless");
  fx_.dir.Write("claude/....", "dots only");
  fx_.dir.Mkdir("claude/dir.jsonl");
  fx_.dir.Write("claude/keep.jsonl", "k");
  std::vector<Candidate> got = Walk({{"claude", {root_}}, {"copilot", {copilot}}});
  ASSERT_EQ(got.size(), 2u);
  // Registry order: claude's files, then copilot's.
  EXPECT_EQ(got[0].bucket_key, "raw/org_1/u_2/claude/keep/keep.jsonl");
  EXPECT_EQ(got[1].bucket_key, "raw/org_1/u_2/copilot/7f3a/events.jsonl");
}

TEST_F(WalkerTest, FinishedUnchangedFilesAreNotReadAgain) {
  const std::string done = fx_.dir.Write("claude/done.jsonl", "done");
  const std::string open_row = fx_.dir.Write("claude/open.jsonl", "open");
  std::vector<Candidate> first = Walk({{"claude", {root_}}});
  ASSERT_EQ(first.size(), 2u);
  for (const Candidate& c : first) {
    // Stands in for the recording a pass does. Size and mtime must be those of the walk, because
    // the skip test compares both with a new stat.
    Entry e;
    e.file_path = c.path;
    e.sha256 = c.sha256;
    e.size = c.size;
    e.mtime_nanos = c.mtime_nanos;
    e.bucket_key = c.bucket_key;
    ASSERT_TRUE(manifest_->Upsert(kBg, e).ok());
  }
  // Relies on done.jsonl being listed before open.jsonl, so that first[0] holds its hash.
  ASSERT_TRUE(manifest_->MarkUploaded(kBg, done, first[0].sha256, "e").ok());
  ASSERT_TRUE(manifest_->MarkFailed(kBg, open_row, first[1].sha256, "x").ok());
  std::vector<Candidate> again = Walk({{"claude", {root_}}});
  ASSERT_EQ(again.size(), 1u) << "the failed row is listed on every pass";
  EXPECT_EQ(again[0].path, open_row);
  // Touched: hashed and listed again.
  fx_.dir.SetMtime("claude/done.jsonl", 1700000000);
  // The content is the same, but the time no longer matches the row, and that is enough for the
  // file to be read again.
  EXPECT_EQ(Walk({{"claude", {root_}}}).size(), 2u);
  // Another account's walker does not count this account's uploads.
  fx_.dir.SetMtime("claude/done.jsonl", first[0].mtime_nanos / 1000000000);
  // The finished row's key begins with raw/org_1/u_2/ and not raw/org_9/u_9/, so it doesn't count
  // for this walker and both files are listed.
  Walker other({{"claude", {root_}}}, "org_9", "u_9", manifest_.get(), TestRegistry());
  std::vector<Candidate> out;
  ASSERT_TRUE(other.Walk(kBg, &out).ok());
  EXPECT_EQ(out.size(), 2u);
}

// Links inside the root to files inside it are followed; links (or linked
// directories) out of it are not.
TEST_F(WalkerTest, LinksOutOfTheRootAreNotFollowed) {
  // A sibling of the claude root. It is reached once through a linked file and once through a
  // linked directory, and in both cases the real path lies outside.
  const std::string outside = fx_.dir.Write("elsewhere/id_rsa.jsonl", "not a session");
  fx_.dir.Mkdir("elsewhere/sub");
  fx_.dir.Write("elsewhere/sub/s.jsonl", "s");
  fx_.dir.Symlink(outside, "claude/escape.jsonl");
  fx_.dir.Symlink(fx_.dir.path() + "/elsewhere/sub", "claude/linked");
  const std::string inside = fx_.dir.Write("claude/real.jsonl", "r");
  fx_.dir.Symlink(inside, "claude/alias.jsonl");
  std::vector<Candidate> got = Walk({{"claude", {root_}}});
  std::vector<std::string> paths;
  for (const Candidate& c : got) paths.push_back(c.path);
  // The link inside the root is listed under its own path and not its target's, so the same
  // content appears twice.
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/alias.jsonl", inside}));
  Walker w({{"claude", {root_}}}, "o", "u", nullptr, TestRegistry());
  EXPECT_TRUE(w.Confine("claude", root_ + "/alias.jsonl").ok());
  EXPECT_FALSE(w.Confine("claude", root_ + "/escape.jsonl").ok());
  // The file itself is fine, but this walker has no directories for codex, and an agent without
  // roots is refused.
  EXPECT_FALSE(w.Confine("codex", inside).ok());
}

}  // namespace
}  // namespace tarnwick::cloudsync
