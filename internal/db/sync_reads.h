// Small reads of the stored sessions that the sync engine's skip checks run
// once per source file: one indexed lookup each, on the reader pool, without
// the derived values (tool-call count, cost) of the full session lookup.
// Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SYNC_READS_H_
#define TARNWICK_INTERNAL_DB_SYNC_READS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

// The project of the session with this id when it is stored and not in the
// trash (the rows the full session lookup answers); nullopt otherwise.
base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SYNC_READS_H_
