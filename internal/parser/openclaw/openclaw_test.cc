/*
 * Checks the OpenClaw parser on recorded fixture files and on small files written for each case.
 * The fixtures cover a full live session, its archive copies and the choice discovery makes
 * between them. The written files isolate single rules: which roles give messages, where the id
 * and project come from, and when there is nothing to store. Expected messages are compared as
 * one-line descriptions, so order, role, time and text are checked together. The last test calls
 * the date prefix function directly.
 */
#include "internal/parser/openclaw/openclaw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::Fixture;
using testing::JoinLines;
using testing::PathsOf;
using testing::TempTree;

// For files that must yield a session. The machine name is fixed at "m1", which LiveSession
// expects to find in the result.
ParseResult MustParse(const std::string& path, std::string_view project = "") {
  return testing::MustHaveSession(ParseOpenClawSession(path, project, "m1"), path);
}

TEST(OpenClawParseTest, LiveSession) {
  const std::string path = Fixture("openclaw/main/sessions/oc-live.jsonl");
  const ParseResult r = MustParse(path);
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "openclaw:main:oc-live");  // the first non-empty id
  EXPECT_EQ(s.agent, "openclaw");
  EXPECT_EQ(s.machine, "m1");
  EXPECT_EQ(s.cwd, "/home/dev/code/bot-farm");  // the first non-empty one
  // The project is taken from the last folder of the working directory, with its dash turned into
  // an underscore.
  EXPECT_EQ(s.project, "bot_farm");
  // The stored message starts with a bracketed date and has a line feed before "please". The
  // preview drops the date and shows the line feed as a space.
  EXPECT_EQ(s.first_message, "Deploy the staging bot please");
  // Lines of every type widen the span.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-06-03T08:59:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-06-03T09:30:00Z");
  EXPECT_EQ(s.message_count, 4);
  // Messages 0 and 2 both have the user role, but message 2 is a tool result and is not counted as
  // something the user said.
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_EQ(s.display_name, "");
  // The one reply with usage: 3 input, 800 cache writes and 12,000 cache
  // reads of context, 48 output tokens.
  EXPECT_TRUE(s.has_total_output_tokens && s.has_peak_context_tokens);
  EXPECT_EQ(s.total_output_tokens, 48);
  EXPECT_EQ(s.peak_context_tokens, 12803);
  // A numeric message time falls back to the line's; a text one wins.
  EXPECT_THAT(
      Describe(r.messages),
      ElementsAre("0 user 2025-06-03T09:00:05Z [Tue 2025-06-03 09:00 UTC] Deploy the staging bot\nplease",
                  "1 assistant 2025-06-03T09:00:07Z [Thinking]\nUse the deploy script.\n[/Thinking]\n"
                  "[Tool: exec]",
                  "2 user 2025-06-03T09:00:08Z ", "3 assistant 2025-06-03T09:00:10Z Deployed to staging."));
  const ParsedMessage& call = r.messages[1];
  EXPECT_EQ(call.thinking_text, "Use the deploy script.");
  ASSERT_EQ(call.tool_calls.size(), 1u);
  EXPECT_EQ(call.tool_calls[0].category, "Bash");
  EXPECT_EQ(call.tool_calls[0].input_json, R"({"command":"./deploy.sh staging"})");
  EXPECT_EQ(call.model, "claude-sonnet-4-5");
  // The expected text has its keys in alphabetical order. The comparison is on the exact string,
  // so a change in key order or spacing fails here even if the numbers are right.
  EXPECT_EQ(call.token_usage,
            R"({"cache_creation_input_tokens":800,"cache_read_input_tokens":12000,"input_tokens":3,)"
            R"("output_tokens":48})");
  EXPECT_EQ(call.context_tokens, 12803);
  EXPECT_EQ(call.output_tokens, 48);
  // A reply without a model of its own takes the last one seen; without
  // usage it carries no counts.
  const ParsedMessage& done = r.messages[3];
  EXPECT_EQ(done.model, "claude-sonnet-4-5");
  EXPECT_EQ(done.token_usage, "");
  EXPECT_FALSE(done.has_output_tokens || done.has_context_tokens);
  const ParsedMessage& result = r.messages[2];
  EXPECT_EQ(result.content_length, 8);  // "deployed": the empty block adds nothing
  ASSERT_EQ(result.tool_results.size(), 1u);
  EXPECT_EQ(result.tool_results[0].tool_use_id, "call_a");
  EXPECT_EQ(result.tool_results[0].content_length, 8);
  // The parser stores a result's length and call id but not its text.
  EXPECT_EQ(result.tool_results[0].content_raw, "");
  EXPECT_TRUE(result.tool_calls.empty());
}

TEST(OpenClawParseTest, ArchiveCopies) {
  // A copy made at a reset belongs to the live session's id.
  const ParseResult reset =
      MustParse(Fixture("openclaw/main/sessions/oc-live.jsonl.reset.2025-06-01T10-00-00.000Z"));
  EXPECT_EQ(reset.session.id, "openclaw:main:oc-live");
  EXPECT_EQ(reset.session.first_message, "the session before its reset");

  // A deleted session without a "session" line: the id comes from the name;
  // the bracket closes too late to be a date prefix.
  const ParseResult gone =
      MustParse(Fixture("openclaw/main/sessions/oc-gone.jsonl.deleted.2025-06-02T08-00-00.000Z"));
  EXPECT_EQ(gone.session.id, "openclaw:main:oc-gone");
  EXPECT_EQ(gone.session.project, "openclaw");
  EXPECT_EQ(gone.session.first_message, "[an unusually long bracketed prefix that runs on] hello");
  // The reply below has no time, shown as "-", so the span starts and ends at the same moment.
  EXPECT_EQ(timeutil::Format(gone.session.started_at), "2025-06-02T07:00:00Z");
  EXPECT_EQ(timeutil::Format(gone.session.ended_at), "2025-06-02T07:00:00Z");
  EXPECT_THAT(
      Describe(gone.messages),
      ElementsAre("0 user 2025-06-02T07:00:00Z [an unusually long bracketed prefix that runs on] hello",
                  "1 assistant - hi"));
}

// The folder also holds the reset copy of oc-live, which is not listed because the live file
// stands for that session. oc-gone has no live file, so its deleted copy is listed instead.
TEST(OpenClawParseTest, DiscoveryKeepsTheLiveCopy) {
  const std::string root = Fixture("openclaw");
  EXPECT_THAT(PathsOf(DiscoverOpenClawSessions(root)),
              ElementsAre(root + "/main/sessions/oc-gone.jsonl.deleted.2025-06-02T08-00-00.000Z",
                          root + "/main/sessions/oc-live.jsonl"));
}

// Writes the given lines to a file in a temporary tree and parses it. The relative path is part of
// the input: with the default one the agent is "a1", and the session id falls back to "s1" when no
// line gives one.
class OpenClawFileTest : public ::testing::Test {
 protected:
  base::Result<std::optional<ParseResult>> Parse(const std::vector<std::string>& lines,
                                                 std::string_view rel = "agents/a1/sessions/s1.jsonl",
                                                 std::string_view project = "") {
    path_ = t_.Write(rel, JoinLines(lines));
    return ParseOpenClawSession(path_, project, "m");
  }

  TempTree t_;
  std::string path_;
};

// Each row lists the lines of one file, the messages expected from them, the user count and the
// preview. The rows on skipped lines also contain one line that does give a message, since a file
// without messages yields no session to compare.
TEST_F(OpenClawFileTest, MessagesByRole) {
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    // An entry reads ordinal, role, time and content, with "-" for a missing time. "1 user - real"
    // is thus the second message, its spaces trimmed.
    std::vector<std::string> want;
    int64_t users;
    std::string first;
  } cases[] = {
      {"a user message of only a tool result counts but names nothing",
       {R"({"type":"message","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})",
        R"({"type":"message","message":{"role":"user","content":"  real  "}})"},
       {"0 user - ", "1 user - real"},
       2,
       "real"},
      {"a tool result needs its call id; an empty content gives length 0",
       {R"({"type":"message","message":{"role":"toolResult","content":"x"}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"c","content":[]}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":7,"content":"x"}})"},
       {"0 user - "},
       0,
       ""},
      {"other roles and blank texts give nothing",
       {R"({"type":"message","message":{"role":"system","content":"s"}})",
        R"({"type":"message","message":{"role":"assistant","content":" \n "}})",
        R"({"type":"message","message":"text"})",
        R"({"type":"message","message":{"role":"assistant","content":"a"}})"},
       {"0 assistant - a"},
       0,
       ""},
      {"a date prefix whose \"] \" starts at byte 40 is cut from the first message only",
       {R"({"type":"message","message":{"role":"user","content":"[)" + std::string(39, 'x') +
        R"(] hi\nthere"}})"},
       {"0 user - [" + std::string(39, 'x') + "] hi\nthere"},
       1,
       "hi there"},
      {"at byte 41 it stays",
       {R"({"type":"message","message":{"role":"user","content":"[)" + std::string(40, 'x') + R"(] hi"}})"},
       {"0 user - [" + std::string(40, 'x') + "] hi"},
       1,
       "[" + std::string(40, 'x') + "] hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.lines);
    // This has to be an ASSERT, because the lines below dereference both the result and the
    // optional inside it.
    ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
    EXPECT_EQ(Describe((*r)->messages), c.want);
    // In the first row both lines have the user role and count, giving 2, although only the second
    // has text for a preview. A "toolResult" line leaves the count at 0.
    EXPECT_EQ((*r)->session.user_message_count, c.users);
    EXPECT_EQ((*r)->session.first_message, c.first);
  }
}

TEST_F(OpenClawFileTest, IdentityAndProject) {
  const std::string msg = R"({"type":"message","message":{"role":"user","content":"hi"}})";
  {
    // The first line gives the id "S" but an empty directory, so the directory comes from the
    // second line, whose id "T" is ignored.
    auto r = Parse({R"({"type":"session","id":"S","cwd":""})",
                    R"({"type":"session","id":"T","cwd":"/w/later-dir"})", msg});
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->session.id, "openclaw:a1:S");
    EXPECT_EQ((*r)->session.cwd, "/w/later-dir");
    EXPECT_EQ((*r)->session.project, "later_dir");
  }
  {
    // Without a recorded id the file name supplies "s1", and the caller's hint wins over the
    // directory "/w/x".
    auto r = Parse({R"({"type":"session","cwd":"/w/x"})", msg}, "agents/a1/sessions/s1.jsonl", "hint");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->session.id, "openclaw:a1:s1");
    EXPECT_EQ((*r)->session.project, "hint");
  }
  {
    // With no "session" line, the id is the part of the archive name before ".jsonl". Neither a
    // hint nor a directory is there, so the project falls back to the agent's name.
    auto r = Parse({msg}, "agents/a1/sessions/s2.jsonl.full.bak");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->session.id, "openclaw:a1:s2");
    EXPECT_EQ((*r)->session.project, "openclaw");
  }
}

// An id, a time and a model do not make a session by themselves. The outcome is success with an
// empty optional, which callers must tell apart from an error.
TEST_F(OpenClawFileTest, NothingToStore) {
  auto r = Parse({R"({"type":"session","id":"S","timestamp":"2025-01-01T00:00:00Z"})",
                  R"({"type":"model_change","modelId":"m"})", R"({"type":"custom"})"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->has_value());
}

// Text is cut only if it starts with "[" and has a "] " with its space; otherwise it comes back as
// it was, outer spaces included. After a cut the rest is trimmed at both ends, so "[x]  padded  "
// gives "padded" and "[] " gives an empty string. The lone "[" is too short to hold a prefix.
TEST(OpenClawDatePrefixTest, Strip) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"[Mon 10:00] hello", "hello"},
      {"[x]  padded  ", "padded"},
      {"[x]no space", "[x]no space"},
      {"no bracket] x", "no bracket] x"},
      {"[", "["},
      {"[] ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripOpenClawDatePrefix(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
