/*
 * Checks how a release archive becomes the installed program, from download and checksum
 * comparison to unpacking, replacement and rollback. InstallTest writes real archives into one
 * temporary directory and installs onto a file in another, then reads that file back to tell a
 * refusal from a success. DownloadTest runs a local HTTP server and checks hashes, error texts and
 * printed lines. Messages are compared in full or by prefix, so rewording one in the update code
 * means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/testutil/fake_server.h"
#include "internal/update/update.h"
#include "internal/update/update_test_util.h"

namespace tarnwick::update {
namespace {

using testing::Entry;
using testing::ReadFile;
using testing::WriteArchive;
using testing::WriteFile;

// Uses lstat rather than stat, so a symbolic link counts as present even when what it points to is
// missing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

const std::string kBin(kBinaryName);

class InstallTest : public ::testing::Test {
 protected:
  // An archive in the work directory and its SHA-256.
  std::string Archive(const std::string& name, const std::vector<Entry>& entries, bool zip) {
    std::string path = dir_.File(name);
    WriteArchive(path, entries, zip);
    return path;
  }
  std::string Hash(const std::string& path) { return base::Sha256Hex(ReadFile(path)); }

  testing::TempDir dir_;
  testing::TempDir target_dir_;
  // Has to stay declared after target_dir_, since members are initialised in declaration order.
  std::string target_ = target_dir_.File(kBin);
};

TEST_F(InstallTest, ReplacesTheProgramFromZipAndTarArchives) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    WriteFile(target_, "old program");
    WriteFile(target_ + ".old", "left by an earlier update");
    // The program is stored with mode 0600, so finding 0755 below shows that the install sets the
    // mode itself and does not keep the archive's.
    std::string a = Archive(zip ? "r.zip" : "r.tar.gz",
                            {{"README.md", "notes"},
                             {"docs", "", Entry::kDir},
                             {"docs/x.txt", "x"},
                             {kBin, "new program", Entry::kFile, "", 0600}},
                            zip);
    std::string upper = Hash(a);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    base::Status st = installFromArchiveTo(a, upper, target_, "");
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(ReadFile(target_), "new program");
    struct stat sb;
    ASSERT_EQ(::stat(target_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    EXPECT_FALSE(Exists(target_ + ".old"));
  }
}

TEST_F(InstallTest, RefusalsLeaveTheProgramInPlace) {
  std::string good = Archive("good.zip", {{kBin, "new"}}, true);
  std::string nested = Archive("nested.zip", {{"bin/" + kBin, "new"}}, true);
  std::string capital = dir_.File("caps.ZIP");
  // The same bytes under another name, so the checksum matches and the failure has to come from
  // unpacking. Its expected text stops after "extract: " because the reader's own reason is left
  // open.
  std::filesystem::copy_file(good, capital);
  std::string traversal =
      Archive("evil.zip", {{"ok.txt", "fine"}, {"../escaped.txt", "bad"}, {kBin, "new"}}, true);
  std::string absolute = Archive("abs.tar.gz", {{"/tmp/abs-escape.txt", "bad"}, {kBin, "new"}}, false);
  struct {
    const char* name;
    std::string archive;
    std::string expected;
    std::string error;
  } cases[] = {
      {"empty checksum", good, "", "empty checksum - refusing unverified binary"},
      {"mismatch", good, std::string(64, '0'),
       "checksum mismatch: expected " + std::string(64, '0') + ", got " + Hash(good)},
      {"not at the top", nested, Hash(nested), "binary " + kBin + " not found in archive"},
      {"capital ZIP read as tar.gz", capital, Hash(capital), "extract: "},
      {"traversal", traversal, Hash(traversal),
       "extract: invalid zip entry \"../escaped.txt\": path traversal not allowed"},
      {"absolute", absolute, Hash(absolute),
       "extract: invalid tar entry \"/tmp/abs-escape.txt\": absolute path not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, "old program");
    base::Status st = installFromArchiveTo(c.archive, c.expected, target_, "");
    ASSERT_FALSE(st.ok());
    // Compares as many characters as the expectation holds, so a case may give just the start of a
    // message.
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
    EXPECT_EQ(ReadFile(target_), "old program");
  }
  // "../escaped.txt" would land beside the unpacking directory; the archive's own folder and the
  // system's temporary one are both checked as possible places.
  EXPECT_FALSE(Exists(dir_.File("escaped.txt")));
  EXPECT_FALSE(Exists(std::filesystem::temp_directory_path() / "escaped.txt"));
}

TEST_F(InstallTest, TarLinksAreSkippedAndModesApplied) {
  std::string a = Archive("links.tar.gz",
                          {{"passwd-link", "", Entry::kSymlink, "/etc/passwd"},
                           {"tool.sh", "#!/bin/sh\n", Entry::kFile, "", 0750},
                           {kBin, "new"}},
                          false);
  std::string out = dir_.File("x");
  ASSERT_TRUE(extractTarGz(a, out).ok());
  EXPECT_FALSE(Exists(out + "/passwd-link"));
  struct stat sb;
  ASSERT_EQ(::stat((out + "/tool.sh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  EXPECT_EQ(ReadFile(out + "/" + kBin), "new");
}

TEST_F(InstallTest, AnEntryThroughASkippedLinkIsRefused) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    std::string a = Archive(
        zip ? "through.zip" : "through.tar.gz",
        {{"up", "", Entry::kSymlink, ".."}, {"up/escaped.txt", "through the link?"}, {kBin, "new"}}, zip);
    std::string out = dir_.File(zip ? "z" : "t");
    base::Status st = zip ? extractZip(a, out) : extractTarGz(a, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "entry passes through skipped link up");
    EXPECT_FALSE(Exists(out + "/up"));
    EXPECT_FALSE(Exists(dir_.File("escaped.txt")));
  }
}

TEST_F(InstallTest, FailedCopyRollsBackOrSaysThereWasNothingToRestore) {
  std::string missing = dir_.File("no-such-new-file");
  WriteFile(target_, "old program");
  base::Status st = installBinaryTo(missing, target_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the
  // system's reason follows and may differ between platforms.
  EXPECT_EQ(st.message().rfind("install: open " + missing + ": ", 0), 0u) << st.message();
  EXPECT_EQ(ReadFile(target_), "old program");
  EXPECT_FALSE(Exists(target_ + ".old"));

  // With no program at the target there is nothing to bring back, so the message must say that and
  // not mention a rollback.
  std::filesystem::remove(target_);
  st = installBinaryTo(missing, target_);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("(no previous program to restore)"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("rollback"), std::string::npos);
  EXPECT_FALSE(Exists(target_));
}

class DownloadTest : public ::testing::Test {
 protected:
  // Routes are registered before Start. A failed ASSERT here also keeps the test body from running
  // against a server that is not up.
  void SetUp() override {
    fake_.server().Get("/asset", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(100000, 'z'), "application/octet-stream");
    });
    fake_.server().Get("/gone", [](const httplib::Request&, httplib::Response& w) { w.status = 404; });
    ASSERT_TRUE(fake_.Start());
  }
  testutil::FakeServer fake_;
  testing::TempDir dir_;
};

TEST_F(DownloadTest, HashesWhileWritingAndReportsProgressPerChunk) {
  for (int64_t total : {int64_t{100000}, int64_t{0}}) {
    SCOPED_TRACE(total);
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto h = downloadFile(fake_.Url("/asset"), dir_.File("a.bin"), total,
                          [&](int64_t done, int64_t t) { calls.emplace_back(done, t); });
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ(*h, base::Sha256Hex(std::string(100000, 'z')));
    EXPECT_EQ(ReadFile(dir_.File("a.bin")), std::string(100000, 'z'));
    // Three full pieces of 32768 bytes make 98304, and the remaining 1696 need a fourth call.
    // Shorter reads give more calls, hence a lower bound and not an exact count.
    ASSERT_GE(calls.size(), 4u);  // 32 KiB pieces at most
    EXPECT_EQ(calls.back(), std::make_pair(int64_t{100000}, total));
  }
}

TEST_F(DownloadTest, PerformUpdateRefusesAndReportsDownloadFailures) {
  std::ostringstream out;
  UpdateInfo info;
  info.asset_name = "tarnwick_9.9.9_linux_amd64.tar.gz";
  info.download_url = fake_.Url("/asset");
  // The checksum is still unset. The refusal has to come before anything is printed or requested,
  // as the next checks confirm.
  base::Status st = PerformUpdate(info, nullptr, out);
  EXPECT_EQ(st.message(), "no checksum for tarnwick_9.9.9_linux_amd64.tar.gz - refusing unverified binary");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fake_.requests(), 0);

  // Plays no part in the 404 case, where no file arrives to compare; the last call uses it as the
  // mismatch.
  info.checksum = std::string(64, 'a');
  info.download_url = fake_.Url("/gone");
  st = PerformUpdate(info, nullptr, out);
  EXPECT_EQ(st.message(), "download: download failed: 404 Not Found");

  info.download_url = fake_.Url("/asset");
  st = PerformUpdate(
      info, [](int64_t, int64_t) {}, out);
  EXPECT_EQ(st.message(), "checksum mismatch: expected " + info.checksum + ", got " +
                              base::Sha256Hex(std::string(100000, 'z')));
  // The stream is shared by the three calls: the first adds nothing, the failed download one line,
  // and the last the rest, blank line included.
  EXPECT_EQ(out.str(),
            "Downloading tarnwick_9.9.9_linux_amd64.tar.gz...\n"
            "Downloading tarnwick_9.9.9_linux_amd64.tar.gz...\n\nVerifying and installing...\n");
}

}  // namespace
}  // namespace tarnwick::update
