/*
 * Checks how a session's timing is worked out: the width of its time slices, the duration of each
 * tool call and where that duration came from, and the short preview of a call's input. Most cases
 * sit in tables, with a trace naming the failing entry. The timing tests build rows through one
 * helper, pass them to BuildSessionTiming and compare the per-call sources with the session
 * totals, so nothing here opens a database.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics_types.h"

namespace tarnwick::db {
namespace {

// Zero and negative spans still get the 60-second width. A span halfway between two widths takes
// the wider one: 2700 gives 45 slices at 60 and 22.5 at 120, and 120 is wanted. 345600 fits in 48
// slices of 7200, but 432000 would need 60, so the width becomes 432000 / 49 rounded up, 8817.
TEST(SnapIntervalTest, PicksNearestWidthAndCapsSlices) {
  struct {
    int64_t span, want;
  } cases[] = {{0, 60},     {-5, 60},     {1800, 60},     {1830, 60},    {2700, 120},
               {3600, 120}, {6300, 300},  {86400, 3600},  {345600, 7200}, {432000, 8817},
               {1000000, 20409}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    EXPECT_EQ(SnapInterval(c.span), c.want);
  }
}

// Rows with the same ordinal also share a message id, which is how the tests below put parallel
// calls into one turn. An empty `end` stands for a call without a recorded result, so its result
// count is 0.
TimingToolRow Row(int64_t ordinal, std::string category, std::string start, std::string end,
                  std::string next) {
  TimingToolRow r;
  r.message_id = std::to_string(ordinal + 100);
  r.ordinal = ordinal;
  // Copied before the next line moves `category` away; in the other order the tool name could be
  // lost.
  r.tool_name = category;
  r.category = std::move(category);
  r.started_at = std::move(start);
  r.ended_at = std::move(end);
  r.next_message_at = std::move(next);
  r.result_count = r.ended_at.empty() ? 0 : 1;
  return r;
}

TEST(BuildSessionTimingTest, SourcesAndQuality) {
  const std::string t0 = "2026-01-05T10:00:00Z", t2 = "2026-01-05T10:00:02Z",
                    t5 = "2026-01-05T10:00:05Z", end = "2026-01-05T10:01:00Z";
  struct {
    const char* name;
    std::vector<TimingToolRow> rows;
    bool has_end;
    std::vector<std::string> sources;
    std::string quality;
    // Measured and estimated time are kept apart. Two parallel calls estimated from t0 to t5 add
    // 5000 once, not 10000. An end earlier than its start counts as missing, and the call is then
    // estimated up to the session end: 10:00:05 to 10:01:00 is 55000.
    int64_t tool_ms, estimated_ms, missing;
  } cases[] = {
      {"measured", {Row(1, "Bash", t0, t2, t5)}, true, {"result_event"}, "measured", 2000, 0, 0},
      {"next message", {Row(1, "Read", t0, "", t5)}, true, {"next_message"}, "estimated", 0, 5000, 0},
      {"session end", {Row(1, "Read", t0, "", "")}, true, {"session_end"}, "estimated", 0, 60000, 0},
      {"running", {Row(1, "Read", t0, "", "")}, false, {"running"}, "unavailable", 0, 0, 0},
      {"parallel estimated keep no own duration",
       {Row(1, "Read", t0, "", t5), Row(1, "Grep", t0, "", t5)},
       true,
       {"next_message", "next_message"},
       "estimated",
       0,
       5000,
       0},
      {"mixed with bad start",
       {Row(1, "Bash", t0, t2, t5), Row(2, "Edit", "garbage", "", "")},
       true,
       {"result_event", "unavailable"},
       "mixed",
       2000,
       0,
       1},
      {"end before start counts missing", {Row(1, "Bash", t5, t0, "")}, true, {"session_end"}, "estimated", 0,
       55000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `end` is passed even when `has_end` is false; the running case then expects duration 0, so
    // the flag decides and not the text.
    SessionTiming t = BuildSessionTiming("s", t0, true, end, c.has_end, 3, c.rows);
    ASSERT_TRUE(t.turns.has_value());
    std::vector<std::string> got;
    for (const auto& turn : *t.turns) {
      for (const auto& call : turn.calls) got.push_back(call.timing_source);
    }
    EXPECT_EQ(got, c.sources);
    EXPECT_EQ(t.timing_quality, c.quality);
    EXPECT_EQ(t.tool_duration_ms, c.tool_ms);
    EXPECT_EQ(t.estimated_tool_duration_ms, c.estimated_ms);
    EXPECT_EQ(t.missing_timestamp_count, c.missing);
    EXPECT_EQ(t.is_running, !c.has_end);
    EXPECT_EQ(t.duration_ms, c.has_end ? 60000 : 0);
  }
}

TEST(BuildSessionTimingTest, TurnsCategoriesAndSlowest) {
  std::vector<TimingToolRow> rows = {
      Row(1, "Read", "2026-01-05T10:00:00Z", "2026-01-05T10:00:01Z", ""),
      Row(1, "Read", "2026-01-05T10:00:00Z", "2026-01-05T10:00:04Z", ""),
      Row(3, "Bash", "2026-01-05T10:00:10Z", "2026-01-05T10:00:30Z", ""),
  };
  rows[2].subagent_session_id = "agent-1";
  SessionTiming t = BuildSessionTiming("s", "", false, "", false, 5, rows);
  EXPECT_EQ(t.turn_count, 2);
  EXPECT_EQ(t.subagent_count, 1);
  EXPECT_EQ(t.missing_timestamp_count, 1);  // the session start
  ASSERT_EQ(t.turns->size(), 2u);
  EXPECT_EQ((*t.turns)[0].primary_category, "Read");
  EXPECT_EQ((*t.turns)[0].ended_at, "2026-01-05T10:00:04Z");
  // The two reads overlap, so the turn lasts until the later end, 4000 ms, while the category
  // total below adds both calls: 1000 + 4000 = 5000.
  EXPECT_EQ((*t.turns)[0].duration_ms, 4000);
  EXPECT_TRUE((*t.turns)[0].calls[0].is_parallel);
  ASSERT_EQ(t.slowest_tool_calls->size(), 3u);
  EXPECT_EQ((*t.slowest_tool_calls)[0].category, "Bash");
  ASSERT_TRUE(t.slowest_call.has_value());
  EXPECT_EQ(t.slowest_call->duration_ms, 20000);
  ASSERT_EQ(t.by_category->size(), 2u);
  EXPECT_EQ((*t.by_category)[0].category, "Bash");
  EXPECT_EQ((*t.by_category)[1].duration_ms, 5000);

  base::JsonWriter w;
  // A session without rows must still write an empty array for its turns.
  WriteSessionTiming(w, BuildSessionTiming("s", "", false, "", false, 0, {}));
  EXPECT_EQ(w.str().find("\"turns\":[]") != std::string::npos, true) << w.str();
}

// An empty value is passed over for the next key, only the first line of a command is kept, and
// input that is malformed, not an object or without a known key gives an empty preview.
TEST(MakeInputPreviewTest, PicksKindKeys) {
  std::string long_path(120, 'a');
  struct {
    const char *category, *tool, *input, *want;
  } cases[] = {
      {"Bash", "Bash", R"({"command":"ls -la\nrm x"})", "ls -la"},
      {"Read", "Read", R"({"path":"","file_path":"/a.go"})", "/a.go"},
      {"Other", "Skill", R"({"name":"deploy"})", "deploy"},
      {"Tool", "mcp", R"({"pattern":"*.h"})", "*.h"},
      {"Grep", "Grep", R"(["not an object"])", ""},
      {"Grep", "Grep", "{broken", ""},
      {"Edit", "Edit", R"({"other":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(makeInputPreview(c.category, c.tool, c.input), c.want);
  }
  std::string got = makeInputPreview("Read", "Read", "{\"file_path\":\"" + long_path + "\"}");
  // The ellipsis comes on top of the 100 characters kept.
  EXPECT_EQ(got, std::string(100, 'a') + "\u2026");
}

}  // namespace
}  // namespace tarnwick::db
