// The aggregation halves of the analytics reports, apart from where their
// rows come from: the index's reports and the shared PostgreSQL store feed
// them the same per-session facts, so both answer with the same figures.
//
// Each builder belongs to one report run on one thread; the functions are
// pure.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_BUILD_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_BUILD_H_

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/analytics_types.h"
#include "internal/signals/signals.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

// The summary of the sessions added, each with its local date.
class SummaryBuilder {
 public:
  void Add(std::string date, int64_t messages, std::string_view agent, std::string_view project,
           bool has_output_tokens, int64_t output_tokens);
  AnalyticsSummary Finish();

 private:
  AnalyticsSummary out_;
  std::set<std::string> days_;
  std::map<std::string, int64_t, std::less<>> project_messages_;
  std::vector<int64_t> counts_;
};

// The projects table of the sessions added, in order of first appearance
// before the sort by messages (equal totals keep that order).
class ProjectsBuilder {
 public:
  void Add(std::string_view project, std::string date, int64_t messages, std::string_view agent);
  ProjectsAnalyticsResponse Finish();

 private:
  struct Accumulator {
    ProjectAnalytics row;
    std::vector<int64_t> counts;
    std::set<std::string> days;
  };
  std::vector<Accumulator> projects_;
  TextMap<size_t> index_;
};

// Local date -> value of one heatmap measure.
using DateValues = std::map<std::string, int64_t>;

// The heatmap of `metric` ("" is "messages") over from..to (at most the
// last 366 days shown) from the three daily measures.
HeatmapResponse BuildHeatmap(std::string_view metric, const std::string& from, const std::string& to,
                             const DateValues& messages, const DateValues& sessions,
                             const DateValues& output_tokens);

// The session-shape distributions.
class ShapeBuilder {
 public:
  // One counted session; `minutes` when it has a start and an end.
  void AddSession(int64_t message_count, std::optional<double> minutes);
  // One session's autonomy: its user messages and its tool-using assistant
  // messages; a session without user messages is left out.
  void AddAutonomy(int64_t user_messages, int64_t tool_using_assistant);
  SessionShapeResponse Finish() const;

 private:
  using LabelCounts = std::array<int64_t, 6>;
  int64_t count_ = 0;
  LabelCounts length_{}, duration_{}, autonomy_{};
};

// The tools report of the calls added, each charged to its session's agent
// and the Monday of its session's week.
class ToolsBuilder {
 public:
  // `n` calls of `category`.
  void Add(std::string_view agent, std::string_view week, std::string category, int64_t n = 1);
  ToolsAnalyticsResponse Finish();

 private:
  ToolsAnalyticsResponse out_;
  std::map<std::string, int64_t> by_category_;
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> by_agent_, by_week_;
};

// One message of the velocity report, in ordinal order.
struct VelocityMsg {
  bool user = false;
  bool assistant = false;
  bool valid = false;  // `time` was readable
  timeutil::Time time;
  int64_t content_length = 0;
};

// The totals of one group of the velocity report.
struct VelocityAccumulator {
  std::vector<double> turn_cycles = {}, first_responses = {};
  int64_t messages = 0, chars = 0, tool_calls = 0, sessions = 0;
  double active_min = 0;

  VelocityOverview Overview();
};

// The velocity report of the sessions added.
class VelocityBuilder {
 public:
  // A session's share of the report, from its messages in ordinal order.
  static VelocityFigures Figures(const std::vector<VelocityMsg>& msgs);
  // A session with its stored message count, its messages and its number of
  // tool calls; sessions with fewer than two messages count nowhere.
  void AddSession(std::string_view agent, int64_t message_count, const std::vector<VelocityMsg>& msgs,
                  int64_t tool_calls);
  // The same with the session's share already taken.
  void AddSession(std::string_view agent, int64_t message_count, const VelocityFigures& figures,
                  int64_t tool_calls);
  VelocityResponse Finish();

 private:
  VelocityAccumulator overall_;
  std::map<std::string, VelocityAccumulator, std::less<>> by_agent_;
  std::array<std::optional<VelocityAccumulator>, 3> by_size_;
};

// ---- Signals ----

// The facts of a session the signal row is built from.
struct SignalSeed {
  std::string id = {}, agent = {}, project = {}, date = {};
  bool is_automated = false;
  int64_t message_count = 0;
  std::string started_at = {}, ended_at = {}, termination_status = {};
  int64_t peak_context_tokens = 0;
  bool has_peak_context = false;
};

// What the judgement needs of one session's messages, gathered as their
// rows arrive in ordinal order; the texts themselves are not kept.
struct SignalShape {
  int64_t loaded = 0;
  // The latest message time that parses.
  std::optional<timeutil::Time> latest = {};
  // Of the non-system messages: the role of the last user or assistant one,
  // and the key of the last assistant one (whose text is read later).
  std::string last_role = {};
  std::optional<int64_t> last_assistant_key = {};
  std::string last_assistant_content = {};
  std::string model = {};                                         // the first non-empty one
  std::vector<signals::ContextTokenRowWithOrdinal> context = {};  // every message
};

// Adds one message row (in ordinal order); `key` names the message for the
// later read of its text.
void AddSignalMessage(SignalShape* shape, int64_t key, int64_t ordinal, std::string_view role,
                      std::string_view timestamp, int64_t context_tokens, bool has_context_tokens,
                      std::string_view model, bool is_system);

// The signal row of a session from its seed, message shape and tool calls
// (in message and call order).
SignalRow BuildSignalRow(const SignalSeed& seed, const SignalShape& shape,
                         const std::vector<signals::ToolCallRow>& calls, timeutil::Time now);
// The two halves of BuildSignalRow: what the messages and calls give (with
// `gives_up` the give-up test of the last assistant text), and the row of
// those figures with the session's own facts at `now`.
SignalFigures ComputeSignalFigures(const SignalShape& shape, const std::vector<signals::ToolCallRow>& calls,
                                   bool gives_up);
SignalRow BuildSignalRowFromFigures(const SignalSeed& seed, const SignalFigures& figures, timeutil::Time now);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_BUILD_H_
