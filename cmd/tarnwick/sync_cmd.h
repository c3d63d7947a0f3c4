// `tarnwick sync [-full]`: one sync of every configured agent directory into
// the local index, without a server or a watcher.
#ifndef TARNWICK_CMD_TARNWICK_SYNC_CMD_H_
#define TARNWICK_CMD_TARNWICK_SYNC_CMD_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::cmd {

// The flags of `sync`: the value of -full. The flag set "sync" writes its
// own message and usage to `err`, and the usage asked for with -h, -help or
// --help to `out`; the help request comes back as the help error
// (IsHelpRequest). Leftover arguments: "unexpected arguments: ...".
base::Result<bool> ParseSyncFlags(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The whole command; returns the exit status.
int RunSync(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The local sync step (also run before a PostgreSQL push): warns about
// missing configured directories, removes the leftovers of an interrupted
// resync, builds an engine that stores every tool category's results, runs
// a full resync when `full` or the index is stale (else an incremental
// sync), and prints the index totals. Returns whether it ran the resync.
// `failure` (optional) is set to why the sync did not do its job ("" when it
// did): the index could not be written, or the full resync asked for was
// refused (nothing is synced then) or abandoned.
bool RunLocalSync(db::DB* db, bool full, const config::Config& cfg, std::ostream& out, std::ostream& err,
                  std::string* failure = nullptr);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_SYNC_CMD_H_
