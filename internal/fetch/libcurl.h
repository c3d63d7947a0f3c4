// The HTTP client library (libcurl), opened the first time a request is made.
//
// libcurl and the dozen libraries it brings (TLS, Kerberos, LDAP, SSH, IDN)
// were a large share of the loader's work at every start, for commands that
// never make a request. LoadLibCurl() opens it once per process, binds the
// functions below and runs the library's global set-up; the table is
// read-only afterwards and may be used from any thread.
//
// The members drop the library's "curl_" prefix: with GCC, curl.h makes
// curl_easy_setopt and curl_easy_getinfo type-checking macros, which would
// swallow a call written with the library's own names.
#ifndef TARNWICK_INTERNAL_FETCH_LIBCURL_H_
#define TARNWICK_INTERNAL_FETCH_LIBCURL_H_

#include <curl/curl.h>

#include "internal/base/status.h"

namespace tarnwick::fetch {

struct LibCurl {
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The bound table, or why the library could not be loaded ("loading
// libcurl.so.4: ..."; the same answer on every call).
const base::Result<const LibCurl*>& LoadLibCurl();

}  // namespace tarnwick::fetch

#endif  // TARNWICK_INTERNAL_FETCH_LIBCURL_H_
