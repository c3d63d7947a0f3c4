#include <cstdlib>
#include <string>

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

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : Trim(v);
}

}  // namespace

ProjectConfig ResolveProjectConfig() {
  ProjectConfig p;
  p.api_key = Env("POSTHOG_API_KEY");
  if (p.api_key.empty()) p.api_key = Trim(TARNWICK_POSTHOG_PROJECT_KEY);
  p.host = Env("POSTHOG_HOST");
  if (p.host.empty()) p.host = Trim(TARNWICK_POSTHOG_HOST);
  if (p.host.empty()) p.host = kDefaultHost;
  return p;
}

}  // namespace tarnwick::telemetry
