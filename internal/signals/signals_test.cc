/*
 * Checks the session-signal functions by feeding them hand-built rows and comparing outcomes,
 * counts, ratios, scores and grades with values worked out in advance. Small builders turn short
 * literals into tool-call, context-size and ordinal rows, and table loops run one public function
 * per row, with the row's name or inputs attached to a failure message. Helpers inside the
 * implementation, such as the path extraction or the window lookup, are reached only through those
 * public functions, so a table row often picks its input to steer one internal branch.
 * Time-dependent cases use a fixed instant, except one test that exercises the wall-clock
 * overload.
 */
#include "internal/signals/signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::signals {
namespace {

using timeutil::Time;

// Nanoseconds, the unit in which the recency rule compares times. Ten of these equal the rule's
// limit exactly, which lets the table below sit right on the edge.
constexpr int64_t kMinute = 60LL * 1000000000;
// Passed as `now` in the table test, so results near the ten-minute limit do not depend on when or
// how slowly the test runs.
const Time kNow = Time::FromUnix(1710000000);  // 2024-03-09T16:00:00Z

// The rules are tried from top to bottom and the first match wins, so several rows satisfy more
// than one rule on purpose. For example, a pending tool call with a failure streak of 3 must come
// out as "errored", because the streak is tested before the pending status. Reordering the checks
// in ClassifyOutcome changes such rows even when every single rule stays the same.
TEST(ClassifyOutcomeTest, RulesInOrder) {
  // An hour back, well beyond the ten-minute limit, so rows using it get past the recency rule and
  // reach the rules on the last role. Rows that leave last_activity unset get past it too, since
  // an absent time never counts as recent.
  const Time old = kNow.Add(-60 * kMinute);
  struct {
    std::string name;
    // Rows name just the fields that matter and leave the rest at their defaults. Designated
    // initialisers must follow the declaration order of OutcomeInput, so moving a member in that
    // struct stops these rows from compiling.
    OutcomeInput in;
    std::string outcome, confidence;
    // Expected true only where the recency rule itself gave the answer. Other "unknown"/"low"
    // rows, such as the one with two messages, expect false, which tells the two reasons apart.
    bool recent;
  } cases[] = {
      {"automated beats truncation and failures",
       {.is_automated = true,
        .message_count = 50,
        .last_role = "user",
        .final_failure_streak = 5,
        .termination_status = "truncated"},
       "unknown",
       "low",
       false},
      {"truncated with one message",
       {.message_count = 1, .termination_status = "truncated"},
       "errored",
       "medium",
       false},
      {"final failure streak of 3",
       {.message_count = 20, .last_role = "assistant", .final_failure_streak = 3, .last_activity = old},
       "errored",
       "medium",
       false},
      {"final failure streak of 2 falls through",
       {.message_count = 20, .last_role = "assistant", .final_failure_streak = 2, .last_activity = old},
       "completed",
       "medium",
       false},
      {"pending tool call",
       {.message_count = 20, .last_role = "assistant", .termination_status = "tool_call_pending"},
       "unknown",
       "medium",
       false},
      {"pending tool call after 3 failures",
       {.message_count = 20, .final_failure_streak = 3, .termination_status = "tool_call_pending"},
       "errored",
       "medium",
       false},
      {"awaiting the user after a healthy answer, even with one message",
       {.message_count = 1,
        .last_role = "assistant",
        .termination_status = "awaiting_user",
        .last_assistant_content = "Done. Anything else?",
        .last_activity = kNow},
       "completed",
       "high",
       false},
      {"awaiting the user after giving up falls through to the give-up rule",
       {.message_count = 5,
        .last_role = "assistant",
        .termination_status = "awaiting_user",
        .last_assistant_content = "Sorry, I'M UNABLE TO continue.",
        .last_activity = old},
       "errored",
       "medium",
       false},
      {"awaiting the user with the last word the user's",
       {.message_count = 5, .last_role = "user", .termination_status = "awaiting_user", .last_activity = old},
       "abandoned",
       "medium",
       false},
      {"two messages ending with the user",
       {.message_count = 2, .last_role = "user", .last_activity = old},
       "unknown",
       "low",
       false},
      {"last activity 9 minutes ago",
       {.message_count = 12, .last_role = "user", .last_activity = kNow.Add(-9 * kMinute)},
       "unknown",
       "low",
       true},
      {"last activity exactly 10 minutes ago",
       {.message_count = 12, .last_role = "user", .last_activity = kNow.Add(-10 * kMinute)},
       "abandoned",
       "high",
       false},
      {"last activity in the future counts as recent",
       {.message_count = 12, .last_role = "assistant", .last_activity = kNow.Add(60 * kMinute)},
       "unknown",
       "low",
       true},
      {"no last activity never is recent",
       {.message_count = 3, .last_role = "user"},
       "abandoned",
       "medium",
       false},
      {"10 messages ending with the user",
       {.message_count = 10, .last_role = "user", .last_activity = old},
       "abandoned",
       "high",
       false},
      {"9 messages ending with the user",
       {.message_count = 9, .last_role = "user", .last_activity = old},
       "abandoned",
       "medium",
       false},
      {"gave up",
       {.message_count = 4, .last_role = "assistant", .last_assistant_content = "I don't have access here"},
       "errored",
       "medium",
       false},
      {"gave up, dotted capital I",
       {.message_count = 4,
        .last_role = "assistant",
        .last_assistant_content = "\xC4\xB0 cannot proceed without it"},
       "errored",
       "medium",
       false},
      {"gave up, in capitals after accented words",
       {.message_count = 4,
        .last_role = "assistant",
        .last_assistant_content = "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 I AM UNABLE TO finish"},
       "errored",
       "medium",
       false},
      {"typographic apostrophe is no give-up phrase",
       {.message_count = 4, .last_role = "assistant", .last_assistant_content = "I\xE2\x80\x99m unable to"},
       "completed",
       "medium",
       false},
      {"answered",
       {.message_count = 4, .last_role = "assistant", .last_assistant_content = "Fixed."},
       "completed",
       "medium",
       false},
      {"no last role", {.message_count = 4}, "unknown", "low", false},
  };
  // Give-up texts go through the lower-casing first: the bytes C4 B0 are U+0130, which becomes "i"
  // and completes "i cannot proceed". The typographic apostrophe keeps its own bytes, so it does
  // not match the ASCII one in "i'm unable to".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two-argument overload is needed here, as the activity times in the table are offsets
    // from kNow and would all be old by the wall clock.
    OutcomeResult got = ClassifyOutcome(c.in, kNow);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.recent, c.recent);
  }
}

// Covers the overload without `now`. Real time passes between building the input and classifying
// it, so both inputs keep at least a minute's distance from the ten-minute limit.
TEST(ClassifyOutcomeTest, WallClockOverloadUsesNow) {
  // Twelve messages get past the rule for fewer than three, which would otherwise answer "unknown"
  // with recent left false.
  OutcomeInput in{.message_count = 12, .last_role = "user", .last_activity = Time::Now()};
  EXPECT_TRUE(ClassifyOutcome(in).recent);
  // One minute over the limit, so the recency rule no longer holds and the user's last word
  // decides. Time that passes before the call only makes the activity older.
  in.last_activity = Time::Now().Add(-11 * kMinute);
  EXPECT_EQ(ClassifyOutcome(in).outcome, "abandoned");
}

// A non-empty status settles the matter before the text is looked at: a "completed" or "running"
// Bash call is no failure even if its output holds a marker. With an empty status the category
// picks the markers, so "FAILED: command not found" means nothing for "Read".
TEST(IsFailureTest, EventStatusThenContent) {
  struct {
    std::string category, content, status;
    // For exit codes the number must follow "exit status" or "exit code" directly and start with 1
    // to 9. Hence "exit status 0 after 10 retries" and "exit code 01" do not count, nor does
    // "exited with code 1", where no space follows "exit". Stack-trace lines need exactly two
    // spaces before "at"; lines with four contain that text but do not begin with it.
    bool want;
  } cases[] = {
      {"Bash", "bash: foo: command not found", "completed", false},
      {"Bash", "bash: foo: command not found", "", true},
      {"Read", "all good", "errored", true},
      {"Read", "all good", "cancelled", true},
      {"Bash", "Traceback (most recent call last):\n", "running", false},
      {"Bash", "exit code: 0", "", false},
      {"Bash", "Exit Status 2", "", true},
      {"Bash", "Process finished with exit code `127`", "", true},
      {"Bash", "EXIT   CODE:   3", "", true},
      {"Bash", "eXiT\tcOdE 4", "", true},
      {"Bash", "goroutine x, then goroutine 7", "", true},
      {"Bash", "exit status 0 after 10 retries", "", false},
      {"Bash", "exited with code 1", "", false},
      {"Bash", "exit code 01", "", false},
      {"Bash", "open /etc/shadow: Permission denied", "", true},
      {"Bash", "permission denied", "", false},
      {"Bash", "Traceback (most recent call last):\n  File \"x.py\"", "", true},
      {"Bash", "goroutine 17 [running]:", "", true},
      {"Bash", "goroutine main", "", false},
      {"Bash", "Error\n  at a (x.js:1)\n  at b (x.js:2)\n  at c (x.js:3)", "", true},
      {"Bash", "Error\r\n  at a (x.js:1)\r\n  at b (x.js:2)\r\n  at c (x.js:3)", "", true},
      {"Bash", "Error\n  at a (x.js:1)\n  at b (x.js:2)\n", "", false},
      {"Bash", "  at a\n  at b\nnote\n  at c", "", false},
      {"Bash", "Error\n    at a (x.js:1)\n    at b (x.js:2)\n    at c (x.js:3)", "", false},
      {"Bash", "  at a\n  at b\n  at ", "", true},
      {"Bash", "all tests passed", "", false},
      {"Edit", "Edit FAILED: no match", "", true},
      {"Write", "write FAILED", "", true},
      {"Edit", "edit failed", "", false},
      {"Read", "FAILED: command not found", "", false},
      {"Other", "exit code 2", "", false},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the inputs themselves identify a failing one.
    SCOPED_TRACE(c.category + " / " + c.status + " / " + c.content);
    ToolCallRow row{
        .tool_name = "t", .category = c.category, .result_content = c.content, .event_status = c.status};
    EXPECT_EQ(IsFailure(row), c.want);
    // isContentFailure knows nothing of the status, so it can be held to the same expectation only
    // where the status is empty and IsFailure hands the decision to it.
    if (c.status.empty()) {
      EXPECT_EQ(isContentFailure(c.category, c.content), c.want);
    }
  }
}

// The default category "Read" has no content markers and is skipped by the churn count, so such a
// row affects neither the failures nor the churn unless a test sets more.
ToolCallRow Call(std::string name, std::string input, int64_t ordinal = 0, std::string category = "Read") {
  return ToolCallRow{.tool_name = std::move(name),
                     .category = std::move(category),
                     .input_json = std::move(input),
                     .message_ordinal = ordinal};
}

// The tool name stays "Edit" even when the category is "Write". That is harmless for churn, which
// selects rows by category and groups them by path without reading the tool name.
ToolCallRow Edit(std::string input, int64_t ordinal, std::string category = "Edit") {
  return Call("Edit", std::move(input), ordinal, std::move(category));
}

// A run of n identical neighbours adds n - 1 retries once n is at least 3, the first call being
// the original attempt. A A A B B B therefore gives 2 + 2 = 4, while A A B A A gives 0 because
// neither run reaches 3. The run that ends with the last row is closed after the loop, which the
// row of three identical calls depends on.
TEST(ToolHealthTest, RetriesCountRunsOfThreeOrMore) {
  // The three calls differ from each other in one respect at a time where it matters: `a` and `a2`
  // share the tool but not the input, `a` and `b` share the input but not the tool. Both fields
  // must match for a run to go on.
  ToolCallRow a = Call("Bash", R"({"command":"make"})");
  ToolCallRow a2 = Call("Bash", R"({"command":"make test"})");
  ToolCallRow b = Call("Read", R"({"command":"make"})");
  struct {
    std::string name;
    std::vector<ToolCallRow> rows;
    int64_t want;
  } cases[] = {
      {"three identical", {a, a, a}, 2},
      {"two identical", {a, a}, 0},
      {"two identical among three", {a, a, b}, 0},
      {"A A A B B B", {a, a, a, b, b, b}, 4},
      {"five identical", {a, a, a, a, a}, 4},
      {"same tool, other input", {a, a2, a, a2}, 0},
      {"same input, other tool", {a, b, a, b}, 0},
      {"broken run", {a, a, b, a, a}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComputeToolHealth(c.rows).retry_count, c.want);
  }
}

TEST(ToolHealthTest, FailuresAndLongestRun) {
  ToolCallRow ok = Call("Read", "{}");
  ToolCallRow bad = ok;
  // The status alone makes this a failure; category and result text stay those of a passing call.
  bad.event_status = "errored";
  // The runs of failures are 1, 3 and 1 long, so the total is 5 and the maximum 3. Ending on a
  // shorter run shows that the longest run is kept rather than the final one. The temporary vector
  // lives until the call returns, and the result holds only numbers, so nothing refers to it
  // afterwards.
  ToolHealthResult got = ComputeToolHealth(std::vector<ToolCallRow>{bad, ok, bad, bad, bad, ok, bad});
  EXPECT_EQ(got.failure_count, 5);
  EXPECT_EQ(got.consecutive_failure_max, 3);
  EXPECT_EQ(ComputeToolHealth(std::vector<ToolCallRow>{ok, ok}).consecutive_failure_max, 0);
}

// A file churns when three successive edits of it lie less than 10 message ordinals apart: 1, 5,
// 10 spans 9 and counts, 1, 5, 11 spans 10 and does not. Each group of three neighbours is tried,
// so 1, 20, 21, 22 counts through its last three. The result is the number of such files, not of
// edits.
TEST(ToolHealthTest, EditChurn) {
  // `a` supplies its path under "file_path" and `b` under "path", the two keys the extraction
  // accepts.
  const std::string a = R"({"file_path":"/src/a.go","old_string":"x"})";
  const std::string b = R"({"path":"/src/b.go"})";
  struct {
    std::string name;
    std::vector<ToolCallRow> rows;
    int64_t want;
  } cases[] = {
      {"span 9 churns", {Edit(a, 1), Edit(a, 5), Edit(a, 10)}, 1},
      {"span 10 does not", {Edit(a, 1), Edit(a, 5), Edit(a, 11)}, 0},
      {"the last three of four", {Edit(a, 1), Edit(a, 20), Edit(a, 21), Edit(a, 22)}, 1},
      {"one file counts once however often",
       {Edit(a, 1), Edit(a, 2), Edit(a, 3), Edit(a, 4), Edit(a, 5), Edit(a, 6)},
       1},
      {"Write and Edit of one file together", {Edit(a, 1), Edit(a, 2, "Write"), Edit(a, 3)}, 1},
      {"reads of the file do not count", {Edit(a, 1), Call("Read", a, 2), Edit(a, 3)}, 0},
      {"the path key", {Edit(b, 1), Edit(b, 2), Edit(b, 3)}, 1},
      {"two files", {Edit(a, 1), Edit(b, 1), Edit(a, 2), Edit(b, 2), Edit(a, 3), Edit(b, 3)}, 2},
      {"file_path wins over path",
       {Edit(R"({"file_path":"/x","path":"/y"})", 1), Edit(R"({"file_path":"/x"})", 2),
        Edit(R"({"path":"/x"})", 3)},
       1},
      {"an empty file_path gives way to path",
       {Edit(R"({"file_path":"","path":"/y"})", 1), Edit(R"({"path":"/y"})", 2), Edit(R"({"path":"/y"})", 3)},
       1},
      {"a repeated key reads its last value",
       {Edit(R"({"file_path":"/old","file_path":"/z"})", 1), Edit(R"({"file_path":"/z"})", 2),
        Edit(R"({"file_path":"/z"})", 3)},
       1},
      {"raw search in text that is not JSON",
       {Edit(R"({"file_path":"/r.txt", broken)", 1), Edit(R"({"file_path":"/r.txt"})", 2),
        Edit(R"(xx"file_path":"/r.txt")", 3)},
       1},
      {"raw search finds nested keys",
       {Edit(R"({"args":{"file_path":"/n"}})", 1), Edit(R"({"args":{"file_path":"/n"}})", 2),
        Edit(R"({"file_path":"/n"})", 3)},
       1},
      {"raw search keeps escapes as they stand",
       {Edit(R"({"a":{"path":"C:\\x"}})", 1), Edit(R"({"a":{"path":"C:\\x"}})", 2),
        Edit(R"({"path":"C:\\x"})", 3)},
       0},
      {"no path", {Edit("{}", 1), Edit("", 2), Edit(R"({"file_path":"/unterminated)", 3)}, 0},
  };
  // Rows about path extraction work by whether three edits land on the same path. In the escape
  // row, the nested key is found by raw search and keeps both backslashes, while the top-level key
  // is decoded to one. That makes two paths with two edits and one, neither enough for churn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComputeToolHealth(c.rows).edit_churn_count, c.want);
  }
}

// A negative number stands for a message that reported no size. Zero stays a reported size, which
// matters because the count treats the two differently.
std::vector<ContextTokenRow> Sizes(std::initializer_list<int64_t> sizes) {
  std::vector<ContextTokenRow> rows;
  for (int64_t s : sizes) {
    rows.push_back(s < 0 ? ContextTokenRow{}
                         : ContextTokenRow{.context_tokens = s, .has_context_tokens = true});
  }
  return rows;
}

// Each reported size is compared with the one reported before it, not with the peak. In 100000,
// 60000, 59000, 20000 the first drop is below 70000 and the last below 41300, but 59000 is not
// below 42000, so the count is 2. A previous size of 0 starts no comparison: 0, 10, 5 counts only
// the fall from 10 to 5, which is below 7.
TEST(ContextPressureTest, Compactions) {
  struct {
    std::string name;
    std::vector<ContextTokenRow> rows;
    int64_t want;
  } cases[] = {
      {"two drops", Sizes({100000, 60000, 59000, 20000}), 2},
      {"zero never starts a comparison", Sizes({0, 10, 5}), 1},
      {"exactly 70 % is no compaction", Sizes({100000, 70000}), 0},
      {"just below 70 %", Sizes({100000, 69999}), 1},
      {"a reported 0 is a drop and starts no comparison", Sizes({100000, -1, 0, 50000}), 1},
      {"rows without a size are skipped", Sizes({100000, -1, -1, 90000}), 0},
      {"a missing size keeps the previous one", Sizes({100000, -1, 50000}), 1},
      {"nothing", Sizes({}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero peak and an empty model leave the pressure absent, so only the row sizes matter here.
    EXPECT_EQ(ComputeContextPressure(c.rows, 0, "").compaction_count, c.want);
    std::vector<ContextTokenRowWithOrdinal> with;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // Doubling the index keeps ordinals distinct from row positions while staying in order.
      with.push_back({static_cast<int64_t>(i) * 2, c.rows[i].context_tokens, c.rows[i].has_context_tokens});
    }
    // Both public functions share one counting routine, so each compaction counted must yield
    // exactly one boundary ordinal.
    EXPECT_EQ(static_cast<int64_t>(CompactionBoundaryOrdinals(with).size()), c.want);
  }
  // The ordinals have gaps, so returning a row index instead would show up. The row at 7 has no
  // size and is skipped; were its 0 taken as reported, 7 would appear as a boundary and the drop
  // at 12 would still be found against 59000.
  std::vector<ContextTokenRowWithOrdinal> rows = {
      {3, 100000, true}, {4, 60000, true}, {7, 0, false}, {9, 59000, true}, {12, 20000, true}};
  EXPECT_EQ(CompactionBoundaryOrdinals(rows), (std::vector<int64_t>{4, 12}));
}

// An exact model name is tried first, then the longest table key that is followed by "-". Key
// length matters for "claude-opus-4-6-preview": its own entry gives 500000 / 1000000 = 0.5, while
// the shorter "claude-opus-4" would give 2.5. Matching is case-sensitive, and "o3mini" finds
// nothing because no "-" follows "o3".
TEST(ContextPressureTest, PressureFromTheWindowTable) {
  struct {
    int64_t peak;
    std::string model;
    std::optional<double> want;
  } cases[] = {
      {150000, "claude-sonnet-4-5-latest", 0.75},
      {150000, "claude-sonnet-4-5", 0.75},
      {64000, "gpt-4o-2024-08-06", 0.5},
      {64000, "gpt-4o-mini-2024-07-18", 0.5},
      {100000, "claude-opus-4-1", 0.5},
      {500000, "claude-opus-4-6", 0.5},
      {500000, "claude-opus-4-6-preview", 0.5},
      {1500000, "gemini-2.5-pro", 1.5},
      {100000, "o3", 0.5},
      {100000, "o3mini", std::nullopt},
      {100000, "o4-mini-high", 0.5},
      {100000, "Claude-Sonnet-4-5", std::nullopt},
      {100000, " claude-sonnet-4-5", std::nullopt},
      {100000, "claude-sonnet-4-5x", 0.5},  // through "claude-sonnet-4" and its "-"
      {100000, "unknown-model", std::nullopt},
      {100000, "", std::nullopt},
      {0, "claude-sonnet-4-5", std::nullopt},
      {-5, "claude-sonnet-4-5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + std::to_string(c.peak));
    // Comparing doubles for equality works here because the expected quotients 0.5, 0.75 and 1.5
    // have exact binary forms. A new row with a ratio such as 0.7 would depend on rounding.
    EXPECT_EQ(ComputeContextPressure({}, c.peak, c.model).pressure, c.want);
  }
}

// Keeps the calls in the order written, without sorting by ordinal. The row whose ordinals run 1,
// 7, 2, 8 relies on that.
std::vector<ToolCallOrdinal> Calls(std::initializer_list<std::pair<int64_t, const char*>> calls) {
  std::vector<ToolCallOrdinal> out;
  for (const auto& [ordinal, name] : calls) out.push_back({ordinal, name});
  return out;
}

// A boundary counts when the last ten calls before it and the first five after it share two
// different names. In the row for the limit of ten, Grep and Read at ordinals 1 and 2 are pushed
// out by ten Bash calls, so nothing is shared. In the row for the limit of five, Grep is the fifth
// call after the boundary and Read the sixth, leaving one shared name.
TEST(MidTaskCompactionTest, SharedNamesAcrossTheBoundary) {
  struct {
    std::string name;
    std::vector<int64_t> boundaries;
    std::vector<ToolCallOrdinal> calls;
    int64_t want;
  } cases[] = {
      {"one call before is never mid-task", {5}, Calls({{1, "Read"}, {6, "Read"}, {7, "Edit"}}), 0},
      {"the same two names on both sides",
       {5},
       Calls({{1, "Read"}, {2, "Edit"}, {6, "Edit"}, {7, "Read"}}),
       1},
      {"one shared name is not enough", {5}, Calls({{1, "Read"}, {2, "Edit"}, {6, "Read"}, {7, "Read"}}), 0},
      {"calls at the boundary belong to neither side",
       {5},
       Calls({{1, "Read"}, {5, "Edit"}, {6, "Edit"}, {7, "Read"}}),
       0},
      {"only the last 10 before count",
       {20},
       Calls({{1, "Grep"},
              {2, "Read"},
              {3, "Bash"},
              {4, "Bash"},
              {5, "Bash"},
              {6, "Bash"},
              {7, "Bash"},
              {8, "Bash"},
              {9, "Bash"},
              {10, "Bash"},
              {11, "Bash"},
              {12, "Bash"},
              {21, "Grep"},
              {22, "Read"}}),
       0},
      {"only the first 5 after count",
       {1},
       Calls({{0, "Grep"},
              {0, "Read"},
              {2, "Bash"},
              {3, "Bash"},
              {4, "Bash"},
              {5, "Bash"},
              {6, "Grep"},
              {7, "Read"}}),
       0},
      {"each boundary on its own",
       {3, 8},
       Calls({{1, "Read"}, {2, "Edit"}, {4, "Edit"}, {5, "Read"}, {9, "Bash"}}),
       1},
      {"the windows follow the calls' order, not their ordinals",
       {5},
       Calls({{1, "Read"}, {7, "Edit"}, {2, "Edit"}, {8, "Read"}}),
       1},
      {"a name repeated after the boundary counts once",
       {5},
       Calls({{1, "Read"}, {2, "Edit"}, {6, "Read"}, {7, "Read"}, {8, "Grep"}}),
       0},
      {"no boundaries", {}, Calls({{1, "Read"}}), 0},
      {"no calls", {3}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountMidTaskCompactions(c.boundaries, c.calls), c.want);
  }
}

// The score is 100 minus the sum of the penalties, never below 0. The worked example loses 6 for
// failures, 4 for churn, 5 * (3 - 1) = 10 for compactions, 8 for the mid-task one and 10 for
// pressure, 38 in all. In the row on caps, 33, 30 and 24 points are cut to 30, 25 and 20; with 30
// for the outcome and 10 for the streak that makes 115, so the score stops at 0.
TEST(HealthScoreTest, PenaltiesAndGrades) {
  using Penalties = std::map<std::string, int64_t>;
  struct {
    std::string name;
    HealthInput in;
    std::optional<int64_t> score;
    std::string grade;
    // Absent when nothing was deducted, which is not equal to an empty map. A row expecting
    // std::nullopt thus also fails if an empty map is returned.
    std::optional<Penalties> penalties;
  } cases[] = {
      {"the worked example scores 62",
       {.outcome = "completed",
        .outcome_confidence = "medium",
        .has_tool_data = true,
        .tool_failure_signals = 2,
        .edit_churn = 1,
        .consecutive_failures = 1,
        .has_context_data = true,
        .compaction_count = 3,
        .mid_task_compactions = 1,
        .context_pressure = 0.95},
       62,
       "C",
       Penalties{{"compactions", 10},
                 {"context_pressure_high", 10},
                 {"edit_churn", 4},
                 {"mid_task_compactions", 8},
                 {"tool_failure_signals", 6}}},
      {"four mid-task compactions cost 18",
       {.outcome = "completed", .outcome_confidence = "medium", .mid_task_compactions = 4},
       82,
       "B",
       Penalties{{"mid_task_compactions", 18}}},
      {"two mid-task compactions cost 16",
       {.outcome = "completed", .outcome_confidence = "medium", .mid_task_compactions = 2},
       84,
       "B",
       Penalties{{"mid_task_compactions", 16}}},
      {"the first compaction is free",
       {.outcome = "completed", .outcome_confidence = "medium", .compaction_count = 1},
       100,
       "A",
       std::nullopt},
      {"four compactions cost 15",
       {.outcome = "completed", .outcome_confidence = "medium", .compaction_count = 4},
       85,
       "B",
       Penalties{{"compactions", 15}}},
      {"pressure of exactly 0.9 costs nothing",
       {.outcome = "completed", .outcome_confidence = "medium", .context_pressure = 0.9},
       100,
       "A",
       std::nullopt},
      {"caps and outcome penalties",
       {.outcome = "errored",
        .outcome_confidence = "medium",
        .tool_failure_signals = 11,
        .tool_retries = 6,
        .edit_churn = 6,
        .consecutive_failures = 3},
       0,
       "F",
       Penalties{{"consecutive_failures", 10},
                 {"edit_churn", 20},
                 {"outcome_errored", 30},
                 {"tool_failure_signals", 30},
                 {"tool_retries", 25}}},
      {"abandoned",
       {.outcome = "abandoned", .outcome_confidence = "high"},
       85,
       "B",
       Penalties{{"outcome_abandoned", 15}}},
      {"unknown and low with tool data is scored",
       {.outcome = "unknown", .outcome_confidence = "low", .has_tool_data = true},
       100,
       "A",
       std::nullopt},
      {"unknown and low without data is not scored",
       {.outcome = "unknown", .outcome_confidence = "low", .tool_failure_signals = 3},
       std::nullopt,
       "",
       std::nullopt},
      {"unknown and medium without data is scored",
       {.outcome = "unknown", .outcome_confidence = "medium"},
       100,
       "A",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthResult got = ComputeHealthScore(c.in);
    EXPECT_EQ(got.score, c.score);
    EXPECT_EQ(got.grade, c.grade);
    EXPECT_EQ(got.penalties, c.penalties);
    // Basis and score must be present or absent together. An unknown outcome of low confidence
    // with no tool or context data gets neither, even if failure counts are filled in, because the
    // has_ flags decide and not the counts.
    EXPECT_EQ(got.basis.has_value(), c.score.has_value());
  }
}

// Scores placed on or next to the lower limits of the grades, which belong to the better grade: 90
// is still "A" and 75 still "B".
TEST(HealthScoreTest, GradeBoundariesAndBasis) {
  struct {
    int64_t retries;  // 5 points each
    int64_t score;
    std::string grade;
  } cases[] = {{2, 90, "A"}, {3, 85, "B"}, {5, 75, "B"}};
  for (const auto& c : cases) {
    HealthResult got =
        ComputeHealthScore({.outcome = "completed", .outcome_confidence = "high", .tool_retries = c.retries});
    EXPECT_EQ(got.score, c.score);
    EXPECT_EQ(got.grade, c.grade);
  }
  // Retries alone are capped at 25 points and cannot go below 75, so the lower grades start from
  // an errored outcome (30) with a failure streak (10). That gives 60, a "C"; four retries bring
  // it to 40, the last "D", and a fifth to 35, an "F".
  struct {
    HealthInput in;
    int64_t score;
    std::string grade;
  } more[] = {
      {{.outcome = "errored", .outcome_confidence = "medium", .edit_churn = 2, .consecutive_failures = 3},
       52,
       "D"},
      {{.outcome = "errored", .outcome_confidence = "medium", .consecutive_failures = 3}, 60, "C"},
      {{.outcome = "errored", .outcome_confidence = "medium", .tool_retries = 1, .consecutive_failures = 3},
       55,
       "D"},
      {{.outcome = "errored", .outcome_confidence = "medium", .tool_retries = 4, .consecutive_failures = 3},
       40,
       "D"},
      {{.outcome = "errored", .outcome_confidence = "medium", .tool_retries = 5, .consecutive_failures = 3},
       35,
       "F"},
  };
  for (const auto& c : more) {
    HealthResult got = ComputeHealthScore(c.in);
    EXPECT_EQ(got.score, c.score);
    EXPECT_EQ(got.grade, c.grade);
  }
  // The outcome alone would leave this session unscored; the two data flags lengthen the basis to
  // three entries, which lets it be scored.
  HealthResult both = ComputeHealthScore(
      {.outcome = "unknown", .outcome_confidence = "low", .has_tool_data = true, .has_context_data = true});
  // Compared as a vector, so the order of the entries is checked as well as their presence.
  EXPECT_EQ(both.basis, (std::vector<std::string>{"outcome", "tool_health", "context_pressure"}));
  // Without tool data its entry is left out entirely, and "context_pressure" moves up to second
  // place.
  HealthResult context_only =
      ComputeHealthScore({.outcome = "completed", .outcome_confidence = "medium", .has_context_data = true});
  EXPECT_EQ(context_only.basis, (std::vector<std::string>{"outcome", "context_pressure"}));
}

}  // namespace
}  // namespace tarnwick::signals
