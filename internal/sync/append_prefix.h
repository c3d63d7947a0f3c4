// The check that a grown source file was appended to, not rewritten, before
// its new lines are parsed from the stored offset, and the content hash the
// index stores with the new offset.
//
// A file whose bytes before the stored offset changed (rewritten larger, not
// appended) would be read from the middle of a line: it must be parsed in
// full instead. The stored facts are the size indexed last (the offset) and
// the content hash stored with it, which covers exactly the bytes up to
// that size, whatever the file held beyond them when it was read (an agent
// writes on while it is read). The first check of a file reads it from its
// start: it hashes the bytes before the offset (that hash must equal the
// stored one, and the byte right before the offset must end a line), and
// goes on hashing the appended bytes up to the new stored end, so the hash
// stored with it comes from the same read. After an append, the hasher's state at the new stored end and
// the last bytes before it are remembered (process-wide, for a bounded
// number of files): the next append of the same file, while the stored facts
// are those it left, checks only that line end and those last bytes and
// hashes only the new bytes, so an append costs what it appends, not the
// size of the file.
//
// An AppendPrefix belongs to one parse worker's call; the remembered states
// are shared and guarded by a mutex.
#ifndef TARNWICK_INTERNAL_SYNC_APPEND_PREFIX_H_
#define TARNWICK_INTERNAL_SYNC_APPEND_PREFIX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::sync {

class AppendPrefix {
 public:
  // Why the bytes before the offset cannot be taken as the stored ones.
  enum class Verdict {
    kAppended,    // the prefix is the stored one: parse from the offset
    kNoLineEnd,   // the byte before the offset is not a line feed
    kChanged,     // the prefix's hash differs from the stored hash
    kUnreadable,  // the file could not be read up to the offset
  };

  // Checks `path` against the stored `offset` (> 0) and `stored_hash` (an
  // empty stored hash never matches). The file is opened through
  // base::OpenRegularFile; one that is not regular is unreadable.
  static AppendPrefix Check(const std::string& path, int64_t offset, const std::string& stored_hash);

  Verdict verdict() const { return verdict_; }
  bool appended() const { return verdict_ == Verdict::kAppended; }
  // A short text for the log line of a refused append.
  std::string_view reason() const;

  // After a kAppended check: hashes the file from the offset to `new_end`,
  // the stored size after the append (offset + the bytes the parse
  // consumed), and returns the hash of the file's first `new_end` bytes,
  // which is what the index then stores with that size; nullopt when they
  // cannot be read. Bytes written beyond `new_end` meanwhile are left to
  // the next append. The state at `new_end` is remembered for the next
  // append, together with the returned hash. Call once.
  std::optional<std::string> StoredEndHex(int64_t new_end);
  // The modification time to store with `new_end` (base::MtimeOfRead over
  // the file's status `before` the check and the parse).
  int64_t MtimeAt(int64_t new_end, int64_t before_size, int64_t before_mtime) const;

  // Forgets every remembered state (tests).
  static void ForgetAll();

 private:
  AppendPrefix() = default;

  Verdict verdict_ = Verdict::kUnreadable;
  std::string path_;
  int64_t offset_ = 0;
  base::UniqueFd fd_;
  std::unique_ptr<base::Sha256Hasher> hasher_;  // holds the prefix's bytes
};

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_APPEND_PREFIX_H_
