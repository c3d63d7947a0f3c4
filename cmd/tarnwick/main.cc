#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tarnwick/cli.h"
#include "cmd/tarnwick/serve.h"
#include "internal/base/memory/allocator.h"

int main(int argc, char** argv) {
  tarnwick::cmd::InstallTerminateHandler();
  tarnwick::base::TuneAllocator();
  // A write to a pipe or socket whose reader is gone (an agent tool that
  // exited early, a client that left) fails with EPIPE instead of ending
  // the program.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Run(args, std::cout, std::cerr);
}
