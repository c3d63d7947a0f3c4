// The window on a virtual display (the tests run under xvfb-run): the
// loading page and its script interface, the real `tarnwick` as sidecar on
// a home of its own with real Claude Code records, the guard's hand-off to
// a recording xdg-open, an early sidecar exit, and the stop at the end.
#include "desktop/src/app.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/src/guard.h"
#include "desktop/src/test_programs.h"
#include "desktop/src/window_close_test_util.h"
#include "desktop/src/window_test_util.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

namespace fs = std::filesystem;
using namespace ::tarnwick::desktop::testkit;  // NOLINT: the window test helpers
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(g_have_display, "no display: the window tests run under xvfb-run");
  }

  std::unique_ptr<App> Open(AppOptions options) {
    if (options.home == std::nullopt) options.home = dir_.Mkdir("home");
    base::Result<std::unique_ptr<App>> app = App::Create(std::move(options));
    EXPECT_TRUE(app.ok()) << app.status().message();
    if (!app.ok()) return nullptr;
    WebKitWebView* view = (*app)->view();
    EXPECT_TRUE(RunUntil([&] { return !webkit_web_view_is_loading(view) && Uri(view) == kLoadingPageUrl; },
                         milliseconds(20000)))
        << Uri(view);
    // "Not loading" can come before the first load has begun; the page's
    // script having run says it is in.
    EXPECT_TRUE(
        RunUntil([&] { return Eval(view, "typeof window.__setStatus") == "function"; }, milliseconds(20000)));
    return std::move(app).value();
  }

  // The window with the real program as its sidecar on `home`, set up.
  std::unique_ptr<App> OpenWithRealSidecar(const testutil::CorpusHome& home) {
    AppOptions options;
    options.sidecar_program = TarnwickBinary();
    options.home = home.path();
    std::unique_ptr<App> app = Open(options);
    if (app) {
      EXPECT_TRUE(app->Setup().ok());
    }
    return app;
  }

  // A sidecar made of a shell script.
  std::string FakeSidecar(const std::string& body) {
    const std::string path = dir_.Write("fake-tarnwick", "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  testutil::TempDir dir_{"tarnwick-desktop"};
};

TEST_F(WindowTest, OpensFullSizeOnTheLoadingPage) {
  AppOptions options;
  std::unique_ptr<App> app = Open(options);
  ASSERT_TRUE(app);
  GtkWindow* window = GTK_WINDOW(app->window());
  EXPECT_STREQ(gtk_window_get_title(window), "Tarnwick");
  EXPECT_STREQ(gtk_widget_get_name(app->window()), "main");
  int w = 0, h = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        gtk_window_get_size(window, &w, &h);
        return w == kWindowWidth && h == kWindowHeight;
      },
      milliseconds(5000)))
      << w << "x" << h;
  // Smaller than the minimum is refused.
  gtk_window_resize(window, 800, 600);
  Pump(milliseconds(300));
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, kMinWindowWidth);
  EXPECT_GE(h, kMinWindowHeight);

  // The page's script ran: its hash admitted it.
  EXPECT_EQ(Eval(app->view(), "typeof window.__setStage + ' ' + typeof window.__setStatus"),
            "function function");
  EXPECT_EQ(Eval(app->view(), "document.title"), "Tarnwick");
  Eval(app->view(), "window.__setStage(1)");
  Pump(milliseconds(1500));
  EXPECT_TRUE(SnapshotNonBlank(app->view(), "loading-stage-1"));
}

// The window appears with the loading page in it: no frame of an empty
// view comes before the page.
TEST_F(WindowTest, TheFirstFrameIsTheLoadingPage) {
  AppOptions options;
  options.home = dir_.Mkdir("home");
  base::Result<std::unique_ptr<App>> created = App::Create(std::move(options));
  ASSERT_TRUE(created.ok()) << created.status().message();
  std::unique_ptr<App> app = std::move(created).value();
  EXPECT_FALSE(gtk_widget_get_mapped(app->window()));
  struct Seen {
    WebKitWebView* view;
    bool mapped = false;
    bool page_in = false;
    std::string uri{};
  } seen{app->view()};
  g_signal_connect(app->window(), "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Seen*>(data);
                     s->mapped = true;
                     s->page_in = !webkit_web_view_is_loading(s->view);
                     s->uri = Uri(s->view);
                   }),
                   &seen);
  ASSERT_TRUE(RunUntil([&] { return seen.mapped; }, milliseconds(20000)));
  EXPECT_TRUE(seen.page_in);
  EXPECT_EQ(seen.uri, kLoadingPageUrl);
  g_signal_handlers_disconnect_by_data(app->window(), &seen);
  EXPECT_TRUE(SnapshotNonBlank(app->view(), "loading-first-frame"));
}

TEST_F(WindowTest, PolicyAdmitsOnlyTheHashedScriptAndEachLoadHasItsNonce) {
  std::unique_ptr<App> app = Open({});
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  // The style element carries the nonce of its serving; a reload brings a new one.
  const std::string first = Eval(view, "document.querySelector('style').nonce");
  EXPECT_GE(first.size(), 22u) << first;
  EXPECT_EQ(Eval(view, "getComputedStyle(document.body).overflow"), "hidden") << "the nonced style applies";
  ASSERT_TRUE(ReloadAndWait(view, milliseconds(20000)));
  const std::string second = Eval(view, "document.querySelector('style').nonce");
  EXPECT_GE(second.size(), 22u);
  EXPECT_NE(first, second);
  // A script the policy does not name does not run.
  Eval(view,
       "window.__injected = 'no'; var s = document.createElement('script'); s.textContent = "
       "\"window.__injected = "
       "'yes'\"; document.body.appendChild(s); 0");
  EXPECT_EQ(Eval(view, "window.__injected"), "no");
}

TEST_F(WindowTest, StagesAndStatusLines) {
  std::unique_ptr<App> app = Open({});
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  auto bar = [&] {
    return Eval(view, "document.getElementById('progress').style.getPropertyValue('--progress')");
  };
  auto fresh = [&] { EXPECT_TRUE(ReloadAndWait(view, milliseconds(20000))); };
  struct Case {
    const char* name;
    const char* script;
    const char* want_bar;
  };
  // The page stands at stage 0 (8 %) from its first frame.
  const Case cases[] = {
      {"no argument", "__setStage()", "8%"},
      {"text that is no number", "__setStage('abc')", "8%"},
      {"infinity", "__setStage(Infinity)", "8%"},
      {"a numeric text", "__setStage('2')", "95%"},
      {"above the last stage", "__setStage(5)", "95%"},
      {"below the first", "__setStage(-3)", "8%"},
      {"a fraction", "__setStage(1.7)", "33%"},
      {"never back a stage", "__setStage(2); __setStage(1)", "95%"},
      {"the same stage again", "__setStage(2); __setStage(2)", "95%"},
      {"a sync tick moves the bar", "__setStatus('12/100 sessions (12%)')", "39.84%"},
      {"never back within the band",
       "__setStatus('12/100 sessions (12%)'); __setStatus('10/100 sessions (10%)')", "39.84%"},
      {"stage 1 after sync progress", "__setStatus('50/100 sessions (50%)'); __setStage(1)", "61.5%"},
      {"another shape moves nothing", "__setStatus('done (50%)')", "8%"},
      {"after stage 2 sync ticks leave the bar", "__setStage(2); __setStatus('99/100 sessions (99%)')",
       "95%"},
  };
  for (const Case& c : cases) {
    fresh();
    Eval(view, std::string(c.script) + "; 0");
    EXPECT_EQ(bar(), c.want_bar) << c.name;
  }

  // Status lines: a forced line cross-fades, sync ticks within 1.2 s replace
  // the text in place, an equal text changes nothing. The page decides by
  // the time between calls, and the old line leaves the page 600 ms after it
  // fades, so the whole sequence runs in one script: round trips to a busy
  // web process would stretch it past both.
  fresh();
  const std::string observed = Eval(view, R"js(
    (function () {
      var current = function () { return document.querySelector('#status .status-line:not(.exiting)'); };
      var live = function () { return document.querySelectorAll('#status .status-line:not(.exiting)').length; };
      var out = [];
      __setStatus('Starting database and syncing sessions...');
      var born = current().dataset.bornAt;
      __setStatus('1/10 sessions (10%)');
      __setStatus('2/10 sessions (20%)');
      out.push(current().textContent, current().dataset.bornAt === born, live());
      current().dataset.mark = 'tick';
      __setStatus('Connecting to interface...');
      var tick = document.querySelector('[data-mark=tick]');
      out.push(current().textContent, String(current().dataset.mark), tick !== null && tick.classList.contains('exiting'));
      var before = current().dataset.bornAt;
      __setStatus('Connecting to interface...');
      out.push(current().dataset.bornAt === before, live());
      return out.join('|');
    })())js");
  EXPECT_EQ(observed,
            "2/10 sessions (20%)|true|1"                  // ticks replace the text in place
            "|Connecting to interface...|undefined|true"  // a forced line replaces a young tick, which fades
            "|true|1")                                    // an equal text changes nothing
      << observed;
}

TEST_F(WindowTest, EarlySidecarExitIsShown) {
  AppOptions options;
  options.sidecar_program = FakeSidecar("echo 'fatal: cannot open the index' >&2\nexit 1\n");
  std::unique_ptr<App> app = Open(options);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Setup().ok());
  EXPECT_TRUE(
      RunUntil([&] { return StatusText(app->view()) == "Tarnwick backend exited before startup completed."; },
               milliseconds(15000)))
      << StatusText(app->view());
  EXPECT_EQ(app->state().RecordedPort(), std::nullopt);
  EXPECT_TRUE(RunUntil(
      [&] {
        return Eval(app->view(), "document.getElementById('failure-reason').textContent") ==
               "fatal: cannot open the index";
      },
      milliseconds(5000)));

  // Quit on the page closes the window; the App is left to destroy nothing twice.
  Eval(app->view(), "document.getElementById('failure-quit').click(); 0");
  EXPECT_TRUE(RunUntil([&] { return app->window() == nullptr; }, milliseconds(10000)));
}

// The real program as the sidecar, with a folder where its index file
// belongs (an unreadable file would be moved aside and rebuilt): it ends with
// its fatal line, which the loading page shows with where its log is. With
// the folder gone, Retry starts it again and the window reaches the
// application.
TEST_F(WindowTest, AFailingSidecarShowsItsFatalLineAndRetryStartsItAgain) {
  testutil::CorpusHome home;
  const std::string data_dir = RealSidecarHome(home, /*with_records=*/false);
  const std::string index = home.dir().Mkdir(".tarnwick/sessions.db");
  std::unique_ptr<App> app = OpenWithRealSidecar(home);
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  ASSERT_TRUE(RunUntil(
      [&] {
        return Eval(view, "document.getElementById('failure-reason').textContent").rfind("fatal: ", 0) == 0;
      },
      milliseconds(60000)))
      << StatusText(view);
  // The line before it fades out within a second.
  EXPECT_TRUE(
      RunUntil([&] { return StatusText(view) == "Tarnwick backend exited before startup completed."; },
               milliseconds(5000)))
      << StatusText(view);
  EXPECT_THAT(Eval(view, "document.getElementById('failure-reason').textContent"),
              ::testing::StartsWith("fatal: opening database: "));
  EXPECT_EQ(Eval(view, "document.getElementById('failure-log').textContent"),
            "Its log: " + data_dir + "/debug.log");
  EXPECT_EQ(Eval(view, "document.getElementById('failure-retry').hidden"), "false");
  Pump(milliseconds(600));
  EXPECT_TRUE(SnapshotNonBlank(view, "loading-failed"));

  fs::remove_all(index);
  Eval(view, "document.getElementById('failure-retry').click(); 0");
  ASSERT_TRUE(
      RunUntil([&] { return Uri(view).find("?desktop=1") != std::string::npos; }, milliseconds(90000)))
      << Uri(view) << " / " << StatusText(view);
  app->Shutdown();
}

// The real program with a data directory that is a plain file: it cannot
// even read its configuration, and says so in its one "fatal: " line; the
// page shows that line, says that no log was written (the named one would
// lie inside the file), and hides the progress bar. Retry takes the
// failure off the page at once, and the new attempt fails the same way.
TEST_F(WindowTest, AStartThatWroteNoLogSaysSoAndRetryClearsTheFailure) {
  testutil::CorpusHome home;
  const std::string data_file = home.dir().Write("datafile", "x");
  home.dir().Mkdir(".tarnwick");
  home.dir().Write(".tarnwick/desktop.env", "HOME=" + home.path() + "\nTARNWICK_DATA_DIR=" + data_file +
                                                "\nTARNWICK_PRICING_URL=http://127.0.0.1:1/\n");
  std::unique_ptr<App> app = OpenWithRealSidecar(home);
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  const std::string want =
      "fatal: loading config: loading config file: open " + data_file + "/config.toml: not a directory";
  auto reason = [&] { return Eval(view, "document.getElementById('failure-reason').textContent"); };
  ASSERT_TRUE(RunUntil([&] { return reason() == want; }, milliseconds(60000))) << reason();
  EXPECT_EQ(Eval(view, "document.getElementById('failure-log').textContent"), "It wrote no log.");
  EXPECT_EQ(Eval(view, "getComputedStyle(document.getElementById('progress')).display"), "none");
  Pump(milliseconds(600));
  EXPECT_TRUE(SnapshotNonBlank(view, "loading-failed-no-log"));

  EXPECT_EQ(Eval(view,
                 "document.getElementById('failure-retry').click();"
                 "document.getElementById('reveal').hasAttribute('data-failed') + '|' +"
                 "document.getElementById('failure-reason').textContent + '|' +"
                 "getComputedStyle(document.getElementById('failure')).display"),
            "false||none");
  EXPECT_TRUE(RunUntil([&] { return reason() == want; }, milliseconds(60000))) << reason();
  app->Shutdown();
}

TEST_F(WindowTest, ReadyLineWithoutAnAnsweringServerShowsTheFailure) {
  AppOptions options;
  // Announces a port nothing listens on, then stays.
  options.sidecar_program =
      FakeSidecar("echo 'tarnwick v0.9.3 listening at http://127.0.0.1:1 (started in 1ms)'\nexec sleep 60\n");
  options.probe_wait = milliseconds(1500);
  options.stop_grace = milliseconds(2000);
  std::unique_ptr<App> app = Open(options);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Setup().ok());
  EXPECT_TRUE(
      RunUntil([&] { return StatusText(app->view()) == "Tarnwick backend did not start within 60 seconds."; },
               milliseconds(15000)))
      << StatusText(app->view());
  EXPECT_EQ(Uri(app->view()), kLoadingPageUrl);
  EXPECT_EQ(app->state().RecordedPort(), 1);
}

TEST_F(WindowTest, StartupHintWhenNothingIsPrinted) {
  AppOptions options;
  options.sidecar_program = FakeSidecar("echo 'only on standard error' >&2\nexec sleep 60\n");
  options.hint_delay = milliseconds(1000);
  options.stop_grace = milliseconds(2000);
  std::unique_ptr<App> app = Open(options);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Setup().ok());
  EXPECT_TRUE(
      RunUntil([&] { return StatusText(app->view()).rfind("Waiting for Tarnwick to start.", 0) == 0; },
               milliseconds(10000)))
      << StatusText(app->view());
}

TEST_F(WindowTest, RealSidecarShowsTheSessionsAndStopsOnRequest) {
  TW_REQUIRE_PREREQ(fs::exists(testutil::CorpusPath("claude-code/claude-code-log/real_projects")),
                    "the shared corpus is missing");
  testutil::CorpusHome home;
  const std::string data_dir = RealSidecarHome(home);
  // A recording xdg-open first on PATH.
  const std::string record = dir_.File("opened.txt");
  const std::string stub = dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + record + "\n");
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.File("bin") + ":" + old_path).c_str(), 1);

  std::unique_ptr<App> app = OpenWithRealSidecar(home);
  ASSERT_TRUE(app);
  WebKitWebView* view = app->view();
  ASSERT_TRUE(
      RunUntil([&] { return Uri(view).find("?desktop=1") != std::string::npos; }, milliseconds(90000)))
      << Uri(view) << " / " << StatusText(view);
  const std::optional<uint16_t> port = app->state().RecordedPort();
  ASSERT_TRUE(port);
  EXPECT_EQ(Uri(view), "http://127.0.0.1:" + std::to_string(*port) + "/?desktop=1");
  const std::string state_file = data_dir + "/server." + std::to_string(*port) + ".json";
  EXPECT_TRUE(fs::exists(state_file));

  ASSERT_TRUE(RunUntil(
      [&] {
        return std::atoi(
                   Eval(view, "document.querySelectorAll('[aria-label=\"Sessions\"] .row').length").c_str()) >
               0;
      },
      milliseconds(30000)))
      << Eval(view, "document.body.innerText.slice(0, 400)");
  Pump(milliseconds(500));
  EXPECT_TRUE(SnapshotNonBlank(view, "sessions"));

  // Outside links go to the browser; the window stays. Each one is followed
  // only once the one before it was decided: a click made while the view
  // still decides on the navigation before may never reach the policy.
  const std::string here = Uri(view);
  auto opened_so_far = [&](std::string_view what) {
    return RunUntil([&] { return testutil::ReadFile(record).find(what) != std::string::npos; },
                    milliseconds(20000));
  };
  Eval(view,
       "var a = document.createElement('a'); a.href = 'https://example.com/from-link'; "
       "document.body.appendChild(a); "
       "a.click(); 0");
  ASSERT_TRUE(opened_so_far("/from-link")) << testutil::ReadFile(record);
  Eval(view,
       "var b = document.createElement('a'); b.href = 'https://example.com/new-window'; b.target = '_blank'; "
       "document.body.appendChild(b); b.click(); 0");
  ASSERT_TRUE(opened_so_far("/new-window")) << testutil::ReadFile(record);
  Eval(view, "location.href = 'tel:+15551234'; 0");
  Eval(view, "location.href = 'file:///etc/passwd'; 0");
  Eval(view, "location.href = 'mailto:someone@example.com'; 0");
  ASSERT_TRUE(opened_so_far("mailto:")) << testutil::ReadFile(record);
  Pump(milliseconds(500));
  const std::string opened = testutil::ReadFile(record);
  EXPECT_THAT(opened, ::testing::HasSubstr("https://example.com/from-link\n"));
  EXPECT_THAT(opened, ::testing::HasSubstr("https://example.com/new-window\n"));
  EXPECT_THAT(opened, ::testing::HasSubstr("mailto:someone@example.com\n"));
  EXPECT_THAT(opened, ::testing::Not(::testing::HasSubstr("tel:")));
  EXPECT_THAT(opened, ::testing::Not(::testing::HasSubstr("file:")));
  EXPECT_EQ(Uri(view), here);
  ::setenv("PATH", old_path.c_str(), 1);

  // Closing stops the sidecar by request: it removes its state file on the
  // way out, which a kill would leave behind.
  const pid_t pid = app->sidecar_pid();
  ASSERT_GT(pid, 0);
  const Clock::time_point start = Clock::now();
  app->Shutdown();
  EXPECT_LT(Clock::now() - start, kStopGrace) << "it ended on the request, before the kill";
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(app->state().RecordedPort(), std::nullopt);
  EXPECT_NE(::kill(pid, 0), 0);
}

// The program itself, with its real sidecar on an empty home: once the
// application shows, the window is closed as a window manager closes it.
// The program stops its sidecar and ends with status 0, and GTK reports
// nothing on its standard error (the window is destroyed once).
TEST(ProgramTest, ClosingTheWindowQuitsWithoutGtkComplaints) {
  TW_REQUIRE_PREREQ(g_have_display, "no display: the window tests run under xvfb-run");
  testutil::CorpusHome home;
  const std::string data_dir = RealSidecarHome(home, /*with_records=*/false);
  const std::string log = home.dir().File("stderr.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TARNWICK_DESKTOP_AUTOUPDATE", "0", 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(DesktopBinary(), DesktopBinary(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Ready: the sidecar has announced its port and the probe has let the
  // window go to the application.
  unsigned long window = 0;
  const bool up = RunUntil(
      [&] {
        if (window == 0) window = TopLevelWindowOf(pid);
        return window != 0 &&
               testutil::ReadFile(log).find("listening at http://127.0.0.1:") != std::string::npos;
      },
      milliseconds(90000));
  if (up) Pump(milliseconds(3000));
  if (window != 0) CloseLikeAWindowManager(window);
  int status = -1;
  const Clock::time_point until = Clock::now() + seconds(40);
  while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(100));
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string err = testutil::ReadFile(log);
  ASSERT_TRUE(up) << err;
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("CRITICAL"))) << err;
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("assertion"))) << err;
  // The sidecar was asked to stop and removed its state file on the way out.
  bool state_left = false;
  for (const auto& entry : fs::directory_iterator(data_dir))
    state_left = state_left || entry.path().filename().string().rfind("server.", 0) == 0;
  EXPECT_FALSE(state_left) << err;
}

TEST(ProgramTest, NoDisplayEndsWithStatus101) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::execl(DesktopBinary(), DesktopBinary(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
}

}  // namespace
}  // namespace tarnwick::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The web views' own data and caches stay in one directory for the whole
  // program: a web process of an earlier test may still be ending while the
  // next one runs, so a directory per test would go away beneath it.
  tarnwick::testutil::TempDir xdg("tarnwick-desktop-xdg");
  ::setenv("XDG_DATA_HOME", xdg.Mkdir("data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", xdg.Mkdir("cache").c_str(), 1);
  // The GL shader cache is no part of what these tests check.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // Listing the tests needs no display.
  if (!::testing::GTEST_FLAG(list_tests))
    tarnwick::desktop::testkit::g_have_display = gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
