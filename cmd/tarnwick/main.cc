#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarnwick/cli.h"

// At most this many malloc arenas. glibc otherwise gives each busy thread
// its own arena (up to eight per core) and keeps every arena's high-water
// mark resident: after a full sync the parse workers' arenas alone held
// hundreds of megabytes nobody used any more. With fewer than one per sync
// thread, though, the index writer queues on the arena locks the parse
// workers hold (a sync with four took a fifth longer than with eight).
constexpr int kMallocArenas = 8;
// Blocks from this size on are mapped on their own and returned to the
// system when freed. By default the threshold climbs to 32 MB as large
// blocks are freed, and a sync's multi-megabyte lines and messages then
// stay behind in the arenas as fragments.
constexpr int kMallocMmapThreshold = 1 << 20;

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Run(args, std::cout, std::cerr);
}
