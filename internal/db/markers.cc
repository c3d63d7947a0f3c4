/*
 * Reads and writes completion flags in the stats table, where a missing row and a zero value both
 * mean the pass has yet to run.
 */
#include "internal/db/markers.h"

namespace tarnwick::db {

base::Result<bool> BackfillMarkerSet(sql::Conn& conn, std::string_view key) {
  TW_ASSIGN_OR_RETURN(auto count, conn.QueryInt("SELECT COUNT(*) FROM stats WHERE key = ? AND value != 0", {key}));
  return count.value_or(0) > 0;
}

base::Status SetBackfillMarker(sql::Conn& conn, std::string_view key) {
  return conn.Exec("INSERT INTO stats (key, value) VALUES (?, 1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {key});
}

}  // namespace tarnwick::db
