// What the program loads when it starts: the libraries that only a few
// commands need (the HTTP client, PostgreSQL's client, the archive reader,
// the CPU profiler, and what they pull in) are opened by those commands, so
// that every other command starts without paying the dynamic loader for them.
#include <gtest/gtest.h>

#include <string>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"

namespace tarnwick::cmd {
namespace {

TEST(ProgramStartTest, LoadsNoLibraryThatOnlySomeCommandsUse) {
  testing::TempHome home;
  // The dynamic loader lists what it maps for the program, then stops.
  testing::RunResult r = testing::RunBinary(testing::TarnwickBinary(), {"version"}, home.path(),
                                            {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The listing is the loader's: it names what every command needs.
  for (const char* present : {"libc.so.6", "libsqlite3.so"}) {
    EXPECT_NE(r.out.find(present), std::string::npos) << present << " missing from\n" << r.out;
  }
  for (const char* absent : {"libcurl", "libpq", "libarchive", "libprofiler", "libxml2", "libicu", "libldap",
                             "libgssapi", "libssh"}) {
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << " loaded at start:\n" << r.out;
  }
}

}  // namespace
}  // namespace tarnwick::cmd
