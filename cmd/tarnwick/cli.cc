#include "cmd/tarnwick/cli.h"

#include <fmt/core.h>

#include <ostream>

#include "cmd/tarnwick/build_info.h"

namespace tarnwick::cmd {

namespace {

constexpr const char kUsage[] =
    "Usage: tarnwick [command] [flags]\n"
    "\n"
    "Commands:\n"
    "  version        print the version\n"
    "  help           show this help\n";

}  // namespace

std::string VersionLine() {
  return fmt::format("tarnwick {} (commit {}, built {})", kVersion, kCommit, kBuildDate);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << kUsage;
    return 0;
  }
  const std::string& first = args[0];
  if (first == "--version" || first == "-v" || first == "version") {
    out << VersionLine() << "\n";
    return 0;
  }
  if (first == "help" || first == "-h" || first == "--help" || first == "-help") {
    out << kUsage;
    return 0;
  }
  err << "unknown command: " << first << "\n" << kUsage;
  return 2;
}

}  // namespace tarnwick::cmd
