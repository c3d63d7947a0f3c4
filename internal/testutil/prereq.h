// What a test needs from the machine (a program, the shared corpus, a kernel
// setting). Without it the test is skipped on a developer's machine, and
// fails in CI (InCI below): there a test never passes by not running.
#ifndef TARNWICK_INTERNAL_TESTUTIL_PREREQ_H_
#define TARNWICK_INTERNAL_TESTUTIL_PREREQ_H_

#include <gtest/gtest.h>

namespace tarnwick::testutil {

// True when the environment variable CI is set to anything but empty, "0"
// or "false" (in any case), as the build and the scripts read it.
bool InCI();

}  // namespace tarnwick::testutil

// TW_REQUIRE_PREREQ(have_caddy, "caddy is not installed"): when the
// condition is false, skips the test (GTEST_SKIP), or in CI fails it
// (GTEST_FAIL), with the text; either way the test function returns. For
// test bodies and SetUp.
#define TW_REQUIRE_PREREQ(condition, text)                                                  \
  if (condition) {                                                                          \
  } else if (::tarnwick::testutil::InCI())                                                  \
    GTEST_FAIL() << "missing prerequisite (CI is set, so the test may not skip): " << text; \
  else                                                                                      \
    GTEST_SKIP() << text

#endif  // TARNWICK_INTERNAL_TESTUTIL_PREREQ_H_
