// The leftovers of a full resync (engine.h, Engine::ResyncAll) that was cut
// off by the end of its process.
#ifndef TARNWICK_INTERNAL_SYNC_RESYNC_H_
#define TARNWICK_INTERNAL_SYNC_RESYNC_H_

namespace tarnwick::db {
class DB;
}  // namespace tarnwick::db

namespace tarnwick::sync {

// Removes what a full resync of the index that `live` has open left beside
// it when its process was killed: the file it was building with its log,
// shared-memory and journal files, and that file's first-sync leftovers
// (db::RemoveBulkLoadLeftovers). Failures are ignored; missing files are
// fine. REQUIRES: `live` was opened with its index lock: a resync of any
// process holds that lock exclusively while any of these files is its own,
// so no live resync's file is ever removed.
void RemoveResyncLeftovers(const db::DB& live);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_RESYNC_H_
