// Knobs of a DB handle that only tests turn: smaller limits than the
// handle's own, and faults it would otherwise meet only on a full disk.
// Each is as thread-safe as the handle.
#ifndef TARNWICK_INTERNAL_DB_DB_TESTING_H_
#define TARNWICK_INTERNAL_DB_DB_TESTING_H_

#include <cstdint>

#include "internal/db/db.h"
#include "internal/db/sql/checkpointer.h"

namespace tarnwick::db {

struct DBTesting {
  // The number of matching rows from which a ranked search splits its walk
  // across reader connections (lowered to split small indexes).
  static void SetSearchSplitRows(DB& db, int64_t rows);
  // The number of messages per part from which a ranked search reads the
  // texts of a typed phrase's hits on several connections (lowered to read
  // a small index's in parts).
  static void SetTypedRowsPerPart(DB& db, int64_t rows);
  // The message texts the handle's searches of typed phrases have read.
  static uint64_t TypedTextsRead(DB& db);
  // The writer's connection refuses to grow the file beyond `pages` pages
  // (PRAGMA max_page_count), as a full disk would. 0: no limit.
  static void LimitPages(DB& db, int64_t pages);
  // The background checkpointer of the writer's log (checkpointer.h): what
  // the current one has done, and smaller limits for it and for those later
  // Reopens start.
  static Checkpointer::Stats CheckpointStats(DB& db);
  static void SetCheckpointLimits(DB& db, const Checkpointer::Limits& limits);
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_DB_TESTING_H_
