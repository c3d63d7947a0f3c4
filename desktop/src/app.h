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

#include "desktop/src/probe.h"
#include "desktop/src/sidecar.h"
#include "internal/base/status.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::desktop {

inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kMinWindowWidth = 1024;
inline constexpr int kMinWindowHeight = 700;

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
};

class App {
 public:
  // The window, shown on the loading page. Needs an initialised GTK.
  static base::Result<std::unique_ptr<App>> Create(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the sidecar with its environment, the start-up hint and the
  // handling of the sidecar's events.
  base::Status Setup();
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
