// Test releases of the desktop application: a key pair made by the real
// minisign (no password), installers signed with a chosen trusted comment,
// application folders of stand-in programs, and a loopback release service.
#ifndef TARNWICK_DESKTOP_SRC_UPDATE_TEST_UTIL_H_
#define TARNWICK_DESKTOP_SRC_UPDATE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/archive.h"
#include "internal/testutil/fake_server.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop::testkit {

inline bool HaveMinisign() { return ::access(TARNWICK_MINISIGN, X_OK) == 0; }

// Runs argv with standard input from /dev/null; true on exit status 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::freopen("/dev/null", "r", stdin);
    ::freopen("/dev/null", "w", stdout);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct SigningKey {
  std::string public_file;
  std::string secret_file;

  // A new password-less key pair in `dir`.
  static SigningKey Make(testutil::TempDir& dir, const std::string& name) {
    SigningKey k{dir.File(name + ".pub"), dir.File(name + ".key")};
    EXPECT_TRUE(RunQuiet({TARNWICK_MINISIGN, "-G", "-W", "-f", "-p", k.public_file, "-s", k.secret_file}));
    return k;
  }
  // The key as the build carries it.
  std::string PublicKeyText() const { return Base64(testutil::ReadFile(public_file)); }
  // The signature file of `file` with `trusted` as its trusted comment.
  std::string Sign(const std::string& file, const std::string& trusted) const {
    const std::string sig = file + ".minisig";
    EXPECT_TRUE(RunQuiet({TARNWICK_MINISIGN, "-S", "-s", secret_file, "-m", file, "-x", sig, "-t", trusted}));
    return testutil::ReadFile(sig);
  }
};

// A gzip-compressed tar of an application folder "Tarnwick/" holding
// stand-in programs: name to shell-script body.
inline void WriteInstaller(const std::string& path, const std::map<std::string, std::string>& programs,
                           const std::string& top = "Tarnwick/") {
  std::vector<testutil::ArchiveEntry> entries;
  if (!top.empty()) entries.push_back({top, "", testutil::ArchiveEntry::kDir, "", 0755});
  for (const auto& [name, body] : programs)
    entries.push_back({top + name, "#!/bin/sh\n" + body + "\n", testutil::ArchiveEntry::kFile, "", 0755});
  testutil::WriteArchive(path, entries, /*zip=*/false);
}

// Serves one release document at /api/desktop/latest and files under
// /download/.
class FakeReleaseService {
 public:
  FakeReleaseService() {
    server_.server().Get("/api/desktop/latest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(document_, "application/json");
    });
    server_.server().Get(R"(/download/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      ++downloads_;
      res.set_content(it->second, "application/octet-stream");
    });
    EXPECT_TRUE(server_.Start());
  }
  ~FakeReleaseService() { server_.Stop(); }

  std::string Endpoint() const { return server_.Url("/api/desktop/latest"); }
  std::string FileUrl(const std::string& name) const { return server_.Url("/download/" + name); }

  void SetDocument(std::string doc) {
    std::lock_guard<std::mutex> lock(mu_);
    document_ = std::move(doc);
  }
  void AddFile(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(bytes);
  }
  // A release document offering `version` at /download/<file> with `signature`.
  void Offer(const std::string& version, const std::string& file, const std::string& signature) {
    SetDocument(R"({"version": ")" + version + R"(", "notes": "n", "pub_date": "2026-12-16T00:00:00Z", )" +
                R"("platforms": {"linux-x86_64": {"url": ")" + FileUrl(file) + R"(", "signature": ")" +
                Base64(signature) + R"("}}})");
  }
  int downloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return downloads_;
  }

 private:
  testutil::FakeServer server_;
  std::mutex mu_;
  std::string document_ = "{}";
  std::map<std::string, std::string> files_;
  int downloads_ = 0;
};

}  // namespace tarnwick::desktop::testkit

#endif  // TARNWICK_DESKTOP_SRC_UPDATE_TEST_UTIL_H_
