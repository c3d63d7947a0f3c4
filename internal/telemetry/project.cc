/*
 * Settles the analytics project key and host from the environment first, then from build-time
 * macros and, for the host alone, from a fixed default.
 */
#include <cstdlib>
#include <string>

#include "internal/base/utf8.h"
#include "internal/telemetry/telemetry.h"

#ifndef TARNWICK_POSTHOG_PROJECT_KEY
#define TARNWICK_POSTHOG_PROJECT_KEY ""
#endif
#ifndef TARNWICK_POSTHOG_HOST
#define TARNWICK_POSTHOG_HOST ""
#endif

namespace tarnwick::telemetry {

const char kDefaultHost[] = "https://us.i.posthog.com";

namespace {

// An unset variable and a blank one both give "", so exporting a blank value selects the build's
// value instead of overriding it.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(base::TrimSpace(v));
}

}  // namespace

ProjectConfig ResolveProjectConfig() {
  ProjectConfig p;
  p.api_key = Env("POSTHOG_API_KEY");
  if (p.api_key.empty()) p.api_key = std::string(base::TrimSpace(TARNWICK_POSTHOG_PROJECT_KEY));
  p.host = Env("POSTHOG_HOST");
  if (p.host.empty()) p.host = std::string(base::TrimSpace(TARNWICK_POSTHOG_HOST));
  if (p.host.empty()) p.host = kDefaultHost;
  return p;
}

}  // namespace tarnwick::telemetry
