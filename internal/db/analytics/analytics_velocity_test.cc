/*
 * Checks the velocity report end to end: the fixture stores small conversations with chosen times,
 * lengths and tool calls, and the test compares the whole JSON with figures worked out by hand.
 * The four sessions share two agents and fall into three size groups, so the same samples are seen
 * overall, per agent and per size. A second call covers a range that holds no sessions.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class VelocityTest : public DBTest {
 protected:
  // One message of a conversation; length and tool_calls default to 0, so user turns need only a
  // role and a time.
  struct Msg {
    const char* role;
    const char* time;
    int64_t length = 0;
    int tool_calls = 0;
  };
  // Stores the session first and then its messages in list order. message_count is given
  // separately from the number of messages, so a three-message session can be placed in the 61+
  // group.
  void Add(const std::string& id, const std::string& agent, int64_t message_count,
           const std::vector<Msg>& msgs) {
    Session s = MakeSession(id);
    s.agent = agent;
    s.message_count = message_count;
    Upsert(s);
    std::vector<Message> rows;
    for (size_t i = 0; i < msgs.size(); ++i) {
      Message m = MakeMessage(id, static_cast<int64_t>(i), "x");
      m.role = msgs[i].role;
      m.timestamp = msgs[i].time;
      // The length is set by hand while the text stays "x", so the expected character rates follow
      // from these numbers and not from the text.
      m.content_length = msgs[i].length;
      for (int k = 0; k < msgs[i].tool_calls; ++k)
        m.tool_calls.push_back({.tool_name = "Bash", .category = "Bash"});
      rows.push_back(m);
    }
    // ASSERT needs a void function and leaves only Add when it fails; the calling test carries on.
    ASSERT_TRUE(db_->InsertMessages(rows).ok());
  }
};

TEST_F(VelocityTest, SamplesRatesAndGroups) {
  // Turn of 30 s; a 600 s gap adds 300 s; a reply after 1861 s is no sample
  // but adds 300 s: 630 s active.
  Add("v1", "claude", 4,
      {{"user", "2026-01-02T10:00:00Z"},
       {"assistant", "2026-01-02T10:00:30Z", 100, 2},
       {"user", "2026-01-02T10:10:30Z"},
       {"assistant", "2026-01-02T10:41:31Z", 50}});
  // Only the second user message starts a turn (10 s); the first answer
  // comes 20 s after the first user message; 20 s active.
  Add("v2", "codex", 61,
      {{"user", "2026-01-02T10:00:00Z"},
       {"user", "2026-01-02T10:00:10Z"},
       {"assistant", "2026-01-02T10:00:20Z", 10}});
  // One message: counted nowhere.
  Add("v3", "claude", 1, {{"user", "2026-01-02T10:00:00Z"}});
  // One instant: a first response of 0, no turn, no active time.
  Add("v4", "claude", 16, {{"user", "2026-01-02T10:00:00Z"}, {"assistant", "2026-01-02T10:00:00Z", 999}});

  // The rates use the messages stored, not message_count: v1 has 4 messages, 150 characters and 2
  // calls in 10.5 minutes, giving 0.4, 14.3 and 0.2. v4 has no active time, so its 2 messages and
  // 999 characters stay out of the rates, though its first answer of 0 is a sample and it counts
  // as a session.
  auto r = GetAnalyticsVelocity(*db_, base::Context::Background(),
                                {.from = "2026-01-01", .to = "2026-01-31", .timezone = "UTC"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Overall: turns {10, 30}; first answers {0, 20, 30}; 7 messages, 160
  // characters and 2 calls over 10.5 + 1/3 minutes.
  const std::string claude_rates =
      R"("msgs_per_active_min":0.4,"chars_per_active_min":14.3,"tool_calls_per_active_min":0.2})";
  // v2 alone makes up both the codex group and the 61+ group, so one text serves twice: 3 messages
  // and 10 characters in a third of a minute give 9 and 30.
  const std::string codex =
      R"({"turn_cycle_sec":{"p50":10,"p90":10},"first_response_sec":{"p50":20,"p90":20},)"
      R"("msgs_per_active_min":9,"chars_per_active_min":30,"tool_calls_per_active_min":0})";
  // With two samples the p50 is the upper one, so turns {10, 30} give 30 and claude's first
  // answers {0, 30} give 30. The claude rates serve the 1-15 group too, since v4 adds nothing to
  // them.
  EXPECT_EQ(
      ToJson(*r),
      R"({"overall":{"turn_cycle_sec":{"p50":30,"p90":30},"first_response_sec":{"p50":20,"p90":30},)"
      R"("msgs_per_active_min":0.6,"chars_per_active_min":14.8,"tool_calls_per_active_min":0.2},)"
      R"("by_agent":[{"label":"claude","sessions":2,"overview":{"turn_cycle_sec":{"p50":30,"p90":30},)"
      R"("first_response_sec":{"p50":30,"p90":30},)" +
          claude_rates + R"(},{"label":"codex","sessions":1,"overview":)" + codex +
          R"(}],"by_complexity":[{"label":"1-15","sessions":1,"overview":{"turn_cycle_sec":{"p50":30,"p90":30},)"
          R"("first_response_sec":{"p50":30,"p90":30},)" +
          claude_rates +
          R"(},{"label":"16-60","sessions":1,"overview":{"turn_cycle_sec":{"p50":0,"p90":0},)"
          R"("first_response_sec":{"p50":0,"p90":0},"msgs_per_active_min":0,"chars_per_active_min":0,)"
          R"("tool_calls_per_active_min":0}},{"label":"61+","sessions":1,"overview":)" +
          codex + "}]}");

  // With no session in range the report returns early with a default response: no groups and zero
  // rates.
  auto none =
      GetAnalyticsVelocity(*db_, base::Context::Background(), {.from = "2027-01-01", .to = "2027-01-01"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->by_agent.empty() && none->by_complexity.empty());
  EXPECT_EQ(none->overall.msgs_per_active_min, 0);
}

}  // namespace
}  // namespace tarnwick::db
