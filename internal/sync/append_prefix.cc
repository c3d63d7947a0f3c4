#include "internal/sync/append_prefix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::sync {

namespace {

constexpr size_t kChunk = 256 * 1024;

// Feeds [`from`, `to`) of `fd` (to < 0: up to the end) into `hasher`; the
// number of bytes fed, or -1 on a read error.
int64_t HashRange(int fd, int64_t from, int64_t to, base::Sha256Hasher& hasher, char* last_byte) {
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t pos = from;
  while (to < 0 || pos < to) {
    size_t want = kChunk;
    if (to >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), to - pos));
    ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    hasher.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (last_byte != nullptr) *last_byte = buf[static_cast<size_t>(n) - 1];
    pos += n;
  }
  return pos - from;
}

}  // namespace

AppendPrefix AppendPrefix::Check(const std::string& path, int64_t offset, const std::string& stored_hash) {
  AppendPrefix out;
  out.fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  out.offset_ = offset;
  if (!out.fd_.valid() || offset <= 0) return out;
  out.hasher_ = std::make_unique<base::Sha256Hasher>();
  char last = 0;
  if (HashRange(out.fd_.get(), 0, offset, *out.hasher_, &last) != offset) return out;
  if (last != '\n') {
    out.verdict_ = Verdict::kNoLineEnd;
  } else if (stored_hash.empty() || out.hasher_->PeekHex() != stored_hash) {
    out.verdict_ = Verdict::kChanged;
  } else {
    out.verdict_ = Verdict::kAppended;
  }
  return out;
}

std::string_view AppendPrefix::reason() const {
  switch (verdict_) {
    case Verdict::kAppended:
      return "appended";
    case Verdict::kNoLineEnd:
      return "the stored end is not a line end";
    case Verdict::kChanged:
      return "bytes before the stored end changed";
    case Verdict::kUnreadable:
      return "cannot read up to the stored end";
  }
  return "";
}

std::optional<std::string> AppendPrefix::WholeFileHex() {
  if (!appended() || hasher_ == nullptr) return std::nullopt;
  // The check read exactly the bytes before the offset; the rest follows.
  if (HashRange(fd_.get(), offset_, -1, *hasher_, nullptr) < 0) return std::nullopt;
  std::string hex = hasher_->FinishHex();
  hasher_.reset();
  return hex;
}

}  // namespace tarnwick::sync
