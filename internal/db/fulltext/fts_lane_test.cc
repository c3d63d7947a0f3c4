#include "internal/db/fulltext/fts_lane.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/db_test_util.h"
#include "internal/db/fulltext/fts_segment.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/schema.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/corpus.h"

namespace tarnwick::db {
namespace {

using testing::QueryInt;
using testing::TempDir;

// FTS5 itself is the oracle: each case indexes the same documents into one
// table through FTS5's insert path (a transaction per batch, then
// 'optimize') and into another through FtsLaneIndex, and the tables must
// hold the same records, pass FTS5's integrity-check and answer alike.

// How a document reaches the lane.
enum class Stream { kMade, kNone, kBroken };

struct Doc {
  int64_t id = 0;
  std::string text{};
  Stream stream = Stream::kMade;
  // For the raw tokenizer: the stream, made by hand.
  std::string raw_stream{};
};

// ---- A tokenizer that hands FTS5 any bytes ----
//
// "raw" splits its text at spaces and gives each piece as it stands (bytes
// that are no UTF-8, NULs, tokens of any length); a piece starting with '+'
// is given without it as colocated with the token before. The lane gets
// the same tokens in a stream made here, in the stream format of
// fts_tokens.cc: per token a varint (length << 2 | colocated), the token's
// bytes, the zigzag delta of its start offset, and its span of text.

struct RawToken {
  std::string bytes;
  bool colocated;
  int start, end;
};

std::vector<RawToken> RawTokens(std::string_view text) {
  std::vector<RawToken> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      std::string_view piece = text.substr(at, end - at);
      const bool colocated = piece[0] == '+' && piece.size() > 1;
      if (colocated) piece.remove_prefix(1);
      out.push_back(RawToken{std::string(piece), colocated, static_cast<int>(at), static_cast<int>(end)});
    }
    at = end + 1;
  }
  return out;
}

std::string RawStream(std::string_view text) {
  FtsStreamWriter out(text);
  for (const RawToken& t : RawTokens(text)) out.Add(t.colocated, t.bytes, t.start, t.end);
  return out.Take();
}

int RawCreate(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new int(0));
  return SQLITE_OK;
}
void RawDelete(Fts5Tokenizer* t) { delete reinterpret_cast<int*>(t); }
int RawTokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                int (*cb)(void*, int, const char*, int, int, int)) {
  for (const RawToken& t : RawTokens(std::string_view(text, static_cast<size_t>(n)))) {
    const int rc = cb(ctx, t.colocated ? FTS5_TOKEN_COLOCATED : 0, t.bytes.data(),
                      static_cast<int>(t.bytes.size()), t.start, t.end);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

void RegisterRaw(sql::Conn& conn) {
  fts5_api* api = Fts5ApiOf(conn.raw());
  ASSERT_NE(api, nullptr);
  fts5_tokenizer raw{RawCreate, RawDelete, RawTokenize};
  ASSERT_EQ(api->xCreateTokenizer(api, "raw", nullptr, &raw, nullptr), SQLITE_OK);
}

// ---- The tables ----

struct TableShape {
  const char* name;
  // The table's tokenizer: "porter unicode61" as the index's, or "raw".
  const char* tokenize;
  int pgsz;  // 0: FTS5's default
};

class FtsLaneTest : public ::testing::Test {
 protected:
  // A connection to `file` in the test's directory.
  sql::Conn Connect(const std::string& file, const TableShape& shape) {
    auto opened = sql::Conn::Open(dir_.File(file), sql::ConnOptions{.writer = true});
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    sql::Conn conn = std::move(opened).value();
    if (std::string_view(shape.tokenize) == "raw") RegisterRaw(conn);
    return conn;
  }

  // A new database with the content table and the full-text table.
  sql::Conn Open(const std::string& file, const TableShape& shape) {
    sql::Conn conn = Connect(file, shape);
    std::string table(schema::kFtsTable);
    const size_t at = table.find("porter unicode61");
    table.replace(at, std::strlen("porter unicode61"), shape.tokenize);
    EXPECT_TRUE(conn.ExecScript("CREATE TABLE messages (id INTEGER PRIMARY KEY, content TEXT);").ok());
    EXPECT_TRUE(conn.ExecScript(table).ok());
    // As the lanes have it.
    EXPECT_TRUE(conn.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('automerge', 0)").ok());
    if (shape.pgsz != 0) {
      EXPECT_TRUE(
          conn.ExecScript(
                  fmt::format("INSERT INTO messages_fts(messages_fts, rank) VALUES ('pgsz', {})", shape.pgsz))
              .ok());
    }
    return conn;
  }

  static void InsertRows(sql::Conn& conn, const std::vector<Doc>& docs) {
    ASSERT_TRUE(conn.ExecScript("BEGIN").ok());
    for (const Doc& d : docs) {
      ASSERT_TRUE(
          conn.Exec("INSERT INTO messages (id, content) VALUES (?, ?)", {d.id, sql::Value(d.text)}).ok());
    }
    ASSERT_TRUE(conn.ExecScript("COMMIT").ok());
  }

  // FTS5's own way: a transaction per batch, then one segment of all.
  static void BuildWithFts5(sql::Conn& conn, const std::vector<Doc>& docs, size_t batch) {
    InsertRows(conn, docs);
    for (size_t i = 0; i < docs.size(); i += batch) {
      ASSERT_TRUE(conn.ExecScript("BEGIN").ok());
      for (size_t k = i; k < std::min(docs.size(), i + batch); ++k) {
        base::Status st = conn.Exec("INSERT INTO messages_fts (rowid, content) VALUES (?, ?)",
                                    {docs[k].id, sql::Value(docs[k].text)});
        ASSERT_TRUE(st.ok()) << st.message();
      }
      ASSERT_TRUE(conn.ExecScript("COMMIT").ok());
    }
    ASSERT_TRUE(conn.ExecScript("INSERT INTO messages_fts(messages_fts) VALUES ('optimize')").ok());
  }

  // Returns the runs the lane wrote.
  int BuildWithLane(sql::Conn& conn, const std::vector<Doc>& docs, size_t batch, int64_t budget) {
    InsertRows(conn, docs);
    auto lane = FtsLaneIndex::New(&conn, dir_.File("runs"), base::DefaultEnv(), budget);
    EXPECT_TRUE(lane.ok()) << lane.status().message();
    if (!lane.ok()) return 0;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("runs")));
    auto tok = FtsTokenizer::New();
    EXPECT_TRUE(tok.ok());
    for (size_t i = 0; i < docs.size(); i += batch) {
      EXPECT_TRUE(conn.ExecScript("BEGIN").ok());
      for (size_t k = i; k < std::min(docs.size(), i + batch); ++k) {
        const Doc& d = docs[k];
        std::string stream = d.raw_stream;
        if (stream.empty() && d.stream != Stream::kNone) stream = *(*tok)->Tokenize(d.text);
        // A stream cut short does not fit its text: the lane tokenizes.
        if (d.stream == Stream::kBroken && !stream.empty()) stream.pop_back();
        base::Status st = (*lane)->Add(d.id, d.text, stream);
        EXPECT_TRUE(st.ok()) << st.message();
      }
      EXPECT_TRUE(conn.ExecScript("COMMIT").ok());
    }
    base::Status st = (*lane)->Finish();
    EXPECT_TRUE(st.ok()) << st.message();
    return (*lane)->runs();
  }

  TempDir dir_;
};

// ---- What the tables hold ----

std::vector<std::pair<std::string, std::string>> Rows(sql::Conn& conn, const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto stmt = conn.PrepareUncached(query);
  EXPECT_TRUE(stmt.ok()) << query << ": " << stmt.status().message();
  while (stmt.ok()) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok() || !*row) break;
    out.emplace_back(stmt->Text(0), stmt->ColumnCount() > 1 ? stmt->Text(1) : "");
  }
  return out;
}

// The one segment of an optimized table: its id, and the rest of the
// structure record without the id and the levels (the cookie, the write
// counter, the segment's first and last leaf).
struct Structure {
  int64_t segid = 0;
  std::string rest;
};

Structure ReadStructure(sql::Conn& conn) {
  auto blob = testing::QueryText(conn, "SELECT hex(block) FROM messages_fts_data WHERE id = 10");
  EXPECT_TRUE(blob.has_value());
  std::string bytes;
  for (size_t i = 0; blob && i + 1 < blob->size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(blob->substr(i, 2), nullptr, 16)));
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  Structure out;
  out.rest = bytes.substr(0, 4);
  p += 4;
  auto next = [&] {
    uint64_t v = 0;
    const int n = FtsGetVarint(p, end, &v);
    EXPECT_GT(n, 0);
    p += n;
    return v;
  };
  const uint64_t levels = next(), segments = next(), counter = next();
  EXPECT_EQ(segments, 1u);
  out.rest += fmt::format("|counter {}", counter);
  for (uint64_t l = 0; l < levels; ++l) {
    EXPECT_EQ(next(), 0u);  // no merge in progress
    for (uint64_t n = next(); n > 0; --n) {
      out.segid = static_cast<int64_t>(next());
      const uint64_t first = next(), last = next();
      out.rest += fmt::format("|leaves {}-{}", first, last);
    }
  }
  EXPECT_EQ(p, end);
  return out;
}

// The tables of both, the same but for the segment's number (and level).
void ExpectSameRecords(sql::Conn& fts5, sql::Conn& lane) {
  const Structure a = ReadStructure(fts5), b = ReadStructure(lane);
  EXPECT_EQ(a.rest, b.rest);
  auto records = [](sql::Conn& c, int64_t segid) {
    return Rows(
        c, fmt::format("SELECT id - ({0} << 37), hex(block) FROM messages_fts_data WHERE id >= ({0} << 37) "
                       "ORDER BY id",
                       segid));
  };
  const auto want = records(fts5, a.segid), got = records(lane, b.segid);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    if (want[i] != got[i]) {
      ADD_FAILURE() << "record " << want[i].first << " (" << want.size() << " records): FTS5 wrote\n"
                    << want[i].second << "\nthe lane wrote record " << got[i].first << "\n"
                    << got[i].second;
      break;
    }
  }
  // No other records: those of the segment, the averages and the structure.
  for (sql::Conn* c : {&fts5, &lane}) {
    const int64_t segid = c == &fts5 ? a.segid : b.segid;
    EXPECT_EQ(QueryInt(*c, fmt::format(
                               "SELECT COUNT(*) FROM messages_fts_data WHERE id NOT IN (1, 10) AND id >> 37 "
                               "<> {}",
                               segid)),
              0);
  }
  auto others = [](sql::Conn& c, int64_t segid) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* q : {"SELECT 'averages', hex(block) FROM messages_fts_data WHERE id = 1",
                          "SELECT k, v FROM messages_fts_config ORDER BY k",
                          "SELECT id, hex(sz) FROM messages_fts_docsize ORDER BY id"}) {
      for (auto& row : Rows(c, q)) out.push_back(std::move(row));
    }
    for (auto& row :
         Rows(c, fmt::format("SELECT hex(term) || ':' || typeof(term), pgno FROM messages_fts_idx "
                             "WHERE segid = {} ORDER BY term",
                             segid))) {
      out.push_back(std::move(row));
    }
    EXPECT_EQ(QueryInt(c, fmt::format("SELECT COUNT(*) FROM messages_fts_idx WHERE segid <> {}", segid)), 0);
    return out;
  };
  EXPECT_EQ(others(lane, b.segid), others(fts5, a.segid));
}

void ExpectIntegrity(sql::Conn& conn) {
  base::Status st =
      conn.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(st.ok()) << st.message();
}

void ExpectSameAnswers(sql::Conn& fts5, sql::Conn& lane, const std::vector<std::string>& queries) {
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string ranks = fmt::format(
        "SELECT rowid, printf('%.17g', bm25(messages_fts)) FROM messages_fts WHERE messages_fts MATCH '{}' "
        "ORDER BY rank, rowid",
        q);
    const auto want = Rows(fts5, ranks);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Rows(lane, ranks), want);
    // Snippets of the best rows but the long documents (whose snippets FTS5
    // takes seconds to choose).
    int shown = 0;
    for (size_t i = 0; i < want.size() && shown < 20; ++i) {
      if (QueryInt(fts5, "SELECT length(content) FROM messages WHERE id = ?",
                   {static_cast<int64_t>(std::stoll(want[i].first))}) > 10000)
        continue;
      ++shown;
      const std::string snippet = fmt::format(
          "SELECT rowid, snippet(messages_fts, 0, '[', ']', '...', 8) FROM messages_fts WHERE messages_fts "
          "MATCH '{}' "
          "AND rowid = {}",
          q, want[i].first);
      EXPECT_EQ(Rows(lane, snippet), Rows(fts5, snippet));
    }
  }
}

// ---- The documents ----

// Ids from 1 up, in steps of one mostly, with gaps of every size up to
// 2^40 between some.
std::vector<int64_t> Ids(size_t n) {
  std::vector<int64_t> ids;
  int64_t id = 1;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(id);
    const int64_t gaps[] = {1, 1, 1, 2, 1, 130, 1, 17000, 1, 1, 3000000, 1, int64_t{1} << 40};
    id += i % 97 == 96 ? gaps[(i / 97) % std::size(gaps)] : 1;
  }
  return ids;
}

std::vector<Doc> IndexDocs() {
  const std::vector<std::string> words = {
      "error",  "errors", "build",  "builds", "fails",      "failing",    "because", "cache",
      "config", "branch", "basket", "banana", "bar",        "baz",        "s",       "so",
      "sun",    "sunny",  "the",    "a",      "connection", "connecting", "naïve",   "café",
      "Ça",     "straße", "ærø",    "λόγος",  "Σίσυφος",    "привет",     "мир",     "日本語",
      "中文",   "日本",   "한국어", "a日",    "日a",        "𠀀字",       "𝒜bc",     "😀smile",
      "x😀y",    "0x7fff", "3.14",   "2026",   "main()",     "fmt.Println"};
  std::vector<Doc> docs;
  const std::vector<int64_t> ids = Ids(2400);
  uint64_t seed = 88172645463325252ULL;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    Doc d{ids[i], ""};
    switch (i % 211) {
      case 5:
        d.text = "";
        break;
      case 6:
        d.text = "!!! ??? ...";
        break;
      case 7:
        d.text = "lonely";
        break;
      case 8:  // a term longer than a page
        d.text = "start " + std::string(5000, 'q') + " end";
        break;
      case 9:  // and one FTS5 cuts to 32768 bytes, on a multibyte character
        d.text = std::string(32767, 'z') + "日本 tail";
        break;
      case 10:  // long documents: position lists over many pages
        for (int w = 0; w < 30000; ++w)
          d.text += words[(w * w + i) % words.size()] + (w % 3 == 0 ? " the " : " ");
        break;
      default:
        for (uint64_t w = 0, n = 3 + rnd() % 60; w < n; ++w) d.text += words[rnd() % words.size()] + " ";
    }
    if (i % 7 == 3) d.stream = Stream::kNone;
    if (i % 53 == 4) d.stream = Stream::kBroken;
    docs.push_back(std::move(d));
  }
  // Lines of real agent records.
  const std::vector<std::string> lines = testutil::CorpusLines(4, 150);
  EXPECT_FALSE(lines.empty()) << "no corpus files under " << testutil::CorpusDir();
  int64_t id = docs.back().id + 1;
  for (const std::string& line : lines) docs.push_back(Doc{id++, line});
  return docs;
}

const std::vector<std::string> kQueries = {"error",
                                           "content:error",
                                           "connect",
                                           "err*",
                                           "conn*",
                                           "中文",
                                           "한국어",
                                           "\"fails because\"",
                                           "s*",
                                           "ba*",
                                           "日*",
                                           "пр*",
                                           "日本語",
                                           "a日",
                                           "𠀀*",
                                           "naive",
                                           "cafe",
                                           "NEAR(build fails, 3)",
                                           "ba* NOT bar",
                                           "lonely",
                                           "qqqq*",
                                           "\"the error\"",
                                           "the",
                                           "tool_use",
                                           "zz*"};

// The index's table: many documents in batches, several runs, long
// doclists and position lists over many pages, Unicode, long terms, gaps
// in the ids; with FTS5's page size and with small pages (where doclist
// indexes take several levels and 'optimize' needs many steps).
TEST_F(FtsLaneTest, BuildsTheTableFts5Builds) {
  const std::vector<Doc> docs = IndexDocs();
  const TableShape shapes[] = {{"default pages", "porter unicode61", 0},
                               {"small pages", "porter unicode61", 64}};
  for (const TableShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    sql::Conn fts5 = Open(fmt::format("fts5-{}.db", shape.pgsz), shape);
    sql::Conn lane = Open(fmt::format("lane-{}.db", shape.pgsz), shape);
    BuildWithFts5(fts5, docs, 300);
    EXPECT_GE(BuildWithLane(lane, docs, 300, int64_t{512} << 10), 3);
    ExpectSameRecords(fts5, lane);
    // Read afresh: the writing connection's table holds on to what it read
    // before the lane wrote.
    sql::Conn reader = Connect(fmt::format("lane-{}.db", shape.pgsz), shape);
    ExpectIntegrity(reader);
    ExpectSameAnswers(fts5, reader, kQueries);
    // What the case is for: doclist indexes (of more than one level with
    // small pages) and more than one step of 'optimize'.
    EXPECT_GT(QueryInt(fts5, "SELECT COUNT(*) FROM messages_fts_idx WHERE pgno & 1"), 0);
    if (shape.pgsz != 0) {
      EXPECT_GT(
          QueryInt(fts5,
                   "SELECT COUNT(*) FROM messages_fts_data WHERE (id >> 36) & 1 AND (id >> 31) & 31 > 0"),
          0);
      EXPECT_GT(QueryInt(fts5, "SELECT MAX(pgno >> 1) FROM messages_fts_idx"), 3000);
    }
  }
}

// The page size stored in the table's configuration, as FTS5 takes it: an
// integer or an integer's text within 32 bytes to 64 KiB, read as a 32-bit
// int (2^32 + 64 is 64); any other value is ignored, and the pages are of
// FTS5's default size. (Only a file changed by hand holds such a value:
// FTS5 refuses to store one.)
TEST_F(FtsLaneTest, TakesThePageSizeFts5Takes) {
  std::vector<Doc> docs;
  const std::vector<int64_t> ids = Ids(300);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string text;
    for (size_t w = 0; w < 20; ++w) text += fmt::format("w{} ", (i * 7 + w * 13) % 400);
    docs.push_back(Doc{ids[i], text});
  }
  const struct {
    const char* name;
    const char* value;  // SQL
  } cases[] = {
      {"FTS5's least", "32"},
      {"below FTS5's least", "31"},
      {"FTS5's most", "65536"},
      {"above FTS5's most", "65537"},
      {"negative", "-64"},
      {"an int of 32 bits once cut", "4294967360"},
      {"a real", "100.5"},
      {"an integer's text", "'100'"},
      {"a text that starts with digits", "'64abc'"},
      {"null", "NULL"},
  };
  const TableShape shape{"index", "porter unicode61", 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string fts5_file = fmt::format("fts5-{}.db", i), lane_file = fmt::format("lane-{}.db", i);
    for (const std::string& file : {fts5_file, lane_file}) {
      sql::Conn conn = Open(file, shape);
      ASSERT_TRUE(conn.ExecScript(fmt::format("INSERT OR REPLACE INTO messages_fts_config (k, v) VALUES "
                                              "('pgsz', {})",
                                              cases[i].value))
                      .ok());
    }
    // Connections made after the change: a table keeps the configuration it
    // read first.
    sql::Conn fts5 = Connect(fts5_file, shape);
    sql::Conn lane = Connect(lane_file, shape);
    BuildWithFts5(fts5, docs, 100);
    BuildWithLane(lane, docs, 100, int64_t{1} << 20);
    ExpectSameRecords(fts5, lane);
    sql::Conn reader = Connect(lane_file, shape);
    ExpectIntegrity(reader);
  }
}

// Tokens of any bytes: not UTF-8 (lead bytes that end a token, bytes that
// only continue a character; not NULs, which FTS5 cannot keep in a term),
// colocated tokens (also first in a
// document, and a term again at its own position), tokens cut at 32768
// bytes; empty documents and documents of one token; a small budget, so
// that nearly every batch makes a run.
TEST_F(FtsLaneTest, TakesTheTokensFts5Takes) {
  const std::vector<std::string> texts = {"\xc3",
                                          "a\xc3",
                                          "\xc3\xa9",
                                          "\xc3\xa9\xc3",
                                          "\x80\x80 abc",
                                          "\xe6\x97",
                                          "\xe6\x97\xa5\xe6",
                                          "\xf0\x9f\x98",
                                          "+first second",
                                          "one +syn +syn2 two",
                                          "dup +dup dup",
                                          "",
                                          "single",
                                          std::string(40000, 'k') + " k",
                                          std::string(32767, 'm') + "\xe6\x97\xa5",
                                          "x +\xc3 y",
                                          "mixed \xff\xfe ok",
                                          "\xc0\x80 \xc1",
                                          "ab abc abd abcd b bb"};
  std::vector<Doc> docs;
  const std::vector<int64_t> ids = Ids(1500);
  for (size_t i = 0; i < ids.size(); ++i) {
    Doc d{ids[i], texts[i % texts.size()] + (i % 3 == 0 ? "" : " w" + std::to_string(i % 40))};
    d.raw_stream = RawStream(d.text);
    docs.push_back(std::move(d));
  }
  const TableShape shape{"raw tokens", "raw", 0};
  sql::Conn fts5 = Open("fts5.db", shape);
  sql::Conn lane = Open("lane.db", shape);
  BuildWithFts5(fts5, docs, 50);
  EXPECT_GE(BuildWithLane(lane, docs, 50, 64 << 10), 10);
  ExpectSameRecords(fts5, lane);
  sql::Conn reader = Connect("lane.db", shape);
  ExpectIntegrity(reader);
}

// Documents longer than the lane's chunk of tokens (indexed chunk by
// chunk) between short ones, with a budget that a long one passes alone
// and short ones after a few: runs end between documents only (a
// document split between two runs would give its rowid twice in a
// doclist). Words of five letters and few lengths, so that each prefix is
// shared by many terms and most terms run through every run.
TEST_F(FtsLaneTest, RunsEndBetweenDocumentsOfAnyLength) {
  std::vector<Doc> docs;
  const std::vector<int64_t> ids = Ids(40);
  uint64_t seed = 2463534242ULL;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    Doc d{ids[i], ""};
    const uint64_t words = i % 4 == 1 ? 17000 + rnd() % 3000 : 50 + rnd() % 2000;
    for (uint64_t w = 0; w < words; ++w) {
      std::string word;
      for (uint64_t k = 0, len = 1 + rnd() % 6; k < len; ++k) word += static_cast<char>('a' + rnd() % 5);
      d.text += word + (w % 11 == 0 ? " é" + word + " " : " ");
    }
    docs.push_back(std::move(d));
  }
  const TableShape shape{"index", "porter unicode61", 0};
  sql::Conn fts5 = Open("fts5.db", shape);
  sql::Conn lane = Open("lane.db", shape);
  BuildWithFts5(fts5, docs, 7);
  EXPECT_GE(BuildWithLane(lane, docs, 7, 128 << 10), 15);
  ExpectSameRecords(fts5, lane);
  sql::Conn reader = Connect("lane.db", shape);
  ExpectIntegrity(reader);
  ExpectSameAnswers(fts5, reader, {"a*", "ab*", "éa*", "abc", "\"a b\""});
}

// A lane given nothing leaves the table as it found it; one given only
// empty documents has their sizes and counts but no segment.
TEST_F(FtsLaneTest, NothingToIndex) {
  const TableShape shape{"index", "porter unicode61", 0};
  for (const std::vector<Doc>& docs : {std::vector<Doc>{}, std::vector<Doc>{{3, ""}, {9, "..."}}}) {
    SCOPED_TRACE(docs.size());
    sql::Conn fts5 = Open(fmt::format("fts5-{}.db", docs.size()), shape);
    sql::Conn lane = Open(fmt::format("lane-{}.db", docs.size()), shape);
    BuildWithFts5(fts5, docs, 10);
    EXPECT_EQ(BuildWithLane(lane, docs, 10, 1 << 20), 0);
    const std::string all =
        "SELECT id, hex(block) FROM messages_fts_data UNION ALL SELECT 'docsize ' || id, hex(sz) FROM "
        "messages_fts_docsize UNION ALL SELECT 'idx', segid FROM messages_fts_idx";
    EXPECT_EQ(Rows(lane, all), Rows(fts5, all));
    sql::Conn reader = Connect(fmt::format("lane-{}.db", docs.size()), shape);
    ExpectIntegrity(reader);
  }
}

// Ids must ascend: one that does not is refused and indexes nothing.
TEST_F(FtsLaneTest, RefusesIdsOutOfOrder) {
  sql::Conn conn = Open("lane.db", TableShape{"index", "porter unicode61", 0});
  auto lane = FtsLaneIndex::New(&conn, dir_.File("runs"), base::DefaultEnv());
  ASSERT_TRUE(lane.ok()) << lane.status().message();
  ASSERT_TRUE((*lane)->Add(5, "five", "").ok());
  EXPECT_FALSE((*lane)->Add(5, "again", "").ok());
  EXPECT_FALSE((*lane)->Add(4, "four", "").ok());
  ASSERT_TRUE((*lane)->Add(6, "six", "").ok());
  ASSERT_TRUE((*lane)->Finish().ok());
  EXPECT_EQ(Rows(conn, "SELECT id, hex(sz) FROM messages_fts_docsize ORDER BY id"),
            (std::vector<std::pair<std::string, std::string>>{{"5", "01"}, {"6", "01"}}));
}

}  // namespace
}  // namespace tarnwick::db
