// What /proc tells about a running process, for tests of started programs.
#ifndef TARNWICK_INTERNAL_TESTUTIL_PROCFS_H_
#define TARNWICK_INTERNAL_TESTUTIL_PROCFS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testutil {

// The descriptors `pid` holds, in order, each with what it names ("" when
// the link cannot be read); empty when the process is gone.
std::vector<std::pair<int, std::string>> OpenFds(pid_t pid);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_PROCFS_H_
