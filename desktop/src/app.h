// The desktop window: one GTK window "main" with a web view that first
// shows the embedded loading page, follows the sidecar's start-up on it,
// and then shows the main program's web application. Everything here runs
// on the GTK main loop's thread; the sidecar's events, the probe and the
// start-up hint reach it by posting to that loop.
#ifndef TARNWICK_DESKTOP_SRC_APP_H_
#define TARNWICK_DESKTOP_SRC_APP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/geometry.h"
#include "desktop/src/probe.h"
#include "desktop/src/sidecar.h"
#include "desktop/src/update_flow.h"
#include "desktop/src/updater.h"
#include "internal/base/status.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::desktop {

// The longest the window stays hidden while its loading page loads.
inline constexpr std::chrono::milliseconds kRevealFallback{5000};

struct AppOptions {
  // The main program, started as the sidecar.
  std::string sidecar_program;
  // Where ~/.tarnwick/desktop.env is looked for (HomeDir() when unset).
  std::optional<std::string> home;
  std::chrono::milliseconds hint_delay{60000};
  std::chrono::milliseconds probe_wait = kProbeWait;
  std::chrono::milliseconds stop_grace = kStopGrace;
  // The program that opens outside addresses with the user's default
  // handler, found on PATH.
  std::string opener = "xdg-open";
  // The folder the variant icons are looked up in (icons/variants/...);
  // the running program's folder when unset.
  std::optional<std::string> resource_dir;
  // The self-update: its settings (the application folder included), and
  // whether and when the start-up check runs.
  UpdaterConfig update;
  bool auto_update = false;
  std::chrono::milliseconds auto_update_delay = kAutoUpdateDelay;
  // The arguments the restarted program gets.
  std::vector<std::string> restart_args;
  // Copy the shipped command-line program into ~/.local/bin at setup.
  bool install_cli = false;
};

class App {
 public:
  // The window on the loading page, shown once the page has loaded (its
  // first frame is the page), at the latest after kRevealFallback. Needs an
  // initialised GTK.
  static base::Result<std::unique_ptr<App>> Create(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Colours the loading page with the stored theme, starts the sidecar with
  // its environment, the start-up hint and the handling of the sidecar's
  // events, builds the menu bar, applies the stored icon variant, and
  // starts the update check and the command-line install when asked to.
  base::Status Setup();
  // Sets the icon of every window to the variant's image ("classic" leaves
  // them as they are). Errors: "unknown icon variant: <v>", "resolve ...",
  // "load icon image <path>: <cause>".
  base::Status ApplyWindowIcon(const std::string& variant);
  // The manual update check ("Check for Updates..."), on a thread of its own.
  void CheckForUpdates();
  // Stops the sidecar; the window closing does this too. Idempotent.
  void Shutdown();

  GtkWidget* window() const;
  WebKitWebView* view() const;
  SidecarState& state();
  // The sidecar's pid while it runs, else 0.
  pid_t sidecar_pid() const;

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_APP_H_
