/*
 * Exercises the remote store against a PostgreSQL schema that the fixture prepares, after pinning
 * down the version hash on its own. The fixture opens a store and then creates the schema through
 * that store's connection, so each test starts with working tables. Tests insert rows with raw SQL
 * and read them back through the store, which keeps the expected values independent of the push
 * code. The rest checks what the store refuses, which reports it still runs and how it holds its
 * cursor key.
 */
#include "internal/postgres/store.h"

#include <gtest/gtest.h>

#include "internal/postgres/pg_test_util.h"
#include "internal/postgres/schema.h"
#include "internal/reports/report_table.h"

namespace tarnwick::postgres {
namespace {

TEST(VersionHash, ThirtyOneTimesPlusCodePoint) {
  // Figures worked out by hand (and, for the long text, with 64-bit
  // wrapping arithmetic in Python).
  EXPECT_EQ(VersionHash(""), 0);
  // Each step is hash * 31 + code point, starting from 0: "A" gives 65, and "AB" gives 65 * 31 +
  // 66 = 2081.
  EXPECT_EQ(VersionHash("A"), 65);
  EXPECT_EQ(VersionHash("AB"), 2081);
  EXPECT_EQ(VersionHash("\xc3\xa9\xe2\x82\xac"), 15587);  // é (233) then € (8364): code points, not bytes
  EXPECT_EQ(VersionHash("2025-03-04T05:06:07.5Z"), 7325427995817175515);
}

class StoreTest : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns from that function only, so without this
    // check the store would be opened with no usable database.
    if (HasFatalFailure() || IsSkipped()) return;
    auto s = Store::New(URL(), "tarnwick", false);
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(s).value();
    ASSERT_TRUE(EnsureSchema(ctx_, store_->DB(), "tarnwick").ok());
  }
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, SessionVersion) {
  EXPECT_FALSE(store_->GetSessionVersion("nope").found);
  Q("INSERT INTO sessions (id, machine, project, agent, message_count, created_at, updated_at) VALUES "
    "('s1', 'm', 'p', 'a', 12, '2025-01-01 00:00:00+00', '2025-03-04 05:06:07.5+00'), "
    "('gone', 'm', 'p', 'a', 3, NULL, NOW()); UPDATE sessions SET deleted_at = NOW() WHERE id = 'gone'; "
    "SELECT 1");
  db::SessionVersion v = store_->GetSessionVersion("s1");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.message_count, 12);
  // Ties the stored timestamp to the literal in the VersionHash test: file_mtime carries a hash of
  // updated_at here, not a time, so it can be compared for equality but not for order.
  EXPECT_EQ(v.file_mtime, 7325427995817175515);  // the hash of 2025-03-04T05:06:07.5Z
  EXPECT_EQ(store_->GetSessionVersion("s1").file_mtime, v.file_mtime);
  Q("UPDATE sessions SET updated_at = updated_at + INTERVAL '1 millisecond' WHERE id = 's1'; SELECT 1");
  EXPECT_NE(store_->GetSessionVersion("s1").file_mtime, v.file_mtime);
  // A session in the trash is not offered for watching.
  EXPECT_FALSE(store_->GetSessionVersion("gone").found);
}

TEST_F(StoreTest, HasNoLocalIndexAndRefusesTheUsageReports) {
  // Without a local index the callers refuse every write and list nothing
  // of the local-only data (the server's read-only tests check the answers).
  EXPECT_EQ(store_->Local(), nullptr);
  EXPECT_TRUE(store_->ReadOnly());
  EXPECT_TRUE(store_->HasFTS());
  const base::Status refusals[] = {
      reports::Run(reports::kDailyUsage, *store_, ctx_, {}).status(),
      reports::Run(reports::kTopSessionsByCost, *store_, ctx_, {}, 10).status(),
      reports::Run(reports::kUsageSessionCounts, *store_, ctx_, {}).status(),
  };
  // The error kind and the exact text are both checked, for each of the three usage reports.
  for (const base::Status& st : refusals) {
    EXPECT_TRUE(st.Is(db::kErrReadOnly)) << st.message();
    EXPECT_EQ(st.message(), "not available in remote mode");
  }

  EXPECT_TRUE(reports::Run(reports::kAnalyticsInvestigationRatio, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsBashPatterns, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsTokenEconomics, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsFileHotspots, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsSecurityGovernance, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsGovernance, *store_, ctx_, {}).ok());
  EXPECT_TRUE(reports::Run(reports::kAnalyticsTrustGovernance, *store_, ctx_, {}).ok());
}

TEST_F(StoreTest, CursorKeyIsPrivateAndRandomPerStore) {
  auto other = Store::New(URL(), "tarnwick", false);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(store_->CursorSecret().size(), 32u);
  EXPECT_NE(store_->CursorSecret(), (*other)->CursorSecret());
  std::string key = "caller's key";
  store_->SetCursorSecret(key);
  // Changing the caller's string after the call shows that the store keeps its own copy. The
  // 12-byte key also shows that a key set by hand need not have the 32 bytes of a generated one.
  key[0] = 'X';
  EXPECT_EQ(store_->CursorSecret(), "caller's key");
}

}  // namespace
}  // namespace tarnwick::postgres
