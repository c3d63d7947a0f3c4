/*
 * Checks the process functions against real programs, mostly /bin/sh scripts, and so needs Linux
 * with /proc mounted. Scripts report back through files in a temporary directory, since a detached
 * program or a grandchild offers no other channel; AwaitLine polls such a file until a line is
 * complete. What the kernel knows of a process (state, session, descriptors, directory) is read
 * from /proc or asked by pid. Conditions that come about in another process are polled with a
 * bound rather than checked once.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/procfs.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::proc {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A file that cannot be opened reads as empty text, so AwaitLine treats "not there yet" like
// "nothing written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to 20 s for `path` to hold a whole line.
std::string AwaitLine(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::string text = ReadFile(path);
    // The final newline shows that the writer got to the end of its line; without this check a pid
    // could be read half written.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Empty text means the time ran out. Callers assert on it before they parse the line.
  return "";
}

// A process that no longer runs: gone, or a zombie nobody reaps.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may contain some itself, so the last ')' counts.
  // In "42 (a) b) Z 1" the state letter is two characters after it.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The cases cover both streams in one output, output kept from a failing child, an end by signal,
// and a standard input that is at its end at once because Run leaves it at /dev/null.
TEST(RunTest, CollectsOutputAndReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string output;
    std::string error;  // empty: OK
  } cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"printf partial; exit 3", "partial", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"read line || echo 'no input'", "no input\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string output;
    base::Status st = proc::Run(base::Context::Background(), Sh(c.script), &output);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error);
    EXPECT_EQ(output, c.output);
  }
  std::string output;
  // The exec error arrives through the report pipe; without that the caller would see only "exit
  // status 127".
  EXPECT_EQ(proc::Run(base::Context::Background(), {"/nonexistent/program"}, &output).message(),
            "fork/exec /nonexistent/program: no such file or directory");
}

TEST(RunTest, TimeLimitAndContextKillTheChild) {
  std::string output;
  base::Status limited =
      proc::Run(base::Context::Background(), Sh("echo started; exec sleep 60"), &output, milliseconds(300));
  // The message names argv[0], the shell, although the shell has by then replaced itself with
  // sleep.
  EXPECT_EQ(limited.message(), "/bin/sh: killed after 300ms");
  // Output read before the kill is kept.
  EXPECT_EQ(output, "started\n");

  base::WithCancelResult cancel = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel.cancel();
  });
  output.clear();
  // No limit is given, so only the cancel can end the 60 s sleep early. The result has to be the
  // context's error and not "signal: killed".
  base::Status cancelled = proc::Run(cancel.ctx, Sh("exec sleep 60"), &output);
  canceller.join();
  EXPECT_TRUE(cancelled.Is(base::kErrCanceled)) << cancelled.message();
}

// A script's shell has no job control, so its background sleep stays in the shell's group and the
// signal to the group reaches it.
TEST(ChildTest, KillEndsTheWholeProcessGroup) {
  testutil::TempDir dir;
  const std::string pid_file = dir.File("grandchild.pid");
  // The child starts a grandchild of its own, then waits.
  auto child = Child::Start(Sh("sleep 60 & echo $! > " + pid_file + "; wait"));
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The pid is written once the grandchild has been forked, so the group checks below have a
  // process to look at.
  const std::string line = AwaitLine(pid_file);
  ASSERT_FALSE(line.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  EXPECT_EQ(::getpgid(grandchild), (*child)->pid()) << "the grandchild is in the child's group";
  EXPECT_NE(::getpgid((*child)->pid()), ::getpgid(0)) << "the child has a group of its own";

  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  bool ended = false;
  // Wait covers only the child. The grandchild is not this process's to wait for, so its end is
  // polled for up to 20 s.
  for (int i = 0; i < 2000 && !(ended = Ended(grandchild)); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived the kill";
  (*child)->Kill();  // after the wait: nothing is signalled
}

TEST(ChildTest, TerminateLetsTheChildShutDownInOrder) {
  testutil::TempDir dir;
  const std::string ready = dir.File("ready");
  const std::string cleaned = dir.File("cleaned");
  // The child traps SIGTERM, does its clean-up and exits 3: a terminate is a
  // request the child sees, not a kill.
  auto child = Child::Start(Sh("trap 'echo done > " + cleaned + "; exit 3' TERM; echo up > " + ready +
                               "; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The trap is set before "up" is written. A SIGTERM sent earlier could meet the default action
  // and end the shell with "signal: terminated".
  ASSERT_FALSE(AwaitLine(ready).empty());
  (*child)->Terminate();
  // -1 is only a start value; the checks below show that Wait stored the raw status along with
  // returning the error.
  int raw = -1;
  EXPECT_EQ((*child)->Wait(&raw).message(), "exit status 3");
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3);
  EXPECT_EQ(ReadFile(cleaned), "done\n");
  (*child)->Terminate();  // after the wait: nothing is signalled
}

TEST(ChildTest, OutputDescriptorsAndEnvironment) {
  testutil::TempDir dir;
  const std::string out_path = dir.File("out");
  // Close-on-exec on this descriptor does not keep it from the child, because the copy made at
  // descriptor 1 does not carry the flag.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Options options;
  options.stdout_fd = fd;
  // One new name and one that is normally inherited: HOME has to show the given value and not this
  // process's own.
  options.env = {"TW_PROC_ADDED=added", "HOME=/replaced"};
  auto child = Child::Start(Sh("echo \"$TW_PROC_ADDED $HOME\"; echo to-null >&2"), options);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.status().message();
  EXPECT_TRUE((*child)->Wait().ok());
  // The exact match also shows that "to-null" did not land here: stderr_fd is left at -1 and goes
  // to /dev/null.
  EXPECT_EQ(ReadFile(out_path), "added /replaced\n");
}

TEST(ChildTest, StandardInputAndDroppedVariables) {
  testutil::TempDir dir;
  const std::string in_path = dir.File("in");
  { std::ofstream(in_path) << "from stdin\n"; }
  ::setenv("TW_DROPPED_SECRET", "s1", 1);
  ::setenv("TW_KEPT", "kept", 1);
  // cat echoes its input; env prints its environment in order.
  for (const std::string& program : {std::string("/bin/cat"), std::string("/usr/bin/env")}) {
    // Both passes use the same path; O_TRUNC removes what the previous program wrote.
    const std::string out_path = dir.File("out");
    int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Options options;
    options.stdin_fd = in;
    options.stdout_fd = out;
    // The prefix matches TW_DROPPED_SECRET but not TW_KEPT, so one variable goes and the other
    // stays.
    options.drop_env_prefixes = {"TW_DROPPED_"};
    options.env = {"TW_LAST=1"};
    auto child = Child::Start({program}, options);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(child.ok()) << child.status().message();
    EXPECT_TRUE((*child)->Wait().ok());
    const std::string got = ReadFile(out_path);
    if (program == "/bin/cat") {
      EXPECT_EQ(got, "from stdin\n");
    } else {
      // The newlines on both sides demand a whole line, so a longer name ending in TW_KEPT would
      // not match.
      EXPECT_NE(got.find("\nTW_KEPT=kept\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("TW_DROPPED_SECRET"), std::string::npos) << got;
      // The added variable comes after every inherited one.
      EXPECT_TRUE(got.ends_with("\nTW_LAST=1\n")) << got;
    }
  }
  ::unsetenv("TW_DROPPED_SECRET");
  ::unsetenv("TW_KEPT");
}

// The script writes to a temporary name and then renames it, so the awaited file never shows a
// partly copied stat line.
TEST(LaunchDetachedTest, ProgramRunsInASessionOfItsOwnAndIsNotOurChild) {
  testutil::TempDir dir;
  const std::string stat_file = dir.File("stat");
  // Its /proc stat line: field 4 is the parent, field 6 the session.
  ASSERT_TRUE(LaunchDetached(Sh("cat /proc/$$/stat > " + stat_file + ".tmp && mv " + stat_file + ".tmp " +
                                stat_file + "; echo >> " + stat_file))
                  .ok());
  const std::string line = AwaitLine(stat_file);
  ASSERT_FALSE(line.empty());
  // The text after the last ')' and a space begins at field 3, the state; the reads that follow
  // take fields 4, 5 and 6.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(ppid, ::getpid());
  EXPECT_NE(session, ::getsid(0));

  // The failure happens two forks away, yet the errno comes back through the pipe both processes
  // inherited, with the same text as from Run.
  EXPECT_EQ(LaunchDetached({"/nonexistent/program"}).message(),
            "fork/exec /nonexistent/program: no such file or directory");
}

TEST(LaunchDetachedTest, InheritsNothingButNullStreamsAndRunsInTheGivenDirectory) {
  testutil::TempDir dir;
  const std::string work = dir.File("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  const std::string pid_file = dir.File("pid");
  // A descriptor this process holds without close-on-exec must not reach
  // the program (a listening socket would otherwise outlive the server).
  int leaked = ::open(dir.File("held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  // The three descriptors stay at -1, which is why /dev/null is expected at 0, 1 and 2 further
  // down.
  Options options;
  options.dir = work;
  base::Status st = LaunchDetached(
      Sh("echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + "; exec sleep 30"),
      options);
  ::close(leaked);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string line = AwaitLine(pid_file);
  ASSERT_FALSE(line.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(line));
  // The shell execs sleep; wait until the image has changed.
  std::string comm;
  for (int i = 0; i < 2000 && comm != "sleep\n"; ++i) {
    comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm != "sleep\n") std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(comm, "sleep\n");
  // The list must match exactly, so it also proves that the report pipe is closed in the running
  // program.
  const std::vector<std::pair<int, std::string>> want = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  // sleep opens and closes its locale files as it starts; an inherited
  // descriptor would stay.
  std::vector<std::pair<int, std::string>> fds;
  // Tries for about 2 s; the comparison after the loop then shows the last list seen if it still
  // differs.
  for (int i = 0; i < 200 && (fds = testutil::OpenFds(pid)) != want; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(fds, want);
  char cwd[4096];
  // readlink adds no terminating zero, so the text is built from the returned length n.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
  ASSERT_GT(n, 0);
  // Both sides are made canonical because the kernel reports the resolved path, while the
  // temporary directory may be reached through a symbolic link.
  EXPECT_EQ(std::filesystem::weakly_canonical(std::string(cwd, static_cast<size_t>(n))),
            std::filesystem::weakly_canonical(work));
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "the program runs in a session of its own";
  ::kill(pid, SIGKILL);

  // /bin/true could be started, so only the directory can fail. This takes the path of the
  // negative number, which StartError words as "chdir".
  options.dir = dir.File("missing");
  EXPECT_EQ(LaunchDetached({"/bin/true"}, options).message(),
            "chdir " + options.dir + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::proc
