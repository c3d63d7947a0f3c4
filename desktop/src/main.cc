// tarnwick-desktop: the tool in a window of its own. It opens the window on
// its loading page, starts the `tarnwick` beside it as `serve -host
// 127.0.0.1 -port 3815`, and shows the web application once that answers.
// A failed start ends the process with status 101.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/src/app.h"
#include "desktop/src/page.h"
#include "internal/base/oserror.h"

namespace {

constexpr int kStartFailed = 101;
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "tarnwick-desktop: %s\n", message.c_str());
  std::exit(kStartFailed);
}

// What the window serves, checked once before it opens: the page and the
// hash its policy carries.
void* BuildContext(void* ok) {
  const std::string_view page = tarnwick::desktop::LoadingPage();
  *static_cast<bool*>(ok) = !page.empty() &&
                            page.find(tarnwick::desktop::kStyleNoncePlaceholder) != std::string_view::npos &&
                            tarnwick::desktop::LoadingPageScriptHash().size() == 53;
  return nullptr;
}

std::string SidecarBesideExecutable() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Fatal("cannot locate the executable: " + ec.message());
  return (self.parent_path() / "tarnwick").string();
}

}  // namespace

int main(int argc, char** argv) {
  bool context_ok = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, BuildContext, &context_ok); err != 0) {
    Fatal("unable to create thread with 8MiB stack: " + tarnwick::base::CErrnoText(err));
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!context_ok) Fatal("creating the application context failed: the embedded loading page is incomplete");

  if (!gtk_init_check(&argc, &argv)) Fatal("cannot open a display");

  tarnwick::desktop::AppOptions options;
  options.sidecar_program = SidecarBesideExecutable();
  options.update.endpoint = TARNWICK_DESKTOP_UPDATE_ENDPOINT;
  options.update.public_key = TARNWICK_DESKTOP_UPDATE_PUBKEY;
  options.update.allow_loopback_http = TARNWICK_DESKTOP_UPDATE_LOOPBACK_HTTP != 0;
  options.update.app_dir = std::filesystem::path(options.sidecar_program).parent_path().string();
  options.auto_update = tarnwick::desktop::AutoUpdateEnabled(std::getenv("TARNWICK_DESKTOP_AUTOUPDATE"));
  options.install_cli = true;
  for (int i = 1; i < argc; ++i) options.restart_args.emplace_back(argv[i]);
  tarnwick::base::Result<std::unique_ptr<tarnwick::desktop::App>> app =
      tarnwick::desktop::App::Create(std::move(options));
  if (!app.ok()) Fatal("building the application failed: " + app.status().message());
  g_signal_connect((*app)->window(), "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                     // The window goes from the screen at once (the server may take a
                     // moment to stop) and is destroyed once, with the App: handled
                     // here, the close does not destroy it a first time.
                     gtk_widget_hide(window);
                     static_cast<tarnwick::desktop::App*>(data)->Shutdown();
                     gtk_main_quit();
                     return TRUE;
                   }),
                   app->get());
  if (tarnwick::base::Status st = (*app)->Setup(); !st.ok()) Fatal(st.message());
  gtk_main();
  (*app)->Shutdown();
  return 0;
}
