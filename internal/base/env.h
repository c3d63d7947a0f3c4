// Env: the file operations that code which must survive a failing disk
// goes through, so that a test can make any one of them fail
// (testutil::FaultEnv) and check what the code does then.
//
// DefaultEnv() is the operating system's. Errors name the operation and
// the file, "open <path>: <cause>", the cause being the errno status
// (base::ErrnoOf tells which; FileErrorCause gives it alone to a caller that
// names the operation in words of its own). Implementations must be safe
// from any number of threads at once; DefaultEnv() keeps no state.
#ifndef TARNWICK_INTERNAL_BASE_ENV_H_
#define TARNWICK_INTERNAL_BASE_ENV_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::base {

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with `flags` (O_CLOEXEC is added) and, for a file it creates,
  // `mode` (less the umask).
  virtual Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) = 0;
  // mkostemp(3): makes a new file (mode 0600 less the umask), opened for
  // reading and writing with `flags` (O_CLOEXEC is added), named
  // `path_template` with its trailing "XXXXXX" replaced, which it writes
  // back there. The error names the template as it then stands.
  virtual Result<UniqueFd> OpenTemp(std::string& path_template, int flags) = 0;
  // Writes all of `data` at the offset of `fd`, the open file `path`. On an
  // error part of `data` may have been written.
  virtual Status Write(int fd, const std::string& path, std::string_view data) = 0;
  // fsync(2) of `fd`, the open file (or folder) `path`: what was written to
  // it is on the disk once this returns OK.
  virtual Status Fsync(int fd, const std::string& path) = 0;
  // Closes `fd` (the open file `path`) and reports close(2)'s error, by
  // which a file system may report a write that failed late.
  virtual Status Close(UniqueFd fd, const std::string& path) = 0;
  // rename(2): replaces `to` in one step.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // unlink(2). A missing file is an error too (IsNotExist holds).
  virtual Status Remove(const std::string& path) = 0;
  // The whole content of the file `path`.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
};

// The operating system's file operations. Never destroyed.
Env& DefaultEnv();

// The error the Env functions report for errno `err` of operation `op`
// ("open", "write", ...) on `path`: "<op> <path>: <errno text>".
Status FileError(std::string_view op, const std::string& path, int err);

// The errno error that an error of the Env functions carries, without its
// "<op> <path>": ErrnoStatus's text, or with `c_text` the C library's
// (CErrnoStatus). An error that carries no errno is returned as it is.
Status FileErrorCause(const Status& err, bool c_text = false);

// env.Remove(path), a missing file being no error.
Status RemoveIfExists(Env& env, const std::string& path);

// Makes `path` afresh for reading and writing (removing a file an earlier
// run left there) and removes its name at once, so that the file and its
// space live only as long as the descriptor. An error says "removing
// <path>: <cause>" or "making <path>: <cause>".
Result<UniqueFd> OpenUnnamedScratch(Env& env, const std::string& path);

// Writes `data` to `path` through a temporary file beside it (`path` with
// ".tmp" appended, created with `mode`) renamed over `path`, so that a
// reader sees the old content or the new, never a part. On an error the
// temporary file is removed and `path` is left as it was.
Status WriteFileAtomically(Env& env, const std::string& path, std::string_view data, mode_t mode);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_ENV_H_
