/*
 * Takes whole-file locks on the file beside an index and, on a conflict, searches /proc for the
 * processes that have that file open. Shared and TryExclusive both try without waiting first, so
 * that the holders can be described; only Shared then blocks. The descriptor in fd_ carries the
 * hold from one call to the next.
 */
#include "internal/db/sql/index_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"

namespace tarnwick::db {

namespace {

constexpr size_t kCommandLineLimit = 200;

// One whole-file lock request on `fd`; 0 or the errno value.
int setIndexLock(int fd, short type, bool wait) {
  // The braces also zero l_pid, which the F_OFD commands require: any other value fails with
  // EINVAL.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 means up to the end of the file however far it grows, so even an empty file can be
  // locked.
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    // A signal can interrupt the wait; the request is then made again instead of failing.
    if (errno != EINTR) return errno;
  }
}

// POSIX allows either error for a lock that another holder blocks.
bool conflicting(int err) { return err == EAGAIN || err == EACCES; }

base::Result<base::UniqueFd> openLockFile(base::Env& env, const std::string& path) {
  // Both access modes are needed: a shared lock wants a readable descriptor, an exclusive one a
  // writable descriptor. O_NOFOLLOW makes a symbolic link at this path an error.
  base::Result<base::UniqueFd> fd = env.Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd.ok()) return base::Wrapf(base::FileErrorCause(fd.status()), "opening index lock {}", path);
  return fd;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process's command line, its program named by its last path element;
// "" when it cannot be read.
std::string commandLineOf(const std::string& pid) {
  base::UniqueFd fd(::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  std::vector<std::string> args;
  std::string arg;
  for (ssize_t i = 0; i < n; ++i) {
    // Each argument ends in a NUL: "/usr/bin/tool\0-v\0" becomes "tool -v".
    if (buf[i] == '\0') {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(buf[i]);
    }
  }
  // The last argument has no NUL when the read stopped at the buffer's 1024 bytes.
  if (!arg.empty()) args.push_back(std::move(arg));
  if (args.empty()) return "";
  std::string out = base::BaseName(args[0]);
  for (size_t i = 1; i < args.size(); ++i) out += " " + args[i];
  if (out.size() > kCommandLineLimit) out = out.substr(0, kCommandLineLimit) + "...";
  return out;
}

// Whether the process `pid` has the file (dev, ino) open, leaving out
// `skip_fd` of this process.
bool hasFileOpen(const std::string& pid, const struct stat& want, bool self, int skip_fd) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(fds)) {
    const std::string_view name = e->d_name;
    if (!allDigits(name)) continue;
    // Descriptor numbers mean something only within their own process, so the skip applies to this
    // one alone.
    if (self && std::atoi(e->d_name) == skip_fd) continue;
    struct stat st;
    // stat follows the /proc link to the open file itself; device and inode identify it whatever
    // path it was opened by.
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

std::string IndexLock::PathFor(std::string_view index_path) { return std::string(index_path) + ".lock"; }

base::Result<IndexLock> IndexLock::Shared(std::string_view index_path, const IndexLockWait& on_wait,
                                          base::Env& env) {
  const std::string path = PathFor(index_path);
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, openLockFile(env, path));
  int err = setIndexLock(fd.get(), F_RDLCK, /*wait=*/false);
  if (conflicting(err)) {
    if (on_wait) on_wait(DescribeHolders(index_path, fd.get()));
    err = setIndexLock(fd.get(), F_RDLCK, /*wait=*/true);
  }
  if (err != 0) return base::Wrapf(base::ErrnoStatus(err), "locking index {}", path);
  return IndexLock(std::move(fd), env);
}

base::Status IndexLock::TryExclusive(std::string_view index_path) {
  base::UniqueFd opened;
  int fd = fd_.get();
  if (!fd_.valid()) {
    // Until the lock is granted the new descriptor belongs to this local, so a refusal closes it
    // and fd_ stays empty.
    TW_ASSIGN_OR_RETURN(opened, openLockFile(*env_, PathFor(index_path)));
    fd = opened.get();
  }
  const int err = setIndexLock(fd, F_WRLCK, /*wait=*/false);
  if (conflicting(err)) {
    return base::Errorf("the index is open in another process ({})", DescribeHolders(index_path, fd));
  }
  if (err != 0) return base::Wrapf(base::ErrnoStatus(err), "locking index {}", PathFor(index_path));
  if (opened.valid()) fd_ = std::move(opened);
  return base::Status::OK();
}

void IndexLock::Downgrade() {
  // While this hold is exclusive no other can exist, so the change to shared meets no conflict and
  // needs no wait.
  if (fd_.valid()) (void)setIndexLock(fd_.get(), F_RDLCK, /*wait=*/false);
}

std::string IndexLock::DescribeHolders(std::string_view index_path, int own_fd) {
  struct stat want;
  // With no usable descriptor, such as -1, the file is looked up by its path instead.
  if (::fstat(own_fd, &want) != 0 && ::stat(PathFor(index_path).c_str(), &want) != 0) {
    return "another process";
  }
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> holders;
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(proc)) {
      const std::string pid = e->d_name;
      // An open descriptor is what counts here, not a granted lock, so a process still waiting in
      // Shared is listed too.
      if (!allDigits(pid) || !hasFileOpen(pid, want, pid == self, own_fd)) continue;
      const std::string command = commandLineOf(pid);
      holders.push_back(command.empty() ? "pid " + pid : "pid " + pid + ": " + command);
    }
    ::closedir(proc);
  }
  if (holders.empty()) return "another process";
  std::string out;
  for (const std::string& h : holders) {
    if (!out.empty()) out += "; ";
    out += h;
  }
  return out;
}

}  // namespace tarnwick::db
