/*
 * Runs the governance report on a small stored set of four sessions and checks its figures, its
 * redaction and its filters. Each test starts from the same rows: SetUp stores the sessions, sets
 * one automated flag with direct SQL, then inserts messages whose tool calls hold risky and
 * harmless inputs. A test builds a filter with January(), passes it through Governance() and
 * compares single fields or the whole JSON text. Since the expected text is exact, a change to a
 * row in SetUp or to the key order of the report shows up in the tests.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class GovernanceTest : public DBTest {
 protected:
  // The base SetUp has to run first, before db_ is used. The assertions are fatal, so a failed
  // insert ends the setup and the test body does not run.
  void SetUp() override {
    DBTest::SetUp();
    struct S {
      const char* id;
      const char* agent;
      const char* project;
      bool automated;
      std::optional<std::string> termination;
    };
    // g3 has no status and g4 an empty one; the report puts both under unknown. g2 is clean as
    // well as automated, and the report lists it as automated.
    const S sessions[] = {
        {"g1", "claude", "p1", false, "clean"},
        {"g2", "claude", "p1", true, "clean"},
        {"g3", "codex", "p2", false, std::nullopt},
        {"g4", "codex", "p2", false, ""},
    };
    for (const S& x : sessions) {
      Session s = MakeSession(x.id);
      s.agent = x.agent;
      s.project = x.project;
      s.is_automated = x.automated;
      s.termination_status = x.termination;
      Upsert(s);
    }
    // The automated flag is derived by the store, not written by an upsert.
    ASSERT_TRUE(Side().ExecScript("UPDATE sessions SET is_automated = 1 WHERE id = 'g2'").ok());
    auto msg = [](const std::string& id, const std::vector<ToolCall>& calls) {
      Message m = MakeMessage(id, 1, "working");
      m.tool_calls = calls;
      return m;
    };
    // The inputs use both key spellings: command and cmd, file_path and path. The free text rm -rf
    // is not JSON and yields no finding, yet it still counts as a Bash call: two in g1 and one in
    // g3 make 3.
    ASSERT_TRUE(
        db_
            ->InsertMessages({
                msg("g1",
                    {{.tool_name = "Bash", .category = "Bash", .input_json = R"({"command":"rm -rf build"})"},
                     {.tool_name = "Read",
                      .category = "Read",
                      .input_json = R"({"file_path":"/home/u/.ssh/config"})"},
                     {.tool_name = "Bash", .category = "Bash", .input_json = "rm -rf / as free text"},
                     {.tool_name = "Task", .category = "", .input_json = "{}"}}),
                msg("g3", {{.tool_name = "Bash",
                            .category = "Bash",
                            .input_json = R"({"cmd":"git push origin main -f"})"},
                           {.tool_name = "Write", .category = "Write", .input_json = R"({"path":".env"})"}}),
            })
            .ok());
  }
  // A failed report is recorded without ending the test; the empty response keeps the caller from
  // reading a result that is not there.
  GovernanceResponse Governance(const GovernanceFilter& f) {
    auto r = GetAnalyticsGovernance(*db_, base::Context::Background(), f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : GovernanceResponse{};
  }
  static GovernanceFilter January() {
    GovernanceFilter f;
    f.from = "2026-01-01";
    f.to = "2026-01-31";
    f.timezone = "UTC";
    return f;
  }
};

TEST_F(GovernanceTest, FindingsCountsAndAttribution) {
  GovernanceResponse r = Governance(January());
  // Only the counts and lists of one finding each are in a fixed order.
  ASSERT_EQ(r.risky_commands.size(), 2u);
  ASSERT_EQ(r.sensitive_access.size(), 2u);
  for (const RiskyCommandFinding& c : r.risky_commands) EXPECT_FALSE(c.command.has_value());
  // The two findings may come in either order, so the one from g1 is picked by its session. The
  // size check above keeps both indexes valid.
  const SensitiveAccessFinding& ssh =
      r.sensitive_access[0].session_id == "g1" ? r.sensitive_access[0] : r.sensitive_access[1];
  EXPECT_EQ(ssh.kind, "ssh_key");
  EXPECT_EQ(ssh.tool, "Read");
  EXPECT_EQ(ssh.preview, "config");
  EXPECT_FALSE(ssh.path.has_value());
  // The KPI counts are fields of their own, so the JSON still says 2 and 2 after the lists are
  // emptied.
  r.risky_commands.clear();
  r.sensitive_access.clear();
  EXPECT_EQ(
      ToJson(r),
      R"({"kpis":{"sessions_governed":4,"distinct_agents":2,"automated_sessions":1,"automated_pct":25,)"
      R"("risky_command_count":2,"sensitive_access_count":2},)"
      R"("risk_buckets":[{"category":"destructive","count":1},{"category":"force_push","count":1}],)"
      R"("risky_commands":[],"sensitive_kinds":[{"category":"dotenv","count":1},{"category":"ssh_key","count":1}],)"
      R"("sensitive_access":[],"tool_surface":[{"category":"Bash","count":3},{"category":"Read","count":1},)"
      R"({"category":"Write","count":1},{"category":"uncategorized","count":1}],)"
      R"("session_disposition":[{"category":"unknown","count":2},{"category":"automated","count":1},)"
      R"({"category":"clean","count":1}],)"
      R"("agent_attribution":[{"agent":"claude","sessions":2,"risky_commands":1,"sensitive_access":1},)"
      R"({"agent":"codex","sessions":2,"risky_commands":1,"sensitive_access":1}],)"
      R"("project_summary":[{"project":"p1","sessions":2,"risky_commands":1,"sensitive_access":1},)"
      R"({"project":"p2","sessions":2,"risky_commands":1,"sensitive_access":1}],"revealed":false})");
}

TEST_F(GovernanceTest, RevealAndScopes) {
  GovernanceFilter f = January();
  f.reveal = true;
  GovernanceResponse r = Governance(f);
  EXPECT_TRUE(r.revealed);
  for (const RiskyCommandFinding& c : r.risky_commands) {
    ASSERT_TRUE(c.command.has_value());
    EXPECT_EQ(*c.command, c.session_id == "g1" ? "rm -rf build" : "git push origin main -f");
  }
  for (const SensitiveAccessFinding& s : r.sensitive_access) {
    ASSERT_TRUE(s.path.has_value());
    EXPECT_EQ(*s.path, s.session_id == "g1" ? "/home/u/.ssh/config" : ".env");
  }

  // A fresh filter drops reveal. Both conditions must hold: g1 is clean but not automated, so only
  // g2 is left, and 1 of 1 gives 100 percent.
  f = January();
  f.only_automated = true;
  f.termination = "clean";
  r = Governance(f);
  EXPECT_EQ(r.kpis.sessions_governed, 1);
  EXPECT_EQ(r.kpis.automated_pct, 100);
  ASSERT_EQ(r.session_disposition.size(), 1u);
  EXPECT_EQ(r.session_disposition[0].category, "automated");

  // "unknown" matches only that stored text, not a missing status.
  f = January();
  f.termination = "unknown";
  r = Governance(f);
  EXPECT_EQ(r.kpis.sessions_governed, 0);
  // With no sessions the percentage is 0 and the lists are [], with no division by zero.
  EXPECT_EQ(ToJson(r),
            R"({"kpis":{"sessions_governed":0,"distinct_agents":0,"automated_sessions":0,"automated_pct":0,)"
            R"("risky_command_count":0,"sensitive_access_count":0},"risk_buckets":[],"risky_commands":[],)"
            R"("sensitive_kinds":[],"sensitive_access":[],"tool_surface":[],"session_disposition":[],)"
            R"("agent_attribution":[],"project_summary":[],"revealed":false})");
}

}  // namespace
}  // namespace tarnwick::db
