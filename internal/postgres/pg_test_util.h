// The fixture of the tests that need a real PostgreSQL: one cluster for the
// test binary, a fresh database for each test.
#ifndef TARNWICK_INTERNAL_POSTGRES_PG_TEST_UTIL_H_
#define TARNWICK_INTERNAL_POSTGRES_PG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "internal/testutil/ports.h"
#include "internal/testutil/postgres.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::postgres {

class PGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(testutil::PostgresAvailable(), "PostgreSQL 15 server binaries are not installed");
    std::string error;
    cluster_ = testutil::SharedPostgres(&error);
    ASSERT_NE(cluster_, nullptr) << error;
    auto name = cluster_->CreateDatabase();
    ASSERT_TRUE(name.ok()) << name.status().message();
    db_ = *name;
  }
  testutil::PostgresCluster* Cluster() { return cluster_; }
  std::string URL() const { return cluster_->URL(db_); }
  // One value of a query run as the superuser in the schema "tarnwick".
  std::string Q(const std::string& sql) {
    auto v = cluster_->Exec(db_, "SET search_path TO tarnwick; " + sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.status().message();
    return v.ok() ? *v : "<error>";
  }

  testutil::PostgresCluster* cluster_ = nullptr;
  std::string db_;
};

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_PG_TEST_UTIL_H_
