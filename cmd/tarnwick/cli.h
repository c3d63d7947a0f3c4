// Command dispatch of the tarnwick program.
#ifndef TARNWICK_CMD_TARNWICK_CLI_H_
#define TARNWICK_CMD_TARNWICK_CLI_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwick::cmd {

// "tarnwick <version> (commit <commit>, built <date>)".
std::string VersionLine();

// Runs the program with `args` (without the program name), writing to `out`
// and `err`. Returns the process exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_CLI_H_
