#include "internal/db/sql/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "internal/testutil/tempdir.h"

namespace tarnwick::db {
namespace {

// Bytes the connection's page cache holds.
int CacheUsed(sql::Conn& conn) {
  int current = 0;
  int high = 0;
  EXPECT_EQ(sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0), SQLITE_OK);
  return current;
}

// Reads every row of the table through the page cache (no memory map), so
// that the cache ends up holding the table's pages.
void ReadAll(sql::Conn& conn) {
  ASSERT_TRUE(conn.Exec("PRAGMA mmap_size = 0").ok());
  auto stmt = conn.Prepare("SELECT sum(length(body)) FROM rows");
  ASSERT_TRUE(stmt.ok()) << stmt.status().message();
  auto row = stmt->Step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(stmt->Int(0), 400 * 8000);
}

// The idle connections' caches are emptied; a borrowed one keeps its pages,
// and an emptied connection still reads.
TEST(PoolTest, ReleaseIdleMemoryEmptiesTheIdleConnectionsCaches) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/pool.db";
  sql::ConnOptions writer;
  writer.writer = true;
  sql::ConnOptions reader;
  reader.query_only = true;
  {
    auto conn = sql::Conn::Open(path, writer);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    ASSERT_TRUE(conn->Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT)").ok());
    ASSERT_TRUE(conn->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                           "INSERT INTO rows (body) SELECT printf('%.*c', 8000, 'x') FROM n")
                    .ok());
  }
  std::shared_ptr<Pool> pool = Pool::New(path, reader, 2);
  int idle_before = 0;
  {
    auto borrowed = pool->Acquire();
    auto second = pool->Acquire();
    ASSERT_TRUE(borrowed.ok() && second.ok());
    std::optional<Lease> idle(std::move(second).value());
    ReadAll(borrowed->conn());
    ReadAll(idle->conn());
    idle_before = CacheUsed(idle->conn());
    ASSERT_GT(idle_before, 2 * 1000 * 1000);  // the table's 3.2 MB, about

    const int kept_before = CacheUsed(borrowed->conn());
    idle.reset();  // back to the pool
    pool->ReleaseIdleMemory();
    EXPECT_EQ(CacheUsed(borrowed->conn()), kept_before);
  }
  // Both are idle now. The pool lends the one returned last first: the
  // one borrowed throughout, cache whole; then the emptied one.
  auto kept = pool->Acquire();
  ASSERT_TRUE(kept.ok());
  EXPECT_GT(CacheUsed(kept->conn()), idle_before / 2);
  auto emptied = pool->Acquire();
  ASSERT_TRUE(emptied.ok());
  EXPECT_LT(CacheUsed(emptied->conn()), idle_before / 10);
  ReadAll(emptied->conn());
}

}  // namespace
}  // namespace tarnwick::db
