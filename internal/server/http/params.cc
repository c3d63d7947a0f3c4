#include "internal/server/http/params.h"

#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::server {

bool IsValidDate(std::string_view text) {
  // A calendar date of any four-digit year: the date reader does not go
  // through an instant, whose range (about 1678 to 2261) would refuse
  // well-formed dates beyond it.
  return timeutil::ParseDate(text).has_value();
}

bool isValidTimestamp(std::string_view text) { return !timeutil::ParseRFC3339(text).IsZero(); }

}  // namespace tarnwick::server
