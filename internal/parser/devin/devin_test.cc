// Devin's reader over databases made by the tests. Expected figures are
// worked out by hand from the rows below.
#include "internal/parser/devin/devin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/agent_test_util.h"
#include "internal/parser/db_agents_test_util.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using testing::DevinDBWriter;
using ::testing::ElementsAre;
using testing::MustHaveSession;
using testutil::TempDir;

// 2025-01-02T03:04:05Z in seconds and in milliseconds.
constexpr int64_t kDevinSec = 1735787045;
constexpr int64_t kDevinMs = kDevinSec * 1000;

class DevinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.Mkdir("cli") + "/sessions.db";
    DevinDBWriter w(db_);
    w.Session("s1", "  ", "/home/dev/shop", "ignored", kDevinSec, kDevinMs + 60000, int64_t{0});
    w.Node("s1", 1,
           R"({"role":"user","content":"<system-reminder>be brief</system-reminder>  fix\nthe build "})",
           kDevinSec + 1);
    // Before the first kept node, and dropped: it still widens the start.
    w.Node("s1", 0, R"({"role":"narrator","content":"x"})", kDevinSec - 10);
    w.Node(
        "s1", 2,
        R"({"role":"assistant","content":"Looking.","thinking":{"thinking":" plan "},)"
        R"("tool_calls":[{"id":"c1","name":"read_file","arguments":{"file_path":"/a.go"}},{"id":"c0"}],)"
        R"("metadata":{"generation_model":"swe-1","request_id":"r1","created_at":"2025-01-02T03:04:07Z",)"
        R"("metrics":{"input_tokens":100,"cache_read_tokens":20,"cache_creation_tokens":null,"output_tokens":7}}})",
        kDevinMs + 2000);
    w.Node("s1", 3, R"({"role":"tool","tool_call_id":"c1","content":"<a> & \u2028 ok"})", kDevinMs + 3000);
    w.Node("s1", 4, R"({"role":"tool","content":"no call id"})", kDevinMs + 3500);
    w.Node("s1", 5,
           R"({"role":"assistant","thinking":"just thinking","tool_calls":{"x":{"id":"c2","name":"bash",)"
           R"("arguments":"\"ls\""}},"metadata":{"metrics":{}}})",
           kDevinMs + 4000);
    w.Node("s1", 6, R"({"role":"assistant","content":"","metadata":{"generation_model":"dropped"}})",
           kDevinMs + 5000);
    w.Node("s1", 7, R"({"role":"system","content":"compacted"})", kDevinMs + 6000);
    w.Node("s1", 8, "{not json", kDevinMs + 999999);
    w.Node("s1", 9, R"({"role":"user","content":"<system-reminder>only</system-reminder>"})",
           kDevinMs + 7000);
  }
  TempDir dir_;
  std::string db_;
};

TEST_F(DevinTest, BuildsTheSession) {
  ParseResult r = MustHaveSession(ParseDevinSession(db_, "s1", "box"), "s1");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "devin:s1");
  EXPECT_EQ(s.source_session_id, "s1");
  EXPECT_EQ(s.agent, "devin");
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.cwd, "/home/dev/shop");
  EXPECT_EQ(s.first_message, "fix the build");
  EXPECT_EQ(s.display_name, "  ");
  EXPECT_EQ(s.session_name, "fix the build");  // a blank title gives way
  // The dropped node at kDevinSec - 10 starts the session; the last user node
  // ends it, also dropped.
  EXPECT_EQ(timeutil::Format(s.started_at), "2025-01-02T03:03:55Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2025-01-02T03:04:12Z");
  EXPECT_EQ(s.file.path, db_ + "#s1");
  EXPECT_EQ(s.file.size, static_cast<int64_t>(std::filesystem::file_size(db_)));
  EXPECT_EQ(s.file.mtime, (kDevinMs + 60000) * 1000000);
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2025-01-02T03:04:06Z fix\nthe build",
                          "1 assistant 2025-01-02T03:04:07Z [Thinking]\nplan\n[/Thinking]\nLooking.",
                          "2 user 2025-01-02T03:04:08Z ",
                          "3 assistant 2025-01-02T03:04:09Z [Thinking]\njust thinking\n[/Thinking]",
                          "4 assistant 2025-01-02T03:04:11Z compacted"));
  EXPECT_EQ(s.message_count, 5);
  EXPECT_EQ(s.user_message_count, 1);

  const ParsedMessage& a = r.messages[1];
  EXPECT_EQ(a.model, "swe-1");
  EXPECT_EQ(a.claude_request_id, "r1");
  EXPECT_EQ(a.thinking_text, "plan");
  EXPECT_EQ(a.content_length, 8 + 4);
  ASSERT_EQ(a.tool_calls.size(), 1u);  // the call without a name is skipped
  EXPECT_EQ(a.tool_calls[0].input_json, R"({"file_path":"/a.go"})");
  EXPECT_EQ(a.tool_calls[0].file_path, "/a.go");
  EXPECT_EQ(a.tool_calls[0].category, "Read");
  EXPECT_EQ(a.context_tokens, 120);
  EXPECT_TRUE(a.has_context_tokens);
  EXPECT_EQ(a.output_tokens, 7);
  EXPECT_TRUE(a.has_output_tokens);
  // The counts under the usage reports' names; a null one is not given.
  EXPECT_EQ(a.token_usage, R"({"cache_read_input_tokens":20,"input_tokens":100,"output_tokens":7})");

  const ParsedMessage& tool = r.messages[2];
  ASSERT_EQ(tool.tool_results.size(), 1u);
  EXPECT_EQ(tool.tool_results[0].tool_use_id, "c1");
  EXPECT_EQ(tool.tool_results[0].content_raw, R"("\u003ca\u003e \u0026 \u2028 ok")");
  EXPECT_EQ(tool.tool_results[0].content_length, 12);
  EXPECT_EQ(tool.content_length, 12);

  // Tool calls as an object's values; the model of the last kept assistant;
  // empty metrics make the presence known with no counts.
  const ParsedMessage& b = r.messages[3];
  EXPECT_EQ(b.model, "swe-1");
  ASSERT_EQ(b.tool_calls.size(), 1u);
  EXPECT_EQ(b.tool_calls[0].input_json, R"("\"ls\"")");
  EXPECT_EQ(b.tool_calls[0].category, "Bash");
  EXPECT_TRUE(b.token_presence_known);
  EXPECT_FALSE(b.has_context_tokens);
  EXPECT_FALSE(b.has_output_tokens);
  EXPECT_EQ(b.token_usage, "");
  EXPECT_TRUE(r.messages[4].is_system);
  EXPECT_FALSE(r.messages[0].token_presence_known);

  EXPECT_EQ(s.total_output_tokens, 7);
  EXPECT_EQ(s.peak_context_tokens, 120);
  EXPECT_TRUE(s.aggregate_token_presence_known);
}

TEST_F(DevinTest, ListingHiddenSessionsAndErrors) {
  base::SetLogOutputDiscard();
  {
    DevinDBWriter w(db_);
    w.Session("hidden", "H", "/h", "m", kDevinSec, kDevinSec + 5, int64_t{1});
    w.Node("hidden", 0, R"({"role":"user","content":"secret"})", kDevinSec);
    w.Session("two", "T", "/t", nullptr, kDevinSec, nullptr, int64_t{2});
    w.Session("null-hidden", nullptr, "/n", nullptr, kDevinMs, kDevinMs + 60000, nullptr);
    w.Session(nullptr, "no id", "/x", nullptr, kDevinSec, kDevinSec, int64_t{0});
    w.Session("empty", "E", "/e", nullptr, kDevinSec, kDevinSec, int64_t{0});
    w.Node("empty", 0, R"({"role":"assistant","content":""})", kDevinSec);
  }
  base::Result<std::vector<DevinSessionMeta>> listed = ListDevinSessionMeta(db_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> got;
  for (const DevinSessionMeta& m : *listed) got.push_back(m.session_id + " " + std::to_string(m.file_mtime));
  // The largest update number first, equal numbers by id descending.
  EXPECT_THAT(got, ElementsAre("s1 1735787105000000000", "null-hidden 1735787105000000000",
                               "two 1735787045000000000", "empty 1735787045000000000"));
  EXPECT_TRUE((*listed)[2].last_activity.IsZero());
  EXPECT_EQ((*listed)[2].updated_at, (*listed)[2].created_at);

  // Hidden sessions are read by id.
  ParseResult hidden = MustHaveSession(ParseDevinSession(db_, "hidden", "m"), "hidden");
  EXPECT_EQ(hidden.session.first_message, "secret");
  EXPECT_FALSE(lookupDevinSessionMeta(db_, "hidden")->has_value());
  EXPECT_TRUE(lookupDevinSessionMeta(db_, "two")->has_value());
  // Nothing kept, or not in the database: no session, no error.
  EXPECT_FALSE(ParseDevinSession(db_, "empty", "m")->has_value());
  EXPECT_FALSE(ParseDevinSession(db_, "zz", "m")->has_value());
  // A NULL last activity fails the parse, as the row cannot be read.
  EXPECT_THAT(ParseDevinSession(db_, "two", "m").status().message(),
              ::testing::StartsWith("loading devin session two: sql: Scan error on column index 5"));
  const std::string missing = dir_.path() + "/none.db";
  EXPECT_EQ(ParseDevinSession(missing, "s1", "m").status().message(), "devin db not found: " + missing);
}

TEST(DevinFactsTest, EpochNumbersCandidatesAndHash) {
  struct {
    int64_t in;
    std::string want;
  } epochs[] = {
      {0, ""},
      {-5, ""},
      {kDevinSec, "2025-01-02T03:04:05Z"},
      {kDevinMs, "2025-01-02T03:04:05Z"},
      // The limit is still seconds (a date in the year 33658, beyond what an
      // instant holds here); one more is milliseconds.
      {1000000000000LL, ""},
      {1000000000001LL, "2001-09-09T01:46:40.001Z"},
  };
  for (const auto& c : epochs) EXPECT_EQ(timeutil::Format(devinUnixTime(c.in)), c.want) << c.in;

  TempDir t;
  const std::string root = t.Mkdir("devin");
  EXPECT_TRUE(devinDBPathCandidates(root).empty());
  t.Write("devin/sessions.db", "");
  t.Write("devin/cli/sessions.db", "");
  t.Mkdir("other/sessions.db");
  EXPECT_THAT(devinDBPathCandidates(root + "/"),
              ElementsAre(root + "/cli/sessions.db", root + "/sessions.db"));
  EXPECT_THAT(devinDBPathCandidates(root + "/cli"),
              ElementsAre(root + "/cli/sessions.db", root + "/sessions.db"));
  EXPECT_TRUE(devinDBPathCandidates(t.path() + "/other").empty());  // a directory is no database
  EXPECT_TRUE(devinDBPathCandidates("").empty());

  DevinSessionMeta meta;
  meta.session_id = "s";
  meta.title = "t";
  meta.created_at = timeutil::Time::FromUnix(1);
  meta.updated_at = meta.created_at;
  // python3 -c "import hashlib;print(hashlib.sha256(b's\0t\0\0\0' + b'1000000000\0-6795364578871345152\0'
  //   b'1000000000').hexdigest())"
  EXPECT_EQ(devinMetaHash(meta), "746e08b440fe52a0722786f88f1726383f996c1f95f35f946f3ed39cc247a249");
}

}  // namespace
}  // namespace tarnwick::parser
