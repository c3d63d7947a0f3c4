#include "internal/db/sql/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/testutil/tempdir.h"

namespace tarnwick::db {
namespace {

// A file at `path` with a table of 400 rows of 8,000 bytes, all in the file
// itself (the writer's close empties its log into it).
void WriteRows(const std::string& path) {
  sql::ConnOptions writer;
  writer.writer = true;
  auto conn = sql::Conn::Open(path, writer);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(conn->Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT)").ok());
  ASSERT_TRUE(conn->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                         "INSERT INTO rows (body) SELECT printf('%.*c', 8000, 'x') FROM n")
                  .ok());
}

// Bytes the connection's page cache holds.
int CacheUsed(sql::Conn& conn) {
  int current = 0;
  int high = 0;
  EXPECT_EQ(sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0), SQLITE_OK);
  return current;
}

// Reads every row of the table, through the page cache (no memory map), so
// that the cache ends up holding the table's pages, or `mapped` through
// the file's memory map.
void ReadAll(sql::Conn& conn, bool mapped = false) {
  if (!mapped) {
    ASSERT_TRUE(conn.Exec("PRAGMA mmap_size = 0").ok());
  }
  auto stmt = conn.Prepare("SELECT sum(length(body)) FROM rows");
  ASSERT_TRUE(stmt.ok()) << stmt.status().message();
  auto row = stmt->Step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(stmt->Int(0), 400 * 8000);
}

// Kilobytes of `path` mapped into this process and resident, over all its
// mappings (one per connection that maps it), as /proc/self/smaps counts
// them.
int64_t MappedResidentKB(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  EXPECT_TRUE(smaps.is_open());
  int64_t kb = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, name;
      words >> perms >> offset >> dev >> inode >> name;
      ours = name == path;
    } else if (ours && first == "Rss:") {
      int64_t n = 0;
      words >> n;
      kb += n;
    }
  }
  return kb;
}

// The idle connections' caches are emptied; a borrowed one keeps its pages,
// and an emptied connection still reads.
TEST(PoolTest, ReleaseIdleMemoryEmptiesTheIdleConnectionsCaches) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/pool.db";
  WriteRows(path);
  sql::ConnOptions reader;
  reader.query_only = true;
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

// The pages of the file an idle connection read through its memory map
// leave the process's resident set (each connection's mapping counts them
// once more); a borrowed connection keeps its own, and an emptied one maps
// and reads the file again.
TEST(PoolTest, ReleaseIdleMemoryUnmapsTheIdleConnectionsPages) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/mapped.db";
  WriteRows(path);
  sql::ConnOptions reader;
  reader.query_only = true;
  std::shared_ptr<Pool> pool = Pool::New(path, reader, 2);
  constexpr int64_t kTableKB = 400 * 8000 / 1024;
  {
    auto borrowed = pool->Acquire();
    auto second = pool->Acquire();
    ASSERT_TRUE(borrowed.ok() && second.ok());
    std::optional<Lease> idle(std::move(second).value());
    ReadAll(borrowed->conn(), /*mapped=*/true);
    ReadAll(idle->conn(), /*mapped=*/true);
    const int64_t both = MappedResidentKB(path);
    EXPECT_GE(both, 2 * kTableKB * 9 / 10);

    idle.reset();
    pool->ReleaseIdleMemory();
    const int64_t one = MappedResidentKB(path);
    EXPECT_GE(one, kTableKB * 9 / 10);
    EXPECT_LE(one, both - kTableKB * 9 / 10);
  }
  pool->ReleaseIdleMemory();
  EXPECT_LT(MappedResidentKB(path), kTableKB / 10);
  auto again = pool->Acquire();
  ASSERT_TRUE(again.ok());
  ReadAll(again->conn(), /*mapped=*/true);
  EXPECT_GE(MappedResidentKB(path), kTableKB * 9 / 10);
}

}  // namespace
}  // namespace tarnwick::db
