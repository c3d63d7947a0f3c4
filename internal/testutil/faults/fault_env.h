// FaultEnv: a base::Env that passes every operation to another one and
// makes chosen operations on chosen files fail with a chosen errno (ENOSPC,
// EIO, EACCES), the way a full or failing disk would. A failing write first
// writes half of its data, as a write cut off by a full disk does. Safe from
// any number of threads.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_ENV_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_ENV_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"

namespace tarnwick::testutil {

class FaultEnv final : public base::Env {
 public:
  // kCreate is an open that would make a file that is not there (O_CREAT,
  // and every OpenTemp), as a disk with no inode left refuses it; files
  // that are there open as before.
  enum class Op { kOpen, kWrite, kFsync, kClose, kRename, kRemove, kRead, kCreate };

  // `target` (none: base::DefaultEnv()) must outlive this one.
  explicit FaultEnv(base::Env* target = nullptr);

  // From now on `op` on a file whose path ends with `path_suffix` ("" for
  // every file; for a rename either name; kOpen and kCreate cover OpenTemp,
  // matched on the template) fails with errno `err`: the first
  // `from_nth` - 1 such operations pass, and every one after them fails, as
  // on a disk that has filled up.
  void FailOn(Op op, std::string path_suffix, int err, int from_nth = 1);
  // No operation fails any more (the disk has room again).
  void Clear();
  // How many operations failed by injection so far.
  int injected() const;

  base::Result<base::UniqueFd> Open(const std::string& path, int flags, mode_t mode) override;
  base::Result<base::UniqueFd> OpenTemp(std::string& path_template, int flags) override;
  base::Status Write(int fd, const std::string& path, std::string_view data) override;
  base::Status Fsync(int fd, const std::string& path) override;
  base::Status Close(base::UniqueFd fd, const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Remove(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;

 private:
  struct Fault {
    Op op;
    std::string path_suffix;
    int err;
    int to_pass;  // matching operations still to let through
  };
  // The errno to fail `op` on `path` (or `other`) with, or 0; counts it.
  int Take(Op op, const std::string& path, const std::string& other = "");

  base::Env& target_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;  // guarded by mu_
  int injected_ = 0;           // guarded by mu_
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_ENV_H_
