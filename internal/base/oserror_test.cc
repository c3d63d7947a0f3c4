/*
 * Checks that errors made from errno values keep their number and kind once Wrapf has put context
 * before the message. One table covers the lower-case text and a second the C library's own;
 * statuses that carry no errno come last.
 */
#include "internal/base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::base {
namespace {

TEST(OsErrorTest, LowerCaseTextAndErrnoThroughWrapping) {
  struct {
    int err;
    const char* text;
    Status::Code code;
  } cases[] = {
      {ENOENT, "no such file or directory", Status::Code::kNotFound},
      {EACCES, "permission denied", Status::Code::kIOError},
      {ELOOP, "too many levels of symbolic links", Status::Code::kIOError},
      {EISDIR, "is a directory", Status::Code::kIOError},
      {ENOSPC, "no space left on device", Status::Code::kNoSpace},
      {EDQUOT, "disk quota exceeded", Status::Code::kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The wrapper's text and ": " go in front, so ENOENT reads "open /x: no such file or
    // directory", while the checks below must still find the inner error's number.
    Status s = Wrapf(ErrnoStatus(c.err), "open {}", "/x");
    EXPECT_EQ(s.message(), std::string("open /x: ") + c.text);
    EXPECT_EQ(ErrnoOf(s), c.err);
    EXPECT_EQ(IsNotExist(s), c.err == ENOENT);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.origin(), Status::Origin::kErrno);
    EXPECT_EQ(s.native_code(), c.err);
  }
  // The C library's own text, with the same number and kind.
  const struct {
    int err;
    const char* text;
  } c_texts[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
  };
  for (const auto& c : c_texts) {
    SCOPED_TRACE(c.text);
    Status s = Wrapf(CErrnoStatus(c.err), "open {}", "/x");
    EXPECT_EQ(s.message(), std::string("open /x: ") + c.text);
    EXPECT_EQ(ErrnoOf(s), c.err);
    EXPECT_EQ(s.native_code(), c.err);
    EXPECT_EQ(s.IsNotFound(), c.err == ENOENT);
    EXPECT_EQ(CErrnoText(c.err), c.text);
  }
  // Neither an error made from plain text nor an OK status carries an ErrnoDetail, so both give 0.
  EXPECT_EQ(ErrnoOf(Status::Error("plain")), 0);
  EXPECT_EQ(ErrnoOf(Status::OK()), 0);
}

}  // namespace
}  // namespace tarnwick::base
