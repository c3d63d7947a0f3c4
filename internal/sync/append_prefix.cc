#include "internal/sync/append_prefix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>

#include "internal/base/regular_file.h"

namespace tarnwick::sync {

namespace {

constexpr size_t kChunk = 256 * 1024;
// The bytes before a remembered end that the next append compares.
constexpr int64_t kTailBytes = 4096;
// Files whose state is remembered (the most recently appended ones).
constexpr size_t kRemembered = 256;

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

// The bytes [end - kTailBytes, end) of `fd` (fewer at the start of a file);
// nullopt on a short read.
std::optional<std::string> ReadTail(int fd, int64_t end) {
  const int64_t begin = std::max<int64_t>(0, end - kTailBytes);
  std::string out(static_cast<size_t>(end - begin), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return out;
}

// What an append left: the stored end and hash, the hasher at that end and
// the bytes before it.
struct Remembered {
  int64_t end = 0;
  std::string stored_hash;
  std::unique_ptr<base::Sha256Hasher> hasher;
  std::string tail;
};

class Memory {
 public:
  // The hasher at `end` when the state for `path` is the one `stored_hash`
  // and `tail` describe; null otherwise.
  std::unique_ptr<base::Sha256Hasher> Take(const std::string& path, int64_t end,
                                           const std::string& stored_hash, const std::string& tail) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(path);
    if (it == index_.end()) return nullptr;
    const Remembered& r = it->second->second;
    if (r.end != end || r.stored_hash != stored_hash || r.tail != tail) return nullptr;
    return r.hasher->Clone();
  }
  void Put(const std::string& path, Remembered r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(path); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(path, std::move(r));
    index_.emplace(path, order_.begin());
    if (order_.size() > kRemembered) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, Remembered>;
  std::mutex mu_;
  std::list<Entry> order_;                                             // guarded by mu_: most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

Memory& Remembrance() {
  static Memory* memory = new Memory;
  return *memory;
}

}  // namespace

AppendPrefix AppendPrefix::Check(const std::string& path, int64_t offset, const std::string& stored_hash) {
  AppendPrefix out;
  out.path_ = path;
  out.offset_ = offset;
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path);
  if (!opened.ok() || offset <= 0) return out;
  out.fd_ = std::move(opened->fd);
  if (std::optional<std::string> tail = ReadTail(out.fd_.get(), offset)) {
    if (tail->back() != '\n') {
      out.verdict_ = Verdict::kNoLineEnd;
      return out;
    }
    out.hasher_ = Remembrance().Take(path, offset, stored_hash, *tail);
    if (out.hasher_ != nullptr) {
      out.verdict_ = Verdict::kAppended;
      return out;
    }
  }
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

std::optional<std::string> AppendPrefix::StoredEndHex(int64_t new_end) {
  if (!appended() || hasher_ == nullptr || new_end < offset_) return std::nullopt;
  // The check left the hasher at the offset; the appended bytes follow, and
  // nothing past them: what the file grew by since the parse read it is not
  // stored yet, and the hash stored with the size must cover that size.
  if (HashRange(fd_.get(), offset_, new_end, *hasher_, nullptr) != new_end - offset_) return std::nullopt;
  Remembered r;
  r.end = new_end;
  r.hasher = hasher_->Clone();
  std::optional<std::string> tail = ReadTail(fd_.get(), new_end);
  std::string hex = hasher_->FinishHex();
  hasher_.reset();
  if (tail && !tail->empty() && tail->back() == '\n') {
    r.stored_hash = hex;
    r.tail = std::move(*tail);
    Remembrance().Put(path_, std::move(r));
  }
  return hex;
}

int64_t AppendPrefix::MtimeAt(int64_t new_end, int64_t before_size, int64_t before_mtime) const {
  if (!fd_.valid()) return before_mtime;
  return base::MtimeOfRead(fd_.get(), before_size, before_mtime, new_end);
}

void AppendPrefix::ForgetAll() { Remembrance().Clear(); }

}  // namespace tarnwick::sync
