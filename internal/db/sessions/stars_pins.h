// The reads of stars and pins that return sets, kept off DB's own face (its
// star and pin operations are in db.h). Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_STARS_PINS_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_STARS_PINS_H_

#include <cstdint>
#include <set>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

// The ids of the messages pinned in the session.
base::Result<std::set<int64_t>> GetPinnedMessageIDs(DB& db, const base::Context& ctx,
                                                    std::string_view session_id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_STARS_PINS_H_
