/*
 * Runs an update check from obtaining the updater to the restart, and reads the switch for the
 * start-up check. A step that fails or is declined ends the flow. Before an offer, failures are
 * logged in both modes but shown only to a manual check; from the first question on, both modes
 * act alike.
 */
#include "desktop/src/update_flow.h"

#include <cstring>

namespace tarnwick::desktop {

bool AutoUpdateEnabled(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

void UpdateFlow::Check(bool automatic, const UpdateSteps& steps, const UpdateDialogs& d) {
  bool expected = false;
  // Test and set are one atomic step, so two callers cannot both get past it.
  if (!in_progress_.compare_exchange_strong(expected, true)) {
    if (!automatic) d.inform("Update Check", "An update check is already in progress.");
    return;
  }
  // Clears the flag on each return below. It is made after the exchange succeeded, so a refused
  // check leaves the running one's flag alone.
  struct Release {
    std::atomic<bool>* flag;
    ~Release() { flag->exchange(false); }
  } release{&in_progress_};

  if (base::Status st = steps.obtain(); !st.ok()) {
    d.log("[tarnwick] updater unavailable: " + st.message());
    if (!automatic) d.inform("Update Check", "Could not check for updates. The updater is not configured.");
    return;
  }
  base::Result<std::optional<std::string>> offered = steps.check();
  if (!offered.ok()) {
    d.log("[tarnwick] update check failed: " + offered.status().message());
    if (!automatic) d.inform("Update Check", "Could not check for updates. Please try again later.");
    return;
  }
  if (!*offered) {
    if (!automatic) d.inform("No Updates Available", "You're running the latest version.");
    return;
  }
  if (!d.ask("Update Available",
             "Version " + **offered + " is available. Would you like to download and install it?")) {
    return;
  }
  if (base::Status st = steps.install(); !st.ok()) {
    d.log("[tarnwick] update install failed: " + st.message());
    d.inform("Update Failed",
             "Failed to install the update. Please try downloading manually from the releases page.");
    return;
  }
  if (!d.ask("Update Complete", "Update installed. Restart now to apply?")) return;
  if (base::Status st = steps.restart(); !st.ok()) d.log("[tarnwick] restart failed: " + st.message());
}

}  // namespace tarnwick::desktop
