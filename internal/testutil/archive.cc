/*
 * Writes a list of entries to an archive file through libarchive, one header and, for plain files,
 * one body at a time in list order. A file that cannot be opened ends the call with a test
 * failure; a refused header is reported too, but the loop carries on with the remaining entries.
 */
#include "internal/testutil/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick::testutil {

void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression-level=9");
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    ADD_FAILURE() << "open " << path << ": " << archive_error_string(a);
    archive_write_free(a);
    return;
  }
  // One block of 1 MiB shared by the entries, so a huge run of zeros never has to be held in
  // memory.
  const std::string zeros(1 << 20, '\0');
  for (const ArchiveEntry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.type) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the header ahead of the body, so it must count both data and the
        // zeros that follow.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size() + e.zeros));
        break;
      case ArchiveEntry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link_target.c_str());
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The link target is what makes this a hard link; no size or body is written for it.
        archive_entry_set_hardlink(ae, e.link_target.c_str());
        break;
    }
    archive_entry_set_perm(ae, e.type == ArchiveEntry::kDir ? 0755 : e.mode);
    if (archive_write_header(a, ae) != ARCHIVE_OK) ADD_FAILURE() << e.name << ": " << archive_error_string(a);
    if (e.type == ArchiveEntry::kFile) {
      if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
      // With zeros at 2.5 MiB this writes 1 MiB twice and then 0.5 MiB; zero or less writes
      // nothing.
      for (int64_t left = e.zeros; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        archive_write_data(a, zeros.data(), n);
        left -= static_cast<int64_t>(n);
      }
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace tarnwick::testutil
