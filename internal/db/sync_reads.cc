/*
 * Answers a single-row lookup with one prepared query on a leased reader connection, keeping
 * failures (error) apart from no match (nullopt).
 */
#include "internal/db/sync_reads.h"

#include "internal/db/db.h"
#include "internal/db/pool.h"

namespace tarnwick::db {

base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id) {
  // Holding this shared pointer keeps the pool alive until the statement and lease, declared
  // later, are destroyed first.
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return base::Status::Error("database is closed");
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      lease.conn().Prepare("SELECT project FROM sessions WHERE id = ? AND deleted_at IS NULL"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

}  // namespace tarnwick::db
