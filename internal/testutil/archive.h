// Archives written for tests with libarchive: zip files and gzip-compressed
// tar streams holding files, folders and links, and files of many zero
// bytes that compress to almost nothing (for tests of unpacking bounds).
#ifndef TARNWICK_INTERNAL_TESTUTIL_ARCHIVE_H_
#define TARNWICK_INTERNAL_TESTUTIL_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testutil {

struct ArchiveEntry {
  enum Type { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string data;
  Type type = kFile;
  // The target of a link entry.
  std::string link_target = {};
  int mode = 0644;
  // A file of this many zero bytes after `data` (written in pieces).
  int64_t zeros = 0;
};

// Writes a zip (zip = true) or a gzip-compressed tar archive at `path`;
// fails the running test when libarchive refuses.
void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool zip = true);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_ARCHIVE_H_
