// Test helpers of cloud sync: an index in a temporary directory, a small
// agent registry over plain directories, a scripted upload client, a token
// source that counts, and a loopback stand-in for the hosted service and
// the object store that records everything it receives.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_CLOUDSYNC_TEST_UTIL_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_CLOUDSYNC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cloudsync/client.h"
#include "internal/cloudsync/manifest.h"
#include "internal/db/db.h"
#include "internal/parser/registry.h"
#include "internal/testutil/fake_server.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::cloudsync::testing {

inline const base::Context kBg = base::Context::Background();

// A fixed clock that tests move by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns =
      std::make_shared<std::atomic<int64_t>>(1765900800LL * 1000000000LL);
  std::function<timeutil::Time()> fn() const {
    auto p = ns;
    return [p] { return timeutil::Time::FromUnixNanos(p->load()); };
  }
  void Advance(int64_t seconds) { *ns += seconds * 1000000000LL; }
};

struct IndexFixture {
  testutil::TempDir dir{"tarnwick-cloudsync"};
  std::unique_ptr<db::DB> db;
  IndexFixture() {
    auto opened = db::DB::Open(dir.path() + "/index.db");
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    if (opened.ok()) db = std::move(opened).value();
  }
};

// Every regular file and link below root (not directories), sorted.
inline std::vector<parser::DiscoveredFile> ListFiles(std::string_view root) {
  std::vector<parser::DiscoveredFile> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(std::string(root), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const bool dir = it->is_directory() && !it->is_symlink();
    // A directory named like a session file is still listed (the walker
    // must skip it); other directories are not.
    if (dir && it->path().extension() != ".jsonl") continue;
    parser::DiscoveredFile f;
    f.path = it->path().string();
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

inline std::atomic<int>& OtherDiscoveries() {
  static std::atomic<int> n{0};
  return n;
}
inline std::vector<parser::DiscoveredFile> CountingDiscover(std::string_view root) {
  ++OtherDiscoveries();
  return ListFiles(root);
}

// "claude" and "copilot" over plain directories, and an agent that is not
// file-based but has a discovery function that must never be called.
inline std::span<const parser::AgentDef> TestRegistry() {
  static const std::vector<parser::AgentDef> defs = [] {
    std::vector<parser::AgentDef> d(3);
    d[0].type = "claude";
    d[0].file_based = true;
    d[0].discover_func = ListFiles;
    d[1].type = "copilot";
    d[1].file_based = true;
    d[1].discover_func = ListFiles;
    d[2].type = "warp";
    d[2].file_based = false;
    d[2].discover_func = CountingDiscover;
    return d;
  }();
  return defs;
}

class CountingTokens : public TokenProvider {
 public:
  explicit CountingTokens(bool can_invalidate = true, std::string token = "tok-1")
      : can_invalidate_(can_invalidate), token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++tokens;
    return token_ + "-" + std::to_string(generation);
  }
  bool CanInvalidate() const override { return can_invalidate_; }
  void Invalidate(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++invalidations;
    ++generation;
  }
  int tokens = 0;
  int invalidations = 0;
  int generation = 0;

 private:
  std::mutex mu_;
  bool can_invalidate_;
  std::string token_;
};

// An upload client whose answers are scripted per call; it records what it
// was asked and every byte it was sent.
class ScriptedClient : public SyncClient {
 public:
  // Each entry answers one call of that step, in order; once a script runs
  // out, calls succeed.
  std::deque<base::Status> presign_script, put_script, commit_script;
  // Runs inside a presign call (for example to block or to count).
  std::function<void(const base::Context&)> on_presign;
  // Runs inside a put after `put_hook_after` bytes have been read.
  std::function<void()> put_hook;
  size_t put_hook_after = 0;

  base::Result<PresignResponse> RequestPresign(const base::Context& ctx, const PresignRequest& req) override {
    if (on_presign) on_presign(ctx);
    // As the real client: a request under a cancelled context fails.
    if (ctx.Done()) {
      return base::Status::WrapWithText(
          kErrServerUnavailable,
          "cloudsync: server unavailable: /api/v1/sync/upload-url: " + ctx.Err().message());
    }
    std::lock_guard lock(mu_);
    presigns.push_back(req);
    if (base::Status st = pop(presign_script); !st.ok()) return st;
    PresignResponse r;
    r.url = "https://store.example/" + req.bucket_key + "?X-Sig=s3cr3t";
    return r;
  }
  base::Result<std::string> PutObject(const base::Context&, const PresignResponse&,
                                      const Body& body) override {
    std::string got;
    char buf[4096];
    bool hooked = false;
    for (;;) {
      if (put_hook && !hooked && got.size() >= put_hook_after) {
        hooked = true;
        put_hook();
      }
      base::Result<size_t> n = body.read(buf, sizeof buf);
      if (!n.ok())
        return base::Status::WrapWithText(kErrServerUnavailable, "put aborted: " + n.status().message());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    std::lock_guard lock(mu_);
    put_bodies.push_back(got);
    if (base::Status st = pop(put_script); !st.ok()) return st;
    return std::string("etag-") + std::to_string(put_bodies.size());
  }
  base::Result<CommitResponse> Commit(const base::Context&, const CommitRequest& req) override {
    std::lock_guard lock(mu_);
    commits.push_back(req);
    if (base::Status st = pop(commit_script); !st.ok()) return st;
    return CommitResponse{"audit-1"};
  }

  std::vector<PresignRequest> presigns;
  std::vector<std::string> put_bodies;
  std::vector<CommitRequest> commits;
  std::mutex mu_;

 private:
  static base::Status pop(std::deque<base::Status>& q) {
    if (q.empty()) return base::Status();
    base::Status st = q.front();
    q.pop_front();
    return st;
  }
};

inline base::Status Kind(const base::Status& kind, const std::string& text) {
  return base::Status::WrapWithText(kind, kind.message() + ": " + text);
}

// The hosted service's upload protocol and the object store on one
// loopback port. Statuses are scripted per path; bodies are recorded.
class FakeHosted {
 public:
  FakeHosted() {
    auto& s = server_.server();
    s.Post("/api/v1/sync/upload-url", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      presign_bodies.push_back(req.body);
      authorizations.push_back(req.get_header_value("Authorization"));
      if (int code = next(presign_statuses); code != 0) {
        res.status = code;
        res.set_content(error_body, "text/plain");
        return;
      }
      const std::string key = between(req.body, "\"key\":\"", "\"");
      res.set_content(
          "{\"url\":\"" + server_.Url("/store/" + key) +
              "?X-Amz-Signature=topsecret\",\"method\":\"\",\"headers\":{\"x-amz-meta-a\":\"1\"},"
              "\"expires_at\":\"2026-12-16T10:00:00Z\",\"content_type\":\"application/x-ndjson\"}",
          "application/json");
    });
    s.Put(R"(/store/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      put_bodies.push_back(req.body);
      put_paths.push_back(req.path);
      put_authorizations.push_back(req.get_header_value("Authorization"));
      if (int code = next(put_statuses); code != 0) {
        res.status = code;
        return;
      }
      res.set_header("ETag", "\"etag-" + std::to_string(put_bodies.size()) + "\"");
    });
    s.Post("/api/v1/sync/commit", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      commit_bodies.push_back(req.body);
      if (int code = next(commit_statuses); code != 0) {
        res.status = code;
        return;
      }
      res.set_content("{\"audit_id\":\"a1\"}", "application/json");
    });
  }
  bool Start() { return server_.Start(); }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  std::mutex mu;
  std::deque<int> presign_statuses, put_statuses, commit_statuses;
  std::string error_body = "refused";
  std::vector<std::string> presign_bodies, authorizations, put_bodies, put_paths, put_authorizations,
      commit_bodies;

 private:
  static int next(std::deque<int>& q) {
    if (q.empty()) return 0;
    const int c = q.front();
    q.pop_front();
    return c;
  }
  static std::string between(const std::string& s, const std::string& a, const std::string& b) {
    const size_t i = s.find(a);
    if (i == std::string::npos) return "";
    const size_t j = s.find(b, i + a.size());
    return s.substr(i + a.size(), j - i - a.size());
  }
  testutil::FakeServer server_;
};

// A private key block put together at run time, so that no source file
// holds one.
inline std::string PrivateKeyText() {
  std::string body;
  uint64_t s = 42;
  const std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int line = 0; line < 6; ++line) {
    for (int i = 0; i < 64; ++i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      body.push_back(b64[(s >> 33) % b64.size()]);
    }
    body += "\\n";
  }
  return std::string("-----BEGIN RSA ") + "PRIVATE KEY-----\\n" + body + "-----END RSA " + "PRIVATE KEY-----";
}

}  // namespace tarnwick::cloudsync::testing

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_CLOUDSYNC_TEST_UTIL_H_
