// A real S3-compatible server for tests (s3rver, locked in tools/s3fake and
// installed by scripts/setup): it checks Signature Version 4 with the
// credentials S3RVER / S3RVER and keeps its buckets in a temporary
// directory. Started on a free 127.0.0.1 port in a process group of its
// own, stopped (the whole group killed) and removed when the object goes.
// Tests check S3FakeAvailable() with TW_REQUIRE_PREREQ, so that CI fails
// rather than skips without it.
//
// Objects are written with unsigned requests (the fake accepts them), so a
// test's set-up never depends on the client under test.
#ifndef TARNWICK_INTERNAL_TESTUTIL_S3FAKE_H_
#define TARNWICK_INTERNAL_TESTUTIL_S3FAKE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/proc/proc.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::testutil {

inline constexpr std::string_view kS3FakeAccessKey = "S3RVER";
inline constexpr std::string_view kS3FakeSecretKey = "S3RVER";

// The fake's package is installed and a Node.js is at hand.
bool S3FakeAvailable();

class S3Fake {
 public:
  static base::Result<std::unique_ptr<S3Fake>> Start();
  ~S3Fake();
  S3Fake(const S3Fake&) = delete;
  S3Fake& operator=(const S3Fake&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string Endpoint() const;

  base::Status CreateBucket(std::string_view bucket) const;
  base::Status PutObject(std::string_view bucket, std::string_view key, std::string_view body) const;
  // Kills the server now (a later request finds nothing listening).
  void Stop();
  // Starts it again on the same port over the same buckets.
  base::Status Restart();

 private:
  S3Fake() = default;
  base::Status Launch();

  std::unique_ptr<TempDir> dir_;
  std::shared_ptr<proc::Child> child_;
  int port_ = 0;
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_S3FAKE_H_
