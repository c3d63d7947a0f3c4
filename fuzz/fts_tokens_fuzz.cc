// The index's document tokenizer against SQLite's own: whatever the text,
// FtsTokenizer::Tokenize (ASCII words tokenized and stemmed here, the rest
// by SQLite) gives the stream SQLite's "porter unicode61" gives for the whole
// text, byte for byte. The input is tokenized as it is, and again mapped to
// lower- and upper-case letters, digits and a few separators, so that
// mutations reach the stemmer's rules quickly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/db/fulltext/fts_tokens.h"

namespace {

void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size() > 400 ? 400 : text.size()), text.data());
  std::abort();
}

tarnwick::db::FtsTokenizer& Tokenizer() {
  static std::unique_ptr<tarnwick::db::FtsTokenizer> tok = [] {
    auto made = tarnwick::db::FtsTokenizer::New();
    if (!made.ok()) Fail("making the tokenizer", made.status().message());
    return std::move(made).value();
  }();
  return *tok;
}

void Check(std::string_view text) {
  auto ours = Tokenizer().Tokenize(text);
  auto sqlite = Tokenizer().TokenizeWithSqlite(text);
  if (ours.ok() != sqlite.ok()) Fail("one tokenizer failed", text);
  if (ours.ok() && *ours != *sqlite) Fail("tokens differ from SQLite's", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  Check(text);
  // Word-like text: most bytes a letter (the vowels twice as often),
  // some a capital, a digit or a separator.
  static constexpr char kMap[] = "aeiouyaeioubcdfghjklmnpqrstvwxzyAEIOUSTLNDG0129 - ,_ \xc3\xa9";
  std::string words(size, ' ');
  for (size_t i = 0; i < size; ++i) words[i] = kMap[bytes[i] % (sizeof(kMap) - 1)];
  Check(words);
  return 0;
}
