// The shared schema every machine pushes into: created when missing,
// migrated step by step (each step tolerates being done already, the
// version is written after each migration), and probed for the columns the
// read-only store needs.
#ifndef TARNWICK_INTERNAL_POSTGRES_SCHEMA_H_
#define TARNWICK_INTERNAL_POSTGRES_SCHEMA_H_

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/postgres/pool.h"

namespace tarnwick::postgres {

// The number of the last migration this edition knows.
inline constexpr int64_t kSchemaVersion = 7;

base::Status EnsureSchema(const base::Context& ctx, Pool& pool, std::string_view schema);
base::Status CheckSchemaCompat(const base::Context& ctx, Pool& pool);
// 0 when no version is stored; an error for a value that is no integer.
base::Result<int64_t> ReadSchemaVersion(const base::Context& ctx, Pool& pool);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_SCHEMA_H_
