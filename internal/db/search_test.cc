/*
 * Checks search from the bottom up: first the pure text helpers, through tables of inputs and
 * wanted outputs, then whole searches against a database that a fixture fills. The fixture's three
 * sessions a, b and c end in the order b, c, a (newest first), and the database tests rely on that
 * order and on which messages mention "database". Message search runs with its ranked path on and
 * off, and several content searches run in both substring and regex mode, wanting the same hits
 * each way. Bad requests are told from other failures by whether the status carries a
 * SearchInputError.
 */
#include "internal/db/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/db/db_test_util.h"
#include "internal/db/search_internal.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

TEST(SearchHelpersTest, PureFunctions) {
  // Text with a space gains quotes and so becomes one FTS5 phrase. Text already in quotes and a
  // single bare word pass through, so preparing a quoted query again does not nest the quotes.
  EXPECT_EQ(PrepareFTSQuery("two words"), "\"two words\"");
  EXPECT_EQ(PrepareFTSQuery("\"already quoted\""), "\"already quoted\"");
  EXPECT_EQ(PrepareFTSQuery("single"), "single");
  // The backslash is doubled as well as % and _ being escaped. Left single, it would act as the
  // escape for whatever follows it in the pattern.
  EXPECT_EQ(EscapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");

  // A wanted prefix is text that every match must start with, so it may be too short but not too
  // long. In "hel+o" one l is certain, which gives "hel"; in "hello?" the o may be missing, which
  // gives "hell". "ab{2}" gives up b altogether, which is merely less selective. Alternation and
  // (?i) leave no fixed literal, so the prefix is empty.
  struct {
    std::string pattern, want;
  } prefixes[] = {
      {"hello", "hello"}, {"hel+o", "hel"}, {"hello?", "hell"},  {"ab*c", "a"}, {"^abc\\.d", "abc.d"},
      {"a|b", ""},        {"(?i)abc", ""},  {"\\d+abc", ""},     {"[ab]c", ""}, {"ab{2}", "a"},
      {"é+x", "é"},       {".*", ""},       {"foo(bar)", "foo"},
  };
  for (const auto& c : prefixes) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(RegexLiteralPrefix(c.pattern), c.want);
  }

  // Snippets never cut a multi-byte character and keep 60 bytes of context.
  std::string text = std::string(70, 'x') + "é" + std::string(10, 'y') + "MATCH" + std::string(100, 'z');
  // MATCH starts at byte 82 (70 + 2 + 10), so its context runs from byte 22 to byte 147. The limit
  // of 125 checked below is 60 + 5 + 60.
  size_t at = text.find("MATCH");
  std::string snip = BuildSnippet(text, at, at + 5);
  EXPECT_LE(snip.size(), 125u);
  EXPECT_NE(snip.find("MATCH"), std::string::npos);
  std::string multi = "ééééééééééééééééééééééééééééééééééééééééX";  // 2-byte runes
  std::string s2 = BuildSnippet(multi, multi.size() - 1, multi.size());
  EXPECT_EQ(s2.size() % 2, 1u);  // whole runes plus "X"
  EXPECT_EQ(SubstringSnippet("Voilà ÉTÉ chaud", "été"), "Voilà ÉTÉ chaud");
  // A needle that does not occur still yields the text rather than an empty snippet.
  EXPECT_EQ(SubstringSnippet("abc", "zzz"), "abc");
}

TEST(SearchQueryTest, TypedTextBecomesQuotedStrings) {
  // The typed text and the FTS5 expression wanted for it. A row with an empty match has nothing to
  // search for, and its notice says why. The substring field is filled only for a single phrase
  // made wholly of CJK characters: a space, a Latin word, the full stop 。 or a second term leaves
  // it empty, while a trailing * is dropped from it. The NUL row gives its length because a plain
  // literal would end at the NUL.
  struct {
    std::string typed, match;
    bool single;
    std::string substring, notice;
  } cases[] = {
      {"main.go", "\"main.go\"", true, "", ""},
      {"user:auth", "\"user:auth\"", true, "", ""},
      {"--dry-run", "\"--dry-run\"", true, "", ""},
      {"\"unbalanced", "\"\"\"unbalanced\"", true, "", ""},
      {"say\"hi\"", "\"say\"\"hi\"\"\"", true, "", ""},
      {"\"fails because\"", "\"fails because\"", true, "", ""},
      {"err*", "\"err\"*", true, "", ""},
      {"err**", "\"err\"*", true, "", ""},
      {"\"fails bec\"*", "\"fails bec\"*", true, "", ""},
      {"mid*dle", "\"mid*dle\"", true, "", ""},
      {"\"a b\" AND c", "\"a b\" AND \"c\"", false, "", ""},
      {"\"a\" OR b NOT c", "\"a\" OR \"b\" NOT \"c\"", false, "", ""},
      {"\"a\" and b", "\"a\" \"and\" \"b\"", false, "", ""},
      {"\"a\"\"b\"", "\"a\" \"b\"", false, "", ""},
      {"\"a\" ( b", "\"a\" \"b\"", false, "", ""},
      {std::string("a\0b", 3), "\"a\" \"b\"", false, "", ""},
      {"AND", "\"AND\"", true, "", "AND was searched as a word: AND, OR and NOT join two terms"},
      {"\"x\" OR", "\"x\" \"OR\"", false, "", "OR was searched as a word: AND, OR and NOT join two terms"},
      {"NOT x", "\"NOT\" \"x\"", false, "", "NOT was searched as a word: AND, OR and NOT join two terms"},
      {"a OR OR b", "\"a\" \"OR\" OR \"b\"", false, "",
       "OR was searched as a word: AND, OR and NOT join two terms"},
      {"*", "", false, "", "nothing to search for: * marks a prefix after a word, as in err*"},
      {"(", "", false, "", "nothing to search for: the query holds no letters or digits"},
      {"\"", "", false, "", "nothing to search for: the query holds no letters or digits"},
      {"\"( )\" *", "", false, "", "nothing to search for: the query holds no letters or digits"},
      {"控制器", "\"控制器\"", true, "控制器", ""},
      {"\"这个 button\"", "\"这个 button\"", true, "", ""},
      {"\"控制器。\"", "\"控制器。\"", true, "", ""},
      {"人々", "\"人々\"", true, "人々", ""},
      {"加号*", "\"加号\"*", true, "加号", ""},
      {"파일", "\"파일\"", true, "파일", ""},
      {"\"控制器\" OR \"加号\"", "\"控制器\" OR \"加号\"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Quoting turns characters such as : and - into plain text instead of FTS5 syntax, and a quote
    // inside a word is doubled. AND, OR and NOT stay operators only in capitals and between two
    // terms. In "a OR OR b" the first OR has no term after it, so it becomes the word "OR", and
    // the second then joins that word to "b".
    TypedSearch q = ParseSearchQuery(c.typed);
    EXPECT_EQ(q.match, c.match);
    EXPECT_EQ(q.single_phrase, c.single);
    // The star of a prefix search stands outside the closing quote, so it is the last character of
    // the match: "err"* is a prefix search, while "mid*dle" ends in a quote and is not. "err**"
    // collapses to a single star.
    EXPECT_EQ(q.prefix, c.single && c.match.ends_with("*"));
    EXPECT_EQ(q.substring, c.substring);
    EXPECT_EQ(q.notice, c.notice);
  }
}

TEST(SearchQueryTest, FtsRefusalsAreTheRequestsFault) {
  // An in-memory database is enough here, since only SQLite's error texts are wanted and no rows
  // are needed. The table must exist before the cases below are built, because their queries run
  // while the array is initialised.
  auto conn = sql::Conn::Open(":memory:", {});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE(conn->Exec("CREATE VIRTUAL TABLE t USING fts5(body)").ok());
  // SQLite's own refusals, as a search meets them.
  auto searching = [&](std::string_view sql) {
    // Wrap puts "searching: " before the message. AsQueryError therefore has to look through the
    // wrapping to find SQLite's own error.
    return base::Status::Wrap(conn->QueryInt(sql).status(), "searching");
  };
  // Each status with the message wanted after AsQueryError and whether it should count as bad
  // input. For a refused query the "searching: " and "fts5: " parts give way to "invalid search
  // query: ". A missing column and a locked database keep their wrapped text and stay ordinary
  // errors.
  struct {
    base::Status st;
    std::string message;
    bool input;
  } cases[] = {
      {searching("SELECT COUNT(*) FROM t WHERE t MATCH '.'"), "invalid search query: syntax error near \".\"",
       true},
      {searching("SELECT COUNT(*) FROM t WHERE t MATCH '\"open'"),
       "invalid search query: unterminated string", true},
      {searching("SELECT COUNT(*) FROM t WHERE t MATCH 'code:x'"), "searching: no such column: code", false},
      {base::Status::Wrap(base::Status::Error("database is locked"), "searching"),
       "searching: database is locked", false},
      // The same texts from anywhere but SQLite are no refusal of the query.
      {base::Status::Wrap(base::Status::Error("fts5: syntax error near \".\""), "searching"),
       "searching: fts5: syntax error near \".\"", false},
      {base::Status::Wrap(base::Status::Error("unterminated string"), "searching"),
       "searching: unterminated string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::Status got = AsQueryError(c.st);
    EXPECT_EQ(got.message(), c.message);
    // As returns null when the status carries no SearchInputError. Checking the type as well as
    // the text matters, because the last two cases differ from real refusals only in where the
    // error came from.
    EXPECT_EQ(got.As<SearchInputError>() != nullptr, c.input);
  }
}

TEST(SearchQueryTest, CJKRunsOfAText) {
  // Runs are joined by newlines, so words apart in the text cannot form a false match across the
  // gap. A comma, a space, a Latin letter and the full stop 。 all end a run, whereas the
  // repetition mark 々 belongs to one.
  EXPECT_EQ(CJKRuns("abc这个加号, 控制器x파일이 없습니다。人々"), "这个加号\n控制器\n파일이\n없습니다\n人々");
  // The long-vowel mark ー counts as part of a run, as do both kana scripts.
  EXPECT_EQ(CJKRuns("コントローラーを直した"), "コントローラーを直した");
  EXPECT_EQ(CJKRuns("plain text, é and ü"), "");
  // Runs after and between long stretches of ASCII, of every length around
  // the eight bytes read at a time.
  for (size_t n = 1; n <= 17; ++n) {
    const std::string ascii(n, 'a');
    SCOPED_TRACE(n);
    EXPECT_EQ(CJKRuns(ascii + "控制器" + ascii + "加号" + ascii), "控制器\n加号");
    // é is not ASCII but not CJK either, so leaving the ASCII stretch must not be enough to start
    // a run.
    EXPECT_EQ(CJKRuns(ascii + "é" + ascii), "");
  }
  // The two bytes are the start of a three-byte character that never ends. They are dropped, and
  // reading resumes in time to keep the whole character after them.
  EXPECT_EQ(CJKRuns(std::string("\xE4\xB8") + "控"), "控");  // a cut character is no part of a run
}

TEST(SearchQueryTest, SubstringCountsAndSnippets) {
  EXPECT_EQ(CountSubstring("这个加号也支持加号", "加号"), 2u);
  // After the match at byte 0 the count resumes at byte 6, past the whole needle, where only one
  // character is left.
  EXPECT_EQ(CountSubstring("哈哈哈", "哈哈"), 1u);  // occurrences do not overlap
  EXPECT_EQ(CountSubstring("Button 加号 and button 加号", "BUTTON 加号"), 2u);
  EXPECT_EQ(CountSubstring("控制器", "加号"), 0u);
  // Typed names: ASCII letters folded around the symbol, at either end of
  // the text and of the needle.
  struct {
    // The needle may sit inside a longer word: "domain.go" holds "main.go", while the cut-off
    // "main.g" at the end does not count. In "a--b---b" the try at byte 4 fails on the third dash,
    // and the match at byte 5 must still be found.
    std::string text, needle;
    size_t want;
  } typed[] = {
      {"Claude-Code, then claude-code", "claude-code", 2},
      {"claude-code", "CLAUDE-CODE", 1},
      {"Claude Code and CLAUDE_CODE", "claude-code", 0},
      {"claude-cod", "claude-code", 0},
      {"python -c print; git -C repo", "-C", 2},
      {"todo: TODO:", "TODO:", 2},
      {"todo", "TODO:", 0},
      {"main.go domain.go main.g", "main.go", 2},
      {"a--b---b", "--b", 2},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(c.text + " / " + c.needle);
    EXPECT_EQ(CountSubstring(c.text, c.needle), c.want);
    // The yes-or-no form has to agree with the count, including for texts shorter than the needle.
    EXPECT_EQ(HoldsSubstring(c.text, c.needle), c.want > 0);
  }
  EXPECT_EQ(SubstringSearchSnippet("这个加号也支持一下", "加号"), "这个<mark>加号</mark>也支持一下");
  // 60 bytes of context either side, in whole characters (3 bytes each),
  // and "..." where the text goes on.
  std::string run;
  // Thirty characters of 3 bytes make 90 bytes, more than the 60 of context, so both sides get
  // cut. Since the characters are all the same, run.substr(0, 60) stands for any 20 of them.
  for (int i = 0; i < 30; ++i) run += "这";
  EXPECT_EQ(SubstringSearchSnippet(run + "加号" + run, "加号"),
            "..." + run.substr(0, 60) + "<mark>加号</mark>" + run.substr(0, 60) + "...");
  // The match starts at byte 91, so the context starts at byte 31, which is a character boundary
  // (1 + 10 * 3). Nothing follows the match, so no "..." ends the snippet. In the next case the
  // match is at byte 63 and the cut falls on byte 3, inside the character at bytes 1 to 3; it
  // moves on to byte 4 and leaves 57 bytes plus "ab".
  EXPECT_EQ(SubstringSearchSnippet("x" + run + "加号", "加号"),
            "..." + run.substr(0, 60) + "<mark>加号</mark>");
  // A cut inside a character moves forward to the next whole one.
  EXPECT_EQ(SubstringSearchSnippet("x" + run.substr(0, 60) + "ab加号", "加号"),
            "..." + run.substr(0, 57) + "ab<mark>加号</mark>");
}

// Three sessions whose ways of matching "database" differ. Session a matches in two messages, b in
// its display name and in a message that starts with a command tag, and c only in its
// first_message. The message "100% done_ok" gives the LIKE wildcards % and _ something literal to
// match. Changing a text or an end time here shifts the ordinals, orders and cursors wanted by the
// tests below.
class SearchTest : public DBTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the first use of db_, which this class inherits.
    DBTest::SetUp();
    Session a = MakeSession("a");
    a.ended_at = "2026-01-03T00:00:00Z";
    Session b = MakeSession("b");
    b.ended_at = "2026-01-05T00:00:00Z";
    b.display_name = "Database tuning notes";
    Session c = MakeSession("c");
    c.ended_at = "2026-01-04T00:00:00Z";
    c.first_message = "about the database";
    // The sessions are stored before the messages that name them.
    for (const Session& s : {a, b, c}) Upsert(s);
    std::vector<Message> msgs = {
        MakeMessage("a", 0, "the database is slow"),
        MakeMessage("a", 1, "database database database index"),
        MakeMessage("b", 0, "\xC2\xA0<command-name>database</command-name>"),
        MakeMessage("b", 1, "nothing here"),
        MakeMessage("c", 0, "unrelated"),
        MakeMessage("c", 1, "100% done_ok"),
    };
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on half-filled
    // data.
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }
};

TEST_F(SearchTest, BestHitPerSessionThenNameHits) {
  auto page = db_->Search(base::Context::Background(), {.query = "database"});
  ASSERT_TRUE(page.ok()) << page.status().message();
  // Session a has two matching messages but takes one place, that of its best message. b and c
  // come in through their names, which makes three.
  ASSERT_EQ(page->results.size(), 3u);
  EXPECT_EQ(page->results[0].session_id, "a");
  EXPECT_EQ(page->results[0].ordinal, 1);  // the denser message ranks better
  // Message hits have negative ranks, lower being better. Name hits carry rank 0 and ordinal -1,
  // so sorting by rank puts them after message hits.
  EXPECT_LT(page->results[0].rank, 0.0);
  EXPECT_NE(page->results[0].snippet.find("<mark>database</mark>"), std::string::npos);
  // b matches only through a command message: a name hit; c by first message.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(page->results[i].ordinal, -1);
    EXPECT_EQ(page->results[i].rank, 0.0);
  }
  EXPECT_EQ(page->results[1].session_id, "b");  // newer end first among ties
  EXPECT_EQ(page->results[1].snippet, "Database tuning notes");
  EXPECT_EQ(page->results[2].snippet, "about the database");

  // Sorting by recency ignores the rank: b ended on the 5th, c on the 4th and a on the 3rd, so the
  // only message hit comes last.
  auto recency = db_->Search(base::Context::Background(), {.query = "database", .sort = "recency"});
  ASSERT_TRUE(recency.ok());
  std::vector<std::string> order;
  for (auto& r : recency->results) order.push_back(r.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));

  // The cursor is an offset into the hits. With three hits and a limit of 2, next_cursor is 2; the
  // page from there holds the one hit left and gives 0, which means there are no more.
  auto paged = db_->Search(base::Context::Background(), {.query = "database", .limit = 2});
  ASSERT_TRUE(paged.ok()) << paged.status().message();
  EXPECT_EQ(paged->results.size(), 2u);
  EXPECT_EQ(paged->next_cursor, 2);
  auto last = db_->Search(base::Context::Background(), {.query = "database", .cursor = 2, .limit = 2});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->results.size(), 1u);
  EXPECT_EQ(last->next_cursor, 0);

  // A pair of quotes with nothing inside is a valid request without results, not an FTS5 syntax
  // error.
  auto empty = db_->Search(base::Context::Background(), {.query = "\"\""});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->results.empty());
  // Operators with no terms to join are the words typed; the page says so.
  auto lone = db_->Search(base::Context::Background(), {.query = "AND OR ("});
  ASSERT_TRUE(lone.ok()) << lone.status().message();
  EXPECT_TRUE(lone->results.empty());
  // Both AND and OR lack a term to join here, and the notice names the first of them.
  EXPECT_EQ(lone->notice, "AND was searched as a word: AND, OR and NOT join two terms");

  // With a soft-deleted its message hit goes, and the name hits of b and c remain.
  ASSERT_TRUE(db_->SoftDeleteSession("a").ok());
  auto after = db_->Search(base::Context::Background(), {.query = "database", .project = "proj"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->results.size(), 2u);
}

// The snippet of a session's best message is FTS5's over the index, by
// either path of the search (the plain query, and the ranked one, which
// makes a page's snippets from a copy of its rows). The wanted texts are
// what SQLite's FTS5 gives for the same text and query in a table of its
// own: stemmed forms, folded diacritics, several instances, a phrase
// marked whole and a long text cut on both sides.
TEST_F(SearchTest, SnippetsOfWordsPhrasesAndPrefixes) {
  // Forty numbered words on either side make the long case longer than a snippet, and the numbers
  // show exactly where it was cut.
  std::string before, after;
  for (int i = 0; i < 40; ++i) {
    before += (i ? " word" : "word") + std::to_string(i);
    after += (i ? " tail" : "tail") + std::to_string(i);
  }
  // The long case shows the size of a snippet: 13 words, "the", the 3 words of the phrase, "of a
  // missing key" and 11 tails make 32 tokens, with the phrase near the middle. A phrase is marked
  // as one piece, whereas "stal*" marks each matching word by itself.
  struct Case {
    std::string id, text, query, want;
  } cases[] = {
      {"p", "the build fails because the cache is stale", "fails because",
       "the build <mark>fails because</mark> the cache is stale"},
      {"s", "It failed twice, then it failed again.", "failing",
       "It <mark>failed</mark> twice, then it <mark>failed</mark> again."},
      {"l", before + " the loader fails because of a missing key " + after, "loader fails because",
       "...word27 word28 word29 word30 word31 word32 word33 word34 word35 word36 word37 word38 word39 the "
       "<mark>loader fails because</mark> of a missing key "
       "tail0 tail1 tail2 tail3 tail4 tail5 tail6 tail7 tail8 tail9 tail10..."},
      {"f", "Le Café est fermé; le café ouvre demain", "cafe",
       "Le <mark>Café</mark> est fermé; le <mark>café</mark> ouvre demain"},
      {"x", "Stalled jobs: the stallion stalls", "stal*",
       "<mark>Stalled</mark> jobs: the <mark>stallion</mark> <mark>stalls</mark>"},
      {"m", "connection refused by peer; connection refused by proxy", "connection refused by",
       "<mark>connection refused by</mark> peer; <mark>connection refused by</mark> proxy"},
  };
  for (const Case& c : cases) {
    Session s = MakeSession(c.id);
    // An empty first_message cannot match, so it adds no name hit to compete with the message
    // under test.
    s.first_message = "";
    Upsert(s);
    ASSERT_TRUE(db_->InsertMessages({MakeMessage(c.id, 0, c.text)}).ok());
  }
  // Searching starts once the texts of all cases are stored, so a query can meet more than its own
  // session: "fails because" also occurs in the long text of session "l".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (bool ranked : {false, true}) {
      SCOPED_TRACE(ranked ? "ranked" : "plain");
      db_->SetRankedSearchEnabled(ranked);
      // The counter keeps growing, so its difference around one search tells which path ran.
      // Without that check a ranked search that fell back to the plain one would pass unnoticed.
      const uint64_t ranked_before = db_->RankedSearchCount();
      // PrepareFTSQuery quotes the queries with spaces, which makes them phrases. "stal*" has no
      // space and stays bare, so its star keeps its meaning as a prefix.
      auto page = db_->Search(base::Context::Background(), {.query = PrepareFTSQuery(c.query)});
      ASSERT_TRUE(page.ok()) << page.status().message();
      EXPECT_EQ(db_->RankedSearchCount() - ranked_before, ranked ? 1u : 0u);
      // The session is looked up by id because other sessions may share the page and their order
      // is not what is tested.
      auto hit = std::find_if(page->results.begin(), page->results.end(),
                              [&](const SearchResult& r) { return r.session_id == c.id; });
      ASSERT_NE(hit, page->results.end());
      EXPECT_EQ(hit->ordinal, 0);
      EXPECT_EQ(hit->snippet, c.want);
    }
  }
  db_->SetRankedSearchEnabled(true);
}

// Offsets at the end of the int64 range: a page that ends at the range's
// last value is empty (the row read after it must not wrap the sum around,
// which once made the ranked walk read past its candidates); a cursor whose
// page would end beyond it is the request's fault. "database" has three
// hits: a (message), then b and c (names).
TEST_F(SearchTest, PagesAtTheEndOfTheInt64Range) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    // The rule is that cursor + limit may not exceed kMax, with limit 0 counted as 50. kMax - 50
    // with limit 50 ends exactly on kMax and is allowed, while kMax - 49 is refused and the
    // message names the highest cursor for that limit. A negative cursor is raised to 0 before
    // next is worked out: kMin with limit 2 gives two hits and next 2.
    int64_t cursor, limit;
    size_t results;
    int64_t next;
    std::string error;
  } cases[] = {
      {kMax - 50, 50, 0, 0, ""},
      {kMax - 50, 0, 0, 0, ""},  // limit 0 pages by 50
      {kMax - 1, 1, 0, 0, ""},
      {kMax - 500, 500, 0, 0, ""},
      {kMax - 49, 50, 0, 0, "cursor out of range: at most 9223372036854775757 with limit 50"},
      {kMax, 0, 0, 0, "cursor out of range: at most 9223372036854775757 with limit 50"},
      {kMax, 1, 0, 0, "cursor out of range: at most 9223372036854775806 with limit 1"},
      {kMax, 500, 0, 0, "cursor out of range: at most 9223372036854775307 with limit 500"},
      {kMin, 2, 2, 2, ""},  // a negative cursor reads from the first hit
      {-1, 50, 3, 0, ""},
      {1, 1, 1, 2, ""},
      {2, 1, 1, 0, ""},
  };
  for (const auto& c : cases) {
    for (bool ranked : {true, false}) {
      SCOPED_TRACE(std::to_string(c.cursor) + " limit " + std::to_string(c.limit) +
                   (ranked ? " ranked" : " plain"));
      db_->SetRankedSearchEnabled(ranked);
      const uint64_t ranked_before = db_->RankedSearchCount();
      auto page = db_->Search(base::Context::Background(),
                              {.query = "database", .cursor = c.cursor, .limit = c.limit});
      if (!c.error.empty()) {
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.status().message(), c.error);
        EXPECT_NE(page.status().As<SearchInputError>(), nullptr);
        // A refused page has no results to compare, and which path it would have taken is not
        // checked.
        continue;
      }
      ASSERT_TRUE(page.ok()) << page.status().message();
      EXPECT_EQ(page->results.size(), c.results);
      EXPECT_EQ(page->next_cursor, c.next);
      EXPECT_EQ(db_->RankedSearchCount() - ranked_before, ranked ? 1u : 0u);
    }
  }
  // The inner loop ends with the ranked path off, so it is switched on again before the content
  // searches.
  db_->SetRankedSearchEnabled(true);

  // The content search pages the same way, in both modes. "database" is in
  // a:0 and a:1.
  struct {
    // Only two matches exist, since the message of b that holds the word starts with a command tag
    // and is left out. From kMin with limit 1 the page holds a:0, and next is 1 because a:1
    // follows.
    int64_t cursor, limit;
    size_t matches;
    int64_t next;
    std::string error;
  } content[] = {
      {kMax - 50, 50, 0, 0, ""},
      {kMax - 49, 50, 0, 0, "cursor out of range: at most 9223372036854775757 with limit 50"},
      {kMax, 1, 0, 0, "cursor out of range: at most 9223372036854775806 with limit 1"},
      {kMin, 1, 1, 1, ""},
  };
  for (const auto& c : content) {
    for (const char* mode : {"substring", "regex"}) {
      SCOPED_TRACE(std::to_string(c.cursor) + " limit " + std::to_string(c.limit) + " " + mode);
      auto page = db_->SearchContent(base::Context::Background(), {.pattern = "database",
                                                                   .mode = mode,
                                                                   .include_automated = true,
                                                                   .include_one_shot = true,
                                                                   .limit = c.limit,
                                                                   .cursor = c.cursor});
      if (!c.error.empty()) {
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.status().message(), c.error);
        EXPECT_NE(page.status().As<SearchInputError>(), nullptr);
        continue;
      }
      ASSERT_TRUE(page.ok()) << page.status().message();
      EXPECT_EQ(page->matches.size(), c.matches);
      EXPECT_EQ(page->next_cursor, c.next);
    }
  }
}

TEST_F(SearchTest, SearchSessionSkipsSystemPrefixes) {
  // The result is the list of matching ordinals in order. The match ignores ASCII case, so
  // "DATABASE" finds both messages of a.
  auto a = db_->SearchSession(base::Context::Background(), "a", "DATABASE");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::vector<int64_t>{0, 1}));
  // The only message of b with the word is a no-break space followed by a command tag. Skipping
  // ordinary spaces alone would not reach the tag, and the message would wrongly be found.
  auto b = db_->SearchSession(base::Context::Background(), "b", "database");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
  // The text matches in the middle of "100% done_ok", with % taken as typed.
  auto c = db_->SearchSession(base::Context::Background(), "c", "0%");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (std::vector<int64_t>{1}));
}

// Leading blanks of any length before a system prefix, on both sides of the
// first few hundred characters (where a cheaper form of the test may look
// only), and long texts with the prefix later on or without blanks.
TEST_F(SearchTest, SystemPrefixAfterLongBlankRuns) {
  std::string nbsp = "\xC2\xA0";
  // Gives n blank characters, not n bytes: every third one, starting with the first, is a no-break
  // space of two bytes. For n = 10 that is 4 no-break spaces and 6 plain ones, 14 bytes in all, so
  // a test that counts bytes and one that counts characters stop at different places.
  auto blanks = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i % 3 == 0 ? nbsp : " ";
    return out;
  };
  std::string tail = " zebraword " + std::string(5000, 'x');
  // The blanks put before the text, the text, and whether the message must be hidden as a system
  // message. The last three rows must be found: a tag after the first word is no prefix, and
  // neither long text nor long blanks hide a message by themselves.
  struct {
    int blanks;
    std::string text;
    bool system;
  } cases[] = {
      {0, "<command-name>zebraword</command-name>", true},
      {10, "<command-name>zebraword" + tail, true},
      {224, "<command-name>zebraword" + tail, true},
      {226, "<command-name>zebraword" + tail, true},
      {240, "Stop hook feedback: zebraword", true},
      {255, "This session is being continued zebraword", true},
      {256, "[Request interrupted zebraword" + tail, true},
      {300, "<local-command-zebraword" + tail, true},
      {5000, "<task-notification>zebraword", true},
      {240, "zebraword <command-name>" + tail, false},
      {0, "plain zebraword" + tail, false},
      {300, "tab\tzebraword", false},
  };
  std::vector<Message> msgs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets a session of its own because Search returns one hit per session.
    Session s = MakeSession("z" + std::to_string(i));
    // This text lacks the searched word. If it held it, a hidden message's session would still
    // reach the page as a name hit and the check on in_page would fail.
    s.first_message = "first";
    Upsert(s);
    msgs.push_back(MakeMessage(s.id, 0, blanks(cases[i].blanks) + cases[i].text));
  }
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  // A limit of 100 is well above the number of cases, so a missing session means it was hidden and
  // not that it fell on a later page.
  auto page = db_->Search(base::Context::Background(), {.query = "zebraword", .limit = 100});
  ASSERT_TRUE(page.ok()) << page.status().message();
  auto content = db_->SearchContent(base::Context::Background(), {.pattern = "zebraword",
                                                                  .sources = {"messages"},
                                                                  .include_children = true,
                                                                  .include_automated = true,
                                                                  .include_one_shot = true,
                                                                  .limit = 100});
  ASSERT_TRUE(content.ok()) << content.status().message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string id = "z" + std::to_string(i);
    auto in_page = std::any_of(page->results.begin(), page->results.end(),
                               [&](const SearchResult& r) { return r.session_id == id; });
    auto in_content = std::any_of(content->matches.begin(), content->matches.end(),
                                  [&](const ContentMatch& m) { return m.session_id == id; });
    // The third way to search. All three must agree on every case, so a change to how system
    // messages are recognised has to reach each of them.
    auto ordinals = db_->SearchSession(base::Context::Background(), id, "zebraword");
    ASSERT_TRUE(ordinals.ok());
    EXPECT_EQ(in_page, !cases[i].system);
    EXPECT_EQ(in_content, !cases[i].system);
    EXPECT_EQ(ordinals->empty(), cases[i].system);
  }
}

TEST_F(SearchTest, ContentSearch) {
  // One search with either the matches wanted, in order, or the start of the error wanted. An
  // empty pattern returns an empty page before the mode is looked at, so "bogus" raises no error
  // there. The pattern starting with (?i) has no literal prefix and must still find a:0, while
  // "data.ase ind" has the prefix "data".
  struct Case {
    std::string name;
    ContentSearchFilter filter;
    std::vector<std::string> want;  // session:ordinal
    std::string error;
  } cases[] = {
      {"substring",
       {.pattern = "database", .include_automated = true, .include_one_shot = true},
       {"a:0", "a:1"},
       ""},
      {"percent literal", {.pattern = "0% d"}, {"c:1"}, ""},
      {"underscore literal", {.pattern = "e_o"}, {"c:1"}, ""},
      {"underscore is not a wildcard", {.pattern = "one_k"}, {}, ""},
      {"regex without prefix", {.pattern = "(?i)DATA\\w+ is", .mode = "regex"}, {"a:0"}, ""},
      {"regex with prefix", {.pattern = "data.ase ind", .mode = "regex"}, {"a:1"}, ""},
      {"regex paging", {.pattern = "a", .mode = "regex", .limit = 1, .cursor = 2}, {"a:1"}, ""},
      {"empty pattern ignores bad mode", {.pattern = "", .mode = "bogus"}, {}, ""},
      {"bad source",
       {.pattern = "x", .sources = {"messages", "tool\"s"}},
       {},
       "search: unknown source \"tool\\\"s\""},
      {"bad mode", {.pattern = "x", .mode = "glob"}, {}, "search: invalid mode \"glob\""},
      {"bad regex", {.pattern = "(", .mode = "regex"}, {}, "search: invalid regex: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = db_->SearchContent(base::Context::Background(), c.filter);
    if (!c.error.empty()) {
      ASSERT_FALSE(page.ok());
      // Only the start is compared, because the text after "invalid regex: " describes the fault
      // in the pattern and is not fixed here.
      EXPECT_TRUE(page.status().message().starts_with(c.error)) << page.status().message();
      EXPECT_NE(page.status().As<SearchInputError>(), nullptr);
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> got;
    for (const ContentMatch& m : page->matches) got.push_back(m.session_id + ":" + std::to_string(m.ordinal));
    EXPECT_EQ(got, c.want);
  }
  // Rows are ordered by end time (b, c, a) then ordinal; the matches of "a"
  // are c:0, a:0, a:1, so cursor 2 lands on a:1. A further match sets the
  // next cursor.
  auto p = db_->SearchContent(base::Context::Background(), {.pattern = "n", .mode = "regex", .limit = 1});
  ASSERT_TRUE(p.ok());
  // The page holds b:1, "nothing here". "unrelated" in c:0 matches too, so there is a next page
  // and it starts at offset 1.
  EXPECT_EQ(p->next_cursor, 1);
}

TEST_F(SearchTest, ToolResultReportedOnceFromEvent) {
  // Ordinal 2 follows the two messages that c already has. The body "running" lacks the word, so
  // every hit has to come from the tool call.
  Message m = MakeMessage("c", 2, "running");
  m.role = "assistant";
  m.has_tool_use = true;
  ToolCall tc;
  tc.session_id = "c";
  tc.tool_name = "Bash";
  tc.category = "Bash";
  tc.tool_use_id = "tu1";
  tc.input_json = R"({"command":"grep needle"})";
  // The same result text is stored here and again in the event below, under the same tool_use_id.
  // The search has to report it once.
  tc.result_content = "needle found";
  tc.result_content_length = 12;
  ToolResultEvent ev;
  ev.tool_use_id = "tu1";
  ev.source = "tool_result";
  ev.status = "completed";
  ev.content = "needle found";
  tc.result_events.push_back(ev);
  m.tool_calls.push_back(tc);
  ASSERT_TRUE(db_->InsertMessages({m}).ok());
  auto page = db_->SearchContent(base::Context::Background(), {.pattern = "needle"});
  ASSERT_TRUE(page.ok()) << page.status().message();
  std::vector<std::string> got;
  for (const ContentMatch& x : page->matches) got.push_back(x.location + "/" + x.tool_name);
  // The input hit carries the tool's name, but the result hit has an empty one, which marks it as
  // coming from the event rather than from result_content.
  EXPECT_EQ(got, (std::vector<std::string>{"tool_input/Bash", "tool_result/"}));

  // Searches that leave out messages: the first branch of the query is a tool source.
  struct {
    // The wanted strings read location/tool name:ordinal. The third row asks for tool_result first
    // and still gets the input hit first, so the order of the results does not follow the order of
    // the request.
    std::vector<std::string> sources;
    std::vector<std::string> want;
  } only_tools[] = {
      {{"tool_input"}, {"tool_input/Bash:2"}},
      {{"tool_result"}, {"tool_result/:2"}},
      {{"tool_result", "tool_input"}, {"tool_input/Bash:2", "tool_result/:2"}},
  };
  for (const auto& c : only_tools) {
    SCOPED_TRACE(c.sources.front());
    for (const std::string mode : {"substring", "regex"}) {
      auto p = db_->SearchContent(base::Context::Background(),
                                  {.pattern = "needle", .mode = mode, .sources = c.sources});
      ASSERT_TRUE(p.ok()) << p.status().message();
      // The vector is shared with the check above and between the modes, so it has to be emptied
      // before each search.
      got.clear();
      for (const ContentMatch& x : p->matches)
        got.push_back(x.location + "/" + x.tool_name + ":" + std::to_string(x.ordinal));
      EXPECT_EQ(got, c.want) << mode;
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
