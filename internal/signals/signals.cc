#include "internal/signals/signals.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "internal/base/utf8.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::signals {

namespace {

constexpr int64_t kRecentNanos = 10LL * 60 * 1000000000;
constexpr double kCompactionDrop = 0.7;
constexpr size_t kMidTaskBefore = 10;
constexpr size_t kMidTaskAfter = 5;
constexpr size_t kChurnEdits = 3;
constexpr int64_t kChurnSpan = 10;

struct WindowEntry {
  std::string_view key;
  int64_t window;
};

constexpr WindowEntry kContextWindows[] = {
    {"claude-opus-4-6", 1000000},  {"claude-opus-4", 200000},
    {"claude-sonnet-4-6", 200000}, {"claude-sonnet-4-5", 200000},
    {"claude-sonnet-4", 200000},   {"claude-haiku-4-5", 200000},
    {"claude-haiku-4", 200000},    {"claude-3-5-sonnet", 200000},
    {"claude-3-opus", 200000},     {"claude-3-haiku", 200000},
    {"gpt-4o-mini", 128000},       {"gpt-4o", 128000},
    {"gpt-4-turbo", 128000},       {"o3", 200000},
    {"o4-mini", 200000},           {"gemini-2.5-pro", 1000000},
    {"gemini-2.5-flash", 1000000}, {"gemini-2.0-flash", 1000000},
};

constexpr std::string_view kGiveUpPhrases[] = {"i'm unable to", "i can't proceed", "i don't have access",
                                               "i cannot proceed", "i am unable to"};

constexpr std::string_view kShellMarkers[] = {"command not found", "Permission denied",
                                              "Traceback (most recent call last)"};

// The table's keys, longest first, for the prefix match.
const std::vector<WindowEntry>& WindowsByLength() {
  static const std::vector<WindowEntry> sorted = [] {
    std::vector<WindowEntry> v(std::begin(kContextWindows), std::end(kContextWindows));
    std::stable_sort(v.begin(), v.end(),
                     [](const WindowEntry& a, const WindowEntry& b) { return a.key.size() > b.key.size(); });
    return v;
  }();
  return sorted;
}

const RE2& CrashTracePattern() {
  static const RE2 re(R"(goroutine \d+)");
  return re;
}

const RE2& ExitCodePattern() {
  static const RE2 re(R"((?i)exit\s+(?:status|code)\s*:?\s*`?([1-9]\d*)`?)");
  return re;
}

// Whether `s` contains "exit" in any ASCII letter case. Under the exit-code
// pattern's case folding these four letters have no other forms, so a text
// without it cannot match and the search can be skipped.
bool ContainsExitAnyCase(std::string_view s) {
  // Each "x" or "X" with room around it is a candidate; memchr finds them
  // far faster than a byte-by-byte look at every position.
  if (s.size() < 4) return false;
  const char* const begin = s.data();
  const char* const last = begin + s.size() - 2;  // an "x" needs two bytes after it
  for (const char x : {'x', 'X'}) {
    const char* at = begin + 1;
    while (at < last) {
      const void* hit = std::memchr(at, x, static_cast<size_t>(last - at));
      if (hit == nullptr) break;
      const char* q = static_cast<const char*>(hit);
      if ((q[-1] | 0x20) == 'e' && (q[1] | 0x20) == 'i' && (q[2] | 0x20) == 't') return true;
      at = q + 1;
    }
  }
  return false;
}

// Whether `s` contains `part`; glibc's memmem is several times faster than
// find() on long tool output, which stops at every copy of the first byte.
bool Found(std::string_view s, std::string_view part) {
  return ::memmem(s.data(), s.size(), part.data(), part.size()) != nullptr;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The text lower-cased as far as matching the (ASCII) give-up phrases can
// tell: ASCII letters, and the two non-ASCII letters whose lower case is
// ASCII (U+0130 gives "i", the Kelvin sign U+212A gives "k"). Every other rune
// keeps its bytes, all of them non-ASCII, so they can take part in no match
// either way.
std::string LowerForPhrases(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A run of ASCII bytes: copied at once, then lower-cased in place.
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const size_t at = out.size();
      out.append(s.substr(i, end - i));
      for (size_t k = at; k < out.size(); ++k) {
        const char b = out[k];
        if (b >= 'A' && b <= 'Z') out[k] = static_cast<char>(b - 'A' + 'a');
      }
      i = end;
      continue;
    }
    size_t size = 1;
    char32_t r = base::DecodeRune(s.substr(i), &size);
    if (r == 0x130) {
      out.push_back('i');
    } else if (r == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool hasGiveUpPattern(std::string_view content) {
  std::string lower = LowerForPhrases(content);
  for (std::string_view phrase : kGiveUpPhrases) {
    if (Contains(lower, phrase)) return true;
  }
  return false;
}

// The give-up test of the last assistant text, or its outcome as given.
bool lastAssistantGivesUp(const OutcomeInput& in) {
  return in.last_assistant_gives_up ? *in.last_assistant_gives_up
                                    : hasGiveUpPattern(in.last_assistant_content);
}

bool isHealthyAwaitingUser(const OutcomeInput& in) {
  return in.termination_status == "awaiting_user" && in.last_role == "assistant" && !lastAssistantGivesUp(in);
}

bool isRecent(const OutcomeInput& in, timeutil::Time now) {
  if (!in.last_activity) return false;
  return now.Sub(*in.last_activity) < kRecentNanos;
}

// Three consecutive lines that each begin with exactly "  at ".
bool hasJSStackTrace(std::string_view content) {
  int run = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string_view line =
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("  at ")) {
      if (++run >= 3) return true;
    } else {
      run = 0;
    }
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

bool isBashFailure(std::string_view content) {
  for (std::string_view marker : kShellMarkers) {
    if (Found(content, marker)) return true;
  }
  // Each pattern is searched only where its fixed text occurs.
  if (Found(content, "goroutine ") && RE2::PartialMatch(content, CrashTracePattern())) return true;
  if (Found(content, "  at ") && hasJSStackTrace(content)) return true;
  return ContainsExitAnyCase(content) && RE2::PartialMatch(content, ExitCodePattern());
}

void countFailures(std::span<const ToolCallRow> rows, ToolHealthResult* out) {
  int64_t run = 0;
  for (const ToolCallRow& row : rows) {
    if (IsFailure(row)) {
      ++out->failure_count;
      out->consecutive_failure_max = std::max(out->consecutive_failure_max, ++run);
    } else {
      run = 0;
    }
  }
}

int64_t countRetries(std::span<const ToolCallRow> rows) {
  if (rows.size() < 3) return 0;
  int64_t retries = 0;
  int64_t run = 1;
  auto close_run = [&] {
    if (run >= 3) retries += run - 1;
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].tool_name == rows[i - 1].tool_name && rows[i].input_json == rows[i - 1].input_json) {
      ++run;
    } else {
      close_run();
      run = 1;
    }
  }
  close_run();
  return retries;
}

// The value after the first `"key":"` up to the next double quote; "" when
// the key or the closing quote is missing.
std::string RawSearch(std::string_view input, std::string_view needle) {
  size_t at = input.find(needle);
  if (at == std::string_view::npos) return "";
  size_t from = at + needle.size();
  size_t end = input.find('"', from);
  if (end == std::string_view::npos) return "";
  return std::string(input.substr(from, end - from));
}

std::string extractFilePath(std::string_view input) {
  // One document per thread, reused so that its buffers are allocated once.
  thread_local parser::JsonDoc doc;
  if (doc.Parse(input) && doc.Root().IsObject()) {
    // A repeated key decodes to its last value.
    std::string_view file_path, path;
    bool file_path_is_text = false, path_is_text = false;
    for (parser::JsonValue member : doc.Root().Children()) {
      if (member.Key() == "file_path") {
        file_path_is_text = member.IsString();
        file_path = member.Str();
      } else if (member.Key() == "path") {
        path_is_text = member.IsString();
        path = member.Str();
      }
    }
    if (file_path_is_text && !file_path.empty()) return std::string(file_path);
    if (path_is_text && !path.empty()) return std::string(path);
  }
  std::string found = RawSearch(input, R"("file_path":")");
  if (!found.empty()) return found;
  return RawSearch(input, R"("path":")");
}

bool hasChurnWindow(const std::vector<int64_t>& ordinals, size_t edits, int64_t span) {
  if (ordinals.size() < edits) return false;
  for (size_t i = 0; i + edits <= ordinals.size(); ++i) {
    auto [lo, hi] = std::minmax_element(ordinals.begin() + static_cast<ptrdiff_t>(i),
                                        ordinals.begin() + static_cast<ptrdiff_t>(i + edits));
    if (*hi - *lo < span) return true;
  }
  return false;
}

int64_t countEditChurn(std::span<const ToolCallRow> rows) {
  std::unordered_map<std::string, std::vector<int64_t>> by_path;
  for (const ToolCallRow& row : rows) {
    if (row.category != "Edit" && row.category != "Write") continue;
    std::string path = extractFilePath(row.input_json);
    if (path.empty()) continue;
    by_path[path].push_back(row.message_ordinal);
  }
  int64_t churned = 0;
  for (const auto& [path, ordinals] : by_path) {
    if (hasChurnWindow(ordinals, kChurnEdits, kChurnSpan)) ++churned;
  }
  return churned;
}

// Calls `on_compaction(i)` for each row index at which the size dropped
// below 70 % of the previous reported size.
template <typename Row, typename Fn>
int64_t countCompactions(std::span<const Row> rows, Fn&& on_compaction) {
  int64_t previous = -1;
  int64_t count = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (!row.has_context_tokens) continue;
    if (previous > 0 &&
        static_cast<double>(row.context_tokens) < kCompactionDrop * static_cast<double>(previous)) {
      ++count;
      on_compaction(i);
    }
    previous = row.context_tokens;
  }
  return count;
}

int64_t lookupWindowSize(std::string_view model) {
  for (const WindowEntry& e : kContextWindows) {
    if (e.key == model) return e.window;
  }
  for (const WindowEntry& e : WindowsByLength()) {
    if (model.size() > e.key.size() && model.starts_with(e.key) && model[e.key.size()] == '-')
      return e.window;
  }
  return 0;
}

std::optional<double> computePressure(int64_t peak_context_tokens, std::string_view model) {
  if (peak_context_tokens <= 0 || model.empty()) return std::nullopt;
  int64_t window = lookupWindowSize(model);
  if (window == 0) return std::nullopt;
  return static_cast<double>(peak_context_tokens) / static_cast<double>(window);
}

// The names of the last kMidTaskBefore calls before `boundary` (in call
// order) into `out`; returns how many.
size_t toolWindowBefore(std::span<const ToolCallOrdinal> calls, int64_t boundary,
                        std::array<std::string_view, kMidTaskBefore>& out) {
  size_t n = 0;
  for (size_t i = calls.size(); i > 0 && n < kMidTaskBefore; --i) {
    if (calls[i - 1].message_ordinal < boundary) out[n++] = calls[i - 1].tool_name;
  }
  std::reverse(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
  return n;
}

// The names of the first kMidTaskAfter calls after `boundary` into `out`;
// returns how many.
size_t toolWindowAfter(std::span<const ToolCallOrdinal> calls, int64_t boundary,
                       std::array<std::string_view, kMidTaskAfter>& out) {
  size_t n = 0;
  for (const ToolCallOrdinal& c : calls) {
    if (n == kMidTaskAfter) break;
    if (c.message_ordinal > boundary) out[n++] = c.tool_name;
  }
  return n;
}

std::vector<std::string> buildBasis(const HealthInput& in) {
  std::vector<std::string> basis = {"outcome"};
  if (in.has_tool_data) basis.push_back("tool_health");
  if (in.has_context_data) basis.push_back("context_pressure");
  return basis;
}

bool canScore(const HealthInput& in, const std::vector<std::string>& basis) {
  return !(in.outcome == "unknown" && in.outcome_confidence == "low" && basis.size() < 2);
}

int64_t capPenalty(int64_t value, int64_t cap) { return std::min(value, cap); }

std::map<std::string, int64_t> computePenalties(const HealthInput& in) {
  std::map<std::string, int64_t> p;
  auto add = [&](const char* key, int64_t points) {
    if (points > 0) p[key] = points;
  };
  if (in.outcome == "errored") add("outcome_errored", 30);
  if (in.outcome == "abandoned") add("outcome_abandoned", 15);
  add("tool_failure_signals", capPenalty(3 * in.tool_failure_signals, 30));
  add("tool_retries", capPenalty(5 * in.tool_retries, 25));
  add("edit_churn", capPenalty(4 * in.edit_churn, 20));
  if (in.consecutive_failures >= 3) add("consecutive_failures", 10);
  if (in.compaction_count >= 2) add("compactions", capPenalty(5 * (in.compaction_count - 1), 15));
  if (in.mid_task_compactions > 0) add("mid_task_compactions", capPenalty(8 * in.mid_task_compactions, 18));
  if (in.context_pressure && *in.context_pressure > 0.9) add("context_pressure_high", 10);
  return p;
}

std::string gradeFromScore(int64_t score) {
  if (score >= 90) return "A";
  if (score >= 75) return "B";
  if (score >= 60) return "C";
  if (score >= 40) return "D";
  return "F";
}

}  // namespace

OutcomeResult ClassifyOutcome(const OutcomeInput& in, timeutil::Time now) {
  if (in.is_automated) return {"unknown", "low", false};
  if (in.termination_status == "truncated") return {"errored", "medium", false};
  if (in.final_failure_streak >= 3) return {"errored", "medium", false};
  if (in.termination_status == "tool_call_pending") return {"unknown", "medium", false};
  if (isHealthyAwaitingUser(in)) return {"completed", "high", false};
  if (in.message_count < 3) return {"unknown", "low", false};
  if (isRecent(in, now)) return {"unknown", "low", true};
  if (in.last_role == "user") return {"abandoned", in.message_count >= 10 ? "high" : "medium", false};
  if (in.last_role == "assistant") {
    if (lastAssistantGivesUp(in)) return {"errored", "medium", false};
    return {"completed", "medium", false};
  }
  return {"unknown", "low", false};
}

OutcomeResult ClassifyOutcome(const OutcomeInput& in) { return ClassifyOutcome(in, timeutil::Time::Now()); }

bool HasGiveUpPattern(std::string_view content) { return hasGiveUpPattern(content); }

bool isContentFailure(std::string_view category, std::string_view content) {
  if (category == "Bash") return isBashFailure(content);
  if (category == "Edit" || category == "Write") return Found(content, "FAILED");
  return false;
}

bool IsFailure(const ToolCallRow& row) {
  if (!row.event_status.empty()) return row.event_status == "errored" || row.event_status == "cancelled";
  return isContentFailure(row.category, row.result_content);
}

ToolHealthResult ComputeToolHealth(std::span<const ToolCallRow> rows) {
  ToolHealthResult out;
  countFailures(rows, &out);
  out.retry_count = countRetries(rows);
  out.edit_churn_count = countEditChurn(rows);
  return out;
}

ContextPressureResult ComputeContextPressure(std::span<const ContextTokenRow> rows,
                                             int64_t peak_context_tokens, std::string_view model) {
  ContextPressureResult out;
  out.compaction_count = countCompactions(rows, [](size_t) {});
  out.pressure = computePressure(peak_context_tokens, model);
  return out;
}

std::vector<int64_t> CompactionBoundaryOrdinals(std::span<const ContextTokenRowWithOrdinal> rows) {
  std::vector<int64_t> out;
  countCompactions(rows, [&](size_t i) { out.push_back(rows[i].ordinal); });
  return out;
}

int64_t CountMidTaskCompactions(std::span<const int64_t> boundary_ordinals,
                                std::span<const ToolCallOrdinal> calls) {
  if (boundary_ordinals.empty() || calls.empty()) return 0;
  int64_t count = 0;
  // The windows are a few names each: looked through, not hashed, and held
  // in place, as a session may have a boundary at every few messages.
  std::array<std::string_view, kMidTaskBefore> before;
  std::array<std::string_view, kMidTaskAfter> after;
  for (int64_t boundary : boundary_ordinals) {
    const size_t n_before = toolWindowBefore(calls, boundary, before);
    const size_t n_after = toolWindowAfter(calls, boundary, after);
    if (n_before == 0 || n_after == 0) continue;
    const auto before_end = before.begin() + static_cast<ptrdiff_t>(n_before);
    // The names after the boundary that came before it too, each once.
    size_t shared = 0;
    for (size_t i = 0; i < n_after; ++i) {
      const auto seen = after.begin() + static_cast<ptrdiff_t>(i);
      if (std::find(after.begin(), seen, after[i]) != seen) continue;
      if (std::find(before.begin(), before_end, after[i]) != before_end) ++shared;
    }
    if (shared >= 2) ++count;
  }
  return count;
}

HealthResult ComputeHealthScore(const HealthInput& in) {
  HealthResult out;
  std::vector<std::string> basis = buildBasis(in);
  if (!canScore(in, basis)) return out;
  std::map<std::string, int64_t> penalties = computePenalties(in);
  int64_t sum = 0;
  for (const auto& [key, points] : penalties) sum += points;
  out.score = std::max<int64_t>(0, 100 - sum);
  out.grade = gradeFromScore(*out.score);
  out.basis = std::move(basis);
  if (!penalties.empty()) out.penalties = std::move(penalties);
  return out;
}

}  // namespace tarnwick::signals
