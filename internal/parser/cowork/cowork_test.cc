/*
 * Checks ParseCoworkSession from an audit log and its metadata document to the finished session.
 * The first test reads a stored fixture in which many rules meet; the others write a small log and
 * metadata into a temporary tree through CoworkLogTest and vary one rule at a time. User,
 * Assistant and Result build the JSON lines, and Describe turns a message list into strings with
 * ordinal, role, time and text, so a wrong order or a stray message shows in one comparison. Parse
 * hands back the whole result for checks of errors and session fields, while Messages goes
 * straight to the list.
 */
#include "internal/parser/cowork/cowork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::Fixture;
using testing::JoinLines;
using testing::TempTree;

// The expected numbers depend on each other: the session totals are a sum and a maximum over the
// messages checked further down, so a change to the fixture's usage has to be carried through both
// places.
TEST(CoworkParseTest, ChunkedAuditLog) {
  const std::string path = Fixture("cowork/org-1/acct-1/local_cw-chunks/audit.jsonl");
  const ParseResult r = testing::MustHaveSession(ParseCoworkSession(path, "", "m1"), path);
  ASSERT_EQ(r.messages.size(), 6u);
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "cowork:cw-chunks");
  EXPECT_EQ(s.agent, "cowork");
  EXPECT_EQ(s.machine, "m1");
  // The project hint is empty, so the name comes from the last element of the working directory,
  // with its dash turned into an underscore.
  EXPECT_EQ(s.project, "helper_lib");
  EXPECT_EQ(s.cwd, "/home/dev/code/helper-lib");
  EXPECT_EQ(s.display_name, "Rename helper");
  // The preview is a single line: the line break that message 0 keeps in its content becomes a
  // space here.
  EXPECT_EQ(s.first_message, "Rename the helper and update callers");
  // Both session times lie outside the messages' own span of 09:00:01 to 09:00:08, so neither can
  // have been taken from a message.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-04-01T09:00:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-04-01T09:00:10Z");
  EXPECT_EQ(s.message_count, 6);
  EXPECT_EQ(s.user_message_count, 2);  // the tool-result line does not count
  EXPECT_EQ(s.file.path, path);
  EXPECT_TRUE(s.aggregate_token_presence_known);
  EXPECT_TRUE(s.has_total_output_tokens);
  // The terms are the outputs of messages 1, 3 and 4 after the result lines were merged in, so the
  // total has to be taken after that merge.
  EXPECT_EQ(s.total_output_tokens, 40 + 7 + 12);
  EXPECT_TRUE(s.has_peak_context_tokens);
  // The largest single context and not a sum: messages 1, 3 and 4 have 1500, 55 and 2.
  EXPECT_EQ(s.peak_context_tokens, 1500);

  // The two chunks of msg_1 are one message (the last chunk); the blank
  // assistant line is dropped; the untimed user line comes last.
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2025-04-01T09:00:01Z Rename the helper\nand update callers",
                          "1 assistant 2025-04-01T09:00:03Z [Thinking]\nFind callers first.\n[/Thinking]\n"
                          "[Grep: oldHelper]",
                          "2 user 2025-04-01T09:00:04Z ", "3 assistant 2025-04-01T09:00:06Z Renamed in a.go.",
                          "4 assistant 2025-04-01T09:00:08Z Test added.", "5 user - Thanks"));

  const ParsedMessage& first = r.messages[1];
  EXPECT_EQ(first.thinking_text, "Find callers first.");
  EXPECT_TRUE(first.has_thinking && first.has_tool_use);
  EXPECT_EQ(first.model, "claude-sonnet-4-5-20250929");  // its own model stays
  EXPECT_EQ(first.claude_message_id, "msg_1");
  EXPECT_EQ(first.claude_request_id, "req_1");
  EXPECT_EQ(first.token_usage, R"({"input_tokens":1200,"cache_read_input_tokens":300,"output_tokens":40})");
  // Context is fresh plus cached input, 1200 + 300; the 40 output tokens are not part of it.
  EXPECT_EQ(first.context_tokens, 1500);
  EXPECT_EQ(first.output_tokens, 40);
  ASSERT_EQ(first.tool_calls.size(), 1u);
  EXPECT_EQ(first.tool_calls[0].tool_use_id, "tu_1");
  EXPECT_EQ(first.tool_calls[0].category, "Grep");
  // The summary, once, for the one listed id that is a call here.
  ASSERT_EQ(first.tool_results.size(), 1u);
  EXPECT_EQ(first.tool_results[0].tool_use_id, "tu_1");
  // The raw content stays JSON text, with its quotes and escaped angle brackets, while the length
  // counts the decoded text: "Found 1 caller <a.go>" has 21 characters.
  EXPECT_EQ(first.tool_results[0].content_raw, R"("Found 1 caller \u003ca.go\u003e")");
  EXPECT_EQ(first.tool_results[0].content_length, 21);

  // This user message has no text of its own and is kept for the tool result it carries.
  ASSERT_EQ(r.messages[2].tool_results.size(), 1u);
  EXPECT_EQ(r.messages[2].tool_results[0].content_raw, R"("a.go:3")");

  // The timed result belongs to msg_2 (msg_3 is after it); the untimed one
  // to the last assistant message, raising only what it exceeds.
  const ParsedMessage& renamed = r.messages[3];
  EXPECT_EQ(renamed.model, "claude-sonnet-4-5");  // the system line's model
  EXPECT_EQ(renamed.token_usage, R"({"input_tokens":50,"cache_creation_input_tokens":5,"output_tokens":7})");
  EXPECT_EQ(renamed.output_tokens, 7);
  // Tokens written to the cache count as context too: 50 + 5.
  EXPECT_EQ(renamed.context_tokens, 55);
  EXPECT_TRUE(renamed.has_output_tokens && renamed.has_context_tokens);
  const ParsedMessage& last = r.messages[4];
  EXPECT_EQ(last.model, "claude-sonnet-4-5");
  // The result's input count joins the message's usage.
  EXPECT_EQ(last.token_usage, R"({"input_tokens":2,"output_tokens":12})");
  EXPECT_EQ(last.output_tokens, 12);
  EXPECT_TRUE(last.has_context_tokens);
  EXPECT_EQ(last.context_tokens, 2);
  for (const ParsedMessage& m : r.messages) EXPECT_FALSE(m.is_system);
}

// A session folder under a root, with its log and metadata.
class CoworkLogTest : public ::testing::Test {
 protected:
  // The metadata goes beside the session folder, not into it. Its default holds nothing but an id,
  // so tests of messages see no model or times from there. The log's path stays in path_ for tests
  // that compare error texts.
  base::Result<std::optional<ParseResult>> Parse(const std::vector<std::string>& lines,
                                                 std::string_view metadata = R"({"sessionId":"s1"})",
                                                 std::string_view project = "") {
    path_ = t_.Write("org/acct/local_s1/audit.jsonl", JoinLines(lines));
    t_.Write("org/acct/local_s1.json", metadata);
    return ParseCoworkSession(path_, project, "m");
  }
  // The messages of a log that must give a session.
  std::vector<ParsedMessage> Messages(const std::vector<std::string>& lines,
                                      std::string_view metadata = R"({"sessionId":"s1"})") {
    auto r = Parse(lines, metadata);
    // This is an EXPECT because the ASSERT macros of gtest work only in functions that return
    // void. The empty list returned below then fails the caller's comparison, where going on would
    // dereference a missing result.
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok() || !r->has_value()) return {};
    return (*r)->messages;
  }

  TempTree t_;
  std::string path_;
};

// The text is pasted in unescaped, so a caller must pass it already escaped for JSON. Without `ts`
// the time field is left out entirely, which makes the line untimed.
std::string User(std::string_view text, std::string_view ts = "") {
  // The outer object is left open here so that the time can still be added beside "message"; the
  // return closes it.
  std::string line = R"({"type":"user","message":{"role":"user","content":")" + std::string(text) + R"("})";
  if (!ts.empty()) line += R"(,"_audit_timestamp":")" + std::string(ts) + R"(")";
  return line + "}";
}

// `extra` lands inside the message object, after the content, and so must begin with a comma, as
// in `,"model":"own"`. An empty id is written as an empty string and not left out.
std::string Assistant(std::string_view id, std::string_view text, std::string_view ts,
                      std::string_view extra = "") {
  std::string line = R"({"type":"assistant","message":{"role":"assistant","id":")" + std::string(id) +
                     R"(","content":[{"type":"text","text":")" + std::string(text) + R"("}])" +
                     std::string(extra) + "}";
  if (!ts.empty()) line += R"(,"_audit_timestamp":")" + std::string(ts) + R"(")";
  return line + "}";
}

// `usage` is pasted as bare JSON, which lets a case pass null as well as an object.
std::string Result(std::string_view usage, std::string_view ts = "") {
  std::string line = R"({"type":"result","usage":)" + std::string(usage);
  if (!ts.empty()) line += R"(,"_audit_timestamp":")" + std::string(ts) + R"(")";
  return line + "}";
}

// The cases rely on these three times being in ascending order.
constexpr std::string_view kT1 = "2025-01-01T00:00:01Z";
constexpr std::string_view kT2 = "2025-01-01T00:00:02Z";
constexpr std::string_view kT3 = "2025-01-01T00:00:03Z";

// In the first case the chunk "two" has the latest time, 00:00:04, yet "three" wins because it is
// last in the file. File order picks the chunk, and only then does that chunk's own time,
// 00:00:03, place the message after the user's at 00:00:02.
TEST_F(CoworkLogTest, OrderAndCollapse) {
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"three chunks of one message give the third, placed by its time",
       {Assistant("a", "one", kT1), User("q", kT2), Assistant("a", "two", "2025-01-01T00:00:04Z"),
        Assistant("a", "three", kT3)},
       {"0 user 2025-01-01T00:00:02Z q", "1 assistant 2025-01-01T00:00:03Z three"}},
      {"untimed lines come after timed ones, in file order",
       {User("u1"), Assistant("a", "x", kT2), User("u2"), User("u0", kT3)},
       {"0 assistant 2025-01-01T00:00:02Z x", "1 user 2025-01-01T00:00:03Z u0", "2 user - u1",
        "3 user - u2"}},
      {"equal times keep file order",
       {User("b", kT1), User("a", kT1)},
       {"0 user 2025-01-01T00:00:01Z b", "1 user 2025-01-01T00:00:01Z a"}},
      {"chunks without an id are all kept",
       {Assistant("", "x", kT1), Assistant("", "y", kT2)},
       {"0 assistant 2025-01-01T00:00:01Z x", "1 assistant 2025-01-01T00:00:02Z y"}},
      {"the role is message.role, else the type",
       {R"({"type":"user","message":{"role":"assistant","content":"said"}})",
        R"({"type":"assistant","message":{"content":"typed"}})",
        R"({"type":"user","message":{"role":"system","content":"dropped"}})"},
       {"0 assistant - said", "1 assistant - typed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ordinals in the strings show that numbering follows the final order and leaves no gap
    // for dropped or collapsed lines.
    EXPECT_EQ(Describe(Messages(c.lines)), c.want);
  }
}

TEST_F(CoworkLogTest, NothingToStore) {
  // The first log has only lines that need a message to attach to. In the second, the doubled
  // backslash reaches the log as a JSON newline escape, so that text is blank after decoding, and
  // the line that is not JSON is skipped without an error. The last log is empty.
  const std::vector<std::string> cases[] = {
      {R"({"type":"system","model":"m"})", Result(R"({"output_tokens":1})"),
       R"({"type":"tool_use_summary","summary":"s","preceding_tool_use_ids":["x"]})"},
      {User("  "), Assistant("a", "\\n", kT1), "not json"},
      {},
  };
  for (const auto& lines : cases) {
    auto r = Parse(lines);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(r->has_value());
  }
}

// Two rules meet here: which message a result line goes to, and how its counts combine with the
// ones already there. A timed result skips messages later than itself; a count only ever rises.
TEST_F(CoworkLogTest, ResultUsageTargetsAndMaxima) {
  const std::string assistant_9 = Assistant("a", "x", kT2, R"(,"usage":{"output_tokens":9})");
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    // Compared as exact text, so key order matters. A merged usage in the fourth case is written
    // anew with sorted keys and without service_tier, while an untouched or copied one keeps its
    // own text.
    std::string usage;
    // Context is compared as a whole and not rebuilt from the merged counts. In the fourth case
    // the message has 3 + 900 = 903 and the result 3 + 40 + 500 = 543, so 903 stays, although the
    // merged text adds up to 943. In the fifth, the quoted "7" counts as a number: 7 + 3 = 10.
    int64_t output, context;
    bool has_output, has_context;
  } cases[] = {
      {"a result before every timed assistant message changes nothing",
       {assistant_9, Result(R"({"output_tokens":50,"input_tokens":5})", kT1)},
       R"({"output_tokens":9})",
       9,
       0,
       true,
       false},
      {"a smaller count leaves the message's",
       {assistant_9, Result(R"({"output_tokens":5})", kT3)},
       R"({"output_tokens":9})",
       9,
       0,
       true,
       false},
      {"a larger count wins, in the usage too",
       {assistant_9, Result(R"({"output_tokens":12})")},
       R"({"output_tokens":12})",
       12,
       0,
       true,
       false},
      {"the streamed figure gives way to the result's, count by count",
       {Assistant("a", "x", kT2,
                  R"(,"usage":{"input_tokens":3,"cache_read_input_tokens":900,"output_tokens":8,)"
                  R"("service_tier":"standard"})"),
        Result(R"({"input_tokens":3,"cache_creation_input_tokens":40,"cache_read_input_tokens":500,)"
               R"("output_tokens":28})")},
       R"({"cache_creation_input_tokens":40,"cache_read_input_tokens":900,"input_tokens":3,"output_tokens":28})",
       28,
       903,
       true,
       true},
      {"the usage text fills an empty one",
       {Assistant("a", "x", kT2), Result(R"({"cache_read_input_tokens":"7","input_tokens":3})", kT2)},
       R"({"cache_read_input_tokens":"7","input_tokens":3})",
       0,
       10,
       false,
       true},
      {"a null usage is kept as its text",
       {Assistant("a", "x", kT2), Result("null")},
       "null",
       0,
       0,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedMessage> m = Messages(c.lines);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].token_usage, c.usage);
    EXPECT_EQ(m[0].output_tokens, c.output);
    EXPECT_EQ(m[0].context_tokens, c.context);
    // The flags tell a count that was never given from a real zero; the numbers alone read 0 in
    // both cases.
    EXPECT_EQ(m[0].has_output_tokens, c.has_output);
    EXPECT_EQ(m[0].has_context_tokens, c.has_context);
  }
  // An untimed result goes to the last assistant message of the merged list.
  const std::vector<ParsedMessage> m =
      Messages({Assistant("b", "late", kT3), Assistant("a", "early", kT1), Result(R"({"output_tokens":4})")});
  ASSERT_EQ(m.size(), 2u);
  // "early" is last in the file but first by time, so the tokens reaching "late" prove that the
  // target is chosen after sorting.
  EXPECT_EQ(m[0].output_tokens, 0);
  EXPECT_EQ(m[1].content, "late");
  EXPECT_EQ(m[1].output_tokens, 4);
}

// A summary becomes a tool result on the message that made the call. Each listed id is looked up
// separately, so a repeated id gives two results and an unknown one gives none.
TEST_F(CoworkLogTest, SummariesNeedAListOfKnownCalls) {
  const std::string call =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})";
  const struct {
    std::string_view name, ids;
    size_t results;
  } cases[] = {
      {"a text instead of a list", R"("t1")", 0},
      {"an id listed twice", R"(["t1","t1"])", 2},
      {"an unknown id", R"(["t9"])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedMessage> m =
        Messages({call, R"({"type":"tool_use_summary","summary":"ok","preceding_tool_use_ids":)" +
                            std::string(c.ids) + "}"});
    ASSERT_EQ(m.size(), 1u);
    // The content shows the call alone; the summary's text must not leak into it.
    EXPECT_EQ(m[0].content, "[Bash]\n$ ls");
    EXPECT_EQ(m[0].tool_results.size(), c.results);
  }
}

TEST_F(CoworkLogTest, MetadataGivesIdentityModelAndTimes) {
  // One message names its model and the other does not, which separates a message's own model from
  // the fallback.
  const std::string with_model = Assistant("a", "x", kT1, R"(,"model":"own")");
  const std::string without = Assistant("b", "y", kT2);
  {
    auto r =
        Parse({with_model, without},
              R"({"sessionId":"","model":"meta-model","createdAt":0,"lastActivityAt":-5,"cwd":"/w/app"})");
    ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
    const ParsedSession& s = (*r)->session;
    EXPECT_EQ(s.id, "cowork:s1");  // the folder's name less "local_"
    // Zero and negative metadata times count as unset, and the messages' times kT1 and kT2 do not
    // fill the gap.
    EXPECT_TRUE(s.started_at.IsZero());
    EXPECT_TRUE(s.ended_at.IsZero());
    EXPECT_EQ(s.project, "app");
    EXPECT_EQ((*r)->messages[0].model, "own");
    EXPECT_EQ((*r)->messages[1].model, "meta-model");
    // No message has usage, so both totals are absent, yet that absence is itself recorded as
    // known.
    EXPECT_FALSE(s.has_total_output_tokens || s.has_peak_context_tokens);
    EXPECT_TRUE(s.aggregate_token_presence_known);
  }
  {
    // A model from a system line goes before the metadata's, and a given hint replaces the project
    // from the working directory.
    auto r = Parse({R"({"type":"system","model":"sys-model"})", without},
                   R"({"sessionId":"local_abc","model":"meta-model"})", "hinted");
    ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
    // The "local_" prefix is also taken off an id that the metadata supplies.
    EXPECT_EQ((*r)->session.id, "cowork:abc");
    EXPECT_EQ((*r)->session.project, "hinted");
    EXPECT_EQ((*r)->messages[0].model, "sys-model");
  }
}

TEST_F(CoworkLogTest, MetadataIsRequired) {
  // Only the log is written, so the missing document is the one cause of the error.
  const std::string log = t_.Write("org/acct/local_s2/audit.jsonl", User("hi") + "\n");
  EXPECT_EQ(ParseCoworkSession(log, "", "m").status().message(),
            "read cowork metadata for " + log + ": open " + t_.Path("org/acct/local_s2.json") +
                ": no such file or directory");
  // In turn: an id that is a number, a time with a fraction, a time given as text, broken JSON,
  // and a list where an object is needed.
  for (std::string_view bad :
       {R"({"sessionId":1})", R"({"createdAt":1.5})", R"({"createdAt":"1"})", "[", "[]"}) {
    SCOPED_TRACE(bad);
    auto r = Parse({User("hi")}, bad);
    ASSERT_FALSE(r.ok());
    // A search from the end limited to position 0 is a prefix test; the cause after the prefix is
    // left open.
    EXPECT_EQ(r.status().message().rfind("read cowork metadata for " + path_ + ": ", 0), 0u)
        << r.status().message();
  }
  // Neither file exists here, and the error names the log, so the log is checked before the
  // metadata.
  const std::string missing = t_.Path("org/acct/local_s3/audit.jsonl");
  EXPECT_EQ(ParseCoworkSession(missing, "", "m").status().message(),
            "stat " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace tarnwick::parser
