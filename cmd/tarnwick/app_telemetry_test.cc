/*
 * Checks how the environment, the build's version and commit, and the user's settings end up in
 * the telemetry configuration, and what the controller reports without a project key. The tests
 * change process-wide environment variables, so each sets or clears those it is about before
 * calling the code.
 */
#include "cmd/tarnwick/app_telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwick::cmd {
namespace {

TEST(AppTelemetryTest, SurfaceAndBuildKind) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* surface;
  } cases[] = {{"desktop", "desktop"}, {"Desktop", "cli_web"}, {"", "cli_web"}, {nullptr, "cli_web"}};
  for (const Case& c : cases) {
    // An empty value and an unset variable are separate cases, since getenv returns "" for one and
    // null for the other.
    if (c.env != nullptr) {
      ::setenv("TARNWICK_APP_SURFACE", c.env, 1);
    } else {
      ::unsetenv("TARNWICK_APP_SURFACE");
    }
    EXPECT_EQ(AppSurface(), c.surface) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("TARNWICK_APP_SURFACE");
  EXPECT_EQ(BuildKind("dev", "3f2a9c1"), "dev");
  EXPECT_EQ(BuildKind("v0.9.3", "unknown"), "dev");
  EXPECT_EQ(BuildKind("v0.9.3", "3f2a9c1"), "release");
}

TEST(AppTelemetryTest, ConfigFromTheUsersSettingsAndNoKeyMeansUnavailable) {
  ::unsetenv("POSTHOG_API_KEY");
  ::unsetenv("POSTHOG_HOST");
  config::Config cfg;
  cfg.telemetry_enabled = true;
  cfg.telemetry_installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  cfg.run_runtime_v1 = true;
  telemetry::TelemetryConfig t = AppTelemetryConfig(cfg);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.installation_id, cfg.telemetry_installation_id);
  EXPECT_TRUE(t.run_runtime_v1);
  EXPECT_EQ(t.os, "linux");
  EXPECT_EQ(t.surface, "cli_web");
  // AppTelemetryConfig does not set the queue size, so the default shows through.
  EXPECT_EQ(t.queue_size, 0);
  // The test build is configured without a project key.
  EXPECT_EQ(t.project_api_key, "");
  std::unique_ptr<telemetry::Controller> c = NewAppTelemetry(cfg);
  ASSERT_NE(c, nullptr);
  telemetry::Status s = c->Status();
  // The opt-in is reported apart from availability: enabled stays true although nothing can be
  // sent.
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.active);
}

}  // namespace
}  // namespace tarnwick::cmd
