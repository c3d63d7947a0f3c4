// A typed phrase with symbols the word index drops, at its ends (c++, -C)
// or inside a word (claude-code, main.go), finds first the messages that
// hold it as typed, shows each session by one of them, and marks it whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/db_testing.h"
#include "internal/db/search.h"
#include "internal/db/search_internal.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

TEST(SearchQueryTest, PhrasesWithDroppedSymbolsAreKeptAsTyped) {
  struct {
    std::string typed, literal;
  } cases[] = {
      {"c++", "c++"},
      {"C#", "C#"},
      {"-C", "-C"},
      {"#include", "#include"},
      {"__init__", "__init__"},
      {"TODO:", "TODO:"},
      {"\" c++ \"", "c++"},
      {"--dry-run", "--dry-run"},
      // Symbols inside a word: the phrase also matches the words side by
      // side without them.
      {"claude-code", "claude-code"},
      {"main.go", "main.go"},
      {"src/db/search.cc", "src/db/search.cc"},
      {"snake_case", "snake_case"},
      {"don't", "don't"},
      {"\" user:auth \"", "user:auth"},
      {"\"claude-code setup\"", "claude-code setup"},
      // Words and blanks alone.
      {"\"fails because\"", ""},
      {"error", ""},
      // A prefix, several terms, no words, words of Chinese.
      {"c++*", ""},
      {"main.go*", ""},
      {"c++ templates", ""},
      {"\"a\" OR c++", ""},
      {"claude-code setup", ""},
      {"++", ""},
      {"控制器。", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ParseSearchQuery(c.typed).literal, c.literal);
  }
}

class LiteralSearchTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // What "c" finds besides C++: flags, an option, a lone letter.
    struct {
      const char* id;
      const char* ended;
      std::vector<std::string> texts;
      const char* name;
    } sessions[] = {
        {"cpp",
         "2026-01-09T00:00:00Z",
         {"we rewrote the whole parser in C++ for speed last week after the profiler showed hot loops"},
         nullptr},
        {"cpp2", "2026-01-03T00:00:00Z", {"lone c", "moved the C++ headers"}, nullptr},
        {"named", "2026-01-04T00:00:00Z", {"notes on the port"}, "C++ port notes"},
        {"opt", "2026-01-08T00:00:00Z", {"Option C"}, nullptr},
        {"py", "2026-01-07T00:00:00Z", {"python -c print"}, nullptr},
        {"git", "2026-01-06T00:00:00Z", {"run git -C repo status"}, nullptr},
    };
    std::vector<Message> msgs;
    for (const auto& s : sessions) {
      Session row = MakeSession(s.id);
      row.ended_at = s.ended;
      row.first_message = "";
      if (s.name != nullptr) row.display_name = s.name;
      Upsert(row);
      for (size_t i = 0; i < s.texts.size(); ++i)
        msgs.push_back(MakeMessage(s.id, static_cast<int64_t>(i), s.texts[i]));
    }
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }

  std::vector<std::string> Order(const SearchPage& page) {
    std::vector<std::string> out;
    for (const SearchResult& r : page.results) out.push_back(r.session_id);
    return out;
  }
};

TEST_F(LiteralSearchTest, MessagesHoldingTheTypedTextRankFirstAndShowItMarked) {
  struct Want {
    std::string session;
    int64_t ordinal;
    std::string snippet;
  };
  struct {
    std::string query;
    std::vector<Want> want;
  } cases[] = {
      // The holders by their rank (the shorter message first), the session
      // named so, then the messages with a lone c by rank (shortest first).
      {"c++",
       {{"cpp2", 1, "moved the <mark>C++</mark> headers"},
        {"cpp", 0,
         "we rewrote the whole parser in <mark>C++</mark> for speed last week after the profiler showed hot "
         "loops"},
        {"named", -1, "C++ port notes"},
        {"opt", 0, "Option <mark>C</mark>"},
        {"py", 0, "python -<mark>c</mark> print"},
        {"git", 0, "run git -<mark>C</mark> repo status"}}},
      // Letters compared without regard to case, as LIKE compares them.
      {"-C",
       {{"py", 0, "python <mark>-c</mark> print"},
        {"git", 0, "run git <mark>-C</mark> repo status"},
        {"opt", 0, "Option <mark>C</mark>"},
        {"cpp2", 0, "lone <mark>c</mark>"},
        {"cpp", 0,
         "we rewrote the whole parser in <mark>C</mark>++ for speed last week after the profiler showed hot "
         "loops"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = db_->Search(base::Context::Background(), {.query = c.query});
    ASSERT_TRUE(page.ok()) << page.status().message();
    ASSERT_EQ(page->results.size(), c.want.size()) << ::testing::PrintToString(Order(*page));
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(page->results[i].session_id, c.want[i].session);
      EXPECT_EQ(page->results[i].ordinal, c.want[i].ordinal);
      EXPECT_EQ(page->results[i].snippet, c.want[i].snippet);
      // Message hits keep FTS5's rank; a name hit has none.
      if (c.want[i].ordinal >= 0) {
        EXPECT_LT(page->results[i].rank, 0.0);
      } else {
        EXPECT_EQ(page->results[i].rank, 0.0);
      }
    }
    EXPECT_EQ(page->next_cursor, 0);
  }
}

TEST_F(LiteralSearchTest, PagesAndRecencyOrder) {
  auto first = db_->Search(base::Context::Background(), {.query = "c++", .limit = 2});
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(Order(*first), (std::vector<std::string>{"cpp2", "cpp"}));
  EXPECT_EQ(first->next_cursor, 2);
  auto second = db_->Search(base::Context::Background(), {.query = "c++", .cursor = 2, .limit = 2});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Order(*second), (std::vector<std::string>{"named", "opt"}));
  EXPECT_EQ(second->next_cursor, 4);

  // By end time, newest first; each session still shows its holding
  // message, marked whole.
  auto recent = db_->Search(base::Context::Background(), {.query = "c++", .sort = "recency"});
  ASSERT_TRUE(recent.ok()) << recent.status().message();
  EXPECT_EQ(Order(*recent), (std::vector<std::string>{"cpp", "opt", "py", "git", "named", "cpp2"}));
  EXPECT_EQ(recent->results.back().ordinal, 1);
  EXPECT_EQ(recent->results.back().snippet, "moved the <mark>C++</mark> headers");

  // A project that holds none of them finds nothing; a session in the
  // trash is not shown.
  auto other = db_->Search(base::Context::Background(), {.query = "c++", .project = "elsewhere"});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->results.empty());
  ASSERT_TRUE(db_->SoftDeleteSession("cpp2").ok());
  auto after = db_->Search(base::Context::Background(), {.query = "c++"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(Order(*after), (std::vector<std::string>{"cpp", "named", "opt", "py", "git"}));
}

// Six sessions in which the words of a typed name are everywhere: two hold
// the name as typed in one long message each, and every session holds the
// words in short messages, which FTS5 ranks better. Each message holds the
// phrase once (and no other word of the phrase), so its rank follows its
// length in tokens (shorter first). {T} is the name as typed, {W} and {X}
// the words without its symbol.
struct TypedShape {
  std::string typed, words, other;
};

const TypedShape kTypedShapes[] = {
    {"claude-code", "Claude Code", "CLAUDE_CODE"},
    {"main.go", "main go", "MAIN_GO"},
    {"src/app", "src app", "SRC_APP"},
    {"snake_case", "snake case", "SNAKE-CASE"},
    // Common words typed with a symbol, as people type them: at an edge,
    // or joining two words that stand side by side everywhere else.
    {"error:", "error", "ERROR!"},
    {"a:", "a", "A;"},
    {"to:", "to", "TO,"},
    {"the.", "the", "THE,"},
    {"#the", "the", "@THE"},
    {"the-the", "the the", "THE_THE"},
    {"the_the", "the the", "THE-THE"},
    {"to-the", "to the", "TO_THE"},
    {"fails-because", "fails because", "FAILS_BECAUSE"},
    {"user-id", "user id", "USER_ID"},
    {"read_file", "read file", "READ-FILE"},
    {"page.size", "page size", "PAGE_SIZE"},
};

std::string Fill(std::string text, const TypedShape& shape) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{T}", shape.typed},
                                   {"{W}", shape.words},
                                   {"{X}", shape.other}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class TypedNameTest : public DBTest {
 protected:
  void Write(const TypedShape& shape) {
    struct {
      const char* id;
      const char* ended;
      std::vector<std::string> texts;  // tokens of each: the phrase counts two
    } sessions[] = {
        // Holds it typed in a message of 8 tokens (ordinal 2).
        {"a",
         "2026-03-01T00:00:00Z",
         {"{W} is set up", "{X} 1 in our env", "installed {T} with npm from our registry"}},
        // Holds it typed in a message of 12 tokens (ordinal 1).
        {"b",
         "2026-03-06T00:00:00Z",
         {"{W} again", "we pinned our {T} version in package json for our team", "ran {W}"}},
        // The words alone: best messages of 2, 3, 4 and 7 tokens.
        {"c", "2026-03-05T00:00:00Z", {"{W} helps with our build", "{W}"}},
        {"d", "2026-03-04T00:00:00Z", {"use {X}", "{X} must be set before our run"}},
        {"e", "2026-03-03T00:00:00Z", {"{W} docs here", "and {X} in our ci config file too"}},
        {"f", "2026-03-02T00:00:00Z", {"about {W} and more words here"}},
    };
    std::vector<Message> msgs;
    for (const auto& sess : sessions) {
      Session row = MakeSession(sess.id);
      row.ended_at = sess.ended;
      row.first_message = "";
      Upsert(row);
      for (size_t i = 0; i < sess.texts.size(); ++i)
        msgs.push_back(MakeMessage(sess.id, static_cast<int64_t>(i), Fill(sess.texts[i], shape)));
    }
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }
};

TEST_F(TypedNameTest, SessionsHoldingTheTypedNameComeFirstShownByThatMessage) {
  struct Row {
    std::string session;
    int64_t ordinal;
  };
  struct {
    std::string sort;
    std::vector<Row> want;
  } orders[] = {
      // The two holders by their typed message's rank, then the others by
      // their best message's.
      {"", {{"a", 2}, {"b", 1}, {"c", 1}, {"d", 0}, {"e", 0}, {"f", 0}}},
      // Newest first; the holders are still shown by their typed message.
      {"recency", {{"b", 1}, {"c", 1}, {"d", 0}, {"e", 0}, {"f", 0}, {"a", 2}}},
  };
  const std::string typed_snippet[] = {"installed <mark>{T}</mark> with npm from our registry",
                                       "we pinned our <mark>{T}</mark> version in package json for our team"};
  for (const TypedShape& shape : kTypedShapes) {
    SCOPED_TRACE(shape.typed);
    StartAfresh();
    Write(shape);
    for (bool ranked : {true, false}) {
      SCOPED_TRACE(ranked ? "ranked" : "plain");
      db_->SetRankedSearchEnabled(ranked);
      for (const auto& order : orders) {
        SCOPED_TRACE("sort=" + order.sort);
        // Pages of two, each page its own search.
        const uint64_t ranked_before = db_->RankedSearchCount();
        std::vector<SearchResult> got;
        int64_t cursor = 0;
        for (int page_no = 0; page_no < 5; ++page_no) {
          auto page = db_->Search(base::Context::Background(),
                                  {.query = shape.typed, .sort = order.sort, .cursor = cursor, .limit = 2});
          ASSERT_TRUE(page.ok()) << page.status().message();
          got.insert(got.end(), page->results.begin(), page->results.end());
          if (page->next_cursor == 0) break;
          EXPECT_EQ(page->next_cursor, cursor + 2);
          cursor = page->next_cursor;
        }
        EXPECT_EQ(db_->RankedSearchCount() - ranked_before, ranked ? 3u : 0u);
        ASSERT_EQ(got.size(), order.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(got[i].session_id, order.want[i].session);
          EXPECT_EQ(got[i].ordinal, order.want[i].ordinal);
          EXPECT_LT(got[i].rank, 0.0);
          if (got[i].session_id == "a" || got[i].session_id == "b") {
            EXPECT_EQ(got[i].snippet, Fill(typed_snippet[got[i].session_id == "a" ? 0 : 1], shape));
          } else {
            EXPECT_EQ(got[i].snippet.find(shape.typed), std::string::npos) << got[i].snippet;
          }
        }
      }
    }
    db_->SetRankedSearchEnabled(true);
  }
}

// A typed name whose words stand side by side in most sessions and joined
// in one: 240 sessions hold "fails because" and "user id" apart (with other
// symbols beside them, and long names without a blank), one holds
// "fails-because" and one "user-id".
class TypedAmongWordsTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    std::vector<Message> msgs;
    for (int i = 0; i < 240; ++i) {
      const std::string id = fmt::format("w{:03d}", i);
      Session row = MakeSession(id);
      row.ended_at = fmt::format("2026-04-{:02d}T{:02d}:00:00Z", 1 + i % 28, i % 24);
      Upsert(row);
      msgs.push_back(MakeMessage(id, 0, fmt::format("the build fails because {} was late (see notes)", i)));
      msgs.push_back(MakeMessage(
          id, 1, "the user id of build_output_for_the_whole_cluster_configuration: fails, because; user, id."));
    }
    for (const auto& [id, text] : {std::pair<std::string, std::string>{"holds-fails", "it fails-because of the lock"},
                                   {"holds-user", "set the user-id header of build_output_for_the_whole_cluster"}}) {
      Session row = MakeSession(id);
      row.ended_at = "2026-01-01T00:00:00Z";
      Upsert(row);
      msgs.push_back(MakeMessage(id, 0, "fails because user id " + text));
    }
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }

  // The page both ways: the ranked search, then the plain query.
  std::pair<SearchPage, SearchPage> Both(DB& db, const SearchFilter& f) {
    auto ranked = db.Search(base::Context::Background(), f);
    db.SetRankedSearchEnabled(false);
    auto plain = db.Search(base::Context::Background(), f);
    db.SetRankedSearchEnabled(true);
    EXPECT_TRUE(ranked.ok()) << ranked.status().message();
    EXPECT_TRUE(plain.ok()) << plain.status().message();
    return {ranked.ok() ? *ranked : SearchPage{}, plain.ok() ? *plain : SearchPage{}};
  }

  static void ExpectSame(const SearchPage& got, const SearchPage& want) {
    ASSERT_EQ(got.results.size(), want.results.size());
    EXPECT_EQ(got.next_cursor, want.next_cursor);
    for (size_t i = 0; i < got.results.size(); ++i) {
      EXPECT_EQ(got.results[i].session_id, want.results[i].session_id) << i;
      EXPECT_EQ(got.results[i].ordinal, want.results[i].ordinal) << i;
      EXPECT_EQ(got.results[i].snippet, want.results[i].snippet) << i;
      EXPECT_EQ(got.results[i].rank, want.results[i].rank) << i;
    }
  }
};

TEST_F(TypedAmongWordsTest, TheHolderComesFirstWithoutReadingTheOthers) {
  struct {
    std::string typed, holder;
  } cases[] = {{"fails-because", "holds-fails"}, {"user-id", "holds-user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    for (const char* sort : {"", "recency"}) {
      SCOPED_TRACE(sort);
      const uint64_t before = DBTesting::TypedTextsRead(*db_);
      auto ranked = db_->Search(base::Context::Background(), {.query = c.typed, .sort = sort, .limit = 10});
      ASSERT_TRUE(ranked.ok()) << ranked.status().message();
      // The 242 sessions hold the words; the lists of joins leave the
      // holder's message alone to be read (and a few that share its joins
      // by chance, at most).
      EXPECT_LE(DBTesting::TypedTextsRead(*db_) - before, 3u);
      ASSERT_EQ(ranked->results.size(), 10u);
      if (*sort == '\0') {
        EXPECT_EQ(ranked->results[0].session_id, c.holder);
        EXPECT_NE(ranked->results[0].snippet.find("<mark>" + c.typed + "</mark>"), std::string::npos);
      }
      auto [again, plain] = Both(*db_, {.query = c.typed, .sort = sort, .limit = 10});
      ExpectSame(*ranked, plain);
      ExpectSame(again, plain);
    }
  }
  // A file that lists no joins (an older edition's, before its next open):
  // the same answers, each hit's text read to know.
  {
    sql::Conn side = Side();
    ASSERT_TRUE(side.ExecScript("UPDATE stats SET value = 0 WHERE key = 'message_joins_through'").ok());
  }
  const uint64_t before = DBTesting::TypedTextsRead(*db_);
  auto [ranked, plain] = Both(*db_, {.query = "fails-because", .limit = 10});
  EXPECT_GE(DBTesting::TypedTextsRead(*db_) - before, 240u);
  ExpectSame(ranked, plain);
}

TEST_F(TypedAmongWordsTest, PageTwoAfterAnotherTypedSearch) {
  const SearchFilter a1{.query = "fails-because", .limit = 4}, a2{.query = "fails-because", .cursor = 4, .limit = 4};
  const SearchFilter b1{.query = "user-id", .limit = 4};
  ASSERT_TRUE(db_->Search(base::Context::Background(), a1).ok());
  ASSERT_TRUE(db_->Search(base::Context::Background(), b1).ok());
  // Page 2 of the first phrase after a search of another reads nothing
  // again: the handle keeps what it found for a few phrases.
  const uint64_t before = DBTesting::TypedTextsRead(*db_);
  auto [ranked, plain] = Both(*db_, a2);
  EXPECT_EQ(DBTesting::TypedTextsRead(*db_) - before, 0u);
  ExpectSame(ranked, plain);
  EXPECT_EQ(ranked.results.size(), 4u);
}

TEST_F(TypedAmongWordsTest, TwoHandlesAndThreadsAlternating) {
  auto second = DB::Open(path_);
  ASSERT_TRUE(second.ok()) << second.status().message();
  std::unique_ptr<DB> other = std::move(second).value();
  const std::vector<SearchFilter> filters = {{.query = "fails-because", .limit = 5},
                                             {.query = "user-id", .sort = "recency", .limit = 5},
                                             {.query = "fails-because", .cursor = 5, .limit = 5},
                                             {.query = "user-id", .cursor = 5, .limit = 5}};
  std::vector<SearchPage> want;
  db_->SetRankedSearchEnabled(false);
  for (const SearchFilter& f : filters) {
    auto page = db_->Search(base::Context::Background(), f);
    ASSERT_TRUE(page.ok());
    want.push_back(*page);
  }
  db_->SetRankedSearchEnabled(true);
  // Each handle on a thread of its own, alternating the two phrases and
  // their pages, the threads at once.
  std::atomic<int> wrong{0};
  auto run = [&](DB& db, size_t offset) {
    for (int round = 0; round < 4; ++round) {
      for (size_t k = 0; k < filters.size(); ++k) {
        const size_t i = (k + offset) % filters.size();
        auto page = db.Search(base::Context::Background(), filters[i]);
        if (!page.ok() || page->results.size() != want[i].results.size()) {
          ++wrong;
          continue;
        }
        for (size_t r = 0; r < page->results.size(); ++r) {
          if (page->results[r].session_id != want[i].results[r].session_id ||
              page->results[r].snippet != want[i].results[r].snippet)
            ++wrong;
        }
      }
    }
  };
  std::thread t([&] { run(*other, 1); });
  run(*db_, 0);
  t.join();
  EXPECT_EQ(wrong.load(), 0);
  // After their first round, neither handle read a text again.
  for (DB* db : {db_.get(), other.get()}) {
    const uint64_t before = DBTesting::TypedTextsRead(*db);
    for (const SearchFilter& f : filters) ASSERT_TRUE(db->Search(base::Context::Background(), f).ok());
    EXPECT_EQ(DBTesting::TypedTextsRead(*db) - before, 0u);
  }
  ASSERT_TRUE(other->Close().ok());
}

}  // namespace
}  // namespace tarnwick::db
