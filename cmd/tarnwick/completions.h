// Shell completion scripts of the tarnwick command line. Each script carries
// the usage specification of the command line and asks the outside tool
// `usage` for candidates at completion time.
//
// Thread safety: the texts are immutable and may be read from any thread.
#ifndef TARNWICK_CMD_TARNWICK_COMPLETIONS_H_
#define TARNWICK_CMD_TARNWICK_COMPLETIONS_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::cmd {

// The usage specification (KDL) shared by the three scripts.
const std::string& UsageSpec();

// The completion script for "bash", "zsh" or "fish"; any other name is the
// error "unknown shell %q; use bash, zsh, or fish".
base::Result<std::string> CompletionScript(std::string_view shell);

// The `completions` command: `args` are the arguments after the word.
// Prints the script on `out` (status 0), or the usage or error line on
// `err` (status 1).
int RunCompletions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_COMPLETIONS_H_
