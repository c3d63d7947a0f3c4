// The telemetry sender serve builds: the project key and host as resolved
// for this build and environment, the user's opt-in and installation ID,
// and the build's facts.
#ifndef TARNWICK_CMD_TARNWICK_APP_TELEMETRY_H_
#define TARNWICK_CMD_TARNWICK_APP_TELEMETRY_H_

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::cmd {

// "desktop" when TARNWICK_APP_SURFACE is exactly "desktop", else "cli_web".
std::string_view AppSurface();
// "dev" for a development build (version "dev" or commit "unknown").
std::string_view BuildKind(std::string_view version, std::string_view commit);

telemetry::TelemetryConfig AppTelemetryConfig(const config::Config& cfg);

// Never absent: when the analytics client cannot be built the failure is
// logged ("telemetry unavailable: ...") and the controller has no client.
std::unique_ptr<telemetry::Controller> NewAppTelemetry(const config::Config& cfg);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_APP_TELEMETRY_H_
