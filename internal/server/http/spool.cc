#include "internal/server/http/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/server/http/budget.h"

namespace tarnwick::server::internal {

namespace {

// A file in `dir` that no name leads to: O_TMPFILE where the file system
// has it, else a named one unlinked at once (a process killed in between
// leaves one empty file, named for what it was).
base::Result<base::UniqueFd> OpenUnnamed(const std::string& dir) {
  std::string where = dir;
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::temp_directory_path(ec).string();
    if (ec) where = "/tmp";
  }
  std::error_code ec;
  if (std::filesystem::create_directories(where, ec)) {
    ::chmod(where.c_str(), 0700);
  }
  base::UniqueFd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  const int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    return base::Wrapf(base::ErrnoStatus(err), "creating a file for the request body in {}", where);
  }
  std::string name = base::JoinPath(where, "request-body-XXXXXX");
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return base::Wrapf(base::ErrnoStatus(errno), "creating a file for the request body in {}", where);
  }
  ::unlink(name.c_str());
  return fd;
}

base::Status WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrapf(base::ErrnoStatus(errno), "writing the request body to its file");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

}  // namespace

const base::Status& ErrBodyNoRoom() {
  static const base::Status err = base::NewSentinel("not enough memory for requests in flight");
  return err;
}

BodySpool::BodySpool(std::shared_ptr<MemoryAccount> account, size_t memory_bytes, std::string dir,
                     int64_t expected)
    : account_(std::move(account)), memory_bytes_(memory_bytes), dir_(std::move(dir)) {
  // A declared length that fits is held in one piece from the start; a
  // longer one goes to the file from its first byte.
  if (expected > 0 && static_cast<uint64_t>(expected) > memory_bytes_) {
    to_file_ = true;
  } else if (expected > 0) {
    const size_t n = static_cast<size_t>(expected);
    if (account_ == nullptr || account_->TryCharge(n)) {
      mem_.reserve(n);
      charged_ = n;
    }
  }
}

BodySpool::~BodySpool() {
  if (account_ != nullptr) account_->Release(charged_);
}

base::Status BodySpool::Spill() {
  TW_ASSIGN_OR_RETURN(file_, OpenUnnamed(dir_));
  TW_RETURN_IF_ERROR(WriteAllTo(file_.get(), mem_));
  std::string().swap(mem_);
  if (account_ != nullptr) account_->Release(charged_);
  charged_ = 0;
  return base::Status::OK();
}

base::Status BodySpool::Append(std::string_view data) {
  if (data.empty()) return base::Status::OK();
  if (!spooled()) {
    const size_t need = size_ + data.size();
    bool keep = !to_file_ && need <= memory_bytes_;
    if (keep && need > charged_) {
      // Grown as a string grows, and charged for what it takes.
      const size_t want = std::min(std::max(need, 2 * charged_), memory_bytes_);
      keep = account_ == nullptr || account_->TryCharge(want - charged_);
      if (keep) {
        mem_.reserve(want);
        charged_ = want;
      }
    }
    if (keep) {
      mem_.append(data);
      size_ = need;
      return base::Status::OK();
    }
    TW_RETURN_IF_ERROR(Spill());
  }
  TW_RETURN_IF_ERROR(WriteAllTo(file_.get(), data));
  size_ += data.size();
  return base::Status::OK();
}

base::Result<std::string> BodySpool::Take() {
  if (!spooled()) {
    // The charge goes with the bytes: the account keeps it until the
    // request ends.
    charged_ = 0;
    return std::move(mem_);
  }
  base::UniqueFd file = std::move(file_);
  if (account_ != nullptr && !account_->Charge(size_)) return ErrBodyNoRoom();
  std::string body(size_, '\0');
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::pread(file.get(), body.data() + got, body.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const base::Status err = n < 0 ? base::ErrnoStatus(errno) : base::Errorf("the file is shorter");
      if (account_ != nullptr) account_->Release(size_);
      return base::Wrapf(err, "reading the request body back");
    }
    got += static_cast<size_t>(n);
  }
  return body;
}

}  // namespace tarnwick::server::internal
