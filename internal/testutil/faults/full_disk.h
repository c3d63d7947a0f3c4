// The ways a disk runs out of room, as the two fault layers make them:
// SQLite's files through FaultVfs, the program's own files through
// FaultEnv. Fill arms the rules of one way; clearing both layers (their
// Clear) gives the room back.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FAULTS_FULL_DISK_H_
#define TARNWICK_INTERNAL_TESTUTIL_FAULTS_FULL_DISK_H_

#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/faults/fault_vfs.h"

namespace tarnwick::testutil {

enum class NoRoom {
  // Files can be made but not grow, as on a real full disk: a writable open
  // of the index leaves an empty log and a shared-memory file of 3 bytes.
  kNoByte,
  // No file can be made or grow.
  kNoByteNorFile,
  // Files grow, but no new one can be made: no inode left.
  kNoInode,
};

// A short name of `how`, for a test's trace.
const char* NoRoomName(NoRoom how);

// From now on the disk has no room as `how` says, for SQLite's files on
// every path (`vfs`) and for those made through `env`.
void Fill(FaultVfs& vfs, FaultEnv& env, NoRoom how);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FAULTS_FULL_DISK_H_
