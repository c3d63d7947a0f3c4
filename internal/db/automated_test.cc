/*
 * Runs both functions over tables of inputs and expected results. The checks are EXPECTs under a
 * trace naming the case, so a mismatch is reported with its input and the remaining cases still
 * run.
 */
#include "internal/db/automated.h"

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

TEST(AutomatedTest, RecognisesMachineWrittenFirstMessages) {
  struct Case {
    const char* text;
    bool want;
  };
  // Several cases come in pairs that differ in one detail, such as a leading space, lower case or
  // text after "Warmup", to pin where each kind of match stops. The empty message must come out as
  // not automated.
  const Case cases[] = {
      {"  Warmup\n", true},
      {"Warmup and then some", false},
      {"Respond with exactly: OK", true},
      {"Reply with exactly OK.", true},
      {"You are a code reviewer. Review this diff please.", true},
      {" You are a code reviewer. Review this diff please.", false},
      {"you are a code reviewer.", false},
      {"## Analysis Request\nstuff", true},
      {"# Fix Request", true},
      {"Review the code changes in commit abc123", true},
      {"Review the code changes in commitabc", false},
      {"Implement the following plan:\n1. x", true},
      {"Long text ... this was invoked by roborev to perform this review ... more", true},
      {"Please: You are a conversation title generator", true},
      {"", false},
      {"fix the failing test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAutomatedSession(c.text), c.want);
  }
}

TEST(AutomatedTest, FilterClauses) {
  struct Case {
    bool one_shot, automated;
    const char* t;
    const char* f;
    const char* want;
  };
  // Clauses are compared as whole strings, so a change in spacing or parentheses fails too. The
  // last row shows that the literals are passed through unchanged.
  const Case cases[] = {
      {false, false, "1", "0", ""},
      {true, false, "1", "0", "(user_message_count > 1 OR is_automated = 1)"},
      {false, true, "1", "0", "is_automated = 0"},
      {true, true, "1", "0", "user_message_count > 1 AND is_automated = 0"},
      {true, true, "TRUE", "FALSE", "user_message_count > 1 AND is_automated = FALSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(OneShotAutomatedFilter(c.one_shot, c.automated, c.t, c.f), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::db
