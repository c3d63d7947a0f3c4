// The window's menu bar (File and Edit), its icon variants, and the
// commands pages may send it through the script message handler "tarnwick":
// set_app_icon, and the loading page's own retry_sidecar and quit.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>

#include "desktop/src/app_impl.h"
#include "desktop/src/guard.h"
#include "desktop/src/look.h"
#include "internal/base/gotext.h"
#include "internal/base/paths.h"

namespace tarnwick::desktop {

namespace {

// Appends one item and returns it so that BuildMenu can give it a widget name. The shortcut is
// attached only when both a group and a nonzero key are given, so About and Check for Updates,
// which pass neither, get none. The data pointer is stored as it is and must stay valid as long as
// the item can be activated.
GtkWidget* AddItem(GtkWidget* menu, const char* label, GCallback on_activate, gpointer data,
                   GtkAccelGroup* accel = nullptr, guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  g_signal_connect(item, "activate", on_activate, data);
  if (accel != nullptr && key != 0)
    gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void AddSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Returns the drop-down menu, not the item placed in the bar, because the callers append their
// entries to it.
GtkWidget* AddSubmenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_label(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// The cast is unchecked: every signal connected in this file must pass an App::Impl* as its data.
App::Impl* ImplOf(gpointer data) { return static_cast<App::Impl*>(data); }

// The edit items run the web view's own editing commands.
template <const char* kCommand>
void EditCommand(GtkMenuItem*, gpointer data) {
  // The command is a template argument, so each edit item gets a callback of its own and the data
  // pointer stays free for the App::Impl. The view is read on activation, not when the menu is
  // built.
  webkit_web_view_execute_editing_command(ImplOf(data)->view, kCommand);
}

// The page's origin as the command handler judges it.
enum class Origin { kOwn, kLocalServer, kOther };

Origin OriginOf(const App::Impl& impl) {
  const char* uri = webkit_web_view_get_uri(impl.view);
  const std::string url = uri != nullptr ? uri : "";
  const std::string own = std::string(kAssetScheme) + "://localhost/";
  if (url.rfind(own, 0) == 0) return Origin::kOwn;
  if (std::optional<uint16_t> port = impl.state.RecordedPort()) {
    const std::string local = "http://127.0.0.1:" + std::to_string(*port) + "/";
    if (url.rfind(local, 0) == 0) return Origin::kLocalServer;
  }
  return Origin::kOther;
}

// Gives nullopt for a message that is no object and for a property that is missing or not a
// string, so {variant: 5} counts as absent, not as "5". An empty string is still a text and comes
// back as "". The property value and the converted text are both owned here and released before
// returning.
std::optional<std::string> TextProperty(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s != nullptr ? s : "";
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

// {command, ...} from a page: answered with null or an error text.
gboolean OnCommand(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  App::Impl& impl = *ImplOf(data);
  const std::optional<std::string> command = TextProperty(message, "command");
  const Origin origin = OriginOf(impl);
  // Each path through the handler answers exactly once, by this or by a null value, and then
  // returns TRUE to mark the message as handled.
  auto fail = [&](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  // The local server's page may only pick one of the six icons; other
  // pages may send nothing.
  if (origin == Origin::kOther || (origin == Origin::kLocalServer && command != "set_app_icon")) {
    fail("command " + (command ? *command : std::string("(none)")) + " not allowed");
    return TRUE;
  }
  // The loading page's buttons after a failed start.
  if (origin == Origin::kOwn && (command == "retry_sidecar" || command == "quit")) {
    JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    // Done after the page has its answer: the retry reloads that page.
    if (command == "retry_sidecar") {
      Post(impl.bridge, [](App::Impl& i) { i.RetrySidecar(); });
    } else {
      // The window is tested when the posted call runs, since it can be gone by then.
      Post(impl.bridge, [](App::Impl& i) {
        if (i.window != nullptr) gtk_window_close(GTK_WINDOW(i.window));
      });
    }
    return TRUE;
  }
  // Only the app's own page can fail here; the origin check above has already refused other
  // commands from elsewhere.
  if (command != "set_app_icon") {
    fail("command " + (command ? *command : std::string("(none)")) + " not found");
    return TRUE;
  }
  const std::optional<std::string> variant = TextProperty(message, "variant");
  if (!variant) {
    fail("invalid args `variant` for command `set_app_icon`: a text is required");
    return TRUE;
  }
  if (base::Status st = CheckIconVariant(*variant); !st.ok()) {
    fail(st.message());
    return TRUE;
  }
  // The icon is applied before the reply, so a missing or unreadable image reaches the page as an
  // error text.
  base::Status st = impl.ApplyIcon(*variant);
  if (!st.ok()) {
    fail(st.message());
    return TRUE;
  }
  JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}

// Named arrays are needed because a string literal cannot be a template argument for EditCommand.
constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

}  // namespace

void App::Impl::BuildMenu(GtkWidget* box) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  // The window holds its own reference to the group, which keeps accel usable for the items below.
  // Releasing it before the window has taken it would destroy it.
  g_object_unref(accel);

  GtkWidget* bar = gtk_menu_bar_new();
  gtk_widget_set_name(bar, "menubar");
  GtkWidget* file = AddSubmenu(bar, "File");
  gtk_widget_set_name(AddItem(file, "About Tarnwick", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                // The script is passed with its length, so it need not end in a
                                // null byte.
                                webkit_web_view_evaluate_javascript(ImplOf(data)->view, kAboutScript.data(),
                                                                    static_cast<gssize>(kAboutScript.size()),
                                                                    nullptr, nullptr, nullptr, nullptr,
                                                                    nullptr);
                              }),
                              this),
                      "about");
  AddSeparator(file);
  gtk_widget_set_name(AddItem(file, "Check for Updates...", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                ImplOf(data)->StartUpdateCheck(/*automatic=*/false);
                              }),
                              this),
                      "check_updates");
  AddSeparator(file);
  gtk_widget_set_name(AddItem(file, "_Quit", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                gtk_window_close(GTK_WINDOW(ImplOf(data)->window));
                              }),
                              this, accel, GDK_KEY_q, GDK_CONTROL_MASK),
                      "quit");

  GtkWidget* edit = AddSubmenu(bar, "Edit");
  gtk_widget_set_name(
      AddItem(edit, "_Undo", G_CALLBACK(EditCommand<kUndo>), this, accel, GDK_KEY_z, GDK_CONTROL_MASK),
      "undo");
  gtk_widget_set_name(
      AddItem(edit, "_Redo", G_CALLBACK(EditCommand<kRedo>), this, accel, GDK_KEY_y, GDK_CONTROL_MASK),
      "redo");
  AddSeparator(edit);
  gtk_widget_set_name(
      AddItem(edit, "Cu_t", G_CALLBACK(EditCommand<kCut>), this, accel, GDK_KEY_x, GDK_CONTROL_MASK), "cut");
  gtk_widget_set_name(
      AddItem(edit, "_Copy", G_CALLBACK(EditCommand<kCopy>), this, accel, GDK_KEY_c, GDK_CONTROL_MASK),
      "copy");
  gtk_widget_set_name(
      AddItem(edit, "_Paste", G_CALLBACK(EditCommand<kPaste>), this, accel, GDK_KEY_v, GDK_CONTROL_MASK),
      "paste");
  gtk_widget_set_name(AddItem(edit, "Select _All", G_CALLBACK(EditCommand<kSelectAll>), this, accel,
                              GDK_KEY_a, GDK_CONTROL_MASK),
                      "select_all");
  // Without expand or fill the bar keeps its natural height and leaves the rest of the box to its
  // other children.
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
}

void App::Impl::RegisterCommands() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // The handler is connected before the name is registered, so no message can arrive unanswered.
  // The signal detail after "::" must equal the registered name.
  g_signal_connect(manager, "script-message-with-reply-received::tarnwick", G_CALLBACK(OnCommand), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarnwick", nullptr);
}

std::string App::Impl::ResourceDir() const {
  if (options.resource_dir) return *options.resource_dir;
  // The namespace qualifier picks the free function; without it the name would find this member.
  // An empty result means the folder is unknown, which ApplyIcon reports as an error.
  return desktop::ResourceDir().value_or("");
}

base::Status App::Impl::ApplyIcon(const std::string& variant) {
  if (variant == kClassicVariant) return base::Status::OK();
  // Checked here as well because App::ApplyWindowIcon arrives without OnCommand's check, and the
  // variant goes on to choose a file path.
  TW_RETURN_IF_ERROR(CheckIconVariant(variant));
  const std::string relative = IconRelativePath(variant);
  const std::string dir = ResourceDir();
  if (dir.empty()) return base::Errorf("resolve {}: the program's folder is unknown", relative);
  const std::string path = base::JoinPath(dir, relative);
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    // The message is copied before the error that owns it is freed.
    std::string cause = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return base::Errorf("load icon image {}: {}", path, cause);
  }
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWindow* win = GTK_WINDOW(w->data);
    // Popup windows, such as those GTK opens for menus, are passed over.
    if (gtk_window_get_window_type(win) != GTK_WINDOW_TOPLEVEL) continue;
    GdkPixbuf* icon = gdk_pixbuf_copy(image);
    // A failed copy costs only this window its icon: it is logged, the loop goes on and the result
    // is still OK.
    if (icon == nullptr) {
      const char* name = gtk_widget_get_name(GTK_WIDGET(win));
      LogLine("[tarnwick] set_icon failed for window " + base::Quote(name != nullptr ? name : "") +
              ": out of memory");
      continue;
    }
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(windows);
  g_object_unref(image);
  return base::Status::OK();
}

base::Status App::ApplyWindowIcon(const std::string& variant) { return impl_->ApplyIcon(variant); }

}  // namespace tarnwick::desktop
