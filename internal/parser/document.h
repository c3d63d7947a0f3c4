// Whole-document reads: the one way the parsers of agents that keep a session
// (or its metadata) in one JSON document read that file.
//
// Reads are bounded, so one oversized or endless file (a FIFO, a device, a
// runaway log) costs at most the bound plus one byte and fails that source
// alone instead of exhausting memory. While a ReadHashScope of the same file
// is active on the calling thread, the bytes read also feed its hash, so the
// sync engine does not read the file a second time to fingerprint it.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_DOCUMENT_H_
#define TARNWICK_INTERNAL_PARSER_DOCUMENT_H_

#include <cstdint>
#include <string>

#include "internal/base/status.h"

namespace tarnwick::parser {

// The largest document any parser reads whole: 256 MiB.
inline constexpr int64_t kMaxDocumentBytes = int64_t{256} * 1024 * 1024;

struct DocumentReadOptions {
  // Accept at most this many bytes. Reading stops after max_bytes + 1.
  int64_t max_bytes = kMaxDocumentBytes;
  // Open without following a symbolic link as the last path element.
  bool no_follow = false;
};

// The bytes of the file at `path`, opened through base::OpenRegularFile (so
// never waiting on a FIFO or a device) and read up to its size at open plus
// base::kReadSlack. Errors:
//   "open %s: %w"                 the file cannot be opened;
//   "stat %s: %w"                 its metadata cannot be read;
//   "skip %s: not a regular file" it is a directory, FIFO, device, ...
//                                 (Is(base::ErrNotRegularFile()) holds);
//   "read %s: %w"                 a read fails;
//   "skip %s: file too large (read %d bytes, max %d)"
//                                 it holds more than max_bytes; the count
//                                 read is at most max_bytes + 1.
base::Result<std::string> ReadDocument(const std::string& path, const DocumentReadOptions& options = {});

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_DOCUMENT_H_
