// File reading and writing of the permission audit. Internal to the package.
#ifndef TARNWICK_INTERNAL_PERMISSIONS_FILE_IO_H_
#define TARNWICK_INTERNAL_PERMISSIONS_FILE_IO_H_

#include <string>

#include "internal/base/status.h"

namespace tarnwick::permissions::internal {

// The whole file at `path`, links followed. Errors read "open <path>: <cause>"
// or "read <path>: <cause>"; a file above 64 MiB is refused (no settings
// file is that large, and a device behind a link must not exhaust memory).
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarnwick::permissions::internal

#endif  // TARNWICK_INTERNAL_PERMISSIONS_FILE_IO_H_
