/*
 * Checks the console parsing on its own and then the event handler as a whole. Tables feed the
 * status and port functions whole, split and malformed pieces. The handler tests replace the
 * effects with a recorder and compare logs, scripts and calls in order, so a change to a script's
 * wording or to the order of effects shows up here. Temporary files stand for the log whose path
 * the failure panel may name.
 */
#include "desktop/src/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pieces are judged one by one, with no memory of earlier ones. In the third case "done" is the
// last non-empty segment and mentions none of the words, so the sessions text before it is not
// used; in the sixth the blank segments are passed over and the first line is found.
TEST(StatusLineTest, LastNonEmptySegmentDecides) {
  struct Case {
    const char* piece;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"\r", std::nullopt},
      {"  12/345 sessions (3%) \xc2\xb7 456 messages\r", "12/345 sessions (3%) \xc2\xb7 456 messages"},
      {"\r  1/2 sessions (50%) \xc2\xb7 3 messages\rdone\n", std::nullopt},
      {"Running initial sync...\n", "Running initial sync..."},
      {"Data version changed, running full resync...\n", "Data version changed, running full resync..."},
      {"Watching 12 directories for changes (85ms)\n", "Watching 12 directories for changes (85ms)"},
      {"\nSync complete: 40 sessions synced in 1.2s\n", "Sync complete: 40 sessions synced in 1.2s"},
      {"tarnwick v0.1.0 listening at http://127.0.0.1:3815 (started in 2s)\n", std::nullopt},
      {"Port 3815 in use, using 3816\n", std::nullopt},
      {"SESSIONS upper case\n", std::nullopt},
      {"first sessions line\n\n  \r\n", "first sessions line"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressStatusLine(c.piece), c.want) << c.piece;
}

TEST(StatusLineTest, EscapingForSingleQuotes) {
  EXPECT_EQ(EscapeSingleQuoted("syncing a project's C:\\work"), "syncing a project\\'s C:\\\\work");
  // The input is a backslash and a quote. Each gains a backslash of its own, so two characters
  // become four, and the quote cannot end the script literal.
  EXPECT_EQ(EscapeSingleQuoted("\\'"), "\\\\\\'");
  EXPECT_EQ(EscapeSingleQuoted("plain \"double\""), "plain \"double\"");
}

// A line counts only when its line feed has come, since a port cut off after "38" would otherwise
// be read as 38. The cases split the ready line at several places and put refused lines before or
// in place of it.
TEST(ListeningPortTest, FirstCompleteReadyLine) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<uint16_t> want;    // after the last piece
    // Checked besides the port, so that a line reported one piece too early or too late fails as
    // well.
    std::optional<size_t> found_at;  // index of the piece that yields it
  };
  const Case cases[] = {
      {"whole line", {"tarnwick v0.9.3 listening at http://127.0.0.1:3815 (started in 1.2s)\n"}, 3815, 0},
      {"split inside the address",
       {"tarnwick v0.9.3 listening at http://127.0.", "0.1:3816 (started in 1s)\n"},
       3816,
       1},
      {"no final line feed yet",
       {"tarnwick v0.9.3 listening at http://127.0.0.1:3815 (started in 1s)"},
       std::nullopt,
       std::nullopt},
      {"line feed in a later piece", {"listening at http://127.0.0.1:3815", " (x)", "\n"}, 3815, 2},
      {"above 65535 is skipped, later lines count",
       {"listening at http://127.0.0.1:99999\nlistening at http://127.0.0.1:4000\n"},
       4000,
       0},
      {"marker without digits", {"listening at http://127.0.0.1:abc\n"}, std::nullopt, std::nullopt},
      {"text before the marker", {"[info] tarnwick listening at http://127.0.0.1:3815\n"}, 3815, 0},
      {"localhost does not count",
       {"tarnwick v0.9.3 listening at http://localhost:3815\n"},
       std::nullopt,
       std::nullopt},
      {"carriage returns before the line feed", {"listening at http://127.0.0.1:3815\r\r\n"}, 3815, 0},
      {"65535 is the largest port", {"listening at http://127.0.0.1:65535\n"}, 65535, 0},
      {"the backend form is not the marker",
       {"tarnwick v1 backend at http://127.0.0.1:3815, public at x\n"},
       std::nullopt,
       std::nullopt},
      {"progress before the ready line",
       {"Running initial sync...\n", "\r  1/2 sessions (50%)", "\r  2/2 sessions (100%)",
        "\nSync complete: 2 sessions synced in 5ms\n",
        "tarnwick v0.9.3 listening at http://127.0.0.1:3817 (x)\n"},
       3817,
       4},
  };
  for (const Case& c : cases) {
    std::string buffer;
    std::optional<uint16_t> got;
    std::optional<size_t> at;
    // Stops at the first port, as the event handler does; the buffer still holds the found line,
    // and a further call would report it again.
    for (size_t i = 0; i < c.pieces.size() && !got; ++i) {
      got = ParseListeningPort(&buffer, c.pieces[i]);
      if (got) at = i;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(at, c.found_at) << c.name;
  }
}

// Progress output can run long without a line feed, so the buffer has to be bounded in two ways:
// by dropping text before the last carriage return, and by the size limit.
TEST(ListeningPortTest, BufferStaysBoundedUnderProgressWithoutLineFeeds) {
  std::string buffer;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_FALSE(ParseListeningPort(
        &buffer, "\r  " + std::to_string(i) + "/100000 sessions (0%) \xc2\xb7 9 messages"));
  }
  // Each piece opens with a carriage return, so one piece without it remains, about 42 bytes,
  // instead of the 100000 pieces joined together.
  EXPECT_LT(buffer.size(), 100u) << "only the text after the last carriage return is kept";
  // One long line without any carriage return is capped too.
  ASSERT_FALSE(ParseListeningPort(&buffer, std::string(3 * kMaxLineBuffer, 'x')));
  // 196608 bytes of 'x' come in, and the last 65536 are kept.
  EXPECT_LE(buffer.size(), kMaxLineBuffer);
  // And the ready line is still found after all that.
  EXPECT_EQ(
      ParseListeningPort(&buffer, "\ntarnwick v0.9.3 listening at http://127.0.0.1:3815 (started in 9s)\n"),
      3815);
}

// The marker stands before the carriage return, so the text up to it must survive the first call.
// Once the line feed arrives, the digits are read up to the carriage return and "more" is ignored.
TEST(ListeningPortTest, MarkerBeforeACarriageReturnIsKept) {
  std::string buffer;
  EXPECT_FALSE(ParseListeningPort(&buffer, "listening at http://127.0.0.1:3815\rmore"));
  EXPECT_EQ(ParseListeningPort(&buffer, "\n"), 3815);
}

// A process ends with either a code or a signal, so each call leaves one of them empty and it must
// print as None.
TEST(TerminationLineTest, OptionalValues) {
  EXPECT_EQ(TerminationLine(0, std::nullopt), "[tarnwick] sidecar terminated (code: Some(0), signal: None)");
  EXPECT_EQ(TerminationLine(std::nullopt, 15),
            "[tarnwick] sidecar terminated (code: None, signal: Some(15))");
}

// Records what the event handling does.
struct Recorder : SidecarEffects {
  // Status changes and navigation share the `calls` list, so their order relative to each other
  // can be checked. Logs and scripts have lists of their own, and their order against the calls is
  // not recorded.
  std::vector<std::string> logs, scripts, calls;
  void Log(const std::string& line) override { logs.push_back(line); }
  void Eval(const std::string& script) override { scripts.push_back(script); }
  void SetStatus(bool ready, uint16_t port) override {
    // The port is left out when not ready, because it has no meaning then.
    calls.push_back(ready ? "ready " + std::to_string(port) : "not ready");
  }
  void StartNavigation(uint16_t port) override { calls.push_back("navigate " + std::to_string(port)); }
};

// Written out in full rather than taken from the code under test, so a change of wording there
// fails these tests.
constexpr const char* kStage1 =
    "window.__setStage(1); window.__setStatus('Starting database and syncing sessions...');";
constexpr const char* kStage2 = "window.__setStage(2); window.__setStatus('Connecting to interface...');";
constexpr const char* kExited = "window.__setStatus('Tarnwick backend exited before startup completed.');";

// Follows a normal run from the first output through the ready line to the exit, and checks that
// nothing but logging and the final status change follows the ready line.
TEST(SidecarEventsTest, StartUpToReady) {
  Recorder r;
  auto flags = std::make_shared<StartupFlags>();
  SidecarEvents events(&r, flags);
  events.OnStderr("tarnwick listening at http://127.0.0.1:1111\n");  // standard error never counts
  EXPECT_FALSE(flags->output_seen.load());
  // A lone carriage return is enough to count as output and bring up stage 1, though it gives no
  // status line.
  events.OnStdout("\r");
  events.OnStdout("Running initial sync...\n");
  // This piece has no line feed, so the next one joins it in the line buffer. The status text is
  // still taken from each piece alone, which is why two separate scripts are expected.
  events.OnStdout("\r  12/345 sessions (3%) \xc2\xb7 456 messages");
  events.OnStdout("syncing a project's C:\\work\n");
  events.OnStdout("tarnwick v0.9.3 listening at http://127.0.0.1:3816 (started in 1s)\n");
  EXPECT_TRUE(flags->startup_settled.load());
  events.OnStdout("tarnwick v0.9.3 listening at http://127.0.0.1:4000 (started in 1s)\n");  // only logged
  events.OnStdout("Watching 3 directories for changes (2ms)\n");                            // only logged
  events.OnTermination(0, std::nullopt);

  // Trimming works at the end only: the lone carriage return leaves just the prefix, while the one
  // before "12/345" stays in the log.
  EXPECT_THAT(r.logs,
              ElementsAre("[tarnwick:stderr] tarnwick listening at http://127.0.0.1:1111", "[tarnwick] ",
                          "[tarnwick] Running initial sync...",
                          "[tarnwick] \r  12/345 sessions (3%) \xc2\xb7 456 messages",
                          "[tarnwick] syncing a project's C:\\work",
                          "[tarnwick] tarnwick v0.9.3 listening at http://127.0.0.1:3816 (started in 1s)",
                          "[tarnwick] tarnwick v0.9.3 listening at http://127.0.0.1:4000 (started in 1s)",
                          "[tarnwick] Watching 3 directories for changes (2ms)",
                          "[tarnwick] sidecar terminated (code: Some(0), signal: None)"));
  EXPECT_THAT(r.scripts, ElementsAre(kStage1, "window.__setStatus('Running initial sync...');",
                                     "window.__setStatus('12/345 sessions (3%) \xc2\xb7 456 messages');",
                                     "window.__setStatus('syncing a project\\'s C:\\\\work');", kStage2));
  // Ready comes before navigation, and the exit resets the status even though start-up had settled
  // long before.
  EXPECT_THAT(r.calls, ElementsAre("ready 3816", "navigate 3816", "not ready"));
}

// An exit before any output skips both stages and goes straight to the exit text and the failure
// panel. The error event is only logged: it ends nothing and does not become the failure reason.
TEST(SidecarEventsTest, EarlyExitAndAfterwards) {
  Recorder r;
  auto flags = std::make_shared<StartupFlags>();
  SidecarEvents events(&r, flags);
  events.OnError("read: broken pipe");
  events.OnTermination(1, std::nullopt);
  EXPECT_TRUE(events.done());
  // Comes after the termination, so it must leave no trace in the logs, scripts or calls compared
  // below.
  events.OnStdout("late output\n");
  EXPECT_THAT(r.scripts,
              ElementsAre(kExited,
                          "window.__showFailure && window.__showFailure({reason: \"It exited with status "
                          "1 and wrote no error.\", log: \"\", retry: true});"))
      << "no stage 1 before any output";
  EXPECT_THAT(r.calls, ElementsAre("not ready"));
  EXPECT_THAT(r.logs, ElementsAre("[tarnwick:error] read: broken pipe",
                                  "[tarnwick] sidecar terminated (code: Some(1), signal: None)"));
  // Termination sets the settled flag too, which is what silences the hint.
  EXPECT_EQ(StartupHintScript(*flags), std::nullopt) << "the exit message is not replaced by the hint";
}

// The failure panel names the sidecar's own reason: its last "fatal: "
// line on standard error (pieces split anywhere), else its last line there,
// else how it ended; and where its log is.
TEST(SidecarEventsTest, EarlyExitShowsWhyAndWhereTheLogIs) {
  // A code or a signal shows in the reason only when standard error was empty; in the other cases
  // the recorded text wins and the code has no influence.
  struct Case {
    const char* name;
    std::vector<std::string> stderr_pieces;
    std::optional<int> code, signal;
    std::string reason;
  } cases[] = {
      {"the fatal line",
       {"warning: claude directory not found: /x\n", "fatal: opening database: database disk ",
        "image is malformed\n", "goodbye\n"},
       1,
       std::nullopt,
       "fatal: opening database: database disk image is malformed"},
      {"the last line without a fatal one",
       {"panic: out of cheese\n\n  \n"},
       2,
       std::nullopt,
       "panic: out of cheese"},
      {"a last line without its line feed",
       {"fatal: cannot listen"},
       1,
       std::nullopt,
       "fatal: cannot listen"},
      {"nothing said, a signal", {}, std::nullopt, 9, "It was ended by signal 9 and wrote no error."},
      {"a process log line on standard error, without its time",
       {"2026/12/19 10:20:31 loading config: loading config file: open /x/config.toml: not a directory\n"},
       1,
       std::nullopt,
       "loading config: loading config file: open /x/config.toml: not a directory"},
      {"a line that only starts like a log line",
       {"2026/12/19 10:20 late\n"},
       1,
       std::nullopt,
       "2026/12/19 10:20 late"},
  };
  testutil::TempDir dir;
  // An empty file is enough, because being a regular file is all the handler asks of a log path.
  const std::string log = dir.Write("debug.log", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto flags = std::make_shared<StartupFlags>();
    SidecarEvents events(&r, flags, log);
    for (const std::string& piece : c.stderr_pieces) events.OnStderr(piece);
    events.OnTermination(c.code, c.signal);
    ASSERT_EQ(r.scripts.size(), 2u);
    EXPECT_EQ(r.scripts[0], kExited);
    // The expected script is built with the function under test, so this compares the reason and
    // path chosen; the exact text is checked at the end of the test.
    EXPECT_EQ(r.scripts[1], FailureScript({c.reason, log, true}));
  }
  // A log that was never written, or that would lie below a plain file, is
  // not named.
  const std::string file = dir.Write("datafile", "x");
  // The first two paths fail the lookup, through a missing directory and through a plain file used
  // as one. The third exists but is a directory, so it fails the regular-file test.
  for (const std::string& missing : {dir.File("nothing/debug.log"), file + "/debug.log", dir.path()}) {
    SCOPED_TRACE(missing);
    Recorder r;
    SidecarEvents events(&r, std::make_shared<StartupFlags>(), missing);
    events.OnTermination(1, std::nullopt);
    ASSERT_EQ(r.scripts.size(), 2u);
    EXPECT_EQ(r.scripts[1], FailureScript({"It exited with status 1 and wrote no error.", "", true}));
  }
  // Quotes and line breaks reach the page as JSON.
  EXPECT_EQ(FailureScript({"fatal: can't open \"x\"", "C:\\t\\debug.log", false}),
            "window.__showFailure && window.__showFailure({reason: \"fatal: can't open \\\"x\\\"\", log: "
            "\"C:\\\\t\\\\debug.log\", retry: false});");
}

TEST(SidecarEventsTest, InvalidBytesAreReplaced) {
  Recorder r;
  SidecarEvents events(&r, std::make_shared<StartupFlags>());
  // \xff can stand nowhere in UTF-8, so it becomes the three bytes of U+FFFD. The two spaces and
  // the line feed behind the text are trimmed from the log line.
  events.OnStdout("bad \xff byte  \n");
  EXPECT_THAT(r.logs, ElementsAre("[tarnwick] bad \xef\xbf\xbd byte"));
}

// Walks through the three states in the order a start-up passes them: nothing seen, output seen,
// settled.
TEST(StartupHintTest, TextFollowsTheFlags) {
  StartupFlags flags;
  EXPECT_EQ(StartupHintScript(flags),
            "window.__setStatus(\"Waiting for Tarnwick to start. If nothing happens, run tarnwick serve in a "
            "terminal to see what holds it up.\");");
  flags.output_seen = true;
  EXPECT_EQ(
      StartupHintScript(flags),
      "window.__setStatus(\"Still starting up. Large session histories can take a while to index...\");");
  // output_seen is still true here, so the settled flag is shown to win over it.
  flags.startup_settled = true;
  EXPECT_EQ(StartupHintScript(flags), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::desktop
