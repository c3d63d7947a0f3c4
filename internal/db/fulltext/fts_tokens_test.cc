#include "internal/db/fulltext/fts_tokens.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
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

// The records of a stream, worked by hand: a head word (the start less the
// start before, << 16 | the length << 2 | 2 when the token is the text's own
// bytes), and for a token of its own bytes the span of text it covers and
// the bytes.
std::string Word32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Same(uint32_t delta, uint32_t n) { return Word32(delta << 16 | n << 2 | 2); }
std::string Own(uint32_t delta, uint32_t span, std::string_view bytes) {
  return Word32(delta << 16 | static_cast<uint32_t>(bytes.size()) << 2) + Word32(span) + std::string(bytes);
}

// One tokenizer makes them all, in an order where a long text comes before
// short ones.
TEST(FtsTokenizerTest, StreamsAreRecordsByteForByte) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  const std::string long_word(200, 'a');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // "run" of "Running" (7 bytes at 0), "test" of "tests" (5 at 8).
      {"Running tests", Own(0, 7, "run") + Own(8, 5, "test")},
      // Unstemmed lowercase words are the text's own.
      {"go to", Same(0, 2) + Same(3, 2)},
      // Folded case is not the text's bytes.
      {"GO ok", Own(0, 2, "go") + Same(3, 2)},
      // 200 bytes, too long to stem.
      {long_word, Same(0, 200)},
      // A token of 16,383 bytes or more, or 65,536 bytes or more after the
      // one before: its start and its length in words of their own.
      {std::string(20000, 'z') + " " + std::string(70000, ' ') + "ok",
       Word32(16383 << 2 | 2) + Word32(0) + Word32(20000) + Word32(16383 << 2 | 2) + Word32(90001) + Word32(2)},
      // Letters beyond ASCII: diacritics removed, then stemmed ("naïve" is
      // six bytes, "Café" five).
      {"naïve Café", Own(0, 6, "naiv") + Own(7, 5, "cafe")},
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

// The first token where two streams of `text` differ, as text; empty when
// they are the same.
std::string FirstDifference(std::string_view text, std::string_view a, std::string_view b) {
  if (a == b) return "";
  FtsStreamReader ra(a, text), rb(b, text);
  FtsStreamToken ta{}, tb{};
  for (int i = 0;; ++i) {
    const bool ha = ra.Next(&ta), hb = rb.Next(&tb);
    auto show = [](bool has, const FtsStreamToken& t) {
      return has ? "\"" + std::string(t.token, static_cast<size_t>(t.n)) + "\" [" + std::to_string(t.start) + "," +
                       std::to_string(t.end) + ")" + (t.colocated ? "+" : "")
                 : std::string("(none)");
    };
    if (!ha || !hb || std::string_view(ta.token, ta.n) != std::string_view(tb.token, tb.n) ||
        ta.start != tb.start || ta.end != tb.end || ta.colocated != tb.colocated) {
      return "token " + std::to_string(i) + ": " + show(ha, ta) + " against SQLite's " + show(hb, tb);
    }
  }
}

// Tokenize against SQLite's tokenizer on the whole text: the same stream.
// Returns the number of tokens.
size_t ExpectSqlitesTokens(FtsTokenizer& tok, std::string_view text) {
  auto ours = tok.Tokenize(text);
  auto sqlite = tok.TokenizeWithSqlite(text);
  EXPECT_TRUE(ours.ok() && sqlite.ok());
  if (!ours.ok() || !sqlite.ok()) return 0;
  const std::string diff = FirstDifference(text, *ours, *sqlite);
  EXPECT_EQ(diff, "") << "text: " << text.substr(0, 200);
  size_t n = 0;
  FtsStreamReader r(*sqlite, text);
  for (FtsStreamToken t; r.Next(&t);) ++n;
  return n;
}

// The words the stemmer's rules turn on: stems of every shape of vowels
// and consonants before every suffix a rule names, in three cases, each
// word alone and all of them in one text.
TEST(FtsTokenizerTest, AsciiWordsAreSqlitesTokens) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  const std::vector<std::string> stems = {
      "", "a", "b", "y", "e", "ab", "ba", "by", "yb", "ya", "tr", "tre", "hop", "fil", "cat", "agr", "fee", "conn",
      "gener", "relat", "sensit", "happ", "val", "bak", "sky", "toy", "ii", "oo", "xyz", "w", "bbbb", "aeiou",
      "rhythm", "v2", "3d", "9", "syzygy", "queu", "caress", "pon", "ti", "plaster", "motor", "conflat", "troubl",
      "fizz", "hiss", "fall", "tann", "electr", "triplic", "adjust", "depend", "adopt", "commun", "homolog",
      "bowdler", "probat", "ceas", "control", "ro", "formal", "vietnam", "analog", "digit", "decis"};
  const std::vector<std::string> suffixes = {
      "", "s", "es", "sses", "ies", "ss", "ed", "eed", "ing", "ings", "y", "e", "ee", "l", "ll", "at", "bl", "iz",
      "ational", "tional", "enci", "anci", "izer", "logi", "bli", "alli", "entli", "eli", "ousli", "ization",
      "ation", "ator", "alism", "iveness", "fulness", "ousness", "aliti", "iviti", "biliti", "ical", "ness",
      "icate", "iciti", "ful", "ative", "alize", "al", "ance", "ence", "er", "ic", "able", "ible", "ant",
      "ement", "ment", "ent", "ion", "sion", "tion", "ou", "ism", "ate", "iti", "ous", "ive", "ize", "ated",
      "ating", "izing", "bling", "ally", "ly", "ied", "ying"};
  std::string all;
  size_t tokens = 0;
  for (const std::string& stem : stems) {
    for (const std::string& suffix : suffixes) {
      std::string word = stem + suffix;
      if (word.empty()) continue;
      std::string upper = word, title = word;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
      for (const std::string* w : {&word, &upper, &title}) {
        SCOPED_TRACE(*w);
        tokens += ExpectSqlitesTokens(*tok, *w);
        all += *w;
        all += ' ';
      }
    }
  }
  tokens += ExpectSqlitesTokens(*tok, all);
  // Words about the stemmer's bounds of 3 and 64 bytes, with suffixes.
  for (int n = 1; n <= 70; ++n) {
    for (const char* suffix : {"", "ing", "s", "ational", "e"}) {
      const std::string word = std::string(static_cast<size_t>(n), "ba"[n % 2]) + suffix;
      SCOPED_TRACE(word);
      tokens += ExpectSqlitesTokens(*tok, word + " " + word);
    }
  }
  EXPECT_GT(tokens, 30000u);
}

// Stems worked out by the porter algorithm's own rules, for words of every
// step; the texts carry capitals and separators of every kind.
TEST(FtsTokenizerTest, AsciiWordsStemByTheRules) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  struct Case {
    const char* word;
    const char* stem;
  };
  const Case cases[] = {
      {"caresses", "caress"},   {"ponies", "poni"},         {"ties", "ti"},           {"cats", "cat"},
      {"feed", "feed"},         {"agreed", "agre"},         {"plastered", "plaster"}, {"bled", "bled"},
      {"motoring", "motor"},    {"sing", "sing"},           {"conflated", "conflat"}, {"troubled", "troubl"},
      {"sized", "size"},        {"hopping", "hop"},         {"falling", "fall"},      {"fizzed", "fizz"},
      {"failing", "fail"},      {"filing", "file"},         {"happy", "happi"},       {"sky", "sky"},
      {"relational", "relat"},  {"conditional", "condit"},  {"rational", "ration"},   {"digitizer", "digit"},
      {"vietnamization", "vietnam"}, {"operator", "oper"},  {"feudalism", "feudal"},  {"decisiveness", "decis"},
      {"hopefulness", "hope"},  {"callousness", "callous"}, {"formaliti", "formal"},  {"sensibiliti", "sensibl"},
      {"triplicate", "triplic"}, {"formative", "form"},     {"electrical", "electr"}, {"goodness", "good"},
      {"allowance", "allow"},   {"inference", "infer"},     {"airliner", "airlin"},   {"adjustable", "adjust"},
      {"replacement", "replac"}, {"adoption", "adopt"},     {"communism", "commun"},  {"activate", "activ"},
      {"homologous", "homolog"}, {"effective", "effect"},   {"bowdlerize", "bowdler"}, {"probate", "probat"},
      {"rate", "rate"},         {"cease", "ceas"},          {"controlling", "control"}, {"roll", "roll"},
      {"CONNECTIONS", "connect"}, {"Generalizations", "gener"}, {"is", "is"},     {"IS", "is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string text = std::string("(") + c.word + ")_x";
    const std::string stream = MustTokenize(*tok, text);
    FtsStreamReader r(stream, text);
    FtsStreamToken t{};
    ASSERT_TRUE(r.Next(&t));
    EXPECT_EQ(std::string(t.token, static_cast<size_t>(t.n)), c.stem);
    EXPECT_EQ(t.start, 1);
    EXPECT_EQ(t.end, 1 + static_cast<int>(std::strlen(c.word)));
    ASSERT_TRUE(r.Next(&t));
    EXPECT_EQ(std::string(t.token, static_cast<size_t>(t.n)), "x");
    EXPECT_FALSE(r.Next(&t));
    EXPECT_TRUE(r.ok());
  }
}

// Bytes of every kind around and inside ASCII words: each byte between two
// words, letters beyond ASCII joined to ASCII ones, broken UTF-8, NULs.
TEST(FtsTokenizerTest, MixedTextsAreSqlitesTokens) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  for (int b = 0; b < 256; ++b) {
    std::string text = "Running";
    text += static_cast<char>(b);
    text += "tests ab";
    text += static_cast<char>(b);
    SCOPED_TRACE(b);
    ExpectSqlitesTokens(*tok, text);
  }
  const std::string texts[] = {
      "caféTesting", "x—y", "ÀBCDEF Ça", "über-cool naïvely", "\xff\xfe" "abcing", "abc\xc3", "\x80" "abc",
      std::string("nul\0inside\0", 11), "日本語のテキスト running 中文 testing 한국어", "ΣΊΣΥΦΟΣ hopping",
      "emoji🙂running🚀tests", "a\xcc\x81" "bc e\xcc\x81tudes", "ｆｕｌｌｗｉｄｔｈ ＡＢＣ", "x\xe2\x80\x8by",
      "trailing ascii after é: connections connected", "é", "éé éé ab éé", "ab é cd é ef",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExpectSqlitesTokens(*tok, text);
  }
}

// Every text of the corpus of real records, as the sync could index it:
// each file whole, each of its lines, and every string in each line that
// reads as JSON.
TEST(FtsTokenizerTest, CorpusTextsAreSqlitesTokens) {
  auto tok = MustTokenizer();
  ASSERT_NE(tok, nullptr);
  const std::string root = testutil::CorpusDir();
  ASSERT_TRUE(std::filesystem::is_directory(root)) << "no corpus at " << root;
  size_t files = 0, tokens = 0;
  std::function<void(const nlohmann::json&)> strings = [&](const nlohmann::json& j) {
    if (j.is_string()) {
      tokens += ExpectSqlitesTokens(*tok, j.get_ref<const std::string&>());
    } else if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        tokens += ExpectSqlitesTokens(*tok, it.key());
        strings(it.value());
      }
    } else if (j.is_array()) {
      for (const nlohmann::json& v : j) strings(v);
    }
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    ++files;
    tokens += ExpectSqlitesTokens(*tok, content);
    size_t at = 0;
    while (at < content.size()) {
      size_t end = content.find('\n', at);
      if (end == std::string::npos) end = content.size();
      const std::string_view line(content.data() + at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      tokens += ExpectSqlitesTokens(*tok, line);
      nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!j.is_discarded()) strings(j);
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(files, 100u);
  EXPECT_GT(tokens, 1000000u);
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
