// `tarnwick import -type <claude-ai|chatgpt> <path>`: imports a chat-history
// export into the local index without a server, printing a running count
// and a summary on standard error.
#ifndef TARNWICK_CMD_TARNWICK_IMPORT_CMD_H_
#define TARNWICK_CMD_TARNWICK_IMPORT_CMD_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/importer/importer.h"

namespace tarnwick::cmd {

// The whole command; returns the exit status (1 on any failure, also when
// a conversation could not be written). Fatal failures are logged through
// the process logger. An interrupt or terminate signal cancels the import:
// the search index is rebuilt, the unpacked folder removed and the index
// closed before the command returns 1. The usage asked for with -h, -help
// or --help goes to `out` (status 0).
int RunImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "\rDone: <n> processed[ (<a> new, <b> updated, <c> skipped)]\n" and, with
// errors, "  <n> errors\n".
std::string importSummary(const importer::ImportStats& stats);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_IMPORT_CMD_H_
