/*
 * Turns one page of sessions from the store into the Markdown text an agent receives. BuildPrompt
 * queries first, so a failing store yields an error and no partial text, and then appends section
 * after section to one string, ending with the user's request. For each session shown, WriteBlock
 * adds its metadata to that same string and takes the derived lines from SessionDuration and
 * FirstMessageText.
 */
#include "internal/insights/prompt.h"

#include <fmt/format.h>

#include <iterator>

#include "internal/base/utf8.h"
#include "internal/db/store.h"
#include "internal/timeutil/time.h"

namespace tarnwick::insights {

namespace {

constexpr int64_t kMaxSessions = 50;
constexpr size_t kFirstMessageRunes = 200;

// Counts runes, not bytes: 200 two-byte letters are 400 bytes and stay whole. Only a cut text is
// made valid UTF-8; a short one is returned with its bytes as they are.
std::string FirstMessageText(std::string_view text) {
  if (base::RuneCount(text) <= kFirstMessageRunes) return std::string(text);
  return base::ToValidUtf8(base::TruncateRunes(text, kFirstMessageRunes)) + "...";
}

void WriteBlock(std::string* out, int number, const db::Session& s) {
  fmt::format_to(std::back_inserter(*out), "### Session {}\n- ID: {}\n", number, s.id);
  // An empty name drops the line, whereas the start and end lines below ask only for presence: a
  // start of "" still prints "- Started: ".
  if (s.display_name && !s.display_name->empty()) *out += "- Name: " + *s.display_name + "\n";
  *out += "- Project: " + s.project + "\n";
  *out += "- Agent: " + s.agent + "\n";
  if (s.started_at) *out += "- Started: " + *s.started_at + "\n";
  if (s.ended_at) *out += "- Ended: " + *s.ended_at + "\n";
  if (std::string d = SessionDuration(s.started_at, s.ended_at); !d.empty())
    *out += "- Duration: " + d + "\n";
  fmt::format_to(std::back_inserter(*out), "- Messages: {} (user: {})\n", s.message_count,
                 s.user_message_count);
  // The flag decides, not the number, so a known count of 0 is printed and an unknown one is left
  // out.
  if (s.has_total_output_tokens)
    fmt::format_to(std::back_inserter(*out), "- Output tokens: {}\n", s.total_output_tokens);
  if (s.has_peak_context_tokens) {
    fmt::format_to(std::back_inserter(*out), "- Peak context tokens: {}\n", s.peak_context_tokens);
  }
  if (s.is_automated) *out += "- Automated: yes\n";
  if (s.first_message) *out += "- First message: " + FirstMessageText(*s.first_message) + "\n";
  *out += "\n";
}

}  // namespace

std::string SessionDuration(const std::optional<std::string>& started_at,
                            const std::optional<std::string>& ended_at) {
  if (!started_at || !ended_at) return "";
  const timeutil::Time start = timeutil::ParseRFC3339(*started_at);
  const timeutil::Time end = timeutil::ParseRFC3339(*ended_at);
  if (start.IsZero() || end.IsZero()) return "";
  const int64_t d = end.Sub(start);
  // Must come before the division, which rounds toward zero: an end half a second early would
  // otherwise give "0s".
  if (d < 0) return "";
  const int64_t secs = d / 1000000000LL;
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  // 5400 seconds give h = 1 and m = 90 % 60 = 30, so "1h30m". Hours are the largest unit: a day
  // and an hour is "25h".
  const int64_t h = secs / 3600, m = (secs / 60) % 60;
  return m == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m);
}

base::Result<std::string> BuildPrompt(const base::Context& ctx, db::Store& store,
                                      std::string_view instruction, std::string_view date_from,
                                      std::string_view date_to, std::string_view project,
                                      std::string_view user_request) {
  db::SessionFilter filter;
  filter.date_from = std::string(date_from);
  filter.date_to = std::string(date_to);
  filter.limit = kMaxSessions + 1;
  if (!project.empty()) filter.project = std::string(project);
  base::Result<db::SessionPage> page = store.ListSessions(ctx, filter);
  if (!page.ok()) return base::Status::Wrap(page.status(), "querying sessions");

  const bool single_date = date_from == date_to;
  std::string out;
  if (!instruction.empty()) {
    out += instruction;
    out += "\n";
  }
  if (single_date) {
    out += "\n## Date: " + std::string(date_from);
  } else {
    out += "\n## Date Range: " + std::string(date_from) + " to " + std::string(date_to);
  }
  out += "\n\n";
  if (!project.empty()) out += "## Project: " + std::string(project) + "\n\n";
  out += "## Sessions\n\n";

  const std::vector<db::Session>& sessions = page->sessions;
  const int64_t n = static_cast<int64_t>(sessions.size());
  for (int64_t i = 0; i < n && i < kMaxSessions; ++i) WriteBlock(&out, static_cast<int>(i + 1), sessions[i]);
  // The session past the limit is never printed; it only shows that there are more. The full count
  // comes from the page's total.
  if (n > kMaxSessions) {
    fmt::format_to(std::back_inserter(out), "(Showing {} of {} sessions; remaining sessions omitted)\n\n",
                   kMaxSessions, page->total);
  } else if (n == 0) {
    out += single_date ? "No sessions found for this date.\n" : "No sessions found for this date range.\n";
  }
  if (!user_request.empty()) {
    out += "## User Query\n\n";
    out +=
        "The user has provided the following specific request. Prioritize addressing this in your "
        "response:\n\n";
    out += user_request;
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick::insights
