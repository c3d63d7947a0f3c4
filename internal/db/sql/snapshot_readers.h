// Reads of one state of the index on several reader connections at once.
//
// A long read (a search's walk, the usage reports' rows) is cut into parts
// that idle reader connections read side by side. Each connection reads in
// a read transaction of its own, so they read one state only when no commit
// landed while their transactions began: a version of the file that moves
// with every commit (the index handle's), read before the first began and
// again once all began, tells it.
#ifndef TARNWICK_INTERNAL_DB_SQL_SNAPSHOT_READERS_H_
#define TARNWICK_INTERNAL_DB_SQL_SNAPSHOT_READERS_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// A reader connection, under a request's context for the reader's life, and
// its read transaction once begun.
struct SnapshotReader {
  SnapshotReader(Lease l, const base::Context& ctx) : lease(std::move(l)), scoped(lease.conn(), ctx) {}
  Lease lease;
  sql::ScopedContext scoped;
  std::optional<sql::Tx> tx;
};

// Connections of `pool` that are idle or may be opened without waiting, up
// to `most`.
std::vector<Lease> IdleReaders(Pool& pool, size_t most);

namespace snapshot_internal {
base::Result<bool> Begin(const std::function<base::Result<uint64_t>()>& version,
                         const base::Result<uint64_t>& before, std::string_view touch,
                         std::span<SnapshotReader* const> readers, std::vector<bool>* kept);
}  // namespace snapshot_internal

// Begins a read transaction on each of `*readers` and has it take its
// snapshot at once (`touch`: a query that reads the file). `before` is the
// file's version (`version` reads it) read before any of them began. The first reader's failure
// is the error. The others are dropped when their own begin fails, and all
// of them when the version once all began is not `before` (or either read
// failed): those kept read the first one's state. True when that state is
// the one of version `before`.
template <typename R>
base::Result<bool> BeginSnapshots(const std::function<base::Result<uint64_t>()>& version,
                                  const base::Result<uint64_t>& before, std::string_view touch,
                                  std::vector<std::unique_ptr<R>>* readers) {
  static_assert(std::derived_from<R, SnapshotReader>);
  std::vector<SnapshotReader*> all;
  all.reserve(readers->size());
  for (const std::unique_ptr<R>& r : *readers) all.push_back(r.get());
  std::vector<bool> kept;
  base::Result<bool> same = snapshot_internal::Begin(version, before, touch, all, &kept);
  if (!same.ok()) return same;
  for (size_t i = readers->size(); i-- > 1;) {
    if (!kept[i]) readers->erase(readers->begin() + static_cast<ptrdiff_t>(i));
  }
  return same;
}

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SQL_SNAPSHOT_READERS_H_
