/*
 * Opens the client library and fills one static table of its functions on the first call, then
 * hands that same result, table or error, to later callers.
 */
#include "internal/postgres/libpq.h"

namespace tarnwick::postgres {

namespace {

base::Result<const LibPq*> Load() {
  TW_ASSIGN_OR_RETURN(auto lib, base::DynamicLibrary::Open(TARNWICK_LIBPQ_SONAME));
  static LibPq table;
  auto bind = [&]() -> base::Status {
    TW_DYNLIB_BIND(TW_LIBPQ_FUNCTIONS, lib, table);
    return base::Status();
  };
  TW_RETURN_IF_ERROR(bind());
  return &table;
}

}  // namespace

const base::Result<const LibPq*>& LoadLibPq() {
  static const base::Result<const LibPq*> loaded = Load();
  return loaded;
}

}  // namespace tarnwick::postgres
