// The start every remote-store benchmark shares: a fresh PostgreSQL
// cluster, one database in it and an open store with its schema.
#ifndef TARNWICK_BENCH_POSTGRES_BENCH_STORE_H_
#define TARNWICK_BENCH_POSTGRES_BENCH_STORE_H_

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/postgres/schema.h"
#include "internal/postgres/store.h"
#include "internal/testutil/postgres.h"

namespace tarnwick::postgres {

struct BenchStore {
  std::unique_ptr<testutil::PostgresCluster> cluster;
  std::string dbname;
  std::unique_ptr<Store> store;
};

// Logs are discarded for the whole run. On failure `error` says why and
// the result is false.
inline bool StartBenchStore(BenchStore* out, std::string* error) {
  base::SetLogOutputDiscard();
  auto cluster = testutil::PostgresCluster::Start();
  if (!cluster.ok()) {
    *error = cluster.status().message();
    return false;
  }
  out->cluster = std::move(cluster).value();
  auto name = out->cluster->CreateDatabase();
  if (!name.ok()) {
    *error = name.status().message();
    return false;
  }
  out->dbname = *name;
  auto store = Store::New(out->cluster->URL(out->dbname), "tarnwick", true);
  if (!store.ok() || !EnsureSchema(base::Context::Background(), (*store)->DB(), "tarnwick").ok()) {
    *error = "opening the store failed";
    return false;
  }
  out->store = std::move(store).value();
  return true;
}

}  // namespace tarnwick::postgres

#endif  // TARNWICK_BENCH_POSTGRES_BENCH_STORE_H_
