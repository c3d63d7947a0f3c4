#include "cmd/tarnwick/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

TEST(CliTest, VersionSpellings) {
  for (const char* arg : {"--version", "-v", "version"}) {
    SCOPED_TRACE(arg);
    std::ostringstream out, err;
    EXPECT_EQ(cmd::Run({arg}, out, err), 0);
    EXPECT_EQ(out.str(), VersionLine() + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

TEST(CliTest, VersionLineShape) {
  EXPECT_TRUE(RE2::FullMatch(VersionLine(),
                             R"(tarnwick \d+\.\d+\.\d+\S* \(commit (?:[0-9a-f]+|unknown), built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))"))
      << VersionLine();
}

TEST(CliTest, BinaryPrintsVersion) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(TARNWICK_BINARY " --version", "r"), pclose);
  ASSERT_NE(p, nullptr);
  char buf[256] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p.get()), nullptr);
  EXPECT_EQ(std::string(buf), VersionLine() + "\n");
}

}  // namespace
}  // namespace tarnwick::cmd
