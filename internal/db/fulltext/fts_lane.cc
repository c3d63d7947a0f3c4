#include "internal/db/fulltext/fts_lane.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/check.h"
#include "internal/base/fd.h"
#include "internal/base/regular_file.h"
#include "internal/db/fulltext/fts_segment.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// ---- What FTS5 makes of a document ----
//
// FTS5 hands its index each token of a document with its position: the
// count of tokens before it, a token marked colocated taking the position
// of the one before (the first token of a document always counts). Tokens
// longer than 32768 bytes are cut to that length. Each token goes into the
// main index as the key '0' + token, and into prefix index i (one and two
// characters here) as '0' + i + its first characters, when it has that
// many: a character is a byte below 0xc0, or a byte from 0xc0 with the
// continuation bytes (0x80-0xbf) after it, and a byte from 0xc0 that ends
// the token counts as none. A key's doclist holds, per document, the rowid
// (a delta from the one before, the first whole), then the size of the
// position list times two, then each position as a varint of its delta
// from the one before plus two (a repeated position gives 2). The
// document's %_docsize row holds its token count (the last position plus
// one) as a varint, and the averages record the document count and the
// sum of the token counts.
//
// What FTS5 relies on in what the lane writes, and the lane checks as it
// goes (TW_DCHECK; the segment writer checks the pages it is handed): keys
// of at most kFtsMaxTermBytes (tokens cut to kFtsMaxTokenBytes), rowids
// ascending within a doclist (every delta after the first positive),
// positions ascending within a document (every varint of a position list
// at least 2, so that a position never starts with the 0 that ends a
// document's list in memory), position lists of whole varints and never
// empty, and their size fields within the five bytes the encoding makes
// room for. What comes from files is checked as input instead: a page size
// in the table's configuration that FTS5 would not take, which FTS5
// ignores for its default and so does the lane, and a run's key length,
// whose bound a run read back must keep.

// Named, not anonymous: the lane's state holds these types.
namespace fts_lane_internal {

constexpr char kMainIndex = '0';
constexpr int kPrefixChars[] = {1, 2};
// The lane's one segment. Its level: above the runs', as FTS5 places the
// merge of segments of level 0.
constexpr int kSegid = 1;

size_t PrefixBytes(const char* token, size_t n, int chars) {
  size_t at = 0;
  for (int i = 0; i < chars; ++i) {
    if (at >= n) return 0;
    const bool lead = static_cast<uint8_t>(token[at]) >= 0xc0;
    ++at;
    if (lead) {
      if (at == n) return 0;
      while (at < n && (static_cast<uint8_t>(token[at]) & 0xc0) == 0x80) ++at;
    }
  }
  return at;
}

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

uint64_t HashKey(char index, const char* p, size_t n) {
  uint64_t h = (0x9e3779b97f4a7c15ULL * (n + 1)) ^ static_cast<uint8_t>(index);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
    p += 8;
    n -= 8;
  }
  // The last bytes, read as two words that may overlap (the length is in
  // the hash already).
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h = Mix(h ^ ((uint64_t{a} << 32) | b));
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    h = Mix(h ^ ((uint64_t{u[0]} << 16) | (uint64_t{u[n / 2]} << 8) | u[n - 1]));
  }
  return Mix(h) | 1;  // never 0, the mark of an empty slot
}

// memcmp(a, b, n) == 0 for the short keys of the index, without a call:
// a word at a time, the last bytes as a word (or two halves) that may
// overlap the ones before, never reading past either end.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    const size_t last = n - 8;
    for (size_t i = 0; i < last; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    uint64_t x, y;
    std::memcpy(&x, a + last, 8);
    std::memcpy(&y, b + last, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Memory of the pending index: pieces cut from large blocks, all free
// again at once when the pending index has been written out. The blocks
// are kept and used again by the next run, so that a lane asks the
// allocator for memory (and faults pages in) only while its first run
// grows, and leaves no freed pieces behind in the allocator's arenas.
class Arena {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  // REQUIRES: n <= kBlock.
  uint8_t* Allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (free_in_block_ < n) NewBlock();
    uint8_t* p = cursor_;
    cursor_ += n;
    free_in_block_ -= n;
    return p;
  }

  void Reset() {
    used_blocks_ = 0;
    cursor_ = nullptr;
    free_in_block_ = 0;
  }
  // Gives the memory back.
  void Release() {
    Reset();
    blocks_.clear();
  }

  // The bytes handed out (with the ends of blocks left unused).
  size_t used() const { return used_blocks_ * kBlock - free_in_block_; }

 private:
  void NewBlock() {
    if (used_blocks_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
    cursor_ = blocks_[used_blocks_++].get();
    free_in_block_ = kBlock;
  }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t used_blocks_ = 0;
  uint8_t* cursor_ = nullptr;
  size_t free_in_block_ = 0;
};

// Memory that grows and is used again: unlike a string's, what it held is
// not cleared, nor is what it gains written over with zeros.
class Buffer {
 public:
  // Room for `n` bytes at data(); what it held is lost when it grows.
  uint8_t* Reserve(size_t n) {
    if (n > size_) {
      size_ = std::max(n, 2 * size_);
      bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
    }
    return bytes_.get();
  }
  const uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

// A doclist in memory is a chain of pieces, each twice the size of the one
// before up to 4 KiB (so that a rare term takes little and a common one is
// not copied as it grows). A piece is its successor, then its bytes.
struct Piece {
  Piece* next;
};
inline uint8_t* BytesOf(Piece* c) { return reinterpret_cast<uint8_t*>(c + 1); }
constexpr size_t kFirstPiece = 16;
constexpr size_t kLargestPiece = 4096;
inline size_t PieceBytes(int k) { return std::min(kFirstPiece << std::min(k, 8), kLargestPiece); }

// A key of the pending index and its doclist. In memory a doclist holds,
// per document, the rowid (the delta from the one before, the first whole)
// and the positions (varint delta + 2) of FTS5's encoding, with a 0 after
// each document's positions but the last: a doclist is made by appending
// only, its position lists' sizes are filled in when it is written out.
struct Posting {
  uint8_t* tail;      // where the doclist's next byte goes
  uint8_t* tail_end;  // the end of its last piece
  int64_t last_rowid;
  int32_t last_pos;
  uint16_t key_len;
  uint8_t pieces;
  bool any;            // a document was added
  Posting* prefix[2];  // for the main index's keys: the prefixes' keys
  // The key (the index's byte, then the term) follows, then the doclist's
  // first piece.
};
static_assert(kFtsMaxTermBytes <= UINT16_MAX, "a key's length fits Posting::key_len");
inline const char* KeyOf(const Posting* p) { return reinterpret_cast<const char*>(p + 1); }
inline size_t HeadOffset(size_t key_len) { return (sizeof(Posting) + key_len + 7) & ~size_t{7}; }
inline Piece* FirstPiece(const Posting* p) {
  return reinterpret_cast<Piece*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(p)) +
                                  HeadOffset(p->key_len));
}

// Where the positions at `at` end: at the first 0 where a varint would
// start, or at `end`. A position's varint never starts with a 0, and a 0
// inside one has a byte from 0x80 before it. Most lists are a byte or
// two: the bytes are looked at eight at a time, so that finding the end
// takes no branch per byte.
inline const uint8_t* PositionsEnd(const uint8_t* positions, const uint8_t* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint8_t* at = positions;
  while (end - at >= 8) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    // The lowest byte marked is the word's first 0 (marks above a 0 may
    // be false; they are never looked at).
    const uint64_t zeros = (w - kOnes) & ~w & kHighs;
    if (zeros == 0) {
      at += 8;
      continue;
    }
    const uint8_t* const zero = at + (__builtin_ctzll(zeros) >> 3);
    if (zero == positions || zero[-1] < 0x80) return zero;
    at = zero + 1;
  }
  while (at < end && !(*at == 0 && (at == positions || at[-1] < 0x80))) ++at;
  return at;
}

// The pending index: every key of the documents since the last run.
class PendingIndex {
 public:
  PendingIndex() { slots_.resize(kInitialSlots); }
  PendingIndex(const PendingIndex&) = delete;
  PendingIndex& operator=(const PendingIndex&) = delete;

  // The main index's key of a token, made with its prefixes' keys when new.
  // `h`: HashKey(kMainIndex, token, n).
  Posting* Find(const char* token, size_t n, uint64_t h) {
    if (Posting* p = Lookup(kMainIndex, token, n, h)) return p;
    Posting* prefix[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
      const size_t bytes = PrefixBytes(token, n, kPrefixChars[k]);
      if (bytes > 0) prefix[k] = FindOrAdd(static_cast<char>(kMainIndex + 1 + k), token, bytes);
    }
    Posting* p = Add(kMainIndex, token, n, h);
    p->prefix[0] = prefix[0];
    p->prefix[1] = prefix[1];
    return p;
  }

  // Most of the time of a lookup goes to waiting for memory: the slot, the
  // key's entry and its doclist's end, one after the other. A document's
  // tokens are known ahead, so they are fetched ahead, in three steps.
  void FetchSlot(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
  // A key's slot is often not its first (linear probing): the fetches look
  // a few slots on, within what FetchSlot brought in or the line after.
  void FetchKey(uint64_t h) const {
    if (const Posting* p = Probe(h)) {
      // The entry and its key, which may reach into the next line.
      __builtin_prefetch(p);
      __builtin_prefetch(reinterpret_cast<const char*>(p) + 64);
    }
  }
  void FetchDoclist(uint64_t h) const {
    if (const Posting* p = Probe(h)) __builtin_prefetch(p->tail, 1);
  }

  // Appends position `pos` of document `rowid` to the doclist of `p`.
  void Append(Posting* p, int64_t rowid, int32_t pos) {
    // At most a 0, a rowid and a position.
    constexpr ptrdiff_t kMost = 1 + 9 + 5;
    uint8_t buf[kMost];
    const bool direct = p->tail_end - p->tail >= kMost;
    uint8_t* const out = direct ? p->tail : buf;
    uint8_t* o = out;
    TW_DCHECK_MSG(!p->any || rowid >= p->last_rowid, "rowids out of order");
    if (!p->any || p->last_rowid != rowid) {
      if (p->any) *o++ = 0;
      o += FtsPutVarint(o, static_cast<uint64_t>(rowid) - static_cast<uint64_t>(p->last_rowid));
      p->last_rowid = rowid;
      p->last_pos = 0;
      p->any = true;
    }
    // A delta of 0 or more: the varint is at least 2 and at most five bytes.
    TW_DCHECK_MSG(pos >= p->last_pos, "positions out of order");
    o += FtsPutVarint(o, static_cast<uint64_t>(pos - p->last_pos + 2));
    TW_DCHECK(o - out <= kMost);
    p->last_pos = pos;
    if (direct) {
      p->tail = o;
    } else {
      Write(p, buf, static_cast<size_t>(o - buf));
    }
  }

  // The keys in FTS5's order (bytewise, a prefix first). Sorted on the
  // keys' first eight bytes first, which decide most.
  const std::vector<std::pair<uint64_t, Posting*>>& Sorted() {
    sorted_.clear();
    constexpr size_t kAhead = 16;  // slots whose keys are fetched ahead
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (i + kAhead < slots_.size() && slots_[i + kAhead].hash != 0)
        __builtin_prefetch(slots_[i + kAhead].p);
      const Slot& s = slots_[i];
      if (s.hash == 0) continue;
      const char* key = KeyOf(s.p);
      uint64_t head = 0;
      for (uint32_t i = 0; i < 8; ++i)
        head = (head << 8) | (i < s.p->key_len ? static_cast<uint8_t>(key[i]) : 0);
      sorted_.emplace_back(head, s.p);
    }
    std::sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      const int c =
          std::memcmp(KeyOf(a.second), KeyOf(b.second), std::min(a.second->key_len, b.second->key_len));
      return c != 0 ? c < 0 : a.second->key_len < b.second->key_len;
    });
    return sorted_;
  }

  // The doclist of `p` in FTS5's encoding, in `*out`'s memory; `joined`
  // is the caller's, for the bytes of a doclist of several pieces in one.
  static std::string_view Encode(const Posting* p, Buffer* joined, Buffer* out) {
    // Most keys are rare and their doclist is its first piece alone.
    const uint8_t* at = BytesOf(FirstPiece(p));
    const uint8_t* end = p->tail;
    if (FirstPiece(p)->next != nullptr) {
      size_t size = 0;
      int k = 0;
      for (Piece* c = FirstPiece(p); c != nullptr; c = c->next, ++k)
        size += c->next == nullptr ? static_cast<size_t>(p->tail - BytesOf(c)) : PieceBytes(k);
      uint8_t* o = joined->Reserve(size);
      k = 0;
      for (Piece* c = FirstPiece(p); c != nullptr; c = c->next, ++k) {
        const uint8_t* bytes = BytesOf(c);
        const size_t n = c->next == nullptr ? static_cast<size_t>(p->tail - bytes) : PieceBytes(k);
        std::memcpy(o, bytes, n);
        o += n;
      }
      at = joined->data();
      end = o;
    }
    // Per document, its 0 (one byte) gives way to the size of its positions
    // (at most five), and a document takes two bytes at least.
    const size_t bytes = static_cast<size_t>(end - at);
    uint8_t* const begin = out->Reserve(bytes + 5 * (bytes / 2 + 1));
    uint8_t* o = begin;
    [[maybe_unused]] const uint8_t* const first = at;
    while (at < end) {
      [[maybe_unused]] uint64_t delta = 0;
      TW_DCHECK_MSG(FtsGetVarint(at, end, &delta) > 0 && (at == first || delta > 0),
                    "a rowid cut short or out of order");
      const int n = FtsVarintLenAt(at);
      std::memcpy(o, at, static_cast<size_t>(n));
      o += n;
      at += n;
      // The positions run to a 0 where a varint would start, or to the end.
      const uint8_t* const positions = at;
      at = PositionsEnd(positions, end);
      const size_t list = static_cast<size_t>(at - positions);
      TW_DCHECK_MSG(list > 0 && FtsWholeVarints(positions, list),
                    "a position list that is empty or not made of whole varints");
      TW_DCHECK_MSG(FtsVarintLen(uint64_t{list} * 2) <= 5, "a position list's size past its five bytes");
      o += FtsPutVarint(o, static_cast<uint64_t>(list) * 2);
      std::memcpy(o, positions, list);
      o += list;
      if (at < end) ++at;
    }
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(o - begin));
  }

  void Clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
    arena_.Reset();
  }
  void Release() {
    Clear();
    arena_.Release();
    std::vector<Slot>().swap(slots_);
    std::vector<std::pair<uint64_t, Posting*>>().swap(sorted_);
  }

  // Keeps the table for the next run unless it takes more than `bytes`
  // (grown for a large document, it would count against every run after).
  void Trim(size_t bytes) {
    size_t n = slots_.size();
    while (n > kInitialSlots && n * sizeof(Slot) > bytes) n /= 2;
    if (n != slots_.size()) std::vector<Slot>(n).swap(slots_);
  }

  bool empty() const { return count_ == 0; }
  // The memory the pending documents take.
  size_t used() const { return arena_.used() + slots_.size() * sizeof(Slot); }

 private:
  struct Slot {
    uint64_t hash = 0;
    Posting* p = nullptr;
  };
  static constexpr size_t kInitialSlots = 1024;

  // The entry of the first of a few slots from h's that holds hash `h`,
  // or nullptr: a guess for the fetches, never compared.
  const Posting* Probe(uint64_t h) const {
    constexpr size_t kProbes = 4;
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0, i = h & mask; k < kProbes; ++k, i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.hash == h) return s.p;
      if (s.hash == 0) return nullptr;
    }
    return nullptr;
  }

  // The key of `index` and `bytes`, or nullptr. `h`: its HashKey.
  Posting* Lookup(char index, const char* bytes, size_t n, uint64_t h) const {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && s.p->key_len == n + 1 && KeyOf(s.p)[0] == index &&
          SameBytes(KeyOf(s.p) + 1, bytes, n))
        return s.p;
    }
  }

  Posting* FindOrAdd(char index, const char* bytes, size_t n) {
    const uint64_t h = HashKey(index, bytes, n);
    if (Posting* p = Lookup(index, bytes, n, h)) return p;
    return Add(index, bytes, n, h);
  }

  // A new key, with its first piece right after it.
  Posting* Add(char index, const char* bytes, size_t n, uint64_t h) {
    TW_DCHECK_MSG(n + 1 <= kFtsMaxTermBytes, "a key longer than FTS5 writes");
    if ((count_ + 1) * 2 > slots_.size()) Rehash();
    const size_t head = HeadOffset(n + 1);
    uint8_t* mem = arena_.Allocate(head + sizeof(Piece) + kFirstPiece);
    auto* p = reinterpret_cast<Posting*>(mem);
    *p = Posting{};
    char* key = reinterpret_cast<char*>(p + 1);
    key[0] = index;
    std::memcpy(key + 1, bytes, n);
    p->key_len = static_cast<uint16_t>(n + 1);
    auto* first = reinterpret_cast<Piece*>(mem + head);
    first->next = nullptr;
    p->tail = BytesOf(first);
    p->tail_end = p->tail + kFirstPiece;
    p->pieces = 1;
    size_t i = h & (slots_.size() - 1);
    while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{h, p};
    ++count_;
    return p;
  }

  void Rehash() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  // Appends bytes that may run past the last piece.
  void Write(Posting* p, const uint8_t* bytes, size_t n) {
    while (n > 0) {
      if (p->tail == p->tail_end) {
        const size_t size = PieceBytes(p->pieces);
        auto* c = reinterpret_cast<Piece*>(arena_.Allocate(sizeof(Piece) + size));
        c->next = nullptr;
        // The last piece is the one the tail is in.
        reinterpret_cast<Piece*>(p->tail_end - PieceBytes(p->pieces - 1) - sizeof(Piece))->next = c;
        p->tail = BytesOf(c);
        p->tail_end = p->tail + size;
        if (p->pieces < 255) ++p->pieces;
      }
      const size_t take = std::min(n, static_cast<size_t>(p->tail_end - p->tail));
      std::memcpy(p->tail, bytes, take);
      p->tail += take;
      bytes += take;
      n -= take;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  Arena arena_;
  std::vector<std::pair<uint64_t, Posting*>> sorted_;
};

// ---- Runs ----
//
// A run is the pending index written out: per key in order, its length and
// bytes, then its doclist's length and bytes (the lengths as little-endian
// base-128 varints, FtsAppendLeb128). The runs follow one another in one
// scratch file.

class RunsFile {
 public:
  static base::Result<std::unique_ptr<RunsFile>> Create(const std::string& path, base::Env& env) {
    // Only the descriptor names the file: its space goes with it.
    base::Result<base::UniqueFd> fd = base::OpenUnnamedScratch(env, path);
    if (!fd.ok()) return fd.status();
    auto file = std::unique_ptr<RunsFile>(new RunsFile(env, path));
    file->fd_ = std::move(fd).value();
    file->pending_.reserve(kWriteBuffer);
    return file;
  }

  // Buffered: the bytes reach the file by a later Append or Flush.
  base::Status Append(std::string_view bytes) {
    if (pending_.size() + bytes.size() > kWriteBuffer) TW_RETURN_IF_ERROR(Flush());
    if (bytes.size() >= kWriteBuffer) return WriteOut(bytes);
    pending_.append(bytes);
    return base::Status::OK();
  }
  base::Status Flush() {
    base::Status st = WriteOut(pending_);
    pending_.clear();
    return st;
  }
  // The file's size, with what is buffered.
  uint64_t size() const { return written_ + pending_.size(); }

  // Reads `n` bytes at `offset`. REQUIRES: flushed past them.
  base::Status ReadAt(uint64_t offset, uint8_t* out, size_t n) const {
    return base::Status::Wrap(base::ReadExactlyAt(fd_.get(), offset, out, n), "reading a full-text run");
  }

 private:
  static constexpr size_t kWriteBuffer = size_t{256} << 10;

  RunsFile(base::Env& env, std::string path) : env_(env), path_(std::move(path)) {}

  // One call of the environment per buffer written out, never per key.
  base::Status WriteOut(std::string_view bytes) {
    if (base::Status st = env_.Write(fd_.get(), path_, bytes); !st.ok())
      return base::Status::Wrap(base::FileErrorCause(st), "writing a full-text run");
    written_ += bytes.size();
    return base::Status::OK();
  }

  base::Env& env_;
  // The name the file was made under (removed since).
  const std::string path_;
  base::UniqueFd fd_;
  std::string pending_;
  uint64_t written_ = 0;
};

// Reads one run back, key by key.
class RunReader {
 public:
  // `buffer`: the bytes read ahead (more for a position list that takes more).
  RunReader(const RunsFile* file, uint64_t begin, uint64_t end, size_t index, size_t buffer)
      : file_(file), pos_(begin), end_(end), index_(index) {
    buf_.resize(buffer);
  }

  // Moves to the next key. REQUIRES: the current key's doclist was read.
  base::Status Next() {
    if (head_ == tail_ && pos_ == end_) {
      done_ = true;
      return base::Status::OK();
    }
    uint64_t key_len = 0, doclist_len = 0;
    TW_RETURN_IF_ERROR(ReadLength(&key_len));
    // The runs are this lane's own, but read back from a file.
    if (key_len == 0 || key_len > kFtsMaxTermBytes)
      return base::Status::Error("a full-text run does not decode");
    TW_RETURN_IF_ERROR(Fill(key_len));
    key_.assign(reinterpret_cast<const char*>(buf_.data() + head_), key_len);
    head_ += key_len;
    key_head_ = 0;
    for (size_t i = 0; i < 8; ++i)
      key_head_ = (key_head_ << 8) | (i < key_.size() ? static_cast<uint8_t>(key_[i]) : 0);
    TW_RETURN_IF_ERROR(ReadLength(&doclist_len));
    doclist_left_ = doclist_len;
    return base::Status::OK();
  }

  bool done() const { return done_; }
  std::string_view key() const { return key_; }
  // The key's first eight bytes as a number (zeros past its end): keys
  // whose heads differ are in the order of their heads.
  uint64_t key_head() const { return key_head_; }
  size_t index() const { return index_; }

  // Hands the current key's doclist to `out`: the first rowid of the run
  // (written whole in it) by itself, then what the page takes as it
  // stands, rowid by rowid where it does not.
  base::Status WriteDoclist(FtsSegmentWriter* out) {
    uint64_t rowid = 0;
    bool first = true;
    while (doclist_left_ > 0) {
      if (!first) {
        const size_t taken = out->AddPostingsInPlace(
            buf_.data() + head_, static_cast<size_t>(std::min<uint64_t>(doclist_left_, tail_ - head_)),
            &rowid);
        head_ += taken;
        doclist_left_ -= taken;
        if (doclist_left_ == 0) break;
      }
      first = false;
      TW_RETURN_IF_ERROR(Fill(std::min<uint64_t>(doclist_left_, 18)));
      const uint8_t* p = buf_.data() + head_;
      const uint8_t* end = p + std::min<uint64_t>(doclist_left_, tail_ - head_);
      uint64_t delta = 0, field = 0;
      const int a = FtsGetVarint(p, end, &delta);
      const int b = a == 0 ? 0 : FtsGetVarint(p + a, end, &field);
      if (b == 0 || (field & 1) != 0 || field / 2 > doclist_left_ - static_cast<uint64_t>(a + b))
        return base::Status::Error("a full-text run does not decode");
      rowid += delta;
      head_ += static_cast<size_t>(a + b);
      doclist_left_ -= static_cast<uint64_t>(a + b);
      const size_t n = static_cast<size_t>(field / 2);
      TW_RETURN_IF_ERROR(Fill(n));
      out->AddPosting(static_cast<int64_t>(rowid),
                      std::string_view(reinterpret_cast<const char*>(buf_.data() + head_), n));
      head_ += n;
      doclist_left_ -= n;
    }
    return base::Status::OK();
  }

 private:
  base::Status ReadLength(uint64_t* out) {
    TW_RETURN_IF_ERROR(Fill(std::min<uint64_t>(10, tail_ - head_ + (end_ - pos_))));
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && head_ < tail_; shift += 7) {
      const uint8_t b = buf_[head_++];
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        *out = v;
        return base::Status::OK();
      }
    }
    return base::Status::Error("a full-text run does not decode");
  }

  // At least `need` bytes of the run buffered from head_.
  base::Status Fill(uint64_t need) {
    if (tail_ - head_ >= need) return base::Status::OK();
    if (need > tail_ - head_ + (end_ - pos_)) return base::Status::Error("a full-text run ends early");
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
    if (need > buf_.size()) buf_.resize(static_cast<size_t>(need));
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - tail_, end_ - pos_));
    TW_RETURN_IF_ERROR(file_->ReadAt(pos_, buf_.data() + tail_, want));
    pos_ += want;
    tail_ += want;
    return base::Status::OK();
  }

  const RunsFile* file_;
  uint64_t pos_;
  const uint64_t end_;
  const size_t index_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  std::string key_;
  uint64_t key_head_ = 0;
  uint64_t doclist_left_ = 0;
  bool done_ = false;
};

// The segment's records, into the lane's shadow tables.
class TableSink : public FtsSegmentSink {
 public:
  explicit TableSink(sql::Conn* conn) : conn_(conn) {}
  base::Status Prepare() {
    TW_ASSIGN_OR_RETURN(data_, conn_->Prepare("INSERT INTO messages_fts_data (id, block) VALUES (?, ?)"));
    TW_ASSIGN_OR_RETURN(idx_,
                        conn_->Prepare("INSERT INTO messages_fts_idx (segid, term, pgno) VALUES (?, ?, ?)"));
    return base::Status::OK();
  }
  base::Status WriteData(int64_t id, std::string_view block) override {
    TW_RETURN_IF_ERROR(data_.BindAll({id, sql::Value::Blob(block)}));
    return data_.Exec();
  }
  base::Status WriteIdx(int segid, std::string_view term, int64_t pgno) override {
    TW_RETURN_IF_ERROR(idx_.BindAll({int64_t{segid}, sql::Value::Blob(term), pgno}));
    return idx_.Exec();
  }

 private:
  sql::Conn* conn_;
  sql::Stmt data_, idx_;
};

struct RunSpan {
  uint64_t begin, end;
};

// The page size FTS5 writes the table's segments with. FTS5 takes its
// configuration's 'pgsz' when it is an integer (or a text of one), as a
// 32-bit int, and ignores one outside kFtsMinPageSize..kFtsMaxPageSize;
// without one it uses its default.
base::Result<int> TablePageSize(sql::Conn& conn) {
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> v,
      conn.QueryInt("SELECT CAST(v AS INTEGER) FROM messages_fts_config WHERE k = 'pgsz' AND "
                    "(typeof(v) = 'integer' OR (typeof(v) = 'text' AND CAST(CAST(v AS INTEGER) AS TEXT) = "
                    "trim(v)))"));
  if (!v.has_value()) return kFtsDefaultPageSize;
  const auto pgsz = static_cast<int32_t>(static_cast<uint32_t>(*v));
  if (pgsz < kFtsMinPageSize || pgsz > kFtsMaxPageSize) return kFtsDefaultPageSize;
  return int{pgsz};
}

// A token of the document being added: its bytes (cut to FTS5's longest)
// and whether it is colocated with the one before.
struct LaneToken {
  const char* token;
  uint32_t n;
  bool colocated;
};
// The tokens of a document the lane holds at a time.
constexpr size_t kChunkTokens = size_t{1} << 14;

// A chunk of a document's tokens, written in place by a plain store each
// (the reading of the streams is a tenth of a lane's work).
struct TokenChunk {
  std::unique_ptr<LaneToken[]> tokens = std::make_unique_for_overwrite<LaneToken[]>(kChunkTokens);
  size_t n = 0;

  std::span<const LaneToken> view() const { return {tokens.get(), n}; }
};

}  // namespace fts_lane_internal

using namespace fts_lane_internal;

struct FtsLaneIndex::State {
  sql::Conn* conn = nullptr;
  int64_t budget = 0;
  std::unique_ptr<RunsFile> runs;
  std::vector<RunSpan> extents;
  PendingIndex pending;
  std::unique_ptr<FtsTokenizer> tokenizer;  // made for the first document without a stream
  TokenChunk tokens;                        // of the document being indexed, a chunk at a time
  std::string record;
  Buffer joined, encoded;  // for Spill
  sql::Stmt docsize;
  bool any = false;
  int64_t last_id = 0;
  uint64_t documents = 0;
  uint64_t tokens_total = 0;

  base::Status Spill();
  void IndexTokens(int64_t id, std::span<const LaneToken> tokens, int32_t* count);
};

FtsLaneIndex::FtsLaneIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
FtsLaneIndex::~FtsLaneIndex() = default;

base::Result<std::unique_ptr<FtsLaneIndex>> FtsLaneIndex::New(sql::Conn* conn,
                                                              const std::string& scratch_path, base::Env& env,
                                                              int64_t memory_budget) {
  auto state = std::make_unique<State>();
  state->conn = conn;
  state->budget = memory_budget;
  TW_ASSIGN_OR_RETURN(state->runs, RunsFile::Create(scratch_path, env));
  TW_ASSIGN_OR_RETURN(state->docsize,
                      conn->Prepare("INSERT INTO messages_fts_docsize (id, sz) VALUES (?, ?)"));
  return std::unique_ptr<FtsLaneIndex>(new FtsLaneIndex(std::move(state)));
}

int FtsLaneIndex::runs() const { return static_cast<int>(state_->extents.size()); }

namespace {

// Reads the next tokens of `reader`, up to kChunkTokens, into `*out`
// (replacing what it held), each cut to FTS5's longest.
void ReadTokens(FtsStreamReader& reader, TokenChunk* out) {
  LaneToken* const tokens = out->tokens.get();
  size_t count = 0;
  FtsStreamToken t;
  while (count < kChunkTokens && reader.Next(&t)) {
    const size_t n = std::min(static_cast<size_t>(t.n), kFtsMaxTokenBytes);
    tokens[count++] = LaneToken{t.token, static_cast<uint32_t>(n), t.colocated};
  }
  out->n = count;
}

// Whether `stream` fits `text` throughout, with its first tokens in
// `*first`: all of them when `*whole`. A stream of more than a chunk is
// read to its end here once, and again as it is indexed, so that the lane
// holds a chunk of tokens at a time however long the document.
bool CheckStream(std::string_view stream, std::string_view text, TokenChunk* first, bool* whole) {
  FtsStreamReader reader(stream, text);
  ReadTokens(reader, first);
  if (!reader.ok()) return false;
  *whole = first->n < kChunkTokens;
  if (*whole) return true;
  FtsStreamToken t;
  while (reader.Next(&t)) {
  }
  return reader.ok();
}

}  // namespace

// Indexes `tokens`, the next of document `id`; `*count` counts the
// document's positions so far.
void FtsLaneIndex::State::IndexTokens(int64_t id, std::span<const LaneToken> tokens, int32_t* count) {
  // Most of the time of a token goes to waiting for memory: its slot, its
  // key's entry, its doclist's end, one after the other. The tokens are
  // known ahead, so each is hashed and fetched ahead of its lookup in three
  // steps (the hashes kept in a ring of kAhead).
  constexpr size_t kAhead = 32;
  uint64_t hashes[kAhead];
  const size_t n_tokens = tokens.size();
  auto fetch = [&](size_t i) {
    const uint64_t h = HashKey(kMainIndex, tokens[i].token, tokens[i].n);
    hashes[i % kAhead] = h;
    pending.FetchSlot(h);
  };
  for (size_t i = 0; i < std::min(kAhead, n_tokens); ++i) fetch(i);
  for (size_t i = 0; i < n_tokens; ++i) {
    if (i + kAhead / 2 < n_tokens) pending.FetchKey(hashes[(i + kAhead / 2) % kAhead]);
    if (i + kAhead / 4 < n_tokens) pending.FetchDoclist(hashes[(i + kAhead / 4) % kAhead]);
    const LaneToken& t = tokens[i];
    const uint64_t h = hashes[i % kAhead];
    if (!t.colocated || *count == 0) ++*count;
    const int32_t pos = *count - 1;
    Posting* p = pending.Find(t.token, t.n, h);
    pending.Append(p, id, pos);
    if (p->prefix[0] != nullptr) pending.Append(p->prefix[0], id, pos);
    if (p->prefix[1] != nullptr) pending.Append(p->prefix[1], id, pos);
    if (i + kAhead < n_tokens) fetch(i + kAhead);
  }
}

base::Status FtsLaneIndex::Add(int64_t id, std::string_view text, std::string_view stream) {
  State& s = *state_;
  if (s.any && id <= s.last_id) return base::Errorf("full-text document {} comes after {}", id, s.last_id);
  // A stream that does not fit its text is dropped whole, before any of it
  // reached the pending index, and the text tokenized afresh.
  std::string fresh;
  TokenChunk& tokens = s.tokens;
  tokens.n = 0;
  bool whole = true;
  if (!text.empty() && (stream.empty() || !CheckStream(stream, text, &tokens, &whole))) {
    if (s.tokenizer == nullptr) {
      TW_ASSIGN_OR_RETURN(s.tokenizer, FtsTokenizer::New());
    }
    TW_ASSIGN_OR_RETURN(fresh, s.tokenizer->Tokenize(text));
    if (!CheckStream(fresh, text, &tokens, &whole)) return base::Status::Error("tokenizing a document");
    stream = fresh;
  }
  s.any = true;
  s.last_id = id;

  int32_t count = 0;
  if (whole) {
    s.IndexTokens(id, tokens.view(), &count);
  } else {
    FtsStreamReader reader(stream, text);
    do {
      ReadTokens(reader, &tokens);
      s.IndexTokens(id, tokens.view(), &count);
    } while (tokens.n == kChunkTokens);
  }
  ++s.documents;
  s.tokens_total += static_cast<uint64_t>(count);
  s.record.clear();
  FtsAppendVarint(s.record, static_cast<uint64_t>(count));
  TW_RETURN_IF_ERROR(s.docsize.BindAll({id, sql::Value::Blob(s.record)}));
  TW_RETURN_IF_ERROR(s.docsize.Exec());
  if (static_cast<int64_t>(s.pending.used()) >= s.budget) TW_RETURN_IF_ERROR(s.Spill());
  return base::Status::OK();
}

base::Status FtsLaneIndex::State::Spill() {
  if (pending.empty()) return base::Status::OK();
  const uint64_t begin = runs->size();
  const auto& sorted = pending.Sorted();
  // The keys, in order, are all over memory: each is fetched ahead, and
  // then its doclist's first piece.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + kAhead < sorted.size()) __builtin_prefetch(sorted[i + kAhead].second);
    if (i + kAhead / 2 < sorted.size()) __builtin_prefetch(FirstPiece(sorted[i + kAhead / 2].second));
    const Posting* p = sorted[i].second;
    const std::string_view doclist = PendingIndex::Encode(p, &joined, &encoded);
    TW_DCHECK_MSG(p->key_len >= 1 && p->key_len <= kFtsMaxTermBytes, "a key of a length FTS5 does not write");
    TW_DCHECK_MSG(!doclist.empty(), "a key without a document");
    record.clear();
    FtsAppendLeb128(record, p->key_len);
    record.append(KeyOf(p), p->key_len);
    FtsAppendLeb128(record, doclist.size());
    TW_RETURN_IF_ERROR(runs->Append(record));
    TW_RETURN_IF_ERROR(runs->Append(doclist));
  }
  extents.push_back(RunSpan{begin, runs->size()});
  pending.Clear();
  pending.Trim(static_cast<size_t>(budget) / 4);
  return base::Status::OK();
}

base::Status FtsLaneIndex::Finish() {
  sql::Conn& conn = *state_->conn;
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
  TableSink table(&conn);
  TW_RETURN_IF_ERROR(table.Prepare());
  Records records;
  TW_RETURN_IF_ERROR(Merge(&table, &records));
  if (records.structure) {
    TW_RETURN_IF_ERROR(conn.Exec("UPDATE messages_fts_data SET block = ? WHERE id = ?",
                                 {sql::Value::Blob(*records.structure), kFtsStructureId}));
  }
  if (records.averages) {
    TW_RETURN_IF_ERROR(conn.Exec("INSERT OR REPLACE INTO messages_fts_data (id, block) VALUES (?, ?)",
                                 {kFtsAveragesId, sql::Value::Blob(*records.averages)}));
  }
  return tx.Commit();
}

base::Status FtsLaneIndex::Finish(FtsSegmentSink* out, Records* records) { return Merge(out, records); }

// The runs merged into one segment, written to `out`; the records that
// change with it into `*records`.
base::Status FtsLaneIndex::Merge(FtsSegmentSink* out, Records* records) {
  State& s = *state_;
  *records = Records();
  TW_RETURN_IF_ERROR(s.Spill());
  s.pending.Release();
  TW_RETURN_IF_ERROR(s.runs->Flush());
  sql::Conn& conn = *s.conn;

  TW_ASSIGN_OR_RETURN(const int pgsz, TablePageSize(conn));
  std::string record;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.Prepare("SELECT block FROM messages_fts_data WHERE id = ?"));
    TW_RETURN_IF_ERROR(stmt.BindAll({kFtsStructureId}));
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) record.assign(stmt.BlobView(0));
  }
  // The record of a table without segments: the configuration cookie, then
  // no levels, no segments and a write counter of 0.
  base::Result<FtsStructure> structure = DecodeFtsStructure(record);
  if (record.empty() || !structure.ok() || !structure->levels.empty() || structure->write_counter != 0)
    return base::Status::Error("the lane's full-text table is not empty");

  FtsSegmentWriter writer(out, kSegid, pgsz);
  std::vector<std::unique_ptr<RunReader>> cursors;
  std::vector<RunReader*> heap;
  // The readers' buffers together take about the budget.
  const size_t buffer =
      std::clamp<size_t>(static_cast<size_t>(s.budget) / std::max<size_t>(1, s.extents.size()),
                         size_t{4} << 10, size_t{64} << 10);
  for (size_t i = 0; i < s.extents.size(); ++i) {
    cursors.push_back(
        std::make_unique<RunReader>(s.runs.get(), s.extents[i].begin, s.extents[i].end, i, buffer));
    TW_RETURN_IF_ERROR(cursors.back()->Next());
    if (!cursors.back()->done()) heap.push_back(cursors.back().get());
  }
  // A min-heap on (key, run): a key's doclists come out run after run.
  auto later = [](const RunReader* a, const RunReader* b) {
    if (a->key_head() != b->key_head()) return a->key_head() > b->key_head();
    const int c = a->key().compare(b->key());
    return c != 0 ? c > 0 : a->index() > b->index();
  };
  std::make_heap(heap.begin(), heap.end(), later);
  std::string term;
  while (!heap.empty() && !writer.failed()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    RunReader* c = heap.back();
    if (term.empty() || c->key() != term) {
      term.assign(c->key());
      writer.AddTerm(term);
    }
    TW_RETURN_IF_ERROR(c->WriteDoclist(&writer));
    TW_RETURN_IF_ERROR(c->Next());
    if (c->done()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  int last_page = 0;
  TW_RETURN_IF_ERROR(writer.Finish(&last_page));
  cursors.clear();
  s.runs.reset();

  if (last_page > 0) {
    // The segment on the second level, the first left empty.
    structure->levels = {{}, {FtsSegment{kSegid, 1, static_cast<uint64_t>(last_page)}}};
    records->structure = EncodeFtsStructure(*structure);
  }
  if (s.documents > 0) {
    std::string averages;
    FtsAppendVarint(averages, s.documents);
    FtsAppendVarint(averages, s.tokens_total);
    records->averages = std::move(averages);
  }
  return base::Status::OK();
}

}  // namespace tarnwick::db
