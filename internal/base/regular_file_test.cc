#include "internal/base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/oserror.h"

namespace tarnwick::base {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-regular-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Whatever a name in an agent's folder stands for, the open answers at
// once: a regular file (also through a link) opens with its size, anything
// else is refused without waiting for a writer or reading a byte.
TEST_F(RegularFileTest, OpensRegularFilesAndRefusesTheRestAtOnce) {
  std::ofstream(Path("session.jsonl")) << "{}\n{}\n";
  fs::create_symlink(Path("session.jsonl"), Path("link.jsonl"));
  ASSERT_EQ(::mkfifo(Path("fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(Path("fifo.jsonl"), Path("fifo-link.jsonl"));
  fs::create_symlink("/dev/zero", Path("zero.jsonl"));
  fs::create_directory(Path("dir.jsonl"));
  struct {
    const char* name;
    std::string path;
    bool no_follow;
    int64_t size;      // -1: refused
    const char* want;  // the refusal's message after "open <path>: "
  } cases[] = {
      {"regular file", Path("session.jsonl"), false, 6, ""},
      {"link to a regular file", Path("link.jsonl"), false, 6, ""},
      {"link, not followed", Path("link.jsonl"), true, -1, "too many levels of symbolic links"},
      {"FIFO", Path("fifo.jsonl"), false, -1, "not a regular file"},
      {"link to a FIFO", Path("fifo-link.jsonl"), false, -1, "not a regular file"},
      {"link to /dev/zero", Path("zero.jsonl"), false, -1, "not a regular file"},
      {"/dev/null", "/dev/null", false, -1, "not a regular file"},
      {"directory", Path("dir.jsonl"), false, -1, "not a regular file"},
      {"missing", Path("missing.jsonl"), false, -1, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RegularFile> got = OpenRegularFile(c.path, {.no_follow = c.no_follow});
    if (c.size >= 0) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->size, c.size);
      EXPECT_GT(got->mtime, 0);
      EXPECT_EQ(::fcntl(got->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads of the file block as usual";
      char buf[16];
      EXPECT_EQ(::read(got->fd.get(), buf, sizeof buf), 6);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "open " + c.path + ": " + c.want);
    EXPECT_EQ(got.status().Is(ErrNotRegularFile()), std::string(c.want) == "not a regular file");
    EXPECT_EQ(IsNotExist(got.status()), std::string(c.name) == "missing");
    errno = 0;
    EXPECT_FALSE(OpenRegularFd(c.path, {.no_follow = c.no_follow}).valid());
    EXPECT_NE(errno, 0);
  }
}

TEST_F(RegularFileTest, ReadBudgetIsWhatTheFileHoldsPastTheOffsetPlusTheSlack) {
  std::ofstream(Path("f")) << std::string(1000, 'x');
  Result<RegularFile> f = OpenRegularFile(Path("f"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadBudget(f->fd.get()), 1000 + kReadSlack);
  ASSERT_EQ(::lseek(f->fd.get(), 400, SEEK_SET), 400);
  EXPECT_EQ(ReadBudget(f->fd.get()), 600 + kReadSlack);
  // Past the end (the file shrank): the slack alone.
  ASSERT_EQ(::lseek(f->fd.get(), 5000, SEEK_SET), 5000);
  EXPECT_EQ(ReadBudget(f->fd.get()), kReadSlack);
  // A pipe has no size to go by: no bound.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(ReadBudget(p[0]), -1);
  ::close(p[0]);
  ::close(p[1]);
}

// A read at an offset gives exactly the bytes asked for, or says why not:
// the file ending first, or the read's own failure with its errno.
TEST_F(RegularFileTest, ReadExactlyAtGivesTheBytesOrWhyNot) {
  std::ofstream(Path("f")) << "0123456789";
  Result<RegularFile> f = OpenRegularFile(Path("f"));
  ASSERT_TRUE(f.ok());
  std::string got(4, '\0');
  ASSERT_TRUE(ReadExactlyAt(f->fd.get(), 3, got.data(), got.size()).ok());
  EXPECT_EQ(got, "3456");
  ASSERT_TRUE(ReadExactlyAt(f->fd.get(), 10, got.data(), 0).ok());

  std::string past(4, '\0');
  Status early = ReadExactlyAt(f->fd.get(), 8, past.data(), past.size());
  EXPECT_EQ(early.message(), "the file ends early");

  Status bad = ReadExactlyAt(-1, 0, past.data(), past.size());
  EXPECT_EQ(bad.native_code(), EBADF) << bad.message();
}

}  // namespace
}  // namespace tarnwick::base
