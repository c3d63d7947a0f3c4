// Stats markers: a row of `stats` whose non-zero value records that a
// one-time pass over the index (a backfill, the search keys' fill) has
// completed, so later opens skip it. Both run on the writer connection; the
// caller holds the write token.
#ifndef TARNWICK_INTERNAL_DB_MARKERS_H_
#define TARNWICK_INTERNAL_DB_MARKERS_H_

#include <string_view>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// Whether a row with the key has a non-zero value.
base::Result<bool> BackfillMarkerSet(sql::Conn& conn, std::string_view key);
// Sets the key's value to 1.
base::Status SetBackfillMarker(sql::Conn& conn, std::string_view key);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_MARKERS_H_
