// The providers of Warp, Mastra Code (the SQLite-backed provider with their
// readers) and Devin over databases made by the tests: watch plans, changed
// paths, lookups, fingerprints, vanished sessions, and that no operation
// changes any file of the agent, whether it is running or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/parser/devin/devin.h"
#include "internal/parser/provider.h"
#include "internal/parser/registry.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser {
namespace {

namespace fs = std::filesystem;
using testing::AgentDBWriter;
using testing::DevinDBWriter;
using ::testing::ElementsAre;
using testing::FileSnapshot;
using ::testing::IsEmpty;
using testing::MastracodeDBWriter;
using testing::SnapshotTree;
using testing::WarpDBWriter;
using testutil::TempDir;

const base::Context kBackground = base::Context::Background();
// Seconds since the Unix epoch, 2025-01-02T03:04:05Z. It lies below the limit above which
// devinUnixTime reads a number as milliseconds.
constexpr int64_t kSec = 1735787045;

// Builds the provider through the registry and its factory, so these tests also cover how a type
// name leads to its provider. The machine name is checked later in the parsed sessions.
std::shared_ptr<Provider> ProviderFor(std::string_view type, std::vector<std::string> roots) {
  ProviderConfig config;
  config.roots = std::move(roots);
  config.machine = "box";
  return providerFactoryForDef(AgentByType(type).first)->NewProvider(config);
}

// Keeps the order of the refs, so ElementsAre on the result checks the ordering too. An error is
// recorded as a failure before the empty list is returned, so an IsEmpty expectation cannot hide
// it.
std::vector<std::string> Paths(const base::Result<std::vector<SourceRef>>& refs) {
  EXPECT_TRUE(refs.ok()) << refs.status().message();
  std::vector<std::string> out;
  if (refs.ok()) {
    for (const SourceRef& r : *refs) out.push_back(r.display_path);
  }
  return out;
}

// The stored paths stand for sources a caller already knows. They let the provider report sessions
// that have since left the database.
std::vector<std::string> Changed(Provider& p, const std::string& path, std::vector<std::string> stored = {}) {
  ChangedPathRequest request;
  request.path = path;
  request.stored_source_paths = std::move(stored);
  return Paths(p.SourcesForChangedPath(kBackground, request));
}

// The second conversation is an hour later than the first, which fixes the expected newest-first
// order as w2, w1.
void PlantWarp(const std::string& db) {
  WarpDBWriter w(db);
  w.Conversation("w1", "{}", "2025-01-02 03:00:00");
  w.Query("w1", "e1", "2025-01-02 03:00:00", R"([{"Query":{"text":"first"}}])", "m", "/p");
  w.Conversation("w2", "{}", "2025-01-02 04:00:00");
  w.Query("w2", "e2", "2025-01-02 04:00:00", R"([{"Query":{"text":"second"}}])", "m", "/p");
}

void PlantMastracode(const std::string& db) {
  MastracodeDBWriter w(db);
  for (const char* id : {"t1", "t2"}) {
    // Apart from their ids the two threads differ only in updatedAt, so t2 can come first only if
    // the listing sorts by that column.
    w.Thread(id, "r", "T", "{}", "2025-03-01T10:00:00Z",
             std::string(id) == "t1" ? "2025-03-01T10:00:00Z" : "2025-03-01T11:00:00Z");
    w.Message(std::string(id) + "m", id, "user", "v2", R"({"parts":[{"type":"text","text":"hi"}]})",
              "2025-03-01T10:00:00Z");
  }
  // The metadata marks this thread as a forked subagent, which must appear neither in the listing
  // nor in a lookup by id.
  w.Thread("forked", "r", "F", R"({"forkedSubagent":true})", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z");
}

// The three sessions cover the values of the hidden column that matter: 0 and NULL are visible, 1
// is not.
void PlantDevin(const std::string& db) {
  DevinDBWriter w(db);
  w.Session("d1", "One", "/p", "m", kSec, kSec + 10, int64_t{0});
  w.Node("d1", 0, R"({"role":"user","content":"one"})", kSec);
  // The value is 1735787065000, above the limit of 1000000000000, so it is read as milliseconds:
  // ten seconds after the activity of d1.
  w.Session("d2", "Two", "/p", "m", kSec, (kSec + 20) * 1000, nullptr);
  w.Node("d2", 0, R"({"role":"user","content":"two"})", kSec);
  w.Session("hid", "Hidden", "/p", "m", kSec, kSec + 30, int64_t{1});
  w.Node("hid", 0, R"({"role":"user","content":"three"})", kSec);
}

// The Warp and Mastra Code databases lie directly in their root.
TEST(DBAgentProviderTest, WarpAndMastracodeSources) {
  base::SetLogOutputDiscard();
  TempDir t;
  // The newer id is listed first, and deleted_sql removes exactly that session, so refs[0] is the
  // one that vanishes and refs[1] the one that stays.
  struct Agent {
    std::string type, dir, file, newer, older, deleted_sql;
    std::function<void(const std::string&)> plant;
  } agents[] = {
      {"warp", "warp", "warp.sqlite", "w2", "w1",
       "DELETE FROM agent_conversations WHERE conversation_id = 'w2'", PlantWarp},
      {"mastracode", "mastra", "mastra.db", "t2", "t1", "DELETE FROM mastra_threads WHERE id = 't2'",
       PlantMastracode},
  };
  for (const Agent& a : agents) {
    SCOPED_TRACE(a.type);
    const std::string root = t.Mkdir(a.dir);
    const std::string db = root + "/" + a.file;
    a.plant(db);
    t.Mkdir(a.dir + "/sub");
    // The same root is given twice, once with a trailing slash. The paths must be cleaned before
    // they are compared, or the plan would have two roots.
    auto p = ProviderFor(a.type, {root, root + "/"});
    base::Result<WatchPlan> plan = p->WatchPlan(kBackground);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->roots.size(), 1u);
    EXPECT_EQ(plan->roots[0].path, root);
    EXPECT_FALSE(plan->roots[0].recursive);
    // The second pattern catches the files SQLite keeps next to the database, such as "-wal" and
    // "-shm". Without it, writes that are still in the log would go unnoticed.
    EXPECT_THAT(plan->roots[0].include_globs, ElementsAre(a.file, a.file + "-*"));
    EXPECT_THAT(plan->roots[0].exclude_globs, IsEmpty());
    EXPECT_EQ(plan->roots[0].debounce_key, a.type + ":db:" + root);

    const std::string newer = db + "#" + a.newer;
    const std::string older = db + "#" + a.older;
    EXPECT_THAT(Paths(p->Discover(kBackground)), ElementsAre(newer, older));  // forked threads are not listed
    // A write to the log does not say which session changed, so the whole listing is returned.
    // Stored paths of the same database that are no longer listed follow it; the one under "/else"
    // belongs to another database and is left out.
    EXPECT_THAT(Changed(*p, db + "-wal", {db + "#gone", "/else/" + a.file + "#x"}),
                ElementsAre(newer, older, db + "#gone"));
    // The name matches the watch pattern, yet it leads to no sources, so a match in the plan alone
    // does not make a path relevant.
    EXPECT_THAT(Changed(*p, db + "-journal"), IsEmpty());
    // The root is not watched recursively, and a file of the right name one level down is not
    // taken for the database.
    EXPECT_THAT(Changed(*p, root + "/sub/" + a.file), IsEmpty());
    // A path that names a session is returned as it is, even if the database has no such session;
    // the later parse finds out that it is gone.
    EXPECT_THAT(Changed(*p, db + "#gone"), ElementsAre(db + "#gone"));

    base::Result<std::optional<SourceRef>> found =
        p->FindSource(kBackground, {.full_session_id = a.type + ":" + a.older, .require_fresh_source = true});
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->display_path, older);
    // A forked thread is in the table, but the lookup answers as for an unknown id: success
    // without a value.
    base::Result<std::optional<SourceRef>> forked =
        p->FindSource(kBackground, {.full_session_id = a.type + ":forked"});
    ASSERT_TRUE(forked.ok());
    EXPECT_FALSE(forked->has_value());

    // A session deleted after its listing parses to the empty outcome.
    std::vector<SourceRef> refs = *p->Discover(kBackground);
    {
      AgentDBWriter w(db, {});
      // The writer lives in its own block, so its connection is closed again before the provider
      // reads.
      w.Exec(a.deleted_sql);
    }
    base::Result<SourceFingerprint> fp = p->Fingerprint(kBackground, refs[0]);
    ASSERT_TRUE(fp.ok()) << fp.status().message();
    // An empty hash marks the missing session; it is not an error, so the caller can go on to
    // parse and learn the outcome.
    EXPECT_EQ(fp->hash, "");
    base::Result<ParseOutcome> gone = p->Parse(kBackground, {.source = refs[0], .fingerprint = *fp});
    ASSERT_TRUE(gone.ok()) << gone.status().message();
    EXPECT_THAT(gone->results, IsEmpty());
    EXPECT_EQ(gone->skip_reason, SkipReason::kSessionGone);
    // The empty result is declared complete and replacing, which sets it apart from a parse that
    // merely found nothing to add.
    EXPECT_TRUE(gone->result_set_complete);
    EXPECT_TRUE(gone->force_replace);
    // A machine name made of blanks counts as not given, so the configured "box" is used.
    base::Result<ParseOutcome> kept = p->Parse(kBackground, {.source = refs[1], .machine = " "});
    ASSERT_TRUE(kept.ok()) << kept.status().message();
    ASSERT_EQ(kept->results.size(), 1u);
    EXPECT_EQ(kept->results[0].result.session.machine, "box");
  }
}

// Plants the database in the "cli" directory below the root. GoogleTest makes a new fixture object
// for each test, so a test may change or remove the database without touching the others.
class DevinProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    root_ = t_.Mkdir("devin");
    cli_ = t_.Mkdir("devin/cli");
    db_ = cli_ + "/sessions.db";
    PlantDevin(db_);
  }
  TempDir t_;
  std::string root_, cli_, db_;
};

TEST_F(DevinProviderTest, WatchPlanDiscoveryAndChangedPaths) {
  // The second root is not created here, and the expected plan has no entry for it.
  auto p = ProviderFor("devin", {root_, t_.path() + "/DEVIN"});
  base::Result<WatchPlan> plan = p->WatchPlan(kBackground);
  ASSERT_TRUE(plan.ok());
  // Each watch root is flattened to one string of path, globs and debounce key, so a single
  // comparison checks the fields and their order.
  std::vector<std::string> got;
  for (const WatchRoot& r : plan->roots) {
    EXPECT_FALSE(r.recursive);
    EXPECT_THAT(r.exclude_globs, IsEmpty());
    std::string globs;
    for (const std::string& g : r.include_globs) globs += " " + g;
    got.push_back(r.path + globs + " " + r.debounce_key);
  }
  // One configured root gives two directories, "cli" first and then the root itself, each with a
  // database entry and a transcripts entry. The root's own database and the transcripts
  // directories do not exist yet but are watched all the same.
  EXPECT_THAT(got, ElementsAre(cli_ + " sessions.db sessions.db-* devin:db:" + cli_,
                               cli_ + "/transcripts *.json devin:transcripts:" + cli_,
                               root_ + " sessions.db sessions.db-* devin:db:" + root_,
                               root_ + "/transcripts *.json devin:transcripts:" + root_));

  // d2's activity is in milliseconds and newer; the hidden session is left out.
  EXPECT_THAT(Paths(p->Discover(kBackground)), ElementsAre(db_ + "#d2", db_ + "#d1"));
  EXPECT_THAT(Changed(*p, db_ + "-wal", {db_ + "#old", root_ + "/elsewhere/sessions.db#x"}),
              ElementsAre(db_ + "#d2", db_ + "#d1", db_ + "#old"));
  // Only names with a dash after the database name count as its companions; a backup with another
  // suffix does not.
  EXPECT_THAT(Changed(*p, db_ + ".bak"), IsEmpty());
  EXPECT_THAT(Changed(*p, cli_ + "/sub/sessions.db"), IsEmpty());
  // The file name without ".json" is the session id, so a changed transcript leads to a single
  // session. An id the database does not have, or another extension, leads to none.
  EXPECT_THAT(Changed(*p, cli_ + "/transcripts/d1.json"), ElementsAre(db_ + "#d1"));
  EXPECT_THAT(Changed(*p, cli_ + "/transcripts/zz.json"), IsEmpty());
  EXPECT_THAT(Changed(*p, cli_ + "/transcripts/d1.txt"), IsEmpty());
  fs::remove(db_);
  EXPECT_THAT(Changed(*p, db_ + "#d1"), ElementsAre(db_ + "#d1"));  // no database needed
}

TEST_F(DevinProviderTest, FindFingerprintAndParse) {
  // The parent of a "cli" root is searched too.
  {
    DevinDBWriter parent(root_ + "/sessions.db");
    // The session has no message nodes. It is listed all the same, because the listing reads the
    // sessions table only.
    parent.Session("d9", "Nine", "/p", "m", kSec, kSec, int64_t{0});
  }
  auto p = ProviderFor("devin", {cli_});
  std::vector<SourceRef> refs = *p->Discover(kBackground);
  // The sessions of the "cli" database come first, d2 before d1, and then d9 of the parent
  // directory. The order across databases follows the candidates, not the times.
  ASSERT_EQ(refs.size(), 3u);
  const SourceRef& d1 = refs[1];
  EXPECT_EQ(refs[2].display_path, root_ + "/sessions.db#d9");
  base::Result<SourceFingerprint> fp = p->Fingerprint(kBackground, d1);
  ASSERT_TRUE(fp.ok()) << fp.status().message();
  EXPECT_EQ(fp->key, db_ + "#d1");
  EXPECT_EQ(fp->size, static_cast<int64_t>(fs::file_size(db_)));
  // The fingerprint takes the later of the session's own activity and the container's time, so a
  // write that leaves last_activity_at alone still moves it.
  EXPECT_EQ(fp->mtime_ns, std::max<int64_t>((kSec + 10) * 1000000000, sqliteContainerMTime(db_)));
  EXPECT_EQ(fp->hash.size(), 64u);

  // An empty want means no source. In the second case the raw id d1 wins over a stored path that
  // names d2. The stale path names d9 in the "cli" database, which lacks it: when a fresh source
  // is required nothing is found, though the parent database has d9, and otherwise the stored path
  // is returned unchecked.
  struct Case {
    std::string name;
    FindSourceRequest request;
    std::string want;
  } cases[] = {
      {"full id", {.full_session_id = "devin:d1"}, db_ + "#d1"},
      {"stored path of another session",
       {.raw_session_id = "d1", .stored_file_path = db_ + "#d2"},
       db_ + "#d1"},
      {"raw id through the parent", {.full_session_id = "devin:d9"}, root_ + "/sessions.db#d9"},
      {"stale stored path, fresh: the raw id is not tried",
       {.raw_session_id = "d9", .stored_file_path = db_ + "#d9", .require_fresh_source = true},
       ""},
      {"stale stored path", {.raw_session_id = "d9", .stored_file_path = db_ + "#d9"}, db_ + "#d9"},
      {"hidden", {.full_session_id = "devin:hid"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<SourceRef>> hit = p->FindSource(kBackground, c.request);
    ASSERT_TRUE(hit.ok()) << hit.status().message();
    EXPECT_EQ(hit->has_value() ? (*hit)->display_path : "", c.want);
  }

  // A title change moves the container and the hash; a deletion leaves the
  // fingerprint without hash and the parse empty; a hidden session is still
  // parsed by id.
  {
    DevinDBWriter w(db_);
    w.Exec("UPDATE sessions SET title = 'Renamed' WHERE id = 'd1'");
    // Taken while the writer is still open, so the provider has to see a change made by a live
    // connection.
    base::Result<SourceFingerprint> renamed = p->Fingerprint(kBackground, d1);
    ASSERT_TRUE(renamed.ok());
    // The title is one of the fields that devinMetaHash covers, so the rename must give another
    // hash.
    EXPECT_NE(renamed->hash, fp->hash);
    // The rename does not touch last_activity_at, so the newer time can only come from the
    // container.
    EXPECT_EQ(renamed->mtime_ns, sqliteContainerMTime(db_));
    // Only the session row is deleted and its message node stays behind. The session counts as
    // gone because the parse looks for the row first.
    w.Exec("DELETE FROM sessions WHERE id = 'd1'");
  }
  base::Result<SourceFingerprint> gone_fp = p->Fingerprint(kBackground, d1);
  ASSERT_TRUE(gone_fp.ok());
  EXPECT_EQ(gone_fp->hash, "");
  base::Result<ParseOutcome> gone = p->Parse(kBackground, {.source = d1});
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  EXPECT_THAT(gone->results, IsEmpty());
  EXPECT_EQ(gone->skip_reason, SkipReason::kSessionGone);
  // A ref with nothing but its display path is enough to parse. The parse selects by id without
  // the hidden filter that the listing applies.
  SourceRef hidden;
  hidden.display_path = db_ + "#hid";
  base::Result<ParseOutcome> hid = p->Parse(kBackground, {.source = hidden});
  ASSERT_TRUE(hid.ok());
  ASSERT_EQ(hid->results.size(), 1u);
  EXPECT_EQ(hid->results[0].result.session.id, "devin:hid");
  fs::remove(db_);
  base::Result<SourceFingerprint> no_db = p->Fingerprint(kBackground, d1);
  ASSERT_TRUE(no_db.ok());
  // Without a database the fingerprint keeps its key, with zeros and no hash, and is still a
  // success. Only a ref without any path, as below, is an error.
  EXPECT_EQ(*no_db, (SourceFingerprint{db_ + "#d1", 0, 0, 0, 0, ""}));
  EXPECT_EQ(p->Fingerprint(kBackground, SourceRef{}).status().message(), "devin source path unavailable");
}

// Every operation, with the agent stopped (no companion files) and running
// (a writer holds frames in the log), leaves every file as it was.
TEST(DBAgentReadOnlyTest, ReadingLeavesNoTrace) {
  base::SetLogOutputDiscard();
  TempDir t;
  struct Agent {
    std::string type, root, db, update;
    std::function<void(const std::string&)> plant;
  } agents[] = {
      {"warp", t.Mkdir("warp"), "warp.sqlite", "UPDATE agent_conversations SET last_modified_at = 'x'",
       PlantWarp},
      {"mastracode", t.Mkdir("mastra"), "mastra.db", "UPDATE mastra_threads SET title = 'x'",
       PlantMastracode},
      {"devin", t.Mkdir("devin/cli"), "sessions.db", "UPDATE sessions SET title = 'x'", PlantDevin},
  };
  for (const Agent& a : agents) {
    SCOPED_TRACE(a.type);
    const std::string db = a.root + "/" + a.db;
    a.plant(db);
    // Gives the transcript path used further down a real file, which the snapshots then cover as
    // well.
    if (a.type == "devin") t.Write("devin/cli/transcripts/d1.json", "{}");
    // A lambda without a return value, as the ASSERT macros need. A failed ASSERT leaves only the
    // lambda, and the test goes on with the next state.
    auto exercise = [&](const std::string& state) {
      SCOPED_TRACE(state);
      // The snapshot covers the whole temporary tree, so a companion file that a reader creates
      // would show up just as a changed database would.
      const FileSnapshot before = SnapshotTree(t.path());
      auto p = ProviderFor(a.type, {a.root});
      base::Result<std::vector<SourceRef>> found = p->Discover(kBackground);
      ASSERT_TRUE(found.ok()) << found.status().message();
      // Two visible sessions for each agent: the forked thread and the hidden session that were
      // planted are not among them.
      ASSERT_EQ(found->size(), 2u);
      for (const SourceRef& ref : *found) {
        base::Result<SourceFingerprint> fp = p->Fingerprint(kBackground, ref);
        ASSERT_TRUE(fp.ok()) << fp.status().message();
        base::Result<ParseOutcome> out = p->Parse(kBackground, {.source = ref, .fingerprint = *fp});
        ASSERT_TRUE(out.ok()) << out.status().message();
        EXPECT_EQ(out->results.size(), 1u);
      }
      // Only success is asked for here, because for Warp and Mastra Code the transcript path means
      // nothing and need not exist.
      for (const std::string& changed : {db, db + "-wal", db + "-shm", a.root + "/transcripts/d1.json"}) {
        ChangedPathRequest request;
        request.path = changed;
        ASSERT_TRUE(p->SourcesForChangedPath(kBackground, request).ok());
      }
      SourceRef first = (*found)[0];
      ASSERT_TRUE(
          p->FindSource(kBackground, {.stored_file_path = first.display_path, .require_fresh_source = true})
              .ok());
      EXPECT_EQ(SnapshotTree(t.path()), before);
    };
    exercise("closed");
    {
      AgentDBWriter w(db, {});
      w.Exec(a.update);
      // The header of a SQLite write-ahead log is 32 bytes, so a larger file holds at least part
      // of a frame. Without this check the "open" run might test nothing beyond the "closed" one.
      ASSERT_GT(fs::file_size(db + "-wal"), 32u);
      exercise("open");
    }
    // SQLite removes the log when the last connection closes cleanly. That it is gone shows that
    // no reader still held the database open.
    ASSERT_FALSE(fs::exists(db + "-wal"));
  }
}

}  // namespace
}  // namespace tarnwick::parser
