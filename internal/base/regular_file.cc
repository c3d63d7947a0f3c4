/*
 * Opens a path without waiting, then judges the opened descriptor by its status before handing it
 * out with its size, time and identity. The helpers serve the reads that follow: one bounds how
 * much to take, one picks the time to store with the bytes read, and one reads an exact range.
 */
#include "internal/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/oserror.h"
#include "internal/base/step_hook.h"

namespace tarnwick::base {

namespace {

// Never destroyed: a test's thread may still call it at exit.
TestHook<const std::string&>& OpenHook() {
  static auto* hook = new TestHook<const std::string&>;
  return *hook;
}

}  // namespace

void SetOpenHookForTesting(std::function<void(const std::string& path)> hook) {
  OpenHook().Set(std::move(hook));
}

const Status& ErrNotRegularFile() {
  static const Status* const kErr = new Status(NewSentinel("not a regular file"));
  return *kErr;
}

Result<RegularFile> OpenRegularFile(const std::string& path, RegularFileOptions options) {
  // O_NOCTTY keeps a terminal opened under this name from becoming the process's controlling
  // terminal before the type check refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.no_follow) flags |= O_NOFOLLOW;
  RegularFile out;
  out.fd.reset(::open(path.c_str(), flags));
  if (!out.fd.valid()) return Wrapf(ErrnoStatus(errno), "open {}", path);
  struct stat st;
  // Asks the descriptor rather than the path, so the figures belong to the opened file even if the
  // name is replaced meanwhile.
  if (::fstat(out.fd.get(), &st) != 0) return Wrapf(ErrnoStatus(errno), "stat {}", path);
  if (!S_ISREG(st.st_mode)) return Wrapf(ErrNotRegularFile(), "open {}", path);
  // Reads of a regular file never wait anyway; the flag goes so that no
  // reader ever sees EAGAIN from it.
  const int fl = ::fcntl(out.fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  OpenHook()(path);
  return out;
}

UniqueFd OpenRegularFd(const std::string& path, RegularFileOptions options) {
  Result<RegularFile> opened = OpenRegularFile(path, options);
  if (opened.ok()) return std::move(opened->fd);
  const int err = ErrnoOf(opened.status());
  errno = err != 0 ? err : EINVAL;
  return UniqueFd();
}

int64_t ReadBudget(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // A failed seek gives -1 and counts as offset 0. For 1000 bytes at offset 400 this is 600; at
  // offset 5000 it is -4000, which the next line raises to 0.
  const int64_t held = static_cast<int64_t>(st.st_size) - std::max<int64_t>(at, 0);
  return std::max<int64_t>(held, 0) + kReadSlack;
}

int64_t MtimeOfRead(int fd, int64_t before_size, int64_t before_mtime, int64_t size) {
  if (before_size == size) return before_mtime;
  struct stat st;
  // Suppose 100 bytes before and 150 read: a file now holding 150 gives its current time, but one
  // already at 180 keeps the earlier time.
  if (::fstat(fd, &st) != 0 || static_cast<int64_t>(st.st_size) != size) return before_mtime;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

Status ReadExactlyAt(int fd, uint64_t offset, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    // An interrupted call has read nothing, so the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoStatus(errno);
    // Zero bytes with some still wanted means the end of the file; without this return the loop
    // would never finish.
    if (got == 0) return Status::Error("the file ends early");
    p += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return Status::OK();
}

}  // namespace tarnwick::base
