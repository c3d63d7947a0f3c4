// The archive library (libarchive), opened the first time an archive is.
//
// Only the self-update and the import of chat exports read archives, so the
// program does not link the library (with its XML and Unicode libraries it
// is a large share of the loader's work at every start). Archive() binds
// the functions below once per process; the table is read-only afterwards
// and may be used from any thread.
#ifndef TARNWICK_INTERNAL_UNPACK_LIBARCHIVE_H_
#define TARNWICK_INTERNAL_UNPACK_LIBARCHIVE_H_

#include <archive.h>
#include <archive_entry.h>

#include "internal/base/dynlib.h"
#include "internal/base/status.h"

namespace tarnwick::unpack {

#define TW_LIBARCHIVE_FUNCTIONS(X)    \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_pathname)           \
  X(archive_entry_perm)               \
  X(archive_entry_size)               \
  X(archive_entry_size_is_set)        \
  X(archive_error_string)             \
  X(archive_read_data_block)          \
  X(archive_read_free)                \
  X(archive_read_new)                 \
  X(archive_read_next_header)         \
  X(archive_read_open_filename)       \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_format_zip_seekable)

struct LibArchive {
  TW_DYNLIB_MEMBERS(TW_LIBARCHIVE_FUNCTIONS)
};

// The bound table, or why the library could not be loaded ("loading
// libarchive.so.13: ..."; the same answer on every call).
const base::Result<const LibArchive*>& LoadLibArchive();

}  // namespace tarnwick::unpack

#endif  // TARNWICK_INTERNAL_UNPACK_LIBARCHIVE_H_
