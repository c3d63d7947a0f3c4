// IndexLock: how the processes that write one index file keep out of each
// other's way when the file is replaced.
//
// A full resync builds a new file beside the index and renames it over the
// old one. A handle that still has the old file open goes on reading and
// writing the unlinked file: every star, rename or synced session it
// acknowledges afterwards vanishes when it closes. So every handle that may
// write holds a shared lock on "<index path>.lock" from before its first
// connection opens until it closes, and a full resync turns its own hold
// into an exclusive one, without waiting, before it builds anything. When
// that fails another handle has the index open, and the resync refuses
// (the text names the other processes). While the exclusive hold lasts
// (until the rebuilt file is open), a handle that opens the index waits,
// and then opens the new file.
//
// The locks are open-file-description locks (F_OFD_SETLK): two handles in
// one process exclude each other as two processes do, turning a shared
// hold into an exclusive one either succeeds or leaves the shared hold as
// it was, closing some other descriptor of the file drops nothing, and the
// kernel drops the locks of a process that ends however it ends. The lock
// file is never renamed or removed.
//
// Thread-safety: an IndexLock is used by one thread at a time (the handle
// guards it with its write token or uses it before it is shared).
#ifndef TARNWICK_INTERNAL_DB_SQL_INDEX_LOCK_H_
#define TARNWICK_INTERNAL_DB_SQL_INDEX_LOCK_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::db {

// Called once, with the holders' description, before a shared hold waits
// for an exclusive one to end.
using IndexLockWait = std::function<void(std::string_view holders)>;

class IndexLock {
 public:
  // Holds nothing; opens the lock file (TryExclusive) through `env`, which
  // must outlive the lock.
  IndexLock() = default;
  explicit IndexLock(base::Env& env) : env_(&env) {}
  IndexLock(IndexLock&&) = default;
  IndexLock& operator=(IndexLock&&) = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // "<index path>.lock".
  static std::string PathFor(std::string_view index_path);

  // A shared hold on the index's lock file (created with mode 0644 when
  // missing), waiting without a limit while another handle holds it
  // exclusively; the file is opened through `env`, which must outlive the
  // lock. Errors: "opening index lock <path>: <cause>", "locking index
  // <path>: <cause>".
  static base::Result<IndexLock> Shared(std::string_view index_path, const IndexLockWait& on_wait = nullptr,
                                        base::Env& env = base::DefaultEnv());

  // Turns the shared hold into an exclusive one when no other handle holds
  // the file, without waiting; a lock that holds nothing opens the file
  // first. Fails with "the index is open in another process (<holders>)"
  // when another handle holds it, keeping the shared hold.
  base::Status TryExclusive(std::string_view index_path);
  // Back to a shared hold.
  void Downgrade();
  // Gives up the hold and closes the file.
  void Release() { fd_.reset(); }

  bool held() const { return fd_.valid(); }

  // Who else has the lock file of `index_path` open, as "pid <n>: <command
  // line>" entries joined by "; " ("another process" when none can be
  // seen, such as processes of another user). `own_fd` is left out.
  static std::string DescribeHolders(std::string_view index_path, int own_fd);

 private:
  IndexLock(base::UniqueFd fd, base::Env& env) : env_(&env), fd_(std::move(fd)) {}

  base::Env* env_ = &base::DefaultEnv();
  base::UniqueFd fd_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SQL_INDEX_LOCK_H_
