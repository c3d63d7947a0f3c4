/*
 * Reads a regular file into a string in 64 KiB chunks, after checking its type on the opened
 * descriptor, so that the file checked is the file read.
 */
#include "internal/permissions/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"

namespace tarnwick::permissions::internal {

namespace {
constexpr size_t kMaxSettingsBytes = size_t{64} << 20;
}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so the type check below
  // is reached and can refuse it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return base::Status::Wrap(base::ErrnoStatus(errno), "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "stat " + path);
  if (S_ISDIR(st.st_mode)) return base::Status::Wrap(base::ErrnoStatus(EISDIR), "read " + path);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Wrap(base::ErrnoStatus(errno), "read " + path);
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds the limit; exactly 64 MiB is still accepted.
    if (out.size() + static_cast<size_t>(n) > kMaxSettingsBytes) {
      return base::Errorf("read {}: file larger than 64 MiB", path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tarnwick::permissions::internal
