#include "internal/db/fulltext/fts_tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/sessions/session_batch.h"
#include "internal/testutil/corpus.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;
using testing::TempDir;

class FtsTokensTest : public DBTest {};

std::string MustTokenize(FtsTokenizer& tok, std::string_view text) {
  auto stream = tok.Tokenize(text);
  EXPECT_TRUE(stream.ok()) << stream.status().message();
  return stream.ok() ? std::move(stream).value() : std::string();
}

std::unique_ptr<FtsTokenizer> MustTokenizer() {
  auto tok = FtsTokenizer::New();
  EXPECT_TRUE(tok.ok()) << tok.status().message();
  return tok.ok() ? std::move(tok).value() : nullptr;
}

// Texts that stress the tokenizer: stems, case folding, diacritics,
// scripts without spaces, emoji, digits, code and JSON, long tokens,
// repeated and empty texts, and lines from real agent records.
std::vector<std::string> StressTexts() {
  std::vector<std::string> texts = {
      "Running the tests fails because the fixtures were generated",
      "CONNECTIONS connected Connecting connection",
      "naïve café Ça ÉTÉ straße ΣΊΣΥΦΟΣ",
      "日本語のテキスト 中文文本 한국어",
      "emoji 🙂🚀 and symbols ©®™ — en–dash",
      "0x7fff 3.14159 1e-7 2026-12-15T10:00:00Z",
      "func main() { fmt.Println(\"hi\") } // comment",
      R"({"type":"tool_use","input":{"command":"ls -la /tmp"}})",
      std::string(300, 'a') + " " + std::string(70000, 'b'),
      "  \t\n  ",
      "",
      "repeat repeat repeat",
      "repeat repeat repeat",
  };
  return texts;
}

std::vector<std::string> Blocks(const std::string& path) {
  sql::Conn c = testing::SideConn(path);
  auto stmt = c.Prepare("SELECT id, quote(block) FROM messages_fts_data ORDER BY id");
  EXPECT_TRUE(stmt.ok());
  std::vector<std::string> out;
  while (stmt.ok()) {
    auto row = stmt->Step();
    if (!row.ok() || !*row) break;
    out.push_back(std::to_string(stmt->Int(0)) + ":" + stmt->Text(1));
  }
  return out;
}

// The index built from streams made ahead is byte for byte the one the
// table builds by tokenizing, and it answers the same queries.
TEST_F(FtsTokensTest, ReplayedIndexIsTheTokenizedOne) {
  std::vector<std::string> texts = StressTexts();
  const std::vector<std::string> lines = testutil::CorpusLines(6, 200);
  ASSERT_FALSE(lines.empty()) << "no corpus files under " << testutil::CorpusDir();
  texts.insert(texts.end(), lines.begin(), lines.end());
  ASSERT_GT(texts.size(), 20u);
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);

  auto build = [&](const std::string& path, bool with_streams) {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    // Two sessions in two batches, so that the second batch merges into
    // the segments of the first.
    for (int batch = 0; batch < 2; ++batch) {
      SessionBatchEntry e;
      e.session = MakeSession("s" + std::to_string(batch));
      for (size_t i = batch; i < texts.size(); i += 2) {
        e.messages.push_back(MakeMessage(e.session.id, static_cast<int64_t>(i), texts[i]));
        if (with_streams) e.fts_tokens.push_back(MustTokenize(*tok, texts[i]));
      }
      auto out = WriteSessionBatch(**db, {e});
      ASSERT_TRUE(out[0].status.ok()) << out[0].status.message();
    }
    ASSERT_TRUE((*db)->Close().ok());
  };
  TempDir dir;
  build(dir.File("tokenized.db"), false);
  build(dir.File("replayed.db"), true);
  std::vector<std::string> tokenized = Blocks(dir.File("tokenized.db"));
  ASSERT_FALSE(tokenized.empty());
  EXPECT_EQ(Blocks(dir.File("replayed.db")), tokenized);

  sql::Conn c = testing::SideConn(dir.File("replayed.db"));
  for (const char* q : {"connect", "\"fails because\"", "café", "ΣΊΣΥΦΟΣ", "repeat", "println"}) {
    SCOPED_TRACE(q);
    sql::Conn t = testing::SideConn(dir.File("tokenized.db"));
    const std::string sql = "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?";
    EXPECT_EQ(QueryInt(c, sql, {q}), QueryInt(t, sql, {q}));
    EXPECT_GT(QueryInt(c, sql, {q}), 0);
  }
}

// Streams as the format lays them out, worked by hand: per token the head
// (length << 2 | same-as-text << 1 | colocated), the token's bytes unless
// they are the text's, the start as a zigzag delta and, for a token of its
// own bytes, the span of text it covers. One tokenizer makes them all, in
// an order where a long text comes before short ones.
TEST(FtsTokenizerTest, StreamsAreEncodedByteForByte) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  const std::string long_word(200, 'a');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // "run" of "Running" (7 bytes at 0), "test" of "tests" (5 at 8).
      {"Running tests", {'\x0c', 'r', 'u', 'n', 0, 7, '\x10', 't', 'e', 's', 't', '\x10', 5}},
      // Unstemmed lowercase words are the text's own: head 2 << 2 | 2.
      {"go to", {'\x0a', 0, '\x0a', 6}},
      // Folded case is not the text's bytes: "go" of "GO" at 0, then "ok" at
      // 3, the delta 3 zigzagged to 6.
      {"GO ok", {'\x08', 'g', 'o', 0, 2, '\x0a', 6}},
      // 200 bytes, too long to stem: head 802 = 0xa2 0x06.
      {long_word, {'\xa2', 6, 0}},
      {"", ""},
      {" ,; ", ""},
  };
  for (int round = 0; round < 2; ++round) {
    // A text far longer than the rest first: what it leaves behind must
    // not show in the streams after it.
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "tokenizing ";
    std::string big_stream = MustTokenize(*tok, big);
    EXPECT_GT(big_stream.size(), 20000u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text.substr(0, 20));
      EXPECT_EQ(MustTokenize(*tok, c.text), c.want);
    }
  }
}

// A full-text table like the index's on a connection that can replay, and
// a tokenizer to make streams with.
class ReplayTableTest : public FtsTokensTest {
 protected:
  void SetUp() override {
    FtsTokensTest::SetUp();
    EnableFtsTokenReplay();
    auto opened = sql::Conn::Open(dir.File("t.db"), sql::ConnOptions{.writer = true});
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    conn.emplace(std::move(opened).value());
    ASSERT_TRUE(conn->ExecScript("CREATE VIRTUAL TABLE f USING fts5(content, tokenize='porter unicode61');").ok());
    tok = MustTokenizer();
    ASSERT_NE(tok, nullptr);
  }
  TempDir dir;
  std::optional<sql::Conn> conn;
  std::unique_ptr<FtsTokenizer> tok;
};

// An armed replay hands the table the recorded tokens of a known text; a
// text without a stream, a stream that does not fit its text, and queries
// all go to the real tokenizer.
TEST_F(ReplayTableTest, ReplayOnlyForKnownTextsWithFittingStreams) {

  const std::string known = "HELLO WORLDS";
  const std::string other = "other words";
  const std::string broken = "broken stream";
  // The stream of a different text of the same length: its tokens are not
  // the text's own, which shows that the replay, not the tokenizer, ran.
  const std::string swapped = MustTokenize(*tok, "xyzzy plugh!");
  std::string cut = MustTokenize(*tok, broken);
  cut.resize(cut.size() - 1);
  FtsTokenReplay::Streams streams = {{known, swapped}, {broken, cut}};
  {
    FtsTokenReplay replay(&streams);
    for (const std::string* text : {&known, &other, &broken}) {
      ASSERT_TRUE(conn->Exec("INSERT INTO f(content) VALUES (?)", {*text}).ok());
    }
    EXPECT_EQ(replay.replayed(), 1);
    EXPECT_EQ(replay.tokenized(), 2);  // `other` has no stream, `broken` a cut one
    // Queries on the armed connection tokenize as always ("worlds" stems).
    EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'word'"), 1);
  }
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'xyzzy'"), 1);
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'hello'"), 0);
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'broken'"), 1);

  // Disarmed, the same text is tokenized again.
  ASSERT_TRUE(conn->Exec("INSERT INTO f(content) VALUES (?)", {known}).ok());
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'hello'"), 1);
}

// Long texts are looked up by a hash of their length, head, middle and
// tail; two texts alike in all of those still get only their own stream.
TEST_F(ReplayTableTest, LongTextsAlikeWhereHashedGetOnlyTheirOwnStream) {

  const std::string pad(400, ' ');
  std::string first = pad + pad + pad;
  std::string second = first;
  first.replace(100, 5, "alpha");
  second.replace(100, 5, "gamma");
  ASSERT_EQ(FtsTokenReplay::SampledHash{}(first), FtsTokenReplay::SampledHash{}(second));
  // `first` replays the tokens of a different text, so a replay shows.
  std::string marker = first;
  marker.replace(100, 5, "OMEGA");  // folded, so the stream spells it out
  const std::string marker_stream = MustTokenize(*tok, marker);
  FtsTokenReplay::Streams streams = {{first, marker_stream}};
  {
    FtsTokenReplay replay(&streams);
    ASSERT_TRUE(conn->Exec("INSERT INTO f(content) VALUES (?)", {second}).ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO f(content) VALUES (?)", {first}).ok());
    EXPECT_EQ(replay.replayed(), 1);
    EXPECT_EQ(replay.tokenized(), 1);
  }
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'gamma'"), 1);
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'omega'"), 1);
  EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM f WHERE f MATCH 'alpha'"), 0);
}

}  // namespace
}  // namespace tarnwick::db
