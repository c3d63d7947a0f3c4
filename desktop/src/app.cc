/*
 * Runs a GTK window with a WebKit view over a local backend process, the sidecar. Create builds
 * the hidden window and starts loading a built-in page, Setup then works out the sidecar's
 * environment and starts it, and Stop cancels the timers and ends the process. The widgets belong
 * to the main thread, so other threads reach them through Post, which carries a call over a shared
 * Bridge whose impl pointer is cleared when the App goes. Scripts for the page pass through Eval,
 * which holds them until the page has loaded. Each navigation or new-window request goes through
 * Admit, which loads it in the view, hands it to an external opener or blocks it.
 */
#include "desktop/src/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/src/app_impl.h"
#include "desktop/src/env.h"
#include "desktop/src/guard.h"
#include "desktop/src/look.h"
#include "desktop/src/output.h"
#include "desktop/src/page.h"
#include "internal/base/gotext.h"
#include "internal/base/paths.h"
#include "internal/proc/proc.h"

namespace tarnwick::desktop {

void LogLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Before the page has loaded there is nothing to run a script in, so it waits in queued and
// PageLoaded runs the queue in order. With no view left the script is dropped.
void App::Impl::Eval(const std::string& script) {
  if (view == nullptr) return;
  if (!page_loaded) {
    queued.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The wait for the port blocks, so it runs on a detached thread. That thread copies the bridge,
// port and time limit and holds no pointer to Impl, which may be gone before the wait ends; the
// result comes back through Post.
void App::Impl::StartNavigation(uint16_t port) {
  std::thread([bridge = bridge, port, wait = options.probe_wait] {
    const bool ready = WaitForSidecar(port, wait);
    Post(bridge, [ready, port](App::Impl& impl) {
      if (impl.view == nullptr) return;
      if (ready) {
        webkit_web_view_load_uri(impl.view, NavigationUrl(port).c_str());
      } else {
        impl.Eval(std::string(kProbeFailedScript));
        // The backend still runs but does not answer: its log says why.
        impl.Eval(FailureScript({"", ExistingLog(impl.sidecar_log), /*can_retry=*/false}));
      }
    });
  }).detach();
}

void App::Impl::OpenExternal(const std::string& url) {
  base::Result<std::string> opener = proc::LookPath(options.opener);
  // Both ways to fail, no opener found and a failed launch, end in one status, which is logged;
  // the caller is not told.
  base::Status st = opener.ok() ? proc::LaunchDetached({*opener, url}) : opener.status();
  if (!st.ok()) LogLine("[tarnwick] failed to open external URL in system browser: " + st.message());
}

// Returns true only for an address the view itself may load. The answer depends on the port
// recorded at that moment, so the same address can be judged differently once the sidecar's port
// is known. A null address is judged as an empty one.
bool App::Impl::Admit(const char* uri) {
  const std::string url = uri != nullptr ? uri : "";
  switch (DecideNavigation(url, state.RecordedPort())) {
    case Navigation::kLoad:
      return true;
    case Navigation::kOpenExternal:
      OpenExternal(url);
      return false;
    case Navigation::kBlock:
      LogLine("[tarnwick] blocked disallowed external URL scheme: " + url);
      return false;
  }
  return false;
}

// Reached from PageLoaded and from the fallback timer, whichever comes first; window_shown makes
// the later call do nothing. A source id of 0 means no timer is pending, and GLib complains when
// asked to remove an id that is already spent.
void App::Impl::ShowWindow() {
  if (reveal_source != 0) g_source_remove(reveal_source);
  reveal_source = 0;
  if (window_shown || window == nullptr) return;
  window_shown = true;
  gtk_widget_show(window);
}

void App::Impl::PageLoaded() {
  ShowWindow();
  if (page_loaded) return;
  // Set before the loop: Eval would otherwise put each script back into the queue instead of
  // running it. Later load events stop at the check above, until RetrySidecar clears the flag.
  page_loaded = true;
  std::vector<std::string> scripts = std::move(queued);
  for (const std::string& s : scripts) Eval(s);
}

// Puts the window back to the state it had at startup and starts a new process. It does nothing
// after Stop, without a view, before startup has settled, or when a port is recorded.
void App::Impl::RetrySidecar() {
  if (shut_down || view == nullptr) return;
  // Only a sidecar that ended before it was ready is started again.
  if (flags && !flags->startup_settled.load()) return;
  if (state.RecordedPort()) return;
  state.StopSidecar(options.stop_grace);
  if (hint_source != 0) g_source_remove(hint_source);
  hint_source = 0;
  // Cleared before the reload, so that scripts sent from here on wait for the new page instead of
  // running in the one being replaced.
  page_loaded = false;
  queued.clear();
  // The reloaded page has lost the theme and the queue was just emptied, so the theme goes in
  // first, ahead of any status or failure script.
  if (theme_script) queued.push_back(*theme_script);
  webkit_web_view_load_uri(view, std::string(kLoadingPageUrl).c_str());
  if (base::Status st = StartSidecar(); !st.ok()) {
    LogLine("[tarnwick] failed to start sidecar: " + st.message());
    // The page is still loading here, so both scripts are queued and show once it has finished.
    Eval("window.__setStatus('Tarnwick backend could not be started.');");
    Eval(FailureScript({st.message(), ExistingLog(sidecar_log), /*can_retry=*/false}));
    return;
  }
  ArmStartupHint();
}

// Needs flags to be set, so StartSidecar comes first. Only one id is kept: a caller must cancel a
// pending hint before arming another, as RetrySidecar does.
void App::Impl::ArmStartupHint() {
  hint_source = g_timeout_add(
      static_cast<guint>(options.hint_delay.count()),
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<App::Impl*>(data);
        // GLib drops the timer when this callback returns, so the id is forgotten first; Stop or
        // RetrySidecar would otherwise try to remove a source that no longer exists.
        impl->hint_source = 0;
        if (std::optional<std::string> script = StartupHintScript(*impl->flags)) impl->Eval(*script);
        return G_SOURCE_REMOVE;
      },
      this);
}

// Can be called repeatedly: Shutdown and the destructor both come here, and the second call
// returns at once. The timers hold a bare Impl pointer, so they must be cancelled before Impl is
// freed.
void App::Impl::Stop() {
  if (shut_down) return;
  shut_down = true;
  if (hint_source != 0) g_source_remove(hint_source);
  hint_source = 0;
  if (update_source != 0) g_source_remove(update_source);
  update_source = 0;
  if (reveal_source != 0) g_source_remove(reveal_source);
  reveal_source = 0;
  state.StopSidecar(options.stop_grace);
}

namespace {

// One call on its way to the main loop. It shares ownership of the bridge, so the impl pointer can
// still be checked after the App has gone.
struct Posted {
  std::shared_ptr<Bridge> bridge;
  std::function<void(App::Impl&)> fn;
};

gboolean RunPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  // Checked when the call runs, not when it was posted, since the App may have been destroyed in
  // between.
  if (p->bridge->impl != nullptr) p->fn(*p->bridge->impl);
  return G_SOURCE_REMOVE;
}

}  // namespace

// May be called from any thread, because GLib lets sources be added to the default main context
// from any of them. The call runs later, from the main loop, even when posted from the main thread
// itself.
void Post(std::shared_ptr<Bridge> bridge, std::function<void(App::Impl&)> fn,
          std::chrono::milliseconds delay) {
  auto* posted = new Posted{std::move(bridge), std::move(fn)};
  // GLib calls this when the source goes away, whether or not it ran, so the Posted is freed
  // exactly once. RunOnMain relies on this to learn of a dropped call.
  auto destroy = [](gpointer data) { delete static_cast<Posted*>(data); };
  if (delay.count() > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), RunPosted, posted, destroy);
  } else {
    // Default priority instead of the usual idle one, so that redraws and other idle work do not
    // hold the call back.
    g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, posted, destroy);
  }
}

// Blocks until fn has run on the main loop and returns false if it was dropped. Calling it on the
// main thread would deadlock, since the loop that must run fn would be the one waiting.
bool RunOnMain(const std::shared_ptr<Bridge>& bridge, std::function<void(App::Impl&)> fn) {
  // The promise goes with the posted call: a window that is gone drops the
  // call unrun, and the waiting side sees the broken promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  Post(bridge, [fn = std::move(fn), done](App::Impl& impl) {
    fn(impl);
    done->set_value();
  });
  // Leaves the posted call as the promise's only owner. If this side kept its reference, a dropped
  // call would not break the promise and get() would wait forever.
  done.reset();
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

namespace {

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string p = path != nullptr ? path : "";
  if (p != "/" && p != "/index.html") {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", p.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  base::Result<ServedPage> served = ServeLoadingPage();
  if (!served.ok()) {
    // The message is passed as an argument to "%s", so a percent sign in it is not read as a
    // format.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", served.status().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, because WebKit may read the stream after this function has returned and
  // served is gone.
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The finished request holds its own references, so the ones created here are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// TRUE tells WebKit the decision has been made here; FALSE leaves other kinds, such as response
// decisions, to its default handling.
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<App::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool admit = impl->Admit(uri);
  if (admit && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // No second window: a new-window request for an internal address loads
  // in the main window; everything else was handed on or refused above.
  webkit_policy_decision_ignore(decision);
  // This load comes back as a navigation action and passes Admit a second time. For example, a
  // link to an internal address that asks for a new window is ignored as such, then loaded and
  // admitted in the main view.
  if (admit) webkit_web_view_load_uri(view, uri);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<App::Impl*>(data)->PageLoaded();
}

}  // namespace

// Opens the bridge: calls that reach the main loop before this find a null impl and are dropped.
App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->bridge->impl = impl_.get(); }

// The order matters. Timers and sidecar stop first, then the bridge closes so that calls still in
// the main loop are dropped, and only then do the widgets go. The handlers are disconnected before
// the window is destroyed, so none of them runs on a half-destroyed App.
App::~App() {
  impl_->Stop();
  impl_->bridge->impl = nullptr;
  // The window is destroyed here and only here; a window GTK destroyed
  // already (the destroy handler cleared the pointers) is left alone.
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    GtkWidget* window = impl_->window;
    impl_->window = nullptr;
    impl_->view = nullptr;
    gtk_widget_destroy(window);
  }
  // The context is a reference of our own, apart from the window, so it is released even when GTK
  // destroyed the window earlier.
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

// Callbacks are given impl.get() as a bare pointer. It stays valid when the unique_ptr moves into
// the App, because the Impl itself does not move. No process is started here; that is left to
// Setup.
base::Result<std::unique_ptr<App>> App::Create(AppOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl->context, std::string(kAssetScheme).c_str(), ServeAsset,
                                         nullptr, nullptr);
  impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl->context));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Until the loading page paints, the view shows its background: the
  // page's own, not a white window.
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, "#0b0c14")) webkit_web_view_set_background_color(impl->view, &background);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(impl->window, "main");
  gtk_window_set_title(GTK_WINDOW(impl->window), "Tarnwick");
  // The preferred size, fitted to the work area of the screen the window
  // opens on (the primary monitor, else the first).
  WindowSize size;
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      size = FitWindowSize(area.width, area.height);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(impl->window), size.width, size.height);
  GdkGeometry geometry{};
  geometry.min_width = kMinWindowWidth;
  geometry.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  impl->BuildMenu(box);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), box);
  impl->RegisterCommands();

  // Connected before the first load below, so that the loading page also passes Admit and its
  // finish reaches PageLoaded.
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), impl.get());
  // Should anything destroy the window before the App goes, nothing here
  // touches it again.
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<App::Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                   }),
                   impl.get());
  webkit_web_view_load_uri(impl->view, std::string(kLoadingPageUrl).c_str());
  // Everything but the window itself is shown now; the window follows when
  // the loading page has loaded (PageLoaded), or after the fallback.
  gtk_widget_show_all(box);
  impl->reveal_source = g_timeout_add(
      static_cast<guint>(kRevealFallback.count()),
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<App::Impl*>(data);
        impl->reveal_source = 0;
        impl->ShowWindow();
        return G_SOURCE_REMOVE;
      },
      impl.get());
  return std::unique_ptr<App>(new App(std::move(impl)));
}

base::Status App::Impl::StartSidecar() {
  flags = std::make_shared<StartupFlags>();
  events = std::make_unique<SidecarEvents>(this, flags, sidecar_log);
  // Numbers the runs, so that events of an earlier process can be told from those of the current
  // one. It is raised before the start is tried, so even a failed start makes older events stale.
  const uint64_t generation = ++sidecar_generation;
  std::shared_ptr<Bridge> b = bridge;
  base::Result<std::unique_ptr<Sidecar>> sidecar = Sidecar::Start(
      options.sidecar_program, SidecarArgs(), sidecar_env, [b, generation](SidecarEvent event) {
        // The callback holds the bridge and not this, and leaves all the handling to the main
        // thread.
        Post(b, [event = std::move(event), generation](App::Impl& impl) {
          // After a retry the old process may still have events waiting. If run 1 is stopped and
          // run 2 started, a late termination of run 1 carries generation 1, differs from 2 and is
          // ignored, so it is not taken for the end of run 2.
          if (generation != impl.sidecar_generation) return;
          switch (event.kind) {
            case SidecarEvent::kStdout:
              impl.events->OnStdout(event.data);
              break;
            case SidecarEvent::kStderr:
              impl.events->OnStderr(event.data);
              break;
            case SidecarEvent::kError:
              impl.events->OnError(event.data);
              break;
            case SidecarEvent::kTerminated:
              impl.events->OnTermination(event.code, event.signal);
              break;
          }
        });
      });
  if (!sidecar.ok()) return sidecar.status();
  state.PutChild(std::move(sidecar).value());
  return base::Status::OK();
}

// To be called once Create has returned. If the sidecar does not start, its status is returned at
// once, and the hint, icon, update check and CLI install are all skipped.
base::Status App::Setup() {
  Impl& impl = *impl_;
  const std::optional<std::string> home = impl.options.home ? impl.options.home : HomeDir();
  const EnvPairs desktop_env = ReadDesktopEnv(home);
  EnvMap env = SidecarEnvironment(ProcessEnvironment(), desktop_env);
  impl.sidecar_env.clear();
  impl.sidecar_env.reserve(env.size());
  for (const auto& [name, value] : env) impl.sidecar_env.push_back(name + "=" + value);

  // The settings file is the one the sidecar writes: in its data directory.
  const std::optional<std::string> data_dir = SidecarDataDir(env, desktop_env, home);
  if (std::optional<desktopsettings::LoadingTheme> theme = LoadSettings(data_dir).loading_theme) {
    impl.theme_script = LoadingThemeScript(*theme);
    // Kept in theme_script as well as sent, because RetrySidecar needs it again for the reloaded
    // page.
    impl.Eval(*impl.theme_script);
  }
  // Must be set before StartSidecar, which hands the path to the event handler. Without a data
  // directory it is left as it was.
  if (data_dir) impl.sidecar_log = base::JoinPath(*data_dir, "debug.log");

  TW_RETURN_IF_ERROR(impl.StartSidecar());
  impl.ArmStartupHint();

  // The menu bar is part of the window from its creation; the stored icon
  // variant is applied now.
  const std::string variant = LoadSettings(data_dir).icon_variant.value_or(std::string(kClassicVariant));
  // A failed icon is only logged; the sidecar is already running and setup goes on.
  if (base::Status st = impl.ApplyIcon(variant); !st.ok())
    LogLine("[tarnwick] could not apply icon variant " + base::Quote(variant) + ": " + st.message());

  if (impl.options.auto_update) {
    impl.update_source = g_timeout_add(
        static_cast<guint>(impl.options.auto_update_delay.count()),
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<App::Impl*>(data);
          impl->update_source = 0;
          impl->StartUpdateCheck(/*automatic=*/true);
          return G_SOURCE_REMOVE;
        },
        impl_.get());
  }
  if (impl.options.install_cli) impl.StartCliInstall(home, data_dir);
  return base::Status::OK();
}

void App::CheckForUpdates() { impl_->StartUpdateCheck(/*automatic=*/false); }

// Ends the timers and the sidecar but leaves the window and the bridge, so posted calls still run
// until the App is destroyed.
void App::Shutdown() { impl_->Stop(); }

// Null, like view(), once GTK has destroyed the window.
GtkWidget* App::window() const { return impl_->window; }
WebKitWebView* App::view() const { return impl_->view; }
SidecarState& App::state() { return impl_->state; }
pid_t App::sidecar_pid() const { return impl_->state.ChildPid(); }

}  // namespace tarnwick::desktop
