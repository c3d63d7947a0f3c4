#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarnwick/cli.h"
#include "internal/base/allocator.h"

int main(int argc, char** argv) {
  tarnwick::base::TuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Run(args, std::cout, std::cerr);
}
