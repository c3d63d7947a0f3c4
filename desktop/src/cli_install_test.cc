// The command-line install with stand-in shipped programs (shell scripts
// that print a version, print something else, fail or hang) in temporary
// homes, and once with the real program.
#include "desktop/src/cli_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "desktop/src/test_programs.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/update.h"

namespace tarnwick::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Program(const std::string& said) { return "#!/bin/sh\n" + said + "\n"; }
// The version is the second word, where CliVersion looks for it; the words after it should be
// ignored.
std::string Prints(const std::string& version) {
  return Program("echo 'tarnwick " + version + " (commit abc, built now)'");
}

// Gives each test its own temporary folder, with shipped programs under app/ and the home under
// home/. Ship and Installed set up the two sides, and Run performs the install and returns the
// logged lines in order.
class CliInstallTest : public ::testing::Test {
 protected:
  // The execute bit is needed: a script that cannot be started would count as having no version.
  std::string Ship(const std::string& name, const std::string& script) {
    const std::string p = dir().Write("app/" + name, script);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string Dest() const { return dir().File("home/.local/bin/tarnwick"); }
  // Puts a copy at the destination beforehand, as if an earlier install had left it there.
  std::string Installed(const std::string& script) {
    const std::string p = dir().Write("home/.local/bin/tarnwick", script);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Fills in only what a test left unset. An empty string in `home` or `wrapper_dir` is a value
  // and stays, whereas an empty `path_env` is replaced by one that holds the destination folder,
  // which keeps the PATH hint out of the result.
  std::vector<std::string> Run(CliInstallOptions o = {}) {
    if (!o.wrapper_dir) o.wrapper_dir = dir().Mkdir("app");
    if (!o.home) o.home = dir().Mkdir("home");
    if (o.path_env.empty()) o.path_env = "/usr/bin:" + dir().File("home/.local/bin");
    std::vector<std::string> lines;
    InstallCli(o, [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }
  // A new wrapper folder and home.
  void Fresh() { holder_ = std::make_unique<testutil::TempDir>("desktop-cli-install"); }

  // Held by pointer so that Fresh can swap the folder in the middle of a test; paths from Dest()
  // change with it.
  std::unique_ptr<testutil::TempDir> holder_ = std::make_unique<testutil::TempDir>("desktop-cli-install");
  testutil::TempDir& dir() const { return *holder_; }
};

TEST_F(CliInstallTest, FirstRunInstallsThenNothingForTheSameVersion) {
  Ship("tarnwick", Prints("v0.9.3"));
  EXPECT_THAT(Run(), ElementsAre("[tarnwick] Installed CLI v0.9.3 to " + Dest()));
  ASSERT_TRUE(fs::exists(Dest()));
  EXPECT_EQ(testutil::ReadFile(Dest()), Prints("v0.9.3"));
  struct stat st {};
  ASSERT_EQ(::stat(Dest().c_str(), &st), 0);
  // The whole permission set is compared, so a mode narrowed by the umask would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(Dest() + ".tmp"));
  // Both sides now report v0.9.3, so InstallCli returns before it logs anything.
  EXPECT_THAT(Run(), IsEmpty());
}

// Each row pairs a shipped program with an optional installed copy and gives the lines logged and
// whether the destination ends up with the shipped script.
TEST_F(CliInstallTest, Decisions) {
  struct Case {
    const char* name;
    std::string shipped_as;
    std::string shipped;
    // nullopt means that no copy is there before the run.
    std::optional<std::string> installed;
    std::vector<std::string> want;  // "{dest}" stands for the destination
    bool copied;
  };
  // Ends with status 0, but its first word is not "tarnwick", so it has no version.
  const std::string other = Program("echo 'something else'");
  // Prints a proper version and then ends with status 3, which must discard that version. The row
  // using it therefore expects "Installed" and not "Updated".
  const std::string failing = Program("echo 'tarnwick v0.9.3'; exit 3");
  const Case cases[] = {
      {"another version is updated",
       "tarnwick",
       Prints("v0.9.4"),
       Prints("v0.9.3"),
       {"[tarnwick] Updated CLI v0.9.4 to {dest}"},
       true},
      {"a copy printing something else is replaced",
       "tarnwick",
       Prints("v0.9.4"),
       other,
       {"[tarnwick] Installed CLI v0.9.4 to {dest}"},
       true},
      {"a failing copy is replaced",
       "tarnwick",
       Prints("v0.9.4"),
       failing,
       {"[tarnwick] Installed CLI v0.9.4 to {dest}"},
       true},
      {"the target name is found",
       std::string(kShippedTargetName),
       Prints("v1.0.0"),
       std::nullopt,
       {"[tarnwick] Installed CLI v1.0.0 to {dest}"},
       true},
      {"a version without v",
       "tarnwick",
       Prints("1.2.3"),
       std::nullopt,
       {"[tarnwick] Installed CLI v1.2.3 to {dest}"},
       true},
      {"shipped version unknown, no copy",
       "tarnwick",
       other,
       std::nullopt,
       {"[tarnwick] Installed CLI vunknown to {dest}"},
       true},
      {"shipped version unknown, a copy",
       "tarnwick",
       other,
       Prints("v0.9.3"),
       {"[tarnwick] could not determine sidecar version, skipping CLI install"},
       false},
      {"nothing shipped",
       "not-tarnwick",
       Prints("v0.9.3"),
       std::nullopt,
       {"[tarnwick] could not locate sidecar binary, skipping CLI install"},
       false},
  };
  for (const Case& c : cases) {
    // Without a new folder, the copy made by one row would be the installed copy of the next.
    Fresh();
    Ship(c.shipped_as, c.shipped);
    if (c.installed) Installed(*c.installed);
    std::vector<std::string> want;
    for (std::string line : c.want) {
      // 6 is the length of "{dest}". The path is put in here because it is known only once Fresh
      // has made this row's folder.
      if (size_t at = line.find("{dest}"); at != std::string::npos) line.replace(at, 6, Dest());
      want.push_back(line);
    }
    EXPECT_EQ(Run(), want) << c.name;
    if (c.copied) {
      // The scripts differ in their text, so equal contents show which program is at the
      // destination.
      EXPECT_EQ(testutil::ReadFile(Dest()), c.shipped) << c.name;
    } else if (c.installed) {
      EXPECT_EQ(testutil::ReadFile(Dest()), *c.installed) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(Dest())) << c.name;
    }
  }
}

// With `exec` the sleep takes over the shell's process, so the kill at the limit hits the sleep
// itself and leaves no child behind. The first run finds no copy and installs the hanging script;
// in the second both sides hang, and an unknown shipped version with a copy present is refused.
TEST_F(CliInstallTest, AHangingProgramCountsAsNoVersion) {
  Ship("tarnwick", Program("exec sleep 600"));
  CliInstallOptions o;
  o.version_limit = std::chrono::milliseconds(300);
  EXPECT_THAT(Run(o), ElementsAre("[tarnwick] Installed CLI vunknown to " + Dest()));
  EXPECT_THAT(Run(o), ElementsAre("[tarnwick] could not determine sidecar version, skipping CLI install"));
}

// The two files report different versions, so both the log line and the copied contents tell which
// name was taken.
TEST_F(CliInstallTest, TheTargetNameComesFirst) {
  Ship(std::string(kShippedTargetName), Prints("v2.0.0"));
  Ship("tarnwick", Prints("v1.0.0"));
  EXPECT_THAT(Run(), ElementsAre("[tarnwick] Installed CLI v2.0.0 to " + Dest()));
  EXPECT_EQ(testutil::ReadFile(Dest()), Prints("v2.0.0"));
}

TEST_F(CliInstallTest, Switches) {
  Ship("tarnwick", Prints("v0.9.3"));
  struct Case {
    const char* name;
    std::optional<std::string> skip;
    std::optional<bool> to_path;
    bool installs;
  };
  // Only the exact text "1" or a setting of false stops the install; "true", "01" and an empty
  // value do not.
  const Case cases[] = {
      {"skip 1", "1", std::nullopt, false},
      {"setting false", std::nullopt, false, false},
      {"skip true", "true", std::nullopt, true},
      {"skip 01", "01", std::nullopt, true},
      {"skip empty", "", true, true},
  };
  for (const Case& c : cases) {
    // Removes what the previous row installed. With the same version still in place, a run would
    // be silent whatever the switches say.
    fs::remove(Dest());
    CliInstallOptions o;
    o.skip = c.skip;
    o.install_to_path = c.to_path;
    // Run has to come before the check of the destination below; an empty log here means that
    // InstallCli returned at a switch.
    EXPECT_EQ(Run(o).empty(), !c.installs) << c.name;
    EXPECT_EQ(fs::exists(Dest()), c.installs) << c.name;
  }
}

TEST_F(CliInstallTest, MissingHomeAndFolder) {
  Ship("tarnwick", Prints("v0.9.3"));
  CliInstallOptions no_home;
  // Empty and not nullopt, because Run would replace nullopt with the test's own home.
  no_home.home = "";
  EXPECT_THAT(Run(no_home),
              ElementsAre("[tarnwick] could not determine home directory, skipping CLI install"));
  CliInstallOptions no_dir;
  no_dir.wrapper_dir = "";
  EXPECT_THAT(Run(no_dir), ElementsAre("[tarnwick] could not locate sidecar binary, skipping CLI install"));
}

TEST_F(CliInstallTest, AFolderInTheWayFails) {
  Ship("tarnwick", Prints("v0.9.3"));
  // A plain file named .local makes creating .local/bin fail inside CopyInto. Only the start of
  // the message is compared, as the rest comes from the system.
  dir().Write("home/.local", "a file where the folder goes");
  std::vector<std::string> lines = Run();
  // Stops the test on a wrong count, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[tarnwick] CLI install failed: "));
}

TEST_F(CliInstallTest, PathHint) {
  Ship("tarnwick", Prints("v0.9.3"));
  CliInstallOptions o;
  // The folder on PATH differs from the real one by a single trailing character, so a search for a
  // mere substring would find it and wrongly drop the hint.
  o.path_env = "/usr/bin:" + dir().File("home/.local/bin2");
  const std::string folder = dir().File("home/.local/bin");
  EXPECT_THAT(Run(o),
              ElementsAre("[tarnwick] Installed CLI v0.9.3 to " + Dest(),
                          "[tarnwick] " + folder +
                              " is not on your PATH; add it (for instance in ~/.profile) to run tarnwick in "
                              "a terminal"));
}

TEST(PathEntries, WholeEntriesOnly) {
  struct Case {
    const char* path;
    bool want;
  };
  // Covers the entry at the start and the end, a trailing slash, longer and shorter neighbours, a
  // difference in case, and PATH values with empty entries only.
  const Case cases[] = {
      {"/home/a/.local/bin", true},
      {"/usr/bin:/home/a/.local/bin", true},
      {"/home/a/.local/bin:/usr/bin", true},
      {"/home/a/.local/bin/", true},
      {"/home/a/.local/bin2", false},
      {"/home/a/.local/bin2:/usr/bin", false},
      {"/x/home/a/.local/bin", false},
      {"/home/a/.local", false},
      {"/home/A/.local/bin", false},
      {"", false},
      {"::", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathHasEntry(c.path, "/home/a/.local/bin"), c.want) << c.path;
}

TEST(CliVersion, RealAndStandInPrograms) {
  testutil::TempDir dir("desktop-cli-version");
  auto program = [&](const std::string& name, const std::string& body) {
    const std::string p = dir.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  // In the "blanks around" row the doubled backslashes leave the escapes to the shell's printf, so
  // the program prints real tabs and newlines.
  const Case cases[] = {
      {"usual", "echo 'tarnwick v0.9.3 (commit abc, built x)'", "v0.9.3"},
      {"blanks around", "printf '  \\ttarnwick \\t v1.0.0\\n\\n'", "v1.0.0"},
      {"one word", "echo tarnwick", std::nullopt},
      {"another program", "echo 'other v1'", std::nullopt},
      {"a failing end", "echo 'tarnwick v1'; exit 1", std::nullopt},
      {"only on standard error", "echo 'tarnwick v1' >&2", std::nullopt},
      {"Tarnwick capitalised", "echo 'Tarnwick v1'", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CliVersion(program(c.name, c.body)), c.want) << c.name;
  // A path with nothing behind it gives nullopt, the same result as a program that fails.
  EXPECT_EQ(CliVersion(dir.File("missing")), std::nullopt);

  // The real program (built with the whole tree).
  std::optional<std::string> real = CliVersion(testkit::TarnwickBinary());
  // ASSERT and not EXPECT, because the next line dereferences the value.
  ASSERT_TRUE(real) << testkit::TarnwickBinary() << " gave no version: build the tarnwick target first";
  EXPECT_FALSE(update::extractBaseSemver(*real).empty()) << *real;
}

// The script prints a valid version line before it hangs, so nullopt shows that reaching the limit
// outweighs output already read. `exec` keeps the process id that the shell wrote to the file, so
// the id read back is that of the sleep.
TEST(CliVersion, AHangingProgramIsKilledAtTheLimit) {
  testutil::TempDir dir("desktop-cli-hang");
  const std::string pid_file = dir.File("pid");
  const std::string p =
      dir.Write("hangs", "#!/bin/sh\necho $$ > " + pid_file + "\necho 'tarnwick v9'\nexec sleep 600\n");
  ::chmod(p.c_str(), 0755);
  // The call below uses the default limit, and the time bounds after it rest on this value.
  EXPECT_EQ(kVersionLimit, std::chrono::milliseconds(5000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CliVersion(p), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // Allows 100 ms below the limit; the upper bound is loose for slow machines but far under the
  // 600 seconds of the sleep.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(60)) << "the program was not ended at the limit";
  const pid_t pid = std::stoi(testutil::ReadFile(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still exist, so this also checks that CliVersion collected it.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging program still runs";
}

}  // namespace
}  // namespace tarnwick::desktop
