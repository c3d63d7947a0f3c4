// Full-text tokens made ahead of the index write.
//
// Tokenizing message text (porter stemming over unicode61) is the largest
// single cost of indexing, and SQLite does it on the one writer thread. The
// parse workers can instead tokenize each message with the very same
// tokenizer (FtsTokenizer) and hand the token streams to the writer, which
// replays them while the full-text table indexes the batch (FtsTokenReplay).
// The lanes of a bulk load read the streams themselves (FtsStreamReader)
// and index them without the full-text table's insert path (FtsLaneIndex).
//
// The replay is transparent: every connection this process opens gets a
// wrapper registered under the name "porter" that forwards to SQLite's own
// porter tokenizer, except while a replay is armed on the calling thread and
// the document being indexed is byte for byte one whose stream was made
// ahead; then it hands the full-text table the recorded tokens, which are
// the ones the real tokenizer gives for that text. Queries, snippets and
// every document without a stream take the real tokenizer. Other programs
// opening the index see the ordinary built-in tokenizer: the stored index
// is the same either way.
//
// EnableFtsTokenReplay must run before the connections that should replay
// are opened (the full-text table binds its tokenizer when a connection
// first uses it). FtsTokenizer belongs to one thread at a time;
// FtsTokenReplay arms the replay for the thread that creates it.
#ifndef TARNWICK_INTERNAL_DB_FULLTEXT_FTS_TOKENS_H_
#define TARNWICK_INTERNAL_DB_FULLTEXT_FTS_TOKENS_H_

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/status.h"

struct fts5_api;
struct sqlite3;

namespace tarnwick::db {

// The FTS5 extension interface of a connection (version 2 or later), or
// nullptr when SQLite has no FTS5.
fts5_api* Fts5ApiOf(sqlite3* db);

// Registers the replaying tokenizer for every connection opened from now
// on. Idempotent and thread-safe. Without FTS5 in SQLite it does nothing.
void EnableFtsTokenReplay();

// The index's document tokenizer ("porter unicode61") on a private
// in-memory connection. Pieces of text made only of ASCII letters and
// digits are tokenized without SQLite (fts_ascii.h), to the same tokens.
class FtsTokenizer {
 public:
  // Fails when SQLite lacks FTS5 or the tokenizer cannot be made.
  static base::Result<std::unique_ptr<FtsTokenizer>> New();
  ~FtsTokenizer();
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

  // The token stream of `text` tokenized as a stored document.
  // Fails only when the tokenizer does (then no stream should be used).
  base::Result<std::string> Tokenize(std::string_view text);
  // The same stream with every word of `text` tokenized by SQLite's own
  // tokenizer: what Tokenize gives, byte for byte (held to it by tests).
  base::Result<std::string> TokenizeWithSqlite(std::string_view text);

 private:
  struct State;
  explicit FtsTokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Appends `v` as a little-endian base-128 varint (seven bits a byte, the
// lowest first, the high bit set on all but the last).
inline void FtsAppendLeb128(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint that FtsAppendLeb128 wrote from [p, end): its length, or
// 0 when it runs past `end` (or past ten bytes).
inline int FtsReadLeb128(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 10 && p + i < end; ++i) {
    v |= uint64_t{p[i] & 0x7fu} << (7 * i);
    if ((p[i] & 0x80) == 0) {
      *out = v;
      return i + 1;
    }
  }
  return 0;
}

// ---- Token streams ----
//
// A stream holds the tokens of one text, in order, each as a record of
// 32-bit words in the machine's byte order, read in place. The first word
// is the head: the token's start less the start of the token before (the
// first's less 0) in the top 16 bits, its length in the next 14, then a
// flag that its bytes are the text's at its start, and one that it is
// colocated with the token before. A start that does not fit or a length of
// kFtsStreamLongToken or more is written as the length kFtsStreamLongToken
// and a start difference of 0, followed by two words: the start itself and
// the length. A token whose bytes are not the text's then has a word with
// the span of text it covers, and its bytes. Streams live in memory only,
// from the parse workers to the index writer and its lanes.

// The head's flags.
inline constexpr uint32_t kFtsTokenColocated = 1;
inline constexpr uint32_t kFtsTokenSame = 2;
// The head's length that says the start and the length follow in words.
inline constexpr uint32_t kFtsStreamLongToken = (1u << 14) - 1;
// The longest token a stream can hold.
inline constexpr uint32_t kFtsStreamMaxToken = INT32_MAX;

// Makes a stream for `text` token by token (FtsTokenizer::Tokenize makes
// its own).
class FtsStreamWriter {
 public:
  explicit FtsStreamWriter(std::string_view text) : text_(text) {}
  // The next token: `token` covers text[start, end). REQUIRES: 0 <= start
  // <= end <= text.size().
  void Add(bool colocated, std::string_view token, int start, int end);
  std::string Take() { return std::move(stream_); }

 private:
  std::string_view text_;
  std::string stream_;
  size_t prev_start_ = 0;
};

// A token of a stream: its bytes (in the stream or in the text it was made
// for), whether it is colocated with the token before, and the span of text
// it covers.
struct FtsStreamToken {
  const char* token;
  int n;
  bool colocated;
  int start, end;
};

// Reads a stream made by FtsTokenizer::Tokenize for `text`, token by
// token. The stream and the text must outlive the reader and the tokens it
// gives.
class FtsStreamReader {
 public:
  FtsStreamReader(std::string_view stream, std::string_view text)
      : p_(stream.data()), end_(p_ + stream.size()), text_(text) {}
  // The next token into `*token`; false at the end of the stream, or where
  // it does not fit the text (then ok() is false, and what came before it
  // is to be dropped).
  bool Next(FtsStreamToken* token) {
    if (p_ == end_ || !ok_) return false;
    ok_ = false;
    uint32_t head;
    if (!Word(&head)) return false;
    uint64_t start = prev_start_ + (head >> 16);
    uint32_t n = (head >> 2) & kFtsStreamLongToken;
    if (n == kFtsStreamLongToken) {
      uint32_t at;
      if (!Word(&at) || !Word(&n)) return false;
      start = at;
    }
    uint32_t span = n;
    const char* bytes = nullptr;
    if ((head & kFtsTokenSame) == 0) {
      if (!Word(&span) || n > static_cast<size_t>(end_ - p_)) return false;
      bytes = p_;
      p_ += n;
    }
    if (n > kFtsStreamMaxToken || span > text_.size() || start > text_.size() - span) return false;
    if (bytes == nullptr) bytes = text_.data() + start;
    prev_start_ = start;
    *token = FtsStreamToken{bytes, static_cast<int>(n), (head & kFtsTokenColocated) != 0, static_cast<int>(start),
                            static_cast<int>(start + span)};
    ok_ = true;
    return true;
  }
  bool ok() const { return ok_; }

 private:
  bool Word(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    std::memcpy(v, p_, 4);
    p_ += 4;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string_view text_;
  uint64_t prev_start_ = 0;
  bool ok_ = true;
};

// Arms the replay on this thread for its lifetime: documents whose text is
// a key of `streams` are indexed from the mapped stream (made by
// FtsTokenizer::Tokenize for exactly that text). The map and the texts it
// views must outlive the object. Not nestable.
class FtsTokenReplay {
 public:
  // Documents run to megabytes and each is looked up once, so the key's
  // hash samples it (its length, head, middle and tail) instead of reading
  // it whole; equal keys are still compared byte for byte.
  struct SampledHash {
    size_t operator()(std::string_view text) const noexcept;
  };
  using Streams = std::unordered_map<std::string_view, std::string_view, SampledHash>;
  explicit FtsTokenReplay(const Streams* streams);
  // Armed with no map: documents are indexed from the stream SetNext names.
  FtsTokenReplay();
  ~FtsTokenReplay();

  // The next document to index is expected to be `text` (viewed, not
  // copied, as `stream` is), to be indexed from `stream`; an empty stream
  // clears it. A document that is not byte for byte `text` is looked up in
  // the map or tokenized, as without it.
  void SetNext(std::string_view text, std::string_view stream) {
    next_text_ = text;
    next_stream_ = stream;
  }
  FtsTokenReplay(const FtsTokenReplay&) = delete;
  FtsTokenReplay& operator=(const FtsTokenReplay&) = delete;

  // Documents indexed from a stream, and those tokenized afresh.
  int64_t replayed() const { return replayed_; }
  int64_t tokenized() const { return tokenized_; }

 private:
  friend struct FtsReplayAccess;
  const Streams* streams_;
  std::string_view next_text_;
  std::string_view next_stream_;
  int64_t replayed_ = 0;
  int64_t tokenized_ = 0;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_FULLTEXT_FTS_TOKENS_H_
