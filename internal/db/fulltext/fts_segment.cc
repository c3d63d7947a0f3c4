#include "internal/db/fulltext/fts_segment.h"

#include <algorithm>
#include <cstring>

#include "internal/base/check.h"

namespace tarnwick::db {

// ---- How FTS5 lays out a segment ----
//
// A leaf page starts with a 4-byte header: the offset of the page's first
// rowid when one starts before its first term (else 0), and the offset of
// its page index (the size of the page without it), both 16-bit
// big-endian. Then the terms, each followed by its doclist: the first term
// of a page whole (varint size, bytes), later ones prefix-compressed
// against the term before (varint shared bytes, varint new bytes, bytes).
// A doclist is its first rowid, then rowid deltas, each followed by a
// position list: a varint of its size times two, then the positions
// (varint delta + 2). On the first page of a doclist the first rowid is
// whole; on a page a doclist runs on to, the first rowid there is whole
// again. The page index closes the page: a varint per term on it, the
// offset of the term, each a delta from the previous one.
//
// A position list that does not fit on the page is split between pages,
// always between two varints; a page may then run a few bytes past the
// page size, as may one that holds a single term longer than a page.
//
// Each leaf with a term has a %_idx row naming the shortest prefix of its
// first term that is greater than the last term of the leaf before it (the
// first leaf: the empty term). A doclist that runs over at least four pages
// without a term also gets a doclist index: a tree of pages listing the
// first rowid on each of those pages, whose leaves are written under the
// doclist-index ids of the segment with height 0 and the number of the
// page where the doclist starts, and whose %_idx row gets the flag.
//
// FTS5 merges in steps: 'optimize' writes at most about a thousand leaves
// per step (FTS5_OPT_WORK_UNIT), ending a step at the first new term after
// that. The step's last leaf is written as it stands, and the next step
// starts a new leaf with the term written whole in %_idx (the term before
// it is not known to the new step). The writer below ends its steps where
// FTS5 does, so its output is FTS5's own for the same input.
//
// What a reader of the format relies on, and the writer checks as it goes:
// terms strictly ascending, each with a doclist of at least one rowid;
// rowids strictly ascending within a doclist (so every delta is positive);
// position lists made of whole varints, split only between two of them;
// both 16-bit header fields within 16 bits (a leaf stays below 64 KiB);
// page numbers within their 31 bits and doclist-index heights within
// their 5.

namespace {

constexpr int kStepLeaves = 1000;
// Pages in a row without a term from which a doclist gets an index.
constexpr int kMinDoclistIndexPages = 4;

void PutU16(std::string& buf, size_t at, size_t v) {
  TW_DCHECK_MSG(v <= 0xffff, "a leaf's header field does not fit in 16 bits");
  TW_DCHECK(at + 2 <= buf.size());
  buf[at] = static_cast<char>((v >> 8) & 0xff);
  buf[at + 1] = static_cast<char>(v & 0xff);
}

// A varint of FTS5's records (FtsGetVarint) at `*pos`, moving past it.
bool GetRecordVarint(std::string_view in, size_t* pos, uint64_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const int n = FtsGetVarint(p + *pos, p + in.size(), out);
  *pos += static_cast<size_t>(n);
  return n > 0;
}

size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// ---- The structure and averages records ----

base::Result<FtsStructure> DecodeFtsStructure(std::string_view blob) {
  const base::Status bad = base::Status::Error("unexpected full-text structure record");
  FtsStructure st;
  if (blob.empty()) return st;
  if (blob.size() < 4) return bad;
  for (int i = 0; i < 4; ++i) st.cookie = (st.cookie << 8) | static_cast<uint8_t>(blob[i]);
  size_t pos = 4;
  uint64_t levels = 0, segments = 0;
  if (!GetRecordVarint(blob, &pos, &levels) || !GetRecordVarint(blob, &pos, &segments) ||
      !GetRecordVarint(blob, &pos, &st.write_counter) || levels > 64) {
    return bad;
  }
  uint64_t counted = 0;
  for (uint64_t l = 0; l < levels; ++l) {
    uint64_t merging = 0, n = 0;
    if (!GetRecordVarint(blob, &pos, &merging) || !GetRecordVarint(blob, &pos, &n) || n > segments)
      return bad;
    // A merge in progress names input segments of this level.
    if (merging != 0) return base::Status::Error("a full-text merge was left in progress");
    std::vector<FtsSegment>& level = st.levels.emplace_back();
    for (uint64_t i = 0; i < n; ++i) {
      FtsSegment seg;
      if (!GetRecordVarint(blob, &pos, &seg.id) || !GetRecordVarint(blob, &pos, &seg.first_page) ||
          !GetRecordVarint(blob, &pos, &seg.last_page) || seg.id == 0 || seg.id >= (1u << 16)) {
        return bad;
      }
      level.push_back(seg);
    }
    counted += n;
  }
  if (counted != segments || pos != blob.size()) return bad;
  return st;
}

std::string EncodeFtsStructure(const FtsStructure& st) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((st.cookie >> (8 * i)) & 0xff));
  uint64_t segments = 0;
  for (const auto& level : st.levels) segments += level.size();
  FtsAppendVarint(out, st.levels.size());
  FtsAppendVarint(out, segments);
  FtsAppendVarint(out, st.write_counter);
  for (const auto& level : st.levels) {
    FtsAppendVarint(out, 0);
    FtsAppendVarint(out, level.size());
    for (const FtsSegment& seg : level) {
      TW_DCHECK_MSG(seg.id >= 1 && seg.id <= kFtsMaxSegid, "a segment id out of its 16 bits");
      FtsAppendVarint(out, seg.id);
      FtsAppendVarint(out, seg.first_page);
      FtsAppendVarint(out, seg.last_page);
    }
  }
  return out;
}

base::Result<std::vector<uint64_t>> DecodeFtsAverages(std::string_view blob) {
  std::vector<uint64_t> values;
  size_t pos = 0;
  while (pos < blob.size()) {
    uint64_t v = 0;
    if (!GetRecordVarint(blob, &pos, &v)) return base::Status::Error("unexpected full-text averages record");
    values.push_back(v);
  }
  return values;
}

FtsSegmentWriter::FtsSegmentWriter(FtsSegmentSink* sink, int segid, int pgsz)
    : sink_(sink), segid_(segid), pgsz_(static_cast<size_t>(pgsz)) {
  TW_DCHECK(sink_ != nullptr);
  TW_DCHECK_MSG(segid >= 1 && segid <= kFtsMaxSegid, "a segment id out of its 16 bits");
  TW_DCHECK_MSG(pgsz >= kFtsMinPageSize && pgsz <= kFtsMaxPageSize, "a page size FTS5 does not take");
  page_.reserve(pgsz_ + 64);
  pgidx_.reserve(pgsz_ + 64);
  page_.assign(4, '\0');
  dlidx_.resize(1);
}

void FtsSegmentWriter::Write(int64_t id, std::string_view block) {
  if (!status_.ok()) return;
  status_ = sink_->WriteData(id, block);
}

// A step after the first: a new leaf, nothing known of what came before.
void FtsSegmentWriter::BeginStep() {
  pgidx_.clear();
  page_.assign(4, '\0');
  prev_pgidx_ = 0;
  term_.clear();
  first_term_in_page_ = true;
  first_rowid_in_page_ = false;
  first_rowid_in_doclist_ = false;
  prev_rowid_ = 0;
  step_leaves_ = 0;
  empty_leaves_ = 0;
  dlidx_.assign(1, DoclistIndexLevel{});
  btterm_.clear();
  bt_page_ = 0;
}

void FtsSegmentWriter::EndStep() {
  if (page_.size() > 4) FlushLeaf();
  if (pgno_ > 1) FlushBtree();
}

void FtsSegmentWriter::AddTerm(std::string_view term) {
  if (!status_.ok()) return;
  TW_DCHECK_MSG(!term.empty() && term.size() <= kFtsMaxTermBytes, "a term of a length FTS5 does not write");
  // term_ still holds the previous term here (a new step clears it below).
  TW_DCHECK_MSG(!any_term_ || term_ < term, "terms out of order");
  TW_DCHECK_MSG(!any_term_ || !first_rowid_in_doclist_, "a term without a rowid");
  if (any_term_ && step_leaves_ > kStepLeaves) {
    EndStep();
    BeginStep();
  }
  any_term_ = true;
  AppendTerm(term);
}

void FtsSegmentWriter::AppendTerm(std::string_view term) {
  if (page_.size() + pgidx_.size() + term.size() + 2 >= pgsz_ && page_.size() > 4) FlushLeaf();

  TW_DCHECK(page_.size() > prev_pgidx_);
  FtsAppendVarint(pgidx_, page_.size() - prev_pgidx_);
  prev_pgidx_ = page_.size();

  size_t shared = 0;
  if (first_term_in_page_) {
    if (pgno_ != 1) {
      // The leaf's %_idx term: one byte longer than what the term shares
      // with the one before it.
      const size_t n = term_.empty() ? term.size() : 1 + CommonPrefix(term_, term);
      FlushBtree();
      btterm_.assign(term.substr(0, n));
      bt_page_ = pgno_;
    }
  } else {
    shared = CommonPrefix(term_, term);
    AppendVarint(shared);
  }
  AppendVarint(term.size() - shared);
  page_.append(term.substr(shared));
  term_.assign(term);
  first_term_in_page_ = false;
  first_rowid_in_page_ = false;
  first_rowid_in_doclist_ = true;
  TW_DCHECK_MSG(dlidx_[0].buf.empty(), "a doclist index left over from the term before");
  dlidx_[0].pgno = pgno_;
}

void FtsSegmentWriter::AddPosting(int64_t rowid, std::string_view positions) {
  if (!status_.ok()) return;
  TW_DCHECK_MSG(any_term_, "a rowid before the first term");
  TW_DCHECK_MSG(!positions.empty() &&
                    FtsWholeVarints(reinterpret_cast<const uint8_t*>(positions.data()), positions.size()),
                "a position list that is empty or not made of whole varints");
  AppendRowid(rowid);
  AppendVarint(uint64_t{positions.size()} * 2);
  AppendPositions(reinterpret_cast<const uint8_t*>(positions.data()), positions.size());
}

size_t FtsSegmentWriter::AddPostingsInPlace(const uint8_t* bytes, size_t n, uint64_t* rowid) {
  // AddPosting appends the rowid's delta, the size field and the
  // positions, the same bytes, unless the rowid is the first of the page or
  // of the doclist (written whole) or the posting reaches the page's size
  // (then it is split or starts a new page).
  if (!status_.ok() || first_rowid_in_page_ || first_rowid_in_doclist_ ||
      static_cast<uint64_t>(prev_rowid_) != *rowid)
    return 0;
  const size_t used = page_.size() + pgidx_.size();
  if (used >= pgsz_) return 0;
  const size_t room = pgsz_ - used;
  const uint8_t* const end = bytes + n;
  size_t taken = 0;
  uint64_t last = *rowid;
  for (;;) {
    uint64_t delta = 0, field = 0;
    const int a = FtsGetVarint(bytes + taken, end, &delta);
    if (a == 0) break;
    const int b = FtsGetVarint(bytes + taken + a, end, &field);
    if (b == 0 || (field & 1) != 0 || field == 0) break;
    const uint64_t len = static_cast<uint64_t>(a + b) + field / 2;
    if (len > n - taken || taken + len >= room) break;
    TW_DCHECK_MSG(delta != 0 && static_cast<int64_t>(last + delta) > static_cast<int64_t>(last),
                  "rowids out of order");
    TW_DCHECK(FtsWholeVarints(bytes + taken + a + b, static_cast<size_t>(field / 2)));
    taken += static_cast<size_t>(len);
    last += delta;
  }
  if (taken == 0) return 0;
  page_.append(reinterpret_cast<const char*>(bytes), taken);
  prev_rowid_ = static_cast<int64_t>(last);
  *rowid = last;
  return taken;
}

void FtsSegmentWriter::AppendRowid(int64_t rowid) {
  TW_DCHECK_MSG(first_rowid_in_doclist_ || rowid > prev_rowid_, "rowids out of order");
  if (page_.size() + pgidx_.size() >= pgsz_) FlushLeaf();
  if (first_rowid_in_page_) {
    PutU16(page_, 0, page_.size());
    AppendToDoclistIndex(rowid);
  }
  if (first_rowid_in_doclist_ || first_rowid_in_page_) {
    AppendVarint(static_cast<uint64_t>(rowid));
  } else {
    AppendVarint(static_cast<uint64_t>(rowid) - static_cast<uint64_t>(prev_rowid_));
  }
  prev_rowid_ = rowid;
  first_rowid_in_doclist_ = false;
  first_rowid_in_page_ = false;
}

void FtsSegmentWriter::AppendPositions(const uint8_t* data, size_t n) {
  // While the rest does not fit, the page takes whole varints up to at
  // least its size.
  while (status_.ok() && page_.size() + pgidx_.size() + n >= pgsz_) {
    const size_t used = page_.size() + pgidx_.size();
    const size_t want = pgsz_ > used ? pgsz_ - used : 0;
    size_t take = 0;
    while (take < want) take += static_cast<size_t>(FtsVarintLenAt(data + take));
    TW_DCHECK_MSG(take <= n, "a position list split inside a varint");
    page_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    n -= take;
    FlushLeaf();
  }
  if (n > 0) page_.append(reinterpret_cast<const char*>(data), n);
}

void FtsSegmentWriter::FlushLeaf() {
  TW_DCHECK_MSG(pgno_ <= kFtsMaxPage, "a page number out of its 31 bits");
  // The header's second field: the page's size before its page index.
  PutU16(page_, 2, page_.size());
  TW_DCHECK_MSG(!first_term_in_page_ || pgidx_.empty(), "a page index on a leaf without a term");
  if (first_term_in_page_) {
    // A leaf without a term: a doclist index already begun notes a leaf
    // without a rowid as 0.
    if (first_rowid_in_page_ && !dlidx_[0].buf.empty()) {
      uint8_t zero = 0;
      dlidx_[0].buf.push_back(static_cast<char>(zero));
    }
    ++empty_leaves_;
  } else {
    page_.append(pgidx_);
  }
  Write(FtsLeafId(segid_, pgno_), page_);
  page_.assign(4, '\0');
  pgidx_.clear();
  prev_pgidx_ = 0;
  ++pgno_;
  ++step_leaves_;
  ++pages_;
  first_term_in_page_ = true;
  first_rowid_in_page_ = true;
}

void FtsSegmentWriter::FlushBtree() {
  if (bt_page_ == 0) return;
  const bool indexed = FlushDoclistIndex();
  if (status_.ok()) status_ = sink_->WriteIdx(segid_, btterm_, (bt_page_ << 1) + (indexed ? 1 : 0));
  bt_page_ = 0;
}

bool FtsSegmentWriter::FlushDoclistIndex() {
  const bool write = !dlidx_[0].buf.empty() && empty_leaves_ >= kMinDoclistIndexPages;
  ClearDoclistIndex(write);
  empty_leaves_ = 0;
  return write;
}

void FtsSegmentWriter::ClearDoclistIndex(bool write) {
  for (size_t i = 0; i < dlidx_.size(); ++i) {
    DoclistIndexLevel& level = dlidx_[i];
    if (level.buf.empty()) break;
    if (write) Write(FtsDoclistIndexId(segid_, static_cast<int>(i), level.pgno), level.buf);
    level.buf.clear();
    level.prev_valid = false;
  }
}

// The first rowid of the current leaf, which a doclist runs on to, goes
// into the doclist index. A full page of the index is written, and its
// first rowid (when it was the root) and this one go up a level.
void FtsSegmentWriter::AppendToDoclistIndex(int64_t rowid) {
  bool done = false;
  for (size_t i = 0; status_.ok() && !done; ++i) {
    TW_DCHECK_MSG(i <= static_cast<size_t>(kFtsMaxDoclistIndexHeight),
                  "a doclist index out of its 5 bits of height");
    TW_DCHECK_MSG(!dlidx_[i].prev_valid || rowid > dlidx_[i].prev, "rowids out of order in a doclist index");
    if (dlidx_[i].buf.size() >= pgsz_) {
      dlidx_[i].buf[0] = 0x01;  // not the root
      Write(FtsDoclistIndexId(segid_, static_cast<int>(i), dlidx_[i].pgno), dlidx_[i].buf);
      if (dlidx_.size() < i + 2) dlidx_.resize(i + 2);
      DoclistIndexLevel& level = dlidx_[i];
      DoclistIndexLevel& parent = dlidx_[i + 1];
      if (parent.buf.empty()) {
        // The page's first rowid: after the flags byte and its leaf number.
        const auto* p = reinterpret_cast<const uint8_t*>(level.buf.data());
        const uint8_t* end = p + level.buf.size();
        uint64_t skipped = 0, first = 0;
        const int n = FtsGetVarint(p + 1, end, &skipped);
        (void)FtsGetVarint(p + 1 + n, end, &first);
        parent.pgno = level.pgno;
        FtsAppendVarint(parent.buf, 0);
        FtsAppendVarint(parent.buf, static_cast<uint64_t>(level.pgno));
        FtsAppendVarint(parent.buf, first);
        parent.prev_valid = true;
        parent.prev = static_cast<int64_t>(first);
      }
      level.buf.clear();
      level.prev_valid = false;
      ++level.pgno;
    } else {
      done = true;
    }
    DoclistIndexLevel& level = dlidx_[i];
    uint64_t value;
    if (level.prev_valid) {
      value = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(level.prev);
    } else {
      const int64_t pgno = i == 0 ? pgno_ : dlidx_[i - 1].pgno;
      FtsAppendVarint(level.buf, done ? 0 : 1);
      FtsAppendVarint(level.buf, static_cast<uint64_t>(pgno));
      value = static_cast<uint64_t>(rowid);
    }
    FtsAppendVarint(level.buf, value);
    level.prev_valid = true;
    level.prev = rowid;
  }
}

base::Status FtsSegmentWriter::Finish(int* last_page) {
  *last_page = 0;
  if (!status_.ok()) return status_;
  TW_DCHECK_MSG(!any_term_ || !first_rowid_in_doclist_, "a term without a rowid");
  EndStep();
  if (!status_.ok()) return status_;
  *last_page = static_cast<int>(pgno_ - 1);
  return base::Status::OK();
}

}  // namespace tarnwick::db
