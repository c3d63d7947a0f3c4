#include "internal/parser/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

base::Result<std::string> ReadDocument(const std::string& path, const DocumentReadOptions& options) {
  base::Result<base::RegularFile> opened = base::OpenRegularFile(path, {.no_follow = options.no_follow});
  if (!opened.ok()) {
    if (opened.status().Is(base::ErrNotRegularFile())) {
      return base::Wrapf(base::ErrNotRegularFile(), "skip {}", path);
    }
    return opened.status();
  }
  const base::UniqueFd fd = std::move(opened->fd);

  ReadHashTap tap(fd.get());
  // A file that keeps growing is read up to its size at open plus the
  // slack: the document is then cut, and its parse fails instead of reading
  // for ever.
  const int64_t limit =
      std::min(std::max<int64_t>(options.max_bytes, 0) + 1, opened->size + base::kReadSlack);
  std::string out;
  // The size is a hint only: the file may grow or shrink while it is read.
  // Up to the hint and one byte more (to see the end) is read into a buffer
  // of that size, so a small document costs no chunk-sized buffer; what a
  // file grew by since goes on in chunks.
  const int64_t hint = opened->size > 0 ? opened->size : -1;
  if (hint > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(hint + 1, limit)));
  int64_t total = 0;
  for (;;) {
    const int64_t step = total <= hint ? hint - total + 1 : static_cast<int64_t>(kChunk);
    const size_t want = static_cast<size_t>(std::min<int64_t>(step, limit - total));
    if (want == 0) break;
    const size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd.get(), out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return base::Wrapf(base::ErrnoStatus(errno), "read {}", path);
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) {
      tap.Finish();
      break;
    }
    tap.Feed(out.data() + at, static_cast<size_t>(n));
    total += n;
  }
  if (total > options.max_bytes) {
    return base::Errorf("skip {}: file too large (read {} bytes, max {})", path, total, options.max_bytes);
  }
  return out;
}

}  // namespace tarnwick::parser
