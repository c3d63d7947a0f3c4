// Content hashes and the engine's path helpers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/sync/engine.h"

namespace tarnwick::sync {

base::Result<std::string> ComputeHash(std::istream& in) {
  base::Sha256Hasher hasher;
  std::string buf(256 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) return base::Errorf("read error");
  return hasher.FinishHex();
}

namespace {

// Hashes what `fd` yields from its offset, at most `limit` bytes; the number
// of bytes hashed, or the read's error.
base::Result<int64_t> HashFrom(int fd, const std::string& path, int64_t limit, base::Sha256Hasher& hasher) {
  // One buffer per thread, left uninitialised: a fresh zeroed megabyte per
  // file costs more than hashing a typical session file.
  constexpr size_t kBufSize = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf_storage(new char[kBufSize]);
  char* buf = buf_storage.get();
  int64_t done = 0;
  while (done < limit) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(limit - done, kBufSize)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrapf(base::ErrnoStatus(errno), "hashing {}", path);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf, static_cast<size_t>(n)));
    done += n;
  }
  return done;
}

}  // namespace

base::Result<std::string> ComputeFileHash(const std::string& path) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path);
  if (!opened.ok()) return base::Wrapf(opened.status().cause(), "opening {}", path);
  const base::UniqueFd fd_owner = std::move(opened->fd);
  // A file that grows while it is hashed is hashed up to its size at open
  // plus the slack.
  base::Sha256Hasher hasher;
  TW_RETURN_IF_ERROR(HashFrom(fd_owner.get(), path, opened->size + base::kReadSlack, hasher).status());
  return hasher.FinishHex();
}

base::Result<std::string> ComputeFilePrefixHash(const std::string& path, int64_t size) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path);
  if (!opened.ok()) return base::Wrapf(opened.status().cause(), "opening {}", path);
  const base::UniqueFd fd_owner = std::move(opened->fd);
  base::Sha256Hasher hasher;
  TW_ASSIGN_OR_RETURN(int64_t done, HashFrom(fd_owner.get(), path, size, hasher));
  if (done < size) return base::Errorf("hashing {}: the file ends before {} bytes", path, size);
  return hasher.FinishHex();
}

std::optional<std::string> isUnder(std::string_view root, std::string_view path) {
  std::optional<std::string> rel = base::RelPath(base::CleanPath(root), base::CleanPath(path));
  if (!rel) return std::nullopt;
  if (*rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

std::string findContainingDir(const std::vector<std::string>& roots, std::string_view path) {
  for (const std::string& root : roots) {
    if (!root.empty() && isUnder(root, path)) return root;
  }
  return "";
}

}  // namespace tarnwick::sync
