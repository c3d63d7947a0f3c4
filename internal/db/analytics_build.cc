// The aggregation halves of the analytics reports (see analytics_build.h).
#include "internal/db/analytics_build.h"

#include <algorithm>

namespace tarnwick::db {

// ---- Summary and projects ----

void SummaryBuilder::Add(std::string date, int64_t messages, std::string_view agent, std::string_view project,
                         bool has_output_tokens, int64_t output_tokens) {
  ++out_.total_sessions;
  out_.total_messages += messages;
  // A set, so several sessions on one date count as one active day.
  days_.insert(std::move(date));
  auto it = project_messages_.find(project);
  // The lookup goes by view, and a string is built only for a project not met before.
  if (it == project_messages_.end()) it = project_messages_.emplace(std::string(project), 0).first;
  it->second += messages;
  // Kept one by one because the median and the 90th percentile in Finish need the whole list, not
  // a sum.
  counts_.push_back(messages);
  // A session that reports no tokens is left out of both figures, so it can be told apart from one
  // that reported 0.
  if (has_output_tokens) {
    out_.total_output_tokens += output_tokens;
    ++out_.token_reporting_sessions;
  }
  AgentSummary& a = out_.agents[std::string(agent)];
  ++a.sessions;
  a.messages += messages;
}

// Moves the running totals out and sorts the stored counts, so call it once, after the last Add.
// With no sessions it returns before the averages, which would divide by 0.
AnalyticsSummary SummaryBuilder::Finish() {
  AnalyticsSummary out = std::move(out_);
  if (out.total_sessions == 0) return out;
  out.active_projects = static_cast<int64_t>(project_messages_.size());
  out.active_days = static_cast<int64_t>(days_.size());
  out.avg_messages =
      RoundTo1(static_cast<double>(out.total_messages) / static_cast<double>(out.total_sessions));
  std::sort(counts_.begin(), counts_.end());
  size_t n = counts_.size();
  out.median_messages = MedianOfSorted(counts_);
  // The rank is cut to a whole index: 20 sessions give index 18, and 5 give 4.5, cut to 4, which
  // is the largest count. The cap at n - 1 keeps the index inside the list.
  out.p90_messages = counts_[std::min(static_cast<size_t>(0.9 * static_cast<double>(n)), n - 1)];
  // The map runs in name order, so the first of equal totals is the smallest.
  int64_t best = -1;
  for (const auto& [name, messages] : project_messages_) {
    // Because best starts at -1, a project with a total of 0 can still be chosen when no project
    // has messages.
    if (messages > best) {
      best = messages;
      out.most_active_project = name;
    }
  }
  // Concentration is the share of all messages held by the three largest projects: totals of 50,
  // 30, 10 and 10 give 90 / 100 = 0.9. With fewer than three projects it takes those there are,
  // and with no messages the division is skipped.
  if (out.total_messages > 0) {
    std::vector<int64_t> totals;
    for (const auto& [name, messages] : project_messages_) totals.push_back(messages);
    std::sort(totals.begin(), totals.end(), std::greater<>());
    int64_t top = 0;
    for (size_t i = 0; i < std::min<size_t>(3, totals.size()); ++i) top += totals[i];
    out.concentration = RoundTo3(static_cast<double>(top) / static_cast<double>(out.total_messages));
  }
  return out;
}

void ProjectsBuilder::Add(std::string_view project, std::string date, int64_t messages,
                          std::string_view agent) {
  // index_ holds positions in projects_, not pointers, so they stay valid when the vector grows.
  // New projects go to the end, which keeps arrival order for the sort in Finish.
  auto it = index_.find(project);
  if (it == index_.end()) {
    it = index_.emplace(std::string(project), projects_.size()).first;
    projects_.emplace_back();
    projects_.back().row.name = std::string(project);
  }
  Accumulator& acc = projects_[it->second];
  ++acc.row.sessions;
  acc.row.messages += messages;
  acc.counts.push_back(messages);
  ++acc.row.agents[std::string(agent)];
  // An empty string sorts before every date, so the minimum needs its own test for the first
  // session, while the maximum on the next line does not.
  if (acc.row.first_session.empty() || date < acc.row.first_session) acc.row.first_session = date;
  if (date > acc.row.last_session) acc.row.last_session = date;
  // Moved last, since the first and last session dates above still read it.
  acc.days.insert(std::move(date));
}

ProjectsAnalyticsResponse ProjectsBuilder::Finish() {
  ProjectsAnalyticsResponse out;
  out.projects.reserve(projects_.size());
  for (Accumulator& acc : projects_) {
    std::sort(acc.counts.begin(), acc.counts.end());
    // An accumulator is created only by Add, which counts a session at once, so the divisor is at
    // least 1.
    acc.row.avg_messages =
        RoundTo1(static_cast<double>(acc.row.messages) / static_cast<double>(acc.row.sessions));
    acc.row.median_messages = MedianOfSorted(acc.counts);
    if (!acc.days.empty()) {
      // Divides by the distinct days with sessions, not by the calendar span: 30 messages on 2
      // days a week apart give 15.
      acc.row.daily_trend =
          RoundTo1(static_cast<double>(acc.row.messages) / static_cast<double>(acc.days.size()));
    }
    // Moves the row out of the accumulator, so its averages and median must be set before this.
    out.projects.push_back(std::move(acc.row));
  }
  // Equal totals keep the order the rows arrived in.
  std::stable_sort(
      out.projects.begin(), out.projects.end(),
      [](const ProjectAnalytics& a, const ProjectAnalytics& b) { return a.messages > b.messages; });
  return out;
}

// ---- Heatmap ----

namespace {

// A distance in days, not a count of entries: both ends are listed, so a range cut to it has 366
// entries.
constexpr int64_t kHeatmapDays = 365;

// `from`, or `to` less 365 days when `from` is earlier than that.
std::string clampFrom(const std::string& from, const std::string& to) {
  std::optional<int64_t> f = timeutil::ParseDate(from), t = timeutil::ParseDate(to);
  // A date that does not parse is passed through unchanged; buildDateEntries then meets the same
  // date and returns no entries.
  if (!f || !t) return from;
  int64_t earliest = *t - kHeatmapDays;
  return *f < earliest ? timeutil::FormatDate(earliest) : from;
}

// Makes one entry for each calendar day from `from` to `to`, both included, with value 0 where the
// map has none. A range that ends before it starts gives an empty list, while a date that does not
// parse gives nullopt.
std::optional<std::vector<HeatmapEntry>> buildDateEntries(const std::string& from, const std::string& to,
                                                          const DateValues& values, const HeatmapLevels& l) {
  std::optional<int64_t> f = timeutil::ParseDate(from), t = timeutil::ParseDate(to);
  if (!f || !t) return std::nullopt;
  std::vector<HeatmapEntry> out;
  for (int64_t d = *f; d <= *t; ++d) {
    HeatmapEntry e{.date = timeutil::FormatDate(d)};
    auto it = values.find(e.date);
    if (it != values.end()) e.value = it->second;
    // Upper bounds are inclusive. With l2 = 3, l3 = 5 and l4 = 8, a value of 3 is level 1, 5 is
    // level 2, 8 is level 3 and 9 is level 4.
    e.level = e.value <= 0 ? 0 : e.value <= l.l2 ? 1 : e.value <= l.l3 ? 2 : e.value <= l.l4 ? 3 : 4;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

HeatmapResponse BuildHeatmap(std::string_view metric, const std::string& from, const std::string& to,
                             const DateValues& messages, const DateValues& sessions,
                             const DateValues& output_tokens) {
  HeatmapResponse out;
  out.metric = metric.empty() ? "messages" : std::string(metric);
  // Any name other than the two tested here reads the message counts.
  const DateValues& values = out.metric == "sessions"        ? sessions
                             : out.metric == "output_tokens" ? output_tokens
                                                             : messages;
  out.entries_from = clampFrom(from, to);
  if (out.metric == "output_tokens" && output_tokens.empty()) return out;  // entries null, levels 0

  std::vector<int64_t> positive;
  for (const auto& [date, v] : values) {
    // Only days that will be shown, and that have activity, set the thresholds; otherwise idle
    // days would pull the levels down. Dates are compared as text, which works because YYYY-MM-DD
    // sorts by date.
    if (v > 0 && out.entries_from <= date && date <= to) positive.push_back(v);
  }
  std::sort(positive.begin(), positive.end());
  if (positive.empty()) {
    // No day in range has a positive value, so these numbers only fill the legend and each entry
    // gets level 0.
    out.levels = {1, 2, 3, 4};
  } else {
    size_t n = positive.size();
    // The smallest value and the three quartile positions. For the values 1 to 8 the indexes are
    // 0, 2, 4 and 6, giving 1, 3, 5 and 7. Since 3 * n / 4 is below n, one value is enough.
    out.levels = {positive[0], positive[n / 4], positive[n / 2], positive[3 * n / 4]};
  }
  out.entries = buildDateEntries(out.entries_from, to, values, out.levels);
  return out;
}

// ---- Session shape ----

namespace {

// Label order tables: each bucket's label in list order, with its rule.
constexpr std::string_view kLengthLabels[] = {"1-5", "6-15", "16-30", "31-60", "61-120", "121+"};
// Each label table has one more item than its table of upper bounds, and the bucket index selects
// from both, so change them together.
constexpr std::string_view kDurationLabels[] = {"<5m", "5-15m", "15-30m", "30-60m", "1-2h", "2h+"};
constexpr std::string_view kAutonomyLabels[] = {"<0.5", "0.5-1", "1-2", "2-5", "5-10", "10+"};

// Upper bounds are inclusive for lengths.
size_t LengthBucket(int64_t m) {
  constexpr int64_t kUpper[] = {5, 15, 30, 60, 120};
  for (size_t i = 0; i < std::size(kUpper); ++i) {
    // A count of 15 stops at index 1, \"6-15\", and 16 goes on to index 2. Anything over 120 falls
    // through to the last label.
    if (m <= kUpper[i]) return i;
  }
  return std::size(kUpper);
}

// Upper bounds are exclusive for durations (minutes) and autonomy ratios.
size_t ExclusiveBucket(double v, std::span<const double> upper) {
  for (size_t i = 0; i < upper.size(); ++i) {
    // A duration of exactly 5 minutes is not below the first bound, so it lands at index 1,
    // \"5-15m\".
    if (v < upper[i]) return i;
  }
  return upper.size();
}

constexpr double kDurationUpper[] = {5, 15, 30, 60, 120};
constexpr double kAutonomyUpper[] = {0.5, 1, 2, 5, 10};

// One bucket per label that occurred, in the order of the table.
std::vector<DistributionBucket> mapToBuckets(const std::array<int64_t, 6>& counts,
                                             std::span<const std::string_view> labels) {
  std::vector<DistributionBucket> out;
  for (size_t i = 0; i < labels.size(); ++i) {
    // The counts array has six slots and labels indexes into it, so a label table must not be
    // longer than six.
    if (counts[i] > 0) out.push_back({std::string(labels[i]), counts[i]});
  }
  return out;
}

}  // namespace

void ShapeBuilder::AddSession(int64_t message_count, std::optional<double> minutes) {
  ++count_;
  ++length_[LengthBucket(message_count)];
  // A session with no duration, or a negative one, still counts towards the total and the lengths,
  // so the duration buckets can add up to less than count.
  if (minutes && *minutes >= 0) ++duration_[ExclusiveBucket(*minutes, kDurationUpper)];
}

void ShapeBuilder::AddAutonomy(int64_t user_messages, int64_t tool_using_assistant) {
  // Without user messages there is no ratio to take, so the session is left out of the autonomy
  // buckets.
  if (user_messages <= 0) return;
  // 3 assistant messages that use tools against 2 from the user give 1.5, which falls in \"1-2\".
  double r = static_cast<double>(tool_using_assistant) / static_cast<double>(user_messages);
  ++autonomy_[ExclusiveBucket(r, kAutonomyUpper)];
}

// Copies the counters and changes nothing, so more sessions may be added after it and the result
// taken again.
SessionShapeResponse ShapeBuilder::Finish() const {
  SessionShapeResponse out;
  out.count = count_;
  out.length_distribution = mapToBuckets(length_, kLengthLabels);
  out.duration_distribution = mapToBuckets(duration_, kDurationLabels);
  out.autonomy_distribution = mapToBuckets(autonomy_, kAutonomyLabels);
  return out;
}

// ---- Tools ----

namespace {

// Counts as category shares of `total`, by count descending, then name.
std::vector<ToolCategoryCount> CategoryCounts(const std::map<std::string, int64_t>& counts, int64_t total) {
  std::vector<ToolCategoryCount> out;
  out.reserve(counts.size());
  // The map yields categories in name order, and the stable sort below keeps that order among
  // equal counts.
  for (const auto& [category, count] : counts) out.push_back({category, count, Percent(count, total)});
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolCategoryCount& a, const ToolCategoryCount& b) { return a.count > b.count; });
  return out;
}

template <typename Map>
auto& Slot(Map& m, std::string_view key) {
  // Finds by view and builds a string only for a new key, whose value starts value-initialized, so
  // numbers begin at 0.
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

}  // namespace

void ToolsBuilder::Add(std::string_view agent, std::string_view week, std::string category, int64_t n) {
  // The same n goes into the total and all three groupings, so each grouping adds up to
  // total_calls.
  out_.total_calls += n;
  Slot(by_agent_, agent)[category] += n;
  Slot(by_week_, week)[category] += n;
  // The category is moved only here because the two lines above still use it as a key.
  by_category_[std::move(category)] += n;
}

ToolsAnalyticsResponse ToolsBuilder::Finish() {
  ToolsAnalyticsResponse out = std::move(out_);
  // Returns before any share is worked out against a total of 0.
  if (out.total_calls == 0) return out;
  out.by_category = CategoryCounts(by_category_, out.total_calls);
  for (const auto& [agent, counts] : by_agent_) {
    int64_t total = 0;
    for (const auto& [category, count] : counts) total += count;
    // Shares within an agent are taken of that agent's own calls, not of the whole report.
    out.by_agent.push_back({agent, total, CategoryCounts(counts, total)});
  }
  for (auto& [week, counts] : by_week_) out.trend.push_back({week, std::move(counts)});
  return out;
}

// ---- Velocity ----

namespace {

// In seconds. A reply that comes more than 30 minutes after the user's message is not recorded as
// a turn cycle.
constexpr double kMaxTurnCycleSec = 1800;
// In seconds. Longer gaps are shortened to this, not dropped: a reply after 20 minutes adds 300 to
// the active time but is still a turn cycle of 1200.
constexpr double kMaxActiveGapSec = 300;
constexpr std::array<std::string_view, 3> kSizeClasses = {"1-15", "16-60", "61+"};

// The result indexes both kSizeClasses and by_size_, so the limits here must match the labels
// above.
size_t SizeClass(int64_t message_count) { return message_count <= 15 ? 0 : message_count <= 60 ? 1 : 2; }

double Seconds(timeutil::Time later, timeutil::Time earlier) {
  // The time difference is in nanoseconds. It comes out negative when the first argument is the
  // earlier time, and callers deal with that.
  return static_cast<double>(later.Sub(earlier)) / 1e9;
}

}  // namespace

// Sorts the stored samples in place, which is why it is not const. A group without samples keeps
// the default percentiles.
VelocityOverview VelocityAccumulator::Overview() {
  auto percentiles = [](std::vector<double>& v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      // The rank is cut to a whole index: with 4 samples the median takes index 2 and the 90th
      // percentile index 3, from 3.6.
      return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
    };
    p.p50 = RoundTo1(at(0.5));
    p.p90 = RoundTo1(at(0.9));
    return p;
  };
  VelocityOverview o;
  o.turn_cycle_sec = percentiles(turn_cycles);
  o.first_response_sec = percentiles(first_responses);
  // Groups with no measured active time keep the default rates, since there is nothing to divide
  // by.
  if (active_min > 0) {
    o.msgs_per_active_min = RoundTo1(static_cast<double>(messages) / active_min);
    o.chars_per_active_min = RoundTo1(static_cast<double>(chars) / active_min);
    o.tool_calls_per_active_min = RoundTo1(static_cast<double>(tool_calls) / active_min);
  }
  return o;
}

VelocityFigures VelocityBuilder::Figures(const std::vector<VelocityMsg>& msgs) {
  VelocityFigures f;
  f.messages = static_cast<int64_t>(msgs.size());
  // One message has no gap to measure, so only the count is filled in; AddSession ignores such
  // figures.
  if (msgs.size() < 2) return f;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].assistant) f.assistant_chars += msgs[i].content_length;
    if (i == 0) continue;
    const VelocityMsg& prev = msgs[i - 1];
    const VelocityMsg& cur = msgs[i];
    // A message without a usable time breaks the chain: the gaps on both sides of it are skipped,
    // not joined into one.
    if (!prev.valid || !cur.valid) continue;
    const double gap = Seconds(cur.time, prev.time);
    if (gap > 0) f.active_sec += std::min(gap, kMaxActiveGapSec);
    // Only a user message followed directly by an assistant message makes a cycle. In a run of
    // assistant messages just the first one counts.
    if (prev.user && cur.assistant && gap > 0 && gap <= kMaxTurnCycleSec) f.turn_cycles.push_back(gap);
  }
  auto first_user =
      std::find_if(msgs.begin(), msgs.end(), [](const VelocityMsg& m) { return m.user && m.valid; });
  if (first_user != msgs.end()) {
    auto answer =
        std::find_if(first_user + 1, msgs.end(), [](const VelocityMsg& m) { return m.assistant && m.valid; });
    // Unlike a turn cycle, the answer may come after other messages and has no upper limit. An
    // answer stamped before the question counts as 0.
    if (answer != msgs.end()) f.first_response = std::max(0.0, Seconds(answer->time, first_user->time));
  }
  return f;
}

void VelocityBuilder::AddSession(std::string_view agent, int64_t message_count,
                                 const std::vector<VelocityMsg>& msgs, int64_t tool_calls) {
  AddSession(agent, message_count, Figures(msgs), tool_calls);
}

void VelocityBuilder::AddSession(std::string_view agent, int64_t message_count, const VelocityFigures& f,
                                 int64_t tool_calls) {
  // f.messages is the number of messages measured, while message_count only chooses the size
  // class; the two are separate inputs.
  if (f.messages < 2) return;
  std::optional<VelocityAccumulator>& size = by_size_[SizeClass(message_count)];
  // Created on first use, so Finish can leave out size classes in which no session fell.
  if (!size) size.emplace();
  // Each session feeds three groups alike: everything, its agent and its size class. The pointers
  // are used before anything else is inserted.
  VelocityAccumulator* groups[] = {&overall_, &Slot(by_agent_, agent), &*size};
  for (VelocityAccumulator* g : groups) {
    ++g->sessions;
    g->turn_cycles.insert(g->turn_cycles.end(), f.turn_cycles.begin(), f.turn_cycles.end());
    if (f.first_response) g->first_responses.push_back(*f.first_response);
  }
  const double active_min = f.active_sec / 60;
  // The four sums grow together or not at all. Adding the messages of a session without active
  // time would raise the rates with no minutes to match.
  if (active_min > 0) {
    for (VelocityAccumulator* g : groups) {
      g->messages += f.messages;
      g->chars += f.assistant_chars;
      g->tool_calls += tool_calls;
      g->active_min += active_min;
    }
  }
}

// Each group works out its own percentiles from its own samples; they cannot be derived from those
// of other groups.
VelocityResponse VelocityBuilder::Finish() {
  VelocityResponse out;
  out.overall = overall_.Overview();
  for (auto& [agent, acc] : by_agent_) out.by_agent.push_back({agent, acc.sessions, acc.Overview()});
  for (size_t i = 0; i < by_size_.size(); ++i) {
    if (by_size_[i])
      out.by_complexity.push_back(
          {std::string(kSizeClasses[i]), by_size_[i]->sessions, by_size_[i]->Overview()});
  }
  return out;
}

}  // namespace tarnwick::db
