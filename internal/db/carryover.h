// The carry-over from an old index file into a rebuilt one (migrate/carryover.cc):
// what only the index holds, copied by free functions over the new file's
// handle. Each attaches `old_db_path` read-only as old_db on one writer
// connection under the write token, and detaches on every way out; the old
// file is never written. Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_CARRYOVER_H_
#define TARNWICK_INTERNAL_DB_CARRYOVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

base::Status CopyExcludedSessionsFrom(DB& db, const std::string& old_db_path);
base::Status CopyInsightsFrom(DB& db, const std::string& old_db_path);
base::Status CopyTasksFrom(DB& db, const std::string& old_db_path);
base::Result<int64_t> CopyOrphanedDataFromExcluding(DB& db, const std::string& old_db_path,
                                                    const std::vector<std::string>& exclude_ids);
base::Result<int64_t> CopyOrphanedDataFrom(DB& db, const std::string& old_db_path);
base::Status CopySessionMetadataFrom(DB& db, const std::string& old_db_path);
// The run ledger: old runs whose ids are new here, and their archive
// records (an archive record already here takes the old one's state).
base::Status CopyRunsFrom(DB& db, const std::string& old_db_path);
// In one transaction: the rows of every table listed as kCarriedWhole in
// index_tables.h, and of every table the list does not know, that are
// new here (made from the old definition when this file lacks the
// table), then the AUTOINCREMENT counters raised to the old file's.
// Errors: "copying table <name>: ...", "copying id counters: ...".
base::Status CopyRemainingTablesFrom(DB& db, const std::string& old_db_path);

// Copies from `old_db_path`, a file that may be damaged, what only the
// index holds, as a full resync carries it (exclusions, insights, tasks,
// runs, the other tables of index_tables.h, orphaned sessions, and the
// trash state, names, stars and pins of sessions `db` holds), each part on
// its own: a part that cannot be read is left out and named in the
// returned error (OK when everything was copied); the other parts are
// copied all the same. Meant for after the first sync into a new file.
base::Status SalvageFrom(DB& db, const std::string& old_db_path);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_CARRYOVER_H_
