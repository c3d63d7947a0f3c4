/*
 * Reaches into the handle's implementation for tests: the search thresholds and the read counter
 * are stored and loaded directly, while the page limit and the checkpointer calls first take the
 * handle's token.
 */
#include "internal/db/db_testing.h"

#include <fmt/format.h>

#include "internal/db/db_impl.h"

namespace tarnwick::db {

void DBTesting::SetSearchSplitRows(DB& db, int64_t rows) { db.impl().search_split_rows.store(rows); }

void DBTesting::SetTypedRowsPerPart(DB& db, int64_t rows) { db.impl().typed_rows_per_part.store(rows); }

uint64_t DBTesting::TypedTextsRead(DB& db) { return db.impl().typed_texts_read.load(); }

void DBTesting::LimitPages(DB& db, int64_t pages) {
  TokenGuard token(db.impl().token);
  auto lease = db.WriterPool()->Acquire();
  if (!lease.ok()) return;
  (void)lease->conn().ExecScript(fmt::format("PRAGMA max_page_count = {}", pages > 0 ? pages : 4294967294));
}

Checkpointer::Stats DBTesting::CheckpointStats(DB& db) {
  DB::Impl& impl = db.impl();
  TokenGuard token(impl.token);
  return impl.checkpointer != nullptr ? impl.checkpointer->stats() : Checkpointer::Stats{};
}

void DBTesting::SetCheckpointLimits(DB& db, const Checkpointer::Limits& limits) {
  DB::Impl& impl = db.impl();
  TokenGuard token(impl.token);
  // Storing alone would not reach a checkpointer already running, so that one is told as well.
  impl.checkpoint_limits = limits;
  if (impl.checkpointer != nullptr) impl.checkpointer->SetLimits(limits);
}

}  // namespace tarnwick::db
