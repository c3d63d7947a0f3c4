/*
 * Runs UploadOne on real files and a real manifest, with a scripted client in place of the hosted
 * service and the object store. A test usually writes a file and its manifest row through Queue,
 * scripts the answers to presign, put and commit, and calls UploadOne. It then compares what the
 * outcome left behind: the returned UploadResult, the row read back by Row, the requests the
 * client recorded, and the status snapshot. Client, status and manifest are shared by the uploads
 * of one test, so a count such as presigns covers everything sent since the test began, unless the
 * test clears it.
 */
#include "internal/cloudsync/uploader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/cloudsync/cloudsync_test_util.h"
#include "internal/secretscan/scanner.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/private_keys.h"
#include "internal/testutil/secret_samples.h"

namespace tarnwick::cloudsync {
namespace {

using testing::IndexFixture;
using testing::Kind;
using testing::ScriptedClient;

using testing::kBg;

// The uploader keeps plain pointers to the manifest, scanner, client and status. Members are
// destroyed in reverse order of declaration, so these must stay declared before uploader_, and
// fx_, which owns the database, before manifest_.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fx_.db, nullptr);
    manifest_ = std::make_unique<Manifest>(fx_.db.get());
    ASSERT_TRUE(manifest_->Init(kBg).ok());
    auto s = secretscan::NewScanner();
    ASSERT_TRUE(s.ok());
    scanner_ = std::move(s).value();
    uploader_ = std::make_unique<Uploader>(manifest_.get(), scanner_.get(), &client_, &status_);
    // Records the requested delay and returns at once, so that tests of the backoff take no real
    // time. It still returns the context's error when that is done, since the uploader relies on
    // this to stop between attempts.
    uploader_->wait = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return ctx.Done() ? ctx.Err() : base::Status();
    };
  }
  // A file in the manifest as the walk saw it.
  Candidate Queue(const std::string& name, const std::string& content) {
    // The file on disk, the candidate and the row agree on path, hash and size here. Tests that
    // need them to disagree change the file after this call.
    Candidate c;
    c.path = fx_.dir.Write("claude/" + name, content);
    c.agent_type = "claude";
    c.session_id = "s";
    c.bucket_key = "raw/o/u/claude/s/" + name;
    c.sha256 = base::Sha256Hex(content);
    c.size = static_cast<int64_t>(content.size());
    // The row has to exist before UploadOne runs: an outcome is recorded on the row with this path
    // and hash, which the tests then read back.
    Entry e;
    e.file_path = c.path;
    e.sha256 = c.sha256;
    e.size = c.size;
    e.bucket_key = c.bucket_key;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so can't be used
    // in a function that returns one.
    EXPECT_TRUE(manifest_->Upsert(kBg, e).ok());
    return c;
  }
  // Call it for a path that Queue has recorded: the second value() is that of an optional, which
  // throws when there is no row.
  Entry Row(const std::string& path) { return manifest_->GetByPath(kBg, path).value().value(); }

  IndexFixture fx_;
  std::unique_ptr<Manifest> manifest_;
  std::unique_ptr<secretscan::Scanner> scanner_;
  ScriptedClient client_;
  Status status_{nullptr, timeutil::Zone::UTC()};
  std::unique_ptr<Uploader> uploader_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Functions, not constants: the kinds are themselves namespace-scope
// constants of another file.
base::Status E503() { return Kind(kErrServerUnavailable, "/api/v1/sync/upload-url: 503 down"); }
// Unlike the 503 above, the kinds from here on end the upload at the first such answer. They
// differ in how the row ends: E400 blocks it, the others leave it failed.
base::Status E403() { return Kind(kErrForbidden, "/api/v1/sync/upload-url: no"); }
base::Status E401() { return Kind(kErrUnauthorized, "/api/v1/sync/upload-url"); }
base::Status E400() { return Kind(kErrBadRequest, "/api/v1/sync/upload-url: 400 bad key"); }
// Scripted for the put step, where the object store answers and not the hosted service. It must
// not set auth_refused, as it says nothing about the account's token.
base::Status EStore403() { return Kind(kErrAccessRefused, "tigris returned 403: expired"); }

// What happens to a row, by the answers of the three requests.
TEST_F(UploaderTest, OutcomeByAnswers) {
  // Each deque holds the answers of one step in order, and a step whose deque is empty or used up
  // succeeds. So {E503()} means one failure followed by success, and {} means success at once.
  // presigns counts the failed requests too.
  struct Case {
    std::string name;
    std::deque<base::Status> presign, put, commit;
    std::string status, rule;
    size_t presigns;
    std::vector<int> waits_ms;
    std::string error_prefix;
  };
  // The waits follow from initial_backoff and max_attempts: 500 ms after the first failure,
  // doubled to 1000 ms after the second. The third attempt is the last, so no wait follows it, and
  // three attempts give two waits.
  const std::vector<Case> cases = {
      {"uploaded at once", {}, {}, {}, "uploaded", "", 1, {}, ""},
      {"three 503s: three attempts, then failed",
       {E503(), E503(), E503()},
       {},
       {},
       "failed",
       "",
       3,
       {500, 1000},
       "presign: cloudsync: server unavailable: /api/v1/sync/upload-url: 503 down"},
      {"503 then success", {E503()}, {}, {}, "uploaded", "", 2, {500}, ""},
      {"503 then a hosted-service 403: failed, to try again later",
       {E503(), E403()},
       {},
       {},
       "failed",
       "",
       2,
       {500},
       "presign: cloudsync: forbidden"},
      {"401 after the client's renewal: failed, no second attempt",
       {E401()},
       {},
       {},
       "failed",
       "",
       1,
       {},
       "presign: cloudsync: unauthorized"},
      {"400: blocked as rejected",
       {E400()},
       {},
       {},
       "blocked",
       "server-rejected",
       1,
       {},
       "presign: cloudsync: bad request"},
      {"an expired presigned address: failed",
       {},
       {EStore403()},
       {},
       "failed",
       "",
       1,
       {},
       "put: cloudsync: bad request"},
      {"commit 403 after the upload: failed",
       {},
       {},
       {Kind(kErrForbidden, "/api/v1/sync/commit: no")},
       "failed",
       "",
       1,
       {},
       "commit: cloudsync: forbidden"},
      {"a failure of no kind is not repeated",
       {},
       {},
       {base::Status::Error("decoding /api/v1/sync/commit response")},
       "failed",
       "",
       1,
       {},
       "commit: decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One client serves the whole table. Without this the presign count would add up over the
    // cases, while assigning the scripts below drops answers that an earlier case left unused.
    client_.presigns.clear();
    client_.presign_script = c.presign;
    client_.put_script = c.put;
    client_.commit_script = c.commit;
    waits_.clear();
    // The position in the table, f0.jsonl to f8.jsonl, gives each case its own file and row, so no
    // case starts from the outcome of another. The subtraction needs c to be a reference into the
    // vector; with a copy it would be meaningless.
    const std::string name = "f" + std::to_string(&c - cases.data()) + ".jsonl";
    Candidate cand = Queue(name, "{\"n\":1}\n");
    UploadResult r = uploader_->UploadOne(kBg, cand);
    Entry row = Row(cand.path);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.rule, c.rule);
    EXPECT_EQ(client_.presigns.size(), c.presigns);
    std::vector<int> waited;
    for (auto w : waits_) waited.push_back(static_cast<int>(w.count()));
    EXPECT_EQ(waited, c.waits_ms);
    EXPECT_EQ(r.uploaded, c.status == "uploaded");
    EXPECT_EQ(r.blocked, c.status == "blocked");
    if (c.status == "uploaded") {
      EXPECT_EQ(row.etag, r.etag);
      EXPECT_FALSE(r.etag.empty());
    } else {
      // rfind with position 0 can match at the start alone, so this is a prefix test. The prefix
      // begins with the step that failed: presign, put or commit.
      EXPECT_EQ(r.err.message().rfind(c.error_prefix, 0), 0u) << r.err.message();
      EXPECT_EQ(status_.Snap().last_error, r.err.message());
    }
    if (c.status == "failed") {
      EXPECT_EQ(row.error, r.err.message());
    }
    // True for the 401 case alone. The size test comes first because front() on an empty deque is
    // undefined. A 403 doesn't count as a refused token, so a pass may go on to other files after
    // it.
    EXPECT_EQ(r.auth_refused, c.presign.size() == 1 && c.presign.front().Is(kErrUnauthorized));
  }
}

TEST_F(UploaderTest, ACredentialIsNeverSent) {
  const std::string content = "{\"a\":1}\n{\"a\":2}\n{\"text\":\"" + testing::PrivateKeyText() + "\"}\n";
  Candidate c = Queue("key.jsonl", content);
  UploadResult r = uploader_->UploadOne(kBg, c);
  EXPECT_TRUE(r.blocked);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.rule, "private-key");
  EXPECT_EQ(r.rule_line, 2);
  Entry row = Row(c.path);
  EXPECT_EQ(row.status, "blocked");
  EXPECT_EQ(row.rule, "private-key");
  EXPECT_EQ(row.rule_line, 2);
  EXPECT_TRUE(client_.presigns.empty());
  EXPECT_TRUE(client_.put_bodies.empty());
  // ASSERT, since front() on an empty list below would be undefined.
  ASSERT_FALSE(status_.Snap().recent_events.empty());
  EXPECT_EQ(status_.Snap().recent_events.front().rule, "private-key");
  EXPECT_EQ(status_.Snap().recent_events.front().line, 2);
}

// Every credential format the scanner knows keeps its file at home; what
// only looks like one does not.
TEST_F(UploaderTest, EachSecretFormatIsBlocked) {
  // Numbers the files, so that two samples of the same rule don't share a path and a row.
  int n = 0;
  for (const testutil::SecretSample& sample : testutil::SecretSamples()) {
    SCOPED_TRACE(sample.rule);
    const std::string content = "{\"type\":\"user\"}\n" + sample.line + "\n";
    Candidate c = Queue("secret-" + std::to_string(n++) + ".jsonl", content);
    UploadResult r = uploader_->UploadOne(kBg, c);
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(r.rule, sample.rule);
    EXPECT_EQ(Row(c.path).status, "blocked");
  }
  // Checked once after the loop: the client is not cleared in between, so one request for one
  // sample is enough to fail here.
  EXPECT_TRUE(client_.presigns.empty());
  EXPECT_TRUE(client_.put_bodies.empty());
  // What only looks like a credential is uploaded as it is.
  std::string lookalikes = "{\"type\":\"user\"}\n";
  // The lookalikes share one file, so a single false match blocks it. The message of the EXPECT
  // below then names the rule that matched.
  for (const std::string& text : testutil::SecretLookalikes()) lookalikes += text + "\n";
  Candidate c = Queue("lookalikes.jsonl", lookalikes);
  UploadResult r = uploader_->UploadOne(kBg, c);
  EXPECT_TRUE(r.uploaded) << r.rule << " " << r.err.message();
  ASSERT_EQ(client_.put_bodies.size(), 1u);
  EXPECT_EQ(client_.put_bodies[0], lookalikes);
}

// Every private key that ssh-keygen and openssl write, made now, in a
// session record as an agent's tool output holds it, or read back plain:
// the file stays at home.
TEST_F(UploaderTest, EachGeneratedPrivateKeyIsBlocked) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  int n = 0;
  for (const testutil::GeneratedKey& key : *keys) {
    // dump() writes the line breaks of the key as the two characters \n, so the whole key sits on
    // one line of the record. In the plain form it spreads over many lines, and the scanner has to
    // find both.
    const std::string record = "{\"type\":\"user\"}\n{\"stdout\":" + nlohmann::json(key.text).dump() + "}\n";
    const std::string plain = "{\"type\":\"user\"}\n" + key.text;
    for (const std::string& content : {record, plain}) {
      SCOPED_TRACE(key.name + (content == plain ? ", plain" : ", in a record"));
      Candidate c = Queue("key-" + std::to_string(n++) + ".jsonl", content);
      UploadResult r = uploader_->UploadOne(kBg, c);
      EXPECT_TRUE(r.blocked);
      EXPECT_EQ(r.rule, "private-key");
      EXPECT_EQ(Row(c.path).status, "blocked");
    }
  }
  EXPECT_TRUE(client_.presigns.empty());
  EXPECT_TRUE(client_.put_bodies.empty());
}

// Gone before the open, or already before the confinement looks for it.
TEST_F(UploaderTest, AVanishedFileIsBlocked) {
  // Built for its Confine alone, so it needs no manifest. It is declared before the uploader whose
  // callback refers to it.
  Walker w({{"claude", {fx_.dir.path() + "/claude"}}}, "o", "u", nullptr, testing::TestRegistry());
  Uploader confined(manifest_.get(), scanner_.get(), &client_, &status_,
                    [&](const Candidate& cand) { return w.Confine(cand.agent_type, cand.path); });
  // The two uploaders meet the missing file at different places: the plain one when it opens the
  // file, the confined one when Confine resolves the path. Both must see ENOENT and end in the
  // same rule and the same "read file: " error.
  const struct {
    const char* name;
    Uploader* uploader;
  } cases[] = {{"plain", uploader_.get()}, {"confined", &confined}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Candidate c = Queue(std::string("gone-") + tc.name + ".jsonl", "x");
    // Removed after Queue, so the row exists while the file doesn't, as when a session is deleted
    // between the walk and the upload.
    ASSERT_EQ(::unlink(c.path.c_str()), 0);
    UploadResult r = tc.uploader->UploadOne(kBg, c);
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(r.rule, "file-vanished");
    EXPECT_EQ(Row(c.path).rule, "file-vanished");
    EXPECT_EQ(status_.Snap().last_error.rfind("read file: ", 0), 0u) << status_.Snap().last_error;
  }
  EXPECT_TRUE(client_.presigns.empty());
}

// A file that grew after the walk: the hash and size sent are those of the
// bytes read, and the outcome lands on the row of that content.
TEST_F(UploaderTest, WhatIsSentIsWhatIsHashed) {
  Candidate c = Queue("grow.jsonl", "{\"n\":1}\n");
  const std::string grown = "{\"n\":1}\n{\"n\":2}\n";
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before UploadOne reads it. The candidate still carries the hash and size
  // of the first 8 bytes; the file now has 16.
  std::ofstream(c.path, std::ios::binary | std::ios::trunc) << grown;
  UploadResult r = uploader_->UploadOne(kBg, c);
  ASSERT_TRUE(r.uploaded) << r.err.message();
  ASSERT_EQ(client_.presigns.size(), 1u);
  EXPECT_EQ(client_.presigns[0].sha256, base::Sha256Hex(grown));
  EXPECT_EQ(client_.presigns[0].size, static_cast<int64_t>(grown.size()));
  EXPECT_EQ(client_.put_bodies[0], grown);
  EXPECT_EQ(client_.commits[0].sha256, base::Sha256Hex(grown));
  EXPECT_EQ(client_.commits[0].size, static_cast<int64_t>(grown.size()));
  // Looked up by path, which now leads to the row of the grown content and not to the one that
  // Queue wrote.
  Entry row = Row(c.path);
  EXPECT_EQ(row.status, "uploaded");
  EXPECT_EQ(row.sha256, base::Sha256Hex(grown));
  EXPECT_EQ(row.size, static_cast<int64_t>(grown.size()));
}

// The file is rewritten while its bytes are being sent: the upload stops,
// nothing is committed, and the row fails (to be walked and tried again).
TEST_F(UploaderTest, AFileChangedDuringTheUploadIsNotCommitted) {
  std::string content;
  // Gives 26890 bytes, more than three times the 8192 set for the hook, so the file changes while
  // much of it is still to be sent.
  for (int i = 0; i < 2000; ++i) content += "{\"line\":" + std::to_string(i) + "}\n";
  Candidate c = Queue("rewrite.jsonl", content);
  client_.put_hook_after = 8192;
  client_.put_hook = [&] {
    std::string other = content;
    // Turns the last line's 1999 into 1X99. The length stays the same, so comparing sizes would
    // not notice it, and the changed byte lies far behind the first 8192.
    other[content.size() - 5] = 'X';
    std::ofstream(c.path, std::ios::binary | std::ios::trunc) << other;
  };
  UploadResult r = uploader_->UploadOne(kBg, c);
  EXPECT_FALSE(r.uploaded);
  EXPECT_TRUE(client_.commits.empty());
  EXPECT_EQ(Row(c.path).status, "failed");
  EXPECT_NE(r.err.message().find("file changed while it was sent"), std::string::npos) << r.err.message();
}

// The first 503 leads to a wait, and the pass is cancelled inside it. UploadOne then returns the
// context's error and records nothing: the row stays pending without an attempt time, and no event
// appears. A stopped pass must not count as a failed attempt, or it would lengthen the wait before
// the next one.
TEST_F(UploaderTest, CancelledDuringTheWaitLeavesTheRow) {
  Candidate c = Queue("wait.jsonl", "x");
  base::WithCancelResult pass = base::WithCancel(kBg);
  client_.presign_script = {E503(), E503()};
  uploader_->wait = [&](const base::Context& ctx, std::chrono::milliseconds) {
    pass.cancel();
    return ctx.Err();
  };
  UploadResult r = uploader_->UploadOne(pass.ctx, c);
  EXPECT_TRUE(r.err.Is(base::kErrCanceled)) << r.err.message();
  Entry row = Row(c.path);
  EXPECT_EQ(row.status, "pending");
  EXPECT_TRUE(row.last_attempt_at.IsZero());
  EXPECT_TRUE(status_.Snap().recent_events.empty());
}

// Both optional parts are absent. The content would be blocked with a scanner, so its upload
// proves that the scan was skipped, and the call must get through without a status to report to.
TEST_F(UploaderTest, WithoutScannerOrStatus) {
  Uploader bare(manifest_.get(), nullptr, &client_, nullptr);
  Candidate c = Queue("bare.jsonl", "{\"text\":\"" + testing::PrivateKeyText() + "\"}\n");
  UploadResult r = bare.UploadOne(kBg, c);
  EXPECT_TRUE(r.uploaded) << "no scanner: no scan";
  EXPECT_EQ(Row(c.path).status, "uploaded");
}

// A link put in place of the file after the walk is not followed.
TEST_F(UploaderTest, ALinkSwappedInIsNotOpened) {
  // A sibling of the claude directory, so its real path fails the test of lying under the agent's
  // root.
  const std::string secret = fx_.dir.Write("outside/secret.txt", "outside the agent's directory");
  Candidate c = Queue("swap.jsonl", "x");
  ASSERT_EQ(::unlink(c.path.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), c.path.c_str()), 0);
  Walker w({{"claude", {fx_.dir.path() + "/claude"}}}, "o", "u", nullptr, testing::TestRegistry());
  Uploader confined(manifest_.get(), scanner_.get(), &client_, &status_,
                    [&](const Candidate& cand) { return w.Confine(cand.agent_type, cand.path); });
  UploadResult r = confined.UploadOne(kBg, c);
  EXPECT_FALSE(r.uploaded);
  EXPECT_TRUE(client_.put_bodies.empty());
  // Without the confinement the final link is still refused by the open.
  UploadResult plain = uploader_->UploadOne(kBg, c);
  EXPECT_FALSE(plain.uploaded);
  EXPECT_TRUE(client_.put_bodies.empty());
}

}  // namespace
}  // namespace tarnwick::cloudsync
