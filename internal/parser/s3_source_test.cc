/*
 * Checks the S3 session source from the inside out: first the URI, fingerprint and layout
 * functions on fixed tables, then download and discovery through an in-memory client, and last the
 * whole path over the default factory against a local fake server. The client factory, the log
 * output and the environment belong to the whole process. Scope objects or explicit resets
 * therefore put them back, and a change to the environment counts only after SetS3ClientFactory
 * has dropped the shared client. Leftover downloads are found by counting session directories in a
 * temporary directory of the test's own.
 */
#include "internal/parser/s3_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/log.h"
#include "internal/parser/discovery.h"
#include "internal/s3/client.h"
#include "internal/s3/config.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/s3fake.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser {
namespace {

TEST(S3URI, RecognisesParsesAndFormats) {
  const struct {
    const char* text;
    bool is_s3;
  } recognised[] = {
      {"s3://bucket/key", true}, {"S3://bucket", true},      {"s3://b/", true},      {"s3:///key", false},
      {"s3:bucket", false},      {"/home/u/.claude", false}, {"https://b/k", false}, {"", false},
  };
  for (const auto& c : recognised) EXPECT_EQ(IsS3URI(c.text), c.is_s3) << c.text;

  // The URI is cut before it is decoded: "%23" ends up as '#' inside the key, while a bare '#' or
  // '?' ends it. A '+' stays a plus and does not become a space. Both slashes before "double" are
  // gone from the key.
  const struct {
    const char* uri;
    const char* bucket;
    const char* key;
  } parsed[] = {
      {"s3://b/dir%23x/c.jsonl", "b", "dir#x/c.jsonl"},
      {"s3://b/x%2Fy", "b", "x/y"},
      {"s3://b", "b", ""},
      {"s3://b/", "b", ""},
      {"S3://team-logs/claude/projects", "team-logs", "claude/projects"},
      {"s3://b//double", "b", "double"},
      {"s3://b/a b/c+d.jsonl", "b", "a b/c+d.jsonl"},
      {"s3://b/k.jsonl?versionId=1", "b", "k.jsonl"},
      {"s3://b/k#frag", "b", "k"},
  };
  for (const auto& c : parsed) {
    base::Result<S3Location> loc = ParseS3URI(c.uri);
    ASSERT_TRUE(loc.ok()) << c.uri << ": " << loc.status().message();
    EXPECT_EQ(loc->bucket, c.bucket) << c.uri;
    EXPECT_EQ(loc->key, c.key) << c.uri;
  }

  // Two kinds of refusal: text that is no S3 URI at all, and an S3 URI whose escapes cannot be
  // decoded. The texts are compared whole, so rewording an error breaks this table.
  const struct {
    const char* uri;
    const char* error;
  } refused[] = {
      {"https://b/k", "not an s3 uri: \"https://b/k\""},
      {"s3:///k", "not an s3 uri: \"s3:///k\""},
      {"/local/path", "not an s3 uri: \"/local/path\""},
      {"s3://b/%zz", "parse s3 uri \"s3://b/%zz\": invalid URL escape in path"},
  };
  for (const auto& c : refused) {
    base::Result<S3Location> loc = ParseS3URI(c.uri);
    ASSERT_FALSE(loc.ok()) << c.uri;
    EXPECT_EQ(loc.status().message(), c.error);
  }

  const struct {
    const char* bucket;
    const char* key;
    const char* uri;
  } formatted[] = {
      {"b", "/dir#x/c.jsonl", "s3://b/dir%23x/c.jsonl"},
      {"b", "p/a b.jsonl", "s3://b/p/a%20b.jsonl"},
      {"b", "p/q?r%s.jsonl", "s3://b/p/q%3Fr%25s.jsonl"},
      {"b", "p/x+y=z@w:v.jsonl", "s3://b/p/x+y=z@w:v.jsonl"},
      {"b", "", "s3://b/"},
  };
  // Each URI is also parsed back, which proves that the escaping loses nothing: "p/q?r%s.jsonl"
  // becomes "p/q%3Fr%25s.jsonl" and returns unchanged.
  for (const auto& c : formatted) {
    EXPECT_EQ(S3ObjectURI(c.bucket, c.key), c.uri);
    base::Result<S3Location> back = ParseS3URI(c.uri);
    ASSERT_TRUE(back.ok());
    // Formatting drops one leading slash, so the round trip gives "dir#x/c.jsonl" for
    // "/dir#x/c.jsonl"; the expected key is trimmed the same way.
    std::string_view key = c.key;
    if (key.starts_with('/')) key.remove_prefix(1);
    EXPECT_EQ(back->key, key) << c.uri;
  }
}

TEST(S3URI, Fingerprints) {
  const timeutil::Time jan1 = timeutil::Time::FromUnix(1704067200);
  // Surrounding quotes go even when doubled, and inner characters such as the '-' stay. Missing
  // metadata still gives a well-formed value, "s3::0:0", with a zero time written as 0. Add(5)
  // shows that the time keeps its nanoseconds: the last figure ends in 5.
  const struct {
    S3Object object;
    const char* fingerprint;
  } cases[] = {
      {{"k", 10, jan1, "\"abc\""}, "s3:abc:10:1704067200000000000"},
      {{"k", 0, {}, ""}, "s3::0:0"},
      {{"other", 7, jan1.Add(5), "\"\"d41d-2\"\""}, "s3:d41d-2:7:1704067200000000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(S3SourceFingerprint(c.object), c.fingerprint);
}

// Gives every key the same size 1, time of one second and quoted etag, which is why each file in
// the layout test is expected to have the fingerprint "s3:e:1:1000000000".
std::vector<S3Object> objectsOf(const std::vector<std::string>& keys) {
  std::vector<S3Object> out;
  for (const std::string& k : keys) out.push_back({k, 1, timeutil::Time::FromUnix(1), "\"e\""});
  return out;
}

TEST(S3Layouts, ClaudeCodeAndCodex) {
  const S3Location claude_root{"b", "claude/projects"};
  // Twelve keys go in and seven come out. Dropped are a file in "subagents" whose name lacks the
  // "agent-" start, a file that is not .jsonl, the folder marker "p1/", and two keys outside the
  // root. "claude/projectsX" is one of these: the root must match up to a slash, not merely as
  // leading text.
  std::vector<DiscoveredFile> claude = s3ClaudeSessionsFromListing(
      claude_root,
      objectsOf({"claude/projects/p1/abc.jsonl", "claude/projects/p1/agent-1.jsonl",
                 "claude/projects/p1/abc/subagents/agent-1.jsonl",
                 "claude/projects/p1/abc/subagents/notes.jsonl", "claude/projects/p1/abc/extra.jsonl",
                 "claude/projects/top.jsonl", "claude/projects/agent-7/agent-7.jsonl",
                 "claude/projects/p1/readme.md", "claude/projects/p1/", "claude/projectsX/p/a.jsonl",
                 "other/p/a.jsonl", "claude/projects/my proj#2/s e.jsonl"}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const DiscoveredFile& f : claude) {
    got.emplace_back(f.path, f.project);
    EXPECT_EQ(f.agent, kAgentClaude);
    EXPECT_EQ(f.source_size, 1);
    EXPECT_EQ(f.source_mtime, 1000000000);
    EXPECT_EQ(f.source_fingerprint, "s3:e:1:1000000000");
    EXPECT_TRUE(f.IsRemote());
  }
  // The order is that of the escaped path's bytes: "p1/abc.jsonl" precedes "p1/abc/extra.jsonl"
  // because '.' sorts before '/'. The project is the first element below the root in its unescaped
  // form, "my proj#2", and a file directly under the root gets "unknown".
  const std::vector<std::pair<std::string, std::string>> want_claude = {
      {"s3://b/claude/projects/agent-7/agent-7.jsonl", "agent-7"},
      {"s3://b/claude/projects/my%20proj%232/s%20e.jsonl", "my proj#2"},
      {"s3://b/claude/projects/p1/abc.jsonl", "p1"},
      {"s3://b/claude/projects/p1/abc/extra.jsonl", "p1"},
      {"s3://b/claude/projects/p1/abc/subagents/agent-1.jsonl", "p1"},
      {"s3://b/claude/projects/p1/agent-1.jsonl", "p1"},
      {"s3://b/claude/projects/top.jsonl", "unknown"},
  };
  EXPECT_EQ(got, want_claude);

  // Codex sessions are accepted both in dated folders and directly under the root, and come back
  // sorted although "y.jsonl" was listed first. Their project stays empty.
  std::vector<DiscoveredFile> codex = s3CodexSessionsFromListing(
      {"b", "codex"}, objectsOf({"codex/y.jsonl", "codex/2025/01/02/rollout-x.jsonl", "codex/notes.txt"}));
  std::vector<std::string> paths;
  for (const DiscoveredFile& f : codex) {
    paths.push_back(f.path);
    EXPECT_EQ(f.project, "");
    EXPECT_EQ(f.agent, kAgentCodex);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"s3://b/codex/2025/01/02/rollout-x.jsonl", "s3://b/codex/y.jsonl"}));
}

// A client that writes each object's key as its body, and counts calls.
class KeyEchoClient : public S3Client {
 public:
  base::Status DownloadObject(const base::Context&, const std::string&, const std::string& key,
                              const std::string& dest) const override {
    ++downloads;
    std::ofstream(dest, std::ios::binary) << key;
    return base::Status::OK();
  }
  // Returns the key it was asked for, so a caller can see how the URI was decoded.
  base::Result<S3Object> HeadObject(const base::Context&, const std::string&,
                                    const std::string& key) const override {
    return S3Object{key, 3, timeutil::Time::FromUnix(2), "\"h\""};
  }
  // Fails on every call, to drive discovery down its error path.
  base::Result<std::vector<S3Object>> ListObjects(const base::Context&, const std::string&,
                                                  const std::string&) const override {
    return base::Errorf("listing refused");
  }
  // Mutable because the client's interface is const throughout. It is a plain int, so the
  // downloads must not run on several threads at once.
  mutable int downloads = 0;
};

// Points the system's temporary directory at a fresh one for the test.
class TmpdirScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An empty
  // optional means the variable was not set, which differs from set but empty.
  TmpdirScope() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable is restored while the directory it names still
  // exists.
  ~TmpdirScope() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Counts the download directories now present; 0 means that each one made so far has been
  // removed.
  int SessionDirs() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      n += e.path().filename().string().starts_with("tarnwick-s3-session-") ? 1 : 0;
    }
    return n;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  std::optional<std::string> old_;
};

// Setting a factory also forgets the shared client, so the test starts without an earlier test's
// client and leaves none of its own behind.
struct FactoryScope {
  explicit FactoryScope(S3ClientFactory f) { SetS3ClientFactory(std::move(f)); }
  ~FactoryScope() { SetS3ClientFactory(nullptr); }
};

TEST(S3Download, RefusesKeysWithoutAUsableBaseNameAndLeavesNothingBehind) {
  TmpdirScope tmp;
  // Declared before the factory scope because the lambda holds it by reference: the scope is
  // destroyed first and takes the lambda out of use while the client still exists.
  auto client = std::make_shared<KeyEchoClient>();
  FactoryScope factory(
      [&](const base::Context&) -> base::Result<std::shared_ptr<const S3Client>> { return client; });
  // The name is judged after decoding, so "%2E%2E" is refused like "..", and "%5C" like a
  // backslash. An empty name or "." is reported as no basename, ".." or a backslash as no usable
  // one.
  const struct {
    const char* uri;
    const char* error;
  } refused[] = {
      {"s3://b", "s3 uri has no object basename: s3://b"},
      {"s3://b/", "s3 uri has no object basename: s3://b/"},
      {"s3://b/%2F%2F", "s3 uri has no object basename: s3://b/%2F%2F"},
      {"s3://b/dir/..", "s3 uri has no usable object basename: s3://b/dir/.."},
      {"s3://b/dir/%2E%2E/", "s3 uri has no usable object basename: s3://b/dir/%2E%2E/"},
      {"s3://b/dir/a%5C..%5Cb.jsonl", "s3 uri has no usable object basename: s3://b/dir/a%5C..%5Cb.jsonl"},
      {"s3://b/x/.", "s3 uri has no object basename: s3://b/x/."},
      {"https://b/x.jsonl", "not an s3 uri: \"https://b/x.jsonl\""},
  };
  for (const auto& c : refused) {
    base::Result<S3TempCopy> copy = DownloadS3URIToTemp(base::Context::Background(), c.uri);
    ASSERT_FALSE(copy.ok()) << c.uri;
    EXPECT_EQ(copy.status().message(), c.error);
    EXPECT_EQ(tmp.SessionDirs(), 0) << c.uri;
  }
  // The refusals come before any request for an object's bytes.
  EXPECT_EQ(client->downloads, 0);

  // A trailing slash is ignored when the name is taken: "dir/x y.jsonl/" is saved as "x y.jsonl".
  base::Result<S3TempCopy> copy = DownloadS3URIToTemp(base::Context::Background(), "s3://b/dir/x%20y.jsonl/");
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  EXPECT_EQ(std::filesystem::path(copy->path).filename(), "x y.jsonl");
  const std::string dir = std::filesystem::path(copy->path).parent_path().string();
  EXPECT_EQ(std::filesystem::path(dir).parent_path(), tmp.path());
  EXPECT_TRUE(std::filesystem::path(dir).filename().string().starts_with("tarnwick-s3-session-"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  copy->cleanup();
  EXPECT_EQ(tmp.SessionDirs(), 0);

  base::Result<S3Object> head = StatS3URI(base::Context::Background(), "s3://b/k%23.jsonl");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->key, "k#.jsonl");

  // A refused listing logs one line and fails with it: the root is a failed
  // source, not an empty one. Other agents have no S3 layout at all.
  std::vector<std::string> lines;
  std::mutex mu;
  // The callback refers to local variables, so the output must be switched back before they go out
  // of scope. The ASSERT checks, which return early, therefore come only after SetLogOutputStderr.
  base::SetLogOutputCallback([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  base::Result<std::vector<DiscoveredFile>> discovered =
      DiscoverS3Sessions(base::Context::Background(), "claude", "s3://b/p");
  base::Result<std::vector<DiscoveredFile>> other =
      DiscoverS3Sessions(base::Context::Background(), "gemini", "s3://b/p");
  base::SetLogOutputStderr();
  ASSERT_FALSE(discovered.ok());
  EXPECT_EQ(discovered.status().message().rfind("discover s3 claude root s3://b/p: listing refused", 0), 0u)
      << discovered.status().message();
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  // Two discoveries ran but one line was logged: an agent without an S3 layout gives an empty list
  // in silence.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(discovered.status().message()), std::string::npos) << lines[0];
}

// The environment variables of one test, restored afterwards.
class EnvScope {
 public:
  // Only the first Set of a name saves the old value. A second one, as for the secret key below,
  // would otherwise record the test's own value as the one to restore.
  void Set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(S3Sources, AgainstAnS3CompatibleServer) {
  TW_REQUIRE_PREREQ(testutil::S3FakeAvailable(), "the S3 fake is not installed (run scripts/setup)");
  base::Result<std::unique_ptr<testutil::S3Fake>> started = testutil::S3Fake::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  testutil::S3Fake& fake = **started;
  ASSERT_TRUE(fake.CreateBucket("logs").ok());
  for (const char* key : {"team/claude/p 1/s#1.jsonl", "team/claude/p 1/agent-x.jsonl",
                          "team/claude/p2/s2.jsonl", "team/claude/p2/s2/subagents/agent-a.jsonl",
                          "team/codex/2025/01/02/rollout-1.jsonl", "team/codex/notes.txt"}) {
    ASSERT_TRUE(fake.PutObject("logs", key, std::string("content of ") + key).ok());
  }
  TmpdirScope tmp;
  testutil::TempDir home;
  // Declared after the fake server and the home directory, so the environment is restored before
  // either of them goes away.
  EnvScope env;
  // The shared AWS configuration is looked up below HOME; an empty directory keeps the files of
  // whoever runs the test out of it.
  env.Set("HOME", home.path());
  env.Set("AWS_S3_ENDPOINT", fake.Endpoint());
  env.Set("AWS_ACCESS_KEY_ID", std::string(testutil::kS3FakeAccessKey));
  env.Set("AWS_SECRET_ACCESS_KEY", std::string(testutil::kS3FakeSecretKey));
  SetS3ClientFactory(nullptr);  // the default, over this environment

  std::vector<DiscoveredFile> claude =
      DiscoverS3Sessions(base::Context::Background(), "claude", "s3://logs/team/claude").value();
  std::vector<std::string> paths;
  for (const DiscoveredFile& f : claude) paths.push_back(f.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "s3://logs/team/claude/p%201/agent-x.jsonl", "s3://logs/team/claude/p%201/s%231.jsonl",
                "s3://logs/team/claude/p2/s2.jsonl", "s3://logs/team/claude/p2/s2/subagents/agent-a.jsonl"}));
  // This root ends in a slash and the Claude one does not; both forms list the same way.
  std::vector<DiscoveredFile> codex =
      DiscoverS3Sessions(base::Context::Background(), "codex", "s3://logs/team/codex/").value();
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].path, "s3://logs/team/codex/2025/01/02/rollout-1.jsonl");
  // The size comes from the listing: 11 bytes of "content of " and 37 of the key, 48 in all.
  EXPECT_EQ(codex[0].source_size,
            static_cast<int64_t>(std::string("content of team/codex/2025/01/02/rollout-1.jsonl").size()));

  // The listing's facts and the object's own agree.
  ASSERT_EQ(claude.size(), 4u);
  // Entry 1 has both a space and a '#' in its key, so a discovered path must survive being decoded
  // again for the stat and the download.
  base::Result<S3Object> head = StatS3URI(base::Context::Background(), claude[1].path);
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(S3SourceFingerprint(*head), claude[1].source_fingerprint);

  base::Result<S3TempCopy> copy = DownloadS3URIToTemp(base::Context::Background(), claude[1].path);
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  EXPECT_EQ(std::filesystem::path(copy->path).filename(), "s#1.jsonl");
  std::ifstream in(copy->path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "content of team/claude/p 1/s#1.jsonl");
  struct stat st;
  ASSERT_EQ(::stat(copy->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // S3TempCopy has no destructor that deletes anything, so this must run before `copy` is assigned
  // again; otherwise the directory would stay and the count below would be 1.
  copy->cleanup();

  // A missing object: the download's error, and no directory left.
  copy = DownloadS3URIToTemp(base::Context::Background(), "s3://logs/team/none.jsonl");
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.status().message().rfind("s3 get s3://logs/team/none.jsonl: GetObject: StatusCode: 404", 0),
            0u)
      << copy.status().message();
  EXPECT_EQ(tmp.SessionDirs(), 0);

  // A broken shared configuration fails every operation until it is mended;
  // the shared client is made anew once it is.
  SetS3ClientFactory(nullptr);
  const std::string config = home.Write(".aws/config", "[default\nregion = x\n");
  for (int i = 0; i < 2; ++i) {
    base::Result<S3Object> failed = StatS3URI(base::Context::Background(), claude[0].path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().message(),
              "load AWS S3 config: " + config + ": line 1: unterminated section header");
    copy = DownloadS3URIToTemp(base::Context::Background(), claude[0].path);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.status().message().rfind("load AWS S3 config: ", 0), 0u);
  }
  // No factory reset follows: the next operation has to pick up the mended file by itself.
  home.Write(".aws/config", "[default]\nregion = x\n");
  head = StatS3URI(base::Context::Background(), claude[0].path);
  EXPECT_TRUE(head.ok()) << head.status().message();
  EXPECT_EQ(tmp.SessionDirs(), 0);

  // A wrong secret: discovery logs the root with the service's refusal and
  // fails with it; the secret is never logged.
  env.Set("AWS_SECRET_ACCESS_KEY", "wrong-secret-value");
  // The shared client was made with the right secret, so it has to be dropped for the new one to
  // be used.
  SetS3ClientFactory(nullptr);
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogOutputCallback([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  EXPECT_FALSE(DiscoverS3Sessions(base::Context::Background(), "codex", "s3://logs/team/codex").ok());
  base::SetLogOutputStderr();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("discover s3 codex root s3://logs/team/codex: s3 list s3://logs/team/codex/: "
                          "ListObjectsV2: StatusCode: 403, api error SignatureDoesNotMatch"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("wrong-secret-value"), std::string::npos);
  // Drops the client that holds the wrong secret and the fake's endpoint, so that later tests do
  // not inherit it.
  SetS3ClientFactory(nullptr);
}

}  // namespace
}  // namespace tarnwick::parser
