// Mastra Code's reader over databases made by the tests. Expected figures
// are worked out by hand from the rows below.
#include "internal/parser/mastracode/mastracode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/agent_test_util.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::MastracodeDBWriter;
using testing::MustHaveSession;
using testutil::TempDir;

// Puts the given parts, comma-joined JSON objects, into a content envelope of format 2. The text
// is pasted in unchecked, so callers supply the commas themselves.
std::string V2(const std::string& parts) { return R"({"format":2,"parts":[)" + parts + "]}"; }
// Builds one text part. `t` goes in without JSON escaping, so a quote or backslash in it would
// spoil the row. With `tokens` at 0 the providerMetadata member is left out altogether, which
// gives a part without an estimate rather than one with an estimate of zero.
std::string Text(const std::string& t, int tokens = 0) {
  std::string est = tokens > 0 ? R"(,"providerMetadata":{"mastra":{"tokenEstimate":{"tokens":)" +
                                     std::to_string(tokens) + "}}}"
                               : "";
  return R"({"type":"text","text":")" + t + "\"" + est + "}";
}

// Gives each test a database of its own in a fresh directory, holding thread "t1". A test may add
// rows through a second writer on db_. The rows of "t1" mix usable messages with ones the reader
// must drop: of seven rows, a to d survive.
class MastracodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() + "/mastra.db";
    // A local, so the writer is gone before a test body starts reading the file.
    MastracodeDBWriter w(db_);
    // The token figures 900 and 800 differ from the sums of the part estimates (50 and 120), so a
    // reader that took the wrong source would be noticed. The blanks around the title check
    // trimming.
    w.Thread("t1", "my-app-0a1b2c3d", " Fix login ",
             R"({"currentModelId":"claude-x","CurrentModelId":"claude-y","tokenUsage":{"promptTokens":900,)"
             R"("completionTokens":800}})",
             "2025-03-01T10:00:00.000Z", "2025-03-01T11:00:00Z");
    // The upper-case role must still count as the user, and the empty middle part must not leave a
    // blank line: the content becomes "why\nfails".
    w.Message("a", "t1", "USER", "v2", V2(Text("why", 50) + "," + Text("") + "," + Text("fails")),
              "2025-03-01T10:01:00Z");
    // One part for each case: visible text, reasoning, a finished call, a call still waiting
    // without args, and a tool part that lacks its toolInvocation.
    w.Message(
        "b", "t1", "Assistant", "v2",
        V2(Text("Reading.", 100) + "," + R"({"type":"reasoning","reasoning":"hmm"})" + "," +
           R"({"type":"tool-invocation","toolInvocation":{"state":"result","toolCallId":"c1",)"
           R"("toolName":"view","args":{"path":"/a"},"result":{"ok":true}},)"
           R"("providerMetadata":{"mastra":{"tokenEstimate":{"tokens":20}}}})" +
           "," +
           R"({"type":"tool-invocation","toolInvocation":{"state":"call","toolCallId":"c2",)"
           R"("toolName":"execute_command"}})" +
           "," +
           R"({"type":"tool-invocation","providerMetadata":{"mastra":{"tokenEstimate":{"tokens":999}}}})"),
        "2025-03-01T10:02:00Z");
    // A role that is neither user nor assistant is filed under assistant and flagged as a system
    // message.
    w.Message("c", "t1", "tool", "v2", V2(Text("system note")), "2025-03-01T10:03:00Z");
    // Reasoning without visible text is still worth keeping, so this becomes a message with empty
    // content.
    w.Message("d", "t1", "assistant", "v2", V2(R"({"type":"reasoning","reasoning":"only thinking"})"),
              "2025-03-01T10:04:00Z");
    w.Message("e", "t1", "assistant", "v1", V2(Text("old format")), "2025-03-01T10:30:00Z");
    // Content that is not valid JSON loses this row alone; the rest of the thread still loads.
    w.Message("f", "t1", "user", "v2", "{broken", "2025-03-01T10:05:00Z");
    // Nothing is left once the empty text is dropped, so neither this row nor f adds to the user
    // count.
    w.Message("g", "t1", "user", "v2", V2(Text("")), "2025-03-01T10:06:00Z");
  }
  TempDir dir_;
  std::string db_;
};

TEST_F(MastracodeTest, BuildsTheThread) {
  base::SetLogOutputDiscard();
  ParseResult r = MustHaveSession(ParseMastracodeSession(db_, "t1", "box"), "t1");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "mastracode:t1");
  EXPECT_EQ(s.agent, "mastracode");
  EXPECT_EQ(s.project, "my-app");  // the resource id without its hexadecimal suffix
  EXPECT_EQ(s.cwd, "");
  EXPECT_EQ(s.display_name, "Fix login");
  // The preview is a single line, so the newline between the two text parts turns into a space.
  EXPECT_EQ(s.first_message, "why fails");
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-03-01T10:00:00Z");
  // The v1 row is passed over but its time still ends the session.
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-03-01T10:30:00Z");
  // The time comes from the thread's updatedAt, not from the database file, which all the threads
  // share.
  EXPECT_EQ(s.file.mtime, timeutil::ParseRFC3339("2025-03-01T11:00:00Z").UnixNanos());
  // Ordinals run from 0 without gaps although rows were dropped. The last entry ends in a blank
  // because its content is empty.
  EXPECT_THAT(
      Describe(r.messages),
      ElementsAre("0 user 2025-03-01T10:01:00Z why\nfails", "1 assistant 2025-03-01T10:02:00Z Reading.",
                  "2 assistant 2025-03-01T10:03:00Z system note", "3 assistant 2025-03-01T10:04:00Z "));
  EXPECT_EQ(s.message_count, 4);
  EXPECT_EQ(s.user_message_count, 1);
  // The later of two members naming one field wins.
  EXPECT_EQ(r.messages[1].model, "claude-y");
  EXPECT_TRUE(r.messages[2].is_system);
  EXPECT_FALSE(r.messages[1].is_system);
  EXPECT_TRUE(r.messages[3].has_thinking);
  EXPECT_TRUE(r.messages[1].has_thinking);

  const ParsedMessage& b = r.messages[1];
  // ASSERT rather than EXPECT, since the lines below index into the vector. The third tool part
  // has no invocation and makes no call.
  ASSERT_EQ(b.tool_calls.size(), 2u);
  EXPECT_EQ(b.tool_calls[0].tool_use_id, "c1");
  EXPECT_EQ(b.tool_calls[0].input_json, R"({"path":"/a"})");
  // A call without args gets an empty object, so input_json stays valid JSON.
  EXPECT_EQ(b.tool_calls[1].input_json, "{}");
  EXPECT_EQ(b.tool_calls[1].category, "Bash");
  // Call c2 is in state "call" and carries no result, so c1 alone yields one.
  ASSERT_EQ(b.tool_results.size(), 1u);
  EXPECT_EQ(b.tool_results[0].content_raw, R"({"ok":true})");
  // {"ok":true} is 11 bytes long.
  EXPECT_EQ(b.tool_results[0].content_length, 11);
  EXPECT_TRUE(b.has_tool_use);
  // Tokens: 100 + 20 on the assistant (the part without an invocation does
  // not count), 50 on the user; the metadata's figures are not needed.
  EXPECT_EQ(b.output_tokens, 120);
  EXPECT_TRUE(b.has_output_tokens);
  EXPECT_EQ(r.messages[0].context_tokens, 50);
  EXPECT_TRUE(r.messages[0].has_context_tokens);
  // Without estimates the message is marked as known to have no counts, so TokenPresence returns
  // the flags as they are and infers nothing.
  EXPECT_TRUE(r.messages[3].token_presence_known);
  EXPECT_FALSE(r.messages[3].has_output_tokens);
  EXPECT_EQ(s.total_output_tokens, 120);
  EXPECT_EQ(s.peak_context_tokens, 50);
  EXPECT_TRUE(s.has_total_output_tokens);
  EXPECT_TRUE(s.has_peak_context_tokens);
}

TEST_F(MastracodeTest, ForkedThreadsFallbacksAndErrors) {
  // Listing logs a line that counts the damaged rows added below.
  base::SetLogOutputDiscard();
  {
    MastracodeDBWriter w(db_);
    // The thread has a message that would be kept, so the nullopt expected later can come from the
    // fork mark alone.
    w.Thread("forked", "r", "F", R"({"forkedSubagent":true})", "2025-03-01T10:00:00Z",
             "2025-03-01T10:00:00Z");
    w.Message("f1", "forked", "user", "v2", V2(Text("hi")), "2025-03-01T10:00:00Z");
    // Blob metadata, read through json(); its token figures are the fallback.
    w.Exec(
        "INSERT INTO mastra_threads (id, resourceId, title, metadata, createdAt, updatedAt) VALUES "
        "('blob', 'cafe-0a1b2c3d', 'B', CAST(? AS BLOB), 'bad', '2025-03-02 09:00:00')",
        {std::string(
            R"({"projectPath":"/home/u/shop","tokenUsage":{"promptTokens":70,"completionTokens":30}})")});
    w.Message("b1", "blob", "user", "v2", V2(Text("hello")), "2025-03-02T08:00:00Z");
    // Three faults in one thread: no resource, metadata that is not JSON, and a NULL updatedAt. It
    // must still be listed, with time 0, and parsed.
    w.Thread("garbage", "", "G", "not json", "2025-03-01T10:00:00Z", nullptr);
    w.Message("g1", "garbage", "user", "v2", V2(Text("x")), "2025-03-01T10:00:00Z");
    // Without messages the thread is listed all the same, but parsing it gives nullopt.
    w.Thread("empty", "r", "E", nullptr, "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z");
    w.Thread(nullptr, "r", "no id", nullptr, "2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z");
  }
  base::Result<std::vector<MastracodeSessionMeta>> listed = ListMastracodeSessionMeta(db_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> ids;
  // Each entry is the id and 1 or 0 for a known time, so "garbage 0" stands for a NULL updatedAt.
  for (const MastracodeSessionMeta& m : *listed)
    ids.push_back(m.thread_id + " " + std::to_string(m.file_mtime > 0));
  // The forked thread and the row without an id are absent; ElementsAre checks the order too.
  EXPECT_THAT(ids, ElementsAre("t1 1", "blob 1", "garbage 0", "empty 1"));

  base::Result<std::optional<ParseResult>> forked = ParseMastracodeSession(db_, "forked", "m");
  // Leaving a thread out is a success with an empty optional, not an error.
  ASSERT_TRUE(forked.ok());
  EXPECT_FALSE(forked->has_value());
  EXPECT_FALSE(ParseMastracodeSession(db_, "empty", "m")->has_value());

  ParseResult blob = MustHaveSession(ParseMastracodeSession(db_, "blob", "m"), "blob");
  // The last element of projectPath wins over the resource id "cafe-0a1b2c3d".
  EXPECT_EQ(blob.session.project, "shop");
  EXPECT_EQ(blob.session.cwd, "/home/u/shop");
  // No part carries an estimate, so the metadata decides: completionTokens feed the output total
  // and promptTokens the context peak.
  EXPECT_EQ(blob.session.total_output_tokens, 30);
  EXPECT_EQ(blob.session.peak_context_tokens, 70);
  // createdAt does not parse: the first kept message starts the thread.
  EXPECT_EQ(timeutil::Format(blob.session.started_at), "2025-03-02T08:00:00Z");
  ParseResult garbage = MustHaveSession(ParseMastracodeSession(db_, "garbage", "m"), "garbage");
  EXPECT_EQ(garbage.session.project, "unknown");
  EXPECT_FALSE(garbage.session.has_total_output_tokens);

  base::Result<std::optional<ParseResult>> gone = ParseMastracodeSession(db_, "zz", "m");
  EXPECT_EQ(gone.status().message(), "mastracode thread zz not found");
  EXPECT_TRUE(gone.status().Is(ErrNoRows()));
  // A path with URI syntax in it is refused before anything is opened.
  const std::string odd = dir_.Mkdir("a?mode=rwc") + "/mastra.db";
  // A real database is copied there, so the refusal can only be due to the path's text.
  std::filesystem::copy_file(db_, odd);
  const std::string refused = "mastracode db path contains reserved characters: " + odd;
  EXPECT_EQ(ParseMastracodeSession(odd, "t1", "m").status().message(), refused);
  EXPECT_EQ(ListMastracodeSessionMeta(odd).status().message(), refused);
  const std::string missing = dir_.path() + "/none/mastra.db";
  EXPECT_EQ(ParseMastracodeSession(missing, "t1", "m").status().message(),
            "mastracode db not found: " + missing);
}

TEST(MastracodeTextTest, ResourcesAndTimes) {
  // The hex suffix needs eight lower-case digits: seven digits or capitals stay. "cafe" is hex
  // itself, so nothing marks the suffix as an addition.
  struct {
    std::string in, want;
  } resources[] = {
      {"my-app-0a1b2c3d", "my-app"},
      {"cafe-0a1b2c3d", "cafe-0a1b2c3d"},
      {"my-app-0a1b2c3", "my-app-0a1b2c3"},
      {"my-app-0A1B2C3D", "my-app-0A1B2C3D"},
      {"0a1b2c3d-1111-2222-3333-444455556666", "0a1b2c3d-1111-2222-3333-444455556666"},
      {" plain ", "plain"},
      {"", ""},
  };
  for (const auto& c : resources) EXPECT_EQ(sanitizeMastracodeResource(c.in), c.want) << c.in;
  // An offset is converted to UTC, so 10:00+01:00 reads as 09:00Z. A bare date fits neither form
  // and gives the zero instant, which Format prints as "".
  struct {
    std::string in, want;
  } times[] = {
      {"2025-03-01T10:00:00.123Z", "2025-03-01T10:00:00.123Z"},
      {"2025-03-01T10:00:00+01:00", "2025-03-01T09:00:00Z"},
      {"2025-03-01 10:00:00.5", "2025-03-01T10:00:00.5Z"},
      {"2025-03-01", ""},
  };
  for (const auto& c : times) EXPECT_EQ(timeutil::Format(parseMastracodeTimestamp(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::parser
