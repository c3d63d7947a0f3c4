/*
 * Checks the Hermes parser from whole files down to its string helpers. The fixture tests parse
 * the same files under two time zones, so that a zone-less time read as UTC, or a zoned one
 * shifted by the local offset, would show. Smaller transcripts and documents are written to a
 * temporary tree to cover record rules and errors. The last tests call the timestamp, skill and id
 * functions directly. ScopedTZ has to be in place before a time is parsed wherever the expected
 * value depends on the zone.
 */
#include "internal/parser/hermes/hermes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/parser/cli_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Fixture;
using testing::ScopedTZ;
using testing::T;
using testing::TempTree;

constexpr char kTranscript[] = "hermes/20250304_090000_a1b2c3.jsonl";

// One expected message. `length` is given apart from `content` because the parser measures the
// source text, before a skill wrapper is removed or thinking markers are added. `at` is the
// timestamp as T prints it, in UTC.
struct HermesWantMessage {
  std::string role, content;
  int64_t length;
  std::string at;
  bool thinking = false;
  bool tool_use = false;
};

void ExpectHermesMessages(const std::vector<ParsedMessage>& got, const std::vector<HermesWantMessage>& want) {
  // A size mismatch ends only this helper, not the calling test, and keeps the loop from indexing
  // past the end of `got`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // Ordinals must run from 0 without gaps even where the file held records that gave no message.
    EXPECT_EQ(got[i].ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(got[i].role, want[i].role);
    EXPECT_EQ(got[i].content, want[i].content);
    EXPECT_EQ(got[i].content_length, want[i].length);
    EXPECT_EQ(T(got[i].timestamp), want[i].at);
    EXPECT_EQ(got[i].has_thinking, want[i].thinking);
    EXPECT_EQ(got[i].has_tool_use, want[i].tool_use);
    // Thinking is written into `content` between markers, so the separate field stays empty.
    EXPECT_EQ(got[i].thinking_text, "");
    EXPECT_FALSE(got[i].is_system);
  }
}

// The zone-less times of the fixtures are local times: the same files give
// other instants under another TZ, while times with a zone stay put.
struct ZoneCase {
  // A POSIX TZ string, in which the sign runs against common usage: "JST-9" is nine hours ahead of
  // UTC.
  const char* tz;
  // Local 09:00:00 on 2025-03-04, as UTC, and the other local readings.
  std::string meta, user, assistant, tool, skill, system, doc_start, doc_end;
};

// The system record is the earliest reading, a minute before nine. Under JST it falls on the
// previous UTC day, 23:59 on March 3, so the date has to shift along with the hour.
const ZoneCase kZones[] = {
    {"UTC0", "2025-03-04T09:00:00Z", "2025-03-04T09:00:01.5Z", "2025-03-04T09:00:02Z", "2025-03-04T09:00:03Z",
     "2025-03-04T09:00:04Z", "2025-03-04T08:59:00Z", "2025-03-04T09:00:00Z", "2025-03-04T09:10:00Z"},
    {"JST-9", "2025-03-04T00:00:00Z", "2025-03-04T00:00:01.5Z", "2025-03-04T00:00:02Z",
     "2025-03-04T00:00:03Z", "2025-03-04T00:00:04Z", "2025-03-03T23:59:00Z", "2025-03-04T00:00:00Z",
     // last_updated (00:10Z) is raised by the zoned message at 09:00:05Z
     "2025-03-04T09:00:05Z"},
};

TEST(HermesParserTest, TranscriptUnderTwoZones) {
  for (const ZoneCase& z : kZones) {
    SCOPED_TRACE(z.tz);
    ScopedTZ tz(z.tz);
    const std::string path = Fixture(kTranscript);
    // The project is passed empty so that the name must come from the platform in the session_meta
    // line.
    auto parsed = ParseHermesSession(path, "", "box");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_TRUE(parsed->has_value());
    const ParsedSession& s = (*parsed)->session;
    EXPECT_EQ(s.id, "hermes:20250304_090000_a1b2c3");
    EXPECT_EQ(s.agent, "hermes");
    EXPECT_EQ(s.project, "hermes-cli");
    EXPECT_EQ(s.machine, "box");
    EXPECT_EQ(s.first_message, "Rename the helper");
    EXPECT_EQ(T(s.started_at), z.system);  // a record that gives no message still counts
    // The same under both zones, because the last record carries its own zone.
    EXPECT_EQ(T(s.ended_at), "2025-03-04T09:00:05Z");
    // Two user texts, two assistant messages and one tool output. The tool output has the user
    // role but isn't in the user count below.
    EXPECT_EQ(s.message_count, 5);
    EXPECT_EQ(s.user_message_count, 2);
    EXPECT_EQ(s.file.path, path);
    EXPECT_EQ(s.cwd, "");
    const std::vector<ParsedMessage>& m = (*parsed)->messages;
    // The assistant's length is text plus thinking, 18 + 17, without the markers. The tool output
    // has empty content and keeps its 32 bytes in the length, with the output itself in
    // tool_results.
    ExpectHermesMessages(
        m, {
               {"user", "Rename the helper", 17, z.user},
               {"assistant", "[Thinking]\nFind the callers.\n[/Thinking]\nI'll search first.", 18 + 17,
                z.assistant, true, true},
               {"user", "", 32, z.tool},
               // The wrapper's whole trimmed length is kept.
               {"user", "rename it to assist", 243, z.skill},
               {"assistant", "Renamed.", 8, "2025-03-04T09:00:05Z"},
           });
    ASSERT_EQ(m[1].tool_calls.size(), 1u);  // the call without a function name is left out
    EXPECT_EQ(m[1].tool_calls[0].tool_use_id, "call_a");
    EXPECT_EQ(m[1].tool_calls[0].tool_name, "search_files");
    EXPECT_EQ(m[1].tool_calls[0].category, "Grep");
    EXPECT_EQ(m[1].tool_calls[0].input_json, R"({"pattern": "helper"})");
    ASSERT_EQ(m[2].tool_results.size(), 1u);
    // The same id as the call above; this is what ties an output to its call.
    EXPECT_EQ(m[2].tool_results[0].tool_use_id, "call_a");
    EXPECT_EQ(m[2].tool_results[0].content_length, 32);
    // The output is held as a JSON string literal, quotes included, with the newline and the angle
    // brackets escaped. That makes it longer than the 32 bytes reported as its length.
    EXPECT_EQ(m[2].tool_results[0].content_raw, R"("util.py:3: def helper() -\u003e \u003cT\u003e:\n")");
  }
}

// The document form of a session must give the same id as its transcript, while its time range
// starts from the header's own start and update times.
TEST(HermesParserTest, DocumentsUnderTwoZones) {
  for (const ZoneCase& z : kZones) {
    SCOPED_TRACE(z.tz);
    ScopedTZ tz(z.tz);
    auto twin = ParseHermesSession(Fixture("hermes/session_20250304_090000_a1b2c3.json"), "", "box");
    ASSERT_TRUE(twin.ok()) << twin.status().message();
    ASSERT_TRUE(twin->has_value());
    const ParsedSession& s = (*twin)->session;
    EXPECT_EQ(s.id, "hermes:20250304_090000_a1b2c3");
    EXPECT_EQ(s.project, "hermes-cli");
    EXPECT_EQ(T(s.started_at), z.doc_start);
    // Under UTC the header's 09:10 is later than the last message at 09:00:05Z and stands; under
    // JST it becomes 00:10Z and the message overrides it.
    EXPECT_EQ(T(s.ended_at), z.doc_end);
    EXPECT_EQ(s.user_message_count, 1);
    // Documents fall back to reasoning_details for the thinking.
    ExpectHermesMessages((*twin)->messages,
                         {
                             {"user", "Rename the helper", 17, z.user},
                             {"assistant", "[Thinking]\nFind the callers.\n[/Thinking]\nI'll search first.",
                              35, z.assistant, true},
                             {"assistant", "Renamed.", 8, "2025-03-04T09:00:05Z"},
                         });

    auto lone = ParseHermesSession(Fixture("hermes/session_20250305_100000_d4e5f6.json"), "", "box");
    ASSERT_TRUE(lone.ok() && lone->has_value());
    EXPECT_EQ((*lone)->session.id, "hermes:20250305_100000_d4e5f6");
    EXPECT_EQ((*lone)->session.project, "hermes-telegram");
    // Expected to be the same instant under both zones, unlike the zone-less header times above.
    // The digits in the file name play no part in the times.
    EXPECT_EQ(T((*lone)->session.started_at), "2025-03-05T09:00:00Z");
    EXPECT_EQ(T((*lone)->session.ended_at), "2025-03-05T09:01:00Z");
    EXPECT_EQ((*lone)->session.first_message, "Hi from the phone");
  }
}

// Small transcripts: what each gives as project and messages.
TEST(HermesParserTest, TranscriptRecords) {
  // Each row is a whole transcript. `contents` and `lengths` run in parallel, one entry per
  // message, and are left out where no session is expected. The lengths show what is measured: the
  // skill row counts its full 48-byte wrapper (35 for the opening, 4 for "lint", 9 for the rest),
  // and " think " counts 7 with its spaces.
  struct {
    const char* name;
    std::string lines;
    std::string project;  // given by the caller
    bool session;
    std::string want_project = {};
    std::vector<std::string> contents = {};
    std::vector<int64_t> lengths = {};
  } cases[] = {
      {"only session_meta and system",
       R"({"role":"session_meta","platform":"cli"})"
       "\n"
       R"({"role":"system","content":"x"})",
       "", false},
      {"a later session_meta without platform",
       R"({"role":"session_meta","platform":"cli"})"
       "\n"
       R"({"role":"user","content":"hi"})"
       "\n"
       R"({"role":"session_meta"})",
       "",
       true,
       "hermes",
       {"hi"},
       {2}},
      {"the caller's project wins",
       R"({"role":"session_meta","platform":"cli"})"
       "\n"
       R"({"role":"user","content":"hi"})",
       "mine",
       true,
       "mine",
       {"hi"},
       {2}},
      {"skill without instruction",
       R"({"role":"user","content":"[SYSTEM: The user has invoked the \"lint\" skill.]"})",
       "",
       true,
       "hermes",
       {"[Skill: lint]"},
       {48}},
      {"reasoning without content",
       R"({"role":"assistant","content":"  ","reasoning":" think "})",
       "",
       true,
       "hermes",
       {"[Thinking]\n think \n[/Thinking]\n"},
       {7}},
      {"reasoning_details are read in documents only",
       R"({"role":"assistant","content":"ok","reasoning_details":"ignored"})",
       "",
       true,
       "hermes",
       {"ok"},
       {2}},
      {"tool call alone",
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c","function":{"name":"terminal","arguments":"{}"}}]})",
       "",
       true,
       "hermes",
       {""},
       {0}},
      {"tool output without an id", R"({"role":"tool","content":"out"})", "", false},
      {"tool output kept untrimmed",
       R"({"role":"tool","tool_call_id":"c","content":" out "})",
       "",
       true,
       "hermes",
       {""},
       {5}},
      {"blank user text and other roles",
       R"({"role":"user","content":"   "})"
       "\n"
       R"({"role":"developer","content":"x"})"
       "\n"
       R"({"role":"user","content":7})",
       "", false},
      {"lines that are not JSON",
       "{oops\n"
       R"({"role":"user","content":"hi"})"
       "\n[1,2]",
       "",
       true,
       "hermes",
       {"hi"},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so no row reads the file of another.
    TempTree t;
    const std::string path = t.Write("x.jsonl", c.lines + "\n");
    auto parsed = ParseHermesSession(path, c.project, "m");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    // Whether a session comes back is checked apart from success: a file without messages parses
    // without error and gives nullopt.
    ASSERT_EQ(parsed->has_value(), c.session);
    // There is no session to look into past this point.
    if (!c.session) continue;
    EXPECT_EQ((*parsed)->session.project, c.want_project);
    // Skipped lines are not counted, even in the row with "{oops". The "[1,2]" line does parse,
    // but has no role and so adds nothing.
    EXPECT_EQ((*parsed)->session.malformed_lines, 0);
    std::vector<std::string> contents;
    std::vector<int64_t> lengths;
    for (const ParsedMessage& m : (*parsed)->messages) {
      contents.push_back(m.content);
      lengths.push_back(m.content_length);
    }
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(lengths, c.lengths);
  }
}

// The start of each message tells which step failed. Both formats stat the file first; after that
// a transcript fails with "open" and a document with "read".
TEST(HermesParserTest, Failures) {
  TempTree t;
  const std::string missing = t.Path("gone.jsonl");
  EXPECT_EQ(ParseHermesSession(missing, "", "m").status().message(),
            "stat " + missing + ": no such file or directory");
  // Valid JSON, but a document must be an object at the top.
  const std::string array = t.Write("session_a.json", "  [1, 2]");
  EXPECT_EQ(ParseHermesSession(array, "", "m").status().message(), "invalid JSON in " + array);
  // Cut off in the middle of the array; unlike a bad transcript line, broken JSON fails the whole
  // document.
  const std::string broken = t.Write("session_b.json", R"({"messages": [)");
  EXPECT_EQ(ParseHermesSession(broken, "", "m").status().message(), "invalid JSON in " + broken);
  const std::string dir = t.Mkdir("c.jsonl");
  // Anything but a regular file is refused at the open.
  EXPECT_EQ(ParseHermesSession(dir, "", "m").status().message(), "open " + dir + ": not a regular file");
  const std::string doc_dir = t.Mkdir("session_d.json");
  // The path appears twice because the reader's own error already names it and is then wrapped
  // with "read <path>".
  EXPECT_EQ(ParseHermesSession(doc_dir, "", "m").status().message(),
            "read " + doc_dir + ": skip " + doc_dir + ": not a regular file");
  const std::string socket = t.Path("e.jsonl");
  testing::MakeUnopenable(socket);
  // The stat succeeds and the open fails, so the system's reason follows the "open" prefix.
  EXPECT_EQ(ParseHermesSession(socket, "", "m").status().message(),
            "open " + socket + ": no such device or address");
  // A document without messages holds nothing to store.
  auto empty = ParseHermesSession(t.Write("session_f.json", R"({"platform":"cli","messages":{}})"), "", "m");
  // "messages" is an object here, not an array, so no record is read and the parse succeeds with
  // nullopt.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

// Under a zone nine hours ahead, a reading taken as local and one with its own zone can't be
// confused: 09:00:00 gives 00:00:00Z, but 09:00:00Z stays as it is. A space in place of the "T",
// or a date alone, fits neither form and gives the zero time, which T prints as an empty string.
TEST(HermesParserTest, Timestamps) {
  ScopedTZ tz("JST-9");
  struct {
    std::string text, want;
  } cases[] = {
      {"2025-03-04T09:00:00", "2025-03-04T00:00:00Z"},
      {"2025-03-04T09:00:00.123456", "2025-03-04T00:00:00.123456Z"},
      {"2025-03-04T09:00:00Z", "2025-03-04T09:00:00Z"},
      {"2025-03-04T09:00:00.5+02:00", "2025-03-04T07:00:00.5Z"},
      {"2025-03-04 09:00:00", ""},
      {"2025-03-04", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Called without ParseHermesSession, and so without its tzset; the zone in effect has to come
    // from ScopedTZ.
    EXPECT_EQ(T(parseHermesTimestamp(c.text)), c.want);
  }
  // A numeric timestamp is no time at all.
  TempTree t;
  auto parsed = ParseHermesSession(
      t.Write("n.jsonl", R"({"role":"user","content":"hi","timestamp":1741078800})"), "", "m");
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  // The message is kept without a time, and a zero time never reaches the session's range.
  EXPECT_TRUE((*parsed)->messages[0].timestamp.IsZero());
  EXPECT_TRUE((*parsed)->session.started_at.IsZero());
}

// The zone is given as a full POSIX rule, so the change dates come from the string and not from an
// installed zone database.
TEST(HermesParserTest, LocalTimesAcrossDaylightSaving) {
  // Central European time: clocks go from 02:00 to 03:00 on 2025-03-30 and
  // from 03:00 back to 02:00 on 2025-10-26.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // The gap row traces as follows: 02:30 is first looked up at 02:30Z, which gives +2h; two hours
  // earlier, at 00:30Z, the offset is +1h, so the result is 01:30Z. That is the same instant as
  // the 03:30 row. In the October overlap both lookups fall after the change at 01:00Z and agree
  // on +1h.
  struct {
    std::string text, want;
  } cases[] = {
      {"2025-03-30T01:30:00", "2025-03-30T00:30:00Z"},
      {"2025-03-30T03:30:00", "2025-03-30T01:30:00Z"},
      // A reading inside the gap takes the offset from before the change.
      {"2025-03-30T02:30:00", "2025-03-30T01:30:00Z"},
      // A reading the overlap shows twice is taken in winter time.
      {"2025-10-26T02:30:00", "2025-10-26T01:30:00Z"},
      {"2025-07-01T12:00:00", "2025-07-01T10:00:00Z"},
      {"2025-10-26T03:30:00", "2025-10-26T02:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(T(parseHermesTimestamp(c.text)), c.want);
  }
}

TEST(HermesParserTest, SkillPrefixAndSessionIDs) {
  // Spelled out again because the parser's own constants are private to its source file. A change
  // to the wording there must be repeated here.
  const std::string open = "[SYSTEM: The user has invoked the \"";
  const std::string instr =
      "The user has provided the following instruction alongside the skill invocation: ";
  // The rows go down the fallbacks in order: the instruction, cut at the note and trimmed; then
  // the name, when the instruction is missing or only a note follows; then the text unchanged,
  // when the name is empty or its quote never closes. Single quotes don't match the opening, so
  // that text isn't treated as a skill at all.
  struct {
    std::string text, want;
  } cases[] = {
      {open + "deploy\" skill]\n\n" + instr + "ship it\n\n[Runtime note: loaded]", "ship it"},
      {open + "deploy\" skill]\n\n" + instr + "  ship it  ", "ship it"},
      {open + "deploy\" skill]\n\n" + instr + "\n\n[Runtime note: only a note]", "[Skill: deploy]"},
      {open + "deploy\" skill]", "[Skill: deploy]"},
      {open + "\" skill]", open + "\" skill]"},
      {open + "never closed", open + "never closed"},
      {"[SYSTEM: The user has invoked the 'x' skill]", "[SYSTEM: The user has invoked the 'x' skill]"},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stripHermesSkillPrefix(c.text), c.want);
  }
  // "session_" is removed only at the very start, so "my_session_abc" keeps it, and a name that is
  // nothing else gives an empty id.
  struct {
    std::string name, want;
  } ids[] = {
      {"abc.jsonl", "abc"},
      {"session_abc.jsonl", "abc"},
      {"session_abc.json", "abc"},
      {"abc.json", "abc"},
      {"abc.json.jsonl", "abc"},
      {"session_", ""},
      {"my_session_abc.json", "my_session_abc"},
  };
  for (const auto& c : ids) EXPECT_EQ(HermesSessionID(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick::parser
