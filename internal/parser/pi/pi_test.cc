/*
 * Runs ParsePiSession over two stored sessions and over small files written for a single case, and
 * calls normalizePiIntent directly. Describe and Links turn the messages into short strings, so
 * that order, text and parent links are compared as whole lists. The PiFileTest cases write their
 * lines to a temporary tree first, because the parser takes a path and falls back to the file name
 * for an id. Tables of cases run in a loop under SCOPED_TRACE, so a failure shows which case it
 * belongs to.
 */
#include "internal/parser/pi/pi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::Fixture;
using testing::JoinLines;
using testing::TempTree;

// A failed parse is reported with its message and gives an empty result, so the caller's own
// expectations still run. The empty project hint makes the parser derive the project from the
// header's working directory.
ParseResult MustParsePi(const std::string& path) {
  auto r = ParsePiSession(path, "", "m1");
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : ParseResult{};
}

// (source id, parent id) of each message.
std::vector<std::string> Links(const std::vector<ParsedMessage>& messages) {
  // "e4<-e2" reads as message e4 under e2; nothing after the arrow means that no message parent
  // was found.
  std::vector<std::string> out;
  for (const ParsedMessage& m : messages) out.push_back(m.source_uuid + "<-" + m.source_parent_uuid);
  return out;
}

// Follows one session through the parser's carried state: model changes, tool results, a
// compaction and two kinds of missing data, a message without usage and a parent id that is not
// known.
TEST(PiParseTest, SessionWithToolsCompactionAndUsage) {
  const std::string path = Fixture("pi/--home-dev-app--/pi-main.jsonl");
  const ParseResult r = MustParsePi(path);
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "pi:pi-main");
  EXPECT_EQ(s.source_session_id, "pi-main");
  EXPECT_EQ(s.agent, "pi");
  EXPECT_EQ(s.machine, "m1");
  EXPECT_EQ(s.project, "pi_app");
  EXPECT_EQ(s.cwd, "/home/dev/src/pi-app");
  EXPECT_EQ(s.parent_session_id, "pi:p0");
  EXPECT_EQ(s.relationship_type, "");
  EXPECT_EQ(s.session_name, "Parser split");  // the session information beats the header
  EXPECT_EQ(s.display_name, "");
  EXPECT_FALSE(s.parser_display_name_set);
  // The message itself has a newline after "parser.go"; the preview shows a space in its place.
  EXPECT_EQ(s.first_message, "Split parser.go into two files");
  // The first message is from 12:00:01, so this start comes from the header; the end is the time
  // of the last message.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-07-01T12:00:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-07-01T12:12:00Z");
  EXPECT_EQ(s.message_count, 7);
  // Messages 0 and 6. Message 2 has the user role as well but is a tool result, so it isn't
  // counted.
  EXPECT_EQ(s.user_message_count, 2);
  EXPECT_EQ(s.file.path, path);
  EXPECT_TRUE(s.aggregate_token_presence_known);
  // The two messages with usage gave 20 and 10 output tokens. The peak below is the larger of
  // their contexts, 135 and 240, not the sum.
  EXPECT_EQ(s.total_output_tokens, 30);
  EXPECT_EQ(s.peak_context_tokens, 240);
  EXPECT_TRUE(s.has_total_output_tokens && s.has_peak_context_tokens);

  // The tool result at ordinal 2 has no display text, which is why its string ends after the time.
  EXPECT_THAT(
      Describe(r.messages),
      ElementsAre("0 user 2025-07-01T12:00:01Z Split parser.go\ninto two files",
                  "1 assistant 2025-07-01T12:00:03Z [Thinking]\nLook first.\n[/Thinking]\n[Read: parser.go]",
                  "2 user 2025-07-01T12:00:04Z ",
                  "3 assistant 2025-07-01T12:00:05Z [Bash: build]\n$ go build ./...",
                  "4 assistant 2025-07-01T12:10:00Z Split parser.go into lexer.go and parser.go.",
                  "5 assistant 2025-07-01T12:11:00Z Done.", "6 user 2025-07-01T12:12:00Z thanks"));
  // Tool results are transparent; entries without a message pass their
  // parent on; an unknown parent gives none.
  EXPECT_THAT(Links(r.messages),
              ElementsAre("e1<-", "e2<-e1", "e3<-e2", "e4<-e2", "e6<-e4", "e7<-e6", "e8<-"));

  // Message 1 has thinking and a tool call, so it covers most paths of the assistant parser at
  // once.
  const ParsedMessage& read = r.messages[1];
  EXPECT_EQ(read.source_type, "assistant");
  EXPECT_EQ(read.thinking_text, "Look first.");
  EXPECT_TRUE(read.has_thinking && read.has_tool_use);
  EXPECT_EQ(read.model, "claude-sonnet-4");  // from the model change
  EXPECT_EQ(read.stop_reason, "toolUse");
  EXPECT_EQ(
      read.token_usage,
      R"({"cache_creation_input_tokens":5,"cache_read_input_tokens":30,"input_tokens":100,"output_tokens":20})");
  // Input 100, cache read 30 and cache creation 5; the 20 output tokens are not part of it.
  EXPECT_EQ(read.context_tokens, 135);
  EXPECT_EQ(read.output_tokens, 20);
  ASSERT_EQ(read.tool_calls.size(), 1u);
  EXPECT_EQ(read.tool_calls[0].tool_use_id, "c1");
  EXPECT_EQ(read.tool_calls[0].category, "Read");
  // The stated intent has become "description", and the keys are in byte order.
  EXPECT_EQ(read.tool_calls[0].input_json, R"({"description":"read the parser","path":"parser.go"})");
  EXPECT_EQ(read.tool_calls[0].file_path, "parser.go");

  const ParsedMessage& result = r.messages[2];
  EXPECT_EQ(result.source_type, "toolResult");
  ASSERT_EQ(result.tool_results.size(), 1u);
  EXPECT_EQ(result.tool_results[0].tool_use_id, "c1");
  EXPECT_EQ(result.tool_results[0].content_raw, R"([{"type":"text","text":"package parser"}])");
  // The length of the text "package parser", not of the JSON around it, which content_raw keeps in
  // full.
  EXPECT_EQ(result.tool_results[0].content_length, 14);

  const ParsedMessage& build = r.messages[3];
  EXPECT_EQ(build.model, "claude-opus-4");
  EXPECT_EQ(build.stop_reason, "stop");
  // A description already there: the arguments stay as written.
  EXPECT_EQ(build.tool_calls[0].input_json,
            R"({"command":"go build ./...","description":"build","_i":"check it builds"})");
  EXPECT_EQ(
      build.token_usage,
      R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":40,"input_tokens":200,"output_tokens":10})");

  const ParsedMessage& compaction = r.messages[4];
  EXPECT_TRUE(compaction.is_system && compaction.is_compact_boundary);
  EXPECT_EQ(compaction.source_type, "system");
  EXPECT_EQ(compaction.source_subtype, "compact_boundary");
  EXPECT_EQ(r.messages[5].model, "claude-opus-4");  // the last assistant's model carries on
  // This message has a model but no usage: the inherited model must not bring counts or flags with
  // it.
  EXPECT_EQ(r.messages[5].token_usage, "");
  EXPECT_FALSE(r.messages[5].has_output_tokens);
}

// Covers a header without an id, a branch parent, an empty user message and times that do not rise
// with the file order.
TEST(PiParseTest, BranchedSession) {
  const ParseResult r = MustParsePi(Fixture("pi/--home-dev-app--/pi-branch.jsonl"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "pi:pi-branch");  // no header id: the file name
  EXPECT_EQ(s.parent_session_id, "pi:2024_abc");
  EXPECT_EQ(s.project, "");
  EXPECT_EQ(s.session_name, "Branch name");
  EXPECT_EQ(s.first_message, "second try");
  EXPECT_EQ(s.user_message_count, 2);  // the empty one counts too
  // The same time as that of the last message, which is earlier than the two before it. Ordinals
  // follow the file, while the span takes the smallest and largest times.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-07-02T07:59:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-07-02T08:00:02Z");
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2025-07-02T08:00:01Z ", "1 user 2025-07-02T08:00:02Z second try",
                          "2 assistant 2025-07-02T07:59:00Z from an object"));
  EXPECT_THAT(Links(r.messages), ElementsAre("b1<-", "b2<-b1", "b4<-b2"));
  // No message gave counts, so both flags are off, yet the session still reports its token
  // presence as known.
  EXPECT_FALSE(s.has_total_output_tokens || s.has_peak_context_tokens);
  EXPECT_TRUE(s.aggregate_token_presence_known);
}

// Gives each test a temporary tree and writes the session text there before parsing it.
class PiFileTest : public ::testing::Test {
 protected:
  // Returns the result unchecked, so that error cases can look at the status. `name` matters when
  // the header has no id, since the session id is then made from it.
  base::Result<ParseResult> Parse(const std::string& content, std::string_view name = "s.jsonl") {
    path_ = t_.Write(name, content);
    return ParsePiSession(path_, "", "m");
  }
  // For input that must parse: a failure is reported and an empty result returned, as in
  // MustParsePi.
  ParseResult MustParseLines(const std::vector<std::string>& entries) {
    auto r = Parse(JoinLines(entries));
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : ParseResult{};
  }

  TempTree t_;
  // The path of the last file written by Parse; HeaderErrors needs it to build the expected
  // message.
  std::string path_;
};

// A small valid header with an id and a time but no title or parent, for tests that are about the
// entries after it.
const std::string kHeader = R"({"type":"session","id":"h","timestamp":"2025-01-01T00:00:00Z"})";

// The first line that is neither blank nor a title decides. In the last two cases a good header
// follows on the next line and must not rescue the file. A line that isn't JSON gets its own
// message, while JSON of another type counts as a missing header.
TEST_F(PiFileTest, HeaderErrors) {
  const struct {
    std::string content, error;
  } cases[] = {
      {"", "missing session header"},
      {"\n  \n", "missing session header"},
      {R"({"type":"title","title":"t"})"
       "\n",
       "missing session header"},
      {"not json\n" + kHeader + "\n", "invalid JSON header"},
      {R"({"type":"message","id":"x"})"
       "\n" +
           kHeader + "\n",
       "missing session header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = Parse(c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "not a pi session: " + c.error + " in " + path_);
  }
  // A file that isn't there fails on opening, so the error is about the path and doesn't mention a
  // session.
  const std::string missing = t_.Path("gone.jsonl");
  EXPECT_EQ(ParsePiSession(missing, "", "m").status().message(),
            "stat " + missing + ": no such file or directory");
}

TEST_F(PiFileTest, HeaderOnly) {
  // The blank first line is skipped and the missing newline at the end does no harm. Without a
  // header id, "s.jsonl" gives the id "s".
  auto r = Parse(std::string("\n") + R"({"type":"session","timestamp":"2025-01-01T00:00:00Z","title":"T"})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->session.id, "pi:s");
  EXPECT_EQ(timeutil::Format(r->session.started_at), "2025-01-01T00:00:00Z");
  // The header's time sets the start alone; the end stays zero until a message widens the span.
  EXPECT_TRUE(r->session.ended_at.IsZero());
  EXPECT_EQ(r->session.message_count, 0);
  EXPECT_EQ(r->session.user_message_count, 0);
  EXPECT_EQ(r->session.first_message, "");
  EXPECT_EQ(r->session.session_name, "T");
  // The extension is removed only in lower case.
  auto upper = Parse(R"({"type":"session"})", "abc.JSONL");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->session.id, "pi:abc.JSONL");
}

// The cases fix two orders of choice: a non-empty "branchedFrom" before "parentSession", and a
// title line before the session information before the header title. An empty winner gives way to
// the next source.
TEST_F(PiFileTest, ParentAndName) {
  // `parent` is the full session id with its "pi:" prefix, or empty when the header names no
  // parent.
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    std::string parent, session_name;
  } cases[] = {
      {"parent session when not branched",
       {R"({"type":"session","branchedFrom":"","parentSession":"p1","title":"head"})"},
       "pi:p1",
       "head"},
      {"the last element of a branch path, less its last extension",
       {R"({"type":"session","branchedFrom":"/s/a/name.tar.gz","parentSession":"p1"})"},
       "pi:name.tar",
       ""},
      {"a branch path element without extension",
       {R"({"type":"session","branchedFrom":"dir\\plain"})"},
       "pi:plain",
       ""},
      {"an empty session-information name clears an earlier one",
       {R"({"type":"session","title":"head"})", R"({"type":"session_info","name":"A"})",
        R"({"type":"session_info","name":""})"},
       "",
       "head"},
      {"a session-information name beats the header title",
       {R"({"type":"session","title":"head"})", R"({"type":"session_info","name":"info"})",
        R"({"type":"session_info"})"},
       "",
       "info"},
      {"a title line beats both",
       {R"({"type":"title","title":"line"})", R"({"type":"session","title":"head"})",
        R"({"type":"session_info","name":"info"})"},
       "",
       "line"},
      {"an empty last title line gives way",
       {R"({"type":"title","title":"line"})", R"({"type":"title","title":""})",
        R"({"type":"session","title":"head"})"},
       "",
       "head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = MustParseLines(c.lines);
    EXPECT_EQ(r.session.parent_session_id, c.parent);
    EXPECT_EQ(r.session.session_name, c.session_name);
  }
}

TEST_F(PiFileTest, MessageContents) {
  // Long enough to be cut: with "line one" and its newline the message has 319 characters. The
  // preview keeps 300 of them, the first 9 and 291 letters, and adds "...".
  const std::string long_text(310, 'a');
  // The entries have no "parentId", so none of the messages gets a parent.
  const ParseResult r = MustParseLines({
      kHeader,
      R"({"type":"message","id":"1","message":{"role":"user","content":"line one\n)" + long_text + R"("}})",
      R"({"type":"message","id":"2","message":{"role":"assistant","content":"plain [Thinking] text"}})",
      R"({"type":"message","id":"3","message":{"role":"assistant","content":[{"type":"thinking","thinking":""},)"
      R"({"type":"toolCall","id":"t","name":"todo"},{"type":"text","text":""}]}})",
      R"({"type":"message","id":"4","message":{"role":"user","content":7}})",
      R"({"type":"message","id":"5","message":{"role":"developer","content":"x"}})",
      R"({"type":"message","id":"6","timestamp":"bad","message":{"role":"user","content":"t","timestamp":1000000}})",
      R"({"type":"compaction","id":"7","summary":"s","message":{"timestamp":1000000}})",
  });
  EXPECT_EQ(r.session.first_message, "line one " + std::string(291, 'a') + "...");
  // Seven entries follow the header, but the one with the role "developer" gives no message.
  ASSERT_EQ(r.messages.size(), 6u);
  EXPECT_EQ(r.messages[1].content, "plain [Thinking] text");
  // The marker in a plain string is just text; the flags come from typed parts alone.
  EXPECT_FALSE(r.messages[1].has_thinking || r.messages[1].has_tool_use);
  const ParsedMessage& empty = r.messages[2];
  // An empty thinking part sets the flag but leaves no trace in the content.
  EXPECT_TRUE(empty.has_thinking);
  EXPECT_EQ(empty.content, "[Tool: todo]");  // no thinking block for empty thinking
  ASSERT_EQ(empty.tool_calls.size(), 1u);
  // The missing arguments stay empty here, although the display line was made from "{}".
  EXPECT_EQ(empty.tool_calls[0].input_json, "");
  EXPECT_EQ(empty.tool_calls[0].category, "Tool");
  EXPECT_EQ(r.messages[3].content, "");  // a user content of another type
  // The entry's "timestamp" is unreadable, so the message's 1000000 milliseconds are used: 1000
  // seconds, or 16 minutes 40 seconds after the epoch.
  EXPECT_EQ(timeutil::Format(r.messages[4].timestamp), "1970-01-01T00:16:40Z");
  EXPECT_TRUE(r.messages[5].timestamp.IsZero());  // compactions have no fallback
  // Entries 1, 4 and 6; the one with the number as its content counts although its text is empty.
  EXPECT_EQ(r.session.user_message_count, 3);
  // The developer entry is passed through, not counted.
  EXPECT_THAT(Links(r.messages), ElementsAre("1<-", "2<-", "3<-", "4<-", "6<-", "7<-"));
}

// Each case puts one usage object into a single assistant message. A counter that isn't given
// appears as 0 in the usage text, so the has_ columns are what tells a missing count from a real
// zero.
TEST_F(PiFileTest, TokenUsageForms) {
  // `usage` is raw JSON that is spliced into the entry, which lets a case pass null. In the "flat
  // names" case the string "4" counts as 4 and 5.9 is cut to 5, making a context of 9.
  const struct {
    std::string_view name, usage, want;
    int64_t context, output;
    bool has_context, has_output;
  } cases[] = {
      {"output only", R"({"output":5})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":5})",
       0, 5, false, true},
      {"nested caches win over the flat names",
       R"({"input":1,"cache":{"read":2,"write":3},"cacheRead":20,"cacheCreation":30})",
       R"({"cache_creation_input_tokens":3,"cache_read_input_tokens":2,"input_tokens":1,"output_tokens":0})",
       6, 0, true, false},
      {"flat names", R"({"cacheRead":"4","cacheCreation":5.9})",
       R"({"cache_creation_input_tokens":5,"cache_read_input_tokens":4,"input_tokens":0,"output_tokens":0})",
       9, 0, true, false},
      {"Pi's own names, with its cost",
       R"({"input":3,"output":120,"cacheRead":14000,"cacheWrite":5000,"totalTokens":19123,)"
       R"("cost":{"input":0.00001,"output":0.003,"cacheRead":0.0042,"cacheWrite":0.01875,"total":0.02596}})",
       R"({"cache_creation_input_tokens":5000,"cache_read_input_tokens":14000,"input_tokens":3,"output_tokens":120})",
       19003, 120, true, true},
      {"cacheWrite before the older cacheCreation", R"({"cacheWrite":7,"cacheCreation":70})",
       R"({"cache_creation_input_tokens":7,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})",
       7, 0, true, false},
      {"none of the four", R"({"totalTokens":9})", "", 0, 0, false, false},
      {"null usage", "null", "", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r =
        MustParseLines({kHeader, R"({"type":"message","message":{"role":"assistant","content":"x","usage":)" +
                                     std::string(c.usage) + "}}"});
    ASSERT_EQ(r.messages.size(), 1u);
    const ParsedMessage& m = r.messages[0];
    EXPECT_EQ(m.token_usage, c.want);
    // For Pi's own names this is 3 + 14000 + 5000 = 19003; the "totalTokens" of 19123 also holds
    // the 120 output tokens and is not read.
    EXPECT_EQ(m.context_tokens, c.context);
    EXPECT_EQ(m.output_tokens, c.output);
    EXPECT_EQ(m.has_context_tokens, c.has_context);
    EXPECT_EQ(m.has_output_tokens, c.has_output);
    // With one message in the session, its flags must show up unchanged in the session's own.
    EXPECT_EQ(r.session.has_total_output_tokens, c.has_output);
    EXPECT_EQ(r.session.has_peak_context_tokens, c.has_context);
    // The flags are final: the usage text names all four counters.
    const MessageTokenPresence presence = TokenPresence(m);
    EXPECT_EQ(presence.has_context, c.has_context);
    EXPECT_EQ(presence.has_output, c.has_output);
  }
}

// The first four cases move an intent; the others must come back exactly as given, spaces
// included, because they have a description, no intent, an array at the top or no text.
TEST(PiIntentTest, Normalize) {
  // With both intent keys the "agent__intent" value wins and "_i" disappears. An intent may be an
  // object too; the rewriting then escapes the angle brackets inside it.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"path":"a","agent__intent":"read it"})", R"({"description":"read it","path":"a"})"},
      {R"({"z":1,"_i":"why","a":[1, 2]})", R"({"a":[1,2],"description":"why","z":1})"},
      {R"({"agent__intent":"first","_i":"second"})", R"({"description":"first"})"},
      {R"({"agent__intent":{"k":"<b>"}})", R"({"description":{"k":"\u003cb\u003e"}})"},
      {R"({"path":"a","agent__intent":"x","description":null})",
       R"({"path":"a","agent__intent":"x","description":null})"},
      {R"({ "path" : "a" })", R"({ "path" : "a" })"},
      {R"(["_i"])", R"(["_i"])"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePiIntent(c.in), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
