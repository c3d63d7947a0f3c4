// The window's side of the self-update (its dialogs, the sidecar stopped
// for the swap and started again, the restart) and of the command-line
// install.
#include <cstdlib>
#include <future>
#include <thread>

#include "desktop/src/app_impl.h"
#include "desktop/src/cli_install.h"
#include "desktop/src/look.h"

namespace tarnwick::desktop {

// Builds and shows the dialog without blocking: the result comes later through `done`, which may
// be empty for a plain notice. It touches GTK directly, so the update thread reaches it by way of
// Post.
void App::Impl::ShowDialog(const std::string& title, const std::string& message, bool question,
                           std::function<void(bool)> done) {
  // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                             question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_widget_set_name(dialog, "update-dialog");
  auto* on_done = new std::function<void(bool)>(std::move(done));
  // The dialog owns this copy of the bridge and deletes it with itself, so the response handler
  // needs no pointer to the App::Impl that opened it.
  auto* b = new std::shared_ptr<Bridge>(bridge);
  g_object_set_data_full(G_OBJECT(dialog), "tarnwick-bridge", b,
                         [](gpointer p) { delete static_cast<std::shared_ptr<Bridge>*>(p); });
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        auto* bridge =
            static_cast<std::shared_ptr<Bridge>*>(g_object_get_data(G_OBJECT(d), "tarnwick-bridge"));
        // The main window gets the keyboard back shortly after.
        Post(
            *bridge, [](App::Impl& impl) { gtk_window_present(GTK_WINDOW(impl.window)); }, kFocusDelay);
        // The callback is moved out before the destroy, because the stored function belongs to the
        // signal connection, which goes away with the dialog.
        std::function<void(bool)> answer = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        // Cancel and closing the dialog both arrive as something other than GTK_RESPONSE_OK, so
        // both answer false.
        if (answer) answer(response == GTK_RESPONSE_OK);
      }),
      on_done, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

// Runs the check on a detached thread holding its own copies, since that thread may outlive this
// object. The callbacks below capture the thread's locals by reference, so they are valid only
// until flow->Check returns.
void App::Impl::StartUpdateCheck(bool automatic) {
  std::thread([b = bridge, flow = update_flow, config = options.update, args = options.restart_args,
               automatic] {
    UpdateDialogs dialogs;
    dialogs.log = LogLine;
    dialogs.inform = [&b](const std::string& title, const std::string& message) {
      Post(b, [title, message](App::Impl& impl) { impl.ShowDialog(title, message, false, nullptr); });
    };
    dialogs.ask = [&b](const std::string& title, const std::string& message) {
      auto answer = std::make_shared<std::promise<bool>>();
      std::future<bool> got = answer->get_future();
      Post(b, [title, message, answer](App::Impl& impl) {
        impl.ShowDialog(title, message, true, [answer](bool ok) { answer->set_value(ok); });
      });
      // Drops this thread's hold on the promise. If the posted closure is then discarded
      // unanswered, the last owner is gone and get() throws instead of waiting for good.
      answer.reset();
      try {
        return got.get();
      } catch (const std::future_error&) {
        return false;  // the window went before an answer
      }
    };

    // Filled by `obtain` and `check` in turn. `check` dereferences the updater and `install`
    // dereferences both without testing them, so the steps must run in that order.
    std::optional<Updater> updater;
    std::optional<OfferedUpdate> offer;
    UpdateSteps steps;
    steps.obtain = [&] {
      base::Result<Updater> u = Updater::Create(config);
      if (!u.ok()) return u.status();
      updater.emplace(std::move(u).value());
      return base::Status::OK();
    };
    steps.check = [&]() -> base::Result<std::optional<std::string>> {
      TW_ASSIGN_OR_RETURN(offer, updater->Check());
      if (!offer) return std::optional<std::string>();
      return std::optional<std::string>(offer->version);
    };
    steps.install = [&] {
      // The server runs from the folder being replaced: it stops first, by
      // request, and starts again from whichever folder is then in place.
      return InstallStoppingSidecar(
          *updater, *offer,
          [&] {
            return RunOnMain(b, [](App::Impl& impl) { impl.state.StopSidecar(impl.options.stop_grace); });
          },
          [&] {
            RunOnMain(b, [](App::Impl& impl) {
              // A window already shutting down must not get a new server.
              if (impl.shut_down) return;
              if (base::Status started = impl.StartSidecar(); !started.ok())
                LogLine("[tarnwick] could not start the server again: " + started.message());
            });
          });
    };
    steps.restart = [&] {
      // Starts as an error, so that a closure that never runs is reported as a failed restart.
      base::Status st = base::Errorf("the window is gone");
      RunOnMain(b, [&](App::Impl& impl) {
        impl.Stop();
        // Stop comes first; coming back from this call means the restart did not take place, and
        // its status is kept for the caller.
        st = RestartInto(config.app_dir, args);
        // Still here: keep working with the server as it was.
        impl.shut_down = false;
        if (base::Status started = impl.StartSidecar(); !started.ok())
          LogLine("[tarnwick] could not start the server again: " + started.message());
      });
      return st;
    };
    flow->Check(automatic, steps, dialogs);
  }).detach();
}

void App::Impl::StartCliInstall(const std::optional<std::string>& home,
                                const std::optional<std::string>& data_dir) {
  CliInstallOptions o;
  if (const char* skip = std::getenv("TARNWICK_DESKTOP_SKIP_CLI_INSTALL")) o.skip = skip;
  o.home = home;
  const std::string dir = ResourceDir();
  // An empty folder name stays nullopt, which InstallCli reports as a program it cannot locate.
  if (!dir.empty()) o.wrapper_dir = dir;
  if (const char* path = std::getenv("PATH")) o.path_env = path;
  // Options are captured by value because the thread is detached; `mutable` lets it fill in the
  // setting.
  std::thread([o, data_dir]() mutable {
    // The settings are read only when the switch leaves the install on.
    if (!(o.skip && *o.skip == "1")) o.install_to_path = LoadSettings(data_dir).cli_install_to_path;
    InstallCli(o, LogLine);
  }).detach();
}

}  // namespace tarnwick::desktop
