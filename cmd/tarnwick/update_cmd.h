// `tarnwick update [-check] [-yes] [-force]`: tells whether a newer release
// exists and, once confirmed, installs it over the program.
#ifndef TARNWICK_CMD_TARNWICK_UPDATE_CMD_H_
#define TARNWICK_CMD_TARNWICK_UPDATE_CMD_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwick::cmd {

// The download progress line "\r  <done> / <total> (<p>%)"; nothing while
// the total is unknown.
void PrintUpdateProgress(int64_t done, int64_t total, std::ostream& out);

// The command for the running build's version; returns the exit status.
int RunUpdate(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// The same for a given version text (tests).
int RunUpdateFor(const std::string& version, const std::vector<std::string>& args, std::istream& in,
                 std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_UPDATE_CMD_H_
