// Helpers of the window tests: running the main loop until something
// holds, evaluating script in a view, snapshots, reloads.
#ifndef TARNWICK_DESKTOP_SRC_WINDOW_TEST_UTIL_H_
#define TARNWICK_DESKTOP_SRC_WINDOW_TEST_UTIL_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "desktop/src/test_programs.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop::testkit {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Set by main once GTK has a display.
inline bool g_have_display = false;

// Runs the main loop until `done` holds or `limit` passes.
inline bool RunUntil(const std::function<bool()>& done, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

inline void Pump(milliseconds d) {
  RunUntil([] { return false; }, d);
}

// The text of a finished script's value, or "error: <message>".
inline std::string ResultText(JSCValue* value, GError* error) {
  std::string text;
  if (value != nullptr) {
    char* s = jsc_value_to_string(value);
    text = s != nullptr ? s : "";
    g_free(s);
    g_object_unref(value);
  } else {
    text = std::string("error: ") + (error != nullptr ? error->message : "?");
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

struct ScriptOut {
  bool done = false;
  std::string text;
};

// A wait's limit for a script or a snapshot. The answer comes as soon as
// it is ready; the limit only ends a wait for one that never comes, which
// on a loaded machine can take well over ten seconds.
inline constexpr milliseconds kAsyncLimit{60000};

// The state an asynchronous call fills, shared by the waiting caller and the
// callback: a callback that comes after the caller stopped waiting still
// writes into live memory. The callback takes ownership of `data`.
template <typename Out>
std::shared_ptr<Out>& CallbackState(gpointer data) {
  return *static_cast<std::shared_ptr<Out>*>(data);
}
template <typename Out>
gpointer NewCallbackState(const std::shared_ptr<Out>& out) {
  return new std::shared_ptr<Out>(out);
}
template <typename Out>
void DeleteCallbackState(gpointer data) {
  delete static_cast<std::shared_ptr<Out>*>(data);
}

// The script's result as text ("error: ..." when it failed).
inline std::string Eval(WebKitWebView* view, const std::string& script) {
  auto out = std::make_shared<ScriptOut>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        ScriptOut& o = *CallbackState<ScriptOut>(data);
        GError* error = nullptr;
        o.text = ResultText(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error), error);
        o.done = true;
        DeleteCallbackState<ScriptOut>(data);
      },
      NewCallbackState(out));
  if (!RunUntil([&] { return out->done; }, kAsyncLimit)) return "error: no answer from the page";
  return out->text;
}

// The result of an async function `body`, awaited, as text.
inline std::string Await(WebKitWebView* view, const std::string& body) {
  auto out = std::make_shared<ScriptOut>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        ScriptOut& o = *CallbackState<ScriptOut>(data);
        GError* error = nullptr;
        o.text = ResultText(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error),
            error);
        o.done = true;
        DeleteCallbackState<ScriptOut>(data);
      },
      NewCallbackState(out));
  if (!RunUntil([&] { return out->done; }, kAsyncLimit)) return "error: no answer from the page";
  return out->text;
}

inline std::string Uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr ? uri : "";
}

// A snapshot of the visible view, saved under the build's artifacts as
// <name>.png; nullptr when none could be taken. The caller destroys it.
inline cairo_surface_t* SavedSnapshot(WebKitWebView* view, const std::string& name) {
  struct Out {
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting
    cairo_surface_t* surface = nullptr;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        Out& o = *CallbackState<Out>(data);
        o.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        o.done = true;
        if (o.abandoned && o.surface != nullptr) {
          cairo_surface_destroy(o.surface);
          o.surface = nullptr;
        }
        DeleteCallbackState<Out>(data);
      },
      NewCallbackState(out));
  if (!RunUntil([&] { return out->done; }, kAsyncLimit)) {
    out->abandoned = true;
    return nullptr;
  }
  if (out->surface == nullptr) return nullptr;
  fs::create_directories(ArtifactsDir());
  cairo_surface_write_to_png(out->surface, (std::string(ArtifactsDir()) + "/" + name + ".png").c_str());
  cairo_surface_flush(out->surface);
  return out->surface;
}

// A saved snapshot (SavedSnapshot); true when it is not one flat colour.
inline bool SnapshotNonBlank(WebKitWebView* view, const std::string& name) {
  cairo_surface_t* surface = SavedSnapshot(view, name);
  if (surface == nullptr) return false;
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::set<uint32_t> colours;
  for (int y = 0; data != nullptr && y < h; y += 7) {
    for (int x = 0; x < w; x += 7)
      colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
  }
  cairo_surface_destroy(surface);
  return w > 0 && h > 0 && colours.size() > 20;
}

// A home for the real sidecar, whose environment comes through desktop.env:
// a home and data directory of its own, real Claude Code records unless
// `with_records` is false, and nothing that leaves the machine. Returns the
// data directory.
inline std::string RealSidecarHome(testutil::CorpusHome& home, bool with_records = true) {
  if (with_records) home.Add("claude-code/claude-code-log/real_projects", ".claude/projects");
  const std::string data_dir = home.dir().Mkdir(".tarnwick");
  home.dir().Write(".tarnwick/desktop.env", "HOME=" + home.path() + "\nTARNWICK_DATA_DIR=" + data_dir +
                                                "\nTARNWICK_PRICING_URL=http://127.0.0.1:1/\n"
                                                "TARNWICK_AUTH_TOKEN=\nCLAUDE_PROJECTS_DIR=\n");
  return data_dir;
}

// Reloads the page and waits until the new load has finished. A reload only
// starts on a later turn of the main loop, so "not loading" right after the
// call can still describe the old page.
inline bool ReloadAndWait(WebKitWebView* view, milliseconds limit) {
  bool finished = false;
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
      }),
      &finished);
  webkit_web_view_reload(view);
  const bool ok = RunUntil([&] { return finished && !webkit_web_view_is_loading(view); }, limit);
  g_signal_handler_disconnect(view, handler);
  return ok;
}

inline std::string StatusText(WebKitWebView* view) {
  return Eval(view, "document.getElementById('status').textContent");
}

}  // namespace tarnwick::desktop::testkit

#endif  // TARNWICK_DESKTOP_SRC_WINDOW_TEST_UTIL_H_
