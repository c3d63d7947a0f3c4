// The checks of request parameters that the route groups share.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_PARAMS_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_PARAMS_H_

#include <string_view>

namespace tarnwick::server {

// A calendar date written YYYY-MM-DD.
bool IsValidDate(std::string_view text);
// RFC 3339 with or without fractional seconds.
bool isValidTimestamp(std::string_view text);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_PARAMS_H_
