/*
 * Tests the parsing of Codex rollouts, JSONL files that grow at the end, with most weight on
 * resuming at a byte offset. The central check cuts a rollout at its line starts, parses the head
 * in full and the tail incrementally, and compares the joined messages with one full parse of the
 * file. The incremental parse may decline with a sentinel status, so the tests also count how
 * often it does. Hand-built rollouts pin single cases such as usage reports, repeated prompts,
 * forks and unfinished lines. The rest covers the backward model lookup, thread names from the
 * session index with their cache, and sample rollouts from the corpus.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/codex/codex_testing.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/provider.h"
#include "internal/testutil/paths.h"

// In the helpers' namespace, so that their names are found before those of
// other agents' test helpers compiled in the same batch.
namespace tarnwick::parser::codex_testing {
namespace {

// Reads in binary mode so that an index into the string is also a byte offset in the file, which
// is what the incremental parse takes. A file that can't be opened gives an empty string, not an
// error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares field by field, so that a failure names the field that differs. A field added to
// ParsedMessage has to be added here too for the prefix tests to compare it.
void ExpectSameMessage(const ParsedMessage& got, const ParsedMessage& want) {
  EXPECT_EQ(got.ordinal, want.ordinal);
  EXPECT_EQ(got.role, want.role);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.content_length, want.content_length);
  EXPECT_EQ(got.timestamp, want.timestamp);
  EXPECT_EQ(got.model, want.model);
  EXPECT_EQ(got.has_tool_use, want.has_tool_use);
  EXPECT_EQ(got.token_usage, want.token_usage);
  EXPECT_EQ(got.context_tokens, want.context_tokens);
  EXPECT_EQ(got.output_tokens, want.output_tokens);
  EXPECT_EQ(got.has_context_tokens, want.has_context_tokens);
  EXPECT_EQ(got.has_output_tokens, want.has_output_tokens);
  EXPECT_EQ(got.source_type, want.source_type);
  EXPECT_EQ(got.source_subtype, want.source_subtype);
  EXPECT_EQ(got.source_uuid, want.source_uuid);
  EXPECT_EQ(got.source_parent_uuid, want.source_parent_uuid);
  EXPECT_EQ(got.stop_reason, want.stop_reason);
  // The sizes are asserted because the loop indexes both sides. A failed ASSERT leaves only this
  // function; the caller goes on with its next message.
  ASSERT_EQ(got.tool_calls.size(), want.tool_calls.size());
  for (size_t i = 0; i < got.tool_calls.size(); ++i) {
    const ParsedToolCall& a = got.tool_calls[i];
    const ParsedToolCall& b = want.tool_calls[i];
    EXPECT_EQ(a.tool_use_id, b.tool_use_id);
    EXPECT_EQ(a.tool_name, b.tool_name);
    EXPECT_EQ(a.category, b.category);
    EXPECT_EQ(a.input_json, b.input_json);
    EXPECT_EQ(a.file_path, b.file_path);
    EXPECT_EQ(a.skill_name, b.skill_name);
    EXPECT_EQ(a.subagent_session_id, b.subagent_session_id);
    ASSERT_EQ(a.result_events.size(), b.result_events.size());
    for (size_t j = 0; j < a.result_events.size(); ++j) {
      EXPECT_EQ(a.result_events[j].agent_id, b.result_events[j].agent_id);
      EXPECT_EQ(a.result_events[j].status, b.result_events[j].status);
      EXPECT_EQ(a.result_events[j].content, b.result_events[j].content);
      EXPECT_EQ(a.result_events[j].source, b.result_events[j].source);
    }
  }
}

// A rollout that parses without yielding a session gives an empty list, which is normal for a
// short prefix. The status is checked with EXPECT and an explicit return because ASSERT macros
// can't be used in a function that returns a value.
std::vector<ParsedMessage> FullMessages(const std::string& path) {
  auto r = ParseCodexSession(path, "m", false);
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok() || !r->has_value()) return {};
  return std::move((*r)->messages);
}

// Counts the cuts by outcome. A fallback is an allowed answer, so a parser that always fell back
// would pass the comparison; callers check these counts to rule that out.
struct PrefixStats {
  int incremental = 0;
  int fallback = 0;
};

// For every line boundary of the rollout: a full parse of the prefix plus an
// incremental parse of the rest must give the full parse of the whole file,
// unless the incremental parse asks for a full parse.
PrefixStats CheckGrowingPrefixes(const std::string& path, const TempDir& dir) {
  PrefixStats stats;
  std::string content = ReadAll(path);
  std::vector<ParsedMessage> full = FullMessages(path);
  // A cut is offset 0 or a position just after a newline. For "a\nb\n" the cuts are 0 and 2; 4 is
  // the end of the file and is not tried, as nothing is left to parse there.
  for (size_t offset = 0; offset < content.size(); ++offset) {
    if (offset != 0 && content[offset - 1] != '\n') continue;
    SCOPED_TRACE(path + " @ " + std::to_string(offset));
    // The prefix keeps the rollout's file name but goes to a subdirectory, so it does not
    // overwrite a rollout that lies in the same temporary directory.
    std::string prefix_path = dir.Write("prefix/" + base::BaseName(path), content.substr(0, offset));
    std::vector<ParsedMessage> combined =
        offset == 0 ? std::vector<ParsedMessage>{} : FullMessages(prefix_path);
    // The number of messages in the prefix is passed as the first ordinal. With three messages
    // before the cut, the first appended one must get ordinal 3, as it has in the full parse.
    auto inc = ParseCodexSessionFrom(path, static_cast<int64_t>(offset),
                                     static_cast<int64_t>(combined.size()), false);
    if (!inc.ok()) {
      // Asking for a full parse is the one accepted failure; a read error or any other status
      // fails the test.
      EXPECT_TRUE(inc.status().Is(errCodexIncrementalNeedsFullParse())) << inc.status().message();
      ++stats.fallback;
      continue;
    }
    ++stats.incremental;
    // Offset plus consumed must land on the end of the file, since a caller resumes from there.
    // This holds only for rollouts whose last line is complete, so the ones passed in must end
    // that way.
    EXPECT_EQ(static_cast<size_t>(inc->consumed), content.size() - offset);
    for (auto& m : inc->messages) combined.push_back(std::move(m));
    EXPECT_EQ(Contents(combined), Contents(full));
    // The comparison of contents above has already reported a difference in length; going on would
    // index past the shorter list.
    if (combined.size() != full.size()) continue;
    for (size_t i = 0; i < full.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameMessage(combined[i], full[i]);
    }
  }
  return stats;
}

class CodexIncrementalTest : public ::testing::Test {
 protected:
  // The log output is a process-wide setting, so it is silenced for this suite and put back to
  // stderr afterwards for the tests that run later.
  static void SetUpTestSuite() { base::SetLogOutputDiscard(); }
  static void TearDownTestSuite() { base::SetLogOutputStderr(); }

  // Writes `before` then `after` as one rollout; returns the path and the
  // offset where `after` starts.
  std::pair<std::string, int64_t> Write(const std::vector<std::string>& before, const std::string& after) {
    // The size of the joined head is the offset, so the cut falls exactly on the first byte of
    // `after`. The path is the same for each call: a test must be done with one rollout before it
    // writes the next.
    std::string head = Join(before);
    return {dir_.Write("sessions/rollout.jsonl", head + after), static_cast<int64_t>(head.size())};
  }

  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // seen by another.
  TempDir dir_;
};

// Holds two messages, "first" and "reply", and ends with a usage report that belongs to "reply". A
// test that appends a further report with no new message before it therefore refers back across
// the offset.
const std::vector<std::string> kBefore = {
    Line(Ts(0), "session_meta", Meta("s1")),     Line(Ts(1), "turn_context", Turn("gpt-5")),
    Line(Ts(2), "response_item", User("first")), Line(Ts(3), "response_item", Assistant("reply")),
    Line(Ts(4), "event_msg", Tokens(10, 0, 5)),
};

TEST_F(CodexIncrementalTest, AppendedMessages) {
  auto [path, offset] = Write(
      kBefore,
      Join({Line(Ts(5), "response_item", User("second")),
            Line(Ts(6), "response_item", Call("exec_command", "c1", {{"cmd", "ls"}})),
            Line(Ts(7), "event_msg", Tokens(20, 10, 3)), Line(Ts(8), "response_item", Output("c1", "files")),
            Line(Ts(9), "turn_context", Turn("gpt-5.1")), Line(Ts(10), "response_item", Assistant("done")),
            Line(Ts(11), "session_meta", Meta("s1"))}));
  // The prefix holds two messages, yet 7 is passed: the ordinals follow the caller's number and
  // are not counted from the file. The three new messages get 7, 8 and 9, and the tool output
  // makes no message of its own.
  auto r = ParseCodexSessionFrom(path, offset, 7, false);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Contents(r->messages), (std::vector<std::string>{"second", "[Bash]\n$ ls", "done"}));
  EXPECT_EQ(r->messages[0].ordinal, 7);
  EXPECT_EQ(r->messages[2].ordinal, 9);
  // No turn_context stands between the offset and the first two messages, so their model has to
  // come from the one before the offset. The appended turn_context changes it only for what
  // follows.
  EXPECT_EQ(r->messages[0].model, "gpt-5");
  EXPECT_EQ(r->messages[1].model, "gpt-5");
  EXPECT_EQ(r->messages[2].model, "gpt-5.1");
  // The report gives 20 input tokens of which 10 are cached; the cached part is taken out, so
  // input_tokens is 20 - 10 = 10 and cache_read_input_tokens is 10. The report goes to the tool
  // call, the latest message that can carry usage.
  EXPECT_EQ(r->messages[1].token_usage,
            R"({"cache_read_input_tokens":10,"input_tokens":10,"output_tokens":3})");
  EXPECT_EQ(r->ended_at, timeutil::ParseRFC3339(Ts(10)));  // the appended meta is passed over
  EXPECT_EQ(r->consumed, static_cast<int64_t>(std::filesystem::file_size(path)) - offset);
}

// Each case appends something that touches a message before the offset or needs state that the
// incremental parse does not rebuild. The outputs for c9 have no matching call anywhere in the
// rollout, so it is the shape of the output that triggers the fallback. In the last case a good
// line comes first: the call still fails as a whole and hands out no partial result.
TEST_F(CodexIncrementalTest, LinesThatNeedAFullParse) {
  struct {
    std::string name;
    std::vector<std::string> lines;
  } cases[] = {
      {"spawn end",
       {Line(Ts(5), "event_msg",
             {{"type", "collab_agent_spawn_end"}, {"call_id", "c"}, {"new_thread_id", "t"}})}},
      {"wait call", {Line(Ts(5), "response_item", Call("wait_agent", "w", {{"ids", {"a"}}}))}},
      {"spawn output", {Line(Ts(5), "response_item", Output("c9", {{"agent_id", "a"}}))}},
      {"wait output",
       {Line(Ts(5), "response_item", Output("c9", {{"status", {{"a", {{"completed", "x"}}}}}}))}},
      {"notification", {Line(Ts(5), "response_item", Notification("a", "completed", "x"))}},
      {"usage for a message before the offset", {Line(Ts(5), "event_msg", Tokens(99, 0, 1))}},
      {"usage after a user message",
       {Line(Ts(5), "response_item", User("q")), Line(Ts(6), "event_msg", Tokens(99, 0, 1))}},
      {"a forking meta",
       {Line(Ts(5), "session_meta", {{"id", V7(1740830405000)}, {"forked_from_id", "s1"}})}},
      {"ok line, then one that falls back",
       {Line(Ts(5), "response_item", Assistant("x")),
        Line(Ts(6), "event_msg", Event("collab_agent_spawn_end"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, offset] = Write(kBefore, Join(c.lines));
    auto r = ParseCodexSessionFrom(path, offset, 5, false);
    ASSERT_FALSE(r.ok());
    // The sentinel is what callers test for. The text is pinned as well, but the same text on
    // another status does not count as a fallback.
    EXPECT_TRUE(r.status().Is(errCodexIncrementalNeedsFullParse()));
    EXPECT_EQ(r.status().message(), "codex incremental event requires full parse");
  }
}

// Lifecycle events only move the termination status: the append goes on,
// and the result names the last of them.
TEST_F(CodexIncrementalTest, LifecycleEventsAreReported) {
  struct {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"task_complete", {Line(Ts(5), "event_msg", Event("task_complete"))}, "task_complete"},
      {"task_started", {Line(Ts(5), "event_msg", Event("task_started"))}, "task_started"},
      {"turn_aborted", {Line(Ts(5), "event_msg", Event("turn_aborted"))}, "turn_aborted"},
      {"the last one counts",
       {Line(Ts(5), "event_msg", Event("task_started")), Line(Ts(6), "response_item", Assistant("x")),
        Line(Ts(7), "event_msg", Event("task_complete"))},
       "task_complete"},
      {"none", {Line(Ts(5), "response_item", Assistant("x"))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, offset] = Write(kBefore, Join(c.lines));
    auto r = ParseCodexSessionFrom(path, offset, 5, false);
    ASSERT_TRUE(r.ok()) << r.status().message();
    // With no lifecycle event in the append the field is empty, which tells the caller that the
    // append says nothing about the termination status.
    EXPECT_EQ(r->last_lifecycle_event, c.want);
  }
}

// The cases name no expected messages: the full parse of the same file is the reference. What they
// vary is which facts lie before the cut, such as the last usage report, the first prompt, and
// whether the first turn was aborted.
TEST_F(CodexIncrementalTest, StateBeforeTheOffset) {
  json prompt_event = {{"type", "user_message"}, {"message", "P"}};
  struct {
    std::string name;
    std::vector<std::string> before;
    std::vector<std::string> after;
    // Whether every cut is parsed incrementally: what the prefix holds of
    // the first prompt is known to the incremental parse.
    bool never_falls_back;
  } cases[] = {
      // The repeat of the last report before the offset must not be counted.
      {"repeated usage across the offset",
       kBefore,
       {Line(Ts(5), "response_item", Call("exec_command", "c1", {{"cmd", "ls"}})),
        Line(Ts(6), "event_msg", Tokens(10, 0, 5)), Line(Ts(7), "response_item", Assistant("x")),
        Line(Ts(8), "event_msg", Tokens(12, 0, 5))},
       false},
      // Codex repeats the first prompt after an aborted first turn; the full
      // parse drops the repeat.
      {"first prompt repeated after an abort",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "event_msg", Event("turn_aborted"))},
       {Line(Ts(3), "response_item", User("P")), Line(Ts(4), "response_item", User("P"))},
       true},
      {"first prompt repeated after another prompt",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "response_item", User("Q"))},
       {Line(Ts(3), "response_item", User("P"))},
       true},
      {"first prompt after the offset",
       {Line(Ts(0), "session_meta", Meta("s1")), Line(Ts(1), "response_item", User("<environment_context>"))},
       {Line(Ts(3), "response_item", User("P")), Line(Ts(4), "response_item", User("<turn_aborted>")),
        Line(Ts(5), "response_item", User("P")), Line(Ts(6), "response_item", User("P"))},
       true},
      // The abort is appended: the repeat after it is still dropped.
      {"first turn aborted after the offset",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "response_item", Assistant("a"))},
       {Line(Ts(3), "event_msg", Event("turn_aborted")), Line(Ts(4), "response_item", User("P")),
        Line(Ts(5), "response_item", Assistant("b")), Line(Ts(6), "response_item", User("P"))},
       true},
      // A session looped as a whole: the first prompt comes back turns later
      // and is kept.
      {"first prompt repeated turns later",
       {Line(Ts(1), "response_item", User("P")), Line(Ts(2), "response_item", Assistant("a")),
        Line(Ts(3), "response_item", User("Q")), Line(Ts(4), "response_item", Assistant("b"))},
       {Line(Ts(5), "response_item", User("P")), Line(Ts(6), "event_msg", prompt_event),
        Line(Ts(7), "response_item", Assistant("c"))},
       true},
      // The prompt only as an event, repeated after an abort.
      {"first prompt event repeated after an abort",
       {Line(Ts(1), "event_msg", prompt_event), Line(Ts(2), "event_msg", Event("turn_aborted"))},
       {Line(Ts(3), "event_msg", prompt_event), Line(Ts(4), "response_item", Assistant("a")),
        Line(Ts(5), "event_msg", prompt_event)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, offset] = Write(c.before, Join(c.after));
    // The split into `before` and `after` only shows the cut a case was written for. The check
    // tries every line start of the joined file, so the returned offset is not used here.
    PrefixStats stats = CheckGrowingPrefixes(path, dir_);
    // The usage case is exempt because some of its cuts fall right before a usage report whose
    // message lies in the prefix, and such a cut has to fall back.
    if (c.never_falls_back) {
      EXPECT_EQ(stats.fallback, 0);
    }
  }
}

// A first turn longer than the incremental parse reads forwards leaves an
// appended prompt to the full parse.
TEST_F(CodexIncrementalTest, PromptAfterAVeryLongFirstTurnFallsBack) {
  std::vector<std::string> before = {Line(Ts(1), "response_item", User("P"))};
  const std::string big(1 << 20, 'x');
  // Seventeen replies of 1 MiB each put more than 17 MiB between the first prompt and the offset.
  // If the forward read limit is raised above that, this loop has to grow with it, or the test no
  // longer reaches the limit.
  for (int i = 0; i < 17; ++i) before.push_back(Line(Ts(2), "response_item", Assistant(big)));
  auto [path, offset] = Write(before, Join({Line(Ts(3), "response_item", User("P"))}));
  // The appended "P" equals the first prompt, so whether it is a repeat to drop depends on how the
  // first turn ended. That can't be told without reading the whole turn, hence the fallback.
  auto r = ParseCodexSessionFrom(path, offset, 17, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(errCodexIncrementalNeedsFullParse()));

  // An assistant line alone needs nothing of the first turn.
  std::tie(path, offset) = Write(before, Join({Line(Ts(3), "response_item", Assistant("y"))}));
  r = ParseCodexSessionFrom(path, offset, 18, false);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->messages.size(), 1u);
}

TEST_F(CodexIncrementalTest, ForkedRolloutReplayIsNeverCountedTwice) {
  std::string path =
      Fixture("sessions/2025/01/31/rollout-2025-01-31T10-06-40-0194bbd3-af80-7abc-8def-0123456789ab.jsonl");
  std::string content = ReadAll(path);
  // An offset inside the replayed history: the appended replay would be new
  // to a builder without the gate.
  size_t in_replay = 0;
  // Each step moves just past the next newline, so after four steps the offset is the start of the
  // fifth line.
  for (int i = 0; i < 4; ++i) in_replay = content.find('\n', in_replay) + 1;
  auto r = ParseCodexSessionFrom(path, static_cast<int64_t>(in_replay), 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(errCodexIncrementalNeedsFullParse()));

  PrefixStats stats = CheckGrowingPrefixes(path, dir_);
  // At least one cut must go through; without this the check could pass on fallbacks alone.
  EXPECT_GT(stats.incremental, 0);

  // A replay without lifecycle events, whose lines have no ids of their own.
  constexpr int64_t kFork = 1740830400000;
  // Turns milliseconds since the epoch into the timestamp text of a line, so that the distance of
  // each line from the fork can be set exactly.
  auto at = [](int64_t ms) { return timeutil::Format(timeutil::Time::FromUnixMillis(ms)); };
  std::string quiet =
      dir_.Write("sessions/fork.jsonl",
                 Join({Line(at(kFork), "session_meta", {{"id", V7(kFork)}, {"forked_from_id", "p"}}),
                       Line(at(kFork + 1), "turn_context", Turn("old")),
                       Line(at(kFork + 2), "response_item", User("old prompt")),
                       Line(at(kFork + 3), "response_item", Assistant("old answer")),
                       Line(at(kFork + 4), "event_msg", Tokens(900, 0, 90)),
                       Line(at(kFork + 3000), "turn_context", Turn("new")),
                       Line(at(kFork + 3001), "response_item", User("new prompt")),
                       Line(at(kFork + 3002), "response_item", Assistant("new answer")),
                       Line(at(kFork + 3003), "event_msg", Tokens(100, 0, 10)),
                       Line(at(kFork + 9000), "response_item", User("next"))}));
  // The lines stamped 1 to 4 ms after the fork are the copied history, and those from 3000 ms on
  // are the session's own. The full parse keeps only the latter, so the old prompt and answer are
  // absent. This pins the reference before the prefixes are compared with it.
  EXPECT_EQ(Contents(FullMessages(quiet)), (std::vector<std::string>{"new prompt", "new answer", "next"}));
  stats = CheckGrowingPrefixes(quiet, dir_);
  // Both outcomes must occur in this rollout: some cuts can be resumed, and others have to be left
  // to the full parse.
  EXPECT_GT(stats.incremental, 0);
  EXPECT_GT(stats.fallback, 0);
}

TEST_F(CodexIncrementalTest, GrowingPrefixesMatchTheFullParse) {
  std::vector<std::string> paths = {
      Fixture("sessions/2025/01/31/rollout-2025-01-31T10-00-00-0194b5c0-0000-7000-8000-000000000001.jsonl"),
  };
  // The iterator throws if the corpus directory does not exist, so a missing corpus fails the test
  // instead of shrinking it unnoticed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testutil::CorpusDir() + "/codex")) {
    if (entry.path().extension() == ".jsonl") paths.push_back(entry.path().string());
  }
  // A plain session with the usual mix.
  std::vector<std::string> lines = {Line(Ts(0), "session_meta", Meta("plain"))};
  for (int turn = 0; turn < 6; ++turn) {
    int t = 1 + turn * 10;
    lines.push_back(Line(Ts(t), "turn_context", Turn("model-" + std::to_string(turn % 2))));
    lines.push_back(Line(Ts(t + 1), "response_item", User("prompt " + std::to_string(turn))));
    lines.push_back(
        Line(Ts(t + 2), "response_item", Call("exec_command", "c" + std::to_string(turn), {{"cmd", "ls"}})));
    lines.push_back(Line(Ts(t + 3), "event_msg", Tokens(100 * turn, 50, 7)));
    lines.push_back(Line(Ts(t + 4), "response_item", Output("c" + std::to_string(turn), "ok")));
    lines.push_back(Line(Ts(t + 5), "turn_context", Turn("model-" + std::to_string(turn % 2))));
    // Sends the turn's earlier report a second time, after a repeated turn_context with the same
    // model. A cut between the two copies checks that the second is not counted as new usage.
    lines.push_back(Line(Ts(t + 5), "event_msg", Tokens(100 * turn, 50, 7)));
    lines.push_back(Line(Ts(t + 6), "response_item", Assistant("answer " + std::to_string(turn))));
    lines.push_back(Line(Ts(t + 7), "event_msg", Tokens(100 * turn + 1, 50, 9)));
  }
  paths.push_back(dir_.Write("plain.jsonl", Join(lines)));

  int incremental = 0;
  for (const auto& p : paths) incremental += CheckGrowingPrefixes(p, dir_).incremental;
  // The synthetic session alone has 1 + 6 * 9 = 55 lines and so 55 cuts. The bound on the sum over
  // all rollouts leaves room for cuts that must fall back, but fails if falling back becomes the
  // usual answer.
  EXPECT_GT(incremental, 40);
}

TEST_F(CodexIncrementalTest, ConsumedStopsBeforeAnUnfinishedLine) {
  std::string done = Line(Ts(5), "response_item", Assistant("complete"));
  // The first 25 bytes of a line are not valid JSON and have no newline, like a line that is still
  // being written.
  std::string cut = Line(Ts(6), "response_item", Assistant("partial")).substr(0, 25);
  auto [path, offset] = Write(kBefore, done + "\n" + cut);
  auto r = ParseCodexSessionFrom(path, offset, 5, false);
  ASSERT_TRUE(r.ok());
  // Counts the finished line and its newline but not the fragment, so the next parse starts at the
  // fragment's first byte and reads the line whole once it is complete.
  EXPECT_EQ(r->consumed, static_cast<int64_t>(done.size() + 1));
  EXPECT_EQ(r->messages.size(), 1u);

  std::tie(path, offset) = Write(kBefore, done);  // no final newline
  r = ParseCodexSessionFrom(path, offset, 5, false);
  ASSERT_TRUE(r.ok());
  // A last line that is complete JSON is taken even without its newline, and the newline is then
  // not counted.
  EXPECT_EQ(r->consumed, static_cast<int64_t>(done.size()));

  // Starting at the end of the file is no error: nothing is consumed, there are no messages, and
  // ended_at stays zero, so a caller must not take it for a new end time.
  r = ParseCodexSessionFrom(path, offset + static_cast<int64_t>(done.size()), 5, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->consumed, 0);
  EXPECT_TRUE(r->messages.empty());
  EXPECT_TRUE(r->ended_at.IsZero());
}

TEST_F(CodexIncrementalTest, ReadErrors) {
  std::string missing = dir_.path() + "/none.jsonl";
  auto r = ParseCodexSessionFrom(missing, 12, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "reading codex " + missing + " from offset 12: open " + missing + ": no such file or directory");
  // A read error must not look like a request for a full parse, since reading the same file again
  // would not help.
  EXPECT_FALSE(IsIncrementalFullParseFallback(r.status()));
}

// The check recognises the sentinels of both agents, also through wrapping, by identity and not by
// text: a plain error with the same words is refused. The DAG error and an ok status are no
// fallback either.
TEST(CodexFallbackTest, IsIncrementalFullParseFallback) {
  struct {
    std::string name;
    base::Status err;
    bool want;
  } cases[] = {
      {"codex sentinel", errCodexIncrementalNeedsFullParse(), true},
      {"wrapped codex sentinel", base::Wrapf(errCodexIncrementalNeedsFullParse(), "incremental {}", "x"),
       true},
      {"claude sentinel", errIncrementalNeedsFullParse(), true},
      {"wrapped claude sentinel", base::Status::Wrap(errIncrementalNeedsFullParse(), "sync"), true},
      {"claude DAG error", errIncrementalDAGUUID(), false},
      {"same text, other error", base::Status::Error("codex incremental event requires full parse"), false},
      {"ok", base::Status::OK(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsIncrementalFullParseFallback(c.err), c.want);
  }
}

// The forward reading the model at an offset stands for: every valid line
// before the offset, the last turn_context winning.
std::string ModelByForwardScan(const std::string& content, size_t offset, const TempDir& dir) {
  std::string prefix = dir.Write("forward.jsonl", content.substr(0, offset));
  int fd = ::open(prefix.c_str(), O_RDONLY);
  LineReader reader(fd);
  JsonDoc doc;
  std::string model;
  std::string_view line;
  while (reader.Next(&line)) {
    if (doc.Parse(line) && doc.Root().Member("type").Str() == "turn_context") {
      // A turn_context without a model sets the result to the empty string, so it hides an earlier
      // model. The backward lookup has to agree with that and may not search on for an older name.
      model = std::string(doc.Root().Get("payload.model").Str());
    }
  }
  ::close(fd);
  return model;
}

TEST_F(CodexIncrementalTest, ModelAtOffsetReadsBackwards) {
  std::string big(70000, 'x');  // longer than one backward read
  std::string content = Join({Line(Ts(0), "session_meta", Meta("s")), Line(Ts(1), "turn_context", Turn("m1")),
                              Line(Ts(2), "response_item", User(big)),
                              Line(Ts(3), "turn_context", {{"model", "m2"}, {"pad", big}}),
                              R"({"type":"turn\u005fcontext","payload":{"model":"escaped"}})",
                              R"({"type":"turn_context","payload":{"model":"broken")",
                              Line(Ts(4), "response_item", Assistant("a"))}) +
                        Line(Ts(5), "turn_context", Turn("crlf")) + "\r\n\r\n" +
                        Line(Ts(6), "turn_context", {{"cwd", "/"}}) + "\n" +
                        Line(Ts(7), "turn_context", Turn("last"));
  std::string path = dir_.Write("model.jsonl", content);
  // Steps of 1009 bytes put the offset mostly in the middle of a line. The unfinished piece before
  // it must be ignored, unless it happens to be complete JSON.
  for (size_t offset = 0; offset <= content.size(); offset += 1009) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(readCodexModelAtOffset(path, static_cast<int64_t>(offset)),
              ModelByForwardScan(content, offset, dir_));
  }
  // Adds the offsets that the steps are likely to miss: each line start and the end of the
  // content.
  for (size_t offset = 0; offset <= content.size(); ++offset) {
    if (offset > 0 && content[offset - 1] != '\n' && offset != content.size()) continue;
    SCOPED_TRACE(offset);
    EXPECT_EQ(readCodexModelAtOffset(path, static_cast<int64_t>(offset)),
              ModelByForwardScan(content, offset, dir_));
  }
  EXPECT_EQ(readCodexModelAtOffset(path, static_cast<int64_t>(content.size())), "last");
  // An offset past the end is treated as the end of the file, and a file that can't be read gives
  // an empty model, not an error.
  EXPECT_EQ(readCodexModelAtOffset(path, static_cast<int64_t>(content.size()) + 100), "last");
  EXPECT_EQ(readCodexModelAtOffset(dir_.path() + "/missing", 100), "");
}

// ---- Thread names ----

TEST(CodexIndexTest, IndexPath) {
  struct {
    std::string rollout, want;
  } cases[] = {
      {"/home/u/.codex/sessions/2025/01/31/rollout-x.jsonl", "/home/u/.codex/session_index.jsonl"},
      {"/home/u/.codex/archived_sessions/rollout-x.jsonl", "/home/u/.codex/session_index.jsonl"},
      {"/a/sessions/b/sessions/2025/rollout.jsonl", "/a/sessions/b/session_index.jsonl"},
      {"/sessions/rollout.jsonl", "/session_index.jsonl"},
      {"sessions/rollout.jsonl", "session_index.jsonl"},
      {"/home/u/elsewhere/rollout.jsonl", ""},
      {"/home/u/my_sessions/rollout.jsonl", ""},
      {"rollout.jsonl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rollout);
    EXPECT_EQ(CodexSessionIndexPath(c.rollout), c.want);
  }
}

// A stream of `head`, `n` letters and `tail`, without holding the letters.
class PaddedStream : public std::streambuf {
 public:
  PaddedStream(std::string head, size_t n, std::string tail)
      : head_(std::move(head)), n_(n), tail_(std::move(tail)) {}

 protected:
  // One read may cross the borders between the three parts. With a head of 3 bytes, 5 letters and
  // a tail of 2, a first read of 6 returns the head and 3 letters; the next returns 2 letters and
  // the tail, 4 bytes in all. A count shorter than asked for marks the end.
  std::streamsize xsgetn(char* s, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      size_t want = static_cast<size_t>(count - done);
      size_t got = 0;
      if (pos_ < head_.size()) {
        got = std::min(want, head_.size() - pos_);
        std::memcpy(s + done, head_.data() + pos_, got);
      } else if (pos_ < head_.size() + n_) {
        got = std::min(want, head_.size() + n_ - pos_);
        std::memset(s + done, 'n', got);
      } else if (pos_ < head_.size() + n_ + tail_.size()) {
        size_t at = pos_ - head_.size() - n_;
        got = std::min(want, tail_.size() - at);
        std::memcpy(s + done, tail_.data() + at, got);
      } else {
        break;
      }
      pos_ += got;
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }
  // There is no buffer to refill, so only block reads through xsgetn deliver data. Reading by
  // character, as std::getline does, would see the end of the stream at once.
  int_type underflow() override { return traits_type::eof(); }

 private:
  std::string head_;
  size_t n_;
  std::string tail_;
  // Position in the whole virtual stream, counted across head, letters and tail.
  size_t pos_ = 0;
};

// Later lines win, so "two" replaces "one", and names are trimmed. A blank name is ignored and
// does not erase "two". Ids are taken as they are, so " b" keeps its space, while a numeric id or
// a missing name drops the line. Malformed and blank lines do not end the read.
TEST(CodexIndexTest, Titles) {
  std::istringstream in(
      "{\"id\":\"a\",\"thread_name\":\"one\"}\r\n"
      "\n"
      "not json\n"
      "{\"id\":\"a\",\"thread_name\":\"  two  \"}\n"
      "{\"id\":\"a\",\"thread_name\":\"   \"}\n"
      "{\"id\":\" b\",\"thread_name\":\"spaced id\"}\n"
      "{\"id\":7,\"thread_name\":\"numeric id\"}\n"
      "{\"id\":\"c\"}\n"
      "{\"id\":\"d\",\"thread_name\":\"last line without newline\"}");
  auto names = ParseCodexSessionIndexTitles(in);
  ASSERT_TRUE(names.ok());
  std::unordered_map<std::string, std::string> want = {
      {"a", "two"}, {" b", "spaced id"}, {"d", "last line without newline"}};
  EXPECT_EQ(*names, want);

  // Lines of exactly the limit are read; one byte more fails the read.
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    std::string head = "{\"id\":\"x\",\"thread_name\":\"";
    std::string tail = "\"}\n{\"id\":\"y\",\"thread_name\":\"after\"}\n";
    // The first line is the head, the letters and the two closing characters `"}`. Subtracting
    // head.size() and 2 makes it exactly kMaxLineLength bytes long, or one more when `extra` is 1.
    PaddedStream padded(head, kMaxLineLength - head.size() - 2 + extra, tail);
    std::istream long_in(&padded);
    auto long_names = ParseCodexSessionIndexTitles(long_in);
    ASSERT_EQ(long_names.ok(), extra == 0);
    if (extra == 0) {
      // Finding the second line shows that a line at the limit is read to its end and the reader
      // goes on properly after it.
      EXPECT_EQ(long_names->at("y"), "after");
    }
  }
}

TEST(CodexIndexTest, LookupAndCache) {
  TempDir dir;
  std::string rollout = dir.Write("sessions/2025/01/31/rollout-a.jsonl", "{}\n");
  std::string outside = dir.Write("elsewhere/rollout-b.jsonl", "{}\n");
  // With no index file yet, the name is empty and the time 0; neither call reports an error.
  EXPECT_EQ(LookupCodexThreadName(rollout, "sid"), "");
  EXPECT_EQ(CodexSessionIndexMtime(rollout), 0);

  dir.Write("session_index.jsonl", "{\"id\":\"sid\",\"thread_name\":\" Name \"}\n");
  EXPECT_EQ(LookupCodexThreadName(rollout, "sid"), "Name");
  EXPECT_EQ(LookupCodexThreadName(rollout, " sid"), "");  // the key is not trimmed
  EXPECT_EQ(LookupCodexThreadName(rollout, "  "), "");
  EXPECT_EQ(LookupCodexThreadName(outside, "sid"), "");
  EXPECT_EQ(CodexSessionIndexMtime(outside), 0);
  int64_t mtime = CodexSessionIndexMtime(rollout);
  EXPECT_GT(mtime, 0);

  CodexSessionIndexCache cache;
  EXPECT_EQ(cache.ThreadName(rollout, "sid"), "Name");
  EXPECT_EQ(cache.IndexMtime(rollout), mtime);
  EXPECT_EQ(cache.ThreadName(outside, "sid"), "");
  EXPECT_EQ(cache.IndexMtime(outside), 0);

  // The cache holds what it read; a fresh lookup sees the rewrite.
  dir.Write("session_index.jsonl", "{\"id\":\"sid\",\"thread_name\":\"Renamed\"}\n");
  // Name and time are both kept from the first read, so they stay a matching pair even though the
  // file has changed.
  EXPECT_EQ(cache.ThreadName(rollout, "sid"), "Name");
  EXPECT_EQ(cache.IndexMtime(rollout), mtime);
  EXPECT_EQ(LookupCodexThreadName(rollout, "sid"), "Renamed");

  std::string session =
      dir.Write("sessions/2025/01/31/rollout-c.jsonl",
                Join({Line(Ts(0), "session_meta", Meta("sid")), Line(Ts(1), "response_item", User("q"))}));
  auto parsed = ParseCodexSession(session, "m", false, &cache);
  ASSERT_TRUE(parsed.ok() && parsed->has_value());
  // The index on disk now says "Renamed", so "Name" can only come from the cache that was passed
  // in.
  EXPECT_EQ((*parsed)->session.session_name, "Name");

  CodexSessionIndexCache fresh;
  std::vector<std::thread> workers;
  std::vector<std::string> got(8);
  // Eight threads ask a cache that has read nothing yet, so the first load itself is contended.
  // Each writes only its own slot of a vector sized beforehand, and `i` is captured by value
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) workers.emplace_back([&, i] { got[i] = fresh.ThreadName(rollout, "sid"); });
  for (auto& w : workers) w.join();
  for (const auto& g : got) EXPECT_EQ(g, "Renamed");
}

// ---- Real rollouts ----

TEST(CodexCorpusTest, EveryRolloutParses) {
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testutil::CorpusDir() + "/codex")) {
    if (entry.path().extension() != ".jsonl") continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto r = ParseCodexSession(entry.path().string(), "local", false);
    ASSERT_TRUE(r.ok()) << r.status().message();
    // A rollout without a session is a valid outcome and has nothing more to check.
    if (!r->has_value()) continue;
    const ParseResult& pr = **r;
    EXPECT_EQ(pr.session.message_count, static_cast<int64_t>(pr.messages.size()));
    EXPECT_EQ(pr.session.malformed_lines, 0);
    // Ordinals must run from 0 without gaps, because the incremental parse takes the number of
    // messages so far as its next ordinal.
    for (size_t i = 0; i < pr.messages.size(); ++i)
      EXPECT_EQ(pr.messages[i].ordinal, static_cast<int64_t>(i));
  }
  // Guards against a corpus that is empty or was moved, in which case the loop would check
  // nothing.
  EXPECT_GE(files, 3);
}

TEST(CodexCorpusTest, KnownRollouts) {
  // The legacy rollout has no envelope: no record is of a known type.
  auto legacy =
      ParseCodexSession(testutil::CorpusDir() + "/codex/openai-codex/rollout-newlines.jsonl", "local", false);
  // An unknown format is not an error: the status is ok and the optional is empty.
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->has_value());

  ParseResult cli =
      MustParse(testutil::CorpusDir() + "/codex/simonw-claude-code-transcripts/sample_codex_session.jsonl");
  EXPECT_EQ(cli.session.id, "codex:019b64e5-57fa-7463-b644-fba7e456f905");
  EXPECT_EQ(cli.session.source_version, "0.77.0");
  EXPECT_EQ(cli.session.cwd, "/Users/macmini/Code/homelab-migration");
  ASSERT_EQ(cli.messages.size(), 1u);  // AGENTS.md and the environment are dropped
  EXPECT_EQ(
      cli.session.first_message,
      "can you analyse the MD files in this directory and determine if the info we have is clear enough to "
      "start planning the migration?");
  EXPECT_EQ(timeutil::Format(cli.session.ended_at), "2025-12-28T12:21:52.36Z");

  ParseResult exec = MustParse(testutil::CorpusDir() +
                               "/codex/codemie/sessions/2026/01/02/"
                               "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl");
  EXPECT_EQ(exec.session.git_branch, "codex");
  ASSERT_EQ(exec.messages.size(), 4u);
  // The command was given as a list of arguments, so it is shown as JSON text and not as a plain
  // shell line.
  EXPECT_EQ(exec.messages[1].content, "[Bash]\n$ [\"bash\",\"-lc\",\"ls\"]");
  EXPECT_EQ(exec.messages[2].content, "[Bash]\n$ [\"bash\",\"-lc\",\"rg --files -g 'AGENTS.md'\"]");
  EXPECT_EQ(exec.messages[1].model, "gpt-5-1-codex-2025-11-13");
  EXPECT_EQ(exec.messages[1].tool_calls.at(0).category, "Bash");
  EXPECT_EQ(exec.session.total_output_tokens, 300);
  EXPECT_EQ(exec.session.peak_context_tokens, 7662);
  EXPECT_EQ(exec.session.termination_status, "");
}

}  // namespace
}  // namespace tarnwick::parser::codex_testing
