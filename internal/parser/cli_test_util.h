// Test helpers shared by the command-line agents' parser tests (fixture
// paths come from agent_test_util.h): a file that exists but cannot be opened, a scoped TZ setting, and
// the instants of a session written as RFC 3339 texts.
#ifndef TARNWICK_INTERNAL_PARSER_CLI_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_CLI_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "internal/parser/agent_test_util.h"  // Fixture
#include "internal/timeutil/time.h"

namespace tarnwick::parser::testing {

// Makes `path` a Unix socket: its status can be read, but opening it for
// reading fails (ENXIO) even for the superuser.
inline void MakeUnopenable(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Sets TZ for the life of the object (and tells the C library), then puts
// the earlier setting back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// RFC 3339 in UTC, "" for the zero time.
inline std::string T(timeutil::Time t) { return timeutil::Format(t); }

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_CLI_TEST_UTIL_H_
