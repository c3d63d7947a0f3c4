#include "internal/db/fulltext/fts_tokens.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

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

// Writes the stream into `out` (the tokenizer's scratch, kept from text to
// text) through `len`: `out` is grown ahead, what lies past `len` unused,
// so that a token's few bytes are stored without a check each.
struct Encoder {
  std::string_view text;
  std::string& out;
  size_t len = 0;
  int64_t prev_start = 0;
};

// Stores `v` at `p` as FtsAppendLeb128 does; returns the end.
inline char* PutLeb128(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Whether the token is the text's own bytes: most tokens are a few bytes,
// compared here without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The most a token's varints take: three of at most ten bytes.
constexpr size_t kTokenVarints = 30;
// The largest scratch kept from one text to the next.
constexpr size_t kScratchKept = size_t{4} << 20;

int EncodeToken(void* ctx, int flags, const char* token, int n, int start, int end) {
  auto* e = static_cast<Encoder*>(ctx);
  if (n < 0 || start < 0 || end < start || static_cast<size_t>(end) > e->text.size()) return SQLITE_ERROR;
  const bool same = end - start == n && SameBytes(e->text.data() + start, token, static_cast<size_t>(n));
  const size_t need = e->len + kTokenVarints + (same ? 0 : static_cast<size_t>(n));
  if (need > e->out.size()) e->out.resize(std::max(need, 2 * e->out.size()));
  char* p = e->out.data() + e->len;
  const uint64_t colocated = (flags & FTS5_TOKEN_COLOCATED) != 0 ? 1 : 0;
  p = PutLeb128(p, (static_cast<uint64_t>(n) << 2) | (same ? 2u : 0u) | colocated);
  if (!same) {
    std::memcpy(p, token, static_cast<size_t>(n));
    p += n;
  }
  p = PutLeb128(p, ZigZag(start - e->prev_start));
  if (!same) p = PutLeb128(p, static_cast<uint64_t>(end - start));
  e->len = static_cast<size_t>(p - e->out.data());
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

base::Result<std::string> FtsTokenizer::Tokenize(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::Status::Error("text too long to tokenize");
  Encoder e{text, state_->scratch, 0, 0};
  int rc = state_->api.xTokenize(state_->tok, &e, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                 static_cast<int>(text.size()), EncodeToken);
  if (rc != SQLITE_OK) return base::Status::Error("tokenizing text");
  // The stream in a string of its own size: streams wait in memory for the
  // index write.
  std::string stream(e.out.data(), e.len);
  // A scratch grown by one huge text is not kept for the next.
  if (e.out.size() > kScratchKept) std::string().swap(e.out);
  return stream;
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
