/*
 * Checks ParseFactorySession by comparing parsed sessions field by field with expected values. The
 * first three tests read stored sessions through MustParseFactory, which unwraps the result. The
 * FactoryFileTest tests write tiny logs into a temporary tree and look at the raw result, so that
 * a file without messages and a failed read can be told apart. Settings documents sit beside the
 * log under the same stem, and their token counts are followed into two places: the session's
 * totals and the one message that carries the usage object.
 */
#include "internal/parser/factory/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::Fixture;
using testing::JoinLines;
using testing::TempTree;

// The default empty project makes the parser work the project out itself, so the tests that leave
// it out also cover that derivation.
ParseResult MustParseFactory(const std::string& path, std::string_view project = "") {
  return testing::MustHaveSession(ParseFactorySession(path, project, "m1"), path);
}

TEST(FactoryParseTest, RemindersSettingsAndTheLastSessionStart) {
  // The folder name and the recorded working directory both end in "shop", so this test can't tell
  // which of them gave the project; TheLastSessionStartOverwritesEverything separates the two.
  const std::string path = Fixture("factory/-Users-dev-projects-shop/f-reminders.jsonl");
  const ParseResult r = MustParseFactory(path);
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "factory:f-reminders");
  EXPECT_EQ(s.agent, "factory");
  EXPECT_EQ(s.machine, "m1");
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.cwd, "/Users/dev/projects/shop");
  EXPECT_EQ(s.display_name, "Cart fixes");
  EXPECT_EQ(s.first_message, "Fix the cart total");
  // The system message widens the span without becoming a message; the
  // later todo_state line is not a message line.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-05-01T08:00:00Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-05-01T08:00:40Z");
  // Five matches the ordinals 0 to 4 listed below. Three of them have the user role, but ordinal 2
  // brings back a tool result, which leaves 0 and 4 as the two counted user messages.
  EXPECT_EQ(s.message_count, 5);
  EXPECT_EQ(s.user_message_count, 2);  // not the one that carries a tool result
  EXPECT_EQ(s.file.path, path);
  EXPECT_EQ(s.file.size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2025-05-01T08:00:05Z Fix the cart total",
                          "1 assistant 2025-05-01T08:00:09Z [Thinking]\nCheck the reducer.\n[/Thinking]\n"
                          "[Read: /Users/dev/projects/shop/cart.ts]",
                          "2 user 2025-05-01T08:00:10Z the tool said this",
                          "3 assistant 2025-05-01T08:00:30Z Fixed: the total now sums line items.",
                          "4 user 2025-05-01T08:00:40Z Thanks"));
  // An assertion rather than an expectation, because the next line indexes the vector and would
  // read out of bounds if it were empty.
  ASSERT_EQ(r.messages[2].tool_results.size(), 1u);
  EXPECT_EQ(r.messages[2].tool_results[0].tool_use_id, "call_1");

  // Settings: thinking counts as output; an absent (null) counter is not given.
  EXPECT_TRUE(s.aggregate_token_presence_known);
  EXPECT_TRUE(s.has_total_output_tokens);
  EXPECT_EQ(s.total_output_tokens, 30);
  EXPECT_TRUE(s.has_peak_context_tokens);
  // The context is the input plus the cache reads of the usage object below: 100 + 900 = 1000. The
  // 30 output tokens are not part of it.
  EXPECT_EQ(s.peak_context_tokens, 1000);
  const ParsedMessage& last = r.messages[3];
  // Compared as text, so the order of the keys and the lack of spaces matter. The cache creation
  // counter is absent from the settings and so has no key here, not a zero.
  EXPECT_EQ(last.token_usage, R"({"cache_read_input_tokens":900,"input_tokens":100,"output_tokens":30})");
  EXPECT_EQ(last.context_tokens, 1000);
  EXPECT_EQ(last.output_tokens, 30);
  EXPECT_TRUE(last.has_context_tokens && last.has_output_tokens && last.token_presence_known);
  // The settings hold one total for the whole session. Were it put on each assistant message,
  // adding up the messages would count it more than once.
  EXPECT_EQ(r.messages[1].token_usage, "");
  EXPECT_FALSE(r.messages[1].has_output_tokens || r.messages[1].token_presence_known);
  EXPECT_EQ(r.messages[1].model, "claude-opus-4-5");
  EXPECT_EQ(last.model, "claude-opus-4-5");
  // The settings' model goes to the assistant messages; a user message keeps an empty one.
  EXPECT_EQ(r.messages[0].model, "");
}

TEST(FactoryParseTest, BareSessionWithoutSettings) {
  const ParseResult r = MustParseFactory(Fixture("factory/-Users-dev-projects-shop/f-bare.jsonl"));
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "factory:f-bare");  // no session_start: the file name
  EXPECT_EQ(s.project, "shop");       // no working directory: the folder's name
  EXPECT_EQ(s.display_name, "");
  EXPECT_EQ(s.cwd, "");
  // One expectation over an "or" demands that all three flags are false: without a settings
  // document the counts are unknown, which differs from a known zero.
  EXPECT_FALSE(s.aggregate_token_presence_known || s.has_total_output_tokens || s.has_peak_context_tokens);
  EXPECT_THAT(Describe(r.messages), ElementsAre("0 user 2025-05-02T10:00:00Z List files",
                                                "1 assistant 2025-05-02T10:00:01Z [Tool: LS]"));
  EXPECT_EQ(r.messages[1].model, "");
  EXPECT_EQ(r.messages[1].token_usage, "");
}

// The real Droid session, laid out as Factory Droid keeps it.
TEST(FactoryParseTest, DroidCorpusSession) {
  // The corpus keeps its files in a plain folder, while discovery expects one folder per project,
  // so the pair is copied into that layout first.
  TempTree t;
  const std::string corpus = testutil::CorpusDir() + "/droid/git-ai/";
  // Stops here with a readable message; copy_file would throw on a missing source.
  ASSERT_TRUE(std::filesystem::exists(corpus + "droid-session.jsonl")) << "corpus not found at " << corpus;
  const std::string dir = t.Mkdir("sessions/-Users-testuser-projects-testing-git");
  std::filesystem::copy_file(corpus + "droid-session.jsonl", dir + "/droid-session.jsonl");
  std::filesystem::copy_file(corpus + "droid-session.settings.json", dir + "/droid-session.settings.json");
  const std::vector<DiscoveredFile> found = DiscoverFactorySessions(t.Path("sessions"));
  // The folder holds two files, and the settings document must not be taken for a session of its
  // own.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, dir + "/droid-session.jsonl");
  EXPECT_EQ(found[0].project, "testing_git");

  const ParseResult r = MustParseFactory(found[0].path, found[0].project);
  const ParsedSession& s = r.session;
  // The file is named droid-session, so this id can only come from inside the log.
  EXPECT_EQ(s.id, "factory:052cb8d0-4616-488a-99fe-bfbbbe9429b3");
  EXPECT_EQ(s.project, "testing_git");
  EXPECT_EQ(s.display_name, "New Session");
  EXPECT_EQ(s.cwd, "/Users/testuser/projects/testing-git");
  EXPECT_EQ(s.message_count, 10);
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_EQ(
      s.first_message,
      "Update the first comment in @index.ts to \"DROID3\" Contents of "
      "/Users/testuser/projects/testing-git/index.ts (lines 1-25 of 25): // DROID2 console.log('Hello');");
  EXPECT_EQ(timeutil::Format(s.started_at), "2026-01-28T16:57:01.391Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2026-01-28T16:57:29.003Z");
  EXPECT_EQ(s.total_output_tokens, 2538);
  // 6743 input + 42496 cache reads + 0 cache creation = 49239.
  EXPECT_EQ(s.peak_context_tokens, 49239);
  EXPECT_TRUE(s.has_total_output_tokens && s.has_peak_context_tokens);
  ASSERT_EQ(r.messages.size(), 10u);
  const ParsedMessage& last = r.messages.back();
  EXPECT_EQ(last.role, "assistant");
  EXPECT_EQ(last.token_usage,
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":42496,"input_tokens":6743,)"
            R"("output_tokens":2538})");
  // Counts the messages that carry usage, each true adding 1. The total of 1 below, with the check
  // on the last message above, shows that no other message has any.
  int with_usage = 0;
  for (const ParsedMessage& m : r.messages) {
    with_usage += !m.token_usage.empty();
    if (m.role == "assistant") {
      EXPECT_EQ(m.model, "custom:BYOK-GPT-5-MINI-0");
    }
  }
  EXPECT_EQ(with_usage, 1);
}

// Hands tests the unwrapped result of a log made from a few lines. GoogleTest builds a new fixture
// object for each test, so tests share no tree; calls within one test do share it.
class FactoryFileTest : public ::testing::Test {
 protected:
  // Each call overwrites the same s1.jsonl. Leaving out `settings` means no settings document at
  // all, which is not the same as passing an empty one.
  base::Result<std::optional<ParseResult>> Parse(const std::vector<std::string>& lines,
                                                 std::optional<std::string_view> settings = std::nullopt) {
    path_ = t_.Write("-Users-u-work-app/s1.jsonl", JoinLines(lines));
    // Clears what an earlier call in the same test left behind, or a case without settings would
    // pick up the previous case's model and counts. Removing a file that isn't there is no error.
    std::filesystem::remove(t_.Path("-Users-u-work-app/s1.settings.json"));
    if (settings) t_.Write("-Users-u-work-app/s1.settings.json", *settings);
    return ParseFactorySession(path_, "", "m");
  }

  TempTree t_;
  std::string path_;
};

// These two lines carry no id, time or working directory, so whatever a test finds in those fields
// comes from its other lines or from the path.
const std::string kUser = R"({"type":"message","message":{"role":"user","content":"hi"}})";
const std::string kAssistant = R"({"type":"message","message":{"role":"assistant","content":"ok"}})";

TEST_F(FactoryFileTest, NothingToStore) {
  // The second case puts together three lines that each fall away for a different reason: a system
  // role, user text that is empty once its reminder is stripped, and an assistant text of blanks.
  const std::vector<std::string> cases[] = {
      {R"({"type":"session_start","id":"x","title":"t"})"},
      {R"({"type":"message","timestamp":"2025-01-01T00:00:00Z","message":{"role":"system","content":"s"}})",
       R"({"type":"message","message":{"role":"user","content":"<system-reminder>all of it</system-reminder>"}})",
       R"({"type":"message","message":{"role":"assistant","content":"  "}})"},
  };
  for (const auto& lines : cases) {
    // Success without a session is the expected outcome, so the status and the optional are
    // checked separately.
    auto r = Parse(lines);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(r->has_value());
  }
}

TEST_F(FactoryFileTest, TheLastSessionStartOverwritesEverything) {
  // The second start names neither title nor directory. If the two were merged, "First" and
  // "/x/one" would survive and the project would be "one"; since the last start replaces the first
  // whole, both are empty and the project falls back to the folder.
  auto r = Parse({R"({"type":"session_start","id":"a","sessionTitle":"First","cwd":"/x/one"})", kUser,
                  R"({"type":"session_start","id":"b"})"});
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->session.id, "factory:b");
  EXPECT_EQ((*r)->session.display_name, "");
  EXPECT_EQ((*r)->session.cwd, "");
  EXPECT_EQ((*r)->session.project, "app");  // GetProjectName of the folder
}

TEST_F(FactoryFileTest, SettingsDocument) {
  // Each row gives a settings document and what must come out of it. In "all five" the output is 2
  // + 5 thinking = 7 and the context 1 + 3 + 4 = 8. A counter of 0 still sets its flag. In the
  // rows with a wrongly typed value the whole document is dropped, which is why a valid "m" beside
  // it gives an empty model.
  const struct {
    std::string_view name, settings;
    std::string usage;
    int64_t total_output, peak_context;
    bool has_output, has_context, known;
    std::string model;
  } cases[] = {
      {"thinking only", R"({"tokenUsage":{"thinkingTokens":7}})", R"({"output_tokens":7})", 7, 0, true, false,
       true, ""},
      {"all five",
       R"({"model":"m","tokenUsage":{"inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,)"
       R"("cacheReadTokens":4,"thinkingTokens":5}})",
       R"({"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"input_tokens":1,"output_tokens":7})",
       7, 8, true, true, true, "m"},
      {"zero counts are given", R"({"tokenUsage":{"inputTokens":0}})", R"({"input_tokens":0})", 0, 0, false,
       true, true, ""},
      {"an empty usage object", R"({"model":"m","tokenUsage":{}})", "", 0, 0, false, false, false, "m"},
      {"a null usage object", R"({"tokenUsage":null})", "", 0, 0, false, false, false, ""},
      {"tags of the wrong type ignore the document",
       R"({"model":"m","tags":"x","tokenUsage":{"inputTokens":1}})", "", 0, 0, false, false, false, ""},
      {"a tag of the wrong type", R"({"model":"m","tags":[{"name":1}]})", "", 0, 0, false, false, false, ""},
      {"a fractional counter", R"({"model":"m","tokenUsage":{"inputTokens":1.5}})", "", 0, 0, false, false,
       false, ""},
      {"a model of the wrong type", R"({"model":5})", "", 0, 0, false, false, false, ""},
      {"not JSON", R"({"model":)", "", 0, 0, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log ends with a user message, so the usage has to land on index 1, the last assistant
    // message, and not simply on the last message.
    auto r = Parse({kUser, kAssistant, kUser}, c.settings);
    // Holds for the broken documents too: bad settings must not cost the user the session.
    ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
    const ParsedSession& s = (*r)->session;
    const ParsedMessage& a = (*r)->messages[1];
    EXPECT_EQ(a.token_usage, c.usage);
    EXPECT_EQ(s.total_output_tokens, c.total_output);
    EXPECT_EQ(s.peak_context_tokens, c.peak_context);
    EXPECT_EQ(s.has_total_output_tokens, c.has_output);
    EXPECT_EQ(s.has_peak_context_tokens, c.has_context);
    EXPECT_EQ(s.aggregate_token_presence_known, c.known);
    EXPECT_EQ(a.has_output_tokens, c.has_output);
    EXPECT_EQ(a.has_context_tokens, c.has_context);
    // The message's flag follows from whether a usage object was written, so the table needs no
    // column for it.
    EXPECT_EQ(a.token_presence_known, !c.usage.empty());
    EXPECT_EQ(a.model, c.model);
    EXPECT_EQ((*r)->messages[0].token_usage, "");  // never a user message
  }
}

TEST_F(FactoryFileTest, FileErrors) {
  // The parent folder is missing as well, and the failure shows up at the stat, before any open.
  const std::string missing = t_.Path("nope/s.jsonl");
  EXPECT_EQ(ParseFactorySession(missing, "", "m").status().message(),
            "stat " + missing + ": no such file or directory");
  // A directory with a session's file name gets past the stat, so the open is what must turn it
  // away.
  const std::string dir = t_.Mkdir("p/d.jsonl");
  // Anything but a regular file is refused at the open.
  EXPECT_EQ(ParseFactorySession(dir, "", "m").status().message(), "open " + dir + ": not a regular file");
}

}  // namespace
}  // namespace tarnwick::parser
