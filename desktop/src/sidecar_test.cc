/*
 * Runs small shell scripts as sidecars and checks the events they give, how they are stopped, and
 * the error for a program that is not there. The events come from the sidecar's own thread, so
 * Collected gathers them under a lock and the tests wait on it or copy out of it. The slots of
 * SidecarState are checked without a process.
 */
#include "desktop/src/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Collects the events of one sidecar.
struct Collected {
  // Guards events and ended, which the sidecar's thread writes while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SidecarEvent> events;
  bool ended = false;

  // The returned function keeps a pointer to this object, so a Collected is declared before its
  // Sidecar and destroyed after it.
  Sidecar::Sink Sink() {
    return [this](SidecarEvent e) {
      std::lock_guard<std::mutex> lock(mu);
      ended = ended || e.kind == SidecarEvent::kTerminated;
      events.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool WaitEnd(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    // The condition is tested before waiting, so an end that came earlier is not missed; false
    // means the limit passed.
    return cv.wait_for(lock, limit, [this] { return ended; });
  }
  std::vector<std::string> Pieces(SidecarEvent::Kind kind) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const SidecarEvent& e : events)
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }
};

TEST(SidecarTest, PiecesArgumentsEnvironmentAndEnd) {
  testutil::TempDir dir;
  const std::string script = dir.Write("fake", R"(#!/bin/sh
printf 'args:%s\n' "$*"
printf 'env:%s\n' "$TW_SIDECAR_TEST"
printf '\r  1/2 sessions\r  2/2 sessions\nSync complete\n'
printf 'to stderr\n' >&2
exit 7
)");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  Collected got;
  auto sidecar = Sidecar::Start(script, SidecarArgs(), {"TW_SIDECAR_TEST=set"}, got.Sink());
  ASSERT_TRUE(sidecar.ok()) << sidecar.status().message();
  ASSERT_TRUE(got.WaitEnd(milliseconds(10000)));
  // The pieces are joined, so this checks the bytes and their order, carriage returns included,
  // and not where the output was cut.
  std::string out;
  for (const std::string& p : got.Pieces(SidecarEvent::kStdout)) out += p;
  EXPECT_EQ(
      out,
      "args:serve -host 127.0.0.1 -port 3815\nenv:set\n\r  1/2 sessions\r  2/2 sessions\nSync complete\n");
  EXPECT_THAT(got.Pieces(SidecarEvent::kStderr), ElementsAre("to stderr\n"));
  std::lock_guard<std::mutex> lock(got.mu);
  ASSERT_FALSE(got.events.empty());
  const SidecarEvent& last = got.events.back();
  EXPECT_EQ(last.kind, SidecarEvent::kTerminated);
  EXPECT_EQ(last.code, 7);
  EXPECT_EQ(last.signal, std::nullopt);
}

TEST(SidecarTest, StopAsksFirstThenKills) {
  testutil::TempDir dir;
  // One child shuts down in order on SIGTERM; the other ignores it.
  const std::string polite =
      dir.Write("polite", "#!/bin/sh\ntrap 'echo cleaned > " + dir.File("polite.done") +
                              "; exit 0' TERM\necho up\nwhile :; do sleep 0.05; done\n");
  const std::string stubborn =
      dir.Write("stubborn", "#!/bin/sh\ntrap '' TERM\necho up\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(::chmod(polite.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(stubborn.c_str(), 0755), 0);

  for (const auto& [path, grace, want_on_request] :
       {std::tuple{polite, milliseconds(10000), true}, std::tuple{stubborn, milliseconds(500), false}}) {
    Collected got;
    auto sidecar = Sidecar::Start(path, {}, {}, got.Sink());
    ASSERT_TRUE(sidecar.ok());
    // Waits up to 500 times 10 ms for "up". The scripts print it after setting their trap, so a
    // SIGTERM sent from here on meets the trap and not the shell's default.
    for (int i = 0; i < 500 && got.Pieces(SidecarEvent::kStdout).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    const pid_t pid = (*sidecar)->pid();
    EXPECT_EQ((*sidecar)->Stop(grace), want_on_request) << path;
    // Signal 0 only probes. A child that has ended but is not yet reaped would still be found, so
    // a failure here shows both.
    EXPECT_NE(::kill(pid, 0), 0) << path << ": the child is gone and reaped";
  }
  EXPECT_EQ(testutil::ReadFile(dir.File("polite.done")), "cleaned\n");
}

TEST(SidecarTest, StateLocksAndSlots) {
  SidecarState state;
  EXPECT_EQ(state.RecordedPort(), std::nullopt);
  state.SetStatus(true, 3816);
  EXPECT_EQ(state.RecordedPort(), 3816);
  state.SetStatus(false, 3816);
  EXPECT_EQ(state.RecordedPort(), std::nullopt);
  // Ready again, so that StopSidecar has something to clear.
  state.SetStatus(true, 3817);
  state.StopSidecar();  // no child: only marks not ready
  EXPECT_EQ(state.RecordedPort(), std::nullopt);
  EXPECT_EQ(state.ChildPid(), 0);
}

TEST(SidecarTest, MissingProgramFailsToStart) {
  auto sidecar = Sidecar::Start("/nonexistent/tarnwick", SidecarArgs(), {}, nullptr);
  ASSERT_FALSE(sidecar.ok());
  EXPECT_EQ(sidecar.status().message(), "fork/exec /nonexistent/tarnwick: no such file or directory");
}

}  // namespace
}  // namespace tarnwick::desktop
