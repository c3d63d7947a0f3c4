// The window's menu bar, stored theme and icon variant, the page's
// set_app_icon command and the update dialogs, on a virtual display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "desktop/src/app.h"
#include "desktop/src/guard.h"
#include "desktop/src/test_programs.h"
#include "desktop/src/update_test_util.h"
#include "desktop/src/window_test_util.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/fake_server.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

using namespace ::tarnwick::desktop::testkit;  // NOLINT: the window test helpers
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Each test builds AppOptions over a temporary home, gets a window from Open, drives it and reads
// back what a user would see: page styles, pixels, icons, menus, dialogs or standard error. Open
// returns once the loading page's script answers, and settings files are written before that, so
// that Setup finds them. Work in the window finishes on the GTK main loop, which the test's own
// thread has to turn; hence the tests poll with RunUntil for something that must appear, and use
// Pump for a fixed time where nothing may happen.
constexpr char kRedTheme[] =
    R"js({"color_scheme": "dark", "bg_primary": "rgb(200, 30, 30)", "bg_surface": "#202020",
        "border_default": "#303030", "text_primary": "#ffffff", "text_secondary": "#eeeeee",
        "text_muted": "#999999", "accent_blue": "#3366ff", "accent_green": "#33cc66"})js";
// Differs from the red theme only in colour scheme and first background, so the background alone
// tells which of the two was applied.
constexpr char kBlueTheme[] =
    R"js({"color_scheme": "light", "bg_primary": "rgb(20, 40, 210)", "bg_surface": "#202020",
        "border_default": "#303030", "text_primary": "#ffffff", "text_secondary": "#eeeeee",
        "text_muted": "#999999", "accent_blue": "#3366ff", "accent_green": "#33cc66"})js";

struct Rgb {
  // No real channel is negative, so a missing snapshot or icon can never pass for black or for any
  // other wanted colour.
  int r = -1, g = -1, b = -1;
};

// A pixel of the view's visible snapshot, which is saved under `name`.
Rgb SnapshotPixel(WebKitWebView* view, const std::string& name, int x, int y) {
  // The surface belongs to this function from here on; a null one yields the -1 colour, which the
  // caller's comparison then reports.
  cairo_surface_t* surface = SavedSnapshot(view, name);
  if (surface == nullptr) return {};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Rows are stride bytes apart, which may be more than four times the width. The pixel is one
  // native-endian word with red in bits 16 to 23: 0xffc81e1e gives 200, 30, 30. The caller must
  // keep x and y inside the picture.
  const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  // The pixel data goes away with the surface, so the word is copied out first.
  cairo_surface_destroy(surface);
  return {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff),
          static_cast<int>(px & 0xff)};
}

// The window's icon's pixel, or {} without an icon.
Rgb IconPixel(GtkWidget* window, int x, int y) {
  // The window keeps ownership of the icon; it must not be unreferenced here.
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window));
  if (icon == nullptr) return {};
  const int n = gdk_pixbuf_get_n_channels(icon);
  // The channel count is 3, or 4 with alpha, and red, green and blue come first either way. With
  // four channels and a row stride of 512, the point (10, 64) lies at 64 * 512 + 10 * 4 = 32808.
  const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * n;
  return {p[0], p[1], p[2]};
}

bool Same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// The message is pasted in as JavaScript source, so it may be an object literal or a bare string.
// Both outcomes of the promise become text: a reply of null reads "ok:null", and a rejection reads
// "error:" with the error's message, or the rejected value itself when it has none.
std::string Command(WebKitWebView* view, const std::string& message) {
  return Await(view,
               "return await window.webkit.messageHandlers.tarnwick.postMessage(" + message +
                   ").then(v => 'ok:' + v, e => 'error:' + (e && e.message !== undefined ? e.message : e));");
}

// The menu item of that widget name, searched through the menu bar.
GtkWidget* FindMenuItem(GtkWidget* widget, const std::string& name) {
  if (widget == nullptr) return nullptr;
  if (GTK_IS_MENU_ITEM(widget)) {
    // GTK returns the type's name for a widget that was never named, so an item can be found only
    // if the menu gave it a name of its own.
    const char* n = gtk_widget_get_name(widget);
    if (n != nullptr && name == n) return widget;
    // A submenu is attached to its item and is not among the item's container children, so the
    // walk below would miss it.
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (GtkWidget* found = FindMenuItem(sub, name)) return found;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The list is newly made and is freed below; the widgets in it are borrowed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  // The loop ends on the first match instead of returning, so the list is freed on either outcome.
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    found = FindMenuItem(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

// The labels of a menu's items ("-" for a separator), mnemonics removed.
std::vector<std::string> MenuLabels(GtkWidget* window, const std::string& top) {
  std::vector<std::string> out;
  // The walk calls itself, which a lambda held in auto could not do by name; the std::function is
  // captured by reference for that.
  std::function<GtkWidget*(GtkWidget*)> bar = [&](GtkWidget* w) -> GtkWidget* {
    if (GTK_IS_MENU_BAR(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = bar(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
  };
  GtkWidget* menubar = bar(window);
  if (menubar == nullptr) return out;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(menubar));
  for (GList* t = tops; t != nullptr; t = t->next) {
    // The top label is compared as stored, with its underscores if it has any; only the labels
    // inside the menu are stripped.
    if (gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)) != top) continue;
    GList* items =
        gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
    for (GList* i = items; i != nullptr; i = i->next) {
      // Separators are menu items too, so they are told apart before a label is read.
      if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
        out.push_back("-");
        continue;
      }
      std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      // Every underscore goes, not just the mnemonic's: "_Quit" becomes "Quit", and a literal
      // underscore would be lost as well.
      label.erase(std::remove(label.begin(), label.end(), '_'), label.end());
      out.push_back(label);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return out;
}

// The update dialogs now shown, by title.
std::vector<GtkWidget*> Dialogs(const std::string& title) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    // Hidden dialogs do not count, so an answered one is gone from the result as soon as it is no
    // longer visible.
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    // The pointers are borrowed and may dangle once the main loop has run, so the tests ask again
    // instead of keeping them.
    if (t != nullptr && title == t) out.push_back(GTK_WIDGET(w->data));
  }
  g_list_free(all);
  return out;
}

std::string DialogText(GtkWidget* dialog) {
  gchar* text = nullptr;
  // g_object_get hands out a copy of the text, which has to be freed; the closing null ends the
  // property list.
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Standard error written meanwhile, through a file.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    // Text still buffered belongs to the old target and must leave before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), 2);
    // Descriptor 2 is a duplicate that stays open on the file, so closing the stream does not end
    // the capture.
    std::fclose(f);
  }
  // Puts standard error back, then reads the file. A later call finds saved_ at -1 and only reads
  // again.
  std::string Take() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return testutil::ReadFile(path_);
  }
  // Restores standard error even when a failed ASSERT leaves the test before Take was called.
  ~StderrCapture() { Take(); }

 private:
  std::string path_;
  int saved_ = -1;
};

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(g_have_display, "no display: the window tests run under xvfb-run");
  }

  // The script has one fixed name, so a second call in the same test replaces the first one's
  // program. The executable bit is needed because the file is started directly.
  std::string FakeSidecar(const std::string& body) {
    const std::string path = dir_.Write("fake-tarnwick", "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  AppOptions Options() {
    AppOptions o;
    o.home = dir_.Mkdir("home");
    // With exec, sleep takes over the shell's pid, so stopping the sidecar's pid stops the sleep
    // itself and leaves no child behind.
    o.sidecar_program = FakeSidecar("exec sleep 60\n");
    o.stop_grace = milliseconds(2000);
    // The variant icons are taken from the source tree, under desktop/icons/variants, and not from
    // the test program's own folder.
    o.resource_dir = testutil::SourceDir() + "/desktop";
    return o;
  }

  // Returns null only when the window could not be made, so callers assert on the pointer. A page
  // that is not ready within 20 seconds fails the test, but the window is still returned.
  std::unique_ptr<App> Open(AppOptions options) {
    base::Result<std::unique_ptr<App>> app = App::Create(std::move(options));
    EXPECT_TRUE(app.ok()) << app.status().message();
    if (!app.ok()) return nullptr;
    WebKitWebView* view = (*app)->view();
    EXPECT_TRUE(
        RunUntil([&] { return Eval(view, "typeof window.__setStatus") == "function"; }, milliseconds(20000)));
    return std::move(app).value();
  }

  // Outlives the App, a local of the test body, so the home is still there while the window
  // closes.
  testutil::TempDir dir_{"desktop-look"};
};

TEST_F(LookTest, StoredThemeColoursTheLoadingPage) {
  struct Case {
    const char* name;
    // Files under the home, and desktop.env's text.
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_bg;
    Rgb near;
  };
  const std::string data_dir = dir_.File("elsewhere");
  // The second case stores red in the default place and blue in the folder desktop.env names;
  // seeing blue proves that the named folder wins. Its "../elsewhere" path is relative to the home
  // and so lands in data_dir.
  const Case cases[] = {
      {"in ~/.tarnwick",
       {{".tarnwick/desktop-settings.json", std::string(R"({"loading_theme": )") + kRedTheme + "}"}},
       "rgb(200, 30, 30)",
       {200, 30, 30}},
      {"in the data directory desktop.env names",
       {{".tarnwick/desktop-settings.json", std::string(R"({"loading_theme": )") + kRedTheme + "}"},
        {".tarnwick/desktop.env", "TARNWICK_DATA_DIR=" + data_dir + "\n"},
        {"../elsewhere/desktop-settings.json", std::string(R"({"loading_theme": )") + kBlueTheme + "}"}},
       "rgb(20, 40, 210)",
       {20, 40, 210}},
  };
  for (const Case& c : cases) {
    // Options makes the home folder afresh, which the previous round removed, so it must come
    // before the writes.
    AppOptions o = Options();
    for (const auto& [rel, text] : c.files) dir_.Write("home/" + rel, text);
    std::unique_ptr<App> app = Open(o);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->Setup().ok());
    WebKitWebView* view = app->view();
    EXPECT_TRUE(RunUntil(
        [&] { return Eval(view, "document.documentElement.style.getPropertyValue('--bg-1')") == c.want_bg; },
        milliseconds(10000)))
        << c.name;
    // The style property is set before the view has painted it; the snapshot needs the painted
    // frame.
    Pump(milliseconds(800));
    // The top left corner shows the first background colour.
    const Rgb px = SnapshotPixel(view, std::string("theme-") + (c.near.r > 100 ? "red" : "blue"), 3, 3);
    // The tolerance of 40 allows for colours that are not drawn exactly. A missing snapshot still
    // fails: its -1 is 201 away from the red case's 200, and 211 from the blue case's 210.
    EXPECT_NEAR(px.r, c.near.r, 40) << c.name;
    EXPECT_NEAR(px.g, c.near.g, 40) << c.name;
    EXPECT_NEAR(px.b, c.near.b, 40) << c.name;
    app.reset();
    // A desktop.env left behind would send the check after the loop to the blue theme instead of
    // the incomplete one.
    std::filesystem::remove_all(dir_.File("home"));
  }

  // A theme with a missing key colours nothing.
  AppOptions o = Options();
  dir_.Write("home/.tarnwick/desktop-settings.json", R"({"loading_theme": {"color_scheme": "dark"}})");
  std::unique_ptr<App> app = Open(o);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Setup().ok());
  // Nothing is expected to change, so there is nothing to wait for; the pause gives a wrongly
  // applied theme time to show.
  Pump(milliseconds(500));
  EXPECT_EQ(Eval(app->view(), "document.documentElement.style.getPropertyValue('--bg-1')"), "");
}

TEST_F(LookTest, StoredVariantSetsTheWindowIcon) {
  const Rgb grape{0x7b, 0x3f, 0xa0};
  struct Case {
    const char* name;
    std::string settings;
    bool icon;
    std::string log;
  };
  const Case cases[] = {
      {"grape", R"({"icon_variant": "grape"})", true, ""},
      {"classic", R"({"icon_variant": "classic"})", false, ""},
      {"no file", "", false, ""},
      {"not a variant", R"({"icon_variant": "neon"})", false,
       "[tarnwick] could not apply icon variant \"neon\": unknown icon variant: neon\n"},
  };
  for (const Case& c : cases) {
    AppOptions o = Options();
    // An empty text stands for no settings file at all.
    if (!c.settings.empty()) dir_.Write("home/.tarnwick/desktop-settings.json", c.settings);
    std::unique_ptr<App> app = Open(o);
    ASSERT_TRUE(app);
    // Capturing starts after Open, so only what Setup writes is compared. The match is exact: any
    // extra line fails the case.
    StderrCapture err(dir_.File("stderr.txt"));
    ASSERT_TRUE(app->Setup().ok());
    EXPECT_EQ(err.Take(), c.log) << c.name;
    if (c.icon) {
      GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(app->window()));
      ASSERT_NE(icon, nullptr) << c.name;
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);
      EXPECT_TRUE(Same(IconPixel(app->window(), 10, 64), grape)) << c.name;
    } else {
      // An unknown variant is only logged; Setup has already returned ok above, and the window
      // stays without an icon.
      EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(app->window())), nullptr) << c.name;
    }
    app.reset();
    std::filesystem::remove_all(dir_.File("home"));
  }

  // A variant whose image is missing names the path it looked at.
  AppOptions o = Options();
  o.resource_dir = dir_.Mkdir("no-icons");
  std::unique_ptr<App> app = Open(o);
  ASSERT_TRUE(app);
  base::Status st = app->ApplyWindowIcon("slate");
  // Only the start of the message is checked, since the cause after the path is not this test's
  // concern.
  EXPECT_THAT(st.message(),
              HasSubstr("load icon image " + dir_.File("no-icons/icons/variants/slate/128x128.png") + ": "));
  EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(app->window())), nullptr);
}

TEST_F(LookTest, APickInThePageChangesTheIconAtOnce) {
  // A stand-in for the local server: its version answer and a page.
  testutil::FakeServer server;
  server.server().Get("/api/v1/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"v0.9.3","commit":"abc","build_date":"now"})", "application/json");
  });
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>local</title><p>settings</p>", "text/html");
  });
  ASSERT_TRUE(server.Start());
  AppOptions o = Options();
  // The port is known only after the server has started. The script prints the line that announces
  // the address, then stays alive as a running sidecar would.
  o.sidecar_program =
      FakeSidecar("echo 'tarnwick v0.9.3 listening at http://127.0.0.1:" + std::to_string(server.port()) +
                  " (started in 1ms)'\nexec sleep 60\n");
  std::unique_ptr<App> app = Open(o);
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();

  // The application's own page may send the command.
  EXPECT_EQ(Command(view, "{command: 'set_app_icon', variant: 'midnight'}"), "ok:null");
  EXPECT_TRUE(Same(IconPixel(app->window(), 10, 64), Rgb{0x1e, 0x2a, 0x4a}));
  // On the loading page this command is "not found"; on the local server's page, below, the same
  // command is "not allowed".
  EXPECT_EQ(Command(view, "{command: 'open_path', path: '/'}"), "error:command open_path not found");

  ASSERT_TRUE(app->Setup().ok());
  const std::string local = "http://127.0.0.1:" + std::to_string(server.port()) + "/?desktop=1";
  // The address can change before the page has finished loading, so both are awaited.
  ASSERT_TRUE(
      RunUntil([&] { return Uri(view) == local && !webkit_web_view_is_loading(view); }, milliseconds(20000)))
      << Uri(view);
  ASSERT_TRUE(RunUntil([&] { return Eval(view, "document.title") == "local"; }, milliseconds(10000)));

  struct Case {
    const char* message;
    std::string want;
    Rgb icon;
  };
  const Rgb forest{0x2e, 0x7d, 0x32};
  // The cases run in order on one window, and each names the icon expected afterwards. Refused
  // commands must leave forest in place, and so does classic, which is accepted but sets nothing.
  // "Grape" and " grape" show that names are matched exactly, without folding case or trimming.
  const Case cases[] = {
      {"{command: 'set_app_icon', variant: 'forest'}", "ok:null", forest},
      {"{command: 'set_app_icon', variant: 'Grape'}", "error:unknown icon variant: Grape", forest},
      {"{command: 'set_app_icon', variant: ' grape'}", "error:unknown icon variant:  grape", forest},
      {"{command: 'set_app_icon'}",
       "error:invalid args `variant` for command `set_app_icon`: a text is required", forest},
      {"{command: 'set_app_icon', variant: 7}",
       "error:invalid args `variant` for command `set_app_icon`: a text is required", forest},
      {"{command: 'open_path', path: '/etc'}", "error:command open_path not allowed", forest},
      {"'set_app_icon'", "error:command (none) not allowed", forest},
      {"{command: 'set_app_icon', variant: 'classic'}", "ok:null", forest},
      {"{command: 'set_app_icon', variant: 'sunset'}", "ok:null", Rgb{0xf4, 0x74, 0x2b}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(view, c.message), c.want) << c.message;
    EXPECT_TRUE(Same(IconPixel(app->window(), 10, 64), c.icon)) << c.message;
  }
  // The window goes first, so it never faces a server that has stopped.
  app.reset();
  server.Stop();
}

TEST_F(LookTest, MenuBarAndItsEditItems) {
  // Setup is not called: the menus are expected to be there as soon as the window is open.
  std::unique_ptr<App> app = Open(Options());
  ASSERT_TRUE(app);
  EXPECT_THAT(MenuLabels(app->window(), "File"),
              ::testing::ElementsAre("About Tarnwick", "-", "Check for Updates...", "-", "Quit"));
  EXPECT_THAT(MenuLabels(app->window(), "Edit"),
              ::testing::ElementsAre("Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"));

  // Select All and Copy put the focused field's text on the clipboard;
  // Paste puts it into another field.
  WebKitWebView* view = app->view();
  // The edit items act on the focused field, so both the view in the window and the input in the
  // page need the focus.
  gtk_widget_grab_focus(GTK_WIDGET(view));
  Eval(view,
       "var a = document.createElement('input'); a.id = 'a'; a.value = 'copied text'; "
       "var b = document.createElement('input'); b.id = 'b'; "
       "document.body.appendChild(a); document.body.appendChild(b); a.focus(); 0");
  // Text left by an earlier owner must not satisfy the check below.
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Select All and Copy through their shortcuts, Paste from the menu.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(app->window()), GDK_KEY_a, GDK_CONTROL_MASK));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(app->window()), GDK_KEY_c, GDK_CONTROL_MASK));
  std::string clip;
  EXPECT_TRUE(RunUntil(
      [&] {
        // The copy arrives some time after the shortcut, hence the polling. The returned text is a
        // fresh allocation, or null while the clipboard has none.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        clip = text != nullptr ? text : "";
        g_free(text);
        return clip == "copied text";
      },
      milliseconds(5000)))
      << clip;
  Eval(view, "document.getElementById('b').focus(); 0");
  // Looks the item up by its widget name, not by its label.
  gtk_menu_item_activate(GTK_MENU_ITEM(FindMenuItem(app->window(), "paste")));
  EXPECT_TRUE(RunUntil([&] { return Eval(view, "document.getElementById('b').value") == "copied text"; },
                       milliseconds(5000)))
      << Eval(view, "document.getElementById('b').value");
  // The other edit items have their shortcuts too.
  for (guint key : {GDK_KEY_z, GDK_KEY_y, GDK_KEY_x, GDK_KEY_v})
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(app->window()), key, GDK_CONTROL_MASK)) << key;
}

TEST_F(LookTest, ManualUpdateCheckShowsItsDialogs) {
  TW_REQUIRE_PREREQ(HaveMinisign(), "minisign is not installed");
  SigningKey key = SigningKey::Make(dir_, "release");
  FakeReleaseService service;
  service.SetDocument(R"({"version": "0.9.3", "url": "http://127.0.0.1:1/x", "signature": "eA=="})");
  AppOptions o = Options();
  o.update.endpoint = service.Endpoint();
  o.update.public_key = key.PublicKeyText();
  o.update.allow_loopback_http = true;
  o.update.app_dir = dir_.Mkdir("apps/Tarnwick");
  std::unique_ptr<App> app = Open(o);
  ASSERT_TRUE(app);

  // The check runs on its own thread and the call returns before any dialog exists, so the dialog
  // is polled for.
  app->CheckForUpdates();
  ASSERT_TRUE(RunUntil([] { return Dialogs("No Updates Available").size() == 1; }, milliseconds(15000)));
  EXPECT_EQ(DialogText(Dialogs("No Updates Available")[0]), "You're running the latest version.");
  // Answers the dialog as a click on its button would.
  gtk_dialog_response(GTK_DIALOG(Dialogs("No Updates Available")[0]), GTK_RESPONSE_OK);
  // The first round has to be over before the next check starts, or that one would meet it.
  EXPECT_TRUE(RunUntil([] { return Dialogs("No Updates Available").empty(); }, milliseconds(5000)));

  // A newer release is asked about; Cancel downloads nothing.
  service.SetDocument(R"({"version": "0.9.4", "url": ")" + service.FileUrl("x.tar.gz") +
                      R"(", "signature": "eA=="})");
  app->CheckForUpdates();
  ASSERT_TRUE(RunUntil([] { return Dialogs("Update Available").size() == 1; }, milliseconds(15000)));
  EXPECT_EQ(DialogText(Dialogs("Update Available")[0]),
            "Version 0.9.4 is available. Would you like to download and install it?");
  // A second check while the first waits is turned away.
  app->CheckForUpdates();
  ASSERT_TRUE(RunUntil([] { return Dialogs("Update Check").size() == 1; }, milliseconds(15000)));
  EXPECT_EQ(DialogText(Dialogs("Update Check")[0]), "An update check is already in progress.");
  gtk_dialog_response(GTK_DIALOG(Dialogs("Update Check")[0]), GTK_RESPONSE_OK);
  // The question was left open until now on purpose: it is what keeps the first check in progress
  // while the second is refused.
  gtk_dialog_response(GTK_DIALOG(Dialogs("Update Available")[0]), GTK_RESPONSE_CANCEL);
  // Gives a wrongly started download time to reach the service before the count is read.
  Pump(milliseconds(500));
  EXPECT_EQ(service.downloads(), 0);
  EXPECT_TRUE(Dialogs("Update Available").empty());
  EXPECT_TRUE(Dialogs("Update Failed").empty());
}

TEST_F(LookTest, AboutOpensThePagesAboutView) {
  TW_REQUIRE_PREREQ(
      std::filesystem::exists(testutil::CorpusPath("claude-code/claude-code-log/real_projects")),
      "the shared corpus is missing");
  testutil::CorpusHome home;
  RealSidecarHome(home);
  // The fake sidecar and empty home that Options sets up are replaced by the real program and the
  // corpus home.
  AppOptions o = Options();
  o.sidecar_program = TarnwickBinary();
  o.home = home.path();
  std::unique_ptr<App> app = Open(o);
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  GtkWidget* about = FindMenuItem(app->window(), "about");
  ASSERT_NE(about, nullptr);
  // On the loading page About shows nothing.
  gtk_menu_item_activate(GTK_MENU_ITEM(about));
  // A page change would take a moment, so the address is compared only after a pause.
  Pump(milliseconds(300));
  EXPECT_EQ(Uri(view), kLoadingPageUrl);

  ASSERT_TRUE(app->Setup().ok());
  ASSERT_TRUE(
      RunUntil([&] { return Uri(view).find("?desktop=1") != std::string::npos; }, milliseconds(90000)))
      << Uri(view);
  // The address changes before the application has drawn itself; About is chosen only once its
  // shell exists.
  ASSERT_TRUE(RunUntil([&] { return Eval(view, "document.querySelector('.shell') !== null") == "true"; },
                       milliseconds(30000)));
  // Makes sure the view found later was opened by the menu item and was not there already.
  EXPECT_EQ(Eval(view, "document.querySelector('.about') === null"), "true");
  gtk_menu_item_activate(GTK_MENU_ITEM(about));
  ASSERT_TRUE(RunUntil(
      [&] {
        // The empty object stands in while the element is absent, so polling reads undefined
        // instead of throwing.
        return Eval(view, "(document.querySelector('.about .wordmark') || {}).textContent") == "Tarnwick";
      },
      milliseconds(10000)))
      << Eval(view, "document.body.innerText.slice(0, 300)");
  Pump(milliseconds(800));
  EXPECT_TRUE(SnapshotNonBlank(view, "about"));
  app->Shutdown();
}

}  // namespace
}  // namespace tarnwick::desktop
