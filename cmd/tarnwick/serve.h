// The serve command: the default command of tarnwick.
#ifndef TARNWICK_CMD_TARNWICK_SERVE_H_
#define TARNWICK_CMD_TARNWICK_SERVE_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace tarnwick::cmd {

// The first line of the serve usage; the flag list follows it.
inline constexpr char kServeUsageHead[] = "Usage: tarnwick [serve] [flags]\n\nFlags:\n";

// Parses the serve flags in `args` (a flag set named "tarnwick" that ends the
// command on a bad flag: message and usage on `err`, status 2; -h/-help: the
// usage, status 0) and runs the server with the flags that were given.
// Arguments after the flags are ignored.
int RunServeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the server with the serve flags that were given on the command line
// (already parsed). Returns the process exit status.
int RunServe(const config::GivenFlags& given, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_SERVE_H_
