/*
 * Opens the shared library and binds its functions into one static table; a second static keeps
 * the outcome, success or failure, so concurrent first callers run the load just once.
 */
#include "internal/unpack/libarchive.h"

#include "internal/base/dynlib.h"

namespace tarnwick::unpack {

namespace {

base::Result<const LibArchive*> Load() {
  TW_ASSIGN_OR_RETURN(auto lib, base::DynamicLibrary::Open(TARNWICK_LIBARCHIVE_SONAME));
  static LibArchive table;
  auto bind = [&]() -> base::Status {
    TW_DYNLIB_BIND(TW_LIBARCHIVE_FUNCTIONS, lib, table);
    return base::Status();
  };
  TW_RETURN_IF_ERROR(bind());
  return &table;
}

}  // namespace

const base::Result<const LibArchive*>& LoadLibArchive() {
  static const base::Result<const LibArchive*> loaded = Load();
  return loaded;
}

}  // namespace tarnwick::unpack
