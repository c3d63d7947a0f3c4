// The update flow the menu's "Check for Updates..." and the start-up check
// run: one check at a time, a question before the download and before the
// restart, and the dialogs that tell a manual check's outcome. The steps
// and the dialogs are given by the caller, so the flow runs the same with
// the real updater and windows as with stand-ins.
#ifndef TARNWICK_DESKTOP_SRC_UPDATE_FLOW_H_
#define TARNWICK_DESKTOP_SRC_UPDATE_FLOW_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::desktop {

inline constexpr std::chrono::seconds kAutoUpdateDelay{5};
inline constexpr std::chrono::milliseconds kFocusDelay{100};

// TARNWICK_DESKTOP_AUTOUPDATE's value (nullptr when unset): only exactly
// "0" turns the start-up check off.
bool AutoUpdateEnabled(const char* value);

struct UpdateDialogs {
  // Shows an information dialog with OK; does not wait for it.
  std::function<void(const std::string& title, const std::string& message)> inform;
  // Shows a question with OK and Cancel and waits for the answer (true for OK).
  std::function<bool(const std::string& title, const std::string& message)> ask;
  std::function<void(const std::string& line)> log;
};

struct UpdateSteps {
  // The updater, or why there is none.
  std::function<base::Status()> obtain;
  // The offered version, nullopt when none is newer.
  std::function<base::Result<std::optional<std::string>>()> check;
  std::function<base::Status()> install;
  // Ends this process and starts the new one; returns only on failure.
  std::function<base::Status()> restart;
};

class UpdateFlow {
 public:
  // Runs one check to its end on the calling thread (never the UI's: the
  // questions wait). A check that finds another running shows dialog
  // "An update check is already in progress." when manual, nothing else.
  void Check(bool automatic, const UpdateSteps& steps, const UpdateDialogs& dialogs);
  bool running() const { return in_progress_.load(); }

 private:
  std::atomic<bool> in_progress_{false};
};

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_UPDATE_FLOW_H_
