// The index's document tokenizer ("porter unicode61") for ASCII words,
// without a call into SQLite per word.
//
// unicode61 splits text at every character that is neither a letter, a
// number nor a private-use character; in ASCII that leaves the runs of
// [0-9A-Za-z], which it folds to lower case. An ASCII byte of any other
// kind ends a token wherever it stands, and SQLite's tokenizer keeps no
// state from one token to the next, so a text can be cut at such bytes and
// its pieces tokenized apart with the same result. The porter tokenizer then
// stems each token of 3 to 64 bytes; FtsPorterStem is that stemmer, step for
// step. FtsTokenizer (fts_tokens.h) tokenizes the pieces made only of ASCII
// letters and digits here and hands every other piece to SQLite; tests and a
// fuzz target hold the two to the same tokens as SQLite's on whole texts.
#ifndef TARNWICK_INTERNAL_DB_FULLTEXT_FTS_ASCII_H_
#define TARNWICK_INTERNAL_DB_FULLTEXT_FTS_ASCII_H_

#include <cstdint>

namespace tarnwick::db {

// The porter tokenizer's bounds: tokens shorter or longer pass unstemmed.
inline constexpr int kFtsPorterMinToken = 3;
inline constexpr int kFtsPorterMaxToken = 64;

// Whether unicode61 takes the ASCII byte `c` into a token.
inline bool FtsAsciiTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (static_cast<unsigned char>(c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Stems the lower-case token buf[0, n) in place as the porter tokenizer
// does and returns its new length (at least 1). REQUIRES: kFtsPorterMinToken
// <= n <= kFtsPorterMaxToken, and buf has room for n + 1 bytes.
int FtsPorterStem(char* buf, int n);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_FULLTEXT_FTS_ASCII_H_
