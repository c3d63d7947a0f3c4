// OpenCode's database reader and the session builder, over databases made
// by the tests. Expected figures are worked out by hand from the rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/agent_test_util.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/opencode/opencode_test_util.h"
#include "internal/parser/sqlite_dsn.h"
#include "internal/testutil/tempdir.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MustHaveSession;
using testing::OpenCodeDBWriter;
using testutil::TempDir;

// s1: a named session with text, reasoning, tool and step-finish parts, a
// system message, a message with only a nameless tool part, and a message
// whose data is not JSON. s2: an automatic title, a project that is not in
// the project table, no start time. s3: nothing worth keeping.
void PlantSessions(OpenCodeDBWriter& w) {
  // Rows hold times in milliseconds, as the database does. Only p1 gets a project row, which s2
  // relies on below.
  w.Project("p1", "/home/dev/shop");
  w.Session("s1", "p1", nullptr, "Fix checkout", int64_t{1700000000000}, int64_t{1700000600000});
  w.Message("m1", "s1", R"({"role":"user"})", 1700000001000);
  // Equal times: the part id decides.
  w.Part("prt_2", "m1", "s1", R"({"type":"text","text":"fail?"})", 1700000001000);
  // Planted after prt_2 but expected before it, so the test fails if the parts come out in
  // insertion order.
  w.Part("prt_1", "m1", "s1", R"({"type":"text","text":"Why does checkout"})", 1700000001000);
  // The first token source of m2: input 100, output 20, cache read 5, cache write 7. The
  // step-finish parts below overwrite some of these.
  w.Message("m2", "s1",
            R"({"role":"assistant","modelID":"claude-sonnet-4","tokens":{"input":100,"output":20,)"
            R"("cache":{"read":5,"write":7}}})",
            1700000002000);
  w.Part("prt_3", "m2", "s1", R"({"type":"reasoning","text":"Look at the cart"})", 1700000002000);
  // Has both fields so that the choice shows: content must appear and text must not.
  w.Part("prt_4", "m2", "s1", R"({"type":"text","content":"Reading the cart.","text":"ignored"})",
         1700000002001);
  w.Part(
      "prt_5", "m2", "s1",
      R"({"type":"tool","tool":"read","callID":"call_1","state":{"input":{"filePath":"/home/dev/shop/cart.go"},"status":"completed"}})",
      1700000002002);
  // Replaces input with 120 and output with 30. The null cache read turns 5 into 0 and still
  // counts as given, while the absent cache write leaves 7 in place.
  w.Part("prt_6", "m2", "s1",
         R"({"type":"step-finish","tokens":{"input":120,"output":30,"cache":{"read":null}}})", 1700000002003);
  // Gives output alone, so 40 replaces 30 and input stays 120.
  w.Part("prt_7", "m2", "s1", R"({"type":"step-finish","tokens":{"output":40}})", 1700000002004);
  // A second reasoning part after the text shows that the blocks keep part order in the content
  // and are joined in thinking_text.
  w.Part("prt_8", "m2", "s1", R"({"type":"reasoning","text":"Then the total"})", 1700000002005);
  // A type the builder has no branch for; it must leave no trace in the message.
  w.Part("prt_9", "m2", "s1", R"({"type":"step-start"})", 1700000002006);
  // Dropped for its role although it has text, so the next kept message takes the ordinal it would
  // have had.
  w.Message("m3", "s1", R"({"role":"system"})", 1700000003000);
  w.Part("prt_10", "m3", "s1", R"({"type":"text","text":"system text"})", 1700000003000);
  // The model is given only in the nested form, which is read when the top-level modelID is empty.
  w.Message("m4", "s1", R"({"role":"assistant","model":{"modelID":"gpt-5"}})", 1700000004000);
  // Gives m4 no content at all. Only the tool use flag keeps the message in the session.
  w.Part("prt_11", "m4", "s1", R"({"type":"tool","tool":"","callID":"call_2"})", 1700000004000);
  // The message data does not parse, so the valid text part under it is lost together with the
  // message.
  w.Message("m5", "s1", "{not json", 1700000005000);
  w.Part("prt_12", "m5", "s1", R"({"type":"text","text":"lost"})", 1700000005000);

  // Covers several fallbacks at once: p9 has no project row, the title is an automatic one, the
  // parent is s1 and the start time is 0.
  w.Session("s2", "p9", "s1", "New session - 2025-01-02T03:04:05.678Z", int64_t{0}, int64_t{1700000700000});
  w.Message("m6", "s2", R"({"role":"user"})", 1700000650000);
  // The surrounding spaces and the line break show what the preview does to the text: the expected
  // first message is "hello world".
  w.Part("prt_13", "m6", "s2", R"({"type":"text","text":"  hello\nworld  "})", 1700000650000);
  w.Part("prt_14", "m6", "s2", R"({"type":"tool","tool":"bash","callID":"c3"})", 1700000650001);

  // Has a proper title, yet its only message is a system one. A title alone does not make a
  // session worth keeping.
  w.Session("s3", "p1", nullptr, "Only system", int64_t{1700000800000}, int64_t{1700000800000});
  w.Message("m7", "s3", R"({"role":"system"})", 1700000800000);
  w.Part("prt_15", "m7", "s3", R"({"type":"text","text":"x"})", 1700000800000);
}

// Each test gets its own directory and a freshly planted database, so a test may add rows without
// touching the others.
class OpenCodeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() + "/opencode.db";
    // The writer is local to SetUp and therefore destroyed before the test body reads the file.
    OpenCodeDBWriter w(db_);
    PlantSessions(w);
  }
  TempDir dir_;
  std::string db_;
};

// Follows s1 through all four queries and the builder; the expected values below come from the
// rows planted for m1 to m5.
TEST_F(OpenCodeDBTest, BuildsTheSessionFromItsRows) {
  ParseResult r = MustHaveSession(parseOpenCodeDBSession(db_, "s1", "laptop"), "s1");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "opencode:s1");
  EXPECT_EQ(s.source_session_id, "s1");
  EXPECT_EQ(s.agent, "opencode");
  EXPECT_EQ(s.machine, "laptop");
  EXPECT_EQ(s.cwd, "/home/dev/shop");
  // Derived from the worktree of p1, whose last path element is "shop".
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.parent_session_id, "");
  EXPECT_EQ(s.first_message, "Fix checkout");
  EXPECT_EQ(s.display_name, "Fix checkout");
  EXPECT_EQ(s.session_name, "Fix checkout");
  // 1700000000 seconds after the epoch; the update time is 600 seconds later, hence ten minutes on
  // the clock.
  EXPECT_EQ(timeutil::Format(s.started_at), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timeutil::Format(s.ended_at), "2023-11-14T22:23:20Z");
  EXPECT_EQ(s.file.path, db_ + "#s1");
  EXPECT_EQ(s.file.mtime, 1700000600000LL * 1000000);
  // The builder sets only the path and the time of the file record, so size and hash keep their
  // defaults for a database session.
  EXPECT_EQ(s.file.size, 0);
  EXPECT_EQ(s.file.hash, "");
  // m1, m2 and m4 are kept; m3 is a system message and m5 does not decode.
  EXPECT_EQ(s.message_count, 3);
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user 2023-11-14T22:13:21Z Why does checkout\nfail?",
                          "1 assistant 2023-11-14T22:13:22Z [Thinking]\nLook at the cart\n[/Thinking]\n"
                          "Reading the cart.\n[Thinking]\nThen the total\n[/Thinking]",
                          "2 assistant 2023-11-14T22:13:24Z "));
  // Tokens: the message data, then the two step-finish parts, each field
  // taking the last value given: input 120, output 40, cache read 0 (null),
  // cache write 7.
  const ParsedMessage& m2 = r.messages[1];
  EXPECT_EQ(m2.model, "claude-sonnet-4");
  EXPECT_EQ(
      m2.token_usage,
      R"({"cache_creation_input_tokens":7,"cache_read_input_tokens":0,"input_tokens":120,"output_tokens":40})");
  EXPECT_EQ(m2.output_tokens, 40);
  EXPECT_TRUE(m2.has_output_tokens);
  // Input 120 plus cache read 0 plus cache write 7; the output of 40 is not part of it.
  EXPECT_EQ(m2.context_tokens, 127);
  EXPECT_TRUE(m2.has_context_tokens);
  EXPECT_TRUE(m2.has_thinking);
  // The bare texts are joined by an empty line, without the markers that surround them in the
  // content.
  EXPECT_EQ(m2.thinking_text, "Look at the cart\n\nThen the total");
  EXPECT_EQ(m2.source_type, "message");
  EXPECT_EQ(m2.source_subtype, "assistant");
  EXPECT_EQ(m2.source_uuid, "m2");
  ASSERT_EQ(m2.tool_calls.size(), 1u);
  EXPECT_EQ(m2.tool_calls[0].tool_name, "read");
  EXPECT_EQ(m2.tool_calls[0].tool_use_id, "call_1");
  EXPECT_EQ(m2.tool_calls[0].category, "Read");
  EXPECT_EQ(m2.tool_calls[0].input_json, R"({"filePath":"/home/dev/shop/cart.go"})");
  EXPECT_EQ(m2.tool_calls[0].file_path, "/home/dev/shop/cart.go");
  // The nameless tool part: a tool use without a call, model from model.modelID.
  const ParsedMessage& m4 = r.messages[2];
  EXPECT_TRUE(m4.has_tool_use);
  EXPECT_THAT(m4.tool_calls, ::testing::IsEmpty());
  EXPECT_EQ(m4.model, "gpt-5");
  // Neither m4 nor its tool part has a tokens object, so no flag is set and the usage text stays
  // empty instead of listing zeros.
  EXPECT_FALSE(m4.has_output_tokens);
  EXPECT_FALSE(m4.has_context_tokens);
  EXPECT_EQ(m4.token_usage, "");
  // Session totals over kept messages.
  EXPECT_TRUE(s.has_total_output_tokens);
  // Only m2 carries counts, so both the total and the peak equal its own figures.
  EXPECT_EQ(s.total_output_tokens, 40);
  EXPECT_TRUE(s.has_peak_context_tokens);
  EXPECT_EQ(s.peak_context_tokens, 127);
}

// The title of s2 matches the automatic pattern and is treated as empty, which leaves the first
// user message to supply the first message and both names.
TEST_F(OpenCodeDBTest, AutomaticTitleGivesWayToTheFirstMessage) {
  ParseResult r = MustHaveSession(parseOpenCodeDBSession(db_, "s2", "m"), "s2");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.first_message, "hello world");
  EXPECT_EQ(s.display_name, "hello world");
  EXPECT_EQ(s.session_name, "hello world");
  // With p9 missing from the project table the cwd is empty, and the project falls back to
  // "unknown".
  EXPECT_EQ(s.project, "unknown");
  EXPECT_EQ(s.cwd, "");
  EXPECT_EQ(s.parent_session_id, "opencode:s1");
  // The stored start time of 0 must read as no time and not as 1 January 1970.
  EXPECT_TRUE(s.started_at.IsZero());
  // A user message with text and a tool use counts as a user message.
  EXPECT_EQ(s.user_message_count, 1);
  EXPECT_FALSE(s.has_total_output_tokens);
}

TEST_F(OpenCodeDBTest, MissingSessionsAndDatabases) {
  // Nothing worth keeping: no session and no error.
  base::Result<std::optional<ParseResult>> empty = parseOpenCodeDBSession(db_, "s3", "m");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  // Success without a value is the answer for s3; the next case, an id that is not in the table,
  // must be an error instead.
  EXPECT_FALSE(empty->has_value());
  // Not in the database: the no-rows cause survives the wrapping.
  base::Result<std::optional<ParseResult>> gone = parseOpenCodeDBSession(db_, "nope", "m");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().message(), "loading opencode session nope: sql: no rows in result set");
  EXPECT_TRUE(gone.status().Is(ErrNoRows()));
  // No database file.
  const std::string missing = dir_.path() + "/none/opencode.db";
  // The same missing path gives an error from the parse and an empty list from the listing just
  // below.
  EXPECT_EQ(parseOpenCodeDBSession(missing, "s1", "m").status().message(),
            "opencode db not found: " + missing);
  base::Result<std::vector<OpenCodeSessionMeta>> listed = ListOpenCodeSessionMeta(missing);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::IsEmpty());
  // Not a database at all.
  TempDir junk_dir;
  // The file exists, so the not-found branch is passed, but 4096 bytes of 'x' do not form a SQLite
  // header.
  const std::string junk_db = junk_dir.Write("opencode.db", std::string(4096, 'x'));
  base::Result<std::optional<ParseResult>> bad = parseOpenCodeDBSession(junk_db, "s1", "m");
  ASSERT_FALSE(bad.ok());
  // Checks only a word common to the error texts, so it holds whether the failure shows at the
  // open or at the first query.
  EXPECT_THAT(bad.status().message(), HasSubstr("opencode"));
  EXPECT_FALSE(bad.status().Is(ErrNoRows()));
}

// Compares the listing with the single-session lookups of the update time; both must give the
// stored milliseconds times 1000000.
TEST_F(OpenCodeDBTest, ListingAndUpdateTimes) {
  base::Result<std::vector<OpenCodeSessionMeta>> listed = ListOpenCodeSessionMeta(db_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> got;
  for (const OpenCodeSessionMeta& m : *listed) {
    got.push_back(m.session_id + " " + std::to_string(m.file_mtime) + " " + m.virtual_path);
  }
  // s3 is listed although parsing it yields nothing, because the listing reads the session table
  // alone and never looks at messages.
  EXPECT_THAT(got,
              ElementsAre("s1 1700000600000000000 " + db_ + "#s1", "s2 1700000700000000000 " + db_ + "#s2",
                          "s3 1700000800000000000 " + db_ + "#s3"));
  EXPECT_EQ(*openCodeSQLiteSessionMtime(db_, "s2"), 1700000700000LL * 1000000);
  // An unknown session and a missing database both give 0 without an error.
  EXPECT_EQ(*openCodeSQLiteSessionMtime(db_, "nope"), 0);
  EXPECT_EQ(*openCodeSQLiteSessionMtime(dir_.path() + "/none.db", "s1"), 0);
  // Reaches the same time through the virtual path, with the part after "#" as the session id.
  EXPECT_EQ(*OpenCodeSourceMtime(db_ + "#s3"), 1700000800000LL * 1000000);
}

// One damaged row used to end the listing, and with it every OpenCode
// session at every sync. Now a NULL time reads as no time and a row without
// an id is passed over.
TEST_F(OpenCodeDBTest, ADamagedListingRowHidesNothingElse) {
  // The damaged rows make the listing write its log line, which is discarded here.
  base::SetLogOutputDiscard();
  {
    // The inner block destroys the writer before the listing opens the database.
    OpenCodeDBWriter w(db_);
    w.Session("s4", "p1", nullptr, "No time", int64_t{1700000900000}, nullptr);
    // A NULL id and an empty id are separate cases for the reader, and both rows must be passed
    // over.
    w.Session(nullptr, "p1", nullptr, "No id", int64_t{1}, int64_t{2});
    w.Session("", "p1", nullptr, "Empty id", int64_t{1}, int64_t{2});
  }
  base::Result<std::vector<OpenCodeSessionMeta>> listed = ListOpenCodeSessionMeta(db_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  std::vector<std::string> got;
  for (const OpenCodeSessionMeta& m : *listed)
    got.push_back(m.session_id + " " + std::to_string(m.file_mtime));
  // The two rows without an id are gone, and s4 remains with time 0 because its update time is
  // NULL.
  EXPECT_THAT(
      got, ElementsAre("s1 1700000600000000000", "s2 1700000700000000000", "s3 1700000800000000000", "s4 0"));
  // The damaged session itself still fails alone when parsed.
  EXPECT_THAT(parseOpenCodeDBSession(db_, "s4", "m").status().message(),
              HasSubstr("loading opencode session s4: "));
}

// Only the exact automatic form counts as no title. A missing millisecond part, a suffix or a
// prefix makes it a title to keep, unchanged.
TEST(OpenCodeTitleTest, DefaultTitles) {
  struct {
    std::string title, want;
  } cases[] = {
      {"New session - 2025-01-02T03:04:05.678Z", ""},
      {"Child session - 2025-01-02T03:04:05.678Z", ""},
      {"New session - 2025-01-02T03:04:05Z", "New session - 2025-01-02T03:04:05Z"},  // no milliseconds
      {"New session - 2025-01-02T03:04:05.678Z (copy)", "New session - 2025-01-02T03:04:05.678Z (copy)"},
      {"My New session - 2025-01-02T03:04:05.678Z", "My New session - 2025-01-02T03:04:05.678Z"},
      {"Refactor the cart", "Refactor the cart"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nonDefaultOpenCodeTitle(c.title), c.want) << c.title;
}

// The first numbers of each case are the expected values, then come the presence flags. In the
// third case a later null resets input from 3 to 0 but leaves it marked as present, and cache
// write 4 survives.
TEST(OpenCodeTokensTest, LaterSourcesOverwriteFieldByField) {
  struct {
    std::vector<std::string_view> sources;
    int64_t input, output, cache_read, cache_write;
    bool has_input, has_output, has_read, has_write, found;
  } cases[] = {
      {{R"({"tokens":{"output":9}})"}, 0, 9, 0, 0, false, true, false, false, true},
      {{R"({"x":1})", R"({"tokens":{}})"}, 0, 0, 0, 0, false, false, false, false, false},
      {{R"({"tokens":{"input":3,"cache":{"write":4}}})", R"({"tokens":{"input":null}})"},
       0,
       0,
       0,
       4,
       true,
       false,
       false,
       true,
       true},
      {{R"({"tokens":{"input":3}})", "not json", R"({"tokens":{"input":5,"cache":{"read":6}}})"},
       5,
       0,
       6,
       0,
       true,
       false,
       true,
       false,
       true},
  };
  // The second case has a tokens object without counts, which must not set found. The last has an
  // undecodable source in the middle: it is passed over, then input 5 replaces 3 and cache read 6
  // is added.
  for (const auto& c : cases) {
    const openCodeTokenFields t = collectOpenCodeTokenFields(c.sources);
    EXPECT_EQ(t.input, c.input);
    EXPECT_EQ(t.output, c.output);
    EXPECT_EQ(t.cache_read, c.cache_read);
    EXPECT_EQ(t.cache_write, c.cache_write);
    EXPECT_EQ(t.has_input, c.has_input);
    EXPECT_EQ(t.has_output, c.has_output);
    EXPECT_EQ(t.has_cache_read, c.has_read);
    EXPECT_EQ(t.has_cache_write, c.has_write);
    EXPECT_EQ(t.found, c.found);
  }
}

// Calls the builder directly, without a database. The title is 314 characters: 310 letters with
// two spaces on each side.
TEST(OpenCodeBuilderTest, LongTitleIsCutOnlyForTheFirstMessage) {
  const std::string title = "  " + std::string(310, 'x') + "  ";
  openCodeSessionRow row{"s", "", "", title, 0, 0};
  std::vector<openCodeMessageRow> messages = {{"m", R"({"role":"user"})", 5}};
  openCodePartsMap parts;
  // The map key must equal the message id "m"; without this part the message would be blank and
  // the result nullopt.
  parts["m"].push_back({"p", "m", R"({"type":"text","text":"hi"})", 5});
  std::optional<ParseResult> r = buildOpenCodeParsedSession("", "src", 7, "mach", parts, row, messages);
  ASSERT_TRUE(r.has_value());
  // The cut keeps 300 letters and adds "...", and the leading spaces do not count towards the 300.
  // The names are trimmed but keep all 310 letters.
  EXPECT_EQ(r->session.first_message, std::string(300, 'x') + "...");
  EXPECT_EQ(r->session.display_name, std::string(310, 'x'));
  EXPECT_EQ(r->session.session_name, std::string(310, 'x'));
  // The builder takes the time in nanoseconds already and passes it on, so 7 stays 7.
  EXPECT_EQ(r->session.file.mtime, 7);
}

}  // namespace
}  // namespace tarnwick::parser
