// FaultVfs: a SQLite file layer (VFS) that passes every operation to the
// operating system's layer and makes chosen operations on chosen files fail
// the way a full or failing disk does, so that a test sees what a database
// file and its journal hold when a write of SQLite's own fails:
//   kGrow    a write that would make the file longer fails with SQLITE_FULL
//            (no room left on the disk) after writing what lies within the
//            file's present size, as a write cut off by a full disk does;
//            writes over what the file already holds pass;
//   kWrite   any write fails (an I/O error), writing nothing;
//   kSync    a sync of the file fails (an I/O error);
//   kDelete  the removal of the file fails (an I/O error): for a journal
//            that SQLite removes to commit, the commit fails.
//   kCreate  making a file that is not there fails for lack of space
//            (SQLite cannot open it; the errno is ENOSPC): a new database,
//            journal or log, and the shared-memory index of a database in
//            WAL mode. Files that are there open as before.
//   kNoInode making a file that is not there fails as on a disk with no
//            inode left: beneath SQLite's own layer, the system's open(2)
//            that would make it fails with ENOSPC, and that layer then does
//            what it does on such a disk (it tries the file once more for
//            reading only, and reports that open's error, ENOENT). Files
//            that are there open and grow as before.
// kGrow also covers the shared-memory index: mapping a region that lies
// beyond its present size, which SQLite does by growing the file, fails
// with an I/O error whose errno is ENOSPC, as on a full disk; the file is
// made first when it is not there (as SQLite makes it, three bytes long),
// unless kCreate forbids that.
// Install makes it the process's default layer: every connection opened
// after it goes through it, and with no rule nothing changes. Safe from any
// number of threads.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_VFS_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_VFS_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testutil {

class FaultVfs {
 public:
  enum class Op { kGrow, kWrite, kSync, kDelete, kCreate, kNoInode };

  // The layer, made the default at the first call (connections opened
  // before keep the layer they were opened with).
  static FaultVfs& Install();

  // From now on `op` on a file whose path ends with `path_suffix` fails:
  // the first `from_nth` - 1 such operations pass, and every one after them
  // fails, as on a disk that has filled up.
  void FailOn(Op op, std::string path_suffix, int from_nth = 1);
  // No operation fails any more (the disk has room again); the hook goes.
  void Clear();
  // How many operations failed by injection since Install.
  int injected() const;
  // Called with the file's path right after each injected failure, before
  // SQLite sees it (a test copies the files as a crash at that instant
  // would leave them). Runs on the failing connection's thread; it must not
  // use that connection.
  void OnFault(std::function<void(const std::string& path)> hook);
  // The hook that copies the index at `index_path` and its log, as a crash
  // at the instant of each injected failure would leave them, to
  // "<index_path>-crash<n>" (n = 0, 1, ...), and adds each copy's path to
  // `copies`, which must outlive the hook.
  void CopyOnFault(const std::string& index_path, std::vector<std::string>* copies);

  // For the layer's own functions: whether `op` on `path` fails now
  // (counted), whether a rule could make it fail, and the hook's call after
  // a failure.
  bool Take(Op op, std::string_view path);
  bool Armed(Op op, std::string_view path) const;
  void Fired(const std::string& path);

 private:
  FaultVfs() = default;
  struct Fault {
    Op op;
    std::string path_suffix;
    int to_pass;  // matching operations still to let through
  };
  mutable std::mutex mu_;
  std::vector<Fault> faults_;                            // guarded by mu_
  int injected_ = 0;                                     // guarded by mu_
  std::function<void(const std::string& path)> hook_;  // guarded by mu_
};

// The layer for one test: installed (FaultVfs::Install) when made, and its
// rules cleared when the scope ends, however the test ends, so that the
// tests after it have room.
class ScopedFaultVfs {
 public:
  ScopedFaultVfs() : vfs_(FaultVfs::Install()) {}
  ~ScopedFaultVfs() { vfs_.Clear(); }
  ScopedFaultVfs(const ScopedFaultVfs&) = delete;
  ScopedFaultVfs& operator=(const ScopedFaultVfs&) = delete;

  FaultVfs* operator->() { return &vfs_; }
  FaultVfs& operator*() { return vfs_; }

 private:
  FaultVfs& vfs_;
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAULTS_FAULT_VFS_H_
