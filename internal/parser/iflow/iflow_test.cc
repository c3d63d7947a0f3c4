/*
 * Checks the iFlow session parser by running whole files through it and comparing the messages and
 * session fields that come out. Two tests read fixture files; the others mostly assemble JSON
 * lines with Entry and IflowText, write them to a temporary tree and parse them from there.
 * ParseOneIflow unwraps the single result and IflowContents flattens its messages to short
 * strings, so that one comparison covers order, role and text. The last test covers
 * ExtractIflowProjectHints, which reads the same kind of lines on its own, and captures the log as
 * well.
 */
#include "internal/parser/iflow/iflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/cli_test_util.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using testing::Fixture;
using testing::T;
using testing::TempTree;

const std::string kDir = "iflow/-home-dev-ledger-feature-x/";
const std::string kA = "0b6e5a2c-4d1f-4c3e-9a7b-1f2e3d4c5b6a";
// The entries of this session's fixture name kA as their sessionId, which is why its parse must
// report kA as the parent.
const std::string kB = "1c7f6b3d-5e20-4d4f-8b8c-2a3f4e5d6c7b";

// One entry line. `content` is the JSON of message.content ("" leaves the
// message out); `extra` is spliced in as further members.
std::string Entry(std::string_view type, std::string_view uuid, std::string_view parent, std::string_view at,
                  std::string_view content, std::string_view extra = "") {
  // Arguments are pasted in without JSON escaping, so a caller passes text that is already valid
  // inside a JSON string. An empty argument leaves its member out altogether, which is how the
  // cases get entries without a uuid, parent or time.
  std::string out = R"({"type":")" + std::string(type) + "\"";
  if (!uuid.empty()) out += R"(,"uuid":")" + std::string(uuid) + "\"";
  if (!parent.empty()) out += R"(,"parentUuid":")" + std::string(parent) + "\"";
  if (!at.empty()) out += R"(,"timestamp":")" + std::string(at) + "\"";
  if (!content.empty()) out += R"(,"message":{"content":)" + std::string(content) + "}";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}\n";
}

// Gives an array holding one text block. The array form matters for the burst cases: merging
// collects blocks from arrays only, and a plain JSON string contributes none.
std::string IflowText(std::string_view text) {
  return R"([{"type":"text","text":")" + std::string(text) + R"("}])";
}

// The messages as "role: content" texts.
std::vector<std::string> IflowContents(const ParseResult& r) {
  // A message that carries only tool results has empty content and shows up here as "user: ", with
  // the blank at the end.
  std::vector<std::string> out;
  for (const ParsedMessage& m : r.messages) out.push_back(m.role + ": " + m.content);
  return out;
}

// Uses EXPECT and not ASSERT because ASSERT can only stand in a function returning void. After a
// failed parse the caller gets a default ParseResult, so its own expectations go on running
// without touching an absent value.
ParseResult ParseOneIflow(const std::string& path, const std::string& project = "p") {
  auto parsed = ParseIflowSession(path, project, "m");
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  if (!parsed.ok()) return {};
  EXPECT_EQ(parsed->size(), 1u);
  return parsed->empty() ? ParseResult{} : std::move(parsed->front());
}

// The three chunks share a parent, lie on adjacent lines and are less than a second apart, so they
// collapse into the last one. With the prompt, the tool result and the closing answer that leaves
// four messages.
TEST(IflowParserTest, ThreeChunkBurstIsOneMessage) {
  const std::string path = Fixture(kDir + "session-" + kA + ".jsonl");
  const ParseResult r = ParseOneIflow(path, "ledger");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "iflow:" + kA);
  EXPECT_EQ(s.agent, "iflow");
  EXPECT_EQ(s.project, "ledger");
  EXPECT_EQ(s.machine, "m");
  EXPECT_EQ(s.cwd, "/home/dev/ledger-feature-x");
  EXPECT_EQ(s.parent_session_id, "");  // its own id, with "session-" in front
  // The parser never sets the relationship, with or without a parent; that is left to its caller.
  EXPECT_EQ(s.relationship_type, "");
  EXPECT_EQ(s.first_message, "Add a ledger export");
  EXPECT_EQ(T(s.started_at), "2025-03-04T09:00:00Z");
  EXPECT_EQ(T(s.ended_at), "2025-03-04T09:00:03Z");
  EXPECT_EQ(s.message_count, 4);
  // Only user messages with text are counted. The tool result is a user message too, but its
  // content is empty, so it adds to message_count alone.
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_EQ(s.file.path, path);
  EXPECT_THAT(IflowContents(r), ::testing::ElementsAre(
                                    "user: Add a ledger export",
                                    "assistant: Looking at the exporter.\n[Read: export.go]\nReading it now.",
                                    "user: ", "assistant: Done."));
  const ParsedMessage& merged = r.messages[1];
  EXPECT_EQ(T(merged.timestamp), "2025-03-04T09:00:01.4Z");  // the last chunk's
  // The length has to be that of the merged text, since the burst is decoded again before messages
  // are built from it.
  EXPECT_EQ(merged.content_length, static_cast<int64_t>(merged.content.size()));
  EXPECT_TRUE(merged.has_tool_use);
  ASSERT_EQ(merged.tool_calls.size(), 1u);  // t1 once, not twice
  EXPECT_EQ(merged.tool_calls[0].tool_use_id, "t1");
  EXPECT_EQ(merged.tool_calls[0].category, "Read");
  EXPECT_EQ(merged.tool_calls[0].input_json, R"({"file_path":"export.go"})");
  ASSERT_EQ(r.messages[2].tool_results.size(), 1u);
  EXPECT_EQ(r.messages[2].tool_results[0].tool_use_id, "t1");
  EXPECT_EQ(r.messages[2].tool_results[0].content_length, 14);
}

// A system line yields no message but still takes a line number. The chunks before and after it
// are therefore not adjacent, and the second one opens a new burst under the same parent.
TEST(IflowParserTest, SystemLineSplitsTheBurst) {
  const ParseResult r = ParseOneIflow(Fixture(kDir + "session-" + kB + ".jsonl"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "iflow:" + kB);
  EXPECT_EQ(s.parent_session_id, "iflow:" + kA);
  // The meta entry's directory is passed over; the next one is kept byte for
  // byte, shell syntax and all.
  EXPECT_EQ(s.cwd, R"(/home/dev/it's "q" $(touch pwned); ls)");
  // The timestamp of each valid JSON line widens the session's time range, whatever the type of
  // the line.
  EXPECT_EQ(T(s.started_at), "2025-03-04T09:59:59Z");  // from the "system" line
  EXPECT_EQ(T(s.ended_at), "2025-03-04T10:00:03Z");
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_THAT(IflowContents(r),
              ::testing::ElementsAre(
                  "user: Add a ledger export", "assistant: Looking at the exporter.\n[Read: export.go]",
                  "assistant: [Read: export.go]\nReading it now.", "user: ", "assistant: Done."));
  EXPECT_EQ(T(r.messages[1].timestamp), "2025-03-04T10:00:01.2Z");
  EXPECT_EQ(r.messages[1].tool_calls.size(), 1u);
  // Call ids are remembered within one burst only, so the call repeated after the split stays in
  // both messages.
  EXPECT_EQ(r.messages[2].tool_calls.size(), 1u);
}

// The session id comes from the file name alone: "session-X.jsonl" loses ".jsonl" (6 characters),
// then "session-" (8), leaving "X". The sessionId in the entries loses the same leading part
// before the two are compared, so "X.jsonl" holding "session-X" is its own session and gets no
// parent.
TEST(IflowParserTest, SessionIDsAndParents) {
  struct {
    std::string file, session_id, want_id, want_parent;
  } cases[] = {
      {"session-X.jsonl", "X", "iflow:X", ""},
      {"session-X.jsonl", "session-X", "iflow:X", ""},
      {"X.jsonl", "X", "iflow:X", ""},
      {"X.jsonl", "session-X", "iflow:X", ""},
      {"session-X.jsonl", "Y", "iflow:X", "iflow:Y"},
      {"X.jsonl", "session-Y", "iflow:X", "iflow:Y"},
      {"session-X.jsonl", "", "iflow:X", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.session_id);
    TempTree t;
    // Z must never be picked, as a system line is passed over before its sessionId is looked at. W
    // comes too late unless the user entry's sessionId is empty, which is so in the last case;
    // there W becomes the parent and want_parent is not consulted.
    std::string lines = Entry("system", "", "", "", "", R"("sessionId":"Z")") +
                        Entry("user", "u1", "", "", R"("hi")", R"("sessionId":")" + c.session_id + "\"") +
                        Entry("assistant", "a1", "u1", "", IflowText("ok"), R"("sessionId":"W")");
    const ParseResult r = ParseOneIflow(t.Write(c.file, lines));
    EXPECT_EQ(r.session.id, c.want_id);
    // Only the first user or assistant entry naming a session decides.
    EXPECT_EQ(r.session.parent_session_id, c.session_id.empty() ? "iflow:W" : c.want_parent);
  }
}

// A chunk joins the burst when its time minus the previous chunk's is below one second: 1.999 -
// 1.000 = 0.999 merges, 2.500 - 1.000 = 1.5 does not. A chunk stamped earlier gives a negative
// difference, here 1 - 5 = -4, and merges too. The years 1678 and 2262 each fit in 64-bit
// nanoseconds but their difference does not, so those two cases reach the overflow branch, where
// only the order of the two times decides.
TEST(IflowParserTest, Bursts) {
  const std::string user = Entry("user", "u1", "", "2025-01-01T00:00:00Z", R"("go")");
  struct {
    const char* name;
    std::string lines;
    // Expected messages after the prompt. In the tool call case the second call with id "t"
    // (pattern z) is dropped in favour of the first (pattern x), while calls with an empty id
    // cannot be matched and both stay.
    std::vector<std::string> want;
  } cases[] = {
      {"1.5 s apart",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01.000Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:02.500Z", IflowText("B")),
       {"assistant: A", "assistant: B"}},
      {"just under a second",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01.000Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01.999Z", IflowText("B")),
       {"assistant: A\nB"}},
      {"the later chunk is stamped earlier",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:05Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", IflowText("B")),
       {"assistant: A\nB"}},
      {"centuries apart, the later one first",
       Entry("assistant", "a1", "u1", "2262-04-01T00:00:00Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "1678-01-01T00:00:00Z", IflowText("B")),
       {"assistant: A\nB"}},
      {"centuries apart",
       Entry("assistant", "a1", "u1", "1678-01-01T00:00:00Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2262-04-01T00:00:00Z", IflowText("B")),
       {"assistant: A", "assistant: B"}},
      {"a chunk without a time",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "", IflowText("B")),
       {"assistant: A", "assistant: B"}},
      {"another parent",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           Entry("assistant", "a2", "u0", "2025-01-01T00:00:01Z", IflowText("B")),
       {"assistant: A", "assistant: B"}},
      {"the same text twice stays twice",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("same")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", IflowText("same")),
       {"assistant: same\nsame"}},
      {"a string chunk adds nothing but takes the merge",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", R"("B")"),
       {"assistant: A"}},
      {"the last chunk without content keeps its line",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", ""),
       {}},
      {"an entry without uuid turns merging off",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           Entry("assistant", "", "u1", "2025-01-01T00:00:01Z", IflowText("B")) +
           Entry("assistant", "a3", "u1", "2025-01-01T00:00:01Z", IflowText("C")),
       {"assistant: A", "assistant: B", "assistant: C"}},
      {"invalid lines take no number",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) + "{broken\n" +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", IflowText("B")),
       {"assistant: A\nB"}},
      {"a progress line takes a number",
       Entry("assistant", "a1", "u1", "2025-01-01T00:00:01Z", IflowText("A")) +
           R"({"type":"progress"})"
           "\n" +
           Entry("assistant", "a2", "u1", "2025-01-01T00:00:01Z", IflowText("B")),
       {"assistant: A", "assistant: B"}},
      {"calls de-duplicated by id, not those without one",
       Entry(
           "assistant", "a1", "u1", "2025-01-01T00:00:01Z",
           R"([{"type":"tool_use","id":"t","name":"Grep","input":{"pattern":"x"}},{"type":"tool_use","id":"","name":"Grep","input":{"pattern":"y"}}])") +
           Entry(
               "assistant", "a2", "u1", "2025-01-01T00:00:01Z",
               R"([{"type":"tool_use","id":"t","name":"Grep","input":{"pattern":"z"}},{"type":"tool_use","id":"","name":"Grep","input":{"pattern":"y"}}])"),
       {"assistant: [Grep: x]\n[Grep: y]\n[Grep: y]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case lets them all use the same file name.
    TempTree t;
    const ParseResult r = ParseOneIflow(t.Write("session-s.jsonl", user + c.lines));
    // Each case begins with the same prompt, so the tables leave it out and it is put back here.
    std::vector<std::string> want = {"user: go"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(IflowContents(r), want);
  }
}

// These entries have neither a parent nor a time, so no burst can form and each row tests only the
// choice and clean-up of single entries.
TEST(IflowParserTest, WhichEntriesBecomeMessages) {
  struct {
    const char* name;
    // The flags are tested for truthiness, not for a JSON true: the string "true" and the number 1
    // also set an entry aside, while false does not. The notices are filtered from user entries
    // only and by exact letter case, so the same words from the assistant stay, as does "stop hook
    // feedback" in lower case.
    std::string lines;
    // Command envelopes come out as the command line, "/review src/" or "/lint"; one that names no
    // command is dropped. A tool result with an empty tool_use_id does not keep its entry alive,
    // and neither does content of blanks only.
    std::vector<std::string> want;
    // Taken from the first user entry that is not set aside and has a non-empty cwd; "/meta" and
    // "/summary" must not win although they come earlier in the file.
    std::string cwd;
    // Can be lower than the number of "user: " messages in want, because those without text are
    // not counted.
    int64_t user_count;
    std::string first;
  } cases[] = {
      {"meta and compaction summaries are not the conversation",
       Entry("user", "u1", "", "", R"("meta")", R"("isMeta":true,"cwd":"/meta")") +
           Entry("user", "u2", "", "", R"("summary")", R"("isCompactSummary":"true","cwd":"/summary")") +
           Entry("user", "u3", "", "", R"("also meta")", R"("isMeta":1)") +
           Entry("user", "u4", "", "", R"("real")", R"("cwd":"/real","isMeta":false)"),
       {"user: real"},
       "/real",
       1,
       "real"},
      {"a user entry with an empty cwd lets the next one set it",
       Entry("user", "u1", "", "", R"("a")", R"("cwd":"")") +
           Entry("user", "u2", "", "", R"("b")", R"("cwd":"/b")"),
       {"user: a", "user: b"},
       "/b",
       2,
       "a"},
      {"notices the agent wrote",
       Entry("user", "u1", "", "", R"("  [Request interrupted by user] and more")") +
           Entry("assistant", "a1", "", "", R"("[Request interrupted by user] and more")") +
           Entry("user", "u2", "", "", R"("\ufeff This session is being continued from before")") +
           Entry("user", "u3", "", "", R"("<task-notification>done</task-notification>")") +
           Entry("user", "u4", "", "", R"("<local-command-stdout>x</local-command-stdout>")") +
           Entry("user", "u5", "", "", R"("Stop hook feedback: no")") +
           Entry("user", "u6", "", "", R"("stop hook feedback: yes")"),
       {"assistant: [Request interrupted by user] and more", "user: stop hook feedback: yes"},
       "",
       1,
       "stop hook feedback: yes"},
      {"command envelopes",
       Entry("user", "u1", "", "",
             R"("<command-name>/review</command-name>\n<command-args> src/ </command-args>")") +
           Entry("user", "u2", "", "", R"("<command-message>lint</command-message>")") +
           Entry("user", "u3", "", "", R"("<command-name></command-name><command-args></command-args>")"),
       {"user: /review src/", "user: /lint"},
       "",
       2,
       "/review src/"},
      {"tool results alone",
       Entry("user", "u1", "", "", R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])") +
           Entry("user", "u2", "", "", R"([{"type":"tool_result","tool_use_id":"","content":"x"}])") +
           Entry("user", "u3", "", "", R"("   ")"),
       {"user: "},
       "",
       0,
       ""},
      {"thinking",
       Entry("assistant", "a1", "", "",
             R"([{"type":"thinking","thinking":"hmm"},{"type":"text","text":"ok"}])"),
       {"assistant: [Thinking]\nhmm\n[/Thinking]\nok"},
       "",
       0,
       ""},
      {"nothing at all", Entry("system", "", "", "", "") + Entry("summary", "", "", "", ""), {}, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const ParseResult r = ParseOneIflow(t.Write("session-s.jsonl", c.lines));
    EXPECT_EQ(IflowContents(r), c.want);
    EXPECT_EQ(r.session.cwd, c.cwd);
    EXPECT_EQ(r.session.user_message_count, c.user_count);
    // Counts messages without text too, unlike the user count above.
    EXPECT_EQ(r.session.message_count, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(r.session.first_message, c.first);
    // Ordinals are given out as messages are kept, so entries that were skipped leave no gap in
    // the numbering.
    for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
  }
}

// An empty file is a valid session with no messages, whereas a file that cannot be opened is an
// error whose first word names the step that failed, stat or open.
TEST(IflowParserTest, EmptyMissingAndFailingFiles) {
  TempTree t;
  const ParseResult empty = ParseOneIflow(t.Write("session-e.jsonl", ""));
  EXPECT_EQ(empty.session.id, "iflow:e");
  EXPECT_EQ(empty.session.message_count, 0);
  // With no line to take a time from, the start stays the zero time.
  EXPECT_TRUE(empty.session.started_at.IsZero());

  const std::string missing = t.Path("session-gone.jsonl");
  EXPECT_EQ(ParseIflowSession(missing, "p", "m").status().message(),
            "stat " + missing + ": no such file or directory");
  const std::string dir = t.Mkdir("session-d.jsonl");
  // Anything but a regular file is refused at the open.
  EXPECT_EQ(ParseIflowSession(dir, "p", "m").status().message(), "open " + dir + ": not a regular file");
  const std::string socket = t.Path("session-u.jsonl");
  // The path exists, so stat succeeds and the failure has to come from the open; the "open" at the
  // front of the message shows that.
  testing::MakeUnopenable(socket);
  EXPECT_EQ(ParseIflowSession(socket, "p", "m").status().message(),
            "open " + socket + ": no such device or address");
}

// The assistant's line is ignored, u1 supplies the directory, and u2 is passed over as meta. In u3
// the directory is already known, so only its branch is taken; both hints are then set and reading
// stops before u4.
TEST(IflowParserTest, ProjectHints) {
  TempTree t;
  const std::string path = t.Write(
      "session-h.jsonl", Entry("assistant", "a0", "", "", "", R"("cwd":"/assistant","gitBranch":"nope")") +
                             Entry("user", "u1", "", "", "", R"("cwd":"/first")") +
                             Entry("user", "u2", "", "", "", R"("isMeta":true,"gitBranch":"meta-branch")") +
                             Entry("user", "u3", "", "", "", R"("cwd":"/third","gitBranch":"feature")") +
                             Entry("user", "u4", "", "", "", R"("gitBranch":"later")"));
  IflowProjectHints hints = ExtractIflowProjectHints(path);
  EXPECT_EQ(hints.cwd, "/first");
  EXPECT_EQ(hints.git_branch, "feature");

  // This function has no way to report an error, so a file that is not there looks the same as one
  // without hints.
  hints = ExtractIflowProjectHints(t.Path("missing.jsonl"));
  EXPECT_EQ(hints.cwd, "");
  EXPECT_EQ(hints.git_branch, "");

  // A directory (or a FIFO) is refused at the open, as a missing file is:
  // no hints and nothing logged; the parse that follows reports it.
  std::vector<std::string> logged;
  // The callback refers to the local vector, so the log has to be switched back to stderr before
  // this test returns; otherwise later log lines would be written to a vector that no longer
  // exists.
  base::SetLogOutputCallback([&](std::string_view line) { logged.emplace_back(line); });
  const std::string dir = t.Mkdir("session-dir.jsonl");
  hints = ExtractIflowProjectHints(dir);
  base::SetLogOutputStderr();
  EXPECT_EQ(hints.cwd, "");
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace tarnwick::parser
