/*
 * Exercises the Claude.ai export reader on in-memory JSON and compares both what it hands over and
 * how it ends. Conversations are built as test structs, rendered to export text by the testutil
 * helper, then read through a StringByteReader into a list of results plus the final status. Cases
 * whose JSON must be malformed are written out by hand instead. Only the log test touches state
 * outside its own body, and it puts the log output back itself.
 */
#include "internal/parser/claudeai/claudeai.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/parser/json/json_array_stream.h"
#include "internal/testutil/chat_export.h"

namespace tarnwick::parser {
namespace {

using testutil::ClaudeBlock;
using testutil::ClaudeConversation;
using testutil::ClaudeMessage;

// Results stay filled in when status is an error, so a test can check that conversations read
// before the failure were still delivered.
struct ClaudeAICollected {
  std::vector<ParseResult> results;
  base::Status status;
};

// The callback here always succeeds, so a failed status can only come from the reader itself.
ClaudeAICollected Read(const std::string& json) {
  ClaudeAICollected c;
  StringByteReader in(json);
  c.status = ParseClaudeAIExport(&in, [&](ParseResult r) {
    c.results.push_back(std::move(r));
    return base::Status();
  });
  return c;
}

// The two times are valid but differ in form: one carries nanoseconds, the other an offset,
// 12:30+02:00 being 10:30 UTC. The name is built from c.uuid because the parameter has already
// been moved from.
ClaudeConversation Conv(std::string uuid, std::vector<ClaudeMessage> messages) {
  ClaudeConversation c;
  c.uuid = std::move(uuid);
  c.name = "Name " + c.uuid;
  c.created_at = "2024-05-01T10:00:00.123456789Z";
  c.updated_at = "2024-05-01T12:30:00+02:00";
  c.messages = std::move(messages);
  return c;
}

// Blocks win over the top-level text, which is used only when they yield nothing, as with the lone
// tool_use. Any sender but "human" becomes the assistant, and a message time that is absent or
// unreadable gives the zero time rather than an error.
TEST(ClaudeAIReaderTest, ConvertsMessagesAndBlocks) {
  ClaudeConversation c =
      Conv("u-1",
           {
               {"human", "", "2024-05-01T10:00:01Z", {{"text", "", ""}}},
               {"assistant", "top level", "", {{"thinking", "", "hmm"}, {"text", "answer", ""}}},
               {"human", "ignored text", "not a time", {{"text", "question \xE2\x80\x9Cq\xE2\x80\x9D", ""}}},
               {"", "only tools", "2024-05-01T10:00:03.5+01:00", {{"tool_use", "x", ""}, {"text", "", ""}}},
               {"robot", "no blocks", "", {}},
               {"human", "", "", {}},
           });
  ClaudeAICollected got = Read(testutil::ClaudeExportJSON({c}));
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.results.size(), 1u);
  const ParsedSession& s = got.results[0].session;
  EXPECT_EQ(s.id, "claude-ai:u-1");
  EXPECT_EQ(s.project, "claude.ai");
  EXPECT_EQ(s.machine, "local");
  EXPECT_EQ(s.agent, "claude-ai");
  EXPECT_EQ(s.display_name, "Name u-1");
  // The first user message is empty, so the title text comes from the third message.
  EXPECT_EQ(s.first_message, "question \xE2\x80\x9Cq\xE2\x80\x9D");
  EXPECT_EQ(s.started_at, timeutil::Time::FromUnix(1714557600, 123456789));
  EXPECT_EQ(s.ended_at, timeutil::Time::FromUnix(1714559400));
  EXPECT_EQ(s.message_count, 6);
  // Messages 0, 2 and 5 are from the user; the two empty ones count as well.
  EXPECT_EQ(s.user_message_count, 3);
  struct {
    const char* role;
    std::string content;
    bool thinking;
    timeutil::Time ts;
  } want[] = {
      {"user", "", false, timeutil::Time::FromUnix(1714557601)},
      {"assistant", "[Thinking]\nhmm\n[/Thinking]\n\nanswer", true, {}},
      {"user", "question \xE2\x80\x9Cq\xE2\x80\x9D", false, {}},
      {"assistant", "only tools", false, timeutil::Time::FromUnix(1714557603 - 3600, 500000000)},
      {"assistant", "no blocks", false, {}},
      {"user", "", false, {}},
  };
  const auto& msgs = got.results[0].messages;
  // Stops the test on a size mismatch, since the loop indexes want by the position in msgs.
  ASSERT_EQ(msgs.size(), std::size(want));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(msgs[i].role, want[i].role);
    EXPECT_EQ(msgs[i].content, want[i].content);
    // Length is in bytes: each curly quote takes three, so the question is 16 bytes for 12
    // characters.
    EXPECT_EQ(msgs[i].content_length, static_cast<int64_t>(want[i].content.size()));
    EXPECT_EQ(msgs[i].has_thinking, want[i].thinking);
    EXPECT_EQ(msgs[i].timestamp, want[i].ts);
    EXPECT_TRUE(msgs[i].tool_calls.empty());
    EXPECT_EQ(msgs[i].model, "");
    EXPECT_FALSE(msgs[i].is_system);
  }
}

TEST(ClaudeAIReaderTest, StreamsWithoutClosingBracketAndStopsAtABadTime) {
  ClaudeMessage hi{"human", "hi", "", {}};
  // Blank times do no harm here, because a conversation without messages is dropped before its
  // times matter.
  ClaudeConversation empty = Conv("empty", {});
  empty.created_at = "";
  empty.updated_at = "";
  ClaudeConversation bad = Conv("bad", {hi});
  bad.updated_at = "yesterday";
  ClaudeConversation missing = Conv("missing", {hi});
  missing.created_at = "";

  ClaudeAICollected open = Read(testutil::ClaudeExportJSON({Conv("a", {hi}), empty, Conv("b", {hi})}, false));
  ASSERT_TRUE(open.status.ok()) << open.status.message();
  ASSERT_EQ(open.results.size(), 2u);
  EXPECT_EQ(open.results[1].session.id, "claude-ai:b");

  // The bad conversation sits in the middle: "a" has already been delivered, and "c" is never
  // reached.
  ClaudeAICollected stopped = Read(testutil::ClaudeExportJSON({Conv("a", {hi}), bad, Conv("c", {hi})}));
  EXPECT_EQ(stopped.status.message(),
            "converting conversation bad: parsing updated_at: parsing time \"yesterday\" as "
            "\"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time");
  ASSERT_EQ(stopped.results.size(), 1u);
  EXPECT_NE(stopped.status.As<InputError>(), nullptr);
  ClaudeAICollected no_start = Read(testutil::ClaudeExportJSON({missing}));
  EXPECT_EQ(no_start.status.message().rfind("converting conversation missing: parsing created_at: ", 0), 0u)
      << no_start.status.message();
}

TEST(ClaudeAIReaderTest, ErrorsOfTheStreamAndTheCallback) {
  // In the last case the closing bracket is the 14th byte, which is where the broken element is
  // reported to end.
  struct {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"empty", "", "reading opening token: EOF"},
      {"object", "{\"uuid\":\"x\"}", "expected JSON array, got {"},
      {"string", "\"conversations\"", "expected JSON array, got conversations"},
      {"wrong type", "[{\"uuid\":\"x\",\"chat_messages\":[{\"sender\":1}]}]",
       "decoding conversation: cannot decode sender: number where string expected"},
      {"blocks not a list", "[{\"uuid\":\"x\",\"chat_messages\":[{\"content\":{}}]}]",
       "decoding conversation: cannot decode content: object where array expected"},
      {"broken element", "[{\"uuid\":\"x\",]",
       "decoding conversation: invalid JSON in the element ending at byte 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st = Read(c.json).status;
    EXPECT_EQ(st.message(), c.want);
    // The export's own fault, whichever layer found it.
    EXPECT_NE(st.As<InputError>(), nullptr);
  }
  const std::string json = testutil::ClaudeExportJSON({Conv("a", {{"human", "hi", "", {}}})});
  StringByteReader in(json);
  // A callback's error must come back without a prefix and not as an InputError, since the export
  // is not at fault.
  base::Status st = ParseClaudeAIExport(&in, [](ParseResult) { return base::Status::Error("stop here"); });
  EXPECT_EQ(st.message(), "stop here");
  EXPECT_EQ(st.As<InputError>(), nullptr);
}

TEST(ClaudeAIReaderTest, ConversationWithoutUuidIsPassedOverWithALogLine) {
  std::vector<std::string> lines;
  base::SetLogOutputCallback([&](std::string_view line) { lines.emplace_back(line); });
  ClaudeMessage hi{"human", "hi", "", {}};
  ClaudeAICollected got =
      Read(testutil::ClaudeExportJSON({Conv("", {hi, hi}), Conv("kept", {hi}), Conv("", {hi})}));
  // Comes before the first ASSERT, which may return early and would leave the log callback holding
  // a reference to the destroyed lines.
  base::SetLogOutputStderr();
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].session.id, "claude-ai:kept");
  // One line for each skipped conversation, even though both lack a uuid.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("claude.ai export: skipping a conversation without uuid (2 messages)"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::parser
