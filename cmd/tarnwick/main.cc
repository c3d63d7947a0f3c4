#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarnwick/cli.h"

// At most this many malloc arenas. glibc otherwise gives each busy thread
// its own arena (up to eight per core) and keeps every arena's high-water
// mark resident: after a full sync the parse workers' arenas alone held
// hundreds of megabytes nobody used any more.
constexpr int kMallocArenas = 4;

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, kMallocArenas);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Run(args, std::cout, std::cerr);
}
