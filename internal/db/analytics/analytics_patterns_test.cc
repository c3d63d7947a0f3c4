/*
 * Checks the sorting and shortening of shell commands on plain strings, and the two reports
 * against sessions stored in a test database. The report tests go through AddCalls, which stores a
 * session and one message holding its tool calls, and then ask for a window of dates. Whole
 * answers are compared as JSON text, so the order of fields and lists is checked along with the
 * numbers.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

TEST(CategorizeBashTest, RulesInOrder) {
  struct Case {
    const char* command;
    const char* kind;
  };
  // Many rows come in pairs that differ by one detail, such as "ls" and "lsof" or "tsc" at the
  // start and behind "npx". A change to a rule or to the order of the rules should show up in one
  // of them.
  const Case cases[] = {
      {"Git status", "git"},
      {"git", "git"},
      {"gitk", "other"},
      {"cd repo && go test ./...", "test"},
      {"npm run build && npm test", "test"},
      {"tsc --noEmit", "build"},
      {"npx tsc", "other"},
      {"mkdirs", "file_ops"},
      {"ls", "file_ops"},
      {"ls -la", "file_ops"},
      {"lsof", "other"},
      {"uv pip install x", "package"},
      {"uv sync", "package"},
      {"python3 script.py", "exec"},
      {"python script.py", "exec"},
      {"python", "other"},
      {"go vet ./...", "lint"},
      {"  echo hi\ngit push", "other"},  // the first line decides
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(categorizeBash(c.command), c.kind) << c.command;
}

TEST(NormalizeCommandTest, FirstLineCutAtACharacterBoundary) {
  // Trimmed before the first line is taken, not after.
  EXPECT_EQ(normalizeCommand("  make test  \nsecond"), "make test  ");
  const std::string ascii(100, 'a');
  EXPECT_EQ(normalizeCommand(ascii), ascii.substr(0, 80));
  // 79 bytes, then a two-byte character that the 80-byte cut would split.
  const std::string split = std::string(79, 'x') + "é" + "tail";
  // "é" takes two bytes in UTF-8, so it would fill bytes 80 and 81. The cut steps back to 79
  // instead of keeping its first half.
  EXPECT_EQ(normalizeCommand(split), std::string(79, 'x'));
  // The texts differ only behind the cut, so both shrink to the same 79 letters and would be
  // counted as one command.
  EXPECT_EQ(normalizeCommand(std::string(79, 'x') + "éother"), normalizeCommand(split));
}

class PatternsTest : public DBTest {
 protected:
  static AnalyticsFilter January() { return {.from = "2026-01-01", .to = "2026-01-31", .timezone = "UTC"}; }
  // The category also serves as the tool's name. The session is stored before the message that
  // refers to it by id. A failed ASSERT leaves only this helper, not the test that called it.
  void AddCalls(const std::string& id, const std::string& started,
                const std::vector<std::pair<std::string, std::string>>& calls) {
    Session s = MakeSession(id);
    s.started_at = started;
    Upsert(s);
    Message m = MakeMessage(id, 1, "working");
    for (const auto& [category, input] : calls)
      m.tool_calls.push_back({.tool_name = category, .category = category, .input_json = input});
    ASSERT_TRUE(db_->InsertMessages({m}).ok());
  }
};

TEST_F(PatternsTest, InvestigationStatusByRatio) {
  struct Case {
    std::vector<std::pair<std::string, int>> calls;
    double ratio;
    const char* status;
  };
  const Case cases[] = {
      {{{"Read", 10}, {"Edit", 4}}, 2.5, "optimal"},
      {{{"Read", 3}, {"Edit", 2}}, 1.5, "optimal"},
      {{{"Grep", 7}, {"Write", 5}}, 1.4, "low"},
      {{{"Glob", 9}, {"Write", 2}}, 4.5, "high"},
      {{{"Bash", 3}}, 0, "optimal"},
      {{{"Read", 2}}, 0, "high"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The id takes n before the increment and the month takes it after, so the first case is
    // session s0 in 2025-01. The month is built with a fixed "0", which leaves room for nine
    // cases.
    const std::string id = "s" + std::to_string(n++);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& [category, count] : c.calls)
      for (int i = 0; i < count; ++i) calls.push_back({category, "{}"});
    // Each case alone in its own month.
    AddCalls(id, "2025-0" + std::to_string(n) + "-05T10:00:00Z", calls);
    const std::string month = "2025-0" + std::to_string(n);
    // The window ends on day 28 so that the same text works for each month, February included; the
    // calls lie on day 5.
    auto r = GetAnalyticsInvestigationRatio(*db_, base::Context::Background(),
                                            {.from = month + "-01", .to = month + "-28", .timezone = "UTC"});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->ratio, c.ratio) << id;
    EXPECT_EQ(r->status, c.status) << id;
  }
  // The cases above are all in 2025, so January 2026 selects no session, and the status is empty
  // rather than "optimal".
  auto none = GetAnalyticsInvestigationRatio(*db_, base::Context::Background(), January());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ToJson(*none),
            R"({"investigation_calls":0,"action_calls":0,"ratio":0,"status":"","by_tool":[],"trend":[]})");
}

TEST_F(PatternsTest, WeeksSharesAndCommands) {
  // Monday 2026-01-05 and the Sunday after share a week; the Sunday before
  // belongs to the week of 2025-12-29.
  AddCalls("mon", "2026-01-05T10:00:00Z",
           {{"Read", "{}"},
            {"Read", "{}"},
            {"Read", "{}"},
            {"Edit", "{}"},
            {"Bash", R"({"command":"git status"})"},
            {"Bash", R"({"cmd":"go test ./..."})"},
            {"Bash", "*** Begin Patch\nnot json"},
            {"Bash", R"({"description":"no command"})"}});
  // The last day of the week that began on Monday the 5th, so its calls join those of "mon".
  AddCalls("sun", "2026-01-11T22:00:00Z", {{"Grep", "{}"}, {"Bash", R"({"command":"git status"})"}});
  // The day lies inside the January window, yet its week is labelled with a Monday in December.
  // The JSON escape gives the command a second line, of which the report must show nothing.
  AddCalls("before", "2026-01-04T10:00:00Z", {{"Write", "{}"}, {"Bash", R"({"command":"ls -la\nmore"})"}});
  // A Bash call without a command and a call of another category: neither report may count them.
  AddCalls("other", "2026-01-05T10:00:00Z", {{"Bash", "{}"}, {"Task", "{}"}});
  AnalyticsFilter f = January();

  auto inv = GetAnalyticsInvestigationRatio(*db_, base::Context::Background(), f);
  ASSERT_TRUE(inv.ok()) << inv.status().message();
  // 5 investigation calls against 2 action calls; shares over those 7 only.
  EXPECT_EQ(ToJson(*inv),
            R"({"investigation_calls":4,"action_calls":2,"ratio":2,"status":"optimal",)"
            R"("by_tool":[{"tool_name":"Read","count":3,"pct":50},{"tool_name":"Edit","count":1,"pct":16.7},)"
            R"({"tool_name":"Grep","count":1,"pct":16.7},{"tool_name":"Write","count":1,"pct":16.7}],)"
            R"("trend":[{"date":"2025-12-29","investigation_calls":0,"action_calls":1,"ratio":0},)"
            R"({"date":"2026-01-05","investigation_calls":4,"action_calls":1,"ratio":4}]})");

  auto bash = GetAnalyticsBashPatterns(*db_, base::Context::Background(), f);
  ASSERT_TRUE(bash.ok()) << bash.status().message();
  // Of the six Bash calls in the first three sessions, the two without a readable command are
  // missing, which leaves 4. Equal counts stand in name order: file_ops before test, "go test
  // ./..." before "ls -la".
  EXPECT_EQ(ToJson(*bash),
            R"({"total_bash_calls":4,"by_category":[{"category":"git","count":2,"pct":50},)"
            R"({"category":"file_ops","count":1,"pct":25},{"category":"test","count":1,"pct":25}],)"
            R"("trend":[{"date":"2025-12-29","by_category":{"file_ops":1}},)"
            R"({"date":"2026-01-05","by_category":{"git":2,"test":1}}],)"
            R"("top_commands":[{"command":"git status","count":2},{"command":"go test ./...","count":1},)"
            R"({"command":"ls -la","count":1}]})");
}

}  // namespace
}  // namespace tarnwick::db
