// What a first sync into a new index file leaves beside it while it runs,
// and its removal after a process that was killed meanwhile. Safe from any
// thread; touches only the files named.
#ifndef TARNWICK_INTERNAL_DB_LEFTOVERS_H_
#define TARNWICK_INTERNAL_DB_LEFTOVERS_H_

#include <string>

#include "internal/base/env.h"

namespace tarnwick::db {

// Removes the files that a first sync into `index_path` makes beside it (the
// full-text lanes' files and the marker file) when that load was cut off, a
// missing file being fine. The file itself is left alone. REQUIRES: no
// handle loads into `index_path` now; for the file a full resync builds, a
// handle on the live index that holds the index lock proves that, since a
// resync holds that lock exclusively from before its first file is made
// until after its last is removed.
void RemoveBulkLoadLeftovers(const std::string& index_path, base::Env& env = base::DefaultEnv());

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LEFTOVERS_H_
