/*
 * Drives CheckForUpdate against a loopback HTTP server and a temporary data directory, so the
 * cache file, the requests and the decoding are exercised together. The fixture's handlers answer
 * with whatever a test has stored in the shared members, which are changed under a mutex because
 * the server reads them from its own thread. The server's request count shows whether an answer
 * came from the cache or the network. That count accumulates within a test, so the order of calls
 * matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/base/json_writer.h"
#include "internal/testutil/fake_server.h"
#include "internal/timeutil/time.h"
#include "internal/update/update.h"
#include "internal/update/update_test_util.h"

namespace tarnwick::update {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A release service on loopback answering /api/latest with `release_`.
class CheckTest : public ::testing::Test {
 protected:
  // The handlers are registered before the server starts, and its address then becomes the
  // process-wide override, so CheckForUpdate needs no test hook of its own.
  void SetUp() override {
    fake_.server().Get("/api/latest", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      headers_ok_ = r.get_header_value("Accept") == "application/json" &&
                    r.get_header_value("User-Agent") == "tarnwick-update";
      w.status = status_;
      w.set_content(release_, "application/json");
    });
    fake_.server().Get("/SHA256SUMS", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      w.status = sums_status_;
      w.set_content(sums_, "text/plain");
    });
    ASSERT_TRUE(fake_.Start());
    SetReleaseServiceURLForTest(fake_.Url(""));
  }
  // Clears the override so that a later test in the same process does not call a server that is
  // gone.
  void TearDown() override { SetReleaseServiceURLForTest(""); }

  // A release with the given tag, the archive for this platform and, when
  // `with_sums`, a checksum file.
  void Release(const std::string& tag, const std::string& body = "", bool with_sums = false,
               bool archive = true) {
    // The tag is stripped as CheckForUpdate strips it, so both pass the same text to AssetNameFor.
    std::string v = tag[0] == 'v' ? tag.substr(1) : tag;
    base::JsonWriter w;
    w.BeginObject().KV("tag_name", tag).KV("body", body).Key("assets").BeginArray();
    if (archive) {
      // Two archives share one name but differ in size and address, which lets a test tell which
      // of them was chosen.
      w.BeginObject().KV("name", AssetNameFor(v)).KV("size", int64_t{1536})
          .KV("browser_download_url", fake_.Url("/first")).EndObject();
      w.BeginObject().KV("name", AssetNameFor(v)).KV("size", int64_t{2048})
          .KV("browser_download_url", fake_.Url("/dl")).EndObject();
    }
    if (with_sums) {
      w.BeginObject().KV("name", "SHA256SUMS").KV("browser_download_url", fake_.Url("/SHA256SUMS")).EndObject();
    }
    w.EndArray().EndObject();
    std::lock_guard<std::mutex> lock(mu_);
    release_ = w.str();
  }
  // Writes a cache file as if the check had run age_seconds ago. A negative age puts the time in
  // the future: -600 becomes ten minutes from now.
  void Cache(const std::string& version, int64_t age_seconds) {
    timeutil::Time t = timeutil::Time::Now().Add(-age_seconds * 1000000000LL);
    WriteFile(dir_.File("update_check.json"),
              "{\"checked_at\":\"" + timeutil::Format(t) + "\",\"version\":\"" + version + "\"}");
  }

  testutil::FakeServer fake_;
  testing::TempDir dir_;
  std::mutex mu_;
  int status_ = 200;
  int sums_status_ = 200;
  std::string release_;
  std::string sums_;
  bool headers_ok_ = false;
};

TEST_F(CheckTest, UpdateDueWithAssetAndChecksum) {
  const std::string hash(64, 'c');
  const std::string asset = AssetNameFor("0.10.0");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each source has its own digit, so the result reveals where the checksum came from: 'd'
    // belongs to another file, 'C' to the right line of the checksum file and 'e' to the release
    // notes. The upper-case 'C' must come back as 'c', and the '*' before the name must be
    // ignored.
    sums_ = std::string(64, 'd') + "  other.zip\n" + std::string(64, 'C') + " *" + asset + "\n";
  }
  Release("v0.10.0", std::string(64, 'e') + "  " + asset, true);
  auto r = CheckForUpdate("v0.9.3", false, dir_.path());
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(r->has_value());
  const UpdateInfo& u = **r;
  EXPECT_TRUE(headers_ok_);
  EXPECT_EQ(u.current_version, "v0.9.3");
  EXPECT_EQ(u.latest_version, "v0.10.0");
  EXPECT_EQ(u.asset_name, asset);
  EXPECT_EQ(u.download_url, fake_.Url("/dl"));  // the later of two equal names
  EXPECT_EQ(u.size, 2048);
  EXPECT_EQ(u.checksum, hash);
  EXPECT_FALSE(u.is_dev_build);
  EXPECT_FALSE(u.NeedsRefetch());

  // The checksum file fails: the release notes are searched instead.
  {
    std::lock_guard<std::mutex> lock(mu_);
    sums_status_ = 404;
  }
  // Forcing the check keeps the cache written by the first call out of the result.
  r = CheckForUpdate("v0.9.3", true, dir_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->checksum, std::string(64, 'e'));

  // Neither has one: an update with an empty checksum (the installer refuses).
  Release("v0.10.0", "no sums here", false);
  r = CheckForUpdate("v0.9.3", true, dir_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->checksum, "");
}

TEST_F(CheckTest, ReleaseBuildCacheLifetimes) {
  Release("v0.9.3");
  // The first call finds no cache, makes one request and writes the file that the next assertions
  // and the unforced call after them rely on.
  auto r = CheckForUpdate("v0.9.3", false, dir_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(fake_.requests(), 1);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("update_check.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(dir_.File("update_check.json")).find("\"version\":\"v0.9.3\""), std::string::npos);

  r = CheckForUpdate("0.9.3", false, dir_.path());  // fresh cache: no request
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(fake_.requests(), 1);

  // The rows run in order, and requests_after is a running total that starts from the one request
  // made above. A row that fetches adds one and a row answered from the cache adds none, so moving
  // or inserting a row changes the later numbers.
  struct {
    const char* name;
    std::string cached;
    int64_t age;
    bool force;
    int requests_after;
  } cases[] = {
      {"expired after an hour", "v0.9.3", 3601, false, 2},
      {"cached tag newer: fetch again", "v0.10.0", 10, false, 3},
      {"force ignores a fresh cache", "v0.9.3", 10, true, 4},
      {"checked in the future counts as fresh", "v0.9.3", -600, false, 4},
      {"damaged cache", "", 0, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty cached version selects the damaged file; the other rows write a valid cache,
    // replacing what the previous row left.
    if (c.cached.empty()) {
      WriteFile(dir_.File("update_check.json"), "{not json");
    } else {
      Cache(c.cached, c.age);
    }
    r = CheckForUpdate("v0.9.3", c.force, dir_.path());
    ASSERT_TRUE(r.ok());
    // The service still offers v0.9.3, so even the row whose cache names v0.10.0 ends without an
    // update once the real answer arrives.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(fake_.requests(), c.requests_after);
  }
}

TEST_F(CheckTest, DevelopmentBuilds) {
  // A minute-old cache naming an older release must still be offered to a development build
  // without a request, and with no download address.
  Cache("v0.8.0", 60);
  auto r = CheckForUpdate("dev", false, dir_.path());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->NeedsRefetch());
  EXPECT_TRUE((*r)->is_dev_build);
  EXPECT_EQ((*r)->current_version, "dev");
  EXPECT_EQ((*r)->latest_version, "v0.8.0");
  EXPECT_EQ((*r)->download_url, "");
  EXPECT_EQ(fake_.requests(), 0);

  // After 15 minutes a development build fetches, and is offered even an
  // older release.
  Cache("v0.8.0", 16 * 60);
  Release("v0.8.0");
  // A version with a commit suffix counts as a development build. The cache is 960 seconds old and
  // has expired for it, so the complete answer comes from the service although 0.8.0 is older than
  // 0.9.3.
  r = CheckForUpdate("v0.9.3-3-gabc1234", false, dir_.path());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE((*r)->NeedsRefetch());
  EXPECT_TRUE((*r)->is_dev_build);
  EXPECT_EQ((*r)->asset_name, AssetNameFor("0.8.0"));
  EXPECT_EQ(fake_.requests(), 1);
}

TEST_F(CheckTest, Failures) {
  struct {
    const char* name;
    int status;
    std::string body;
    // The full text is compared, which also pins the "check for updates: " prefix that
    // CheckForUpdate puts before fetch and decoding errors.
    std::string error;
  } cases[] = {
      {"bad status", 500, "{}", "check for updates: release API returned 500 Internal Server Error"},
      {"not a release", 200, "[1,2]", "check for updates: decoding release: answer is not an object"},
      {"wrong type", 200, R"({"tag_name": 5})", "check for updates: decoding release: field tag_name is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = c.status;
      release_ = c.body;
    }
    // Forced, so that no cached answer can hide the failing service.
    auto r = CheckForUpdate("v0.9.3", true, dir_.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = 200;
  }
  Release("v1.0.0", "", false, /*archive=*/false);
  auto r = CheckForUpdate("v0.9.3", true, dir_.path());
  // This error has no "check for updates: " prefix because the fetch succeeded and the failure
  // came later, in the asset lookup.
  EXPECT_EQ(r.status().message(), std::string("no release asset for ") + std::string(kOS) + "/" + std::string(kArch));

  SetReleaseServiceURLForTest("http://127.0.0.1:1");
  r = CheckForUpdate("v0.9.3", true, dir_.path());
  // rfind with position 0 tests for a prefix. The rest of the message is the connection error,
  // whose wording may differ between systems.
  EXPECT_EQ(r.status().message().rfind("check for updates: Get \"http://127.0.0.1:1/api/latest\": ", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::update
