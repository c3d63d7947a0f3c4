/*
 * Turns each kind of full disk into rules for the two fault layers. Fill adds to the rules already
 * there, and they stay until each layer is cleared.
 */
#include "internal/testutil/faults/full_disk.h"

#include <cerrno>

namespace tarnwick::testutil {

const char* NoRoomName(NoRoom how) {
  switch (how) {
    case NoRoom::kNoByte:
      return "no byte left";
    case NoRoom::kNoByteNorFile:
      return "no file can be made or grow";
    case NoRoom::kNoInode:
      return "no inode left";
  }
  return "?";
}

void Fill(FaultVfs& vfs, FaultEnv& env, NoRoom how) {
  switch (how) {
    case NoRoom::kNoByte:
      vfs.FailOn(FaultVfs::Op::kGrow, "");
      break;
    case NoRoom::kNoByteNorFile:
      vfs.FailOn(FaultVfs::Op::kCreate, "");
      vfs.FailOn(FaultVfs::Op::kGrow, "");
      break;
    case NoRoom::kNoInode:
      vfs.FailOn(FaultVfs::Op::kNoInode, "");
      // The errno is given here because FaultEnv rules carry their own, while FaultVfs picks its
      // error codes itself.
      env.FailOn(FaultEnv::Op::kCreate, "", ENOSPC);
      break;
  }
}

}  // namespace tarnwick::testutil
