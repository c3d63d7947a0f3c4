/*
 * Gathers spare connections, then starts a read transaction on each reader and marks in `kept`
 * those sharing the first one's state; BeginSnapshots erases the rest.
 */
#include "internal/db/sql/snapshot_readers.h"

namespace tarnwick::db {

std::vector<Lease> IdleReaders(Pool& pool, size_t most) {
  std::vector<Lease> out;
  while (out.size() < most) {
    std::optional<Lease> extra = pool.TryAcquire();
    if (!extra) break;
    out.push_back(std::move(*extra));
  }
  return out;
}

namespace snapshot_internal {

base::Result<bool> Begin(const std::function<base::Result<uint64_t>()>& version,
                         const base::Result<uint64_t>& before, std::string_view touch,
                         std::span<SnapshotReader* const> readers, std::vector<bool>* kept) {
  kept->assign(readers.size(), true);
  for (size_t i = 0; i < readers.size(); ++i) {
    SnapshotReader& r = *readers[i];
    base::Status st;
    base::Result<sql::Tx> tx = sql::Tx::BeginRead(r.lease.conn());
    if (tx.ok()) {
      r.tx.emplace(std::move(tx).value());
      // BEGIN is deferred, so only this first read fixes the snapshot; without it, a commit after
      // the second version check could still slip in.
      st = r.lease.conn().QueryInt(touch).status();
    } else {
      st = tx.status();
    }
    if (!st.ok()) {
      if (i == 0) return st;
      (*kept)[i] = false;
    }
  }
  base::Result<uint64_t> after = version();
  const bool same = before.ok() && after.ok() && *before == *after;
  if (!same) {
    // With `before` 7 and `after` 8, a commit may have landed between two begins, so only reader 0
    // stays.
    for (size_t i = 1; i < readers.size(); ++i) (*kept)[i] = false;
  }
  return same;
}

}  // namespace snapshot_internal

}  // namespace tarnwick::db
