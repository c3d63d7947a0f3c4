// The line reader works on pieces: a piece is the part of a line that one
// 64 KiB buffer can show at a time. A line that fits in the buffer is one
// piece and is handed out as a view into the buffer (no copy); a longer line
// is collected piece by piece in line_, and once it passes kMaxLineLength it
// is dropped and the rest of it only scanned, so a skipped line never holds
// more than the limit plus one piece.
//
// Position bookkeeping: count_ is every byte read(2) has returned, and the
// input position is count_ less the bytes still waiting in the buffer. offset_
// is taken at that position right after a line's terminator, so it always
// falls on a line boundary.
#include "internal/parser/json/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"

namespace tarnwick::parser {

namespace {

// A line buffer that grew to this size is mapped on its own. It is kept for
// the next long line of the same file (a file with one multi-megabyte record
// tends to have many, and fresh memory costs a page fault a page), unless a
// line filled more of it than kKeepLineBytes: then it is given back
// afterwards, so one huge record does not pin its memory for the whole parse.
constexpr size_t kKeepLineCapacity = 1 << 20;
constexpr size_t kKeepLineBytes = 16 << 20;

}  // namespace

namespace {

// The scope of the running thread, innermost first.
thread_local ReadHashScope* t_hash_scope = nullptr;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ReadHashScope::Hasher {
  base::Sha256Hasher sha;
};

ReadHashScope::ReadHashScope(const std::string& path) : hasher_(std::make_unique<Hasher>()) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    known_ = true;
  }
  previous_ = t_hash_scope;
  t_hash_scope = this;
}

ReadHashScope::~ReadHashScope() { t_hash_scope = previous_; }

bool ReadHashScope::Claim(int fd) {
  if (!known_ || claimed_) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev_ ||
      static_cast<uint64_t>(st.st_ino) != ino_) {
    return false;
  }
  if (::lseek(fd, 0, SEEK_CUR) != 0) return false;
  claimed_ = true;
  return true;
}

void ReadHashScope::Feed(const char* data, size_t n) {
  const int64_t start = NowNanos();
  size_t head = 0;  // bytes up to and including the last line feed
  if (const void* nl = ::memrchr(data, '\n', n)) head = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
  if (head > 0) {
    hasher_->sha.Update(std::string_view(data, head));
    at_line_end_ = hasher_->sha.Clone();
    line_end_ = bytes_ + static_cast<int64_t>(head);
  }
  hasher_->sha.Update(std::string_view(data + head, n - head));
  hash_nanos_ += NowNanos() - start;
  bytes_ += static_cast<int64_t>(n);
}

void ReadHashScope::End(bool complete) {
  if (complete && !failed_) {
    complete_ = true;
  } else {
    failed_ = true;
    complete_ = false;
  }
}

std::optional<std::string> ReadHashScope::Hex() {
  if (!claimed_ || !complete_ || failed_ || finished_) return std::nullopt;
  finished_ = true;  // the hasher is finished; a second call offers nothing
  return hasher_->sha.FinishHex();
}

std::optional<std::string> ReadHashScope::HexOf(int64_t size) {
  // Whatever the reader fed is the file's first bytes as read, in order,
  // whether or not it went on to the end.
  if (!claimed_ || finished_) return std::nullopt;
  if (size == bytes_) {
    finished_ = true;
    return hasher_->sha.FinishHex();
  }
  if (at_line_end_ != nullptr && size == line_end_) {
    finished_ = true;
    return at_line_end_->FinishHex();
  }
  return std::nullopt;
}

ReadHashTap::ReadHashTap(int fd) {
  if (t_hash_scope != nullptr && t_hash_scope->Claim(fd)) scope_ = t_hash_scope;
}

ReadHashTap::~ReadHashTap() {
  if (scope_ != nullptr && !finished_) scope_->End(false);
}

void ReadHashTap::Finish() {
  if (scope_ != nullptr && !finished_) scope_->End(true);
  finished_ = true;
}

LineReader::LineReader(int fd, LongLines long_lines)
    : fd_(fd), long_lines_(long_lines), buf_(new char[kLineReaderBufferSize]) {
  budget_ = base::ReadBudget(fd);
  line_.reserve(kLineReaderBufferSize);
  if (t_hash_scope != nullptr && t_hash_scope->Claim(fd)) tap_ = t_hash_scope;
}

LineReader::~LineReader() {
  // A reader given up before the end of its input leaves the hash incomplete.
  if (tap_ != nullptr && !eof_) tap_->End(false);
}

int64_t LineReader::Position() const { return count_ - static_cast<int64_t>(buf_len_ - buf_pos_); }

void LineReader::Fill() {
  if (buf_pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + buf_pos_, buf_len_ - buf_pos_);
    buf_len_ -= buf_pos_;
    buf_pos_ = 0;
  }
  size_t want = kLineReaderBufferSize - buf_len_;
  if (budget_ >= 0) {
    if (count_ >= budget_) {
      // The file grew past what this reader takes: the input ends here,
      // before the line that was still being written.
      eof_ = true;
      cut_ = true;
      if (tap_ != nullptr) {
        tap_->End(false);
        tap_ = nullptr;
      }
      return;
    }
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), budget_ - count_));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + buf_len_, want);
    if (n > 0) {
      if (tap_ != nullptr) tap_->Feed(buf_.get() + buf_len_, static_cast<size_t>(n));
      buf_len_ += static_cast<size_t>(n);
      count_ += n;
      return;
    }
    if (n == 0) {
      eof_ = true;
      if (tap_ != nullptr) tap_->End(true);
      return;
    }
    if (errno == EINTR) continue;
    error_ = base::Status::Wrap(base::ErrnoStatus(errno), "read");
    if (tap_ != nullptr) {
      tap_->End(false);
      tap_ = nullptr;
    }
    return;
  }
}

LineReader::Piece LineReader::NextPiece(std::string_view* piece) {
  size_t scanned = 0;  // bytes already searched for a line feed
  for (;;) {
    const char* start = buf_.get() + buf_pos_;
    size_t avail = buf_len_ - buf_pos_;
    if (const void* nl = std::memchr(start + scanned, '\n', avail - scanned)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      buf_pos_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
      *piece = std::string_view(start, len);
      return Piece::kLineEnd;
    }
    if (!error_.ok()) {
      // A partial line before a read error is dropped.
      buf_pos_ = buf_len_;
      return Piece::kError;
    }
    if (eof_) {
      buf_pos_ = buf_len_;
      if (avail == 0 || cut_) return Piece::kEnd;
      // The last line has no line feed; it is a line as it stands.
      *piece = std::string_view(start, avail);
      return Piece::kLineEnd;
    }
    if (avail == kLineReaderBufferSize) {
      // Buffer full: hand out the piece, holding back a final '\r' in case
      // its '\n' comes with the next read.
      size_t len = avail;
      if (start[len - 1] == '\r') --len;
      buf_pos_ += len;
      *piece = std::string_view(start, len);
      return Piece::kPrefix;
    }
    scanned = avail;
    Fill();
  }
}

void LineReader::Reserve(size_t need) {
  size_t cap = line_.capacity();
  if (need <= cap) return;
  size_t grown = std::max(need, 2 * cap);
  if (grown > kKeepLineCapacity && budget_ >= 0) {
    // A buffer this large is mapped on its own: take at once room for the
    // most the line can still grow to (what is buffered and what the reader
    // may still read), so that it is never copied again. Room not written
    // to costs no memory.
    const int64_t buffered = static_cast<int64_t>(need + (buf_len_ - buf_pos_));
    const int64_t unread = std::max<int64_t>(0, budget_ - count_);
    const int64_t most = std::min<int64_t>(buffered + unread, kMaxLineLength + kLineReaderBufferSize);
    grown = std::max(grown, static_cast<size_t>(most));
  }
  line_.reserve(grown);
}

int LineReader::ReadLine(std::string_view* line) {
  if (line_.size() > kKeepLineBytes) {
    std::string().swap(line_);
    line_.reserve(kLineReaderBufferSize);
  }
  line_.clear();
  bool skipping = false;
  for (;;) {
    std::string_view piece;
    Piece kind = NextPiece(&piece);
    if (kind == Piece::kEnd || kind == Piece::kError) {
      if (kind == Piece::kEnd && !line_.empty() && !cut_) {
        // The collected pieces were the last line, cut by the end of input.
        offset_ = Position();
        *line = line_;
        return 0;
      }
      return -1;
    }
    const bool more = kind == Piece::kPrefix;
    if (skipping) {
      if (more) continue;
      offset_ = Position();
      return 1;
    }
    if (!more && line_.empty()) {
      // The whole line is in the buffer.
      offset_ = Position();
      *line = piece;
      return piece.empty() ? 1 : 0;
    }
    Reserve(line_.size() + piece.size());
    line_.append(piece);
    if (line_.size() <= kMaxLineLength) {
      if (more) continue;
      offset_ = Position();
      *line = line_;
      return 0;
    }
    // Too long: drop what was collected and scan to the end of the line,
    // or stop reading when the caller treats such a line as an error.
    std::string().swap(line_);
    if (long_lines_ == LongLines::kFail) {
      error_ = base::Status::Error("token too long");
      stopped_ = true;
      if (tap_ != nullptr) {
        tap_->End(false);
        tap_ = nullptr;
      }
      return -1;
    }
    skipping = true;
    if (more) continue;
    offset_ = Position();
    return 1;
  }
}

bool LineReader::Next(std::string_view* line) {
  if (stopped_) {
    *line = std::string_view();
    return false;
  }
  for (;;) {
    int r = ReadLine(line);
    if (r == 0) return true;
    if (r < 0) {
      *line = std::string_view();
      return false;
    }
  }
}

base::Status ReadJSONLFrom(const std::string& path, int64_t start,
                           const std::function<void(std::string_view line)>& fn, int64_t* consumed) {
  int64_t done = 0;
  if (consumed != nullptr) *consumed = 0;
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  const base::UniqueFd closer = std::move(opened.fd);
  const int fd = closer.get();
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return base::Wrapf(base::ErrnoStatus(errno), "seek {} to {}", path, start);
  }
  LineReader reader(fd);
  std::string_view line;
  while (reader.Next(&line)) {
    if (!base::IsValidJson(line)) continue;
    fn(line);
    done = reader.offset();
    if (consumed != nullptr) *consumed = done;
  }
  return reader.error();
}

base::Result<int> OpenNoFollow(const std::string& path) {
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path, {.no_follow = true}));
  return opened.fd.release();
}

timeutil::Time ParseTimestamp(std::string_view text) {
  if (text.empty()) return timeutil::Time();
  // Date, "T", time, optional fraction, then "Z" or a numeric zone: this one
  // reading covers the six "T" layouts (with or without a fraction, of any
  // length, "Z" or an offset).
  timeutil::Time t = timeutil::ParseDateTime(text, 'T', /*with_zone=*/true);
  if (!t.IsZero()) return t;
  // Date, space, time and no zone, read as UTC.
  return timeutil::ParseDateTime(text, ' ', /*with_zone=*/false);
}

void LogParseError(std::string_view text) {
  constexpr size_t kMaxShown = 100;
  std::string shown(text.substr(0, kMaxShown));
  if (text.size() > kMaxShown) shown.append("...");
  base::Logf("unparseable timestamp {}: no matching layout", base::Quote(shown));
}

bool ParseVirtualSourcePath(std::string_view path, VirtualSourcePath* out) {
  size_t hash = path.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == path.size()) {
    *out = VirtualSourcePath();
    return false;
  }
  out->db_path = std::string(path.substr(0, hash));
  out->session_id = std::string(path.substr(hash + 1));
  return true;
}

bool ParseVirtualSourcePathForBase(std::string_view path, std::string_view base, VirtualSourcePath* out) {
  VirtualSourcePath parsed;
  if (!ParseVirtualSourcePath(path, &parsed) || base::BaseName(parsed.db_path) != base) {
    *out = VirtualSourcePath();
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace tarnwick::parser
