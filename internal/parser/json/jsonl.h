// JSON Lines reading, agents' time texts and virtual source paths: the one way
// every JSON Lines parser reads its file.
//
// A LineReader belongs to one parse on one thread. The other functions are
// pure (ParseTimestamp, the virtual path helpers) or thread-safe (LogParseError
// writes through the process-wide logger).
#ifndef TARNWICK_INTERNAL_PARSER_JSON_JSONL_H_
#define TARNWICK_INTERNAL_PARSER_JSON_JSONL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::base {
class Sha256Hasher;
}

namespace tarnwick::parser {

inline constexpr size_t kLineReaderBufferSize = 64 * 1024;

class ReadHashScope;
inline constexpr size_t kMaxLineLength = 64 * 1024 * 1024;

// What a LineReader does with a line longer than kMaxLineLength.
enum class LongLines {
  kSkip,  // pass over it, as over an empty line
  kFail,  // stop there: Next answers false and error() is "token too long"
};

// Reads lines from a file descriptor through a 64 KiB buffer. Lines end at
// "\n" (a "\r" right before it is dropped); zero-length lines are skipped, as
// are lines longer than kMaxLineLength (which cost no more than one buffer)
// unless the reader was made to fail on them. Over a regular file the reader
// takes at most base::ReadBudget bytes (what the file held past its offset
// when the reader was made, plus base::kReadSlack): a file that keeps growing
// ends there, the partial line at that point dropped, as if the input ended
// before it. The reader does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, LongLines long_lines = LongLines::kSkip);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next non-empty line, or false at end of input or on a read error
  // (then error() holds it). The view stays valid until the next call.
  bool Next(std::string_view* line);
  // The first read error other than end of input, or OK.
  base::Status error() const { return error_; }
  // Bytes consumed from where the reader started, up to and including the
  // terminator of the last line returned or skipped.
  int64_t offset() const { return offset_; }

 private:
  enum class Piece { kLineEnd, kPrefix, kEnd, kError };

  // 0 = line, 1 = skipped/empty, -1 = end or error.
  int ReadLine(std::string_view* line);
  // The next piece of a line: kLineEnd for the last piece of a line (its
  // terminator removed), kPrefix for a full buffer of a line that goes on,
  // kEnd at end of input, kError after a read error.
  Piece NextPiece(std::string_view* piece);
  // Makes room in line_ for `need` bytes.
  void Reserve(size_t need);
  // Moves unread bytes to the front and reads once.
  void Fill();
  // The input position: bytes read less bytes still buffered.
  int64_t Position() const;

  // Constant after construction.
  const int fd_;
  const LongLines long_lines_;
  const std::unique_ptr<char[]> buf_;  // kLineReaderBufferSize bytes
  ReadHashScope* tap_ = nullptr;       // the scope fed with every byte read, or null

  size_t buf_pos_ = 0;   // first unread byte in buf_
  size_t buf_len_ = 0;   // bytes held in buf_
  int64_t count_ = 0;    // bytes read from fd_
  int64_t budget_ = -1;  // the most bytes read from fd_; -1: no bound
  std::string line_;     // pieces of a line longer than one buffer
  int64_t offset_ = 0;
  base::Status error_;
  bool eof_ = false;
  bool cut_ = false;      // the input ended at the budget, not at its end
  bool stopped_ = false;  // a long line ended the reading (LongLines::kFail)
};

// Hashes one file while a parser reads it, so that a file read for a parse
// is not read a second time for its content hash.
//
// While the scope lives, the first LineReader constructed on the same thread
// over a descriptor of the same file (same device and inode) positioned at
// its start feeds every byte it reads into a SHA-256 hasher; other readers
// (other files, later readers of this one) are left alone. The whole file's
// hash is offered only when that reader read the file to its end without an
// error; the hash of its first bytes up to a given size, when the reader
// read exactly that far or its last line feed ended there (a file that an
// agent writes on while it is read is stored up to a line's end, not up to
// its size). Otherwise the caller hashes the file itself. Parse results are
// unchanged. One scope per thread at a time; not shared between threads.
class ReadHashScope {
 public:
  explicit ReadHashScope(const std::string& path);
  ~ReadHashScope();
  ReadHashScope(const ReadHashScope&) = delete;
  ReadHashScope& operator=(const ReadHashScope&) = delete;

  // The content hash as 64 lower-case hex digits when one reader read the
  // whole file; nullopt otherwise. Call once, after the parse (and only one
  // of Hex and HexOf).
  std::optional<std::string> Hex();
  // The hash of the file's first `size` bytes, when the reader read exactly
  // `size` bytes or the last line feed it read ends at `size`; nullopt
  // otherwise. Call once, after the parse.
  std::optional<std::string> HexOf(int64_t size);
  // Nanoseconds spent hashing, and bytes hashed.
  int64_t hash_nanos() const { return hash_nanos_; }
  int64_t bytes() const { return bytes_; }

 private:
  friend class LineReader;
  friend class ReadHashTap;
  struct Hasher;

  // Called by LineReader.
  bool Claim(int fd);
  void Feed(const char* data, size_t n);
  void End(bool complete);

  std::unique_ptr<Hasher> hasher_;
  // The hasher as it stood right after the last line feed fed, and how many
  // bytes it had seen then (-1: no line feed yet).
  std::unique_ptr<base::Sha256Hasher> at_line_end_;
  int64_t line_end_ = -1;
  ReadHashScope* previous_ = nullptr;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  bool known_ = false;     // the file could be identified
  bool claimed_ = false;   // a reader took it
  bool complete_ = false;  // that reader saw the end of input, no error
  bool failed_ = false;    // that reader stopped early or failed
  bool finished_ = false;  // Hex or HexOf gave its answer
  int64_t hash_nanos_ = 0;
  int64_t bytes_ = 0;
};

// Feeds the calling thread's ReadHashScope with what a reader other than
// LineReader reads from `fd`, when the scope claims that descriptor (same
// file, positioned at its start); otherwise does nothing. Call Feed with
// every byte read, in order, and Finish once end of input was reached
// without an error; a tap destroyed unfinished leaves the hash incomplete.
class ReadHashTap {
 public:
  explicit ReadHashTap(int fd);
  ~ReadHashTap();
  ReadHashTap(const ReadHashTap&) = delete;
  ReadHashTap& operator=(const ReadHashTap&) = delete;

  void Feed(const char* data, size_t n) {
    if (scope_ != nullptr) scope_->Feed(data, n);
  }
  void Finish();

 private:
  ReadHashScope* scope_ = nullptr;
  bool finished_ = false;
};

// Opens `path`, seeks to `start`, and calls `fn` with every line that is valid
// JSON. Returns the bytes consumed from `start` to the end of the last valid
// JSON line. The file is opened through base::OpenRegularFile. Errors:
// "open %s: %w" (also "open %s: not a regular file"), "seek %s to %d: %w",
// or a read error (together with the bytes consumed so far, via *consumed).
base::Status ReadJSONLFrom(const std::string& path, int64_t start,
                           const std::function<void(std::string_view line)>& fn, int64_t* consumed);

// Opens a regular file read-only (base::OpenRegularFile) without following a
// symbolic link as its last path element. Returns the descriptor (caller
// closes) or an error.
base::Result<int> OpenNoFollow(const std::string& path);

// The agents' time texts in the seven accepted layouts, as UTC; the zero
// instant for empty or unreadable text. Never logs.
timeutil::Time ParseTimestamp(std::string_view text);
// Logs "unparseable timestamp %q: no matching layout" (text cut to 100 bytes + "...").
void LogParseError(std::string_view text);

struct VirtualSourcePath {
  std::string db_path;
  std::string session_id;
};
// "<db path>#<raw id>": splits at the last '#'; false when either side is empty.
bool ParseVirtualSourcePath(std::string_view path, VirtualSourcePath* out);
// As above, and the db path's last element must equal `base` exactly.
bool ParseVirtualSourcePathForBase(std::string_view path, std::string_view base, VirtualSourcePath* out);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_JSON_JSONL_H_
