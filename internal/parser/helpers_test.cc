/*
 * Pins down the shared parser helpers with tables of inputs and expected results: text cutting,
 * command and reminder tags, time comparison and tool headers. Each table row runs under a trace
 * of its input, so a failure names the row. The helpers are called directly, with no session file
 * involved.
 */
#include "internal/parser/helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

// The limit counts characters, not bytes, and the added "..." is not part of it: "héllo!" cut at 2
// keeps "hé". An invalid byte becomes U+FFFD only when the text is really cut; a lone one within
// the limit passes through. The literal is split after \xff because the hex escape would swallow
// the letters "bcdef".
TEST(ParserHelpers, Truncate) {
  struct {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"  hello world  ", 5, "hello..."},
      {"  hello world  ", 20, "hello world"},
      {"hello", 5, "hello"},
      {"héllo!", 2, "hé..."},
      {"a\xff"
       "bcdef",
       3,
       "a\xEF\xBF\xBD"
       "b..."},
      {"\xff", 5, "\xff"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TruncateText(c.in, c.n), c.want);
  }
}

// Being an envelope and yielding a command are separate answers: an empty command-name is an
// envelope with no text to extract. The name wins over the message, and a message alone gains the
// leading slash.
TEST(ParserHelpers, CommandText) {
  struct {
    std::string in;
    bool found;
    std::string want;
    bool envelope;
  } cases[] = {
      {"<command-name>/review</command-name><command-args> 42 </command-args>", true, "/review 42", true},
      {"\xEF\xBB\xBF \n<command-message>init is "
       "analyzing</command-message>\n<command-name>/init</command-name>",
       true, "/init", true},
      {"<command-message>compact</command-message>", true, "/compact", true},
      {"<command-name>x</command-name> trailing words", false, "", false},
      {"<command-name></command-name>", false, "", true},
      {"<command-args>1</command-args><command-name>/a</command-name>", false, "", false},
      {"plain text", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    EXPECT_EQ(ExtractCommandText(c.in, &got), c.found);
    // Also checks that the output stays empty when nothing is found.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(IsCommandEnvelope(c.in), c.envelope);
  }
  // The phrase comes after other words here, which is not enough to mark a system message.
  EXPECT_FALSE(IsClaudeSystemMessage("Please continue: This session is being continued"));
}

// A zero time means "not set" and loses to a set one in either position.
TEST(ParserHelpers, EarlierAndLaterTime) {
  timeutil::Time zero;
  timeutil::Time t1 = timeutil::Time::FromUnix(100);
  timeutil::Time t2 = timeutil::Time::FromUnix(200);
  timeutil::Time t1b = timeutil::Time::FromUnix(100);
  EXPECT_EQ(EarlierTime(zero, t1), t1);
  EXPECT_EQ(EarlierTime(t1, zero), t1);
  EXPECT_EQ(EarlierTime(t2, t1), t1);
  EXPECT_EQ(EarlierTime(t1, t2), t1);
  EXPECT_EQ(LaterTime(zero, t1), t1);
  EXPECT_EQ(LaterTime(t1, zero), t1);
  EXPECT_EQ(LaterTime(t1, t2), t2);
  EXPECT_EQ(LaterTime(t2, t1), t2);
  EXPECT_EQ(EarlierTime(t1, t1b), t1b);
  EXPECT_TRUE(EarlierTime(zero, zero).IsZero());
}

// An opening tag pairs with the first closing tag after it, so nested reminders leave a tail.
// Trimming touches just the ends, so the inner double spaces remain.
TEST(ParserHelpers, StripSystemReminders) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"  no tags here \n", "  no tags here \n"},  // untouched, not even trimmed
      {"<system-reminder>all</system-reminder>", ""},
      {"before<system-reminder>x</system-reminder>after", "beforeafter"},
      {" a <system-reminder>x</system-reminder> b <system-reminder>y</system-reminder> c ", "a  b  c"},
      {"keep <system-reminder>cut to the end", "keep"},
      {"</system-reminder> stays <system-reminder>x</system-reminder>", "</system-reminder> stays"},
      {"<system-reminder>a<system-reminder>b</system-reminder>c</system-reminder>", "c</system-reminder>"},
      {"<system-reminder></system-reminder>", ""},
      {"x<system-reminder>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripSystemReminders(c.in), c.want);
  }
}

// A "]" in a label turns into ")" so that it can't end the header early.
TEST(ParserHelpers, ToolHeaders) {
  struct {
    std::string name, detail, want;
  } cases[] = {
      {"Bash", "", "[Bash]"},
      {"Bash", "  \n ", "[Bash]"},
      {"", "x", "[Tool: x]"},
      {"  ", "", "[Tool]"},
      {"Edit]", "a]\n\tb  c", "[Edit): a) b c]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.detail);
    EXPECT_EQ(FormatToolHeader(c.name, c.detail), c.want);
  }
  EXPECT_EQ(SanitizeToolLabel(" a ] \n b "), "a ) b");
  EXPECT_EQ(SanitizeToolLabel("\xE2\x80\x83x\xC2\xA0y"), "x y");  // Unicode spaces count
}

}  // namespace
}  // namespace tarnwick::parser
