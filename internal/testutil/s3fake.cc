/*
 * Runs an S3 server as a child process and fills it over plain HTTP. Start makes the directory and
 * picks the port, then Launch spawns the server and waits until its log says it is listening.
 * Restart goes through Stop and Launch again, and since the directory and port belong to the
 * object, both outlive any one server process. The bucket and object calls need a running server
 * and return an error for a failed connection as well as for any status but 200.
 */
#include "internal/testutil/s3fake.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/fd.h"
#include "internal/s3/client.h"
#include "internal/testutil/paths.h"
#include "internal/testutil/ports.h"

namespace tarnwick::testutil {

namespace {

const std::string kSourceDir = SourceDir();

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool S3FakeAvailable() {
  if (!std::filesystem::exists(kSourceDir + "/tools/s3fake/node_modules/@20minutes/s3rver/package.json")) {
    return false;
  }
  std::string out;
  return proc::Run(base::Context::Background(), {kSourceDir + "/scripts/with-node"}, &out,
                   std::chrono::seconds(30))
      .ok();
}

base::Result<std::unique_ptr<S3Fake>> S3Fake::Start() {
  std::unique_ptr<S3Fake> fake(new S3Fake());
  fake->dir_ = std::make_unique<TempDir>("tarnwick-s3fake");
  std::filesystem::create_directories(fake->dir_->File("data"));
  fake->port_ = FreePort();
  // On failure the half-started object is destroyed here, and its destructor kills any child that
  // Launch had already stored.
  TW_RETURN_IF_ERROR(fake->Launch());
  return fake;
}

base::Status S3Fake::Restart() {
  Stop();
  return Launch();
}

base::Status S3Fake::Launch() {
  const std::string log = dir_->File("server.log");
  // Truncating matters on a restart: a "listening " line left by the previous server would end the
  // wait below before the new one is ready.
  const int raw = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (raw < 0) return base::Errorf("s3 fake: cannot create {}", log);
  base::UniqueFd log_fd(raw);
  proc::Options options;
  options.stdout_fd = log_fd.get();
  options.stderr_fd = log_fd.get();
  // Its continuation tokens are DES-encrypted, which Node refuses without
  // the legacy provider.
  TW_ASSIGN_OR_RETURN(
      child_,
      proc::Child::Start({kSourceDir + "/scripts/with-node", "node", "--openssl-legacy-provider",
                          kSourceDir + "/tools/s3fake/start.cjs", std::to_string(port_), dir_->File("data")},
                         options));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the log every 20 ms for up to 30 seconds; a server that exits early is noticed only at
  // the deadline, and the error then carries its output.
  while (readAll(log).find("listening ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("s3 fake did not start on port {}: {}", port_, readAll(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Status::OK();
}

// The body runs before the members are destroyed, so the server is gone before its directory is.
S3Fake::~S3Fake() { Stop(); }

void S3Fake::Stop() {
  // Makes a second call harmless, such as the destructor's after a test has called Stop itself.
  if (!child_) return;
  child_->Kill();
  (void)child_->Wait();
  child_.reset();
}

std::string S3Fake::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

base::Status S3Fake::CreateBucket(std::string_view bucket) const {
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Put("/" + s3::URIEncode(bucket, false), "", "application/octet-stream");
  // A false result means that no HTTP response arrived, so there is no status to read and the
  // transport error is reported instead.
  if (!res) return base::Errorf("create bucket {}: {}", bucket, httplib::to_string(res.error()));
  if (res->status != 200)
    return base::Errorf("create bucket {}: status {}: {}", bucket, res->status, res->body);
  return base::Status::OK();
}

base::Status S3Fake::PutObject(std::string_view bucket, std::string_view key, std::string_view body) const {
  httplib::Client c("127.0.0.1", port_);
  const std::string path = "/" + s3::URIEncode(bucket, false) + "/" + s3::URIEncode(key, true);
  auto res = c.Put(path, std::string(body), "application/octet-stream");
  if (!res) return base::Errorf("put {}: {}", key, httplib::to_string(res.error()));
  if (res->status != 200) return base::Errorf("put {}: status {}: {}", key, res->status, res->body);
  return base::Status::OK();
}

}  // namespace tarnwick::testutil
