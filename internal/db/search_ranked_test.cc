// The ranked full-text search must answer exactly what the plain query
// answers: the same sessions in the same order, with the same ordinals,
// snippets, names, times and the very same rank doubles. Each test builds an
// index whose words repeat so much that ranks tie, then compares the two
// paths over many queries, orders, projects and pages, after every kind of
// write that changes messages.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/db_testing.h"
#include "internal/db/search.h"
#include "internal/db/search_internal.h"
#include "internal/db/sessions/session_batch.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::Exec;
using testing::QueryInt;
using testing::QueryText;

// The Chinese runs kept beside the index are those of every message: one
// row per message that holds any, none left of a deleted one.
void ExpectRunsOfEveryMessage(sql::Conn& c) {
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE tw_cjk_runs(content) IS NOT NULL"),
            QueryInt(c,
                     "SELECT COUNT(*) FROM message_cjk_runs r JOIN messages m ON m.id = r.message_id "
                     "WHERE r.runs = tw_cjk_runs(m.content)"));
  EXPECT_EQ(QueryInt(c,
                     "SELECT COUNT(*) FROM message_cjk_runs r LEFT JOIN messages m ON m.id = r.message_id "
                     "WHERE m.id IS NULL"),
            0);
  EXPECT_GT(QueryInt(c, "SELECT COUNT(*) FROM message_cjk_runs"), 10);
}

// The symbol joins kept beside the index are those of every message: the
// lists hold each message's joins as its text gives them, up to a mark at
// the last message (a deleted message may stay in them: no search meets
// it). `through`: the mark expected (the last message when -1).
void ExpectJoinsOfEveryMessage(sql::Conn& c, int64_t through = -1) {
  std::map<int64_t, std::set<uint16_t>> listed;
  base::Status read = ForEachListedJoin(c, [&](uint16_t j, int64_t id) { listed[id].insert(j); });
  ASSERT_TRUE(read.ok()) << read.message();
  const int64_t max_id = QueryInt(c, "SELECT MAX(id) FROM messages");
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_joins_through'"),
            through < 0 ? max_id : through);
  auto texts = c.Prepare("SELECT id, content FROM messages WHERE id <= ?1 ORDER BY id");
  ASSERT_TRUE(texts.ok());
  ASSERT_TRUE(texts->BindAll({through < 0 ? max_id : through}).ok());
  int64_t with_joins = 0;
  for (;;) {
    auto row = texts->Step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    const std::vector<uint16_t> own = MessageJoins(texts->TextView(1));
    const auto it = listed.find(texts->Int(0));
    EXPECT_EQ(it == listed.end() ? std::set<uint16_t>() : it->second, std::set<uint16_t>(own.begin(), own.end()))
        << "message " << texts->Int(0);
    with_joins += own.empty() ? 0 : 1;
  }
  EXPECT_GT(with_joins, 10);
}

// A small deterministic generator (the same index on every run).
struct Lcg {
  uint64_t state;
  uint32_t Next(uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state >> 33) % bound);
  }
};

const char* const kWords[] = {"alpha", "beta", "gamma", "error", "fails", "because", "cache", "index"};

std::string Words(Lcg& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[rng.Next(8)];
  }
  return out;
}

// A run of Chinese words without blanks, which the tokenizer keeps as one
// word: a query word at its start, in its middle, at its end, twice, or
// alone (then the full-text index finds it too).
const char* const kChineseWords[] = {"控制器", "加号", "这个", "支持"};
std::string ChineseRun(Lcg& rng) {
  std::string out;
  for (uint32_t n = 1 + rng.Next(4); n > 0; --n) out += kChineseWords[rng.Next(4)];
  return out;
}

struct Query {
  std::string text;
  bool single_phrase;  // answered through the keys
};

const std::vector<Query>& Queries() {
  static const std::vector<Query> q = {
      {"error", true},
      {"quokka", true},
      {"\"fails because\"", true},
      {"\"beta gamma\"", true},
      {"nomatchatall", true},
      {"alpha", true},
      {"\"error error\"", true},
      {"\"  \"", true},
      {"error OR beta", false},
      {"notes", true},
      {"\"because\"", true},
      // Prefixes, and words and phrases of Chinese found inside longer runs.
      {"err*", true},
      {"e*", true},
      {"\"fails bec\"*", true},
      {"gam*", true},
      {"控制器", true},
      {"加号", true},
      {"\"这个 error\"", true},
      {"控制*", true},
      // Typed with symbols the word index drops: the messages that hold the
      // typed text first (some sessions hold it, many hold the words side
      // by side), none at all, and one at the phrase's end.
      {"alpha-beta", true},
      {"Cache/Index", true},
      {"beta_gamma", true},
      {"error.", true},
      {"error:", true},
      {"#gamma", true},
      {"fails-because", true},
  };
  return q;
}

struct PageArgs {
  int64_t cursor, limit;
};
constexpr PageArgs kPages[] = {{0, 50}, {0, 1}, {3, 2}, {0, 500}, {7, 3}, {25, 10}, {100, 50}, {-4, 5}};

std::string Describe(const SearchResult& r) {
  char rank[64];
  std::snprintf(rank, sizeof(rank), "%.17g", r.rank);
  return r.session_id + "|" + r.project + "|" + r.agent + "|" + r.name + "|" + std::to_string(r.ordinal) +
         "|" + r.session_ended_at + "|" + r.snippet + "|" + rank;
}

class SearchRankedTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    Lcg rng{42};
    for (int i = 0; i < 40; ++i) WriteSession(rng, i, 1 + static_cast<int>(rng.Next(12)));
    ASSERT_TRUE(db_->SoftDeleteSession("s03").ok());
  }

  // Session i: two projects, end times that tie, are missing or empty, names
  // and first messages that hold the words, and messages the search never
  // shows (system ones, and user ones an agent inserted).
  Session MakeTestSession(Lcg& rng, int i, int n) {
    char id[8];
    std::snprintf(id, sizeof(id), "s%02d", i);
    Session s = MakeSession(id);
    s.project = i % 3 == 0 ? "p2" : "p1";
    s.message_count = n;
    switch (i % 5) {
      case 0:
        s.ended_at = std::nullopt;
        break;
      case 1:
        s.ended_at = "2026-01-0" + std::to_string(1 + i % 4) + "T00:00:00Z";  // ties
        break;
      case 2:
        s.ended_at = "";
        s.started_at = std::nullopt;
        break;
      default:
        s.ended_at = "2026-02-" + std::to_string(10 + i) + "T08:00:00Z";
    }
    if (i % 4 == 0) s.display_name = "notes on " + Words(rng, 2);
    if (i % 7 == 0) s.first_message = "fails because " + Words(rng, 3);
    if (i % 6 == 1) s.first_message = "关于" + ChineseRun(rng);
    return s;
  }

  std::vector<Message> MakeTestMessages(Lcg& rng, const Session& s, int n) {
    std::vector<Message> msgs;
    for (int o = 0; o < n; ++o) {
      std::string text = Words(rng, 1 + static_cast<int>(rng.Next(o % 3 == 0 ? 4 : 25)));
      if (rng.Next(17) == 0) text += " quokka";
      if (rng.Next(13) == 0) text += rng.Next(2) == 0 ? " alpha-beta" : " was cache/index.";
      // Drawn apart from `rng`, which the fixture's other texts follow.
      Lcg symbols{rng.state ^ 0x9e3779b97f4a7c15ULL};
      if (symbols.Next(11) == 0) text += symbols.Next(2) == 0 ? " error: gamma" : " (#gamma)";
      if (rng.Next(4) == 0) {
        // A run of one word after a blank is a word of its own; a longer one,
        // or one joined to the text before, is not.
        std::string run = ChineseRun(rng);
        if (rng.Next(2) == 0 || run.size() <= std::strlen("控制器")) text += ' ';
        text += run;
      }
      Message m = MakeMessage(s.id, o, text);
      switch (rng.Next(9)) {
        case 0:
          m.is_system = true;
          break;
        case 1:
          m.role = "user";
          m.content = "\xC2\xA0<command-name>" + text;
          break;
        case 2:
          m.content = "error";  // the same short text in many sessions: equal ranks
          break;
        default:
          break;
      }
      msgs.push_back(std::move(m));
    }
    return msgs;
  }

  void WriteSession(Lcg& rng, int i, int n) {
    Session s = MakeTestSession(rng, i, n);
    Upsert(s);
    base::Status st = db_->InsertMessages(MakeTestMessages(rng, s, n));
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Runs every query both ways and compares; returns how many answers came
  // through the keys.
  uint64_t ExpectSameAnswers(const std::vector<Query>& queries = Queries()) {
    // Half of the comparisons split the walk across reader connections.
    uint64_t n = 0;
    uint64_t ranked_before = db_->RankedSearchCount();
    uint64_t expected_ranked = 0;
    for (const Query& q : queries) {
      for (const char* sort : {"", "recency"}) {
        for (const char* project : {"", "p1"}) {
          for (const PageArgs& p : kPages) {
            SCOPED_TRACE(q.text + " sort=" + sort + " project=" + project +
                         " cursor=" + std::to_string(p.cursor) + " limit=" + std::to_string(p.limit));
            SearchFilter f{
                .query = q.text, .project = project, .sort = sort, .cursor = p.cursor, .limit = p.limit};
            DBTesting::SetSearchSplitRows(*db_, ++n % 2 == 0 ? 1 : 4096);
            DBTesting::SetTypedRowsPerPart(*db_, n % 4 == 0 ? 1 : 256);
            db_->SetRankedSearchEnabled(false);
            auto plain = db_->Search(base::Context::Background(), f);
            db_->SetRankedSearchEnabled(true);
            auto ranked = db_->Search(base::Context::Background(), f);
            EXPECT_TRUE(plain.ok()) << plain.status().message();
            EXPECT_TRUE(ranked.ok()) << ranked.status().message();
            if (!plain.ok() || !ranked.ok()) continue;
            if (q.single_phrase && q.text != "\"  \"") ++expected_ranked;
            EXPECT_EQ(ranked->next_cursor, plain->next_cursor);
            EXPECT_EQ(ranked->results.size(), plain->results.size());
            for (size_t i = 0; i < std::min(ranked->results.size(), plain->results.size()); ++i) {
              EXPECT_EQ(Describe(ranked->results[i]), Describe(plain->results[i])) << "row " << i;
              // The very same double, not merely an equal-looking one.
              EXPECT_EQ(std::memcmp(&ranked->results[i].rank, &plain->results[i].rank, sizeof(double)), 0);
            }
          }
        }
      }
    }
    last_expected_ranked_ = expected_ranked;
    return db_->RankedSearchCount() - ranked_before;
  }

  uint64_t last_expected_ranked_ = 0;
};

TEST_F(SearchRankedTest, SameAnswersAsThePlainQuery) {
  // The index really has what the comparison is about: ties, hidden
  // messages, name hits and several pages.
  sql::Conn c = Side();
  EXPECT_GT(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE content = 'error'"), 10);
  EXPECT_GT(QueryInt(c, "SELECT COUNT(*) FROM message_search_keys WHERE searchable = 0"), 10);
  // Chinese words that only the substring side finds, and one the full-text
  // index finds as well.
  EXPECT_GT(
      QueryInt(c, "SELECT COUNT(*) FROM messages WHERE content GLOB '*?加号*' OR content GLOB '*加号?*'"), 5);
  EXPECT_GT(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '控制器'"), 2);
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages"),
            QueryInt(c, "SELECT COUNT(*) FROM message_search_keys"));
  auto names = db_->Search(base::Context::Background(), {.query = "notes"});
  ASSERT_TRUE(names.ok());
  EXPECT_FALSE(names->results.empty());

  uint64_t ranked = ExpectSameAnswers();
  // Every single-word and single-phrase query took the keys (a phrase of
  // blanks has nothing to match and the plain query is as quick).
  EXPECT_GE(ranked, last_expected_ranked_);
}

TEST_F(SearchRankedTest, KeysFollowEveryWrite) {
  // The searches keep the keys they read; every write below changes keys
  // they kept, and the answers after them must not come from the old ones.
  EXPECT_GE(ExpectSameAnswers(), last_expected_ranked_);
  Lcg rng{7};
  // A session's messages replaced, ids reused from the top.
  Session s = MakeTestSession(rng, 39, 6);
  ASSERT_TRUE(db_->ReplaceSessionMessages(s.id, MakeTestMessages(rng, s, 6)).ok());
  // Sessions written by the sync's batch, appends to a stored one among them.
  std::vector<SessionBatchEntry> batch;
  for (int i : {40, 41, 5}) {
    SessionBatchEntry e;
    e.session = MakeTestSession(rng, i, 9);
    e.messages = MakeTestMessages(rng, e.session, 9);
    batch.push_back(std::move(e));
  }
  for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, batch)) ASSERT_TRUE(out.status.ok());
  // Deleted for good, and moved to the trash.
  ASSERT_TRUE(db_->DeleteSession("s10").ok());
  ASSERT_TRUE(db_->SoftDeleteSession("s11").ok());
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages"),
            QueryInt(c, "SELECT COUNT(*) FROM message_search_keys"));
  EXPECT_EQ(QueryInt(c,
                     "SELECT COUNT(*) FROM message_search_keys k LEFT JOIN messages m ON m.id = k.message_id "
                     "WHERE m.id IS NULL OR k.doc_size IS NULL"),
            0);
  ExpectRunsOfEveryMessage(c);
  ExpectJoinsOfEveryMessage(c);
  EXPECT_GE(ExpectSameAnswers(), last_expected_ranked_);

  // The bulk import path: the full-text table dropped, messages written,
  // the table rebuilt.
  ASSERT_TRUE(db_->DropFTS().ok());
  Session t = MakeTestSession(rng, 42, 5);
  Upsert(t);
  ASSERT_TRUE(db_->InsertMessages(MakeTestMessages(rng, t, 5)).ok());
  ASSERT_TRUE(db_->RebuildFTS().ok());
  ExpectJoinsOfEveryMessage(c);
  EXPECT_GE(ExpectSameAnswers(), last_expected_ranked_);
}

// The joins after a seeded mix of writes of every kind (the ids of the
// last messages taken again after they went, the small rows merged as
// writes go), reopens, another program's messages and many deletions:
// after each, the lists are those a fill from the texts gives, and at the
// end the typed phrases are answered as the plain query answers them.
TEST_F(SearchRankedTest, JoinsFollowAMixOfWrites) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  Lcg rng{seed};
  // The small rows are merged every few writes.
  SetJoinsMergePeriod(32);
  struct Restore {
    ~Restore() { SetJoinsMergePeriod(0); }
  } restore;
  int next_session = 50;
  std::set<int> deleted;  // for good: their ids take no more writes
  auto stored = [&] {
    int i = 0;
    do {
      i = static_cast<int>(pick() % 40);
    } while (deleted.contains(i));
    return i;
  };
  auto reopen = [&] {
    ASSERT_TRUE(db_->Close().ok());
    auto reopened = DB::Open(path_);
    ASSERT_TRUE(reopened.ok()) << reopened.status().message();
    db_ = std::move(reopened).value();
  };
  for (int step = 0; step < 24; ++step) {
    const uint32_t op = pick() % 8;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    sql::Conn c = Side();
    int64_t through = -1;
    switch (op) {
      case 0: {  // a session of its own
        Session s = MakeTestSession(rng, next_session++, 1 + static_cast<int>(rng.Next(9)));
        Upsert(s);
        ASSERT_TRUE(db_->InsertMessages(MakeTestMessages(rng, s, static_cast<int>(s.message_count))).ok());
        break;
      }
      case 1: {  // the sync's batch: a new session and an append
        std::vector<SessionBatchEntry> batch;
        for (int i : {next_session++, stored()}) {
          SessionBatchEntry e;
          e.session = MakeTestSession(rng, i, 14);
          e.messages = MakeTestMessages(rng, e.session, 14);
          batch.push_back(std::move(e));
        }
        for (const SessionBatchOutcome& out : WriteSessionBatch(*db_, batch)) ASSERT_TRUE(out.status.ok());
        break;
      }
      case 2: {  // a session's messages replaced
        Session s = MakeTestSession(rng, stored(), 5);
        ASSERT_TRUE(db_->ReplaceSessionMessages(s.id, MakeTestMessages(rng, s, 5)).ok());
        break;
      }
      case 3: {  // deleted for good
        const int i = stored();
        deleted.insert(i);
        char id[8];
        std::snprintf(id, sizeof(id), "s%02d", i);
        ASSERT_TRUE(db_->DeleteSession(id).ok());
        break;
      }
      case 4: {  // the import path without the full-text table
        ASSERT_TRUE(db_->DropFTS().ok());
        Session s = MakeTestSession(rng, next_session++, 4);
        Upsert(s);
        ASSERT_TRUE(db_->InsertMessages(MakeTestMessages(rng, s, 4)).ok());
        ASSERT_TRUE(db_->RebuildFTS().ok());
        break;
      }
      case 5: {  // another program's messages, without their joins
        Session s = MakeTestSession(rng, next_session++, 3);
        Upsert(s);
        const int64_t before = QueryInt(c, "SELECT MAX(id) FROM messages");
        ASSERT_TRUE(db_->InsertMessages(MakeTestMessages(rng, s, 3)).ok());
        Exec(c, "DELETE FROM message_joins WHERE first_id > ?1", {before});
        Exec(c, "UPDATE stats SET value = ?1 WHERE key = 'message_joins_through'", {before});
        through = before;
        break;
      }
      case 6:  // reopened after many deletions
        Exec(c, "UPDATE stats SET value = 1000000 WHERE key = 'message_joins_stale'");
        reopen();
        break;
      default:
        reopen();
        break;
    }
    ExpectJoinsOfEveryMessage(c, through);
    if (through >= 0) {
      // The search reads the texts of the messages it knows nothing of.
      const std::vector<Query> typed = {{"error:", true}, {"alpha-beta", true}};
      ExpectSameAnswers(typed);
      reopen();
      ExpectJoinsOfEveryMessage(c);
    }
  }
  // Once rewritten without them, no deleted message is listed.
  {
    sql::Conn c = Side();
    Exec(c, "UPDATE stats SET value = 1000000 WHERE key = 'message_joins_stale'");
  }
  reopen();
  sql::Conn c = Side();
  std::set<int64_t> listed;
  ASSERT_TRUE(ForEachListedJoin(c, [&](uint16_t, int64_t id) { listed.insert(id); }).ok());
  for (int64_t id : listed) EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages WHERE id = ?1", {id}), 1) << id;
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_joins_stale'"), 0);
  ExpectJoinsOfEveryMessage(c);
  const std::vector<Query> typed = {{"alpha-beta", true}, {"Cache/Index", true}, {"error:", true},
                                    {"#gamma", true},     {"fails-because", true}};
  EXPECT_GE(ExpectSameAnswers(typed), last_expected_ranked_);
}

TEST_F(SearchRankedTest, FileWithoutKeysIsFilledWhenOpened) {
  // What the file holds, and the typed phrases' pages, before the open that
  // fills it: the same after.
  auto held = [](sql::Conn& c) {
    return QueryText(c,
                     "SELECT COUNT(*) || ':' || SUM(length(content)) || ':' || "
                     "(SELECT COUNT(*) FROM sessions) || ':' || (SELECT COUNT(*) FROM messages_fts_docsize) || ':' || "
                     "(SELECT group_concat(id || '/' || session_id || '/' || ordinal || '/' || content, "
                     "',') FROM (SELECT * FROM messages ORDER BY id)) FROM messages")
        .value_or("");
  };
  const std::vector<std::string> typed = {"error:", "#gamma", "fails-because", "alpha-beta"};
  auto pages = [&] {
    std::vector<std::string> out;
    for (const std::string& q : typed) {
      for (int64_t cursor : {0, 5}) {
        auto page = db_->Search(base::Context::Background(), {.query = q, .cursor = cursor, .limit = 5});
        EXPECT_TRUE(page.ok()) << q;
        if (!page.ok()) continue;
        for (const SearchResult& r : page->results)
          out.push_back(q + " " + r.session_id + " " + std::to_string(r.ordinal) + " " + r.snippet);
      }
    }
    return out;
  };
  std::string held_before;
  const std::vector<std::string> pages_before = pages();
  {
    sql::Conn c = Side();
    held_before = held(c);
    ASSERT_FALSE(held_before.empty());
    // A file of an older edition: without the keys, the runs and the joins.
    ASSERT_TRUE(
        c.ExecScript("DELETE FROM message_search_keys; DELETE FROM stats WHERE key = "
                     "'search_keys_backfill_v1'; DELETE FROM message_cjk_runs; DELETE FROM stats WHERE "
                     "key = 'cjk_runs_through'; DROP TABLE message_joins; DROP TRIGGER messages_joins_gone; "
                     "DELETE FROM stats WHERE key LIKE 'message_joins_%'")
            .ok());
  }
  ASSERT_TRUE(db_->Close().ok());
  auto reopened = DB::Open(path_);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  db_ = std::move(reopened).value();
  sql::Conn c = Side();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages"),
            QueryInt(c, "SELECT COUNT(*) FROM message_search_keys"));
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'search_keys_backfill_v1'"), 1);
  ExpectRunsOfEveryMessage(c);
  ExpectJoinsOfEveryMessage(c);
  EXPECT_EQ(held(c), held_before);
  EXPECT_EQ(pages(), pages_before);
  EXPECT_GE(ExpectSameAnswers(), last_expected_ranked_);

  // Messages another program added without keys, runs or joins: completed
  // at the next open; until then the search reads their texts.
  ASSERT_TRUE(
      c.ExecScript(
           "DELETE FROM message_search_keys WHERE message_id > (SELECT MAX(id) - 5 FROM messages); "
           "DELETE FROM message_cjk_runs WHERE message_id > (SELECT MAX(id) - 40 FROM messages); "
           "UPDATE stats SET value = (SELECT MAX(id) - 40 FROM messages) WHERE key = 'cjk_runs_through'; "
           "DELETE FROM message_joins WHERE first_id > (SELECT MAX(id) - 40 FROM messages); "
           "UPDATE stats SET value = (SELECT MAX(id) - 40 FROM messages) WHERE key = 'message_joins_through'")
          .ok());
  ASSERT_TRUE(db_->Close().ok());
  reopened = DB::Open(path_);
  ASSERT_TRUE(reopened.ok());
  db_ = std::move(reopened).value();
  EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages"),
            QueryInt(c, "SELECT COUNT(*) FROM message_search_keys"));
  ExpectRunsOfEveryMessage(c);
  ExpectJoinsOfEveryMessage(c);
  EXPECT_EQ(held(c), held_before);
  EXPECT_EQ(pages(), pages_before);
}

TEST_F(SearchRankedTest, MissingKeyFallsBackToThePlainQuery) {
  sql::Conn c = Side();
  ASSERT_TRUE(c.ExecScript("DELETE FROM message_search_keys WHERE message_id IN (SELECT m.id FROM messages m "
                           "JOIN messages_fts f ON f.rowid = m.id WHERE messages_fts MATCH 'error' LIMIT 1)")
                  .ok());
  const uint64_t before = db_->RankedSearchCount();
  db_->SetRankedSearchEnabled(false);
  auto plain = db_->Search(base::Context::Background(), {.query = "error"});
  db_->SetRankedSearchEnabled(true);
  auto page = db_->Search(base::Context::Background(), {.query = "error"});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(db_->RankedSearchCount(), before);
  ASSERT_EQ(page->results.size(), plain->results.size());
  for (size_t i = 0; i < page->results.size(); ++i) {
    EXPECT_EQ(Describe(page->results[i]), Describe(plain->results[i]));
  }
}

// A prefix that no prefix index covers, walked as the terms it stands for.
// The words of a few prefixes are written one session per transaction into
// a full-text table of 64-byte leaves without automatic merges, so that
// each prefix's terms lie on many leaves of many segments: terms that share
// rows, one term many times in a row, one in most rows (its doclist runs
// over leaves without terms), the index's first and last terms, and a
// prefix of more terms than are walked one by one.
class PrefixTermsTest : public SearchRankedTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    {
      sql::Conn c = Side();
      ASSERT_TRUE(c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('pgsz', 64); "
                               "INSERT INTO messages_fts(messages_fts, rank) VALUES ('automerge', 0)")
                      .ok());
    }
    // Letters the stemmer leaves alone at a word's end.
    const std::string letters = "bkqxzd";
    Lcg rng{11};
    int omeg = 0;
    for (int i = 0; i < 30; ++i) {
      Session s = MakeTestSession(rng, i, 0);
      const int n = 2 + static_cast<int>(rng.Next(10));
      s.message_count = n;
      Upsert(s);
      std::vector<Message> msgs;
      for (int o = 0; o < n; ++o) {
        std::string text = "zetak0 filler";
        for (uint32_t k = rng.Next(6); k > 0; --k) {
          text += " zeta";
          if (rng.Next(3) != 0) text += letters[rng.Next(6)];
          if (rng.Next(2) != 0) text += letters[rng.Next(6)];
        }
        if (rng.Next(3) == 0) text += " zetas";  // stemmed to zeta
        if (rng.Next(4) == 0) {
          for (int k = 0; k < 20; ++k) text += " zetabb";
        }
        if (o == 0) text += i % 2 == 0 ? " aaaba" : " aaabq";
        if (o == 1) text += i % 2 == 0 ? " zzzzb" : " zzzzk";
        for (int k = 0; k < 12 && omeg < 100; ++k, ++omeg) {
          text += " omeg";
          for (int d = omeg; d > 0 || text.back() == 'g'; d /= 6) text += letters[static_cast<size_t>(d % 6)];
        }
        Message m = MakeMessage(s.id, o, text);
        if (rng.Next(7) == 0) m.is_system = true;
        msgs.push_back(std::move(m));
      }
      // One write per message, each a segment of its own (a write of many
      // messages indexes them as one).
      for (const Message& m : msgs) {
        base::Status st = db_->InsertMessages({m});
        ASSERT_TRUE(st.ok()) << st.message();
      }
    }
    ASSERT_TRUE(db_->SoftDeleteSession("s04").ok());
  }

  // FTS5's own list of the index's terms that begin with `token`.
  static std::vector<std::string> VocabTerms(sql::Conn& c, const std::string& token) {
    std::vector<std::string> out;
    auto stmt = c.Prepare(
        "SELECT term FROM temp.vocab WHERE term >= ?1 AND substr(term, 1, length(?1)) = ?1 ORDER BY term");
    EXPECT_TRUE(stmt.ok());
    if (!stmt.ok() || !stmt->BindAll({token}).ok()) return out;
    for (;;) {
      base::Result<bool> row = stmt->Step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      out.push_back(stmt->Text(0));
    }
    return out;
  }
};

TEST_F(PrefixTermsTest, TermsAreThoseOfTheIndex) {
  sql::Conn c = Side();
  ASSERT_TRUE(c.ExecScript("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, messages_fts, row)").ok());
  // The layout the listing must read: many segments of many leaves.
  EXPECT_GE(QueryInt(c, "SELECT COUNT(DISTINCT segid) FROM messages_fts_idx"), 10);
  EXPECT_GE(QueryInt(c, "SELECT COUNT(*) FROM messages_fts_idx"), 100);
  EXPECT_GT(VocabTerms(c, "omeg").size(), 64u);
  struct {
    std::string token;
    size_t at_least;  // terms FTS5 lists, at least
  } cases[] = {
      {"zeta", 20}, {"zetab", 5}, {"zetak0", 1}, {"aaab", 2}, {"zzzz", 2}, {"nothere", 0}, {"zetabb", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    const std::vector<std::string> want = VocabTerms(c, tc.token);
    EXPECT_GE(want.size(), tc.at_least);
    std::optional<std::vector<std::string>> got = IndexPrefixTerms(c, tc.token);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // More terms than are walked one by one: FTS5 reads the prefix itself.
  EXPECT_FALSE(IndexPrefixTerms(c, "omeg").has_value());

  // The queries the search walks: a prefix longer than the prefix indexes
  // cover, as its terms; the others as FTS5 reads them.
  std::optional<std::vector<std::string>> zeta = ExpandedPrefix(c, ParseSearchQuery("zeta*"));
  ASSERT_TRUE(zeta.has_value());
  std::vector<std::string> quoted;
  for (const std::string& t : VocabTerms(c, "zeta")) quoted.push_back("\"" + t + "\"");
  EXPECT_EQ(*zeta, quoted);
  for (const char* q : {"ze*", "z*", "omeg*", "zeta", "\"zeta zetab\"*"}) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(ExpandedPrefix(c, ParseSearchQuery(q)).has_value());
  }
  // The prefix as the tokenizer reads it (folded), not as typed.
  std::optional<std::vector<std::string>> upper = ExpandedPrefix(c, ParseSearchQuery("ZETAB*"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->size(), VocabTerms(c, "zetab").size());
}

TEST_F(PrefixTermsTest, SameAnswersAsThePlainQuery) {
  const std::vector<Query> queries = {
      {"zeta*", true}, {"zetab*", true}, {"zetabb*", true},  {"zet*", true},    {"aaab*", true},
      {"zzzz*", true}, {"omeg*", true},  {"nothere*", true}, {"zetak0*", true}, {"ZETA*", true},
  };
  EXPECT_GE(ExpectSameAnswers(queries), last_expected_ranked_);
  // Again from the keys the first searches kept.
  EXPECT_GE(ExpectSameAnswers(queries), last_expected_ranked_);
}

}  // namespace
}  // namespace tarnwick::db
