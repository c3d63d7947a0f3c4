// The file-level steps of a chat-export import that come before the
// readers: unpacking an export archive into a temporary folder and finding
// the conversations file of an unpacked Claude.ai export.
//
// Archives come from outside. Unpacking writes only below its new folder,
// creates no links, and stops at a bound on entries and unpacked bytes; on
// every failure the folder is gone before the error returns.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_IMPORTER_ARCHIVE_H_
#define TARNWICK_INTERNAL_IMPORTER_ARCHIVE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/unpack/unpack.h"

namespace tarnwick::importer {

// Bounds of one unpacking. The unpacked bytes may reach
// max(ratio * archive size, min_bytes).
struct ZipLimits {
  int64_t max_entries = 1000000;
  int64_t ratio = 100;
  int64_t min_bytes = int64_t{1} << 30;
};

// The name of every folder ExtractZip makes, before its six random
// characters.
inline constexpr std::string_view kExtractFolderPrefix = "tarnwick-import-";

// Unpacks the zip archive at `archive_path` into a new folder
// "<temp>/tarnwick-import-XXXXXX" and returns it; the caller removes it with
// Remove() (or by dropping it) once the import is done. Directories are made
// 0755, files 0666 (before the umask); device entries are skipped, and an
// archive holding a symbolic or hard link is refused (no link is created).
//
// Errors:
//   "opening zip <archive>: <cause>"     not a zip file, or unreadable;
//   "creating temp dir: <cause>";
//   "extracting <entry>: illegal path in zip: <entry>"
//                                        the entry resolves to the folder
//                                        itself or to a path outside it;
//   "extracting <entry>: link entry not allowed"
//                                        a symbolic-link or hard-link entry;
//   "extracting <entry>: archive too large: more than <n> entries" or
//   "... more than <n> bytes unpacked"   a bound is reached;
//   "extracting <entry>: <cause>"        the entry cannot be written;
//   "reading zip <archive>: <cause>"     the archive is damaged mid-way.
base::Result<std::unique_ptr<unpack::TempFolder>> ExtractZip(const std::string& archive_path,
                                                             const ZipLimits& limits = {});

// "<folder>/conversations.json" when anything exists there; else the first
// "<folder>/<sub>/conversations.json" that exists, <sub> taken in byte
// order of the names. Error "no conversations.json found in <folder>".
base::Result<std::string> FindConversationsJSON(const std::string& folder);

}  // namespace tarnwick::importer

#endif  // TARNWICK_INTERNAL_IMPORTER_ARCHIVE_H_
