// OpenCode's storage tree: the reader of one session, its fingerprint text
// and modification time, and the tree's sessions as sources of the provider
// (together with opencode.db). Trees are written by the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/parser/agent_test_util.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/parser/registry.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser {
namespace {

namespace fs = std::filesystem;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MustHaveSession;
using testing::OpenCodeDBWriter;
using testutil::TempDir;


// In milliseconds: created is 2023-11-14T22:30:00Z and updated is 100 seconds later, 22:31:40Z.
constexpr char kSessionA[] =
    R"({"id":"ses_a","directory":"/home/dev/app","title":"Storage title","time":{"created":1700001000000,"updated":1700001100000}})";
constexpr char kMsg1[] = R"({"id":"msg_1","role":"user","time":{"created":1700001001000}})";
// Has a start time but no created time, so its sort time falls back to start.
constexpr char kMsg2[] =
    R"({"id":"msg_2","role":"assistant","modelID":"m-1","time":{"start":1700001002000},"tokens":{"input":10,"output":5,"cache":{"read":1,"write":2}}})";
// Has neither parts nor text. It is left out of the parsed messages but still appears in the
// fingerprint.
constexpr char kMsg3[] = R"({"id":"msg_3","role":"assistant","time":{"created":1700001003000}})";
constexpr char kPartA[] =
    R"({"id":"prt_a","messageID":"msg_1","sessionID":"ses_a","type":"text","text":"hello storage","time":{"start":1700001001000}})";
// Carries no messageID, so the loader gives it the id of its directory, msg_2.
constexpr char kPartB[] =
    R"({"id":"prt_b","sessionID":"ses_a","type":"text","text":"answer","time":{"start":1700001002500}})";
// Names another message, but its directory decides.
constexpr char kPartC[] =
    R"({"id":"prt_c","messageID":"msg_9","type":"tool","tool":"bash","callID":"c1","state":{"input":{"command":"ls"}},"time":{"created":1,"start":1700001002100}})";

// Each test starts with one session of three messages and three parts in a fresh temporary
// directory, and adds to or damages that tree as it needs.
class OpenCodeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogOutputDiscard();
    root_ = t_.path();
    session_ = t_.Write("storage/session/proj1/ses_a.json", kSessionA);
    t_.Write("storage/message/ses_a/msg_1.json", kMsg1);
    t_.Write("storage/message/ses_a/msg_2.json", kMsg2);
    t_.Write("storage/message/ses_a/msg_3.json", kMsg3);
    // Checks the suffix filter: if this file were decoded as a message, every parse of ses_a would
    // fail with invalid JSON.
    t_.Write("storage/message/ses_a/notes.txt", "not a message");
    t_.Write("storage/part/msg_1/prt_a.json", kPartA);
    t_.Write("storage/part/msg_2/prt_b.json", kPartB);
    t_.Write("storage/part/msg_2/prt_c.json", kPartC);
  }

  // Goes through the factory and the registered agent, so the tests exercise the provider through
  // its public calls. The factory is destroyed on return, so the provider must work without it.
  std::shared_ptr<Provider> NewProvider(std::vector<std::string> roots) {
    std::unique_ptr<ProviderFactory> f =
        newSQLiteDBProviderFactory(AgentByType("opencode").first, sqliteDBProviderSpecForAgent("opencode"));
    ProviderConfig config;
    config.roots = std::move(roots);
    config.machine = "box";
    return f->NewProvider(config);
  }

  // Keeps order and duplicates, so a comparison with the result also catches a source listed
  // twice.
  std::vector<std::string> Paths(const std::vector<SourceRef>& refs) {
    std::vector<std::string> out;
    for (const SourceRef& r : refs) out.push_back(r.display_path);
    return out;
  }

  TempDir t_;
  std::string root_, session_;
};

TEST_F(OpenCodeStorageTest, ParsesASessionFromItsFiles) {
  ParseResult r = MustHaveSession(parseOpenCodeStorageFile(session_, "box"), "ses_a");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "opencode:ses_a");
  EXPECT_EQ(s.cwd, "/home/dev/app");
  EXPECT_EQ(s.project, "app");
  EXPECT_EQ(s.display_name, "Storage title");
  EXPECT_EQ(s.file.path, session_);
  // These are the session file's own times. The last message, at 22:30:03, does not set the end.
  EXPECT_EQ(timeutil::Format(s.started_at), "2023-11-14T22:30:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2023-11-14T22:31:40Z");
  // msg_3 has no parts and no text: dropped. prt_c sorts before prt_b by
  // its start time although its created time is 1.
  EXPECT_THAT(Describe(r.messages), ElementsAre("0 user 2023-11-14T22:30:01Z hello storage",
                                                "1 assistant 2023-11-14T22:30:02Z answer"));
  // Index 1 is msg_2. The call comes from prt_c, which names msg_9 but lies in the directory of
  // msg_2.
  ASSERT_EQ(r.messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(r.messages[1].tool_calls[0].input_json, R"({"command":"ls"})");
  // Input 10 plus cache read 1 plus cache write 2; the 5 output tokens are not part of the
  // context.
  EXPECT_EQ(r.messages[1].context_tokens, 13);
  EXPECT_EQ(r.messages[1].model, "m-1");

  // The expected text is put together by hand from the constants the files were written with,
  // which shows that the hashes cover the raw file bytes. In it prt_c comes before prt_b, and
  // msg_3 has no "parts" key because it has no part files.
  const auto h = [](std::string_view text) { return base::Sha256Hex(text); };
  const std::string want = std::string("opencode-storage:v1:") +
                           R"({"messages":[{"id":"msg_1","time":1700001001000,"hash":")" + h(kMsg1) +
                           R"(","parts":[{"id":"prt_a","time":1700001001000,"hash":")" + h(kPartA) +
                           R"("}]},{"id":"msg_2","time":1700001002000,"hash":")" + h(kMsg2) +
                           R"(","parts":[{"id":"prt_c","time":1700001002100,"hash":")" + h(kPartC) +
                           R"("},{"id":"prt_b","time":1700001002500,"hash":")" + h(kPartB) +
                           R"("}]},{"id":"msg_3","time":1700001003000,"hash":")" + h(kMsg3) + R"("}]})";
  EXPECT_EQ(s.file.hash, want);
}

TEST_F(OpenCodeStorageTest, FailuresOfTheWholeParse) {
  // The whole message is compared, so these errors must name the path once and carry no further
  // cause. The last case has a usable id, since the id is checked before the location.
  struct Case {
    std::string name, rel, content, want;  // want: the error text after the path
  } cases[] = {
      {"no id", "storage/session/p/x1.json", R"({"title":"t"})", " missing id"},
      {"id climbs out", "storage/session/p/x2.json", R"({"id":"../../../outside"})", " has an invalid id"},
      {"id with a slash", "storage/session/p/x3.json", R"({"id":"a/b"})", " has an invalid id"},
      {"id is a dot", "storage/session/p/x4.json", R"({"id":"."})", " has an invalid id"},
      {"not under storage/session", "other/x5.json", R"({"id":"x5"})", " is not under storage/session"},
  };
  // A message that would be read if the id were followed out of the tree.
  t_.Write("outside/msg_x.json", R"({"id":"msg_x","role":"user"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = t_.Write(c.rel, c.content);
    base::Result<std::optional<ParseResult>> got = parseOpenCodeStorageFile(path, "box");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "opencode session file " + path + c.want);
  }
  // A message file whose id climbs out of the part tree.
  const std::string bad_msg = t_.Write("storage/message/ses_b/msg_1.json", R"({"id":"..","role":"user"})");
  // The session's own id is fine here, so the load gets as far as the message. Its id ".." would
  // make the part directory "storage/part/..", which is storage itself.
  const std::string ses_b = t_.Write("storage/session/p/ses_b.json", R"({"id":"ses_b"})");
  EXPECT_EQ(parseOpenCodeStorageFile(ses_b, "box").status().message(),
            "opencode message file " + bad_msg + " has an invalid id");
  // One undecodable part fails the session: no partial result.
  const std::string bad_part =
      t_.Write("storage/part/msg_2/prt_z.json", R"({"id":"prt_z","time":{"start":"x"}})");
  // prt_z gives its start time as a string. The intact messages and parts of the same session do
  // not rescue the result.
  base::Result<std::optional<ParseResult>> broken = parseOpenCodeStorageFile(session_, "box");
  ASSERT_FALSE(broken.ok());
  // Only the start is compared, as the rest is the decoder's own wording.
  EXPECT_THAT(broken.status().message(),
              ::testing::StartsWith("decoding opencode part file " + bad_part + ": "));
  // A missing session file keeps the not-exist cause.
  base::Result<std::optional<ParseResult>> missing =
      parseOpenCodeStorageFile(root_ + "/storage/session/p/gone.json", "box");
  ASSERT_FALSE(missing.ok());
  // The cause has to survive the wrapping, so that callers can tell a deleted session from an
  // unreadable one.
  EXPECT_TRUE(base::IsNotExist(missing.status()));
  // No message directory: no session, no error.
  const std::string lonely = t_.Write("storage/session/p/ses_c.json", R"({"id":"ses_c"})");
  base::Result<std::optional<ParseResult>> none = parseOpenCodeStorageFile(lonely, "box");
  ASSERT_TRUE(none.ok()) << none.status().message();
  // The result is ok but holds an empty optional, which is a different answer from the errors
  // above.
  EXPECT_FALSE(none->has_value());
}

// Covers the cleaning of "..", a tree at "/", a relative path, and "storage/sessions", which must
// not match because the searched text ends in a slash. When the pattern occurs twice, the first
// one decides, so the last case gives "/a". An empty result means the path is in no storage tree.
TEST(OpenCodeStorageRootTest, RootOfASessionPath) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/home/u/.local/share/opencode/storage/session/p/s.json", "/home/u/.local/share/opencode"},
      {"/home/u/x/../oc/storage/session/s.json", "/home/u/oc"},
      {"/storage/session/p/s.json", "/"},
      {"storage/session/p/s.json", "."},
      {"/home/u/storage/sessions/s.json", ""},
      {"/a/storage/session/p/storage/session/q/s.json", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(openCodeStorageRootForSessionPath(c.path), c.want) << c.path;
}

TEST_F(OpenCodeStorageTest, ModificationTimeCoversEveryFileOfTheSession) {
  // SetMtime takes seconds while OpenCodeSourceMtime answers in nanoseconds.
  const int64_t kS = 1000000000;
  // Directories are set back along with the files. They were created a moment ago, and a single
  // one left at the current time would be the maximum and hide the 1500 set below.
  for (const char* rel :
       {"storage/session/proj1/ses_a.json", "storage/message", "storage/message/ses_a",
        "storage/message/ses_a/msg_1.json", "storage/message/ses_a/msg_2.json",
        "storage/message/ses_a/msg_3.json", "storage/message/ses_a/notes.txt", "storage/part",
        "storage/part/msg_1", "storage/part/msg_1/prt_a.json", "storage/part/msg_2",
        "storage/part/msg_2/prt_b.json", "storage/part/msg_2/prt_c.json"}) {
    t_.SetMtime(rel, 1000);
  }
  t_.SetMtime("storage/part/msg_2/prt_c.json", 1500);
  EXPECT_EQ(*OpenCodeSourceMtime(session_), 1500 * kS);
  // A newer file that is not a message does not count.
  t_.SetMtime("storage/message/ses_a/notes.txt", 9000);
  // The file is in the message directory but lacks the ".json" suffix, so its 9000 is ignored and
  // the part's 1500 remains the newest.
  EXPECT_EQ(*OpenCodeSourceMtime(session_), 1500 * kS);
  // A new part file raises it (its directory moves too).
  t_.Write("storage/part/msg_1/prt_new.json", R"({"id":"prt_new"})");
  t_.SetMtime("storage/part/msg_1/prt_new.json", 2000);
  // Writing the file moved its directory to the current time. Putting that back to 1000 leaves the
  // file's own 2000 as the only possible source of the result.
  t_.SetMtime("storage/part/msg_1", 1000);
  EXPECT_EQ(*OpenCodeSourceMtime(session_), 2000 * kS);
  // A deleted part directory: its parent counts instead.
  fs::remove_all(root_ + "/storage/part/msg_1");
  // The removal itself moved storage/part to the current time, so it is pinned to a known value.
  // msg_1.json still exists, its part directory does not, and therefore the 2500 of storage/part
  // counts.
  t_.SetMtime("storage/part", 2500);
  EXPECT_EQ(*OpenCodeSourceMtime(session_), 2500 * kS);
  // Changing the title moves the time but not the fingerprint text.
  const std::string before =
      MustHaveSession(parseOpenCodeStorageFile(session_, "box"), "before").session.file.hash;
  t_.Write("storage/session/proj1/ses_a.json", R"({"id":"ses_a","title":"Renamed"})");
  t_.SetMtime("storage/session/proj1/ses_a.json", 3000);
  EXPECT_EQ(*OpenCodeSourceMtime(session_), 3000 * kS);
  // Both hashes are taken after msg_1 lost its parts, so the session file is the only thing that
  // differs between the two parses.
  EXPECT_EQ(MustHaveSession(parseOpenCodeStorageFile(session_, "box"), "after").session.file.hash, before);
  // A missing session file has no time.
  EXPECT_EQ(*OpenCodeSourceMtime(root_ + "/storage/session/proj1/none.json"), 0);
}

// A session in the database and in the tree is served from the tree; a
// session only in the database keeps its database source.
TEST_F(OpenCodeStorageTest, DiscoveryPrefersTheStorageCopy) {
  {
    // The block ends the writer before the provider opens the database.
    OpenCodeDBWriter w(root_ + "/opencode.db");
    // ses_a exists in the tree as well, ses_db only in the database.
    w.Session("ses_a", "p", nullptr, "db copy", int64_t{1}, int64_t{1700001200000});
    w.Session("ses_db", "p", nullptr, "db only", int64_t{1}, int64_t{1700000000000});
  }
  t_.Write("storage/session/ses_flat.json", R"({"id":"ses_flat"})");  // no project directory: not a source
  t_.Symlink(session_, "storage/session/proj2/ses_link.json");        // a link is not discovered
  t_.SetMtime("storage/session/proj1/ses_a.json", 1700001300);
  // The same root is given twice, once with a trailing slash, and each session must still be
  // listed once.
  auto provider = NewProvider({root_, root_ + "/"});
  base::Result<std::vector<SourceRef>> found = provider->Discover(base::Context::Background());
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_THAT(Paths(*found), ElementsAre(session_, root_ + "/opencode.db#ses_db"));
  // The reference carries the time of the whole session, messages and parts included, not just
  // that of the session file.
  EXPECT_EQ((*found)[0].discovery_mtime_ns, *OpenCodeSourceMtime(session_));

  // Changed paths.
  const std::string db = root_ + "/opencode.db";
  // An empty want means that the change concerns no source, which is a normal answer and not an
  // error.
  struct Case {
    std::string name, path;
    std::vector<std::string> want;
  } cases[] = {
      {"message file", root_ + "/storage/message/ses_a/msg_2.json", {session_}},
      {"part file naming its session", root_ + "/storage/part/msg_2/prt_b.json", {session_}},
      {"deleted part file", root_ + "/storage/part/msg_1/prt_gone.json", {session_}},
      {"symlinked session file",
       root_ + "/storage/session/proj2/ses_link.json",
       {root_ + "/storage/session/proj2/ses_link.json"}},
      {"message of an unknown session", root_ + "/storage/message/ses_x/msg.json", {}},
      {"database log", db + "-wal", {session_, db + "#ses_db"}},
      {"database journal", db + "-journal", {}},
      {"database in a sub-directory", root_ + "/storage/opencode.db", {}},
      {"virtual path", root_ + "/opencode.db#ses_zz", {root_ + "/opencode.db#ses_zz"}},
      {"outside the root", "/elsewhere/storage/message/ses_a/m.json", {}},
  };
  // A message path contains its session id, while a part path contains only a message id. An
  // existing part file names the session inside it; for the deleted one only msg_1 in the path is
  // left, whose message file lies under ses_a. A change to the database's write-ahead log touches
  // all its sessions, and ses_a is then still reported by its storage file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedPathRequest request;
    request.path = c.path;
    base::Result<std::vector<SourceRef>> got = provider->SourcesForChangedPath(base::Context::Background(), request);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(Paths(*got), c.want);
  }
  // A part file that exists but cannot be read fails the request.
  t_.Mkdir("storage/part/msg_2/prt_dir.json");
  ChangedPathRequest unreadable;
  unreadable.path = root_ + "/storage/part/msg_2/prt_dir.json";
  EXPECT_FALSE(provider->SourcesForChangedPath(base::Context::Background(), unreadable).ok());
}

TEST_F(OpenCodeStorageTest, FindsFingerprintsAndParsesStorageSources) {
  {
    OpenCodeDBWriter w(root_ + "/opencode.db");
    w.Session("ses_a", "p", nullptr, "db copy", int64_t{1}, int64_t{1700001200000});
  }
  auto provider = NewProvider({root_});
  // A database session is addressed as the database path, "#" and the session id. ses_a is also in
  // the tree, so a lookup by this path has to lead to the storage file.
  const std::string virtual_a = root_ + "/opencode.db#ses_a";
  // The third case asks for ses_b with a stored path that belongs to ses_a, and the contradiction
  // gives no source. The two stale cases differ only in require_fresh_source: without it the
  // stored path is returned although the file does not exist, with it nothing is found.
  struct Case {
    std::string name;
    FindSourceRequest request;
    std::string want;  // "" for not found
  } cases[] = {
      {"raw id", {.full_session_id = "opencode:ses_a"}, session_},
      {"stored database path of a storage session", {.stored_file_path = virtual_a}, session_},
      {"stored path, other raw id", {.raw_session_id = "ses_b", .stored_file_path = virtual_a}, ""},
      {"stored storage path", {.stored_file_path = session_, .require_fresh_source = true}, session_},
      {"stale stored storage path",
       {.stored_file_path = root_ + "/storage/session/p/old.json", .require_fresh_source = true},
       ""},
      {"stale stored path, not fresh",
       {.stored_file_path = root_ + "/storage/session/p/old.json"},
       root_ + "/storage/session/p/old.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<SourceRef>> got = provider->FindSource(base::Context::Background(), c.request);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->has_value() ? (*got)->display_path : "", c.want);
  }

  std::optional<SourceRef> ref = *provider->FindSource(base::Context::Background(), {.full_session_id = "opencode:ses_a"});
  ASSERT_TRUE(ref.has_value());
  base::Result<SourceFingerprint> fp = provider->Fingerprint(base::Context::Background(), *ref);
  ASSERT_TRUE(fp.ok()) << fp.status().message();
  const int64_t mtime = *OpenCodeSourceMtime(session_);
  EXPECT_EQ(fp->key, session_);
  // The size is that of the session file alone, whereas the time covers the messages and parts
  // too.
  EXPECT_EQ(fp->size, static_cast<int64_t>(std::string(kSessionA).size()));
  EXPECT_EQ(fp->mtime_ns, mtime);
  // Made from agent, session id, size and time. It is not the JSON text that
  // parseOpenCodeStorageFile stores as the hash.
  EXPECT_EQ(fp->hash, sqliteDBSourceHash("opencode", "ses_a", fp->size, mtime));

  // The request's fingerprint hash replaces the fingerprint text.
  base::Result<ParseOutcome> parsed = provider->Parse(base::Context::Background(), {.source = *ref, .fingerprint = *fp});
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  ASSERT_EQ(parsed->results.size(), 1u);
  EXPECT_EQ(parsed->results[0].result.session.file.hash, fp->hash);
  EXPECT_EQ(parsed->results[0].result.session.file.size, fp->size);
  EXPECT_EQ(parsed->results[0].result.session.machine, "box");
  EXPECT_TRUE(parsed->result_set_complete);
  EXPECT_TRUE(parsed->force_replace);

  // Gone: the fingerprint keeps the time the reference carries, the parse
  // gives the empty outcome.
  fs::remove(session_);
  // The part files remain, but without the session file they do not keep the session alive. The
  // reference was obtained before the removal and so still holds the discovery time.
  fs::remove_all(root_ + "/storage/message");
  base::Result<SourceFingerprint> gone = provider->Fingerprint(base::Context::Background(), *ref);
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  EXPECT_EQ(gone->size, 0);
  // OpenCodeSourceMtime would give 0 for the missing file; the time from discovery is used in its
  // place, and the hash below is built from it and the size 0.
  EXPECT_EQ(gone->mtime_ns, ref->discovery_mtime_ns);
  EXPECT_EQ(gone->hash, sqliteDBSourceHash("opencode", "ses_a", 0, ref->discovery_mtime_ns));
  // No fingerprint is passed this time, so the source reference alone must be enough.
  base::Result<ParseOutcome> empty = provider->Parse(base::Context::Background(), {.source = *ref});
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_THAT(empty->results, IsEmpty());
  // parseOpenCodeStorageFile reports a missing file as an error. The provider turns that into an
  // ok outcome with a reason and no results.
  EXPECT_EQ(empty->skip_reason, SkipReason::kSessionGone);
  EXPECT_TRUE(empty->result_set_complete);
  EXPECT_TRUE(empty->force_replace);
}

TEST(OpenCodePreferTest, OneReferencePerSessionStorageFirst) {
  // The session is carried by the opaque source. The display path only labels the reference in the
  // expected list.
  auto db_ref = [](std::string id, std::string agent = "opencode") {
    auto src = std::make_shared<sqliteDBSource>();
    src->db_path = "/r/opencode.db";
    src->session_id = id;
    SourceRef r;
    r.provider = agent;
    r.display_path = "db:" + id;
    r.opaque = src;
    return r;
  };
  auto storage_ref = [](std::string id, std::string path) {
    // A different opaque type from that of db_ref, which is what sets the two kinds of reference
    // apart in this test.
    auto src = std::make_shared<openCodeStorageSource>();
    src->path = path;
    src->session_id = id;
    SourceRef r;
    r.provider = "opencode";
    r.display_path = path;
    r.opaque = src;
    return r;
  };
  // Has no opaque source, so it names no session and must pass through untouched.
  SourceRef plain;
  plain.display_path = "plain";
  // Nine references become five. The storage copy of a, fourth in the list, takes the place of the
  // database copy at the front. For b the first storage reference stays, and s2:b and the database
  // copy go. The second OpenCode reference to c is a duplicate and goes as well.
  std::vector<SourceRef> refs = {db_ref("a"),
                                 storage_ref("b", "s1:b"),
                                 plain,
                                 storage_ref("a", "s:a"),
                                 storage_ref("b", "s2:b"),
                                 db_ref("b"),
                                 db_ref("c"),
                                 db_ref("c", "warp"),
                                 db_ref("c")};
  preferOpenCodeStorageSources(&refs);
  std::vector<std::string> got;
  for (const SourceRef& r : refs) got.push_back(r.display_path);
  // A Warp database source names no OpenCode session and stays.
  EXPECT_THAT(got, ElementsAre("s:a", "s1:b", "plain", "db:c", "db:c"));
  // Both remaining c references show "db:c", so the provider is what proves that the last one is
  // Warp's and not the OpenCode duplicate.
  EXPECT_EQ(refs[4].provider, "warp");
}

}  // namespace
}  // namespace tarnwick::parser

namespace tarnwick::parser {
namespace {

// The first session file of that name in the lexical walk of
// storage/session wins; a link is passed over when a fresh file is asked for.
TEST(OpenCodeStorageLookupTest, FirstInWalkOrder) {
  TempDir t;
  const std::string root = t.path();
  // Within directory a, "0" sorts before "ses_q.json", so the deeper file is met first.
  const std::string nested = t.Write("storage/session/a/0/ses_q.json", R"({"id":"ses_q"})");
  const std::string leaf = t.Write("storage/session/a/ses_q.json", R"({"id":"ses_q"})");
  t.Write("storage/session/b/ses_q.json", R"({"id":"ses_q"})");
  const std::string only_b = t.Write("storage/session/b/ses_r.json", R"({"id":"ses_r"})");
  t.Write("storage/session/ses_r.json", R"({"id":"ses_r"})");  // directly in storage/session: no source
  // Returns "" when nothing is found, which no real source path equals.
  auto find = [&](const std::string& id, bool fresh) {
    std::optional<SourceRef> ref = findOpenCodeStorageByRawSessionID(root, id, fresh);
    return ref ? ref->display_path : "";
  };
  EXPECT_EQ(find("ses_q", true), nested);
  // The copy in b is the only candidate, because the file directly in storage/session has no
  // project directory above it.
  EXPECT_EQ(find("ses_r", true), only_b);
  EXPECT_EQ(find("ses_none", false), "");
  fs::remove(nested);
  // The path that wins the walk is now a link to the second candidate. The fresh lookup therefore
  // goes on to the real file, while the other one still returns the link's own path and not its
  // target.
  t.Symlink(leaf, "storage/session/a/0/ses_q.json");
  EXPECT_EQ(find("ses_q", true), leaf);
  EXPECT_EQ(find("ses_q", false), nested);
}

}  // namespace
}  // namespace tarnwick::parser
