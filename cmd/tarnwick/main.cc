#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarnwick/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Run(args, std::cout, std::cerr);
}
