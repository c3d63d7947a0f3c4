// The standard reason phrases of HTTP status codes, for the server's
// status lines and for answers that come without one (HTTP/2 has none).
#ifndef TARNWICK_INTERNAL_BASE_HTTP_STATUS_H_
#define TARNWICK_INTERNAL_BASE_HTTP_STATUS_H_

#include <string_view>

namespace tarnwick::base {

// The reason phrase of `status` ("Not Found"); "" for codes without one.
std::string_view HttpStatusText(int status);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_HTTP_STATUS_H_
