/*
 * Checks the prompt text and the session lengths against fixed expectations, without a database.
 * PageStore stands in for the store: a test fills its page or its failure, calls BuildPrompt, and
 * then reads back the text and, where it matters, the filter that was passed. The expected strings
 * are exact down to blank lines, so a change of wording or order in the prompt has to be made here
 * too. SessionDuration is called directly.
 */
#include "internal/insights/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::insights {
namespace {

// Answers ListSessions with a fixed page and remembers the filter.
class PageStore final : public testutil::ForwardingStore {
 public:
  // There is no store behind this one, so the tests rely on BuildPrompt calling nothing but
  // ListSessions.
  PageStore() : ForwardingStore(nullptr) {}
  base::Result<db::SessionPage> ListSessions(const base::Context&, const db::SessionFilter& filter) override {
    // Recorded before the failure is returned, so a failing call is counted as well.
    ++calls;
    last = filter;
    if (!fail.ok()) return fail;
    return page;
  }
  db::SessionPage page;
  db::SessionFilter last;
  int calls = 0;
  // Stays ok unless a test sets it, and then it takes the place of the page.
  base::Status fail;
};

// Leaves every optional field absent and every flag alone, so a block made from it has only the
// lines that are always written.
db::Session Sess(int n) {
  db::Session s;
  s.id = "s" + std::to_string(n);
  s.project = "proj";
  s.agent = "claude";
  s.message_count = 4;
  s.user_message_count = 2;
  return s;
}

TEST(PromptTest, FullBlockAndSections) {
  PageStore store;
  db::Session s = Sess(1);
  s.display_name = "Fix login";
  s.started_at = "2026-03-01T10:00:00Z";
  // The fraction and the numeric offset are deliberate: the length is 5400.5 seconds, which is cut
  // to 1h30m.
  s.ended_at = "2026-03-01T11:30:00.5+00:00";
  s.has_total_output_tokens = true;
  s.total_output_tokens = 1234;
  s.has_peak_context_tokens = true;
  // Zero with its flag set must still be printed.
  s.peak_context_tokens = 0;
  s.is_automated = true;
  s.first_message = "line one\nline two";
  db::Session bare = Sess(2);
  bare.display_name = "";  // present but empty: no name line
  bare.started_at = "";    // present but empty: an empty started line, no duration
  bare.project = "";
  store.page.sessions = {s, bare};
  store.page.total = 2;

  base::Result<std::string> got = BuildPrompt(base::Context::Background(), store, "Do the report.",
                                              "2026-03-01", "2026-03-02", "proj", "Focus");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(
      *got,
      "Do the report.\n"
      "\n## Date Range: 2026-03-01 to 2026-03-02\n\n"
      "## Project: proj\n\n"
      "## Sessions\n\n"
      "### Session 1\n- ID: s1\n- Name: Fix login\n- Project: proj\n- Agent: claude\n"
      "- Started: 2026-03-01T10:00:00Z\n- Ended: 2026-03-01T11:30:00.5+00:00\n- Duration: 1h30m\n"
      "- Messages: 4 (user: 2)\n- Output tokens: 1234\n- Peak context tokens: 0\n- Automated: yes\n"
      "- First message: line one\nline two\n\n"
      "### Session 2\n- ID: s2\n- Project: \n- Agent: claude\n- Started: \n- Messages: 4 (user: 2)\n\n"
      "## User Query\n\n"
      "The user has provided the following specific request. Prioritize addressing this in your response:\n\n"
      "Focus\n");
  EXPECT_EQ(store.calls, 1);
  EXPECT_EQ(store.last.limit, 51);
  EXPECT_EQ(store.last.date_from, "2026-03-01");
  EXPECT_EQ(store.last.date_to, "2026-03-02");
  EXPECT_EQ(store.last.project, "proj");
  // BuildPrompt sets neither of these, so this also fails if the filter's defaults change and a
  // report would cover other sessions.
  EXPECT_FALSE(store.last.include_children);
  EXPECT_FALSE(store.last.exclude_automated);
}

TEST(PromptTest, CountsAndEmptyRanges) {
  struct Case {
    int sessions;
    int64_t total;
    std::string from, to, tail;
  };
  // 51 sessions are what the store returns when there are more than 50; the notice then quotes the
  // total of 120, not 51. Exactly 50 must bring no notice.
  const std::vector<Case> cases = {
      {51, 120, "2026-03-01", "2026-03-01", "(Showing 50 of 120 sessions; remaining sessions omitted)\n\n"},
      {50, 50, "2026-03-01", "2026-03-01", ""},
      {0, 0, "2026-03-01", "2026-03-01", "No sessions found for this date.\n"},
      {0, 0, "2026-03-01", "2026-03-05", "No sessions found for this date range.\n"},
  };
  for (const Case& c : cases) {
    PageStore store;
    for (int i = 1; i <= c.sessions; ++i) store.page.sessions.push_back(Sess(i));
    store.page.total = c.total;
    base::Result<std::string> got = BuildPrompt(base::Context::Background(), store, "", c.from, c.to, "", "");
    ASSERT_TRUE(got.ok());
    const std::string date_line = c.from == c.to ? "\n## Date: " + c.from + "\n\n"
                                                 : "\n## Date Range: " + c.from + " to " + c.to + "\n\n";
    EXPECT_TRUE(got->starts_with(date_line + "## Sessions\n\n")) << *got;
    EXPECT_TRUE(got->ends_with(c.tail)) << *got;
    const int shown = c.sessions > 50 ? 50 : c.sessions;
    // With no sessions this looks for "### Session 0" and expects not to find it. The newline
    // after the number keeps "### Session 5" from matching inside "### Session 50".
    EXPECT_EQ(got->find("### Session " + std::to_string(shown) + "\n") != std::string::npos, shown > 0);
    EXPECT_EQ(got->find("### Session " + std::to_string(shown + 1) + "\n"), std::string::npos);
    EXPECT_EQ(store.last.project, "");
  }
}

TEST(PromptTest, FirstMessageCut) {
  struct Case {
    std::string message, want;
  };
  const std::string a200(200, 'a');
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  // e200 is 400 bytes but 200 runes, so it is kept whole. In the long case with \xff, 199 letters,
  // the bad byte and "zz" make 202 runes; the cut keeps 200, and the bad byte, now the last,
  // becomes U+FFFD, the bytes ef bf bd.
  const std::vector<Case> cases = {
      {a200, a200},
      {a200 + "b", a200 + "..."},
      {e200, e200},
      {e200 + "x", e200 + "..."},
      // Invalid bytes count one each; they come out replaced only when cut.
      {std::string(199, 'a') + "\xff", std::string(199, 'a') + "\xff"},
      {std::string(199, 'a') + "\xff" + "zz", std::string(199, 'a') + "\xef\xbf\xbd..."},
      {"", ""},
  };
  for (const Case& c : cases) {
    PageStore store;
    db::Session s = Sess(1);
    s.first_message = c.message;
    store.page.sessions = {s};
    store.page.total = 1;
    // BuildPrompt does not parse the dates, so any text will do.
    base::Result<std::string> got = BuildPrompt(base::Context::Background(), store, "", "d", "d", "", "");
    ASSERT_TRUE(got.ok());
    // The blank line after the text is part of the match, so nothing may follow the expected
    // message.
    EXPECT_NE(got->find("- First message: " + c.want + "\n\n"), std::string::npos) << c.message.size();
  }
}

TEST(PromptTest, Durations) {
  struct Case {
    std::optional<std::string> start, end;
    std::string want;
  };
  const std::string t0 = "2026-01-01T00:00:00Z";
  // 59.9 seconds are cut to 59, not rounded up to a minute, and 59m59s loses its seconds. 02:00 at
  // +02:00 is midnight UTC, so that pair is 30 seconds apart; comparing the clock times alone
  // would make it negative and give "".
  const std::vector<Case> cases = {
      {t0, "2026-01-01T00:00:59.9Z", "59s"},
      {t0, t0, "0s"},
      {t0, "2026-01-01T00:01:00Z", "1m"},
      {t0, "2026-01-01T00:59:59Z", "59m"},
      {t0, "2026-01-01T01:00:00Z", "1h"},
      {t0, "2026-01-01T01:30:00Z", "1h30m"},
      {t0, "2026-01-02T01:00:00Z", "25h"},
      {"2026-01-01T02:00:00+02:00", "2026-01-01T00:00:30Z", "30s"},
      {t0, "2025-12-31T23:59:59Z", ""},
      {t0, "yesterday", ""},
      {t0, std::nullopt, ""},
      {std::nullopt, t0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionDuration(c.start, c.end), c.want) << c.start.value_or("-") << " " << c.end.value_or("-");
  }
}

// The store's message must survive behind the prefix, since it is what tells the caller the cause.
TEST(PromptTest, StoreFailure) {
  PageStore store;
  store.fail = base::Errorf("disk gone");
  base::Result<std::string> got = BuildPrompt(base::Context::Background(), store, "x", "d", "d", "", "");
  EXPECT_EQ(got.status().message(), "querying sessions: disk gone");
}

}  // namespace
}  // namespace tarnwick::insights
