// The usage reports read their rows from idx_messages_usage_time alone. On
// every road that writes messages (insert, append, replacement, deletion,
// an in-place column update, the trash, reopening a file whose index is of
// an earlier definition) the index must hold exactly the usage rows of the
// messages table: each case writes, then compares the index's rows with the
// same rows read from the table itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/db/analytics/usage_rows.h"
#include "internal/db/carryover.h"
#include "internal/db/db_test_util.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

constexpr char kIndexUsage[] = R"({"input_tokens":10,"output_tokens":5})";

// The usage rows with every column the reports read, in their order.
constexpr char kUsageRecordQuery[] =
    "SELECT timestamp, session_id, ordinal, model, token_usage, claude_message_id, claude_request_id "
    "FROM messages {} WHERE token_usage != '' AND model != '' AND model != '<synthetic>' "
    "ORDER BY timestamp, session_id, ordinal";

std::vector<std::string> UsageIndexRecord(sql::Conn& conn, std::string_view access) {
  std::vector<std::string> rows;
  auto stmt = conn.Prepare(fmt::format(kUsageRecordQuery, access));
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  if (!stmt.ok()) return rows;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok() || !*row) break;
    std::string line;
    for (int i = 0; i < 7; ++i) {
      if (i > 0) line += '|';
      line += stmt->IsNull(i) ? "NULL" : stmt->Text(i);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

std::string UsageIndexPlan(sql::Conn& conn, std::string_view query) {
  auto stmt = conn.Prepare(fmt::format("EXPLAIN QUERY PLAN {}", query));
  EXPECT_TRUE(stmt.ok()) << stmt.status().message();
  std::string plan;
  for (; stmt.ok();) {
    auto row = stmt->Step();
    if (!row.ok() || !*row) break;
    plan += stmt->Text(3) + "\n";
  }
  return plan;
}

class UsageIndexTest : public DBTest {
 protected:
  static Message Usage(const std::string& sid, int64_t ord, const std::string& ts, const std::string& model,
                       const std::string& usage = kIndexUsage, const std::string& mid = "") {
    Message m = MakeMessage(sid, ord, std::string(5000, 'x'));  // content on overflow pages
    m.role = "assistant";
    m.timestamp = ts;
    m.model = model;
    m.token_usage = usage;
    m.claude_message_id = mid;
    m.claude_request_id = mid.empty() ? "" : "req-" + mid;
    return m;
  }

  void SetUp() override {
    DBTest::SetUp();
    for (const char* id : {"a", "b"}) Upsert(MakeSession(id));
    EXPECT_TRUE(db_->InsertMessages({
                                        Usage("a", 0, "2024-03-01T10:00:00Z", "m1", kIndexUsage, "x1"),
                                        Usage("a", 1, "2024-03-01T10:00:01Z", "m1", kIndexUsage, "x1"),
                                        Usage("a", 2, "2024-03-01T10:00:02Z", "<synthetic>"),
                                        Usage("a", 3, "2024-03-01T10:00:03Z", "", kIndexUsage),
                                        Usage("b", 0, "", "m2"),
                                        Usage("b", 1, "2024-03-02T09:00:00Z", "m2", ""),
                                    })
                    .ok());
  }
};

TEST_F(UsageIndexTest, HoldsTheMessagesUsageRowsOnEveryWriteRoad) {
  struct Road {
    const char* name;
    // Writes; returns the file to check when it is not the fixture's.
    std::function<std::string(DB&, const std::string& path)> write;
    size_t rows;  // usage rows afterwards, counted by hand
  };
  const Road roads[] = {
      {"as first written", [](DB&, const std::string&) { return std::string(); }, 3},
      {"insert of a new session",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.UpsertSession(MakeSession("c")).ok());
         EXPECT_TRUE(
             db.InsertMessages({Usage("c", 0, "2024-03-03T00:00:00Z", "m3"),
                                Usage("c", 1, "2024-03-03T00:00:01Z", "m3", R"({"output_tokens":1})")})
                 .ok());
         return std::string();
       },
       5},
      {"append to a session",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(
             db.InsertMessages({Usage("a", 4, "2024-03-01T11:00:00Z", "m1", kIndexUsage, "x2")}).ok());
         return std::string();
       },
       4},
      {"replacement from an ordinal",
       [](DB& db, const std::string&) {
         // The copy at 1 goes; 2 now carries usage of a model; 3 a later time.
         EXPECT_TRUE(
             db.ReplaceSessionMessagesFrom("a", 1,
                                           {Usage("a", 1, "2024-03-01T10:00:01Z", "m1", ""),
                                            Usage("a", 2, "2024-03-01T10:00:02Z", "m9"),
                                            Usage("a", 3, "2024-03-05T00:00:00Z", "m1", kIndexUsage, "x3")})
                 .ok());
         return std::string();
       },
       4},
      {"replacement of every message",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.ReplaceSessionMessages("b", {Usage("b", 0, "2024-04-01T00:00:00Z", "m4")}).ok());
         return std::string();
       },
       3},
      {"session written with its messages",
       [](DB& db, const std::string&) {
         Session s = MakeSession("b");
         s.started_at = "2024-02-01T00:00:00Z";
         EXPECT_TRUE(db.WriteSessionWithMessages(s, {}).ok());
         return std::string();
       },
       2},
      {"deletion of a session",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.DeleteSession("a").ok());
         return std::string();
       },
       1},
      {"deletion of several",
       [](DB& db, const std::string&) {
         auto n = db.DeleteSessions({"a", "b"});
         EXPECT_TRUE(n.ok()) << n.status().message();
         return std::string();
       },
       0},
      {"trash and restore",
       [](DB& db, const std::string&) {
         EXPECT_TRUE(db.SoftDeleteSession("a").ok());
         EXPECT_TRUE(db.RestoreSession("a").ok());
         return std::string();
       },
       3},
      {"a rebuilt file: written anew, then carried over",
       [](DB&, const std::string& path) {
         // The full resync writes a new file and carries over the sessions
         // whose sources are gone ("a" here) with their messages.
         const std::string rebuilt = path + ".new";
         auto fresh = DB::Open(rebuilt);
         EXPECT_TRUE(fresh.ok()) << fresh.status().message();
         if (!fresh.ok()) return rebuilt;
         EXPECT_TRUE((*fresh)->WriteSessionWithMessages(MakeSession("b"), {Usage("b", 0, "", "m2")}).ok());
         auto copied = db::CopyOrphanedDataFrom(**fresh, path);
         EXPECT_TRUE(copied.ok()) << copied.status().message();
         return rebuilt;
       },
       3},
      {"columns updated in place",
       [](DB&, const std::string& path) {
         sql::Conn side = testing::SideConn(path);
         EXPECT_TRUE(
             side.ExecScript("UPDATE messages SET model = 'm5', token_usage = '{\"input_tokens\":1}' "
                             "WHERE session_id = 'b' AND ordinal = 1; "
                             "UPDATE messages SET timestamp = NULL WHERE session_id = 'a' AND ordinal = 0")
                 .ok());
         return std::string();
       },
       4},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    StartAfresh();
    std::string checked = road.write(*db_, path_);
    if (checked.empty()) checked = path_;
    sql::Conn side = testing::SideConn(checked);
    const std::vector<std::string> from_table = UsageIndexRecord(side, "NOT INDEXED");
    EXPECT_EQ(from_table.size(), road.rows);
    EXPECT_EQ(UsageIndexRecord(side, "INDEXED BY idx_messages_usage_time"), from_table);
  }
}

// A file whose usage index holds the time alone gets the wider one when it
// is opened, with the same rows; a file that has it keeps it as it is.
TEST_F(UsageIndexTest, OpeningWidensAnEarlierIndex) {
  {
    sql::Conn side = Side();
    EXPECT_TRUE(side.ExecScript("DROP INDEX idx_messages_usage_time; "
                                "CREATE INDEX idx_messages_usage_time ON messages(timestamp) "
                                "WHERE token_usage != '' AND model != '' AND model != '<synthetic>'")
                    .ok());
    EXPECT_EQ(testing::QueryInt(side, "SELECT COUNT(*) FROM pragma_index_info('idx_messages_usage_time')"),
              1);
  }
  for (int open = 0; open < 2; ++open) {
    db_.reset();
    auto db = DB::Open(path_);
    EXPECT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    sql::Conn side = Side();
    EXPECT_EQ(testing::QueryInt(side, "SELECT COUNT(*) FROM pragma_index_info('idx_messages_usage_time')"),
              7);
    const std::vector<std::string> from_table = UsageIndexRecord(side, "NOT INDEXED");
    EXPECT_EQ(from_table.size(), 3u);
    EXPECT_EQ(UsageIndexRecord(side, "INDEXED BY idx_messages_usage_time"), from_table);
    // The reports' order is the index's own: no message row, no sort.
    const std::string plan = UsageIndexPlan(side, fmt::format(kUsageRecordQuery, ""));
    EXPECT_NE(plan.find("COVERING INDEX idx_messages_usage_time"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// The reports' own query of a dated window: its rows with a time come from
// the index alone, in its order, and only the rows without one (found by
// their empty or missing time) are joined to their session.
TEST_F(UsageIndexTest, ReportsReadTheWindowFromTheIndexAlone) {
  std::string query;
  std::vector<std::string> args;
  BuildUsageRowQuery(
      UsageFilter{
          .from = "2024-03-01", .to = "2024-03-30", .agent = "claude", .model = "m1", .timezone = "UTC"},
      "m.model, m.token_usage, m.claude_message_id, m.claude_request_id", &query, &args);
  sql::Conn side = Side();
  std::string inlined = query;
  for (const std::string& a : args) inlined.replace(inlined.find('?'), 1, "'" + a + "'");
  const std::string plan = UsageIndexPlan(side, inlined);
  EXPECT_NE(plan.find("SEARCH m USING COVERING INDEX idx_messages_usage_time (timestamp>? AND timestamp<?)"),
            std::string::npos)
      << plan;
  size_t joins = 0;
  for (size_t at = plan.find("SEARCH s "); at != std::string::npos; at = plan.find("SEARCH s ", at + 1))
    ++joins;
  EXPECT_EQ(joins, 2u) << plan;
}

}  // namespace
}  // namespace tarnwick::db
