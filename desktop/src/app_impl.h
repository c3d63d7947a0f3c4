// The window's inner state, shared by the files that make up the window
// (app.cc: window, page and sidecar; app_menu.cc: menu, icons and the
// page's command; app_update.cc: update flow and command-line install).
// Everything here runs on the GTK main loop's thread unless said otherwise.
#ifndef TARNWICK_DESKTOP_SRC_APP_IMPL_H_
#define TARNWICK_DESKTOP_SRC_APP_IMPL_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/app.h"
#include "desktop/src/env.h"
#include "desktop/src/output.h"
#include "desktop/src/update_flow.h"

namespace tarnwick::desktop {

// Lets other threads reach the window through the main loop. The pointer is
// set and cleared on the main thread, and read only there.
struct Bridge {
  App::Impl* impl = nullptr;
};

// Runs `fn` on the main loop (after `delay`) while the window exists.
void Post(std::shared_ptr<Bridge> bridge, std::function<void(App::Impl&)> fn,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
// Runs `fn` on the main loop and waits for it; false when the window went
// first.
bool RunOnMain(const std::shared_ptr<Bridge>& bridge, std::function<void(App::Impl&)> fn);

void LogLine(const std::string& line);

struct App::Impl final : SidecarEffects {
  AppOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  SidecarState state;
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<StartupFlags> flags;
  std::unique_ptr<SidecarEvents> events;
  // The sidecar's environment, assembled once at setup.
  std::vector<std::string> sidecar_env;
  // The sidecar's debug log, named on the loading page when it fails.
  std::string sidecar_log;
  // Counts the sidecars started; events of an earlier one are dropped.
  uint64_t sidecar_generation = 0;
  // The stored loading theme's script, applied to every load of the page.
  std::optional<std::string> theme_script;
  guint hint_source = 0;
  guint update_source = 0;
  // The window is shown once the loading page has loaded, so that its first
  // frame is that page and not an empty view; should the page take longer
  // than kRevealFallback, the window is shown all the same.
  bool window_shown = false;
  guint reveal_source = 0;
  // Scripts wait until the loading page has loaded: none is lost to a page
  // that is not there yet.
  bool page_loaded = false;
  std::vector<std::string> queued;
  bool shut_down = false;
  std::shared_ptr<UpdateFlow> update_flow = std::make_shared<UpdateFlow>();

  void Log(const std::string& line) override { LogLine(line); }
  void Eval(const std::string& script) override;
  void SetStatus(bool ready, uint16_t port) override { state.SetStatus(ready, port); }
  void StartNavigation(uint16_t port) override;

  void OpenExternal(const std::string& url);
  // The guard: true when the window may go to `uri`.
  bool Admit(const char* uri);
  void PageLoaded();
  void ShowWindow();
  base::Status StartSidecar();
  // After the sidecar ended during start-up: the loading page afresh and a
  // new sidecar (the page's Retry).
  void RetrySidecar();
  void ArmStartupHint();
  void Stop();

  // app_menu.cc
  void BuildMenu(GtkWidget* box);
  void RegisterCommands();
  std::string ResourceDir() const;
  base::Status ApplyIcon(const std::string& variant);
  // app_update.cc
  void StartUpdateCheck(bool automatic);
  void StartCliInstall(const std::optional<std::string>& home, const std::optional<std::string>& data_dir);
  void ShowDialog(const std::string& title, const std::string& message, bool question,
                  std::function<void(bool)> done);
};

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_APP_IMPL_H_
