#include "internal/fetch/libcurl.h"

#include "internal/base/dynlib.h"

namespace tarnwick::fetch {

namespace {

base::Result<const LibCurl*> Load() {
  TW_ASSIGN_OR_RETURN(auto lib, base::DynamicLibrary::Open(TARNWICK_LIBCURL_SONAME));
  static LibCurl table;
  decltype(&::curl_global_init) global_init = nullptr;
  TW_RETURN_IF_ERROR(lib.Bind("curl_global_init", &global_init));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_cleanup", &table.easy_cleanup));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_getinfo", &table.easy_getinfo));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_init", &table.easy_init));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_perform", &table.easy_perform));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_setopt", &table.easy_setopt));
  TW_RETURN_IF_ERROR(lib.Bind("curl_easy_strerror", &table.easy_strerror));
  TW_RETURN_IF_ERROR(lib.Bind("curl_getdate", &table.getdate));
  TW_RETURN_IF_ERROR(lib.Bind("curl_slist_append", &table.slist_append));
  TW_RETURN_IF_ERROR(lib.Bind("curl_slist_free_all", &table.slist_free_all));
  // Not thread-safe in the library; here it runs once, under the static's
  // initialisation guard.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Errorf("{}: global initialisation failed ({})", lib.name(), static_cast<int>(rc));
  }
  return &table;
}

}  // namespace

const base::Result<const LibCurl*>& LoadLibCurl() {
  // Never destroyed: a transfer on another thread (a price refresh) may still
  // ask for the library while the process exits through std::exit.
  static const base::Result<const LibCurl*>* const loaded = new base::Result<const LibCurl*>(Load());
  return *loaded;
}

}  // namespace tarnwick::fetch
