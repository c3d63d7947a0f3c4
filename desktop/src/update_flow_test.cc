// The update flow with stand-in steps and dialogs: what each outcome shows
// and writes, in both modes, and one check at a time.
#include "desktop/src/update_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every dialog and line as "inform|title|message", "ask|title|message"
// and "log|line"; questions are answered from a list.
struct DialogRecorder {
  // Dialogs and log lines share one list, so the tests also check their order among each other.
  std::vector<std::string> seen;
  // Used up from the front, one for each question.
  std::vector<bool> answers;
  UpdateDialogs Dialogs() {
    UpdateDialogs d;
    d.inform = [this](const std::string& t, const std::string& m) {
      seen.push_back("inform|" + t + "|" + m);
    };
    d.ask = [this](const std::string& t, const std::string& m) {
      seen.push_back("ask|" + t + "|" + m);
      // With no answer left the question is declined, which ends the flow there.
      if (answers.empty()) return false;
      bool a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    d.log = [this](const std::string& line) { seen.push_back("log|" + line); };
    return d;
  }
};

// Steps with results the tests can set: by default there is an updater, 0.9.4 is offered and the
// install succeeds. The functions from Make read these fields when they are called and hold a
// pointer to this object, so it must outlive them.
struct Steps {
  base::Status obtain = base::Status::OK();
  // Two layers: an error is a failed check, an empty optional is a check that found nothing newer.
  base::Result<std::optional<std::string>> check = std::optional<std::string>("0.9.4");
  base::Status install = base::Status::OK();
  int installs = 0;
  int restarts = 0;
  UpdateSteps Make() {
    UpdateSteps s;
    s.obtain = [this] { return obtain; };
    s.check = [this] { return check; };
    s.install = [this] {
      // Counted before the result is given, so a failed install counts as one too.
      ++installs;
      return install;
    };
    // Returns where the real step would replace the process, so that Check comes back and the
    // count can be read.
    s.restart = [this] {
      ++restarts;
      return base::Status::OK();
    };
    return s;
  }
};

// Holds the version that Steps offers by default; the two must change together.
const std::string kAsk =
    "ask|Update Available|Version 0.9.4 is available. Would you like to download and install it?";
const std::string kAskRestart = "ask|Update Complete|Update installed. Restart now to apply?";

// Each row sets up the steps, runs one check and compares the whole record, so an extra dialog
// fails as surely as a missing one. Failures before the offer come in pairs: the manual row
// expects a dialog after the log line, the automatic row the log line alone.
TEST(UpdateFlow, OutcomesInBothModes) {
  struct Case {
    const char* name;
    bool automatic;
    std::function<void(Steps&)> setup;
    std::vector<bool> answers;
    std::vector<std::string> want;
    int installs;
    int restarts;
  };
  const Case cases[] = {
      {"manual: no updater",
       false,
       [](Steps& s) { s.obtain = base::Errorf("no update signing key is configured"); },
       {},
       {"log|[tarnwick] updater unavailable: no update signing key is configured",
        "inform|Update Check|Could not check for updates. The updater is not configured."},
       0,
       0},
      {"automatic: no updater",
       true,
       [](Steps& s) { s.obtain = base::Errorf("no key"); },
       {},
       {"log|[tarnwick] updater unavailable: no key"},
       0,
       0},
      {"manual: check fails",
       false,
       [](Steps& s) { s.check = base::Errorf("connection refused"); },
       {},
       {"log|[tarnwick] update check failed: connection refused",
        "inform|Update Check|Could not check for updates. Please try again later."},
       0,
       0},
      {"automatic: check fails",
       true,
       [](Steps& s) { s.check = base::Errorf("connection refused"); },
       {},
       {"log|[tarnwick] update check failed: connection refused"},
       0,
       0},
      {"manual: none",
       false,
       [](Steps& s) { s.check = std::optional<std::string>(); },
       {},
       {"inform|No Updates Available|You're running the latest version."},
       0,
       0},
      {"automatic: none", true, [](Steps& s) { s.check = std::optional<std::string>(); }, {}, {}, 0, 0},
      {"declined", false, [](Steps&) {}, {false}, {kAsk}, 0, 0},
      {"installed, restart declined", true, [](Steps&) {}, {true, false}, {kAsk, kAskRestart}, 1, 0},
      {"installed and restarted", false, [](Steps&) {}, {true, true}, {kAsk, kAskRestart}, 1, 1},
      {"automatic: install fails shows the failure",
       true,
       [](Steps& s) {
         // The one answer accepts the offer. The install then fails, so installs is 1, the restart
         // question is not asked, and the failure is shown although the check is automatic.
         s.install = base::Errorf("the signed installer is version 0.9.2, not newer than 0.9.3");
       },
       {true},
       {kAsk,
        "log|[tarnwick] update install failed: the signed installer is version 0.9.2, not newer than 0.9.3",
        "inform|Update Failed|Failed to install the update. Please try downloading manually from the "
        "releases page."},
       1,
       0},
  };
  for (const Case& c : cases) {
    Steps steps;
    c.setup(steps);
    DialogRecorder r;
    r.answers = c.answers;
    UpdateFlow flow;
    flow.Check(c.automatic, steps.Make(), r.Dialogs());
    EXPECT_EQ(r.seen, c.want) << c.name;
    EXPECT_EQ(steps.installs, c.installs) << c.name;
    EXPECT_EQ(steps.restarts, c.restarts) << c.name;
    // The flag must be clear again whichever way the flow ended.
    EXPECT_FALSE(flow.running()) << c.name;
  }
}

// Holds one check inside its question on a second thread while two more are tried on this one,
// then lets it go and checks that the flow can be used again.
TEST(UpdateFlow, OneCheckAtATime) {
  UpdateFlow flow;
  std::mutex mu;
  std::condition_variable cv;
  // Both are guarded by mu: asked tells this thread that the question is reached, answer lets the
  // question return.
  bool asked = false, answer = false;
  Steps steps;
  UpdateDialogs first;
  first.log = [](const std::string&) {};
  first.inform = [](const std::string&, const std::string&) {};
  // The first check waits at its question until told.
  first.ask = [&](const std::string&, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    asked = true;
    cv.notify_all();
    // The wait gives up mu, so this thread's counterpart can take it to set answer.
    cv.wait(lock, [&] { return answer; });
    return false;
  };
  std::thread running([&] { flow.Check(true, steps.Make(), first); });
  {
    // Once the question is reached the flag is surely set. Without this wait the manual check
    // below could come first and run itself.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  EXPECT_TRUE(flow.running());
  DialogRecorder manual;
  // The two checks made while the first one waits return before any step is called; only the last
  // check runs these steps.
  Steps unused;
  flow.Check(false, unused.Make(), manual.Dialogs());
  EXPECT_THAT(manual.seen, ElementsAre("inform|Update Check|An update check is already in progress."));
  DialogRecorder automatic;
  flow.Check(true, unused.Make(), automatic.Dialogs());
  EXPECT_THAT(automatic.seen, IsEmpty());
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = true;
  }
  cv.notify_all();
  // Check clears the flag as it returns, so running() is read only after the join.
  running.join();
  EXPECT_FALSE(flow.running());
  // Cancelled: a new check asks again.
  DialogRecorder again;
  // This recorder has no answers, so the offer is declined and the question is all it records.
  flow.Check(false, unused.Make(), again.Dialogs());
  EXPECT_THAT(again.seen, ElementsAre(kAsk));
}

// The value is compared as it stands, without trimming or reading it as a number: " 0", "0 " and
// "00" all leave the check on, as do the empty string and words such as "no".
TEST(UpdateFlow, AutoUpdateSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, true}, {"0", false}, {"00", true},    {" 0", true},
                        {"0 ", true},    {"", true},   {"false", true}, {"no", true}};
  // A null pointer must not be streamed as text, so the unset case gets a name.
  for (const Case& c : cases) EXPECT_EQ(AutoUpdateEnabled(c.value), c.on) << (c.value ? c.value : "(unset)");
  EXPECT_EQ(kAutoUpdateDelay, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarnwick::desktop
