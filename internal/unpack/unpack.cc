#include "internal/unpack/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/unpack/libarchive.h"

namespace tarnwick::unpack {

namespace {

base::Status Errno(std::string_view op, const std::string& path, int e) {
  return base::Wrapf(base::CErrnoStatus(e), "{} {}", op, path);
}

// How often a TempFile or TempFolder is made again when a sweep of another
// process took it between its making and its lock.
constexpr int kMakeAttempts = 8;

// Locks a temporary file or folder just made at `path` through `fd`, and
// checks that `path` still names it: a RemoveUnheldTemps that ran between
// the making and the lock may have removed it. 0, or the errno value
// (ENOENT when it was taken and a new one must be made).
int LockAsMade(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return errno;
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? ENOENT : errno;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 0 : ENOENT;
}

// `prefix`, six characters of mkstemp's alphabet, then `suffix`.
bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr size_t kRandom = 6;
  if (name.size() != prefix.size() + kRandom + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), kRandom)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

base::Status LibraryError(const LibArchive& la, struct archive* a) {
  const char* msg = la.archive_error_string(a);
  return base::Status::Error(msg != nullptr ? msg : "archive read error");
}

// Copies the current entry's data into `path`, adding to *written and
// failing once the total would pass `max_bytes` (0: no bound).
base::Status WriteEntry(const LibArchive& la, struct archive* a, const std::string& path, mode_t mode,
                        int64_t max_bytes, int64_t* written) {
  TW_RETURN_IF_ERROR(MkdirAll(base::DirName(path)));
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return Errno("open", path, errno);
  base::Status st;
  while (true) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = la.archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      st = LibraryError(la, a);
      break;
    }
    if (max_bytes > 0 && static_cast<uint64_t>(*written) + size > static_cast<uint64_t>(max_bytes)) {
      st = base::Errorf("archive too large: more than {} bytes unpacked", max_bytes);
      break;
    }
    st = WriteAll(file.get(), std::string_view(static_cast<const char*>(buf), size), path);
    if (!st.ok()) break;
    *written += static_cast<int64_t>(size);
  }
  if (int err = file.Close(); err != 0 && st.ok()) st = Errno("close", path, err);
  return st;
}

}  // namespace

void Archive::Closer::operator()(struct archive* a) const { api->archive_read_free(a); }

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

base::Result<Archive> Archive::Open(const std::string& path, Format format) {
  const base::Result<const LibArchive*>& lib = LoadLibArchive();
  if (!lib.ok()) return lib.status();
  const LibArchive& la = **lib;
  std::unique_ptr<struct archive, Closer> a(la.archive_read_new(), Closer{&la});
  if (a == nullptr) return base::Status::Error("out of memory");
  if (format == Format::kZip) {
    la.archive_read_support_format_zip_seekable(a.get());
  } else {
    la.archive_read_support_filter_gzip(a.get());
    la.archive_read_support_format_tar(a.get());
  }
  if (la.archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return LibraryError(la, a.get());
  return Archive(std::move(a), format);
}

std::string TempFolderDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : base.string();
}

std::string TempFileDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

base::Result<std::unique_ptr<TempFolder>> TempFolder::Make(std::string_view prefix) {
  const std::string dir = TempFolderDir();
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = base::JoinPath(dir, std::string(prefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return Errno("mkdtemp", tmpl, errno);
    base::UniqueFd lock(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int err = lock.valid() ? LockAsMade(lock.get(), tmpl) : errno;
    if (err == 0) return std::unique_ptr<TempFolder>(new TempFolder(std::move(tmpl), std::move(lock)));
    if (err != ENOENT || attempt >= kMakeAttempts) return Errno("locking", tmpl, err);
  }
}

void TempFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
  lock_.reset();
}

base::Result<std::unique_ptr<TempFile>> TempFile::Make(std::string_view prefix, std::string_view suffix) {
  const std::string dir = TempFileDir();
  for (int attempt = 0;; ++attempt) {
    std::string path = base::JoinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
    base::UniqueFd file(::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!file.valid()) return Errno("mkstemp", path, errno);
    // A descriptor of the same open file: the lock stays when the caller
    // closes the writing one.
    base::UniqueFd lock(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    int err = lock.valid() ? LockAsMade(lock.get(), path) : errno;
    if (err == 0) {
      return std::unique_ptr<TempFile>(new TempFile(std::move(path), std::move(file), std::move(lock)));
    }
    if (err != ENOENT || attempt >= kMakeAttempts) return Errno("locking", path, err);
  }
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

std::vector<std::string> RemoveUnheldTemps(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix, TempKind kind) {
  std::vector<std::string> removed;
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return removed;
  int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    return removed;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(listing)) {
    if (IsTempName(e->d_name, prefix, suffix)) names.emplace_back(e->d_name);
  }
  ::closedir(listing);

  const uid_t self = ::geteuid();
  for (const std::string& name : names) {
    // O_NONBLOCK: a FIFO of that name must not hold the start-up.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == TempKind::kFolder ? O_DIRECTORY : 0);
    base::UniqueFd fd(::openat(dir_fd.get(), name.c_str(), flags));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    const bool shape =
        kind == TempKind::kFolder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
    if (!shape || st.st_uid != self || (st.st_mode & 077) != 0) continue;
    // Held by the process that made it, which is alive.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now;
    if (::fstatat(dir_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    const std::string path = base::JoinPath(dir, name);
    if (kind == TempKind::kFile) {
      if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0) continue;
    } else {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) continue;
    }
    removed.push_back(path);
  }
  return removed;
}

base::Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status();
    return Errno("mkdir", path, ENOTDIR);
  }
  const std::string parent = base::DirName(path);
  if (parent != path) TW_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Errno("mkdir", path, errno);
  }
  return base::Status();
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errno("write", path, errno);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return base::Status();
}

base::Status Extract(Archive& archive, const ExtractOptions& options) {
  struct archive* a = archive.handle();
  const LibArchive& la = archive.api();
  int64_t entries = 0;
  int64_t written = 0;
  // The cleaned targets of the link entries skipped so far, with their names.
  std::vector<std::pair<std::string, std::string>> skipped_links;
  auto fail = [&](std::string_view name, const base::Status& cause) {
    return options.entry_error ? options.entry_error(name, cause) : cause;
  };
  while (true) {
    struct archive_entry* e = nullptr;
    int r = la.archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return base::Status();
    if (r < ARCHIVE_WARN) return LibraryError(la, a);
    const char* raw = la.archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    if (options.max_entries > 0 && ++entries > options.max_entries) {
      return fail(name, base::Errorf("archive too large: more than {} entries", options.max_entries));
    }
    auto target = options.target(name);
    if (!target.ok()) return fail(name, target.status());
    // A link is never created, so no later entry can write through one; an
    // entry that would have gone through a skipped one is refused.
    const std::string cleaned = base::CleanPath(*target);
    for (const auto& [link_target, link_name] : skipped_links) {
      if (cleaned == link_target ||
          (cleaned.size() > link_target.size() && cleaned.compare(0, link_target.size(), link_target) == 0 &&
           cleaned[link_target.size()] == '/')) {
        return fail(name, base::Errorf("entry passes through skipped link {}", link_name));
      }
    }
    const mode_t type = la.archive_entry_filetype(e);
    if (la.archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      if (options.refuse_links) return fail(name, base::Status::Error("link entry not allowed"));
      skipped_links.emplace_back(cleaned, name);
      continue;
    }
    if (type == AE_IFDIR) {
      if (base::Status st = MkdirAll(*target); !st.ok()) return fail(name, st);
      continue;
    }
    if (type != AE_IFREG) continue;
    // An entry whose stated size passes the bound is refused before a byte
    // of it is written; the count of bytes written still holds the bound
    // when the stated size is missing or false.
    if (options.max_bytes > 0 && la.archive_entry_size_is_set(e) &&
        static_cast<uint64_t>(written) +
                static_cast<uint64_t>(std::max<la_int64_t>(la.archive_entry_size(e), 0)) >
            static_cast<uint64_t>(options.max_bytes)) {
      return fail(name, base::Errorf("archive too large: more than {} bytes unpacked", options.max_bytes));
    }
    const mode_t mode = options.keep_permissions ? (la.archive_entry_perm(e) & 0777) : 0666;
    if (base::Status st = WriteEntry(la, a, *target, 0666, options.max_bytes, &written); !st.ok()) {
      return fail(name, st);
    }
    // The open's mode passes through the umask; a kept mode is exact.
    if (options.keep_permissions && ::chmod(target->c_str(), mode) != 0) {
      return fail(name, Errno("chmod", *target, errno));
    }
  }
}

}  // namespace tarnwick::unpack
