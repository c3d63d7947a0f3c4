// Makes the shipped command-line program available in a terminal: copies
// it to ~/.local/bin/tarnwick when no copy is there or the copy reports
// another version, and says on standard error when that folder is not on
// PATH. Runs on a thread of its own at every start; nothing waits for it.
#ifndef TARNWICK_DESKTOP_SRC_CLI_INSTALL_H_
#define TARNWICK_DESKTOP_SRC_CLI_INSTALL_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

// Names of the shipped program beside the wrapper, in the order tried.
inline constexpr std::string_view kShippedTargetName = "tarnwick-x86_64-unknown-linux-gnu";
inline constexpr std::string_view kShippedName = "tarnwick";
// How long `--version` may take before the program is killed and its
// version counts as absent.
inline constexpr std::chrono::milliseconds kVersionLimit{5000};

struct CliInstallOptions {
  // TARNWICK_DESKTOP_SKIP_CLI_INSTALL; exactly "1" turns the install off.
  std::optional<std::string> skip;
  // cli_install_to_path of the desktop settings; false turns it off.
  std::optional<bool> install_to_path;
  // The folder of the running wrapper; nullopt when it cannot be found.
  std::optional<std::string> wrapper_dir;
  std::optional<std::string> home;
  // The PATH the hint is about.
  std::string path_env;
  std::chrono::milliseconds version_limit = kVersionLimit;
};

// The install; every outcome but "nothing to do" is one line to `log`.
void InstallCli(const CliInstallOptions& options, const std::function<void(const std::string&)>& log);

// The second word of what `path --version` prints on standard output when
// it ends with status 0 within `limit` and its first word is "tarnwick";
// else nullopt (a program still running at the limit is killed).
std::optional<std::string> CliVersion(const std::string& path,
                                      std::chrono::milliseconds limit = kVersionLimit);

// True when one of PATH's ":"-separated entries is exactly `dir` (a
// trailing "/" on either ignored).
bool PathHasEntry(std::string_view path_env, std::string_view dir);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_CLI_INSTALL_H_
