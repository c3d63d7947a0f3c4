/*
 * Checks the run listing and its cursor against a real index, with rows written through a side
 * connection at chosen creation times. The cursor secret is fixed before each test, so expected
 * cursors can be signed by hand and compared as text. One test follows next_cursor from page to
 * page, one runs a table of filters and page sizes, and one feeds damaged or foreign cursors to
 * both the decoder and the listing. A new RunLedger is made for each call, so the paging state is
 * carried by the cursor alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/runs.h"

namespace tarnwick::db {
namespace {

using testing::Exec;

class RunListTest : public testing::DBTest {
 protected:
  // The base SetUp has to run first, because db_ is used right after it. The secret must stay the
  // same text as the one in Signed, or the hand-made cursors stop matching.
  void SetUp() override {
    testing::DBTest::SetUp();
    db_->SetCursorSecret("secret-one");
  }
  void AddRun(std::string_view id, std::string_view created, std::string_view kind = "chat",
              std::string_view status = "completed", std::optional<std::string> session = std::nullopt) {
    sql::Conn side = Side();
    // created_at is given explicitly instead of being left to the table, since the tests depend on
    // exact times and on ties between them.
    Exec(side,
         "INSERT INTO runs (id, kind, backend, status, agent_session_ref, created_at) VALUES (?, ?, 'cloud', "
         "?, ?, ?)",
         {id, kind, status, session, created});
  }
  std::vector<std::string> IDs(const RunPage& page) {
    std::vector<std::string> ids;
    for (const db::Run& r : page.runs) ids.push_back(r.id);
    return ids;
  }
  // The cursor's payload part re-signed under the current secret.
  std::string Signed(std::string_view payload) {
    return base::Base64UrlEncode(payload) + "." +
           base::Base64UrlEncode(base::HmacSha256("secret-one", payload));
  }
};

// Three rows share one millisecond and go in as b, c, a, so neither the time nor the insertion
// order can explain the expected c, b, a; only the descending id can.
TEST_F(RunListTest, PagesOverRunsOfTheSameMillisecond) {
  const std::string same = "2026-03-01T10:00:00.123Z";
  AddRun("b", same);
  AddRun("c", same);
  AddRun("a", same);
  AddRun("older", "2026-03-01T09:59:59.999Z");
  AddRun("newest", "2026-03-01T10:00:00.124Z");

  // Walk with pages of one: first, middle and last pages.
  std::vector<std::string> walked;
  std::string cursor;
  // Five rows need five pages of one, and the fifth leaves the cursor empty. The bound of ten ends
  // the loop should a cursor never run out.
  for (int page = 0; page < 10; ++page) {
    auto got = RunLedger(*db_).ListRuns(RunFilter{.limit = 1, .cursor = cursor});
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_EQ(got->runs.size(), 1u);
    walked.push_back(got->runs[0].id);
    cursor = got->next_cursor;
    if (cursor.empty()) break;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"newest", "c", "b", "a", "older"}));

  // The cursor's content, hand-checked: JSON keys in order s, c, i.
  auto second = RunLedger(*db_).ListRuns(RunFilter{.limit = 2});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(IDs(*second), (std::vector<std::string>{"newest", "c"}));
  EXPECT_EQ(second->next_cursor, Signed(R"({"s":"runs","c":"2026-03-01T10:00:00.123Z","i":"c"})"));

  // Exactly a page of rows left: no further cursor.
  auto rest = RunLedger(*db_).ListRuns(RunFilter{.limit = 3, .cursor = second->next_cursor});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(IDs(*rest), (std::vector<std::string>{"b", "a", "older"}));
  EXPECT_EQ(rest->next_cursor, "");
}

TEST_F(RunListTest, FiltersAndPageSizes) {
  // Sixty January rows, one per second, and four February rows make 64 in all. The February rows
  // are newer, so an unfiltered listing starts with insight-done-s.
  for (int i = 0; i < 60; ++i)
    AddRun(fmt::format("r{:02d}", i), fmt::format("2026-01-01T00:00:{:02d}.000Z", i));
  AddRun("chat-done-s", "2026-02-01T00:00:00.000Z", "chat", "completed", "S");
  AddRun("chat-done-t", "2026-02-01T00:00:01.000Z", "chat", "completed", "T");
  AddRun("chat-failed-s", "2026-02-01T00:00:02.000Z", "chat", "failed", "S");
  AddRun("insight-done-s", "2026-02-01T00:00:03.000Z", "insight", "completed", "S");
  struct Case {
    const char* name;
    RunFilter filter;
    size_t want_count;
    std::string want_first;
    bool want_more;
  };
  // The default of 50 leaves 14 of the 64 rows, so a cursor is expected. The 501 is cut to 500,
  // still more than 64, so every row comes back without one. A limit of 64 is the edge where the
  // probe finds nothing.
  const std::vector<Case> cases = {
      {"no filter, default size", {}, 50, "insight-done-s", true},
      {"negative size", {.limit = -1}, 50, "insight-done-s", true},
      {"size above the bound", {.limit = 501}, 64, "insight-done-s", false},
      {"exactly all rows", {.limit = 64}, 64, "insight-done-s", false},
      {"kind", {.kind = "insight"}, 1, "insight-done-s", false},
      {"kind, status and session",
       {.kind = "chat", .status = "completed", .agent_session_ref = "S"},
       1,
       "chat-done-s",
       false},
      {"status", {.status = "failed"}, 1, "chat-failed-s", false},
      {"session", {.agent_session_ref = "S"}, 3, "insight-done-s", false},
      {"exact values only", {.kind = "Chat"}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunLedger(*db_).ListRuns(c.filter);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->runs.size(), c.want_count);
    // The "Chat" case returns no rows, so there is no first id to compare.
    if (!got->runs.empty()) {
      EXPECT_EQ(got->runs[0].id, c.want_first);
    }
    EXPECT_EQ(!got->next_cursor.empty(), c.want_more);
  }
}

TEST_F(RunListTest, BadCursors) {
  AddRun("a", "2026-03-01T10:00:00.123Z");
  const std::string good = RunLedger(*db_).EncodeRunCursor("2026-03-01T10:00:00.123Z", "a");
  const size_t dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string sig = good.substr(dot + 1);
  std::string flipped = payload;
  // Swapping in another letter of the alphabet keeps the base64 valid while the decoded bytes
  // change, so the refusal has to come from the signature check. The choice between 'A' and 'B'
  // makes sure the character really differs.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // Signed under the same secret, so it passes the signature check and is refused by the check of
  // the cursor's values.
  const std::string session_cursor = db_->EncodeCursor("2026-03-01T10:00:00Z", "a", 3);
  struct Case {
    const char* name;
    std::string cursor;
    std::string want;
  };
  // The expected text shows which check refused the cursor, and so pins the order: dot count,
  // payload base64, signature base64, signature, JSON, values. The padded payload, for instance,
  // must fail as base64 before any signature is compared. '+' and '/' belong to the standard
  // base64 alphabet, not to the URL one.
  const std::vector<Case> cases = {
      {"a changed payload byte", flipped + "." + sig, "invalid cursor: run cursor signature mismatch"},
      {"a changed signature byte", payload + "." + (sig[0] == 'A' ? "B" : "A") + sig.substr(1),
       "invalid cursor: run cursor signature mismatch"},
      {"two dots", good + ".x", "invalid cursor: invalid run cursor format"},
      {"no dot", payload, "invalid cursor: invalid run cursor format"},
      {"padded payload", payload + "=." + sig,
       "invalid cursor: invalid run cursor payload: illegal base64 data"},
      {"padded signature", payload + "." + sig + "=",
       "invalid cursor: invalid run cursor signature: illegal base64 data"},
      {"plus in the payload", "+" + payload.substr(1) + "." + sig,
       "invalid cursor: invalid run cursor payload: illegal base64 data"},
      {"slash in the signature", payload + ".\x2f" + sig.substr(1),
       "invalid cursor: invalid run cursor signature: illegal base64 data"},
      {"a session cursor", session_cursor, "invalid cursor: invalid run cursor values"},
      {"another scope", Signed(R"({"s":"tasks","c":"x","i":"y"})"),
       "invalid cursor: invalid run cursor values"},
      {"no id", Signed(R"({"s":"runs","c":"x"})"), "invalid cursor: invalid run cursor values"},
      {"signed but not JSON", Signed("runs"),
       "invalid cursor: invalid run cursor json: invalid character in run cursor payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = RunLedger(*db_).DecodeRunCursor(c.cursor);
    ASSERT_FALSE(decoded.ok());
    // The sentinel and the full text are checked apart: the first is what callers match on, the
    // second is what a reader sees.
    EXPECT_TRUE(decoded.status().Is(kErrInvalidCursor));
    EXPECT_EQ(decoded.status().message(), c.want);
    // The listing refuses it the same way, before any query.
    auto listed = RunLedger(*db_).ListRuns(RunFilter{.cursor = c.cursor});
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.status().Is(kErrInvalidCursor));
    EXPECT_EQ(listed.status().message(), c.want);
  }

  auto ok = RunLedger(*db_).DecodeRunCursor(good);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->created_at, "2026-03-01T10:00:00.123Z");
  EXPECT_EQ(ok->id, "a");
  // A new secret (a restart without a configured one) voids old cursors.
  db_->SetCursorSecret("secret-two");
  // The same cursor decoded a moment ago, so the changed secret alone accounts for the mismatch.
  EXPECT_EQ(RunLedger(*db_).DecodeRunCursor(good).status().message(),
            "invalid cursor: run cursor signature mismatch");
}

}  // namespace
}  // namespace tarnwick::db
