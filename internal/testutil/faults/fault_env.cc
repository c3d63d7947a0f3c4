/*
 * Puts a list of failure rules in front of another Env. Each file operation first asks Take
 * whether a rule applies: a non-zero errno becomes a FileError, and zero sends the call on to the
 * target. The rules and the failure count share one mutex, which is held only inside Take and the
 * small setters and getters, not during the file operation itself.
 */
#include "internal/testutil/faults/fault_env.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::testutil {

namespace {

std::string_view FaultOpName(FaultEnv::Op op) {
  switch (op) {
    case FaultEnv::Op::kOpen:
      return "open";
    case FaultEnv::Op::kWrite:
      return "write";
    case FaultEnv::Op::kFsync:
      return "fsync";
    case FaultEnv::Op::kClose:
      return "close";
    case FaultEnv::Op::kRename:
      return "rename";
    case FaultEnv::Op::kRemove:
      return "remove";
    case FaultEnv::Op::kRead:
      return "read";
    case FaultEnv::Op::kCreate:
      return "open";
  }
  return "?";
}

}  // namespace

FaultEnv::FaultEnv(base::Env* target) : target_(target != nullptr ? *target : base::DefaultEnv()) {}

void FaultEnv::FailOn(Op op, std::string path_suffix, int err, int from_nth) {
  std::lock_guard lock(mu_);
  // With `from_nth` 3 the rule stores 2, so two matches pass and the third fails; 1, 0 or a
  // negative number stores 0 and fails the first match.
  faults_.push_back(Fault{op, std::move(path_suffix), err, from_nth > 1 ? from_nth - 1 : 0});
}

void FaultEnv::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

int FaultEnv::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

int FaultEnv::Take(Op op, const std::string& path, const std::string& other) {
  std::lock_guard lock(mu_);
  for (Fault& f : faults_) {
    if (f.op != op) continue;
    if (!path.ends_with(f.path_suffix) && (other.empty() || !other.ends_with(f.path_suffix))) continue;
    if (f.to_pass > 0) {
      --f.to_pass;
      // The search goes on, so a later rule can still fail this operation, and one operation may
      // count down several rules. A rule that has reached 0 stays there and fails each later match
      // until Clear.
      continue;
    }
    ++injected_;
    return f.err;
  }
  return 0;
}

base::Result<base::UniqueFd> FaultEnv::Open(const std::string& path, int flags, mode_t mode) {
  if (int err = Take(Op::kOpen, path)) return base::FileError(FaultOpName(Op::kOpen), path, err);
  // The file must be missing before Take is asked, or opening files that exist would use up the
  // passes of a kCreate rule.
  if ((flags & O_CREAT) != 0 && ::access(path.c_str(), F_OK) != 0) {
    if (int err = Take(Op::kCreate, path)) return base::FileError(FaultOpName(Op::kCreate), path, err);
  }
  return target_.Open(path, flags, mode);
}

base::Result<base::UniqueFd> FaultEnv::OpenTemp(std::string& path_template, int flags) {
  // kOpen is asked first; if it fails the call, the kCreate rules are not counted down. The
  // template is matched as the caller passed it, before the target sees it.
  for (Op op : {Op::kOpen, Op::kCreate}) {
    if (int err = Take(op, path_template)) return base::FileError(FaultOpName(op), path_template, err);
  }
  return target_.OpenTemp(path_template, flags);
}

base::Status FaultEnv::Write(int fd, const std::string& path, std::string_view data) {
  // Half is rounded down: of 9 bytes, 4 are written. The result of that short write is dropped
  // because the caller must get the injected errno.
  if (int err = Take(Op::kWrite, path)) {
    (void)target_.Write(fd, path, data.substr(0, data.size() / 2));
    return base::FileError(FaultOpName(Op::kWrite), path, err);
  }
  return target_.Write(fd, path, data);
}

base::Status FaultEnv::Fsync(int fd, const std::string& path) {
  if (int err = Take(Op::kFsync, path)) return base::FileError(FaultOpName(Op::kFsync), path, err);
  return target_.Fsync(fd, path);
}

base::Status FaultEnv::Close(base::UniqueFd fd, const std::string& path) {
  if (int err = Take(Op::kClose, path)) {
    // The descriptor is closed all the same, as close(2) does on an error.
    (void)target_.Close(std::move(fd), path);
    return base::FileError(FaultOpName(Op::kClose), path, err);
  }
  return target_.Close(std::move(fd), path);
}

base::Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (int err = Take(Op::kRename, from, to))
    return base::FileError(FaultOpName(Op::kRename), from + " " + to, err);
  return target_.Rename(from, to);
}

base::Status FaultEnv::Remove(const std::string& path) {
  if (int err = Take(Op::kRemove, path)) return base::FileError(FaultOpName(Op::kRemove), path, err);
  return target_.Remove(path);
}

base::Result<std::string> FaultEnv::ReadFile(const std::string& path) {
  if (int err = Take(Op::kRead, path)) return base::FileError(FaultOpName(Op::kRead), path, err);
  return target_.ReadFile(path);
}

}  // namespace tarnwick::testutil
