#include "internal/server/local/served_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/base/step_hook.h"

namespace tarnwick::server {

namespace {

// Never destroyed: a test's thread may still call it at exit.
base::TestHook<const std::string&>& SwapHook() {
  static auto* hook = new base::TestHook<const std::string&>;
  return *hook;
}

}  // namespace

void SetServedFileSwapHookForTesting(std::function<void(const std::string& real)> hook) {
  SwapHook().Set(std::move(hook));
}

base::Result<std::string> RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Wrapf(base::ErrnoStatus(errno), "resolve {}", path);
  }
  return std::string(buf);
}

bool PathUnder(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

const base::Status& ErrServedFileMoved() {
  static const base::Status* const kErr = new base::Status(base::NewSentinel("file changed while opened"));
  return *kErr;
}

const base::Status& ErrServedFileTooLarge() {
  static const base::Status* const kErr = new base::Status(base::NewSentinel("file too large"));
  return *kErr;
}

base::Result<ServedFile> OpenServedFile(const std::string& real) {
  // What the name is, before it is opened: opening a device already acts
  // on it, and a FIFO's open waits for a writer.
  struct stat pre {};
  if (::lstat(real.c_str(), &pre) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", real);
  if (S_ISLNK(pre.st_mode)) return base::Wrapf(ErrServedFileMoved(), "open {}", real);
  if (!S_ISREG(pre.st_mode)) return base::Wrapf(base::ErrNotRegularFile(), "open {}", real);
  SwapHook()(real);
  // Should a FIFO or a link take the file's place since, the open neither
  // waits for a writer nor follows the link.
  ServedFile out;
  out.fd.reset(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!out.fd.valid()) {
    if (errno == ELOOP) return base::Wrapf(ErrServedFileMoved(), "open {}", real);
    return base::Wrapf(base::ErrnoStatus(errno), "open {}", real);
  }
  if (::fstat(out.fd.get(), &out.st) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", real);
  if (!S_ISREG(out.st.st_mode)) return base::Wrapf(base::ErrNotRegularFile(), "open {}", real);
  // The descriptor must still name the checked path: a folder on the way
  // may have been swapped for a link since it was resolved.
  const std::string link = "/proc/self/fd/" + std::to_string(out.fd.get());
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) != real) {
    return base::Wrapf(ErrServedFileMoved(), "open {}", real);
  }
  // Reads of a regular file never wait; the flag goes so that no read
  // sees EAGAIN.
  if (const int fl = ::fcntl(out.fd.get(), F_GETFL); fl >= 0) {
    (void)::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return out;
}

base::Result<std::string> ReadServedFile(const ServedFile& file, int64_t max_bytes) {
  if (file.st.st_size > max_bytes) return ErrServedFileTooLarge();
  // Room for what the file held at open and one byte more, so that a file
  // that grew is seen to have grown; more room as it turns out to hold
  // more (a file whose size says nothing, as in /proc), never past one
  // byte over the limit.
  const size_t cap = static_cast<size_t>(max_bytes) + 1;
  std::string body(std::min(static_cast<size_t>(std::max<off_t>(file.st.st_size, 0)) + 1, cap), '\0');
  size_t got = 0;
  while (true) {
    if (got == body.size()) {
      if (body.size() == cap) break;
      body.resize(std::min(body.size() * 2, cap));
    }
    const ssize_t k = ::read(file.fd.get(), body.data() + got, body.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Wrapf(base::ErrnoStatus(errno), "read");
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  if (got > static_cast<size_t>(max_bytes)) return ErrServedFileTooLarge();
  body.resize(got);
  return body;
}

std::size_t ServedFileContent::size() const {
  return static_cast<std::size_t>(std::max<off_t>(file_.st.st_size, 0));
}

bool ServedFileContent::ReadAt(std::size_t offset, std::size_t n, std::string* out) const {
  out->resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(file_.fd.get(), out->data() + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

bool ServedFileContent::WriteRange(ResponseWriter& w, std::size_t offset, std::size_t n) const {
  // A quarter MiB at a time: the piece the connection sends at once.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::string piece;
  while (n > 0) {
    const std::size_t take = std::min(n, kPiece);
    if (!ReadAt(offset, take, &piece)) return false;
    if (!w.Write(piece)) return false;
    offset += take;
    n -= take;
  }
  return true;
}

std::string ServedFileContent::Head(std::size_t n) const {
  std::string out;
  const std::size_t take = std::min(n, size());
  if (!ReadAt(0, take, &out)) return "";
  return out;
}

}  // namespace tarnwick::server
