// The symbols joined to a message's words: a text that holds a typed
// phrase holds every join the phrase needs, whatever surrounds it; texts
// that hold the phrase's words only, with other symbols or none, lack one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/search_internal.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {
namespace {

bool MayHold(std::string_view text, std::string_view literal) {
  const std::vector<uint16_t> has = MessageJoins(text), needs = RequiredJoins(literal);
  return std::includes(has.begin(), has.end(), needs.begin(), needs.end());
}

// Pieces texts are made of: words short and long (one of 40+ bytes without
// a blank), letters of both cases, digits, a word beyond ASCII, symbols
// alone and in runs, blanks and control bytes.
const char* const kPieces[] = {
    "a",    "to",   "the",  "The",  "error", "ERROR", "fails", "because", "user", "id",  "read",
    "file", "page", "size", "x1",   "42",    "é",     "控制器", "configuration_loader_for_the_whole_cluster",
    "-",    "_",    ".",    ":",    "#",     "/",     "++",    "::",      "--",   "(",   ")",
    "\"",   "'",    ",",    " ",    "  ",    "\n",    "\t",    " - ",     ": ",   ". ", "\x01",
};

std::string RandomText(std::mt19937& rng, size_t pieces) {
  std::string out;
  for (size_t i = 0; i < pieces; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

// Whether the literal search would take `s` as typed: a symbol in it, and
// no blank at either end.
bool TakenAsTyped(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  if (s.empty() || blank(s.front()) || blank(s.back())) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !blank(c) && !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')))
      return true;
  }
  return false;
}

TEST(JoinsTest, ATextThatHoldsAPhraseHoldsItsJoins) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t checked = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomText(rng, 1 + rng() % 40);
    // A part of the text, from any byte to any byte (a word cut in two
    // included), in the case typed or another.
    for (int k = 0; k < 8; ++k) {
      const size_t from = rng() % text.size();
      std::string literal = text.substr(from, 1 + rng() % (text.size() - from));
      if (rng() % 3 == 0) {
        for (char& c : literal) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      if (!TakenAsTyped(literal) || !HoldsSubstring(text, literal)) continue;
      ++checked;
      ASSERT_TRUE(MayHold(text, literal)) << "text " << ::testing::PrintToString(text) << " literal "
                                          << ::testing::PrintToString(literal);
    }
    // A phrase made apart, that the text may hold by chance.
    const std::string literal = RandomText(rng, 1 + rng() % 4);
    if (TakenAsTyped(literal) && HoldsSubstring(text, literal)) {
      ASSERT_TRUE(MayHold(text, literal)) << "text " << ::testing::PrintToString(text) << " literal "
                                          << ::testing::PrintToString(literal);
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(JoinsTest, ShapesAsTypedAndTheirLookAlikes) {
  // Each shape in texts that hold it as real records wrap it, and in texts
  // that hold its words without it (side by side, with another symbol, in
  // another order).
  struct {
    std::string literal;
    std::vector<std::string> holding, lacking;
  } cases[] = {
      {"error:",
       {"ERROR: disk full", "build_output_of_the_whole_configuration_loader error:\n  at main"},
       {"error disk full", "an error. again", "(error) :", "error :"}},
      {"a:", {"data: 1", "a: b"}, {"a b", "a : b", "a. b"}},
      {"to:", {"reply to: me", "goto: label"}, {"to me", "to , me"}},
      {"the.", {"fix the.", "see the.config_loader_for_the_whole_cluster_and_more"}, {"the end", "the, end"}},
      {"#the", {"#the heading", "issue#the_configuration_loader_for_the_whole_cluster"}, {"the # heading", "# the"}},
      {"the-the", {"the-the", "see the-the-end"}, {"the the", "the - the", "the_the"}},
      {"to-the", {"back to-the-future", "goto-theme"}, {"to the", "to_the", "to -the"}},
      {"fails-because", {"fails-because", "test_fails-because_of_the_configuration_loader_timing"},
       {"fails because", "fails, because", "fails_because", "because-fails"}},
      {"the_the", {"the_the", "call the_then()"}, {"the the", "the-the"}},
      // A gap's joins stand alone: "the-the the" may hold it, and is read.
      {"the-the-the", {"the-the-the", "x the-the-the-y"}, {"the the the", "the_the_the", "the.the.the"}},
      {"user-id", {"the user-id header", "superuser-identity"}, {"user id", "user_id", "id-user"}},
      {"read_file", {"called read_file()", "src/tools/read_file_for_the_configuration_loader.rs"},
       {"read file", "read-file", "file_read"}},
      {"page.size", {"page.size = 10", "config.page.sizes"}, {"page size", "page_size", "size.page"}},
      // Only a gap's first byte is kept after a word: "c+" may hold it.
      {"c++", {"in C++ and c++20", "abc++"}, {"c + +", "c, ++", "c"}},
      {"-C", {"git -C repo", "python -c 1"}, {"C-", "git - C"}},
      {"claude-code setup", {"the claude-code setup"}, {"claude code setup", "claude_code setup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_FALSE(RequiredJoins(c.literal).empty());
    for (const std::string& text : c.holding) {
      SCOPED_TRACE(text);
      ASSERT_TRUE(HoldsSubstring(text, c.literal));
      EXPECT_TRUE(MayHold(text, c.literal));
    }
    for (const std::string& text : c.lacking) {
      SCOPED_TRACE(text);
      ASSERT_FALSE(HoldsSubstring(text, c.literal));
      EXPECT_FALSE(MayHold(text, c.literal));
    }
  }
}

TEST(JoinsTest, PhrasesThatTellNothing) {
  // No symbol beside a word of the phrase (a blank between them), or no
  // word: every text may hold them.
  for (const char* literal : {"error (", "--", "a - b", "\" \""}) {
    SCOPED_TRACE(literal);
    EXPECT_TRUE(RequiredJoins(literal).empty());
    EXPECT_TRUE(MayHold("nothing alike", literal));
  }
  // Text without a symbol has no joins.
  EXPECT_TRUE(MessageJoins("plain words only\nand lines\tand tabs").empty());
  EXPECT_TRUE(MessageJoins("").empty());
}

// The lists as written and read back, on a table of their own: ids given
// out of order or twice, two writes whose lists begin at the same id (the
// second merged into the first's row), and a list that does not decode.
TEST(JoinListsTest, ExcludesTheMessagesNoListHolds) {
  auto opened = sql::Conn::Open(":memory:", sql::ConnOptions{});
  ASSERT_TRUE(opened.ok());
  sql::Conn conn = std::move(opened).value();
  ASSERT_TRUE(conn.ExecScript("CREATE TABLE stats (key TEXT PRIMARY KEY, value INTEGER);"
                              "CREATE TABLE messages (id INTEGER PRIMARY KEY);")
                  .ok());
  ASSERT_TRUE(conn.ExecScript(kJoinsSchema).ok());
  ASSERT_TRUE(conn.ExecScript("INSERT INTO stats VALUES ('message_joins_through', 90)").ok());
  // Join 7 on ids 10, 12, 20, 30 (20 given first by another list); join 9
  // on 12, 30 and 95 (above the mark).
  {
    JoinLists lists;
    lists.Add(20, {7});
    lists.Add(10, {7, 9});
    lists.Add(10, {7});
    lists.Add(12, {7, 9});
    ASSERT_TRUE(lists.Flush(conn, "message_joins").ok());
    lists.Add(10, {9});  // the same first id as a row already written
    lists.Add(30, {7, 9});
    lists.Add(95, {9});
    ASSERT_TRUE(lists.Flush(conn, "message_joins").ok());
  }
  std::set<std::pair<uint16_t, int64_t>> listed;
  ASSERT_TRUE(ForEachListedJoin(conn, [&](uint16_t j, int64_t id) { listed.emplace(j, id); }).ok());
  EXPECT_EQ(listed, (std::set<std::pair<uint16_t, int64_t>>{
                        {7, 10}, {7, 12}, {7, 20}, {7, 30}, {9, 10}, {9, 12}, {9, 30}, {9, 95}}));
  struct {
    std::vector<uint16_t> required;
    std::set<int64_t> maybe;  // of ids 1..100
  } cases[] = {
      {{7}, {10, 12, 20, 30, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100}},
      {{7, 9}, {10, 12, 30, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100}},
      {{8}, {91, 92, 93, 94, 95, 96, 97, 98, 99, 100}},
      {{}, {}},  // tells nothing: everything may hold it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.required));
    std::vector<uint8_t> found(100, 0);
    found[0] = 2;  // known already: left alone
    auto excluded = ExcludeWithoutJoins(conn, c.required, 1, found);
    ASSERT_TRUE(excluded.ok()) << excluded.status().message();
    for (int64_t id = 2; id <= 100; ++id) {
      const bool maybe = c.required.empty() || c.maybe.contains(id);
      EXPECT_EQ(found[static_cast<size_t>(id - 1)], maybe ? 0 : 1) << id;
    }
    EXPECT_EQ(found[0], 2);
  }
  // A list that does not decode (a delta cut short) tells nothing.
  ASSERT_TRUE(conn.ExecScript("INSERT INTO message_joins VALUES (5, 40, 41, x'80')").ok());
  std::vector<uint8_t> found(100, 0);
  auto excluded = ExcludeWithoutJoins(conn, {5}, 1, found);
  ASSERT_TRUE(excluded.ok());
  EXPECT_EQ(*excluded, 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), 0), 100);
  EXPECT_FALSE(ForEachListedJoin(conn, [](uint16_t, int64_t) {}).ok());
}

}  // namespace
}  // namespace tarnwick::db
