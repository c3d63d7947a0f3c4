// A typed phrase whose edge symbols the word index drops (c++, -C) still
// finds first the messages that hold it as typed, and shows it marked whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/search.h"
#include "internal/db/search_internal.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

TEST(SearchQueryTest, PhrasesWithDroppedEdgeSymbolsAreKeptAsTyped) {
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
      // Symbols between words: the phrase keeps the words adjacent.
      {"main.go", ""},
      {"src/db/search.cc", ""},
      {"don't", ""},
      {"\"fails because\"", ""},
      // A prefix, several terms, no words, words of Chinese.
      {"c++*", ""},
      {"c++ templates", ""},
      {"\"a\" OR c++", ""},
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

}  // namespace
}  // namespace tarnwick::db
