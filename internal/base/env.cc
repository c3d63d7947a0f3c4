/*
 * Implements the file operations of Env with POSIX calls and builds a few file helpers on top of
 * them. Failures become a Status wrapping the errno with the operation and path, and
 * FileErrorCause recovers the bare cause so that a helper can put its own wording around it. The
 * helpers reach the file system only through the Env they are given, so another implementation can
 * stand in for the POSIX one.
 */
#include "internal/base/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/base/oserror.h"

namespace tarnwick::base {

namespace {

class PosixEnv final : public Env {
 public:
  Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) override {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.valid()) return FileError("open", path, errno);
    return fd;
  }

  Result<UniqueFd> OpenTemp(std::string& path_template, int flags) override {
    // mkostemp writes the chosen name over the trailing XXXXXX in place, so after success
    // path_template holds the real path.
    UniqueFd fd(::mkostemp(path_template.data(), flags | O_CLOEXEC));
    if (!fd.valid()) return FileError("open", path_template, errno);
    return fd;
  }

  // write may accept only part of the data, so the written prefix is cut off and the rest tried
  // again. Of 10 bytes with 4 accepted, the next call gets the last 6.
  Status Write(int fd, const std::string& path, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError("write", path, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  Status Fsync(int fd, const std::string& path) override {
    if (::fsync(fd) != 0) return FileError("fsync", path, errno);
    return Status::OK();
  }

  // Takes the descriptor by value, so the caller has given it up even when closing reports an
  // error.
  Status Close(UniqueFd fd, const std::string& path) override {
    if (int err = fd.Close(); err != 0) return FileError("close", path, err);
    return Status::OK();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return FileError("rename", from + " " + to, errno);
    return Status::OK();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return FileError("remove", path, errno);
    return Status::OK();
  }

  Result<std::string> ReadFile(const std::string& path) override {
    TW_ASSIGN_OR_RETURN(UniqueFd fd, Open(path, O_RDONLY, 0));
    std::string out;
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError("read", path, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

}  // namespace

Env& DefaultEnv() {
  // Built on first use and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static PosixEnv* env = new PosixEnv();
  return *env;
}

Status FileError(std::string_view op, const std::string& path, int err) {
  return Status::Wrap(ErrnoStatus(err), std::string(op) + " " + path);
}

// Drops the operation and path from a FileError and keeps the errno, in the C library's wording if
// c_text is set. An error that carries no errno is returned unchanged.
Status FileErrorCause(const Status& err, bool c_text) {
  const int code = ErrnoOf(err);
  if (code == 0) return err;
  return c_text ? CErrnoStatus(code) : ErrnoStatus(code);
}

// A file that is already gone counts as success, while other failures are passed on.
Status RemoveIfExists(Env& env, const std::string& path) {
  Status st = env.Remove(path);
  return IsNotExist(st) ? Status::OK() : st;
}

Result<UniqueFd> OpenUnnamedScratch(Env& env, const std::string& path) {
  if (Status st = RemoveIfExists(env, path); !st.ok())
    return Status::Wrap(FileErrorCause(st), "removing " + path);
  // O_EXCL makes the open fail if something took the name again after the removal, so an existing
  // file is never opened here.
  Result<UniqueFd> fd = env.Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return Status::Wrap(FileErrorCause(fd.status()), "making " + path);
  // Once unlinked the file has no name, but it lives on until its last descriptor is closed, so
  // nothing is left to clean up even after a crash.
  if (Status st = env.Remove(path); !st.ok()) return Status::Wrap(FileErrorCause(st), "removing " + path);
  return fd;
}

// Writes to a sibling file and renames it over the target. Both names are in one directory, so the
// rename replaces the target in a single step, and readers see either the old contents or the new.
Status WriteFileAtomically(Env& env, const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  Status st = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(UniqueFd fd, env.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (Status written = env.Write(fd.get(), tmp, data); !written.ok()) return written;
    // Closed before the rename so that an error reported only at close still keeps the old file in
    // place.
    TW_RETURN_IF_ERROR(env.Close(std::move(fd), tmp));
    return env.Rename(tmp, path);
  }();
  // The lambda has returned, so its descriptor is already closed. The result of this cleanup is
  // ignored in order to report the first error.
  if (!st.ok()) (void)env.Remove(tmp);
  return st;
}

}  // namespace tarnwick::base
