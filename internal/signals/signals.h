// Session signals: how a coding-agent session ended, how its tool calls
// fared, how full its context window got, and a health score that sums
// these up.
//
// Pure functions over rows the caller has loaded; no storage, no I/O. The
// only tables (context windows, failure markers) are built once at first use
// and read-only afterwards, so every function may be called from any number
// of threads at once. Both stores (the local index and the PostgreSQL team
// store) feed these functions rows of the same shapes so that they judge
// sessions alike.
#ifndef TARNWICK_INTERNAL_SIGNALS_SIGNALS_H_
#define TARNWICK_INTERNAL_SIGNALS_SIGNALS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timeutil/time.h"

namespace tarnwick::signals {

// One tool call, in session order (message ordinal, then position in the
// message).
struct ToolCallRow {
  std::string tool_name = {};
  // The normalised category; only "Bash", "Edit" and "Write" matter here.
  std::string category = {};
  std::string input_json = {};      // "" when none
  std::string result_content = {};  // callers pass at most 4000 characters
  int64_t message_ordinal = 0;
  int64_t call_index = 0;
  // "" or the status of a result event; "errored" and "cancelled" fail.
  std::string event_status = {};
};

// One message's reported context size, in ordinal order.
struct ContextTokenRow {
  int64_t context_tokens = 0;
  bool has_context_tokens = false;
};

struct ContextTokenRowWithOrdinal {
  int64_t ordinal = 0;
  int64_t context_tokens = 0;
  bool has_context_tokens = false;
};

struct ToolCallOrdinal {
  int64_t message_ordinal = 0;
  std::string tool_name = {};
};

struct OutcomeInput {
  bool is_automated = false;
  int64_t message_count = 0;
  // Role of the last non-system "user" or "assistant" message; "" when none.
  std::string last_role = {};
  // Failing calls at the very end of the session.
  int64_t final_failure_streak = 0;
  // "clean", "truncated", "tool_call_pending", "awaiting_user" or "".
  std::string termination_status = {};
  std::string last_assistant_content = {};
  // When set, the outcome of the give-up test of the last assistant text,
  // taken instead of testing last_assistant_content (a caller that judged
  // the text when it was written).
  std::optional<bool> last_assistant_gives_up = {};
  std::optional<timeutil::Time> last_activity = {};
};

struct OutcomeResult {
  std::string outcome = {};     // "completed", "abandoned", "errored", "unknown"
  std::string confidence = {};  // "high", "medium", "low"
  // True only when the session was left unjudged because it is still active.
  bool recent = false;
};

struct ToolHealthResult {
  int64_t failure_count = 0;
  int64_t retry_count = 0;
  int64_t edit_churn_count = 0;
  int64_t consecutive_failure_max = 0;
};

struct ContextPressureResult {
  int64_t compaction_count = 0;
  // Peak context tokens over the model's window; absent without a peak, a
  // model or a known window. Not capped.
  std::optional<double> pressure = {};
};

struct HealthInput {
  std::string outcome = {};
  std::string outcome_confidence = {};
  bool has_tool_data = false;
  int64_t tool_failure_signals = 0;
  int64_t tool_retries = 0;
  int64_t edit_churn = 0;
  int64_t consecutive_failures = 0;  // the longest run, not the final streak
  bool has_context_data = false;
  int64_t compaction_count = 0;
  int64_t mid_task_compactions = 0;
  std::optional<double> context_pressure = {};
};

struct HealthResult {
  std::optional<int64_t> score = {};  // absent when the session cannot be scored
  std::string grade = {};             // "A".."F"; "" when not scored
  // "outcome", then "tool_health" and "context_pressure" where data exists;
  // absent when not scored.
  std::optional<std::vector<std::string>> basis = {};
  // Penalty key -> points, only penalties above 0; absent when none applies.
  std::optional<std::map<std::string, int64_t>> penalties = {};
};

// How the session ended. The recent-activity rule compares `last_activity`
// with `now` (a last activity in the future counts as recent); the overload
// without `now` reads the wall clock.
OutcomeResult ClassifyOutcome(const OutcomeInput& in, timeutil::Time now);
OutcomeResult ClassifyOutcome(const OutcomeInput& in);

// Whether a text contains one of the give-up phrases (any letter case), the
// test ClassifyOutcome applies to the last assistant text.
bool HasGiveUpPattern(std::string_view content);

// Whether one call failed: a non-empty event status decides alone;
// otherwise the result text, by category (isContentFailure).
bool IsFailure(const ToolCallRow& row);

// Whether a result text reads as a failure for its category: shell failure
// markers for "Bash", "FAILED" for "Edit" and "Write", never for others.
bool isContentFailure(std::string_view category, std::string_view content);

ToolHealthResult ComputeToolHealth(std::span<const ToolCallRow> rows);

// Compactions (a drop below 70 % of the previous reported size) and the
// context pressure of a session.
ContextPressureResult ComputeContextPressure(std::span<const ContextTokenRow> rows,
                                             int64_t peak_context_tokens, std::string_view model);

// The ordinals of the messages at which a compaction happened.
std::vector<int64_t> CompactionBoundaryOrdinals(std::span<const ContextTokenRowWithOrdinal> rows);

// Compactions in the middle of a task: the last 10 calls before a boundary
// and the first 5 after it share at least two tool names.
int64_t CountMidTaskCompactions(std::span<const int64_t> boundary_ordinals,
                                std::span<const ToolCallOrdinal> calls);

HealthResult ComputeHealthScore(const HealthInput& in);

}  // namespace tarnwick::signals

#endif  // TARNWICK_INTERNAL_SIGNALS_SIGNALS_H_
