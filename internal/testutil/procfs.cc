/*
 * Lists a process's open descriptors by walking /proc/<pid>/fd, where each entry is a symbolic
 * link named by the descriptor's number.
 */
#include "internal/testutil/procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tarnwick::testutil {

std::vector<std::pair<int, std::string>> OpenFds(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    fds.emplace_back(std::atoi(e->d_name), n < 0 ? "" : std::string(target, static_cast<size_t>(n)));
  }
  ::closedir(d);
  // Pairs compare by number first, so 9 comes before 10.
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace tarnwick::testutil
