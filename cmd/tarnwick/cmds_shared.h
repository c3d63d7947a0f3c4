// Steps shared by the one-shot commands (sync, prune, projects, token-use)
// that report failures as values rather than ending the process.
//
// Thread safety: call from the command's one thread.
#ifndef TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_
#define TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::db {
class DB;
struct OpenOptions;
}  // namespace tarnwick::db

namespace tarnwick::cmd::oneshot {

// The configuration of a command without flags of its own
// (config::LoadMinimal). When it cannot be loaded, "fatal: loading config:
// <cause>" and a line feed go to `err`, as every command says it, and the
// result is nullopt: the command then ends with status 1.
std::optional<config::Config> LoadConfigOrSay(std::ostream& err);

// Installs the configuration's cursor secret (standard Base64) on `db`;
// "invalid cursor secret: illegal base64 data" when it does not decode.
base::Status InstallCursorSecret(db::DB* db, const config::Config& cfg);

// Creates the directory and its parents with mode 0755.
base::Status MakeDirs(const std::string& dir);

// How a command that writes the index opens it: holding the index lock,
// and saying on `err` when it waits for another process's full resync.
// `err` must outlive the open.
db::OpenOptions WriterOpenOptions(std::ostream& err);

// `s` as a JSON string for the console: escaped as every JSON reply is, and
// with DEL and the C1 controls escaped too, so that a record's text cannot
// drive the terminal the JSON is printed on.
std::string ConsoleJsonText(std::string_view s);

// A record's text as one column of a console table: its control characters
// escaped (base::TerminalText), then padded with blanks to `width`
// characters (code points), on the right.
std::string ConsoleColumn(std::string_view s, size_t width);

}  // namespace tarnwick::cmd::oneshot

#endif  // TARNWICK_CMD_TARNWICK_CMDS_SHARED_H_
