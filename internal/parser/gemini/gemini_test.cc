/*
 * Feeds Gemini chat files to ParseGeminiSession and compares the session and messages that come
 * back. Two input forms are covered: a single JSON document, and a log with one record per line
 * that is replayed in order. MustParseGemini runs the successful parses and GeminiContents
 * flattens the result to "role: content" strings, so that one comparison checks the roles, the
 * text and the order. Some inputs are built inline and written to a TempTree; others are read from
 * the source tree's test data or from the corpus directory, and their expected values are written
 * out by hand.
 */
#include "internal/parser/gemini/gemini.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/parser/discovery_test_util.h"
#include "internal/parser/json/jsonl.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

std::string GeminiTestdata(std::string_view name) {
  return testutil::SourceDir() + "/internal/parser/testdata/gemini/" + std::string(name);
}

// A failed parse is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with an empty ParseResult, so a test that
// indexes into the messages should check their number first.
ParseResult MustParseGemini(const std::string& path, std::string_view project = "proj") {
  auto got = ParseGeminiSession(path, project, "m");
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? *got : ParseResult{};
}

std::vector<std::string> GeminiContents(const ParseResult& r) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : r.messages) out.push_back(m.role + ": " + m.content);
  return out;
}

// One chat document holding the given messages.
std::string Chat(std::string_view messages) {
  // `messages` is spliced in unescaped and must itself be a complete JSON value. Both an array and
  // an object are passed by the tests below.
  return R"({"sessionId":"s1","startTime":"2026-01-01T00:00:00Z","lastUpdated":"2026-01-01T01:00:00Z","messages":)" +
         std::string(messages) + "}";
}

// Errors name the path of the file, so each expected text is a fixed beginning plus the path that
// was written. An empty file is not an empty chat here: it counts as invalid JSON, while a
// document with nothing but a session id parses.
TEST(GeminiTest, DocumentErrorsAndEmptyChats) {
  TempTree t;
  const std::string missing = t.Path("session-missing.json");
  EXPECT_EQ(ParseGeminiSession(missing, "p", "m").status().message(),
            "stat " + missing + ": no such file or directory");
  const struct {
    std::string text, error;  // error "" = parses
  } cases[] = {
      {"", "invalid JSON in "},
      {R"({"sessionId":)", "invalid JSON in "},
      {R"({"sessionId":42,"messages":[]})", "missing sessionId in "},
      {R"({"sessionId":"","messages":[]})", "missing sessionId in "},
      {R"({"sessionId":"only-id"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The project is passed as "" so that the successful row can show that no default name is put
    // in its place.
    const std::string path = t.Write("session-x.json", c.text);
    auto got = ParseGeminiSession(path, "", "m");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error + path);
      // An error row has no session to look at, so the checks below run just for the row whose
      // expected error is empty.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    const ParsedSession& s = got->session;
    // The document has neither "messages" nor times: the list counts as empty and the start stays
    // the zero time, without an error.
    EXPECT_EQ(s.id, "gemini:only-id");
    EXPECT_EQ(s.project, "");  // as given
    EXPECT_EQ(s.message_count, 0);
    EXPECT_EQ(s.user_message_count, 0);
    EXPECT_EQ(s.first_message, "");
    EXPECT_TRUE(s.started_at.IsZero());
    // Presence being known while both has_ flags are false means that the absence of token counts
    // is itself a fact, not a gap in what was read.
    EXPECT_TRUE(s.aggregate_token_presence_known);
    EXPECT_FALSE(s.has_total_output_tokens);
    EXPECT_FALSE(s.has_peak_context_tokens);
  }
}

// Eight elements go in and five messages come out. The "info" element, the blank user text and the
// blank reply whose "toolCalls" is not a list are dropped. The five kept ones are checked one
// after the other, then the session totals made from them.
TEST(GeminiTest, MessagesOfADocument) {
  TempTree t;
  // Long enough to pass the cut in first_message: "two lines " has 10 characters, and 10 + 305 =
  // 315 is more than the 300 that are kept.
  const std::string long_text(305, 'w');
  // These are raw string literals, so each \n below reaches the parser as a JSON escape and only
  // becomes a newline when the JSON is decoded.
  const std::string messages = R"([
    {"type":"info","content":"not a turn"},
    {"type":"user","content":"  \n "},
    {"type":"user","timestamp":"2026-01-01T00:00:01Z","content":"two\nlines )" +
                               long_text + R"("},
    {"type":"gemini","timestamp":"nope","content":"answer",
     "thoughts":[{"subject":"Plan","description":"look first"},{"description":"then act"},{"subject":"alone"}],
     "model":{"name":"x"},"tokens":{"input":100,"output":5,"cached":20}},
    {"type":"gemini","content":[{"text":"part one"},{"text":""},{"other":1},{"text":"part two"}],"model":7,
     "tokens":{"output":7}},
    {"type":"gemini","content":"","model":null,"tokens":{"input":null},
     "toolCalls":[{"id":"c1","name":"read_file","args":{"file_path":"a.go"},
                   "result":[{"functionResponse":{"response":{"output":"abc"}}},
                             {"functionResponse":{"id":"other","response":{"output":{"x":1}}}},
                             {"functionResponse":{"response":{}}}]},
                  {"displayName":"Unnamed","args":{}}]},
    {"type":"gemini","content":"","toolCalls":[{"id":"dropped","name":"glob","args":{"pattern":""}}],"thoughts":[]},
    {"type":"gemini","content":"   ","toolCalls":"not a list"}
  ])";
  const ParseResult r = MustParseGemini(t.Write("session-a.json", Chat(messages)));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "gemini:s1");
  EXPECT_EQ(s.project, "proj");
  EXPECT_EQ(s.agent, "gemini");
  EXPECT_EQ(s.started_at, ParseTimestamp("2026-01-01T00:00:00Z"));
  EXPECT_EQ(s.ended_at, ParseTimestamp("2026-01-01T01:00:00Z"));
  // The newline has become a space, and the text is cut at 300 characters before the dots: 10 for
  // "two lines " and 290 of the 305 w's.
  EXPECT_EQ(s.first_message, "two lines " + std::string(290, 'w') + "...");
  ASSERT_EQ(r.messages.size(), 5u);  // "[Glob: ]" is content: the glob call is kept
  EXPECT_EQ(s.user_message_count, 1);
  // Ordinals count the kept messages, so the dropped elements leave no gaps.
  for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));

  const ParsedMessage& user = r.messages[0];
  // The message itself keeps its newline and full length; only the session's first_message is
  // flattened and shortened.
  EXPECT_EQ(user.content, "two\nlines " + long_text);
  EXPECT_EQ(user.timestamp, ParseTimestamp("2026-01-01T00:00:01Z"));
  // A turn without "tokens" has an empty usage text rather than an empty JSON object, and the
  // corpus test below relies on that when it skips such messages.
  EXPECT_EQ(user.token_usage, "");
  EXPECT_FALSE(user.has_context_tokens);
  EXPECT_TRUE(user.token_presence_known);

  const ParsedMessage& thought = r.messages[1];
  EXPECT_EQ(thought.role, "assistant");
  // Each thought becomes its own block in front of the answer. The second has no subject and shows
  // its description alone; the third has a subject but no description and leaves no block.
  EXPECT_EQ(thought.content,
            "[Thinking]\nPlan\nlook first\n[/Thinking]\n\n[Thinking]\nthen act\n[/Thinking]\n\nanswer");
  EXPECT_TRUE(thought.has_thinking);
  // The thoughts are already part of the content, so the separate field stays empty.
  EXPECT_EQ(thought.thinking_text, "");
  // "nope" is not a time. The message is kept with a zero timestamp instead of failing the whole
  // chat.
  EXPECT_TRUE(thought.timestamp.IsZero());
  // A model that is not a string is kept as its JSON text: the object here and the number 7 in the
  // next reply. The null in the one after gives "".
  EXPECT_EQ(thought.model, R"({"name":"x"})");
  // The usage reports' names: the cached part of the prompt as cache reads.
  EXPECT_EQ(thought.token_usage, R"({"cache_read_input_tokens":20,"input_tokens":80,"output_tokens":5})");
  EXPECT_EQ(thought.context_tokens, 100);  // the input count holds the 20 cached
  EXPECT_EQ(thought.output_tokens, 5);
  EXPECT_TRUE(thought.has_context_tokens);
  EXPECT_TRUE(thought.has_output_tokens);

  const ParsedMessage& parts = r.messages[2];
  // Array content is joined with a blank line between the parts. The part with empty text and the
  // one without "text" add neither text nor a separator.
  EXPECT_EQ(parts.content, "part one\n\npart two");
  EXPECT_EQ(parts.model, "7");
  EXPECT_FALSE(parts.has_context_tokens);
  EXPECT_EQ(parts.output_tokens, 7);
  // Only counts that were recorded appear in the usage. Without an "input" there is no
  // "input_tokens":0, and the context flag above stays false.
  EXPECT_EQ(parts.token_usage, R"({"output_tokens":7})");

  const ParsedMessage& calls = r.messages[3];
  // The content was empty, so the message consists of its tool lines alone, joined like text
  // parts. Without them it would have been dropped as blank.
  EXPECT_EQ(calls.content, "[Read: a.go]\n\n[Tool: Unnamed]");
  EXPECT_TRUE(calls.has_tool_use);
  EXPECT_FALSE(calls.has_thinking);
  EXPECT_EQ(calls.model, "");
  EXPECT_TRUE(calls.has_context_tokens);  // a null input is still a recorded count
  EXPECT_EQ(calls.context_tokens, 0);
  EXPECT_EQ(calls.token_usage, R"({"input_tokens":0})");
  ASSERT_EQ(calls.tool_calls.size(), 1u);  // the unnamed call adds only its line
  EXPECT_EQ(calls.tool_calls[0].tool_use_id, "c1");
  EXPECT_EQ(calls.tool_calls[0].tool_name, "read_file");
  EXPECT_EQ(calls.tool_calls[0].category, "Read");
  EXPECT_EQ(calls.tool_calls[0].input_json, R"({"file_path":"a.go"})");
  // Three results were given. The one whose "response" is empty has no "output" and is left out.
  ASSERT_EQ(calls.tool_results.size(), 2u);
  EXPECT_EQ(calls.tool_results[0].tool_use_id, "c1");  // the call's id stands in
  EXPECT_EQ(calls.tool_results[0].content_length, 3);
  // The length counts the decoded text, 3 for abc, while the raw form keeps the JSON quotes.
  EXPECT_EQ(calls.tool_results[0].content_raw, R"("abc")");
  EXPECT_EQ(calls.tool_results[1].tool_use_id, "other");
  // An object output holds no text to measure, so its length is 0 although the raw JSON is kept.
  EXPECT_EQ(calls.tool_results[1].content_length, 0);
  EXPECT_EQ(calls.tool_results[1].content_raw, R"({"x":1})");

  EXPECT_EQ(r.messages[4].content, "[Glob: ]");

  EXPECT_TRUE(s.has_total_output_tokens);
  // 5 from the reply with thoughts plus 7 from the one with parts; the reply with a null input
  // recorded no output.
  EXPECT_EQ(s.total_output_tokens, 12);
  EXPECT_TRUE(s.has_peak_context_tokens);
  EXPECT_EQ(s.peak_context_tokens, 100);  // the largest prompt, not input + cached
}

// Elements dropped for blank content take their tool calls with them, and
// an object of messages is read member by member.
TEST(GeminiTest, MessagesAsObjectMembersAndResultMembers) {
  TempTree t;
  // Both "messages" and the call's "result" are objects here instead of arrays. The member names
  // "a", "b" and "r1" are not used as ids or shown in the content.
  const std::string messages = R"({
    "a":{"type":"user","content":"first"},
    "b":{"type":"gemini","content":"ok","toolCalls":[{"id":"c","name":"grep_search","args":{"pattern":"p"},
          "result":{"r1":{"functionResponse":{"id":"c","response":{"output":[{"text":"hit"}]}}}}}]}})";
  const ParseResult r = MustParseGemini(t.Write("session-o.json", Chat(messages)));
  EXPECT_EQ(GeminiContents(r), (std::vector<std::string>{"user: first", "assistant: ok\n\n[Grep: p]"}));
  ASSERT_EQ(r.messages[1].tool_results.size(), 1u);
  // The output is a list of text parts, and the length is that of the text "hit", not of the JSON
  // around it.
  EXPECT_EQ(r.messages[1].tool_results[0].content_length, 3);
}

// Each row is one call parsed on its own and passed straight to the formatter. For the grep names
// a non-empty "query" comes before "pattern", and an empty one falls back to it. Names without a
// form of their own show "displayName", or "name" when that is empty. A missing argument leaves
// its place blank, as in "$ ", so a call of a known kind still gets its line.
TEST(GeminiTest, ToolCallDisplayLines) {
  const struct {
    std::string call, want;
  } cases[] = {
      {R"({"name":"read_file","args":{"file_path":"a"}})", "[Read: a]"},
      {R"({"name":"write_file","args":{"file_path":"b"}})", "[Write: b]"},
      {R"({"name":"edit_file","args":{"file_path":"c"}})", "[Edit: c]"},
      {R"({"name":"replace","args":{"file_path":"d"}})", "[Edit: d]"},
      {R"({"name":"run_shell_command","args":{"command":"ls -l"}})", "[Bash]\n$ ls -l"},
      {R"({"name":"run_command","args":{"command":"x"}})", "[Bash]\n$ x"},
      {R"({"name":"execute_command","args":{}})", "[Bash]\n$ "},
      {R"({"name":"grep","args":{"query":"q","pattern":"p"}})", "[Grep: q]"},
      {R"({"name":"grep_search","args":{"query":"","pattern":"p"}})", "[Grep: p]"},
      {R"({"name":"search_files","args":{"pattern":"s"}})", "[Grep: s]"},
      {R"({"name":"glob","args":{"pattern":"*.go"}})", "[Glob: *.go]"},
      {R"({"name":"list_directory","args":{"dir_path":"src"}})", "[List: src]"},
      {R"({"name":"web_fetch","displayName":"WebFetch"})", "[Tool: WebFetch]"},
      {R"({"name":"web_fetch","displayName":""})", "[Tool: web_fetch]"},
      {R"({"name":"Read_File","args":{"file_path":"a"}})", "[Tool: Read_File]"},  // names match exactly
      {R"({})", "[Tool: ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    JsonDoc doc;
    ASSERT_TRUE(doc.Parse(c.call));
    EXPECT_EQ(formatGeminiToolCall(doc.Root()), c.want);
  }
}

// A chat log: a rewind drops the message it names and every later one, and
// updates move the end time.
TEST(GeminiLogTest, RewindDropsTheNamedMessageAndLaterOnes) {
  const ParseResult r = MustParseGemini(GeminiTestdata("session-2026-04-10T09-00-7c1e0a52.jsonl"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "gemini:7c1e0a52-3f4d-4b8e-9a10-5e6f7a8b9c0d");
  EXPECT_EQ(s.started_at, ParseTimestamp("2026-04-10T09:00:00.000Z"));
  EXPECT_EQ(s.ended_at, ParseTimestamp("2026-04-10T09:01:01.000Z"));
  EXPECT_EQ(GeminiContents(r),
            (std::vector<std::string>{"user: list the files", "assistant: Here they are.",
                                      "user: just count them", "assistant: There are 3."}));
  EXPECT_EQ(s.first_message, "list the files");
  EXPECT_EQ(s.user_message_count, 2);
  // Counts of a rewound message leave the session's sums together with the message, so totals have
  // to come from the list as it stands after the replay.
  EXPECT_EQ(s.total_output_tokens, 9);    // 5 + 4; the rewound 7 is gone
  EXPECT_EQ(s.peak_context_tokens, 100);  // g1's prompt, its 20 cached within; g2 is rewound
  EXPECT_EQ(r.messages[1].model, "gemini-2.5-pro");
}

// A repeated id replaces its message in place; a "$set" of messages
// replaces them all, and later records index into the new list.
TEST(GeminiLogTest, RepeatedIDsAndCheckpoints) {
  const ParseResult r = MustParseGemini(GeminiTestdata("session-2026-04-11T14-20-5d2f9b10.jsonl"));
  EXPECT_EQ(r.session.id, "gemini:5d2f9b10-8c7e-4a6b-b5d4-c3b2a1908f7e");
  EXPECT_EQ(GeminiContents(r), (std::vector<std::string>{"user: summarise what we did",
                                                         "assistant: We read config.toml (port 8080).",
                                                         "user: now change the port"}));
  EXPECT_EQ(r.session.ended_at, ParseTimestamp("2026-04-11T14:31:05.000Z"));
  EXPECT_EQ(r.session.first_message, "summarise what we did");
  EXPECT_EQ(r.session.total_output_tokens, 9);
  EXPECT_EQ(r.session.peak_context_tokens, 40);
}

// Every row is a small log whose lines are replayed from top to bottom, and `want` is the list of
// messages that is left at the end.
TEST(GeminiLogTest, ReplayRules) {
  TempTree t;
  // Gives the session its id and start time but holds no messages, so a row that begins with it
  // starts from an empty list.
  const std::string meta = R"({"sessionId":"log-1","projectHash":"h","startTime":"2026-04-01T00:00:00Z"})";
  // Two rows need care. In "metadata messages add", "a" is already in the list, so its text is
  // replaced where it stands, and the new "b" goes to the end: "replaced" comes before "meta"
  // although the record lists them the other way round. In the last row the array, the broken line
  // and the message without an id are passed over, and a "$set" whose "messages" is not a list
  // leaves the list as it was.
  const struct {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"unknown rewind drops all",
       {meta, R"({"id":"a","type":"user","content":"one"})", R"({"$rewindTo":"zzz"})",
        R"({"id":"b","type":"user","content":"two"})"},
       {"user: two"}},
      {"rewind to the first",
       {meta, R"({"id":"a","type":"user","content":"one"})", R"({"id":"b","type":"user","content":"two"})",
        R"({"$rewindTo":"a"})", R"({"id":"a","type":"user","content":"again"})"},
       {"user: again"}},
      {"a rewind wins over an id on the same line",
       {meta, R"({"id":"a","type":"user","content":"one"})",
        R"({"id":"x","$rewindTo":"a","type":"user","content":"no"})"},
       {}},
      {"metadata messages add",
       {R"({"id":"a","type":"user","content":"before"})",
        R"({"sessionId":"log-1","projectHash":"h","messages":[{"id":"b","type":"user","content":"meta"},{"id":"a","type":"user","content":"replaced"}]})"},
       {"user: replaced", "user: meta"}},
      {"a $set that is not an object, and other lines",
       {meta, R"({"$set":"x"})", R"([1,2])", "garbage", R"({"type":"user","content":"no id"})",
        R"({"id":"a","type":"user","content":"kept"})", R"({"$set":{"messages":"not a list"}})"},
       {"user: kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    const ParseResult r = MustParseGemini(t.Write("session-log.jsonl", text));
    // Holds for the row whose metadata comes second as well, so the record with the session id
    // need not be the first line.
    EXPECT_EQ(r.session.id, "gemini:log-1");
    EXPECT_EQ(GeminiContents(r), c.want);
  }

  // The id and times come from the merged metadata.
  const std::string merged =
      t.Write("session-merged.jsonl",
              meta + "\n" + R"({"$set":{"sessionId":"log-2","lastUpdated":"2026-04-02T00:00:00Z"}})" + "\n" +
                  R"({"$set":{"startTime":5}})" + "\n");
  const ParseResult r = MustParseGemini(merged);
  EXPECT_EQ(r.session.id, "gemini:log-2");
  // The second "$set" replaced the valid start time with the number 5, which is not a time. The
  // earlier value does not come back.
  EXPECT_TRUE(r.session.started_at.IsZero());
  EXPECT_EQ(r.session.ended_at, ParseTimestamp("2026-04-02T00:00:00Z"));

  // An empty log and a log with a message but no metadata fail in the same way. This differs from
  // the document form, where an empty file is reported as invalid JSON.
  for (std::string_view text :
       {std::string_view(""), std::string_view(R"({"id":"a","type":"user","content":"x"})")}) {
    const std::string path = t.Write("session-noid.jsonl", text);
    EXPECT_EQ(ParseGeminiSession(path, "p", "m").status().message(), "missing sessionId in " + path);
  }
}

// A legacy chat migrated to a log keeps its id; the log holds the later
// turns too.
TEST(GeminiLogTest, MigratedPairNamesOneSession) {
  const ParseResult legacy = MustParseGemini(GeminiTestdata("session-2026-04-09T10-00-9a8b7c6d.json"));
  const ParseResult log = MustParseGemini(GeminiTestdata("session-2026-04-09T10-00-9a8b7c6d.jsonl"));
  EXPECT_EQ(legacy.session.id, log.session.id);
  // The legacy file ends after the first question and answer; the log repeats these two turns and
  // adds two more.
  EXPECT_EQ(legacy.messages.size(), 2u);
  EXPECT_EQ(GeminiContents(log),
            (std::vector<std::string>{"user: what does main.go do?", "assistant: It starts the server.",
                                      "user: and the tests?", "assistant: They cover the router."}));
  EXPECT_EQ(log.session.ended_at, ParseTimestamp("2026-04-12T08:00:04.000Z"));
  EXPECT_EQ(log.messages[3].timestamp, ParseTimestamp("2026-04-12T08:00:04.000Z"));
}

// Token sums are the records': the "input", "cached" and "output" of the
// replies' "tokens" (the first chat's 11 replies: 101,630 input of which
// 56,538 cached, 2,734 output).
TEST(GeminiTest, CorpusChats) {
  // usage_input is written as total input minus cached input, because the usage text reports the
  // two apart: 101630 - 56538 = 45092 for the first chat. `peak` is the largest single prompt with
  // its cached part included, so it cannot be worked out from these sums.
  const struct {
    std::string file, id, start, end, first;
    size_t messages;
    int64_t users, output, peak;
    size_t calls, results;
    int64_t usage_input, usage_cache_read;
  } cases[] = {
      {"session-2025-12-01T21-45-5b959dae.json", "5b959dae-8655-4cd1-b10f-720b8c336ea2",
       "2025-12-01T21:45:34.362Z", "2025-12-01T21:50:10.837Z", "hi", 14, 3, 2734, 18325, 10, 10,
       101630 - 56538, 56538},
      {"session-2026-01-16T11-01-file-ops-37b7abef.json", "37b7abef-713d-4522-85f0-8ff15a4e6d17",
       "2026-01-16T11:01:22.281Z", "2026-01-16T12:34:29.824Z", "show tools", 14, 5, 1441, 11451, 14, 14,
       87418 - 62117, 62117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ParseResult r = MustParseGemini(testutil::CorpusDir() + "/gemini-cli/codemie/" + c.file);
    const ParsedSession& s = r.session;
    EXPECT_EQ(s.id, "gemini:" + c.id);
    EXPECT_EQ(s.started_at, ParseTimestamp(c.start));
    EXPECT_EQ(s.ended_at, ParseTimestamp(c.end));
    EXPECT_EQ(s.first_message, c.first);
    EXPECT_EQ(r.messages.size(), c.messages);
    EXPECT_EQ(s.user_message_count, c.users);
    EXPECT_EQ(s.total_output_tokens, c.output);
    EXPECT_EQ(s.peak_context_tokens, c.peak);
    size_t calls = 0, results = 0;
    int64_t input = 0, cache_read = 0, output = 0;
    for (const ParsedMessage& m : r.messages) {
      calls += m.tool_calls.size();
      results += m.tool_results.size();
      if (m.role == "assistant") {
        EXPECT_FALSE(m.model.empty());
      }
      // User turns carry no usage, and nlohmann::json::parse throws on an empty string.
      if (m.token_usage.empty()) continue;
      const nlohmann::json usage = nlohmann::json::parse(m.token_usage);
      // A count that was not recorded has no key, so a default is needed. Its type also sets the
      // type that value() returns, and int64_t{0} keeps the sum from passing through an int.
      input += usage.value("input_tokens", int64_t{0});
      cache_read += usage.value("cache_read_input_tokens", int64_t{0});
      output += usage.value("output_tokens", int64_t{0});
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(input, c.usage_input);
    EXPECT_EQ(cache_read, c.usage_cache_read);
    EXPECT_EQ(output, c.output);  // the usage agrees with the session's own total
  }
}

}  // namespace
}  // namespace tarnwick::parser
