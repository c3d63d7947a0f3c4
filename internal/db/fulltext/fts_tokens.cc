#include "internal/db/fulltext/fts_tokens.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/db/fulltext/fts_ascii.h"

namespace tarnwick::db {

namespace {

// The tokenizer the full-text table names, and the arguments it passes on.
constexpr const char* kTokenizerName = "porter";
constexpr const char* kTokenizerArg = "unicode61";

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api != nullptr && api->iVersion < 2) return nullptr;
  return api;
}

// ---- Stream encoding (the format: "Token streams" in fts_tokens.h) ----

// Writes a stream into `out` (the tokenizer's scratch, kept from text to
// text) through `len`: `out` is grown ahead, what lies past `len` unused,
// so that a token's few bytes are stored without a check each. `base`: where
// in `text` the piece being tokenized by SQLite begins.
struct Encoder {
  std::string_view text;
  std::string& out;
  size_t len = 0;
  size_t base = 0;
  size_t prev_start = 0;
};

// Whether the token is the text's own bytes: most tokens are a few bytes,
// compared here without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The most a record takes besides its token's bytes: four words.
constexpr size_t kRecordWords = 16;
// The largest scratch kept from one text to the next.
constexpr size_t kScratchKept = size_t{4} << 20;

inline char* Reserve(Encoder& e, size_t n) {
  const size_t need = e.len + n;
  if (need > e.out.size()) e.out.resize(std::max(need, 2 * e.out.size()));
  return e.out.data() + e.len;
}

inline char* Put32(char* p, uint32_t v) {
  std::memcpy(p, &v, 4);
  return p + 4;
}

// The head of a token of `n` bytes at `start`, and the words of a long one.
// REQUIRES: kRecordWords bytes reserved at p.
inline char* PutHead(Encoder& e, char* p, size_t start, size_t n, uint32_t flags) {
  const size_t prev = e.prev_start;
  e.prev_start = start;
  if (start >= prev && start - prev <= 0xffff && n < kFtsStreamLongToken) {
    return Put32(p, static_cast<uint32_t>((start - prev) << 16 | n << 2) | flags);
  }
  p = Put32(p, kFtsStreamLongToken << 2 | flags);
  p = Put32(p, static_cast<uint32_t>(start));
  return Put32(p, static_cast<uint32_t>(n));
}

// A token that is the text's bytes at `start`.
inline void PutSame(Encoder& e, size_t start, size_t n, uint32_t colocated) {
  char* p = Reserve(e, kRecordWords);
  p = PutHead(e, p, start, n, kFtsTokenSame | colocated);
  e.len = static_cast<size_t>(p - e.out.data());
}

// A token of its own bytes covering text[start, start + span).
inline void PutOwn(Encoder& e, size_t start, size_t span, const char* token, size_t n, uint32_t colocated) {
  char* p = Reserve(e, kRecordWords + n);
  p = PutHead(e, p, start, n, colocated);
  p = Put32(p, static_cast<uint32_t>(span));
  std::memcpy(p, token, n);
  e.len = static_cast<size_t>(p + n - e.out.data());
}

// The token callback of SQLite's tokenizer: offsets from e->base.
int EncodeToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* e = static_cast<Encoder*>(ctx);
  if (n < 0 || start < 0 || end < start) return SQLITE_ERROR;
  const size_t from = e->base + static_cast<size_t>(start), to = e->base + static_cast<size_t>(end);
  if (to > e->text.size() || static_cast<uint32_t>(n) > kFtsStreamMaxToken) return SQLITE_ERROR;
  const uint32_t colocated = (flags & FTS5_TOKEN_COLOCATED) != 0 ? kFtsTokenColocated : 0;
  if (to - from == static_cast<size_t>(n) && SameBytes(e->text.data() + from, token, static_cast<size_t>(n))) {
    PutSame(*e, from, static_cast<size_t>(n), colocated);
  } else {
    PutOwn(*e, from, to - from, token, static_cast<size_t>(n), colocated);
  }
  return SQLITE_OK;
}

// What a byte is to unicode61: an ASCII separator, an ASCII letter or digit
// (upper case apart), or a byte of a character beyond ASCII.
enum : uint8_t { kSeparator = 0, kLower = 1, kUpper = 2, kBeyondAscii = 4 };
struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = c >= 0x80                ? kBeyondAscii
              : (c >= 'A' && c <= 'Z') ? kUpper
              : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? kLower
                                                                     : kSeparator;
    }
  }
};
constexpr ByteClasses kClasses;

inline char Lower(char c) { return kClasses.of[static_cast<uint8_t>(c)] == kUpper ? static_cast<char>(c + 32) : c; }

// The token of text[start, end), ASCII letters and digits only: folded to
// lower case, and stemmed when of the stemmer's lengths.
void PutAsciiWord(Encoder& e, size_t start, size_t end, bool upper) {
  const char* word = e.text.data() + start;
  const size_t n = end - start;
  const bool stem = n >= kFtsPorterMinToken && n <= kFtsPorterMaxToken;
  if (!upper && !stem) {
    PutSame(e, start, n, 0);
    return;
  }
  if (!stem) {
    // Too long or too short to stem: the folded bytes.
    char* p = Reserve(e, kRecordWords + n);
    p = PutHead(e, p, start, n, 0);
    p = Put32(p, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) p[i] = Lower(word[i]);
    e.len = static_cast<size_t>(p + n - e.out.data());
    return;
  }
  char buf[kFtsPorterMaxToken + 8];
  if (upper) {
    for (size_t i = 0; i < n; ++i) buf[i] = Lower(word[i]);
  } else {
    std::memcpy(buf, word, n);
  }
  const size_t m = static_cast<size_t>(FtsPorterStem(buf, static_cast<int>(n)));
  if (!upper && m == n && SameBytes(buf, word, n)) {
    PutSame(e, start, n, 0);
  } else {
    PutOwn(e, start, n, buf, m, 0);
  }
}

// Walks `stream` over `text`, handing each token to `fn`. Returns
// SQLITE_CORRUPT when the stream does not fit the text (tokens before the
// fault were handed out), the first failure of `fn`, or SQLITE_OK.
template <typename Fn>
int DecodeStream(std::string_view stream, std::string_view text, Fn&& fn) {
  FtsStreamReader reader(stream, text);
  FtsStreamToken t;
  while (reader.Next(&t)) {
    const int rc = fn(t);
    if (rc != SQLITE_OK) return rc;
  }
  return reader.ok() ? SQLITE_OK : SQLITE_CORRUPT;
}

}  // namespace

// The replay's view into an armed FtsTokenReplay.
struct FtsReplayAccess {
  static thread_local FtsTokenReplay* armed;
  // The stream recorded for `doc`, or nullopt.
  static std::optional<std::string_view> StreamFor(FtsTokenReplay* r, std::string_view doc) {
    if (!r->next_stream_.empty() && doc.size() == r->next_text_.size() &&
        (doc.data() == r->next_text_.data() || doc == r->next_text_)) {
      return r->next_stream_;
    }
    if (r->streams_ == nullptr) return std::nullopt;
    auto it = r->streams_->find(doc);
    if (it == r->streams_->end()) return std::nullopt;
    return it->second;
  }
  static void Count(FtsTokenReplay* r, bool replayed) { ++(replayed ? r->replayed_ : r->tokenized_); }
};
thread_local FtsTokenReplay* FtsReplayAccess::armed = nullptr;

namespace {

// ---- The wrapper registered as "porter" ----

struct WrapperModule {
  fts5_tokenizer real;
  void* real_data;
};

struct WrapperInstance {
  const WrapperModule* module;
  Fts5Tokenizer* inner;
  // Only the table's own configuration replays: streams are made with it.
  bool replayable;
};

int WrapperCreate(void* data, const char** args, int n_args, Fts5Tokenizer** out) {
  auto* module = static_cast<WrapperModule*>(data);
  Fts5Tokenizer* inner = nullptr;
  int rc = module->real.xCreate(module->real_data, args, n_args, &inner);
  if (rc != SQLITE_OK) return rc;
  auto* inst = new WrapperInstance{module, inner, n_args == 1 && std::strcmp(args[0], kTokenizerArg) == 0};
  *out = reinterpret_cast<Fts5Tokenizer*>(inst);
  return SQLITE_OK;
}

void WrapperDelete(Fts5Tokenizer* tok) {
  auto* inst = reinterpret_cast<WrapperInstance*>(tok);
  inst->module->real.xDelete(inst->inner);
  delete inst;
}

int WrapperTokenize(Fts5Tokenizer* tok, void* ctx, int flags, const char* text, int n, TokenCallback cb) {
  auto* inst = reinterpret_cast<WrapperInstance*>(tok);
  FtsTokenReplay* replay = FtsReplayAccess::armed;
  if (replay != nullptr && inst->replayable && flags == FTS5_TOKENIZE_DOCUMENT && n > 0) {
    const std::string_view doc(text, static_cast<size_t>(n));
    const std::optional<std::string_view> stream = FtsReplayAccess::StreamFor(replay, doc);
    // The stream is checked whole first, so that a bad one falls back to
    // the real tokenizer before any token reached the table.
    if (stream && DecodeStream(*stream, doc, [](const FtsStreamToken&) { return SQLITE_OK; }) == SQLITE_OK) {
      FtsReplayAccess::Count(replay, true);
      return DecodeStream(*stream, doc, [&](const FtsStreamToken& t) {
        return cb(ctx, t.colocated ? FTS5_TOKEN_COLOCATED : 0, t.token, t.n, t.start, t.end);
      });
    }
    FtsReplayAccess::Count(replay, false);
  }
  return inst->module->real.xTokenize(inst->inner, ctx, flags, text, n, cb);
}

void WrapperDestroy(void* data) { delete static_cast<WrapperModule*>(data); }

int RegisterWrapper(sqlite3* db, const char**, const sqlite3_api_routines*) {
  // Never fails the open: without the wrapper the connection simply
  // tokenizes everything itself.
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return SQLITE_OK;
  auto module = std::make_unique<WrapperModule>();
  if (api->xFindTokenizer(api, kTokenizerName, &module->real_data, &module->real) != SQLITE_OK)
    return SQLITE_OK;
  fts5_tokenizer wrapper{WrapperCreate, WrapperDelete, WrapperTokenize};
  WrapperModule* raw = module.release();
  if (api->xCreateTokenizer(api, kTokenizerName, raw, &wrapper, WrapperDestroy) != SQLITE_OK) delete raw;
  return SQLITE_OK;
}

}  // namespace

fts5_api* Fts5ApiOf(sqlite3* db) { return Fts5Api(db); }

void EnableFtsTokenReplay() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&RegisterWrapper)); });
}

// ---- FtsTokenizer ----

struct FtsTokenizer::State {
  sqlite3* db = nullptr;
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  std::string scratch;  // the stream being made (Encoder)
  ~State() {
    if (tok != nullptr) api.xDelete(tok);
    if (db != nullptr) sqlite3_close(db);
  }
};

FtsTokenizer::FtsTokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FtsTokenizer::~FtsTokenizer() = default;

base::Result<std::unique_ptr<FtsTokenizer>> FtsTokenizer::New() {
  auto state = std::make_unique<State>();
  if (sqlite3_open_v2(":memory:", &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return base::Status::Error("opening tokenizer connection");
  }
  fts5_api* api = Fts5Api(state->db);
  if (api == nullptr) return base::Status::Error("full-text search is not available");
  void* data = nullptr;
  if (api->xFindTokenizer(api, kTokenizerName, &data, &state->api) != SQLITE_OK) {
    return base::Status::Error("full-text tokenizer not found");
  }
  const char* args[] = {kTokenizerArg};
  if (state->api.xCreate(data, args, 1, &state->tok) != SQLITE_OK) {
    state->tok = nullptr;
    return base::Status::Error("creating full-text tokenizer");
  }
  return std::unique_ptr<FtsTokenizer>(new FtsTokenizer(std::move(state)));
}

namespace {

// The stream in a string of its own size (streams wait in memory for the
// index write); a scratch grown by one huge text is not kept for the next.
std::string TakeStream(Encoder& e) {
  std::string stream(e.out.data(), e.len);
  if (e.out.size() > kScratchKept) std::string().swap(e.out);
  return stream;
}

}  // namespace

// The text is cut into pieces at its ASCII separators. A piece of ASCII
// letters and digits is a token of its own; a piece with bytes beyond
// ASCII goes to SQLite's tokenizer, together with the pieces after it that
// have them too (and the separators between), so that a text in another
// script is one call.
base::Result<std::string> FtsTokenizer::Tokenize(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Status::Error("text too long to tokenize");
  Encoder e{text, state_->scratch, 0, 0, 0};
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && kClasses.of[s[i]] == kSeparator) ++i;
    if (i == n) break;
    const size_t start = i;
    uint8_t seen = 0;
    for (uint8_t c; i < n && (c = kClasses.of[s[i]]) != kSeparator; ++i) seen |= c;
    if ((seen & kBeyondAscii) == 0) {
      PutAsciiWord(e, start, i, (seen & kUpper) != 0);
      continue;
    }
    size_t end = i;
    for (;;) {
      size_t j = end;
      while (j < n && kClasses.of[s[j]] == kSeparator) ++j;
      uint8_t next = 0;
      size_t k = j;
      for (uint8_t c; k < n && (c = kClasses.of[s[k]]) != kSeparator; ++k) next |= c;
      if ((next & kBeyondAscii) == 0) break;
      end = k;
    }
    e.base = start;
    const int rc = state_->api.xTokenize(state_->tok, &e, FTS5_TOKENIZE_DOCUMENT, text.data() + start,
                                         static_cast<int>(end - start), EncodeToken);
    if (rc != SQLITE_OK) return base::Status::Error("tokenizing text");
    i = end;
  }
  return TakeStream(e);
}

base::Result<std::string> FtsTokenizer::TokenizeWithSqlite(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Status::Error("text too long to tokenize");
  Encoder e{text, state_->scratch, 0, 0, 0};
  const int rc = state_->api.xTokenize(state_->tok, &e, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                       static_cast<int>(text.size()), EncodeToken);
  if (rc != SQLITE_OK) return base::Status::Error("tokenizing text");
  return TakeStream(e);
}

void FtsStreamWriter::Add(bool colocated, std::string_view token, int start, int end) {
  Encoder e{text_, stream_, stream_.size(), 0, prev_start_};
  (void)EncodeToken(&e, colocated ? FTS5_TOKEN_COLOCATED : 0, token.data(), static_cast<int>(token.size()),
                    start, end);
  stream_.resize(e.len);
  prev_start_ = e.prev_start;
}

// ---- FtsTokenReplay ----

size_t FtsTokenReplay::SampledHash::operator()(std::string_view text) const noexcept {
  constexpr size_t kSample = 64;
  std::hash<std::string_view> hash;
  if (text.size() <= 3 * kSample) return hash(text);
  size_t h = hash(text.substr(0, kSample));
  h = h * 31 + hash(text.substr(text.size() / 2, kSample));
  h = h * 31 + hash(text.substr(text.size() - kSample));
  return h * 31 + text.size();
}

FtsTokenReplay::FtsTokenReplay(const Streams* streams) : streams_(streams) { FtsReplayAccess::armed = this; }
FtsTokenReplay::FtsTokenReplay() : FtsTokenReplay(nullptr) {}
FtsTokenReplay::~FtsTokenReplay() {
  if (FtsReplayAccess::armed == this) FtsReplayAccess::armed = nullptr;
}

}  // namespace tarnwick::db
