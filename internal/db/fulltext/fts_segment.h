// FTS5's index records, written by this process.
//
// The full-text table keeps its index in %_data as records of FTS5's file
// format (version 4): leaf pages of a segment hold its terms in order, each
// with its doclist (rowid deltas and position lists), a page index at the
// end of each page; doclists that run over many pages get doclist-index
// records; the %_idx table holds the first term of every leaf that has one.
// FtsSegmentWriter writes one segment of a table made with detail=full and
// one column, page by page, byte for byte as FTS5 writes the output of a
// merge (its 'optimize' in particular), so that a segment written here is
// the one FTS5 itself would have left for the same terms and doclists.
//
// Also here: FTS5's varints (SQLite's: big-endian groups of seven bits, a
// high bit on every byte but the last, the ninth byte whole) and the ids of
// its records.
//
// An FtsSegmentWriter belongs to one thread at a time.
#ifndef TARNWICK_INTERNAL_DB_FULLTEXT_FTS_SEGMENT_H_
#define TARNWICK_INTERNAL_DB_FULLTEXT_FTS_SEGMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {

// The bounds of FTS5's format: a term is the index's byte and a token of
// at most 32768 bytes (FTS5 cuts longer tokens to that); a table's page
// size is 32 bytes to 64 KiB, and FTS5 writes pages of its default size
// when its configuration holds another.
inline constexpr size_t kFtsMaxTokenBytes = 32768;
inline constexpr size_t kFtsMaxTermBytes = 1 + kFtsMaxTokenBytes;
inline constexpr int kFtsMinPageSize = 32;
inline constexpr int kFtsMaxPageSize = 64 * 1024;
inline constexpr int kFtsDefaultPageSize = 4050;

// ---- Varints ----

inline int FtsVarintLen(uint64_t v) {
  int n = 1;
  if (v > (uint64_t{1} << 56) - 1) return 9;
  while ((v >>= 7) != 0) ++n;
  return n;
}

// Writes `v` at `p` (room for 9 bytes); returns the bytes written.
inline int FtsPutVarint(uint8_t* p, uint64_t v) {
  if (v < 0x80) {
    p[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < 0x4000) {
    p[0] = static_cast<uint8_t>((v >> 7) | 0x80);
    p[1] = static_cast<uint8_t>(v & 0x7f);
    return 2;
  }
  if (v > (uint64_t{1} << 56) - 1) {
    p[8] = static_cast<uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<uint8_t>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  const int n = FtsVarintLen(v);
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  p[n - 1] &= 0x7f;
  return n;
}

inline void FtsAppendVarint(std::string& out, uint64_t v) {
  uint8_t buf[9];
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(FtsPutVarint(buf, v)));
}

// Reads a varint from [p, end); returns its length, or 0 when it runs past
// `end`.
inline int FtsGetVarint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (p < end && p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (p + i >= end) return 0;
    v = (v << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *out = v;
      return i + 1;
    }
  }
  if (p + 8 >= end) return 0;
  *out = (v << 8) | p[8];
  return 9;
}

// The length of the varint at `p`, which the caller knows to be whole.
inline int FtsVarintLenAt(const uint8_t* p) {
  for (int i = 0; i < 8; ++i) {
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 9;
}

// Whether [p, p + n) is a run of whole varints (a position list must be;
// the writers check it in their debug checks).
inline bool FtsWholeVarints(const uint8_t* p, size_t n) {
  const uint8_t* const end = p + n;
  while (p < end) {
    uint64_t v = 0;
    const int len = FtsGetVarint(p, end, &v);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

// ---- Record ids ----

// A segment's records carry its id above bit 37 of their %_data id; below
// it, a doclist-index flag (bit 36), the doclist index's height (bits 31
// to 35) and the page number (31 bits). A segment id has 16 bits.
inline constexpr int kFtsSegidShift = 37;
inline constexpr int kFtsMaxSegid = (1 << 16) - 1;
inline constexpr int kFtsMaxDoclistIndexHeight = (1 << 5) - 1;
inline constexpr int64_t kFtsMaxPage = (int64_t{1} << 31) - 1;
inline constexpr int64_t kFtsAveragesId = 1;
inline constexpr int64_t kFtsStructureId = 10;

inline int64_t FtsLeafId(int segid, int64_t pgno) { return (int64_t{segid} << kFtsSegidShift) + pgno; }
inline int64_t FtsDoclistIndexId(int segid, int height, int64_t pgno) {
  return (int64_t{segid} << kFtsSegidShift) + (int64_t{1} << 36) + (int64_t{height} << 31) + pgno;
}

// ---- The structure and averages records ----

// A segment as the structure record lists it.
struct FtsSegment {
  uint64_t id = 0, first_page = 0, last_page = 0;
};

// The structure record: the configuration cookie, the write counter, and
// the segments of each level (level 0 first).
struct FtsStructure {
  uint32_t cookie = 0;
  uint64_t write_counter = 0;
  std::vector<std::vector<FtsSegment>> levels;
};

// An empty record gives an empty structure. Fails for a record that does
// not decode, and for one with a merge in progress (this program never
// leaves one in the tables it writes itself).
base::Result<FtsStructure> DecodeFtsStructure(std::string_view blob);
std::string EncodeFtsStructure(const FtsStructure& st);

// The averages record: the row count, then the token count of each column.
base::Result<std::vector<uint64_t>> DecodeFtsAverages(std::string_view blob);

// ---- FtsSegmentWriter ----

// Where a segment's records go.
class FtsSegmentSink {
 public:
  virtual ~FtsSegmentSink() = default;
  // A %_data record (a leaf or a doclist-index page).
  virtual base::Status WriteData(int64_t id, std::string_view block) = 0;
  // A %_idx row: the segment, the term that separates the leaf `pgno >> 1`
  // from the leaves before it, and whether that leaf's last doclist has a
  // doclist index (the low bit of `pgno`).
  virtual base::Status WriteIdx(int segid, std::string_view term, int64_t pgno) = 0;
};

// Writes the terms handed to it, in ascending byte order (each with the
// index's first byte: '0' for the main index, '1' + n for the n-th prefix
// index), and each term's doclist, rowid after rowid in ascending order.
// A failure of the sink is kept and returned by Finish; writing after it
// does nothing. The REQUIRES below, and the limits of the format that the
// pages written must keep, are checked (TW_DCHECK): a writer used against
// them aborts in the debug and sanitizer builds instead of leaving a
// segment FTS5 cannot read.
class FtsSegmentWriter {
 public:
  // `pgsz`: the table's page size (its 'pgsz' option). REQUIRES: `segid`
  // in [1, kFtsMaxSegid], `pgsz` in [kFtsMinPageSize, kFtsMaxPageSize].
  FtsSegmentWriter(FtsSegmentSink* sink, int segid, int pgsz);
  FtsSegmentWriter(const FtsSegmentWriter&) = delete;
  FtsSegmentWriter& operator=(const FtsSegmentWriter&) = delete;

  // The next term. REQUIRES: not empty, greater than the previous one, at
  // most kFtsMaxTermBytes long, and the previous term got a posting.
  void AddTerm(std::string_view term);
  // A rowid of the current term's doclist and its position list (the
  // encoded positions, without the list's size field). REQUIRES: a term
  // was added, the rowid is greater than the term's previous one, and the
  // list is not empty and made of whole varints.
  void AddPosting(int64_t rowid, std::string_view positions);
  // Postings of the current term's doclist as they stand in `bytes`
  // (FTS5's doclist encoding: each rowid's delta from the one before, the
  // position list's size times two, the positions), after a posting added
  // by AddPosting, with `*rowid` the last rowid added: takes the leading
  // postings, whole, that go onto the current page just as AddPosting
  // would write them (neither first on the page nor first in the doclist,
  // none reaching the page's end), copied at once. Returns the bytes
  // taken, and advances `*rowid` to the last rowid taken. The rest is for
  // AddPosting.
  size_t AddPostingsInPlace(const uint8_t* bytes, size_t n, uint64_t* rowid);
  // Writes what is pending. Returns the first failure, or OK with the
  // segment's last leaf page number in `*last_page` (0: nothing written, as
  // when no term was added). REQUIRES: the last term got a posting.
  base::Status Finish(int* last_page);

  // Leaf pages written so far.
  int64_t pages() const { return pages_; }
  // Whether the sink failed (Finish returns the failure).
  bool failed() const { return !status_.ok(); }

 private:
  // A doclist index under construction, one per level of its tree.
  struct DoclistIndexLevel {
    int64_t pgno = 0;
    bool prev_valid = false;
    int64_t prev = 0;
    std::string buf;
  };

  void BeginStep();
  void EndStep();
  void AppendTerm(std::string_view term);
  void AppendRowid(int64_t rowid);
  void AppendPositions(const uint8_t* data, size_t n);
  void FlushLeaf();
  void FlushBtree();
  bool FlushDoclistIndex();
  void ClearDoclistIndex(bool write);
  void AppendToDoclistIndex(int64_t rowid);
  void AppendVarint(uint64_t v) {
    if (page_.size() + 9 > page_.capacity()) page_.reserve(page_.capacity() * 2);
    uint8_t tmp[9];
    page_.append(reinterpret_cast<const char*>(tmp), static_cast<size_t>(FtsPutVarint(tmp, v)));
  }
  void Write(int64_t id, std::string_view block);

  FtsSegmentSink* const sink_;
  const int segid_;
  const size_t pgsz_;
  base::Status status_;

  // The current leaf: its header, terms and doclists (page_), its page
  // index (pgidx_) and number.
  std::string page_;
  std::string pgidx_;
  size_t prev_pgidx_ = 0;
  int64_t pgno_ = 1;
  // The last term written, for prefix compression (empty at the start of
  // a step).
  std::string term_;
  bool first_term_in_page_ = true;
  bool first_rowid_in_page_ = false;
  bool first_rowid_in_doclist_ = false;
  int64_t prev_rowid_ = 0;
  // Leaves written in this step, and in all.
  int64_t step_leaves_ = 0;
  int64_t pages_ = 0;
  // Leaves in a row without a term, since the last %_idx row.
  int empty_leaves_ = 0;
  std::vector<DoclistIndexLevel> dlidx_;
  // The %_idx row pending for the leaf bt_page_ (0: none).
  std::string btterm_;
  int64_t bt_page_ = 1;
  bool any_term_ = false;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_FULLTEXT_FTS_SEGMENT_H_
