// The serve command: the default command of tarnwick. It loads the
// configuration, opens the process log and the index, indexes the agents'
// records once, starts the file watcher and the periodic sync, builds the
// HTTP server, starts listening (behind the managed proxy when configured),
// announces itself on standard output and in the server state file, and
// waits; on an interrupt or terminate signal it takes everything down in
// reverse order: every background loop is stopped and joined before the
// index closes.
//
// Also the operations other commands share: fatal, setupLogFile and
// truncateLogFile, mustOpenDB.
#ifndef TARNWICK_CMD_TARNWICK_SERVE_H_
#define TARNWICK_CMD_TARNWICK_SERVE_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/config/config.h"

namespace tarnwick::db {
class DB;
}  // namespace tarnwick::db

namespace tarnwick::cmd {

// The first line of the serve usage; the flag list follows it.
inline constexpr char kServeUsageHead[] = "Usage: tarnwick [serve] [flags]\n\nFlags:\n";

// debug.log is emptied at start when it is larger than this.
inline constexpr int64_t kLogFileLimit = 10 * 1024 * 1024;

// Parses the serve flags in `args` (a flag set named "tarnwick" that ends the
// command on a bad flag: message and usage on `err`, status 2; -h/-help: the
// usage on `err`, status 0) and runs the server with the flags that were given.
// Arguments after the flags are ignored.
int RunServeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the server with the serve flags that were given on the command line
// (already parsed). Returns the process exit status: 0 after an orderly stop,
// 1 when the configuration cannot be loaded. Later failures end the process
// through fatal. Every fatal start-up error is written on `err` as
// "fatal: <text>", also those that the process log records, and the
// start-up lock is removed on every way out.
int RunServe(const config::GivenFlags& given, std::ostream& out, std::ostream& err);

// Writes "fatal: <message>" and a line feed on `err` and ends the process
// with status 1 at once: no clean-up runs but the removal of serve's start-up
// lock (standard output is flushed so that console lines already written are
// not lost).
[[noreturn]] void fatal(std::ostream& err, std::string_view message);

// Makes the end that an exception nobody catches brings (std::terminate)
// say why in one line on standard error, and in the process log when that
// is a file. Memory or threads that run out (std::bad_alloc; a thread that
// cannot be started) end the process as fatal does: "fatal: out of memory",
// "fatal: out of resources: <reason>", status 1. Anything else is a fault of
// the program: "fatal: internal error: <reason>", then the runtime's abort
// (a core dump). Call once, at the start of main.
void InstallTerminateHandler();

// Empties `path` when it is a regular file (not a symbolic link) larger than
// `limit` bytes. Every error is ignored.
void truncateLogFile(const std::string& path, int64_t limit);

// Sends the process log to debug.log in `data_dir` (appending; created 0644),
// after truncateLogFile with kLogFileLimit. When the file cannot be opened
// the log stays on standard error and says so. Never fails.
void setupLogFile(const std::string& data_dir);

// Opens the index at cfg.db_path and installs the cursor secret; a failure
// is fatal ("opening database: ...", "invalid cursor secret: ..."). `env`
// is the handle's file layer (db::OpenOptions::env); it must outlive the
// handle.
std::unique_ptr<db::DB> mustOpenDB(const config::Config& cfg, std::ostream& err,
                                   base::Env& env = base::DefaultEnv());

// The ready line: "tarnwick <v> listening at <local> (started in <t>)\n", or
// "tarnwick <v> backend at <local>, public at <public> (started in <t>)\n"
// when the two addresses differ.
std::string readyLine(std::string_view version, const std::string& local_url, const std::string& public_url,
                      const std::string& elapsed);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_SERVE_H_
