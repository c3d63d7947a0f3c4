#include "internal/db/fulltext/fts_tokens.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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

// ---- The tokens of made streams ----

struct Token {
  std::string bytes;
  bool colocated;
  int start, end;
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Token& t) {
  return os << "'" << t.bytes << "' " << t.start << "-" << t.end << (t.colocated ? " colocated" : "");
}

// SQLite's own "porter unicode61", called directly.
class RealTokenizer {
 public:
  RealTokenizer() {
    EXPECT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    fts5_api* api = Fts5ApiOf(db_);
    EXPECT_NE(api, nullptr);
    void* data = nullptr;
    EXPECT_EQ(api->xFindTokenizer(api, "porter", &data, &api_), SQLITE_OK);
    const char* args[] = {"unicode61"};
    EXPECT_EQ(api_.xCreate(data, args, 1, &tok_), SQLITE_OK);
  }
  ~RealTokenizer() {
    if (tok_ != nullptr) api_.xDelete(tok_);
    sqlite3_close(db_);
  }
  std::vector<Token> Tokens(std::string_view text) {
    std::vector<Token> out;
    auto cb = [](void* ctx, int flags, const char* t, int n, int start, int end) {
      static_cast<std::vector<Token>*>(ctx)->push_back(
          Token{std::string(t, static_cast<size_t>(n)), (flags & FTS5_TOKEN_COLOCATED) != 0, start, end});
      return SQLITE_OK;
    };
    EXPECT_EQ(
        api_.xTokenize(tok_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), cb),
        SQLITE_OK);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  fts5_tokenizer api_{};
  Fts5Tokenizer* tok_ = nullptr;
};

std::vector<Token> StreamTokens(std::string_view stream, std::string_view text) {
  std::vector<Token> out;
  FtsStreamReader reader(stream, text);
  FtsStreamToken t;
  while (reader.Next(&t)) out.push_back(Token{std::string(t.token, t.n), t.colocated, t.start, t.end});
  EXPECT_TRUE(reader.ok());
  return out;
}

void CollectStrings(const nlohmann::json& j, std::vector<std::string>* out) {
  if (j.is_string()) {
    out->push_back(j.get<std::string>());
  } else if (j.is_structured()) {
    for (const auto& v : j) CollectStrings(v, out);
  }
}

// Every text a tokenizer made here has the tokens SQLite's own gives it:
// the records of the whole corpus (each line as it stands, and every
// string in it as the parsers see it), every ASCII byte between and inside
// words, ASCII beside other scripts and beside bytes that are no UTF-8,
// long words, and more distinct words than the tokenizer remembers, asked
// again after it forgot them.
TEST_F(FtsTokensTest, StreamsHoldTheRealTokenizersTokens) {
  std::vector<std::string> texts = StressTexts();
  std::string every_byte;
  for (int c = 1; c < 128; ++c) {
    const std::string b(1, static_cast<char>(c));
    texts.push_back("word" + b + "Word" + b + "WORDS" + b + "12" + b + b + "running");
    every_byte += b;
  }
  texts.push_back(every_byte);
  texts.push_back(std::string("nul\0inside", 11));
  for (const char* t : {"abcé", "éabc", "日本abc def", "abc日本", "x\xffy z",
                        "\x80"
                        "abc",
                        "abc\xc3", "\xc3 abc", "Ünïcödé and ascii",
                        "connecting\xe2\x80\x94"
                        "connected",
                        "ab", "a", "I", "sses", "ies caresses ponies ties"}) {
    texts.push_back(t);
  }
  texts.push_back(std::string(64, 'g') + "ing " + std::string(61, 'g') + "ing " + std::string(200, 'Z'));
  std::string many;
  for (int i = 0; i < 40000; ++i) many += "w" + std::to_string(i * 7919) + "ing ";
  texts.push_back(many);
  texts.push_back(many);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testutil::CorpusDir())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      texts.push_back(line);
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) CollectStrings(j, &texts);
    }
  }
  ASSERT_GT(files, 0u) << "no corpus files under " << testutil::CorpusDir();

  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  RealTokenizer real;
  size_t differ = 0;
  for (const std::string& text : texts) {
    const std::vector<Token> want = real.Tokens(text);
    const std::vector<Token> got = StreamTokens(MustTokenize(*tok, text), text);
    if (got != want && ++differ <= 3) {
      size_t i = 0;
      while (i < std::min(got.size(), want.size()) && got[i] == want[i]) ++i;
      ADD_FAILURE() << "text of " << text.size() << " bytes: " << got.size() << " tokens, SQLite's "
                    << want.size() << "; the first to differ (" << i
                    << "): " << (i < got.size() ? ::testing::PrintToString(got[i]) : "none") << " against "
                    << (i < want.size() ? ::testing::PrintToString(want[i]) : "none") << "\n"
                    << text.substr(0, 300);
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << texts.size() << " texts";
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
