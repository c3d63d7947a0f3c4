// Command dispatch of the tarnwick program: the first argument selects a
// command, the help or the version; anything else starts the server with
// every argument taken as a serve flag.
#ifndef TARNWICK_CMD_TARNWICK_CLI_H_
#define TARNWICK_CMD_TARNWICK_CLI_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cmd {

// "tarnwick <version> (commit <commit>, built <date>)".
std::string VersionLine();

// The help text of `tarnwick help` for the given version.
std::string HelpText(std::string_view version);

// Runs the program with `args` (without the program name), writing to `out`
// and `err`. Returns the process exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Warns on `err` about each configured directory of `agent` that is missing
// ("warning: <agent> directory not found: <dir>") or cannot be queried
// ("warning: <agent> directory inaccessible: <error>"). S3 locations are not
// queried; a path that exists, of whatever kind, is not reported.
void WarnMissingDirs(const std::vector<std::string>& dirs, std::string_view agent, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_CLI_H_
