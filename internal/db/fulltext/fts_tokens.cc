#include "internal/db/fulltext/fts_tokens.h"

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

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

// ---- Stream encoding ----
//
// Per token: varint (length << 2 | same-as-text << 1 | colocated), the token
// bytes unless they equal the text at the token's start, the start offset
// as a zigzag delta from the previous token's start, and (unless same-as-
// text, where it is the length) the span of source text the token covers.
// The varints are little-endian base-128 (FtsAppendLeb128).

uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

struct Encoder {
  std::string_view text;
  std::string out;
  int64_t prev_start = 0;
};

int EncodeToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* e = static_cast<Encoder*>(ctx);
  if (n < 0 || start < 0 || end < start || static_cast<size_t>(end) > e->text.size()) return SQLITE_ERROR;
  const bool same =
      end - start == n && std::memcmp(e->text.data() + start, token, static_cast<size_t>(n)) == 0;
  const uint64_t colocated = (flags & FTS5_TOKEN_COLOCATED) != 0 ? 1 : 0;
  FtsAppendLeb128(e->out, (static_cast<uint64_t>(n) << 2) | (same ? 2u : 0u) | colocated);
  if (!same) e->out.append(token, static_cast<size_t>(n));
  FtsAppendLeb128(e->out, ZigZag(start - e->prev_start));
  if (!same) FtsAppendLeb128(e->out, static_cast<uint64_t>(end - start));
  e->prev_start = start;
  return SQLITE_OK;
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
//
// Most message text is ASCII, and there the tokenizer's work is simple:
// unicode61 (with the options the table gives it) makes a token of each
// run of ASCII letters and digits, every other ASCII byte separating
// tokens, and porter then stems each token by itself, whatever stands
// around it. So the text is split here at its ASCII separators, and each
// piece made only of ASCII letters and digits is one token, its span the
// piece, its bytes what the real tokenizer makes of the piece alone: asked
// of it once per distinct piece and remembered (Stems). A piece with any
// byte from 0x80 (a letter or a separator of another script, or bytes
// that are no UTF-8) goes to the real tokenizer as it stands. No character
// reaches across an ASCII byte, so a piece gives the tokens the whole text
// gives there.

namespace {

// ASCII letters and digits: the bytes below 0x80 that unicode61 keeps.
constexpr bool IsAsciiWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct WordBytes {
  // 1: an ASCII letter or digit; 2: a byte from 0x80; 0: an ASCII separator.
  uint8_t kind[256];
  constexpr WordBytes() : kind() {
    for (int c = 0; c < 256; ++c)
      kind[c] = c >= 0x80 ? 2 : IsAsciiWordByte(static_cast<unsigned char>(c)) ? 1 : 0;
  }
};
constexpr WordBytes kWordBytes;

// A token of the real tokenizer, as it gave it.
struct RealToken {
  std::string bytes;
  int flags, start, end;
};

int CollectToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* out = static_cast<std::vector<RealToken>*>(ctx);
  if (n < 0) return SQLITE_ERROR;
  out->push_back(RealToken{std::string(token, static_cast<size_t>(n)), flags, start, end});
  return SQLITE_OK;
}

}  // namespace

struct FtsTokenizer::State {
  sqlite3* db = nullptr;
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  // The stems of ASCII pieces, what the real tokenizer makes of each alone:
  // a table of kRemembered entries, each piece in the one its hash names,
  // a new piece taking the place of the one there. Pieces longer than
  // kLongestRemembered are asked every time (they are rare and mostly seen
  // once: hashes, identifiers).
  static constexpr size_t kLongestRemembered = 64;
  static constexpr size_t kRemembered = size_t{1} << 14;
  struct Stem {
    bool known = false;
    std::string piece, stem;
  };
  std::vector<Stem> stems;         // kRemembered once the first is asked
  std::vector<RealToken> scratch;  // the real tokenizer's tokens of a piece

  ~State() {
    if (tok != nullptr) api.xDelete(tok);
    if (db != nullptr) sqlite3_close(db);
  }

  // The real tokenizer's tokens of `text` into `scratch`.
  int Real(std::string_view text) {
    scratch.clear();
    return api.xTokenize(tok, &scratch, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                         CollectToken);
  }

  // The stem of an ASCII piece (letters and digits only), or nullptr when
  // the real tokenizer makes other than one token of it spanning it all.
  // Valid until the next call.
  const std::string* StemOf(std::string_view piece) {
    if (piece.size() > kLongestRemembered) return Ask(piece);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : piece) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    if (stems.empty()) stems.resize(kRemembered);
    Stem& slot = stems[static_cast<size_t>(h ^ (h >> 31)) & (kRemembered - 1)];
    if (slot.known && slot.piece == piece) return &slot.stem;
    const std::string* stem = Ask(piece);
    if (stem == nullptr) return nullptr;
    slot.known = true;
    slot.piece.assign(piece);
    slot.stem.assign(*stem);
    return &slot.stem;
  }

 private:
  std::string asked_;
  const std::string* Ask(std::string_view piece) {
    if (Real(piece) != SQLITE_OK || scratch.size() != 1 || scratch[0].start != 0 ||
        scratch[0].end != static_cast<int>(piece.size()) || scratch[0].flags != 0)
      return nullptr;
    asked_ = std::move(scratch[0].bytes);
    return &asked_;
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

base::Result<std::string> FtsTokenizer::Tokenize(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Status::Error("text too long to tokenize");
  State& s = *state_;
  Encoder e{text, {}, 0};
  e.out.reserve(text.size() / 2 + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && kWordBytes.kind[p[i]] == 0) ++i;
    if (i == n) break;
    const size_t start = i;
    uint8_t kinds = 0;
    while (i < n && kWordBytes.kind[p[i]] != 0) kinds |= kWordBytes.kind[p[i++]];
    const std::string_view piece = text.substr(start, i - start);
    const std::string* stem = kinds == 1 ? s.StemOf(piece) : nullptr;
    if (stem != nullptr) {
      if (EncodeToken(&e, 0, stem->data(), static_cast<int>(stem->size()), static_cast<int>(start),
                      static_cast<int>(i)) != SQLITE_OK)
        return base::Status::Error("tokenizing text");
      continue;
    }
    // The real tokenizer's tokens of the piece, placed in the text.
    if (s.Real(piece) != SQLITE_OK) return base::Status::Error("tokenizing text");
    for (const RealToken& t : s.scratch) {
      if (EncodeToken(&e, t.flags, t.bytes.data(), static_cast<int>(t.bytes.size()),
                      t.start + static_cast<int>(start), t.end + static_cast<int>(start)) != SQLITE_OK)
        return base::Status::Error("tokenizing text");
    }
  }
  return std::move(e.out);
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
