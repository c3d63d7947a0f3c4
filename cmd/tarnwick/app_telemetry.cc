/*
 * Gathers the build's facts, the environment and the user's settings into one telemetry
 * configuration, and makes a controller from it. AppTelemetryConfig combines the resolved project
 * with the values of AppSurface and BuildKind; NewAppTelemetry hands the result to telemetry::New
 * and falls back to a controller without a client when that fails.
 */
#include "cmd/tarnwick/app_telemetry.h"

#include <cstdlib>

#include "cmd/tarnwick/build_info.h"
#include "internal/base/log.h"

namespace tarnwick::cmd {

namespace {

// The operating system and processor of this build, named as the
// analytics events have always named them.
constexpr const char* kOS = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string_view AppSurface() {
  // getenv gives null for an unset variable, so the null test has to come before the string_view
  // is built.
  const char* v = std::getenv("TARNWICK_APP_SURFACE");
  return v != nullptr && std::string_view(v) == "desktop" ? "desktop" : "cli_web";
}

std::string_view BuildKind(std::string_view version, std::string_view commit) {
  // One placeholder is enough: "v0.9.3" with commit "unknown" is still "dev".
  return version == "dev" || commit == "unknown" ? "dev" : "release";
}

telemetry::TelemetryConfig AppTelemetryConfig(const config::Config& cfg) {
  const telemetry::ProjectConfig project = telemetry::ResolveProjectConfig();
  telemetry::TelemetryConfig t;
  t.project_api_key = project.api_key;
  t.host = project.host;
  t.installation_id = cfg.telemetry_installation_id;
  t.enabled = cfg.telemetry_enabled;
  t.app_version = kVersion;
  t.app_commit = kCommit;
  t.os = kOS;
  t.arch = kArch;
  t.surface = std::string(AppSurface());
  t.build_kind = std::string(BuildKind(kVersion, kCommit));
  t.run_runtime_v1 = cfg.run_runtime_v1;
  return t;
}

std::unique_ptr<telemetry::Controller> NewAppTelemetry(const config::Config& cfg) {
  const telemetry::TelemetryConfig t = AppTelemetryConfig(cfg);
  base::Result<std::unique_ptr<telemetry::Controller>> c = telemetry::New(t);
  if (c.ok()) return std::move(c).value();
  base::Logf("telemetry unavailable: {}", c.status().message());
  // The fallback keeps only the installation ID and the opt-in, so its status can still tell the
  // user's choice apart from a missing client.
  telemetry::TelemetryConfig bare;
  bare.installation_id = t.installation_id;
  bare.enabled = t.enabled;
  return std::make_unique<telemetry::Controller>(bare, nullptr);
}

}  // namespace tarnwick::cmd
