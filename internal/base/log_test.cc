/*
 * Checks the logger and the console functions by pointing them at temporary files or a callback
 * and comparing what arrives. The log target is shared by the whole process, so the fixture sets
 * it back to standard error after each test. Log lines begin with a time that differs between
 * runs, so only its shape is checked and the text is compared from position 20 on. Console output
 * is caught one level lower, by redirecting the file descriptor.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

// A file that cannot be opened reads as empty text, so it shows up as a wrong line count or text
// in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " with digits where digits belong.
bool HasTimePrefix(const std::string& line) {
  // The shape is 20 characters long, which is the 20 used by the substr and compare calls below.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// Points file descriptor `fd` at a temporary file for the life of the object.
class CaptureFd {
 public:
  // Flushing first sends text already buffered to the old target, not into the capture.
  CaptureFd(int fd, const std::string& path) : fd_(fd), path_(path) {
    std::fflush(nullptr);
    saved_ = dup(fd);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    ::close(f);
  }
  // Call exactly once: it puts the original descriptor back and closes the saved copy. The flush
  // has to precede dup2, or buffered text would miss the file.
  std::string Finish() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    ::close(saved_);
    return ReadFile(path_);
  }

 private:
  int fd_;
  std::string path_;
  int saved_;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closes the log file before its directory is removed, and drops a callback that may refer to
    // a finished test's locals.
    SetLogOutputStderr();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LogTest, LinesCarryTimeAndComponentPrefix) {
  const std::string path = dir_ + "/debug.log";
  { std::ofstream(path) << "earlier line\n"; }
  ASSERT_TRUE(SetLogOutputFile(path).ok());
  LogLine("plain");
  LogLine("already terminated\n");
  Logf("copied {} rows", 3);
  Logger("resync").Logf("swap {}", "done");
  Logger("").Line("no component");
  SetLogOutputStderr();

  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "earlier line");  // appended, not truncated
  const char* want[] = {"plain", "already terminated", "copied 3 rows", "resync: swap done", "no component"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_TRUE(HasTimePrefix(lines[i + 1]));
    EXPECT_EQ(lines[i + 1].substr(20), want[i]);
  }
}

TEST_F(LogTest, NewFileIsPrivateAndFailedOpenKeepsOutput) {
  const std::string path = dir_ + "/new.log";
  ASSERT_TRUE(SetLogOutputFile(path).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string bad = dir_ + "/missing/dir/x.log";
  // O_CREAT makes the file but not its parent directories, so this open fails and the log stays on
  // new.log.
  Status s = SetLogOutputFile(bad);
  EXPECT_EQ(s.message(), "open " + bad + ": no such file or directory");
  LogLine("still here");
  SetLogOutputDiscard();
  LogLine("not in the file");
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  const std::string path = dir_ + "/busy.log";
  ASSERT_TRUE(SetLogOutputFile(path).ok());
  constexpr int kThreads = 8, kLines = 200;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; payload is shared
    // and outlives them through the joins.
    threads.emplace_back([&, t] {
      Logger component("worker" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) component.Logf("{} {}", i, payload);
    });
  }
  // All threads must finish before the target changes, or late lines would go to standard error
  // and the count would fall short of 8 * 200 = 1600.
  for (auto& th : threads) th.join();
  SetLogOutputStderr();
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    ASSERT_TRUE(HasTimePrefix(l)) << l;
    // The time check above guarantees at least 20 characters; compare would throw if position 20
    // were past the end.
    ASSERT_EQ(l.compare(20, 6, "worker"), 0) << l;
    ASSERT_EQ(l.compare(l.size() - payload.size(), payload.size(), payload), 0) << l;
  }
}

TEST_F(LogTest, CallbackAndDiscard) {
  std::vector<std::string> got;
  // The view is copied into a string because the line it points to lives only for the call.
  SetLogOutputCallback([&](std::string_view l) { got.emplace_back(l); });
  LogLine("one");
  SetLogOutputDiscard();
  LogLine("dropped");
  SetLogOutputStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(20), "one\n");
}

TEST_F(LogTest, ConsoleAndWarnings) {
  CaptureFd out(STDOUT_FILENO, dir_ + "/stdout");
  ConsoleOut("Synced 3 sessions\n");
  ConsoleOut("no newline");
  // Finish runs before the check, so that a failure message reaches the real standard output.
  std::string stdout_text = out.Finish();
  EXPECT_EQ(stdout_text, "Synced 3 sessions\nno newline");

  CaptureFd err(STDERR_FILENO, dir_ + "/stderr");
  Warn("claude directory not found");
  Warnf("{} sessions skipped", 2);
  std::string stderr_text = err.Finish();
  EXPECT_EQ(stderr_text, "warning: claude directory not found\nwarning: 2 sessions skipped\n");
}

}  // namespace
}  // namespace tarnwick::base
